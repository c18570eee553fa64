// Compare-to-mask operations and the fused linear front ends.
#include "tpu_bdc_cmp.h"

#include "atomic_fused_linear_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_frame.h"
#include "tpu_utils.h"

// Turns element comparisons into masks of a caller-chosen true value or 0, and wraps the fused
// multiply-add and squared-sum commands. Greater, less and equal map to one select command each,
// through select_cmd; the other three comparisons run the opposite one and then flip the mask in
// dst with an XOR, so they cost two commands. The linear functions check that dtype is a float and
// differ in what they hand to linear_cmd: an operation code, and operands that are either tensor
// addresses or constant bits.
static constexpr const char *QK_SRC_PATH = QK_ZELK_PATH;

using qk::bdc::prec_of;
using qk::bdc::sign_of;

namespace {

// One select command: R = A cmp B ? true_val : 0, B a tensor or a constant.
void select_cmd(int op, local_addr_t dst, local_addr_t a, uint32_t b, int b_const,
                uint32_t true_val, const dim4 *shape, const dim4 *dst_stride,
                const dim4 *a_stride, const dim4 *b_stride, data_type_t dst_dtype,
                data_type_t src_dtype) {
    // A constant B has no memory layout, so its stride is dropped whatever the caller passed.
    const qk::bdc::stride_arg sa(a_stride), sb(b_const ? nullptr : b_stride), sr(dst_stride);
    // The order A, B, result matches the three stride pointers in the command below and must stay
    // in step with them.
    const int short_str[3] = {sa.mode, sb.mode, sr.mode};
    // Both compared operands share src_dtype, and so do their signs. The result type appears in
    // the precision pair alone, which is how a mask can have another type than its inputs.
    const int sign[2] = {sign_of(src_dtype), sign_of(src_dtype)};
    const int prec[2] = {prec_of(src_dtype), prec_of(dst_dtype)};
    qk::bdc::issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_select_gen_cmd(a, b, true_val, dst, shape->n, shape->c, shape->h,
                                                shape->w, sa.ptr(), sb.ptr(), sr.ptr(), 0,
                                                b_const, short_str, sign, prec, op, node);
    });
}

}  // namespace

// The mask element may be as wide as the source element or narrower: FP32 inputs can give an 8-bit
// mask, but 8-bit inputs cannot give an FP32 one. The composites get this check from the
// comparison they call first.
#define BITS_CHECK                                                                           \
    BDC_CHECK(tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype),                \
              "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype)")

// When the comparison commutes and only the second source has a stride, the sources are swapped so
// that the strided one becomes operand A. The call repeats at most once, because after the swap
// the first stride is not null and the condition fails.
#define CMP_TENSOR(name, op, commutes)                                                       \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              scalar_t true_val, const dim4 *shape, const dim4 *dst_stride,                  \
              const dim4 *src0_stride, const dim4 *src1_stride, data_type_t dst_dtype,       \
              data_type_t src_dtype) {                                                       \
        if (commutes && !src0_stride && src1_stride) {                                       \
            name(dst_addr, src1_addr, src0_addr, true_val, shape, dst_stride, src1_stride,   \
                 src0_stride, dst_dtype, src_dtype);                                         \
            return;                                                                          \
        }                                                                                    \
        BITS_CHECK;                                                                          \
        select_cmd(op, dst_addr, src0_addr, src1_addr, 0, true_val.u32, shape, dst_stride,   \
                   src0_stride, src1_stride, dst_dtype, src_dtype);                          \
    }
// Order matters for greater and less, so they pass false and never swap; equality gives the same
// mask either way round. These three are also the building blocks of the composites below. For 5
// >= 5 with true value 1, less gives 0 and the XOR makes it 1; for 4 >= 5, less gives 1 and the
// XOR makes it 0.
CMP_TENSOR(tpu_bdc_greater, AR_SG, false)
CMP_TENSOR(tpu_bdc_less, AR_SL, false)
CMP_TENSOR(tpu_bdc_equal, AR_SE, true)

#define CMP_CONST(name, op)                                                                  \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, scalar_t true_val,   \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,             \
              data_type_t dst_dtype, data_type_t src_dtype) {                                \
        BITS_CHECK;                                                                          \
        select_cmd(op, dst_addr, src_addr, C.u32, 1, true_val.u32, shape, dst_stride,        \
                   src_stride, nullptr, dst_dtype, src_dtype);                               \
    }
CMP_CONST(tpu_bdc_greater_C, AR_SG)
CMP_CONST(tpu_bdc_less_C, AR_SL)
CMP_CONST(tpu_bdc_equal_C, AR_SE)

// The opposite comparison, then dst XOR true_val in place: where the
// opposite held the true value becomes 0, elsewhere 0 becomes the true value.
#define CMP_COMPOSITE(name, opposite)                                                        \
    void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,         \
              scalar_t true_val, const dim4 *shape, const dim4 *dst_stride,                  \
              const dim4 *src0_stride, const dim4 *src1_stride, data_type_t dst_dtype,       \
              data_type_t src_dtype) {                                                       \
        opposite(dst_addr, src0_addr, src1_addr, true_val, shape, dst_stride, src0_stride,   \
                 src1_stride, dst_dtype, src_dtype);                                         \
        tpu_bdc_xor_C(dst_addr, dst_addr, true_val, shape, dst_stride, dst_stride,           \
                      dst_dtype);                                                            \
    }
CMP_COMPOSITE(tpu_bdc_greater_equal, tpu_bdc_less)
CMP_COMPOSITE(tpu_bdc_less_equal, tpu_bdc_greater)
CMP_COMPOSITE(tpu_bdc_not_equal, tpu_bdc_equal)

#define CMP_COMPOSITE_C(name, opposite)                                                      \
    void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, scalar_t true_val,   \
              const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,             \
              data_type_t dst_dtype, data_type_t src_dtype) {                                \
        opposite(dst_addr, src_addr, C, true_val, shape, dst_stride, src_stride, dst_dtype,  \
                 src_dtype);                                                                 \
        tpu_bdc_xor_C(dst_addr, dst_addr, true_val, shape, dst_stride, dst_stride,           \
                      dst_dtype);                                                            \
    }
CMP_COMPOSITE_C(tpu_bdc_greater_equal_C, tpu_bdc_less_C)
CMP_COMPOSITE_C(tpu_bdc_less_equal_C, tpu_bdc_greater_C)
CMP_COMPOSITE_C(tpu_bdc_not_equal_C, tpu_bdc_equal_C)

// ---- fused linear ---------------------------------------------------------------------
namespace {

// b and c each carry either a local address or the bits of a constant, and b_const and c_const say
// which. A wrong flag would make an address count as a number or the reverse, so value and flag
// have to change together. No strides are taken, and one dtype covers all operands.
void linear_cmd(int op, local_addr_t dst, local_addr_t src, uint32_t b, int b_const, uint32_t c,
                int c_const, const dim4 *shape, data_type_t dtype) {
    qk::bdc::issue([&](cmd_id_node *node) {
        atomic_fused_linear_gen_cmd(src, b, c, dst, shape->n, shape->c, shape->h, shape->w,
                                    b_const, c_const, prec_of(dtype), op, node);
    });
}

// 1.0 in the bits of a float type.
uint32_t one_of(data_type_t dtype) {
    // Any type other than the two 16-bit floats gets the FP32 pattern. The caller in this file
    // runs FP_CHECK first, so integer types do not reach this.
    if (dtype == DT_FP16) return 0x3c00;
    if (dtype == DT_BFP16) return 0x3f80;
    return 0x3f800000;
}

}  // namespace

// Uses the name dtype from the enclosing function, so each function that expands it needs a
// parameter of that name.
#define FP_CHECK BDC_CHECK(tpu_is_data_type_fp(dtype), "tpu_is_data_type_fp(dtype)")

// A bias alone is src * 1 + bias, so B becomes the constant 1.0 in the bits of dtype. With src = 3
// and bias = -0.5 the result is 2.5.
void tpu_bdc_fp_bias(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t bias_addr,
                     const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_MAC, dst_addr, src_addr, one_of(dtype), 1, bias_addr, 0, shape, dtype);
}

// Computes src * scale + 0. The added constant is the all-zero pattern, which is 0 in each float
// type, so it needs no helper like one_of.
void tpu_bdc_fp_scale(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t scale_addr,
                      const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    // The pair 0, 1 after the scale marks C as a constant of value 0; with a flag of 0 it would
    // name local address 0.
    linear_cmd(LIN_MAC, dst_addr, src_addr, scale_addr, 0, 0, 1, shape, dtype);
}

// The full form src * scale + bias with both operands read from tensors, done by one command.
void tpu_bdc_fp_scale_bias(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t scale_addr,
                           local_addr_t bias_addr, const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_MAC, dst_addr, src_addr, scale_addr, 0, bias_addr, 0, shape, dtype);
}

// Both factors are constants here. Their bits go to the command unconverted, so the caller must
// supply them in dtype: a scale of 1.0 is 0x3c00 for FP16 but 0x3f800000 for FP32.
void tpu_bdc_fp_scale_bias_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t scale,
                             scalar_t bias, const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_MAC, dst_addr, src_addr, scale.u32, 1, bias.u32, 1, shape, dtype);
}

// Computes (src + bias)^2 in one command, so src = 2 and bias = 3 give 25. The operation has no
// third operand, and the last two arguments are plain zeros.
void tpu_bdc_fp_add_bias_sqr(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t bias_addr,
                             const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_ADD_SQR, dst_addr, src_addr, bias_addr, 0, 0, 0, shape, dtype);
}

// Computes (src - bias)^2. The square removes the sign of the difference: src = 2 with bias = 3
// and src = 3 with bias = 2 both give 1.
void tpu_bdc_fp_sub_bias_sqr(local_addr_t dst_addr, local_addr_t src_addr, local_addr_t bias_addr,
                             const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_SUB_SQR, dst_addr, src_addr, bias_addr, 0, 0, 0, shape, dtype);
}

// The constant form of the squared sum, with C already in the bits of dtype. mish uses it with C =
// 1.0 to get (1 + e^src)^2 in a single step.
void tpu_bdc_fp_add_C_sqr(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                          const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_ADD_SQR, dst_addr, src_addr, C.u32, 1, 0, 0, shape, dtype);
}

// As with the squared sum, C takes the place of the tensor operand and its flag is 1. For src = 5
// and C = 2 the result is 9.
void tpu_bdc_fp_sub_C_sqr(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                          const dim4 *shape, data_type_t dtype) {
    FP_CHECK;
    linear_cmd(LIN_SUB_SQR, dst_addr, src_addr, C.u32, 1, 0, 0, shape, dtype);
}
