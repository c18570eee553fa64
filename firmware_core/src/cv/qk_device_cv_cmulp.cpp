// Point-wise complex product of a batch of rows with one complex vector: the
// vector broadcast into every lane once, then steps of up to one row a lane.
#include <algorithm>

#include "global_layer_util.h"
#include "qk_device_cv_point.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_cmulp";

void cv_cmulp(const void *param) {
    using T = cv_cmulp_param_t;
    using namespace qk::cv;
    tpu_initialize();
    const int batch = CV_FIELD(param, T, batch), len = CV_FIELD(param, T, len);
    const int64_t l4 = tpu_local_mem_size_per_npu() / 4;
    const int64_t len_max = 16 * (l4 / 16 / 5);
    // Above this the buffers overlap and the row search finds no row.
    refuse_unless(len <= len_max, QK_SRC_PATH, __LINE__, "cv_cmulp", "param->len <= len_max");
    if (batch > 0 && len > 0) {
        const int64_t a = align_up(std::max<int64_t>(len_max, len), 16);
        int64_t s = batch;
        while (2 * a + 3 * a * ceil_div(s, kLanes) > l4) s = (s % kLanes == 0) ? s - kLanes
                                                                           : s / kLanes * kLanes;
        const int64_t f = align_up(len, 16);
        const local_addr_t b_re = 0, b_im = (local_addr_t)(4 * f), a_re = (local_addr_t)(8 * f),
                           a_im = (local_addr_t)(12 * f), work = (local_addr_t)(16 * f);
        const dim4 bshape = {1, (int)s, 1, len};
        const dim4 bcast = {0, 0, 0, 1};
        tpu_gdma_cpy_S2L(b_re, CV_FIELD(param, T, b_re_addr), &bshape, &bcast, &bcast, DT_FP32);
        tpu_gdma_cpy_S2L(b_im, CV_FIELD(param, T, b_im_addr), &bshape, &bcast, &bcast, DT_FP32);
        const uint64_t are = CV_FIELD(param, T, a_re_addr), aim = CV_FIELD(param, T, a_im_addr);
        const uint64_t dre = CV_FIELD(param, T, dst_re_addr);
        const uint64_t dim_ = CV_FIELD(param, T, dst_im_addr);
        const dim4 local = {0, (int)(3 * a), 0, 1};
        const dim4 global = {0, len, 0, 1};
        scalar_t zero;
        zero.f32 = 0.0f;
        for (int64_t u = 0; u < batch; u += s) {
            const int rows = (int)std::min<int64_t>(s, batch - u);
            const dim4 shape = {1, rows, 1, len};
            const uint64_t off = (uint64_t)(u * len * 4);
            tpu_gdma_cpy_S2L(a_re, are + off, &shape, &local, &global, DT_FP32);
            tpu_gdma_cpy_S2L(a_im, aim + off, &shape, &local, &global, DT_FP32);
            // Real part: a_re * b_re - a_im * b_im.
            tpu_bdc_fp_mul(work, a_im, b_im, &shape, &local, &local, &local, DT_FP32);
            tpu_bdc_fp_C_sub(work, work, zero, &shape, &local, &local, DT_FP32);
            tpu_bdc_fp32_mac(work, a_re, b_re, &shape, &local, &local, &local);
            // Imaginary part: a_re * b_im + a_im * b_re.
            tpu_bdc_fp_mul(a_re, a_re, b_im, &shape, &local, &local, &local, DT_FP32);
            tpu_bdc_fp32_mac(a_re, a_im, b_re, &shape, &local, &local, &local);
            tpu_gdma_cpy_L2S(dre + off, work, &shape, &global, &local, DT_FP32);
            tpu_gdma_cpy_L2S(dim_ + off, a_re, &shape, &global, &local, DT_FP32);
            // Once the first step is issued (with its own refusals), the four
            // arrays are checked whole: one past the end of its memory is
            // then refused before the other steps, recorded too (there
            // nothing else refuses it, and a vast batch records steps without
            // end).
            if (u == 0) {
                const int64_t count = qk::gl::mul_sat(batch, len);
                qk::gl::check_whole(are, count, 4, false);
                qk::gl::check_whole(aim, count, 4, false);
                qk::gl::check_whole(dre, count, 4, true);
                qk::gl::check_whole(dim_, count, 4, true);
            }
        }
    }
    tpu_poll();
}
