#ifndef QK_SHORT_COPY_H
#define QK_SHORT_COPY_H

// Copies of runs a few elements long (the rows of strided views, the runs of
// interleaved moves) without a library call: up to 32 bytes by two
// overlapping loads and stores of one width, longer runs by memcpy. The
// ranges must not overlap.

#include <stdint.h>
#include <string.h>

namespace qk {

template <typename U>
inline void copy_ends(uint8_t *d, const uint8_t *s, size_t n) {
    U head, tail;
    memcpy(&head, s, sizeof(U));
    memcpy(&tail, s + n - sizeof(U), sizeof(U));
    memcpy(d, &head, sizeof(U));
    memcpy(d + n - sizeof(U), &tail, sizeof(U));
}

struct bytes16 {
    uint64_t lo, hi;
};

inline void copy_short(uint8_t *d, const uint8_t *s, size_t n) {
    if (n > 32) {
        memcpy(d, s, n);
    } else if (n >= 16) {
        copy_ends<bytes16>(d, s, n);
    } else if (n >= 8) {
        copy_ends<uint64_t>(d, s, n);
    } else if (n >= 4) {
        copy_ends<uint32_t>(d, s, n);
    } else if (n >= 2) {
        copy_ends<uint16_t>(d, s, n);
    } else if (n == 1) {
        *d = *s;
    }
}

}  // namespace qk

#endif
