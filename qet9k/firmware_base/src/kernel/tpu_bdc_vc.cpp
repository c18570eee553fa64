// Vector-correlation operations of the tensor engine. Each single-command
// operation checks its data types under the assertion switch and issues one
// vector-correlation command (A = src0, B = src1, R = dst) with the current
// section's ids, followed by the overflow guard; the composite comparisons
// call the opposite comparison and an XOR with the true value.
#include "tpu_bdc_vc.h"

#include "atomic_vector_correlation_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_frame.h"
#include "tpu_utils.h"

// Turns each public call into two small structs, one with addresses and lengths and one with
// precision and sign codes, which correlate() hands to the command generator. Entry points bundle
// their parameters with VC_OPERANDS and go through logic, fp_arith, int_arith or compare, which
// differ in the checks they make and in how they derive the type codes; min, max and the FP32
// division call correlate directly. The composite comparisons issue a second command that rewrites
// dst in place, so their two steps must stay in order. No state is kept here between calls.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

using qk::bdc::issue;

// A data_type_t packs the precision code in its upper bits and the sign flag in bit 0, so a value
// of 5 splits into precision 2 and sign 1. The sign checks in int_arith read the same bit.
int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// Field order matters: VC_OPERANDS fills this struct by position, and the four int fields would
// swap without any compiler error.
struct vc_operands {
    local_addr_t dst, src0, src1;
    int src0_len, src1_len, src0_w, src1_w;
};

// Holds bare precision codes, not data_type_t values. A full data type must pass through prec_of
// and sign_of first. The result has no sign field, because the command takes signs for A and B
// only.
struct vc_types {
    int a_prec, b_prec, r_prec;
    int a_sign, b_sign;
};

vc_types same_type(data_type_t dtype) {
    return vc_types{prec_of(dtype), prec_of(dtype), prec_of(dtype), sign_of(dtype),
                    sign_of(dtype)};
}

// The one place where a command is generated. issue() supplies the node that the generator needs,
// and the lambda captures by reference. C_value carries the true value for comparisons; the other
// helpers pass 0.
void correlate(const vc_operands &o, int op, const vc_types &t, uint32_t C_value) {
    issue([&](cmd_id_node *node) {
        atomic_vector_correlation_gen_cmd(o.src0, o.src1, o.dst, o.src0_len, o.src1_len, o.src0_w,
                                          o.src1_w, op, t.a_prec, t.b_prec, t.r_prec, 0, C_value,
                                          t.a_sign, t.b_sign, node);
    });
}

// Bitwise operations take precision and sign from logic_form_of rather than straight from dtype,
// and use that one form for A, B and R alike.
void logic(const vc_operands &o, int op, data_type_t dtype) {
    const qk::bdc::logic_form lf = qk::bdc::logic_form_of(dtype);
    correlate(o, op, vc_types{lf.prec, lf.prec, lf.prec, lf.sign, lf.sign}, 0);
}

// fn is the name of the public entry point, so a failed check names the function the kernel
// called, while the line number reported is the one in this helper.
void fp_arith(const char *fn, const vc_operands &o, int op, data_type_t dtype) {
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(dtype), fn, __LINE__, "tpu_is_data_type_fp(dtype)");
    correlate(o, op, same_type(dtype), 0);
}

// Integer forms: checks D1, D2, D3, then the sign rule (S1 for add and
// multiply, S2 for subtract).
void int_arith(const char *fn, const vc_operands &o, int op, bool signed_result,
               data_type_t dst_dtype, data_type_t src0_dtype, data_type_t src1_dtype) {
    QK_REQ_ASSERT_AT(tpu_is_data_type_int(dst_dtype), fn, __LINE__,
                     "tpu_is_data_type_int(dst_dtype)");
    QK_REQ_ASSERT_AT(tpu_is_data_type_int(src0_dtype), fn, __LINE__,
                     "tpu_is_data_type_int(src0_dtype)");
    QK_REQ_ASSERT_AT(tpu_is_data_type_int(src1_dtype), fn, __LINE__,
                     "tpu_is_data_type_int(src1_dtype)");
    // Subtraction passes true and needs a signed destination even for two unsigned sources, since
    // 3 - 5 is negative. Otherwise the destination is signed exactly when at least one source is:
    // uint8 with int8 needs a signed result, uint8 with uint8 an unsigned one.
    if (signed_result)
        QK_REQ_ASSERT_AT(((dst_dtype) & 0x1), fn, __LINE__, "((dst_dtype) & 0x1)");
    else
        QK_REQ_ASSERT_AT(((dst_dtype) & 0x1) == (((src0_dtype) & 0x1) | ((src1_dtype) & 0x1)), fn,
                         __LINE__,
                         "((dst_dtype) & 0x1) == (((src0_dtype) & 0x1) | ((src1_dtype) & 0x1))");
    // Each operand keeps its own width and sign, so mixed forms such as int8 with uint16 into
    // int32 need no prior conversion.
    correlate(o, op,
              vc_types{prec_of(src0_dtype), prec_of(src1_dtype), prec_of(dst_dtype),
                       sign_of(src0_dtype), sign_of(src1_dtype)},
              0);
}

void compare(const char *fn, const vc_operands &o, int op, scalar_t true_val,
             data_type_t dst_dtype, data_type_t src_dtype) {
    // The result may be narrower than the compared elements but not wider: 32-bit sources can give
    // an 8-bit result, whereas 8-bit sources cannot give a 16-bit one.
    QK_REQ_ASSERT_AT(tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype), fn, __LINE__,
                     "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype)");
    // Both sources share src_dtype, and its sign bit goes along for each. The true value travels
    // as raw bits through u32, whatever dst_dtype is.
    correlate(o, op,
              vc_types{prec_of(src_dtype), prec_of(src_dtype), prec_of(dst_dtype),
                       sign_of(src_dtype), sign_of(src_dtype)},
              true_val.u32);
}

// The result of a comparison XOR true_val: the complementary condition.
void complement(const vc_operands &o, scalar_t true_val, data_type_t dst_dtype) {
    // Number of channels the result spans, rounded up: src1_len 100 with src1_w 16 gives (100 +
    // 15) / 16 = 7. The sum is done in 64 bits so that a large src1_len cannot overflow, and
    // src1_w must not be 0 because it is the divisor.
    const int64_t channels = ((int64_t)o.src1_len + o.src1_w - 1) / o.src1_w;
    // One row per src0 element, with src1 laid out across channels of src1_w elements. The last
    // channel is covered at full width, so in the example above 7 * 16 = 112 elements are flipped
    // per row, not 100.
    const dim4 shape = {o.src0_len, (int)channels, 1, o.src1_w};
    // XOR in place swaps the two outcomes of the comparison: true_val ^ true_val is 0 and 0 ^
    // true_val is true_val. It works only on a dst that already holds the opposite comparison made
    // with the same true_val.
    tpu_bdc_xor_C(o.dst, o.dst, true_val, &shape, nullptr, nullptr, dst_dtype);
}

}  // namespace

// Picks up the enclosing function's parameters by name, so each entry point that uses it must keep
// exactly these parameter names. The order must match the fields of vc_operands.
#define VC_OPERANDS vc_operands{dst_addr, src0_addr, src1_addr, src0_len, src1_len, src0_w, src1_w}

// No type check is made for min and max; precision and sign are split from dtype as it comes. The
// sign flag matters here, since the byte 0xFF is 255 when unsigned and -1 when signed.
void tpu_bdc_vc_min(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    correlate(VC_OPERANDS, AR_MIN, same_type(dtype), 0);
}

void tpu_bdc_vc_max(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    correlate(VC_OPERANDS, AR_MAX, same_type(dtype), 0);
}

void tpu_bdc_vc_and(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    logic(VC_OPERANDS, AR_AND, dtype);
}

void tpu_bdc_vc_or(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                   int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    logic(VC_OPERANDS, AR_OR, dtype);
}

void tpu_bdc_vc_xor(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    logic(VC_OPERANDS, AR_XOR, dtype);
}

void tpu_bdc_fp_vc_add(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                       int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    fp_arith("tpu_bdc_fp_vc_add", VC_OPERANDS, AR_ADD, dtype);
}

void tpu_bdc_fp_vc_sub(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                       int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    fp_arith("tpu_bdc_fp_vc_sub", VC_OPERANDS, AR_SUB, dtype);
}

void tpu_bdc_fp_vc_mul(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                       int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dtype) {
    fp_arith("tpu_bdc_fp_vc_mul", VC_OPERANDS, AR_MUL, dtype);
}

void tpu_bdc_fp32_vc_div(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                         int src0_len, int src1_len, int src0_w, int src1_w) {
    // FP32 here is a precision code, not a data type, so it fills the struct directly without
    // prec_of. With the types fixed there is no dtype argument to check.
    correlate(VC_OPERANDS, AR_DIV, vc_types{FP32, FP32, FP32, 1, 1}, 0);
}

void tpu_bdc_int_vc_add(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                        int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                        data_type_t src0_dtype, data_type_t src1_dtype, bool saturation) {
    // saturation only selects the opcode; the type rules are the same for both variants. The false
    // argument asks for the rule that the destination sign follows the sources.
    int_arith("tpu_bdc_int_vc_add", VC_OPERANDS, saturation ? AR_ADD_SATU : AR_ADD, false,
              dst_dtype, src0_dtype, src1_dtype);
}

void tpu_bdc_int_vc_sub(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                        int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                        data_type_t src0_dtype, data_type_t src1_dtype, bool saturation) {
    // The true argument demands a signed destination, unlike add and multiply.
    int_arith("tpu_bdc_int_vc_sub", VC_OPERANDS, saturation ? AR_SUB_SATU : AR_SUB, true,
              dst_dtype, src0_dtype, src1_dtype);
}

void tpu_bdc_int_vc_mul(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                        int src0_len, int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                        data_type_t src0_dtype, data_type_t src1_dtype, bool saturation) {
    int_arith("tpu_bdc_int_vc_mul", VC_OPERANDS, saturation ? AR_MUL_SATU : AR_MUL, false,
              dst_dtype, src0_dtype, src1_dtype);
}

void tpu_bdc_vc_greater(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                        scalar_t true_val, int src0_len, int src1_len, int src0_w, int src1_w,
                        data_type_t dst_dtype, data_type_t src_dtype) {
    compare("tpu_bdc_vc_greater", VC_OPERANDS, AR_SG, true_val, dst_dtype, src_dtype);
}

void tpu_bdc_vc_less(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                     scalar_t true_val, int src0_len, int src1_len, int src0_w, int src1_w,
                     data_type_t dst_dtype, data_type_t src_dtype) {
    compare("tpu_bdc_vc_less", VC_OPERANDS, AR_SL, true_val, dst_dtype, src_dtype);
}

void tpu_bdc_vc_equal(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                      scalar_t true_val, int src0_len, int src1_len, int src0_w, int src1_w,
                      data_type_t dst_dtype, data_type_t src_dtype) {
    compare("tpu_bdc_vc_equal", VC_OPERANDS, AR_SE, true_val, dst_dtype, src_dtype);
}

void tpu_bdc_vc_greater_equal(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, scalar_t true_val, int src0_len,
                              int src1_len, int src0_w, int src1_w, data_type_t dst_dtype,
                              data_type_t src_dtype) {
    // a >= b is computed as not (a < b). The width check runs inside this inner call, so a bad
    // type pair is reported under the name tpu_bdc_vc_less.
    tpu_bdc_vc_less(dst_addr, src0_addr, src1_addr, true_val, src0_len, src1_len, src0_w, src1_w,
                    dst_dtype, src_dtype);
    // Must follow the comparison, because until it has run dst holds the opposite answer. It must
    // also get the same true_val and dst_dtype, or the XOR would not map true_val to 0.
    complement(VC_OPERANDS, true_val, dst_dtype);
}

void tpu_bdc_vc_less_equal(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                           scalar_t true_val, int src0_len, int src1_len, int src0_w, int src1_w,
                           data_type_t dst_dtype, data_type_t src_dtype) {
    // a <= b is computed as not (a > b), with type errors reported under tpu_bdc_vc_greater.
    tpu_bdc_vc_greater(dst_addr, src0_addr, src1_addr, true_val, src0_len, src1_len, src0_w,
                       src1_w, dst_dtype, src_dtype);
    complement(VC_OPERANDS, true_val, dst_dtype);
}

void tpu_bdc_vc_not_equal(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                          scalar_t true_val, int src0_len, int src1_len, int src0_w, int src1_w,
                          data_type_t dst_dtype, data_type_t src_dtype) {
    // With true_val 1, equal pairs are first written as 1 and then flipped to 0, while unequal
    // pairs go from 0 to 1.
    tpu_bdc_vc_equal(dst_addr, src0_addr, src1_addr, true_val, src0_len, src1_len, src0_w,
                     src1_w, dst_dtype, src_dtype);
    complement(VC_OPERANDS, true_val, dst_dtype);
}
