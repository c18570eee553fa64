// The matrix, softmax, normalisation, pooling, reduction and arg controllers of a
// dynamic run, end to end: the host places a stream of one global group with
// one layer in global memory and posts the dynamic-network request through
// the ring; the firmware routes it, the controller runs the layer on the
// engine threads and the request writes the output's shape record back.
// Outputs are compared with plain loops written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "common/death_helpers.h"
#include "host/fullnet_test_util.h"
#include "host/lstm_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_fc.h"
#include "nodechip_group_norm.h"
#include "nodechip_lstm.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_reduce.h"
#include "nodechip_softmax.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace host_dynamic_global_matrix_norm_end_to_end_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::InputRecord;
using qk_test::OutputRecord;

// The memory map of these tests sits inside the 16 MiB opened at G, which ends at G + 0x1000000.
// The areas must not overlap: the gap to the next address is the room each one has, so a larger
// tensor may need the map moved. kIn, for instance, has 2 MiB before kCoeff[0].
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr uint64_t kIn = G + 0x200000;
// Coefficient slots are 256 KiB apart, so each holds up to 65536 FP32 values.
constexpr uint64_t kCoeff[4] = {G + 0x400000, G + 0x440000, G + 0x480000, G + 0x4C0000};
constexpr uint64_t kOut = G + 0x600000;
constexpr uint64_t kBuffer = G + 0xA00000;
constexpr uint32_t kOutId = 20;

using qk_test::record_bytes;

// Repeatable test data from -3 to 3 in steps of 1/16, which a float holds exactly. As 37 and 97
// share no factor, 97 consecutive elements are all different, so a short row has a single maximum.
// The cast to int comes before the subtraction, which would otherwise wrap in unsigned arithmetic.
// With seed 1, element 0 is (11 - 48) / 16 = -2.3125.
std::vector<float> ramp(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 37 + seed * 11) % 97) - 48) / 16.0f;
    return v;
}

// Every test opens device 0 afresh and closes it afterwards. The tests share helpers but no device
// session, so each places its own inputs before it posts.
class DynamicGlobalMatrixNorm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { qk_host_close(0); }

    // One layer of the given type over network input 1 (FP32 at kIn) and the
    // coefficient tensors (at kCoeff[i]); its output 0 is network output
    // kOutId at kOut, of the stream dtype out_dtype.
    void post(uint32_t type, const std::vector<int32_t> &in_shape,
              const std::vector<std::vector<int32_t>> &coeffs, const std::vector<uint8_t> &params,
              int32_t out_dtype = QK_DTYPE_FP32, const std::vector<OutputRecord> &more_out = {}) {
        // The input is described twice: here by id, dtype and shape for the layer, and again in
        // the payload, which supplies its address. Both use in_shape, so they cannot disagree.
        std::vector<InputRecord> in{{.type = 0, .id = 1, .dtype = QK_DTYPE_FP32, .shape = in_shape}};
        // Coefficients differ from network inputs: they are records of type 1, take ids from 10 up
        // and carry their address in the stream, so they never appear in the payload.
        for (size_t i = 0; i < coeffs.size(); i++)
            in.push_back({.type = 1, .id = 10 + (uint32_t)i, .dtype = QK_DTYPE_FP32,
                          .shape = coeffs[i], .addr = kCoeff[i]});
        std::vector<OutputRecord> out{
            {.type = 0, .id = kOutId, .dtype = (uint32_t)out_dtype, .flag = 1}};
        // Further outputs follow output 0 in the layer's list and bring their own addresses. They
        // are not among the network output ids below, so the payload's single output address
        // belongs to kOutId alone.
        out.insert(out.end(), more_out.begin(), more_out.end());
        DynamicStreamWriter w;
        // The writer appends in call order, so this sequence is the stream's layout: network input
        // ids, network output ids, group count, then the group's header, its input ids and its
        // layer.
        w.ids({1}).ids({kOutId}).group_count(1);
        GroupHeader h{};
        h.in_num = 1;
        w.group_header(h).ids({1});
        w.global_layer(type, in, out, params);
        qk_test::put(kStream, w.bytes);
        // The last argument is the end of the memory opened in SetUp, so it has to follow kMem.
        DynamicPayload p = qk_test::one_region_payload(kShapeArea, kNeuronBase, G + kMem);
        p.stream_addr = kStream;
        // The length is given in 32-bit words, rounded up so that a partial last word still
        // counts: 10 bytes give (10 + 3) / 4 = 3 words.
        p.stream_words = (uint32_t)((w.bytes.size() + 3) / 4);
        p.inputs = {qk_test::payload_input(kIn, QK_DTYPE_FP32, in_shape)};
        p.outputs = {kOut};
        const std::vector<uint8_t> b = p.bytes();
        // A failed ASSERT here returns from post only. The calling test goes on and would then
        // read whatever the output area holds.
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    // The output's shape record: its dims entries.
    std::vector<int32_t> out_shape() {
        // A record is ten words: the number of dims, then up to eight extents from word 1. Holding
        // the count at 8 keeps the copy inside the words read, even if the count written there is
        // larger.
        const std::vector<int32_t> r = qk_test::read_back<int32_t>(kShapeArea, 10);
        return std::vector<int32_t>(r.begin() + 1, r.begin() + 1 + (r[0] > 8 ? 8 : r[0]));
    }
};

TEST_F(DynamicGlobalMatrixNorm, SoftmaxAlongTheLastAxis) {
    const std::vector<float> x = ramp(10, 1);
    qk_test::put(kIn, x);
    post(19, {2, 5}, {}, record_bytes(softmax_global_param_t{1.0f, 1, 1, 0, 0}));
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{2, 5}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 10);
    for (int r = 0; r < 2; r++) {
        double sum = 0;
        // The reference sums in double over each row of five, so its own rounding stays far below
        // the 1e-5 tolerance.
        for (int c = 0; c < 5; c++) sum += std::exp((double)x[r * 5 + c]);
        for (int c = 0; c < 5; c++)
            EXPECT_NEAR(y[r * 5 + c], std::exp((double)x[r * 5 + c]) / sum, 1e-5) << r << c;
    }
}

TEST_F(DynamicGlobalMatrixNorm, FullyConnected) {
    const std::vector<float> x = ramp(16, 2), wt = ramp(80, 3);
    qk_test::put(kIn, x);
    qk_test::put(kCoeff[0], wt);
    // The leading extents {2, 1, 1} act as two rows of eight, multiplied by an 8 x 10 weight
    // stored row by row. The output keeps all four dims and only the last extent changes, from 8
    // to 10. No bias tensor is passed, so the reference is the bare product.
    post(3, {2, 1, 1, 8}, {{8, 10}}, record_bytes(fc_global_spec_t{}));
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{2, 1, 1, 10}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 20);
    for (int m = 0; m < 2; m++)
        for (int n = 0; n < 10; n++) {
            double acc = 0;
            for (int k = 0; k < 8; k++) acc += (double)x[m * 8 + k] * wt[k * 10 + n];
            EXPECT_NEAR(y[m * 10 + n], acc, 1e-4) << m << n;
        }
}

// Affine 3: weight, then bias; affine 2: the bias alone is input 1.
TEST_F(DynamicGlobalMatrixNorm, LayerNormWithWeightAndBias) {
    const std::vector<float> x = ramp(80, 4), wt = ramp(8, 5), b = ramp(8, 6);
    qk_test::put(kIn, x);
    for (int affine : {3, 2}) {
        const bool has_weight = affine == 3;
        // Slot 0 changes its meaning between the passes: it holds the weight for affine 3 and the
        // bias for affine 2. In the second pass only one coefficient is declared, so slot 1 is not
        // part of the layer.
        qk_test::put(kCoeff[0], has_weight ? wt : b);
        qk_test::put(kCoeff[1], b);
        std::vector<std::vector<int32_t>> coeffs(has_weight ? 2 : 1, {1, 1, 8});
        post(131, {2, 5, 8}, coeffs, record_bytes(layer_norm_global_spec_t{-1, 1e-5f, affine, 0, 0}));
        EXPECT_EQ(out_shape(), (std::vector<int32_t>{2, 5, 8}));
        const std::vector<float> y = qk_test::read_back<float>(kOut, 80);
        for (int r = 0; r < 10; r++) {
            double mean = 0, var = 0;
            for (int c = 0; c < 8; c++) mean += x[r * 8 + c];
            mean /= 8;
            for (int c = 0; c < 8; c++) var += (x[r * 8 + c] - mean) * (x[r * 8 + c] - mean);
            // The variance divides by the full count of 8, not 7, and the epsilon is added under
            // the square root. The reference must use the same 1e-5 as the record.
            var /= 8;
            for (int c = 0; c < 8; c++) {
                const double norm = (x[r * 8 + c] - mean) / std::sqrt(var + 1e-5);
                const double ref = (has_weight ? norm * wt[c] : norm) + b[c];
                EXPECT_NEAR(y[r * 8 + c], ref, 1e-4) << affine << " " << r << c;
            }
        }
    }
}

TEST_F(DynamicGlobalMatrixNorm, ReductionSumOverTheMiddleAxis) {
    const std::vector<float> x = ramp(24, 7);
    qk_test::put(kIn, x);
    reduce_full_global_spec_t rec{};
    // Reducing axis 1 of {2, 3, 4} removes that axis, so the output has two dims. Element (1, 2)
    // is x[14] + x[18] + x[22].
    rec.axis_list[0] = 1;
    rec.axis_num = 1;
    rec.method = REDUCE_SUM;
    rec.buffer_global_addr = kBuffer;
    post(50, {2, 3, 4}, {}, record_bytes(rec));
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{2, 4}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 8);
    for (int a = 0; a < 2; a++)
        for (int c = 0; c < 4; c++) {
            double s = 0;
            for (int m = 0; m < 3; m++) s += x[a * 12 + m * 4 + c];
            EXPECT_NEAR(y[a * 4 + c], s, 1e-5) << a << c;
        }
}

TEST_F(DynamicGlobalMatrixNorm, ArgMaxOverTheLastAxis) {
    const std::vector<float> x = ramp(20, 8);
    qk_test::put(kIn, x);
    // The searched axis stays in the shape with extent 1, unlike the reduction above, which drops
    // it.
    post(27, {4, 5}, {}, record_bytes(arg_common_spec_t{-1, 0, 1, 0, 0}), QK_DTYPE_INT32);
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{4, 1}));
    const std::vector<int32_t> y = qk_test::read_back<int32_t>(kOut, 4);
    for (int r = 0; r < 4; r++) {
        int best = 0;
        for (int c = 1; c < 5; c++)
            if (x[r * 5 + c] > x[r * 5 + best]) best = c;
        EXPECT_EQ(y[r], best) << r;
    }
    // A zero index word: the same indices as FP32.
    post(27, {4, 5}, {}, record_bytes(arg_common_spec_t{-1, 0, 0, 0, 0}), QK_DTYPE_INT32);
    // Only the record's third word differs from the first call; the stream still declares INT32.
    // The same output area is now read as floats, and y is the host's copy of the earlier integer
    // result, so the overwrite does not disturb it.
    const std::vector<float> f = qk_test::read_back<float>(kOut, 4);
    for (int r = 0; r < 4; r++) EXPECT_EQ(f[r], (float)y[r]) << r;
}

// Builds a square window with equal strides, no dilation and no side padding. Only the top and
// bottom pads can be set, as the size table below varies the height alone.
pooling_common_spec_t pool2d(int k, int s, int ceil_mode, int pt = 0, int pb = 0) {
    pooling_common_spec_t r{};
    r.kh = r.kw = k;
    r.stride_h = r.stride_w = s;
    r.dilation_h = r.dilation_w = 1;
    r.pad_top = pt;
    r.pad_bottom = pb;
    r.ceil_mode = ceil_mode;
    return r;
}

TEST_F(DynamicGlobalMatrixNorm, MaxPoolingInCeilMode) {
    const std::vector<float> x = ramp(98, 9);
    qk_test::put(kIn, x);
    // A side of 7 with kernel 2 and stride 2 leaves 5 / 2 = 2.5 steps. Ceil mode rounds this up to
    // 3, giving 4 positions instead of 3.
    post(1, {1, 2, 7, 7}, {}, record_bytes(pool2d(2, 2, 1)));
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{1, 2, 4, 4}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 32);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                float m = -1e30f;  // the last window holds the last row or column alone
                // The bounds at 7 cut off the last window: for i = 3 it would cover rows 6 and 7,
                // but only row 6 exists.
                for (int a = 2 * i; a < 2 * i + 2 && a < 7; a++)
                    for (int b = 2 * j; b < 2 * j + 2 && b < 7; b++)
                        m = std::max(m, x[c * 49 + a * 7 + b]);
                EXPECT_EQ(y[c * 16 + i * 4 + j], m) << c << i << j;
            }
}

// The output height by the rules, walked with an empty batch (no layer runs).
TEST_F(DynamicGlobalMatrixNorm, PoolingOutputSizes) {
    struct row {
        int h, k, s, pt, pb, ceil_mode, want;
    };
    // The usual rule is (h + pt + pb - k) / s + 1. For h = 7 the division is 5 / 2, so mode 0
    // gives 3 and modes 1 and 2 give 4. For h = 6 with a top pad of 1 it is exactly 4 / 2, so all
    // modes agree on 3. In the last row the kernel is taller than the input: the rule would give
    // -1, yet the expected height is 1.
    const row rows[] = {{7, 2, 2, 0, 0, 0, 3}, {7, 2, 2, 0, 0, 1, 4}, {7, 2, 2, 0, 0, 2, 4},
                        {6, 3, 2, 1, 0, 0, 3}, {6, 3, 2, 1, 0, 1, 3}, {6, 3, 2, 1, 0, 2, 3},
                        {5, 2, 2, 0, 1, 0, 3}, {5, 2, 2, 0, 0, 0, 2}, {5, 2, 2, 0, 0, 1, 3},
                        {5, 2, 2, 0, 0, 2, 3}, {1, 3, 1, 0, 0, 0, 1}};
    for (const row &r : rows) {
        pooling_common_spec_t rec = pool2d(r.k, r.s, r.ceil_mode, r.pt, r.pb);
        // A width kernel and stride of 1 keep the width at 3 in every row, so a mismatch points to
        // the height.
        rec.kw = 1;
        rec.stride_w = 1;
        post(1, {0, 2, r.h, 3}, {}, record_bytes(rec));
        EXPECT_EQ(out_shape(), (std::vector<int32_t>{0, 2, r.want, 3}))
            << r.h << " " << r.k << " " << r.s << " " << r.pt << " " << r.pb << " " << r.ceil_mode;
    }
}

TEST_F(DynamicGlobalMatrixNorm, PoolingStrideZeroIsRefusedBeforeAnyCommand) {
    pooling_common_spec_t rec = pool2d(2, 2, 0);
    // One zero stride is enough to fail the check. The height stride stays 2, and the expected
    // message shows both values.
    rec.stride_w = 0;
    EXPECT_EXIT(QK_DEATH(post(1, {1, 2, 7, 7}, {}, record_bytes(rec))),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/main_control/dynamic_global_layer_control",
                                   "dynamic_glb_pooling_layer_ctrl", "[0-9]+",
                                   "pooling_param.stride_h != 0 && pooling_param.stride_w != 0",
                                   "stride_h=2, stride_w=0")
                    .substr(1));
}

// Mode word 2: input 1 takes output 0's plane size and is registered as a
// further output of the layer (here a network output too).
TEST_F(DynamicGlobalMatrixNorm, PoolingModeTwoRegistersInputOne) {
    const std::vector<int32_t> shape = {0, 2, 7, 7};
    pooling_common_spec_t rec = pool2d(2, 2, 0);
    rec.is_avg_pooling = 2;
    DynamicStreamWriter w;
    // Id 2 is listed as a network input and as a network output. The layer's output list below
    // names only kOutId, so the second shape record depends on the controller registering input 1.
    // This is why the test builds its stream by hand instead of calling post.
    w.ids({1, 2}).ids({kOutId, 2}).group_count(1);
    GroupHeader h{};
    h.in_num = 2;
    w.group_header(h).ids({1, 2});
    w.global_layer(1,
                   {{.type = 0, .id = 1, .dtype = QK_DTYPE_FP32, .shape = shape},
                    {.type = 0, .id = 2, .dtype = QK_DTYPE_FP32, .shape = shape}},
                   {{.type = 0, .id = kOutId, .dtype = QK_DTYPE_FP32, .flag = 1}},
                   record_bytes(rec));
    qk_test::put(kStream, w.bytes);
    DynamicPayload p = qk_test::one_region_payload(kShapeArea, kNeuronBase, G + kMem);
    p.stream_addr = kStream;
    p.stream_words = (uint32_t)((w.bytes.size() + 3) / 4);
    p.inputs = {qk_test::payload_input(kIn, QK_DTYPE_FP32, shape),
                qk_test::payload_input(kCoeff[0], QK_DTYPE_FP32, shape)};
    // The second output address is the one input 2 already has, since both are the same tensor.
    p.outputs = {kOut, kCoeff[0]};
    const std::vector<uint8_t> b = p.bytes();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    // Two ten-word records are read in network output order, the second starting at word 10. Each
    // should begin with 4 dims and {0, 2, 3, 3}, as (7 - 2) / 2 + 1 rounds down to 3.
    const std::vector<int32_t> r = qk_test::read_back<int32_t>(kShapeArea, 20);
    EXPECT_EQ(std::vector<int32_t>(r.begin(), r.begin() + 5), (std::vector<int32_t>{4, 0, 2, 3, 3}));
    EXPECT_EQ(std::vector<int32_t>(r.begin() + 10, r.begin() + 15),
              (std::vector<int32_t>{4, 0, 2, 3, 3}));
}

// 3-D pooling takes the record's five extents.
TEST_F(DynamicGlobalMatrixNorm, MaxPooling3d) {
    const std::vector<float> x = ramp(128, 10);
    qk_test::put(kIn, x);
    dyn_pooling3d_global_spec_t rec{};
    const int32_t out[5] = {1, 2, 2, 2, 2};
    // The five output extents are copied over the first words of the record, so this relies on
    // them being its leading fields. They must agree with the window set below: 4 / 2 = 2 along
    // depth, height and width.
    memcpy(&rec, out, sizeof(out));
    for (int i = 0; i < 3; i++) rec.kernel[i] = rec.stride[i] = 2, rec.dilation[i] = 1;
    rec.input_dtype = QK_DTYPE_FP32;
    rec.output_dtype = QK_DTYPE_FP32;
    post(110, {1, 2, 4, 4, 4}, {}, record_bytes(rec));
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{1, 2, 2, 2, 2}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 16);
    for (int c = 0; c < 2; c++)
        for (int d = 0; d < 2; d++)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++) {
                    float m = -1e30f;
                    // Each channel has 64 values, each depth plane 16 and each row 4. Output (0,
                    // 1, 0, 1) is y[5] and covers planes 2 and 3, rows 0 and 1, columns 2 and 3,
                    // starting at x[34].
                    for (int a = 0; a < 2; a++)
                        for (int b = 0; b < 2; b++)
                            for (int e = 0; e < 2; e++)
                                m = std::max(m, x[c * 64 + (2 * d + a) * 16 + (2 * i + b) * 4 +
                                                  2 * j + e]);
                    EXPECT_EQ(y[c * 8 + d * 4 + i * 2 + j], m) << c << d << i << j;
                }
}

// Sequence-first input {T, B, I}: the controller writes T and B into the
// record (the stream's words are wrong on purpose) and output 0 is {T, B, H}.
TEST_F(DynamicGlobalMatrixNorm, LstmSequenceFirst) {
    const qk_test::lstm_case c = qk_test::make_case(2, 3, 4, 5);
    const qk_test::lstm_data d = qk_test::lstm_random(c, 11);
    qk_test::put(kIn, d.X);
    qk_test::put(kCoeff[0], d.H0);
    qk_test::put(kCoeff[1], d.C0);
    qk_test::put(kCoeff[2], d.W);
    qk_test::put(kCoeff[3], d.bias);
    pytorch_lstm_param_t rec{};
    // The bias reaches the layer through this address and not as a stream tensor: the call below
    // lists three coefficient shapes, which take slots 0 to 2.
    rec.bias_global_addr = kCoeff[3];
    rec.buffer_global_addr = kBuffer;
    rec.has_bias = 1;
    rec.output_y = rec.output_yh = rec.output_yc = 1;
    rec.seq_len = 99;
    rec.batch_size = 77;
    rec.dtype = QK_DTYPE_FP16;
    rec.num_layers = 1;
    // The weights are declared as one flat tensor of all their values. Outputs 21 and 22 are
    // placed 64 KiB apart behind output 0 by their own records, and the last check reads output 22
    // from there.
    post(116, {c.T, c.B, c.I}, {{1, c.B, c.H}, {1, c.B, c.H}, {(int32_t)d.W.size()}}, record_bytes(rec),
         QK_DTYPE_FP32,
         {{.type = 0, .id = 21, .dtype = QK_DTYPE_FP32, .addr = kOut + 0x10000},
          {.type = 0, .id = 22, .dtype = QK_DTYPE_FP32, .addr = kOut + 0x20000}});
    EXPECT_EQ(out_shape(), (std::vector<int32_t>{c.T, c.B, c.H}));
    const qk_test::lstm_result ref = qk_test::lstm_reference(c, d);
    const std::vector<float> y = qk_test::read_back<float>(kOut, ref.Y.size());
    for (size_t i = 0; i < y.size(); i++) EXPECT_NEAR(y[i], ref.Y[i], 1e-4) << i;
    const std::vector<float> yc = qk_test::read_back<float>(kOut + 0x20000, ref.YC.size());
    for (size_t i = 0; i < yc.size(); i++) EXPECT_NEAR(yc[i], ref.YC[i], 1e-4) << i;
}

}  // namespace

}  // namespace host_dynamic_global_matrix_norm_end_to_end_test
