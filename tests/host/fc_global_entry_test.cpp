// The dynamic fully connected entry run by a kernel registered by name that
// builds its tensor specs: the road each type and size takes (told apart by
// the batch product engine's "[DBG] " lines) and its result against a plain
// reference, the entry's edges and shape_volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "common/int_valued.h"
#include "host/layer_test_util.h"
#include "nodechip_fc.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_fc_global_entry_test {

namespace {

// Each test places operands in global memory, fills an entry_args with fc_args, posts it through
// run and reads kY back to compare with sums computed on the host. run checks the request's result
// and reports which road was taken, so a case fails on a wrong road as well as on wrong numbers.
// The tests share these fixed addresses, so operands must fit the gaps between them: the largest
// R, 256 x 1000 floats, takes 1,024,000 bytes of the 4 MiB before kB. Operands must be written
// before run, since the entry reads them from memory.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kL = G + 0x100000, kR = G + 0x400000, kB = G + 0x800000, kY = G + 0x900000;
const std::string kEntry = "firmware_core/src/global_layer/api_fc_global";

using qk_test::exact_halves;
using qk_test::get_global;
using qk_test::int_floats;
using qk_test::put_global;
using qk_test::random_int8;

// Travels to the kernel as raw bytes, so it has to stay plain data without owning members. The
// slots of in are L, R, bias and zero point, in that order.
struct entry_args {
    tensor_spec_t in[4], out;
    fc_global_spec_t spec;
};

// The payload is copied into a local first, which gives the entry aligned specs whatever the
// alignment of p. tpu_poll has to come last: the tests read kY as soon as the request returns, so
// the work must have finished by then.
void entry_kernel(const void *p) {
    entry_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    api_fc_global(a.in, &a.out, &a.spec);
    tpu_poll();
}

// Value initialisation leaves is_asym and has_bias at 0 and the bias and zero point slots blank; a
// test that needs them sets them afterwards. Y is described without a shape, so the callers work
// out M * N themselves when reading kY.
entry_args fc_args(int L_dtype, std::vector<int> Ls, int R_dtype, std::vector<int> Rs,
                   int Y_dtype) {
    entry_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kL, L_dtype, Ls);
    a.in[1] = qk_test::tensor_spec_of(kR, R_dtype, Rs);
    a.out = qk_test::tensor_spec_of(kY, Y_dtype, {});
    a.spec.requant_mode = -1;
    a.spec.zp_is_const = 1;
    a.spec.round_mode = QK_RM_HALF_UP;
    return a;
}

// L (M x K) x R (K x N) + bias in double.
std::vector<double> reference(const std::vector<float> &L, const std::vector<float> &R,
                              const std::vector<float> &bias, int M, int K, int N) {
    std::vector<double> y((size_t)M * N);
    for (int m = 0; m < M; m++)
        for (int n = 0; n < N; n++) {
            // Accumulating in double keeps the small integer operands exact, which lets the
            // callers compare with EXPECT_EQ and no tolerance.
            double s = bias.empty() ? 0.0 : bias[n];
            for (int k = 0; k < K; k++) s += (double)L[(size_t)m * K + k] * R[(size_t)k * N + n];
            y[(size_t)m * N + n] = s;
        }
    return y;
}

class FcGlobalEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        // The name must match the one run passes to kernel_request, and the node has to be open
        // before the registration.
        tpu_register_kernel_func("fc_entry", entry_kernel);
    }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
    // Runs the entry; true when the batch product engine ran.
    static bool run(const entry_args &a) {
        // The request's result is checked with EXPECT rather than ASSERT, so a failure still
        // reaches GetCapturedStdout and ends the capture; a capture left open would break the next
        // call.
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request("fc_entry", a), QK_API_RESULT_OK);
        return testing::internal::GetCapturedStdout().find("[DBG] batch_slice:") !=
               std::string::npos;
    }
};

TEST(ShapeVolume, ProductsAndEdges) {
    const int32_t s[3] = {4, 8, 256};
    EXPECT_EQ(shape_volume(s, 3), 8192);
    // A count of zero or less multiplies nothing and gives the empty product, 1.
    EXPECT_EQ(shape_volume(s, 0), 1);
    EXPECT_EQ(shape_volume(s, -2), 1);
    const int32_t big[2] = {65536, 65537};
    EXPECT_EQ(shape_volume(big, 2), 65536);  // wraps modulo 2^32
}

TEST_F(FcGlobalEntry, FloatRoads) {
    struct float_case {
        const char *what;
        int L_dtype, Y_dtype;
        std::vector<int> Ls;
        int K, N;
        bool batch;
    };
    // The second and third rows differ only in Y's type, so that alone moves the product onto the
    // batch road. The fourth keeps FP16 throughout but has a single row of L, and leaves it again.
    const float_case cases[] = {
        {"FP32 {4, 8, 256} x {256, 1000}", QK_DTYPE_FP32, QK_DTYPE_FP32, {4, 8, 256}, 256, 1000,
         false},
        {"FP16 into FP32", QK_DTYPE_FP16, QK_DTYPE_FP32, {64, 512}, 512, 512, false},
        {"FP16 M 64: A >= B", QK_DTYPE_FP16, QK_DTYPE_FP16, {64, 512}, 512, 512, true},
        {"FP16 M 1: A < B", QK_DTYPE_FP16, QK_DTYPE_FP16, {1, 32}, 32, 4096, false},
    };
    for (const float_case &c : cases) {
        size_t vol = 1;
        for (int v : c.Ls) vol *= (size_t)v;
        // The leading extents of L fold into the row count: {4, 8, 256} holds 8192 values, which
        // over K = 256 gives M = 32.
        const int M = (int)(vol / c.K);
        // Values from -1 to 1 and a bias within 3 bound a sum at K = 512 by 515. A half holds
        // every integer up to 2048 exactly, so FP16 results can be compared without rounding.
        const auto L = int_floats(vol, -1, 1, 1);
        const auto R = int_floats((size_t)c.K * c.N, -1, 1, 2);
        const auto bias = int_floats(c.N, -3, 3, 3);
        const bool fp32 = c.L_dtype == QK_DTYPE_FP32;
        if (fp32) {
            put_global(kL, L);
            put_global(kR, R);
        } else {
            put_global(kL, exact_halves(L));
            put_global(kR, exact_halves(R));
        }
        entry_args a = fc_args(c.L_dtype, c.Ls, c.L_dtype, {c.K, c.N}, c.Y_dtype);
        const bool half_bias = c.Y_dtype == QK_DTYPE_FP16;
        // The batch product and FP16 take a bias of Y's type; FP32 one of L's.
        if (half_bias)
            put_global(kB, exact_halves(bias));
        else if (fp32)
            put_global(kB, bias);
        // FP16 into FP32 is the one case without a bias. Its kB still holds the floats of the case
        // before, so an entry that ignored has_bias would give sums that differ from the
        // reference.
        a.spec.has_bias = fp32 || half_bias;
        a.in[2] = qk_test::tensor_spec_of(kB, half_bias ? QK_DTYPE_FP16 : QK_DTYPE_FP32, {c.N});
        EXPECT_EQ(run(a), c.batch) << c.what;
        const auto ref = reference(L, R, a.spec.has_bias ? bias : std::vector<float>{}, M, c.K,
                                   c.N);
        if (c.Y_dtype == QK_DTYPE_FP16) {
            // The reference goes through float to halves and is compared as 16-bit patterns, so
            // the match is bit for bit.
            std::vector<float> rf(ref.begin(), ref.end());
            EXPECT_EQ(get_global<uint16_t>(kY, ref.size()), exact_halves(rf)) << c.what;
        } else {
            const auto y = get_global<float>(kY, ref.size());
            EXPECT_EQ(std::vector<double>(y.begin(), y.end()), ref) << c.what;
        }
    }
}

TEST_F(FcGlobalEntry, Int8Roads) {
    struct int_case {
        const char *what;
        int M, K, N;
        bool asym, batch;
    };
    // Both asymmetric cases write INT32 with a bias; the symmetric one writes INT16 without, and
    // its reference saturates.
    const int_case cases[] = {
        {"asymmetric M 1: the int8 fully connected layer", 1, 64, 4096, true, false},
        {"asymmetric M 64: the int8 batch product", 64, 64, 256, true, true},
        {"symmetric", 20, 100, 50, false, false},
    };
    for (const int_case &c : cases) {
        const auto L = random_int8((size_t)c.M * c.K, -128, 127, 4);
        const auto R = random_int8((size_t)c.K * c.N, -128, 127, 5);
        put_global(kL, L);
        put_global(kR, R);
        std::vector<int32_t> bias(c.N);
        // Bias values cycle through -6000 to 6000 in steps of 1000, so neighbouring columns differ
        // and a shifted bias shows up.
        for (int n = 0; n < c.N; n++) bias[n] = 1000 * (n % 13) - 6000;
        put_global(kB, bias);
        entry_args a = fc_args(QK_DTYPE_INT8, {c.M, c.K}, QK_DTYPE_INT8, {c.K, c.N},
                               c.asym ? QK_DTYPE_INT32 : QK_DTYPE_INT16);
        a.spec.is_asym = c.asym;
        a.spec.has_bias = c.asym;
        a.in[2] = qk_test::tensor_spec_of(kB, QK_DTYPE_INT32, {c.N});
        EXPECT_EQ(run(a), c.batch) << c.what;
        std::vector<int64_t> ref((size_t)c.M * c.N);
        for (int m = 0; m < c.M; m++)
            for (int n = 0; n < c.N; n++) {
                int64_t s = c.asym ? bias[n] : 0;
                for (int k = 0; k < c.K; k++)
                    s += (int64_t)L[(size_t)m * c.K + k] * R[(size_t)k * c.N + n];
                // A symmetric sum can reach 100 * 16384 = 1638400, far beyond INT16, hence the
                // clamp. An asymmetric one stays within 64 * 16384 + 6000, which INT32 holds, so
                // it is compared unclamped.
                ref[(size_t)m * c.N + n] = c.asym ? s : std::clamp<int64_t>(s, -32768, 32767);
            }
        // Either output type is widened to int64 so that one comparison serves both.
        std::vector<int64_t> y;
        if (c.asym) {
            const auto v = get_global<int32_t>(kY, ref.size());
            y.assign(v.begin(), v.end());
        } else {
            const auto v = get_global<int16_t>(kY, ref.size());
            y.assign(v.begin(), v.end());
        }
        EXPECT_EQ(y, ref) << c.what;
    }
}

TEST_F(FcGlobalEntry, Int8BatchRoadReadsTheZeroPointInput) {
    constexpr int M = 64, K = 48, N = 80;
    const auto L = random_int8((size_t)M * K, -128, 127, 12);
    const auto R = random_int8((size_t)K * N, -128, 127, 13);
    const auto zp = random_int8(N, -9, 9, 14);
    std::vector<int32_t> bias(N);
    for (int n = 0; n < N; n++) bias[n] = 37 * n - 1500;
    // The zero points sit between the bias, 80 words at kB, and the output at kY, so none of the
    // three overlap.
    constexpr uint64_t kZ = G + 0x880000;
    put_global(kL, L);
    put_global(kR, R);
    put_global(kB, bias);
    put_global(kZ, zp);
    entry_args a = fc_args(QK_DTYPE_INT8, {M, K}, QK_DTYPE_INT8, {K, N}, QK_DTYPE_INT32);
    a.spec.is_asym = 1;
    a.spec.has_bias = 1;
    // Clearing this flag makes the entry take its zero points from in[3], one per column of R,
    // instead of a constant.
    a.spec.zp_is_const = 0;
    a.in[2] = qk_test::tensor_spec_of(kB, QK_DTYPE_INT32, {N});
    a.in[3] = qk_test::tensor_spec_of(kZ, QK_DTYPE_INT8, {N});
    EXPECT_TRUE(run(a));
    std::vector<int32_t> ref((size_t)M * N);
    for (int m = 0; m < M; m++)
        for (int n = 0; n < N; n++) {
            // R minus its zero point can span -137 to 136, more than INT8 holds, so the
            // subtraction is done in int. A sum stays below 48 * 128 * 137 + 1500 in size, and the
            // later cast to int32 loses nothing.
            int64_t s = bias[n];
            for (int k = 0; k < K; k++)
                s += (int64_t)L[(size_t)m * K + k] * (R[(size_t)k * N + n] - zp[n]);
            ref[(size_t)m * N + n] = (int32_t)s;
        }
    EXPECT_EQ(get_global<int32_t>(kY, ref.size()), ref);
}

TEST_F(FcGlobalEntry, EmptyWeightsIssueNothing) {
    // The 256 marked bytes are exactly what a 4 x 16 float result would cover, so a write anywhere
    // in that output is noticed. The request itself must still succeed, which run checks.
    put_global(kY, std::vector<uint8_t>(256, 0xee));
    const entry_args a = fc_args(QK_DTYPE_FP32, {4, 16}, QK_DTYPE_FP32, {0, 16}, QK_DTYPE_FP32);
    EXPECT_FALSE(run(a));
    EXPECT_EQ(get_global<uint8_t>(kY, 256), std::vector<uint8_t>(256, 0xee));
}

using FcGlobalEntryDeathTest = FcGlobalEntry;

// The suite name ends in DeathTest, which makes googletest run it ahead of the ordinary suites.
TEST_F(FcGlobalEntryDeathTest, Refusals) {
    entry_args nine = fc_args(QK_DTYPE_FP32, {4, 16}, QK_DTYPE_FP32, {16, 8}, QK_DTYPE_FP32);
    // Only the count is changed on a finished spec, so the check on dims has to fire before a
    // ninth extent is looked at.
    nine.in[0].dims = 9;
    entry_args neg = fc_args(QK_DTYPE_FP32, {4, -16}, QK_DTYPE_FP32, {16, 8}, QK_DTYPE_FP32);
    entry_args rm = fc_args(QK_DTYPE_INT8, {4, 16}, QK_DTYPE_INT8, {16, 8}, QK_DTYPE_INT32);
    rm.spec.is_asym = 1;
    rm.spec.round_mode = 4;
    struct refusal {
        const char *what;
        entry_args a;
        int status;
        std::string re;
    };
    const refusal cases[] = {
        {"nine dimensions", nine, 255,
         qk_test::layer_refusal_re(kEntry, "api_fc_global", "dims <= 8")},
        {"negative extent", neg, 255,
         qk_test::layer_refusal_re(kEntry, "api_fc_global", "L->shape[i] >= 0")},
        {"rounding code 4", rm, 233,
         qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "0")},
    };
    // Each statement dies in a child process, so the parent's node stays open and the cases don't
    // affect each other. Exit code and message must both match.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request("fc_entry", c.a)),
                    testing::ExitedWithCode(c.status), c.re)
            << c.what;
}

// Extents whose road costs and tile count would pass the int64 range: L
// (2^60 halves at 1 MiB) cannot lie in global memory and is refused with the
// DMA range check before any slice is planned, whatever the switch.
TEST_F(FcGlobalEntryDeathTest, VastHalfProductIsRefused) {
    // 2^30 x 2^30 halves of 2 bytes make 2^61 = 2305843009213693952 bytes, the length in the
    // expected message; its start, 1048576, is kL's offset from G.
    const entry_args a =
        fc_args(QK_DTYPE_FP16, {1 << 30, 1 << 30}, QK_DTYPE_FP16, {1 << 30, 1 << 30}, QK_DTYPE_FP16);
    // The source line number is left open as [0-9]+, while the function, the condition and the
    // figures are fixed.
    const std::string re =
        qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "neuron_move", "[0-9]+",
                           "(0 == 0) && (u64)(src->mem_base) < (u64)src_mem_size && "
                           "((u64)(src->mem_base) + (u64)(src_total_len)) <= (u64)src_mem_size",
                           "start=1048576, len=2305843009213693952 is out of mem range "
                           "(min_addr=0, max_addr=" + std::to_string(kMem) + ")")
            .substr(1);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request("fc_entry", a)), testing::ExitedWithCode(255), re);
    // The switch is set inside the dying child, so it doesn't carry over to other tests. Status
    // and message stay the same as without it.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_test::kernel_request("fc_entry", a);
                }),
                testing::ExitedWithCode(255), re);
}

}  // namespace

}  // namespace host_fc_global_entry_test
