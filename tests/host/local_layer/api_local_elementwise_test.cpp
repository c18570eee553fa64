// The local entry adaptors of the one-input element-wise layers on the
// local-kernel road: each adaptor on a slice as a local group holds it,
// against plain references, and against its kernel called with the
// arguments it must build where the result alone does not show them (work
// layout, slope address, table length, offsets, types).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_local_elementwise.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_active.h"
#include "nodechip_elementwise.h"
#include "nodechip_move_local.h"
#include "nodechip_requant.h"
#include "nodechip_shift.h"
#include "nodechip_triangularize.h"

namespace host_local_layer_api_local_elementwise_test {

namespace {

using namespace qk_adaptor_test;

// All operands start in lane 0 and lie far enough apart for the small slices here, so a write
// through the wrong address lands in another operand or in unused memory, where a check sees it.
// An operand added here must keep clear of its neighbours and of the range from kWork to kWorkEnd.
constexpr local_addr_t kIn = L(0, 0x0000), kIn1 = L(0, 0x4000), kIn2 = L(0, 0x6000);
constexpr local_addr_t kOut = L(0, 0x8000), kWork = L(0, 0x10000);
// End of the scratch range as an offset inside a lane. The tests pair it with kWork & 0x3ffff,
// which strips the lane part of the address and leaves 0x10000.
constexpr uint32_t kWorkEnd = 0x40000;
constexpr local_addr_t kAbsent = 0xFFFFFFFFu;  // an absent optional operand

using ReluAdaptor = AdaptorRoad;

// Only n_slice 2 and h_slice 5 tell the adaptor that the slice is smaller than the tensor. Taking
// the shape from the spec would give 4 x 3 x 10 x 7 = 840 values instead of 210 and write past the
// output, which changed_outside would report.
TEST_F(ReluAdaptor, UpperLimitOnASlice) {
    // A (4, 3, 10, 7) tensor; the slot holds 2 batches of 5 rows.
    const dim4 s = {2, 3, 5, 7};
    const std::vector<float> x = eighths(210, -4.0f, 4.0f, 7);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {4, 3, 10, 7});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {4, 3, 10, 7});
    const sec_info_t sec = slot(2, 5, 7);
    // A positive limit clamps from above: 3.0 becomes 2.5, while -1.0 still becomes 0.
    const relu_spec_t p = {2.5f};
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_relu_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(got[i], std::min(std::max(x[i], 0.0f), 2.5f)) << i;
}

// A 5-d tensor (2, 3, 4, 5, 6) in a 3-D group: the slot holds 2 batches of
// 2 depths, so the slice is (2 x 2, 3, 5, 6) in local memory.
TEST_F(ReluAdaptor, ThreeDGroupComputesEveryDepthWhileReshapeCopiesTheBatches) {
    // Relu must fold the depths into the batches, 2 x 2 = 4, and compute all 360 values. Reshape
    // takes only n_slice as its batch count, so the same slot gives it 2 x 3 x 5 x 6 = 180 values.
    const dim4 s = {4, 3, 5, 6};
    const std::vector<float> x = eighths(360, -4.0f, 4.0f, 11);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 4, 5, 6});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 4, 5, 6});
    sec_info_t sec = slot(2, 5, 6);
    // The group type makes d_slice count: 2 of the tensor's 4 depths are in the slot. Both fields
    // are set by hand because slot() is given only the batches, rows and columns.
    sec.group_type = 1;
    sec.d_slice = 2;
    // A limit of 0 means no upper limit, not a clamp to 0: the reference below is a plain max with
    // 0.
    const relu_spec_t p = {0.0f};
    Case relu{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    relu.kernel = [&] { api_relu_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(relu));
    const std::vector<float> got = relu.out().as<float>();
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], std::max(x[i], 0.0f)) << i;

    const reshape_spec_t r{};
    Case copy{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    copy.kernel = [&] { api_reshape_local(&sec, &in, &out, &r); };
    ASSERT_TRUE(run(copy));
    EXPECT_EQ(copy.changed_outside, 0u) << copy.first_changed;
    // The first n_slice batches are copied, the other two keep the pattern.
    const size_t half = x.size() / 2 * 4;
    const std::vector<uint8_t> &bytes = copy.out().bytes;
    // Both cases are built from the same x, so relu's input bytes serve as the reference for the
    // copy. The boundary is 360 / 2 * 4 = 720 bytes.
    EXPECT_EQ(0, memcmp(bytes.data(), relu.inputs[0].bytes.data(), half));
    for (size_t i = half; i < bytes.size(); i++) ASSERT_EQ(bytes[i], kPattern) << i;
}

using ActiveAdaptor = AdaptorRoad;

// The values alone would not show which work layout was used, so the adaptor run is first held
// against the direct kernel call and then against the C library's functions.
TEST_F(ActiveAdaptor, TanhAndSigmoidWithTheCompactWorkLayout) {
    const dim4 s = {2, 3, 4, 5};
    const std::vector<float> x = pseudo_values(120, -4.0f, 4.0f, 3);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {6, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {6, 3, 4, 5});
    const sec_info_t sec = slot(2, 4, 5);
    for (int type : {(int)ACTIVE_TANH, (int)ACTIVE_SIGMOID}) {
        // A fresh zeroed record for each type; only the fields set here differ from zero.
        active_local_param_t p{};
        p.active_type = (uint32_t)type;
        p.buffer_addr = kWork;
        Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        // Eight zero coefficients for the direct call. The tanh and sigmoid references below
        // depend on no coefficient.
        float coef[8] = {};
        // The compact per-batch layout is the kernel's flag 1.
        const Case c = same_as_direct(
            base, [&] { api_active_local(&sec, &in, &out, &p); },
            [&] { nodechip_active_local(kIn, kOut, kWork, &s, DT_FP32, type, 1, coef); },
            "type " + std::to_string(type));
        const std::vector<float> got = c.out().as<float>();
        for (size_t i = 0; i < x.size(); i++) {
            const double want = type == ACTIVE_TANH ? std::tanh((double)x[i])
                                                    : 1.0 / (1.0 + std::exp(-(double)x[i]));
            // The kernel approximates these functions, so a tolerance replaces equality. Both
            // results stay within -1 to 1, where 2e-6 is about 33 float steps just below 1.
            ASSERT_NEAR(got[i], want, 2e-6) << type << " at " << i;
        }
    }
}

using PreluAdaptor = AdaptorRoad;

// With the shared flag at 0 the slopes must come from the tensor at kIn1, one for each channel,
// and the limit applies after the slope.
TEST_F(PreluAdaptor, FloatPerChannelSlope) {
    const dim4 s = {2, 3, 4, 5}, sl = {1, 3, 1, 1};
    const std::vector<float> x = eighths(120, -4.0f, 4.0f, 5), slope = {0.5f, 0.25f, 2.0f};
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {2, 3, 8, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 8, 5});
    const sec_info_t sec = slot(2, 4, 5);
    // The shared slope 9.0 is a decoy: with the flag at 0 it must not be used, and any negative
    // input multiplied by it would miss the reference. The second value, 3.0, is the upper limit.
    const prelu_spec_t p = {9.0f, 3.0f, 0, 0, 0};
    Case c{{fp_input(kIn, s, DT_FP32, x), fp_input(kIn1, sl, DT_FP32, slope)},
           {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_prelu_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < x.size(); i++) {
        // A channel holds 4 x 5 = 20 values, so i / 20 counts channels across batches and % 3
        // starts again with each batch. Index 45 gives channel 2 with slope 2.0; index 65 gives 3
        // % 3 = 0, slope 0.5 in the second batch. The slopes are powers of two, so the products
        // are exact and can be compared with equality.
        const float v = x[i] > 0 ? x[i] : x[i] * slope[(i / 20) % 3];
        ASSERT_EQ(got[i], std::min(v, 3.0f)) << i;
    }
}

// The slope tensor is present and filled with 4.0, while the record asks for the shared slope
// 0.125. An input of -2 must give -0.25; reading the tensor would give -8.
TEST_F(PreluAdaptor, ChannelSharedIgnoresAnExistingSlopeTensor) {
    const dim4 s = {1, 3, 4, 5}, sl = {1, 3, 1, 1};
    const std::vector<float> x = eighths(60, -4.0f, 4.0f, 9);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const prelu_spec_t p = {0.125f, 0.0f, 1, 0, 0};
    Case base{{fp_input(kIn, s, DT_FP32, x), fp_input(kIn1, sl, DT_FP32, {4.0f, 4.0f, 4.0f})},
              {output(kOut, s, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_prelu_local(&sec, ins, &out, &p); },
        [&] {
            // The direct call passes kAbsent as the slope address, so the adaptor must drop the
            // address of the existing tensor, not just set the shared flag. The limit of 0 leaves
            // positive values unbounded.
            nodechip_prelu_local(kIn, kOut, kAbsent, 1, 3, 4, 0.125f, 0.0f, 5, 1,
                                 DT_FP32);
        });
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(got[i], x[i] > 0 ? x[i] : x[i] * 0.125f) << i;
}

// The fixed-point kernel takes integers, so the record's float slope and limit lose their
// fraction: 6.9 becomes 6 and 90.7 becomes 90, where rounding would give 7 and 91.
TEST_F(PreluAdaptor, Int8TruncatesTheSlopeAndTheLimit) {
    const dim4 s = {1, 3, 4, 5}, sl = {1, 3, 1, 1};
    std::vector<int8_t> x(60), slope = {3, 5, 7};
    // Gives 60 different values from -100 to 99 with no zero among them. Index 27 gives 999 % 200
    // - 100 = 99, which is above the limit of 90, so the clamp is really exercised.
    for (int i = 0; i < 60; i++) x[i] = (int8_t)((i * 37) % 200 - 100);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_INT8, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // A shift of INT32_MIN is read by its low 8 bits negated: 0, the same
    // commands as a shift of 0.
    for (uint32_t shared : {0u, 1u}) {
        for (const int32_t shift : {2, INT32_MIN}) {
            const int used = shift == 2 ? 2 : 0;
            // In order: slope, limit, shared flag, shift and rounding code. The per-channel runs
            // ignore the 6.9 and the shared runs ignore the tensor {3, 5, 7}.
            const prelu_spec_t p = {6.9f, 90.7f, shared, shift, QK_RM_HALF_UP};
            Case base{{input(kIn, s, DT_INT8, x), input(kIn1, sl, DT_INT8, slope)},
                      {output(kOut, s, DT_INT8)}};
            const Case c = same_as_direct(
                base, [&] { api_prelu_local(&sec, ins, &out, &p); },
                [&] {
                    // The truncated 6 and 90 are what the adaptor must hand over. The slope
                    // address follows the flag: kAbsent when shared, kIn1 when there is one slope
                    // per channel.
                    nodechip_prelu_fix8b_local(kIn, kOut, shared ? kAbsent : kIn1, 1, 3, 4,
                                               5, (int)shared, 6, used, 90, RM_HALF_UP, DT_INT8);
                },
                (shared ? "shared, shift " : "per channel, shift ") + std::to_string(shift));
            // Positive values pass, up to the limit.
            const std::vector<int8_t> got = c.out().as<int8_t>();
            for (size_t i = 0; i < x.size(); i++) {
                // Only positive inputs get a plain reference here, such as 85 staying 85 and 99
                // becoming 90. The scaled and shifted negative values rest on the comparison with
                // the direct call.
                if (x[i] > 0) {
                    ASSERT_EQ(got[i], std::min<int>(x[i], 90)) << i;
                }
            }
        }
    }
}

using ClipCastFillAdaptor = AdaptorRoad;

// The bounds are floats in the record but must be applied to FP16 data. Both -1.5 and 2.25 are
// exact in FP16, so a clipped value can be compared with equality. The slot takes 2 of the 3
// batches.
TEST_F(ClipCastFillAdaptor, ClipOfAFloat16Slice) {
    const dim4 s = {2, 3, 4, 5};
    const std::vector<float> x = eighths(120, -4.0f, 4.0f, 13);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP16, {3, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP16, {3, 3, 4, 5});
    const sec_info_t sec = slot(2, 4, 5);
    const clip_spec_t p = {-1.5f, 2.25f, 0, 0.0f};
    Case c{{fp_input(kIn, s, DT_FP16, x)}, {output(kOut, s, DT_FP16)}};
    c.kernel = [&] { api_clip_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(fp_at(c.out(), i), std::min(std::max(x[i], -1.5f), 2.25f)) << i;
}

// Source and destination types come from the record, which differs from the specs on purpose.
// Going by the INT8 specs would treat each element as one byte instead of reading four and writing
// two.
TEST_F(ClipCastFillAdaptor, CastTakesTheRecordsTypesNotTheSpecs) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<float> x = pseudo_values(60, -100.0f, 100.0f, 17);
    // The spec says INT8; the record says FP32 to FP16.
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const cast_local_param_t p = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_RM_HALF_TO_EVEN, 0};
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP16)}};
    c.kernel = [&] { api_cast_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<uint16_t> got = c.out().as<uint16_t>();
    // Compares the 16-bit patterns, not the values, so a rounding difference in the last bit fails
    // the test.
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], conv_test::f16_of(x[i])) << i;
}

// A fill reads no tensor, so the case has no inputs although the adaptor still takes an input
// spec. The slice is 2 of 5 batches and 4 of 9 rows; filling the spec's shape would write past the
// output.
TEST_F(ClipCastFillAdaptor, ConstantFillOfTheSlice) {
    const dim4 s = {2, 3, 4, 5};
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {5, 3, 9, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {5, 3, 9, 5});
    const sec_info_t sec = slot(2, 4, 5);
    // The record carries the fill value as raw bits next to its type, hence the conversion of
    // -2.75 to its bit pattern instead of a numeric cast, which would lose the value.
    const constant_fill_local_param_t p = {conv_test::fbits(-2.75f), QK_DTYPE_FP32};
    Case c{{}, {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_constant_fill_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (float v : c.out().as<float>()) ASSERT_EQ(v, -2.75f);
}

using LutAdaptor = AdaptorRoad;

// The record holds no table length, so the adaptor must derive it by multiplying all dimensions of
// input 1.
TEST_F(LutAdaptor, TableLengthIsTheVolumeOfInput1) {
    const dim4 s = {1, 3, 4, 5};
    // The table sits 0x1000 bytes below kWorkEnd, away from the index tensor and the output.
    const local_addr_t table = L(0, 0x3f000);
    std::vector<uint8_t> idx(60), tab(256);
    // The factor 53 is odd, so the 60 indices are all different, and many are above 127: index 4
    // gives 223, which would go wrong if read as signed.
    for (int i = 0; i < 60; i++) idx[i] = (uint8_t)((i * 53 + 11) % 256);
    // A reversed table makes the lookup visible: index value 11 must give 244, and a plain copy of
    // the indices would fail.
    for (int k = 0; k < 256; k++) tab[k] = (uint8_t)(255 - k);
    const tensor_spec_t out = spec(kOut, QK_DTYPE_UINT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const dyn_lut_local_param_t p = {QK_DTYPE_UINT8, 0, kWork};
    for (bool flat : {true, false}) {
        // Both table shapes hold 256 entries, 1 x 256 and 2 x 2 x 64. Taking only the last
        // dimension would pass 64 for the second shape and differ from the direct call.
        const tensor_spec_t ins[2] = {
            spec(kIn, QK_DTYPE_UINT8, {1, 3, 4, 5}),
            flat ? spec(table, QK_DTYPE_UINT8, {1, 256}) : spec(table, QK_DTYPE_UINT8, {2, 2, 64})};
        Case base{{input(kIn, s, DT_UINT8, idx), input(table, {1, 1, 1, 256}, DT_UINT8, tab)},
                  {output(kOut, s, DT_UINT8)}};
        // The first range is the table's 256 bytes, 0x3f000 to 0x3f100. The second is the scratch
        // area from 0x10000 up to kWorkEnd, which also spans the table.
        base.work = {{0x3f000, 0x3f100}, {kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_lut_local(&sec, ins, &out, &p); },
            [&] {
                nodechip_lut_local(kIn, table, kOut, kWork, &s, 256, DT_UINT8, DT_UINT8,
                                   DT_UINT8, false);
            },
            flat ? "(1, 256)" : "(2, 2, 64)");
        const std::vector<uint8_t> got = c.out().as<uint8_t>();
        for (size_t i = 0; i < idx.size(); i++) ASSERT_EQ(got[i], tab[idx[i]]) << i;
    }
}

using MulshiftAdaptor = AdaptorRoad;

// The product is rounded half away from zero and saturated to INT8. With shift 1, -31 x 3 = -93
// gives -46.5 and becomes -47. With shift 0, -60 x 3 = -180 does not fit and becomes -128, so the
// second round of the loop covers the saturation.
TEST_F(MulshiftAdaptor, MultiplyAndShift) {
    const dim4 s = {1, 3, 4, 5};
    std::vector<int8_t> x(60);
    for (int i = 0; i < 60; i++) x[i] = (int8_t)((i * 29) % 120 - 60);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // A shift of INT32_MIN is read as the shift field holds it, its low 8
    // bits negated: 0, the same commands as a shift of 0.
    for (const int32_t shift : {1, INT32_MIN}) {
        const int used = shift == 1 ? 1 : 0;
        const dyn_mulshift_local_param_t p = {3, shift, QK_DTYPE_INT8, QK_DTYPE_INT8,
                                              QK_RM_HALF_AWAY_FROM_ZERO, kWork};
        Case base{{input(kIn, s, DT_INT8, x)}, {output(kOut, s, DT_INT8)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_mulshift_local(&sec, &in, &out, &p); },
            [&] {
                // The work address comes before the output address in this call. A swap would put
                // the result in the scratch range.
                nodechip_mulshift_fix8b_local(kIn, kWork, kOut, &s, 3, used, DT_INT8, DT_INT8,
                                              DT_INT8, RM_HALF_AWAY_FROM_ZERO);
            },
            std::to_string(shift));
        const std::vector<int8_t> got = c.out().as<int8_t>();
        for (size_t i = 0; i < x.size(); i++)
            ASSERT_EQ(got[i], sat(half_away(x[i] * 3, used), DT_INT8)) << shift << " " << i;
    }
}

using SelectAdaptor = AdaptorRoad;

// The first operand is a constant, so it needs no tensor, yet the second operand keeps its place
// at input 1 and does not move to input 2.
TEST_F(SelectAdaptor, ConstantFirstAndTensorSecondReadsInput1) {
    const dim4 s = {1, 3, 4, 5};
    std::vector<float> cond(60);
    for (int i = 0; i < 60; i++) cond[i] = (i % 3 == 0) ? 1.0f : 0.0f;
    const std::vector<float> second = eighths(60, -8.0f, 8.0f, 23);
    // The decoy value 99 lies outside the range -8 to 8 of the real operand, so a read of input 2
    // shows at the first element with a zero condition.
    const std::vector<float> decoy(60, 99.0f);
    // Input 2 exists but is not the second operand.
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_FP32, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 3, 4, 5}),
                                  spec(kIn2, QK_DTYPE_FP32, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // The flags say constant for the first operand and tensor for the second. The values follow in
    // the same order, and the second, 0.0, must stay unused.
    const select_common_spec_t p = {1, 0, 2.5f, 0.0f};
    Case c{{fp_input(kIn, s, DT_FP32, cond), fp_input(kIn1, s, DT_FP32, second),
            fp_input(kIn2, s, DT_FP32, decoy)},
           {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_select_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < cond.size(); i++)
        ASSERT_EQ(got[i], cond[i] != 0.0f ? 2.5f : second[i]) << i;
}

using TriangularizeAdaptor = AdaptorRoad;

// The kernel needs to know where the slice starts in the whole matrix, since its local columns 0
// to 9 are columns 8 to 17 of the 30. There is no plain reference here: the whole check is the
// comparison inside same_as_direct.
TEST_F(TriangularizeAdaptor, SliceOffsetsArePassedOn) {
    // Matrix rows are the c dimension, columns the h dimension of the slice.
    const dim4 s = {1, 6, 10, 1};
    const std::vector<float> x = eighths(60, 1.0f, 9.0f, 29);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 6, 30});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 6, 30});
    sec_info_t sec = slot(1, 10, 1);
    sec.is_h_split = 1;
    // The two offsets differ from each other, 8 and 3, so passing them in the wrong order cannot
    // go unnoticed.
    sec.h_idx = 8;
    sec.w_idx = 3;
    const triangularize_local_spec_t p = {1, 2, kWork};
    Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    same_as_direct(base, [&] { api_triangularize_local(&sec, &in, &out, &p); },
                   [&] { nodechip_triangularize_local(kIn, kOut, kWork, &s, 1, 2, 8, 3, DT_FP32); });
}

using UpsampleAdaptor = AdaptorRoad;

// The output height must follow the slice, 3 x 2 = 6, not the tensor's 18. The indexing leaves out
// the batch because there is only one: the last output, channel 1, row 5, column 7, is element 95
// and comes from input element (3 + 2) * 4 + 3 = 23.
TEST_F(UpsampleAdaptor, ByTwo) {
    const dim4 s = {1, 2, 3, 4}, o = {1, 2, 6, 8};
    const std::vector<float> x = eighths(24, -4.0f, 4.0f, 31);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 9, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 18, 8});
    const sec_info_t sec = slot(1, 3, 4);
    const upsample_spec_t p = {2, 0};
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, o, DT_FP32)}};
    c.kernel = [&] { api_upsample_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    for (int ch = 0; ch < 2; ch++)
        for (int h = 0; h < 6; h++)
            for (int w = 0; w < 8; w++)
                ASSERT_EQ(got[(ch * 6 + h) * 8 + w], x[(ch * 3 + h / 2) * 4 + w / 2])
                    << ch << " " << h << " " << w;
}

// ---- refusals --------------------------------------------------------------------------

using ElementwiseAdaptorDeathTest = AdaptorRoad;

// The adaptor has no INT8 path and must refuse before issuing any command. EXPECT_EXIT runs the
// case in a child process, so the parent still has it unrun and can try it again with the switch
// off.
TEST_F(ElementwiseAdaptorDeathTest, ClipOfInt8) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const clip_spec_t p = {-1.0f, 1.0f, 0, 0.0f};
    Case c{{input(kIn, s, DT_INT8, std::vector<int8_t>(60, -7))}, {output(kOut, s, DT_INT8)}};
    c.kernel = [&] { api_clip_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/api_clip_local",
                                    "api_clip_local", "15", "0")
                    .substr(1));
    // Without the switch no kernel runs: the output lanes keep the pattern.
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    // Shows that the adaptor left without calling a kernel, which is stronger than an unchanged
    // output alone.
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
}

// The specs carry the unknown code 11 while the memory holds FP32 data. That lets one case check
// both the refusal and the fallback, where the result must be a correct FP32 relu.
TEST_F(ElementwiseAdaptorDeathTest, UnknownTypeCode) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t in = spec(kIn, 11, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, 11, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const relu_spec_t p = {0.0f};
    const std::vector<float> x = eighths(60, -4.0f, 4.0f, 37);
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_relu_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
    // Without the switch the kernel receives DT_FP32.
    forbid_atomic_cmodel_assert();
    // The adaptor call already stored in the case is reused, so both halves of the test run the
    // same call.
    const Case r = same_as_direct(c, c.kernel,
                                  [&] { nodechip_relu_local(kIn, kOut, 1, 3, 4, 5, 0.0f, DT_FP32); });
    const std::vector<float> got = r.out().as<float>();
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], std::max(x[i], 0.0f)) << i;
}

// With two unknown codes in one call, the refusal that appears tells which conversion ran first.
// Converting the types first would report tpu_type_convert instead, as in the test above.
TEST_F(ElementwiseAdaptorDeathTest, MulshiftConvertsTheRoundingCodeFirst) {
    const tensor_spec_t in = spec(kIn, 11, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // Both the rounding code 4 and the type code 11 are unknown.
    const dyn_mulshift_local_param_t p = {3, 1, QK_DTYPE_INT8, QK_DTYPE_INT8, 4, kWork};
    // No tensors are needed, because the call has to end at the code conversion, before any data
    // is used.
    Case c{{}, {}};
    c.kernel = [&] { api_mulshift_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56", "0")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_api_local_elementwise_test
