// The element-wise global controllers of a dynamic run, end to end: the host
// places a compiled stream of one global group per layer in global memory and
// posts the dynamic-network request through the ring; the firmware unpacks
// the layer's tensor records, the controller takes its parameter block, runs
// the layer and registers its output, and the request writes the output's
// shape record back. Outputs are compared with plain loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "host/dynamic_global_test_util.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_bcbinary.h"
#include "nodechip_cast.h"
#include "nodechip_const_binary.h"
#include "nodechip_constant_fill.h"
#include "nodechip_dequant.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_eltwise.h"
#include "nodechip_lut.h"
#include "nodechip_mulshift_fix8b.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_select_fp.h"
#include "nodechip_where.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_dynamic_global_elementwise_end_to_end_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::InputRecord;
using qk_test::OutputRecord;

// The last initialiser of kLayout, G + 16 MiB, equals G + kMem, and every fixed address below lies
// under it. Raise both together if a region has to grow.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = 0x100000000ull;
// The regions are spaced so that none runs into the next: 192 KiB for the stream before the shape
// area, and 1 MiB for each input. A larger test tensor has to keep within these gaps.
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr uint64_t kIn[3] = {G + 0x200000, G + 0x300000, G + 0x400000};
constexpr uint64_t kOut = G + 0x600000;
constexpr uint64_t kCoeff = G + 0x800000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";
// The hand-written stream in LogicalCodesRegisterFloat names this id as well, so it must stay
// distinct from the ids 1, 2, 30, 50 and 60 used in the tests.
constexpr uint32_t kOutId = 20;

const qk_test::global_run_layout kLayout = {
    {kIn[0], kIn[1], kIn[2]}, {kOut}, kShapeArea, kNeuronBase, G + (16ull << 20), kOutId};

using one_layer = qk_test::one_global_layer;
using qk_test::block;

class DynamicGlobalElementwise : public ::testing::Test {
protected:
    // The device is opened anew for each test. A failed ASSERT here makes gtest skip the test
    // body.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // The switch outlives a test body: ChecksAfterTheLayer leaves it forbidden, and this call
        // restores it before the next test runs in the same process.
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Stream and payload are built from the same layer and layout, so their ids, shapes and
    // addresses agree.
    void post(const one_layer &l) { post_stream(l.stream(kLayout), l.payload(kLayout)); }

    // The payload is taken by value because its stream fields are filled in here. A failed ASSERT
    // returns from this helper only, so the calling test goes on to its own checks.
    void post_stream(const std::vector<uint8_t> &s, DynamicPayload p) {
        qk_test::put(kStream, s);
        p.stream_addr = kStream;
        // The length is counted in 32-bit words and rounded up: 10 bytes give (10 + 3) / 4 = 3
        // words, so a partial last word is still covered.
        p.stream_words = (uint32_t)((s.size() + 3) / 4);
        const std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    // The run, in a child that must die with the status and message.
    void expect_death(const one_layer &l, int status, const std::string &re,
                      bool switch_on = true) {
        // The statement runs in a child process, so its memory writes and its change of the assert
        // switch do not reach the parent. With switch_on true the switch is left as it stands, not
        // turned on.
        EXPECT_EXIT(QK_DEATH({
                        if (!switch_on) forbid_atomic_cmodel_assert();
                        post(l);
                    }),
                    testing::ExitedWithCode(status), re);
    }

    // The output's shape record: dims, then the dims entries.
    std::vector<int32_t> shape_record() { return qk_test::written_shape(kShapeArea); }
};

std::string assert_re(const std::string &func, int line, const std::string &expr,
                      const std::string &info) {
    // The first character of the shared helper's pattern is dropped. The line passed in is that of
    // the check in kPath, so moving code there means updating the numbers in these tests.
    return qk_test::assert_re(kPath, func, std::to_string(line), expr, info).substr(1);
}

// Values are multiples of 1/8 from -12.5 to 12.5, so the small sums and doublings in the tests are
// exact in FP32 and can be compared with ASSERT_EQ. Example: i = 0 with seed 1 gives 11 - 100 =
// -89, then -11.125. The first 201 values do not repeat, since 37 and 201 share no factor.
std::vector<float> floats(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 37 + seed * 11) % 201) - 100) / 8.0f;
    return v;
}

// ---- relu and the frame --------------------------------------------------------------------

TEST_F(DynamicGlobalElementwise, ReluWritesItsOutputAndShape) {
    const std::vector<float> x = floats(120, 1);
    qk_test::put(kIn[0], x);
    // The 120 values fill 2 x 3 x 4 x 5 and have both signs, so both sides of the relu are
    // exercised. With a limit of 0 the positive values are expected back unclamped.
    one_layer l{6, {{QK_DTYPE_FP32, {2, 3, 4, 5}}}, block(relu_spec_t{0.0f})};
    post(l);
    const std::vector<float> y = qk_test::read_back<float>(kOut, 120);
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(y[i], x[i] > 0 ? x[i] : 0.0f) << i;
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 2, 3, 4, 5}));

    // A 0-byte block runs with a zeroed record (no limit).
    qk_test::put(kOut, std::vector<float>(120, -7.0f));
    // Relu cannot produce the -7 just written, so a match with y shows that the second run wrote
    // all 120 elements itself.
    l.params.clear();
    post(l);
    EXPECT_EQ(qk_test::read_back<float>(kOut, 120), y);
}

TEST_F(DynamicGlobalElementwise, FrameEdges) {
    // Five bytes must be more than sizeof(relu_spec_t) for this case to reach the size check. If
    // the record grows, the block has to grow too.
    one_layer l{6, {{QK_DTYPE_FP32, {2, 3}}}, std::vector<uint8_t>(5, 0)};
    expect_death(l, 255,
                 assert_re("dynamic_glb_relu_layer_ctrl", 739,
                           "ctx->layer_param_size <= sizeof(relu_spec_t)", "none."));
    // An input with an extent 0: no layer, the output still described.
    qk_test::put(kOut, std::vector<uint32_t>(4, 0xA5A5A5A5u));
    // The shape {2, 0, 3} holds no elements, so the marker words in the output must survive while
    // the shape record is still written.
    one_layer empty{6, {{QK_DTYPE_FP32, {2, 0, 3}}}, block(relu_spec_t{0.0f})};
    post(empty);
    EXPECT_EQ(qk_test::read_back<uint32_t>(kOut, 4), std::vector<uint32_t>(4, 0xA5A5A5A5u));
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{3, 2, 0, 3}));
}

// ---- binaries ---------------------------------------------------------------------------------

TEST_F(DynamicGlobalElementwise, BroadcastAddAndLogicalTypes) {
    // Shapes align from the right: {3, 1} acts as {1, 3, 1} against {2, 1, 4}, giving {2, 3, 4}.
    // Hence a needs 8 values, b needs 3, and the output has 24.
    const std::vector<float> a = floats(8, 2), b = floats(3, 3);
    qk_test::put(kIn[0], a);
    qk_test::put(kIn[1], b);
    bcbinary_common_spec_t rec = {};
    rec.binary_type = 0;
    one_layer l{31, {{QK_DTYPE_FP32, {2, 1, 4}}, {QK_DTYPE_FP32, {3, 1}}}, block(rec)};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{3, 2, 3, 4}));
    const std::vector<float> y = qk_test::read_back<float>(kOut, 24);
    // Each output index maps back to one element of each input. For n = 1, c = 2, w = 3, y[23]
    // must be a[7] + b[2].
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 3; c++)
            for (int w = 0; w < 4; w++)
                ASSERT_EQ(y[(n * 3 + c) * 4 + w], a[n * 4 + w] + b[c]) << n << c << w;

}

// Logical codes register FP32 and 10007 keeps INT8: a cast reading the
// registered tensor in a second group checks its source type against it.
TEST_F(DynamicGlobalElementwise, LogicalCodesRegisterFloat) {
    // op is the binary code under test, and dtype is the type the following cast must find
    // registered for tensor 30.
    struct logical_case {
        int32_t op, dtype;
    };
    // The stream's output record says INT8 for tensor 30 in both cases, so an FP32 result for
    // 10003 can only come from the controller and not from the record.
    for (const logical_case c :
         {logical_case{10003, QK_DTYPE_FP32}, logical_case{10007, QK_DTYPE_INT8}}) {
        // Each code runs twice: once with the cast naming the registered type, which must succeed,
        // and once with INT16, which neither code registers, so the cast's check must fail.
        for (bool matches : {true, false}) {
            bcbinary_common_spec_t rec = {};
            rec.binary_type = c.op;
            const cast_common_spec_t cast = {matches ? c.dtype : (int32_t)QK_DTYPE_INT16, QK_DTYPE_INT32,
                                             QK_RM_HALF_AWAY_FROM_ZERO};
            DynamicStreamWriter w;
            // Network inputs, network outputs and the group count are written in this order ahead
            // of the two groups.
            w.ids({1, 2}).ids({kOutId}).group_count(2);
            GroupHeader h{};
            // The header counts must match the lists that follow: two input ids and one key.
            h.in_num = 2;
            h.new_num = 1;
            w.group_header(h).ids({1, 2}).keys({DynamicStreamWriter::key(30, 1)});
            // Inputs with an extent 0: the layers are skipped, the types still
            // registered.
            w.global_layer(31,
                           {{.type = 0, .id = 1, .dtype = QK_DTYPE_INT8, .shape = {0, 4}},
                            {.type = 0, .id = 2, .dtype = QK_DTYPE_INT8, .shape = {0, 4}}},
                           {{.type = 0, .id = 30, .dtype = QK_DTYPE_INT8,
                             .addr = kNeuronBase + 0x1000}},
                           block(rec));
            GroupHeader h2{};
            h2.in_num = 1;
            // Group two takes only tensor 30, and its new_num stays 0. The input record below
            // carries dtype 0 and an empty shape, so what the cast works with has to come from the
            // tensor registered by group one.
            w.group_header(h2).ids({30});
            w.global_layer(74, {{.type = 0, .id = 30, .dtype = 0, .shape = {}}},
                           {{.type = 0, .id = kOutId, .dtype = QK_DTYPE_INT32, .flag = 1}},
                           block(cast));
            // This layer serves only to build the payload. Its own stream is never used, but its
            // input shapes must match those written into the stream above.
            one_layer l{0, {{QK_DTYPE_INT8, {0, 4}}, {QK_DTYPE_INT8, {0, 4}}}, {}};
            if (matches) {
                post_stream(w.bytes, l.payload(kLayout));
                // The extents {0, 4} pass from the binary through the cast to the final output,
                // although neither layer computes anything.
                EXPECT_EQ(shape_record(), (std::vector<int32_t>{2, 0, 4})) << c.op;
                continue;
            }
            EXPECT_EXIT(QK_DEATH(post_stream(w.bytes, l.payload(kLayout))), testing::ExitedWithCode(255),
                        assert_re("dynamic_glb_cast_ctrl", 1854,
                                  "glb_spec.common.src_dtype == input_spec->dtype", "none."))
                << c.op;
        }
    }
}

TEST_F(DynamicGlobalElementwise, ConstantOperandCodeAtBytesTwelve) {
    const std::vector<float> x = floats(10, 4);
    qk_test::put(kIn[0], x);
    constbinary_common_spec_t rec = {};
    // Doubling is exact in FP32. The first value shows it: 4 x 11 = 44, (44 - 100) / 8 = -7, so
    // the output starts with -14.
    rec.B_const_val = 2.0f;
    rec.binary_type = 2;  // multiply
    one_layer l{32, {{QK_DTYPE_FP32, {10}}}, block(rec)};
    post(l);
    const std::vector<float> y = qk_test::read_back<float>(kOut, 10);
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(y[i], x[i] * 2.0f) << i;
}

TEST_F(DynamicGlobalElementwise, EltwiseSumOfThreeInputs) {
    const std::vector<float> a = floats(60, 5), b = floats(60, 6), c = floats(60, 7);
    qk_test::put(kIn[0], a);
    qk_test::put(kIn[1], b);
    qk_test::put(kIn[2], c);
    eltwise_global_spec_t rec = {};
    // With op 1 and unit coefficients the result is the plain sum. The first elements are -5.625,
    // -4.25 and -2.875, giving -12.75 exactly, so the order of addition does not matter.
    rec.op = 1;
    rec.coeff[0] = rec.coeff[1] = rec.coeff[2] = 1.0f;
    // This count must agree with the three input records of the layer.
    rec.input_num = 3;
    one_layer l{10,
                {{QK_DTYPE_FP32, {3, 20}}, {QK_DTYPE_FP32, {3, 20}}, {QK_DTYPE_FP32, {3, 20}}},
                block(rec)};
    post(l);
    const std::vector<float> y = qk_test::read_back<float>(kOut, 60);
    for (size_t i = 0; i < 60; i++) ASSERT_EQ(y[i], a[i] + b[i] + c[i]) << i;
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{2, 3, 20}));
}

// ---- casts, lookup, multiply-shift, dequantisation ------------------------------------------

TEST_F(DynamicGlobalElementwise, CastLookupMultiplyShiftAndDequantisation) {
    // Cast FP32 to INT32, half away from zero.
    qk_test::put(kIn[0], std::vector<float>{1.5f, -2.5f, 3.2f, -0.4f});
    // Ties move away from zero, so 1.5 gives 2 and -2.5 gives -3, while 3.2 and -0.4 go to the
    // nearest integers, 3 and 0.
    const cast_common_spec_t cast = {QK_DTYPE_FP32, QK_DTYPE_INT32, QK_RM_HALF_AWAY_FROM_ZERO};
    post(one_layer{74, {{QK_DTYPE_FP32, {4}}}, block(cast)});
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut, 4), (std::vector<int32_t>{2, -3, 3, 0}));

    // Lookup of UINT8 indices in an FP32 table (a coefficient input).
    std::vector<float> table(256);
    // All 256 entries differ and cover each UINT8 index, so a wrong index shows up as a wrong
    // value: index 0 reads -3, index 7 reads 0.5 and index 255 reads 124.5.
    for (int k = 0; k < 256; k++) table[k] = (float)k * 0.5f - 3.0f;
    qk_test::put(kCoeff, table);
    qk_test::put(kIn[0], std::vector<uint8_t>{0, 7, 255, 128, 9});
    one_layer lut{106, {{QK_DTYPE_UINT8, {5}}}, block(dyn_lut_global_param_t{QK_DTYPE_FP32, 0})};
    lut.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_FP32, .shape = {256}, .addr = kCoeff}};
    post(lut);
    EXPECT_EQ(qk_test::read_back<float>(kOut, 5),
              (std::vector<float>{table[0], table[7], table[255], table[128], table[9]}));

    // Multiply-shift: saturate((x x 3) >> 1), half up.
    qk_test::put(kIn[0], std::vector<int8_t>{1, -1, 100, -100, 5});
    // Half up rounds ties towards plus infinity: 3 / 2 = 1.5 gives 2, but -3 / 2 = -1.5 gives -1.
    // The inputs 100 and -100 give 150 and -150, which saturate to 127 and -128.
    const dyn_mulshift_global_param_t ms = {3, 1, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_RM_HALF_UP};
    post(one_layer{24, {{QK_DTYPE_INT8, {5}}}, block(ms)});
    EXPECT_EQ(qk_test::read_back<int8_t>(kOut, 5), (std::vector<int8_t>{2, -1, 127, -128, 8}));

    // Integer dequantisation INT8 to INT32: (x - 2) x 3, and one naming
    // INT16 registers INT16 with input 0's shape.
    qk_test::put(kIn[0], std::vector<int8_t>{10, -10, 2, 0});
    dyn_dequant_int_global_spec_t dq = {};
    // The offset is subtracted before multiplying: (10 - 2) x 3 = 24, (-10 - 2) x 3 = -36 and (0 -
    // 2) x 3 = -6.
    dq.multiplier = 3;
    dq.offset = 2;
    dq.src_dtype = QK_DTYPE_INT8;
    dq.dst_dtype = QK_DTYPE_INT32;
    dq.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    post(one_layer{136, {{QK_DTYPE_INT8, {2, 2}}}, block(dq)});
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut, 4), (std::vector<int32_t>{24, -36, 0, -6}));
    // The INT32 results are still at kOut, but read as INT16 they would start 24, 0, -36, -1. The
    // expected values therefore show that this run wrote a packed INT16 output.
    dq.dst_dtype = QK_DTYPE_INT16;
    post(one_layer{136, {{QK_DTYPE_INT8, {2, 2}}}, block(dq)});
    EXPECT_EQ(qk_test::read_back<int16_t>(kOut, 4), (std::vector<int16_t>{24, -36, 0, -6}));
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{2, 2, 2}));
}

// ---- where and constant fill -------------------------------------------------------------------

TEST_F(DynamicGlobalElementwise, WhereAndConstantFillDescribeEmptyShapes) {
    // The input has no elements, so no position is found and the 0 in the output shape is that
    // count. Order 1 puts it last and order 0 puts it first.
    for (int32_t order : {1, 0}) {
        where_spec_t rec = {};
        rec.order = order;
        // The buffer borrows the kCoeff region, which nothing else in this test uses.
        rec.buffer = kCoeff;
        post(one_layer{92, {{QK_DTYPE_FP32, {3, 0, 2}}}, block(rec)});
        EXPECT_EQ(shape_record(),
                  order ? (std::vector<int32_t>{2, 3, 0}) : (std::vector<int32_t>{2, 0, 3}));
    }
    // An empty shape tensor fills one element and describes dims 0.
    qk_test::put(kOut, std::vector<uint32_t>(2, 0));
    // The fill value is passed and read back as raw 32 bits. The second output word is zeroed
    // beforehand and must stay 0, which shows that exactly one element was filled.
    one_layer fill{61, {}, block(constantfill_common_spec_t{0x40490fdbu, QK_DTYPE_FP32})};
    fill.extra = {{.type = 2, .id = 60, .dtype = QK_DTYPE_INT32, .shape = {0}}};
    post(fill);
    EXPECT_EQ(qk_test::read_back<uint32_t>(kOut, 2), (std::vector<uint32_t>{0x40490fdbu, 0}));
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{0}));
}

// ---- checks after the layer -----------------------------------------------------------------

TEST_F(DynamicGlobalElementwise, ChecksAfterTheLayer) {
    // The block names FP16 as source while the input record is FP32. The input is not filled
    // because only the type check matters.
    const cast_common_spec_t cast = {QK_DTYPE_FP16, QK_DTYPE_INT32, QK_RM_HALF_AWAY_FROM_ZERO};
    expect_death(one_layer{74, {{QK_DTYPE_FP32, {4}}}, block(cast)}, 255,
                 assert_re("dynamic_glb_cast_ctrl", 1854,
                           "glb_spec.common.src_dtype == input_spec->dtype", "none."));
    // The INT8 input leads to an output that is not FP32, which the select controller refuses
    // after the layer.
    const select_common_spec_t sel = {1, 1, 1.0f, 2.0f};
    expect_death(one_layer{29, {{QK_DTYPE_INT8, {4}}}, block(sel)}, 255,
                 assert_re("dynamic_glb_select_ctrl", 2633, "output_spec->dtype == QK_DTYPE_FP32",
                           "fixed need to do\n"));
    // Two inputs are given on purpose: shape inference for this layer accepts exactly one.
    where_spec_t w = {};
    w.buffer = kCoeff;
    expect_death(one_layer{92, {{QK_DTYPE_FP32, {4}}, {QK_DTYPE_FP32, {4}}}, block(w)}, 255,
                 assert_re("where_shape_infer", 2641, "(tensor_info->input_num) == (1)",
                           "tensor_info->input_num=2 vs 1=1"));
    // FP16 elements are 2 bytes, so the type_len == 4 assertion fails. It exits with 233 and an
    // [ERR] line, unlike the 255 of the checks above, because it belongs to the kind the switch
    // controls.
    one_layer fp16{61, {}, block(constantfill_common_spec_t{0x3c00u, QK_DTYPE_FP16})};
    fp16.extra = {{.type = 2, .id = 60, .dtype = QK_DTYPE_INT32, .shape = {0}}};
    expect_death(fp16, 233,
                 qk_test::re_escape("[ERR] " + std::string(kPath) +
                                    ":2432: dynamic_glb_constant_fill_layer_ctrl: Assertion "
                                    "\"type_len == 4\" failed.\n"));
    // With the switch off in this process, the same layer runs past that assertion and still
    // describes dims 0. This has to follow the death case, whose child would otherwise inherit the
    // forbidden state.
    forbid_atomic_cmodel_assert();
    post(fp16);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{0}));
}

TEST_F(DynamicGlobalElementwise, MalformedConstantFillShapes) {
    one_layer nine{61, {}, block(constantfill_common_spec_t{0, QK_DTYPE_FP32})};
    // Nine entries are one more than the limit of 8 dims. The source line is matched with [0-9]+,
    // so this expectation does not depend on where the check stands.
    nine.extra = {{.type = 2, .id = 60, .dtype = QK_DTYPE_INT32, .shape = {9}}};
    expect_death(nine, 255,
                 qk_test::re_escape("ASSERT " + std::string(kPath) +
                                    ": dynamic_glb_constant_fill_layer_ctrl: ") +
                     "[0-9]+" + qk_test::re_escape(": count <= 8\n"));
    // A shape tensor without host data.
    one_layer bare{61, {}, block(constantfill_common_spec_t{0, QK_DTYPE_FP32})};
    // Three entries pass the count limit, so the run gets as far as needing the shape values and
    // stops at the host_data check. The {0} shapes in the tests above need no such data.
    bare.extra = {{.type = 2, .id = 60, .dtype = QK_DTYPE_INT32, .shape = {3}}};
    expect_death(bare, 255,
                 qk_test::re_escape("ASSERT " + std::string(kPath) +
                                    ": dynamic_glb_constant_fill_layer_ctrl: ") +
                     "[0-9]+" + qk_test::re_escape(": host_data != NULL\n"));
}

}  // namespace

}  // namespace host_dynamic_global_elementwise_end_to_end_test
