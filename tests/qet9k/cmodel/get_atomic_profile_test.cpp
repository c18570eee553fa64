// Per-instruction cycle estimates.
#include "get_atomic_profile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "common/shared_library.h"

namespace qet9k_cmodel_get_atomic_profile_test {

namespace {

constexpr const char *kPath = "qet9k/cmodel/src/get_atomic_profile";
constexpr const char *kBaseDefPath = "qet9k/cmodel/../spec/include/base_def";
constexpr int kLane1 = 1 << 18;

// ---- plain reference helpers --------------------------------------------------

int64_t lanes(int64_t c, int64_t addr) { return (c + (addr >> 18) + 63) / 64; }
int64_t cdiv(int64_t x, int64_t y) { return (x + y - 1) / y; }
// Elements per lane per cycle for PREC 0..5.
int64_t eu(int prec) { return prec == 0 ? 64 : (prec == 2 || prec == 4) ? 16 : 32; }
int elem_bytes(int prec) {
    if (prec == 0 || prec == 6) return 1;
    if (prec == 1 || prec == 3 || prec == 5) return 2;
    return 4;
}
double eff(double work, double cycles) { return work * 0.000001 * 1000 / cycles; }

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// ---- record and interface ------------------------------------------------------

TEST(ProfileRecord, LayoutIsSixtyFourBytes) {
    EXPECT_EQ(sizeof(atomic_profile_t), 64u);
    EXPECT_EQ(offsetof(atomic_profile_t, cycles), 0u);
    EXPECT_EQ(offsetof(atomic_profile_t, bytes), 8u);
    EXPECT_EQ(offsetof(atomic_profile_t, kind), 16u);
    EXPECT_EQ(offsetof(atomic_profile_t, format1), 20u);
    EXPECT_EQ(offsetof(atomic_profile_t, format2), 24u);
    EXPECT_EQ(offsetof(atomic_profile_t, efficiency), 48u);
    EXPECT_EQ(offsetof(atomic_profile_t, flag), 56u);
}

// The shared library sits one folder above the test executables.
TEST(ProfileRecord, AllEstimatesAreExportedCNames) {
    const char *names[] = {
        "atomic_fused_linear_get_profile", "atomic_fused_cmp_get_profile",
        "atomic_sfu_get_profile", "atomic_mm_get_profile", "atomic_mm2_get_profile",
        "atomic_vec_corr_get_profile", "atomic_ar_get_profile",
        "atomic_pool_depthwise_get_profile", "atomic_rqdq_get_profile",
        "atomic_cw_trans_get_profile", "atomic_conv_get_profile", "atomic_sg_get_profile",
        "atomic_sgl_get_profile", "atomic_lane_bc_get_profile", "atomic_static_bc_get_profile",
        "atomic_dis_bc_get_profile", "atomic_gdma_tensor_get_profile",
        "atomic_gdma_matrix_get_profile", "atomic_gdma_constant_get_profile",
        "atomic_gdma_general_get_profile", "atomic_gdma_cw_trans_get_profile",
        "atomic_gdma_masked_sel_get_profile", "atomic_gdma_nonzero_get_profile",
        "atomic_gdma_broadcast_get_profile", "atomic_gdma_gather_get_profile",
        "atomic_gdma_scatter_get_profile", "atomic_gdma_get_profile",
    };
    ASSERT_EQ(std::size(names), 27u);
    std::string lib = qk_test::shared_library_path();
    void *h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *name : names) EXPECT_NE(dlsym(h, name), nullptr) << name;
    // Left open: unloading would run the library's exit handlers twice over.
}

// ---- tensor-engine estimates ----------------------------------------------------

struct TeCase {
    std::string what;
    atomic_profile_t got;
    int64_t cycles;
    double work;
};

void check_te(const std::vector<TeCase> &cases) {
    for (const TeCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.cycles, (uint64_t)c.cycles);
        EXPECT_DOUBLE_EQ(c.got.efficiency, eff(c.work, (double)c.cycles));
        EXPECT_EQ(c.got.bytes, 0u);
        EXPECT_EQ(c.got.kind, 0u);
        EXPECT_EQ(c.got.format1, 0u);
        EXPECT_EQ(c.got.format2, 0u);
        EXPECT_EQ(c.got.flag, 0u);
        EXPECT_TRUE(all_zero(c.got.reserved0, sizeof(c.got.reserved0)));
        EXPECT_TRUE(all_zero(c.got.reserved1, sizeof(c.got.reserved1)));
    }
}

std::string tag(const char *fn, std::initializer_list<int64_t> args) {
    std::string s = fn;
    for (int64_t a : args) s += " " + std::to_string(a);
    return s;
}

const int kShapes[][4] = {{1, 64, 1, 32}, {2, 100, 7, 9}, {3, 130, 5, 33}};
const int kAddrs[] = {0, kLane1, (37 << 18) | 0x40};

TEST(TensorEstimates, EdgeCasesOfTheTimingModel) {
    atomic_profile_t r = atomic_fused_linear_get_profile(1, 64, 1, 32, 1, 0);
    EXPECT_EQ(r.cycles, 1u);
    EXPECT_DOUBLE_EQ(r.efficiency, 4.096);
    r = atomic_fused_linear_get_profile(1, 64, 1, 32, 1, kLane1);
    EXPECT_EQ(r.cycles, 2u);
    EXPECT_DOUBLE_EQ(r.efficiency, 2.048);
    EXPECT_EQ(atomic_sg_get_profile(0, 64, 4, 0, 0, 0, 0).cycles, 1u);

    // n 1, c 64, h 1, w 16, FP32, all groups on with mode 0 and stride w.
    auto ar = [](int op, int res_addr, int div_iter) {
        return atomic_ar_get_profile(1, 64, 1, 16, 16, 0, 1, 16, 0, 1, 16, 0, 1, 0, 0x1000,
                                     res_addr, 2, 2, 2, div_iter, op);
    };
    EXPECT_EQ(ar(0, 0x2000, 0).cycles, 2u);
    EXPECT_EQ(ar(0, 0, 0).cycles, 4u);
    EXPECT_EQ(ar(12, 0x2000, 3).cycles, 31u);
    EXPECT_EQ(ar(12, 0, 3).cycles, 31u);
}

TEST(TensorEstimates, MatchThePlainFormulas) {
    std::vector<TeCase> cases;
    for (const auto &s : kShapes) {
        const int n = s[0], c = s[1], h = s[2], w = s[3];
        const int64_t nchw = (int64_t)n * c * h * w;
        for (int a : kAddrs) {
            for (int prec : {1, 2, 5}) {
                int64_t e = prec == 2 ? 16 : 32;
                cases.push_back({tag("fused_linear", {n, c, h, w, prec, a}),
                                 atomic_fused_linear_get_profile(n, c, h, w, prec, a),
                                 n * lanes(c, a) * cdiv(h * w, e), 2.0 * nchw});
            }
            for (int prec = 0; prec <= 5; prec++)
                cases.push_back({tag("fused_cmp", {n, c, h, w, prec, a}),
                                 atomic_fused_cmp_get_profile(n, c, h, w, prec, a),
                                 lanes(c, a) * 2 * n * cdiv(h * w, eu(prec)), (double)nchw});
            for (int op : {12, 13, 15, 17})
                for (int prec : {1, 2, 3, 4, 5}) {
                    int64_t k = op <= 13 ? 5 : op == 15 ? 1 : 30;
                    int64_t e = (prec == 2 || prec == 4) ? 16 : 32;
                    cases.push_back({tag("sfu", {n, c, h, w, op, prec, a}),
                                     atomic_sfu_get_profile(n, c, h, w, op, prec, 5, a),
                                     k * n * lanes(c, a) * cdiv(h * w, e), (double)nchw});
                }
            for (int p6 : {0, 2, 4})
                for (int p7 : {1, 3, 5})
                    for (int p8 : {0, 1, 2}) {
                        int64_t e = std::min({eu(p6), eu(p7), eu(p8)});
                        cases.push_back({tag("vec_corr", {n, c, h, w, a, p6, p7, p8}),
                                         atomic_vec_corr_get_profile(n, c, h, w, a, p6, p7, p8),
                                         n * lanes(c, a) * cdiv(h * w, e), (double)nchw});
                    }
            for (int prec = 0; prec <= 5; prec++)
                for (int kind = 0; kind <= 1; kind++) {
                    int64_t x = kind == 0 ? w : c;
                    cases.push_back({tag("cw_trans", {n, c, h, w, prec, kind}),
                                     atomic_cw_trans_get_profile(n, c, h, w, prec, kind),
                                     (int64_t)h * n * cdiv(x, eu(prec)), (double)h * n * x});
                }
            for (int prec = 0; prec <= 5; prec++) {
                cases.push_back({tag("sgl", {n, c, h, w, prec, a}),
                                 atomic_sgl_get_profile(n, c, h, w, 0, prec, a),
                                 cdiv(h, eu(prec)) * lanes(c, a) * 2 * w * n,
                                 (double)c * n * w * h});
                for (int src : {a, a + 0x4000}) {
                    int64_t twice = (src >> 14) == (a >> 14) ? 2 : 1;
                    cases.push_back({tag("lane_bc", {n, c, h, w, prec, src, a}),
                                     atomic_lane_bc_get_profile(n, c, 77, h, w, prec, src, a),
                                     n * lanes(c, a) * cdiv(h * w, eu(prec)) * twice,
                                     77.0 * n * h * w});
                }
                cases.push_back({tag("static_bc", {c, w, prec}),
                                 atomic_static_bc_get_profile(c, w, prec), cdiv(w, eu(prec)),
                                 (double)w * c});
                cases.push_back({tag("dis_bc", {w, prec}), atomic_dis_bc_get_profile(w, prec),
                                 cdiv(w, eu(prec)), (double)w});
            }
            for (int src : {a, a ^ 0x4000, a + 0x40}) {
                int64_t twice = (a >> 14) == (src >> 14) ? 2 : 1;
                cases.push_back({tag("rqdq", {src, a, n, c, h, w}),
                                 atomic_rqdq_get_profile(src, 9, a, n, c, h, w),
                                 n * cdiv(h * w, 16) * lanes(c, a) * twice, (double)nchw});
            }
            for (int kh : {1, 3})
                for (int stride : {1, 2})
                    for (int op : {0, 1, 4, 7})
                        for (int prec : {0, 1, 2}) {
                            int64_t e = eu(prec);
                            int64_t u = kh == 1 ? h * cdiv(w, e) : cdiv(h * w, e);
                            int64_t strided = stride >= 2 ? 3 : 1;
                            int64_t o = (op == 4 || op == 7) ? kh * 2 - 1 : 2 * kh * 2 - 1;
                            cases.push_back(
                                {tag("pool", {n, c, h, w, kh, stride, op, a, prec}),
                                 atomic_pool_depthwise_get_profile(n, c, h, w, kh, 2, stride, 2,
                                                                   op, a, prec),
                                 (int64_t)kh * 2 * n * lanes(c, a) * u * strided,
                                 (double)nchw * o});
                        }
            for (int op : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16}) {
                const int x = 3, y = 5, size = y << 16 | x;
                int64_t b = (int64_t)n * h * lanes(c, a);
                int64_t cyc = op == 2 ? n * h * x * y * lanes(c, a)
                              : op == 7 ? b / 4
                              : (op == 13 || op == 14 || op == 16) ? 3 * b / 2
                              : op == 15 ? 3 * b
                                         : b;
                cases.push_back({tag("sg", {n, c, h, op, a}),
                                 atomic_sg_get_profile(n, c, h, size, op, 0, a),
                                 cyc == 0 ? 1 : cyc, (double)n * c * h});
            }
        }
        for (int prec = 0; prec <= 5; prec++) {
            const int ic = 70, kh = 3, kw = 2;
            int64_t m = (prec == 2 || prec == 4) ? ic : prec == 0 ? cdiv(ic, 64) : cdiv(ic, 32);
            int64_t sd = (prec == 2 || prec == 4) ? 16 : 4;
            cases.push_back({tag("conv", {n, c, h, w, prec}),
                             atomic_conv_get_profile(n, c, h, w, ic, kh, kw, prec),
                             (int64_t)kh * kw * n * cdiv(c, 64) * m * cdiv(h * w, sd),
                             2.0 * c * n * h * w * kh * kw * ic});
        }
    }

    // Matrix multiply: rows, lanes dim, columns, last w, L lanes, L w, K, PREC,
    // address, bias, transposed, accumulate.
    const int mm_args[][12] = {
        {4, 64, 16, 8, 3, 16, 99, 0, 0, 0, 0, 0},      {4, 64, 16, 8, 3, 16, 99, 2, 0, 1, 1, 0},
        {2, 100, 40, 5, 1, 7, 30, 3, kLane1, 0, 0, 1}, {1, 33, 70, 9, 4, 9, 12, 4, 0, 1, 0, 1},
    };
    for (const auto &m : mm_args) {
        int64_t k = m[10] ? m[6] : m[3] + m[5] * (m[4] - 1);
        int64_t extra = (m[9] != 0) + (m[11] != 0);
        int64_t e = m[7] == 0 ? 64 : m[7] == 3 ? 32 : 16;
        cases.push_back({tag("mm", {m[0], m[1], m[2], m[7], m[10]}),
                         atomic_mm_get_profile(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7],
                                               m[8], m[9], m[10], m[11]),
                         m[0] * lanes(m[1], m[8]) * (k + extra) * cdiv(m[2], e),
                         (double)((int64_t)m[0] * m[1] * m[2] * (2 * k - 1 + extra))});
    }
    // Second matrix multiply: two shape fields, two inner lengths, sub-type,
    // PREC, accumulate.
    const int mm2_args[][7] = {{100, 9, 70, 300, 4, 0, 0}, {100, 9, 70, 300, 5, 1, 1},
                               {64, 4, 1, 33, 6, 5, 0}};
    for (const auto &m : mm2_args) {
        int64_t k = m[4] == 4 ? m[2] : m[3];
        int64_t e = m[5] == 0 ? 64 : 32;
        cases.push_back({tag("mm2", {m[0], m[1], m[4], m[5]}),
                         atomic_mm2_get_profile(m[0], m[1], m[2], m[3], m[4], m[5], m[6]),
                         cdiv(m[0], 64) * cdiv(m[1], 4) * cdiv(k, e),
                         (double)((int64_t)m[0] * m[1] * (2 * k - 1 + (m[6] != 0)))});
    }
    check_te(cases);
}

// The arithmetic estimate's group factors and address-conflict bit.
TEST(TensorEstimates, ArithmeticGroupsAndConflicts) {
    struct Group {
        int stride, mode, enable;
    };
    // Factor of a group: 0 when off, min(mode, e) for modes >= 2, 1 for a
    // stride of w or 0, else ceil(w, e).
    auto factor = [](Group g, int64_t w, int64_t e) -> int64_t {
        if (!g.enable) return 0;
        if (g.mode >= 2) return std::min<int64_t>(g.mode, e);
        if (g.stride == w || g.stride == 0) return 1;
        return cdiv(w, e);
    };
    const Group groups[] = {{40, 0, 1}, {0, 1, 1}, {77, 0, 1}, {77, 5, 1}, {77, 40, 1}, {5, 3, 0}};
    const int both[] = {0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 15, 16, 20, 23, 27};
    const int opd0_only[] = {1, 6, 14, 21, 22, 26};
    std::vector<TeCase> cases;
    const int n = 2, c = 70, h = 3, w = 40;
    for (int precs : {0, 1, 2}) {
        int p0 = precs, p1 = (precs + 1) % 3, p2 = 2;
        int64_t e = std::min({eu(p0), eu(p1), eu(p2)});
        for (const Group &r : groups)
            for (const Group &g0 : groups)
                for (const Group &g1 : {groups[0], groups[3], groups[5]})
                    for (int op : {0, 1, 12, 19, 21, 27})
                        for (int res_addr : {0x100, 0x200, 0x300 + kLane1}) {
                            const int a0 = 0x100, a1 = 0x200;
                            int64_t f0 = factor(g0, w, e), f1 = factor(g1, w, e),
                                    fr = factor(r, w, e);
                            int64_t base = n * lanes(c, res_addr) * cdiv(h * w, e);
                            bool in_both = std::find(std::begin(both), std::end(both), op) !=
                                           std::end(both);
                            bool in_opd0 = std::find(std::begin(opd0_only), std::end(opd0_only),
                                                     op) != std::end(opd0_only);
                            int64_t d = in_both ? (res_addr == a0 || res_addr == a1)
                                        : in_opd0 ? (res_addr == a0)
                                                  : 0;
                            int64_t div_group = 8 * 4 + 7;
                            int64_t cyc = op == 12 ? base * std::max({div_group, f0 + f1, fr})
                                                   : base * std::max({f0 + f1, (int64_t)1, fr}) *
                                                         (1 + d);
                            cases.push_back(
                                {tag("ar", {r.stride, r.mode, r.enable, g0.stride, g0.mode,
                                            g0.enable, g1.mode, op, res_addr, precs}),
                                 atomic_ar_get_profile(n, c, h, w, r.stride, r.mode, r.enable,
                                                       g0.stride, g0.mode, g0.enable, g1.stride,
                                                       g1.mode, g1.enable, a0, a1, res_addr, p0,
                                                       p1, p2, 4, op),
                                 cyc, (double)n * c * h * w});
                        }
    }
    check_te(cases);
}

// ---- DMA estimates ----------------------------------------------------------------

struct DmaCase {
    std::string what;
    atomic_profile_t got;
    float cycles;
    int64_t bytes;
    int kind, fmt1, fmt2;
};

void check_dma(const std::vector<DmaCase> &cases) {
    for (const DmaCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.cycles, (uint64_t)c.cycles);
        EXPECT_EQ(c.got.bytes, (uint64_t)c.bytes);
        EXPECT_EQ(c.got.kind, (uint32_t)c.kind);
        EXPECT_EQ(c.got.format1, (uint32_t)c.fmt1);
        EXPECT_EQ(c.got.format2, (uint32_t)c.fmt2);
        EXPECT_EQ(c.got.efficiency, 0.0);
        EXPECT_EQ(c.got.flag, 1u);
        EXPECT_TRUE(all_zero(c.got.reserved0, sizeof(c.got.reserved0)));
        EXPECT_TRUE(all_zero(c.got.reserved1, sizeof(c.got.reserved1)));
    }
}

// Bandwidth for a contiguous run: scaled by run / 256 below 256 bytes.
float scaled(float bw, int64_t run) { return run < 256 ? bw * ((float)run / 256.0f) : bw; }

TEST(DmaEstimates, TensorMoveEdgeCases) {
    auto tensor = [](int w, int prec, int dir) {
        return atomic_gdma_tensor_get_profile(1, 1, 1, w, 0, 0, prec, dir, 0, 0, 5, 5, 5, 5, 0,
                                              0, 0, 0, 0);
    };
    atomic_profile_t r = tensor(64, 2, 0);
    EXPECT_EQ(r.bytes, 256u);
    EXPECT_EQ(r.cycles, 4u);
    r = tensor(16, 2, 0);
    EXPECT_EQ(r.bytes, 64u);
    EXPECT_EQ(r.cycles, 4u);
    r = tensor(1024, 0, 2);
    EXPECT_EQ(r.bytes, 1024u);
    EXPECT_EQ(r.cycles, 39u);
    atomic_profile_t r3 = tensor(1024, 0, 3);
    EXPECT_EQ(r3.cycles, r.cycles);
    EXPECT_EQ(r3.kind, 3u);
    EXPECT_EQ(r3.format1, 0u);
    EXPECT_EQ(r3.format2, 0u);
    EXPECT_EQ(r3.flag, 1u);
    r3 = tensor(1000, 5, 3);
    EXPECT_EQ(r3.cycles, tensor(1000, 5, 2).cycles);
    EXPECT_EQ(r3.format1, 5u);
    EXPECT_EQ(r3.format2, 5u);
}

TEST(DmaEstimates, MatchThePlainFormulas) {
    std::vector<DmaCase> cases;
    const int shapes[][4] = {{1, 1, 1, 64}, {2, 3, 5, 7}, {1, 4, 2, 300}};
    for (const auto &s : shapes) {
        const int n = s[0], c = s[1], h = s[2], w = s[3];
        for (int prec : {0, 1, 2, 5, 6}) {
            const int64_t sz = elem_bytes(prec);
            const int64_t bytes = (int64_t)n * c * h * w * sz;
            // Tensor move: strides (w stride src, dst, h stride src, dst) and
            // the stride flag.
            const int strides[][5] = {{9, 9, 9, 9, 0}, {1, 1, w, w, 1}, {1, 1, 99, w, 1},
                                      {2, 1, 99, 99, 1}};
            for (int dir = 0; dir <= 3; dir++)
                for (const auto &st : strides) {
                    int s11 = st[4] ? st[0] : 1, s12 = st[4] ? st[1] : 1;
                    int s13 = st[4] ? st[2] : w, s14 = st[4] ? st[3] : w;
                    int64_t run = (s13 == w && s14 == w) ? w * h * sz
                                  : (s11 == 1 && s12 == 1) ? w * sz
                                                           : sz;
                    float bw = scaled(dir == 0 ? 58.0f : dir == 1 ? 44.0f : 28.0f, run);
                    cases.push_back({tag("tensor", {n, c, h, w, prec, dir, st[0], st[2], st[4]}),
                                     atomic_gdma_tensor_get_profile(n, c, h, w, 7, 7, prec, dir,
                                                                    7, 7, st[0], st[1], st[2],
                                                                    st[3], 7, 7, 7, 7, st[4]),
                                     (float)bytes / bw * 1.073741824f, bytes, dir, prec, prec});
                }
            for (int dir = 0; dir <= 1; dir++)
                for (int flag = 0; flag <= 1; flag++) {
                    float bw = scaled(dir == 0 ? 58.0f : 44.0f, w * sz);
                    if (flag) bw = bw * 0.75f;
                    cases.push_back({tag("matrix", {c, h, w, prec, dir, flag}),
                                     atomic_gdma_matrix_get_profile(c, h, w, 7, 7, prec, dir, flag),
                                     (float)(h * c * sz) / bw, c * h * sz, dir, prec, prec});
                }
            for (const auto &pp : {std::pair{0, w}, std::pair{1, 0}, std::pair{0, 0}}) {
                int64_t run = sz * (w == pp.second ? h * w : pp.first == 1 ? w : 1);
                cases.push_back({tag("constant", {n, c, h, w, prec, pp.first, pp.second}),
                                 atomic_gdma_constant_get_profile(n, c, h, w, 7, 7, prec, 7, 7,
                                                                  pp.first, pp.second),
                                 (float)bytes / scaled(58.0f, run), bytes, 0, prec, prec});
            }
            cases.push_back({tag("general", {w, prec}),
                             atomic_gdma_general_get_profile(w, 7, 7, prec),
                             (float)(sz * w) / 64.0f, w * sz, 0, prec, prec});
            for (int dir = 0; dir <= 3; dir++) {
                float div = dir > 2 ? 32.0f : 64.0f;
                cases.push_back({tag("cw_trans", {n, c, h, w, prec, dir}),
                                 atomic_gdma_cw_trans_get_profile(n, c, h, w, 7, 7, prec, dir),
                                 (float)bytes / div, bytes, dir, prec, prec});
                cases.push_back({tag("masked_sel", {n, c, h, w, prec, dir}),
                                 atomic_gdma_masked_sel_get_profile(n, c, h, w, 7, 7, prec, dir),
                                 (float)bytes / div, bytes, dir, prec, prec});
                for (int prec1 : {0, 1, 4}) {
                    int64_t wide = std::max(sz, (int64_t)elem_bytes(prec1));
                    int64_t b = (int64_t)n * c * h * w * wide;
                    cases.push_back({tag("nonzero", {n, c, h, w, prec, prec1, dir}),
                                     atomic_gdma_nonzero_get_profile(n, c, h, w, 7, 7, prec,
                                                                     prec1, dir),
                                     (float)b / div, b, dir, prec, prec1});
                }
                int64_t gb = (int64_t)n * w * h * sz, sb = (int64_t)n * c * h * sz;
                cases.push_back({tag("gather", {n, h, w, prec, dir}),
                                 atomic_gdma_gather_get_profile(n, 7, h, w, 7, 7, prec, dir),
                                 (float)gb / div, gb, dir, prec, prec});
                cases.push_back({tag("scatter", {n, c, h, prec, dir}),
                                 atomic_gdma_scatter_get_profile(n, c, h, 7, 7, 7, prec, dir),
                                 (float)sb / div, sb, dir, prec, prec});
            }
            // Broadcast: p9, p10, p11, p12.
            const int bc[][4] = {{5, 5, h, h}, {1, 1, h, 0}, {1, 2, 0, 0}};
            for (int dir : {0, 3})
                for (const auto &b : bc) {
                    int64_t run = (h == b[2] && h == b[3]) ? c * h * sz
                                  : (b[0] == 1 && b[1] == 1) ? h * sz
                                                             : sz;
                    int64_t nb = (int64_t)n * c * h * sz;
                    cases.push_back({tag("broadcast", {n, c, h, prec, dir, b[0], b[2]}),
                                     atomic_gdma_broadcast_get_profile(n, c, h, 7, 7, 7, prec, dir,
                                                                       b[0], b[1], b[2], b[3]),
                                     (float)nb / scaled(58.0f, run), nb, dir, prec, prec});
                }
        }
    }
    check_dma(cases);
}

// The general DMA estimate, for hand-derived cases: element bytes H, bytes B,
// rate U, factors K and L, latency I, page penalty V, path-A factor X and the
// L2 flag Z.
TEST(DmaEstimates, GeneralEstimateFollowsItsRules) {
    struct Case {
        const char *what;
        int p[27];  // p[1] .. p[26]; p[9] is passed separately
        uint64_t p9;
        int64_t bytes;
        float rate;
        int k, l, latency, penalty;
        bool x, z;
    };
    const Case cases[] = {
        // Contiguous S2L on path A: runs 64 elements of 4 bytes, no pages.
        {"contiguous S2L, DDR",
         {0, 1, 1, 1, 64, 1, 1, 1, 64, 0, 2, 2, 0, 0, 0, 0, 0, 1, 1, 64, 64, 64, 64, 64, 0, 0, 0},
         0x100000001ull, 256, 29.565f, 2, 1, 124, 0, true, false},
        {"contiguous S2L, L2",
         {0, 1, 1, 1, 64, 1, 1, 1, 64, 0, 2, 2, 0, 0, 0, 0, 0, 1, 1, 64, 64, 64, 64, 64, 0, 0, 0},
         0x100000000ull, 256, 29.565f, 2, 1, 124, 0, true, true},
        // L2L is path B: rate 32, latency 3, runs of h x w = 32 elements.
        {"contiguous L2L",
         {0, 2, 3, 4, 8, 2, 3, 4, 8, 0, 1, 1, 0, 3, 0, 0, 0, 1, 1, 8, 8, 0, 0, 0, 0, 0, 4},
         0x10000000ull, 384, 32.0f, 1, 1, 3, 0, false, false},
        // S2L with a special function is path B: latency 7, L = 2.
        {"S2L special",
         {0, 1, 1, 1, 1000, 1, 1, 1, 1000, 0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 0, 1000, 0, 0, 0, 0, 0, 8},
         0x10000000ull, 1000, 32.0f, 1, 2, 7, 0, false, false},
        // Strided S2S on path A: w stride 2 gives a run of 9 elements of 2
        // bytes; 4 pages entered, one taken back for the odd n gap.
        {"strided S2S",
         {0, 2, 3, 4, 5, 2, 3, 4, 10, 0, 3, 3, 0, 2, 0, 0, 0, 2, 1, 16, 10, 64, 40, 4096, 0, 0, 0},
         0x100000800ull, 432, 18.0f, 1, 1, 124, 53 * 3, true, false},
        // The same with an h stride of 2058: 24 pages, 18 taken back for the
        // odd h gap.
        {"strided S2S, wide h",
         {0, 2, 3, 4, 5, 2, 3, 4, 10, 0, 3, 3, 0, 2, 0, 0, 0, 2, 1, 2058, 10, 8232, 40, 24696, 0,
          0, 0},
         0x100000800ull, 432, 18.0f, 1, 1, 124, 53 * 6, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int *p = c.p;
        testing::internal::CaptureStdout();
        atomic_profile_t r = atomic_gdma_get_profile(
            p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], c.p9, p[10], p[11], p[12], p[13],
            p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24], p[25],
            p[26]);
        std::string out = testing::internal::GetCapturedStdout();
        float t = (float)c.bytes / ((c.rate * (float)c.k) * (float)c.l) + (float)c.latency +
                  (float)c.penalty;
        if (c.x) t = t * 1.1079546f;
        if (c.z) t = t * 0.5f;
        EXPECT_EQ(r.cycles, (uint64_t)t);
        EXPECT_EQ(r.bytes, (uint64_t)c.bytes);
        EXPECT_EQ(r.kind, (uint32_t)p[13]);
        EXPECT_EQ(r.format1, (uint32_t)p[10]);
        EXPECT_EQ(r.format2, (uint32_t)p[11]);
        EXPECT_EQ(r.efficiency, 0.0);
        EXPECT_EQ(r.flag, c.z ? 1u : 0u);
        EXPECT_EQ(out, c.z ? "*********** use L2 DDR: " + std::to_string(c.p9) + " ********\n"
                           : "");
    }
}

TEST(DmaEstimates, L2HalvesTheEstimate) {
    auto run = [](uint64_t p9) {
        return atomic_gdma_get_profile(1, 1, 1, 64, 1, 1, 1, 64, p9, 2, 2, 0, 0, 0, 0, 0, 1, 1,
                                       64, 64, 64, 64, 64, 0, 0, 0);
    };
    testing::internal::CaptureStdout();
    atomic_profile_t l2 = run(0x100000000ull);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*********** use L2 DDR: 4294967296 ********\n");
    testing::internal::CaptureStdout();
    atomic_profile_t ddr = run(0x100000001ull);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(l2.flag, 1u);
    EXPECT_EQ(ddr.flag, 0u);
    float full = 256.0f / ((29.565f * 2.0f) * 1.0f) + 124.0f;
    full = full * 1.1079546f;
    EXPECT_EQ(ddr.cycles, (uint64_t)full);
    EXPECT_EQ(l2.cycles, (uint64_t)(full * 0.5f));
}

// ---- failures ----------------------------------------------------------------------

struct FatalCase {
    std::function<void()> call;
    const char *path, *func;
    int line;
    const char *expr, *info, *pre;
};

TEST(ProfileFailures, PrintTheirMessagesAndExit) {
    const char *both_dirs =
        "(direction == 0) || (direction == 1) || (direction == 3) || (direction == 2)";
    const FatalCase cases[] = {
        {[] { atomic_fused_linear_get_profile(1, 64, 1, 32, 6, 0); }, kPath,
         "atomic_fused_linear_get_profile", 48, "0", "prec (0x6) \n", ""},
        {[] { atomic_fused_linear_get_profile(1, 64, 1, 32, 0, 0); }, kPath,
         "atomic_fused_linear_get_profile", 48, "0", "prec (0x0) \n", ""},
        {[] { atomic_fused_cmp_get_profile(1, 1, 1, 1, 6, 0); }, kPath,
         "atomic_fused_cmp_get_profile", 81, "0", "prec (0x6) \n", ""},
        {[] { atomic_sfu_get_profile(1, 1, 1, 1, 14, 2, 1, 0); }, kPath, "atomic_sfu_get_profile",
         119, "0", "none.", ""},
        {[] { atomic_sfu_get_profile(1, 1, 1, 1, 12, 0, 1, 0); }, kPath, "atomic_sfu_get_profile",
         129, "0", "prec (0x0) \n", ""},
        {[] { atomic_mm_get_profile(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0); }, kPath,
         "atomic_mm_get_profile", 177, "0", "prec (0x1) \n", ""},
        {[] { atomic_mm2_get_profile(1, 1, 1, 1, 9, 2, 0); }, kPath, "atomic_mm2_get_profile", 219,
         "0", "prec (0x2) \n", ""},
        {[] { atomic_mm2_get_profile(1, 1, 1, 1, 9, 0, 0); }, kPath, "atomic_mm2_get_profile", 247,
         "0", "none.", ""},
        {[] { atomic_pool_depthwise_get_profile(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 6); }, kPath,
         "atomic_pool_depthwise_get_profile", 618, "0", "prec (0x6) \n", ""},
        {[] { atomic_cw_trans_get_profile(1, 1, 1, 1, 7, 0); }, kPath,
         "atomic_cw_trans_get_profile", 718, "0", "prec (0x7) \n", ""},
        {[] { atomic_cw_trans_get_profile(1, 1, 1, 1, 2, 2); }, kPath,
         "atomic_cw_trans_get_profile", 726, "0", "none.", ""},
        {[] { atomic_conv_get_profile(1, 1, 1, 1, 1, 1, 1, 6); }, kPath, "atomic_conv_get_profile",
         776, "0", "none.", " prec: 6 \n"},
        {[] { atomic_sg_get_profile(1, 1, 1, 1, 11, 0, 0); }, kPath, "atomic_sg_get_profile", 859,
         "0", "sg_op (0x11) \n", ""},
        {[] { atomic_sg_get_profile(1, 1, 1, 1, 17, 0, 0); }, kPath, "atomic_sg_get_profile", 859,
         "0", "sg_op (0x17) \n", ""},
        {[] {
             atomic_gdma_get_profile(1, 1, 1, 1, 1, 1, 1, 1, 0, 2, 2, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                     1, 1, 1, 0, 0, 9);
         },
         kPath, "atomic_gdma_get_profile", 1027, "0", "gdma tpye (0x9) \n", ""},
        {[] {
             atomic_gdma_get_profile(1, 1, 1, 1, 1, 1, 1, 1, 0, 5, 5, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                     1, 1, 1, 0, 0, 0);
         },
         kPath, "atomic_gdma_get_profile", 1064, "0", "none.", ""},
        {[] {
             atomic_gdma_tensor_get_profile(1, 1, 1, 1, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0);
         },
         kPath, "atomic_gdma_tensor_get_profile", 1213, both_dirs, "none.", ""},
        {[] { atomic_gdma_matrix_get_profile(1, 1, 1, 0, 0, 2, 2, 0); }, kPath,
         "atomic_gdma_matrix_get_profile", 1271, "(direction == 0) || (direction == 1)", "none.",
         ""},
        {[] { atomic_gdma_broadcast_get_profile(1, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0); }, kPath,
         "atomic_gdma_broadcast_get_profile", 1561, "(direction == 0) || (direction == 3)",
         "none.", ""},
        // The shared element-count check.
        {[] { atomic_vec_corr_get_profile(1, 1, 1, 1, 0, 0, 6, 0); }, kBaseDefPath, "get_eu_num",
         70, "0", "ERROR PREC=6!", ""},
        {[] {
             atomic_ar_get_profile(1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 2, 2, 6, 0, 0);
         },
         kBaseDefPath, "get_eu_num", 70, "0", "ERROR PREC=6!", ""},
        {[] { atomic_sgl_get_profile(1, 1, 1, 1, 0, 6, 0); }, kBaseDefPath, "get_eu_num", 70, "0",
         "ERROR PREC=6!", ""},
        {[] { atomic_lane_bc_get_profile(1, 1, 1, 1, 1, 7, 0, 0); }, kBaseDefPath, "get_eu_num",
         70, "0", "ERROR PREC=7!", ""},
        {[] { atomic_static_bc_get_profile(1, 1, 6); }, kBaseDefPath, "get_eu_num", 70, "0",
         "ERROR PREC=6!", ""},
        {[] { atomic_dis_bc_get_profile(1, -1); }, kBaseDefPath, "get_eu_num", 70, "0",
         "ERROR PREC=-1!", ""},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(std::string(c.func) + " " + std::to_string(c.line));
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    "^" + qk_test::re_escape(c.pre) +
                        qk_test::assert_re(c.path, c.func, std::to_string(c.line), c.expr, c.info)
                            .substr(1));
    }
}

// ---- any argument values ------------------------------------------------------------

// Nonsense arguments give some estimate and never undefined behaviour (the
// asan preset turns any into a failure).
TEST(ProfileArguments, ExtremeValuesStayDefined) {
    const int vals[] = {INT_MIN, INT_MIN + 1, -65536, -1, 0, 1, 63, 0x10000, 0x7fff0000, INT_MAX};
    uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return vals[(seed >> 33) % std::size(vals)];
    };
    testing::internal::CaptureStdout();
    uint64_t sink = 0;
    for (int i = 0; i < 400; i++) {
        int a[21];
        for (int &v : a) v = next();
        int prec = i % 6, dir = i % 4;
        auto take = [&](atomic_profile_t r) { sink += r.cycles + r.bytes + r.flag; };
        take(atomic_fused_linear_get_profile(a[0], a[1], a[2], a[3], 2, a[4]));
        take(atomic_fused_cmp_get_profile(a[0], a[1], a[2], a[3], prec, a[4]));
        take(atomic_sfu_get_profile(a[0], a[1], a[2], a[3], 12, 2, a[4], a[5]));
        take(atomic_mm_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], 0, a[7], a[8], a[9],
                                   a[10]));
        take(atomic_mm2_get_profile(a[0], a[1], a[2], a[3], 4 + i % 3, 0, a[4]));
        take(atomic_vec_corr_get_profile(a[0], a[1], a[2], a[3], a[4], prec, prec, prec));
        take(atomic_ar_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                   a[10], a[11], a[12], a[13], a[14], a[15], prec, prec, prec,
                                   a[16], i % 2 ? 12 : a[17]));
        take(atomic_pool_depthwise_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                               a[8], a[9], prec));
        take(atomic_rqdq_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
        take(atomic_cw_trans_get_profile(a[0], a[1], a[2], a[3], prec, i % 2));
        take(atomic_conv_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], prec));
        take(atomic_sg_get_profile(a[0], a[1], a[2], a[3], i % 11, a[4], a[5]));
        take(atomic_sgl_get_profile(a[0], a[1], a[2], a[3], a[4], prec, a[5]));
        take(atomic_lane_bc_get_profile(a[0], a[1], a[2], a[3], a[4], prec, a[5], a[6]));
        take(atomic_static_bc_get_profile(a[0], a[1], prec));
        take(atomic_dis_bc_get_profile(a[0], prec));
        take(atomic_gdma_tensor_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], dir, a[7],
                                            a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15],
                                            a[16], a[17]));
        take(atomic_gdma_matrix_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], dir % 2, a[6]));
        take(atomic_gdma_constant_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                              a[8], a[9], a[10]));
        take(atomic_gdma_general_get_profile(a[0], a[1], a[2], a[3]));
        take(atomic_gdma_cw_trans_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
        take(atomic_gdma_masked_sel_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
        take(atomic_gdma_nonzero_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                             a[8]));
        take(atomic_gdma_broadcast_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                               dir == 0 ? 0 : 3, a[7], a[8], a[9], a[10]));
        take(atomic_gdma_gather_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
        take(atomic_gdma_scatter_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
        uint64_t p9 = (uint64_t)(uint32_t)a[18] << (i % 33);
        take(atomic_gdma_get_profile(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], p9, prec % 4,
                                     a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16],
                                     a[17], a[19], a[20], a[0], a[1], a[2], i % 9));
    }
    testing::internal::GetCapturedStdout();
    (void)sink;
}

}  // namespace

}  // namespace qet9k_cmodel_get_atomic_profile_test
