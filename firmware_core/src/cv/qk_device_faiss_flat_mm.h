#ifndef QK_DEVICE_FAISS_FLAT_MM_H
#define QK_DEVICE_FAISS_FLAT_MM_H

// The tiled product behind the flat searches: Y = L x R (+ a column term) in
// one of the type pairs of the inner-product search, or the squared-distance
// form that scales each L slice and adds a row term as well. Each caller
// reports its checks under its own path, function and lines.

#include "common_def.h"

namespace qk::cv {

struct flat_mm_args {
    global_addr_t L, R, col, row, Y;
    int batch, M, K, N;
    int R_trans;
    int R_row_stride;      // with use_R_row_stride and R_trans 0
    int use_R_row_stride;
    int have_col;          // the column term (bias) row
    data_type_t L_dtype, R_dtype, Y_dtype;
    int relu;
    float upper_limit;
    bool distance;         // L slices times alpha, and the row term added
    float alpha;
};

// Where a caller's checks print: its file, its function and the lines of
// the bank count check and the three area checks.
struct flat_mm_site {
    const char *path;
    const char *func;
    int bank_line, bias_line, r_line, y_line;
};

// Runs the product with L_row_num, R_col_num or batch_num of 0 or less
// issuing nothing. The caller has made its type checks; L_col_num below 1
// and a slice search with no fit are refused.
void flat_matmul(const flat_mm_args &a, const flat_mm_site &site);

}  // namespace qk::cv

#endif
