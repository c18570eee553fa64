#ifndef QK_DEVICE_FAISS_PQ_SEARCH_H
#define QK_DEVICE_FAISS_PQ_SEARCH_H

// What the two product-quantisation searches share around their first
// stage: the parameter refusals, the batch walk and the final sorts.

#include <functional>

#include "common_def.h"

namespace qk::cv {

// Refuses m outside 1 .. 64 and ksub outside 16 .. 256 or not a multiple of
// 16, under the search's path and function.
void pq_refuse_layout(int m, int ksub, const char *path, const char *func);

// Batches of at most b_max queries: stage(first query, b) builds the tables
// and scans the database; then one sort per query row (ascending for L2,
// descending for inner products) keeps k values and their positions.
void pq_search_batches(int query_vecs_num, int b_max, int ny, int k, int is_inner_product,
                       global_addr_t distance, global_addr_t label,
                       const std::function<void(int first, int b)> &stage);

// W (shape (1, m, ksub, 1) after the call) := the inner products or squared
// distances of the sub-vectors at X (sub-vector j in lane j) with the
// codebook at CB (sub-quantiser j's ksub x dsub block in lane j).
void pq_subvector_distances(local_addr_t W, local_addr_t CB, local_addr_t X, int m, int ksub,
                            int dsub, int is_inner_product);

}  // namespace qk::cv

#endif
