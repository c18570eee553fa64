// Scatter ND through its entry adaptor inside a registered kernel, compared
// with plain scatter loops written here; the indices must stay unchanged.
// labels: memory
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_scatter_nd.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_scatter_nd_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kData = G, kIdx = G + (40u << 20), kUpd = G + (2u << 20), kBuf = G + (8u << 20),
                   kOut = G + (16u << 20);
constexpr const char *kKernel = "scatter_nd_e2e";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

struct adaptor_args {
    tensor_spec_t in[3];
    tensor_spec_t out;
    scatter_nd_global_param_t param;
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_scatter_nd_global(a.in, &a.out, &a.param);
    tpu_poll();
}

adaptor_args args(const std::vector<int> &ds, const std::vector<int> &is,
                  const std::vector<int> &us, bool transpose) {
    adaptor_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kData, QK_DTYPE_FP32, ds);
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, is);
    a.in[2] = qk_test::tensor_spec_of(kUpd, QK_DTYPE_FP32, us);
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, ds);
    a.param.data_dims = (int)ds.size();
    a.param.indices_dims = (int)is.size();
    a.param.updates_dims = (int)us.size();
    a.param.buffer_global_addr = kBuf;
    a.param.transpose = transpose ? 1 : 0;
    return a;
}

std::vector<float> values(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = 0.25f + (float)i;
    return v;
}

class ScatterNdE2E : public qk_test::NodeTest<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
};

TEST_F(ScatterNdE2E, RowWise) {
    // data (2, 5), indices (2, 3, 2) whose first components are the row.
    const std::vector<int32_t> idx = {0, 4, 0, 1, 0, 9, 1, 2, 1, 0, 1, 2};
    const std::vector<float> upd = values(6);
    put_global(kIdx, idx);
    put_global(kUpd, upd);
    guard_global(kOut, 10 * 4 + 32, 0x77);
    ASSERT_EQ(qk_test::kernel_request(kKernel, args({2, 5}, {2, 3, 2}, {2, 3}, false)), 0);
    std::vector<float> want(10, 0.0f);
    for (int c = 0; c < 2; c++)
        for (int h = 0; h < 3; h++) {
            const uint32_t t1 = (uint32_t)idx[(c * 3 + h) * 2 + 1];
            if (t1 < 5) want[c * 5 + t1] = upd[c * 3 + h];
        }
    EXPECT_EQ(get_global<float>(kOut, 10), want);
    EXPECT_TRUE(guarded_global(kOut + 40, 32, 0x77));
    EXPECT_EQ(get_global<int32_t>(kIdx, idx.size()), idx);
}

TEST_F(ScatterNdE2E, GeneralCaseTransposed) {
    // data (70, 8), indices (70, 8, 2), updates (70, 8): buffer row t0 of
    // tuple h = updates row h, then the output is the (8, 70) transpose.
    const int D0 = 70, D1 = 8;
    std::mt19937 g(5);
    std::vector<int32_t> idx(70 * 8 * 2);
    for (int32_t &v : idx) v = (int32_t)(g() % 80);  // some out of range
    const std::vector<float> upd = values(70 * 8);
    put_global(kIdx, idx);
    put_global(kUpd, upd);
    std::vector<float> buf(D0 * D1, 0.0f);
    for (int h = 0; h < D0; h++) {
        const uint32_t t0 = (uint32_t)idx[h * 16];
        if (t0 < (uint32_t)D0)
            for (int j = 0; j < D1; j++) buf[t0 * D1 + j] = upd[h * D1 + j];
    }
    guard_global(kOut + D0 * D1 * 4, 64);
    guard_global(kBuf + D0 * D1 * 4, 64);
    ASSERT_EQ(qk_test::kernel_request(kKernel, args({70, 8}, {70, 8, 2}, {70, 8}, true)), 0);
    EXPECT_EQ(get_global<float>(kBuf, D0 * D1), buf);
    std::vector<float> want(D0 * D1);
    for (int r = 0; r < D0; r++)
        for (int j = 0; j < D1; j++) want[j * D0 + r] = buf[r * D1 + j];
    EXPECT_EQ(get_global<float>(kOut, D0 * D1), want);
    EXPECT_TRUE(guarded_global(kOut + D0 * D1 * 4, 64));
    EXPECT_TRUE(guarded_global(kBuf + D0 * D1 * 4, 64));
    EXPECT_EQ(get_global<int32_t>(kIdx, idx.size()), idx);
    // Without the flag the output is untouched.
    guard_global(kOut, 64);
    ASSERT_EQ(qk_test::kernel_request(kKernel, args({70, 8}, {70, 8, 2}, {70, 8}, false)), 0);
    EXPECT_TRUE(guarded_global(kOut, 64));
    EXPECT_EQ(get_global<float>(kBuf, D0 * D1), buf);
}

TEST_F(ScatterNdE2E, LargeTransposeInSeveralSteps) {
    // Rows per lane and steps: one row per lane and a tail, several rows per
    // lane in one step, and 1200 rows of 1100 in two full steps and a tail.
    const std::pair<int, int> sizes[] = {{300, 8}, {100, 70}, {1200, 1100}};
    for (const auto &[D0, D1] : sizes) {
        // Indices (D0, D1, 2): only the first component of each row's first
        // tuple is read.
        std::vector<int32_t> idx((size_t)D0 * D1 * 2, 12345);
        for (int h = 0; h < D0; h++) idx[(size_t)h * D1 * 2] = D0 - 1 - h;
        const std::vector<float> upd = values((size_t)D0 * D1);
        put_global(kIdx, idx);
        put_global(kUpd, upd);
        ASSERT_EQ(qk_test::kernel_request(kKernel, args({D0, D1}, {D0, D1, 2}, {D0, D1}, true)), 0);
        const std::vector<float> b = get_global<float>(kBuf, (size_t)D0 * D1);
        size_t bad_buf = 0;
        for (int r = 0; r < D0; r++)
            for (int j = 0; j < D1; j++)
                bad_buf += b[(size_t)r * D1 + j] != upd[(size_t)(D0 - 1 - r) * D1 + j];
        EXPECT_EQ(bad_buf, 0u) << D0 << " " << D1;
        const std::vector<float> got = get_global<float>(kOut, (size_t)D0 * D1);
        size_t bad = 0;
        for (int r = 0; r < D0; r++)
            for (int j = 0; j < D1; j++)
                bad += got[(size_t)j * D0 + r] != upd[(size_t)(D0 - 1 - r) * D1 + j];
        EXPECT_EQ(bad, 0u) << D0 << " " << D1;
    }
}

TEST_F(ScatterNdE2E, ShorterTuplesWriteNothing) {
    put_global(kIdx, std::vector<int32_t>{1, 2, 3});
    put_global(kUpd, values(12));
    for (bool on : {true, false}) {
        if (!on) forbid_atomic_cmodel_assert();
        guard_global(kOut, 80);
        guard_global(kBuf, 80);
        ASSERT_EQ(qk_test::kernel_request(kKernel, args({5, 4}, {3, 1}, {3, 4}, true)), 0);
        EXPECT_TRUE(guarded_global(kOut, 80)) << on;
        EXPECT_TRUE(guarded_global(kBuf, 80)) << on;
    }
}

TEST_F(ScatterNdE2E, RowsTooLongForATranspositionStepAreRefused) {
    put_global(kIdx, std::vector<int32_t>{0, 0});
    EXPECT_EXIT(
        QK_DEATH(qk_test::kernel_request(kKernel, args({1, 20000}, {1, 1, 2}, {1, 1}, true))),
        ::testing::ExitedWithCode(255),
        qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_scatter_nd",
                                  "nodechip_scatter_nd_fp32", "D1 fits a transposition step")
            .substr(0, 60));
}

// Strides past the int range, and a transposition of a type with no byte
// size, are refused before any command of theirs, whatever the switch (the
// model off, so that no earlier command is refused first).
TEST_F(ScatterNdE2E, StridesPastTheIntRangeAreRefused) {
    constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_scatter_nd";
    struct refusal {
        const char *name;
        adaptor_args a;
        const char *expr;
    };
    adaptor_args plane = args({65536, 65536}, {1, 2}, {1, 65536}, false);
    plane.param.updates_dims = 1;
    const adaptor_args row_wise = args({2, 5}, {1, 2}, {1, 1 << 30}, false);
    adaptor_args rows = args({1, 1 << 30}, {4, 2}, {4, 1}, false);
    rows.param.updates_dims = 1;
    adaptor_args tuples = args({2, 2}, {2, 1 << 21, 1 << 21, 1 << 21, 2}, {2, 1}, false);
    adaptor_args four_bit = args({5, 2}, {3, 2}, {3, 2}, true);
    four_bit.in[2].dtype = QK_DTYPE_INT4;
    const refusal cases[] = {
        {"plane", plane, "D0 * D1 <= (2147483647)"},
        {"row-wise updates", row_wise, "2 * D0 * U1 <= (2147483647)"},
        {"update rows", rows, "hn * D1 <= (2147483647)"},
        {"tuples", tuples, "hn * tuple_stride <= (2147483647)"},
        {"4-bit transposition", four_bit, "tpu_data_type_size(dtype) > 0"},
    };
    put_global(kIdx, std::vector<int32_t>{0, 0, 1, 1, 2, 1});
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel();
                        forbid_atomic_cmodel_assert();
                        qk_test::kernel_request(kKernel, c.a);
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kLayer, "nodechip_scatter_nd_fp32", c.expr))
            << c.name;
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel();
                    qk_test::kernel_request(kKernel, plane);
                }),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_scatter_nd_fp32",
                                          "D0 * D1 <= (2147483647)"));
}

// A negative tuple length names no axis: only the axes the shapes hold are
// compared, and the dimension count then fails its check (before, the shape
// entries in front of the arrays were read).
TEST_F(ScatterNdE2E, NegativeTupleLengthComparesNoAxisBeforeTheShapes) {
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, args({2, 3}, {2, -40}, {2, 3}, false))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_scatter_nd",
                                          "nodechip_scatter_nd_fp32",
                                          "updates_dims == data_dims + indices_dims - k - 1"));
}

// Row-wise updates of no columns (switch off): the output is zeroed and
// nothing is scattered.
TEST_F(ScatterNdE2E, RowWiseWithoutColumnsZeroesTheOutput) {
    forbid_atomic_cmodel_assert();
    put_global(kOut, values(10));
    guard_global(kOut + 40, 32);
    ASSERT_EQ(qk_test::kernel_request(kKernel, args({2, 5}, {2, 1, 2}, {-1, 0}, false)), 0);
    EXPECT_EQ(get_global<float>(kOut, 10), std::vector<float>(10, 0.0f));
    EXPECT_TRUE(guarded_global(kOut + 40, 32));
}

}  // namespace

}  // namespace host_scatter_nd_end_to_end_test
