// Scatter-gather encoders: their command words as the recorder receives them
// with the model switched off, their refusals and the bank-conflict check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_sg_gen_cmd.h"
#include "atomic_sgl_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_sg_gen_cmd_test {

namespace {

// The gather, scatter and select encoders report from two different sources, so a refusal row has
// to name the right path as well as the function.
constexpr const char *kSgPath = "qet9k/firmware_base/src/atomic/atomic_sg_gen_cmd";
constexpr const char *kSglPath = "qet9k/firmware_base/src/atomic/atomic_sgl_gen_cmd";

using Encode = std::function<void(cmd_id_node *)>;

// The 32 words of the command an encoder builds, with BD id 9 and GDMA id
// 0x1234 in the node.
std::vector<uint32_t> words_of(const Encode &encode) {
    // Declared first, so it is destroyed last, after the recording, and spans the switch changes
    // that follow.
    qk_test::SwitchGuard guard;
    // With the model forbidden and storing allowed, the encoder's command words reach the recorder
    // without the operation being carried out.
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.bd_group[0] = 8;
    // The node starts at BD id 8 and the encoder advances it before writing, which is why the
    // expected header carries 9. The GDMA id 0x1234 is wider than 11 bits, so both parts of its
    // split across words 0 and 1 are exercised.
    rec.node = {8, 0x1234, 0, 0};
    encode(&rec.node);
    // An id of exactly 9 also shows that one command was issued and no more.
    EXPECT_EQ(rec.node.bd_cmd_id, 9u);
    return rec.bd_words;
}

// Expected words from the field table: words 0 and 1 the header, word 2 the
// precisions (bits 8, 11, 14), the fill flag (bit 22) and A's layout (bit 26),
// word 3 the limit flag (bit 30), words 6 and 7 the lane mask, 8 to 13 the
// shapes of R, A, B, 18 to 21 the R, A, B addresses and the fill value,
// word 30 the count address, word 31 kw and kh.
struct Expect {
    // Everything defaults to 0, so a row lists just its non-zero fields. Rows that leave out pr or
    // pa for INT8 data rely on INT8 being encoded as 0.
    uint32_t op = 0, pr = 0, pa = 0, pb = 0, fill = 0, amode = 0, limit = 0;
    // Shapes are in N, C, H, W order. Dimensions left at 0 are expected to be 0 in the command
    // too, as for the height of B.
    uint32_t R[4] = {}, A[4] = {}, B[4] = {};
    uint32_t r_addr = 0, a_addr = 0, b_addr = 0, value = 0, count = 0, kw = 0, kh = 0;
    std::vector<uint32_t> words() const {
        std::vector<uint32_t> w(32, 0);
        // The low 11 bits of the GDMA id go to the top of word 0: 0x1234 & 0x7ff is 0x234, and
        // together with BD id 9 the word becomes 0x46800012.
        w[0] = 9u << 1 | (0x1234u & 0x7ff) << 21;
        // The remaining bits of the GDMA id, 0x1234 >> 11 = 2, open word 1. The 6 at bit 9 is the
        // same for these commands, while op at bit 13 selects the operation. With op 0 the word is
        // 0x00800c02.
        w[1] = 0x1234u >> 11 | 6u << 9 | op << 13 | 1u << 23;
        w[2] = pr << 8 | pa << 11 | pb << 14 | fill << 22 | amode << 26;
        w[3] = limit << 30;
        w[6] = w[7] = 0xffffffffu;
        for (int i = 0; i < 2; i++) {
            // Two dimensions share a word, the earlier one in the low half. An R of 2, 70, 1, 29
            // becomes 0x00460002 in word 8 and 0x001d0001 in word 9.
            w[8 + i] = R[2 * i] | R[2 * i + 1] << 16;
            w[10 + i] = A[2 * i] | A[2 * i + 1] << 16;
            w[12 + i] = B[2 * i] | B[2 * i + 1] << 16;
        }
        w[18] = r_addr;
        w[19] = a_addr;
        w[20] = b_addr;
        w[21] = value;
        w[30] = count;
        // The width sits in the low half: kw 4 with kh 3 gives 0x00030004. Rows without a
        // rectangle leave the word 0.
        w[31] = kw | kh << 16;
        return w;
    }
};

constexpr uint32_t L1 = 1u << 18;  // lane 1

TEST(SgEncoder, CommandWords) {
    struct Case {
        const char *name;
        Encode encode;
        Expect want;
    };
    // Lets a row build its Expect by assigning named fields to a fresh zeroed object, since
    // positional initialisers over this many fields would be hard to read.
    auto exp = [](std::function<void(Expect &)> f) {
        Expect e;
        f(e);
        return e;
    };
    const Case cases[] = {
        {"per-lane gather: index count = R w",
         [](cmd_id_node *n) {
             // A and R are in lane 1 while the index stays in lane 0, as the encoder requires. The
             // 29 indices are laid out one per channel, so B's shape has C 29 and W 1, with the
             // count taken from R's width.
             atomic_pl_sgd1_gen_cmd(L1 + 0x100, 0x40, L1 + 0x2000, 37, 2, 70, 29, 1, 0xdeadbeef, 1,
                                    INT16, FP32, PL_gather_d1coor, n);
         },
         exp([](Expect &e) {
             e.op = 0, e.pr = e.pa = FP32, e.pb = INT16, e.fill = 1, e.limit = 1;
             e.R[0] = 2, e.R[1] = 70, e.R[2] = 1, e.R[3] = 29;
             e.A[2] = 1, e.A[3] = 37, e.B[1] = 29, e.B[3] = 1;
             e.r_addr = L1 + 0x2000, e.a_addr = L1 + 0x100, e.b_addr = 0x40, e.value = 0xdeadbeef;
         })},
        {"per-lane scatter: index count = A w, no fill value",
         [](cmd_id_node *n) {
             // The fill value 0xdeadbeef is passed with the fill flag off, and word 21 must still
             // be 0. For a scatter the index count follows the source, so B has C 37 rather than
             // 29.
             atomic_pl_sgd1_gen_cmd(0x100, 0x40, 0x2000, 37, 1, 3, 29, 0, 0xdeadbeef, 0, INT8,
                                    INT8, PL_scatter_d1coor, n);
         },
         exp([](Expect &e) {
             e.op = 3, e.pb = INT8;
             e.R[0] = 1, e.R[1] = 3, e.R[2] = 1, e.R[3] = 29;
             e.A[2] = 1, e.A[3] = 37, e.B[1] = 37, e.B[3] = 1;
             e.r_addr = 0x2000, e.a_addr = 0x100, e.b_addr = 0x40;
         })},
        {"coordinate gather",
         [](cmd_id_node *n) {
             // A's height and width, 5 and 7, are real dimensions here. The index precision is not
             // an argument: INT16 is expected even though the data is FP16.
             atomic_pl_sgd2_gen_cmd(0x100, 0x40, 0x2000, 5, 7, 2, 8, 1, 15, 1, 7, 0, FP16,
                                    PL_gather_d2coor, n);
         },
         exp([](Expect &e) {
             e.op = 1, e.pr = e.pa = FP16, e.pb = INT16, e.fill = 1, e.value = 7;
             e.R[0] = 2, e.R[1] = 8, e.R[2] = 1, e.R[3] = 15;
             e.A[2] = 5, e.A[3] = 7, e.B[1] = 15, e.B[3] = 1;
             e.r_addr = 0x2000, e.a_addr = 0x100, e.b_addr = 0x40;
         })},
        {"rectangle gather",
         [](cmd_id_node *n) {
             // The arguments give the rectangle's height 3 before its width 4, the opposite of
             // their order in word 31. The value 9 is dropped because the fill flag is 0.
             atomic_pl_gather_rec_gen_cmd(0x100, 0x40, 0x2000, 2, 8, 5, 7, 6, 3, 4, 0, 9, 1, INT8,
                                          n);
         },
         exp([](Expect &e) {
             e.op = 2, e.pb = INT16, e.limit = 1;
             e.R[0] = 2, e.R[1] = 8, e.R[2] = 1, e.R[3] = 6;
             e.A[2] = 5, e.A[3] = 7, e.B[1] = 6, e.B[3] = 1;
             e.r_addr = 0x2000, e.a_addr = 0x100, e.b_addr = 0x40, e.kw = 4, e.kh = 3;
         })},
        {"batch-broadcast scatter, channel stride zero",
         [](cmd_id_node *n) {
             // The stride flag 1 gives layout 4 for A, whereas the gather rows that pass 0 expect
             // layout 3. In this scatter the index keeps R's 3 channels and takes A's width of 40.
             atomic_pes_sg_d1hzd_gen_cmd(L1, L1 + 0x8000, L1 + 0x10000, 40, 2, 3, 30, 1, 0, 5, 1,
                                         INT8, BFP16, PE_S_scatter_hzd, n);
         },
         exp([](Expect &e) {
             e.op = 14, e.pr = e.pa = BFP16, e.pb = INT8, e.amode = 4, e.limit = 1;
             e.R[0] = 2, e.R[1] = 3, e.R[2] = 1, e.R[3] = 30;
             e.A[2] = 1, e.A[3] = 40, e.B[1] = 3, e.B[3] = 40;
             e.r_addr = L1 + 0x10000, e.a_addr = L1, e.b_addr = L1 + 0x8000;
         })},
        {"4-bank gather",
         [](cmd_id_node *n) {
             // The operands lie in fixed regions of a lane: B from 0, R from a quarter (0x10000)
             // and A from half (0x20000). B's address of 0 is simply left at its default in the
             // expectation.
             atomic_pem_gather_d1_gen_cmd(0x20000, 0x0, 0x10000, 3, 20, 6, 1, 0x11, 1, 0, INT16,
                                          FP32, n);
         },
         exp([](Expect &e) {
             e.op = 7, e.pr = e.pa = FP32, e.pb = INT16, e.fill = 1, e.limit = 1, e.amode = 3;
             e.R[0] = 1, e.R[1] = 3, e.R[2] = 1, e.R[3] = 6;
             e.A[2] = 1, e.A[3] = 20, e.B[1] = 3, e.B[3] = 6;
             e.r_addr = 0x10000, e.a_addr = 0x20000, e.value = 0x11;
         })},
        {"mask select",
         [](cmd_id_node *n) {
             // The mask travels as operand B, with R's channel count and A's width, and its
             // precision INT32 is independent of the INT8 data. Word 30 carries the address for
             // the counts. Unlike in the gathers, flag 0 leaves A's layout at 0.
             atomic_pes_mask_sel_gen_cmd(0x0, 0x8000, 0x10000, 0x20000, 33, 2, 5, 0, INT32, INT8,
                                         PE_S_mask_selhzd, n);
         },
         exp([](Expect &e) {
             e.op = 15, e.pb = INT32;
             e.R[0] = 2, e.R[1] = 5, e.R[2] = 1, e.R[3] = 33;
             e.A[2] = 1, e.A[3] = 33, e.B[1] = 5, e.B[3] = 33;
             e.r_addr = 0x10000, e.b_addr = 0x8000, e.count = 0x20000;
         })},
        {"non-zero",
         [](cmd_id_node *n) {
             // There is no operand B, so its shape, precision and address stay 0. Source and
             // result precision are separate arguments, hence INT16 in pa and INT32 in pr.
             atomic_pes_nonzero_gen_cmd(0x0, 0x10000, 0x20000, 2, 5, 33, INT16, INT32,
                                        PE_S_nonzero_hzd, n);
         },
         exp([](Expect &e) {
             e.op = 16, e.pr = INT32, e.pa = INT16;
             e.R[0] = 2, e.R[1] = 5, e.R[2] = 1, e.R[3] = 33;
             e.A[2] = 1, e.A[3] = 33;
             e.r_addr = 0x10000, e.count = 0x20000;
         })},
        {"counting scatter: A twice, INT16 twice",
         [](cmd_id_node *n) {
             // One address serves as both A and R, so words 18 and 19 are equal and the shapes of
             // the two share a width of 33. Data precision is fixed at INT16; the INT8 argument
             // describes the index, whose width is 12.
             atomic_pes_scatter_ppd1_gen_cmd(0x1000, 0x2000, 2, 5, 33, 12, 1, INT8, n);
         },
         exp([](Expect &e) {
             e.op = 10, e.pr = e.pa = INT16, e.pb = INT8, e.limit = 1;
             e.R[0] = 2, e.R[1] = 5, e.R[2] = 1, e.R[3] = 33;
             e.A[2] = 1, e.A[3] = 33, e.B[1] = 5, e.B[3] = 12;
             e.r_addr = 0x1000, e.a_addr = 0x1000, e.b_addr = 0x2000;
         })},
        {"line gather",
         [](cmd_id_node *n) {
             // Lines are picked along the height, so A contributes its 9 rows and nothing else to
             // the shapes. B's shape and A's precision stay 0 even though the data is FP32, which
             // then appears in pr alone.
             atomic_sgl_gen_cmd(0x0, 0x8000, 0x10000, 9, 2, 5, 4, 17, 0, 1, 0xabc, 1, INT16,
                                FP32, PE_S_gather_line, n);
         },
         exp([](Expect &e) {
             e.op = 17, e.pr = FP32, e.pb = INT16, e.fill = 1, e.limit = 1, e.amode = 3;
             e.R[0] = 2, e.R[1] = 5, e.R[2] = 4, e.R[3] = 17, e.A[2] = 9;
             e.r_addr = 0x10000, e.b_addr = 0x8000, e.value = 0xabc;
         })},
        {"mask select by lines (through gen)",
         [](cmd_id_node *n) {
             // R's height is left at 0. The count address 0x20002 is aligned to 2 bytes, which
             // this encoder accepts, although mask select by elements demands 64.
             atomic_mask_seline_gen_cmd(0x0, 0x8000, 0x10000, 0x20002, 9, 17, 2, 5, 1, INT32,
                                        INT16, n);
         },
         exp([](Expect &e) {
             e.op = 19, e.pr = INT16, e.pb = INT32, e.amode = 4;
             e.R[0] = 2, e.R[1] = 5, e.R[3] = 17, e.A[2] = 9;
             e.r_addr = 0x10000, e.b_addr = 0x8000, e.count = 0x20002;
         })},
    };
    // Compares the full 32 words, so a stray bit outside the listed fields fails the row as well.
    for (const Case &c : cases) EXPECT_EQ(words_of(c.encode), c.want.words()) << c.name;
}

// Accepts any line number, so edits that merely move an assertion leave the rows valid; path,
// function, expression and the "none." text still have to match.
std::string sg_re(const char *path, const std::string &func, const std::string &expr) {
    return qk_test::assert_re(path, func, "[0-9]+", expr, "none.");
}

TEST(SgEncoderDeathTest, Refusals) {
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *path, *func, *expr;
    };
    // The lambdas capture this node by reference. Death tests run the call in a child process, so
    // an id advanced there does not carry over to later rows.
    cmd_id_node n{};
    const Case cases[] = {
        {"index in lane 1",
         [&] {
             atomic_pl_sgd1_gen_cmd(0, L1, 0x100, 4, 1, 1, 4, 0, 0, 0, INT8, INT8,
                                    PL_gather_d1coor, &n);
         },
         kSgPath, "atomic_pl_sgd1_gen_cmd", "tensorB_addr >> 18 == 0"},
        {"per-lane scatter with fill",
         [&] {
             atomic_pl_sgd1_gen_cmd(0, 0x40, 0x100, 4, 1, 1, 4, 1, 0, 0, INT8, INT8,
                                    PL_scatter_d1coor, &n);
         },
         kSgPath, "atomic_pl_sgd1_gen_cmd", "if_fill_const == 0"},
        {"per-lane index precision",
         [&] {
             atomic_pl_sgd1_gen_cmd(0, 0x40, 0x100, 4, 1, 1, 4, 0, 0, 0, INT32, INT8,
                                    PL_gather_d1coor, &n);
         },
         kSgPath, "atomic_pl_sgd1_gen_cmd", "B_prec == INT8 || B_prec == INT16"},
        {"coordinate gather two rows high, before alignment",
         [&] {
             // The addresses of 1 are misaligned too, so the height being named proves that it is
             // checked before alignment.
             atomic_pl_sgd2_gen_cmd(1, 1, 1, 2, 2, 1, 1, 2, 4, 0, 0, 0, INT8, PL_gather_d2coor,
                                    &n);
         },
         kSgPath, "atomic_pl_sgd2_gen_cmd", "tensorR_h == 1"},
        {"coordinate scatter with fill",
         [&] {
             atomic_pl_sgd2_gen_cmd(0, 0x40, 0x80, 1, 4, 1, 1, 2, 2, 1, 0, 0, INT8,
                                    PL_scatter_d2coor, &n);
         },
         kSgPath, "atomic_pl_sgd2_gen_cmd", "if_fill_const == 0"},
        {"rectangle of height 0",
         [&] { atomic_pl_gather_rec_gen_cmd(0, 0x40, 0x80, 1, 1, 2, 2, 1, 0, 1, 0, 0, 0, INT8, &n); },
         kSgPath, "atomic_pl_gather_rec_gen_cmd", "kh < (1 << 16) && kh > 0"},
        {"batch-broadcast scatter with fill",
         [&] {
             atomic_pes_sg_d1hzd_gen_cmd(0, 0x4000, 0x8000, 4, 1, 1, 4, 0, 1, 0, 0, INT8, INT8,
                                         PE_S_scatter_hzd, &n);
         },
         kSgPath, "atomic_pes_sg_d1hzd_gen_cmd", "if_fill_const == 0"},
        {"batch-broadcast lanes",
         [&] {
             atomic_pes_sg_d1hzd_gen_cmd(0, L1, 0x8000, 4, 1, 1, 4, 0, 0, 0, 0, INT8, INT8,
                                         PE_S_gather_hzd, &n);
         },
         kSgPath, "atomic_pes_sg_d1hzd_gen_cmd", "tensorA_addr >> 18 == tensorB_addr >> 18"},
        {"batch-broadcast code",
         [&] {
             // Code 7 is the operation the 4-bank gather emits, so a valid number from the same
             // family is still refused when it belongs to another encoder.
             atomic_pes_sg_d1hzd_gen_cmd(0, 0x4000, 0x8000, 4, 1, 1, 4, 0, 0, 0, 0, INT8, INT8, 7,
                                         &n);
         },
         kSgPath, "atomic_pes_sg_d1hzd_gen_cmd",
         "op == PE_S_gather_d1coor || op == PE_S_gather_hzd || op == PE_S_scatter_d1coor || "
         "op == PE_S_scatter_hzd"},
        {"4-bank index ending at a quarter",
         [&] {
             // 32 INT16 indices take 64 bytes, so B ends exactly at 0x10000, a quarter of the 256
             // KiB lane. The bound uses a strict less-than, so touching it is already a refusal.
             atomic_pem_gather_d1_gen_cmd(0x20000, 0x10000 - 64, 0x10000, 1, 16, 32, 0, 0, 0, 0,
                                          INT16, FP32, &n);
         },
         kSgPath, "atomic_pem_gather_d1_gen_cmd",
         "B_offset >= 0 && (B_offset + B_size) < (1<<18) / 4"},
        {"4-bank source below half",
         [&] {
             // 0x1ffc0 is one 64-byte step below half of the lane: correctly aligned, so it is the
             // region check that refuses it.
             atomic_pem_gather_d1_gen_cmd(0x1ffc0, 0x0, 0x10000, 1, 16, 32, 0, 0, 0, 0, INT16,
                                          FP32, &n);
         },
         kSgPath, "atomic_pem_gather_d1_gen_cmd",
         "(A_offset >= (1<<18) / 2) && (A_offset + A_size) < ((1<<18) * 5 / 8)"},
        {"mask select count alignment",
         [&] {
             // 0xc002 is 2 past a multiple of 64, and the count address must be a multiple of 16 *
             // 4 bytes here.
             atomic_pes_mask_sel_gen_cmd(0, 0x4000, 0x8000, 0xc002, 4, 1, 1, 0, INT8, INT8,
                                         PE_S_mask_selhzd, &n);
         },
         kSgPath, "atomic_pes_mask_sel_gen_cmd",
         "mask_num_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"non-zero of fp32",
         [&] {
             atomic_pes_nonzero_gen_cmd(0, 0x4000, 0x8000, 1, 1, 4, FP32, INT16, PE_S_nonzero_hzd,
                                        &n);
         },
         kSgPath, "atomic_pes_nonzero_gen_cmd", "A_prec == INT8 || A_prec == INT16 || A_prec == INT32"},
        {"counting scatter width",
         [&] { atomic_pes_scatter_ppd1_gen_cmd(0, 0x40, 1, 1, 4, 0x10000, 0, INT8, &n); },
         kSgPath, "atomic_pes_scatter_ppd1_gen_cmd", "tensorB_w < (1 << 16) && tensorB_w > 0"},
        {"line scatter with fill",
         [&] {
             atomic_sgl_gen_cmd(0, 0x40, 0x80, 2, 1, 1, 2, 4, 0, 1, 0, 0, INT8, INT8,
                                PE_S_scatter_line, &n);
         },
         kSglPath, "atomic_sgl_gen_cmd", "if_fill_const == 0"},
        {"line index precision",
         [&] {
             atomic_sgl_gen_cmd(0, 0x40, 0x80, 2, 1, 1, 2, 4, 0, 0, 0, 0, INT32, INT8,
                                PE_S_gather_line, &n);
         },
         kSglPath, "atomic_sgl_gen_cmd", "B_prec == INT8 || B_prec == INT16"},
        {"mask line count alignment",
         [&] { atomic_mask_seline_gen_cmd(0, 0x40, 0x80, 0xc1, 2, 4, 1, 1, 0, INT8, INT8, &n); },
         kSglPath, "atomic_mask_seline_gen_cmd", "mask_num_addr % get_bytesize(INT16) == 0"},
    };
    // A refusal must end the process with status 255 and print the matching report; another exit
    // status or another assertion's text fails the row.
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255), sg_re(c.path, c.func, c.expr))
            << c.name;
}

// The same calls as gathers are encoded with the fill value.
TEST(SgEncoder, GathersCarryTheFillValue) {
    // These are the arguments of two scatter refusals above with a gather code and a non-zero
    // value in their place, so the operation code alone decides whether the fill flag is allowed.
    const std::vector<uint32_t> w1 = words_of([](cmd_id_node *n) {
        atomic_pl_sgd1_gen_cmd(0, 0x40, 0x100, 4, 1, 1, 4, 1, 0x77, 0, INT8, INT8,
                               PL_gather_d1coor, n);
    });
    const std::vector<uint32_t> w2 = words_of([](cmd_id_node *n) {
        atomic_pes_sg_d1hzd_gen_cmd(0, 0x4000, 0x8000, 4, 1, 1, 4, 0, 1, 0x88, 0, INT8, INT8,
                                    PE_S_gather_hzd, n);
    });
    // The size is asserted first because indexing word 21 of a shorter vector would be undefined
    // behaviour.
    ASSERT_EQ(w1.size(), 32u);
    ASSERT_EQ(w2.size(), 32u);
    EXPECT_EQ(w1[21], 0x77u);
    EXPECT_EQ(w2[21], 0x88u);
}

// A at 0 (FP32, 4097 wide: banks 0 and 1), B from 0x4000 (bank 1), R at
// 0x10000, the counts at 0x20000.
void mask_sel_bank_case(int op, cmd_id_node *n) {
    // A takes 4097 * 4 = 16388 bytes, four more than the 16384 of one bank, so its last element
    // falls into bank 1 where B begins. At 4096 elements the two would not share a bank.
    atomic_pes_mask_sel_gen_cmd(0x0, 0x4000, 0x10000, 0x20000, 4097, 1, 1, 0, INT8, FP32, op, n);
}

TEST(SgEncoderDeathTest, BankConflictUnderTheSwitch) {
    // After the two offsets the report pairs A's first bank with B's first bank, 0 vs. 1, and then
    // A's last bank with it, 1 vs. 1. The second pair is the conflict. The frame count is left
    // open from 1 to 10 because it depends on the call depth.
    const std::string re = "^" +
                           qk_test::re_escape(std::string("ASSERT_FS ") + kSgPath +
                                              ": assert_diff_bank: ") +
                           "[0-9]+" + qk_test::re_escape(": begin != next && end != next\n") +
                           qk_test::re_escape(
                               "ASSERT info: bank confilict: addr: 0 vs. 16384, 0 vs. 1, 1 vs. 1\n\n") +
                           "Obtained ([1-9]|10) stack frames\\.\n";
    EXPECT_EXIT(QK_DEATH({
                    cmd_id_node n{};
                    mask_sel_bank_case(PE_S_mask_select, &n);
                }),
                testing::ExitedWithCode(255), re);
}

TEST(SgEncoder, BankCheckOffOrHazardCodeEncodes) {
    // Switch off: no report, the command is issued.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(words_of([](cmd_id_node *n) { mask_sel_bank_case(PE_S_mask_select, n); }).size(), 32u);
    // The check has to be on again before the next call; otherwise code 15 passing would show just
    // that the check was off, not that this code is exempt.
    allow_atomic_cmodel_assert();
    // Code 15 is never checked.
    EXPECT_EQ(words_of([](cmd_id_node *n) { mask_sel_bank_case(PE_S_mask_selhzd, n); }).size(), 32u);
}

TEST(SgEncoderDeathTest, BankWalk) {
    struct Case {
        const char *name;
        std::vector<uint32_t> addr;
        std::vector<dim4> shape;
        bool conflict;
        std::string info;
    };
    // In "strictly inside" the first tensor spans 12288 * 4 = 49152 bytes, banks 0 to 2; the next
    // starts in bank 1, which equals neither end. In "sorted first" the tensor at 0x4000 runs to
    // 0x8004, so it covers banks 1 and 2, and the other starts at 0x7fc0 in bank 1. That is a
    // match on the first bank, and the report lists the lower offset first.
    const Case cases[] = {
        // Equal offsets keep the caller's order; the later one's first bank
        // equals the earlier one's first bank.
        {"same offset", {0x8000, 0x8000}, {{1, 1, 1, 16}, {1, 1, 1, 16}}, true,
         "bank confilict: addr: 32768 vs. 32768, 2 vs. 2, 2 vs. 2\n"},
        {"separate banks", {0x0, 0x4000, 0x8000}, {{1, 1, 1, 16}, {1, 1, 1, 16}, {1, 1, 1, 16}},
         false, ""},
        // The second tensor starts inside the first's range (bank 1 of 0..2):
        // not reported.
        {"strictly inside", {0x0, 0x4000}, {{1, 1, 1, 12288}, {1, 1, 1, 16}}, false, ""},
        // Sorted by offset: the one at 0x4000 ends in bank 1 where the other starts.
        {"sorted first", {0x8000 - 64, 0x4000}, {{1, 1, 1, 16}, {1, 1, 1, 4097}}, true,
         "bank confilict: addr: 16384 vs. 32704, 1 vs. 1, 2 vs. 1\n"},
    };
    for (const Case &c : cases) {
        // One entry per tensor, since assert_diff_bank receives bare pointers and a count. With
        // FP32 throughout, a width of 16 is 64 bytes.
        const std::vector<int> aligned(c.addr.size(), 1), precs(c.addr.size(), FP32);
        auto call = [&] {
            assert_diff_bank(c.addr.data(), c.shape.data(), aligned.data(), precs.data(),
                             (int)c.addr.size());
        };
        // Cases without a conflict run in the test process itself: returning is the expected
        // result, and a report would end the whole run.
        if (!c.conflict) {
            call();
            continue;
        }
        // The info already ends in a newline, and the extra one accounts for the blank line
        // printed before the stack frames.
        const std::string re = "^" +
                               qk_test::re_escape(std::string("ASSERT_FS ") + kSgPath +
                                                  ": assert_diff_bank: ") +
                               "[0-9]+" + qk_test::re_escape(": begin != next && end != next\n") +
                               qk_test::re_escape("ASSERT info: " + c.info + "\n") +
                               "Obtained ([1-9]|10) stack frames\\.\n";
        EXPECT_EXIT(QK_DEATH(call()), testing::ExitedWithCode(255), re) << c.name;
    }
}

// 4-bank bounds are strict: B ending exactly at 0x10000 is refused (above),
// R starting there is accepted.
TEST(SgEncoder, FourBankRegionStartsAtTheirBounds) {
    // 32 INT8 indices starting 128 bytes below 0x10000 end short of the quarter, so the strict
    // bound holds for B while R begins exactly on it.
    const std::vector<uint32_t> w = words_of([](cmd_id_node *n) {
        atomic_pem_gather_d1_gen_cmd(0x20000, 0x10000 - 128, 0x10000, 1, 16, 32, 0, 0, 0, 1,
                                     INT8, FP32, n);
    });
    ASSERT_EQ(w.size(), 32u);
    EXPECT_EQ(w[18], 0x10000u);
    // The layout field is three bits from bit 26; the last flag being 1 selects 4.
    EXPECT_EQ(w[2] >> 26 & 7, 4u);  // channel stride zero
}

// With neither the model nor storing enabled the encoder must still count the command, or ids
// handed out later would differ between modes. The BD id goes from 5 to 6 and the GDMA id stays at
// 7, because this is a BD command.
TEST(SgEncoder, MaskSelectByLinesWithBothSwitchesOffOnlyAdvancesTheId) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    forbid_store_cmd();
    cmd_id_node n{5, 7, 0, 0};
    atomic_mask_seline_gen_cmd(0x0, 0x8000, 0x10000, 0x20002, 9, 17, 2, 5, 1, INT32, INT16, &n);
    EXPECT_EQ(n.bd_cmd_id, 6u);
    EXPECT_EQ(n.gdma_cmd_id, 7u);
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_sg_gen_cmd_test
