#ifndef QK_DEVICE_CV_MM_SEARCH_H
#define QK_DEVICE_CV_MM_SEARCH_H

// The tile-size search shared by the float matrix products: how many slices
// M, N and K are cut into so that every tile fits its two-bank area.

#include "common_def.h"

namespace qk::cv {

// Bytes per lane of a tensor (n, c, h, w) of dtype with aligned strides from
// lane 0; 0 when n or c is 0.
int64_t aligned_footprint(int64_t n, int64_t c, int64_t h, int64_t w, data_type_t dtype);

struct mm_search {
    int k_width;              // columns of an L group
    int n_width;              // columns of an R / output group
    data_type_t split_dtype;  // L, R, bias and the whole matrices
    data_type_t result_dtype; // the output tile
    bool narrow;              // the output tile must also fit one bank in final_dtype
    data_type_t final_dtype;
    bool row_per_lane;        // tiles measured as (1, rows, 1, cols)
    bool l_trans_rows;        // an L tile of more than 64 rows does not fit
    bool has_bias;
    const char *path;
    const char *func;
    int lines[3];             // output, L and R tile failures
};

struct mm_slices {
    int m, k, n;
};

// Size of tile i of a dimension of total cut into slices of slice.
inline int tile_extent(int slice, int total, int i) {
    return slice < total - i * slice ? slice : total - i * slice;
}

// M, K, N must be at least 1. An exhausted search reports "0" at its line,
// checked with the assertion switch on and refused with it off.
mm_slices search_mm_slices(int M, int K, int N, const mm_search &s);

}  // namespace qk::cv

#endif
