// Add, subtract or multiply of two integer tensors, or of a tensor and a
// constant, shifted right with the caller's rounding: batch by batch, in the
// output's place when the result type allows, else in the work area and cast.
#include "local_binary_util.h"
#include "nodechip_shift.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

// Runs integer add, subtract or multiply with a right shift, choosing first in which type and
// place the result is formed. nodechip_binary_shift_local sends a constant second operand to the
// scale form and a tensor to the tensor form. Both ask result_of for the intermediate type, work
// through the output piece by piece and cast a piece whenever that type differs from R_dtype. The
// work area is reused from piece to piece, so the cast has to come before the next operation.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_binary_shift_local";

namespace {

constexpr qk_local::bc_checks kChecks = {
    QK_SRC_PATH,
    "nodechip_binary_shift_tensor_local",
    170,
    196,
    218,
    223,
    "ina_shape.c == 1 && \"broadcast shape must be 1\"",
    "inb_shape.c == 1 && \"broadcast shape must be 1\"",
    "((int*)&ina_shape)[i] == 1 && \"broadcast shape must be 1\"",
    "((int*)&inb_shape)[i] == 1 && \"broadcast shape must be 1\"",
};

// The type the operation produces and whether it lands in the output.
struct result_place {
    data_type_t dtype;
    bool in_output;
};

data_type_t unsigned_of_size(int size) {
    return size == 1 ? DT_UINT8 : size == 2 ? DT_UINT16 : DT_UINT32;
}

// A result that may be negative, from a signed operand or a subtraction, is formed in a signed
// type. If R is unsigned, that is a wider type in the work area: INT8 x UINT8 into UINT8 goes
// through INT16, and a 16-bit or larger R goes through INT32.
result_place result_of(int binary_type, data_type_t A, data_type_t B, data_type_t R) {
    const bool R_signed = tpu_is_data_type_signed(R);
    if (tpu_is_data_type_signed(A) || tpu_is_data_type_signed(B) || binary_type == 1) {
        if (R_signed) return {R, true};
        return {tpu_data_type_size(R) == 1 ? DT_INT16 : DT_INT32, false};
    }
    // Adding or multiplying unsigned operands cannot go below zero, so the result is formed
    // unsigned at R's size, right in the output. For UINT8 + UINT8 into INT8 this gives UINT8,
    // which the caller then casts in place.
    return {R_signed ? unsigned_of_size(tpu_data_type_size(R)) : R, true};
}

bool is_arith(int binary_type) { return binary_type >= 0 && binary_type <= 2; }

// The per-batch size in bytes of an aligned (1, c, h, w) tensor.
int64_t batch_bytes(local_addr_t addr, const dim4 &shape, data_type_t dtype) {
    dim4 s;
    tpu_aligned_stride(&s, tpu_npu_index(addr), &shape, dtype);
    return (int64_t)s.n * tpu_data_type_size(dtype);
}

}  // namespace

void nodechip_binary_shift_tensor_local(local_addr_t A_addr, local_addr_t B_addr,
                                        local_addr_t R_addr, local_addr_t work_addr,
                                        const dim4 *A_shape, const dim4 *B_shape, int binary_type,
                                        int rshift, int, int, int A_is_compact, int B_is_compact,
                                        int inversed, data_type_t A_dtype, data_type_t B_dtype,
                                        data_type_t R_dtype, round_mode_t round_mode,
                                        bool saturate) {
    // Codes other than 0 (add), 1 (subtract) and 2 (multiply) return without a report and leave R
    // untouched.
    if (!is_arith(binary_type)) return;
    if (qk_local::has_empty_extent(*A_shape) || qk_local::has_empty_extent(*B_shape)) return;
    const dim4 out = qk_local::max_shape(*A_shape, *B_shape);
    qk_local::bc_operand A(A_addr, *A_shape, A_dtype, A_is_compact != 0);
    qk_local::bc_operand B(B_addr, *B_shape, B_dtype, B_is_compact != 0);
    // The byte steps between batches are taken from the operands' original strides, before
    // broadcast_operands runs; the loop applies them to the caller's addresses.
    const int64_t A_nbytes = (int64_t)A.stride.n * A.elem_size();
    const int64_t B_nbytes = (int64_t)B.stride.n * B.elem_size();
    qk_local::broadcast_operands(A, B, out, true, 0, kChecks);

    const result_place res = result_of(binary_type, A_dtype, B_dtype, R_dtype);
    const dim4 batch = {1, out.c, out.h, out.w};
    const int64_t R_nbytes = batch_bytes(R_addr, batch, res.in_output ? res.dtype : R_dtype);
    auto op = binary_type == 0 ? tpu_bdc_int_add : binary_type == 2 ? tpu_bdc_int_mul
                                                                    : tpu_bdc_int_sub;
    for (int j = 0; j < out.n; j++) {
        // The clamp keeps an operand with one batch at batch 0 for all j.
        const local_addr_t a = A_addr + (local_addr_t)(std::min(j, A.shape.n - 1) * A_nbytes);
        const local_addr_t b = B_addr + (local_addr_t)(std::min(j, B.shape.n - 1) * B_nbytes);
        const local_addr_t r = R_addr + (local_addr_t)(j * R_nbytes);
        // The work area holds one batch in the intermediate type, which for an 8-bit R takes
        // 16-bit elements.
        const local_addr_t dst = res.in_output ? r : work_addr;
        // An inversed subtraction computes B - A. Address, stride and type have to change sides
        // together, or an operand would be read with the other's layout. Add and multiply ignore
        // the flag because their order does not matter.
        const bool swap = binary_type == 1 && inversed;
        op(dst, swap ? b : a, swap ? a : b, &batch, nullptr, swap ? B.stride_arg() : A.stride_arg(),
           swap ? A.stride_arg() : B.stride_arg(), res.dtype, swap ? B_dtype : A_dtype,
           swap ? A_dtype : B_dtype, qk_local::right_shift_field(rshift), round_mode, saturate);
        // This covers two cases: a batch brought from the work area into R, and an unsigned batch
        // already in R turned into the signed type of the same size in place.
        if (res.dtype != R_dtype)
            tpu_bdc_cast(r, dst, &batch, nullptr, nullptr, R_dtype, res.dtype,
                         RM_HALF_AWAY_FROM_ZERO);
    }
}

void nodechip_binary_shift_scale_local(local_addr_t A_addr, local_addr_t, local_addr_t R_addr,
                                       local_addr_t work_addr, const dim4 *A_shape, const dim4 *,
                                       int binary_type, int rshift, int, int C, int A_is_compact,
                                       int, int inversed, data_type_t A_dtype,
                                       data_type_t B_dtype, data_type_t R_dtype,
                                       round_mode_t round_mode, bool saturate) {
    if (!is_arith(binary_type) || qk_local::has_empty_extent(*A_shape)) return;
    // The constant is converted to B_dtype, which is also the type that result_of and the
    // operation see for it.
    const scalar_t c = qk_local::int32_const(C, B_dtype);
    const qk_local::bc_operand A(A_addr, *A_shape, A_dtype, A_is_compact != 0);
    const result_place res = result_of(binary_type, A_dtype, B_dtype, R_dtype);
    // The output's layout in the type that lands there.
    dim4 R_stride;
    const data_type_t out_dtype = res.in_output ? res.dtype : R_dtype;
    tpu_aligned_stride(&R_stride, tpu_npu_index(R_addr), A_shape, out_dtype);
    // The inversed flag picks C - A over A - C by choosing the instruction, so the arguments keep
    // their order below.
    auto op = binary_type == 0   ? tpu_bdc_int_add_C
              : binary_type == 2 ? tpu_bdc_int_mul_C
              : inversed         ? tpu_bdc_int_C_sub
                                 : tpu_bdc_int_sub_C;
    const int lanes = tpu_npu_num(), lane_bytes = tpu_local_mem_size_per_npu();
    const int A_es = A.elem_size(), R_es = tpu_data_type_size(out_dtype);
    // One operation covers at most 65535 channels. With c = 70000 the second chunk starts at k =
    // 65535 and has 4465 channels.
    constexpr int kMaxChunk = 65535;
    for (int n = 0; n < A_shape->n; n++) {
        for (int k = 0; k < A_shape->c; k += kMaxChunk) {
            const dim4 chunk = {1, std::min(kMaxChunk, A_shape->c - k), A_shape->h, A_shape->w};
            // A chunk may start in the middle of a lane row: with 64 lanes, k = 65535 is lane 63
            // of row 1023. The lane part is a byte offset across local memories, while batch and
            // row are counted in elements and scaled by the element size.
            const local_addr_t lane = (local_addr_t)((k % lanes) * lane_bytes);
            const int64_t row = k / lanes;
            const local_addr_t a =
                A_addr + lane + (local_addr_t)((n * (int64_t)A.stride.n + row * A.stride.c) * A_es);
            // R has strides and an element size of its own, since it may differ from A in type and
            // A may be compact.
            const local_addr_t r = R_addr + lane +
                                   (local_addr_t)((n * (int64_t)R_stride.n + row * R_stride.c) * R_es);
            const local_addr_t dst = res.in_output ? r : work_addr;
            op(dst, a, c, &chunk, nullptr, A.stride_arg(), res.dtype, A_dtype, B_dtype,
               qk_local::right_shift_field(rshift), round_mode, saturate);
            // The cast is done per chunk because the next chunk writes to the same work address.
            if (res.dtype != R_dtype)
                tpu_bdc_cast(r, dst, &chunk, nullptr, nullptr, R_dtype, res.dtype,
                             RM_HALF_AWAY_FROM_ZERO);
        }
    }
}

void nodechip_binary_shift_local(local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr,
                                 local_addr_t work_addr, const dim4 *A_shape, const dim4 *B_shape,
                                 int binary_type, int rshift, int B_is_const, int C,
                                 int A_is_compact, int B_is_compact, int inversed,
                                 data_type_t A_dtype, data_type_t B_dtype, data_type_t R_dtype,
                                 round_mode_t round_mode, bool saturate) {
    // With a constant, B_addr and B's shape play no part: A_shape fills the second shape argument,
    // which the scale form ignores.
    if (B_is_const) {
        nodechip_binary_shift_scale_local(A_addr, B_addr, R_addr, work_addr, A_shape, A_shape,
                                          binary_type, rshift, B_is_const, C, A_is_compact,
                                          B_is_compact, inversed, A_dtype, B_dtype, R_dtype,
                                          round_mode, saturate);
        return;
    }
    nodechip_binary_shift_tensor_local(A_addr, B_addr, R_addr, work_addr, A_shape, B_shape,
                                       binary_type, rshift, B_is_const, C, A_is_compact,
                                       B_is_compact, inversed, A_dtype, B_dtype, R_dtype,
                                       round_mode, saturate);
}
