#ifndef NMS_VEC_CORE_H
#define NMS_VEC_CORE_H

// The vector NMS core: greedy suppression of boxes by descending score, all
// overlaps of a slice against every live box on the tensor engine, the keep
// decisions on the processor in chunks of 16, survivors compacted between
// rounds of 1024. One parametrised core; the NMS layer runs it with
// vec_nms_layer_params(), the detection layers with their own parameters.

#include <stdint.h>

#include "common_def.h"

namespace qk::nms {

// Where the boxes come from.
enum vec_source : int {
    // n x 4 FP32 corner boxes and n FP32 scores: the core sorts by score and
    // writes the kept input indices.
    VEC_SOURCE_INTERLEAVED = 0,
    // n x 4 FP32 boxes (centre x, y, width, height) already in descending
    // score order: no sort, the kept values are positions in that order.
    VEC_SOURCE_SORTED_CENTRE = 1,
    // Four FP32 corner arrays x1, y1, x2, y2 (plane_stride bytes apart),
    // already in descending score order: no sort, the kept values are
    // positions in that order. Later rounds keep their four planes in a box
    // array, piece_size bytes apart.
    VEC_SOURCE_SORTED_PLANES = 2,
};

// The L2 plan, offsets from the plan start.
struct vec_plan {
    uint64_t box_array;   // size of each of the two box arrays
    uint64_t gde_idx;     // index list of the compaction
    uint64_t kept_list;   // positions kept in the current round
    uint64_t valid_scan;  // scan window
};

// Printed lines of the plan checks; 0 prints the core's own line.
struct vec_lines {
    int limit, main_mask, seq, gde, scan, inter;
};

struct vec_params {
    const char *path;  // printed path of the checks
    const char *func;  // printed function of the checks
    bool plus_one;     // extents count both edges (+ 1.0)
    vec_source source;
    uint64_t l2_base_offset;  // L2 plan start, from the L2 SRAM start
    uint32_t piece_size;      // scratch piece of the other box array
    int32_t limit;            // largest n
    const char *limit_expr;   // text of the limit check
    const char *gde_expr;     // text of the index-list check
    bool prop_check;          // the odd rounds' index store is checked too
    vec_plan plan;
    vec_lines lines;
    uint64_t l2_base;  // absolute plan start; 0: the L2 start + l2_base_offset
    float sx, sy;      // centre boxes: scales of the overlap test (1 for none)
    uint64_t plane_stride;   // corner planes: bytes between the input planes
    bool unclamped_extents;  // non-positive extents are kept before the area
    bool dma_gathers;        // row gathers on the DMA engine, waits by tpu_poll
    const char *scan_expr;   // text of the scan-window check; null: the core's
};

// The NMS layer's instance.
vec_params vec_nms_layer_params();

// boxes, scores and output are device addresses; line_count boxes are copied
// in; count is set to the number of indices written (at most max_output, a
// negative maximum counting as 0).
void vec_nms_core(const vec_params &p, global_addr_t boxes_addr, global_addr_t scores_addr,
                  global_addr_t output_addr, uint32_t line_count, int32_t proposal_size,
                  int32_t max_output, float threshold, int32_t *count);

// c x v + w for every channel c < C and element w < V of the aligned tensor
// (1, C, 1, V) at dst (lane 0); INT32, or FP32 when fp32_flag is set. scratch
// holds a small INT32 work tensor.
void nodechip_serial_number_gen(int unused0, local_addr_t dst, local_addr_t scratch,
                                int unused1, int fp32_flag, int c, int v);

}  // namespace qk::nms

#endif
