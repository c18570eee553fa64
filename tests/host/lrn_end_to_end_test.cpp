// LRN end to end through a kernel registered by name that calls the dynamic
// entry: the host writes the tensor, the firmware runs the layer between
// tpu_initialize and tpu_poll, and the result is compared with
// x (k + alpha / size x sum of x^2 over the window) ^ -beta in double
// precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_lrn.h"
#include "norm_test_util.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_lrn_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (32ull << 20);
constexpr const char *kKernel = "lrn_entry_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_lrn_parallel";

struct lrn_args {
    tensor_spec_t in, out;
    dyn_lrn_global_param_t param;
};

void lrn_kernel(const void *record) {
    lrn_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_lrn_global(&a.in, &a.out, &a.param);
    tpu_poll();
}

lrn_args args_of(const std::vector<int> &shape, int size, float alpha = 1e-2f, float beta = 0.75f,
                 float k = 2.0f, int skip = 0) {
    lrn_args a = {};
    a.in = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, shape);
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, shape);
    a.param = {size, alpha, beta, k, skip};
    return a;
}

std::vector<double> lrn_ref(const std::vector<float> &x, const std::vector<int> &shape,
                            const dyn_lrn_global_param_t &p) {
    const size_t N = shape[0], C = shape[1];
    const size_t P = x.size() / N / C;
    const int64_t half = ((int64_t)p.size - 1) / 2;
    std::vector<double> y(x.size());
    for (size_t n = 0; n < N; n++)
        for (size_t c = 0; c < C; c++)
            for (size_t q = 0; q < P; q++) {
                double sum = 0;
                for (int64_t j = (int64_t)c - half; j <= (int64_t)c + half; j++) {
                    if (j < 0 || j >= (int64_t)C) continue;
                    const double v = x[(n * C + j) * P + q];
                    sum += v * v;
                }
                const double base = p.k + (double)p.alpha / p.size * sum;
                y[(n * C + c) * P + q] = x[(n * C + c) * P + q] * std::pow(base, -(double)p.beta);
            }
    return y;
}

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

class LrnE2E : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, lrn_kernel); }

    void run_case(const std::vector<int> &shape, const lrn_args &a, const std::string &what) {
        const size_t count = qk_test::element_count(shape);
        const std::vector<float> x = random_values(count, (uint32_t)count);
        qk_test::put_global(kIn, x);
        qk_test::guard_global(kOut + count * 4, 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        testing::internal::GetCapturedStdout();
        qk_test::expect_near_rel(qk_test::get_global<float>(kOut, count), lrn_ref(x, shape, a.param),
                                 1e-5, 1e-3, what);
        EXPECT_TRUE(qk_test::guarded_global(kOut + count * 4, 64)) << what;
    }
};

TEST_F(LrnE2E, WindowsAndTiles) {
    struct lrn_case {
        const char *name;
        std::vector<int> shape;
        int size;
    };
    const lrn_case cases[] = {
        // Tiles of at least 896 bytes a lane: the power routine's tables.
        {"size 5 on three channels", {2, 3, 12, 12}, 5},
        {"size 1", {1, 8, 16, 16}, 1},
        {"one channel", {2, 1, 12, 12}, 5},
        {"70 channels over the lanes", {2, 70, 8, 8}, 5},
        {"three batch tiles in alternating halves", {3, 64, 60, 60}, 5},
        {"h pieces of 3, 3 and 2 rows", {1, 64, 8, 1250}, 3},
        {"five axes folded into w", {2, 16, 3, 4, 10}, 7},
    };
    for (const lrn_case &c : cases) run_case(c.shape, args_of(c.shape, c.size), c.name);
}

TEST_F(LrnE2E, SkipCodeDoesNothing) {
    const std::vector<int> shape = {2, 8, 4, 4};
    qk_test::guard_global(kOut, 256 * 4);
    EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(shape, 5, 1e-2f, 0.75f, 2.0f, 1)), 0);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256 * 4));
    const qk_test::issued ids = qk_test::last_issued();
    EXPECT_EQ(ids.gdma + ids.bd, 0u);
}

// Tiles of 704 bytes cannot hold the power routine's tables: refused under
// the switch, computed without it.
TEST_F(LrnE2E, SmallTile) {
    const std::vector<int> shape = {1, 64, 13, 13};
    qk_test::expect_kernel_refusal(kKernel, kMem, args_of(shape, 5), 233,
                                   qk_test::layer_request_re(kPath, "nodechip_lrn",
                                                             "tensor_size >= (int)((((1*32) + "
                                                             "((__typeof__(1*32))(tpu_eu_num(DT_"
                                                             "FP32)) - 1)) & ~((__typeof__(1*32))("
                                                             "tpu_eu_num(DT_FP32)) - 1))*sizeof("
                                                             "float) + (((192) + ((__typeof__(192)"
                                                             ")(tpu_eu_num(DT_FP32)) - 1)) & ~((__"
                                                             "typeof__(192))(tpu_eu_num(DT_FP32)) "
                                                             "- 1))*4)"));
    forbid_atomic_cmodel_assert();
    run_case(shape, args_of(shape, 5), "704-byte tiles, switch off");
}

// More h pieces than rows: refused under the switch; without it pieces of
// one row run where they fit, and are refused before any command where
// they do not.
TEST_F(LrnE2E, SplitsFinerThanTheTensor) {
    const std::vector<int> three_rows = {2, 64, 3, 4000}, one_row = {2, 64, 1, 5000};
    for (const std::vector<int> &s : {three_rows, one_row})
        qk_test::expect_kernel_refusal(
            kKernel, kMem, args_of(s, 5), 233,
            qk_test::layer_request_re(kPath, "nodechip_lrn", "hsecs <= Tensor_H"));
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    qk_test::kernel_request(kKernel, args_of(one_row, 5));
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kPath, "nodechip_lrn",
                                          "a tile of one row fits half of local memory"));
    forbid_atomic_cmodel_assert();
    run_case(three_rows, args_of(three_rows, 5), "three one-row pieces, switch off");
}

TEST_F(LrnE2E, NegativeExtentIsRefused) {
    qk_test::expect_kernel_refusal(
        kKernel, kMem, args_of({1, 8, -2, 4}, 5), 255,
        qk_test::layer_refusal_re(kPath, "nodechip_lrn", "n >= 0 && c >= 0 && h >= 0 && w >= 0"));
}

// Extents whose bytes pass the int64 range are refused as tiles that do not
// fit; a plane stride past the DMA field is refused before any command,
// whatever the switch.
TEST_F(LrnE2E, VastExtentsAreRefused) {
    const std::vector<int> vast = {1, 1, 2147483647, 2147483647}, long_plane = {1, 1, 1 << 20, 4096};
    qk_test::expect_kernel_refusal(
        kKernel, kMem, args_of(vast, 5), 233,
        qk_test::layer_request_re(kPath, "nodechip_lrn", "c * h * w <= (2147483647)"));
    qk_test::expect_kernel_refusal(
        kKernel, kMem, args_of(long_plane, 5), 233,
        qk_test::layer_request_re(kPath, "nodechip_lrn", "c * h * w <= (2147483647)"));
    for (const std::vector<int> &s : {vast, long_plane})
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        forbid_atomic_cmodel_assert();
                        qk_test::kernel_request(kKernel, args_of(s, 5));
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kPath, "nodechip_lrn", "c * h * w <= (2147483647)"));
}

// A window size of INT_MIN reaches no neighbour (and alpha / size is all
// but 0).
TEST_F(LrnE2E, LowestWindowSize) {
    const std::vector<int> shape = {1, 8, 2, 4};
    const lrn_args a = args_of(shape, INT32_MIN);
    forbid_atomic_cmodel_assert();
    run_case(shape, a, "size INT_MIN");
}

}  // namespace

}  // namespace host_lrn_end_to_end_test
