// Interim element-wise commands of the composite operations: each issues the
// command of the operation it stands for, in the frame's id and guard steps.
#include "tpu_bdc_interim.h"

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"

namespace qk::bdc_interim {

namespace {

// Encodes single element-wise commands: add or multiply by a constant, add of two tensors, copy,
// and XOR with a constant. The constant forms end in tensor_const, the integer ones by way of
// int_const, while int_add and cpy call the encoder themselves. A data type is split into a width
// code, its value shifted right by one, and a sign, its lowest bit, so a type value of 5 gives 2
// and 1. The command node comes from issue, which hands it to the lambda that calls the encoder.
int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// A tensor operand op a constant operand B, two-operand command.
void tensor_const(int op, local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                  const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
                  const int sign[2], const int prec[3]) {
    // The stride objects must outlive the encoder call, since the lambda captures them by
    // reference and takes their pointers.
    const operand_stride a(src_stride), r(dst_stride);
    // The slots are first operand, second operand, result. The constant has no stride, so its mode
    // is 0 and its stride pointer is null.
    const int short_str[3] = {a.mode, 0, r.mode};
    issue([&](cmd_id_node *node) {
        // The constant's raw bits go in the slot that int_add uses for the second address; the 0,
        // 1 pair marks the second operand as constant, where int_add passes 0, 0.
        atomic_tensor_arithmetic_gen_cmd(src_addr, C.u32, dst_addr, shape->n, shape->c, shape->h,
                                         shape->w, a.ptr(), nullptr, r.ptr(), 0, 1, short_str,
                                         sign, prec, op, node);
    });
}

void int_const(int op, local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
               const dim4 *shape, const dim4 *dst_stride, const dim4 *src_stride,
               data_type_t dst_dtype, data_type_t src_dtype, data_type_t C_dtype) {
    const int sign[2] = {sign_of(src_dtype), sign_of(C_dtype)};
    // The encoder wants the operands first and the destination last. Only the two operands have a
    // sign entry, so of dst_dtype just the width is used.
    const int prec[3] = {prec_of(src_dtype), prec_of(C_dtype), prec_of(dst_dtype)};
    tensor_const(op, dst_addr, src_addr, C, shape, dst_stride, src_stride, sign, prec);
}

}  // namespace

void int_add_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
               const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
               data_type_t src_dtype, data_type_t C_dtype, bool saturation) {
    // Saturation is chosen by the opcode alone; the operands and types are passed on the same way
    // in both cases.
    int_const(saturation ? AR_ADD_SATU : AR_ADD, dst_addr, src_addr, C, shape, dst_stride,
              src_stride, dst_dtype, src_dtype, C_dtype);
}

void int_mul_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
               const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
               data_type_t src_dtype, data_type_t C_dtype, bool saturation) {
    int_const(saturation ? AR_MUL_SATU : AR_MUL, dst_addr, src_addr, C, shape, dst_stride,
              src_stride, dst_dtype, src_dtype, C_dtype);
}

void int_add(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
             const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
             const dim4 *src1_stride, data_type_t dst_dtype, data_type_t src0_dtype,
             data_type_t src1_dtype, bool saturation) {
    // An explicit stride always travels with the first operand.
    if (!src0_stride && src1_stride) {
        // Addition commutes, so the swap keeps the sum. Address, stride and type must move
        // together, or an operand would be read with the other's layout. The recursion stops after
        // one step because the new first stride is not null.
        int_add(dst_addr, src1_addr, src0_addr, shape, dst_stride, src1_stride, src0_stride,
                dst_dtype, src1_dtype, src0_dtype, saturation);
        return;
    }
    const operand_stride a(src0_stride), b(src1_stride), r(dst_stride);
    const int short_str[3] = {a.mode, b.mode, r.mode};
    const int sign[2] = {sign_of(src0_dtype), sign_of(src1_dtype)};
    const int prec[3] = {prec_of(src0_dtype), prec_of(src1_dtype), prec_of(dst_dtype)};
    const int op = saturation ? AR_ADD_SATU : AR_ADD;
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_gen_cmd(src0_addr, src1_addr, dst_addr, shape->n, shape->c,
                                         shape->h, shape->w, a.ptr(), b.ptr(), r.ptr(), 0, 0,
                                         short_str, sign, prec, op, node);
    });
}

void cpy(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape, const dim4 *dst_stride,
         const dim4 *src_stride, data_type_t dtype) {
    operand_stride a(src_stride), r(dst_stride);
    // A single batch needs no n stride; one beyond the field is dropped.
    if (shape->n == 1 && ((src_stride && src_stride->n >= (1 << 18)) ||
                          (dst_stride && dst_stride->n >= (1 << 18)))) {
        // The limit is 262144 (1 << 18): with n equal to 1, a stride of 262144 is cleared and
        // 262143 is kept. If either side reaches it, both n strides are cleared, which is harmless
        // as no second batch is ever reached.
        a.s[0] = 0;
        r.s[0] = 0;
    }
    // The modes are left as the constructor set them; clearing s[0] does not turn an explicit
    // stride into a default one.
    const int short_str[2] = {a.mode, r.mode};
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(src_addr, dst_addr, shape->n, shape->c,
                                                    shape->h, shape->w, a.ptr(), r.ptr(), 0,
                                                    short_str, sign_of(dtype), prec_of(dtype),
                                                    AR_COPY, node);
    });
}

logic_form logic_form_of(data_type_t dtype) {
    switch (dtype) {
    // Floating-point types are given the integer form of the same width, so the logic command
    // works on their raw bits; other types keep their own width and sign.
    case DT_FP32: return logic_form{INT32, 1};
    case DT_FP16:
    case DT_BFP16: return logic_form{INT16, 1};
    default: return logic_form{prec_of(dtype), sign_of(dtype)};
    }
}

void xor_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    const logic_form lf = logic_form_of(dtype);
    const int sign[2] = {lf.sign, lf.sign};
    const int prec[3] = {lf.prec, lf.prec, lf.prec};
    // Both operands and the result share one form, so the bits are not converted. With FP32 data
    // and C.u32 equal to 0x80000000, 1.0 (0x3F800000) becomes -1.0 (0xBF800000).
    tensor_const(AR_XOR, dst_addr, src_addr, C, shape, dst_stride, src_stride, sign, prec);
}

}  // namespace qk::bdc_interim
