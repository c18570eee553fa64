// The local entry adaptors of 3-D convolution, transposed convolution,
// attention and batch matrix multiplication on the local-kernel road:
// small cases against plain references, and against the kernels called with
// the arguments the adaptors must build (operand selection, derived
// shapes, the depth-major 5-d shape).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_local_conv.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_conv_ref.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_conv3d_local.h"
#include "nodechip_deconv_local.h"

namespace host_local_layer_api_local_conv_test {

namespace {

using namespace qk_adaptor_test;

constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kKzp = L(0, 0x1d000), kPad = L(0, 0x1e000);
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x38000);
// The direct matmul calls pass this all-ones value in the operand slot after R, because those
// cases supply no bias tensor.
constexpr local_addr_t kAbsent = 0xFFFFFFFFu;

// ---- 3-D convolution -------------------------------------------------------------------

using ConvAdaptor = AdaptorRoad;

// Two batches of two depth slices, a kernel of two depth taps: output
// batch b is w0 x (b, depth 0) + w1 x (b, depth 1). The tile holds depth
// slice t of batch b at n index t x 2 + b.
TEST_F(ConvAdaptor, Conv3dFloatHandsTheKernelTheDepthMajorShape) {
    // The tile has no depth axis, so 2 batches times 2 depth slices become an n of 4. That gives 4
    // x 1 x 3 x 4 = 48 input values, while the specs below keep batch and depth apart.
    const dim4 in_s = {4, 1, 3, 4}, out_s = {2, 1, 3, 4};
    const std::vector<float> x = small_ints(48, 3, -3, 3);
    const std::vector<float> w = {2.0f, -1.0f};
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {2, 1, 2, 3, 4}),
                                  spec(kW, QK_DTYPE_FP32, {1, 1, 2, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 1, 1, 3, 4});
    // The section counts batches and depth slices separately: 2 batches here and the d_slice of 2
    // set below account for the 4 n entries of in_s.
    sec_info_t sec = slot(2, 3, 4);
    sec.group_type = 1;
    sec.d_slice = 2;
    conv3d_local_param_t p{};
    p.groups = 1;
    p.output_c = 1;
    // The depth kernel spans both slices, so with stride 1 and no padding the output depth is 2 -
    // 2 + 1 = 1. The 1 x 1 spatial kernel leaves the 3 x 4 plane as it is.
    p.kernel[0] = 2;
    p.kernel[1] = p.kernel[2] = 1;
    for (int i = 0; i < 3; i++) p.stride[i] = p.dilation[i] = 1;
    p.input_dtype = p.weight_dtype = p.float_output_dtype = QK_DTYPE_FP32;
    p.buffer_addr = kBuf;
    Case base{{fp_input(kIn, in_s, DT_FP32, x), fp_input(kW, {1, 1, 1, 2}, DT_FP32, w, true)},
              {output(kOut, out_s, DT_FP32)}};
    // The scratch range starts at the buffer. The mask keeps the low 18 bits of the address, an
    // offset below 0x40000.
    base.work = {{kBuf & 0x3ffff, 0x40000}};
    // Both lambdas start from the same base case, and the returned case supplies the output for
    // the arithmetic check below. The adaptor is thus held to the kernel call and to a plain
    // formula that uses neither.
    const Case c = same_as_direct(
        base, [&] { api_conv3d_local(&sec, ins, &out, &p); },
        [&] {
            // Depth leads here, then batch, channel, height and width. The input spec lists batch,
            // channel, depth, height and width, so the adaptor has to reorder it.
            const int shape[5] = {2, 2, 1, 3, 4}, k[3] = {2, 1, 1}, one[3] = {1, 1, 1};
            const int pads[6] = {0, 0, 0, 0, 0, 0};
            // No bias is among the inputs, so the third operand address is 0.
            nodechip_conv3d_float_local(kIn, kW, 0, kBuf, kOut, &shape, 0.0f, 1, 1, &k, &one,
                                        &one, &pads, 0, 0, DT_FP32, DT_FP32);
        });
    // The second depth slice of batch b starts at plane 2 + b. For b = 1 and i = 5 the expected
    // value is 2 * x[17] - x[41]. Inputs are integers from -3 to 3, so results stay within 9 in
    // magnitude and FP32 holds them exactly, which allows equality.
    for (int b = 0; b < 2; b++)
        for (int i = 0; i < 12; i++)
            ASSERT_EQ(fp_at(c.out(), b * 12 + i), 2.0f * x[b * 12 + i] - x[(2 + b) * 12 + i])
                << b << " " << i;
}

// The record is otherwise well formed, with shapes that fit a depth convolution, so the data type
// is what sets this case apart. The expected behaviour is a normal return with no work issued, not
// an abort.
TEST_F(ConvAdaptor, Conv3dOfAnInt16RecordComputesNothing) {
    const dim4 s = {2, 1, 3, 4};
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT16, {1, 1, 2, 3, 4}),
                                  spec(kW, QK_DTYPE_INT16, {1, 1, 2, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT16, {1, 1, 1, 3, 4});
    sec_info_t sec = slot(1, 3, 4);
    sec.group_type = 1;
    sec.d_slice = 2;
    conv3d_local_param_t p{};
    p.groups = p.output_c = 1;
    p.input_dtype = QK_DTYPE_INT16;
    Case c{{input(kIn, s, DT_INT16, std::vector<int16_t>(24, 5))},
           {output(kOut, {1, 1, 3, 4}, DT_INT16)}};
    c.kernel = [&] { api_conv3d_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    // Memory outside the output must be untouched as well, and the loop below checks that the
    // output still holds its fill pattern. Together with the zero command count this rules out a
    // partial write.
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
}

// ---- transposed convolution --------------------------------------------------------------

// 2 batches of 2 x 3 x 3 into 3 channels, kernel 2 x 2, stride 2, the
// equivalent convolution's pads 1 on every side: 6 x 6 outputs.
constexpr int kDn = 2, kDic = 2, kDH = 3, kDoc = 3, kDk = 2, kDs = 2, kDp = 1;
// Inserting zeros widens the input to 2 * (3 - 1) + 1 = 5 elements and the pads make it 7, so a
// kernel of 2 leaves 7 - 2 + 1 = 6. The reference loops, output shapes and specs all use this
// value.
constexpr int kDOH = 2 * kDp + kDs * (kDH - 1) - (kDk - 1) + 1;

// Sums of the rotated kernel less the zero point over the input with
// stride - 1 zeros between its elements. x (n, ic, H, H), w (oc, ic, k, k).
std::vector<int64_t> deconv_sums(const std::vector<int64_t> &x, const std::vector<int64_t> &w,
                                 int64_t zp) {
    // Layout is (n, oc, H, H) with rows contiguous, the order in which the tests index bias by
    // channel.
    std::vector<int64_t> y((size_t)kDn * kDoc * kDOH * kDOH, 0);
    for (int b = 0; b < kDn; b++)
        for (int o = 0; o < kDoc; o++)
            for (int r = 0; r < kDOH; r++)
                for (int s = 0; s < kDOH; s++) {
                    int64_t acc = 0;
                    for (int i = 0; i < kDic; i++)
                        for (int ky = 0; ky < kDk; ky++)
                            for (int kx = 0; kx < kDk; kx++) {
                                // Position in the input after zero insertion, with the top and
                                // left pads taken off. Output row 0 with ky 0 gives -1, a pad row;
                                // output row 3 with ky 0 gives 2, which is input row 1.
                                const int rr = r + ky - kDp, ss = s + kx - kDp;
                                // Pads and inserted zeros contribute nothing, so they are skipped.
                                // The sign test comes first because -2 % 2 is 0 and would pass the
                                // remainder test. Here rr runs from -1 to 5, and one of two
                                // neighbouring positions is even, so every output sums exactly one
                                // product per input channel. The upper bounds take effect only if
                                // the constants change.
                                if (rr < 0 || ss < 0 || rr % kDs || ss % kDs ||
                                    rr / kDs >= kDH || ss / kDs >= kDH)
                                    continue;
                                const int64_t xv =
                                    x[(((size_t)b * kDic + i) * kDH + rr / kDs) * kDH + ss / kDs];
                                // The kernel is read rotated by 180 degrees: ky 0 and kx 0 take
                                // the last row and last column of the stored weights.
                                const int64_t wv =
                                    w[(((size_t)o * kDic + i) * kDk + kDk - 1 - ky) * kDk + kDk -
                                      1 - kx];
                                // The zero point is taken off the weight before the product.
                                // Skipped positions need no correction, since their input value is
                                // zero whatever the weight offset is.
                                acc += xv * (wv - zp);
                            }
                    y[(((size_t)b * kDoc + o) * kDOH + r) * kDOH + s] = acc;
                }
    return y;
}

// The weights in their local layout: output channels across lanes.
Tensor deconv_weights(const std::vector<int64_t> &w, data_type_t dt) {
    // The space per output channel depends on the data type, because weight_channels may give a
    // different channel count from kDic. Slots that no real weight fills keep the zero from the
    // line below.
    const int K = weight_channels(kDic, dt) * kDk * kDk;
    std::vector<int64_t> laid((size_t)kDoc * K, 0);
    // weight_index alone decides where an element goes within its output channel, so the source
    // stays in plain (oc, ic, k, k) order and can also be passed to deconv_sums.
    for (int o = 0; o < kDoc; o++)
        for (int i = 0; i < kDic; i++)
            for (int ky = 0; ky < kDk; ky++)
                for (int kx = 0; kx < kDk; kx++)
                    laid[(size_t)o * K + weight_index(i, ky, kx, kDk, kDk, dt)] =
                        w[(((size_t)o * kDic + i) * kDk + ky) * kDk + kx];
    if (tpu_is_data_type_fp(dt))
        return fp_input(kW, {1, kDoc, 1, K}, dt, std::vector<float>(laid.begin(), laid.end()),
                        true);
    return int_input(kW, {1, kDoc, 1, K}, dt, laid, true);
}

// Value initialisation leaves the shift and the asymmetric fields at zero, and the tests that need
// them set them afterwards. The bias flag is always on, so callers must supply a third input spec.
deconv_local_param_t deconv_record(int32_t in_code, int32_t w_code, int32_t b_code,
                                   int32_t out_code) {
    deconv_local_param_t p{};
    p.groups = 1;
    p.output_c = kDoc;
    p.kernel = {kDk, kDk};
    p.stride = {kDs, kDs};
    p.dilation = {1, 1};
    p.pad = {kDp, kDp, kDp, kDp};
    p.has_bias = 1;
    p.input_dtype = in_code;
    p.weight_dtype = w_code;
    p.bias_dtype = b_code;
    p.output_dtype = out_code;
    p.buffer_addr = kBuf;
    return p;
}

// The slices describe the input tile, 2 batches of 3 x 3, not the 6 x 6 output. Every
// deconvolution case uses this one section.
const sec_info_t kDeconvSec = slot(kDn, kDH, kDH);

// Specs in operand order: input, weight, bias. The weight spec gives the logical shape (oc, ic, k,
// k), while the tile itself is laid out by deconv_weights.
struct DeconvSpecs {
    tensor_spec_t ins[3], out;
    DeconvSpecs(int32_t in_code, int32_t w_code, int32_t b_code, int32_t out_code)
        : ins{spec(kIn, in_code, {kDn, kDic, kDH, kDH}), spec(kW, w_code, {kDoc, kDic, kDk, kDk}),
              spec(kBias, b_code, {1, kDoc, 1, 1})},
          out(spec(kOut, out_code, {kDn, kDoc, kDOH, kDOH})) {}
};

using DeconvAdaptor = AdaptorRoad;

TEST_F(DeconvAdaptor, FloatEqualsTheReference) {
    // Each output is two products of at most 4 plus a bias of at most 3, so no value exceeds 11 in
    // magnitude. The integer reference therefore converts to float without rounding.
    const std::vector<int64_t> x = ints((size_t)kDn * kDic * kDH * kDH, 3, -2, 2);
    const std::vector<int64_t> w = ints((size_t)kDoc * kDic * kDk * kDk, 4, -2, 2);
    const std::vector<int64_t> bias = ints(kDoc, 5, -3, 3);
    const DeconvSpecs sp(QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32);
    const deconv_local_param_t p =
        deconv_record(QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32);
    const dim4 in_s = {kDn, kDic, kDH, kDH};
    Case base{{fp_input(kIn, in_s, DT_FP32, std::vector<float>(x.begin(), x.end())),
               deconv_weights(w, DT_FP32),
               fp_input(kBias, {1, kDoc, 1, 1}, DT_FP32,
                        std::vector<float>(bias.begin(), bias.end()), true)},
              {output(kOut, {kDn, kDoc, kDOH, kDOH}, DT_FP32)}};
    base.work = {{kBuf & 0x3ffff, 0x40000}};
    const Case c = same_as_direct(
        base, [&] { api_deconv_local(&kDeconvSec, sp.ins, &sp.out, &p); },
        [&] {
            // Geometry is built again from the constants, not read back from p, so a field the
            // adaptor drops or swaps shows up as a difference.
            const dim2 k = {kDk, kDk}, s = {kDs, kDs}, d = {1, 1};
            const padding_t pd = {kDp, kDp, kDp, kDp};
            nodechip_deconv_float_local(kIn, kW, kBias, kBuf, kOut, &in_s, 0.0f, 1, kDoc, &k, &s,
                                        &d, &pd, 1, 0, DT_FP32, DT_FP32, DT_FP32, DT_FP32);
        });
    const std::vector<int64_t> sums = deconv_sums(x, w, 0);
    std::vector<float> want(sums.size());
    // i / 36 numbers the planes across both batches, and % 3 turns that into an output channel.
    // Index 80 lies in plane 2, channel 2; index 110 lies in plane 3, which is channel 0 of the
    // second batch.
    for (size_t i = 0; i < sums.size(); i++)
        want[i] = (float)(sums[i] + bias[i / (kDOH * kDOH) % kDoc]);
    expect_floats(c, want, "float");
}

TEST_F(DeconvAdaptor, Int8SymmetricAndAsymmetricEqualTheReferences) {
    // Full-range values let a sum reach 2 * 128 * 128 = 32768 in magnitude, so the narrowing to
    // INT8 can meet values that must saturate.
    const std::vector<int64_t> x = ints((size_t)kDn * kDic * kDH * kDH, 7, -128, 127);
    const std::vector<int64_t> w = ints((size_t)kDoc * kDic * kDk * kDk, 8, -128, 127);
    const dim4 in_s = {kDn, kDic, kDH, kDH};
    const size_t plane = kDOH * kDOH;
    {
        // Symmetric: bias, rounding right shift by 7, saturation into INT8.
        const std::vector<int64_t> bias = ints(kDoc, 9, -3000, 3000);
        const DeconvSpecs sp(QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT16, QK_DTYPE_INT8);
        deconv_local_param_t p =
            deconv_record(QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT16, QK_DTYPE_INT8);
        p.rshift = 7;
        Case base{{int_input(kIn, in_s, DT_INT8, x), deconv_weights(w, DT_INT8),
                   int_input(kBias, {1, kDoc, 1, 1}, DT_INT16, bias, true)},
                  {output(kOut, {kDn, kDoc, kDOH, kDOH}, DT_INT8)}};
        base.work = {{kBuf & 0x3ffff, 0x40000}};
        const Case c = same_as_direct(
            base, [&] { api_deconv_local(&kDeconvSec, sp.ins, &sp.out, &p); },
            [&] {
                const dim2 k = {kDk, kDk}, s = {kDs, kDs}, d = {1, 1};
                const padding_t pd = {kDp, kDp, kDp, kDp};
                nodechip_deconv_quant_sym_local(kIn, kW, kBias, kBuf, kOut, &in_s, 1, kDoc, &k,
                                                &s, &d, &pd, 1, 0, 0, 7, DT_INT8, DT_INT8,
                                                DT_INT16, DT_INT8);
            },
            "symmetric");
        std::vector<int64_t> want = deconv_sums(x, w, 0);
        // Order matters: the bias joins the full sum, then comes the rounding shift, then the
        // clamp. A total of 1000 gives 1000 / 128 = 7.8, stored as 8; a total of 20000 gives 156,
        // clamped to 127.
        for (size_t i = 0; i < want.size(); i++)
            want[i] = sat(half_up(want[i] + bias[i / plane % kDoc], 7), DT_INT8);
        expect_values(c, want, "symmetric");
    }
    {
        // Asymmetric: a constant kernel zero point of 3 into 32-bit sums.
        const std::vector<int64_t> bias = ints(kDoc, 10, -3000, 3000);
        const DeconvSpecs sp(QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32, QK_DTYPE_INT32);
        deconv_local_param_t p =
            deconv_record(QK_DTYPE_INT8, QK_DTYPE_INT8, QK_DTYPE_INT32, QK_DTYPE_INT32);
        p.is_asym = 1;
        // With both values constant, no tensor is placed at kKzp or kPad. The two addresses are
        // still filled in, and the direct call receives them too.
        p.kzp_is_const = p.pad_insert_is_const = 1;
        p.kzp_val = 3;
        p.kzp_dtype = QK_DTYPE_INT8;
        p.kzp_local_addr = kKzp;
        p.pad_local_addr = kPad;
        Case base{{int_input(kIn, in_s, DT_INT8, x), deconv_weights(w, DT_INT8),
                   int_input(kBias, {1, kDoc, 1, 1}, DT_INT32, bias, true)},
                  {output(kOut, {kDn, kDoc, kDOH, kDOH}, DT_INT32)}};
        base.work = {{kBuf & 0x3ffff, 0x40000}};
        const Case c = same_as_direct(
            base, [&] { api_deconv_local(&kDeconvSec, sp.ins, &sp.out, &p); },
            [&] {
                const dim2 k = {kDk, kDk}, s = {kDs, kDs}, d = {1, 1};
                const padding_t pd = {kDp, kDp, kDp, kDp};
                nodechip_deconv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &in_s, 1,
                                                 kDoc, &k, &s, &d, &pd, 1, 1, 1, 3, 0, 0, DT_INT8,
                                                 DT_INT8, DT_INT32, DT_INT8, 0, 0);
            },
            "asymmetric");
        // The zero point shifts every weight, so -128 counts as -131. Totals stay below 2 * 128 *
        // 131 + 3000 = 36536 in magnitude, so the clamp to INT32 changes nothing and no shift is
        // applied.
        std::vector<int64_t> want = deconv_sums(x, w, 3);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = sat(want[i] + bias[i / plane % kDoc], DT_INT32);
        expect_values(c, want, "asymmetric");
    }
}

using DeconvAdaptorDeathTest = AdaptorRoad;

TEST_F(DeconvAdaptorDeathTest, AnInt16InputIsGated) {
    const DeconvSpecs sp(QK_DTYPE_INT16, QK_DTYPE_INT16, QK_DTYPE_INT32, QK_DTYPE_INT16);
    const deconv_local_param_t p =
        deconv_record(QK_DTYPE_INT16, QK_DTYPE_INT16, QK_DTYPE_INT32, QK_DTYPE_INT16);
    // No input tensors are placed, because the adaptor is expected to stop on the type before it
    // needs any data.
    Case c{{}, {output(kOut, {kDn, kDoc, kDOH, kDOH}, DT_INT16)}};
    c.kernel = [&] { api_deconv_local(&kDeconvSec, sp.ins, &sp.out, &p); };
    // The exit happens in a child process, so c is still usable for the second run below. The
    // expected text contains the source path and line of the assertion, so moving that assertion
    // means updating this string.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] firmware_core/src/local_layer/api_deconv_local:94: "
                                   "api_deconv_local: Assertion \"0 && \"TODO\"\" failed.\n"));
    // From here the same call has to return instead of exiting, which shows what the adaptor does
    // past the assertion: it issues no commands and leaves the output at its fill pattern.
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
}

// ---- attention ---------------------------------------------------------------------------

// Two batches of 8 tokens of 16 features, projected to 20: one activation
// input is Q, K and V; without projection biases the output weight follows
// the first weight operand directly.
constexpr int kAn = 2, kAm = 8, kAb = 16, kAc = 20;
constexpr local_addr_t kAIn = L(0, 0x0000), kAW = L(0, 0x3000), kAOutW = L(0, 0x5000);
constexpr local_addr_t kAOut = L(0, 0x7000), kABuf = L(0, 0x10000);

using MatrixAdaptor = AdaptorRoad;

// Values are span times k / 20, with k from -20 to 20 cycling through all 41 steps since 29 and 41
// share no factor. For seed 1 and span 1 the first is (17 - 20) / 20 = -0.15. Rounding to FP16
// here gives the double reference the same inputs as the tile.
std::vector<float> halves(size_t n, int seed, float span) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = round_to(span * (float)((int)((i * 29 + (size_t)seed * 17) % 41) - 20) / 20.0f,
                        DT_FP16);
    return v;
}

TEST_F(MatrixAdaptor, AttentionWithOneActivationInputUsesItAsQKAndV) {
    const std::vector<float> x = halves(kAn * kAm * kAb, 1, 1.0f);
    // Different seeds make the four matrices differ, so mixing up the query, key, value or output
    // weights changes the result.
    const std::vector<float> wq = halves(kAb * kAc, 4, 0.5f), wk = halves(kAb * kAc, 5, 0.5f),
                             wv = halves(kAb * kAc, 6, 0.5f), wo = halves(kAc * kAb, 7, 0.5f);
    // The leading 3 of the second spec stands for the query, key and value weights stacked in one
    // operand. The output weight is therefore at index 2.
    const tensor_spec_t ins[3] = {spec(kAIn, QK_DTYPE_FP16, {kAn, kAm, kAb, 1}),
                                  spec(kAW, QK_DTYPE_FP16, {3, kAb, kAc, 1}),
                                  spec(kAOutW, QK_DTYPE_FP16, {1, kAc, kAb, 1})};
    const tensor_spec_t out = spec(kAOut, QK_DTYPE_FP16, {kAn, kAm, kAb, 1});
    const sec_info_t sec = slot(kAn, kAb, 1);
    // Initialised by position, so this line depends on the field order of the struct. The 0.25 is
    // the factor applied to the scores before the softmax.
    const attention_local_param_t p = {0, 0.25f, 0, 0, 1, kABuf};
    const dim4 xs = {kAn, kAm, kAb, 1};
    // The three projection weights sit 0x40 bytes apart. A row of 20 FP16 values takes 40 bytes,
    // so it fits within that step.
    Case base{{fp_input(kAIn, xs, DT_FP16, x), fp_input(kAW, {1, kAb, 1, kAc}, DT_FP16, wq),
               fp_input(kAW + 0x40, {1, kAb, 1, kAc}, DT_FP16, wk),
               fp_input(kAW + 0x80, {1, kAb, 1, kAc}, DT_FP16, wv),
               fp_input(kAOutW, {1, kAc, 1, kAb}, DT_FP16, wo)},
              {output(kAOut, xs, DT_FP16)}};
    base.work = {{kABuf & 0x3ffff, 0x20000}};
    const Case c = same_as_direct(
        base, [&] { api_attention_local(&sec, ins, &out, &p); },
        [&] {
            // The activation address and its shape are each given three times, for query, key and
            // value. The weight address is given twice, both times the start of the stack.
            nodechip_attention_fp_local(kAIn, kAIn, kAIn, kAW, kAW, kAOutW, 0.25f, 0, kAOut,
                                        kABuf, &xs, &xs, &xs, DT_FP16, kAc, 0, 0, 0);
        });
    // softmax(Q K^T x scale) V W_o with Q, K, V the projections of x.
    for (int b = 0; b < kAn; b++) {
        // Multiplies the tokens of batch b by one weight matrix, giving 8 rows of 20 features.
        // Working in double keeps the reference's own rounding far below the tolerance used at the
        // end.
        auto proj = [&](const std::vector<float> &w) {
            std::vector<double> r((size_t)kAm * kAc, 0.0);
            for (int m = 0; m < kAm; m++)
                for (int j = 0; j < kAc; j++)
                    for (int k = 0; k < kAb; k++)
                        r[(size_t)m * kAc + j] +=
                            (double)x[((size_t)b * kAm + m) * kAb + k] * w[(size_t)k * kAc + j];
            return r;
        };
        const std::vector<double> q = proj(wq), k = proj(wk), v = proj(wv);
        for (int m = 0; m < kAm; m++) {
            std::vector<double> s(kAm);
            double mx = -INFINITY, sum = 0;
            for (int n = 0; n < kAm; n++) {
                double d = 0;
                for (int j = 0; j < kAc; j++) d += q[(size_t)m * kAc + j] * k[(size_t)n * kAc + j];
                s[n] = d * 0.25;
                // The largest score is subtracted before exp, so every exponent is at most 0 and
                // cannot overflow. The sum is at least 1, and the common factor cancels in the
                // division.
                mx = std::max(mx, s[n]);
            }
            // Scores are replaced in place by their exponentials while the sum builds up, so s[n]
            // / sum below is the softmax weight.
            for (double &e : s) sum += (e = std::exp(e - mx));
            for (int o = 0; o < kAb; o++) {
                double y = 0;
                for (int j = 0; j < kAc; j++) {
                    double ctx = 0;
                    for (int n = 0; n < kAm; n++) ctx += s[n] / sum * v[(size_t)n * kAc + j];
                    y += ctx * wo[(size_t)j * kAb + o];
                }
                const double got = fp_at(c.out(), ((size_t)b * kAm + m) * kAb + o);
                // The kernel computes in FP16, so the check is a bound, not equality: 1 percent
                // for results above 1 in magnitude and a flat 0.01 below that. A reference of 5
                // allows 0.05, one of 0.2 allows 0.01.
                ASSERT_LE(std::fabs(got - y), 1e-2 * std::max(1.0, std::fabs(y)))
                    << b << " " << m << " " << o;
            }
        }
    }
}

// ---- batch matmul ------------------------------------------------------------------------

// 3-d L (2, 4, 8) times R (1, 8, 6): R's shared batch gives R's n 1; the
// products run along h with w 1.
TEST_F(MatrixAdaptor, BatchMatmulOfThreeDInputsWithASharedRightBatch) {
    constexpr local_addr_t kL = L(0, 0x0000), kR = L(0, 0x8000), kY = L(0, 0x10000);
    const std::vector<float> l = small_ints(2 * 4 * 8, 1, -3, 3), r = small_ints(8 * 6, 2, -3, 3);
    const tensor_spec_t ins[2] = {spec(kL, QK_DTYPE_FP16, {2, 4, 8}),
                                  spec(kR, QK_DTYPE_FP16, {1, 8, 6})};
    const tensor_spec_t out = spec(kY, QK_DTYPE_FP32, {2, 4, 6});
    const sec_info_t sec = slot(2, 8, 1);
    sec_info_t s2 = sec;
    // The slot's h of 8 is the column count of L, but the result has R's 6 columns along h, so the
    // output slice has to be given separately.
    s2.out_h_slice = 6;
    batch_matmul_local_param_t p{};
    p.Y_dtype = QK_DTYPE_FP32;
    p.buffer_addr = kBuf;
    // The kernel takes four dimensions, so the adaptor must append a w of 1 to the 3-d specs.
    const dim4 Ls = {2, 4, 8, 1}, Rs = {1, 8, 6, 1};
    Case base{{fp_input(kL, Ls, DT_FP16, l), fp_input(kR, Rs, DT_FP16, r)},
              {output(kY, {2, 4, 6, 1}, DT_FP32)}};
    // The second range starts at offset 0, where L is placed, and stops at 0x8000, where R begins.
    // L's storage thus counts as work space, while R's does not.
    base.work = {{kBuf & 0x3ffff, 0x40000}, {0, 0x8000}};
    const Case c = same_as_direct(
        base, [&] { api_batch_matmul_local(&s2, ins, &out, &p); },
        [&] {
            nodechip_batch_matmul_float_local(kL, kR, kAbsent, kY, kBuf, &Ls, 0.0f, &Rs, DT_FP16,
                                              DT_FP32, 0, 0, 0, 0, 0, 0, 0, 0);
        });
    const std::vector<float> got = c.out().as<float>();
    for (int b = 0; b < 2; b++)
        for (int m = 0; m < 4; m++)
            for (int j = 0; j < 6; j++) {
                float sum = 0;
                // The index into r has no batch term, so both batches of L meet the same matrix.
                // For b = 1, m = 2, j = 3 the row starts at l[48] and the result is got[39]. Sums
                // reach at most 8 * 9 = 72, so equality holds in floating point.
                for (int k = 0; k < 8; k++) sum += l[(b * 4 + m) * 8 + k] * r[k * 6 + j];
                ASSERT_EQ(got[(b * 4 + m) * 6 + j], sum) << b << " " << m << " " << j;
            }
}

// L of type INT8 takes the 8-bit kernel: the zero-point operand is the
// input after R (no bias), the bias type that of the result.
TEST_F(MatrixAdaptor, BatchMatmulOfInt8TakesTheEightBitKernel) {
    constexpr local_addr_t kL = L(0, 0x0000), kR = L(0, 0x8000), kY = L(0, 0x10000);
    constexpr local_addr_t kZp = L(0, 0x1a000);
    const std::vector<int64_t> l = ints(2 * 4 * 8, 3, -128, 127), r = ints(8 * 6, 4, -128, 127);
    // The third input is the zero point even though it is constant in this case; no tensor is
    // placed at its address.
    const tensor_spec_t ins[3] = {spec(kL, QK_DTYPE_INT8, {2, 4, 8}),
                                  spec(kR, QK_DTYPE_INT8, {1, 8, 6}),
                                  spec(kZp, QK_DTYPE_INT8, {1, 1, 6})};
    const tensor_spec_t out = spec(kY, QK_DTYPE_INT32, {2, 4, 6});
    sec_info_t sec = slot(2, 8, 1);
    sec.out_h_slice = 6;
    batch_matmul_local_param_t p{};
    p.Y_dtype = QK_DTYPE_INT32;
    // The zero point is marked constant and its value stays at the zero that p starts with, so the
    // reference below subtracts nothing.
    p.R_zp_is_const = 1;
    // The direct call also passes -1 here, and the expected results are the raw 32-bit sums with
    // no scaling.
    p.requant_mode = -1;
    p.buffer_addr = kBuf;
    const dim4 Ls = {2, 4, 8, 1}, Rs = {1, 8, 6, 1};
    Case base{{int_input(kL, Ls, DT_INT8, l), int_input(kR, Rs, DT_INT8, r)},
              {output(kY, {2, 4, 6, 1}, DT_INT32)}};
    base.work = {{kBuf & 0x3ffff, 0x40000}, {0, 0x8000}};
    const Case c = same_as_direct(
        base, [&] { api_batch_matmul_local(&sec, ins, &out, &p); },
        [&] {
            // INT32 appears twice: once for the bias type, which follows the result type even with
            // no bias present, and once for the result itself.
            nodechip_batch_matmul_fix8b_local(kL, kR, kAbsent, kZp, kY, kBuf, &Ls, &Rs, DT_INT8,
                                              DT_INT8, DT_INT32, DT_INT32, 0, 0, 0, 0, 1, 0, 0,
                                              -1, 0, 0, 0, 0, 0, RM_HALF_AWAY_FROM_ZERO, 0);
        });
    std::vector<int64_t> want;
    for (int b = 0; b < 2; b++)
        for (int m = 0; m < 4; m++)
            for (int j = 0; j < 6; j++) {
                // Eight products of at most 128 * 128 reach 131072, too large for 16 bits but well
                // within the INT32 output, so the reference needs no clamp.
                int64_t sum = 0;
                for (int k = 0; k < 8; k++) sum += l[(b * 4 + m) * 8 + k] * r[k * 6 + j];
                want.push_back(sum);
            }
    expect_values(c, want, "int8 batch matmul");
}

}  // namespace

}  // namespace host_local_layer_api_local_conv_test
