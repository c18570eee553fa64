// The shared sort and record writing of the YOLO detection output layers.
#include "yolo_detect_common.h"

#include <string.h>

#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

namespace qk::yolo {

namespace ds = ::qk::detect_scratch;

// Checks that the run lies in global memory and returns the pointer through which the processor
// reaches it; expr is the condition text reported when the check fails.
uint8_t *global_run(const char *path, global_addr_t addr, uint64_t bytes, const char *func,
                    int line, const char *expr) {
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t total = qk::global_mem_size();
    // Compares by subtraction, since addr + bytes could wrap in 64 bits and pass. A run that ends
    // exactly at the memory end is accepted.
    const bool inside = addr >= start && addr - start <= total && total - (addr - start) >= bytes;
    if (!inside)
        ::qk::fatal_assert(path, func, line, expr, "address 0x%llx, %llu bytes",
                           (unsigned long long)addr, (unsigned long long)bytes);
    return (uint8_t *)tpu_global_mem_addr(addr);
}

// Widens the run to whole 64-byte lines: address 0x1030 with size 28 starts at 0x1000 and covers
// 48 + 28 = 76 bytes, rounded up to 128. Bytes sharing those lines are affected too.
void invalidate_run(global_addr_t addr, uint64_t size) {
    if (size == 0) return;
    const uint64_t start = addr & ~63ull;
    tpu_invalidate_cache(start, qk::align_up_u64(addr + size - start, 64));
}

void flush_run(global_addr_t addr, uint64_t size) {
    if (size == 0) return;
    const uint64_t start = addr & ~63ull;
    tpu_flush_cache(start, qk::align_up_u64(addr + size - start, 64));
}

// Seven float columns take 28 * u bytes, and the 192 extra bytes cover the rounding of the three
// later starts to 64. With u = 17 the offsets are 0, 128, 256 and 384, and the box rows end at 656
// of 668.
record_area reserve_record_area(ds::family_id family, uint32_t u) {
    record_area r;
    r.q = ds::l2sram_alloc(family, 28ull * u + 192, 64);
    r.image = r.q;
    r.cls = qk::align_up_u64(r.q + 4ull * u, 64);
    r.score = qk::align_up_u64(r.q + 8ull * u + 64, 64);
    r.box = qk::align_up_u64(r.q + 12ull * u + 128, 64);
    return r;
}

// Spreads n densely packed rows of width floats to rows dst_step floats apart. The poll finishes
// the copy, so the caller may overwrite src right after.
void copy_column(global_addr_t dst, global_addr_t src, uint32_t n, int dst_step, int width) {
    const dim4 shape = {1, 1, (int)n, width};
    const dim4 dst_stride = {0, 0, dst_step, 1};
    const dim4 src_stride = {0, 0, width, 1};
    tpu_gdma_cpy_S2S(dst, src, &shape, &dst_stride, &src_stride, DT_FP32);
    tpu_poll();
}

// Sorts by the score array only, then reorders each quantity through the resulting positions, so
// row i of every column describes the same box.
global_addr_t sort_into_record_area(ds::family_id family, const global_addr_t arrays[kQuantities],
                                    uint32_t u, int g, const record_area &r,
                                    global_addr_t *gather) {
    const uint64_t piece = qk::align_up_u64(4ull * u, 64);
    const global_addr_t sorted = ds::l2sram_alloc(family, piece, 64);
    ds::l2sram_alloc(family, piece, 64);
    const global_addr_t positions = ds::l2sram_alloc(family, piece, 64);
    const global_addr_t gathered = ds::l2sram_alloc(family, 4ull * u, 64);
    tpu_hau_sort_natural_index(sorted, positions, arrays[1], (int)u, (int)u, 1, DT_FP32);
    // The gathers below read positions, so the sort must have finished.
    tpu_hau_poll();
    const dim4 col = {1, 1, 1, (int)u};
    // Every row carries the same image number g, so this column is filled instead of gathered.
    tpu_gdma_set_C_system(r.image, f32((float)g), &col, nullptr, DT_FP32);
    tpu_poll();
    // One gather buffer serves all quantities: each pass waits for its gather, and copy_column
    // waits for its copy, before the next pass overwrites it. Quantities from 2 on are interleaved
    // in box, four floats per row.
    for (int qi = 0; qi < kQuantities; qi++) {
        tpu_hau_line_gather(gathered, arrays[qi], positions, 0, (int)u, 1, (int)u, 0, (int)u - 1,
                            DT_FP32, 0);
        tpu_hau_poll();
        if (qi == 0) copy_column(r.cls, gathered, u, 1, 1);
        else if (qi == 1) copy_column(r.score, gathered, u, 1, 1);
        else copy_column(r.box + 4ull * (qi - 2), gathered, u, 4, 1);
    }
    *gather = gathered;
    return sorted;
}

::qk::nms::vec_params sorted_centre_params(const char *path, global_addr_t base, int32_t limit,
                                           const char *limit_expr, const char *gde_expr,
                                           const ::qk::nms::vec_plan &plan,
                                           const ::qk::nms::vec_lines &lines,
                                           uint32_t piece_size) {
    ::qk::nms::vec_params p = {};
    // Fields not assigned here keep the zero from the initialisation above.
    p.path = path;
    p.func = "_yolov3_nms_v2";
    p.plus_one = false;
    p.source = ::qk::nms::VEC_SOURCE_SORTED_CENTRE;
    p.piece_size = piece_size;
    p.limit = limit;
    p.limit_expr = limit_expr;
    p.gde_expr = gde_expr;
    p.prop_check = false;
    p.plan = plan;
    p.lines = lines;
    p.l2_base = base;
    p.sx = 1.0f;
    p.sy = 1.0f;
    return p;
}

void write_records_processor(const char *path, const char *func, global_addr_t dst,
                             const record_area &r, global_addr_t kept, uint32_t u, uint32_t n,
                             int32_t class_shift) {
    uint8_t *out = global_run(path, dst, 28ull * n, func, __LINE__,
                              "output_addr + 28 * n <= global memory end");
    // The columns and positions were written by the device, so stale cache lines are dropped
    // before the processor reads them.
    invalidate_run(r.q, 28ull * u + 192);
    invalidate_run(kept, 4ull * n);
    const int32_t *pos = (const int32_t *)tpu_l2_sram_addr(kept);
    const float *image = (const float *)tpu_l2_sram_addr(r.image);
    const float *cls = (const float *)tpu_l2_sram_addr(r.cls);
    const float *score = (const float *)tpu_l2_sram_addr(r.score);
    const float *box = (const float *)tpu_l2_sram_addr(r.box);
    for (uint32_t i = 0; i < n; i++) {
        // A negative position becomes a huge unsigned value, so the one comparison below rejects
        // it as well.
        const uint32_t p = (uint32_t)pos[i];
        if (p >= u)
            ::qk::fatal_assert(path, func, __LINE__, "kept position < u", "position %u of %u", p,
                               u);
        float rec[kRecordFloats] = {image[p],       cls[p],         score[p],      box[4 * p + 0],
                                    box[4 * p + 1], box[4 * p + 2], box[4 * p + 3]};
        // Takes the per-class offset back out of the first two box values: class 2 with a shift of
        // 1000 subtracts 2000. The other two stay unchanged.
        if (class_shift != 0) {
            const float shift = cls[p] * (float)class_shift;
            rec[3] -= shift;
            rec[4] -= shift;
        }
        memcpy(out + 28ull * i, rec, sizeof(rec));
    }
    const uint64_t line = (uint64_t)tpu_cache_line_size();
    const uint64_t start = dst & ~(line - 1);
    // Allows for the worst offset of dst within a line: one record with 64-byte lines gives (28 +
    // 126) / 64 = 2 lines, enough wherever it starts.
    const uint64_t len = ((28ull * n + 2 * line - 2) / line) * line;
    if (len) tpu_flush_cache(start, len);
}

// Builds a ramp by pooling a step: window j of length L covers j ones. For L = 4 the row 0 0 0 0 1
// 1 1 1 gives sums 0 to 4, so d receives L + 1 values per channel.
void gen_ramp(local_addr_t d, int c, int L, local_addr_t work, scalar_t scale) {
    const dim4 ones = {1, c, 1, 2 * L};
    tpu_bdc_set_C(work, f32(1.0f), &ones, nullptr, DT_FP32);
    const dim4 head = {1, c, 1, L};
    // Must follow the fill with ones, which would otherwise overwrite these zeros.
    tpu_bdc_set_C(work, f32(0.0f), &head, nullptr, DT_FP32);
    tpu_poll();
    const dim2 kernel = {1, L}, stride = {1, 1}, dilation = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    tpu_bdc_fp_avg_pool2d(d, work, &ones, &kernel, &pad, &stride, &dilation, DT_FP32, scale);
}

// Writes one full-size record with all seven fields at -1 and flushes it out of the cache.
void write_placeholder_record(const char *path, const char *func, global_addr_t dst) {
    uint8_t *out = global_run(path, dst, 28, func, __LINE__,
                              "output_addr + 28 <= global memory end");
    const float rec[kRecordFloats] = {-1, -1, -1, -1, -1, -1, -1};
    memcpy(out, rec, sizeof(rec));
    flush_run(dst, 28);
}

void write_count_word(const char *path, const char *func, global_addr_t dst, int32_t value) {
    uint8_t *out = global_run(path, dst, 4, func, __LINE__,
                              "count_addr + sizeof(int) <= global memory end");
    // Copies bytewise, so dst needs no int alignment.
    memcpy(out, &value, 4);
    flush_run(dst, 4);
}

}  // namespace qk::yolo
