// The first matrix multiply model (sub-types 1 to 3) end to end: operations
// of the kernel interface (or hand-built commands, for words no operation
// produces) run on the BD engine thread and the results are read back from
// local memory and compared bit for bit with plain loops in the engine's
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_models.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "mm_fields.h"
#include "qet9k/cmodel/mm_test_util.h"
#include "tpu_bdc_mm.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_mm_test {

namespace {

using mm_test::bitsf;
using mm_test::fbits;
using mm_test::Mat;
using mm_test::RawMm;

// The path that the refusal tests expect in the assertion message; assert_re joins it with the
// function name, a digit pattern and the text of the failed condition.
constexpr const char *kModel = "qet9k/cmodel/src/atomic_mm";

// The lane sits from bit 18 upwards and the offset in the 18 bits below, so LA(3, 0x100) is
// 0xc0100. An offset has to stay under 0x40000, because a larger one would be ORed into the lane
// bits and change the lane.
constexpr uint32_t LA(int lane, uint32_t off) { return (uint32_t)lane << 18 | off; }

// Floats of many magnitudes, so that the order of the sums shows in the bits.
std::vector<float> random_floats(std::mt19937 &g, size_t n) {
    // A fraction between -1 and 1 is scaled by a power of two from 2^-8 to 2^8. Terms this far
    // apart round differently when they are added in another order, while their magnitudes stay
    // within 256.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-8, 8);
    std::vector<float> v(n);
    for (float &x : v) x = std::ldexp(u(g), e(g));
    return v;
}

// The draw is made in int64_t because the standard distribution is not defined for 8-bit types.
// Both bounds are inclusive, and the cast to T keeps the value only if the caller's range fits T.
template <typename T>
std::vector<T> random_ints(std::mt19937 &g, size_t n, int64_t lo, int64_t hi) {
    std::uniform_int_distribution<int64_t> u(lo, hi);
    std::vector<T> v(n);
    for (T &x : v) x = (T)u(g);
    return v;
}

class MmModel : public mm_test::NodeTest {};

// ---------------------------------------------------------------------------
// FP32.

enum LeftForm { PLAIN, TRANS, CONST };

// The engine's FP32 order: a bias sum and a second sum (the previous Y with
// accumulation), a counter starting at 1 (2 with accumulation); product k
// goes to the second sum when counter + k is odd.
std::vector<float> fp32_reference(const std::function<float(int, int)> &L,
                                  const std::vector<float> &R, const std::vector<float> &bias,
                                  const std::vector<float> &prev, int M, int K, int N,
                                  bool add_result) {
    // Indexed by row, then column: element (i, j) is at i * N + j, the layout that R, prev and the
    // loaded result share.
    std::vector<float> Y((size_t)M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            // An empty vector stands for "no bias". The bias sum then starts at zero but still
            // takes its share of the products, so the split into two sums does not depend on the
            // bias.
            float bias_sum = bias.empty() ? 0.0f : bias[j];
            float second = add_result ? prev[(size_t)i * N + j] : 0.0f;
            // The start value does nothing but set the parity. Without accumulation product 0 goes
            // to the second sum (1 + 0 is odd) and product 1 to the bias sum; with accumulation
            // product 0 goes to the bias sum and product 1 to the previous Y.
            const int counter = add_result ? 2 : 1;
            for (int k = 0; k < K; k++) {
                const float p = L(i, k) * R[(size_t)k * N + j];
                if ((counter + k) % 2 == 1)
                    second = second + p;
                else
                    bias_sum = bias_sum + p;
            }
            // The two sums meet in one last addition. One running sum over the same terms would
            // round at other places and could differ in the low bits, which the bitwise comparison
            // reports.
            Y[(size_t)i * N + j] = bias_sum + second;
        }
    return Y;
}

// The L sizes describe the matrix as it is stored, so for TRANS they are the inner length by the
// result rows. R_col_num is the count handed to the operation and may end inside a lane slice.
// L_addr has no effect for CONST, which keeps no left matrix in memory.
struct Fp32Case {
    const char *name;
    LeftForm form;
    int L_row_num, L_col_num, R_col_num, L_W, R_W;
    uint32_t L_addr, Y_lane;
    bool has_bias, add_result;
};

// Every case fills local memory with random operands, runs one operation and compares all elements
// with fp32_reference, including the columns that pad the last lane slice.
TEST_F(MmModel, Fp32MatchesTheEngineOrder) {
    // The wrapping cases start near lane 63. In "wide slices wrap" the 100 columns of R in slices
    // of 32 need four lanes from lane 61, that is 61, 62, 63 and 0, and the 70 columns of L need
    // lanes 62, 63 and 0.
    const Fp32Case cases[] = {
        {"small", PLAIN, 5, 37, 40, 16, 16, LA(3, 0x100), 5, true, false},
        {"accumulate", PLAIN, 4, 23, 20, 8, 4, LA(0, 0), 0, true, true},
        {"no bias", PLAIN, 3, 9, 7, 4, 3, LA(10, 0x40), 11, false, true},
        {"lanes wrap", PLAIN, 3, 140, 20, 2, 4, LA(60, 0x80), 62, true, true},
        {"transposed", TRANS, 9, 21, 33, 5, 11, LA(7, 0), 30, true, true},
        {"transposed one row", TRANS, 1, 16, 16, 16, 16, LA(1, 0), 1, false, false},
        {"constant", CONST, 6, 19, 18, 16, 6, 0, 2, true, true},
        {"constant, no accumulation", CONST, 2, 4, 32, 16, 16, 0, 63, false, false},
        {"gemm tile", PLAIN, 64, 64, 64, 32, 32, LA(0, 0), 0, false, false},
        {"wide slices wrap", PLAIN, 17, 70, 100, 32, 32, LA(62, 0x200), 61, true, true},
        {"wide slices transposed", TRANS, 33, 24, 64, 32, 32, LA(5, 0), 40, true, false},
    };
    // One seeded generator serves all cases in turn, so runs repeat exactly, but inserting or
    // resizing a case changes the data of the cases after it.
    std::mt19937 g(11);
    for (const Fp32Case &c : cases) {
        SCOPED_TRACE(c.name);
        tpu_initialize();
        const bool trans = c.form == TRANS;
        // With a transposed left matrix the stored columns become result rows: "transposed" stores
        // 9 x 21, which gives M = 21 and an inner length K = 9.
        const int M = trans ? c.L_col_num : c.L_row_num;
        const int K = trans ? c.L_row_num : c.L_col_num;
        // Rounded up to whole slices: in "small" 40 columns at 16 per lane take 3 slices, so N is
        // 48. R and the bias need data for the 8 extra columns too, since the engine computes
        // them.
        const int R_C = (c.R_col_num + c.R_W - 1) / c.R_W;
        const int N = R_C * c.R_W;  // the engine computes whole lane slices
        const Mat L{c.L_addr, c.L_row_num, c.L_col_num, c.L_W, 4};
        // R, the bias and Y start in the same lane with the same slice width, so column j of all
        // three falls into one lane. The offsets, 0x10000 apart, keep them from overlapping there.
        const Mat R{LA(c.Y_lane, 0x10000), K, N, c.R_W, 4};
        const Mat B{LA(c.Y_lane, 0x20000), 1, N, c.R_W, 4};
        const Mat Y{LA(c.Y_lane, 0x30000), M, N, c.R_W, 4};
        const std::vector<float> lv = random_floats(g, (size_t)c.L_row_num * c.L_col_num);
        const std::vector<float> rv = random_floats(g, (size_t)K * N);
        const std::vector<float> bv = random_floats(g, (size_t)N);
        const std::vector<float> yv = random_floats(g, (size_t)M * N);
        const float C = -1.75f;
        // The constant form has no left matrix in memory. The values in lv are still drawn, so the
        // generator advances in the same way for all forms.
        if (c.form != CONST) L.store(lv);
        R.store(rv);
        B.store(bv);
        // Y gets random content even when the case does not accumulate; a model that wrongly
        // picked up the previous result would then fail the comparison.
        Y.store(yv);
        switch (c.form) {
        case PLAIN:
            tpu_bdc_fp32_mm(Y.addr, L.addr, R.addr, B.addr, c.L_row_num, c.L_col_num,
                            c.R_col_num, c.L_W, c.R_W, c.has_bias, c.add_result);
            break;
        case TRANS:
            tpu_bdc_fp32_mm_L_trans(Y.addr, L.addr, R.addr, B.addr, c.L_row_num, c.L_col_num,
                                    c.R_col_num, c.L_W, c.R_W, c.has_bias, c.add_result);
            break;
        case CONST:
            tpu_bdc_fp32_mm_L_const(Y.addr, R.addr, B.addr, C, c.L_row_num, c.L_col_num,
                                    c.R_col_num, c.R_W, c.has_bias, c.add_result);
            break;
        }
        // The command runs on the engine thread, so the poll has to come before local memory is
        // read back.
        tpu_poll();
        // Gives the left operand by result row i and inner index k, whatever the form. For TRANS
        // that is the stored element in row k, column i, so the reference loops need no case of
        // their own.
        auto left = [&](int i, int k) {
            if (c.form == CONST) return C;
            return trans ? lv[(size_t)k * c.L_col_num + i] : lv[(size_t)i * c.L_col_num + k];
        };
        const std::vector<float> want =
            fp32_reference(left, rv, c.has_bias ? bv : std::vector<float>{}, yv, M, K, N,
                           c.add_result);
        // Loaded as N columns, the padded width, so that its indices match those of the reference.
        const std::vector<float> got = Y.load<float>();
        // Comparing bit patterns makes a difference in the last place or in the sign of a zero
        // count as a failure, which a float comparison with a tolerance would hide.
        for (size_t e = 0; e < want.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(want[e])) << "element " << e;
    }
}

// The expected value is written out by hand instead of taken from fp32_reference. With the counter
// at 1, the single product lands in the second sum, which starts at zero, and is then added to the
// bias.
TEST_F(MmModel, Fp32SingleProductGoesToTheSecondSum) {
    // K = 1, no accumulation: bias + product.
    const Mat L{LA(0, 0), 1, 1, 16, 4}, R{LA(1, 0), 1, 16, 16, 4}, B{LA(1, 0x100), 1, 16, 16, 4},
        Y{LA(1, 0x200), 1, 16, 16, 4};
    const float l = 3.0f, r = 1.0f / 3.0f, b = 1e8f;
    L.store(std::vector<float>{l});
    R.store(std::vector<float>(16, r));
    B.store(std::vector<float>(16, b));
    tpu_bdc_fp32_mm(Y.addr, L.addr, R.addr, B.addr, 1, 1, 16, 16, 16, true, false);
    tpu_poll();
    EXPECT_EQ(fbits(Y.load<float>()[0]), fbits(b + l * r));
}

TEST_F(MmModel, Fp32AccumulationSplitsTheProductsByParity) {
    // Y = (bias + L0R0 + L2R2) + (previous + L1R1 + L3R3).
    const float l[4] = {1.0f, 3.0f, 1e-3f, 7.0f}, r[4] = {1e7f, 1.0f / 3.0f, 3.0f, 1e-5f};
    // The bias cancels L0R0 = 1e7 exactly, which leaves L2R2, about 0.003, intact in the first
    // sum. Had the previous 0.1 been added to -1e7 instead, its fraction would be lost, because
    // floats of that size are 1 apart. A wrong split therefore shows clearly in the result.
    const float b = -1e7f, prev = 0.1f;
    const Mat L{LA(2, 0), 1, 4, 4, 4}, R{LA(4, 0), 4, 1, 1, 4}, B{LA(4, 0x100), 1, 1, 1, 4},
        Y{LA(4, 0x200), 1, 1, 1, 4};
    L.store(std::vector<float>(l, l + 4));
    R.store(std::vector<float>(r, r + 4));
    B.store(std::vector<float>{b});
    Y.store(std::vector<float>{prev});
    tpu_bdc_fp32_mm(Y.addr, L.addr, R.addr, B.addr, 1, 4, 1, 4, 1, true, true);
    tpu_poll();
    // With accumulation the counter starts at 2, so products 0 and 2 join the bias and products 1
    // and 3 join the previous value. The parentheses fix the order of additions within each sum.
    const float first = (b + l[0] * r[0]) + l[2] * r[2];
    const float second = (prev + l[1] * r[1]) + l[3] * r[3];
    EXPECT_EQ(fbits(Y.load<float>()[0]), fbits(first + second));
}

// ---------------------------------------------------------------------------
// Integer sub-type 1.

int64_t ext(int64_t raw, int bytes, bool is_signed) {
    // Keeps the low bytes of raw and widens them again by the sign flag. The 64-bit mask is a
    // separate case because shifting a 64-bit value by 64 is undefined.
    const int bits = 8 * bytes;
    const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    const uint64_t u = (uint64_t)raw & mask;
    // If the top kept bit is set, all higher bits are filled with ones: 0x80 in one byte becomes
    // -128 when signed and stays 128 when not.
    if (is_signed && bits < 64 && (u >> (bits - 1)) & 1) return (int64_t)(u | ~mask);
    return (int64_t)u;
}

// x / 2^n rounded by mode, by exact arithmetic (x is a signed 64-bit value,
// or an unsigned one, which is never negative).
__int128 ref_round_shift(__int128 x, int n, int mode) {
    if (n == 0) return x;
    // Larger shifts act as 63. The shift byte 0x80 arrives here as 128 and would otherwise also
    // push the divisor out of 128 bits.
    if (n > 63) n = 63;
    const __int128 d = (__int128)1 << n;
    __int128 q = x / d;
    // Division truncates towards zero, so a negative remainder means that q is one above the
    // floor: for x = -5 and n = 1, q is first -2 and then -3. All modes below start from the floor
    // and add at most 1.
    if (x - q * d < 0) q -= 1;  // floor
    // Doubling the remainder lets it be compared with the divisor without halving, so a tie is
    // found exactly even for n = 1.
    const __int128 r2 = 2 * (x - q * d);  // twice the remainder, 0 .. 2d - 1
    const bool tie = r2 == d, above = r2 > d, exact = r2 == 0;
    // Tie examples for n = 1, in the order of modes 0 to 6: x = 5 (2.5, floor 2) gives 2, 3, 2, 2,
    // 3, 3, 2, and x = -5 (-2.5, floor -3) gives -2, -3, -2, -3, -2, -2, -3. The parity test of
    // mode 0 also works on a negative floor, as -3 & 1 is 1.
    switch (mode) {
    case 0: return q + (above || (tie && (q & 1)));
    case 1: return q + (above || (tie && x >= 0));
    case 2: return q + (x < 0 && !exact);
    case 3: return q;
    case 4: return q + !exact;
    case 5: return q + (above || tie);
    case 6: return q + above;
    default: return q;
    }
}

// Both operands of a case have the same width, since the test takes the element size from ldt
// alone and uses it for R as well.
struct IntCase {
    const char *name;
    data_type_t ldt, rdt;
    LeftForm form;
    bool pcs;       // per-column shift tensor
    // Negative values shift right by their magnitude, others shift left. It is not used when pcs
    // is set, and it does not enter the expected sums of 8-bit and 16-bit operands.
    int8_t shift;   // constant forms
    round_mode_t mode;
    int L_row_num, L_col_num, R_col_num, L_W, R_W;
};

// Operands narrower than 32 bits give sums that wrap at 32 bits with no shift. 32-bit operands
// give 64-bit sums that are shifted, rounded and saturated. The reference loop below follows these
// two paths.
TEST_F(MmModel, IntegerSumsShiftsAndSaturation) {
    const IntCase cases[] = {
        {"int8 x int8", DT_INT8, DT_INT8, PLAIN, false, 0, RM_HALF_TO_EVEN, 5, 130, 70, 64, 64},
        {"uint8 x int8", DT_UINT8, DT_INT8, TRANS, false, 0, RM_DOWN, 40, 7, 9, 64, 3},
        {"int8 x uint8 constant", DT_INT8, DT_UINT8, CONST, false, 0, RM_UP, 4, 33, 65, 64, 64},
        {"uint8 x uint8", DT_UINT8, DT_UINT8, PLAIN, false, 0, RM_DOWN, 3, 300, 5, 20, 5},
        // Wide enough for whole vectors of columns, with a column and a row tail.
        {"uint8 x int8 wide", DT_UINT8, DT_INT8, PLAIN, false, 0, RM_DOWN, 7, 61, 37, 64, 37},
        {"uint8 x uint8 wide", DT_UINT8, DT_UINT8, PLAIN, false, 0, RM_DOWN, 5, 98, 50, 64, 25},
        {"int8 x uint8 transposed", DT_INT8, DT_UINT8, TRANS, false, 0, RM_DOWN, 35, 6, 48, 6,
         16},
        {"int16 x int16", DT_INT16, DT_INT16, PLAIN, false, 0, RM_UP, 4, 50, 33, 32, 32},
        // Two blocks of six rows and a row over whole strips of columns.
        {"int16 x int16 blocks", DT_INT16, DT_INT16, PLAIN, false, 0, RM_UP, 13, 41, 40, 32, 40},
        {"uint16 x int16", DT_UINT16, DT_INT16, PLAIN, false, 0, RM_UP, 2, 17, 6, 6, 6},
        {"uint16 x uint16", DT_UINT16, DT_UINT16, TRANS, false, 0, RM_UP, 9, 3, 4, 2, 4},
        {"int32 right 3 even", DT_INT32, DT_INT32, PLAIN, false, -3, RM_HALF_TO_EVEN, 3, 6, 16,
         16, 16},
        {"int32 left 2", DT_INT32, DT_UINT32, PLAIN, false, 2, RM_HALF_UP, 3, 5, 8, 16, 8},
        {"uint32 x int32 right 0x80", DT_UINT32, DT_INT32, PLAIN, false, -128, RM_HALF_UP, 2, 4,
         4, 4, 4},
        {"uint32 x uint32 right 20", DT_UINT32, DT_UINT32, TRANS, false, -20, RM_HALF_AWAY_FROM_ZERO,
         4, 3, 5, 16, 5},
        {"int32 per column", DT_INT32, DT_INT32, PLAIN, true, 0, RM_HALF_DOWN, 3, 7, 20, 16, 16},
        {"uint32 per column", DT_UINT32, DT_UINT32, CONST, true, 0, RM_TOWARDS_ZERO, 3, 7, 20, 16,
         16},
        {"int32 per column transposed", DT_INT32, DT_UINT32, TRANS, true, 0, RM_UP, 6, 2, 10, 1,
         10},
    };
    std::mt19937 g(23);
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.name);
        tpu_initialize();
        // The low bit of a data type is its sign flag and the bits above it hold the precision, so
        // shifting right by one gives the code to compare with.
        const int es = c.ldt >> 1 == INT8 ? 1 : c.ldt >> 1 == INT16 ? 2 : 4;
        const bool ls = c.ldt & 1, rs = c.rdt & 1;
        const bool trans = c.form == TRANS;
        const int M = trans ? c.L_col_num : c.L_row_num;
        const int K = trans ? c.L_row_num : c.L_col_num;
        const int R_C = (c.R_col_num + c.R_W - 1) / c.R_W;
        const int N = R_C * c.R_W;
        // L starts at lane 1 and may reach the lanes of R, S and Y: 300 columns at 20 per lane
        // take 15 lanes, 1 to 15. Its offset of 0x30000 keeps it clear of them there.
        const Mat L{LA(1, 0x30000), c.L_row_num, c.L_col_num, c.L_W, es};
        const Mat R{LA(9, 0), K, N, c.R_W, es};
        const Mat S{LA(9, 0x20000), 1, N, c.R_W, 1};
        const Mat Y{LA(9, 0x28000), M, N, c.R_W, 4};
        // The range covers the signed and the unsigned values of the width together. Just the low
        // bytes are stored and ext reads them back by sign flag, so a drawn 200 counts as -56 for
        // INT8 and as 200 for UINT8.
        const int64_t lo = es == 4 ? INT32_MIN : es == 2 ? -32768 : -128;
        const int64_t hi = es == 4 ? UINT32_MAX : es == 2 ? 65535 : 255;
        const auto lv = random_ints<int64_t>(g, (size_t)c.L_row_num * c.L_col_num, lo, hi);
        const auto rv = random_ints<int64_t>(g, (size_t)K * N, lo, hi);
        // Spans right shifts of up to 40 and left shifts of up to 12, so neighbouring columns of
        // one case can shift in different directions.
        const auto sv = random_ints<int8_t>(g, (size_t)N, -40, 12);
        // Copies the first es bytes of each 64-bit value, which are its low bytes on a
        // little-endian host.
        auto raw = [&](const std::vector<int64_t> &v) {
            std::vector<uint8_t> b(v.size() * es);
            for (size_t i = 0; i < v.size(); i++) memcpy(&b[i * es], &v[i], (size_t)es);
            return b;
        };
        const std::vector<uint8_t> lb = raw(lv), rb = raw(rv);
        // The element size is known only at run time, so the bytes are placed one element at a
        // time through at() instead of with the typed store.
        for (int r = 0; r < L.rows; r++)
            for (int k = 0; k < L.cols; k++)
                memcpy(L.at(r, k), &lb[((size_t)r * L.cols + k) * es], (size_t)es);
        for (int r = 0; r < K; r++)
            for (int k = 0; k < N; k++)
                memcpy(R.at(r, k), &rb[((size_t)r * N + k) * es], (size_t)es);
        // Stored in all cases, though its address is passed to the per-column operations alone.
        S.store(sv);
        scalar_t C;
        // At one byte this leaves 0xb7, which the reference reads as -73 for INT8. The higher
        // bytes are set so that a constant taken too wide gives other sums.
        C.u32 = 0xa5a5a5b7u;  // low bytes in the constant's width
        if (c.form == CONST) {
            if (c.pcs)
                tpu_bdc_int_pcs_mm_L_const(Y.addr, R.addr, S.addr, C, c.L_row_num, c.L_col_num,
                                           c.R_col_num, c.R_W, c.ldt, c.rdt, c.mode);
            else
                tpu_bdc_int_mm_L_const(Y.addr, R.addr, C, c.L_row_num, c.L_col_num, c.R_col_num,
                                       c.R_W, c.ldt, c.rdt, c.shift, c.mode);
        } else if (c.pcs) {
            (trans ? tpu_bdc_int_pcs_mm_L_trans : tpu_bdc_int_pcs_mm)(
                Y.addr, L.addr, R.addr, S.addr, c.L_row_num, c.L_col_num, c.R_col_num, c.L_W,
                c.R_W, c.ldt, c.rdt, c.mode);
        } else {
            (trans ? tpu_bdc_int_mm_L_trans : tpu_bdc_int_mm)(Y.addr, L.addr, R.addr,
                                                              c.L_row_num, c.L_col_num,
                                                              c.R_col_num, c.L_W, c.R_W, c.ldt,
                                                              c.rdt, c.shift, c.mode);
        }
        tpu_poll();
        // Applies the same widening to the constant and to stored elements, after choosing the
        // element by form as in the FP32 test.
        auto left = [&](int i, int k) -> int64_t {
            if (c.form == CONST) return ext(C.u32, es, ls);
            return ext(trans ? lv[(size_t)k * c.L_col_num + i] : lv[(size_t)i * c.L_col_num + k],
                       es, ls);
        };
        const std::vector<int32_t> got = Y.load<int32_t>();
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                int32_t want;
                if (es < 4) {
                    // The sum is kept unsigned because it may pass 32 bits, and signed overflow
                    // would be undefined. The products are formed in 64 bits, where even 65535 x
                    // 65535 fits, and are then cut to their low 32 bits.
                    uint32_t acc = 0;
                    for (int k = 0; k < K; k++)
                        acc += (uint32_t)(left(i, k) * ext(rv[(size_t)k * N + j], es, rs));
                    want = (int32_t)acc;
                } else {
                    // Sums wrap modulo 2^64. Multiplying the sign-extended operands as unsigned
                    // values still yields the right low 64 bits, for negative operands as well.
                    uint64_t acc = 0;
                    for (int k = 0; k < K; k++)
                        acc += (uint64_t)left(i, k) * (uint64_t)ext(rv[(size_t)k * N + j], 4, rs);
                    const int s = c.pcs ? sv[j] : c.shift;  // the shift byte, signed
                    const bool any_sign = ls || rs;
                    if (s < 0) {
                        // Signed sums as signed values, the unsigned one as a
                        // non-negative value.
                        const __int128 x = any_sign ? (__int128)(int64_t)acc : (__int128)acc;
                        // The rounding works on 128 bits, so an unsigned sum with its top bit set
                        // stays positive. Going back to uint64_t keeps the two's complement bits
                        // of a negative result for the signed clamp below.
                        acc = (uint64_t)ref_round_shift(x, -s, c.mode);
                    } else {
                        // Bits shifted out at the top are dropped before saturation, so a large
                        // sum can wrap here first. The mask keeps the count within the 64-bit
                        // word.
                        acc <<= (s & 63);
                    }
                    // One signed operand is enough to select the signed range. With both unsigned
                    // the limit is 2^32 - 1, and the result is compared as the same bits in an
                    // int32_t, so a saturated sum appears as -1.
                    if (any_sign)
                        want = (int32_t)std::clamp<int64_t>((int64_t)acc, INT32_MIN, INT32_MAX);
                    else
                        want = (int32_t)(uint32_t)std::min<uint64_t>(acc, 0xffffffffull);
                }
                ASSERT_EQ(got[(size_t)i * N + j], want) << i << "," << j;
            }
    }
}

// 8-bit sums whose operands are only the byte extremes (0, 1, 127, 128,
// 129, 254, 255), for every pair of sign flags: the offsets that move the
// operands into the byte dot product's ranges must come out exactly. Whole
// vectors of columns with a tail, and inner lengths with every remainder
// modulo 4.
TEST_F(MmModel, Int8SumsAtTheByteExtremes) {
    const uint8_t extremes[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    const data_type_t types[][2] = {{DT_INT8, DT_INT8},
                                    {DT_INT8, DT_UINT8},
                                    {DT_UINT8, DT_INT8},
                                    {DT_UINT8, DT_UINT8}};
    std::mt19937 g(41);
    // The upper bound is inclusive, hence the size minus one.
    std::uniform_int_distribution<int> pick(0, (int)sizeof(extremes) - 1);
    // Five rows: one block of rows; thirteen: two blocks of six and a row.
    for (const auto &t : types)
        for (int M : {5, 13})
            for (int K : {36, 37, 38, 39}) {
                SCOPED_TRACE(std::string(t[0] == DT_INT8 ? "int8" : "uint8") + " x " +
                             (t[1] == DT_INT8 ? "int8" : "uint8") + ", M " + std::to_string(M) +
                             ", K " + std::to_string(K));
                tpu_initialize();
                // All 53 columns lie in one lane and the slice width equals the column count, so
                // no padding columns arise here. L is one slice too, as K stays below 64.
                const int N = 53, R_W = 53;
                const Mat L{LA(2, 0x100), M, K, 64, 1};
                const Mat R{LA(12, 0), K, N, R_W, 1};
                const Mat Y{LA(12, 0x20000), M, N, R_W, 4};
                std::vector<uint8_t> lv((size_t)M * K), rv((size_t)K * N);
                for (uint8_t &b : lv) b = extremes[pick(g)];
                for (uint8_t &b : rv) b = extremes[pick(g)];
                L.store(lv);
                R.store(rv);
                tpu_bdc_int_mm(Y.addr, L.addr, R.addr, M, K, N, 64, R_W, t[0], t[1], 0,
                               RM_HALF_TO_EVEN);
                tpu_poll();
                // The byte data carries no sign of its own; these flags decide whether 0x80 means
                // -128 or 128 in the expected sums.
                const bool ls = t[0] & 1, rs = t[1] & 1;
                const std::vector<int32_t> got = Y.load<int32_t>();
                for (int i = 0; i < M; i++)
                    for (int j = 0; j < N; j++) {
                        // The sums cannot overflow: the largest is 39 x 255 x 255 = 2535975. The
                        // unsigned type merely carries negative products as two's complement until
                        // the cast at the comparison.
                        uint32_t acc = 0;
                        for (int k = 0; k < K; k++) {
                            const uint8_t l = lv[(size_t)i * K + k], r = rv[(size_t)k * N + j];
                            const int32_t lx = ls ? (int32_t)(int8_t)l : (int32_t)l;
                            const int32_t rx = rs ? (int32_t)(int8_t)r : (int32_t)r;
                            acc += (uint32_t)(lx * rx);
                        }
                        ASSERT_EQ(got[(size_t)i * N + j], (int32_t)acc) << i << "," << j;
                    }
            }
}

// Integer sub-type 1 with accumulation: no operation asks for it; the
// model starts every sum from the previous INT32 value.
TEST_F(MmModel, Int8AccumulationStartsFromThePreviousInt32) {
    const Mat L{LA(0, 0), 2, 3, 64, 1}, R{LA(6, 0), 3, 4, 4, 1}, Y{LA(6, 0x100), 2, 4, 4, 4};
    L.store(std::vector<int8_t>{-1, 2, -3, 4, -5, 6});
    R.store(std::vector<int8_t>{1, 2, 3, 4, -1, -2, -3, -4, 10, 20, 30, 40});
    // The two INT32 limits sit where the products move them inwards, by -33 and by +69, so no sum
    // wraps. The other values show that each element starts from its own previous one.
    Y.store(std::vector<int32_t>{INT32_MAX, -7, 0, 100, INT32_MIN, 5, 6, 7});
    // The accumulation flag has to be set by hand here. The remaining fields describe the same
    // shapes as the matrices above: L is one slice of width 64 with 3 columns in use, and R is one
    // slice of 4.
    RawMm c(MM_NORMAL);
    c.set(MM_ADD_RESULT, 1);
    c.set(MM_L_SIGN, 1);
    c.set(MM_R_SIGN, 1);
    c.set(MM_Y_PREC, INT32);
    c.set(MM_LR_PREC, INT8);
    c.set(MM_BIAS_SIGN, 1);
    c.set(MM_R_TENSOR_C, 1);
    c.set(MM_R_TENSOR_W, 4);
    c.set(MM_L_ROW_NUM, 2);
    c.set(MM_L_TENSOR_C, 1);
    c.set(MM_L_TENSOR_W, 64);
    c.set(MM_L_LAST_W, 3);
    c.set(MM_Y_ADDR, Y.addr);
    c.set(MM_L_ADDR, L.addr);
    c.set(MM_R_ADDR, R.addr);
    run_raw(c);
    // Row 0: -1 x R0 + 2 x R1 - 3 x R2 = (-33, -66, -99, -132).
    // Row 1: 4 x R0 - 5 x R1 + 6 x R2 = (69, 138, 207, 276).
    const std::vector<int32_t> want = {
        (int32_t)((uint32_t)INT32_MAX - 33u), -7 - 66, -99, 100 - 132,
        (int32_t)((uint32_t)INT32_MIN + 69u), 5 + 138, 6 + 207, 7 + 276};
    EXPECT_EQ(Y.load<int32_t>(), want);
}

// The INT32 shift byte 0x80: signed (the encoder always sets the shift sign)
// it shifts right by 63; unsigned (a hand-built command) left by 0.
TEST_F(MmModel, Int32ShiftByte0x80) {
    const Mat L{LA(0, 0), 1, 1, 16, 4}, R{LA(2, 0), 1, 2, 2, 4}, Y{LA(2, 0x100), 1, 2, 2, 4};
    // The products are -3 x 2^30 and 3 x 2^30, both outside INT32, so the raw command further down
    // shows saturation as well as the missing shift.
    L.store(std::vector<int32_t>{-3});
    R.store(std::vector<int32_t>{0x40000000, -0x40000000});
    // -3 x 2^30 and 3 x 2^30 over 2^63 lie strictly between -1 and 0 and
    // between 0 and 1: down gives -1 and 0, up gives 0 and 1.
    tpu_bdc_int_mm(Y.addr, L.addr, R.addr, 1, 1, 2, 16, 2, DT_INT32, DT_INT32, -128, RM_DOWN);
    tpu_poll();
    EXPECT_EQ(Y.load<int32_t>(), (std::vector<int32_t>{-1, 0}));
    tpu_bdc_int_mm(Y.addr, L.addr, R.addr, 1, 1, 2, 16, 2, DT_INT32, DT_INT32, -128, RM_UP);
    tpu_poll();
    EXPECT_EQ(Y.load<int32_t>(), (std::vector<int32_t>{0, 1}));

    RawMm c(MM_NORMAL);
    c.set(MM_L_SIGN, 1);
    c.set(MM_R_SIGN, 1);
    c.set(MM_BIAS_SIGN, 0);
    // With the constant flag set, the bias address field carries the shift value itself instead of
    // the address of a tensor. Read as unsigned, 0x80 is 128, which is 0 modulo 64, so the sum is
    // not moved.
    c.set(MM_BIAS_CONST, 1);
    c.set(MM_BIAS_ADDR, 0x80);
    c.set(MM_Y_PREC, INT32);
    c.set(MM_LR_PREC, INT32);
    c.set(MM_R_TENSOR_C, 1);
    c.set(MM_R_TENSOR_W, 2);
    c.set(MM_L_ROW_NUM, 1);
    c.set(MM_L_TENSOR_C, 1);
    c.set(MM_L_TENSOR_W, 16);
    c.set(MM_L_LAST_W, 1);
    c.set(MM_Y_ADDR, Y.addr);
    c.set(MM_L_ADDR, L.addr);
    c.set(MM_R_ADDR, R.addr);
    c.set(MM_ADD_RESULT, 1);  // ignored for INT32 operands
    // Y still holds {0, 1} from the operation before, so the limits expected below must come from
    // this command.
    run_raw(c);
    // Unshifted and saturated to 32 bits.
    EXPECT_EQ(Y.load<int32_t>(), (std::vector<int32_t>{INT32_MIN, INT32_MAX}));
}

// ---------------------------------------------------------------------------
// Sub-types 2 and 3.

struct QuantCase {
    const char *name;
    data_type_t out, ldt, rdt, bdt;
    // lshift scales the previous result before the products are added and counts modulo 64. rshift
    // is applied at the end, and above zero it acts as (rshift - 1) % 32 + 1, so 33 works like 1.
    uint8_t lshift, rshift;
    bool has_bias, add_result, relu;
    LeftForm form;
    int L_row_num, L_col_num, R_col_num, L_W, R_W;
};

// The reference follows the engine's steps in order: shifted and clamped previous result,
// products, bias, relu, rounding right shift, final clamp. Swapping two of them would change
// results.
TEST_F(MmModel, QuantisedMatchesPlainLoops) {
    const QuantCase cases[] = {
        {"int8 signed", DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, 7, true, false, false, PLAIN, 5,
         70, 33, 64, 32},
        {"int16 out, accumulate", DT_INT16, DT_INT8, DT_UINT8, DT_INT16, 3, 4, true, true, false,
         PLAIN, 4, 20, 16, 8, 16},
        {"unsigned", DT_UINT8, DT_UINT8, DT_UINT8, DT_UINT16, 2, 9, true, true, false, TRANS, 30,
         6, 10, 4, 5},
        {"relu", DT_UINT16, DT_INT8, DT_INT8, DT_INT16, 0, 2, true, true, true, PLAIN, 3, 9, 64,
         3, 64},
        {"no bias, shift 0", DT_INT8, DT_INT8, DT_UINT8, DT_INT16, 70, 0, false, true, false,
         PLAIN, 2, 5, 6, 2, 3},
        {"constant", DT_UINT16, DT_INT8, DT_INT8, DT_UINT16, 1, 33, true, false, true, CONST, 3, 40,
         12, 64, 12},
        {"relu, shift 0", DT_UINT8, DT_UINT8, DT_UINT8, DT_UINT16, 0, 0, true, false, true, PLAIN,
         13, 40, 48, 64, 16},
    };
    std::mt19937 g(5);
    for (const QuantCase &c : cases) {
        SCOPED_TRACE(c.name);
        tpu_initialize();
        const bool trans = c.form == TRANS;
        const int M = trans ? c.L_col_num : c.L_row_num;
        const int K = trans ? c.L_row_num : c.L_col_num;
        const int R_C = (c.R_col_num + c.R_W - 1) / c.R_W;
        const int N = R_C * c.R_W;
        // Bytes per result element, which selects the stride of Y as well as the final clamp and
        // the way results are read back.
        const int yes = (c.out >> 1) == INT8 ? 1 : 2;
        const Mat L{LA(20, 0x40), c.L_row_num, c.L_col_num, c.L_W, 1};
        const Mat R{LA(40, 0), K, N, c.R_W, 1};
        const Mat B{LA(40, 0x10000), 1, N, c.R_W, 2};
        const Mat Y{LA(40, 0x20000), M, N, c.R_W, yes};
        const Mat Y16{Y.addr, M, N, c.R_W, 2};  // the previous result as 16-bit values
        const auto lv = random_ints<uint8_t>(g, (size_t)c.L_row_num * c.L_col_num, 0, 255);
        const auto rv = random_ints<uint8_t>(g, (size_t)K * N, 0, 255);
        const auto bv = random_ints<uint16_t>(g, (size_t)N, 0, 65535);
        const auto pv = random_ints<uint16_t>(g, (size_t)M * N, 0, 65535);
        L.store(lv);
        R.store(rv);
        B.store(bv);
        // The previous values are written with 16-bit strides even when the result is 8 bits wide,
        // so results overwrite parts of this area. The reference therefore takes them from pv and
        // not from memory.
        Y16.store(pv);
        scalar_t C;
        C.u32 = 0x1234ff9cu;  // -100 as INT8
        switch (c.form) {
        case PLAIN:
            tpu_bdc_int8_mm(Y.addr, L.addr, R.addr, B.addr, c.L_row_num, c.L_col_num, c.R_col_num,
                            c.L_W, c.R_W, c.out, c.ldt, c.rdt, c.bdt, c.lshift, c.rshift,
                            c.has_bias, c.add_result, c.relu);
            break;
        case TRANS:
            tpu_bdc_int8_mm_L_trans(Y.addr, L.addr, R.addr, B.addr, c.L_row_num, c.L_col_num,
                                    c.R_col_num, c.L_W, c.R_W, c.out, c.ldt, c.rdt, c.bdt,
                                    c.lshift, c.rshift, c.has_bias, c.add_result, c.relu);
            break;
        case CONST:
            tpu_bdc_int8_mm_L_const(Y.addr, R.addr, B.addr, C, c.L_row_num, c.L_col_num,
                                    c.R_col_num, c.R_W, c.out, c.ldt, c.rdt, c.bdt, c.lshift,
                                    c.rshift, c.has_bias, c.add_result, c.relu);
            break;
        }
        tpu_poll();
        // The bias type counts towards the sign only when a bias is used; otherwise its flag must
        // not make an unsigned result signed.
        const bool ls = c.ldt & 1, rs = c.rdt & 1, bs = c.has_bias && (c.bdt & 1);
        const bool result_signed = ls || rs || bs;
        // Relu leaves no negative sums, so the clamp can use the full unsigned range. The sign
        // comes from the operands and not from the requested output type.
        const bool out_signed = !c.relu && result_signed;
        auto left = [&](int i, int k) -> int32_t {
            const uint8_t b = c.form == CONST ? (uint8_t)C.u32
                              : trans         ? lv[(size_t)k * c.L_col_num + i]
                                              : lv[(size_t)i * c.L_col_num + k];
            return ls ? (int8_t)b : b;
        };
        std::vector<int64_t> want((size_t)M * N);
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                int32_t acc = 0;
                if (c.add_result) {
                    const uint16_t p = pv[(size_t)i * N + j];
                    // The same 16 bits are read by the sign of the result: 0xfff0 is -16 if any
                    // input is signed and 65520 otherwise.
                    const int64_t v = result_signed ? (int16_t)p : p;
                    // Done on 64 bits so that the clamp after it sees the full shifted value. A
                    // shift of 70 acts as 6, which turns 3 into 192.
                    const int64_t shifted = (int64_t)((uint64_t)v << (c.lshift % 64));
                    acc = (int32_t)std::clamp<int64_t>(shifted, INT32_MIN, INT32_MAX);
                }
                for (int k = 0; k < K; k++) {
                    const int32_t r = rs ? (int8_t)rv[(size_t)k * N + j] : rv[(size_t)k * N + j];
                    // Both sides are converted to unsigned so that an overflowing sum wraps
                    // instead of being undefined.
                    acc = (int32_t)((uint32_t)acc + (uint32_t)(left(i, k) * r));
                }
                if (c.has_bias) acc = (int32_t)((uint32_t)acc + (uint32_t)(bs ? (int16_t)bv[j] : bv[j]));
                if (c.relu) acc = std::max(acc, 0);
                // Shifting by one less, adding 1 and then halving rounds ties upwards. With rshift
                // 3, a sum of 12 becomes 3 and then 2, and -12 becomes -3 and then -1. Zero has to
                // skip this, as the shift count would be negative.
                if (c.rshift > 0)
                    acc = (int32_t)((uint32_t)(acc >> ((c.rshift - 1) % 32)) + 1u) >> 1;
                // For a signed INT8 result the limits are -128 and 127, and with relu or wholly
                // unsigned inputs 0 and 255, so a sum of 200 is kept in the second case and cut to
                // 127 in the first.
                const int64_t lo = out_signed ? (yes == 1 ? -128 : -32768) : 0;
                const int64_t hi = out_signed ? (yes == 1 ? 127 : 32767) : (yes == 1 ? 255 : 65535);
                want[(size_t)i * N + j] = std::clamp<int64_t>(acc, lo, hi);
            }
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                int64_t got;
                if (yes == 1)
                    got = out_signed ? (int64_t)(int8_t)*Y.at(i, j) : (int64_t)*Y.at(i, j);
                else {
                    // The two bytes are copied into a local value because at() gives a byte
                    // pointer, and are then widened with the same sign rule that chose the clamp.
                    uint16_t h;
                    memcpy(&h, Y.at(i, j), 2);
                    got = out_signed ? (int64_t)(int16_t)h : (int64_t)h;
                }
                ASSERT_EQ(got, want[(size_t)i * N + j]) << i << "," << j;
            }
    }
}

// Single elements keep the sum equal to l x r, so each row checks one rounding, relu or clamping
// step against a number worked out by hand.
TEST_F(MmModel, QuantisedRoundingAndRelu) {
    const Mat L{LA(0, 0), 1, 1, 64, 1}, R{LA(3, 0), 1, 1, 1, 1}, Y{LA(3, 0x40), 1, 1, 1, 1};
    struct Case {
        int8_t l, r;
        data_type_t out;
        uint8_t rshift;
        bool relu;
        int want;
    };
    const Case cases[] = {
        {5, 1, DT_INT8, 1, false, 3},     // rshift 1: 5 -> 3
        {-5, 1, DT_INT8, 1, false, -2},   // -5 -> -2
        {100, 2, DT_UINT8, 0, true, 200}, // relu, unsigned result: 200 stays 200
        {-100, 2, DT_UINT8, 0, true, 0},  // negative sums become 0
        {100, 2, DT_INT8, 0, false, 127}, // signed saturation
    };
    for (const Case &c : cases) {
        L.store(std::vector<int8_t>{c.l});
        R.store(std::vector<int8_t>{c.r});
        // The bias address is 0 because has_bias is false, and lshift is 0 because nothing is
        // accumulated.
        tpu_bdc_int8_mm(Y.addr, L.addr, R.addr, 0, 1, 1, 1, 64, 1, c.out, DT_INT8, DT_INT8,
                        DT_INT16, 0, c.rshift, false, false, c.relu);
        tpu_poll();
        const uint8_t b = *Y.at(0, 0);
        // These rows name an output type whose sign matches the expected range, so its low bit can
        // decide how the byte is read.
        EXPECT_EQ((c.out & 1) ? (int)(int8_t)b : (int)b, c.want) << (int)c.l << " " << c.relu;
    }
}

// An INT8 result accumulated: the previous content is read as 16-bit values
// of the INT16 view at the result address (its own strides).
TEST_F(MmModel, QuantisedAccumulationReadsSixteenBitValues) {
    const Mat L{LA(0, 0), 2, 1, 64, 1}, R{LA(5, 0), 1, 3, 3, 1};
    const Mat Y{LA(5, 0x100), 2, 3, 3, 1}, Y16{LA(5, 0x100), 2, 3, 3, 2};
    L.store(std::vector<int8_t>{1, -1});
    R.store(std::vector<int8_t>{1, 2, 3});
    Y16.store(std::vector<int16_t>{10, -20, 30, 40, 50, -60});
    // The previous values are shifted left by 1 and the sums are not shifted right. Row 0 is 20 +
    // 1, -40 + 2, 60 + 3 and row 1 is 80 - 1, 100 - 2, -120 - 3, all within INT8, so the clamp
    // changes nothing.
    tpu_bdc_int8_mm(Y.addr, L.addr, R.addr, 0, 2, 1, 3, 64, 3, DT_INT8, DT_INT8, DT_INT8,
                    DT_INT16, 1, 0, false, true, false);
    tpu_poll();
    // previous << 1, plus the product, saturated to INT8.
    EXPECT_EQ(Y.load<int8_t>(), (std::vector<int8_t>{21, -38, 63, 79, 98, -123}));
}

TEST_F(MmModel, LanesOutsideTheMaskKeepTheirContents) {
    // Y over lanes 0..3 (one column each); the mask enables lanes 0 and 2.
    const Mat L{LA(8, 0), 1, 1, 16, 4}, R{LA(0, 0), 1, 4, 1, 4}, Y{LA(0, 0x100), 1, 4, 1, 4};
    L.store(std::vector<float>{2.0f});
    R.store(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
    // The products are positive, so a -1 read back can only be content that was left alone.
    Y.store(std::vector<float>{-1.0f, -1.0f, -1.0f, -1.0f});
    // The mask is sent to the BD command node ahead of the multiply, so that it is in force when
    // the multiply runs. Bits 0 and 2 let columns 0 and 2 be written, giving 2 x 1 and 2 x 3.
    atomic_sys_swr_gen_cmd(0, 1, 0b0101, 1, 0, SWR, qk::bdc_cmd_node());
    tpu_bdc_fp32_mm(Y.addr, L.addr, R.addr, 0, 1, 1, 4, 16, 1, false, false);
    tpu_poll();
    EXPECT_EQ(Y.load<float>(), (std::vector<float>{2.0f, -1.0f, 6.0f, -1.0f}));
}

TEST_F(MmModel, WideSlicesOutsideTheMaskKeepTheirContents) {
    // Y 2 x 96 over lanes 63, 0 and 1 (32 columns each); the mask enables
    // lanes 63 and 1.
    const Mat L{LA(8, 0), 2, 1, 16, 4}, R{LA(63, 0), 1, 96, 32, 4};
    const Mat Y{LA(63, 0x1000), 2, 96, 32, 4};
    // The products are 0 or more, so -1 marks the elements that must stay untouched.
    std::vector<float> rv(96), yv(2 * 96, -1.0f);
    // Small whole numbers keep the products exact, the largest being 3 x 95 = 285, so the results
    // can be compared as plain floats.
    for (int j = 0; j < 96; j++) rv[j] = (float)j;
    L.store(std::vector<float>{2.0f, 3.0f});
    R.store(rv);
    Y.store(yv);
    // Bit 63 enables the first slice, columns 0 to 31, and bit 1 the third, columns 64 to 95. Lane
    // 0 with columns 32 to 63 stays off, right after the wrap from lane 63.
    atomic_sys_swr_gen_cmd(0, 1, (1ull << 63) | 0b10, 1, 0, SWR, qk::bdc_cmd_node());
    tpu_bdc_fp32_mm(Y.addr, L.addr, R.addr, 0, 2, 1, 96, 16, 32, false, false);
    tpu_poll();
    const std::vector<float> got = Y.load<float>();
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 96; j++) {
            // Slice 1 is the one in the disabled lane. Elsewhere the left value of row i is i + 2,
            // so row 1, column 70 gives 210.
            const float want = j / 32 == 1 ? -1.0f : (float)(i + 2) * (float)j;
            ASSERT_EQ(got[(size_t)i * 96 + j], want) << i << "," << j;
        }
}

// ---------------------------------------------------------------------------
// Refusals of commands that only a prebuilt stream can bring.

RawMm valid_fp32() {
    // A 1 x 1 left matrix times a 1 x 16 right one in FP32, with R and Y apart in lane 0. The
    // tests that follow change a few fields of it, so what happens can be traced to those fields.
    RawMm c(MM_NORMAL);
    c.set(MM_Y_PREC, FP32);
    c.set(MM_LR_PREC, FP32);
    c.set(MM_BIAS_CONST, 1);
    c.set(MM_R_TENSOR_C, 1);
    c.set(MM_R_TENSOR_W, 16);
    c.set(MM_L_ROW_NUM, 1);
    c.set(MM_L_TENSOR_C, 1);
    c.set(MM_L_TENSOR_W, 16);
    c.set(MM_L_LAST_W, 1);
    c.set(MM_R_ADDR, 0x1000);
    c.set(MM_Y_ADDR, 0x2000);
    return c;
}

// Each case applies its edit to a fresh valid command and names the condition whose text must
// appear in the message. Rewording or reordering the model's checks can therefore require changes
// here.
TEST_F(MmModel, RefusesCommandsOutsideTheContract) {
    struct Case {
        const char *name;
        std::function<void(RawMm &)> edit;
        const char *expr;
    };
    const Case cases[] = {
        {"int8 into INT8", [](RawMm &c) { c.set(MM_LR_PREC, INT8); c.set(MM_Y_PREC, INT8); },
         "p_param->Y_prec == INT32"},
        {"int16 into FP32", [](RawMm &c) { c.set(MM_LR_PREC, INT16); }, "p_param->Y_prec == INT32"},
        {"int32 into INT16",
         [](RawMm &c) { c.set(MM_LR_PREC, INT32); c.set(MM_Y_PREC, INT16); },
         "p_param->Y_prec == INT32"},
        {"fp32 into INT32", [](RawMm &c) { c.set(MM_Y_PREC, INT32); }, "p_param->Y_prec == FP32"},
        {"L width 0", [](RawMm &c) { c.set(MM_L_TENSOR_W, 0); }, "p_param->L_tensor_W != 0"},
        {"R width 0", [](RawMm &c) { c.set(MM_R_TENSOR_W, 0); }, "p_param->R_tensor_W != 0"},
        {"4-bit operands", [](RawMm &c) { c.set(MM_LR_PREC, 6); }, "p_param->LR_prec <= BFP16"},
        {"4-bit result", [](RawMm &c) { c.set(BD_EU_TYPE, MM_WRQ); c.set(MM_Y_PREC, 7); },
         "p_param->Y_prec <= BFP16"},
        {"R larger than local memory",
         [](RawMm &c) {
             // The inner length, which is also the row count of R, becomes about 4.3e9, just under
             // 2^32, so the size has to be computed in more than 32 bits. The constant flag takes
             // L out of local memory, which leaves R as the matrix to refuse.
             c.set(MM_L_TENSOR_C, 65535);
             c.set(MM_L_TENSOR_W, 65535);
             c.set(MM_L_CONST, 1);
         },
         "R_size <= LOCAL_MEM_TOTAL_SIZE"},
        {"L larger than local memory",
         [](RawMm &c) {
             // 65535 rows of 300 slices make L too large, while zero slices for R keep R and Y
             // from being the ones refused.
             c.set(MM_L_ROW_NUM, 65535);
             c.set(MM_L_TENSOR_C, 300);
             c.set(MM_R_TENSOR_C, 0);
         },
         "L_size <= LOCAL_MEM_TOTAL_SIZE"},
        {"Y larger than local memory",
         [](RawMm &c) {
             // The inner length stays 1, so R remains small, but Y needs 65535 rows of 1600
             // four-byte columns, about 419 million bytes.
             c.set(MM_L_ROW_NUM, 65535);
             c.set(MM_L_CONST, 1);
             c.set(MM_R_TENSOR_C, 100);
         },
         "Y_size <= LOCAL_MEM_TOTAL_SIZE"},
    };
    for (const Case &c : cases) {
        RawMm cmd = valid_fp32();
        c.edit(cmd);
        // The command runs in a child process that must exit with code 255, so the test process
        // survives and goes on to the next case.
        EXPECT_EXIT(QK_DEATH(run_raw(cmd)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kModel, "atomic_mm", "[0-9]+", c.expr, "none."))
            << c.name;
    }
}

TEST_F(MmModel, DefinedCombinationsOutsideTheEncodersRun) {
    // FP16 operands of sub-type 1 write zeros, whatever Y_prec (here INT16).
    const Mat Y{LA(0, 0x2000), 1, 16, 16, 2};
    // A value other than zero shows that the zeros expected below were really written.
    Y.store(std::vector<int16_t>(16, 77));
    RawMm c = valid_fp32();
    c.set(MM_LR_PREC, FP16);
    c.set(MM_Y_PREC, INT16);
    // Accumulation is asked for as well, yet the previous 77 must not reach the result.
    c.set(MM_ADD_RESULT, 1);
    run_raw(c);
    EXPECT_EQ(Y.load<int16_t>(), std::vector<int16_t>(16, 0));
    // Sub-type 2 with an FP32 Y_prec stores 4-byte elements clamped to 16 bits.
    const Mat L{LA(1, 0), 1, 1, 64, 1}, R{LA(0, 0x1000), 1, 16, 16, 1};
    // Same address as Y above, now viewed with four-byte elements.
    const Mat Y32{LA(0, 0x2000), 1, 16, 16, 4};
    L.store(std::vector<int8_t>{-100});
    R.store(std::vector<int8_t>(16, 100));
    RawMm q(MM_WRQ);
    q.set(MM_L_SIGN, 1);
    q.set(MM_R_SIGN, 1);
    // Here the precision sets the element width alone: the stored values are integers, so they are
    // loaded as int32_t. The product -100 x 100 = -10000 lies within 16 bits and passes the clamp
    // unchanged.
    q.set(MM_Y_PREC, FP32);
    q.set(MM_BIAS_CONST, 1);
    q.set(MM_R_TENSOR_C, 1);
    q.set(MM_R_TENSOR_W, 16);
    q.set(MM_L_ROW_NUM, 1);
    q.set(MM_L_TENSOR_C, 1);
    q.set(MM_L_TENSOR_W, 64);
    q.set(MM_L_LAST_W, 1);
    q.set(MM_L_ADDR, L.addr);
    q.set(MM_R_ADDR, R.addr);
    q.set(MM_Y_ADDR, Y32.addr);
    run_raw(q);
    EXPECT_EQ(Y32.load<int32_t>(), std::vector<int32_t>(16, -10000));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_mm_test
