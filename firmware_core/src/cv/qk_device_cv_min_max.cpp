// Minimum and maximum of f32 values: the whole array sorted descending (the
// maximum first) and ascending (the minimum first) on the SORT engine.
#include "qk_device_cv_hist_sort.h"
#include "qk_device_cv_util.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

void cv_min_max(const void *param) {
    using T = cv_min_max_param_t;
    tpu_initialize();
    const uint64_t src = CV_FIELD(param, T, src_addr);
    const int len = CV_FIELD(param, T, len);
    tpu_hau_sort(CV_FIELD(param, T, max_addr), src, len, len, 1, DT_FP32);
    tpu_hau_poll();
    tpu_hau_sort(CV_FIELD(param, T, min_addr), src, len, len, 0, DT_FP32);
    tpu_hau_poll();
}
