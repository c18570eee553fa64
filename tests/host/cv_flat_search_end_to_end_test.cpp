// The flat searches end to end: the inner-product and L2 kernels posted by
// name through the host runtime, and the tiled product behind them through a
// test kernel registered by name. Data are small integers held in floats, so
// every sum is exact and distances, orders and labels compare exactly with
// plain references: a product loop, and a stable sort by value with ties by
// position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_faiss_flat.h"

namespace host_cv_flat_search_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::int_values;
using qk_test::from_half;
using qk_test::put;
using qk_test::read_back;
using qk_test::to_half;

// These paths carry no file extension. The expected messages append a colon and a line number to
// them directly, or hand them to err_re together with the function name and the asserted
// expression.
const std::string kIPPath = "firmware_core/src/cv/qk_device_faiss_indexflatIP";
const std::string kL2Path = "firmware_core/src/cv/qk_device_faiss_indexflatL2";

template <typename T>
std::vector<T> cast_all(const std::vector<float> &v) {
    // The cast truncates, and a value outside T's range has no defined result, so callers pass
    // integers that T can hold. The int8 tests draw from -128 to 127 or -100 to 100, which makes
    // the conversion exact.
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); i++) out[i] = (T)v[i];
    return out;
}

// X (rows x cols) stored as cols x rows.
template <typename T>
std::vector<T> transposed(const std::vector<T> &x, int rows, int cols) {
    std::vector<T> t(x.size());
    // Element (i, j) moves from i * cols + j to j * rows + i. In a 2 x 3 matrix, element (0, 2)
    // goes from index 2 to index 4. The size_t casts keep the index arithmetic out of int range.
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) t[(size_t)j * rows + i] = x[(size_t)i * cols + j];
    return t;
}

// Y = L (M x K) x R (K x N), summed in double.
std::vector<double> product(const std::vector<float> &L, const std::vector<float> &R, int M, int K,
                            int N) {
    std::vector<double> y((size_t)M * N, 0.0);
    for (int i = 0; i < M; i++)
        for (int t = 0; t < K; t++) {
            const double l = L[(size_t)i * K + t];
            // A zero factor adds nothing to finite sums, so the whole pass over row t of R can be
            // skipped. With t outside j, both R and y are walked along their rows, which matters
            // for references with hundreds of thousands of columns.
            if (l == 0) continue;
            for (int j = 0; j < N; j++) y[(size_t)i * N + j] += l * R[(size_t)t * N + j];
        }
    return y;
}

// The first k positions of a row in order of value (descending or
// ascending), equal values by ascending position.
std::vector<int> top_k(const double *row, int n, int k, bool descending) {
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    const int kept = std::min(n, k);
    // partial_sort is not stable, so the comparator itself breaks ties by position; without that,
    // equal values could come out in either order. For the row 5, 7, 7 with k = 2, descending, the
    // result is positions 1, 2. When k exceeds n just n positions come back, so callers that index
    // k entries need k <= n.
    std::partial_sort(idx.begin(), idx.begin() + kept, idx.end(), [&](int a, int b) {
        if (row[a] != row[b]) return descending ? row[a] > row[b] : row[a] < row[b];
        return a < b;
    });
    idx.resize(kept);
    return idx;
}

// ---- the tiled product through a test kernel ------------------------------------------

struct __attribute__((packed)) bmm_args {
    // The record travels to the kernel as raw bytes, so its layout is part of the call. Four
    // addresses, twelve 32-bit integers and one float make 84 bytes; without the packed attribute,
    // the 8-byte alignment would pad it to 88. Data types are carried as int32_t and cast back to
    // data_type_t in the kernel.
    uint64_t L, R, bias, Y;
    int32_t batch, M, K, N, R_trans, R_row_stride, use_stride, have_bias;
    int32_t L_dtype, R_dtype, Y_dtype, relu;
    float upper;
};

// Adapter that makes _batch_matmul_ reachable by name. It copies the record out first, because the
// incoming pointer promises no alignment, then encloses the product between tpu_initialize and
// tpu_poll. The argument order must follow the product's signature: many neighbours are plain
// integers, so a swap would still compile.
void test_batch_matmul(const void *p) {
    bmm_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    _batch_matmul_(a.L, a.R, a.bias, a.Y, a.batch, a.M, a.K, a.N, a.R_trans, a.R_row_stride,
                   a.use_stride, a.have_bias, (data_type_t)a.L_dtype, (data_type_t)a.R_dtype,
                   (data_type_t)a.Y_dtype, a.relu, a.upper);
    tpu_poll();
}

// Base of the search fixtures. It registers the test kernel and holds the float shortcuts:
// float_args builds a plain record, a test switches on the options it wants, and run_float places
// the operands, runs the kernel and reads the result back.
class FlatSearchTest : public CvKernelTest {
protected:
    // googletest calls this once per suite, before the suite's first test, so the name is known by
    // the time a test posts it. Derived fixtures inherit it, so the registration is repeated for
    // their suites too.
    static void SetUpTestSuite() { tpu_register_kernel_func("test_batch_matmul", test_batch_matmul); }

    // Zeroing the record first leaves transposition, row stride, bias and ReLU switched off; a
    // test sets just the fields it exercises. The result type is float as well, which run_float
    // relies on when it sizes and reads Y.
    bmm_args float_args(int M, int K, int N) {
        bmm_args a = {};
        a.batch = 1, a.M = M, a.K = K, a.N = N;
        a.L_dtype = a.R_dtype = a.Y_dtype = DT_FP32;
        return a;
    }
    // The record is taken by value, so the addresses filled in here do not reach the caller's
    // copy. L, R and Y are overwritten, while a bias address has to be set beforehand. The
    // returned vector holds the batches one after another, M * N floats apiece.
    std::vector<float> run_float(bmm_args a, const std::vector<float> &L,
                                 const std::vector<float> &R_stored) {
        a.L = put_values(L);
        a.R = put_values(R_stored);
        const size_t bytes = (size_t)a.batch * a.M * a.N * 4;
        a.Y = guarded_out(bytes);
        EXPECT_EQ(run("test_batch_matmul", a), 0);
        expect_guard(a.Y, bytes, "Y");
        return read_back<float>(a.Y, (size_t)a.batch * a.M * a.N);
    }
};

void expect_equal(const std::vector<float> &got, const std::vector<double> &want,
                  const std::string &what) {
    // A size mismatch leaves this helper, not the calling test, but the test is still marked as
    // failed. Past the fifth difference nothing more is printed; the earlier messages have already
    // failed the test.
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++)
        if ((double)got[i] != want[i] && bad++ < 5)
            ADD_FAILURE() << what << " at " << i << ": " << got[i] << " != " << want[i];
}

TEST_F(FlatSearchTest, FloatRowAndInnerSlicesEachUseTheirOwnR) {
    std::mt19937 g(3);
    // 3 row slices of 100 rows, 12 inner slices, one column slice.
    const int M = 300, K = 3000, N = 20;
    // Entries of magnitude at most 2 over 3000 terms keep any sum within 12000, far below 2^24, up
    // to which a float holds every integer. The comparison can therefore demand equality however
    // the kernel slices and accumulates.
    const auto L = int_values((size_t)M * K, -2, 2, g);
    const auto R = int_values((size_t)K * N, -2, 2, g);
    expect_equal(run_float(float_args(M, K, N), L, R), product(L, R, M, K, N), "float");
}

TEST_F(FlatSearchTest, FloatCasesAgainstTheReference) {
    std::mt19937 g(5);
    const int M = 37, K = 150, N = 90, wide = 131, first_col = 7;
    const auto L = int_values((size_t)M * K, -3, 3, g);
    const auto R = int_values((size_t)K * N, -3, 3, g);
    const auto bias = int_values(N, -20, 20, g);
    const auto plain = product(L, R, M, K, N);

    // R stored transposed: N rows of K.
    bmm_args a = float_args(M, K, N);
    a.R_trans = 1;
    expect_equal(run_float(a, L, transposed(R, K, N)), plain, "R_trans");

    // R as a block of columns of a wider matrix.
    std::vector<float> W((size_t)K * wide, 1000.0f);
    // Everything outside the block is 1000, so a read from a wrong column would shift the sums
    // visibly. Entry (t, j) of R lies at t * 131 + 7 + j.
    for (int t = 0; t < K; t++)
        for (int j = 0; j < N; j++) W[(size_t)t * wide + first_col + j] = R[(size_t)t * N + j];
    a = float_args(M, K, N);
    a.use_stride = 1;
    a.R_row_stride = wide;
    a.L = put_values(L);
    // The address is in bytes: skipping 7 float columns means adding 28. run_float cannot serve
    // here, since it would point R at the start of the stored matrix instead of inside it.
    a.R = put_values(W) + first_col * 4;
    a.Y = guarded_out((size_t)M * N * 4);
    ASSERT_EQ(run("test_batch_matmul", a), 0);
    expect_equal(read_back<float>(a.Y, (size_t)M * N), plain, "row stride");

    // Bias, ReLU with no upper limit, and with one.
    for (float upper : {0.0f, 10.0f}) {
        a = float_args(M, K, N);
        a.have_bias = 1;
        a.relu = 1;
        a.upper = upper;
        a.bias = put_values(bias);
        // The reference follows the order bias, lower clamp at 0, upper clamp. An upper of 0
        // stands for no limit, so the second clamp is applied just for positive values; applying
        // it at 0 would turn the whole result into zeros.
        std::vector<double> want = plain;
        bool negative = false;
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                double &y = want[(size_t)i * N + j];
                y += bias[j];
                negative |= y < 0;
                y = std::max(y, 0.0);
                if (upper > 0) y = std::min(y, (double)upper);
            }
        // Guards the test itself: if no biased sum were negative, the lower clamp would change
        // nothing and a kernel ignoring relu could pass the case without an upper limit.
        ASSERT_TRUE(negative);
        expect_equal(run_float(a, L, R), want, "relu " + std::to_string(upper));
    }

    // Two batches.
    const auto L2 = int_values((size_t)2 * M * K, -3, 3, g);
    const auto R2 = int_values((size_t)2 * K * N, -3, 3, g);
    a = float_args(M, K, N);
    a.batch = 2;
    const auto got = run_float(a, L2, R2);
    for (int b = 0; b < 2; b++) {
        // Batches are stored back to back without gaps. For b = 1 the slices start at element 37 *
        // 150 = 5550 in L, 150 * 90 = 13500 in R and 37 * 90 = 3330 in Y.
        const std::vector<float> Lb(L2.begin() + (size_t)b * M * K, L2.begin() + (size_t)(b + 1) * M * K);
        const std::vector<float> Rb(R2.begin() + (size_t)b * K * N, R2.begin() + (size_t)(b + 1) * K * N);
        const std::vector<float> gb(got.begin() + (size_t)b * M * N, got.begin() + (size_t)(b + 1) * M * N);
        expect_equal(gb, product(Lb, Rb, M, K, N), "batch " + std::to_string(b));
    }
}

TEST_F(FlatSearchTest, InnerLength65536SplitsTheInnerSlice) {
    std::mt19937 g(9);
    const int M = 2, K = 65536, N = 3;
    // Entries between 0 and 1 bound a sum by 65536, which a float holds exactly, so the long inner
    // length costs no precision.
    const auto L = int_values((size_t)M * K, 0, 1, g);
    const auto R = int_values((size_t)K * N, 0, 1, g);
    expect_equal(run_float(float_args(M, K, N), L, R), product(L, R, M, K, N), "65536");
}

TEST_F(FlatSearchTest, Int8ProductIntoInt32) {
    std::mt19937 g(11);
    const int M = 70, K = 300, N = 100;
    // The full int8 range is used on purpose: a sum can reach 300 * 128 * 128 = 4915200, far past
    // 16 bits yet well inside int32. Accumulating in a narrower type would show up as a mismatch.
    const auto L = int_values((size_t)M * K, -128, 127, g);
    const auto R = int_values((size_t)K * N, -128, 127, g);
    const auto want = product(L, R, M, K, N);
    for (int rt = 0; rt < 2; rt++) {
        bmm_args a = {};
        a.batch = 1, a.M = M, a.K = K, a.N = N, a.R_trans = rt;
        a.L_dtype = a.R_dtype = DT_INT8;
        a.Y_dtype = DT_INT32;
        a.L = put_values(cast_all<int8_t>(L));
        a.R = put_values(cast_all<int8_t>(rt ? transposed(R, K, N) : R));
        a.Y = guarded_out((size_t)M * N * 4);
        ASSERT_EQ(run("test_batch_matmul", a), 0);
        expect_guard(a.Y, (size_t)M * N * 4, "Y");
        const auto got = read_back<int32_t>(a.Y, (size_t)M * N);
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], (int32_t)want[i]) << i;
    }
}

TEST_F(FlatSearchTest, HalfOperandsIntoHalfResult) {
    std::mt19937 g(13);
    const int M = 45, K = 200, N = 77;
    // A half holds every integer up to 2048 exactly. Here a sum is at most 200 * 9 = 1800 in
    // magnitude, and 1809 with the bias, so equality can be required. A larger K or wider values
    // would break that.
    const auto L = int_values((size_t)M * K, -3, 3, g);
    const auto R = int_values((size_t)K * N, -3, 3, g);
    const auto bias = int_values(N, -9, 9, g);
    auto halves = [](const std::vector<float> &v) {
        std::vector<uint16_t> h(v.size());
        for (size_t i = 0; i < v.size(); i++) h[i] = to_half(v[i]);
        return h;
    };
    bmm_args a = {};
    a.batch = 1, a.M = M, a.K = K, a.N = N, a.have_bias = 1;
    a.L_dtype = a.R_dtype = a.Y_dtype = DT_FP16;
    a.L = put_values(halves(L));
    a.R = put_values(halves(R));
    a.bias = put_values(halves(bias));
    a.Y = guarded_out((size_t)M * N * 2);
    ASSERT_EQ(run("test_batch_matmul", a), 0);
    expect_guard(a.Y, (size_t)M * N * 2, "Y");
    const auto got = read_back<uint16_t>(a.Y, (size_t)M * N);
    const auto want = product(L, R, M, K, N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++)
            ASSERT_EQ(from_half(got[(size_t)i * N + j]), want[(size_t)i * N + j] + bias[j])
                << i << "," << j;
}

TEST_F(FlatSearchTest, ProductChecksAndEmptySizes) {
    bmm_args a = {};
    // One small allocation can stand for all operands because no case in this test gets as far as
    // a product: the records are either refused or have an empty result.
    a.L = a.R = a.Y = a.bias = alloc(256);
    a.batch = 1, a.M = a.K = a.N = 2;
    a.L_dtype = a.R_dtype = DT_INT8;
    a.Y_dtype = DT_INT32;
    a.have_bias = 1;
    EXPECT_EXIT(QK_DEATH(run("test_batch_matmul", a)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + kIPPath +
                                   ":224: _batch_matmul_: Assertion \"tpu_is_data_type_int(R_dtype) "
                                   "&& !have_bias\" failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // The bias has to be dropped first, otherwise the zero-size records could stop at the integer
    // bias check tested above.
    a.have_bias = 0;
    for (int which = 0; which < 3; which++) {
        bmm_args e = a;
        (which == 0 ? e.batch : which == 1 ? e.M : e.N) = 0;
        ASSERT_EQ(run("test_batch_matmul", e), 0);
        // Zero command ids on both engines show that an empty batch, M or N returns without
        // issuing anything. An inner length of zero is treated differently: it is refused, as the
        // last check of this test expects.
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    }
    a.K = 0;
    EXPECT_EXIT(QK_DEATH(run("test_batch_matmul", a)), testing::ExitedWithCode(233),
                qk_test::err_re(kIPPath, "_batch_matmul_", "L_col_num > 0"));
}

// ---- flat inner-product search ---------------------------------------------------------

struct ip_case {
    // The database always arrives as d x ny and is transposed for storage when R_trans is set. k
    // must not exceed ny, because the check reads k entries from a reference list that holds
    // min(ny, k).
    int q, d, ny, k, R_trans;
    data_type_t in, out;
};

class FlatIPTest : public FlatSearchTest {
protected:
    // Runs the search over integer data L (q x d) and R (d x ny) and checks
    // values and labels against the reference; returns the record.
    faiss_api_indexflatIP_param_t search(const ip_case &c, const std::vector<float> &L,
                                         const std::vector<float> &R) {
        faiss_api_indexflatIP_param_t rec = {};
        const bool int8 = c.in == DT_INT8;
        const auto stored = c.R_trans ? transposed(R, c.d, c.ny) : R;
        rec.query_addr = int8 ? put_values(cast_all<int8_t>(L)) : put_values(L);
        rec.db_addr = int8 ? put_values(cast_all<int8_t>(stored)) : put_values(stored);
        const int64_t chunk = (int64_t)c.q * 262144 * 4;
        // Number of chunks of 262144 columns, rounded up: 524288 columns give 2 and 786433 give 4.
        const int64_t nc = (c.ny - 1) / 262144 + 1;
        const int64_t full = (int64_t)c.q * c.ny * 4;
        // Room for whichever layout is larger: the whole product, or two chunk products plus k
        // values and k positions per query and chunk. With q = 2, k = 8 and ny = 524288 the whole
        // product takes 4194304 bytes and the chunked layout 256 more. The casts to int64_t keep
        // the sizes from overflowing int.
        const int64_t work =
            c.ny < 524288 ? full : std::max(full, 2 * chunk + 2 * (int64_t)c.k * c.q * 4 * nc);
        rec.work_addr = alloc(work + 64);
        const size_t out_bytes = (size_t)c.q * c.k * 4;
        rec.distance_addr = guarded_out(out_bytes);
        rec.label_addr = guarded_out(out_bytes);
        rec.d = c.d, rec.query_vecs_num = c.q, rec.ny = c.ny, rec.k = c.k, rec.R_trans = c.R_trans;
        rec.in_dtype = c.in, rec.out_dtype = c.out;
        EXPECT_EQ(run("faiss_api_indexflatIP", rec), 0);
        expect_guard(rec.distance_addr, out_bytes, "distances");
        expect_guard(rec.label_addr, out_bytes, "labels");

        const auto ip = product(L, R, c.q, c.d, c.ny);
        const auto labels = read_back<int32_t>(rec.label_addr, (size_t)c.q * c.k);
        // The distance area is read both as float and as int32_t, which have the same size;
        // out_dtype decides below which reading is compared.
        const auto fvals = read_back<float>(rec.distance_addr, (size_t)c.q * c.k);
        const auto ivals = read_back<int32_t>(rec.distance_addr, (size_t)c.q * c.k);
        for (int i = 0; i < c.q; i++) {
            const auto want = top_k(ip.data() + (size_t)i * c.ny, c.ny, c.k, true);
            for (int j = 0; j < c.k; j++) {
                const size_t at = (size_t)i * c.k + j;
                EXPECT_EQ(labels[at], want[j]) << "query " << i << " rank " << j;
                const double v = c.out == DT_FP32 ? (double)fvals[at] : (double)ivals[at];
                EXPECT_EQ(v, ip[(size_t)i * c.ny + want[j]]) << "query " << i << " rank " << j;
                // Stops at the first failure, so one wrong row does not print thousands of lines.
                // A failed run or a damaged guard from above also ends the comparison here, after
                // its first entry.
                if (::testing::Test::HasFailure()) return rec;
            }
        }
        return rec;
    }
};

TEST_F(FlatIPTest, QueryAndCandidateCountsPastTheInt64ProductAreCompared) {
    // k * q * 4 and q * ny * 4 of the largest counts pass the int64 range:
    // the plan compares them without overflow, and once the product's first
    // step is issued its queries (2^31 - 1 rows) are checked whole, which
    // reaches past the memory.
    faiss_api_indexflatIP_param_t rec = {};
    rec.query_addr = rec.db_addr = rec.work_addr = alloc(4096);
    rec.distance_addr = rec.label_addr = alloc(4096);
    rec.d = 1;
    // With both counts at 2^31 - 1, k * q * 4 is close to 2^64, beyond int64_t. The length in the
    // expected message is the query matrix in bytes: 2147483647 * 1 * 4 = 8589934588.
    rec.query_vecs_num = rec.k = 2147483647;
    rec.ny = 1;
    rec.in_dtype = rec.out_dtype = DT_FP32;
    // (The model's line differs between compilers.)
    const std::string past =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: matrix_move: ") + "[0-9]+" +
        qk_test::re_escape(
            ": (0 == 0) && (u64)(gm_offset) < (u64)sys_mem->size && ((u64)(gm_offset) + "
            "(u64)(row_stride * rows * gm_dlen)) <= (u64)sys_mem->size\nASSERT info: start=4096, "
            "len=8589934588 is out of mem range (min_addr=0, max_addr=67108864)\n");
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexflatIP", rec)), testing::ExitedWithCode(255), past);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("faiss_api_indexflatIP", rec)),
                testing::ExitedWithCode(255), past);
    // Against 2^31 - 1 database columns, the same queries are refused the
    // same way.
    rec.ny = 2147483647;
    // k drops to 1 so that it stays within ny while q * ny * 4 becomes the product that passes the
    // range.
    rec.k = 1;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexflatIP", rec)), testing::ExitedWithCode(255), past);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("faiss_api_indexflatIP", rec)),
                testing::ExitedWithCode(255), past);
}

TEST_F(FlatIPTest, WholePathFloatAndInt8) {
    std::mt19937 g(17);
    const ip_case f32 = {100, 64, 10000, 10, 0, DT_FP32, DT_FP32};
    // Values in a small range: many equal inner products, whose positions
    // must come out ascending.
    const auto L = int_values((size_t)f32.q * f32.d, -2, 2, g);
    const auto R = int_values((size_t)f32.d * f32.ny, -2, 2, g);
    search(f32, L, R);
    const ip_case i8 = {100, 64, 10000, 10, 1, DT_INT8, DT_INT32};
    search(i8, int_values((size_t)i8.q * i8.d, -100, 100, g),
           int_values((size_t)i8.d * i8.ny, -100, 100, g));
}

TEST_F(FlatIPTest, ChunkPlanAndMerge) {
    std::mt19937 g(19);
    const int d = 4, q = 2, k = 8;
    struct plan {
        int ny;
        bool chunked;
        int last_len;
    };
    // The sizes surround the point where chunking pays. Per query, in elements, three chunks need
    // 2 * 262144 + 2 * 8 * 3 = 524336, exactly the third size, which is expected to be chunked. At
    // 524288 two chunks would need 524320, more than the plain product. The last size leaves a
    // chunk of a single column, fewer than k.
    for (const plan p : {plan{524287, false, 0}, plan{524288, false, 0},
                         plan{524288 + 6 * k, true, 6 * k}, plan{786433, true, 1}}) {
        SCOPED_TRACE(p.ny);
        auto L = int_values((size_t)q * d, -3, 3, g);
        auto R = int_values((size_t)d * p.ny, -3, 3, g);
        // A column far above the rest, at a position in the first chunk and
        // at one in the last: the earlier one ranks first.
        for (int t = 0; t < d; t++) {
            // Query 0 becomes all ones, so the two planted columns score 4 * 50 = 200 while the
            // others reach at most 12. They must take the first two ranks, and their tie has to
            // survive the merge across chunks.
            L[t] = 1.0f;
            R[(size_t)t * p.ny + 1000] = 50.0f;
            R[(size_t)t * p.ny + p.ny - 1] = 50.0f;
        }
        const ip_case c = {q, d, p.ny, k, 0, DT_FP32, DT_FP32};
        const auto rec = search(c, L, R);
        if (HasFailure()) return;
        const auto labels = read_back<int32_t>(rec.label_addr, 2);
        EXPECT_EQ(labels[0], 1000);
        EXPECT_EQ(labels[1], p.ny - 1);
        const auto ip = product(L, R, q, d, p.ny);
        if (!p.chunked) {
            // One product of row stride ny in the work area.
            const auto y = read_back<float>(rec.work_addr + (uint64_t)p.ny * 4, 3);
            for (int j = 0; j < 3; j++) EXPECT_EQ(y[j], ip[(size_t)p.ny + j]);
            continue;
        }
        // Candidates per query and chunk, their positions made global.
        const int nc = (p.ny - 1) / 262144 + 1;
        const uint64_t chunk = (uint64_t)q * 262144 * 4;
        // The work area holds two chunk products, then the candidate values, then the candidate
        // positions; P skips the first two parts. Positions are grouped by query, then chunk, then
        // rank.
        const uint64_t P = rec.work_addr + 2 * chunk + (uint64_t)k * q * 4 * nc;
        const auto pos = read_back<int32_t>(P, (size_t)q * nc * k);
        for (int i = 0; i < q; i++)
            for (int h = 0; h < nc; h++) {
                // A chunk shorter than k yields just as many candidates as it has columns, so the
                // remaining slots are not inspected. For ny = 786433 the last chunk has one
                // candidate, and the bounds below leave 786432 as its sole valid position.
                const int n = h + 1 < nc ? k : std::min(k, p.last_len);
                for (int j = 0; j < n; j++) {
                    const int32_t at = pos[((size_t)i * nc + h) * k + j];
                    EXPECT_GE(at, h * 262144) << i << "," << h;
                    EXPECT_LT(at, std::min(p.ny, (h + 1) * 262144)) << i << "," << h;
                }
            }
        // The last chunk's product: q rows of its own length.
        const uint64_t last_area = rec.work_addr + ((nc - 1) % 2 ? chunk : 0);
        const auto y = read_back<float>(last_area + (uint64_t)p.last_len * 4, p.last_len);
        for (int j = 0; j < p.last_len; j++)
            EXPECT_EQ(y[j], ip[(size_t)p.ny + (size_t)(nc - 1) * 262144 + j]);
    }
}

class FlatIPBigTest : public FlatIPTest {
protected:
    // Reopens the device with 320 MiB. The largest case, 65 queries over 524336 columns, needs a
    // work area of about 136 million bytes, more than the 67108864 bytes of memory seen in the
    // base fixture's range message. The base SetUp must run first, since its device is the one
    // closed here.
    void SetUp() override {
        FlatIPTest::SetUp();
        ASSERT_EQ(qk_host_close(0), 0);
        ASSERT_EQ(qk_host_open(0, 320ull << 20), 0);
    }
};

TEST_F(FlatIPBigTest, Int8ChunkProductAbove32Queries) {
    std::mt19937 g(23);
    const int d = 4, k = 8, ny = 524288 + 6 * k;
    struct use {
        int q, R_trans;
        int width;  // columns per slice of the 8-bit product; 0: not used
    };
    // The R area is one bank: 16384 columns of 4 bytes; with 65 queries the
    // Y area (six banks, two lanes' rows) takes 12288.
    for (const use u : {use{33, 0, 16384}, use{32, 0, 0}, use{65, 1, 12288}}) {
        SCOPED_TRACE(u.q);
        const ip_case c = {u.q, d, ny, k, u.R_trans, DT_INT8, DT_INT32};
        const auto L = int_values((size_t)u.q * d, -100, 100, g);
        const auto R = int_values((size_t)d * ny, -100, 100, g);
        search(c, L, R);
        // Tensor-engine commands: one product per slice of the two full
        // chunks and one for the last, then one position add per chunk.
        const uint32_t bd = last_ids().bd_cmd_id;
        if (u.width) {
            // Slices per full chunk, rounded up: 262144 / 16384 gives 16, and 262144 / 12288 gives
            // 22. The expected totals are then 2 * 16 + 4 = 36 and 2 * 22 + 4 = 48 commands.
            const uint32_t per_chunk = (262144 + u.width - 1) / u.width;
            EXPECT_EQ(bd, 2 * per_chunk + 1 + 3);
        } else {
            // With 32 queries the 8-bit product is not used, so the count must exceed the 36
            // commands its widest slicing would need.
            EXPECT_GT(bd, 2u * 16 + 1 + 3);
        }
    }
}

// ---- flat L2 search --------------------------------------------------------------------

struct l2_run {
    faiss_api_indexflatL2_param_t rec;
    std::vector<double> dist;  // the reference distances, q x ny
};

class FlatL2Test : public FlatSearchTest {
protected:
    // Builds the record and its reference. X holds a query per row, while Y holds a database
    // vector per column, so component t of vector j is Y[t * ny + j]. The norms handed to the
    // kernel are squared lengths without a root. The reference sums squared differences directly
    // and does not use them, so it stays independent of the kernel's inputs. k must be at most ny
    // for the label checks.
    l2_run setup(int q, int d, int ny, int k, int R_trans, const std::vector<float> &X,
                 const std::vector<float> &Y) {
        l2_run r = {};
        std::vector<float> xn(q), yn(ny);
        for (int i = 0; i < q; i++)
            for (int t = 0; t < d; t++) xn[i] += X[(size_t)i * d + t] * X[(size_t)i * d + t];
        for (int j = 0; j < ny; j++)
            for (int t = 0; t < d; t++) yn[j] += Y[(size_t)t * ny + j] * Y[(size_t)t * ny + j];
        r.dist.assign((size_t)q * ny, 0.0);
        for (int i = 0; i < q; i++)
            for (int j = 0; j < ny; j++) {
                double s = 0;
                for (int t = 0; t < d; t++) {
                    const double e = (double)X[(size_t)i * d + t] - Y[(size_t)t * ny + j];
                    s += e * e;
                }
                r.dist[(size_t)i * ny + j] = s;
            }
        auto &rec = r.rec;
        rec.query_addr = put_values(X);
        rec.db_addr = put_values(R_trans ? transposed(Y, d, ny) : Y);
        rec.query_norm_addr = put_values(xn);
        rec.db_norm_addr = put_values(yn);
        rec.all_distance_addr = guarded_out((size_t)q * ny * 4);
        rec.distance_addr = guarded_out((size_t)q * k * 4);
        rec.label_addr = guarded_out((size_t)q * k * 4);
        rec.d = d, rec.query_vecs_num = q, rec.ny = ny, rec.k = k, rec.R_trans = R_trans;
        rec.in_dtype = rec.out_dtype = DT_FP32;
        return r;
    }
};

TEST_F(FlatL2Test, EveryVectorInAscendingDistance) {
    std::mt19937 g(29);
    const int q = 6, d = 40, ny = 300;
    const auto X0 = int_values((size_t)q * d, -3, 3, g);
    const auto Y = int_values((size_t)d * ny, -3, 3, g);
    auto X = X0;
    // Query 0 is database vector 123; query 1 has database vectors 7 and
    // 250 at the same distance (they are equal).
    for (int t = 0; t < d; t++) {
        X[t] = Y[(size_t)t * ny + 123];
    }
    auto Yt = Y;
    // Vector 7 is copied over vector 250, giving every query a tie between them. Query 0 was taken
    // from column 123, which this leaves unchanged, so its distance there is 0.
    for (int t = 0; t < d; t++) Yt[(size_t)t * ny + 250] = Yt[(size_t)t * ny + 7];
    for (int rt = 0; rt < 2; rt++) {
        SCOPED_TRACE(rt);
        // Passing ny for k asks for the complete ordering, so the rank of every vector is checked,
        // not just the nearest few.
        l2_run r = setup(q, d, ny, ny, rt, X, Yt);
        ASSERT_EQ(run("faiss_api_indexflatL2", r.rec), 0);
        expect_guard(r.rec.all_distance_addr, (size_t)q * ny * 4, "all distances");
        expect_guard(r.rec.distance_addr, (size_t)q * ny * 4, "distances");
        const auto all = read_back<float>(r.rec.all_distance_addr, (size_t)q * ny);
        expect_equal(all, r.dist, "distance matrix");
        const auto vals = read_back<float>(r.rec.distance_addr, (size_t)q * ny);
        const auto labels = read_back<int32_t>(r.rec.label_addr, (size_t)q * ny);
        for (int i = 0; i < q; i++) {
            const auto want = top_k(r.dist.data() + (size_t)i * ny, ny, ny, false);
            for (int j = 0; j < ny; j++) {
                ASSERT_EQ(labels[(size_t)i * ny + j], want[j]) << i << "," << j;
                ASSERT_EQ(vals[(size_t)i * ny + j], r.dist[(size_t)i * ny + want[j]]);
            }
        }
        EXPECT_EQ(labels[0], 123);
        EXPECT_EQ(vals[0], 0.0f);
        const auto it7 = std::find(labels.begin() + ny, labels.begin() + 2 * ny, 7);
        ASSERT_NE(it7, labels.begin() + 2 * ny);
        // Reading one past vector 7 stays inside query 1's row: 250 has the same distance and a
        // later position, and the order was asserted above, so 7 cannot be last.
        EXPECT_EQ(*(it7 + 1), 250);
    }
}

TEST_F(FlatL2Test, SlicedProducts) {
    std::mt19937 g(37);
    struct shape {
        int q, d, ny, k;
    };
    // Two row slices and two inner slices; one inner slice kept over two
    // column slices (scaled once).
    for (const shape c : {shape{300, 300, 50, 5}, shape{4, 8, 70000, 6}}) {
        SCOPED_TRACE(c.ny);
        // Components differ by at most 6, so a distance is at most 300 * 36 = 10800 and stays
        // exact in float even when it is accumulated over several slices.
        const auto X = int_values((size_t)c.q * c.d, -3, 3, g);
        const auto Y = int_values((size_t)c.d * c.ny, -3, 3, g);
        l2_run r = setup(c.q, c.d, c.ny, c.k, 0, X, Y);
        ASSERT_EQ(run("faiss_api_indexflatL2", r.rec), 0);
        expect_equal(read_back<float>(r.rec.all_distance_addr, (size_t)c.q * c.ny), r.dist,
                     "distance matrix");
        const auto labels = read_back<int32_t>(r.rec.label_addr, (size_t)c.q * c.k);
        for (int i = 0; i < c.q; i++) {
            const auto want = top_k(r.dist.data() + (size_t)i * c.ny, c.ny, c.k, false);
            for (int j = 0; j < c.k; j++) ASSERT_EQ(labels[(size_t)i * c.k + j], want[j]) << i;
        }
    }
}

TEST_F(FlatL2Test, Refusals) {
    std::mt19937 g(31);
    const auto X = int_values(2 * 4, -3, 3, g);
    const auto Y = int_values(4 * 10, -3, 3, g);
    l2_run r = setup(2, 4, 10, 3, 0, X, Y);
    r.rec.out_dtype = DT_INT32;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexflatL2", r.rec)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + kL2Path +
                                   ":212: calc_squared_L2distance: Assertion \"R_dtype == DT_FP32 "
                                   "&& Y_dtype == DT_FP32\" failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // The valid type is restored before the next field is broken, so that each refusal comes from
    // the one condition under test.
    r.rec.out_dtype = DT_FP32;
    r.rec.in_dtype = DT_INT8;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexflatL2", r.rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kL2Path, "faiss_api_indexflatL2", "in_dtype == DT_FP32"));
    // One dimension and 1048576 vectors: the column term alone fills the
    // two banks, so no slice ever fits. Nothing is moved before the refusal.
    r.rec.in_dtype = DT_FP32;
    r.rec.d = 1;
    // The buffers were sized for 10 vectors of 4 components. The enlarged count is usable because
    // the plan is refused before the data are touched; the expected expression is the literal 0 of
    // an assertion that fails whenever it is reached.
    r.rec.ny = 1048576;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexflatL2", r.rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kL2Path, "calc_squared_L2distance", "0"));
}

}  // namespace

}  // namespace host_cv_flat_search_end_to_end_test
