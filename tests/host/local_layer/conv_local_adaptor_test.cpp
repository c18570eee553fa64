// The convolution local adaptor on the local-kernel road: a float layer
// against a plain reference, and every kernel family against the kernel
// called with the arguments the adaptor must build (output channel offset,
// coefficient layout of the requantisation modes, zero-point types, clipped
// slice windows, work areas), plus its refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_conv_local.h"
#include "firmware_core/main_control/dynamic_conv_group_util.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_conv_ref.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_conv_float_local.h"
#include "nodechip_conv_quant_local.h"

namespace host_local_layer_conv_local_adaptor_test {

namespace {

using namespace qk_adaptor_test;

// Bytes of local memory in one lane, which is also the address step from a lane to the next: lane
// 6 starts at 6 x 0x40000. Cases that declare work from 0 to this size leave the whole lane open
// as scratch.
constexpr uint32_t kLaneBytes = 0x40000;
// The operands sit at fixed, separate offsets of lane 0, so a wrong address built by the adaptor
// reads other data and shows up as a difference. Coefficients have 0xc000 bytes before the bias;
// the largest blob here, 128 channels of 1280 bytes on 64 lanes, takes 2560 bytes a lane.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kZp = L(0, 0x1d000), kPadT = L(0, 0x1e000), kRq = L(0, 0x1f000);
// The buffer is a bare offset, unlike the operands built with L, and it goes in through the record
// instead of a tensor spec. The output has 0x10000 bytes before it.
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = 0x30000;
// Source path that the adaptor's own refusals must name in their message. The death tests match on
// it, so moving that source means changing this string.
constexpr const char *kPath = "firmware_core/src/local_layer/qet9k/api_conv_local";

// A 3 x 3, stride 1, dilation 1 layer of ic -> oc channels, pads 1.
conv_local_param_t layer(int ic, int oc, int groups = 1) {
    // The record starts with the buffer at kBuf; a caller that wants a depthwise layer passes
    // groups equal to both channel counts, as in layer(8, 8, 8).
    conv_local_param_t p = qk_test::conv3x3_pad1_record(ic, oc, kBuf, 0);
    p.groups = groups;
    return p;
}

// Bytes of a given type, placed compact: the adaptor-against-kernel cases
// only need the same local memory in both runs.
Tensor blob(local_addr_t at, int c, int w, data_type_t dt, uint32_t seed) {
    // Values stay in -3..3 so that every integer type used here can hold them. DT_UINT8 starts at
    // 0, because a negative value would not fit.
    const int64_t lo = dt == DT_UINT8 ? 0 : -3, hi = 3;
    return int_input(at, {1, c, 1, w}, dt, ints((size_t)c * w, seed, (int)lo, (int)hi), true);
}

// The (n, ic, H, W) input slice of a case.
Tensor input_slice(data_type_t dt, int n, int ic, int h, int w) {
    // Floats are small whole numbers, so sums of products are exact in FP32 and a comparison does
    // not depend on the order of additions. The seed is fixed at 3; two slices of the same shape
    // and type hold the same data.
    if (tpu_is_data_type_fp(dt))
        return fp_input(kIn, {n, ic, h, w}, dt, small_ints((size_t)n * ic * h * w, 3, -3, 3));
    return int_input(kIn, {n, ic, h, w}, dt,
                     ints((size_t)n * ic * h * w, 3, dt == DT_UINT8 ? 0 : -3, 3));
}

// The window arguments of the 3 x 3, stride 1, pad 1 layers.
constexpr dim2 kK3 = {3, 3}, kUnit = {1, 1};
// The order is top, bottom, then the two width pads: the clipped slice below passes {2, 0, 1, 1}
// for a top pad of 2 and no bottom pad.
constexpr padding_t kPad1 = {1, 1, 1, 1};
constexpr int kNoSkip[4] = {0, 0, 0, 0};

using ConvLocal = AdaptorRoad;

// ---- float ----------------------------------------------------------------------------

TEST_F(ConvLocal, FloatLayerEqualsTheReference) {
    // Two checks are needed. The comparison with the direct call shows that the adaptor builds the
    // right arguments, but it would also pass if both runs computed the same wrong result. The
    // plain reference then ties the numbers themselves to a 3 x 3, pad 1 convolution.
    const int n = 1, ic = 4, H = 6, W = 5, oc = 4;
    conv_local_param_t p = layer(ic, oc);
    p.has_bias = 1;
    const std::vector<float> x = small_ints((size_t)n * ic * H * W, 5, -3, 3);
    // One output channel owns ic x 9 = 36 consecutive weights, which is why the weight tensor is 1
    // x oc x 1 x 36 and is placed compact. The reference reads the same vector, so the order must
    // stay common to both.
    const std::vector<float> w = small_ints((size_t)oc * ic * 9, 6, -2, 2);
    const std::vector<float> b = small_ints(oc, 7, -4, 4);
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_FP32, {n, ic, H, W}),
                                  spec(kW, QK_DTYPE_FP32, {1, oc, 1, ic * 9}),
                                  spec(kBias, QK_DTYPE_FP32, {1, oc, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {n, oc, H, W});
    const sec_info_t sec = slot(n, H, W);
    Case base{{fp_input(kIn, {n, ic, H, W}, DT_FP32, x),
               fp_input(kW, {1, oc, 1, ic * 9}, DT_FP32, w, true),
               fp_input(kBias, {1, oc, 1, 1}, DT_FP32, b, true)},
              {output(kOut, {n, oc, H, W}, DT_FP32)}};
    // Declares the buffer range as memory the kernel may change; other bytes outside the output
    // are expected to keep their contents.
    base.work = {{kBuf, kLaneBytes}};
    const dim4 shape = {n, ic, H, W};
    const Case c = same_as_direct(
        base, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_conv_float_local(kIn, kW, kBias, kOut, kBuf, &shape, 0.0f, 1, oc, &kK3,
                                      &kUnit, &kUnit, &kPad1, 1, 0, 0, &kNoSkip, DT_FP32, DT_FP32, 0, 0);
        });
    // The largest possible sum is 36 x 3 x 2 + 4 = 220 in magnitude, far inside the range where
    // FP32 holds whole numbers exactly, so exact expected values are sound.
    const std::vector<float> want = qk_test::conv3x3_pad1(x, w, b, ic, oc, H, W);
    expect_floats(c, want, "float layer");
}

// Output channel 70 of 64 lanes: lane 6, second channel row of the lane
// (FP32, oh x ow = 10 aligned to 16 elements); weight and buffer move by
// the lane only.
TEST_F(ConvLocal, OutputChannelOffset) {
    const int ic = 4, oc = 4, H = 2, W = 5;
    conv_local_param_t p = layer(ic, oc);
    // A 1 x 1 kernel without pads keeps the output at 2 x 5, so the expected address depends only
    // on the channel offset and not on any change of the window.
    p.kh = p.kw = 1;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 0;
    // The layer computes 4 channels, 70 to 73, of an 80-channel output. The output spec describes
    // all 80, while the case below declares only the 4 that are written.
    p.dst_oc_start = 70;
    p.dst_c = 80;
    const uint32_t lane6 = 6 * kLaneBytes;
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, ic, H, W}),
                                  spec(kW, QK_DTYPE_FP32, {1, oc, 1, ic})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 80, H, W});
    const sec_info_t sec = slot(1, H, W);
    // The specs give lane 0 addresses, but the data is placed where the adaptor has to look. The
    // weights lie at lane 6, the input stays at lane 0: it is shared by all output channels and
    // must not be moved.
    Case base{{input_slice(DT_FP32, 1, ic, H, W),
               fp_input(kW + lane6, {1, oc, 1, ic}, DT_FP32, small_ints(oc * ic, 2, -2, 2), true)},
              {output(kOut + lane6 + 64, {1, oc, H, W}, DT_FP32)}};
    base.work = {{0, kLaneBytes}};
    const dim4 shape = {1, ic, H, W};
    const dim2 k = {1, 1}, one = {1, 1};
    const padding_t pads = {0, 0, 0, 0};
    const int skip[4] = {0, 0, 0, 0};
    same_as_direct(
        base, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_conv_float_local(kIn, kW + lane6, 0, kOut + lane6 + 4 * 1 * 16,
                                      kBuf + lane6, &shape, 0.0f, 1, oc, &k, &one, &one, &pads, 0,
                                      0, 0, &skip, DT_FP32, DT_FP32, 0, 0);
        });
}

// A split slice starting two rows above a 10-row tensor: the clip turns the
// window into 4 real rows under a top pad of 2.
TEST_F(ConvLocal, SplitSliceIsClipped) {
    // The slot covers rows -2 to 3. Rows -2 and -1 do not exist, so they become a top pad of 2 in
    // place of the record's 1, and rows 0 to 3 remain as input. The slice ends well before row 9,
    // so the bottom pad drops to 0.
    const int ic = 2, oc = 2, W = 4;
    conv_local_param_t p = layer(ic, oc);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, ic, 10, W}),
                                  spec(kW, QK_DTYPE_FP32, {1, oc, 1, ic * 9})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, oc, 10, W});
    sec_info_t sec = slot(1, 6, W);
    sec.is_h_split = 1;
    sec.h_idx = -2;
    // (4 + 2 + 0 - 3) / 1 + 1 = 4 output rows.
    Case base{{input_slice(DT_FP32, 1, ic, 4, W),
               fp_input(kW, {1, oc, 1, ic * 9}, DT_FP32, small_ints(oc * ic * 9, 2, -2, 2), true)},
              {output(kOut, {1, oc, 4, W}, DT_FP32)}};
    base.work = {{kBuf, kLaneBytes}};
    const dim4 shape = {1, ic, 4, W};
    const dim2 k = {3, 3}, one = {1, 1};
    // Only the height is split, so the width keeps its pads of 1 and its output width: 4 + 1 + 1 -
    // 3 + 1 = 4.
    const padding_t pads = {2, 0, 1, 1};
    const int skip[4] = {0, 0, 0, 0};
    same_as_direct(
        base, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_conv_float_local(kIn, kW, 0, kOut, kBuf, &shape, 0.0f, 1, oc, &k, &one, &one,
                                      &pads, 0, 0, 0, &skip, DT_FP32, DT_FP32, 0, 0);
        });
}

TEST_F(ConvLocal, FloatDepthwise) {
    // With groups equal to the channel count the adaptor has to pick the depthwise kernel. That
    // kernel takes no buffer argument, so the case declares no work area and a stray write to kBuf
    // would be caught.
    const int c = 8, H = 5, W = 6;
    conv_local_param_t p = layer(c, c, c);
    p.has_bias = 1;
    p.if_relu = 1;
    // The limit reaches the float kernel unchanged as 6.0f, unlike the integer road, where it is
    // cut to a whole number.
    p.upper_limit = 6.0f;
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_FP32, {1, c, H, W}),
                                  spec(kW, QK_DTYPE_FP32, {1, c, 3, 3}),
                                  spec(kBias, QK_DTYPE_FP32, {1, c, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, c, H, W});
    const sec_info_t sec = slot(1, H, W);
    Case base{{input_slice(DT_FP32, 1, c, H, W),
               fp_input(kW, {1, c, 1, 9}, DT_FP32, small_ints(c * 9, 2, -2, 2), true),
               fp_input(kBias, {1, c, 1, 1}, DT_FP32, small_ints(c, 4, -2, 2), true)},
              {output(kOut, {1, c, H, W}, DT_FP32)}};
    const dim4 shape = {1, c, H, W};
    same_as_direct(
        base, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_depthwise_normal_local(kIn, kW, kBias, kOut, &shape, H, 6.0f, W, 3, 3, 1, 1,
                                            1, 1, 1, 1, 1, 1, 1, 1, DT_FP32);
        });
}

// ---- 8-bit integer ------------------------------------------------------------------------

// One integer case: an input slice, a coefficient tensor wide enough for
// every layout, the optional further operands and the output.
struct int_case {
    // The 1 x 4 x 5 defaults are repeated as literals in the specs and slots of the tests that use
    // this struct, so the two must change together.
    int n = 1, ic, oc, H = 4, W = 5;
    data_type_t in_dt = DT_INT8, out_dt;
    Case c;
    // The members are set before the body runs, which matters because the input, coefficient and
    // output tensors are all built from them. Further operands are pushed by the test afterwards,
    // in the order of its specs.
    int_case(int ic_, int oc_, data_type_t out, int coeff_w)
        : ic(ic_), oc(oc_), out_dt(out) {
        // coeff_w is the number of INT8 bytes placed per output channel. It has to cover the
        // furthest byte the kernel reads, including the shift that a requantisation table in front
        // of the weights adds.
        c.inputs = {input_slice(in_dt, n, ic, H, W), blob(kW, oc, coeff_w, DT_INT8, 9)};
        c.outputs = {output(kOut, {n, oc, H, W}, out)};
        c.work = {{0, kLaneBytes}};
    }
    // Returned by value, so a test keeps it in a local before handing its address to the kernel.
    dim4 shape() const { return {n, ic, H, W}; }
};

// Channels are padded to 64 for the 9 taps, hence 9 x 64 = 576 coefficient bytes per output
// channel although only 8 input channels are used.
TEST_F(ConvLocal, SymmetricInt8) {
    int_case k(8, 6, DT_UINT8, 9 * 64);
    k.c.inputs.push_back(blob(kBias, 6, 1, DT_INT16, 4));
    conv_local_param_t p = layer(8, 6);
    p.has_bias = 1;
    p.if_relu = 1;
    // The kernel takes a whole-number limit, and the fraction must be dropped: 100.7 becomes 100.
    // Rounding to the nearest would give 101 and fail the comparison.
    p.upper_limit = 100.7f;
    p.rshift_num = 2;
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_INT8, {1, 8, 4, 5}),
                                  spec(kW, QK_DTYPE_INT8, {1, 6, 3, 3}),
                                  spec(kBias, QK_DTYPE_INT16, {1, 6, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_UINT8, {1, 6, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const dim4 shape = k.shape();
    same_as_direct(
        k.c, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_conv_quant_sym_local(kIn, kW, kBias, kOut, kBuf, &shape, 1, 6, &kK3, &kUnit,
                                          &kUnit, &kPad1, 1, 1, 100, &kNoSkip, 2, DT_INT8, DT_INT8,
                                          DT_INT16, DT_UINT8, 0, 0);
        });
}

// Asymmetric rows: the requantisation data and bias where the mode puts
// them, and the requantised type by if_relu.
struct asym_row {
    // One row of the layout table: the name is printed on failure, the flags go into the record,
    // and the expected addresses are worked out from them.
    const char *what;
    int requant_mode;
    bool do_requant, bias, relu;
    int oc;
};

TEST_F(ConvLocal, AsymmetricInt8Layouts) {
    // The rows cover the two places for the side data: in mode 0 the bias and requantisation data
    // are operands of their own, in mode 2 they lie in front of the weights in the coefficient
    // tensor. In both modes a row without requantisation checks that the bias is still found.
    const asym_row rows[] = {
        {"separate tensors, no requant", 0, false, true, false, 6},
        {"mode 0 requant to int8", 0, true, true, false, 6},
        {"mode 0 requant to uint8 under relu", 0, true, false, true, 6},
        {"mode 2 requant, bias", 2, true, true, false, 6},
        {"mode 2 without requant", 2, false, true, false, 6},
    };
    for (const asym_row &r : rows) {
        // Without requantisation the kernel leaves INT32 sums. With it the type follows relu:
        // nothing below 0 is left under relu, so UINT8 is used, otherwise INT8.
        const data_type_t out_dt = r.do_requant ? (r.relu ? DT_UINT8 : DT_INT8) : DT_INT32;
        // The extra 128 bytes give room for the shift of mode 2: weights that start at kW + 64 and
        // run for 576 bytes end at byte 640 of the 704 placed.
        int_case k(8, r.oc, out_dt, 9 * 64 + 128);
        conv_local_param_t p = layer(8, r.oc);
        p.is_asym = 1;
        p.kzp_is_const = p.pad_is_const = 1;
        p.kzp_val = 2;
        p.pad_val = -1;
        p.has_bias = r.bias;
        p.if_relu = r.relu;
        p.do_requant = r.do_requant;
        p.requant_mode = r.requant_mode;
        p.bias_signed = 1;
        p.round_mode = QK_RM_HALF_UP;
        std::vector<tensor_spec_t> ins = {spec(kIn, QK_DTYPE_INT8, {1, 8, 4, 5}),
                                          spec(kW, QK_DTYPE_INT8, {1, r.oc, 1, 9 * 64 + 128})};
        // These defaults are what the adaptor must pass when an operand is absent: address 0, and
        // DT_FP32 as the type of a bias that does not exist.
        local_addr_t bias = 0, weight = kW, requant = 0;
        data_type_t bias_dt = DT_FP32;
        // The operands are appended in the order in which the adaptor counts them. The
        // requantisation data comes at index 2 + has_bias, so it is the fourth operand behind a
        // bias and the third in the relu row, which has none.
        if (r.requant_mode == 0) {
            if (r.bias) {
                ins.push_back(spec(kBias, QK_DTYPE_INT32, {1, r.oc, 1, 1}));
                k.c.inputs.push_back(blob(kBias, r.oc, 1, DT_INT32, 5));
                bias = kBias;
                bias_dt = DT_INT32;
            }
            if (r.do_requant) {
                ins.push_back(spec(kRq, QK_DTYPE_INT32, {1, r.oc, 1, 16}));
                k.c.inputs.push_back(requant_records(r.oc).tensor(kRq));
                requant = kRq;
            }
        } else {
            // 64-bit INT32 table of one channel row: 12 bytes; 4 bias bytes;
            // 16 rounded up to 64 INT8 elements.
            bias_dt = DT_INT32;
            // The weights start at the next multiple of 64 after the side data. Table and bias
            // take 12 + 4 = 16 bytes, which rounds up to 64; the row without requantisation has
            // the same weight address.
            weight = kW + 64;
            bias = kW;
            requant = kW;
            // With a table at the front the bias follows its 12 bytes. Without one the bias is
            // first and shares the address kW with the table argument, which is still passed.
            if (r.do_requant) bias = kW + 12;
        }
        // In rows without requantisation the spec still says INT8 while the kernel writes INT32.
        // The expected output type therefore hangs on do_requant, and the type passed for
        // requantisation on relu alone.
        const tensor_spec_t out = spec(kOut, r.relu ? QK_DTYPE_UINT8 : QK_DTYPE_INT8,
                                       {1, r.oc, 4, 5});
        const sec_info_t sec = slot(1, 4, 5);
        const dim4 shape = k.shape();
        same_as_direct(
            k.c, [&] { api_conv_local(&sec, ins.data(), &out, &p); },
            [&] {
                nodechip_conv_quant_asym_local(
                    kIn, weight, bias, 0, 0, requant, kOut, kBuf, &shape, 1, r.oc, &kK3, &kUnit,
                    &kUnit, &kPad1, r.bias, 0, &kNoSkip, 1, 1, 2, -1, DT_INT8, DT_INT8, DT_UINT8,
                    bias_dt, 0, 0, r.do_requant, r.relu ? DT_UINT8 : DT_INT8, RM_HALF_UP);
            },
            r.what);
    }
}

// Mode 2 with 128 output channels and a bias, not depthwise: the table
// (1 x 16 x 4 + 12), the two bias words (8), 84 rounded up to 128. Without
// requantisation the table address is the bias address.
TEST_F(ConvLocal, RequantModeTwoMovesTheWeights) {
    // 128 output channels fill two channel rows of the 64 lanes, so a lane holds two bias words.
    // Two sets of 9 x 64 taps plus 128 bytes of shift make the 1280 coefficient bytes per channel.
    int_case k(8, 128, DT_INT32, 9 * 64 * 2 + 128);
    conv_local_param_t p = layer(8, 128);
    p.has_bias = 1;
    // do_requant stays unset, yet the table's 76 bytes still count towards the weight address. The
    // bias alone would need 8 bytes and put the weights at kW + 64; the expected kW + 128 comes
    // from 76 + 8 = 84. The smaller layouts above round to 64 either way and cannot show this.
    p.requant_mode = 2;
    p.bias_signed = 1;
    p.is_asym = p.kzp_is_const = p.pad_is_const = 1;
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT8, {1, 8, 4, 5}),
                                  spec(kW, QK_DTYPE_INT8, {1, 128, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 128, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const dim4 shape = k.shape();
    same_as_direct(
        k.c, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_conv_quant_asym_local(kIn, kW + 128, kW, 0, 0, kW, kOut, kBuf, &shape, 1,
                                           128, &kK3, &kUnit, &kUnit, &kPad1, 1, 0, &kNoSkip, 1, 1, 0, 0,
                                           DT_INT8, DT_INT8, DT_UINT8, DT_INT32, 0, 0, 0, DT_INT8,
                                           RM_HALF_TO_EVEN);
        });
}

// A constant kernel zero point: INT8 when negative, UINT8 otherwise; the
// pad-value tensor then takes the first further operand's place.
TEST_F(ConvLocal, ConstantZeroPointType) {
    // 0 is the boundary of the type choice: it has to count as non-negative and give UINT8, while
    // -3 gives INT8.
    for (int kzp : {-3, 0}) {
        int_case k(8, 6, DT_INT32, 9 * 64);
        // Two bytes for each of the 8 input channels, 16 in all.
        std::vector<int64_t> pairs(16, 0);
        k.c.inputs.push_back(int_input(kPadT, {1, 8, 1, 2}, DT_INT8, pairs, true));
        conv_local_param_t p = layer(8, 6);
        p.is_asym = 1;
        // Only the zero point is constant; pad_is_const stays unset. A constant zero point takes
        // no operand and there is no bias, so the pad tensor moves up to index 2.
        p.kzp_is_const = 1;
        p.kzp_val = kzp;
        const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_INT8, {1, 8, 4, 5}),
                                      spec(kW, QK_DTYPE_INT8, {1, 6, 3, 3}),
                                      spec(kPadT, QK_DTYPE_INT8, {1, 8, 1, 2})};
        const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 6, 4, 5});
        const sec_info_t sec = slot(1, 4, 5);
        const dim4 shape = k.shape();
        same_as_direct(
            k.c, [&] { api_conv_local(&sec, ins, &out, &p); },
            [&] {
                nodechip_conv_quant_asym_local(
                    kIn, kW, 0, 0, kPadT, 0, kOut, kBuf, &shape, 1, 6, &kK3, &kUnit, &kUnit, &kPad1, 0,
                    0, &kNoSkip, 1, 0, kzp, 0, DT_INT8, DT_INT8, kzp < 0 ? DT_INT8 : DT_UINT8,
                    DT_FP32, 0, 0, 0, DT_INT8, RM_HALF_TO_EVEN);
            },
            "kzp " + std::to_string(kzp));
    }
}

// The record's shift of 1 and its rounding mode must both reach the fixed-point depthwise kernel.
// Half away from zero differs from half to even on values such as 5 shifted right by 1: 2.5 gives
// 3 and not 2.
TEST_F(ConvLocal, SymmetricInt8Depthwise) {
    const int c = 8;
    // A depthwise layer needs only its own 9 taps per channel, so the coefficients are 9 bytes
    // wide here and not 9 x 64.
    int_case k(c, c, DT_INT8, 9);
    k.c.inputs.push_back(blob(kBias, c, 1, DT_INT16, 4));
    conv_local_param_t p = layer(c, c, c);
    p.has_bias = 1;
    p.rshift_num = 1;
    p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_INT8, {1, c, 4, 5}),
                                  spec(kW, QK_DTYPE_INT8, {1, c, 3, 3}),
                                  spec(kBias, QK_DTYPE_INT16, {1, c, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, c, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const dim4 shape = k.shape();
    same_as_direct(
        k.c, [&] { api_conv_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_depthwise_fix8b_normal_local(kIn, kW, kBias, kOut, kBuf, &shape, 4, 5, 3, 3,
                                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0,
                                                  DT_INT8, RM_HALF_AWAY_FROM_ZERO);
        });
}

// Asymmetric depthwise: the INT32 result in the output without
// requantisation, in the buffer with it; the second work area only for a
// zero-point tensor.
TEST_F(ConvLocal, AsymmetricInt8Depthwise) {
    const int c = 8;
    // Both runs share the layer and differ in where the INT32 sums go, which then shifts the work
    // areas behind them.
    for (bool requant : {false, true}) {
        const data_type_t out_dt = requant ? DT_INT8 : DT_INT32;
        int_case k(c, c, out_dt, 9);
        std::vector<int64_t> zp(c, 1);
        // kzp_is_const is left unset, so the zero point comes as a tensor with one INT8 value per
        // channel, and the second work area has to be passed.
        k.c.inputs.push_back(int_input(kZp, {1, c, 1, 1}, DT_INT8, zp, true));
        conv_local_param_t p = layer(c, c, c);
        p.is_asym = 1;
        p.pad_is_const = 1;
        p.pad_val = 0;
        p.do_requant = requant;
        p.round_mode = QK_RM_HALF_UP;
        std::vector<tensor_spec_t> ins = {spec(kIn, QK_DTYPE_INT8, {1, c, 4, 5}),
                                          spec(kW, QK_DTYPE_INT8, {1, c, 3, 3}),
                                          spec(kZp, QK_DTYPE_INT8, {1, c, 1, 1})};
        const tensor_spec_t out = spec(kOut, requant ? QK_DTYPE_INT8 : QK_DTYPE_INT32,
                                       {1, c, 4, 5});
        if (requant) {
            p.requant_mode = 0;
            // mode 0 takes the requantisation data at 2 + has_bias: the zero
            // point's own place, as the record lays them out.
        }
        const sec_info_t sec = slot(1, 4, 5);
        const dim4 shape = k.shape();
        // Room for one 4 x 5 INT32 feature map in a lane: 20 elements aligned to 16 give 32, or
        // 128 bytes. One map per area is enough because 8 channels from lane 0 put at most one in
        // a lane.
        const uint32_t size = tpu_aligned_feature_size(4, 5, DT_INT32);
        // With requantisation the buffer holds three areas in a row: sums at kBuf, first work area
        // at kBuf + 128, second at kBuf + 256. Without it the sums go straight to the output and
        // both work areas move up by 128 bytes, since nothing has to be kept in front of them.
        const local_addr_t result = requant ? kBuf : kOut;
        const local_addr_t work = requant ? kBuf + size : kBuf;
        const local_addr_t work2 = requant ? kBuf + 2 * size : kBuf + size;
        same_as_direct(
            k.c, [&] { api_conv_local(&sec, ins.data(), &out, &p); },
            [&] {
                nodechip_depthwise_quant_asym_local(
                    kIn, kW, 0, kZp, 0, requant ? kZp : 0, kOut, result, work, work2, &shape, &kK3,
                    &kUnit, &kUnit, &kPad1, 0, 1, 0, 0, 0, requant, 0, DT_INT8, DT_INT8, DT_INT8,
                    DT_FP32, out_dt, RM_HALF_UP);
            },
            requant ? "requant" : "int32");
    }
}

// An INT16 input is not refused: the call returns normally without issuing a command. A caller
// gets no sign of it except an output that was not written.
TEST_F(ConvLocal, Int16InputComputesNothing) {
    conv_local_param_t p = layer(4, 4);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT16, {1, 4, 4, 5}),
                                  spec(kW, QK_DTYPE_INT16, {1, 4, 3, 3})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT16, {1, 4, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    Case c{{input_slice(DT_INT16, 1, 4, 4, 5)}, {output(kOut, {1, 4, 4, 5}, DT_INT16)}};
    c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // The output must still hold the fill pattern in every byte. The assertion stops at the first
    // mismatch, so a written output gives one failure instead of one per byte.
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
}

// ---- refusals -----------------------------------------------------------------------------

using ConvLocalDeath = AdaptorRoad;

// The input is FP32 and the output FP16, which the depthwise road refuses before it computes
// anything. The case therefore lists no outputs, and the line number in the message is matched
// loosely so that edits to the adaptor do not break the test.
TEST_F(ConvLocalDeath, FloatDepthwiseTypesMustAgree) {
    conv_local_param_t p = layer(8, 8, 8);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 8, 4, 5}),
                                  spec(kW, QK_DTYPE_FP32, {1, 8, 3, 3})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP16, {1, 8, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    Case c{{input_slice(DT_FP32, 1, 8, 4, 5)}, {}};
    c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "api_conv_local", "[0-9]+",
                                    "input_spec->dtype == output_spec->dtype")
                    .substr(1));
}

// The rounding mode is converted even when no requantisation is asked for: do_requant is unset and
// the output is INT32, yet mode 4 still ends the run.
TEST_F(ConvLocalDeath, UnknownRoundingMode) {
    conv_local_param_t p = layer(8, 6);
    p.is_asym = p.kzp_is_const = p.pad_is_const = 1;
    p.round_mode = 4;
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT8, {1, 8, 4, 5}),
                                  spec(kW, QK_DTYPE_INT8, {1, 6, 3, 3})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 6, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    Case c{{input_slice(DT_INT8, 1, 8, 4, 5)}, {}};
    c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
    // The refusal comes from the shared conversion helper, not from the adaptor, hence the other
    // path. Unlike in the other tests the number is pinned, to 56, so a change to that header may
    // require updating it here.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56",
                                    "0")
                    .substr(1));
}

TEST_F(ConvLocalDeath, StrideBelowOne) {
    // One stride is set to 0 at a time, because the check joins both conditions and a single case
    // would leave the other half untested. The expected text quotes both values, which shows that
    // the right one was zero.
    for (int which : {0, 1}) {
        conv_local_param_t p = layer(4, 4);
        (which ? p.stride_w : p.stride_h) = 0;
        const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 4, 4, 5}),
                                      spec(kW, QK_DTYPE_FP32, {1, 4, 3, 3})};
        const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 4, 4, 5});
        const sec_info_t sec = slot(1, 4, 5);
        Case c{{input_slice(DT_FP32, 1, 4, 4, 5)}, {}};
        c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
        const std::string info = which ? "stride_h=1, stride_w=0" : "stride_h=0, stride_w=1";
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "api_conv_local", "[0-9]+",
                                       "param->stride_h >= 1 && param->stride_w >= 1", info)
                        .substr(1));
    }
}

// Records whose window arithmetic (kernel x dilation, pads, the trimmed
// rows and the relaid span of the 3-ic form) goes past the int range: the
// kernels wrap it to 32 bits as the adaptor does and the command encoders
// refuse the sizes or addresses, whatever the switch.
TEST_F(ConvLocalDeath, WindowArithmeticPastTheIntRangeEndsInTheEncoders) {
    // The paths, function names and expressions are compared with the encoders' messages as text,
    // so rewording an assertion there, even only its spacing, means changing the string here.
    const std::string conv = "qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd";
    const std::string dw = "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd";
    const std::string arith = "qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd";
    const std::string dw_out = "output_h < (((int)1) << 16) && (output_h > 0)";
    // The largest int. Two such pads add up to 4294967294, which is -2 in 32 bits.
    const int big = 2147483647;
    // Each row edits a fresh record and slot and names the one check that has to stop it. With ic
    // and groups both 4 the row takes the depthwise road, since the layer has 4 output channels.
    struct Row {
        const char *what;
        int32_t code;
        int ic, groups;
        std::function<void(conv_local_param_t &, sec_info_t &)> edit;
        std::string path, func, expr;
    };
    // For the kernel rows the extent 65536 x 65535 + 1 = 4294901761 wraps to -65535. By the usual
    // size formula 8 input rows with pads of 1 then give 8 + 2 + 65535 + 1 = 65546 output rows,
    // just past the limit of 65535 that the encoders accept.
    const Row rows[] = {
        {"float kernel x dilation", QK_DTYPE_FP32, 4, 1,
         [](conv_local_param_t &p, sec_info_t &) { p.kh = p.dh = 65536; }, arith,
         "atomic_tensor_arithmetic_single_opd_gen_cmd", "H < (((int)1) << 16) && (H > 0)"},
        {"int8 kernel x dilation", QK_DTYPE_INT8, 4, 1,
         [](conv_local_param_t &p, sec_info_t &) { p.kh = p.dh = 65536; }, conv,
         "atomic_conv_quant_sym_gen_cmd", "output_h > 0 && output_h < (((int)1) << 16)"},
        {"pads", QK_DTYPE_FP32, 4, 1,
         [&](conv_local_param_t &p, sec_info_t &) { p.pad_t = p.pad_b = big; }, conv,
         "atomic_conv_gen_cmd", "ih_ext < (((int)1) << 16) && (ih_ext > 0)"},
        {"trimmed rows", QK_DTYPE_FP32, 4, 1,
         [&](conv_local_param_t &p, sec_info_t &sec) {
             p.h_trim_top = p.h_trim_bottom = big;
             sec.is_h_split = 1;
         },
         conv, "atomic_conv_gen_cmd",
         "input_addr < (1<<18) * (input_prec == FP32 ? (1<<(6)) : 1)"},
        {"asymmetric depthwise kernel x dilation", QK_DTYPE_INT8, 4, 4,
         [](conv_local_param_t &p, sec_info_t &) {
             p.kh = p.dh = 65536;
             p.is_asym = p.kzp_is_const = p.pad_is_const = 1;
         },
         dw, "atomic_depthwise_gen_cmd", dw_out},
        {"relaid span of the 3-ic form", QK_DTYPE_FP32, 3, 1,
         [&](conv_local_param_t &p, sec_info_t &) {
             p.pad_t = p.pad_b = big;
             p.use_3ic_optimize = 1;
         },
         dw, "atomic_depthwise_gen_cmd", dw_out},
    };
    for (const Row &r : rows) {
        // Record and slot are rebuilt for every row, so an edit such as the split flag cannot leak
        // into the next one.
        conv_local_param_t p = layer(r.ic, 4, r.groups);
        sec_info_t sec = slot(1, 8, 8);
        r.edit(p, sec);
        const tensor_spec_t ins[2] = {spec(kIn, r.code, {1, r.ic, 8, 8}),
                                      spec(kW, r.code, {1, 4, 3, 3})};
        const tensor_spec_t out = spec(kOut, r.code, {1, 4, 8, 8});
        // No inputs or outputs are listed, since the run is expected to end in a refusal and no
        // data is compared.
        Case c;
        c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
        expect_asserted_either_way(c, r.path, r.func, r.expr, r.what);
    }
    // A 65536 x 65536 kernel folded whole into channels by the 3-ic form:
    // its tap count is wrapped to 32 bits too, to 0, and no taps are refused
    // for the lanes, whatever the switch.
    conv_local_param_t p = layer(3, 4);
    // This case stands apart from the table because a different check stops it: the kernel's own
    // limit on lanes, not a command encoder.
    p.kh = p.kw = 65536;
    p.use_3ic_optimize = 3;
    const sec_info_t sec = slot(1, 8, 8);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 3, 8, 8}),
                                  spec(kW, QK_DTYPE_FP32, {1, 4, 3, 3})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 4, 8, 8});
    Case c;
    c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
    expect_refused_either_way(c, "firmware_core/src/local_layer/nodechip_conv_float_local",
                              "nodechip_conv_float_local", "0 < T && 0 < ic && T * ic <= 64");
}

// Records that drove the kernels' own arithmetic past the int range or
// divided by a kernel extent of 0: the asymmetric int8 kernel's stride-cut
// and dilation-phase forms, the float kernel's segmented form and the 3-ic
// forms. Each now completes (issuing what the record defines), ends in a
// command encoder's refusal, or is refused for spreading its taps over more
// lanes than there are.
TEST_F(ConvLocalDeath, KernelArithmeticOfOutOfRangeRecords) {
    const std::string conv = "qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd";
    const std::string arith = "qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd";
    const std::string quant = "firmware_core/src/local_layer/qet9k/nodechip_conv_quant_local";
    const std::string flt = "firmware_core/src/local_layer/nodechip_conv_float_local";
    const std::string h_range = "H < (((int)1) << 16) && (H > 0)";
    const std::string lanes = "0 < T && 0 < ic && T * ic <= 64";
    const int lo = INT32_MIN, hi = INT32_MAX;
    // The expected ending chooses which Row fields are read: a completing row uses none of the
    // strings, an encoder row uses on_expr for both settings of the switch, and a refused row uses
    // on_expr with the switch on and off_expr with it off.
    enum Kind { kCompletes, kEncoder, kRefused };
    struct Row {
        const char *what;
        int32_t code;
        std::function<void(conv_local_param_t &)> edit;
        Kind kind;
        std::string path, func, on_expr, off_expr;
    };
    // Sets only is_asym, so zero point and pad value are not constant and the adaptor looks for
    // them among the operands.
    const auto asym = [](conv_local_param_t &p) { p.is_asym = 1; };
    // 65535 x 32768 = 2147450880 taps still fit in an int, but times 4 input channels they make
    // 8589803520. Cut to 32 bits that would be -131072, which passes a plain "<= 64", so the
    // refusals show that the product is not judged by its wrapped value. Likewise a dilation of
    // 2^30 times the 2 steps of a 3-tap kernel is 2^31, one past the largest int, and that record
    // has to complete.
    const Row rows[] = {
        {"int8 kernel height INT32_MIN, stride 16", QK_DTYPE_INT8,
         [&](conv_local_param_t &p) { asym(p), p.kh = lo, p.stride_w = 16; }, kEncoder, conv,
         "atomic_conv_quant_asym_gen_cmd", "output_h > 0 && output_h < (((int)1) << 16)", ""},
        {"int8 kernel height 0, stride 16", QK_DTYPE_INT8,
         [&](conv_local_param_t &p) { asym(p), p.kh = 0, p.stride_w = 16; }, kCompletes, "", "",
         "", ""},
        {"int8 dilation 16, pad INT32_MAX", QK_DTYPE_INT8,
         [&](conv_local_param_t &p) { asym(p), p.dh = 16, p.pad_t = hi; }, kEncoder, arith,
         "atomic_tensor_arithmetic_single_opd_gen_cmd", h_range, ""},
        {"int8 dilation 2^30", QK_DTYPE_INT8,
         [&](conv_local_param_t &p) { asym(p), p.dh = 1 << 30; }, kCompletes, "", "", "", ""},
        {"int8 stride 16, dilation INT32_MIN", QK_DTYPE_INT8,
         [&](conv_local_param_t &p) { asym(p), p.stride_h = 16, p.dh = lo; }, kCompletes, "", "",
         "", ""},
        {"int8 3-ic broadcast of 65535 x 32768 taps", QK_DTYPE_INT8,
         [](conv_local_param_t &p) { p.kh = 65535, p.kw = 32768, p.use_3ic_optimize = 19; },
         kRefused, quant, "relayout_prepare", lanes, lanes},
        {"float 3-ic of 65535 x 32768 taps", QK_DTYPE_FP32,
         [](conv_local_param_t &p) { p.kh = 65535, p.kw = 32768, p.use_3ic_optimize = 3; },
         kRefused, flt, "nodechip_conv_float_local", "T * ic <= 64", lanes},
        {"float kernel height INT32_MIN, stride 16", QK_DTYPE_FP32,
         [&](conv_local_param_t &p) { p.kh = lo, p.stride_h = 16; }, kEncoder, arith,
         "atomic_tensor_arithmetic_single_opd_gen_cmd", h_range, ""},
        {"float dilation 16, pads 2^29", QK_DTYPE_FP32,
         [](conv_local_param_t &p) { p.dh = 16, p.pad_t = p.pad_b = 1 << 29; }, kEncoder, arith,
         "atomic_tensor_arithmetic_single_opd_gen_cmd", h_range, ""},
        {"float 2^20 x 2^20 kernel, stride 16", QK_DTYPE_FP32,
         [](conv_local_param_t &p) {
             // 2^20 x 2^20 is 2^40 taps, whose low 32 bits are all 0, while each extent alone
             // still fits in an int.
             p.kh = p.kw = 1 << 20;
             p.stride_h = p.stride_w = 16;
         },
         kEncoder, arith, "atomic_tensor_arithmetic_single_opd_gen_cmd", h_range, ""},
    };
    for (const Row &r : rows) {
        conv_local_param_t p = layer(4, 4);
        // The pads are cleared before the edit, so an out-of-range size comes from the edited
        // fields alone.
        p.pad_t = p.pad_b = p.pad_l = p.pad_r = 0;
        r.edit(p);
        const sec_info_t sec = slot(1, 8, 8);
        tensor_spec_t ins[6];
        // Six operands of one shape, 0x2000 bytes apart, cover the further tensors that an
        // asymmetric record without constants asks for after input and weight. With two entries
        // the adaptor would read past the array.
        for (int i = 0; i < 6; i++) ins[i] = spec(L(0, 0x2000 * i), r.code, {1, 4, 8, 8});
        const tensor_spec_t out = spec(kOut, r.code, {1, 4, 8, 8});
        Case c;
        c.kernel = [&] { api_conv_local(&sec, ins, &out, &p); };
        // The order of the branches matters: a refused row with equal expressions can use the
        // common helper, and only one whose message changes with the switch reaches the two
        // separate checks.
        if (r.kind == kEncoder) {
            expect_asserted_either_way(c, r.path, r.func, r.on_expr, r.what);
        } else if (r.kind == kRefused && r.on_expr == r.off_expr) {
            expect_refused_either_way(c, r.path, r.func, r.on_expr, r.what);
        } else if (r.kind == kRefused) {
            // The switch's own check first, then the one kept without it.
            EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                        qk_test::request_re(r.path, r.func, "[0-9]+", r.on_expr).substr(1))
                << r.what;
            // The switch is turned off inside the death statement, so only the child process sees
            // it and nothing has to be restored here. The exit code changes with it, from 233 to
            // 255.
            EXPECT_EXIT(QK_DEATH({
                            forbid_atomic_cmodel_assert();
                            run(c);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(r.path, r.func, "[0-9]+", r.off_expr, "none.")
                            .substr(1))
                << r.what;
        } else {
            // A completing row runs in the test's own process, first with the switch on, then off.
            // EXPECT is used rather than ASSERT, which would return at once and leave the switch
            // off for whatever runs next.
            for (bool on : {true, false}) {
                if (!on) forbid_atomic_cmodel_assert();
                EXPECT_TRUE(run(c)) << r.what << ", switch " << (on ? "on" : "off");
            }
            // Puts the switch back on for the following rows, whose first check relies on it.
            allow_atomic_cmodel_assert();
        }
    }
}

}  // namespace

}  // namespace host_local_layer_conv_local_adaptor_test
