#ifndef QK_TESTS_MODEL_TEST_UTIL_H
#define QK_TESTS_MODEL_TEST_UTIL_H

// The fixtures of the model tests: node 0 brought up for the window-family
// models (convolution, pooling, depthwise, ROI), and the engine threads'
// floating-point mode for tests that call number formats and cores directly;
// and the reader of the models' dump files.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/kernel_node.h"
#include "tpu_kernel.h"

namespace model_test {

// Node 0 brought up for every test; the test thread issues commands in the
// firmware's place and waits for the last one before the node goes down.
class ModelNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(16 << 20), 0);
    }
    void TearDown() override {
        tpu_poll();
        cmodel_deinit(0);
    }
};

// The engine threads' floating-point mode, flush-to-zero and
// denormals-are-zero, for the test's duration.
class EngineFpModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | 0x8040);
    }
    void TearDown() override { _mm_setcsr(saved_); }
    unsigned saved_ = 0;
};

// The same mode as a scope, set (engine) or cleared, for tests that run a
// comparison in both.
class FpModeScope {
public:
    explicit FpModeScope(bool engine) : saved_(_mm_getcsr()) {
        _mm_setcsr(engine ? saved_ | 0x8040 : saved_ & ~0x8040u);
    }
    ~FpModeScope() { _mm_setcsr(saved_); }
    FpModeScope(const FpModeScope &) = delete;
    FpModeScope &operator=(const FpModeScope &) = delete;

private:
    unsigned saved_;
};

// The lines of a text file (none when it cannot be opened).
inline std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

}  // namespace model_test

#endif
