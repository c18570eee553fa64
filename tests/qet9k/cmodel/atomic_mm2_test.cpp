// The second matrix multiply model (sub-types 4 to 6) end to end: operations
// of the kernel interface (or hand-built commands, for words no operation
// produces) run on the BD engine thread and the results are read back from
// local memory and compared bit for bit with plain loops. The block sums of
// the float path are the engine's adder (float_addtree, tested with the
// convolution cores); everything around them is written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_mm2.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "mm_fields.h"
#include "qet9k/cmodel/mm_test_util.h"
#include "tpu_bdc_mm.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_mm2_test {

namespace {

using mm_test::bitsf;
using mm_test::fbits;
using mm_test::Mat;
using mm_test::RawMm;

constexpr const char *kModel = "qet9k/cmodel/src/atomic_mm2";
// Start addresses inside a lane, so a case must keep its L and R rows within 0x10000 bytes per
// lane and its Y within 0x18000, or one matrix overwrites the next. kZ holds the zero points.
constexpr uint32_t kL = 0x0, kR = 0x10000, kY = 0x20000, kZ = 0x38000;

// Row-per-lane matrices from lane 0.
Mat rows_mat(uint32_t addr, int rows, int cols, int es) { return Mat{addr, rows, cols, 0, es}; }

// ---------------------------------------------------------------------------
// Plain number formats.

// FP16 to FP32, exactly; every NaN as 0xffc00000.
uint32_t ref_fp16_widen(uint16_t h) {
    // Subnormals count in units of 2^-24; normal numbers are (1024 + m) x 2^(e - 25). For 0x3c00,
    // e is 15 and m is 0, so the value is 1024 x 2^-10 = 1. A double holds both forms exactly, and
    // so does the final float.
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    if (e == 31) return m ? 0xffc00000u : (s ? 0xff800000u : 0x7f800000u);
    const double mag = e == 0 ? std::ldexp((double)m, -24) : std::ldexp(1024.0 + m, e - 25);
    return fbits((float)(s ? -mag : mag));
}

// BF16 is the upper half of an FP32, so a shift widens it exactly and carries subnormals and NaN
// bits over unchanged. FP16 has another exponent width and needs the conversion.
uint32_t ref_widen(uint16_t h, bool fp16) { return fp16 ? ref_fp16_widen(h) : (uint32_t)h << 16; }

// FP32 to FP16: nearest, ties to even, subnormals kept, overflow to
// infinity, NaN 0x7fff.
uint16_t ref_fp16_narrow(uint32_t x) {
    const float f = bitsf(x);
    if (std::isnan(f)) return 0x7fff;
    const uint16_t sign = (x >> 31) ? 0x8000 : 0;
    const double a = std::fabs((double)f);
    // 65520 lies halfway between the largest FP16 number, 65504, and 65536, and the tie goes to
    // the even side, which is infinity. Testing this first also means that the carry further down
    // cannot reach exponent 31.
    if (a >= 65520.0) return sign | 0x7c00;
    // Below 2^-14 the fraction counts units of 2^-24. A value that rounds up to 1024 units gives
    // 0x0400, which is already the encoding of the smallest normal number, so no separate carry is
    // needed.
    if (a < std::ldexp(1.0, -14)) return sign | (uint16_t)std::nearbyint(a * std::ldexp(1.0, 24));
    int e = std::ilogb(a);
    double m = std::nearbyint(std::ldexp(a, 10 - e));  // 1024 .. 2048
    // A significand just under 2 can round up to 2048, which does not fit the ten fraction bits.
    // 2047.75 / 1024, for instance, becomes 1024 with the exponent raised by one, and so 2.0.
    if (m == 2048.0) m = 1024.0, e++;
    return sign | (uint16_t)((e + 15) << 10 | ((int)m - 1024));
}

// FP32 to BF16 as the second matrix multiply narrows: NaN 0x7fff,
// infinities kept, exponent 0 a zero of the sign, else nearest even.
uint16_t ref_bf16_narrow(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xff;
    if (e == 0xff) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(x >> 16);
    if (e == 0) return (uint16_t)((x >> 16) & 0x8000);
    uint32_t upper = x >> 16;
    const uint32_t lower = x & 0xffff;
    // Round up above the halfway point, or at it when the kept part is odd. The increment may
    // carry from the fraction into the exponent, as intended: 0x7f7fffff becomes 0x7f80, infinity.
    if (lower > 0x8000 || (lower == 0x8000 && (upper & 1))) upper++;
    return (uint16_t)upper;
}

// Passes a block of any length on to the engine's adder without padding it to 32, so a short last
// block is summed as it stands.
float adder(const std::vector<float> &p) {
    std::vector<fp32> v(p.size());
    for (size_t i = 0; i < p.size(); i++) v[i].fval = p[i];
    return qk::model::float_addtree(v.data(), (int)v.size()).fval;
}

// One output: products in k order, summed per block of 32, y = s + y.
float ref_element(const std::function<float(int)> &product, int K, float start) {
    // The running value stays FP32 from block to block. K = 70 makes blocks of 32, 32 and 6, added
    // in that order; changing the block length or the order changes the rounding. With K = 0 the
    // start value comes back untouched.
    float y = start;
    for (int k0 = 0; k0 < K; k0 += 32) {
        std::vector<float> p;
        for (int k = k0; k < std::min(K, k0 + 32); k++) p.push_back(product(k));
        y = adder(p) + y;
    }
    return y;
}

uint16_t random_half(std::mt19937 &g, bool fp16) {
    std::uniform_int_distribution<int> bit(0, 1), m(0, fp16 ? 1023 : 127);
    // The exponent ranges give magnitudes from 2^-6 to just under 2^7 for FP16 and from 2^-9 to
    // just under 2^10 for BF16. No zero, subnormal, infinity or NaN comes up, which lets the
    // callers compare bits without a NaN exception.
    std::uniform_int_distribution<int> e(fp16 ? 9 : 118, fp16 ? 21 : 136);
    return fp16 ? (uint16_t)(bit(g) << 15 | e(g) << 10 | m(g))
                : (uint16_t)(bit(g) << 15 | e(g) << 7 | m(g));
}

class Mm2Model : public mm_test::NodeTest {};

// ---------------------------------------------------------------------------
// The block sums of the float core, in both vector widths, against
// float_addtree on blocks chosen to reach its every rule: zeros and
// denormals, exponents up to 26 apart, cancellation, results that round up
// into the next binade, over- and underflow, infinities and NaNs.

uint32_t pick_bits(std::mt19937 &g, int base_exp) {
    std::uniform_int_distribution<int> kind(0, 99), spread(0, 27), bit(0, 1);
    std::uniform_int_distribution<uint32_t> frac(0, 0x7fffff);
    const uint32_t sign = (uint32_t)bit(g) << 31;
    // One draw from 0 to 99 picks the class, and the limits below are cumulative: 3 percent zeros,
    // 2 denormals, 1 infinities, 1 NaNs, 5 all-ones fractions, and 88 percent ordinary numbers
    // near the base exponent.
    const int k = kind(g);
    if (k < 3) return sign;                                  // a zero
    // Setting the lowest bit keeps the fraction from being zero, which would make this a zero
    // instead of a denormal.
    if (k < 5) return sign | (frac(g) | 1);                  // a denormal
    if (k < 6) return sign | 0x7f800000u;                    // an infinity
    if (k < 7) return 0x7fc00000u | frac(g);                 // a NaN
    // With every fraction bit set, a small addition is enough to carry into the next binade. This
    // needs base_exp between 1 and 254, since 255 would make it a NaN.
    if (k < 12) return sign | (uint32_t)base_exp << 23 | 0x7fffff;  // all ones
    // The clamp keeps the number normal and finite. With base 2 and a spread of 5 the exponent
    // would be -3 and becomes 1.
    const int e = std::clamp(base_exp - spread(g), 1, 254);
    return sign | (uint32_t)e << 23 | frac(g);
}

TEST(Mm2FloatCore, BlockSumsOfBothWidthsEqualTheAdder) {
    std::mt19937 g(99);
    std::uniform_int_distribution<int> exps(1, 254);
    const int A = 3, B = 21, K = 75;  // two whole blocks and one of 11; lanes and a tail
    for (int round = 0; round < 40; round++) {
        // X all ones, so every product is the Z element itself.
        std::vector<float> X((size_t)A * K, 1.0f), Z((size_t)K * B);
        const int edges[4] = {1, 2, 253, 254};
        // The first four rounds pin the base to the ends of the normal range, where sums underflow
        // or overflow; the remaining 36 draw it at random.
        const int base = round < 4 ? edges[round] : exps(g);
        for (float &z : Z) z = bitsf(pick_bits(g, base));
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = pick_bits(g, base);
        for (bool wide : {false, true}) {
            // Runs once without previous values, where the expected sum starts from +0, and once
            // adding to them.
            const uint32_t *starts[2] = {nullptr, prev.data()};
            for (const uint32_t *pv : starts) {
                // A fresh output filled with -7 for every run, so that an element the core leaves
                // unwritten does not pass on the result of the run before.
                std::vector<float> out((size_t)A * B, -7.0f);
                qk::model::atomic_mm2_core_fp32(
                    {X.data(), K, Z.data(), B, A, B, K, out.data(), pv}, wide);
                for (int a = 0; a < A; a++)
                    for (int b = 0; b < B; b++) {
                        const float start = pv ? bitsf(pv[a * B + b]) : 0.0f;
                        // The expected value reads X as A rows of K and Z as K rows of B, the same
                        // layout the core is handed. As X is all ones, the multiplication adds no
                        // rounding of its own.
                        const float want = ref_element(
                            [&](int k) { return X[a * K + k] * Z[(size_t)k * B + b]; }, K, start);
                        const uint32_t got = fbits(out[a * B + b]);
                        // Where the expected value is a NaN, any NaN will do and its sign and
                        // payload are not compared. Everything else must agree in every bit,
                        // including the sign of a zero.
                        if (std::isnan(want)) {
                            ASSERT_TRUE(std::isnan(bitsf(got))) << round << " " << a << "," << b;
                            continue;
                        }
                        ASSERT_EQ(got, fbits(want)) << "round " << round << " wide " << wide
                                                    << " at " << a << "," << b;
                    }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// FP16 / BF16.

enum Form { NN, NT, TT };
// Which operand, if any, is a scalar instead of a matrix in local memory.
enum Const { NONE, L_CONST, R_CONST };

struct FloatCase {
    const char *name;
    // NN stores L as M x K and R as K x N. NT stores R as N x K. TT stores L as K x M and R as N x
    // K, and its result comes out as N x M.
    Form form;
    Const cst;
    data_type_t lr, out;
    // Must stay false for NT: those calls take no such argument, while the expected value would
    // still start from the previous contents.
    bool add_result;
    // Sizes of the product itself, M x K times K x N, whichever way the operands are stored.
    int M, K, N;
};

TEST_F(Mm2Model, FloatPathMatchesPlainLoops) {
    // Sizes above 64, such as M = 66 or N = 65, need more rows than there are lanes. K = 33 leaves
    // a last block of one product, K = 64 ends exactly on a block, and K = 3 never fills one.
    const FloatCase cases[] = {
        {"NN fp16 to fp32", NN, NONE, DT_FP16, DT_FP32, false, 5, 70, 9},
        {"NN bf16 to bf16, accumulate", NN, NONE, DT_BFP16, DT_BFP16, true, 66, 33, 3},
        {"NT fp16 to fp16", NT, NONE, DT_FP16, DT_FP16, false, 4, 64, 67},
        {"TT bf16 to fp32, accumulate", TT, NONE, DT_BFP16, DT_FP32, true, 3, 40, 65},
        {"TT fp16 to fp16, accumulate", TT, NONE, DT_FP16, DT_FP16, true, 7, 31, 5},
        {"NN constant L", NN, L_CONST, DT_FP16, DT_FP32, true, 3, 45, 6},
        {"NT constant L", NT, L_CONST, DT_BFP16, DT_BFP16, false, 2, 35, 4},
        {"TT constant L", TT, L_CONST, DT_FP16, DT_FP32, false, 4, 12, 3},
        {"NN constant R", NN, R_CONST, DT_BFP16, DT_FP32, true, 6, 50, 2},
        {"TT constant R", TT, R_CONST, DT_FP16, DT_FP16, true, 5, 3, 70},
    };
    // One generator with a fixed seed serves all cases, so runs repeat, but inserting or
    // reordering a case changes the data of those after it.
    std::mt19937 g(3);
    for (const FloatCase &c : cases) {
        SCOPED_TRACE(c.name);
        tpu_initialize();
        const bool fp16 = c.lr == DT_FP16;
        const int M = c.M, K = c.K, N = c.N;
        // Bytes per element of Y.
        const int yes = c.out == DT_FP32 ? 4 : 2;
        // Stored shapes.
        const Mat L = c.form == TT ? rows_mat(kL, K, M, 2) : rows_mat(kL, M, K, 2);
        const Mat R = c.form == NN ? rows_mat(kR, K, N, 2) : rows_mat(kR, N, K, 2);
        const Mat Y = c.form == TT ? rows_mat(kY, N, M, yes) : rows_mat(kY, M, N, yes);
        std::vector<uint16_t> lv((size_t)M * K), rv((size_t)K * N);
        for (auto &x : lv) x = random_half(g, fp16);
        for (auto &x : rv) x = random_half(g, fp16);
        std::vector<uint32_t> prev((size_t)M * N);
        // Previous 16-bit results are drawn and later widened in the operand format. That holds
        // because each case with a 16-bit output uses the same type for its operands; a mixed case
        // would need its own format here.
        std::vector<uint16_t> prev16((size_t)M * N);
        for (size_t e = 0; e < prev.size(); e++) {
            prev16[e] = random_half(g, fp16);
            // Small whole numbers, exact in FP32: element 8 gives (1 - 3) x 2^3 = -16.
            prev[e] = fbits(std::ldexp((float)(e % 7) - 3.0f, (int)(e % 5)));
        }
        L.store(lv);
        R.store(rv);
        if (yes == 4)
            Y.store(prev);
        else
            Y.store(prev16);
        scalar_t C;
        // The upper half is deliberate junk. The expected values use the low 16 bits alone, so a
        // model that let the rest of the scalar in would fail.
        C.u32 = fp16 ? 0xdead3d00u : 0xdead3fa0u;  // 1.25 in the low 16 bits
        const uint16_t C16 = (uint16_t)C.u32;
        // The transposed calls take the stored shape of L, so K comes before M there. All sizes
        // are plain integers, and a swapped pair would still compile.
        switch (c.cst) {
        case NONE:
            if (c.form == NN)
                tpu_bdc_fp_mm(Y.addr, L.addr, R.addr, M, K, N, c.out, c.lr, c.add_result);
            else if (c.form == NT)
                tpu_bdc_fp_mm_R_trans(Y.addr, L.addr, R.addr, M, K, N, c.out, c.lr);
            else
                tpu_bdc_fp_mm_all_trans(Y.addr, L.addr, R.addr, K, M, N, c.out, c.lr,
                                        c.add_result);
            break;
        case L_CONST:
            if (c.form == NN)
                tpu_bdc_fp_mm_L_const(Y.addr, R.addr, C, M, K, N, c.out, c.lr, c.add_result);
            else if (c.form == NT)
                tpu_bdc_fp_mm_L_const_R_trans(Y.addr, R.addr, C, M, K, N, c.out, c.lr);
            else
                tpu_bdc_fp_mm_L_const_all_trans(Y.addr, R.addr, C, K, M, N, c.out, c.lr,
                                                c.add_result);
            break;
        case R_CONST:
            // There is no branch for NT with a constant R: such a case would fall into the
            // transposed call and be compared with the wrong layout.
            if (c.form == NN)
                tpu_bdc_fp_mm_R_const(Y.addr, L.addr, C, M, K, N, c.out, c.lr, c.add_result);
            else
                tpu_bdc_fp_mm_R_const_all_trans(Y.addr, L.addr, C, K, M, N, c.out, c.lr,
                                                c.add_result);
            break;
        }
        // The command runs on another thread, so the result may only be read after this wait.
        tpu_poll();
        // These two helpers undo the storage form, so the loops below can work on the plain
        // product: element (m, k) of a transposed L is found at row k, column m.
        auto l_at = [&](int m, int k) {
            if (c.cst == L_CONST) return bitsf(ref_widen(C16, fp16));
            const uint16_t h = c.form == TT ? lv[(size_t)k * M + m] : lv[(size_t)m * K + k];
            return bitsf(ref_widen(h, fp16));
        };
        auto r_at = [&](int k, int n) {
            if (c.cst == R_CONST) return bitsf(ref_widen(C16, fp16));
            const uint16_t h = c.form == NN ? rv[(size_t)k * N + n] : rv[(size_t)n * K + k];
            return bitsf(ref_widen(h, fp16));
        };
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                // The transposed result has N rows of M. With M = 3 and N = 65, the element m = 2,
                // n = 10 is at row 10, column 2, and its previous value at index 10 x 3 + 2 = 32.
                const int row = c.form == TT ? n : m, col = c.form == TT ? m : n;
                const size_t pos = c.form == TT ? (size_t)n * M + m : (size_t)m * N + n;
                float start = 0.0f;
                if (c.add_result)
                    start = yes == 4 ? bitsf(prev[pos]) : bitsf(ref_widen(prev16[pos], fp16));
                const float y =
                    ref_element([&](int k) { return l_at(m, k) * r_at(k, n); }, K, start);
                if (yes == 4) {
                    uint32_t got;
                    // Copying the bytes compares the stored bits themselves, with no float
                    // conversion and no aliasing between types.
                    memcpy(&got, Y.at(row, col), 4);
                    ASSERT_EQ(got, fbits(y)) << m << "," << n;
                } else {
                    uint16_t got;
                    memcpy(&got, Y.at(row, col), 2);
                    // Narrowing happens once, after the last block. Rounding after each block
                    // would give other bits.
                    const uint16_t want =
                        c.out == DT_FP16 ? ref_fp16_narrow(fbits(y)) : ref_bf16_narrow(fbits(y));
                    ASSERT_EQ(got, want) << m << "," << n;
                }
            }
    }
}

// 33 is the shortest length that needs a second block, so this pins the order in which a block sum
// joins the running value, without the general reference loop.
TEST_F(Mm2Model, Fp32ResultOfThirtyThreeProducts) {
    // y = float_addtree(p32) + (float_addtree(p0 .. p31) + 0).
    const int K = 33;
    const Mat L = rows_mat(kL, 1, K, 2), R = rows_mat(kR, K, 1, 2), Y = rows_mat(kY, 1, 1, 4);
    std::vector<uint16_t> lv(K), rv(K);
    std::vector<float> p(K);
    for (int k = 0; k < K; k++) {
        lv[k] = (uint16_t)(0x3c00 + 37 * k);       // 1 .. 2
        // Alternating signs and nine magnitudes from 2^-8 to 2^-4, half a binade apart, so that a
        // block mixes exponents and cancels.
        rv[k] = (uint16_t)((k % 2 ? 0x8000 : 0) | (0x1c00 + 0x200 * (k % 9)));
        p[k] = bitsf(ref_fp16_widen(lv[k])) * bitsf(ref_fp16_widen(rv[k]));
    }
    L.store(lv);
    R.store(rv);
    tpu_bdc_fp_mm(Y.addr, L.addr, R.addr, 1, K, 1, DT_FP32, DT_FP16, false);
    tpu_poll();
    const float first = adder(std::vector<float>(p.begin(), p.begin() + 32)) + 0.0f;
    const float want = adder({p[32]}) + first;
    EXPECT_EQ(fbits(Y.load<float>()[0]), fbits(want));
}

TEST_F(Mm2Model, NansAndInfinities) {
    // An FP16 NaN operand gives a NaN (0x7fff) FP16 result.
    const Mat L = rows_mat(kL, 1, 2, 2), R = rows_mat(kR, 2, 2, 2), Y = rows_mat(kY, 1, 2, 2);
    L.store(std::vector<uint16_t>{0x7e00, 0x3c00});           // NaN, 1
    // Stored row by row, so column 0 of R is 1, 2. IEEE addition would make column 1 a NaN as
    // well; the 0x7c00 expected below records that in this block sum the infinity wins over the
    // NaN.
    R.store(std::vector<uint16_t>{0x3c00, 0x3c00, 0x4000, 0x7c00});  // column 1: 1, +inf
    tpu_bdc_fp_mm(Y.addr, L.addr, R.addr, 1, 2, 2, DT_FP16, DT_FP16, false);
    tpu_poll();
    // Column 0: NaN x 1 and 1 x 2: a NaN. Column 1: NaN x 1 and 1 x +inf in one
    // block: +infinity.
    EXPECT_EQ(Y.load<uint16_t>(), (std::vector<uint16_t>{0x7fff, 0x7c00}));
}

TEST_F(Mm2Model, Bf16NarrowingRules) {
    // Products 1 x 1, 1 x 2^-8 (and 1 x 2^-7): exact block sums 1 + 2^-8, a
    // tie to the even 1.0, and 1 + 3 x 2^-8, a tie above an odd significand.
    const Mat L = rows_mat(kL, 1, 3, 2), R = rows_mat(kR, 3, 2, 2), Y = rows_mat(kY, 1, 2, 2);
    L.store(std::vector<uint16_t>{0x3f80, 0x3f80, 0x3f80});
    // By columns: 1, 2^-8, 0 and 1, 2^-7, 2^-8. The FP32 sums are 0x3f808000 and 0x3f818000, both
    // with a lower half of exactly 0x8000, so only the parity of the upper half decides: 0x3f80
    // stays and 0x3f81 becomes 0x3f82.
    R.store(std::vector<uint16_t>{0x3f80, 0x3f80, 0x3b80, 0x3c00, 0x0000, 0x3b80});
    tpu_bdc_fp_mm(Y.addr, L.addr, R.addr, 1, 3, 2, DT_BFP16, DT_BFP16, false);
    tpu_poll();
    EXPECT_EQ(Y.load<uint16_t>(), (std::vector<uint16_t>{0x3f80, 0x3f82}));
    // A negative subnormal gives 0x8000: a hand-built command with no products
    // keeps the previous BF16 value 0x8001 (widened by a 16-bit shift) as y.
    const Mat Y1 = rows_mat(kY, 1, 1, 2);
    Y1.store(std::vector<uint16_t>{0x8001});
    RawMm c(MM_NN);
    c.set(MM_ADD_RESULT, 1);
    c.set(MM_Y_PREC, BFP16);
    c.set(MM_LR_PREC, BFP16);
    c.set(MM2_Y_ROWS, 1);
    c.set(MM2_Y_COLS, 1);
    // No rows in R means an inner length of zero. The widened 0x80010000 then reaches the
    // narrowing as it is, and its exponent field of 0 leaves only the sign.
    c.set(MM2_R_ROWS, 0);
    c.set(MM_Y_ADDR, kY);
    run_raw(c);
    EXPECT_EQ(Y1.load<uint16_t>()[0], 0x8000);
}

TEST_F(Mm2Model, Fp16AccumulationWidensTheSixteenBitResult) {
    // Previous FP16 values 1.5 and -2 plus 1 x 0.25: 1.75 and -1.75.
    const Mat L = rows_mat(kL, 1, 1, 2), R = rows_mat(kR, 1, 2, 2), Y = rows_mat(kY, 1, 2, 2);
    L.store(std::vector<uint16_t>{0x3c00});
    R.store(std::vector<uint16_t>{0x3400, 0x3400});
    // The first value tells the two formats apart: 0x3e00 is 1.5 as FP16, but shifted up like a
    // BF16 it would be 0.125. 0xc000 is -2 in both.
    Y.store(std::vector<uint16_t>{0x3e00, 0xc000});
    tpu_bdc_fp_mm(Y.addr, L.addr, R.addr, 1, 1, 2, DT_FP16, DT_FP16, true);
    tpu_poll();
    EXPECT_EQ(Y.load<uint16_t>(), (std::vector<uint16_t>{0x3f00, 0xbf00}));
}

// ---------------------------------------------------------------------------
// INT8 with a zero point.

struct IntCase {
    const char *name;
    Form form;
    Const cst;
    // Zero points come from local memory at kZ when set, otherwise from one scalar for the whole
    // matrix.
    bool zp_tensor;
    // The operands carry their signs independently; the zero point follows that of R.
    data_type_t ldt, rdt;
    bool add_result;
    int M, K, N;
};

TEST_F(Mm2Model, Int8PathMatchesPlainLoops) {
    const IntCase cases[] = {
        {"NN constant zp", NN, NONE, false, DT_INT8, DT_INT8, true, 5, 70, 9},
        {"NN zp tensor", NN, NONE, true, DT_UINT8, DT_UINT8, false, 3, 130, 20},
        {"NT zp tensor", NT, NONE, true, DT_INT8, DT_UINT8, false, 4, 20, 70},
        {"TT zp tensor", TT, NONE, true, DT_UINT8, DT_INT8, true, 6, 9, 70},
        {"TT constant zp", TT, NONE, false, DT_INT8, DT_INT8, false, 3, 5, 4},
        // Inner lengths past one and several vectors of eight, with a rest.
        {"TT long inner", TT, NONE, true, DT_INT8, DT_UINT8, true, 5, 45, 6},
        {"TT long inner, constant L", TT, L_CONST, false, DT_UINT8, DT_INT8, false, 3, 29, 4},
        {"NN constant L", NN, L_CONST, true, DT_INT8, DT_INT8, true, 4, 66, 5},
        {"NT constant L", NT, L_CONST, false, DT_UINT8, DT_INT8, false, 2, 7, 3},
        {"TT constant L", TT, L_CONST, true, DT_INT8, DT_UINT8, true, 3, 4, 66},
        {"NN constant R", NN, R_CONST, true, DT_INT8, DT_UINT8, false, 3, 65, 6},
        {"TT constant R", TT, R_CONST, false, DT_UINT8, DT_INT8, true, 2, 8, 3},
    };
    std::mt19937 g(17);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.name);
        tpu_initialize();
        const int M = c.M, K = c.K, N = c.N;
        // The low bit of the data type is read as its signed flag.
        const bool ls = c.ldt & 1, rs = c.rdt & 1;
        const Mat L = c.form == TT ? rows_mat(kL, K, M, 1) : rows_mat(kL, M, K, 1);
        const Mat R = c.form == NN ? rows_mat(kR, K, N, 1) : rows_mat(kR, N, K, 1);
        const Mat Y = c.form == TT ? rows_mat(kY, N, M, 4) : rows_mat(kY, M, N, 4);
        std::vector<uint8_t> lv((size_t)M * K), rv((size_t)K * N);
        std::vector<int32_t> prev((size_t)M * N);
        for (auto &x : lv) x = (uint8_t)byte(g);
        for (auto &x : rv) x = (uint8_t)byte(g);
        // Repeats one byte four times, so the previous values spread over the whole 32-bit range:
        // 0x80 gives the negative 0x80808080.
        for (auto &x : prev) x = (int32_t)(byte(g) * 0x01010101u);
        L.store(lv);
        R.store(rv);
        Y.store(prev);
        // Zero points: NN and NT, a different row of N in every lane; TT, one
        // per lane (compact: the second round of lanes one byte further).
        std::vector<std::vector<uint8_t>> zp_lane(64, std::vector<uint8_t>(N));
        std::vector<uint8_t> zp_col(N);
        for (auto &row : zp_lane)
            for (auto &x : row) x = (uint8_t)byte(g);
        for (auto &x : zp_col) x = (uint8_t)byte(g);
        if (c.form == TT) {
            // Column n goes to lane n % 64 at byte n / 64, so with N = 70, column 69 lands in lane
            // 5, one byte past the start.
            for (int n = 0; n < N; n++)
                *(get_local_memaddr_by_node(0, n % 64) + kZ + n / 64) = zp_col[n];
        } else {
            for (int lane = 0; lane < 64; lane++)
                memcpy(get_local_memaddr_by_node(0, lane) + kZ, zp_lane[lane].data(), N);
        }
        scalar_t zp, C;
        // Only the low byte counts in both scalars. The byte above it is filler that must not
        // reach the result.
        zp.u32 = 0x1200 | (uint32_t)byte(g);
        C.u32 = 0x3400 | (uint32_t)byte(g);
        // Stored rows and columns of L, which the transposed calls expect: K and M there.
        const int lr = c.form == TT ? K : M, lc = c.form == TT ? M : K;
        const bool t = c.zp_tensor;
        switch (c.cst) {
        case NONE:
            if (c.form == NN)
                t ? tpu_bdc_int8_pc_zp_mm(Y.addr, L.addr, R.addr, kZ, M, K, N, c.ldt, c.rdt,
                                          c.add_result)
                  : tpu_bdc_int8_zp_mm(Y.addr, L.addr, R.addr, zp, M, K, N, c.ldt, c.rdt,
                                       c.add_result);
            else if (c.form == NT)
                t ? tpu_bdc_int8_pc_zp_mm_R_trans(Y.addr, L.addr, R.addr, kZ, M, K, N, c.ldt, c.rdt)
                  : tpu_bdc_int8_zp_mm_R_trans(Y.addr, L.addr, R.addr, zp, M, K, N, c.ldt, c.rdt);
            else
                t ? tpu_bdc_int8_pc_zp_mm_all_trans(Y.addr, L.addr, R.addr, kZ, lr, lc, N, c.ldt,
                                                    c.rdt, c.add_result)
                  : tpu_bdc_int8_zp_mm_all_trans(Y.addr, L.addr, R.addr, zp, lr, lc, N, c.ldt,
                                                 c.rdt, c.add_result);
            break;
        case L_CONST:
            // The order of arguments differs between the variants: with a tensor the zero point
            // address comes before the constant, with a scalar the constant comes first. Both
            // scalars have the same type, so exchanging them would compile unnoticed.
            if (c.form == NN)
                t ? tpu_bdc_int8_pc_zp_mm_L_const(Y.addr, R.addr, kZ, C, M, K, N, c.ldt, c.rdt,
                                                  c.add_result)
                  : tpu_bdc_int8_zp_mm_L_const(Y.addr, R.addr, C, zp, M, K, N, c.ldt, c.rdt,
                                               c.add_result);
            else if (c.form == NT)
                t ? tpu_bdc_int8_pc_zp_mm_L_const_R_trans(Y.addr, R.addr, kZ, C, M, K, N, c.ldt,
                                                          c.rdt)
                  : tpu_bdc_int8_zp_mm_L_const_R_trans(Y.addr, R.addr, C, zp, M, K, N, c.ldt,
                                                       c.rdt);
            else
                t ? tpu_bdc_int8_pc_zp_mm_L_const_all_trans(Y.addr, R.addr, kZ, C, lr, lc, N,
                                                            c.ldt, c.rdt, c.add_result)
                  : tpu_bdc_int8_zp_mm_L_const_all_trans(Y.addr, R.addr, C, zp, lr, lc, N, c.ldt,
                                                         c.rdt, c.add_result);
            break;
        case R_CONST:
            if (c.form == NN)
                t ? tpu_bdc_int8_pc_zp_mm_R_const(Y.addr, L.addr, kZ, C, M, K, N, c.ldt, c.rdt,
                                                  c.add_result)
                  : tpu_bdc_int8_zp_mm_R_const(Y.addr, L.addr, C, zp, M, K, N, c.ldt, c.rdt,
                                               c.add_result);
            else
                t ? tpu_bdc_int8_pc_zp_mm_R_const_all_trans(Y.addr, L.addr, kZ, C, lr, lc, N,
                                                            c.ldt, c.rdt, c.add_result)
                  : tpu_bdc_int8_zp_mm_R_const_all_trans(Y.addr, L.addr, C, zp, lr, lc, N,
                                                         c.ldt, c.rdt, c.add_result);
            break;
        }
        tpu_poll();
        // Widens a byte by its sign flag: 0xc8 is -56 when signed and 200 when not.
        auto sx = [](uint8_t b, bool s) { return s ? (int32_t)(int8_t)b : (int32_t)b; };
        auto l_at = [&](int m, int k) {
            if (c.cst == L_CONST) return sx((uint8_t)C.u32, ls);
            return sx(c.form == TT ? lv[(size_t)k * M + m] : lv[(size_t)m * K + k], ls);
        };
        // R(k, n) minus the zero point of column n taken from the lane that
        // holds R's stored row.
        auto r_at = [&](int k, int n) {
            const int32_t r = c.cst == R_CONST
                                  ? sx((uint8_t)C.u32, rs)
                                  : sx(c.form == NN ? rv[(size_t)k * N + n] : rv[(size_t)n * K + k],
                                       rs);
            // In NN, row k of R lies in lane k % 64, so the zero point of a column changes with k,
            // even when R is a constant: k = 64 uses lane 0 again. In NT the row is n, so column
            // 69 takes byte 69 of lane 5.
            int32_t z;
            if (!c.zp_tensor)
                z = sx((uint8_t)zp.u32, rs);
            else if (c.form == NN)
                z = sx(zp_lane[k % 64][n], rs);
            else if (c.form == NT)
                z = sx(zp_lane[n % 64][n], rs);
            else
                z = sx(zp_col[n], rs);
            return r - z;
        };
        for (int m = 0; m < M; m++)
            for (int n = 0; n < N; n++) {
                const size_t pos = c.form == TT ? (size_t)n * M + m : (size_t)m * N + n;
                // Summing in unsigned arithmetic wraps modulo 2^32 with defined behaviour. A
                // single product is at most 255 x 255 in magnitude and fits an int32_t.
                uint32_t acc = c.add_result ? (uint32_t)prev[pos] : 0;
                for (int k = 0; k < K; k++) acc += (uint32_t)(l_at(m, k) * r_at(k, n));
                int32_t got;
                memcpy(&got, c.form == TT ? Y.at(n, m) : Y.at(m, n), 4);
                ASSERT_EQ(got, (int32_t)acc) << m << "," << n;
            }
    }
}

TEST_F(Mm2Model, UnsignedRightOperandMinusItsZeroPoint) {
    // R_sign clear: R element 200 and zero point 255 give 200 - 255 = -55.
    const Mat L = rows_mat(kL, 1, 1, 1), R = rows_mat(kR, 1, 1, 1), Y = rows_mat(kY, 1, 1, 4);
    L.store(std::vector<uint8_t>{1});
    R.store(std::vector<uint8_t>{200});
    scalar_t zp;
    // The difference must be kept wider than a byte: cut to eight unsigned bits, -55 would read as
    // 201.
    zp.u32 = 255;
    tpu_bdc_int8_zp_mm(Y.addr, L.addr, R.addr, zp, 1, 1, 1, DT_UINT8, DT_UINT8, false);
    tpu_poll();
    EXPECT_EQ(Y.load<int32_t>()[0], -55);
}

TEST_F(Mm2Model, TransposedResultLiesInNLanesOfMValues) {
    // Stored L 3 x 5 (K x M) and R 7 x 3: the 5 x 7 product, in 7 lanes of 5.
    const Mat L = rows_mat(kL, 3, 5, 2), R = rows_mat(kR, 7, 3, 2), Y = rows_mat(kY, 7, 5, 4);
    std::vector<uint16_t> lv(15), rv(21);
    for (int i = 0; i < 15; i++) lv[i] = (uint16_t)(0x3c00 + 0x100 * (i % 4));  // 1, 1.25, ...
    // 21 distinct values from 2 to 5, so that an exchange of rows and columns in R shows in the
    // sums.
    for (int i = 0; i < 21; i++) rv[i] = (uint16_t)(0x4000 + 0x40 * i);
    L.store(lv);
    R.store(rv);
    Y.store(std::vector<float>(35, -1.0f));
    const float untouched = -1.0f;
    // Lane 7 is the first one past the seven result rows. It gets a marker that the command has to
    // leave alone.
    memcpy(get_local_memaddr_by_node(0, 7) + kY, &untouched, 4);
    tpu_bdc_fp_mm_all_trans(Y.addr, L.addr, R.addr, 3, 5, 7, DT_FP32, DT_FP16, false);
    tpu_poll();
    const std::vector<float> got = Y.load<float>();
    for (int n = 0; n < 7; n++)
        for (int m = 0; m < 5; m++) {
            std::vector<float> p;
            for (int k = 0; k < 3; k++)
                p.push_back(bitsf(ref_fp16_widen(lv[k * 5 + m])) *
                            bitsf(ref_fp16_widen(rv[n * 3 + k])));
            // Three products form one block. Adding +0 repeats the step that joins the block sum
            // to an empty start.
            EXPECT_EQ(fbits(got[n * 5 + m]), fbits(adder(p) + 0.0f)) << n << "," << m;
        }
    // Lane 7 holds nothing of the result.
    float lane7;
    memcpy(&lane7, get_local_memaddr_by_node(0, 7) + kY, 4);
    EXPECT_EQ(fbits(lane7), fbits(untouched));
}

// ---------------------------------------------------------------------------
// Refusals.

RawMm valid_float() {
    // The smallest FP16 to FP32 command, 1 x 1 x 1, as a base for the refusal tests: each edits a
    // few fields, so that the refusal can be traced to them.
    RawMm c(MM_NN);
    c.set(MM_Y_PREC, FP32);
    c.set(MM_LR_PREC, FP16);
    c.set(MM2_Y_ROWS, 1);
    c.set(MM2_Y_COLS, 1);
    c.set(MM2_R_ROWS, 1);
    c.set(MM2_R_COLS, 1);
    c.set(MM_R_ADDR, kR);
    c.set(MM_Y_ADDR, kY);
    return c;
}

TEST_F(Mm2Model, RefusesPrecisionsOutsideTheContract) {
    struct Case {
        const char *name;
        std::function<void(RawMm &)> edit;
        const char *expr;
    };
    // These strings have to match the text of the model's assertions to the letter, spaces
    // included, so rewording a condition there means changing it here too.
    const char *lr_text =
        "p_param->LR_prec == INT8 || p_param->LR_prec == FP16 || p_param->LR_prec == BFP16";
    const char *y_text =
        "p_param->Y_prec == FP32 || p_param->Y_prec == FP16 || p_param->Y_prec == BFP16";
    const Case cases[] = {
        {"fp32 operands", [](RawMm &c) { c.set(MM_LR_PREC, FP32); }, lr_text},
        {"int16 operands", [](RawMm &c) { c.set(MM_LR_PREC, INT16); }, lr_text},
        {"4-bit operands", [](RawMm &c) { c.set(MM_LR_PREC, 6); }, lr_text},
        {"int8 into INT16", [](RawMm &c) { c.set(MM_LR_PREC, INT8); c.set(MM_Y_PREC, INT16); },
         "p_param->Y_prec == INT32"},
        {"fp16 into INT32", [](RawMm &c) { c.set(MM_Y_PREC, INT32); }, y_text},
        {"bf16 into INT8", [](RawMm &c) { c.set(MM_LR_PREC, BFP16); c.set(MM_Y_PREC, INT8); },
         y_text},
        {"R larger than local memory",
         [](RawMm &c) {
             // 65535 x 65535 elements of two bytes, with L as a constant so that R is the stored
             // operand in question.
             c.set(MM2_R_ROWS, 65535);
             c.set(MM2_Y_COLS, 65535);
             c.set(MM_L_CONST, 1);
         },
         "R_size <= LOCAL_MEM_TOTAL_SIZE"},
    };
    for (const Case &c : cases) {
        // A new command for each case, so no edit carries over into the next.
        RawMm cmd = valid_float();
        c.edit(cmd);
        // The command runs in a child process, which has to end with exit code 255 and print the
        // expected assertion; the test process itself goes on to the next case.
        EXPECT_EXIT(QK_DEATH(run_raw(cmd)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kModel, "atomic_mm2", "[0-9]+", c.expr, "none."))
            << c.name;
    }
}

TEST_F(Mm2Model, WrongSubTypeStopsAtItsLine) {
    RawMm c = valid_float();
    // 7 is the first value past the sub-types this model handles. The model function is called
    // directly here instead of through run_raw.
    c.set(BD_EU_TYPE, 7);
    // The pattern names the exact place of the check, 740, where the table of refusals accepts any
    // digits. Moving that check within the model's source means updating the value.
    EXPECT_EXIT(QK_DEATH(atomic_mm2(0, c.w)), testing::ExitedWithCode(255),
                qk_test::assert_re(kModel, "atomic_mm2", "740", "0", "wrong mm op"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_mm2_test
