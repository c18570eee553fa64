// a and / or / xor b of two 8-bit images, the result over a; any other
// operation code stores a unchanged.
#include "qk_device_cv_pixel.h"
#include "qk_device_cv_planes.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

// Combines two images slice by slice through a callback that two_input_planes receives along with
// the local addresses. Operand a takes the lower half of each lane and b the upper half, and the
// result replaces a, so no third buffer is needed.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_bitwise";

namespace {
constexpr int kOpAnd = 7, kOpOr = 8, kOpXor = 9;
}

void cv_bitwise(const void *param) {
    tpu_initialize();
    const int q = tpu_local_mem_size_per_npu() / 2;
    const local_addr_t a = 0, b = q;
    const int op = CV_FIELD(param, cv_bitwise_param_t, op);
    qk::cv::two_input_planes(
        param, q, a, b, a, QK_SRC_PATH, __LINE__, "cv_bitwise", [&](int rows, int width) {
            const dim4 shape = qk::cv::slice_shape(rows, width);
            // One stride serves all three operands because a, b and the result share a layout.
            const dim4 st = qk::cv::slice_local_stride(width);
            if (op == kOpAnd)
                tpu_bdc_and(a, a, b, &shape, &st, &st, &st, DT_UINT8);
            else if (op == kOpOr)
                tpu_bdc_or(a, a, b, &shape, &st, &st, &st, DT_UINT8);
            else if (op == kOpXor)
                tpu_bdc_xor(a, a, b, &shape, &st, &st, &st, DT_UINT8);
        });
    tpu_poll();
}
