// The shared steps of the tensor-engine operations: stride modes, the
// logic form of a type and the arithmetic-family command shapes, each one
// encoder call in the frame's id and guard steps.
#include "tpu_bdc_frame.h"

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"

namespace qk::bdc {

// Float types are mapped to the integer precision of the same width, so a DT_FP32 operand gives
// INT32 and both 16-bit float types give INT16, each with sign 1.
logic_form logic_form_of(data_type_t dtype) {
    switch (dtype) {
    case DT_FP32: return logic_form{INT32, 1};
    case DT_FP16:
    case DT_BFP16: return logic_form{INT16, 1};
    // Types without a case of their own keep their own precision code and sign, so a further float
    // type would need a case above to get an integer form.
    default: return logic_form{prec_of(dtype), sign_of(dtype)};
    }
}

// Sends one two-operand command. When a_const or b_const is set, the matching address argument
// carries the constant's bits instead. shape is dereferenced without a null test, so it must point
// to a dim4.
void ar_binary(int op, uint32_t a_addr, uint32_t b_addr, uint32_t r_addr, const dim4 *shape,
               const dim4 *a_stride, const dim4 *b_stride, const dim4 *r_stride, int a_const,
               int b_const, int a_sign, int b_sign, int a_prec, int b_prec, int r_prec) {
    // A constant has no layout in memory, so its stride is dropped here even if the caller passed
    // one. The stride_arg objects are named locals because the callback below takes pointers from
    // them.
    const stride_arg a(a_const ? nullptr : a_stride), b(b_const ? nullptr : b_stride),
        r(r_stride);
    const int short_str[3] = {a.mode, b.mode, r.mode};
    const int sign[2] = {a_sign, b_sign};
    const int prec[3] = {a_prec, b_prec, r_prec};
    // The callback captures by reference, which relies on issue running it before this function
    // returns. issue supplies the node.
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_gen_cmd(a_addr, b_addr, r_addr, shape->n, shape->c, shape->h,
                                         shape->w, a.ptr(), b.ptr(), r.ptr(), a_const, b_const,
                                         short_str, sign, prec, op, node);
    });
}

// Follows the same steps as ar_binary, with round_mode handed to the encoder after op.
void ar_binary_round(int op, uint32_t a_addr, uint32_t b_addr, uint32_t r_addr,
                     const dim4 *shape, const dim4 *a_stride, const dim4 *b_stride,
                     const dim4 *r_stride, int a_const, int b_const, int a_sign, int b_sign,
                     int a_prec, int b_prec, int r_prec, int round_mode) {
    const stride_arg a(a_const ? nullptr : a_stride), b(b_const ? nullptr : b_stride),
        r(r_stride);
    const int short_str[3] = {a.mode, b.mode, r.mode};
    const int sign[2] = {a_sign, b_sign};
    const int prec[3] = {a_prec, b_prec, r_prec};
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_with_round_gen_cmd(a_addr, b_addr, r_addr, shape->n, shape->c,
                                                    shape->h, shape->w, a.ptr(), b.ptr(), r.ptr(),
                                                    a_const, b_const, short_str, sign, prec, op,
                                                    round_mode, node);
    });
}

// Operand C has an address, a constant flag and a precision, but no stride and no sign parameter.
void ar_ternary(int op, uint32_t a_addr, uint32_t b_addr, uint32_t c_addr, uint32_t r_addr,
                const dim4 *shape, const dim4 *a_stride, const dim4 *b_stride,
                const dim4 *r_stride, int a_const, int b_const, int c_const, int a_sign,
                int b_sign, int a_prec, int b_prec, int c_prec, int r_prec, int round_mode) {
    const stride_arg a(a_const ? nullptr : a_stride), b(b_const ? nullptr : b_stride),
        r(r_stride);
    // Modes are listed for A, B and the result, without an entry for C.
    const int short_str[3] = {a.mode, b.mode, r.mode};
    const int sign[2] = {a_sign, b_sign};
    // C sits before the result, so the result precision is at index 3 here and at index 2 in the
    // binary forms.
    const int prec[4] = {a_prec, b_prec, c_prec, r_prec};
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_ternary_gen_cmd(a_addr, b_addr, c_addr, r_addr, shape->n,
                                                 shape->c, shape->h, shape->w, a.ptr(), b.ptr(),
                                                 r.ptr(), a_const, b_const, c_const, short_str,
                                                 sign, prec, op, round_mode, node);
    });
}

// One sign and one precision describe the whole command, so this form cannot express a result type
// that differs from the operand type.
void ar_single(int op, uint32_t a_addr, uint32_t r_addr, const dim4 *shape, const dim4 *a_stride,
               const dim4 *r_stride, int a_const, int sign, int prec) {
    const stride_arg a(a_const ? nullptr : a_stride), r(r_stride);
    const int short_str[2] = {a.mode, r.mode};
    issue([&](cmd_id_node *node) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(a_addr, r_addr, shape->n, shape->c, shape->h,
                                                    shape->w, a.ptr(), r.ptr(), a_const,
                                                    short_str, sign, prec, op, node);
    });
}

}  // namespace qk::bdc
