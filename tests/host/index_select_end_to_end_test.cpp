// Index select and gather end to end: id-29 requests through the host
// runtime, and the entry adaptors inside a registered kernel, compared with
// plain take loops written here.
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
#include "nodechip_index_select.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_index_select_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input, indices and output get 8, 4 and 20 MiB. The largest cases that run, 140000 words with
// three indices, read 560000 bytes and write 840000, so neither reaches the next region.
constexpr uint64_t kIn = G, kIdx = G + (8u << 20), kOut = G + (12u << 20);
constexpr const char *kKernel = "index_select_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_index_select";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// The adaptors inside a kernel: which one, the specs and the axis.
struct adaptor_args {
    int32_t which;  // 0 index select, 1 gather
    int32_t axis;
    tensor_spec_t in[2];
    tensor_spec_t out;
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.which == 0) {
        index_select_common_spec_t p = {a.axis, 0};
        api_index_select_global(a.in, &a.out, &p);
    } else {
        api_gather_global(a.in, &a.out, &a.axis);
    }
    // Waits for the commands of the layer, so the output is complete when the host reads it.
    tpu_poll();
}

// take along axis: out[o][k][i] = in[o][idx[k]][i], fill when out of range.
std::vector<uint32_t> take(const std::vector<uint32_t> &in, const std::vector<int> &shape,
                           int axis, const std::vector<int32_t> &idx, uint32_t fill) {
    // The shape folds into outer x len x inner around the axis, so one loop nest serves every
    // rank: {2, 5, 3} with axis 1 gives 2, 5 and 3, and {3, 2, 2, 5} with axis 3 gives 12, 5 and
    // 1. The axis must lie within the shape.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < axis; i++) outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); i++) inner *= shape[i];
    const size_t len = shape[axis];
    std::vector<uint32_t> out;
    // The output runs over outer, then the list, then inner. Cast to unsigned, -1 exceeds the
    // length and takes the fill without reading in, so negative indices do not count from the end.
    // With {2, 5, 3} and axis 1, o 1 and k 2 start at source element (5 + 2) * 3 = 21.
    for (size_t o = 0; o < outer; o++)
        for (int32_t k : idx)
            for (size_t i = 0; i < inner; i++)
                out.push_back((uint32_t)k < len ? in[(o * len + k) * inner + i] : fill);
    return out;
}

std::vector<uint32_t> iota_words(size_t n) {
    std::vector<uint32_t> v(n);
    // The words differ from one another and from the fills 0 and 0xdeadbeef, so a moved word
    // cannot be mistaken for a filled one. As FP32, the type record sets, 0x40000000 is 2.0.
    for (size_t i = 0; i < n; i++) v[i] = 0x40000000u + (uint32_t)i;
    return v;
}

qk_api_index_select_t record(const std::vector<int> &shape, int K, int axis, uint32_t fill) {
    // fill is a raw bit pattern, not a number to convert: 0x3f800000 stands for 1.0. Shape entries
    // past dims stay 0.
    qk_api_index_select_t r = {};
    r.input_global_addr = kIn;
    r.index_global_addr = kIdx;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int)shape.size();
    r.index_num = K;
    r.axis = axis;
    r.const_val = fill;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

class IndexSelectE2E : public qk_test::NodeTest<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    std::string post(const qk_api_index_select_t &r, uint32_t size = sizeof(qk_api_index_select_t)) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_INDEX_SELECT, &r, size), 0);
        return testing::internal::GetCapturedStdout();
    }
    // Runs one request and checks the output, the guard behind it and the
    // unchanged input.
    void expect_take(const std::vector<int> &shape, int axis, const std::vector<int32_t> &idx,
                     uint32_t fill) {
        const size_t n = qk_test::element_count(shape);
        const std::vector<uint32_t> in = iota_words(n);
        put_global(kIn, in);
        put_global(kIdx, idx);
        // Worked out before the request because its size places the guard: {6, 4, 3} along axis 2
        // with five indices gives 6 * 4 * 5 = 120 words, so the guard starts at byte 480.
        const std::vector<uint32_t> want = take(in, shape, axis, idx, fill);
        guard_global(kOut + want.size() * 4, 64);
        post(record(shape, (int)idx.size(), axis, fill));
        EXPECT_EQ(get_global<uint32_t>(kOut, want.size()), want) << axis;
        EXPECT_TRUE(guarded_global(kOut + want.size() * 4, 64));
        EXPECT_EQ(get_global<uint32_t>(kIn, n), in);
    }
};

TEST_F(IndexSelectE2E, MiddleAxisWithOutOfRangeIndices) {
    const std::vector<int> shape = {2, 5, 3};
    std::vector<float> in(30);
    for (int i = 0; i < 30; i++) in[i] = (float)i + 0.5f;
    put_global(kIn, in);
    // 5 is the first index past the axis and -1 lies below it; both must give the fill, and the
    // repeated 2 must give the same row twice.
    put_global(kIdx, std::vector<int32_t>{2, 5, -1, 2});
    guard_global(kOut + 24 * 4, 32);
    const std::string out = post(record(shape, 4, 1, 0x3f800000u));
    EXPECT_NE(out.find("QK_API_ID_INDEX_SELECT: qk_api_index_select\n"), std::string::npos);
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos);
    std::vector<float> want;
    for (int o = 0; o < 2; o++) {
        for (int i = 0; i < 3; i++) want.push_back(in[(o * 5 + 2) * 3 + i]);
        for (int i = 0; i < 6; i++) want.push_back(1.0f);
        for (int i = 0; i < 3; i++) want.push_back(in[(o * 5 + 2) * 3 + i]);
    }
    EXPECT_EQ(get_global<float>(kOut, 24), want);
    EXPECT_TRUE(guarded_global(kOut + 24 * 4, 32));
}

TEST_F(IndexSelectE2E, AxesMatchTake) {
    struct take_case {
        std::vector<int> shape;
        int axis;
        std::vector<int32_t> idx;
    };
    // Lists may repeat, run backwards and be longer or shorter than the axis. Index 6 on the axis
    // of 6 and 2 on the axis of 2 are the first values out of range and take the fill.
    const take_case cases[] = {
        {{6, 4, 3}, 0, {5, 0, 0, 3, 6, -7}},
        {{6, 4, 3}, 2, {2, 0, 1, 3, 2}},
        {{3, 2, 2, 5}, 3, {4, 4, 1}},
        {{70000, 2}, 1, {1, 0, 2}},    // outer in two chunks
        {{2, 70000}, 0, {1, 1, 0}},    // inner in two chunks
        {{7}, 0, {6, 0, 7}},
    };
    for (const take_case &c : cases) expect_take(c.shape, c.axis, c.idx, 0xdeadbeefu);
}

TEST_F(IndexSelectE2E, ShortRecordAndEmptyLists) {
    put_global(kIn, iota_words(12));
    // The same region is guarded first and written by the second request, so the guard check has
    // to stand between the two.
    guard_global(kOut, 64);
    // No indices: nothing is written.
    post(record({3, 4}, 0, 0, 0));
    EXPECT_TRUE(guarded_global(kOut, 64));
    // A record cut before the type reads the type as 0 (FP32).
    put_global(kIdx, std::vector<int32_t>{2});
    // 72 bytes end before the type. Index 2 along axis 0 picks elements 2 * 4 = 8 to 11, which
    // iota_words filled with 0x40000008 onwards.
    post(record({3, 4}, 1, 0, 0), 72);
    EXPECT_EQ(get_global<uint32_t>(kOut, 4), (std::vector<uint32_t>{
                                                 0x40000008u, 0x40000009u, 0x4000000au,
                                                 0x4000000bu}));
}

TEST_F(IndexSelectE2E, RefusesAxesAndDimsOutsideTheShape) {
    // Axis 3 is the first one past the three dimensions. The refusal is unconditional, so the exit
    // code is 255 with the switch on and off.
    qk_api_index_select_t r = record({2, 3, 4}, 1, 3, 0);
    for (bool on : {true, false}) {
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_INDEX_SELECT, &r, sizeof(r));
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kLayer, "nodechip_index_select",
                                              "axis >= 0 && axis < dims"));
    }
    r.axis = -1;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_SELECT, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_index_select",
                                          "axis >= 0 && axis < dims"));
}

TEST_F(IndexSelectE2E, RefusesRowsPastTheDmaRange) {
    // Row strides and the outer count are 32-bit DMA fields: refused with
    // the switch on (233) and off (the unconditional form) alike.
    struct refusal {
        std::vector<int> shape;
        int K, axis;
        const char *expr;
    };
    // The first case has an outer count of 65536 * 65536 = 2^32. The second has index_num *
    // inner_num = 2 * 2^32 = 2^33. In the third that product is 65536 and passes, while len *
    // inner_num = 65536 * 65536 = 2^32 is over the limit.
    const refusal cases[] = {
        {{65536, 65536, 2, 1}, 1, 2, "outer_num <= (2147483647)"},
        {{2, 65536, 65536}, 2, 0, "index_num * inner_num <= (2147483647)"},
        {{65536, 32768, 2}, 1, 0, "len * inner_num <= (2147483647)"},
    };
    for (const refusal &c : cases) {
        const qk_api_index_select_t r = record(c.shape, c.K, c.axis, 0);
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_INDEX_SELECT, &r, sizeof(r))),
                    ::testing::ExitedWithCode(233),
                    qk_test::layer_request_re(kLayer, "gather_chunks", c.expr))
            << c.expr;
        // The switch is turned off inside the death statement, thus in the child process, and the
        // change does not carry over to the next case.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_INDEX_SELECT, &r, sizeof(r));
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kLayer, "gather_chunks", c.expr))
            << c.expr;
    }
}

TEST_F(IndexSelectE2E, AdaptorWritesZeroRows) {
    const std::vector<int> shape = {3, 4, 2};
    const std::vector<uint32_t> in = iota_words(24);
    // The 2 x 3 index tensor is taken as a flat list of six, so axis 1 grows from 4 to 6. Entries
    // 4 and -2 are out of range and become rows of zeros, the fill passed to take.
    const std::vector<int32_t> idx = {3, 4, -2, 0, 1, 3};
    put_global(kIn, in);
    put_global(kIdx, idx);
    adaptor_args a = {};
    a.which = 0;
    a.axis = 1;
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, shape);
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, {2, 3});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {3, 6, 2});
    guard_global(kOut + 36 * 4, 32);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_global<uint32_t>(kOut, 36), take(in, shape, 1, idx, 0));
    EXPECT_TRUE(guarded_global(kOut + 36 * 4, 32));
}

// An index list of more entries than the int range is refused before any
// command, whatever the switch.
TEST_F(IndexSelectE2E, AdaptorRefusesIndexCountsPastTheIntRange) {
    adaptor_args a = {};
    a.which = 0;
    a.axis = 1;
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {3, 4, 2});
    // Each extent fits an int, but their product is 2^63. The refusal exits with 233 while the
    // switch is on and with 255 once it is off.
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, {1 << 21, 1 << 21, 1 << 21});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {3, 6, 2});
    const std::string expr = "index_num <= (2147483647)";
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "api_index_select_global", expr));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_test::kernel_request(kKernel, a);
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "api_index_select_global", expr));
}

TEST_F(IndexSelectE2E, GatherAdaptorWithInnerOne) {
    // Input (3, 5), index (3, 4) along the last axis: out[o][k] = in[o][idx[o][k]].
    const std::vector<uint32_t> in = iota_words(15);
    // Unlike in index select, each outer row has its own indices: in row 1 the entries 1, 1, 5 and
    // 3 give input elements 6 and 6, a zero, and element 8. The 5 and the final -1 are out of
    // range.
    const std::vector<int32_t> idx = {4, 0, 0, 2, 1, 1, 5, 3, 0, 4, 2, -1};
    put_global(kIn, in);
    put_global(kIdx, idx);
    std::vector<uint32_t> want;
    for (int o = 0; o < 3; o++)
        for (int k = 0; k < 4; k++) {
            const uint32_t j = (uint32_t)idx[o * 4 + k];
            want.push_back(j < 5 ? in[o * 5 + j] : 0);
        }
    adaptor_args a = {};
    a.which = 1;
    a.axis = 1;
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {3, 5});
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, {3, 4});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {3, 4});
    guard_global(kOut + 48, 32);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_global<uint32_t>(kOut, 12), want);
    EXPECT_TRUE(guarded_global(kOut + 48, 32));
    // An inner extent above 1 is refused.
    a.axis = 0;
    // Along axis 0 the extent after the axis is 5, so inner is no longer 1.
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_gather", "v.inner == 1"));
}

}  // namespace

}  // namespace host_index_select_end_to_end_test
