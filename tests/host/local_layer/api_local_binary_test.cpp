// The local entry adaptors of the binary layers on the local-kernel road:
// broadcast and constant operands, the binary operation with shift, and the
// eltwise fold over per-input slice windows, against plain references and
// against their kernels called with the arguments they must build.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "api_local_binary.h"
#include "common/death_helpers.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_binary.h"
#include "nodechip_shift.h"

namespace host_local_layer_api_local_binary_test {

namespace {

using namespace qk_adaptor_test;

// The operands sit 0x2000 bytes apart, and the result starts 0x4000 after the third. A test with
// larger tiles must keep each operand within its gap.
constexpr local_addr_t kA = L(0, 0x0000), kB = L(0, 0x2000), kC = L(0, 0x4000);
constexpr local_addr_t kR = L(0, 0x8000), kWork = L(0, 0x10000);
// End offset of the work window, one past the 18-bit range that the mask on kWork keeps.
constexpr uint32_t kWorkEnd = 0x40000;

std::vector<int8_t> bytes_i8(size_t count, int seed) {
    std::vector<int8_t> v(count);
    // The unsigned remainder wraps the ramp into 0 .. 255 and the subtraction shifts it to the
    // int8 range. With seed 37, element 0 is 11 - 128 = -117, element 4 is 159 - 128 = 31, and
    // element 7 wraps from 270 to 14, giving -114. An odd seed gives 256 distinct values before it
    // repeats.
    for (size_t i = 0; i < count; i++) v[i] = (int8_t)((i * seed + 11) % 256 - 128);
    return v;
}

// ---- broadcast binary ------------------------------------------------------------------

using BcbinaryAdaptor = AdaptorRoad;

TEST_F(BcbinaryAdaptor, Fp32BiasKeepsItsSliceShape) {
    // Input (2, 3, 10, 7) sliced to (2, 3, 5, 7); B (1, 3, 1, 1) stays (1, 3, 1, 1).
    const dim4 s = {2, 3, 5, 7}, bs = {1, 3, 1, 1};
    const std::vector<float> a = eighths(210, -8.0f, 8.0f, 3), b = {0.5f, -1.25f, 3.0f};
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_FP32, {2, 3, 10, 7}),
                                  spec(kB, QK_DTYPE_FP32, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {2, 3, 10, 7});
    // The slot gives the n, h and w extents of the slice; the channel count comes from the specs.
    const sec_info_t sec = slot(2, 5, 7);
    bcbinary_local_param_t p{};
    p.common.binary_type = BINARY_ADD;
    Case c{{fp_input(kA, s, DT_FP32, a), fp_input(kB, bs, DT_FP32, b)}, {output(kR, s, DT_FP32)}};
    c.kernel = [&] { api_bcbinary_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    // A channel holds 5 x 7 = 35 values, so i / 35 counts channels over both batches and % 3 picks
    // the bias. Element 40 uses b[1], and element 105, the first of batch 1, uses b[0] again.
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(got[i], a[i] + b[(i / 35) % 3]) << i;
}

TEST_F(BcbinaryAdaptor, Int8WithMultipliersUnderBothNames) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> a = bytes_i8(60, 37), b = bytes_i8(60, 53);
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kB, QK_DTYPE_INT8, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    bcbinary_local_param_t p{};
    // Add with the clamp switched on at an upper limit of 100.9, multipliers 3 and 5, and no
    // shifts. The direct call below gets 100 for the limit, so the adaptor must truncate it for
    // integer types rather than round it to 101.
    p.common = {BINARY_ADD, 1, 100.9f, 3, 5, 0, 0, kWork};
    // Both exported names go through the same comparison, so callers of either one get the same
    // behaviour.
    for (auto entry : {api_bcbinary_local, api_eltbinary_local}) {
        Case base{{input(kA, s, DT_INT8, a), input(kB, s, DT_INT8, b)}, {output(kR, s, DT_INT8)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        // Runs the adaptor and the kernel on the same starting data and requires them to agree,
        // which pins the arguments that the adaptor builds. The reference loop afterwards checks
        // that the agreed result is also the right one.
        const Case c = same_as_direct(
            base, [&] { entry(&sec, ins, &out, &p); },
            [&] {
                nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &s, &s, 0, 0, 3, 5, BINARY_ADD,
                                              DT_INT8, DT_INT8, DT_INT8, 0, 0, 1, 100);
            });
        const std::vector<int8_t> got = c.out().as<int8_t>();
        for (size_t i = 0; i < a.size(); i++) {
            // Saturation to int8 comes first, then the clamp to 0 .. 100. Element 4 has a = 31 and
            // b = 95: 93 + 475 = 568 saturates to 127 and is clamped to 100. Element 0 gives -936,
            // then -128, then 0.
            const int64_t want = std::min<int64_t>(std::max<int64_t>(sat(a[i] * 3 + b[i] * 5, DT_INT8), 0), 100);
            ASSERT_EQ(got[i], want) << i;
        }
    }
    // One function exported under both names.
    void *elt = dlsym(RTLD_DEFAULT, "api_eltbinary_local");
    // Needed before the equality: if neither name were exported, both lookups would return null
    // and compare equal.
    EXPECT_NE(elt, nullptr);
    EXPECT_EQ(elt, dlsym(RTLD_DEFAULT, "api_bcbinary_local"));
}

// ---- tensor-constant and shift -----------------------------------------------------------

using ConstbinaryAdaptor = AdaptorRoad;

TEST_F(ConstbinaryAdaptor, Int8ConstantIsTruncated) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> a = bytes_i8(60, 29);
    const tensor_spec_t in = spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // The constant is a float even though its type field says INT8. Truncation toward zero turns
    // -3.7 into the -3 of the direct call; rounding or flooring would give -4. Multiplier 1 and
    // shift 0 leave the tensor side unscaled.
    const constbinary_local_param_t p = {-3.7f, QK_DTYPE_INT8, BINARY_ADD, 0, 0, 0.0f, 1, 0, kWork};
    Case base{{input(kA, s, DT_INT8, a)}, {output(kR, s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const Case c = same_as_direct(
        base, [&] { api_constbinary_local(&sec, &in, &out, &p); },
        [&] {
            nodechip_const_binary_fix8b_local(kA, kR, kWork, &s, 0, 1, -3, 0, BINARY_ADD, DT_INT8,
                                              DT_INT8, DT_INT8, 0, 0);
        });
    const std::vector<int8_t> got = c.out().as<int8_t>();
    // Saturation matters for this data: element 35 is -126, and -126 - 3 = -129 has to be stored
    // as -128.
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(got[i], sat(a[i] - 3, DT_INT8)) << i;
}

TEST_F(ConstbinaryAdaptor, FloatSubtractionFromTheConstant) {
    const dim4 s = {2, 3, 4, 5};
    const std::vector<float> a = eighths(120, -8.0f, 8.0f, 41);
    // The spec has four batches but the slot asks for two, so the adaptor must take n from the
    // slot. Only the slice's 120 values are in memory.
    const tensor_spec_t in = spec(kA, QK_DTYPE_FP32, {4, 3, 4, 5});
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {4, 3, 4, 5});
    const sec_info_t sec = slot(2, 4, 5);
    // The 1 after the operation reverses the operands, so the result is the constant minus the
    // tensor: an element of 2.0 gives -0.5, not 0.5. The buffer address is 0 and the case declares
    // no work window, so this path has to manage without work memory.
    const constbinary_local_param_t p = {1.5f, QK_DTYPE_FP32, BINARY_SUB, 1, 0, 0.0f, 0, 0, 0};
    Case c{{fp_input(kA, s, DT_FP32, a)}, {output(kR, s, DT_FP32)}};
    c.kernel = [&] { api_constbinary_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(got[i], 1.5f - a[i]) << i;
}

using BinaryShiftAdaptor = AdaptorRoad;

TEST_F(BinaryShiftAdaptor, ConstantBTypeFollowsItsRange) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> a = bytes_i8(60, 31);
    const tensor_spec_t in = spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT16, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // Pairs a constant with the type that the adaptor must choose for it. 200 is taken as UINT16
    // although eight unsigned bits could hold it, a negative value as INT8 and 0 as UINT8.
    struct Row {
        int32_t value;
        data_type_t b_dtype;
    };
    for (const Row r : {Row{200, DT_UINT16}, Row{-1, DT_INT8}, Row{0, DT_UINT8}}) {
        // Cleared for each row, so every field not set below, shifts included, is zero.
        binaryshift_local_spec_t p{};
        p.binary_type = 0;  // add
        p.b_is_const = 1;
        p.b_const_val = r.value;
        p.round_mode = QK_RM_HALF_UP;
        p.buffer_addr = kWork;
        // An INT16 output keeps the sums clear of saturation: they lie between -128 - 1 = -129 and
        // 127 + 200 = 327, which lets the reference be a plain addition.
        Case base{{input(kA, s, DT_INT8, a)}, {output(kR, s, DT_INT16)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_binary_shift_local(&sec, &in, &out, &p); },
            [&] {
                // The constant form passes address 0 for B and gives A's shape in B's place; the
                // value itself travels as an argument.
                nodechip_binary_shift_local(kA, 0, kR, kWork, &s, &s, 0, 0, 1, r.value, 0, 0, 0,
                                            DT_INT8, r.b_dtype, DT_INT16, RM_HALF_UP, false);
            },
            "B " + std::to_string(r.value));
        const std::vector<int16_t> got = c.out().as<int16_t>();
        for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(got[i], a[i] + r.value) << i;
    }
}

TEST_F(BinaryShiftAdaptor, TensorBWithItsOwnShape) {
    // B has one row that serves all four rows of the slice. Its spec has h = 1 while A's has 8, so
    // the adaptor may cut only A to the slot's height.
    const dim4 s = {1, 3, 4, 5}, bs = {1, 3, 1, 5};
    const std::vector<int8_t> a = bytes_i8(60, 17), b = bytes_i8(15, 23);
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_INT8, {1, 3, 8, 5}),
                                  spec(kB, QK_DTYPE_INT8, {1, 3, 1, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT16, {1, 3, 8, 5});
    const sec_info_t sec = slot(1, 4, 5);
    binaryshift_local_spec_t p{};
    p.binary_type = 1;  // subtract, reversed: B - A
    // With the reversal set, the kernel computes B - A. The direct call carries the same flag and
    // keeps A and B in their places instead of swapping the addresses.
    p.inversed = 1;
    p.round_mode = QK_RM_HALF_UP;
    p.buffer_addr = kWork;
    Case base{{input(kA, s, DT_INT8, a), input(kB, bs, DT_INT8, b)}, {output(kR, s, DT_INT16)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const Case c = same_as_direct(
        base, [&] { api_binary_shift_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_binary_shift_local(kA, kB, kR, kWork, &s, &bs, 1, 0, 0, 0, 0, 0, 1, DT_INT8,
                                        DT_INT8, DT_INT16, RM_HALF_UP, false);
        });
    const std::vector<int16_t> got = c.out().as<int16_t>();
    // A channel of A has 4 x 5 = 20 values and one of B has 5, so i / 20 is the channel and i % 5
    // the column. Element 27 is channel 1, column 2, and reads b[1 * 5 + 2] = b[7]. The difference
    // lies within -255 .. 255 and fits INT16.
    for (size_t i = 0; i < a.size(); i++)
        ASSERT_EQ(got[i], b[(i / 20) * 5 + i % 5] - a[i]) << i;
}

// ---- eltwise ---------------------------------------------------------------------------

// One window for every input.
eltwise_local_param_t window(int inputs, int h_idx, int h_slice, int w_idx, int w_slice, int top,
                             int bottom) {
    // Starts from zeros, so the entries beyond the given input count, and all coefficients,
    // multipliers and shifts, stay 0. A test sets those it needs afterwards.
    eltwise_local_param_t p{};
    for (int i = 0; i < inputs; i++) {
        // The row at which the slice begins in the full tensor; it may be negative when the slice
        // starts in the padding above row 0.
        p.h_idx[i] = h_idx;
        p.h_slice[i] = h_slice;
        p.w_idx[i] = w_idx;
        p.w_slice[i] = w_slice;
        // Rows at the two ends of the slice that the sum must skip. The slice height less both of
        // them has to equal the height in the slot.
        p.top_unused[i] = top;
        p.bottom_unused[i] = bottom;
    }
    p.spec.buffer_addr = kWork;
    p.spec.input_num = inputs;
    p.spec.op_code = ELTWISE_SUM;
    return p;
}

using EltwiseAdaptor = AdaptorRoad;

// Three FP32 inputs of (1, 3, 8, 6); the slot's window is rows 2 .. 5 of
// which the first and the last are not used: the kernel sums rows 3 and 4.
TEST_F(EltwiseAdaptor, ThreeInputsWithUnusedRowsAtTopAndBottom) {
    // Four rows per channel are in memory but only two are produced, so input and output have
    // different layouts and their indices must be worked out separately.
    const dim4 mem = {1, 3, 4, 6}, o = {1, 3, 2, 6};
    std::vector<std::vector<float>> v(3);
    // A different seed for each input, so that swapping two inputs or their coefficients changes
    // the result.
    for (int k = 0; k < 3; k++) v[k] = eighths(72, -8.0f, 8.0f, 5 + 2 * k);
    const local_addr_t at[3] = {kA, kB, kC};
    tensor_spec_t ins[3];
    for (int k = 0; k < 3; k++) ins[k] = spec(at[k], QK_DTYPE_FP32, {1, 3, 8, 6});
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {1, 3, 8, 6});
    const sec_info_t sec = slot(1, 2, 6);
    // Four rows starting at row 2, less one at the top and one at the bottom, leaves the two rows
    // that the slot asks for.
    eltwise_local_param_t p = window(3, 2, 4, 0, 6, 1, 1);
    const float coef[3] = {2.0f, -1.0f, 0.5f};
    memcpy(p.spec.coeff, coef, sizeof(coef));
    Case base{{fp_input(kA, mem, DT_FP32, v[0], true), fp_input(kB, mem, DT_FP32, v[1], true),
               fp_input(kC, mem, DT_FP32, v[2], true)},
              {output(kR, o, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    // Each input from its second row (one row of 6 FP32 on); channel strides
    // of 4 x 6 rounded to 16, row strides of 6.
    const uint32_t addrs[3] = {kA + 24, kB + 24, kC + 24};
    // Channel strides for the three inputs come first, then their row strides, counted in
    // elements: 4 x 6 = 24 is rounded up to 32. They follow the four rows in memory, not the two
    // that are summed.
    const int strides[6] = {32, 32, 32, 6, 6, 6};
    const scalar_t cs[3] = {{.f32 = 2.0f}, {.f32 = -1.0f}, {.f32 = 0.5f}};
    const Case c = same_as_direct(
        base, [&] { api_eltwise_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_eltwise_local(addrs, kR, kWork, 3, 1, 3, 2, 6, ELTWISE_SUM, cs, strides, 1, 0,
                                   DT_FP32);
        });
    const std::vector<float> got = c.out().as<float>();
    for (int ch = 0; ch < 3; ch++)
        for (int r = 0; r < 2; r++)
            for (int w = 0; w < 6; w++) {
                // The source data has no stride padding, so a channel starts every 4 rows and the
                // + 1 skips the unused top row. For channel 1, output row 0, column 2, the input
                // index is (4 + 0 + 1) * 6 + 2 = 32 and the output index is (2 + 0) * 6 + 2 = 14.
                const int in_at = (ch * 4 + r + 1) * 6 + w;
                const float want = 2.0f * v[0][in_at] - v[1][in_at] + 0.5f * v[2][in_at];
                ASSERT_EQ(got[(ch * 2 + r) * 6 + w], want) << ch << " " << r << " " << w;
            }
}

TEST_F(EltwiseAdaptor, Fp16CoefficientsInTheTensorType) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<float> x = eighths(60, -8.0f, 8.0f, 43), y = eighths(60, -8.0f, 8.0f, 47);
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_FP16, {1, 3, 4, 5}),
                                  spec(kB, QK_DTYPE_FP16, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP16, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // The window covers the whole tensor with no unused rows, so the input addresses reach the
    // kernel unchanged.
    eltwise_local_param_t p = window(2, 0, 4, 0, 5, 0, 0);
    p.spec.coeff[0] = 0.5f;
    p.spec.coeff[1] = 0.25f;
    Case base{{fp_input(kA, s, DT_FP16, x), fp_input(kB, s, DT_FP16, y)},
              {output(kR, s, DT_FP16)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const uint32_t addrs[2] = {kA, kB};
    const int strides[4] = {32, 32, 5, 5};  // 20 rounded to the 32 FP16 lanes of a row
    scalar_t cs[2];
    // The half-precision patterns of 0.5 and 0.25. The adaptor is given FP32 coefficients and must
    // convert them, as the kernel expects them in the tensor's own type. Assigning the full word
    // leaves the upper half zero.
    cs[0].u32 = 0x3800;
    cs[1].u32 = 0x3400;
    const Case c = same_as_direct(
        base, [&] { api_eltwise_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_eltwise_local(addrs, kR, kWork, 2, 1, 3, 4, 5, ELTWISE_SUM, cs, strides, 0, 0,
                                   DT_FP16);
        });
    // For inputs that are multiples of 1/8 within [-8, 8], the sum is a multiple of 1/32 no larger
    // than 6, at most 192 steps. FP16 has 11 significant bits and holds that exactly, so plain
    // equality is enough.
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(fp_at(c.out(), i), 0.5f * x[i] + 0.25f * y[i]) << i;
}

// The window starts one row above the tensor and that row is the unused
// one: the input is addressed at its row 0, three rows are in memory.
TEST_F(EltwiseAdaptor, WindowStartingInThePadding) {
    // Only rows 0 to 2 are stored: the padding row belongs to the window but takes no space in
    // local memory.
    const dim4 mem = {1, 2, 3, 6};
    const std::vector<float> x = eighths(36, -8.0f, 8.0f, 53), y = eighths(36, -8.0f, 8.0f, 59);
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_FP32, {1, 2, 8, 6}),
                                  spec(kB, QK_DTYPE_FP32, {1, 2, 8, 6})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {1, 2, 8, 6});
    const sec_info_t sec = slot(1, 3, 6);
    // Begins at row -1 with four rows, the first of them unused, which leaves rows 0, 1 and 2 to
    // be summed.
    eltwise_local_param_t p = window(2, -1, 4, 0, 6, 1, 0);
    p.spec.coeff[0] = p.spec.coeff[1] = 1.0f;
    Case base{{fp_input(kA, mem, DT_FP32, x, true), fp_input(kB, mem, DT_FP32, y, true)},
              {output(kR, mem, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    // No row offset here, unlike the case with unused rows inside the tensor. Advancing past the
    // unused top row would skip real row 0, as the padding row was never in memory.
    const uint32_t addrs[2] = {kA, kB};
    const int strides[4] = {32, 32, 6, 6};  // 3 x 6 rounded to 16
    const scalar_t cs[2] = {{.f32 = 1.0f}, {.f32 = 1.0f}};
    const Case c = same_as_direct(
        base, [&] { api_eltwise_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_eltwise_local(addrs, kR, kWork, 2, 1, 2, 3, 6, ELTWISE_SUM, cs, strides, 1, 0,
                                   DT_FP32);
        });
    const std::vector<float> got = c.out().as<float>();
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], x[i] + y[i]) << i;
}

TEST_F(EltwiseAdaptor, Int8MultipliersShiftsAndSignedFlags) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> x = bytes_i8(60, 7), y = bytes_i8(60, 13);
    // The second spec is unsigned, so the same bytes mean different numbers: a generated -1 is
    // read as 255. The adaptor has to derive a sign flag for each input from its own type.
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kB, QK_DTYPE_UINT8, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    eltwise_local_param_t p = window(2, 0, 4, 0, 5, 0, 0);
    p.spec.multiplier[0] = 3;
    p.spec.multiplier[1] = 2;
    // The inputs have different shifts and multipliers, so an adaptor that used one input's values
    // for both would issue a different kernel call.
    p.spec.rshift[0] = 2;
    p.spec.rshift[1] = 1;
    p.spec.round_mode = QK_RM_HALF_UP;
    Case base{{input(kA, s, DT_INT8, x), input(kB, s, DT_UINT8, y)}, {output(kR, s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const uint32_t addrs[2] = {kA, kB};
    // The 20 bytes of a channel round up to 64, the number of 8-bit elements in a row; FP16 gets
    // 32 and FP32 16 by the same rule.
    const int strides[4] = {64, 64, 5, 5};
    const int mul[2] = {3, 2}, sh[2] = {2, 1}, sgn[2] = {1, 0};
    // Only agreement with the direct kernel call is checked here; the values have no separate
    // reference.
    same_as_direct(base, [&] { api_eltwise_local(&sec, ins, &out, &p); },
                   [&] {
                       nodechip_eltwise_fix8b_local(addrs, kR, kWork, 1, 3, 4, 5, strides, 0,
                                                    ELTWISE_SUM, mul, sh, sgn, 2, 0, RM_HALF_UP);
                   });
}

// A shift of INT32_MIN is read by its magnitude's low 8 bits: 0, the same
// commands as a shift of 0.
TEST_F(EltwiseAdaptor, Int8ShiftOfTheLowestInt) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int8_t> x = bytes_i8(60, 7), y = bytes_i8(60, 13);
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kB, QK_DTYPE_INT8, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    eltwise_local_param_t p = window(2, 0, 4, 0, 5, 0, 0);
    p.spec.multiplier[0] = p.spec.multiplier[1] = 1;
    // The negation of INT32_MIN does not fit int32_t. Its magnitude is 0x80000000, whose low byte
    // is 0, so the direct call passes 0 as the shift.
    p.spec.rshift[0] = INT32_MIN;
    p.spec.rshift[1] = 0;
    p.spec.round_mode = QK_RM_HALF_UP;
    Case base{{input(kA, s, DT_INT8, x), input(kB, s, DT_INT8, y)}, {output(kR, s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const uint32_t addrs[2] = {kA, kB};
    const int strides[4] = {64, 64, 5, 5};
    const int mul[2] = {1, 1}, sh[2] = {0, 0}, sgn[2] = {1, 1};
    const Case c = same_as_direct(
        base, [&] { api_eltwise_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_eltwise_fix8b_local(addrs, kR, kWork, 1, 3, 4, 5, strides, 0, ELTWISE_SUM,
                                         mul, sh, sgn, 2, 0, RM_HALF_UP);
        });
    const std::vector<int8_t> got = c.out().as<int8_t>();
    // The operands are promoted to int, so the sum itself cannot wrap before it is saturated: the
    // first elements are both -117, and -234 becomes -128.
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], sat(x[i] + y[i], DT_INT8)) << i;
}

// ---- refusals --------------------------------------------------------------------------

using BinaryAdaptorDeathTest = AdaptorRoad;

TEST_F(BinaryAdaptorDeathTest, BcbinaryOperandTypes) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const bcbinary_local_param_t p{};
    const std::string path = "firmware_core/src/local_layer/api_bcbinary_local";
    struct Row {
        int32_t a, b;
        // The line is given literally rather than as a pattern, so moving the check within the
        // adaptor's source means changing this row as well.
        const char *line, *expr;
    };
    const Row rows[] = {
        {QK_DTYPE_FP32, QK_DTYPE_FP16, "42",
         "a_spec->dtype == b_spec->dtype && \"fp binary input dtype must be same\""},
        {QK_DTYPE_INT8, QK_DTYPE_FP32, "21",
         "!(((b_spec->dtype) == QK_DTYPE_FP32) || ((b_spec->dtype) == QK_DTYPE_FP16) || "
         "((b_spec->dtype) == QK_DTYPE_BFP16))"},
    };
    for (const Row &r : rows) {
        const tensor_spec_t ins[2] = {spec(kA, r.a, {1, 3, 4, 5}), spec(kB, r.b, {1, 3, 4, 5})};
        // No inputs are placed, since the operand types must be refused before the data is used.
        // The first row has two float types that differ, the second an integer A with a float B.
        Case c{{}, {output(kR, s, DT_FP32)}};
        c.kernel = [&] { api_bcbinary_local(&sec, ins, &out, &p); };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, "api_bcbinary_local", r.line, r.expr).substr(1))
            << r.line;
    }
}

TEST_F(BinaryAdaptorDeathTest, ConstbinaryFloatConstantTypeForInt8) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t in = spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // The value 2.0 would convert to INT8 without loss; it is the declared constant type, BFP16,
    // that has to be refused for an integer tensor.
    const constbinary_local_param_t p = {2.0f, QK_DTYPE_BFP16, BINARY_ADD, 0, 0, 0.0f, 1, 0, kWork};
    Case c{{}, {output(kR, s, DT_INT8)}};
    c.kernel = [&] { api_constbinary_local(&sec, &in, &out, &p); };
    // The death runs in a child process, so the exit does not end the suite. The expression is
    // matched as text with its macros expanded, so a changed type test in the adaptor changes this
    // string too.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/api_constbinary_local",
                                    "api_constbinary_local", "23",
                                    "!(((common_spec->B_dtype) == QK_DTYPE_FP32) || "
                                    "((common_spec->B_dtype) == QK_DTYPE_FP16) || "
                                    "((common_spec->B_dtype) == QK_DTYPE_BFP16))")
                    .substr(1));
}

const char *const kEltPath = "firmware_core/src/local_layer/api_eltwise_local";

TEST_F(BinaryAdaptorDeathTest, EltwiseInt8WithAFloat16Input) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kB, QK_DTYPE_FP16, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    eltwise_local_param_t p = window(2, 0, 4, 0, 5, 0, 0);
    p.spec.multiplier[0] = p.spec.multiplier[1] = 1;
    p.spec.round_mode = QK_RM_HALF_UP;
    // The second input is stored as INT8 although its spec says FP16. The run without the switch
    // hands these bytes to the integer kernel, so both sides of that comparison need defined
    // contents.
    Case c{{input(kA, s, DT_INT8, bytes_i8(60, 3)), input(kB, s, DT_INT8, bytes_i8(60, 5))},
           {output(kR, s, DT_INT8)}};
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.kernel = [&] { api_eltwise_local(&sec, ins, &out, &p); };
    // This comes before the switch is turned off: the child takes over the parent's state and
    // would otherwise carry on past the check. The pattern expects the error line, the assertion
    // and then a count of 1 to 10 stack frames.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] such case need to do !\n" + std::string(kEltPath) +
                                   ":127: api_eltwise_local: Assertion \"false\" failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // Without the switch the integer kernel runs anyway (the FP16 input's
    // two-byte elements set its address).
    forbid_atomic_cmodel_assert();
    const uint32_t addrs[2] = {kA, kB};
    // The integer input has a channel stride of 64 elements, but the FP16 one only 32, because its
    // two-byte elements halve the number that fit in a 64-byte row.
    const int strides[4] = {64, 32, 5, 5};
    // The second flag is 0: an FP16 input does not count as signed on this path.
    const int mul[2] = {1, 1}, sh[2] = {0, 0}, sgn[2] = {1, 0};
    same_as_direct(c, c.kernel, [&] {
        nodechip_eltwise_fix8b_local(addrs, kR, kWork, 1, 3, 4, 5, strides, 0, ELTWISE_SUM, mul,
                                     sh, sgn, 2, 0, RM_HALF_UP);
    });
}

TEST_F(BinaryAdaptorDeathTest, EltwiseOfAnotherType) {
    const dim4 s = {1, 3, 4, 5};
    // INT16 is neither a float type nor an 8-bit one, so the adaptor has no kernel for it.
    const tensor_spec_t ins[1] = {spec(kA, QK_DTYPE_INT16, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_INT16, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const eltwise_local_param_t p = window(1, 0, 4, 0, 5, 0, 0);
    Case c{{}, {output(kR, s, DT_INT16)}};
    c.kernel = [&] { api_eltwise_local(&sec, ins, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] need to do!\n" + std::string(kEltPath) +
                                   ":153: api_eltwise_local: Assertion \"false\" failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // With the switch off the adaptor has to fall through without choosing a kernel: no command is
    // issued and memory stays as it was. Turning it off only now keeps the death check above
    // valid.
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
}

TEST_F(BinaryAdaptorDeathTest, EltwiseKernelRowsMustAgree) {
    const tensor_spec_t ins[2] = {spec(kA, QK_DTYPE_FP32, {1, 3, 8, 5}),
                                  spec(kB, QK_DTYPE_FP32, {1, 3, 8, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {1, 3, 8, 5});
    const sec_info_t sec = slot(1, 4, 5);
    eltwise_local_param_t p = window(2, 2, 4, 0, 5, 0, 0);
    // Leaves the second input 4 - 1 = 3 rows against 4 for the first. One output shape has to
    // serve all inputs, so the adaptor must refuse the mismatch rather than read a row too many.
    p.bottom_unused[1] = 1;
    Case c{{}, {}};
    c.kernel = [&] { api_eltwise_local(&sec, ins, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kEltPath, "api_eltwise_local", "48",
                                    "ishape.h == real_h_slice && ishape.w == real_w_slice")
                    .substr(1));
}

TEST_F(BinaryAdaptorDeathTest, EltwiseInputCountIsBounded) {
    const tensor_spec_t ins[1] = {spec(kA, QK_DTYPE_FP32, {1, 3, 4, 5})};
    const tensor_spec_t out = spec(kR, QK_DTYPE_FP32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // One above the upper bound of 8, one below the lower bound of 1, and a negative count.
    for (int count : {9, 0, -1}) {
        // The window is filled for one input and the count replaced afterwards. As ins also has a
        // single element, the bound must be checked before the adaptor walks the inputs.
        eltwise_local_param_t p = window(1, 0, 4, 0, 5, 0, 0);
        p.spec.input_num = count;
        Case c{{}, {}};
        c.kernel = [&] { api_eltwise_local(&sec, ins, &out, &p); };
        // The exit status is 255 here, not the 233 of the other refusals, and the message carries
        // the offending count, so the pattern is built anew for each value.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kEltPath, "api_eltwise_local", "[0-9]+",
                                       "input_num >= 1 && input_num <= 8",
                                       "input_num=" + std::to_string(count))
                        .substr(1))
            << count;
    }
}

}  // namespace

}  // namespace host_local_layer_api_local_binary_test
