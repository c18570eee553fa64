#ifndef DECONV_QUANT_TILE_H
#define DECONV_QUANT_TILE_H

// The tiles of the 8-bit transposed convolutions: per output tile the input
// window along each axis of the padded, zero-inserted input, the lines the
// convolution reads and the pads and inserted lines at its edges. Shared by
// the 2-D bodies and the 3-D body, which runs the same tiles over its
// depth-folded channels.

#include <stdint.h>

#include "conv_pipeline.h"
#include "global_layer_util.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_kernel.h"

namespace qk::deconv {

using qk::conv::d4;

using ::qk::ceil_div;
using ::qk::align_up;

constexpr int64_t kNpu = 64;
constexpr int64_t kMaxSlice = 65535;  // output channels of one section
constexpr int64_t kWeightBanks = 16 - 4;

// The output-channel split of the bodies: while a section has more than
// kMaxSlice channels or bytes(channels), its coefficients per lane, take
// kWeightBanks banks or more, one more section of whole lanes, up to one
// section a channel. The sections are counted in *ocsecs; the channels of one
// are returned. A section only shrinks as the count grows, so the first count
// that fits is found by halving (a record's channels run to 2^31).
template <typename Bytes>
int64_t split_channels(int64_t oc_s, Bytes bytes, int64_t *ocsecs) {
    auto fits = [&](int64_t ocslice) {
        return ocslice <= kMaxSlice && bytes(ocslice) < qk::conv::bank_bytes() * kWeightBanks;
    };
    *ocsecs = 1;
    if (fits(oc_s) || oc_s <= 1) return oc_s;
    auto slice_of = [&](int64_t k) { return align_up(ceil_div(oc_s, k), kNpu); };
    const int64_t k =
        qk::gl::smallest_fitting(2, oc_s, [&](int64_t k) { return fits(slice_of(k)); });
    *ocsecs = k <= oc_s ? k : oc_s;
    return slice_of(*ocsecs);
}

// The input lines a slice of m output lines needs along an axis, the
// estimate the split and the buffers use.
inline int64_t lines_for(int64_t k_ext, int64_t m, int64_t s) {
    return k_ext + m - 1 == 1 ? 1 : (k_ext + m - 3) / s + 2;
}

// The window of a slice of m output lines from o0 along an axis of the
// padded, zero-inserted input: the first input line, the count (zero or less:
// no real line), the two pads, and where the window lies.
struct axis_t {
    int64_t first, count;
    int64_t pad0, pad1;
    int64_t len;      // positions the window covers
    bool outside;     // every position is padding
};

inline axis_t axis_window(int64_t o0, int64_t m, int64_t k_ext, int64_t p_eq, int64_t s,
                          int64_t in) {
    const int64_t a = o0 - p_eq, b = o0 + m - 1 - p_eq + k_ext;
    const int64_t ext = (in - 1) * s + 1;
    axis_t w;
    w.len = b - a;
    w.pad0 = a < 0 ? -a : align_up(a, s) - a;
    w.first = a <= 0 ? 0 : (a - 1) / s + 1;
    int64_t last;
    if (b > ext) {
        w.pad1 = b - ext;
        last = in;
    } else {
        w.pad1 = b >= 1 ? (b - 1) % s : 0;
        last = b >= 1 ? (b - 1) / s + 1 : 0;
    }
    w.count = last - w.first;
    w.outside = b <= 0 || a >= ext;
    return w;
}

// What a tile needs of the layer's geometry: the dilated kernel, the stride,
// the input lines and the top (left) pad of the equivalent convolution per
// axis, the channels the convolution reads, and whether pads that lie
// between two input lines must be taken in (the asymmetric bodies).
struct tile_geom {
    int64_t kh_ext, kw_ext, sh, sw, ih, iw, pt_eq, pl_eq, channels;
    bool asym;
};

// A tile: its output box, its windows and what the convolution reads.
struct tile_t {
    qk::conv::slice_t s;
    axis_t rw, cw;
    dim4 ishape;  // the lines the convolution reads
    dim2 ins;
    padding_t pad;
    bool load;       // the window's real lines come from global memory
    bool fill_pad;   // else the lines hold the pad value (else the insert value)
    // Output lines computed beyond the tile (top, bottom, left, right).
    int ext[4];
    dim4 oshape;  // what the convolution writes
};

// Where the window along an axis holds no real line and lies inside the
// input, every position is inserted: the convolution reads two lines of the
// insert value with the positions between them inserted (one line for a
// window of one position).
inline void empty_axis(const axis_t &w, int *lines, int *ins, int *p0, int *p1) {
    *lines = w.len >= 2 ? 2 : 1;
    *ins = w.len >= 2 ? (int)(w.len - 2) : 0;
    *p0 = *p1 = 0;
}

// Takes in the input line before (after) the window when its leading
// (trailing) pad lies between two input lines.
inline void extend(axis_t *w, int64_t s, int64_t in, int *p0, int *p1, int *e0, int *e1) {
    if (*p0 > 0 && w->first > 0) {
        *e0 = (int)(s - *p0);
        *p0 = 0;
        w->first--;
        w->count++;
    }
    if (*p1 > 0 && w->first + w->count < in && !w->outside) {
        *e1 = (int)(s - *p1);
        *p1 = 0;
        w->count++;
    }
}

inline tile_t make_tile(const tile_geom &a, const qk::conv::slice_t &s) {
    tile_t t;
    t.s = s;
    t.rw = axis_window(s.oh0, s.ohs, a.kh_ext, a.pt_eq, a.sh, a.ih);
    t.cw = axis_window(s.ow0, s.ows, a.kw_ext, a.pl_eq, a.sw, a.iw);
    int rows = (int)t.rw.count, cols = (int)t.cw.count;
    t.ins = {(int)(a.sh - 1), (int)(a.sw - 1)};
    t.pad = {(int)t.rw.pad0, (int)t.rw.pad1, (int)t.cw.pad0, (int)t.cw.pad1};
    const bool rows_empty = t.rw.count <= 0, cols_empty = t.cw.count <= 0;
    t.load = !rows_empty && !cols_empty;
    t.fill_pad = (rows_empty && t.rw.outside) || (cols_empty && t.cw.outside);
    if (t.fill_pad) {
        // Every position is padding, so every output of a channel is the
        // same: one input of the pad value padded to one output, which the
        // compute spreads over the tile.
        rows = cols = 1;
        t.ins = {0, 0};
        t.pad.top = (int)((a.kh_ext - 1) / 2);
        t.pad.bottom = (int)(a.kh_ext - 1 - t.pad.top);
        t.pad.left = (int)((a.kw_ext - 1) / 2);
        t.pad.right = (int)(a.kw_ext - 1 - t.pad.left);
    } else {
        if (rows_empty) empty_axis(t.rw, &rows, &t.ins.h, &t.pad.top, &t.pad.bottom);
        if (cols_empty) empty_axis(t.cw, &cols, &t.ins.w, &t.pad.left, &t.pad.right);
    }
    t.ext[0] = t.ext[1] = t.ext[2] = t.ext[3] = 0;
    if (a.asym && !t.fill_pad) {
        // Tile pads that lie between two input lines are inserted positions,
        // which hold the insert value, while the engine pads with the pad
        // value: the window then takes in the input line beyond them and the
        // convolution yields the extra output lines, which are not stored.
        if (!rows_empty) {
            extend(&t.rw, a.sh, a.ih, &t.pad.top, &t.pad.bottom, &t.ext[0], &t.ext[1]);
            rows = (int)t.rw.count;
        }
        if (!cols_empty) {
            extend(&t.cw, a.sw, a.iw, &t.pad.left, &t.pad.right, &t.ext[2], &t.ext[3]);
            cols = (int)t.cw.count;
        }
    }
    t.ishape = d4(s.nb, a.channels, rows, cols);
    t.oshape = d4(s.nb, 0, s.ohs + t.ext[0] + t.ext[1], s.ows + t.ext[2] + t.ext[3]);
    return t;
}

// Where the tile stores from in its output buffer, and with which stride.
struct out_view {
    local_addr_t addr;
    dim4 stride;
};

inline out_view view_of(const tile_t &t, int64_t ocs, data_type_t dtype, local_addr_t buf) {
    dim4 full = t.oshape;
    full.c = (int)ocs;
    out_view v;
    tpu_aligned_stride(&v.stride, 0, &full, dtype);
    v.addr = buf + (local_addr_t)(((int64_t)t.ext[0] * full.w + t.ext[2]) *
                                  tpu_data_type_size(dtype));
    return v;
}

// Spreads the one output per channel of an all-padding tile over the tile.
inline void spread(local_addr_t out, int64_t ocs, const tile_t &t, data_type_t dtype) {
    if (!t.fill_pad) return;
    const dim4 one = d4(t.oshape.n, ocs, 1, 1);
    dim4 src;
    tpu_aligned_stride(&src, 0, &one, dtype);
    src.h = src.w = 0;
    dim4 full = t.oshape;
    full.c = (int)ocs;
    tpu_bdc_cpy(out, out, &full, nullptr, &src, dtype);
}


}  // namespace qk::deconv

#endif
