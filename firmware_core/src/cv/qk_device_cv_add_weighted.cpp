// alpha * a + beta * b + gamma of two 8-bit images in single precision,
// rounded half away from zero and saturated back to 8 bits.
#include "qk_device_cv_pixel.h"
#include "qk_device_cv_planes.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

// Blends two images through a callback that two_input_planes runs on each slice. The callback
// skips the multiply when alpha is 1 and the final add when gamma is 0, so acc_at and sum_at track
// which buffer holds the current value.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_add_weighted";

void cv_add_weighted(const void *param) {
    tpu_initialize();
    const int q = tpu_local_mem_size_per_npu() / 24;
    const local_addr_t a8 = 0, b8 = q, af = 2 * q, bf = 6 * q, acc = 14 * q, sum = 18 * q,
                       out = 22 * q;
    using T = cv_add_weighted_param_t;
    qk::cv::two_input_planes(
        param, q, a8, b8, out, QK_SRC_PATH, __LINE__, "cv_add_weighted",
        [&](int rows, int width) {
            const float alpha = CV_FIELD(param, T, alpha), beta = CV_FIELD(param, T, beta),
                        gamma = CV_FIELD(param, T, gamma);
            const dim4 shape = qk::cv::slice_shape(rows, width);
            const dim4 st = qk::cv::slice_local_stride(width);
            tpu_bdc_cast(af, a8, &shape, &st, &st, DT_FP32, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
            tpu_bdc_cast(bf, b8, &shape, &st, &st, DT_FP32, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
            // With alpha at 1 the sum builds up in af itself, which the cast above refills on
            // every slice.
            local_addr_t acc_at = af;
            if (alpha != 1.0f) {
                scalar_t a;
                a.f32 = alpha;
                tpu_bdc_fp_mul_C(acc, af, a, &shape, &st, &st, DT_FP32);
                acc_at = acc;
            }
            // Adds beta * b onto acc_at in place, so that buffer must already hold alpha * a.
            tpu_bdc_fp32_mac_C(acc_at, bf, beta, &shape, &st, &st);
            local_addr_t sum_at = acc_at;
            if (gamma != 0.0f) {
                scalar_t g;
                g.f32 = gamma;
                tpu_bdc_fp_add_C(sum, acc_at, g, &shape, &st, &st, DT_FP32);
                sum_at = sum;
            }
            // With alpha and beta 0.5, gamma 10, a = 100 and b = 51, the sum 85.5 is stored as 86.
            tpu_bdc_cast(out, sum_at, &shape, &st, &st, DT_UINT8, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        });
    tpu_poll();
}
