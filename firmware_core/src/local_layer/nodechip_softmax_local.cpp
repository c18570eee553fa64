// Softmax and log-softmax of a local tile along h, w or both, batch by
// batch: x - max, the exponential from a table of powers of e and a series,
// the sum, then its reciprocal or logarithm.
#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_reduce.h"
#include "nodechip_softmax.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_softmax_local";

namespace {

using namespace qk_local;

// Passed for buffers and outputs that a reduction call does not use.
constexpr local_addr_t kNoBuffer = 0xffffffffu;
constexpr int kBlock = 16;          // FP32 elements per lane row
constexpr int kSeriesTerms = 16;
constexpr int kTableLen = 192;      // e^(i - 103), i = 0 .. 191
// e^-103 is about the smallest positive FP32 value, so clamping lower inputs here loses next to
// nothing and keeps the table index from going negative.
constexpr float kExpFloor = -103.0f;

// One axis really reduced: the reduced values get a tensor of their own
// with one row per remaining position; otherwise one value per channel.
// A single axis whose other extent is 1 is the h-and-w reduction.
bool single_axis(const dim4 &s, int begin_axis, int end_axis) {
    if (begin_axis != end_axis) return false;
    return begin_axis == 2 ? s.w != 1 : s.h != 1;
}

// Reducing h of {1, c, 5, 7} leaves {1, c, 1, 7}; reducing both axes leaves one value per channel.
dim4 reduced_shape(const dim4 &s, int begin_axis, int end_axis) {
    if (!single_axis(s, begin_axis, end_axis)) return {1, s.c, 1, 1};
    return begin_axis == 2 ? dim4{1, s.c, 1, s.w} : dim4{1, s.c, s.h, 1};
}

// R's strides when combined with a full tensor: the reduced dimension (or
// all but the channel) read with stride 0.
dim4 reduced_bcast_stride(const dim4 &s, int begin_axis, int end_axis) {
    // Each channel's value takes a full lane row, so the next channel on the same lane is 16
    // elements on.
    if (!single_axis(s, begin_axis, end_axis)) return {0, kBlock, 0, 0};
    dim4 st = aligned_stride(reduced_shape(s, begin_axis, end_axis), DT_FP32);
    (begin_axis == 2 ? st.h : st.w) = 0;
    return st;
}

uint32_t reduced_bytes(const dim4 &s, int begin_axis, int end_axis) {
    if (!single_axis(s, begin_axis, end_axis)) return (uint32_t)(lane_rows(s.c) * kBlock * 4);
    return batch_bytes(reduced_shape(s, begin_axis, end_axis), DT_FP32);
}

// The exponential of x into dst through work0 and work1 (all FP32 tensors
// of the shape), with the series coefficients and table loaded.
void softmax_fp32_exp(local_addr_t dst_addr, local_addr_t x, local_addr_t work0_addr,
                      local_addr_t work1_addr, local_addr_t coeff, local_addr_t table,
                      const dim4 &s) {
    // x may be the same tensor as dst, since x is read only by the first command, before dst is
    // written.
    QK_REQ_ASSERT_AT(dst_addr != work0_addr && dst_addr != work1_addr && work0_addr != work1_addr,
                     "softmax_fp32_exp", 14,
                     "dst_addr != work0_addr && dst_addr != work1_addr && "
                     "work0_addr != work1_addr");
    softmax_exp_by_table(dst_addr, x, work0_addr, work1_addr, coeff, table, &s);
}

}  // namespace

// Splits x into a whole part looked up in the table and a fraction for the series, then multiplies
// the two. For x = -2.3 the whole part is -2, the fraction -0.3 and the index -2 + 103 = 101,
// giving e^-2 * e^-0.3. There is no upper clamp: x must round to at most 88, the last entry, index
// 191.
void softmax_exp_by_table(local_addr_t dst_addr, local_addr_t x, local_addr_t work0_addr,
                          local_addr_t work1_addr, local_addr_t coeff, local_addr_t table,
                          const dim4 *shape) {
    const dim4 &s = *shape;
    tpu_bdc_max_C(work0_addr, x, fp32_const(kExpFloor, DT_FP32), &s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_round(dst_addr, work0_addr, &s, nullptr, nullptr, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    // The fraction stays within -0.5 to 0.5, where the series converges quickly.
    tpu_bdc_fp_sub(work1_addr, work0_addr, dst_addr, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_taylor(work0_addr, work1_addr, coeff, &s, kSeriesTerms, DT_FP32);
    // The value is already integral, so this rounding mode changes nothing.
    tpu_bdc_cast(work1_addr, dst_addr, &s, nullptr, nullptr, DT_INT16, DT_FP32, RM_TOWARDS_ZERO);
    // Subtracting -103 adds 103, which makes the index non-negative, so the lookup can read it as
    // unsigned.
    tpu_bdc_int_sub_C(dst_addr, work1_addr, int32_const((int)kExpFloor, DT_INT16), &s, nullptr,
                      nullptr, DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_table_lookup(work1_addr, dst_addr, table, &s, kTableLen, DT_FP32, DT_UINT16);
    tpu_bdc_fp_mul(dst_addr, work0_addr, work1_addr, &s, nullptr, nullptr, nullptr, DT_FP32);
}

// Reduces src into dst by maximum or sum, with the result laid out as reduced_shape says. buffer
// is overwritten on the paths that need partial results.
void softmax_axis_reduce(local_addr_t src, local_addr_t dst, local_addr_t buffer,
                         const dim4 *shape, int begin_axis, int end_axis, int method) {
    const dim4 s = *shape;
    if (!single_axis(s, begin_axis, end_axis)) {
        nodechip_reduce_hw_local(src, buffer, kNoBuffer, dst, shape, method, kNoBuffer, DT_FP32);
        return;
    }
    // The split pays off only if w exceeds the 16 partials plus the number of blocks: w = 16 fails
    // (16 > 17), w = 32 passes (32 > 18).
    if (begin_axis == 3 && s.w % kBlock == 0 && s.w > kBlock + s.w / kBlock) {
        // Blocks of 16 columns reduced across the vector first, then the 16
        // partials of each row.
        QK_REQ_ASSERT_AT(s.n == 1, "softmax_axis_reduce", 123, "shape->n == 1");
        const int npu = tpu_npu_num(), groups = lane_rows(s.c);
        // Bytes one channel takes on its lane, before and after the first reduction; with h = 2
        // and w = 64 that is 512 and 128.
        const uint32_t src_group = (uint32_t)align_up(s.h * s.w, kBlock) * 4;
        const uint32_t dst_group = (uint32_t)align_up(kBlock * s.h, kBlock) * 4;
        for (int g = 0; g < groups; g++) {
            // h moves into the batch position and the blocks into h. This matches memory only
            // while each lane holds one channel per batch, hence one view per group of lanes: 130
            // channels on 64 lanes take views of 64, 64 and 2.
            const dim4 view = {s.h, std::min(npu, s.c - npu * g), s.w / kBlock, kBlock};
            nodechip_reduce_onedim_local(src + g * src_group, kNoBuffer, buffer + g * dst_group,
                                         &view, method, 1, kNoBuffer, DT_FP32);
        }
        const dim4 partial = {1, s.c, s.h, kBlock};
        nodechip_reduce_onedim_local(buffer, kNoBuffer, dst, &partial, method, 0, kNoBuffer,
                                     DT_FP32);
        return;
    }
    nodechip_reduce_onedim_local(src, kNoBuffer, dst, shape, method, begin_axis == 2 ? 1 : 0,
                                 kNoBuffer, DT_FP32);
}

// Handles one batch. With values 1 and 3, x - max is -2 and 0, the exponentials 0.135 and 1, their
// sum 1.135, so softmax gives 0.119 and 0.881 and log-softmax -2.127 and -0.127.
static void softmax_local_perbatch(uint32_t input, uint32_t output, uint32_t buffer,
                                   const dim4 &s, float scale, bool log, int begin_axis,
                                   int end_axis, data_type_t dtype) {
    QK_REQ_ASSERT_AT(begin_axis >= 2 && begin_axis <= end_axis && end_axis <= 3,
                     "softmax_local_perbatch", 177,
                     "begin_axis >= 2 && begin_axis <= end_axis && end_axis <= 3 && \"local "
                     "softmax only support h/w dim\"");
    // The 8-bit types are converted to FP32 and multiplied by scale; other input is used as FP32
    // as it stands, and scale is ignored.
    const bool eight = dtype == DT_INT8 || dtype == DT_UINT8;
    const uint32_t tensor = batch_bytes(s, DT_FP32);
    uint32_t at = buffer;
    local_addr_t src = input;
    local_addr_t converted = kNoBuffer;
    if (eight) {
        converted = at;
        at += tensor;
        tpu_bdc_cast(converted, input, &s, nullptr, nullptr, DT_FP32, dtype,
                     RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_fp_mul_C(converted, converted, fp32_const(scale, DT_FP32), &s, nullptr, nullptr,
                         DT_FP32);
        src = converted;
    }
    // The buffer holds, in order, the converted input if there is one, the reduced values,
    // coefficients, table and work tensors. FP32 log-softmax reaches into work2; the other cases
    // need less.
    const local_addr_t R = at;
    at += reduced_bytes(s, begin_axis, end_axis);
    const local_addr_t coeff = at;
    at += 32 * 4;
    const local_addr_t table = at;
    at += (uint32_t)align_up(kTableLen, tpu_eu_num(DT_FP32)) * 4;
    const local_addr_t work0 = at, work1 = at + tensor, work2 = at + 2 * tensor;
    const dim4 r_stride = reduced_bcast_stride(s, begin_axis, end_axis);

    // The output serves as scratch for the maximum while src is still needed for the subtraction,
    // so an FP32 input must not share its memory.
    softmax_axis_reduce(src, R, output, &s, begin_axis, end_axis, REDUCE_MAX);
    tpu_bdc_fp_sub(output, src, R, &s, nullptr, nullptr, &r_stride, DT_FP32);
    tpu_bdc_load_fp32_exp_coeff(coeff);
    tpu_bdc_load_fp32_exp_table(table);

    // Where the exponentials go: log-softmax keeps x - max in the output.
    local_addr_t E = output, w1 = work1;
    if (!eight) {
        if (log) E = work2;
    } else if (!log) {
        // The converted input is dead once x - max is in the output, so it serves as a work tensor
        // and saves one.
        w1 = converted;
    } else {
        E = work1;
        w1 = converted;
    }
    softmax_fp32_exp(E, output, work0, w1, coeff, table, s);
    // The maximum is no longer needed, so R now takes the sum. It is at least about 1, because the
    // largest element contributes e^0, so the reciprocal and logarithm stay finite.
    softmax_axis_reduce(E, R, work0, &s, begin_axis, end_axis, REDUCE_SUM);
    const dim4 rs = reduced_shape(s, begin_axis, end_axis);
    if (!log) {
        tpu_bdc_fp32_tunable_C_div(R, R, 1.0f, &rs, nullptr, nullptr, 3);
        tpu_bdc_fp_mul(output, E, R, &s, nullptr, nullptr, &r_stride, DT_FP32);
        return;
    }
    // Overwrites the exponential's coefficients, which is fine only after the exponentials are
    // done.
    tpu_bdc_load_fp32_log_coeff(coeff);
    tpu_bdc_fp32_log(R, R, work0, coeff, &rs);
    tpu_bdc_fp_sub(output, output, R, &s, nullptr, nullptr, &r_stride, DT_FP32);
}

void nodechip_softmax_local(uint32_t input_addr, uint32_t output_addr, uint32_t buffer_addr,
                            int n, int c, int h, float scale, int w, unsigned char log,
                            int begin_axis, int end_axis, data_type_t dtype) {
    const dim4 all = {n, c, h, w};
    if (has_empty_extent(all)) return;
    check_tile(all, dtype, QK_SRC_PATH, "nodechip_softmax_local", __LINE__);
    const dim4 s = {1, c, h, w};
    // The output is FP32 whatever the input type, so the two sides advance by different strides.
    // The buffer is reused by each batch.
    const uint32_t in_stride = batch_bytes(all, dtype), out_stride = batch_bytes(all, DT_FP32);
    for (int i = 0; i < n; i++)
        softmax_local_perbatch(input_addr + i * in_stride, output_addr + i * out_stride,
                               buffer_addr, s, scale, log != 0, begin_axis, end_axis, dtype);
}
