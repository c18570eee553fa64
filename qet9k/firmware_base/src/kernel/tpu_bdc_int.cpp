// Integer tensor-engine operations with shift, rounding and saturation, the
// per-channel-shift forms, min / max with a constant, the INT8
// multiply-accumulate and the shifts. Each is one command in the frame.
#include "tpu_bdc_int.h"

#include "base_def.h"
#include "tpu_bdc_frame.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = QK_ZELK_PATH;

using qk::bdc::prec_of;
using qk::bdc::sign_of;

namespace {

// One integer operand: address (or constant bits), stride, constant flag and
// type.
struct opd {
    // Holds a local memory address when is_const is 0 and the raw 32 bits of the scalar when it is
    // 1.
    uint32_t addr;
    // Constants are built with null here. For tensors the caller's pointer is passed on unchanged,
    // null included.
    const dim4 *stride;
    int is_const;
    // Split by sign_of and prec_of when the command is built, because the encoder takes the two
    // separately for each operand.
    data_type_t dtype;
};

// The shift-or-plain choice: a non-zero shift is a three-operand command
// with the shift as an INT8 constant C and the rounding mode; a zero shift a
// two-operand command without it.
void shift_or_plain(int op, local_addr_t dst, const dim4 *dst_stride, data_type_t dst_dtype,
                    const opd &a, const opd &b, const dim4 *shape, signed char shift,
                    round_mode_t round_mode) {
    // With a zero shift round_mode has no effect, since the two-operand path below does not pass
    // it on.
    if (shift != 0) {
        // The cast through uint8_t keeps the shift to one byte: -3 becomes 0xFD, where a direct
        // cast to uint32_t would sign-extend it to 0xFFFFFFFD. The literal 1 after the two operand
        // flags marks C as a constant, and INT8 is the precision of C, placed between those of B
        // and the result.
        qk::bdc::ar_ternary(op, a.addr, b.addr, (uint32_t)(uint8_t)shift, dst, shape, a.stride,
                            b.stride, dst_stride, a.is_const, b.is_const, 1, sign_of(a.dtype),
                            sign_of(b.dtype), prec_of(a.dtype), prec_of(b.dtype), INT8,
                            prec_of(dst_dtype), (int)round_mode);
        return;
    }
    qk::bdc::ar_binary(op, a.addr, b.addr, dst, shape, a.stride, b.stride, dst_stride, a.is_const,
                       b.is_const, sign_of(a.dtype), sign_of(b.dtype), prec_of(a.dtype),
                       prec_of(b.dtype), prec_of(dst_dtype));
}

// The per-channel-shift command: C is the compact shift tensor.
void per_channel(int op, local_addr_t dst, const dim4 *dst_stride, data_type_t dst_dtype,
                 const opd &a, const opd &b, local_addr_t shift_addr, const dim4 *shape,
                 round_mode_t round_mode) {
    // The flag after the two operand flags is 0, so C is taken as an address and not as a value.
    // The shifts lie in local memory and cannot be tested for zero here, which is why this path
    // has no two-operand shortcut and passes round_mode each time. The tensor is declared INT8,
    // and no stride goes with it because ar_ternary has no parameter for one.
    qk::bdc::ar_ternary(op, a.addr, b.addr, shift_addr, dst, shape, a.stride, b.stride,
                        dst_stride, a.is_const, b.is_const, 0, sign_of(a.dtype),
                        sign_of(b.dtype), prec_of(a.dtype), prec_of(b.dtype), INT8,
                        prec_of(dst_dtype), (int)round_mode);
}

}  // namespace

// Check texts, in the order the operations run them.
#define D1 BDC_CHECK(tpu_is_int_type(dst_dtype), "tpu_is_data_type_int(dst_dtype)")
// Like the other D and S macros, this one takes no argument and reads its variables from the
// function it expands in. A parameter with exactly this name must be in scope there, so renaming
// one in an operation breaks the expansion.
#define D2 BDC_CHECK(tpu_is_int_type(src0_dtype), "tpu_is_data_type_int(src0_dtype)")
#define D3 BDC_CHECK(tpu_is_int_type(src1_dtype), "tpu_is_data_type_int(src1_dtype)")
// Serves the operations with a single source tensor, where the parameter is src_dtype without a
// number.
#define D4 BDC_CHECK(tpu_is_int_type(src_dtype), "tpu_is_data_type_int(src_dtype)")
// The scalar has a type of its own, separate from the tensor's, so it needs its own test.
#define D5 BDC_CHECK(tpu_is_int_type(C_dtype), "tpu_is_data_type_int(C_dtype)")
// The lowest bit of the destination type must equal the OR of the two source bits. With sources 1
// and 0 the destination needs 1, and a destination bit of 0 passes when both sources have 0. The
// operation macros take this as their SIGN_CHECK.
#define S1                                                                                   \
    BDC_CHECK(((dst_dtype) & 0x1) == (((src0_dtype) & 0x1) | ((src1_dtype) & 0x1)),          \
              "((dst_dtype) & 0x1) == (((src0_dtype) & 0x1) | ((src1_dtype) & 0x1))")
// Used by the subtractions, where the source types do not matter: even two unsigned values can
// give a negative difference, as 3 - 5 = -2 does, so the destination bit must be set whatever the
// sources are.
#define S2 BDC_CHECK(((dst_dtype) & 0x1), "((dst_dtype) & 0x1)")
// The rule of S1 for a tensor and a scalar, with C_dtype in the place of the second source.
#define S3                                                                                   \
    BDC_CHECK(((dst_dtype) & 0x1) == (((src_dtype) & 0x1) | ((C_dtype) & 0x1)),              \
              "((dst_dtype) & 0x1) == (((src_dtype) & 0x1) | ((C_dtype) & 0x1))")

// ---- two tensors with a shift ------------------------------------------------------
#define INT_BINARY(name, sat_op, plain_op, commutes, SIGN_CHECK)                             \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,            \
              const dim4 *src1_stride, data_type_t dst_dtype, data_type_t src0_dtype,        \
              data_type_t src1_dtype, signed char shift, round_mode_t round_mode,            \
              bool saturation) {                                                             \
        if (commutes && !src0_stride && src1_stride) {                                       \
            name(dst_addr, src1_addr, src0_addr, shape, dst_stride, src1_stride,             \
                 src0_stride, dst_dtype, src1_dtype, src0_dtype, shift, round_mode,          \
                 saturation);                                                                \
            return;                                                                          \
        }                                                                                    \
        D1;                                                                                  \
        D2;                                                                                  \
        D3;                                                                                  \
        SIGN_CHECK;                                                                          \
        shift_or_plain(saturation ? sat_op : plain_op, dst_addr, dst_stride, dst_dtype,      \
                       opd{src0_addr, src0_stride, 0, src0_dtype},                           \
                       opd{src1_addr, src1_stride, 0, src1_dtype}, shape, shift,             \
                       round_mode);                                                          \
    }
// For the operations marked as commuting, a null src0 stride with a non-null src1 stride makes the
// function call itself with the operands exchanged. Address, stride and type move together, and
// the second call has a non-null src0 stride, so it cannot swap again. The swap runs before the
// checks, so a failed check on src0_dtype may concern the caller's second operand. Subtraction
// passes false because a - b and b - a differ. The saturation flag picks between the two opcodes
// and has no other effect.
INT_BINARY(tpu_bdc_int_add, AR_ADD_SATU, AR_ADD, true, S1)
INT_BINARY(tpu_bdc_int_mul, AR_MUL_SATU, AR_MUL, true, S1)
INT_BINARY(tpu_bdc_int_sub, AR_SUB_SATU, AR_SUB, false, S2)

// ---- tensor and constant with a shift -----------------------------------------------
#define INT_CONST(name, sat_op, plain_op, SIGN_CHECK)                                        \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,   \
              const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,         \
              data_type_t src_dtype, data_type_t C_dtype, signed char shift,                 \
              round_mode_t round_mode, bool saturation) {                                    \
        D1;                                                                                  \
        D4;                                                                                  \
        D5;                                                                                  \
        SIGN_CHECK;                                                                          \
        shift_or_plain(saturation ? sat_op : plain_op, dst_addr, dst_stride, dst_dtype,      \
                       opd{src_addr, src_stride, 0, src_dtype},                              \
                       opd{C.u32, nullptr, 1, C_dtype}, shape, shift, round_mode);           \
    }
INT_CONST(tpu_bdc_int_add_C, AR_ADD_SATU, AR_ADD, S3)
INT_CONST(tpu_bdc_int_mul_C, AR_MUL_SATU, AR_MUL, S3)
INT_CONST(tpu_bdc_int_sub_C, AR_SUB_SATU, AR_SUB, S2)

// C - src: the constant is operand A. The destination type is not checked.
void tpu_bdc_int_C_sub(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                       const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                       data_type_t dst_dtype, data_type_t src_dtype, data_type_t C_dtype,
                       signed char shift, round_mode_t round_mode, bool saturation) {
    // These two checks cover the operands, while S2 below looks at just the lowest bit of
    // dst_dtype.
    D4;
    D5;
    S2;
    // The order of the two operands is what sets this apart from tpu_bdc_int_sub_C. With C = 10
    // and an element of 3 the difference before the shift is 7, and exchanging the operands would
    // give -7.
    shift_or_plain(saturation ? AR_SUB_SATU : AR_SUB, dst_addr, dst_stride, dst_dtype,
                   opd{C.u32, nullptr, 1, C_dtype}, opd{src_addr, src_stride, 0, src_dtype},
                   shape, shift, round_mode);
}

// Squares by multiplying the source with itself, so shift, rounding and saturation act as they do
// in tpu_bdc_int_mul, and so do its type checks. Both sources have the same type, so the sign rule
// reduces to the destination having the same lowest type bit as the source.
void tpu_bdc_int_square(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                        const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
                        data_type_t src_dtype, signed char shift, round_mode_t round_mode,
                        bool saturation) {
    // The same stride is passed twice, so both are null or neither is, and the operand swap in
    // tpu_bdc_int_mul does not trigger.
    tpu_bdc_int_mul(dst_addr, src_addr, src_addr, shape, dst_stride, src_stride, src_stride,
                    dst_dtype, src_dtype, src_dtype, shift, round_mode, saturation);
}

// ---- per-channel shift ---------------------------------------------------------------
#define PCS_BINARY(name, sat_op, plain_op, commutes, SIGN_CHECK)                             \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              local_addr_t shift_addr, const dim4 *shape, const dim4 *dst_stride,            \
              const dim4 *src0_stride, const dim4 *src1_stride, data_type_t dst_dtype,       \
              data_type_t src0_dtype, data_type_t src1_dtype, round_mode_t round_mode,       \
              bool saturation) {                                                             \
        if (commutes && !src0_stride && src1_stride) {                                       \
            name(dst_addr, src1_addr, src0_addr, shift_addr, shape, dst_stride, src1_stride, \
                 src0_stride, dst_dtype, src1_dtype, src0_dtype, round_mode, saturation);    \
            return;                                                                          \
        }                                                                                    \
        D1;                                                                                  \
        D2;                                                                                  \
        D3;                                                                                  \
        SIGN_CHECK;                                                                          \
        per_channel(saturation ? sat_op : plain_op, dst_addr, dst_stride, dst_dtype,         \
                    opd{src0_addr, src0_stride, 0, src0_dtype},                              \
                    opd{src1_addr, src1_stride, 0, src1_dtype}, shift_addr, shape,           \
                    round_mode);                                                             \
    }
// The operand swap works as in the forms with a single shift, but shift_addr keeps its place,
// since the shift belongs to the operation and not to one of the sources. There is no parameter
// for the type of the shift tensor: per_channel declares it INT8, so the caller has to store the
// shifts in that form.
PCS_BINARY(tpu_bdc_int_pcs_add, AR_ADD_SATU, AR_ADD, true, S1)
PCS_BINARY(tpu_bdc_int_pcs_mul, AR_MUL_SATU, AR_MUL, true, S1)
PCS_BINARY(tpu_bdc_int_pcs_sub, AR_SUB_SATU, AR_SUB, false, S2)

#define PCS_CONST(name, sat_op, plain_op, c_first, SIGN_CHECK)                               \
    void name(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t shift_addr,         \
              scalar_t C, const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride, \
              data_type_t dst_dtype, data_type_t src_dtype, data_type_t C_dtype,             \
              round_mode_t round_mode, bool saturation) {                                    \
        D1;                                                                                  \
        D4;                                                                                  \
        D5;                                                                                  \
        SIGN_CHECK;                                                                          \
        const opd t{src_addr, src_stride, 0, src_dtype}, k{C.u32, nullptr, 1, C_dtype};      \
        per_channel(saturation ? sat_op : plain_op, dst_addr, dst_stride, dst_dtype,         \
                    c_first ? k : t, c_first ? t : k, shift_addr, shape, round_mode);        \
    }
PCS_CONST(tpu_bdc_int_pcs_add_C, AR_ADD_SATU, AR_ADD, false, S3)
PCS_CONST(tpu_bdc_int_pcs_sub_C, AR_SUB_SATU, AR_SUB, false, S2)
PCS_CONST(tpu_bdc_int_pcs_mul_C, AR_MUL_SATU, AR_MUL, false, S3)
PCS_CONST(tpu_bdc_int_pcs_C_sub, AR_SUB_SATU, AR_SUB, true, S2)

// ---- min / max with a constant and a shift ---------------------------------------------
#define INT_MINMAX_C(name, op)                                                               \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,   \
              const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype,             \
              signed char shift, round_mode_t round_mode) {                                  \
        BDC_CHECK(tpu_is_data_type_int(dtype), "tpu_is_data_type_int(dtype)");               \
        shift_or_plain(op, dst_addr, dst_stride, dtype, opd{src_addr, src_stride, 0, dtype}, \
                       opd{C.u32, nullptr, 1, dtype}, shape, shift, round_mode);             \
    }
INT_MINMAX_C(tpu_bdc_int_min_C, AR_MIN)
INT_MINMAX_C(tpu_bdc_int_max_C, AR_MAX)

// ---- INT8 multiply-accumulate into INT16 --------------------------------------------
namespace {

// Common last step of the tensor and the constant form, which check the types before they call it.
// Both sources are sent with INT8 precision, and an unsigned source differs from a signed one just
// in the sign taken from its dtype. The result precision is fixed at INT16, so the callers have no
// destination type to pass.
void int8_mac(const opd &a, const opd &b, local_addr_t dst, const dim4 *dst_stride,
              const dim4 *shape, unsigned char lshift, unsigned char rshift,
              round_mode_t round_mode) {
    // Both shifts travel in the single operand C, with lshift in bits 0 to 7 and rshift in bits 8
    // to 15. For lshift 2 and rshift 7 the word is 0x0702. The casts to uint32_t come before the
    // shift by 8, and the shift binds tighter than the OR, so the bytes do not overlap.
    const uint32_t shifts = (uint32_t)lshift | (uint32_t)rshift << 8;
    // The packed word takes the place of the C address, and the literal 1 marks it as a constant.
    // Without that flag the shift counts would be passed as an address.
    qk::bdc::ar_ternary(AR_MAC, a.addr, b.addr, shifts, dst, shape, a.stride, b.stride,
                        dst_stride, a.is_const, b.is_const, 1, sign_of(a.dtype),
                        sign_of(b.dtype), INT8, INT8, INT8, INT16, (int)round_mode);
}

}  // namespace

// Multiplies two 8-bit tensors and accumulates into INT16 through int8_mac. The sources may differ
// in sign, because each is checked and encoded with its own type.
void tpu_bdc_int8_mac(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                      const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                      const dim4 *src1_stride, data_type_t src0_dtype, data_type_t src1_dtype,
                      unsigned char lshift, unsigned char rshift, round_mode_t round_mode) {
    // A product does not depend on operand order, so a tensor with an explicit stride can be moved
    // to the first place when the other has none. After the exchange src0_stride is non-null,
    // which ends the recursion after one step.
    if (!src0_stride && src1_stride) {
        tpu_bdc_int8_mac(dst_addr, src1_addr, src0_addr, shape, dst_stride, src1_stride,
                         src0_stride, src1_dtype, src0_dtype, lshift, rshift, round_mode);
        return;
    }
    // int8_mac sends INT8 precision whatever the dtype says, so a wider type has to be stopped
    // here or its elements would be described to the encoder with the wrong width.
    BDC_CHECK(src0_dtype == DT_INT8 || src0_dtype == DT_UINT8,
              "src0_dtype == DT_INT8 || src0_dtype == DT_UINT8");
    BDC_CHECK(src1_dtype == DT_INT8 || src1_dtype == DT_UINT8,
              "src1_dtype == DT_INT8 || src1_dtype == DT_UINT8");
    int8_mac(opd{src0_addr, src0_stride, 0, src0_dtype}, opd{src1_addr, src1_stride, 0, src1_dtype},
             dst_addr, dst_stride, shape, lshift, rshift, round_mode);
}

// The scalar form of the multiply-accumulate. The constant is placed as operand B from the start,
// so no operand swap is needed.
void tpu_bdc_int8_mac_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                        const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                        data_type_t src_dtype, data_type_t C_dtype, unsigned char lshift,
                        unsigned char rshift, round_mode_t round_mode) {
    BDC_CHECK(src_dtype == DT_INT8 || src_dtype == DT_UINT8,
              "src_dtype == DT_INT8 || src_dtype == DT_UINT8");
    BDC_CHECK(C_dtype == DT_INT8 || C_dtype == DT_UINT8, "C_dtype == DT_INT8 || C_dtype == DT_UINT8");
    // C.u32 is forwarded as the full 32-bit word and is not narrowed to eight bits here, although
    // C_dtype is one of the 8-bit types.
    int8_mac(opd{src_addr, src_stride, 0, src_dtype}, opd{C.u32, nullptr, 1, C_dtype}, dst_addr,
             dst_stride, shape, lshift, rshift, round_mode);
}

// ---- shifts ---------------------------------------------------------------------------
namespace {

// Common last step of the four shift operations. The shift argument is an address when shift_const
// is 0 and an immediate value when it is 1, so the flag and the argument must be changed together.
void shift_cmd(int op, local_addr_t dst, local_addr_t src, uint32_t shift, int shift_const,
               const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
               const dim4 *shift_stride, int src_sign, int src_prec, int shift_prec,
               int dst_prec, round_mode_t round_mode) {
    // The source is operand A and the shift amount operand B. The literal 0 says that the source
    // is a tensor, and the literal 1 is the sign of the amount, which is treated as signed even
    // when the source is unsigned, so that negative amounts keep their meaning.
    qk::bdc::ar_binary_round(op, src, shift, dst, shape, src_stride, shift_stride, dst_stride, 0,
                             shift_const, src_sign, 1, src_prec, shift_prec, dst_prec,
                             (int)round_mode);
}

}  // namespace

// Shifts each element by an amount read from a second tensor. Source and destination may differ in
// width, since their precisions are passed separately, but not in sign.
void tpu_bdc_arithmetic_shift(local_addr_t dst_addr, local_addr_t src_addr,
                              local_addr_t shift_addr, const dim4 *shape, const dim4 *dst_stride,
                              const dim4 *src_stride, const dim4 *shift_stride,
                              data_type_t dst_dtype, data_type_t src_dtype,
                              data_type_t shift_dtype, round_mode_t round_mode) {
    D1;
    D4;
    // Needed because shift_cmd states the amount as signed without looking at its type. An
    // unsigned amount with its top bit set would be read as negative.
    BDC_CHECK(tpu_is_data_type_signed_int(shift_dtype), "tpu_is_data_type_signed_int(shift_dtype)");
    // The command receives a sign for the source but none for the result, so the two types have to
    // agree on it beforehand.
    BDC_CHECK(((dst_dtype) & 0x1) == ((src_dtype) & 0x1), "((dst_dtype) & 0x1) == ((src_dtype) & 0x1)");
    // The amount may be as wide as the source or narrower: a 16-bit source accepts 8-bit or 16-bit
    // amounts, while an 8-bit source does not accept 16-bit ones.
    BDC_CHECK(tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(shift_dtype),
              "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(shift_dtype)");
    shift_cmd(AR_ARITH_SHIFT, dst_addr, src_addr, shift_addr, 0, shape, dst_stride, src_stride,
              shift_stride, sign_of(src_dtype), prec_of(src_dtype), prec_of(shift_dtype),
              prec_of(dst_dtype), round_mode);
}

// Shifts the whole tensor by one amount carried in the command itself, so there is no shift
// tensor, stride or type to pass.
void tpu_bdc_arithmetic_shift_C(local_addr_t dst_addr, local_addr_t src_addr, signed char C,
                                const dim4 *shape, const dim4 *dst_stride,
                                const dim4 *src_stride, data_type_t dst_dtype,
                                data_type_t src_dtype, round_mode_t round_mode) {
    D1;
    D4;
    BDC_CHECK(((dst_dtype) & 0x1) == ((src_dtype) & 0x1), "((dst_dtype) & 0x1) == ((src_dtype) & 0x1)");
    // Both ends are included, so 32 and -32 pass while 33 and -33 do not. A signed char could hold
    // values from -128 to 127, so its type alone does not keep this range.
    BDC_CHECK(C <= 32 && C >= -32, "C <= 32 && C >= -32");
    // The amount is reduced to its byte pattern, so -5 is sent as 0xFB. INT8 precision together
    // with the signed flag set in shift_cmd describes that byte as -5 and not as 251. The stride
    // is null because an immediate has no layout.
    shift_cmd(AR_ARITH_SHIFT, dst_addr, src_addr, (uint32_t)(uint8_t)C, 1, shape, dst_stride,
              src_stride, nullptr, sign_of(src_dtype), prec_of(src_dtype), INT8,
              prec_of(dst_dtype), round_mode);
}

// Works like tpu_bdc_arithmetic_shift but with the logical opcode and with unsigned source and
// destination. Those two checks already settle the signs, so the comparison of the lowest type
// bits is not repeated.
void tpu_bdc_logical_shift(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t shift_addr,
                           const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                           const dim4 *shift_stride, data_type_t dst_dtype, data_type_t src_dtype,
                           data_type_t shift_dtype, round_mode_t round_mode) {
    BDC_CHECK(tpu_is_data_type_unsigned_int(dst_dtype), "tpu_is_data_type_unsigned_int(dst_dtype)");
    BDC_CHECK(tpu_is_data_type_unsigned_int(src_dtype), "tpu_is_data_type_unsigned_int(src_dtype)");
    // The amount stays signed although the data is unsigned, since it goes through the same
    // shift_cmd with its fixed sign.
    BDC_CHECK(tpu_is_data_type_signed_int(shift_dtype), "tpu_is_data_type_signed_int(shift_dtype)");
    BDC_CHECK(tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(shift_dtype),
              "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(shift_dtype)");
    // The source sign is written as 0 and not taken from src_dtype, which the unsigned check above
    // makes equivalent. The 0 after shift_addr marks the amount as a tensor.
    shift_cmd(AR_LOGIC_SHIFT, dst_addr, src_addr, shift_addr, 0, shape, dst_stride, src_stride,
              shift_stride, 0, prec_of(src_dtype), prec_of(shift_dtype), prec_of(dst_dtype),
              round_mode);
}

// The immediate form of the logical shift, with the amount range of tpu_bdc_arithmetic_shift_C and
// the unsigned type rules of tpu_bdc_logical_shift.
void tpu_bdc_logical_shift_C(local_addr_t dst_addr, local_addr_t src_addr, signed char C,
                             const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                             data_type_t dst_dtype, data_type_t src_dtype,
                             round_mode_t round_mode) {
    BDC_CHECK(tpu_is_data_type_unsigned_int(dst_dtype), "tpu_is_data_type_unsigned_int(dst_dtype)");
    BDC_CHECK(tpu_is_data_type_unsigned_int(src_dtype), "tpu_is_data_type_unsigned_int(src_dtype)");
    // Tested on the signed value, before the cast below: once -1 has become 0xFF, a comparison
    // with 32 would reject it.
    BDC_CHECK(C <= 32 && C >= -32, "C <= 32 && C >= -32");
    // The amount is declared INT8 whatever the source width, so a 32-bit source also takes a
    // one-byte amount. The largest magnitude let through, 32, fits in that byte with its sign.
    shift_cmd(AR_LOGIC_SHIFT, dst_addr, src_addr, (uint32_t)(uint8_t)C, 1, shape, dst_stride,
              src_stride, nullptr, 0, prec_of(src_dtype), INT8, prec_of(dst_dtype), round_mode);
}
