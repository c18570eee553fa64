// The vector NMS core (see nms_vec_core.h) and the serial-number writer.
#include "nms_vec_core.h"

#include "nms_internal.h"

#include <string.h>

#include <initializer_list>

#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_vc.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace qk::nms {

namespace {

// A round's window is 64 lanes of 16 values, so its boxes fill exactly the first 64-byte slot of
// every lane. The compaction in vec_nms_core relies on this to skip the window with one slot
// offset, and the kept list needs at most 1024 entries per round.
constexpr uint32_t kRoundBoxes = 1024;
constexpr uint32_t kChunk = 16;
// The window holds 16 mask words and 16 x 16 flags, 272 words. The 16 spare words let the cache
// invalidation, which starts at the 64-byte line at or below the window, still reach the window's
// end.
constexpr uint32_t kScanWords = 288;


// Sizes of a round with n_r boxes.
struct round_dims {
    // v is the values per channel, c the channels, and w the channels stacked in the fullest lane.
    int v, c, w;
    uint32_t p;  // bytes per lane of one value per box
    dim4 shape() const { return {1, c, 1, v}; }
    // The same bytes as one row per lane, for element-wise steps.
    dim4 lane_rows() const { return {1, c < 64 ? c : 64, 1, (int)(p / 4)}; }
};
// Lays n boxes out as c channels of v values over 64 lanes. For n = 40000, v = 16, c = 2500, w =
// 40 and p = 16 x 4 x 40 = 2560 bytes; for n = 10, v = 10, c = 1, w = 1 and p = 64. n must be at
// least 1, since v divides; the callers leave before passing 0.
round_dims dims_of(uint32_t n) {
    round_dims d;
    d.v = (int)(n < 16 ? n : 16);
    d.c = (int)ceil_div_u64(n, (uint64_t)d.v);
    d.w = (int)ceil_div_u64((uint64_t)d.c, 64);
    d.p = (uint32_t)(align_up_u64((uint64_t)d.v, 16) * 4 * d.w);
    return d;
}

// Unified local address of position q of a (1, C, 1, V) tensor at base.
local_addr_t position_addr(uint32_t base, const round_dims &d, uint32_t q) {
    // With v = 16, position 1030 is channel 64, element 6. That is lane 0, slot 1, so the address
    // is base + 64 + 24. The lane number goes in the bits from 18 up.
    const uint32_t ch = q / (uint32_t)d.v, e = q % (uint32_t)d.v;
    const uint32_t lane = ch % 64, slot = ch / 64;
    return (lane << 18) | (base + slot * (uint32_t)align_up_u64((uint64_t)d.v, 16) * 4 + e * 4);
}

// Widths and heights: + 1.0 when both edges count, then non-positive
// extents become 0 unless clamp is off.
void extents_fixup(local_addr_t w, local_addr_t h, const dim4 *s, bool plus_one,
                   bool clamp = true) {
    for (local_addr_t t : {w, h}) {
        // The addition must come before the clamp: an extent of -0.5 becomes 0.5 and survives,
        // whereas clamping first would turn it into 1.
        if (plus_one) tpu_bdc_fp_add_C(t, t, f32(1.0f), s, nullptr, nullptr, DT_FP32);
        if (clamp) tpu_bdc_max_C(t, t, f32(0.0f), s, nullptr, nullptr, DT_FP32);
    }
}

// A check of the plan: the request form under the switch, the unconditional
// one without it (n comes from a host record).
void plan_check(const vec_params &p, bool ok, int fixed_line, int own_line, const char *expr) {
    if (ok) return;
    // A fixed line from the parameters takes precedence; 0 falls back to the line of the call.
    const int line = fixed_line ? fixed_line : own_line;
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(p.path, line, p.func, expr);
    ::qk::fatal_assert(p.path, p.func, line, expr, "none.");
}

// State carried across slices and rounds. count indices are already in the output, while k
// positions wait in the L2 kept list until flush_kept translates and appends them. The local
// offsets are set once from the first round's size and stay valid because later rounds are
// smaller.
struct vec_state {
    const vec_params *p;
    global_addr_t output;
    uint64_t s;  // L2 plan base
    uint32_t line_count;
    int32_t maximum;
    int32_t count;
    uint32_t k;  // kept in the current round
    int round;
    bool first_box;
    // Local plan.
    uint32_t planes, mask, index_map, seq, seq_scratch, buf_a, buf_b, flags;
};

// The two arrays swap roles every round: from round 1 on, array (round & 1) holds the round's
// boxes and the other one is scratch, until the next round's boxes are gathered into it.
global_addr_t box_array(const vec_state &st, int which) {
    return st.s + st.p->plan.box_array * which;
}
// Scratch use in the array not holding the boxes: piece 0 takes a copy of the index map, 1 the
// next map, 2 the kept positions and 3 their input indices.
global_addr_t piece(const vec_state &st, int array, int index) {
    return box_array(st, array) + (uint64_t)st.p->piece_size * index;
}

// dst line i = src line (index[i]) for count indices, lines of width
// values below line_count: a GDE line gather waited by tpu_hau_poll, or a DMA
// row gather waited by tpu_poll.
void gather_lines(const vec_state &st, global_addr_t dst, global_addr_t src, global_addr_t index,
                  uint32_t count, int width, data_type_t dtype) {
    // Both forms accept source lines up to line_count, even when a later round's source is
    // shorter, so the index list itself must stay within the valid entries.
    if (st.p->dma_gathers) {
        const dim4 shape = {1, 1, (int)count, width};
        tpu_gdma_h_gather_S2S(dst, src, index, false, u32(0), &shape, (int)st.line_count,
                              nullptr, nullptr, nullptr, dtype);
        tpu_poll();
        return;
    }
    tpu_hau_line_gather(dst, src, index, 0, (int)st.line_count, width, (int)count, 0,
                        (int)st.line_count - 1, dtype, 0);
    tpu_hau_poll();
}

// The round's kept positions -> input indices, appended to the output.
void flush_kept(vec_state &st, const round_dims &d) {
    // Must run while index_map and round still belong to the round that produced the positions.
    // The k entries are then reset, so a second call with nothing new kept does nothing.
    if (st.k == 0) return;
    const int other = 1 - (st.round & 1);
    const global_addr_t map_store = piece(st, other, 0);
    const global_addr_t kept_piece = piece(st, other, 2);
    const global_addr_t prop = piece(st, other, 3);
    const dim4 shape = d.shape();
    tpu_gdma_cpy_L2S(map_store, st.index_map, &shape, nullptr, nullptr, DT_INT32);
    tpu_gdma_system_cpy(kept_piece, st.s + st.p->plan.kept_list, st.k, DT_INT32);
    // The gather reads both copies from L2, so they have to be complete first.
    tpu_poll();
    gather_lines(st, prop, map_store, kept_piece, st.k, 1, DT_INT32);
    tpu_gdma_system_cpy(st.output + 4ull * (uint64_t)st.count, prop, st.k, DT_INT32);
    tpu_poll();
    st.count += (int32_t)st.k;
    st.k = 0;
}

// Appends through the processor's view of L2 and flushes the 64-byte line just written, because
// flush_kept later reads the list by DMA.
void keep_position(vec_state &st, uint32_t q) {
    int32_t *list = (int32_t *)tpu_l2_sram_addr(st.s + st.p->plan.kept_list);
    list[st.k] = (int32_t)q;
    tpu_flush_cache((st.s + st.p->plan.kept_list + 4ull * st.k) & ~63ull, 64);
    st.k++;
}

// Flags (m rows) of boxes o .. o + m - 1 against every box of the round:
// 1 where neither suppresses the other.
void slice_flags(const vec_state &st, const round_dims &d, uint32_t o, uint32_t m,
                 float threshold) {
    const uint32_t p = d.p;
    const uint32_t x1 = st.planes, y1 = x1 + p, x2 = x1 + 2 * p, y2 = x1 + 3 * p,
                   area = x1 + 6 * p;
    // Columns cover every position of the round, including those beyond the 1024 window, so each
    // kept box also clears overlapping boxes that only a later round will scan.
    const int total = d.c * d.v;
    const int aw = (int)(m < 16 ? m : 16);
    auto row = [&](uint32_t plane) { return position_addr(plane, d, o); };
    // Element-wise steps see each lane's m rows as one long row.
    const dim4 s = {1, d.c < 64 ? d.c : 64, 1, (int)(m * d.p / 4)};
    const local_addr_t A = st.buf_a, B = st.buf_b, F = st.flags;
    tpu_bdc_vc_max(A, row(x1), x1, (int)m, total, aw, d.v, DT_FP32);
    tpu_bdc_vc_min(B, row(x2), x2, (int)m, total, aw, d.v, DT_FP32);
    tpu_bdc_fp_sub(A, B, A, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_vc_max(B, row(y1), y1, (int)m, total, aw, d.v, DT_FP32);
    // F serves as a temporary for the smaller bottom edge here; the flags overwrite it at the end.
    tpu_bdc_vc_min(F, row(y2), y2, (int)m, total, aw, d.v, DT_FP32);
    tpu_bdc_fp_sub(B, F, B, &s, nullptr, nullptr, nullptr, DT_FP32);
    // Intersections are clamped even with unclamped_extents set. Without that, two disjoint boxes
    // with negative overlap in both directions would get a positive product.
    extents_fixup(A, B, &s, st.p->plus_one);
    tpu_bdc_fp_mul(A, A, B, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_vc_add(B, row(area), area, (int)m, total, aw, d.v, DT_FP32);
    tpu_bdc_fp_sub(B, B, A, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(B, B, f32(threshold), &s, nullptr, nullptr, DT_FP32);
    const select_operand_t b = {0, B}, a = {0, A}, one = {1, 1u}, zero = {1, 0u};
    // Compares union x threshold with the intersection, which avoids a division. With areas 100
    // and 100 and threshold 0.5, an intersection of 60 gives 140 x 0.5 = 70 > 60, flag 1; an
    // intersection of 70 gives 65, flag 0. Equality also gives 0 and so suppresses.
    tpu_bdc_greater_select(F, &b, &a, &one, &zero, &s, DT_FP32, DT_INT32);
}

// Clears from the alive mask every box that the kept box suppresses. row counts from the start of
// the current slice, not of the round.
void mask_and_row(const vec_state &st, const round_dims &d, uint32_t row) {
    const dim4 s = d.lane_rows();
    tpu_bdc_and(st.mask, st.mask, st.flags + row * d.p, &s, nullptr, nullptr, nullptr, DT_INT32);
}

// Planes x, y, w, h of centre boxes -> corners and areas. The extents are
// w x sx and h x sy, 0 where not greater than 0; the corners are
// x x sx -/+ (w / 2) x sx, and the same for y with sy.
void centre_to_corners(const vec_state &st, const round_dims &d, const dim4 *s) {
    const uint32_t p = d.p;
    const uint32_t x = st.planes, y = x + p, w_in = x + 2 * p, h_in = x + 3 * p;
    const uint32_t w = x + 4 * p, h = x + 5 * p, area = x + 6 * p;
    const float sx = st.p->sx, sy = st.p->sy;
    tpu_bdc_fp_mul_C(w, w_in, f32(sx), s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(h, h_in, f32(sy), s, nullptr, nullptr, DT_FP32);
    extents_fixup(w, h, s, false);
    // The area has to be taken now, since the next steps reuse w and h for the half extents.
    tpu_bdc_fp_mul(area, w, h, s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(w, w_in, f32(0.5f * sx), s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(h, h_in, f32(0.5f * sy), s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(x, x, f32(sx), s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(y, y, f32(sy), s, nullptr, nullptr, DT_FP32);
    // The far corners replace the input extents before x and y are overwritten, as both corners
    // need the scaled centre. With x = 10, width 4 and sx = 2, the half extent is 4 and the scaled
    // centre 20, giving 24 here and 16 below.
    tpu_bdc_fp_add(w_in, x, w, s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(h_in, y, h, s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(x, x, w, s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(y, y, h, s, nullptr, nullptr, nullptr, DT_FP32);
}

// Loads the round's boxes as planes and builds widths, heights, areas and
// the alive mask.
void load_round(const vec_state &st, const round_dims &d, global_addr_t boxes, uint32_t n_r) {
    const uint32_t p = d.p;
    if (st.p->source == VEC_SOURCE_SORTED_PLANES) {
        // One copy per coordinate, each from its own array into its plane.
        const dim4 plane = d.shape();
        // Round 0 reads the caller's arrays at their own stride; later rounds read the planes that
        // the compaction wrote one piece apart.
        const uint64_t step = st.round == 0 ? st.p->plane_stride : st.p->piece_size;
        for (uint32_t k = 0; k < 4; k++)
            tpu_gdma_cpy_S2L(st.planes + k * p, boxes + k * step, &plane, nullptr, nullptr,
                             DT_FP32);
    } else {
        const dim4 planes = {4, d.c, 1, d.v};
        // Turns interleaved boxes into planes: a step of 1 value selects the coordinate, 4 values
        // the next box and 4 x v values the next channel. Box 18 with v = 16 is channel 1, element
        // 2, at value 64 + 8 = 72.
        const dim4 src_stride = {1, 4 * d.v, 4 * d.v, 4};
        tpu_gdma_cpy_S2L(st.planes, boxes, &planes, nullptr, &src_stride, DT_FP32);
    }
    const dim4 s = d.lane_rows();
    const uint32_t x1 = st.planes, y1 = x1 + p, x2 = x1 + 2 * p, y2 = x1 + 3 * p;
    const uint32_t w = x1 + 4 * p, h = x1 + 5 * p, area = x1 + 6 * p;
    if (st.p->source == VEC_SOURCE_SORTED_CENTRE) {
        centre_to_corners(st, d, &s);
    } else {
        tpu_bdc_fp_sub(w, x2, x1, &s, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub(h, y2, y1, &s, nullptr, nullptr, nullptr, DT_FP32);
        // With the clamp off, a box negative in both extents, such as -2 by -3, gets area 6 and
        // counts as alive; with it on, the area is 0.
        extents_fixup(w, h, &s, st.p->plus_one, !st.p->unclamped_extents);
        tpu_bdc_fp_mul(area, w, h, &s, nullptr, nullptr, nullptr, DT_FP32);
    }
    const select_operand_t a = {0, area}, zero_f = {1, f32(0.0f).u32}, one = {1, 1u},
                           zero = {1, 0u};
    // Boxes whose area is not greater than 0 start out dead and are not kept, except the very
    // first box, which scan_slice takes without reading its mask.
    tpu_bdc_greater_select(st.mask, &a, &zero_f, &one, &zero, &s, DT_FP32, DT_INT32);
    // The last channel is loaded in full, so positions past n_r hold no box of this round and must
    // be dead. For n_r = 40, c = 3 gives 48 positions and the last 8 are cleared. Below 16 boxes v
    // equals n_r and there is no tail.
    if (n_r >= 16 && n_r % 16 != 0) {
        const dim4 pad = {1, 1, 1, (int)(16 - n_r % 16)};
        tpu_gdma_set_C_local(position_addr(st.mask, d, n_r), u32(0), &pad, nullptr, DT_INT32);
    }
}

// Scans boxes o .. o + m - 1 of the slice; returns false once the maximum is
// reached.
bool scan_slice(vec_state &st, const round_dims &d, uint32_t o, uint32_t m) {
    const global_addr_t scan = st.s + st.p->plan.valid_scan;
    for (uint32_t j = 0; j < m; j += kChunk) {
        const uint32_t q = o + j;
        const uint32_t cnt = m - j < kChunk ? m - j : kChunk;
        const dim4 words = {1, 1, 1, (int)cnt};
        tpu_gdma_cpy_L2S(scan, position_addr(st.mask, d, q), &words, nullptr, nullptr, DT_INT32);
        const dim4 block = {(int)cnt, 1, 1, (int)cnt};
        // Consecutive rows of the flags lie p bytes apart in the lane, so the 16 x 16 block of the
        // chunk against itself is picked out with a row stride of p / 4 values and stored with
        // rows 16 apart.
        const dim4 block_src = {(int)(d.p / 4), (int)(d.p / 4), 1, 1};
        const dim4 block_dst = {(int)kChunk, (int)kChunk, (int)kChunk, 1};
        tpu_gdma_cpy_L2S(scan + 4 * kChunk, position_addr(st.flags + j * d.p, d, q), &block,
                         &block_dst, &block_src, DT_INT32);
        // The processor reads the window next: the copies must have finished, and stale cached
        // lines from the previous chunk must be dropped.
        tpu_poll();
        tpu_invalidate_cache(scan & ~63ull, align_up_u64(kScanWords * 4, 64));
        const int32_t *mask_words = (const int32_t *)tpu_l2_sram_addr(scan);
        const int32_t *flags = mask_words + kChunk;
        int32_t chunk_list[kChunk];
        uint32_t chunk_kept = 0;
        uint32_t b = 0;
        // The best-scoring box is kept whatever its mask says. Its flag row was already applied to
        // the mask by vec_nms_core, so mask_and_row is not called for it here.
        if (st.first_box) {
            keep_position(st, 0);
            chunk_list[chunk_kept++] = 0;
            st.first_box = false;
            b = 1;
        }
        for (; b < cnt; b++) {
            // The mask snapshot covers suppression by boxes kept in earlier chunks. Boxes kept
            // within this chunk came after the snapshot, so the loop below checks them through the
            // flag block.
            if (mask_words[b] != 1) continue;
            bool keep = true;
            for (uint32_t i = 0; i < chunk_kept && keep; i++)
                keep = flags[chunk_list[i] * kChunk + b] != 0;
            if (!keep) continue;
            chunk_list[chunk_kept++] = (int32_t)b;
            keep_position(st, q + b);
            mask_and_row(st, d, j + b);
        }
        // The limit is tested once per chunk, so k can overshoot and is cut back. With maximum
        // 100, count 90 and k = 13, k becomes 10. A maximum of 0 drops even the first box.
        if (st.count + (int64_t)st.k >= st.maximum) {
            st.k = (uint32_t)(st.maximum - st.count);
            return false;
        }
    }
    return true;
}

}  // namespace

vec_params vec_nms_layer_params() {
    vec_params p = {};
    p.path = "firmware_core/src/global_layer/nodechip_nms";
    p.func = "nodechip_nms_vec_common_v2";
    p.plus_one = true;
    p.source = VEC_SOURCE_INTERLEAVED;
    p.l2_base_offset = 0;
    // One 4-byte value for each of 40000 boxes; four such pieces make up a box array of 640000
    // bytes.
    p.piece_size = 160000;
    p.limit = 40000;
    p.limit_expr = "proposal_size <= (40000)";
    p.gde_expr =
        "gde_idx_l2_addr + (40000) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
        "tpu_l2_sram_size())";
    p.prop_check = true;
    // Two box arrays end at 1280000, the index list takes 40000 x 4 bytes up to 1440000, and the
    // kept list 1024 x 4 bytes up to 1444096, where the scan window starts. Raising the limit or
    // the round size means moving these offsets.
    p.plan = {640000, 1280000, 1440000, 1444096};
    p.lines = {};
    p.l2_base = 0;
    p.sx = 1.0f;
    p.sy = 1.0f;
    return p;
}

void nodechip_serial_number_gen(int unused0, local_addr_t dst, local_addr_t scratch,
                                int unused1, int fp32_flag, int c, int v) {
    (void)unused0;
    (void)unused1;
    // Start 0 and step 1 over c x v values: c = 3 and v = 16 give 0 to 47. The optional cast works
    // in place.
    tpu_bdc_arithmetic_sequence_general(dst, scratch, c, 0, 1, v);
    if (fp32_flag) {
        const dim4 s = {1, c, 1, v};
        tpu_bdc_cast(dst, dst, &s, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
    }
}

// Runs rounds until the output is full or no box is left. Each round loads its boxes, computes
// flags slice by slice, lets scan_slice pick from the first 1024 and compacts the live rest into
// the next round. index_map translates round positions into output values throughout.
void vec_nms_core(const vec_params &p, global_addr_t boxes_addr, global_addr_t scores_addr,
                  global_addr_t output_addr, uint32_t line_count, int32_t proposal_size,
                  int32_t max_output, float threshold, int32_t *count) {
    *count = 0;
    if (proposal_size < 1) return;
    plan_check(p, proposal_size <= p.limit, p.lines.limit, __LINE__, p.limit_expr);
    const uint32_t n = (uint32_t)proposal_size;
    const uint32_t bank = (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    round_dims d = dims_of(n);
    vec_state st = {};
    st.p = &p;
    st.output = output_addr;
    st.s = p.l2_base ? p.l2_base : tpu_l2_sram_get_start_addr() + p.l2_base_offset;
    st.line_count = line_count;
    st.maximum = max_output < 0 ? 0 : max_output;
    st.first_box = true;
    const uint32_t box_tensor = (uint32_t)(align_up_u64(4ull * d.v, 16) * d.w * 4);
    st.planes = box_tensor;
    // Seven planes precede the mask: four coordinates, width, height and area. For n = 40000, p =
    // 2560 and the planes start at 10240, so the mask runs from 28160 to 30720, which must fit in
    // the first two banks.
    st.mask = box_tensor + 7 * d.p;
    st.index_map = 2 * bank;
    st.seq = 2 * bank + d.p;
    st.seq_scratch = 2 * bank + 2 * d.p;
    // The two work buffers and the flags get four banks each, which is the size that inter_slice
    // is derived from.
    st.buf_a = 4 * bank;
    st.buf_b = 8 * bank;
    st.flags = 12 * bank;
    const uint64_t l2_top = tpu_l2_sram_get_start_addr() + (uint64_t)tpu_l2_sram_size();
    plan_check(p, (uint64_t)st.mask + d.p <= 2ull * bank, p.lines.main_mask, __LINE__,
               "main_mask_loffset + prop_lsize <= (u32)2 * (tpu_local_mem_size_per_npu() / "
               "tpu_bank_num())");
    plan_check(p, (uint64_t)st.seq + 2ull * d.p <= 4ull * bank, p.lines.seq, __LINE__,
               "seq_buffer_loffset + prop_lsize <= (u32)(4 * (tpu_local_mem_size_per_npu() / "
               "tpu_bank_num()))");
    // prop_l2_addr[1]: the kept indices of odd rounds, in the first array.
    if (p.prop_check)
        plan_check(p, piece(st, 0, 3) + 40000ull * 4 <= box_array(st, 1), 0, __LINE__,
                   "prop_l2_addr[1] + (40000) * sizeof(int) <= box_l2_addr[1]");
    const global_addr_t gde_idx = st.s + p.plan.gde_idx;
    plan_check(p, gde_idx + (uint64_t)p.limit * 4 <= l2_top, p.lines.gde, __LINE__, p.gde_expr);
    plan_check(p, st.s + p.plan.valid_scan + kScanWords * 4ull <= l2_top, p.lines.scan, __LINE__,
               p.scan_expr ? p.scan_expr
                           : "valid_scan_dtcm_addr + mcu_scan_slice * sizeof(float) <= "
                             "(tpu_l2_sram_get_start_addr() + tpu_l2_sram_size())");

    const bool sorted = p.source != VEC_SOURCE_INTERLEAVED;
    global_addr_t first_boxes = boxes_addr;
    if (!sorted) {
        // Boxes in, sorted by score, gathered in score order.
        tpu_gdma_system_cpy(box_array(st, 1), boxes_addr, 4 * line_count, DT_FP32);
        tpu_poll();
        // The sorted scores land in array 0 and are overwritten by the box gather below; only the
        // index list is used afterwards. It must stay intact until round 0 has loaded it as the
        // index map.
        tpu_hau_sort_natural_index(piece(st, 0, 1), gde_idx, scores_addr, (int)n, (int)n, 1,
                                   DT_FP32);
        tpu_hau_poll();
        tpu_hau_line_gather(box_array(st, 0), box_array(st, 1), gde_idx, 0, (int)line_count, 4,
                            (int)n, 0, (int)line_count - 1, DT_FP32, 0);
        tpu_hau_poll();
        first_boxes = box_array(st, 0);
    } else {
        // Round 0's index map is the identity: positions in score order.
        nodechip_serial_number_gen(0, st.index_map, st.seq_scratch, 0, 0, d.c, d.v);
    }
    // Generated once for all rounds. It is read only when a round exceeds 1024 boxes, where v is
    // 16 and a position keeps the same place whatever the round's size.
    nodechip_serial_number_gen(0, st.seq, st.seq_scratch, 0, 0, d.c, d.v);

    uint32_t n_r = n;
    bool more = true;
    while (more) {
        const global_addr_t boxes = st.round == 0 ? first_boxes : box_array(st, st.round & 1);
        // Rows that fit in four banks, rounded down to 16 so that each slice and chunk starts on a
        // channel boundary. With 16384-byte banks and p = 2560, 65536 / 2560 = 25 becomes 16. It
        // is recomputed each round because p shrinks with the survivors.
        uint32_t inter_slice = (uint32_t)(((4ull * bank / d.p) / 16) * 16);
        if (inter_slice > kRoundBoxes) inter_slice = kRoundBoxes;
        plan_check(p, inter_slice > 0, p.lines.inter, __LINE__, "inter_slice > 0");
        load_round(st, d, boxes, n_r);
        const uint32_t bound = n_r < kRoundBoxes ? n_r : kRoundBoxes;
        for (uint32_t o = 0; o < bound && more; o += inter_slice) {
            const uint32_t m = bound - o < inter_slice ? bound - o : inter_slice;
            // The first slice's flags overlap the DMA load of the index map.
            const bool first_slice = st.round == 0 && o == 0;
            if (first_slice) tpu_parallel_start();
            slice_flags(st, d, o, m, threshold);
            if (first_slice) {
                // Applies the first box's suppression before scan_slice copies the mask out.
                mask_and_row(st, d, 0);
                const dim4 s = d.shape();
                if (!sorted)
                    tpu_gdma_cpy_S2L(st.index_map, gde_idx, &s, nullptr, nullptr, DT_INT32);
                tpu_parallel_end();
            }
            more = scan_slice(st, d, o, m);
        }
        // Up to 1024 boxes, the window covered the whole round and nothing remains to compact.
        if (!more || n_r <= kRoundBoxes) break;
        // Compact the survivors beyond the window into the next round.
        const dim4 rest = {1, d.c - 64, 1, d.v};
        const uint32_t slot = (uint32_t)(align_up_u64((uint64_t)d.v, 16) * 4);
        // Starts one slot in, past the window, and writes the positions whose mask is still set.
        // This reuses the index list, whose sort order is no longer needed by now.
        tpu_gdma_mask_select_L2S(gde_idx, st.seq + slot, st.mask + slot, 1, &rest, DT_INT32,
                                 DT_INT32);
        const uint32_t survivors = tpu_gdma_get_filter_num();
        // Has to precede the map update, as the kept positions refer to the old index map.
        flush_kept(st, d);
        if (survivors == 0) break;
        // New index map: the old map's entries of the survivors.
        const int other = 1 - (st.round & 1);
        const global_addr_t map_store = piece(st, other, 0);
        const global_addr_t new_map = piece(st, other, 1);
        const dim4 s_old = d.shape();
        tpu_gdma_cpy_L2S(map_store, st.index_map, &s_old, nullptr, nullptr, DT_INT32);
        tpu_poll();
        // Composes the maps: if survivor 0 was at position 1030 and the old map holds 77 there,
        // the new map starts with 77.
        gather_lines(st, new_map, map_store, gde_idx, survivors, 1, DT_INT32);
        d = dims_of(survivors);
        const dim4 s_new = d.shape();
        tpu_gdma_cpy_S2L(st.index_map, new_map, &s_new, nullptr, nullptr, DT_INT32);
        // The new map must be in local memory before the box gather below, which writes into the
        // same array that holds it.
        tpu_poll();
        const int from_round = st.round;
        st.round++;
        if (p.source == VEC_SOURCE_SORTED_PLANES) {
            // The survivors' four coordinates into the planes of the next set.
            const uint64_t step = from_round == 0 ? p.plane_stride : p.piece_size;
            for (uint32_t k = 0; k < 4; k++)
                gather_lines(st, box_array(st, st.round & 1) + k * (uint64_t)p.piece_size,
                             boxes + k * step, gde_idx, survivors, 1, DT_FP32);
        } else {
            gather_lines(st, box_array(st, st.round & 1), boxes, gde_idx, survivors, 4, DT_FP32);
        }
        n_r = survivors;
    }
    // Writes what the last round kept; after an exit with no survivors the list is already empty.
    flush_kept(st, d);
    if (st.count > st.maximum) st.count = st.maximum;
    *count = st.count;
}

}  // namespace qk::nms
