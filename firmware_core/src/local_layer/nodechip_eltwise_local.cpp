// Float eltwise: product, coefficient-weighted sum or maximum of the inputs,
// folded into the output one input at a time.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_eltwise.h"

// Folds the inputs into the output tile in order, then clamps at zero if relu is asked for. The
// output holds the running result, so it must not overlap an input that is still to be read. The
// work buffer is needed only for a sum of several inputs in a type other than FP32, and the
// coefficients only for a sum.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_eltwise_local";

void nodechip_eltwise_local(const uint32_t *input_addrs, local_addr_t R_addr,
                            local_addr_t buffer_addr, int input_num, int n, int c, int h, int w,
                            int op_code, const scalar_t *coeff, const int *stride,
                            int is_strided, int if_relu, data_type_t dtype) {
    const dim4 shape = {n, c, h, w};
    if (input_num <= 0 || qk_local::has_empty_extent(shape)) return;
    if (op_code != ELTWISE_PRODUCT && op_code != ELTWISE_SUM && op_code != ELTWISE_MAX) {
        QK_REQ_ASSERT_AT(false, "nodechip_eltwise_local", __LINE__, "0");
        return;
    }
    // Input i's strides: c from stride[i], h from stride[input_num + i].
    dim4 s0, s1;
    // With three strided inputs, input 1 takes stride[1] and stride[4]. The array is not read when
    // is_strided is 0.
    auto st = [&](int i, dim4 &s) {
        return qk_local::eltwise_input_stride(is_strided != 0, is_strided ? stride[i] : 0,
                                              is_strided ? stride[input_num + i] : 0, c, s);
    };
    const local_addr_t R = R_addr;
    if (op_code == ELTWISE_SUM) {
        tpu_bdc_fp_mul_C(R, input_addrs[0], coeff[0], &shape, nullptr, st(0, s0), dtype);
        for (int k = 1; k < input_num; k++) {
            // FP32 multiplies and accumulates straight into R; other types need the scaled term in
            // the buffer first.
            if (dtype == DT_FP32) {
                tpu_bdc_fp32_mac_C(R, input_addrs[k], coeff[k].f32, &shape, nullptr, st(k, s0));
            } else {
                tpu_bdc_fp_mul_C(buffer_addr, input_addrs[k], coeff[k], &shape, nullptr, st(k, s0),
                                 dtype);
                tpu_bdc_fp_add(R, R, buffer_addr, &shape, nullptr, nullptr, nullptr, dtype);
            }
        }
    } else if (input_num == 1) {
        // The product or maximum of one tensor is the tensor.
        tpu_bdc_cpy(R, input_addrs[0], &shape, nullptr, st(0, s0), dtype);
    } else {
        auto op = op_code == ELTWISE_PRODUCT ? tpu_bdc_fp_mul : tpu_bdc_max;
        // Both inputs may be strided in this one call, hence the separate s0 and s1.
        op(R, input_addrs[0], input_addrs[1], &shape, nullptr, st(0, s0), st(1, s1), dtype);
        for (int k = 2; k < input_num; k++)
            op(R, R, input_addrs[k], &shape, nullptr, nullptr, st(k, s0), dtype);
    }
    if (if_relu) {
        scalar_t zero;
        // All-zero bits are +0.0 in the floating-point types, so one constant serves whichever
        // dtype is passed.
        zero.u32 = 0;
        tpu_bdc_max_C(R, R, zero, &shape, nullptr, nullptr, dtype);
    }
}
