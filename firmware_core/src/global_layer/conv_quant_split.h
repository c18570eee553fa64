#ifndef CONV_QUANT_SPLIT_H
#define CONV_QUANT_SPLIT_H

// The slicing rule of the int8 convolutions: how many batch, output-row,
// output-column and output-channel sections keep one lane's weight region,
// two input and two output buffers inside its local memory. The callers
// describe their weight region and input counting; sizes are 64-bit and
// saturate, so outside extents never wrap.

#include <stdint.h>

#include "common_def.h"
#include "nodechip_conv_quant_parallel.h"

namespace qk::conv {

// a * b for sizes, held at a bound far above any local memory (no sum of a
// few such values wraps).
int64_t size_mul(int64_t a, int64_t b);

struct quant_split_in {
    int64_t n, ic_g, oc_g, ih, iw, oh, ow;
    int64_t kh_ext, kw_ext, stride_h, stride_w;
    // Weight region of a candidate with L = ceil(cand / 64) channels a lane:
    // L * (w_lane + extra_lane) bytes, the packed words of the pack mode
    // (mode 2: (16 + has_bias) * L - 16 + 3 words, mode 1 with a bias: L
    // words, rounded up to 16 words of 4 bytes), plus fixed bytes.
    int64_t w_lane, extra_lane, fixed;
    int pack_mode;
    bool has_bias;
    // Input bytes of a map of count elements: the aligned feature size of
    // idt, or half bytes rounded up (4-bit input).
    data_type_t idt, odt;
    bool half_byte_input;
    // Input-sized buffers beside the weights (two ping-pong buffers, more
    // when a path rearranges its input), and whether the output-channel
    // candidate skips the weight budget (a path with fixed sections).
    int in_buffers = 2;
    bool fixed_channels = false;
    // The row search tests the output of the whole map and the column
    // search the output of one whole row, whatever the slice (the plan of
    // the large-stride path).
    bool whole_output = false;
};

// Fills secs with the plan (or the last counts tried) and says whether it
// fits. A rejected smallest channel candidate (64, or oc_g below 64) ends the
// channel search as a plan that does not fit.
bool quant_split(const quant_split_in &q, conv_secs_t *secs);

// Input bytes per lane-channel of a count-element map under q's counting.
int64_t quant_input_bytes(const quant_split_in &q, int64_t count);

// Slice sizes of a plan: ceil(length / sections) (0 for a length of 0), the
// channel slice rounded up to a multiple of 64 when there are several
// sections, and the longest input window of a slice clipped to the image.
struct quant_slices_t {
    int64_t nslice, ocslice, ohslice, owslice, ih_max, iw_max;
};
quant_slices_t quant_slices(const quant_split_in &q, const conv_secs_t &secs);

// The four section lines, then the five local-address lines ("0x%x").
void print_quant_plan(const conv_secs_t &secs, const quant_slices_t &p);
void print_quant_layout(uint32_t in_ping, uint32_t in_pong, uint32_t out_ping,
                        uint32_t out_pong);
// The four buffer lines alone.
void print_quant_layout_tail(uint32_t in_ping, uint32_t in_pong, uint32_t out_ping,
                             uint32_t out_pong);

}  // namespace qk::conv

#endif
