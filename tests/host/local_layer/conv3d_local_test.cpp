// The 3-D convolution tiles on the local-kernel road against a plain depth
// loop: the depth taps that meet an input slice, the slices whose window
// meets none, the bias with the first used tap (float) or over the whole
// output (int8), FP32 accumulation of 16-bit tiles, ReLU and the limit.
// Data are small integers, so every sum is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base_def.h"
#include "conv_fields.h"
#include "host/local_layer/local_conv_ref.h"
#include "nodechip_conv3d_local.h"

namespace host_local_layer_conv3d_local_test {

namespace {

using namespace qk_local_test;

// Bases of the regions in lane 0, ascending and apart. A larger shape must keep its tensor below
// the next base, for example the input below 0x10000 and the weights below 0x1c000.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
// kBuf must stay equal to the lower bound that the cases put in c.work (0x34000), since that is
// the range they declare as scratch.
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x34000);

// depth, n, ic, H, W, oc, groups; kernel, stride (depth, h, w); pads front,
// back, top, bottom, left, right. Dilation 1.
struct c3_shape {
    // An aggregate filled by position, 19 integers in the order given above, so inserting a field
    // shifts the meaning of the initialisers below.
    int id, n, ic, H, W, oc, groups;
    int kd, kh, kw, sd, sh, sw;
    int pf, pbk, pt, pb, pl, pr;
    // The division rounds down, so trailing slices that do not fill a stride are dropped: id 4,
    // pads 1 and 1, kd 3, sd 2 gives (4 + 2 - 3) / 2 + 1 = 2.
    int od() const { return (id + pf + pbk - kd) / sd + 1; }
    int oh() const { return (H + pt + pb - kh) / sh + 1; }
    int ow() const { return (W + pl + pr - kw) / sw + 1; }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t out_count() const { return (size_t)od() * n * oc * oh() * ow(); }
};

// Window sums per output plane (depth l, batch b) at n index l x n + b;
// used[plane] tells whether some depth tap met an input slice.
std::vector<int64_t> sums3d(const c3_shape &q, const std::vector<int64_t> &x,
                            const std::vector<int64_t> &w, std::vector<bool> *used,
                            const std::vector<int64_t> &zp = {},
                            const std::vector<int64_t> &pad = {}) {
    const int OD = q.od(), OH = q.oh(), OW = q.ow();
    // Starting from zero matters for planes whose window lies wholly in the depth padding: no term
    // is added, and the tests expect 0 (float) or the bias alone (int8) there.
    std::vector<int64_t> y(q.out_count(), 0);
    used->assign((size_t)OD * q.n, false);
    for (int l = 0; l < OD; l++)
        for (int b = 0; b < q.n; b++)
            for (int o = 0; o < q.oc; o++) {
                // Output channels are split evenly, so channel o reads the input channels from g x
                // ic_g on. With ic 48, oc 6 and two groups, o = 4 gives g = 1 and input channels
                // 24 to 47.
                const int g = o / q.oc_g();
                for (int r = 0; r < OH; r++)
                    for (int s = 0; s < OW; s++) {
                        int64_t acc = 0;
                        for (int t = 0; t < q.kd; t++) {
                            // The input slice that tap t meets. With pad front 1 and stride 1,
                            // output depth 0 gets z = -1, 0, 1, so tap 0 falls outside and taps 1
                            // and 2 are used.
                            const int z = l * q.sd + t - q.pf;
                            // A tap in the depth padding contributes nothing at all, not even the
                            // pad value. The pad value below applies to positions outside H x W of
                            // a slice that does exist.
                            if (z < 0 || z >= q.id) continue;
                            (*used)[(size_t)l * q.n + b] = true;
                            for (int i = 0; i < q.ic_g(); i++)
                                for (int ky = 0; ky < q.kh; ky++)
                                    for (int kx = 0; kx < q.kw; kx++) {
                                        const int yy = r * q.sh + ky - q.pt;
                                        const int xx = s * q.sw + kx - q.pl;
                                        const int ci = g * q.ic_g() + i;
                                        const bool in =
                                            yy >= 0 && yy < q.H && xx >= 0 && xx < q.W;
                                        // Outside the plane the value comes from the pad table by
                                        // absolute input channel ci, not by the index i within the
                                        // group. An empty table means zero padding.
                                        const int64_t v =
                                            in ? x[((((size_t)z * q.n + b) * q.ic + ci) * q.H +
                                                    yy) *
                                                       q.W +
                                                   xx]
                                               : pad.empty() ? 0 : pad[ci];
                                        const int64_t k =
                                            w[((((size_t)t * q.oc + o) * q.ic_g() + i) * q.kh +
                                               ky) *
                                                  q.kw +
                                              kx];
                                        // The zero point belongs to the output channel and is
                                        // taken off the weight before the product, so it also
                                        // affects padded positions when their pad value is not
                                        // zero.
                                        acc += v * (k - (zp.empty() ? 0 : zp[o]));
                                    }
                        }
                        y[((((size_t)l * q.n + b) * q.oc + o) * OH + r) * OW + s] = acc;
                    }
            }
    return y;
}

// Depth tap t's weights from t x ceil(oc / 64) channel rows of the 2-D
// layout; w is (kd, oc, ic_g, kh, kw). oc <= 64 here: one row per tap.
Tensor weights3d(const c3_shape &q, const std::vector<int64_t> &w, data_type_t dt) {
    // tap_weights joins the layouts of the kd taps into one array. Its size divided by oc is the
    // number of elements per output channel, which becomes the tensor's width.
    const std::vector<int64_t> laid = tap_weights(q.kd, q.oc, q.ic_g(), q.kh, q.kw, w, dt);
    const dim4 shape = {1, q.oc, 1, (int)(laid.size() / q.oc)};
    // The integer weights pass through float without loss, since the float tiles draw them from -2
    // to 2.
    if (tpu_is_data_type_fp(dt))
        return fp_input(kW, shape, dt, std::vector<float>(laid.begin(), laid.end()), true);
    return int_input(kW, shape, dt, laid, true);
}

// The default eu of ~0 is a wildcard that matches on the family alone. The count comes from
// c.cmds, so a case must have record set before it runs.
size_t count_family(const Case &c, uint64_t family, uint64_t eu = ~0ull) {
    size_t n = 0;
    for (const Cmd &cmd : c.cmds)
        n += cmd.f(BD_FUNC_F) == family && (eu == ~0ull || cmd.f(BD_EU_TYPE) == eu);
    return n;
}

// ---- float ---------------------------------------------------------------------------------

struct float_tile {
    // One float case. The constructor generates data and tensors, while call() and want() read
    // relu and limit when they run, so a test may change those after construction. q must come
    // before x, w and bias, because their initialisers take their sizes from it.
    c3_shape q;
    data_type_t idt, odt;
    std::vector<int64_t> x, w, bias;
    bool relu = true;
    float limit = 6.0f;
    int dilation_d = 1;
    Case c;

    float_tile(const c3_shape &shape, data_type_t in, data_type_t out, uint32_t seed)
        : q(shape), idt(in), odt(out),
          x(ints((size_t)q.id * q.n * q.ic * q.H * q.W, seed, -2, 2)),
          w(ints((size_t)q.kd * q.oc * q.ic_g() * q.kh * q.kw, seed + 1, -2, 2)),
          bias(ints(q.oc, seed + 2, -3, 3)) {
        // Depth and batch share the n axis, with slice z of batch b at n index z x n + b. The
        // output uses the same order, which is why sums3d indexes its planes that way.
        c.inputs = {fp_input(kIn, {q.id * q.n, q.ic, q.H, q.W}, idt,
                             std::vector<float>(x.begin(), x.end())),
                    weights3d(q, w, idt),
                    fp_input(kBias, {1, q.oc, 1, 1}, DT_FP32,
                             std::vector<float>(bias.begin(), bias.end()), true)};
        c.outputs = {output(kOut, {q.od() * q.n, q.oc, q.oh(), q.ow()}, odt)};
        c.work = {{0x34000, 0x40000}};
        c.record = true;
        // The lambda holds this, so the tile must stay where it was built; a copy's kernel would
        // still call the original.
        c.kernel = [this] { call(); };
    }
    void call() {
        const int shape[5] = {q.id, q.n, q.ic, q.H, q.W};
        const int kn[3] = {q.kd, q.kh, q.kw}, st[3] = {q.sd, q.sh, q.sw};
        // Only the depth dilation can be changed. sums3d knows no dilation, so want() holds just
        // for dilation_d 1.
        const int dl[3] = {dilation_d, 1, 1};
        const int pd[6] = {q.pf, q.pbk, q.pt, q.pb, q.pl, q.pr};
        nodechip_conv3d_float_local(kIn, kW, kBias, kBuf, kOut, &shape, limit, q.groups, q.oc,
                                    &kn, &st, &dl, &pd, 1, relu, idt, odt);
    }
    // Repeats the expected order of steps: exact integer sum, bias, one rounding to the output
    // type, ReLU, then the limit.
    std::vector<float> want() const {
        std::vector<bool> used;
        const std::vector<int64_t> s = sums3d(q, x, w, &used);
        const size_t plane = (size_t)q.oh() * q.ow();
        std::vector<float> y(s.size());
        for (size_t i = 0; i < s.size(); i++) {
            // Dividing by the elements of a whole plane gives l x n + b, the index of used. With 6
            // x 5 outputs, oc 4 and n 2, i = 150 lies in plane 1 (depth 0, batch 1), channel (150
            // / 30) % 4 = 1.
            const bool any = used[i / (plane * q.oc)];
            // The bias comes in with a convolution, so a plane without a used tap has none and
            // stays 0. The int8 reference differs here: it adds the bias to such planes too.
            float v = any ? round_to((float)(s[i] + bias[(i / plane) % q.oc]), odt) : 0.0f;
            if (relu) v = std::max(v, 0.0f);
            // The limit is rounded to the output type as well, so both sides of the minimum are
            // values that type can hold. Zero or less means no limit.
            if (limit > 0) v = std::min(v, round_to(limit, odt));
            y[i] = v;
        }
        return y;
    }
};

// convs and casts are the expected numbers of convolution and data-convert commands, so a row
// checks the path taken besides the values.
struct float_row {
    const char *what;
    c3_shape q;
    data_type_t idt, odt;
    size_t convs, casts;
};

using Conv3dFloat = LocalRoad;

TEST_F(Conv3dFloat, DepthLoopEqualsTheReference) {
    // kd 3, pad front 1, stride 1: output depth 0 uses taps 1 and 2.
    const c3_shape front = {3, 2, 5, 6, 5, 4, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Depth 2, kd 2, pad back 3: output depths 2 and 3 lie in the padding.
    const c3_shape back = {2, 1, 4, 5, 4, 3, 1, 2, 3, 2, 1, 1, 1, 0, 3, 1, 0, 0, 1};
    // Two groups whose second starts in lane 24; depth stride 2.
    const c3_shape grouped = {4, 1, 48, 4, 4, 6, 2, 3, 2, 2, 2, 1, 1, 1, 1, 0, 1, 1, 0};
    // A single depth tap leaves nothing to accumulate, so fp16 can be written directly and the row
    // below expects no cast.
    const c3_shape kd1 = {3, 2, 4, 5, 5, 3, 1, 1, 3, 3, 1, 1, 1, 0, 0, 1, 1, 1, 1};
    // Convolutions are counted per used tap, batch and group. For front, 3 depths x 2 batches x 3
    // taps less one lost tap at either end per batch gives 14. For grouped, depth 0 uses 2 taps
    // and depth 1 uses 3, hence 2 x 5. Casts appear when the output has 16 bits and several taps
    // are summed: one per written plane and group, so back has 2 for its 4 output depths.
    const float_row rows[] = {
        {"kd 3, pad front 1, fp32", front, DT_FP32, DT_FP32, 3 * 2 * 3 - 2 * 2, 0},
        {"kd 3, pad front 1, fp16 to fp32", front, DT_FP16, DT_FP32, 3 * 2 * 3 - 2 * 2, 0},
        {"kd 3, pad front 1, fp16 in fp32 then cast", front, DT_FP16, DT_FP16, 3 * 2 * 3 - 2 * 2,
         3 * 2},
        {"back padding, bf16 in fp32 then cast", back, DT_BFP16, DT_BFP16, 3, 2},
        {"back padding, fp32", back, DT_FP32, DT_FP32, 3, 0},
        {"kd 1, fp16 written directly", kd1, DT_FP16, DT_FP16, 3 * 2, 0},
        {"groups 2, depth stride 2, fp16", grouped, DT_FP16, DT_FP16, 2 * 5, 2 * 2},
    };
    for (const float_row &r : rows) {
        float_tile t(r.q, r.idt, r.odt, 7);
        ASSERT_TRUE(run(t.c)) << r.what;
        EXPECT_EQ(count_family(t.c, BD_CONV), r.convs) << r.what;
        EXPECT_EQ(count_family(t.c, BD_AR, AR_DATA_CONVERT), r.casts) << r.what;
        expect_floats(t.c, t.want(), r.what);
    }
}

TEST_F(Conv3dFloat, BiasArrivesWithTheFirstUsedTap) {
    // With n 1 the output depths use 2, 3 and 2 taps, which makes the 7 convolutions expected
    // below.
    const c3_shape q = {3, 1, 4, 4, 4, 3, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    float_tile t(q, DT_FP32, DT_FP32, 9);
    // ReLU and the limit are switched off so that clamping cannot hide a missing or doubled bias.
    t.relu = false;
    t.limit = 0.0f;
    ASSERT_TRUE(run(t.c));
    // Output depth 0: taps 1 and 2; the first carries the bias and writes.
    std::vector<const Cmd *> convs;
    for (const Cmd &cmd : t.c.cmds)
        if (cmd.f(BD_FUNC_F) == (uint64_t)BD_CONV) convs.push_back(&cmd);
    // Must be fatal, because the checks below index convs[0] and convs[1].
    ASSERT_EQ(convs.size(), 7u);
    EXPECT_EQ(convs[0]->f(CONV_BIAS_IS_CONST), 0u);
    EXPECT_EQ(convs[0]->f(CONV_RESULT_ADD), 0u);
    // The second tap takes a constant instead of the bias tensor and adds to the result. Reading
    // the tensor again would count the bias twice, and not adding would lose the first tap's sum.
    EXPECT_EQ(convs[1]->f(CONV_BIAS_IS_CONST), 1u);
    EXPECT_EQ(convs[1]->f(CONV_RESULT_ADD), 1u);
    expect_floats(t.c, t.want(), "bias with the first used tap");
}

TEST_F(Conv3dFloat, DepthDilationIsRefused) {
    const c3_shape q = {3, 1, 4, 4, 4, 3, 1, 2, 3, 3, 1, 1, 1, 0, 0, 1, 1, 1, 1};
    float_tile t(q, DT_FP32, DT_FP32, 9);
    // Set after construction, yet still effective, because call() reads it when the kernel runs.
    t.dilation_d = 2;
    EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_conv3d_float_local",
                                    "nodechip_conv3d_float_local", "[0-9]+", "dilation[0] == 1")
                    .substr(1));
}

// ---- int8 ----------------------------------------------------------------------------------

constexpr local_addr_t kKzp = L(0, 0x1d000), kPad = L(0, 0x1e000);

// kzp and pad describe the constant form. In per-channel rows the zero points and pad values are
// generated instead, and the two flags passed to the kernel select the tables.
struct int8_row {
    const char *what;
    c3_shape q;
    bool in_sign, w_sign, per_channel, bias;
    int kzp, pad;
};

using Conv3dInt8 = LocalRoad;

TEST_F(Conv3dInt8, FormsEqualTheReference) {
    const c3_shape front = {3, 2, 5, 6, 5, 4, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Depth 2, kd 2, pad back 3: output depths 2 and 3 hold the bias alone.
    const c3_shape back = {2, 1, 4, 5, 4, 3, 1, 2, 3, 2, 1, 1, 1, 0, 3, 1, 0, 0, 1};
    // Two groups; the second starts in lane 48 and is moved with its pairs.
    const c3_shape moved = {3, 1, 96, 4, 4, 4, 2, 2, 3, 3, 2, 1, 1, 1, 0, 1, 1, 1, 1};
    // The rows cross constant and tabled zero points, signed and unsigned data, groups that need
    // moving, and windows without an input slice.
    const int8_row rows[] = {
        {"constant", front, true, true, false, true, 2, -3},
        {"per channel", front, true, true, true, true, 0, 0},
        {"per channel, moved group", moved, true, false, true, true, 0, 0},
        {"constant, moved group", moved, false, true, false, true, -2, 9},
        {"empty windows hold the bias", back, true, true, false, true, 1, 5},
        {"all unsigned, zero point 0: DT_UINT32", front, false, false, false, false, 0, 200},
    };
    for (const int8_row &r : rows) {
        const c3_shape &q = r.q;
        const data_type_t idt = r.in_sign ? DT_INT8 : DT_UINT8, wdt = r.w_sign ? DT_INT8 : DT_UINT8;
        // The accumulator is unsigned only if input and weights both are and the constant zero
        // point is 0; otherwise a product can be negative. The last row, 0 to 255 on both sides
        // with pad 200, meets this.
        const bool uacc = !r.in_sign && !r.w_sign && !r.per_channel && r.kzp == 0;
        const data_type_t acc = uacc ? DT_UINT32 : DT_INT32;
        // Data span the whole range of their type, unlike the small values of the float cases.
        auto data = [](size_t n, uint32_t seed, bool sign) {
            return sign ? ints(n, seed, -128, 127) : ints(n, seed, 0, 255);
        };
        const std::vector<int64_t> x = data((size_t)q.id * q.n * q.ic * q.H * q.W, 3, r.in_sign);
        const std::vector<int64_t> w = data((size_t)q.kd * q.oc * q.ic_g() * q.kh * q.kw, 4,
                                            r.w_sign);
        const std::vector<int64_t> bias = ints(q.oc, 5, -3000, 3000);
        // Constants are spread over the channels so that sums3d serves both forms with the same
        // per-channel arguments.
        std::vector<int64_t> zp(q.oc, r.kzp), padv(q.ic, r.pad);
        Case c;
        c.inputs = {int_input(kIn, {q.id * q.n, q.ic, q.H, q.W}, idt, x), weights3d(q, w, wdt),
                    int_input(kBias, {1, q.oc, 1, 1}, DT_INT32, bias, true)};
        if (r.per_channel) {
            zp = ints(q.oc, 6, -20, 20);
            padv = data(q.ic, 7, r.in_sign);
            // The pad table holds two elements per input channel: the pad value at 2i and a zero
            // at 2i + 1. The tensor shape {1, ic, 1, 2} must match this.
            std::vector<int64_t> pairs(2 * q.ic, 0);
            for (int i = 0; i < q.ic; i++) pairs[2 * i] = padv[i];
            c.inputs.push_back(int_input(kKzp, {1, q.oc, 1, 1}, DT_INT8, zp, true));
            c.inputs.push_back(int_input(kPad, {1, q.ic, 1, 2}, idt, pairs, true));
        }
        c.outputs = {output(kOut, {q.od() * q.n, q.oc, q.oh(), q.ow()}, acc)};
        c.work = {{0x34000, 0x40000}};
        c.kernel = [&] {
            const int shape[5] = {q.id, q.n, q.ic, q.H, q.W};
            const int kn[3] = {q.kd, q.kh, q.kw}, st[3] = {q.sd, q.sh, q.sw}, dl[3] = {1, 1, 1};
            const int pd[6] = {q.pf, q.pbk, q.pt, q.pb, q.pl, q.pr};
            nodechip_conv3d_quant_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &shape, q.groups,
                                        q.oc, &kn, &st, &dl, &pd, r.bias, !r.per_channel,
                                        !r.per_channel, r.kzp, r.pad, idt, wdt, DT_INT8,
                                        DT_INT32);
        };
        ASSERT_TRUE(run(c)) << r.what;
        std::vector<bool> used;
        std::vector<int64_t> want = sums3d(q, x, w, &used, zp, padv);
        const size_t plane = (size_t)q.oh() * q.ow();
        for (size_t i = 0; i < want.size(); i++) {
            // The sum is brought to the accumulator type first, and the bias is then added in
            // INT32. No row reaches the limits: at most 2 x 48 x 9 = 864 products, each below 255
            // x 275, stay under 61 million.
            int64_t v = sat(want[i], acc);
            // Also runs for planes no tap reached, where the sum is 0, so the result there is the
            // bias alone.
            if (r.bias) v = sat(v + bias[(i / plane) % q.oc], DT_INT32);
            want[i] = v;
        }
        expect_values(c, want, r.what);
    }
}

TEST_F(Conv3dInt8, DepthDilationIsRefused) {
    const c3_shape q = {3, 1, 4, 4, 4, 3, 1, 2, 3, 3, 1, 1, 1, 0, 0, 1, 1, 1, 1};
    Case c;
    // The input is the one tensor provided, and no output is declared, since the kernel is
    // expected to exit at the dilation check. The element count omits n because n is 1.
    c.inputs = {int_input(kIn, {q.id * q.n, q.ic, q.H, q.W}, DT_INT8,
                          ints((size_t)q.id * q.ic * q.H * q.W, 1, -5, 5))};
    c.kernel = [&] {
        const int shape[5] = {q.id, q.n, q.ic, q.H, q.W};
        const int kn[3] = {q.kd, q.kh, q.kw}, st[3] = {1, 1, 1}, dl[3] = {2, 1, 1};
        const int pd[6] = {0, 0, 1, 1, 1, 1};
        nodechip_conv3d_quant_local(kIn, kW, kBias, kKzp, kPad, kBuf, kOut, &shape, 1, q.oc, &kn,
                                    &st, &dl, &pd, 0, 1, 1, 0, 0, DT_INT8, DT_INT8, DT_INT8,
                                    DT_INT32);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_conv3d_quant_local",
                                    "nodechip_conv3d_quant_local", "[0-9]+", "dilation[0] == 1")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_conv3d_local_test
