// The int8 fully connected layers end to end: id 21 posted through the ring
// (K whole and K split, ReLU, 8- and 16-bit outputs) and the asymmetric
// layer run by a kernel registered by name, against plain integer
// references: int64 sums, the bias, a right shift rounded half up and
// saturation to the output type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "host/layer_test_util.h"
#include "host/runner_test_util.h"
#include "nodechip_fc.h"
#include "nodechip_gemm.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_fc_fix8b_request_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kL = G + 0x100000, kR = G + 0x400000, kB = G + 0x800000, kY = G + 0x900000;

using qk_test::get_global;
using qk_test::put_global;
using qk_test::random_int8;

// Stretches random bytes linearly over lo to hi, both ends included. For -3000 to 3000 the byte
// -128 gives -3000, 127 gives 3000 and 0 gives 11. At most 256 different values can occur.
std::vector<int16_t> random_int16(size_t n, int lo, int hi, uint32_t seed) {
    const std::vector<int8_t> a = random_int8(n, -128, 127, seed);
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (int16_t)(lo + (a[i] + 128) * (hi - lo) / 255);
    return v;
}

// sum_k L[m][k] x R[k][n] + bias[n] in int64.
std::vector<int64_t> sums(const std::vector<int8_t> &L, const std::vector<int8_t> &R,
                          const std::vector<int64_t> &bias, int M, int K, int N) {
    // Summing in int64 leaves the reference without any wrap or saturation; narrowing to the
    // output type is left to shifted(). An empty bias means none is added.
    std::vector<int64_t> y((size_t)M * N);
    for (int m = 0; m < M; m++)
        for (int n = 0; n < N; n++) {
            int64_t s = bias.empty() ? 0 : bias[n];
            for (int k = 0; k < K; k++) s += (int64_t)L[(size_t)m * K + k] * R[(size_t)k * N + n];
            y[(size_t)m * N + n] = s;
        }
    return y;
}

// ReLU, the right shift rounded half up, saturation to [lo, hi].
std::vector<int64_t> shifted(std::vector<int64_t> y, int rshift, bool relu, int64_t lo,
                             int64_t hi) {
    // The order matters: ReLU first, then the shift, then saturation. Saturating before the shift
    // would cut sums that fit the output type once they are shifted.
    for (int64_t &v : y) {
        if (relu && v < 0) v = 0;
        // Shifting by rshift - 1, adding 1 and shifting once more rounds halves up. With rshift =
        // 4 a sum of 24 gives (3 + 1) >> 1 = 2, and -24 gives (-3 + 1) >> 1 = -1. A shift of 0 is
        // left out, as it would shift by -1.
        if (rshift > 0) v = ((v >> (rshift - 1)) + 1) >> 1;
        v = std::clamp(v, lo, hi);
    }
    return y;
}

// Brings each output type to int64, so that one kind of reference serves 8-, 16- and 32-bit
// results.
template <typename T>
std::vector<int64_t> widen(const std::vector<T> &v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// The operands are INT8 and the bias INT16 in each record; only the output type varies. The limit
// 3.5 is a decoy: if the layer applied it, the ReLU cases would fail, because they expect values
// up to 255.
qk_api_fc_t fix8b_record(int M, int K, int N, int bias, int Y_dtype, int relu, int rshift) {
    qk_api_fc_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.bias_global_addr = kB;
    r.Y_global_addr = kY;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.have_bias = bias;
    r.L_dtype = QK_DTYPE_INT8;
    r.R_dtype = QK_DTYPE_INT8;
    r.Y_dtype = Y_dtype;
    r.bias_dtype = QK_DTYPE_INT16;
    r.if_relu = relu;
    r.relu_upper_limit = 3.5f;  // not read
    r.rshift_num = rshift;
    return r;
}

class FcFix8bRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

TEST_F(FcFix8bRequest, SymmetricTable) {
    struct sym_case {
        const char *what;
        int M, K, N, bias, Y_dtype, relu, rshift;
    };
    const sym_case cases[] = {
        {"K whole, INT16 bias, INT8 Y", 100, 256, 300, 1, QK_DTYPE_INT8, 0, 4},
        {"K split", 70, 1000, 90, 1, QK_DTYPE_INT8, 0, 4},
        {"K split without bias", 40, 1000, 50, 0, QK_DTYPE_INT8, 0, 5},
        {"ReLU: unsigned 0 to 255", 50, 128, 60, 1, QK_DTYPE_INT8, 1, 3},
        {"K split with ReLU", 30, 900, 40, 1, QK_DTYPE_INT8, 1, 4},
        {"INT16 Y", 20, 300, 70, 1, QK_DTYPE_INT16, 0, 2},
    };
    for (const sym_case &c : cases) {
        // The seeds are the same for every case; the shapes make the difference. The bias is
        // stored even when the case has none, so a layer that added it against the flag would be
        // caught by the case without bias.
        const auto L = random_int8((size_t)c.M * c.K, -128, 127, 1);
        const auto R = random_int8((size_t)c.K * c.N, -128, 127, 2);
        const auto bias = random_int16(c.N, -3000, 3000, 3);
        put_global(kL, L);
        put_global(kR, R);
        put_global(kB, bias);
        const qk_api_fc_t rec = fix8b_record(c.M, c.K, c.N, c.bias, c.Y_dtype, c.relu, c.rshift);
        testing::internal::CaptureStdout();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_FC_FIX8B, &rec, sizeof(rec)), QK_API_RESULT_OK)
            << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "QK_API_ID_FC_FIX8B: qk_api_fc_quant_sym\nexit api_route\n")
            << c.what;
        const auto s = sums(L, R, c.bias ? widen(bias) : std::vector<int64_t>{}, c.M, c.K, c.N);
        const size_t n = (size_t)c.M * c.N;
        // The output has to be read in the type the layer really writes. With ReLU an INT8 output
        // holds unsigned bytes, so a shifted sum of 200 must stay 200 and not stop at 127.
        if (c.Y_dtype == QK_DTYPE_INT16) {
            EXPECT_EQ(widen(get_global<int16_t>(kY, n)), shifted(s, c.rshift, false, -32768, 32767))
                << c.what;
        } else if (c.relu) {
            EXPECT_EQ(widen(get_global<uint8_t>(kY, n)), shifted(s, c.rshift, true, 0, 255))
                << c.what;
        } else {
            EXPECT_EQ(widen(get_global<int8_t>(kY, n)), shifted(s, c.rshift, false, -128, 127))
                << c.what;
        }
    }
}

using FcFix8bRequestDeathTest = FcFix8bRequest;

TEST_F(FcFix8bRequestDeathTest, ShortRecordIsRefused) {
    const qk_api_fc_t rec = fix8b_record(8, 8, 8, 0, QK_DTYPE_INT8, 0, 0);
    // The record is sound and only the announced size is 4 bytes short, so it is the size check
    // that must answer, right after the router's line.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_FC_FIX8B, &rec, 76)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_FC_FIX8B: qk_api_fc_quant_sym\n") +
                    qk_test::request_re("firmware_core/include/nodechip_fc",
                                        "qk_api_fc_quant_sym",
                                        std::to_string(QK_API_FC_SIZE_LINE),
                                        "size == sizeof(qk_api_fc_t)")
                        .substr(1));
}

TEST_F(FcFix8bRequestDeathTest, ShiftOutOfRangeIsRefused) {
    // A full record whose shift of 300 lies beyond the accepted 0 to 127. This refusal exits with
    // 255, whereas the short record above exits with 233.
    const qk_api_fc_t rec = fix8b_record(8, 8, 8, 0, QK_DTYPE_INT8, 0, 300);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_FC_FIX8B, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_fc_fix8b",
                                          "nodechip_fc_quant_sym",
                                          "rshift >= 0 && rshift <= 127"));
}

// ---- the asymmetric layer ------------------------------------------------------------------

struct asym_args {
    // All fields are int32_t, types included, so the struct has no padding and travels as plain
    // bytes; the kernel casts the types back.
    int32_t M, K, N, have_bias, requant_mode, multiplier, shift, offset;
    int32_t L_dtype, R_dtype, bias_dtype, Y_dtype;
};

// The layer is reached through a named kernel. The addresses come from the constants above and the
// rounding mode is fixed to half up; the remaining choices come from the record.
void asym_kernel(const void *p) {
    asym_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    nodechip_fc_quant_asym(kL, kR, kB, kY, a.M, a.K, a.N, 0, a.have_bias, a.requant_mode,
                           a.multiplier, a.shift, a.offset, (data_type_t)a.L_dtype,
                           (data_type_t)a.R_dtype, (data_type_t)a.bias_dtype,
                           (data_type_t)a.Y_dtype, RM_HALF_UP);
    tpu_poll();
}

TEST_F(FcFix8bRequest, AsymmetricRawSumsWithBias) {
    tpu_register_kernel_func("fc_asym", asym_kernel);
    struct asym_case {
        int M, K, N;
    };
    // The same check with a short and a long K. The largest possible sum, 1500 * 128 * 128 plus
    // the bias, is about 25 million and fits INT32, so raw sums can be compared without
    // saturation.
    for (const asym_case &c : {asym_case{33, 200, 150}, asym_case{20, 1500, 70}}) {
        const auto L = random_int8((size_t)c.M * c.K, -128, 127, 4);
        const auto R = random_int8((size_t)c.K * c.N, -128, 127, 5);
        std::vector<int32_t> bias(c.N);
        // The bias runs from -250000 to 350000 in steps of 100000, values that would not survive a
        // path of 16 bits.
        for (int n = 0; n < c.N; n++) bias[n] = 100000 * (n % 7) - 250000;
        put_global(kL, L);
        put_global(kR, R);
        put_global(kB, bias);
        // The requant mode -1 asks for the raw sums. The multiplier is 0, so a layer that
        // requantised anyway would not return them.
        const asym_args a = {c.M, c.K, c.N, 1, -1, 0, 0, 0, DT_INT8, DT_INT8, DT_INT32, DT_INT32};
        ASSERT_EQ(qk_test::kernel_request("fc_asym", a), QK_API_RESULT_OK);
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)c.M * c.N)),
                  sums(L, R, widen(bias), c.M, c.K, c.N))
            << c.K;
    }
}

TEST_F(FcFix8bRequest, AsymmetricRequantisedSums) {
    // Mode 0 into INT32: x times 2^30 over 2^31 rounded half up, then a right
    // shift by 2 rounded half up (the caller's mode), then the offset 7.
    tpu_register_kernel_func("fc_asym", asym_kernel);
    constexpr int M = 17, K = 300, N = 40;
    const auto L = random_int8((size_t)M * K, -128, 127, 10);
    const auto R = random_int8((size_t)K * N, -128, 127, 11);
    std::vector<int32_t> bias(N);
    for (int n = 0; n < N; n++) bias[n] = 777 * n - 9000;
    put_global(kL, L);
    put_global(kR, R);
    put_global(kB, bias);
    const asym_args a = {M, K, N, 1, 0, 1 << 30, -2, 7, DT_INT8, DT_INT8, DT_INT32, DT_INT32};
    ASSERT_EQ(qk_test::kernel_request("fc_asym", a), QK_API_RESULT_OK);
    std::vector<int64_t> ref = sums(L, R, widen(bias), M, K, N);
    for (int64_t &v : ref) {
        // Multiplying by 2^30 and dividing by 2^31 halves v, with halves rounded up. The sums stay
        // near 5 million, so the product fits int64 easily.
        const int64_t half = (v * (1ll << 30) + (1ll << 30)) >> 31;
        // Rounding twice is part of the expected result. For v = 3 the first step gives 2 and the
        // second (2 + 2) >> 2 = 1, so 8 with the offset; a single rounding of 3 / 8 would give 0,
        // so 7.
        v = ((half + 2) >> 2) + 7;
    }
    EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)M * N)), ref);
}

TEST_F(FcFix8bRequestDeathTest, AsymmetricRefusesA16BitBias) {
    tpu_register_kernel_func("fc_asym", asym_kernel);
    // Both operands have valid 8-bit types, so the two-byte bias is the one part of the condition
    // that fails.
    const asym_args a = {8, 8, 8, 1, -1, 0, 0, 0, DT_INT8, DT_INT8, DT_INT16, DT_INT32};
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request("fc_asym", a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(
                    "firmware_core/src/global_layer/nodechip_fc_fix8b", "nodechip_fc_quant_asym",
                    "(!has_bias || tpu_data_type_size(bias_dtype) == 4) && "
                    "tpu_data_type_size(L_dtype) == 1 && tpu_data_type_size(R_dtype) == 1"));
}

// ---- the GEMM request ----------------------------------------------------------------------

qk_api_gemm_t gemm_record(int M, int K, int N, int L, int R, int Y) {
    // Carries no bias, ReLU or shift; what is not set here stays 0. The choice of layer therefore
    // rests on the three types alone.
    qk_api_gemm_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.Y_global_addr = kY;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.L_dtype = L;
    r.R_dtype = R;
    r.Y_dtype = Y;
    return r;
}

TEST_F(FcFix8bRequest, GemmPicksTheLayerByType) {
    constexpr int M = 64, K = 128, N = 32;
    // INT8 into INT16: the integer layer, no shift, saturated sums.
    {
        const auto L = random_int8((size_t)M * K, -128, 127, 6);
        const auto R = random_int8((size_t)K * N, -128, 127, 7);
        put_global(kL, L);
        put_global(kR, R);
        const qk_api_gemm_t rec = gemm_record(M, K, N, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT16);
        testing::internal::CaptureStdout();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_GEMM, &rec, sizeof(rec)), QK_API_RESULT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        // The line contains a measured time, which changes from run to run. So the text before it
        // is checked as a prefix, rfind with position 0 matching only at the start, and the last
        // 19 characters are checked separately.
        EXPECT_EQ(out.rfind("QK_API_ID_GEMM: qk_api_gemm\ngemm calc_time:(L: 64x128, R: 128x32, "
                            "LR_dtype = 2,Y_dtype = 4) cost time ",
                            0),
                  0u)
            << out;
        EXPECT_EQ(out.substr(out.size() - 19), " us\nexit api_route\n") << out;
        // With no shift the sums go directly into 16 bits, so those beyond -32768 or 32767 are
        // expected at the limits.
        EXPECT_EQ(widen(get_global<int16_t>(kY, (size_t)M * N)),
                  shifted(sums(L, R, {}, M, K, N), 0, false, -32768, 32767));
    }
    // FP32: the float layer.
    {
        std::vector<float> L((size_t)M * K), R((size_t)K * N);
        // Small whole numbers, -4 to 4 here and -3 to 3 for R, keep each sum within 128 * 12 =
        // 1536 and so exact in FP32. The remainder is cast to int before the subtraction, which
        // would wrap in size_t.
        for (size_t i = 0; i < L.size(); i++) L[i] = (float)((int)(i * 7 % 9) - 4);
        for (size_t i = 0; i < R.size(); i++) R[i] = (float)((int)(i * 5 % 7) - 3);
        put_global(kL, L);
        put_global(kR, R);
        const qk_api_gemm_t rec = gemm_record(M, K, N, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_GEMM, &rec, sizeof(rec)), QK_API_RESULT_OK);
        const auto y = get_global<float>(kY, (size_t)M * N);
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                float s = 0;
                for (int k = 0; k < K; k++) s += L[(size_t)m * K + k] * R[(size_t)k * N + n];
                ASSERT_EQ(y[(size_t)m * N + n], s) << m << "," << n;
            }
    }
    // INT16 into INT32: the float road's integer product, exact.
    {
        // Sums can reach 128 * 1000 * 1000 = 128 million. That fits INT32 but lies above 2^24,
        // where FP32 no longer holds each whole number, so the exact comparison demands a true
        // integer product.
        const auto L = random_int16((size_t)M * K, -1000, 1000, 8);
        const auto R = random_int16((size_t)K * N, -1000, 1000, 9);
        put_global(kL, L);
        put_global(kR, R);
        const qk_api_gemm_t rec =
            gemm_record(M, K, N, QK_DTYPE_INT16, QK_DTYPE_INT16, QK_DTYPE_INT32);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_GEMM, &rec, sizeof(rec)), QK_API_RESULT_OK);
        std::vector<int64_t> ref((size_t)M * N);
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                int64_t s = 0;
                for (int k = 0; k < K; k++)
                    s += (int64_t)L[(size_t)m * K + k] * R[(size_t)k * N + n];
                ref[(size_t)m * N + n] = s;
            }
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)M * N)), ref);
    }
}

TEST_F(FcFix8bRequestDeathTest, GemmRefusals) {
    // An 8-bit L with an FP32 Y takes the float road, which refuses it.
    const qk_api_gemm_t f = gemm_record(8, 8, 8, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_GEMM, &f, sizeof(f))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_fc",
                                          "general_matmul",
                                          "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32"));
    // The same record with its bad pair of types, now cut to 48 bytes: the size is refused first
    // and the types are not reached.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_GEMM, &f, 48)),
                testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_gemm", "qk_api_gemm",
                                    std::to_string(QK_API_GEMM_SIZE_LINE),
                                    "size == sizeof(qk_api_gemm_t)")
                    .substr(1));
}

// A plain TEST, since the demo comes from the runner and needs no device opened by the fixture.
// The status starts at -1, so it cannot pass as 0 unless the runner sets it.
TEST(FcFix8bRunnerTest, DemoChecksTheInt8Request) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // Each line is searched for on its own, so other output may stand between them; a missing line
    // is reported along with the full output.
    for (const char *line : {"demo: int8 fully connected layer (21) answers 0: ok\n",
                             "demo: int8 fully connected layer: (L x R + bias) >> 3, rounded half "
                             "up, saturated: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_fc_fix8b_request_test
