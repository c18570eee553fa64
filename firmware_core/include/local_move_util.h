#ifndef LOCAL_MOVE_UTIL_H
#define LOCAL_MOVE_UTIL_H

// Shared steps of the data-movement local kernels: shapes from int arrays,
// unified addresses of lanes and channels, the check that holds whatever the
// assertion switch says, and the row copy of the nearest enlargement.
// Internal to the local kernels: nothing here is exported.

#include <stdint.h>

#include <algorithm>
#include <climits>

#include "common_def.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk_local {

inline dim4 dim4_of(const int *s) { return {s[0], s[1], s[2], s[3]}; }

inline int clamp_int(int64_t v) { return (int)std::clamp<int64_t>(v, INT_MIN, INT_MAX); }

// Unified-address distance of `lanes` lanes.
inline local_addr_t lanes_off(int lanes) {
    return (local_addr_t)lanes * (local_addr_t)tpu_local_mem_size_per_npu();
}

// Unified address of channel ch of a tensor at base (lane 0) with c stride cs.
inline local_addr_t channel_addr(local_addr_t base, int ch, int cs, data_type_t dtype) {
    const int npu = tpu_npu_num();
    return base + lanes_off(ch % npu) +
           (local_addr_t)((int64_t)(ch / npu) * cs * tpu_data_type_size(dtype));
}

// A check that guards a division: the request form while the assertion
// switch is on, the unconditional form with the same text while it is off.
using ::qk::check_always;
inline constexpr auto &refuse_always = ::qk::check_always;

// Copies `rows` runs of len elements from src to dst (one run per row
// block, run r at r x src_row / r x dst_row elements) for every n and c of
// the tensor whose strides str gives (its w stride must be 1). Runs longer
// than one command's w extent go in pieces.
void copy_rows_with_stride(local_addr_t dst, local_addr_t src, int n, int c, int rows, int len,
                           int src_row, int dst_row, const dim4 *str, data_type_t dtype);

}  // namespace qk_local

#endif
