#ifndef QK_TESTS_DYNAMIC_TEST_UTIL_H
#define QK_TESTS_DYNAMIC_TEST_UTIL_H

// Shared by the suites of the dynamic runtime: the request-style fatal
// message of a file, a scope with the assertion switch off, the leak
// check, and a node whose run context works on the test thread. CTest runs every suite with leak detection off; a suite that must
// show it frees everything re-runs the given tests in a child of the same
// binary with leak detection on (asan build only): the child fails when
// anything leaks.

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "dynamic_context.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

#if defined(__SANITIZE_ADDRESS__)
#define QK_TEST_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_TEST_HAS_ASAN 1
#endif
#endif

namespace qk_test {

// "[ERR] path:line: func: Assertion "expr" failed." and the stack lines.
inline std::string request_re(const std::string &path, int line, const std::string &func,
                              const std::string &expr) {
    return re_escape("[ERR] " + path + ":" + std::to_string(line) + ": " + func +
                     ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// The assertion switch off for the scope.
struct SwitchOff {
    SwitchOff() { forbid_atomic_cmodel_assert(); }
    ~SwitchOff() { allow_atomic_cmodel_assert(); }
};

// Runs this binary again with --gtest_filter=filter and leak detection on;
// expects it to exit 0. Skipped outside the asan build and inside the child.
inline void expect_no_leaks_in(const std::string &filter) {
#ifdef QK_TEST_HAS_ASAN
    if (getenv("QK_LEAK_CHILD")) GTEST_SKIP() << "inside the leak-checked child";
    std::string filter_arg = "--gtest_filter=" + filter;
    std::string asan = "ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1";
    std::string mark = "QK_LEAK_CHILD=1";
    char self[] = "/proc/self/exe";
    char *argv[] = {self, filter_arg.data(), nullptr};
    char *envp[] = {asan.data(), mark.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "leaks or failures in " << filter;
#else
    (void)filter;
    GTEST_SKIP() << "leak detection needs the asan build";
#endif
}

// Node 0 of 16 MB without its firmware thread: the run context ctx works on
// the test thread and is destroyed after the test.
class DynamicNodeTest : public ::testing::Test {
protected:
    static constexpr uint64_t kNodeMem = 16ull << 20;
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kNodeMem), 0);
        set_cur_nodechip_idx(0);
    }
    void TearDown() override {
        if (ctx.global_tensors) dynamic_context_destroy(&ctx);
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }

    // The global layer record at the context's stream position: its type,
    // marker and size, its tensor records, then the controller in a
    // command section.
    void run_global_record(void (*ctrl)(dynamic_context_t *, global_tensor_info_t *)) {
        uint32_t head[3];
        dynamic_stream_read(&ctx, head, sizeof(head));
        ctx.layer_type = head[0];
        ctx.layer_param_size = head[2];
        global_tensor_info_t list{};
        unpack_global_tensors(&ctx, &list);
        tpu_initialize();
        ctrl(&ctx, &list);
        tpu_poll();
    }

    dynamic_context_t ctx{};
};

}  // namespace qk_test

#endif
