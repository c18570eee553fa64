#ifndef CONV_GATHER_H
#define CONV_GATHER_H

// The line gathering of the large-stride convolution paths: how each axis of
// a window is computed, the kernel pieces of an axis, and the copy of the
// input lines one kernel piece reads side by side into a buffer, so that
// every operation over the buffer has a stride and dilation of at most 15.

#include <stdint.h>

#include <algorithm>

#include "common_def.h"
#include "conv_pipeline.h"
#include "conv_tiling.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_utils.h"

namespace qk::conv {

constexpr int kMaxWindowStep = 15;  // largest stride and dilation of one operation
constexpr int kMaxPad = 15;         // largest pad of one operation

// How one axis is computed.
enum axis_mode {
    AXIS_DIRECT,    // stride and dilation of at most 15: the convolution itself
    AXIS_PER_LINE,  // large dilation, kernel above 15: one output line at a time
    AXIS_GATHER,    // kernel pieces gathered side by side
};

inline axis_mode mode_of(int64_t stride, int64_t dilation, int64_t k) {
    if (stride <= kMaxWindowStep && dilation <= kMaxWindowStep) return AXIS_DIRECT;
    if (stride <= kMaxWindowStep && k > kMaxWindowStep) return AXIS_PER_LINE;
    return AXIS_GATHER;
}

// Kernel pieces of one axis: at most 15 long where the stride is 16 or more.
inline int64_t piece_count(int64_t k, int64_t stride) {
    return stride > kMaxWindowStep ? (k - 1) / kMaxWindowStep + 1 : 1;
}

// A local tensor operand: address, shape and element strides.
struct tile_t {
    local_addr_t addr;
    dim4 shape;
    dim4 stride;
};

inline dim4 aligned(const dim4 &shape, data_type_t dtype) {
    const int64_t cs = align_eu((int64_t)shape.h * shape.w, dtype);
    return d4(ceil_npu(shape.c) * cs, cs, shape.w, 1);
}

// Row and column window of one convolution.
struct axis_conv_t {
    int k, stride, dilation, pad_first, pad_last;
};

// Lines gathered for one kernel piece: sequence index j * T + t holds input
// line j * A + (base + t) * D - pf of the source tile. Indices [lo, hi) are in
// the buffer (zeros where the line lies outside the tile); the rest, at the
// two ends, are pads of the convolution over the buffer.
struct gathered_t {
    bool any;
    int64_t lo, hi;
    int32_t pad_first, pad_last;
};

inline int64_t floor_div(int64_t x, int64_t y) { return x >= 0 ? x / y : -((-x + y - 1) / y); }

// Copies count lines of the source, from line first every step lines, to
// sequence indices from idx every dst_step; rows or columns.
inline void copy_lines(data_type_t dt, const tile_t &src, bool rows, int64_t first, int64_t step,
                       int64_t count, const tile_t &buf, int64_t idx, int64_t dst_step) {
    const int64_t es = tpu_data_type_size(dt);
    if (rows) {
        const dim4 shape = d4(src.shape.n, src.shape.c, count, src.shape.w);
        const dim4 ss = d4(src.stride.n, src.stride.c, src.stride.h * step, src.stride.w);
        const dim4 ds = d4(buf.stride.n, buf.stride.c, buf.stride.h * dst_step, 1);
        tpu_bdc_cpy(buf.addr + (local_addr_t)(idx * buf.stride.h * es),
                    src.addr + (local_addr_t)(first * src.stride.h * es), &shape, &ds, &ss, dt);
        return;
    }
    const dim4 shape = d4(src.shape.n, src.shape.c, src.shape.h, count);
    const dim4 ss = d4(src.stride.n, src.stride.c, src.stride.h, src.stride.w * step);
    const dim4 ds = d4(buf.stride.n, buf.stride.c, buf.stride.h, dst_step);
    tpu_bdc_cpy(buf.addr + (local_addr_t)(idx * es),
                src.addr + (local_addr_t)(first * src.stride.w * es), &shape, &ds, &ss, dt);
}

// Writes zeros to the sequence indices idx, idx + step, ... (count of them)
// that lie in [lo, hi).
inline void zero_lines(data_type_t dt, const tile_t &src, bool rows, int64_t idx, int64_t step,
                       int64_t count, const tile_t &buf, int64_t lo, int64_t hi) {
    int64_t k0 = idx >= lo ? 0 : (lo - idx + step - 1) / step;
    int64_t k1 = count - 1;
    if (idx + k1 * step >= hi) k1 = floor_div(hi - 1 - idx, step);
    if (k1 < k0) return;
    const int64_t first = idx + k0 * step, n = k1 - k0 + 1;
    const int64_t es = tpu_data_type_size(dt);
    const scalar_t zero = cast_const(0.0f, dt);
    if (rows) {
        const dim4 shape = d4(src.shape.n, src.shape.c, n, src.shape.w);
        const dim4 ds = d4(buf.stride.n, buf.stride.c, buf.stride.h * step, 1);
        tpu_bdc_set_C(buf.addr + (local_addr_t)(first * buf.stride.h * es), zero, &shape, &ds, dt);
        return;
    }
    const dim4 shape = d4(src.shape.n, src.shape.c, src.shape.h, n);
    const dim4 ds = d4(buf.stride.n, buf.stride.c, buf.stride.h, step);
    tpu_bdc_set_C(buf.addr + (local_addr_t)(first * es), zero, &shape, &ds, dt);
}

// Gathers J x T lines of src into buf (see gathered_t); *sub is the tile the
// convolution over the buffer reads.
//
// With tight, *sub is in the aligned layout of its own shape (the form an
// operation without operand strides reads): the buffer is laid out for the
// lines [lo, hi) only, from buf_addr on.
inline gathered_t gather_lines(data_type_t dt, const tile_t &src, bool rows, int64_t J, int64_t T,
                               int64_t A, int64_t base, int64_t D, int64_t pf,
                               local_addr_t buf_addr, tile_t *sub, bool tight = false) {
    const int64_t L = rows ? src.shape.h : src.shape.w;
    const int64_t total = J * T;
    // Valid j of each t: j * A + ct in [0, L).
    auto jrange = [&](int64_t t, int64_t *jlo, int64_t *jhi) {
        const int64_t ct = (base + t) * D - pf;
        *jlo = ct >= 0 ? 0 : (-ct + A - 1) / A;
        *jhi = std::min(J - 1, floor_div(L - 1 - ct, A));
        return *jlo <= *jhi;
    };
    int64_t lead = total, last = -1;
    for (int64_t t = 0; t < T; t++) {
        int64_t jlo, jhi;
        if (!jrange(t, &jlo, &jhi)) continue;
        lead = std::min(lead, jlo * T + t);
        last = std::max(last, jhi * T + t);
    }
    gathered_t gv{};
    if (last < 0) return gv;
    gv.any = true;
    gv.pad_first = (int32_t)std::min<int64_t>(lead, kMaxPad);
    gv.pad_last = (int32_t)std::min<int64_t>(total - 1 - last, kMaxPad);
    gv.lo = gv.pad_first;
    gv.hi = total - gv.pad_last;

    const int64_t es = tpu_data_type_size(dt);
    const int64_t kept = gv.hi - gv.lo;
    tile_t buf;
    buf.addr = buf_addr;
    const dim4 bshape = rows ? d4(src.shape.n, src.shape.c, total, src.shape.w)
                             : d4(src.shape.n, src.shape.c, src.shape.h, total);
    buf.shape = bshape;
    buf.stride = aligned(bshape, dt);
    if (tight) {
        // Line lo sits at buf_addr; nothing is written below it. The
        // origin wraps like the unsigned addresses it feeds.
        const dim4 kshape = rows ? d4(src.shape.n, src.shape.c, kept, src.shape.w)
                                 : d4(src.shape.n, src.shape.c, src.shape.h, kept);
        buf.stride = aligned(kshape, dt);
        buf.addr = buf_addr - (local_addr_t)(gv.lo * (rows ? buf.stride.h : 1) * es);
    }
    for (int64_t t = 0; t < T; t++) {
        int64_t jlo, jhi;
        const int64_t ct = (base + t) * D - pf;
        if (!jrange(t, &jlo, &jhi)) {
            zero_lines(dt, src, rows, t, T, J, buf, gv.lo, gv.hi);
            continue;
        }
        if (jlo > 0) zero_lines(dt, src, rows, t, T, jlo, buf, gv.lo, gv.hi);
        copy_lines(dt, src, rows, jlo * A + ct, A, jhi - jlo + 1, buf, jlo * T + t, T);
        if (jhi < J - 1)
            zero_lines(dt, src, rows, (jhi + 1) * T + t, T, J - 1 - jhi, buf, gv.lo, gv.hi);
    }
    sub->stride = buf.stride;
    if (rows) {
        sub->addr = buf.addr + (local_addr_t)(gv.lo * buf.stride.h * es);
        sub->shape = d4(src.shape.n, src.shape.c, kept, src.shape.w);
    } else {
        sub->addr = buf.addr + (local_addr_t)(gv.lo * es);
        sub->shape = d4(src.shape.n, src.shape.c, src.shape.h, kept);
    }
    return gv;
}

}  // namespace qk::conv

#endif
