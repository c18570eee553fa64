// The convolution model on the tensor-engine thread: commands issued through
// the kernel interface's convolution operations (or built by hand, for
// fields no operation writes), completed with tpu_poll, results read back
// from local memory and compared with plain loops written here. Float loops
// follow the cores' orders, so every comparison is bit for bit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_conv.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "conv_fields.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/model_test_util.h"
#include "qk_wait.h"
#include "tpu_bdc_conv.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_conv_test {

namespace {

using namespace conv_test;

// Source path the refusal tests expect in the model's assertion message; it must be spelled
// exactly as the model prints it, or those tests fail although the command was refused.
constexpr const char *kModel = "qet9k/cmodel/src/atomic_conv";

// Local addresses of the operands (lane 0 unless shifted).
constexpr uint32_t kIn = 0x0000, kW = 0x10000, kBias = 0x20000, kPad = 0x21000, kOut = 0x28000;

// Serves as a 1 x 1 kernel, as a stride and as a dilation. In the kernel interface a dilation of 1
// means adjacent taps, while the command field holds one less, as RawConv::window shows.
const dim2 kOne = {1, 1};
// The order of the members is top, bottom, left, right.
const padding_t kNoPad = {0, 0, 0, 0};

using ConvModel = model_test::ModelNodeTest;
using model_test::lines_of;

// Lane mask of the next tensor-engine command, through the kernel interface's
// id record.
void next_command_lanes(uint64_t mask) {
    // The mask travels ahead of the convolution as a command of its own and covers a single
    // command. Call this directly before the operation it is meant for; anything issued in between
    // would take the mask instead.
    atomic_sys_swr_gen_cmd(0, 1, mask, 1, 0, SWR, qk::bdc_cmd_node());
    check_bdc_overflow();
}

// 8-bit weights: output channel o's rows of 64 input channels per tap.
Tensor weights8(uint32_t addr, const Geometry &g) {
    // The channel count is rounded up to whole groups of 64. With 70 input channels and a 3 x 3
    // kernel there are (70 + 63) / 64 = 2 groups, so 2 * 9 = 18 rows of 64 bytes, of which the
    // last 9 use only 6 bytes each.
    return Tensor{addr, 1, g.oc, (g.ic + 63) / 64 * g.kh * g.kw, 64, 1};
}
// The row is chosen by channel group, then kernel row, then kernel column, and the place in the
// row by the channel within its group. For a 3 x 3 kernel, channel 69 at tap (1, 2) is in row (1 *
// 3 + 1) * 3 + 2 = 14, column 5.
uint8_t *w8_at(const Tensor &t, const Geometry &g, int o, int i, int ky, int kx) {
    return t.at(0, o, ((i / 64) * g.kh + ky) * g.kw + kx, i % 64);
}
// Groups of 32 channels of two bytes, so a row is again 64 bytes. 40 channels with a 3 x 3 kernel
// make 2 * 9 = 18 rows.
Tensor weights16(uint32_t addr, const Geometry &g) {
    return Tensor{addr, 1, g.oc, (g.ic + 31) / 32 * g.kh * g.kw, 32, 2};
}
// Returns the address of the first of two bytes; callers copy the encoded value in with memcpy
// instead of assigning through the byte pointer.
uint8_t *w16_at(const Tensor &t, const Geometry &g, int o, int i, int ky, int kx) {
    return t.at(0, o, ((i / 32) * g.kh + ky) * g.kw + kx, i % 32);
}
// 32-bit weights are not grouped. Each input channel has its own row with the kh * kw taps side by
// side, so tap t of channel i is element (0, o, i, t).
Tensor weights32(uint32_t addr, const Geometry &g) {
    Tensor t{addr, 1, g.oc, g.ic, g.kh * g.kw, 4};
    t.compact = true;
    return t;
}
// One compact entry per channel, used for biases and zero points. With w = 2 an entry holds two
// neighbouring elements, which is how the pad and insert values of an input channel are stored.
Tensor per_channel(uint32_t addr, int c, int es, int w = 1) {
    Tensor t{addr, 1, c, 1, w, es};
    t.compact = true;
    return t;
}

// ---------------------------------------------------------------------------
// The cases the instruction is known by.

TEST_F(ConvModel, OnesWithATwoByTwoKernelGiveFours) {
    // A 2 x 2 window fits (3 - 2) / 1 + 1 = 2 times along each side, and each window adds four
    // products of 1.
    Geometry g;
    g.ic = 1, g.ih = 3, g.iw = 3, g.kh = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 3, 3, 1}, out{kOut, 1, 1, 2, 2, 1};
    const Tensor w = weights8(kW, g);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) in.set<int8_t>(0, 0, y, x, 1);
    for (int ky = 0; ky < 2; ky++)
        for (int kx = 0; kx < 2; kx++) *w8_at(w, g, 0, 0, ky, kx) = 1;
    const dim4 shape = {1, 1, 3, 3};
    const dim2 k = {2, 2};
    // The last three arguments are the right shift, the use of a bias and the relu. With the bias
    // off its address is passed as 0, and the shift of 0 leaves the sums as they are.
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 1, &k, &kNoPad, &kOne, &kOne,
                                  DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, false, false);
    // The command runs on the engine's thread, so local memory may be read, or an operand
    // rewritten, only after this returns.
    tpu_poll();
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) EXPECT_EQ(out.get<int8_t>(0, 0, y, x), 4);
}

// Halving gives 1.5 and -1.5, and both halves go up: (3 + 1) >> 1 = 2 and (-3 + 1) >> 1 = -1. A
// model that rounded halves away from zero would give -2 for the second channel.
TEST_F(ConvModel, SymmetricShiftRoundsHalvesUpAndReluClearsNegatives) {
    // Three input channels of 1, channel 0's weights +1, channel 1's -1:
    // sums 3 and -3, shifted by 1: 2 and -1; with relu 2 and 0.
    Geometry g;
    g.ic = 3, g.oc = 2;
    Tensor in{kIn, 1, 3, 1, 1, 1};
    const Tensor w = weights8(kW, g);
    for (int i = 0; i < 3; i++) {
        in.set<int8_t>(0, i, 0, 0, 1);
        *(int8_t *)w8_at(w, g, 0, i, 0, 0) = 1;
        *(int8_t *)w8_at(w, g, 1, i, 0, 0) = -1;
    }
    const dim4 shape = {1, 3, 1, 1};
    Tensor out{kOut, 1, 2, 1, 1, 1};
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 2, &kOne, &kNoPad, &kOne,
                                  &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 1, false, false);
    tpu_poll();
    EXPECT_EQ(out.get<int8_t>(0, 0, 0, 0), 2);
    EXPECT_EQ(out.get<int8_t>(0, 1, 0, 0), -1);
    // The same operands are still in local memory, so only the flags differ. The result type is
    // now unsigned and relu is on, which turns the -1 of channel 1 into 0.
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 2, &kOne, &kNoPad, &kOne,
                                  &kOne, DT_UINT8, DT_INT8, DT_INT8, DT_INT16, 1, false, true);
    tpu_poll();
    EXPECT_EQ(out.get<uint8_t>(0, 0, 0, 0), 2);
    EXPECT_EQ(out.get<uint8_t>(0, 1, 0, 0), 0);
}

TEST_F(ConvModel, AsymmetricZeroPointAndUnsignedSaturation) {
    Geometry g;
    g.ic = 2;
    Tensor in{kIn, 1, 2, 1, 1, 1}, out{kOut, 1, 1, 1, 1, 2};
    const Tensor w = weights8(kW, g);
    // The zero point is taken from the weight, so a weight of 1 with zero point 1 multiplies by 0
    // and the inputs of 7 must vanish from the sum.
    for (int i = 0; i < 2; i++) {
        in.set<uint8_t>(0, i, 0, 0, 7);
        *w8_at(w, g, 0, i, 0, 0) = 1;
    }
    const dim4 shape = {1, 2, 1, 1};
    scalar_t kzp, pad;
    // Writing the whole 32-bit member leaves no stray upper bytes in the scalar, whichever
    // narrower member is read from it.
    kzp.u32 = 1;
    pad.u32 = 0;
    // A nonzero fill before the command, so that the 0 expected below can only have been written
    // by the convolution.
    out.set<uint16_t>(0, 0, 0, 0, 0x5555);
    tpu_bdc_int8_asym_quant_conv2d(kOut, kIn, kW, kzp, pad, &shape, nullptr, 1, &kOne, &kNoPad,
                                   &kOne, &kOne, DT_INT16, DT_UINT8, DT_UINT8, DT_UINT8, false);
    tpu_poll();
    EXPECT_EQ(out.get<uint16_t>(0, 0, 0, 0), 0);
    // Zero point 0, every flag clear: 255 x 255 x 2 saturates at 65535.
    for (int i = 0; i < 2; i++) {
        // The exact sum is 130050, about twice what 16 unsigned bits hold, so a result that
        // wrapped would come out as 64514 instead of 65535. Rewriting the operands here is allowed
        // because the first command has been polled.
        in.set<uint8_t>(0, i, 0, 0, 255);
        *w8_at(w, g, 0, i, 0, 0) = 255;
    }
    kzp.u32 = 0;
    tpu_bdc_int8_asym_quant_conv2d(kOut, kIn, kW, kzp, pad, &shape, nullptr, 1, &kOne, &kNoPad,
                                   &kOne, &kOne, DT_UINT16, DT_UINT8, DT_UINT8, DT_UINT8, false);
    tpu_poll();
    EXPECT_EQ(out.get<uint16_t>(0, 0, 0, 0), 65535);
}

TEST_F(ConvModel, DeconvolutionRotatesTheKernel) {
    Geometry g;
    g.ic = 1, g.ih = 3, g.iw = 3, g.kh = 2, g.kw = 2;
    Tensor in{kIn, 1, 1, 3, 3, 1}, out{kOut, 1, 1, 2, 2, 2};
    const Tensor w = weights8(kW, g);
    // The inputs and the weights are all different, so a kernel applied in the wrong orientation
    // changes the sums.
    const int8_t x[3][3] = {{1, -2, 3}, {4, 5, -6}, {7, 8, 9}};
    for (int y = 0; y < 3; y++)
        for (int c = 0; c < 3; c++) in.set<int8_t>(0, 0, y, c, x[y][c]);
    // The weights go to local memory unrotated, as k; only the expected value uses the kernel
    // turned by 180 degrees. At output (0, 0) that is 1 * 4 - 2 * 3 + 4 * 2 + 5 * 1 = 11, where an
    // unrotated kernel would give 29.
    const int8_t k[2][2] = {{1, 2}, {3, 4}}, rotated[2][2] = {{4, 3}, {2, 1}};
    for (int ky = 0; ky < 2; ky++)
        for (int kx = 0; kx < 2; kx++) *(int8_t *)w8_at(w, g, 0, 0, ky, kx) = k[ky][kx];
    const dim4 shape = {1, 1, 3, 3};
    const dim2 ks = {2, 2}, no_ins = {0, 0};
    // This operation takes insertion counts and has no stride argument. With nothing inserted and
    // no pads the window moves as in the plain convolution, so the rotation is the one difference
    // under test.
    tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(kOut, kIn, kW, 0, &shape, nullptr, 1, &ks, &no_ins,
                                               &kNoPad, &kOne, DT_INT16, DT_INT8, DT_INT8,
                                               DT_INT16, 0, false, false);
    tpu_poll();
    for (int y = 0; y < 2; y++)
        for (int c = 0; c < 2; c++) {
            // Tap (ky, kx) reads the input at (y + ky, c + kx), which needs no bounds check
            // because a 2 x 2 output keeps both indices at 2 or less.
            int sum = 0;
            for (int ky = 0; ky < 2; ky++)
                for (int kx = 0; kx < 2; kx++) sum += x[y + ky][c + kx] * rotated[ky][kx];
            EXPECT_EQ(out.get<int16_t>(0, 0, y, c), sum) << y << "," << c;
        }
}

TEST_F(ConvModel, AccumulationIntoInt32Wraps) {
    Geometry g;
    Tensor in{kIn, 1, 1, 1, 1, 1}, out{kOut, 1, 1, 1, 1, 4};
    const Tensor w = weights8(kW, g);
    in.set<int8_t>(0, 0, 0, 0, 1);
    *w8_at(w, g, 0, 0, 0, 0) = 1;
    // The last argument of the operation below adds the sum to what the output already holds, so
    // this value has to be in place before the command is issued.
    out.set<uint32_t>(0, 0, 0, 0, 0x7fffffffu);
    const dim4 shape = {1, 1, 1, 1};
    scalar_t zero;
    zero.u32 = 0;
    tpu_bdc_int8_asym_quant_conv2d(kOut, kIn, kW, zero, zero, &shape, nullptr, 1, &kOne, &kNoPad,
                                   &kOne, &kOne, DT_INT32, DT_INT8, DT_INT8, DT_INT8, true);
    tpu_poll();
    // 0x7fffffff + 1 passes the largest INT32, and the model must carry on to the smallest instead
    // of staying at the largest. Comparing as unsigned keeps the test's own constant out of signed
    // overflow.
    EXPECT_EQ(out.get<uint32_t>(0, 0, 0, 0), 0x80000000u);
}

TEST_F(ConvModel, LaneMaskKeepsAClearedChannel) {
    Geometry g;
    g.oc = 4;
    Tensor in{kIn, 1, 1, 1, 1, 1}, out{kOut, 1, 4, 1, 1, 1};
    const Tensor w = weights8(kW, g);
    in.set<int8_t>(0, 0, 0, 0, 3);
    // Input 3 times weight o + 1 gives 3, 6, 9 and 12, so each channel has its own result, and
    // none of them equals the fill 0x5a that marks an output nobody wrote.
    for (int o = 0; o < 4; o++) {
        *w8_at(w, g, o, 0, 0, 0) = (uint8_t)(o + 1);
        out.set<uint8_t>(0, o, 0, 0, 0x5a);
    }
    const dim4 shape = {1, 1, 1, 1};
    // Clears bit 2 alone. The output starts on lane 0, so channel 2 lies on lane 2 and is the one
    // to be left unwritten.
    next_command_lanes(~(1ull << 2));
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 4, &kOne, &kNoPad, &kOne,
                                  &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, false, false);
    tpu_poll();
    EXPECT_EQ(out.get<uint8_t>(0, 0, 0, 0), 3);
    EXPECT_EQ(out.get<uint8_t>(0, 1, 0, 0), 6);
    // The masked channel keeps its old bytes; it is neither computed nor cleared.
    EXPECT_EQ(out.get<uint8_t>(0, 2, 0, 0), 0x5a);
    EXPECT_EQ(out.get<uint8_t>(0, 3, 0, 0), 12);
    // The mask held for one command only.
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 4, &kOne, &kNoPad, &kOne,
                                  &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, false, false);
    tpu_poll();
    // Channel 2 is written this time, 3 * 3 = 9, although no new mask was sent.
    EXPECT_EQ(out.get<uint8_t>(0, 2, 0, 0), 9);
}

// ---------------------------------------------------------------------------
// Whole convolutions against plain loops.

std::mt19937 &rng() {
    // One generator with a fixed seed serves all the tests of the process. The values a test draws
    // therefore depend on the tests that ran before it, and running one alone gives it other data;
    // the expectations are computed from the drawn values, so they hold either way.
    static std::mt19937 r(2024);
    return r;
}
float rand_float(int lo_exp, int hi_exp) {
    // One draw supplies all three parts: bits 0 to 15 the fraction, bit 16 the sign, the bits
    // above it the exponent. 0x18000 gives -1.5 * 2^lo_exp. The magnitude is at least 2^lo_exp and
    // below 2^(hi_exp + 1), so the result is never zero. hi_exp must not be below lo_exp, since a
    // range of 0 would divide by zero in the modulo.
    const uint32_t r = (uint32_t)rng()();
    const float m = 1.0f + (float)(r & 0xffff) / 65536.0f;
    return std::ldexp(r & 0x10000 ? -m : m, lo_exp + (int)((r >> 17) % (uint32_t)(hi_exp - lo_exp + 1)));
}

// FP32: two running sums, products alternating in column order.
TEST_F(ConvModel, Fp32MatchesThePlainLoop) {
    Geometry g;
    // The 70 output channels are more than the 64 lanes of the mask, so the output, the weights
    // and the bias continue on a second row of lanes.
    g.n = 2, g.ic = 5, g.ih = 9, g.iw = 7, g.oc = 70, g.kh = 3, g.kw = 2;
    g.sh = 2, g.sw = 1, g.dh = 1, g.dw = 2, g.pt = 1, g.pb = 2, g.pl = 0, g.pr = 1;
    // Rows: (9 + 1 + 2 - 3) / 2 + 1 = 5. Columns: the dilated kernel spans 3, so (7 + 0 + 1 - 3) /
    // 1 + 1 = 6.
    const int oh = g.oh(), ow = g.ow();
    // Input from lane 3, with explicit strides (w stride 2); weights, bias and
    // output from lane 5.
    const uint32_t in_addr = 3u << 18 | 0x100, out_lane = 5u << 18;
    Tensor in{in_addr, g.n, g.ic, g.ih, g.iw, 4};
    // Counted in elements: 7 columns two apart span 13 of the 16 in a row, and 9 such rows span
    // 141 of the 150 in a channel. The rows and channels therefore do not overlap.
    in.stride = {1000, 150, 16, 2};
    Tensor out{out_lane | kOut, g.n, g.oc, oh, ow, 4};
    const Tensor w = weights32(out_lane | kW, g), bias = per_channel(out_lane | kBias, g.oc, 4);
    // The operands are kept in plain arrays as well, and the reference loop reads these, so a
    // wrong placement in local memory shows up as a wrong result.
    std::vector<float> x(g.n * g.ic * g.ih * g.iw);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = rand_float(-6, 6);
        // The flat index is taken apart in the order batch, channel, row, column, the same order
        // the reference loop uses to put it together again.
        const int b = (int)i / (g.ic * g.ih * g.iw), c = (int)i / (g.ih * g.iw) % g.ic;
        in.set<float>(b, c, (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
    }
    std::vector<float> wt(g.oc * g.ic * g.kh * g.kw), bs(g.oc);
    for (int o = 0; o < g.oc; o++) {
        bs[o] = rand_float(-3, 3);
        bias.set<float>(0, o, 0, 0, bs[o]);
        for (int i = 0; i < g.ic; i++)
            for (int t = 0; t < g.kh * g.kw; t++) {
                const float v = rand_float(-4, 2);
                wt[(o * g.ic + i) * g.kh * g.kw + t] = v;
                w.set<float>(0, o, i, t, v);
            }
    }
    // The command accumulates in place and overwrites the old output, so the reference needs its
    // own copy of the starting values.
    std::vector<float> old(g.n * g.oc * oh * ow);
    for (size_t i = 0; i < old.size(); i++) {
        old[i] = rand_float(-2, 2);
        const int b = (int)i / (g.oc * oh * ow), o = (int)i / (oh * ow) % g.oc;
        out.set<float>(b, o, (int)i / ow % oh, (int)i % ow, old[i]);
    }
    // The stride must repeat the one given to the Tensor above; that one decides where the test
    // writes the input, this one where the model reads it.
    const dim4 shape = {g.n, g.ic, g.ih, g.iw}, stride = {1000, 150, 16, 2};
    const dim2 k = {g.kh, g.kw}, st = {g.sh, g.sw}, dil = {g.dh, g.dw};
    const padding_t pad = {g.pt, g.pb, g.pl, g.pr};
    tpu_bdc_fp_conv2d(out.addr, in_addr, w.addr, bias.addr, &shape, &stride, g.oc, &k, &pad, &st,
                      &dil, DT_FP32, DT_FP32, true, true);
    tpu_poll();
    // The number of products per output, 5 * 3 * 2 = 30 here, so each of the two running sums
    // takes 15.
    const int K = g.ic * g.kh * g.kw;
    for (int b = 0; b < g.n; b++)
        for (int o = 0; o < g.oc; o++)
            for (int y = 0; y < oh; y++)
                for (int c = 0; c < ow; c++) {
                    // Float addition is not associative, so the two sums have to be kept apart
                    // with their own starting values and joined only at the end. A single running
                    // sum would round differently in the last bits.
                    float s0 = old[((b * g.oc + o) * oh + y) * ow + c], s1 = bs[o];
                    for (int kk = 0; kk < K; kk++) {
                        // Products run over the columns first, then the kernel rows, then the
                        // input channels. With a 3 x 2 kernel, kk = 17 is channel 2, kernel row 2,
                        // column 1.
                        const int i = kk / (g.kh * g.kw), ky = kk / g.kw % g.kh, kx = kk % g.kw;
                        int ri, si;
                        // A tap outside the image still multiplies, as 0.0f, and keeps its place
                        // in the alternation between the two sums.
                        const float v = tap(g, y, c, ky, kx, &ri, &si) == TAP_SOURCE
                                            ? x[((b * g.ic + i) * g.ih + ri) * g.iw + si]
                                            : 0.0f;
                        const float p = v * wt[(o * g.ic + i) * g.kh * g.kw + ky * g.kw + kx];
                        if (kk % 2 == 0)
                            s1 = s1 + p;  // with accumulation the first goes to the bias side
                        else
                            s0 = s0 + p;
                    }
                    // Bit patterns are compared because == on floats would take -0 and 0 for
                    // equal.
                    ASSERT_EQ(fbits(out.get<float>(b, o, y, c)), fbits(s1 + s0))
                        << b << " " << o << " " << y << " " << c;
                }
}

// FP32 with rows of 16 output positions and more: a block whose positions
// lie in one output row reads each (channel, kernel row) once as a segment
// of the input row, pads included, and every tap from its offset in the
// segment. Blocks at the row's start, middle and end; segments cut by the
// left or the right pad; rows of pads; dilations and pads up to the largest;
// batches; both sum orders. Bit for bit against the plain loop.
TEST_F(ConvModel, Fp32WholeRowBlocksMatchThePlainLoop) {
    struct Case {
        int n, ic, ih, iw, oc, kh, kw, sh, dh, dw, pt, pb, pl, pr;
        // Chooses between adding to the old output and overwriting it, which also changes the
        // starting values of the two sums.
        bool result_add;
    };
    // The output rows have 32, 39, 35, 17 and 16 positions. 17 leaves a single position after a
    // block of 16. In the last case two pad rows above and below an image of two rows give 4
    // output rows, the first reading image rows -2, -1 and 0.
    const Case cases[] = {
        {1, 3, 4, 32, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, false},    // the common 3 x 3
        {2, 2, 5, 40, 7, 3, 2, 2, 2, 3, 3, 2, 2, 0, true},     // strided rows, dilated taps
        {1, 4, 3, 20, 4, 2, 2, 1, 1, 15, 0, 1, 15, 15, true},  // largest dilation and pads
        {1, 2, 6, 19, 3, 1, 3, 1, 1, 1, 0, 0, 0, 0, false},    // one block and a tail per row
        {1, 5, 2, 16, 2, 3, 1, 1, 1, 1, 2, 2, 0, 0, true},     // rows of pads
    };
    // k has to stay a reference: the failure message gets the case number from its address within
    // the array.
    for (const Case &k : cases) {
        Geometry g;
        g.n = k.n, g.ic = k.ic, g.ih = k.ih, g.iw = k.iw, g.oc = k.oc, g.kh = k.kh, g.kw = k.kw;
        g.sh = k.sh, g.dh = k.dh, g.dw = k.dw, g.pt = k.pt, g.pb = k.pb, g.pl = k.pl, g.pr = k.pr;
        const int oh = g.oh(), ow = g.ow(), K = g.ic * g.kh * g.kw;
        Tensor in{kIn, g.n, g.ic, g.ih, g.iw, 4}, out{kOut, g.n, g.oc, oh, ow, 4};
        const Tensor w = weights32(kW, g), bias = per_channel(kBias, g.oc, 4);
        std::vector<float> x(g.n * g.ic * g.ih * g.iw), wt(g.oc * K), bs(g.oc),
            old(g.n * g.oc * oh * ow);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = rand_float(-6, 6);
            const int b = (int)i / (g.ic * g.ih * g.iw), c = (int)i / (g.ih * g.iw) % g.ic;
            in.set<float>(b, c, (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
        }
        // K products belong to one output channel; t / (kh * kw) is the input channel and the
        // remainder the tap, which matches the row and column of the 32-bit weight layout.
        for (int o = 0; o < g.oc; o++) {
            bs[o] = rand_float(-3, 3);
            bias.set<float>(0, o, 0, 0, bs[o]);
            for (int t = 0; t < K; t++) {
                wt[o * K + t] = rand_float(-4, 2);
                w.set<float>(0, o, t / (g.kh * g.kw), t % (g.kh * g.kw), wt[o * K + t]);
            }
        }
        for (size_t i = 0; i < old.size(); i++) {
            // Without accumulation the output is preset to zero, and the expected value below does
            // not use it.
            old[i] = k.result_add ? rand_float(-2, 2) : 0.0f;
            const int b = (int)i / (g.oc * oh * ow), o = (int)i / (oh * ow) % g.oc;
            out.set<float>(b, o, (int)i / ow % oh, (int)i % ow, old[i]);
        }
        const dim4 shape = {g.n, g.ic, g.ih, g.iw};
        // The column stride stays at 1 in all the cases, so neighbouring outputs read neighbouring
        // input columns and a block can share one segment.
        const dim2 kk = {g.kh, g.kw}, st = {g.sh, 1}, dil = {g.dh, g.dw};
        const padding_t pad = {g.pt, g.pb, g.pl, g.pr};
        tpu_bdc_fp_conv2d(out.addr, kIn, kW, kBias, &shape, nullptr, g.oc, &kk, &pad, &st, &dil,
                          DT_FP32, DT_FP32, true, k.result_add);
        tpu_poll();
        for (int b = 0; b < g.n; b++)
            for (int o = 0; o < g.oc; o++)
                for (int y = 0; y < oh; y++)
                    for (int c = 0; c < ow; c++) {
                        // Even products to the bias side, odd ones to the old
                        // output (or to zero and the bias without it).
                        const float start = old[((b * g.oc + o) * oh + y) * ow + c];
                        // The starting values depend on the mode. With accumulation the even
                        // products join the bias and the odd ones the old output; without it the
                        // even ones start from zero and the odd ones from the bias. Swapping the
                        // two would leave the exact sum alone but change the rounding.
                        float s0 = k.result_add ? bs[o] : 0.0f, s1 = k.result_add ? start : bs[o];
                        for (int t = 0; t < K; t++) {
                            // The channel and kernel position follow from the running index t,
                            // whose parity alone decides which sum takes the product.
                            const int i = t / (g.kh * g.kw), ky = t / g.kw % g.kh, kx = t % g.kw;
                            int ri, si;
                            const float v = tap(g, y, c, ky, kx, &ri, &si) == TAP_SOURCE
                                                ? x[((b * g.ic + i) * g.ih + ri) * g.iw + si]
                                                : 0.0f;
                            const float p = v * wt[o * K + t];
                            if (t % 2 == 0)
                                s0 = s0 + p;
                            else
                                s1 = s1 + p;
                        }
                        // All positions are compared, so an error confined to the first or last
                        // block of a row is found with its coordinates.
                        ASSERT_EQ(fbits(out.get<float>(b, o, y, c)), fbits(s0 + s1))
                            << "case " << (&k - cases) << " at " << b << " " << o << " " << y
                            << " " << c;
                    }
    }
}

// 16-bit input: one exact tree per 32-channel group and tap.
struct TreeCase {
    // The precision code and the data type describe the same format twice: the code picks the
    // encoding used by the test, the type goes to the kernel interface. Nothing checks that they
    // agree, so change them together.
    int in_prec, out_prec;
    data_type_t in_dt, out_dt;
};

TEST_F(ConvModel, SixteenBitInputsMatchThePlainLoop) {
    // The result is either the input's own 16-bit format or FP32. The remaining mix of the two
    // 16-bit formats is refused, as RefusedCommands expects for BFP16 to FP16.
    const TreeCase cases[] = {{FP16, FP32, DT_FP16, DT_FP32},
                              {FP16, FP16, DT_FP16, DT_FP16},
                              {BFP16, BFP16, DT_BFP16, DT_BFP16},
                              {BFP16, FP32, DT_BFP16, DT_FP32}};
    for (const TreeCase &tc : cases) {
        Geometry g;
        // 40 channels make one full group of 32 and one of 8, so both a complete and a partly
        // filled tree are summed.
        g.ic = 40, g.ih = 4, g.iw = 5, g.oc = 3, g.kh = 3, g.kw = 3, g.pt = g.pb = g.pl = g.pr = 1;
        const int oh = g.oh(), ow = g.ow();
        const bool h16 = tc.in_prec == FP16;
        // Both lambdas follow the input format; the inputs and the weights go through the same
        // pair.
        auto enc = [h16](float f) { return h16 ? f16_of(f) : bf_round(f); };
        auto dec = [h16](uint16_t v) { return h16 ? f16_to(v) : bf_to(v); };
        Tensor in{kIn, 1, g.ic, g.ih, g.iw, 2};
        const int out_es = tc.out_prec == FP32 ? 4 : 2;
        Tensor out{kOut, 1, g.oc, oh, ow, out_es};
        // The bias is a 32-bit float whatever the input and the output formats are.
        const Tensor w = weights16(kW, g), bias = per_channel(kBias, g.oc, 4);
        std::vector<uint16_t> x(g.ic * g.ih * g.iw);
        for (size_t i = 0; i < x.size(); i++) {
            // Inputs are at most 16 and weights at most 4 in magnitude, so the 360 products of an
            // output add up to no more than 23040. With a bias below 8 this stays inside the FP16
            // range, and the comparison is about rounding and not about overflow.
            x[i] = enc(rand_float(-5, 3));
            in.set<uint16_t>(0, (int)i / (g.ih * g.iw), (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
        }
        std::vector<uint16_t> wt(g.oc * g.ic * 9);
        std::vector<float> bs(g.oc);
        for (int o = 0; o < g.oc; o++) {
            bs[o] = rand_float(-2, 2);
            bias.set<float>(0, o, 0, 0, bs[o]);
            for (int i = 0; i < g.ic; i++)
                for (int t = 0; t < 9; t++) {
                    wt[(o * g.ic + i) * 9 + t] = enc(rand_float(-3, 1));
                    memcpy(w16_at(w, g, o, i, t / 3, t % 3), &wt[(o * g.ic + i) * 9 + t], 2);
                }
        }
        const dim4 shape = {1, g.ic, g.ih, g.iw};
        const dim2 k = {3, 3};
        const padding_t pad = {1, 1, 1, 1};
        // The output type comes before the input type. The two flags after them are the bias and
        // the accumulation.
        tpu_bdc_fp_conv2d(kOut, kIn, kW, kBias, &shape, nullptr, g.oc, &k, &pad, &kOne, &kOne,
                          tc.out_dt, tc.in_dt, true, false);
        tpu_poll();
        for (int o = 0; o < g.oc; o++)
            for (int y = 0; y < oh; y++)
                for (int c = 0; c < ow; c++) {
                    // Without accumulation the sum starts from the bias and a zero; adding 0.0f
                    // would alter nothing but a bias of -0.
                    float s = bs[o] + 0.0f;
                    // The order is group, kernel row, kernel column, which gives 2 * 9 = 18 trees
                    // per output. Each addition of a tree to s rounds, so another loop order could
                    // change the last bits.
                    for (int grp = 0; grp < 2; grp++)
                        for (int ky = 0; ky < 3; ky++)
                            for (int kx = 0; kx < 3; kx++) {
                                std::vector<float> prods;
                                // The second group stops at channel 40, so its trees get 8
                                // products where the first group's get 32.
                                for (int i = 32 * grp; i < std::min(g.ic, 32 * grp + 32); i++) {
                                    int ri, si;
                                    const float v = tap(g, y, c, ky, kx, &ri, &si) == TAP_SOURCE
                                                        ? dec(x[(i * g.ih + ri) * g.iw + si])
                                                        : 0.0f;
                                    prods.push_back(v * dec(wt[(o * g.ic + i) * 9 + ky * 3 + kx]));
                                }
                                // The products of a tap are first reduced to one float and only
                                // then added to the running sum; adding them to s one by one would
                                // round at every step.
                                s = s + ref_tree(prods);
                            }
                    // s stays a 32-bit float through all the additions, and a 16-bit result is
                    // rounded once, from the final value.
                    if (tc.out_prec == FP32)
                        ASSERT_EQ(fbits(out.get<float>(0, o, y, c)), fbits(s)) << tc.in_prec;
                    else
                        ASSERT_EQ(out.get<uint16_t>(0, o, y, c), h16 ? f16_of(s) : bf_round(s))
                            << tc.in_prec;
                }
    }
}

// The symmetric convolution over 70 input channels (two lane rows of
// weights), two batches, a signed bias, a shift and an INT16 result.
TEST_F(ConvModel, SymmetricMatchesThePlainLoop) {
    Geometry g;
    g.n = 2, g.ic = 70, g.ih = 5, g.iw = 6, g.oc = 3, g.kh = 3, g.kw = 3;
    g.pt = g.pb = g.pl = g.pr = 1;
    const int oh = g.oh(), ow = g.ow(), shift = 3;
    Tensor in{kIn, g.n, g.ic, g.ih, g.iw, 1}, out{kOut, g.n, g.oc, oh, ow, 2};
    const Tensor w = weights8(kW, g), bias = per_channel(kBias, g.oc, 2);
    // The 8-bit operands cover the full signed range, -128 included, since each is the low byte of
    // a draw.
    std::vector<int8_t> x(g.n * g.ic * g.ih * g.iw), wt(g.oc * g.ic * 9);
    std::vector<int16_t> bs(g.oc);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (int8_t)rng()();
        const int b = (int)i / (g.ic * g.ih * g.iw), c = (int)i / (g.ih * g.iw) % g.ic;
        in.set<int8_t>(b, c, (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
    }
    for (int o = 0; o < g.oc; o++) {
        bs[o] = (int16_t)rng()();
        bias.set<int16_t>(0, o, 0, 0, bs[o]);
        for (int i = 0; i < g.ic; i++)
            for (int t = 0; t < 9; t++) {
                wt[(o * g.ic + i) * 9 + t] = (int8_t)rng()();
                *(int8_t *)w8_at(w, g, o, i, t / 3, t % 3) = wt[(o * g.ic + i) * 9 + t];
            }
    }
    const dim4 shape = {g.n, g.ic, g.ih, g.iw};
    const dim2 k = {3, 3};
    const padding_t pad = {1, 1, 1, 1};
    // The bias has its own type, INT16 here, and is added at full scale before the shift, not to
    // the shifted result.
    tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, kBias, &shape, nullptr, g.oc, &k, &pad, &kOne,
                                  &kOne, DT_INT16, DT_INT8, DT_INT8, DT_INT16, shift, true, false);
    tpu_poll();
    for (int b = 0; b < g.n; b++)
        for (int o = 0; o < g.oc; o++)
            for (int y = 0; y < oh; y++)
                for (int c = 0; c < ow; c++) {
                    // Integer sums are exact, so the order of the loops does not matter here as it
                    // does for the floats. The products reach at most 630 * 16384 = 10321920 in
                    // magnitude, far within 64 bits.
                    int64_t s = bs[o];
                    for (int i = 0; i < g.ic; i++)
                        for (int ky = 0; ky < 3; ky++)
                            for (int kx = 0; kx < 3; kx++) {
                                int ri, si;
                                // Pads count as zero in the symmetric convolution, so a tap that
                                // hits one can be skipped.
                                if (tap(g, y, c, ky, kx, &ri, &si) != TAP_SOURCE) continue;
                                s += x[((b * g.ic + i) * g.ih + ri) * g.iw + si] *
                                     wt[(o * g.ic + i) * 9 + ky * 3 + kx];
                            }
                    // Rounds halves up by dropping all but one bit of the shift, adding 1 and
                    // dropping the last. With a shift of 3, 12 becomes 3, 4, 2 and -12 becomes -3,
                    // -2, -1. The form needs a shift of at least 1, because shift - 1 would
                    // otherwise be negative.
                    s = ((s >> (shift - 1)) + 1) >> 1;
                    // Even after the shift a sum can reach about 1290000, far past 16 bits, so the
                    // clamp belongs to the expected value. It comes after the rounding.
                    s = std::min<int64_t>(32767, std::max<int64_t>(-32768, s));
                    ASSERT_EQ(out.get<int16_t>(b, o, y, c), s) << b << " " << o << " " << y << " " << c;
                }
}

// The asymmetric transposed convolution with per-channel zero points and
// pad/insert pairs: insertions, rotation, an INT32 result.
TEST_F(ConvModel, AsymmetricPerChannelDeconvolutionMatchesThePlainLoop) {
    Geometry g;
    // Inserting one row between rows makes the height 3 + 2 * 1 = 5, and two columns between
    // columns make the width 4 + 3 * 2 = 10.
    g.ic = 3, g.ih = 3, g.iw = 4, g.oc = 2, g.kh = 2, g.kw = 3, g.ins_h = 1, g.ins_w = 2;
    g.pt = 1, g.pb = 0, g.pl = 2, g.pr = 1, g.dh = 2;
    // Rows: the dilated kernel spans 3, so 5 + 1 + 0 - 3 + 1 = 4. Columns: 10 + 2 + 1 - 3 + 1 =
    // 11.
    const int oh = g.oh(), ow = g.ow();
    Tensor in{kIn, 1, g.ic, g.ih, g.iw, 1}, out{kOut, 1, g.oc, oh, ow, 4};
    const Tensor w = weights8(kW, g), kzp = per_channel(kBias, g.oc, 1);
    // Pads and inserts belong to the input channels, hence g.ic entries, while the zero points
    // belong to the output channels. The pad is the first byte of a pair and the insert the
    // second.
    const Tensor pins = per_channel(kPad, g.ic, 1, 2);
    // All bytes are kept unsigned here, and the reference loop casts the signed operands where it
    // uses them.
    std::vector<uint8_t> x(g.ic * g.ih * g.iw), wt(g.oc * g.ic * 6), zp(g.oc), pad(g.ic), ins(g.ic);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (uint8_t)rng()();
        in.set<uint8_t>(0, (int)i / (g.ih * g.iw), (int)i / g.iw % g.ih, (int)i % g.iw, x[i]);
    }
    for (int j = 0; j < g.ic; j++) {
        pad[j] = (uint8_t)rng()();
        ins[j] = (uint8_t)rng()();
        pins.set<uint8_t>(0, j, 0, 0, pad[j]);
        pins.set<uint8_t>(0, j, 0, 1, ins[j]);
    }
    for (int o = 0; o < g.oc; o++) {
        zp[o] = (uint8_t)rng()();
        kzp.set<uint8_t>(0, o, 0, 0, zp[o]);
        for (int i = 0; i < g.ic; i++)
            for (int t = 0; t < 6; t++) {
                wt[(o * g.ic + i) * 6 + t] = (uint8_t)rng()();
                *w8_at(w, g, o, i, t / 3, t % 3) = wt[(o * g.ic + i) * 6 + t];
            }
    }
    const dim4 shape = {1, g.ic, g.ih, g.iw};
    const dim2 k = {g.kh, g.kw}, insert = {g.ins_h, g.ins_w}, dil = {g.dh, g.dw};
    const padding_t padding = {g.pt, g.pb, g.pl, g.pr};
    // The signs are mixed on purpose: signed input, unsigned weights, signed zero points.
    // Mistaking the sign of one operand changes the sums as soon as a byte of 128 or more occurs.
    tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(kOut, kIn, kW, kzp.addr, pins.addr, &shape,
                                                   nullptr, g.oc, &k, &insert, &padding, &dil,
                                                   DT_INT32, DT_INT8, DT_UINT8, DT_INT8, false);
    tpu_poll();
    for (int o = 0; o < g.oc; o++)
        for (int y = 0; y < oh; y++)
            for (int c = 0; c < ow; c++) {
                int64_t s = 0;
                for (int i = 0; i < g.ic; i++)
                    for (int ky = 0; ky < g.kh; ky++)
                        for (int kx = 0; kx < g.kw; kx++) {
                            int ri, si;
                            // Three outcomes matter here, since pads and inserted positions carry
                            // different values for each channel. ri and si index the original
                            // image, without the inserted rows and columns.
                            const TapKind kind = tap(g, y, c, ky, kx, &ri, &si);
                            // The cast applies to all three sources alike: a pad or insert byte of
                            // 200 counts as -56, just as an input byte would.
                            const int8_t v = (int8_t)(kind == TAP_SOURCE ? x[(i * g.ih + ri) * g.iw + si]
                                                      : kind == TAP_PAD  ? pad[i]
                                                                         : ins[i]);
                            // Rotated: tap (ky, kx) takes weight (kh - 1 - ky, kw - 1 - kx).
                            const int wv = wt[(o * g.ic + i) * 6 + (g.kh - 1 - ky) * 3 + (g.kw - 1 - kx)];
                            // The weight less its zero point lies between -127 and 383, so 18
                            // products stay below 882433 in magnitude and the cast to int32_t in
                            // the comparison loses nothing.
                            s += v * (wv - (int8_t)zp[o]);
                        }
                ASSERT_EQ(out.get<int32_t>(0, o, y, c), (int32_t)s) << o << " " << y << " " << c;
            }
}

// ---------------------------------------------------------------------------
// Commands built by hand: pad modes, refusals, other precisions.

struct RawConv {
    // All fields start as zero, so a test sets only those it cares about and the rest of the
    // command is the same on each run.
    uint32_t w[32] = {};
    // The lane mask has to be filled in here, because a lane whose bit is clear keeps its old
    // output and a zeroed mask would hide every result.
    RawConv() {
        set(BD_FUNC_F, BD_CONV);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
    }
    // The value is 64 bits wide for the sake of the lane mask. Setting a field again replaces it,
    // and the tests rely on this when they call window first and then change single fields.
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    // Window, shapes and the formula's output size.
    void window(const Geometry &g) {
        set(CONV_INPUT_N, g.n), set(CONV_INPUT_C, g.ic), set(CONV_INPUT_H, g.ih);
        set(CONV_INPUT_W, g.iw), set(CONV_OUTPUT_C, g.oc), set(CONV_KH, g.kh), set(CONV_KW, g.kw);
        set(CONV_STRIDE_H, g.sh), set(CONV_STRIDE_W, g.sw), set(CONV_INS_H, g.ins_h);
        set(CONV_INS_W, g.ins_w), set(CONV_DILATION_H, g.dh - 1), set(CONV_DILATION_W, g.dw - 1);
        set(CONV_PAD_H_T, g.pt), set(CONV_PAD_H_B, g.pb), set(CONV_PAD_W_L, g.pl);
        set(CONV_PAD_W_R, g.pr), set(WIN_PAD_MODE, g.mode);
        set(CONV_OUTPUT_H, g.oh()), set(CONV_OUTPUT_W, g.ow());
        set(CONV_INPUT_ADDR, kIn), set(CONV_WEIGHT_ADDR, kW), set(CONV_OUTPUT_ADDR, kOut);
    }
};

// Issues the command and waits for it, so the caller can read the results at once, and a refusal
// ends the process inside the statement a death test wraps.
void run_raw(RawConv &c) {
    cmd_id_node *node = qk::bdc_cmd_node();
    // The id comes from the kernel interface's own record and is stored back there, so tpu_poll
    // waits for this command and later ones continue the numbering.
    c.set(BD_CMD_ID, ++node->bd_cmd_id);
    cmodel_call_atomic(0, c.w, ENGINE_BD);
    tpu_poll();
}

TEST_F(ConvModel, PadModesMapTapsBackIntoTheImage) {
    // Asymmetric, constant kernel 1 and zero point 0, pad/insert constants;
    // one input channel, so each output is the sum of its window.
    for (int mode = 1; mode <= 3; mode++) {
        Geometry g;
        // The inserted image is 3 rows by 4 + 3 * 1 = 7 columns. The pads of 2 and 1 rows and 3
        // and 2 columns are all smaller than that.
        g.ih = 3, g.iw = 4, g.kh = 3, g.kw = 2, g.ins_w = 1, g.pt = 2, g.pb = 1, g.pl = 3, g.pr = 2;
        g.dh = 2, g.sw = 2, g.mode = mode;  // pads within the inserted image, as reflect needs
        const int oh = g.oh(), ow = g.ow();
        Tensor in{kIn, 1, 1, g.ih, g.iw, 1}, out{kOut, 1, 1, oh, ow, 4};
        std::vector<uint8_t> x(g.ih * g.iw);
        for (size_t i = 0; i < x.size(); i++) {
            // Gives 1, 8, 15 up to 78, all different and none equal to the constants 100 and 200,
            // so a tap mapped to the wrong place shows in the sum.
            x[i] = (uint8_t)(i * 7 + 1);
            in.set<uint8_t>(0, 0, (int)i / g.iw, (int)i % g.iw, x[i]);
        }
        RawConv c;
        // Copies the values and computes the output size on the spot, so g must be complete before
        // the call. The dilation is written less one: g.dh = 2 goes into the field as 1.
        c.window(g);
        // With the constant flag set, the weight address field carries the weight itself. This
        // must follow window, which writes kW into the same field.
        c.set(CONV_KERNEL_IS_CONST, 1), c.set(CONV_WEIGHT_ADDR, 1);
        // No value is written for the constant zero point, as fields that are not set are already
        // 0.
        c.set(CONV_KZP_IS_CONST, 1), c.set(CONV_PAD_INS_IS_CONST, 1);
        // Pad and insert get different constants, so one taken for the other changes the sum. Both
        // count as unsigned here, 200 as 200.
        c.set(CONV_PAD_INS_ADDR, 200), c.set(CONV_INS_CONST_VAL, 100);
        // Six taps of up to 200 can add up to 1200, more than 8 bits hold, so the result is taken
        // at 32 bits.
        c.set(CONV_OUTPUT_PREC, INT32);
        run_raw(c);
        for (int y = 0; y < oh; y++)
            for (int s = 0; s < ow; s++) {
                int sum = 0;
                for (int ky = 0; ky < g.kh; ky++)
                    for (int kx = 0; kx < g.kw; kx++) {
                        int ri, si;
                        const TapKind kind = tap(g, y, s, ky, kx, &ri, &si);
                        // One byte per tap with a weight of 1, so the expected value is simply the
                        // sum of what the window sees.
                        sum += kind == TAP_SOURCE ? x[ri * g.iw + si] : kind == TAP_PAD ? 200 : 100;
                    }
                EXPECT_EQ(out.get<int32_t>(0, 0, y, s), sum) << "mode " << mode << " " << y << "," << s;
            }
    }
}

// Constant pads and nothing inserted: windows wholly or partly outside the
// image by rows and by columns, strides and dilations across the width, the
// channel's pad constant in every pad tap. Rows of 16 positions and more
// take the whole-block copy for the taps inside the row: blocks starting
// mid-row, taps that end on the row's last column or one past it, rows above
// and below the image, dilated columns.
TEST_F(ConvModel, ConstantPadWindowsTakeThePadValue) {
    struct Case {
        int ih, iw, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    };
    // In the second case the window spans 5 columns and the left pad is 5, so the first output
    // reads columns -5, -3 and -1 and lies wholly in the pad. In the sixth, 40 positions are not a
    // multiple of 16, so the last block starts at 40 - 16 = 24 and overlaps the one before.
    const Case cases[] = {
        {3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},  // the common 3 x 3
        {3, 4, 2, 3, 1, 1, 1, 2, 4, 3, 5, 4},  // pads wider than the window
        {4, 7, 3, 2, 2, 3, 1, 2, 1, 2, 2, 3},  // strided columns
        {5, 3, 1, 4, 3, 2, 2, 1, 0, 1, 3, 0},  // one row, pads on the left only
        {2, 20, 2, 3, 1, 1, 1, 1, 0, 0, 1, 1},  // runs longer than a block
        {3, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},  // blocks at columns 0, 16, 24 of a row
        {4, 33, 2, 3, 2, 1, 3, 2, 2, 1, 2, 3},  // strided rows, dilated columns
        {2, 16, 3, 1, 1, 1, 1, 1, 2, 2, 0, 0},  // one block per row, rows of pads
    };
    for (const Case &k : cases) {
        Geometry g;
        g.ih = k.ih, g.iw = k.iw, g.kh = k.kh, g.kw = k.kw, g.sh = k.sh, g.sw = k.sw;
        g.dh = k.dh, g.dw = k.dw, g.pt = k.pt, g.pb = k.pb, g.pl = k.pl, g.pr = k.pr;
        const int oh = g.oh(), ow = g.ow();
        Tensor in{kIn, 1, 1, g.ih, g.iw, 1}, out{kOut, 1, 1, oh, ow, 4};
        std::vector<uint8_t> x(g.ih * g.iw);
        for (size_t i = 0; i < x.size(); i++) {
            // The values are distinct as long as there are no more than 256 pixels, since 7 has no
            // factor in common with 256; the largest image here has 132.
            x[i] = (uint8_t)(i * 7 + 1);
            in.set<uint8_t>(0, 0, (int)i / g.iw, (int)i % g.iw, x[i]);
        }
        RawConv c;
        c.window(g);
        c.set(CONV_KERNEL_IS_CONST, 1), c.set(CONV_WEIGHT_ADDR, 1);
        c.set(CONV_KZP_IS_CONST, 1), c.set(CONV_PAD_INS_IS_CONST, 1);
        // Nothing is inserted in these cases, so the insert value of 100 must not turn up
        // anywhere; a pad tap that used it would make the sum 100 too small.
        c.set(CONV_PAD_INS_ADDR, 200), c.set(CONV_INS_CONST_VAL, 100);
        c.set(CONV_OUTPUT_PREC, INT32);
        run_raw(c);
        for (int y = 0; y < oh; y++)
            for (int s = 0; s < ow; s++) {
                int sum = 0;
                for (int ky = 0; ky < g.kh; ky++)
                    for (int kx = 0; kx < g.kw; kx++) {
                        // The coordinates are worked out here directly and not with tap(), which
                        // makes this check independent of the helper. In the second case at output
                        // (0, 0), tap (1, 2) is row -4 + 1 = -3 and column -5 + 2 * 2 = -1, so it
                        // counts 200.
                        const int r = y * g.sh - g.pt + ky * g.dh, q = s * g.sw - g.pl + kx * g.dw;
                        sum += r >= 0 && r < g.ih && q >= 0 && q < g.iw ? x[r * g.iw + q] : 200;
                    }
                ASSERT_EQ(out.get<int32_t>(0, 0, y, s), sum)
                    << "case " << (&k - cases) << " at " << y << "," << s;
            }
    }
}

TEST_F(ConvModel, OtherInputPrecisionsHaveNoEffect) {
    Geometry g;
    Tensor out{kOut, 1, 1, 1, 1, 4};
    // A pattern no command here would be expected to produce; finding it intact shows that the
    // output was not written at all.
    out.set<uint32_t>(0, 0, 0, 0, 0x12345678u);
    // These commands are accepted and completed, so tpu_poll returns, in contrast to the
    // unsupported output precisions below, which end the process.
    for (int prec : {(int)INT16, (int)INT32, (int)INT4, 7}) {
        RawConv c;
        c.window(g);
        c.set(CONV_INPUT_PREC, prec);
        c.set(CONV_OUTPUT_PREC, INT32);
        c.set(CONV_KERNEL_IS_CONST, 1);
        run_raw(c);
        EXPECT_EQ(out.get<uint32_t>(0, 0, 0, 0), 0x12345678u) << prec;
    }
}

TEST_F(ConvModel, RefusedCommands) {
    // Each edit breaks one rule of an otherwise valid command. func and expr are the function and
    // the condition expected in the assertion message, so they must follow the model's source text
    // character by character.
    struct Case {
        const char *name;
        std::function<void(RawConv &, Geometry &)> edit;
        const char *func;
        const char *expr;
    } cases[] = {
        {"zero stride", [](RawConv &c, Geometry &) { c.set(CONV_STRIDE_W, 0); },
         "atomic_conv_binary8", "param.stride_h > 0 && param.stride_w > 0"},
        {"empty kernel", [](RawConv &c, Geometry &) { c.set(CONV_KH, 0); }, "atomic_conv_binary8",
         "param.input_h > 0 && param.input_w > 0 && param.kh > 0 && param.kw > 0"},
        {"output height one more", [](RawConv &c, Geometry &g) { c.set(CONV_OUTPUT_H, g.oh() + 1); },
         "atomic_conv_binary8", "param.output_h == output_h && param.output_w == output_w"},
        {"reflect pad of the image height", [](RawConv &c, Geometry &) {
             // Reflecting a pad of 3 would need image row 3, but the image has rows 0 to 2. The
             // output height is corrected to 3 + 3 - 2 + 1 = 5, since otherwise the size check
             // would refuse the command first.
             c.set(CONV_PAD_H_T, 3);
             c.set(CONV_OUTPUT_H, 5);
             c.set(WIN_PAD_MODE, PAD_REFLECT);
         },
         "atomic_conv_binary8", "taps_inside(param.pad_mode, ih_ins, r_first, r_last)"},
        // A 3-wide window with stride 3 over 1 column: one output column
        // (truncating division) whose last tap is 2 past the image.
        {"circular window past the image", [](RawConv &c, Geometry &) {
             c.set(CONV_KW, 3);
             c.set(CONV_STRIDE_W, 3);
             c.set(CONV_INPUT_W, 1);
             c.set(CONV_OUTPUT_W, 1);
             c.set(WIN_PAD_MODE, PAD_CIRCULAR);
         },
         "atomic_conv_binary8", "taps_inside(param.pad_mode, iw_ins, s_first, s_last)"},
        {"input over a lane", [](RawConv &c, Geometry &) {
             // 2 * 512 * 257 = 263168 bytes against the 262144 of a lane. The output size is
             // adjusted to 511 x 256 so that it still follows from the input and the 2 x 2 kernel.
             c.set(CONV_INPUT_N, 2);
             c.set(CONV_INPUT_H, 512);
             c.set(CONV_INPUT_W, 257);
             c.set(CONV_OUTPUT_H, 511);
             c.set(CONV_OUTPUT_W, 256);
         },
         "atomic_conv_binary8", "input_lane_bytes <= 0x40000"},
        {"kernel over a lane", [](RawConv &c, Geometry &) {
             // 64 * 65 taps of 64 bytes are 266240 bytes, just over a lane. The check applies even
             // though the kernel is a constant, and an input as large as the kernel makes the
             // output a single position.
             c.set(CONV_KERNEL_IS_CONST, 1);
             c.set(CONV_KH, 64), c.set(CONV_KW, 65), c.set(CONV_INPUT_H, 64);
             c.set(CONV_INPUT_W, 65), c.set(CONV_OUTPUT_H, 1), c.set(CONV_OUTPUT_W, 1);
         },
         "atomic_conv_binary8", "kernel_lane_bytes <= 0x40000"},
        {"result over a lane", [](RawConv &c, Geometry &) {
             // The same 256 * 257 positions fit a lane as one-byte input, 65792 bytes, but not as
             // INT32 output, 263168 bytes, so only the check on the result can fail.
             c.set(CONV_INPUT_H, 256), c.set(CONV_INPUT_W, 257), c.set(CONV_KH, 1);
             c.set(CONV_KW, 1), c.set(CONV_OUTPUT_H, 256), c.set(CONV_OUTPUT_W, 257);
             c.set(CONV_OUTPUT_PREC, INT32);
         },
         "atomic_conv_binary8", "output_lane_bytes <= 0x40000"},
        {"fp32 to fp16", [](RawConv &c, Geometry &) {
             // The expected function shows that the input precision selects the entry point: FP32
             // input is refused in atomic_conv_binary32, BFP16 input in atomic_conv_binary16, both
             // with the same condition.
             c.set(CONV_INPUT_PREC, FP32);
             c.set(CONV_OUTPUT_PREC, FP16);
         },
         "atomic_conv_binary32",
         "(input_prec == FP32 && output_prec == FP32) || (input_prec == FP16 && (output_prec == "
         "FP16 || output_prec == FP32)) || (input_prec == BFP16 && (output_prec == BFP16 || "
         "output_prec == FP32))"},
        {"bf16 to fp16", [](RawConv &c, Geometry &) {
             c.set(CONV_INPUT_PREC, BFP16);
             c.set(CONV_OUTPUT_PREC, FP16);
         },
         "atomic_conv_binary16",
         "(input_prec == FP32 && output_prec == FP32) || (input_prec == FP16 && (output_prec == "
         "FP16 || output_prec == FP32)) || (input_prec == BFP16 && (output_prec == BFP16 || "
         "output_prec == FP32))"},
    };
    // Starts each case from a valid command with a 3 x 3 input and a 2 x 2 kernel, so the edit is
    // the sole reason for the refusal.
    for (const Case &k : cases) {
        Geometry g;
        g.ih = 3, g.iw = 3, g.kh = 2, g.kw = 2;
        RawConv c;
        c.window(g);
        c.set(CONV_OUTPUT_PREC, INT8);
        // Comes last so that an edit can override anything set before it, the output precision
        // included.
        k.edit(c, g);
        // EXPECT_EXIT runs the command in a child process, so the refusal does not end the test
        // program. The pattern for the line number accepts any digits, which lets the model's
        // source move without touching this test.
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kModel, k.func, "[0-9]+", k.expr, "none."))
            << k.name;
    }
}

TEST_F(ConvModel, RefusalsOfTheCoresAndTheViews) {
    Geometry g;
    RawConv prec5;
    prec5.window(g);
    // The default 8-bit input with a float result gets past the entry checks and is refused only
    // in the quantized core.
    prec5.set(CONV_OUTPUT_PREC, BFP16);
    // The line number is fixed here, because the condition is a bare 0 and says nothing about
    // which refusal was hit. Moving that line in the model's source means updating this number.
    EXPECT_EXIT(QK_DEATH(run_raw(prec5)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_utils", "conv_core_quant", "267", "0",
                                   "none."));
    // A result that runs past the end of its lane.
    RawConv past;
    // Changed after prec5 took its values from g, so that command is not affected.
    g.ih = 1, g.iw = 64;
    past.window(g);
    // Only 0x40000 - 0x3ffe0 = 32 bytes are left in the lane for a row of 64 results. The size
    // check passes, since the result is small enough for a lane, and the refusal comes when the
    // data is written back.
    past.set(CONV_OUTPUT_ADDR, 0x3ffe0);
    past.set(CONV_KERNEL_IS_CONST, 1);
    EXPECT_EXIT(QK_DEATH(run_raw(past)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "scatter_data", "[0-9]+",
                                   "src_offset < (1<<18)", "none."));
}

// ---------------------------------------------------------------------------
// Instruction dump files.

TEST_F(ConvModel, DumpFilesWhenTheSwitchWasSetAtNodeStart) {
    Geometry g;
    g.ic = 1, g.ih = 2, g.iw = 2;
    Tensor in{kIn, 1, 1, 2, 2, 1};
    const Tensor w = weights8(kW, g);
    // Both signs occur, so the dump must print the bytes as signed numbers; with a weight of 3 the
    // results are -3, 6, -9 and 12.
    const int8_t x[4] = {-1, 2, -3, 4};
    for (int i = 0; i < 4; i++) in.set<int8_t>(0, 0, i / 2, i % 2, x[i]);
    *(int8_t *)w8_at(w, g, 0, 0, 0, 0) = 3;
    const dim4 shape = {1, 1, 2, 2};
    // Issues one command without waiting, so seven calls queue up and a single tpu_poll afterwards
    // completes them all.
    auto conv = [&] {
        tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, 0, &shape, nullptr, 1, &kOne, &kNoPad, &kOne,
                                      &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, false, false);
    };
    // The file names hold the command id and lie in the working directory. Both kinds are removed
    // for ids 1 to 7, whether or not they exist.
    auto remove_dumps = [] {
        for (int id = 1; id <= 7; id++)
            for (const char *end : {"_CONV8_i", "_CONV8_o"})
                unlink(("BD_" + std::to_string(id) + end).c_str());
    };
    // Files left by an earlier run would make the check for absent files fail, so they go first.
    remove_dumps();
    // Set after the node started: no files.
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    // The environment variable is read here and not at each command. It is unset at this moment,
    // so setting it on the next line has no effect on the commands that follow.
    qk::conv_pool_io_dump_node_start(0);
    setenv("QECOMPILER_SAVE_ATOMIC_IO", "1", 1);
    for (int i = 0; i < 7; i++) conv();
    tpu_poll();
    // Must come after the poll, since a file written late by the engine thread would otherwise be
    // missed.
    EXPECT_NE(access("BD_7_CONV8_i", F_OK), 0);
    // Read at node start: command 7 writes its input and its result.
    tpu_initialize();
    // The variable is still set from the first half and is read now. Unsetting it right afterwards
    // shows the opposite direction: the commands go on dumping although the variable is gone.
    qk::conv_pool_io_dump_node_start(0);
    unsetenv("QECOMPILER_SAVE_ATOMIC_IO");
    for (int i = 0; i < 7; i++) conv();
    tpu_poll();
    // Reads the variable again, now unset, which switches dumping off for the tests that run after
    // this one.
    qk::conv_pool_io_dump_node_start(0);
    // One decimal number per line, in row order. The input is written as it was read and the
    // result as it was stored.
    EXPECT_EQ(lines_of("BD_7_CONV8_i"), (std::vector<std::string>{"-1", "2", "-3", "4"}));
    EXPECT_EQ(lines_of("BD_7_CONV8_o"), (std::vector<std::string>{"-3", "6", "-9", "12"}));
    remove_dumps();
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_conv_test
