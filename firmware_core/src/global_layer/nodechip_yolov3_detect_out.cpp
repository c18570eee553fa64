// The YOLOv3 detection output layer: the entry and its slicing, the decode
// and confidence filter, the sort, suppression and record writing, the
// dynamic-runtime entry and the request of id 59.
#include "nodechip_yolov3_detect_out.h"

#include <string.h>

#include <array>
#include <vector>

#include "detect_scratch_alloc.h"
#include "firmware_runtime.h"
#include "global_layer_util.h"
#include "nms_vec_core.h"
#include "tpu_node.h"
#include "yolo_detect_common.h"
#include "qk_fatal.h"
#include "nodechip_arg.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_yolov3_detect_out";

namespace qk::yolov3 {

namespace {

namespace ds = ::qk::detect_scratch;
using namespace ::qk::yolo;
constexpr ds::family_id kFamily = ds::FAMILY_YOLOV3;
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_yolov3_detect_out";
constexpr int kProcessorRecords = 99;  // larger outputs are written by the engines
constexpr int32_t kNmsLimit = 16000;

// The layer's arguments, as one record for the steps below.
struct layer_args {
    const global_addr_t *input_addrs;
    global_addr_t output_addr;
    int32_t input_num, batch_num;
    const int32_t *map_shapes;
    float nms_threshold, confidence_threshold;
    int32_t num_classes, num_boxes, mask_group_size, keep_top_k;
    const float *biases, *anchors_scale, *mask;
    int32_t scale_to_image, clip_to_image, image_h, image_w;
    int32_t yolo_mode, box_elems, letterbox_nms;
    const int32_t *image_sizes;
    int32_t net_h, net_w;
};

// Candidates of one slice: per image the six L2 arrays and the count.
struct candidate_store {
    std::vector<int32_t> counts;
    std::vector<std::array<global_addr_t, kQuantities>> arrays;
};

int maps_of(const layer_args &a) {
    if (a.yolo_mode == 1) return 1;
    return a.input_num < 0 ? 0 : (a.input_num > 3 ? 3 : a.input_num);
}

// Bytes of one image of map j (modes 0 and 2) or of the input (mode 1).
unsigned __int128 image_bytes(const layer_args &a, int j) {
    if (a.yolo_mode == 1) return (unsigned __int128)(uint32_t)(a.box_elems < 0 ? 0 : a.box_elems) * 4;
    const unsigned __int128 groups =
        (unsigned __int128)(uint32_t)a.num_boxes * (uint64_t)((int64_t)a.num_classes + 5);
    return groups * (uint32_t)a.map_shapes[2 * j] * (uint32_t)a.map_shapes[2 * j + 1] * 4;
}

// ---- checks before the first command ------------------------------------------------

void check_arguments(const layer_args &a) {
    static const char *fn = "nodechip_yolov3_detect_out";
    // The maps are read through fixed arrays of three, whatever the switch.
    QK_ASSERT_AT(a.input_num <= 3, fn, __LINE__, "input_num <= 3", "input_num=%d", a.input_num);
    if (a.batch_num <= 0) return;
    QK_ASSERT_AT(a.num_classes >= 1, fn, __LINE__, "num_classes >= 1", "num_classes=%d",
                 a.num_classes);
    if (a.yolo_mode != 1) {
        QK_ASSERT_AT(a.num_boxes >= 1, fn, __LINE__, "num_boxes >= 1", "num_boxes=%d",
                     a.num_boxes);
        for (int j = 0; j < maps_of(a); j++)
            QK_ASSERT_AT(a.map_shapes[2 * j] >= 1 && a.map_shapes[2 * j + 1] >= 1, fn, __LINE__,
                         "map_h >= 1 && map_w >= 1", "map %d: %d x %d", j, a.map_shapes[2 * j],
                         a.map_shapes[2 * j + 1]);
    }
    if (a.yolo_mode != 1 && a.yolo_mode != 2) {
        // Every anchor a map's boxes use must index the 9 mask entries and
        // the 9 bias pairs: every mode but the raw (2) and the one-input (1)
        // modes reads them, mode 0 and any other value alike.
        for (int j = 0; j < maps_of(a); j++) {
            for (int b = 0; b < a.num_boxes; b++) {
                const int64_t at = (int64_t)j * a.mask_group_size + b;
                QK_ASSERT_AT(at >= 0 && at <= 8, fn, __LINE__,
                             "0 <= j * mask_group_size + a && j * mask_group_size + a <= 8",
                             "map %d, box %d: mask position %lld", j, b, (long long)at);
                const float m = a.mask[at];
                QK_ASSERT_AT(m > -1.0f && m < 9.0f, fn, __LINE__, "0 <= (int)mask[i] <= 8",
                             "map %d, box %d: mask value %g", j, b, (double)m);
            }
        }
    }
    if (a.yolo_mode == 2 && a.letterbox_nms == 1) {
        for (int g = 0; g < a.batch_num; g++)
            QK_ASSERT_AT(a.image_sizes[2 * g] > 0 && a.image_sizes[2 * g + 1] > 0, fn, __LINE__,
                         "image_w > 0 && image_h > 0", "image %d: %d x %d", g,
                         a.image_sizes[2 * g], a.image_sizes[2 * g + 1]);
    }
}

// ---- decode and confidence filter -----------------------------------------------------

// Map j is read whole, batch_num images of it: checked before its first
// command, so that a map past the memory is refused at once instead of
// after the slices before the one that reaches past the end.
void check_map_inside(const layer_args &a, int j) {
    const uint32_t images = (uint32_t)(a.batch_num < 0 ? 0 : a.batch_num);
    const unsigned __int128 bytes = image_bytes(a, j) * images;
    const int64_t len = bytes > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)bytes;
    qk::gl::check_operand(a.input_addrs[j], len, 1, false);
}

select_operand_t tensor_op(local_addr_t a) { return {0, a}; }
select_operand_t const_op(float v) { return {1, f32(v).u32}; }
select_operand_t const_u32(uint32_t v) { return {1, v}; }

// Bytes per lane of an aligned FP32 tensor of the shape.
uint32_t lane_bytes(const dim4 &shape) {
    return (uint32_t)tpu_get_local_size(&shape, DT_FP32, 0, true);
}

dim4 aligned_of(const dim4 &shape) {
    dim4 st;
    tpu_aligned_stride(&st, 0, &shape, DT_FP32);
    return st;
}

uint32_t local_alloc(uint32_t bytes) { return ds::local_mem_alloc(kFamily, bytes, 64); }

// The six candidate values of one block: quantity-major, k of each.
struct block {
    global_addr_t addr;
    int32_t k;
};

// Buffers of the halving tree: even and odd halves, their indices, the
// survivors.
struct arg_bufs {
    local_addr_t ev, ov, ei, oi, mv, mi;
};

// Copies entries first, first + 2, ... of src into dst (count entries).
void take_every_other(local_addr_t dst, local_addr_t src, int count, int gc, int pn) {
    const dim4 shape = {count, gc, 1, pn};
    const dim4 to = aligned_of(shape);
    dim4 from = to;
    from.n *= 2;
    tpu_bdc_cpy(dst, src, &shape, &to, &from, DT_FP32);
}

// Halving tree over the K classes held as even (ceil(K / 2) entries at ev)
// and odd (floor(K / 2) at ov) halves of (gc, pn) values: the largest value
// and the lowest class index holding it end in entry 0 of mv and mi.
void _yolov3_arg_n_local(const arg_bufs &b, int K, int gc, int pn) {
    const dim4 unit = {1, gc, 1, pn};
    const uint32_t entry = lane_bytes(unit);
    if (K == 1) {
        tpu_bdc_cpy(b.mv, b.ev, &unit, nullptr, nullptr, DT_FP32);
        tpu_bdc_set_C(b.mi, f32(0.0f), &unit, nullptr, DT_FP32);
        return;
    }
    int m = (K + 1) / 2;
    // An odd count pairs its last even member with a copy of itself.
    if (K % 2) tpu_bdc_cpy(b.ov + (m - 1) * entry, b.ev + (m - 1) * entry, &unit, nullptr, nullptr, DT_FP32);
    dim4 sh = {m, gc, 1, pn};
    select_operand_t ov = tensor_op(b.ov), ev = tensor_op(b.ev);
    const select_operand_t one = const_op(1.0f), zero = const_op(0.0f);
    tpu_bdc_greater_select(b.mi, &ov, &ev, &one, &zero, &sh, DT_FP32, DT_FP32);
    tpu_bdc_max(b.mv, b.ev, b.ov, &sh, nullptr, nullptr, nullptr, DT_FP32);
    float weight = 1.0f;
    while (m > 1) {
        const int half = (m + 1) / 2, odd = m / 2;
        take_every_other(b.ev, b.mv, half, gc, pn);
        take_every_other(b.ei, b.mi, half, gc, pn);
        take_every_other(b.ov, b.mv + entry, odd, gc, pn);
        take_every_other(b.oi, b.mi + entry, odd, gc, pn);
        if (m % 2) {
            const uint32_t last = (half - 1) * entry;
            tpu_bdc_cpy(b.ov + last, b.ev + last, &unit, nullptr, nullptr, DT_FP32);
            tpu_bdc_cpy(b.oi + last, b.ei + last, &unit, nullptr, nullptr, DT_FP32);
        }
        weight *= 2.0f;
        sh.n = half;
        tpu_bdc_fp_add_C(b.oi, b.oi, f32(weight), &sh, nullptr, nullptr, DT_FP32);
        const select_operand_t oi = tensor_op(b.oi), ei = tensor_op(b.ei);
        tpu_bdc_greater_select(b.mi, &ov, &ev, &oi, &ei, &sh, DT_FP32, DT_FP32);
        tpu_bdc_max(b.mv, b.ev, b.ov, &sh, nullptr, nullptr, nullptr, DT_FP32);
        m = half;
    }
}

// Class arg-max of G groups of C + 5 channels of h x w values; src is the
// first class channel of group 0. The maxima and indices go to (G, h x w)
// FP32 arrays. Classes form the outer axis of the local tensors; above 1024
// classes they run in chunks, and a chunk replaces the running result only
// where its maximum is strictly greater.
void _yolov3_arg_c(global_addr_t src, global_addr_t max_dst, global_addr_t idx_dst, int G, int C,
                   int h, int w) {
    const int64_t hw = (int64_t)h * w;
    const int K = C < 1024 ? C : 1024;
    const int m0 = (K + 1) / 2;
    const uint32_t mark = ds::state_of(kFamily).local_mem_offset;
    const int64_t lane = tpu_local_mem_size_per_npu();
    int64_t P = ((lane - (int64_t)mark) / (4 * (6 * (int64_t)m0 + 2))) / 16 * 16;
    if (P > 2048) P = 2048;
    if (P > (hw + 15) / 16 * 16) P = (hw + 15) / 16 * 16;
    if (P < 16) P = 16;
    const int64_t usage = (int64_t)mark + 4 * P * (6 * (int64_t)m0 + 2);
    QK_REQ_ASSERT_AT(usage <= lane, "_yolov3_arg_c_internal", 539,
                     "local_mem_usage <= tpu_local_mem_size_per_npu()");
    const uint32_t halves = lane_bytes({m0, 64, 1, (int)P});
    arg_bufs b;
    b.ev = local_alloc(halves);
    b.ov = local_alloc(halves);
    b.ei = local_alloc(halves);
    b.oi = local_alloc(halves);
    b.mv = local_alloc(halves);
    b.mi = local_alloc(halves);
    const uint32_t one = lane_bytes({1, 64, 1, (int)P});
    const local_addr_t rv = local_alloc(one), ri = local_alloc(one);
    const int64_t group = ((int64_t)C + 5) * hw;
    for (int g0 = 0; g0 < G; g0 += 64) {
        const int gc = G - g0 < 64 ? G - g0 : 64;
        for (int64_t p0 = 0; p0 < hw; p0 += P) {
            const int pn = (int)(hw - p0 < P ? hw - p0 : P);
            const dim4 unit = {1, gc, 1, pn};
            for (int k0 = 0; k0 < C; k0 += K) {
                const int kc = C - k0 < K ? C - k0 : K;
                const global_addr_t first = src + 4ull * (uint64_t)(g0 * group + k0 * hw + p0);
                const dim4 src_stride = {(int)(2 * hw), (int)group, pn, 1};
                const dim4 even = {(kc + 1) / 2, gc, 1, pn}, odd = {kc / 2, gc, 1, pn};
                tpu_gdma_cpy_S2L(b.ev, first, &even, nullptr, &src_stride, DT_FP32);
                if (odd.n > 0)
                    tpu_gdma_cpy_S2L(b.ov, first + 4ull * hw, &odd, nullptr, &src_stride, DT_FP32);
                _yolov3_arg_n_local(b, kc, gc, pn);
                if (C <= K) continue;
                tpu_bdc_fp_add_C(b.mi, b.mi, f32((float)k0), &unit, nullptr, nullptr, DT_FP32);
                if (k0 == 0) {
                    tpu_bdc_cpy(rv, b.mv, &unit, nullptr, nullptr, DT_FP32);
                    tpu_bdc_cpy(ri, b.mi, &unit, nullptr, nullptr, DT_FP32);
                    continue;
                }
                const select_operand_t mv = tensor_op(b.mv), run_v = tensor_op(rv),
                                       mi = tensor_op(b.mi), run_i = tensor_op(ri);
                tpu_bdc_greater_select(ri, &mv, &run_v, &mi, &run_i, &unit, DT_FP32, DT_FP32);
                tpu_bdc_max(rv, rv, b.mv, &unit, nullptr, nullptr, nullptr, DT_FP32);
            }
            const local_addr_t res_v = C <= K ? b.mv : rv, res_i = C <= K ? b.mi : ri;
            const dim4 dst_stride = {(int)(gc * hw), (int)hw, pn, 1};
            const uint64_t at = 4ull * (uint64_t)(g0 * hw + p0);
            tpu_gdma_cpy_L2S(max_dst + at, res_v, &unit, &dst_stride, nullptr, DT_FP32);
            tpu_gdma_cpy_L2S(idx_dst + at, res_i, &unit, &dst_stride, nullptr, DT_FP32);
        }
    }
    tpu_poll();
    ds::local_mem_reset(kFamily, mark);
}

// Fills lanes 0 .. c - 1 at d with 0, 1, ..., L - 1 along w (FP32).
void _yolov3_gen_bbox_center(local_addr_t d, int c, int L, local_addr_t work) {
    gen_ramp(d, c, L, work);
}

// Per-map local plan of modes 0 and 2: seven planes (s, h, w, A), the mask,
// two work areas of wp planes each, the grid tensors, the staging of one
// image's six planes and mask, and the exponential tables.
struct map_plan {
    dim4 shape;        // (s, h, w, A)
    uint32_t plane;    // bytes per lane of one plane
    uint32_t image;    // bytes per lane of one image of a plane
    local_addr_t planes, mask, work0, work1, cols, rows, stage, stage_mask, coeff, table;
    local_addr_t ramp, ramp_work;  // the grid sequence and its pooling input
    int wp;            // planes per work area
    dim4 flat(int n) const { return {n * shape.n, shape.c, 1, shape.h * shape.w}; }
    local_addr_t at(int p) const { return planes + (uint32_t)p * plane; }
};

map_plan plan_map(int s, int h, int w, int A) {
    map_plan m;
    m.shape = {s, h, w, A};
    m.plane = lane_bytes(m.shape);
    m.image = lane_bytes({1, h, w, A});
    const int L = h > w ? h : w;
    const uint32_t fixed = 8 * m.plane + 14 * m.image + lane_bytes({1, 1, 1, L + 1}) +
                           lane_bytes({1, 1, 1, 2 * L}) + 2048;
    const int64_t lane = tpu_local_mem_size_per_npu();
    m.wp = (int64_t)fixed + 8ll * m.plane <= lane ? 4 : 1;
    m.planes = local_alloc(7 * m.plane);
    m.mask = local_alloc(m.plane);
    m.work0 = local_alloc((uint32_t)m.wp * m.plane);
    m.work1 = local_alloc((uint32_t)m.wp * m.plane);
    m.cols = local_alloc(m.image);
    m.rows = local_alloc(m.image);
    m.stage = local_alloc(6 * m.image);
    m.stage_mask = local_alloc(6 * m.image);
    m.coeff = local_alloc(32 * 4);
    m.table = local_alloc(192 * 4);
    m.ramp = local_alloc(lane_bytes({1, 1, 1, L + 1}));
    m.ramp_work = local_alloc(lane_bytes({1, 1, 1, 2 * L}));
    return m;
}

// An FP32 activation over planes first .. first + count - 1, wp planes at a time.
template <typename Op>
void over_planes(const map_plan &m, int first, int count, Op op) {
    for (int p = first; p < first + count; p += m.wp) {
        const int n = first + count - p < m.wp ? first + count - p : m.wp;
        const dim4 sh = m.flat(n);
        op(m.at(p), &sh);
    }
}

// Box a of every (image, row, column) of a plane, from src with the given
// image, row and column strides: one DMA per box, since the boxes of a cell
// lie whole planes apart in the source.
void load_box_column(const map_plan &m, local_addr_t dst, global_addr_t src, const dim4 &from,
                     int images) {
    const dim4 shape = {images, m.shape.c, m.shape.h, 1};
    dim4 to = aligned_of({images, m.shape.c, m.shape.h, m.shape.w});
    to.w = 1;
    tpu_gdma_cpy_S2L(dst, src, &shape, &to, &from, DT_FP32);
}

// Loads a plane of the slice: box a of image b from src + a x box_step +
// b x image_step (elements), each box a (h, w) plane.
void load_plane(const map_plan &m, local_addr_t dst, global_addr_t src, int64_t image_step,
                int64_t box_step) {
    const dim4 from = {(int)image_step, m.shape.h, 1, 1};
    for (int a = 0; a < m.shape.w; a++)
        load_box_column(m, dst + 4 * a, src + 4ull * (uint64_t)(a * box_step), from, m.shape.n);
}

// Grid offsets: cols holds the column index, rows the row index of every
// (row, column, box) of one image.
void grid_offsets(const map_plan &m, int h, int w, global_addr_t seq_l2) {
    const int L = h > w ? h : w;
    _yolov3_gen_bbox_center(m.ramp, 1, L, m.ramp_work);
    const dim4 line = {1, 1, 1, L};
    tpu_gdma_cpy_L2S(seq_l2, m.ramp, &line, nullptr, nullptr, DT_FP32);
    tpu_poll();
    const dim4 by_col = {0, 0, 1, 1}, by_row = {0, 1, 0, 1};
    for (int a = 0; a < m.shape.w; a++) {
        load_box_column(m, m.cols + 4 * a, seq_l2, by_col, 1);
        load_box_column(m, m.rows + 4 * a, seq_l2, by_row, 1);
    }
    tpu_poll();
}

// Clips centre x and width (plane x, plane w) to [0, limit].
void clip_plane(const map_plan &m, local_addr_t x, local_addr_t w, float limit) {
    const dim4 sh = m.flat(1);
    const local_addr_t half = m.work0, x1 = m.work1;
    tpu_bdc_fp_mul_C(half, w, f32(0.5f), &sh, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(x1, x, half, &sh, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(x, x, half, &sh, nullptr, nullptr, nullptr, DT_FP32);
    const select_operand_t a = tensor_op(x1), zero = const_op(0.0f);
    tpu_bdc_greater_select(x1, &a, &zero, &a, &zero, &sh, DT_FP32, DT_FP32);
    const select_operand_t b = tensor_op(x), top = const_op(limit);
    tpu_bdc_greater_select(x, &b, &top, &top, &b, &sh, DT_FP32, DT_FP32);
    tpu_bdc_fp_sub(w, x, x1, &sh, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(half, w, f32(0.5f), &sh, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(x, x1, half, &sh, nullptr, nullptr, nullptr, DT_FP32);
}

// Packs the entries of stage (6, ...) whose stage_mask is non-zero into a
// fresh L2 block; returns the block with k values per quantity.
block masked_block(local_addr_t stage, local_addr_t stage_mask, const dim4 &shape6,
                   const char *fn, int line) {
    const uint64_t capacity = 4ull * (uint64_t)shape6.n * shape6.c * shape6.h * shape6.w;
    const global_addr_t at = ds::l2sram_alloc(kFamily, capacity, 64);
    QK_ASSERT_AT(at != 0, fn, line, "l2sram_filtered_params[f][b][0]", "none.");
    tpu_gdma_mask_select_L2S(at, stage, stage_mask, 1, &shape6, DT_FP32, DT_INT32);
    const uint32_t count = tpu_gdma_get_filter_num();
    const int32_t k = (int32_t)(count / 6);
    ds::l2sram_reset(kFamily, at + 24ull * (uint64_t)k);
    return {at, k};
}

// Modes 0 and 2: map j of the slice's s images into one block per image.
void decode_map(const layer_args &a, global_addr_t map_addr, int s, int j,
                std::vector<std::vector<block>> *blocks) {
    const int h = a.map_shapes[2 * j], w = a.map_shapes[2 * j + 1], A = a.num_boxes,
              C = a.num_classes;
    // Sizes held at INT64_MAX past the int64 range: the arrays below are
    // then refused by the L2 allocator before any command.
    const int64_t hw = (int64_t)h * w, group = gl::mul_sat((int64_t)C + 5, hw);
    const bool raw = a.yolo_mode == 2;
    const char *fn = raw ? "_yolov7_preprocess_and_filter" : "_yolov3_preprocess_and_filter";
    const int line = raw ? 2675 : 3764;
    ds::local_mem_reset(kFamily, 0);
    const uint64_t l2_mark = ds::state_of(kFamily).l2sram_offset;
    // Class arg-max into two L2 arrays of (s x A, h x w).
    const uint64_t arr = (uint64_t)gl::mul_sat(gl::mul_sat(4ll * s, A), hw);
    const global_addr_t idx_l2 = ds::l2sram_alloc(kFamily, arr, 64);
    const global_addr_t max_l2 = ds::l2sram_alloc(kFamily, arr, 64);
    const global_addr_t seq_l2 = ds::l2sram_alloc(kFamily, 4ull * (uint64_t)(h > w ? h : w), 64);
    check_map_inside(a, j);
    _yolov3_arg_c(map_addr + 20ull * (uint64_t)hw, max_l2, idx_l2, s * A, C, h, w);
    const map_plan m = plan_map(s, h, w, A);
    // The planes: index, maximum, objectness, x, y, w, h.
    load_plane(m, m.at(0), idx_l2, A * hw, hw);
    load_plane(m, m.at(1), max_l2, A * hw, hw);
    load_plane(m, m.at(2), map_addr + 16ull * (uint64_t)hw, A * group, group);
    for (int q = 0; q < 4; q++)
        load_plane(m, m.at(3 + q), map_addr + 4ull * q * (uint64_t)hw, A * group, group);
    tpu_poll();
    grid_offsets(m, h, w, seq_l2);
    ds::l2sram_reset(kFamily, l2_mark);
    tpu_bdc_load_fp32_exp_coeff(m.coeff);
    tpu_bdc_load_fp32_exp_table(m.table);
    if (!raw) {
        // Class value, objectness, x and y through the sigmoid.
        over_planes(m, 1, 4, [&](local_addr_t p, const dim4 *sh) {
            tpu_bdc_fp32_sigmoid(p, p, m.work0, m.work1, m.coeff, m.table, sh);
        });
    }
    const dim4 one = m.flat(1);
    tpu_bdc_fp_mul(m.at(1), m.at(1), m.at(2), &one, nullptr, nullptr, nullptr, DT_FP32);
    tpu_poll();
    const bool to_image = !raw && a.scale_to_image == 1;
    const float fx = to_image ? (float)a.image_w / (float)w : 1.0f / (float)w;
    const float fy = to_image ? (float)a.image_h / (float)h : 1.0f / (float)h;
    dim4 grid = aligned_of({1, h, w, A});
    grid.n = 0;
    tpu_bdc_fp_add(m.at(3), m.at(3), m.cols, &m.shape, nullptr, nullptr, &grid, DT_FP32);
    tpu_bdc_fp_mul_C(m.at(3), m.at(3), f32(fx), &one, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add(m.at(4), m.at(4), m.rows, &m.shape, nullptr, nullptr, &grid, DT_FP32);
    tpu_bdc_fp_mul_C(m.at(4), m.at(4), f32(fy), &one, nullptr, nullptr, DT_FP32);
    over_planes(m, 5, 2, [&](local_addr_t p, const dim4 *sh) {
        tpu_bdc_fp32_exp(p, p, m.work0, m.work1, m.coeff, m.table, sh);
    });
    // Anchor factors, one column of boxes at a time.
    const dim4 column = {s, h, w, 1};
    dim4 col_stride = aligned_of(m.shape);
    for (int b = 0; b < A; b++) {
        float f_w = 1.0f / (float)w, f_h = 1.0f / (float)h;
        if (!raw) {
            const int k = (int)a.mask[j * a.mask_group_size + b];
            f_w = a.biases[2 * k] / ((float)w * a.anchors_scale[j]);
            f_h = a.biases[2 * k + 1] / ((float)h * a.anchors_scale[j]);
            if (to_image) {
                f_w *= (float)a.image_w;
                f_h *= (float)a.image_h;
            }
        }
        tpu_bdc_fp_mul_C(m.at(5) + 4 * b, m.at(5) + 4 * b, f32(f_w), &column, &col_stride,
                         &col_stride, DT_FP32);
        tpu_bdc_fp_mul_C(m.at(6) + 4 * b, m.at(6) + 4 * b, f32(f_h), &column, &col_stride,
                         &col_stride, DT_FP32);
    }
    if (to_image && a.clip_to_image == 1) {
        clip_plane(m, m.at(3), m.at(5), (float)(a.image_w - 1));
        clip_plane(m, m.at(4), m.at(6), (float)(a.image_h - 1));
    }
    const select_operand_t score = tensor_op(m.at(1)), thr = const_op(a.confidence_threshold),
                           yes = const_u32(1), no = const_u32(0);
    tpu_bdc_greater_select(m.mask, &score, &thr, &yes, &no, &one, DT_FP32, DT_INT32);
    // Per image: six planes and six copies of the mask, one masked select.
    const int quantities[kQuantities] = {0, 1, 3, 4, 5, 6};
    const dim4 image = {1, h, 1, (int)(w * A)};
    const dim4 shape6 = {6, h, w, A};
    for (int b = 0; b < s; b++) {
        for (int q = 0; q < kQuantities; q++) {
            tpu_bdc_cpy(m.stage + q * m.image, m.at(quantities[q]) + b * m.image, &image, nullptr,
                        nullptr, DT_FP32);
            tpu_bdc_cpy(m.stage_mask + q * m.image, m.mask + b * m.image, &image, nullptr,
                        nullptr, DT_INT32);
        }
        (*blocks)[b].push_back(masked_block(m.stage, m.stage_mask, shape6, fn, line));
    }
    ds::local_mem_reset(kFamily, 0);
}

// Mode 1: image g's boxes of C + 4 values, in chunks of boxes that fit a
// lane; the class is the last index among equal best scores.
void decode_boxes(const layer_args &a, global_addr_t img, std::vector<block> *blocks) {
    const int C = a.num_classes;
    const int64_t stride = (int64_t)C + 4;
    const int64_t B = a.box_elems < 0 ? 0 : a.box_elems / stride;
    if (B == 0) return;
    ds::local_mem_reset(kFamily, 0);
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int64_t per_slot = 2ll * lane_bytes({1, 1, 1, C}) + 16 * 64;
    int64_t slots = (lane - 2 * ((4ll * C + 63) / 64 * 64) - 4096) / per_slot;
    if (slots < 1) slots = 1;
    int64_t chunk = 64 * slots;
    if (chunk > B) chunk = B;
    if (chunk > 65535) chunk = 65535 / 64 * 64;
    check_map_inside(a, 0);
    const int bc_max = (int)chunk;
    const local_addr_t in = local_alloc(lane_bytes({1, bc_max, 1, C}));
    const local_addr_t work =
        local_alloc((uint32_t)((4ll * C + 63) / 64 * 64) + lane_bytes({1, bc_max, 1, C}));
    const uint32_t entry = lane_bytes({1, bc_max, 1, 1});
    const local_addr_t stage = local_alloc(6 * entry);
    const local_addr_t stage_mask = local_alloc(6 * entry);
    for (int64_t i0 = 0; i0 < B; i0 += chunk) {
        const int bc = (int)(B - i0 < chunk ? B - i0 : chunk);
        const global_addr_t first = img + 4ull * (uint64_t)(i0 * stride);
        const dim4 scores = {1, bc, 1, C};
        const dim4 score_stride = {(int)(bc * stride), (int)stride, C, 1};
        tpu_gdma_cpy_S2L(in, first + 16, &scores, nullptr, &score_stride, DT_FP32);
        // The staged quantities: index, maximum, x, y, w, h.
        const uint32_t e = lane_bytes({1, bc, 1, 1});
        nodechip_arg_local(in, stage, stage + e, work, 1, bc, 1, C, 3, 0, 0, 1, 1, DT_FP32);
        const dim4 box = {4, bc, 1, 1};
        const dim4 box_stride = {1, (int)stride, 1, 1};
        tpu_gdma_cpy_S2L(stage + 2 * e, first, &box, nullptr, &box_stride, DT_FP32);
        tpu_poll();
        const dim4 unit = {1, bc, 1, 1};
        const select_operand_t v = tensor_op(stage + e), thr = const_op(a.confidence_threshold),
                               yes = const_u32(1), no = const_u32(0);
        for (int q = 0; q < kQuantities; q++)
            tpu_bdc_greater_select(stage_mask + q * e, &v, &thr, &yes, &no, &unit, DT_FP32,
                                   DT_INT32);
        const dim4 shape6 = {6, bc, 1, 1};
        blocks->push_back(masked_block(stage, stage_mask, shape6, "nodechip_yolov3_detect_out",
                                       __LINE__));
    }
    ds::local_mem_reset(kFamily, 0);
}

// Per quantity and image one array of the image's candidates, joined from
// its blocks in map order; then the arrays are moved down to the L2 start.
void join_blocks(const std::vector<std::vector<block>> &blocks, int s, candidate_store *store) {
    for (int b = 0; b < s; b++) {
        int32_t n = 0;
        for (const block &k : blocks[b]) n += k.k;
        store->counts[b] = n;
    }
    for (int qi = 0; qi < kQuantities; qi++) {
        for (int b = 0; b < s; b++) {
            const global_addr_t arr =
                ds::l2sram_alloc(kFamily, 4ull * (uint64_t)store->counts[b], 64);
            store->arrays[b][qi] = arr;
            uint64_t off = 0;
            for (const block &k : blocks[b]) {
                if (k.k <= 0) continue;
                tpu_gdma_system_cpy(arr + off, k.addr + 4ull * qi * (uint64_t)k.k, (uint32_t)k.k,
                                    DT_FP32);
                tpu_poll();
                off += 4ull * (uint64_t)k.k;
            }
        }
    }
    const global_addr_t start = tpu_l2_sram_get_start_addr();
    const global_addr_t first = store->arrays[0][0];
    const uint64_t len = ds::state_of(kFamily).l2sram_offset - first;
    const uint64_t gap = first - start;
    if (gap > 0 && len > 0) {
        // Ascending copies of at most gap bytes never overlap their source.
        const uint64_t piece = gap >= len ? len : gap;
        for (uint64_t o = 0; o < len; o += piece) {
            const uint64_t n = len - o < piece ? len - o : piece;
            tpu_gdma_system_cpy(start + o, first + o, (uint32_t)n, DT_INT8);
            tpu_poll();
        }
        for (auto &arrays : store->arrays)
            for (global_addr_t &p : arrays) p -= gap;
    }
    ds::l2sram_reset(kFamily, start + len);
}

// The slice's candidates: per image the six arrays and the count.
void preprocess_and_filter(const layer_args &a, int f, int s, candidate_store *store) {
    std::vector<std::vector<block>> blocks((size_t)s);
    if (a.yolo_mode == 1) {
        const uint64_t per = 4ull * (uint64_t)(a.box_elems < 0 ? 0 : a.box_elems);
        for (int b = 0; b < s; b++)
            decode_boxes(a, a.input_addrs[0] + per * (uint64_t)(f + b), &blocks[b]);
    } else {
        for (int j = 0; j < maps_of(a); j++) {
            const uint64_t per = (uint64_t)image_bytes(a, j);
            decode_map(a, a.input_addrs[j] + per * (uint64_t)f, s, j, &blocks);
        }
    }
    join_blocks(blocks, s, store);
}

// ---- sort, suppression and output ----------------------------------------------------

// Letterbox scales of image g's overlap test.
void letterbox_scales(const layer_args &a, int g, float *sx, float *sy) {
    *sx = 1.0f;
    *sy = 1.0f;
    if (a.yolo_mode != 2 || a.letterbox_nms != 1) return;
    const int64_t gw = a.image_sizes[2 * g], gh = a.image_sizes[2 * g + 1];
    if (gw < a.net_w && gh < a.net_h) {
        *sx = (float)a.net_w / (float)gw;
        *sy = (float)a.net_h / (float)gh;
    } else if ((float)a.net_h / (float)gh > (float)a.net_w / (float)gw) {
        const int64_t q = (int64_t)a.net_w * gh / gw;
        *sy = (float)a.net_h / (float)q;
    } else {
        const int64_t q = (int64_t)a.net_h * gw / gh;
        *sx = (float)a.net_w / (float)q;
    }
}

// n records of the kept positions by the gather engine and the DMA.
void write_records_engines(global_addr_t dst, const record_area &r, global_addr_t kept,
                           uint32_t u, uint32_t n) {
    const global_addr_t staging = ds::l2sram_alloc(kFamily, 16ull * n, 64);
    const global_addr_t columns[3] = {r.image, r.cls, r.score};
    for (int c = 0; c < 3; c++) {
        tpu_hau_line_gather(staging, columns[c], kept, 0, (int)u, 1, (int)n, 0, (int)u - 1,
                            DT_FP32, 0);
        tpu_hau_poll();
        copy_column(dst + 4ull * c, staging, n, kRecordFloats, 1);
    }
    tpu_hau_line_gather(staging, r.box, kept, 0, (int)u, 4, (int)n, 0, (int)u - 1, DT_FP32, 0);
    tpu_hau_poll();
    copy_column(dst + 12, staging, n, kRecordFloats, 4);
}

int32_t sort_and_nms_output(const layer_args &a, global_addr_t output, int f, int s,
                            const candidate_store &store) {
    int32_t written = 0;
    const global_addr_t first_array = store.arrays[0][0];
    for (int b = 0; b < s; b++) {
        const int32_t count = store.counts[b];
        if (count < 1) continue;
        const uint32_t u = (uint32_t)count;
        const int g = f + b;
        gl::check_always(count <= kNmsLimit, QK_SRC_PATH, "_yolov3_nms_v2", 1147,
                         "proposal_size <= (16000)");
        const record_area r = reserve_record_area(kFamily, u);
        global_addr_t gathered;
        ds::l2sram_reset(kFamily, sort_into_record_area(kFamily, store.arrays[b].data(), u, g, r,
                                                        &gathered));
        const global_addr_t kept =
            s == 1 ? store.arrays[b][0] : ds::l2sram_alloc(kFamily, 28ull * u, 64);
        float sx, sy;
        letterbox_scales(a, g, &sx, &sy);
        const global_addr_t base = qk::align_up_u64(ds::state_of(kFamily).l2sram_offset, 64);
        int32_t c = 0;
        ::qk::nms::vec_params p = sorted_centre_params(
            QK_SRC_PATH, base, kNmsLimit, "proposal_size <= (16000)",
            "gde_idx_l2_addr + (16000) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
            "tpu_l2_sram_size())",
            {256000, 512000, 576000, 580096}, {1147, 1168, 1173, 1200, 1213, 1233}, 64000);
        p.sx = sx;
        p.sy = sy;
        ::qk::nms::vec_nms_core(p, r.box, 0, kept, u, count, a.keep_top_k, a.nms_threshold, &c);
        const int32_t n = c < a.keep_top_k ? c : a.keep_top_k;
        if (n > 0) {
            const global_addr_t dst = output + 28ull * (uint64_t)written;
            if (n <= kProcessorRecords)
                write_records_processor(QK_SRC_PATH, "_yolov3_sort_and_nms_output", dst, r, kept,
                                        u, (uint32_t)n, 0);
            else
                write_records_engines(dst, r, kept, u, (uint32_t)n);
            written += n;
        }
        ds::l2sram_reset(kFamily, s == 1 ? r.q : kept);
    }
    ds::l2sram_reset(kFamily, first_array);
    return written;
}

// s placeholder records (image index, six -1.0), staged in L2 SRAM.
void write_placeholders(global_addr_t dst, int f, int s) {
    const global_addr_t staging = ds::l2sram_alloc(kFamily, 28ull * s, 64);
    float *rec = (float *)tpu_l2_sram_addr(staging);
    for (int i = 0; i < s; i++) {
        rec[kRecordFloats * i] = (float)(f + i);
        for (int k = 1; k < kRecordFloats; k++) rec[kRecordFloats * i + k] = -1.0f;
    }
    flush_run(staging, 28ull * s);
    const dim4 shape = {1, 1, s, kRecordFloats};
    tpu_gdma_cpy_S2S(dst, staging, &shape, nullptr, nullptr, DT_FP32);
    tpu_poll();
}

void run_layer(const layer_args &a, int32_t *detected_num) {
    ds::start_call(kFamily);
    QK_REQ_ASSERT_AT(a.input_num == 3 || a.input_num == 1, "nodechip_yolov3_detect_out", 4207,
                     "input_num == 3 || input_num == 1");
    check_arguments(a);
    const int slice = a.yolo_mode == 1 || (a.input_num > 0 && a.map_shapes[0] == 19) ? 8 : 16;
    int32_t total = 0;
    for (int f = 0; f < a.batch_num; f += slice) {
        const int s = a.batch_num - f < slice ? a.batch_num - f : slice;
        ds::local_mem_reset(kFamily, 0);
        ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
        candidate_store store;
        store.counts.assign((size_t)s, 0);
        store.arrays.assign((size_t)s, {});
        preprocess_and_filter(a, f, s, &store);
        const global_addr_t out = a.output_addr + 28ull * (uint64_t)total;
        int32_t r = sort_and_nms_output(a, out, f, s, store);
        if (r == 0) {
            write_placeholders(out, f, s);
            r = s;
        }
        total += r;
    }
    if (detected_num) *detected_num = total;
}

}  // namespace

}  // namespace qk::yolov3

using namespace qk::yolov3;

void nodechip_yolov3_detect_out(
    const global_addr_t *input_addrs, global_addr_t output_addr, global_addr_t unused_addr,
    int32_t input_num, int32_t batch_num, const int32_t *map_shapes, float nms_threshold,
    float confidence_threshold, float unused_float, int32_t num_classes, int32_t num_boxes,
    int32_t mask_group_size, int32_t keep_top_k, const float *biases, const float *anchors_scale,
    const float *mask, int32_t *detected_num, int32_t scale_to_image, int32_t clip_to_image,
    int32_t image_h, int32_t image_w, int32_t yolo_mode, int32_t box_elems,
    int32_t letterbox_nms, const int32_t *image_sizes, int32_t net_h, int32_t net_w) {
    (void)unused_addr;
    (void)unused_float;
    const layer_args a = {input_addrs,    output_addr,     input_num,    batch_num,
                          map_shapes,     nms_threshold,   confidence_threshold,
                          num_classes,    num_boxes,       mask_group_size,
                          keep_top_k,     biases,          anchors_scale,
                          mask,           scale_to_image,  clip_to_image,
                          image_h,        image_w,         yolo_mode,
                          box_elems,      letterbox_nms,   image_sizes,
                          net_h,          net_w};
    run_layer(a, detected_num);
}

void api_yolov3_detect_out(const tensor_spec_t *input, const tensor_spec_t *output, void *spec) {
    yolov3_detect_out_spec_t p;
    memcpy(&p, spec, sizeof(p));
    // At most three maps are taken; the layer refuses any other count.
    global_addr_t addrs[3] = {0, 0, 0};
    int32_t shapes[6] = {1, 1, 1, 1, 1, 1};
    for (int i = 0; i < p.input_num && i < 3; i++) {
        addrs[i] = input[i].addr;
        shapes[2 * i] = input[i].shape[2];
        shapes[2 * i + 1] = input[i].shape[3];
    }
    float biases[18], anchors_scale[3], mask[9];
    memcpy(biases, p.biases, sizeof(biases));
    memcpy(anchors_scale, p.anchors_scale, sizeof(anchors_scale));
    memcpy(mask, p.mask, sizeof(mask));
    int32_t count = 0;
    nodechip_yolov3_detect_out(addrs, output[0].addr, 0, p.input_num, p.batch_num, shapes,
                               p.nms_threshold, p.confidence_threshold, p.unused_float,
                               p.num_classes, p.num_boxes, p.mask_group_size, p.keep_top_k,
                               biases, anchors_scale, mask, &count, p.scale_to_image,
                               p.clip_to_image, p.image_h, p.image_w, 0, 0, 0, nullptr, 0, 0);
    memcpy((uint8_t *)spec + YOLOV3_DETECT_OUT_COUNT_OFFSET, &count, sizeof(count));
}

int32_t qk_api_yolov3_detect_out(const void *payload, uint32_t size) {
    static const char *fn = "qk_api_yolov3_detect_out";
    const int line = QK_API_YOLOV3_DETECT_OUT_SIZE_CHECK_LINE;
    if (size != sizeof(qk_api_yolov3_detect_out_t))
        ::qk::fatal_assert(kHeaderPath, fn, line, "size == sizeof(qk_api_yolov3_detect_out_t)",
                           "none.");
    qk_api_yolov3_detect_out_t api;
    memcpy(&api, payload, sizeof(api));
    // The letterbox reads one image size per image from the record's fixed
    // array of 50 pairs; without it no size is read.
    const bool sized = api.yolo_mode == 2 && api.letterbox_nms == 1;
    if (sized && api.batch_num > 50)
        ::qk::fatal_assert(kHeaderPath, fn, line, "batch_num <= 50", "batch_num=%d",
                           api.batch_num);
    tpu_initialize();
    global_addr_t addrs[3] = {api.input_addr[0], api.input_addr[1], api.input_addr[2]};
    int32_t shapes[6] = {0, 0, 0, 0, 0, 0};
    // At most the record's three pairs; the layer refuses any other count.
    const int32_t maps = api.input_num < 3 ? api.input_num : 3;
    if (maps > 0) memcpy(shapes, api.map_shapes, 8ull * maps);
    int32_t sizes[100] = {};
    if (api.yolo_mode == 2 && api.batch_num > 0)
        memcpy(sizes, api.image_sizes, 8ull * (api.batch_num < 50 ? api.batch_num : 50));
    float biases[18], anchors_scale[3], mask[9];
    memcpy(biases, api.biases, sizeof(biases));
    memcpy(anchors_scale, api.anchors_scale, sizeof(anchors_scale));
    memcpy(mask, api.mask, sizeof(mask));
    int32_t count = 0;
    nodechip_yolov3_detect_out(addrs, api.output_addr, api.unused_addr, api.input_num,
                               api.batch_num, shapes, api.nms_threshold,
                               api.confidence_threshold, 0.0f, api.num_classes, api.num_boxes,
                               api.mask_group_size, api.keep_top_k, biases,
                               anchors_scale, mask, &count, 0, 0, 0, 0, api.yolo_mode,
                               api.box_elems, api.letterbox_nms, sizes, api.net_h, api.net_w);
    tpu_poll();
    // The record count for the host, before the completion is counted.
    nodechip_write_share_reg(SHARE_REG_MESSAGE_COUNT, (uint32_t)count, qk::node_index());
    return 0;
}
