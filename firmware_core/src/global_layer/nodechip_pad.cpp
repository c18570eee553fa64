// Pad: the input is copied into the interior of the output, then the pad
// regions are written in place, axis by axis from the innermost (w, h, c,
// n), before side then after side. While an axis is processed the working
// shape holds the input extents outside it and the output extents inside
// it, so the outer axes' copies fill the corners.
#include <stdio.h>

#include <algorithm>

#include "global_layer_util.h"
#include "nodechip_pad.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_pad";

namespace {

int &at(dim4 &d, int axis) { return axis == 0 ? d.n : axis == 1 ? d.c : axis == 2 ? d.h : d.w; }
int at(const dim4 &d, int axis) {
    return axis == 0 ? d.n : axis == 1 ? d.c : axis == 2 ? d.h : d.w;
}

bool empty(const dim4 &d) { return d.n <= 0 || d.c <= 0 || d.h <= 0 || d.w <= 0; }

// One strided copy inside the output, S on both sides; empty shapes issue nothing.
void copy_within(global_addr_t dst, global_addr_t src, const dim4 &shape, const dim4 &stride,
                 data_type_t dtype) {
    if (empty(shape)) return;
    tpu_gdma_cpy_S2S(dst, src, &shape, &stride, &stride, dtype);
}

using qk::gl::align_up;

// Bytes per lane of an aligned tensor (1, L, H, W) starting in lane 0.
int64_t aligned_footprint(int64_t L, int64_t H, int64_t W, data_type_t dtype) {
    const int64_t npu = tpu_npu_num();
    return align_up(H * W, tpu_eu_num(dtype)) * ((L + npu - 1) / npu) * tpu_data_type_size(dtype);
}

}  // namespace

void nodechip_pad_constant(global_addr_t output, dim4 in_shape, dim4 out_shape,
                           const uint64_t offsets[8], dim4 out_stride, const int pad[4][2],
                           scalar_t value, data_type_t dtype) {
    dim4 pad_dim = in_shape;
    for (int axis = 3; axis >= 0; axis--) {
        for (int side = 0; side < 2; side++) {
            const int p = pad[axis][side];
            if (p <= 0) continue;
            dim4 shape = pad_dim;
            at(shape, axis) = p;
            if (empty(shape)) continue;
            tpu_gdma_set_C_system(output + offsets[2 * axis + side], value, &shape, &out_stride,
                                  dtype);
        }
        at(pad_dim, axis) = at(out_shape, axis);
    }
}

void nodechip_pad_reflect(global_addr_t output, dim4 in_shape, dim4 out_shape,
                          const uint64_t offsets[8], dim4 out_stride, const int pad[4][2],
                          int skip_edge, data_type_t dtype) {
    const char *fn = "nodechip_pad_reflect";
    const uint64_t es = (uint64_t)tpu_data_type_size(dtype);
    const int e = skip_edge ? 1 : 0;
    dim4 pad_dim = in_shape;
    for (int axis = 3; axis >= 0; axis--) {
        const int B = pad[axis][0], I = at(in_shape, axis);
        const uint64_t step = (uint64_t)at(out_stride, axis) * es;
        const global_addr_t base = output + offsets[2 * axis];
        dim4 slice = pad_dim;
        at(slice, axis) = 1;
        for (int side = 0; side < 2; side++) {
            const int p = pad[axis][side];
            if (p <= 0) continue;
            // The mirrored slices must lie inside the interior.
            if (e)
                QK_ASSERT_AT(p < I, fn, __LINE__, "pad[axis][side] < in_shape[axis]", "none.");
            else
                QK_ASSERT_AT(p <= I, fn, __LINE__, "pad[axis][side] <= in_shape[axis]", "none.");
            for (int t = 0; t < p; t++) {
                const int64_t dst = side == 0 ? B - 1 - t : (int64_t)B + I + t;
                const int64_t src = side == 0 ? (int64_t)B + e + t : (int64_t)B + I - 1 - e - t;
                copy_within(base + (uint64_t)dst * step, base + (uint64_t)src * step, slice,
                            out_stride, dtype);
            }
        }
        at(pad_dim, axis) = at(out_shape, axis);
    }
}

void nodechip_pad_circular(global_addr_t output, dim4 in_shape, dim4 out_shape,
                           const uint64_t offsets[8], dim4 out_stride, const int pad[4][2],
                           data_type_t dtype) {
    const char *fn = "nodechip_pad_circular";
    const uint64_t es = (uint64_t)tpu_data_type_size(dtype);
    dim4 pad_dim = in_shape;
    for (int axis = 3; axis >= 0; axis--) {
        const int I = at(in_shape, axis);
        // I slices along the axis, in bytes.
        const uint64_t wrap = (uint64_t)I * (uint64_t)at(out_stride, axis) * es;
        for (int side = 0; side < 2; side++) {
            const int p = pad[axis][side];
            if (p <= 0) continue;
            QK_ASSERT_AT(p <= I, fn, __LINE__, "pad[axis][side] <= in_shape[axis]", "none.");
            dim4 shape = pad_dim;
            at(shape, axis) = p;
            const global_addr_t dst = output + offsets[2 * axis + side];
            // Before: the last p interior slices, I slices on; after: the
            // first p, I slices back.
            copy_within(dst, side == 0 ? dst + wrap : dst - wrap, shape, out_stride, dtype);
        }
        at(pad_dim, axis) = at(out_shape, axis);
    }
}

void nodechip_pad_replicate(global_addr_t output, dim4 in_shape, dim4 out_shape,
                            const uint64_t offsets[8], dim4 out_stride, const int pad[4][2],
                            data_type_t dtype) {
    const char *fn = "nodechip_pad_replicate";
    QK_REQ_ASSERT_AT(pad[0][0] == 0 && pad[0][1] == 0 && pad[1][0] == 0 && pad[1][1] == 0, fn,
                     __LINE__,
                     "pad[0][0] == 0 && pad[0][1] == 0 && pad[1][0] == 0 && pad[1][1] == 0");
    const uint64_t es = (uint64_t)tpu_data_type_size(dtype);
    const int64_t plane = (int64_t)out_shape.h * out_shape.w;
    // n and c merged into M channels from the first interior one. Without n
    // and c pads that is every channel; with them (switch off) the channels
    // after the first interior one, so nothing is written past the output.
    const int64_t first = (int64_t)(pad[0][0] > 0 ? pad[0][0] : 0) * out_shape.c +
                          (pad[1][0] > 0 ? pad[1][0] : 0);
    const int64_t M = (int64_t)out_shape.n * out_shape.c - first;
    if (M <= 0 || plane <= 0) return;
    const int64_t half = tpu_local_mem_size_per_npu() / 2;
    const local_addr_t buf[2] = {0, (local_addr_t)half};
    int work_h = in_shape.h, work_w = in_shape.w;
    for (int axis = 3; axis >= 2; axis--) {
        for (int side = 0; side < 2; side++) {
            const int p = pad[axis][side];
            if (p <= 0 || work_h <= 0 || work_w <= 0) continue;
            // Region lines: (h, p) for w, (p, out_w) for h; the edge line is
            // one column, or one row.
            const int rh = axis == 3 ? work_h : p, rw = axis == 3 ? p : work_w;
            const int lh = axis == 3 ? work_h : 1, lw = axis == 3 ? 1 : work_w;
            int64_t L = M;
            while (aligned_footprint(L, rh, rw, dtype) > half) {
                L -= L % 64 ? L % 64 : 64;
                if (L <= 0) break;
            }
            const dim4 pad_dim = {1, (int)(L > 0 ? L : 0), rh, rw};
            qk::gl::check_always(pad_dim.c > 0, QK_SRC_PATH, fn, __LINE__, "pad_dim.c > 0");
            const uint64_t axis_step = (uint64_t)(axis == 3 ? 1 : out_stride.h) * es;
            const global_addr_t region = output + offsets[2 * axis + side];
            const global_addr_t edge = side == 0
                                           ? region + (uint64_t)pad[axis][0] * axis_step
                                           : region - axis_step;
            const int64_t slices = (M + L - 1) / L;
            auto slice_c = [&](int64_t j) { return (int)(j + 1 < slices ? L : M - j * L); };
            auto slice_at = [&](int64_t j) { return (uint64_t)(j * L * plane) * es; };
            // Global strides of a slice; n is never stepped (n is 1).
            auto slice_stride = [&](int c) {
                const int64_t n = c * plane;
                return dim4{n > qk::gl::kMaxExtent ? (int)qk::gl::kMaxExtent : (int)n, (int)plane,
                            out_stride.h, 1};
            };
            for (int64_t k = 0; k < slices + 2; k++) {
                tpu_parallel_start();
                if (k >= 2) {
                    const int c = slice_c(k - 2);
                    const dim4 shape = {1, c, rh, rw};
                    const dim4 gstride = slice_stride(c);
                    dim4 lstride;
                    tpu_aligned_stride(&lstride, 0, &shape, dtype);
                    tpu_gdma_cpy_L2S(region + slice_at(k - 2), buf[k % 2], &shape, &gstride,
                                     &lstride, dtype);
                }
                if (k >= 1 && k - 1 < slices) {
                    // In place: the edge line read with a zero stride along the axis.
                    const int c = slice_c(k - 1);
                    const dim4 shape = {1, c, rh, rw}, line = {1, c, lh, lw};
                    dim4 dstride, sstride;
                    tpu_aligned_stride(&dstride, 0, &shape, dtype);
                    tpu_aligned_stride(&sstride, 0, &line, dtype);
                    if (axis == 3)
                        sstride.w = 0;
                    else
                        sstride.h = 0;
                    tpu_bdc_cpy(buf[(k - 1) % 2], buf[(k - 1) % 2], &shape, &dstride, &sstride,
                                dtype);
                }
                if (k < slices) {
                    const int c = slice_c(k);
                    const dim4 line = {1, c, lh, lw};
                    const dim4 gstride = slice_stride(c);
                    dim4 lstride;
                    tpu_aligned_stride(&lstride, 0, &line, dtype);
                    tpu_gdma_cpy_S2L(buf[k % 2], edge + slice_at(k), &line, &lstride, &gstride,
                                     dtype);
                }
                tpu_parallel_end();
            }
        }
        if (axis == 3) work_w = out_shape.w;
    }
}

void nodechip_pad(global_addr_t input, global_addr_t output, int n, int c, int h, int w,
                  float value, const int pad[4][2], int type, data_type_t dtype) {
    const char *fn = "nodechip_pad";
    const uint64_t s = (uint64_t)tpu_data_type_size(dtype);
    scalar_t bits;
    bits.f32 = value;
    const scalar_t fill = tpu_cast(bits, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    // Counts are taken as non-negative: the offsets and the interior copy rely on it.
    for (int axis = 0; axis < 4; axis++)
        QK_ASSERT_AT(pad[axis][0] >= 0 && pad[axis][1] >= 0, fn, __LINE__,
                     "pad[i][0] >= 0 && pad[i][1] >= 0", "none.");
    // Negative extents would give strides past the int64 range.
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0, fn, __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    const dim4 in_shape = {n, c, h, w};
    int out[4];
    for (int axis = 0; axis < 4; axis++)
        out[axis] = qk::gl::checked_extent(
            (int64_t)at(in_shape, axis) + pad[axis][0] + pad[axis][1], QK_SRC_PATH, fn,
            __LINE__, "out_shape <= (2147483647)");
    const dim4 out_shape = {out[0], out[1], out[2], out[3]};
    const int64_t Sh = out[3], Sc = Sh * out[2];
    const int64_t Sn = qk::gl::checked_extent(qk::gl::mul_sat(Sc, out[1]), QK_SRC_PATH, fn, __LINE__,
                                              "out_c * out_h * out_w <= (2147483647)");
    const dim4 S = {(int)Sn, (int)Sc, (int)Sh, 1};
    // Within the checked output product, or unused (an empty input).
    const dim4 in_stride = {(int)std::min<int64_t>((int64_t)c * h * w, qk::gl::kMaxExtent),
                            (int)std::min<int64_t>((int64_t)h * w, qk::gl::kMaxExtent), w, 1};

    // Region offsets in bytes, formed in 64 bits.
    uint64_t o[8];
    o[0] = 0;
    o[1] = (uint64_t)(pad[0][0] + (int64_t)n) * Sn * s;
    o[2] = (uint64_t)pad[0][0] * Sn * s;
    o[3] = o[2] + (uint64_t)(pad[1][0] + (int64_t)c) * Sc * s;
    o[4] = o[2] + (uint64_t)pad[1][0] * Sc * s;
    o[5] = o[4] + (uint64_t)(pad[2][0] + (int64_t)h) * Sh * s;
    o[6] = o[4] + (uint64_t)pad[2][0] * Sh * s;
    o[7] = o[6] + (uint64_t)(pad[3][0] + (int64_t)w) * s;

    if (empty(in_shape)) {
        if (empty(out_shape)) return;
        tpu_gdma_set_C_system(output, fill, &out_shape, &S, dtype);
    }
    if (!empty(in_shape))
        tpu_gdma_cpy_S2S(output + o[6] + (uint64_t)pad[3][0] * s, input, &in_shape, &S,
                         &in_stride, dtype);

    switch (type) {
    case PAD_CONSTANT:
        nodechip_pad_constant(output, in_shape, out_shape, o, S, pad, fill, dtype);
        break;
    case PAD_REFLECT:
        nodechip_pad_reflect(output, in_shape, out_shape, o, S, pad, 1, dtype);
        break;
    case PAD_SYMMETRIC:
        nodechip_pad_reflect(output, in_shape, out_shape, o, S, pad, 0, dtype);
        break;
    case PAD_REPLICATE:
    case PAD_EDGE:
        nodechip_pad_replicate(output, in_shape, out_shape, o, S, pad, dtype);
        break;
    default:
        printf("[ERR] Unknown pad type");
        QK_REQ_ASSERT_AT(0, fn, __LINE__, "0");
        return;
    }
}
