// Arithmetic encoders: their command words as the recorder receives them with
// the model switched off, and their refusals.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_tensor_arithmetic_gen_cmd_test {

namespace {

constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd";

using Encode = std::function<void(cmd_id_node *)>;

// The 32 words of the command an encoder builds, with BD id 9 and GDMA id
// 0x1234 in the node.
std::vector<uint32_t> words_of(const Encode &encode) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.bd_group[0] = 8;  // eight commands of this group came before
    rec.node = {8, 0x1234, 0, 0};
    encode(&rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 9u);
    return rec.bd_words;
}

// Expected words, written from the field table: word 0 and 1 the header,
// word 2 signs, precisions, constant flags and stride modes, words 6 and 7 the
// lane mask, 8 and 9 the shape, 14 to 16 the N and C stride fields of R, A,
// B, 17 the mode word, 18 to 21 the addresses, 22 to 27 the H and W stride
// words of R, A, B.
struct Expect {
    uint32_t op = 0, opd = 0;
    uint32_t sa = 0, sb = 0, sc = 0, pr = 0, pa = 0, pb = 0, pc = 0;
    uint32_t ca = 0, cb = 0, cc = 0, mr = 0, ma = 0, mb = 0;
    uint32_t N = 1, C = 1, H = 1, W = 1;
    uint32_t mode = 0, R = 0, A = 0, B = 0, Cw = 0;
    uint32_t sr[4] = {}, sa4[4] = {}, sb4[4] = {};
    std::vector<uint32_t> words() const {
        std::vector<uint32_t> w(32, 0);
        w[0] = 9u << 1 | (0x1234u & 0x7ff) << 21;
        w[1] = 0x1234u >> 11 | 3u << 9 | op << 13 | opd << 19 | 1u << 23;
        w[2] = sa << 5 | sb << 6 | sc << 7 | pr << 8 | pa << 11 | pb << 14 | pc << 17 | ca << 20 |
               cb << 21 | cc << 22 | mr << 23 | ma << 26 | mb << 29;
        w[6] = w[7] = 0xffffffffu;
        w[8] = N | C << 16;
        w[9] = H | W << 16;
        auto nc = [](const uint32_t *s) { return (s[0] & 0xffff) | (s[1] & 0xffff) << 16; };
        auto hw = [](uint32_t main, uint32_t high) { return (main & 0x3ffff) | (high & 0x30000) << 2; };
        w[14] = nc(sr);
        w[15] = nc(sa4);
        w[16] = nc(sb4);
        w[17] = mode;
        w[18] = R;
        w[19] = A;
        w[20] = B;
        w[21] = Cw;
        w[22] = hw(sr[2], sr[0]);
        w[23] = hw(sr[3], sr[1]);
        w[24] = hw(sa4[2], sa4[0]);
        w[25] = hw(sa4[3], sa4[1]);
        w[26] = hw(sb4[2], sb4[0]);
        w[27] = hw(sb4[3], sb4[1]);
        return w;
    }
};

const int kAligned3[3] = {0, 0, 0};

TEST(ArEncoder, CommandWords) {
    const int sa[4] = {0x3ffff, 0x2abcd, 0x3ffff, 7};
    const int sb[4] = {1, 2, 3, 4};
    const int junk[4] = {0x11, 0x22, 0x33, 0x44};

    Expect two;
    two.op = AR_MUL, two.opd = 2, two.sa = 1, two.pr = FP32, two.pa = INT16, two.pb = INT8;
    two.cb = 1, two.ma = 3, two.N = 2, two.C = 65535, two.H = 3, two.W = 4;
    two.R = 5u << 18 | 0x40, two.A = 5u << 18 | 0x102, two.B = 0xdeadbeef;
    for (int i = 0; i < 4; i++) two.sa4[i] = (uint32_t)sa[i];

    Expect rnd = two;
    rnd.op = AR_ARITH_SHIFT, rnd.mode = 4;

    Expect div;
    div.op = AR_DIV, div.opd = 2, div.pr = div.pa = div.pb = FP32, div.mb = 3, div.mode = 3;
    div.R = 0x80, div.A = 0x40, div.B = 0x104;
    for (int i = 0; i < 4; i++) div.sb4[i] = (uint32_t)sb[i];

    Expect ter;
    ter.op = AR_ADD_SATU, ter.opd = 3, ter.sa = 1, ter.sb = 1, ter.pa = INT8, ter.pb = INT16;
    ter.pc = INT8, ter.pr = INT16, ter.mode = 1, ter.R = 0x100, ter.A = 0x40, ter.B = 0x80;
    ter.Cw = 0x13;

    Expect sel;
    sel.op = AR_SE, sel.opd = 3, sel.pa = sel.pb = FP32, sel.pr = sel.pc = INT8, sel.cc = 1;
    sel.Cw = 0x7f, sel.R = 0x40, sel.A = 0x80, sel.B = 0xc0, sel.sb = 1;

    Expect one;
    one.op = AR_COPY_MB, one.opd = 1, one.sa = 1, one.pa = one.pr = INT8, one.mr = 3;
    one.sr[0] = 0x8000, one.sr[1] = 1, one.sr[2] = 1, one.sr[3] = 1, one.R = 0x40, one.A = 0x80;
    one.N = 4;

    Expect cvt;
    cvt.op = AR_DATA_CONVERT, cvt.opd = 1, cvt.sa = 1, cvt.sc = 1, cvt.pa = FP32, cvt.pr = BFP16;
    cvt.mode = 2, cvt.R = 0x40, cvt.A = 0x80;

    Expect first;
    first.op = AR_GET_FIRST_ONE, first.opd = 1, first.pa = INT32, first.pr = INT8;
    first.R = 0x40, first.A = 0x3, first.ca = 1;

    struct Case {
        const char *name;
        Encode encode;
        std::vector<uint32_t> want;
    } cases[] = {
        {"two-operand",
         [&](cmd_id_node *n) {
             const int ss[3] = {3, 0, 0}, sign[2] = {1, 0}, prec[3] = {INT16, INT8, FP32};
             atomic_tensor_arithmetic_gen_cmd(two.A, two.B, two.R, 2, 65535, 3, 4, sa, junk, junk,
                                              0, 1, ss, sign, prec, AR_MUL, n);
         },
         two.words()},
        {"with round",
         [&](cmd_id_node *n) {
             const int ss[3] = {3, 0, 0}, sign[2] = {1, 0}, prec[3] = {INT16, INT8, FP32};
             atomic_tensor_arithmetic_with_round_gen_cmd(two.A, two.B, two.R, 2, 65535, 3, 4, sa,
                                                         nullptr, nullptr, 0, 1, ss, sign, prec,
                                                         AR_ARITH_SHIFT, 4, n);
         },
         rnd.words()},
        {"div",
         [&](cmd_id_node *n) {
             const int ss[3] = {0, 3, 0};
             atomic_tensor_arithmetic_div_gen_cmd(0x40, 0x104, 0x80, 1, 1, 1, 1, nullptr, sb,
                                                  nullptr, 0, 0, ss, 4, n);
         },
         div.words()},
        {"ternary",
         [&](cmd_id_node *n) {
             const int sign[2] = {1, 1}, prec[4] = {INT8, INT16, INT8, INT16};
             atomic_tensor_arithmetic_ternary_gen_cmd(0x40, 0x80, 0x13, 0x100, 1, 1, 1, 1,
                                                      nullptr, nullptr, nullptr, 0, 0, 0,
                                                      kAligned3, sign, prec, AR_ADD_SATU, 1, n);
         },
         ter.words()},
        {"select",
         [&](cmd_id_node *n) {
             const int sign[2] = {0, 1}, prec[2] = {FP32, INT8};
             atomic_tensor_arithmetic_select_gen_cmd(0x80, 0xc0, 0x7f, 0x40, 1, 1, 1, 1, nullptr,
                                                     nullptr, nullptr, 0, 0, kAligned3, sign,
                                                     prec, AR_SE, n);
         },
         sel.words()},
        {"copy into eighths",
         [&](cmd_id_node *n) {
             const int ss[2] = {0, 3}, rs[4] = {0x8000, 1, 1, 1};
             atomic_tensor_arithmetic_single_opd_gen_cmd(0x80, 0x40, 4, 1, 1, 1, junk, rs, 0, ss,
                                                         1, INT8, AR_COPY_MB, n);
         },
         one.words()},
        {"convert to bf16",
         [&](cmd_id_node *n) {
             const int ss[2] = {0, 0}, sign[2] = {1, 1}, prec[2] = {FP32, BFP16};
             atomic_tensor_arithmetic_dtype_convert_gen_cmd(0x80, 0x40, 1, 1, 1, 1, nullptr,
                                                            nullptr, 0, ss, sign, prec, 2, n);
         },
         cvt.words()},
        {"first one",
         [&](cmd_id_node *n) {
             const int ss[2] = {0, 0}, prec[2] = {INT32, INT8};
             atomic_tensor_arithmetic_get_first_gen_cmd(0x3, 0x40, 1, 1, 1, 1, nullptr, nullptr,
                                                        1, ss, prec, AR_GET_FIRST_ONE, n);
         },
         first.words()},
    };
    for (const Case &c : cases) EXPECT_EQ(words_of(c.encode), c.want) << c.name;
    // The conversion's result sign is bit 71, bit 70 stays clear.
    const std::vector<uint32_t> w = cvt.words();
    EXPECT_EQ(w[2] >> 7 & 1, 1u);
    EXPECT_EQ(w[2] >> 6 & 1, 0u);
}

TEST(ArEncoder, AcceptedCodes) {
    for (int op : {(int)AR_DIV, (int)AR_DIFF_ABS, (int)AR_ADD, (int)AR_MAC, 31}) {
        const int sign[2] = {1, 1}, prec[3] = {FP32, FP32, FP32};
        const auto w = words_of([&](cmd_id_node *n) {
            atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, nullptr, nullptr, nullptr, 0,
                                             0, kAligned3, sign, prec, op, n);
        });
        EXPECT_EQ(w[1] >> 13 & 31, (uint32_t)op);
    }
}

// The parent opens no node: the death tests fork in place.
class ArEncoderDeathTest : public qk_test::InPlaceDeathTest {};

// The alignment rule of a tensor operand, across precisions and addresses:
// a 64-byte lane row for an aligned operand, the element size for a strided
// one (none for the one-byte codes). Accepted addresses reach the command
// unchanged; refused ones stop with the operand's text.
TEST_F(ArEncoderDeathTest, AlignmentFollowsTheRowAndElementSize) {
    static const struct {
        int prec;
        const char *name;
        uint32_t bytes, per_row;
    } precs[] = {{INT8, "INT8", 1, 64},    {INT16, "INT16", 2, 32}, {FP16, "FP16", 2, 32},
                 {BFP16, "BFP16", 2, 32}, {INT32, "INT32", 4, 16}, {FP32, "FP32", 4, 16}};
    static const int sign[2] = {1, 1}, ok4[4] = {1, 1, 1, 1}, strided_a[3] = {3, 0, 0};
    for (const auto &p : precs) {
        const int prec[3] = {p.prec, p.prec, p.prec};
        for (bool strided : {false, true}) {
            for (uint32_t a : {0u, 1u, 2u, 3u, 4u, 6u, 0x20u, 0x40u, 0x44u}) {
                const uint32_t unit = strided ? p.bytes : p.bytes * p.per_row;
                auto call = [&](cmd_id_node *n) {
                    atomic_tensor_arithmetic_gen_cmd(a, 0x40, 0x80, 1, 1, 1, 1,
                                                     strided ? ok4 : nullptr, nullptr, nullptr, 0,
                                                     0, strided ? strided_a : kAligned3, sign,
                                                     prec, AR_ADD, n);
                };
                const std::string what =
                    std::string(p.name) + (strided ? " strided " : " aligned ") + std::to_string(a);
                if (a % unit == 0) {
                    EXPECT_EQ(words_of(call)[19], a) << what;
                    continue;
                }
                const std::string text = strided ? "A_addr % get_bytesize(Prec[0]) == 0"
                                                 : "A_addr % (get_eu_num(Prec[0]) * "
                                                   "get_bytesize(Prec[0])) == 0";
                static cmd_id_node node{};
                EXPECT_EXIT(QK_DEATH(call(&node)), testing::ExitedWithCode(255),
                            qk_test::assert_re(kPath, "atomic_tensor_arithmetic_gen_cmd",
                                               "[0-9]+", text, "none."))
                    << what;
            }
        }
    }
}

// Issues the commands of list one after another, then each on its own (after
// a command of the arguments other, with the thread's recent commands
// forgotten), and expects each command of the run to have the words it has
// on its own, but for its BD id.
template <typename Args, typename Issue>
void expect_words_alone(const std::vector<Args> &list, const Args &other, Issue issue) {
    std::vector<uint32_t> run, alone;
    {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        for (const Args &a : list) issue(a, &rec.node);
        run = rec.bd_words;
    }
    {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        for (const Args &a : list) {
            issue(other, &rec.node);
            qk::forget_tensor_arithmetic_repeats();
            issue(a, &rec.node);
        }
        for (size_t i = 0; i < list.size(); i++)
            alone.insert(alone.end(), rec.bd_words.begin() + (2 * i + 1) * 32,
                         rec.bd_words.begin() + (2 * i + 2) * 32);
    }
    ASSERT_EQ(run.size(), list.size() * 32);
    ASSERT_EQ(alone.size(), run.size());
    for (size_t i = 0; i < list.size(); i++) {
        // The ids: the run's command i has BD id i + 1, the other one 2 i + 2.
        EXPECT_EQ(run[i * 32] >> 1 & 0xfffff, i + 1) << i;
        EXPECT_EQ(alone[i * 32] >> 1 & 0xfffff, 2 * i + 2) << i;
        for (int w = 0; w < 32; w++) {
            const uint32_t ids = w == 0 ? 0x1ffffeu : 0;  // BD id bits
            EXPECT_EQ(run[i * 32 + w] & ~ids, alone[i * 32 + w] & ~ids) << i << " word " << w;
        }
    }
}

// A two-operand command whose arguments but the addresses equal those of the
// one before takes that command's words: a run of such commands, mixed with
// changes of the other arguments (single stride values included), gives the
// words each command gets on its own, after a command of other arguments.
TEST(ArEncoder, RepeatedArgumentsGiveTheWordsOfACommandOnItsOwn) {
    struct args {
        uint32_t A, B, R;
        int N, C, H, W;
        int a_const, b_const;
        int ss[3], sign[2], prec[3], op;
        int strides[3][4];
    };
    std::mt19937 rng(7);
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    std::vector<args> list;
    args cur{0, 0x40, 0x80, 1, 3, 2, 5, 0, 1, {3, 0, 3}, {1, 1}, {FP32, FP32, FP32}, AR_MUL,
             {{0, 64, 5, 1}, {}, {0, 32, 5, 1}}};
    for (int i = 0; i < 400; i++) {
        // Mostly new addresses and constants only; now and then one other argument.
        switch (pick(12)) {
        case 0: cur.op = (int[]){AR_MUL, AR_ADD, AR_MAC, AR_SUB}[pick(4)]; break;
        case 1: cur.W = 1 + pick(9), cur.H = 1 + pick(3); break;
        case 2: cur.strides[pick(3)][pick(4)] = pick(0x40000); break;
        case 3: cur.ss[pick(3)] = pick(2) * 3; break;
        case 4: cur.b_const = pick(2); break;
        case 5: cur.sign[pick(2)] = pick(2); break;
        case 6: cur.C = 1 + pick(200); break;
        default: break;
        }
        args a = cur;
        if (a.b_const) a.ss[1] = 0;  // a constant has no stride
        a.R = (uint32_t)pick(1 << 12) * 64;
        a.A = (uint32_t)pick(1 << 12) * 64;
        a.B = a.b_const ? (uint32_t)rng() : (uint32_t)pick(1 << 12) * 64;
        list.push_back(a);
    }
    auto issue = [](const args &a, cmd_id_node *n) {
        atomic_tensor_arithmetic_gen_cmd(a.A, a.B, a.R, a.N, a.C, a.H, a.W, a.strides[0],
                                         a.strides[1], a.strides[2], a.a_const, a.b_const, a.ss,
                                         a.sign, a.prec, a.op, n);
    };
    // Arguments no command of the list has.
    const args other{0, 0, 0, 1, 1, 1, 1, 0, 0, {0, 0, 0}, {0, 0}, {INT8, INT8, INT8},
                     AR_MAX, {}};
    expect_words_alone(list, other, issue);
}

TEST_F(ArEncoderDeathTest, RepeatedArgumentsStillCheckAlignment) {
    static cmd_id_node node{};
    static const int sign[2] = {1, 1}, fp32[3] = {FP32, FP32, FP32};
    // The model off: the first command is only encoded.
    auto two = [](uint32_t A, uint32_t R) {
        forbid_atomic_cmodel();
        atomic_tensor_arithmetic_gen_cmd(A, 0x3f800000, R, 1, 4, 1, 8, nullptr, nullptr, nullptr,
                                         0, 1, kAligned3, sign, fp32, AR_MUL, &node);
    };
    // A command with good addresses, then the same one with a bad A or R.
    const struct {
        uint32_t A, R;
        const char *expr;
    } cases[] = {{0x40, 0x84, "R_addr % (get_eu_num(Prec[2]) * get_bytesize(Prec[2])) == 0"},
                 {0x48, 0x80, "A_addr % (get_eu_num(Prec[0]) * get_bytesize(Prec[0])) == 0"}};
    for (const auto &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        two(0x40, 0x80);
                        two(c.A, c.R);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "atomic_tensor_arithmetic_gen_cmd", "[0-9]+", c.expr,
                                       "none."))
            << c.expr;
}

// The same for the one-operand forms (not, copy, absolute value): a run of
// commands whose arguments but the addresses (or the constant) equal those of
// the one before, mixed with changes of the other arguments, gives the words
// each command gets on its own.
TEST(ArEncoder, RepeatedOneOperandArgumentsGiveTheWordsOfACommandOnItsOwn) {
    struct args {
        uint32_t A, R;
        int N, C, H, W;
        int a_const;
        int ss[2], sign, prec, op;
        int strides[2][4];
    };
    std::mt19937 rng(11);
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    std::vector<args> list;
    args cur{0, 0x40, 1, 64, 1, 1, 0, {3, 0}, 0, INT16, AR_COPY, {{32, 0, 0, 1}, {}}};
    for (int i = 0; i < 400; i++) {
        switch (pick(12)) {
        case 0: cur.op = (int[]){AR_COPY, AR_NOT, AR_ABS}[pick(3)]; break;
        case 1: cur.W = 1 + pick(9), cur.H = 1 + pick(3); break;
        case 2: cur.strides[pick(2)][pick(4)] = pick(0x40000); break;
        case 3: cur.ss[pick(2)] = pick(2) * 3; break;
        case 4: cur.a_const = pick(2); break;
        case 5: cur.sign = pick(2); break;
        case 6: cur.C = 1 + pick(200); break;
        case 7: cur.prec = (int[]){INT8, INT16, INT32}[pick(3)]; break;
        default: break;
        }
        args a = cur;
        if (a.a_const) a.ss[0] = 0;  // a constant has no stride
        // A and R in one lane's range, on a lane row.
        a.R = (uint32_t)pick(1 << 12) * 64;
        a.A = a.a_const ? (uint32_t)rng() : (uint32_t)pick(1 << 12) * 64;
        list.push_back(a);
    }
    auto issue = [](const args &a, cmd_id_node *n) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(a.A, a.R, a.N, a.C, a.H, a.W, a.strides[0],
                                                    a.strides[1], a.a_const, a.ss, a.sign, a.prec,
                                                    a.op, n);
    };
    // Arguments no command of the list has.
    const args other{0, 0, 2, 2, 2, 2, 0, {0, 0}, 1, FP32, AR_COPY, {}};
    expect_words_alone(list, other, issue);
}

// The multi-word arithmetic interleaves a few forms of command, each coming
// again with other addresses (or another constant) after the others came
// between: a product by a constant, a sum with a word's half, copies of a
// half and nots (the one-operand forms), a signed difference, a bit
// operation; now and then a form comes with one other argument changed,
// or out of turn. Every command gets the words it gets on its own, after a
// command of other arguments.
TEST(ArEncoder, InterleavedFormsGiveTheWordsOfACommandOnItsOwn) {
    // A one-operand form reads A and R as the first two of each array.
    struct args {
        bool binary;
        uint32_t A, B, R;
        int N, C, H, W;
        int a_const, b_const;
        int ss[3], sign[2], prec[3], op;
        int strides[3][4];
    };
    std::vector<args> forms = {
        {true, 0, 0, 0, 1, 64, 1, 1, 0, 1, {0, 0, 0}, {0, 0}, {INT16, INT16, INT32}, AR_MUL, {}},
        {true, 0, 0, 0, 1, 64, 1, 1, 0, 0, {0, 3, 0}, {0, 0}, {INT32, INT16, INT32}, AR_ADD,
         {{}, {32, 0, 0, 2}, {}}},
        {false, 0, 0, 0, 1, 64, 1, 1, 0, 0, {3, 0}, {0, 0}, {INT16}, AR_COPY, {{32, 0, 0, 2}, {}}},
        {true, 0, 0, 0, 1, 64, 1, 1, 0, 1, {0, 0, 0}, {1, 0}, {INT32, INT16, INT32}, AR_SUB, {}},
        {false, 0, 0, 0, 1, 64, 1, 1, 0, 0, {0, 0}, {0, 0}, {INT16}, AR_NOT, {}},
        {true, 0, 0, 0, 1, 64, 1, 1, 0, 1, {3, 0, 0}, {0, 0}, {INT16, INT16, INT16}, AR_AND,
         {{32, 0, 0, 2}, {}, {}}},
        {true, 0, 0, 0, 12, 64, 1, 1, 0, 0, {3, 3, 3}, {0, 0}, {INT16, INT16, INT32}, AR_MUL,
         {{512, 0, 0, 1}, {512, 0, 0, 1}, {1024, 0, 0, 1}}},
    };
    std::mt19937 rng(13);
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    std::vector<args> list;
    for (int i = 0; i < 700; i++) {
        const size_t f = pick(10) == 0 ? (size_t)pick((int)forms.size()) : i % forms.size();
        args &cur = forms[f];
        // Now and then one other argument of the form changes for good.
        switch (pick(30)) {
        case 0: cur.sign[0] = pick(2); break;
        case 1: cur.C = 1 + pick(64); break;
        case 2: cur.strides[pick(cur.binary ? 3 : 2)][pick(4)] = pick(1024); break;
        case 3:
            if (cur.binary) cur.op = (int[]){AR_ADD, AR_SUB, AR_MUL}[pick(3)];
            break;
        default: break;
        }
        args a = cur;
        // Elements of a strided operand on their width, the others on a lane row;
        // A and R of a one-operand form in one lane's range.
        auto addr = [&](int mode) {
            return mode == 3 ? (uint32_t)pick(1 << 16) * 4 : (uint32_t)pick(1 << 12) * 64;
        };
        a.A = addr(a.ss[0]);
        a.R = addr(a.binary ? a.ss[2] : a.ss[1]);
        a.B = a.b_const ? (uint32_t)pick(1 << 16) : addr(a.ss[1]);
        list.push_back(a);
    }
    auto issue = [](const args &a, cmd_id_node *n) {
        if (a.binary) {
            atomic_tensor_arithmetic_gen_cmd(a.A, a.B, a.R, a.N, a.C, a.H, a.W, a.strides[0],
                                             a.strides[1], a.strides[2], a.a_const, a.b_const,
                                             a.ss, a.sign, a.prec, a.op, n);
            return;
        }
        atomic_tensor_arithmetic_single_opd_gen_cmd(a.A, a.R, a.N, a.C, a.H, a.W, a.strides[0],
                                                    a.strides[1], a.a_const, a.ss, a.sign[0],
                                                    a.prec[0], a.op, n);
    };
    // Arguments no command of the list has.
    const args other{true, 0, 0, 0, 1, 1, 1, 1, 0, 0, {0, 0, 0}, {0, 0}, {INT8, INT8, INT8},
                     AR_MAX, {}};
    expect_words_alone(list, other, issue);
}

// A command that repeats one issued before others came between still checks
// its alignment (two-operand form) and its addresses (one-operand form).
TEST_F(ArEncoderDeathTest, InterleavedRepeatsStillCheckTheirAddresses) {
    static cmd_id_node node{};
    static const int sign[2] = {0, 0}, prec[3] = {INT16, INT16, INT32}, aligned2[2] = {0, 0};
    auto product = [](uint32_t A, uint32_t R) {
        atomic_tensor_arithmetic_gen_cmd(A, 0xffff, R, 1, 64, 1, 1, nullptr, nullptr, nullptr, 0,
                                         1, kAligned3, sign, prec, AR_MUL, &node);
    };
    auto copy = [](uint32_t A, uint32_t R) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(A, R, 1, 64, 1, 1, nullptr, nullptr, 0,
                                                    aligned2, 0, INT16, AR_COPY, &node);
    };
    const struct {
        bool product;
        uint32_t A, R;
        const char *func, *expr;
    } cases[] = {
        {true, 0x40, 0x84, "atomic_tensor_arithmetic_gen_cmd",
         "R_addr % (get_eu_num(Prec[2]) * get_bytesize(Prec[2])) == 0"},
        {false, 0x40, 0x40000, "atomic_tensor_arithmetic_single_opd_gen_cmd",
         "A_addr / (1<<18) == R_addr / (1<<18)"},
        {false, 0x48, 0x80, "atomic_tensor_arithmetic_single_opd_gen_cmd",
         "A_addr % (get_eu_num(Prec) * get_bytesize(Prec)) == 0"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        // The model off: the commands are only encoded.
                        forbid_atomic_cmodel();
                        product(0x40, 0x80);
                        copy(0x40, 0x80);
                        product(0x80, 0xc0);
                        copy(0x80, 0xc0);
                        if (c.product)
                            product(c.A, c.R);
                        else
                            copy(c.A, c.R);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, "none."))
            << c.expr;
}

// A repeated one-operand command still checks its addresses, in the plain
// order: A and R in one lane's range, then A's and R's alignment.
TEST_F(ArEncoderDeathTest, RepeatedOneOperandArgumentsStillCheckTheirAddresses) {
    static cmd_id_node node{};
    static const int aligned2[2] = {0, 0};
    auto two = [](uint32_t A, uint32_t R) {
        forbid_atomic_cmodel();
        atomic_tensor_arithmetic_single_opd_gen_cmd(A, R, 1, 4, 1, 8, nullptr, nullptr, 0,
                                                    aligned2, 0, INT16, AR_COPY, &node);
    };
    const struct {
        uint32_t A, R;
        const char *expr;
    } cases[] = {{0x40, 0x40000, "A_addr / (1<<18) == R_addr / (1<<18)"},
                 {0x48, 0x80, "A_addr % (get_eu_num(Prec) * get_bytesize(Prec)) == 0"},
                 {0x40, 0x82, "R_addr % (get_eu_num(Prec) * get_bytesize(Prec)) == 0"}};
    for (const auto &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        two(0x40, 0x80);
                        two(c.A, c.R);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "atomic_tensor_arithmetic_single_opd_gen_cmd",
                                       "[0-9]+", c.expr, "none."))
            << c.expr;
}

struct Refusal {
    const char *name;
    std::function<void()> call;
    const char *func, *expr;
};

void expect_refusals(const std::vector<Refusal> &cases) {
    for (const Refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, "none."))
            << c.name;
}

TEST_F(ArEncoderDeathTest, Refusals) {
    static cmd_id_node node{};
    static const int sign[2] = {1, 1}, fp32[3] = {FP32, FP32, FP32}, i8[3] = {INT8, INT8, INT8};
    static const int ss_a3[3] = {3, 0, 0}, ss_r3[3] = {0, 0, 3};
    auto two = [](const int *as, int op, const int *ss = nullptr, const int *prec = nullptr) {
        if (!ss) ss = ss_a3;
        if (!prec) prec = fp32;
        atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, as, nullptr, nullptr, 0, 0,
                                         ss, sign, prec, op, &node);
    };
    static const int ok4[4] = {1, 1, 1, 1}, big[4] = {0x40000, 1, 1, 1}, neg[4] = {-1, 1, 1, 1};
    static const int zero4[4] = {0, 0, 0, 0};
    const char *two_fn = "atomic_tensor_arithmetic_gen_cmd";
    expect_refusals({
        {"N stride 0x40000", [&] { two(big, AR_ADD); }, two_fn,
         "(tensor_A_stride[0] < (((int)1) << 18)) && (tensor_A_stride[0] >= 0)"},
        {"N stride -1", [&] { two(neg, AR_ADD); }, two_fn,
         "(tensor_A_stride[0] < (((int)1) << 18)) && (tensor_A_stride[0] >= 0)"},
        {"abs", [&] { two(ok4, AR_ABS); }, two_fn,
         "(op != AR_SG) && (op != AR_SE) && (op != AR_SL) && (op != AR_ABS)"},
        {"copy mb", [&] { two(ok4, AR_COPY_MB); }, two_fn,
         "(op != AR_NOT) && (op != AR_COPY) && (op != AR_COPY_MB) && (op != AR_DATA_CONVERT)"},
        {"first zero", [&] { two(ok4, AR_GET_FIRST_ZERO); }, two_fn,
         "(op != AR_GET_FIRST_ZERO) && (op != AR_GET_FIRST_ONE)"},
        {"R unaligned", [&] {
             atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0xa0, 1, 1, 1, 1, nullptr, nullptr, nullptr,
                                              0, 0, kAligned3, sign, fp32, AR_ADD, &node);
         },
         two_fn, "R_addr % (get_eu_num(Prec[2]) * get_bytesize(Prec[2])) == 0"},
        {"fp16 odd address strided", [&] {
             const int p[3] = {FP16, FP16, FP16};
             atomic_tensor_arithmetic_gen_cmd(1, 0x40, 0x80, 1, 1, 1, 1, ok4, nullptr, nullptr, 0,
                                              0, ss_a3, sign, p, AR_ADD, &node);
         },
         two_fn, "A_addr % get_bytesize(Prec[0]) == 0"},
        {"W 65536", [&] {
             atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 65536, nullptr, nullptr,
                                              nullptr, 0, 0, kAligned3, sign, fp32, AR_ADD, &node);
         },
         two_fn, "W < (((int)1) << 16) && (W > 0)"},
        {"sign 2", [&] {
             const int s[2] = {1, 2};
             atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, nullptr, nullptr, nullptr,
                                              0, 0, kAligned3, s, fp32, AR_ADD, &node);
         },
         two_fn, "(Sign[1] == 0) || (Sign[1] == 1)"},
        {"stride mode 1", [&] {
             const int ss[3] = {0, 1, 0};
             atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, nullptr, nullptr, nullptr,
                                              0, 0, ss, sign, fp32, AR_ADD, &node);
         },
         two_fn, "(Short_str[1] == 0) || (Short_str[1] == 3)"},
        {"div iter 5 after strides", [&] {
             atomic_tensor_arithmetic_div_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, big, nullptr, nullptr,
                                                  0, 0, ss_a3, 5, &node);
         },
         "atomic_tensor_arithmetic_div_gen_cmd",
         "(tensor_A_stride[0] < (((int)1) << 18)) && (tensor_A_stride[0] >= 0)"},
        {"div iter 5", [&] {
             atomic_tensor_arithmetic_div_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, nullptr, nullptr,
                                                  nullptr, 0, 0, kAligned3, 5, &node);
         },
         "atomic_tensor_arithmetic_div_gen_cmd",
         "(iter == 1) || (iter == 2) || (iter == 3) || (iter == 4)"},
        {"div unaligned", [&] {
             atomic_tensor_arithmetic_div_gen_cmd(0x20, 0x40, 0x80, 1, 1, 1, 1, nullptr, nullptr,
                                                  nullptr, 0, 0, kAligned3, 1, &node);
         },
         "atomic_tensor_arithmetic_div_gen_cmd",
         "A_addr % (get_eu_num(FP32) * get_bytesize(FP32)) == 0"},
        {"ternary C unaligned", [&] {
             const int p[4] = {FP32, FP32, INT16, FP32};
             atomic_tensor_arithmetic_ternary_gen_cmd(0, 0x40, 0x81, 0x80, 1, 1, 1, 1, nullptr,
                                                      nullptr, nullptr, 0, 0, 0, kAligned3, sign, p,
                                                      AR_ADD, 0, &node);
         },
         "atomic_tensor_arithmetic_ternary_gen_cmd", "C_addr % get_bytesize(Prec[2]) == 0"},
        {"select int8 to fp32", [&] {
             const int p[2] = {INT8, FP32};
             atomic_tensor_arithmetic_select_gen_cmd(0, 0x40, 1, 0x80, 1, 1, 1, 1, nullptr,
                                                     nullptr, nullptr, 0, 0, kAligned3, sign, p,
                                                     AR_SG, &node);
         },
         "atomic_tensor_arithmetic_select_gen_cmd",
         "get_bytesize(Prec[1]) <= get_bytesize(Prec[0])"},
        {"select add", [&] {
             const int p[2] = {FP32, FP32};
             atomic_tensor_arithmetic_select_gen_cmd(0, 0x40, 1, 0x80, 1, 1, 1, 1, nullptr,
                                                     nullptr, nullptr, 0, 0, kAligned3, sign, p,
                                                     AR_ADD, &node);
         },
         "atomic_tensor_arithmetic_select_gen_cmd",
         "(op == AR_SG) || (op == AR_SE) || (op == AR_SL)"},
        {"copy lane 3 to 4", [&] {
             const int ss[2] = {0, 0};
             atomic_tensor_arithmetic_single_opd_gen_cmd(3u << 18, 4u << 18, 1, 1, 1, 1, nullptr,
                                                         nullptr, 0, ss, 1, INT8, AR_COPY, &node);
         },
         "atomic_tensor_arithmetic_single_opd_gen_cmd", "A_addr / (1<<18) == R_addr / (1<<18)"},
        {"copy mb 0x4000", [&] {
             const int ss[2] = {0, 3}, rs[4] = {0x4000, 1, 1, 1};
             atomic_tensor_arithmetic_single_opd_gen_cmd(0, 0x40, 4, 1, 1, 1, nullptr, rs, 0, ss,
                                                         1, INT8, AR_COPY_MB, &node);
         },
         "atomic_tensor_arithmetic_single_opd_gen_cmd",
         "tensor_R_stride[0] == (((1<<18) >> 3) / get_bytesize(Prec))"},
        {"not fp16", [&] {
             const int ss[2] = {0, 0};
             atomic_tensor_arithmetic_single_opd_gen_cmd(0, 0x40, 1, 1, 1, 1, nullptr, nullptr, 0,
                                                         ss, 1, FP16, AR_NOT, &node);
         },
         "atomic_tensor_arithmetic_single_opd_gen_cmd",
         "(Prec == INT32) || (Prec == INT16) || (Prec == INT8)"},
        {"fp16 to bf16", [&] {
             const int ss[2] = {0, 0}, s[2] = {1, 1}, p[2] = {FP16, BFP16};
             atomic_tensor_arithmetic_dtype_convert_gen_cmd(0, 0x40, 1, 1, 1, 1, nullptr, nullptr,
                                                            0, ss, s, p, 0, &node);
         },
         "atomic_tensor_arithmetic_dtype_convert_gen_cmd", "Prec[1] != BFP16"},
        {"first int16 to int32", [&] {
             const int ss[2] = {0, 0}, p[2] = {INT16, INT32};
             atomic_tensor_arithmetic_get_first_gen_cmd(0, 0x40, 1, 1, 1, 1, nullptr, nullptr, 0,
                                                        ss, p, AR_GET_FIRST_ZERO, &node);
         },
         "atomic_tensor_arithmetic_get_first_gen_cmd",
         "get_bytesize(Prec[1]) <= get_bytesize(Prec[0])"},
        {"first stride 0", [&] {
             const int ss[2] = {3, 0}, p[2] = {INT8, INT8}, s[4] = {1, 1, 0, 1};
             atomic_tensor_arithmetic_get_first_gen_cmd(0, 0x40, 1, 1, 1, 1, s, nullptr, 0, ss, p,
                                                        AR_GET_FIRST_ZERO, &node);
         },
         "atomic_tensor_arithmetic_get_first_gen_cmd",
         "(tensor_A_stride[2] < (((int)1) << 18)) && (tensor_A_stride[2] > 0)"},
        {"R strides mode 3", [&] { two(zero4, AR_ADD, ss_r3, i8); }, two_fn,
         "tensor_R_stride != NULL"},
    });
}

TEST_F(ArEncoderDeathTest, PrecSevenStopsInElementCount) {
    cmd_id_node node{};
    const int sign[2] = {1, 1}, prec[3] = {7, FP32, FP32};
    EXPECT_EXIT(QK_DEATH(atomic_tensor_arithmetic_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, nullptr,
                                                          nullptr, nullptr, 0, 0, kAligned3, sign,
                                                          prec, AR_ADD, &node)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/../spec/include/base_def", "get_eu_num",
                                   "70", "0", "ERROR PREC=7!"));
}

TEST(ArEncoder, AcceptedEdgeArguments) {
    // Copy into eighths with INT8 accepts 0x8000, FP32 needs 0x2000; A in
    // mode 0 leaves its stride unexamined.
    const int ss[2] = {0, 3}, r8[4] = {0x8000, 1, 1, 1}, r32[4] = {0x2000, 1, 1, 1};
    words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(0, 0x40, 4, 1, 1, 1, nullptr, r8, 0, ss, 0,
                                                    INT8, AR_COPY_MB, n);
    });
    words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(0, 0x40, 4, 1, 1, 1, nullptr, r32, 0, ss, 0,
                                                    FP32, AR_COPY_MB, n);
    });
    // A constant fill into another lane, FP32 and INT16 to BFP16, an INT8
    // operand at any byte in mode 3.
    const int s00[2] = {0, 0}, s30[2] = {3, 0}, a4[4] = {1, 1, 1, 1};
    const int cs[2] = {1, 1}, f2b[2] = {FP32, BFP16}, i2b[2] = {INT16, BFP16};
    const auto fill = words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_single_opd_gen_cmd(0x3f800000, 7u << 18, 1, 1, 1, 1, nullptr,
                                                    nullptr, 1, s00, 0, FP32, AR_COPY, n);
    });
    EXPECT_EQ(fill[19], 0x3f800000u);
    words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(0, 0x40, 1, 1, 1, 1, nullptr, nullptr, 0,
                                                       s00, cs, f2b, 0, n);
    });
    words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(0x2, 0x40, 1, 1, 1, 1, a4, nullptr, 0, s30,
                                                       cs, i2b, 0, n);
    });
    const int i8b[2] = {INT8, INT8};
    words_of([&](cmd_id_node *n) {
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(0x3, 0x40, 1, 1, 1, 1, a4, nullptr, 0, s30,
                                                       cs, i8b, 0, n);
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_tensor_arithmetic_gen_cmd_test
