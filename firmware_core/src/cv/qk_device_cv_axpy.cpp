// a * x + y with one scale per (n, c) pair, the whole tensor in one pass.
#include "global_layer_util.h"
#include "qk_device_cv_point.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Loads scales, x and y into local memory, scales x channel by channel, adds y and stores the
// result. Batches and channels are folded into one channel axis of n * c, and an empty tensor
// issues no moves.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_axpy";

void cv_axpy(const void *param) {
    using T = cv_axpy_param_t;
    using namespace qk::cv;
    tpu_initialize();
    const int64_t nc = (int64_t)CV_FIELD(param, T, n) * CV_FIELD(param, T, c);
    const int h = CV_FIELD(param, T, h), w = CV_FIELD(param, T, w);
    const int64_t hw = (int64_t)h * w;
    const int q = tpu_local_mem_size_per_npu() / 32;
    if (nc > 0 && h > 0 && w > 0) {
        // x, y and the two results each take one 6q buffer.
        const int64_t per_lane =
            qk::gl::mul_sat(qk::gl::mul_sat(ceil_div(nc, kLanes), align_up(hw, 16)), 4);
        // For n = 2, c = 65 and h = w = 5, a lane holds 3 of 130 channels at 32 floats each, 384
        // bytes. Passing also keeps nc within int for the casts below.
        refuse_unless(per_lane <= 6 * (int64_t)q, QK_SRC_PATH, __LINE__, "cv_axpy",
                      "ceil(n * c / 64) * align_up(h * w, 16) * 4 <= 6 * q");
        const local_addr_t scale = 0, x = 6 * q, y = 12 * q, ax = 18 * q, out = 24 * q;
        const dim4 scales = {1, (int)nc, 1, 1};
        // Packs a lane's scales one float apart: with 130 channels, lane 0 holds those of channels
        // 0, 64 and 128 side by side.
        const dim4 scale_stride = {(int)nc, 1, 1, 1};
        tpu_gdma_cpy_S2L(scale, CV_FIELD(param, T, a_addr), &scales, &scale_stride, nullptr,
                         DT_FP32);
        const dim4 shape = {1, (int)nc, h, w};
        tpu_gdma_cpy_S2L(x, CV_FIELD(param, T, x_addr), &shape, nullptr, nullptr, DT_FP32);
        tpu_gdma_cpy_S2L(y, CV_FIELD(param, T, y_addr), &shape, nullptr, nullptr, DT_FP32);
        // The loads must have landed before the arithmetic reads them.
        tpu_poll();
        tpu_bdc_fp_scale(ax, x, scale, &shape, DT_FP32);
        tpu_bdc_fp_add(out, ax, y, &shape, nullptr, nullptr, nullptr, DT_FP32);
        tpu_poll();
        tpu_gdma_cpy_L2S(CV_FIELD(param, T, dst_addr), out, &shape, nullptr, nullptr, DT_FP32);
    }
    tpu_poll();
}
