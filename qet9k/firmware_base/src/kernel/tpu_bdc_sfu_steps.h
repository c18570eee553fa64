/*
 * Lets a composite be written as a run of short FP32 calls, with the shape fixed once and
 * constants given as plain floats or raw bits. An fp32_steps value carries that shared shape into
 * every call, and each method adds the FP32 type or picks an operation that is FP32 by itself.
 * Constants pass through fp32_scalar or bits_scalar, and comparisons wrap their inputs as select
 * operands first. Results pass between steps only through the local addresses the caller names, so
 * the caller plans those addresses and the order of steps.
 */
#ifndef TPU_BDC_SFU_STEPS_H
#define TPU_BDC_SFU_STEPS_H

// The pieces the special-function and activation composites are built of
// (tpu_bdc_sfu.cpp, tpu_bdc_act.cpp): constants as scalar_t, select
// operands, and the FP32 operations on aligned tensors of one shape. Each
// step is one call of another tensor-engine operation; nothing here issues a
// command itself.

#include <stdint.h>

#include "common_def.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_sfu.h"

namespace qk::sfu {

// A constant given by its bits.
inline scalar_t bits_scalar(uint32_t bits) {
    scalar_t s;
    s.u32 = bits;
    return s;
}

// The whole word is cleared before the float goes in, so the f32 write has to come last.
inline scalar_t fp32_scalar(float f) {
    scalar_t s;
    s.u32 = 0;
    s.f32 = f;
    return s;
}

// The first field tells the two operand kinds apart: 0 means the second field is a local address,
// 1 means it holds constant bits.
inline select_operand_t tensor_opd(local_addr_t addr) { return select_operand_t{0, addr}; }
inline select_operand_t const_opd(uint32_t bits) { return select_operand_t{1, bits}; }

// The aligned FP32 operations of one shape.
struct fp32_steps {
    // Borrowed, not copied: the dim4 must outlive this object, and a change to it affects every
    // later step.
    const dim4 *shape;

    // The three nulls, one for each tensor, stand for the aligned layout; no step here can take a
    // custom stride.
    void add(local_addr_t dst, local_addr_t a, local_addr_t b) const {
        tpu_bdc_fp_add(dst, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    }
    void sub(local_addr_t dst, local_addr_t a, local_addr_t b) const {
        tpu_bdc_fp_sub(dst, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    }
    void mul(local_addr_t dst, local_addr_t a, local_addr_t b) const {
        tpu_bdc_fp_mul(dst, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    }
    // Division has its own FP32 operation, so no data type is passed.
    void div(local_addr_t dst, local_addr_t a, local_addr_t b) const {
        tpu_bdc_fp32_div(dst, a, b, shape, nullptr, nullptr, nullptr);
    }
    void add_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp_add_C(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    void sub_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp_sub_C(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    // C - src.
    void C_sub(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp_C_sub(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    void mul_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp_mul_C(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    // Acts as a lower bound; max_C with -1 followed by min_C with 1 turns 3 into 1 and -5 into -1.
    void max_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_max_C(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    void min_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_min_C(dst, src, fp32_scalar(C), shape, nullptr, nullptr, DT_FP32);
    }
    // Here and in C_div the constant goes in as a plain float, without the scalar_t wrapping the
    // other constant forms need.
    void div_C(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp32_div_C(dst, src, C, shape, nullptr, nullptr);
    }
    // C / src.
    void C_div(local_addr_t dst, local_addr_t src, float C) const {
        tpu_bdc_fp32_C_div(dst, src, C, shape, nullptr, nullptr);
    }
    void abs(local_addr_t dst, local_addr_t src) const {
        tpu_bdc_abs(dst, src, shape, nullptr, nullptr, DT_FP32);
    }
    void round(local_addr_t dst, local_addr_t src, round_mode_t mode) const {
        tpu_bdc_fp_round(dst, src, shape, nullptr, nullptr, DT_FP32, mode);
    }
    // The mask works on the raw encoding, not the value: 0x7FFFFFFF turns -2.0 (0xC0000000) into
    // 2.0 (0x40000000).
    void and_C(local_addr_t dst, local_addr_t src, uint32_t bits) const {
        tpu_bdc_and_C(dst, src, bits_scalar(bits), shape, nullptr, nullptr, DT_FP32);
    }
    // dst = a > 0 ? a : b.
    void positive_or(local_addr_t dst, local_addr_t a, local_addr_t b) const {
        // Bits 0 are +0.0 in FP32, and the comparison is strict: a = 3 gives 3, while a = 0 or a =
        // -2 gives b.
        const select_operand_t s0 = tensor_opd(a), s1 = const_opd(0), s2 = tensor_opd(a),
                               s3 = tensor_opd(b);
        tpu_bdc_greater_select(dst, &s0, &s1, &s2, &s3, shape, DT_FP32, DT_FP32);
    }
    void taylor(local_addr_t dst, local_addr_t src, local_addr_t coeff, int num) const {
        tpu_bdc_fp_taylor(dst, src, coeff, shape, num, DT_FP32);
    }
    // The caller supplies both work tensors and the local addresses of the coefficients and the
    // table, since this struct reserves no memory; log needs one work tensor and no table.
    void exp(local_addr_t dst, local_addr_t src, local_addr_t work0, local_addr_t work1,
             local_addr_t exp_coeff, local_addr_t exp_table) const {
        tpu_bdc_fp32_exp(dst, src, work0, work1, exp_coeff, exp_table, shape);
    }
    void log(local_addr_t dst, local_addr_t src, local_addr_t work, local_addr_t log_coeff) const {
        tpu_bdc_fp32_log(dst, src, work, log_coeff, shape);
    }
};

}  // namespace qk::sfu

#endif
