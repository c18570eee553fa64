#ifndef QK_DEVICE_FAISS_PQ_SCAN_H
#define QK_DEVICE_FAISS_PQ_SCAN_H

// The database scan of the product-quantisation searches: with the distance
// tables of a batch of b queries in every lane (query i's table at i x T,
// T = the aligned size of m rows of ksub floats), every database vector's m
// table entries are looked up and summed in the order j = 0 .. m - 1, and the
// sums stored as one row of ny floats per query. Each search reports the
// local-memory checks of its two large plans under its own path and lines.

#include "common_def.h"

namespace qk::cv {

struct pq_scan_site {
    const char *path;
    int chunk_line;  // the 40960-vector plan
    int many_line;   // the many-vector plan
};

// The slot of one query's table: m rows of ksub floats, aligned.
int64_t pq_table_slot(int m, int ksub);

// b_max lowered, where needed, until the 40960-vector plan fits a batch.
int pq_fit_batch(int m, int ksub, int b_max);

// The whole database of ny vectors (codes: ny rows of m bytes) for a batch of
// b queries; query i's row goes to distance + i x ny x 4.
void batch_database_search(int m, int ksub, int ny, int b, global_addr_t codes,
                           global_addr_t distance, const pq_scan_site &site);

}  // namespace qk::cv

#endif
