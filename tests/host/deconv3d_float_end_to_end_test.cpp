// Float transposed 3-D convolution end to end: a kernel registered by name
// runs the layer on tensors in global memory, and the host compares the
// output with a reference written from the definition (each input sample
// scatters its weighted kernel into the output at stride positions, with
// dilation; the pads are cropped and the output padding appended). Data are
// small integers, so every sum is exact. Also the plan lines, the commands
// the recorder sees, the large-kernel body and the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "conv3d_test_util.h"
#include "conv_float_test_util.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_deconv3d_float_parallel.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_deconv3d_float_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kW = G + (16ull << 20), kBias = G + (40ull << 20);
constexpr uint64_t kOut = G + (44ull << 20);
constexpr const char *kKernel = "deconv3d_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_deconv3d_float_parallel";

using qk_test::read_back;

struct dcase {
    int n, ic, id, ih, iw, oc, groups;
    int k[3], s[3], d[3], p[6], op[3];
    int out_len(int i, int a) const {
        return (i - 1) * s[a] + d[a] * (k[a] - 1) + 1 - p[2 * a] - p[2 * a + 1] + op[a];
    }
    int od() const { return out_len(id, 0); }
    int oh() const { return out_len(ih, 1); }
    int ow() const { return out_len(iw, 2); }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t in_count() const { return (size_t)n * ic * id * ih * iw; }
    size_t out_count() const { return (size_t)n * oc * od() * oh() * ow(); }
    size_t w_count() const { return (size_t)oc * ic_g() * k[0] * k[1] * k[2]; }
};

// The definition: sample (zd, zh, zw) of input channel m reaches output
// (zd * sd - front + (kd - 1 - kz) * dd, zh * sh - top + ky * dh, zw * sw -
// left + kx * dw) with weight w[o][m][kz][ky][kx]; the depth taps of a
// weight row are in window order, so tap kz lands kd - 1 - kz dilations in.
std::vector<double> reference(const dcase &c, const std::vector<double> &x,
                              const std::vector<double> &w, const std::vector<double> *bias,
                              bool relu, double limit) {
    const int OD = c.od(), OH = c.oh(), OW = c.ow();
    std::vector<double> y(c.out_count(), 0.0);
    for (int b = 0; b < c.n; b++)
        for (int o = 0; o < c.oc; o++) {
            const int g = o / c.oc_g();
            double *out = &y[((size_t)b * c.oc + o) * OD * OH * OW];
            for (int m = 0; m < c.ic_g(); m++) {
                const double *in = &x[((size_t)b * c.ic + g * c.ic_g() + m) * c.id * c.ih * c.iw];
                for (int zd = 0; zd < c.id; zd++)
                    for (int zh = 0; zh < c.ih; zh++)
                        for (int zw = 0; zw < c.iw; zw++) {
                            const double v = in[((size_t)zd * c.ih + zh) * c.iw + zw];
                            if (v == 0.0) continue;
                            for (int kz = 0; kz < c.k[0]; kz++) {
                                const int od = zd * c.s[0] - c.p[0] + (c.k[0] - 1 - kz) * c.d[0];
                                if (od < 0 || od >= OD) continue;
                                for (int ky = 0; ky < c.k[1]; ky++) {
                                    const int oy = zh * c.s[1] - c.p[2] + ky * c.d[1];
                                    if (oy < 0 || oy >= OH) continue;
                                    for (int kx = 0; kx < c.k[2]; kx++) {
                                        const int ox = zw * c.s[2] - c.p[4] + kx * c.d[2];
                                        if (ox < 0 || ox >= OW) continue;
                                        out[((size_t)od * OH + oy) * OW + ox] +=
                                            v * w[((((size_t)o * c.ic_g() + m) * c.k[0] + kz) *
                                                       c.k[1] +
                                                   ky) *
                                                      c.k[2] +
                                                  kx];
                                    }
                                }
                            }
                        }
            }
            for (size_t i = 0; i < (size_t)OD * OH * OW; i++) {
                double v = out[i] + (bias ? (*bias)[o] : 0.0);
                if (relu) v = std::max(v, 0.0);
                if (limit > 0) v = std::min(v, limit);
                out[i] = v;
            }
        }
    return y;
}

// ---- the test kernel ----------------------------------------------------------------------

struct kernel_args {
    int32_t shape[5], groups, oc;
    int32_t k[3], s[3], d[3], p[6], op[3];
    int32_t has_bias, relu, idt, odt;
    float limit;
    int32_t large;  // call the large-kernel body directly
};

void deconv_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    auto fn = a.large ? nodechip_deconv3d_float_parallel_large_kernel
                      : nodechip_deconv3d_float_parallel;
    fn(kIn, kW, kBias, kOut, a.shape, a.groups, a.oc, a.k, a.s, a.d, a.p, a.op, a.has_bias != 0,
       a.relu != 0, (data_type_t)a.idt, (data_type_t)a.odt, a.limit);
    tpu_poll();
}

data_type_t dt(qk_data_type_t t) {
    return t == QK_DTYPE_FP32 ? DT_FP32 : t == QK_DTYPE_FP16 ? DT_FP16 : DT_BFP16;
}

kernel_args make_args(const dcase &c, qk_data_type_t idt, qk_data_type_t odt) {
    kernel_args a = {};
    const int shape[5] = {c.n, c.ic, c.id, c.ih, c.iw};
    memcpy(a.shape, shape, sizeof(shape));
    a.groups = c.groups;
    a.oc = c.oc;
    memcpy(a.k, c.k, sizeof(a.k));
    memcpy(a.s, c.s, sizeof(a.s));
    memcpy(a.d, c.d, sizeof(a.d));
    memcpy(a.p, c.p, sizeof(a.p));
    memcpy(a.op, c.op, sizeof(a.op));
    a.idt = dt(idt);
    a.odt = dt(odt);
    return a;
}

class Deconv3dE2E : public qk_test::NamedKernelSuite {
protected:
    Deconv3dE2E() : NamedKernelSuite(kKernel, kMem) {}
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, deconv_kernel); }
};

struct float_case {
    const char *name;
    dcase c;
    bool bias, relu;
    float limit;
    qk_data_type_t idt, odt;
    int large;
};

// Writes the tensors, runs the layer and compares every output and the guard
// behind it; returns what the request printed.
std::string run_case(const float_case &f, uint32_t seed) {
    const dcase &c = f.c;
    const std::vector<double> x = qk_test::ints3d(c.in_count(), seed, -3, 3);
    const std::vector<double> w = qk_test::ints3d(c.w_count(), seed + 1, -2, 2);
    const std::vector<double> bias = qk_test::ints3d(c.oc, seed + 2, -20, 20);
    const int blk = f.idt == QK_DTYPE_FP32 ? 1 : 32;
    std::vector<float> xf(x.begin(), x.end()), bf(bias.begin(), bias.end());
    const std::vector<double> rows = qk_test::weight_rows3d(c.oc, c.ic_g(), c.k[0], c.k[1],
                                                            c.k[2], w, blk);
    qk_test::put_global(kIn, qk_test::encode(xf, f.idt));
    qk_test::put_global(kW, qk_test::encode(std::vector<float>(rows.begin(), rows.end()), f.idt));
    qk_test::put_global(kBias, bf);
    const size_t ob = c.out_count() * qk_test::elem_size(f.odt);
    qk_test::guard_global(kOut, ob + 64);
    kernel_args a = make_args(c, f.idt, f.odt);
    a.has_bias = f.bias;
    a.relu = f.relu;
    a.limit = f.limit;
    a.large = f.large;
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<double> want =
        reference(c, x, w, f.bias ? &bias : nullptr, f.relu, f.limit);
    const std::vector<float> got = qk_test::decode(read_back<uint8_t>(kOut, ob), f.odt);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i], (float)want[i]) << f.name << " at " << i;
        if (got[i] != (float)want[i]) break;
    }
    EXPECT_TRUE(qk_test::guarded_global(kOut + ob, 64)) << f.name;
    return out;
}

TEST_F(Deconv3dE2E, TwoDimensionalCasesMatchTheDefinition) {
    const float_case cases[] = {
        {"fp32 k3 s2 p1 op1", {1, 8, 1, 4, 4, 8, 1, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
                               {0, 0, 1, 1, 1, 1}, {0, 1, 1}},
         true, true, 6.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"fp16 to fp32, groups 2, dilation 2", {2, 6, 1, 5, 4, 4, 2, {1, 3, 2}, {1, 2, 3},
                                                {1, 2, 2}, {0, 0, 2, 1, 0, 1}, {0, 0, 1}},
         true, false, 0.0f, QK_DTYPE_FP16, QK_DTYPE_FP32, 0},
        {"bf16, stride 3 in height", {1, 3, 1, 5, 6, 5, 1, {1, 4, 3}, {1, 3, 1}, {1, 1, 1},
                                      {0, 0, 2, 1, 1, 0}, {0, 2, 0}},
         false, true, 0.0f, QK_DTYPE_BFP16, QK_DTYPE_BFP16, 0},
        {"k3 s2 p0 op1: the last line is the bias", {1, 4, 1, 5, 5, 3, 1, {1, 3, 3},
                                                    {1, 2, 2}, {1, 1, 1},
                                                    {0, 0, 0, 0, 0, 0}, {0, 1, 1}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"fp16 with 70 channels", {1, 70, 1, 3, 3, 66, 1, {1, 2, 2}, {1, 2, 2}, {1, 1, 1},
                                   {0, 0, 0, 0, 0, 0}, {0, 0, 0}},
         true, true, 0.0f, QK_DTYPE_FP16, QK_DTYPE_FP16, 0},
    };
    uint32_t seed = 1;
    for (const float_case &f : cases) {
        SCOPED_TRACE(f.name);
        run_case(f, seed);
        seed += 10;
    }
}

TEST_F(Deconv3dE2E, DepthCasesMatchTheDefinition) {
    const float_case cases[] = {
        {"sd 2 dd 1 kd 3", {1, 3, 4, 3, 3, 4, 1, {3, 2, 2}, {2, 1, 1}, {1, 1, 1},
                            {1, 1, 0, 0, 0, 0}, {1, 0, 0}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"sd = dd = 1", {2, 4, 5, 3, 4, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1},
                         {1, 1, 1, 1, 1, 1}, {0, 0, 0}},
         true, true, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"sd 3 dd 2 kd 3", {1, 2, 3, 3, 3, 3, 1, {3, 2, 2}, {3, 2, 1}, {2, 1, 1},
                            {1, 2, 0, 1, 1, 0}, {2, 1, 0}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"sd 1 dd 2, groups 2, fp16", {1, 4, 3, 3, 3, 6, 2, {2, 3, 3}, {1, 1, 2}, {2, 1, 1},
                                       {0, 1, 1, 1, 1, 1}, {0, 0, 1}},
         true, false, 0.0f, QK_DTYPE_FP16, QK_DTYPE_FP32, 0},
        // Output padding d 3 past a stride of 2: planes without samples.
        {"planes without samples", {1, 2, 2, 3, 3, 3, 1, {1, 3, 3}, {2, 1, 1}, {1, 1, 1},
                                    {0, 0, 1, 1, 1, 1}, {1, 0, 0}},
         true, true, 6.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"3-d stride 2", {1, 5, 3, 4, 4, 4, 1, {3, 3, 3}, {2, 2, 2}, {1, 1, 1},
                          {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
         true, true, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
    };
    uint32_t seed = 100;
    for (const float_case &f : cases) {
        SCOPED_TRACE(f.name);
        run_case(f, seed);
        seed += 10;
    }
}

TEST_F(Deconv3dE2E, DepthGatherCommands) {
    // Every DMA command of a request: the weights and the bias once, per
    // plane and input channel the zero taps and the samples, one store per
    // plane.
    struct gather_case {
        float_case f;
        uint32_t gdma;
    };
    const gather_case cases[] = {
        // sd = dd = 1, kd 3 over depth 4: per channel 2, 2, 1, 1, 2, 2
        // commands (one DMA loads all samples of a plane), two channels.
        {{"sd 1", {1, 2, 4, 3, 3, 2, 1, {3, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                   {0, 0, 0}},
          true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
         2 + 2 * 10 + 6},
        // sd 2, kd 3 over depth 2: planes of 2, 3, 3 (sample, zero tap,
        // sample), 3 and 2 commands.
        {{"sd 2", {1, 1, 2, 3, 3, 2, 1, {3, 2, 2}, {2, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                   {0, 0, 0}},
          true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
         2 + 13 + 5},
    };
    uint32_t seed = 500;
    for (const gather_case &k : cases) {
        SCOPED_TRACE(k.f.name);
        run_case(k.f, seed);
        seed += 10;
        EXPECT_EQ(last_ids().gdma_cmd_id, k.gdma);
    }
}

TEST_F(Deconv3dE2E, LargePlanesAreCutIntoSections) {
    // k3 s2 p0 op1 on planes too large to keep whole: row and column
    // sections, the last line of each plane the bias alone.
    const float_case cases[] = {
        {"rows", {1, 1024, 1, 800, 2, 2, 1, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
                  {0, 0, 0, 0, 0, 0}, {0, 1, 1}},
         true, true, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"columns", {1, 1024, 1, 6, 300, 2, 1, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
                     {0, 0, 0, 0, 0, 0}, {0, 1, 1}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
    };
    const std::string rows = run_case(cases[0], 300);
    EXPECT_EQ(rows.find("[DBG] ohsecs=1 "), std::string::npos) << rows;
    const std::string cols = run_case(cases[1], 310);
    EXPECT_EQ(cols.find("[DBG] owsecs=1 "), std::string::npos) << cols;
}

TEST_F(Deconv3dE2E, PlanLinesOfTheFirstBody) {
    const dcase c = {1, 8, 1, 4, 4, 8, 1, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                     {0, 0, 0}};
    for (bool on : {true, false}) {
        if (!on) forbid_atomic_cmodel_assert();
        const std::string out = run(make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32));
        EXPECT_NE(out.find("[DBG] nsecs=1  nslice=1\n[DBG] ocsecs=1  ocslice=8\n"
                           "[DBG] ohsecs=1  ohslice=9\n[DBG] owsecs=1  owslice=9\n"
                           "[DBG] weight   local addr = 0x    0, bank id = 0\n"
                           "[DBG] in  ping local addr = 0x 4000, bank id = 1\n"
                           "[DBG] in  pong local addr = 0x 8000, bank id = 2\n"
                           "[DBG] out ping local addr = 0x c000, bank id = 3\n"
                           "[DBG] out pong local addr = 0x10000, bank id = 4\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(Deconv3dE2E, LargeKernelBodySumsInputSections) {
    // 1023 channels of 7 x 7 FP32: 200508 bytes a row, above 0x30000.
    const float_case cases[] = {
        {"large, via the first body", {1, 1023, 1, 3, 3, 3, 1, {1, 7, 7}, {1, 2, 2}, {1, 1, 1},
                                       {0, 0, 2, 2, 2, 2}, {0, 1, 0}},
         true, true, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 0},
        {"large, depth", {1, 6, 3, 2, 2, 3, 1, {2, 2, 2}, {2, 1, 1}, {1, 1, 1},
                          {0, 1, 0, 0, 0, 0}, {0, 0, 0}},
         true, true, 3.0f, QK_DTYPE_FP32, QK_DTYPE_FP32, 1},
    };
    const std::string out = run_case(cases[0], 400);
    EXPECT_NE(out.find("[DBG] icsecs=2  icslice=512\n"), std::string::npos) << out;
    const size_t six = out.find("[DBG] out pong local addr = ");
    ASSERT_NE(six, std::string::npos);
    EXPECT_NE(out.find("[DBG] out pong local addr = ", six + 1), std::string::npos) << out;
    // Called directly with small weights: one input section.
    run_case(cases[1], 410);
}

// ---- failures ---------------------------------------------------------------------------

TEST_F(Deconv3dE2E, SixteenBitInputsAreRefusedOnTheLargeKernelPath) {
    const dcase c = {1, 4096, 1, 2, 2, 2, 1, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                     {0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP16, QK_DTYPE_FP16);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "nodechip_deconv3d_float_parallel_large_kernel",
                                          "input_dtype == DT_FP32"));
    qk_test::guard_global(kOut, 256);
    forbid_atomic_cmodel_assert();
    const std::string out = run(a);
    EXPECT_EQ(out.find("[DBG]"), std::string::npos) << out;
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256));
}

TEST_F(Deconv3dE2E, GeometryRefusals) {
    const dcase c = {1, 4, 2, 3, 3, 4, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                     {0, 0, 0}};
    struct refusal {
        const char *expr;
        kernel_args a;
    };
    std::vector<refusal> cases;
    kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.k[1] = 0;
    cases.push_back({"kernel_h > 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.s[0] = 0;
    cases.push_back({"stride_d > 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.groups = 0;
    cases.push_back({"groups > 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.op[2] = -1;
    cases.push_back({"output_padding >= 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.p[2] = 2;
    a.p[3] = 2;
    cases.push_back({"output_h >= 1", a});
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.expr);
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, r.a)),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kPath, "nodechip_deconv3d_float_parallel", r.expr));
    }
    // A batch of 0 issues nothing.
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.shape[0] = 0;
    run(a);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
}

TEST_F(Deconv3dE2E, SplitThatDoesNotFitLeavesTheOutput) {
    // 4096 channels of 3 x 3 with a dilation of 15: even one output line's
    // window of 31 x 31 positions holds more than the lane.
    const dcase c = {1, 4096, 1, 32, 32, 2, 1, {1, 3, 3}, {1, 1, 1}, {1, 15, 15},
                     {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kPath) +
                                   ":121: split_deconv3d_float: Assertion \"valid\" failed.\n"));
    qk_test::guard_global(kOut, 1024);
    forbid_atomic_cmodel_assert();
    run(a);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 1024));
}

}  // namespace
namespace {

// Input and output volumes past the int64 range: the strides saturate
// instead of overflowing; the first load then runs past the memory, which
// the model refuses whatever the switch.
TEST_F(Deconv3dE2E, VastVolumes) {
    const dcase c = {1,         64,        2147483647, 2147483647, 2147483647,
                     64,        1,         {1, 1, 1},  {1, 1, 1},  {1, 1, 1},
                     {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    qk_test::expect_kernel_outside_memory(kKernel, a);
}

}  // namespace
namespace {

// A stride of 2^31 - 1 over 2^31 - 1 rows: about 2^62 output rows, whose
// slice count the first body finds by halving at once (a walk one count at
// a time would not end); the request is then refused whatever the switch.
// The first tile's input load, whose source lies below global memory, is
// already queued when the encoder refuses the tile's pads, so either the DMA
// engine or the encoder reports first.
TEST_F(Deconv3dE2E, VastStrideFindsItsSlicesAtOnce) {
    const int M = 2147483647;
    const dcase c = {1,         4,         1,         M,         1, 4, 1, {1, 1, 1},
                     {1, M, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    const std::string encoder =
        qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd",
                           "atomic_conv_gen_cmd", "[0-9]+", "pad_h_b >= 0 && pad_h_b < 16",
                           "none.")
            .substr(1);
    const std::string load =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: global_dma: ") +
        "[0-9]+: src_mem\nASSERT info: cannot get valid mem by src_addr = 0x[0-9a-f]+\n";
    const std::string refused =
        "\\[DBG\\] owsecs=1  owslice=1\n(.*\n)*(" + encoder + "|" + load + ")";
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                refused);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); qk_test::kernel_request(kKernel, a)),
                ::testing::ExitedWithCode(255), refused);
}

}  // namespace
namespace {

// The large-kernel body (60000 input channels in two sections) over a
// stride of 2^31 - 1: its accumulator grows with the section counts, so the
// counts are walked, and the walk ends once the accumulator of one-line
// slices alone passes the lane (it would otherwise run to 2^62 counts); the
// split is then refused, and without the switch nothing is issued.
TEST_F(Deconv3dE2E, LargeKernelSearchEndsOnceTheAccumulatorPassesTheLane) {
    const int M = 2147483647;
    const dcase c = {1,         60000,     1,         M,         1, 4, 1, {1, 1, 1},
                     {1, M, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "split_deconv3d_float_large_kernel", "valid"));
    EXPECT_EXIT(QK_DEATH((forbid_atomic_cmodel_assert(), qk_test::kernel_request(kKernel, a),
                          exit(last_ids().bd_cmd_id + last_ids().gdma_cmd_id == 0 ? 7 : 1))),
                ::testing::ExitedWithCode(7), "");
}

}  // namespace

}  // namespace host_deconv3d_float_end_to_end_test
