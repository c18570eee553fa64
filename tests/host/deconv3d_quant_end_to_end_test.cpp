// The int8 asymmetric 3-D transposed convolution end to end: a kernel
// registered by name calls the layer body on tensors in global memory, and
// the host compares the output with a reference written from the definition:
// the input samples placed at stride positions in all three dimensions, the
// gaps holding the insert value and the border the pad value, then a
// stride-1 correlation with the kernel rotated by 180 degrees in depth,
// height and width; 64-bit sums minus the kernel zero point, plus the bias.
// The layer's weights hold folded channel c * kd + t, the depth tap t of
// input channel c, which is kernel depth kd - 1 - t of the unrotated kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "conv3d_test_util.h"
#include "conv_quant_test_util.h"
#include "deconv_quant_test_util.h"
#include "layer_test_util.h"
#include "nodechip_deconv3d_quant.h"
#include "nodechip_deconv_quant.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_deconv3d_quant_end_to_end_test {

namespace {

using qk_test::deconv::kBias;
using qk_test::deconv::kIn;
using qk_test::deconv::kKzp;
using qk_test::deconv::kMem;
using qk_test::deconv::kOut;
using qk_test::deconv::kPairs;
using qk_test::deconv::kW;
using qk_test::deconv::tensors;
constexpr uint64_t kOut2D = GLOBAL_MEM_START_ADDR + (40ull << 20);
constexpr const char *kKernel = "deconv3d_quant_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_deconv3d_quant_parallel";
constexpr const char *kFn = "nodechip_deconv3d_quant_asym_parallel";


// The body's arguments; two_d runs the 2-D asymmetric body on the (h, w)
// part instead, output at kOut2D.
struct kernel_args {
    int shape[5], groups, oc, kernel[3], stride[3], dilation[3], pad[6], output_padding[3];
    int has_bias, kzp_const, pi_const, kzp, padv, insv;
    int idt, wdt, bdt, kdt;
    int two_d;
};

void deconv3d_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    const data_type_t idt = (data_type_t)a.idt, wdt = (data_type_t)a.wdt;
    const data_type_t bdt = (data_type_t)a.bdt, kdt = (data_type_t)a.kdt;
    if (a.two_d) {
        const int shape[4] = {a.shape[0], a.shape[1], a.shape[3], a.shape[4]};
        nodechip_deconv_quant_asym_parallel(
            kIn, kW, a.has_bias ? kBias : 0, kKzp, kPairs, kOut2D, shape, a.groups, a.oc,
            a.kernel + 1, a.stride + 1, a.dilation + 1, a.pad + 2, a.output_padding + 1,
            a.has_bias, a.kzp_const, a.pi_const, a.kzp, a.padv, a.insv, idt, wdt, bdt, kdt,
            false, 0);
    } else {
        nodechip_deconv3d_quant_asym_parallel(
            kIn, kW, a.has_bias ? kBias : 0, kKzp, kPairs, kOut, a.shape, a.groups, a.oc,
            a.kernel, a.stride, a.dilation, a.pad, a.output_padding, a.has_bias, a.kzp_const,
            a.pi_const, a.kzp, a.padv, a.insv, idt, wdt, bdt, kdt);
    }
    tpu_poll();
}

struct dcase {
    const char *name;
    int n, ic, id, ih, iw, oc, groups;
    int k[3], s[3], d[3], pad[6], op[3];
    qk_data_type_t idt = QK_DTYPE_INT8, wdt = QK_DTYPE_INT8, bdt = QK_DTYPE_INT32,
                   kdt = QK_DTYPE_INT8;
    bool bias = true;
    bool kconst = true;  // constant zero point and pad / insert values
    int kzp = 0, padv = 0, insv = 0;

    int in(int i) const { return i == 0 ? id : i == 1 ? ih : iw; }
    int ext(int i) const { return d[i] * (k[i] - 1) + 1; }
    int out(int i) const {
        return (in(i) - 1) * s[i] + ext(i) - pad[2 * i] - pad[2 * i + 1] + op[i];
    }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t out_count() const { return (size_t)n * oc * out(0) * out(1) * out(2); }
    qk_data_type_t stored() const {
        return qk_test::deconv::asym_stored({idt, wdt, bdt, kdt}, kconst, kzp, bias);
    }
};

qk_test::deconv::types_t types_of(const dcase &c) { return {c.idt, c.wdt, c.bdt, c.kdt}; }

// The weights in the reference's order: (oc, ic_g, kd, kh, kw), unrotated.
tensors make_tensors(const dcase &c, uint32_t seed) {
    return qk_test::deconv::make_tensors((size_t)c.n * c.ic * c.id * c.ih * c.iw,
                                         (size_t)c.oc * c.ic_g() * c.k[0] * c.k[1] * c.k[2],
                                         c.ic, c.oc, types_of(c), c.kconst, c.kzp, c.padv,
                                         c.insv, seed);
}

// The layer's weights: folded channel m * kd + t is kernel depth kd - 1 - t
// of input channel m, in blocks of 64 folded channels.
std::vector<int64_t> weight_layout(const dcase &c, const std::vector<int64_t> &w) {
    const int kd = c.k[0], khw = c.k[1] * c.k[2];
    std::vector<int64_t> folded(w.size());
    for (int o = 0; o < c.oc; o++)
        for (int m = 0; m < c.ic_g(); m++)
            for (int t = 0; t < kd; t++)
                for (int j = 0; j < khw; j++)
                    folded[(((size_t)o * c.ic_g() + m) * kd + t) * khw + j] =
                        w[(((size_t)o * c.ic_g() + m) * kd + (kd - 1 - t)) * khw + j];
    qk_test::conv_geom g = {};
    g.ic = c.ic * kd;
    g.oc = c.oc;
    g.groups = c.groups;
    g.kh = c.k[1];
    g.kw = c.k[2];
    return qk_test::weights_int8(g, folded);
}

std::vector<int64_t> reference(const dcase &c, const tensors &t) {
    const int O[3] = {c.out(0), c.out(1), c.out(2)};
    int peq[3], ext[3];
    for (int i = 0; i < 3; i++) {
        peq[i] = c.ext(i) - 1 - c.pad[2 * i];
        ext[i] = (c.in(i) - 1) * c.s[i] + 1;
    }
    std::vector<int64_t> y(c.out_count());
    size_t at = 0;
    for (int b = 0; b < c.n; b++)
        for (int o = 0; o < c.oc; o++) {
            const int g = o / c.oc_g();
            for (int z = 0; z < O[0]; z++)
                for (int r = 0; r < O[1]; r++)
                    for (int q = 0; q < O[2]; q++) {
                        int64_t sum = c.bias ? t.bias[o] : 0;
                        for (int m = 0; m < c.ic_g(); m++) {
                            const int ch = g * c.ic_g() + m;
                            for (int kz = 0; kz < c.k[0]; kz++)
                                for (int ky = 0; ky < c.k[1]; ky++)
                                    for (int kx = 0; kx < c.k[2]; kx++) {
                                        const int p[3] = {z - peq[0] + kz * c.d[0],
                                                          r - peq[1] + ky * c.d[1],
                                                          q - peq[2] + kx * c.d[2]};
                                        bool outside = false, inserted = false;
                                        for (int i = 0; i < 3; i++) {
                                            if (p[i] < 0 || p[i] >= ext[i]) outside = true;
                                            else if (p[i] % c.s[i] != 0) inserted = true;
                                        }
                                        int64_t v;
                                        if (outside)
                                            v = t.pairs[2 * ch];
                                        else if (inserted)
                                            v = t.pairs[2 * ch + 1];
                                        else
                                            v = t.x[((((size_t)b * c.ic + ch) * c.id +
                                                      p[0] / c.s[0]) *
                                                         c.ih +
                                                     p[1] / c.s[1]) *
                                                        c.iw +
                                                    p[2] / c.s[2]];
                                        const int64_t wv =
                                            t.w[((((size_t)o * c.ic_g() + m) * c.k[0] +
                                                  (c.k[0] - 1 - kz)) *
                                                     c.k[1] +
                                                 (c.k[1] - 1 - ky)) *
                                                    c.k[2] +
                                                (c.k[2] - 1 - kx)];
                                        sum += v * (wv - t.kzp[o]);
                                    }
                        }
                        y[at++] = sum;
                    }
        }
    return y;
}

// The layer's type of the integer types the cases use.
int dt(qk_data_type_t t) {
    switch (t) {
    case QK_DTYPE_UINT8: return DT_UINT8;
    case QK_DTYPE_INT16: return DT_INT16;
    case QK_DTYPE_INT32: return DT_INT32;
    default: return DT_INT8;
    }
}

kernel_args make_args(const dcase &c) {
    kernel_args a = {};
    const int shape[5] = {c.n, c.ic, c.id, c.ih, c.iw};
    memcpy(a.shape, shape, sizeof(shape));
    a.groups = c.groups;
    a.oc = c.oc;
    memcpy(a.kernel, c.k, sizeof(a.kernel));
    memcpy(a.stride, c.s, sizeof(a.stride));
    memcpy(a.dilation, c.d, sizeof(a.dilation));
    memcpy(a.pad, c.pad, sizeof(a.pad));
    memcpy(a.output_padding, c.op, sizeof(a.output_padding));
    a.has_bias = c.bias;
    a.kzp_const = c.kconst;
    a.pi_const = c.kconst;
    a.kzp = c.kzp;
    a.padv = c.padv;
    a.insv = c.insv;
    a.idt = dt(c.idt);
    a.wdt = dt(c.wdt);
    a.bdt = dt(c.bdt);
    a.kdt = dt(c.kdt);
    return a;
}

class Deconv3dQuantE2E : public qk_test::NamedKernelSuite {
protected:
    Deconv3dQuantE2E() : NamedKernelSuite(kKernel, kMem) {}
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, deconv3d_kernel); }

    // Writes the tensors, runs the case and compares every output and the
    // guard behind it; returns what the request printed.
    std::string check(const dcase &c, uint32_t seed = 7) {
        SCOPED_TRACE(c.name);
        const tensors t = make_tensors(c, seed);
        return qk_test::deconv::check_output(c.name, t, weight_layout(c, t.w), types_of(c),
                                             c.stored(), reference(c, t),
                                             [&] { return run(make_args(c)); });
    }
};

// (1, 4, 3, 3, 4) to 6 channels, kernel (3, 3, 2), depth stride 2 with depth
// pads 1 and 1, output padding (1, 0, 1).
dcase base(const char *name) {
    dcase c = {name, 1, 4, 3, 3, 4, 6, 1, {3, 3, 2}, {2, 2, 1}, {1, 1, 1},
               {1, 1, 1, 0, 0, 1}, {1, 0, 1}};
    c.kzp = 2;
    c.padv = -3;
    c.insv = 4;
    return c;
}

TEST_F(Deconv3dQuantE2E, KernelDepthOneEqualsTheTwoDimensionalBody) {
    for (const bool kconst : {true, false}) {
        dcase c = {"kernel depth 1", 1, 8, 1, 4, 4, 8, 1, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
                   {0, 0, 1, 1, 1, 1}, {0, 1, 1}};
        c.kconst = kconst;
        c.kzp = 3;
        c.padv = 5;
        c.insv = 7;
        check(c);
        const size_t ob = c.out_count() * 4;
        const std::vector<uint8_t> three = qk_test::read_back<uint8_t>(kOut, ob);
        kernel_args a = make_args(c);
        a.two_d = 1;
        qk_test::guard_global(kOut2D, ob + 64);
        run(a);
        EXPECT_EQ(qk_test::read_back<uint8_t>(kOut2D, ob), three) << kconst;
    }
}

TEST_F(Deconv3dQuantE2E, DepthPaddingAndInsertedPlanesHoldTheirValues) {
    std::vector<dcase> cases;
    dcase c = base("depth stride 2, kernel depth 3, constants");
    cases.push_back(c);
    c.name = "the same with the pad value equal to the insert value";
    c.insv = c.padv;
    cases.push_back(c);
    c = base("per-channel zero points and pairs, kernel depth 3");
    c.kconst = false;
    cases.push_back(c);
    c = base("two groups, depth dilation 2, int16 bias, stride 1 in height");
    c.ic = 4;
    c.oc = 4;
    c.groups = 2;
    c.d[0] = 2;
    c.s[1] = 1;
    c.k[0] = 2;
    c.bdt = QK_DTYPE_INT16;
    cases.push_back(c);
    c.name = "the same per channel";
    c.kconst = false;
    cases.push_back(c);
    c = base("depth stride 1, dilation 1: one transfer of the planes");
    c.s[0] = 1;
    c.pad[0] = 2;
    c.id = 4;
    cases.push_back(c);
    c = base("70 output channels, batch 2, without a bias");
    c.n = 2;
    c.oc = 70;
    c.bias = false;
    cases.push_back(c);
    for (const dcase &k : cases) check(k);
}

TEST_F(Deconv3dQuantE2E, PlanesWithoutARealPlane) {
    // Depth 2 with stride 3 and output padding 2: plane 2 sees inserted
    // planes only, plane 5 and 6 the output padding only.
    std::vector<dcase> cases;
    dcase c = {"int8 constants", 1, 3, 2, 3, 3, 5, 1, {2, 2, 3}, {3, 2, 2}, {1, 1, 1},
               {0, 0, 0, 1, 1, 0}, {2, 1, 0}};
    c.kzp = -1;
    c.padv = 6;
    c.insv = -2;
    cases.push_back(c);
    c.name = "per channel";
    c.kconst = false;
    cases.push_back(c);
    c.name = "uint8 everything, zero point 0, no bias: uint32 stored";
    c.kconst = true;
    c.idt = c.wdt = c.kdt = QK_DTYPE_UINT8;
    c.kzp = 0;
    c.padv = 3;
    c.insv = 9;
    c.bias = false;
    cases.push_back(c);
    c.name = "uint8 with a signed bias: int32 stored";
    c.bias = true;
    cases.push_back(c);
    for (const dcase &k : cases) check(k);
    EXPECT_EQ(cases[2].stored(), QK_DTYPE_UINT32);
    EXPECT_EQ(cases[3].stored(), QK_DTYPE_INT32);
}

TEST_F(Deconv3dQuantE2E, SectionsOfInsertedPositionsOnly) {
    // Kernel 2 with stride 4 on a plane that needs sections: some output
    // lines see only inserted positions, some only the output padding.
    for (const bool kconst : {true, false}) {
        dcase c = {"sections", 1, 1, 2, 4, 6000, 1, 1, {2, 2, 2}, {2, 4, 4}, {1, 1, 1},
                   {1, 0, 0, 0, 0, 0}, {0, 3, 2}};
        c.kconst = kconst;
        c.kzp = 2;
        c.padv = 3;
        c.insv = -5;
        const std::string out = check(c);
        EXPECT_EQ(out.find("[DBG] owsecs=1  "), std::string::npos) << out;
    }
}

TEST_F(Deconv3dQuantE2E, DepthStrideAndDilationOneLoadTheRealPlanesInOneTransfer) {
    // One tile a plane; kernel depth 3 over 3 planes without depth pads gives
    // 5 planes whose taps are (pad, pad, real), (pad, real, real), (real,
    // real, real), (real, real, pad), (real, pad, pad): a fill and one
    // transfer, or one transfer, each. With the pad value equal to the insert
    // value no table is built. Weights, bias, 9 input transfers, 5 stores.
    dcase c = {"one transfer", 1, 1, 3, 3, 3, 2, 1, {3, 2, 2}, {1, 2, 2}, {1, 1, 1},
               {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    c.kzp = 1;
    c.padv = c.insv = 4;
    check(c);
    EXPECT_EQ(last_ids().gdma_cmd_id, 16u);
    EXPECT_EQ(last_ids().bd_cmd_id, 10u);
}

TEST_F(Deconv3dQuantE2E, FailuresStopWithTheirMessages) {
    kernel_args a = make_args(base("mixed constant forms"));
    a.pi_const = 0;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, kFn, "kzp_is_const == pad_insert_is_const"));
    struct refusal {
        const char *expr;
        kernel_args a;
    };
    std::vector<refusal> cases;
    a = make_args(base("depth stride 0"));
    a.stride[0] = 0;
    cases.push_back({"stride_d > 0", a});
    a = make_args(base("groups 0"));
    a.groups = 0;
    cases.push_back({"groups > 0", a});
    a = make_args(base("negative output padding"));
    a.output_padding[0] = -1;
    cases.push_back({"output_padding >= 0", a});
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.expr);
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, r.a)),
                    ::testing::ExitedWithCode(255), qk_test::layer_refusal_re(kPath, kFn, r.expr));
    }
}

TEST_F(Deconv3dQuantE2E, OneColumnThatDoesNotFitFailsTheSplit) {
    // 96000 input channels of 1 x 1 x 1 to 64 channels, kernel 1: one output
    // column, and even one-row slices leave the input buffers too large.
    dcase c = {"one column", 1, 96000, 1, 1, 1, 64, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
               {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, make_args(c))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "split_deconv3d_quant", "valid"));
    forbid_atomic_cmodel_assert();
    qk_test::guard_global(kOut, 256);
    run(make_args(c));
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
}

TEST_F(Deconv3dQuantE2E, SwitchOffStopsQuietlyAfterAFailedCheck) {
    forbid_atomic_cmodel_assert();
    kernel_args a = make_args(base("mixed constant forms, switch off"));
    a.kzp_const = 0;
    qk_test::guard_global(kOut, 256);
    run(a);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
}

}  // namespace

namespace {

// Input and output volumes past the int64 range: the strides saturate
// instead of overflowing; the first load then runs past the memory, which
// the model refuses whatever the switch.
TEST_F(Deconv3dQuantE2E, VastVolumes) {
    dcase c = {"vast", 1, 64, 2147483647, 2147483647, 2147483647, 64, 1, {1, 1, 1}, {1, 1, 1},
               {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    c.bias = false;
    const kernel_args a = make_args(c);
    qk_test::expect_kernel_outside_memory(kKernel, a);
}

}  // namespace
namespace {

// Records whose searches ran one count at a time past 2^31 counts: a stride
// of 2^31 - 1 over 2^31 - 1 rows (about 2^62 output rows), and 2^31 - 1
// output channels of a 1000 x 1000 kernel, of which no section fits. Both
// counts are found by halving, and the split is refused at once; without
// the switch nothing is issued.
TEST_F(Deconv3dQuantE2E, VastSearchesEndAtOnce) {
    const int M = 2147483647;
    const dcase cases[] = {
        {"vast stride", 1, 4, 1, M, 1, 4, 1, {1, 1, 1}, {1, M, 1}, {1, 1, 1},
         {0, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {"vast channels", 1, 1, 1, 1000, 1000, M, 1, {1, 1000, 1000}, {1, 1, 1}, {1, 1, 1},
         {0, 0, 0, 0, 0, 0}, {0, 0, 0}},
    };
    for (dcase c : cases) {
        SCOPED_TRACE(c.name);
        c.bias = false;
        const kernel_args a = make_args(c);
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                    qk_test::layer_request_re(kPath, "split_deconv3d_quant", "valid"));
        EXPECT_EXIT(QK_DEATH((forbid_atomic_cmodel_assert(), run(a),
                              exit(last_ids().bd_cmd_id + last_ids().gdma_cmd_id == 0 ? 7 : 1))),
                    ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace

}  // namespace host_deconv3d_quant_end_to_end_test
