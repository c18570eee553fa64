// Encoders of the tensor engine's requantisation family (bd_func 4): float and
// integer requantisation, float and integer dequantisation. Every check is
// unconditional and runs in the order each encoder fixes; the first failure
// ends the process.
#include "atomic_rqdq_gen_cmd.h"

#include <string.h>

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "rqdq_fields.h"

// Turns the arguments of one requantise or dequantise call into one command record for the tensor
// engine. An encoder runs its checks, lets base_fields copy the arguments the four forms share
// into an rqdq_cmd, then sets the mode fields and the two parameter words itself and gives the
// struct to emit. No record is requested until the last check has passed. With B_is_const set, the
// parameter words carry the immediates; otherwise the first is the address of B and the second is
// zero. How immediates are packed differs per encoder, and that is the main thing to preserve
// here.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_rqdq_gen_cmd";

// fn comes from the encoder, so a failure inside a shared helper names the public function that
// was called, while __LINE__ gives the line of the helper. The text is written by hand and must be
// kept in step with the condition.
#define RQDQ_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// These numbers go into the command as its eu_type, so they are part of the command format and
// cannot be renumbered to close the gap at 2.
enum : int { EU_RQ_F32 = 0, EU_RQ_I32 = 1, EU_DQ_F32 = 3, EU_DQ_I32 = 4 };

// Field values of one command; the two parameter words are final.
struct rqdq_cmd {
    int eu_type = 0;
    // b_const tells how word0 and word1 are to be read, so it must agree with the way the encoder
    // filled them.
    int a_sign = 0, r_sign = 0, a_prec = 0, r_prec = 0, b_const = 0;
    int N = 0, C = 0, H = 0, W = 0;
    // low_mode is one field with two uses: the float encoders put i2f_mode in it, the integer
    // encoders shift_rd. f2i_mode stays 0 except in float requantisation.
    int low_mode = 0, f2i_mode = 0;
    uint32_t R_addr = 0, A_addr = 0, word0 = 0, word1 = 0;
};

// Copies the bit pattern rather than converting the value: 1.0f becomes 0x3F800000, not 1. memcpy
// avoids the undefined behaviour of reading a float through an integer pointer.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

using qk_bd::put;

// Writes the fields as they stand, with no checks or packing of its own, so the encoder must have
// finished both. The same record goes from begin to hand_off_cmd together with the caller's node.
profile_time_record *emit(const rqdq_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_RQDQ, (uint32_t)f.eu_type);
    put(cmd, RQDQ_A_SIGN, (uint32_t)f.a_sign);
    put(cmd, RQDQ_R_SIGN, (uint32_t)f.r_sign);
    put(cmd, RQDQ_R_PREC, (uint32_t)f.r_prec);
    put(cmd, RQDQ_A_PREC, (uint32_t)f.a_prec);
    put(cmd, RQDQ_B_CONST, (uint32_t)f.b_const);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, RQDQ_N, (uint32_t)f.N);
    put(cmd, RQDQ_C, (uint32_t)f.C);
    put(cmd, RQDQ_H, (uint32_t)f.H);
    put(cmd, RQDQ_W, (uint32_t)f.W);
    put(cmd, RQDQ_LOW_MODE, (uint32_t)f.low_mode);
    put(cmd, RQDQ_F2I_MODE, (uint32_t)f.f2i_mode);
    put(cmd, RQDQ_R_ADDR, f.R_addr);
    put(cmd, RQDQ_A_ADDR, f.A_addr);
    // The field named for the address of B also carries the first immediate when b_const is 1,
    // which is why it takes word0 and not a separate address.
    put(cmd, RQDQ_B_ADDR, f.word0);
    put(cmd, RQDQ_PARAM1, f.word1);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// ---------------------------------------------------------------------------
// Checks shared by the four encoders.

void check_b_const(const char *fn, int B_is_const) {
    RQDQ_CHECK(fn, B_is_const == 0 || B_is_const == 1, "B_is_const == 0 || B_is_const == 1");
}
void check_a_sign(const char *fn, int A_sign) {
    RQDQ_CHECK(fn, A_sign == 0 || A_sign == 1, "A_sign == 0 || A_sign == 1");
}
void check_r_sign(const char *fn, int R_sign) {
    RQDQ_CHECK(fn, R_sign == 0 || R_sign == 1, "R_sign == 0 || R_sign == 1");
}

// Accepts 1 to 65535 for each size, so an empty tensor is refused here and does not become a no-op
// command. With several bad sizes, the first in the order N, C, H, W is the one reported.
void check_sizes(const char *fn, int N, int C, int H, int W) {
    RQDQ_CHECK(fn, N < (1 << 16) && N > 0, "N < (1 << 16) && N > 0");
    RQDQ_CHECK(fn, C < (1 << 16) && C > 0, "C < (1 << 16) && C > 0");
    RQDQ_CHECK(fn, H < (1 << 16) && H > 0, "H < (1 << 16) && H > 0");
    RQDQ_CHECK(fn, W < (1 << 16) && W > 0, "W < (1 << 16) && W > 0");
}

void check_shift_rd(const char *fn, int shift_rd) {
    RQDQ_CHECK(fn, shift_rd < (1 << 3) && shift_rd >= 0, "shift_rd < (1 << 3) && shift_rd >= 0");
}

void check_i2f(const char *fn, int i2f_mode) {
    RQDQ_CHECK(fn, i2f_mode < (1 << 3) && i2f_mode >= 0, "i2f_mode < (1 << 3) && i2f_mode >= 0");
}

// Alignment of A and R, their lane, and the B tensor's alignment and lane.
void check_operands(const char *fn, uint32_t A_addr, uint32_t B_addr, uint32_t R_addr,
                    int B_is_const) {
    // The divisor is 16 * 4 = 64 bytes, so 0x40 passes and 0x20 fails. A and R share one check and
    // one message, which therefore does not tell which of them was misaligned.
    RQDQ_CHECK(fn, A_addr % ((1 << (4)) * sizeof(float)) == 0 &&
                       R_addr % ((1 << (4)) * sizeof(float)) == 0,
               "A_addr % ((1<<(4)) * sizeof(float)) == 0 && R_addr % ((1<<(4)) * sizeof(float)) "
               "== 0");
    // Shifting by 18 leaves the number of the 256 KiB lane: 0x40000 and 0x7FFC0 both give 1, while
    // 0x80000 gives 2 and would be refused beside them.
    RQDQ_CHECK(fn, A_addr >> 18 == R_addr >> 18, "A_addr >> 18 == R_addr >> 18");
    // A constant B has no tensor behind it, so B_addr is ignored and may hold anything.
    if (B_is_const) return;
    RQDQ_CHECK(fn, B_addr % ((1 << (4)) * sizeof(float)) == 0,
               "B_addr % ((1<<(4)) * sizeof(float)) == 0");
    RQDQ_CHECK(fn, B_addr >> 18 == A_addr >> 18, "B_addr >> 18 == A_addr >> 18");
}

// INT16 or INT32 source, an INT32 one signed, INT8 or INT16 result.
void check_rq_precisions(const char *fn, int A_sign, int A_prec, int R_prec) {
    RQDQ_CHECK(fn, A_prec == INT16 || A_prec == INT32, "A_prec == INT16 || A_prec == INT32");
    // Relies on being read as an implication: an INT16 source passes with either sign, an INT32
    // source only with A_sign set.
    RQDQ_CHECK(fn, A_prec != INT32 || A_sign, "A_sign");
    RQDQ_CHECK(fn, R_prec == INT8 || R_prec == INT16, "R_prec == INT8 || R_prec == INT16");
}

// Leaves low_mode, f2i_mode, word0 and word1 at zero for the encoder to set. Nearly all parameters
// are plain int, so swapping two of them at a call still compiles.
rqdq_cmd base_fields(int eu_type, uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W,
                     int B_is_const, int A_sign, int R_sign, int A_prec, int R_prec) {
    rqdq_cmd f;
    f.eu_type = eu_type;
    f.A_addr = A_addr;
    f.R_addr = R_addr;
    f.N = N;
    f.C = C;
    f.H = H;
    f.W = W;
    f.b_const = B_is_const;
    f.a_sign = A_sign;
    f.r_sign = R_sign;
    f.a_prec = A_prec;
    f.r_prec = R_prec;
    return f;
}

}  // namespace

profile_time_record *atomic_rq_f32mode_gen_cmd(uint32_t A_addr, uint32_t B_addr,
                                               uint32_t R_addr, int N, int C, int H, int W,
                                               int B_is_const, float scale, float offset,
                                               int A_sign, int R_sign, int A_prec, int R_prec,
                                               int i2f_mode, int f2i_mode,
                                               cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_b_const(fn, B_is_const);
    check_r_sign(fn, R_sign);
    check_a_sign(fn, A_sign);
    check_rq_precisions(fn, A_sign, A_prec, R_prec);
    check_sizes(fn, N, C, H, W);
    check_i2f(fn, i2f_mode);
    RQDQ_CHECK(fn, f2i_mode < (1 << 3) && f2i_mode >= 0, "f2i_mode < (1 << 3) && f2i_mode >= 0");
    // Passing the 0 to 7 range test is not enough for the float forms; these two rounding modes
    // are refused by name, for both conversions.
    RQDQ_CHECK(fn, i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN,
               "i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN");
    RQDQ_CHECK(fn, f2i_mode != ROUND_HALF_UP && f2i_mode != ROUND_HALF_DOWN,
               "f2i_mode != ROUND_HALF_UP && f2i_mode != ROUND_HALF_DOWN");
    check_operands(fn, A_addr, B_addr, R_addr, B_is_const);
    rqdq_cmd f = base_fields(EU_RQ_F32, A_addr, R_addr, N, C, H, W, B_is_const, A_sign, R_sign,
                             A_prec, R_prec);
    f.low_mode = i2f_mode;
    f.f2i_mode = f2i_mode;
    // The constant form stores raw float bits: a scale of 0.5 goes in as 0x3F000000 and an offset
    // of 0 as 0. In the tensor form scale and offset are ignored.
    f.word0 = B_is_const ? float_bits(scale) : B_addr;
    f.word1 = B_is_const ? float_bits(offset) : 0;
    return emit(f, pid_node);
}

profile_time_record *atomic_rq_i32mode_gen_cmd(uint32_t A_addr, uint32_t B_addr,
                                               uint32_t R_addr, int N, int C, int H, int W,
                                               int B_is_const, int multiplier, int shift,
                                               int zero_point, int A_sign, int R_sign,
                                               int A_prec, int R_prec, int shift_rd,
                                               cmd_id_node *pid_node) {
    const char *fn = __func__;
    // Here the rounding mode is tested before the flags, unlike in the float form, so a call with
    // several bad arguments reports shift_rd first.
    check_shift_rd(fn, shift_rd);
    check_b_const(fn, B_is_const);
    check_a_sign(fn, A_sign);
    check_r_sign(fn, R_sign);
    check_rq_precisions(fn, A_sign, A_prec, R_prec);
    check_sizes(fn, N, C, H, W);
    check_operands(fn, A_addr, B_addr, R_addr, B_is_const);
    rqdq_cmd f = base_fields(EU_RQ_I32, A_addr, R_addr, N, C, H, W, B_is_const, A_sign, R_sign,
                             A_prec, R_prec);
    f.low_mode = shift_rd;
    // Multiplier first; the shift byte and the zero point share the second word.
    f.word0 = B_is_const ? (uint32_t)multiplier : B_addr;
    // The shift takes bits 0 to 7 and the zero point bits 16 to 31. A zero point of 5 with a shift
    // of -3 gives 0x00050000 | 0xFD = 0x000500FD; without the mask, the sign bits of the shift
    // would overwrite the zero point.
    f.word1 = B_is_const ? (uint32_t)zero_point << 16 | ((uint32_t)shift & 0xff) : 0;
    return emit(f, pid_node);
}

profile_time_record *atomic_dq_f32mode_gen_cmd(uint32_t A_addr, uint32_t B_addr,
                                               uint32_t R_addr, int N, int C, int H, int W,
                                               int B_is_const, int zero_point, float scale,
                                               int A_sign, int R_sign, int A_prec, int i2f_mode,
                                               cmd_id_node *pid_node) {
    const char *fn = __func__;
    RQDQ_CHECK(fn, A_prec == INT8 || A_prec == INT16, "A_prec == INT8 || A_prec == INT16");
    check_a_sign(fn, A_sign);
    check_b_const(fn, B_is_const);
    check_sizes(fn, N, C, H, W);
    check_i2f(fn, i2f_mode);
    RQDQ_CHECK(fn, i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN,
               "i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN");
    check_operands(fn, A_addr, B_addr, R_addr, B_is_const);
    // The result is FP32 whatever the caller wants; its sign goes unchecked.
    rqdq_cmd f = base_fields(EU_DQ_F32, A_addr, R_addr, N, C, H, W, B_is_const, A_sign, R_sign,
                             A_prec, FP32);
    f.low_mode = i2f_mode;
    // The mask keeps a negative zero point inside the low half: -2 becomes 0x0000FFFE. The scale
    // goes second here, whereas float requantisation puts it first.
    f.word0 = B_is_const ? (uint32_t)zero_point & 0xffff : B_addr;
    f.word1 = B_is_const ? float_bits(scale) : 0;
    return emit(f, pid_node);
}

profile_time_record *atomic_dq_i32mode_gen_cmd(uint32_t A_addr, uint32_t B_addr,
                                               uint32_t R_addr, int N, int C, int H, int W,
                                               int B_is_const, int zero_point, int multiplier,
                                               int shift, int A_sign, int R_sign, int A_prec,
                                               int R_prec, int shift_rd, cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_shift_rd(fn, shift_rd);
    check_b_const(fn, B_is_const);
    check_a_sign(fn, A_sign);
    check_r_sign(fn, R_sign);
    RQDQ_CHECK(fn, A_prec == INT8 || A_prec == INT16, "A_prec == INT8 || A_prec == INT16");
    RQDQ_CHECK(fn, R_prec == INT32 || R_prec == INT16, "R_prec == INT32 || R_prec == INT16");
    // An INT32 result must be signed, while an INT16 result may have either sign. check_r_sign has
    // already limited R_sign to 0 or 1.
    RQDQ_CHECK(fn, R_prec != INT32 || R_sign == 1, "R_sign == 1");
    check_sizes(fn, N, C, H, W);
    check_operands(fn, A_addr, B_addr, R_addr, B_is_const);
    rqdq_cmd f = base_fields(EU_DQ_I32, A_addr, R_addr, N, C, H, W, B_is_const, A_sign, R_sign,
                             A_prec, R_prec);
    f.low_mode = shift_rd;
    // Zero point and the shift (sign-extended to 16 bits) first, multiplier second.
    const uint32_t shift16 = (uint32_t)(int32_t)(int8_t)(shift & 0xff) & 0xffff;
    // The halves are the reverse of integer requantisation: zero point low, shift high. A shift of
    // -3 is cut to 0xFD, widened to 0xFFFD and moved up, so with a zero point of 5 the word is
    // 0xFFFD0005.
    f.word0 = B_is_const ? ((uint32_t)zero_point & 0xffff) | shift16 << 16 : B_addr;
    f.word1 = B_is_const ? (uint32_t)multiplier : 0;
    return emit(f, pid_node);
}
