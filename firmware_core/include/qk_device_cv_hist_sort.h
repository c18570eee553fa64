#ifndef QK_DEVICE_CV_HIST_SORT_H
#define QK_DEVICE_CV_HIST_SORT_H

// Kernels over flat arrays in global memory: histogram bin positions on the
// tensor engine, sort and minimum-maximum on the SORT engine.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// One f32 position per value: x * scale + bias, or -1.0 where that is not
// below bin_num.
typedef struct __attribute__((packed)) cv_calc_hist_param_t {
    uint64_t src_addr;
    uint64_t dst_addr;
    float scale;
    float bias;
    int32_t count;
    int32_t is_u8;  // non-zero: 8-bit unsigned input, else f32
    float bin_num;
} cv_calc_hist_param_t;
static_assert(sizeof(cv_calc_hist_param_t) == 36);
static_assert(offsetof(cv_calc_hist_param_t, src_addr) == 0);
static_assert(offsetof(cv_calc_hist_param_t, dst_addr) == 8);
static_assert(offsetof(cv_calc_hist_param_t, scale) == 16);
static_assert(offsetof(cv_calc_hist_param_t, bias) == 20);
static_assert(offsetof(cv_calc_hist_param_t, count) == 24);
static_assert(offsetof(cv_calc_hist_param_t, is_u8) == 28);
static_assert(offsetof(cv_calc_hist_param_t, bin_num) == 32);

typedef struct __attribute__((packed)) cv_sort_param_t {
    uint64_t src_addr;        // len f32 values
    uint64_t src_index_addr;  // len 32-bit indices (with_index, not natural_index)
    int32_t len;
    uint64_t dst_addr;        // the first k sorted values
    uint64_t dst_index_addr;  // their indices (with_index)
    int32_t k;
    int32_t descending;
    int32_t with_index;
    int32_t natural_index;
} cv_sort_param_t;
static_assert(sizeof(cv_sort_param_t) == 52);
static_assert(offsetof(cv_sort_param_t, src_addr) == 0);
static_assert(offsetof(cv_sort_param_t, src_index_addr) == 8);
static_assert(offsetof(cv_sort_param_t, len) == 16);
static_assert(offsetof(cv_sort_param_t, dst_addr) == 20);
static_assert(offsetof(cv_sort_param_t, dst_index_addr) == 28);
static_assert(offsetof(cv_sort_param_t, k) == 36);
static_assert(offsetof(cv_sort_param_t, descending) == 40);
static_assert(offsetof(cv_sort_param_t, with_index) == 44);
static_assert(offsetof(cv_sort_param_t, natural_index) == 48);

// min_addr receives all len values ascending, max_addr descending.
typedef struct __attribute__((packed)) cv_min_max_param_t {
    uint64_t src_addr;
    uint64_t min_addr;
    uint64_t max_addr;
    int32_t len;
} cv_min_max_param_t;
static_assert(sizeof(cv_min_max_param_t) == 28);
static_assert(offsetof(cv_min_max_param_t, src_addr) == 0);
static_assert(offsetof(cv_min_max_param_t, min_addr) == 8);
static_assert(offsetof(cv_min_max_param_t, max_addr) == 16);
static_assert(offsetof(cv_min_max_param_t, len) == 24);

QK_EXTERN_C_BEGIN
QK_EXPORT void cv_calc_hist(const void *param);
QK_EXPORT void cv_sort(const void *param);
QK_EXPORT void cv_min_max(const void *param);
QK_EXTERN_C_END

#endif
