// FP32 runs of the arithmetic instruction (multiply, add and subtract, alone
// and over a list of runs, the absolute difference, maximum and minimum, the
// rounding to integral FP32 values and the conversions to INT32 and UINT32 in
// every supported mode, the conversions from UINT32 and INT32, the selects
// and the division), of the compare-select instruction and of the fused
// linear instruction. The vector form gives the element loop's bits on every
// exponent with edge significands (zeros, denormals, halves, the largest
// finite values, infinities, NaNs), on random bits and on runs whose length
// is no multiple of the vector width; both equal a reference written from
// the rules, with the processor's denormal flags cleared and set (as on the
// engine threads, where the conversion reads a denormal as a zero).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "atomic_fused_cmp.h"
#include "atomic_fused_linear.h"
#include "atomic_tensor_arithmetic.h"
#include "base_def.h"
#include "mm_test_util.h"
#include "model_test_util.h"

namespace qet9k_cmodel_fp32_vector_runs_test {

namespace {

using model_test::FpModeScope;
using qk::model::fp32_binary_run;
using qk::model::fp32_div_run;
using qk::model::fp32_max_min_run;
using qk::model::fp32_round_integral_run;
using qk::model::fp32_to_int_run;
using qk::model::fp32_to_u32_run;

// The bits of a float and back.
uint32_t as_bits(float f) {
    return mm_test::fbits(f);
}
float as_float_bits(uint32_t u) {
    return mm_test::bitsf(u);
}

double round_by(double d, int mode) {
    switch (mode) {
    case ROUND_HALF_EVEN: return std::nearbyint(d);
    case ROUND_HALF_AWAY_FROM_ZERO: return std::round(d);
    case ROUND_TOWARDS_ZERO: return std::trunc(d);
    case ROUND_DOWN: return std::floor(d);
    default: return std::ceil(d);
    }
}

// The value of FP32 bits, decoded from the fields (whatever the processor's
// flags).
double value_of(uint32_t bits) {
    const uint32_t e = (bits >> 23) & 0xff, m = bits & 0x7fffff;
    const double sign = (bits >> 31) ? -1.0 : 1.0;
    if (e == 0xff) return m ? NAN : sign * INFINITY;
    return sign * std::ldexp((double)(e ? m | 0x800000 : m), (e ? (int)e : 1) - 150);
}

// Integral values, infinities and NaNs as they are; zeros and denormals a
// zero of the sign; the rest rounded, a zero result keeping the sign.
uint32_t ref_integral(uint32_t bits, int mode) {
    const uint32_t e = (bits >> 23) & 0xff, sign = bits & 0x80000000u;
    if (e >= 150) return bits;
    if (e == 0) return sign;
    return as_bits((float)round_by(value_of(bits), mode)) | sign;
}

// Saturated at the INT32 range, a NaN the minimum, denormals by value or,
// with the engine's flags (daz), as zeros.
uint32_t ref_to_int(uint32_t bits, int mode, bool daz) {
    if (daz && (bits & 0x7f800000u) == 0) bits &= 0x80000000u;
    const double d = value_of(bits);
    if (std::isnan(d)) return 0x80000000u;
    if (d > 2147483647.0) return 0x7fffffffu;
    if (d < -2147483648.0) return 0x80000000u;
    return (uint32_t)(int32_t)(int64_t)round_by(d, mode);
}

// Anything with the sign bit or a NaN gives 0, 2^32 and above the maximum,
// denormals by value or, with the engine's flags, as zeros.
uint32_t ref_to_u32(uint32_t bits, int mode, bool daz) {
    if (bits & 0x80000000u) return 0;
    if (daz && (bits & 0x7f800000u) == 0) bits = 0;
    const double d = value_of(bits);
    if (std::isnan(d)) return 0;
    if (d >= 4294967296.0) return 0xffffffffu;
    return (uint32_t)(uint64_t)round_by(d, mode);
}

std::vector<uint32_t> edge_inputs() {
    std::vector<uint32_t> v;
    const uint32_t mants[] = {0, 1, 2, 0x3fffff, 0x400000, 0x400001, 0x7ffffe, 0x7fffff, 0x123456};
    for (uint32_t e = 0; e < 256; e++)
        for (uint32_t m : mants)
            for (uint32_t s : {0u, 0x80000000u}) v.push_back(s | e << 23 | m);
    for (int k = -20; k <= 20; k++)
        for (float f : {0.5f, 0.25f, 0.75f, 0.4999999f, 0.5000001f})
            v.push_back(as_bits((float)k + f));
    for (float f : {2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 8388607.5f,
                    -8388607.5f, 8388608.0f, 16777215.0f, 4294967040.0f, 4294967296.0f,
                    3000000000.0f, 0.49999997f, 1.5f, 2.5f})
        v.push_back(as_bits(f));
    std::mt19937 g(14);
    for (int i = 0; i < 20000; i++) v.push_back((uint32_t)g());
    for (int i = 0; i < 20000; i++)
        v.push_back(as_bits(std::ldexp((float)(g() % 2000000) - 1e6f, -(int)(g() % 24))));
    v.push_back(0x7f800001u);  // a signalling NaN, then a tail of three
    v.push_back(0x3fc00000u);
    v.push_back(0xbfc00000u);
    return v;
}

// The two conversions in every mode 0 ... 4, with the flags cleared and set.
TEST(Fp32VectorRuns, ConversionFormsGiveTheElementBits) {
    struct Conversion {
        const char *name;
        void (*run)(int, const uint32_t *, uint32_t *, uint64_t, bool);
        uint32_t (*ref)(uint32_t, int, bool);
    };
    const Conversion conversions[] = {
        {"integral", fp32_round_integral_run,
         [](uint32_t x, int mode, bool) { return ref_integral(x, mode); }},
        {"to int", fp32_to_int_run, ref_to_int},
        {"to u32", fp32_to_u32_run, ref_to_u32},
    };
    const std::vector<uint32_t> a = edge_inputs();
    std::vector<uint32_t> fast(a.size()), plain(a.size());
    for (const Conversion &cv : conversions)
        for (bool engine : {false, true})
            for (int mode = 0; mode <= 4; mode++) {
                const FpModeScope flags(engine);
                cv.run(mode, a.data(), fast.data(), a.size(), true);
                cv.run(mode, a.data(), plain.data(), a.size(), false);
                for (size_t j = 0; j < a.size(); j++) {
                    ASSERT_EQ(fast[j], plain[j]) << cv.name << " mode " << mode << " engine "
                                                 << engine << " input " << std::hex << a[j];
                    ASSERT_EQ(plain[j], cv.ref(a[j], mode, engine))
                        << cv.name << " mode " << mode << " engine " << engine << " input "
                        << std::hex << a[j];
                }
            }
}

TEST(Fp32VectorRuns, ShortRunsAndInPlace) {
    std::mt19937 g(3);
    for (int mode = 0; mode <= 4; mode++)
        for (size_t n = 0; n <= 19; n++) {
            std::vector<uint32_t> a(n);
            for (uint32_t &x : a) x = as_bits(std::ldexp((float)(int)(g() % 4001) - 2000.0f, -4));
            std::vector<uint32_t> r(n + 1, 0xdeadbeef), q(n + 1, 0xdeadbeef),
                u(n + 1, 0xdeadbeef);
            fp32_round_integral_run(mode, a.data(), r.data(), n);
            fp32_to_int_run(mode, a.data(), q.data(), n);
            fp32_to_u32_run(mode, a.data(), u.data(), n);
            EXPECT_EQ(r[n], 0xdeadbeefu);
            EXPECT_EQ(q[n], 0xdeadbeefu);
            EXPECT_EQ(u[n], 0xdeadbeefu);
            for (size_t j = 0; j < n; j++) {
                ASSERT_EQ(r[j], ref_integral(a[j], mode));
                ASSERT_EQ(q[j], ref_to_int(a[j], mode, false));
                ASSERT_EQ(u[j], ref_to_u32(a[j], mode, false));
            }
            std::vector<uint32_t> in_place = a;
            fp32_to_int_run(mode, in_place.data(), in_place.data(), n);
            for (size_t j = 0; j < n; j++) ASSERT_EQ(in_place[j], ref_to_int(a[j], mode, false));
        }
}

// The division: the seed 0x5f3759df - bits(|b|) / 2, iter Newton steps
// (x y, halved, times y, from 1.5, times y), then y^2 times |a| with the sign
// of a XOR b, each step rounded in FP32.
uint32_t ref_div(uint32_t a, uint32_t b, int iter) {
    const uint32_t xb = b & 0x7fffffffu;
    volatile float x = as_float_bits(xb), y = as_float_bits(0x5f3759dfu - (xb >> 1));
    for (int i = 0; i < iter; i++) {
        volatile float t = x * y;
        t = t * 0.5f;
        t = t * y;
        t = 1.5f - t;
        y = y * t;
    }
    volatile float y2 = y * y;
    const float q = y2 * as_float_bits((a & 0x7fffffffu) | ((a ^ b) & 0x80000000u));
    return as_bits(q);
}

// Which NaN a product of two NaNs passes on is left to the compiler's
// operand order, so the reference fixes only that the result is a NaN.
bool same_or_both_nan(uint32_t x, uint32_t y) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    return x == y || (nan(x) && nan(y));
}

TEST(Fp32VectorRuns, DivisionFormsGiveTheElementBits) {
    const std::vector<uint32_t> a = edge_inputs();
    std::vector<uint32_t> b = a;
    std::mt19937 g(9);
    std::shuffle(b.begin(), b.end(), g);
    std::vector<uint32_t> fast(a.size()), plain(a.size());
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int iter : {0, 1, 3}) {
            fp32_div_run(a.data(), false, b.data(), false, fast.data(), a.size(), iter, true);
            fp32_div_run(a.data(), false, b.data(), false, plain.data(), a.size(), iter, false);
            for (size_t j = 0; j < a.size(); j++) {
                ASSERT_EQ(fast[j], plain[j]) << std::hex << a[j] << " / " << b[j];
                ASSERT_TRUE(same_or_both_nan(plain[j], ref_div(a[j], b[j], iter)))
                    << std::hex << a[j] << " / " << b[j];
            }
        }
        // One operand constant, and in place; 13 elements leave a tail.
        const uint32_t c = as_bits(-3.0f);
        std::vector<uint32_t> x(a.begin(), a.begin() + 13), r(13);
        fp32_div_run(&c, true, x.data(), false, r.data(), 13, 2, true);
        for (size_t j = 0; j < 13; j++) ASSERT_TRUE(same_or_both_nan(r[j], ref_div(c, x[j], 2)));
        fp32_div_run(x.data(), false, &c, true, x.data(), 13, 2, true);
        for (size_t j = 0; j < 13; j++) ASSERT_TRUE(same_or_both_nan(x[j], ref_div(a[j], c, 2)));
    }
}

// Multiply, add and subtract: the textbook operation under this thread's
// flags; a NaN result is A's NaN quieted where A is one, else B's, else the
// processor's default NaN.
uint32_t ref_arith(int op, uint32_t a, uint32_t b) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    if (nan(a)) return a | 0x00400000u;
    if (nan(b)) return b | 0x00400000u;
    volatile float x = as_float_bits(a), y = as_float_bits(b);
    volatile float r = op == AR_MUL ? x * y : op == AR_ADD ? x + y : x - y;
    return nan(as_bits(r)) ? 0xffc00000u : as_bits(r);
}

constexpr int kArithOps[] = {AR_MUL, AR_ADD, AR_SUB};

// Pairs of every edge input with shuffled ones, equal ones, negated ones and
// NaNs of both kinds on either side.
void arith_pairs(std::vector<uint32_t> *a, std::vector<uint32_t> *b) {
    *a = edge_inputs();
    *b = *a;
    std::mt19937 g(31);
    std::shuffle(b->begin(), b->end(), g);
    for (size_t j = 0; j < a->size(); j += 5) (*b)[j] = (*a)[j];
    for (size_t j = 3; j < a->size(); j += 7) (*b)[j] = (*a)[j] ^ 0x80000000u;
    const uint32_t nans[] = {0x7fc00000u, 0xffc00001u, 0x7f800001u, 0xff812345u};
    for (size_t j = 11; j < a->size(); j += 13) (*a)[j] = nans[g() % 4];
    for (size_t j = 6; j < a->size(); j += 17) (*b)[j] = nans[g() % 4];
}

TEST(Fp32VectorRuns, ArithmeticFormsGiveTheElementBits) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    const size_t n = a.size();
    std::vector<uint32_t> fast(n), plain(n);
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int op : kArithOps) {
            fp32_binary_run(op, a.data(), false, b.data(), false, plain.data(), n, 0);
            for (size_t j = 0; j < n; j++)
                ASSERT_EQ(plain[j], ref_arith(op, a[j], b[j]))
                    << "op " << op << " engine " << engine << std::hex << " " << a[j] << " "
                    << b[j];
            for (int lanes : {8, 4}) {
                fp32_binary_run(op, a.data(), false, b.data(), false, fast.data(), n, lanes);
                for (size_t j = 0; j < n; j++)
                    ASSERT_EQ(fast[j], plain[j]) << "op " << op << " lanes " << lanes
                                                 << " engine " << engine << std::hex << " "
                                                 << a[j] << " " << b[j];
            }
        }
    }
}

// One operand a constant, in place, and runs of every length up to two
// vectors and a tail.
TEST(Fp32VectorRuns, ArithmeticScalarsShortRunsAndInPlace) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    for (int op : kArithOps)
        for (int lanes : {8, 4, 0})
            for (size_t n = 0; n <= 19; n++)
                for (const uint32_t c : {as_bits(-3.0f), 0x7fc00000u, 0x00000001u}) {
                    const size_t off = 97 * n % (a.size() - n);
                    const uint32_t *x = a.data() + off, *y = b.data() + off;
                    std::vector<uint32_t> r(n + 1, 0xdeadbeef), q(n + 1, 0xdeadbeef);
                    fp32_binary_run(op, &c, true, y, false, r.data(), n, lanes);
                    fp32_binary_run(op, x, false, &c, true, q.data(), n, lanes);
                    ASSERT_EQ(r[n], 0xdeadbeefu);
                    ASSERT_EQ(q[n], 0xdeadbeefu);
                    for (size_t j = 0; j < n; j++) {
                        ASSERT_EQ(r[j], ref_arith(op, c, y[j])) << op << " " << lanes;
                        ASSERT_EQ(q[j], ref_arith(op, x[j], c)) << op << " " << lanes;
                    }
                    std::vector<uint32_t> in_a(x, x + n), in_b(y, y + n);
                    fp32_binary_run(op, in_a.data(), false, y, false, in_a.data(), n, lanes);
                    fp32_binary_run(op, x, false, in_b.data(), false, in_b.data(), n, lanes);
                    for (size_t j = 0; j < n; j++) {
                        ASSERT_EQ(in_a[j], ref_arith(op, x[j], y[j])) << op << " " << lanes;
                        ASSERT_EQ(in_b[j], ref_arith(op, x[j], y[j])) << op << " " << lanes;
                    }
                }
}

// The absolute difference: A - B where that is greater than zero, else
// B - A, each the textbook operation under this thread's flags; a NaN result
// is B's NaN quieted where B is one, else A's, else the processor's default
// NaN.
uint32_t ref_diff_abs(uint32_t a, uint32_t b) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    if (nan(b)) return b | 0x00400000u;
    if (nan(a)) return a | 0x00400000u;
    volatile float x = as_float_bits(a), y = as_float_bits(b);
    volatile float d = x - y;
    if (d > 0) return as_bits(d);
    volatile float e = y - x;
    return nan(as_bits(e)) ? 0xffc00000u : as_bits(e);
}

// The vector form gives the element loop's bits, and both the rule's, on
// edge and random pairs with the flags cleared and set; one operand a
// constant, in place, and runs of every length up to two vectors and a tail.
TEST(Fp32VectorRuns, DiffAbsFormsGiveTheElementBits) {
    using qk::model::fp32_diff_abs_run;
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    const size_t n = a.size();
    std::vector<uint32_t> fast(n), plain(n);
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        fp32_diff_abs_run(a.data(), false, b.data(), false, fast.data(), n, true);
        fp32_diff_abs_run(a.data(), false, b.data(), false, plain.data(), n, false);
        for (size_t j = 0; j < n; j++) {
            ASSERT_EQ(fast[j], plain[j]) << "engine " << engine << std::hex << " " << a[j]
                                         << " " << b[j];
            ASSERT_EQ(plain[j], ref_diff_abs(a[j], b[j]))
                << "engine " << engine << std::hex << " " << a[j] << " " << b[j];
        }
    }
    for (bool vector_form : {true, false})
        for (size_t len = 0; len <= 19; len++)
            for (const uint32_t c : {as_bits(1.0f), 0x7fc00000u, 0x00000001u, 0xff7fffffu}) {
                const size_t off = 89 * len % (n - len);
                const uint32_t *x = a.data() + off, *y = b.data() + off;
                std::vector<uint32_t> r(len + 1, 0xdeadbeef), q(len + 1, 0xdeadbeef);
                fp32_diff_abs_run(&c, true, y, false, r.data(), len, vector_form);
                fp32_diff_abs_run(x, false, &c, true, q.data(), len, vector_form);
                ASSERT_EQ(r[len], 0xdeadbeefu);
                ASSERT_EQ(q[len], 0xdeadbeefu);
                std::vector<uint32_t> in_a(x, x + len);
                fp32_diff_abs_run(in_a.data(), false, y, false, in_a.data(), len, vector_form);
                for (size_t j = 0; j < len; j++) {
                    ASSERT_EQ(r[j], ref_diff_abs(c, y[j])) << vector_form << " " << len;
                    ASSERT_EQ(q[j], ref_diff_abs(x[j], c)) << vector_form << " " << len;
                    ASSERT_EQ(in_a[j], ref_diff_abs(x[j], y[j])) << vector_form << " " << len;
                }
            }
}

// Maximum and minimum from the rules: an operand whose exponent is zero
// counts and passes on as the zero of its sign; a NaN on either side gives B
// (maximum) or A (minimum); else the greater (the lesser) value, B where the
// two are equal (+0 and -0 included). Decoded from the fields, whatever the
// processor's flags.
uint32_t ref_max_min(bool max, uint32_t a, uint32_t b) {
    if ((a & 0x7f800000u) == 0) a &= 0x80000000u;
    if ((b & 0x7f800000u) == 0) b &= 0x80000000u;
    const double x = value_of(a), y = value_of(b);
    if (std::isnan(x) || std::isnan(y)) return max ? b : a;
    return (max ? x > y : x < y) ? a : b;
}

// The vector form gives the element loop's bits, and both the rule's, on
// edge and random pairs, with the flags cleared and set; one operand a
// constant, in place, and runs of every length up to two vectors and a
// tail.
TEST(Fp32VectorRuns, MaxMinFormsGiveTheElementBits) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    const size_t n = a.size();
    std::vector<uint32_t> fast(n), plain(n);
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (bool max : {true, false}) {
            fp32_max_min_run(max, a.data(), false, b.data(), false, plain.data(), n, false);
            fp32_max_min_run(max, a.data(), false, b.data(), false, fast.data(), n, true);
            for (size_t j = 0; j < n; j++) {
                ASSERT_EQ(plain[j], ref_max_min(max, a[j], b[j]))
                    << "max " << max << " engine " << engine << std::hex << " " << a[j] << " "
                    << b[j];
                ASSERT_EQ(fast[j], plain[j]) << "max " << max << " engine " << engine
                                             << std::hex << " " << a[j] << " " << b[j];
            }
        }
    }
    const uint32_t consts[] = {0x00000000u, 0x80000000u, 0x807fffffu, 0x7fc00000u,
                               0xff800000u, 0x7f7fffffu, as_bits(-3.0f)};
    for (bool max : {true, false})
        for (bool vector_form : {true, false})
            for (size_t len = 0; len <= 19; len++)
                for (const uint32_t c : consts) {
                    const size_t off = 89 * len % (n - len);
                    const uint32_t *x = a.data() + off, *y = b.data() + off;
                    std::vector<uint32_t> r(len + 1, 0xdeadbeef), q(len + 1, 0xdeadbeef);
                    fp32_max_min_run(max, &c, true, y, false, r.data(), len, vector_form);
                    fp32_max_min_run(max, x, false, &c, true, q.data(), len, vector_form);
                    ASSERT_EQ(r[len], 0xdeadbeefu);
                    ASSERT_EQ(q[len], 0xdeadbeefu);
                    std::vector<uint32_t> in_a(x, x + len), in_b(y, y + len);
                    fp32_max_min_run(max, in_a.data(), false, y, false, in_a.data(), len,
                                     vector_form);
                    fp32_max_min_run(max, x, false, in_b.data(), false, in_b.data(), len,
                                     vector_form);
                    for (size_t j = 0; j < len; j++) {
                        ASSERT_EQ(r[j], ref_max_min(max, c, y[j])) << max << " " << len;
                        ASSERT_EQ(q[j], ref_max_min(max, x[j], c)) << max << " " << len;
                        ASSERT_EQ(in_a[j], ref_max_min(max, x[j], y[j])) << max << " " << len;
                        ASSERT_EQ(in_b[j], ref_max_min(max, x[j], y[j])) << max << " " << len;
                    }
                }
}

// The float routine over a list of runs (the road straight on local memory)
// gives, run by run, the element loop's bits: runs of one length at
// scattered offsets, A or B a constant, with the flags cleared and set.
TEST(Fp32VectorRuns, ArithmeticRunListGivesTheElementBits) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    const uint64_t span = 4096;
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int op : kArithOps)
            for (const uint64_t len : {16u, 13u, 1u, 40u})
                for (int consts = 0; consts < 3; consts++) {
                    std::vector<qk::model::tensor_run> runs;
                    for (uint64_t i = 0; i < 24; i++)
                        runs.push_back({(i * 1237) % (span - len), (i * 3119 + 5) % (span - len),
                                        i * len});
                    qk::model::tensor_arithmetic_param p{};
                    p.op = op;
                    p.opd_num = 2;
                    p.A_prec = p.B_prec = p.R_prec = FP32;
                    p.A_is_const = consts == 1;
                    p.B_is_const = consts == 2;
                    p.A_addr = a[7];
                    p.B_addr = b[9];
                    p.N = p.C = p.H = 1;
                    p.W = (int32_t)len;
                    p.runs = runs.data();
                    p.run_count = runs.size();
                    std::vector<uint32_t> r(runs.size() * len, 0xdeadbeef);
                    qk::model::tensor_calculate_core(a.data() + 100, b.data() + 200, r.data(), &p);
                    std::vector<uint32_t> want(len);
                    for (size_t i = 0; i < runs.size(); i++) {
                        const uint32_t *x = p.A_is_const ? &p.A_addr : a.data() + 100 + runs[i].a;
                        const uint32_t *y = p.B_is_const ? &p.B_addr : b.data() + 200 + runs[i].b;
                        fp32_binary_run(op, x, p.A_is_const, y, p.B_is_const, want.data(), len,
                                        0);
                        for (uint64_t k = 0; k < len; k++)
                            ASSERT_EQ(r[i * len + k], want[k])
                                << "op " << op << " run " << i << " element " << k;
                    }
                }
    }
}

// R + A x B: the product's NaN (A's before B's, else the processor's NaN)
// passes on before R's, in a run of one element and in a run of 16, alone
// and as a run of the list.
TEST(Fp32VectorRuns, MultiplyAccumulateNaNsTakeTheProductFirst) {
    const uint32_t n1 = 0xffc00001u, n2 = 0x7f800002u, n3 = 0x7fc00003u, one = 0x3f800000u,
                   inf = 0x7f800000u, dflt = 0xffc00000u;
    const struct {
        uint32_t a, b, r, want;
    } cases[] = {{n1, n2, one, n1},          {n2, n1, one, 0x7fc00002u}, {n1, one, n3, n1},
                 {one, n2, n3, 0x7fc00002u}, {n1, n2, n3, n1},          {inf, 0, n3, dflt},
                 {one, one, n3, n3},         {one, one, 0x7f800004u, 0x7fc00004u},
                 {inf, one, 0xff800000u, dflt}, {one, 0x40000000u, one, 0x40400000u}};
    for (const auto &c : cases)
        for (const int len : {1, 16})
            for (const bool listed : {false, true}) {
                std::vector<uint32_t> a(len, c.a), b(len, c.b), r(len, c.r);
                qk::model::tensor_arithmetic_param p{};
                p.op = AR_MAC;
                p.opd_num = 2;
                p.A_prec = p.B_prec = p.R_prec = FP32;
                p.N = p.C = p.H = 1;
                p.W = len;
                const qk::model::tensor_run whole = {0, 0, 0};
                if (listed) {
                    p.runs = &whole;
                    p.run_count = 1;
                }
                qk::model::tensor_calculate_core(a.data(), b.data(), r.data(), &p);
                for (int k = 0; k < len; k++)
                    ASSERT_EQ(r[k], c.want) << std::hex << c.a << " " << c.b << " " << c.r;
            }
}

// The compare-select rules on FP32 bits: a NaN makes > false, < true and ==
// false unless the patterns are equal; max / min read an operand with a zero
// exponent as a zero of its sign, a NaN giving B (max) or A (min). The float
// compares run on this thread, under its denormal flags, as on the engine's.
struct CmpRef {
    static bool nan(uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; }
    static float f(uint32_t v) { return as_float_bits(v); }
    static uint32_t flush(uint32_t v) { return (v & 0x7f800000u) ? v : v & 0x80000000u; }
    static bool gt(uint32_t a, uint32_t b) { return !nan(a) && !nan(b) && f(a) > f(b); }
    static bool lt(uint32_t a, uint32_t b) { return (nan(a) || nan(b)) ? a != b : f(a) < f(b); }
    static bool eq(uint32_t a, uint32_t b) { return (nan(a) || nan(b)) ? a == b : f(a) == f(b); }
    static uint32_t max(uint32_t a, uint32_t b) {
        a = flush(a);
        b = flush(b);
        return (nan(a) || nan(b)) ? b : f(a) > f(b) ? a : b;
    }
    static uint32_t min(uint32_t a, uint32_t b) {
        a = flush(a);
        b = flush(b);
        return (nan(a) || nan(b)) ? a : f(a) < f(b) ? a : b;
    }
};

TEST(Fp32VectorRuns, CompareSelectFormsGiveTheElementBits) {
    std::vector<uint32_t> a = edge_inputs(), b = a;
    std::mt19937 g(22);
    std::shuffle(b.begin(), b.end(), g);
    // Equal pairs and pairs of zeros and denormals of both signs as well.
    for (size_t j = 0; j < a.size(); j += 5) b[j] = a[j];
    for (size_t j = 3; j < a.size(); j += 7) b[j] = a[j] ^ 0x80000000u;
    const size_t n = a.size();
    std::vector<uint32_t> c(n), d(n);
    for (size_t j = 0; j < n; j++) {
        c[j] = (uint32_t)g();
        d[j] = (uint32_t)g();
    }
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (uint32_t op : {CMP_MAX_GREATER_SEL, CMP_GREATER_SEL, CMP_EQUAL_SEL, CMP_MIN_LESS_SEL,
                            CMP_LESS_SEL}) {
            const bool two = op == CMP_MAX_GREATER_SEL || op == CMP_MIN_LESS_SEL;
            qk::model::fused_cmp_param p{};
            p.count = n;
            p.AB_prec = FP32;
            p.CD_prec = FP32;
            p.op = op;
            std::vector<uint32_t> r0(n), r1(n), e0(n), e1(n);
            qk::model::fused_cmp_core(a.data(), b.data(), c.data(), d.data(), r0.data(),
                                      two ? r1.data() : nullptr, &p);
            p.element_loop = true;
            qk::model::fused_cmp_core(a.data(), b.data(), c.data(), d.data(), e0.data(),
                                      two ? e1.data() : nullptr, &p);
            for (size_t j = 0; j < n; j++) {
                const bool sel = op == CMP_EQUAL_SEL ? CmpRef::eq(a[j], b[j])
                                 : (op == CMP_GREATER_SEL || op == CMP_MAX_GREATER_SEL)
                                     ? CmpRef::gt(a[j], b[j])
                                     : CmpRef::lt(a[j], b[j]);
                const uint32_t pick = sel ? c[j] : d[j];
                ASSERT_EQ(r0[j], e0[j]) << "op " << op << std::hex << " " << a[j] << " " << b[j];
                if (two) {
                    ASSERT_EQ(r1[j], e1[j])
                        << "op " << op << std::hex << " " << a[j] << " " << b[j];
                    ASSERT_EQ(e1[j], pick) << "op " << op << std::hex << " " << a[j] << " " << b[j];
                    const uint32_t m = op == CMP_MAX_GREATER_SEL ? CmpRef::max(a[j], b[j])
                                                                 : CmpRef::min(a[j], b[j]);
                    ASSERT_EQ(e0[j], m) << "op " << op << std::hex << " " << a[j] << " " << b[j];
                } else {
                    ASSERT_EQ(e0[j], pick) << "op " << op << std::hex << " " << a[j] << " " << b[j];
                }
            }
        }
    }
}

}  // namespace

// The multiply-accumulate: the product rounded by the rules above, then
// added to R (the product the first operand).
uint32_t ref_mac(uint32_t a, uint32_t b, uint32_t r) {
    return ref_arith(AR_ADD, ref_arith(AR_MUL, a, b), r);
}

// Every edge pair onto shuffled edge accumulators, A and B alone and with
// a constant (NaNs and a denormal among them) over runs of every length up
// to two vectors and a tail, and over a list of runs, with the flags
// cleared and set.
TEST(Fp32VectorRuns, MultiplyAccumulateFormsGiveTheElementBits) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    std::vector<uint32_t> acc = a;
    std::mt19937 g(77);
    std::shuffle(acc.begin(), acc.end(), g);
    for (size_t j = 2; j < acc.size(); j += 19) acc[j] = 0xff812345u;
    const size_t n = a.size();
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int lanes : {0, 4, 8}) {
            std::vector<uint32_t> r = acc;
            fp32_binary_run(AR_MAC, a.data(), false, b.data(), false, r.data(), n, lanes);
            for (size_t j = 0; j < n; j++)
                ASSERT_EQ(r[j], ref_mac(a[j], b[j], acc[j]))
                    << "lanes " << lanes << " engine " << engine << std::hex << " " << a[j]
                    << " " << b[j] << " " << acc[j];
        }
        for (int lanes : {0, 4, 8})
            for (size_t len = 0; len <= 19; len++)
                for (const uint32_t c :
                     {as_bits(0.1875f), 0x3eaaaaabu, 0x7fc00000u, 0x00000001u, 0x7f7fffffu}) {
                    const size_t off = 131 * len % (n - len);
                    std::vector<uint32_t> r(acc.begin() + off, acc.begin() + off + len);
                    r.push_back(0xdeadbeef);
                    std::vector<uint32_t> q = r;
                    fp32_binary_run(AR_MAC, a.data() + off, false, &c, true, r.data(), len, lanes);
                    fp32_binary_run(AR_MAC, &c, true, b.data() + off, false, q.data(), len, lanes);
                    ASSERT_EQ(r[len], 0xdeadbeefu);
                    ASSERT_EQ(q[len], 0xdeadbeefu);
                    for (size_t j = 0; j < len; j++) {
                        ASSERT_EQ(r[j], ref_mac(a[off + j], c, acc[off + j])) << lanes;
                        ASSERT_EQ(q[j], ref_mac(c, b[off + j], acc[off + j])) << lanes;
                    }
                }
        // Over a list of runs, as the road straight on local memory gives.
        for (const uint64_t len : {16u, 13u, 1u, 40u})
            for (int consts = 0; consts < 2; consts++) {
                std::vector<qk::model::tensor_run> runs;
                for (uint64_t i = 0; i < 24; i++)
                    runs.push_back({(i * 1237) % (4096 - len), (i * 3119 + 5) % (4096 - len),
                                    (i * 977) % (4096 - len) / len * len});
                std::sort(runs.begin(), runs.end(), [](const auto &x, const auto &y) {
                    return x.r < y.r;
                });
                runs.erase(std::unique(runs.begin(), runs.end(),
                                       [](const auto &x, const auto &y) { return x.r == y.r; }),
                           runs.end());
                qk::model::tensor_arithmetic_param p{};
                p.op = AR_MAC;
                p.opd_num = 2;
                p.A_prec = p.B_prec = p.R_prec = FP32;
                p.B_is_const = consts == 1;
                p.B_addr = 0x3eaaaaabu;
                p.N = p.C = p.H = 1;
                p.W = (int32_t)len;
                p.runs = runs.data();
                p.run_count = runs.size();
                std::vector<uint32_t> r(acc.begin(), acc.begin() + 4096);
                qk::model::tensor_calculate_core(a.data() + 100, b.data() + 200, r.data(), &p);
                for (const auto &run : runs)
                    for (uint64_t k = 0; k < len; k++) {
                        const uint32_t y = p.B_is_const ? p.B_addr : b[200 + run.b + k];
                        ASSERT_EQ(r[run.r + k], ref_mac(a[100 + run.a + k], y, acc[run.r + k]))
                            << "run at " << run.r << " element " << k;
                    }
            }
    }
}

// The fused linear instruction on FP32: A x B + C, (A + B)^2 and (A - B)^2,
// each operation rounded on its own (no fused multiply-add); a NaN result
// passes on A's NaN before B's, and the product's (or the processor's) before
// C's. Every edge input against edge constants of B and C, with the flags
// cleared and set; then runs of every length up to two vectors and a tail,
// in place as well.
uint32_t ref_linear(int op, uint32_t a, uint32_t b, uint32_t c) {
    if (op == LIN_MAC) return ref_arith(AR_ADD, ref_arith(AR_MUL, a, b), c);
    const uint32_t d = ref_arith(op == LIN_ADD_SQR ? AR_ADD : AR_SUB, a, b);
    return ref_arith(AR_MUL, d, d);
}

TEST(Fp32VectorRuns, FusedLinearFormsGiveTheElementBits) {
    const std::vector<uint32_t> a = edge_inputs();
    const uint32_t consts[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xbfc00000u, 0x00000001u,
                               0x807fffffu, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u,
                               0x7fc00000u, 0xff812345u, 0x3eaaaaabu, 0x00800000u};
    std::vector<uint32_t> fast(a.size()), plain(a.size());
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int op : {LIN_MAC, LIN_ADD_SQR, LIN_SUB_SQR})
            for (size_t i = 0; i < std::size(consts); i++) {
                const uint32_t b = consts[i];
                const uint32_t c = op == LIN_MAC ? consts[(i * 5 + 3) % std::size(consts)] : 0;
                qk::model::fused_linear_fp32_run(op, a.data(), b, c, fast.data(), a.size(), true);
                qk::model::fused_linear_fp32_run(op, a.data(), b, c, plain.data(), a.size(),
                                                 false);
                for (size_t j = 0; j < a.size(); j++) {
                    ASSERT_EQ(fast[j], plain[j]) << "op " << op << " engine " << engine
                                                 << std::hex << " " << a[j] << " " << b << " "
                                                 << c;
                    ASSERT_EQ(plain[j], ref_linear(op, a[j], b, c))
                        << "op " << op << " engine " << engine << std::hex << " " << a[j] << " "
                        << b << " " << c;
                }
            }
    }
    std::mt19937 g(41);
    for (int op : {LIN_MAC, LIN_ADD_SQR, LIN_SUB_SQR})
        for (size_t n = 0; n <= 19; n++) {
            const size_t off = 211 * n % (a.size() - n);
            const uint32_t b = consts[g() % std::size(consts)];
            const uint32_t c = op == LIN_MAC ? (uint32_t)g() : 0;
            std::vector<uint32_t> r(n + 1, 0xdeadbeef);
            qk::model::fused_linear_fp32_run(op, a.data() + off, b, c, r.data(), n, true);
            ASSERT_EQ(r[n], 0xdeadbeefu) << "written past the run";
            std::vector<uint32_t> x(a.begin() + off, a.begin() + off + n);
            qk::model::fused_linear_fp32_run(op, x.data(), b, c, x.data(), n, true);
            for (size_t j = 0; j < n; j++) {
                ASSERT_EQ(r[j], ref_linear(op, a[off + j], b, c)) << "op " << op << " n " << n;
                ASSERT_EQ(x[j], r[j]) << "in place, op " << op << " n " << n;
            }
        }
}

// The selects from the rules: a NaN on either side makes the greater false,
// the equal true only on the same bits and the less true unless the bits are
// the same; else the comparison of the values (under this thread's flags, as
// the engine's compares run).
uint32_t ref_select(int op, uint32_t a, uint32_t b, uint32_t yes) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    volatile float x = as_float_bits(a), y = as_float_bits(b);
    bool t;
    if (nan(a) || nan(b))
        t = op == AR_SG ? false : op == AR_SE ? a == b : a != b;
    else
        t = op == AR_SG ? x > y : op == AR_SE ? x == y : x < y;
    return t ? yes : 0;
}

// Edge and random pairs (equal, negated, NaN on either side), one side a
// constant, in place, runs of every length up to two vectors and a tail,
// with the flags cleared and set.
TEST(Fp32VectorRuns, SelectFormsGiveTheElementBits) {
    std::vector<uint32_t> a, b;
    arith_pairs(&a, &b);
    const size_t n = a.size();
    std::vector<uint32_t> fast(n), plain(n);
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int op : {AR_SG, AR_SE, AR_SL})
            for (uint32_t yes : {0xffffffffu, 0x3f800000u}) {
                qk::model::fp32_select_run(op, a.data(), false, b.data(), false, fast.data(), yes,
                                           n, true);
                qk::model::fp32_select_run(op, a.data(), false, b.data(), false, plain.data(),
                                           yes, n, false);
                for (size_t j = 0; j < n; j++) {
                    ASSERT_EQ(fast[j], plain[j]) << "op " << op << " engine " << engine
                                                 << std::hex << " " << a[j] << " " << b[j];
                    ASSERT_EQ(plain[j], ref_select(op, a[j], b[j], yes))
                        << "op " << op << " engine " << engine << std::hex << " " << a[j] << " "
                        << b[j];
                }
            }
        for (int op : {AR_SG, AR_SE, AR_SL})
            for (size_t len = 0; len <= 19; len++)
                for (const uint32_t c : {0x3f800000u, 0x7fc00000u, 0x00000001u, 0x80000000u,
                                         0xff800000u, 0x7f7fffffu}) {
                    const size_t off = 173 * len % (n - len);
                    std::vector<uint32_t> r(len + 1, 0xdeadbeef), q(len + 1, 0xdeadbeef);
                    qk::model::fp32_select_run(op, &c, true, b.data() + off, false, r.data(),
                                               ~0u, len, true);
                    qk::model::fp32_select_run(op, a.data() + off, false, &c, true, q.data(),
                                               ~0u, len, true);
                    ASSERT_EQ(r[len], 0xdeadbeefu);
                    ASSERT_EQ(q[len], 0xdeadbeefu);
                    std::vector<uint32_t> in_b(b.begin() + off, b.begin() + off + len);
                    qk::model::fp32_select_run(op, a.data() + off, false, in_b.data(), false,
                                               in_b.data(), ~0u, len, true);
                    for (size_t j = 0; j < len; j++) {
                        ASSERT_EQ(r[j], ref_select(op, c, b[off + j], ~0u)) << op;
                        ASSERT_EQ(q[j], ref_select(op, a[off + j], c, ~0u)) << op;
                        ASSERT_EQ(in_b[j], ref_select(op, a[off + j], b[off + j], ~0u)) << op;
                    }
                }
    }
}

// UINT32 to FP32 from the rules: the value rounded to 24 significant bits
// by the mode, positive values: half even (0), half up (1, 5), towards zero
// (2), down (3, and any mode outside 0..6), up (4), half down (6).
uint32_t ref_from_u32(uint32_t v, int mode) {
    if (v < (1u << 24)) return as_bits((float)v);
    const int s = 8 - __builtin_clz(v);
    const uint64_t q = v >> s, rest = v & ((1u << s) - 1), half = 1u << (s - 1);
    uint64_t up;
    switch (mode) {
    case 0: up = rest > half || (rest == half && (q & 1)); break;
    case 1: case 5: up = rest >= half; break;
    case 4: up = rest != 0; break;
    case 6: up = rest > half; break;
    default: up = 0; break;
    }
    return as_bits((float)(double)((q + up) << s));
}

// The vector and element forms of a conversion run give the same bits in
// every rounding mode, with the processor's flags cleared and set; where
// ref(value, mode, &bits) knows the bits, they are those.
template <typename T, typename Run, typename Ref>
void expect_forms_agree(const std::vector<T> &a, Run run, Ref ref) {
    std::vector<uint32_t> fast(a.size()), plain(a.size());
    for (bool engine : {false, true}) {
        const FpModeScope flags(engine);
        for (int mode : {0, 1, 2, 3, 4, 5, 6, 9}) {
            run(mode, a.data(), fast.data(), a.size(), true);
            run(mode, a.data(), plain.data(), a.size(), false);
            for (size_t j = 0; j < a.size(); j++) {
                ASSERT_EQ(fast[j], plain[j]) << "mode " << mode << std::hex << " " << a[j];
                uint32_t want = 0;
                if (ref(a[j], mode, &want)) {
                    ASSERT_EQ(plain[j], want) << "mode " << mode << std::hex << " " << a[j];
                }
            }
        }
    }
}

// Every bit position with edge neighbours (2^24 - 1 to 2^32 - 1, halves
// and ties) and random values, every mode, with the flags cleared and set;
// in place and runs of every length up to two vectors and a tail.
TEST(Fp32VectorRuns, UnsignedToFloatFormsGiveTheElementBits) {
    std::vector<uint32_t> a;
    for (int bit = 0; bit < 32; bit++)
        for (int64_t d = -3; d <= 3; d++) a.push_back((uint32_t)((1ull << bit) + d));
    for (uint32_t v : {0u, 1u, 0xffffffffu, 0xfffffffeu, 0xffffff80u, 0xffffff7fu, 0x1000001u,
                       0x1000003u, 0x2000002u, 0x2000006u, 0x80000080u, 0x80000180u,
                       0xfffffe80u})
        a.push_back(v);
    std::mt19937 g(5);
    for (int i = 0; i < 30000; i++) a.push_back((uint32_t)g() >> (g() % 9));
    // Runs of values below 2^24 (counts, as sums of bits are) with a wider
    // one now and then, so that whole groups of exact values come between
    // groups with a wider one.
    for (int i = 0; i < 30000; i++)
        a.push_back(g() % 61 == 0 ? (1u << 24) + (uint32_t)(g() % 5) : (uint32_t)g() % (1u << 24));
    expect_forms_agree(a, qk::model::u32_to_fp32_run, [](uint32_t v, int mode, uint32_t *bits) {
        *bits = ref_from_u32(v, mode);
        return true;
    });
    for (size_t len = 0; len <= 19; len++) {
        const size_t off = 97 * len % (a.size() - len);
        std::vector<uint32_t> x(a.begin() + off, a.begin() + off + len);
        x.push_back(0xdeadbeef);
        qk::model::u32_to_fp32_run(2, x.data(), x.data(), len, true);
        ASSERT_EQ(x[len], 0xdeadbeefu);
        for (size_t j = 0; j < len; j++) ASSERT_EQ(x[j], ref_from_u32(a[off + j], 2));
        // In place in a mode that rounds: small values only, then with the
        // last one wide.
        for (bool last_wide : {false, true}) {
            std::vector<uint32_t> y(len + 1, 0xdeadbeef), want(len);
            for (size_t j = 0; j < len; j++) y[j] = (uint32_t)(j * 2654435761u) >> 8;
            if (last_wide && len > 0) y[len - 1] = 0xffffff7fu;
            for (size_t j = 0; j < len; j++) want[j] = ref_from_u32(y[j], 1);
            qk::model::u32_to_fp32_run(1, y.data(), y.data(), len, true);
            ASSERT_EQ(y[len], 0xdeadbeefu);
            for (size_t j = 0; j < len; j++) ASSERT_EQ(y[j], want[j]) << len << " " << j;
        }
    }
}

// The signed conversion: magnitudes below 2^24 exact; in the modes that
// treat both signs alike (half even, towards zero) the magnitude of a wider
// one rounds as an unsigned one does and takes the sign.
bool ref_from_i32(int32_t v, int mode, uint32_t *bits) {
    const uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    if (mag >= (1u << 24) && mode != 0 && mode != 2) return false;
    *bits = ref_from_u32(mag, mode) | (v < 0 ? 0x80000000u : 0u);
    return true;
}

// Every bit position with edge neighbours of both signs (2^24 - 1, 2^24,
// INT32_MIN and INT32_MAX among them), random values and runs of small ones
// with a wide one among them, every mode, with the flags cleared and set; in
// place and runs of every length up to two vectors and a tail.
TEST(Fp32VectorRuns, SignedToFloatFormsGiveTheElementBits) {
    std::vector<int32_t> a;
    for (int bit = 0; bit < 32; bit++)
        for (int64_t d = -3; d <= 3; d++) {
            a.push_back((int32_t)(uint32_t)((1ull << bit) + d));
            a.push_back((int32_t)(0u - (uint32_t)((1ull << bit) + d)));
        }
    for (int32_t v : {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MIN + 1, (1 << 24) - 1,
                      -(1 << 24) + 1, 1 << 24, -(1 << 24), 0x1000001, -0x1000001, 0x1000003,
                      -0x1000003})
        a.push_back(v);
    std::mt19937 g(8);
    for (int i = 0; i < 30000; i++) a.push_back((int32_t)((uint32_t)g() >> (g() % 10)));
    for (int i = 0; i < 30000; i++) a.push_back((int32_t)(g() % 40000001) - 20000000);
    expect_forms_agree(a, qk::model::i32_to_fp32_run, ref_from_i32);
    for (size_t len = 0; len <= 19; len++) {
        const size_t off = 89 * len % (a.size() - len);
        std::vector<int32_t> x(a.begin() + off, a.begin() + off + len);
        x.push_back(0x5eadbeef);
        qk::model::i32_to_fp32_run(0, x.data(), (uint32_t *)x.data(), len, true);
        ASSERT_EQ(x[len], 0x5eadbeef);
        for (size_t j = 0; j < len; j++) {
            uint32_t want = 0;
            ASSERT_TRUE(ref_from_i32(a[off + j], 0, &want));
            ASSERT_EQ((uint32_t)x[j], want) << len << " " << a[off + j];
        }
    }
}

}  // namespace qet9k_cmodel_fp32_vector_runs_test
