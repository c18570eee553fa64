// L2 normalize end to end through a kernel registered by name: the host
// writes the tensor and the per-channel scale, the kernel runs the layer
// between tpu_initialize and tpu_poll, and the result is compared with
// x / sqrt(sum of squares + eps) x scale in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_normalize.h"
#include "norm_test_util.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_normalize_end_to_end_test {

namespace {

// Registers a kernel that runs the L2 normalize layer on fixed addresses and compares its output
// with a double-precision reference. For an ordinary case, run_case writes random input and scale,
// guards the words behind the output, sends normalize_args by kernel name and checks values and
// guard. The argument record carries only shape and options, so host and kernel must agree on kIn,
// kOut and kScale. Other tests check the printed tile line and the refusals of bad or oversized
// shapes.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The scale has 4096 bytes before kIn, room for 1024 channels. The largest input here, 64 x 200 x
// 200 floats, is 10,240,000 bytes and stays well below kOut.
constexpr uint64_t kScale = G, kIn = G + 0x1000, kOut = G + (32ull << 20);
constexpr const char *kKernel = "normalize_e2e";

// Sent as raw bytes and copied back out in the kernel, so it must stay trivially copyable. The
// tests fill it by position; reordering fields would silently change their meaning.
struct normalize_args {
    int32_t n, c, h, w;
    int32_t across_spatial, channel_shared, relu;
    float eps, scale;
};

void normalize_kernel(const void *record) {
    normalize_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_normalize_forward(kIn, kOut, kScale, a.across_spatial != 0, a.channel_shared != 0,
                               a.n, a.c, a.h, a.w, a.relu, a.eps, a.scale);
    tpu_poll();
}

// Data lies as n, c, then h x w. Each value is divided by the root of a sum of squares: over its
// whole batch row with across_spatial, otherwise over the channels at its pixel. Two channels
// holding 3 and 4 give 25, so with negligible eps the results are 0.6 and 0.8 times the scale.
std::vector<double> normalize_ref(const std::vector<float> &x, const normalize_args &a,
                                  const std::vector<float> &scale) {
    const size_t C = a.c, HW = (size_t)a.h * a.w;
    std::vector<double> y(x.size());
    for (size_t n = 0; n < (size_t)a.n; n++) {
        auto at = [&](size_t c, size_t p) { return (n * C + c) * HW + p; };
        double row = 0;
        for (size_t c = 0; c < C; c++)
            for (size_t p = 0; p < HW; p++) row += (double)x[at(c, p)] * x[at(c, p)];
        for (size_t p = 0; p < HW; p++) {
            double ss = 0;
            for (size_t c = 0; c < C; c++) ss += (double)x[at(c, p)] * x[at(c, p)];
            // eps is added under the root, so with a positive eps an all-zero row or pixel yields
            // 0 and not a division by zero.
            const double inv = 1.0 / std::sqrt((a.across_spatial ? row : ss) + a.eps);
            for (size_t c = 0; c < C; c++) {
                double v = x[at(c, p)] * inv * (a.channel_shared ? a.scale : scale[c]);
                // The clamp follows the scaling, and scales are drawn from -3 to 3: a negative
                // input with a negative scale turns positive and survives.
                if (a.relu && v < 0) v = 0;
                y[at(c, p)] = v;
            }
        }
    }
    return y;
}

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

// The kernel is registered once for the suite, before its first test, because requests find it by
// name.
class NormalizeE2E : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, normalize_kernel); }

    void run_case(const normalize_args &a, const std::string &what) {
        const size_t count = (size_t)a.n * a.c * a.h * a.w;
        // The seed depends on the element count and across_spatial only, so the relu and shared
        // variants of a shape see the same input. The scale always uses seed 3.
        const std::vector<float> x = random_values(count, (uint32_t)count + a.across_spatial);
        const std::vector<float> s = random_values((size_t)a.c, 3);
        qk_test::put_global(kIn, x);
        qk_test::put_global(kScale, s);
        // Painted before the request, directly behind the last output float, to catch a tile that
        // writes too far.
        qk_test::guard_global(kOut + count * 4, 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        testing::internal::GetCapturedStdout();
        // The error may be 1e-6 of the expected value, but the floor of 1e-3 keeps the limit from
        // shrinking below 1e-9 for values near zero, such as those relu sets to 0.
        qk_test::expect_near_rel(qk_test::get_global<float>(kOut, count), normalize_ref(x, a, s),
                                 1e-6, 1e-3, what);
        EXPECT_TRUE(qk_test::guarded_global(kOut + count * 4, 64)) << what;
    }
};

TEST_F(NormalizeE2E, AcrossSpatialAndChannelShared) {
    for (int across : {0, 1})
        for (int shared : {0, 1})
            for (int relu : {0, 1}) {
                const normalize_args a = {3, 70, 5, 6, across, shared, relu, 1e-3f, 1.5f};
                run_case(a, "across " + std::to_string(across) + ", shared " +
                                std::to_string(shared) + ", relu " + std::to_string(relu));
            }
    // Batch rows over several tiles.
    run_case({6, 64, 60, 60, 1, 0, 0, 1e-3f, 1.0f}, "six rows in batch pieces");
}

TEST_F(NormalizeE2E, TilePrintsItsAddresses) {
    const normalize_args a = {1, 64, 8, 8, 0, 1, 0, 0.001f, 2.0f};
    // No scale tensor is written: channel_shared is 1, so the 2.0 in the record applies, and only
    // the printed line and the status are checked.
    qk_test::put_global(kIn, random_values(64 * 64, 5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[DBG] tensor_normalize: bottom_lo = 0x00000000, top_lo = 0x00000200, "
                       "n=1, c=64, h=8, w=8, across_spatial=0, eps=0.001\n"),
              std::string::npos)
        << out;
}

// One batch row larger than a third of local memory: refused under the
// switch, cut into h pieces without it.
TEST_F(NormalizeE2E, RowTooLargeForThreeBuffers) {
    const normalize_args a = {1, 64, 200, 200, 0, 0, 0, 1e-3f, 1.0f};
    // This pattern spells out the assertion's line number, 39, so moving that assertion in the
    // firmware source means changing it here.
    EXPECT_EXIT(
        QK_DEATH({
            qk_host_open(0, kMem);
            qk_test::kernel_request(kKernel, a);
        }),
        testing::ExitedWithCode(233),
        qk_test::re_escape("[ERR] firmware_core/src/global_layer/nodechip_normalize:39: "
                           "nodechip_normalize_forward: Assertion \"nh_secs.nsecs <= (u32)n && "
                           "nh_secs.hsecs == 1\" failed.\n"));
    // Must come after the death test, whose child needs the switch still on to refuse. The same
    // shape then has to give correct values.
    forbid_atomic_cmodel_assert();
    run_case(a, "h pieces with the switch off");
}

// Sends the record directly, not through run_case, where a negative c would turn into a huge
// element count for the host vectors.
TEST_F(NormalizeE2E, NegativeExtentIsRefused) {
    const normalize_args a = {1, -64, 8, 8, 0, 1, 0, 1e-3f, 1.0f};
    qk_test::expect_kernel_refusal(
        kKernel, kMem, a, 255,
        qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_normalize",
                                  "nodechip_normalize_forward",
                                  "n >= 0 && c >= 0 && h >= 0 && w >= 0"));
}

}  // namespace

}  // namespace host_normalize_end_to_end_test
