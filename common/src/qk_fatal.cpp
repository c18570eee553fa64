// The fatal-check kit and the stack printer.
#include "qk_fatal.h"

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFrames = 10;

void print_info_line(const char *info_fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), info_fmt, ap);
    size_t n = strlen(buf);
    printf("ASSERT info: %s", buf);
    if (n == 0 || buf[n - 1] != '\n') putchar('\n');
}

}  // namespace

extern "C" void __print_trace(void) {
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    printf("Obtained %d stack frames.\n", n);
    char **symbols = backtrace_symbols(frames, n);
    if (symbols) {
        for (int i = 0; i < n; i++) printf("%s\n", symbols[i]);
        free(symbols);
    }
    fflush(stdout);
}

namespace qk {

void fatal_exit(int status) {
    fflush(stdout);
    __print_trace();
    fflush(stdout);
    exit(status);
}

void fatal_assert(const char *path, const char *func, int line, const char *expr,
                  const char *info_fmt, ...) {
    printf("ASSERT %s: %s: %d: %s\n", path, func, line, expr);
    va_list ap;
    va_start(ap, info_fmt);
    print_info_line(info_fmt, ap);
    va_end(ap);
    fatal_exit(-1);
}

void fatal_assert_fs(const char *path, const char *func, int line, const char *expr,
                     const char *info_fmt, ...) {
    printf("ASSERT_FS %s: %s: %d: %s\n", path, func, line, expr);
    va_list ap;
    va_start(ap, info_fmt);
    print_info_line(info_fmt, ap);
    va_end(ap);
    fatal_exit(-1);
}

void fatal_request_unprefixed(const char *path, int line, const char *func, const char *expr) {
    printf("%s:%d: %s: Assertion \"%s\" failed.\n", path, line, func, expr);
    fatal_exit(233);
}

void fatal_request(const char *path, int line, const char *func, const char *expr) {
    printf("[ERR] ");
    fatal_request_unprefixed(path, line, func, expr);
}

}  // namespace qk
