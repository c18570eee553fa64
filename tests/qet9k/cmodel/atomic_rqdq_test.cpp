// The requantisation model on the engine thread: commands built by the
// encoders (or by hand, for fields no encoder writes) and results read back
// from local memory, against references written out in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atomic_rqdq_gen_cmd.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "rqdq_fields.h"

namespace qet9k_cmodel_atomic_rqdq_test {

namespace {

using namespace qk_move_test;

// The path the refusal patterns in Refusals are built from, so it has to match the path the model
// prints when an assertion fails.
constexpr const char *kModel = "qet9k/cmodel/src/atomic_rqdq";

// ---------------------------------------------------------------------------
// References.

// p / 2^s (s > 0) rounded by mode, from the floor quotient and remainder.
int64_t shift_right_ref(int64_t p, int s, int mode) {
    // A shift of 64 or more is undefined in C++, hence the cap at 63. s must be at least 1,
    // because h below shifts by s - 1; shifted sends s == 0 to its left-shift branch.
    if (s > 63) s = 63;
    const int64_t q = p >> s;
    // The subtraction is unsigned so that scaling a negative q back up cannot overflow. r lies in
    // 0..2^s - 1 and h is one half. With p = -5, s = 1: q = -3, r = 1, h = 1, that is -3 + 1/2 =
    // -2.5.
    const uint64_t r = (uint64_t)p - ((uint64_t)q << s), h = 1ull << (s - 1);
    switch (mode) {
    // Half to even: an exact tie moves up only when the floor is odd, so -2.5 (q = -3) gives -2
    // and 2.5 (q = 2) stays 2.
    case 0: return q + (r > h || (r == h && (q & 1)));
    // Half away from zero: for a negative p the floor is already the value further from zero, so a
    // tie stays there. 2.5 gives 3 and -2.5 gives -3.
    case 1: return q + (p >= 0 ? r >= h : r > h);
    // Toward zero: the floor is one too low for a negative p with a remainder, so -2.5 gives -2.
    case 2: return q + (p < 0 && r != 0);
    case 4: return q + (r != 0);
    // Half up, whatever the sign: -2.5 gives -2, where mode 1 gives -3.
    case 5: return q + (r >= h);
    // Half down: 2.5 gives 2 and -2.5 gives -3.
    case 6: return q + (r > h);
    // Mode 3 is the floor itself. Mode 7 ends here too, and the last case of the integer
    // requantisation test relies on that.
    default: return q;
    }
}

int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t sat32(int64_t v) { return sat(v, INT32_MIN, INT32_MAX); }

int64_t shifted(int64_t p, int s, int mode) {
    // A shift of zero or more goes left, a negative one goes right with rounding. The left shift
    // is done unsigned, so a product that leaves 64 bits wraps modulo 2^64, and the saturation in
    // the callers sees the wrapped value.
    return s >= 0 ? (int64_t)((uint64_t)p << s) : shift_right_ref(p, -s, mode);
}

// Integer requantisation of one element to a result of the given range.
int64_t rq_int_ref(int64_t a, int64_t mult, int shift, int64_t zp, int mode, int64_t lo,
                   int64_t hi) {
    // The order is scale, clamp to 32 bits, add the zero point, clamp to 32 bits again, then clamp
    // to R's range. For a = 300, mult = 1, shift = -1 and zp = 0 the scaled value is 150, which an
    // INT8 result stores as 127.
    return sat(sat32(sat32(shifted(mult * a, shift, mode)) + zp), lo, hi);
}

// Integer dequantisation of one element.
int64_t dq_int_ref(int64_t a, int64_t zp, int64_t mult, int shift, int mode, int64_t lo,
                   int64_t hi) {
    // Here the zero point comes off before the multiplication, and nothing is added after the
    // shift. For a = 10, zp = -3, mult = 3, shift = -1: 13 * 3 = 39, halved to 19.5, which mode 0
    // rounds to 20.
    return sat(sat32(shifted(mult * (a - zp), shift, mode)), lo, hi);
}

// A float rounded to an integer by mode 0..4, saturated to 32 bits.
int64_t float_to_int_ref(float x, int mode) {
    // Every float is exact as a double, and so is 2147483647.0, which a float cannot hold. The
    // range tests below are therefore exact.
    const double d = x;
    if (d > 2147483647.0) return INT32_MAX;
    // NaN fails the comparison above and is caught here, so it becomes INT32_MIN. Both tests must
    // come before the casts, since casting a NaN or an infinity to an integer is undefined.
    if (d < -2147483648.0 || std::isnan(d)) return INT32_MIN;
    switch (mode) {
    // nearbyint follows the current floating-point rounding mode, which is half to even unless
    // something changes it.
    case 0: return (int64_t)std::nearbyint(d);
    case 1: return (int64_t)std::round(d);
    case 2: return (int64_t)std::trunc(d);
    case 3: return (int64_t)std::floor(d);
    default: return (int64_t)std::ceil(d);
    }
}

// Both bounds are inclusive.
struct Range {
    int64_t lo, hi;
};
Range range_of(int prec, int sign) {
    if (prec == INT8) return sign ? Range{-128, 127} : Range{0, 255};
    // The sign is ignored for INT32: the range is the signed one either way.
    if (prec == INT32) return Range{INT32_MIN, INT32_MAX};
    return sign ? Range{-32768, 32767} : Range{0, 65535};
}

// Widening to 64 bits lets signed and unsigned results be compared by value: a byte 0xc8 is 200
// when loaded as uint8_t and -56 as int8_t.
template <typename T>
std::vector<int64_t> widen(const std::vector<T> &v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// Elements of a result view as signed or unsigned integers.
std::vector<int64_t> load_int(const View &v, int prec, int sign) {
    if (prec == INT8) return sign ? widen(load<int8_t>(v)) : widen(load<uint8_t>(v));
    if (prec == INT16) return sign ? widen(load<int16_t>(v)) : widen(load<uint16_t>(v));
    return widen(load<int32_t>(v));
}

void store_int(const View &v, int prec, int sign, const std::vector<int64_t> &x) {
    // Narrowing keeps the low bits, and these are the same for a signed and an unsigned element
    // (200 and -56 both store 0xc8). That is why sign plays no part here, while load_int needs it.
    std::vector<int32_t> w32(x.begin(), x.end());
    std::vector<int16_t> w16(x.begin(), x.end());
    std::vector<int8_t> w8(x.begin(), x.end());
    (void)sign;
    if (prec == INT8) store(v, w8);
    else if (prec == INT16) store(v, w16);
    else store(v, w32);
}

int es_of(int prec) { return prec == INT8 ? 1 : prec == INT16 ? 2 : 4; }

// A hand-built requantisation command.
struct RawCmd {
    // Starts as all zeros, so a field that a test does not set reads as 0, for instance an
    // unsigned A or R.
    uint32_t w[32] = {};
    // The tests use eu 0 for float and 1 for integer requantisation, 3 for float and 4 for integer
    // dequantisation. RQDQ_B_CONST is set, so RQDQ_B_ADDR and RQDQ_PARAM1 carry the parameters
    // themselves instead of pointing to a table in local memory.
    RawCmd(int eu, int N, int C, int H, int W) {
        set(BD_FUNC_F, BD_RQDQ);
        set(BD_EU_TYPE, (uint32_t)eu);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
        set(RQDQ_N, N);
        set(RQDQ_C, C);
        set(RQDQ_H, H);
        set(RQDQ_W, W);
        set(RQDQ_B_CONST, 1);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
};

class RqdqModel : public BdNode {};

constexpr uint32_t kLane = 3;
// 70 channels starting at lane 3 run past lane 63 and wrap to lane 0. H * W = 15 elements per
// channel is what the loops below divide by to find an element's channel.
constexpr int N = 2, C = 70, H = 3, W = 5;
// The operands are 0x10000 bytes apart. Even the whole 2100 elements at 4 bytes each come to 8400
// bytes, so they cannot overlap.
const uint32_t kA = L(kLane, 0), kB = L(kLane, 0x10000), kR = L(kLane, 0x20000);

// ---------------------------------------------------------------------------

TEST_F(RqdqModel, IntegerRequantisationMatchesReference) {
    // The fixed seed makes every run use the same operands, so a failing element number can be
    // reproduced.
    std::mt19937 rng(7);
    struct Case {
        // Each rounding mode from 0 to 7 appears once. b_const picks between one set of parameters
        // in the command and one set per channel in B.
        int a_prec, a_sign, r_prec, r_sign, mode, b_const;
    } cases[] = {
        {INT32, 1, INT8, 1, 0, 1},  {INT32, 1, INT8, 0, 1, 0},  {INT32, 1, INT16, 1, 2, 1},
        {INT32, 1, INT16, 0, 3, 0}, {INT16, 1, INT8, 1, 4, 1},  {INT16, 0, INT8, 1, 5, 0},
        {INT16, 0, INT16, 0, 6, 1}, {INT32, 1, INT8, 1, 7, 0},
    };
    for (const Case &k : cases) {
        View A{kA, N, C, H, W, es_of(k.a_prec)}, R{kR, N, C, H, W, es_of(k.r_prec)};
        // Three 32-bit words for each channel: multiplier, shift, zero point.
        View B{kB, 1, C, 1, 3, 4};
        std::vector<int64_t> a(A.count());
        for (int64_t &x : a)
            x = k.a_prec == INT32 ? (int32_t)rng() : k.a_sign ? (int16_t)rng() : (uint16_t)rng();
        store_int(A, k.a_prec, k.a_sign, a);
        // Per channel: multiplier, shift, zero point.
        std::vector<int32_t> mult(C), shift(C), zp(C);
        for (int c = 0; c < C; c++) {
            // The random right shift leaves multipliers of about 9 to 32 bits, so results land
            // inside R's range as well as on its limits.
            mult[c] = (int32_t)rng() >> (rng() % 24);
            // The range is -24..5, so both branches of shifted are reached.
            shift[c] = (int)(rng() % 30) - 24;
            zp[c] = (int16_t)rng();
        }
        if (k.b_const) {
            // Copying entry 0 to every channel lets the check below index by channel in both
            // cases.
            for (int c = 0; c < C; c++) mult[c] = mult[0], shift[c] = shift[0], zp[c] = zp[0];
        } else {
            std::vector<uint32_t> b;
            for (int c = 0; c < C; c++) {
                b.push_back((uint32_t)mult[c]);
                // The shift is passed as its low byte and the zero point as its low 16 bits.
                // Masking clears the sign extension, so a shift of -1 is stored as 0xff.
                b.push_back((uint32_t)shift[c] & 0xff);
                b.push_back((uint32_t)zp[c] & 0xffff);
            }
            store(B, b);
        }
        atomic_rq_i32mode_gen_cmd(kA, kB, kR, N, C, H, W, k.b_const, mult[0], shift[0], zp[0],
                                  k.a_sign, k.r_sign, k.a_prec, k.r_prec, k.mode, &node);
        // The result view must not be read before the queued command has finished.
        finish();
        const Range rr = range_of(k.r_prec, k.r_sign);
        const std::vector<int64_t> r = load_int(R, k.r_prec, k.r_sign);
        for (size_t i = 0; i < r.size(); i++) {
            // Elements run in n, c, h, w order. For i = 1065, 1065 / 15 = 71 and 71 % 70 = 1,
            // which is channel 1 of the second batch.
            const int c = (int)(i / (H * W)) % C;
            // The zero point takes R's sign.
            const int64_t z = k.r_sign ? (int64_t)(int16_t)zp[c] : (int64_t)(uint16_t)zp[c];
            ASSERT_EQ(r[i], rq_int_ref(a[i], mult[c], (int8_t)shift[c], z, k.mode, rr.lo, rr.hi))
                << "case mode " << k.mode << " element " << i;
        }
    }
}

TEST_F(RqdqModel, IntegerDequantisationMatchesReference) {
    std::mt19937 rng(9);
    struct Case {
        int a_prec, a_sign, r_prec, r_sign, mode, b_const;
    } cases[] = {
        {INT8, 1, INT32, 1, 0, 1}, {INT8, 0, INT16, 1, 1, 0},  {INT16, 1, INT16, 0, 2, 1},
        {INT16, 0, INT32, 1, 4, 0}, {INT8, 1, INT16, 1, 6, 1},
    };
    for (const Case &k : cases) {
        View A{kA, N, C, H, W, es_of(k.a_prec)}, R{kR, N, C, H, W, es_of(k.r_prec)};
        View B{kB, 1, C, 1, 3, 4};
        std::vector<int64_t> a(A.count());
        for (int64_t &x : a)
            x = k.a_prec == INT8 ? (k.a_sign ? (int8_t)rng() : (uint8_t)rng())
                                 : (k.a_sign ? (int16_t)rng() : (uint16_t)rng());
        store_int(A, k.a_prec, k.a_sign, a);
        std::vector<int32_t> mult(C), shift(C), zp(C);
        for (int c = 0; c < C; c++) {
            mult[c] = (int32_t)rng() >> (rng() % 31);
            // The range is -16..7. The difference from the zero point stays below 2^16 in
            // magnitude, so even the largest product shifted left by 7 fits in 64 bits and nothing
            // wraps here.
            shift[c] = (int)(rng() % 24) - 16;
            zp[c] = (int16_t)rng();
        }
        if (k.b_const) {
            for (int c = 0; c < C; c++) mult[c] = mult[0], shift[c] = shift[0], zp[c] = zp[0];
        } else {
            std::vector<uint32_t> b;
            for (int c = 0; c < C; c++) {
                // The word order differs from requantisation: the zero point comes first, then
                // multiplier and shift.
                b.push_back((uint32_t)zp[c] & 0xffff);
                b.push_back((uint32_t)mult[c]);
                b.push_back((uint32_t)shift[c] & 0xff);
            }
            store(B, b);
        }
        atomic_dq_i32mode_gen_cmd(kA, kB, kR, N, C, H, W, k.b_const, zp[0], mult[0], shift[0],
                                  k.a_sign, k.r_sign, k.a_prec, k.r_prec, k.mode, &node);
        finish();
        const Range rr = range_of(k.r_prec, k.r_sign);
        const std::vector<int64_t> r = load_int(R, k.r_prec, k.r_sign);
        for (size_t i = 0; i < r.size(); i++) {
            const int c = (int)(i / (H * W)) % C;
            // The zero point takes A's sign.
            const int64_t z = k.a_sign ? (int64_t)(int16_t)zp[c] : (int64_t)(uint16_t)zp[c];
            ASSERT_EQ(r[i], dq_int_ref(a[i], z, mult[c], shift[c], k.mode, rr.lo, rr.hi))
                << "case mode " << k.mode << " element " << i;
        }
    }
}

TEST_F(RqdqModel, FloatRequantisationMatchesReference) {
    std::mt19937 rng(5);
    struct Case {
        int a_prec, a_sign, r_prec, r_sign, f2i, b_const;
    } cases[] = {
        {INT16, 1, INT8, 1, 0, 1}, {INT16, 0, INT16, 1, 1, 0}, {INT32, 1, INT8, 0, 2, 1},
        {INT32, 1, INT16, 1, 3, 0}, {INT16, 1, INT16, 0, 4, 0},
    };
    for (const Case &k : cases) {
        View A{kA, N, C, H, W, es_of(k.a_prec)}, R{kR, N, C, H, W, es_of(k.r_prec)};
        // Two words for each channel: scale, then offset, both as float bits.
        View B{kB, 1, C, 1, 2, 4};
        std::vector<int64_t> a(A.count());
        // INT32 values within 24 bits convert to float exactly.
        for (int64_t &x : a)
            x = k.a_prec == INT32 ? (int32_t)rng() >> 8 : k.a_sign ? (int16_t)rng() : (uint16_t)rng();
        store_int(A, k.a_prec, k.a_sign, a);
        std::vector<float> scale(C), offset(C);
        for (int c = 0; c < C; c++) {
            // An integer from -500 to 499 divided by a power of two up to 2^11, which a float
            // holds exactly. Negative and zero scales occur too.
            scale[c] = std::ldexp((float)(rng() % 1000) - 500.0f, -(int)(rng() % 12));
            // Offsets go from -100 to 99.75 in quarters, so sums can fall on exact halves, where
            // f2i modes 0 and 1 differ.
            offset[c] = (float)(int)(rng() % 200) - 100.0f + 0.25f * (float)(rng() % 4);
        }
        if (k.b_const) {
            for (int c = 0; c < C; c++) scale[c] = scale[0], offset[c] = offset[0];
        } else {
            std::vector<uint32_t> b;
            for (int c = 0; c < C; c++) {
                b.push_back(fbits(scale[c]));
                b.push_back(fbits(offset[c]));
            }
            store(B, b);
        }
        atomic_rq_f32mode_gen_cmd(kA, kB, kR, N, C, H, W, k.b_const, scale[0], offset[0],
                                  k.a_sign, k.r_sign, k.a_prec, k.r_prec, 0, k.f2i, &node);
        finish();
        const Range rr = range_of(k.r_prec, k.r_sign);
        const std::vector<int64_t> r = load_int(R, k.r_prec, k.r_sign);
        for (size_t i = 0; i < r.size(); i++) {
            const int c = (int)(i / (H * W)) % C;
            // Product and sum are separate statements so that each is rounded to float. As one
            // expression they could be fused into a single rounding and differ in the last bit.
            float x = (float)a[i] * scale[c];
            x = x + offset[c];
            ASSERT_EQ(r[i], sat(float_to_int_ref(x, k.f2i), rr.lo, rr.hi))
                << "case f2i " << k.f2i << " element " << i;
        }
    }
}

TEST_F(RqdqModel, FloatDequantisationMatchesReference) {
    std::mt19937 rng(3);
    for (int a_prec : {INT8, INT16})
        for (int a_sign : {0, 1})
            for (int b_const : {0, 1}) {
                View A{kA, N, C, H, W, es_of(a_prec)}, R{kR, N, C, H, W, 4};
                View B{kB, 1, C, 1, 2, 4};
                std::vector<int64_t> a(A.count());
                for (int64_t &x : a)
                    x = a_prec == INT8 ? (a_sign ? (int8_t)rng() : (uint8_t)rng())
                                       : (a_sign ? (int16_t)rng() : (uint16_t)rng());
                store_int(A, a_prec, a_sign, a);
                std::vector<int32_t> zp(C);
                std::vector<float> scale(C);
                for (int c = 0; c < C; c++) {
                    zp[c] = b_const ? -3 : (int16_t)rng();
                    scale[c] = b_const ? 0.375f : std::ldexp(1.0f + (float)(rng() % 64), -7);
                }
                std::vector<uint32_t> b;
                for (int c = 0; c < C; c++) {
                    b.push_back((uint32_t)zp[c] & 0xffff);
                    b.push_back(fbits(scale[c]));
                }
                store(B, b);
                atomic_dq_f32mode_gen_cmd(kA, kB, kR, N, C, H, W, b_const, zp[0], scale[0], a_sign,
                                          1, a_prec, 0, &node);
                finish();
                const std::vector<float> r = load<float>(R);
                for (size_t i = 0; i < r.size(); i++) {
                    const int c = (int)(i / (H * W)) % C;
                    const int64_t z = a_sign ? (int64_t)(int16_t)zp[c] : (int64_t)(uint16_t)zp[c];
                    // The difference is taken in integers and is at most 65535 in magnitude, so
                    // its conversion to float is exact and only the multiplication rounds. For an
                    // unsigned a = 10 and zp = -3 it is 10 - 65533 = -65523, times 0.375 =
                    // -24571.125.
                    const float want = (float)(a[i] - z) * scale[c];
                    // Comparing bits demands an exact match and also tells 0 from -0.
                    ASSERT_EQ(fbits(r[i]), fbits(want)) << a_prec << a_sign << b_const << " " << i;
                }
            }
}

TEST_F(RqdqModel, MaskedLaneKeepsItsContents) {
    View A{kA, 1, 8, 1, 4, 4}, R{kR, 1, 8, 1, 4, 1};
    store<int32_t>(A, std::vector<int32_t>(32, 300));
    // 11 is a value the command would not produce, so finding it afterwards shows that the lane
    // was not written.
    store<int8_t>(R, std::vector<int8_t>(32, 11));
    atomic_sys_swr_gen_cmd(0, 1, ~(1ull << 5), 1, 0, SWR, &node);  // all lanes but 5
    // Multiplier 1 and shift -1 turn 300 into 150, which saturates to 127 in the lanes that are
    // written.
    atomic_rq_i32mode_gen_cmd(kA, 0, kR, 1, 8, 1, 4, 1, 1, -1, 0, 1, 1, INT32, INT8, 0, &node);
    finish();
    const std::vector<int8_t> r = load<int8_t>(R);
    for (int i = 0; i < 32; i++) {
        const int lane = (int)kLane + i / 4;
        EXPECT_EQ(r[i], lane == 5 ? 11 : 127) << i;
    }
}

// Fields no encoder writes.
TEST_F(RqdqModel, HandBuiltFields) {
    // R1 and R4 are the same address seen as 1-byte and as 4-byte elements.
    View A{kA, 1, 2, 1, 4, 1}, R4{kR, 1, 2, 1, 4, 4}, R1{kR, 1, 2, 1, 4, 1};
    // A requantisation source of another precision contributes 0: the result
    // is the zero point (integer) or the rounded offset (float).
    store<int8_t>(A, std::vector<int8_t>(8, 100));
    RawCmd ri(1, 1, 2, 1, 4);
    // Had the INT8 source been read, 100 * 9 - 7 would saturate to 127; the expected -7 shows that
    // it was not.
    ri.set(RQDQ_A_PREC, INT8), ri.set(RQDQ_R_PREC, INT8), ri.set(RQDQ_R_SIGN, 1);
    ri.set(RQDQ_A_ADDR, kA), ri.set(RQDQ_R_ADDR, kR);
    ri.set(RQDQ_B_ADDR, 9), ri.set(RQDQ_PARAM1, 0xfff90000u);  // multiplier 9, zero point -7
    run_raw(ri.w);
    EXPECT_EQ(load<int8_t>(R1), std::vector<int8_t>(8, -7));
    RawCmd rf(0, 1, 2, 1, 4);
    rf.set(RQDQ_A_PREC, INT8), rf.set(RQDQ_R_PREC, INT8), rf.set(RQDQ_R_SIGN, 1);
    rf.set(RQDQ_A_ADDR, kA), rf.set(RQDQ_R_ADDR, kR);
    rf.set(RQDQ_B_ADDR, fbits(2.0f)), rf.set(RQDQ_PARAM1, fbits(-4.5f));
    // 0 * 2 - 4.5 is an exact tie. Away from zero gives -5, where half to even would give -4.
    rf.set(RQDQ_MODES, 1u << 3);  // f2i half away from zero
    run_raw(rf.w);
    EXPECT_EQ(load<int8_t>(R1), std::vector<int8_t>(8, -5));
    // Float dequantisation stores FP32 whatever R_prec says.
    RawCmd df(3, 1, 2, 1, 4);
    df.set(RQDQ_A_PREC, INT8), df.set(RQDQ_A_SIGN, 1), df.set(RQDQ_R_PREC, INT8);
    df.set(RQDQ_A_ADDR, kA), df.set(RQDQ_R_ADDR, kR);
    // The low half of RQDQ_B_ADDR is the zero point and RQDQ_PARAM1 the scale: (100 + 2) * 0.5 =
    // 51.
    df.set(RQDQ_B_ADDR, 0xfffe), df.set(RQDQ_PARAM1, fbits(0.5f));  // zero point -2
    run_raw(df.w);
    EXPECT_EQ(load<float>(R4), std::vector<float>(8, 51.0f));
    // Integer requantisation into an INT32 field clamps to 16 bits, stored in 4 bytes.
    store<int32_t>(View{kA, 1, 2, 1, 4, 4}, std::vector<int32_t>(8, -100000));
    RawCmd r32(1, 1, 2, 1, 4);
    r32.set(RQDQ_A_PREC, INT32), r32.set(RQDQ_A_SIGN, 1), r32.set(RQDQ_R_PREC, INT32);
    r32.set(RQDQ_R_SIGN, 1), r32.set(RQDQ_A_ADDR, kA), r32.set(RQDQ_R_ADDR, kR);
    // RQDQ_PARAM1 stays 0, so there is no zero point, and -100000 reaches the clamp unchanged.
    r32.set(RQDQ_B_ADDR, 1);
    run_raw(r32.w);
    EXPECT_EQ(load<int32_t>(R4), std::vector<int32_t>(8, -32768));
    // A 16-bit dequantisation shift from the command: (3 - 1) x 5 << 20.
    store<int8_t>(A, std::vector<int8_t>(8, 3));
    RawCmd dq(4, 1, 2, 1, 4);
    dq.set(RQDQ_A_PREC, INT8), dq.set(RQDQ_A_SIGN, 1), dq.set(RQDQ_R_PREC, INT32);
    dq.set(RQDQ_R_SIGN, 1), dq.set(RQDQ_A_ADDR, kA), dq.set(RQDQ_R_ADDR, kR);
    // The zero point sits in the low half of RQDQ_B_ADDR and the shift in the high half;
    // RQDQ_PARAM1 holds the multiplier.
    dq.set(RQDQ_B_ADDR, 20u << 16 | 1u), dq.set(RQDQ_PARAM1, 5);
    run_raw(dq.w);
    EXPECT_EQ(load<int32_t>(R4), std::vector<int32_t>(8, 10 << 20));
}

TEST_F(RqdqModel, Refusals) {
    // Matches a failed assertion whose expression is a literal 0, at any line of the named
    // function.
    auto model_re = [](const char *func) {
        return qk_test::assert_re(kModel, func, "[0-9]+", "0", "none.");
    };
    RawCmd unknown(2, 1, 1, 1, 1);
    // The death test runs the command in a child process, so the exit with code 255 does not end
    // the test program.
    EXPECT_EXIT(QK_DEATH(run_raw(unknown.w)), testing::ExitedWithCode(255),
                model_re("atomic_rqdq"));
    for (int eu : {3, 4}) {
        RawCmd dq(eu, 1, 1, 1, 1);
        // INT32 is not accepted as a dequantisation source. Codes 3 and 4 are refused in different
        // functions, hence the choice of name below.
        dq.set(RQDQ_A_PREC, INT32);
        EXPECT_EXIT(QK_DEATH(run_raw(dq.w)), testing::ExitedWithCode(255),
                    model_re(eu == 3 ? "atomic_dq0" : "atomic_dq1"));
    }
    // f2i mode 7 passes the encoder; the conversion refuses it.
    EXPECT_EXIT(QK_DEATH({
                    atomic_rq_f32mode_gen_cmd(kA, 0, kR, 1, 1, 1, 1, 1, 1.0f, 0.0f, 1, 1, INT16,
                                              INT8, 0, 7, &node);
                    finish();
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_utils", "fp32_to_int", "631", "0",
                                   "not supported round mode:7 for fp32 to int\n"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_rqdq_test
