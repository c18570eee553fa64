// The group and layer normalisation local kernels on the local-kernel road:
// every axis and group arrangement against a double-precision reference,
// the mean and rstd copies, the buffer sizes, the steps the reductions take
// and the refusals of a group count below 1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_norm.h"
#include "sfu_fields.h"

namespace host_local_layer_group_norm_local_test {

namespace {

using namespace qk_local_test;

const char *const kPath = "firmware_core/src/local_layer/nodechip_group_norm_local";
constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x8000), kW = L(0, 0x10000);
constexpr local_addr_t kB = L(0, 0x14000), kMean = L(0, 0x18000), kRstd = L(0, 0x19000);
constexpr local_addr_t kBuf = L(0, 0x1a000);

struct Shape5 {
    int n, c, d, h, w;
    int count() const { return n * c * d * h * w; }
    dim4 tile() const { return {n * d, c, h, w}; }
    // Element (n, c, d, h, w) of the tile, batch d x N + n.
    size_t at(int ni, int ci, int di, int hi, int wi) const {
        return ((((size_t)di * n + ni) * c + ci) * h + hi) * w + wi;
    }
};

// f(n, c, d, h, w) for every element.
template <typename F>
void for_each(const Shape5 &s, F f) {
    for (int ni = 0; ni < s.n; ni++)
        for (int ci = 0; ci < s.c; ci++)
            for (int di = 0; di < s.d; di++)
                for (int hi = 0; hi < s.h; hi++)
                    for (int wi = 0; wi < s.w; wi++) f(ni, ci, di, hi, wi);
}

// Bytes per lane of an aligned tensor.
int aligned_bytes(int n, int c, int h, int w, int es) {
    const int eu = 64 / es;
    return n * ((c + 63) / 64) * ((h * w + eu - 1) / eu * eu) * es;
}

struct Row {
    int mode;  // 0 group, 1 layer
    Shape5 s;
    int axis, groups, affine;
    data_type_t dt;
    bool need;  // need_mean and need_rstd (layer mode)
};

// The statistics key of an element: the normalised axes are summed over.
struct Stats {
    std::vector<double> mean, rstd;  // per element of the tile
};

Stats reference_stats(const Row &r, const std::vector<double> &x, double eps) {
    const Shape5 &s = r.s;
    // key(n, c, d, h) identifying the group of an element.
    auto key = [&](int ni, int ci, int di, int hi) -> long {
        if (r.mode == 0) return (long)ni * r.groups + ci / (s.c / r.groups);
        switch (r.axis) {
        case 1: return ni;
        case 2: return (long)ni * s.c + ci;
        case 3: return ((long)ni * s.c + ci) * s.d + di;
        default: return (((long)ni * s.c + ci) * s.d + di) * s.h + hi;
        }
    };
    const long keys = (long)s.n * s.c * s.d * s.h;
    std::vector<double> sum(keys, 0), sq(keys, 0), cnt(keys, 0);
    Stats st{std::vector<double>(x.size()), std::vector<double>(x.size())};
    // Three walks: sums, squared deviations, then the statistics per element.
    for (int pass = 0; pass < 3; pass++)
        for_each(s, [&](int ni, int ci, int di, int hi, int wi) {
            const long k = key(ni, ci, di, hi);
            const size_t i = s.at(ni, ci, di, hi, wi);
            if (pass == 0) {
                sum[k] += x[i];
                cnt[k] += 1;
            } else if (pass == 1) {
                const double m = sum[k] / cnt[k];
                sq[k] += (x[i] - m) * (x[i] - m);
            } else {
                st.mean[i] = sum[k] / cnt[k];
                st.rstd[i] = 1.0 / std::sqrt(sq[k] / cnt[k] + eps);
            }
        });
    return st;
}

// Weight and bias values of the case, and the tensors that hold them.
struct Affine {
    std::vector<float> wt, bs;
    Tensor wt_t, bs_t;
    // The weight or bias of an element.
    double of(const std::vector<float> &v, const Row &r, int ci, int di, int hi, int wi) const {
        const Shape5 &s = r.s;
        if (r.mode == 0) return v[ci];
        switch (r.axis) {
        case 1: return v[(((size_t)di * s.c + ci) * s.h + hi) * s.w + wi];  // (d, c, h, w)
        case 2: return v[((size_t)di * s.h + hi) * s.w + wi];
        case 3: return v[(size_t)hi * s.w + wi];
        default: return v[wi];
        }
    }
};

Affine affine_of(const Row &r) {
    const Shape5 &s = r.s;
    Affine a;
    dim4 shape;
    bool compact = true;
    if (r.mode == 0) {
        shape = {1, s.c, 1, 1};
    } else if (r.axis == 1) {
        shape = {s.d, s.c, s.h, s.w};
    } else {
        const int len = r.axis == 2 ? s.d * s.h * s.w : r.axis == 3 ? s.h * s.w : s.w;
        shape = {1, 1, 1, len};
        compact = false;
    }
    const size_t count = (size_t)shape.n * shape.c * shape.h * shape.w;
    a.wt = pseudo_values(count, 0.5f, 2.0f, 21);
    a.bs = pseudo_values(count, -1.0f, 1.0f, 23);
    for (float &v : a.wt) v = round_to(v, r.dt);
    for (float &v : a.bs) v = round_to(v, r.dt);
    a.wt_t = fp_input(kW, shape, r.dt, a.wt, compact);
    a.bs_t = fp_input(kB, shape, r.dt, a.bs, compact);
    return a;
}

Case norm_case(const Row &r, const std::vector<float> &x, const Affine &a, float eps) {
    const Shape5 s = r.s;
    const dim4 red = r.axis == 4 ? dim4{s.n * s.d, s.c, s.h, 1} : dim4{s.n * s.d, s.c, 1, 1};
    Case c{{fp_input(kIn, s.tile(), r.dt, x), a.wt_t, a.bs_t}, {output(kOut, s.tile(), r.dt)}};
    if (r.need) {
        c.outputs.push_back(output(kMean, red, r.dt));
        c.outputs.push_back(output(kRstd, red, r.dt));
    }
    c.work = {{0x1a000, 0x40000}, {0, 0x8000}};  // the input's line tails may be zeroed
    c.record = true;
    c.kernel = [=] {
        const int shape[5] = {s.n, s.c, s.d, s.h, s.w};
        if (r.mode == 0)
            nodechip_group_norm_local(kIn, kOut, kW, kB, kBuf, shape, eps, r.groups, r.affine,
                                      r.dt);
        else
            nodechip_layer_norm_local(kIn, kOut, kW, kB, kMean, kRstd, eps, kBuf, shape, r.axis,
                                      r.affine, r.need, r.need, r.dt);
    };
    return c;
}

TEST_F(LocalRoad, GroupAndLayerNormMatchTheReference) {
    const std::vector<Row> rows = {
        {0, {2, 32, 1, 5, 5}, 1, 32, 3, DT_FP32, false},   // instance normalisation
        {0, {1, 96, 1, 3, 3}, 1, 3, 1, DT_FP32, false},    // group size divides 64
        {0, {2, 128, 1, 2, 3}, 1, 2, 2, DT_FP32, false},   // group size a multiple of 64
        {0, {2, 48, 1, 2, 2}, 1, 4, 3, DT_FP32, false},    // neither: per batch and group
        {0, {1, 16, 2, 2, 3}, 1, 4, 3, DT_FP32, false},    // d slices gathered
        {1, {1, 128, 1, 2, 2}, 1, 1, 3, DT_FP32, true},    // separate mean and rstd
        {1, {2, 10, 1, 3, 3}, 1, 1, 3, DT_FP32, true},     // mean and rstd in place
        {1, {2, 20, 3, 2, 2}, 2, 1, 3, DT_FP32, true},     // replicated three times
        {1, {2, 70, 2, 3, 4}, 3, 1, 3, DT_FP32, true},
        {1, {1, 10, 2, 3, 5}, 4, 1, 3, DT_FP32, true},
        {1, {1, 40, 1, 4, 4}, 3, 1, 3, DT_FP16, true},
        {1, {1, 20, 2, 2, 3}, 1, 1, 1, DT_FP16, true},
    };
    const float eps = 1e-5f;
    for (const Row &r : rows) {
        const Shape5 &s = r.s;
        const std::vector<float> x = pseudo_values(s.count(), -3.0f, 5.0f, 17);
        std::vector<double> xd(x.size());
        for (size_t i = 0; i < x.size(); i++) xd[i] = round_to(x[i], r.dt);
        const Affine a = affine_of(r);
        Case c = norm_case(r, x, a, eps);
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        if (r.dt == DT_FP16) {
            // The reciprocal square root runs on FP32 copies.
            int sfu = 0;
            for (const Cmd &cmd : c.cmds) {
                if (cmd.f(BD_FUNC_F) != BD_SFU) continue;
                sfu++;
                EXPECT_EQ(cmd.f(SFU_A_PREC), (uint64_t)FP32);
            }
            EXPECT_GT(sfu, 0);
        }
        const Stats st = reference_stats(r, xd, eps);
        const double tol = r.dt == DT_FP32 ? 1e-5 : 1e-2;
        const std::string what = "mode " + std::to_string(r.mode) + " c " +
                                 std::to_string(s.c) + " axis " + std::to_string(r.axis);
        size_t bad = 0, first_bad = 0;
        for_each(s, [&](int ni, int ci, int di, int hi, int wi) {
            const size_t i = s.at(ni, ci, di, hi, wi);
            double want = (xd[i] - st.mean[i]) * st.rstd[i];
            if (r.affine & 1) want *= a.of(a.wt, r, ci, di, hi, wi);
            if (r.affine & 2) want += a.of(a.bs, r, ci, di, hi, wi);
            if (std::fabs(fp_at(c.out(0), i) - want) > tol * std::max(1.0, std::fabs(want)))
                if (bad++ == 0) first_bad = i;
        });
        ASSERT_EQ(bad, 0u) << what << " first at " << first_bad;
        if (!r.need) continue;
        // Mean and rstd: one value per (batch, channel) or (batch, channel, h).
        const int hs = r.axis == 4 ? s.h : 1;
        for (int ni = 0; ni < s.n; ni++)
            for (int ci = 0; ci < s.c; ci++)
                for (int di = 0; di < s.d; di++)
                    for (int hi = 0; hi < hs; hi++) {
                        const size_t i = s.at(ni, ci, di, hi, 0);
                        const size_t k = (((size_t)di * s.n + ni) * s.c + ci) * hs + hi;
                        ASSERT_NEAR(fp_at(c.out(1), k), st.mean[i],
                                    tol * std::max(1.0, std::fabs(st.mean[i])))
                            << what << " mean " << k;
                        ASSERT_NEAR(fp_at(c.out(2), k), st.rstd[i],
                                    tol * std::max(1.0, std::fabs(st.rstd[i])))
                            << what << " rstd " << k;
                    }
    }
}

TEST_F(LocalRoad, GroupNormStepsOfTheReductions) {
    // Instance normalisation takes no convolution; 25 positions are not a
    // multiple of 16, so the tail of each channel's second line is zeroed
    // in the input before the first pooling.
    const Row r = {0, {1, 32, 1, 5, 5}, 1, 32, 0, DT_FP32, false};
    const std::vector<float> x = pseudo_values(r.s.count(), -1.0f, 1.0f, 3);
    Case c = norm_case(r, x, affine_of(r), 1e-5f);
    ASSERT_TRUE(run(c));
    size_t first_pool = c.cmds.size();
    for (size_t i = 0; i < c.cmds.size(); i++) {
        EXPECT_NE(c.cmds[i].f(BD_FUNC_F), (uint64_t)BD_CONV) << i;
        if (c.cmds[i].f(BD_FUNC_F) == BD_PD && first_pool == c.cmds.size()) first_pool = i;
    }
    ASSERT_GE(first_pool, 1u);
    ASSERT_LT(first_pool, c.cmds.size());
    EXPECT_EQ((uint32_t)c.cmds[first_pool - 1].f(AR_R_ADDR), kIn + 25 * 4);

    // With 4 groups the group sums are convolutions.
    const Row g = {0, {1, 32, 1, 5, 5}, 1, 4, 0, DT_FP32, false};
    Case c2 = norm_case(g, x, affine_of(g), 1e-5f);
    ASSERT_TRUE(run(c2));
    int convs = 0;
    for (const Cmd &cmd : c2.cmds) convs += cmd.f(BD_FUNC_F) == BD_CONV;
    EXPECT_EQ(convs, 2 * 4);  // mean and variance, one per group position
}

TEST(GroupNormBufferSize, FollowsTheFormula) {
    struct SizeRow {
        int shape[5];
        int axis, groups, need_mean, need_rstd;
        data_type_t dt;
        int mode;
    };
    const std::vector<SizeRow> rows = {
        {{1, 128, 1, 2, 2}, 1, 1, 1, 1, DT_FP32, 1},  // separate: both reduced areas
        {{2, 10, 1, 3, 3}, 1, 1, 1, 1, DT_FP32, 1},   // neither
        {{2, 10, 1, 3, 3}, 1, 1, 0, 1, DT_FP32, 1},   // the mean's
        {{2, 20, 3, 2, 2}, 2, 1, 1, 1, DT_FP16, 1},   // d > 1 with axis 2: separate
        {{1, 10, 2, 3, 5}, 4, 1, 1, 0, DT_FP16, 1},
        {{2, 32, 1, 5, 5}, 1, 8, 0, 0, DT_FP32, 0},
    };
    for (const SizeRow &r : rows) {
        const int n = r.shape[0], c = r.shape[1], d = r.shape[2], h = r.shape[3], w = r.shape[4];
        const int es = r.dt == DT_FP32 ? 4 : 2;
        const int full = (4 / es) * aligned_bytes(n * d, c, h, w, es);
        const bool separate = (r.axis <= 1 && (c > 64 || d > 1)) || (r.axis == 2 && d > 1);
        const int reduced =
            r.axis == 4 ? aligned_bytes(n * d, c, h, 1, es) : aligned_bytes(n * d, c, 1, 1, es);
        const int want = full + (separate || !r.need_mean ? reduced : 0) +
                         (separate || !r.need_rstd ? reduced : 0);
        const int got =
            r.mode == 0
                ? nodechip_group_norm_local_buffer_size(r.shape, r.groups, 3, r.dt, 1e-5f)
                : nodechip_layer_norm_local_buffer_size(r.shape, r.axis, 3, r.need_mean,
                                                        r.need_rstd, r.dt, 1e-5f);
        EXPECT_EQ(got, want) << c << " axis " << r.axis;
    }
    // The layer case of axis 1, c = 128 with both copies: the tile, 2 lines
    // of 16 FP32 per lane, and both reduced areas of the same size.
    const int s[5] = {1, 128, 1, 2, 2};
    EXPECT_EQ(nodechip_layer_norm_local_buffer_size(s, 1, 3, 1, 1, DT_FP32, 1e-5f), 3 * 128);
}

TEST_F(LocalRoad, GroupCountZeroIsRefusedBeforeAnyDivision) {
    const int shape[5] = {1, 8, 1, 2, 2};
    Case c;
    c.kernel = [&] {
        nodechip_group_norm_local(kIn, kOut, kW, kB, kBuf, shape, 1e-5f, 0, 0, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "general_group_norm_local", "825", "group_num > 0")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run(c)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "general_group_norm_local", "825", "group_num > 0",
                                   "none.")
                    .substr(1));
}

TEST(GroupNormBufferSizeDeath, GroupCountZero) {
    const int shape[5] = {1, 8, 1, 2, 2};
    EXPECT_EXIT(QK_DEATH(nodechip_group_norm_local_buffer_size(shape, 0, 0, DT_FP32, 1e-5f)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "general_group_norm_local_buffer_size", "746",
                                    "group_num > 0"));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                         nodechip_group_norm_local_buffer_size(shape, -2, 0, DT_FP32, 1e-5f)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "general_group_norm_local_buffer_size", "746",
                                   "group_num > 0", "none."));
    // A 4-bit type with the switch off: refused, not divided by its size.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                         nodechip_group_norm_local_buffer_size(shape, 2, 0, DT_INT4, 1e-5f)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "general_group_norm_local_buffer_size", "[0-9]+",
                                   "tpu_data_type_size(dtype) > 0", "none."));
}

}  // namespace

}  // namespace host_local_layer_group_norm_local_test
