// YOLO region activation end to end: the host posts id 45 through the ring,
// the firmware routes it to the global layer (or to the local kernel on one
// tile), the engines run, and the host compares global memory with sigmoids
// and softmaxes written plainly here. Also the layer's checks and the
// record's size check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_yolo_parallel.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_yolo_region_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (4ull << 20), kBuf = G + (8ull << 20);
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_yolo_parallel";
constexpr const char *kHeader = "firmware_core/include/nodechip_yolo_parallel";

using qk_test::read_back;
using qk_test::write_global;

struct geometry {
    int n, c, h, w, num, classes, coords, background, softmax;
};

size_t count_of(const geometry &g) { return (size_t)g.n * g.c * g.h * g.w; }

std::vector<float> random_map(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-6.0f, 6.0f);
    std::vector<float> v(count);
    for (float &x : v) x = d(rng);
    return v;
}

// The region activation as the textbook states it.
std::vector<float> reference(const std::vector<float> &x, const geometry &g) {
    const int F = g.classes + g.coords + 1, groups = g.c / F, hw = g.h * g.w;
    std::vector<float> y(x);
    const auto at = [&](int b, int grp, int k, int i) {
        return (((size_t)b * g.c) + (size_t)grp * F + k) * hw + i;
    };
    for (int b = 0; b < g.n; b++)
        for (int grp = 0; grp < groups && grp < g.num; grp++)
            for (int i = 0; i < hw; i++) {
                for (int k = 0; k < F; k++) {
                    const bool raw = (k >= 2 && k < g.coords) ||
                                     (k == g.coords && g.background && !g.softmax);
                    const double v = x[at(b, grp, k, i)];
                    if (!raw) y[at(b, grp, k, i)] = (float)(1.0 / (1.0 + std::exp(-v)));
                }
                if (!g.softmax) continue;
                const int first = g.background ? g.coords : g.coords + 1;
                double mx = -1e30, sum = 0;
                for (int k = first; k < F; k++) mx = std::max(mx, (double)x[at(b, grp, k, i)]);
                for (int k = first; k < F; k++) sum += std::exp(x[at(b, grp, k, i)] - mx);
                for (int k = first; k < F; k++)
                    y[at(b, grp, k, i)] = (float)(std::exp(x[at(b, grp, k, i)] - mx) / sum);
            }
    return y;
}

qk_api_yolo_t record(const geometry &g, int global_path = 1, int32_t dtype = QK_DTYPE_FP32) {
    qk_api_yolo_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.buffer_global_addr = kBuf;
    r.n = g.n;
    r.c = g.c;
    r.h = g.h;
    r.w = g.w;
    r.num = g.num;
    r.classes = g.classes;
    r.coords = g.coords;
    r.background = g.background;
    r.use_softmax = g.softmax;
    r.dtype = dtype;
    r.global_path = global_path;
    return r;
}

int32_t post(const qk_api_yolo_t &r, uint32_t size = sizeof(qk_api_yolo_t)) {
    return qk_host_request(0, QK_API_ID_YOLO, &r, size);
}

using qk_test::issued;
using qk_test::last_issued;

class YoloRegionE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Posts the request and compares the output (and the guard behind it)
    // with the reference; returns the output.
    std::vector<float> run_case(const geometry &g, double rel, uint32_t seed,
                                int global_path = 1) {
        const size_t count = count_of(g);
        const std::vector<float> x = random_map(count, seed);
        write_global(kIn, x);
        write_global(kOut, std::vector<uint32_t>(count + 16, 0xeeeeeeeeu));
        EXPECT_EQ(post(record(g, global_path)), 0);
        const std::vector<float> want = reference(x, g);
        const std::vector<float> got = read_back<float>(kOut, count);
        int bad = 0;
        for (size_t i = 0; i < count && bad < 5; i++)
            if (!(std::fabs(got[i] - want[i]) <= rel * std::fabs(want[i]))) {
                ADD_FAILURE() << "element " << i << " got " << got[i] << " want " << want[i];
                bad++;
            }
        const std::vector<uint32_t> guard = read_back<uint32_t>(kOut + 4 * count, 16);
        EXPECT_EQ(guard, std::vector<uint32_t>(16, 0xeeeeeeeeu));
        return got;
    }
};

// Flags and trailing groups: raw channels are copied bit for bit, so the
// relative tolerance also holds them exact where the input is.
TEST_F(YoloRegionE2E, GlobalPathMatchesTheReference) {
    const struct {
        geometry g;
        double rel;
    } cases[] = {
        {{2, 255, 5, 7, 3, 80, 4, 0, 0}, 1e-6},  // both flags clear
        {{2, 340, 5, 7, 3, 80, 4, 0, 0}, 1e-6},  // a fourth, trailing group
        {{2, 255, 5, 7, 3, 80, 4, 1, 0}, 1e-6},  // background without softmax
        {{2, 255, 5, 7, 3, 80, 4, 0, 1}, 1e-5},  // softmax over the classes
        {{2, 255, 5, 7, 3, 80, 4, 1, 1}, 1e-5},  // softmax over 81 values
        {{1, 340, 3, 3, 3, 80, 4, 1, 1}, 1e-5},  // softmax and a trailing group
        {{1, 12, 4, 4, 2, 3, 2, 1, 0}, 1e-6},    // coords 2: nothing but the background raw
        {{1, 12, 4, 4, 2, 3, 2, 0, 1}, 1e-5},    // coords 2, softmax: step 3 copies nothing
    };
    uint32_t seed = 1;
    for (const auto &k : cases) {
        const geometry &g = k.g;
        SCOPED_TRACE("c " + std::to_string(g.c) + " background " + std::to_string(g.background) +
                     " softmax " + std::to_string(g.softmax));
        run_case(g, k.rel, seed++);
    }
}

TEST_F(YoloRegionE2E, SoftmaxSumsToOneAtEveryCell) {
    for (int background : {0, 1}) {
        const geometry g = {2, 255, 5, 7, 3, 80, 4, background, 1};
        const std::vector<float> y = run_case(g, 1e-5, 40 + (uint32_t)background);
        const int hw = g.h * g.w, first = background ? 4 : 5;
        for (int b = 0; b < g.n; b++)
            for (int a = 0; a < g.num; a++)
                for (int i = 0; i < hw; i++) {
                    double sum = 0;
                    for (int k = first; k < 85; k++)
                        sum += y[((size_t)b * g.c + (size_t)a * 85 + k) * hw + i];
                    EXPECT_NEAR(sum, 1.0, 1e-5);
                }
    }
}

TEST_F(YoloRegionE2E, TrailingGroupEqualsTheInput) {
    const geometry g = {2, 340, 5, 7, 3, 80, 4, 0, 0};
    const std::vector<float> x = random_map(count_of(g), 77);
    write_global(kIn, x);
    ASSERT_EQ(post(record(g)), 0);
    const std::vector<float> y = read_back<float>(kOut, count_of(g));
    const size_t hw = 35, group = 85 * hw;
    for (int b = 0; b < g.n; b++)
        for (size_t i = 0; i < group; i++) {
            const size_t e = (size_t)b * 340 * hw + 3 * group + i;
            ASSERT_EQ(y[e], x[e]) << e;
        }
}

TEST_F(YoloRegionE2E, NameLineOnStandardOutput) {
    const geometry g = {1, 255, 2, 2, 3, 80, 4, 0, 0};
    write_global(kIn, random_map(count_of(g), 5));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(post(record(g)), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_YOLO: qk_api_yolo\n"), std::string::npos) << out;
}

// The local path: one load, the local kernel's tensor-engine commands, one
// store, and the same values as the global layer gives.
TEST_F(YoloRegionE2E, LocalPathIsOneLoadTheKernelAndOneStore) {
    const geometry cases[] = {
        {2, 255, 4, 4, 3, 80, 4, 0, 0},
        {1, 340, 5, 7, 3, 80, 4, 1, 0},  // h x w off the lane alignment, trailing group
    };
    uint32_t seed = 60;
    for (const geometry &g : cases) {
        SCOPED_TRACE("c " + std::to_string(g.c));
        run_case(g, 1e-6, seed++, 0);
        const issued c = last_issued();
        EXPECT_EQ(c.gdma, 2u);
        EXPECT_GT(c.bd, 0u);
    }
}

TEST_F(YoloRegionE2E, LocalTileAboveThreeBanksIsRefused) {
    const geometry g = {1, 255, 64, 64, 3, 80, 4, 0, 0};
    EXPECT_EXIT(QK_DEATH(post(record(g, 0))), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kHeader, "qk_api_yolo", "[0-9]+",
                                   "local tile fits in 3 banks per lane", "none.")
                    .substr(1));
}

TEST_F(YoloRegionE2E, LayerChecksUnderTheSwitch) {
    const struct {
        geometry g;
        int32_t dtype;
        const char *line, *expr;
    } cases[] = {
        {{1, 255, 2, 2, 3, 80, 4, 0, 0}, QK_DTYPE_FP16, "30", "dtype == DT_FP32"},
        {{1, 250, 2, 2, 3, 80, 4, 0, 0}, QK_DTYPE_FP32, "32", "input_c % num_feat == 0"},
        {{1, 170, 2, 2, 3, 80, 4, 0, 0}, QK_DTYPE_FP32, "33", "input_c >= num * num_feat"},
    };
    for (const auto &k : cases)
        EXPECT_EXIT(QK_DEATH(post(record(k.g, 1, k.dtype))), ::testing::ExitedWithCode(233),
                    qk_test::request_re(kLayer, "nodechip_yolo_parallel", k.line, k.expr)
                        .substr(1))
            << k.expr;
}

TEST_F(YoloRegionE2E, FewerGroupsThanAnchorsWithTheSwitchOff) {
    // With the softmax the layer would address three groups of two.
    const geometry soft = {1, 170, 2, 2, 3, 80, 4, 0, 1};
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post(record(soft));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_yolo_parallel", "33",
                                   "input_c >= num * num_feat", "none.")
                    .substr(1));
    // Without it the layer runs over both groups.
    forbid_atomic_cmodel_assert();
    run_case({1, 170, 2, 2, 3, 80, 4, 0, 0}, 1e-6, 90);
}

TEST_F(YoloRegionE2E, NoFeaturesPerGroupIsRefusedBeforeDividing) {
    const geometry g = {1, 255, 2, 2, 3, -5, 4, 0, 0};
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        post(record(g));
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, "nodechip_yolo_parallel", "[0-9]+", "num_feat > 0",
                                       "none.")
                        .substr(1))
            << on;
}

// Record values whose sums or products leave the 32-bit range are refused
// before anything is formed from them.
TEST_F(YoloRegionE2E, ExtentsPastTheIntRangeAreRefused) {
    struct row {
        geometry g;
        const char *expr;
    };
    const row rows[] = {{{1, 255, 2, 2, 3, 2147483647, 4, 0, 0}, "num_feat <= (2147483647)"},
                        {{1, 255, 65536, 65536, 3, 80, 4, 0, 0}, "h * w <= (2147483647)"}};
    for (const row &r : rows) {
        EXPECT_EXIT(QK_DEATH(post(record(r.g))), ::testing::ExitedWithCode(233),
                    qk_test::request_re(kLayer, "nodechip_yolo_parallel", "[0-9]+", r.expr)
                        .substr(1))
            << r.expr;
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        post(record(r.g));
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, "nodechip_yolo_parallel", "[0-9]+", r.expr, "none.")
                        .substr(1))
            << r.expr;
    }
}

// On the local path the kernel forms the group size and the anchors' channel
// count from the record in 64 bits: a sum or product past the int range is
// refused by the kernel's own checks, whatever the switch.
TEST_F(YoloRegionE2E, LocalPathRecordsPastTheIntRangeAreRefused) {
    const char *kernel = "firmware_core/src/local_layer/nodechip_yolo_local";
    const struct {
        geometry g;
        const char *expr;
    } cases[] = {
        {{1, 85, 1, 1, 1, 2147483647, 4, 0, 0}, "input_c % num_feat == 0"},
        {{1, 85, 1, 1, 1 << 30, 80, 4, 0, 0}, "input_c >= num * num_feat"},
        {{1, 85, 1, 1, 1, 84 - 2147483647, 2147483647, 3, 0},
         "coords + background - 2 <= (2147483647)"},
        {{1, 85, 1, 1, -(1 << 25), 80, 4, 0, 0}, "num >= 0"},
    };
    for (bool on : {true, false})
        for (const auto &k : cases)
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            post(record(k.g, 0));
                        }),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re(kernel, "nodechip_yolo_local", "[0-9]+", k.expr,
                                           "none.")
                            .substr(1))
                << k.expr << " switch " << on;
}

TEST_F(YoloRegionE2E, ShortRecordIsRefused) {
    const qk_api_yolo_t r = record({1, 255, 2, 2, 3, 80, 4, 0, 0});
    EXPECT_EXIT(QK_DEATH(post(r, 64)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kHeader, "qk_api_yolo", "35",
                                    "size == sizeof(qk_api_yolo_t)")
                    .substr(1));
}

}  // namespace

}  // namespace host_yolo_region_end_to_end_test
