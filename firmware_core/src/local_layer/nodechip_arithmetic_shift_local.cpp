// Arithmetic shift of a tensor by a constant or by one shift per channel,
// computed in 32 bits in the work area and cast to the output type.
#include <climits>

#include "local_binary_util.h"
#include "nodechip_shift.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

void nodechip_arithmetic_shift_local(local_addr_t A_addr, local_addr_t B_addr,
                                     local_addr_t R_addr, local_addr_t work_addr,
                                     const int *shape, int dims, int shift_is_tensor,
                                     signed char shift_C, data_type_t A_dtype,
                                     data_type_t B_dtype, data_type_t R_dtype,
                                     qk_round_mode_t round_code) {
    const round_mode_t rm = tpu_round_mode_convert(round_code);
    // n, c, h from the first three entries; w the product of the rest. A w
    // past the int range is kept out of range for the operations to refuse.
    int64_t w = 1;
    for (int i = 3; i < dims; i++) w = std::clamp<int64_t>(w * shape[i], INT_MIN, INT_MAX);
    const dim4 s = {dims > 0 ? shape[0] : 1, dims > 1 ? shape[1] : 1, dims > 2 ? shape[2] : 1,
                    (int)w};
    if (qk_local::has_empty_extent(s)) return;

    const data_type_t work_dtype = tpu_is_data_type_signed(A_dtype) ? DT_INT32 : DT_UINT32;
    local_addr_t src = A_addr;
    data_type_t src_dtype = A_dtype;
    if (tpu_data_type_size(A_dtype) != 4) {
        tpu_bdc_cast(work_addr, A_addr, &s, nullptr, nullptr, work_dtype, A_dtype,
                     RM_HALF_AWAY_FROM_ZERO);
        src = work_addr;
        src_dtype = work_dtype;
    }
    if (shift_is_tensor) {
        const dim4 per_channel = {0, 1, 0, 0};
        tpu_bdc_arithmetic_shift(work_addr, src, B_addr, &s, nullptr, nullptr, &per_channel,
                                 work_dtype, src_dtype, B_dtype, rm);
    } else {
        tpu_bdc_arithmetic_shift_C(work_addr, src, shift_C, &s, nullptr, nullptr, work_dtype,
                                   src_dtype, rm);
    }
    tpu_bdc_cast(R_addr, work_addr, &s, nullptr, nullptr, R_dtype, work_dtype,
                 RM_HALF_AWAY_FROM_ZERO);
}
