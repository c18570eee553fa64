// Requantisation, dequantisation, FP32 division and the c / w exchange on the
// tensor engine. Each operation checks its arguments under the assertion
// switch, derives the precision (code >> 1) and sign (code & 1) fields from
// the data types and issues one command with the current section's ids,
// followed by the overflow guard.
#include "tpu_bdc_rqdq.h"

#include <string.h>

#include "atomic_cw_transpose_gen_cmd.h"
#include "atomic_rqdq_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"

// Turns quantisation, division and c / w exchange requests into tensor-engine commands. The public
// functions at the end are thin: they choose between a constant parameter set and a per-channel
// parameter tensor, or between a tensor and a constant operand, and pass their own name down for
// assertion messages. The helpers in the anonymous namespace do the rest: map and check the data
// types, split them into precision and sign, and hand a generator call to issue as a lambda that
// receives the command id node. No state is kept between calls.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

using qk::bdc::issue;
using qk::bdc::stride_arg;

// Signed and unsigned variants of one width differ in bit 0 alone, so both give the same precision
// code here. The type checks below rely on that when they compare dtype >> 1 with INT8 or INT16.
int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
// Gives 1 for a signed type and 0 for an unsigned one, the form in which the generators take their
// sign arguments.
int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// Copies the bit pattern instead of converting the value, so 1.0f becomes 0x3F800000 and not 1.
// fp32_division needs this because its uint32_t operands hold either a local address or the raw
// bits of a constant.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A UINT32 source is requantised as INT32.
data_type_t requant_source(data_type_t src_dtype) {
    // The stored bits stay as they are and just the sign passed to the command changes, so a
    // source word of 0x80000000 or more is read as negative.
    return src_dtype == DT_UINT32 ? DT_INT32 : src_dtype;
}

// fn is the name of the public function, so a failed check reports the call the user made and not
// this helper.
void check_requant(const char *fn, data_type_t dst_dtype, data_type_t src_dtype) {
    // Comparing the precision code accepts both signs: INT8, UINT8, INT16 and UINT16 results all
    // pass.
    QK_REQ_ASSERT_AT(((dst_dtype) >> 1) == INT8 || ((dst_dtype) >> 1) == INT16, fn, __LINE__,
                     "((dst_dtype) >> 1) == INT8 || ((dst_dtype) >> 1) == INT16");
    // Full type codes are compared here. DT_UINT32 is absent because the callers have already
    // replaced it through requant_source.
    QK_REQ_ASSERT_AT(src_dtype == DT_INT32 || src_dtype == DT_INT16 || src_dtype == DT_UINT16, fn,
                     __LINE__, "src_dtype == DT_INT32 || src_dtype == DT_INT16 || src_dtype == DT_UINT16");
}

// Shared by the integer and the FP32 dequantisation, which accept the same 8-bit and 16-bit
// sources of either sign.
void check_dequant_src(const char *fn, data_type_t src_dtype) {
    QK_REQ_ASSERT_AT(((src_dtype) >> 1) == INT8 || ((src_dtype) >> 1) == INT16, fn, __LINE__,
                     "((src_dtype) >> 1) == INT8 || ((src_dtype) >> 1) == INT16");
}

// Adds the result check that the integer path needs. The FP32 path calls check_dequant_src
// directly, as its result type is fixed.
void check_int_dequant(const char *fn, data_type_t dst_dtype, data_type_t src_dtype) {
    QK_REQ_ASSERT_AT(dst_dtype == DT_INT32 || dst_dtype == DT_INT16 || dst_dtype == DT_UINT16, fn,
                     __LINE__, "dst_dtype == DT_INT32 || dst_dtype == DT_INT16 || dst_dtype == DT_UINT16");
    check_dequant_src(fn, src_dtype);
}

// B_is_const selects where the parameters come from: with 1 the callers pass multiplier, shift and
// offset and a zero quant_addr, with 0 they pass quant_addr and zero scalars.
void int_requant(const char *fn, local_addr_t dst_addr, local_addr_t src_addr,
                 local_addr_t quant_addr, const dim4 *shape, int B_is_const, int32_t multiplier,
                 int8_t shift, int16_t offset, data_type_t dst_dtype, data_type_t src_dtype,
                 round_mode_t round_mode) {
    // Has to come before the check, which would reject DT_UINT32, and before sign_of, which would
    // otherwise report the source as unsigned.
    src_dtype = requant_source(src_dtype);
    check_requant(fn, dst_dtype, src_dtype);
    issue([&](cmd_id_node *node) {
        // The generator takes the source address first and the result third, the reverse of this
        // helper, and then both signs before both precisions, source ahead of result. The sign and
        // precision arguments are all int, so the compiler would not catch a swap.
        atomic_rq_i32mode_gen_cmd(src_addr, quant_addr, dst_addr, shape->n, shape->c, shape->h,
                                  shape->w, B_is_const, multiplier, shift, offset,
                                  sign_of(src_dtype), sign_of(dst_dtype), prec_of(src_dtype),
                                  prec_of(dst_dtype), (int)round_mode, node);
    });
}

// Same scheme as int_requant, with a float scale and offset and two rounding modes: i2f_mode for
// integer to float and f2i_mode for float to integer.
void fp32_requant(const char *fn, local_addr_t dst_addr, local_addr_t src_addr,
                  local_addr_t quant_addr, const dim4 *shape, int B_is_const, float scale,
                  float offset, data_type_t dst_dtype, data_type_t src_dtype,
                  round_mode_t f2i_mode, round_mode_t i2f_mode) {
    // The mapped type must be used from here on, both for the check and for the sign and precision
    // fields.
    src_dtype = requant_source(src_dtype);
    check_requant(fn, dst_dtype, src_dtype);
    issue([&](cmd_id_node *node) {
        // The rounding modes change places on the way: this helper receives f2i_mode first, the
        // generator wants i2f_mode first. Both are cast to int, so keep the order by hand.
        atomic_rq_f32mode_gen_cmd(src_addr, quant_addr, dst_addr, shape->n, shape->c, shape->h,
                                  shape->w, B_is_const, scale, offset, sign_of(src_dtype),
                                  sign_of(dst_dtype), prec_of(src_dtype), prec_of(dst_dtype),
                                  (int)i2f_mode, (int)f2i_mode, node);
    });
}

// Counterpart of int_requant with offset placed before multiplier and shift, in line with the
// generator's own order.
void int_dequant(const char *fn, local_addr_t dst_addr, local_addr_t src_addr,
                 local_addr_t quant_addr, const dim4 *shape, int B_is_const, int16_t offset,
                 int32_t multiplier, int8_t shift, data_type_t dst_dtype, data_type_t src_dtype,
                 round_mode_t round_mode) {
    // There is no remapping of the source type as in requantisation; a 32-bit source fails the
    // check.
    check_int_dequant(fn, dst_dtype, src_dtype);
    issue([&](cmd_id_node *node) {
        atomic_dq_i32mode_gen_cmd(src_addr, quant_addr, dst_addr, shape->n, shape->c, shape->h,
                                  shape->w, B_is_const, offset, multiplier, shift,
                                  sign_of(src_dtype), sign_of(dst_dtype), prec_of(src_dtype),
                                  prec_of(dst_dtype), (int)round_mode, node);
    });
}

// Takes no result type, since the result is FP32 by definition, and a single rounding mode, since
// the value is converted from integer to float just once.
void fp32_dequant(const char *fn, local_addr_t dst_addr, local_addr_t src_addr,
                  local_addr_t quant_addr, const dim4 *shape, int B_is_const, int16_t offset,
                  float scale, data_type_t src_dtype, round_mode_t i2f_mode) {
    check_dequant_src(fn, src_dtype);
    // The FP32 result is always signed.
    issue([&](cmd_id_node *node) {
        // The literal 1 is the sign of the result. No result precision is passed, unlike in the
        // integer mode.
        atomic_dq_f32mode_gen_cmd(src_addr, quant_addr, dst_addr, shape->n, shape->c, shape->h,
                                  shape->w, B_is_const, offset, scale, sign_of(src_dtype), 1,
                                  prec_of(src_dtype), (int)i2f_mode, node);
    });
}

// One division command: A / B, either operand possibly the constant.
void fp32_division(local_addr_t dst_addr, uint32_t A, const dim4 *a_stride, int A_is_const,
                   uint32_t B, const dim4 *b_stride, int B_is_const, const dim4 *shape,
                   const dim4 *dst_stride, int num_iter) {
    // A constant has no layout in memory, so its stride is dropped even if the caller supplied
    // one.
    const stride_arg a(A_is_const ? nullptr : a_stride), b(B_is_const ? nullptr : b_stride),
        r(dst_stride);
    // The order A, B, result must match the order of the three stride pointers in the call below.
    const int short_str[3] = {a.mode, b.mode, r.mode};
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_div_gen_cmd(A, B, dst_addr, shape->n, shape->c, shape->h,
                                             shape->w, a.ptr(), b.ptr(), r.ptr(), A_is_const,
                                             B_is_const, short_str, num_iter, node);
    });
}

// shape describes the result, not the source. A result of (1, 3, 4, 5) is therefore read from a
// source of (1, 5, 4, 3).
void cw_transpose(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                  data_type_t dtype, int op) {
    // The source is the (n, w, h, c) tensor.
    issue([&](cmd_id_node *node) {
        // Elements are moved and not interpreted, so the precision is enough and the sign of dtype
        // is not passed.
        atomic_cw_transpose_gen_cmd(src_addr, dst_addr, shape->n, shape->w, shape->h, shape->c,
                                    prec_of(dtype), op, node);
    });
}

}  // namespace

// ---- requantisation -----------------------------------------------------------------

void tpu_bdc_int_requant(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                         int32_t multiplier, int8_t shift, int16_t offset, data_type_t dst_dtype,
                         data_type_t src_dtype, round_mode_t round_mode) {
    // One multiplier, shift and offset for the whole tensor: quant_addr is a zero filler and
    // B_is_const is 1.
    int_requant("tpu_bdc_int_requant", dst_addr, src_addr, 0, shape, 1, multiplier, shift, offset,
                dst_dtype, src_dtype, round_mode);
}

void tpu_bdc_int_pc_requant(local_addr_t dst_addr, local_addr_t src_addr,
                            local_addr_t quant_addr, const dim4 *shape, data_type_t dst_dtype,
                            data_type_t src_dtype, round_mode_t round_mode) {
    // Parameters come from the tensor at quant_addr; the three zeros merely fill the scalar slots.
    int_requant("tpu_bdc_int_pc_requant", dst_addr, src_addr, quant_addr, shape, 0, 0, 0, 0,
                dst_dtype, src_dtype, round_mode);
}

void tpu_bdc_fp32_requant(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                          float scale, float offset, data_type_t dst_dtype, data_type_t src_dtype,
                          round_mode_t f2i_mode, round_mode_t i2f_mode) {
    // One scale and offset for the whole tensor, with the rounding modes still in f2i, i2f order
    // at this level.
    fp32_requant("tpu_bdc_fp32_requant", dst_addr, src_addr, 0, shape, 1, scale, offset,
                 dst_dtype, src_dtype, f2i_mode, i2f_mode);
}

void tpu_bdc_fp32_pc_requant(local_addr_t dst_addr, local_addr_t src_addr,
                             local_addr_t quant_addr, const dim4 *shape, data_type_t dst_dtype,
                             data_type_t src_dtype, round_mode_t f2i_mode,
                             round_mode_t i2f_mode) {
    // The 0.0f pair fills the slots of scale and offset, which quant_addr replaces here.
    fp32_requant("tpu_bdc_fp32_pc_requant", dst_addr, src_addr, quant_addr, shape, 0, 0.0f, 0.0f,
                 dst_dtype, src_dtype, f2i_mode, i2f_mode);
}

// ---- dequantisation -------------------------------------------------------------------

void tpu_bdc_int_dequant(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                         int16_t offset, int32_t multiplier, int8_t shift, data_type_t dst_dtype,
                         data_type_t src_dtype, round_mode_t round_mode) {
    // Constant parameters again; note that offset leads, whereas tpu_bdc_int_requant has it last.
    int_dequant("tpu_bdc_int_dequant", dst_addr, src_addr, 0, shape, 1, offset, multiplier, shift,
                dst_dtype, src_dtype, round_mode);
}

void tpu_bdc_int_pc_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                            local_addr_t quant_addr, const dim4 *shape, data_type_t dst_dtype,
                            data_type_t src_dtype, round_mode_t round_mode) {
    // Per-channel form: B_is_const is 0 and offset, multiplier and shift are fillers.
    int_dequant("tpu_bdc_int_pc_dequant", dst_addr, src_addr, quant_addr, shape, 0, 0, 0, 0,
                dst_dtype, src_dtype, round_mode);
}

void tpu_bdc_fp32_dequant(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                          int16_t offset, float scale, data_type_t src_dtype,
                          round_mode_t i2f_mode) {
    // Constant offset and scale, with 0 in place of the parameter tensor's address.
    fp32_dequant("tpu_bdc_fp32_dequant", dst_addr, src_addr, 0, shape, 1, offset, scale,
                 src_dtype, i2f_mode);
}

void tpu_bdc_fp32_pc_dequant(local_addr_t dst_addr, local_addr_t src_addr,
                             local_addr_t quant_addr, const dim4 *shape, data_type_t src_dtype,
                             round_mode_t i2f_mode) {
    // Per-channel form, with offset and scale as fillers.
    fp32_dequant("tpu_bdc_fp32_pc_dequant", dst_addr, src_addr, quant_addr, shape, 0, 0, 0.0f,
                 src_dtype, i2f_mode);
}

// ---- division ---------------------------------------------------------------------------

void tpu_bdc_fp32_tunable_div(local_addr_t dst_addr, local_addr_t src0_addr,
                              local_addr_t src1_addr, const dim4 *shape, const dim4 *dst_stride,
                              const dim4 *src0_stride, const dim4 *src1_stride, int num_iter) {
    // Computes src0 / src1 with two tensor operands, each read through its own stride.
    fp32_division(dst_addr, src0_addr, src0_stride, 0, src1_addr, src1_stride, 0, shape,
                  dst_stride, num_iter);
}

void tpu_bdc_fp32_tunable_div_C(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                                int num_iter) {
    // Computes src / C: the constant travels as raw bits in the B slot and has no stride.
    fp32_division(dst_addr, src_addr, src_stride, 0, float_bits(C), nullptr, 1, shape, dst_stride,
                  num_iter);
}

void tpu_bdc_fp32_tunable_C_div(local_addr_t dst_addr, local_addr_t src_addr, float C,
                                const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                                int num_iter) {
    // Computes C / src: the constant takes the A slot, so the operands are in the opposite order
    // to the parameter list.
    fp32_division(dst_addr, float_bits(C), nullptr, 1, src_addr, src_stride, 0, shape, dst_stride,
                  num_iter);
}

void tpu_bdc_fp32_div(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
                      const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
                      const dim4 *src1_stride) {
    // The plain forms are the tunable ones with num_iter fixed to div_iter_num.
    tpu_bdc_fp32_tunable_div(dst_addr, src0_addr, src1_addr, shape, dst_stride, src0_stride,
                             src1_stride, div_iter_num);
}

void tpu_bdc_fp32_div_C(local_addr_t dst_addr, local_addr_t src_addr, float C, const dim4 *shape,
                        const dim4 *dst_stride, const dim4 *src_stride) {
    tpu_bdc_fp32_tunable_div_C(dst_addr, src_addr, C, shape, dst_stride, src_stride, div_iter_num);
}

void tpu_bdc_fp32_C_div(local_addr_t dst_addr, local_addr_t src_addr, float C, const dim4 *shape,
                        const dim4 *dst_stride, const dim4 *src_stride) {
    tpu_bdc_fp32_tunable_C_div(dst_addr, src_addr, C, shape, dst_stride, src_stride, div_iter_num);
}

// ---- c / w exchange ------------------------------------------------------------------------

void tpu_bdc_cw_trans(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                      data_type_t dtype) {
    // This function and the next use the same shape convention and differ in the transpose code
    // alone.
    cw_transpose(dst_addr, src_addr, shape, dtype, TRAN_C_W_TRANSPOSE);
}

void tpu_bdc_wc_trans(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                      data_type_t dtype) {
    cw_transpose(dst_addr, src_addr, shape, dtype, TRAN_W_C_TRANSPOSE);
}
