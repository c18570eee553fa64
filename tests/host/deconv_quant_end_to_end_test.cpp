// Int8 transposed convolutions end to end: a kernel registered by name
// builds the tensor specs and calls the transposed-convolution entry, which
// runs the symmetric or the asymmetric body on tensors in global memory, and
// the host compares the output with a reference written from the definition:
// the input samples placed at stride positions, the gaps holding the insert
// value and the border the pad value, then a stride-1 correlation with the
// kernel rotated by 180 degrees; 64-bit sums, the bias, and for the symmetric
// body relu, the right shift rounding half up, saturation and the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "conv3d_test_util.h"
#include "conv_quant_test_util.h"
#include "deconv_quant_test_util.h"
#include "layer_test_util.h"
#include "nodechip_deconv_quant.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_deconv_quant_end_to_end_test {

namespace {

using qk_test::deconv::kBias;
using qk_test::deconv::kIn;
using qk_test::deconv::kKzp;
using qk_test::deconv::kMem;
using qk_test::deconv::kOut;
using qk_test::deconv::kPairs;
using qk_test::deconv::kW;
using qk_test::deconv::tensors;
constexpr const char *kKernel = "deconv_quant_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_deconv_quant";

using qk_test::decode_int;
using qk_test::encode_int;

struct kernel_args {
    tensor_spec_t in[3], out[1];
    dyn_deconv_global_spec_t p;
};

void deconv_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_deconv_global(a.in, a.out, &a.p);
    tpu_poll();
}

struct dcase {
    const char *name;
    int n, ic, ih, iw, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr, oph, opw;
    bool asym = false;
    qk_data_type_t idt = QK_DTYPE_INT8, wdt = QK_DTYPE_INT8, bdt = QK_DTYPE_INT16,
                   odt = QK_DTYPE_INT8;
    bool bias = false, relu = false;
    float limit = 0.0f;
    uint8_t rshift = 0;
    bool kconst = true;  // constant zero point and pad / insert values
    int kzp = 0, padv = 0, insv = 0;
    qk_data_type_t kdt = QK_DTYPE_INT8;

    int kh_ext() const { return dh * (kh - 1) + 1; }
    int kw_ext() const { return dw * (kw - 1) + 1; }
    int oh() const { return (ih - 1) * sh + kh_ext() - pt - pb + oph; }
    int ow() const { return (iw - 1) * sw + kw_ext() - pl - pr + opw; }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    bool depthwise() const { return ic == oc && oc == groups && groups > 1; }
    // What the asymmetric body stores.
    qk_data_type_t stored() const {
        return asym ? qk_test::deconv::asym_stored({idt, wdt, bdt, kdt}, kconst, kzp, bias) : odt;
    }
};

qk_test::deconv::types_t types_of(const dcase &c) { return {c.idt, c.wdt, c.bdt, c.kdt}; }

tensors make_tensors(const dcase &c, uint32_t seed) {
    tensors t = qk_test::deconv::make_tensors((size_t)c.n * c.ic * c.ih * c.iw,
                                              (size_t)c.oc * c.ic_g() * c.kh * c.kw, c.ic, c.oc,
                                              types_of(c), c.kconst, c.kzp, c.padv, c.insv, seed);
    if (c.depthwise()) {
        // The constant depthwise form inserts the pad value; the depthwise
        // case takes no zero point.
        if (c.kconst)
            for (int i = 0; i < c.ic; i++) t.pairs[2 * i + 1] = c.padv;
        else
            t.kzp.assign(c.oc, 0);
    }
    return t;
}

// The weight tensor in the layer's layout: blocks of 64 input channels, or
// kh x kw per channel in the depthwise case.
std::vector<int64_t> weight_layout(const dcase &c, const std::vector<int64_t> &w) {
    if (c.depthwise()) return w;
    qk_test::conv_geom g = {};
    g.ic = c.ic;
    g.oc = c.oc;
    g.groups = c.groups;
    g.kh = c.kh;
    g.kw = c.kw;
    return qk_test::weights_int8(g, w);
}

std::vector<int64_t> reference(const dcase &c, const tensors &t) {
    const int OH = c.oh(), OW = c.ow();
    const int ptq = c.kh_ext() - 1 - c.pt, plq = c.kw_ext() - 1 - c.pl;
    const int hext = (c.ih - 1) * c.sh + 1, wext = (c.iw - 1) * c.sw + 1;
    const bool asym = c.asym;
    std::vector<int64_t> y((size_t)c.n * c.oc * OH * OW);
    for (int b = 0; b < c.n; b++)
        for (int o = 0; o < c.oc; o++) {
            const int g = o / c.oc_g();
            for (int r = 0; r < OH; r++)
                for (int q = 0; q < OW; q++) {
                    int64_t s = 0;
                    for (int m = 0; m < c.ic_g(); m++) {
                        const int ch = g * c.ic_g() + m;
                        for (int ky = 0; ky < c.kh; ky++)
                            for (int kx = 0; kx < c.kw; kx++) {
                                const int rr = r - ptq + ky * c.dh, cc = q - plq + kx * c.dw;
                                int64_t v;
                                if (rr < 0 || rr >= hext || cc < 0 || cc >= wext)
                                    v = asym ? t.pairs[2 * ch] : 0;
                                else if (rr % c.sh != 0 || cc % c.sw != 0)
                                    v = asym ? t.pairs[2 * ch + 1] : 0;
                                else
                                    v = t.x[(((size_t)b * c.ic + ch) * c.ih + rr / c.sh) * c.iw +
                                            cc / c.sw];
                                const int64_t wv =
                                    t.w[(((size_t)o * c.ic_g() + m) * c.kh + (c.kh - 1 - ky)) *
                                            c.kw +
                                        (c.kw - 1 - kx)] -
                                    (asym ? t.kzp[o] : 0);
                                s += v * wv;
                            }
                    }
                    if (c.bias) s += t.bias[o];
                    const int limit = (int)c.limit;
                    if (asym) {
                        if (c.relu) {
                            s = std::max<int64_t>(s, 0);
                            if (limit > 0) s = std::min<int64_t>(s, limit);
                        }
                    } else {
                        if (c.relu && s < 0) s = 0;
                        if (c.rshift > 0) s = ((s >> (c.rshift - 1)) + 1) >> 1;
                        s = qk_test::saturate(s, c.odt);
                        if (limit > 0) s = std::min(s, qk_test::saturate(limit, c.odt));
                    }
                    y[(((size_t)b * c.oc + o) * OH + r) * OW + q] = s;
                }
        }
    return y;
}

kernel_args make_args(const dcase &c) {
    kernel_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kIn, c.idt, {c.n, c.ic, c.ih, c.iw});
    a.in[1] = qk_test::tensor_spec_of(kW, c.wdt, {});
    a.in[2] = qk_test::tensor_spec_of(kBias, c.bdt, {});
    a.out[0] = qk_test::tensor_spec_of(kOut, c.stored(), {});
    dyn_deconv_global_spec_t &p = a.p;
    p.groups = (uint32_t)c.groups;
    p.output_c = (uint32_t)c.oc;
    p.kernel[0] = c.kh;
    p.kernel[1] = c.kw;
    p.stride[0] = c.sh;
    p.stride[1] = c.sw;
    p.dilation[0] = c.dh;
    p.dilation[1] = c.dw;
    p.pad[0] = c.pt;
    p.pad[1] = c.pb;
    p.pad[2] = c.pl;
    p.pad[3] = c.pr;
    p.output_padding[0] = c.oph;
    p.output_padding[1] = c.opw;
    p.has_bias = c.bias;
    p.input_dtype = c.idt;
    p.weight_dtype = c.wdt;
    p.bias_dtype = c.bdt;
    p.output_dtype = c.odt;
    p.if_relu = c.relu;
    p.upper_limit = c.limit;
    p.is_asym = c.asym;
    p.rshift = c.rshift;
    p.kzp_is_const = c.kconst;
    p.pad_insert_is_const = c.kconst;
    p.kzp_val = c.kzp;
    p.pad_val = c.padv;
    p.insert_val = c.insv;
    p.kzp_dtype = c.kdt;
    p.kzp_global_addr = kKzp;
    p.pad_insert_global_addr = kPairs;
    return a;
}

class DeconvQuantE2E : public qk_test::NamedKernelSuite {
protected:
    DeconvQuantE2E() : NamedKernelSuite(kKernel, kMem) {}
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, deconv_kernel); }

    // Writes the tensors, runs the case through the entry and compares every
    // output and the guard behind it; returns what the request printed.
    std::string check(const dcase &c, uint32_t seed = 7) {
        SCOPED_TRACE(c.name);
        const tensors t = make_tensors(c, seed);
        return qk_test::deconv::check_output(c.name, t, weight_layout(c, t.w), types_of(c),
                                             c.stored(), reference(c, t),
                                             [&] { return run(make_args(c)); });
    }
};

// (1, 8, 4, 4) to 8 channels, kernel 3, stride 2, pads 1, output padding 1.
dcase base(const char *name) {
    dcase c = {name, 1, 8, 4, 4, 8, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1};
    return c;
}

TEST_F(DeconvQuantE2E, SymmetricBodyMatchesTheDefinition) {
    std::vector<dcase> cases;
    dcase c = base("int16 bias, rshift 2, relu, uint8 output");
    c.bias = true;
    c.relu = true;
    c.rshift = 2;
    c.odt = QK_DTYPE_UINT8;
    cases.push_back(c);
    c = base("limit 6 without relu");
    c.bias = true;
    c.limit = 6.7f;
    cases.push_back(c);
    c = base("limit 0 clamps nothing, int16 output");
    c.bias = true;
    c.odt = QK_DTYPE_INT16;
    cases.push_back(c);
    c = base("groups 2, dilation 2, no bias");
    c.groups = 2;
    c.dh = c.dw = 2;
    c.rshift = 1;
    cases.push_back(c);
    c = base("pad_top above the dilated kernel");
    c.pt = 4;
    c.pl = 3;
    c.kh = c.kw = 2;
    c.oph = c.opw = 0;
    cases.push_back(c);
    c = base("stride 1");
    c.sh = c.sw = 1;
    c.oph = c.opw = 0;
    cases.push_back(c);
    c = base("output padding below the last row");
    c.pb = 0;
    c.oph = 1;
    c.opw = 0;
    c.pr = 0;
    cases.push_back(c);
    c = base("batch 2, 70 output channels, uint8 input");
    c.n = 2;
    c.oc = 70;
    c.idt = QK_DTYPE_UINT8;
    c.bias = true;
    cases.push_back(c);
    for (const dcase &k : cases) check(k);
}

TEST_F(DeconvQuantE2E, SymmetricDepthwiseRunsOneOperationPerTile) {
    dcase c = base("depthwise, int32 bias");
    c.groups = 8;
    c.bias = true;
    c.bdt = QK_DTYPE_INT32;
    c.rshift = 1;
    const std::string out = check(c);
    // One tile: the weights, the bias, the input and the output move, and
    // the tensor engine runs the one depthwise operation.
    EXPECT_NE(out.find("[DBG] ohsecs=1  ohslice=8\n"), std::string::npos) << out;
    EXPECT_EQ(last_ids().bd_cmd_id, 1u);
}

TEST_F(DeconvQuantE2E, AsymmetricBodyMatchesTheDefinition) {
    std::vector<dcase> cases;
    dcase c = base("constant zero point 3, pad 5, insert 7, int32 bias");
    c.asym = true;
    c.kzp = 3;
    c.padv = 5;
    c.insv = 7;
    c.bias = true;
    c.bdt = QK_DTYPE_INT32;
    cases.push_back(c);
    c.name = "the same with relu and limit";
    c.relu = true;
    c.limit = 40.0f;
    cases.push_back(c);
    c = base("per-channel zero points and pairs");
    c.asym = true;
    c.kconst = false;
    c.bias = true;
    c.bdt = QK_DTYPE_INT32;
    cases.push_back(c);
    c = base("uint8 everything, zero point 0, int32 bias: int32 stored");
    c.asym = true;
    c.idt = c.wdt = c.kdt = QK_DTYPE_UINT8;
    c.padv = 3;
    c.insv = 2;
    c.bias = true;
    c.bdt = QK_DTYPE_INT32;
    cases.push_back(c);
    c.name = "uint8 everything without a bias: uint32 stored";
    c.bias = false;
    cases.push_back(c);
    c = base("depthwise, zero point 0, bias in the operation, relu and limit");
    c.asym = true;
    c.groups = 8;
    c.padv = -2;
    c.bias = true;
    c.bdt = QK_DTYPE_INT32;
    c.relu = true;
    c.limit = 30.0f;
    cases.push_back(c);
    c.name = "depthwise limit without relu clamps nothing";
    c.relu = false;
    cases.push_back(c);
    c = base("asymmetric pad_top above the kernel, stride 1 columns");
    c.asym = true;
    c.kzp = 1;
    c.padv = 4;
    c.insv = -3;
    c.pt = 4;
    c.sw = 1;
    c.kh = 2;
    c.oph = c.opw = 0;
    cases.push_back(c);
    for (const dcase &k : cases) check(k);
    EXPECT_EQ(cases[3].stored(), QK_DTYPE_INT32);
    EXPECT_EQ(cases[4].stored(), QK_DTYPE_UINT32);
}

TEST_F(DeconvQuantE2E, WindowsOfInsertedPositionsOnly) {
    // Kernel 2 with stride 4 on a plane that needs one-row sections: some
    // output lines see only inserted positions, some only the output padding.
    std::vector<dcase> cases;
    dcase c = {"symmetric kernel 2 stride 4", 1, 1, 4, 6000, 1, 1, 2, 2, 4, 4, 1, 1, 0, 0, 0, 0,
               3, 2};
    c.bias = true;
    c.odt = QK_DTYPE_INT16;
    cases.push_back(c);
    c.name = "asymmetric constants kernel 2 stride 4";
    c.bdt = QK_DTYPE_INT32;
    c.asym = true;
    c.kzp = 2;
    c.padv = 3;
    c.insv = -5;
    cases.push_back(c);
    c.name = "asymmetric per-channel kernel 2 stride 4";
    c.kconst = false;
    cases.push_back(c);
    for (const dcase &k : cases) {
        const std::string out = check(k);
        EXPECT_EQ(out.find("[DBG] ohsecs=1  "), std::string::npos) << k.name << "\n" << out;
    }
}

TEST_F(DeconvQuantE2E, EntryPathsTakeTheirOwnFields) {
    // upper_limit 6.7 reaches the int8 bodies as 6 (checked by the reference
    // above); the float path takes float_output_padding, the int8 paths
    // output_padding.
    dcase c = base("int8 output padding (1, 0) with float padding (0, 1)");
    c.oph = 1;
    c.opw = 0;
    const tensors t = make_tensors(c, 3);
    qk_test::put_global(kIn, encode_int(t.x, c.idt));
    qk_test::put_global(kW, encode_int(weight_layout(c, t.w), c.wdt));
    kernel_args a = make_args(c);
    a.p.float_output_padding[0] = 0;
    a.p.float_output_padding[1] = 1;
    const size_t ob = (size_t)c.oc * c.oh() * c.ow();
    qk_test::guard_global(kOut, ob + 64);
    run(a);
    const std::vector<int64_t> want = reference(c, t);
    EXPECT_EQ(decode_int(qk_test::read_back<uint8_t>(kOut, ob), c.odt), want);
    EXPECT_TRUE(qk_test::guarded_global(kOut + ob, 64));

    // FP32: a depth-1 volume with the float padding (0, 1): 7 x 8 outputs.
    const int OH = 7, OW = 8;
    std::vector<float> x(8 * 16), w(8 * 8 * 9);
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i % 5) - 2);
    for (size_t i = 0; i < w.size(); i++) w[i] = (float)((int)(i % 3) - 1);
    qk_test::put_global(kIn, x);
    qk_test::put_global(kW, w);
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {1, 8, 4, 4});
    a.p.input_dtype = QK_DTYPE_FP32;
    a.p.output_dtype = QK_DTYPE_FP32;
    a.p.upper_limit = 0.0f;
    qk_test::guard_global(kOut, OH * OW * 8 * 4 + 64);
    const std::string out = run(a);
    std::vector<double> ref(8 * OH * OW, 0.0);
    for (int o = 0; o < 8; o++)
        for (int m = 0; m < 8; m++)
            for (int zh = 0; zh < 4; zh++)
                for (int zw = 0; zw < 4; zw++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++) {
                            const int oy = zh * 2 - 1 + ky, ox = zw * 2 - 1 + kx;
                            if (oy < 0 || oy >= OH || ox < 0 || ox >= OW) continue;
                            ref[(o * OH + oy) * OW + ox] +=
                                x[(m * 4 + zh) * 4 + zw] * w[((o * 8 + m) * 3 + ky) * 3 + kx];
                        }
    const std::vector<float> got = qk_test::get_global<float>(kOut, ref.size());
    for (size_t i = 0; i < ref.size(); i++) ASSERT_EQ(got[i], (float)ref[i]) << i;
    EXPECT_TRUE(qk_test::guarded_global(kOut + ref.size() * 4, 64));
}

TEST_F(DeconvQuantE2E, InputTypeWithoutAPathDoesNothing) {
    dcase c = base("int16 input");
    kernel_args a = make_args(c);
    a.p.input_dtype = QK_DTYPE_INT16;
    a.p.weight_dtype = 11;  // never converted
    for (int on = 1; on >= 0; on--) {
        if (!on) forbid_atomic_cmodel_assert();
        qk_test::guard_global(kOut, 256);
        // Only the router's own lines: no plan, no message.
        EXPECT_EQ(run(a), "QK_API_ZELK: qk_api_zelk\nexit api_route\n");
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
    }
}

TEST_F(DeconvQuantE2E, FailuresStopWithTheirMessages) {
    dcase c = base("asymmetric depthwise with zero point 3");
    c.asym = true;
    c.groups = 8;
    c.kzp = 3;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, make_args(c))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "nodechip_deconv_quant_asym_parallel",
                                          "kzp_is_const && kzp_val == 0"));
    c = base("mixed constant forms");
    c.asym = true;
    kernel_args a = make_args(c);
    a.p.pad_insert_is_const = 0;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "nodechip_deconv_quant_asym_parallel",
                                          "kzp_is_const == pad_insert_is_const"));
    a = make_args(base("type code 11"));
    a.p.bias_dtype = 11;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] kernel/include/tpu_utils:22: tpu_type_convert: "
                                   "Assertion \"0\" failed.\n"));
    struct refusal {
        const char *expr;
        kernel_args a;
    };
    std::vector<refusal> cases;
    a = make_args(base("stride 0"));
    a.p.stride[1] = 0;
    cases.push_back({"stride_w > 0", a});
    a = make_args(base("groups 0"));
    a.p.groups = 0;
    cases.push_back({"groups > 0", a});
    a = make_args(base("groups 0 asymmetric"));
    a.p.is_asym = 1;
    a.p.groups = 0;
    cases.push_back({"groups > 0", a});
    a = make_args(base("nine dimensions"));
    a.in[0].dims = 9;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/main_control/api_route",
                                          "api_read_dims", "dims <= 8"));
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.expr);
        const char *fn = r.a.p.is_asym ? "nodechip_deconv_quant_asym_parallel"
                                       : "nodechip_deconv_quant_sym_parallel";
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, r.a)),
                    ::testing::ExitedWithCode(255), qk_test::layer_refusal_re(kPath, fn, r.expr));
    }
}

TEST_F(DeconvQuantE2E, OneColumnThatDoesNotFitFailsTheSplit) {
    // 96000 input channels of 1 x 1 to 64 channels, 1 x 1 kernel: one output
    // column, and even one-row slices leave the input buffers too large.
    dcase c = {"one column", 1, 96000, 1, 1, 64, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, make_args(c))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "split_deconv_quant", "valid"));
    forbid_atomic_cmodel_assert();
    qk_test::guard_global(kOut, 256);
    run(make_args(c));
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
}

TEST_F(DeconvQuantE2E, SwitchOffStopsQuietlyAfterAFailedCheck) {
    forbid_atomic_cmodel_assert();
    dcase c = base("mixed constant forms, switch off");
    c.asym = true;
    kernel_args a = make_args(c);
    a.p.pad_insert_is_const = 0;
    qk_test::guard_global(kOut, 256);
    run(a);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
}

}  // namespace
namespace {

// Three extents whose product passes the int64 range: the input stride
// saturates instead of overflowing; the tiles then run past the memory,
// which the model refuses whatever the switch (the output is placed at the
// memory's end so the first store is refused).
TEST_F(DeconvQuantE2E, VastInputPlanes) {
    const dcase c = {"vast", 1, 64, 2147483647, 2147483647, 64, 1, 1, 1, 1, 1, 1, 1,
                     0,      0, 0,  0,          0,          0};
    kernel_args a = make_args(c);
    a.out[0].addr = qk_test::deconv::G + kMem - 64;
    qk_test::expect_kernel_outside_memory(kKernel, a);
}

}  // namespace
namespace {

// Output paddings of 2^31 - 1 give transposed extents whose plane passes the
// int64 range: it saturates instead of overflowing, and the first transfer
// past the memory is refused whatever the switch.
TEST_F(DeconvQuantE2E, VastOutputPlanes) {
    const dcase c = {"vast output", 1, 4, 2147483647, 2147483647, 4, 1, 1, 1, 1, 1, 1, 1,
                     0,             0, 0, 0,          2147483647, 2147483647};
    const kernel_args a = make_args(c);
    const std::string outside =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
        "[0-9]+: .*\nASSERT info: start=[0-9]+, len=[0-9]+ is out of mem range";
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                outside);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); qk_test::kernel_request(kKernel, a)),
                ::testing::ExitedWithCode(255), outside);
}

}  // namespace
namespace {

// A stride of 2^31 - 1 over 2^31 - 1 input rows: about 2^62 output rows,
// whose slice count the split finds by halving at once (a walk one count at
// a time would not end); the first slice's input window is then refused by
// the encoder whatever the switch.
TEST_F(DeconvQuantE2E, VastStrideFindsItsSlicesAtOnce) {
    const dcase c = {"vast stride", 1, 4, 2147483647, 1, 4, 1, 1, 1, 2147483647, 1, 1, 1,
                     0,             0, 0, 0,          0, 0};
    const kernel_args a = make_args(c);
    const std::string refused = qk_test::assert_re(
        "qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd", "atomic_conv_quant_sym_gen_cmd",
        "[0-9]+", "ih_ext < (((int)1) << 16) && (ih_ext > 0)", "none.");
    const std::string plan = "\\[DBG\\] owsecs=1  owslice=1\n(.*\n)*";
    // The first load, already issued, reaches past the memory too: whichever
    // of the engine and the encoder comes first stops the run.
    const std::string stopped =
        plan + "(" + refused.substr(1) + "|" + qk_test::outside_memory_re() + ")";
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                stopped);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); qk_test::kernel_request(kKernel, a)),
                ::testing::ExitedWithCode(255), stopped);
}

}  // namespace

}  // namespace host_deconv_quant_end_to_end_test
