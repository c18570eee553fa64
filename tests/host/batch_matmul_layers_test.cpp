// The batch matrix product layers called directly: the slice search as a
// table of direct calls, and the layers, the engine and the dynamic entry
// run by a kernel registered by name on the model, against plain
// references. Integer-valued operands keep every sum exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "common/int_valued.h"
#include "host/layer_test_util.h"
#include "nodechip_batch_matmul.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_batch_matmul_layers_test {

namespace {

// L and R have 5 MiB each, the bias and the zero points 512 KiB each, and Y the remaining 20 MiB.
// The largest uses are R with 60000 x 32 halves, 3840000 bytes, and Y with 130 x 16000 floats,
// 8320000 bytes. Larger extents in a new test may need these moved.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kL = G + 0x100000, kR = G + 0x600000, kB = G + 0xb00000, kZ = G + 0xb80000,
                   kY = G + 0xc00000;
const std::string kPath = "firmware_core/src/global_layer/nodechip_batch_matmul";

using qk_test::exact_half_bits;
using qk_test::exact_halves;
using qk_test::random_int8;
using qk_test::get_global;
using qk_test::int_floats;
using qk_test::put_global;

// ---- the slice search ------------------------------------------------------------------------

struct split_case {
    // used_line and slice_line together are the whole text a search may print. They are compared
    // as one string, so an extra message or a changed order fails as well as a changed number.
    const char *what;
    int B, H, Lr, Lc, Rr, Rc;
    data_type_t dtype, Y_dtype;
    const char *used_line, *slice_line;
};

TEST(BatchMatmulSplit, SearchTable) {
    // In the second row only the batch is cut, to 10 of 16, while rows, columns and inner size
    // stay whole. In the third the batch is already 1 and the inner size drops from 60000 to
    // 38208. In each row used_size and remain_size add up to the total of 131072.
    const split_case cases[] = {
        {"everything fits", 2, 1, 8, 16, 16, 32, DT_FP16, DT_FP32,
         "[DBG] used_size=16640, bank_reserved_size=16128, remain_size=114432, total=131072\n",
         "[DBG] batch_slice:2, Y_row_slice:8, Y_col_slice:32, inner_slice:16\n"},
        {"batch given up first", 16, 1, 64, 512, 512, 512, DT_FP16, DT_FP32,
         "[DBG] used_size=118784, bank_reserved_size=6144, remain_size=12288, total=131072\n",
         "[DBG] batch_slice:10, Y_row_slice:64, Y_col_slice:512, inner_slice:512\n"},
        {"inner size last", 1, 1, 8, 60000, 60000, 32, DT_FP16, DT_FP32,
         "[DBG] used_size=114816, bank_reserved_size=64, remain_size=16256, total=131072\n",
         "[DBG] batch_slice:1, Y_row_slice:8, Y_col_slice:32, inner_slice:38208\n"},
    };
    for (const split_case &c : cases) {
        mmII_slice_t s;
        mmII_buffer_size_t z;
        // Only one stdout capture can be active at a time, so each pass must collect its text
        // before the next one starts.
        testing::internal::CaptureStdout();
        mmII_data_split(c.B, c.H, c.Lr, c.Lc, c.Rr, c.Rc, 131072, 0, 0, 0, 0, 0, 0, -1, c.dtype,
                        0, c.dtype, 0, DT_INT8, c.Y_dtype, c.Y_dtype, 0, &s, &z);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(c.used_line) + c.slice_line)
            << c.what;
    }
}

using BatchMatmulSplitDeathTest = ::testing::Test;

TEST(BatchMatmulSplitDeathTest, PerChannelRequantisationIsRefused) {
    mmII_slice_t s;
    mmII_buffer_size_t z;
    // Where the table passes 0, -1 ahead of the data types, this call passes 1, 0, which asks for
    // requantisation per channel. The pattern supplies its own ^ before the [ERR] text, and
    // substr(1) drops the first character of what request_re returns so that the two parts join.
    EXPECT_EXIT(QK_DEATH(mmII_data_split(1, 1, 8, 16, 16, 32, 131072, 0, 0, 0, 0, 0, 1, 0,
                                         DT_INT8, 0, DT_INT8, 0, DT_INT8, DT_INT32, DT_INT8, 0,
                                         &s, &z)),
                testing::ExitedWithCode(233),
                "^" + qk_test::re_escape("[ERR] qet9k do not support perchannel requant") +
                    qk_test::request_re(kPath, "get_requant_perchannel_size", "[0-9]+", "0")
                        .substr(1));
}

TEST(BatchMatmulSplit, NothingFitsGivesZeroSlicesWithTheSwitchOff) {
    // FP16 in hdim mode with H 8192 and an inner size of 1: the hdim step is
    // 8192, so even the smallest R slice needs 1 MiB per lane.
    mmII_slice_t s = {1, 1, 1, 1, 1};
    mmII_buffer_size_t z;
    // With the assertion switched off the search returns instead of ending the process, which lets
    // the test look at the slices. The switch is process-wide state and is turned back on right
    // after the call, before any expectation.
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    mmII_data_split(1, 8192, 64, 1, 1, 64, 131072, 0, 0, 0, 0, 0, 0, -1, DT_FP16, 0, DT_FP16, 0,
                    DT_INT8, DT_FP32, DT_FP32, 0, &s, &z);
    testing::internal::GetCapturedStdout();
    allow_atomic_cmodel_assert();
    // The slices were set to 1 beforehand, so a zero here must have been written by the search.
    EXPECT_EQ(s.batch_slice, 0);
    EXPECT_EQ(s.inner_slice, 0);
}

// The same extents as the test above with the switch left on: the 1 MiB needed per lane against a
// total of 131072 bytes now ends the process with status 233.
TEST(BatchMatmulSplitDeathTest, NothingFitsIsRefused) {
    mmII_slice_t s;
    mmII_buffer_size_t z;
    EXPECT_EXIT(QK_DEATH(mmII_data_split(1, 8192, 64, 1, 1, 64, 131072, 0, 0, 0, 0, 0, 0, -1,
                                         DT_FP16, 0, DT_FP16, 0, DT_INT8, DT_FP32, DT_FP32, 0,
                                         &s, &z)),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "mmII_data_split", "used_size <= total_size"));
}

// ---- the layers on the model ---------------------------------------------------------------

enum bmm_call : int32_t { CALL_FLOAT, CALL_FIX8B, CALL_ENGINE, CALL_ENTRY };

// One record serves all four calls, and each call reads only the fields it needs. It travels as
// raw bytes, so the extents are fixed arrays of eight with the number in use in Ld and Rd.
struct bmm_args {
    int32_t call;
    uint64_t L, R, bias, zp, Y;
    int32_t in_dtype, out_dtype, zp_dtype, bias_dtype;
    int32_t Ls[8], Rs[8];
    int32_t Ld, Rd;
    int32_t L_trans, R_trans, hdim, has_bias, if_relu, has_zp;
    float limit;
    int32_t zp_is_const, zp_value, kernel_option, requant_mode;
    // The dynamic entry's specs and record.
    tensor_spec_t in[4], out;
    batch_matmul_common_spec_t spec;
};

// What the last kernel reported: Y's shape and the engine's L shape after
// the call.
int32_t g_Y_dims;
int32_t g_Y_shape[8];
// The kernel returns shapes through these globals, which the tests read once the request has come
// back. Only CALL_ENGINE writes this one, so it holds old values after any other call.
int32_t g_L_after[4];

void bmm_kernel(const void *p) {
    bmm_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    // Cleared before each call so that a shape left by an earlier run cannot pass for this one's
    // result. A call that reports nothing leaves the count at -1, which Y_shape turns into an
    // empty list.
    g_Y_dims = -1;
    for (int32_t &v : g_Y_shape) v = -1;
    switch (a.call) {
    case CALL_FLOAT:
        // The layer gets the extents of the local copy a, so nothing it does to them reaches the
        // record the test still holds.
        nodechip_batch_matmul_float(a.L, a.R, a.bias, a.Y, (data_type_t)a.in_dtype,
                                    (data_type_t)a.out_dtype, a.limit, a.Ls, a.Rs, a.Ld, a.Rd,
                                    g_Y_shape, &g_Y_dims, a.L_trans, a.R_trans, a.hdim,
                                    a.has_bias, a.if_relu);
        break;
    case CALL_FIX8B:
        // in_dtype is passed twice, for L and for R, so the two operands share one type here.
        // has_zp is not passed on: this call always supplies zero points, through either the
        // address or the constant.
        nodechip_batch_matmul_fix8b_v2(
            a.L, a.R, a.bias, a.zp, a.Y, (data_type_t)a.in_dtype, (data_type_t)a.in_dtype,
            (data_type_t)a.zp_dtype, (data_type_t)a.bias_dtype, (data_type_t)a.out_dtype, a.Ls,
            a.Rs, a.Ld, a.Rd, g_Y_shape, &g_Y_dims, a.L_trans, a.R_trans, a.hdim, a.has_bias,
            a.zp_is_const, a.zp_value, a.kernel_option, a.if_relu, a.requant_mode, 0, 0, 0, 0, 0,
            0, RM_HALF_UP, 0);
        break;
    case CALL_ENGINE: {
        // Starts from zero, so fields not set below are off. L_shape and R_shape point into the
        // local record, whose first four extents the engine uses and may rewrite.
        mmII_param_t m = {};
        m.L_global_addr = a.L;
        m.R_global_addr = a.R;
        m.bias_global_addr = a.bias;
        m.zp_global_addr = a.zp;
        m.Y_global_addr = a.Y;
        m.L_shape = a.Ls;
        m.R_shape = a.Rs;
        m.L_dtype = m.R_dtype = (data_type_t)a.in_dtype;
        m.zp_dtype = (data_type_t)a.zp_dtype;
        m.bias_dtype = (data_type_t)a.bias_dtype;
        m.Y_dtype = (data_type_t)a.out_dtype;
        m.L_trans = (uint8_t)a.L_trans;
        m.R_trans = (uint8_t)a.R_trans;
        m.hdim_is_batch = (uint8_t)a.hdim;
        m.has_bias = (uint8_t)a.has_bias;
        m.if_relu = (uint8_t)a.if_relu;
        m.relu_upper_limit = a.limit;
        m.has_zp = (uint8_t)a.has_zp;
        m.zp_is_const = (uint8_t)a.zp_is_const;
        m.zp_value = a.zp_value;
        m.requant_mode = a.requant_mode;
        general_matmul_II(&m);
        // Copied after the call because the engine changes L's extents in place;
        // EngineFoldsLsBatchIntoRows checks the result.
        memcpy(g_L_after, a.Ls, sizeof(g_L_after));
        break;
    }
    case CALL_ENTRY:
        api_batch_matmul_global(a.in, &a.out, &a.spec);
        // The entry writes the result shape into the output spec. The tests pass that spec with no
        // extents, so what is read here comes from the call.
        g_Y_dims = a.out.dims;
        memcpy(g_Y_shape, a.out.shape, sizeof(g_Y_shape));
        break;
    }
    tpu_poll();
}

// Fills in every address even if the call will not use it, and leaves all flags at zero: no
// transposes, bias, ReLU or zero points until the test sets them. The bias type follows the output
// type. Callers pass at most eight extents per operand, the size of Ls and Rs.
bmm_args float_args(std::vector<int> Ls, std::vector<int> Rs, data_type_t in, data_type_t out) {
    bmm_args a = {};
    a.call = CALL_FLOAT;
    a.L = kL;
    a.R = kR;
    a.bias = kB;
    a.zp = kZ;
    a.Y = kY;
    a.in_dtype = in;
    a.out_dtype = a.bias_dtype = out;
    a.Ld = (int32_t)Ls.size();
    a.Rd = (int32_t)Rs.size();
    for (size_t i = 0; i < Ls.size(); i++) a.Ls[i] = Ls[i];
    for (size_t i = 0; i < Rs.size(); i++) a.Rs[i] = Rs[i];
    a.requant_mode = -1;
    return a;
}

// Plain batched product with right-aligned broadcasting of the batch
// dimensions: Y[y] = L[l(y)] x R[r(y)] (+ bias row), then ReLU and limit.
std::vector<double> reference(const std::vector<float> &L, const std::vector<float> &R,
                              const std::vector<float> &bias, std::vector<int> Lb,
                              std::vector<int> Rb, int M, int K, int N, bool relu, float limit) {
    // The shorter batch list is padded with ones on the left, which aligns the two on their last
    // dimension. Without any batch dimensions nb is 0 and items stays 1, a single product.
    const size_t nb = std::max(Lb.size(), Rb.size());
    while (Lb.size() < nb) Lb.insert(Lb.begin(), 1);
    while (Rb.size() < nb) Rb.insert(Rb.begin(), 1);
    std::vector<int> Yb(nb);
    size_t items = 1;
    // Fills in Yb and multiplies it up in the same pass: {2, 1} against {1, 3} gives {2, 3} and 6
    // items.
    for (size_t i = 0; i < nb; i++) items *= (size_t)(Yb[i] = std::max(Lb[i], Rb[i]));
    std::vector<double> y(items * M * N);
    for (size_t it = 0; it < items; it++) {
        // Splits the item number into its batch indices, last dimension first, and builds each
        // operand's own item number from them; a dimension of extent 1 contributes 0. For item 4
        // of {2, 3} with L {2, 1} and R {1, 3}, the last index is 4 % 3 = 1 and the first is 1, so
        // li = 1 and ri = 1.
        size_t rest = it, li = 0, ri = 0, lstride = 1, rstride = 1;
        for (size_t i = nb; i-- > 0;) {
            const size_t idx = rest % Yb[i];
            rest /= Yb[i];
            li += (Lb[i] == 1 ? 0 : idx) * lstride;
            ri += (Rb[i] == 1 ? 0 : idx) * rstride;
            lstride *= Lb[i];
            rstride *= Rb[i];
        }
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                // The bias is a single row of N values, added to every row of every item. An empty
                // vector means no bias.
                double s = bias.empty() ? 0.0 : bias[n];
                for (int k = 0; k < K; k++)
                    s += (double)L[(li * M + m) * K + k] * R[(ri * K + k) * N + n];
                if (relu && s < 0) s = 0;
                // The limit counts only together with ReLU and only when positive, so 0 means no
                // upper bound.
                if (relu && limit > 0 && s > limit) s = limit;
                y[(it * M + m) * N + n] = s;
            }
    }
    return y;
}

// Widening float to double loses nothing, so the tests can compare whole vectors for equality with
// the reference.
std::vector<double> as_double(const std::vector<float> &v) {
    return std::vector<double>(v.begin(), v.end());
}

// An empty list gives 1, the size of a scalar.
size_t count(const std::vector<int> &s) {
    size_t n = 1;
    for (int v : s) n *= (size_t)v;
    return n;
}

class BatchMatmulLayers : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with a freshly opened device. If the open fails,
    // the fatal assertion keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        tpu_register_kernel_func("bmm_layers", bmm_kernel);
    }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
    static int32_t run(const bmm_args &a) { return qk_test::kernel_request("bmm_layers", a); }
    // The count is clamped at 0, so the -1 set by bmm_kernel gives an empty vector and a readable
    // mismatch instead of an invalid range.
    static std::vector<int> Y_shape() {
        return std::vector<int>(g_Y_shape, g_Y_shape + std::max(g_Y_dims, 0));
    }
};

TEST_F(BatchMatmulLayers, Fp32Table) {
    struct fp32_case {
        const char *what;
        std::vector<int> Ls, Rs;
        bool bias;
        data_type_t out;
        std::vector<int> Y;
    };
    // All rows multiply 4 x 5 by 5 x 6, which is why the reference call below can pass 4, 5, 6 as
    // constants; a row with other extents would need them as fields. In the first row 2 * 3 * 4 =
    // 24 rows of L meet the single R.
    const fp32_case cases[] = {
        {"R without batch: L folds into 24 rows", {2, 3, 4, 5}, {5, 6}, false, DT_FP32,
         {2, 3, 4, 6}},
        {"broadcast dimension by dimension", {2, 1, 4, 5}, {1, 3, 5, 6}, false, DT_FP32,
         {2, 3, 4, 6}},
        {"two items, one bias row", {2, 4, 5}, {2, 5, 6}, true, DT_FP32, {2, 4, 6}},
        {"FP16 output type still writes FP32", {3, 4, 5}, {3, 5, 6}, true, DT_FP16, {3, 4, 6}},
    };
    for (const fp32_case &c : cases) {
        const auto L = int_floats(count(c.Ls), -4, 4, 1);
        const auto R = int_floats(count(c.Rs), -4, 4, 2);
        const auto bias = int_floats(6, -9, 9, 3);
        put_global(kL, L);
        put_global(kR, R);
        put_global(kB, bias);
        bmm_args a = float_args(c.Ls, c.Rs, DT_FP32, c.out);
        a.has_bias = c.bias;
        ASSERT_EQ(run(a), QK_API_RESULT_OK) << c.what;
        EXPECT_EQ(Y_shape(), c.Y) << c.what;
        // The last two extents are the matrix; whatever precedes them is the batch, possibly
        // nothing, as for {5, 6}.
        const std::vector<int> Lb(c.Ls.begin(), c.Ls.end() - 2), Rb(c.Rs.begin(), c.Rs.end() - 2);
        const auto ref = reference(L, R, c.bias ? bias : std::vector<float>{}, Lb, Rb, 4, 5, 6,
                                   false, 0.0f);
        EXPECT_EQ(as_double(get_global<float>(kY, count(c.Y))), ref) << c.what;
    }
}

TEST_F(BatchMatmulLayers, ZeroExtentReportsTheShapeAndIssuesNothing) {
    // A known pattern where Y would go. It must still be there after both runs, which shows that
    // no result was written into these 512 bytes.
    put_global(kY, std::vector<uint8_t>(512, 0xee));
    // FP32 and FP16 are both tried, because a zero batch extent has to be handled for either type.
    // The shape must still come out complete, {2, 0, 4, 6}, zero included.
    for (data_type_t t : {DT_FP32, DT_FP16}) {
        bmm_args a = float_args({2, 0, 4, 5}, {5, 6}, t, DT_FP32);
        ASSERT_EQ(run(a), QK_API_RESULT_OK);
        EXPECT_EQ(Y_shape(), (std::vector<int>{2, 0, 4, 6}));
    }
    EXPECT_EQ(get_global<uint8_t>(kY, 512), std::vector<uint8_t>(512, 0xee));
}

TEST_F(BatchMatmulLayers, Fp16Products) {
    struct fp16_case {
        const char *what;
        std::vector<int> Ls, Rs;
        int M, K, N;
        bool bias, relu;
        std::vector<int> Y;
    };
    const fp16_case cases[] = {
        {"broadcast dimension by dimension", {2, 1, 8, 16}, {1, 3, 16, 32}, 8, 16, 32, false,
         false, {2, 3, 8, 32}},
        {"R broadcast, bias and ReLU", {5, 70, 40}, {40, 24}, 70, 40, 24, true, true,
         {5, 70, 24}},
        {"equal batches", {3, 10, 50}, {3, 50, 100}, 10, 50, 100, true, false, {3, 10, 100}},
    };
    for (const fp16_case &c : cases) {
        // Values of at most 3 and inner sizes up to 50 keep sums within 50 * 9 + 20 = 470, so the
        // FP32 results are exact and can be compared for equality.
        const auto L = int_floats(count(c.Ls), -3, 3, 4);
        const auto R = int_floats(count(c.Rs), -3, 3, 5);
        const auto bias = int_floats(c.N, -20, 20, 6);
        put_global(kL, exact_halves(L));
        put_global(kR, exact_halves(R));
        put_global(kB, bias);
        bmm_args a = float_args(c.Ls, c.Rs, DT_FP16, DT_FP32);
        a.has_bias = c.bias;
        a.if_relu = c.relu;
        // Only the ReLU case gets an upper limit, and 40 is low enough for its sums, which can
        // reach 380, to be cut. The third row has a bias but no ReLU, so its negative results must
        // survive.
        a.limit = c.relu ? 40.0f : 0.0f;
        ASSERT_EQ(run(a), QK_API_RESULT_OK) << c.what;
        EXPECT_EQ(Y_shape(), c.Y) << c.what;
        const std::vector<int> Lb(c.Ls.begin(), c.Ls.end() - 2), Rb(c.Rs.begin(), c.Rs.end() - 2);
        const auto ref = reference(L, R, c.bias ? bias : std::vector<float>{}, Lb, Rb, c.M, c.K,
                                   c.N, c.relu, a.limit);
        EXPECT_EQ(as_double(get_global<float>(kY, count(c.Y))), ref) << c.what;
    }
}

TEST_F(BatchMatmulLayers, Fp16HdimMode) {
    // Rows, H and columns in this memory order.
    constexpr int B = 2, M = 8, H = 3, K = 16, N = 32;
    const auto L = int_floats((size_t)B * M * H * K, -3, 3, 7);
    const auto R = int_floats((size_t)B * K * H * N, -3, 3, 8);
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    bmm_args a = float_args({B, M, H, K}, {B, K, H, N}, DT_FP16, DT_FP32);
    // H acts as a second batch dimension lying between rows and columns: each h has its own
    // product, and no sum mixes two values of h.
    a.hdim = 1;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{B, M, H, N}));
    const auto y = get_global<float>(kY, (size_t)B * M * H * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int h = 0; h < H; h++)
                for (int n = 0; n < N; n++) {
                    float s = 0;
                    // Successive k are K values of L next to each other, but in R they are H * N =
                    // 96 values apart, because H lies between R's rows and its columns.
                    for (int k = 0; k < K; k++)
                        s += L[(((size_t)b * M + m) * H + h) * K + k] *
                             R[(((size_t)b * K + k) * H + h) * N + n];
                    ASSERT_EQ(y[(((size_t)b * M + m) * H + h) * N + n], s)
                        << b << "," << m << "," << h << "," << n;
                }
}

TEST_F(BatchMatmulLayers, EngineFoldsLsBatchIntoRows) {
    constexpr int M = 8, K = 16, N = 32;
    const auto L = int_floats((size_t)4 * M * K, -3, 3, 9);
    const auto R = int_floats((size_t)K * N, -3, 3, 10);
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    // The engine takes four extents: batch, rows, columns and a trailing 1. R has a batch of 1, so
    // the four L matrices of 8 rows can be treated as one of 32 without changing a value of Y.
    bmm_args a = float_args({4, M, K, 1}, {1, K, N, 1}, DT_FP16, DT_FP32);
    a.call = CALL_ENGINE;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[DBG] batch_slice:1, Y_row_slice:32, Y_col_slice:32, inner_slice:16\n"),
              std::string::npos)
        << out;
    // The fold is visible to the caller: the engine rewrites the L extents it was given from {4,
    // 8, 16, 1} to {1, 32, 16, 1}. A caller that needs the old extents must keep a copy.
    EXPECT_EQ(std::vector<int>(g_L_after, g_L_after + 4), (std::vector<int>{1, 32, 16, 1}));
    EXPECT_EQ(as_double(get_global<float>(kY, (size_t)4 * M * N)),
              reference(L, R, {}, {4}, {1}, M, K, N, false, 0.0f));
}

TEST_F(BatchMatmulLayers, LongInnerSizeAccumulatesInFp32) {
    constexpr int M = 8, K = 60000, N = 32;
    // With values of -1, 0 and 1 a sum cannot exceed 60000 in magnitude, plus 30 for the bias.
    // That is exact in FP32, while half precision holds every integer only up to 2048.
    const auto L = int_floats((size_t)M * K, -1, 1, 11);
    const auto R = int_floats((size_t)K * N, -1, 1, 12);
    const auto bias = int_floats(N, -30, 30, 13);
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    put_global(kB, bias);
    bmm_args a = float_args({M, K}, {K, N}, DT_FP16, DT_FP32);
    // Bias, ReLU and limit act on the complete sum, not on each inner slice. If one slice gave -5
    // and the next 12, the result is 7; clipping after the first would give 12.
    a.has_bias = 1;
    a.if_relu = 1;
    a.limit = 50.0f;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    // Shows that the inner size really was cut: a first slice of 38144 leaves 21856 of the 60000
    // to be accumulated onto it. Without this check the test could pass without touching the
    // accumulation.
    EXPECT_NE(out.find("inner_slice:38144\n"), std::string::npos) << out;
    EXPECT_EQ(as_double(get_global<float>(kY, (size_t)M * N)),
              reference(L, R, bias, {}, {}, M, K, N, true, 50.0f));
}

TEST_F(BatchMatmulLayers, LongInnerSizeIntoFp16) {
    // The partial sums stay FP32; the last inner slice rounds them once.
    constexpr int M = 8, K = 60000, N = 32;
    const auto L = int_floats((size_t)M * K, -1, 1, 31);
    const auto R = int_floats((size_t)K * N, -1, 1, 32);
    const auto bias = int_floats(N, -30, 30, 33);
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    // With an FP16 output the bias is stored as halves too, unlike the FP32 bias of the test
    // above.
    put_global(kB, exact_halves(bias));
    bmm_args a = float_args({M, K}, {K, N}, DT_FP16, DT_FP16);
    a.has_bias = 1;
    a.if_relu = 1;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    const auto ref = reference(L, R, bias, {}, {}, M, K, N, true, 0.0f);
    std::vector<uint16_t> want(ref.size());
    // Compares bit patterns, not values, so the output must match down to the sign of zero.
    for (size_t i = 0; i < ref.size(); i++) want[i] = exact_half_bits((float)ref[i]);
    EXPECT_EQ(get_global<uint16_t>(kY, want.size()), want);
}

TEST_F(BatchMatmulLayers, TransposedOperands) {
    // L stored K x M, R stored N x K.
    constexpr int B = 2, M = 8, K = 16, N = 32;
    const auto Lt = int_floats((size_t)B * K * M, -3, 3, 14);
    const auto Rt = int_floats((size_t)B * N * K, -3, 3, 15);
    put_global(kL, exact_halves(Lt));
    put_global(kR, exact_halves(Rt));
    // The extents describe the data as stored, so L's rows and columns appear swapped here; Y's
    // shape below is in product order, M x N. Both flags are set together because the engine
    // refuses L transposed alone.
    bmm_args a = float_args({B, K, M}, {B, N, K}, DT_FP16, DT_FP32);
    a.L_trans = a.R_trans = 1;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{B, M, N}));
    const auto y = get_global<float>(kY, (size_t)B * M * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                float s = 0;
                // Along k, L is read down a stored column, with a stride of M, and R along a
                // stored row, with a stride of 1.
                for (int k = 0; k < K; k++)
                    s += Lt[((size_t)b * K + k) * M + m] * Rt[((size_t)b * N + n) * K + k];
                ASSERT_EQ(y[((size_t)b * M + m) * N + n], s) << b << "," << m << "," << n;
            }
}

TEST_F(BatchMatmulLayers, TransposedOperandsWithBiasAndBroadcastR) {
    constexpr int B = 3, M = 70, K = 24, N = 40;
    const auto Lt = int_floats((size_t)B * K * M, -3, 3, 23);
    const auto Rt = int_floats((size_t)N * K, -3, 3, 24);
    const auto bias = int_floats(N, -9, 9, 25);
    put_global(kL, exact_halves(Lt));
    put_global(kR, exact_halves(Rt));
    put_global(kB, bias);
    // R has no batch and serves all three items. As L is stored K x M, its batches do not line up
    // in memory as one matrix with B * M rows, the way plain M x K items do.
    bmm_args a = float_args({B, K, M}, {N, K}, DT_FP16, DT_FP32);
    a.L_trans = a.R_trans = 1;
    a.has_bias = 1;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{B, M, N}));
    const auto y = get_global<float>(kY, (size_t)B * M * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                float s = bias[n];
                for (int k = 0; k < K; k++)
                    s += Lt[((size_t)b * K + k) * M + m] * Rt[(size_t)n * K + k];
                ASSERT_EQ(y[((size_t)b * M + m) * N + n], s) << b << "," << m << "," << n;
            }
}

TEST_F(BatchMatmulLayers, TilesAcrossRowsAndColumns) {
    // Rows cut at 64 and columns cut by the search: R stays for the row
    // tiles of one column slice, the coefficient rows change with the columns.
    constexpr int M = 130, K = 32;
    {
        // 130 rows in slices of 64 make tiles of 64, 64 and 2, so the short last row tile is
        // exercised as well as the column cuts.
        constexpr int N = 16000;
        const auto L = int_floats((size_t)M * K, -2, 2, 26);
        const auto R = int_floats((size_t)K * N, -2, 2, 27);
        const auto bias = int_floats(N, -9, 9, 28);
        put_global(kL, exact_halves(L));
        put_global(kR, exact_halves(R));
        put_global(kB, bias);
        bmm_args a = float_args({M, K}, {K, N}, DT_FP16, DT_FP32);
        a.has_bias = 1;
        a.if_relu = 1;
        testing::internal::CaptureStdout();
        ASSERT_EQ(run(a), QK_API_RESULT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Y_row_slice:64, Y_col_slice:"), std::string::npos) << out;
        // The printed column slice must be something other than the full 16000; otherwise there
        // would be a single column tile and nothing to switch between.
        EXPECT_EQ(out.find("Y_col_slice:16000"), std::string::npos) << out;
        EXPECT_EQ(as_double(get_global<float>(kY, (size_t)M * N)),
                  reference(L, R, bias, {}, {}, M, K, N, true, 0.0f));
    }
    {
        constexpr int N = 8000;
        const auto Lf = int_floats((size_t)M * K, -100, 100, 29);
        const auto Rf = int_floats((size_t)K * N, -100, 100, 30);
        const std::vector<int8_t> L(Lf.begin(), Lf.end()), R(Rf.begin(), Rf.end());
        std::vector<int32_t> bias(N);
        std::vector<int8_t> zp(N);
        for (int n = 0; n < N; n++) {
            // Bias and zero point differ between neighbouring columns, so a column tile that used
            // another tile's coefficients would give wrong sums. The ranges are -1000 to 1000 and
            // -5 to 5; column 12 gets 444 - 1000 = -556 and 1 - 5 = -4.
            bias[n] = (n * 37) % 2001 - 1000;
            zp[n] = (int8_t)(n % 11 - 5);
        }
        put_global(kL, L);
        put_global(kR, R);
        put_global(kB, bias);
        put_global(kZ, zp);
        // zp_is_const stays 0, so the zero points are read from kZ, one per column of Y.
        bmm_args a = float_args({M, K}, {K, N}, DT_INT8, DT_INT32);
        a.call = CALL_FIX8B;
        a.zp_dtype = DT_INT8;
        a.bias_dtype = DT_INT32;
        a.has_bias = 1;
        testing::internal::CaptureStdout();
        ASSERT_EQ(run(a), QK_API_RESULT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Y_col_slice:8000"), std::string::npos) << out;
        const auto y = get_global<int32_t>(kY, (size_t)M * N);
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                int64_t s = bias[n];
                for (int k = 0; k < K; k++)
                    s += (int64_t)L[(size_t)m * K + k] * (R[(size_t)k * N + n] - zp[n]);
                ASSERT_EQ(y[(size_t)m * N + n], s) << m << "," << n;
            }
    }
}

TEST_F(BatchMatmulLayers, Int8BroadcastAndBias) {
    constexpr int M = 6, K = 24, N = 10;
    const std::vector<int> Ls = {2, 1, M, K}, Rs = {1, 3, K, N};
    const auto Lf = int_floats(count(Ls), -90, 90, 16);
    const auto Rf = int_floats(count(Rs), -90, 90, 17);
    const std::vector<int8_t> L(Lf.begin(), Lf.end()), R(Rf.begin(), Rf.end());
    std::vector<int32_t> bias(N);
    for (int n = 0; n < N; n++) bias[n] = 100 * n - 321;
    put_global(kL, L);
    put_global(kR, R);
    put_global(kB, bias);
    bmm_args a = float_args(Ls, Rs, DT_INT8, DT_INT32);
    a.call = CALL_FIX8B;
    a.zp_dtype = DT_INT8;
    a.bias_dtype = DT_INT32;
    a.has_bias = 1;
    // One zero point for all columns, given by value; nothing is written to kZ in this test.
    a.zp_is_const = 1;
    a.zp_value = 4;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{2, 3, M, N}));
    // Subtracting the constant from R beforehand lets the float reference serve for the integer
    // layer. Products of at most 90 * 94 summed over 24 terms stay far below 2^24, so no rounding
    // enters.
    std::vector<float> Rz(Rf);
    for (float &v : Rz) v -= 4;
    std::vector<float> bf(bias.begin(), bias.end());
    const auto ref = reference(Lf, Rz, bf, {2, 1}, {1, 3}, M, K, N, false, 0.0f);
    const auto y = get_global<int32_t>(kY, ref.size());
    EXPECT_EQ(std::vector<double>(y.begin(), y.end()), ref);
}

// ---- the dynamic entry ------------------------------------------------------------------------

bmm_args entry_args() {
    bmm_args a = {};
    a.call = CALL_ENTRY;
    // Everything else in the spec is zero, so a test sets only what its case needs. The -1 is the
    // same requant_mode that float_args uses.
    a.spec.requant_mode = -1;
    a.spec.round_mode = QK_RM_HALF_UP;
    return a;
}

TEST_F(BatchMatmulLayers, EntryInt8TakesTheZeroPointsFromInput2) {
    constexpr int B = 2, M = 5, K = 20, N = 12;
    const auto Lf = int_floats((size_t)B * M * K, -70, 70, 18);
    const auto Rf = int_floats((size_t)B * K * N, -70, 70, 19);
    const std::vector<int8_t> L(Lf.begin(), Lf.end()), R(Rf.begin(), Rf.end());
    std::vector<int8_t> zp(N);
    // Twelve different values from -6 to 5, negative ones included, so mixing up columns or losing
    // the sign changes the sums.
    for (int n = 0; n < N; n++) zp[n] = (int8_t)(n - 6);
    put_global(kL, L);
    put_global(kR, R);
    put_global(kZ, zp);
    bmm_args a = entry_args();
    a.in[0] = qk_test::tensor_spec_of(kL, QK_DTYPE_INT8, {B, M, K});
    a.in[1] = qk_test::tensor_spec_of(kR, QK_DTYPE_INT8, {B, K, N});
    // The meaning of input 2 depends on the record: has_bias is 0 here and the slot holds the zero
    // points, while in EntryFp16WithBias has_bias is 1 and the same slot holds the bias.
    a.in[2] = qk_test::tensor_spec_of(kZ, QK_DTYPE_INT8, {N});
    // Given without extents; the entry works out {B, M, N} from the inputs and stores it in this
    // spec, from which the kernel copies it.
    a.out = qk_test::tensor_spec_of(kY, QK_DTYPE_INT32, {});
    a.spec.out_dtype = QK_DTYPE_INT32;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{B, M, N}));
    const auto y = get_global<int32_t>(kY, (size_t)B * M * N);
    for (int b = 0; b < B; b++)
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                int64_t s = 0;
                for (int k = 0; k < K; k++)
                    s += (int64_t)L[((size_t)b * M + m) * K + k] *
                         (R[((size_t)b * K + k) * N + n] - zp[n]);
                ASSERT_EQ(y[((size_t)b * M + m) * N + n], s) << b << "," << m << "," << n;
            }
}

TEST_F(BatchMatmulLayers, EntryFp16WithBias) {
    constexpr int B = 3, M = 7, K = 9, N = 11;
    const auto L = int_floats((size_t)B * M * K, -3, 3, 20);
    const auto R = int_floats((size_t)K * N, -3, 3, 21);
    const auto bias = int_floats(N, -5, 5, 22);
    put_global(kL, exact_halves(L));
    put_global(kR, exact_halves(R));
    put_global(kB, bias);
    bmm_args a = entry_args();
    a.in[0] = qk_test::tensor_spec_of(kL, QK_DTYPE_FP16, {B, M, K});
    a.in[1] = qk_test::tensor_spec_of(kR, QK_DTYPE_FP16, {K, N});
    // The bias is FP32 like the output, although both operands are FP16. R has no batch here, so
    // the three L items share it.
    a.in[2] = qk_test::tensor_spec_of(kB, QK_DTYPE_FP32, {N});
    a.out = qk_test::tensor_spec_of(kY, QK_DTYPE_FP32, {});
    a.spec.out_dtype = QK_DTYPE_FP32;
    a.spec.has_bias = 1;
    ASSERT_EQ(run(a), QK_API_RESULT_OK);
    EXPECT_EQ(Y_shape(), (std::vector<int>{B, M, N}));
    EXPECT_EQ(as_double(get_global<float>(kY, (size_t)B * M * N)),
              reference(L, R, bias, {B}, {}, M, K, N, false, 0.0f));
}

// ---- refusals ---------------------------------------------------------------------------------

using BatchMatmulLayersDeathTest = BatchMatmulLayers;

TEST_F(BatchMatmulLayersDeathTest, Checks) {
    // Pairs a call with the exit status and the output it must end with. As in the attention test,
    // 233 goes with layer_request_re and 255 with layer_refusal_re.
    struct refusal {
        const char *what;
        bmm_args a;
        int status;
        std::string re;
    };
    // Calls the engine directly with has_zp left at 0. CALL_FIX8B could not produce this case, as
    // it has no way to leave the zero points out.
    bmm_args no_zp = float_args({1, 8, 16, 1}, {1, 16, 8, 1}, DT_INT8, DT_INT32);
    no_zp.call = CALL_ENGINE;
    bmm_args lt = float_args({1, 16, 8, 1}, {1, 16, 8, 1}, DT_FP16, DT_FP32);
    lt.call = CALL_ENGINE;
    lt.L_trans = 1;
    // Both transposes are set, so this does not fall under the engine's rule about L alone: the
    // FP32 path refuses a transposed L in any combination.
    bmm_args fp32_lt = float_args({2, 16, 8}, {2, 8, 16}, DT_FP32, DT_FP32);
    fp32_lt.L_trans = 1;
    fp32_lt.R_trans = 1;
    // The expected text names the local layer, not the function the kernel calls, so the ReLU flag
    // has to be passed down unchanged for this refusal to appear.
    bmm_args relu = float_args({1, 8, 16}, {1, 16, 8}, DT_INT8, DT_INT32);
    relu.call = CALL_FIX8B;
    relu.zp_is_const = 1;
    relu.if_relu = 1;
    bmm_args mixed = entry_args();
    mixed.in[0] = qk_test::tensor_spec_of(kL, QK_DTYPE_FP16, {2, 4, 4});
    mixed.in[1] = qk_test::tensor_spec_of(kR, QK_DTYPE_FP32, {2, 4, 4});
    mixed.spec.out_dtype = QK_DTYPE_FP32;
    bmm_args nine = entry_args();
    nine.in[0] = qk_test::tensor_spec_of(kL, QK_DTYPE_FP16, {2, 4, 4});
    // Only the count is raised; the extents stay those of a valid tensor, so the refusal can come
    // from nothing but the number of dimensions.
    nine.in[0].dims = 9;
    nine.in[1] = qk_test::tensor_spec_of(kR, QK_DTYPE_FP16, {2, 4, 4});
    bmm_args ten = float_args({1, 8, 16}, {1, 16, 8}, DT_FP16, DT_FP32);
    // Ls has eight places, so the layer has to check the count before it reads the extents.
    ten.Ld = 10;
    // Six batch extents of 65536 multiply past the int64 range.
    const bmm_args vast = float_args({65536, 65536, 65536, 65536, 65536, 65536, 8, 16},
                                     {65536, 65536, 65536, 65536, 65536, 65536, 16, 8}, DT_FP16,
                                     DT_FP32);
    const std::string entry = "firmware_core/src/global_layer/api_batch_matmul_global";
    const refusal cases[] = {
        {"batch product past int64", vast, 255,
         qk_test::layer_refusal_re(kPath, "nodechip_batch_matmul_float",
                                   "batch * rows <= 2147483647")},
        {"integer operands without zero points", no_zp, 233,
         qk_test::layer_request_re(kPath, "general_matmul_II",
                                   "tpu_is_data_type_int(param->R_dtype) && "
                                   "tpu_is_data_type_int(param->Y_dtype) && param->has_zp")},
        {"L transposed alone", lt, 233,
         qk_test::layer_request_re(kPath, "general_matmul_II",
                                   "param->R_trans && \"mm2 can not support L_trans and "
                                   "!R_trans\"")},
        {"FP32 with L transposed", fp32_lt, 233,
         qk_test::layer_request_re(kPath, "nodechip_batch_matmul_float",
                                   "!L_trans && !hdim_is_batch")},
        {"integer ReLU", relu, 233,
         qk_test::layer_request_re("firmware_core/src/local_layer/nodechip_batch_matmul_fix8b_local",
                                   "nodechip_batch_matmul_fix8b_local_v2", "!do_relu")},
        {"mixed float types", mixed, 233,
         qk_test::layer_request_re(entry, "api_batch_matmul_global",
                                   "L->dtype == R->dtype && \"BatchMatmul input must have same "
                                   "dtype for fp\"")},
        {"nine dimensions", nine, 255,
         qk_test::layer_refusal_re(entry, "api_batch_matmul_global", "dims <= 8")},
        {"ten dimensions", ten, 255,
         qk_test::layer_refusal_re(kPath, "nodechip_batch_matmul_float",
                                   "L_dims <= 8 && R_dims <= 8")},
    };
    // Each call runs in its own child process, so one refusal does not end the loop, and the
    // status and the text are both checked for every row.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(run(c.a)), testing::ExitedWithCode(c.status), c.re) << c.what;
}

}  // namespace

}  // namespace host_batch_matmul_layers_test
