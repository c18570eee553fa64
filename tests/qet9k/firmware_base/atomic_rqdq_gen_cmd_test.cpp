// Requantisation encoders: their command words as the recorder receives them
// with the model switched off, and their refusals in order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "atomic_rqdq_gen_cmd.h"
#include "base_def.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"

namespace qet9k_firmware_base_atomic_rqdq_gen_cmd_test {

namespace {

using qk_test::bd_words_of;
using qk_test::bits_of;
using qk_test::Refusal;
using qk_test::Words;

// Handed to expect_refusals as the source path of the refusing assertions; it carries no file
// extension.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_rqdq_gen_cmd";

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The lane number sits from bit 18 upwards, so this is 0xc0000. Using a lane other than 0 shows
// that the lane bits reach the address words along with the offset.
constexpr uint32_t kLane3 = 3u << 18;
// A, B and R share one lane because the encoders compare addr >> 18 between operands. The offsets
// 64, 128 and 256 are multiples of the 64 bytes that the alignment assertions ask for, and they
// differ so that swapped operands would change the words.
constexpr uint32_t kA = kLane3 | 0x40, kB = kLane3 | 0x80, kR = kLane3 | 0x100;

// Expected words of one command: the header of family 4, then the fields.
struct Expect {
    // The rows below fill this struct by position, so reordering the fields silently shifts their
    // values. word0 and word1 are the two operand words: they hold the packed constants when
    // b_const is 1, and B's address followed by 0 when it is 0.
    int eu, a_sign, r_sign, r_prec, a_prec, b_const;
    int N, C, H, W;
    int low_mode, f2i;
    uint32_t word0, word1;
    std::vector<uint32_t> words() const {
        Words x = Words::bd(BD_RQDQ, eu);
        // Each set takes a bit position in the whole command, a width and a value. Bit 69 is
        // therefore bit 5 of word 2, and bit 576 is the start of word 18. Bits that are not set
        // here are expected to match what Words::bd leaves in them.
        x.set(69, 1, a_sign).set(71, 1, r_sign).set(72, 3, r_prec).set(75, 3, a_prec);
        x.set(85, 1, b_const).set(256, 16, N).set(272, 16, C).set(288, 16, H).set(304, 16, W);
        // The two rounding fields are adjacent, three bits apiece: low_mode 4 with f2i 7 gives 7
        // << 3 | 4 = 60 in word 17. The integer encoders put shift_rd in low_mode and leave f2i at
        // 0. R's address comes before A's.
        x.set(544, 3, low_mode).set(547, 3, f2i).set(576, 32, kR).set(608, 32, kA);
        x.set(640, 32, word0).set(672, 32, word1);
        return x.w;
    }
};

TEST(RqdqEncoder, CommandWords) {
    struct Case {
        const char *name;
        qk_test::Encode encode;
        Expect want;
    } cases[] = {
        {"rq float constants",
         [](cmd_id_node *n) {
             // The shape values differ from one another, so exchanged dimensions would show up,
             // and 65535 is the largest that passes the check against 1 << 16. The signs differ as
             // well, 1 for A and 0 for R, to tell bits 69 and 71 apart.
             atomic_rq_f32mode_gen_cmd(kA, kB, kR, 2, 65535, 3, 4, 1, 0.5f, -1.25f, 1, 0, INT32,
                                       INT8, 4, 7, n);
         },
         {0, 1, 0, INT8, INT32, 1, 2, 65535, 3, 4, 4, 7, fbits(0.5f), fbits(-1.25f)}},
        {"rq float tensor",
         [](cmd_id_node *n) {
             // With B_is_const 0 the constants 0.5f and -1.25f are still passed but must not
             // appear: the first operand word is B's address and the second is 0.
             atomic_rq_f32mode_gen_cmd(kA, kB, kR, 1, 2, 1, 1, 0, 0.5f, -1.25f, 0, 1, INT16,
                                       INT16, 0, 1, n);
         },
         {0, 0, 1, INT16, INT16, 0, 1, 2, 1, 1, 0, 1, kB, 0}},
        {"rq integer constants",
         [](cmd_id_node *n) {
             // The multiplier 7 fills the first operand word. The second packs shift 2 in its low
             // byte and zero point -3, cut to 16 bits as 0xfffd, in its high half, which gives
             // 0xfffd0002.
             atomic_rq_i32mode_gen_cmd(kA, kB, kR, 1, 1, 1, 1, 1, 7, 2, -3, 1, 1, INT32, INT8, 1,
                                       n);
         },
         {1, 1, 1, INT8, INT32, 1, 1, 1, 1, 1, 1, 0, 7, 0xfffd0002u}},
        {"rq integer tensor",
         [](cmd_id_node *n) {
             // Rounding code 6 is accepted here as shift_rd, whereas the float encoder refuses the
             // same number as i2f_mode or f2i_mode.
             atomic_rq_i32mode_gen_cmd(kA, kB, kR, 1, 1, 1, 1, 0, 7, 2, -3, 0, 0, INT16, INT16, 6,
                                       n);
         },
         {1, 0, 0, INT16, INT16, 0, 1, 1, 1, 1, 6, 0, kB, 0}},
        {"dq float constants",
         [](cmd_id_node *n) {
             // The zero point -3 is masked to 16 bits, so the first operand word is 0x0000fffd
             // rather than a sign-extended 0xfffffffd. There is no result precision among the
             // arguments; FP32 is expected regardless.
             atomic_dq_f32mode_gen_cmd(kA, kB, kR, 1, 1, 1, 1, 1, -3, 2.0f, 1, 1, INT8, 3, n);
         },
         {3, 1, 1, FP32, INT8, 1, 1, 1, 1, 1, 3, 0, 0xfffdu, fbits(2.0f)}},
        {"dq integer constants",
         [](cmd_id_node *n) {
             // Zero point and shift share the first operand word here: -3 is 0xfffd in the low
             // half and -2 is 0xfffe in the high half. The multiplier 7 takes the second word, the
             // reverse of integer requantisation.
             atomic_dq_i32mode_gen_cmd(kA, kB, kR, 1, 1, 1, 1, 1, -3, 7, -2, 1, 1, INT16, INT32,
                                       0, n);
         },
         {4, 1, 1, INT32, INT16, 1, 1, 1, 1, 1, 0, 0, 0xfffefffdu, 7}},
        {"dq integer tensor",
         [](cmd_id_node *n) {
             // B's address replaces the packed zero point and shift, and the second word is 0
             // although multiplier 7 was passed. The unsigned result is allowed because its
             // precision is INT16.
             atomic_dq_i32mode_gen_cmd(kA, kB, kR, 1, 1, 1, 1, 0, -3, 7, -2, 0, 0, INT8, INT16, 2,
                                       n);
         },
         {4, 0, 0, INT16, INT8, 0, 1, 1, 1, 1, 2, 0, kB, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want.words()) << c.name;
}

TEST(RqdqEncoder, ConstantPacking) {
    // Integer dequantisation: zero point -3, multiplier 7, shift -2.
    auto dq = bd_words_of([](cmd_id_node *n) {
        atomic_dq_i32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, -3, 7, -2, 1, 1, INT8, INT32, 0, n);
    });
    // Reads the fields back one by one, so a packing error points at the field concerned rather
    // than at a whole differing word. Bits 640 to 655 are the low half of word 20.
    EXPECT_EQ(bits_of(dq, 640, 16), 0xfffdu);
    EXPECT_EQ(bits_of(dq, 656, 16), 0xfffeu);
    EXPECT_EQ(bits_of(dq, 672, 32), 7u);
    // Integer requantisation: multiplier 7, shift 2, zero point -3.
    auto rq = bd_words_of([](cmd_id_node *n) {
        atomic_rq_i32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, 7, 2, -3, 1, 1, INT32, INT8, 0, n);
    });
    EXPECT_EQ(bits_of(rq, 640, 32), 7u);
    EXPECT_EQ(bits_of(rq, 672, 8), 2u);
    // The byte between the shift and the zero point must stay 0; a zero point written without its
    // 16-bit position or mask would spill into it.
    EXPECT_EQ(bits_of(rq, 680, 8), 0u);
    EXPECT_EQ(bits_of(rq, 688, 16), 0xfffdu);
    // Float requantisation: f2i_mode << 3 | i2f_mode at bit 544.
    auto fq = bd_words_of([](cmd_id_node *n) {
        atomic_rq_f32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, 1.0f, 0.0f, 1, 1, INT16, INT8, 2, 3,
                                  n);
    });
    // Reading the full 32 bits also proves that nothing else is set in word 17: 3 << 3 | 2 is 26.
    EXPECT_EQ(bits_of(fq, 544, 32), 3u << 3 | 2u);
}

TEST(RqdqEncoder, AcceptedEdges) {
    // An unsigned INT16 source; i2f modes 4 and 7; an INT16 dequantisation
    // result may be unsigned; the float dequantisation's R_sign is unchecked.
    for (int mode : {4, 7}) {
        // Codes 4 and 7 lie on either side of the refused 5 and 6. Both fields get the same code,
        // so the six bits read 36 for 4 and 63 for 7.
        auto w = bd_words_of([mode](cmd_id_node *n) {
            atomic_rq_f32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, 1.0f, 0.0f, 0, 0, INT16, INT8,
                                      mode, mode, n);
        });
        EXPECT_EQ(bits_of(w, 544, 6), (uint64_t)(mode << 3 | mode));
    }
    // R_sign 0 passes here with an INT16 result; the death test below shows the same sign refused
    // for INT32.
    auto w = bd_words_of([](cmd_id_node *n) {
        atomic_dq_i32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, INT8, INT16, 0, n);
    });
    EXPECT_EQ(bits_of(w, 71, 1), 0u);
    w = bd_words_of([](cmd_id_node *n) {
        atomic_dq_f32mode_gen_cmd(0, 0, 0x40, 1, 1, 1, 1, 1, 0, 1.0f, 0, 1, INT16, 0, n);
    });
    EXPECT_EQ(bits_of(w, 72, 3), (uint64_t)FP32);
    // With B_is_const 1 an unaligned B in another lane is neither tested nor written.
    w = bd_words_of([](cmd_id_node *n) {
        // B is in lane 9 at offset 3 while A is in lane 0, so either of B's address checks would
        // fail if it ran. Word 20 holding the multiplier 5 shows that the constant, not the
        // address, was written.
        atomic_rq_i32mode_gen_cmd(0, (9u << 18) | 3, 0x40, 1, 1, 1, 1, 1, 5, 0, 0, 1, 1, INT32,
                                  INT8, 0, n);
    });
    EXPECT_EQ(bits_of(w, 640, 32), 5u);
}

// The parent opens no node: the death tests fork in place.
class RqdqEncoderDeathTest : public qk_test::InPlaceDeathTest {};

TEST_F(RqdqEncoderDeathTest, Refusals) {
    // Static storage lets the captureless lambdas below take its address.
    static cmd_id_node node{};
    // The default addresses are valid: they are aligned to 64 bytes and lie in lane 0. A row
    // therefore names just the arguments it spoils, and the refusal it expects cannot come from an
    // operand address it left alone.
    auto rqf = [](int b_const, int a_sign, int r_sign, int a_prec, int r_prec, int i2f, int f2i,
                  uint32_t A = 0, uint32_t B = 0x80, uint32_t R = 0x40, int N = 1) {
        atomic_rq_f32mode_gen_cmd(A, B, R, N, 1, 1, 1, b_const, 1.0f, 0.0f, a_sign, r_sign, a_prec,
                                  r_prec, i2f, f2i, &node);
    };
    auto rqi = [](int b_const, int a_sign, int r_sign, int a_prec, int r_prec, int rd,
                  uint32_t A = 0, uint32_t B = 0x80, uint32_t R = 0x40, int W = 1) {
        atomic_rq_i32mode_gen_cmd(A, B, R, 1, 1, 1, W, b_const, 1, 0, 0, a_sign, r_sign, a_prec,
                                  r_prec, rd, &node);
    };
    auto dqf = [](int b_const, int a_sign, int a_prec, int i2f, int C = 1) {
        atomic_dq_f32mode_gen_cmd(0, 0x80, 0x40, 1, C, 1, 1, b_const, 0, 1.0f, a_sign, 1, a_prec,
                                  i2f, &node);
    };
    auto dqi = [](int b_const, int a_sign, int r_sign, int a_prec, int r_prec, int rd) {
        atomic_dq_i32mode_gen_cmd(0, 0x80, 0x40, 1, 1, 1, 1, b_const, 0, 1, 0, a_sign, r_sign,
                                  a_prec, r_prec, rd, &node);
    };
    // The names of the refusing functions, as the rows below expect them in the report.
    const char *F = "atomic_rq_f32mode_gen_cmd", *I = "atomic_rq_i32mode_gen_cmd",
               *DF = "atomic_dq_f32mode_gen_cmd", *DI = "atomic_dq_i32mode_gen_cmd";
    // The assertion text as reported, with its macros already expanded, so it must match the
    // checked expression character by character. The unit it describes is 16 * 4 = 64 bytes, which
    // is why R at 0x20 and A at 0x10 are refused.
    const char *align =
        "A_addr % ((1<<(4)) * sizeof(float)) == 0 && R_addr % ((1<<(4)) * sizeof(float)) == 0";
    // Rows with two bad arguments pin the order of the checks, because the first failing assertion
    // ends the process. The float encoder tests B_is_const, then R_sign, then A_sign; the integer
    // one tests shift_rd before B_is_const and A_sign before R_sign. For an INT32 source the sign
    // assertion is the bare "A_sign", since that source must be signed.
    qk_test::expect_refusals(kPath, {
        {"rq int32 unsigned", [&] { rqi(1, 0, 1, INT32, INT8, 0); }, I, "A_sign"},
        {"rq float int32 unsigned", [&] { rqf(1, 0, 1, INT32, INT8, 0, 0); }, F, "A_sign"},
        {"B_is_const before R_sign", [&] { rqf(2, 1, 2, INT32, INT8, 0, 0); }, F,
         "B_is_const == 0 || B_is_const == 1"},
        {"R_sign before A_sign", [&] { rqf(1, 2, 2, INT32, INT8, 0, 0); }, F,
         "R_sign == 0 || R_sign == 1"},
        {"rq int8 source", [&] { rqf(1, 1, 1, INT8, INT8, 0, 0); }, F,
         "A_prec == INT16 || A_prec == INT32"},
        {"rq int32 result", [&] { rqf(1, 1, 1, INT16, INT32, 0, 0); }, F,
         "R_prec == INT8 || R_prec == INT16"},
        {"rq N 0", [&] { rqf(1, 1, 1, INT16, INT8, 0, 0, 0, 0, 0x40, 0); }, F,
         "N < (1 << 16) && N > 0"},
        {"i2f 8", [&] { rqf(1, 1, 1, INT16, INT8, 8, 0); }, F,
         "i2f_mode < (1 << 3) && i2f_mode >= 0"},
        {"f2i -1", [&] { rqf(1, 1, 1, INT16, INT8, 0, -1); }, F,
         "f2i_mode < (1 << 3) && f2i_mode >= 0"},
        {"i2f 5", [&] { rqf(1, 1, 1, INT16, INT8, 5, 0); }, F,
         "i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN"},
        {"i2f 6", [&] { rqf(1, 1, 1, INT16, INT8, 6, 0); }, F,
         "i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN"},
        {"f2i 6", [&] { rqf(1, 1, 1, INT16, INT8, 0, 6); }, F,
         "f2i_mode != ROUND_HALF_UP && f2i_mode != ROUND_HALF_DOWN"},
        {"R unaligned", [&] { rqf(1, 1, 1, INT16, INT8, 0, 0, 0, 0, 0x20); }, F, align},
        {"A and R lanes", [&] { rqf(1, 1, 1, INT16, INT8, 0, 0, 1u << 18, 0, 0x40); }, F,
         "A_addr >> 18 == R_addr >> 18"},
        {"B unaligned", [&] { rqf(0, 1, 1, INT16, INT8, 0, 0, 0, 0x84, 0x40); }, F,
         "B_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"B lane", [&] { rqf(0, 1, 1, INT16, INT8, 0, 0, 0, 2u << 18, 0x40); }, F,
         "B_addr >> 18 == A_addr >> 18"},
        {"shift_rd first", [&] { rqi(2, 1, 1, INT32, INT8, 9); }, I,
         "shift_rd < (1 << 3) && shift_rd >= 0"},
        {"rq int B_is_const", [&] { rqi(2, 1, 1, INT32, INT8, 0); }, I,
         "B_is_const == 0 || B_is_const == 1"},
        {"rq int A_sign before R_sign", [&] { rqi(1, 3, 3, INT32, INT8, 0); }, I,
         "A_sign == 0 || A_sign == 1"},
        {"rq int W 65536", [&] { rqi(1, 1, 1, INT32, INT8, 0, 0, 0x80, 0x40, 65536); }, I,
         "W < (1 << 16) && W > 0"},
        {"rq int A unaligned", [&] { rqi(1, 1, 1, INT32, INT8, 0, 0x10); }, I, align},
        {"dq float int32 source", [&] { dqf(1, 1, INT32, 0); }, DF,
         "A_prec == INT8 || A_prec == INT16"},
        {"dq float A_sign", [&] { dqf(1, 2, INT8, 0); }, DF, "A_sign == 0 || A_sign == 1"},
        {"dq float C 0", [&] { dqf(1, 1, INT8, 0, 0); }, DF, "C < (1 << 16) && C > 0"},
        {"dq float i2f 5", [&] { dqf(1, 1, INT8, 5); }, DF,
         "i2f_mode != ROUND_HALF_UP && i2f_mode != ROUND_HALF_DOWN"},
        {"dq int shift_rd", [&] { dqi(1, 1, 1, INT8, INT32, -1); }, DI,
         "shift_rd < (1 << 3) && shift_rd >= 0"},
        {"dq int int32 source", [&] { dqi(1, 1, 1, INT32, INT32, 0); }, DI,
         "A_prec == INT8 || A_prec == INT16"},
        {"dq int int8 result", [&] { dqi(1, 1, 1, INT8, INT8, 0); }, DI,
         "R_prec == INT32 || R_prec == INT16"},
        {"dq int unsigned int32 result", [&] { dqi(1, 1, 0, INT8, INT32, 0); }, DI,
         "R_sign == 1"},
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_rqdq_gen_cmd_test
