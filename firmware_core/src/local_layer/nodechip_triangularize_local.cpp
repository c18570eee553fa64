/*
 * Zeroes one side of a diagonal in each H x W matrix of a batch and copies the rest, with matrix
 * rows stored as channels and columns along w. The entry splits its work area into a row list, a
 * column list and an INT32 matrix, which gen_arith_matrix fills with column minus row.
 * triangularize_core then compares that matrix with a threshold to pick input or zero. It may
 * overwrite the matrix, so a further core call needs a freshly generated one.
 */
#include "nodechip_triangularize.h"

#include "local_binary_util.h"
#include "local_select_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_triangularize_local";

namespace {


// The (N, H, 1, W) tile of a (N, H, W) shape.
dim4 tile_of(const dim4 &shape) { return {shape.n, shape.c, 1, shape.h}; }

}  // namespace

void gen_arith_matrix(local_addr_t matrix_addr, local_addr_t rows_addr, local_addr_t cols_addr,
                      int n, int rows, int cols) {
    tpu_bdc_arithmetic_sequence_distribute(rows_addr, 0, 1, rows);
    tpu_bdc_arithmetic_sequence_bcast(cols_addr, std::min(rows, tpu_npu_num()), 0, 1, cols);
    // columns - rows: the columns shared by every channel of a lane, the
    // rows one per channel.
    const dim4 one = {1, rows, 1, cols};
    // Stride 0 on c lets the channels of a lane reread one column list, and stride 0 on w holds a
    // channel's row number across its columns: channel 3 at w 5 gets 5 - 3 = 2.
    const dim4 col_stride = {0, 0, 1, 1}, row_stride = {0, 1, 1, 0};
    tpu_bdc_int_sub(matrix_addr, cols_addr, rows_addr, &one, nullptr, &col_stride, &row_stride,
                    DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, false);
    // The same matrix for every batch.
    const dim4 all = {n, rows, 1, cols};
    dim4 src_stride;
    tpu_aligned_stride(&src_stride, tpu_npu_index(matrix_addr), &all, DT_INT32);
    // Batch stride 0 makes each destination batch read batch 0, which is itself copied in place.
    src_stride.n = 0;
    tpu_bdc_cpy(matrix_addr, matrix_addr, &all, nullptr, &src_stride, DT_INT32);
}

// The start offsets place the tile in a larger matrix. With diagonal 0, row_start 4 and col_start
// 0, T is 3 for upper, keeping local differences of 4 and more, and 5 for lower, keeping those up
// to 4.
void triangularize_core(local_addr_t input_addr, local_addr_t matrix_addr,
                        local_addr_t output_addr, const dim4 *shape, int row_start, int col_start,
                        int is_upper, int diagonal, data_type_t dtype) {
    const dim4 tile = tile_of(*shape);
    // Kept: column - row > T (upper) or < T (lower).
    const int T = diagonal + row_start - col_start - 1 + (is_upper ? 0 : 2);
    const select_operand_t input = qk_local::tensor_opd(input_addr),
                           zero = qk_local::const_opd(scalar_t{});
    const int size = tpu_data_type_size(dtype);
    // Differences and data are both 4 bytes wide here, so one select does the work and the matrix
    // stays intact.
    if (size == 4) {
        const select_operand_t diff = qk_local::tensor_opd(matrix_addr),
                               t = qk_local::const_opd(qk_local::int32_const(T, DT_INT32));
        if (is_upper)
            tpu_bdc_greater_select(output_addr, &diff, &t, &input, &zero, &tile, DT_INT32, dtype);
        else
            tpu_bdc_less_select(output_addr, &diff, &t, &input, &zero, &tile, DT_INT32, dtype);
        return;
    }
    // A -1 / 0 mask of the element size, written over the difference matrix.
    const data_type_t mask_dtype = size == 1 ? DT_INT8 : DT_INT16;
    const scalar_t t = qk_local::int32_const(T, DT_INT32),
                   minus_one = qk_local::int32_const(-1, mask_dtype);
    if (is_upper)
        tpu_bdc_greater_C(matrix_addr, matrix_addr, t, minus_one, &tile, nullptr, nullptr,
                          mask_dtype, DT_INT32);
    else
        tpu_bdc_less_C(matrix_addr, matrix_addr, t, minus_one, &tile, nullptr, nullptr,
                       mask_dtype, DT_INT32);
    const select_operand_t mask = qk_local::tensor_opd(matrix_addr),
                           set = qk_local::const_opd(minus_one);
    tpu_bdc_equal_select(output_addr, &mask, &set, &input, &zero, &tile, mask_dtype, dtype);
}

void nodechip_triangularize_local(local_addr_t input_addr, local_addr_t output_addr,
                                  local_addr_t work_addr, const dim4 *shape, int is_upper,
                                  int diagonal, int row_offset, int col_offset,
                                  data_type_t dtype) {
    const int N = shape->n, H = shape->c, W = shape->h;
    QK_REQ_ASSERT_AT(N <= (65535), "nodechip_triangularize_local", __LINE__, "N <= (65535)");
    QK_REQ_ASSERT_AT(H <= (65535), "nodechip_triangularize_local", __LINE__, "H <= (65535)");
    QK_REQ_ASSERT_AT(W <= (65535), "nodechip_triangularize_local", __LINE__, "W <= (65535)");
    if (N <= 0 || H <= 0 || W <= 0) return;
    const int npu = tpu_npu_num();
    const local_addr_t rows = work_addr;
    // With 64 lanes, H = 100 needs 2 row numbers per lane, 8 bytes rounded to 64, and W = 20 needs
    // 80 bytes rounded to 128, so diff starts at work_addr + 192.
    const local_addr_t cols = rows + qk::align_up_u32(4u * (uint32_t)((H + npu - 1) / npu), 64);
    const local_addr_t diff = cols + qk::align_up_u32(4u * (uint32_t)W, 64);
    gen_arith_matrix(diff, rows, cols, N, H, W);
    triangularize_core(input_addr, diff, output_addr, shape, row_offset, col_offset, is_upper,
                       diagonal, dtype);
}
