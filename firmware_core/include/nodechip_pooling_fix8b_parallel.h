#ifndef NODECHIP_POOLING_FIX8B_PARALLEL_H
#define NODECHIP_POOLING_FIX8B_PARALLEL_H

// Int8 (INT8, UINT8) 2-D pooling of tensors in global memory, sliced
// through local memory like the float layer. The output size comes from
// the pads and ceil_mode: q = (h + pad_top + pad_bottom - kh) / stride_h,
// oh = q + 1, plus one when the division leaves a remainder and ceil_mode is
// 1, or ceil_mode is 2 and stride_h x (q + 1) < h + pad_top (ow likewise).
// Request id 9 reaches it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "nodechip_pooling_parallel.h"
#include "qk_export.h"

// Id 9.
typedef struct __attribute__((packed)) qk_api_pooling_fix8b_parallel_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t n;  // 0 skips the request
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t output_h;  // not read: the layer derives the output size
    int32_t output_w;
    int32_t kh;
    int32_t kw;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t stride_h;
    int32_t stride_w;
    int32_t is_avg_pooling;
    int32_t avg_pooling_mode;
    int32_t ceil_mode;
    int32_t input_dtype;   // qk_data_type_t
    int32_t output_dtype;  // qk_data_type_t
} qk_api_pooling_fix8b_parallel_t;
static_assert(sizeof(qk_api_pooling_fix8b_parallel_t) == 92); constexpr int QK_API_POOLING_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, n) == 16);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, output_h) == 32);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, kh) == 40);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, pad_top) == 48);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, stride_h) == 64);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, is_avg_pooling) == 72);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, ceil_mode) == 80);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, input_dtype) == 84);
static_assert(offsetof(qk_api_pooling_fix8b_parallel_t, output_dtype) == 88);

QK_EXTERN_C_BEGIN

// Output extent of one axis by the rule above.
QK_EXPORT int pooling_fix8b_output_size(int in, int k, int pad_front, int pad_back, int stride,
                                        int ceil_mode);

// Returns 1 and writes *split (ratio 0.5: four banks per input buffer) when a
// split was found: about eight slices of whole planes when everything fits,
// else as many planes as fit, else 64 planes and a run of input rows.
// Returns 0 when a pad is larger than the window or not even one window's
// rows fit. stride_w, dilations and is_avg_pooling are not read.
QK_EXPORT int32_t global_pooling_fix8b_data_split(int n, int c, int h, int w, int kh, int kw,
                                                  int pad_top, int pad_bottom, int pad_left,
                                                  int pad_right, int stride_h, int stride_w,
                                                  int dilation_h, int dilation_w,
                                                  data_type_t output_dtype,
                                                  data_type_t input_dtype, int is_avg_pooling,
                                                  int ceil_mode, pooling_split_t *split);

// The slice loop: each slice pooled by nodechip_pooling_fix8b_local with
// the step's pads (the right pad that the output size needs), multiplier
// and rshift (both 0: the divisor tables), round_mode for the border rows.
QK_EXPORT void nodechip_pooling_fix8b_parallel(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, float ratio, int kh,
    int kw, int pad_top, int pad_bottom, int pad_left, int pad_right, int stride_h,
    int stride_w, int dilation_h, int dilation_w, int is_avg_pooling, int avg_pooling_mode,
    int ceil_mode, int multiplier, int rshift, data_type_t output_dtype,
    data_type_t input_dtype, round_mode_t round_mode, int nc_slice, int h_slice);

// The entry: split and slice loop (rounding half up), or, when the split is
// refused, a window covering the whole plane and equal types, one reduction
// over h and w (maximum; sum scaled by multiplier / 2^rshift, or the mean
// when multiplier is 0). Otherwise "Not supported pooling_fix8b parameters."
QK_EXPORT void nodechip_pooling_fix8b_parallel_with_data_split(
    global_addr_t input, global_addr_t output, int n, int c, int h, int w, int kh, int kw,
    int pad_top, int pad_bottom, int pad_left, int pad_right, int stride_h, int stride_w,
    int dilation_h, int dilation_w, data_type_t output_dtype, data_type_t input_dtype,
    int is_avg_pooling, int avg_pooling_mode, int ceil_mode, int multiplier, int rshift);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 9.
void api_pooling_fix8b_request(const void *record);
}  // namespace qk

#endif
