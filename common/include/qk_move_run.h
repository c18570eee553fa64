#ifndef QK_MOVE_RUN_H
#define QK_MOVE_RUN_H

// memmove's result for any two runs of bytes. Runs that do not overlap go
// through memcpy: under the address sanitizer memcpy reaches the C library's
// copy while memmove moves byte by byte, which made every large move of the
// models many times slower there. Only overlapping runs take memmove.

#include <stdint.h>
#include <string.h>

namespace qk {

inline void move_run(void *dst, const void *src, size_t n) {
    const uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    if (d - s >= n && s - d >= n) {
        memcpy(dst, src, n);
        return;
    }
    memmove(dst, src, n);
}

}  // namespace qk

#endif
