// 3-D convolution end to end: a kernel registered by name builds the tensor
// specs and the record, calls the dynamic entry (or a layer), and the host
// compares the output with a direct 3-D window loop written here. Float data
// are small integers, so every sum is exact; the int8 reference pads height
// and width with the pad value and depth taps outside the input with the
// constant pad value, and a plane without any tap inside the input is the
// bias alone. Also the printed plan, the checks and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "conv3d_test_util.h"
#include "conv_float_test_util.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_conv3d.h"
#include "nodechip_conv_float_parallel.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_conv3d_end_to_end_test {

namespace {

// Runs a convolution on the device and checks its output against a slow reference that visits each
// tap of each window. A test places input, weights and bias at fixed addresses, marks the output
// area with guard bytes, and sends kernel_args to conv3d_kernel, which builds the specs and calls
// the entry or the 2-D layer. case3d describes the geometry for both sides, so reference and
// device work from the same numbers. The regions do not overlap as long as the input stays within
// 16 MiB, the weights within 4 MiB and an output within 12 MiB.
constexpr uint64_t kMem = 48ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kW = G + (16ull << 20), kBias = G + (20ull << 20);
constexpr uint64_t kKzp = G + (21ull << 20), kPad = G + (22ull << 20);
constexpr uint64_t kOut = G + (24ull << 20), kOut2 = G + (36ull << 20);
constexpr const char *kKernel = "conv3d_e2e";
// The failure tests match these paths together with a function name and a source position, so
// moving one of those assertions changes the expected text.
constexpr const char *kFloatPath = "firmware_core/src/global_layer/nodechip_conv3d_float_parallel";
constexpr const char *kQuantPath = "firmware_core/src/global_layer/nodechip_conv3d_quant_parallel";

using qk_test::read_back;
using qk_test::write_global;

// ---- cases and the plain reference ----------------------------------------------------------

struct case3d {
    // Four dimensions mean n, c, h, w with a depth of 1. From five on they are n, c, d, h, and
    // everything after that is folded into the width: {1, 4, 5, 6, 3, 2} has depth 5, height 6 and
    // width 3 x 2 = 6.
    std::vector<int> in_dims;  // the input spec's dimensions
    int oc, groups;
    // Kernel, stride and dilation are ordered depth, height, width. The pads come in pairs in the
    // same order: front and back, top and bottom, left and right.
    int k[3], s[3], d[3], p[6];
    int n() const { return in_dims[0]; }
    int ic() const { return in_dims[1]; }
    int id() const { return in_dims.size() >= 5 ? in_dims[2] : 1; }
    int ih() const { return in_dims.size() >= 5 ? in_dims[3] : in_dims[2]; }
    int iw() const {
        if (in_dims.size() < 5) return in_dims[3];
        int w = 1;
        for (size_t i = 4; i < in_dims.size(); i++) w *= in_dims[i];
        return w;
    }
    // A dilated kernel spans dd * (kk - 1) + 1 positions. For a length of 7 without pads, a kernel
    // of 3 and dilation 2, the span is 5 and the result is 3. The sums are plain int, so this is
    // for ordinary sizes; the test with pads of 2^31 - 1 does not call it.
    int out_len(int in, int a, int b, int kk, int ss, int dd) const {
        return (in + a + b - (dd * (kk - 1) + 1)) / ss + 1;
    }
    int od() const { return out_len(id(), p[0], p[1], k[0], s[0], d[0]); }
    int oh() const { return out_len(ih(), p[2], p[3], k[1], s[1], d[1]); }
    int ow() const { return out_len(iw(), p[4], p[5], k[2], s[2], d[2]); }
    // The cast on the first factor makes the whole product size_t arithmetic.
    size_t in_count() const { return (size_t)n() * ic() * id() * ih() * iw(); }
    size_t out_count() const { return (size_t)n() * oc * od() * oh() * ow(); }
    int ic_g() const { return ic() / groups; }
    int oc_g() const { return oc / groups; }
    // Each output channel has weights only for the input channels of its own group, so groups must
    // divide both channel counts.
    size_t w_count() const { return (size_t)oc * ic_g() * k[0] * k[1] * k[2]; }
};

// What stands at an input position: the element, or a pad value.
struct padding_rule {
    // With int8 false, taps outside the input count as zero and the other two fields are not read.
    // Otherwise hw_pad needs one entry for each input channel.
    bool int8 = false;
    std::vector<double> hw_pad;  // per input channel (int8)
    double depth_pad = 0.0;      // constant (int8)
};

// Logical weights w[o][m][kz][ky][kx] (m within the group); zero points per
// output channel are subtracted from every weight (int8).
std::vector<double> reference(const case3d &c, const std::vector<double> &x,
                              const std::vector<double> &w, const std::vector<double> *bias,
                              const std::vector<double> &kzp, const padding_rule &rule,
                              bool relu, double limit) {
    // Results are appended through one running index, so the loops must keep the order n, channel,
    // depth, row, column in which the device stores its output.
    std::vector<double> y(c.out_count());
    const int ID = c.id(), IH = c.ih(), IW = c.iw();
    size_t at = 0;
    for (int b = 0; b < c.n(); b++)
        for (int o = 0; o < c.oc; o++) {
            const int g = o / c.oc_g();
            for (int z = 0; z < c.od(); z++) {
                // Input depth of the first tap of plane z, negative while the window starts in the
                // front padding. With stride 1 and front padding 3, plane 0 starts at -3.
                const int a = z * c.s[0] - c.p[0];
                bool any_tap = false;
                for (int kz = 0; kz < c.k[0]; kz++) {
                    const int zz = a + kz * c.d[0];
                    any_tap = any_tap || (zz >= 0 && zz < ID);
                }
                for (int yy0 = 0; yy0 < c.oh(); yy0++)
                    for (int xx0 = 0; xx0 < c.ow(); xx0++) {
                        double sum = 0.0;
                        // For int8 a plane whose depth taps all miss the input sums nothing, not
                        // even pad values, and is left with its bias. Float needs no such
                        // exception, because its padded taps are zero anyway.
                        for (int m = 0; m < c.ic_g() && (any_tap || !rule.int8); m++) {
                            const int ch = g * c.ic_g() + m;
                            for (int kz = 0; kz < c.k[0]; kz++)
                                for (int ky = 0; ky < c.k[1]; ky++)
                                    for (int kx = 0; kx < c.k[2]; kx++) {
                                        const int zz = a + kz * c.d[0];
                                        const int yy = yy0 * c.s[1] - c.p[2] + ky * c.d[1];
                                        const int xx = xx0 * c.s[2] - c.p[4] + kx * c.d[2];
                                        double v;
                                        // Height and width are tested before depth. A tap that
                                        // lies outside in both ways therefore takes the pad value
                                        // of its channel and not the constant depth value, which
                                        // matters when the two differ.
                                        if (yy < 0 || yy >= IH || xx < 0 || xx >= IW)
                                            v = rule.int8 ? rule.hw_pad[ch] : 0.0;
                                        else if (zz < 0 || zz >= ID)
                                            v = rule.int8 ? rule.depth_pad : 0.0;
                                        else
                                            v = x[((((size_t)b * c.ic() + ch) * ID + zz) * IH +
                                                   yy) *
                                                      IW +
                                                  xx];
                                        const double wv =
                                            w[((((size_t)o * c.ic_g() + m) * c.k[0] + kz) *
                                                   c.k[1] +
                                               ky) *
                                                  c.k[2] +
                                              kx];
                                        // The zero point is subtracted under padded taps too: a
                                        // pad value of 5 with weight 2 and zero point 3 adds -5.
                                        // Float callers pass an empty kzp, which the condition
                                        // keeps from being indexed.
                                        sum += v * (wv - (rule.int8 ? kzp[o] : 0.0));
                                    }
                        }
                        // The order is bias, then relu, then limit: a sum of 2 with bias 9 and
                        // limit 6 becomes 11 and then 6. A limit of 0 means none, and a positive
                        // limit also applies without relu.
                        if (bias) sum += (*bias)[o];
                        if (relu) sum = std::max(sum, 0.0);
                        if (limit > 0) sum = std::min(sum, limit);
                        y[at++] = sum;
                    }
            }
        }
    return y;
}

std::vector<double> weight_rows(const case3d &c, const std::vector<double> &w, int blk) {
    // Turns the logical weight order into the device's rows. blk depends on the type: the tests
    // pass 1 for FP32, 32 for the 16-bit floats and 64 for 8-bit weights.
    return qk_test::weight_rows3d(c.oc, c.ic_g(), c.k[0], c.k[1], c.k[2], w, blk);
}

std::vector<double> ints(size_t n, uint32_t seed, int lo, int hi) {
    return qk_test::ints3d(n, seed, lo, hi);
}

// Every output equal to the reference; the first difference is reported.
template <typename T>
void expect_outputs(const std::vector<T> &got, const std::vector<double> &want, const char *name) {
    // The sizes must agree before elements are indexed. A fatal check here leaves only this
    // helper, so the caller goes on to its guard checks.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(got[i], (T)want[i]) << name << " at " << i;
    }
}

// The braces pick the constructor from an iterator range, since iterators cannot become floats.
// The narrowing loses nothing because the values are small integers.
std::vector<float> to_f32(const std::vector<double> &v) { return {v.begin(), v.end()}; }

// ---- the test kernel ----------------------------------------------------------------------

enum kernel_mode : int32_t { VIA_ENTRY = 0, FLOAT_2D = 1 };

// Sent as raw bytes and copied out by the kernel, so it must stay trivially copyable. shape has
// nine places only so that a request with nine dimensions can be expressed; the kernel hands on
// the first eight.
struct kernel_args {
    dyn_conv3d_global_param_t p;
    int32_t dims;
    int32_t shape[9];
    int32_t mode;
};

// Codes other than FP16 fall through to FP32. That is enough for the 2-D comparison, the one mode
// that uses this, which runs with these two types.
data_type_t float_type(int code) { return code == QK_DTYPE_FP16 ? DT_FP16 : DT_FP32; }

// Builds the device side of a request. The weight and bias specs carry nothing but an address,
// because their types travel in the parameter record. tpu_initialize has to precede the layer
// call, and tpu_poll waits for the issued commands before the host looks at the output.
void conv3d_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[3] = {}, out = {};
    in[0].addr = kIn;
    in[0].dtype = a.p.input_dtype;
    in[0].dims = a.dims;
    // Stops at eight extents while dims is passed on unchanged, so a count of nine still reaches
    // the entry's own check.
    for (int i = 0; i < 8; i++) in[0].shape[i] = a.shape[i];
    in[1].addr = kW;
    in[2].addr = kBias;
    out.addr = a.mode == FLOAT_2D ? kOut2 : kOut;
    tpu_initialize();
    if (a.mode == FLOAT_2D) {
        // The 2-D layer has no depth, so the leading kernel, stride and dilation entries and the
        // first two pads are dropped. The host must already have moved height and width to
        // shape[2] and shape[3]. Output goes to kOut2, which leaves the result of the 3-D call in
        // place for comparison.
        const dim4 shape = {a.shape[0], a.shape[1], a.shape[2], a.shape[3]};
        const dim2 k = {a.p.kernel[1], a.p.kernel[2]}, s = {a.p.stride[1], a.p.stride[2]};
        const dim2 d = {a.p.dilation[1], a.p.dilation[2]};
        const padding_t pad = {a.p.pad[2], a.p.pad[3], a.p.pad[4], a.p.pad[5]};
        nodechip_conv_float_parallel(kIn, kW, kBias, kOut2, &shape, (int)a.p.groups,
                                     (int)a.p.output_c, &k, &s, &d, &pad, a.p.has_bias != 0,
                                     a.p.if_relu != 0, a.p.upper_limit, false,
                                     float_type(a.p.input_dtype), float_type(a.p.output_dtype),
                                     false);
    } else {
        api_conv3d_global(in, &out, &a.p);
    }
    tpu_poll();
}

// Translates a case into a request with plain defaults: no bias, no relu, no limit, and a constant
// zero point and pad value of 0. Weights take the input type unless the caller changes it. The
// failure tests start from this valid request and then spoil single fields.
kernel_args make_args(const case3d &c, int idt, int odt) {
    kernel_args a = {};
    a.p.groups = (uint32_t)c.groups;
    a.p.output_c = (uint32_t)c.oc;
    for (int i = 0; i < 3; i++) {
        a.p.kernel[i] = c.k[i];
        a.p.stride[i] = c.s[i];
        a.p.dilation[i] = c.d[i];
    }
    for (int i = 0; i < 6; i++) a.p.pad[i] = c.p[i];
    a.p.input_dtype = idt;
    a.p.output_dtype = odt;
    a.p.weight_dtype = idt;
    a.p.bias_dtype = QK_DTYPE_INT32;
    a.p.kzp_dtype = QK_DTYPE_INT8;
    a.p.kzp_is_const = 1;
    a.p.pad_is_const = 1;
    a.p.kzp_global_addr = kKzp;
    a.p.pad_global_addr = kPad;
    a.dims = (int32_t)c.in_dims.size();
    // Bounded by the nine places of a.shape, while dims above keeps the true length.
    for (size_t i = 0; i < c.in_dims.size() && i < 9; i++) a.shape[i] = c.in_dims[i];
    a.mode = VIA_ENTRY;
    return a;
}

// Registers the kernel once for the suite and passes its name and the memory size to the base.
// Tests post a request with run, which returns the printed text, and read the final command
// counters with last_ids.
class Conv3dE2E : public qk_test::NamedKernelSuite {
protected:
    Conv3dE2E() : NamedKernelSuite(kKernel, kMem) {}
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, conv3d_kernel); }
    // Covers the output and 64 bytes behind it. After a refused request the whole range must still
    // hold the pattern, while a normal run may change only the front part.
    static void guard(uint64_t addr, size_t bytes) { qk_test::guard_global(addr, bytes + 64); }
};

// ---- float --------------------------------------------------------------------------------

struct float_case {
    const char *name;
    case3d c;
    bool bias, relu;
    float limit;
    qk_data_type_t idt, odt;
};

// Writes input, weights and bias, runs the entry and compares every output.
std::string run_float(const float_case &f, uint32_t seed) {
    const case3d &c = f.c;
    // Input, weights and bias use three consecutive seeds, which is why callers step by 10 from
    // case to case. The ranges keep the sums small enough to be exact in float.
    const std::vector<double> x = ints(c.in_count(), seed, -3, 3);
    const std::vector<double> w = ints(c.w_count(), seed + 1, -2, 2);
    const std::vector<double> bias = ints(c.oc, seed + 2, -20, 20);
    // FP32 weights are laid out without grouping, the two 16-bit types in blocks of 32 channels.
    const int blk = f.idt == QK_DTYPE_FP32 ? 1 : 32;
    qk_test::put_global(kIn, qk_test::encode(to_f32(x), f.idt));
    qk_test::put_global(kW, qk_test::encode(to_f32(weight_rows(c, w, blk)), f.idt));
    // The bias is written as 32-bit floats even when input and weights are 16-bit.
    qk_test::put_global(kBias, to_f32(bias));
    const size_t ob = c.out_count() * qk_test::elem_size(f.odt);
    qk_test::guard_global(kOut, ob + 64);
    kernel_args a = make_args(c, f.idt, f.odt);
    a.p.has_bias = f.bias;
    a.p.if_relu = f.relu;
    a.p.upper_limit = f.limit;
    // The layer prints its split plan. Capturing it keeps the log short and lets the caller
    // compare the text, which is why this function returns it. That return value also rules out
    // the fatal ASSERT macros here, as they need a void function.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<double> want =
        reference(c, x, w, f.bias ? &bias : nullptr, {}, padding_rule{}, f.relu, f.limit);
    const std::vector<float> got =
        qk_test::decode(read_back<uint8_t>(kOut, ob), f.odt);
    expect_outputs(got, want, f.name);
    EXPECT_TRUE(qk_test::guarded_global(kOut + ob, 64)) << f.name;
    return out;
}

TEST_F(Conv3dE2E, FloatMatchesTheWindowLoop) {
    // Each case aims at one way through the layer. The six-dimensional one has width 6 and (5 + 1
    // - 2) / 2 + 1 = 3 output planes. The case with planes in the depth padding has 2 + 2 + 1 = 5
    // planes for a depth of 2, so planes 0, 1 and 4 read no input at all.
    const float_case cases[] = {
        {"fp32 bias relu limit", {{1, 4, 5, 8, 8}, 8, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1},
                                  {1, 1, 1, 1, 1, 1}},
         true, true, 6.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
        {"depth-1 input, middle tap only", {{2, 3, 6, 7}, 5, 1, {3, 3, 2}, {1, 1, 2}, {1, 1, 1},
                                            {1, 1, 0, 1, 1, 0}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
        {"depth dilation 2", {{1, 3, 7, 5, 6}, 4, 1, {3, 2, 3}, {1, 1, 1}, {2, 1, 1},
                              {0, 0, 0, 0, 1, 1}},
         false, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
        {"6-D input, groups 2, depth stride 2", {{1, 4, 5, 6, 3, 2}, 6, 2, {2, 3, 3}, {2, 1, 1},
                                                 {1, 1, 1}, {1, 0, 1, 1, 1, 1}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
        {"fp16 to fp32", {{1, 40, 3, 6, 5}, 70, 2, {3, 3, 3}, {1, 2, 1}, {1, 1, 2},
                          {1, 1, 1, 0, 2, 2}},
         true, true, 0.0f, QK_DTYPE_FP16, QK_DTYPE_FP32},
        {"bf16 to fp32", {{2, 6, 4, 5, 5}, 3, 3, {2, 2, 2}, {1, 1, 1}, {2, 1, 1},
                          {2, 1, 0, 1, 1, 0}},
         false, false, 5.0f, QK_DTYPE_BFP16, QK_DTYPE_FP32},
        {"planes in the depth padding", {{1, 2, 2, 4, 4}, 6, 1, {1, 3, 3}, {1, 1, 1},
                                         {1, 1, 1}, {2, 1, 1, 1, 1, 1}},
         true, true, 6.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
        // Row 0 reads input row -2 only: a window without a real line.
        {"window in the padding", {{1, 3, 2, 1, 4}, 4, 1, {2, 1, 2}, {1, 5, 1}, {1, 1, 1},
                                   {0, 1, 2, 0, 1, 0}},
         true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32},
    };
    uint32_t seed = 1;
    for (const float_case &f : cases) {
        SCOPED_TRACE(f.name);
        run_float(f, seed);
        seed += 10;
    }
}

TEST_F(Conv3dE2E, PlanesInTheDepthPaddingAreTheActivatedBias) {
    // Depth 2 with two planes of front padding and a 1 x 1 x 1 kernel: the
    // first two planes read nothing.
    const case3d c = {{1, 2, 2, 3, 3}, 4, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 0, 0, 0, 0, 0}};
    // Two input channels of ones under weights of one give a sum of 2 wherever the window lies
    // inside the input, which keeps the expected values easy to follow.
    qk_test::put_global(kIn, std::vector<float>(36, 1.0f));
    qk_test::put_global(kW, std::vector<float>(8, 1.0f));
    qk_test::put_global(kBias, std::vector<float>{-3.0f, 2.0f, 9.0f, 0.5f});
    guard(kOut, c.out_count() * 4);
    kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.p.has_bias = 1;
    a.p.if_relu = 1;
    a.p.upper_limit = 6.0f;
    run(a);
    const std::vector<float> got = read_back<float>(kOut, c.out_count());
    // The planes in front hold the bias after relu and limit: -3 becomes 0 and 9 becomes 6. Behind
    // them the sum 2 is added first, so -3 ends at 0, 2 at 4, 9 + 2 = 11 at 6, and 0.5 at 2.5.
    const float want_pad[4] = {0.0f, 2.0f, 6.0f, 0.5f};
    const float want_in[4] = {0.0f, 4.0f, 6.0f, 2.5f};
    // Each output channel has four planes of nine values, and the first two planes are the padded
    // ones.
    for (int o = 0; o < 4; o++)
        for (int z = 0; z < 4; z++)
            for (int i = 0; i < 9; i++)
                EXPECT_EQ(got[(o * 4 + z) * 9 + i], z < 2 ? want_pad[o] : want_in[o])
                    << o << " " << z;
}

TEST_F(Conv3dE2E, DepthOneKernelOneGivesTheBytesOfTheFloat2dLayer) {
    const case3d cases[] = {
        {{2, 6, 1, 9, 11}, 8, 2, {1, 3, 3}, {1, 2, 1}, {1, 1, 2}, {0, 0, 1, 2, 0, 1}},
        {{1, 70, 1, 7, 6}, 66, 1, {1, 2, 3}, {1, 1, 1}, {1, 2, 1}, {0, 0, 1, 1, 1, 1}},
    };
    uint32_t seed = 50;
    for (const case3d &c : cases) {
        // Both types run because their weight layouts differ, with blocks of 1 and of 32 channels.
        for (qk_data_type_t t : {QK_DTYPE_FP32, QK_DTYPE_FP16}) {
            const std::vector<double> x = ints(c.in_count(), seed++, -3, 3);
            const std::vector<double> w = ints(c.w_count(), seed++, -2, 2);
            qk_test::put_global(kIn, qk_test::encode(to_f32(x), t));
            qk_test::put_global(kW, qk_test::encode(to_f32(weight_rows(c, w, t == QK_DTYPE_FP32 ? 1 : 32)), t));
            qk_test::put_global(kBias, to_f32(ints(c.oc, seed++, -9, 9)));
            const size_t ob = c.out_count() * qk_test::elem_size(t);
            guard(kOut, ob);
            guard(kOut2, ob);
            kernel_args a = make_args(c, t, t);
            a.p.has_bias = 1;
            a.p.if_relu = 1;
            run(a);
            // The same request is sent again for the 2-D layer. Its shape has no depth, so height
            // and width move up one place each; dims stays 5, but the 2-D call does not read it.
            a.mode = FLOAT_2D;
            a.shape[2] = c.in_dims[3];
            a.shape[3] = c.in_dims[4];
            run(a);
            // The comparison includes the 64 guard bytes of each area, so it also fails if just
            // one of the two layers writes past its output.
            EXPECT_EQ(read_back<uint8_t>(kOut, ob + 64), read_back<uint8_t>(kOut2, ob + 64));
        }
    }
}

TEST_F(Conv3dE2E, LargePlanesAreCutIntoRowsAndColumns) {
    struct plan_case {
        case3d c;
        const char *plan;
    };
    // The first plan cuts 120 columns into two slices of 60 and keeps all 40 rows. In the second,
    // a kernel of 3 over 3 columns leaves one output column, so nothing is left to cut there and
    // the 600 rows are split into two of 300.
    const plan_case cases[] = {
        // Too wide for whole planes: column sections.
        {{{1, 256, 2, 40, 120}, 4, 1, {2, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}},
         "[DBG] nsecs=1  nslice=1\n[DBG] ocsecs=1  ocslice=4\n[DBG] ohsecs=1  ohslice=40\n"
         "[DBG] owsecs=2  owslice=60\n"},
        // One output column a slice is still too much: rows.
        {{{1, 512, 2, 600, 3}, 4, 1, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1, 1, 0, 0}},
         "[DBG] nsecs=1  nslice=1\n[DBG] ocsecs=1  ocslice=4\n[DBG] ohsecs=2  ohslice=300\n"
         "[DBG] owsecs=1  owslice=1\n"},
    };
    uint32_t seed = 70;
    for (const plan_case &k : cases) {
        const float_case f = {"cut", k.c, true, false, 0.0f, QK_DTYPE_FP32, QK_DTYPE_FP32};
        // The data are compared inside run_float, so a correct plan with wrong seams between the
        // slices would fail as well.
        const std::string out = run_float(f, seed);
        seed += 10;
        EXPECT_NE(out.find(k.plan), std::string::npos) << out;
    }
}

TEST_F(Conv3dE2E, PlanLinesAndLayout) {
    const case3d c = {{1, 4, 5, 8, 8}, 8, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}};
    kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.p.has_bias = 1;
    // Only the printed text matters, so no input is written first. The 12 channels come from
    // folding depth into channels, 3 depth taps x 4 input channels. The five buffers then follow
    // each other at steps of 0x4000, each on a bank of its own.
    const std::string out = run(a);
    // C = 12 channels of 3 x 3 weights (432 bytes) and the bias word.
    EXPECT_NE(out.find("[DBG] nsecs=1  nslice=1\n[DBG] ocsecs=1  ocslice=8\n"
                       "[DBG] ohsecs=1  ohslice=8\n[DBG] owsecs=1  owslice=8\n"
                       "[DBG] weight   local addr = 0x    0, bank id = 0\n"
                       "[DBG] in  ping local addr = 0x 4000, bank id = 1\n"
                       "[DBG] in  pong local addr = 0x 8000, bank id = 2\n"
                       "[DBG] out ping local addr = 0x c000, bank id = 3\n"
                       "[DBG] out pong local addr = 0x10000, bank id = 4\n"),
              std::string::npos)
        << out;
}

// ---- int8 ---------------------------------------------------------------------------------

struct quant_case {
    const char *name;
    case3d c;
    bool bias;
    int kzp_const;  // 1: constant zero point and pad value; 0: per channel
    // In the constant form pad_val fills all padded taps. In the per-channel form it still fills
    // the depth taps, while height and width use the table at kPad.
    int kzp_val, pad_val;
    qk_data_type_t idt, wdt, bdt;
};

// The int8 counterpart of run_float: it writes the tensors, runs the entry and compares the 32-bit
// sums, without relu or limit.
void run_quant(const quant_case &q, uint32_t seed, std::vector<uint32_t> *raw = nullptr) {
    const case3d &c = q.c;
    const bool u = q.idt == QK_DTYPE_UINT8;
    const std::vector<double> x = ints(c.in_count(), seed, u ? 0 : -20, 20);
    const std::vector<double> w = ints(c.w_count(), seed + 1, q.wdt == QK_DTYPE_UINT8 ? 0 : -9, 9);
    std::vector<double> bias = ints(c.oc, seed + 2, -300, 300);
    // An unsigned bias type gets a range without negative numbers, so that the stored bits mean
    // the same under both readings.
    if (q.bdt == QK_DTYPE_UINT32) bias = ints(c.oc, seed + 2, 0, 300);
    std::vector<double> kzp(c.oc, (double)q.kzp_val);
    padding_rule rule;
    rule.int8 = true;
    rule.depth_pad = q.pad_val;
    rule.hw_pad.assign(c.ic(), (double)q.pad_val);
    // Per-channel form: one zero point for each output channel, stored as int8, and one pad value
    // for each input channel, stored as int16. The reference gets the same numbers in place of the
    // constants set above.
    if (!q.kzp_const) {
        kzp = ints(c.oc, seed + 3, -4, 4);
        rule.hw_pad = ints(c.ic(), seed + 4, u ? 0 : -6, 6);
        std::vector<int8_t> k8(kzp.begin(), kzp.end());
        std::vector<int16_t> p16(rule.hw_pad.begin(), rule.hw_pad.end());
        qk_test::put_global(kKzp, k8);
        qk_test::put_global(kPad, p16);
    }
    std::vector<uint8_t> x8(x.size());
    // The detour through int is needed because turning a negative double directly into an unsigned
    // type is undefined. By way of int, -1 becomes the byte 255, which the device reads as -1
    // again when the type is INT8.
    for (size_t i = 0; i < x.size(); i++) x8[i] = (uint8_t)(int)x[i];
    const std::vector<double> rows = weight_rows(c, w, 64);
    std::vector<uint8_t> w8(rows.size());
    for (size_t i = 0; i < rows.size(); i++) w8[i] = (uint8_t)(int)rows[i];
    qk_test::put_global(kIn, x8);
    qk_test::put_global(kW, w8);
    std::vector<int32_t> b32(bias.begin(), bias.end());
    qk_test::put_global(kBias, b32);
    const size_t ob = c.out_count() * 4;
    qk_test::guard_global(kOut, ob + 64);
    kernel_args a = make_args(c, q.idt, QK_DTYPE_INT32);
    a.p.weight_dtype = q.wdt;
    a.p.bias_dtype = q.bdt;
    a.p.kzp_dtype = u ? QK_DTYPE_UINT8 : QK_DTYPE_INT8;
    a.p.has_bias = q.bias;
    // One flag sets both forms, because the layer refuses a constant zero point combined with pad
    // values per channel, or the reverse.
    a.p.kzp_is_const = (uint8_t)q.kzp_const;
    a.p.pad_is_const = (uint8_t)q.kzp_const;
    a.p.kzp_val = q.kzp_val;
    a.p.pad_val = q.pad_val;
    // The plan text is captured and dropped. The matching call after the request is still needed
    // to end the capture before the next one can start.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<double> want =
        reference(c, x, w, q.bias ? &bias : nullptr, kzp, rule, false, 0.0);
    const std::vector<int32_t> got = read_back<int32_t>(kOut, c.out_count());
    expect_outputs(got, want, q.name);
    EXPECT_TRUE(qk_test::guarded_global(kOut + ob, 64)) << q.name;
    if (raw) *raw = read_back<uint32_t>(kOut, c.out_count());
}

TEST_F(Conv3dE2E, Int8MatchesTheWindowLoop) {
    // Zero points and pad values are mostly nonzero, so a wrong rule for padding shows up in the
    // sums. In the second case depth 4 with pads 1 and 2, stride 2 and dilation 2 gives three
    // planes, whose taps lie at -1 and 1, 1 and 3, and 3 and 5.
    const quant_case cases[] = {
        // Plane 0 has no tap inside the input (the bias alone); planes 1
        // and 3 read padded taps of 5.
        {"constant, depth padding", {{1, 3, 2, 5, 6}, 4, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1},
                                     {3, 1, 1, 1, 1, 1}},
         true, 1, 3, 5, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        {"constant, no bias", {{2, 5, 4, 4, 7}, 6, 1, {2, 3, 2}, {2, 1, 2}, {2, 1, 1},
                               {1, 2, 0, 2, 1, 0}},
         false, 1, -2, -7, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        {"per channel, kd 3", {{1, 4, 3, 5, 5}, 5, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1},
                               {1, 1, 1, 1, 1, 1}},
         true, 0, 0, 7, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        {"per channel, groups 2, 16-bit bias", {{1, 44, 4, 4, 4}, 6, 2, {3, 2, 2}, {1, 1, 1},
                                                {1, 1, 1}, {2, 0, 1, 0, 0, 1}},
         true, 0, 0, -3, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        {"constant, uint8", {{1, 3, 3, 4, 4}, 4, 1, {3, 2, 2}, {1, 1, 1}, {1, 1, 1},
                             {1, 1, 1, 1, 1, 1}},
         true, 1, 4, 9, QK_DTYPE_UINT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        // Windows without a real line: each channel's own pad value.
        {"per channel, window in the padding", {{1, 3, 2, 1, 4}, 4, 1, {2, 1, 2}, {1, 5, 1},
                                                {1, 1, 1}, {0, 1, 2, 0, 1, 0}},
         true, 0, 0, 7, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
        {"constant, window in the padding", {{1, 3, 2, 1, 4}, 4, 1, {2, 1, 2}, {1, 5, 1},
                                             {1, 1, 1}, {0, 1, 2, 0, 1, 0}},
         true, 1, 2, -5, QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32},
    };
    uint32_t seed = 200;
    for (const quant_case &q : cases) {
        SCOPED_TRACE(q.name);
        run_quant(q, seed);
        seed += 10;
    }
}

TEST_F(Conv3dE2E, UnsignedResultsStoreByTheBiasType) {
    const case3d c = {{1, 3, 2, 4, 4}, 4, 1, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 0, 1, 1, 1, 1}};
    // Signed bias: negative sums stay negative (INT32).
    run_quant({"uint8 signed bias", c, true, 1, 0, 0, QK_DTYPE_UINT8, QK_DTYPE_UINT8,
               QK_DTYPE_INT32},
              300);
    // An unsigned bias type: UINT32, whose saturation is 0xffffffff.
    const std::vector<uint32_t> big(4, 0xfffffff0u);
    std::vector<uint8_t> x8(c.in_count(), 200), w8((size_t)4 * 64 * 2 * 9, 0);
    // Depth and input channels are folded together, so 2 x 3 = 6 weights of one sit at the front
    // of each 64-byte row, and there is a row for each of the 9 height and width taps. The places
    // after the sixth stay zero.
    for (int o = 0; o < 4; o++)
        for (int m = 0; m < 6; m++)
            for (int i = 0; i < 9; i++) w8[((size_t)o * 9 + i) * 64 + m] = 1;
    qk_test::put_global(kIn, x8);
    qk_test::put_global(kW, w8);
    qk_test::put_global(kBias, big);
    guard(kOut, c.out_count() * 4);
    kernel_args a = make_args(c, QK_DTYPE_UINT8, QK_DTYPE_INT32);
    a.p.weight_dtype = QK_DTYPE_UINT8;
    a.p.kzp_dtype = QK_DTYPE_UINT8;
    a.p.bias_dtype = QK_DTYPE_UINT32;
    a.p.has_bias = 1;
    a.p.kzp_val = 0;
    a.p.pad_val = 0;
    run(a);
    // The smallest window is a corner of plane 0, with one depth tap, four positions and three
    // channels: 12 x 200 = 2400. That exceeds the 15 still free above the bias 0xfffffff0, so even
    // this output must stop at the maximum.
    const std::vector<uint32_t> got = read_back<uint32_t>(kOut, c.out_count());
    // Every plane reads some 200s: the sum passes 2^32 - 16.
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], 0xffffffffu) << i;
    // A signed bias type over the same sums: INT32, saturating at 2^31 - 1.
    qk_test::put_global(kBias, std::vector<int32_t>(4, 0x7ffffff0));
    // Only the bias type and the bias itself change. 0x7ffffff0 leaves the same small distance to
    // the signed maximum, so the sums now stop at 0x7fffffff.
    a.p.bias_dtype = QK_DTYPE_INT32;
    run(a);
    for (uint32_t v : read_back<uint32_t>(kOut, c.out_count())) ASSERT_EQ(v, 0x7fffffffu);
}

// ---- failures and refusals ------------------------------------------------------------

TEST_F(Conv3dE2E, NoSplitFitsFailsValid) {
    // A kernel of 3 with dilation 15 spans 31 positions, the whole height and width, so there is
    // one output value for each channel. Any slice of it needs the full plane of all 4096 input
    // channels, and cutting rows, columns or output channels cannot make that smaller.
    const case3d c = {{1, 4096, 1, 31, 31}, 4, 1, {1, 3, 3}, {1, 1, 1}, {1, 15, 15},
                      {0, 0, 0, 0, 0, 0}};
    const kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kFloatPath) +
                                         ":117: split_conv3d_float: Assertion \"valid\" "
                                         "failed.\n") +
                    "Obtained");
    // With the switch off nothing is issued or written.
    guard(kOut, 256);
    // With the switch off the failed assertion no longer ends the process, and the layer has to
    // return by itself. That path is tested in this process; the death check above ran in a child.
    forbid_atomic_cmodel_assert();
    const std::string out = run(a);
    // The plan is printed only after a split was found, so its absence and two command counters of
    // 0 show that the layer stopped before issuing anything.
    EXPECT_EQ(out.find("[DBG]"), std::string::npos) << out;
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, 256 + 64));
}

TEST_F(Conv3dE2E, MixedConstantFormsFailFirst) {
    const case3d c = {{1, 3, 2, 5, 6}, 4, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}};
    kernel_args a = make_args(c, QK_DTYPE_INT8, QK_DTYPE_INT32);
    // The zero point is constant and the pad value is not, the combination that run_quant avoids
    // by setting both flags together.
    a.p.kzp_is_const = 1;
    a.p.pad_is_const = 0;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kQuantPath) +
                                         ":153: nodechip_conv3d_quant_asym_parallel: "
                                         "Assertion \"kzp_is_const == pad_is_const\" "
                                         "failed.\n") +
                    "Obtained");
    guard(kOut, c.out_count() * 4);
    // The same request once more without the assertion: it must return early and leave the output
    // area, guard bytes included, as it was.
    forbid_atomic_cmodel_assert();
    run(a);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_TRUE(qk_test::guarded_global(kOut, c.out_count() * 4 + 64));
}

TEST_F(Conv3dE2E, TypeCodesAboveTenFailTheConversion) {
    const case3d c = {{1, 3, 2, 5, 6}, 4, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    const std::string conv =
        qk_test::re_escape(
                  "[ERR] kernel/include/tpu_utils:22: tpu_type_convert: Assertion \"0\" "
                  "failed.\n") +
        "Obtained";
    // The float path fails on its output type, and the int8 path below on the type of its zero
    // points. Code 11 lies just outside the range that can be converted.
    kernel_args f = make_args(c, QK_DTYPE_FP32, 11);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, f)), ::testing::ExitedWithCode(233),
                conv);
    kernel_args q = make_args(c, QK_DTYPE_INT8, QK_DTYPE_INT32);
    q.p.kzp_dtype = 11;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, q)), ::testing::ExitedWithCode(233),
                conv);
}

TEST_F(Conv3dE2E, OtherInputTypesDoNothing) {
    const case3d c = {{1, 3, 2, 5, 6}, 4, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    // INT16 belongs to neither layer. The output and zero point codes are set to 11 on purpose: if
    // they were converted before the input type is looked at, the conversion would fail instead of
    // the request doing nothing.
    kernel_args a = make_args(c, QK_DTYPE_INT16, 11);
    a.p.kzp_dtype = 11;
    guard(kOut, c.out_count() * 4);
    // The first pass keeps assertions on and shows that none is hit; the second shows that the
    // quiet return does not depend on the switch.
    for (bool on : {true, false}) {
        if (!on) forbid_atomic_cmodel_assert();
        const std::string out = run(a);
        EXPECT_EQ(out.find("[DBG]"), std::string::npos) << out;
        EXPECT_EQ(out.find("[ERR]"), std::string::npos) << out;
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
        EXPECT_TRUE(qk_test::guarded_global(kOut, c.out_count() * 4 + 64));
    }
}

TEST_F(Conv3dE2E, GeometryRefusals) {
    const case3d c = {{1, 4, 2, 5, 6}, 4, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    struct refusal {
        const char *path, *func, *expr;
        kernel_args a;
    };
    // The requests are collected first, each with its own copy of the arguments. a is rebuilt
    // before each change, so a request carries one wrong setting and fails on the expression
    // listed with it.
    std::vector<refusal> cases;
    kernel_args a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.p.stride[0] = 0;
    cases.push_back({kFloatPath, "nodechip_conv3d_float_parallel", "stride_d > 0", a});
    a = make_args(c, QK_DTYPE_INT8, QK_DTYPE_INT32);
    a.p.groups = 0;
    cases.push_back({kQuantPath, "nodechip_conv3d_quant_asym_parallel", "groups > 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.p.pad[1] = -1;
    cases.push_back({kFloatPath, "nodechip_conv3d_float_parallel",
                     "pad_front >= 0 && pad_back >= 0", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // A depth kernel of 5 over a depth of 2 without padding does not fit even once, so the output
    // depth would fall below 1.
    a.p.kernel[0] = 5;
    cases.push_back({kFloatPath, "nodechip_conv3d_float_parallel", "output_d >= 1", a});
    a = make_args(c, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.dims = 9;
    // The ninth extent is set to 1 for completeness, but the kernel copies only eight. What is
    // refused is the count in dims.
    a.shape[8] = 1;
    cases.push_back({"firmware_core/src/main_control/api_route", "api_read_dims", "dims <= 8", a});
    for (const refusal &r : cases) {
        // These geometry checks end with code 255, unlike the failed split and the mixed forms,
        // which end with 233.
        SCOPED_TRACE(r.expr);
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, r.a)),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(r.path, r.func, "[0-9]+", r.expr, "none.").substr(1));
    }
    // A batch of 0 issues nothing.
    a = make_args({{0, 4, 2, 5, 6}, 4, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}},
                  QK_DTYPE_FP32, QK_DTYPE_FP32);
    // With no batch there is no output to compute. The request succeeds instead of being refused,
    // and both command counters stay at 0.
    run(a);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
}

}  // namespace
namespace {

// Pads of 2^31 - 1 give billions of output rows and columns, and a column
// dilation of 2^31 - 1 a window no one-column slice holds: the section
// search ends at once in "valid" (it walked every row count before), and
// with the switch off nothing is issued.
TEST_F(Conv3dE2E, BillionsOfLinesEndTheSearchAtOnce) {
    // The largest int. As a pad on both sides of an input of the same length it gives about three
    // times 2^31 rows, more than an int can count.
    constexpr int kM = 2147483647;
    // Two column taps that lie 2^31 - 1 apart span 2^31 columns, so even a slice of one output
    // column is far too wide and no number of sections can help.
    const case3d c = {{1, 1, 1, kM, kM}, 1, 1, {1, 1, 2}, {1, 1, 1}, {1, 1, kM},
                      {0, 0, kM, kM, kM, kM}};
    // Both layers have a section search of their own, so each is run with its own function name
    // and position in the expected message.
    const struct {
        int idt, odt;
        const char *path, *func;
        int line;
    } forms[] = {{QK_DTYPE_FP32, QK_DTYPE_FP32, kFloatPath, "split_conv3d_float", 117},
                 {QK_DTYPE_INT8, QK_DTYPE_INT32, kQuantPath, "split_conv3d_quant", 127}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.func);
        const kernel_args a = make_args(c, f.idt, f.odt);
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(233),
                    qk_test::re_escape("[ERR] " + std::string(f.path) + ":" +
                                       std::to_string(f.line) + ": " + f.func +
                                       ": Assertion \"valid\" failed.\n") +
                        "Obtained");
        // A sample of 256 bytes at the start of the output is enough to notice a store, and the
        // real output size would overflow the helpers of case3d.
        guard(kOut, 256);
        forbid_atomic_cmodel_assert();
        run(a);
        // Assertions must be back on before the next form, whose death check relies on the process
        // ending.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
        EXPECT_TRUE(qk_test::guarded_global(kOut, 256 + 64));
    }
}

}  // namespace

}  // namespace host_conv3d_end_to_end_test
