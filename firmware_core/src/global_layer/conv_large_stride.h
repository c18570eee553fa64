#ifndef CONV_LARGE_STRIDE_H
#define CONV_LARGE_STRIDE_H

// The large-stride path shared by the float convolution and the float
// depthwise convolution: the tensor engine takes strides and dilations of at
// most 15, so an axis with a larger one is cut into kernel pieces of at most
// 15 whose input lines are gathered side by side (or computed one output line
// at a time), and the pieces are summed into the output tile.
//
// Here live the geometry of the pieces, the split of the work into output
// channel, batch, row and column sections, the local-memory layout, the
// weights of a section in the piece layout and the compute of one slice.
// Each layer keeps its own pipeline, its refusals and its printed lines, and
// describes itself in a layer_t.

#include <stdint.h>

#include "common_def.h"
#include "conv_gather.h"
#include "conv_pipeline.h"
#include "conv_tiling.h"

namespace qk::conv::large_stride {

struct layer_t;

// One operation of the layer over a gathered tile into out, chans channels
// with the given window; with_bias adds the bias, accumulate adds what out
// holds.
typedef void (*op_fn)(const layer_t &L, local_addr_t out, const tile_t &in, int64_t chans,
                      const dim2 &kernel, const padding_t &pad, const dim2 &stride,
                      const dim2 &dilation, local_addr_t weight, local_addr_t bias,
                      bool with_bias, bool accumulate);

// What a layer hands the path: the window, how its channels sit in the
// lanes, its types, its weight budget and its operation.
struct layer_t {
    int64_t n, ih, iw, kh, kw, sh, sw, dh, dw, kh_ext, kw_ext, oh, ow;
    int64_t channels;         // output channels (of one group) spread over the lanes
    bool channelwise;         // one input channel per output channel: a slice loads the
                              // channels of its section
    int64_t in_channels;      // else the input channels of a slice
    int64_t record_channels;  // input channels of one weight record
    data_type_t idt;          // input, weight and gather type
    data_type_t tile_dt;      // type of the output tiles and of the sums in them
    data_type_t odt;          // type stored
    int64_t bias_es;          // bias bytes of one channel
    int64_t weight_banks;     // banks the weights and bias of a section may take
    bool has_bias, do_relu, result_add;
    float limit;
    // The operation cannot add into its output: every operation after the
    // first writes a partial-sum buffer, which is then added.
    bool partial_sum;
    // The operation takes no input strides: gathered lines are laid out in
    // the aligned layout of the kept lines' own shape.
    bool tight_gather;
    // The split sizes the input window of a candidate slice at the image
    // (else at the full window the slice's output lines span, pads included).
    bool fit_clamps_window;
    op_fn op;
};

// The pieces of the two axes and what they take.
struct geo_t {
    axis_mode rmode, cmode;
    bool rowbuf, colbuf;
    bool multi;  // more than one operation adds into an output tile
    int64_t khn, kwn, khp, kwp, pieces;
    int64_t record;  // elements of one output channel's piece
    int64_t w1;      // weight bytes of one output channel, all pieces
};

// The window fields of a layer's arguments (a record with these names).
template <typename Args>
void take_window(layer_t *L, const Args &a) {
    L->n = a.n;
    L->ih = a.ih;
    L->iw = a.iw;
    L->kh = a.kh;
    L->kw = a.kw;
    L->sh = a.sh;
    L->sw = a.sw;
    L->dh = a.dh;
    L->dw = a.dw;
    L->kh_ext = a.kh_ext;
    L->kw_ext = a.kw_ext;
    L->oh = a.oh;
    L->ow = a.ow;
}

geo_t geometry(const layer_t &L);

// The sections: nloops batch sections of nslice images, ohloops row and
// owloops column sections, ocloops output-channel sections of ocslice
// channels (lanes per lane), and the input window of a slice.
struct plan_t {
    int64_t nloops, nslice, ohloops, ohslice, owloops, owslice, ocloops, ocslice, lanes;
    int64_t ihslice, iwslice;
};

enum split_result {
    SPLIT_OK,
    SPLIT_KERNEL_TOO_LARGE,  // one output channel per lane does not fit, or no channel
    SPLIT_DATA_TOO_LARGE,    // no slice fits with one output channel per lane
};

split_result split(const layer_t &L, const geo_t &g, plan_t *p);

// Local addresses of the regions, every one on a bank boundary; end is where
// the last one ends (the layer checks it against the lane).
struct layout_t {
    local_addr_t bias, rowbuf, colbuf, sum, tmp_row, tmp_col;
    local_addr_t in[2], out[2];
    int64_t end;
};

layout_t lay_out(const layer_t &L, const geo_t &g, const plan_t &p);

// The weights come in the piece layout when a stride (not only a dilation)
// is above 15.
bool weights_in_pieces(const layer_t &L);

// Weights of the output-channel section oc0 .. oc0 + ocs - 1 of group grp
// (of groups) in the piece layout to local 0: every piece in its slot of
// ceil_npu(ocs) padded records per lane.
void load_weights_pieces(const layer_t &L, const geo_t &g, global_addr_t weight, int64_t groups,
                         int64_t grp, int64_t oc0, int64_t ocs);

// One output-channel section of chans channels being computed.
struct section_t {
    const layer_t *L;
    const geo_t *g;
    const layout_t *m;
    int64_t chans;
};

// The compute of one slice from its input window at ia into its output tile
// at oa: the pieces, relu and limit, the conversion to the stored type. A
// window without any real line is filled by the caller first.
void compute(const section_t &sec, const slice_t &s, local_addr_t ia, local_addr_t oa);

}  // namespace qk::conv::large_stride

#endif
