// |a - b| of two 8-bit images, plane by plane, slice by slice: widened to
// 16 bits, subtracted, absolute value, narrowed back.
#include "qk_device_cv_pixel.h"
#include "qk_device_cv_planes.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

// Hands two_input_planes a layout of local memory and a callback that turns the bytes at a8 and b8
// into the bytes at out, one slice per call.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_absdiff";

void cv_absdiff(const void *param) {
    tpu_initialize();
    // The offsets below end at 26 * q: six buffers of 4 * q, then 2 * q for out.
    const int q = tpu_local_mem_size_per_npu() / 26;
    const local_addr_t a8 = 0, b8 = 4 * q, a16 = 8 * q, b16 = 12 * q, diff = 16 * q,
                       absd = 20 * q, out = 24 * q;
    qk::cv::two_input_planes(
        param, q, a8, b8, out, QK_SRC_PATH, __LINE__, "cv_absdiff", [&](int rows, int width) {
            const dim4 shape = qk::cv::slice_shape(rows, width);
            const dim4 st = qk::cv::slice_local_stride(width);
            tpu_bdc_cast(a16, a8, &shape, &st, &st, DT_INT16, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
            tpu_bdc_cast(b16, b8, &shape, &st, &st, DT_INT16, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
            // The sign has to survive until the absolute value is taken, hence 16 bits: 10 - 200
            // gives -190 here, then 190, which fits a byte again.
            tpu_bdc_int_sub(diff, a16, b16, &shape, &st, &st, &st, DT_INT16, DT_INT16, DT_INT16, 0,
                            RM_HALF_AWAY_FROM_ZERO, false);
            tpu_bdc_abs(absd, diff, &shape, &st, &st, DT_INT16);
            tpu_bdc_cast(out, absd, &shape, &st, &st, DT_UINT8, DT_INT16, RM_HALF_AWAY_FROM_ZERO);
        });
    tpu_poll();
}
