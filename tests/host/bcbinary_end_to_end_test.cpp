// Float broadcast binary end to end: the host runtime posts id-71 requests
// (or a named kernel that calls the layer between tpu_initialize and
// tpu_poll), the firmware routes them, the engine threads compute, and the
// host reads global memory back and compares it with plain loops written
// here. Slices and loads are read from the recorded DMA commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_bcbinary_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Regions are 16 MiB apart. The largest tensor here has 20 * 64 * 32 * 32 floats, which is 5 MiB,
// so neither an operand nor the guard bytes behind a result reach the next region.
constexpr uint64_t kA = G, kB = G + (16u << 20), kR = G + (32u << 20);
constexpr const char *kKernel = "bcbinary_e2e";
// The source path expected in the refusal messages of the death tests.
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_bcbinary";

// ---- the test kernel: the layer called directly ---------------------------------------

struct direct_args {
    // Arguments for calling the layer without the id-71 record, whose single dims field serves
    // both operands; here A_dims and B_dims can differ. The struct is moved as raw bytes, so it
    // has to stay trivially copyable.
    uint64_t A, B, R;
    int32_t A_shape[8], B_shape[8];
    int32_t A_dims, B_dims, binary_type, dtype, if_relu;
    float limit;
};

void direct_kernel(const void *record) {
    // The record arrives as untyped bytes, so it is copied instead of cast, which removes any
    // question of alignment. The layer gets the shape arrays of this local copy and not those of
    // the posted record.
    direct_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_bcbinary_fp(a.A, a.B, a.R, a.A_shape, a.B_shape, a.A_dims, a.B_dims, a.binary_type,
                         (data_type_t)a.dtype, a.if_relu, a.limit);
    tpu_poll();
}

// ---- data and references ----------------------------------------------------------------

using qk_test::guard_bytes;
using qk_test::guarded_bytes;
using qk_test::recorded_load;

template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    qk_test::put_vec(addr, v);
}

template <typename T>
std::vector<T> get(uint64_t addr, size_t count) {
    return qk_test::read_back<T>(addr, count);
}

// Used as a pair: guard marks a byte range before a request and guarded checks afterwards that it
// is unchanged. The range must be the same or lie within the marked one.
void guard(uint64_t addr, size_t bytes) { guard_bytes(addr, bytes); }
bool guarded(uint64_t addr, size_t bytes) { return guarded_bytes(addr, bytes); }

std::vector<float> random_floats(size_t n, float lo, float hi, uint32_t seed) {
    return qk_test::uniform_floats(n, lo, hi, seed);
}

// Results are compared by bit pattern, which is stricter than ==: +0 and -0 count as different,
// and a NaN can equal itself.
uint32_t bits(float f) { return qk_test::float_bits(f); }

// One element of a op b as the layer defines it.
float reference(int type, float a, float b) {
    // Volatile forces the difference to be stored as a 32-bit float, so no extra precision can
    // survive into the square.
    volatile float d;
    switch (type) {
    case BINARY_ADD: return a + b;
    case BINARY_SUB: return a - b;
    case BINARY_MUL: return a * b;
    case BINARY_DIV: return a / b;
    // On a tie b is returned. That matters for +0 against -0, which compare equal but have
    // different bits.
    case BINARY_MAX: return a > b ? a : b;
    case BINARY_MIN: return a < b ? a : b;
    // Comparisons give the float values 1 and 0, not integer masks.
    case BINARY_GT: return a > b ? 1.0f : 0.0f;
    case BINARY_GE: return a >= b ? 1.0f : 0.0f;
    case BINARY_LT: return a < b ? 1.0f : 0.0f;
    case BINARY_LE: return a <= b ? 1.0f : 0.0f;
    case BINARY_EQ: return a == b ? 1.0f : 0.0f;
    case BINARY_NE: return a != b ? 1.0f : 0.0f;
    // Any type not listed above is computed as a squared difference, so a new binary type needs a
    // case of its own here.
    default:
        d = a - b;  // rounded before the product
        return d * d;
    }
}

// Broadcast of two row-major 4-axis shapes: element i of the output reads
// a's and b's elements at the clamped coordinates.
std::vector<float> broadcast_reference(int type, const std::vector<float> &a,
                                       const std::vector<int> &as, const std::vector<float> &b,
                                       const std::vector<int> &bs) {
    // Both shapes need exactly four extents, and each pair must be equal or contain a 1. Other
    // pairs are not detected: the clamp would silently repeat the last element of the shorter
    // axis.
    std::vector<int> os(4);
    for (int i = 0; i < 4; i++) os[i] = std::max(as[i], bs[i]);
    std::vector<float> out;
    for (int n = 0; n < os[0]; n++)
        for (int c = 0; c < os[1]; c++)
            for (int h = 0; h < os[2]; h++)
                for (int w = 0; w < os[3]; w++) {
                    // Clamping turns any coordinate on an axis of extent 1 into 0. For output (3,
                    // 5, 7, 9) with a of (20, 64, 32, 32) and b of (1, 64, 1, 1), a is read at ((3
                    // * 64 + 5) * 32 + 7) * 32 + 9 = 201961 and b at 5.
                    auto at = [&](const std::vector<int> &s) {
                        const int i0 = std::min(n, s[0] - 1), i1 = std::min(c, s[1] - 1);
                        const int i2 = std::min(h, s[2] - 1), i3 = std::min(w, s[3] - 1);
                        return (((size_t)i0 * s[1] + i1) * s[2] + i2) * s[3] + i3;
                    };
                    out.push_back(reference(type, a[at(as)], b[at(bs)]));
                }
    return out;
}

qk_api_bcbinary_float_t record(const std::vector<int> &as, const std::vector<int> &bs, int dims,
                               int type) {
    // Extents not given stay zero. dims is independent of the vector lengths, which lets tests
    // announce 0 or 9 axes while filling in just one.
    qk_api_bcbinary_float_t r = {};
    r.A_global_addr = kA;
    r.B_global_addr = kB;
    r.R_global_addr = kR;
    for (size_t i = 0; i < as.size(); i++) r.A_shape[i] = as[i];
    for (size_t i = 0; i < bs.size(); i++) r.B_shape[i] = bs[i];
    r.dims = dims;
    r.dtype = QK_DTYPE_FP32;
    r.binary_type = type;
    return r;
}

int32_t request(const qk_api_bcbinary_float_t &r) {
    return qk_host_request(0, QK_API_ID_BCBINARY_FLOAT, &r, sizeof(r));
}

using Recorded = qk_test::RecordedLoads;

std::vector<int> shape_of(const recorded_load &l) { return l.shape(); }

class BcbinaryE2E : public ::testing::Test {
protected:
    // Registration happens once for the suite, before the first device is opened; the tests then
    // reach the layer by this name.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, direct_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // The assert switch outlives a single test, so it is turned on again here in case a test
        // ended early while it was off.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// B holds one value per channel and is broadcast over N, H and W, so the output has A's shape.
const std::vector<int> kAshape = {20, 64, 32, 32}, kBshape = {1, 64, 1, 1};
constexpr size_t kAcount = 20 * 64 * 32 * 32;

TEST_F(BcbinaryE2E, EveryBinaryTypeAgainstAChannelBroadcast) {
    std::vector<float> a = random_floats(kAcount, -4.0f, 4.0f, 1);
    // Divisors stay at 0.5 or above, which keeps the quotients finite. For the equal pairs, i /
    // 1024 is the index of the 32 x 32 plane and % 64 its channel: i = 67900 lies in plane 66, so
    // it takes b[2].
    std::vector<float> b = random_floats(64, 0.5f, 3.0f, 2);
    // Some equal pairs, so the comparisons meet equality.
    for (size_t i = 0; i < kAcount; i += 97) a[i] = b[(i / 1024) % 64];
    put(kA, a);
    put(kB, b);
    const int types[] = {BINARY_ADD, BINARY_SUB, BINARY_MUL, BINARY_DIV, BINARY_MAX,
                         BINARY_MIN, BINARY_GT,  BINARY_GE,  BINARY_LT,  BINARY_LE,
                         BINARY_EQ,  BINARY_NE,  BINARY_SQUARED_DIFF};
    for (int type : types) {
        // Marks the 64 bytes right behind the result, so a store that runs too far is noticed. It
        // is renewed for each type.
        guard(kR + kAcount * 4, 64);
        ASSERT_EQ(request(record(kAshape, kBshape, 4, type)), 0) << type;
        const std::vector<float> want = broadcast_reference(type, a, kAshape, b, kBshape);
        const std::vector<float> got = get<float>(kR, kAcount);
        for (size_t i = 0; i < kAcount; i++) {
            // Division is allowed a relative error of 1e-6, for example 2e-6 around a result of 2.
            // The other types have to match bit for bit.
            if (type == BINARY_DIV)
                ASSERT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-6f) << i;
            else
                ASSERT_EQ(bits(got[i]), bits(want[i])) << type << " at " << i;
        }
        EXPECT_TRUE(guarded(kR + kAcount * 4, 64)) << type;
    }
}

TEST_F(BcbinaryE2E, SlicesOverNAndTheBroadcastOperandLoadedOnce) {
    put(kA, random_floats(kAcount, -1.0f, 1.0f, 3));
    put(kB, random_floats(64, -1.0f, 1.0f, 4));
    // The recorder has to exist before the request is posted, since it is what the loads are read
    // from afterwards.
    Recorded rec;
    ASSERT_EQ(request(record(kAshape, kBshape, 4, BINARY_ADD)), 0);
    const std::vector<recorded_load> a = rec.loads_from(kA), b = rec.loads_from(kB);
    ASSERT_EQ(a.size(), 4u);
    // The 20 batches are cut into slices of 6, and the last one takes the remaining 2. Start
    // addresses still advance by the full slice of 6 x 64 x 32 x 32 floats, or 1572864 bytes, so
    // the short slice begins at batch 18.
    const int ns[] = {6, 6, 6, 2};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(shape_of(a[i]), (std::vector<int>{ns[i], 64, 32, 32})) << i;
        EXPECT_EQ(a[i].src, kA + (uint64_t)i * 6 * 64 * 32 * 32 * 4) << i;
    }
    // B has an extent of 1 in N, so all four slices can use the same local copy. A second load
    // would be needless traffic, even though the sums would still be right.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(shape_of(b[0]), (std::vector<int>{1, 64, 1, 1}));
}

TEST_F(BcbinaryE2E, InPlaceAndRelu) {
    const std::vector<float> a = random_floats(kAcount, -4.0f, 4.0f, 5);
    const std::vector<float> b = random_floats(64, -3.0f, 3.0f, 6);
    put(kB, b);
    // The reference is taken from the host copy of A, because the in-place run replaces A in
    // global memory.
    const std::vector<float> sum = broadcast_reference(BINARY_ADD, a, kAshape, b, kBshape);
    direct_args d = {};
    d.A = kA;
    d.B = kB;
    // R equal to A works because the output has A's shape and the slices are disjoint in N, so a
    // stored slice does not cover input that a later one still needs.
    d.R = kA;
    for (int i = 0; i < 4; i++) d.A_shape[i] = kAshape[i], d.B_shape[i] = kBshape[i];
    d.A_dims = d.B_dims = 4;
    d.binary_type = BINARY_ADD;
    d.dtype = DT_FP32;
    // In place: the same bytes as into separate memory.
    put(kA, a);
    ASSERT_EQ(qk_test::kernel_request(kKernel, d), 0);
    std::vector<float> got = get<float>(kA, kAcount);
    for (size_t i = 0; i < kAcount; i++) ASSERT_EQ(bits(got[i]), bits(sum[i])) << i;
    // Relu without a cap, then capped at 2.
    d.R = kR;
    // From here on the result goes to its own region again and relu is on.
    d.if_relu = 1;
    // A limit of 0 means no cap: a sum of 5.5 stays 5.5 in the first round and becomes 2 in the
    // second. Negative sums become 0 in both.
    for (float limit : {0.0f, 2.0f}) {
        // Needed because the in-place run above left the sums where A was.
        put(kA, a);
        d.limit = limit;
        ASSERT_EQ(qk_test::kernel_request(kKernel, d), 0);
        got = get<float>(kR, kAcount);
        for (size_t i = 0; i < kAcount; i++) {
            float want = std::max(sum[i], 0.0f);
            if (limit > 0) want = std::min(want, limit);
            ASSERT_EQ(bits(got[i]), bits(want)) << limit << " at " << i;
        }
    }
}

TEST_F(BcbinaryE2E, Folding) {
    struct fold_case {
        // Ties the shapes as posted to the shape of the first load, which shows how the layer
        // folded them, and to an equivalent 4-axis view that broadcast_reference can work on. The
        // element counts also come from that view, not from the posted shapes.
        const char *name;
        std::vector<int> as, bs;
        int dims;
        std::vector<int> a_load, b_load;  // first loads
        std::vector<int> a4, b4;          // the reference's view
    };
    // The expected loads follow the element counts: 1000 becomes 50 x 20 and 4096 becomes 64 x 4 x
    // 16, while the 1000 equal elements arrive in pieces, 500 in the first. With dims 0 the
    // extents 7 and 9 are ignored, although they would not be compatible.
    const fold_case cases[] = {
        {"one axis left, spread over lanes", {1, 1, 1, 1, 1, 1000}, {1, 1, 1, 1, 1, 1}, 6,
         {1, 50, 1, 20}, {1, 1, 1, 1}, {1, 1, 1, 1000}, {1, 1, 1, 1}},
        {"4096 equal elements fill every lane", {4096}, {4096}, 1, {1, 64, 4, 16},
         {1, 64, 4, 16}, {1, 1, 1, 4096}, {1, 1, 1, 4096}},
        {"1000 equal elements stay as they are", {1000}, {1000}, 1, {500, 1, 1, 1},
         {500, 1, 1, 1}, {1000, 1, 1, 1}, {1000, 1, 1, 1}},
        {"dims 0: one element", {7}, {9}, 0, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1},
         {1, 1, 1, 1}},
        {"(2, 3) with (3)", {2, 3}, {3, 0}, 2, {2, 3, 1, 1}, {1, 3, 1, 1}, {2, 3, 1, 1},
         {1, 3, 1, 1}},
    };
    for (const fold_case &c : cases) {
        const size_t an = qk_test::element_count(c.a4), bn = qk_test::element_count(c.b4);
        const std::vector<float> a = random_floats(an, -2.0f, 2.0f, 7);
        const std::vector<float> b = random_floats(bn, -2.0f, 2.0f, 8);
        put(kA, a);
        put(kB, b);
        const std::vector<float> want = broadcast_reference(BINARY_MUL, a, c.a4, b, c.b4);
        // Marks the whole result plus 64 bytes; after the request just the tail is checked, since
        // the front has been overwritten.
        guard(kR, want.size() * 4 + 64);
        std::vector<recorded_load> la, lb;
        // The case is picked by the start of its name, so renaming it in the table would send it
        // down the other branch, with {3, 0} posted as B's shape.
        if (std::string(c.name).rfind("(2, 3)", 0) == 0) {
            // Dimension counts of their own, through the layer itself.
            direct_args d = {};
            d.A = kA;
            d.B = kB;
            d.R = kR;
            d.A_shape[0] = 2, d.A_shape[1] = 3, d.B_shape[0] = 3;
            d.A_dims = 2, d.B_dims = 1;
            d.binary_type = BINARY_MUL;
            d.dtype = DT_FP32;
            // Lives only in this block, so it covers one request; the loads are copied out before
            // it goes away.
            Recorded rec;
            ASSERT_EQ(qk_test::kernel_request(kKernel, d), 0);
            la = rec.loads_from(kA);
            lb = rec.loads_from(kB);
        } else {
            Recorded rec;
            ASSERT_EQ(request(record(c.as, c.bs, c.dims, BINARY_MUL)), 0) << c.name;
            la = rec.loads_from(kA);
            lb = rec.loads_from(kB);
        }
        ASSERT_FALSE(la.empty()) << c.name;
        // Equal load shapes mean that B is sliced along with A, so both have the same number of
        // loads. When the shapes differ, B is broadcast and must be loaded exactly once.
        ASSERT_EQ(lb.size(), c.b_load == c.a_load ? la.size() : 1u) << c.name;
        EXPECT_EQ(shape_of(la[0]), c.a_load) << c.name;
        EXPECT_EQ(shape_of(lb[0]), c.b_load) << c.name;
        const std::vector<float> got = get<float>(kR, want.size());
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(bits(got[i]), bits(want[i])) << c.name << " at " << i;
        EXPECT_TRUE(guarded(kR + want.size() * 4, 64)) << c.name;
    }
}

TEST_F(BcbinaryE2E, FiveOrMoreAxesMergedByTheRule) {
    // (2, 3, 4, 5, 6, 7) with B broadcast on the middle axes: (2, 3) merge
    // as equal, then (4, 5) as broadcast in B on both, leaving
    // (6, 20, 6, 7) against (6, 1, 6, 7).
    const std::vector<int> as = {2, 3, 4, 5, 6, 7}, bs = {2, 3, 1, 1, 6, 7};
    const std::vector<float> a = random_floats(2 * 3 * 4 * 5 * 6 * 7, -2.0f, 2.0f, 9);
    const std::vector<float> b = random_floats(2 * 3 * 6 * 7, -2.0f, 2.0f, 10);
    put(kA, a);
    put(kB, b);
    Recorded rec;
    ASSERT_EQ(request(record(as, bs, 6, BINARY_SUB)), 0);
    // The merged view keeps all elements: 6 x 20 x 6 x 7 = 5040 for A and 6 x 1 x 6 x 7 = 252 for
    // B. Row-major order is unchanged by merging neighbours, so the same data serves both views.
    const std::vector<float> want =
        broadcast_reference(BINARY_SUB, a, {6, 20, 6, 7}, b, {6, 1, 6, 7});
    EXPECT_EQ(get<float>(kR, want.size()), want);
    ASSERT_FALSE(rec.loads_from(kA).empty());
    // The first load already has the full merged shape, so this request also shows that no slicing
    // was needed.
    EXPECT_EQ(shape_of(rec.loads_from(kA)[0]), (std::vector<int>{6, 20, 6, 7}));
    EXPECT_EQ(shape_of(rec.loads_from(kB)[0]), (std::vector<int>{6, 1, 6, 7}));
}

TEST_F(BcbinaryE2E, ShortPayloadReadsZeros) {
    // A, B and R only: dims 0, FP32, addition of one element.
    put(kA, std::vector<float>{1.5f});
    put(kB, std::vector<float>{2.25f});
    guard(kR, 64);
    // The full record is filled in, including FP32, but just its first 24 bytes are posted, the
    // three 8-byte addresses. The fields behind them have to be read as zero.
    const qk_api_bcbinary_float_t r = record({}, {}, 0, 0);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_BCBINARY_FLOAT, &r, 24), 0);
    EXPECT_EQ(get<float>(kR, 1)[0], 3.75f);
    // The float result takes the first 4 of the 64 marked bytes, so the other 60 must be
    // unchanged.
    EXPECT_TRUE(guarded(kR + 4, 60));
}

TEST_F(BcbinaryE2E, RefusalsWithTheSwitchOffIssueNothing) {
    // 9000 floats take 36000 bytes, so the 40000 guarded bytes below cover the largest result
    // these requests could write.
    const std::vector<float> a = random_floats(9000, -1.0f, 1.0f, 11);
    put(kA, a);
    put(kB, a);
    struct off_case {
        const char *name;
        qk_api_bcbinary_float_t r;
    };
    qk_api_bcbinary_float_t incompatible = record({2, 3}, {2, 5}, 2, BINARY_ADD);
    // In the five-axis case the broadcast side alternates from one axis to the next, so no two
    // neighbours can be merged and five axes remain where four are the limit. The incompatible
    // pair has 3 against 5, neither of them 1.
    const off_case cases[] = {
        {"split failure", record({1, 1, 1, 9000}, {1, 1, 1, 9000}, 4, BINARY_ADD)},
        {"five axes left", record({2, 1, 2, 1, 2}, {1, 2, 1, 2, 1}, 5, BINARY_ADD)},
        {"incompatible pair", incompatible},
    };
    for (const off_case &c : cases) {
        guard(kR, 40000);
        Recorded rec;
        // With the switch off these refusals return quietly, and the request even answers 0. The
        // missing loads and the untouched result are therefore the evidence that nothing ran. The
        // same shapes end the process in the death tests below, where the switch is on.
        forbid_atomic_cmodel_assert();
        EXPECT_EQ(request(c.r), 0) << c.name;
        allow_atomic_cmodel_assert();
        EXPECT_TRUE(rec.loads().empty()) << c.name;
        EXPECT_TRUE(guarded(kR, 40000)) << c.name;
    }
}

TEST(BcbinaryRunnerTest, DemoChecksTheBroadcastSum) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: broadcast binary (71) answers 0: ok\n",
          "demo: broadcast binary: (2, 3) plus (1, 3) in FP32, the bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(BcbinaryTopShape, AlignedAtTheLastAxis) {
    // The shorter shape is padded with ones in front: (3) is read as (1, 3), and further down (6,
    // 1) as (1, 6, 1), which against (4, 1, 5) gives (4, 6, 5). The return value is the larger
    // axis count, and 0 when both are empty.
    const int a[2] = {2, 3}, b[1] = {3};
    int out[8] = {};
    EXPECT_EQ(get_broadcast_binary_top_shape(a, 2, b, 1, out), 2);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    const int c[3] = {4, 1, 5}, d[2] = {6, 1};
    EXPECT_EQ(get_broadcast_binary_top_shape(c, 3, d, 2, out), 3);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{4, 6, 5}));
    EXPECT_EQ(get_broadcast_binary_top_shape(c, 0, d, 0, out), 0);
}

void post_in_child(const qk_api_bcbinary_float_t &r) {
    // Opens the device inside the child, as the death tests here have no fixture and the parent
    // holds no open device. There is no close, because the child is expected to end during the
    // request; if it returned normally, EXPECT_EXIT would fail.
    qk_host_open(0, kMem);
    request(r);
}

TEST(BcbinaryDeathTest, Refusals) {
    EXPECT_EXIT(QK_DEATH(post_in_child(record({1, 1, 1, 9000}, {1, 1, 1, 9000}, 4, 0))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "tensor_split_nh",
                                          "0 && \"data split failed\\n\""));
    EXPECT_EXIT(QK_DEATH(post_in_child(record({2, 1, 2, 1, 2}, {1, 2, 1, 2, 1}, 5, 0))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "nodechip_bcbinary_fp", "merged_dims <= 4"));
    // Nine axes are more than the shape arrays are meant to hold, so the layer refuses them by the
    // count alone. The single extents given are never the reason.
    EXPECT_EXIT(QK_DEATH(post_in_child(record({1}, {1}, 9, 0))), testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kPath, "nodechip_bcbinary_fp",
                                          "A_dims <= 8 && B_dims <= 8"));
    qk_api_bcbinary_float_t bad_type = record({4}, {4}, 1, 0);
    // Refused while the type code is converted, before the layer's own checks come into play.
    bad_type.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post_in_child(bad_type)), testing::ExitedWithCode(233),
                qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert", "0"));
    // Without the switch a type with no lane layout is refused before the
    // flattening divides by its line, with equal or broadcast shapes.
    for (qk_api_bcbinary_float_t r :
         {record({64, 16}, {64, 16}, 2, 0), record({2, 3}, {1, 3}, 2, 0)}) {
        r.dtype = QK_DTYPE_INT4;
        // The switch is turned off inside the death statement, so the change stays in the child
        // and the parent keeps it on.
        EXPECT_EXIT(
            QK_DEATH(forbid_atomic_cmodel_assert(); post_in_child(r)), testing::ExitedWithCode(255),
            qk_test::layer_refusal_re(kPath, "nodechip_bcbinary_fp", "tpu_eu_num(dtype) > 0"));
    }
    const std::string local = "firmware_core/src/local_layer/nodechip_bcbinary_local";
    // An unsupported type is noticed in the local layer, so a request with valid shapes first gets
    // past the checks of the global one.
    EXPECT_EXIT(QK_DEATH(post_in_child(record({4}, {4}, 1, 5))), testing::ExitedWithCode(233),
                qk_test::layer_request_re(local, "general_binary_fp",
                                          "0 && \"not supported binary type\""));
    // The second axis becomes c, where 3 meets 5. As neither is 1, the local layer refuses the
    // pair as not broadcastable.
    EXPECT_EXIT(QK_DEATH(post_in_child(record({2, 3}, {2, 5}, 2, 0))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(local, "nodechip_bcbinary_fp_local",
                                          "inA_shape.c == 1 && \"broadcast shape must be 1\""));
    // Four extents whose product passes the int64 range are not flattened;
    // the planes then lie outside the memory, which the model refuses, or
    // the n of 65536 passes the compute command's field, whichever the
    // engines meet first.
    const std::string outside =
        "(" + qk_test::outside_memory_re() + "|" +
        qk_test::re_escape("ASSERT qet9k/firmware_base/src/atomic/"
                           "atomic_tensor_arithmetic_gen_cmd: atomic_tensor_arithmetic_gen_cmd: ") +
        "[0-9]+" + qk_test::re_escape(": N < (((int)1) << 16) && (N > 0)\nASSERT info: none.") +
        ")";
    // 65536 to the fourth power is 2^64, past the int64 limit of 2^63 - 1. An n of 65536 is also
    // exactly the first value that fails N < (1 << 16).
    const qk_api_bcbinary_float_t vast =
        record({65536, 65536, 65536, 65536}, {65536, 65536, 65536, 65536}, 4, 0);
    EXPECT_EXIT(QK_DEATH(post_in_child(vast)), testing::ExitedWithCode(255), outside);
    // Unlike the refusals that return quietly, this one has to end the process with the switch off
    // as well.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); post_in_child(vast)),
                testing::ExitedWithCode(255), outside);
}

}  // namespace

}  // namespace host_bcbinary_end_to_end_test
