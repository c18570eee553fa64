// Float eltwise (id 11, two inputs) and int8 eltwise (id 12) through the ring: the host posts the
// record, the firmware routes it, the engine threads run the chunks, and the
// result (and mask) read back are compared with plain loops written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_eltwise.h"
#include "nodechip_eltwise_fix8b.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "fullnet_test_util.h"
#include "runner_test_util.h"

namespace host_eltwise_end_to_end_test {

namespace {

// Each test opens a fresh device, fills fixed regions of global memory with inputs and guard
// words, posts one record per case and compares the memory afterwards with a reference computed on
// the host. The fixture owns opening and closing. The record builders and the memory helpers share
// the same four region addresses, so builder and checks must stay in step. Float results are
// compared bit for bit, int8 results as integers after the same scaling, rounding and clamping
// steps. The refusal cases run in child processes, because a refused request ends the process.
constexpr uint64_t kMem = 48ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The regions are 10 MiB apart. The longest float run, kLong, takes 2100261 * 4 = 8401044 bytes,
// so a result and its guard words end before the next region starts. Larger shapes need this
// spacing and kMem checked again.
constexpr uint64_t kA = G, kB = G + (10ull << 20), kR = G + (20ull << 20),
                   kMask = G + (30ull << 20);
// All four bytes are equal, so the same guard can be checked as words after float results and as
// 0xee bytes after int8 results.
constexpr uint32_t kGuard = 0xeeeeeeeeu;

using qk_test::read_back;
using qk_test::write_global;

// Copies the bits without converting the value. Record fields that carry floats as words need
// this, and comparing bits tells 0.0 from -0.0, which a float comparison would not.
uint32_t f2u(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Device 0 is opened and closed around each test. A failed open is fatal, so the test body is then
// skipped instead of writing to a device that is not there.
class EltwiseE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

// The whole tensor is one row of count elements, so count must fit an int32_t. Zero initialisation
// leaves need_mask off, which is why the mask address can be filled in for every record; a test
// that wants the mask turns it on itself.
qk_api_eltwise_t record(int64_t count, int op, float c0, float c1, int relu) {
    qk_api_eltwise_t r = {};
    r.A_global_addr = kA;
    r.B_global_addr = kB;
    r.R_global_addr = kR;
    r.mask_global_addr = kMask;
    r.n = 1;
    r.c = 1;
    r.h = 1;
    r.w = (int32_t)count;
    r.op = op;
    r.coeff[0] = f2u(c0);
    r.coeff[1] = f2u(c1);
    r.if_relu = relu;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// Values with fractions, both signs; x1 differs from x0 and ties appear.
void inputs(size_t n, std::vector<float> *x0, std::vector<float> *x1) {
    x0->resize(n);
    x1->resize(n);
    // The remainder is cast to int before the subtraction, since a size_t would wrap instead of
    // going negative. For i = 1, x0 is (37 - 50) * 0.37 = -4.81 and x1 is (53 - 48) * 0.61 = 3.05.
    // Every fifth element, from 0 on, is a tie.
    for (size_t i = 0; i < n; i++) {
        (*x0)[i] = (float)((int)(i * 37 % 101) - 50) * 0.37f;
        (*x1)[i] = i % 5 == 0 ? (*x0)[i] : (float)((int)(i * 53 % 97) - 48) * 0.61f;
    }
    write_global(kA, *x0);
    write_global(kB, *x1);
}

// Reads four words more than expected and requires them to still be the guard, which catches a
// write past the end. The caller must have laid the guard over want.size() + 4 words first. A
// failed ASSERT here returns from this helper only, not from the calling test.
void expect_result(const std::vector<float> &want, uint64_t at = kR) {
    const std::vector<uint32_t> got = read_back<uint32_t>(at, want.size() + 4);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], f2u(want[i])) << i;
    for (size_t i = want.size(); i < got.size(); i++) ASSERT_EQ(got[i], kGuard) << i;
}

// A whole chunk, a chunk of whole rows and a short last row.
constexpr int64_t kLong = 2048 * 1024 + 3 * 1024 + 37;

TEST_F(EltwiseE2E, WeightedSumProductAndReluAcrossChunks) {
    struct op_case {
        int op;
        float c0, c1;
        int relu;
    };
    // The product and maximum cases carry coefficients other than 1 so that a layer applying them
    // by mistake would give different results. The relu case weights x1 negatively to produce sums
    // on both sides of zero.
    const op_case cases[] = {{1, 2.0f, 3.0f, 0}, {1, 1.0f, 0.0f, 0}, {0, 2.0f, 3.0f, 0},
                             {1, 0.5f, -1.5f, 1}, {2, 7.0f, 9.0f, 0}};
    std::vector<float> x0, x1;
    for (int64_t count : {(int64_t)37, (int64_t)1024 * 5 + 3, kLong}) {
        inputs((size_t)count, &x0, &x1);
        for (const op_case &k : cases) {
            // Laid again for every case, so a request that writes nothing cannot pass on the
            // result of the case before.
            write_global(kR, std::vector<uint32_t>((size_t)count + 4, kGuard));
            testing::internal::CaptureStdout();
            const qk_api_eltwise_t rec = record(count, k.op, k.c0, k.c1, k.relu);
            ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &rec,
                                      sizeof(qk_api_eltwise_t)),
                      0);
            // The comparison is exact: any additional line printed while the request runs fails
            // the test.
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "QK_API_ID_ELTWISE: qk_api_eltwise\nexit api_route\n");
            std::vector<float> want((size_t)count);
            for (size_t i = 0; i < want.size(); i++) {
                float v;
                if (k.op == 0) {
                    v = x0[i] * x1[i];  // the coefficients are not used
                } else if (k.op == 1) {
                    // With c0 = 0.5 and c1 = -1.5, element 1 gives -2.405 - 4.575 = -6.98, which
                    // the relu below turns into 0.
                    const float a = k.c0 == 1.0f ? x0[i] : k.c0 * x0[i];
                    v = k.c1 == 0.0f ? a : a + k.c1 * x1[i];
                } else {
                    v = x0[i] > x1[i] ? x0[i] : x1[i];
                }
                want[i] = k.relu && v < 0.0f ? 0.0f : v;
            }
            expect_result(want);
        }
    }
}

// Step 0 copies input 0 and sets the mask to 10; step 1 sets 20 where the
// running maximum (input 0) is strictly above input 1, ties keeping 10.
TEST_F(EltwiseE2E, MaximumWithMask) {
    for (int64_t count : {(int64_t)61, (int64_t)786432 + 1024 + 5}) {
        std::vector<float> x0, x1;
        inputs((size_t)count, &x0, &x1);
        write_global(kR, std::vector<uint32_t>((size_t)count + 4, kGuard));
        write_global(kMask, std::vector<uint32_t>((size_t)count + 4, kGuard));
        qk_api_eltwise_t r = record(count, 2, 1.0f, 1.0f, 0);
        r.need_mask = 1;
        // The mask values travel as float bits, and the mask is later compared as float bits too.
        r.mask_value[0] = f2u(10.0f);
        r.mask_value[1] = f2u(20.0f);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &r, sizeof(r)), 0);
        std::vector<float> want((size_t)count), mask((size_t)count);
        for (size_t i = 0; i < want.size(); i++) {
            want[i] = x0[i] > x1[i] ? x0[i] : x1[i];
            // At i = 2 the inputs are 8.88 and -23.79, so the mask is 20. At i = 0 both are -18.5,
            // so the result is -18.5 and the mask stays 10.
            mask[i] = x0[i] > x1[i] ? 20.0f : 10.0f;
        }
        expect_result(want);
        expect_result(mask, kMask);
    }
}

// A short payload reads zeros past its end: here the type (FP32) and relu.
TEST_F(EltwiseE2E, ShortPayloadRunsWithZeros) {
    std::vector<float> x0, x1;
    inputs(40, &x0, &x1);
    write_global(kR, std::vector<uint32_t>(44, kGuard));
    // Relu is set to 1 here on purpose, but lies beyond the 76 bytes sent. Element 1 must
    // therefore stay at -4.81 + 3.05 = -1.76 rather than become 0.
    const qk_api_eltwise_t r = record(40, 1, 1.0f, 1.0f, 1);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &r, 76), 0);
    std::vector<float> want(40);
    for (size_t i = 0; i < 40; i++) want[i] = x0[i] + x1[i];
    expect_result(want);
}

// ---- int8 eltwise -----------------------------------------------------------------------

qk_api_eltwise_fix8b_t fix8b_record(const int shape[4], int sa, int sb, int a_signed,
                                    int b_signed, int sha, int shb, int relu) {
    // The rounding mode is fixed because the reference below implements only halves away from
    // zero. Shifts are passed through with their sign.
    qk_api_eltwise_fix8b_t r = {};
    r.A_global_addr = kA;
    r.B_global_addr = kB;
    r.R_global_addr = kR;
    r.n = shape[0], r.c = shape[1], r.h = shape[2], r.w = shape[3];
    r.scale_A = sa;
    r.scale_B = sb;
    r.A_signed = a_signed;
    r.B_signed = b_signed;
    r.rshift_A = sha;
    r.rshift_B = shb;
    r.if_relu = relu;
    r.round_mode = RM_HALF_AWAY_FROM_ZERO;
    return r;
}

int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// x >> s with halves away from zero.
int64_t rshift_half_away(int64_t x, int s) {
    // A shift of 0 must leave early, as the rounding term below would shift by -1. Otherwise the
    // magnitude is rounded and the sign put back: -5 with s = 1 gives (5 + 1) >> 1 = 3, so -3.
    if (s == 0) return x;
    const int64_t m = x < 0 ? -x : x;
    const int64_t q = (m + ((int64_t)1 << (s - 1))) >> s;
    return x < 0 ? -q : q;
}

TEST_F(EltwiseE2E, Int8ScaledSum) {
    struct fix8b_case {
        int shape[4];
        int sa, sb, a_signed, b_signed, sha, shb, relu;
    };
    const fix8b_case cases[] = {
        {{2, 3, 4, 5}, 3, 5, 1, 0, 1, 2, 0},      // INT8 A, UINT8 B: INT8 out
        {{2, 3, 4, 5}, 127, 127, 1, 1, 0, 0, 0},  // saturation
        {{1, 70, 9, 11}, 7, 2, 1, 0, -2, 1, 1},   // relu: UINT8, never negative
        {{3, 2, 300, 128}, 5, 9, 0, 0, 3, 2, 0},  // h sliced; both unsigned
        {{40, 64, 10, 100}, 11, 6, 1, 1, 2, 3, 0}, // n sliced
    };
    for (const fix8b_case &k : cases) {
        const size_t len = (size_t)k.shape[0] * k.shape[1] * k.shape[2] * k.shape[3];
        std::vector<uint8_t> a(len), b(len);
        for (size_t i = 0; i < len; i++) {
            // Both multipliers are odd, so any 256 consecutive elements run through all byte
            // values, including those whose meaning depends on the signedness.
            a[i] = (uint8_t)(i * 131 + 7);
            b[i] = (uint8_t)(i * 71 + 200);
        }
        write_global(kA, a);
        write_global(kB, b);
        // The division rounds down, but four extra words still cover the tail: 6930 bytes give
        // 1736 words, or 6944 bytes, and 6934 are read back.
        write_global(kR, std::vector<uint32_t>(len / 4 + 4, kGuard));
        const qk_api_eltwise_fix8b_t r =
            fix8b_record(k.shape, k.sa, k.sb, k.a_signed, k.b_signed, k.sha, k.shb, k.relu);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE_FIX8B, &r, sizeof(r)), 0);
        // The output is signed only if some input is signed and relu is off. Otherwise the clamp
        // to 0..255 also does the work of relu.
        const bool out_signed = k.relu == 0 && (k.a_signed || k.b_signed);
        const std::vector<uint8_t> got = read_back<uint8_t>(kR, len + 4);
        for (size_t i = 0; i < len; i++) {
            const int64_t av = k.a_signed ? (int8_t)a[i] : a[i];
            const int64_t bv = k.b_signed ? (int8_t)b[i] : b[i];
            // A negative shift counts by its magnitude, so -2 shifts right by 2. In the first case
            // element 0 has a = 7 and b = 200: 21 >> 1 rounds to 11, 1000 >> 2 is 250, and the sum
            // 261 clamps to 127.
            const int64_t a16 = sat(rshift_half_away(av * k.sa, k.sha < 0 ? -k.sha : k.sha),
                                    -32768, 32767);
            const int64_t b16 = sat(rshift_half_away(bv * k.sb, k.shb < 0 ? -k.shb : k.shb),
                                    -32768, 32767);
            const int64_t sum = sat(a16 + b16, -32768, 32767);
            const int64_t want = out_signed ? sat(sum, -128, 127) : sat(sum, 0, 255);
            const int64_t g = out_signed ? (int8_t)got[i] : got[i];
            ASSERT_EQ(g, want) << k.shape[2] << " at " << i;
        }
        for (size_t i = len; i < len + 4; i++) ASSERT_EQ(got[i], 0xee) << i;
    }
}

TEST_F(EltwiseE2E, Int8Refusals) {
    const int shape[4] = {1, 2, 3, 4};
    const qk_api_eltwise_fix8b_t ok = fix8b_record(shape, 1, 1, 1, 1, 0, 0, 0);
    // Unlike the float record, a short payload is refused here, even though the record itself is
    // valid.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ELTWISE_FIX8B, &ok, 72)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_eltwise_fix8b",
                                    "qk_api_eltwise_fix8b",
                                    std::to_string(QK_API_ELTWISE_FIX8B_SIZE_LINE),
                                    "size == sizeof(qk_api_eltwise_fix8b_t)")
                    .substr(1));
    qk_api_eltwise_fix8b_t r = ok;
    // 128 is the first value above the accepted range of 0 to 127.
    r.scale_A = 128;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ELTWISE_FIX8B, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_eltwise_fix8b",
                                    "nodechip_eltwise_fix8b", "23",
                                    "scale_A < 128 && scale_A >= 0")
                    .substr(1));
    // Planes of 2^62 elements per lane leave no row per slice.
    const int vast[4] = {1, 2147483647, 2147483647, 2147483647};
    // Built anew so that the scale of 128 is gone; otherwise the request would be refused for its
    // scale.
    r = fix8b_record(vast, 1, 1, 1, 1, 0, 0, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ELTWISE_FIX8B, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_eltwise_fix8b",
                                    "nodechip_eltwise_fix8b", "46", "n_slice > 0 && h_slice > 0")
                    .substr(1));
    // More slices than an int counts, whatever the switch.
    const int tall[4] = {2147483647, 1, 2147483647, 1};
    r = fix8b_record(tall, 1, 1, 1, 1, 0, 0, 0);
    // The switch is turned off inside the child, so this process keeps its own setting. The exit
    // code and the expected message format both depend on it.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_ELTWISE_FIX8B, &r, sizeof(r));
                    }),
                    ::testing::ExitedWithCode(checks ? 233 : 255),
                    (checks ? qk_test::layer_request_re : qk_test::layer_refusal_re)(
                        "firmware_core/src/global_layer/nodechip_eltwise_fix8b",
                        "nodechip_eltwise_fix8b", "slices <= (2147483647)"));
}

}  // namespace

}  // namespace host_eltwise_end_to_end_test
