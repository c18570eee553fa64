// 8-bit multiply by a constant with a right shift: the product saturated to
// 8 bits (or formed in 16 bits for an unsigned output of signed operands)
// and cast to the output type.
#include "local_binary_util.h"
#include "nodechip_shift.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

void nodechip_mulshift_fix8b_local(local_addr_t input_addr, local_addr_t work_addr,
                                   local_addr_t output_addr, const dim4 *shape, int multiplier,
                                   int rshift, data_type_t input_dtype,
                                   data_type_t multiplier_dtype, data_type_t output_dtype,
                                   round_mode_t round_mode) {
    if (qk_local::has_empty_extent(*shape)) return;
    scalar_t m;
    m.s32 = multiplier;
    const signed char shift = (signed char)-(int64_t)rshift;  // INT32_MIN included
    const bool signed_operand =
        tpu_is_data_type_signed(input_dtype) || tpu_is_data_type_signed(multiplier_dtype);
    if (tpu_is_data_type_signed(output_dtype) || !signed_operand) {
        // The product saturates to 8 bits. A wider output takes it through
        // the work area: a cast cannot widen in place.
        const data_type_t res = signed_operand ? DT_INT8 : DT_UINT8;
        const local_addr_t dst = res == output_dtype ? output_addr : work_addr;
        tpu_bdc_int_mul_C(dst, input_addr, m, shape, nullptr, nullptr, res, input_dtype,
                          multiplier_dtype, shift, round_mode, true);
        if (res != output_dtype)
            tpu_bdc_cast(output_addr, dst, shape, nullptr, nullptr, output_dtype, res,
                         RM_HALF_AWAY_FROM_ZERO);
        return;
    }
    tpu_bdc_int_mul_C(work_addr, input_addr, m, shape, nullptr, nullptr, DT_INT16, input_dtype,
                      multiplier_dtype, shift, round_mode, true);
    tpu_bdc_cast(output_addr, work_addr, shape, nullptr, nullptr, output_dtype, DT_INT16,
                 RM_HALF_AWAY_FROM_ZERO);
}
