// Adaptive pooling end to end: the host runtime posts id 70 through the ring
// (or a named kernel that calls the entry adaptor), the firmware routes it,
// region pooling runs on the engine threads tile by tile, and the host
// compares the planes with a plain loop over the bins written here. Also the
// tile line, the record checks and the cases that issue nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_adaptive_pool.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_adaptive_pool_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (16ull << 20);
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "adaptive_pool_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_adaptive_pool";

using qk_test::as_f32;
using qk_test::read_back;
using qk_test::write_global;

struct bin {
    int first, last;  // inclusive
};
// Bins of out outputs over in inputs, the ratio and products in FP32.
std::vector<bin> bins(int in, int out) {
    const float r = (float)in / (float)out;
    std::vector<bin> b;
    for (int i = 0; i < out; i++) {
        const float s = (float)i * r, e = (float)(i + 1) * r - 1.0f;
        b.push_back({(int)std::floor(s), (int)std::ceil(e)});
    }
    return b;
}

struct pool_case {
    int n, c, h, w, oh, ow;
};

// Plain pooling over the bins: maximum, or the sum over the bin divided by
// its own element count.
std::vector<double> reference(const std::vector<double> &x, const pool_case &k, bool average) {
    const std::vector<bin> rb = bins(k.h, k.oh), cb = bins(k.w, k.ow);
    std::vector<double> y;
    for (int p = 0; p < k.n * k.c; p++)
        for (int i = 0; i < k.oh; i++)
            for (int j = 0; j < k.ow; j++) {
                double best = -INFINITY, sum = 0.0;
                int count = 0;
                for (int r = rb[i].first; r <= rb[i].last; r++)
                    for (int q = cb[j].first; q <= cb[j].last; q++) {
                        const double v = x[((size_t)p * k.h + r) * k.w + q];
                        best = std::max(best, v);
                        sum += v;
                        count++;
                    }
                y.push_back(average ? sum / count : best);
            }
    return y;
}

qk_api_adaptive_pool_t record(const pool_case &k, int kind, int dtype) {
    qk_api_adaptive_pool_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.shape[0] = k.n, r.shape[1] = k.c, r.shape[2] = k.h, r.shape[3] = k.w;
    r.dims = 4;
    r.output_h = k.oh;
    r.output_w = k.ow;
    r.kind = kind;
    r.dtype = dtype;
    return r;
}

std::string post(const qk_api_adaptive_pool_t &r) {
    testing::internal::CaptureStdout();
    const int32_t ret = qk_host_request(0, QK_API_ID_ADAPTIVE_POOL, &r, sizeof(r));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    return out;
}

void expect_pooled(const std::vector<double> &want, bool average) {
    const std::vector<float> got = read_back<float>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        if (average)
            ASSERT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-6 + 1e-6) << i;
        else
            ASSERT_EQ(got[i], (float)want[i]) << i;
    }
    const std::vector<uint32_t> behind = read_back<uint32_t>(kOut + want.size() * 4, 8);
    for (uint32_t v : behind) ASSERT_EQ(v, kGuard);
}

// ---- the test kernel: the entry adaptor --------------------------------------------------

struct adaptor_args {
    pool_case k;
    int32_t kind, dtype;
};

void pool_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = kIn;
    in.dtype = a.dtype;
    in.dims = a.k.n < 0 ? 9 : 4;
    in.shape[0] = a.k.n, in.shape[1] = a.k.c, in.shape[2] = a.k.h, in.shape[3] = a.k.w;
    out.addr = kOut;
    out.dims = 4;
    out.shape[0] = a.k.n, out.shape[1] = a.k.c, out.shape[2] = a.k.oh, out.shape[3] = a.k.ow;
    const adaptive_global_spec_t p = {0, 0, a.kind};
    tpu_initialize();
    api_adaptive_pool_global(&in, &out, &p);
    tpu_poll();
}

class AdaptivePoolE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, pool_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    void guard(size_t words) { write_global(kOut, std::vector<uint32_t>(words + 8, kGuard)); }
};

TEST(AdaptivePoolBins, TheBinsOfTheEdgeCases) {
    const std::vector<bin> ten = bins(10, 4), two = bins(2, 3);
    const int want10[4][2] = {{0, 2}, {2, 4}, {5, 7}, {7, 9}};
    const int want2[3][2] = {{0, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ten[i].first, want10[i][0]) << i;
        EXPECT_EQ(ten[i].last, want10[i][1]) << i;
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(two[i].first, want2[i][0]) << i;
        EXPECT_EQ(two[i].last, want2[i][1]) << i;
    }
}

TEST_F(AdaptivePoolE2E, FloatMaximaAndAveragesMatchTheReference) {
    const pool_case cases[] = {
        {1, 3, 10, 10, 4, 4},   // overlapping bins of three
        {2, 2, 2, 2, 3, 3},     // more outputs than inputs
        {1, 4, 7, 9, 7, 9},     // one element per bin: the input back
        {1, 65, 10, 6, 4, 3},   // two row groups, of 64 and 1
        {1, 70, 56, 56, 7, 7},  // two row groups of 49 outputs
        {1, 2, 200, 200, 10, 10},  // bins of up to 21 x 21: several tiles per plane
        {2, 3, 33, 17, 5, 16},
    };
    uint32_t seed = 1;
    for (const pool_case &k : cases) {
        const std::vector<double> x =
            qk_test::random_eighths((size_t)k.n * k.c * k.h * k.w, seed++);
        write_global(kIn, as_f32(x));
        for (int kind : {1, 0}) {
            SCOPED_TRACE(testing::Message() << k.c << "x" << k.h << "x" << k.w << " to " << k.oh
                                            << "x" << k.ow << " kind " << kind);
            guard((size_t)k.n * k.c * k.oh * k.ow);
            const std::string out = post(record(k, kind, QK_DTYPE_FP32));
            if (k.h == 200) {
                // Tiles of at most 74 (maximum) or 73 (average) bins: 8 x 9.
                EXPECT_NE(out.find("oh_step = 8, ow_step = 9\n"), std::string::npos) << out;
            }
            // One tile line, straight after the name line.
            EXPECT_EQ(out.rfind("QK_API_ID_ADAPTIVE_POOL: qk_api_adaptive_pool\n"
                                "nodechip_adaptive_pool c_step = 64, oh_step = ",
                                0),
                      0u)
                << out;
            EXPECT_EQ(out.find("c_step"), out.rfind("c_step")) << out;
            expect_pooled(reference(x, k, kind == 0), kind == 0);
        }
    }
}

TEST_F(AdaptivePoolE2E, SmallTypesTakeTheMaximum) {
    const pool_case k = {1, 5, 9, 13, 4, 5};
    const size_t n = 5 * 9 * 13;
    std::mt19937 rng(5);
    std::vector<double> x(n);
    for (double &v : x) v = (double)((int)(rng() % 255) - 127);
    const std::vector<double> want = reference(x, k, false);
    std::vector<int8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = (int8_t)x[i];
    write_global(kIn, b);
    guard(want.size());
    post(record(k, 1, QK_DTYPE_INT8));
    const std::vector<int8_t> got = read_back<int8_t>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], (int8_t)want[i]) << i;
}

// FP16 maxima, exact: the values are multiples of 1/8 below 126.
TEST_F(AdaptivePoolE2E, HalfPrecisionMaxima) {
    const pool_case k = {2, 3, 11, 7, 3, 5};
    const size_t n = 2 * 3 * 11 * 7;
    const std::vector<double> x = qk_test::random_eighths(n, 12);
    std::vector<uint16_t> h(n);
    for (size_t i = 0; i < n; i++) h[i] = qk_test::exact_half_bits((float)x[i]);
    write_global(kIn, h);
    const std::vector<double> want = reference(x, k, false);
    guard(want.size());
    post(record(k, 1, QK_DTYPE_FP16));
    const std::vector<uint16_t> got = read_back<uint16_t>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got[i], qk_test::exact_half_bits((float)want[i])) << i;
}

TEST_F(AdaptivePoolE2E, AdaptorGivesTheRequestBytes) {
    const pool_case k = {1, 3, 10, 10, 4, 4};
    write_global(kIn, as_f32(qk_test::random_eighths(300, 9)));
    guard(48);
    post(record(k, 0, QK_DTYPE_FP32));
    const std::vector<uint32_t> want = read_back<uint32_t>(kOut, 56);
    guard(48);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_test::kernel_request(kKernel, adaptor_args{k, 0, QK_DTYPE_FP32}), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_back<uint32_t>(kOut, 56), want);
}

TEST_F(AdaptivePoolE2E, AdaptorRefusesMoreThanEightAxes) {
    tpu_register_kernel_func(kKernel, pool_kernel);
    // A negative n asks the kernel for a spec of nine dimensions.
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(
                    kKernel, adaptor_args{{-1, 3, 10, 10, 4, 4}, 0, QK_DTYPE_FP32})),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "api_adaptive_pool_global", "[0-9]+", "dims <= 8",
                                   "none.")
                    .substr(1));
}

TEST_F(AdaptivePoolE2E, CasesThatIssueNothing) {
    write_global(kIn, as_f32(qk_test::random_eighths(300, 9)));
    // No output rows: nothing is printed or written.
    guard(16);
    EXPECT_EQ(post(record({1, 3, 10, 10, 0, 4}, 1, QK_DTYPE_FP32)),
              "QK_API_ID_ADAPTIVE_POOL: qk_api_adaptive_pool\nexit api_route\n");
    // No planes: the tile line, then nothing.
    const std::string out = post(record({0, 3, 10, 10, 4, 4}, 1, QK_DTYPE_FP32));
    EXPECT_NE(out.find("nodechip_adaptive_pool c_step = 64, oh_step = "), std::string::npos);
    // An integer average with the switch off.
    forbid_atomic_cmodel_assert();
    post(record({1, 3, 10, 10, 4, 4}, 0, QK_DTYPE_INT8));
    for (uint32_t v : read_back<uint32_t>(kOut, 16)) EXPECT_EQ(v, kGuard);
}

TEST_F(AdaptivePoolE2E, RecordChecks) {
    const pool_case k = {1, 3, 10, 10, 4, 4};
    qk_api_adaptive_pool_t r = record(k, 1, QK_DTYPE_FP32);
    const std::string header = "firmware_core/include/nodechip_adaptive_pool";
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ADAPTIVE_POOL, &r, 64)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re(header, "qk_api_adaptive_pool",
                                    std::to_string(QK_API_ADAPTIVE_POOL_SIZE_LINE),
                                    "size == sizeof(qk_api_adaptive_pool_t)")
                    .substr(1));
    r.dims = 5;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ADAPTIVE_POOL, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re(header, "qk_api_adaptive_pool",
                                    std::to_string(QK_API_ADAPTIVE_POOL_DIMS_LINE),
                                    "api->dims == 4")
                    .substr(1));
    const qk_api_adaptive_pool_t avg8 = record(k, 0, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ADAPTIVE_POOL, &avg8, sizeof(avg8))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_adaptive_pool",
                                          "average_adaptive_pool_only_support_fp"));
    // Windows of 2^31 x 2^31 elements leave no output area (the sizes
    // saturate rather than wrap).
    const qk_api_adaptive_pool_t vast =
        record({0, 1, INT32_MIN, INT32_MAX, 1, 1}, 0, QK_DTYPE_FP16);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ADAPTIVE_POOL, &vast, sizeof(vast))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_adaptive_pool", "out_area > 0"));
    // With the switch off the first four shape entries serve.
    const std::vector<double> x = qk_test::random_eighths(300, 10);
    write_global(kIn, as_f32(x));
    guard(48);
    forbid_atomic_cmodel_assert();
    post(r);
    expect_pooled(reference(x, k, false), false);
}

}  // namespace

}  // namespace host_adaptive_pool_end_to_end_test
