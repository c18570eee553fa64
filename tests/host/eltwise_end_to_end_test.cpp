// Float eltwise through the ring (id 11, two inputs): the host posts the
// record, the firmware routes it, the engine threads run the chunks, and the
// result (and mask) read back are compared with plain loops written here.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "nodechip_eltwise.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "fullnet_test_util.h"
#include "runner_test_util.h"

namespace {

constexpr uint64_t kMem = 48ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kA = G, kB = G + (10ull << 20), kR = G + (20ull << 20),
                   kMask = G + (30ull << 20);
constexpr uint32_t kGuard = 0xeeeeeeeeu;

using qk_test::read_back;
using qk_test::write_global;

uint32_t f2u(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

class EltwiseE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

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
    for (size_t i = 0; i < n; i++) {
        (*x0)[i] = (float)((int)(i * 37 % 101) - 50) * 0.37f;
        (*x1)[i] = i % 5 == 0 ? (*x0)[i] : (float)((int)(i * 53 % 97) - 48) * 0.61f;
    }
    write_global(kA, *x0);
    write_global(kB, *x1);
}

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
    const op_case cases[] = {{1, 2.0f, 3.0f, 0}, {1, 1.0f, 0.0f, 0}, {0, 2.0f, 3.0f, 0},
                             {1, 0.5f, -1.5f, 1}, {2, 7.0f, 9.0f, 0}};
    std::vector<float> x0, x1;
    for (int64_t count : {(int64_t)37, (int64_t)1024 * 5 + 3, kLong}) {
        inputs((size_t)count, &x0, &x1);
        for (const op_case &k : cases) {
            write_global(kR, std::vector<uint32_t>((size_t)count + 4, kGuard));
            testing::internal::CaptureStdout();
            const qk_api_eltwise_t rec = record(count, k.op, k.c0, k.c1, k.relu);
            ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &rec,
                                      sizeof(qk_api_eltwise_t)),
                      0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "QK_API_ID_ELTWISE: qk_api_eltwise\nexit api_route\n");
            std::vector<float> want((size_t)count);
            for (size_t i = 0; i < want.size(); i++) {
                float v;
                if (k.op == 0) {
                    v = x0[i] * x1[i];  // the coefficients are not used
                } else if (k.op == 1) {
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
        r.mask_value[0] = f2u(10.0f);
        r.mask_value[1] = f2u(20.0f);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &r, sizeof(r)), 0);
        std::vector<float> want((size_t)count), mask((size_t)count);
        for (size_t i = 0; i < want.size(); i++) {
            want[i] = x0[i] > x1[i] ? x0[i] : x1[i];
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
    const qk_api_eltwise_t r = record(40, 1, 1.0f, 1.0f, 1);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_ELTWISE, &r, 76), 0);
    std::vector<float> want(40);
    for (size_t i = 0; i < 40; i++) want[i] = x0[i] + x1[i];
    expect_result(want);
}

}  // namespace
