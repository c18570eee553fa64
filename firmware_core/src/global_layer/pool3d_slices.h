#ifndef QK_POOL3D_SLICES_H
#define QK_POOL3D_SLICES_H

// The slice loop of the float and integer 3-D pooling bodies. The nest,
// outermost first: batch, channel slices, output-depth, output-height and
// output-width slices. Each slice loads its input block (depth in the n
// place) into the input buffer of its parity, the caller computes it into
// the output buffer of the same parity, and it is stored while the next
// slice computes: per slice the load is issued, the previous section
// closed, a new one opened, this slice computed and the previous stored.

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "common_def.h"
#include "global_layer_util.h"
#include "nodechip_pool3d.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::pool3d {

// Banks of the plan: input pair, output pair, work buffer.
constexpr int kInBank[2] = {0, 3}, kOutBank[2] = {6, 9}, kWorkBank = 12;

inline local_addr_t bank_addr(int b) {
    return (local_addr_t)(b * (tpu_local_mem_size_per_npu() / tpu_bank_num()));
}

struct plan {
    global_addr_t input, output;
    int n, c, d, h, w, od, oh, ow;
    int k_ext[3], stride[3], pad[3];  // dilated window extents, strides, front / top / left pads
    int secs[4];                      // csecs, otsecs, ohsecs, owsecs
    data_type_t in_dtype, out_dtype;
};

struct slice {
    int c0, cn;                   // first channel, channels
    int o0[3], olen[3];           // output ranges (depth, height, width)
    int i0[3], ilen[3];           // input ranges
    int pad_lo[3], pad_hi[3];     // the slice's own pads
    local_addr_t in_buf, out_buf;
    bool store_strided;           // the result's layout is store_stride, not aligned
    dim4 store_stride;
};

// Windows that would divide by zero or never advance, refused whatever the
// switch before anything is issued (path and func: the caller's).
inline void check_geometry(const char *path, const char *func, const int *kernel,
                           const int *stride, const int *dilation, const int *pads) {
    static const char *const kExpr[3][3] = {{"kernel_d > 0", "kernel_h > 0", "kernel_w > 0"},
                                            {"stride_d > 0", "stride_h > 0", "stride_w > 0"},
                                            {"dilation_d > 0", "dilation_h > 0", "dilation_w > 0"}};
    const int *const arrays[3] = {kernel, stride, dilation};
    for (int k = 0; k < 3; k++)
        for (int a = 0; a < 3; a++)
            if (arrays[k][a] < 1) ::qk::fatal_assert(path, func, __LINE__, kExpr[k][a], "none.");
    for (int i = 0; i < 6; i++)
        if (pads[i] < 0) ::qk::fatal_assert(path, func, __LINE__, "pads >= 0", "none.");
}

// Dilated window extents (kernel - 1) x dilation + 1 past the int range,
// refused whatever the switch before the plan (the whole-volume average and
// depth folding never use them).
inline void check_windows(const char *path, const char *func, const int *kernel,
                          const int *dilation) {
    static const char *const kExpr[3] = {
        "(kernel_d - 1) * dilation_d + 1 <= (2147483647)",
        "(kernel_h - 1) * dilation_h + 1 <= (2147483647)",
        "(kernel_w - 1) * dilation_w + 1 <= (2147483647)"};
    for (int a = 0; a < 3; a++)
        qk::gl::checked_extent(((int64_t)kernel[a] - 1) * dilation[a] + 1, path, func, __LINE__,
                               kExpr[a]);
}

// Channel slice size of the plan: ceil(c / csecs) rounded up to 64.
inline int channel_slice(int c, int csecs) {
    const int npu = tpu_npu_num();
    const int64_t per = ((int64_t)c + csecs - 1) / csecs;
    return (int)((per + npu - 1) / npu * npu);
}

// Depth folding: a depth window of 1 with no depth pads, dilation 1 and
// stride at most 1 over more than one plane pools the planes as channels:
// writes (n, c x d, 1, h, w) into folded and returns true.
inline bool fold_depth(const int *shape5, const int *kernel, const int *stride,
                       const int *dilation, const int *pads, int *folded, const char *path,
                       const char *func) {
    if (!(kernel[0] == 1 && dilation[0] == 1 && stride[0] <= 1 && pads[0] == 0 &&
          pads[1] == 0 && shape5[2] > 1))
        return false;
    folded[0] = shape5[0];
    folded[1] = qk::gl::checked_extent((int64_t)shape5[1] * shape5[2], path, func, __LINE__,
                                       "c * d <= (2147483647)");
    folded[2] = 1;
    folded[3] = shape5[3];
    folded[4] = shape5[4];
    return true;
}

// Runs the planner, prints its counts and returns whether every slice fits.
inline bool plan_split(const int *shape5, int od, int oh, int ow, const int *kernel,
                       const int *stride, const int *dilation, data_type_t in_dtype,
                       data_type_t out_dtype, data_type_t mid_dtype, int *secs) {
    const int in4[4] = {shape5[2], shape5[1], shape5[3], shape5[4]};
    const int out4[4] = {od, shape5[1], oh, ow};
    const bool valid =
        split_pool3d(in4, out4, kernel, dilation, stride, in_dtype, out_dtype, mid_dtype, secs);
    printf("[DBG] pool3d secs info: csecs:%d, otsecs:%d, ohsecs:%d, owsecs:%d\n", secs[0],
           secs[1], secs[2], secs[3]);
    return valid;
}

inline plan make_plan(global_addr_t input, global_addr_t output, const int *shape5, int od,
                      int oh, int ow, const int *kernel, const int *stride, const int *dilation,
                      const int *pads, const int *secs, data_type_t in_dtype,
                      data_type_t out_dtype) {
    plan p = {};
    p.input = input, p.output = output;
    p.n = shape5[0], p.c = shape5[1], p.d = shape5[2], p.h = shape5[3], p.w = shape5[4];
    p.od = od, p.oh = oh, p.ow = ow;
    for (int a = 0; a < 3; a++) {
        p.k_ext[a] = (int)(((int64_t)kernel[a] - 1) * dilation[a] + 1);  // checked
        p.stride[a] = stride[a];
        p.pad[a] = pads[2 * a];
    }
    for (int i = 0; i < 4; i++) p.secs[i] = secs[i];
    p.in_dtype = in_dtype;
    p.out_dtype = out_dtype;
    return p;
}

// compute(slice &) pools one loaded slice into s.out_buf.
template <class Compute>
void run_slices(const plan &p, const char *path, const char *func, Compute compute) {
    const int64_t in_vol = qk::gl::checked_extent((int64_t)p.d * p.h * p.w, path, func,
                                                  __LINE__, "d * h * w <= (2147483647)");
    const int64_t out_vol = qk::gl::checked_extent((int64_t)p.od * p.oh * p.ow, path, func,
                                                   __LINE__, "od * oh * ow <= (2147483647)");
    // The planes are DMA strides too: with no depth (or a negative one) the
    // volume check leaves them unbounded.
    const int in_plane = qk::gl::checked_extent((int64_t)p.h * p.w, path, func, __LINE__,
                                                "h * w <= (2147483647)");
    const int out_plane = qk::gl::checked_extent((int64_t)p.oh * p.ow, path, func, __LINE__,
                                                 "oh * ow <= (2147483647)");
    const uint64_t ids = (uint64_t)tpu_data_type_size(p.in_dtype);
    const uint64_t ods = (uint64_t)tpu_data_type_size(p.out_dtype);
    const dim4 in_gs = {in_plane, (int)in_vol, p.w, 1};
    const dim4 out_gs = {out_plane, (int)out_vol, p.ow, 1};
    const int cs = channel_slice(p.c, p.secs[0]);
    const int in_ext[3] = {p.d, p.h, p.w}, out_ext[3] = {p.od, p.oh, p.ow};

    auto load = [&](const slice &s, int64_t b) {
        const dim4 shape = {s.ilen[0], s.cn, s.ilen[1], s.ilen[2]};
        const uint64_t at = ((uint64_t)b * p.c + (uint64_t)s.c0) * (uint64_t)in_vol +
                            (uint64_t)s.i0[0] * p.h * p.w + (uint64_t)s.i0[1] * p.w +
                            (uint64_t)s.i0[2];
        tpu_gdma_cpy_S2L(s.in_buf, p.input + at * ids, &shape, nullptr, &in_gs, p.in_dtype);
    };
    auto store = [&](const slice &s, int64_t b) {
        const dim4 shape = {s.olen[0], s.cn, s.olen[1], s.olen[2]};
        const uint64_t at = ((uint64_t)b * p.c + (uint64_t)s.c0) * (uint64_t)out_vol +
                            (uint64_t)s.o0[0] * p.oh * p.ow + (uint64_t)s.o0[1] * p.ow +
                            (uint64_t)s.o0[2];
        tpu_gdma_cpy_L2S(p.output + at * ods, s.out_buf, &shape, &out_gs,
                         s.store_strided ? &s.store_stride : nullptr, p.out_dtype);
    };

    bool have_prev = false;
    slice prev = {};
    int64_t prev_b = 0;
    int parity = 1;
    for (int64_t b = 0; b < p.n; b++)
        for (int ci = 0; ci < p.secs[0]; ci++) {
            const int c0 = ci * cs;
            const int cn = std::min(cs, p.c - c0);
            if (cn <= 0) continue;
            for (int dj = 0; dj < p.secs[1]; dj++)
                for (int hj = 0; hj < p.secs[2]; hj++)
                    for (int wj = 0; wj < p.secs[3]; wj++) {
                        slice s = {};
                        s.c0 = c0;
                        s.cn = cn;
                        const int idx[3] = {dj, hj, wj};
                        bool empty = false;
                        for (int a = 0; a < 3; a++) {
                            const qk::gl::section sec =
                                qk::gl::balanced_cut(out_ext[a], p.secs[a + 1], idx[a]);
                            s.o0[a] = (int)sec.start;
                            s.olen[a] = (int)sec.len;
                            const int64_t start = sec.start * p.stride[a] - p.pad[a];
                            const int64_t end =
                                (sec.start + sec.len - 1) * p.stride[a] + p.k_ext[a] - p.pad[a];
                            s.pad_lo[a] = (int)std::max<int64_t>(0, -start);
                            s.pad_hi[a] = (int)std::max<int64_t>(0, end - in_ext[a]);
                            s.i0[a] = (int)std::max<int64_t>(start, 0);
                            s.ilen[a] = (int)(std::min<int64_t>(end, in_ext[a]) - s.i0[a]);
                            empty |= sec.len <= 0 || s.ilen[a] <= 0;
                        }
                        if (empty) continue;
                        s.in_buf = bank_addr(kInBank[parity]);
                        s.out_buf = bank_addr(kOutBank[parity]);
                        load(s, b);
                        if (have_prev) tpu_parallel_end();
                        tpu_parallel_start();
                        compute(s);
                        if (have_prev) store(prev, prev_b);
                        prev = s;
                        prev_b = b;
                        have_prev = true;
                        parity ^= 1;
                    }
        }
    if (have_prev) {
        tpu_parallel_end();
        store(prev, prev_b);
    }
}

}  // namespace qk::pool3d

#endif
