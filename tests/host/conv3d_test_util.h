#ifndef QK_TESTS_HOST_CONV3D_TEST_UTIL_H
#define QK_TESTS_HOST_CONV3D_TEST_UTIL_H

// Shared pieces of the 3-D convolution suites: integer-valued data and the
// weight rows of the layers, whose conv-input channel m * kd + kz is input
// channel m at depth tap kz.

#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "layer_test_util.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace qk_test {

// A suite whose tests post one kernel registered by name on node 0, opened
// with mem bytes of global memory; the assertion switch is on again after
// each test.
class NamedKernelSuite : public ::testing::Test {
protected:
    NamedKernelSuite(const char *kernel, uint64_t mem) : kernel_(kernel), mem_(mem) {}
    void SetUp() override { ASSERT_EQ(qk_host_open(0, mem_), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Posts the kernel with args; what the request printed.
    template <typename Args>
    std::string run(const Args &args) const {
        testing::internal::CaptureStdout();
        const int32_t ret = kernel_request(kernel_, args);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, 0);
        return out;
    }
    // The command ids the last request ended with.
    static cmd_id_node last_ids() {
        cmd_id_node n = {};
        tpu_get_id_node(&n);
        return n;
    }

private:
    const char *kernel_;
    uint64_t mem_;
};

// Integers in [lo, hi].
inline std::vector<double> ints3d(size_t n, uint32_t seed, int lo, int hi) {
    std::mt19937 g(seed);
    std::vector<double> v(n);
    for (double &x : v) x = (double)(lo + (int)(g() % (uint32_t)(hi - lo + 1)));
    return v;
}

// Logical weights w[o][m][kz][ky][kx] laid out as the layers read them: per
// output channel the C = ic_g x kd conv-input channels in blocks of blk, then
// kernel row, column, the blk channels (the last block padded with zeros).
inline std::vector<double> weight_rows3d(int oc, int ic_g, int kd, int kh, int kw,
                                         const std::vector<double> &w, int blk) {
    const int C = ic_g * kd, nb = (C + blk - 1) / blk;
    std::vector<double> out((size_t)oc * nb * kh * kw * blk, 0.0);
    for (int o = 0; o < oc; o++)
        for (int m = 0; m < ic_g; m++)
            for (int kz = 0; kz < kd; kz++)
                for (int ky = 0; ky < kh; ky++)
                    for (int kx = 0; kx < kw; kx++) {
                        const int ch = m * kd + kz;
                        out[((((size_t)o * nb + ch / blk) * kh + ky) * kw + kx) * blk +
                            ch % blk] = w[((((size_t)o * ic_g + m) * kd + kz) * kh + ky) * kw + kx];
                    }
    return out;
}

}  // namespace qk_test

#endif
