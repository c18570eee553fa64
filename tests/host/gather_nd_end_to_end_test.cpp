// Gather ND end to end: id-44 requests through the host runtime compared
// with plain advanced indexing written here.
// labels: memory
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_gather_nd_tf.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "zelk_test_util.h"

namespace host_gather_nd_end_to_end_test {

namespace {

// Tests write an input at kIn and index tuples at kIdx, post a request built by record, and read
// the rows back from kOut. gather_nd_ref works out the expected rows on the host, and
// expect_gather joins these steps for 32-bit elements, adding checks that nothing outside the
// output changed. Data has to be in place before post, because the record carries only addresses
// and shapes. The largest index list, 100000 pairs or 800000 bytes, fits the 4 MiB between kIdx
// and kOut.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kIdx = G + (4u << 20), kOut = G + (8u << 20);
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_gather_nd_tf";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// tuples of l components; row n = input[t0, ..., t(l-1), :] flattened, or
// fill when the unsigned row number is R or more.
template <typename T>
std::vector<T> gather_nd_ref(const std::vector<T> &in, const std::vector<int> &shape,
                             const std::vector<uint32_t> &idx, int l, T fill) {
    // R counts the rows the tuples can address and Y the elements in each. Shape {4, 5, 6} with l
    // = 2 gives R = 20 and Y = 6; when l equals the number of dimensions, Y stays 1.
    uint64_t R = 1, Y = 1;
    for (int k = 0; k < l; k++) R *= shape[k];
    for (size_t k = l; k < shape.size(); k++) Y *= shape[k];
    std::vector<T> out;
    // Needs l of at least 1, or the condition would never turn false for a non-empty list, and idx
    // must hold whole tuples.
    for (size_t n = 0; n * l < idx.size(); n++) {
        uint32_t row = 0;
        // Row numbers wrap modulo 2^32 and only the final number is checked, not each component.
        // In shape {4, 5, 6}, (3, 2) gives row 17; (4, 0) gives 20 and takes the fill; (0, 7)
        // gives 7 and reads the row of (1, 2); (0xffffffff, 0) wraps to 4294967291 and takes the
        // fill.
        for (int k = 0; k < l; k++) row = row * (uint32_t)shape[k] + idx[n * l + k];
        for (uint64_t y = 0; y < Y; y++) out.push_back(row < R ? in[row * Y + y] : fill);
    }
    return out;
}

// Builds the request only and writes no memory. The fill is passed as raw bits, whatever the
// element type, and the last extent of ishape is the tuple length.
qk_api_gather_nd_tf_t record(const std::vector<int> &shape, const std::vector<int> &ishape,
                             uint32_t fill, int dtype = QK_DTYPE_FP32) {
    qk_api_gather_nd_tf_t r = {};
    r.input_global_addr = kIn;
    r.indices_global_addr = kIdx;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.input_shape[i] = shape[i];
    r.input_dims = (int)shape.size();
    for (size_t i = 0; i < ishape.size(); i++) r.indices_shape[i] = ishape[i];
    r.indices_dims = (int)ishape.size();
    r.const_val = fill;
    r.dtype = dtype;
    return r;
}

// The modulo keeps component k below shape[k], so these tuples never select the fill value. The
// fixed seed makes a failure repeatable.
std::vector<uint32_t> random_tuples(size_t n, const std::vector<int> &shape, int l,
                                    uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < l; k++) v.push_back(g() % (uint32_t)shape[k]);
    return v;
}

class GatherNdE2E : public qk_test::NodeTest<kMem> {
protected:
    std::string post(const qk_api_gather_nd_tf_t &r) {
        // Whatever the request prints is captured and handed back to the caller instead of
        // reaching the test log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r)), 0);
        return testing::internal::GetCapturedStdout();
    }
    void expect_gather(const std::vector<int> &shape, const std::vector<int> &ishape,
                       const std::vector<uint32_t> &idx) {
        const int l = ishape.back();
        const size_t n = qk_test::element_count(shape);
        std::vector<uint32_t> in(n);
        // Each element gets its own bit pattern, so a row fetched from the wrong place can't pass
        // for the right one.
        for (size_t i = 0; i < n; i++) in[i] = 0x40000000u + (uint32_t)i;
        put_global(kIn, in);
        put_global(kIdx, idx);
        // The fill is a NaN pattern with a payload bit. Comparing as uint32_t keeps that bit
        // significant and avoids NaN being unequal to itself.
        const std::vector<uint32_t> want = gather_nd_ref(in, shape, idx, l, 0x7fc00001u);
        // The guard must be laid before the request and starts right behind the last expected
        // element, so a row too many or a write rounded up in size is caught.
        guard_global(kOut + want.size() * 4, 64);
        post(record(shape, ishape, 0x7fc00001u));
        EXPECT_EQ(get_global<uint32_t>(kOut, want.size()), want);
        EXPECT_TRUE(guarded_global(kOut + want.size() * 4, 64));
        EXPECT_EQ(get_global<uint32_t>(kIn, n), in);
        EXPECT_EQ(get_global<uint32_t>(kIdx, idx.size()), idx);
    }
};

TEST_F(GatherNdE2E, TuplesAgainstAdvancedIndexing) {
    const std::vector<int> shape = {4, 5, 6};
    // l = 2, tuples (3, 2, 2).
    expect_gather(shape, {3, 2, 2}, random_tuples(6, shape, 2, 1));
    // l = dims: single elements.
    expect_gather(shape, {7, 3}, random_tuples(7, shape, 3, 2));
    // l = 1 and a single tuple (index_dims 1).
    expect_gather(shape, {5, 1}, random_tuples(5, shape, 1, 3));
    // Row 3 * 5 + 4 = 19 is the last of the 20, so this reads the final six elements of the input.
    expect_gather(shape, {2}, {3, 4});
    // A first component equal to its extent: a row of the fill value.
    expect_gather(shape, {3, 2}, {4, 0, 1, 1, 0xffffffffu, 0});
}

TEST_F(GatherNdE2E, SingleComponentsIssueNoArithmetic) {
    const std::vector<int> shape = {6, 4};
    put_global(kIn, std::vector<float>(24, 1.0f));
    put_global(kIdx, std::vector<uint32_t>{5, 0, 2});
    qk_test::RecordedLoads rec;
    post(record(shape, {3, 1}, 0));
    // Only the transposition of the list runs on the tensor engine.
    const std::vector<uint32_t> one = rec.bd_words();
    // Without this check an empty first recording would make the later comparison with four times
    // its size almost meaningless.
    EXPECT_FALSE(one.empty());
    qk_test::RecordedLoads rec2;
    put_global(kIdx, std::vector<uint32_t>{1, 2, 0, 3});
    post(record(shape, {2, 2}, 0));
    // Two components have to be folded into a row number, as in 1 * 4 + 2 = 6, and that arithmetic
    // shows up as a much longer command stream.
    EXPECT_GT(rec2.bd_words().size(), 4 * one.size());
}

TEST_F(GatherNdE2E, NoTuplesIssueNothing) {
    qk_test::RecordedLoads rec;
    // Here the guard covers the start of the output itself, since with zero tuples not even the
    // first element may be written.
    guard_global(kOut, 64);
    post(record({4, 5}, {0, 2}, 0));
    EXPECT_TRUE(rec.bd_words().empty());
    EXPECT_TRUE(rec.loads().empty());
    EXPECT_TRUE(guarded_global(kOut, 64));
}

TEST_F(GatherNdE2E, ManyByteTuplesInSeveralChunks) {
    // INT8 rows of 3 elements, 100000 tuples of 2: chunks of at most the
    // lane's room for the row numbers.
    const std::vector<int> shape = {50, 40, 3};
    const size_t n = 6000;
    std::vector<int8_t> in(n);
    // The multiplier is odd, so the bytes repeat only after 256 elements and neighbouring rows
    // differ.
    for (size_t i = 0; i < n; i++) in[i] = (int8_t)(i * 7 + 3);
    const std::vector<uint32_t> idx = random_tuples(100000, shape, 2, 4);
    put_global(kIn, in);
    put_global(kIdx, idx);
    qk_api_gather_nd_tf_t r = record(shape, {100000, 2}, 0x55);
    r.dtype = QK_DTYPE_INT8;
    post(r);
    // The element type is spelled out because 0x55 is an int and would clash with the int8_t
    // deduced from the input.
    const std::vector<int8_t> want = gather_nd_ref<int8_t>(in, shape, idx, 2, 0x55);
    EXPECT_EQ(get_global<int8_t>(kOut, want.size()), want);
}

TEST_F(GatherNdE2E, Refusals) {
    // Tuples of four components against a three-dimensional input. The same record is posted
    // twice: as it stands it exits with 233, and with the switch set in the child it exits with
    // 255.
    qk_api_gather_nd_tf_t r = record({4, 5, 6}, {2, 4}, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_gather_nd_tf",
                                          "slice_dim <= shape_dims"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_gather_nd_tf",
                                          "slice_dim <= shape_dims"));
    // Eight components, the most a shape allows, still leave a bank.
    put_global(kIn, std::vector<uint32_t>(256, 9));
    // As binary digits the components give row 179 of 256, a single element. The input is 9
    // throughout and the fill is 0, so reading 9 shows the tuple was accepted as in range, though
    // not which element was copied.
    put_global(kIdx, std::vector<uint32_t>{1, 0, 1, 1, 0, 0, 1, 1});
    r = record({2, 2, 2, 2, 2, 2, 2, 2}, {1, 8}, 0);
    post(r);
    EXPECT_EQ(get_global<uint32_t>(kOut, 1)[0], 9u);
    // The record was valid until now, so the zero count alone causes the refusal.
    r.indices_dims = 0;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_gather_nd_tf",
                                          "index_dims >= 1 && index_dims <= 8"));
    // A 4-bit element type, which has no byte size, with the switch off.
    r = record({4, 5}, {2, 1}, 0);
    r.dtype = QK_DTYPE_INT4;
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_gather_nd_tf",
                                          "tpu_data_type_size(dtype) > 0"));
    // A tuple length of zero is refused, unlike a tuple count of zero, which is accepted and does
    // nothing.
    r = record({4, 5}, {2, 0}, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_GATHER_ND_TF, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_gather_nd_tf", "slice_dim >= 1"));
}

}  // namespace

}  // namespace host_gather_nd_end_to_end_test
