// Float scale of a local tile: input x scale (+ bias), the scale and bias
// broadcast over their size-1 dimensions: across lanes by copying the
// first lane's values, within a lane by zero strides.
#include <stdio.h>

#include "local_binary_util.h"
#include "nodechip_norm.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_scale_local";

namespace {

using qk_local::dim_of;

constexpr int kFieldMax = 65535;  // shape fields of a compact copy are 16 bits

// Copies an operand of one channel from its lane to min(c, 64) lanes. A
// compact operand folds its batches into h or w first.
void tpu_local_c_broadcast(uint32_t addr, dim4 op_shape, int c, bool compact,
                           data_type_t dtype) {
    dim4 copy = op_shape;
    copy.c = std::min(c, tpu_npu_num());
    if (compact) {
        const int64_t hn = (int64_t)op_shape.h * op_shape.n, wn = (int64_t)op_shape.w * op_shape.n;
        if (hn <= kFieldMax) {
            copy = {1, copy.c, (int)hn, op_shape.w};
        } else if (wn <= kFieldMax) {
            copy = {1, copy.c, op_shape.h, (int)wn};
        } else {
            printf("[ERR] May broadcast data that are out of tensor bounds.");
            QK_REQ_ASSERT_AT(0, "tpu_local_c_broadcast", 22, "0");
        }
    }
    tpu_bdc_npu_bcast(addr, addr, &copy, dtype);
}

// The stride of a scale or bias operand, with its lane copy done and every
// broadcast dimension read with stride 0.
dim4 broadcast_operand(uint32_t addr, int start_idx, const dim4 &shape, const dim4 &op_shape,
                       bool lanes_filled, const bool bcast[4], bool compact, data_type_t dtype) {
    dim4 stride;
    if (compact)
        tpu_compact_stride(&stride, start_idx, &op_shape);
    else
        tpu_aligned_stride(&stride, start_idx, &op_shape, dtype);
    if (bcast[1] && !lanes_filled) tpu_local_c_broadcast(addr, op_shape, shape.c, compact, dtype);
    for (int i = 0; i < 4; i++)
        if (bcast[i]) dim_of(stride, i) = 0;
    return stride;
}

}  // namespace

void nodechip_scale_local_forward(uint32_t input_addr, uint32_t scale_addr, uint32_t bias_addr,
                                  uint32_t output_addr, const dim4 *shape,
                                  const dim4 *scale_shape, float relu_upper_limit, int has_bias,
                                  int do_relu, int scale_is_compact, int bias_is_compact,
                                  data_type_t dtype) {
    constexpr const char *kFunc = "nodechip_scale_local_forward";
    dim4 op_shape = *scale_shape;
    const bool lanes_filled = op_shape.c == -1;
    if (lanes_filled) op_shape.c = 1;
    bool bcast[4];
    for (int i = 0; i < 4; i++) bcast[i] = dim_of(op_shape, i) == 1 && dim_of(*shape, i) != 1;

    const int start_idx = tpu_npu_index(input_addr);
    QK_REQ_ASSERT_AT(start_idx == 0, kFunc, 60, "start_idx == 0");
    QK_REQ_ASSERT_AT(start_idx == tpu_npu_index(scale_addr), kFunc, 61,
                     "start_idx == tpu_npu_index(scale_local_addr)");
    QK_REQ_ASSERT_AT(has_bias == 0 || start_idx == tpu_npu_index(bias_addr), kFunc, 62,
                     "has_bias==0 || start_idx == tpu_npu_index(bias_local_addr)");

    const dim4 scale_stride = broadcast_operand(scale_addr, start_idx, *shape, op_shape,
                                                lanes_filled, bcast, scale_is_compact, dtype);
    tpu_bdc_fp_mul(output_addr, input_addr, scale_addr, shape, nullptr, nullptr, &scale_stride,
                   dtype);
    if (has_bias) {
        const dim4 bias_stride = broadcast_operand(bias_addr, start_idx, *shape, op_shape,
                                                   lanes_filled, bcast, bias_is_compact, dtype);
        tpu_bdc_fp_add(output_addr, output_addr, bias_addr, shape, nullptr, nullptr,
                       &bias_stride, dtype);
    }
    if (do_relu) qk_local::fp_relu_limit(output_addr, *shape, dtype, relu_upper_limit);
}
