// A raw Bayer mosaic to three planes by a host-supplied 3 x 3 integer
// convolution. Two mirrored copies of the mosaic are built in global memory
// first: one with a row on top and a column on the left, so that a stride-2
// window centres on the even-row, even-column pixels, and one with a row at
// the bottom and a column on the right for the odd-row, odd-column pixels.
// Each is then swept in bands of rows: a band is loaded into lane 0,
// broadcast to twelve lanes and convolved into twelve channels, whose
// results are scattered to every second row and column of the planes.
#include <stdio.h>

#include <algorithm>

#include "qk_device_cv_color.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_bayer2rgb";

namespace {

using T = cv_bayer2rgb_param_t;
using namespace qk::cv;

constexpr int kChannels = 12;
constexpr int64_t kBandBytes = 48400;

local_addr_t in_lane(int lane, local_addr_t at) { return ((local_addr_t)lane << 18) | at; }

// Copies rows x cols bytes between global areas with the given row pitches.
void copy_rows(uint64_t dst, int dst_pitch, uint64_t src, int src_pitch, int rows, int cols) {
    const dim4 shape = {1, 1, rows, cols};
    const dim4 dst_st = {0, rows * dst_pitch, dst_pitch, 1};
    const dim4 src_st = {0, rows * src_pitch, src_pitch, 1};
    tpu_gdma_cpy_S2S(dst, src, &shape, &dst_st, &src_st, DT_UINT8);
}

// Mirrored copy of the mosaic. Flags 1, 0, 1, 0: a row on top (row 1) and a
// column on the left (column 1), built at pad_tl through work0; flags 0, 1,
// 0, 1: a row at the bottom (row h - 2) and a column on the right (column
// w - 2), built at pad_br through work1.
void reflect_pad(const void *param, int a, int b, int c, int d) {
    const int w = CV_FIELD(param, T, width), h = CV_FIELD(param, T, height);
    const uint64_t src = CV_FIELD(param, T, src_addr);
    const int pitch = w + 1;
    if (a == 1 && b == 0 && c == 1 && d == 0) {
        const uint64_t work = CV_FIELD(param, T, work0_addr);
        const uint64_t pad = CV_FIELD(param, T, pad_tl_addr);
        copy_rows(work, w, src + (uint64_t)w, w, 1, w);
        copy_rows(work + (uint64_t)w, w, src, w, h, w);
        copy_rows(pad, pitch, work + 1, w, h + 1, 1);
        copy_rows(pad + 1, pitch, work, w, h + 1, w);
    } else if (a == 0 && b == 1 && c == 0 && d == 1) {
        const uint64_t work = CV_FIELD(param, T, work1_addr);
        const uint64_t pad = CV_FIELD(param, T, pad_br_addr);
        copy_rows(work, w, src, w, h, w);
        copy_rows(work + (uint64_t)h * w, w, src + (uint64_t)(h - 2) * w, w, 1, w);
        copy_rows(pad, pitch, work, w, h + 1, w);
        copy_rows(pad + (uint64_t)w, pitch, work + (uint64_t)(w - 2), w, h + 1, 1);
    } else {
        printf("Not support!");
    }
}

// Where one output channel goes: a plane (or work0) and the parity of its
// rows and columns; channels without a place are not stored.
struct place {
    int channel;
    uint64_t base;
    int row, col;
};

struct bayer {
    int w, h, R;
    local_addr_t b;  // a sixteenth of the lane

    int bands() const { return (int)ceil_div(h, R - 1); }
    int band_rows(int i) const { return std::min(R, h + 1 - i * (R - 1)); }
    int quads(int i) const { return (band_rows(i) - 1) / 2; }

    void store(int i, local_addr_t out, const place *places, int count) const {
        const int q = quads(i), half_w = w / 2;
        const dim4 shape = {1, 1, q, half_w};
        const dim4 local = {0, q * half_w, half_w, 1};
        const dim4 global = {0, 2 * q * w, 2 * w, 2};
        for (int k = 0; k < count; k++) {
            const place &p = places[k];
            const uint64_t at = p.base + (uint64_t)(i * (R - 1) + p.row) * w + (uint64_t)p.col;
            tpu_gdma_cpy_L2S(at, in_lane(p.channel, out), &shape, &global, &local, DT_UINT8);
        }
    }

    // One sweep over a padded mosaic: band i is loaded while band i - 1 is
    // convolved, and stored while band i + 1 is.
    void sweep(uint64_t padded, const place *places, int count) const {
        const int n = bands();
        for (int i = 0; i < n; i++) {
            const local_addr_t in = i % 2 ? 4 * b : b;
            const local_addr_t out = i % 2 ? 11 * b : 7 * b;
            const int rows = band_rows(i);
            const dim4 band = {1, 1, rows, w + 1};
            tpu_gdma_cpy_S2L(in, padded + (uint64_t)i * (R - 1) * (w + 1), &band, nullptr, nullptr,
                             DT_UINT8);
            if (tpu_is_parallel_state()) tpu_parallel_end();
            tpu_parallel_start();
            const dim4 lanes = {1, kChannels, rows, w + 1};
            tpu_bdc_npu_bcast(in, in, &lanes, DT_UINT8);
            const dim2 k3 = {3, 3}, two = {2, 2}, one = {1, 1};
            const padding_t none = {0, 0, 0, 0};
            tpu_bdc_int8_sym_quant_conv2d(out, in, 0, 0, &lanes, nullptr, kChannels, &k3, &none,
                                          &two, &one, DT_UINT8, DT_UINT8, DT_UINT8, DT_UINT16, 2,
                                          false, false);
            if (i > 0) store(i - 1, i % 2 ? 7 * b : 11 * b, places, count);
        }
        if (tpu_is_parallel_state()) tpu_parallel_end();
        store(n - 1, (n - 1) % 2 ? 11 * b : 7 * b, places, count);
    }
};

}  // namespace

void cv_bayer2rgb(const void *param) {
    tpu_initialize();
    bayer k{};
    k.w = CV_FIELD(param, T, width);
    k.h = CV_FIELD(param, T, height);
    refuse_unless(k.w >= 2 && k.h >= 2, QK_SRC_PATH, __LINE__, "cv_bayer2rgb",
                  "width >= 2 && height >= 2");
    const int64_t padded = ((int64_t)k.h + 1) * ((int64_t)k.w + 1);
    int64_t R = (int64_t)k.h + 1;
    if (padded > kBandBytes) {
        R = kBandBytes / ((int64_t)k.w + 1);
        if (R % 2 == 0) R--;
    }
    refuse_unless(R >= 3, QK_SRC_PATH, __LINE__, "cv_bayer2rgb", "band_rows >= 3");
    // The padded mosaic's size is the plane stride of its copies.
    checked_int(padded, QK_SRC_PATH, __LINE__, "cv_bayer2rgb",
                "(height + 1) * (width + 1) <= 2147483647");
    k.R = (int)R;
    k.b = (local_addr_t)(tpu_local_mem_size_per_npu() / 16);

    reflect_pad(param, 1, 0, 1, 0);
    reflect_pad(param, 0, 1, 0, 1);
    const dim4 table = {1, kChannels, 9, 64};
    tpu_gdma_cpy_S2L(0, CV_FIELD(param, T, kernel_addr), &table, nullptr, nullptr, DT_UINT8);

    const uint64_t dst = CV_FIELD(param, T, dst_addr);
    const uint64_t plane = (uint64_t)k.h * k.w;
    const uint64_t work0 = CV_FIELD(param, T, work0_addr);
    const place first[] = {{0, dst, 0, 0},   {1, dst, 0, 1},   {2, dst, 1, 0},   {3, dst, 1, 1},
                           {8, work0, 0, 0}, {9, work0, 0, 1}, {10, work0, 1, 0}};
    k.sweep(CV_FIELD(param, T, pad_tl_addr), first, 7);
    const uint64_t blue = dst + 2 * plane;
    const place second[] = {
        {4, blue, 0, 0}, {5, blue, 0, 1}, {6, blue, 1, 0}, {7, blue, 1, 1}, {11, work0, 1, 1}};
    k.sweep(CV_FIELD(param, T, pad_br_addr), second, 5);
    copy_rows(dst + plane, k.w, work0, k.w, k.h, k.w);
    tpu_poll();
}
