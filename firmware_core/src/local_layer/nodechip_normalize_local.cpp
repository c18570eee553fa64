// L2 normalisation of an FP32 local tile: the sum of squares over channels
// (by constant-kernel convolutions) at every position, or over channels and
// positions of each batch, then x / sqrt(sum + eps) and the per-channel or
// shared scale. Every call prints its "[DBG] " line.
#include <stdio.h>

#include "local_norm_util.h"
#include "nodechip_norm.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_normalize_local";

namespace {

// The element-wise steps address local memory with its start address set.
inline uint32_t lm(uint32_t addr) { return addr | (uint32_t)tpu_local_mem_get_start_addr(); }

}  // namespace

// Leaves the channel sum in all c channels, so that later steps can stay element-wise. Channels
// holding 1, 4 and 9 at a position all end up holding 14 there. Source and destination may be the
// same, as the caller does.
void tensor_sumc(uint32_t src, uint32_t dst, int n, int c, int h, int w) {
    qk_local::fp_conv_const(dst, src, {n, c, h, w}, 1, 1.0f, DT_FP32);
    // With a single input channel and a kernel of 1.0 this pass changes no value; it just copies
    // the sum back out to c channels.
    qk_local::fp_conv_const(dst, dst, {n, 1, h, w}, c, 1.0f, DT_FP32);
}

// Sums the h x w plane of each channel into its first element by folding the tail onto the head.
// Five elements go 5, 3, 2, 1: elements 3 and 4 are added to 0 and 1, then 2 to 0, then 1 to 0.
// The rest of the plane is left with partial sums.
void tensor_reduce_hw(uint32_t addr, int esize, int c, int h, int w) {
    // The halves are read in the layout of the whole (1, c, h, w) tensor.
    const int cs = qk_local::align_up(h * w, tpu_eu_num(DT_FP32));
    int len = h * w;
    while (len > 1) {
        printf("[DBG] reduce_len=%d\n", len);
        const int half = len / 2;
        // For an odd length the head keeps the extra element, so len is never below half and the
        // two operands do not overlap.
        len -= half;
        const dim4 shape = {1, c, 1, half};
        const dim4 stride = {qk_local::lane_rows(c) * cs, cs, half, 1};
        tpu_bdc_fp_add(addr, addr, addr + (uint32_t)(len * esize), &shape, &stride, &stride,
                       &stride, DT_FP32);
    }
}

// The buffer takes the squares, then their sums, then the reciprocal root, and must hold a full
// FP32 tile. The input is read again by the last multiply, so it must survive until then.
void tensor_normalize(uint32_t bottom_lo, uint32_t top_lo, uint32_t imm_buffer_lo, int n, int c,
                      int h, float eps, int w, int across_spatial) {
    printf("[DBG] %s: bottom_lo = 0x%08x, top_lo = 0x%08x, n=%d, c=%d, h=%d, w=%d, "
           "across_spatial=%d, eps=%g\n",
           "tensor_normalize", bottom_lo, top_lo, n, c, h, w, across_spatial, (double)eps);
    const dim4 shape = {n, c, h, w};
    tpu_bdc_fp_mul(lm(imm_buffer_lo), lm(bottom_lo), lm(bottom_lo), &shape, nullptr, nullptr,
                   nullptr, DT_FP32);
    QK_REQ_ASSERT_AT(imm_buffer_lo < ((1u << 18) * (1u << 6)), "tensor_normalize", 122,
                     "imm_buffer_lo < ((1<<18) * (1<<(6)))");
    tensor_sumc(imm_buffer_lo, imm_buffer_lo, n, c, h, w);
    // A positive eps keeps the root finite where the sum is 0; such elements then come out as 0
    // times 1/sqrt(eps), which is 0.
    const scalar_t eps_c = qk_local::fp32_const(eps, DT_FP32);
    if (!across_spatial) {
        tpu_bdc_fp_add_C(lm(imm_buffer_lo), lm(imm_buffer_lo), eps_c, &shape, nullptr, nullptr,
                         DT_FP32);
        tpu_bdc_fp32_rsqrt(lm(imm_buffer_lo), lm(imm_buffer_lo), &shape);
        tpu_bdc_fp_mul(lm(top_lo), lm(bottom_lo), lm(imm_buffer_lo), &shape, nullptr, nullptr,
                       nullptr, DT_FP32);
        return;
    }
    const uint32_t batch = qk_local::batch_bytes(shape, DT_FP32);
    const dim4 per_lane = {1, c, 1, 1}, one_batch = {1, c, h, w}, zero = {0, 0, 0, 0};
    // The reduction works on a tensor of batch 1, so the batches are taken one by one, batch bytes
    // apart in all three areas.
    for (int i = 0; i < n; i++) {
        const uint32_t buf = imm_buffer_lo + i * batch;
        // The channels already hold equal channel sums, so each reduces to the same total over the
        // whole batch.
        tensor_reduce_hw(buf, 4, c, h, w);
        tpu_bdc_fp_add_C(lm(buf), lm(buf), eps_c, &per_lane, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp32_rsqrt(lm(buf), lm(buf), &per_lane);
        // Zero strides make all channels and positions read the first element of their lane. That
        // is enough even when c spans several lane rows, because the total is the same in all of
        // them.
        tpu_bdc_fp_mul(lm(top_lo + i * batch), lm(bottom_lo + i * batch), lm(buf), &one_batch,
                       nullptr, nullptr, &zero, DT_FP32);
    }
}

// With channel_shared set, the scalar scale is used and scale_lo is not read; otherwise scale_lo
// supplies one factor per channel and the scalar is ignored.
void tensor_scale(uint32_t bottom_lo, uint32_t top_lo, uint32_t scale_lo, int n, int c, int h,
                  float scale, int w, int channel_shared, int relu) {
    printf("[DBG] %s: bottom_lo = 0x%08x, top_lo = 0x%08x, scale_lo = 0x%08x, n=%d, c=%d, h=%d, "
           "w=%d, channel_shared=%d, scale=%g, relu=%d\n",
           "tensor_scale", bottom_lo, top_lo, scale_lo, n, c, h, w, channel_shared,
           (double)scale, relu);
    const dim4 shape = {n, c, h, w};
    if (channel_shared)
        tpu_bdc_fp_mul_C(lm(top_lo), lm(bottom_lo), qk_local::fp32_const(scale, DT_FP32), &shape,
                         nullptr, nullptr, DT_FP32);
    else
        tpu_bdc_fp_scale(lm(top_lo), lm(bottom_lo), lm(scale_lo), &shape, DT_FP32);
    // ReLU has to follow the scaling, since a negative scale swaps which elements are below zero.
    if (relu) tpu_bdc_relu(lm(top_lo), lm(top_lo), &shape, nullptr, nullptr, DT_FP32);
}

void nodechip_normalize_forward_local(uint32_t bottom_lo, uint32_t top_lo, uint32_t scale_lo,
                                      uint32_t imm_buffer_lo, int across_spatial,
                                      int channel_shared, float eps, float scale, int n, int c,
                                      int h, int w, int relu) {
    // The output area carries the normalised values into the scaling, which then works in place.
    // Both helpers take a float between h and w, so the argument order differs from this
    // function's.
    tensor_normalize(bottom_lo, top_lo, imm_buffer_lo, n, c, h, eps, w, across_spatial);
    tensor_scale(top_lo, top_lo, scale_lo, n, c, h, scale, w, channel_shared, relu);
}
