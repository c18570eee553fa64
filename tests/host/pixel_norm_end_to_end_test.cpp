// Pixel normalisation end to end: the host writes the tensor and its shape
// array into global memory and posts the request of id 86 (or a named
// kernel that calls the dynamic entry); the results are compared with a
// per-pixel normalisation over C in double precision written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "norm_test_util.h"
#include "nodechip_pixel_norm.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pixel_norm_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The shape array, weight and bias get 4 KiB each, so a weight or bias may hold at most 1024 FP32
// values before it runs into the next region. The input has 32 MiB less 12 KiB before the output
// starts. The largest case, 1 x 64 x 100000 FP32, takes 25.6 MB and fits both there and in the 32
// MiB left for the output.
constexpr uint64_t kShape = G, kW = G + 0x1000, kB = G + 0x2000, kIn = G + 0x3000,
                   kOut = G + (32ull << 20);
constexpr const char *kKernel = "pixel_norm_entry_e2e";
// Both paths go into the expected refusal texts: this one for checks made in the layer, kHeader
// for checks made in the request handler before the layer runs.
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_pixel_norm";
constexpr const char *kHeader = "firmware_core/include/nodechip_pixel_norm";

using qk_test::get_global;
using qk_test::put_global;

// Every (n, p) of the {N, C, inner} view over its C values, then the
// per-channel weight and bias.
std::vector<double> pixel_norm_ref(const std::vector<double> &x, size_t N, size_t C,
                                   size_t inner, double eps, const std::vector<float> &w,
                                   const std::vector<float> &b, int affine) {
    std::vector<double> y(x.size());
    for (size_t n = 0; n < N; n++)
        for (size_t p = 0; p < inner; p++) {
            // Values of one pixel lie inner elements apart, because C is the axis outside inner.
            // With C = 16 and inner = 100, batch 1, channel 2, pixel 5 is element (16 + 2) * 100 +
            // 5 = 1805.
            auto at = [&](size_t c) { return (n * C + c) * inner + p; };
            double mean = 0, var = 0;
            for (size_t c = 0; c < C; c++) mean += x[at(c)];
            mean /= (double)C;
            for (size_t c = 0; c < C; c++) var += (x[at(c)] - mean) * (x[at(c)] - mean);
            // The variance divides by C, not C - 1, so one channel gives 0 rather than 0 / 0. Its
            // value then equals the mean and the result is just the bias, or 0 without one.
            var /= (double)C;
            // eps is added under the root, which keeps the factor finite for a pixel whose
            // channels are all equal.
            const double rstd = 1.0 / std::sqrt(var + eps);
            for (size_t c = 0; c < C; c++) {
                double v = (x[at(c)] - mean) * rstd;
                // Bit 0 of affine selects the weight and bit 1 the bias, with the weight applied
                // first. A vector whose bit is clear is never read, so the caller may pass an
                // empty one.
                if (affine & 1) v *= w[c];
                if (affine & 2) v += b[c];
                y[at(c)] = v;
            }
        }
    return y;
}

std::vector<float> random_values(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

// Float to double is exact, so the reference starts from the very values the device was given.
std::vector<double> widen(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// All five addresses are filled in whatever affine says. A case without weight or bias therefore
// depends on the affine bits alone, not on a zero address.
qk_api_pixel_norm_t pixel_record(int dims, float eps, int affine, int32_t dtype = QK_DTYPE_FP32) {
    qk_api_pixel_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.shape_global_addr = kShape;
    r.dims = dims;
    r.eps = eps;
    r.affine = affine;
    r.dtype = dtype;
    return r;
}

// Returns what the request printed. The status is checked with EXPECT because the ASSERT macros
// need a void function, so a caller goes on to its comparisons even after a failed request.
std::string post(const qk_api_pixel_norm_t &r) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_PIXEL_NORM, &r, sizeof(r)), 0);
    return testing::internal::GetCapturedStdout();
}

using qk_test::pixel_entry_args;
using qk_test::pixel_entry_kernel;

class PixelNormE2E : public qk_test::NodeE2E<kMem> {
protected:
    // The kernel name is needed only by EntryRoutesByType; the other tests of this fixture go
    // through the request id.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, pixel_entry_kernel); }
};

TEST_F(PixelNormE2E, RequestOfId86) {
    const size_t N = 2, C = 16, inner = 100;
    const std::vector<float> x = random_values(N * C * inner, 1, -3.0f, 5.0f);
    const std::vector<float> w = random_values(C, 2, 0.5f, 1.5f), b = random_values(C, 3, -1, 1);
    put_global(kShape, std::vector<int32_t>{2, 16, 10, 10});
    put_global(kIn, x);
    put_global(kW, w);
    put_global(kB, b);
    // The guard must be laid before the request. It starts right behind the 3200 output values, at
    // kOut + 12800, so a write past the end shows up in the last check.
    qk_test::guard_global(kOut + x.size() * 4, 64);
    const std::string out = post(pixel_record(4, 1e-5f, 3));
    EXPECT_NE(out.find("QK_API_ID_PIXEL_NORM: qk_api_pixel_norm\n"), std::string::npos) << out;
    qk_test::expect_near_rel(get_global<float>(kOut, x.size()),
                             pixel_norm_ref(widen(x), N, C, inner, 1e-5, w, b, 3), 1e-5, 1.0,
                             "id 86");
    EXPECT_TRUE(qk_test::guarded_global(kOut + x.size() * 4, 64));
}

TEST_F(PixelNormE2E, ShortPayloadIsRefused) {
    const qk_api_pixel_norm_t r = pixel_record(4, 1e-5f, 3);
    // The statement runs in a child process, so the exit and the node opened there do not touch
    // this one. The record itself is valid; only the posted length of 52 bytes differs from its
    // size.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_PIXEL_NORM, &r, 52);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kHeader, "qk_api_pixel_norm",
                                          "size == sizeof(qk_api_pixel_norm_t)"));
}

// Rows of C values (dims 2), one channel (the bias, or 0), the bias
// without a weight, many channels per lane, steps of the inner axis, and
// an FP32 tensor cut into 13 steps.
TEST_F(PixelNormE2E, Shapes) {
    struct shape_case {
        const char *name;
        std::vector<int> shape;
        int affine;
    };
    // In the last case 13 steps of 7693 would cover 100009 pixels, so the final step is shorter:
    // 100000 - 12 * 7693 = 7684.
    const shape_case cases[] = {
        {"rows of C (dims 2)", {37, 50}, 3},
        {"one channel, bias", {3, 1, 40}, 3},
        {"one channel, no affine", {3, 1, 40}, 0},
        {"bias without weight", {2, 16, 30}, 2},
        {"weight only", {2, 16, 30}, 1},
        {"200 channels over the lanes", {2, 200, 7, 9}, 3},
        {"13 steps of 7693", {1, 64, 100000}, 0},
    };
    for (const shape_case &c : cases) {
        const size_t N = c.shape[0], C = c.shape[1];
        // All axes after C merge into inner: {2, 200, 7, 9} gives 25200 / 2 / 200 = 63, and {37,
        // 50} gives 1. The divisions need N and C above 0 in every case.
        const size_t count = qk_test::element_count(c.shape), inner = count / N / C;
        // The element count is the seed, so two cases of the same shape get the same input and
        // differ only in affine.
        const std::vector<float> x = random_values(count, (uint32_t)count, -2.0f, 6.0f);
        const std::vector<float> w = random_values(C, 4, 0.5f, 1.5f);
        const std::vector<float> b = random_values(C, 5, -1.0f, 1.0f);
        put_global(kShape, std::vector<int32_t>(c.shape.begin(), c.shape.end()));
        put_global(kIn, x);
        // Weight and bias are written even when affine leaves them out. As they are random, using
        // one by mistake would break the match with the reference.
        put_global(kW, w);
        put_global(kB, b);
        post(pixel_record((int)c.shape.size(), 1e-5f, c.affine));
        qk_test::expect_near_rel(get_global<float>(kOut, count),
                                 pixel_norm_ref(widen(x), N, C, inner, 1e-5, w, b, c.affine),
                                 1e-5, 1.0, c.name);
    }
}

// FP16 with long pixels rows: the statistics' FP32 copy for the reciprocal
// square root stays inside the work slot.
TEST_F(PixelNormE2E, HalfPrecision) {
    const size_t N = 1, C = 8, inner = 60000;
    std::mt19937 g(6);
    std::vector<float> x(N * C * inner), w(C), b(C);
    // Eighths from -2.5 to 5.375 are exact in FP16, so the conversion loses nothing and the
    // reference sees the device's input. The cast to int comes before the subtraction, since the
    // unsigned remainder would wrap below 20.
    for (float &v : x) v = (float)((int)(g() % 64) - 20) / 8.0f;
    for (float &v : w) v = (float)(4 + g() % 8) / 8.0f;
    for (float &v : b) v = (float)((int)(g() % 16) - 8) / 8.0f;
    put_global(kShape, std::vector<int32_t>{1, 8, (int)inner});
    put_global(kIn, qk_test::exact_halves(x));
    put_global(kW, qk_test::exact_halves(w));
    put_global(kB, qk_test::exact_halves(b));
    qk_test::guard_global(kOut + x.size() * 2, 64);
    post(pixel_record(3, 1e-3f, 3, QK_DTYPE_FP16));
    qk_test::expect_near_rel(qk_test::halves_to_floats(get_global<uint16_t>(kOut, x.size())),
                             pixel_norm_ref(widen(x), N, C, inner, 1e-3, w, b, 3), 1e-2, 1.0,
                             "FP16");
    EXPECT_TRUE(qk_test::guarded_global(kOut + x.size() * 2, 64));
}

// An empty batch issues nothing: the output keeps its bytes.
TEST_F(PixelNormE2E, EmptyBatchIssuesNothing) {
    put_global(kShape, std::vector<int32_t>{0, 16, 10});
    qk_test::guard_global(kOut, 256);
    post(pixel_record(3, 1e-5f, 3));
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
    const qk_test::issued ids = qk_test::last_issued();
    // Unchanged output bytes alone would not reveal commands that write elsewhere or nothing at
    // all, so the issued commands are checked as well.
    EXPECT_EQ(ids.gdma + ids.bd, 0u);
}

// Body of the death statements, run in the child on a node it opens itself. An empty shape leaves
// the shape array unwritten, for the case whose address is out of range.
void post_pixel(const std::vector<int32_t> &shape, const qk_api_pixel_norm_t &r, bool off) {
    qk_host_open(0, kMem);
    if (off) forbid_atomic_cmodel_assert();
    if (!shape.empty()) qk_host_s2d(0, kShape, shape.data(), shape.size() * 4);
    qk_host_request(0, QK_API_ID_PIXEL_NORM, &r, sizeof(r));
}

TEST_F(PixelNormE2E, Checks) {
    // The bound on eps is strict, so 0 is refused. The expected text includes the assertion's
    // position in its source, so moving code there means changing it here too.
    EXPECT_EXIT(QK_DEATH(post_pixel({2, 8, 4}, pixel_record(3, 0.0f, 0), false)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kPath) +
                                   ":632: nodechip_pixel_norm: Assertion \"eps > 0\" failed.\n"));
    // This tensor is only 8193 * 4 = 32772 bytes, so it is the split that refuses it, not the room
    // in global memory.
    EXPECT_EXIT(QK_DEATH(post_pixel({8193, 1}, pixel_record(2, 1e-5f, 0), false)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] tensor split failed!" + std::string(kPath) +
                                   ":680: nodechip_pixel_norm: Assertion \"ret == 0\" failed.\n"));
    // 2^31 - 1 batches of 2^31 - 1 channels and pixels: the slot sizes
    // saturate instead of overflowing, and no step fits.
    EXPECT_EXIT(QK_DEATH(post_pixel({2147483647, 2147483647, 2147483647},
                                    pixel_record(3, 1e-5f, 0), false)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] tensor split failed!" + std::string(kPath) +
                                   ":680: nodechip_pixel_norm: Assertion \"ret == 0\" failed.\n"));
    // The switch is off here and the request still exits, with 255 instead of 233: this check does
    // not depend on the switch.
    EXPECT_EXIT(QK_DEATH(post_pixel({8}, pixel_record(1, 1e-5f, 0), true)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "nodechip_pixel_norm", "631", "dims > 1", "none.")
                    .substr(1));
    qk_api_pixel_norm_t outside = pixel_record(3, 1e-5f, 0);
    // Three extents need 12 bytes but only 8 are left before the end of global memory, so the
    // array would run 4 bytes over.
    outside.shape_global_addr = G + kMem - 8;
    EXPECT_EXIT(QK_DEATH(post_pixel({}, outside, false)), testing::ExitedWithCode(255),
                qk_test::assert_re(kHeader, "qk_api_pixel_norm", "[0-9]+",
                                   "shape array inside global memory",
                                   "shape array at 0x103fffff8, 12 bytes")
                    .substr(1));
}

TEST_F(PixelNormE2E, EntryRoutesByType) {
    const size_t N = 3, C = 20, inner = 6;
    std::mt19937 g(7);
    std::vector<float> x(N * C * inner), b(C);
    for (float &v : x) v = (float)((int)(g() % 64) - 20) / 8.0f;
    for (float &v : b) v = (float)((int)(g() % 16) - 8) / 8.0f;
    put_global(kIn, qk_test::exact_halves(x));
    put_global(kB, qk_test::exact_halves(b));
    pixel_entry_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP16, {(int)N, (int)C, (int)inner});
    // Inputs are packed: without a weight the bias moves up to in[1]. Only its address is set; the
    // type and shape stay zero.
    a.in[1].addr = kB;  // affine 2: the bias is the second input
    a.out[0] = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP16, {(int)N, (int)C, (int)inner});
    a.param = {1e-3f, 2, 1.0f};
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    qk_test::expect_near_rel(qk_test::halves_to_floats(get_global<uint16_t>(kOut, x.size())),
                             pixel_norm_ref(widen(x), N, C, inner, 1e-3, {}, b, 2), 1e-2, 1.0,
                             "FP16 entry");
    // Other types are refused under the switch and do nothing without it.
    a.in[0].dtype = QK_DTYPE_INT16;
    qk_test::expect_kernel_refusal(
        kKernel, kMem, a, 233,
        qk_test::re_escape("[ERR] firmware_core/src/global_layer/api_pixel_norm_global:45: "
                           "api_pixel_norm_global: Assertion \"0\" failed.\n"));
    // The first run left its results at kOut, so the guard has to be written again before the
    // request that should change nothing.
    qk_test::guard_global(kOut, 64);
    // This follows the refusal check on purpose, as that one expects the assertion to fire; with
    // it forbidden the same record answers 0.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
    const qk_test::issued ids = qk_test::last_issued();
    EXPECT_EQ(ids.gdma + ids.bd, 0u);
}

TEST(PixelNormRunner, DemoRunsThePixelNormRequest) {
    // Starts at -1 so that a status the runner never sets cannot pass as success.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // The texts are searched for within the output, so other demo lines may change freely, but
    // these two must keep their exact wording.
    EXPECT_NE(out.find("demo: pixel norm (86) answers 0: ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: pixel norm: 2 x 6 pixels of 5 FP32 channels within a relative "
                       "1e-5: ok\n"),
              std::string::npos)
        << out;
}

}  // namespace

}  // namespace host_pixel_norm_end_to_end_test
