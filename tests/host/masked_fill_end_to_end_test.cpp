// Masked fill end to end: the host runtime posts id 66 through the ring (or
// a named kernel that calls the entry adaptor), the firmware routes it, the
// selection runs on the engine threads in one pass or in the pipeline, and
// the host compares global memory with a plain broadcast loop written here.
// Also the broadcast patterns the layer refuses, the width limit of the
// unsplit patterns and the record checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_masked_fill.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_masked_fill_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kMask = G + (10ull << 20), kOut = G + (20ull << 20);
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr float kValue = -7.25f;
constexpr const char *kKernel = "masked_fill_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_masked_fill";

using shape_t = std::vector<int>;

using qk_test::read_back;
using qk_test::write_global;

uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// Mask values: unset (+0.0, -0.0) and set (NaN, a denormal, ordinary values).
std::vector<float> random_mask(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const float kinds[] = {0.0f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                           1e-40f, 1.0f, -2.5f};
    std::vector<float> m(n);
    for (float &v : m) v = kinds[rng() % 7];
    return m;
}

std::vector<float> random_input(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    std::vector<float> x(n);
    for (float &v : x) v = d(rng);
    return x;
}

// Plain broadcast from the trailing dimensions.
std::vector<uint32_t> reference(const std::vector<float> &x, const shape_t &xs,
                                const std::vector<float> &m, const shape_t &ms) {
    const size_t n = qk_test::element_count(xs), d = xs.size(), md = ms.size();
    std::vector<uint32_t> y(n);
    std::vector<int> coord(d, 0);
    for (size_t i = 0; i < n; i++) {
        size_t mi = 0;
        for (size_t k = 0; k < md; k++) {
            const int c = coord[d - md + k];
            mi = mi * (size_t)ms[k] + (ms[k] == 1 ? 0 : (size_t)c);
        }
        // The engine's FP32 comparison reads denormals as zero.
        const bool set = (bits_of(m[mi]) & 0x7f800000u) != 0;
        y[i] = set ? bits_of(kValue) : bits_of(x[i]);
        for (size_t k = d; k-- > 0;) {
            if (++coord[k] < xs[k]) break;
            coord[k] = 0;
        }
    }
    return y;
}

qk_api_masked_fill_t record(const shape_t &xs, const shape_t &ms) {
    qk_api_masked_fill_t r = {};
    r.input_global_addr = kIn;
    r.mask_global_addr = kMask;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < xs.size() && i < 8; i++) r.input_shape[i] = xs[i];
    for (size_t i = 0; i < ms.size() && i < 8; i++) r.mask_shape[i] = ms[i];
    r.input_dims = (int32_t)xs.size();
    r.mask_dims = (int32_t)ms.size();
    r.value = kValue;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

int32_t post(const qk_api_masked_fill_t &r, uint32_t size = sizeof(qk_api_masked_fill_t)) {
    return qk_host_request(0, QK_API_ID_MASKED_FILL, &r, size);
}

// ---- the test kernel: the entry adaptor --------------------------------------------------

struct adaptor_args {
    int32_t input_dims, mask_dims;
    int32_t input_shape[8], mask_shape[8];
    int32_t dtype;
    float value;
};

void fill_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[2] = {}, out = {};
    in[0].addr = kIn;
    in[0].dtype = a.dtype;
    in[0].dims = a.input_dims;
    memcpy(in[0].shape, a.input_shape, sizeof(in[0].shape));
    in[1].addr = kMask;
    in[1].dtype = a.dtype;
    in[1].dims = a.mask_dims;
    memcpy(in[1].shape, a.mask_shape, sizeof(in[1].shape));
    out.addr = kOut;
    const masked_fill_global_spec_t p = {a.value};
    tpu_initialize();
    api_masked_fill_global(in, &out, &p);
    tpu_poll();
}

adaptor_args adaptor_of(const qk_api_masked_fill_t &r) {
    adaptor_args a = {};
    a.input_dims = r.input_dims;
    a.mask_dims = r.mask_dims;
    memcpy(a.input_shape, r.input_shape, sizeof(a.input_shape));
    memcpy(a.mask_shape, r.mask_shape, sizeof(a.mask_shape));
    a.dtype = r.dtype;
    a.value = r.value;
    return a;
}

class MaskedFillE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, fill_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Posts the request (or the adaptor's kernel) and compares the output
    // and the guard words behind it with the reference.
    void run_case(const shape_t &xs, const shape_t &ms, uint32_t seed, bool adaptor = false) {
        const size_t n = qk_test::element_count(xs), mn = qk_test::element_count(ms);
        const std::vector<float> x = random_input(n, seed), m = random_mask(mn, seed + 1);
        write_global(kIn, x);
        write_global(kMask, m);
        write_global(kOut, std::vector<uint32_t>(n + 16, kGuard));
        const qk_api_masked_fill_t r = record(xs, ms);
        if (adaptor)
            ASSERT_EQ(qk_test::kernel_request(kKernel, adaptor_of(r)), 0);
        else
            ASSERT_EQ(post(r), 0);
        const std::vector<uint32_t> want = reference(x, xs, m, ms);
        const std::vector<uint32_t> got = read_back<uint32_t>(kOut, n + 16);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(got[i], want[i]) << i;
        for (size_t i = n; i < n + 16; i++) ASSERT_EQ(got[i], kGuard) << i;
    }
};

std::string name_of(const shape_t &xs, const shape_t &ms) {
    std::string s = "input (";
    for (int e : xs) s += std::to_string(e) + " ";
    s += ") mask (";
    for (int e : ms) s += std::to_string(e) + " ";
    return s + ")";
}

struct shape_case {
    shape_t input, mask;
};

// Every broadcast pattern, in one pass (road A) and pipelined (road B).
const shape_case kCases[] = {
    {{2, 3, 4}, {3, 4}},            // pattern 3, W 12, H 2
    {{2, 3, 4}, {2, 3, 1}},         // pattern 2, W 6, H 4
    {{2, 3, 4}, {2, 1, 4}},         // the middle: two pattern-3 calls, W 4, H 3
    {{2, 3, 4}, {1}},               // one element: pattern 3, W 1
    {{2, 3, 4}, {1, 1, 1}},         // the same
    {{2, 3, 4}, {2, 3, 4}},         // pattern 1
    {{8176}, {8176}},               // pattern 1 at its widest
    {{5}, {5}},
    {{4, 1, 3}, {3}},               // pattern 3 across an extent of 1
    {{3, 1, 2}, {3, 1, 1}},         // pattern 2 across an extent of 1
    {{2, 3, 4, 5}, {2, 1, 1, 5}},   // the middle over four dimensions
    {{2, 3, 4, 5}, {2, 3, 1, 5}},   // the middle behind two matched dimensions
    {{3, 20000}, {20000}},          // pattern 3, width in three slices
    {{9000, 100}, {100}},           // pattern 3 pipelined: two row slices
    {{100, 9000}, {100, 1}},        // pattern 2 pipelined
    {{30, 300, 70}, {300, 70}},     // pattern 3, width 21000 in three slices, H 30
    {{77, 65, 3}, {1, 65, 3}},      // pattern 3, H 77 over two lane rounds
};

TEST_F(MaskedFillE2E, EveryPatternMatchesTheReference) {
    uint32_t seed = 1;
    for (const shape_case &k : kCases) {
        SCOPED_TRACE(name_of(k.input, k.mask));
        run_case(k.input, k.mask, seed++);
    }
}

TEST_F(MaskedFillE2E, AdaptorGivesTheSameBytes) {
    run_case({2, 3, 4}, {2, 1, 4}, 11, true);
    run_case({100, 9000}, {100, 1}, 12, true);
}

// -0.0 keeps the input, NaN replaces it; a denormal compares equal to 0.0
// on the engine and keeps it too.
TEST_F(MaskedFillE2E, SignedZeroKeepsTheInputAndNaNReplacesIt) {
    write_global(kIn, std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    write_global(kMask, std::vector<float>{-0.0f, nan, 0.0f, 1e-45f, -1e-30f});
    ASSERT_EQ(post(record({5}, {5})), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 5),
              (std::vector<uint32_t>{bits_of(1.0f), bits_of(kValue), bits_of(3.0f), bits_of(4.0f),
                                     bits_of(kValue)}));
}

// Equal shapes above 8176 elements split the width: refused with the switch
// on, each slice read at its own place with it off.
TEST_F(MaskedFillE2E, SplitWidthOfTheUnsplitPatterns) {
    const qk_api_masked_fill_t r = record({8177}, {8177});
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "_nodechip_masked_fill__bcast_type",
                                          "w_split != 1"));
    const qk_api_masked_fill_t r2 = record({9000, 2}, {9000, 1});
    EXPECT_EXIT(QK_DEATH(post(r2)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "_nodechip_masked_fill__bcast_type",
                                          "w_split != 1"));
    forbid_atomic_cmodel_assert();
    run_case({8177}, {8177}, 21);
    run_case({30000}, {30000}, 22);
    run_case({9000, 2}, {9000, 1}, 23);
}

TEST_F(MaskedFillE2E, RefusedShapesAndTypes) {
    struct refusal {
        shape_t input, mask;
        const char *expr, *info;
    };
    const char *kBroadcastable =
        "is_shape_broadcastable(mask_shape, mask_dims, input_shape, input_dims)";
    const refusal cases[] = {
        {{2, 3, 4}, {1, 3, 1}, "false", "not implement"},
        {{2, 3, 4, 5, 6}, {6}, "0 < input_dims && input_dims <= 4", "none."},
        {{2, 3, 4}, {1, 2, 3, 4}, kBroadcastable, "none."},
        {{2, 3, 4}, {2, 4}, kBroadcastable, "none."},
        {{2, 0, 4}, {4}, "input_shape[i] > 0", "none."},
        {{2, 3, 4}, {0}, "mask_shape[i] > 0", "none."},
        {{2, 3, 4}, {}, "0 < mask_dims && mask_dims <= 4", "none."},
    };
    for (bool on : {true, false}) {
        for (const refusal &k : cases) {
            const qk_api_masked_fill_t r = record(k.input, k.mask);
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            post(r);
                        }),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re(kLayer, "nodechip_masked_fill", "[0-9]+", k.expr,
                                           k.info)
                            .substr(1))
                << name_of(k.input, k.mask);
        }
    }
    qk_api_masked_fill_t r = record({4}, {4});
    r.dtype = QK_DTYPE_INT8;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_masked_fill", "[0-9]+", "dtype == DT_FP32",
                                   "none.")
                    .substr(1));
    r.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
}

TEST_F(MaskedFillE2E, RecordChecks) {
    const qk_api_masked_fill_t r = record({4}, {4});
    EXPECT_EXIT(QK_DEATH(post(r, 100)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_masked_fill",
                                    "qk_api_masked_fill",
                                    std::to_string(QK_API_MASKED_FILL_SIZE_LINE),
                                    "sizeof(qk_api_masked_fill_t) == size")
                    .substr(1));
    // Counts above the record's eight entries copy eight and are refused by
    // the layer.
    qk_api_masked_fill_t big = r;
    big.input_dims = 1000;
    EXPECT_EXIT(QK_DEATH(post(big)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_masked_fill", "[0-9]+",
                                   "0 < input_dims && input_dims <= 4", "none.")
                    .substr(1));
}

TEST_F(MaskedFillE2E, AdaptorRefusesMoreThanEightAxes) {
    tpu_register_kernel_func(kKernel, fill_kernel);
    adaptor_args a = adaptor_of(record({4}, {4}));
    a.mask_dims = 9;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "api_masked_fill_global", "[0-9]+", "dims <= 8",
                                   "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_masked_fill_end_to_end_test
