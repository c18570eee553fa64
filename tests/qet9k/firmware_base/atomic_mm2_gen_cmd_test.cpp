// Second matrix multiply encoders (sub-types 4 to 6): their command words as
// the recorder receives them with the model switched off, and their
// refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_mm2_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_mm2_gen_cmd_test {

namespace {

// Tests the float and the INT8 encoder from both sides. Accepted calls go through bd_words_of, and
// the words that come back are compared with words built independently by Expect, or with single
// bit fields where one rule is of interest. Refused calls sit in tables that pair a call with the
// function and condition expected in the failure, often with a second bad argument so that the
// order of the checks is pinned as well. Further refusals are run one by one as death tests that
// expect exit code 255.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_mm2_gen_cmd";
constexpr const char *kBaseDef = "qet9k/firmware_base/../spec/include/base_def";

using qk_test::bd_words_of;
using qk_test::Encode;

// Expected words from the field table: header (family 2, mm_op), word 2
// flags and precisions, the lane mask, Y rows / columns (words 8, 9), R rows
// / columns as stored (words 12, 13), the four addresses.
struct Expect {
    // The defaults describe an NN command with its flags clear, so a case sets just what differs.
    uint32_t op = 4, add = 0, lsign = 0, rsign = 0, yprec = 0, lrprec = 0;
    uint32_t lconst = 0, rconst = 0, zconst = 0;
    // L's shape has no word of its own. Its row count appears as a Y size and its column count as
    // an R size, 3 and 5 in the cases below. Zero is a size the encoders refuse, so a case has to
    // fill in all four.
    uint32_t y_rows = 0, y_cols = 0, r_rows = 0, r_cols = 0;
    uint32_t Y = 0, L = 0, R = 0, Z = 0;
    std::vector<uint32_t> words() const {
        std::vector<uint32_t> w = qk_test::Words::bd(2, (int)op).w;
        // Y_prec takes bits 8 to 10 and LR_prec bits 11 to 13, so a value above 7 would run into
        // the neighbouring field.
        w[2] = add | lsign << 5 | rsign << 6 | yprec << 8 | lrprec << 11 | lconst << 20 |
               rconst << 21 | zconst << 22;
        // Sizes go in the upper half of their words: 3 rows give 0x00030000, and the lower half
        // must be 0.
        w[8] = y_rows << 16;
        w[9] = y_cols << 16;
        w[12] = r_rows << 16;
        w[13] = r_cols << 16;
        w[18] = Y;
        w[19] = L;
        // For a constant operand the word carries the value itself instead of an address, as with
        // R 0x85 in the last case.
        w[20] = R;
        w[21] = Z;
        return w;
    }
};

// L 3 x 5 times R 5 x 7 in each form.
TEST(Mm2Encoder, CommandWords) {
    struct Case {
        const char *name;
        Encode encode;
        Expect want;
    };
    Expect nn;
    nn.op = 4, nn.add = 1, nn.yprec = FP32, nn.lrprec = FP16;
    nn.y_rows = 3, nn.y_cols = 7, nn.r_rows = 5, nn.r_cols = 7;
    nn.Y = 0x1000, nn.L = 0x2000, nn.R = 0x3000;
    Expect nt = nn;
    // R is stored transposed, 7 x 5, while Y stays 3 x 7. The add flag copied from nn has to be
    // cleared because this form refuses accumulation.
    nt.op = 5, nt.add = 0, nt.r_rows = 7, nt.r_cols = 5, nt.yprec = BFP16, nt.lrprec = BFP16;
    Expect tt = nn;  // Y written transposed: 7 rows of 3
    // add and both precisions are still those of nn, so changing nn changes this case too.
    tt.op = 6, tt.y_rows = 7, tt.y_cols = 3, tt.r_rows = 7, tt.r_cols = 5;
    tt.lconst = 1, tt.L = 0x3c00;
    Expect zn;  // INT8 with a zero-point tensor
    zn.op = 4, zn.add = 1, zn.lsign = 1, zn.yprec = INT32, zn.lrprec = INT8;
    zn.y_rows = 3, zn.y_cols = 7, zn.r_rows = 5, zn.r_cols = 7;
    zn.Y = 0x1000, zn.L = 0x2000, zn.R = 0x3000, zn.Z = 0x3800;
    Expect zt = zn;  // TT, constant R and zero point
    zt.op = 6, zt.add = 0, zt.rsign = 1, zt.rconst = 1, zt.zconst = 1, zt.R = 0x85, zt.Z = 0xff;
    zt.y_rows = 7, zt.y_cols = 3, zt.r_rows = 7, zt.r_cols = 5;
    const std::vector<Case> cases = {
        {"float NN",
         [](cmd_id_node *n) {
             // The sizes passed are the logical 3, 5 and 7 in all five calls. The encoder derives
             // the stored shapes from the transpose flags.
             atomic_mm2_gen_cmd(0x2000, 0x3000, 0x1000, 3, 5, 7, 0, 0, 0, 0, 1, FP16, FP32, n);
         },
         nn},
        {"float NT",
         [](cmd_id_node *n) {
             atomic_mm2_gen_cmd(0x2000, 0x3000, 0x1000, 3, 5, 7, 0, 1, 0, 0, 0, BFP16, BFP16, n);
         },
         nt},
        {"float TT, constant L",
         [](cmd_id_node *n) {
             atomic_mm2_gen_cmd(0x3c00, 0x3000, 0x1000, 3, 5, 7, 1, 1, 1, 0, 1, FP16, FP32, n);
         },
         tt},
        {"int8 NN",
         [](cmd_id_node *n) {
             atomic_mm2_fix8b_gen_cmd(0x2000, 0x3000, 0x1000, 0x3800, 3, 5, 7, 0, 0, 0, 0, 0, 1,
                                      0, 1, n);
         },
         zn},
        {"int8 TT",
         [](cmd_id_node *n) {
             // Transpose flags 5 and 9 show that a non-zero value other than 1 counts as set: the
             // expected op is still 6, and neither number reaches a word.
             atomic_mm2_fix8b_gen_cmd(0x2000, 0x85, 0x1000, 0xff, 3, 5, 7, 5, 9, 0, 1, 1, 1, 1, 0,
                                      n);
         },
         zt},
    };
    // Whole vectors are compared, so the words that Expect leaves alone must match the header
    // helper's as well.
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want.words()) << c.name;
}

TEST(Mm2Encoder, AcceptedArguments) {
    // Accumulation with NN and TT.
    for (int t : {0, 1}) {
        // t feeds both transpose flags, giving NN for 0 and TT for 1. The remaining form, NT, is
        // refused with add 1.
        const auto w = bd_words_of([&](cmd_id_node *n) {
            atomic_mm2_gen_cmd(0, 0, 0, 1, 1, 1, t, t, 0, 0, 1, BFP16, FP32, n);
        });
        EXPECT_EQ(w[2] & 1, 1u);
        const auto z = bd_words_of([&](cmd_id_node *n) {
            atomic_mm2_fix8b_gen_cmd(0, 0, 0, 0, 1, 1, 1, t, t, 0, 0, 1, 0, 0, 1, n);
        });
        EXPECT_EQ(z[2] & 1, 1u);
    }
    // FP32 operands name an FP16 result without refusal (the model refuses).
    auto w = bd_words_of([](cmd_id_node *n) {
        atomic_mm2_gen_cmd(0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, FP32, FP16, n);
    });
    // After the shift Y_prec is in bits 0 to 2 and LR_prec in bits 3 to 5, so the mask 63 checks
    // both at once.
    EXPECT_EQ(w[2] >> 8 & 63, (uint32_t)(FP16 | FP32 << 3));
    // Constant L and R with LR_prec 7 never reach get_eu_num.
    w = bd_words_of([](cmd_id_node *n) {
        // As constants, 1 and 2 skip the alignment checks that would look up LR_prec. Y_prec has
        // to be valid, since the Y check still looks it up.
        atomic_mm2_gen_cmd(1, 2, 0, 1, 1, 1, 0, 0, 1, 1, 0, 7, FP32, n);
    });
    EXPECT_EQ(w[2] >> 11 & 7, 7u);
    // A zero-point tensor 16-byte aligned passes for TT.
    w = bd_words_of([](cmd_id_node *n) {
        // The same 0x10 is refused in the NN form, where the zero point needs the full INT8
        // alignment.
        atomic_mm2_fix8b_gen_cmd(0, 0, 0, 0x10, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, n);
    });
    EXPECT_EQ(w[21], 0x10u);
}

TEST(Mm2EncoderDeathTest, FloatRefusalsInOrder) {
    cmd_id_node n{};
    const char *f = "atomic_mm2_gen_cmd";
    // Arguments: L, R, Y, rows, cols, R cols, L trans, R trans, L const,
    // R const, add, LR_prec, Y_prec.
    auto g = [&](uint32_t L, uint32_t R, uint32_t Y, int rows, int lt, int rt, int lc, int rc,
                 int add, int lr, int yp) {
        // Both column counts are fixed at 1 and are not parameters of g, so a bad R_col_num needs
        // the direct call further down.
        atomic_mm2_gen_cmd(L, R, Y, rows, 1, 1, lt, rt, lc, rc, add, lr, yp, &n);
    };
    // The second fault in a row shows which check runs first. In "L lane", L 0x40000 is aligned
    // but has bit 18 set, and R 32 is misaligned; the L message proves that L is finished before
    // R. "R align" keeps L at 32 but marks it constant, which skips its address checks. The
    // precision rows pass 0 rows, so the precision pair is judged before the sizes. Reordering the
    // encoder's checks breaks such rows even if the calls are still refused.
    qk_test::expect_refusals(kPath, {
        {"L align", [&] { g(32, 0, 0, 1, 0, 0, 0, 0, 0, FP16, FP32); }, f,
         "L_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0"},
        {"L lane", [&] { g(0x40000, 32, 0, 1, 0, 0, 0, 0, 0, FP16, FP32); }, f,
         "L_addr >> 18 == 0"},
        {"R align", [&] { g(32, 32, 0, 1, 0, 0, 1, 0, 0, FP16, FP32); }, f,
         "R_addr % (get_eu_num(LR_prec) * get_bytesize(LR_prec)) == 0"},
        {"R lane", [&] { g(0, 0x40000, 32, 1, 0, 0, 0, 0, 0, FP16, FP32); }, f,
         "R_addr >> 18 == 0"},
        {"Y align", [&] { g(0, 0, 32, 1, 0, 0, 0, 0, 0, FP16, FP32); }, f,
         "Y_addr % (get_eu_num(Y_prec) * get_bytesize(Y_prec)) == 0"},
        {"Y lane", [&] { g(0, 0, 0x40000, 1, 1, 0, 0, 0, 0, FP16, FP32); }, f,
         "Y_addr / (1<<18) == 0"},
        {"L alone transposed", [&] { g(0, 0, 0, 0, 1, 0, 0, 0, 0, FP16, BFP16); }, f,
         "!is_L_trans"},
        {"FP16 to BF16", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 0, FP16, BFP16); }, f,
         "Y_prec == FP16 || Y_prec == FP32"},
        {"BF16 to FP16", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 0, BFP16, FP16); }, f,
         "Y_prec == BFP16 || Y_prec == FP32"},
        {"L const", [&] { g(0, 0, 0, 0, 0, 0, 2, 2, 0, FP16, FP32); }, f,
         "is_L_const < (1 << 1) && is_L_const >= 0"},
        {"R const", [&] { g(0, 0, 0, 0, 0, 0, 0, 2, 0, FP16, FP32); }, f,
         "is_R_const < (1 << 1) && is_R_const >= 0"},
        {"rows", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 2, FP16, FP32); }, f,
         "L_row_num < (1 << 16) && L_row_num > 0"},
        {"add", [&] { g(0, 0, 0, 1, 0, 0, 0, 0, 2, FP16, FP32); }, f,
         "add_result < (1 << 1) && add_result >= 0"},
        {"accumulate NT", [&] { g(0, 0, 0, 1, 0, 1, 0, 0, 1, FP16, FP32); }, f,
         "mm_op != MM_NT"},
    });
    // 65536 is the first value too large for a 16-bit size field; 65535 would still be in range.
    EXPECT_EXIT(QK_DEATH(atomic_mm2_gen_cmd(0, 0, 0, 1, 1, 65536, 0, 0, 0, 0, 0, FP16, FP32, &n)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, f, "[0-9]+", "R_col_num < (1 << 16) && R_col_num > 0",
                                   "none."));
    // With L and R constant, the Y alignment check is the first to meet PREC 7, so the failure is
    // reported from get_eu_num and not from the encoder.
    EXPECT_EXIT(QK_DEATH(g(1, 2, 0, 1, 0, 0, 1, 1, 0, 7, 7)), testing::ExitedWithCode(255),
                qk_test::assert_re(kBaseDef, "get_eu_num", "70", "0", "ERROR PREC=7!"));
}

TEST(Mm2EncoderDeathTest, Int8RefusalsInOrder) {
    cmd_id_node n{};
    const char *f = "atomic_mm2_fix8b_gen_cmd";
    // Arguments: L, R, Y, zp, rows, cols, R cols, L trans, R trans, L const,
    // R const, zp const, L sign, R sign, add.
    auto g = [&](uint32_t L, uint32_t R, uint32_t Y, uint32_t Z, int lt, int rt, int lc, int rc,
                 int zc, int ls, int rs, int add) {
        // The three sizes stay at 1 here, so the size refusal is tested by a direct call below.
        atomic_mm2_fix8b_gen_cmd(L, R, Y, Z, 1, 1, 1, lt, rt, lc, rc, zc, ls, rs, add, &n);
    };
    // Zero point alignment depends on the form: NN refuses 0x10, while in TT 0x40010 passes the
    // 16-byte rule and stops at the lane check. "Y align" reuses 0x40010 with a constant zero
    // point, which skips both of those checks and leaves Y 32 to be reported. "zp const" also sets
    // L const to 2, which shows that the zero point flag is checked first.
    qk_test::expect_refusals(kPath, {
        {"L align", [&] { g(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0); }, f,
         "L_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0"},
        {"L lane", [&] { g(0x40000, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0); }, f, "L_addr >> 18 == 0"},
        {"R align", [&] { g(1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0); }, f,
         "R_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0"},
        {"R lane", [&] { g(0, 0x40000, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0); }, f, "R_addr >> 18 == 0"},
        {"zp align NN", [&] { g(0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0); }, f,
         "zp_addr % (get_eu_num(INT8) * get_bytesize(INT8)) == 0"},
        {"zp lane TT", [&] { g(0, 0, 0, 0x40010, 1, 1, 0, 0, 0, 0, 0, 0); }, f,
         "zp_addr >> 18 == 0"},
        {"Y align", [&] { g(0, 0, 32, 0x40010, 0, 0, 0, 0, 1, 0, 0, 0); }, f,
         "Y_addr % (get_eu_num(INT32) * get_bytesize(INT32)) == 0"},
        {"Y lane", [&] { g(0, 0, 0x40000, 0, 0, 0, 0, 0, 1, 0, 0, 0); }, f, "Y_addr >> 18 == 0"},
        {"L alone transposed", [&] { g(0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0); }, f, "!is_L_trans"},
        {"L sign", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 0); }, f,
         "L_sign < (1 << 1) && L_sign >= 0"},
        {"R sign", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0); }, f,
         "R_sign < (1 << 1) && R_sign >= 0"},
        {"zp const", [&] { g(0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0); }, f,
         "is_zp_const < (1 << 1) && is_zp_const >= 0"},
        {"L const", [&] { g(0, 0, 0, 0, 0, 0, 2, 2, 1, 0, 0, 0); }, f,
         "is_L_const < (1 << 1) && is_L_const >= 0"},
        {"R const", [&] { g(0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0); }, f,
         "is_R_const < (1 << 1) && is_R_const >= 0"},
        {"add", [&] { g(0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2); }, f,
         "add_result < (1 << 1) && add_result >= 0"},
        {"accumulate NT", [&] { g(0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1); }, f, "add_result == 0"},
    });
    // Tests the lower bound: 0 columns are refused, so sizes run from 1 to 65535.
    EXPECT_EXIT(QK_DEATH(atomic_mm2_fix8b_gen_cmd(0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, &n)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, f, "[0-9]+", "L_col_num < (1 << 16) && L_col_num > 0",
                                   "none."));
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_mm2_gen_cmd_test
