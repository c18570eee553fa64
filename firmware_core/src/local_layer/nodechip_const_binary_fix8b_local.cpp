// Integer tensor op constant: the tensor scaled by its multiplier into a
// 16-bit copy when the multiplier is not 1, the operation shifted right, the
// result formed in the output type or in 16 bits and cast.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

// Works in up to three stages: an optional scaling, the operation, and a cast where the result was
// formed in another type. After scaling, A_addr and A_dtype describe the buffer copy, so the later
// stages need not know whether it ran. The same buffer can then take the intermediate result,
// which overwrites the scaled tensor in place. Relu with its limit runs last, on the output.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_const_binary_fix8b_local";

void nodechip_const_binary_fix8b_local(local_addr_t A_addr, local_addr_t R_addr,
                                       local_addr_t buffer_addr, const dim4 *shape, int rshift,
                                       int scale, int C, int inversed, int binary_type,
                                       data_type_t A_dtype, data_type_t C_dtype,
                                       data_type_t R_dtype, int if_relu, int relu_upper_limit) {
    if (qk_local::has_empty_extent(*shape)) return;
    const signed char shift = qk_local::right_shift_field(rshift);
    if (scale != 1) {
        // A negative multiplier makes the copy signed even for an unsigned tensor: 200 x -3 = -600
        // needs DT_INT16, while 200 x 3 = 600 goes to DT_UINT16.
        const bool neg = scale < 0;
        const data_type_t scale_dtype = neg ? DT_INT8 : DT_UINT8;
        const data_type_t to = tpu_is_data_type_signed(A_dtype) || neg ? DT_INT16 : DT_UINT16;
        tpu_bdc_int_mul_C(buffer_addr, A_addr, qk_local::int32_const(scale, scale_dtype), shape,
                          nullptr, nullptr, to, A_dtype, scale_dtype, 0, RM_HALF_UP, true);
        A_addr = buffer_addr;
        A_dtype = to;
    }
    scalar_t c;
    c.s32 = C;
    if (C_dtype != DT_UINT32) c = qk_local::int32_const(C, C_dtype);

    switch (binary_type) {
    case BINARY_ADD:
    case BINARY_SUB:
    case BINARY_MUL: {
        data_type_t res_dtype = R_dtype;
        local_addr_t res_addr = R_addr;
        // These cases form the result in DT_INT16; when the output is DT_INT16 itself, it is
        // written directly and the cast below is skipped.
        if (if_relu || (tpu_is_data_type_signed(A_dtype) && !tpu_is_data_type_signed(R_dtype))) {
            res_dtype = DT_INT16;
            res_addr = R_dtype == DT_INT16 ? R_addr : buffer_addr;
        }
        // Of the three, only subtraction depends on the operand order: with A = 3 and C = 10,
        // inversed gives 7 and otherwise -7, before the shift.
        auto op = binary_type == BINARY_ADD   ? tpu_bdc_int_add_C
                  : binary_type == BINARY_MUL ? tpu_bdc_int_mul_C
                  : inversed                  ? tpu_bdc_int_C_sub
                                              : tpu_bdc_int_sub_C;
        // With a right shift of 2, 100 + 50 = 150 gives 37.5, which rounds up to 38.
        op(res_addr, A_addr, c, shape, nullptr, nullptr, res_dtype, A_dtype, C_dtype, shift,
           RM_HALF_UP, true);
        if (res_dtype != R_dtype)
            tpu_bdc_cast(R_addr, res_addr, shape, nullptr, nullptr, R_dtype, res_dtype,
                         RM_HALF_AWAY_FROM_ZERO);
        break;
    }
    case BINARY_MAX:
    case BINARY_MIN: {
        // These commands take one type for both tensor and result, so a result of another size is
        // formed in the buffer and cast.
        const bool same_size = tpu_data_type_size(A_dtype) == tpu_data_type_size(R_dtype);
        const local_addr_t dst = same_size ? R_addr : buffer_addr;
        (binary_type == BINARY_MAX ? tpu_bdc_int_max_C : tpu_bdc_int_min_C)(
            dst, A_addr, c, shape, nullptr, nullptr, A_dtype, shift, RM_HALF_UP);
        if (!same_size)
            tpu_bdc_cast(R_addr, dst, shape, nullptr, nullptr, R_dtype, A_dtype,
                         RM_HALF_AWAY_FROM_ZERO);
        break;
    }
    default:
        if (const qk_local::cmp_C_fn cmp = qk_local::compare_C_of(binary_type)) {
            // The constant is passed as the right operand, so a swapped comparison is refused.
            QK_REQ_ASSERT_AT(inversed == 0, "nodechip_const_binary_fix8b_local", 82,
                             "inversed == 0");
            cmp(R_addr, A_addr, c, qk_local::int_true(R_dtype), shape, nullptr, nullptr, R_dtype,
                A_dtype);
        } else {
            QK_REQ_ASSERT_AT(false, "nodechip_const_binary_fix8b_local", 124,
                             "0 && \"not supported binary type\"");
        }
        break;
    }
    if (if_relu) qk_local::int_relu_limit(R_addr, *shape, R_dtype, relu_upper_limit);
}
