// The fatal-check kit and the stack printer.
#include "qk_fatal.h"

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxFrames = 10;

void print_info_line(const char *info_fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), info_fmt, ap);
    size_t n = strlen(buf);
    printf("ASSERT info: %s", buf);
    if (n == 0 || buf[n - 1] != '\n') putchar('\n');
}

// The first thread to fail reports and ends the process; another thread
// failing meanwhile waits here for that exit, so two reports never
// interleave and exit never runs twice. The lock is never released nor
// destroyed.
void enter_fatal() {
    static std::mutex *const gate = new std::mutex;
    thread_local bool held = false;
    if (held) return;
    gate->lock();
    held = true;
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
    enter_fatal();
    fflush(stdout);
    __print_trace();
    fflush(stdout);
    exit(status);
}

void fatal_assert(const char *path, const char *func, int line, const char *expr,
                  const char *info_fmt, ...) {
    enter_fatal();
    printf("ASSERT %s: %s: %d: %s\n", path, func, line, expr);
    va_list ap;
    va_start(ap, info_fmt);
    print_info_line(info_fmt, ap);
    va_end(ap);
    fatal_exit(-1);
}

void fatal_assert_fs(const char *path, const char *func, int line, const char *expr,
                     const char *info_fmt, ...) {
    enter_fatal();
    printf("ASSERT_FS %s: %s: %d: %s\n", path, func, line, expr);
    va_list ap;
    va_start(ap, info_fmt);
    print_info_line(info_fmt, ap);
    va_end(ap);
    fatal_exit(-1);
}

void fatal_request_unprefixed(const char *path, int line, const char *func, const char *expr) {
    enter_fatal();
    printf("%s:%d: %s: Assertion \"%s\" failed.\n", path, line, func, expr);
    fatal_exit(233);
}

void fatal_request(const char *path, int line, const char *func, const char *expr) {
    enter_fatal();
    printf("[ERR] ");
    fatal_request_unprefixed(path, line, func, expr);
}

}  // namespace qk
