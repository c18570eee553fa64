#ifndef TPU_BDC_INTERIM_H
#define TPU_BDC_INTERIM_H

// Interim pieces of the tensor-engine operation frame, in one place until the
// shared frame and the element-wise operations exist:
//   - issue(): the frame's id-record and overflow-guard steps around one
//     encoder call (checks, strides and precision fields stay with each
//     operation);
//   - the element-wise commands the composite operations of this interface
//     call (integer add and multiply by a constant, integer add of two
//     tensors, copy, XOR with a constant), each issuing exactly the command
//     of the operation it stands for with a zero shift. They make none of
//     those operations' argument checks: the composites only pass arguments
//     those checks accept. Once the element-wise operations exist, the
//     composites call them instead and these go away.

#include <stdint.h>

#include "common_def.h"
#include "tpu_kernel.h"

namespace qk::bdc_interim {

// One encoder call with the id record of the current section, then the
// overflow guard.
template <typename Encode>
inline void issue(Encode encode) {
    encode(qk::bdc_cmd_node());
    check_bdc_overflow();
}

// The default-or-given stride of an operand: short-stride mode 3 and the
// four strides for a given one, mode 0 for a null pointer.
struct operand_stride {
    int mode;
    int s[4];
    explicit operand_stride(const dim4 *stride)
        : mode(stride ? 3 : 0),
          s{stride ? stride->n : 0, stride ? stride->c : 0, stride ? stride->h : 0,
            stride ? stride->w : 0} {}
    const int *ptr() const { return mode == 3 ? s : nullptr; }
};

// dst = src + C (codes 15 / 2), as tpu_bdc_int_add_C with shift 0.
void int_add_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
               const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
               data_type_t src_dtype, data_type_t C_dtype, bool saturation);

// dst = src x C (codes 20 / 0), as tpu_bdc_int_mul_C with shift 0.
void int_mul_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
               const dim4 *dst_stride, const dim4 *src_stride, data_type_t dst_dtype,
               data_type_t src_dtype, data_type_t C_dtype, bool saturation);

// dst = src0 + src1 (codes 15 / 2), as tpu_bdc_int_add with shift 0; the
// sources are exchanged when only the second has a stride.
void int_add(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr,
             const dim4 *shape, const dim4 *dst_stride, const dim4 *src0_stride,
             const dim4 *src1_stride, data_type_t dst_dtype, data_type_t src0_dtype,
             data_type_t src1_dtype, bool saturation);

// dst = src (AR_COPY), as tpu_bdc_cpy.
void cpy(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape, const dim4 *dst_stride,
         const dim4 *src_stride, data_type_t dtype);

// dst = src XOR C (code 9) in the logic form of dtype, as tpu_bdc_xor_C.
void xor_C(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C, const dim4 *shape,
           const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype);

// Precision and sign of the logic form of a type: FP32 as INT32, FP16 and
// BFP16 as INT16, all three signed; integer types as they are.
struct logic_form {
    int prec;
    int sign;
};
logic_form logic_form_of(data_type_t dtype);

}  // namespace qk::bdc_interim

#endif
