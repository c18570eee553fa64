// Activation, sign, error-function, trigonometric and hyperbolic composites.
// Each is a fixed list of other tensor-engine operations in the order below;
// none issues a command itself, allocates, or checks more than its own
// buffer-distinctness rule (the inner operations check their own
// arguments). Float constants are the nearest FP32 values.
#include "tpu_bdc_act.h"

#include "qk_fatal.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_frame.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_bdc_sfu_steps.h"
#include "tpu_cast.h"
#include "tpu_utils.h"

// Builds neural-network activations and elementary functions by chaining tensor steps through
// buffers the caller supplies. dst and the work buffers carry the intermediate values and are
// reused as soon as a value is no longer needed, so the order of steps and the choice of buffers
// belong together. A function that reads src again after its first write needs src kept apart from
// the buffers written in between. Larger composites stack on smaller ones: selu on elu, silu and
// swish on sigmoid, the two gelus on erf and tanh, arccos on arcsin. Coefficient and table buffers
// are handed through to the exponential, logarithm and series steps, which read them.
static constexpr const char *QK_SRC_PATH = QK_ZELK_PATH;

using namespace qk::sfu;

namespace {

// An integer constant in the low bits of its type's width.
scalar_t int_scalar(int32_t v, data_type_t dtype) {
    // For an 8-bit type, -1 becomes 0xff: the mask is (1 << 8) - 1 and drops the sign extension
    // above the element.
    const int bits = tpu_data_type_bits(dtype);
    // A 32-bit type takes the full mask directly, because shifting a 32-bit value by 32 is
    // undefined in C++.
    const uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1u;
    return bits_scalar((uint32_t)v & mask);
}

// A float constant converted from FP32 to dtype, halves away from zero.
scalar_t fp_const(float f, data_type_t dtype) {
    // The immediate of a tensor operation is read in the tensor's own type, so an FP16 operation
    // needs FP16 bits here and not the FP32 pattern.
    return tpu_cast(fp32_scalar(f), dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// Float types and signed integers answer false, which sends them through the multiply in prelu.
bool is_unsigned_type(data_type_t dtype) {
    return dtype == DT_UINT8 || dtype == DT_UINT16 || dtype == DT_UINT32;
}

// The check of elu, mish, swish, silu and gelu_fast, printed under the
// composite's own name.
#define SRC_APART_CHECK                                                                      \
    BDC_CHECK(src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr,      \
              "src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr")

// Sine and cosine up to the square of the reduced argument: dst = f, the
// argument in turns reduced to [-0.5, 0.5]; work = f^2.
void reduce_turns(const fp32_steps &op, local_addr_t dst_addr, local_addr_t src_addr,
                  local_addr_t work_addr) {
    // Dividing by 2 pi first turns one period into 1.0, so whole periods can be removed by
    // rounding. src is not read after this step.
    op.mul_C(work_addr, src_addr, 0.159154937f);  // 1 / (2 pi)
    // The rounded count goes to dst while work still holds the unrounded turns, which the
    // subtraction needs. For src = 7, work is about 1.11408 and dst becomes 1, leaving f = 0.11408
    // and f^2 = 0.01301.
    op.round(dst_addr, work_addr, RM_HALF_AWAY_FROM_ZERO);
    op.sub(dst_addr, work_addr, dst_addr);
    op.mul(work_addr, dst_addr, dst_addr);
}

// sinh (minus) and cosh (plus): (e^src -/+ e^-src) / 2.
void sinh_cosh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
               local_addr_t work1_addr, local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
               const dim4 *shape, bool plus) {
    // Needs a single exponential: e^-src is taken as the reciprocal of e^src. src is not read
    // after the exponential, and work0 is free again by then to hold the reciprocal.
    const fp32_steps op{shape};
    op.exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.C_div(work0_addr, dst_addr, 1.0f);
    if (plus)
        op.add(dst_addr, dst_addr, work0_addr);
    else
        op.sub(dst_addr, dst_addr, work0_addr);
    // The halving is shared by both signs. For src = 0 both exponentials are 1, so cosh gives (1 +
    // 1) / 2 = 1 and sinh gives 0.
    op.mul_C(dst_addr, dst_addr, 0.5f);
}

// ln(src + sqrt(src^2 +/- 1)).
void arc_hyperbolic(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                    local_addr_t log_coeff_addr, const dim4 *shape, bool plus) {
    // src is added again after dst and work have been written, so it must overlap neither. With
    // plus, src = 0.75 gives 0.5625 + 1 = 1.5625, root 1.25, sum 2 and ln 2 = 0.6931; without it,
    // src = 1.25 gives 0.5625, root 0.75 and the same sum 2.
    const fp32_steps op{shape};
    op.mul(dst_addr, src_addr, src_addr);
    if (plus)
        op.add_C(work_addr, dst_addr, 1.0f);
    else
        op.sub_C(work_addr, dst_addr, 1.0f);
    // The root goes back to dst, which frees work to be the scratch buffer of the logarithm below.
    tpu_bdc_fp32_sqrt(dst_addr, work_addr, shape);
    op.add(dst_addr, dst_addr, src_addr);
    op.log(dst_addr, dst_addr, work_addr, log_coeff_addr);
}

}  // namespace

// ---- activations -----------------------------------------------------------------------

void tpu_bdc_relu(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                  const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // The all-zero pattern is 0 in the integer and the float formats alike, so the bound needs no
    // conversion to dtype. hsigmoid calls this with dst equal to src.
    tpu_bdc_max_C(dst_addr, src_addr, bits_scalar(0), shape, dst_stride, src_stride, dtype);
}

// Multiplies the whole tensor by slope and then puts the original value back wherever src is above
// 0. slope is passed on as it is, so it must already be in the bits of dtype. With slope 3, src =
// -4 ends as -12, while src = 5 becomes 15 and is then restored to 5.
void tpu_bdc_prelu(local_addr_t dst_addr, local_addr_t src_addr, scalar_t slope,
                   const dim4 *shape, data_type_t dtype) {
    // An unsigned tensor holds no negative value.
    if (is_unsigned_type(dtype)) {
        tpu_bdc_cpy(dst_addr, src_addr, shape, nullptr, nullptr, dtype);
        return;
    }
    // The integer product uses dtype for source, slope and result with a shift of 0, so slope is a
    // plain integer factor and not a fixed-point fraction.
    if (tpu_is_data_type_fp(dtype))
        tpu_bdc_fp_mul_C(dst_addr, src_addr, slope, shape, nullptr, nullptr, dtype);
    else
        tpu_bdc_int_mul_C(dst_addr, src_addr, slope, shape, nullptr, nullptr, dtype, dtype, dtype,
                          0, RM_HALF_TO_EVEN, false);
    // dst is written before src is read again: dst must not overlap src.
    const select_operand_t s0 = tensor_opd(src_addr), s1 = const_opd(0), s2 = tensor_opd(src_addr),
                           s3 = tensor_opd(dst_addr);
    // Reads as src > 0 ? src : dst. A src of exactly 0 takes the product, which is 0 as well.
    tpu_bdc_greater_select(dst_addr, &s0, &s1, &s2, &s3, shape, dtype, dtype);
}

// Computes alpha * (e^src - 1) for every element, then keeps src itself where it is positive. The
// last step compares and copies src, which is why src has to survive the exponential and its work
// buffers.
void tpu_bdc_fp32_elu(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                      local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                      local_addr_t exp_table_addr, float alpha, const dim4 *shape) {
    SRC_APART_CHECK;
    const fp32_steps op{shape};
    tpu_bdc_fp32_expm1(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr,
                       exp_table_addr, shape);
    // Only an alpha of exactly 1.0 skips the product (a NaN alpha multiplies).
    if (!(alpha == 1.0f)) op.mul_C(dst_addr, dst_addr, alpha);
    // dst is both the fallback input and the output: positive elements are replaced by src, the
    // others keep the scaled exponential.
    op.positive_or(dst_addr, src_addr, dst_addr);
}

// Runs elu with a fixed alpha and scales the result. The buffer rule for src is enforced by the
// check inside elu.
void tpu_bdc_fp32_selu(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    tpu_bdc_fp32_elu(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr,
                     1.67326319f, shape);
    // The factor applies to both branches of elu, so it has to come after the selection. src = 2
    // gives 2.1014, and a very negative src tends to -1.67326319 * 1.05070102, about -1.7581.
    fp32_steps{shape}.mul_C(dst_addr, dst_addr, 1.05070102f);
}

// Computes 1 / (1 + e^-src). src is read in the first step alone, so it may be the same buffer as
// dst, and swish calls it that way. For src = 0 the steps give 1, then 2, then 0.5.
void tpu_bdc_fp32_sigmoid(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                          local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                          local_addr_t exp_table_addr, const dim4 *shape) {
    const fp32_steps op{shape};
    tpu_bdc_neg(work0_addr, src_addr, shape, nullptr, nullptr, DT_FP32);
    // The negated input sits in work0 and is also given to the exponential as scratch, so its
    // value is gone afterwards.
    op.exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.add_C(work1_addr, dst_addr, 1.0f);
    tpu_bdc_fp32_reciprocal(dst_addr, work1_addr, shape, nullptr, nullptr);
}

void tpu_bdc_fp32_silu(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    SRC_APART_CHECK;
    tpu_bdc_fp32_sigmoid(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr,
                         exp_table_addr, shape);
    // The second read of src is the reason for the check above: sigmoid has written dst, work0 and
    // work1 by now.
    fp32_steps{shape}.mul(dst_addr, dst_addr, src_addr);
}

void tpu_bdc_fp32_swish(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                        local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                        local_addr_t exp_table_addr, float beta, const dim4 *shape) {
    SRC_APART_CHECK;
    const fp32_steps op{shape};
    // beta * src is built in dst, so src stays whole for the final product. Sigmoid then works in
    // place on dst.
    op.mul_C(dst_addr, src_addr, beta);  // also for beta 1.0
    tpu_bdc_fp32_sigmoid(dst_addr, dst_addr, work0_addr, work1_addr, exp_coeff_addr,
                         exp_table_addr, shape);
    op.mul(dst_addr, dst_addr, src_addr);
}

// Uses ln(sigmoid(x)) = x - ln(1 + e^x), which avoids forming the sigmoid and taking its
// logarithm. src is read in the last step, so it must differ from dst and both work buffers. For
// src = 0 the result is 0 - ln 2, about -0.6931.
void tpu_bdc_fp32_log_sigmoid(local_addr_t dst_addr, local_addr_t src_addr,
                              local_addr_t work0_addr, local_addr_t work1_addr,
                              local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                              local_addr_t log_coeff_addr, const dim4 *shape) {
    const fp32_steps op{shape};
    op.exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.add_C(work1_addr, dst_addr, 1.0f);
    // dst holds e^src, which is no longer needed once 1 has been added into work1, so it serves as
    // scratch for the logarithm.
    op.log(work0_addr, work1_addr, dst_addr, log_coeff_addr);
    op.sub(dst_addr, src_addr, work0_addr);
}

// Computes ln(1 + e^(beta * src)) / beta. src is read in the first step of either path, so it need
// not outlive it. Note that log_coeff_addr comes before exp_table_addr here, the reverse of
// log_sigmoid.
void tpu_bdc_fp32_softplus(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                           local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                           local_addr_t log_coeff_addr, local_addr_t exp_table_addr, float beta,
                           const dim4 *shape) {
    const fp32_steps op{shape};
    // With beta exactly 1 the scaling and the division drop out, and the logarithm can go straight
    // to dst. For src = 0 this gives ln 2, about 0.6931.
    if (beta == 1.0f) {
        op.exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
        op.add_C(work0_addr, dst_addr, 1.0f);
        op.log(dst_addr, work0_addr, work0_addr, log_coeff_addr);
        return;
    }
    op.mul_C(work0_addr, src_addr, beta);
    op.exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.add_C(work0_addr, dst_addr, 1.0f);
    // The logarithm goes to work1, free since the exponential finished, so the division can write
    // dst from a separate buffer.
    op.log(work1_addr, work0_addr, work0_addr, log_coeff_addr);
    op.div_C(dst_addr, work1_addr, beta);
}

void tpu_bdc_fp32_softsign(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape) {
    // Computes src / (1 + |src|) without a work buffer by building the denominator in dst. For src
    // = -3, dst goes 3, 4, and then -3 / 4 = -0.75.
    const fp32_steps op{shape};
    op.abs(dst_addr, src_addr);
    op.add_C(dst_addr, dst_addr, 1.0f);
    op.div(dst_addr, src_addr, dst_addr);  // dst must differ from src
}

// Uses x * tanh(ln(1 + e^x)) = x - 2x / ((1 + e^x)^2 + 1), so one exponential replaces a softplus
// and a tanh. For x = 1, (1 + 2.71828)^2 + 1 is about 14.8256, and 1 - 2 / 14.8256 is about
// 0.8651.
void tpu_bdc_fp32_mish(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    SRC_APART_CHECK;
    const fp32_steps op{shape};
    op.exp(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    // e^src clamped to [1.08419998e-19, 1.84467001e19], so the square below
    // stays finite.
    const select_operand_t d = tensor_opd(dst_addr), w = tensor_opd(work0_addr);
    // work0 is filled with the limit and used both as the comparison operand and as the
    // replacement value. It can be reused here because the exponential no longer needs it.
    tpu_bdc_set_C(work0_addr, bits_scalar(0x5f7fffd8), shape, nullptr, DT_FP32);
    tpu_bdc_greater_select(dst_addr, &d, &w, &w, &d, shape, DT_FP32, DT_FP32);
    // The same buffer now takes the lower limit, so this fill must come after the upper select has
    // been issued.
    tpu_bdc_set_C(work0_addr, bits_scalar(0x1fffffde), shape, nullptr, DT_FP32);
    tpu_bdc_less_select(dst_addr, &d, &w, &w, &d, shape, DT_FP32, DT_FP32);
    tpu_bdc_fp_add_C_sqr(work1_addr, dst_addr, fp32_scalar(1.0f), shape, DT_FP32);
    op.add_C(dst_addr, work1_addr, 1.0f);
    op.div(work0_addr, src_addr, dst_addr);
    op.mul_C(work1_addr, work0_addr, -2.0f);
    // work1 holds -2 * src / ((1 + e^src)^2 + 1), so an addition finishes the formula. src is read
    // here for the third time.
    op.add(dst_addr, src_addr, work1_addr);
}

void tpu_bdc_fp_hsigmoid(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                         float alpha, float beta, const dim4 *shape, data_type_t dtype) {
    // Clamps alpha * src + beta to [0, 1]. The three constants are converted once into dtype so
    // the same steps serve each float type. With alpha 0.25 and beta 0.5, src = 1 gives 0.75, src
    // = 4 gives 1.5 and is cut to 1, and src = -4 gives -0.5 and is raised to 0.
    const scalar_t a = fp_const(alpha, dtype), b = fp_const(beta, dtype),
                   one = fp_const(1.0f, dtype);
    tpu_bdc_fp_mul_C(dst_addr, src_addr, a, shape, nullptr, nullptr, dtype);
    tpu_bdc_fp_add_C(work_addr, dst_addr, b, shape, nullptr, nullptr, dtype);
    tpu_bdc_relu(work_addr, work_addr, shape, nullptr, nullptr, dtype);
    tpu_bdc_min_C(dst_addr, work_addr, one, shape, nullptr, nullptr, dtype);
}

void tpu_bdc_fp_hswish(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                       const dim4 *shape, data_type_t dtype) {
    // Computes src * clamp(src + 3, 0, 6) / 6. For src = 1 the clamp gives 4 and the result is 4 /
    // 6 = 0.6667; for src = -4 the clamp gives 0.
    const scalar_t three = fp_const(3.0f, dtype), six = fp_const(6.0f, dtype),
                   sixth = fp_const(0.166666672f, dtype);
    tpu_bdc_fp_add_C(dst_addr, src_addr, three, shape, nullptr, nullptr, dtype);
    tpu_bdc_max_C(work_addr, dst_addr, bits_scalar(0), shape, nullptr, nullptr, dtype);
    tpu_bdc_min_C(dst_addr, work_addr, six, shape, nullptr, nullptr, dtype);
    // src is read a second time here, after both dst and work have been written, so neither may
    // overlap it.
    tpu_bdc_fp_mul(work_addr, src_addr, dst_addr, shape, nullptr, nullptr, nullptr, dtype);
    tpu_bdc_fp_mul_C(dst_addr, work_addr, sixth, shape, nullptr, nullptr, dtype);
}

// Computes src * (1 + erf(src / sqrt 2)) / 2. work3 exists to hold the scaled argument, since erf
// insists that its source differ from dst and its three work buffers. src = 1 gives erf(0.7071) =
// 0.6827 and a result of 0.8413.
void tpu_bdc_fp32_gelu(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t work2_addr, local_addr_t work3_addr,
                       local_addr_t exp_coeff_addr, local_addr_t erf_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    const fp32_steps op{shape};
    op.mul_C(work3_addr, src_addr, 0.707106769f);  // 1 / sqrt 2
    tpu_bdc_fp32_erf(dst_addr, work3_addr, work0_addr, work1_addr, work2_addr, exp_coeff_addr,
                     erf_coeff_addr, exp_table_addr, shape);
    op.add_C(work1_addr, dst_addr, 1.0f);
    op.mul_C(work0_addr, work1_addr, 0.5f);
    // The original src is needed here, so it must not share a buffer with dst or any work buffer
    // used above.
    op.mul(dst_addr, work0_addr, src_addr);
}

void tpu_bdc_fp32_gelu_fast(local_addr_t dst_addr, local_addr_t src_addr,
                            local_addr_t work0_addr, local_addr_t work1_addr,
                            local_addr_t exp_coeff_addr, local_addr_t exp_table_addr,
                            const dim4 *shape) {
    SRC_APART_CHECK;
    const fp32_steps op{shape};
    // The next five steps build sqrt(2 / pi) * (x + 0.044715 x^3), alternating between the two
    // work buffers so that no step overwrites an input still needed. For x = 1 the argument is
    // about 0.8336 and the final result about 0.8412, close to the 0.8413 of the exact form.
    op.mul(work0_addr, src_addr, src_addr);
    op.mul(work1_addr, work0_addr, src_addr);
    op.mul_C(work0_addr, work1_addr, 0.044715f);
    op.add(work1_addr, work0_addr, src_addr);
    op.mul_C(work0_addr, work1_addr, 0.797884583f);  // sqrt(2 / pi)
    // tanh may take work0 as both source and scratch, because it reads its source once, into dst,
    // before it touches work0.
    tpu_bdc_fp32_tanh(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr,
                      exp_table_addr, shape);
    op.add_C(work1_addr, dst_addr, 1.0f);
    op.mul(work0_addr, work1_addr, src_addr);
    op.mul_C(dst_addr, work0_addr, 0.5f);
}

// ---- signs, tests and the error function ------------------------------------------------

void tpu_bdc_neg(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                 const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // The float form takes no separate result type, while the integer form below does.
    if (tpu_is_data_type_fp(dtype)) {
        tpu_bdc_fp_C_sub(dst_addr, src_addr, bits_scalar(0), shape, dst_stride, src_stride,
                         dtype);
        return;
    }
    // The negation of an unsigned tensor is the signed type of its width.
    const data_type_t dst_dtype = (data_type_t)(dtype | 1u);
    // Computes 0 - src with a shift of 0. Setting bit 0 of the type leaves a signed dtype as it
    // is, so the one call serves both kinds; the two operands keep the source type.
    tpu_bdc_int_C_sub(dst_addr, src_addr, bits_scalar(0), shape, dst_stride, src_stride,
                      dst_dtype, dtype, dtype, 0, RM_HALF_TO_EVEN, false);
}

void tpu_bdc_sign(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                  data_type_t dtype) {
    // Yields 1, 0 or -1 in the bits of dtype. The float types need their own patterns, and the
    // integers share int_scalar.
    scalar_t one, minus_one;
    switch (dtype) {
    case DT_FP32: one = bits_scalar(0x3f800000); minus_one = bits_scalar(0xbf800000); break;
    case DT_FP16: one = bits_scalar(0x3c00); minus_one = bits_scalar(0xbc00); break;
    case DT_BFP16: one = bits_scalar(0x3f80); minus_one = bits_scalar(0xbf80); break;
    default: one = int_scalar(1, dtype); minus_one = int_scalar(-1, dtype); break;
    }
    const select_operand_t src = tensor_opd(src_addr), zero = const_opd(0);
    // An unsigned value is either 0 or positive, so one select settles it. src is read by that
    // single command, and dst may be the same buffer.
    if (!tpu_is_data_type_signed(dtype)) {
        const select_operand_t o = const_opd(one.u32);
        tpu_bdc_greater_select(dst_addr, &src, &zero, &o, &zero, shape, dtype, dtype);
        return;
    }
    // The second select compares src again after the first has written dst, so working in place
    // would lose the input.
    BDC_CHECK(dst_addr != src_addr, "dst_addr != src_addr");
    // A NaN is neither above nor equal to 0: it keeps -1.
    const select_operand_t o = const_opd(one.u32), m = const_opd(minus_one.u32),
                           dst = tensor_opd(dst_addr);
    // The first select gives 1 or -1 and treats 0 as negative; the second corrects the zeros and
    // leaves the rest. src = -3 goes -1, -1, while src = 0 goes -1, 0.
    tpu_bdc_greater_select(dst_addr, &src, &zero, &o, &m, shape, dtype, dtype);
    tpu_bdc_equal_select(dst_addr, &src, &zero, &zero, &dst, shape, dtype, dtype);
}

void tpu_bdc_fp_isfinite(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                         const dim4 *shape, data_type_t dtype) {
    // The starting values are those of BFP16, and the branches replace them for FP32 and FP16.
    // mask is the exponent field and one is 1.0 in the same format.
    uint32_t mask = 0x7f80, one = 0x3f80;
    if (dtype == DT_FP32) {
        mask = 0x7f800000;
        one = 0x3f800000;
    } else if (dtype == DT_FP16) {
        mask = 0x7c00;
        one = 0x3c00;
    }
    // The exponent field alone: all ones (an infinity of the type) exactly
    // for infinities and NaNs, whatever the sign.
    tpu_bdc_and_C(work_addr, src_addr, bits_scalar(mask), shape, nullptr, nullptr, dtype);
    // Masking first matters for NaN: FP32 0x7fc00000 becomes 0x7f800000, which does compare equal
    // to the mask and yields 0. For 1.0 the masked value is 0x3f800000, which differs and yields
    // 1.0.
    tpu_bdc_not_equal_C(dst_addr, work_addr, bits_scalar(mask), bits_scalar(one), shape, nullptr,
                        nullptr, dtype, dtype);
}

// Finds erfc of |src| as t * exp(P(t) - src^2) with t = 1 / (1 + |src| / 2), then subtracts it
// from 1 and restores the sign. work2 carries t across the exponential, which uses the other
// buffers, so it has to be distinct from them. For src = 2, t = 1 / (1 + 1) = 0.5.
void tpu_bdc_fp32_erf(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                      local_addr_t work1_addr, local_addr_t work2_addr,
                      local_addr_t exp_coeff_addr, local_addr_t erf_coeff_addr,
                      local_addr_t exp_table_addr, const dim4 *shape) {
    BDC_CHECK(src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr &&
                  src_addr != work2_addr && work2_addr != dst_addr && work2_addr != work0_addr &&
                  work2_addr != work1_addr,
              "src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr && "
              "src_addr != work2_addr && work2_addr != dst_addr && work2_addr != work0_addr && "
              "work2_addr != work1_addr");
    const fp32_steps op{shape};
    op.abs(dst_addr, src_addr);
    op.mul_C(work2_addr, dst_addr, 0.5f);
    op.add_C(dst_addr, work2_addr, 1.0f);
    tpu_bdc_fp32_reciprocal(work2_addr, dst_addr, shape, nullptr, nullptr);  // t
    // Evaluates P(t) from 10 coefficients and writes it to dst, because t itself is needed again
    // for the product after the exponential.
    op.taylor(dst_addr, work2_addr, erf_coeff_addr, 10);
    op.mul(work1_addr, src_addr, src_addr);
    op.sub(work0_addr, dst_addr, work1_addr);
    op.exp(dst_addr, work0_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.mul(work0_addr, dst_addr, work2_addr);  // erfc |src|
    op.C_sub(work2_addr, work0_addr, 1.0f);
    // The sign is 0 for src = 0, so the product there is exactly 0 whatever rounding the series
    // leaves. work0 is free at this point, since erfc has already been used.
    tpu_bdc_sign(work0_addr, src_addr, shape, DT_FP32);
    op.mul(dst_addr, work2_addr, work0_addr);
}

void tpu_bdc_fp32_erfc(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t work2_addr,
                       local_addr_t exp_coeff_addr, local_addr_t erf_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    tpu_bdc_fp32_erf(dst_addr, src_addr, work0_addr, work1_addr, work2_addr, exp_coeff_addr,
                     erf_coeff_addr, exp_table_addr, shape);
    // Works for negative input as well, because erf is already signed: src = -1 gives 1 -
    // (-0.8427) = 1.8427. The buffer rules are those of erf.
    fp32_steps{shape}.C_sub(dst_addr, dst_addr, 1.0f);
}

// ---- trigonometric functions ------------------------------------------------------------

// sin(2 pi f) = f * S(f^2), the table holding sin(2 pi f) / f in powers of f^2.
void tpu_bdc_fp32_sin(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                      local_addr_t coeff_addr, const dim4 *shape) {
    // f in dst and f^2 in work are needed together, so the two buffers cannot be one. src may
    // equal either, as it is read once.
    BDC_CHECK(dst_addr != work_addr, "dst_addr != work_addr");
    const fp32_steps op{shape};
    reduce_turns(op, dst_addr, src_addr, work_addr);
    // The series overwrites f^2 in place, while dst keeps f for the final product that makes the
    // result odd.
    op.taylor(work_addr, work_addr, coeff_addr, sfu_taylor_sin_len);
    op.mul(dst_addr, dst_addr, work_addr);
}

// cos(2 pi f) in powers of f^2.
void tpu_bdc_fp32_cos(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                      local_addr_t coeff_addr, const dim4 *shape) {
    BDC_CHECK(dst_addr != work_addr, "dst_addr != work_addr");
    const fp32_steps op{shape};
    reduce_turns(op, dst_addr, src_addr, work_addr);
    // Cosine is even, so the sign of f does not matter and the series may overwrite it in dst.
    op.taylor(dst_addr, work_addr, coeff_addr, sfu_taylor_cos_len);
}

// With f = src / pi reduced to [-0.5, 0.5] (for the cotangent 0.5 - src / pi),
// t = tan(pi (|f| - 1/4)) from the series and tan(pi |f|) = 2 / (1 - t) - 1,
// which takes the sign of f. The source keeps f's sign bits.
void tpu_bdc_fp32_tan_cot(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                          local_addr_t coeff_addr, const dim4 *shape, bool is_tan) {
    // src is used as a third work buffer and is destroyed: it holds f, then only the sign of f.
    // Callers that need the input afterwards must copy it first. dst and work are in use together
    // as well.
    BDC_CHECK(src_addr != dst_addr && src_addr != work_addr,
              "src_addr != dst_addr && src_addr != work_addr");
    const fp32_steps op{shape};
    op.mul_C(work_addr, src_addr, 0.318309873f);  // 1 / pi
    // cot x = tan(pi / 2 - x), which in units of pi is 0.5 - src / pi. The rest is shared by both
    // functions.
    if (!is_tan) op.C_sub(work_addr, work_addr, 0.5f);
    op.round(dst_addr, work_addr, RM_HALF_TO_EVEN);
    // Tangent has period pi, so removing the nearest integer leaves it unchanged. For src = 3 pi /
    // 4, work is 0.75, the rounded value is 1, and f = -0.25.
    op.sub(src_addr, work_addr, dst_addr);
    op.and_C(work_addr, src_addr, 0x7fffffff);
    // Shifting by a quarter centres the series argument on 0, in [-0.25, 0.25], away from the pole
    // at |f| = 0.5.
    op.sub_C(dst_addr, work_addr, 0.25f);
    op.mul(work_addr, dst_addr, dst_addr);
    op.taylor(work_addr, work_addr, coeff_addr, sfu_taylor_tan_len);
    op.mul(dst_addr, dst_addr, work_addr);
    // These three steps turn t into 2 / (1 - t) - 1, which equals (1 + t) / (1 - t), the tangent
    // addition formula for pi / 4. With |f| = 0.25, t is 0 and the result is 2 / 1 - 1 = 1.
    op.C_sub(work_addr, dst_addr, 1.0f);
    op.C_div(dst_addr, work_addr, 2.0f);
    op.sub_C(dst_addr, dst_addr, 1.0f);
    // What remains of f is its sign bit, which the OR copies onto the magnitude. In the example
    // with f = -0.25, the magnitude 1 becomes -1.
    op.and_C(src_addr, src_addr, 0x80000000);
    tpu_bdc_or(dst_addr, src_addr, dst_addr, shape, nullptr, nullptr, nullptr, DT_FP32);
}

void tpu_bdc_fp32_tan(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                      local_addr_t coeff_addr, const dim4 *shape) {
    // src_addr is overwritten by the shared routine.
    tpu_bdc_fp32_tan_cot(dst_addr, src_addr, work_addr, coeff_addr, shape, true);
}

void tpu_bdc_fp32_cot(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                      local_addr_t coeff_addr, const dim4 *shape) {
    // src_addr is overwritten here too.
    tpu_bdc_fp32_tan_cot(dst_addr, src_addr, work_addr, coeff_addr, shape, false);
}

// arcsin |x| = 2 arcsin sqrt(u) with u = (1 - sqrt(1 - x^2)) / 2, the table
// holding arcsin(s) / s in powers of s^2.
void tpu_bdc_fp32_arcsin(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                         local_addr_t coeff_addr, const dim4 *shape) {
    // src is read again for its sign at the end, so it must differ from dst and work. The formula
    // needs |src| at most 1, so that 1 - src^2 is not negative.
    const fp32_steps op{shape};
    op.mul(dst_addr, src_addr, src_addr);
    op.mul_C(dst_addr, dst_addr, 0.25f);
    // Scaling by a quarter before the root gives sqrt((1 - x^2) / 4) = sqrt(1 - x^2) / 2, so 0.5
    // minus that is u directly. For x = 1 the steps run 0.25, 0, 0, and u = 0.5.
    op.C_sub(work_addr, dst_addr, 0.25f);
    tpu_bdc_fp32_sqrt(dst_addr, work_addr, shape);
    op.C_sub(work_addr, dst_addr, 0.5f);
    tpu_bdc_fp32_sqrt(dst_addr, work_addr, shape);
    // u is s^2, so it feeds the series as it stands, while dst keeps s = sqrt(u) for the product.
    // With u = 0.5, arcsin(0.7071) = pi / 4, and doubling gives pi / 2.
    op.taylor(work_addr, work_addr, coeff_addr, sfu_taylor_arcsin_len);
    op.mul(work_addr, work_addr, dst_addr);
    op.mul_C(dst_addr, work_addr, 2.0f);
    tpu_bdc_sign(work_addr, src_addr, shape, DT_FP32);
    op.mul(dst_addr, dst_addr, work_addr);
}

void tpu_bdc_fp32_arccos(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                         local_addr_t coeff_addr, const dim4 *shape) {
    tpu_bdc_fp32_arcsin(dst_addr, src_addr, work_addr, coeff_addr, shape);
    // arccos x = pi / 2 - arcsin x. Since arcsin is signed, src = 1 gives 0 and src = -1 gives pi.
    fp32_steps{shape}.C_sub(dst_addr, dst_addr, 1.57079637f);
}

// ---- hyperbolic functions ------------------------------------------------------------------

void tpu_bdc_fp32_sinh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    sinh_cosh(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr, shape,
              false);
}

void tpu_bdc_fp32_cosh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    sinh_cosh(dst_addr, src_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr, shape,
              true);
}

// tanh x = 1 - 2 / (e^2x + 1).
void tpu_bdc_fp32_tanh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work0_addr,
                       local_addr_t work1_addr, local_addr_t exp_coeff_addr,
                       local_addr_t exp_table_addr, const dim4 *shape) {
    // src is read in the first step alone, which lets it share a buffer with dst or work0. For src
    // = 0 the steps give 0, 1, 2, 1 and finally 1 - 1 = 0.
    const fp32_steps op{shape};
    op.add(dst_addr, src_addr, src_addr);
    op.exp(dst_addr, dst_addr, work0_addr, work1_addr, exp_coeff_addr, exp_table_addr);
    op.add_C(work0_addr, dst_addr, 1.0f);
    op.C_div(work1_addr, work0_addr, 2.0f);
    op.C_sub(dst_addr, work1_addr, 1.0f);
}

void tpu_bdc_fp32_arcsinh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                          local_addr_t log_coeff_addr, const dim4 *shape) {
    arc_hyperbolic(dst_addr, src_addr, work_addr, log_coeff_addr, shape, true);
}

void tpu_bdc_fp32_arccosh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                          local_addr_t log_coeff_addr, const dim4 *shape) {
    // Needs src of at least 1, so that src^2 - 1 has a real root; at src = 1 the result is ln 1 =
    // 0.
    arc_hyperbolic(dst_addr, src_addr, work_addr, log_coeff_addr, shape, false);
}

void tpu_bdc_fp32_arctanh(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t work_addr,
                          local_addr_t log_coeff_addr, const dim4 *shape) {
    // Computes ln((1 + x) / (1 - x)) / 2 for x strictly between -1 and 1. Both of the first two
    // steps read src, so dst must differ from it. For x = 0.6 the quotient is 1.6 / 0.4 = 4 and
    // half of ln 4 is 0.6931.
    const fp32_steps op{shape};
    op.add_C(dst_addr, src_addr, 1.0f);
    op.C_sub(work_addr, src_addr, 1.0f);
    op.div(dst_addr, dst_addr, work_addr);
    // 1 - x is no longer needed after the division, so work becomes the scratch buffer of the
    // logarithm.
    op.log(dst_addr, dst_addr, work_addr, log_coeff_addr);
    op.mul_C(dst_addr, dst_addr, 0.5f);
}
