// The YOLOv3 detection output layer: the entry and its slicing, the decode
// and confidence filter, the sort, suppression and record writing, the
// dynamic-runtime entry and the request of id 59.
#include "nodechip_yolov3_detect_out.h"

#include <math.h>
#include <string.h>

#include <array>
#include <vector>

#include "cmodel_memory.h"
#include "detect_scratch_alloc.h"
#include "firmware_runtime.h"
#include "global_layer_util.h"
#include "nms_vec_core.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_yolov3_detect_out";

namespace qk::yolov3 {

namespace {

namespace ds = ::qk::detect_scratch;
constexpr ds::family_id kFamily = ds::FAMILY_YOLOV3;
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_yolov3_detect_out";
constexpr int kQuantities = 6;  // class, score, x, y, w, h
constexpr int kRecordFloats = 7;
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

// Candidates of one slice: per image the six L2 arrays and the count, per
// (image, map) the count that map contributed.
struct candidate_store {
    std::vector<int32_t> counts;
    std::vector<std::array<global_addr_t, kQuantities>> arrays;
    std::vector<int32_t> map_counts;  // image-major, 3 per image
};

uint64_t align64(uint64_t v) { return (v + 63) & ~63ull; }

scalar_t f32(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}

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

// Host view of a run of global memory the processor reads or writes; the
// whole run must lie inside global memory, whatever the switch.
uint8_t *global_run(global_addr_t addr, unsigned __int128 bytes, const char *func, int line,
                    const char *expr) {
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t total = cmodel_get_global_mem_size(get_cur_nodechip_idx());
    const bool inside = addr >= start && addr - start <= total &&
                        (unsigned __int128)(total - (addr - start)) >= bytes;
    QK_ASSERT_AT(inside, func, line, expr, "address 0x%llx, %llu bytes",
                 (unsigned long long)addr, (unsigned long long)(uint64_t)bytes);
    return (uint8_t *)tpu_global_mem_addr(addr);
}

void invalidate_run(global_addr_t addr, uint64_t size) {
    if (size == 0) return;
    const uint64_t start = addr & ~63ull;
    tpu_invalidate_cache(start, align64(addr + size - start));
}

void flush_run(global_addr_t addr, uint64_t size) {
    if (size == 0) return;
    const uint64_t start = addr & ~63ull;
    tpu_flush_cache(start, align64(addr + size - start));
}

float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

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
    if (a.yolo_mode == 0) {
        // Every anchor a map's boxes use must index the 9 mask entries and
        // the 9 bias pairs.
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

// Candidates of one image, by quantity.
struct image_candidates {
    std::array<std::vector<float>, kQuantities> q;
    void push(float cls, float score, float x, float y, float w, float h) {
        const float v[kQuantities] = {cls, score, x, y, w, h};
        for (int i = 0; i < kQuantities; i++) q[i].push_back(v[i]);
    }
    size_t size() const { return q[0].size(); }
};

// Largest of n values at stride step from p, and the lowest index holding it.
void arg_max_lowest(const float *p, int64_t n, int64_t step, float *best, int *index) {
    float m = p[0];
    int at = 0;
    for (int64_t c = 1; c < n; c++) {
        const float v = p[c * step];
        if (v > m) {
            m = v;
            at = (int)c;
        }
    }
    *best = m;
    *index = at;
}

// Map j of image g (modes 0 and 2) into the image's candidates.
void decode_map(const layer_args &a, int g, int j, image_candidates *out, int32_t *map_count) {
    const int h = a.map_shapes[2 * j], w = a.map_shapes[2 * j + 1];
    const int64_t C = a.num_classes, A = a.num_boxes, hw = (int64_t)h * w;
    const global_addr_t base =
        a.input_addrs[j] + (uint64_t)(image_bytes(a, j) * (unsigned __int128)(uint32_t)g);
    const char *fn = a.yolo_mode == 2 ? "_yolov7_preprocess_and_filter"
                                      : "_yolov3_preprocess_and_filter";
    const uint8_t *view = global_run(base, image_bytes(a, j), fn, __LINE__,
                                     "input_addr + image bytes <= global memory end");
    invalidate_run(base, (uint64_t)image_bytes(a, j));
    const float *img = (const float *)view;
    const bool raw = a.yolo_mode == 2;
    const bool to_image = !raw && a.scale_to_image == 1;
    const float fx = to_image ? (float)a.image_w / (float)w : 1.0f / (float)w;
    const float fy = to_image ? (float)a.image_h / (float)h : 1.0f / (float)h;
    std::vector<float> fw(A), fh(A);
    for (int64_t b = 0; b < A; b++) {
        if (raw) {
            fw[b] = 1.0f / (float)w;
            fh[b] = 1.0f / (float)h;
            continue;
        }
        const int k = (int)a.mask[j * a.mask_group_size + b];
        fw[b] = a.biases[2 * k] / ((float)w * a.anchors_scale[j]);
        fh[b] = a.biases[2 * k + 1] / ((float)h * a.anchors_scale[j]);
        if (to_image) {
            fw[b] *= (float)a.image_w;
            fh[b] *= (float)a.image_h;
        }
    }
    const bool clip = to_image && a.clip_to_image == 1;
    int32_t n = 0;
    for (int r = 0; r < h; r++) {
        for (int c = 0; c < w; c++) {
            for (int64_t b = 0; b < A; b++) {
                const float *grp = img + b * (C + 5) * hw + (int64_t)r * w + c;
                float best;
                int cls;
                arg_max_lowest(grp + 5 * hw, C, hw, &best, &cls);
                const float obj = grp[4 * hw];
                const float score = raw ? best * obj : sigmoid(best) * sigmoid(obj);
                if (!(score > a.confidence_threshold)) continue;
                const float tx = raw ? grp[0] : sigmoid(grp[0]);
                const float ty = raw ? grp[hw] : sigmoid(grp[hw]);
                float x = (tx + (float)c) * fx;
                float y = (ty + (float)r) * fy;
                float bw = expf(grp[2 * hw]) * fw[b];
                float bh = expf(grp[3 * hw]) * fh[b];
                if (clip) {
                    float x1 = x - bw / 2, x2 = x + bw / 2;
                    if (!(x1 > 0)) x1 = 0;
                    if (x2 > (float)(a.image_w - 1)) x2 = (float)(a.image_w - 1);
                    bw = x2 - x1;
                    x = x1 + bw / 2;
                    float y1 = y - bh / 2, y2 = y + bh / 2;
                    if (!(y1 > 0)) y1 = 0;
                    if (y2 > (float)(a.image_h - 1)) y2 = (float)(a.image_h - 1);
                    bh = y2 - y1;
                    y = y1 + bh / 2;
                }
                out->push((float)cls, score, x, y, bw, bh);
                n++;
            }
        }
    }
    *map_count = n;
}

// Mode 1: image g's boxes of C + 4 decoded values; the class is the last
// index among equal best scores.
void decode_boxes(const layer_args &a, int g, image_candidates *out, int32_t *map_count) {
    const int64_t C = a.num_classes, stride = C + 4;
    const int64_t B = a.box_elems < 0 ? 0 : a.box_elems / stride;
    const global_addr_t base = a.input_addrs[0] + (uint64_t)(image_bytes(a, 0) * (uint32_t)g);
    const uint8_t *view = global_run(base, image_bytes(a, 0), "nodechip_yolov3_detect_out",
                                     __LINE__, "input_addr + image bytes <= global memory end");
    invalidate_run(base, (uint64_t)image_bytes(a, 0));
    const float *img = (const float *)view;
    int32_t n = 0;
    for (int64_t i = 0; i < B; i++) {
        const float *box = img + i * stride;
        float best = box[4];
        int cls = 0;
        for (int64_t c = 1; c < C; c++) {
            if (box[4 + c] >= best) {
                best = box[4 + c];
                cls = (int)c;
            }
        }
        if (!(best > a.confidence_threshold)) continue;
        out->push((float)cls, best, box[0], box[1], box[2], box[3]);
        n++;
    }
    *map_count = n;
}

// The slice's candidates into L2 SRAM: per quantity, per image, one 64-byte
// aligned array from the allocator.
void preprocess_and_filter(const layer_args &a, int f, int s, candidate_store *store) {
    std::vector<image_candidates> imgs((size_t)s);
    for (int b = 0; b < s; b++) {
        if (a.yolo_mode == 1) {
            decode_boxes(a, f + b, &imgs[b], &store->map_counts[3 * b]);
            continue;
        }
        for (int j = 0; j < maps_of(a); j++)
            decode_map(a, f + b, j, &imgs[b], &store->map_counts[3 * b + j]);
    }
    const char *fn = a.yolo_mode == 2 ? "_yolov7_preprocess_and_filter"
                                      : "_yolov3_preprocess_and_filter";
    const int line = a.yolo_mode == 2 ? 2675 : 3764;
    for (int qi = 0; qi < kQuantities; qi++) {
        for (int b = 0; b < s; b++) {
            const size_t n = imgs[b].size();
            store->counts[b] = (int32_t)n;
            const global_addr_t at = ds::l2sram_alloc(kFamily, 4 * (uint64_t)n, 64);
            QK_ASSERT_AT(at != 0, fn, line, "l2sram_filtered_params[f][b][0]", "none.");
            store->arrays[b][qi] = at;
            if (n == 0) continue;
            memcpy(tpu_l2_sram_addr(at), imgs[b].q[qi].data(), 4 * n);
            flush_run(at, 4 * n);
        }
    }
}

// ---- sort, suppression and output ----------------------------------------------------

struct record_area {
    global_addr_t q, image, cls, score, box;
};

record_area reserve_record_area(uint32_t u) {
    record_area r;
    r.q = ds::l2sram_alloc(kFamily, 28ull * u + 192, 64);
    r.image = r.q;
    r.cls = align64(r.q + 4ull * u);
    r.score = align64(r.q + 8ull * u + 64);
    r.box = align64(r.q + 12ull * u + 128);
    return r;
}

// Column copy by DMA: n FP32 values, dst_step values apart.
void copy_column(global_addr_t dst, global_addr_t src, uint32_t n, int dst_step, int width) {
    const dim4 shape = {1, 1, (int)n, width};
    const dim4 dst_stride = {0, 0, dst_step, 1};
    const dim4 src_stride = {0, 0, width, 1};
    tpu_gdma_cpy_S2S(dst, src, &shape, &dst_stride, &src_stride, DT_FP32);
    tpu_poll();
}

// Sorts image candidates by descending score into the record area.
void sort_and_gather(const std::array<global_addr_t, kQuantities> &arr, uint32_t u, int g,
                     const record_area &r) {
    const uint64_t piece = align64(4ull * u);
    const global_addr_t sorted = ds::l2sram_alloc(kFamily, piece, 64);
    ds::l2sram_alloc(kFamily, piece, 64);
    const global_addr_t positions = ds::l2sram_alloc(kFamily, piece, 64);
    const global_addr_t gathered = ds::l2sram_alloc(kFamily, 4ull * u, 64);
    tpu_hau_sort_natural_index(sorted, positions, arr[1], (int)u, (int)u, 1, DT_FP32);
    tpu_hau_poll();
    const dim4 col = {1, 1, 1, (int)u};
    tpu_gdma_set_C_system(r.image, f32((float)g), &col, nullptr, DT_FP32);
    tpu_poll();
    for (int qi = 0; qi < kQuantities; qi++) {
        tpu_hau_line_gather(gathered, arr[qi], positions, 0, (int)u, 1, (int)u, 0, (int)u - 1,
                            DT_FP32, 0);
        tpu_hau_poll();
        if (qi == 0) copy_column(r.cls, gathered, u, 1, 1);
        else if (qi == 1) copy_column(r.score, gathered, u, 1, 1);
        else copy_column(r.box + 4ull * (qi - 2), gathered, u, 4, 1);
    }
    ds::l2sram_reset(kFamily, sorted);
}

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

::qk::nms::vec_params nms_v2_params(global_addr_t base, float sx, float sy) {
    ::qk::nms::vec_params p = {};
    p.path = QK_SRC_PATH;
    p.func = "_yolov3_nms_v2";
    p.plus_one = false;
    p.source = ::qk::nms::VEC_SOURCE_SORTED_CENTRE;
    p.piece_size = 64000;
    p.limit = kNmsLimit;
    p.limit_expr = "proposal_size <= (16000)";
    p.gde_expr =
        "gde_idx_l2_addr + (16000) * sizeof(int) <= (tpu_l2_sram_get_start_addr() + "
        "tpu_l2_sram_size())";
    p.prop_check = false;
    p.plan = {256000, 512000, 576000, 580096};
    p.lines = {1147, 1168, 1173, 1200, 1213, 1233};
    p.l2_base = base;
    p.sx = sx;
    p.sy = sy;
    return p;
}

// n records of the kept positions by the processor.
void write_records_processor(global_addr_t dst, const record_area &r, global_addr_t kept,
                             uint32_t u, uint32_t n) {
    uint8_t *out = global_run(dst, (unsigned __int128)28 * n, "_yolov3_sort_and_nms_output",
                              __LINE__, "output_addr + 28 * n <= global memory end");
    invalidate_run(r.q, 28ull * u + 192);
    invalidate_run(kept, 4ull * n);
    const int32_t *pos = (const int32_t *)tpu_l2_sram_addr(kept);
    const float *image = (const float *)tpu_l2_sram_addr(r.image);
    const float *cls = (const float *)tpu_l2_sram_addr(r.cls);
    const float *score = (const float *)tpu_l2_sram_addr(r.score);
    const float *box = (const float *)tpu_l2_sram_addr(r.box);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t p = (uint32_t)pos[i];
        QK_ASSERT_AT(p < u, "_yolov3_sort_and_nms_output", __LINE__, "kept position < u",
                     "position %u of %u", p, u);
        const float rec[kRecordFloats] = {image[p],       cls[p],         score[p],
                                          box[4 * p + 0], box[4 * p + 1], box[4 * p + 2],
                                          box[4 * p + 3]};
        memcpy(out + 28ull * i, rec, sizeof(rec));
    }
    const uint64_t line = (uint64_t)tpu_cache_line_size();
    const uint64_t start = dst & ~(line - 1);
    const uint64_t len = ((28ull * n + 2 * line - 2) / line) * line;
    tpu_flush_cache(start, len);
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
        const record_area r = reserve_record_area(u);
        sort_and_gather(store.arrays[b], u, g, r);
        const global_addr_t kept =
            s == 1 ? store.arrays[b][0] : ds::l2sram_alloc(kFamily, 28ull * u, 64);
        float sx, sy;
        letterbox_scales(a, g, &sx, &sy);
        const global_addr_t base = align64(ds::state_of(kFamily).l2sram_offset);
        int32_t c = 0;
        ::qk::nms::vec_nms_core(nms_v2_params(base, sx, sy), r.box, 0, kept, u, count,
                                a.keep_top_k, a.nms_threshold, &c);
        const int32_t n = c < a.keep_top_k ? c : a.keep_top_k;
        if (n > 0) {
            const global_addr_t dst = output + 28ull * (uint64_t)written;
            if (n <= kProcessorRecords)
                write_records_processor(dst, r, kept, u, (uint32_t)n);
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
    check_arguments(a);
    const int slice = a.yolo_mode == 1 || (a.input_num > 0 && a.map_shapes[0] == 19) ? 8 : 16;
    QK_REQ_ASSERT_AT(a.input_num == 3 || a.input_num == 1, "nodechip_yolov3_detect_out", 4207,
                     "input_num == 3 || input_num == 1");
    int32_t total = 0;
    for (int f = 0; f < a.batch_num; f += slice) {
        const int s = a.batch_num - f < slice ? a.batch_num - f : slice;
        ds::local_mem_reset(kFamily, 0);
        ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
        candidate_store store;
        store.counts.assign((size_t)s, 0);
        store.arrays.assign((size_t)s, {});
        store.map_counts.assign((size_t)s * 3, 0);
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
    QK_ASSERT_AT(p.input_num <= 3, "api_yolov3_detect_out", __LINE__, "input_num <= 3",
                 "input_num=%d", p.input_num);
    global_addr_t addrs[3] = {0, 0, 0};
    int32_t shapes[6] = {1, 1, 1, 1, 1, 1};
    for (int i = 0; i < p.input_num; i++) {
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
    // Counts that index the record's fixed arrays.
    if (api.input_num > 3)
        ::qk::fatal_assert(kHeaderPath, fn, line, "input_num <= 3", "input_num=%d",
                           api.input_num);
    if (api.yolo_mode == 2 && api.batch_num > 50)
        ::qk::fatal_assert(kHeaderPath, fn, line, "batch_num <= 50", "batch_num=%d",
                           api.batch_num);
    tpu_initialize();
    global_addr_t addrs[3] = {api.input_addr[0], api.input_addr[1], api.input_addr[2]};
    int32_t shapes[6] = {0, 0, 0, 0, 0, 0};
    if (api.input_num > 0) memcpy(shapes, api.map_shapes, 8ull * api.input_num);
    int32_t sizes[100] = {};
    if (api.yolo_mode == 2 && api.batch_num > 0)
        memcpy(sizes, api.image_sizes, 8ull * api.batch_num);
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
    nodechip_write_share_reg(SHARE_REG_MESSAGE_COUNT, (uint32_t)count, get_cur_nodechip_idx());
    return 0;
}
