// The data-layout, indexing and slice controllers of a dynamic run on the
// real road: the host places a compiled stream of one global layer in global
// memory and posts the dynamic-network request through the ring; the
// firmware finds the controller by layer type, the layer runs on the engine
// threads and the request writes each output's shape record back. Outputs
// are compared with plain loops written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_strideslice.h"
#include "nodechip_transpose.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_dynamic_global_layout_end_to_end_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::InputRecord;
using qk_test::OutputRecord;
using Shape = std::vector<int32_t>;

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr uint64_t kScratch = G + 0xE00000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";

uint64_t in_addr(int i) { return G + 0x200000 + (uint64_t)i * 0x100000; }
uint64_t out_addr(int j) { return G + 0x800000 + (uint64_t)j * 0x100000; }

struct Tensor {
    int32_t dtype;
    Shape shape;
};

std::vector<uint8_t> words(const std::vector<int32_t> &w) {
    std::vector<uint8_t> b(w.size() * 4);
    memcpy(b.data(), w.data(), b.size());
    return b;
}

std::vector<float> floats(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 29 + seed * 13) % 199) - 99) / 4.0f;
    return v;
}

class DynamicGlobalLayout : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // One global group holding one layer of the type over network inputs
    // 1.. at in_addr(i), writing network outputs 20.. at out_addr(j).
    void post(uint32_t type, const std::vector<Tensor> &ins, int out_num,
              const std::vector<uint8_t> &params) {
        std::vector<uint32_t> ids, out_ids;
        std::vector<InputRecord> records;
        DynamicPayload p;
        for (size_t i = 0; i < ins.size(); i++) {
            ids.push_back((uint32_t)i + 1);
            records.push_back({.type = 0, .id = (uint32_t)i + 1, .dtype = (uint32_t)ins[i].dtype,
                               .shape = ins[i].shape});
            p.inputs.push_back({in_addr((int)i),
                                (uint32_t)ins[i].shape.size() | (uint32_t)ins[i].dtype << 16,
                                ins[i].shape, 0});
        }
        std::vector<OutputRecord> outs;
        for (int j = 0; j < out_num; j++) {
            out_ids.push_back(20 + (uint32_t)j);
            outs.push_back({.type = 0, .id = 20 + (uint32_t)j, .dtype = QK_DTYPE_FP32, .flag = 1});
            p.outputs.push_back(out_addr(j));
        }
        DynamicStreamWriter w;
        w.ids(ids).ids(out_ids).group_count(1);
        GroupHeader h{};
        h.in_num = (uint8_t)ids.size();
        w.group_header(h).ids(ids);
        w.global_layer(type, records, outs, params);
        qk_test::put(kStream, w.bytes);
        p.stream_addr = kStream;
        p.stream_words = (uint32_t)((w.bytes.size() + 3) / 4);
        p.write_back = 1;
        p.shape_area = kShapeArea;
        p.neuron_base = kNeuronBase;
        p.apd_ctx_num = 1;
        p.bounds = {G + kMem};
        p.offsets = {0};
        const std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    // Output j's shape record: dims, then the dims entries.
    Shape shape_record(int j) {
        const size_t words_per = sizeof(fw_dynamic_output_info_t) / 4;
        const std::vector<int32_t> r =
            qk_test::read_back<int32_t>(kShapeArea + (uint64_t)j * words_per * 4, words_per);
        Shape s{r[0]};
        for (int i = 0; i < r[0] && i < 8; i++) s.push_back(r[1 + i]);
        return s;
    }
};

TEST_F(DynamicGlobalLayout, TransposeOfBothTypes) {
    const std::vector<float> x = floats(24, 1);
    qk_test::put(in_addr(0), x);
    transpose_param_t rec{};
    rec.buffer_global_addr = kScratch;
    const int32_t order[3] = {2, 0, 1};
    memcpy(rec.order, order, sizeof(order));
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    std::vector<float> want(24);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 3; j++) want[((size_t)k * 2 + i) * 3 + j] = x[((size_t)i * 3 + j) * 4 + k];
    for (uint32_t type : {13u, 49u}) {
        SCOPED_TRACE(type);
        qk_test::put(out_addr(0), std::vector<float>(24, 0.0f));
        post(type, {{QK_DTYPE_FP32, {2, 3, 4}}}, 1, b);
        EXPECT_EQ(shape_record(0), (Shape{3, 4, 2, 3}));
        EXPECT_EQ(qk_test::read_back<float>(out_addr(0), 24), want);
    }
}

TEST_F(DynamicGlobalLayout, ConcatAndSplitRoundTrip) {
    const std::vector<float> a = floats(4, 2), b = floats(6, 3);
    qk_test::put(in_addr(0), a);
    qk_test::put(in_addr(1), b);
    post(7, {{QK_DTYPE_FP32, {2, 2}}, {QK_DTYPE_FP32, {2, 3}}}, 1, words({2, -1, 0, 0}));
    EXPECT_EQ(shape_record(0), (Shape{2, 2, 5}));
    const std::vector<float> joined = qk_test::read_back<float>(out_addr(0), 10);
    EXPECT_EQ(joined, (std::vector<float>{a[0], a[1], b[0], b[1], b[2], a[2], a[3], b[3], b[4],
                                          b[5]}));

    // Split it back: sizes {2, -1} on axis 1.
    qk_test::put(in_addr(0), joined);
    std::vector<uint8_t> split(224, 0);
    const int32_t sizes[2] = {2, -1}, count = 2, axis = 1;
    memcpy(split.data(), &axis, 4);
    memcpy(split.data() + 4, sizes, 8);
    memcpy(split.data() + 204, &count, 4);
    post(37, {{QK_DTYPE_FP32, {2, 5}}}, 2, split);
    EXPECT_EQ(shape_record(0), (Shape{2, 2, 2}));
    EXPECT_EQ(shape_record(1), (Shape{2, 2, 3}));
    EXPECT_EQ(qk_test::read_back<float>(out_addr(0), 4), a);
    EXPECT_EQ(qk_test::read_back<float>(out_addr(1), 6), b);
}

TEST_F(DynamicGlobalLayout, IndexSelectOnANegativeAxis) {
    const std::vector<float> x = floats(4 * 5 * 6, 4);
    const std::vector<int32_t> idx = {3, 2};
    qk_test::put(in_addr(0), x);
    qk_test::put(in_addr(1), idx);
    post(96, {{QK_DTYPE_FP32, {4, 5, 6}}, {QK_DTYPE_INT32, {2}}}, 1, words({-2, 0}));
    EXPECT_EQ(shape_record(0), (Shape{3, 4, 2, 6}));
    std::vector<float> want;
    for (int a = 0; a < 4; a++)
        for (int32_t k : idx)
            want.insert(want.end(), x.begin() + ((size_t)a * 5 + k) * 6,
                        x.begin() + ((size_t)a * 5 + k) * 6 + 6);
    EXPECT_EQ(qk_test::read_back<float>(out_addr(0), want.size()), want);
}

// An empty input runs no layer, yet its output is still described: extents
// and block sizes far past any real tensor give the wrapped 32-bit entries.
TEST_F(DynamicGlobalLayout, EmptyInputsDescribeExtremeShapes) {
    const int32_t big = 65536;
    // Index extents whose product passes the int64 range.
    post(96, {{QK_DTYPE_FP32, {0, 5}}, {QK_DTYPE_INT32, {big, big, big, big}}}, 1, words({1, 0}));
    EXPECT_EQ(shape_record(0), (Shape{5, 0, big, big, big, big}));
    // Block sizes whose product passes the int32 range, both ways.
    post(102, {{QK_DTYPE_FP32, {0, 4, 2, 2}}}, 1, words({big, big, 1, 1, 0, 0, 0}));
    EXPECT_EQ(shape_record(0), (Shape{4, 0, 0, 2 * big, 2 * big}));
    post(102, {{QK_DTYPE_FP32, {0, big, 4, 4}}}, 1, words({big, big, 1, 1, 1, 0, 0}));
    EXPECT_EQ(shape_record(0), (Shape{4, 0, 0, 0, 0}));
    // The most negative extent over a block of -1.
    post(102, {{QK_DTYPE_FP32, {0, 1, INT32_MIN, 1}}}, 1, words({-1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(shape_record(0), (Shape{4, 0, -1, INT32_MIN, 1}));
}

TEST_F(DynamicGlobalLayout, StridedSliceStepThree) {
    const std::vector<float> x = floats(20, 5);
    qk_test::put(in_addr(0), x);
    strideslice_global_spec_t s{};
    s.begin_mask = 1;
    s.end_mask = 1;
    s.strides[0] = 1;
    s.begin_index[1] = 2;
    s.end_index[1] = 8;
    s.strides[1] = 3;
    std::vector<uint8_t> b(sizeof(s));
    memcpy(b.data(), &s, sizeof(s));
    const int32_t count = 2;
    memcpy(b.data() + 104, &count, 4);
    post(51, {{QK_DTYPE_FP32, {2, 10}}}, 1, b);
    EXPECT_EQ(shape_record(0), (Shape{2, 2, 2}));
    EXPECT_EQ(qk_test::read_back<float>(out_addr(0), 4),
              (std::vector<float>{x[2], x[5], x[12], x[15]}));
}

// Bounds far outside the extent count more positions than an int32 holds: the
// described extent holds at INT32_MAX (an empty input runs no layer).
TEST_F(DynamicGlobalLayout, StridedSliceCountsPastInt32Saturate) {
    for (int32_t step : {1, -1}) {
        SCOPED_TRACE(step);
        strideslice_global_spec_t s{};
        s.begin_mask = 1;
        s.end_mask = 1;
        s.strides[0] = 1;
        s.begin_index[1] = step > 0 ? INT32_MIN : INT32_MAX;
        s.end_index[1] = step > 0 ? INT32_MAX : INT32_MIN;
        s.strides[1] = step;
        std::vector<uint8_t> b(sizeof(s));
        memcpy(b.data(), &s, sizeof(s));
        const int32_t count = 2;
        memcpy(b.data() + 104, &count, 4);
        post(51, {{QK_DTYPE_FP32, {0, 1}}}, 1, b);
        EXPECT_EQ(shape_record(0), (Shape{2, 0, INT32_MAX}));
    }
}

TEST_F(DynamicGlobalLayout, ConcatWithoutInputsStops) {
    EXPECT_EXIT(QK_DEATH(post(7, {{QK_DTYPE_FP32, {2, 2}}}, 1, words({0, 0}))),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "dynamic_glb_concat_ctrl", "2002", "input_num > 0",
                                   "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_dynamic_global_layout_end_to_end_test
