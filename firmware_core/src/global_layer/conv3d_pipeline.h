#ifndef CONV3D_PIPELINE_H
#define CONV3D_PIPELINE_H

// The plan shared by the 3-D convolutions. The tensor engine convolves in two
// dimensions, so the kernel depth is folded into the input channels: for each
// output depth plane the kd input planes that the window covers become kd
// consecutive conv-input channels (input channel m at tap k is channel
// m * kd + k), and one 2-D convolution over C = ic_g * kd channels gives the
// plane. One output-channel section's coefficients stay resident while the
// gathered slices go through two ping-pong input buffers and two output
// buffers, DMA and tensor engine overlapped by one parallel section a slice.

#include <stdint.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "common_def.h"
#include "conv_tiling.h"
#include "global_layer_util.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::conv3d {

// The arguments with the derived geometry; sizes are 64-bit.
struct geom {
    global_addr_t in, weight, out;
    int64_t n, ic, id, ih, iw, oc, groups, ic_g, oc_g;
    int64_t kd, kh, kw, sd, sh, sw, dd, dh, dw, ekd, ekh, ekw;
    int64_t front, back, top, bottom, left, right;
    int64_t od, oh, ow;
    int64_t C;   // conv-input channels of a group
    int64_t G;   // channel block of the weight rows
    int64_t A;   // C as one lane's weights hold it (rounded up to G)
    data_type_t idt;
    data_type_t odt;  // stored type of the output
    data_type_t bdt;  // type of the output buffers (the result of the convolution)
    int64_t es_in, es_out;
    dim2 kernel2, stride2, dilation2;
};

// Refuses, whatever the assertion switch, a geometry no plan can take: a
// kernel, stride or dilation below 1, a negative pad, output padding or batch,
// fewer than one group, channels not divisible by the groups, no input
// channel per group, or fewer than one output plane, row or column. With an
// output padding the output sizes are those of the transposed convolution.
// The unconditional form names the caller's path and function.
void check_geometry(const char *path, const char *func, const int *shape, int groups,
                    int output_c, const int *kernel, const int *stride, const int *dilation,
                    const int *pad, const int *output_padding = nullptr);

// Output lines of a transposed convolution's axis: (in - 1) * stride + the
// dilated kernel - both pads + the output padding.
int64_t transposed_len(int64_t in, int64_t pad_a, int64_t pad_b, int64_t k, int64_t stride,
                       int64_t dilation, int64_t output_padding);

// The row and column sections of a plan: whole planes when they fit, else
// column sections from the estimate x_start() on until a slice is one column
// (sections past the last column stay empty), then row sections of
// one-column slices. fits(input plane, output plane, ohsecs, owsecs) tests a
// candidate; col_in(owslice) and row_in(ohslice) give its input plane. False
// when not even one-row slices fit. Where a candidate that fits keeps
// fitting with more sections (monotone), each count is found by halving:
// the output extents of a record run to billions of lines. Otherwise the
// counts are walked; past(ohsecs, owsecs), where given, tells that no
// candidate with at least these counts fits, which ends a walk as its last
// count would.
template <typename XStart, typename Fits, typename ColIn, typename RowIn,
          typename Past = std::nullptr_t>
bool search_sections(int64_t oh, int64_t ow, int64_t in_whole, int64_t out_whole,
                     XStart x_start, Fits fits, ColIn col_in, RowIn row_in, int64_t *ohsecs,
                     int64_t *owsecs, bool monotone = false, Past past = nullptr) {
    *ohsecs = 1;
    *owsecs = 1;
    if (fits(in_whole, out_whole, 1, 1)) return true;
    // First count from `first` on that fits, up to the one whose slice is a
    // single line (last); *secs holds the count found or the last tried.
    auto first_fit = [&](int64_t first, int64_t len, int64_t *secs, auto fits_at, auto past_at) {
        if (monotone) {
            const int64_t last = std::max(first, len);
            const int64_t s = qk::gl::smallest_fitting(first, last, fits_at);
            *secs = std::min(s, last);
            return s <= last;
        }
        for (int64_t s = first;; s++) {
            *secs = s;
            if (fits_at(s)) return true;
            if ((len + s - 1) / s == 1) return false;
            if constexpr (!std::is_same_v<Past, std::nullptr_t>) {
                if (past_at(s)) {
                    *secs = std::max(first, len);
                    return false;
                }
            }
        }
    };
    if (ow != 1 && first_fit(
                       x_start(), ow, owsecs,
                       [&](int64_t s) {
                           const int64_t owslice = (ow + s - 1) / s;
                           return fits(col_in(owslice), qk::gl::mul_sat(oh, owslice), 1, s);
                       },
                       [&](int64_t s) {
                           if constexpr (std::is_same_v<Past, std::nullptr_t>)
                               return false;
                           else
                               return past(1, s);
                       }))
        return true;
    const int64_t cols = *owsecs;
    return first_fit(
        1, oh, ohsecs,
        [&](int64_t s) {
            const int64_t ohslice = (oh + s - 1) / s;
            return fits(row_in(ohslice), ohslice, s, cols);
        },
        [&](int64_t s) {
            if constexpr (std::is_same_v<Past, std::nullptr_t>)
                return false;
            else
                return past(s, cols);
        });
}

// The geometry of checked arguments.
geom make_geom(global_addr_t in, global_addr_t weight, global_addr_t out, const int *shape,
               int groups, int output_c, const int *kernel, const int *stride,
               const int *dilation, const int *pad, data_type_t idt, data_type_t odt,
               data_type_t bdt);

// The plan: batch items one a slice, output-channel, row and column sections,
// and the largest input window of a slice.
struct plan_t {
    int64_t nsecs, ocsecs, ocslice, ohsecs, ohslice, owsecs, owslice, rows, cols;
};

// Bytes a lane's coefficients take for a section of K output channels:
// ceil(K / 64) * per_channel + fixed.
struct coeff_t {
    int64_t per_channel, fixed;
    int64_t bytes(int64_t K) const;
};

// Weight bytes of one output channel in its lane: A * kh * kw elements.
int64_t weight_bytes(const geom &g);

// Searches the plan; prints the four section lines when one fits. Without a
// fit the request-style check "valid" fails at the caller's path, function
// and line (false with the switch off, nothing printed).
bool split(const geom &g, const coeff_t &coeff, plan_t *p, const char *path, const char *func,
           int line);

// The input and output ping-pong buffers after coeff_end, bank aligned; the
// fit of the last one is the caller's request-style check. Prints the five
// address lines when it fits.
struct buffers_t {
    local_addr_t in[2], out[2];
};
bool place_buffers(const geom &g, const plan_t &p, int64_t coeff_end, buffers_t *b,
                   const char *path, const char *func, int line);

// The weights of a section: o_len rows from output channel g * oc_g + o0,
// one a lane, compact, at local 0.
void load_weights(const geom &g, int64_t grp, int64_t o0, int64_t o_len, data_type_t wdt);

// Where one output slice lies: plane z of batch item b, rows h0 .. + h_len -
// 1, columns w0 .. + w_len - 1, and its number in the walk's order.
struct tile_pos {
    int64_t z, b, h0, h_len, w0, w_len, slot;
};

// One output slice: output plane z of batch item b, rows h0 .. + h_len - 1,
// columns w0 .. + w_len - 1, the clipped input window and the in-range depth
// taps k0 .. k1 - 1 (empty when k1 <= k0) starting at input depth a + k0 * dd.
struct slice_t : tile_pos {
    qk::conv::window_t rw, cw;
    int64_t a, k0, k1;
    bool taps() const { return k1 > k0; }
    bool window_empty() const { return rw.empty || cw.empty; }
    dim4 input_shape(const geom &g) const {
        return {1, (int)g.C, (int)rw.len, (int)cw.len};
    }
    padding_t pads() const {
        return {rw.pad_first, rw.pad_last, cw.pad_first, cw.pad_last};
    }
    dim4 output_shape(int64_t o_len) const { return {1, (int)o_len, (int)h_len, (int)w_len}; }
};

// Unified local address of channel c of a buffer of rows x cols planes in
// the aligned layout from lane 0 (lane c mod 64, offset base + (c / 64) * the
// aligned plane size), and the stride of its C channels.
local_addr_t channel_addr(data_type_t dtype, int64_t rows, int64_t cols, local_addr_t base,
                          int64_t c);
dim4 aligned_channels(data_type_t dtype, int64_t rows, int64_t cols, int64_t C);

// The four section lines of a plan, the channel line between the batch and
// the output-channel lines when ic_line is set.
void print_plan(const plan_t &p, const int64_t *ic_line = nullptr);

// The depth gather of a slice with a real window: per input channel of the
// group the taps before the run and after it are filled with tap_fill (in the
// input type), and the run is one DMA (channel stride dd * ih * iw).
void gather(const geom &g, int64_t grp, const slice_t &s, local_addr_t dst, scalar_t tap_fill);

// An output tile (channels o0 .. o0 + o_len - 1 of the group, plane z of
// batch item b, rows h0 .. + h_len - 1, columns w0 .. + w_len - 1) from src
// (aligned when src_stride is null) into global memory, in the stored type.
void store(const geom &g, int64_t grp, int64_t o0, int64_t o_len, int64_t z, int64_t b,
           int64_t h0, int64_t h_len, int64_t w0, int64_t w_len, local_addr_t src,
           const dim4 *src_stride);

// A tile without any input: the FP32 bias of each channel (compact from
// bias_addr) cast into its plane of the output type, or 0 without a bias.
void bias_plane(const geom &g, local_addr_t out, local_addr_t bias_addr, bool has_bias,
                const dim4 &shape);

// Every output-channel section in order: fn(group, first channel of the
// group, channels, first section of the group); fn returning false stops the
// walk (false).
template <typename Fn>
bool for_each_oc_section(const geom &g, const plan_t &p, Fn fn) {
    for (int64_t grp = 0; grp < g.groups; grp++) {
        for (int64_t sec = 0; sec < p.ocsecs; sec++) {
            const int64_t o0 = sec * p.ocslice;
            const int64_t o_len = std::min(p.ocslice, g.oc_g - o0);
            if (o_len <= 0) continue;
            if (!fn(grp, o0, o_len, sec == 0)) return false;
        }
    }
    return true;
}


// The ping-pong pipeline over one output-channel section's slices (output
// plane, batch item, row section, column section; sections without lines
// issue nothing): per slice make(position) describes it, load(slice, buffer
// index) issues its input, then the open parallel section is closed and a
// new one holds compute(slice, buffer index) and store(previous slice, its
// buffer index); the buffers then swap. After the last slice the section is
// closed and that slice stored. The parity carries over between sections.
// A load that returns false (a failed check with the switch off) ends the
// walk: false, nothing further issued.
template <typename Make, typename Load, typename Compute, typename Store>
bool walk_slices(const geom &g, const plan_t &p, int *parity, Make make, Load load,
                 Compute compute, Store store) {
    using qk::conv::sec_len;
    using qk::conv::sec_start;
    using slice = decltype(make(tile_pos{}));
    slice prev{};
    int64_t k = 0;
    for (int64_t z = 0; z < g.od; z++) {
        for (int64_t b = 0; b < g.n; b++) {
            for (int64_t ri = 0; ri < std::min(p.ohsecs, g.oh); ri++) {
                // Sections past the last row or column receive none.
                for (int64_t ci = 0; ci < std::min(p.owsecs, g.ow); ci++) {
                    const tile_pos t = {z,
                                        b,
                                        sec_start(g.oh, p.ohsecs, ri),
                                        sec_len(g.oh, p.ohsecs, ri),
                                        sec_start(g.ow, p.owsecs, ci),
                                        sec_len(g.ow, p.owsecs, ci),
                                        ((z * g.n + b) * p.ohsecs + ri) * p.owsecs + ci};
                    if (t.h_len == 0 || t.w_len == 0) continue;
                    const slice s = make(t);
                    const int cur = *parity;
                    const bool loaded = load(s, cur);
                    if (k > 0) tpu_parallel_end();
                    if (!loaded) return false;
                    tpu_parallel_start();
                    compute(s, cur);
                    if (k > 0) store(prev, 1 - cur);
                    *parity = 1 - cur;
                    prev = s;
                    k++;
                }
            }
        }
    }
    if (k == 0) return true;
    tpu_parallel_end();
    store(prev, 1 - *parity);
    return true;
}

// One output-channel section of the 3-D convolution: the depth gather of
// each slice with a real window, a window without a real line given its one
// line by fill_window(buffer, slice) inside the section, then
// compute(slice, input, output) and the stores.
template <typename FillWindow, typename Compute>
void run_section(const geom &g, const plan_t &p, int64_t grp, int64_t o0, int64_t o_len,
                 const buffers_t &buf, scalar_t tap_fill, int *parity, FillWindow fill_window,
                 Compute compute) {
    walk_slices(
        g, p, parity,
        [&](const tile_pos &t) {
            slice_t s;
            static_cast<tile_pos &>(s) = t;
            s.rw = qk::conv::slice_window(t.h0, t.h_len, g.sh, g.ekh, g.top, g.ih);
            s.cw = qk::conv::slice_window(t.w0, t.w_len, g.sw, g.ekw, g.left, g.iw);
            // The in-range taps: 0 <= a + k * dd < id.
            s.a = t.z * g.sd - g.front;
            s.k0 = s.a >= 0 ? 0 : (-s.a + g.dd - 1) / g.dd;
            s.k1 = s.a >= g.id ? 0 : std::min<int64_t>(g.kd, (g.id - 1 - s.a) / g.dd + 1);
            return s;
        },
        [&](const slice_t &s, int cur) {
            if (s.taps() && !s.window_empty()) gather(g, grp, s, buf.in[cur], tap_fill);
            return true;
        },
        [&](const slice_t &s, int cur) {
            if (s.taps() && s.window_empty()) fill_window(buf.in[cur], s);
            compute(s, buf.in[cur], buf.out[cur]);
        },
        [&](const slice_t &s, int other) {
            store(g, grp, o0, o_len, s.z, s.b, s.h0, s.h_len, s.w0, s.w_len, buf.out[other],
                  nullptr);
        });
}

}  // namespace qk::conv3d

#endif
