// Special functions of the tensor engine: the series, exponent-part and
// reciprocal-square-root commands, the per-lane table lookup, and the FP32
// composites built from them. The primitives issue one command each (the
// reciprocal square root two); a composite issues nothing itself and calls
// the other tensor-engine operations in a fixed order, so its command count
// never depends on the data. Float constants are the nearest FP32 values.
#include "tpu_bdc_sfu.h"

#include <math.h>

#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_frame.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sfu_steps.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

// Builds exponentials, logarithms, roots, reciprocals and powers from a few engine instructions.
// The exponential splits its input into an integer and a fraction, the logarithm into an exponent
// and a mantissa, and each joins a short series with a table value or a multiple of ln 2; the
// powers chain the two. Intermediate results live in buffers supplied by the caller, so which
// addresses may coincide is part of each function's contract. Coefficients and tables must be
// loaded before use, and are given as lane 0 offsets that are moved to the result's lane. The last
// group checks for DT_FP32 and forwards to the FP32 functions.
static constexpr const char *QK_SRC_PATH = QK_ZELK_PATH;

// A plain const at namespace scope would have internal linkage; extern "C" gives the symbol
// external linkage and an unmangled name.
extern "C" const int32_t RCP_NUM_ITER = 3;

using qk::bdc::issue;
using qk::bdc::prec_of;
using namespace qk::sfu;

namespace {

// Clamp of the exponential's input and the offset of its table index.
constexpr float kExpLow = -103.0f;
// e^88 is about 1.65e38 and fits FP32, whose largest value is about 3.40e38, while e^89 does not.
constexpr float kExpHigh = 88.0f;
// One entry for each integer from -103 to 88: 88 + 103 + 1 = 192. The two clamps, this length and
// the table contents have to change together.
constexpr int kExpTableLen = 192;
// Smallest normal FP32 (bits 0x00800000) and ln 2, the logarithm's constants.
constexpr float kLogFloor = 1.17549435e-38f;
// Scales the unbiased exponent in the last part of the logarithm.
constexpr float kLn2 = 0.693147182f;
// Exponent bias of FP32, removed after the exponent field has been read as an integer.
constexpr float kLogBias = 127.0f;
// Bits of +infinity, which the reciprocal square root of a zero gives.
constexpr uint32_t kPosInfBits = 0x7f800000u;
// Negative zero as raw bits: the sign bit alone.
constexpr uint32_t kNegZeroBits = 0x80000000u;

// A table or coefficient offset in lane 0 moved to dst's lane.
local_addr_t in_lane_of(local_addr_t offset, local_addr_t dst_addr) {
    // The lane index is shifted to the lane's base address and added, so offset must lie in lane
    // 0; an address that already names another lane would be moved twice.
    return offset + ((local_addr_t)tpu_npu_index(dst_addr) << NPU_SHIFT);
}

// dst = (src as cmp_dtype) == bits ? 0 : keep, keep being an FP32 tensor.
void zero_where_equal(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t keep_addr,
                      uint32_t bits, data_type_t cmp_dtype, const dim4 *shape) {
    // Operand order is left, right, value if equal, value otherwise. dst may be the same address
    // as keep, and each caller in this file uses it that way.
    const select_operand_t a = tensor_opd(src_addr), b = const_opd(bits), zero = const_opd(0),
                           keep = tensor_opd(keep_addr);
    // cmp_dtype decides whether bits is compared as a float or as an integer; the values selected
    // are FP32 in both cases.
    tpu_bdc_equal_select(dst_addr, &a, &b, &zero, &keep, shape, cmp_dtype, DT_FP32);
}

// src is left out of the check on purpose: the first command reads it into dst and no later one
// reads it again. It may therefore equal dst or a work buffer, which the power functions use by
// passing work0 as the source.
void check_exp_buffers(const char *fn, local_addr_t dst_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr) {
    QK_REQ_ASSERT_AT(dst_addr != work0_addr && dst_addr != work1_addr && work0_addr != work1_addr,
                     fn, __LINE__,
                     "dst_addr != work0_addr && dst_addr != work1_addr && work0_addr != work1_addr");
}

// The square root multiplies by src after dst has been written, so computing in place would
// destroy the input.
void check_sqrt_buffers(const char *fn, local_addr_t dst_addr, local_addr_t src_addr) {
    QK_REQ_ASSERT_AT(dst_addr != src_addr, fn, __LINE__, "dst_addr != src_addr");
}

void check_compensate(const char *fn, local_addr_t dst_addr, local_addr_t src_addr,
                      local_addr_t work0_addr, local_addr_t work1_addr, local_addr_t work2_addr,
                      int num_comp) {
    // Zero is allowed and means that the plain division result is kept.
    QK_REQ_ASSERT_AT(num_comp >= 0, fn, __LINE__, "num_comp >= 0");
    // Without compensation the work buffers are never touched, so they need not be distinct or
    // even valid.
    if (num_comp == 0) return;
    // All ten pairs of the five buffers must differ: each round still needs src, the old estimate
    // in dst, the new estimate and both residuals when it reaches the selection.
    QK_REQ_ASSERT_AT(
        dst_addr != src_addr && dst_addr != work0_addr && dst_addr != work1_addr &&
            dst_addr != work2_addr && src_addr != work0_addr && src_addr != work1_addr &&
            src_addr != work2_addr && work0_addr != work1_addr && work0_addr != work2_addr &&
            work1_addr != work2_addr,
        fn, __LINE__,
        "dst_addr != src_addr && dst_addr != work0_addr && dst_addr != work1_addr && "
        "dst_addr != work2_addr && src_addr != work0_addr && src_addr != work1_addr && "
        "src_addr != work2_addr && work0_addr != work1_addr && work0_addr != work2_addr && "
        "work1_addr != work2_addr");
}

// Lets the type-generic wrappers accept a dtype argument although their computation is FP32.
void check_fp32(const char *fn, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_FP32, fn, __LINE__, "dtype == DT_FP32");
}

// The body of tpu_bdc_fp32_exp (9 commands), after its check.
void fp32_exp(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
              local_addr_t work1_addr, local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
              const dim4 *shape) {
    const fp32_steps op{shape};
    // Limits the input so that the table index cannot leave its range: -200 becomes -103 and ends
    // at index 0, while 100 becomes 88 and ends at index 191. The first result goes to dst and not
    // to work0, as src may be work0.
    op.max_C(dst_addr, src_addr, kExpLow);
    op.min_C(work0_addr, dst_addr, kExpHigh);
    // n = round(x), half away from zero; r = x - n within [-0.5, 0.5].
    op.round(dst_addr, work0_addr, RM_HALF_AWAY_FROM_ZERO);
    // For x = 2.7, n is 3 and r is -0.3, so the result will be e^-0.3 * e^3, about 0.7408 *
    // 20.0855 = 14.88.
    op.sub(work1_addr, work0_addr, dst_addr);
    // Overwrites the clamped input in work0, which is no longer needed once n and r exist.
    op.taylor(work0_addr, work1_addr, exp_coeff_addr, sfu_taylor_exp_len);
    // Table index n + 103 in 0..191 as INT16, then e^n from the table.
    tpu_bdc_cast(work1_addr, dst_addr, shape, nullptr, nullptr, DT_INT16, DT_FP32,
                 RM_TOWARDS_ZERO);
    // The constant has to be in the type of the subtraction, so -103 is converted from INT32 to
    // INT16 first.
    scalar_t low;
    low.s32 = (int32_t)kExpLow;
    low = tpu_cast(low, DT_INT16, DT_INT32, RM_HALF_TO_EVEN);
    // Subtracting -103 adds 103, so n = 3 becomes index 106. dst is free to take the index because
    // work1 now holds n.
    tpu_bdc_int_sub_C(dst_addr, work1_addr, low, shape, nullptr, nullptr, DT_INT16, DT_INT16,
                      DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    // The index was computed as INT16 and is read as UINT16; it lies in 0..191, where both types
    // have the same bits.
    tpu_bdc_table_lookup(work1_addr, dst_addr, exp_table_addr, shape, kExpTableLen, DT_FP32,
                         DT_UINT16);
    // Joins the series value e^r in work0 with the table value e^n in work1.
    op.mul(dst_addr, work0_addr, work1_addr);
}

// The body of tpu_bdc_fp32_tunable_sqrt (5 commands), after its check.
void fp32_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape, int num_iter) {
    // Uses sqrt(x) = x * (1 / sqrt(x)): for 9 this is 9 * 1/3 = 3.
    tpu_bdc_fp32_tunable_rsqrt(dst_addr, src_addr, shape, num_iter);
    // Zeros of either sign give a zero, never 0 x infinity.
    zero_where_equal(dst_addr, src_addr, dst_addr, fp32_scalar(0.0f).u32, DT_FP32, shape);
    // The test on src is made on raw bits here, so it matches the negative zero pattern exactly,
    // whatever a float comparison makes of the sign.
    zero_where_equal(dst_addr, src_addr, dst_addr, kNegZeroBits, DT_UINT32, shape);
    // Last read of src, and the reason dst has to be a different buffer.
    fp32_steps{shape}.mul(dst_addr, dst_addr, src_addr);
}

// The body of the compensated reciprocal, after its checks.
void fp32_compensate_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t work0_addr, local_addr_t work1_addr,
                                local_addr_t work2_addr, const dim4 *shape,
                                const dim4 *src_stride, int num_iter, int num_comp) {
    // First estimate. dst uses the default layout, while src keeps its own stride throughout.
    tpu_bdc_fp32_tunable_reciprocal(dst_addr, src_addr, shape, nullptr, src_stride, num_iter);
    // These operands name buffers and not values, so they are set up once and stay valid for each
    // round.
    const select_operand_t old_res = tensor_opd(work1_addr), new_res = tensor_opd(work2_addr),
                           old_est = tensor_opd(dst_addr), new_est = tensor_opd(work0_addr);
    const fp32_steps op{shape};
    // res = 1.0 - est x src, src read through its stride.
    const auto residual = [&](local_addr_t res, local_addr_t est) {
        // Only src takes a stride; the estimates and residuals are in the default layout.
        tpu_bdc_fp_mul(res, est, src_addr, shape, nullptr, nullptr, src_stride, DT_FP32);
        op.C_sub(res, res, 1.0f);
    };
    // The number of rounds is fixed by num_comp and does not depend on how good the estimate
    // already is.
    for (int i = 0; i < num_comp; i++) {
        // The step is taken on a copy so that dst still holds the old estimate for the selection
        // at the end of the round.
        tpu_bdc_cpy(work0_addr, dst_addr, shape, nullptr, nullptr, DT_FP32);
        // Residual of the current estimate, then one Newton step.
        residual(work1_addr, work0_addr);
        // Adds est * res to est. For src = 4 and est = 0.24 the residual is 1 - 0.96 = 0.04, the
        // new estimate is 0.24 + 0.0096 = 0.2496 and its residual drops to 0.0016.
        tpu_bdc_fp32_mac(work0_addr, work0_addr, work1_addr, shape, nullptr, nullptr, nullptr);
        // Residual of the new estimate; keep the one with the smaller residual
        // (a tie keeps the new one).
        residual(work2_addr, work0_addr);
        // Residuals can have either sign, and the comparison is about size. This has to wait until
        // after the step above, which needs the signed value.
        op.abs(work1_addr, work1_addr);
        op.abs(work2_addr, work2_addr);
        // Where the old residual is smaller, the old estimate is written back to dst, so an
        // element whose residual would grow keeps its value.
        tpu_bdc_less_select(dst_addr, &old_res, &new_res, &old_est, &new_est, shape, DT_FP32,
                            DT_FP32);
    }
}

}  // namespace

// ---- primitives ------------------------------------------------------------------------

void tpu_bdc_fp_taylor(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t coeff_addr,
                       const dim4 *shape, int num, data_type_t dtype) {
    BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");
    // Each lane reads its own copy of the coefficients, hence the shift to the lane in which dst
    // starts.
    const local_addr_t table = in_lane_of(coeff_addr, dst_addr);
    issue([&](cmd_id_node *node) {
        // num is the length of the series. The same argument slot carries the iteration count for
        // the reciprocal square root.
        atomic_sfu_gen_cmd(src_addr, dst_addr, shape->n, shape->c, shape->h, shape->w, num,
                           SFU_TAYLOR_4X, table, prec_of(dtype), prec_of(dtype), node);
    });
}

void tpu_bdc_fp_exponent_part(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                              data_type_t dst_dtype, data_type_t src_dtype) {
    BDC_CHECK(tpu_is_data_type_fp(src_dtype), "tpu_is_data_type_fp(src_dtype)");
    // The result is either the source's own float type or the signed integer of the same width.
    if (src_dtype == DT_FP32)
        BDC_CHECK(dst_dtype == DT_FP32 || dst_dtype == DT_INT32,
                  "dst_dtype == DT_FP32 || dst_dtype == DT_INT32");
    else if (src_dtype == DT_FP16)
        BDC_CHECK(dst_dtype == DT_FP16 || dst_dtype == DT_INT16,
                  "dst_dtype == DT_FP16 || dst_dtype == DT_INT16");
    else if (src_dtype == DT_BFP16)
        BDC_CHECK(dst_dtype == DT_BFP16 || dst_dtype == DT_INT16,
                  "dst_dtype == DT_BFP16 || dst_dtype == DT_INT16");
    issue([&](cmd_id_node *node) {
        // The result type selects the form of the exponent. The logarithm uses both: the FP32 form
        // as a power of two to divide by, and the INT32 form as the biased exponent field.
        atomic_sfu_gen_cmd(src_addr, dst_addr, shape->n, shape->c, shape->h, shape->w, 1,
                           SFU_NORM, 0, prec_of(dst_dtype), prec_of(src_dtype), node);
    });
}

void tpu_bdc_table_lookup(local_addr_t dst_addr, local_addr_t index_addr, local_addr_t table_addr,
                          const dim4 *shape, int len, data_type_t dtype,
                          data_type_t index_dtype) {
    // One index row of h x w per (n, c); the table is shared by the lane's channels.
    const dim4 rows = {shape->n, shape->c, 1, qk::bdc::mul32(shape->h, shape->w)};
    // The gather works along w, so h and w are merged into one row; h = 2 and w = 8 become 16
    // indices. The table address is moved to the lane of dst first.
    tpu_bdc_batch_bcast_w_gather(dst_addr, in_lane_of(table_addr, dst_addr), index_addr, &rows,
                                 len, dtype, index_dtype, true);
}

void tpu_bdc_fp32_tunable_rsqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                                int num_iter) {
    // The work is in place on dst after this command, so src may equal dst.
    issue([&](cmd_id_node *node) {
        atomic_sfu_gen_cmd(src_addr, dst_addr, shape->n, shape->c, shape->h, shape->w, num_iter,
                           SFU_RSQ, 0, FP32, FP32, node);
    });
    // The instruction gives +infinity for a zero input; such results become 0.
    zero_where_equal(dst_addr, dst_addr, dst_addr, kPosInfBits, DT_UINT32, shape);
}

void tpu_bdc_fp32_rsqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape) {
    // Same as the tunable form, with the iteration count fixed to rsqrt_iter_num.
    tpu_bdc_fp32_tunable_rsqrt(dst_addr, src_addr, shape, rsqrt_iter_num);
}

// ---- exponential and logarithm ---------------------------------------------------------

void tpu_bdc_fp32_exp(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                      local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                      local_addr_t exp_table_addr, const dim4 *shape) {
    // The check is kept apart from the shared body so that __func__ names the public function the
    // caller used.
    check_exp_buffers(__func__, dst_addr, work0_addr, work1_addr);
    fp32_exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr, shape);
}

void tpu_bdc_fp32_expm1(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                        local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                        local_addr_t exp_table_addr, const dim4 *shape) {
    check_exp_buffers(__func__, dst_addr, work0_addr, work1_addr);
    fp32_exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr, shape);
    // One further command after the nine of the exponential, applied in place.
    fp32_steps{shape}.sub_C(dst_addr, dst_addr, 1.0f);
}

void tpu_bdc_fp32_log(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                      local_addr_t log_coeff_addr, const dim4 *shape) {
    // The two halves of the logarithm are computed side by side, one in each buffer.
    BDC_CHECK(dst_addr != work_addr, "dst_addr != work_addr");
    // g holds the input and the exponent, h the mantissa and its logarithm.
    const local_addr_t g = src_addr == dst_addr ? dst_addr : work_addr;
    // Exactly one of g and h is dst and the other is work. If src is dst, g stays on it so that
    // src is not overwritten before it is read; otherwise g is work, which also covers a src equal
    // to work.
    const local_addr_t h = src_addr == dst_addr ? work_addr : dst_addr;
    const fp32_steps op{shape};
    // Zero, negative and subnormal inputs are raised to the smallest normal value, so the result
    // never falls below about -87.34.
    op.max_C(g, src_addr, kLogFloor);
    // m = g / 2^e within about (2/3, 4/3]; ln m from the series of m - 1.
    tpu_bdc_fp_exponent_part(h, g, shape, DT_FP32, DT_FP32);
    // An input of 12 is divided by 16 and gives m = 0.75, which keeps m close to 1, where the
    // series needs few terms.
    op.div(h, g, h);
    // The series is expanded around 1, so it is fed m - 1, here -0.25.
    op.sub_C(h, h, 1.0f);
    // Gives ln 0.75, about -0.2877, and finishes with h; from here g can be overwritten.
    op.taylor(h, h, log_coeff_addr, sfu_taylor_log_len);
    // (e - 127) ln 2.
    tpu_bdc_fp_exponent_part(g, g, shape, DT_INT32, DT_FP32);
    // The exponent field arrives as an integer and must become a float before the float
    // subtraction and multiplication.
    tpu_bdc_cast(g, g, shape, nullptr, nullptr, DT_FP32, DT_INT32, RM_TOWARDS_ZERO);
    // For 12 the field is 131, which leaves 4.
    op.sub_C(g, g, kLogBias);
    // Continues the example: 4 * 0.6931 = 2.7726.
    op.mul_C(g, g, kLn2);
    // 2.7726 - 0.2877 = 2.4849, which is ln 12. Writing to dst is fine whether it is g or h.
    op.add(dst_addr, h, g);
}

void tpu_bdc_fp32_logx(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                       local_addr_t log_coeff_addr, float x, const dim4 *shape) {
    // ln x has to exist for the change of base below.
    BDC_CHECK(x > 0, "x > 0");
    tpu_bdc_fp32_log(dst_addr, src_addr, work_addr, log_coeff_addr, shape);
    // Uses log_x(v) = ln(v) / ln(x). The factor is computed once in double on the processor and
    // rounded to FP32; for x = 2 it is about 1.4427.
    const float factor = (float)(1.0 / log((double)x));
    fp32_steps{shape}.mul_C(dst_addr, dst_addr, factor);
}

void tpu_bdc_fp32_log1p(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                        local_addr_t log_coeff_addr, const dim4 *shape) {
    // The sum goes to work, so src is left unchanged unless it shares a buffer.
    fp32_steps{shape}.add_C(work_addr, src_addr, 1.0f);
    // Passing work as both source and work buffer makes the logarithm clamp it in place and use
    // dst for the mantissa, so no third buffer is needed.
    tpu_bdc_fp32_log(dst_addr, work_addr, work_addr, log_coeff_addr, shape);
}

// ---- roots and square ------------------------------------------------------------------

void tpu_bdc_fp32_tunable_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                               int num_iter) {
    // Checked here and not in the body, so that the message names this function.
    check_sqrt_buffers(__func__, dst_addr, src_addr);
    fp32_sqrt(dst_addr, src_addr, shape, num_iter);
}

void tpu_bdc_fp32_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape) {
    check_sqrt_buffers(__func__, dst_addr, src_addr);
    fp32_sqrt(dst_addr, src_addr, shape, rsqrt_iter_num);
}

void tpu_bdc_fp_square(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                       const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // Both factors are the same tensor and therefore share src_stride.
    tpu_bdc_fp_mul(dst_addr, src_addr, src_addr, shape, dst_stride, src_stride, src_stride,
                   dtype);
}

// ---- reciprocals -----------------------------------------------------------------------

void tpu_bdc_fp32_tunable_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                     const dim4 *shape, const dim4 *dst_stride,
                                     const dim4 *src_stride, int num_iter) {
    // A reciprocal is the division 1.0 / src, with src in the divisor slot.
    tpu_bdc_fp32_tunable_C_div(dst_addr, src_addr, 1.0f, shape, dst_stride, src_stride, num_iter);
}

void tpu_bdc_fp32_reciprocal(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                             const dim4 *dst_stride, const dim4 *src_stride) {
    // Fixes the iteration count to div_iter_num, the value used by the plain divisions.
    tpu_bdc_fp32_tunable_reciprocal(dst_addr, src_addr, shape, dst_stride, src_stride,
                                    div_iter_num);
}

void tpu_bdc_fp32_tunable_compensate_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                                local_addr_t work0_addr, local_addr_t work1_addr,
                                                local_addr_t work2_addr, const dim4 *shape,
                                                const dim4 *src_stride, int num_iter,
                                                int num_comp) {
    // num_comp has to reach the check, because it decides whether the buffers matter at all.
    check_compensate(__func__, dst_addr, src_addr, work0_addr, work1_addr, work2_addr, num_comp);
    fp32_compensate_reciprocal(dst_addr, src_addr, work0_addr, work1_addr, work2_addr, shape,
                               src_stride, num_iter, num_comp);
}

void tpu_bdc_fp32_compensate_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                        local_addr_t work0_addr, local_addr_t work1_addr,
                                        local_addr_t work2_addr, const dim4 *shape,
                                        const dim4 *src_stride, int num_comp) {
    check_compensate(__func__, dst_addr, src_addr, work0_addr, work1_addr, work2_addr, num_comp);
    // Differs from the tunable form just in taking div_iter_num for the initial division.
    fp32_compensate_reciprocal(dst_addr, src_addr, work0_addr, work1_addr, work2_addr, shape,
                               src_stride, div_iter_num, num_comp);
}

// ---- powers ----------------------------------------------------------------------------

void tpu_bdc_fp32_pow(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                      local_addr_t work0_addr, local_addr_t work1_addr,
                      local_addr_t exp_coeff_addr, local_addr_t log_coeff_addr,
                      local_addr_t exp_table_addr, const dim4 *shape) {
    // The logarithm goes to dst (work work0) unless that would overwrite the
    // exponent src1; then to work1 with the other of dst and work0 as work.
    local_addr_t t = dst_addr, u = work0_addr;
    // If src1 is dst, the logarithm uses work1 and work0; if src1 is work0, it uses work1 and dst.
    // In both cases the exponent survives until the multiplication.
    if (src1_addr == dst_addr || src1_addr == work0_addr) {
        t = work1_addr;
        u = src1_addr == dst_addr ? work0_addr : dst_addr;
    }
    // Computes src0^src1 as e^(src1 * ln src0). The clamp in the logarithm makes a zero or
    // negative base behave like the smallest normal number.
    tpu_bdc_fp32_log(t, src0_addr, u, log_coeff_addr, shape);
    // src1 is read here for the last time, so the product may overwrite it when it is work0.
    fp32_steps{shape}.mul(work0_addr, t, src1_addr);
    // For 2^3 the exponential receives 3 * 0.6931 = 2.0794 and returns about 8. Using work0 as
    // both source and work buffer is allowed, as the first step reads it into dst.
    tpu_bdc_fp32_exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr,
                     exp_table_addr, shape);
}

void tpu_bdc_fp32_pow_C(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                        local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                        local_addr_t log_coeff_addr, local_addr_t exp_table_addr, float C,
                        const dim4 *shape) {
    // The logarithm uses the two work buffers alone and leaves dst untouched until the
    // exponential.
    tpu_bdc_fp32_log(work1_addr, src_addr, work0_addr, log_coeff_addr, shape);
    // Scaling by the constant exponent moves the value to work0, leaving work1 free as the second
    // work buffer.
    fp32_steps{shape}.mul_C(work0_addr, work1_addr, C);
    tpu_bdc_fp32_exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr,
                     exp_table_addr, shape);
}

void tpu_bdc_fp32_C_pow(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                        local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                        local_addr_t exp_table_addr, float C, const dim4 *shape) {
    // ln C is taken once on the processor, so no logarithm coefficients are needed. C has to be
    // positive for the logarithm to be finite.
    const float ln_c = (float)log((double)C);
    // C^src becomes e^(src * ln C); src itself is not modified unless it is work0.
    fp32_steps{shape}.mul_C(work0_addr, src_addr, ln_c);
    tpu_bdc_fp32_exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr,
                     exp_table_addr, shape);
}

// ---- any float type, computed as FP32 --------------------------------------------------

void tpu_bdc_fp_rsqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                      data_type_t dtype) {
    // dtype is checked and then dropped: the call below always computes in FP32.
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_rsqrt(dst_addr, src_addr, shape);
}

void tpu_bdc_fp_tunable_rsqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                              data_type_t dtype, int num_iter) {
    check_fp32(__func__, dtype);
    // num_iter is passed through unchanged in this and the other tunable wrappers.
    tpu_bdc_fp32_tunable_rsqrt(dst_addr, src_addr, shape, num_iter);
}

void tpu_bdc_fp_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                     data_type_t dtype) {
    check_fp32(__func__, dtype);
    // The rule that dst differs from src is checked inside the called function, whose name then
    // appears in the message.
    tpu_bdc_fp32_sqrt(dst_addr, src_addr, shape);
}

void tpu_bdc_fp_tunable_sqrt(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                             data_type_t dtype, int num_iter) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_tunable_sqrt(dst_addr, src_addr, shape, num_iter);
}

void tpu_bdc_fp_reciprocal(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_reciprocal(dst_addr, src_addr, shape, dst_stride, src_stride);
}

void tpu_bdc_fp_tunable_reciprocal(local_addr_t dst_addr, local_addr_t src_addr,
                                   const dim4 *shape, const dim4 *dst_stride,
                                   const dim4 *src_stride, data_type_t dtype, int num_iter) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_tunable_reciprocal(dst_addr, src_addr, shape, dst_stride, src_stride, num_iter);
}

void tpu_bdc_fp_div(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                    const dim4 *src1_stride, data_type_t dtype) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_div(dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,
                     src1_stride);
}

void tpu_bdc_fp_div_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                      const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                      data_type_t dtype) {
    check_fp32(__func__, dtype);
    // The constant is read through the f32 member, so the caller must have filled the scalar as a
    // float.
    tpu_bdc_fp32_div_C(dst_addr, src_addr, C.f32, shape, dst_stride, src_stride);
}

void tpu_bdc_fp_C_div(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                      const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                      data_type_t dtype) {
    check_fp32(__func__, dtype);
    // Computes C / src, the reverse of the function above, from an identical parameter list.
    tpu_bdc_fp32_C_div(dst_addr, src_addr, C.f32, shape, dst_stride, src_stride);
}

void tpu_bdc_fp_tunable_div(local_addr_t dst_addr, local_addr_t src0_addr,
                            local_addr_t src1_addr, const dim4 *shape, const dim4 *dst_stride,
                            const dim4 *src0_stride, const dim4 *src1_stride, data_type_t dtype,
                            int num_iter) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_tunable_div(dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,
                             src1_stride, num_iter);
}

void tpu_bdc_fp_tunable_div_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                              const dim4 *shape, const dim4 *dst_stride,
                              const dim4 *src_stride, data_type_t dtype, int num_iter) {
    check_fp32(__func__, dtype);
    tpu_bdc_fp32_tunable_div_C(dst_addr, src_addr, C.f32, shape, dst_stride, src_stride,
                               num_iter);
}

void tpu_bdc_fp_tunable_C_div(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                              const dim4 *shape, const dim4 *dst_stride,
                              const dim4 *src_stride, data_type_t dtype, int num_iter) {
    check_fp32(__func__, dtype);
    // The constant is the dividend here as well, and src_stride belongs to the divisor.
    tpu_bdc_fp32_tunable_C_div(dst_addr, src_addr, C.f32, shape, dst_stride, src_stride,
                               num_iter);
}
