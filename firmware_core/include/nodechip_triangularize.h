#ifndef NODECHIP_TRIANGULARIZE_H
#define NODECHIP_TRIANGULARIZE_H

// One triangle of a batch of matrices in local memory. The shape's n, c and
// h are the batch count N, the rows H (one per channel) and the columns W;
// the tile is the aligned (N, H, 1, W) tensor. The upper form keeps the
// elements with (column + column offset) - (row + row offset) >= diagonal,
// the lower form those with it <= diagonal; the others become 0.
//
// Work buffer per lane: the row indices (4 x ceil(H / 64) bytes), from
// align(that, 64) the column indices (4W bytes), from align(4W, 64) after
// them the INT32 difference matrix (N, H, 1, W), aligned.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 73: one triangle of every matrix formed by the last two dimensions of a
// dense tensor in global memory.
typedef struct __attribute__((packed)) qk_api_triangularize_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t dims;      // 2 to 8
    int32_t is_upper;  // non-zero keeps the upper triangle
    int32_t diagonal;
    int32_t dtype;     // qk_data_type_t
} qk_api_triangularize_t;
static_assert(sizeof(qk_api_triangularize_t) == 64); constexpr int QK_API_TRIANGULARIZE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_triangularize_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_triangularize_t, shape) == 16);
static_assert(offsetof(qk_api_triangularize_t, dims) == 48);
static_assert(offsetof(qk_api_triangularize_t, is_upper) == 52);
static_assert(offsetof(qk_api_triangularize_t, diagonal) == 56);
static_assert(offsetof(qk_api_triangularize_t, dtype) == 60);

// Parameter record of the dynamic triangularize layer.
typedef struct __attribute__((packed)) triangularize_common_spec_t {
    int32_t is_upper;
    int32_t diagonal;
} triangularize_common_spec_t;
static_assert(sizeof(triangularize_common_spec_t) == 8);
static_assert(offsetof(triangularize_common_spec_t, diagonal) == 4);

QK_EXTERN_C_BEGIN

// Element (i, j) of each matrix (row i, column j) stays when j - i >=
// diagonal (upper form) or j - i <= diagonal (lower form), else becomes 0.
// dims 2 to 8, the last dimension fastest; N (the product of all but the
// last two extents), H and W at most 65535 whatever the assertion switch; an
// extent of 0 issues nothing, a negative one is refused. Issues commands
// only.
QK_EXPORT void nodechip_triangularize(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr, const int *shape,
                                      int dims, int is_upper, int diagonal, data_type_t dtype);

// Entry adaptor: input spec 0, output spec 0.
QK_EXPORT void api_triangularize_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const triangularize_common_spec_t *param);

// Handler of id 73: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_triangularize(const void *payload, uint32_t size);

QK_EXPORT void nodechip_triangularize_local(local_addr_t input_addr, local_addr_t output_addr,
                                            local_addr_t work_addr, const dim4 *shape,
                                            int is_upper, int diagonal, int row_offset,
                                            int col_offset, data_type_t dtype);

QK_EXTERN_C_END

// Writes at matrix_addr the INT32 (n, rows, 1, cols) tensor whose entry
// (k, i, 0, j) is j - i, from the row indices at rows_addr and the column
// indices at cols_addr.
void gen_arith_matrix(local_addr_t matrix_addr, local_addr_t rows_addr, local_addr_t cols_addr,
                      int n, int rows, int cols);

// output = input where the difference matrix keeps the element, else 0 (see
// above); shape as for nodechip_triangularize_local. A 1- or 2-byte dtype
// writes its mask over the difference matrix.
void triangularize_core(local_addr_t input_addr, local_addr_t matrix_addr,
                        local_addr_t output_addr, const dim4 *shape, int row_start,
                        int col_start, int is_upper, int diagonal, data_type_t dtype);

#endif
