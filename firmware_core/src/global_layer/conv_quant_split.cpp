// The slicing rule of the int8 convolutions.
#include "conv_quant_split.h"

#include <algorithm>

#include "conv_tiling.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk::conv {

namespace {

// Finds how to cut an int8 convolution so that its weights and buffers fit one lane's local
// memory, then turns the cut into slice sizes and debug lines. quant_split settles channels on the
// weight region alone, then tries the whole map, then rows, then columns of single rows, in
// whatever room the weights leave. Products saturate, so an oversized layer compares as too big
// instead of wrapping. quant_slices needs the same description that quant_split was given, as it
// derives the slices again from the counts.
constexpr int64_t kSizeCap = INT64_C(1) << 60;
constexpr int64_t kLaneChannels = 64;
constexpr int64_t kMaxChannels = 65535;  // largest channel count of one section

using qk::ceil_div;
int64_t round64(int64_t x) { return ceil_div(x, kLaneChannels) * kLaneChannels; }

int64_t weight_region(const quant_split_in &q, int64_t cand) {
    const int64_t L = ceil_npu(cand);
    int64_t words = 0;
    // With a bias and L = 2 this gives 34 - 16 + 3 = 21 words, which the rounding below takes to
    // 32 words, or 128 bytes.
    if (q.pack_mode == 2) words = (16 + (q.has_bias ? 1 : 0)) * L - 16 + 3;
    else if (q.pack_mode == 1 && q.has_bias) words = L;
    words = words > 0 ? (words + 15) / 16 * 16 : 0;
    return size_mul(L, q.w_lane) + size_mul(L, q.extra_lane) + words * 4 + q.fixed;
}

int64_t output_bytes(const quant_split_in &q, int64_t cand, int64_t count) {
    return size_mul(ceil_npu(cand), size_mul(align_eu(count, q.odt), tpu_data_type_size(q.odt)));
}

}  // namespace

int64_t size_mul(int64_t a, int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    int64_t r;
    // The cap is 2^60, so up to seven capped values can be added before an int64_t overflows.
    if (__builtin_mul_overflow(a, b, &r) || r > kSizeCap) return kSizeCap;
    return r;
}

int64_t quant_input_bytes(const quant_split_in &q, int64_t count) {
    // Two elements share a byte: 5 elements count as 3 bytes before alignment.
    if (q.half_byte_input) return align_eu(ceil_div(count, 2), DT_UINT8);
    return size_mul(align_eu(std::min(count, kSizeCap), q.idt), tpu_data_type_size(q.idt));
}

bool quant_split(const quant_split_in &q, conv_secs_t *secs) {
    const int64_t lmem = tpu_local_mem_size_per_npu();
    const int64_t bank = lmem / tpu_bank_num();
    // Keeps four banks free, the least that two input and two output buffers need once each is
    // rounded up to whole banks.
    const int64_t w_limit = bank * (tpu_bank_num() - 4);
    secs->nsecs = (int32_t)q.n;
    secs->ohsecs = secs->owsecs = secs->ocsecs = 1;

    // Output channels: oc_g itself, then multiples of 64 for 2, 3, ...
    // sections. The candidate only shrinks, so each step goes to the first
    // count that gives a smaller one.
    int64_t ocsecs = 1, cand = q.oc_g, W = 0;
    for (;;) {
        W = weight_region(q, cand);
        // With fixed_channels the first pass ends the search, leaving one section of all oc_g
        // channels.
        if (q.fixed_channels || (cand <= kMaxChannels && W < w_limit)) break;
        if (cand <= kLaneChannels) return false;
        // For oc_g = 200 the candidates are 200, 128 (2 sections) and 64 (4 sections); 3 sections
        // would round to 128 again and are skipped.
        const int64_t next = ocsecs == 1 ? 2 : ceil_div(q.oc_g, cand - kLaneChannels);
        ocsecs = std::max(ocsecs + 1, next);
        cand = round64(ceil_div(q.oc_g, ocsecs));
        secs->ocsecs = (int32_t)ocsecs;
    }

    const int64_t in_lanes = ceil_npu(q.ic_g);
    // Uses the W and cand the channel search ended with; each buffer is rounded to whole banks
    // separately.
    auto fits = [&](int64_t in_count, int64_t out_count) {
        const int64_t in = size_mul(in_lanes, quant_input_bytes(q, in_count));
        const int64_t out = output_bytes(q, cand, out_count);
        return abank(W) + q.in_buffers * abank(in) + 2 * abank(out) <= lmem;
    };
    if (fits(size_mul(q.ih, q.iw), size_mul(q.oh, q.ow))) return true;
    // Also keeps the divisor of the row estimate below positive.
    if (abank(W) >= lmem) return false;  // weights alone fill the lane

    // Rows, from the estimate of the whole map over the room left.
    if (q.oh > 1) {
        const int64_t in = size_mul(in_lanes, quant_input_bytes(q, size_mul(q.ih, q.iw)));
        const int64_t out = output_bytes(q, cand, size_mul(q.oh, q.ow));
        // Counts only half of the buffers, so it tends to start low and the loop raises it: with
        // in = out = 100000, two input buffers and 150000 bytes of room it starts at 2, though
        // four buffers need at least 3.
        int64_t ohsecs = std::min(q.oh, (in * (q.in_buffers / 2) + out) / (lmem - abank(W)) + 1);
        for (;;) {
            secs->ohsecs = (int32_t)ohsecs;
            const int64_t ohslice = ceil_div(q.oh, ohsecs);
            const int64_t rows = (ohslice - 1) * q.stride_h + q.kh_ext;  // not clipped to ih
            const int64_t out_rows = q.whole_output ? q.oh : ohslice;
            if (fits(size_mul(rows, q.iw), size_mul(out_rows, q.ow))) return true;
            if (ohslice == 1) break;
            // Jumps to the first count with a shorter slice: for oh = 100 and slices of 5 rows,
            // from 20 sections straight to 25.
            ohsecs = std::max(ohsecs + 1, ceil_div(q.oh, ohslice - 1));
        }
    }

    // Columns of single output rows.
    int64_t owsecs = 1;
    // By now ohsecs equals oh, so each slice reads kh_ext input rows.
    for (;;) {
        secs->owsecs = (int32_t)owsecs;
        const int64_t owslice = ceil_div(q.ow, owsecs);
        const int64_t cols = (owslice - 1) * q.stride_w + q.kw_ext;
        if (fits(size_mul(cols, q.kh_ext), q.whole_output ? q.ow : owslice)) return true;
        if (owslice == 1) return false;
        owsecs = std::max(owsecs + 1, ceil_div(q.ow, owslice - 1));
    }
}

namespace {

// A section count of zero or less gives 0 rather than reaching the division.
int64_t slice_of(int64_t len, int64_t secs) {
    return len > 0 && secs > 0 ? ceil_div(len, secs) : 0;
}

}  // namespace

quant_slices_t quant_slices(const quant_split_in &q, const conv_secs_t &secs) {
    quant_slices_t r;
    r.nslice = slice_of(q.n, secs.nsecs);
    r.ocslice = slice_of(q.oc_g, secs.ocsecs);
    // Repeats the rounding of the channel search, so the slice equals the candidate that was
    // tested; a single section keeps oc_g unrounded.
    if (secs.ocsecs >= 2) r.ocslice = round64(r.ocslice);
    r.ohslice = slice_of(q.oh, secs.ohsecs);
    r.owslice = slice_of(q.ow, secs.owsecs);
    r.ih_max = std::min(q.ih, q.kh_ext + (r.ohslice - 1) * q.stride_h);
    r.iw_max = std::min(q.iw, q.kw_ext + (r.owslice - 1) * q.stride_w);
    return r;
}

void print_quant_plan(const conv_secs_t &secs, const quant_slices_t &p) {
    print_secs("nsecs", secs.nsecs, "nslice", p.nslice);
    print_secs("ocsecs", secs.ocsecs, "ocslice", p.ocslice);
    print_secs("ohsecs", secs.ohsecs, "ohslice", p.ohslice);
    print_secs("owsecs", secs.owsecs, "owslice", p.owslice);
}

void print_quant_layout(uint32_t in_ping, uint32_t in_pong, uint32_t out_ping,
                        uint32_t out_pong) {
    print_addr("weight  ", 0, false);
    print_quant_layout_tail(in_ping, in_pong, out_ping, out_pong);
}

void print_quant_layout_tail(uint32_t in_ping, uint32_t in_pong, uint32_t out_ping,
                             uint32_t out_pong) {
    print_addr("in  ping", in_ping, false);
    print_addr("in  pong", in_pong, false);
    print_addr("out ping", out_ping, false);
    print_addr("out pong", out_pong, false);
}

}  // namespace qk::conv
