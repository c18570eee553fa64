// A crop: one strided 4-d copy of 8-bit elements inside global memory.
#include "qk_device_cv_copy.h"
#include "qk_device_cv_util.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_crop";

namespace {

dim4 dim4_at(const void *rec, size_t offset) {
    return dim4{qk::cv::read_at<int32_t>(rec, offset), qk::cv::read_at<int32_t>(rec, offset + 4),
                qk::cv::read_at<int32_t>(rec, offset + 8),
                qk::cv::read_at<int32_t>(rec, offset + 12)};
}

}  // namespace

void cv_crop_(const void *param) {
    using T = cv_crop_param_t;
    tpu_initialize();
    const dim4 shape = dim4_at(param, offsetof(T, shape));
    const dim4 dst_stride = dim4_at(param, offsetof(T, dst_stride));
    const dim4 src_stride = dim4_at(param, offsetof(T, src_stride));
    // A destination that overlaps itself would repeat its writes without
    // bound; refused before the first command.
    qk::cv::refuse_overlapping_copy(shape, dst_stride, QK_SRC_PATH, __LINE__, __func__);
    tpu_gdma_cpy_S2S(CV_FIELD(param, T, dst_addr), CV_FIELD(param, T, src_addr), &shape,
                     &dst_stride, &src_stride, DT_UINT8);
    tpu_poll();
}
