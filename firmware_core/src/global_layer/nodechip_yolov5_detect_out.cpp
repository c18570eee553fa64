// The YOLOv5 detection outputs: the shared sort, suppression and output of
// an image and the entry for boxes that are already decoded.
#include "nodechip_yolov5_detect_out.h"

#include <string.h>

#include "detect_scratch_alloc.h"
#include "nms_vec_core.h"
#include "nodechip_arg.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "yolo_detect_common.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_yolov5_detect_out";

namespace qk::yolov5 {

namespace {

namespace ds = ::qk::detect_scratch;
using namespace ::qk::yolo;
constexpr ds::family_id kFamily = ds::FAMILY_YOLOV5;
constexpr int32_t kNmsLimit = 12032;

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
    const dim4 shape = {1, (int)u, 1, 1};
    const dim4 flat = {(int)u, 1, 1, 1};
    const uint32_t bytes = lane_bytes(shape);
    const local_addr_t cls = local_alloc(bytes), x = local_alloc(bytes), y = local_alloc(bytes);
    tpu_gdma_cpy_S2L(cls, arrays[0], &shape, nullptr, &flat, DT_FP32);
    tpu_gdma_cpy_S2L(x, arrays[2], &shape, nullptr, &flat, DT_FP32);
    tpu_gdma_cpy_S2L(y, arrays[3], &shape, nullptr, &flat, DT_FP32);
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
        limit_check(u <= kNmsLimit, "proposal_size <= (12032)");
        const uint32_t n = (uint32_t)u;
        const bool shifted = cross_class_nms == 0 && class_shift != 0;
        if (shifted) separate_classes(arrays, n, class_shift);
        const record_area r = reserve_record_area(kFamily, n);
        tpu_poll();
        global_addr_t gathered;
        sort_into_record_area(kFamily, arrays, n, i, r, &gathered);
        ds::l2sram_reset(kFamily, gathered);
        const global_addr_t kept = ds::l2sram_alloc(kFamily, 28ull * n, 64);
        const global_addr_t base = align64(ds::state_of(kFamily).l2sram_offset);
        const ::qk::nms::vec_params p = sorted_centre_params(
            QK_SRC_PATH, base, kNmsLimit, "proposal_size <= (12032)",
            "gde_idx_l2_addr + (12032) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
            "tpu_l2_sram_size())",
            {192512, 385024, 433152, 437248}, {}, 48128);
        ::qk::nms::vec_nms_core(p, r.box, 0, kept, n, u, keep_top_k, nms_threshold, &c);
        if (c > keep_top_k) c = keep_top_k;
        if (c > 0)
            write_records_processor(QK_SRC_PATH, "sort_and_nms_output", output, r, kept, n,
                                    (uint32_t)c, shifted ? class_shift : 0);
        ds::l2sram_reset(kFamily, r.q);
    }
    const global_addr_t start = tpu_l2_sram_get_start_addr();
    ds::l2sram_reset(kFamily, arrays[0] > start ? arrays[0] : start);
    return c;
}

// After image b: the placeholder of an image without records, the count
// word at count_addr + 4w; w advances by k.
void finish_image(global_addr_t output, global_addr_t count_addr, int32_t *w, int32_t k) {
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
    for (uint32_t i0 = 0; i0 < n; i0 += 65535) {
        const uint32_t cnt = n - i0 < 65535 ? n - i0 : 65535;
        const dim4 shape = {1, 1, (int)cnt, 1};
        const dim4 dst_stride = {0, 0, 1, 1}, src_stride = {0, 0, src_step, 1};
        tpu_gdma_cpy_S2S(dst + 4ull * i0, src + 4ull * (uint64_t)i0 * (uint64_t)src_step, &shape,
                         &dst_stride, &src_stride, DT_FP32);
    }
}

// Objectness pre-filter of an image's N boxes: ascending positions of the
// boxes whose objectness passes, at idx; returns their number.
uint32_t objectness_filter(global_addr_t img, uint32_t N, int A, float threshold,
                           global_addr_t idx) {
    const int R = (int)((N + 1023) / 1024);
    const uint64_t padded = 1024ull * (uint64_t)R;
    const global_addr_t plane = ds::l2sram_alloc(kFamily, 4 * padded, 64);
    if (padded > N) {
        const dim4 tail = {1, 1, 1, (int)(padded - N)};
        tpu_gdma_set_C_system(plane + 4ull * N, f32(-1.0f), &tail, nullptr, DT_FP32);
    }
    gather_values(plane, img + 16, N, A);
    tpu_poll();
    const dim4 view = {1, 64, R, 16};
    const local_addr_t obj = local_alloc(lane_bytes(view));
    const local_addr_t mask = local_alloc(lane_bytes(view, DT_INT32));
    const dim4 src_stride = {64 * R * 16, R * 16, 16, 1};
    tpu_gdma_cpy_S2L(obj, plane, &view, nullptr, &src_stride, DT_FP32);
    const select_operand_t o = {0, obj}, t = {1, f32(threshold).u32}, yes = {1, 1u}, no = {1, 0u};
    tpu_bdc_greater_select(mask, &o, &t, &yes, &no, &view, DT_FP32, DT_INT32);
    tpu_poll();
    tpu_gdma_nonzero_L2S(idx, mask, &view, DT_INT32, 0);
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
    const int C = A - 5;
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int64_t per_slot = 2ll * lane_bytes({1, 1, 1, C}) + 8 * 64;
    int64_t slots = (lane - 2 * ((4ll * C + 63) / 64 * 64) - 4096) / per_slot;
    if (slots < 1) slots = 1;
    int64_t chunk = 64 * slots;
    if (chunk > (int64_t)n) chunk = n;
    if (chunk > 65535) chunk = 65535 / 64 * 64;
    const int bc = (int)chunk;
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
        nodechip_arg_local(in, index, value, work, 1, nc, 1, C, 3, 0, 0, 0, 1, DT_FP32);
        const dim4 unit = {1, nc, 1, 1};
        const dim4 box_stride = {nc * A, A, 1, 1};
        tpu_gdma_cpy_S2L(obj, first + 16, &unit, nullptr, &box_stride, DT_FP32);
        tpu_bdc_fp_mul(value, obj, value, &unit, nullptr, nullptr, nullptr, DT_FP32);
        const select_operand_t v = {0, value}, t = {1, f32(threshold).u32}, yes = {1, 1u},
                               no = {1, 0u};
        tpu_bdc_greater_select(flags, &v, &t, &yes, &no, &unit, DT_FP32, DT_INT32);
        const dim4 dense = {nc, 1, 1, 1};
        tpu_gdma_cpy_L2S(score + 4ull * i0, value, &unit, &dense, nullptr, DT_FP32);
        tpu_gdma_cpy_L2S(cls + 4ull * i0, index, &unit, &dense, nullptr, DT_FP32);
        tpu_gdma_cpy_L2S(mask + 4ull * i0, flags, &unit, &dense, nullptr, DT_INT32);
        tpu_poll();
    }
    ds::local_mem_reset(kFamily, 0);
}

void check_without_decode(const yolov5_out_without_decode_param_t &p) {
    static const char *fn = "_zelk_api_yolov5_out_without_decode";
    QK_ASSERT_AT(p.box_shape[1] >= 1, fn, __LINE__, "box_num >= 1", "box_num=%d", p.box_shape[1]);
    QK_ASSERT_AT(p.box_shape[2] >= 6, fn, __LINE__, "box_len >= 6", "box_len=%d", p.box_shape[2]);
    QK_ASSERT_AT(p.keep_top_k >= 0, fn, __LINE__, "keep_top_k >= 0", "keep_top_k=%d",
                 p.keep_top_k);
}

}  // namespace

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
        const global_addr_t idx = ds::l2sram_alloc(kFamily, 4ull * N, 64);
        const uint32_t n = objectness_filter(img, N, A, confidence_threshold, idx);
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
            tpu_hau_poll();
            class_scores(img, n, A, confidence_threshold, stage[0], stage[1], mask);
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
            ds::l2sram_reset(kFamily, mask);
        }
        const int32_t k = sort_and_nms_output(output_addr + 28ull * (uint64_t)w, b, keep_top_k, m,
                                              arrays, cross_class_nms, nms_threshold, class_shift);
        finish_image(output_addr, count_addr, &w, k);
    }
}

}  // namespace qk::yolov5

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
