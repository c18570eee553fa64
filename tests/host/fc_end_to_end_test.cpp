// The fully connected request end to end: the host posts id 7 through the
// ring, the firmware routes it to the layer, the engine threads run the
// commands and the host reads Y back and compares it with a plain reference;
// a kernel registered by name calls the general product the same way. The
// refusals of the request end the process with the router's lines first.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "common/int_valued.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_fc.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_fc_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// L has 3 MiB, R 4 MiB, the bias 1 MiB and Y the rest of the 32 MiB. The operands of each test
// must stay inside these gaps.
constexpr uint64_t kL = G + 0x100000, kR = G + 0x400000, kB = G + 0x800000, kY = G + 0x900000;

using qk_test::put;
using qk_test::read_back;
using qk_test::zelk_payload;

using qk_test::int_floats;

// Fills a whole record on the fixed addresses. The two 0x7f values are deliberately odd: if the
// layer began to read either field, the results would no longer be those of a plain request.
qk_api_fc_t fc_record(int M, int K, int N, int bias, qk_data_type_t L, qk_data_type_t R,
                      qk_data_type_t Y, int relu, float limit) {
    qk_api_fc_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.bias_global_addr = kB;
    r.Y_global_addr = kY;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.have_bias = bias;
    r.L_dtype = L;
    r.R_dtype = R;
    r.Y_dtype = Y;
    r.bias_dtype = 0x7f;     // not read
    r.if_relu = relu;
    r.relu_upper_limit = limit;
    r.rshift_num = 0x7f;     // not read
    return r;
}

// min(max(L x R + bias, 0), limit) written out.
std::vector<float> reference(const std::vector<float> &L, const std::vector<float> &R,
                             const std::vector<float> &B, int M, int K, int N, float limit) {
    std::vector<float> y((size_t)M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            // An empty B stands for no bias. The sum is kept in double and narrowed once at the
            // end, so the reference adds no rounding of its own for small whole numbers.
            double s = B.empty() ? 0.0 : B[j];
            for (int k = 0; k < K; k++) s += (double)L[(size_t)i * K + k] * R[(size_t)k * N + j];
            // The clamp at zero is unconditional, so this reference fits requests with ReLU only;
            // a limit of 0 means no upper bound. With the limit 6 a sum of 9 becomes 6 and one of
            // -4 becomes 0.
            if (s < 0) s = 0;
            if (limit > 0 && s > limit) s = limit;
            y[(size_t)i * N + j] = (float)s;
        }
    return y;
}

// Each test opens device 0 afresh and closes it again. SetUp uses ASSERT, so a failed open skips
// the test body instead of posting to a closed device.
class FcEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

TEST_F(FcEndToEnd, RequestLeavesTheClampedProduct) {
    constexpr int M = 100, K = 300, N = 200;
    // Whole numbers keep the product exact whatever order the engine adds in: no sum exceeds 300 *
    // 6 + 5 = 1805, far below 2^24, so the results can be compared with EXPECT_EQ.
    const auto L = int_floats((size_t)M * K, -3, 3, 1);
    const auto R = int_floats((size_t)K * N, -2, 2, 2);
    const auto B = int_floats(N, -5, 5, 3);
    put(kL, L);
    put(kR, R);
    put(kB, B);
    const qk_api_fc_t rec =
        fc_record(M, K, N, 1, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, 1, 6.0f);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_FC, &rec, sizeof(rec)), QK_API_RESULT_OK);
    // The whole output is compared, so an additional line printed anywhere along the request fails
    // the test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QK_API_ID_FC: qk_api_fc\nexit api_route\n");
    EXPECT_EQ(read_back<float>(kY, (size_t)M * N), reference(L, R, B, M, K, N, 6.0f));
}

TEST_F(FcEndToEnd, ShortRecordReadsZerosWithTheSwitchOff) {
    // 68 bytes: the flag and limit past the payload read as 0, so no ReLU.
    constexpr int M = 8, K = 20, N = 12;
    const auto L = int_floats((size_t)M * K, -3, 3, 4);
    const auto R = int_floats((size_t)K * N, -3, 3, 5);
    put(kL, L);
    put(kR, R);
    // The record asks for ReLU with limit 6, but only its first 68 bytes are sent. The loop below
    // does not clamp, so the test fails if the flag or the limit still reaches the layer.
    const qk_api_fc_t rec =
        fc_record(M, K, N, 0, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, 1, 6.0f);
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_FC, &rec, 68), QK_API_RESULT_OK);
    // Turned on again at once, before the results are checked, so that the switch does not stay
    // off for later tests.
    allow_atomic_cmodel_assert();
    const auto y = read_back<float>(kY, (size_t)M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            float s = 0;
            for (int k = 0; k < K; k++) s += L[(size_t)i * K + k] * R[(size_t)k * N + j];
            EXPECT_EQ(y[(size_t)i * N + j], s) << i << "," << j;
        }
}

// A kernel that runs the general product as a request would.
struct fc_kernel_args {
    uint64_t L, R, Y;
    int32_t M, K, N;
};

// Two batch items without a bias: the bias address and its flag are both 0. The record is copied
// into a local first, since the payload pointer promises no alignment.
void fc_kernel(const void *p) {
    fc_kernel_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    general_matmul(a.L, a.R, 0, a.Y, 2, a.M, a.K, a.N, 0, 0, DT_FP32, DT_FP32, DT_FP32, 0, 0.0f);
    tpu_poll();
}

TEST_F(FcEndToEnd, NamedKernelRunsTwoBatchItems) {
    tpu_register_kernel_func("fc_e2e", fc_kernel);
    constexpr int M = 40, K = 70, N = 90;
    const auto L = int_floats((size_t)2 * M * K, -3, 3, 6);
    const auto R = int_floats((size_t)2 * K * N, -3, 3, 7);
    put(kL, L);
    put(kR, R);
    const fc_kernel_args args = {kL, kR, kY, M, K, N};
    const std::vector<uint8_t> p = zelk_payload("fc_e2e", args);
    ASSERT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), QK_API_RESULT_OK);
    const auto y = read_back<float>(kY, (size_t)2 * M * N);
    for (int b = 0; b < 2; b++)
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                float s = 0;
                for (int k = 0; k < K; k++)
                    s += L[(size_t)(b * M + i) * K + k] * R[(size_t)(b * K + k) * N + j];
                // The items lie one behind the other, so item b starts at row b * M of L and Y and
                // at row b * K of R; item 1 of L begins at element 2800. ASSERT stops at the first
                // of up to 7200 mismatches.
                ASSERT_EQ(y[(size_t)(b * M + i) * N + j], s) << b << "," << i << "," << j;
            }
}

// ---- refusals -----------------------------------------------------------------------------

std::string request_re(const std::string &path, const std::string &func, const std::string &expr,
                       const std::string &line = "[0-9]+") {
    // The pattern begins with the router's line and goes straight on to the error, so the request
    // must have been routed before it was refused. The source line matches any number unless the
    // caller fixes it.
    return qk_test::re_escape("QK_API_ID_FC: qk_api_fc\n[ERR] " + path + ":") + line +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

using FcEndToEndDeathTest = FcEndToEnd;

TEST_F(FcEndToEndDeathTest, RefusalsOfTheRequest) {
    struct refusal {
        const char *what;
        qk_api_fc_t rec;
        uint32_t size;
        std::string re;
    };
    const std::string layer = "firmware_core/src/global_layer/nodechip_fc";
    // An otherwise valid FP32 record; the type code is overwritten afterwards because fc_record
    // takes the enum type and 11 is passed as a bare number.
    qk_api_fc_t bad_type =
        fc_record(8, 8, 8, 0, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, 0, 0.0f);
    bad_type.L_dtype = 11;
    // The first case is 4 bytes short of the 80-byte record. The next two send a full record and
    // differ in type and shape, and each must be refused in the product routine for its own type.
    const refusal cases[] = {
        {"76-byte payload",
         fc_record(8, 8, 8, 0, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, 0, 0.0f), 76,
         request_re("firmware_core/include/nodechip_fc", "qk_api_fc",
                    "size == sizeof(qk_api_fc_t)", std::to_string(QK_API_FC_SIZE_LINE))},
        {"FP32 single N-slice",
         fc_record(32, 64, 16384, 0, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, 0, 0.0f), 80,
         request_re(layer, "general_matmul_database_fp32", "R_slice_secs != 1")},
        {"FP16 single slice",
         fc_record(40, 65, 16384, 0, QK_DTYPE_FP16, QK_DTYPE_FP16, QK_DTYPE_FP16, 0, 0.0f), 80,
         request_re(layer, "general_matmul_database", "R_slice_secs != 1")},
        {"L type code 11", bad_type, 80,
         request_re("kernel/include/tpu_utils", "tpu_type_convert", "0")},
    };
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_FC, &c.rec, c.size)),
                    testing::ExitedWithCode(233), c.re)
            << c.what;
}

}  // namespace

}  // namespace host_fc_end_to_end_test
