// The transposed-convolution tiles on the local-kernel road against a plain
// reference: the input with stride - 1 zeros inserted, the kernel rotated by
// 180 degrees and a stride-1 convolution with the given pads; the form each
// tile takes (depthwise or one convolution per group and batch item), the
// moved groups, and ReLU with the limit. Data are small integers, so every
// sum is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base_def.h"
#include "host/local_layer/local_conv_ref.h"
#include "nodechip_deconv_local.h"

namespace {

using namespace qk_local_test;

constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x38000);

// n, ic, H, W, oc, groups, kh, kw, stride h, w, dilation h, w; pads of the
// equivalent convolution top, bottom, left, right.
struct deconv_shape {
    int n, ic, H, W, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    int oh() const { return pt + pb + sh * (H - 1) - dh * (kh - 1) + 1; }
    int ow() const { return pl + pr + sw * (W - 1) - dw * (kw - 1) + 1; }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t out_count() const { return (size_t)n * oc * oh() * ow(); }
};

// Sum of the rotated kernel over the zero-inserted input: x (n, ic, H, W),
// w (oc, ic_g, kh, kw); output (n, oc, oh, ow).
std::vector<int64_t> deconv_sums(const deconv_shape &q, const std::vector<int64_t> &x,
                                 const std::vector<int64_t> &w) {
    std::vector<int64_t> y(q.out_count(), 0);
    const int OH = q.oh(), OW = q.ow();
    auto at = [&](int b, int c, int r, int s) -> int64_t {  // the zero-inserted input
        if (r < 0 || s < 0 || r % q.sh || s % q.sw || r / q.sh >= q.H || s / q.sw >= q.W) return 0;
        return x[(((size_t)b * q.ic + c) * q.H + r / q.sh) * q.W + s / q.sw];
    };
    for (int b = 0; b < q.n; b++)
        for (int o = 0; o < q.oc; o++)
            for (int r = 0; r < OH; r++)
                for (int s = 0; s < OW; s++) {
                    int64_t acc = 0;
                    const int g = o / q.oc_g();
                    for (int i = 0; i < q.ic_g(); i++)
                        for (int ky = 0; ky < q.kh; ky++)
                            for (int kx = 0; kx < q.kw; kx++)
                                acc += at(b, g * q.ic_g() + i, r + ky * q.dh - q.pt,
                                          s + kx * q.dw - q.pl) *
                                       w[(((size_t)o * q.ic_g() + i) * q.kh + q.kh - 1 - ky) *
                                             q.kw +
                                         q.kw - 1 - kx];
                    y[(((size_t)b * q.oc + o) * OH + r) * OW + s] = acc;
                }
    return y;
}

// The weights with output channels across lanes from lane 0, kh x kw x icA
// elements each (depthwise: kh x kw per channel).
Tensor weights(const deconv_shape &q, const std::vector<int64_t> &w, data_type_t dt) {
    const int K = weight_channels(q.ic_g(), dt) * q.kh * q.kw;
    std::vector<int64_t> laid((size_t)q.oc * K, 0);
    for (int o = 0; o < q.oc; o++)
        for (int i = 0; i < q.ic_g(); i++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++)
                    laid[(size_t)o * K + weight_index(i, ky, kx, q.kh, q.kw, dt)] =
                        w[(((size_t)o * q.ic_g() + i) * q.kh + ky) * q.kw + kx];
    if (tpu_is_data_type_fp(dt))
        return fp_input(kW, {1, q.oc, 1, K}, dt, std::vector<float>(laid.begin(), laid.end()),
                        true);
    return int_input(kW, {1, q.oc, 1, K}, dt, laid, true);
}

// The recorded commands of one family.
size_t count_family(const Case &c, uint64_t family) {
    size_t n = 0;
    for (const Cmd &cmd : c.cmds) n += cmd.f(BD_FUNC_F) == family;
    return n;
}

// ---- float ---------------------------------------------------------------------------------

struct float_tile {
    deconv_shape q;
    data_type_t idt, odt;
    std::vector<int64_t> x, w, bias;
    bool relu = true;
    float limit = 6.0f;
    Case c;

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
            float v = round_to((float)(s[i] + bias[(i / plane) % q.oc]), odt);
            if (relu) v = std::max(v, 0.0f);
            if (relu && limit > 0) v = std::min(v, round_to(limit, odt));
            y[i] = v;
        }
        return y;
    }
};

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
    const deconv_shape dw8 = {2, 8, 4, 5, 8, 8, 3, 2, 2, 1, 1, 2, 1, 1, 2, 0};
    const deconv_shape one = {2, 1, 4, 5, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 2, 2};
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
        EXPECT_EQ(t.c.bd_commands, r.convs + r.depthwise + r.moves + (r.relu ? 2 : 0)) << r.what;
        expect_floats(t.c, t.want(), r.what);
    }
}

}  // namespace
