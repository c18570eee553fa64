// The dynamic 2-D convolution entry: every dispatch row and every argument
// rule is checked by recording, with the model off, what the entry issues
// and what a plain call of the layer it should reach issues with the
// arguments written out by hand; the two command streams must be equal byte
// for byte. The spec arrays hold exactly the specs the record names, so the
// sanitizer run shows a read past them. Then two runs with the model on, and
// the refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api_conv_global.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_depthwise.h"
#include "nodechip_depthwise_fix8b.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_api_conv_global_test {

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Operand slots lie 1 MiB apart. The largest array the tests store, 16 * 16 * 9 FP32 weights,
// takes 9216 bytes, so no operand runs into the next.
constexpr uint64_t kX = G, kW = G + (1ull << 20), kB = G + (2ull << 20);
constexpr uint64_t kZ = G + (3ull << 20), kP = G + (4ull << 20), kY = G + (5ull << 20);
constexpr const char *kPath = "firmware_core/src/global_layer/api_conv_global";

// Fields not set here stay zero. Without a shape, dims is 0: the weight, bias, zero point and pad
// specs are built that way, so the entry has only their address and type to go by.
tensor_spec_t spec(uint64_t addr, int dtype, std::vector<int> shape = {}) {
    tensor_spec_t s = {};
    s.addr = addr;
    s.dtype = dtype;
    s.dims = (int)shape.size();
    for (size_t i = 0; i < shape.size(); i++) s.shape[i] = shape[i];
    return s;
}

// One convolution: (1, ic, 8, 8) input, 3 x 3 kernel, stride 1, pads 1.
struct conv_case {
    // Zeroed first, so a case sets just the fields it is about. By default there is no bias, no
    // relu, symmetric arithmetic, weight pack mode 0 and rounding code 0.
    conv_global_spec_t p = {};
    std::vector<tensor_spec_t> in;  // exactly the specs the record names
    tensor_spec_t out = {};

    // The weight takes the input's type; a case that needs another one overwrites in[1].dtype.
    // Output height and width equal the input's: (8 + 2 - 3) / 1 + 1 = 8. Optional specs are
    // pushed afterwards, in the order bias, zero point, pad.
    conv_case(int groups, int ic, int oc, int xdt, int ydt) {
        p.groups = groups;
        p.ic = ic;
        p.oc = oc;
        p.kh = p.kw = 3;
        p.stride_h = p.stride_w = 1;
        p.dilation_h = p.dilation_w = 1;
        p.pad_top = p.pad_bottom = p.pad_left = p.pad_right = 1;
        in = {spec(kX, xdt, {1, 77, 8, 8}), spec(kW, xdt)};  // the record's c is not read
        out = spec(kY, ydt, {1, oc, 8, 8});
    }
    void run() const {
        // push_back can leave spare capacity in the vector, where a read past the last spec would
        // go unnoticed; the fresh copy has none to spare.
        const std::vector<tensor_spec_t> specs = in;  // heap copy of exactly in.size()
        api_conv_global(specs.data(), &out, &p);
    }
};

// Input shapes for the direct calls as n, c, h, w. The channel count is the record's ic, not the
// 77 held in the input spec.
const dim4 kShape1 = {1, 1, 8, 8}, kShape32 = {1, 32, 8, 8}, kShape16 = {1, 16, 8, 8};
const dim2 k3 = {3, 3}, k1 = {1, 1};
const padding_t kPad = {1, 1, 1, 1};

class ConvGlobalEntry : public qk_test::LayerTest<64ull << 20> {
protected:
    // The entry's and the direct call's streams are equal and not empty.
    static void expect_same_commands(const conv_case &c, const std::function<void()> &direct) {
        // Both sides are only recorded, so operand contents do not matter here. The size check on
        // the direct stream keeps two empty recordings from passing as equal.
        const qk_test::recorded_streams got = qk_test::record_kernel_streams([&] { c.run(); });
        const qk_test::recorded_streams want = qk_test::record_kernel_streams(direct);
        EXPECT_GT(want.bd.size() + want.gdma.size(), 0u);
        EXPECT_EQ(got.bd, want.bd);
        EXPECT_EQ(got.gdma, want.gdma);
    }
    // The recorded ids count the end command too, so 1 on both engines means that nothing else was
    // issued.
    static bool issues_nothing(const conv_case &c) {
        const qk_test::recorded_streams s = qk_test::record_kernel_streams([&] { c.run(); });
        return s.bd_id == 1 && s.gdma_id == 1;
    }
};

// These rows pin down the float dispatch: groups = ic = oc = 32 reaches the depthwise layer, while
// the same equality at 1, or oc = 64 with 32 groups, stays with the ordinary convolution.
TEST_F(ConvGlobalEntry, FloatRows) {
    {
        SCOPED_TRACE("groups = ic = oc = 1, FP32, bias from in[2]");
        conv_case c(1, 1, 1, QK_DTYPE_FP32, QK_DTYPE_FP32);
        c.p.has_bias = 1;
        c.p.do_relu = 1;
        c.p.relu_upper_limit = 6.5f;
        c.in.push_back(spec(kB, QK_DTYPE_FP32));
        expect_same_commands(c, [] {
            nodechip_conv_float_parallel(kX, kW, kB, kY, &kShape1, 1, 1, &k3, &k1, &k1, &kPad, true,
                                         true, 6.5f, false, DT_FP32, DT_FP32, false);
        });
    }
    {
        SCOPED_TRACE("groups = ic = oc = 32, FP16: depthwise");
        conv_case c(32, 32, 32, QK_DTYPE_FP16, QK_DTYPE_FP16);
        c.p.has_bias = 1;
        c.p.do_relu = 1;
        c.p.relu_upper_limit = 2.5f;
        c.in.push_back(spec(kB, QK_DTYPE_FP16));
        expect_same_commands(c, [] {
            nodechip_depthwise_normal(kX, kW, kB, kY, 1, 32, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 2.5f, DT_FP16);
        });
    }
    {
        SCOPED_TRACE("groups = ic = 32, oc = 64, BF16 to FP32: grouped, not depthwise");
        // No bias is asked for, so in holds two specs and the direct call passes bias address 0.
        // Input and output types differ to show that each is converted from its own spec.
        conv_case c(32, 32, 64, QK_DTYPE_BFP16, QK_DTYPE_FP32);
        expect_same_commands(c, [] {
            nodechip_conv_float_parallel(kX, kW, 0, kY, &kShape32, 32, 64, &k3, &k1, &k1, &kPad,
                                         false, false, 0.0f, false, DT_BFP16, DT_FP32, false);
        });
    }
    {
        // A bias with a packed weight mode is not read from a spec: address
        // 0, lane-major.
        SCOPED_TRACE("FP32 with has_bias and weight_pack_mode 1");
        // No third spec is pushed although has_bias is set, so an entry that looked for in[2]
        // would read past the heap copy. The direct call still passes the bias flag as true, with
        // address 0.
        conv_case c(1, 16, 16, QK_DTYPE_FP32, QK_DTYPE_FP32);
        c.p.has_bias = 1;
        c.p.weight_pack_mode = 1;
        // Code 4 ends the process wherever it is converted, as Refusals shows, so getting through
        // this row proves that the float path skips the conversion.
        c.p.round_mode = 4;  // never read by a float layer
        expect_same_commands(c, [] {
            nodechip_conv_float_parallel(kX, kW, 0, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad,
                                         true, false, 0.0f, false, DT_FP32, DT_FP32, true);
        });
    }
}

// Rounding codes are translated on the way to the layer. The int8 tests here cover all four
// accepted ones: 0 becomes 1, 1 becomes 5, 2 becomes 6 and 3 becomes 0.
TEST_F(ConvGlobalEntry, Int8DepthwiseRows) {
    {
        SCOPED_TRACE("symmetric: whole rshift, truncated limit, sign flags, rounding");
        conv_case c(32, 32, 32, QK_DTYPE_INT8, QK_DTYPE_UINT8);
        c.p.has_bias = 1;
        c.p.do_relu = 1;
        c.p.relu_upper_limit = 6.7f;
        c.p.rshift = 3;
        c.p.round_mode = 3;  // QK code 3 is the kernel's 0
        // The weight is made unsigned while the input stays signed, so the direct call's flags
        // true, false, true would expose an entry that took the weight's sign from the input.
        c.in[1].dtype = QK_DTYPE_UINT8;
        c.in.push_back(spec(kB, QK_DTYPE_INT32));
        expect_same_commands(c, [] {
            nodechip_depthwise_fix8b_normal(kX, kW, kB, kY, 1, 32, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1,
                                            1, 1, 1, 6, 3, 0, true, false, true, DT_UINT8,
                                            (round_mode_t)0);
        });
    }
    {
        SCOPED_TRACE(
            "asymmetric: constant zero point 3 is unsigned, do_relu is "
            "unsigned output");
        conv_case c(32, 32, 32, QK_DTYPE_UINT8, QK_DTYPE_UINT8);
        // Zero point and pad both come from the record as constants, so no spec follows the
        // weight, and the direct call has address 0 for bias, zero point and pad.
        c.p.is_asym = 1;
        c.p.kzp_is_const = 1;
        c.p.kzp_value = 3;
        c.p.pad_is_const = 1;
        c.p.pad_value = 5;
        c.p.do_relu = 1;
        c.p.round_mode = 1;  // kernel code 5
        expect_same_commands(c, [] {
            nodechip_depthwise_quant_asym_parallel(
                kX, kW, 0, 0, 0, kY, &kShape32, &k3, &k1, &k1, &kPad, false, true, true, 3, 5,
                DT_UINT8, DT_UINT8, DT_INT32, DT_UINT8, (round_mode_t)5, 0, true);
        });
    }
}

TEST_F(ConvGlobalEntry, Int8OrdinaryRows) {
    {
        SCOPED_TRACE("symmetric: low byte of rshift 0x104, limit 6.7 as 6");
        conv_case c(1, 16, 16, QK_DTYPE_INT8, QK_DTYPE_UINT8);
        c.p.has_bias = 1;
        c.p.do_relu = 1;
        c.p.relu_upper_limit = 6.7f;
        // 0x104 is 260, and its low byte is 4, the shift in the direct call. An entry that passed
        // the whole value would produce a different stream.
        c.p.rshift = 0x104;
        c.p.round_mode = 77;  // not read by the symmetric layer
        c.in.push_back(spec(kB, QK_DTYPE_INT16));
        expect_same_commands(c, [] {
            nodechip_conv_quant_sym_parallel(kX, kW, kB, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad,
                                             true, true, 6, 4, DT_INT8, DT_INT8, DT_INT16, DT_UINT8,
                                             false, 0);
        });
    }
    // The first group of fields sets up the record; z, p and kdt are what the layer should then
    // receive: the zero point address, the pad address and the zero point type. An address is 0
    // when the value is a constant.
    struct asym_row {
        const char *name;
        bool bias;
        int kzp_const, kzp_value, pad_const;
        uint64_t z, p;
        data_type_t kdt;
    };
    // A tensor's index depends on which optional ones come before it: without a bias the zero
    // point moves from in[3] to in[2]. A constant zero point gets its type from its sign, so -3
    // gives DT_INT8 and 3 gives DT_UINT8.
    const asym_row rows[] = {
        {"tensors with a bias: zero point in[3], pad in[4]", true, 0, 0, 0, kZ, kP, DT_UINT8},
        {"tensors without a bias: in[2] and in[3]", false, 0, 0, 0, kZ, kP, DT_UINT8},
        {"constant zero point -3 is signed", false, 1, -3, 1, 0, 0, DT_INT8},
        {"constant zero point 3 is unsigned, constant pad", true, 1, 3, 1, 0, 0, DT_UINT8},
    };
    for (const asym_row &r : rows) {
        SCOPED_TRACE(r.name);
        conv_case c(1, 16, 16, QK_DTYPE_INT8, QK_DTYPE_INT32);
        c.p.is_asym = 1;
        c.p.has_bias = r.bias;
        c.p.kzp_is_const = r.kzp_const;
        c.p.kzp_value = r.kzp_value;
        c.p.pad_is_const = r.pad_const;
        // Set even in the rows where the pad is a tensor: the direct call passes 2 in every row,
        // so the entry must hand the value on regardless of pad_is_const.
        c.p.pad_value = 2;
        c.p.round_mode = 0;  // kernel code 1
        // The order of these three pushes is the order the entry expects. Skipping an absent
        // tensor leaves no gap, which is what shifts the later indices.
        if (r.bias) c.in.push_back(spec(kB, QK_DTYPE_INT32));
        if (!r.kzp_const) c.in.push_back(spec(kZ, QK_DTYPE_UINT8));
        if (!r.pad_const) c.in.push_back(spec(kP, QK_DTYPE_INT16));
        expect_same_commands(c, [&] {
            nodechip_conv_quant_asym_int8_parallel(
                kX, kW, r.bias ? kB : 0, r.z, r.p, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad,
                r.bias, false, r.kzp_const, r.pad_const, r.kzp_value, 2, DT_INT8, DT_INT8, DT_INT32,
                r.kdt, 0, DT_INT8, 0, (round_mode_t)1);
        });
    }
}

// Neither the zero point nor the pad is marked constant, yet mode 2 must not look for their
// tensors; the direct call gets address 0 for both, and the zero point value 3 from the record.
TEST_F(ConvGlobalEntry, PackedModeTwoReadsNoExtraSpec) {
    // Two specs only; the bias type comes from packed_bias_signed and the
    // requantised output type from do_relu.
    struct row {
        int packed_signed, do_relu;
        data_type_t bias, out;
    };
    // The first row expects a signed bias and DT_UINT8 output, the second an unsigned bias and
    // DT_INT8 output. In the direct call do_relu shows up only as that output type; the flag after
    // the bias flag stays false in both rows.
    for (const row &r : {row{1, 1, DT_INT32, DT_UINT8}, row{0, 0, DT_UINT32, DT_INT8}}) {
        SCOPED_TRACE(r.packed_signed);
        conv_case c(1, 16, 16, QK_DTYPE_INT8, QK_DTYPE_UINT8);
        c.p.is_asym = 1;
        c.p.has_bias = 1;
        c.p.weight_pack_mode = 2;
        c.p.packed_bias_signed = r.packed_signed;
        c.p.do_relu = r.do_relu;
        c.p.kzp_value = 3;
        c.p.round_mode = 2;  // kernel code 6
        expect_same_commands(c, [&] {
            nodechip_conv_quant_asym_int8_parallel(
                kX, kW, 0, 0, 0, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad, true, false, false,
                false, 3, 0, DT_INT8, DT_INT8, r.bias, DT_INT8, 2, r.out, 0, (round_mode_t)6);
        });
    }
}

TEST_F(ConvGlobalEntry, ShortRecordZeroFilledRunsModeZero) {
    // The controller copies a 100-byte record into a zeroed one.
    conv_case full(1, 16, 16, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // has_bias lies within the first 100 bytes and survives the cut. weight_pack_mode does not, so
    // the entry sees mode 0 instead of 1.
    full.p.has_bias = 1;
    full.p.weight_pack_mode = 1;
    conv_case c = full;
    memset(&c.p, 0, sizeof(c.p));
    memcpy(&c.p, &full.p, 100);
    // Mode 0 reads the bias from in[2], so the shortened record needs a third spec that the full
    // one would not use.
    c.in.push_back(spec(kB, QK_DTYPE_FP32));
    expect_same_commands(c, [] {
        nodechip_conv_float_parallel(kX, kW, kB, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad, true,
                                     false, 0.0f, false, DT_FP32, DT_FP32, false);
    });
}

TEST_F(ConvGlobalEntry, TypesNoLayerTakesIssueNothing) {
    // Both settings of the assertion switch are tried, because these types must be passed over by
    // the dispatch itself and not stopped by a check.
    for (int sw = 0; sw < 2; sw++) {
        if (sw == 0)
            forbid_atomic_cmodel_assert();
        else
            allow_atomic_cmodel_assert();
        // The type goes to input and weight alike, while the output stays FP32, so only the input
        // side can be the cause. Each type is tried with 1 group and with 16, to cover the
        // ordinary and the depthwise dispatch.
        for (int t : std::vector<int>{QK_DTYPE_INT16, QK_DTYPE_UINT16, QK_DTYPE_INT32,
                                      QK_DTYPE_UINT32, 11}) {
            testing::internal::CaptureStdout();
            EXPECT_TRUE(issues_nothing(conv_case(1, 16, 16, t, QK_DTYPE_FP32))) << t;
            EXPECT_TRUE(issues_nothing(conv_case(16, 16, 16, t, QK_DTYPE_FP32))) << t;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << t;
        }
        // 4-bit inputs have no depthwise row: nothing, silently.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(issues_nothing(conv_case(16, 16, 16, QK_DTYPE_INT4, QK_DTYPE_FP32)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // With the switch off the ordinary 4-bit row returns without a command.
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    // This row is kept out of the loop because, with the switch on, it ends the process with code
    // 233, as Refusals checks.
    EXPECT_TRUE(issues_nothing(conv_case(1, 16, 16, QK_DTYPE_UINT4, QK_DTYPE_FP32)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ConvGlobalEntry, Refusals) {
    // The number of frames depends on how deep the call stack is, so the pattern accepts any count
    // from 1 to 10.
    const std::string stack = "\nObtained ([1-9]|10) stack frames\\.\n";
    for (int t : std::vector<int>{QK_DTYPE_INT4, QK_DTYPE_UINT4})
        EXPECT_EXIT(
            QK_DEATH(conv_case(1, 16, 16, t, QK_DTYPE_FP32).run()), testing::ExitedWithCode(233),
            "^" + qk_test::re_escape(std::string("[ERR] not support") + kPath + ":") + "[0-9]+" +
                qk_test::re_escape(": api_conv_global: Assertion \"0\" failed.") + stack);
    // An unknown rounding code where a layer reads it; the float layer never
    // does.
    conv_case asym(1, 16, 16, QK_DTYPE_INT8, QK_DTYPE_INT32);
    // With both constants in the record, two specs are enough, and the rounding code is the only
    // thing left for the entry to refuse.
    asym.p.is_asym = asym.p.kzp_is_const = asym.p.pad_is_const = 1;
    asym.p.round_mode = 4;
    EXPECT_EXIT(
        QK_DEATH(asym.run()), testing::ExitedWithCode(233),
        qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56", "0"));
    // A symmetric depthwise case: this layer does take a rounding mode, unlike the ordinary
    // symmetric one, which ran with code 77 above.
    conv_case dw(16, 16, 16, QK_DTYPE_INT8, QK_DTYPE_INT8);
    dw.p.round_mode = 5;
    EXPECT_EXIT(
        QK_DEATH(dw.run()), testing::ExitedWithCode(233),
        qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56", "0"));
    // The copy keeps is_asym, the constant flags and rounding code 4. Only the data types change,
    // so the float dispatch has to ignore all of those int8 fields.
    conv_case fl = asym;
    fl.in[0].dtype = fl.in[1].dtype = QK_DTYPE_FP32;
    fl.out.dtype = QK_DTYPE_FP32;
    expect_same_commands(fl, [] {
        nodechip_conv_float_parallel(kX, kW, 0, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad, false,
                                     false, 0.0f, false, DT_FP32, DT_FP32, false);
    });
    // An unknown data-type code on a tensor the call converts.
    conv_case bad_out(1, 16, 16, QK_DTYPE_FP32, 11);
    EXPECT_EXIT(QK_DEATH(bad_out.run()), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0"));
}

// With the model on: the entry's output equals the direct call's, byte for
// byte, for a float and an int8 convolution on random data.
TEST_F(ConvGlobalEntry, RunsEqualTheDirectCall) {
    // A fixed seed makes a failure repeatable. The test compares two runs of the same model, so it
    // shows that the arguments agree, not that the convolution is numerically right.
    std::mt19937 g(7);
    std::uniform_int_distribution<int> d(-20, 20);
    // Sizes are 16 channels of 8 x 8 pixels for the input and oc * ic * 3 * 3 = 16 * 16 * 9 for
    // the weights.
    std::vector<float> xf(16 * 64), wf(16 * 16 * 9);
    std::vector<int8_t> xi(xf.size()), wi(wf.size());
    // The float data are the int8 values scaled by powers of two, so they are exact: inputs run
    // from -2.5 to 2.5 in steps of 0.125, weights over the same range in steps of 0.25.
    for (size_t i = 0; i < xf.size(); i++) xi[i] = (int8_t)d(g), xf[i] = xi[i] * 0.125f;
    for (size_t i = 0; i < wf.size(); i++) wi[i] = (int8_t)(d(g) / 2), wf[i] = wi[i] * 0.25f;
    struct row {
        const char *name;
        int dtype;
        std::function<void()> direct;
    };
    const row rows[] = {
        {"float", QK_DTYPE_FP32,
         [] {
             nodechip_conv_float_parallel(kX, kW, 0, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad,
                                          false, true, 0.0f, false, DT_FP32, DT_FP32, false);
         }},
        {"int8", QK_DTYPE_INT8,
         [] {
             nodechip_conv_quant_sym_parallel(kX, kW, 0, kY, &kShape16, 1, 16, &k3, &k1, &k1, &kPad,
                                              false, false, 0, 5, DT_INT8, DT_INT8, DT_INT32,
                                              DT_INT8, false, 0);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.dtype == QK_DTYPE_FP32) {
            put(kX, xf);
            put(kW, wf);
        } else {
            put(kX, xi);
            put(kW, wi);
        }
        conv_case c(1, 16, 16, r.dtype, r.dtype);
        // Relu is on for the float row only, with the limit left at 0, matching true, 0.0f in its
        // direct call. The shift of 5 set next matters only to the int8 row.
        c.p.do_relu = r.dtype == QK_DTYPE_FP32;
        c.p.rshift = 5;
        const size_t bytes = 16 * 64 * (r.dtype == QK_DTYPE_FP32 ? 4 : 1);
        // The output is filled with 0xee before each run, so the second run cannot pass on bytes
        // left by the first.
        put(kY, std::vector<uint8_t>(bytes, 0xee));
        tpu_initialize();
        c.run();
        // The poll waits for the issued commands; reading the output before it could return bytes
        // not yet written.
        tpu_poll();
        const std::vector<uint8_t> got = get<uint8_t>(kY, bytes);
        put(kY, std::vector<uint8_t>(bytes, 0xee));
        tpu_initialize();
        r.direct();
        tpu_poll();
        EXPECT_EQ(got, get<uint8_t>(kY, bytes));
        // Two runs that wrote nothing would also compare equal, so the result must differ from the
        // fill pattern.
        EXPECT_NE(got, std::vector<uint8_t>(bytes, 0xee));
    }
}

// A float bias in a packed weight mode is loaded lane by lane from address 0,
// which lies in no memory: the weight load runs, the bias load is refused.
TEST_F(ConvGlobalEntry, PackedFloatBiasFromAddressZeroIsRefusedByTheDma) {
    // FloatRows records this kind of case without trouble, since the model is off there. Here the
    // commands are executed, and the poll keeps the child process waiting until they have run. The
    // exit code is the model's 255, not the 233 of the firmware checks above.
    conv_case c(1, 16, 16, QK_DTYPE_FP32, QK_DTYPE_FP32);
    c.p.has_bias = 1;
    c.p.weight_pack_mode = 1;
    EXPECT_EXIT(QK_DEATH({
                    tpu_initialize();
                    c.run();
                    tpu_poll();
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma", "[0-9]+", "src_mem",
                                   "cannot get valid mem by src_addr = 0x0")
                    .substr(1));
}

}  // namespace

}  // namespace firmware_core_global_layer_api_conv_global_test
