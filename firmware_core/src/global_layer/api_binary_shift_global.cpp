// Entry adaptor of the dynamic binary-shift layer.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_binary_shift.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_binary_shift_global";

namespace {

// Moves the extents of a shorter shape to its end (leading entries 1).
void align_at_last_axis(qk::gl::tensor_view *v, int dims) {
    // A negative rank counts as 0, which gives a shape of all ones.
    const int d = v->dims < 0 ? 0 : v->dims;
    // Built aside because the extents move towards the end: in place, the leading 1 would
    // overwrite shape[0] before it is read. For dims 4, {5, 7} becomes {1, 1, 5, 7}. The caller
    // must keep dims within 8.
    int shape[8];
    for (int i = 0; i < dims; i++) shape[i] = i < dims - d ? 1 : v->shape[i - (dims - d)];
    memcpy(v->shape, shape, (size_t)dims * sizeof(int));
    v->dims = dims;
}

bool signed_api_type(int32_t t) {
    return t == QK_DTYPE_INT8 || t == QK_DTYPE_INT16 || t == QK_DTYPE_INT32 || t == QK_DTYPE_INT4;
}

}  // namespace

// Shifts by a constant or by a second tensor. Only the tensor case reads input_specs[1] and brings
// the two shapes to one rank, since the layer takes a single dims for both.
void api_binary_shift_global(const tensor_spec_t *input_specs, const tensor_spec_t *output_spec,
                             const binaryshift_common_spec_t *param) {
    binaryshift_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    qk::gl::tensor_view A =
        qk::gl::read_tensor_spec(&input_specs[0], QK_SRC_PATH, "api_binary_shift_global", __LINE__);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)output_spec->dtype);
    const round_mode_t round_mode = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    if (p.b_is_const) {
        // A constant has no spec to give its type, so it is passed as 32 bits with the signedness
        // of the output, not of A: an INT8 output gives DT_INT32, a UINT8 output DT_UINT32.
        const data_type_t B_dtype = signed_api_type(output_spec->dtype) ? DT_INT32 : DT_UINT32;
        // With the constant flag set to 1, address 0 and A's own shape fill the arguments of the
        // absent tensor.
        nodechip_binary_shift(A.addr, 0, output_spec->addr, A.shape, A.shape, A.dims,
                              p.binary_type, p.rshift_num, 1, p.b_const_val, p.reserved[0],
                              p.reserved[1], p.inversed, A.dtype, B_dtype, R_dtype, round_mode,
                              p.is_saturate);
        return;
    }
    qk::gl::tensor_view B =
        qk::gl::read_tensor_spec(&input_specs[1], QK_SRC_PATH, "api_binary_shift_global", __LINE__);
    // The larger rank wins and only the shorter shape is padded. With A {2, 3, 4} and B {4}, B
    // becomes {1, 1, 4}, so extents are matched from the last axis backwards.
    const int dims = A.dims > B.dims ? A.dims : B.dims;
    if (A.dims < dims) align_at_last_axis(&A, dims);
    if (B.dims < dims) align_at_last_axis(&B, dims);
    nodechip_binary_shift(A.addr, B.addr, output_spec->addr, A.shape, B.shape, dims,
                          p.binary_type, p.rshift_num, 0, p.b_const_val, p.reserved[0],
                          p.reserved[1], p.inversed, A.dtype, B.dtype, R_dtype, round_mode,
                          p.is_saturate);
}
