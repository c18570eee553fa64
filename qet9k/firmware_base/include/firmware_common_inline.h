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

// The kernel interface's cache maintenance works on whole 64-byte lines:
// size and address must both be multiples of 64, size checked first. The
// model has no cache, so the checks are all that remains.
static inline void cache_lines_check(const char *func, uint64_t address, uint64_t size) {
    if (__builtin_expect(size % 64 != 0, 0))
        ::qk::fatal_assert("qet9k/firmware_base/include/firmware_common_inline", func, __LINE__,
                           "size % 64 == 0", "none.");
    if (__builtin_expect(address % 64 != 0, 0))
        ::qk::fatal_assert("qet9k/firmware_base/include/firmware_common_inline", func, __LINE__,
                           "address % 64 == 0", "none.");
}

// Writes processor-side changes of whole lines back to global memory.
static inline void flush_cache_lines(uint64_t address, uint64_t size) {
    cache_lines_check("flush_cache", address, size);
}

// Makes later processor reads of whole lines see global memory.
static inline void invalidate_cache(uint64_t address, uint64_t size) {
    cache_lines_check("invalidate_cache", address, size);
}

#endif
