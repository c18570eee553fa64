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

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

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
