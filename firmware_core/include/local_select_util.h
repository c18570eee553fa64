#ifndef LOCAL_SELECT_UTIL_H
#define LOCAL_SELECT_UTIL_H

// Operands of the fused compare-and-select operations and the steps the
// element-wise local kernels build from them. Internal to the local kernels.

#include "common_def.h"
#include "tpu_bdc_eltwise.h"

namespace qk_local {

inline select_operand_t tensor_opd(local_addr_t addr) { return select_operand_t{0, addr}; }
inline select_operand_t const_opd(scalar_t c) { return select_operand_t{1, c.u32}; }

// A per-channel operand (one value per channel, compact): stride n 0, c 1,
// h 0, w 0.
inline constexpr dim4 kPerChannelStride = {0, 1, 0, 0};

// out = in > 0 ? in : out, in dtype.
inline void keep_positive(local_addr_t out, local_addr_t in, const dim4 &shape,
                          data_type_t dtype) {
    const select_operand_t x = tensor_opd(in), zero = const_opd(scalar_t{}),
                           y = tensor_opd(out);
    tpu_bdc_greater_select(out, &x, &zero, &x, &y, &shape, dtype, dtype);
}

}  // namespace qk_local

#endif
