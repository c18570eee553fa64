#ifndef QK_TESTS_HOST_DIM4_INDEX_H
#define QK_TESTS_HOST_DIM4_INDEX_H

// Dense n, c, h, w indexing of a dim4 for the plain references of the
// data-movement tests: the element count, the position of an element and a
// walk over every index in n, c, h, w order.

#include <stddef.h>

#include "common_def.h"

namespace qk_local_test {

inline size_t count_of(const dim4 &s) { return (size_t)s.n * s.c * s.h * s.w; }
inline size_t at(const dim4 &s, int n, int c, int h, int w) {
    return (((size_t)n * s.c + c) * s.h + h) * s.w + w;
}

// Calls f(n, c, h, w) for every index of the shape, in n, c, h, w order.
template <typename F>
void for_each_index(const dim4 &s, F f) {
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++)
            for (int h = 0; h < s.h; h++)
                for (int w = 0; w < s.w; w++) f(n, c, h, w);
}

}  // namespace qk_local_test

#endif
