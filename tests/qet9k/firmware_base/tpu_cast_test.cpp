// Scalar casts of the kernel interface and their exported helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "atomic_utils.h"
#include "common/death_helpers.h"
#include "qk_fatal.h"
#include "tpu_cast.h"

namespace qet9k_firmware_base_tpu_cast_test {

namespace {

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float qnan() {
    const uint32_t u = 0x7fc00000u;
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Sets all 32 bits, including those above a narrow type, so a test can also pass in a word with
// its upper half filled.
scalar_t S(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// want is compared as a full 32-bit word, so narrow results are listed with zero upper bits: INT8
// -3 is 0xfd, not 0xfffffffd.
struct CastCase {
    uint32_t value;
    data_type_t dst, src;
    // The cases fix the meaning of the numbers: 0 rounds ties to even, 1 ties away from zero, 2
    // towards zero, 3 down and 4 up. So -2.5 becomes -2 in modes 0, 2 and 4, and -3 in 1 and 3.
    int mode;
    uint32_t want;
};

TEST(TpuCast, TableOfConversions) {
    // Integer results saturate (300 to INT8 gives 127), NaN gives the lowest signed value, and
    // casts to or from INT4 give 0. Overflow to FP16 depends on the source: 70000 in mode 2 stops
    // at 0x7bff from INT32 but becomes infinity from FP32, while 65520 from FP32 still follows the
    // mode. 16777217 lies halfway between two FP32 values, so mode 0 takes the even 16777216 and
    // mode 4 takes 16777218. A cast to the same type returns the whole word, upper bits included.
    const CastCase cases[] = {
        // Float to integer.
        {fbits(1.5f), DT_INT8, DT_FP32, 0, 2},
        {fbits(1.5f), DT_INT8, DT_FP32, 1, 2},
        {fbits(1.5f), DT_INT8, DT_FP32, 4, 2},
        {fbits(1.5f), DT_INT8, DT_FP32, 2, 1},
        {fbits(1.5f), DT_INT8, DT_FP32, 3, 1},
        {fbits(-2.5f), DT_INT32, DT_FP32, 0, (uint32_t)-2},
        {fbits(-2.5f), DT_INT32, DT_FP32, 2, (uint32_t)-2},
        {fbits(-2.5f), DT_INT32, DT_FP32, 4, (uint32_t)-2},
        {fbits(-2.5f), DT_INT32, DT_FP32, 1, (uint32_t)-3},
        {fbits(-2.5f), DT_INT32, DT_FP32, 3, (uint32_t)-3},
        {fbits(2147483648.0f), DT_INT32, DT_FP32, 0, 0x7fffffff},
        {0x7fc00000u, DT_INT32, DT_FP32, 0, 0x80000000u},
        {0x7fc00000u, DT_INT8, DT_FP32, 0, 0x80},
        {fbits(-0.3f), DT_UINT8, DT_FP32, 4, 0},
        {fbits(300.7f), DT_UINT8, DT_FP32, 0, 255},
        {fbits(-1.0f), DT_INT16, DT_FP32, 0, 0xffff},
        {0xc100, DT_INT8, DT_FP16, 1, 0xfd},   // FP16 -2.5
        {0x4020, DT_UINT16, DT_BFP16, 4, 3},   // BF16 2.5
        // Integer to integer.
        {300, DT_INT8, DT_INT32, 0, 127},
        {(uint32_t)-300, DT_INT8, DT_INT32, 0, 0x80},
        {0xffff, DT_INT8, DT_INT16, 0, 0xff},
        {(uint32_t)-5, DT_UINT8, DT_INT32, 0, 0},
        {0xfffffff0u, DT_UINT32, DT_UINT32, 0, 0xfffffff0u},
        {0xfffffff0u, DT_INT32, DT_UINT32, 0, 0x7fffffff},
        {0x80, DT_INT16, DT_INT8, 0, 0xff80},
        {0x80, DT_INT16, DT_UINT8, 0, 0x80},
        {70000, DT_UINT16, DT_INT32, 0, 0xffff},
        {(uint32_t)-40000, DT_INT16, DT_INT32, 0, 0x8000},
        {7, DT_INT8, DT_INT4, 0, 0},
        {7, DT_INT4, DT_INT8, 0, 0},
        // Integer to float.
        {16777217, DT_FP32, DT_INT32, 0, fbits(16777216.0f)},
        {16777217, DT_FP32, DT_INT32, 4, fbits(16777218.0f)},
        {70000, DT_FP16, DT_INT32, 0, 0x7c00},
        {70000, DT_FP16, DT_INT32, 2, 0x7bff},
        {(uint32_t)-70000, DT_FP16, DT_INT32, 3, 0xfc00},
        {(uint32_t)-70000, DT_FP16, DT_INT32, 4, 0xfbff},
        {257, DT_BFP16, DT_INT16, 4, 0x4381},
        {0xff, DT_FP32, DT_UINT8, 0, fbits(255.0f)},
        {0xff, DT_FP32, DT_INT8, 0, fbits(-1.0f)},
        {0xffffffffu, DT_FP32, DT_UINT32, 2, fbits(4294967040.0f)},
        // Float to float.
        {fbits(70000.0f), DT_FP16, DT_FP32, 2, 0x7c00},
        {0x00000001u, DT_FP16, DT_FP32, 4, 0},
        {0x007fffffu, DT_BFP16, DT_FP32, 0, 0x0080},
        {0x007fffffu, DT_BFP16, DT_FP32, 2, 0},
        {0x7e00, DT_FP32, DT_FP16, 0, 0xffc00000u},
        {0x3f80, DT_FP32, DT_BFP16, 0, 0x3f800000u},
        {0x0001, DT_FP32, DT_FP16, 0, fbits(5.9604644775390625e-8f)},
        {fbits(65520.0f), DT_FP16, DT_FP32, 0, 0x7c00},
        {fbits(65520.0f), DT_FP16, DT_FP32, 2, 0x7bff},
        {fbits(1.0f + 1.0f / 2048), DT_FP16, DT_FP32, 4, 0x3c01},
        {fbits(-1.0f - 1.0f / 2048), DT_FP16, DT_FP32, 3, 0xbc01},
        {fbits(1.0f + 1.0f / 256), DT_BFP16, DT_FP32, 0, 0x3f80},
        {fbits(1.0f + 1.0f / 256), DT_BFP16, DT_FP32, 1, 0x3f81},
        {fbits(-1.0f - 1.0f / 512), DT_BFP16, DT_FP32, 3, 0xbf81},
        {0x7f7fffffu, DT_BFP16, DT_FP32, 0, 0x7f80},
        {0x12345678u, DT_FP32, DT_FP32, 3, 0x12345678u},
        {0xabcd1234u, DT_FP16, DT_FP16, 0, 0xabcd1234u},
    };
    for (const CastCase &c : cases)
        EXPECT_EQ(tpu_cast(S(c.value), c.dst, c.src, (round_mode_t)c.mode).u32, c.want)
            << std::hex << c.value << " " << std::dec << c.src << "->" << c.dst << " m" << c.mode;
}

TEST(TpuCast, Helpers) {
    // Indexed by mode: -5 shifted by 1 is -2.5, a tie. Modes 5 and 6 split only on ties, 5 going
    // up to -2 and 6 down to -3.
    const int64_t minus5[] = {-2, -3, -2, -3, -2, -2, -3};
    for (int mode = 0; mode <= 6; mode++) EXPECT_EQ(right_shift(-5, 1, mode), minus5[mode]);
    // A mode outside 0 to 6 gives the floor of -2.5 here.
    EXPECT_EQ(right_shift(-5, 1, 9), -3);
    EXPECT_EQ(right_shift(77, 0, 4), 77);
    // The expected result is the number of one bits before the first zero, counted down from bit
    // count - 1. 0xF0 in 8 bits gives 4, and 0x1F in 4 bits gives 4 because bit 4 is ignored. With
    // no zero found the result is count, and a count of zero or less comes back unchanged.
    struct Gfz {
        uint64_t bits;
        int count, want;
    } gfz[] = {{0xF0, 8, 4}, {0xFF, 8, 8}, {0x7F, 8, 0}, {0xFFFF0000u, 32, 16}, {0, -3, -3},
               {0, 0, 0},   {~0ull, 64, 64}, {0x1F, 4, 4}};
    for (const Gfz &c : gfz) EXPECT_EQ(get_first_zero(c.bits, c.count), c.want);
    EXPECT_EQ(fp32_to_s32(1, 2.5f), 3);
    EXPECT_EQ(fp32_to_s32(9, 2.25f), 3);  // any other mode takes the ceiling
    // 5e9 is above 4294967295, so it saturates.
    EXPECT_EQ(fp32_to_u32(2, 5e9f), 0xffffffffu);
    // NaN becomes 0 for unsigned results, unlike the signed casts in the table above, which give
    // the minimum.
    EXPECT_EQ(fp32_to_u32(0, qnan()), 0u);
    // Rounding down keeps a positive overflow at the largest finite FP16, 65504, rather than
    // infinity.
    EXPECT_EQ(int32_to_fp16(100000, 3), 0x7bff);
    // BF16 values between 256 and 512 are 2 apart, so 259 is a tie between 258 (0x4381) and 260
    // (0x4382), and the even pattern wins.
    EXPECT_EQ(int32_to_bf16(259, 0), 0x4382);
    // Rounding down moves this negative denormal away from zero to 0x8080, the smallest normal
    // magnitude, which is kept. In mode 4 the result would stay denormal, so it becomes a signed
    // zero.
    EXPECT_EQ(fp32_to_bf16_denorm(0x807f0001u, 3), 0x8080);
    EXPECT_EQ(fp32_to_bf16_denorm(0x807f0001u, 4), 0x8000);
    EXPECT_EQ(fp32_to_fp16_all(fbits(1.0f + 1.0f / 2048), 5), 0x3c01);  // mode 5 as mode 4
}

// Pins the differences between the two sets of helpers, so neither can simply replace the other.
// In modes 5 and 6 the exported refine_fp16 turns infinity into the largest finite value of the
// same sign, while the model's leaves it alone.
TEST(TpuCast, ExportedAndModelHelpersDiffer) {
    EXPECT_EQ(refine_fp16(0x7c00, 5), 0x7bff);
    EXPECT_EQ(qk::model::refine_fp16(fp16{0x7c00}, 5).bits, 0x7c00);
    EXPECT_EQ(refine_fp16(0xfc00, 6), 0xfbff);
    EXPECT_EQ(qk::model::refine_fp16(fp16{0xfc00}, 6).bits, 0xfc00);
    // Ties of mode 6: the model rounds the magnitude towards zero, the export
    // rounds up like mode 4.
    EXPECT_EQ(fp32_to_fp16_all(fbits(1.0f + 1.0f / 2048), 6), 0x3c01);
    EXPECT_EQ(qk::model::fp32_to_fp16_all(fp32{fbits(1.0f + 1.0f / 2048)}, 6).bits, 0x3c00);
}

// With the checks switched off, the calls that GatedChecks expects to exit return instead. Casts
// between FP16 and BF16 give back the input word, and the direct calls with a type of the wrong
// kind give 0.
TEST(TpuCast, SwitchOffReturnsFallbacks) {
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(tpu_cast(S(0x1234abcd), DT_BFP16, DT_FP16, RM_HALF_TO_EVEN).u32, 0x1234abcdu);
    EXPECT_EQ(tpu_cast(S(0x1234abcd), DT_FP16, DT_BFP16, RM_HALF_TO_EVEN).u32, 0x1234abcdu);
    EXPECT_EQ(tpu_fp_cast(S(0x3f800000u), DT_FP32, DT_INT8, RM_HALF_TO_EVEN).u32, 0u);
    EXPECT_EQ(tpu_int_cast(S(5), DT_FP32, DT_INT8).u32, 0u);
    // Mode 5 follows the last branch of the rounding step (upwards).
    EXPECT_EQ(tpu_cast(S(fbits(1.25f)), DT_INT8, DT_FP32, RM_HALF_UP).u32, 2u);
    // The switch outlives this test, and the exits expected by GatedChecks need it on again.
    allow_atomic_cmodel_assert();
}

// The function name and expression must match the source text of the assertion exactly, so
// rewording a check means changing the test too. Both are escaped because they hold characters
// such as parentheses and bars; only the source line number and the count of stack frames, 1 to
// 10, may vary.
std::string err_re(const char *func, const char *expr) {
    return "^" + qk_test::re_escape("[ERR] qet9k/firmware_base/src/kernel/tpu_cast:") + "[0-9]+" +
           qk_test::re_escape(std::string(": ") + func + ": Assertion \"" + expr + "\" failed.\n") +
           "Obtained ([1-9]|10) stack frames\\.\n";
}

// EXPECT_EXIT runs each statement in a child process, so one exit does not end the others. The
// message names the inner function that holds the check, even where the call enters through
// tpu_cast.
TEST(TpuCastDeath, GatedChecks) {
    EXPECT_EXIT(QK_DEATH(tpu_cast(S(0x3c00), DT_BFP16, DT_FP16, RM_HALF_TO_EVEN)),
                ::testing::ExitedWithCode(233), err_re("tpu_fp_cast", "src_dtype != DT_FP16"));
    EXPECT_EXIT(QK_DEATH(tpu_cast(S(0x3f80), DT_FP16, DT_BFP16, RM_HALF_TO_EVEN)),
                ::testing::ExitedWithCode(233), err_re("tpu_fp_cast", "src_dtype != DT_BFP16"));
    EXPECT_EXIT(QK_DEATH(tpu_cast(S(5), DT_FP32, DT_INT32, RM_HALF_UP)),
                ::testing::ExitedWithCode(233),
                err_re("tpu_int_to_fp_cast",
                       "mode == RM_HALF_TO_EVEN || mode == RM_HALF_AWAY_FROM_ZERO || mode == "
                       "RM_TOWARDS_ZERO || mode == RM_DOWN || mode == RM_UP"));
    // Called directly, because the check under test is on a destination that is not an integer
    // type.
    EXPECT_EXIT(QK_DEATH(tpu_fp_to_int_cast(S(5), DT_FP32, DT_FP32, RM_HALF_TO_EVEN)),
                ::testing::ExitedWithCode(233),
                err_re("tpu_fp_to_int_cast", "tpu_is_data_type_int(dst_dtype)"));
    EXPECT_EXIT(QK_DEATH(tpu_int_cast(S(5), DT_INT8, DT_FP16)), ::testing::ExitedWithCode(233),
                err_re("tpu_int_cast", "tpu_is_data_type_int(src_dtype)"));
}

}  // namespace

}  // namespace qet9k_firmware_base_tpu_cast_test
