// The float requantisation, dequantisation, cast and clip kernels on the
// local-kernel road, against plain references of their steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_requant.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_convert_local_test {

namespace {

using namespace qk_local_test;
using conv_test::fbits;
using conv_test::f16_of;
using conv_test::f16_to;

// Input, output, parameters and work space start 0x4000 apart, so a tensor that grows past that
// span per lane would run into the next region.
constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x4000), kP = L(0, 0x8000);
constexpr local_addr_t kWork = L(0, 0xc000);
// End of the work range that tests declare from 0xc000; they then expect changed_outside to be
// zero, so a kernel that needs more buffer fails there.
constexpr uint32_t kWorkEnd = 0x10000;

// Clamps in 64 bits, so a reference can model an INT32 intermediate that saturates instead of
// wrapping.
int64_t sat32(int64_t v) { return sat(v, INT32_MIN, INT32_MAX); }

// Float to integer with a rounding mode.
int64_t round_float(double v, round_mode_t rm) {
    // The modes part on ties and signs: -2.5 gives -2 for half to even, -3 for half away, -2
    // towards zero, -3 down and -2 up. nearbyint follows the floating-point environment, so the
    // first case relies on the default round-to-nearest-even setting. An unlisted mode is recorded
    // as a test failure and yields 0.
    switch (rm) {
    case RM_HALF_TO_EVEN: return (int64_t)std::nearbyint(v);
    case RM_HALF_AWAY_FROM_ZERO: return (int64_t)std::round(v);
    case RM_TOWARDS_ZERO: return (int64_t)std::trunc(v);
    case RM_DOWN: return (int64_t)std::floor(v);
    case RM_UP: return (int64_t)std::ceil(v);
    default: ADD_FAILURE() << "no reference for mode " << rm; return 0;
    }
}

// x / 2^s rounded half up (x << -s for s <= 0), as the integer steps do.
int64_t shift_half_up(int64_t x, int s) { return s <= 0 ? x * ((int64_t)1 << -s) : half_up(x, s); }
// Parts from shift_half_up on negative ties: x = -5 with s = 1 gives -3 here and -2 there. A left
// shift is written as a multiplication, which stays defined for negative x.
int64_t shift_half_away(int64_t x, int s) {
    return s <= 0 ? x * ((int64_t)1 << -s) : half_away(x, s);
}

// Repeatable values in [-span, span], provided seed is not negative. With seed 5 and span 4000,
// element 0 is 3 - 4000 = -3997 and element 1 is 39598 % 8001 - 4000 = 3594. The product is formed
// in 64 bits so that long vectors do not overflow int.
std::vector<int32_t> ints(size_t count, int seed, int span) {
    std::vector<int32_t> v(count);
    for (size_t i = 0; i < count; i++)
        v[i] = (int32_t)(((int64_t)i * seed * 7919 + 3) % (2 * span + 1) - span);
    return v;
}
// An odd seed shares no factor with 256, so 256 consecutive elements cover the whole int8 range
// once. Element 0 is 11 - 128 = -117 whatever the seed.
std::vector<int8_t> int8s(size_t count, int seed) {
    std::vector<int8_t> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (int8_t)((i * seed + 11) % 256 - 128);
    return v;
}

using RequantFloat = LocalRoad;

// x x scale + offset to DT_INT8, scalar and per channel, on the instruction
// path and on the arithmetic path (FP32 input, and an INT32 input that the
// arithmetic path converts to FP32 first).
TEST_F(RequantFloat, BothPathsAgainstTheReference) {
    // One hundred channels do not fit one row of 64 lanes, so channels 64 to 99 wrap to a second
    // row and use the second pair of their lane.
    const int n = 1, C = 100, h = 2, w = 3;
    const dim4 s = {n, C, h, w};
    const size_t count = (size_t)n * C * h * w;
    const float scale = 0.0371f, offset = -3.0f;
    // Per channel: the instruction's records (scale, offset as FP32, 16
    // words apart) and the arithmetic path's pairs (scale FP32, offset INT32,
    // 2 words apart: lane l holds rows 0 and 1 in words 0..3).
    std::vector<float> pc_scale(C);
    // 128 records are the 100 channels rounded up to two full rows of 64 lanes; the unused entries
    // stay zero.
    std::vector<int32_t> pc_off(C), records(128 * 16, 0), pairs(64 * 4, 0);
    for (int k = 0; k < C; k++) {
        pc_scale[k] = 0.01f + 0.0007f * k;
        pc_off[k] = k % 9 - 4;
        // The tensor is INT32, so floats travel as their bit patterns.
        records[k * 16] = (int32_t)fbits(pc_scale[k]);
        records[k * 16 + 1] = (int32_t)fbits((float)pc_off[k]);
        // Channel 70 lies in lane 6, row 1: its scale goes to word 6 x 4 + 2 = 26 and its offset,
        // 70 % 9 - 4 = 3, to word 27. Unlike in the records, the offset is a plain integer here.
        pairs[(k % 64) * 4 + (k / 64) * 2] = (int32_t)fbits(pc_scale[k]);
        pairs[(k % 64) * 4 + (k / 64) * 2 + 1] = pc_off[k];
    }
    const std::vector<int32_t> xi = ints(count, 5, 4000);
    std::vector<float> xf(count);
    // The factor 0.75 gives inputs with fractions that FP32 still holds exactly.
    for (size_t i = 0; i < count; i++) xf[i] = (float)xi[i] * 0.75f;

    // The instruction flag picks the parameter layout and the reference formula as well as the
    // kernel's path; pc picks between the table and the scalar arguments.
    struct path_case {
        const char *name;
        bool instruction, pc;
        data_type_t in;
        round_mode_t rm;
    };
    const path_case cases[] = {
        {"instruction, scalar", true, false, DT_INT32, RM_HALF_AWAY_FROM_ZERO},
        {"instruction, per channel", true, true, DT_INT32, RM_HALF_TO_EVEN},
        {"arithmetic, FP32, scalar", false, false, DT_FP32, RM_HALF_AWAY_FROM_ZERO},
        {"arithmetic, FP32, per channel", false, true, DT_FP32, RM_DOWN},
        {"arithmetic, INT32, scalar", false, false, DT_INT32, RM_HALF_TO_EVEN},
        {"arithmetic, INT32, per channel", false, true, DT_INT32, RM_UP},
    };
    for (const path_case &k : cases) {
        Tensor in = k.in == DT_FP32 ? input(kIn, s, DT_FP32, xf) : input(kIn, s, DT_INT32, xi);
        Tensor par = k.instruction ? input(kP, {1, 128, 1, 16}, DT_INT32, records)
                                   : input(kP, {1, 64, 1, 4}, DT_INT32, pairs);
        Case c{{in, par}, {output(kOut, s, DT_INT8)}};
        c.work = {{0xc000, kWorkEnd}};
        c.kernel = [&] {
            // The scalar offset is passed as FP32 bits on both paths, even though the reference
            // for the arithmetic path adds it as an integer.
            nodechip_requant_float_local(kIn, kOut, kP, kWork, n, C, scale, h, w, k.pc,
                                         (int32_t)fbits(offset), k.in, DT_INT8, k.instruction,
                                         k.rm);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        int distinct = 0;
        for (size_t i = 0; i < count; i++) {
            // Elements run over h x w planes, then channels: i = 425 gives 425 / 6 = 70, so
            // channel 70.
            const int ch = (int)(i / (h * w)) % C;
            const float x = k.in == DT_FP32 ? xf[i] : (float)xi[i];
            const float sc = k.pc ? pc_scale[ch] : scale;
            int64_t want;
            if (k.instruction) {
                const float off = k.pc ? (float)pc_off[ch] : offset;
                // The offset is added before the rounding. For a product of 2.5 and offset -3,
                // half away from zero turns -0.5 into -1; the other branch rounds 2.5 to 3 first
                // and gets 0.
                want = sat(round_float((double)(x * sc + off), k.rm), DT_INT8);
            } else {
                const int64_t off = k.pc ? pc_off[ch] : (int64_t)offset;
                // The rounded product saturates to INT32 before the integer offset is added, and
                // the sum then saturates to INT8.
                want = sat(sat32(round_float((double)(x * sc), k.rm) + off), DT_INT8);
            }
            ASSERT_EQ(c.out().as<int8_t>()[i], want) << k.name << " at " << i;
            // Counts results strictly inside the INT8 limits, repeated values included.
            distinct += want > -128 && want < 127;
        }
        // More than 150 of the 600 results must lie inside the limits, since a comparison of
        // saturated values would say little about scale, offset or rounding.
        EXPECT_GT(distinct, (int)count / 4) << k.name;
    }
}

// A 16-bit float input computes in its own type.
TEST_F(RequantFloat, Fp16InputOnTheArithmeticPath) {
    const dim4 s = {1, 5, 2, 7};
    std::vector<uint16_t> x(70);
    // Inputs run from -48.5 to 47.5 in halves, which FP16 holds exactly, so rounding starts with
    // the scale.
    for (int i = 0; i < 70; i++) x[i] = f16_of((float)(i * 13 % 97) - 48.5f);
    const float scale = 1.7f, offset = 2.25f;
    Case c{{input(kIn, s, DT_FP16, x)}, {output(kOut, s, DT_INT8)}};
    c.work = {{0xc000, kWorkEnd}};
    c.kernel = [&] {
        nodechip_requant_float_local(kIn, kOut, 0, kWork, 1, 5, scale, 2, 7, false,
                                     (int32_t)fbits(offset), DT_FP16, DT_INT8, 0,
                                     RM_HALF_AWAY_FROM_ZERO);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (int i = 0; i < 70; i++) {
        // Scale, product, offset and sum are each rounded to FP16. For x = -48.5 the scale becomes
        // 1741 / 1024, the product -82.4375 and the sum -80.1875, which gives -80. Computing in
        // FP32 and rounding once could differ.
        const float p = f16_to(f16_of(f16_to(x[i]) * f16_to(f16_of(scale))));
        const float q = f16_to(f16_of(p + f16_to(f16_of(offset))));
        ASSERT_EQ(c.out().as<int8_t>()[i], sat((int64_t)std::nearbyint(q), DT_INT8)) << i;
    }
}

using Dequant = LocalRoad;

// Mode 0 multiplies and shifts once; mode 1 takes the product down by 31 - LS bits first and
// applies the shift to that saturated result. The two steps round ties differently, so they cannot
// be merged into one shift.
TEST_F(Dequant, IntegerModes) {
    const int n = 2, C = 100, h = 1, w = 3;
    const dim4 s = {n, C, h, w};
    const size_t count = (size_t)n * C * h * w;
    const std::vector<int8_t> x = int8s(count, 37);
    // Records: offset, multiplier, shift, 16 words apart.
    std::vector<int32_t> zp(C), m(C), sh(C), records(128 * 16, 0);
    for (int k = 0; k < C; k++) {
        zp[k] = k % 21 - 10;
        // The largest multiplier, at k = 99, is 0x48c00000, which is still positive as an int32_t.
        m[k] = 0x30000000 + k * 0x00400000;
        // Shifts are zero or negative, and a negative one moves right: the reference negates it
        // before use, so -3 divides by 8.
        sh[k] = -(k % 5);
        records[k * 16] = zp[k];
        records[k * 16 + 1] = m[k];
        records[k * 16 + 2] = sh[k];
    }
    const int32_t M = 0x47000000, ZP = 7, LS = 8;
    const signed char SH = -3;
    struct dq_case {
        int mode;
        bool pc;
        data_type_t out;
    };
    const dq_case cases[] = {{0, false, DT_INT32}, {0, true, DT_INT16}, {1, false, DT_INT32},
                             {1, false, DT_INT16}, {1, true, DT_INT32}, {1, true, DT_INT8},
                             {1, true, DT_UINT16}};
    for (const dq_case &k : cases) {
        Case c{{input(kIn, s, DT_INT8, x), input(kP, {1, 128, 1, 16}, DT_INT32, records)},
               {output(kOut, s, k.out)}};
        c.work = {{0xc000, kWorkEnd}};
        c.kernel = [&] {
            nodechip_dequant_int_local(kIn, kOut, kP, kWork, n, C, h, w, k.pc, M, SH, ZP, k.mode,
                                       LS, DT_INT8, k.out, RM_HALF_AWAY_FROM_ZERO);
        };
        ASSERT_TRUE(run(c)) << k.mode << " " << k.pc;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (size_t i = 0; i < count; i++) {
            // The modulo drops the batch item: i = 310 gives 310 / 3 = 103, which is channel 3 of
            // the second item.
            const int ch = (int)(i / (h * w)) % C;
            const int64_t z = k.pc ? zp[ch] : ZP, mul = k.pc ? m[ch] : M;
            const int shift = k.pc ? sh[ch] : SH;
            int64_t want;
            if (k.mode == 0) {
                // With the scalar parameters, 0x47000000 / 8 is 148897792 per unit of x - z, so
                // differences beyond 14 in magnitude saturate at the INT32 limits.
                want = sat(sat32(shift_half_away((x[i] - z) * mul, -shift)), k.out);
            } else {
                // For x = -117 and the scalar parameters, -124 x 0x47000000 shifted by 23 is -124
                // x 142 = -17608, and the shift by 3 then gives -2201.
                const int64_t y = sat32(shift_half_up((x[i] - z) * mul, 31 - LS));
                want = sat(sat32(shift_half_away(y, -shift)), k.out);
            }
            // The output is read at its own element width and widened to 64 bits, so one
            // comparison serves signed and unsigned types.
            int64_t got;
            switch (k.out) {
            case DT_INT8: got = c.out().as<int8_t>()[i]; break;
            case DT_INT16: got = c.out().as<int16_t>()[i]; break;
            case DT_UINT16: got = c.out().as<uint16_t>()[i]; break;
            default: got = c.out().as<int32_t>()[i]; break;
            }
            ASSERT_EQ(got, want) << "mode " << k.mode << " pc " << k.pc << " at " << i;
        }
    }
}

TEST_F(Dequant, FloatToFp32AndFromInt8ToFp16) {
    const int n = 1, C = 70, h = 2, w = 2;
    const dim4 s = {n, C, h, w};
    const size_t count = (size_t)n * C * h * w;
    const std::vector<int8_t> x = int8s(count, 53);
    // The scale is 129 / 1024. Its eight significant bits fit FP32, FP16 and BFP16, so converting
    // the scale loses nothing and rounding is left to the product.
    const float scale = 0.125f + 1.0f / 1024;
    const int32_t zp = -9;
    {
        Case c{{input(kIn, s, DT_INT8, x)}, {output(kOut, s, DT_FP32)}};
        // The float kernel takes no buffer argument, so no work range is declared.
        c.kernel = [&] {
            nodechip_dequant_float_local(kIn, kOut, 0, n, C, h, scale, w, false, zp, DT_INT8,
                                         DT_FP32);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(c.out().as<float>()[i], (float)(x[i] - zp) * scale) << i;
    }
    for (data_type_t out : {DT_FP16, DT_BFP16}) {
        Case c{{input(kIn, s, DT_INT8, x)}, {output(kOut, s, out)}};
        c.kernel = [&] {
            nodechip_dequant_float_local(kIn, kOut, 0, n, C, h, scale, w, true, zp, DT_INT8, out);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (size_t i = 0; i < count; i++) {
            // For x = 0 the difference is 9 and the product 1161 / 1024, which FP16 holds exactly
            // while BFP16 rounds it to 145 / 128.
            const float v = (float)(x[i] - zp);
            const uint16_t want =
                out == DT_FP16 ? f16_of(v * f16_to(f16_of(scale)))
                               : conv_test::bf_round(v * conv_test::bf_to(conv_test::bf_round(scale)));
            ASSERT_EQ(c.out().as<uint16_t>()[i], want) << out << " at " << i;
        }
    }
}

// Each request must end the process with status 233, so it runs under EXPECT_EXIT in a child
// process. The patterns fix the numbers 23 and 236 and the expression text, so a change to these
// in the kernel's message fails the test.
TEST_F(Dequant, Refusals) {
    const dim4 s = {1, 2, 1, 4};
    const std::string path = "firmware_core/src/local_layer/nodechip_dequant_local";
    {
        Case c{{input(kIn, s, DT_INT16, std::vector<int16_t>(8, 3))}, {output(kOut, s, DT_FP16)}};
        c.kernel = [&] {
            nodechip_dequant_float_local(kIn, kOut, 0, 1, 2, 1, 1.0f, 4, false, 0, DT_INT16,
                                         DT_FP16);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), ::testing::ExitedWithCode(233),
                    qk_test::request_re(path, "nodechip_dequant_float_local", "23",
                                        "bottom_dtype == DT_INT8 || bottom_dtype == DT_UINT8")
                        .substr(1));
    }
    {
        Case c{{input(kIn, s, DT_INT8, std::vector<int8_t>(8, 3))}, {}};
        // The mode argument is 2, which is neither of the two modes that IntegerModes covers.
        c.kernel = [&] {
            nodechip_dequant_int_local(kIn, kOut, 0, kWork, 1, 2, 1, 4, false, 1, 0, 0, 2, 0,
                                       DT_INT8, DT_INT32, RM_HALF_UP);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), ::testing::ExitedWithCode(233),
                    qk_test::request_re(path, "nodechip_dequant_int_local", "236", "0").substr(1));
    }
}

using CastClip = LocalRoad;

TEST_F(CastClip, CastWithTheRoundingMode) {
    const dim4 s = {2, 3, 1, 7};
    std::vector<float> x(42);
    // Values run from -67.75 to 65.5, so INT8 does not saturate, and ties are included: -12.5
    // gives -12, -12 and -13 in the three modes, 13.5 gives 14, 13 and 13.
    for (int i = 0; i < 42; i++) x[i] = (float)(i - 21) * 3.25f + 0.5f;
    for (round_mode_t rm : {RM_HALF_TO_EVEN, RM_TOWARDS_ZERO, RM_DOWN}) {
        Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_INT8)}};
        c.kernel = [&] { nodechip_cast_local(kIn, kOut, &s, DT_FP32, DT_INT8, rm); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 42; i++)
            ASSERT_EQ(c.out().as<int8_t>()[i], sat(round_float(x[i], rm), DT_INT8)) << rm << " " << i;
    }
}

TEST_F(CastClip, ClipWithReluAndLimit) {
    const dim4 s = {1, 9, 2, 5};
    std::vector<float> x(90);
    for (int i = 0; i < 90; i++) x[i] = (float)(i - 45) * 0.5f;
    struct clip_case {
        int relu;
        float lo, hi, limit;
    };
    // x = -10 gives -7.5, 0, 0 and 2 in the four cases, and x = 10 gives 10, 10, 6 and 10. The
    // last case has a lower bound above zero and a negative limit, which has no effect.
    const clip_case cases[] = {{0, -7.5f, 12.0f, 0.0f}, {1, -7.5f, 12.0f, 0.0f},
                               {1, -7.5f, 12.0f, 6.0f}, {1, 2.0f, 30.0f, -1.0f}};
    for (const clip_case &k : cases) {
        Case c{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
        c.kernel = [&] {
            nodechip_clip_fp_local(kIn, kOut, &s, DT_FP32, k.relu, k.lo, k.hi, k.limit);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 90; i++) {
            float want = std::max(std::min(x[i], k.hi), k.lo);
            if (k.relu) want = std::max(want, 0.0f);
            // The limit counts when ReLU is on and the limit is positive; zero or less means no
            // limit.
            if (k.relu && k.limit > 0.0f) want = std::min(want, k.limit);
            ASSERT_EQ(c.out().as<float>()[i], want) << i;
        }
    }
}

}  // namespace

}  // namespace host_local_layer_convert_local_test
