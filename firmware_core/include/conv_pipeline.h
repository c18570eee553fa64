#ifndef CONV_PIPELINE_H
#define CONV_PIPELINE_H

// The tile pipeline shared by the convolution tilers: the arguments with
// their derived geometry, the slice transfers (input window, output tile,
// weights of an output-channel section, bias) and the walk of one section's
// slices through ping-pong buffers, DMA and tensor engine overlapped by one
// parallel section per slice.

#include <stdint.h>

#include "common_def.h"
#include "conv_tiling.h"
#include "global_layer_util.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_utils.h"

namespace qk::conv {

constexpr int64_t kLanes = 64;

// The arguments with the derived geometry.
struct conv_args {
    global_addr_t in, weight, bias, out;
    int64_t n, ic, ih, iw, oc;
    int groups;  // as given
    int64_t ic_g, oc_g;
    int64_t kh, kw, sh, sw, dh, dw, kh_ext, kw_ext, oh, ow;
    padding_t pad;
    dim2 kernel, stride, dilation;
    bool has_bias, do_relu, result_add, bias_lane_major;
    float limit;
    data_type_t idt, odt;
    data_type_t wdt, bdt;  // weight and bias types (the input type and FP32 by default)
    int64_t es_in, es_out;
    int64_t ic_al;  // ic_g rounded up to the weight's channel block
    // Where the tensors lie in global memory (elements): first element, the
    // plane of one channel, the row and column steps. Dense by default; a
    // strided view reads every k-th row or column of a larger tensor.
    int64_t in_base, in_plane, in_rs, in_cs;
    int64_t out_base, out_plane, out_rs, out_cs;
};

// Input-channel block of the weight layout.
inline int64_t channel_block(data_type_t dtype) {
    switch (dtype) {
    case DT_FP32:
    case DT_UINT32:
    case DT_INT32: return 1;
    case DT_UINT4:
    case DT_INT4: return 128;
    default: return 64 / tpu_data_type_size(dtype);
    }
}

inline conv_args make_args(global_addr_t in, global_addr_t weight, global_addr_t bias,
                           global_addr_t out, const dim4 *shape, int groups, int output_c,
                           const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
                           const padding_t *pad, bool has_bias, bool do_relu, float limit,
                           bool result_add, data_type_t idt, data_type_t odt,
                           bool bias_lane_major) {
    conv_args a;
    a.in = in;
    a.weight = weight;
    a.bias = bias;
    a.out = out;
    a.n = shape->n;
    a.ic = shape->c;
    a.ih = shape->h;
    a.iw = shape->w;
    a.oc = output_c;
    a.groups = groups;
    // Fewer than one group: the plan is that of one group.
    const int64_t g = groups >= 1 ? groups : 1;
    a.ic_g = a.ic / g;
    a.oc_g = a.oc / g;
    a.kernel = *kernel;
    a.stride = *stride;
    a.dilation = *dilation;
    a.pad = *pad;
    a.kh = kernel->h;
    a.kw = kernel->w;
    a.sh = stride->h;
    a.sw = stride->w;
    a.dh = dilation->h;
    a.dw = dilation->w;
    a.kh_ext = a.dh * (a.kh - 1) + 1;
    a.kw_ext = a.dw * (a.kw - 1) + 1;
    a.oh = qk::conv::out_len(a.ih, pad->top, pad->bottom, a.kh, a.sh, a.dh);
    a.ow = qk::conv::out_len(a.iw, pad->left, pad->right, a.kw, a.sw, a.dw);
    a.has_bias = has_bias;
    a.do_relu = do_relu;
    a.limit = limit;
    a.result_add = result_add;
    a.bias_lane_major = bias_lane_major;
    a.idt = idt;
    a.odt = odt;
    a.wdt = idt;
    a.bdt = DT_FP32;
    a.es_in = tpu_data_type_size(idt);
    a.es_out = tpu_data_type_size(odt);
    const int64_t blk = channel_block(idt);
    a.ic_al = (a.ic_g + blk - 1) / blk * blk;
    a.in_base = 0;
    a.in_plane = a.ih * a.iw;
    a.in_rs = a.iw;
    a.in_cs = 1;
    a.out_base = 0;
    // Saturating: padded extents can give an output plane past the int64 range.
    a.out_plane = qk::gl::mul_sat(a.oh, a.ow);
    a.out_rs = a.ow;
    a.out_cs = 1;
    return a;
}

// ---- transfers shared by both paths ---------------------------------------------------

// One slice: batch items, output rows and columns, and its input window.
struct slice_t {
    int64_t b0, nb;
    int64_t oh0, ohs, ow0, ows;
    window_t rw, cw;
};

inline dim4 d4(int64_t n, int64_t c, int64_t h, int64_t w) {
    return dim4{(int)n, (int)c, (int)h, (int)w};
}

inline void load_input(const conv_args &a, int64_t g, const slice_t &s, local_addr_t dst) {
    if (s.rw.empty || s.cw.empty) return;  // filled with the pad value by the compute
    const dim4 shape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
    // Saturating stride and unsigned offset: extents from a record may
    // overflow the products; the DMA model then refuses the address.
    const dim4 src_stride = d4(qk::gl::mul_sat(a.ic, a.in_plane), a.in_plane, a.in_rs, a.in_cs);
    const uint64_t map = (uint64_t)a.in_plane;
    const uint64_t off = (uint64_t)a.in_base + (uint64_t)s.b0 * (uint64_t)a.ic * map +
                         (uint64_t)(g * a.ic_g) * map + (uint64_t)s.rw.start * (uint64_t)a.in_rs +
                         (uint64_t)s.cw.start * (uint64_t)a.in_cs;
    tpu_gdma_cpy_S2L(dst, a.in + off * (uint64_t)a.es_in, &shape, nullptr, &src_stride, a.idt);
}

inline uint64_t output_offset(const conv_args &a, int64_t g, int64_t oc0, const slice_t &s,
                              int64_t es) {
    const uint64_t map = (uint64_t)a.out_plane;
    const uint64_t off = (uint64_t)a.out_base + (uint64_t)s.b0 * (uint64_t)a.oc * map +
                         (uint64_t)(g * a.oc_g + oc0) * map +
                         (uint64_t)s.oh0 * (uint64_t)a.out_rs + (uint64_t)s.ow0 * (uint64_t)a.out_cs;
    return off * (uint64_t)es;
}

inline dim4 output_stride(const conv_args &a) {
    // Saturating: the channel count and the plane come from the record.
    return d4(qk::gl::mul_sat(a.oc, a.out_plane), a.out_plane, a.out_rs, a.out_cs);
}

inline void load_output(const conv_args &a, int64_t g, int64_t oc0, int64_t ocs, const slice_t &s,
                        local_addr_t dst, data_type_t dtype) {
    const dim4 shape = d4(s.nb, ocs, s.ohs, s.ows);
    const dim4 stride = output_stride(a);
    tpu_gdma_cpy_S2L(dst, a.out + output_offset(a, g, oc0, s, tpu_data_type_size(dtype)), &shape,
                     nullptr, &stride, dtype);
}

inline void store_output(const conv_args &a, int64_t g, int64_t oc0, int64_t ocs, const slice_t &s,
                         local_addr_t src) {
    const dim4 shape = d4(s.nb, ocs, s.ohs, s.ows);
    const dim4 stride = output_stride(a);
    tpu_gdma_cpy_L2S(a.out + output_offset(a, g, oc0, s, a.es_out), src, &shape, &stride, nullptr,
                     a.odt);
}

// Weights of one output-channel section as the data model stores them: one
// output channel per lane in turn, compact.
inline void load_weights_plain(const conv_args &a, int64_t g, int64_t oc0, int64_t ocs) {
    const int64_t blk = channel_block(a.idt);
    const int64_t H = (a.ic_g + blk - 1) / blk * a.kh * a.kw;
    const dim4 shape = d4(1, ocs, H, blk);
    dim4 stride;
    tpu_compact_stride(&stride, 0, &shape);
    const uint64_t off = (uint64_t)((g * a.oc_g + oc0) * H * blk * tpu_data_type_size(a.wdt));
    tpu_gdma_cpy_S2L(0, a.weight + off, &shape, &stride, nullptr, a.wdt);
}

// The section's bias: per channel, or lane by lane (K values a lane, the
// section's values from element oc0 / 64 on).
inline void load_bias(const conv_args &a, int64_t g, int64_t oc0, int64_t ocs, local_addr_t dst) {
    if (!a.has_bias) return;
    const int64_t es = tpu_data_type_size(a.bdt);
    if (!a.bias_lane_major) {
        const dim4 shape = d4(1, ocs, 1, 1);
        tpu_gdma_compact_S2L(dst, a.bias + (uint64_t)(es * (g * a.oc_g + oc0)), &shape, a.bdt);
        return;
    }
    const dim4 shape = d4(1, kLanes, 1, ceil_npu(ocs));
    tpu_gdma_compact_S2L(dst, a.bias + (uint64_t)(es * (oc0 / kLanes)), &shape, a.bdt);
}

inline scalar_t cast_const(float v, data_type_t dtype) {
    scalar_t s;
    s.f32 = v;
    return tpu_cast(s, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}


// Once a section's first slice is issued (with its own refusals), the input
// lines the walk reads and the whole output are checked: one past the end of
// its memory is then refused before the other slices, recorded too (there
// nothing else refuses it, and vast extents record slices without end).
// Views with a negative step are left to the moves.
inline void check_operands_whole(const conv_args &a) {
    using qk::gl::add_sat;
    using qk::gl::mul_sat;
    // Elements from the tensor's address to its last one read or written.
    auto elems = [&](int64_t base, int64_t c, int64_t plane, int64_t last_row, int64_t rs,
                     int64_t last_col, int64_t cs) -> int64_t {
        if (base < 0 || plane < 0 || rs < 0 || cs < 0) return 0;
        int64_t last = add_sat(base, mul_sat(mul_sat(a.n - 1, c), plane));
        last = add_sat(last, mul_sat(c - 1, plane));
        last = add_sat(last, add_sat(mul_sat(last_row, rs), mul_sat(last_col, cs)));
        return add_sat(last, 1);
    };
    const window_t rw = slice_window(0, a.oh, a.sh, a.kh_ext, a.pad.top, a.ih);
    const window_t cw = slice_window(0, a.ow, a.sw, a.kw_ext, a.pad.left, a.iw);
    if (!rw.empty && !cw.empty)
        qk::gl::check_whole(a.in,
                            elems(a.in_base, a.ic, a.in_plane, rw.start + rw.len - 1, a.in_rs,
                                  cw.start + cw.len - 1, a.in_cs),
                            a.es_in, false);
    qk::gl::check_whole(a.out,
                        elems(a.out_base, a.oc, a.out_plane, a.oh - 1, a.out_rs, a.ow - 1,
                              a.out_cs),
                        a.es_out, true);
}

// The slice plan of a section: batch, row and column sections.
struct walk_t {
    int64_t nsecs, ohsecs, owsecs;
};

// The pipeline of one output-channel section: per slice the input load, the
// output load with result_add, the close of the open parallel section, a
// new one with the slice's compute and the previous slice's store; after the
// last slice the close and its store. The parity carries over. A slice
// without any real input line gets its one line from fill (buffer, shape).
template <typename Fill, typename Compute>
void run_section(const conv_args &a, const walk_t &w, int64_t g, int64_t oc0, int64_t ocs,
                 const local_addr_t in[2], const local_addr_t out[2], data_type_t load_dtype,
                 int *parity, Fill fill, Compute compute) {
    slice_t prev{};
    int64_t k = 0;
    for (int64_t bi = 0; bi < w.nsecs; bi++) {
        const int64_t nb = sec_len(a.n, w.nsecs, bi);
        if (nb == 0) continue;
        for (int64_t ri = 0; ri < w.ohsecs; ri++) {
            const int64_t ohs = sec_len(a.oh, w.ohsecs, ri);
            if (ohs == 0) continue;
            for (int64_t ci = 0; ci < w.owsecs; ci++) {
                const int64_t ows = sec_len(a.ow, w.owsecs, ci);
                if (ows == 0) continue;
                slice_t s;
                s.b0 = sec_start(a.n, w.nsecs, bi);
                s.nb = nb;
                s.oh0 = sec_start(a.oh, w.ohsecs, ri);
                s.ohs = ohs;
                s.ow0 = sec_start(a.ow, w.owsecs, ci);
                s.ows = ows;
                s.rw = qk::conv::slice_window(s.oh0, s.ohs, a.sh, a.kh_ext, a.pad.top, a.ih);
                s.cw = qk::conv::slice_window(s.ow0, s.ows, a.sw, a.kw_ext, a.pad.left, a.iw);
                const int p = *parity;
                load_input(a, g, s, in[p]);
                if (a.result_add) load_output(a, g, oc0, ocs, s, out[p], load_dtype);
                if (tpu_is_parallel_state()) tpu_parallel_end();
                tpu_parallel_start();
                if (s.rw.empty || s.cw.empty) {
                    // No real input line: one line of the pad value.
                    const dim4 shape = d4(s.nb, a.ic_g, s.rw.len, s.cw.len);
                    fill(in[p], shape);
                }
                compute(s, in[p], out[p]);
                if (k > 0) store_output(a, g, oc0, ocs, prev, out[1 - p]);
                if (k == 0) check_operands_whole(a);
                *parity = 1 - p;
                prev = s;
                k++;
            }
        }
    }
    if (k == 0) return;
    tpu_parallel_end();
    store_output(a, g, oc0, ocs, prev, out[1 - *parity]);
}

// The same with the pad value 0.
template <typename Compute>
void run_section(const conv_args &a, const walk_t &w, int64_t g, int64_t oc0, int64_t ocs,
                 const local_addr_t in[2], const local_addr_t out[2], data_type_t load_dtype,
                 int *parity, Compute compute) {
    run_section(a, w, g, oc0, ocs, in, out, load_dtype, parity,
                [&](local_addr_t buf, const dim4 &shape) {
                    tpu_bdc_set_C(buf, cast_const(0.0f, a.idt), &shape, nullptr, a.idt);
                },
                compute);
}
}  // namespace qk::conv

#endif
