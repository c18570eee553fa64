// Multi crop and resize: the 8-bit source converted to three float planes,
// every region copied out of them, resized to the output size unless it has
// it already, and converted back to 8-bit planes of the output format. The
// conversions work in steps of up to 64 row pairs, one pair per lane, in the
// banks 0 .. 5 of local memory.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "qk_device_cv_geometry.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

using qk::cv::refuse_unless;

namespace {

constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_multi_crop_resize";
// Entries in each per-region array of the parameter record; a larger crop_num would index past
// them.
constexpr int kSlots = 10;
constexpr float kOne = 1.0f;

local_addr_t bank(int k) {
    return (local_addr_t)(k * (tpu_local_mem_size_per_npu() / tpu_bank_num()));
}

// Code 14 is a single plane. The others count as three even when two of them are subsampled or
// interleaved in memory, because their float form has three full planes.
int planes_of(int format) { return format == 14 ? 1 : 3; }
bool known_format(int f) { return f == 0 || f == 3 || f == 8 || f == 14; }

// Takes the place of an address inside the parameter record and returns the address stored there;
// memcpy keeps the read valid whatever the alignment of the record.
uint64_t slot(const void *at) {
    uint64_t v;
    memcpy(&v, at, sizeof(v));
    return v;
}

scalar_t f32c(float v) {
    scalar_t s;
    s.u32 = 0;
    s.f32 = v;
    return s;
}

// The steps of R rows of an image of h rows: row pair j of a step in lane j.
template <typename F>
void for_each_step(int h, F &&f) {
    // Needs an even h of at least 2: a smaller one makes R zero and the loop would not advance,
    // and an odd one would break the row pairs. For h = 300 the steps are 128, 128 and 44 rows.
    const int R = 2 * (h / 2 < 64 ? h / 2 : 64);
    for (int row = 0; row < h; row += R) f(row, R < h - row ? R : h - row);
}

// Full rows of a step (rows pairs, two rows of w per lane).
dim4 pair_shape(int rows, int w) { return dim4{1, rows / 2, 2, w}; }
// Strides count elements, not bytes. Stepping a channel by 2 * w puts rows 2j and 2j + 1 of the
// step in lane j, so both rows of a 2 x 2 block are always in the same lane.
dim4 pair_global(int w) { return dim4{0, 2 * w, w, 1}; }
dim4 pair_local(int w) { return dim4{0, 2 * w, w, 1}; }
// Subsampled rows of a step: one row of n per lane.
dim4 half_shape(int rows, int n) { return dim4{1, rows / 2, 1, n}; }
dim4 row_stride(int n) { return dim4{0, n, n, 1}; }

// Every float at src (n per lane, element stride src_w) written into its
// 2 x 2 block of the two-row tile at dst (rows of w).
void widen(local_addr_t dst, local_addr_t src, int rows, int w, int src_w) {
    // The multiply by one is a strided copy, run once for each corner of the block. With w = 4,
    // source element 1 lands on elements 2, 3, 6 and 7 of the tile. The source stride src_w is 1
    // for compact planes and 2 to pick one half of interleaved pairs.
    const dim4 shape = half_shape(rows, w / 2);
    const dim4 ss = {0, w * src_w / 2, w * src_w / 2, src_w};
    const dim4 ds = {0, 2 * w, w, 2};
    const local_addr_t offsets[] = {0, 4, (local_addr_t)(4 * w), (local_addr_t)(4 * w + 4)};
    for (local_addr_t o : offsets) tpu_bdc_fp_mul_C(dst + o, src, f32c(kOne), &shape, &ds, &ss, DT_FP32);
}

// The 8-bit source image to float planes.
void source_to_float(const void *param) {
    using T = cv_multi_crop_resize_param_t;
    const int H = CV_FIELD(param, T, height), W = CV_FIELD(param, T, width);
    const int fmt = CV_FIELD(param, T, src_format);
    const uint64_t src = CV_FIELD(param, T, src), fimg = CV_FIELD(param, T, float_image);
    const uint64_t plane = (uint64_t)H * W;
    for_each_step(H, [&](int row, int R) {
        const uint64_t o = (uint64_t)row * W;
        const dim4 shape = pair_shape(R, W), gs = pair_global(W), ls = pair_local(W);
        // One full plane: bytes into bank in, floats into bank out, stored.
        auto full = [&](uint64_t from, int in, int out, int p) {
            tpu_gdma_cpy_S2L(bank(in), from, &shape, &ls, &gs, DT_UINT8);
            tpu_bdc_cast(bank(out), bank(in), &shape, &ls, &ls, DT_FP32, DT_UINT8,
                         RM_HALF_AWAY_FROM_ZERO);
            tpu_gdma_cpy_L2S(fimg + (p * plane + o) * 4, bank(out), &shape, &gs, &ls, DT_FP32);
        };
        // The first plane is full size in every format, and for code 14 it is the only one.
        full(src + o, 0, 3, 0);
        if (fmt == 8) {
            full(src + plane + o, 1, 4, 1);
            full(src + 2 * plane + o, 2, 5, 2);
        } else if (fmt == 0 || fmt == 3) {
            // Two subsampled planes have W / 2 bytes in a row each; one interleaved plane has W,
            // two for each 2 x 2 block.
            const int n = fmt == 0 ? W / 2 : W;
            const dim4 hs = half_shape(R, n), rs = row_stride(n);
            const uint64_t p1 = CV_FIELD(param, T, src_plane1);
            if (fmt == 0) {
                const uint64_t p2 = CV_FIELD(param, T, src_plane2);
                // Half the rows at half the width make the offset a quarter of o. At row 128 with
                // W = 640, o is 81920 and o / 4 is 20480, which is 64 rows of 320 bytes.
                tpu_gdma_cpy_S2L(bank(1), p1 + o / 4, &hs, &rs, &rs, DT_UINT8);
                tpu_gdma_cpy_S2L(bank(2), p2 + o / 4, &hs, &rs, &rs, DT_UINT8);
                tpu_bdc_cast(bank(4), bank(1), &hs, &rs, &rs, DT_FP32, DT_UINT8,
                             RM_HALF_AWAY_FROM_ZERO);
                tpu_bdc_cast(bank(5), bank(2), &hs, &rs, &rs, DT_FP32, DT_UINT8,
                             RM_HALF_AWAY_FROM_ZERO);
                // Banks 1 and 2 held the bytes until now. The casts above must come first, because
                // widening overwrites them with two full float rows per lane.
                widen(bank(1), bank(4), R, W, 1);
                widen(bank(2), bank(5), R, W, 1);
            } else {
                tpu_gdma_cpy_S2L(bank(1), p1 + o / 2, &hs, &rs, &rs, DT_UINT8);
                tpu_bdc_cast(bank(4), bank(1), &hs, &rs, &rs, DT_FP32, DT_UINT8,
                             RM_HALF_AWAY_FROM_ZERO);
                widen(bank(1), bank(4), R, W, 2);
                // Starting one float later picks the second value of each interleaved pair, which
                // becomes the third float plane.
                widen(bank(2), bank(4) + 4, R, W, 2);
            }
            tpu_gdma_cpy_L2S(fimg + (plane + o) * 4, bank(1), &shape, &gs, &ls, DT_FP32);
            tpu_gdma_cpy_L2S(fimg + (2 * plane + o) * 4, bank(2), &shape, &gs, &ls, DT_FP32);
        }
    });
}

}  // namespace

// The pointers lead to 8-byte address slots in the record, not to pixels. The float source has its
// planes back to back, h * w floats each. The slots of dst1 and dst2 are read only for codes 0 and
// 3; for code 8 all three planes follow one another from the address in dst0.
void zelk_image_convert_from_float_to_dst_format(const void *src, const void *dst0,
                                                 const void *dst1, const void *dst2, int h,
                                                 int w, int format) {
    const uint64_t from = slot(src), to0 = slot(dst0);
    const uint64_t plane = (uint64_t)h * w;
    const bool sub = format == 0 || format == 3;
    const int planes = format == 8 || sub ? 3 : 1;
    for_each_step(h, [&](int row, int R) {
        const uint64_t o = (uint64_t)row * w;
        const dim4 shape = pair_shape(R, w), gs = pair_global(w), ls = pair_local(w);
        // A one-plane image has one plane to load.
        for (int p = 0; p < planes; p++)
            tpu_gdma_cpy_S2L(bank(3 + p), from + (p * plane + o) * 4, &shape, &ls, &gs, DT_FP32);
        auto to_u8 = [&](int out, int in) {
            tpu_bdc_cast(bank(out), bank(in), &shape, &ls, &ls, DT_UINT8, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
        };
        to_u8(0, 3);
        tpu_gdma_cpy_L2S(to0 + o, bank(0), &shape, &gs, &ls, DT_UINT8);
        if (format == 8) {
            to_u8(1, 4);
            to_u8(2, 5);
            tpu_gdma_cpy_L2S(to0 + plane + o, bank(1), &shape, &gs, &ls, DT_UINT8);
            tpu_gdma_cpy_L2S(to0 + 2 * plane + o, bank(2), &shape, &gs, &ls, DT_UINT8);
        } else if (sub) {
            // Sums of every 2 x 2 block at the even positions of the first row.
            const dim4 both = {1, R / 2, 2, w / 2};
            // A column stride of 2 visits only the left element of each block, while the row pitch
            // stays w.
            const dim4 even2 = {0, 2 * w, w, 2};
            const dim4 first = {1, R / 2, 1, w / 2};
            for (int b = 4; b <= 5; b++) {
                // Two in-place adds: right column into left, then second row into first. A block
                // of 10, 20 over 30, 40 becomes 30 and 70, then 100, and the factor 0.25 below
                // gives 25. The first add must cover both rows, or the second would miss the lower
                // right value.
                tpu_bdc_fp_add(bank(b), bank(b), bank(b) + 4, &both, &even2, &even2, &even2,
                               DT_FP32);
                tpu_bdc_fp_add(bank(b), bank(b), bank(b) + (local_addr_t)(4 * w), &first, &even2,
                               &even2, &even2, DT_FP32);
            }
            // Averages: compact in banks 1 and 2 (code 0), or interleaved in
            // bank 1 (code 3); then to 8-bit.
            const int n = format == 0 ? w / 2 : w;
            const dim4 hs = half_shape(R, n), rs = row_stride(n);
            if (format == 0) {
                const dim4 cs = row_stride(w / 2);
                tpu_bdc_fp_mul_C(bank(1), bank(4), f32c(0.25f), &first, &cs, &even2, DT_FP32);
                tpu_bdc_fp_mul_C(bank(2), bank(5), f32c(0.25f), &first, &cs, &even2, DT_FP32);
                tpu_bdc_cast(bank(1), bank(1), &hs, &rs, &rs, DT_UINT8, DT_FP32,
                             RM_HALF_AWAY_FROM_ZERO);
                tpu_bdc_cast(bank(2), bank(2), &hs, &rs, &rs, DT_UINT8, DT_FP32,
                             RM_HALF_AWAY_FROM_ZERO);
                tpu_gdma_cpy_L2S(slot(dst1) + o / 4, bank(1), &hs, &rs, &rs, DT_UINT8);
                tpu_gdma_cpy_L2S(slot(dst2) + o / 4, bank(2), &hs, &rs, &rs, DT_UINT8);
            } else {
                // Writing every second element leaves gaps for the other plane: bank 4 fills the
                // even positions and bank 5, started 4 bytes later, the odd ones. Each row then
                // holds w values, and one cast and one store serve both planes.
                const dim4 is = {0, w, w, 2};
                tpu_bdc_fp_mul_C(bank(1), bank(4), f32c(0.25f), &first, &is, &even2, DT_FP32);
                tpu_bdc_fp_mul_C(bank(1) + 4, bank(5), f32c(0.25f), &first, &is, &even2,
                                 DT_FP32);
                tpu_bdc_cast(bank(1), bank(1), &hs, &rs, &rs, DT_UINT8, DT_FP32,
                             RM_HALF_AWAY_FROM_ZERO);
                tpu_gdma_cpy_L2S(slot(dst1) + o / 2, bank(1), &hs, &rs, &rs, DT_UINT8);
            }
        }
    });
}

void cv_multi_crop_resize(const void *param) {
    using T = cv_multi_crop_resize_param_t;
    const int H = CV_FIELD(param, T, height), W = CV_FIELD(param, T, width);
    const int dst_h = CV_FIELD(param, T, dst_h), dst_w = CV_FIELD(param, T, dst_w);
    const int crop_num = CV_FIELD(param, T, crop_num);
    const int crop_h = CV_FIELD(param, T, crop_h), crop_w = CV_FIELD(param, T, crop_w);
    const int sfmt = CV_FIELD(param, T, src_format), dfmt = CV_FIELD(param, T, dst_format);
    const char *f = "cv_multi_crop_resize";
    refuse_unless(crop_num <= kSlots, QK_SRC_PATH, __LINE__, f, "param->crop_num <= 10");
    // Odd sizes would leave a row without its partner or a 2 x 2 block incomplete, so they are
    // refused for every format, code 14 included.
    for (int v : {H, W, dst_h, dst_w})
        refuse_unless(v >= 2 && v % 2 == 0, QK_SRC_PATH, __LINE__, f,
                      "height, width, dst_h and dst_w even and >= 2");
    // The widest tile of a step is two float rows per lane: 2 * 2048 * 4 = 16384 bytes in one
    // bank.
    refuse_unless(W <= 2048 && dst_w <= 2048, QK_SRC_PATH, __LINE__, f,
                  "width <= 2048 && dst_w <= 2048");
    refuse_unless(known_format(sfmt) && known_format(dfmt), QK_SRC_PATH, __LINE__, f,
                  "format codes among 0, 3, 8 and 14");
    // The crop copies as many planes as the source has, while the resize and the conversion back
    // count them from the destination format, so the two must agree.
    refuse_unless(planes_of(sfmt) == planes_of(dfmt), QK_SRC_PATH, __LINE__, f,
                  "src_format and dst_format of the same plane count");
    refuse_unless(crop_h > 0 && crop_w > 0, QK_SRC_PATH, __LINE__, f,
                  "crop_h > 0 && crop_w > 0");
    // A region's plane size is its copy's plane stride (regions past 65535
    // are reported and skipped below).
    const bool copied = crop_num > 0 && crop_h <= 65535 && crop_w <= 65535;
    // The product is computed as an int for the copy's stride below: 46340 x 46340 still fits,
    // 46341 x 46341 does not.
    refuse_unless(!copied || (int64_t)crop_h * crop_w <= 2147483647, QK_SRC_PATH, __LINE__, f,
                  "crop_h * crop_w <= 2147483647");

    tpu_initialize();
    source_to_float(param);
    const uint64_t fimg = CV_FIELD(param, T, float_image);
    const int P = planes_of(sfmt);
    for (int i = 0; i < crop_num; i++) {
        if (crop_h > 65535 || crop_w > 65535) {
            printf("zelk_crop_tensor parameters invalid\n");
            continue;
        }
        const int x = CV_ELEM(param, T, crop_x, i), y = CV_ELEM(param, T, crop_y, i);
        const dim4 shape = {1, P, crop_h, crop_w};
        // The source strides are those of the whole image, so one copy gathers the region from all
        // planes and packs it with no gaps between rows or planes.
        const dim4 ss = {0, H * W, W, 1};
        const dim4 ds = {0, crop_h * crop_w, crop_w, 1};
        tpu_gdma_cpy_S2S(CV_ELEM(param, T, crop_float, i),
                         fimg + ((uint64_t)y * W + (uint64_t)x) * 4, &shape, &ds, &ss, DT_FP32);
    }
    const auto *rec = (const uint8_t *)param;
    // Gives the place of entry i of an array of 8-byte addresses in the record, the form slot()
    // reads.
    auto at = [&](size_t field, int i) { return rec + field + (size_t)i * 8; };
    const bool same = crop_h == dst_h && crop_w == dst_w;
    for (int i = 0; i < crop_num; i++) {
        // When the size already matches, the conversion reads the cropped copy directly and
        // resized_float is left unused.
        const size_t from = same ? offsetof(T, crop_float) : offsetof(T, resized_float);
        if (!same)
            zelk_interp_resize(CV_ELEM(param, T, crop_float, i),
                               CV_ELEM(param, T, resized_float, i), planes_of(dfmt), crop_h,
                               crop_w, dst_h, dst_w);
        zelk_image_convert_from_float_to_dst_format(
            at(from, i), at(offsetof(T, dst_plane0), i), at(offsetof(T, dst_plane1), i),
            at(offsetof(T, dst_plane2), i), dst_h, dst_w, dfmt);
    }
    tpu_poll();
}
