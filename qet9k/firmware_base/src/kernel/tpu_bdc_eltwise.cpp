// Element-wise tensor-engine operations: min / max, logic, float arithmetic,
// multiply-accumulate, fused compare-select, copy, NOT, fill, absolute
// value, conversion and float rounding. Each is one command in the frame.
#include "tpu_bdc_eltwise.h"

#include "atomic_fused_cmp_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "tpu_bdc_frame.h"
#include "tpu_utils.h"

// Builds one tensor-engine command per call for element-wise work. Macros stamp out families of
// functions that differ in opcode and type check, and these lead to binary_same for two tensors or
// const_same for a tensor and a constant. One-operand functions go to ar_single, compare-selects
// to compare_select, and type changes and float rounding to convert. Constants travel as raw
// 32-bit patterns in the slot of an address, marked by a flag.
static constexpr const char *QK_SRC_PATH = QK_ZELK_PATH;

using qk::bdc::ar_binary;
using qk::bdc::ar_single;
using qk::bdc::prec_of;
using qk::bdc::sign_of;

namespace {

// A two-tensor command with all three operands of one precision and sign.
void binary_same(int op, local_addr_t dst, local_addr_t src0, local_addr_t src1,
                 const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                 const dim4 *src1_stride, int prec, int sign) {
    // The order changes here: the helper takes the destination first, while ar_binary wants both
    // sources before it, for addresses and strides alike. The two zeros say that neither source is
    // a constant; compare the 1 and 0 pairs in const_same.
    ar_binary(op, src0, src1, dst, shape, src0_stride, src1_stride, dst_stride, 0, 0, sign, sign,
              prec, prec, prec);
}

// Tensor op constant (B), or constant op tensor (A) when c_first is set.
void const_same(int op, local_addr_t dst, local_addr_t src, uint32_t C, const dim4 *shape,
                const dim4 *dst_stride, const dim4 *src_stride, int prec, int sign,
                bool c_first = false) {
    // The side matters for subtraction. With src = 3 and C = 10, c_first gives 10 - 3 = 7 and the
    // other branch 3 - 10 = -7. The constant has no layout, so its stride is null, and the
    // constant flag has to move to the same side as C.
    if (c_first)
        ar_binary(op, C, src, dst, shape, nullptr, src_stride, dst_stride, 1, 0, sign, sign, prec,
                  prec, prec);
    else
        ar_binary(op, src, C, dst, shape, src_stride, nullptr, dst_stride, 0, 1, sign, sign, prec,
                  prec, prec);
}

// Accepts exactly these five modes. Both tpu_bdc_cast and tpu_bdc_fp_round use it to refuse other
// values before the mode is cast to int for the encoder.
bool is_rounding_mode(round_mode_t mode) {
    return mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == RM_TOWARDS_ZERO ||
           mode == RM_UP || mode == RM_DOWN;
}

}  // namespace

// ---- two tensors -----------------------------------------------------------------
// Each commuting operation exchanges its sources when only the second has a
// stride, so that the stride travels with the first operand.
#define COMMUTE(self, dtype_arg)                                                            \
    if (!src0_stride && src1_stride) {                                                      \
        self(dst_addr, src1_addr, src0_addr, shape, dst_stride, src1_stride, src0_stride,   \
             dtype_arg);                                                                    \
        return;                                                                             \
    }

// COMMUTE receives the function's own name, so the exchange is a call to itself with sources and
// strides swapped. It ends after one step: the new first stride is not null, so the condition
// fails the second time. There is no type check, as minimum and maximum apply to integers and
// floats; the sign bit tells the engine how to compare integers.
#define ANY_BINARY(name, op)                                                                 \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,            \
              const dim4 *src1_stride, data_type_t dtype) {                                  \
        COMMUTE(name, dtype)                                                                 \
        binary_same(op, dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,      \
                    src1_stride, prec_of(dtype), sign_of(dtype));                            \
    }
ANY_BINARY(tpu_bdc_min, AR_MIN)
ANY_BINARY(tpu_bdc_max, AR_MAX)

#define LOGIC_BINARY(name, op)                                                               \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,            \
              const dim4 *src1_stride, data_type_t dtype) {                                  \
        COMMUTE(name, dtype)                                                                 \
        const qk::bdc::logic_form lf = qk::bdc::logic_form_of(dtype);                        \
        binary_same(op, dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,      \
                    src1_stride, lf.prec, lf.sign);                                          \
    }
LOGIC_BINARY(tpu_bdc_and, AR_AND)
LOGIC_BINARY(tpu_bdc_or, AR_OR)
LOGIC_BINARY(tpu_bdc_xor, AR_XOR)

#define FP_BINARY(name, op)                                                                  \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,            \
              const dim4 *src1_stride, data_type_t dtype) {                                  \
        COMMUTE(name, dtype)                                                                 \
        BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");                 \
        binary_same(op, dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,      \
                    src1_stride, prec_of(dtype), sign_of(dtype));                            \
    }
FP_BINARY(tpu_bdc_fp_add, AR_ADD)
FP_BINARY(tpu_bdc_fp_mul, AR_MUL)
FP_BINARY(tpu_bdc_fp_diff_abs, AR_DIFF_ABS)

void tpu_bdc_fp_sub(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                    const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                    const dim4 *src1_stride, data_type_t dtype) {
    // No exchange of sources here, unlike in the commuting operations: 5 - 3 is 2 but 3 - 5 is -2.
    // A stride on the second source alone is passed on as it is.
    BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");
    // Precision and sign come from the one dtype, so both sources and the result share a type.
    binary_same(AR_SUB, dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,
                src1_stride, prec_of(dtype), sign_of(dtype));
}

// Multiplies the sources and accumulates into dst_addr, so the destination must hold valid values
// beforehand. The type is fixed to FP32, which is why there is no dtype argument.
void tpu_bdc_fp32_mac(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                      const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                      const dim4 *src1_stride) {
    // Written out because COMMUTE passes a dtype that this function lacks. Swapping is allowed
    // since the product does not depend on the order of its factors.
    if (!src0_stride && src1_stride) {
        tpu_bdc_fp32_mac(dst_addr, src1_addr, src0_addr, shape, dst_stride, src1_stride,
                         src0_stride);
        // Without this return the command would be issued twice, and an accumulation would add the
        // product twice.
        return;
    }
    // Precision and sign are literals here, as there is no data type to derive them from.
    binary_same(AR_MAC, dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,
                src1_stride, FP32, 1);
}

// ---- tensor and constant ---------------------------------------------------------
#define ANY_CONST(name, op)                                                                  \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,   \
              const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {           \
        const_same(op, dst_addr, src_addr, C.u32, shape, dst_stride, src_stride,             \
                   prec_of(dtype), sign_of(dtype));                                          \
    }
// No exchange is needed with a constant: the tensor is already the first operand and the constant
// has no stride. C.u32 passes the bits unconverted, so C must already be stored in the format of
// dtype.
ANY_CONST(tpu_bdc_min_C, AR_MIN)
ANY_CONST(tpu_bdc_max_C, AR_MAX)

#define LOGIC_CONST(name, op)                                                                \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,   \
              const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {           \
        const qk::bdc::logic_form lf = qk::bdc::logic_form_of(dtype);                        \
        const_same(op, dst_addr, src_addr, C.u32, shape, dst_stride, src_stride, lf.prec,    \
                   lf.sign);                                                                 \
    }
LOGIC_CONST(tpu_bdc_and_C, AR_AND)
LOGIC_CONST(tpu_bdc_or_C, AR_OR)
LOGIC_CONST(tpu_bdc_xor_C, AR_XOR)

#define FP_CONST(name, op, c_first)                                                          \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,   \
              const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {           \
        BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");                 \
        const_same(op, dst_addr, src_addr, C.u32, shape, dst_stride, src_stride,             \
                   prec_of(dtype), sign_of(dtype), c_first);                                 \
    }
FP_CONST(tpu_bdc_fp_add_C, AR_ADD, false)
FP_CONST(tpu_bdc_fp_sub_C, AR_SUB, false)
FP_CONST(tpu_bdc_fp_mul_C, AR_MUL, false)
FP_CONST(tpu_bdc_fp_diff_abs_C, AR_DIFF_ABS, false)
FP_CONST(tpu_bdc_fp_C_sub, AR_SUB, true)

void tpu_bdc_fp32_mac_C(local_addr_t dst_addr, local_addr_t src_addr, float C, const dim4 *shape,
                        const dim4 *dst_stride, const dim4 *src_stride) {
    // Carries the float into the 32-bit operand slot by its bits and not by its value: 1.0f is
    // sent as 0x3F800000. A plain cast to uint32_t would send 1 instead.
    scalar_t c;
    c.f32 = C;
    // c_first keeps its default of false, so the constant is the second factor. As in the
    // two-tensor form, the destination is accumulated into.
    const_same(AR_MAC, dst_addr, src_addr, c.u32, shape, dst_stride, src_stride, FP32, 1);
}

// ---- fused compare and select ----------------------------------------------------
namespace {

// The command of a compare-select: constant flags from kind 1, view kind 3
// for a first or second source of kind 2.
void compare_select(int op, local_addr_t dst0, local_addr_t dst1, const select_operand_t *s0,
                    const select_operand_t *s1, const select_operand_t *s2,
                    const select_operand_t *s3, const dim4 *shape, data_type_t ab_dtype,
                    data_type_t cd_dtype) {
    // A source of kind 1 gives constant flag 1 and view 0, kind 2 gives flag 0 and view 3, and
    // other kinds give 0 for both. The encoder call has no view argument for s2 and s3, so a kind
    // of 2 there is treated like a plain tensor.
    const int a_str = s0->kind == 2 ? 3 : 0, b_str = s1->kind == 2 ? 3 : 0;
    qk::bdc::issue([&](cmd_id_node *node) {
        // s0 and s1 are compared, s2 and s3 are the candidates for the result. The first pair
        // contributes sign and precision, the second its precision alone. Each value is an address
        // or constant bits, depending on the flag for its kind.
        atomic_fused_cmp_gen_cmd(s0->value, s1->value, s2->value, s3->value, dst0, dst1, shape->n,
                                 shape->c, shape->h, shape->w, s0->kind == 1, s1->kind == 1,
                                 s2->kind == 1, s3->kind == 1, sign_of(ab_dtype), a_str, b_str,
                                 prec_of(ab_dtype), prec_of(cd_dtype), op, node);
    });
}

}  // namespace

// Single-result form, with the second destination given as 0. The compared type may not be wider
// than the result type: comparing 8-bit values to choose 32-bit ones passes, the reverse is
// refused. The four operand pointers are dereferenced, so none may be null.
#define SELECT1(name, op)                                                                    \
    void name(local_addr_t dst_addr, const select_operand_t *src0,                           \
              const select_operand_t *src1, const select_operand_t *src2,                    \
              const select_operand_t *src3, const dim4 *shape, data_type_t src0_src1_dtype,  \
              data_type_t dst_dtype) {                                                       \
        BDC_CHECK(tpu_data_type_bits(src0_src1_dtype) <= tpu_data_type_bits(dst_dtype),      \
                  "tpu_data_type_bits(src0_src1_dtype) <= tpu_data_type_bits(dst_dtype)");   \
        compare_select(op, dst_addr, 0, src0, src1, src2, src3, shape, src0_src1_dtype,      \
                       dst_dtype);                                                           \
    }
// The three conditions share one body and differ just in the opcode, so a change to the width rule
// above reaches all of them.
SELECT1(tpu_bdc_greater_select, CMP_GREATER_SEL)
SELECT1(tpu_bdc_less_select, CMP_LESS_SEL)
SELECT1(tpu_bdc_equal_select, CMP_EQUAL_SEL)

#define SELECT2(name, op)                                                                    \
    void name(local_addr_t dst0_addr, local_addr_t dst1_addr, const select_operand_t *src0,  \
              const select_operand_t *src1, const select_operand_t *src2,                    \
              const select_operand_t *src3, const dim4 *shape, data_type_t dst0_dtype,       \
              data_type_t dst1_dtype) {                                                      \
        BDC_CHECK(tpu_data_type_bits(dst0_dtype) == tpu_data_type_bits(dst1_dtype),          \
                  "tpu_data_type_bits(dst0_dtype) == tpu_data_type_bits(dst1_dtype)");       \
        compare_select(op, dst0_addr, dst1_addr, src0, src1, src2, src3, shape, dst0_dtype,  \
                       dst1_dtype);                                                          \
    }
SELECT2(tpu_bdc_maximum_greater_select, CMP_MAX_GREATER_SEL)
SELECT2(tpu_bdc_minimum_less_select, CMP_MIN_LESS_SEL)

// ---- one operand -----------------------------------------------------------------
void tpu_bdc_cpy(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                 const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // A single batch needs no n stride: one beyond the field becomes 0 in both.
    if (shape->n == 1 && ((src_stride && src_stride->n >= (1 << 18)) ||
                          (dst_stride && dst_stride->n >= (1 << 18)))) {
        // Works on local copies because the caller's strides are const. An absent stride starts as
        // zeros, but its copy is never passed on.
        dim4 s = src_stride ? *src_stride : dim4{};
        dim4 d = dst_stride ? *dst_stride : dim4{};
        // With one batch the batch index is always 0, so the n stride is multiplied by 0 and its
        // value cannot affect an address. A stride of 300000, beyond the limit of 1 << 18 =
        // 262144, can therefore be replaced by 0. Clearing both is harmless even when one of them
        // was in range.
        s.n = 0;
        d.n = 0;
        // A null stride has to stay null. Passing the zeroed copy instead would turn the default
        // layout into explicit strides of 0, placing all elements at one address.
        ar_single(AR_COPY, src_addr, dst_addr, shape, src_stride ? &s : nullptr,
                  dst_stride ? &d : nullptr, 0, sign_of(dtype), prec_of(dtype));
        return;
    }
    // Also reached with large n strides when there is more than one batch, since the stride then
    // matters and cannot be dropped.
    ar_single(AR_COPY, src_addr, dst_addr, shape, src_stride, dst_stride, 0, sign_of(dtype),
              prec_of(dtype));
}

void tpu_bdc_not(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                 const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // Uses the data type's own precision and sign, not the logic_form mapping that the and, or and
    // xor functions go through.
    ar_single(AR_NOT, src_addr, dst_addr, shape, src_stride, dst_stride, 0, sign_of(dtype),
              prec_of(dtype));
}

void tpu_bdc_set_C(local_addr_t dst_addr, scalar_t C, const dim4 *shape, const dim4 *dst_stride,
                   data_type_t dtype) {
    // A fill is a copy whose source is a constant: C's bits take the address slot, the flag after
    // the strides is 1 where tpu_bdc_cpy passes 0, and the source stride is null. The bits are not
    // converted, so C must be stored in the format of dtype.
    ar_single(AR_COPY, C.u32, dst_addr, shape, nullptr, dst_stride, 1, sign_of(dtype),
              prec_of(dtype));
}

void tpu_bdc_abs(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                 const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // An unsigned value is its own absolute value, so a copy gives the result. Signed integers and
    // floats take the real operation.
    const int op = tpu_is_data_type_unsigned_int(dtype) ? AR_COPY : AR_ABS;
    ar_single(op, src_addr, dst_addr, shape, src_stride, dst_stride, 0, sign_of(dtype),
              prec_of(dtype));
}

namespace {

// Issues a conversion with source and destination of different or equal types. Equal float types
// are a deliberate use: tpu_bdc_fp_round relies on them to round values without changing the
// format.
void convert(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
             const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
             data_type_t src_dtype, int mode) {
    // Both objects must live until the encoder has run, since the lambda takes pointers from them
    // through ptr().
    const qk::bdc::stride_arg a(src_stride), r(dst_stride);
    // In these three arrays index 0 is the source and index 1 the destination. Mixing the order in
    // one of them would pair one operand's type with the other's layout.
    const int short_str[2] = {a.mode, r.mode};
    const int sign[2] = {sign_of(src_dtype), sign_of(dst_dtype)};
    const int prec[2] = {prec_of(src_dtype), prec_of(dst_dtype)};
    qk::bdc::issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(src_addr, dst_addr, shape->n, shape->c,
                                                       shape->h, shape->w, a.ptr(), r.ptr(), 0,
                                                       short_str, sign, prec, mode, node);
    });
}

}  // namespace

// Checks the request, then either copies or converts. The order of the steps matters: the
// same-type case has to be caught before convert is reached.
void tpu_bdc_cast(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                  const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
                  data_type_t src_dtype, round_mode_t round_mode) {
    // In place, the result may not be wider than the source. Going from 8 to 32 bits, the first
    // result would cover four source elements, three of them not yet converted.
    if (dst_addr == src_addr)
        BDC_CHECK(tpu_data_type_size(dst_dtype) <= tpu_data_type_size(src_dtype),
                  "tpu_data_type_size(dst_dtype) <= tpu_data_type_size(src_dtype)");
    // Together with the next check this bars direct conversion between the two 16-bit float
    // formats in both directions. Two casts by way of DT_FP32 pass these checks.
    if (dst_dtype == DT_FP16) BDC_CHECK(src_dtype != DT_BFP16, "src_dtype != DT_BFP16");
    if (dst_dtype == DT_BFP16) BDC_CHECK(src_dtype != DT_FP16, "src_dtype != DT_FP16");
    // Applies even when the types are equal and the mode goes unused, so a caller has to supply
    // one of the five modes in any case.
    BDC_CHECK(is_rounding_mode(round_mode),
              "mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == "
              "RM_TOWARDS_ZERO || mode == RM_UP || mode == RM_DOWN");
    // A conversion between equal float types rounds to whole numbers, as tpu_bdc_fp_round uses it.
    // Without this branch, casting FP32 to FP32 could turn 2.5 into 2; the copy keeps the value.
    if (dst_dtype == src_dtype) {
        ar_single(AR_COPY, src_addr, dst_addr, shape, src_stride, dst_stride, 0,
                  sign_of(dst_dtype), prec_of(dst_dtype));
        return;
    }
    convert(dst_addr, src_addr, shape, dst_stride, src_stride, dst_dtype, src_dtype,
            (int)round_mode);
}

// Rounds floats to whole numbers and keeps their format. It calls convert directly, because
// tpu_bdc_cast would answer equal types with a plain copy and leave the fractions in place.
void tpu_bdc_fp_round(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                      const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype,
                      round_mode_t round_mode) {
    // Integers have no fraction to round, so just float types are let through.
    BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)");
    BDC_CHECK(is_rounding_mode(round_mode),
              "mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == "
              "RM_TOWARDS_ZERO || mode == RM_DOWN || mode == RM_UP");
    // Passing dtype for both sides selects rounding without a change of type. For 2.5,
    // RM_HALF_TO_EVEN gives 2, while RM_HALF_AWAY_FROM_ZERO gives 3.
    convert(dst_addr, src_addr, shape, dst_stride, src_stride, dtype, dtype, (int)round_mode);
}

// Rounds towards negative infinity, so -1.5 becomes -2; RM_TOWARDS_ZERO would give -1. The type
// check is left to tpu_bdc_fp_round.
void tpu_bdc_fp_floor(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                      const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    tpu_bdc_fp_round(dst_addr, src_addr, shape, dst_stride, src_stride, dtype, RM_DOWN);
}

// Rounds towards positive infinity: 1.2 becomes 2 and -1.5 becomes -1. Like the floor, it adds
// nothing but the mode.
void tpu_bdc_fp_ceil(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                     const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    tpu_bdc_fp_round(dst_addr, src_addr, shape, dst_stride, src_stride, dtype, RM_UP);
}
