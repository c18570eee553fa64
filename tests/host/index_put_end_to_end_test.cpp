// Index put end to end: id-76 requests through the host runtime and the
// entry adaptor inside a registered kernel, compared with plain row replace
// and row add loops written here.
// labels: memory
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_index_put.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_index_put_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input, indices, values, output and buffer get 4, 1, 5, 5 and 17 MiB of the 32. The largest
// request that runs, 6 rows of 50000 floats, needs 1200000 bytes for input and output each and
// must not reach the next region.
constexpr uint64_t kIn = G, kIdx = G + (4u << 20), kVal = G + (5u << 20),
                   kOut = G + (10u << 20), kBuf = G + (15u << 20);
constexpr const char *kKernel = "index_put_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_index_put";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// in holds input, indices and values in that order. The record travels as raw bytes and is copied
// out by memcpy, so it must stay trivially copyable.
struct adaptor_args {
    tensor_spec_t in[3];
    tensor_spec_t out;
    index_put_spec_t param;
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_index_put_global(a.in, &a.out, &a.param);
    tpu_poll();
}

// The reference: rows of W elements, in list order; out-of-range indices
// write nothing.
std::vector<float> index_put_ref(const std::vector<float> &in, size_t W,
                                 const std::vector<int32_t> &idx, const std::vector<float> &val,
                                 bool acc) {
    std::vector<float> out = in;
    // W must not be 0 here, since it divides; the empty-row test checks guards and does not call
    // this.
    const size_t H = in.size() / W;
    for (size_t k = 0; k < idx.size(); k++) {
        // As unsigned, -1 becomes 4294967295, so one comparison rejects negative indices and those
        // past the last row.
        const uint32_t r = (uint32_t)idx[k];
        if (r >= H) continue;
        // Accumulation adds to the input row, not to what an earlier entry wrote, so repeated
        // indices do not sum: with {2, 2} row 2 ends as input row 2 plus the second values row.
        for (size_t w = 0; w < W; w++)
            out[r * W + w] = (acc ? in[r * W + w] : 0.0f) + val[k * W + w];
    }
    return out;
}

qk_api_index_put_t record(const std::vector<int> &shape, int len, int acc, int mode = 1) {
    // Zeroed first, so shape entries past dims are 0. At most eight extents may be passed, as the
    // shape holds no more; a test that wants a bad dims overwrites it afterwards.
    qk_api_index_put_t r = {};
    r.input_global_addr = kIn;
    r.index_global_addr = kIdx;
    r.values_global_addr = kVal;
    r.output_global_addr = kOut;
    r.buffer_global_addr = kBuf;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int)shape.size();
    r.indice_len = len;
    r.mode = mode;
    r.accumulate = acc;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

class IndexPutE2E : public qk_test::NodeTest<kMem> {
protected:
    // Runs once before the tests of the suite. Adaptor is the test that needs the kernel; the
    // others post the index-put message directly.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    std::string post(const qk_api_index_put_t &r) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r)), 0);
        return testing::internal::GetCapturedStdout();
    }
    // One request against the reference, with a guard behind the output and
    // the input, indices and values checked unchanged.
    void expect_put(const std::vector<int> &shape, const std::vector<int32_t> &idx, int acc,
                    uint32_t seed) {
        // shape[0] counts the rows and the other extents multiply into W: {4, 2, 3, 2} gives 48 /
        // 4 = 12, and {5} gives rows of one element.
        const size_t n = qk_test::element_count(shape), W = n / shape[0];
        const std::vector<float> in = qk_test::as_f32(qk_test::random_eighths(n, seed));
        const std::vector<float> val =
            qk_test::as_f32(qk_test::random_eighths(idx.size() * W, seed + 1));
        put_global(kIn, in);
        put_global(kIdx, idx);
        put_global(kVal, val);
        guard_global(kOut + n * 4, 64);
        const std::string out = post(record(shape, (int)idx.size(), acc));
        EXPECT_NE(out.find("QK_API_ID_INDEX_PUT: qk_api_index_put\n"), std::string::npos);
        EXPECT_EQ(get_global<float>(kOut, n), index_put_ref(in, W, idx, val, acc != 0));
        EXPECT_TRUE(guarded_global(kOut + n * 4, 64));
        EXPECT_EQ(get_global<float>(kIn, n), in);
        EXPECT_EQ(get_global<int32_t>(kIdx, idx.size()), idx);
        EXPECT_EQ(get_global<float>(kVal, val.size()), val);
    }
};

TEST_F(IndexPutE2E, ReplaceAndAccumulate) {
    struct put_case {
        std::vector<int> shape;
        std::vector<int32_t> idx;
    };
    // No list is longer than the number of rows, because the layer refuses H < indice_len; repeats
    // and out-of-range entries count towards that length.
    const put_case cases[] = {
        {{5, 3}, {1, 3}},
        {{5, 3}, {2, 2}},          // the later row wins
        {{5, 3}, {7, 0, -1}},      // out of range: nothing written for it
        {{5}, {4, 0}},             // one element per row
        {{4, 2, 3, 2}, {3, 1, 3}},
    };
    for (int acc : {0, 1})
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            SCOPED_TRACE(std::to_string(acc) + " case " + std::to_string(i));
            expect_put(cases[i].shape, cases[i].idx, acc, (uint32_t)(10 * i + acc));
        }
}

TEST_F(IndexPutE2E, NoIndicesCopies) {
    const std::vector<float> in = qk_test::as_f32(qk_test::random_eighths(15, 3));
    put_global(kIn, in);
    guard_global(kOut + 60, 32);
    // Neither indices nor values are written first: with a length of 0 the output is the input
    // unchanged, even with accumulation asked for.
    post(record({5, 3}, 0, 1));
    EXPECT_EQ(get_global<float>(kOut, 15), in);
    EXPECT_TRUE(guarded_global(kOut + 60, 32));
}

TEST_F(IndexPutE2E, AccumulationInSeveralChunks) {
    // 3 rows of 50000: 150000 elements, three chunks of the addition.
    expect_put({6, 50000}, {5, 0, 2}, 1, 21);
}

TEST_F(IndexPutE2E, Adaptor) {
    const std::vector<float> in = qk_test::as_f32(qk_test::random_eighths(24, 5));
    const std::vector<float> val = qk_test::as_f32(qk_test::random_eighths(12, 6));
    // Row 3 is named twice, so it takes the third values row, elements 8 to 11, either alone or
    // added to input row 3.
    const std::vector<int32_t> idx = {3, 0, 3};
    put_global(kIn, in);
    put_global(kIdx, idx);
    put_global(kVal, val);
    adaptor_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {6, 2, 2});
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, {3});
    a.in[2] = qk_test::tensor_spec_of(kVal, QK_DTYPE_FP32, {3, 2, 2});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {6, 2, 2});
    for (int acc : {0, 1}) {
        a.param = {1, acc, kBuf};
        // Both rounds write to the same output, so the guard is renewed for each, and the second
        // has to start again from the input, not from the first result.
        guard_global(kOut + 96, 32);
        ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
        EXPECT_EQ(get_global<float>(kOut, 24), index_put_ref(in, 4, idx, val, acc != 0)) << acc;
        EXPECT_TRUE(guarded_global(kOut + 96, 32));
    }
}

TEST_F(IndexPutE2E, EmptyRowsWithTheChecksOffAddNothing) {
    // An extent of 0 let through with the checks off: rows of no elements,
    // nothing to add and nothing written.
    forbid_atomic_cmodel_assert();
    // The index is valid, so the zero extent is the one unusual thing in the request. Refusals
    // shows the acc 0 record stopped by shape[i] > 0 while the checks are on.
    put_global(kIdx, std::vector<int32_t>{0});
    for (int acc : {0, 1}) {
        guard_global(kOut, 64);
        guard_global(kBuf, 64);
        post(record({2, 0}, 1, acc));
        EXPECT_TRUE(guarded_global(kOut, 64)) << acc;
        EXPECT_TRUE(guarded_global(kBuf, 64)) << acc;
    }
}

// Eight dimensions fill the shape exactly: with the checks off the layer
// goes on and puts the rows.
TEST_F(IndexPutE2E, EightDimensionsWithTheChecksOffGoOn) {
    forbid_atomic_cmodel_assert();
    for (int acc : {0, 1}) {
        SCOPED_TRACE(acc);
        // Five rows of 3 * 2 = 6 elements; index 9 lies past them and writes nothing. With the
        // checks on, eight dimensions are refused, as Refusals shows.
        expect_put({5, 3, 1, 1, 1, 1, 1, 2}, {4, 1, 9}, acc, (uint32_t)(40 + acc));
    }
}

TEST_F(IndexPutE2E, Refusals) {
    // Conditions under the assertion switch end the process with 233, unconditional ones with 255.
    // Each death statement runs in a child process, so a change it makes to the switch does not
    // reach the parent.
    qk_api_index_put_t r = record({5, 3}, 1, 0, 2);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_index_put", "mode == 1"));
    r = record({5, 3, 1, 1, 1, 1, 1, 1}, 1, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_index_put", "0 <= dims && dims < 8"));
    // A dimension count the shape cannot hold is refused whatever the switch.
    r.dims = -1;
    // With the switch off the bound is a different one, dims <= 8, which lets eight through but
    // not -1.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_index_put", "0 <= dims && dims <= 8"));
    r = record({2, 3}, 3, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_index_put", "H >= indice_len"));
    r = record({2, 0}, 1, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_index_put", "shape[i] > 0"));
    r = record({2, 3}, 1, 1);
    r.dtype = QK_DTYPE_INT32;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_index_put",
                                          "tpu_is_data_type_fp(dtype)"));
}

// Rows of more elements than the int range are refused whatever the switch
// (with the model off the copy before them issues nothing to stop them).
TEST_F(IndexPutE2E, RowsPastTheIntRange) {
    // Each extent fits an int, but two of the large ones already give 2^42, past 2^31 - 1. One row
    // and one index keep H >= indice_len true, and acc decides which function multiplies out the
    // row and is named in the refusal.
    const std::vector<int> vast = {1, 1 << 21, 1 << 21, 1 << 21};
    for (int acc : {0, 1})
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel();
                        forbid_atomic_cmodel_assert();
                        qk_api_index_put_t r = record(vast, 1, acc);
                        qk_host_request(0, QK_API_ID_INDEX_PUT, &r, sizeof(r));
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kLayer,
                                              acc ? "nodechip_h_gather"
                                                  : "nodechip_index_put__inplace_nac",
                                              "W_ * shape[i] <= 0x7fffffff"))
            << acc;
}

}  // namespace

}  // namespace host_index_put_end_to_end_test
