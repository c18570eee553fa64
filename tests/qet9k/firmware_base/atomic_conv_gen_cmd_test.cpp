// Convolution encoders: their command words as the recorder receives them
// with the model switched off, and their refusals in check order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_conv_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_conv_gen_cmd_test {

namespace {

// Path, without its extension, that run_refusals puts into the pattern a refusal must print; the
// three names below it say which encoder has to report the refusal.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd";
constexpr const char *kSym = "atomic_conv_quant_sym_gen_cmd";
constexpr const char *kAsym = "atomic_conv_quant_asym_gen_cmd";
constexpr const char *kFloat = "atomic_conv_gen_cmd";

// Every argument of the three encoders, valid by default: a 1x3x3x3 input
// in lane 0, a 3x3 kernel, two output channels in lane 0, pads 1.
struct Args {
    // A lane is 1<<18 bytes, so all five addresses fall in lane 0. Input, weight and output are
    // multiples of 64, which meets the strictest alignment the refusal tables show; a test that
    // moves one address therefore breaks only the rule it aims at.
    uint32_t input = 0, weight = 0x40, bias = 0x80, pad_ins = 0x100, output = 0x1000;
    int n = 1, c = 3, h = 3, w = 3, oc = 2, kh = 3, kw = 3;
    int stride_h = 1, stride_w = 1, ins_h = 0, ins_w = 0, dil_h = 1, dil_w = 1;
    int pad_t = 1, pad_b = 1, pad_l = 1, pad_r = 1;
    // When a const flag is 1, the matching address argument carries the value itself: with
    // bias_const set, bias 0x7fff is expected unchanged in the command word, and the lane and
    // alignment rules for that operand no longer apply.
    int kernel_const = 0, bias_const = 0, pad_const = 0, rotate = 0, relu = 0, rshift = 0;
    int result_add = 0;
    uint32_t ins_val = 0;
    int in_sign = 0, w_sign = 0, b_sign = 0;
    // Null means no explicit strides, and the input address must then be a multiple of 64. A
    // pointer to four values, in N, C, H, W order, relaxes that rule.
    const uint32_t *stride = nullptr;
    // INT8 output is valid for the symmetric encoder only. The asymmetric one takes INT16 or
    // INT32, and the float one needs FP32 output for FP32 input, so tests of those two replace
    // this default.
    int in_prec = FP32, out_prec = INT8;
    int pad_mode = 0;
};

// The arguments are nearly all plain integers, so two swapped ones would still compile; keeping
// the long call in one place per encoder guards against that. This encoder takes no pad_ins,
// pad_const, result_add, ins_val or in_prec, and setting those in Args has no effect here.
void sym(const Args &a, cmd_id_node *node) {
    atomic_conv_quant_sym_gen_cmd(a.input, a.weight, a.bias, a.output, a.n, a.c, a.h, a.w, a.oc,
                                  a.kh, a.kw, a.stride_h, a.stride_w, a.ins_h, a.ins_w, a.dil_h,
                                  a.dil_w, a.pad_t, a.pad_b, a.pad_l, a.pad_r, a.kernel_const,
                                  a.bias_const, a.rotate, a.relu, a.rshift, a.in_sign, a.w_sign,
                                  a.b_sign, a.stride, a.out_prec, a.pad_mode, node);
}

// The bias fields travel as the kernel zero point here: refusals caused by bias, bias_const and
// b_sign name kzp_addr, kzp_is_const and kzp_sign. The fields relu, rshift and in_prec are not
// passed on.
void asym(const Args &a, cmd_id_node *node) {
    atomic_conv_quant_asym_gen_cmd(a.input, a.weight, a.bias, a.pad_ins, a.output, a.n, a.c, a.h,
                                   a.w, a.oc, a.kh, a.kw, a.stride_h, a.stride_w, a.ins_h,
                                   a.ins_w, a.dil_h, a.dil_w, a.pad_t, a.pad_b, a.pad_l, a.pad_r,
                                   a.kernel_const, a.bias_const, a.pad_const, a.rotate,
                                   a.result_add, a.ins_val, a.in_sign, a.w_sign, a.b_sign,
                                   a.stride, a.out_prec, a.pad_mode, node);
}

// Takes the input precision as well as the output precision, but no sign flags, relu or rshift, so
// those fields of Args are ignored.
void flt(const Args &a, cmd_id_node *node) {
    atomic_conv_gen_cmd(a.input, a.weight, a.bias, a.pad_ins, a.output, a.n, a.c, a.h, a.w, a.oc,
                        a.kh, a.kw, a.stride_h, a.stride_w, a.ins_h, a.ins_w, a.dil_h, a.dil_w,
                        a.pad_t, a.pad_b, a.pad_l, a.pad_r, a.kernel_const, a.bias_const,
                        a.pad_const, a.rotate, a.result_add, a.ins_val, a.stride, a.in_prec,
                        a.out_prec, a.pad_mode, node);
}

using Encode = std::function<void(cmd_id_node *)>;

// The 32 words of the command an encoder builds, with BD id 9 and GDMA id
// 0x1234 in the node.
std::vector<uint32_t> words_of(const Encode &encode) {
    // Declared before the recording, so it is destroyed after it: the switches changed below stay
    // in force for as long as the recording lives.
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    // Kept equal to the BD id put in the node on the next line. The encoder advances the id before
    // writing it, so starting from 8 the command carries 9; change both values together, along
    // with the 9 checked below and the one in Expect::words.
    rec.bd_group[0] = 8;
    // 0x1234 needs more than 11 bits, so both halves of the split GDMA id field are non-zero: the
    // low 11 bits are 0x234 and the rest is 2. A lost upper half would show up in word 1.
    rec.node = {8, 0x1234, 0, 0};
    encode(&rec.node);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a vector.
    EXPECT_EQ(rec.node.bd_cmd_id, 9u);
    return rec.bd_words;
}

// Expected words, written from the field table bit by bit.
struct Expect {
    // The fields are filled in by hand in each test and not computed from Args, so output sizes,
    // dropped strides and the sub-type are checked against independent numbers. Defaults are the
    // neutral values, 1 for sizes, strides and dilations and 0 for the rest, and a test states
    // only what differs.
    uint32_t eu = 0, pad_mode = 0, result_add = 0, rotate = 0, in_sign = 0, w_sign = 0,
             k_sign = 0;
    uint32_t out_prec = 0, in_prec = 0, k_const = 0, b_const = 0, str_kind = 0, pi_const = 0;
    uint32_t ins_w = 0, ins_h = 0, dil_w = 1, dil_h = 1, pt = 0, pb = 0, pl = 0, pr = 0;
    uint32_t sw = 1, sh = 1;
    uint32_t n = 1, oc = 1, oh = 1, ow = 1, c = 1, h = 1, w = 1, kh = 1, kw = 1;
    uint32_t nstr = 0, cstr = 0, hstr = 0, wstr = 0;
    uint32_t out = 0, in = 0, weight = 0, bias = 0, ins_val = 0, last = 0;

    std::vector<uint32_t> words() const {
        // Ten words are never assigned below (12, 14, 16, 17, 22, 23 and 26 to 29). They stay 0
        // and are compared too, so a stray bit in an unused word fails the test.
        std::vector<uint32_t> v(32, 0);
        // The low 11 bits of the GDMA id fill the top of this word and the remaining bits open the
        // next one. With ids 9 and 0x1234 the result is 0x46800012, and word 1 starts with 2.
        v[0] = 9u << 1 | (0x1234u & 0x7ff) << 21;
        v[1] = 0x1234u >> 11 | 0u << 9 | eu << 13 | pad_mode << 21 | 1u << 23;
        v[2] = result_add | rotate << 4 | in_sign << 5 | w_sign << 6 | k_sign << 7 |
               out_prec << 8 | in_prec << 11 | k_const << 21 | b_const << 22 | str_kind << 26;
        v[3] = pi_const << 30;
        // Eight fields of 4 bits. Dilations are stored less one, so 1 to 15 becomes 0 to 14, while
        // inserts and pads go in as they are. The asymmetric case below has dil_w 2, dil_h 15 and
        // pads 2, 0, 3, 15, which gives 0xf302e100.
        v[4] = ins_w | ins_h << 4 | (dil_w - 1) << 8 | (dil_h - 1) << 12 | pt << 16 | pb << 20 |
               pl << 24 | pr << 28;
        // Unlike dilations, strides are stored without subtracting one: stride_w 15 and stride_h 2
        // give 0x2f.
        v[5] = sw | sh << 4;
        v[6] = v[7] = 0xffffffffu;
        v[8] = n | oc << 16;
        v[9] = oh | ow << 16;
        v[10] = c << 16;
        v[11] = h | w << 16;
        v[13] = kh | kw << 16;
        // N and C strides share one word at 16 bits each, which is why a stride of 0x10000 has to
        // be refused; H and W strides have words 24 and 25 to themselves.
        v[15] = nstr | cstr << 16;
        v[18] = out;
        v[19] = in;
        v[20] = weight;
        v[21] = bias;
        v[24] = hstr;
        v[25] = wstr;
        v[30] = ins_val;
        // The meaning depends on the encoder: the right shift for the symmetric one, the
        // pad/insert address or constant for the other two.
        v[31] = last;
        return v;
    }
};

TEST(ConvEncoder, CommandWords) {
    const uint32_t strides[4] = {0x1111, 0x2222, 0x3333, 0x4444};

    // Symmetric: 3x3 input, pads 1, 3x3 kernel, stride 1: output 3x3; the
    // pad/insert-constant bit, insert value 0 and the shift in the last word.
    Args s;
    s.rshift = 32, s.bias_const = 1, s.bias = 0x7fff, s.in_sign = 1, s.b_sign = 1;
    s.out_prec = INT16, s.output = 0x1008;
    Expect es;
    // b_sign of Args is expected in k_sign, and pi_const is 1 although the symmetric encoder has
    // no such argument, so it must set that bit on its own.
    es.eu = 1, es.in_sign = 1, es.k_sign = 1, es.out_prec = INT16, es.b_const = 1, es.pi_const = 1;
    es.pt = es.pb = es.pl = es.pr = 1, es.n = 1, es.oc = 2, es.oh = 3, es.ow = 3;
    es.c = 3, es.h = 3, es.w = 3, es.kh = 3, es.kw = 3;
    es.out = 0x1008, es.weight = 0x40, es.bias = 0x7fff, es.last = 32;

    // Inserting one row and column makes the extents 7: output 5x5; relu
    // writes sub-type 2; dilation 2 and the 4-bit window fields.
    Args s2 = s;
    // relu is 7 and not 1 to show that the argument is not copied into the command: a non-zero
    // value here selects sub-type 2 where relu 0 gave 1. The inserted height is 3 + 2 x 1 = 5,
    // plus two pads 7, and 7 - 3 + 1 = 5 output rows.
    s2.ins_h = 1, s2.ins_w = 1, s2.relu = 7, s2.rotate = 1, s2.kernel_const = 1, s2.weight = 0x7f;
    s2.rshift = 0, s2.pad_mode = 3;
    Expect es2 = es;
    es2.eu = 2, es2.ins_h = 1, es2.ins_w = 1, es2.oh = 5, es2.ow = 5, es2.rotate = 1;
    es2.k_const = 1, es2.weight = 0x7f, es2.last = 0, es2.pad_mode = 3;

    // Explicit strides, one batch, 64 channels: N and C strides go out as 0.
    Args s3 = s;
    // Input 0x20 is not a multiple of 64 and is accepted only because strides are given. 64
    // channels from lane 0 end exactly in lane 63, so no second row of lanes is needed and the C
    // stride is dropped; the N stride goes because there is one batch.
    s3.c = 64, s3.stride = strides, s3.input = 0x20;
    Expect es3 = es;
    es3.c = 64, es3.str_kind = 3, es3.hstr = 0x3333, es3.wstr = 0x4444, es3.in = 0x20;

    // Asymmetric with 65 channels and two batches keeps both strides; the
    // pad/insert tensor, the insert constant, accumulation into INT32.
    Args a;
    // 65 channels are one more than the 64 lanes, and two batches are one more than a single one,
    // so neither stride may be dropped. Accumulation requires INT32 output in this encoder.
    a.c = 65, a.n = 2, a.stride = strides, a.out_prec = INT32, a.result_add = 1;
    a.ins_val = 0xabcdef01, a.w_sign = 1, a.b_sign = 1, a.pad_t = 2, a.pad_b = 0, a.pad_l = 3;
    a.pad_r = 15, a.stride_h = 2, a.stride_w = 15, a.dil_h = 15, a.dil_w = 2, a.kh = 1, a.kw = 2;
    // INT32 output must sit on 4 x 4 = 16 bytes, which 0x1010 does and the 0x1008 used for INT16
    // does not.
    a.h = 9, a.w = 40, a.output = 0x1010;
    Expect ea;
    ea.result_add = 1, ea.w_sign = 1, ea.k_sign = 1, ea.out_prec = INT32, ea.str_kind = 3;
    ea.dil_w = 2, ea.dil_h = 15, ea.pt = 2, ea.pb = 0, ea.pl = 3, ea.pr = 15, ea.sw = 15, ea.sh = 2;
    // (9 - 1 + 2 + 0 + 1 - 1) / 2 + 1 = 6; (40 - 1 + 18 + 1 - 2 - 1) / 15 + 1 = 4.
    ea.n = 2, ea.oc = 2, ea.oh = 6, ea.ow = 4, ea.c = 65, ea.h = 9, ea.w = 40, ea.kh = 1, ea.kw = 2;
    ea.nstr = 0x1111, ea.cstr = 0x2222, ea.hstr = 0x3333, ea.wstr = 0x4444;
    ea.out = 0x1010, ea.weight = 0x40, ea.bias = 0x80, ea.ins_val = 0xabcdef01, ea.last = 0x100;

    // Float input in lane 8 with 57 channels passes lane 63: the C stride is
    // kept; in lane 7 it is not.
    Args f;
    // 8 + 57 - 1 = 64 is past the last lane, 63, while a start in lane 7 ends exactly on it. The
    // pad/insert tensor has to be in the input's lane, so the two addresses move together, here
    // and in f2.
    f.input = 8u << 18 | 0x40, f.pad_ins = 8u << 18 | 0x200, f.c = 57, f.stride = strides;
    f.in_prec = FP32, f.out_prec = FP32, f.pad_const = 0, f.result_add = 1, f.ins_val = 5;
    // 0x3f800000 is 1.0 as FP32 bits; with kernel_const set it must reach the weight word
    // unchanged.
    f.kernel_const = 1, f.weight = 0x3f800000, f.rotate = 1, f.pad_mode = 1;
    Expect ef;
    ef.result_add = 1, ef.rotate = 1, ef.out_prec = FP32, ef.in_prec = FP32, ef.k_const = 1;
    ef.str_kind = 3, ef.pt = ef.pb = ef.pl = ef.pr = 1, ef.oc = 2, ef.oh = 3, ef.ow = 3;
    ef.c = 57, ef.h = 3, ef.w = 3, ef.kh = 3, ef.kw = 3, ef.cstr = 0x2222, ef.hstr = 0x3333;
    ef.wstr = 0x4444, ef.out = 0x1000, ef.in = 8u << 18 | 0x40, ef.weight = 0x3f800000;
    ef.bias = 0x80, ef.ins_val = 5, ef.last = 8u << 18 | 0x200, ef.pad_mode = 1;
    Args f2 = f;
    f2.input = 7u << 18, f2.pad_ins = 7u << 18;
    Expect ef2 = ef;
    ef2.in = 7u << 18, ef2.last = 7u << 18, ef2.cstr = 0;

    // FP16 to FP16 with constant bias and pad/insert values.
    Args g;
    // The constant bias is given as FP32 bits (-1.0) although both precisions are FP16, whereas
    // the pad and insert constants below are FP16 bits (1.0 and -1.0). All three are expected in
    // their words unconverted.
    g.in_prec = FP16, g.out_prec = FP16, g.bias_const = 1, g.bias = 0xbf800000, g.pad_const = 1;
    g.pad_ins = 0x3c00, g.ins_val = 0xbc00, g.output = 0x1008;
    Expect eg;
    eg.out_prec = FP16, eg.in_prec = FP16, eg.b_const = 1, eg.pi_const = 1;
    eg.pt = eg.pb = eg.pl = eg.pr = 1, eg.oc = 2, eg.oh = 3, eg.ow = 3, eg.c = 3, eg.h = 3, eg.w = 3;
    eg.kh = 3, eg.kw = 3, eg.out = 0x1008, eg.weight = 0x40, eg.bias = 0xbf800000;
    eg.ins_val = 0xbc00, eg.last = 0x3c00;

    struct Case {
        const char *name;
        Encode encode;
        std::vector<uint32_t> want;
    } cases[] = {
        {"sym 3x3", [&](cmd_id_node *n) { sym(s, n); }, es.words()},
        {"sym inserted", [&](cmd_id_node *n) { sym(s2, n); }, es2.words()},
        {"sym strides zeroed", [&](cmd_id_node *n) { sym(s3, n); }, es3.words()},
        {"asym strides kept", [&](cmd_id_node *n) { asym(a, n); }, ea.words()},
        {"float lane 8", [&](cmd_id_node *n) { flt(f, n); }, ef.words()},
        {"float lane 7", [&](cmd_id_node *n) { flt(f2, n); }, ef2.words()},
        {"fp16 constants", [&](cmd_id_node *n) { flt(g, n); }, eg.words()},
    };
    // Each case gets a fresh recording from words_of, so the ids start from the same values and
    // the order of the cases does not matter.
    for (const Case &c : cases) {
        const std::vector<uint32_t> got = words_of(c.encode);
        ASSERT_EQ(got.size(), 32u) << c.name;
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(got[i], c.want[i]) << c.name << ", word " << i;
    }
}

TEST(ConvEncoder, AcceptedEdgeArguments) {
    // rshift 32, an FP32 input in lane 5 with a 64-byte aligned output, an
    // FP16 input in lane 0 with an 8-byte aligned output, ins 14, pads 15.
    Args s;
    s.rshift = 32;
    Args f;
    // FP32 input may start in any of the 64 lanes, with pad/insert data in the same one. 0x10 is a
    // multiple of 8, twice the FP32 size, as that tensor requires.
    f.input = 5u << 18, f.pad_ins = 5u << 18 | 0x10, f.out_prec = FP32, f.output = 0x1040;
    Args g;
    g.in_prec = FP16, g.out_prec = FP32, g.output = 0x1008;
    Args e;
    // Largest accepted values: the refusal tables show 15 rejected for an insert and 16 for a pad
    // or stride. An insert of 14 stretches the input to 3 + 2 x 14 = 31, and dilation 15 stretches
    // the kernel to 2 x 15 + 1 = 31.
    e.ins_h = 14, e.ins_w = 14, e.pad_t = 15, e.pad_b = 15, e.pad_l = 15, e.pad_r = 15;
    e.stride_h = 15, e.stride_w = 15, e.dil_h = 15, e.dil_w = 15, e.out_prec = INT16;
    e.output = 0x1008;
    EXPECT_EQ(words_of([&](cmd_id_node *n) { sym(s, n); }).size(), 32u);
    EXPECT_EQ(words_of([&](cmd_id_node *n) { flt(f, n); }).size(), 32u);
    EXPECT_EQ(words_of([&](cmd_id_node *n) { flt(g, n); }).size(), 32u);
    const std::vector<uint32_t> we = words_of([&](cmd_id_node *n) { asym(e, n); });
    ASSERT_EQ(we.size(), 32u);
    // (2 x 15 + 1 + 30 - 15 x 2 - 1) / 15 + 1 = 3 per direction.
    EXPECT_EQ(we[9], 3u | 3u << 16);
    // Inserts of 14 and dilations of 15 stored less one give the four e digits; the four pads of
    // 15 give the f digits.
    EXPECT_EQ(we[4], 0xffffeeeeu);
}

// ---------------------------------------------------------------------------
// Refusals, each with one argument out of range; the first failing check in
// the encoder's order reports.

struct Refusal {
    const char *name;
    // A plain function pointer, because run_refusals compares it with sym and flt to pick a valid
    // output precision; a std::function cannot be compared with a function.
    void (*encoder)(const Args &, cmd_id_node *);
    const char *func;
    std::function<void(Args &)> edit;
    const char *expr;
};

void run_refusals(const std::vector<Refusal> &cases) {
    for (const Refusal &c : cases) {
        Args a;
        // Starts each row from a precision its encoder accepts, otherwise the precision check
        // could report before the one under test. The edit runs afterwards, so a row can still
        // override it.
        if (c.encoder != flt) a.out_prec = c.encoder == sym ? INT8 : INT16;
        if (c.encoder == flt) a.out_prec = FP32;
        c.edit(a);
        cmd_id_node node{};
        EXPECT_EXIT(QK_DEATH(c.encoder(a, &node)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, "none."))
            << c.name;
    }
}

// Only the third value is out of range, one above the largest 16-bit number, so a check that
// looked at fewer strides would miss it.
const uint32_t kWideStrides[4] = {1, 1, 0x10000, 1};

// The parent opens no node: the death tests fork in place.
class ConvEncoderDeathTest : public qk_test::InPlaceDeathTest {};

TEST_F(ConvEncoderDeathTest, SymmetricRefusals) {
    // Two rows need arithmetic. In "extent", 9000 rows with 14 inserted between neighbours become
    // 9000 + 8999 x 14 = 134986, over the 16-bit limit. In "kernel too tall", 3 rows and two pads
    // make 5, and 5 - 7 + 1 = -1 output rows. The row with both side pads at 16 breaks two checks
    // and fixes which one reports.
    run_refusals({
        {"input lane 1", sym, kSym, [](Args &a) { a.input = 1u << 18; }, "input_addr < (1<<18)"},
        {"kernel lane", sym, kSym, [](Args &a) { a.weight = 1u << 18; },
         "kernel_is_const || (weight_addr / (1<<18) == output_addr / (1<<18) && weight_addr < "
         "(1<<18) * (1<<(6)))"},
        {"bias lane", sym, kSym, [](Args &a) { a.bias = 2u << 18; },
         "bias_is_const || (bias_addr / (1<<18) == output_addr / (1<<18) && bias_addr < (1<<18) "
         "* (1<<(6)))"},
        {"output outside", sym, kSym,
         [](Args &a) {
             // With the output in lane 64, a kernel or bias in lane 0 would break the same-lane
             // rule first; as constants they skip it and leave the output range check to report.
             a.kernel_const = a.bias_const = 1;
             a.output = 64u << 18;
         },
         "output_addr < (1<<18) * (1<<(6))"},
        {"input alignment", sym, kSym, [](Args &a) { a.input = 0x20; },
         "input_stride || input_addr % 64 == 0"},
        {"kernel alignment", sym, kSym, [](Args &a) { a.weight = 0x48; },
         "kernel_is_const || weight_addr % 64 == 0"},
        {"int32 output", sym, kSym, [](Args &a) { a.out_prec = INT32; },
         "output_prec == INT8 || output_prec == INT16"},
        {"int16 output alignment", sym, kSym,
         [](Args &a) {
             // INT16 raises the required alignment to 2 x 4 = 8 bytes. 0x1004 fails that but would
             // pass for the INT8 default, which needs 4.
             a.out_prec = INT16;
             a.output = 0x1004;
         },
         "output_addr % (get_bytesize(output_prec) * 4) == 0"},
        {"no batch", sym, kSym, [](Args &a) { a.n = 0; },
         "input_n < (((int)1) << 16) && (input_n > 0)"},
        {"65536 channels", sym, kSym, [](Args &a) { a.c = 65536; },
         "input_c < (((int)1) << 16) && (input_c > 0)"},
        {"input_w 0", sym, kSym, [](Args &a) { a.w = 0; },
         "input_w < (((int)1) << 16) && (input_w > 0)"},
        {"extent", sym, kSym, [](Args &a) { a.h = 9000, a.ins_h = 14; },
         "ih_ext < (((int)1) << 16) && (ih_ext > 0)"},
        {"output channels", sym, kSym, [](Args &a) { a.oc = 0; },
         "output_c < (((int)1) << 16) && (output_c > 0)"},
        {"kernel too tall", sym, kSym, [](Args &a) { a.kh = 7; },
         "output_h > 0 && output_h < (((int)1) << 16)"},
        {"stride 0", sym, kSym, [](Args &a) { a.stride_h = 0; }, "stride_h > 0 && stride_h < 16"},
        {"stride 16", sym, kSym, [](Args &a) { a.stride_w = 16; },
         "stride_w > 0 && stride_w < 16"},
        {"pads right before left", sym, kSym, [](Args &a) { a.pad_l = a.pad_r = 16; },
         "pad_w_r >= 0 && pad_w_r < 16"},
        {"pad bottom", sym, kSym, [](Args &a) { a.pad_b = -1; }, "pad_h_b >= 0 && pad_h_b < 16"},
        {"dilation 0", sym, kSym, [](Args &a) { a.dil_w = 0; },
         "dilation_w > 0 && dilation_w < 16"},
        {"ins_h 15", sym, kSym, [](Args &a) { a.ins_h = 15; }, "ins_h >= 0 && ins_h < 15"},
        {"kernel 65536", sym, kSym,
         [](Args &a) {
             // One output column still: (65535 - 65536) / 2 + 1.
             a.kw = 65536;
             // 65535 is the widest input the size check lets through, and it is one less than the
             // kernel width, so the difference is -1.
             a.w = 65535;
             a.pad_l = a.pad_r = 0;
             // Integer division rounds toward zero, so -1 / 2 is 0 and the output width is 1. With
             // stride 1 it would be 0, no longer a valid output size.
             a.stride_w = 2;
         },
         "kh > 0 && kh < 65536 && kw > 0 && kw < 65536"},
        {"rshift 33", sym, kSym, [](Args &a) { a.rshift = 33; },
         "rshift_num >= 0 && rshift_num <= 32"},
        {"rotate 2", sym, kSym, [](Args &a) { a.rotate = 2; },
         "kernel_rotate >= 0 && kernel_rotate < 2"},
        {"bias sign 2", sym, kSym, [](Args &a) { a.b_sign = 2; }, "bias_sign >= 0 && bias_sign < 2"},
        {"stride range", sym, kSym, [](Args &a) { a.stride = kWideStrides; },
         "str[0] < (1 << 16) && str[1] < (1 << 16) && str[2] < (1 << 16) && str[3] < (1 << 16)"},
    });
}

TEST_F(ConvEncoderDeathTest, AsymmetricRefusals) {
    // Rows that leave out_prec alone run with INT16, which is what makes result_add = 1 by itself
    // enough for the accumulation refusal.
    run_refusals({
        {"pad/insert lane", asym, kAsym, [](Args &a) { a.pad_ins = 1u << 18; },
         "pad_ins_is_const || (pad_ins_addr < (1<<18))"},
        {"kzp lane", asym, kAsym, [](Args &a) { a.bias = 3u << 18; },
         "kzp_is_const || (kzp_addr / (1<<18) == output_addr / (1<<18) && kzp_addr < (1<<18) * "
         "(1<<(6)))"},
        {"pad/insert odd", asym, kAsym, [](Args &a) { a.pad_ins = 0x101; },
         "pad_ins_is_const || pad_ins_addr % (sizeof(char) * 2) == 0"},
        {"int8 output", asym, kAsym, [](Args &a) { a.out_prec = INT8; },
         "output_prec == INT32 || output_prec == INT16"},
        {"int32 alignment", asym, kAsym,
         [](Args &a) {
             // 0x1008 is a valid INT16 output address, so the precision has to change as well:
             // INT32 needs a multiple of 16.
             a.out_prec = INT32;
             a.output = 0x1008;
         },
         "output_addr % (get_bytesize(output_prec) * 4) == 0"},
        {"stride 0 before sizes of w", asym, kAsym, [](Args &a) { a.stride_w = 0; },
         "stride_w > 0 && stride_w < 16"},
        {"kzp const 2", asym, kAsym, [](Args &a) { a.bias_const = 2; },
         "kzp_is_const >= 0 && kzp_is_const < 2"},
        {"kzp sign 2", asym, kAsym, [](Args &a) { a.b_sign = 2; }, "kzp_sign >= 0 && kzp_sign < 2"},
        {"stride range", asym, kAsym, [](Args &a) { a.stride = kWideStrides; },
         "str[0] < (1 << 16) && str[1] < (1 << 16) && str[2] < (1 << 16) && str[3] < (1 << 16)"},
        {"accumulation into int16", asym, kAsym, [](Args &a) { a.result_add = 1; },
         "!result_add || output_prec == INT32"},
    });
}

TEST_F(ConvEncoderDeathTest, FloatRefusals) {
    run_refusals({
        {"fp16 input lane 1", flt, kFloat,
         [](Args &a) {
             // FP32 input may lie in any lane, FP16 only in lane 0, so the same address is refused
             // only after this change.
             a.in_prec = FP16;
             a.input = 1u << 18;
         },
         "input_addr < (1<<18) * (input_prec == FP32 ? (1<<(6)) : 1)"},
        {"pad/insert lane", flt, kFloat, [](Args &a) { a.pad_ins = 1u << 18; },
         "pad_ins_is_const || (pad_ins_addr / (1<<18) == input_addr / (1<<18))"},
        {"input alignment with strides", flt, kFloat,
         [](Args &a) {
             // Strides lower the input alignment from 64 bytes to the element size, and 0x2 still
             // misses the 4 bytes of FP32. The third stride is out of range too, yet the alignment
             // check must report first.
             a.stride = kWideStrides;
             a.input = 0x2;
         },
         "(input_stride && (input_addr % get_bytesize(input_prec) == 0)) || (input_addr % 64 == "
         "0)"},
        {"fp32 to fp16", flt, kFloat, [](Args &a) { a.out_prec = FP16; },
         "(input_prec == FP16 && (output_prec == FP32 || output_prec == FP16)) || (input_prec == "
         "BFP16 && (output_prec == FP32 || output_prec == BFP16)) || (input_prec == FP32 && "
         "output_prec == FP32)"},
        {"fp16 kernel alignment", flt, kFloat,
         [](Args &a) {
             // The 64-byte kernel rule is skipped for FP32 input; under FP16, 0x44 leaves a
             // remainder of 4.
             a.in_prec = FP16;
             a.weight = 0x44;
         },
         "kernel_is_const || (input_prec == FP32 ? 1 : (weight_addr % 64 == 0))"},
        {"bias alignment", flt, kFloat, [](Args &a) { a.bias = 0x82; },
         "bias_is_const || bias_addr % sizeof(float) == 0"},
        {"pad/insert alignment", flt, kFloat, [](Args &a) { a.pad_ins = 0x104; },
         "pad_ins_is_const || pad_ins_addr % (get_bytesize(input_prec) * 2) == 0"},
        {"fp32 output alignment", flt, kFloat, [](Args &a) { a.output = 0x1020; },
         "output_addr % (input_prec == FP32 ? 64 : 4 * 2) == 0"},
        {"ins_w 15", flt, kFloat, [](Args &a) { a.ins_w = 15; }, "ins_w >= 0 && ins_w < 15"},
        {"pad/insert const 3", flt, kFloat, [](Args &a) { a.pad_const = 3; },
         "pad_ins_is_const >= 0 && pad_ins_is_const < 2"},
        {"accumulation into fp16", flt, kFloat,
         [](Args &a) {
             // Both precisions change because FP16 output is accepted only with FP16 input;
             // otherwise the precision check would report instead of the accumulation one.
             a.in_prec = FP16;
             a.out_prec = FP16;
             a.output = 0x1008;
             a.result_add = 1;
         },
         "!result_add || output_prec == FP32"},
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_conv_gen_cmd_test
