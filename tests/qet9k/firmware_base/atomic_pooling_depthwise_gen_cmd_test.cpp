// Pooling, depthwise and ROI encoders: their command words as the recorder
// receives them with the model switched off, and their refusals in check
// order.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "atomic_pooling_depthwise_gen_cmd.h"
#include "base_def.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"

namespace qet9k_firmware_base_atomic_pooling_depthwise_gen_cmd_test {

namespace {

using qk_test::bd_words_of;
using qk_test::bits_of;
using qk_test::Words;

// The prefix that the refusal patterns expect after "ASSERT ". It carries no file extension, and
// the text has to match what the encoders print as their source path.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd";
// These names are matched against the function named in a refusal message, so they have to follow
// the encoders' own spelling. They play no part in choosing which encoder is called.
constexpr const char *kMax = "atomic_max_pooling_gen_cmd";
constexpr const char *kAvg = "atomic_avg_pooling_gen_cmd";
constexpr const char *kDw = "atomic_depthwise_gen_cmd";
constexpr const char *kRoiMax = "atomic_roi_max_pooling_gen_cmd";
constexpr const char *kRoiAvg = "atomic_roi_avg_pooling_gen_cmd";
constexpr const char *kRoiDw = "atomic_roi_depthwise_gen_cmd";

// An address splits at bit 18: address / (1 << 18) is the lane and the low 18 bits are the offset
// inside it. Lane 5 is nonzero on purpose here: a bare offset such as 0x40 then falls in lane 0
// and breaks the same-lane rule.
constexpr uint32_t kLane5 = 5u << 18;

// Every argument of the six encoders, valid by default: a 1x3x3x3 INT8
// input in lane 5, a 3x3 window, stride 1, pads 1 (output 3x3), operands in
// the same lane, a ROI table of 4 regions in lane 0.
struct Args {
    // The offsets satisfy the strictest alignment the cases meet: the input and output offsets are
    // multiples of 64 bytes and the pad/insert pair at 0x100 is a multiple of 8. A case can
    // therefore switch to FP16 or FP32 without moving an operand.
    uint32_t input = kLane5, weight = kLane5 | 0x40, bias = kLane5 | 0x80;
    uint32_t pad_ins = kLane5 | 0x100, output = kLane5 | 0x1000, roi = 0x200;
    int n = 1, c = 3, h = 3, w = 3, kh = 3, kw = 3;
    // Output rows follow ((h - 1) * (ins_h + 1) + pad_t + pad_b - (kh - 1) * dh) / stride_h + 1,
    // and columns likewise. With the defaults that is (2 + 2 - 2) / 1 + 1 = 3.
    int stride_h = 1, stride_w = 1, ins_h = 0, ins_w = 0, dh = 1, dw = 1;
    int pad_t = 1, pad_b = 1, pad_l = 1, pad_r = 1;
    // Each flag changes the meaning of its operand: with pad_const set, pad_ins is the pad value
    // itself and no longer an address, so the lane and alignment rules stop applying to it. The
    // kernel and bias flags do the same for weight and bias.
    int kernel_const = 0, bias_const = 0, pad_const = 0;
    uint32_t kernel_val = 0, ins_val = 0, roi_val = 0;
    int rotate = 0, rshift = 0, in_sign = 0, w_sign = 0, b_sign = 0, has_bias = 1, relu = 0;
    // INT8 into INT8 is accepted by the windowed encoders but refused by the ROI average and ROI
    // depthwise, so a case for those two must set out_prec unless it stops at an earlier check.
    // Max pooling takes no output format at all.
    int in_prec = INT8, out_prec = INT8, pad_mode = 0, round_mode = 0;
    int roi_w = 4;
};

// The six wrappers give the encoders one common signature, so that tables can hold them side by
// side. Arguments go by position, mostly as plain integers, so two swapped ones would still
// compile; the cases with unequal heights, widths and pads are what reveal a swap.
void max_pool(const Args &a, cmd_id_node *node) {
    atomic_max_pooling_gen_cmd(a.input, a.pad_ins, a.output, a.n, a.c, a.h, a.w, a.kh, a.kw,
                               a.stride_h, a.stride_w, a.ins_h, a.ins_w, a.dh, a.dw, a.pad_t,
                               a.pad_b, a.pad_l, a.pad_r, a.pad_const, a.ins_val, a.in_sign,
                               a.in_prec, a.pad_mode, node);
}

// The average takes kernel_val, the constant used as its kernel, ahead of ins_val, and adds rshift
// and out_prec to what max pooling receives. It takes no round mode.
void avg_pool(const Args &a, cmd_id_node *node) {
    atomic_avg_pooling_gen_cmd(a.input, a.pad_ins, a.output, a.n, a.c, a.h, a.w, a.kh, a.kw,
                               a.stride_h, a.stride_w, a.ins_h, a.ins_w, a.dh, a.dw, a.pad_t,
                               a.pad_b, a.pad_l, a.pad_r, a.pad_const, a.kernel_val, a.ins_val,
                               a.rshift, a.in_sign, a.in_prec, a.out_prec, a.pad_mode, node);
}

// Fields of Args that an encoder has no parameter for are silently dropped by its wrapper; this
// one leaves out kernel_val, so a constant kernel has to be given through weight together with
// kernel_const.
void depthwise(const Args &a, cmd_id_node *node) {
    atomic_depthwise_gen_cmd(a.input, a.weight, a.bias, a.pad_ins, a.output, a.n, a.c, a.h, a.w,
                             a.kh, a.kw, a.stride_h, a.stride_w, a.ins_h, a.ins_w, a.dh, a.dw,
                             a.pad_t, a.pad_b, a.pad_l, a.pad_r, a.kernel_const, a.bias_const,
                             a.pad_const, a.ins_val, a.rotate, a.rshift, a.in_sign, a.w_sign,
                             a.b_sign, a.has_bias, a.relu, a.in_prec, a.out_prec, a.pad_mode,
                             a.round_mode, node);
}

// The ROI forms receive no stride, pad, insertion or dilation, so editing those fields of Args has
// no effect on them. roi_w is the number of regions and becomes the output width.
void roi_max(const Args &a, cmd_id_node *node) {
    atomic_roi_max_pooling_gen_cmd(a.input, a.roi, a.output, a.n, a.c, a.h, a.w, a.roi_w, a.kh,
                                   a.kw, a.roi_val, a.in_sign, a.in_prec, node);
}

void roi_avg(const Args &a, cmd_id_node *node) {
    atomic_roi_avg_pooling_gen_cmd(a.input, a.roi, a.output, a.n, a.c, a.h, a.w, a.roi_w, a.kh,
                                   a.kw, a.kernel_val, a.roi_val, a.in_sign, a.in_prec,
                                   a.out_prec, node);
}

// Neither bias nor shift reaches this encoder, and out_prec must be set by the caller of the
// wrapper, since the INT8 default is refused for INT8 input.
void roi_dw(const Args &a, cmd_id_node *node) {
    atomic_roi_depthwise_gen_cmd(a.input, a.weight, a.roi, a.output, a.n, a.c, a.h, a.w, a.roi_w,
                                 a.kh, a.kw, a.roi_val, a.kernel_const, a.rotate, a.in_sign,
                                 a.w_sign, a.in_prec, a.out_prec, node);
}

using Encoder = void (*)(const Args &, cmd_id_node *);

// The recorder supplies the node, so a case only has to name its encoder and arguments. The result
// is the captured command as 32-bit words, which both the full comparison and the single-field
// checks read.
std::vector<uint32_t> words(Encoder e, const Args &a) {
    return bd_words_of([&](cmd_id_node *n) { e(a, n); });
}

// ---------------------------------------------------------------------------
// Command words, laid out bit by bit.

// The window fields from bit 128: ins_w, ins_h, dw - 1, dh - 1, pads t, b,
// l, r, strides w, h, 4 bits each.
Words &window(Words &x, int ins_w, int ins_h, int dw1, int dh1, int pt, int pb, int pl, int pr,
              int sw, int sh) {
    // Dilations are stored less one, so the accepted range 1 to 15 becomes 0 to 14 and the caller
    // must subtract before calling. Width comes before height for insertions, dilations and
    // strides, the reverse of the order in Args; only the pads keep top, bottom, left, right.
    x.set(128, 4, ins_w).set(132, 4, ins_h).set(136, 4, dw1).set(140, 4, dh1);
    x.set(144, 4, pt).set(148, 4, pb).set(152, 4, pl).set(156, 4, pr);
    return x.set(160, 4, sw).set(164, 4, sh);
}

// Shapes: n, c at 256 and 272, output h, w at 288 and 304, input h, w at 352
// and 368, kh, kw at 416 and 432.
Words &shapes(Words &x, int n, int c, int oh, int ow, int h, int w, int kh, int kw) {
    // Here height comes before width, unlike in window. The output size is passed in as a
    // worked-out number rather than computed from the other arguments, so that it checks the
    // encoder's own arithmetic. ROI commands pass 1 and the region count as oh and ow.
    x.set(256, 16, n).set(272, 16, c).set(288, 16, oh).set(304, 16, ow);
    return x.set(352, 16, h).set(368, 16, w).set(416, 16, kh).set(432, 16, kw);
}

// Each encoder call gives exactly the 32 words expected.
struct WordsCase {
    // The name only labels failures. The expected command is complete, so a stray bit in a field
    // that the case says nothing about also fails.
    const char *name;
    Encoder encoder;
    Args args;
    std::vector<uint32_t> want;
};

// The size is asserted first because the loop indexes 32 words; the last field, at bit 992, is
// word 31. A wrong size ends this helper and skips the remaining cases, whereas a wrong word is
// reported and the comparison goes on.
void expect_words(const std::vector<WordsCase> &cases) {
    for (const WordsCase &c : cases) {
        const std::vector<uint32_t> got = words(c.encoder, c.args);
        ASSERT_EQ(got.size(), 32u) << c.name;
        for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], c.want[i]) << c.name << ", word " << i;
    }
}

TEST(PoolingDepthwiseEncoder, WindowedCommandWords) {
    // Max pooling over signed INT8, constant pad 0x80, replicate padding.
    Args m;
    // With pad_const set, 0x80 travels as it stands in the word at bit 992, and bit 126 marks it
    // as a constant. As an address it would lie in lane 0 and be refused.
    m.pad_const = 1, m.pad_ins = 0x80, m.ins_val = 0x7f, m.in_sign = 1, m.pad_mode = 2;
    Words wm = Words::bd(1, 4);
    // Bits 53 and 54 hold the pad mode, bit 69 the input sign, bits 72 to 74 the output format and
    // bits 75 to 77 the input format. Max pooling has no output format of its own, so the input's
    // appears in both.
    wm.set(53, 2, 2).set(69, 1, 1).set(72, 3, INT8).set(75, 3, INT8).set(126, 1, 1);
    window(wm, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1);
    shapes(wm, 1, 3, 3, 3, 3, 3, 3, 3);
    wm.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(960, 32, 0x7f).set(992, 32, 0x80);

    // FP32 max pooling, 7 rows, kernel 3, stride 2, pads 1 and 1: 4 rows;
    // 9 columns with insertions 7, dilation 15, kernel 2, stride 15, pads 15
    // and 0: (8 * 8 + 15 - 15) / 15 + 1 = 5 columns. Pad/insert pairs in the
    // input's lane.
    Args mf = m;
    // This starts as a copy of m, so the sign and the pad flag have to be cleared explicitly,
    // while the insert value 0x7f is kept and is expected again at bit 960. The pair's offset
    // 0x108 is a multiple of 8, as two FP32 values require.
    mf.in_prec = FP32, mf.pad_const = 0, mf.pad_ins = kLane5 | 0x108, mf.in_sign = 0;
    mf.h = 7, mf.stride_h = 2, mf.w = 9, mf.kw = 2, mf.ins_w = 7, mf.dw = 15, mf.stride_w = 15;
    mf.pad_l = 15, mf.pad_r = 0, mf.pad_mode = 1, mf.n = 2, mf.c = 65;
    Words wmf = Words::bd(1, 4);
    wmf.set(53, 2, 1).set(72, 3, FP32).set(75, 3, FP32);
    // Rows and columns differ in every kind of field, so an encoder that mixed up the axes would
    // fail here, which the symmetric 3x3 cases could not show. Dilation 15 appears as 14.
    window(wmf, 7, 0, 14, 0, 1, 1, 15, 0, 15, 2);
    shapes(wmf, 2, 65, 4, 5, 7, 9, 3, 2);
    wmf.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(960, 32, 0x7f);
    wmf.set(992, 32, kLane5 | 0x108);

    // INT8 average into INT32: scale, shift, always half up, constant kernel.
    Args v;
    // The largest accepted shift, 32, needs six bits; the average gives it the whole word at bit
    // 672, which the depthwise uses for its bias.
    v.kernel_val = 0x1234abcd, v.rshift = 32, v.ins_val = 0xdeadbeef, v.out_prec = INT32;
    v.pad_mode = 3;
    Words wv = Words::bd(1, 1);
    // Bit 85 marks the kernel as a constant, and the word at bit 640 then holds kernel_val instead
    // of an address. The pad/insert operand is still an address, so bit 126 stays clear.
    wv.set(53, 2, 3).set(72, 3, INT32).set(75, 3, INT8).set(85, 1, 1);
    window(wv, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1);
    shapes(wv, 1, 3, 3, 3, 3, 3, 3, 3);
    // The 5 at bit 544 is the rounding choice. The average has no parameter for it, so the encoder
    // writes it by itself, for BFP16 just as for INT8.
    wv.set(544, 32, 5).set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5);
    wv.set(640, 32, 0x1234abcd).set(672, 32, 32).set(960, 32, 0xdeadbeef);
    wv.set(992, 32, kLane5 | 0x100);

    // BFP16 average: output_prec names the input's format.
    Args vb = v;
    // Copied from v, so the insert value 0xdeadbeef still applies. Since rshift is now 0, no value
    // is set at bit 672.
    vb.in_prec = vb.out_prec = BFP16, vb.kernel_val = 0x3f80, vb.rshift = 0, vb.pad_const = 1;
    vb.pad_ins = 0xff80, vb.pad_mode = 0;
    Words wvb = Words::bd(1, 1);
    wvb.set(72, 3, BFP16).set(75, 3, BFP16).set(85, 1, 1).set(126, 1, 1);
    window(wvb, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1);
    shapes(wvb, 1, 3, 3, 3, 3, 3, 3, 3);
    wvb.set(544, 32, 5).set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5);
    wvb.set(640, 32, 0x3f80).set(960, 32, 0xdeadbeef).set(992, 32, 0xff80);

    // INT8 depthwise with relu into INT8: the shift sits above the insert
    // value's low byte (9 << 8 | 0xff); signs, rotation, round mode.
    Args d;
    // Relu 1 is accepted only for INT8 into INT8, which the default formats satisfy. The insert
    // value 0x1ff is wider than a byte so that its ninth bit would show up in the shift above it
    // if the encoder failed to cut it: 9 | 1 is still 9, but the low byte must come out as 0xff.
    d.relu = 1, d.rshift = 9, d.ins_val = 0x1ff, d.rotate = 1, d.in_sign = 1, d.w_sign = 1;
    d.b_sign = 1, d.round_mode = 6, d.pad_const = 1, d.pad_ins = 0xfe, d.pad_mode = 2;
    // The second argument is the sub-type, the five bits from bit 45. The depthwise gives 2 with
    // relu and 0 without it; in this test max pooling gives 4 and the average 1.
    Words wd = Words::bd(1, 2);
    wd.set(53, 2, 2).set(68, 1, 1).set(69, 1, 1).set(70, 1, 1).set(71, 1, 1);
    wd.set(72, 3, INT8).set(75, 3, INT8).set(126, 1, 1);
    window(wd, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1);
    shapes(wd, 1, 3, 3, 3, 3, 3, 3, 3);
    // The round mode 6 goes unchanged to bit 544. Kernel and bias are addresses here, so bits 85
    // and 86 are clear and both words carry lane 5.
    wd.set(544, 32, 6).set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5);
    wd.set(640, 32, kLane5 | 0x40).set(672, 32, kLane5 | 0x80).set(960, 32, 0x9ff);
    wd.set(992, 32, 0xfe);

    // Without bias: a bias address in another lane, a misaligned one and a
    // bias sign are all replaced by the zero constant bias.
    Args d0 = d;
    // The bias address would fail both the lane and the alignment rule if it were checked, so the
    // case passes only when has_bias is 0 before those checks matter. Relu is cleared because the
    // output becomes INT16.
    d0.has_bias = 0, d0.bias = 9u << 18 | 0x3, d0.b_sign = 1, d0.relu = 0, d0.out_prec = INT16;
    d0.kernel_const = 1, d0.weight = 0xff;
    Words wd0 = Words::bd(1, 0);
    wd0.set(53, 2, 2).set(68, 1, 1).set(69, 1, 1).set(70, 1, 1);
    // Bit 86 marks the bias as a constant, and nothing is set at bit 672, where its value would
    // be. Bit 71, the bias sign, stays clear although b_sign is 1.
    wd0.set(72, 3, INT16).set(75, 3, INT8).set(85, 1, 1).set(86, 1, 1).set(126, 1, 1);
    window(wd0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1);
    shapes(wd0, 1, 3, 3, 3, 3, 3, 3, 3);
    wd0.set(544, 32, 6).set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5);
    wd0.set(640, 32, 0xff).set(960, 32, 0x9ff).set(992, 32, 0xfe);

    // FP16 depthwise: the insert value goes out whole and the shift nowhere;
    // relu 2 gives sub-type 2 without the INT8 rule. Insertions 7 and
    // dilation 15 on rows: (8 * 2 + 2 - 15 * 1) / 1 + 1 = 4 rows, kernel 2.
    Args df;
    // The FP formats must agree on both sides. The round mode stays at its default 0, so no value
    // is set at bit 544.
    df.in_prec = df.out_prec = FP16, df.ins_val = 0x12345678, df.rshift = 9, df.relu = 2;
    df.ins_h = 7, df.dh = 15, df.kh = 2, df.bias_const = 1, df.bias = 0x3c00;
    // The offsets sit at the minimum FP16 alignment: the kernel at 0x42 is a multiple of 2 but not
    // 4, and the pair at 0x104 a multiple of 4 but not 8. An output at 0x1004 would be refused by
    // max pooling, which demands multiples of 64.
    df.output = kLane5 | 0x1004, df.weight = kLane5 | 0x42, df.pad_ins = kLane5 | 0x104;
    Words wdf = Words::bd(1, 2);
    wdf.set(72, 3, FP16).set(75, 3, FP16).set(86, 1, 1);
    window(wdf, 0, 7, 0, 14, 1, 1, 1, 1, 1, 1);
    shapes(wdf, 1, 3, 4, 3, 3, 3, 2, 3);
    wdf.set(576, 32, kLane5 | 0x1004).set(608, 32, kLane5).set(640, 32, kLane5 | 0x42);
    wdf.set(672, 32, 0x3c00).set(960, 32, 0x12345678).set(992, 32, kLane5 | 0x104);

    expect_words({
        {"int8 max", max_pool, m, wm.w},
        {"fp32 max, sizes", max_pool, mf, wmf.w},
        {"int8 average", avg_pool, v, wv.w},
        {"bfp16 average", avg_pool, vb, wvb.w},
        {"int8 depthwise relu", depthwise, d, wd.w},
        {"int8 depthwise without bias", depthwise, d0, wd0.w},
        {"fp16 depthwise relu 2", depthwise, df, wdf.w},
    });
}

TEST(PoolingDepthwiseEncoder, RoiCommandWords) {
    // Regions in lane 0 at a multiple of 8 that is not one of 64; the input,
    // its kernels and the result in lane 5. Bit 86 is always set, output
    // height 1, no window fields.
    Args r;
    // Region count, batch, input size and kernel size are all changed from the defaults, and
    // height differs from width in both input and kernel, so each lands in its own field visibly.
    r.roi = 0x208, r.roi_val = 0x80, r.in_sign = 1, r.roi_w = 7, r.n = 2, r.h = 5, r.w = 6;
    r.kh = 2, r.kw = 4;
    Words wr = Words::bd(1, 7);
    wr.set(69, 1, 1).set(72, 3, INT8).set(75, 3, INT8).set(86, 1, 1);
    shapes(wr, 2, 3, 1, 7, 5, 6, 2, 4);
    // The ROI forms reuse two words: bit 992 holds the region table's address, where windowed
    // commands have the pad/insert operand, and bit 672 holds roi_val, with bit 86 marking it as a
    // constant.
    wr.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(672, 32, 0x80).set(992, 32, 0x208);

    Args ra = r;
    // Copied from r, so in_sign must be cleared to drop bit 69. INT32 is chosen because this
    // encoder refuses INT8 into INT8. The constant kernel value goes to bit 640 with bit 85 set,
    // as for the windowed average.
    ra.out_prec = INT32, ra.kernel_val = 0x55, ra.in_sign = 0;
    Words wra = Words::bd(1, 6);
    wra.set(72, 3, INT32).set(75, 3, INT8).set(85, 1, 1).set(86, 1, 1);
    shapes(wra, 2, 3, 1, 7, 5, 6, 2, 4);
    wra.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(640, 32, 0x55);
    wra.set(672, 32, 0x80).set(992, 32, 0x208);

    Args rd = r;
    // The kernel offset 0x44 is a multiple of 4, enough for FP32, though not of 64. The input sign
    // comes from r, so bits 68, 69 and 70 are all expected.
    rd.in_prec = rd.out_prec = FP32, rd.weight = kLane5 | 0x44, rd.rotate = 1, rd.w_sign = 1;
    rd.roi_val = 0xbf800000;
    Words wrd = Words::bd(1, 5);
    wrd.set(68, 1, 1).set(69, 1, 1).set(70, 1, 1).set(72, 3, FP32).set(75, 3, FP32);
    wrd.set(86, 1, 1);
    shapes(wrd, 2, 3, 1, 7, 5, 6, 2, 4);
    wrd.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(640, 32, kLane5 | 0x44);
    wrd.set(672, 32, 0xbf800000).set(992, 32, 0x208);

    Args rdc = r;
    // With kernel_const set, 0xfe is a value and escapes the lane rule that an address would have
    // to meet. Bit 85 is the difference from the address form above.
    rdc.kernel_const = 1, rdc.weight = 0xfe, rdc.out_prec = INT16;
    Words wrdc = Words::bd(1, 5);
    wrdc.set(69, 1, 1).set(72, 3, INT16).set(75, 3, INT8).set(85, 1, 1).set(86, 1, 1);
    shapes(wrdc, 2, 3, 1, 7, 5, 6, 2, 4);
    wrdc.set(576, 32, kLane5 | 0x1000).set(608, 32, kLane5).set(640, 32, 0xfe);
    wrdc.set(672, 32, 0x80).set(992, 32, 0x208);

    expect_words({
        {"roi max", roi_max, r, wr.w},
        {"roi average", roi_avg, ra, wra.w},
        {"roi depthwise fp32", roi_dw, rd, wrd.w},
        {"roi depthwise constant kernel", roi_dw, rdc, wrdc.w},
    });
}

TEST(PoolingDepthwiseEncoder, AcceptedEdgeArguments) {
    // Dilation 15 and insertions 7 are the largest accepted; rshift 32; an
    // INT8 average into INT8 (refused only for the ROI form); relu 2 on FP32.
    struct Case {
        // Each case edits a fresh set of defaults and looks at a single field, given by its first
        // bit, its length and the value expected there. The depthwise shift, for example, is read
        // at bit 968: 8 bits above the insert byte at 960.
        const char *name;
        Encoder encoder;
        std::function<void(Args &)> edit;
        int bit, len;
        uint64_t want;
    } cases[] = {
        {"dh 15", max_pool, [](Args &a) { a.dh = 15, a.kh = 1; }, 140, 4, 14},
        {"ins_w 7", avg_pool, [](Args &a) { a.ins_w = 7; }, 128, 4, 7},
        {"avg int8 to int8", avg_pool, [](Args &a) { a.out_prec = INT8; }, 72, 3, INT8},
        {"avg rshift 32", avg_pool, [](Args &a) { a.rshift = 32; }, 672, 32, 32},
        {"dw rshift 32", depthwise, [](Args &a) { a.rshift = 32; }, 968, 8, 32},
        {"dw relu 2 fp32", depthwise,
         [](Args &a) {
             // Bits 45 to 49 are the sub-type, so relu 2 has to give 2 there. Both formats change
             // together because FP32 input allows no other output format.
             a.relu = 2, a.in_prec = a.out_prec = FP32;
         },
         45, 5, 2},
        {"dw int8 kernel at an odd address", depthwise, [](Args &a) { a.weight = kLane5 | 0x41; },
         640, 32, kLane5 | 0x41},
        // The depthwise has no result alignment rule.
        {"dw output at an odd address", depthwise, [](Args &a) { a.output = kLane5 | 0x1001; },
         576, 32, kLane5 | 0x1001},
        // The division truncates toward zero: one input row, pads 1 and 1,
        // a 2-row window of dilation 3, stride 3: (2 - 3) / 3 + 1 = 1.
        {"negative numerator truncates", max_pool,
         [](Args &a) { a.h = 1, a.pad_t = 1, a.pad_b = 1, a.kh = 2, a.dh = 3, a.stride_h = 3; },
         288, 16, 1},
    };
    // Defaults are rebuilt for every case so that no edit leaks into the next. An accepted
    // argument must still leave a valid output size: with dilation 15 a kernel of 3 rows would
    // give a negative one, hence kh = 1 in that case.
    for (const auto &c : cases) {
        Args a;
        c.edit(a);
        const std::vector<uint32_t> got = words(c.encoder, a);
        ASSERT_EQ(got.size(), 32u) << c.name;
        EXPECT_EQ(bits_of(got, c.bit, c.len), c.want) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Refusals, each with one argument out of range; the first failing check in
// the encoder's order reports.

struct Refusal {
    // The expression is the condition's text as the encoder prints it, so rewording a check breaks
    // its case even when its meaning stays the same. Where an edit breaks several rules at once,
    // expr names the one that must be reported first.
    const char *name;
    Encoder encoder;
    const char *func;
    std::function<void(Args &)> edit;
    const char *expr;
};

// Two passes: the first turns each case into a self-contained call, the second runs it in a child
// process and checks exit code 255 and the message. The line number is matched only as digits, so
// checks may move within the encoder's source.
void run_refusals(const std::vector<Refusal> &cases) {
    std::vector<qk_test::Refusal> calls;
    for (const Refusal &c : cases) {
        Args a;
        c.edit(a);
        Encoder e = c.encoder;
        // The arguments and the encoder pointer are captured by value because both are locals of
        // this iteration, while the call runs only in the loop below. The node is created inside
        // the call, in the child.
        calls.push_back({c.name, [e, a] { cmd_id_node node{}; e(a, &node); }, c.func, c.expr});
    }
    for (const qk_test::Refusal &c : calls)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, "none."))
            << c.name;
}

// The parent opens no node: the death tests fork in place.
class PoolingDepthwiseEncoderDeathTest : public qk_test::InPlaceDeathTest {};

TEST_F(PoolingDepthwiseEncoderDeathTest, InsertionEightFullMessage) {
    // The whole message: the unconditional head, the info line, the frames.
    Args a;
    // Only the insertion rule is broken: the output height is (2 * 9 + 2 - 2) / 1 + 1 = 19, so the
    // size check ahead of it passes. The pattern has no end anchor, so text after the frame count
    // is accepted.
    a.ins_h = 8;
    cmd_id_node node{};
    EXPECT_EXIT(QK_DEATH(max_pool(a, &node)), testing::ExitedWithCode(255),
                "^ASSERT qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd: "
                "atomic_max_pooling_gen_cmd: [0-9]+: ins_h >= 0 && ins_h < 8\n"
                "ASSERT info: none\\.\n"
                "Obtained ([1-9]|10) stack frames\\.\n");
}

TEST_F(PoolingDepthwiseEncoderDeathTest, MaxPoolingRefusals) {
    // The output size is checked before the kernel, stride, insertion, dilation and pad ranges, so
    // cases for those later rules keep it within 1 to 65535. Dilation 16, for instance, comes with
    // kw = 1, which gives (2 + 2 - 0) / 1 + 1 = 5 columns.
    run_refusals({
        {"pad/insert lane", max_pool, kMax, [](Args &a) { a.pad_ins = 0x100; },
         "pad_ins_is_const || pad_ins_addr / (1<<18) == start_npu_idx"},
        {"output lane", max_pool, kMax, [](Args &a) { a.output = 0x1000; },
         "output_addr / (1<<18) == start_npu_idx"},
        {"input alignment", max_pool, kMax,
         [](Args &a) {
             // Offset 0x20 is 32, half of the 64 bytes that (1 << 4) * sizeof(float) demands.
             a.input = kLane5 | 0x20;
         },
         "input_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"fp16 pad/insert alignment", max_pool, kMax,
         [](Args &a) {
             // A pad/insert pair takes two values, 4 bytes for FP16, and 0x102 leaves a remainder
             // of 2. The same offset would pass for INT8, whose pair takes 2 bytes.
             a.in_prec = FP16, a.pad_ins = kLane5 | 0x102;
         },
         "pad_ins_is_const || pad_ins_addr % (2 * get_bytesize(input_prec)) == 0"},
        {"output alignment", max_pool, kMax, [](Args &a) { a.output = kLane5 | 0x1010; },
         "output_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"int16 input", max_pool, kMax, [](Args &a) { a.in_prec = INT16; },
         "input_prec == INT8 || input_prec == FP16 || input_prec == FP32 || input_prec == BFP16"},
        {"no batch", max_pool, kMax, [](Args &a) { a.n = 0; },
         "input_n < (((int)1) << 16) && (input_n > 0)"},
        {"65536 channels", max_pool, kMax, [](Args &a) { a.c = 65536; },
         "input_c < (((int)1) << 16) && (input_c > 0)"},
        {"input_h 0", max_pool, kMax, [](Args &a) { a.h = 0; },
         "input_h < (((int)1) << 16) && (input_h > 0)"},
        {"input_w 65536", max_pool, kMax, [](Args &a) { a.w = 65536; },
         "input_w < (((int)1) << 16) && (input_w > 0)"},
        {"window taller than the padded input", max_pool, kMax, [](Args &a) { a.kh = 7; },
         "output_h < (((int)1) << 16) && (output_h > 0)"},
        {"output wider than 16 bits", max_pool, kMax,
         [](Args &a) {
             // Both arguments are within their own ranges; only their product overflows the field:
             // 65534 * 8 + 2 - 2 + 1 = 524273 columns.
             a.w = 65535, a.ins_w = 7;
         },
         "output_w < (((int)1) << 16) && (output_w > 0)"},
        {"kh 0", max_pool, kMax,
         [](Args &a) {
             // A kernel of 0 rows still gives a positive height, (2 + 2 + 1) / 1 + 1 = 6, so the
             // output check passes and the kernel's own check reports.
             a.kh = 0;
         },
         "kh < (((int)1) << 16) && (kh > 0)"},
        {"kw 65536", max_pool, kMax,
         [](Args &a) {
             // Still one output column: (65535 - 1 + 0 - 65535) / 2 + 1.
             a.kw = 65536, a.w = 65535, a.pad_l = a.pad_r = 0, a.stride_w = 2;
         },
         "kw < (((int)1) << 16) && (kw > 0)"},
        {"stride_h 0", max_pool, kMax, [](Args &a) { a.stride_h = 0; },
         "stride_h > 0 && stride_h < 16"},
        {"stride_w 0 with a tall kernel", max_pool, kMax,
         [](Args &a) {
             // The wide kernel makes the numerator 2 + 2 - 99 = -95, which would fail the output
             // check at any valid stride. The stride must be reported all the same, and the
             // encoder must get that far without dividing by zero.
             a.stride_w = 0, a.kw = 100;
         },
         "stride_w > 0 && stride_w < 16"},
        {"stride_w 16", max_pool, kMax, [](Args &a) { a.stride_w = 16; },
         "stride_w > 0 && stride_w < 16"},
        {"ins_h 8", max_pool, kMax, [](Args &a) { a.ins_h = 8; }, "ins_h >= 0 && ins_h < 8"},
        {"ins_w -1", max_pool, kMax, [](Args &a) { a.ins_w = -1, a.pad_l = 3; },
         "ins_w >= 0 && ins_w < 8"},
        {"dh 0", max_pool, kMax, [](Args &a) { a.dh = 0; }, "dh > 0 && dh < 16"},
        {"dw 16", max_pool, kMax, [](Args &a) { a.dw = 16, a.kw = 1; }, "dw > 0 && dw < 16"},
        {"pad top 16", max_pool, kMax, [](Args &a) { a.pad_t = 16; },
         "pad_h_t >= 0 && pad_h_t < 16"},
        {"pad bottom -1", max_pool, kMax, [](Args &a) { a.pad_b = -1; },
         "pad_h_b >= 0 && pad_h_b < 16"},
        {"pads right before left", max_pool, kMax, [](Args &a) { a.pad_l = a.pad_r = 16; },
         "pad_w_r >= 0 && pad_w_r < 16"},
        {"pad left 16", max_pool, kMax, [](Args &a) { a.pad_l = 16; },
         "pad_w_l >= 0 && pad_w_l < 16"},
    });
}

TEST_F(PoolingDepthwiseEncoderDeathTest, AveragePoolingRefusals) {
    // These cover the rules the average adds, on output format and shift, together with a few it
    // shares with max pooling. Both ends of the shift range are tried, since 0 and 32 are
    // themselves accepted.
    run_refusals({
        {"pad/insert lane", avg_pool, kAvg, [](Args &a) { a.pad_ins = 6u << 18; },
         "pad_ins_is_const || pad_ins_addr / (1<<18) == start_npu_idx"},
        {"int8 pad/insert odd", avg_pool, kAvg, [](Args &a) { a.pad_ins = kLane5 | 0x101; },
         "pad_ins_is_const || pad_ins_addr % (2 * get_bytesize(input_prec)) == 0"},
        {"precision 7", avg_pool, kAvg,
         [](Args &a) {
             // The value 7 still fits the 3-bit format field, so the list of accepted formats is
             // what has to stop it.
             a.in_prec = 7;
         },
         "input_prec == INT8 || input_prec == FP16 || input_prec == FP32 || input_prec == BFP16"},
        {"int8 to fp16", avg_pool, kAvg, [](Args &a) { a.out_prec = FP16; },
         "output_prec == INT8 || output_prec == INT16 || output_prec == INT32"},
        {"fp16 to fp32", avg_pool, kAvg,
         [](Args &a) {
             // INT8 input has a list of integer outputs, while the other formats must keep their
             // own. That is why this case expects a different expression from the INT8 one above.
             a.in_prec = FP16, a.out_prec = FP32;
         },
         "output_prec == input_prec"},
        {"ins_w 8", avg_pool, kAvg, [](Args &a) { a.ins_w = 8; }, "ins_w >= 0 && ins_w < 8"},
        {"rshift 33", avg_pool, kAvg, [](Args &a) { a.rshift = 33; },
         "rshift_num >= 0 && rshift_num <= 32"},
        {"rshift -1", avg_pool, kAvg, [](Args &a) { a.rshift = -1; },
         "rshift_num >= 0 && rshift_num <= 32"},
    });
}

TEST_F(PoolingDepthwiseEncoderDeathTest, DepthwiseRefusals) {
    // The bias has its own width, separate from the input's: with INT8 input an offset of 0x82 is
    // refused, although a 1-byte operand could sit there.
    run_refusals({
        {"kernel lane", depthwise, kDw, [](Args &a) { a.weight = 0x40; },
         "kernel_is_const || weight_addr / (1<<18) == start_npu_idx"},
        {"bias lane", depthwise, kDw, [](Args &a) { a.bias = 4u << 18; },
         "bias_is_const || bias_addr / (1<<18) == start_npu_idx"},
        {"pad/insert lane", depthwise, kDw, [](Args &a) { a.pad_ins = 0x100; },
         "pad_ins_is_const || pad_ins_addr / (1<<18) == start_npu_idx"},
        {"output lane", depthwise, kDw, [](Args &a) { a.output = 6u << 18; },
         "output_addr / (1<<18) == start_npu_idx"},
        {"input alignment", depthwise, kDw, [](Args &a) { a.input = kLane5 | 0x4; },
         "input_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"fp32 kernel alignment", depthwise, kDw,
         [](Args &a) {
             // 0x42 leaves a remainder of 2 for FP32's 4 bytes. Both formats are set so that the
             // output rule is not broken as well.
             a.in_prec = a.out_prec = FP32, a.weight = kLane5 | 0x42;
         },
         "kernel_is_const || weight_addr % get_bytesize(input_prec) == 0"},
        {"int32 bias alignment", depthwise, kDw, [](Args &a) { a.bias = kLane5 | 0x82; },
         "bias_is_const || bias_addr % get_bytesize(bias_prec) == 0"},
        {"fp16 bias alignment", depthwise, kDw,
         [](Args &a) {
             // For FP16 the odd offset 0x81 fails the bias rule. The kernel and pad/insert
             // defaults remain aligned, so no other rule is involved.
             a.in_prec = a.out_prec = FP16, a.bias = kLane5 | 0x81;
         },
         "bias_is_const || bias_addr % get_bytesize(bias_prec) == 0"},
        {"fp32 pad/insert alignment", depthwise, kDw,
         [](Args &a) {
             // Two FP32 values need 8 bytes and 0x104 leaves 4; the FP16 command test accepts this
             // same offset.
             a.in_prec = a.out_prec = FP32, a.pad_ins = kLane5 | 0x104;
         },
         "pad_ins_is_const || pad_ins_addr % (2 * get_bytesize(input_prec)) == 0"},
        {"int4 input", depthwise, kDw, [](Args &a) { a.in_prec = INT4; },
         "input_prec == INT8 || input_prec == FP16 || input_prec == FP32 || input_prec == BFP16"},
        {"int8 to bfp16", depthwise, kDw, [](Args &a) { a.out_prec = BFP16; },
         "output_prec == INT8 || output_prec == INT16 || output_prec == INT32"},
        {"bfp16 to fp16", depthwise, kDw,
         [](Args &a) {
             // The two formats must be identical, not merely both 16 bits wide.
             a.in_prec = BFP16, a.out_prec = FP16;
         },
         "output_prec == input_prec"},
        {"relu 1 on fp16", depthwise, kDw,
         [](Args &a) {
             // Equal FP16 formats pass the format rules, so the refusal comes from the relu rule
             // alone; relu 2 with these formats is accepted.
             a.in_prec = a.out_prec = FP16, a.relu = 1;
         },
         "input_prec == INT8 && output_prec == INT8"},
        {"relu 1 into int16", depthwise, kDw,
         [](Args &a) {
             // INT8 into INT16 is a valid pair without relu, so it is relu 1 that narrows the
             // output to INT8.
             a.out_prec = INT16, a.relu = 1;
         },
         "input_prec == INT8 && output_prec == INT8"},
        {"input_c 0", depthwise, kDw, [](Args &a) { a.c = 0; },
         "input_c < (((int)1) << 16) && (input_c > 0)"},
        {"stride_h 0", depthwise, kDw, [](Args &a) { a.stride_h = 0; },
         "stride_h > 0 && stride_h < 16"},
        {"ins_h 8", depthwise, kDw, [](Args &a) { a.ins_h = 8; }, "ins_h >= 0 && ins_h < 8"},
        {"rshift 33 on fp16", depthwise, kDw,
         [](Args &a) {
             // The range applies to FP16 too, even though the shift is not written to the command
             // for that format.
             a.in_prec = a.out_prec = FP16, a.rshift = 33;
         },
         "rshift_num >= 0 && rshift_num <= 32"},
    });
}

TEST_F(PoolingDepthwiseEncoderDeathTest, RoiRefusals) {
    // Several ROI depthwise cases keep the refused INT8 output and still expect a lane or
    // alignment message, which pins those checks ahead of the output format. Cases for later rules
    // have to choose a valid format first.
    run_refusals({
        {"roi lane", roi_max, kRoiMax, [](Args &a) { a.roi = 1u << 18; },
         "roi_addr / (1<<18) == 0"},
        {"output lane", roi_max, kRoiMax, [](Args &a) { a.output = 0x1000; },
         "output_addr / (1<<18) == start_npu_idx"},
        {"input alignment", roi_max, kRoiMax, [](Args &a) { a.input = kLane5 | 0x8; },
         "input_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"roi alignment", roi_max, kRoiMax, [](Args &a) { a.roi = 0x204; },
         "roi_addr % (4 * get_bytesize(INT16)) == 0"},
        {"output alignment", roi_max, kRoiMax, [](Args &a) { a.output = kLane5 | 0x1008; },
         "output_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"int32 input", roi_max, kRoiMax, [](Args &a) { a.in_prec = INT32; },
         "input_prec == INT8 || input_prec == FP16 || input_prec == FP32 || input_prec == BFP16"},
        {"no regions", roi_max, kRoiMax, [](Args &a) { a.roi_w = 0; },
         "output_w < (((int)1) << 16) && (output_w > 0)"},
        {"kw 0", roi_max, kRoiMax, [](Args &a) { a.kw = 0; }, "kw < (((int)1) << 16) && (kw > 0)"},
        {"roi average int8 to int8", roi_avg, kRoiAvg, [](Args &a) { a.out_prec = INT8; },
         "output_prec == INT16 || output_prec == INT32"},
        {"roi average fp32 to fp16", roi_avg, kRoiAvg,
         [](Args &a) {
             // As in the windowed average, input other than INT8 must keep its format, even where
             // the output would be narrower.
             a.in_prec = FP32, a.out_prec = FP16;
         },
         "output_prec == input_prec"},
        {"roi average batch 65536", roi_avg, kRoiAvg,
         [](Args &a) {
             // INT16 satisfies the output rule, leaving the batch as the only bad argument: 65536
             // is one more than 16 bits can hold.
             a.out_prec = INT16, a.n = 65536;
         },
         "input_n < (((int)1) << 16) && (input_n > 0)"},
        {"roi depthwise kernel lane", roi_dw, kRoiDw, [](Args &a) { a.weight = 0x40; },
         "kernel_is_const || weight_addr / (1<<18) == start_npu_idx"},
        {"roi depthwise roi lane", roi_dw, kRoiDw, [](Args &a) { a.roi = 2u << 18; },
         "roi_addr / (1<<18) == 0"},
        {"roi depthwise bfp16 kernel alignment", roi_dw, kRoiDw,
         [](Args &a) {
             // BFP16 values take 2 bytes, so the odd offset 0x41 fails, while the INT8 depthwise
             // accepts a kernel at that very address.
             a.in_prec = a.out_prec = BFP16, a.weight = kLane5 | 0x41;
         },
         "kernel_is_const || weight_addr % get_bytesize(input_prec) == 0"},
        {"roi depthwise roi alignment", roi_dw, kRoiDw, [](Args &a) { a.roi = 0x202; },
         "roi_addr % (4 * get_bytesize(INT16)) == 0"},
        {"roi depthwise int8 to int8", roi_dw, kRoiDw, [](Args &a) { a.out_prec = INT8; },
         "output_prec == INT16 || output_prec == INT32"},
        {"roi depthwise input_h 0", roi_dw, kRoiDw,
         [](Args &a) {
             // INT32 gets the call past the format check, so the zero height is what gets
             // reported.
             a.out_prec = INT32, a.h = 0;
         },
         "input_h < (((int)1) << 16) && (input_h > 0)"},
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_pooling_depthwise_gen_cmd_test
