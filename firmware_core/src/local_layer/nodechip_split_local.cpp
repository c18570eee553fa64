// Split of a local tensor along one axis into pieces of given sizes or into
// equal pieces; a c piece that starts off lane 0 moves to its aligned place
// by cross-lane copies, one per batch.
#include "local_binary_util.h"
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_split_local";

// Copies each piece into its own aligned layout. With split_num 1, split_size[0] is the number of
// pieces, and output_addrs needs that many entries.
void nodechip_split_local(local_addr_t input_addr, const local_addr_t *output_addrs,
                          const int *input_shape, int split_axis, const int *split_size,
                          int split_num, data_type_t dtype) {
    if (split_axis < 0) split_axis += 4;
    QK_REQ_ASSERT(0 <= split_axis && split_axis <= 3);
    QK_REQ_ASSERT(split_num >= 0);
    for (int k = 0; k < 4; k++) QK_REQ_ASSERT(input_shape[k] > 0);
    if (split_axis < 0 || split_axis > 3 || split_num <= 0) return;

    const dim4 shape = qk_local::dim4_of(input_shape);
    const int extent = input_shape[split_axis];
    int pieces = split_num;
    int equal = 0;
    if (split_num == 1) {
        QK_REQ_ASSERT(split_size[0] <= input_shape[split_axis]);
        // The count is the divisor below, so zero must be stopped here.
        qk_local::check_always(split_size[0] > 0, QK_SRC_PATH, __func__, __LINE__,
                                "split_size[0] > 0");
        pieces = split_size[0];
        // The remainder is not copied: an extent of 10 in 3 pieces gives 3 units each and leaves
        // out the last one.
        equal = extent / pieces;
        // More pieces than units: every piece would be empty.
        if (equal <= 0) return;
    } else {
        // Summed in 64 bits so large sizes cannot wrap past the check. The sizes may cover less
        // than the axis; the tail is then left out.
        int64_t full_size = 0;
        for (int k = 0; k < split_num; k++) {
            QK_REQ_ASSERT(split_size[k] > 0);
            full_size += split_size[k];
        }
        QK_REQ_ASSERT(full_size <= input_shape[split_axis]);
    }

    const int esize = tpu_data_type_size(dtype);
    const int npu = tpu_npu_num();
    dim4 istr;
    // Pieces are read with the strides of the whole input, since their neighbours lie in between.
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &shape, dtype);
    int64_t m = 0;
    for (int k = 0; k < pieces; k++) {
        const int size = split_num == 1 ? equal : split_size[k];
        dim4 piece = shape;
        qk_local::dim_of(piece, split_axis) = size;
        const int64_t at = m;
        m += size;
        if (qk_local::has_empty_extent(piece)) continue;
        if (split_axis != 1) {
            // Strides count elements, so the start is scaled to bytes: unit 2 at a stride of 20 in
            // FP32 begins at 160.
            const int64_t stride = qk_local::dim_of(istr, split_axis);
            tpu_bdc_cpy(output_addrs[k], input_addr + (local_addr_t)(at * stride * esize), &piece,
                        nullptr, &istr, dtype);
            continue;
        }
        const local_addr_t src = qk_local::channel_addr(input_addr, (int)at, istr.c, dtype);
        // A start on a multiple of the lane count keeps every channel on its lane, so a plain copy
        // will do; with 64 lanes, 64 qualifies and 10 does not.
        if (at % npu == 0) {
            tpu_bdc_cpy(output_addrs[k], src, &piece, nullptr, &istr, dtype);
            continue;
        }
        dim4 pstr;
        // The cross-lane copy is given one batch at a time, so both batch strides are applied by
        // hand. The output's stride comes from the piece's own channel count.
        tpu_aligned_stride(&pstr, tpu_npu_index(output_addrs[k]), &piece, dtype);
        const dim4 one = {1, size, shape.h, shape.w};
        for (int b = 0; b < shape.n; b++)
            tpu_bdc_cpy_cross_npu(output_addrs[k] + (local_addr_t)((int64_t)b * pstr.n * esize),
                                  src + (local_addr_t)((int64_t)b * istr.n * esize), &one, dtype);
    }
}
