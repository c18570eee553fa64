// The coordinate grid and block moves the warp kernels share.
#include "qk_device_cv_warp_grid.h"

#include <algorithm>
#include <cstdio>

#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_seq.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace qk::cv {

// These helpers work on local buffers laid out by a warp_block. The grid comes first: it fills
// buffers 0 and 1, with buffer 2 as scratch, and warp_transform_row turns them into source
// coordinates. Clamping, rounding and warp_index then lead to a list of source positions, which
// warp_store writes out and the load functions match when samples come back. Arithmetic covers the
// padded row of aw elements, while the moves carry dst_w elements per row.
void warp_coordinate_grid(local_addr_t a, const warp_block &b, int x0, int y_count) {
    const local_addr_t xb = a, yb = a + b.bytes, scratch = a + 2 * b.bytes;
    // x: group 0 in every lane, then copied to the other groups (h stride 0).
    tpu_bdc_arithmetic_sequence_bcast(xb, kLanes, x0, 1, b.aw);
    // With 130 rows there are three groups, and the first group's row is copied to groups 1 and 2,
    // starting 4 x aw bytes further on.
    if (b.groups > 1) {
        const dim4 shape = {1, kLanes, b.groups - 1, b.aw};
        const dim4 dst_st = {0, 0, b.aw, 1}, src_st = {0, 0, 0, 1};
        tpu_gdma_cpy_L2L(xb + (local_addr_t)(4 * b.aw), xb, &shape, &dst_st, &src_st, DT_INT32);
    }
    const dim4 all = {1, b.groups * kLanes, 1, b.aw};
    const dim4 st = b.stride();
    // y: one value per channel, then spread along each group's row.
    tpu_bdc_arithmetic_sequence_distribute(scratch, b.y0, 1, y_count);
    // y_count may exceed the rows the buffer holds, so the smaller count bounds the writes into
    // yb.
    const dim4 rows = {1, std::min(y_count, b.groups * kLanes), 1, b.aw};
    // A width stride of 0 repeats each lane's single value along its row.
    const dim4 one = {0, 1, 0, 0};
    tpu_bdc_cpy(yb, scratch, &rows, &st, &one, DT_INT32);
    tpu_bdc_cast(xb, xb, &all, &st, &st, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_cast(yb, yb, &rows, &st, &st, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    tpu_poll();
}

// dst may be buffer 0, which is read for the last time as dst is written, but not buffer 1, which
// is read afterwards.
void warp_transform_row(local_addr_t dst, const float *r, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    tpu_bdc_fp_scale_bias_C(dst, b.buf(0), f32c(r[0]), f32c(r[2]), &shape, DT_FP32);
    tpu_bdc_fp32_mac_C(dst, b.buf(1), r[1], &shape, &st, &st);
}

void warp_floor_ceil(local_addr_t lo, local_addr_t hi, local_addr_t src, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    tpu_bdc_fp_floor(lo, src, &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_ceil(hi, src, &shape, &st, &st, DT_FP32);
}

void warp_clamp(local_addr_t dst, local_addr_t src, float hi, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    tpu_bdc_max_C(dst, src, f32c(0.0f), &shape, &st, &st, DT_FP32);
    tpu_bdc_min_C(dst, dst, f32c(hi), &shape, &st, &st, DT_FP32);
}

void warp_index(local_addr_t dst, local_addr_t y, uint32_t w, local_addr_t x, const warp_block &b) {
    const dim4 shape = b.shape(), st = b.stride();
    scalar_t c;
    c.u32 = w;
    // The product lands in dst before x is added, so dst may be y but not x.
    tpu_bdc_int_mul_C(dst, y, c, &shape, &st, &st, DT_UINT32, DT_UINT32, DT_UINT32, 0,
                      RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_int_add(dst, dst, x, &shape, &st, &st, &st, DT_UINT32, DT_UINT32, DT_UINT32, 0,
                    RM_HALF_AWAY_FROM_ZERO, false);
}

void warp_store(global_addr_t dst, local_addr_t src, const warp_block &b, int dst_w,
                data_type_t dtype) {
    if (b.rows <= 0) return;
    // With dst_w 100 and aw 128, each row moves 100 elements and the global rows stay packed.
    const dim4 shape = {1, b.rows, 1, dst_w};
    const dim4 gst = {b.rows * dst_w, dst_w, dst_w, 1}, lst = b.stride();
    tpu_gdma_cpy_L2S(dst, src, &shape, &gst, &lst, dtype);
}

void warp_load(local_addr_t dst, global_addr_t src, const warp_block &b, int dst_w,
               data_type_t dtype) {
    if (b.rows <= 0) return;
    const dim4 shape = {1, b.rows, 1, dst_w};
    const dim4 gst = {b.rows * dst_w, dst_w, dst_w, 1}, lst = b.stride();
    tpu_gdma_cpy_S2L(dst, src, &shape, &lst, &gst, dtype);
}

void warp_load_fp32(local_addr_t dst, local_addr_t stage, global_addr_t src, bool is_u8,
                    const warp_block &b, int dst_w) {
    if (!is_u8) {
        warp_load(dst, src, b, dst_w, DT_FP32);
        return;
    }
    warp_load(stage, src, b, dst_w, DT_UINT8);
    const dim4 shape = b.shape(), st = b.stride();
    tpu_bdc_cast(dst, stage, &shape, &st, &st, DT_FP32, DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
}

int warp_plan_side(int dst_h, int dst_w) {
    // Sides of 1080 and 1920 give 1920; a side of 4097 rounds to 4160 and is refused, even if the
    // other side is 0.
    const int M = (int)align_up(std::max(dst_h, dst_w), kLanes);
    if (M > 4096) {
        printf("Not support yet !\n");
        return -1;
    }
    return dst_h < 1 || dst_w < 1 ? 0 : M;
}

}  // namespace qk::cv
