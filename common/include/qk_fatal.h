#ifndef QK_FATAL_H
#define QK_FATAL_H

// The fatal-check kit: every fatal message of the system goes through here.
//
// Each source file defines its printed path once, before using the macros:
//     static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_memory";
//
// Forms:
//  - request style (under the assertion switch):
//        [ERR] path:line: func: Assertion "expr" failed.
//    stack, exit 233.
//  - unconditional:
//        ASSERT path: func: line: expr
//        ASSERT info: <info>           ("none." when there is nothing to add)
//    stack, exit -1.
//  - DMA-encoder form (under the assertion switch): as the unconditional one
//    but "ASSERT_FS", exit -1.
// The info text always ends its line: a newline is added when the formatted
// text does not end with one (a text ending "\n\n" keeps its blank line).

#include "qk_export.h"

QK_EXTERN_C_BEGIN
QK_EXPORT void __print_trace(void);
QK_EXPORT int get_atomic_cmodel_assert_enable(void);
QK_EXPORT void allow_atomic_cmodel_assert(void);
QK_EXPORT void forbid_atomic_cmodel_assert(void);
QK_EXTERN_C_END

namespace qk {

// Unconditional form; pass "none." when there is nothing to add.
[[noreturn]] void fatal_assert(const char *path, const char *func, int line, const char *expr,
                               const char *info_fmt, ...)
    __attribute__((format(printf, 5, 6)));

// DMA-encoder form.
[[noreturn]] void fatal_assert_fs(const char *path, const char *func, int line, const char *expr,
                                  const char *info_fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Request style: "[ERR] " + assertion line, stack, exit 233.
[[noreturn]] void fatal_request(const char *path, int line, const char *func, const char *expr);

// Request style for checks that print their own "[ERR] ..." line first:
// the assertion line without a second prefix, stack, exit 233.
[[noreturn]] void fatal_request_unprefixed(const char *path, int line, const char *func,
                                           const char *expr);

// Flushes standard output, prints the stack and exits with the status.
[[noreturn]] void fatal_exit(int status);

}  // namespace qk

// Unconditional check; the expression text is the C++ expression.
#define QK_ASSERT(cond)                                                                  \
    do {                                                                                 \
        if (__builtin_expect(!(cond), 0))                                                \
            ::qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, #cond, "none.");         \
    } while (0)

// Unconditional check with a formatted info line.
#define QK_ASSERT_INFO(cond, ...)                                                        \
    do {                                                                                 \
        if (__builtin_expect(!(cond), 0))                                                \
            ::qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, #cond, __VA_ARGS__);     \
    } while (0)

// Unconditional check whose printed function, line and expression are given
// explicitly (the system's own text where it differs from the C++ code).
// Pass __LINE__ as line where the system fixes none; info is a format ("none.").
#define QK_ASSERT_AT(cond, func, line, expr, ...)                                        \
    do {                                                                                 \
        if (__builtin_expect(!(cond), 0))                                                \
            ::qk::fatal_assert(QK_SRC_PATH, func, line, expr, __VA_ARGS__);              \
    } while (0)

// Request-style check under the assertion switch.
#define QK_REQ_ASSERT(cond)                                                              \
    do {                                                                                 \
        if (get_atomic_cmodel_assert_enable() && __builtin_expect(!(cond), 0))           \
            ::qk::fatal_request(QK_SRC_PATH, __LINE__, __func__, #cond);                 \
    } while (0)

#define QK_REQ_ASSERT_AT(cond, func, line, expr)                                         \
    do {                                                                                 \
        if (get_atomic_cmodel_assert_enable() && __builtin_expect(!(cond), 0))           \
            ::qk::fatal_request(QK_SRC_PATH, line, func, expr);                          \
    } while (0)

// DMA-encoder check under the assertion switch.
#define QK_ASSERT_FS(cond, ...)                                                          \
    do {                                                                                 \
        if (get_atomic_cmodel_assert_enable() && __builtin_expect(!(cond), 0))           \
            ::qk::fatal_assert_fs(QK_SRC_PATH, __func__, __LINE__, #cond, __VA_ARGS__);  \
    } while (0)

#endif
