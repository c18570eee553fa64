// The YOLOv5 detection outputs: the shared sort, suppression and output of
// an image and the entry for boxes that are already decoded.
#include "nodechip_yolov5_detect_out.h"

#include <string.h>

#include <algorithm>

#include "detect_scratch_alloc.h"
#include "nms_vec_core.h"
#include "nodechip_arg.h"
#include "nodechip_arg_parallel.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_seq.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "yolo_detect_common.h"

// Turns YOLOv5 network outputs into 28-byte detection records, with one count word written after
// an image is finished. One path filters the raw feature maps by confidence, gathers the passing
// cells and decodes them; the other compacts boxes that come ready decoded. Both end with L2
// arrays of class, score, x, y, w and h, which sort_and_nms_output sorts, suppresses and writes
// before finish_image advances the record position. The steps share the family's local and L2
// allocators: memory is released by rewinding to an earlier address, so the order of allocations
// decides what stays valid.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_yolov5_detect_out";

namespace qk::yolov5 {

namespace {

namespace ds = ::qk::detect_scratch;
using namespace ::qk::yolo;
constexpr ds::family_id kFamily = ds::FAMILY_YOLOV5;
// Largest number of candidates of one image that the suppression takes. The decode entry raises
// its threshold until the count fits, and the scratch offsets in sort_and_nms_output are multiples
// of this number, so they have to change together.
constexpr int32_t kNmsLimit = 12032;

// Bytes that one lane needs for the shape in the aligned layout starting at lane 0; the local
// buffers here are sized with it.
uint32_t lane_bytes(const dim4 &shape, data_type_t dtype = DT_FP32) {
    return (uint32_t)tpu_get_local_size(&shape, dtype, 0, true);
}
uint32_t local_alloc(uint32_t bytes) { return ds::local_mem_alloc(kFamily, bytes, 64); }

// A limit of the suppression plan: the request form under the switch, the
// same text unconditionally without it.
void limit_check(bool ok, const char *expr) {
    if (ok) return;
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(QK_SRC_PATH, __LINE__, "_yolov3_nms_v2", expr);
    ::qk::fatal_assert(QK_SRC_PATH, "_yolov3_nms_v2", __LINE__, expr, "none.");
}

// Centre x and y of every candidate moved by class x class_shift.
void separate_classes(const global_addr_t arrays[kQuantities], uint32_t u, int32_t class_shift) {
    // The candidates lie densely in L2 but become channels in local memory, which spreads them
    // over the lanes. The flat stride, one value per channel, maps between the two.
    const dim4 shape = {1, (int)u, 1, 1};
    const dim4 flat = {(int)u, 1, 1, 1};
    const uint32_t bytes = lane_bytes(shape);
    const local_addr_t cls = local_alloc(bytes), x = local_alloc(bytes), y = local_alloc(bytes);
    tpu_gdma_cpy_S2L(cls, arrays[0], &shape, nullptr, &flat, DT_FP32);
    tpu_gdma_cpy_S2L(x, arrays[2], &shape, nullptr, &flat, DT_FP32);
    tpu_gdma_cpy_S2L(y, arrays[3], &shape, nullptr, &flat, DT_FP32);
    // With class 3 and a shift of 640 a centre x of 100 becomes 3 x 640 + 100 = 2020. Boxes of
    // different classes then lie apart, so a single suppression pass treats the classes
    // separately. The arrays in L2 are overwritten with the moved centres.
    tpu_bdc_fp_mul_C(cls, cls, f32((float)class_shift), &shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(x, x, cls, &shape, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(y, y, cls, &shape, nullptr, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(arrays[2], x, &shape, &flat, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(arrays[3], y, &shape, &flat, nullptr, DT_FP32);
    tpu_poll();
    ds::local_mem_reset(kFamily, 0);
}

// Sorts, suppresses and writes image i's u candidates at output; returns the
// number of records written.
int32_t sort_and_nms_output(global_addr_t output, int32_t i, int32_t keep_top_k, int32_t u,
                            const global_addr_t arrays[kQuantities + 1], int32_t cross_class_nms,
                            float nms_threshold, int32_t class_shift) {
    int32_t c = 0;
    if (u >= 1) {
        // Checked before any L2 is reserved, because the plan below is laid out for at most
        // kNmsLimit candidates.
        limit_check(u <= kNmsLimit, "proposal_size <= (12032)");
        const uint32_t n = (uint32_t)u;
        // The centres move only for separated suppression; a shift of 0 would leave them as they
        // are, so that case skips the work as well.
        const bool shifted = cross_class_nms == 0 && class_shift != 0;
        if (shifted) separate_classes(arrays, n, class_shift);
        const record_area r = reserve_record_area(kFamily, n);
        tpu_poll();
        global_addr_t gathered;
        sort_into_record_area(kFamily, arrays, n, i, r, &gathered);
        // Rewinds the allocator to the address the sort handed back, so the list of kept boxes is
        // allocated from there on.
        ds::l2sram_reset(kFamily, gathered);
        const global_addr_t kept = ds::l2sram_alloc(kFamily, 28ull * n, 64);
        const global_addr_t base = qk::align_up_u64(ds::state_of(kFamily).l2sram_offset, 64);
        // The scratch of the suppression starts behind the kept list. Its offsets depend on
        // kNmsLimit: 192512, 385024 and 433152 are 16, 32 and 36 times 12032, and 48128 is 4 times
        // 12032. A new limit needs new offsets and new message texts.
        const ::qk::nms::vec_params p = sorted_centre_params(
            QK_SRC_PATH, base, kNmsLimit, "proposal_size <= (12032)",
            "gde_idx_l2_addr + (12032) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
            "tpu_l2_sram_size())",
            {192512, 385024, 433152, 437248}, {}, 48128);
        ::qk::nms::vec_nms_core(p, r.box, 0, kept, n, u, keep_top_k, nms_threshold, &c);
        // Caps the count again after the suppression, so no more than keep_top_k records are
        // written; with keep_top_k 0 the writer is not called and the image counts as empty.
        if (c > keep_top_k) c = keep_top_k;
        if (c > 0)
            write_records_processor(QK_SRC_PATH, "sort_and_nms_output", output, r, kept, n,
                                    (uint32_t)c, shifted ? class_shift : 0);
        // Releases the record area and what was allocated behind it.
        ds::l2sram_reset(kFamily, r.q);
    }
    // Rewinds to the class array of the candidates, but not below the start of L2. An image
    // without candidates passes the start address itself.
    const global_addr_t start = tpu_l2_sram_get_start_addr();
    ds::l2sram_reset(kFamily, arrays[0] > start ? arrays[0] : start);
    return c;
}

// After image b: the placeholder of an image without records, the count
// word at count_addr + 4w; w advances by k.
void finish_image(global_addr_t output, global_addr_t count_addr, int32_t *w, int32_t k) {
    // w counts records, not images. If three images give 3, 0 and 2 records, their output starts
    // at records 0, 3 and 3, because an empty image does not advance w.
    const global_addr_t at = output + 28ull * (uint64_t)*w;
    if (k == 0) {
        tpu_poll();
        write_placeholder_record(QK_SRC_PATH, "finish_image", at);
        tpu_poll();
    }
    write_count_word(QK_SRC_PATH, "finish_image", count_addr + 4ull * (uint64_t)*w, k);
    *w += k;
}

// Strided FP32 copy of n values, src_step values apart, to a dense run.
void gather_values(global_addr_t dst, global_addr_t src, uint32_t n, int src_step) {
    // Runs longer than 65535 values are split into several copies. For n = 70000 the second pass
    // starts at i0 = 65535 and copies the remaining 4465 values.
    for (uint32_t i0 = 0; i0 < n; i0 += 65535) {
        const uint32_t cnt = n - i0 < 65535 ? n - i0 : 65535;
        const dim4 shape = {1, 1, (int)cnt, 1};
        const dim4 dst_stride = {0, 0, 1, 1}, src_stride = {0, 0, src_step, 1};
        // The destination advances by i0 values but the source by i0 x src_step, since a source
        // value is followed by the other fields of its record.
        tpu_gdma_cpy_S2S(dst + 4ull * i0, src + 4ull * (uint64_t)i0 * (uint64_t)src_step, &shape,
                         &dst_stride, &src_stride, DT_FP32);
    }
}

// Objectness pre-filter of an image's N boxes: ascending positions of the
// boxes whose objectness passes, at idx; returns their number.
uint32_t objectness_filter(global_addr_t img, uint32_t N, int A, float threshold,
                           global_addr_t idx) {
    // Rounds N up to whole blocks of 1024 = 64 x 16 values, so the plane fills the 64-channel view
    // exactly. For N = 25200 this gives R = 25, padded = 25600 and a tail of 400 values.
    const int R = (int)((N + 1023) / 1024);
    const uint64_t padded = 1024ull * (uint64_t)R;
    const global_addr_t plane = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    if (padded > N) {
        const dim4 tail = {1, 1, 1, (int)(padded - N)};
        // The nonzero scan below covers the tail too. The value -1 keeps it from passing for
        // thresholds of -1 or more; otherwise positions at or beyond N would enter the index list.
        tpu_gdma_set_C_system(plane + 4ull * N, f32(-1.0f), &tail, nullptr, DT_FP32);
    }
    // Objectness is the fifth value of a box record, 16 bytes in, and records are A values apart.
    gather_values(plane, img + 16, N, A);
    tpu_poll();
    const dim4 view = {1, 64, R, 16};
    const local_addr_t obj = local_alloc(lane_bytes(view));
    const local_addr_t mask = local_alloc(lane_bytes(view, DT_INT32));
    // Reads the plane as contiguous data, so a position in the view equals the box number and the
    // scan yields box numbers directly.
    const dim4 src_stride = {64 * R * 16, R * 16, 16, 1};
    tpu_gdma_cpy_S2L(obj, plane, &view, nullptr, &src_stride, DT_FP32);
    // The comparison is strict: a box whose objectness equals the threshold is dropped.
    const select_operand_t o = {0, obj}, t = {1, f32(threshold).u32}, yes = {1, 1u}, no = {1, 0u};
    tpu_bdc_greater_select(mask, &o, &t, &yes, &no, &view, DT_FP32, DT_INT32);
    tpu_poll();
    tpu_gdma_nonzero_L2S(idx, mask, &view, DT_INT32, 0);
    // The count belongs to the nonzero scan just issued, so it is read before another filtering
    // transfer is started.
    const uint32_t n = tpu_gdma_get_filter_num();
    ds::local_mem_reset(kFamily, 0);
    ds::l2sram_reset(kFamily, plane);
    return n;
}

// Class arg-max and score filter of the first n (compacted) boxes: class
// indices, scores and the mask (INT32, as the compare-select writes it) into
// their L2 arrays.
void class_scores(global_addr_t img, uint32_t n, int A, float threshold, global_addr_t cls,
                  global_addr_t score, global_addr_t mask) {
    // A record holds x, y, w, h, objectness and then C class scores; the check of box_len >= 6
    // guarantees at least one class.
    const int C = A - 5;
    const int64_t lane = tpu_local_mem_size_per_npu();
    // Estimates the local memory that a group of 64 boxes needs: its class scores twice, for the
    // input and the work buffer, plus 512 bytes for the small per-box arrays and rounding. The
    // next line divides what the lane offers, less a reserve, by this figure.
    const int64_t per_slot = 2ll * lane_bytes({1, 1, 1, C}) + 8 * 64;
    int64_t slots = (lane - 2 * ((4ll * C + 63) / 64 * 64) - 4096) / per_slot;
    // Tries a single group even when the estimate leaves no room for one, so the loop below always
    // advances.
    if (slots < 1) slots = 1;
    int64_t chunk = 64 * slots;
    if (chunk > (int64_t)n) chunk = n;
    // Keeps the channel count within 65535 while staying a multiple of 64: 65535 / 64 * 64 =
    // 65472.
    if (chunk > 65535) chunk = 65535 / 64 * 64;
    const int bc = (int)chunk;
    // Buffers are allocated once for the largest chunk and reused in the loop; the last chunk may
    // be smaller.
    const local_addr_t in = local_alloc(lane_bytes({1, bc, 1, C}));
    const local_addr_t work =
        local_alloc((uint32_t)((4ll * C + 63) / 64 * 64) + lane_bytes({1, bc, 1, C}));
    const uint32_t one = lane_bytes({1, bc, 1, 1});
    const local_addr_t index = local_alloc(one), value = local_alloc(one), obj = local_alloc(one);
    const local_addr_t flags = local_alloc(lane_bytes({1, bc, 1, 1}, DT_INT32));
    for (uint32_t i0 = 0; i0 < n; i0 += (uint32_t)chunk) {
        const int nc = (int)(n - i0 < chunk ? n - i0 : chunk);
        const global_addr_t first = img + 4ull * (uint64_t)i0 * (uint64_t)A;
        const dim4 scores = {1, nc, 1, C};
        const dim4 score_stride = {nc * A, A, C, 1};
        tpu_gdma_cpy_S2L(in, first + 20, &scores, nullptr, &score_stride, DT_FP32);
        // Finds the largest score along the last axis, which holds the C classes of a box,
        // together with its class index.
        nodechip_arg_local(in, index, value, work, 1, nc, 1, C, 3, 0, 0, 0, 1, DT_FP32);
        const dim4 unit = {1, nc, 1, 1};
        const dim4 box_stride = {nc * A, A, 1, 1};
        tpu_gdma_cpy_S2L(obj, first + 16, &unit, nullptr, &box_stride, DT_FP32);
        // The score is objectness times the best class score. An objectness of 0.8 and a class
        // score of 0.5 give 0.4, so a box that passed the earlier filter at threshold 0.45 fails
        // here.
        tpu_bdc_fp_mul(value, obj, value, &unit, nullptr, nullptr, nullptr, DT_FP32);
        const select_operand_t v = {0, value}, t = {1, f32(threshold).u32}, yes = {1, 1u},
                               no = {1, 0u};
        tpu_bdc_greater_select(flags, &v, &t, &yes, &no, &unit, DT_FP32, DT_INT32);
        // Stores one value per box without gaps. The class index is moved as FP32, the type in
        // which separate_classes later multiplies it.
        const dim4 dense = {nc, 1, 1, 1};
        tpu_gdma_cpy_L2S(score + 4ull * i0, value, &unit, &dense, nullptr, DT_FP32);
        tpu_gdma_cpy_L2S(cls + 4ull * i0, index, &unit, &dense, nullptr, DT_FP32);
        tpu_gdma_cpy_L2S(mask + 4ull * i0, flags, &unit, &dense, nullptr, DT_INT32);
        // Waits until the results have left local memory before the next chunk reuses the same
        // buffers.
        tpu_poll();
    }
    ds::local_mem_reset(kFamily, 0);
}

// Rejects shapes the filters cannot handle: at least one box, and at least six values per box, so
// that one class remains after the five box fields.
void check_without_decode(const yolov5_out_without_decode_param_t &p) {
    static const char *fn = "_zelk_api_yolov5_out_without_decode";
    QK_ASSERT_AT(p.box_shape[1] >= 1, fn, __LINE__, "box_num >= 1", "box_num=%d", p.box_shape[1]);
    QK_ASSERT_AT(p.box_shape[2] >= 6, fn, __LINE__, "box_len >= 6", "box_len=%d", p.box_shape[2]);
    QK_ASSERT_AT(p.keep_top_k >= 0, fn, __LINE__, "keep_top_k >= 0", "keep_top_k=%d",
                 p.keep_top_k);
}


// ---- decode of the feature maps ------------------------------------------------------

// A check of the decode: the request form under the switch, the same text
// unconditionally without it.
void decode_check(bool ok, int line, const char *expr) {
    if (ok) return;
    if (get_atomic_cmodel_assert_enable())
        ::qk::fatal_request(QK_SRC_PATH, line, "yolov5_box_decode", expr);
    ::qk::fatal_assert(QK_SRC_PATH, "yolov5_box_decode", line, expr, "none.");
}

// Borrowed view of the caller's arrays, which must outlive it. map_shapes holds a height and width
// pair per map, biases six floats per map as anchor width and height pairs, and anchors_scale one
// stride per map.
struct decode_args {
    const global_addr_t *input_addrs;
    int32_t input_num, batch_num;
    const int32_t *map_shapes;
    int32_t num_classes, num_boxes;
    const float *biases, *anchors_scale;
};

// Per map of one image: the mask and class planes, each of V = A x h x w
// values, and the number of cells that pass.
struct map_filter {
    // best keeps the largest class score as the network gave it, before the sigmoid, because
    // decode_candidates applies the sigmoid itself. The three addresses stay valid until the
    // caller rewinds L2 below them.
    global_addr_t mask, cls, best;
    int32_t count;
};

// The confidence filter of one map of an image at threshold t.
map_filter filter_map(const decode_args &a, global_addr_t img, int f, float t) {
    const int h = a.map_shapes[2 * f], w = a.map_shapes[2 * f + 1];
    const int A = a.num_boxes, C = a.num_classes;
    const uint64_t hw = (uint64_t)h * w, V = (uint64_t)A * hw;
    // Same rounding to blocks of 1024 as in objectness_filter. Three anchors on an 80 x 80 map
    // give V = 19200, R = 19 and padded = 19456, a tail of 256 values.
    const int R = (int)((V + 1023) / 1024);
    const uint64_t padded = 1024ull * (uint64_t)R;
    map_filter out;
    // These three planes outlive the call, so they are allocated before obj, which is released
    // alone at the end.
    out.mask = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    out.cls = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    out.best = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    const global_addr_t best = out.best;
    const global_addr_t obj = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    for (int b = 0; b < A; b++) {
        const global_addr_t group = img + 4ull * (uint64_t)b * ((uint64_t)C + 5) * hw;
        // The channels of an anchor are x, y, w, h, objectness and the C classes, each a plane of
        // hw values, so the classes start 20 x hw bytes in. Taking the arg-max before the sigmoid
        // picks the same class, as the sigmoid keeps the order.
        nodechip_arg_4d(group + 20 * hw, out.cls + 4 * b * hw, best + 4 * b * hw, 1, C, h, w, 1, 0,
                        0, 0, 1, DT_FP32);
        tpu_gdma_system_cpy(obj + 4 * b * hw, group + 16 * hw, (uint32_t)hw, DT_FP32);
    }
    if (padded > V) {
        const dim4 tail = {1, 1, 1, (int)(padded - V)};
        // Fills the tail with defined inputs: the sigmoid of -10000 is practically 0, so the
        // confidence there is about 0 whatever the other factor is.
        tpu_gdma_set_C_system(obj + 4 * V, f32(-10000.0f), &tail, nullptr, DT_FP32);
        tpu_gdma_set_C_system(best + 4 * V, f32(0.0f), &tail, nullptr, DT_FP32);
    }
    tpu_poll();
    const dim4 view = {1, 64, R, 16};
    const uint32_t bytes = lane_bytes(view);
    const local_addr_t o = local_alloc(bytes), m = local_alloc(bytes), w0 = local_alloc(bytes),
                       w1 = local_alloc(bytes), flags = local_alloc(bytes),
                       coeff = local_alloc(32 * 4), table = local_alloc(192 * 4);
    const dim4 src_stride = {64 * R * 16, R * 16, 16, 1};
    tpu_gdma_cpy_S2L(o, obj, &view, nullptr, &src_stride, DT_FP32);
    tpu_gdma_cpy_S2L(m, best, &view, nullptr, &src_stride, DT_FP32);
    tpu_bdc_load_fp32_exp_coeff(coeff);
    tpu_bdc_load_fp32_exp_table(table);
    tpu_bdc_fp32_sigmoid(o, o, w0, w1, coeff, table, &view);
    tpu_bdc_fp32_sigmoid(m, m, w0, w1, coeff, table, &view);
    // Confidence is sigmoid(objectness) x sigmoid(best class score), formed in local memory only;
    // raw scores of 0 and 0 give 0.5 x 0.5 = 0.25.
    tpu_bdc_fp_mul(o, o, m, &view, nullptr, nullptr, nullptr, DT_FP32);
    const select_operand_t conf = {0, o}, thr = {1, f32(t).u32}, yes = {1, 1u}, no = {1, 0u};
    tpu_bdc_greater_select(flags, &conf, &thr, &yes, &no, &view, DT_FP32, DT_INT32);
    tpu_poll();
    tpu_gdma_cpy_L2S(out.mask, flags, &view, &src_stride, nullptr, DT_INT32);
    tpu_poll();
    const dim4 cells = {1, A, h, w};
    // Only the count is wanted here. The positions go into obj, whose values are no longer needed,
    // and the A x h x w shape leaves the padded tail out of the count.
    tpu_gdma_nonzero_S2S(obj, out.mask, &cells, DT_INT32, 0);
    out.count = (int32_t)tpu_gdma_get_filter_num();
    ds::local_mem_reset(kFamily, 0);
    ds::l2sram_reset(kFamily, obj);
    return out;
}

// The grids of a map at g: x (j - 0.5 at row i, column j), then y (i - 0.5)
// at g + 4 m^2. The ramp 0 .. m - 1 comes from one sum pooling; the DMA
// spreads it along the rows for x and down the columns for y.
void build_grids(global_addr_t g, int h, int w) {
    // The ramp must reach the longer side, because x reads its first w values and y its first h
    // values.
    const int m = h > w ? h : w;
    const local_addr_t ramp = local_alloc(lane_bytes({1, 1, 1, m + 1}));
    const local_addr_t work = local_alloc(lane_bytes({1, 1, 1, 2 * m}));
    gen_ramp(ramp, 1, m, work);
    const dim4 line = {1, 1, 1, m};
    tpu_bdc_fp_sub_C(ramp, ramp, f32(0.5f), &line, nullptr, nullptr, DT_FP32);
    // The ramp is parked behind the m x m values reserved for x and the h x w values of y;
    // select_map reserves exactly that much plus m.
    const global_addr_t seq = g + 4ull * m * m + 4ull * h * w;
    tpu_gdma_cpy_L2S(seq, ramp, &line, nullptr, nullptr, DT_FP32);
    tpu_poll();
    const dim4 cells = {1, h, w, 1};
    const dim4 dense = {h * w, w, 1, 1};
    // A stride of 0 repeats the source. by_col ignores the row, so with w = 3 each row of x is
    // -0.5, 0.5, 1.5; by_row ignores the column, so row i of y holds i - 0.5 throughout.
    const dim4 by_col = {0, 0, 1, 1}, by_row = {0, 1, 0, 1};
    tpu_gdma_cpy_S2S(g, seq, &cells, &dense, &by_col, DT_FP32);
    tpu_gdma_cpy_S2S(g + 4ull * m * m, seq, &cells, &dense, &by_row, DT_FP32);
    tpu_poll();
    ds::local_mem_reset(kFamily, 0);
}

// Candidate arrays of the decode, each of R values.
enum cand_array { T_X, T_Y, T_W, T_H, OBJ, BEST, GRID_X, GRID_Y, ANCHOR_W, ANCHOR_H, STRIDE, CLS,
                  ARRAYS };

// Moves the passing cells of every anchor of map f into the arrays at n.
int32_t select_map(const decode_args &a, global_addr_t img, int f, const map_filter &mf,
                   const global_addr_t arr[ARRAYS], int32_t n, global_addr_t scratch) {
    const int h = a.map_shapes[2 * f], w = a.map_shapes[2 * f + 1];
    const int A = a.num_boxes, C = a.num_classes;
    const uint64_t hw = (uint64_t)h * w;
    const int m = h > w ? h : w;
    // The grids depend only on the map's size, so they are built once and shared by its anchors.
    const global_addr_t grid =
        ds::l2sram_alloc(kFamily, 4ull * ((uint64_t)m * m + hw + (uint64_t)m), 64);
    build_grids(grid, h, w);
    int32_t anchors = 0;
    const dim4 plane = {1, 1, h, w};
    for (int b = 0; b < A; b++) {
        const global_addr_t mask = mf.mask + 4 * b * hw;
        // Counts the passing cells of this one anchor; the positions written to scratch are not
        // read again.
        tpu_gdma_nonzero_S2S(scratch, mask, &plane, DT_INT32, 0);
        const int32_t k = (int32_t)tpu_gdma_get_filter_num();
        if (k <= 0) continue;
        const global_addr_t group = img + 4ull * (uint64_t)b * ((uint64_t)C + 5) * hw;
        // The entries follow the order of cand_array. The three zeros stand for anchor width,
        // anchor height and stride, which have no source plane and are filled with constants
        // below.
        const global_addr_t src[ARRAYS] = {group,           group + 4 * hw,  group + 8 * hw,
                                           group + 12 * hw, group + 16 * hw, mf.best + 4 * b * hw,
                                           grid,            grid + 4ull * m * m, 0, 0, 0,
                                           mf.cls + 4 * b * hw};
        int32_t selected = 0;
        for (int q = 0; q < ARRAYS; q++) {
            if (q == ANCHOR_W || q == ANCHOR_H || q == STRIDE) continue;
            // Every select uses the same mask, so element j of each array comes from the same
            // cell, in the same order. This alignment is what lets the decode combine the arrays
            // element by element.
            selected += tpu_gdma_mask_select_S2S_with_ret(arr[q] + 4ull * n, src[q], mask, 0,
                                                          &plane, DT_FP32, DT_INT32);
        }
        // Twelve arrays less the three constant ones leave nine selects, each of which must return
        // k values.
        decode_check(selected == 9 * k, __LINE__, "anchor_count == mask_count / broadcast_c");
        const dim4 run = {1, 1, 1, k};
        // All k cells of this run share one anchor and one stride. Six floats per map precede it
        // in biases, so map 1, anchor 2 reads entries 10 and 11.
        tpu_gdma_set_C_system(arr[ANCHOR_W] + 4ull * n, f32(a.biases[6 * f + 2 * b]), &run,
                              nullptr, DT_FP32);
        tpu_gdma_set_C_system(arr[ANCHOR_H] + 4ull * n, f32(a.biases[6 * f + 2 * b + 1]), &run,
                              nullptr, DT_FP32);
        tpu_gdma_set_C_system(arr[STRIDE] + 4ull * n, f32(a.anchors_scale[f]), &run, nullptr,
                              DT_FP32);
        tpu_poll();
        n += k;
        anchors += k;
    }
    // The per-anchor counts must add up to what filter_map counted for the whole map.
    decode_check(anchors == mf.count, __LINE__, "anchors_count == nonzero_count[f]");
    ds::l2sram_reset(kFamily, grid);
    return n;
}

// Decodes the R candidates of the arrays into the five planes at U (x, y, w,
// h, score, align64(R) values apart).
void decode_candidates(const global_addr_t arr[ARRAYS], uint32_t R, global_addr_t U,
                       bool clip, float wx, float hy) {
    const dim4 shape = {1, (int)R, 1, 1};
    const dim4 flat = {(int)R, 1, 1, 1};
    const uint32_t bytes = lane_bytes(shape);
    local_addr_t p[STRIDE + 1];
    // Loads the arrays up to STRIDE; the class indices after it need no decoding and stay where
    // they are.
    for (int q = 0; q <= STRIDE; q++) {
        p[q] = local_alloc(bytes);
        tpu_gdma_cpy_S2L(p[q], arr[q], &shape, nullptr, &flat, DT_FP32);
    }
    const local_addr_t w0 = local_alloc(bytes), w1 = local_alloc(bytes);
    const local_addr_t coeff = local_alloc(32 * 4), table = local_alloc(192 * 4);
    tpu_bdc_load_fp32_exp_coeff(coeff);
    tpu_bdc_load_fp32_exp_table(table);
    // Relies on the enum order: the first six arrays are raw network values and get the sigmoid,
    // and the first four of them are then doubled.
    for (int q = T_X; q <= BEST; q++)
        tpu_bdc_fp32_sigmoid(p[q], p[q], w0, w1, coeff, table, &shape);
    for (int q = T_X; q <= T_H; q++)
        tpu_bdc_fp_mul_C(p[q], p[q], f32(2.0f), &shape, nullptr, nullptr, DT_FP32);
    auto op = [&](auto fn, local_addr_t d, local_addr_t x, local_addr_t y) {
        fn(d, x, y, &shape, nullptr, nullptr, nullptr, DT_FP32);
    };
    // x = (2 sigmoid(tx) + grid x) x stride, y alike.
    op(tpu_bdc_fp_add, p[T_X], p[T_X], p[GRID_X]);
    // For a raw x of 0 in column 10 with stride 8: 2 x 0.5 + 9.5 = 10.5, and 10.5 x 8 = 84.
    op(tpu_bdc_fp_mul, p[T_X], p[T_X], p[STRIDE]);
    op(tpu_bdc_fp_add, p[T_Y], p[T_Y], p[GRID_Y]);
    op(tpu_bdc_fp_mul, p[T_Y], p[T_Y], p[STRIDE]);
    // w = (2 sigmoid(tw))^2 x anchor width, h alike.
    op(tpu_bdc_fp_mul, p[T_W], p[T_W], p[T_W]);
    // The factor lies between 0 and 4, so a raw value of 0 gives (2 x 0.5)^2 = 1 and exactly the
    // anchor's width.
    op(tpu_bdc_fp_mul, p[T_W], p[T_W], p[ANCHOR_W]);
    op(tpu_bdc_fp_mul, p[T_H], p[T_H], p[T_H]);
    op(tpu_bdc_fp_mul, p[T_H], p[T_H], p[ANCHOR_H]);
    // score = sigmoid(objectness) x sigmoid(best class score).
    op(tpu_bdc_fp_mul, p[OBJ], p[OBJ], p[BEST]);
    if (clip) {
        const local_addr_t pairs[2][2] = {{p[T_X], p[T_W]}, {p[T_Y], p[T_H]}};
        const float limits[2] = {wx, hy};
        for (int i = 0; i < 2; i++) {
            const local_addr_t c = pairs[i][0], e = pairs[i][1];
            // Clips through the corners: the low edge goes to w1 and the high edge replaces the
            // centre in c. With centre 10, size 40 and limit 639 the edges are -10 and 30.
            tpu_bdc_fp_mul_C(w0, e, f32(0.5f), &shape, nullptr, nullptr, DT_FP32);
            op(tpu_bdc_fp_sub, w1, c, w0);
            op(tpu_bdc_fp_add, c, c, w0);
            const select_operand_t lo = {0, w1}, zero = {1, f32(0.0f).u32};
            // Raises a low edge below 0 to 0; the next select lowers a high edge above the limit
            // to the limit.
            tpu_bdc_greater_select(w1, &lo, &zero, &lo, &zero, &shape, DT_FP32, DT_FP32);
            const select_operand_t hi = {0, c}, top = {1, f32(limits[i]).u32};
            tpu_bdc_greater_select(c, &hi, &top, &top, &hi, &shape, DT_FP32, DT_FP32);
            // Rebuilds size and centre from the clipped edges. The example gives edges 0 and 30,
            // hence size 30 and centre 15.
            op(tpu_bdc_fp_sub, e, c, w1);
            tpu_bdc_fp_mul_C(w0, e, f32(0.5f), &shape, nullptr, nullptr, DT_FP32);
            op(tpu_bdc_fp_add, c, w1, w0);
        }
    }
    // Byte distance between the output planes. It must match the caller's P: for R = 100 it is 4 x
    // 128 = 512.
    const uint64_t P = 4 * qk::align_up_u64(R, 64);
    const local_addr_t outs[5] = {p[T_X], p[T_Y], p[T_W], p[T_H], p[OBJ]};
    for (int q = 0; q < 5; q++) tpu_gdma_cpy_L2S(U + q * P, outs[q], &shape, &flat, nullptr, DT_FP32);
    tpu_poll();
    ds::local_mem_reset(kFamily, 0);
}

// The class shift of the separated suppression before its conversion to
// int: map 0's larger extent times its stride.
float class_shift_extent(float stride, int32_t map_h, int32_t map_w) {
    // An 80 x 80 map with stride 8 gives 640, the input extent that map 0 covers.
    const float sh = stride * (float)map_h;
    const float sw = stride * (float)map_w;
    return sh > sw ? sh : sw;
}

// Runs before the device is set up, so that the entry can index its fixed arrays without further
// checks.
void check_decode_record(const yolov5_detect_out_param_t &p) {
    static const char *fn = "_zelk_api_yolov5_detect_out";
    QK_ASSERT_AT(p.input_num >= 1 && p.input_num <= 3, fn, __LINE__,
                 "1 <= input_num && input_num <= 3", "input_num=%d", p.input_num);
    // Bounds the highest index read from the 18 biases, 6 x (input_num - 1) + 2 x num_boxes - 1.
    // Three maps with three anchors reach 17, the last entry. The 64-bit product keeps a huge
    // num_boxes from overflowing.
    QK_ASSERT_AT(p.num_boxes >= 1 &&
                     6 * (p.input_num - 1) + 2 * (int64_t)p.num_boxes - 1 <= 17,
                 fn, __LINE__, "num_boxes >= 1 && 6 * (input_num - 1) + 2 * num_boxes - 1 <= 17",
                 "num_boxes=%d, input_num=%d", p.num_boxes, p.input_num);
    QK_ASSERT_AT(p.num_classes >= 1, fn, __LINE__, "num_classes >= 1", "num_classes=%d",
                 p.num_classes);
    for (int f = 0; f < p.input_num; f++)
        QK_ASSERT_AT(p.map_shapes[f][0] >= 1 && p.map_shapes[f][1] >= 1, fn, __LINE__,
                     "map_h >= 1 && map_w >= 1", "map %d: %d x %d", f, p.map_shapes[f][0],
                     p.map_shapes[f][1]);
    QK_ASSERT_AT(p.keep_top_k >= 0, fn, __LINE__, "keep_top_k >= 0", "keep_top_k=%d",
                 p.keep_top_k);
    // The separated suppression moves the centres by class x an int shift.
    if (p.cross_class_nms == 0) {
        const float shift =
            class_shift_extent(p.anchors_scale[0], p.map_shapes[0][0], p.map_shapes[0][1]);
        // Converting a float outside the int32 range is undefined in C++, so the range is tested
        // while the value is still a float. A NaN fails both comparisons and is rejected too.
        QK_ASSERT_AT(shift >= -2147483648.0f && shift < 2147483648.0f, fn, __LINE__,
                     "class_shift >= -2147483648.0f && class_shift < 2147483648.0f",
                     "class_shift=%g", (double)shift);
    }
}

}  // namespace

// Handles decoded boxes image by image: objectness filter, compaction, class scores, second
// filter, then the shared sort and suppression. The input buffer is changed in the process. The
// threshold is not raised here, so more than kNmsLimit survivors end in limit_check.
void _zelk_api_yolov5_out_without_decode(global_addr_t input_addr, global_addr_t output_addr,
                                         global_addr_t count_addr, const int32_t *box_shape,
                                         int32_t keep_top_k, float nms_threshold,
                                         float confidence_threshold, int32_t cross_class_nms,
                                         int32_t class_shift) {
    const int32_t batch = box_shape[0];
    const uint32_t N = (uint32_t)box_shape[1];
    const int A = box_shape[2];
    const global_addr_t start = tpu_l2_sram_get_start_addr();
    int32_t w = 0;
    for (int32_t b = 0; b < batch; b++) {
        ds::local_mem_reset(kFamily, 0);
        ds::l2sram_reset(kFamily, start);
        const global_addr_t img = input_addr + 4ull * (uint64_t)b * N * (uint64_t)A;
        // Sized for N positions because every box may pass; the arrays allocated later need only
        // n.
        const global_addr_t idx = ds::l2sram_alloc(kFamily, 4ull * N, 64);
        const uint32_t n = objectness_filter(img, N, A, confidence_threshold, idx);
        // Placeholders for an image without candidates: sort_and_nms_output then skips its work
        // and only rewinds L2.
        global_addr_t arrays[kQuantities + 1] = {start, start, start, start, start, start, 0};
        int32_t m = 0;
        if (n > 0) {
            global_addr_t stage[kQuantities], finals[kQuantities];
            for (global_addr_t &s : stage) s = ds::l2sram_alloc(kFamily, 4ull * n, 64);
            for (global_addr_t &f : finals) f = ds::l2sram_alloc(kFamily, 4ull * n, 64);
            const global_addr_t mask = ds::l2sram_alloc(kFamily, 4ull * n, 64);
            tpu_poll();
            // The image's passing boxes move to its first n records.
            tpu_hau_line_gather(img, img, idx, (int)f32(-1.0f).u32, (int)N, A, (int)n, 0,
                                (int)N - 1, DT_FP32, 1);
            // Waits for the sort and gather unit, since class_scores reads the compacted records
            // next.
            tpu_hau_poll();
            class_scores(img, n, A, confidence_threshold, stage[0], stage[1], mask);
            // Copies x, y, w and h of the compacted boxes into stage 2 to 5, so that all six
            // quantities line up with the mask.
            for (int q = 0; q < 4; q++) gather_values(stage[2 + q], img + 4ull * q, n, A);
            tpu_poll();
            // Selected in the order x, y, w, h, score, class.
            const int order[kQuantities] = {2, 3, 4, 5, 1, 0};
            const dim4 flat = {1, 1, 1, (int)n};
            for (int q : order)
                m = tpu_gdma_mask_select_S2S_with_ret(finals[q], stage[q], mask, 0, &flat, DT_FP32,
                                                      DT_INT32);
            tpu_poll();
            for (int q = 0; q < kQuantities; q++) arrays[q] = finals[q];
            // Releases the mask and anything behind it; the final arrays lie below it and stay
            // valid.
            ds::l2sram_reset(kFamily, mask);
        }
        const int32_t k = sort_and_nms_output(output_addr + 28ull * (uint64_t)w, b, keep_top_k, m,
                                              arrays, cross_class_nms, nms_threshold, class_shift);
        finish_image(output_addr, count_addr, &w, k);
    }
}


// Works image by image: all maps are filtered first, so the total is known before the candidate
// arrays are sized, then the passing cells are gathered across the maps and decoded in one go.
void _zelk_api_yolov5_detect_out(const global_addr_t *input_addrs, global_addr_t output_addr,
                                 global_addr_t count_addr, int32_t input_num, int32_t batch_num,
                                 const int32_t *map_shapes, float nms_threshold,
                                 float confidence_threshold, int32_t num_classes,
                                 int32_t num_boxes, int32_t keep_top_k, const float *biases,
                                 const float *anchors_scale, int32_t clip,
                                 int32_t cross_class_nms) {
    const decode_args a = {input_addrs, input_num,  batch_num, map_shapes,
                           num_classes, num_boxes, biases,    anchors_scale};
    const global_addr_t start = tpu_l2_sram_get_start_addr();
    int32_t w = 0;
    for (int32_t b = 0; b < batch_num; b++) {
        ds::local_mem_reset(kFamily, 0);
        ds::l2sram_reset(kFamily, start);
        global_addr_t imgs[3];
        for (int f = 0; f < input_num; f++) {
            // Images of a map lie one after another, each with num_boxes x (num_classes + 5)
            // planes of h x w values.
            const uint64_t hw = (uint64_t)map_shapes[2 * f] * (uint64_t)map_shapes[2 * f + 1];
            imgs[f] = input_addrs[f] +
                      4ull * hw * (uint64_t)b * (uint64_t)num_boxes * ((uint64_t)num_classes + 5);
        }
        // Confidence filter; while too many cells pass, the threshold rises
        // halfway towards 1.
        const global_addr_t mark = ds::state_of(kFamily).l2sram_offset;
        float t = confidence_threshold;
        map_filter mf[3];
        int64_t total = 0;
        for (;;) {
            total = 0;
            for (int f = 0; f < input_num; f++) {
                mf[f] = filter_map(a, imgs[f], f, t);
                total += mf[f].count;
            }
            if (total <= kNmsLimit) break;
            // From 0.5 the threshold goes to 0.75, then 0.875. The filters run again for all maps,
            // because the total is compared with the limit across them and the image needs one
            // common threshold.
            t = (float)((double)t + (1.0 - (double)t) * 0.5);
            ds::l2sram_reset(kFamily, mark);
            tpu_poll();
        }
        global_addr_t arrays[kQuantities + 1] = {start, start, start, start, start, start, 0};
        const int32_t R = (int32_t)total;
        if (R > 0) {
            // Room for five planes of R values, each rounded up to 64 values, laid out as
            // decode_candidates writes them.
            const global_addr_t U =
                ds::l2sram_alloc(kFamily, 5 * 4 * qk::align_up_u64((uint64_t)R, 64), 64);
            const global_addr_t cls = ds::l2sram_alloc(kFamily, 4ull * R, 64);
            // What is allocated from here on is needed only until the decode is done; U and cls
            // lie below this mark and survive the rewind.
            const global_addr_t temp = ds::state_of(kFamily).l2sram_offset;
            global_addr_t arr[ARRAYS];
            for (int q = 0; q < ARRAYS; q++)
                arr[q] = q == CLS ? cls : ds::l2sram_alloc(kFamily, 4ull * R, 64);
            uint64_t largest = 0;
            // Scratch for the positions select_map lets the nonzero scan write, sized for the
            // largest map with all its anchors.
            for (int f = 0; f < input_num; f++)
                largest = std::max<uint64_t>(largest, (uint64_t)num_boxes * map_shapes[2 * f] *
                                                          map_shapes[2 * f + 1]);
            const global_addr_t scratch = ds::l2sram_alloc(kFamily, 4 * largest, 64);
            int32_t n = 0;
            for (int f = 0; f < input_num; f++)
                if (mf[f].count > 0) n = select_map(a, imgs[f], f, mf[f], arr, n, scratch);
            decode_check(n == R, __LINE__, "outputs_count == nonzero_sum");
            // Clip limits are the last pixel of the input: a map 0 width of 80 at stride 8 gives
            // 80 x 8 - 1 = 639.
            const float wx = (float)map_shapes[1] * anchors_scale[0] - 1.0f;
            const float hy = (float)map_shapes[0] * anchors_scale[0] - 1.0f;
            decode_candidates(arr, (uint32_t)R, U, clip != 0, wx, hy);
            ds::l2sram_reset(kFamily, temp);
            const uint64_t P = 4 * qk::align_up_u64((uint64_t)R, 64);
            // Puts the results in the order the shared steps expect: class, score, x, y, w, h. The
            // score is the fifth plane of U.
            arrays[0] = cls;
            arrays[1] = U + 4 * P;
            for (int q = 0; q < 4; q++) arrays[2 + q] = U + q * P;
        }
        // Only the separated suppression uses the shift (range-checked with
        // the record).
        const int32_t class_shift =
            cross_class_nms == 0
                ? (int32_t)class_shift_extent(anchors_scale[0], map_shapes[0], map_shapes[1])
                : 0;
        const int32_t k = sort_and_nms_output(output_addr + 28ull * (uint64_t)w, b, keep_top_k, R,
                                              arrays, cross_class_nms, nms_threshold, class_shift);
        finish_image(output_addr, count_addr, &w, k);
    }
}

}  // namespace qk::yolov5

// Copies the parameter block, checks it, and starts the device only once the checks have passed.
// The final poll waits for outstanding work before returning.
void zelk_api_yolov5_detect_out(const void *param) {
    yolov5_detect_out_param_t p;
    memcpy(&p, param, sizeof(p));
    qk::yolov5::check_decode_record(p);
    tpu_initialize();
    const global_addr_t addrs[3] = {p.input_addrs[0], p.input_addrs[1], p.input_addrs[2]};
    int32_t shapes[6];
    // Flattens the height and width pairs, so map f is found at entries 2f and 2f + 1.
    memcpy(shapes, p.map_shapes, sizeof(shapes));
    float biases[18], scale[3];
    memcpy(biases, p.biases, sizeof(biases));
    memcpy(scale, p.anchors_scale, sizeof(scale));
    // This entry always asks for clipping, through the constant 1 passed ahead of cross_class_nms.
    qk::yolov5::_zelk_api_yolov5_detect_out(addrs, p.output_addr, p.count_addr, p.input_num,
                                            p.batch_num, shapes, p.nms_threshold,
                                            p.confidence_threshold, p.num_classes, p.num_boxes,
                                            p.keep_top_k, biases, scale, 1, p.cross_class_nms);
    tpu_poll();
}

// Same sequence as the decode entry: copy, check, start the device, run, wait. The class shift
// comes from the parameters here instead of being derived from a map.
void zelk_api_yolov5_out_without_decode(const void *param) {
    yolov5_out_without_decode_param_t p;
    memcpy(&p, param, sizeof(p));
    qk::yolov5::check_without_decode(p);
    tpu_initialize();
    const int32_t box_shape[3] = {p.box_shape[0], p.box_shape[1], p.box_shape[2]};
    qk::yolov5::_zelk_api_yolov5_out_without_decode(
        p.input_addr, p.output_addr, p.count_addr, box_shape, p.keep_top_k, p.nms_threshold,
        p.confidence_threshold, p.cross_class_nms, p.class_shift);
    tpu_poll();
}
