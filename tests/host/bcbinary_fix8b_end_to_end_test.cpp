// Integer broadcast binary end to end: id-25 requests through the host
// runtime, and named kernels that call the layer or the dynamic entry
// adaptor between tpu_initialize and tpu_poll; results are read back and
// compared with plain loops written here.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_bcbinary.h"
#include "nodechip_binary.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_bcbinary_fix8b_end_to_end_test {

namespace {

// A and B each have 16 MiB before the next region starts, and R has the 32 MiB that remain of the
// 64. The largest result compared here is 3 * 64 * 16 * 32 * 64 = 6291456 bytes, so nothing
// overlaps. A bigger case has to keep to these gaps.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kA = G, kB = G + (16u << 20), kR = G + (32u << 20);
constexpr const char *kLayerKernel = "bcbinary_fix8b_e2e";
constexpr const char *kAdaptorKernel = "bcbinary_global_e2e";
constexpr const char *kAdaptorPath = "firmware_core/src/global_layer/api_bcbinary_global";

// ---- test kernels -------------------------------------------------------------------------

struct layer_args {
    // The struct travels as raw bytes and is restored with memcpy, so it must hold plain values
    // only. The arrays have room for eight axes; the shapes used here have at most six, and unused
    // entries stay zero.
    int32_t A_shape[8], B_shape[8];
    int32_t A_dims, B_dims, A_rshift, B_rshift, A_scale, B_scale, binary_type;
    int32_t A_dtype, B_dtype, R_dtype, if_relu, limit;
};

// Runs as a named kernel, so the layer can be given more than the four axes that record25 fills.
// The dtype fields are cast straight to data_type_t, so callers must store DT_ values in them, not
// the QK_DTYPE_ values used in id-25 records.
void layer_kernel(const void *record) {
    layer_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_bcbinary_fix8b(kA, kB, kR, a.A_shape, a.B_shape, a.A_dims, a.B_dims, a.A_rshift,
                            a.B_rshift, a.A_scale, a.B_scale, a.binary_type,
                            (data_type_t)a.A_dtype, (data_type_t)a.B_dtype,
                            (data_type_t)a.R_dtype, a.if_relu, a.limit);
    tpu_poll();
}

// Unlike layer_args, the specs in here carry QK_DTYPE_ values.
struct adaptor_args {
    tensor_spec_t in[2];
    tensor_spec_t out[1];
    bcbinary_common_spec_t param;
};

// Calls the adaptor by its api_eltbinary_global name, while the death tests expect messages naming
// api_bcbinary_global. Both hold because the two names resolve to one address, which
// AdaptorServesBothLayers checks.
void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_eltbinary_global(a.in, a.out, &a.param);
    tpu_poll();
}

// ---- references ---------------------------------------------------------------------------

int sat(int64_t v, int64_t lo, int64_t hi) { return (int)std::min(std::max(v, lo), hi); }

// x * scale / 2^shift rounded half up, then held in 16 bits.
int64_t scaled(int64_t x, int scale, int shift) {
    // Holding 16 bits rather than 8 matters for the order of clamping: 127 * 3 / 2 gives 191, and
    // adding -100 gives 91, whereas an early clamp to 127 would give 27.
    return qk_test::shift_half_up_sat(x * scale, shift, -32768, 32767);
}

// Returns the exact value in 64 bits and leaves saturation to the caller. Comparisons give 0 or 1,
// and any type not listed is treated as "not equal".
int64_t apply(int type, int64_t a, int64_t b) {
    switch (type) {
    case BINARY_ADD: return a + b;
    case BINARY_SUB: return a - b;
    case BINARY_MUL: return a * b;
    case BINARY_MAX: return std::max(a, b);
    case BINARY_MIN: return std::min(a, b);
    case BINARY_GT: return a > b;
    case BINARY_GE: return a >= b;
    case BINARY_LT: return a < b;
    case BINARY_LE: return a <= b;
    case BINARY_EQ: return a == b;
    default: return a != b;
    }
}

// Row-major broadcast of shapes of equal length: every output element reads
// a and b at the coordinates clamped to their extents.
template <typename TA, typename TB, typename F>
std::vector<int64_t> broadcast(const std::vector<TA> &a, const std::vector<int> &as,
                               const std::vector<TB> &b, const std::vector<int> &bs, F f) {
    const size_t D = as.size();
    std::vector<int> os(D);
    size_t total = 1;
    // Each output extent is the larger of the two, which is right only if unequal extents include
    // a 1. {2, 3, 4, 5} with {1, 3, 1, 5} gives 120 elements.
    for (size_t i = 0; i < D; i++) total *= (os[i] = std::max(as[i], bs[i]));
    std::vector<int64_t> out(total);
    std::vector<int> idx(D, 0);
    for (size_t e = 0; e < total; e++) {
        size_t ia = 0, ib = 0;
        for (size_t i = 0; i < D; i++) {
            // Builds the flat offset axis by axis; an extent of 1 clamps its coordinate to 0,
            // which repeats the element. For shapes {2, 3, 4, 5} and {1, 3, 1, 5}, output
            // coordinate {1, 2, 3, 4} reads a[119] and b[14].
            ia = ia * as[i] + std::min(idx[i], as[i] - 1);
            ib = ib * bs[i] + std::min(idx[i], bs[i] - 1);
        }
        out[e] = f(a[ia], b[ib]);
        // Steps the coordinates like an odometer, last axis fastest: the loop stops at the first
        // axis that does not wrap, otherwise it resets that axis and carries to the one before.
        for (size_t i = D; i-- > 0;) {
            if (++idx[i] < os[i]) break;
            idx[i] = 0;
        }
    }
    return out;
}

// Draws int values and then narrows them, because the standard distribution does not accept 8-bit
// types. Both bounds are inclusive and must fit T; a fixed seed makes a failure repeatable.
template <typename T>
std::vector<T> random_ints(size_t n, int lo, int hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (T &x : v) x = (T)d(g);
    return v;
}

size_t count_of(const std::vector<int> &s) {
    size_t n = 1;
    for (int x : s) n *= (size_t)x;
    return n;
}

// Builds a request with neutral scaling: scales of 1, shifts of 0 and int8 throughout. It reads
// exactly four entries from each shape, so shorter vectors must not be passed, and pairs with more
// axes go through layer_args instead.
qk_api_bcbinary_fix8b_t record25(const std::vector<int> &as, const std::vector<int> &bs,
                                 int type) {
    qk_api_bcbinary_fix8b_t r = {};
    r.A_global_addr = kA;
    r.B_global_addr = kB;
    r.R_global_addr = kR;
    for (int i = 0; i < 4; i++) {
        r.A_shape[i] = as[i];
        r.B_shape[i] = bs[i];
    }
    r.scale_A = r.scale_B = 1;
    r.A_dtype = r.B_dtype = r.R_dtype = QK_DTYPE_INT8;
    r.binary_type = type;
    return r;
}

int32_t post25(const qk_api_bcbinary_fix8b_t &r) {
    return qk_host_request(0, QK_API_ID_BCBINARY_FIX8B, &r, sizeof(r));
}

// The name must already be registered with tpu_register_kernel_func. The payload is kept in a
// local vector so that its bytes stay alive for the whole request.
template <typename Args>
int32_t post_kernel(const char *name, const Args &a) {
    const std::vector<uint8_t> p = qk_test::zelk_payload(name, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

class BcbinaryFix8bE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tpu_register_kernel_func(kLayerKernel, layer_kernel);
        tpu_register_kernel_func(kAdaptorKernel, adaptor_kernel);
    }
    // A fatal failure here makes gtest skip the test body, so no test posts requests to a device
    // that did not open.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Restores the assert switch for the next test even when a body that turned it off
        // returned early through a failed ASSERT.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// B is repeated along axes 0 and 2, so it holds 15 elements against 120 in A and in the result.
const std::vector<int> kAs = {2, 3, 4, 5}, kBs = {1, 3, 1, 5};

TEST_F(BcbinaryFix8bE2E, Id25TableOfCases) {
    const std::vector<int8_t> a = random_ints<int8_t>(count_of(kAs), -128, 127, 1);
    const std::vector<int8_t> b8 = random_ints<int8_t>(15, -128, 127, 2);
    const std::vector<uint8_t> bu = random_ints<uint8_t>(15, 0, 255, 3);
    // A is stored once for all rows, while B is stored again for each row because its type may
    // change.
    qk_test::put_vec(kA, a);
    struct row {
        const char *name;
        int type, scale_A, rshift_A, B_dtype, R_dtype;
    };
    // Subtraction into int16 reaches values that int8 would clip, such as -128 - 127 = -255. The
    // maximum row keeps all three types equal because min and max are refused otherwise, as the
    // death test shows.
    const row rows[] = {
        {"add", BINARY_ADD, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8},
        {"add, A scale 3 shift 1", BINARY_ADD, 3, 1, QK_DTYPE_INT8, QK_DTYPE_INT8},
        {"sub into int16", BINARY_SUB, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT16},
        {"greater", BINARY_GT, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8},
        {"add, B uint8", BINARY_ADD, 1, 0, QK_DTYPE_UINT8, QK_DTYPE_INT8},
        {"less or equal", BINARY_LE, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8},
        {"equal", BINARY_EQ, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8},
        {"maximum", BINARY_MAX, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8},
    };
    for (const row &c : rows) {
        const bool bu8 = c.B_dtype == QK_DTYPE_UINT8;
        if (bu8)
            qk_test::put_vec(kB, bu);
        else
            qk_test::put_vec(kB, b8);
        const bool r16 = c.R_dtype == QK_DTYPE_INT16;
        const size_t rbytes = count_of(kAs) * (r16 ? 2 : 1);
        // The guard is laid afresh for each row over the result and the 64 bytes behind it, so
        // output left by an earlier row cannot pass for a new one.
        qk_test::guard_bytes(kR, rbytes + 64);
        qk_api_bcbinary_fix8b_t r = record25(kAs, kBs, c.type);
        r.scale_A = c.scale_A;
        r.rshift_A = c.rshift_A;
        r.B_dtype = c.B_dtype;
        r.R_dtype = c.R_dtype;
        ASSERT_EQ(post25(r), 0) << c.name;
        // B is used unscaled since record25 leaves its scale at 1 and shift at 0. Saturation to
        // the result type comes last, after the operation on the 16-bit scaled A.
        auto f = [&](int64_t x, int64_t y) {
            const int64_t v = apply(c.type, scaled(x, c.scale_A, c.rshift_A), y);
            return (int64_t)(r16 ? sat(v, -32768, 32767) : sat(v, -128, 127));
        };
        const std::vector<int64_t> want =
            bu8 ? broadcast(a, kAs, bu, kBs, f) : broadcast(a, kAs, b8, kBs, f);
        // Both result widths are widened to int64 so that one comparison with the reference serves
        // every row.
        std::vector<int64_t> got;
        if (r16)
            for (int16_t x : qk_test::read_back<int16_t>(kR, want.size())) got.push_back(x);
        else
            for (int8_t x : qk_test::read_back<int8_t>(kR, want.size())) got.push_back(x);
        EXPECT_EQ(got, want) << c.name;
        EXPECT_TRUE(qk_test::guarded_bytes(kR + rbytes, 64)) << c.name;
    }
}

TEST_F(BcbinaryFix8bE2E, Id25SlicesALargeTensor) {
    // A has 786432 elements and B one value for each index of axis 1, so the result has A's size
    // and the guard can start at kR + a.size().
    const std::vector<int> as = {6, 64, 32, 64}, bs = {1, 64, 1, 1};
    const std::vector<int8_t> a = random_ints<int8_t>(count_of(as), -128, 127, 4);
    const std::vector<int8_t> b = random_ints<int8_t>(64, -128, 127, 5);
    qk_test::put_vec(kA, a);
    qk_test::put_vec(kB, b);
    qk_test::guard_bytes(kR + a.size(), 64);
    qk_api_bcbinary_fix8b_t r = record25(as, bs, BINARY_ADD);
    r.scale_A = 7;
    r.rshift_A = 3;
    r.scale_B = 2;
    ASSERT_EQ(post25(r), 0);
    // Both operands are scaled before the sum is clamped: x = 100 gives 700 / 8 = 87.5, rounded to
    // 88, y = 30 gives 60, and the total of 148 is held at 127.
    const std::vector<int64_t> want = broadcast(a, as, b, bs, [](int64_t x, int64_t y) {
        return (int64_t)sat(scaled(x, 7, 3) + scaled(y, 2, 0), -128, 127);
    });
    std::vector<int64_t> got;
    for (int8_t x : qk_test::read_back<int8_t>(kR, want.size())) got.push_back(x);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(qk_test::guarded_bytes(kR + a.size(), 64));
}

TEST_F(BcbinaryFix8bE2E, Id25ShortPayloadRunsWithZeros) {
    // A, B and R only: every extent 0, so nothing is written.
    qk_test::guard_bytes(kR, 64);
    const qk_api_bcbinary_fix8b_t r = record25(kAs, kBs, BINARY_ADD);
    // The record holds full shapes, but only its first 24 bytes are sent. Success with R untouched
    // therefore depends on the rest being taken as zero, not on what r contains.
    EXPECT_EQ(qk_host_request(0, QK_API_ID_BCBINARY_FIX8B, &r, 24), 0);
    EXPECT_TRUE(qk_test::guarded_bytes(kR, 64));
}

TEST_F(BcbinaryFix8bE2E, FiveAndSixAxisPairs) {
    struct pair {
        std::vector<int> as, bs;
        bool staged;  // B repeated into R's memory and loaded from there
    };
    const pair pairs[] = {
        // Five axes after folding, one slice: B repeated along its last axis.
        {{2, 3, 1, 4, 5}, {2, 1, 6, 4, 1}, true},
        // The same structure over many slices: the loop over the first axis.
        {{3, 64, 1, 32, 64}, {3, 1, 16, 32, 1}, false},
        // Five axes that the repeat does not fold: the loop form too.
        {{2, 3, 1, 4, 1}, {2, 1, 5, 1, 6}, false},
        {{3, 1, 7, 1, 9}, {1, 4, 7, 5, 1}, false},
        // Six axes folding to four.
        {{2, 3, 4, 1, 5, 6}, {2, 3, 4, 7, 5, 6}, false},
    };
    for (const pair &p : pairs) {
        // With A scaled by 3 / 2, the difference can reach 150 + 100 = 250, so this range still
        // exercises saturation at both ends.
        const std::vector<int8_t> a = random_ints<int8_t>(count_of(p.as), -100, 100, 6);
        const std::vector<int8_t> b = random_ints<int8_t>(count_of(p.bs), -100, 100, 7);
        qk_test::put_vec(kA, a);
        qk_test::put_vec(kB, b);
        // The inputs are guarded too, because the layer may use memory for staging; the checks
        // after the run show that neither the operands nor the bytes behind them changed.
        qk_test::guard_bytes(kA + a.size(), 64);
        qk_test::guard_bytes(kB + b.size(), 64);
        auto f = [](int64_t x, int64_t y) {
            return (int64_t)sat(scaled(x, 3, 1) - y, -128, 127);
        };
        const std::vector<int64_t> want = broadcast(a, p.as, b, p.bs, f);
        qk_test::guard_bytes(kR, want.size() + 64);
        // Fields not set below stay zero, so B has no shift and relu is off.
        layer_args la = {};
        for (size_t i = 0; i < p.as.size(); i++) {
            la.A_shape[i] = p.as[i];
            la.B_shape[i] = p.bs[i];
        }
        la.A_dims = la.B_dims = (int)p.as.size();
        la.A_scale = 3;
        la.A_rshift = 1;
        la.B_scale = 1;
        la.binary_type = BINARY_SUB;
        la.A_dtype = la.B_dtype = la.R_dtype = DT_INT8;
        {
            // The recorder lives only in this inner block, so it is gone before the results are
            // read back.
            qk_test::RecordedLoads rec;
            ASSERT_EQ(post_kernel(kLayerKernel, la), 0);
            // R is normally only written. Loads from it reveal that the repeated B was staged
            // there, so this checks which path the layer took, not just its values.
            EXPECT_EQ(!rec.loads_from(kR).empty(), p.staged) << p.as[1];
        }
        std::vector<int64_t> got;
        for (int8_t x : qk_test::read_back<int8_t>(kR, want.size())) got.push_back(x);
        EXPECT_EQ(got, want) << p.as.size() << " " << p.as[1];
        EXPECT_TRUE(qk_test::guarded_bytes(kR + want.size(), 64));
        EXPECT_TRUE(qk_test::guarded_bytes(kA + a.size(), 64));
        EXPECT_TRUE(qk_test::guarded_bytes(kB + b.size(), 64));
        EXPECT_EQ(qk_test::read_back<int8_t>(kA, a.size()), a);
        EXPECT_EQ(qk_test::read_back<int8_t>(kB, b.size()), b);
    }
}

TEST(BcbinaryFix8bMerge, FoldingRules) {
    // Axis 0 never merges; runs of equal flags merge up to dims - 4 times.
    const int a[6] = {2, 3, 4, 1, 5, 6}, b[6] = {2, 3, 4, 7, 5, 6};
    int fa[8] = {}, fb[8] = {}, oa[8] = {}, ob[8] = {};
    // A flag is 1 where that operand has extent 1 and must be repeated. Only axis 3 differs here,
    // 1 against 7, so only fa[3] is set.
    ASSERT_TRUE(get_broadcast(fa, fb, 6, a, b));
    EXPECT_EQ(std::vector<int>(fa, fa + 6), (std::vector<int>{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(std::vector<int>(fb, fb + 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    // Six axes allow two merges: 3 * 4 = 12 and 5 * 6 = 30. The leading 2 stays apart although its
    // flags equal those of axis 1, and axis 3 stays apart because its flags differ.
    ASSERT_EQ(merge_dim(a, b, 6, oa, ob, fa, fb), 4);
    EXPECT_EQ(std::vector<int>(oa, oa + 4), (std::vector<int>{2, 12, 1, 30}));
    EXPECT_EQ(std::vector<int>(ob, ob + 4), (std::vector<int>{2, 12, 7, 30}));
    // The c axis stops below 4096.
    const int c[5] = {1, 64, 64, 2, 1}, d[5] = {1, 64, 64, 2, 3};
    int gc[8] = {}, gd[8] = {};
    ASSERT_TRUE(get_broadcast(gc, gd, 5, c, d));
    // Five axes allow one merge. Joining 64 * 64 would give 4096, which is not below the limit, so
    // the merge falls to the next pair, 64 * 2 = 128.
    ASSERT_EQ(merge_dim(c, d, 5, oa, ob, gc, gd), 4);
    EXPECT_EQ(std::vector<int>(oa, oa + 4), (std::vector<int>{1, 64, 128, 1}));
}

TEST_F(BcbinaryFix8bE2E, AdaptorServesBothLayers) {
    void *x = dlsym(RTLD_DEFAULT, "api_bcbinary_global");
    void *y = dlsym(RTLD_DEFAULT, "api_eltbinary_global");
    // Checking one pointer is enough, since the equality below then proves the other is not null
    // either.
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x, y);

    // Float A: the float layer, R = relu(A + B) capped at 1.5.
    const std::vector<float> af = qk_test::uniform_floats(2 * 3 * 5, -3.0f, 3.0f, 8);
    const std::vector<float> bf = qk_test::uniform_floats(3 * 5, -1.0f, 1.0f, 9);
    qk_test::put_vec(kA, af);
    qk_test::put_vec(kB, bf);
    adaptor_args g = {};
    g.in[0] = {kA, QK_DTYPE_FP32, 3, {2, 3, 5}, 0, nullptr, 0};
    g.in[1] = {kB, QK_DTYPE_FP32, 2, {3, 5}, 0, nullptr, 0};
    g.out[0] = {kR, QK_DTYPE_FP32, 3, {2, 3, 5}, 0, nullptr, 0};
    // The values are the operation, relu on, the limit, the scales of A and B, then their shifts.
    g.param = {BINARY_ADD, 1, 1.5f, 1, 1, 0, 0};
    ASSERT_EQ(post_kernel(kAdaptorKernel, g), 0);
    const std::vector<float> got = qk_test::read_back<float>(kR, af.size());
    for (size_t i = 0; i < af.size(); i++) {
        // B's shape {3, 5} lines up with the last two axes of A, so its 15 values repeat for each
        // index of axis 0.
        const float s = af[i] + bf[i % 15];
        EXPECT_EQ(got[i], std::min(std::max(s, 0.0f), 1.5f)) << i;
    }

    // Int8 A: the integer layer with scales, shifts and the limit truncated.
    const std::vector<int8_t> a = random_ints<int8_t>(2 * 3 * 5, -128, 127, 10);
    const std::vector<int8_t> b = random_ints<int8_t>(5, -128, 127, 11);
    qk_test::put_vec(kA, a);
    qk_test::put_vec(kB, b);
    g.in[0].dtype = g.in[1].dtype = g.out[0].dtype = QK_DTYPE_INT8;
    // Addresses and the other shapes are reused from the float case. B shrinks to one axis of 5;
    // the old second extent remains in the array but lies beyond dims.
    g.in[1].dims = 1;
    g.in[1].shape[0] = 5;
    g.param = {BINARY_ADD, 1, 40.9f, 3, 1, 2, 0};
    ASSERT_EQ(post_kernel(kAdaptorKernel, g), 0);
    const std::vector<int8_t> r = qk_test::read_back<int8_t>(kR, a.size());
    for (size_t i = 0; i < a.size(); i++) {
        // The sum is saturated first, then relu and the limit apply, with 40.9 cut to 40. For a =
        // 50 and b = 10, 150 / 4 = 37.5 rounds to 38, the sum is 48 and the result is 40.
        const int64_t v = sat(scaled(a[i], 3, 2) + b[i % 5], -128, 127);
        EXPECT_EQ(r[i], std::min<int64_t>(std::max<int64_t>(v, 0), 40)) << i;
    }
}

void post_in_child(const qk_api_bcbinary_fix8b_t &r) {
    qk_host_open(0, kMem);
    post25(r);
}

// Registers the kernel itself because this suite does not use the fixture that does so. R takes
// A's type, so only the type of B can disagree.
void adaptor_in_child(int32_t A_type, int32_t B_type) {
    tpu_register_kernel_func(kAdaptorKernel, adaptor_kernel);
    qk_host_open(0, kMem);
    adaptor_args g = {};
    g.in[0] = {kA, A_type, 1, {4}, 0, nullptr, 0};
    g.in[1] = {kB, B_type, 1, {4}, 0, nullptr, 0};
    g.out[0] = {kR, A_type, 1, {4}, 0, nullptr, 0};
    g.param = {BINARY_ADD, 0, 0.0f, 1, 1, 0, 0};
    post_kernel(kAdaptorKernel, g);
}

// Each case must end the child with code 233 and a message naming the source path, function and
// failed condition. Rewording or moving one of those checks in the firmware therefore breaks this
// test.
TEST(BcbinaryFix8bDeathTest, Refusals) {
    qk_api_bcbinary_fix8b_t mm = record25(kAs, kBs, BINARY_MAX);
    mm.B_dtype = QK_DTYPE_UINT8;
    EXPECT_EXIT(QK_DEATH(post_in_child(mm)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(
                    "firmware_core/src/local_layer/nodechip_bcbinary_fix8b_local",
                    "general_binary_int",
                    "res_dtype == A_dtype && res_dtype == B_dtype && \"min/max must have same "
                    "data type\""));
    // Axis 1 has 3 against 2; neither is 1, so no repeat can reconcile them.
    EXPECT_EXIT(QK_DEATH(post_in_child(record25({2, 3, 4, 5}, {2, 2, 4, 5}, BINARY_ADD))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_bcbinary_fix8b",
                                          "get_broadcast",
                                          "(b0_shape[i] == 1) || (b1_shape[i] == 1)"));
    EXPECT_EXIT(QK_DEATH(adaptor_in_child(QK_DTYPE_FP32, QK_DTYPE_INT8)),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kAdaptorPath, "api_bcbinary_global",
                                          "a_spec->dtype == b_spec->dtype && \"fp binary input "
                                          "dtype must be same\""));
    // An integer A with a float B meets a different condition from the reverse case above, so both
    // orders are tested.
    EXPECT_EXIT(QK_DEATH(adaptor_in_child(QK_DTYPE_INT8, QK_DTYPE_FP32)),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kAdaptorPath, "api_bcbinary_global",
                                          "!(((b_spec->dtype) == QK_DTYPE_FP32) || "
                                          "((b_spec->dtype) == QK_DTYPE_FP16) || "
                                          "((b_spec->dtype) == QK_DTYPE_BFP16))"));
}

TEST_F(BcbinaryFix8bE2E, IncompatiblePairWithTheSwitchOffIssuesNothing) {
    qk_test::guard_bytes(kR, 256);
    // With the switch off, the same pair that ends the child in Refusals must come back with
    // status 0 and leave R as it was.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(post25(record25({2, 3, 4, 5}, {2, 2, 4, 5}, BINARY_ADD)), 0);
    allow_atomic_cmodel_assert();
    EXPECT_TRUE(qk_test::guarded_bytes(kR, 256));
}

}  // namespace

namespace {

// Runs in a death-test child, so the assert switch is not restored afterwards. Both shapes must
// have the same length, as the axis count is taken from as alone.
void layer_in_child(const std::vector<int> &as, const std::vector<int> &bs, bool assert_switch) {
    tpu_register_kernel_func(kLayerKernel, layer_kernel);
    qk_host_open(0, kMem);
    if (!assert_switch) forbid_atomic_cmodel_assert();
    layer_args la = {};
    for (size_t i = 0; i < as.size(); i++) {
        la.A_shape[i] = as[i];
        la.B_shape[i] = bs[i];
    }
    la.A_dims = la.B_dims = (int)as.size();
    la.A_scale = la.B_scale = 1;
    la.binary_type = BINARY_ADD;
    la.A_dtype = la.B_dtype = la.R_dtype = DT_INT8;
    post_kernel(kLayerKernel, la);
}

// Five axes of 65535 alternating between the operands: the sizes of the
// staged copy and of the steps pass the int64 range and saturate; the planes
// then lie outside the memory, which the model refuses whatever the switch.
TEST(BcbinaryFix8bDeathTest, VastFiveAxisPair) {
    // Each operand alone would need 2 * 65535 * 65535 bytes, about 8 GiB against 64 MiB of memory,
    // and the result has 2 * 65535^4 elements, about 3.7e19, beyond the int64 maximum of about
    // 9.2e18.
    const std::vector<int> as = {2, 65535, 1, 65535, 1}, bs = {2, 1, 65535, 1, 65535};
    const std::string outside = qk_test::outside_memory_re();
    // The exit code is 255 here, not the 233 of the layer's own refusals, and it must be the same
    // with the assert switch on or off.
    EXPECT_EXIT(QK_DEATH(layer_in_child(as, bs, true)), testing::ExitedWithCode(255), outside);
    EXPECT_EXIT(QK_DEATH(layer_in_child(as, bs, false)), testing::ExitedWithCode(255), outside);
}

}  // namespace

}  // namespace host_bcbinary_fix8b_end_to_end_test
