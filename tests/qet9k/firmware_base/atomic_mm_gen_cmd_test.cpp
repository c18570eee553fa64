// Matrix multiply encoders (sub-types 1 to 3): their command words as the
// recorder receives them with the model switched off, and their refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_mm_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_mm_gen_cmd_test {

namespace {

// Tests the float, integer and quantised encoders, which share one word layout. Accepted calls are
// turned into words by bd_words_of and compared whole against Expect, or bit by bit where a single
// rule matters. Refused calls are grouped by encoder in tables whose rows follow the order of the
// checks; where a row holds a second bad argument, the expected message tells which check comes
// first. Precisions that get_eu_num rejects are tested apart from the tables, because that failure
// is reported from base_def.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_mm_gen_cmd";
constexpr const char *kBaseDef = "qet9k/firmware_base/../spec/include/base_def";

using qk_test::bd_words_of;
using qk_test::Encode;

// Expected words, written from the field table: words 0 and 1 the header
// (family 2), word 2 flags and precisions, 6 and 7 the lane mask, 8 to 13
// the sizes, 17 the rounding word, 18 to 21 the addresses, 31 the shifts.
struct Expect {
    // The sub-type: 1 for both the float and the integer encoder, 2 for the quantised one without
    // relu and 3 with it.
    uint32_t eu = 1;
    uint32_t add = 0, ltrans = 0, lsign = 0, rsign = 0, bsign = 0, yprec = 0, lrprec = 0;
    // There is no flag for a constant R, as none of the three encoders takes one. For the integer
    // encoder bconst and B stand for the shift operand, which uses the same bit and the same word
    // 21.
    uint32_t lconst = 0, bconst = 0;
    // last is the number of columns in L's final lane, from 1 up to L_W. A case has to work it out
    // by hand, so that the encoder's remainder is checked against an independent number.
    uint32_t R_C = 1, R_W = 1, rows = 1, L_C = 1, L_W = 1, last = 1;
    uint32_t round = 0, Y = 0, L = 0, R = 0, B = 0, lshift = 0, rshift = 0;
    std::vector<uint32_t> words() const {
        std::vector<uint32_t> w = qk_test::Words::bd(2, (int)eu).w;
        w[2] = add | ltrans << 2 | lsign << 5 | rsign << 6 | bsign << 7 | yprec << 8 |
               lrprec << 11 | lconst << 20 | bconst << 22;
        w[8] = R_C << 16;
        w[9] = R_W << 16;
        // This word uses both halves: the row count below and L's lane count above. The other size
        // words use just the upper half.
        w[10] = rows | L_C << 16;
        w[11] = L_W << 16;
        w[13] = last << 16;
        w[17] = round;
        w[18] = Y;
        w[19] = L;
        w[20] = R;
        w[21] = B;
        // Both shifts are byte fields. Expect does not mask them, so a case must give values
        // already cut to 8 bits, or lshift would run into rshift.
        w[31] = lshift | rshift << 8;
        return w;
    }
};

TEST(MmEncoder, CommandWords) {
    struct Case {
        const char *name;
        Encode encode;
        Expect want;
    };
    Expect fp;  // FP32, 7 x 100 by 100 x 48, L 16 per lane: 7 lanes, 4 in the last
    fp.eu = 1, fp.yprec = FP32, fp.lrprec = FP32, fp.add = 1;
    // Six full lanes of 16 hold 96 of the 100 columns, which leaves 4 for the seventh.
    fp.R_C = 3, fp.R_W = 16, fp.rows = 7, fp.L_C = 7, fp.L_W = 16, fp.last = 4;
    // Y, R and the bias must share a lane, here lane 1 (0x40040 >> 18). L is in lane 2, which
    // shows that it is exempt from that rule.
    fp.Y = 0x40040, fp.L = 0x80000, fp.R = 0x40080, fp.B = 0x400c0;
    Expect fp96 = fp;  // 96 columns fill the last lane: 16, not 0
    // The constant bias 0x3f800000, the bits of 1.0f, goes into word 21 unchanged. Read as an
    // address it would be in another lane than Y, so this also shows that constants skip the lane
    // check.
    fp96.L_C = 6, fp96.last = 16, fp96.add = 0, fp96.bconst = 1, fp96.B = 0x3f800000;
    Expect fpt = fp;  // transposed: remainder of L_row_num, rows field holds L_col_num
    // The stored L has 100 rows of 7 columns. Seven columns fit in one lane of 16, so the lane
    // count is 1 and the last lane holds 7.
    fpt.ltrans = 1, fpt.rows = 100, fpt.L_C = 1, fpt.last = 7, fpt.add = 0;
    Expect ic;  // integer, INT8 signed x unsigned, shift constant -3, half up
    // bsign is expected although the call has no such argument: the integer encoder sets this bit
    // itself.
    ic.eu = 1, ic.yprec = INT32, ic.lrprec = INT8, ic.lsign = 1, ic.bsign = 1, ic.bconst = 1;
    // Of 100 columns the first lane takes 64, which leaves 36 for the second.
    ic.R_C = 2, ic.R_W = 64, ic.rows = 5, ic.L_C = 2, ic.L_W = 64, ic.last = 36;
    // The shift -3 is written as 32-bit two's complement, 0xfffffffd, and the rounding value 5
    // fills word 17 on its own.
    ic.round = 5, ic.Y = 0x1000, ic.L = 0x2000, ic.R = 0x3000, ic.B = 0xfffffffd;
    Expect q;  // quantised, relu, INT16 result, bias tensor
    // The call passes relu 7. A non-zero value selects sub-type 3, and the number itself is not
    // stored.
    q.eu = 3, q.yprec = INT16, q.lrprec = INT8, q.add = 1, q.lsign = 1, q.rsign = 1, q.bsign = 1;
    // All 10 columns fit in one lane of 64, so the last lane holds 10.
    q.R_C = 1, q.R_W = 32, q.rows = 2, q.L_C = 1, q.L_W = 64, q.last = 10;
    q.Y = 0x100, q.L = 0x200, q.R = 0x300, q.B = 0x140, q.lshift = 3, q.rshift = 5;
    Expect qc = q;  // constant bias 0 with bias_sign 1: sign written 0; no relu
    qc.eu = 2, qc.bsign = 0, qc.bconst = 1, qc.B = 0, qc.yprec = INT8, qc.lconst = 1;
    // 0x7f would fail the alignment check as an address; as a constant it goes straight into word
    // 19. L's sizes are still written.
    qc.L = 0x7f, qc.L_W = 64;
    Expect qs = qc;  // constant bias 0x10 keeps its sign; lshift/rshift as bytes
    // The call passes 0x2ff and 0x180, and just their low bytes remain, so word 31 becomes 0x80ff.
    qs.bsign = 1, qs.B = 0x10, qs.lshift = 0xff, qs.rshift = 0x80;
    // The table copies each Expect, so a change to one of the variables above must come before
    // this point.
    const std::vector<Case> cases = {
        {"fp32",
         [](cmd_id_node *n) {
             // The call order is L, R, Y, bias, but the words hold Y, L, R, bias. In the call each
             // tensor's width also comes before its lane count, 16 then 7 for L.
             atomic_mm_gen_cmd(0x80000, 0x40080, 0x40040, 0x400c0, 16, 7, 16, 3, 7, 100, 0, 0, 0,
                               1, n);
         },
         fp},
        {"fp32 96 columns",
         [](cmd_id_node *n) {
             atomic_mm_gen_cmd(0x80000, 0x40080, 0x40040, 0x3f800000, 16, 6, 16, 3, 7, 96, 0, 0,
                               1, 0, n);
         },
         fp96},
        {"fp32 transposed",
         [](cmd_id_node *n) {
             atomic_mm_gen_cmd(0x80000, 0x40080, 0x40040, 0x400c0, 16, 1, 16, 3, 7, 100, 1, 0, 0,
                               0, n);
         },
         fpt},
        {"int8 constant shift",
         [](cmd_id_node *n) {
             // The flags end with shift constant 1, L sign 1 and R sign 0, followed by the operand
             // precision and the rounding. The result precision is not an argument; INT32 is
             // expected regardless.
             atomic_mm_int_gen_cmd(0x2000, 0x3000, 0x1000, 0xfffffffd, 64, 2, 64, 2, 5, 100, 0,
                                   0, 1, 1, 0, INT8, 5, n);
         },
         ic},
        {"quant relu",
         [](cmd_id_node *n) {
             atomic_mm_quant_gen_cmd(0x200, 0x300, 0x100, 0x140, 64, 1, 32, 1, 2, 10, 0, 0, 1, 1,
                                     1, 0, 3, 5, 1, 7, INT16, n);
         },
         q},
        {"quant constant bias 0",
         [](cmd_id_node *n) {
             atomic_mm_quant_gen_cmd(0x7f, 0x300, 0x100, 0, 64, 1, 32, 1, 2, 10, 0, 1, 1, 1, 1, 1,
                                     3, 5, 1, 0, INT8, n);
         },
         qc},
        {"quant constant bias 16",
         [](cmd_id_node *n) {
             atomic_mm_quant_gen_cmd(0x7f, 0x300, 0x100, 0x10, 64, 1, 32, 1, 2, 10, 0, 1, 1, 1, 1,
                                     1, 0x2ff, 0x180, 1, 0, INT8, n);
         },
         qs},
    };
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want.words()) << c.name;
}

TEST(MmEncoder, NamedBits) {
    // lshift 3 and rshift 5: bits 992..1007 hold 0x0503.
    auto w = bd_words_of([](cmd_id_node *n) {
        atomic_mm_quant_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 0, 0, 0, 0, 1, 3, 5, 0, 0,
                                INT8, n);
    });
    // Bit 992 is 31 * 32, so these are the low 16 bits of word 31, with rshift in the upper byte.
    EXPECT_EQ(w[31] & 0xffff, 0x0503u);
    // The integer encoder: bit 71 set, result PREC 4, bit 64 clear.
    w = bd_words_of([](cmd_id_node *n) {
        atomic_mm_int_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 1, 1, 0, 0, 1, 0, 0, INT32, 0, n);
    });
    // Bit 71 is bit 7 of word 2, since 2 * 32 + 7 = 71. The result precision follows in bits 72 to
    // 74.
    EXPECT_EQ(w[2] >> 7 & 1, 1u);
    EXPECT_EQ(w[2] >> 8 & 7, (uint32_t)INT32);
    EXPECT_EQ(w[2] & 1, 0u);
    // is_bias_const is written without a range check: 3 keeps its low bit.
    w = bd_words_of([](cmd_id_node *n) {
        // The integer encoder refuses 3 for its shift flag and the quantised one refuses 2 for its
        // bias flag, so this leniency is particular to the float encoder.
        atomic_mm_gen_cmd(0, 0, 0, 0x40, 16, 1, 16, 1, 1, 1, 0, 0, 3, 0, n);
    });
    EXPECT_EQ(w[2] >> 22 & 1, 1u);
}

TEST(MmEncoder, ShiftTensorIsCheckedOnlyForInt32Operands) {
    // INT8 operands with a misaligned shift address in another lane pass.
    const auto w = bd_words_of([](cmd_id_node *n) {
        // 0x80003 is offset 3 in lane 2 while Y is in lane 0, so it breaks both the alignment and
        // the lane condition for a shift tensor. Word 21 must still hold it unchanged.
        atomic_mm_int_gen_cmd(0, 0, 0, 0x80003, 64, 1, 64, 1, 1, 1, 0, 0, 0, 0, 0, INT8, 0, n);
    });
    EXPECT_EQ(w[21], 0x80003u);
}

// The parent opens no node: the death tests fork in place.
class MmEncoderDeathTest : public qk_test::InPlaceDeathTest {};

// Rows with two faults fix the order. "R align before Y" marks L constant so that L 4 is skipped,
// then misaligns both R and Y, and R is reported. "R_C" sets all sizes to 0, so R_tensor_C is the
// first size checked, and the "L_C" row shows the lane count checked before the width. The value
// -1 for trans tests the lower bound, which a test for values below 2 alone would let through.
TEST_F(MmEncoderDeathTest, FloatRefusalsInOrder) {
    cmd_id_node n{};
    const char *f = "atomic_mm_gen_cmd";
    // Arguments: L, R, Y, bias, L_W, L_C, R_W, R_C, rows, cols, trans, L const,
    // bias const, add.
    qk_test::expect_refusals(kPath, {
        {"L align", [&] { atomic_mm_gen_cmd(4, 0, 0, 0, 16, 1, 16, 1, 1, 1, 0, 0, 1, 0, &n); }, f,
         "L_addr % (get_eu_num(FP32) * sizeof(float)) == 0"},
        {"R align before Y",
         [&] { atomic_mm_gen_cmd(4, 8, 8, 0, 16, 1, 16, 1, 1, 1, 0, 1, 1, 0, &n); }, f,
         "R_addr % (get_eu_num(FP32) * sizeof(float)) == 0"},
        {"Y align", [&] { atomic_mm_gen_cmd(0, 0, 8, 0, 16, 1, 16, 1, 1, 1, 0, 0, 1, 0, &n); }, f,
         "Y_addr % (get_eu_num(FP32) * sizeof(float)) == 0"},
        {"bias align",
         [&] { atomic_mm_gen_cmd(0, 0, 0, 0x20, 16, 1, 16, 1, 1, 1, 0, 0, 0, 0, &n); }, f,
         "bias_addr % (get_eu_num(FP32) * sizeof(float)) == 0"},
        {"bias lane",
         [&] { atomic_mm_gen_cmd(0, 0, 0, 0x40000, 16, 1, 16, 1, 1, 1, 0, 0, 0, 0, &n); }, f,
         "(Y_addr >> 18) == (bias_addr >> 18)"},
        {"R lane", [&] { atomic_mm_gen_cmd(0, 0x40000, 0, 7, 16, 1, 16, 1, 1, 1, 0, 0, 1, 0, &n); },
         f, "(Y_addr >> 18) == (R_addr >> 18)"},
        {"add", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 1, 1, 2, 2, 1, 2, &n); }, f,
         "add_result < (1 << 1) && add_result >= 0"},
        {"trans", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 1, 1, -1, 2, 1, 0, &n); }, f,
         "is_L_trans < (1 << 1) && is_L_trans >= 0"},
        {"const", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 1, 1, 0, 2, 1, 0, &n); }, f,
         "is_L_const < (1 << 1) && is_L_const >= 0"},
        {"R_C", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, &n); }, f,
         "R_tensor_C < (1 << 16) && R_tensor_C > 0"},
        {"R_W", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 65536, 1, 1, 1, 0, 0, 1, 0, &n); }, f,
         "R_tensor_W < (1 << 16) && R_tensor_W > 0"},
        {"rows", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 0, 1, 0, 0, 1, 0, &n); }, f,
         "L_row_num < (1 << 16) && L_row_num > 0"},
        {"L_C", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 0, 0, 16, 1, 1, 1, 0, 0, 1, 0, &n); }, f,
         "L_tensor_C < (1 << 16) && L_tensor_C > 0"},
        {"L_W zero", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 0, 1, 16, 1, 1, 1, 0, 0, 1, 0, &n); }, f,
         "L_tensor_W < (1 << 16) && L_tensor_W > 0"},
        {"cols", [&] { atomic_mm_gen_cmd(0, 0, 0, 0, 16, 1, 16, 1, 1, 65536, 0, 0, 1, 0, &n); }, f,
         "L_col_num < (1 << 16) && L_col_num > 0"},
    });
}

// Operand checks use LR_prec, while Y is checked as INT32 whatever the operands are: "Y align"
// refuses 32 with INT8 operands. The flag rows each carry a later fault where one is needed to
// prove the order, such as trans 2 together with L sign 2. Rounding has a 3-bit field, so 8 is the
// first value refused, and the condition text for it names opd2_n_stride.
TEST_F(MmEncoderDeathTest, IntegerRefusalsInOrder) {
    cmd_id_node n{};
    const char *f = "atomic_mm_int_gen_cmd";
    // Arguments: L, R, Y, shift, L_W, L_C, R_W, R_C, rows, cols, trans, L const,
    // shift const, L sign, R sign, LR_prec, rounding.
    qk_test::expect_refusals(kPath, {
        {"L align",
         [&] { atomic_mm_int_gen_cmd(32, 0, 0, 0, 32, 1, 32, 1, 1, 1, 0, 0, 1, 0, 0, INT16, 0, &n); },
         f, "L_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0"},
        {"R align",
         [&] { atomic_mm_int_gen_cmd(32, 1, 0, 0, 32, 1, 32, 1, 1, 1, 0, 1, 1, 0, 0, INT16, 0, &n); },
         f, "R_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0"},
        {"Y align",
         [&] { atomic_mm_int_gen_cmd(0, 0, 32, 0, 64, 1, 64, 1, 1, 1, 0, 0, 1, 0, 0, INT8, 0, &n); },
         f, "Y_addr % (get_eu_num(INT32) * get_bytesize(INT32)) == 0"},
        {"INT32 shift align",
         [&] {
             // This address is both misaligned and in another lane than Y. The alignment message
             // shows that alignment is checked first.
             atomic_mm_int_gen_cmd(0, 0, 0, 0x80003, 16, 1, 16, 1, 1, 1, 0, 0, 0, 0, 0, INT32, 0,
                                   &n);
         },
         f, "shift_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0"},
        {"INT32 shift lane",
         [&] {
             // Without the offset of 3 the address is aligned, so just the lane is wrong: 0x80000
             // >> 18 is 2, against 0 for Y.
             atomic_mm_int_gen_cmd(0, 0, 0, 0x80000, 16, 1, 16, 1, 1, 1, 0, 0, 0, 0, 0, INT32, 0,
                                   &n);
         },
         f, "(shift_addr >> 18) == (Y_addr >> 18)"},
        {"R lane",
         [&] {
             // The shift address is as bad as in the alignment row but is ignored for INT8
             // operands, so R in lane 1 is what gets refused.
             atomic_mm_int_gen_cmd(0, 0x40000, 0, 0x80003, 64, 1, 64, 1, 1, 1, 0, 0, 0, 0, 0, INT8,
                                   0, &n);
         },
         f, "(R_addr >> 18) == (Y_addr >> 18)"},
        {"trans",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 2, 0, 1, 2, 0, INT8, 0, &n); },
         f, "is_L_trans < (1 << 1) && is_L_trans >= 0"},
        {"L sign",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 0, 1, 2, 2, INT8, 0, &n); },
         f, "L_sign < (1 << 1) && L_sign >= 0"},
        {"R sign",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 0, 1, 0, 2, INT8, 0, &n); },
         f, "R_sign < (1 << 1) && R_sign >= 0"},
        {"L const",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 3, 3, 0, 0, INT8, 0, &n); },
         f, "is_L_const < (1 << 1) && is_L_const >= 0"},
        {"shift const",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 0, 3, 0, 0, INT8, 0, &n); },
         f, "is_shift_const < (1 << 1) && is_shift_const >= 0"},
        {"sizes",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 0, 1, 1, 0, 0, 1, 0, 0, INT8, 0, &n); },
         f, "R_tensor_C < (1 << 16) && R_tensor_C > 0"},
        {"rounding",
         [&] { atomic_mm_int_gen_cmd(0, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 0, 1, 0, 0, INT8, 8, &n); },
         f, "opd2_n_stride < (1 << 3) && opd2_n_stride >= 0"},
    });
    // LR_prec 4 refuses the call that INT8 operands pass.
    EXPECT_EXIT(QK_DEATH(atomic_mm_int_gen_cmd(0, 0, 0, 0x80003, 64, 1, 64, 1, 1, 1, 0, 0, 0, 0,
                                               0, INT32, 0, &n)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, f, "[0-9]+",
                                   "shift_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0",
                                   "none."));
    // A PREC above 5 stops in get_eu_num first, even with a constant L.
    EXPECT_EXIT(QK_DEATH(atomic_mm_int_gen_cmd(5, 0, 0, 0, 64, 1, 64, 1, 1, 1, 0, 1, 1, 0, 0, 6, 0,
                                               &n)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kBaseDef, "get_eu_num", "70", "0", "ERROR PREC=6!"));
}

TEST_F(MmEncoderDeathTest, QuantisedRefusalsInOrder) {
    cmd_id_node n{};
    const char *f = "atomic_mm_quant_gen_cmd";
    // Arguments: L, R, Y, bias, L_W, L_C, R_W, R_C, rows, cols, trans, L const,
    // L sign, R sign, bias sign, bias const, lshift, rshift, add, relu, Y_prec.
    auto q = [&](uint32_t L, uint32_t R, uint32_t Y, uint32_t B, int rc, int add, int trans,
                 int ls, int rs, int bs, int lc, int bc, int yp) {
        // The lambda's flags follow the order in which the encoder checks them, add first and the
        // constant flags last, not the encoder's own argument order. Shifts and relu stay 0, and
        // of the sizes just R's lane count can be varied.
        atomic_mm_quant_gen_cmd(L, R, Y, B, 64, 1, 64, rc, 1, 1, trans, lc, ls, rs, bs, bc, 0, 0,
                                add, 0, yp, &n);
    };
    // From "add" to "bias sign" each row also breaks the next flag in line, so the expected
    // message proves the order step by step. A constant bias (1 in the second to last argument)
    // keeps its address checks out of the way; the two bias address rows pass 0 there. "sizes"
    // combines R_C 0 with the refused result precision INT32, which shows that sizes are checked
    // before Y_prec.
    qk_test::expect_refusals(kPath, {
        {"L align", [&] { q(1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, INT8); }, f,
         "L_addr % (get_eu_num(INT8) * sizeof(char)) == 0"},
        {"R align", [&] { q(1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, INT8); }, f,
         "R_addr % (get_eu_num(INT8) * sizeof(char)) == 0"},
        {"Y align", [&] { q(0, 0, 32, 0, 1, 0, 0, 0, 0, 0, 0, 1, INT16); }, f,
         "Y_addr % (get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0"},
        {"bias align", [&] { q(0, 0, 0, 32, 1, 0, 0, 0, 0, 0, 0, 0, INT8); }, f,
         "bias_addr % (get_eu_num(INT16) * sizeof(short)) == 0"},
        {"bias lane", [&] { q(0, 0, 0, 0x40000, 1, 0, 0, 0, 0, 0, 0, 0, INT8); }, f,
         "(bias_addr >> 18) == (Y_addr >> 18)"},
        {"R lane", [&] { q(0, 0x40000, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, INT8); }, f,
         "(R_addr >> 18) == (Y_addr >> 18)"},
        {"add", [&] { q(0, 0, 0, 0, 1, 2, 2, 0, 0, 0, 0, 1, INT8); }, f,
         "add_result < (1 << 1) && add_result >= 0"},
        {"trans", [&] { q(0, 0, 0, 0, 1, 0, 2, 2, 0, 0, 0, 1, INT8); }, f,
         "is_L_trans < (1 << 1) && is_L_trans >= 0"},
        {"L sign", [&] { q(0, 0, 0, 0, 1, 0, 0, 2, 2, 0, 0, 1, INT8); }, f,
         "L_sign < (1 << 1) && L_sign >= 0"},
        {"R sign", [&] { q(0, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 1, INT8); }, f,
         "R_sign < (1 << 1) && R_sign >= 0"},
        {"bias sign", [&] { q(0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 2, 1, INT8); }, f,
         "bias_sign < (1 << 1) && bias_sign >= 0"},
        {"L const", [&] { q(0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 1, INT8); }, f,
         "is_L_const < (1 << 1) && is_L_const >= 0"},
        {"bias const", [&] { q(0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, INT8); }, f,
         "is_bias_const < (1 << 1) && is_bias_const >= 0"},
        {"sizes", [&] { q(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, INT32); }, f,
         "R_tensor_C < (1 << 16) && R_tensor_C > 0"},
        // INT32 with a 64-byte aligned Y passes every earlier check.
        {"Y_prec last", [&] { q(0, 0, 0x40, 0, 1, 0, 0, 0, 0, 0, 0, 1, INT32); }, f,
         "Y_prec == INT8 || Y_prec == INT16"},
    });
    // The Y alignment check has to look up Y_prec, so PREC 7 already stops in get_eu_num and never
    // gets as far as the INT8 or INT16 condition that refuses INT32.
    EXPECT_EXIT(QK_DEATH(q(0, 0, 0x40, 0, 1, 0, 0, 0, 0, 0, 0, 1, 7)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kBaseDef, "get_eu_num", "70", "0", "ERROR PREC=7!"));
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_mm_gen_cmd_test
