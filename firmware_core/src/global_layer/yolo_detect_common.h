#ifndef YOLO_DETECT_COMMON_H
#define YOLO_DETECT_COMMON_H

// The end of every YOLO detection output image: the candidates (six FP32
// arrays in L2 SRAM: class, score, centre x, centre y, width, height) sorted
// by descending score into a record area, suppressed by the vector NMS core
// and written as 7-float records. Shared by the YOLOv3 and YOLOv5 layers,
// each with its own allocator family and printed path.

#include <stdint.h>

#include "common_def.h"
#include "detect_scratch_alloc.h"
#include "nms_vec_core.h"
#include "qk_kit.h"

namespace qk::yolo {

constexpr int kQuantities = 6;  // class, score, x, y, w, h
constexpr int kRecordFloats = 7;


inline scalar_t f32(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}

// Host view of a run of global memory the processor writes; the whole run
// must lie inside global memory, whatever the switch (unconditional form
// with the caller's path, function and line).
uint8_t *global_run(const char *path, global_addr_t addr, uint64_t bytes, const char *func,
                    int line, const char *expr);
void invalidate_run(global_addr_t addr, uint64_t size);
void flush_run(global_addr_t addr, uint64_t size);

// The record area of u candidates: image, class and score columns and the
// box array (x, y, w, h), all in descending score order.
struct record_area {
    global_addr_t q, image, cls, score, box;
};
record_area reserve_record_area(::qk::detect_scratch::family_id family, uint32_t u);

// n rows of width FP32 values from src (dense) to dst, dst_step values
// between rows. Waits.
void copy_column(global_addr_t dst, global_addr_t src, uint32_t n, int dst_step, int width);

// Sorts the u scores (SORT engine), fills the image column with g and
// gathers the six quantities into the record area. The sort scratch and the
// gather buffer are reserved above the record area; returns the start of
// that scratch and, in *gather, the gather buffer.
global_addr_t sort_into_record_area(::qk::detect_scratch::family_id family,
                                    const global_addr_t arrays[kQuantities], uint32_t u, int g,
                                    const record_area &r, global_addr_t *gather);

// The vector NMS instance on sorted centre-size boxes, its plan at base.
::qk::nms::vec_params sorted_centre_params(const char *path, global_addr_t base, int32_t limit,
                                           const char *limit_expr, const char *gde_expr,
                                           const ::qk::nms::vec_plan &plan,
                                           const ::qk::nms::vec_lines &lines,
                                           uint32_t piece_size);

// The processor writes n records of the kept positions at dst, subtracting
// class x class_shift from the centres when class_shift is not 0, then
// flushes the written lines.
void write_records_processor(const char *path, const char *func, global_addr_t dst,
                             const record_area &r, global_addr_t kept, uint32_t u, uint32_t n,
                             int32_t class_shift);

// Lanes 0 .. c - 1 at d receive 0, 1, ..., L along w times scale (FP32,
// L + 1 values): a row of 2L ones whose first L are zeroed, summed over
// windows of L by one average pooling. work holds 2L values per lane.
void gen_ramp(local_addr_t d, int c, int L, local_addr_t work, scalar_t scale = f32(1.0f));

// One record of seven -1.0 at dst, by the processor.
void write_placeholder_record(const char *path, const char *func, global_addr_t dst);
// An INT32 count word at dst, by the processor.
void write_count_word(const char *path, const char *func, global_addr_t dst, int32_t value);

}  // namespace qk::yolo

#endif
