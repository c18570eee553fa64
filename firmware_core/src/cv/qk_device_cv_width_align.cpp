// A change of row stride: one strided 4-d copy inside global memory, with
// 8-, 16- or 32-bit elements.
#include "qk_device_cv_copy.h"
#include "qk_device_cv_util.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_width_align";

void cv_width_align(const void *param) {
    using T = cv_width_align_param_t;
    tpu_initialize();
    const int elem_size = CV_FIELD(param, T, elem_size);
    const data_type_t dtype = elem_size == 2 ? DT_FP16 : elem_size == 4 ? DT_FP32 : DT_INT8;
    const dim4 shape = {CV_ELEM(param, T, shape, 0), CV_ELEM(param, T, shape, 1),
                        CV_ELEM(param, T, shape, 2), CV_ELEM(param, T, shape, 3)};
    const dim4 src_stride = {CV_ELEM(param, T, src_stride, 0), CV_ELEM(param, T, src_stride, 1),
                             CV_ELEM(param, T, src_stride, 2), 1};
    const dim4 dst_stride = {CV_ELEM(param, T, dst_stride, 0), CV_ELEM(param, T, dst_stride, 1),
                             CV_ELEM(param, T, dst_stride, 2), 1};
    // A destination that overlaps itself would repeat its writes without
    // bound; refused before the first command.
    qk::cv::refuse_overlapping_copy(shape, dst_stride, QK_SRC_PATH, __LINE__, __func__);
    tpu_gdma_cpy_S2S(CV_FIELD(param, T, dst_addr), CV_FIELD(param, T, src_addr), &shape,
                     &dst_stride, &src_stride, dtype);
    tpu_poll();
}
