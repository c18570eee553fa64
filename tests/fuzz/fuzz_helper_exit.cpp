// A tiny program that ends in the way its argument names, for the tests of
// the fuzz driver's verdicts: through each of the system's fatal forms, by a
// signal, with a sanitizer report, silently with a status, or not at all.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "tests/fuzz/fuzz_helper_exit";

#if defined(__SANITIZE_ADDRESS__)
#define QK_HELPER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_HELPER_ASAN 1
#endif
#endif
#ifndef QK_HELPER_ASAN
#define QK_HELPER_ASAN 0
#endif

namespace {

// One byte past a heap block: an AddressSanitizer report under the asan
// build; elsewhere the report is printed as the sanitizer prints it.
int heap_overflow() {
    if (QK_HELPER_ASAN) {
        volatile char *p = (volatile char *)malloc(16);
        volatile int at = 16;
        const int v = p[at];
        free((void *)p);
        return v;
    }
    fprintf(stderr,
            "=================================================================\n"
            "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000020 "
            "at pc 0x55d0c0a1b2c3 bp 0x7ffd1e2f3a40 sp 0x7ffd1e2f3a38\n"
            "READ of size 1 at 0x602000000020 thread T0\n"
            "    #0 0x55d0c0a1b2c2 in heap_overflow tests/fuzz/fuzz_helper_exit.cpp:32\n"
            "SUMMARY: AddressSanitizer: heap-buffer-overflow tests/fuzz/fuzz_helper_exit.cpp:32 "
            "in heap_overflow\n"
            "==4242==ABORTING\n");
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "clean";
    printf("helper: %s\n", mode);
    if (!strcmp(mode, "request")) qk::fatal_request(QK_SRC_PATH, 61, "main", "mode == 1");
    if (!strcmp(mode, "assert")) qk::fatal_assert(QK_SRC_PATH, "main", 62, "p != NULL", "none.");
    if (!strcmp(mode, "assert_fs"))
        qk::fatal_assert_fs(QK_SRC_PATH, "main", 63, "dst_addr % 64 == 0", "dst_addr = 0x%x", 5);
    if (!strcmp(mode, "fw_err_assert")) {
        printf("[FW ERR] qefw: api size  = 0x%x is too large than max size!\n", 0x400);
        qk::fatal_assert(QK_SRC_PATH, "copy_message_from_sharemem", 66, "0", "none.");
    }
    if (!strcmp(mode, "segv")) {
        signal(SIGSEGV, SIG_DFL);  // the signal itself, not a sanitizer's handler
        raise(SIGSEGV);
    }
    if (!strcmp(mode, "asan")) return heap_overflow();
    if (!strcmp(mode, "exit1")) exit(1);
    if (!strcmp(mode, "exit233")) exit(233);
    if (!strcmp(mode, "exit255")) exit(255);
    if (!strcmp(mode, "sleep")) sleep(600);
    return 0;
}
