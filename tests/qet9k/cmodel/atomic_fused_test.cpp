// The fused compare-select and fused linear models end to end: commands
// built by the encoders (or by hand, for words no encoder produces) run on
// the BD engine thread and the results are read back from local memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atomic_fused_cmp_gen_cmd.h"
#include "atomic_fused_linear_gen_cmd.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmp_fields.h"
#include "common/death_helpers.h"
#include "lin_fields.h"
#include "qk_wait.h"

namespace qet9k_cmodel_atomic_fused_test {

namespace {

constexpr const char *kLinModel = "qet9k/cmodel/src/atomic_fused_linear";
constexpr const char *kCmpModel = "qet9k/cmodel/src/atomic_fused_cmp";

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Element (n, c, h, w) of an aligned tensor at addr (lane of addr + c).
uint8_t *at(uint32_t addr, int C, int H, int W, int es, int n, int c, int h, int w) {
    const int start = (int)(addr >> 18);
    const int eu = 64 / es;
    const int64_t cs = (H * W + eu - 1) / eu * eu;
    const int64_t ns = cs * ((start + C + 63) / 64);
    const int lane = (start + c) % 64, group = (start + c) / 64;
    const int64_t e = n * ns + group * cs + h * W + w;
    return get_local_memaddr_by_node(0, lane) + (addr & 0x3ffff) + e * es;
}

template <typename T>
void store(uint32_t addr, int N, int C, int H, int W, const std::vector<T> &v) {
    size_t i = 0;
    for (int n = 0; n < N; n++)
        for (int c = 0; c < C; c++)
            for (int h = 0; h < H; h++)
                for (int w = 0; w < W; w++)
                    memcpy(at(addr, C, H, W, sizeof(T), n, c, h, w), &v[i++], sizeof(T));
}

template <typename T>
std::vector<T> load(uint32_t addr, int N, int C, int H, int W) {
    std::vector<T> out;
    for (int n = 0; n < N; n++)
        for (int c = 0; c < C; c++)
            for (int h = 0; h < H; h++)
                for (int w = 0; w < W; w++) {
                    T x;
                    memcpy(&x, at(addr, C, H, W, sizeof(T), n, c, h, w), sizeof(T));
                    out.push_back(x);
                }
    return out;
}

// A compact per-channel tensor: channel k in lane (start + k) % 64, element
// k / 64 of that lane.
template <typename T>
void store_per_channel(uint32_t addr, const std::vector<T> &v) {
    const int start = (int)(addr >> 18);
    for (size_t k = 0; k < v.size(); k++)
        memcpy(get_local_memaddr_by_node(0, (int)((start + k) % 64)) + (addr & 0x3ffff) +
                   (k + start) / 64 * sizeof(T),
               &v[k], sizeof(T));
}

class FusedModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    void finish() {
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
    }
    void run_raw(uint32_t *w) {
        set_reg_id_val(w, BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, w, ENGINE_BD);
        finish();
    }
    // One compare-select over one element per operand given as constants
    // except A and B, which are stored as 1-element tensors.
    uint32_t cmp1(int op, int ab_prec, int sign, uint32_t a, uint32_t b, int cd_prec = -1,
                  uint32_t c = 0xC, uint32_t d = 0xD, uint32_t *r1 = nullptr) {
        if (cd_prec < 0) cd_prec = ab_prec;
        const int es = ab_prec == INT8 ? 1 : (ab_prec == FP32 || ab_prec == INT32) ? 4 : 2;
        memcpy(get_local_memaddr_by_node(0, 0) + kA, &a, es);
        memcpy(get_local_memaddr_by_node(0, 0) + kB, &b, es);
        atomic_fused_cmp_gen_cmd(kA, kB, c, d, kR0, kR1, 1, 1, 1, 1, 0, 0, 1, 1, sign, 0, 0,
                                 ab_prec, cd_prec, op, &node);
        finish();
        const int cs = cd_prec == INT8 ? 1 : (cd_prec == FP32 || cd_prec == INT32) ? 4 : 2;
        const bool two = op == 22 || op == 25;
        uint32_t r0 = 0;
        memcpy(&r0, get_local_memaddr_by_node(0, 0) + kR0, two ? es : cs);
        if (r1) {
            *r1 = 0;
            memcpy(r1, get_local_memaddr_by_node(0, 0) + kR1, cs);
        }
        return r0;
    }
    cmd_id_node node{};
    static constexpr uint32_t kA = 0x0000, kB = 0x4000, kC = 0x8000, kD = 0xC000;
    static constexpr uint32_t kR0 = 0x10000, kR1 = 0x14000;
};

// ---------------------------------------------------------------------------
// Fused compare-select

TEST_F(FusedModel, CmpNanZeroAndSignedRules) {
    const uint32_t nan = 0x7fc00001, one = 0x3f800000;
    struct Case {
        const char *name;
        int op, prec, sign;
        uint32_t a, b, want;
    } cases[] = {
        {"nan > 1 selects D", 23, FP32, 1, nan, one, 0xD},
        {"nan < 1 selects C (patterns differ)", 26, FP32, 1, nan, one, 0xC},
        {"nan == 1 selects D", 24, FP32, 1, nan, one, 0xD},
        {"same nan < selects D", 26, FP32, 1, nan, nan, 0xD},
        {"same nan == selects C", 24, FP32, 1, nan, nan, 0xC},
        {"+0 > -0 selects D", 23, FP32, 1, 0, 0x80000000, 0xD},
        {"+0 < -0 selects D", 26, FP32, 1, 0, 0x80000000, 0xD},
        {"+0 == -0 selects C", 24, FP32, 1, 0, 0x80000000, 0xC},
        {"uint8 0x80 > 0x7f", 23, INT8, 0, 0x80, 0x7f, 0xC},
        {"int8 0x80 < 0x7f", 26, INT8, 1, 0x80, 0x7f, 0xC},
        {"fp16 nan > 1 selects D", 23, FP16, 1, 0x7e01, 0x3c00, 0xD},
        {"fp16 2 > 1", 23, FP16, 1, 0x4000, 0x3c00, 0xC},
        {"bf16 -1 < 1", 26, BFP16, 1, 0xbf80, 0x3f80, 0xC},
        {"int16 -1 < 1", 26, INT16, 1, 0xffff, 1, 0xC},
        {"uint16 0xffff > 1", 23, INT16, 0, 0xffff, 1, 0xC},
        {"int32 -5 < 3", 26, INT32, 1, (uint32_t)-5, 3, 0xC},
    };
    for (const Case &c : cases) EXPECT_EQ(cmp1(c.op, c.prec, c.sign, c.a, c.b), c.want) << c.name;
}

TEST_F(FusedModel, CmpMaxMinWriteFlushedAndSecondResult) {
    uint32_t r1 = 0;
    // Sub-type 22 with +0 against -0 writes b (-0) as the maximum, selects D.
    EXPECT_EQ(cmp1(22, FP32, 1, 0, 0x80000000, FP32, 0xC, 0xD, &r1), 0x80000000u);
    EXPECT_EQ(r1, 0xDu);
    // A positive BF16 subnormal against -1.0: the maximum is +0, not A.
    EXPECT_EQ(cmp1(22, BFP16, 1, 0x0012, 0xbf80, BFP16, 0xC, 0xD, &r1), 0x0000u);
    EXPECT_EQ(r1, 0xCu);  // the comparison sees the unflushed A
    // FP32 subnormal likewise.
    EXPECT_EQ(cmp1(22, FP32, 1, 0x00000005, 0xbf800000, FP32, 0xC, 0xD, &r1), 0u);
    // Minimum of 3 and -7 in INT16 and the selection by A < B.
    EXPECT_EQ(cmp1(25, INT16, 1, 3, 0xfff9, INT16, 0xC, 0xD, &r1), 0xfff9u);
    EXPECT_EQ(r1, 0xDu);
    // FP16 NaN: max gives b, min gives a when the patterns differ.
    EXPECT_EQ(cmp1(22, FP16, 1, 0x7e01, 0x3c00, FP16, 0xC, 0xD, &r1), 0x3c00u);
    EXPECT_EQ(cmp1(25, FP16, 1, 0x7e01, 0x3c00, FP16, 0xC, 0xD, &r1), 0x7e01u);
    EXPECT_EQ(r1, 0xCu);
}

TEST_F(FusedModel, CmpConstantAUsesLowBitsOfItsField) {
    // INT16 A constant 0xABCD0005 reads 5; B tensor 4; 5 > 4 selects C.
    const uint16_t b = 4;
    memcpy(get_local_memaddr_by_node(0, 0) + kB, &b, 2);
    atomic_fused_cmp_gen_cmd(0xABCD0005u, kB, 0x1111, 0x2222, kR0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0,
                             0, INT16, INT16, 23, &node);
    finish();
    uint16_t r;
    memcpy(&r, get_local_memaddr_by_node(0, 0) + kR0, 2);
    EXPECT_EQ(r, 0x1111);
}

TEST_F(FusedModel, CmpKindThreeUsesOneValuePerLane) {
    const int C = 3, H = 2, W = 5, n = C * H * W;
    // A: one FP32 value per lane at 0x104 (only element-size aligned).
    const float lane_val[C] = {1.0f, 5.0f, -2.0f};
    for (int c = 0; c < C; c++)
        memcpy(get_local_memaddr_by_node(0, c) + 0x104, &lane_val[c], 4);
    std::vector<float> b(n), cv(n), dv(n);
    for (int i = 0; i < n; i++) {
        b[i] = (float)(i % 7) - 2.0f;
        cv[i] = 100.0f + i;
        dv[i] = -100.0f - i;
    }
    store(kB, 1, C, H, W, b);
    store(kC, 1, C, H, W, cv);
    store(kD, 1, C, H, W, dv);
    atomic_fused_cmp_gen_cmd(0x104, kB, kC, kD, kR0, 0, 1, C, H, W, 0, 0, 0, 0, 1, 3, 0, FP32, FP32,
                             23, &node);
    finish();
    const std::vector<float> r = load<float>(kR0, 1, C, H, W);
    for (int i = 0; i < n; i++) {
        const float a = lane_val[i / (H * W)];
        EXPECT_EQ(r[i], a > b[i] ? cv[i] : dv[i]) << i;
    }
}

TEST_F(FusedModel, CmpInt8AgainstInt32Selection) {
    const int C = 70, W = 9, n = C * W;
    std::vector<int8_t> a(n), b(n);
    std::vector<int32_t> cv(n), dv(n);
    std::mt19937 rng(3);
    for (int i = 0; i < n; i++) {
        a[i] = (int8_t)rng();
        b[i] = (int8_t)rng();
        cv[i] = (int32_t)rng();
        dv[i] = (int32_t)rng();
    }
    store(kA, 1, C, 1, W, a);
    store(kB, 1, C, 1, W, b);
    store(kC, 1, C, 1, W, cv);
    store(kD, 1, C, 1, W, dv);
    atomic_fused_cmp_gen_cmd(kA, kB, kC, kD, kR0, 0, 1, C, 1, W, 0, 0, 0, 0, 1, 0, 0, INT8, INT32,
                             26, &node);
    finish();
    const std::vector<int32_t> r = load<int32_t>(kR0, 1, C, 1, W);
    for (int i = 0; i < n; i++) ASSERT_EQ(r[i], a[i] < b[i] ? cv[i] : dv[i]) << i;
}

// Hand-built fused compare commands.
void cmp_raw_fields(uint32_t *w, int op, int ab_prec, int cd_prec, int a_str, int b_str) {
    set_reg_id_val(w, BD_FUNC_F, BD_CMP);
    set_reg_id_val(w, BD_EU_TYPE, (uint32_t)op);
    set_reg_id_val(w, BD_DEP_EN, 1);
    set_reg_id_val(w, BD_LANE_MASK, ~0ull);
    set_reg_id_val(w, CMP_AB_PREC, (uint32_t)ab_prec);
    set_reg_id_val(w, CMP_CD_PREC, (uint32_t)cd_prec);
    set_reg_id_val(w, CMP_A_SHORT_STR, (uint32_t)a_str);
    set_reg_id_val(w, CMP_B_SHORT_STR, (uint32_t)b_str);
    set_reg_id_val(w, CMP_N, 1);
    set_reg_id_val(w, CMP_C, 4);
    set_reg_id_val(w, CMP_H, 2);
    set_reg_id_val(w, CMP_W, 8);
    set_reg_id_val(w, CMP_A_ADDR, 0x0000);
    set_reg_id_val(w, CMP_B_ADDR, 0x4000);
    set_reg_id_val(w, CMP_C_ADDR, 0x8000);
    set_reg_id_val(w, CMP_D_ADDR, 0xC000);
    set_reg_id_val(w, CMP_R0_ADDR, 0x10000);
    set_reg_id_val(w, CMP_R1_ADDR, 0x14000);
}

// Precision codes 6 and 7 move four bytes per element; every comparison is
// false, so D is selected. A and B are read through one-value-per-lane views
// (kind 3), which need no line width; the aligned views of these codes stop
// in get_eu_num.
TEST_F(FusedModel, CmpPrecisionSixAndSevenSelectDAndStayInTheirViews) {
    for (int prec : {6, 7}) {
        for (int op : {23, 24, 26}) {
            for (int lane = 0; lane < 64; lane++) {
                memset(get_local_memaddr_by_node(0, lane) + 0x8000, 0x11, 0x4000);
                memset(get_local_memaddr_by_node(0, lane) + 0xC000, 0x5a, 0x4000);
                memset(get_local_memaddr_by_node(0, lane) + 0x10000, 0xee, 0x8000);
            }
            uint32_t w[32] = {};
            cmp_raw_fields(w, op, prec, FP32, 3, 3);
            run_raw(w);
            // 4 channels of 2 x 8 FP32 elements: 64 bytes in each of lanes 0..3.
            for (int lane = 0; lane < 64; lane++) {
                const uint8_t *r = get_local_memaddr_by_node(0, lane) + 0x10000;
                for (int i = 0; i < 0x8000; i++) {
                    const uint8_t want = (lane < 4 && i < 64) ? 0x5a : 0xee;
                    ASSERT_EQ(r[i], want) << prec << " op " << op << " lane " << lane << " " << i;
                }
            }
        }
        for (int op : {22, 25}) {
            uint32_t w[32] = {};
            cmp_raw_fields(w, op, prec, FP32, 3, 3);
            EXPECT_EXIT(QK_DEATH(run_raw(w)), testing::ExitedWithCode(255),
                        qk_test::assert_re("qet9k/cmodel/../spec/include/base_def", "get_eu_num",
                                           "70", "0", "ERROR PREC=" + std::to_string(prec) + "!"))
                << prec << " op " << op;
        }
    }
}

TEST_F(FusedModel, CmpRefusesSubTypeOutsideItsRange) {
    for (int op : {21, 27, 0}) {
        uint32_t w[32] = {};
        cmp_raw_fields(w, op, FP32, FP32, 0, 0);
        EXPECT_EXIT(QK_DEATH(run_raw(w)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kCmpModel, "atomic_fused_cmp", "[0-9]+",
                                       "((op) <= 26) && ((op) >= 22)", "none."))
            << op;
    }
}

// A command of no elements (a zero height or width) moves nothing, however
// many (n, c) blocks its other extents span and wherever its views would
// lie: local memory stays as it was, and the command completes without
// walking its billions of empty blocks.
TEST_F(FusedModel, CmpOfNoElementsLeavesLocalMemoryAlone) {
    struct Case {
        uint32_t n, c, h, w;
    } cases[] = {{27134, 35067, 4, 0}, {65535, 65535, 0, 65535}, {65535, 65535, 65535, 0}};
    uint8_t *lanes = get_local_mem(0)->raw_ptr;
    for (uint32_t i = 0; i < 64 * 0x40000; i++) lanes[i] = (uint8_t)(i * 7 + (i >> 18));
    const std::vector<uint8_t> before(lanes, lanes + 64 * 0x40000);
    for (const Case &k : cases)
        for (int op : {23, 22}) {
            uint32_t w[32] = {};
            cmp_raw_fields(w, op, INT8, INT8, 0, 0);
            set_reg_id_val(w, CMP_N, k.n);
            set_reg_id_val(w, CMP_C, k.c);
            set_reg_id_val(w, CMP_H, k.h);
            set_reg_id_val(w, CMP_W, k.w);
            run_raw(w);
            ASSERT_TRUE(std::equal(before.begin(), before.end(), lanes))
                << k.n << "x" << k.c << "x" << k.h << "x" << k.w << " op " << op;
        }
}

// ---------------------------------------------------------------------------
// Fused linear

// IEEE binary16 round to nearest even of a float, subnormals kept, every NaN
// as 0x7fff: written out plainly.
uint16_t ref_f16(float x) {
    if (std::isnan(x)) return 0x7fff;
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    double a = std::fabs((double)x);
    if (a >= 65520.0) return sign | 0x7c00;
    if (a < std::ldexp(1.0, -14)) {
        // Subnormal: multiples of 2^-24.
        const double q = a / std::ldexp(1.0, -24);
        double r = std::nearbyint(q);  // default rounding: ties to even
        return sign | (uint16_t)r;
    }
    int e;
    const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    double frac = std::nearbyint(m * 2048.0);  // 11 significant bits
    if (frac == 2048.0) {
        frac = 1024.0;
        e += 1;
    }
    const int exp = e - 1 + 15;
    if (exp >= 31) return sign | 0x7c00;
    return sign | (uint16_t)(exp << 10) | (uint16_t)((int)frac - 1024);
}

float ref_w16(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const double s = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 0x1f) return m ? NAN : (float)(s * INFINITY);
    if (e == 0) return (float)(s * std::ldexp((double)m, -24));
    return (float)(s * std::ldexp(1024.0 + m, e - 25));
}

uint16_t ref_bf16(float x) {
    // Normal values only (the random data stays normal).
    uint32_t u = fbits(x);
    const uint32_t low = u & 0xffff, keep = u >> 16;
    if (low > 0x8000 || (low == 0x8000 && (keep & 1))) return (uint16_t)(keep + 1);
    return (uint16_t)keep;
}

class FusedLinear : public FusedModel {
protected:
    // One LIN command over (N, C, H, W) with per-channel or constant B, C.
    template <typename T>
    std::vector<T> run(int op, int prec, int N, int C, int H, int W, const std::vector<T> &a,
                       const std::vector<T> &b, const std::vector<T> &c, int b_const,
                       uint32_t b_val, int c_const, uint32_t c_val) {
        store(kA, N, C, H, W, a);
        if (!b_const) store_per_channel(kB, b);
        if (!c_const && op == LIN_MAC) store_per_channel(kC, c);
        atomic_fused_linear_gen_cmd(kA, b_const ? b_val : kB, c_const ? c_val : kC, kR0, N, C, H, W,
                                    b_const, c_const, prec, op, &node);
        finish();
        return load<T>(kR0, N, C, H, W);
    }
};

TEST_F(FusedLinear, Fp16MacEdgeCases) {
    struct Case {
        const char *name;
        uint16_t a, b, c, want;
    } cases[] = {
        {"nan A", 0x7e00, 0x3c00, 0x0000, 0x7fff},
        {"product overflows", 0x7bff, 0x4000, 0xfbff, 0x7c00},       // 65504 * 2 + -65504
        {"overflow meets -inf", 0x7bff, 0x4000, 0xfc00, 0x7fff},
        {"plain", 0x4200, 0x4000, 0x3c00, 0x4700},                    // 3 * 2 + 1 = 7
    };
    for (const Case &c : cases) {
        const std::vector<uint16_t> r =
            run<uint16_t>(LIN_MAC, FP16, 1, 1, 1, 1, {c.a}, {}, {}, 1, c.b, 1, c.c);
        EXPECT_EQ(r[0], c.want) << c.name;
    }
}

TEST_F(FusedLinear, Bf16SquareAndTinyProducts) {
    // (A - B)^2 with A = B is +0.
    EXPECT_EQ(run<uint16_t>(LIN_SUB_SQR, BFP16, 1, 1, 1, 1, {0x4049}, {}, {}, 1, 0x4049, 0, 0)[0],
              0x0000);
    // Product in [2^-127 (2 - 2^-8), 2^-126) becomes the smallest normal
    // before C = +0 is added: 1.0078125 * 2^-64 x 1.984375 * 2^-63 =
    // 1.99988 * 2^-127.
    const uint16_t a = 0x1f81, b = 0x207e;
    EXPECT_EQ(run<uint16_t>(LIN_MAC, BFP16, 1, 1, 1, 1, {a}, {}, {}, 1, b, 1, 0x0000)[0], 0x0080);
    EXPECT_EQ(run<uint16_t>(LIN_MAC, BFP16, 1, 1, 1, 1, {(uint16_t)(a | 0x8000)}, {}, {}, 1, b, 1,
                            0x0000)[0],
              0x8080);
    // Fewer leading ones: 1.984375 * 2^-64 x 2^-63 gives a signed zero.
    EXPECT_EQ(run<uint16_t>(LIN_MAC, BFP16, 1, 1, 1, 1, {0x1ffe}, {}, {}, 1, 0x2000, 1, 0x0000)[0],
              0x0000);
    // The negative product becomes -0; with C = -0 the sum stays -0.
    EXPECT_EQ(run<uint16_t>(LIN_MAC, BFP16, 1, 1, 1, 1, {0x9ffe}, {}, {}, 1, 0x2000, 1, 0x8000)[0],
              0x8000);
}

TEST_F(FusedLinear, Fp32MacZeroScaleGivesPositiveZero) {
    const std::vector<float> a = {1.0f, -1.0f, -3.0e38f, 1e-30f, -0.0f, 0.0f, -7.25f};
    std::vector<uint32_t> ab;
    for (float f : a) ab.push_back(fbits(f));
    const std::vector<uint32_t> r =
        run<uint32_t>(LIN_MAC, FP32, 1, 1, 1, (int)ab.size(), ab, {}, {}, 1, 0, 1, 0);
    for (size_t i = 0; i < r.size(); i++) EXPECT_EQ(r[i], 0u) << i;
}

TEST_F(FusedLinear, PerChannelOperandsOverMoreThan64Channels) {
    const int N = 2, C = 70, H = 2, W = 3, n = N * C * H * W;
    std::vector<float> a(n), b(C), c(C);
    for (int i = 0; i < n; i++) a[i] = (float)(i % 11) - 5.0f;
    for (int k = 0; k < C; k++) {
        b[k] = 0.5f * (float)(k + 1);
        c[k] = -(float)k;
    }
    const std::vector<float> r = run<float>(LIN_MAC, FP32, N, C, H, W, a, b, c, 0, 0, 0, 0);
    for (int i = 0; i < n; i++) {
        const int k = (i / (H * W)) % C;
        const float p = a[i] * b[k];
        ASSERT_EQ(fbits(r[i]), fbits(p + c[k])) << i;
    }
}

TEST_F(FusedLinear, RandomNormalHalfFormatsMatchTwoStepReference) {
    std::mt19937 rng(5);
    const int N = 1, C = 64, H = 4, W = 32, n = N * C * H * W;
    auto f16 = [&] {
        const uint16_t e = (uint16_t)(8 + rng() % 14), m = (uint16_t)(rng() & 0x3ff);
        return (uint16_t)((rng() & 1) << 15 | e << 10 | m);
    };
    auto b16 = [&] {
        const uint16_t e = (uint16_t)(110 + rng() % 30), m = (uint16_t)(rng() & 0x7f);
        return (uint16_t)((rng() & 1) << 15 | e << 7 | m);
    };
    std::vector<uint16_t> a(n), b(C), c(C);
    for (auto &x : a) x = f16();
    for (auto &x : b) x = f16();
    for (auto &x : c) x = f16();
    std::vector<uint16_t> r = run<uint16_t>(LIN_MAC, FP16, N, C, H, W, a, b, c, 0, 0, 0, 0);
    for (int i = 0; i < n; i++) {
        const int k = i / (H * W);
        const uint16_t p = ref_f16(ref_w16(a[i]) * ref_w16(b[k]));
        const uint16_t want = ref_f16(ref_w16(p) + ref_w16(c[k]));
        ASSERT_EQ(r[i], want) << "fp16 element " << i;
    }
    for (auto &x : a) x = b16();
    for (auto &x : b) x = b16();
    for (auto &x : c) x = b16();
    r = run<uint16_t>(LIN_MAC, BFP16, N, C, H, W, a, b, c, 0, 0, 0, 0);
    for (int i = 0; i < n; i++) {
        const int k = i / (H * W);
        const float fa = bitsf((uint32_t)a[i] << 16), fb = bitsf((uint32_t)b[k] << 16);
        const uint16_t p = ref_bf16(fa * fb);
        const uint16_t want = ref_bf16(bitsf((uint32_t)p << 16) + bitsf((uint32_t)c[k] << 16));
        ASSERT_EQ(r[i], want) << "bf16 element " << i;
    }
}

// The model computes a command whose result is apart from A or A's very
// view in the lanes, and gathers first where the result meets A otherwise
// (here one element past it). On random bits with the edge values of each
// format (NaNs, infinities, denormals, largest finite values, signed zeros)
// and under a lane mask, the three placements give the same bits: the lanes
// of the mask get the formula of A as it was before the command, the others
// keep their bytes. Per-channel B and C over 70 channels from lane 3, and
// constant ones.
TEST_F(FusedLinear, ResultOnAApartOrPastAGivesTheSameBits) {
    const int N = 2, C = 70, H = 3, W = 5, count = N * C * H * W;
    const uint64_t mask = 0xfff0ff0fffff7ffeull;
    const uint32_t kA3 = (3u << 18) | 0x100, kB3 = (3u << 18) | 0x8000,
                   kC3 = (3u << 18) | 0x9000, kR3 = (3u << 18) | 0x10000;
    static const uint32_t kEdge32[] = {0x7fc00000, 0xffc00001, 0x7f800001, 0x7f800000, 0xff800000,
                                       0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000,
                                       0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf800000};
    static const uint16_t kEdge16[] = {0x7e00, 0xfe01, 0x7c01, 0x7c00, 0xfc00, 0x0000, 0x8000,
                                       0x0001, 0x83ff, 0x0400, 0x7bff, 0xfbff, 0x7f80, 0xff80,
                                       0x7f7f, 0x0080, 0x3c00, 0x3f80};
    std::mt19937 rng(17);
    for (const int prec : {FP32, FP16, BFP16})
        for (const int op : {LIN_MAC, LIN_ADD_SQR, LIN_SUB_SQR})
            for (const bool consts : {false, true}) {
                SCOPED_TRACE("prec " + std::to_string(prec) + " op " + std::to_string(op) +
                             (consts ? " constants" : ""));
                const int es = prec == FP32 ? 4 : 2;
                auto value = [&] {
                    if (rng() % 3 == 0)
                        return es == 4 ? kEdge32[rng() % std::size(kEdge32)]
                                       : (uint32_t)kEdge16[rng() % std::size(kEdge16)];
                    return es == 4 ? (uint32_t)rng() : (uint32_t)(rng() & 0xffff);
                };
                std::vector<uint32_t> a(count), b(C), c(C), old(count + 1);
                for (auto &x : a) x = value();
                for (auto &x : b) x = value();
                for (auto &x : c) x = value();
                for (auto &x : old) x = value();
                const uint32_t b_val = value(), c_val = value();
                // Writes the values of a view of es-byte elements.
                auto put = [&](uint32_t addr, const std::vector<uint32_t> &v) {
                    if (es == 4) return store(addr, N, C, H, W, v);
                    store(addr, N, C, H, W, std::vector<uint16_t>(v.begin(), v.end()));
                };
                auto get = [&](uint32_t addr) {
                    if (es == 4) return load<uint32_t>(addr, N, C, H, W);
                    const std::vector<uint16_t> h = load<uint16_t>(addr, N, C, H, W);
                    return std::vector<uint32_t>(h.begin(), h.end());
                };
                if (es == 4) {
                    store_per_channel(kB3, b);
                    store_per_channel(kC3, c);
                } else {
                    store_per_channel(kB3, std::vector<uint16_t>(b.begin(), b.end()));
                    store_per_channel(kC3, std::vector<uint16_t>(c.begin(), c.end()));
                }
                // Result apart from A, on A, and one element past A.
                const uint32_t results[3] = {kR3, kA3, kA3 + (uint32_t)es};
                std::vector<uint32_t> got[3];
                for (int k = 0; k < 3; k++) {
                    put(kR3, std::vector<uint32_t>(old.begin(), old.end() - 1));
                    put(kA3, a);
                    uint32_t w[32] = {};
                    set_reg_id_val(w, BD_FUNC_F, BD_LIN);
                    set_reg_id_val(w, BD_EU_TYPE, (uint32_t)op);
                    set_reg_id_val(w, BD_LANE_MASK, mask);
                    set_reg_id_val(w, LIN_PREC, (uint32_t)prec);
                    set_reg_id_val(w, LIN_N, N);
                    set_reg_id_val(w, LIN_C, C);
                    set_reg_id_val(w, LIN_H, H);
                    set_reg_id_val(w, LIN_W, W);
                    set_reg_id_val(w, LIN_A_ADDR, kA3);
                    set_reg_id_val(w, LIN_R_ADDR, results[k]);
                    set_reg_id_val(w, LIN_B_CONST, consts);
                    set_reg_id_val(w, LIN_C_CONST, consts);
                    set_reg_id_val(w, LIN_B_ADDR, consts ? b_val : kB3);
                    set_reg_id_val(w, LIN_C_ADDR, consts ? c_val : kC3);
                    run_raw(w);
                    got[k] = get(results[k]);
                }
                // Where the lane of element i is masked off, the result
                // apart keeps old[i], the others A's value.
                for (int i = 0; i < count; i++) {
                    const int ch = i / (H * W) % C;
                    const bool on = (mask >> ((3 + ch) % 64)) & 1;
                    ASSERT_EQ(got[0][i], on ? got[1][i] : old[i]) << "element " << i;
                    if (on) ASSERT_EQ(got[1][i], got[2][i]) << "element " << i;
                    else ASSERT_EQ(got[1][i], a[i]) << "element " << i;
                }
            }
}

// FP32 NaNs pass on in operand order at every place of a run (vector body
// and tail alike): A's before B's in the product and in the sum or
// difference, the product's before C's in the sum, a signalling NaN
// quieted.
TEST_F(FusedLinear, Fp32NaNsPassOnInOperandOrder) {
    const struct {
        const char *name;
        int op;
        uint32_t a, b, c, want;
    } kCases[] = {
        {"product before C", LIN_MAC, 0x3f800000u, 0x7fc00005u, 0xffc00007u, 0x7fc00005u},
        {"A before B", LIN_MAC, 0x7f800001u, 0x7fc00005u, 0x00000000u, 0x7fc00001u},
        {"C alone", LIN_MAC, 0x3f800000u, 0x40000000u, 0xff800007u, 0xffc00007u},
        {"square, A before B", LIN_ADD_SQR, 0x7fc00003u, 0xffc00009u, 0, 0x7fc00003u},
        {"square, B alone", LIN_SUB_SQR, 0x3f800000u, 0xff800001u, 0, 0xffc00001u},
    };
    const int W = 37;
    for (const auto &k : kCases)
        for (const int consts : {1, 0}) {
            SCOPED_TRACE(std::string(k.name) + (consts ? ", constants" : ", per channel"));
            const std::vector<uint32_t> r =
                run<uint32_t>(k.op, FP32, 1, 1, 1, W, std::vector<uint32_t>(W, k.a), {k.b}, {k.c},
                              consts, k.b, consts, k.c);
            for (int i = 0; i < W; i++) ASSERT_EQ(r[i], k.want) << "element " << i;
        }
}

// Hand-built fused linear commands refused by the model.
TEST_F(FusedLinear, ModelRefusesFamilySubTypeAndPrecision) {
    struct Case {
        int func, op, prec, line;
        const char *expr;
    } cases[] = {
        {BD_LIN, 2, FP32, 28, "(op == LIN_MAC) || (op == LIN_ADD_SQR) || (op == LIN_SUB_SQR)"},
        {BD_LIN, LIN_MAC, INT8, 43, "(prec == FP16)|| (prec == BFP16) || (prec == FP32)"},
        {BD_LIN, LIN_MAC, 7, 43, "(prec == FP16)|| (prec == BFP16) || (prec == FP32)"},
    };
    for (const Case &c : cases) {
        uint32_t w[32] = {};
        set_reg_id_val(w, BD_FUNC_F, (uint32_t)c.func);
        set_reg_id_val(w, BD_EU_TYPE, (uint32_t)c.op);
        set_reg_id_val(w, BD_LANE_MASK, ~0ull);
        set_reg_id_val(w, LIN_PREC, (uint32_t)c.prec);
        set_reg_id_val(w, LIN_N, 1);
        set_reg_id_val(w, LIN_C, 1);
        set_reg_id_val(w, LIN_H, 1);
        set_reg_id_val(w, LIN_W, 1);
        EXPECT_EXIT(QK_DEATH(run_raw(w)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kLinModel, "atomic_fused_linear", std::to_string(c.line),
                                       c.expr, "none."))
            << c.line;
    }
}

TEST_F(FusedLinear, ModelRefusesAnotherFamilyAtLine26) {
    uint32_t w[32] = {};
    set_reg_id_val(w, BD_FUNC_F, BD_AR);
    EXPECT_EXIT(QK_DEATH(atomic_fused_linear(0, w)), testing::ExitedWithCode(255),
                qk_test::assert_re(kLinModel, "atomic_fused_linear", "26", "tesk_type == LIN",
                                   "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_fused_test
