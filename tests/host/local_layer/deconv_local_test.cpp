// The transposed-convolution tiles on the local-kernel road against a plain
// reference: the input with stride - 1 zeros inserted, the kernel rotated by
// 180 degrees and a stride-1 convolution with the given pads; the form each
// tile takes (depthwise or one convolution per group and batch item), the
// moved groups, and ReLU with the limit. Data are small integers, so every
// sum is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base_def.h"
#include "host/local_layer/local_conv_ref.h"
#include "nodechip_deconv_local.h"

namespace host_local_layer_deconv_local_test {

namespace {

using namespace qk_local_test;

// Bias, zero points and pad values share the space between 0x1c000 and the output at 0x20000, so a
// larger weight tensor must still end below 0x1c000.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x38000);

// n, ic, H, W, oc, groups, kh, kw, stride h, w, dilation h, w; pads of the
// equivalent convolution top, bottom, left, right.
struct deconv_shape {
    // Tests fill this by position, so the field order is part of every shape literal below.
    int n, ic, H, W, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    // The inserted input is sh x (H - 1) + 1 rows high and the dilated kernel spans dh x (kh - 1)
    // + 1; the result is the stride-1 output size. Pads must be large enough to keep it positive.
    int oh() const { return pt + pb + sh * (H - 1) - dh * (kh - 1) + 1; }
    // With W = 5, sw = 1, kw = 2, dw = 2 and pads 2 and 0 this is 2 + 0 + 4 - 2 + 1 = 5 columns.
    int ow() const { return pl + pr + sw * (W - 1) - dw * (kw - 1) + 1; }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t out_count() const { return (size_t)n * oc * oh() * ow(); }
};

// Sum of the rotated kernel less the zero point of the output channel over
// the input with stride - 1 positions inserted between its elements:
// inserted positions read ins[c], positions in the padding pad[c]. x (n, ic,
// H, W), w (oc, ic_g, kh, kw); output (n, oc, oh, ow).
std::vector<int64_t> deconv_sums(const deconv_shape &q, const std::vector<int64_t> &x,
                                 const std::vector<int64_t> &w, const std::vector<int64_t> &zp,
                                 const std::vector<int64_t> &pad,
                                 const std::vector<int64_t> &ins) {
    std::vector<int64_t> y(q.out_count(), 0);
    const int OH = q.oh(), OW = q.ow();
    // Reads the inserted, padded input without building it. With H = 4 and stride 2, rows 0, 2, 4
    // and 6 are input rows, 1, 3 and 5 are inserted, and rows below 0 or above 6 are padding.
    auto at = [&](int b, int c, int r, int s) -> int64_t {
        // This test must come first: row -2 would pass the remainder test below and index in front
        // of the data.
        if (r < 0 || s < 0 || r > (q.H - 1) * q.sh || s > (q.W - 1) * q.sw) return pad[c];
        if (r % q.sh || s % q.sw) return ins[c];
        return x[(((size_t)b * q.ic + c) * q.H + r / q.sh) * q.W + s / q.sw];
    };
    for (int b = 0; b < q.n; b++)
        for (int o = 0; o < q.oc; o++)
            for (int r = 0; r < OH; r++)
                for (int s = 0; s < OW; s++) {
                    int64_t acc = 0;
                    // Output channel 4 of 6 in two groups belongs to group 4 / 3 = 1, so with 48
                    // input channels it reads channels 24 to 47.
                    const int g = o / q.oc_g();
                    // The weight index runs backwards in ky and kx, which is the rotation. The
                    // zero point is subtracted for inserted and padding positions too, so a
                    // nonzero pad value contributes pad x (w - zp).
                    for (int i = 0; i < q.ic_g(); i++)
                        for (int ky = 0; ky < q.kh; ky++)
                            for (int kx = 0; kx < q.kw; kx++)
                                acc += at(b, g * q.ic_g() + i, r + ky * q.dh - q.pt,
                                          s + kx * q.dw - q.pl) *
                                       (w[(((size_t)o * q.ic_g() + i) * q.kh + q.kh - 1 - ky) *
                                              q.kw +
                                          q.kw - 1 - kx] -
                                        zp[o]);
                    y[(((size_t)b * q.oc + o) * OH + r) * OW + s] = acc;
                }
    return y;
}
// Form without zero points, where padding and inserted positions read zero and so add nothing.
std::vector<int64_t> deconv_sums(const deconv_shape &q, const std::vector<int64_t> &x,
                                 const std::vector<int64_t> &w) {
    const std::vector<int64_t> zero_oc(q.oc, 0), zero_ic(q.ic, 0);
    return deconv_sums(q, x, w, zero_oc, zero_ic, zero_ic);
}

// The weights with output channels across lanes from lane 0, kh x kw x icA
// elements each (depthwise: kh x kw per channel).
Tensor weights(const deconv_shape &q, const std::vector<int64_t> &w, data_type_t dt) {
    // One group with one channel does not count as depthwise, so such a shape gets the ordinary
    // convolution layout.
    const bool dw = q.groups >= 2 && q.groups == q.ic && q.groups == q.oc;
    const int K = (dw ? 1 : weight_channels(q.ic_g(), dt)) * q.kh * q.kw;
    // Zero-filled, so elements that the layout reserves beyond the real input channels read as
    // zero weights.
    std::vector<int64_t> laid((size_t)q.oc * K, 0);
    // Weights are stored unrotated while deconv_sums reverses them, so the kernel under test has
    // to do the rotation itself.
    for (int o = 0; o < q.oc; o++)
        for (int i = 0; i < q.ic_g(); i++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++)
                    laid[(size_t)o * K +
                         (dw ? (size_t)ky * q.kw + kx : weight_index(i, ky, kx, q.kh, q.kw, dt))] =
                        w[(((size_t)o * q.ic_g() + i) * q.kh + ky) * q.kw + kx];
    if (tpu_is_data_type_fp(dt))
        return fp_input(kW, {1, q.oc, 1, K}, dt, std::vector<float>(laid.begin(), laid.end()),
                        true);
    return int_input(kW, {1, q.oc, 1, K}, dt, laid, true);
}

// The recorded commands of one family.
size_t count_family(const Case &c, uint64_t family) {
    // Works on recorded commands, so the case must have record set before it runs.
    size_t n = 0;
    for (const Cmd &cmd : c.cmds) n += cmd.f(BD_FUNC_F) == family;
    return n;
}

// ---- float ---------------------------------------------------------------------------------

struct float_tile {
    // Declared first because the initialisers of x, w and bias take their sizes from it.
    deconv_shape q;
    data_type_t idt, odt;
    std::vector<int64_t> x, w, bias;
    // The kernel and want() read relu and limit when they run, so a test may change them after
    // construction and both sides follow.
    bool relu = true;
    float limit = 6.0f;
    Case c;

    // Three consecutive seeds give input, weights and bias separate sequences. The largest sum in
    // this test is 24 x 2 x 3 products of at most 4 plus a bias of 3, that is 579, well under the
    // 2048 up to which FP16 holds integers exactly.
    float_tile(const deconv_shape &shape, data_type_t in, data_type_t out, uint32_t seed)
        : q(shape), idt(in), odt(out), x(ints((size_t)q.n * q.ic * q.H * q.W, seed, -2, 2)),
          w(ints((size_t)q.oc * q.ic_g() * q.kh * q.kw, seed + 1, -2, 2)),
          bias(ints(q.oc, seed + 2, -3, 3)) {
        c.inputs = {fp_input(kIn, {q.n, q.ic, q.H, q.W}, idt,
                             std::vector<float>(x.begin(), x.end())),
                    weights(q, w, idt),
                    fp_input(kBias, {1, q.oc, 1, 1}, DT_FP32,
                             std::vector<float>(bias.begin(), bias.end()), true)};
        c.outputs = {output(kOut, {q.n, q.oc, q.oh(), q.ow()}, odt)};
        c.work = {{0x38000, 0x40000}};
        c.record = true;
        // The closure holds this, so the tile must stay where it was built: a copy or a moved tile
        // would still run with the old object's members.
        c.kernel = [this] {
            const dim4 shape = {q.n, q.ic, q.H, q.W};
            const dim2 kn = {q.kh, q.kw}, st = {q.sh, q.sw}, dl = {q.dh, q.dw};
            const padding_t pd = {q.pt, q.pb, q.pl, q.pr};
            nodechip_deconv_float_local(kIn, kW, kBias, kBuf, kOut, &shape, limit, q.groups, q.oc,
                                        &kn, &st, &dl, &pd, 1, relu, idt, idt, DT_FP32, odt);
        };
    }
    std::vector<float> want() const {
        const std::vector<int64_t> s = deconv_sums(q, x, w);
        const size_t plane = (size_t)q.oh() * q.ow();
        std::vector<float> y(s.size());
        for (size_t i = 0; i < s.size(); i++) {
            // Dividing by the plane size and taking the modulo finds the channel across batch
            // items: with 80-element planes and 5 channels, i = 500 is plane 6, so channel 1 of
            // the second item. The bias is added before the result is rounded to the output type.
            float v = round_to((float)(s[i] + bias[(i / plane) % q.oc]), odt);
            if (relu) v = std::max(v, 0.0f);
            // The limit is rounded to the output type as well, so the bound is a value the output
            // can hold.
            if (relu && limit > 0) v = std::min(v, round_to(limit, odt));
            y[i] = v;
        }
        return y;
    }
};

// The last three counts are the expected numbers of BD_CONV, BD_PD and BD_TRANS_BC commands.
struct float_row {
    const char *what;
    deconv_shape q;
    data_type_t idt, odt;
    bool relu;
    size_t convs, depthwise, moves;
};

using DeconvFloat = LocalRoad;

TEST_F(DeconvFloat, FormsEqualTheReference) {
    // Stride 2, kernel 3, pads 1 and 2 on height 4: 1 + 2 + 2 x 3 - 2 + 1 = 8 rows.
    const deconv_shape s2 = {2, 6, 4, 5, 5, 1, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    // Stride, dilation and pads differ between height and width here, so swapped axes would show;
    // the output has 7 rows and 5 columns.
    const deconv_shape dw8 = {2, 8, 4, 5, 8, 8, 3, 2, 2, 1, 1, 2, 1, 1, 2, 0};
    const deconv_shape one = {2, 1, 4, 5, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 2, 2};
    // Two groups and two batch items make four convolutions. Group 1 starts at input channel 24,
    // and the FP16 row expects it moved once per batch item, hence two moves.
    const deconv_shape g2 = {2, 48, 4, 4, 6, 2, 2, 3, 3, 2, 1, 1, 1, 0, 1, 1};
    const float_row rows[] = {
        {"fp32, stride 2", s2, DT_FP32, DT_FP32, true, 2, 0, 0},
        {"fp16 to fp32, stride 2", s2, DT_FP16, DT_FP32, true, 2, 0, 0},
        {"limit without relu is ignored", s2, DT_FP32, DT_FP32, false, 2, 0, 0},
        {"groups = ic = oc = 8: depthwise", dw8, DT_FP32, DT_FP32, true, 0, 1, 0},
        {"groups = ic = oc = 1: one convolution per batch item", one, DT_FP32, DT_FP32, true, 2,
         0, 0},
        {"groups 2, fp16: the second group moved", g2, DT_FP16, DT_FP16, true, 4, 0, 2},
        {"groups 2, fp32: in place", g2, DT_FP32, DT_FP32, true, 4, 0, 0},
    };
    for (const float_row &r : rows) {
        float_tile t(r.q, r.idt, r.odt, 3);
        t.relu = r.relu;
        ASSERT_TRUE(run(t.c)) << r.what;
        EXPECT_EQ(count_family(t.c, BD_CONV), r.convs) << r.what;
        EXPECT_EQ(count_family(t.c, BD_PD), r.depthwise) << r.what;
        EXPECT_EQ(count_family(t.c, BD_TRANS_BC), r.moves) << r.what;
        // ReLU with the limit costs two commands for the whole tile, not two per convolution.
        // Checking the total also catches commands from families that are not counted above.
        EXPECT_EQ(t.c.bd_commands, r.convs + r.depthwise + r.moves + (r.relu ? 2 : 0)) << r.what;
        expect_floats(t.c, t.want(), r.what);
    }
}

// ---- int8 ----------------------------------------------------------------------------------

data_type_t int8_of(bool sign) { return sign ? DT_INT8 : DT_UINT8; }
// Spans the full 8-bit range of the type, extremes included; a type other than DT_INT8 is treated
// as unsigned.
std::vector<int64_t> data_for(size_t count, uint32_t seed, data_type_t dt) {
    return dt == DT_INT8 ? ints(count, seed, -128, 127) : ints(count, seed, 0, 255);
}

struct int8_tile {
    // Must stay ahead of the argument arrays below, whose default initialisers copy from it.
    deconv_shape q;
    data_type_t idt, wdt;
    std::vector<int64_t> x, w;
    Case c;
    // These arrays are members because the kernels receive their addresses; the tile has to
    // outlive run().
    const dim4 shape = {q.n, q.ic, q.H, q.W};
    const dim2 kn = {q.kh, q.kw}, st = {q.sh, q.sw}, dl = {q.dh, q.dw};
    const padding_t pd = {q.pt, q.pb, q.pl, q.pr};

    // Sets up data, weights and output but neither bias nor kernel: the bias type and the call
    // differ between tests, which add both before running.
    int8_tile(const deconv_shape &shape_, data_type_t in, data_type_t wt, data_type_t out,
              uint32_t seed)
        : q(shape_), idt(in), wdt(wt), x(data_for((size_t)q.n * q.ic * q.H * q.W, seed, in)),
          w(data_for((size_t)q.oc * q.ic_g() * q.kh * q.kw, seed + 1, wt)) {
        c.inputs = {int_input(kIn, {q.n, q.ic, q.H, q.W}, idt, x), weights(q, w, wdt)};
        c.outputs = {output(kOut, {q.n, q.oc, q.oh(), q.ow()}, out)};
        c.work = {{0x38000, 0x40000}};
        c.record = true;
    }
};

// Both tables lie between the bias and the output: 0x1000 for the zero points, 0x2000 for the
// pairs of pad and inserted values.
constexpr local_addr_t kKzp = L(0, 0x1d000), kPad = L(0, 0x1e000);

struct sym_row {
    const char *what;
    deconv_shape q;
    data_type_t out;
    bool relu;
    int limit;
    uint8_t rshift;
};

using DeconvInt8 = LocalRoad;

// Checks the order of steps in the symmetric form: bias, ReLU, rounding shift, saturation, then
// the limit.
TEST_F(DeconvInt8, SymmetricFormsAndLimits) {
    const deconv_shape grouped = {2, 8, 4, 5, 5, 1, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    // Each group has 48 input channels, so the second group starts at channel 48.
    const deconv_shape moved = {1, 96, 3, 3, 4, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
    const deconv_shape dw = {2, 8, 4, 5, 8, 8, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    const sym_row rows[] = {
        {"grouped, relu, limit 100", grouped, DT_UINT8, true, 100, 6},
        {"grouped, no relu, limit 20 still applies", grouped, DT_INT8, false, 20, 7},
        {"grouped int16, limit 300 clamps at 300", grouped, DT_INT16, false, 300, 2},
        {"groups 2, the second moved", moved, DT_INT16, false, 0, 3},
        {"depthwise, relu: no limit", dw, DT_UINT8, true, 10, 4},
        {"depthwise, no relu: no limit", dw, DT_INT8, false, 10, 4},
    };
    for (const sym_row &r : rows) {
        int8_tile t(r.q, DT_INT8, DT_INT8, r.out, 5);
        const std::vector<int64_t> bias = ints(r.q.oc, 3, -3000, 3000);
        // weights() also asks for at least two groups; the two tests agree here because the shapes
        // with one group have 8 input channels.
        const bool dwf = r.q.groups == r.q.ic && r.q.groups == r.q.oc;
        // The depthwise form takes a 32-bit bias and the other form a 16-bit one; values within
        // 3000 fit both.
        const data_type_t bdt = dwf ? DT_INT32 : DT_INT16;
        t.c.inputs.push_back(int_input(kBias, {1, r.q.oc, 1, 1}, bdt, bias, true));
        t.c.kernel = [&] {
            nodechip_deconv_quant_sym_local(kIn, kW, kBias, kBuf, kOut, &t.shape, r.q.groups,
                                            r.q.oc, &t.kn, &t.st, &t.dl, &t.pd, 1, r.relu,
                                            r.limit, r.rshift, DT_INT8, DT_INT8, bdt, r.out);
        };
        ASSERT_TRUE(run(t.c)) << r.what;
        std::vector<int64_t> want = deconv_sums(r.q, t.x, t.w);
        const size_t plane = (size_t)r.q.oh() * r.q.ow();
        for (size_t i = 0; i < want.size(); i++) {
            int64_t v = want[i] + bias[(i / plane) % r.q.oc];
            if (r.relu && v < 0) v = 0;
            // With shift 6, v = 7000 is 109.375 and rounds to 109, which fits UINT8 and is then
            // cut to a limit of 100.
            v = sat(half_up(v, r.rshift), r.out);
            // The limit applies to the shifted result and does not depend on ReLU, but the
            // depthwise form ignores it.
            if (!dwf && r.limit > 0) v = std::min<int64_t>(v, r.limit);
            want[i] = v;
        }
        expect_values(t.c, want, r.what);
        EXPECT_EQ(count_family(t.c, BD_PD), dwf ? 1u : 0u) << r.what;
        // An effective limit shows up as exactly one BD_AR command, so this checks its absence
        // too, for depthwise tiles and for a limit of zero.
        const size_t minimum = !dwf && r.limit > 0 ? 1 : 0;
        EXPECT_EQ(count_family(t.c, BD_AR), minimum) << r.what;
    }
}

// kzp, pad and ins are the constants; per-channel rows replace them with generated tables in the
// reference.
struct asym_row {
    const char *what;
    deconv_shape q;
    bool in_sign, w_sign, per_channel;
    int kzp, pad, ins;
    bool relu;
    int limit;
};

TEST_F(DeconvInt8, AsymmetricFormsEqualTheReference) {
    const deconv_shape grouped = {2, 8, 4, 5, 5, 1, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    const deconv_shape moved = {1, 96, 3, 3, 4, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
    const deconv_shape dw = {2, 8, 4, 5, 8, 8, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    const asym_row rows[] = {
        {"constant, relu, limit 5000", grouped, true, true, false, 2, -3, 1, true, 5000},
        {"constant, limit without relu ignored", grouped, true, true, false, -1, 4, 0, false,
         5000},
        {"per channel, relu, limit 9000", grouped, true, true, true, 0, 0, 0, true, 9000},
        {"per channel, moved group", moved, false, true, true, 0, 0, 0, false, 0},
        {"all unsigned, zero point 0: unsigned accumulator", grouped, false, false, false, 0, 7,
         3, false, 0},
        {"depthwise, zero point 0, bias in the depthwise", dw, true, true, false, 0, 0, 0, true,
         4000},
    };
    for (const asym_row &r : rows) {
        const bool dwf = r.q.groups == r.q.ic && r.q.groups == r.q.oc;
        // The accumulator is unsigned when both operands are unsigned and a constant zero point of
        // 0 leaves the weights nonnegative. Its sums stay small: 8 x 9 products of at most 255 x
        // 255 make 4681800.
        const bool uacc = !r.in_sign && !r.w_sign && !r.per_channel && r.kzp == 0;
        const data_type_t acc = uacc ? DT_UINT32 : DT_INT32;
        int8_tile t(r.q, int8_of(r.in_sign), int8_of(r.w_sign), acc, 11);
        const std::vector<int64_t> bias = ints(r.q.oc, 3, -3000, 3000);
        t.c.inputs.push_back(int_input(kBias, {1, r.q.oc, 1, 1}, DT_INT32, bias, true));
        std::vector<int64_t> zp(r.q.oc, r.kzp), padv(r.q.ic, r.pad), insv(r.q.ic, r.ins);
        if (dwf) insv = padv;  // the constant depthwise inserts the pad value
        if (r.per_channel) {
            zp = ints(r.q.oc, 5, -20, 20);
            padv = data_for(r.q.ic, 6, t.idt);
            insv = data_for(r.q.ic, 7, t.idt);
            // The table interleaves two values per input channel, pad value first, then the
            // inserted value.
            std::vector<int64_t> pairs(2 * r.q.ic);
            for (int i = 0; i < r.q.ic; i++) {
                pairs[2 * i] = padv[i];
                pairs[2 * i + 1] = insv[i];
            }
            t.c.inputs.push_back(int_input(kKzp, {1, r.q.oc, 1, 1}, DT_INT8, zp, true));
            t.c.inputs.push_back(int_input(kPad, {1, r.q.ic, 1, 2}, t.idt, pairs, true));
        }
        t.c.kernel = [&] {
            // The same flag is passed for the zero point and for the pad values, because the
            // kernel requires both to be constant or both per channel.
            nodechip_deconv_quant_asym_local(
                kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &t.shape, r.q.groups, r.q.oc, &t.kn, &t.st,
                &t.dl, &t.pd, 1, !r.per_channel, !r.per_channel, r.kzp, r.pad, r.ins, t.idt,
                t.wdt, DT_INT32, DT_INT8, r.relu, r.limit);
        };
        ASSERT_TRUE(run(t.c)) << r.what;
        std::vector<int64_t> want = deconv_sums(r.q, t.x, t.w, zp, padv, insv);
        const size_t plane = (size_t)r.q.oh() * r.q.ow();
        for (size_t i = 0; i < want.size(); i++) {
            int64_t v = sat(want[i], acc);
            // The bias goes in after the accumulator has saturated, and the sum saturates again as
            // INT32; merging the two steps would change results at the limits.
            v = sat(v + bias[(i / plane) % r.q.oc], DT_INT32);
            if (r.relu && v < 0) v = 0;
            // Here the limit needs ReLU and cuts the unshifted 32-bit value, unlike in the
            // symmetric form.
            if (r.relu && r.limit > 0) v = std::min<int64_t>(v, r.limit);
            want[i] = v;
        }
        expect_values(t.c, want, r.what);
        EXPECT_EQ(count_family(t.c, BD_PD), dwf ? 1u : 0u) << r.what;
    }
}

TEST_F(DeconvInt8, AsymmetricChecks) {
    const deconv_shape dw = {1, 8, 4, 5, 8, 8, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    const deconv_shape grouped = {1, 8, 4, 5, 5, 1, 3, 3, 2, 2, 1, 1, 1, 2, 1, 2};
    const std::string path = "firmware_core/src/local_layer/nodechip_deconv_quant_local";
    const char *fn = "nodechip_deconv_quant_asym_local";
    // Builds a tile without a bias. The kernel captures the raw pointer, which stays valid when
    // the unique_ptr is returned, because the tile itself does not move.
    auto tile_of = [](const deconv_shape &q, int kzp_const, int pad_const, int kzp) {
        auto t = std::make_unique<int8_tile>(q, DT_INT8, DT_INT8, DT_INT32, 13);
        int8_tile *raw = t.get();
        t->c.kernel = [raw, kzp_const, pad_const, kzp] {
            nodechip_deconv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &raw->shape,
                                             raw->q.groups, raw->q.oc, &raw->kn, &raw->st,
                                             &raw->dl, &raw->pd, 0, kzp_const, pad_const, kzp, 0,
                                             0, DT_INT8, DT_INT8, DT_INT32, DT_INT8, 0, 0);
        };
        return t;
    };
    {
        // A depthwise tile with a constant zero point of 3 breaks the kernel's condition that it
        // be 0.
        auto t = tile_of(dw, 1, 1, 3);
        EXPECT_EXIT(QK_DEATH(run(t->c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, fn, "[0-9]+",
                                        "kzp_is_const && kzp_val == 0 && \"depthwise deconv do "
                                        "not supports kzp\"")
                        .substr(1));
    }
    {
        auto t = tile_of(grouped, 1, 0, 0);
        EXPECT_EXIT(QK_DEATH(run(t->c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, fn, "[0-9]+", "kzp_is_const == pad_insert_is_const")
                        .substr(1));
    }
    {
        // With the switch off the mixed request takes the per-channel form.
        auto t = tile_of(grouped, 1, 0, 0);
        // The constant zero point passed is 0 while the table holds ones, so the expected sums
        // match only if the kernel reads the table.
        const std::vector<int64_t> zp(5, 1), pairs(16, 0);
        t->c.inputs.push_back(int_input(kKzp, {1, 5, 1, 1}, DT_INT8, zp, true));
        t->c.inputs.push_back(int_input(kPad, {1, 8, 1, 2}, DT_INT8, pairs, true));
        // Copied before the kernel is replaced; otherwise the new closure would have no way to
        // reach the original call.
        const std::function<void()> inner = t->c.kernel;
        t->c.kernel = [inner] {
            // The switch is turned back on after the call so that later cases still see the checks
            // active.
            forbid_atomic_cmodel_assert();
            inner();
            allow_atomic_cmodel_assert();
        };
        ASSERT_TRUE(run(t->c));
        std::vector<int64_t> want = deconv_sums(t->q, t->x, t->w, zp, std::vector<int64_t>(8, 0),
                                                std::vector<int64_t>(8, 0));
        expect_values(t->c, want, "switch off: per-channel form");
    }
}

// ---- 3-D -----------------------------------------------------------------------------------

// depth, kernel depth, depth stride, pads front and back; the 2-D part in q.
struct deconv3d_shape {
    deconv_shape q;
    int id, kd, sd, pf, pbk;
    // The same formula as oh() with a depth dilation of 1: three slices, stride 2, kernel depth 3
    // and pads 1 and 1 give 1 + 1 + 4 - 2 + 1 = 5 slices.
    int od() const { return pf + pbk + sd * (id - 1) - (kd - 1) + 1; }
};

// The Part's tap rule: output slice l receives, for every depth tap t whose
// position l - pad front + t lands on an input slice of the inserted depth
// axis, the 2-D transposed convolution of that slice with weight slice t.
std::vector<int64_t> deconv3d_sums(const deconv3d_shape &d, const std::vector<int64_t> &x,
                                   const std::vector<int64_t> &w, const std::vector<int64_t> &zp,
                                   const std::vector<int64_t> &pad,
                                   const std::vector<int64_t> &ins) {
    const deconv_shape &q = d.q;
    const size_t in_slice = (size_t)q.n * q.ic * q.H * q.W, out_slice = q.out_count();
    const size_t w_slice = (size_t)q.oc * q.ic_g() * q.kh * q.kw;
    std::vector<int64_t> y((size_t)d.od() * out_slice, 0);
    for (int l = 0; l < d.od(); l++)
        for (int t = 0; t < d.kd; t++) {
            // With pad front 1, stride 2 and three taps, slice 0 sees positions -1, 0 and 1, so
            // just tap 1 counts; slice 1 sees 0, 1 and 2, so taps 0 and 2 add input slices 0 and
            // 1. Depth taps are not reversed, unlike rows and columns.
            const int pos = l - d.pf + t;
            // Padded and inserted depth positions are skipped outright, so they add nothing even
            // when the pad or inserted value is nonzero. The range test comes first because a
            // negative multiple of the stride would pass the remainder test.
            if (pos < 0 || pos > (d.id - 1) * d.sd || pos % d.sd) continue;
            // Depth is the outermost axis of x, so one input slice is a contiguous run holding all
            // batch items.
            const std::vector<int64_t> xs(x.begin() + (pos / d.sd) * in_slice,
                                          x.begin() + (pos / d.sd + 1) * in_slice);
            const std::vector<int64_t> ws(w.begin() + t * w_slice, w.begin() + (t + 1) * w_slice);
            const std::vector<int64_t> part = deconv_sums(q, xs, ws, zp, pad, ins);
            for (size_t i = 0; i < out_slice; i++) y[l * out_slice + i] += part[i];
        }
    return y;
}

struct d3_row {
    const char *what;
    deconv3d_shape d;
    bool per_channel;
    int kzp, pad, ins;
};

using Deconv3dInt8 = LocalRoad;

TEST_F(Deconv3dInt8, TapRuleEqualsTheReference) {
    const deconv_shape q2 = {2, 6, 3, 4, 5, 1, 3, 2, 2, 1, 1, 1, 1, 1, 0, 1};
    const deconv_shape moved2 = {1, 96, 3, 3, 4, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
    // In the first row, odd output slices get no tap: their sums stay zero and the output there is
    // the bias alone.
    const d3_row rows[] = {
        {"kd 1, sd 2: every other slice holds the bias", {q2, 3, 1, 2, 0, 0}, false, 1, -2, 3},
        {"kd 3, sd 2, depth pads 1 and 1", {q2, 3, 3, 2, 1, 1}, false, -1, 4, 2},
        {"kd 3, sd 2, per channel, moved group", {moved2, 2, 3, 2, 1, 1}, true, 0, 0, 0},
    };
    for (const d3_row &r : rows) {
        const deconv_shape &q = r.d.q;
        const int od = r.d.od();
        const std::vector<int64_t> x = ints((size_t)r.d.id * q.n * q.ic * q.H * q.W, 3, -128, 127);
        const std::vector<int64_t> w = ints((size_t)r.d.kd * q.oc * q.ic_g() * q.kh * q.kw, 4,
                                            -128, 127);
        const std::vector<int64_t> bias = ints(q.oc, 5, -3000, 3000);
        std::vector<int64_t> zp(q.oc, r.kzp), padv(q.ic, r.pad), insv(q.ic, r.ins);
        // Holds the weights of the kd depth taps; its length divided by the output channels is the
        // element count per channel.
        const std::vector<int64_t> laid = tap_weights(r.d.kd, q.oc, q.ic_g(), q.kh, q.kw, w,
                                                      DT_INT8);
        Case c;
        // Depth and batch are folded into the first dimension with depth outermost, the order in
        // which deconv3d_sums slices x.
        c.inputs = {int_input(kIn, {r.d.id * q.n, q.ic, q.H, q.W}, DT_INT8, x),
                    int_input(kW, {1, q.oc, 1, (int)(laid.size() / q.oc)}, DT_INT8, laid, true),
                    int_input(kBias, {1, q.oc, 1, 1}, DT_INT32, bias, true)};
        if (r.per_channel) {
            zp = ints(q.oc, 6, -20, 20);
            padv = ints(q.ic, 7, -128, 127);
            insv = ints(q.ic, 8, -128, 127);
            std::vector<int64_t> pairs(2 * q.ic);
            for (int i = 0; i < q.ic; i++) {
                pairs[2 * i] = padv[i];
                pairs[2 * i + 1] = insv[i];
            }
            c.inputs.push_back(int_input(kKzp, {1, q.oc, 1, 1}, DT_INT8, zp, true));
            c.inputs.push_back(int_input(kPad, {1, q.ic, 1, 2}, DT_INT8, pairs, true));
        }
        // The output folds depth and batch in the same way, so the expected values can be compared
        // in a single pass.
        c.outputs = {output(kOut, {od * q.n, q.oc, q.oh(), q.ow()}, DT_INT32)};
        c.work = {{0x38000, 0x40000}};
        c.kernel = [&] {
            const int shape[5] = {r.d.id, q.n, q.ic, q.H, q.W};
            const int kn[3] = {r.d.kd, q.kh, q.kw}, st[3] = {r.d.sd, q.sh, q.sw};
            const int dl[3] = {1, q.dh, q.dw};
            // Pads go front and back first, then top, bottom, left and right; the 2-D kernels take
            // the last four.
            const int pd[6] = {r.d.pf, r.d.pbk, q.pt, q.pb, q.pl, q.pr};
            nodechip_deconv3d_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &shape,
                                               q.groups, q.oc, &kn, &st, &dl, &pd, 1,
                                               !r.per_channel, !r.per_channel, r.kzp, r.pad, r.ins,
                                               DT_INT8, DT_INT8, DT_INT32, DT_INT8);
        };
        ASSERT_TRUE(run(c)) << r.what;
        std::vector<int64_t> want = deconv3d_sums(r.d, x, w, zp, padv, insv);
        const size_t plane = (size_t)q.oh() * q.ow();
        for (size_t i = 0; i < want.size(); i++)
            want[i] = sat(sat(want[i], DT_INT32) + bias[(i / plane) % q.oc], DT_INT32);
        expect_values(c, want, r.what);
    }
}

// A depth dilation of 2 and a constant zero point setting that disagrees with the pad setting must
// each end the process with status 233.
TEST_F(Deconv3dInt8, Checks) {
    const std::string path = "firmware_core/src/local_layer/nodechip_deconv3d_quant_local";
    const char *fn = "nodechip_deconv3d_quant_asym_local";
    struct {
        int dilation_d, kzp_const, pad_const;
        const char *expr;
    } rows[] = {{2, 1, 1, "dilation[0] == 1"}, {1, 0, 1, "kzp_is_const == pad_insert_is_const"}};
    for (const auto &r : rows) {
        Case c;
        // Supplies the input alone, without weights or an output, as the request is expected to be
        // refused.
        c.inputs = {int_input(kIn, {2, 4, 3, 3}, DT_INT8, ints(72, 1, -5, 5))};
        c.kernel = [&] {
            const int shape[5] = {2, 1, 4, 3, 3};
            const int kn[3] = {2, 2, 2}, st[3] = {1, 1, 1}, dl[3] = {r.dilation_d, 1, 1};
            const int pd[6] = {1, 1, 1, 1, 1, 1};
            nodechip_deconv3d_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &shape, 1,
                                               3, &kn, &st, &dl, &pd, 0, r.kzp_const, r.pad_const,
                                               0, 0, 0, DT_INT8, DT_INT8, DT_INT32, DT_INT8);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, fn, "[0-9]+", r.expr).substr(1))
            << r.expr;
    }
}

}  // namespace

}  // namespace host_local_layer_deconv_local_test
