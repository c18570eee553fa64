#ifndef FIRMWARE_COMMON_INLINE_H
#define FIRMWARE_COMMON_INLINE_H

// Small inline helpers of the firmware.

#include <stdint.h>

#include "qk_fatal.h"

// Cache maintenance of an area of global memory the firmware wrote for the
// host. The model has no cache; what stays is the chip's precondition that
// the area starts on a 64-byte line.
static inline void flush_cache(uint64_t address, uint64_t size) {
    (void)size;
    if (__builtin_expect(address % 64 != 0, 0))
        ::qk::fatal_assert("qet9k/firmware_base/include/firmware_common_inline", "flush_cache",
                           __LINE__, "address % 64 == 0", "none.");
}

#endif
