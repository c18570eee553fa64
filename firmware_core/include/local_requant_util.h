#ifndef LOCAL_REQUANT_UTIL_H
#define LOCAL_REQUANT_UTIL_H

// The closing step shared by the integer requantisation and dequantisation
// kernels: a signed DT_INT32 work tensor plus an offset (one word per
// channel, or a constant), saturated into the output type. The integer add
// takes an unsigned result only from an unsigned operand, so an unsigned
// output takes the sum in DT_INT32 in the work tensor and a saturating cast.
// Internal to the local kernels: nothing here is exported.

#include "common_def.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_utils.h"

namespace qk_local {

// out = work + the offset tensor read with offset_stride.
inline void int32_add_into(local_addr_t out, local_addr_t work, local_addr_t offset,
                           const dim4 *offset_stride, const dim4 &s, data_type_t out_dt,
                           round_mode_t rm) {
    if (tpu_is_data_type_signed(out_dt)) {
        tpu_bdc_int_add(out, work, offset, &s, nullptr, nullptr, offset_stride, out_dt, DT_INT32,
                        DT_INT32, 0, rm, true);
        return;
    }
    tpu_bdc_int_add(work, work, offset, &s, nullptr, nullptr, offset_stride, DT_INT32, DT_INT32,
                    DT_INT32, 0, rm, true);
    tpu_bdc_cast(out, work, &s, nullptr, nullptr, out_dt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}

// out = (work + C) shifted by shift (left when positive).
inline void int32_add_C_into(local_addr_t out, local_addr_t work, int32_t C, signed char shift,
                             const dim4 &s, data_type_t out_dt, round_mode_t rm) {
    scalar_t c;
    c.s32 = C;
    if (tpu_is_data_type_signed(out_dt)) {
        tpu_bdc_int_add_C(out, work, c, &s, nullptr, nullptr, out_dt, DT_INT32, DT_INT32, shift,
                          rm, true);
        return;
    }
    tpu_bdc_int_add_C(work, work, c, &s, nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, shift,
                      rm, true);
    tpu_bdc_cast(out, work, &s, nullptr, nullptr, out_dt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}

}  // namespace qk_local

#endif
