// The batch matrix product requests end to end: the host posts ids 8, 23
// and 85 through the ring, the firmware routes them to the layers, the
// engine threads run the commands and Y is read back and compared with a
// plain reference. Integer-valued operands keep every sum exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "common/int_valued.h"
#include "host/layer_test_util.h"
#include "host/runner_test_util.h"
#include "nodechip_batch_matmul.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace host_batch_matmul_request_test {

namespace {

// Size given to qk_host_open: 32 MiB. The highest region, kY, begins 9 MiB past G, so the regions
// below fit with room to spare.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Separate regions for L, R, the bias, the zero points and Y. The narrowest gaps are the 512 KiB
// behind kB and behind kZ; the largest block in these tests is 2048 bytes (1024 FP16 values of R,
// or 512 FP32 values of Y). A shape grown past its gap would make one operand overwrite the next.
constexpr uint64_t kL = G + 0x100000, kR = G + 0x400000, kB = G + 0x800000, kZ = G + 0x880000,
                   kY = G + 0x900000;

using qk_test::exact_halves;
using qk_test::random_int8;
using qk_test::get_global;
using qk_test::int_floats;
using qk_test::put_global;

// Y[b][m][h][n] = sum_k L[b][m][h][k] x (R[b][k][h][n] - zp) + bias[n], the
// operands dense with their rows, H and columns in this memory order.
template <typename T>
std::vector<int64_t> ref_product(const std::vector<T> &L, const std::vector<T> &R, int B, int M,
                                 int H, int K, int N, int zp, const std::vector<int32_t> &bias) {
    // H sits between rows and columns in all three arrays and is not summed over, so it acts like
    // a second batch axis. With M = 6, H = 2, K = 20, N = 10 and b = 1, m = 2, h = 1, k = 3, n =
    // 4, the term reads L at ((6 + 2) * 2 + 1) * 20 + 3 = 343 and R at ((20 + 3) * 2 + 1) * 10 + 4
    // = 474, and adds to y at 174.
    std::vector<int64_t> y((size_t)B * M * H * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int h = 0; h < H; h++)
                for (int n = 0; n < N; n++) {
                    // An empty bias stands for no bias; otherwise it must hold at least N entries,
                    // one per output column.
                    int64_t s = bias.empty() ? 0 : bias[n];
                    // Both factors are widened before the product, so the reference cannot wrap
                    // where a 32-bit result might.
                    for (int k = 0; k < K; k++)
                        s += (int64_t)L[(((size_t)b * M + m) * H + h) * K + k] *
                             ((int64_t)R[(((size_t)b * K + k) * H + h) * N + n] - zp);
                    y[(((size_t)b * M + m) * H + h) * N + n] = s;
                }
    return y;
}

// Brings the 32-bit results to the element type of ref_product, as the two vectors must have one
// type to be compared. A result that wrapped in 32 bits still differs from the 64-bit reference
// after widening.
std::vector<int64_t> widen(const std::vector<int32_t> &v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// Opens device 0 afresh for each test and closes it afterwards, so a test must write its own
// operands. If the open fails, GoogleTest skips the test body but still runs TearDown.
class BatchMatmulRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

qk_api_batch_matmul_t float_record(int batch, int M, int K, int N, int in, int out) {
    // Fields not set below stay zero, so relu is off and its limit is 0 unless the caller changes
    // them. One in_dtype covers both operands, so L and R must be stored in the same type.
    qk_api_batch_matmul_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.Y_global_addr = kY;
    r.batch = batch;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.in_dtype = in;
    r.reserved = 0x7f;  // not read
    r.Y_dtype = out;
    return r;
}

TEST_F(BatchMatmulRequest, Fp16RequestGivesExactFp32Products) {
    constexpr int B = 2, M = 8, K = 16, N = 32;
    // With values from -4 to 4 a product is at most 16 in size and a sum over K = 16 at most 256.
    // Such integers are exact in FP16 and FP32, so the order of additions cannot change the
    // result.
    const auto L = int_floats((size_t)B * M * K, -4, 4, 1);
    const auto R = int_floats((size_t)B * K * N, -4, 4, 2);
    // The device gets the FP16 form that in_dtype announces, while the float originals stay on the
    // host for the reference.
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    const qk_api_batch_matmul_t rec = float_record(B, M, K, N, QK_DTYPE_FP16, QK_DTYPE_FP32);
    // Capturing has to start before the request, since the route and slice lines are printed while
    // it runs.
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &rec, sizeof(rec)), QK_API_RESULT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test:
    // the route line has to come first.
    EXPECT_EQ(out.rfind("QK_API_ID_BATCH_MATMUL: qk_api_batch_matmul\n", 0), 0u) << out;
    // The slice sizes equal the request's own B, M, N and K, which means the whole product is
    // expected to fit in one slice.
    EXPECT_NE(out.find("[DBG] batch_slice:2, Y_row_slice:8, Y_col_slice:32, inner_slice:16\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("total=131072\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[DBG] used_size="), std::string::npos) << out;
    // The closing line is 15 characters with its newline, so this compares the very end of the
    // output and not just some place in it.
    EXPECT_EQ(out.substr(out.size() - 15), "exit api_route\n");
    const auto y = get_global<float>(kY, (size_t)B * M * N);
    std::vector<float> ref((size_t)B * M * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                float s = 0;
                for (int k = 0; k < K; k++)
                    s += L[((size_t)b * M + m) * K + k] * R[((size_t)b * K + k) * N + n];
                // Rows and columns are dense, so with M = 8 and N = 32 the element b = 1, m = 2, n
                // = 3 lands at (8 + 2) * 32 + 3 = 323, the same place as in Y.
                ref[((size_t)b * M + m) * N + n] = s;
            }
    EXPECT_EQ(y, ref);
}

TEST_F(BatchMatmulRequest, Fp32RequestWithReluAndLimit) {
    constexpr int B = 3, M = 5, K = 7, N = 9;
    const auto L = int_floats((size_t)B * M * K, -3, 3, 3);
    const auto R = int_floats((size_t)B * K * N, -3, 3, 4);
    put_global(kL, L);
    put_global(kR, R);
    // Y_dtype asks for FP16 here, yet Y is read back below as 32-bit floats. The test thus pins
    // that FP32 operands give FP32 results whatever this field says.
    qk_api_batch_matmul_t rec = float_record(B, M, K, N, QK_DTYPE_FP32, QK_DTYPE_FP16);
    rec.if_relu = 5;  // any non-zero value
    // Sums reach up to 7 x 9 = 63 in size, so both the lower clamp at 0 and this upper one can
    // come into play.
    rec.relu_upper_limit = 6.0f;
    ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &rec, sizeof(rec)), QK_API_RESULT_OK);
    const auto y = get_global<float>(kY, (size_t)B * M * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                float s = 0;
                for (int k = 0; k < K; k++)
                    s += L[((size_t)b * M + m) * K + k] * R[((size_t)b * K + k) * N + n];
                // The clamp follows the complete sum over K and not the single products: -5
                // becomes 0, 4 stays 4 and 9 becomes 6.
                s = s < 0 ? 0 : (s > 6 ? 6 : s);
                ASSERT_EQ(y[((size_t)b * M + m) * N + n], s) << b << "," << m << "," << n;
            }
}

TEST_F(BatchMatmulRequest, Int8RequestSubtractsTheConstantZeroPoint) {
    constexpr int B = 2, M = 4, K = 16, N = 8;
    const auto L = random_int8((size_t)B * M * K, -100, 100, 5);
    const auto R = random_int8((size_t)B * K * N, -100, 100, 6);
    put_global(kL, L);
    put_global(kR, R);
    qk_api_batch_matmul_fix8b_t rec = {};
    rec.L_global_addr = kL;
    rec.R_global_addr = kR;
    // An address is passed although nothing is written at kZ in this test; with zp_is_const set,
    // the zero point has to come from zp_value.
    rec.zp_global_addr = kZ;
    rec.Y_global_addr = kY;
    rec.batch = B;
    rec.L_row_num = M;
    rec.L_col_num = K;
    rec.R_col_num = N;
    rec.L_dtype = QK_DTYPE_INT8;
    rec.R_dtype = QK_DTYPE_INT8;
    rec.zp_is_const = 1;
    // The subtraction can leave the int8 range: an R of -100 becomes -103. With L = -100 over K =
    // 16 the sum reaches 164800, which needs more than 16 bits, and Y is accordingly read as
    // int32.
    rec.zp_value = 3;
    ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B, &rec, sizeof(rec)),
              QK_API_RESULT_OK);
    EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)B * M * N)),
              ref_product(L, R, B, M, 1, K, N, 3, {}));
}

// ---- id 85 ---------------------------------------------------------------------------------

qk_api_batch_matmul_fix8b_ext_t ext_record(int B, int H, int M, int K, int N) {
    // The baseline for id 85: int8 operands, raw int32 sums, no bias and a constant zero point of
    // 0, as zp_value and kernel_option stay zero. Tests change single fields on top of it.
    // R_row_num repeats K because the inner extents of L and R must agree.
    qk_api_batch_matmul_fix8b_ext_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.zp_global_addr = kZ;
    r.bias_global_addr = kB;
    r.Y_global_addr = kY;
    r.batch = B;
    r.hdim = H;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_row_num = K;
    r.R_col_num = N;
    r.L_dtype = QK_DTYPE_INT8;
    r.R_dtype = QK_DTYPE_INT8;
    r.zp_dtype = QK_DTYPE_INT8;
    r.bias_dtype = QK_DTYPE_INT32;
    r.Y_dtype = QK_DTYPE_INT32;
    r.bias_off = 1;  // no bias
    r.zp_is_const = 1;
    r.requant_mode = -1;
    r.round_mode = QK_RM_HALF_UP;
    return r;
}

TEST_F(BatchMatmulRequest, ExtendedRequestRunsThreeAndFourDimensionalShapes) {
    struct shape_case {
        int B, H, M, K, N;
    };
    // A value of 1 at offset 52 keeps 3-D shapes; 2 makes them 4-D with H = 2.
    const shape_case cases[] = {{3, 1, 5, 24, 12}, {2, 2, 6, 20, 10}};
    for (const shape_case &c : cases) {
        // The record carries c.H as given, but sizes and the reference need a factor of at least
        // 1, so a value below 2 counts as a single plane.
        const int H = c.H < 2 ? 1 : c.H;
        const auto L = random_int8((size_t)c.B * c.M * H * c.K, -60, 60, 7);
        const auto R = random_int8((size_t)c.B * c.K * H * c.N, -60, 60, 8);
        put_global(kL, L);
        put_global(kR, R);
        qk_api_batch_matmul_fix8b_ext_t rec = ext_record(c.B, c.H, c.M, c.K, c.N);
        // Subtracting -2 adds 2, so an R of 10 enters the product as 12. This covers the sign,
        // which the positive constant of the id-23 test cannot.
        rec.zp_value = -2;
        ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &rec, sizeof(rec)),
                  QK_API_RESULT_OK);
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)c.B * c.M * H * c.N)),
                  ref_product(L, R, c.B, c.M, H, c.K, c.N, -2, {}))
            << "H " << c.H;
    }
}

TEST_F(BatchMatmulRequest, ExtendedRequestOptions) {
    constexpr int B = 2, M = 6, K = 32, N = 16;
    // The operands are written once and shared by all the requests below, which must therefore
    // leave them intact. Y is overwritten by each request in turn, and each record is built anew
    // so that no option carries over.
    const auto L = random_int8((size_t)B * M * K, -50, 50, 9);
    const auto R = random_int8((size_t)B * K * N, -50, 50, 10);
    std::vector<int32_t> bias(N);
    // Runs from -7000 at n = 0 through 0 at n = 7 to 8000 at n = 15. The values differ per column,
    // so a bias applied to the wrong column shows up.
    for (int n = 0; n < N; n++) bias[n] = 1000 * (n - 7);
    // These zero points take effect only in the last block; the blocks before it keep zp_is_const
    // set with a value of 0.
    const auto zp = random_int8(N, -5, 5, 11);
    put_global(kL, L);
    put_global(kR, R);
    put_global(kB, bias);
    put_global(kZ, zp);
    // The bias switches at 100 and 104: added unless (1, 0).
    struct bias_case {
        int off, on;
        bool added;
    };
    // Three of the four switch pairs are run; (0, 1) is not among them.
    for (const bias_case &c : {bias_case{0, 0, true}, {1, 1, true}, {1, 0, false}}) {
        qk_api_batch_matmul_fix8b_ext_t rec = ext_record(B, 1, M, K, N);
        rec.bias_off = c.off;
        rec.bias_on = c.on;
        ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &rec, sizeof(rec)),
                  QK_API_RESULT_OK);
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)B * M * N)),
                  ref_product(L, R, B, M, 1, K, N, 0, c.added ? bias : std::vector<int32_t>{}))
            << c.off << "," << c.on;
    }
    // kernel_option 3 with a zero point of 0: 3 x the column sums of R off
    // every row.
    {
        qk_api_batch_matmul_fix8b_ext_t rec = ext_record(B, 1, M, K, N);
        rec.kernel_option = 3;
        ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &rec, sizeof(rec)),
                  QK_API_RESULT_OK);
        // Starts from the plain product and corrects it afterwards. Taking 3 x sum(R) off sum(L x
        // R) equals sum((L - 3) x R), so the option acts like a zero point of 3 on L.
        std::vector<int64_t> ref = ref_product(L, R, B, M, 1, K, N, 0, {});
        for (int b = 0; b < B; b++)
            for (int n = 0; n < N; n++) {
                // The column sum does not depend on the row, so it is formed once and taken off
                // all M rows: a sum of 10 lowers the column by 30.
                int64_t col = 0;
                for (int k = 0; k < K; k++) col += R[((size_t)b * K + k) * N + n];
                for (int m = 0; m < M; m++) ref[((size_t)b * M + m) * N + n] -= 3 * col;
            }
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)B * M * N)), ref);
    }
    // A zero-point tensor, one value per column.
    {
        qk_api_batch_matmul_fix8b_ext_t rec = ext_record(B, 1, M, K, N);
        // Switches from zp_value to the N values stored at kZ, whose address ext_record already
        // filled in.
        rec.zp_is_const = 0;
        ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &rec, sizeof(rec)),
                  QK_API_RESULT_OK);
        // ref_product takes a single zero point for all columns, so this case needs loops of its
        // own with zp[n].
        std::vector<int64_t> ref((size_t)B * M * N);
        for (int b = 0; b < B; b++)
            for (int m = 0; m < M; m++)
                for (int n = 0; n < N; n++) {
                    int64_t s = 0;
                    for (int k = 0; k < K; k++)
                        s += (int64_t)L[((size_t)b * M + m) * K + k] *
                             (R[((size_t)b * K + k) * N + n] - zp[n]);
                    ref[((size_t)b * M + m) * N + n] = s;
                }
        EXPECT_EQ(widen(get_global<int32_t>(kY, (size_t)B * M * N)), ref);
    }
}

// ---- refusals -------------------------------------------------------------------------------

using BatchMatmulRequestDeathTest = BatchMatmulRequest;

TEST_F(BatchMatmulRequestDeathTest, WrongSizesAndCodes) {
    const std::string header = "firmware_core/include/nodechip_batch_matmul";
    // EXPECT_EXIT runs its statement in a child process, so a refusal ends the child and the test
    // goes on. Wrong sizes and unknown codes are expected to exit with 233, the negative extent
    // further down with 255. This record is otherwise well formed, so the size passed is the sole
    // reason for the refusal.
    const qk_api_batch_matmul_t f = float_record(1, 4, 4, 4, QK_DTYPE_FP16, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &f, 56)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_BATCH_MATMUL: qk_api_batch_matmul\n") +
                    qk_test::request_re(header, "qk_api_batch_matmul",
                                        std::to_string(QK_API_BATCH_MATMUL_SIZE_LINE),
                                        "size == sizeof(qk_api_batch_matmul_t)")
                        .substr(1));
    qk_api_batch_matmul_fix8b_t i8 = {};
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B, &i8, 60)),
                testing::ExitedWithCode(233),
                qk_test::request_re(header, "qk_api_batch_matmul_fix8b",
                                    std::to_string(QK_API_BATCH_MATMUL_FIX8B_SIZE_LINE),
                                    "size == sizeof(qk_api_batch_matmul_fix8b_t)")
                    .substr(1));
    const qk_api_batch_matmul_fix8b_ext_t ext = ext_record(1, 1, 4, 4, 4);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &ext, 148)),
                testing::ExitedWithCode(233),
                qk_test::request_re(header, "qk_api_batch_matmul_fix8b_ext",
                                    std::to_string(QK_API_BATCH_MATMUL_FIX8B_EXT_SIZE_LINE),
                                    "size == sizeof(qk_api_batch_matmul_fix8b_ext_t)")
                    .substr(1));
    // Copies of the good records with one field changed each, so the refusal can be traced to that
    // field. The size is right this time, which lets the request get as far as the type
    // conversion.
    qk_api_batch_matmul_t bad = f;
    bad.in_dtype = 11;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &bad, sizeof(bad))),
                testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
    qk_api_batch_matmul_fix8b_ext_t rm = ext;
    rm.round_mode = 4;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL_FIX8B_EXT, &rm, sizeof(rm))),
                testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56",
                                    "0")
                    .substr(1));
    qk_api_batch_matmul_t neg = f;
    // A negative extent passes the size check and the type conversion and is refused inside the
    // layer itself, hence the other source path and exit code. The source line is left open with
    // [0-9]+.
    neg.L_row_num = -1;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &neg, sizeof(neg))),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/nodechip_batch_matmul",
                                   "nodechip_batch_matmul_float", "[0-9]+", "L_shape[i] >= 0",
                                   "none.")
                    .substr(1));
}

TEST_F(BatchMatmulRequest, ZeroBatchIssuesNothing) {
    // The pattern covers 256 bytes, four times the 64 bytes of one 4 x 4 FP32 result, so even a
    // single stray matrix would be noticed.
    put_global(kY, std::vector<uint8_t>(256, 0xee));
    const qk_api_batch_matmul_t rec = float_record(0, 4, 4, 4, QK_DTYPE_FP16, QK_DTYPE_FP32);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_BATCH_MATMUL, &rec, sizeof(rec)), QK_API_RESULT_OK);
    // An exact match, so no slice or memory lines may appear between the two route lines: an empty
    // batch is answered with OK before any work is planned.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_BATCH_MATMUL: qk_api_batch_matmul\nexit api_route\n");
    EXPECT_EQ(get_global<uint8_t>(kY, 256), std::vector<uint8_t>(256, 0xee));
}

TEST(BatchMatmulRunnerTest, DemoChecksTheFloatRequest) {
    // The starting value is a failure, so a status that was not filled in cannot pass for success.
    // This test has no fixture and opens no device itself.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line : {"demo: batch matrix product (8) answers 0: ok\n",
                             "demo: batch matrix product: 2 x (3 x 8) x (8 x 5) FP16 into FP32 "
                             "bit for bit: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_batch_matmul_request_test
