#ifndef QK_CHECK_H
#define QK_CHECK_H

// Checks of the fatal-check kit whose printed path, function, line and text
// the caller hands over (a helper checking in its caller's name, or a text
// that differs from the C++ expression). The forms are those of qk_fatal.h.

#include "qk_fatal.h"

namespace qk {

// Kept whatever the assertion switch: with the switch on it fails in the
// request form ("[ERR] ...", exit 233), with the switch off in the
// unconditional form with the same text ("ASSERT ...", "ASSERT info: none.").
inline void check_always(bool ok, const char *path, const char *func, int line, const char *expr) {
    if (__builtin_expect(ok, 1)) return;
    if (get_atomic_cmodel_assert_enable()) fatal_request(path, line, func, expr);
    fatal_assert(path, func, line, expr, "none.");
}

// Request form under the assertion switch. Returns ok: false when the check
// fails with the switch off, so that a caller can still refuse its plan.
inline bool check_request(bool ok, const char *path, const char *func, int line,
                          const char *expr) {
    if (__builtin_expect(ok, 1)) return true;
    if (get_atomic_cmodel_assert_enable()) fatal_request(path, line, func, expr);
    return false;
}

// Unconditional form with nothing to add ("ASSERT info: none.").
inline void check_assert(bool ok, const char *path, const char *func, int line, const char *expr) {
    if (__builtin_expect(!ok, 0)) fatal_assert(path, func, line, expr, "none.");
}

}  // namespace qk

#endif
