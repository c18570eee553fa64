// The NMS layer: the entry and its dispatch, hard NMS, soft NMS, the shared
// sort and pairwise steps, and the request of id 49.
#include "nodechip_nms.h"

#include <string.h>

#include "firmware_runtime.h"
#include "nms_internal.h"
#include "nms_vec_core.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_bdc_vc.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"
#include "api_route.h"

// Filters scored boxes by overlap. Boxes are sorted by score into L2 SRAM, then compared in lane
// memory in slices of 512 rows against blocks of 1024 columns; the results form an n x n matrix,
// bytes for hard mode and FP32 factors for soft mode. An engine turns the matrix into keep bits,
// and the processor copies the kept records and their count to the output. L2 space comes from the
// shared pointer l2_sram_sp, which must be reset before the first allocation. Commands are polled
// before another engine or the processor reads their results.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_nms";

// Next free L2 address, shared by the allocating steps. Until an entry sets it, it is all ones,
// which the check in nodechip_hard_nms_v2 refuses.
uint64_t l2_sram_sp = ~0ull;
int32_t nms_vec_face_demo_mode = 0;

namespace qk::nms {

namespace {

constexpr const char *kHeaderPath = "firmware_core/include/nodechip_nms";
// The rounded matrix at this limit takes 40000 x 40000 = 1,600,000,000 bytes, which
// mask_buffer_addr has to provide.
constexpr uint32_t kHardLimit = 40000;
// 22500 rounds up to 22512, so the FP32 matrix at this limit takes 4 x 22512 x 22512 =
// 2,027,160,576 bytes of the caller's buffer.
constexpr uint32_t kSoftLimit = 22500;
// 1400 rounds up to 1408, and 1408 x 1408 bytes are 1,982,464.
constexpr uint32_t kHardL2Matrix = 1400;  // largest n whose byte matrix stays in L2
// 350 rounds up to 352; at the 16 bytes a pair that soft mode reserves, that is again 1,982,464
// bytes.
constexpr uint32_t kSoftL2Matrix = 350;   // largest n whose FP32 matrix stays in L2
constexpr uint32_t kRowSlice = 512;
constexpr uint32_t kColBlock = 1024;

uint64_t l2_end() { return tpu_l2_sram_get_start_addr() + (uint64_t)(int64_t)tpu_l2_sram_size(); }
uint64_t lane_size() { return (uint64_t)tpu_local_mem_size_per_npu(); }

// The first member tells the select command how to read the second: 0 for a local address, 1 for
// the raw bits of a constant.
select_operand_t tensor_op(local_addr_t a) { return {0, a}; }
select_operand_t const_op(scalar_t s) { return {1, s.u32}; }

// A plan check: the request form under the switch; without it the same
// text in the unconditional form, since the plan is the memory at stake.
void plan_check(bool ok, const char *func, int line, const char *expr) {
    // A failed check does not come back to the caller, so code after a plan_check may rely on its
    // condition. The callers compare with a strict "<": a run ending exactly at the end of the
    // memory is refused too.
    if (ok) return;
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(QK_SRC_PATH, line, func, expr);
    ::qk::fatal_assert(QK_SRC_PATH, func, line, expr, "none.");
}

// Bump allocation from l2_sram_sp: start rounded up to 64.
uint64_t l2_alloc(uint64_t size) {
    // Starting on a 64-byte boundary keeps two runs out of one cache line, so invalidating one
    // cannot drop data of its neighbour. With the pointer at 100, a 40-byte run is placed at 128
    // and leaves the pointer at 168. Nothing is checked here; the caller must test the end of the
    // run.
    const uint64_t at = align_up_u64(l2_sram_sp, 64);
    l2_sram_sp = at + size;
    return at;
}

// Host view of a run of L2 SRAM that the layer's own plan placed.
uint8_t *l2_view(global_addr_t addr) { return (uint8_t *)tpu_l2_sram_addr(addr); }

// Needed before the processor reads what an engine wrote, or it may see stale cache contents. The
// range grows to whole 64-byte lines: address 100 with size 10 becomes the line from 64 to 127.
void invalidate_run(global_addr_t addr, uint64_t size) {
    const uint64_t start = addr & ~63ull;
    tpu_invalidate_cache(start, align_up_u64(addr + size - start, 64));
}
// Needed after the processor wrote data that a copy command will read, since the command sees
// memory and not the cache. Rounding is the same as in invalidate_run.
void flush_run(global_addr_t addr, uint64_t size) {
    const uint64_t start = addr & ~63ull;
    tpu_flush_cache(start, align_up_u64(addr + size - start, 64));
}

// Per-lane bytes of m values as (1, ceil(m / V), 1, V), V = min(m, 16).
struct plane_dims {
    int v, c;
    uint32_t bytes;
};
// Sixteen values fill one channel and channels are spread over 64 lanes. For m = 1000 this gives v
// = 16, c = 63 and 64 bytes per lane; for m = 10 it gives v = 10, c = 1 and again 64 bytes,
// because a channel is padded to 16 values. Zero is planned as one value, so no extent becomes 0.
plane_dims plane_of(uint32_t m) {
    plane_dims p;
    p.v = (int)(m < 16 ? (m ? m : 1) : 16);
    p.c = (int)ceil_div_u64(m ? m : 1, (uint64_t)p.v);
    p.bytes = (uint32_t)(ceil_div_u64((uint64_t)p.c, 64) * align16((uint64_t)p.v) * 4);
    return p;
}

// The processor writes the kept count word at the output, after checking
// that the word lies inside global memory.
void write_count_word(global_addr_t output, int32_t k, const char *func) {
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t size = qk::global_mem_size();
    // The start is compared first and the rest uses differences, so an address near the top of the
    // 64-bit range cannot wrap around and pass.
    const bool inside = output >= start && output - start <= size && size - (output - start) >= 4;
    QK_ASSERT_AT(inside, func, __LINE__, "output_addr + sizeof(int) <= global memory end",
                 "none.");
    int32_t *word = (int32_t *)tpu_global_mem_addr(output);
    memcpy(word, &k, 4);
    tpu_flush_cache(output & ~63ull, 64);
}

// Walks the keep bits over positions 0..n-1 and copies the kept boxes with
// their scores to output + 4, in 1024-record slices staged in L2; then the
// count word. Returns the kept count.
int32_t write_kept_records(global_addr_t output, global_addr_t slice, global_addr_t keep_bits,
                           global_addr_t boxes, global_addr_t scores, uint32_t n,
                           const char *func) {
    // The engines wrote these three runs behind the processor's cache, so the cached lines are
    // dropped before the first read.
    invalidate_run(keep_bits, ceil_div_u64(n, 8));
    invalidate_run(boxes, (uint64_t)n * 16);
    invalidate_run(scores, (uint64_t)n * 4);
    const uint8_t *bits = l2_view(keep_bits);
    const uint8_t *box = l2_view(boxes);
    const uint8_t *score = l2_view(scores);
    const global_addr_t staged = slice + offsetof(nms_out_slice_t, boxes);
    uint8_t *rec = l2_view(staged);
    const uint32_t rec_bytes = sizeof(nms_box_t);
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Position i is bit i & 7 of byte i >> 3, lowest bit first; position 13 is bit 5 of byte
        // 1.
        if (!((bits[i >> 3] >> (i & 7)) & 1)) continue;
        // k counts all kept records, while the slot wraps within the slice, so a full slice must
        // have been copied out before the next record overwrites slot 0.
        uint8_t *r = rec + (uint64_t)(k % NMS_OUT_SLICE_BOXES) * rec_bytes;
        memcpy(r, box + (uint64_t)i * 16, 16);
        memcpy(r + 16, score + (uint64_t)i * 4, 4);
        k++;
        if (k % NMS_OUT_SLICE_BOXES == 0) {
            // The flush has to come before the copy, which reads L2 directly. pack_info_to_l2
            // polls before it returns, so the slots can be refilled at once.
            flush_run(staged, (uint64_t)NMS_OUT_SLICE_BOXES * rec_bytes);
            pack_info_to_l2(staged, output + 4 + (uint64_t)rec_bytes * (k - NMS_OUT_SLICE_BOXES),
                            NMS_OUT_SLICE_BOXES * rec_bytes);
        }
    }
    // The partial slice goes behind the full ones: k = 2500 with slices of 1024 leaves 452
    // records, written from record 2048 on. An exact multiple leaves nothing to do, and k = 0
    // writes just the count word.
    const uint32_t rest = k % NMS_OUT_SLICE_BOXES;
    if (rest) {
        flush_run(staged, (uint64_t)rest * rec_bytes);
        pack_info_to_l2(staged,
                        output + 4 + (uint64_t)rec_bytes * NMS_OUT_SLICE_BOXES *
                                         (k / NMS_OUT_SLICE_BOXES),
                        rest * rec_bytes);
    }
    write_count_word(output, (int32_t)k, func);
    return (int32_t)k;
}

// The per-lane plan of hard and soft mode for one row slice.
struct pair_plan {
    // p_col and p_row are the bytes per lane of one value of the column and row boxes; o is the
    // size of one all-pairs plane. The members after them are byte offsets into lane memory, in
    // ascending order.
    uint32_t p_col, p_row, o;
    uint32_t mask_slice, local_xy, local_xy_loop, xy, wh, local_area, local_area_loop;
    uint32_t tail;  // first byte after the shared part
};

// Offsets shared by both modes; hard mode puts a mask slice of P_col first.
pair_plan make_plan(uint32_t n, uint32_t m, bool mask_slice_first) {
    // With 512 rows and 1024 columns both box planes are 64 bytes and o = 512 x 64 = 32768. Hard
    // mode then gets local_xy = 64, local_xy_loop = 320, xy = 576, wh = 66112, local_area =
    // 131648, local_area_loop = 131776 and tail = 131904; soft mode lies 64 bytes lower.
    pair_plan p = {};
    const plane_dims col = plane_of(n < kColBlock ? n : kColBlock);
    const plane_dims row = plane_of(m);
    p.p_col = col.bytes;
    p.p_row = row.bytes;
    p.o = (uint32_t)((uint64_t)row.c * row.v * col.bytes);
    p.mask_slice = 0;
    p.local_xy = mask_slice_first ? p.p_col : 0;
    // Boxes take four planes, one per coordinate. The areas below take two, because
    // caculate_area_vec keeps the height in a second plane.
    p.local_xy_loop = p.local_xy + 4 * p.p_col;
    p.xy = p.local_xy_loop + 4 * p.p_row;
    p.wh = p.xy + 2 * p.o;
    p.local_area = p.wh + 2 * p.o;
    p.local_area_loop = p.local_area + 2 * p.p_col;
    p.tail = p.local_area_loop + 2 * p.p_row;
    return p;
}

// Side a is the row slice and side b the column block. Lengths are rounded up to whole channels,
// so 20 rows become 32; the surplus pairs are computed as padding and dropped when the results are
// stored.
pair_dims dims_of(uint32_t n, uint32_t m, const pair_plan &p) {
    const plane_dims col = plane_of(n < kColBlock ? n : kColBlock);
    const plane_dims row = plane_of(m);
    return {row.c * row.v, row.v, col.c * col.v, col.v, (int)p.p_row, (int)p.p_col};
}

// The overlap steps of one row slice against one column block: intersection
// in wh, row and column areas. Column boxes are loaded unless already there.
void pair_geometry(const pair_plan &p, const pair_dims &d, global_addr_t sorted_boxes,
                   uint32_t block, bool load_block, bool no_plus_one) {
    dim4 shape;
    if (load_block)
        move_prop_global_to_local(sorted_boxes + (uint64_t)block * kColBlock * 16,
                                  (uint32_t)d.b_len, 4, p.local_xy, &shape, DT_FP32);
    // Both calls pass plane 0 and so derive the distance between the two planes from d; it equals
    // p.o, the distance make_plan reserved.
    caculate_xy_vec(p.xy, 0, p.local_xy_loop, p.local_xy, d);
    caculate_wh_vec(p.wh, p.xy, 0, p.local_xy_loop, p.local_xy, d, no_plus_one);
    // The product overwrites the width plane. After this p.wh holds the intersection, and p.xy is
    // free, which both modes use as work space.
    caculate_area_intersec_vec(p.wh, p.wh, 0, d);
    const dim4 col_shape = {1, (d.b_len + d.b_w - 1) / d.b_w, 1, d.b_w};
    const dim4 row_shape = {1, (d.a_len + d.a_w - 1) / d.a_w, 1, d.a_w};
    caculate_area_vec(p.local_xy, d.b_plane, &col_shape, p.local_area, no_plus_one);
    caculate_area_vec(p.local_xy_loop, d.a_plane, &row_shape, p.local_area_loop, no_plus_one);
}

// The staging slice and the keep bits, allocated after the matrix.
void alloc_output_staging(uint32_t n, const char *fn, global_addr_t *slice,
                          global_addr_t *part_mask) {
    // Called last among the L2 allocations, so the staging area and keep bits follow the matrix
    // when that is in L2 and the sorted scores otherwise.
    const uint64_t end = l2_end();
    *slice = l2_alloc(sizeof(nms_out_slice_t));
    plan_check(*slice + sizeof(nms_out_slice_t) < end, fn, __LINE__,
               "(output_proposal_l2_addr + sizeof(nms_out_slice_t)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    *part_mask = l2_alloc(ceil_div_u64(n, 8));
    plan_check(*part_mask + ceil_div_u64(n, 8) < end, fn, __LINE__,
               "(part_mask + ceiling_func(proposal_size, 8) * sizeof(char)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
}

// The local plan of one row slice up to the row areas, shared by both modes.
void check_pair_plan(const pair_plan &p, const char *fn) {
    // The factors are 64-bit, so the sums are compared without wrapping at 32 bits. Each check
    // covers the end of one area, start plus size, and the parts that follow tail are checked by
    // the two modes themselves.
    const uint64_t lane = lane_size();
    plan_check(p.local_xy_loop + 4ull * p.p_row < lane, fn, __LINE__,
               "(local_xy_loop + (u32)local_xy_data_loop_offset * 4) < "
               "(u32)tpu_local_mem_size_per_npu()");
    plan_check(p.xy + 2ull * p.o < lane, fn, __LINE__,
               "(xy + (u32)xy_data_offset * 2) < (u32)tpu_local_mem_size_per_npu()");
    plan_check(p.wh + 2ull * p.o < lane, fn, __LINE__,
               "(wh + (u32)wh_data_offset * 2) < (u32)tpu_local_mem_size_per_npu()");
    plan_check(p.local_area + 2ull * p.p_col < lane, fn, __LINE__,
               "(local_area + (u32)local_area_offset * 2) < (u32)tpu_local_mem_size_per_npu()");
    plan_check(p.local_area_loop + 2ull * p.p_row < lane, fn, __LINE__,
               "(local_area_loop + (u32)local_area_loop_offset * 2) < "
               "(u32)tpu_local_mem_size_per_npu()");
}

// ---- soft NMS weights ----------------------------------------------------------------

void nodechip_soft_nms_caculate_overlap(local_addr_t inter, local_addr_t row_area,
                                        local_addr_t col_area, local_addr_t scratch,
                                        const dim4 *shape, local_addr_t overlap, float sigma,
                                        float unused, local_addr_t weight, local_addr_t work,
                                        const pair_dims &d, uint32_t method) {
    (void)unused;
    // The buffers change meaning from step to step: scratch holds the area sum, weight the union,
    // then scratch the union minus the intersection. Areas 60 and 65 with intersection 25 give
    // 125, 100 and 75, so the quotient is 0.75 and the IoU 0.25.
    tpu_bdc_fp_vc_add(scratch, row_area, col_area, d.a_len, d.b_len, d.a_w, d.b_w, DT_FP32);
    // IoU = 1 - (union - inter) / union: the engine's iterative division gives
    // x / x = 1 - 2^-23, which would leave identical boxes a weight of 1.2e-7
    // instead of 0; the difference union - inter is exact there.
    tpu_bdc_fp_sub(weight, scratch, inter, shape, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(scratch, weight, inter, shape, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp32_div(overlap, scratch, weight, shape, nullptr, nullptr, nullptr);
    tpu_bdc_fp_C_sub(overlap, overlap, f32(1.0f), shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(overlap, overlap, f32(1.0f), shape, nullptr, nullptr, DT_FP32);
    if (method == 0) {
        // Linear weight 1 - IoU: an IoU of 0.25 multiplies a score by 0.75, and a disjoint pair
        // keeps 1.
        tpu_bdc_fp_C_sub(weight, overlap, f32(1.0f), shape, nullptr, nullptr, DT_FP32);
        return;
    }
    // Gaussian: exp(-IoU^2 / sigma) by the table method.
    tpu_bdc_fp_mul(weight, overlap, overlap, shape, nullptr, nullptr, nullptr, DT_FP32);
    // The overlap plane is reused for the exponent. An IoU of 0.25 with sigma 0.5 gives 0.0625 /
    // -0.5 = -0.125 and a weight of about 0.88.
    tpu_bdc_fp32_div_C(overlap, weight, -sigma, shape, nullptr, nullptr);
    // The area difference in scratch is no longer needed, so the coefficients, the table at byte
    // 128 and the first work buffer from byte 896 on take its place.
    tpu_bdc_load_fp32_exp_coeff(scratch);
    tpu_bdc_load_fp32_exp_table(scratch + 128);
    const local_addr_t work0 = (local_addr_t)align_up_u64(scratch + 128 + 4 * 192, 64);
    tpu_bdc_fp32_exp(weight, overlap, work0, work, scratch, scratch + 128, shape);
}

}  // namespace

// ---- shared steps --------------------------------------------------------------------

void nodechip_nms_sort(global_addr_t input_addr, uint32_t box_num, uint32_t proposal_size,
                       uint8_t separate_flag, global_addr_t boxes_addr,
                       global_addr_t scores_addr, global_addr_t *box_addr_out,
                       global_addr_t *score_addr_out, global_addr_t *index_addr_out,
                       int double_score) {
    // Reserves the results first and the temporary inputs last, so that one pointer reset at the
    // end frees the temporaries. All runs are checked before the first command is issued.
    const uint64_t end = l2_end();
    const uint64_t n16 = align16(box_num);
    *box_addr_out = l2_alloc((uint64_t)box_num * 16);
    plan_check(*box_addr_out + (uint64_t)box_num * 16 < end, __func__, __LINE__,
               "(*box_addr_out + box_num * 4 * tpu_data_type_size(dtype)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    *score_addr_out = l2_alloc(n16 * 4 * (double_score ? 2 : 1));
    if (double_score)
        plan_check(*score_addr_out + n16 * 4 * 2 < end, __func__, __LINE__,
                   "(*score_addr_out + ((box_num + tpu_eu_num(DT_FP32) - 1) / "
                   "tpu_eu_num(DT_FP32)) * tpu_eu_num(DT_FP32) * tpu_data_type_size(dtype) * 2) "
                   "< tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    else
        plan_check(*score_addr_out + n16 * 4 < end, __func__, __LINE__,
                   "(*score_addr_out + ((box_num + tpu_eu_num(DT_FP32) - 1) / "
                   "tpu_eu_num(DT_FP32)) * tpu_eu_num(DT_FP32) * tpu_data_type_size(dtype)) < "
                   "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    // Marks what survives the call: sorted boxes and sorted scores. The indices and the two input
    // copies lie above it, so they last only until the next allocation.
    const uint64_t scores_end = l2_sram_sp;
    *index_addr_out = l2_alloc((uint64_t)box_num * 4);
    plan_check(*index_addr_out + (uint64_t)box_num * 4 < end, __func__, __LINE__,
               "(*index_addr_out + box_num * tpu_data_type_size(dtype)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    const global_addr_t bbox_input_addr = l2_alloc((uint64_t)box_num * 16);
    plan_check(bbox_input_addr + (uint64_t)box_num * 16 < end, __func__, __LINE__,
               "(bbox_input_addr + box_num * 4 * tpu_data_type_size(dtype)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    const global_addr_t score_input_addr = l2_alloc((uint64_t)box_num * 4);
    plan_check(score_input_addr + (uint64_t)box_num * 4 < end, __func__, __LINE__,
               "(score_input_addr + box_num * tpu_data_type_size(dtype)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    plan_check(l2_sram_sp < end, __func__, __LINE__,
               "l2_sram_sp < (tpu_l2_sram_get_start_addr() + tpu_l2_sram_size())");

    // Scores are cleared up to the next multiple of 16, because soft mode hands the engine the
    // rounded length and the padding positions need a defined score.
    const dim4 zero_shape = {1, 1, 1, (int)n16};
    tpu_gdma_set_C_system(*score_addr_out, f32(0.0f), &zero_shape, nullptr, DT_FP32);
    // An interleaved record is five floats, four coordinates and then the score. Box 3 starts at
    // float 15: floats 15 to 18 go to 12 to 15 of the box copy, and float 19 becomes score 3.
    if (!separate_flag) {
        const dim4 box_shape = {1, (int)box_num, 4, 1};
        const dim4 src_stride = {5 * (int)box_num, 5, 1, 1};
        const dim4 dst_stride = {4 * (int)box_num, 4, 1, 1};
        tpu_gdma_cpy_S2S(bbox_input_addr, input_addr, &box_shape, &dst_stride, &src_stride,
                         DT_FP32);
        const dim4 score_shape = {1, (int)box_num, 1, 1};
        const dim4 score_src = {5 * (int)box_num, 5, 1, 1};
        const dim4 score_dst = {(int)box_num, 1, 1, 1};
        tpu_gdma_cpy_S2S(score_input_addr, input_addr + 16, &score_shape, &score_dst, &score_src,
                         DT_FP32);
    } else {
        tpu_gdma_system_cpy(bbox_input_addr, boxes_addr, 4 * box_num, DT_FP32);
        tpu_gdma_system_cpy(score_input_addr, scores_addr, box_num, DT_FP32);
    }
    // The sort reads the copies made above, so they have to be complete first. The gather in turn
    // needs the finished indices, hence the wait between the two.
    tpu_poll();
    tpu_hau_sort_natural_index(*score_addr_out, *index_addr_out, score_input_addr,
                               (int)proposal_size, (int)box_num, 1, DT_FP32);
    tpu_hau_poll();
    // Fetches one line of four floats per sorted index, which puts box i next to score i. The
    // range end is inclusive, hence proposal_size - 1.
    tpu_hau_line_gather(*box_addr_out, bbox_input_addr, *index_addr_out, 0, (int)proposal_size,
                        4, (int)proposal_size, 0, (int)proposal_size - 1, DT_FP32, 0);
    tpu_hau_poll();
    l2_sram_sp = scores_end;
}

void move_prop_global_to_local(global_addr_t src, uint32_t m, int values, local_addr_t dst,
                               dim4 *shape, data_type_t dtype) {
    // Turns interleaved records into one plane per value: float j of record i lands in batch j,
    // channel i / 16, position i % 16 when m is at least 16. A run of 1000 boxes moves as 63 x 16
    // = 1008, the last 8 being padding. Batches lie plane_of(m).bytes apart in each lane, the step
    // the geometry functions use to reach a coordinate.
    const plane_dims pd = plane_of(m);
    *shape = {values, pd.c, 1, pd.v};
    const dim4 src_stride = {1, values * pd.v, values * pd.v, values};
    tpu_gdma_cpy_S2L(dst, src, shape, nullptr, &src_stride, dtype);
    tpu_poll();
}

// Each row is a batch that holds all its columns in the layout of the column boxes, so 512 rows by
// 1024 columns give {512, 64, 1, 16}.
dim4 pair_shape(const pair_dims &d) { return {d.a_len, (d.b_len + d.b_w - 1) / d.b_w, 1, d.b_w}; }

// The all-pairs tensor seen as one long row per lane: every row of a lane's
// channels lies back to back there, so element-wise steps run over a few
// long rows instead of a_len x C short ones (padding elements included).
dim4 pair_flat_shape(const pair_dims &d) {
    // For {512, 64, 1, 16} the result is {1, 64, 1, 8192}: 512 rows of 16 values back to back in
    // each of 64 lanes. This holds only for planes without gaps between rows, as the all-pairs
    // commands lay them out.
    const dim4 s = pair_shape(d);
    const int lanes = s.c < 64 ? s.c : 64;
    return {1, lanes, 1, (int)((uint64_t)s.n * ceil_div_u64((uint64_t)s.c, 64) * align16((uint64_t)s.w))};
}

// Bytes per lane of one all-pairs plane: a_len rows of the column layout.
int pair_plane_bytes(const pair_dims &d) {
    // Must agree with the o that make_plan computes, since the callers that pass plane 0 rely on
    // this value for the second plane; 512 rows of 64 bytes give 32768.
    const dim4 s = pair_shape(d);
    return (int)((uint64_t)s.n * ceil_div_u64((uint64_t)s.c, 64) * align16((uint64_t)s.w) * 4);
}

// Takes the larger of the first two coordinates for every pair, which is the near corner of the
// intersection. Plane 0 receives the first coordinate and the plane o bytes on the second. Boxes
// (0, 0, 9, 9) and (5, 5, 14, 14) give (5, 5).
void caculate_xy_vec(local_addr_t xy, int xy_plane, local_addr_t a_boxes, local_addr_t b_boxes,
                     const pair_dims &d) {
    const int o = xy_plane ? xy_plane : pair_plane_bytes(d);
    tpu_bdc_vc_max(xy, a_boxes, b_boxes, d.a_len, d.b_len, d.a_w, d.b_w, DT_FP32);
    tpu_bdc_vc_max(xy + o, a_boxes + d.a_plane, b_boxes + d.b_plane, d.a_len, d.b_len, d.a_w,
                   d.b_w, DT_FP32);
}

void caculate_wh_vec(local_addr_t wh, local_addr_t xy, int plane, local_addr_t a_boxes,
                     local_addr_t b_boxes, const pair_dims &d, bool no_plus_one) {
    const dim4 s = pair_flat_shape(d);
    const int o = plane ? plane : pair_plane_bytes(d);
    // Pass 0 yields the width from coordinates 2 and 0, pass 1 the height from 3 and 1. For the
    // far corner (9, 9) and the near corner (5, 5) each extent is 4, or 5 when the end pixel
    // counts. Clamping must come before the product, or two negative extents of disjoint boxes
    // would multiply to a positive area.
    for (int k = 0; k < 2; k++) {
        const local_addr_t w = wh + k * o, x = xy + k * o;
        tpu_bdc_vc_min(w, a_boxes + (2 + k) * d.a_plane, b_boxes + (2 + k) * d.b_plane, d.a_len,
                       d.b_len, d.a_w, d.b_w, DT_FP32);
        tpu_bdc_fp_sub(w, w, x, &s, nullptr, nullptr, nullptr, DT_FP32);
        if (!no_plus_one) tpu_bdc_fp_add_C(w, w, f32(1.0f), &s, nullptr, nullptr, DT_FP32);
        // Negative extents become 0 (one maximum with 0 instead of a 0/1 mask
        // and a product: the same values, a product's -0 aside).
        tpu_bdc_max_C(w, w, f32(0.0f), &s, nullptr, nullptr, DT_FP32);
    }
}

void caculate_area_intersec_vec(local_addr_t inter, local_addr_t wh, int plane,
                                const pair_dims &d) {
    const dim4 s = pair_flat_shape(d);
    const int o = plane ? plane : pair_plane_bytes(d);
    // inter may be the same address as wh: the width plane is overwritten by the product element
    // by element.
    tpu_bdc_fp_mul(inter, wh, wh + o, &s, nullptr, nullptr, nullptr, DT_FP32);
}

// dst needs two planes of plane_stride bytes: the width goes to the first, the height to the
// second, and the product replaces the width. no_plus_one must match the one used for the
// intersection, or the IoU mixes two measures. Box (0, 0, 9, 9) has area 100 with the added pixel
// and 81 without.
void caculate_area_vec(local_addr_t boxes, int plane_stride, const dim4 *shape,
                       local_addr_t dst, bool no_plus_one) {
    tpu_bdc_fp_sub(dst, boxes + 2 * plane_stride, boxes, shape, nullptr, nullptr, nullptr,
                   DT_FP32);
    tpu_bdc_fp_sub(dst + plane_stride, boxes + 3 * plane_stride, boxes + plane_stride, shape,
                   nullptr, nullptr, nullptr, DT_FP32);
    if (!no_plus_one) {
        tpu_bdc_fp_add_C(dst, dst, f32(1.0f), shape, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_add_C(dst + plane_stride, dst + plane_stride, f32(1.0f), shape, nullptr,
                         nullptr, DT_FP32);
    }
    tpu_bdc_fp_mul(dst, dst, dst + plane_stride, shape, nullptr, nullptr, nullptr, DT_FP32);
}

void caculate_mask_merge_vec(local_addr_t mask, local_addr_t inter, local_addr_t a_area,
                             local_addr_t b_area, local_addr_t work, const pair_dims &d,
                             float threshold) {
    const dim4 s = pair_flat_shape(d);
    // work goes from area sum to union to IoU. Two boxes of area 100 with intersection 25 give
    // 200, 175 and about 0.143.
    tpu_bdc_fp_vc_add(work, a_area, b_area, d.a_len, d.b_len, d.a_w, d.b_w, DT_FP32);
    tpu_bdc_fp_sub(work, work, inter, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp32_div(work, inter, work, &s, nullptr, nullptr, nullptr);
    const select_operand_t iou = tensor_op(work), thr = const_op(f32(threshold)),
                           zero = const_op(u32(0)), one = const_op(u32(1));
    // Writes 0 where the IoU is above the threshold and 1 elsewhere, so an IoU equal to the
    // threshold still keeps the box. The values are 32 bits wide; save_local_mask narrows them.
    tpu_bdc_greater_select(mask, &iou, &thr, &zero, &one, &s, DT_FP32, DT_INT32);
    tpu_poll();
}

void save_local_mask(local_addr_t src, uint32_t n, uint32_t row_offset, uint32_t block,
                     uint32_t m, const pair_dims &d, global_addr_t dst, data_type_t dtype) {
    const uint64_t n16 = align16(n);
    // The last column block is computed at full width and trimmed here. For n = 1500, block 1 has
    // 476 valid columns, stored as 480, which is 30 channels instead of 64.
    const uint32_t last = (uint32_t)ceil_div_u64(n, kColBlock) - 1;
    const uint32_t cols = block == last ? n - kColBlock * block : kColBlock;
    const uint32_t channels_all = (uint32_t)ceil_div_u64((uint64_t)d.b_len, (uint64_t)d.b_w);
    uint32_t channels = (uint32_t)ceil_div_u64(align16(cols), (uint64_t)d.b_w);
    // Needed below 16 boxes: n = 10 has channels of 10 values, and rounding 10 columns up to 16
    // would ask for two channels where only one exists.
    if (channels > channels_all) channels = channels_all;
    const int esize = tpu_data_type_size(dtype);
    // Local strides are worked out in bytes, since the pairs occupy 32-bit slots whatever dtype is
    // stored, and are then divided by the element size.
    const uint64_t c_stride_bytes = align16((uint64_t)d.b_w) * 4;
    const uint64_t n_stride_bytes = ceil_div_u64(channels_all, 64) * c_stride_bytes;
    const dim4 shape = {(int)m, (int)channels, 1, d.b_w};
    // Source strides in elements of dtype; a byte store reads the low byte
    // of each 32-bit value.
    const dim4 src_stride = {(int)(n_stride_bytes / esize), (int)(c_stride_bytes / esize), 1,
                             4 / esize};
    // Rows of the matrix are n16 elements apart and each channel continues its row b_w elements
    // further on, so the planes become an ordinary row-major matrix.
    const dim4 dst_stride = {(int)n16, d.b_w, d.b_w, 1};
    // With n = 1500 as bytes, row 512 of block 1 starts at 512 x 1504 + 1024 = 771072.
    const global_addr_t at = dst + ((uint64_t)row_offset * n16 + (uint64_t)kColBlock * block) * esize;
    tpu_gdma_cpy_L2S(at, src, &shape, &dst_stride, &src_stride, dtype);
    tpu_poll();
}

// A byte copy in either direction that returns only once it is done, so the source may be reused
// at once. The length must stay below 65536, which limits how large a staged slice may be.
void pack_info_to_l2(global_addr_t src, global_addr_t dst, uint32_t len) {
    QK_ASSERT_AT(len < (1u << 16), "pack_info_to_l2", __LINE__, "len < (1 << 16)", "none.");
    tpu_gdma_system_cpy(dst, src, len, DT_UINT8);
    tpu_poll();
}

void move_mask_merge_to_ddr_vec(local_addr_t src, int n_stride, global_addr_t dst,
                                const dim4 *shape, data_type_t dtype) {
    dim4 dst_stride;
    // All strides but the one between batches are packed; n_stride then leaves room between
    // batches, so that each can be one stretch of a wider row. It is counted in elements of dtype.
    tpu_continuous_stride(&dst_stride, shape);
    dst_stride.n = n_stride;
    tpu_gdma_cpy_L2S(dst, src, shape, &dst_stride, nullptr, dtype);
    tpu_poll();
}

}  // namespace qk::nms

using namespace qk::nms;

// ---- hard NMS --------------------------------------------------------------------------

void nodechip_hard_nms(global_addr_t input_addr, global_addr_t output_addr,
                       global_addr_t mask_buffer_addr, global_addr_t index_addr,
                       uint32_t box_num, uint32_t proposal_size, float threshold,
                       float unused_float, uint8_t separate_flag, uint32_t unused,
                       global_addr_t boxes_addr, global_addr_t scores_addr, int32_t *count) {
    (void)index_addr;
    (void)unused_float;
    (void)unused;
    // Resetting here lets the function be called directly as well as through nodechip_nms; L2
    // contents placed earlier through this pointer are given up.
    l2_sram_sp = tpu_l2_sram_get_start_addr();
    // The face-demo switch: what the masks would come from is not defined, so
    // nothing is issued and output and count stay as they are.
    if (nms_vec_face_demo_mode) return;
    const uint32_t n = proposal_size;
    // The signed view also catches values with the top bit set, which would otherwise pass as huge
    // counts.
    if ((int32_t)n < 1) {
        *count = 0;
        return;
    }
    QK_ASSERT_AT(n <= kHardLimit, "nodechip_hard_nms", __LINE__, "proposal_size <= (40000)",
                 "none.");
    // Separate box and score arrays also switch to extents without the added pixel, in the
    // intersection and the areas alike.
    const bool no_plus_one = separate_flag != 0;
    global_addr_t sorted_boxes, sorted_scores, sorted_index;
    nodechip_nms_sort(input_addr, box_num, n, separate_flag, boxes_addr, scores_addr,
                      &sorted_boxes, &sorted_scores, &sorted_index, 0);

    const uint64_t lane = lane_size();
    const uint64_t end = l2_end();
    const char *fn = "nodechip_hard_nms";
    // The largest row slice is planned up front. The column offsets depend on n alone, so these
    // two checks hold for every later slice.
    pair_plan first = make_plan(n, n < kRowSlice ? n : kRowSlice, true);
    plan_check(first.mask_slice + (uint64_t)first.p_col < lane, fn, __LINE__,
               "(mask_slice + (u32)local_xy_data_offset) < (u32)tpu_local_mem_size_per_npu()");
    plan_check(first.local_xy + 4ull * first.p_col < lane, fn, __LINE__,
               "(local_xy + (u32)local_xy_data_offset * 4) < (u32)tpu_local_mem_size_per_npu()");

    const uint64_t n16 = align16(n);
    // The matrix is in the caller's buffer unless it is small enough for L2, and must then hold
    // n16 x n16 bytes.
    global_addr_t all_mask = mask_buffer_addr;
    if (n <= kHardL2Matrix) {
        all_mask = l2_alloc(n16 * n16);
        plan_check(all_mask + n16 * n16 < end, fn, __LINE__,
                   "(all_mask + (((proposal_size + tpu_eu_num(DT_FP32) - 1) / "
                   "tpu_eu_num(DT_FP32))) * tpu_eu_num(DT_FP32) * (((proposal_size + "
                   "tpu_eu_num(DT_FP32) - 1) / tpu_eu_num(DT_FP32))) * tpu_eu_num(DT_FP32)) < "
                   "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    }
    global_addr_t slice, part_mask;
    alloc_output_staging(n, fn, &slice, &part_mask);

    const uint32_t blocks = (uint32_t)ceil_div_u64(n, kColBlock);
    for (uint32_t r = 0; r < n; r += kRowSlice) {
        const uint32_t m = n - r < kRowSlice ? n - r : kRowSlice;
        const pair_plan p = make_plan(n, m, true);
        const uint32_t mask_merge = p.tail;
        check_pair_plan(p, fn);
        plan_check(mask_merge + (uint64_t)p.o < lane, fn, __LINE__,
                   "(local_mask_merge + (u32)local_mask_merge_offset) < "
                   "(u32)tpu_local_mem_size_per_npu()");
        // The row boxes are loaded once per slice and stay in place while the column blocks change
        // beside them.
        dim4 shape;
        move_prop_global_to_local(sorted_boxes + (uint64_t)r * 16, m, 4, p.local_xy_loop, &shape,
                                  DT_FP32);
        const pair_dims d = dims_of(n, m, p);
        // Starts at the block that contains the diagonal: row r only has to judge boxes sorted
        // after it. For r = 1536 that is block 1, and block 0 of these rows is left unwritten in
        // the matrix.
        for (uint32_t b = r / kColBlock; b < blocks; b++) {
            // With a single block the column boxes of the first slice are still in local_xy, since
            // no later step writes there. With several blocks each load replaces the previous one,
            // so they are fetched again.
            const bool load = !(blocks == 1 && r > 0);
            pair_geometry(p, d, sorted_boxes, b, load, no_plus_one);
            // p.wh holds the intersection by now, and p.xy serves as work space because the corner
            // coordinates are used up.
            caculate_mask_merge_vec(mask_merge, p.wh, p.local_area_loop, p.local_area, p.xy, d,
                                    threshold);
            save_local_mask(mask_merge, n, r, b, m, d, all_mask, DT_UINT8);
        }
    }

    // Runs after the last save_local_mask, whose poll guarantees that the matrix is stored. Matrix
    // width and count are the rounded n16, the same row stride that save_local_mask used.
    tpu_hau_hard_nms(part_mask, all_mask, (int)n16, (int)n16);
    tpu_hau_poll();
    const int32_t k = write_kept_records(output_addr, slice, part_mask, sorted_boxes,
                                         sorted_scores, n, fn);
    *count += k;
}

// ---- soft NMS ----------------------------------------------------------------------------

void nodechip_soft_nms(global_addr_t input_addr, global_addr_t output_addr,
                       global_addr_t mask_buffer_addr, uint32_t proposal_size,
                       uint32_t soft_method, int32_t *count, float sigma,
                       float overlap_threshold, float score_threshold) {
    (void)overlap_threshold;
    const uint32_t n = proposal_size;
    if ((int32_t)n < 1) {
        *count = 0;
        return;
    }
    QK_REQ_ASSERT_AT(n <= kSoftLimit, "nodechip_soft_nms", __LINE__, "proposal_size <= (22500)");
    // An unknown method is refused before anything is issued; without the
    // switch the call does nothing, as for n = 0.
    if (soft_method > 1) {
        // Reports under the name of the weight function, which is where the method would be
        // applied.
        QK_REQ_ASSERT_AT(false, "nodechip_soft_nms_caculate_overlap", __LINE__, "0");
        *count = 0;
        return;
    }
    const uint64_t lane = lane_size();
    const uint64_t end = l2_end();
    const char *fn = "nodechip_soft_nms";
    const uint64_t n16 = align16(n);
    l2_sram_sp = align_up_u64(tpu_l2_sram_get_start_addr(), 64);
    // Allocated before the sort so that it lies below the mark to which the sort resets the
    // pointer. It keeps the sorted scores as they were before the engine ran, and the output
    // records take their scores from it, without decay.
    const global_addr_t score_back = l2_alloc(n16 * 4);
    plan_check(score_back + n16 * 4 < end, fn, __LINE__,
               "(score_addr_out_back + ((proposal_size + tpu_eu_num(DT_FP32) - 1) / "
               "tpu_eu_num(DT_FP32)) * tpu_eu_num(DT_FP32) * tpu_data_type_size(dtype)) < "
               "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    global_addr_t sorted_boxes, sorted_scores, sorted_index;
    // Box count and proposal count are equal here, so every box is ranked. The last argument
    // doubles the room behind the sorted scores.
    nodechip_nms_sort(input_addr, n, n, 0, 0, 0, &sorted_boxes, &sorted_scores, &sorted_index, 1);
    tpu_gdma_system_cpy(score_back, sorted_scores, (uint32_t)n16, DT_FP32);

    global_addr_t all_mask = mask_buffer_addr;
    if (n <= kSoftL2Matrix) {
        // Reserves 16 bytes per pair, while save_local_mask stores 4-byte factors packed from the
        // start of the run.
        all_mask = l2_alloc(16 * n16 * n16);
        plan_check(all_mask + 16 * n16 * n16 < end, fn, __LINE__,
                   "(all_mask + (((proposal_size + tpu_eu_num(DT_FP32) - 1) / "
                   "tpu_eu_num(DT_FP32))) * tpu_eu_num(DT_FP32) * tpu_data_type_size(dtype) * "
                   "(((proposal_size + tpu_eu_num(DT_FP32) - 1) / tpu_eu_num(DT_FP32))) * "
                   "tpu_eu_num(DT_FP32) * tpu_data_type_size(dtype)) < "
                   "tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    }
    global_addr_t slice, part_mask;
    alloc_output_staging(n, fn, &slice, &part_mask);

    const pair_plan first = make_plan(n, n < kRowSlice ? n : kRowSlice, false);
    plan_check(first.local_xy + 4ull * first.p_col < lane, fn, __LINE__,
               "(local_xy + (u32)local_xy_data_offset * 4) < (u32)tpu_local_mem_size_per_npu()");
    const uint32_t blocks = (uint32_t)ceil_div_u64(n, kColBlock);
    for (uint32_t r = 0; r < n; r += kRowSlice) {
        const uint32_t m = n - r < kRowSlice ? n - r : kRowSlice;
        const pair_plan p = make_plan(n, m, false);
        // Three more all-pairs planes follow the shared part. With 512 rows and 1024 columns they
        // start at 131840, 164608 and 197376.
        const uint32_t overlap = p.tail, weighting = overlap + p.o, temp = weighting + p.o;
        check_pair_plan(p, fn);
        plan_check(overlap + (uint64_t)p.o < lane, fn, __LINE__,
                   "(local_overlap + (u32)local_overlap_offset) < (u32)tpu_local_mem_size_per_npu()");
        plan_check(weighting + (uint64_t)p.o < lane, fn, __LINE__,
                   "(local_weighting_res + (u32)local_weighting_res_offset) < "
                   "(u32)tpu_local_mem_size_per_npu()");
        // The exponential's first work buffer lies 896 bytes into the scratch.
        plan_check(temp + (uint64_t)p.o + 896 < lane, fn, __LINE__,
                   "(local_area_temp + (u32)local_area_temp_offset) < "
                   "(u32)tpu_local_mem_size_per_npu()");
        dim4 shape;
        move_prop_global_to_local(sorted_boxes + (uint64_t)r * 16, m, 4, p.local_xy_loop, &shape,
                                  DT_FP32);
        const pair_dims d = dims_of(n, m, p);
        const dim4 s = pair_flat_shape(d);
        // All blocks are computed, also those left of the diagonal, so a row holds factors for
        // every column. Hard mode skips the blocks before the diagonal.
        for (uint32_t b = 0; b < blocks; b++) {
            const bool load = !(blocks == 1 && r > 0);
            pair_geometry(p, d, sorted_boxes, b, load, false);
            // The flat shape s suits the element-wise steps, while d is still needed for the sum
            // over all pairs of row and column areas. p.xy is lent as the second work buffer of
            // the exponential.
            nodechip_soft_nms_caculate_overlap(p.wh, p.local_area_loop, p.local_area, temp, &s,
                                               overlap, sigma, 0.0f, weighting, p.xy, d,
                                               soft_method);
            save_local_mask(weighting, n, r, b, m, d, all_mask, DT_FP32);
        }
    }
    // Rows n .. align16(n) - 1 belong to padding positions that the engine
    // may pick with a negative threshold: a factor of 1.0 changes no score.
    if (n16 > n) {
        // For n = 20 this fills rows 20 to 31, that is 12 rows of 32 factors, starting at byte 20
        // x 32 x 4 = 2560.
        const dim4 pad = {1, 1, (int)(n16 - n), (int)n16};
        tpu_gdma_set_C_system(all_mask + (uint64_t)n * n16 * 4, f32(1.0f), &pad, nullptr,
                              DT_FP32);
    }
    // The engine must not start before the padding rows are in memory.
    tpu_poll();
    // move_res_to_output
    tpu_hau_soft_nms(part_mask, all_mask, sorted_scores, (int)n16, (int)n16, score_threshold);
    tpu_hau_poll();
    *count = write_kept_records(output_addr, slice, part_mask, sorted_boxes, score_back, n, fn);
}

// ---- entry -------------------------------------------------------------------------------

void nodechip_hard_nms_v2(global_addr_t boxes_addr, global_addr_t scores_addr,
                          global_addr_t output_addr, uint32_t proposal_size, int32_t max_output,
                          int32_t *count, float threshold) {
    // Fails when l2_sram_sp was never set, so a direct caller has to point it into L2 first;
    // nodechip_nms does so before the dispatch.
    plan_check((l2_sram_sp + 0) < l2_end(), "nodechip_hard_nms_v2", __LINE__,
               "(src_index_l2_addr + 0) < tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    // The proposal count is passed twice, so all boxes are candidates, and max_output goes to the
    // core unchanged.
    vec_nms_core(vec_nms_layer_params(), boxes_addr, scores_addr, output_addr, proposal_size,
                 (int32_t)proposal_size, max_output, threshold, count);
}

void nodechip_nms(global_addr_t input_addr, global_addr_t output_addr, global_addr_t buffer_addr,
                  global_addr_t unused_addr, uint32_t nms_type, uint32_t proposal_size,
                  float overlap_threshold, float score_threshold, float sigma, float unused_float,
                  uint32_t soft_method, int32_t *count, uint32_t v2_flag, int32_t max_output) {
    (void)unused_addr;
    (void)unused_float;
    l2_sram_sp = tpu_l2_sram_get_start_addr();
    // Type 0 is hard mode and types 1 to 3 are soft mode, where soft_method and not the type picks
    // the weight. v2_flag matters for type 0 only, and a larger type issues nothing and leaves the
    // count alone.
    if (nms_type == 0 && v2_flag) {
        // In this form the boxes come from input_addr and the scores from buffer_addr, which is
        // the matrix buffer in the other two modes.
        nodechip_hard_nms_v2(input_addr, buffer_addr, output_addr, proposal_size, max_output,
                             count, overlap_threshold);
    } else if (nms_type == 0) {
        // Passing proposal_size as both counts ranks every box, and separate_flag 0 selects
        // interleaved records and extents with the added pixel. score_threshold lands in a
        // parameter that hard mode ignores.
        nodechip_hard_nms(input_addr, output_addr, buffer_addr, 0, proposal_size, proposal_size,
                          overlap_threshold, score_threshold, 0, proposal_size, 0, 0, count);
    } else if (nms_type <= 3) {
        nodechip_soft_nms(input_addr, output_addr, buffer_addr, proposal_size, soft_method, count,
                          sigma, overlap_threshold, score_threshold);
    }
}

int32_t qk_api_nms(const void *payload, uint32_t size) {
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_nms_t))
        ::qk::fatal_request(kHeaderPath, QK_API_NMS_SIZE_CHECK_LINE, "qk_api_nms",
                            "size == sizeof(qk_api_nms_t)");
    qk_api_nms_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    // Must start at 0: hard mode adds its kept count to this value, and the paths that return
    // early without a result leave it as it is.
    int32_t count = 0;
    nodechip_nms(api.input_addr, api.output_addr, api.buffer_addr, api.unused_addr, api.nms_type,
                 api.box_num, api.overlap_threshold, api.score_threshold, api.sigma,
                 api.unused_float, (uint32_t)api.soft_method, &count, api.v2_flag,
                 api.max_output);
    // Waits for the remaining commands, so that the host does not see the count before the output
    // is complete.
    tpu_poll();
    // The kept count for the host, before the completion is counted.
    nodechip_write_share_reg(SHARE_REG_MESSAGE_COUNT, (uint32_t)count, qk::node_index());
    return 0;
}
