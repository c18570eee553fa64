#ifndef TPU_BDC_FRAME_H
#define TPU_BDC_FRAME_H

// The frame every single-command tensor-engine operation follows:
//   1. operand exchange (commuting operations): when only the second
//      source has a stride, the operation calls itself once with the two
//      sources exchanged (address, stride and, where each source has its
//      own type, the type), so an explicit stride always travels with the
//      first operand;
//   2. argument checks under the assertion switch (BDC_CHECK), printed with
//      the path qet9k/firmware_base/src/kernel/zelk and the operation's own
//      name; with the switch off nothing is checked;
//   3. short-stride modes: 3 and the strides for a given stride, 0 for a
//      null one; a constant operand gets mode 0 and its constant flag;
//   4. precision and sign fields from the data types;
//   5-7. issue(): the id record of the current section, one encoder call,
//      then the tensor-engine overflow guard.
// No step allocates, looks anything up or reads the environment.

#include <stdint.h>
#include <string.h>

#include "common_def.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

// The printed path of every gated check of the kernel interface.
#define QK_ZELK_PATH "qet9k/firmware_base/src/kernel/zelk"

// A gated check of an operation: the caller's own name, the line, the text.
#define BDC_CHECK(cond, text) QK_REQ_ASSERT_AT(cond, __func__, __LINE__, text)

namespace qk::bdc {

inline int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }
inline int sign_of(data_type_t dtype) { return (int)(dtype & 1); }

// a x b wrapped to 32 bits, as the command fields hold it: an operand's
// extents come from the caller unchecked (the encoder or the model refuses
// what does not fit), so the product must not overflow on the way.
inline int32_t mul32(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// Short-stride mode and strides of one tensor operand.
// The four strides are copied as one block: the encoder reads them as one
// (a copy field by field would make that read wait until the stores before
// it, the previous command's hand-off among them, have left the core).
struct stride_arg {
    int mode;
    int s[4];
    explicit stride_arg(const dim4 *stride) : mode(stride ? 3 : 0), s{} {
        static_assert(sizeof(dim4) == sizeof(s), "dim4 holds the four strides n, c, h, w");
        if (stride) memcpy(s, stride, sizeof(s));
    }
    const int *ptr() const { return mode == 3 ? s : nullptr; }
};

// Precision and sign of the logic form of a type: FP32 as INT32, FP16 and
// BFP16 as INT16, all three signed; integer types as they are.
struct logic_form {
    int prec;
    int sign;
};
logic_form logic_form_of(data_type_t dtype);

// Steps 5 to 7: the encoder call with the id record of the current section
// (the section's side record while one is open), then the overflow guard.
template <typename Encode>
inline void issue(Encode encode) {
    encode(qk::bdc_cmd_node());
    check_bdc_overflow();
}

// Two-operand arithmetic command R = A op B (the encoder of the arithmetic
// family), with a constant B when b_const is set; the constant is in b_addr.
void ar_binary(int op, uint32_t a_addr, uint32_t b_addr, uint32_t r_addr, const dim4 *shape,
               const dim4 *a_stride, const dim4 *b_stride, const dim4 *r_stride, int a_const,
               int b_const, int a_sign, int b_sign, int a_prec, int b_prec, int r_prec);

// The same command with a rounding mode.
void ar_binary_round(int op, uint32_t a_addr, uint32_t b_addr, uint32_t r_addr,
                     const dim4 *shape, const dim4 *a_stride, const dim4 *b_stride,
                     const dim4 *r_stride, int a_const, int b_const, int a_sign, int b_sign,
                     int a_prec, int b_prec, int r_prec, int round_mode);

// Three-operand command: C a constant (c_const) or a compact per-channel
// tensor; precisions A, B, C, R; rounding mode sent.
void ar_ternary(int op, uint32_t a_addr, uint32_t b_addr, uint32_t c_addr, uint32_t r_addr,
                const dim4 *shape, const dim4 *a_stride, const dim4 *b_stride,
                const dim4 *r_stride, int a_const, int b_const, int c_const, int a_sign,
                int b_sign, int a_prec, int b_prec, int c_prec, int r_prec, int round_mode);

// One-operand command (NOT, copy, constant fill, absolute value).
void ar_single(int op, uint32_t a_addr, uint32_t r_addr, const dim4 *shape, const dim4 *a_stride,
               const dim4 *r_stride, int a_const, int sign, int prec);

}  // namespace qk::bdc

#endif
