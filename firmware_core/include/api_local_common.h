#ifndef API_LOCAL_COMMON_H
#define API_LOCAL_COMMON_H

// The frame every local entry adaptor api_<x>_local shares.
//
// Inside a local group of a dynamic run, a layer runs once per pipeline slot
// on a slice of its tensors that already lies in local memory. Its local
// controller copies the parameter record out of the stream, builds the
// slot's sec_info_t and calls the adaptor, which turns the runtime's view of
// the slice into the argument list of one local kernel nodechip_<x>_local.
// An adaptor issues no command of its own and keeps no state.
//
// Call contract of every adaptor:
//     void api_<x>_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
//                        const tensor_spec_t *out_specs, const void *param);
//   - sec: the slot's slice record; h_idx and w_idx are the first input row
//     and column in the coordinates of the unpadded tensor and may be
//     negative. group_type 1 marks a 3-D group whose depth is sliced.
//   - in_specs, out_specs: the first of the layer's consecutive input and
//     output records. Of a local tensor the adaptor reads the low 32 bits of
//     addr (its local_addr_t), dtype (a qk_data_type_t), dims and the first
//     dims extents of shape: the extents of the whole tensor, not of the
//     slice. The arrays must hold every operand the record names (the second
//     operand of select, the table of lut, the B of the binary layers, the
//     per-channel operand of the quantisation layers): an adaptor reads them
//     without knowing the arrays' lengths.
//   - param: the layer's packed little-endian parameter record.
//   Absent optional operands are passed to the kernel as the local address
//   0xFFFFFFFF, unless an adaptor says otherwise. Scratch addresses come from
//   the record; an adaptor never computes one.
//
// Data types and rounding codes go through tpu_type_convert and
// tpu_round_mode_convert (tpu_utils.h), which refuse unknown codes under the
// assertion switch and read them as DT_FP32 and RM_HALF_TO_EVEN without it.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The local address an absent optional operand is passed as.
constexpr local_addr_t LOCAL_ADDR_ABSENT = 0xFFFFFFFFu;

QK_EXTERN_C_BEGIN

// Clips the slice window [start, start + len) of a dimension of `size` rows,
// of which the kernel leaves the first unused_before and the last
// unused_after rows aside. Writes the rows really present in local memory
// (min(size, start + len) - max(start, 0)) to *real_len, the padding before
// and after the window, and the unused rows that remain inside the present
// rows before and after. Every output but real_len may be null and is then
// skipped. Signed 32-bit throughout.
QK_EXPORT void clip_slice_and_unused(int start, int len, int size, int unused_before,
                                     int unused_after, int *real_len, int *pad_before,
                                     int *pad_after, int *unused_before_out,
                                     int *unused_after_out);

QK_EXTERN_C_END

namespace qk::local {

// The slice shape of one tensor: n, c, d, h, w.
struct slice5 {
    int n, c, d, h, w;
};

// The slice-shape rule. Full extents N = shape[0], C = shape[1]; with
// group_type 1 and more than 4 dims D = shape[2], H = shape[3], W = the
// product of the rest, otherwise D = 1, H = shape[2], W = the product of
// shape[3 ..]; an extent past dims counts 1. The slice keeps c = C and keeps
// 1 wherever the full extent is 1 (so a broadcast operand shares the slice
// record of the main input); elsewhere n_slice, d_slice, h_slice, w_slice.
slice5 local_slice_shape(const tensor_spec_t *spec, const sec_info_t *sec);

// The slice shape as the int[5] (n, c, d, h, w) the 5-d kernels take.
struct shape5_array {
    int v[5];
};
inline shape5_array to_array(const slice5 &s) { return {{s.n, s.c, s.d, s.h, s.w}}; }

// A dim4 as the int[4] (n, c, h, w) the shape-array kernels take.
struct shape4_array {
    int v[4];
};
inline shape4_array to_array(const dim4 &s) { return {{s.n, s.c, s.h, s.w}}; }

// The optional weight and bias of the normalisation layers by the record's
// affine bits: bit 0 the weight is input 1, bit 1 the bias is the next
// input; an absent operand is LOCAL_ADDR_ABSENT.
struct affine_operands {
    local_addr_t weight, bias;
};
affine_operands affine_operands_of(const tensor_spec_t *in_specs, uint32_t affine_bits);

// The rule folded to (n x d, c, h, w) through tpu_local_shape_5d_to_4d.
dim4 local_slice_dim4(const tensor_spec_t *spec, const sec_info_t *sec);

// The shape some adaptors take straight from the slice record, without the
// rule: (n_slice, shape[1], h_slice, w_slice), n multiplied by d_slice when
// with_depth is set.
dim4 sec_slice_dim4(const tensor_spec_t *spec, const sec_info_t *sec, bool with_depth);

// The local address of a tensor: the low 32 bits of its addr.
inline local_addr_t local_addr_of(const tensor_spec_t *spec) { return (local_addr_t)spec->addr; }

// Product of the first dims extents (1 for dims 0), in 64 bits.
int64_t spec_volume(const tensor_spec_t *spec);

// Routing of layers with a float and an integer kernel, on the API code:
// float is FP32, FP16 and BFP16; the int8 class is INT8 and UINT8.
inline bool is_float_code(int32_t dtype) {
    return dtype == QK_DTYPE_FP32 || dtype == QK_DTYPE_FP16 || dtype == QK_DTYPE_BFP16;
}
inline bool is_int8_class_code(int32_t dtype) {
    return dtype == QK_DTYPE_INT8 || dtype == QK_DTYPE_UINT8;
}

}  // namespace qk::local

#endif
