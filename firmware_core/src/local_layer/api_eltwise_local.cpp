// Local entry of the N-input eltwise. Its controller hands over, per input,
// the input's own slice window and the rows and columns at the window's
// edges that the kernel skips; the adaptor turns them into per-input
// addresses and strides. Float inputs take the float kernel with the
// coefficients in the tensor's type, inputs of the int8 class the integer
// kernel with multipliers and shifts.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_local_binary.h"
#include "api_local_common.h"
#include "nodechip_binary.h"
#include "qk_fatal.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_eltwise_local";

namespace {

// The kernel's rows and columns of one input.
struct kernel_hw {
    int h, w;
};

// Row (column) offset of the first used row in local memory: inside the
// tensor only the unused rows are skipped; a window that starts in the
// padding starts its memory at row 0, so its first row counts against them.
int first_used(int idx, int unused) { return idx > 0 ? unused : idx + unused; }

// Rows of a window [idx, idx + len) present in a tensor of size rows.
int present(int idx, int len, int size) {
    return (int)(std::min<int64_t>(size, (int64_t)idx + len) - std::max(idx, 0));
}

// Signed integer inputs: INT8, INT16, INT32 and INT4.
int signed_code(int32_t dtype) {
    return dtype == QK_DTYPE_INT8 || dtype == QK_DTYPE_INT16 || dtype == QK_DTYPE_INT32 ||
           dtype == QK_DTYPE_INT4;
}

}  // namespace

void api_eltwise_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                       const tensor_spec_t *out_specs, const eltwise_local_param_t *param) {
    eltwise_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const int input_num = p.spec.input_num;
    // The block holds eight entries per array.
    QK_ASSERT_AT(input_num >= 1 && input_num <= ELTWISE_LOCAL_MAX_INPUTS, "api_eltwise_local",
                 __LINE__, "input_num >= 1 && input_num <= 8", "input_num=%d", input_num);

    const int H = in_specs[0].shape[2], W = in_specs[0].shape[3];
    std::vector<uint32_t> addrs((size_t)input_num);
    // Channel strides of all inputs, then their row strides.
    std::vector<int> stride(2 * (size_t)input_num);
    kernel_hw real = {0, 0};
    int is_strided = 0;
    for (int i = 0; i < input_num; i++) {
        const tensor_spec_t *spec = &in_specs[i];
        const data_type_t dtype = tpu_type_convert((qk_data_type_t)spec->dtype);
        const int h_slice = p.h_slice[i];
        const int w_slice = p.w_slice[i] == 0 ? 1 : p.w_slice[i];
        const int row = first_used(p.h_idx[i], p.top_unused[i]);
        const int col = first_used(p.w_idx[i], p.left_unused[i]);
        addrs[i] = qk::local::local_addr_of(spec) +
                   (uint32_t)tpu_data_type_size(dtype) * ((uint32_t)row * (uint32_t)W + (uint32_t)col);

        const kernel_hw ishape = {h_slice - p.top_unused[i] - p.bottom_unused[i],
                                  w_slice - p.left_unused[i] - p.right_unused[i]};
        if (i == 0) real = ishape;
        QK_REQ_ASSERT_AT(ishape.h == real.h && ishape.w == real.w, "api_eltwise_local", 48,
                         "ishape.h == real_h_slice && ishape.w == real_w_slice");
        if (ishape.h != h_slice || ishape.w != w_slice) is_strided = 1;

        const int rows = present(p.h_idx[i], h_slice, H);
        const int cols = present(p.w_idx[i], w_slice, W);
        const int64_t plane = (int64_t)rows * cols;
        const int eu = tpu_eu_num(dtype);
        stride[i] = (int)(eu > 0 ? (plane + eu - 1) / eu * eu : plane);
        stride[input_num + i] = cols;
    }

    const int32_t a_code = in_specs[0].dtype;
    const local_addr_t R = qk::local::local_addr_of(&out_specs[0]);
    const int n = sec->n_slice, c = in_specs[0].shape[1];
    if (qk::local::is_float_code(a_code)) {
        const data_type_t dtype = tpu_type_convert((qk_data_type_t)a_code);
        std::vector<scalar_t> coeff((size_t)input_num);
        for (int i = 0; i < input_num; i++) {
            coeff[i].f32 = p.spec.coeff[i];
            if (dtype != DT_FP32) coeff[i] = tpu_cast(coeff[i], dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        }
        nodechip_eltwise_local(addrs.data(), R, p.spec.buffer_addr, input_num, n, c, real.h,
                               real.w, p.spec.op_code, coeff.data(), stride.data(), is_strided,
                               p.spec.if_relu, dtype);
        return;
    }
    if (qk::local::is_int8_class_code(a_code)) {
        bool all_int8 = true;
        for (int i = 0; i < input_num; i++)
            all_int8 = all_int8 && qk::local::is_int8_class_code(in_specs[i].dtype);
        if (!all_int8) {
            printf("[ERR] such case need to do !\n");
            // Without the assertion switch the integer kernel runs anyway.
            if (get_atomic_cmodel_assert_enable())
                qk::fatal_request_unprefixed(QK_SRC_PATH, 127, "api_eltwise_local", "false");
        }
        std::vector<int> multiplier((size_t)input_num), rshift((size_t)input_num);
        memcpy(multiplier.data(), p.spec.multiplier, (size_t)input_num * sizeof(int));
        memcpy(rshift.data(), p.spec.rshift, (size_t)input_num * sizeof(int));
        std::vector<int> is_signed((size_t)input_num);
        for (int i = 0; i < input_num; i++) is_signed[i] = signed_code(in_specs[i].dtype);
        const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.spec.round_mode);
        nodechip_eltwise_fix8b_local(addrs.data(), R, p.spec.buffer_addr, n, c, real.h, real.w,
                                     stride.data(), is_strided, p.spec.op_code, multiplier.data(),
                                     rshift.data(), is_signed.data(), input_num, p.spec.if_relu,
                                     rm);
        return;
    }
    printf("[ERR] need to do!\n");
    // Without the assertion switch nothing is computed.
    if (get_atomic_cmodel_assert_enable())
        qk::fatal_request_unprefixed(QK_SRC_PATH, 153, "api_eltwise_local", "false");
}
