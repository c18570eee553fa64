// Pieces shared by the convolution tilers: balanced sections, local-memory
// sizes, slice windows, plan printing and the geometry refusal.
#include "conv_tiling.h"

#include <cstdio>

#include "global_layer_util.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk::conv {

namespace {

constexpr int64_t kBankBytes = 0x4000;
constexpr int64_t kNpu = 64;

// The refusal of one geometry condition, in the caller's name.
using ::qk::check_assert;

}  // namespace

int64_t sec_len(int64_t l, int64_t s, int64_t i) {
    if (s <= 0) return 0;
    return l / s + (i < l % s ? 1 : 0);
}

int64_t sec_start(int64_t l, int64_t s, int64_t i) {
    if (s <= 0) return 0;
    const int64_t r = l % s;
    return i * (l / s) + (i < r ? i : r);
}

// The sizes below saturate: a slice of record extents past the int64 range
// holds at INT64_MAX, which no local memory fits.
int64_t abank(int64_t x) { return qk::gl::align_up(x, kBankBytes); }

int64_t ceil_npu(int64_t x) { return x > 0 ? (x - 1) / kNpu + 1 : 0; }

int64_t align_eu(int64_t x, data_type_t dtype) {
    return qk::gl::align_up(x, tpu_eu_num(dtype));
}

int64_t afs(int64_t h, int64_t w, data_type_t dtype) {
    using qk::gl::mul_sat;
    return mul_sat(align_eu(mul_sat(h, w), dtype), tpu_data_type_size(dtype));
}

window_t slice_window(int64_t o0, int64_t os, int64_t stride, int64_t k_ext, int64_t pad_first,
                      int64_t in_len) {
    const int64_t r0 = o0 * stride - pad_first;
    const int64_t r1 = (o0 + os - 1) * stride + k_ext - pad_first;
    const int64_t lo = r0 > 0 ? r0 : 0;
    const int64_t hi = r1 < in_len ? r1 : in_len;
    window_t w;
    if (hi > lo) {
        w.start = lo;
        w.len = hi - lo;
        w.pad_first = (int32_t)(lo - r0);
        w.pad_last = (int32_t)(r1 - hi);
        w.empty = false;
        return w;
    }
    // No real line: one line of the pad value stands where the window would
    // start inside the padding, the rest of the window is pad.
    const int64_t total = r1 - r0;
    int64_t first = r0 < 0 ? -r0 : 0;
    if (first > total - 1) first = total - 1;
    w.start = 0;
    w.len = 1;
    w.pad_first = (int32_t)first;
    w.pad_last = (int32_t)(total - 1 - first);
    w.empty = true;
    return w;
}

void print_secs(const char *a, int64_t x, const char *b, int64_t y) {
    printf("[DBG] %s=%d  %s=%d\n", a, (int)x, b, (int)y);
}

void print_addr(const char *label, uint32_t addr, bool padded) {
    if (padded)
        printf("[DBG] %s local addr = 0x%5x, bank id = %d\n", label, addr,
               (int)(addr / kBankBytes));
    else
        printf("[DBG] %s local addr = 0x%x, bank id = %d\n", label, addr,
               (int)(addr / kBankBytes));
}

void print_layout(const local_addr_t in[2], const local_addr_t out[2]) {
    print_addr("weight  ", 0, true);
    print_addr("in  ping", in[0], true);
    print_addr("in  pong", in[1], true);
    print_addr("out ping", out[0], true);
    print_addr("out pong", out[1], true);
}

int64_t lane_bytes() { return tpu_local_mem_size_per_npu(); }
int64_t bank_bytes() { return lane_bytes() / tpu_bank_num(); }

int64_t weight_rows_per_lane(int64_t X, int64_t w1, int64_t bias_bytes, int64_t wlimit) {
    int64_t per_lane = 0;
    for (int64_t r = X; r >= 1 && w1 > 0; r--) {
        const int64_t cand = (X - 1) / r + 1;
        if (qk::gl::add_sat(qk::gl::mul_sat(w1, cand), bias_bytes) > wlimit) break;
        per_lane = cand;
    }
    return per_lane;
}

int64_t out_len(int64_t in, int64_t pad_a, int64_t pad_b, int64_t k, int64_t stride,
                int64_t dilation) {
    const int64_t k_ext = dilation * (k - 1) + 1;
    const int64_t span = in + pad_a + pad_b - k_ext;
    // A padded input shorter than the dilated kernel has no output line.
    if (span < 0) return 0;
    return span / stride + 1;
}

void check_geometry(const char *path, const char *func, const dim4 *shape, int groups,
                    int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
                    const padding_t *pad) {
    check_assert(kernel->h > 0, path, func, __LINE__, "kernel_h > 0");
    check_assert(kernel->w > 0, path, func, __LINE__, "kernel_w > 0");
    check_assert(stride->h > 0, path, func, __LINE__, "stride_h > 0");
    check_assert(stride->w > 0, path, func, __LINE__, "stride_w > 0");
    check_assert(dilation->h > 0, path, func, __LINE__, "dilation_h > 0");
    check_assert(dilation->w > 0, path, func, __LINE__, "dilation_w > 0");
    check_assert(pad->top >= 0 && pad->bottom >= 0 && pad->left >= 0 && pad->right >= 0, path,
                  func, __LINE__, "pad_top >= 0 && pad_bottom >= 0 && pad_left >= 0 && pad_right >= 0");
    check_assert(shape->n >= 0, path, func, __LINE__, "input_n >= 0");
    if (groups >= 1) {
        check_assert(shape->c % groups == 0, path, func, __LINE__, "input_c % groups == 0");
        check_assert(output_c % groups == 0, path, func, __LINE__, "output_c % groups == 0");
    }
    // Fewer than one group plans as one group; no input channel per group
    // would leave weights of zero bytes to divide by.
    check_assert(shape->c / (groups >= 1 ? groups : 1) > 0, path, func, __LINE__,
                  "input_c / groups > 0");
    const int64_t oh = out_len(shape->h, pad->top, pad->bottom, kernel->h, stride->h, dilation->h);
    const int64_t ow = out_len(shape->w, pad->left, pad->right, kernel->w, stride->w, dilation->w);
    check_assert(oh >= 1, path, func, __LINE__, "output_h >= 1");
    check_assert(ow >= 1, path, func, __LINE__, "output_w >= 1");
}

}  // namespace qk::conv
