// Bilinear resize of float planes in global memory (pixel centres at half
// positions, border replicated). Exact two-fold enlargement takes a path of
// fixed weights; any other pair of sizes interpolates separably, one
// tensor-engine command per output column or row and tap. Planes spread over
// lanes: plane j of a slice in lane j mod 64, group j div 64, every plane's
// tile rounded up to 64 elements. Loads and stores overlap the computation in
// parallel sections.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "global_layer_util.h"
#include "qk_device_cv_geometry.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

using qk::cv::align_up;
using qk::cv::ceil_div;
using qk::cv::refuse_unless;

namespace {

// Resizes planes slice by slice through each lane's local memory. The entry point bounds the
// output size and the widths, then takes the fixed-weight path when both sides double and the
// general path otherwise. The general path works out two source taps per output coordinate, cuts
// planes and output rows into slices that fit a quarter of local memory, and runs load, compute
// and store of neighbouring slices side by side in alternating buffers. The fixed-weight path does
// the same with two halves for the interior rows, then makes the first and last rows in a separate
// loop.
constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_interp_resize";

// Tile bytes of n floats.
int64_t tile_bytes(int64_t n) { return 4 * align_up(n, 64); }

scalar_t f32c(float v) {
    scalar_t s;
    s.u32 = 0;
    s.f32 = v;
    return s;
}

// ---- general path -----------------------------------------------------------------

// Two taps of one output coordinate.
struct tap {
    // i1 equals i0 at the far border, and the two weights add up to 1, so a border pixel keeps its
    // full value.
    int i0, i1;
    float w0, w1;
};

std::vector<tap> taps_of(int src, int dst) {
    // With a single output coordinate the ratio is 0, so f is -0.5 and pixel 0 is taken with
    // weight 1.
    const float s = dst >= 2 ? (float)src / (float)dst : 0.0f;
    std::vector<tap> t((size_t)dst);
    for (int x = 0; x < dst; x++) {
        // For src = 2 and dst = 4, s is 0.5 and f runs -0.25, 0.25, 0.75, 1.25. The first is
        // clamped to pixel 0, the next two mix pixels 0 and 1 with second weights 0.25 and 0.75,
        // and the last has both taps on pixel 1.
        const float f = ((float)x + 0.5f) * s - 0.5f;
        int x0 = 0;
        float a = 0.0f;
        if (f > 0) {
            x0 = (int)std::floor(f);
            a = f - (float)x0;
        }
        t[x] = tap{x0, x0 >= src - 1 ? x0 : x0 + 1, 1.0f - a, a};
    }
    return t;
}

// A plane tile in local memory: planes across lanes, group stride cs
// elements, rows of width elements.
struct tile {
    local_addr_t at;
    int rows, width;
    // One stride serves the input, middle and output tiles of a slice, so it must hold the largest
    // of them.
    int cs;
    dim4 stride() const { return dim4{0, cs, width, 1}; }
    local_addr_t elem(int row, int col) const {
        return at + (local_addr_t)(((int64_t)row * width + col) * 4);
    }
};

// One separable pass over planes planes: horizontal (output column k from
// source columns) or vertical (output row k from source rows, source index
// less base). Tap 0 copies, clears or scales; tap 1 accumulates unless its
// weight is 0.
void pass(const tile &in, const tile &out, int planes, const tap *t, int base, bool horizontal) {
    // Input and output rows can differ in length, so each side needs its own strides. in and out
    // must not overlap, because the output is written while later columns or rows still read the
    // input.
    const dim4 is = in.stride(), os = out.stride();
    const dim4 shape = horizontal ? dim4{1, planes, in.rows, 1} : dim4{1, planes, 1, in.width};
    const int n = horizontal ? out.width : out.rows;
    auto src_at = [&](int i) {
        // A vertical pass sees just the source rows from base on, so base is taken off the row
        // index. A horizontal pass has the full width in memory and ignores base.
        return horizontal ? in.elem(0, i) : in.elem(i - base, 0);
    };
    auto dst_at = [&](int k) { return horizontal ? out.elem(0, k) : out.elem(k, 0); };
    for (int k = 0; k < n; k++) {
        const tap &p = t[k];
        if (p.w0 == 1.0f)
            tpu_bdc_cpy(dst_at(k), src_at(p.i0), &shape, &os, &is, DT_FP32);
        else if (p.w0 == 0.0f)
            tpu_bdc_set_C(dst_at(k), f32c(0.0f), &shape, &os, DT_FP32);
        else
            tpu_bdc_fp_mul_C(dst_at(k), src_at(p.i0), f32c(p.w0), &shape, &os, &is, DT_FP32);
    }
    // The second taps run after the first loop because they add onto values it has to set. A
    // weight of 0 is skipped, so a plain copy costs one command.
    for (int k = 0; k < n; k++) {
        const tap &p = t[k];
        if (p.w1 != 0.0f) tpu_bdc_fp32_mac_C(dst_at(k), src_at(p.i1), p.w1, &shape, &os, &is);
    }
}

struct general_slice {
    int p0, planes;  // planes of the slice
    int y, n;        // output rows
    int first, count;  // source window
};

void general_path(global_addr_t src, global_addr_t dst, int P, int src_h, int src_w, int dst_h,
                  int dst_w) {
    const int64_t L = tpu_local_mem_size_per_npu();
    // The four quarters are two buffers shared by source and output tiles, and two for the tile
    // between the passes.
    const int64_t Q = L / 4;
    const std::vector<tap> tx = taps_of(src_w, dst_w), ty = taps_of(src_h, dst_h);
    // Source window of the output rows [y, y + r).
    auto window = [&](int y, int r, int &first, int &count) {
        first = ty[y].i0;
        const int last = ty[y + r - 1].i0;
        count = last - first + 1 + (last < src_h - 1 ? 1 : 0);
        count = std::min(count, src_h);
    };
    // Steps through the output exactly as the slices are cut later, so the result is the tallest
    // window a slice will load.
    auto largest_window = [&](int r) {
        int M = 0;
        for (int y = 0; y < dst_h; y += r) {
            int first, count;
            window(y, std::min(r, dst_h - y), first, count);
            M = std::max(M, count);
        }
        return M;
    };
    int r = dst_h;
    while (r > 1 && tile_bytes((int64_t)r * dst_w) > Q) r--;
    int64_t src_tile = tile_bytes((int64_t)src_h * src_w);
    // When the whole source does not fit a quarter, fewer output rows per slice shrink the window.
    // Changing r moves the slice borders, so the largest window is measured again for each r.
    if (src_tile > Q) {
        r = std::max(1, r - 1);
        int M = largest_window(r);
        while (r > 1 && tile_bytes((int64_t)M * src_w) > Q) M = largest_window(--r);
        src_tile = tile_bytes((int64_t)M * src_w);
    }
    // Source and output tiles use the same buffer and stride, so a plane gets the larger of the
    // two sizes.
    const int64_t T = std::max(tile_bytes((int64_t)r * dst_w), src_tile);
    // Slices hold whole groups of 64 planes, so each starts at lane 0. With P = 200 there are 4
    // groups; if Q holds 3 tiles, the slices have 192 and 8 planes.
    const int per_slice = ceil_div(P, 64) * T > Q ? (int)(Q / T) * 64 : P;
    const int cs = (int)(T / 4);

    std::vector<general_slice> slices;
    for (int p0 = 0; p0 < P; p0 += per_slice)
        for (int y = 0; y < dst_h; y += r) {
            general_slice s{p0, std::min(per_slice, P - p0), y, std::min(r, dst_h - y), 0, 0};
            window(s.y, s.n, s.first, s.count);
            slices.push_back(s);
        }
    const int64_t plane_in = (int64_t)src_h * src_w, plane_out = (int64_t)dst_h * dst_w;
    auto io = [&](int b) { return (local_addr_t)(b * Q); };
    auto tmp = [&](int b) { return (local_addr_t)(2 * Q + b * Q); };
    auto load = [&](const general_slice &s, int b) {
        const dim4 shape = {1, s.planes, s.count, src_w};
        const dim4 local = {0, cs, src_w, 1};
        const dim4 global = {0, (int)plane_in, src_w, 1};
        tpu_gdma_cpy_S2L(io(b), src + (uint64_t)(s.p0 * plane_in + (int64_t)s.first * src_w) * 4,
                         &shape, &local, &global, DT_FP32);
    };
    auto store = [&](const general_slice &s, int b) {
        const dim4 shape = {1, s.planes, s.n, dst_w};
        const dim4 local = {0, cs, dst_w, 1};
        const dim4 global = {0, (int)plane_out, dst_w, 1};
        tpu_gdma_cpy_L2S(dst + (uint64_t)(s.p0 * plane_out + (int64_t)s.y * dst_w) * 4, io(b),
                         &shape, &global, &local, DT_FP32);
    };
    auto compute = [&](const general_slice &s, int b) {
        const tile in{io(b), s.count, src_w, cs};
        const tile out{io(b), s.n, dst_w, cs};
        const tap *rows = ty.data() + s.y;
        // The order with the smaller middle tile is taken. That tile is never larger than the
        // larger of the input and output tiles, so it fits the same stride: 10 by 100 to 40 by 30
        // gives 300 elements horizontally first, against 4000.
        if ((int64_t)s.count * dst_w < (int64_t)s.n * src_w) {
            const tile mid{tmp(b), s.count, dst_w, cs};
            pass(in, mid, s.planes, tx.data(), 0, true);
            pass(mid, out, s.planes, rows, s.first, false);
        } else {
            const tile mid{tmp(b), s.n, src_w, cs};
            pass(in, mid, s.planes, rows, s.first, false);
            // The output overwrites the source tile in its buffer, which is possible because the
            // first pass has moved everything needed into mid.
            pass(mid, out, s.planes, tx.data(), 0, true);
        }
    };
    const int count = (int)slices.size();
    // Two extra steps drain the three stages. In step 2 slice 0 is stored, slice 2 loaded and
    // slice 1 computed.
    for (int i = 0; i < count + 2; i++) {
        tpu_parallel_start();
        // The store is issued before the load because both use buffer i % 2; the other way round
        // the new source would overwrite the finished output.
        if (i >= 2) store(slices[i - 2], i % 2);
        if (i < count) load(slices[i], i % 2);
        if (i >= 1 && i - 1 < count) compute(slices[i - 1], (i - 1) % 2);
        tpu_parallel_end();
    }
}

// ---- fast path: exact two-fold enlargement -------------------------------------------

constexpr float kThird = 0x1.555556p-2f;  // 0x3EAAAAAB

struct fast_tiles {
    local_addr_t in, out;
    int in_rows;  // source rows
    int pairs;    // output row pairs
    int in_cs, out_cs;
};

// Output rows 2k + 1 and 2k + 2 of the slice's pairs from its source rows k
// and k + 1, in the fixed order the enlargement uses.
void fast_interior(const fast_tiles &t, int planes, int src_w, int dst_w) {
    const int sw = src_w, dw = dst_w;
    auto S = [&](int row, int col) { return t.in + (local_addr_t)(((int64_t)row * sw + col) * 4); };
    auto O = [&](int row, int col) { return t.out + (local_addr_t)(((int64_t)row * dw + col) * 4); };
    // Edge columns: w of 2 picks the first and the last column.
    {
        // This must run before the scaling below, which changes the source tile in place. Source
        // values 4 and 8 in rows k and k + 1 give 5 and 7 in the two output rows.
        const dim4 shape = {1, planes, t.pairs, 2};
        const dim4 ss = {0, t.in_cs, sw, sw - 1};
        const dim4 os = {0, t.out_cs, 2 * dw, dw - 1};
        const dim4 *sp = &ss;
        tpu_bdc_fp_mul_C(O(0, 0), S(0, 0), f32c(0.75f), &shape, &os, sp, DT_FP32);
        tpu_bdc_fp32_mac_C(O(0, 0), S(1, 0), 0.25f, &shape, &os, sp);
        tpu_bdc_fp_mul_C(O(1, 0), S(0, 0), f32c(0.25f), &shape, &os, sp, DT_FP32);
        tpu_bdc_fp32_mac_C(O(1, 0), S(1, 0), 0.75f, &shape, &os, sp);
    }
    // With one source column the two output columns are already complete, as the source step of 0
    // read that column twice.
    if (src_w <= 1) return;
    const dim4 all = {1, planes, t.in_rows, sw};
    const dim4 all_s = {0, t.in_cs, sw, 1};
    const dim4 shape = {1, planes, t.pairs, sw - 1};
    const dim4 ss = {0, t.in_cs, sw, 1};
    // Steps of two output rows and two columns let one command fill the same corner of every 2 by
    // 2 output block.
    const dim4 os = {0, t.out_cs, 2 * dw, 2};
    auto add = [&](local_addr_t o, local_addr_t a, local_addr_t b, bool a_out) {
        tpu_bdc_fp_add(o, a, b, &shape, &os, a_out ? &os : &ss, &ss, DT_FP32);
    };
    // The source is scaled in place three times, to 3/16, then 1/16, then 9/16 of its value, and
    // added after each step: first the two side neighbours, then the far pixel, then the near one.
    // For 16, 32 above 48, 64, the first output is 15 + 4 + 9 = 28. The source tile cannot be used
    // again afterwards.
    tpu_bdc_fp_mul_C(t.in, t.in, f32c(0.1875f), &all, &all_s, &all_s, DT_FP32);
    add(O(0, 1), S(0, 1), S(1, 0), false);
    // Diagonally opposite outputs share the same two side neighbours, so the sum is copied. The
    // copy must be made before the far pixel is added, which differs between them.
    tpu_bdc_cpy(O(1, 2), O(0, 1), &shape, &os, &os, DT_FP32);
    add(O(0, 2), S(0, 0), S(1, 1), false);
    tpu_bdc_cpy(O(1, 1), O(0, 2), &shape, &os, &os, DT_FP32);
    tpu_bdc_fp_mul_C(t.in, t.in, f32c(kThird), &all, &all_s, &all_s, DT_FP32);
    add(O(0, 1), O(0, 1), S(1, 1), true);
    add(O(0, 2), O(0, 2), S(1, 0), true);
    add(O(1, 1), O(1, 1), S(0, 1), true);
    add(O(1, 2), O(1, 2), S(0, 0), true);
    tpu_bdc_fp_mul_C(t.in, t.in, f32c(9.0f), &all, &all_s, &all_s, DT_FP32);
    add(O(0, 1), O(0, 1), S(0, 0), true);
    add(O(0, 2), O(0, 2), S(0, 1), true);
    add(O(1, 1), O(1, 1), S(1, 0), true);
    add(O(1, 2), O(1, 2), S(1, 1), true);
}

struct fast_slice {
    int p0, planes;
    int k0, pairs;  // first pair and pair count
};

void fast_path(global_addr_t src, global_addr_t dst, int P, int src_h, int src_w, int dst_h,
               int dst_w) {
    const int64_t L = tpu_local_mem_size_per_npu();
    const int64_t plane_in = (int64_t)src_h * src_w, plane_out = (int64_t)dst_h * dst_w;
    // Interior rows 1 .. dst_h - 2.
    if (src_h > 1) {
        int g = (int)ceil_div(P, 64), d = 1;
        auto rows_for = [&](int dd) {
            // Rounds the interior row count divided by dd up, then to an even number, as rows are
            // made in pairs. With dst_h = 12 there are 10 interior rows, and dd = 2 gives 5,
            // raised to 6.
            int n = (dst_h - 3) / dd + 1;
            return n + (n % 2);
        };
        int n = rows_for(d);
        auto need = [&](int nn, int gg) {
            return tile_bytes((int64_t)(nn + 2) / 2 * src_w) * gg +
                   tile_bytes((int64_t)nn * dst_w) * gg;
        };
        // Plane groups are given up first, then rows, down to one group and one pair.
        while (need(n, g) > L / 2) {
            if (g >= 2)
                g--;
            else if (n > 2)
                n = rows_for(++d);
            else
                break;
        }
        const int pairs = n / 2;
        const int in_cs = (int)align_up((int64_t)(pairs + 1) * src_w, 64);
        const int out_cs = (int)align_up((int64_t)n * dst_w, 64);
        const int per_slice = 64 * g;
        std::vector<fast_slice> slices;
        for (int p0 = 0; p0 < P; p0 += per_slice)
            for (int k0 = 0; k0 < src_h - 1; k0 += pairs)
                slices.push_back(
                    {p0, std::min(per_slice, P - p0), k0, std::min(pairs, src_h - 1 - k0)});
        auto tiles = [&](int half, const fast_slice &s) {
            const local_addr_t base = (local_addr_t)(half * (L / 2));
            return fast_tiles{base, base + (local_addr_t)((int64_t)g * in_cs * 4), s.pairs + 1,
                              s.pairs, in_cs, out_cs};
        };
        auto load = [&](const fast_slice &s, int half) {
            const fast_tiles t = tiles(half, s);
            const dim4 shape = {1, s.planes, s.pairs + 1, src_w};
            const dim4 local = {0, in_cs, src_w, 1};
            const dim4 global = {0, (int)plane_in, src_w, 1};
            // A slice of pairs needs one source row more, so neighbouring slices both load the row
            // at their border. With k0 = 4 and 4 pairs, rows 4 to 8 are loaded and output rows 9
            // to 16 stored.
            tpu_gdma_cpy_S2L(t.in, src + (uint64_t)(s.p0 * plane_in + (int64_t)s.k0 * src_w) * 4,
                             &shape, &local, &global, DT_FP32);
        };
        auto store = [&](const fast_slice &s, int half) {
            const fast_tiles t = tiles(half, s);
            const dim4 shape = {1, s.planes, 2 * s.pairs, dst_w};
            const dim4 local = {0, out_cs, dst_w, 1};
            const dim4 global = {0, (int)plane_out, dst_w, 1};
            tpu_gdma_cpy_L2S(
                dst + (uint64_t)(s.p0 * plane_out + (int64_t)(2 * s.k0 + 1) * dst_w) * 4, t.out,
                &shape, &global, &local, DT_FP32);
        };
        const int count = (int)slices.size();
        for (int i = 0; i < count; i++) {
            // This load is issued before the previous section is closed, so it overlaps the
            // computation of slice i - 1. It follows the store of slice i - 2 from the same half,
            // which must go out first.
            load(slices[i], i % 2);
            if (i > 0) tpu_parallel_end();
            tpu_parallel_start();
            fast_interior(tiles(i % 2, slices[i]), slices[i].planes, src_w, dst_w);
            if (i > 0) store(slices[i - 1], (i - 1) % 2);
        }
        if (count > 0) {
            tpu_parallel_end();
            store(slices[count - 1], (count - 1) % 2);
        }
    }
    // Rows 0 and dst_h - 1 from source rows 0 and src_h - 1.
    int g = (int)ceil_div(P, 64);
    while (g > 1 && tile_bytes(dst_w) * g + tile_bytes(2 * (int64_t)dst_w) * g > L) g--;
    const int in_cs = (int)align_up(dst_w, 64);
    const int out_cs = (int)align_up(2 * (int64_t)dst_w, 64);
    const local_addr_t in = 0, out = (local_addr_t)((int64_t)g * in_cs * 4);
    for (int p0 = 0; p0 < P; p0 += 64 * g) {
        const int planes = std::min(64 * g, P - p0);
        const dim4 lshape = {1, planes, 2, src_w};
        const dim4 llocal = {0, in_cs, src_w, 1};
        // The row step jumps from the first source row to the last, which packs them into a
        // two-row tile. With src_h = 1 the step is 0 and the same row is loaded twice.
        const dim4 lglobal = {0, (int)plane_in, (src_h - 1) * src_w, 1};
        tpu_gdma_cpy_S2L(in, src + (uint64_t)(p0 * plane_in) * 4, &lshape, &llocal, &lglobal,
                         DT_FP32);
        const dim4 corners = {1, planes, 2, 2};
        const dim4 cs_in = {0, in_cs, src_w, src_w - 1};
        const dim4 cs_out = {0, out_cs, dst_w, dst_w - 1};
        tpu_bdc_cpy(out, in, &corners, &cs_out, &cs_in, DT_FP32);
        // Outer rows are clamped vertically, so just the horizontal weights remain. A source row
        // 4, 8 becomes 4, 5, 7, 8, its ends coming from the corner copy.
        if (src_w > 1) {
            const dim4 shape = {1, planes, 2, src_w - 1};
            const dim4 ss = {0, in_cs, src_w, 1};
            const dim4 os = {0, out_cs, dst_w, 2};
            const local_addr_t o1 = out + 4, o2 = out + 8, s0 = in, s1 = in + 4;
            tpu_bdc_fp_mul_C(o1, s0, f32c(0.75f), &shape, &os, &ss, DT_FP32);
            tpu_bdc_fp32_mac_C(o1, s1, 0.25f, &shape, &os, &ss);
            tpu_bdc_fp_mul_C(o2, s0, f32c(0.25f), &shape, &os, &ss, DT_FP32);
            tpu_bdc_fp32_mac_C(o2, s1, 0.75f, &shape, &os, &ss);
        }
        const dim4 sshape = {1, planes, 2, dst_w};
        const dim4 slocal = {0, out_cs, dst_w, 1};
        const dim4 sglobal = {0, (int)plane_out, (dst_h - 1) * dst_w, 1};
        tpu_gdma_cpy_L2S(dst + (uint64_t)(p0 * plane_out) * 4, out, &sshape, &sglobal, &slocal,
                         DT_FP32);
    }
}

}  // namespace

void zelk_interp_resize(global_addr_t src, global_addr_t dst, int P, int src_h, int src_w,
                        int dst_h, int dst_w) {
    // The output planes lie in global memory, so no real output is larger;
    // the plan's host arrays grow with the output height.
    const int64_t out_bytes = qk::gl::mul_sat(
        qk::gl::mul_sat(qk::gl::mul_sat(std::max(P, 0), std::max(dst_h, 0)), std::max(dst_w, 0)),
        4);
    refuse_unless((uint64_t)out_bytes <= qk::global_mem_size(),
                  QK_SRC_PATH, __LINE__, __func__, "P * dst_h * dst_w * 4 <= global_mem_size");
    const bool fast = dst_h == 2 * (int64_t)src_h && dst_w == 2 * (int64_t)src_w;
    if (fast) {
        // The smallest slice has 2 source rows and 2 output rows. At this width they take 10944
        // and 21824 elements after rounding, together 131072 bytes, which must fit half of a
        // lane's memory.
        refuse_unless(src_w <= 5456, QK_SRC_PATH, __LINE__, __func__, "src_w <= 5456");
        fast_path(src, dst, P, src_h, src_w, dst_h, dst_w);
        return;
    }
    // One output row of 16384 floats takes 65536 bytes, as do two source rows of 8192, the
    // smallest tiles the general path can cut to fit a quarter.
    refuse_unless(dst_w <= 16384, QK_SRC_PATH, __LINE__, __func__, "dst_w <= 16384");
    refuse_unless(src_w <= 8192, QK_SRC_PATH, __LINE__, __func__, "src_w <= 8192");
    general_path(src, dst, P, src_h, src_w, dst_h, dst_w);
}
