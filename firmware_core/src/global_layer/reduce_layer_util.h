#ifndef REDUCE_LAYER_UTIL_H
#define REDUCE_LAYER_UTIL_H

// Shared pieces of the float and int8 reductions: lane sizes and bank
// rounding, the balanced channel and spatial cuts, the three-stage pipeline
// over the slices, bank-aligned local regions, the section lines and the
// normalisation of a shape to four axes.

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "common_def.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace qk::reduce {

using ::qk::ceil_div;

// Sizes of one lane.
struct lane_geom {
    int64_t mem;   // local memory per lane
    int64_t bank;  // bank size
    int lanes;
};

inline lane_geom geom() {
    lane_geom g;
    g.mem = tpu_local_mem_size_per_npu();
    g.bank = g.mem / tpu_bank_num();
    g.lanes = tpu_npu_num();
    return g;
}

inline int64_t bank_up(const lane_geom &g, int64_t x) { return ceil_div(x, g.bank) * g.bank; }

inline int64_t fsz(int h, int w, data_type_t dt) { return tpu_aligned_feature_size(h, w, dt); }

using ::qk::align_up;

// Longest W reduced as one row; above it a 1 x 1 x 1 x W reduction is
// refolded into H' x W'.
inline int64_t refold_limit(const lane_geom &g) {
    const int64_t m = g.mem, b = g.bank;
    return ((b * (((m - 3 * b) / 2) / b) - 64) / 64) * 16;
}

// Balanced cut of a per-lane channel count into sections: the first
// (per_lane mod secs) sections take one more channel per lane.
struct cslices {
    int per_lane_base, per_lane_rem, secs, max_per_lane;
};

inline cslices cut_channels(int cpl, int csecs) {
    cslices s;
    s.secs = csecs;
    s.per_lane_base = cpl / csecs;
    s.per_lane_rem = cpl % csecs;
    s.max_per_lane = (int)ceil_div(cpl, csecs);
    return s;
}

// One slice of a kernel: channel start and count, spatial start and count,
// and whether it is the last spatial slice of its channel slice.
struct slice_t {
    int c0, cc, s0, ss;
    bool last;
};

// Slices, channel slices outer, spatial slices inner (sections balanced as
// cut_channels does). Calls fn(index, slice) in order; returns the count.
template <typename Fn>
inline int for_each_slice(int C, int lanes, const cslices &cs, int S, int ssecs, Fn &&fn) {
    int idx = 0, c0 = 0;
    const int sbase = S / ssecs, srem = S % ssecs;
    for (int k = 0; k < cs.secs && c0 < C; k++) {
        const int pl = cs.per_lane_base + (k < cs.per_lane_rem ? 1 : 0);
        if (pl <= 0) continue;
        const int64_t want = (int64_t)pl * lanes;
        const int cc = (int)(want < C - c0 ? want : C - c0);
        int s0 = 0;
        for (int j = 0; j < ssecs && s0 < S; j++) {
            const int ss = sbase + (j < srem ? 1 : 0);
            if (ss <= 0) continue;
            fn(idx++, slice_t{c0, cc, s0, ss, s0 + ss >= S});
            s0 += ss;
        }
        c0 += cc;
    }
    return idx;
}

// The slices of a kernel in pipeline order, as for_each_slice walks them.
struct slice_walk {
    int C, lanes;
    cslices cs;
    int S, ssecs;
};

// The product of the four extents, saturated (they come from a record); 0,
// so nothing is checked, when one is negative (the slices' own moves treat
// those with the switch off).
inline int64_t dense_count(int64_t n, int64_t c, int64_t h, int64_t w) {
    if (n < 0 || c < 0 || h < 0 || w < 0) return 0;
    return qk::mul_sat(qk::mul_sat(n, c), qk::mul_sat(h, w));
}

// The three-stage pipeline: step i stores slice i - 2, computes slice i - 1
// and loads slice i inside one parallel section; buffers alternate with the
// parity of the slice index. The slices are made as the steps need them, so
// a walk of any length keeps only the three in flight. Once the first slice
// is loaded (its own checks first), the input and output are checked whole:
// a tensor past global memory ends there, not after every slice before it.
template <typename Load, typename Compute, typename Store>
inline void run_pipeline(const slice_walk &w, const qk::gl::whole_io &io, Load &&load,
                         Compute &&compute, Store &&store) {
    slice_t ring[3];
    auto step = [&](int i, int count) {
        tpu_parallel_start();
        if (i >= 2) store(ring[(i - 2) % 3], (i - 2) & 1);
        if (i >= 1 && i <= count) compute(ring[(i - 1) % 3], (i - 1) & 1);
        if (i < count) load(ring[i % 3], i & 1);
        tpu_parallel_end();
        if (i == 0 && count > 0) io.check();
    };
    const int count =
        for_each_slice(w.C, w.lanes, w.cs, w.S, w.ssecs, [&](int i, const slice_t &x) {
            ring[i % 3] = x;
            step(i, INT32_MAX);
        });
    step(count, count);
    step(count + 1, count);
}

inline void print_secs(int csecs, int cpl, const char *name, int secs, int extent) {
    printf("[DBG] csecs=%d  cslice_per_npu=%d\n", csecs, cpl / csecs);
    printf("[DBG] %ssecs=%d  %sslice=%d\n", name, secs, name, extent / secs);
}

inline dim4 dense_stride(int64_t C, int64_t H, int64_t W) {
    return dim4{(int)(C * H * W), (int)(H * W), (int)W, 1};
}

// Local regions, each starting on a bank boundary.
struct region_alloc {
    lane_geom g;
    int64_t next = 0;
    local_addr_t take(int64_t size) {
        const local_addr_t a = (local_addr_t)next;
        next += bank_up(g, size);
        return a;
    }
};


// Normalises shape (dims extents, at most eight looked at) to four extents
// with the reduced axes marked: extent-1 axes dropped, fewer than four
// right-aligned, more than four merged (adjacent kept axes), and with refold
// set a long single row refolded into H' x W'. Rewrites axis_list and
// axis_num; returns the dimension count (4 unless the merge could not reach 4).
inline int process_shape(const char *path, int *out_shape, int *axis_list, int *axis_num,
                         const int *shape, int dims, bool refold) {
    bool marked[8] = {};
    for (int k = 0; k < *axis_num; k++)
        if (axis_list[k] >= 0 && axis_list[k] < 8) marked[axis_list[k]] = true;
    for (int i = 0; i < 8; i++) out_shape[i] = 1;
    int ext[8];
    bool red[8];
    int p = 0;
    for (int i = 0; i < dims && i < 8; i++) {
        if (shape[i] == 1) continue;
        ext[p] = shape[i];
        red[p] = marked[i];
        p++;
    }
    int n = 0, pos = 0;
    if (p <= 4) {
        for (int j = 0; j < p; j++) {
            out_shape[4 - p + j] = ext[j];
            if (red[j]) axis_list[n++] = 4 - p + j;
        }
        pos = 4;
    } else {
        int pairs = 0;
        for (int j = 1; j < p; j++) pairs += !red[j] && !red[j - 1];
        const int minimum_merged_dims = p - pairs;
        if (get_atomic_cmodel_assert_enable() && minimum_merged_dims > 4)
            ::qk::fatal_request(path, __LINE__, "process_shape", "minimum_merged_dims <= 4");
        int cur = p;
        for (int j = 0; j < p; j++) {
            if (j > 0 && !red[j] && !red[j - 1] && cur > 4) {
                const int64_t m = (int64_t)out_shape[pos - 1] * ext[j];
                out_shape[pos - 1] = qk::gl::checked_extent(m, path, "process_shape",
                                                            __LINE__, "merged <= (2147483647)");
                cur--;
                continue;
            }
            out_shape[pos] = ext[j];
            if (red[j]) axis_list[n++] = pos;
            pos++;
        }
        if (get_atomic_cmodel_assert_enable() && pos != 4)
            ::qk::fatal_request(path, __LINE__, "process_shape", "pos == 4");
    }
    *axis_num = n;
    if (refold && pos == 4 && n == 1 && axis_list[0] == 3 && out_shape[0] == 1 &&
        out_shape[1] == 1 && out_shape[2] == 1 && out_shape[3] > refold_limit(geom())) {
        const int W = out_shape[3];
        int h = (int)sqrt((double)W);
        while ((int64_t)(h + 1) * (h + 1) <= W) h++;
        while ((int64_t)h * h > W) h--;
        while (h > 1 && W % h != 0) h--;
        out_shape[2] = h;
        out_shape[3] = W / h;
        axis_list[0] = 2;
        axis_list[1] = 3;
        *axis_num = 2;
        if (get_atomic_cmodel_assert_enable() && pos != 4)
            ::qk::fatal_request(path, __LINE__, "process_shape", "pos == 4");
    }
    return pos;
}

inline int64_t product4(const int *s) { return (int64_t)s[0] * s[1] * s[2] * s[3]; }

// Counts and axis indices index the marking arrays: refused whatever the
// switch, before anything is issued.
inline void check_reduce_args(const char *path, const char *func, int dims, int axis_num,
                              const int *axis_list) {
    if (!(dims > 0 && dims <= 8))
        ::qk::fatal_assert(path, func, __LINE__, "dims > 0 && dims <= 8", "none.");
    if (!(axis_num >= 0 && axis_num <= 8))
        ::qk::fatal_assert(path, func, __LINE__, "axis_num >= 0 && axis_num <= 8", "none.");
    for (int i = 0; i < axis_num; i++)
        if (!(axis_list[i] >= 0 && axis_list[i] < dims))
            ::qk::fatal_assert(path, func, __LINE__, "axis_list[i] >= 0 && axis_list[i] < dims",
                               "none.");
}

// The axes of axis_list whose extent is not 1, in order; returns their count.
inline int drop_unit_axes(const int *shape, const int *axis_list, int axis_num, int *axes) {
    int n = 0;
    for (int i = 0; i < axis_num; i++)
        if (shape[axis_list[i]] != 1) axes[n++] = axis_list[i];
    return n;
}

// Input and output ping-pong regions, taken in that order.
struct pingpong {
    local_addr_t in[2], out[2];
};

inline pingpong take_pingpong(region_alloc &ra, int64_t in_size, int64_t out_size) {
    pingpong p;
    p.in[0] = ra.take(in_size);
    p.in[1] = ra.take(in_size);
    p.out[0] = ra.take(out_size);
    p.out[1] = ra.take(out_size);
    return p;
}

// Two stages through the work buffer: stage1(input, buffer + f, buffer,
// shape4, size) reduces shape4 into T (shape4 with the axes in first set to
// 1) at the buffer start; T is normalised with the axes in rest and
// stage2(buffer, buffer + f, output, shape, axes, count, size) finishes, f
// being 4 bytes per element of T. A query runs both stages in query mode and
// raises the counter to f plus the larger need.
template <typename Stage1, typename Stage2>
void two_stages(const char *path, global_addr_t input, global_addr_t buffer, global_addr_t output,
                const int *shape4, const int *first, int first_num, const int *rest,
                int rest_num, bool refold, uint64_t *buffer_size, Stage1 &&stage1,
                Stage2 &&stage2) {
    int T[4] = {shape4[0], shape4[1], shape4[2], shape4[3]};
    for (int i = 0; i < first_num; i++) T[first[i]] = 1;
    const uint64_t f = 4 * (uint64_t)product4(T);
    int s2[8], a2[8], n2 = rest_num;
    for (int i = 0; i < rest_num; i++) a2[i] = rest[i];
    process_shape(path, s2, a2, &n2, T, 4, refold);
    if (buffer_size) {
        uint64_t t1 = 0, t2 = 0;
        stage1(input, buffer + f, buffer, shape4, &t1);
        stage2(buffer, buffer + f, output, s2, a2, n2, &t2);
        const uint64_t need = f + (t1 > t2 ? t1 : t2);
        if (need > *buffer_size) *buffer_size = need;
        return;
    }
    stage1(input, buffer + f, buffer, shape4, nullptr);
    stage2(buffer, buffer + f, output, s2, a2, n2, nullptr);
}

}  // namespace qk::reduce

#endif
