// The local entry adaptors of the normalisation layers and softmax on the
// local-kernel road: each adaptor on a slice against a plain reference, and
// against its kernel called with the arguments it must build where the
// result alone does not show them (the 5-d axis, absent operands, the
// packed bias). The buffer-size entries against the kernels' size
// functions, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_local_norm.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_norm.h"
#include "nodechip_softmax.h"

namespace host_local_layer_api_local_norm_test {

namespace {

using namespace qk_adaptor_test;

// The offsets place operands, results and work area in separate blocks of one lane: inputs below
// 0x8000, results from 0x8000, the work buffer from 0x10000. The tensors must stay small enough
// per lane to end before the next block; input 0, for example, has 0x4000 bytes before input 1
// begins.
constexpr local_addr_t kIn = L(0, 0x0000), kIn1 = L(0, 0x4000), kIn2 = L(0, 0x6000);
constexpr local_addr_t kOut = L(0, 0x8000), kOut1 = L(0, 0xc000);
constexpr local_addr_t kWork = L(0, 0x10000);
// End of the work range as an offset inside the lane, so tests pair it with kWork & 0x3ffff, which
// strips the address down to the same kind of offset.
constexpr uint32_t kWorkEnd = 0x40000;
// All ones marks an operand that is not given. The direct kernel calls pass it wherever the
// adaptor has no input or output to hand over.
constexpr local_addr_t kAbsent = 0xFFFFFFFFu;

// Normalises x over the groups given by key(i): (x - mean) / sqrt(var + eps).
template <typename Key>
std::vector<double> normalise(const std::vector<float> &x, size_t groups, Key key, double eps,
                              std::vector<double> *rstd_out = nullptr) {
    // The vectors start at zero. The group sums and counts must be complete before the second
    // loop, because each squared deviation there is taken from the final mean of its group. key(i)
    // has to stay below groups, since it indexes these vectors directly.
    std::vector<double> sum(groups), sq(groups), cnt(groups);
    for (size_t i = 0; i < x.size(); i++) {
        sum[key(i)] += x[i];
        cnt[key(i)] += 1;
    }
    for (size_t i = 0; i < x.size(); i++) {
        const double d = x[i] - sum[key(i)] / cnt[key(i)];
        sq[key(i)] += d * d;
    }
    std::vector<double> y(x.size());
    if (rstd_out) rstd_out->assign(groups, 0.0);
    for (size_t i = 0; i < x.size(); i++) {
        const size_t k = key(i);
        // The squares are divided by the full count, not the count less one, and eps is added
        // inside the root, so a group of equal values gives 0 rather than a division by zero.
        const double rstd = 1.0 / std::sqrt(sq[k] / cnt[k] + eps);
        y[i] = (x[i] - sum[k] / cnt[k]) * rstd;
        // Each element of a group stores the same value again, so the order does not matter. A
        // group that no element maps to keeps the 0.0 from the assign above.
        if (rstd_out) (*rstd_out)[k] = rstd;
    }
    return y;
}

// The tolerance is absolute for expected values up to 1 in magnitude and relative above: with tol
// 2e-5, an expected 4.0 may be off by 8e-5. A failed ASSERT_NEAR leaves this helper but not the
// calling test, so the checks after the call still run.
void expect_near_all(const Tensor &t, const std::vector<double> &want, double tol,
                     const std::string &what) {
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(fp_at(t, i), want[i], tol * std::max(1.0, std::fabs(want[i])))
            << what << " at " << i;
}

using NormAdaptor = AdaptorRoad;

TEST_F(NormAdaptor, BatchnormAddsInputOneThenMultipliesByInputTwo) {
    const dim4 s = {2, 3, 4, 5}, pc = {1, 3, 1, 1};
    const std::vector<float> x = eighths(120, -4.0f, 4.0f, 3);
    const std::vector<float> a = {0.5f, -1.0f, 2.0f}, b = {2.0f, 0.5f, -1.0f};
    // The specs give n as 4 while the slot and the data hold 2 batches. The adaptor must therefore
    // take the slice's size from the section info; using the spec's n would process batches that
    // were never placed.
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_FP32, {4, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 3, 1, 1}),
                                  spec(kIn2, QK_DTYPE_FP32, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {4, 3, 4, 5});
    const sec_info_t sec = slot(2, 4, 5);
    // The expected values clamp to 0..3. In channel 0 an input of 1.5 gives (1.5 + 0.5) * 2 = 4
    // and is cut to 3, while -4 gives -7 and is raised to 0.
    const batchnorm_spec_t p = {1, 3.0f};
    Case c{{fp_input(kIn, s, DT_FP32, x), fp_input(kIn1, pc, DT_FP32, a, true),
            fp_input(kIn2, pc, DT_FP32, b, true)},
           {output(kOut, s, DT_FP32)}};
    c.kernel = [&] { api_batchnorm_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    // No work range is declared for this case, so a write anywhere but the output counts as a
    // change outside.
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (size_t i = 0; i < x.size(); i++) {
        // A plane holds 4 x 5 = 20 elements and there are 3 channels: element 65 lies in plane 3,
        // which is channel 0 of the second batch.
        const size_t ch = i / 20 % 3;
        // The comparison is exact, so the reference keeps the order add, multiply, clamp in float.
        // Multiplying before adding would give other values.
        ASSERT_EQ(fp_at(c.out(), i), std::min(std::max((x[i] + a[ch]) * b[ch], 0.0f), 3.0f)) << i;
    }
}

// Axis 2 of the 4-d view is h; the 5-d shape puts d before h, so a 2-D
// group passes axis 3. A 3-D group with a 5-d input already counts d.
TEST_F(NormAdaptor, LayerNormShiftsTheAxisOutsideThreeDGroups) {
    // One layout of the input: how the section info describes it, the 5-d shape (n, c, d, h, w)
    // the kernel must receive, and the axis within that shape.
    struct Row {
        const char *what;
        tensor_spec_t in;
        int group_type, d_slice;
        int shape[5];
        int axis5;
    };
    // Both rows ask for axis 2. In the 4-d input that is h, which sits at index 3 of the 5-d
    // shape; in the 5-d input it is already d at index 2. The first row's n of 4 against a slot of
    // 2 also shows that the slice size is used.
    const Row rows[] = {
        {"2-D group", spec(kIn, QK_DTYPE_FP32, {4, 3, 6, 5}), 0, 1, {2, 3, 1, 6, 5}, 3},
        {"3-D group", spec(kIn, QK_DTYPE_FP32, {2, 3, 2, 6, 5}), 1, 2, {2, 3, 2, 6, 5}, 2},
    };
    for (const Row &r : rows) {
        sec_info_t sec = slot(2, 6, 5);
        sec.group_type = r.group_type;
        sec.d_slice = r.d_slice;
        const int *sh = r.shape;
        // The test data is 4-d, so depth is folded into the batches. The 3-D row {2, 3, 2, 6, 5}
        // becomes {4, 3, 6, 5} with 360 elements, the 2-D row {2, 3, 6, 5} with 180.
        const dim4 t = {sh[0] * sh[2], sh[1], sh[3], sh[4]};
        const size_t count = (size_t)t.n * t.c * t.h * t.w;
        const std::vector<float> x = eighths(count, -3.0f, 5.0f, 17);
        tensor_spec_t out = r.in;
        out.addr = kOut;
        const layer_norm_local_spec_t p = {2, 1e-5f, 0, 0, 0, kWork};
        Case base{{fp_input(kIn, t, DT_FP32, x)}, {output(kOut, t, DT_FP32)}};
        // The second range covers the lane offsets from input 0 up to input 1, so the input's own
        // block is listed as work beside the buffer.
        base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
        // The direct call spells out what the adaptor has to derive: the 5-d shape, the moved axis
        // and the absent marker for the four operands that this parameter set does not use. The
        // returned case supplies the output for the plain reference below.
        const Case c = same_as_direct(
            base, [&] { api_layer_norm_local(&sec, &r.in, &out, &p); },
            [&] {
                nodechip_layer_norm_local(kIn, kOut, kAbsent, kAbsent, kAbsent, kAbsent, 1e-5f,
                                          kWork, sh, r.axis5, 0, 0, 0, DT_FP32);
            },
            r.what);
        // Either way every (n, d, c) plane is normalised over h and w; in
        // the 3-D group the depth planes of a channel are normalised together.
        const size_t plane = (size_t)t.h * t.w;
        // In the 3-D row a plane has 30 elements and a batch 90. Element 200 is in folded batch 2,
        // channel 0, and gets key (2 % 2) * 3 + 0 = 0, the same as element 0; element 100 is in
        // folded batch 1 and gets key 3. Folded batches that differ by n are thus depths of the
        // same sample.
        auto key = [&](size_t i) {
            if (r.group_type == 0) return i / plane;
            const size_t b = i / plane / t.c, ch = i / plane % t.c;  // b = d x n + n
            return (b % sh[0]) * t.c + ch;
        };
        // Both rows come to 6 groups: 180 / 30 planes in the 2-D case, and 2 samples times 3
        // channels in the 3-D case, where each group spans two planes.
        const size_t groups = r.group_type == 0 ? count / plane : (size_t)sh[0] * t.c;
        expect_near_all(c.out(), normalise(x, groups, key, 1e-5), 2e-5, r.what);
        // The size entry answers for the same shifted axis.
        EXPECT_EQ(api_layer_norm_local_bfsz(&sec, &r.in, &out, &p),
                  nodechip_layer_norm_local_buffer_size(sh, r.axis5, 0, 0, 0, DT_FP32, 1e-5f))
            << r.what;
    }
}

TEST_F(NormAdaptor, LayerNormWithOnlyTheRstdFlagWritesItToOutputOne) {
    const dim4 t = {2, 3, 4, 5}, red = {2, 3, 1, 1};
    const std::vector<float> x = eighths(120, -3.0f, 5.0f, 19);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 4, 5});
    // The rstd spec stands directly behind the result. No mean is asked for, so there is no entry
    // for it in between, and the adaptor must not look for rstd at a fixed third place.
    const tensor_spec_t outs[2] = {spec(kOut, QK_DTYPE_FP32, {2, 3, 4, 5}),
                                   spec(kOut1, QK_DTYPE_FP32, {2, 3, 1, 1})};
    const sec_info_t sec = slot(2, 4, 5);
    const layer_norm_local_spec_t p = {2, 1e-5f, 0, 0, 1, kWork};
    const int sh[5] = {2, 3, 1, 4, 5};
    Case base{{fp_input(kIn, t, DT_FP32, x)},
              {output(kOut, t, DT_FP32), output(kOut1, red, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
    // The kernel has its own place for each optional output, so here the mean stays absent and
    // kOut1 goes in the last address. An adaptor that passed output 1 as the mean would differ
    // from this call.
    const Case c = same_as_direct(
        base, [&] { api_layer_norm_local(&sec, &in, outs, &p); },
        [&] {
            nodechip_layer_norm_local(kIn, kOut, kAbsent, kAbsent, kAbsent, kOut1, 1e-5f, kWork,
                                      sh, 3, 0, 0, 1, DT_FP32);
        });
    std::vector<double> rstd;
    // Axis 2 covers h and w, so a group is one plane of 20 elements, 6 in all. The same pass
    // yields the normalised values and the one factor per group that fills the reduced {2, 3, 1,
    // 1} output.
    const std::vector<double> y = normalise(x, 6, [](size_t i) { return i / 20; }, 1e-5, &rstd);
    expect_near_all(c.out(0), y, 2e-5, "result");
    expect_near_all(c.out(1), rstd, 2e-5, "rstd");
}

TEST_F(NormAdaptor, GroupNormWithAffineTwoTakesTheBiasFromInputOne) {
    const dim4 t = {2, 4, 3, 5}, pc = {1, 4, 1, 1};
    const std::vector<float> x = eighths(120, -3.0f, 5.0f, 23);
    const std::vector<float> bias = {0.5f, -1.0f, 2.0f, 0.25f};
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {2, 4, 3, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 4, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 4, 3, 5});
    const sec_info_t sec = slot(2, 3, 5);
    const group_norm_local_param_t p = {2, 1e-5f, 2, kWork};
    const int sh[5] = {2, 4, 1, 3, 5};
    Case base{{fp_input(kIn, t, DT_FP32, x), fp_input(kIn1, pc, DT_FP32, bias, true)},
              {output(kOut, t, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
    // In the direct call the weight is absent and the bias is kIn1. With affine 2 the inputs hold
    // just the data and the bias, so input 1 must not be taken for the weight.
    const Case c = same_as_direct(
        base, [&] { api_group_norm_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_group_norm_local(kIn, kOut, kAbsent, kIn1, kWork, sh, 1e-5f, 2, 2, DT_FP32);
        });
    // Groups of two channels of one batch: 30 consecutive elements.
    std::vector<double> y = normalise(x, 4, [](size_t i) { return i / 30; }, 1e-5);
    // The bias is added after the normalisation, one value per channel. A plane has 3 x 5 = 15
    // elements: element 75 is in plane 5, which is channel 1 of the second batch, and gets -1.0.
    for (size_t i = 0; i < y.size(); i++) y[i] += bias[i / 15 % 4];
    expect_near_all(c.out(), y, 2e-5, "group norm");
}

TEST_F(NormAdaptor, InstanceNormIsGroupNormWithOneGroupPerChannel) {
    const dim4 t = {2, 3, 4, 5};
    const std::vector<float> x = eighths(120, -3.0f, 5.0f, 29);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {4, 3, 8, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {4, 3, 8, 5});
    const sec_info_t sec = slot(2, 4, 5);
    const instance_norm_local_param_t ip = {1e-5f, 0, kWork};
    // The group count 3 equals the channel count, which leaves one channel in each group.
    const group_norm_local_param_t gp = {3, 1e-5f, 0, kWork};
    Case base{{fp_input(kIn, t, DT_FP32, x)}, {output(kOut, t, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
    // The comparison call here is the group-norm adaptor, not a kernel. The specs' n of 4 and h of
    // 8 are larger than the slot's 2 and 4, so both adaptors must work from the slice. The plain
    // reference then checks the values on their own, with 6 groups of 20 elements.
    const Case c = same_as_direct(base, [&] { api_instance_norm_local(&sec, &in, &out, &ip); },
                                  [&] { api_group_norm_local(&sec, &in, &out, &gp); });
    expect_near_all(c.out(), normalise(x, 6, [](size_t i) { return i / 20; }, 1e-5), 2e-5,
                    "instance norm");
    EXPECT_EQ(api_instance_norm_local_bfsz(&sec, &in, &out, &ip),
              api_group_norm_local_bfsz(&sec, &in, &out, &gp));
}

// 100 FP32 scale values take two per lane (8 bytes); the FP32 bias packed
// behind them in input 1 starts 8 bytes into each lane's block.
TEST_F(NormAdaptor, ScaleFindsThePackedBiasBehindTheScale) {
    const dim4 t = {1, 100, 2, 3}, pc = {1, 100, 1, 1};
    const std::vector<float> x = eighths(600, -4.0f, 4.0f, 31);
    const std::vector<float> sc = eighths(100, -2.0f, 2.0f, 37), bs = eighths(100, -1.0f, 1.0f, 41);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 100, 2, 3}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 100, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 100, 2, 3});
    const sec_info_t sec = slot(1, 2, 3);
    // The spec counts two inputs although a bias is used: being packed, it has no input entry of
    // its own, and its address must be worked out from the scale's channel count and element size.
    scale_local_spec_t p{};
    p.scale_is_coeff = p.bias_is_coeff = 1;
    p.input_num = 2;
    p.is_packed = 1;
    p.scale_shape[0] = 1;
    p.scale_shape[1] = 100;
    p.scale_shape[2] = p.scale_shape[3] = 1;
    p.bias_dtype = QK_DTYPE_FP32;
    // The case still places the bias as a separate tensor, at the address where packing puts it.
    // The adaptor sees just the two specs in ins and has to arrive at kIn1 + 8 itself.
    Case base{{fp_input(kIn, t, DT_FP32, x), fp_input(kIn1, pc, DT_FP32, sc, true),
               fp_input(kIn1 + 8, pc, DT_FP32, bs, true)},
              {output(kOut, t, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_scale_local(&sec, ins, &out, &p); },
        [&] {
            nodechip_scale_local_forward(kIn, kIn1, kIn1 + 8, kOut, &t, &pc, 0.0f, 1, 0, 1, 1,
                                         DT_FP32);
        });
    // Each channel has 2 x 3 = 6 elements, so element 599 uses scale and bias 99, a channel whose
    // coefficients are the second value in their lane. A wrong offset for the bias would show up
    // in this exact comparison.
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(fp_at(c.out(), i), x[i] * sc[i / 6] + bs[i / 6]) << i;
}

// Int8: 5 channels take one INT8 scale per lane; the INT16 bias packed
// behind it starts at 2 bytes and the shift behind the bias at 4.
TEST_F(NormAdaptor, Int8ScaleFindsThePackedBiasAndShift) {
    const dim4 t = {2, 5, 2, 3}, pc = {1, 5, 1, 1};
    std::vector<int8_t> x(60);
    // 37 has no common factor with 256, so the 60 values are all different. They start at -128,
    // and element 7 gives 259 % 256 - 128 = -125.
    for (size_t i = 0; i < x.size(); i++) x[i] = (int8_t)((int)(i * 37 % 256) - 128);
    // The scales include both ends of the INT8 range, and the shifts include 0 beside negative
    // values.
    const std::vector<int8_t> sc = {3, -5, 7, 127, -128}, shift = {-2, -4, 0, -7, -1};
    const std::vector<int16_t> bs = {100, -2000, 32000, -300, 5};
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT8, {2, 5, 2, 3}),
                                  spec(kIn1, QK_DTYPE_INT8, {1, 5, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {2, 5, 2, 3});
    const sec_info_t sec = slot(2, 2, 3);
    scale_local_spec_t p{};
    p.input_num = 2;
    p.is_packed = 1;
    p.buffer_addr = kWork;
    p.shift_is_coeff = 1;
    p.round_mode = QK_RM_HALF_UP;
    p.bias_dtype = QK_DTYPE_INT16;
    Case base{{input(kIn, t, DT_INT8, x), input(kIn1, pc, DT_INT8, sc, true),
               input(kIn1 + 2, pc, DT_INT16, bs, true), input(kIn1 + 4, pc, DT_INT8, shift, true)},
              {output(kOut, t, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    // There is no plain reference here: the test rests on the adaptor agreeing with the direct
    // call. That call fixes the two derived addresses, the work buffer and the rounding mode,
    // which the adaptor has to turn from the API's code into the kernel's.
    same_as_direct(base, [&] { api_scale_local(&sec, ins, &out, &p); },
                   [&] {
                       nodechip_bnscale_fix8b_local_forward(kIn, kWork, kIn1, kIn1 + 2, kIn1 + 4,
                                                            kOut, &t, 1, 1, 1, 0, 0, 1, 1, 1,
                                                            RM_HALF_UP, 0);
                   });
}

TEST_F(NormAdaptor, SoftmaxAlongW) {
    const dim4 t = {2, 3, 4, 6};
    const std::vector<float> x = eighths(144, -3.0f, 3.0f, 43);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 4, 6});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 4, 6});
    const sec_info_t sec = slot(2, 4, 6);
    // Axis 3 appears twice, as the first and last axis of the range, so the normalisation runs
    // over w alone. The direct call below gets the same pair.
    const softmax_local_param_t p = {1.0f, 3, 3, 0, 0, kWork};
    Case base{{fp_input(kIn, t, DT_FP32, x)}, {output(kOut, t, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const Case c = same_as_direct(
        base, [&] { api_softmax_local(&sec, &in, &out, &p); },
        [&] { nodechip_softmax_local(kIn, kOut, kWork, 2, 3, 4, 1.0f, 6, 0, 3, 3, DT_FP32); });
    // The 2 x 3 x 4 = 24 rows of 6 elements each sum to one independently. The inputs are small,
    // so the exponentials can be summed directly in double without first subtracting the largest
    // value.
    for (size_t row = 0; row < 24; row++) {
        double sum = 0;
        for (int i = 0; i < 6; i++) sum += std::exp((double)x[row * 6 + i]);
        for (int i = 0; i < 6; i++)
            ASSERT_NEAR(fp_at(c.out(), row * 6 + i), std::exp((double)x[row * 6 + i]) / sum, 1e-6)
                << row;
    }
}

// Every position normalised over its channels: float, and 8-bit data times
// its scale into a float output.
TEST_F(NormAdaptor, PixelNormFloatAndInt8) {
    const dim4 t = {2, 5, 3, 4};
    const size_t count = 120, plane = 12;
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 5, 3, 4});
    const sec_info_t sec = slot(2, 3, 4);
    const int sh[5] = {2, 5, 1, 3, 4};
    // The key of an element: its batch and position.
    auto key = [&](size_t i) { return i / (plane * 5) * plane + i % plane; };
    {
        const std::vector<float> x = eighths(count, -3.0f, 5.0f, 47);
        const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 5, 3, 4});
        // The 1.0 is the scale for 8-bit data. The float kernel takes no scale, so it does not
        // appear in the direct call.
        const pixel_norm_local_param_t p = {1e-5f, 0, 1.0f, kWork};
        Case base{{fp_input(kIn, t, DT_FP32, x)}, {output(kOut, t, DT_FP32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
        const Case c = same_as_direct(
            base, [&] { api_pixel_norm_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_pixel_norm_local(kIn, kAbsent, kAbsent, kOut, kWork, sh, 1e-5f, 0,
                                          DT_FP32);
            },
            "float");
        expect_near_all(c.out(), normalise(x, 24, key, 1e-5), 2e-5, "float");
    }
    {
        std::vector<int8_t> q(count);
        std::vector<float> x(count);
        // The integers lie within -100..100, and x holds what they stand for after scaling:
        // element 1 is 37 - 100 = -63, or -7.875. The reference is computed from x while the
        // adaptor gets q and the scale 0.125.
        for (size_t i = 0; i < count; i++) {
            q[i] = (int8_t)((int)(i * 37 % 201) - 100);
            x[i] = (float)q[i] * 0.125f;
        }
        const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {2, 5, 3, 4});
        const pixel_norm_local_param_t p = {1e-5f, 0, 0.125f, kWork};
        Case base{{input(kIn, t, DT_INT8, q)}, {output(kOut, t, DT_FP32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x4000}};
        // An 8-bit input must lead to the fix8b kernel, which takes the scale and both data types.
        // The float kernel of the block above has no way to apply the scale.
        const Case c = same_as_direct(
            base, [&] { api_pixel_norm_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_pixel_norm_fix8b_local(kIn, kAbsent, kAbsent, kOut, kWork, sh, 0.125f,
                                                1e-5f, 0, DT_INT8, DT_FP32);
            },
            "int8");
        expect_near_all(c.out(), normalise(x, 24, key, 1e-5), 1e-4, "int8");
    }
}

// Each size entry answers what the kernel's size function answers for the
// shape and arguments the adaptor builds.
TEST_F(NormAdaptor, BufferSizeEntriesAnswerForTheAdaptorsCall) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {4, 70, 9, 11});
    const tensor_spec_t in16 = spec(kIn, QK_DTYPE_FP16, {4, 70, 9, 11});
    const tensor_spec_t in8 = spec(kIn, QK_DTYPE_UINT8, {4, 70, 9, 11});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {4, 70, 9, 11});
    const sec_info_t sec = slot(2, 5, 11);
    // The shape comes from the slot, n 2 and h 5, not from the specs' 4 and 9. An adaptor that
    // sized the buffer for the whole tensor would give another answer.
    const int sh[5] = {2, 70, 1, 5, 11};
    const group_norm_local_param_t gp = {7, 1e-3f, 3, kWork};
    EXPECT_EQ(api_group_norm_local_bfsz(&sec, &in, &out, &gp),
              nodechip_group_norm_local_buffer_size(sh, 7, 3, DT_FP32, 1e-3f));
    // Instance norm has no group count of its own, so the expected call uses the 70 channels as
    // the number of groups.
    const instance_norm_local_param_t ip = {1e-3f, 1, kWork};
    EXPECT_EQ(api_instance_norm_local_bfsz(&sec, &in, &out, &ip),
              nodechip_group_norm_local_buffer_size(sh, 70, 1, DT_FP32, 1e-3f));
    // Axis 1 is the channel and keeps its index in the 5-d shape; 2 and 3 lie behind the inserted
    // depth and become 3 and 4.
    for (int axis : {1, 2, 3}) {
        const layer_norm_local_spec_t lp = {axis, 1e-3f, 3, 1, 1, kWork};
        EXPECT_EQ(api_layer_norm_local_bfsz(&sec, &in, &out, &lp),
                  nodechip_layer_norm_local_buffer_size(sh, axis > 1 ? axis + 1 : axis, 3, 1, 1,
                                                        DT_FP32, 1e-3f))
            << axis;
    }
    // The input's type picks the size function: FP16 goes to the float one, UINT8 to the fix8b
    // one. The output spec is FP32 in both calls and does not decide it.
    const pixel_norm_local_param_t pp = {1e-3f, 0, 1.0f, kWork};
    EXPECT_EQ(api_pixel_norm_local_bfsz(&sec, &in16, &out, &pp),
              nodechip_pixel_norm_local_buffer_size(sh, DT_FP16));
    EXPECT_EQ(api_pixel_norm_local_bfsz(&sec, &in8, &out, &pp),
              nodechip_pixel_norm_fix8b_local_buffer_size(sh, DT_UINT8));
}

using NormAdaptorDeathTest = AdaptorRoad;

TEST_F(NormAdaptorDeathTest, BatchnormOfInt8StopsWhateverTheSwitch) {
    const tensor_spec_t ins[3] = {spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_INT8, {1, 3, 1, 1}),
                                  spec(kIn2, QK_DTYPE_INT8, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const batchnorm_spec_t p = {0, 0.0f};
    // The case has no tensors, because the call must stop at its type check before it touches
    // data.
    Case c;
    c.kernel = [&] { api_batchnorm_local(&sec, ins, &out, &p); };
    // The switch is turned off inside the death statement, which gtest runs in a child process, so
    // one round does not affect the next. Exit code 255 in both rounds shows that this refusal is
    // the unconditional kind; the refusals that depend on the switch exit with 233.
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        run(c);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re("firmware_core/src/local_layer/api_batchnorm_local",
                                       "api_batchnorm_local", "13", "IS_FP(input_spec->dtype)",
                                       "NOT support fix8b batchnorm, please use scale")
                        .substr(1))
            << "switch " << on;
}

TEST_F(NormAdaptorDeathTest, ScaleOfInt16StopsWithAnEmptyLineAfterTheInfo) {
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT16, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_INT16, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT16, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    scale_local_spec_t p{};
    p.input_num = 2;
    Case c;
    c.kernel = [&] { api_scale_local(&sec, ins, &out, &p); };
    // The expected message carries its own newline, which is where the empty line in the output
    // comes from, so the newline is part of the match.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/local_layer/api_scale_local",
                                   "api_scale_local", "70", "false", "need to do!\n")
                    .substr(1));
}

// The lane offset of the bias is worked out for every input type, so an
// unknown bias type code is refused by its conversion before the input
// type is; a bias type of no size (INT4 without the switch) leaves the
// offset unrounded and the input type is refused as usual.
TEST_F(NormAdaptorDeathTest, ScaleWorksOutTheBiasOffsetBeforeRefusingTheInput) {
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT16, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_INT16, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT16, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const std::string refused =
        qk_test::assert_re("firmware_core/src/local_layer/api_scale_local", "api_scale_local",
                           "70", "false", "need to do!\n")
            .substr(1);
    // Type code 11 appears twice to show the order of the checks. With the switch on, the
    // conversion stops it with 233; with the switch off, the conversion lets it through and the
    // INT16 input is then refused with 255.
    const struct {
        int32_t bias_dtype;
        bool assert_on;
        int status;
        std::string message;
    } cases[] = {
        {11, true, 233,
         qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0").substr(1)},
        {11, false, 255, refused},
        {QK_DTYPE_INT4, false, 255, refused},
    };
    for (const auto &k : cases) {
        // is_packed stays 0 here, yet the first case still expects the bias type to be converted.
        // Moving that conversion behind a test for a packed bias would change which refusal comes
        // first.
        scale_local_spec_t p{};
        p.input_num = 2;
        p.bias_dtype = k.bias_dtype;
        Case c;
        c.kernel = [&] { api_scale_local(&sec, ins, &out, &p); };
        EXPECT_EXIT(QK_DEATH({
                        if (!k.assert_on) forbid_atomic_cmodel_assert();
                        run(c);
                    }),
                    testing::ExitedWithCode(k.status), k.message)
            << "bias type " << k.bias_dtype << ", switch " << k.assert_on;
    }
}

TEST_F(NormAdaptorDeathTest, PixelNormOfInt16IsGated) {
    const dim4 t = {1, 3, 4, 5};
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT16, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    const pixel_norm_local_param_t p = {1e-5f, 0, 1.0f, kWork};
    // Unlike the other refusal cases, this one has a real input and output, because its last part
    // runs to the end and inspects the output bytes.
    Case c{{input(kIn, t, DT_INT16, std::vector<int16_t>(60, 7))}, {output(kOut, t, DT_FP32)}};
    c.kernel = [&] { api_pixel_norm_local(&sec, &in, &out, &p); };
    const std::string path = "firmware_core/src/local_layer/api_pixel_norm_local";
    // Code 233 marks the refusal that depends on the switch. Both the adaptor and its size entry
    // are checked in that state before the switch is turned off below.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(path, "api_pixel_norm_local", "50", "0").substr(1));
    EXPECT_EXIT(QK_DEATH(api_pixel_norm_local_bfsz(&sec, &in, &out, &p)),
                testing::ExitedWithCode(233),
                qk_test::request_re(path, "api_pixel_norm_local_bfsz", "74", "0"));
    // Without the switch nothing is computed and the size is 0.
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    // No command was issued and every output byte still has its fill pattern, so the adaptor
    // returned without starting any work.
    EXPECT_EQ(c.bd_commands, 0u);
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
    EXPECT_EQ(api_pixel_norm_local_bfsz(&sec, &in, &out, &p), 0);
}

// A slice larger than a lane holds (65535 x 65535 positions, more than an
// int counts) is refused before the kernels plan its strides in int; so is
// a 4-bit input, which has no byte size to plan with.
TEST_F(NormAdaptorDeathTest, SlicesPastALaneAndFourBitInputsAreRefused) {
    // 65535 x 65535 is 4294836225, about twice what an int can count, before the element size is
    // even applied.
    const int big = 65535;
    const sec_info_t sec = slot(1, big, big);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 64, big, big});
    const tensor_spec_t outs[3] = {spec(kOut, QK_DTYPE_FP32, {1, 64, big, big}),
                                   spec(kOut1, QK_DTYPE_FP32, {1, 64, 1, 1}),
                                   spec(kOut1, QK_DTYPE_FP32, {1, 64, 1, 1})};
    // The same condition text is expected from the softmax and the group-norm kernels, so both
    // must check the slice against the lane size before planning strides.
    const std::string tile = "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE";
    const std::string group_path = "firmware_core/src/local_layer/nodechip_group_norm_local";
    const std::string softmax_path = "firmware_core/src/local_layer/nodechip_softmax_local";
    const softmax_local_param_t sp = {1.0f, 3, 3, 0, 0, kWork};
    const group_norm_local_param_t gp = {2, 1e-5f, 0, kWork};
    layer_norm_local_spec_t lp{};
    lp.axis = 1;
    lp.eps = 1e-5f;
    lp.buffer_addr = kWork;
    // One case serves all the calls below; just its kernel is replaced each time. It needs no
    // tensors, since each call must be refused before data is read.
    Case c;
    c.kernel = [&] { api_softmax_local(&sec, &in, outs, &sp); };
    expect_refused_either_way(c, softmax_path, "nodechip_softmax_local", tile, "softmax");
    c.kernel = [&] { api_group_norm_local(&sec, &in, outs, &gp); };
    expect_refused_either_way(c, group_path, "general_group_norm_local", tile, "group norm");
    // The layer-norm entry ends in the same general group-norm function, so its refusal carries
    // that function's name and path.
    c.kernel = [&] { api_layer_norm_local(&sec, &in, outs, &lp); };
    expect_refused_either_way(c, group_path, "general_group_norm_local", tile, "layer norm");

    // 4-bit inputs pass the type checks only without the switch.
    const sec_info_t small = slot(1, 4, 4);
    const tensor_spec_t in4 = spec(kIn, QK_DTYPE_INT4, {1, 4, 4, 4});
    const std::string size = "tpu_data_type_size(dtype) > 0";
    c.kernel = [&] { api_softmax_local(&small, &in4, outs, &sp); };
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    run(c);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(softmax_path, "nodechip_softmax_local", "[0-9]+", size, "none.")
                    .substr(1));
    c.kernel = [&] { api_group_norm_local(&small, &in4, outs, &gp); };
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    run(c);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(group_path, "general_group_norm_local", "[0-9]+", size, "none.")
                    .substr(1));
}

// The size entries form their sizes in 64 bits and refuse one past the int
// they answer with, whatever the switch: n x d batches past the int range
// (a 3-D slot), a plane past it, an FP16 tile whose FP32 copy doubles past
// it, and a tile that the reduced values' areas push past it.
TEST_F(NormAdaptorDeathTest, BufferSizesPastTheIntRangeAreRefused) {
    const std::string path = "firmware_core/src/local_layer/nodechip_group_norm_local";
    const std::string size = "buffer_size <= (2147483647)";
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 1, 1, 1});
    // The slot's n and d multiply to 2^32 batches. Group type 1 is needed for the depth to count.
    sec_info_t deep = slot(65536, 1, 1);
    deep.d_slice = 65536;
    deep.group_type = 1;
    const int wide = 268435440;  // 2^28 - 16: two FP32 rows of 2^31 - 128 bytes
    // The FP16 plane has 16384 x 49152 elements: 1610612736 bytes still fit an int, but the FP32
    // copy takes 3221225472. In the last row the tile of 2^31 - 128 bytes is 127 below the int
    // limit, so it passes alone and the reduced values' areas carry the sum over it.
    const struct {
        sec_info_t sec;
        tensor_spec_t in;
        bool group;
        const char *what;
    } cases[] = {
        {deep, spec(kIn, QK_DTYPE_FP32, {65536, 64, 65536, 2, 2}), true, "n x d"},
        {deep, spec(kIn, QK_DTYPE_FP32, {65536, 64, 65536, 2, 2}), false, "n x d"},
        {slot(1, 65535, 65535), spec(kIn, QK_DTYPE_FP32, {1, 64, 65535, 65535}), true, "plane"},
        {slot(1, 16384, 49152), spec(kIn, QK_DTYPE_FP16, {1, 64, 16384, 49152}), false,
         "fp16 copy"},
        {slot(1, 1, wide), spec(kIn, QK_DTYPE_FP32, {1, 128, 1, wide}), true, "areas"},
    };
    const group_norm_local_param_t gp = {1, 1e-5f, 0, kWork};
    layer_norm_local_spec_t lp{};
    lp.axis = 1;
    lp.eps = 1e-5f;
    for (const auto &k : cases) {
        Case c;
        // The returned size is dropped, since the call is expected to stop instead of answering. A
        // wrapped value coming back would mean that no refusal took place.
        c.kernel = [&] {
            if (k.group)
                api_group_norm_local_bfsz(&k.sec, &k.in, &out, &gp);
            else
                api_layer_norm_local_bfsz(&k.sec, &k.in, &out, &lp);
        };
        expect_refused_either_way(c, path, "general_group_norm_local_buffer_size", size,
                                  std::string(k.what) + (k.group ? " group" : " layer"));
    }
}

// Without the switch, three groups of two channels leave none per group to
// divide by: refused in the unconditional form. An axis of INT32_MAX is
// moved to the 5-d shape without overflowing and refused like any axis past
// it, whatever the switch.
TEST_F(NormAdaptorDeathTest, GroupsPastTheChannelsAndTheLargestAxis) {
    const sec_info_t sec = slot(1, 4, 4);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 4, 4});
    const tensor_spec_t outs[3] = {spec(kOut, QK_DTYPE_FP32, {1, 2, 4, 4}),
                                   spec(kOut1, QK_DTYPE_FP32, {1, 2, 1, 1}),
                                   spec(kOut1, QK_DTYPE_FP32, {1, 2, 1, 1})};
    const std::string path = "firmware_core/src/local_layer/nodechip_group_norm_local";
    // Two channels in three groups give 2 / 3 = 0 in integer division, and that zero would become
    // a divisor later in the kernel.
    const group_norm_local_param_t gp = {3, 1e-5f, 0, kWork};
    Case c;
    c.kernel = [&] { api_group_norm_local(&sec, &in, outs, &gp); };
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    run(c);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(path, "general_group_norm_local", "[0-9]+",
                                   "chn / group_num > 0", "none.")
                    .substr(1));
    layer_norm_local_spec_t lp{};
    // Moving the axis behind the depth adds one, which on INT32_MAX would overflow a signed int.
    // The adaptor must keep the value out of range without that addition wrapping, so that the
    // kernel's range check still catches it.
    lp.axis = INT32_MAX;
    lp.eps = 1e-5f;
    lp.buffer_addr = kWork;
    c.kernel = [&] { api_layer_norm_local(&sec, &in, outs, &lp); };
    // This pins the exact form with the switch on: the request kind with code 233. The accepted
    // axes are 1 to 4, so the batch axis 0 is refused as well.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_layer_norm_local", "1072",
                                    "0 < axis && axis < 5")
                    .substr(1));
    // Without the switch too: the axis indexes the shape.
    expect_refused_either_way(c, path, "nodechip_layer_norm_local", "0 < axis && axis < 5");
}

// The layer-norm size entry takes the axis as an index into the shape: one
// past it is refused before it is read, whatever the switch.
TEST_F(NormAdaptorDeathTest, LayerNormBufferSizeOfAnAxisPastTheShape) {
    const sec_info_t sec = slot(1, 4, 5);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 4, 5});
    layer_norm_local_spec_t p{};
    // The 5-d shape has indices 0 to 4. Whether 9 is passed on as it is or moved up by one, it
    // lies past the end, so the check has to come before the shape is indexed.
    p.axis = 9;
    p.eps = 1e-5f;
    Case c;
    c.kernel = [&] { api_layer_norm_local_bfsz(&sec, &in, &out, &p); };
    expect_refused_either_way(c, "firmware_core/src/local_layer/nodechip_group_norm_local",
                              "nodechip_layer_norm_local_buffer_size", "0 < axis && axis < 5");
}

}  // namespace

}  // namespace host_local_layer_api_local_norm_test
