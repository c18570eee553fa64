#ifndef NMS_INTERNAL_H
#define NMS_INTERNAL_H

// Helpers of the NMS layer shared by its hard and soft modes: the score
// sort, the pairwise overlap steps on the tensor engine and the copies of
// masks and records.

#include <stdint.h>

#include "common_def.h"
#include "qk_kit.h"

namespace qk::nms {

using ::qk::ceil_div_u64;
using ::qk::align_up_u64;
inline uint64_t align16(uint64_t v) { return align_up_u64(v, 16); }
inline scalar_t f32(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}
inline scalar_t u32(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// Sorts box_num boxes by descending score into L2 SRAM (from l2_sram_sp):
// the sorted boxes (16 bytes each) and scores (align16(box_num) values,
// twice that space with double_score), zero beyond box_num.
void nodechip_nms_sort(global_addr_t input_addr, uint32_t box_num, uint32_t proposal_size,
                       uint8_t separate_flag, global_addr_t boxes_addr,
                       global_addr_t scores_addr, global_addr_t *box_addr_out,
                       global_addr_t *score_addr_out, global_addr_t *index_addr_out,
                       int double_score);

// m boxes of 4 values at src as 4 planes (4, C, 1, V) at dst, V = min(m, 16),
// C = ceil(m / V); shape gets (4, C, 1, V). Waits.
void move_prop_global_to_local(global_addr_t src, uint32_t m, int values, local_addr_t dst,
                               dim4 *shape, data_type_t dtype);

// One all-pairs geometry: a rows of a_w per channel against b values of b_w
// per channel.
struct pair_dims {
    int a_len, a_w;  // rows
    int b_len, b_w;  // columns
    int a_plane;     // plane stride of the row boxes, bytes
    int b_plane;     // plane stride of the column boxes, bytes
};
dim4 pair_shape(const pair_dims &d);
int pair_plane_bytes(const pair_dims &d);
// The same bytes as (1, lanes, 1, long row) for element-wise steps.
dim4 pair_flat_shape(const pair_dims &d);

void caculate_xy_vec(local_addr_t xy, int xy_plane, local_addr_t a_boxes, local_addr_t b_boxes,
                     const pair_dims &d);
void caculate_wh_vec(local_addr_t wh, local_addr_t xy, int plane, local_addr_t a_boxes,
                     local_addr_t b_boxes, const pair_dims &d, bool no_plus_one);
void caculate_area_intersec_vec(local_addr_t inter, local_addr_t wh, int plane,
                                const pair_dims &d);
void caculate_area_vec(local_addr_t boxes, int plane_stride, const dim4 *shape,
                       local_addr_t dst, bool no_plus_one);
// mask = IoU > threshold ? 0 : 1 (INT32). work takes the union. Waits.
void caculate_mask_merge_vec(local_addr_t mask, local_addr_t inter, local_addr_t a_area,
                             local_addr_t b_area, local_addr_t work, const pair_dims &d,
                             float threshold);
// m rows of the pairwise tensor src into the n x n matrix at dst, from row
// row_offset and column 1024 x block. UINT8 stores the low byte of each
// value, FP32 whole values. Waits.
void save_local_mask(local_addr_t src, uint32_t n, uint32_t row_offset, uint32_t block,
                     uint32_t m, const pair_dims &d, global_addr_t dst, data_type_t dtype);
// One DMA byte copy, below 65536 bytes. Waits.
void pack_info_to_l2(global_addr_t src, global_addr_t dst, uint32_t len);
// A local tensor to global memory, dense except the given n stride. Waits.
void move_mask_merge_to_ddr_vec(local_addr_t src, int n_stride, global_addr_t dst,
                                const dim4 *shape, data_type_t dtype);

}  // namespace qk::nms

#endif
