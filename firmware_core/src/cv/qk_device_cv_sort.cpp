// Sort of f32 values on the SORT engine, keeping the first k, with no
// indices, their input positions, or indices carried from an array.
#include "qk_device_cv_hist_sort.h"
#include "qk_device_cv_util.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

void cv_sort(const void *param) {
    using T = cv_sort_param_t;
    tpu_initialize();
    const uint64_t src = CV_FIELD(param, T, src_addr), dst = CV_FIELD(param, T, dst_addr);
    const uint64_t dst_index = CV_FIELD(param, T, dst_index_addr);
    const int len = CV_FIELD(param, T, len), k = CV_FIELD(param, T, k);
    const int descending = CV_FIELD(param, T, descending) != 0 ? 1 : 0;
    if (CV_FIELD(param, T, with_index) == 0)
        tpu_hau_sort(dst, src, len, k, descending, DT_FP32);
    else if (CV_FIELD(param, T, natural_index) != 0)
        tpu_hau_sort_natural_index(dst, dst_index, src, len, k, descending, DT_FP32);
    else
        tpu_hau_sort_specific_index(dst, dst_index, src, CV_FIELD(param, T, src_index_addr), len,
                                    k, descending, DT_FP32);
    tpu_hau_poll();
}
