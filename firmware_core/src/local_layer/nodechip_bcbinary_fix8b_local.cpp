// Integer tensor op tensor with broadcast: each operand scaled by its
// multiplier (and right shift, where the operation cannot apply it) into a
// 16-bit copy in the work buffer, size-1 dimensions broadcast in place, the
// result formed in the output type or in the work buffer and cast.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_bcbinary_fix8b_local";

namespace {

using qk_local::bc_operand;

constexpr qk_local::bc_checks kChecks = {
    QK_SRC_PATH,
    "nodechip_bcbinary_fix8b_local",
    158,
    202,
    224,
    229,
    "inA_shape.c == 1 && \"broadcast shape must be 1\"",
    "inB_shape.c == 1 && \"broadcast shape must be 1\"",
    "((int*)&inA_shape)[i] == 1 && \"broadcast shape must be 1\"",
    "((int*)&inB_shape)[i] == 1 && \"broadcast shape must be 1\"",
};


bool is_arith(int binary_type) { return binary_type >= BINARY_ADD && binary_type <= BINARY_MUL; }

// op x scale >> pre_shift into dst as a 16-bit copy (signed when the operand
// or the multiplier is); the operand then lives there, aligned.
void prescale(bc_operand &op, int scale, int pre_shift, local_addr_t dst) {
    const bool neg = scale < 0;
    const data_type_t C_dtype = neg ? DT_INT8 : DT_UINT8;
    const data_type_t to = tpu_is_data_type_signed(op.dtype) || neg ? DT_INT16 : DT_UINT16;
    const signed char shift = qk_local::right_shift_field(pre_shift);
    tpu_bdc_int_mul_C(dst, op.addr, qk_local::int32_const(scale, C_dtype), &op.shape, nullptr,
                      op.stride_arg(), to, op.dtype, C_dtype, shift, RM_HALF_UP, true);
    op.addr = dst;
    op.dtype = to;
    op.set_layout(false);
}

// R (aligned, R_dtype) = A op B, the arithmetic codes shifted right by
// shift; false for a code outside the table.
bool general_binary_int(local_addr_t R, const bc_operand &A, const bc_operand &B,
                        const dim4 *shape, int binary_type, data_type_t R_dtype, int shift) {
    const dim4 *As = A.stride_arg(), *Bs = B.stride_arg();
    switch (binary_type) {
    case BINARY_ADD:
    case BINARY_SUB:
    case BINARY_MUL: {
        auto op = binary_type == BINARY_ADD   ? tpu_bdc_int_add
                  : binary_type == BINARY_SUB ? tpu_bdc_int_sub
                                              : tpu_bdc_int_mul;
        op(R, A.addr, B.addr, shape, nullptr, As, Bs, R_dtype, A.dtype, B.dtype,
           qk_local::right_shift_field(shift), RM_HALF_UP, true);
        return true;
    }
    case BINARY_MAX:
    case BINARY_MIN:
        QK_REQ_ASSERT_AT(R_dtype == A.dtype && R_dtype == B.dtype, "general_binary_int", 51,
                         "res_dtype == A_dtype && res_dtype == B_dtype && \"min/max must have "
                         "same data type\"");
        (binary_type == BINARY_MAX ? tpu_bdc_max : tpu_bdc_min)(R, A.addr, B.addr, shape, nullptr,
                                                                As, Bs, R_dtype);
        return true;
    default: break;
    }
    const qk_local::cmp_fn cmp = qk_local::compare_of(binary_type);
    if (cmp) {
        QK_REQ_ASSERT_AT(A.dtype == B.dtype, "general_binary_int", 35,
                         "A_dtype == B_dtype && \"cmp op input data type must be same\"");
        cmp(R, A.addr, B.addr, qk_local::int_true(R_dtype), shape, nullptr, As, Bs, R_dtype,
            A.dtype);
        return true;
    }
    QK_REQ_ASSERT_AT(false, "general_binary_int", 63, "0 && \"not supported binary type\"");
    return false;
}

}  // namespace

void nodechip_bcbinary_fix8b_local(local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr,
                                   local_addr_t buffer_addr, const dim4 *A_shape,
                                   const dim4 *B_shape, int A_rshift, int B_rshift, int A_scale,
                                   int B_scale, int binary_type, data_type_t A_dtype,
                                   data_type_t B_dtype, data_type_t R_dtype, int A_is_compact,
                                   int B_is_compact, int if_relu, int relu_upper_limit) {
    if (qk_local::has_empty_extent(*A_shape) || qk_local::has_empty_extent(*B_shape)) return;
    const dim4 out = qk_local::max_shape(*A_shape, *B_shape);
    bc_operand A(A_addr, *A_shape, A_dtype, A_is_compact != 0);
    bc_operand B(B_addr, *B_shape, B_dtype, B_is_compact != 0);

    // Where the right shifts go: into the pre-scaling or into the operation.
    const int A_size = tpu_data_type_size(A_dtype), B_size = tpu_data_type_size(B_dtype);
    int A_pre = A_rshift, B_pre = B_rshift, final_shift = 0;
    if (A_size == 1 && B_size == 2) {
        A_pre = 0;
        final_shift = A_rshift;
    } else if (A_size == 2 && B_size == 1) {
        B_pre = 0;
        final_shift = B_rshift;
    } else if (A_size == 1 && B_size == 1 && binary_type == BINARY_MUL) {
        A_pre = B_pre = 0;
        // Wrapped: the shift field takes the low byte of the sum.
        final_shift = (int)((unsigned)A_rshift + (unsigned)B_rshift);
    }

    local_addr_t B_dst = buffer_addr;
    if (A_scale != 1 || A_pre != 0) {
        prescale(A, A_scale, A_pre, buffer_addr);
        B_dst = buffer_addr + (local_addr_t)((int64_t)A.stride.n * A.shape.n * 2);
    }
    if (B_scale != 1 || B_pre != 0) prescale(B, B_scale, B_pre, B_dst);

    qk_local::broadcast_operands(A, B, out, true, 0, kChecks);

    // The result's type and place.
    data_type_t res_dtype = R_dtype;
    local_addr_t res_addr = R_addr;
    const bool any_signed = tpu_is_data_type_signed(A.dtype) || tpu_is_data_type_signed(B.dtype);
    if (!any_signed || tpu_is_data_type_signed(R_dtype) || !is_arith(binary_type)) {
        if ((binary_type == BINARY_MAX || binary_type == BINARY_MIN) && A.dtype == B.dtype &&
            A.dtype != R_dtype) {
            res_dtype = A.dtype;
            res_addr = buffer_addr;
        }
    } else {
        res_dtype = DT_INT16;
        res_addr = buffer_addr;
    }

    if (!general_binary_int(res_addr, A, B, &out, binary_type, res_dtype, final_shift)) return;
    if (res_dtype != R_dtype)
        tpu_bdc_cast(R_addr, res_addr, &out, nullptr, nullptr, R_dtype, res_dtype,
                     RM_HALF_AWAY_FROM_ZERO);
    if (if_relu) qk_local::int_relu_limit(R_addr, out, R_dtype, relu_upper_limit);
}
