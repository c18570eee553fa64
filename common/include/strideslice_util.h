#ifndef STRIDESLICE_UTIL_H
#define STRIDESLICE_UTIL_H

// Output shape of a strided slice, shared by the global strided-slice layer
// and the local kernel. Per axis i of dims, with extent S:
//   begin = 0 when bit i of begin_mask is set, else begin[i] (+ S when < 0);
//   end   = S when bit i of end_mask is set, else end[i] (+ S when <= 0, so an
//           end of 0 means the whole axis);
//   count = 0 when end == begin, else (end - begin - 1) / stride + 1;
//   an axis whose count is 1 gets stride 1 and end = begin + 1.
// The start offset returned is the element index of the begin corner in the
// dense input, ((b0 x S1 + b1) x S2 + b2) ... A begin below 0 or an end past
// the extent after these rules is refused, not clamped.

#include <stdint.h>

#include "qk_fatal.h"

namespace qk_strideslice {
inline constexpr const char *kPath = "common/include/strideslice_util";
inline constexpr const char *kFunc = "get_strideslice_output_shape";
}  // namespace qk_strideslice

// begin_index, end_index, strides and out_shape receive dims entries each.
inline int64_t get_strideslice_output_shape(const int *in_shape, int dims, int begin_mask,
                                            int end_mask, const int *begin, const int *end,
                                            const int *strides_orig, int *begin_index,
                                            int *end_index, int *strides, int *out_shape) {
    using namespace qk_strideslice;
    for (int i = 0; i < dims; i++) {
        if (in_shape[i] < 0) qk::fatal_assert(kPath, kFunc, __LINE__, "in_shape[i] >= 0", "none.");
        if (strides_orig[i] <= 0)
            qk::fatal_assert(kPath, kFunc, __LINE__, "strides_orig[i] > 0", "none.");
    }
    int64_t b[32], e[32];  // dims never exceeds the masks' 32 bits
    for (int i = 0; i < dims && i < 32; i++) {
        const int64_t S = in_shape[i];
        b[i] = (begin_mask >> i & 1) ? 0 : (int64_t)begin[i] + (begin[i] < 0 ? S : 0);
        e[i] = (end_mask >> i & 1) ? S : (int64_t)end[i] + (end[i] <= 0 ? S : 0);
        if (e[i] < b[i]) qk::fatal_assert(kPath, kFunc, __LINE__, "end >= begin", "none.");
        // A slice reaching outside the axis would copy bytes of some other
        // tensor (or none at all): refused.
        if (b[i] < 0 || e[i] > S)
            qk::fatal_assert(kPath, kFunc, __LINE__, "0 <= begin && end <= in_shape[i]", "none.");
    }
    int64_t offset = 0;
    for (int i = 0; i < dims && i < 32; i++) {
        begin_index[i] = (int)b[i];
        end_index[i] = (int)e[i];
        if (!(end_index[i] >= begin_index[i]))
            qk::fatal_assert(kPath, kFunc, __LINE__, "end_index[i] >= begin_index[i]", "none.");
        strides[i] = strides_orig[i];
        const int64_t count = e[i] == b[i] ? 0 : (e[i] - b[i] - 1) / strides[i] + 1;
        out_shape[i] = (int)count;
        if (count == 1) {
            strides[i] = 1;
            end_index[i] = begin_index[i] + 1;
        }
        // Wraps like an address instead of overflowing.
        offset = (int64_t)((uint64_t)offset * (uint64_t)in_shape[i] + (uint64_t)b[i]);
    }
    return offset;
}

#endif
