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

namespace {

using namespace qk_local_test;

constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x34000);

// depth, n, ic, H, W, oc, groups; kernel, stride (depth, h, w); pads front,
// back, top, bottom, left, right. Dilation 1.
struct c3_shape {
    int id, n, ic, H, W, oc, groups;
    int kd, kh, kw, sd, sh, sw;
    int pf, pbk, pt, pb, pl, pr;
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
                            const std::vector<int64_t> &w, std::vector<bool> *used) {
    const int OD = q.od(), OH = q.oh(), OW = q.ow();
    std::vector<int64_t> y(q.out_count(), 0);
    used->assign((size_t)OD * q.n, false);
    for (int l = 0; l < OD; l++)
        for (int b = 0; b < q.n; b++)
            for (int o = 0; o < q.oc; o++) {
                const int g = o / q.oc_g();
                for (int r = 0; r < OH; r++)
                    for (int s = 0; s < OW; s++) {
                        int64_t acc = 0;
                        for (int t = 0; t < q.kd; t++) {
                            const int z = l * q.sd + t - q.pf;
                            if (z < 0 || z >= q.id) continue;
                            (*used)[(size_t)l * q.n + b] = true;
                            for (int i = 0; i < q.ic_g(); i++)
                                for (int ky = 0; ky < q.kh; ky++)
                                    for (int kx = 0; kx < q.kw; kx++) {
                                        const int yy = r * q.sh + ky - q.pt;
                                        const int xx = s * q.sw + kx - q.pl;
                                        if (yy < 0 || yy >= q.H || xx < 0 || xx >= q.W) continue;
                                        const int ci = g * q.ic_g() + i;
                                        acc += x[((((size_t)z * q.n + b) * q.ic + ci) * q.H +
                                                  yy) *
                                                     q.W +
                                                 xx] *
                                               w[((((size_t)t * q.oc + o) * q.ic_g() + i) * q.kh +
                                                  ky) *
                                                     q.kw +
                                                 kx];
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
    const int K = weight_channels(q.ic_g(), dt) * q.kh * q.kw;
    std::vector<int64_t> laid((size_t)q.oc * q.kd * K, 0);
    for (int t = 0; t < q.kd; t++)
        for (int o = 0; o < q.oc; o++)
            for (int i = 0; i < q.ic_g(); i++)
                for (int ky = 0; ky < q.kh; ky++)
                    for (int kx = 0; kx < q.kw; kx++)
                        laid[((size_t)o * q.kd + t) * K + weight_index(i, ky, kx, q.kh, q.kw, dt)] =
                            w[((((size_t)t * q.oc + o) * q.ic_g() + i) * q.kh + ky) * q.kw + kx];
    if (tpu_is_data_type_fp(dt))
        return fp_input(kW, {1, q.oc, 1, q.kd * K}, dt,
                        std::vector<float>(laid.begin(), laid.end()), true);
    return int_input(kW, {1, q.oc, 1, q.kd * K}, dt, laid, true);
}

size_t count_family(const Case &c, uint64_t family, uint64_t eu = ~0ull) {
    size_t n = 0;
    for (const Cmd &cmd : c.cmds)
        n += cmd.f(BD_FUNC_F) == family && (eu == ~0ull || cmd.f(BD_EU_TYPE) == eu);
    return n;
}

// ---- float ---------------------------------------------------------------------------------

struct float_tile {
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
        c.inputs = {fp_input(kIn, {q.id * q.n, q.ic, q.H, q.W}, idt,
                             std::vector<float>(x.begin(), x.end())),
                    weights3d(q, w, idt),
                    fp_input(kBias, {1, q.oc, 1, 1}, DT_FP32,
                             std::vector<float>(bias.begin(), bias.end()), true)};
        c.outputs = {output(kOut, {q.od() * q.n, q.oc, q.oh(), q.ow()}, odt)};
        c.work = {{0x34000, 0x40000}};
        c.record = true;
        c.kernel = [this] { call(); };
    }
    void call() {
        const int shape[5] = {q.id, q.n, q.ic, q.H, q.W};
        const int kn[3] = {q.kd, q.kh, q.kw}, st[3] = {q.sd, q.sh, q.sw};
        const int dl[3] = {dilation_d, 1, 1};
        const int pd[6] = {q.pf, q.pbk, q.pt, q.pb, q.pl, q.pr};
        nodechip_conv3d_float_local(kIn, kW, kBias, kBuf, kOut, &shape, limit, q.groups, q.oc,
                                    &kn, &st, &dl, &pd, 1, relu, idt, odt);
    }
    std::vector<float> want() const {
        std::vector<bool> used;
        const std::vector<int64_t> s = sums3d(q, x, w, &used);
        const size_t plane = (size_t)q.oh() * q.ow();
        std::vector<float> y(s.size());
        for (size_t i = 0; i < s.size(); i++) {
            const bool any = used[i / (plane * q.oc)];
            float v = any ? round_to((float)(s[i] + bias[(i / plane) % q.oc]), odt) : 0.0f;
            if (relu) v = std::max(v, 0.0f);
            if (limit > 0) v = std::min(v, round_to(limit, odt));
            y[i] = v;
        }
        return y;
    }
};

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
    const c3_shape kd1 = {3, 2, 4, 5, 5, 3, 1, 1, 3, 3, 1, 1, 1, 0, 0, 1, 1, 1, 1};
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
    const c3_shape q = {3, 1, 4, 4, 4, 3, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    float_tile t(q, DT_FP32, DT_FP32, 9);
    t.relu = false;
    t.limit = 0.0f;
    ASSERT_TRUE(run(t.c));
    // Output depth 0: taps 1 and 2; the first carries the bias and writes.
    std::vector<const Cmd *> convs;
    for (const Cmd &cmd : t.c.cmds)
        if (cmd.f(BD_FUNC_F) == (uint64_t)BD_CONV) convs.push_back(&cmd);
    ASSERT_EQ(convs.size(), 7u);
    EXPECT_EQ(convs[0]->f(CONV_BIAS_IS_CONST), 0u);
    EXPECT_EQ(convs[0]->f(CONV_RESULT_ADD), 0u);
    EXPECT_EQ(convs[1]->f(CONV_BIAS_IS_CONST), 1u);
    EXPECT_EQ(convs[1]->f(CONV_RESULT_ADD), 1u);
    expect_floats(t.c, t.want(), "bias with the first used tap");
}

TEST_F(Conv3dFloat, DepthDilationIsRefused) {
    const c3_shape q = {3, 1, 4, 4, 4, 3, 1, 2, 3, 3, 1, 1, 1, 0, 0, 1, 1, 1, 1};
    float_tile t(q, DT_FP32, DT_FP32, 9);
    t.dilation_d = 2;
    EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_conv3d_float_local",
                                    "nodechip_conv3d_float_local", "[0-9]+", "dilation[0] == 1")
                    .substr(1));
}

}  // namespace
