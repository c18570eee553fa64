// Number formats and rounding conversions of the models, called directly on
// a thread in the engines' floating-point mode (flush-to-zero and
// denormals-are-zero).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "atomic_utils.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/model_test_util.h"

namespace qet9k_cmodel_atomic_utils_test {

namespace m = qk::model;

namespace {

// Leading part of the source location in the assertion text matched by the death test at the end.
// It has no file extension, because the function name and line number follow it directly.
constexpr const char *kPath = "qet9k/cmodel/src/atomic_utils";

// Copies the encoding with memcpy, since reading a float through an integer pointer would break
// the aliasing rules. No arithmetic is involved, so flush-to-zero cannot alter a subnormal
// pattern.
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
// These three helpers wrap raw encodings, not numeric values: F32(0x3f800000u) holds 1.0, while
// F32(1) holds the smallest subnormal.
fp32 F32(uint32_t b) { return fp32{b}; }
fp16 F16(uint16_t b) { return fp16{b}; }
bf16 B16(uint16_t b) { return bf16{b}; }

using EngineFpMode = model_test::EngineFpModeTest;

// Plain round-to-nearest-even narrowing to fp16, through double arithmetic.
uint16_t ref_fp16_rne(float f) {
    // NaNs collapse to one pattern; sign and payload are dropped, so this must come before the
    // sign is taken.
    if (std::isnan(f)) return 0x7fff;
    const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs((double)f);
    // 65520 lies halfway between 65504, the largest finite fp16, and 65536. The tie goes to the
    // even neighbour, which is infinity, hence >= and not >.
    if (a >= 65520.0) return sign | 0x7c00;
    // Below 2^-14 fp16 values are multiples of 2^-24, so the scaled, rounded number is the
    // encoding itself. A carry needs no extra care: 1023.5 * 2^-24 rounds to 1024, which is
    // 0x0400, the smallest normal. nearbyint relies on the thread rounding to nearest even.
    if (a < std::ldexp(1.0, -14)) return sign | (uint16_t)std::nearbyint(a * std::ldexp(1.0, 24));
    int e;
    const double frac = std::frexp(a, &e);  // a = frac * 2^e, frac in [0.5, 1)
    // Scales to the 11 significant bits of fp16, giving a value from 1024 up to 2048. For 1 + 3 *
    // 2^-11 this is 1025.5, a tie that goes to 1026 and ends as 0x3c02.
    double q = std::nearbyint(frac * 2048.0);
    // Rounding up to 2048 means the next power of two, so the significand restarts at 1024 with a
    // higher exponent. This cannot push past the largest exponent, because inputs from 65520
    // upward have already returned.
    if (q == 2048.0) {
        q = 1024.0;
        e++;
    }
    // The exponent is reduced by one because frexp puts frac in [0.5, 1) rather than [1, 2), then
    // biased by 15. Subtracting 1024 removes the implicit leading bit. For 1.0, e is 1 and q is
    // 1024, giving 0x3c00.
    return sign | (uint16_t)((e - 1 + 15) << 10) | (uint16_t)(q - 1024.0);
}

using EngineFpModeRound = EngineFpMode;

// Fixes the meaning of the mode numbers used throughout: 0 nearest with ties to even, 1 ties away
// from zero, 2 towards zero, 3 down, 4 up, 5 ties up, 6 ties down. Mode 9 gives a plain arithmetic
// shift, so 5 becomes 2 and -5 becomes -3. Shifts wider than the type must still round properly: 1
// shifted by 100 rounds up to 1.
TEST_F(EngineFpModeRound, RightShiftRound) {
    // Expected results for -5 / 2 = -2.5, indexed by mode; a negative tie separates modes that
    // agree on positive values.
    const int64_t minus5[] = {-2, -3, -2, -3, -2, -2, -3};
    for (int mode = 0; mode <= 6; mode++) EXPECT_EQ(m::RightShiftRound(-5, 1, mode), minus5[mode]);
    struct Case {
        int64_t x;
        int n, mode;
        int64_t want;
    } cases[] = {
        {5, 1, 0, 2},   {7, 1, 0, 4},    {5, 1, 1, 3},   {5, 1, 2, 2},  {-6, 2, 0, -2},
        {6, 2, 0, 2},   {-7, 2, 6, -2},  {123, 0, 4, 123}, {1, 100, 4, 1}, {-1, 100, 3, -1},
        {5, 1, 9, 2},   {-5, 1, 9, -3},  {1000 + 24, 4, 0, 64}, {1000 + 16, 5, 0, 32},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m::RightShiftRound(c.x, c.n, c.mode), c.want) << c.x << ">>" << c.n << " m" << c.mode;
}

// Subnormals differ by format. The smallest fp16 subnormal rounds up to 1.0, whereas the fp32 and
// bf16 ones count as zero and stay zero even in mode 4. Negative values that round to zero keep
// their sign, and the fp32 NaN keeps its payload.
TEST_F(EngineFpModeRound, RoundToIntegralInOwnFormat) {
    struct Case {
        int kind;  // 0 fp32, 1 fp16, 2 bf16
        uint32_t in;
        int mode;
        uint32_t want;
    } cases[] = {
        {0, fbits(-0.3f), 0, 0x80000000u},
        {0, 0x00000001u, 4, 0x00000000u},
        {0, fbits(2.5f), 0, fbits(2.0f)},
        {0, fbits(2.5f), 1, fbits(3.0f)},
        {0, fbits(-2.5f), 5, fbits(-2.0f)},
        {0, fbits(-2.5f), 6, fbits(-3.0f)},
        {0, fbits(0.3f), 4, fbits(1.0f)},
        {0, fbits(-0.3f), 3, fbits(-1.0f)},
        {0, fbits(8388609.0f), 2, fbits(8388609.0f)},
        {0, 0x7fc00001u, 0, 0x7fc00001u},
        {1, 0x0001, 4, 0x3c00},
        {1, 0x4100, 0, 0x4000},  // 2.5
        {1, 0x4100, 1, 0x4200},
        {1, 0x4100, 6, 0x4000},
        {1, 0xc100, 5, 0xc000},
        {1, 0xc100, 6, 0xc200},
        {1, 0x8001, 3, 0xbc00},
        {1, 0x8000, 4, 0x8000},
        {1, 0x6400, 4, 0x6400},  // 1024 unchanged
        {2, 0x4020, 0, 0x4000},  // 2.5
        {2, 0x4020, 4, 0x4040},
        {2, 0xbf00, 0, 0x8000},  // -0.5 -> -0
        {2, 0x0001, 4, 0x0000},
    };
    for (const Case &c : cases) {
        // The narrower encodings are zero-extended to 32 bits, so one comparison serves the three
        // formats.
        uint32_t got = c.kind == 0   ? m::fp32_to_fp32(F32(c.in), c.mode).bits
                       : c.kind == 1 ? m::fp16_to_fp16(F16((uint16_t)c.in), c.mode).bits
                                     : m::bf16_to_bf16(B16((uint16_t)c.in), c.mode).bits;
        EXPECT_EQ(got, c.want) << c.kind << " " << std::hex << c.in << " m" << c.mode;
    }
}

// Near 1.0 the fp16 spacing is 2^-10, so 1 + 2^-11 is an exact tie and tells modes 0, 5 and 6
// apart. At the bottom, 2^-25 is half the smallest subnormal: mode 0 gives zero and mode 4 gives
// 0x0001. In mode 2, 65520 stays at the largest finite value, but 69632 becomes infinity.
TEST_F(EngineFpModeRound, NarrowToFp16) {
    struct Case {
        uint32_t in;
        int mode;
        uint16_t want;
    } cases[] = {
        {fbits(65520.0f), 0, 0x7c00},
        {fbits(65520.0f), 2, 0x7bff},
        {fbits(65519.996f), 0, 0x7bff},
        {fbits(65536.0f + 4096.0f), 2, 0x7c00},
        {fbits(1.0f), 0, 0x3c00},
        {0x7fc00000u, 0, 0x7fff},
        {0xffc00001u, 3, 0x7fff},
        {0x7f800000u, 2, 0x7c00},
        {0xff800000u, 0, 0xfc00},
        {0x80000000u, 4, 0x8000},
        {0x00000001u, 4, 0x0000},
        {fbits(std::ldexp(1.0f, -24)), 0, 0x0001},
        {fbits(std::ldexp(1.0f, -25)), 0, 0x0000},
        {fbits(std::ldexp(1.0f, -25)), 4, 0x0001},
        {fbits(-std::ldexp(1.0f, -25)), 3, 0x8001},
        {fbits(-std::ldexp(1.0f, -25)), 4, 0x8000},
        {fbits(std::ldexp(1023.5f, -24)), 0, 0x0400},
        {fbits(1.0f + std::ldexp(1.0f, -11)), 0, 0x3c00},
        {fbits(1.0f + 3 * std::ldexp(1.0f, -11)), 0, 0x3c02},
        {fbits(1.0f + std::ldexp(1.0f, -11)), 5, 0x3c01},
        {fbits(1.0f + std::ldexp(1.0f, -11)), 6, 0x3c00},
        {fbits(-1.0f - std::ldexp(1.0f, -12)), 3, 0xbc01},
        {fbits(-1.0f - std::ldexp(1.0f, -12)), 4, 0xbc00},
        {fbits(1.0f + std::ldexp(1.0f, -12)), 4, 0x3c01},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m::fp32_to_fp16_all(F32(c.in), c.mode).bits, c.want)
            << std::hex << c.in << " m" << c.mode;
}

// Checks two implementations against the same reference, one taking the wrapper type and a mode,
// the other raw bits. The fixed seed makes a failure repeatable, and ASSERT stops at the first
// mismatch instead of flooding the log.
TEST_F(EngineFpModeRound, NarrowToFp16MatchesNearestEvenReference) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; i++) {
        uint32_t x = rng();
        // Keeps the sign and low 27 bits and forces the exponent field into 96 to 111, so
        // magnitudes run from 2^-31 to just below 2^-15. Results there are fp16 subnormals or
        // zero; the even iterations use unrestricted patterns, including NaNs and infinities.
        if (i % 2) x = (x & 0x87ffffffu) | 0x30000000u;  // concentrate around the fp16 range
        const float f = bitsf(x);
        const uint16_t want = ref_fp16_rne(f);
        ASSERT_EQ(m::fp32_to_fp16_all(F32(x), 0).bits, want) << std::hex << x;
        ASSERT_EQ(m::f16_narrow_rne(x), want) << std::hex << x;
    }
}

// bf16 is the upper half of an fp32, with a spacing of 2^-7 at 1.0, so 1 + 2^-8 is a tie. A
// subnormal result is flushed to a signed zero, unless rounding carries it into 0x0080: 0x007f0001
// in mode 4 does so, while the exact 0x007f0000 does not.
TEST_F(EngineFpModeRound, NarrowToBf16) {
    struct Case {
        uint32_t in;
        int mode;
        uint16_t want;
    } cases[] = {
        {fbits(1.0f + std::ldexp(1.0f, -8)), 0, 0x3f80},
        {fbits(1.0f + 3 * std::ldexp(1.0f, -8)), 0, (uint16_t)(fbits(1.0f + std::ldexp(1.0f, -6)) >> 16)},
        {fbits(1.0f + std::ldexp(1.0f, -8)), 1, 0x3f81},
        {fbits(1.0f + std::ldexp(1.0f, -8)), 5, 0x3f81},
        {fbits(1.0f + std::ldexp(1.0f, -8)), 6, 0x3f80},
        {fbits(1.0f + std::ldexp(1.0f, -9)), 4, 0x3f81},
        {fbits(-1.0f - std::ldexp(1.0f, -9)), 3, 0xbf81},
        {fbits(-1.0f - std::ldexp(1.0f, -9)), 4, 0xbf80},
        {fbits(-1.0f - std::ldexp(1.0f, -9)), 2, 0xbf80},
        {0x7fc00000u, 0, 0x7fff},
        {0xff800001u, 2, 0x7fff},
        {0x7f800000u, 0, 0x7f80},
        {0xff800000u, 0, 0xff80},
        {0x80000000u, 0, 0x8000},
        {0x7f7fffffu, 0, 0x7f80},  // carry into infinity
        {0x7f7fffffu, 2, 0x7f7f},
        // Denormals: the smallest normal only from the top of the range.
        {0x007fffffu, 0, 0x0080},
        {0x007fffffu, 2, 0x0000},
        {0x007f7fffu, 0, 0x0000},
        {0x007f7fffu, 4, 0x0080},
        {0x007f0001u, 4, 0x0080},
        {0x007f0000u, 4, 0x0000},
        {0x807f0001u, 3, 0x8080},
        {0x807f0001u, 4, 0x8000},
        {0x007f0001u, 5, 0x0080},
        {0x007f0001u, 6, 0x0080},
        {0x807f0001u, 6, 0x8000},
        {0x00000001u, 4, 0x0000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m::fp32_to_bf16_all(F32(c.in), c.mode).bits, c.want)
            << std::hex << c.in << " m" << c.mode;
}

// Widening is exact, so there is no mode. fp16 subnormals become normal fp32 values and must
// survive flush-to-zero, and NaNs of either sign become 0xffc00000.
TEST_F(EngineFpModeRound, WidenFp16) {
    struct Case {
        uint16_t in;
        uint32_t want;
    } cases[] = {
        {0x3c00, 0x3f800000u}, {0xc000, 0xc0000000u}, {0x0001, fbits(std::ldexp(1.0f, -24))},
        {0x83ff, fbits(-std::ldexp(1023.0f, -24))},   {0x7c00, 0x7f800000u},
        {0xfc00, 0xff800000u}, {0x7e00, 0xffc00000u}, {0xfc01, 0xffc00000u},
        {0x8000, 0x80000000u}, {0x7bff, fbits(65504.0f)},
    };
    for (const Case &c : cases) EXPECT_EQ(m::fp16_to_fp32(c.in), c.want) << std::hex << c.in;
}

// Out-of-range input saturates. NaN becomes the most negative value for signed results but zero
// for unsigned ones. 2147483520 is the largest float below 2^31, so it is the last positive value
// to convert without clamping.
TEST_F(EngineFpModeRound, FloatToInteger) {
    const float nan = bitsf(0x7fc00000u);
    struct Case {
        float in;
        int mode;
        int32_t want;
    } cases[] = {
        {2147483520.0f, 0, 2147483520}, {2147483648.0f, 0, 0x7fffffff},
        {nan, 0, (int32_t)0x80000000u}, {-3e9f, 2, (int32_t)0x80000000u},
        {2.5f, 0, 2},  {2.5f, 1, 3},  {-2.5f, 1, -3}, {-2.5f, 2, -2},
        {-2.5f, 3, -3}, {-2.5f, 4, -2}, {3.5f, 0, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m::fp32_to_int(F32(fbits(c.in)), c.mode), c.want) << c.in << " m" << c.mode;
    // A negative input gives zero even in mode 5, which stops the program for 1.5, so the sign is
    // dealt with before the mode is rejected.
    for (int mode = 0; mode <= 6; mode++) EXPECT_EQ(m::fp32_to_u32(F32(fbits(-0.5f)), mode), 0u);
    EXPECT_EQ(m::fp32_to_u32(F32(fbits(5e9f)), 0), 0xffffffffu);
    EXPECT_EQ(m::fp32_to_u32(F32(0x7fc00000u), 0), 0u);
    // Above INT32_MAX and exactly representable in fp32, so a conversion that went through a
    // signed 32-bit integer would fail here.
    EXPECT_EQ(m::fp32_to_u32(F32(fbits(3000000000.0f)), 2), 3000000000u);
    EXPECT_EQ(m::fp32_to_u32(F32(fbits(2.5f)), 4), 3u);
    EXPECT_EQ(m::fp16_to_int(F16(0xc100), 1), -3);    // -2.5
    EXPECT_EQ(m::fp16_to_u32(F16(0x7c00), 0), 0xffffffffu);
    EXPECT_EQ(m::fp16_to_int(F16(0x7e00), 0), (int32_t)0x80000000u);
    EXPECT_EQ(m::bf16_to_int(B16(0x4020), 0), 2);      // 2.5
    EXPECT_EQ(m::bf16_to_u32(B16(0x4020), 4), 3u);
}

// The cases sit where the target format runs out of bits: 2^24 + 1 in fp32, 2049 in fp16 and 257
// in bf16 are ties between neighbours two apart. Inputs such as 4294967295 and 65535 must keep
// their positive value rather than wrap to -1. Overflow to fp16 depends on mode and sign: 100000
// gives 0x7bff in mode 3, but -100000 gives 0xfc00.
TEST_F(EngineFpModeRound, IntegerToFloat) {
    struct Case {
        int kind;  // 0 int32->fp32, 1 int32->fp16, 2 int32->bf16, 3 int16->fp16, 4 int16->bf16
        int64_t v;
        int mode;
        uint32_t want;
    } cases[] = {
        {0, (1 << 24) + 1, 0, fbits(16777216.0f)},
        {0, (1 << 24) + 1, 4, fbits(16777218.0f)},
        {0, -((1 << 24) + 1), 5, fbits(-16777216.0f)},
        {0, -((1 << 24) + 1), 3, fbits(-16777218.0f)},
        {0, 4294967295ll, 2, fbits(4294967040.0f)},
        {0, 4294967295ll, 0, fbits(4294967296.0f)},
        {0, -2147483648ll, 0, fbits(-2147483648.0f)},
        {0, 12345, 3, fbits(12345.0f)},
        {1, 100000, 0, 0x7c00},
        {1, 100000, 2, 0x7bff},
        {1, 100000, 3, 0x7bff},
        {1, 100000, 4, 0x7c00},
        {1, -100000, 0, 0xfc00},
        {1, -100000, 2, 0xfbff},
        {1, -100000, 4, 0xfbff},
        {1, -100000, 3, 0xfc00},
        {1, 2049, 0, 0x6800},  // 2048
        {1, 2049, 4, 0x6801},
        {1, 2051, 0, 0x6802},  // 2052
        {2, 257, 0, 0x4380},   // 256
        {2, 257, 4, 0x4381},
        {2, 259, 0, 0x4382},   // 260
        {2, -259, 1, 0xc382},
        {3, 65535, 0, 0x7c00},
        {3, 65535, 2, 0x7bff},
        {3, 2049, 5, 0x6801},
        {3, -32768, 0, 0xf800},
        {4, 257, 1, 0x4381},
        {4, 257, 6, 0x4380},
        {4, -257, 3, 0xc381},
    };
    for (const Case &c : cases) {
        uint32_t got = 0;
        switch (c.kind) {
        case 0: got = m::int32_to_fp32(c.v, c.mode).bits; break;
        case 1: got = m::int32_to_fp16(c.v, c.mode).bits; break;
        case 2: got = m::int32_to_bf16(c.v, c.mode).bits; break;
        case 3: got = m::int16_to_fp16(c.v, c.mode).bits; break;
        default: got = m::int16_to_bf16(c.v, c.mode).bits; break;
        }
        EXPECT_EQ(got, c.want) << c.kind << " " << c.v << " m" << c.mode;
    }
    // These conversions take no mode, because the integers fit the target's significand exactly.
    // 255 is also read as a positive number, not as -1.
    EXPECT_EQ(m::int8_to_fp32(-128).bits, fbits(-128.0f));
    EXPECT_EQ(m::int16_to_fp32(65535).bits, fbits(65535.0f));
    EXPECT_EQ(m::int8_to_fp16(255).bits, 0x5bf8);
    EXPECT_EQ(m::int8_to_bf16(-3).bits, 0xc040);
}

// Every magnitude of the 32-bit range, to nearest even and towards zero,
// against a plain loop: the value's significant bits found bit by bit, those
// below the top 24 dropped (towards zero), or the host's own conversion.
TEST_F(EngineFpModeRound, Int32ToFp32MatchesPlainRounding) {
    std::mt19937 rng(5);
    std::vector<int64_t> values = {0, 1, -1, 16777215, 16777216, 16777217, -16777217,
                                   33554435, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    // The random shift spreads the values over different bit lengths. Only a shift of zero can
    // leave the top bit set, so negative numbers come from that case alone.
    for (int i = 0; i < 20000; i++) values.push_back((int32_t)(rng() >> (rng() % 32)));
    for (const int64_t v : values) {
        // Negating in 64 bits lets INT32_MIN yield 2147483648 without overflow.
        const uint32_t mag = (uint32_t)(v < 0 ? -v : v);
        int bits = 0;
        for (int b = 31; b >= 0; b--)
            if ((mag >> b) & 1) {
                bits = b + 1;
                break;
            }
        // At most 24 significant bits remain, so the float casts that follow are exact. 16777217
        // needs 25 bits, so its lowest bit is cleared, leaving 16777216.
        const uint32_t kept = bits > 24 ? mag & ~((1u << (bits - 24)) - 1) : mag;
        const float towards_zero = v < 0 ? -(float)kept : (float)kept;
        EXPECT_EQ(m::int32_to_fp32(v, ROUND_TOWARDS_ZERO).bits, fbits(towards_zero)) << v;
        // The host cast serves as reference because it rounds to nearest even in the thread's
        // default rounding mode.
        EXPECT_EQ(m::int32_to_fp32(v, ROUND_HALF_EVEN).bits, fbits((float)v)) << v;
    }
}

// refine_fp16 pulls an infinity back to the largest finite value when the mode rounds away from
// that infinity, so mode 4 changes 0xfc00 but not 0x7c00. get_first_zero counts ones down from the
// top bit of the given width: 0xFF gives 8 as INT8 but 0 as INT16.
TEST_F(EngineFpModeRound, RefineAndLeadingOnes) {
    struct Case {
        uint16_t in;
        int mode;
        uint16_t want;
    } cases[] = {
        {0x7c00, 0, 0x7c00}, {0x7c00, 2, 0x7bff}, {0x7c00, 3, 0x7bff}, {0x7c00, 4, 0x7c00},
        {0x7c00, 5, 0x7c00}, {0xfc00, 2, 0xfbff}, {0xfc00, 4, 0xfbff}, {0xfc00, 3, 0xfc00},
        {0xfc00, 6, 0xfc00}, {0x3c00, 2, 0x3c00},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m::refine_fp16(F16(c.in), c.mode).bits, c.want) << std::hex << c.in << " m" << c.mode;
    struct Lz {
        int64_t v;
        int prec, want;
    } lz[] = {
        {0xF0, INT8, 4}, {0xFF, INT8, 8}, {0x7F, INT8, 0}, {0xFFFF, INT16, 16},
        {0xC000, INT16, 2}, {0xFF, INT16, 0}, {-1, INT32, 32}, {0xFFFE0000ll, INT32, 15},
        {-1, FP32, 8},
    };
    for (const Lz &c : lz) EXPECT_EQ(m::get_first_zero(c.v, c.prec), c.want) << c.v;
}

TEST_F(EngineFpModeRound, ReciprocalRootAndDivision) {
    // With zero iterations the result is the bare starting estimate for 1/sqrt(x), taken from the
    // encoding by integer arithmetic.
    EXPECT_EQ(m::microp_nr(F32(fbits(4.0f)), 0).bits, 0x5f3759dfu - (fbits(4.0f) >> 1));
    // Each iteration in fp32, product by product.
    float y = bitsf(0x5f3759dfu - (fbits(4.0f) >> 1));
    // Newton's step y * (1.5 - 0.5 * x * y * y). The order of the products matters, because each
    // one rounds to fp32 and the result is compared bit for bit.
    for (int i = 0; i < 3; i++) {
        float t = 0.5f * 4.0f;
        t = t * y;
        t = t * y;
        t = 1.5f - t;
        y = y * t;
    }
    EXPECT_EQ(m::microp_nr(F32(fbits(4.0f)), 3).bits, fbits(y));
    EXPECT_NEAR(bitsf(m::microp_nr(F32(fbits(4.0f)), 3).bits), 0.5f, 1e-6f);
    const float q = m::div_function(-6.0f, 2.0f, 4);
    EXPECT_NEAR(q, -3.0f, 1e-5f);
    EXPECT_TRUE(std::signbit(m::div_function(6.0f, -2.0f, 4)));
    // The smallest normals: half of x is subnormal, yet the steps converge.
    for (const uint32_t xb : {0x00800000u, 0x00ffffffu}) {
        // The square root is taken in double so that its own error stays far below the 1e-6
        // tolerance.
        const double x = bitsf(xb);
        EXPECT_NEAR(bitsf(m::microp_nr(F32(xb), 3).bits) * std::sqrt(x), 1.0, 1e-6) << xb;
        EXPECT_NEAR(m::div_function(bitsf(xb), bitsf(xb), 3), 1.0f, 1e-6f) << xb;
    }
}

using FloatToIntDeath = EngineFpMode;

TEST_F(FloatToIntDeath, ModeOutsideZeroToFourStops) {
    // Builds the regular expression for the full message, with the fixed text escaped and one to
    // ten stack frames accepted. The line number is part of the match, so moving the check in the
    // models' source means updating the numbers passed below.
    auto head = [](const char *fn, int line, const char *what) {
        return "^" + qk_test::re_escape(std::string("ASSERT ") + kPath + ": " + fn + ": " +
                                        std::to_string(line) + ": 0\nASSERT info: not supported round mode:5 for fp32 to " +
                                        what + "\n\n") +
               "Obtained ([1-9]|10) stack frames\\.\n";
    };
    // 1.5 is an ordinary positive value in range, so no special case answers before the mode is
    // examined.
    EXPECT_EXIT(QK_DEATH(m::fp32_to_int(F32(fbits(1.5f)), 5)), ::testing::ExitedWithCode(255),
                head("fp32_to_int", 631, "int"));
    EXPECT_EXIT(QK_DEATH(m::fp32_to_u32(F32(fbits(1.5f)), 5)), ::testing::ExitedWithCode(255),
                head("fp32_to_u32", 654, "u32"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_utils_test
