// Requantisation, dequantisation, division and c / w exchange operations of
// the kernel interface: results read back from local memory after tpu_poll,
// the commands they issue, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_rqdq.h"

namespace kernel_tpu_bdc_rqdq_test {

namespace {

using namespace qk_move_test;

// All three buffers sit in lane 3 because the integer requantisation encoder requires source and
// result to share a lane. The 0x8000 spacing keeps source, parameter table and result apart for
// the shapes used here.
const local_addr_t kSrc = L(3, 0x0), kQuant = L(3, 0x8000), kDst = L(3, 0x10000);

class RqdqOps : public KernelNode {};

// One requantisation or dequantisation of a one-element-per-channel tensor.
struct Case {
    // The operation receives the shape because the channel count follows from the number of source
    // values. Source values are stored by their low bytes, and results are widened to 64 bits
    // before they meet the expected list, so one table serves signed and unsigned types of
    // different sizes.
    const char *name;
    std::function<void(const dim4 *)> op;
    std::vector<int64_t> src;
    int src_es;
    std::vector<int64_t> want;
    int dst_es;
    bool dst_signed;
};

// Value i goes to channel i at row 0, column 0, so the view needs at least as many channels as
// there are values. Truncation serves both signs: -1 in four bytes is 0xffffffff, whichever way
// the command later reads it.
void put(const View &v, const std::vector<int64_t> &x) {
    for (size_t i = 0; i < x.size(); i++) {
        const int64_t e = x[i];
        memcpy(v.at(0, (int)i, 0, 0), &e, v.es);  // little-endian low bytes
    }
}

// Counterpart of put: one element per channel, widened to 64 bits.
std::vector<int64_t> get(const View &v, bool is_signed) {
    std::vector<int64_t> out;
    for (int i = 0; i < v.c; i++) {
        // Starting from zero matters because memcpy fills the low bytes alone; the upper ones must
        // be clear for unsigned results.
        uint64_t u = 0;
        memcpy(&u, v.at(0, i, 0, 0), v.es);
        const int bits = v.es * 8;
        int64_t x = (int64_t)u;
        // Sign extension by hand: a 16-bit 0x8000 has bit 15 set, so the bits from 16 up are
        // filled with ones and the value becomes -32768. The test for fewer than 64 bits comes
        // first because shifting a 64-bit value by 64 is undefined.
        if (is_signed && bits < 64 && (u >> (bits - 1) & 1)) x = (int64_t)(u | (~0ull << bits));
        out.push_back(x);
    }
    return out;
}

TEST_F(RqdqOps, ElementResults) {
    const Case cases[] = {
        {"1000 x 3 >> 2, half to even",
         [](const dim4 *s) {
             // After the shape come multiplier, shift and zero point, and a negative shift goes
             // right. 1000 x 3 = 3000, and 3000 / 4 = 750 exactly, so the rounding mode has no
             // effect here.
             tpu_bdc_int_requant(kDst, kSrc, s, 3, -2, 0, DT_INT16, DT_INT32, RM_HALF_TO_EVEN);
         },
         {1000}, 4, {750}, 2, true},
        {"1001 >> 1 rounds half to even",
         [](const dim4 *s) {
             // Both quotients are ties: 500.5 goes down to 500 and 501.5 goes up to 502. Two
             // inputs are needed, since a plain round-down or round-up would still get one of them
             // right.
             tpu_bdc_int_requant(kDst, kSrc, s, 1, -1, 0, DT_INT16, DT_INT32, RM_HALF_TO_EVEN);
         },
         {1001, 1003}, 4, {500, 502}, 2, true},
        // The product saturates to 2147483647 before the zero point lowers it;
        // the INT16 result then clamps.
        {"saturated product, negative zero point",
         [](const dim4 *s) {
             // 4 x 0x40000000 is 2^32, which does not fit in 32 bits. A wrapped product would be 0
             // and end as -3 for both inputs, so the two opposite limits show that the product
             // does not wrap.
             tpu_bdc_int_requant(kDst, kSrc, s, 0x40000000, 0, -3, DT_INT16, DT_INT32,
                                 RM_HALF_TO_EVEN);
         },
         {4, -4}, 4, {32767, -32768}, 2, true},
        {"negative into unsigned INT8 clamps to 0",
         [](const dim4 *s) {
             // Multiplier 1, shift 0 and zero point 0 leave the clamp as the sole effect: -5 goes
             // to 0, 300 to 255, and 17 passes unchanged.
             tpu_bdc_int_requant(kDst, kSrc, s, 1, 0, 0, DT_UINT8, DT_INT32, RM_HALF_TO_EVEN);
         },
         {-5, 300, 17}, 4, {0, 255, 17}, 1, false},
        {"negative into signed INT8 clamps to -128",
         [](const dim4 *s) {
             tpu_bdc_int_requant(kDst, kSrc, s, 1, 0, 0, DT_INT8, DT_INT32, RM_HALF_TO_EVEN);
         },
         {-500, 1000, -3}, 4, {-128, 127, -3}, 1, true},
        {"UINT32 source sent as INT32",
         [](const dim4 *s) {
             // The stored word is 0xffffffff. Read as unsigned it would be 4294967295 and clamp to
             // 127; the expected -1 pins the signed reading.
             tpu_bdc_int_requant(kDst, kSrc, s, 1, 0, 0, DT_INT8, DT_UINT32, RM_HALF_TO_EVEN);
         },
         {-1}, 4, {-1}, 1, true},
        // 65535 >> 8 is 255, plus 2 clamps to 255.
        {"UINT16 source",
         [](const dim4 *s) {
             // 1000 / 256 is 3.9, rounded down to 3, plus 2 gives 5. Read as signed, 65535 would
             // be -1 and end as 1, so the 255 also pins the unsigned reading of the source.
             tpu_bdc_int_requant(kDst, kSrc, s, 1, -8, 2, DT_UINT8, DT_UINT16, RM_DOWN);
         },
         {65535, 1000}, 2, {255, 5}, 1, false},
        {"dequant with a positive shift shifts left",
         [](const dim4 *s) {
             // Dequantisation takes zero point, multiplier and shift in that order, and subtracts
             // the zero point first: (5 - 1) x 3 x 4 = 48 and (-7 - 1) x 3 x 4 = -96.
             tpu_bdc_int_dequant(kDst, kSrc, s, 1, 3, 2, DT_INT32, DT_INT8, RM_HALF_TO_EVEN);
         },
         {5, -7}, 1, {48, -96}, 4, true},
        {"dequant with a negative shift rounds",
         [](const dim4 *s) {
             // Subtracting -3 adds 3, and the halves then go to the even neighbour: 5 / 2 = 2.5
             // gives 2, 3 / 2 = 1.5 gives 2, and -25533 / 2 = -12766.5 gives -12766.
             tpu_bdc_int_dequant(kDst, kSrc, s, -3, 1, -1, DT_INT16, DT_INT16, RM_HALF_TO_EVEN);
         },
         {2, 0, 40000 - 65536}, 2, {2, 2, -12766}, 2, true},
        {"dequant into UINT16",
         [](const dim4 *s) {
             // The multiplier is -1, so 200 becomes -200 and clamps to 0 in the unsigned result.
             tpu_bdc_int_dequant(kDst, kSrc, s, 0, -1, 0, DT_UINT16, DT_UINT8, RM_HALF_TO_EVEN);
         },
         {200, 0}, 1, {0, 0}, 2, false},
        {"float requant of -1 x 0.5, half to even",
         [](const dim4 *s) {
             // The product is the tie -0.5, whose even neighbour is 0. The next case changes just
             // the first of the two rounding modes and gets -1, so it is the first mode that
             // governs the step from float to integer.
             tpu_bdc_fp32_requant(kDst, kSrc, s, 0.5f, 0.0f, DT_INT8, DT_INT16, RM_HALF_TO_EVEN,
                                  RM_HALF_TO_EVEN);
         },
         {-1}, 2, {0}, 1, true},
        {"float requant of -1 x 0.5, half away from zero",
         [](const dim4 *s) {
             tpu_bdc_fp32_requant(kDst, kSrc, s, 0.5f, 0.0f, DT_INT8, DT_INT16,
                                  RM_HALF_AWAY_FROM_ZERO, RM_HALF_TO_EVEN);
         },
         {-1}, 2, {-1}, 1, true},
        {"float requant scale and offset, INT32 into INT16",
         [](const dim4 *s) {
             // 250 + 100.5 = 350.5 rounds down to 350. -250 + 100.5 = -149.5 rounds down to -150,
             // where truncation would give -149. 2^20 x 0.25 is 262144 and clamps to 32767.
             tpu_bdc_fp32_requant(kDst, kSrc, s, 0.25f, 100.5f, DT_INT16, DT_INT32, RM_DOWN,
                                  RM_HALF_TO_EVEN);
         },
         {1000, -1000, 1 << 20}, 4, {350, -150, 32767}, 2, true},
    };
    for (const Case &k : cases) {
        const int c = (int)k.src.size();
        const dim4 shape = {1, c, 1, 1};
        put(View{kSrc, 1, c, 1, 1, k.src_es}, k.src);
        // The operation issues the command, and the result may be read back once wait has
        // returned. The cases share the same buffers, so a case must finish before the next one
        // stores its source.
        k.op(&shape);
        wait();
        EXPECT_EQ(get(View{kDst, 1, c, 1, 1, k.dst_es}, k.dst_signed), k.want) << k.name;
    }
}

// Same clamp as the element cases, but with several batches, rows and columns, so that the layout
// of a whole tensor is covered as well.
TEST_F(RqdqOps, IntRequantSaturatesInt32ToInt8) {
    const dim4 shape = {2, 5, 3, 7};
    View S{kSrc, 2, 5, 3, 7, 4}, D{kDst, 2, 5, 3, 7, 1};
    std::vector<int32_t> src(S.count());
    // The 210 values run from -2000 to 5733 in steps of 37 and cross both INT8 limits. Indices 51
    // to 57 (-113 to 109) pass unclamped, so a result stuck at the limits would fail.
    for (size_t i = 0; i < src.size(); i++) src[i] = (int32_t)(i * 37) - 2000;
    store(S, src);
    tpu_bdc_int_requant(kDst, kSrc, &shape, 1, 0, 0, DT_INT8, DT_INT32, RM_HALF_TO_EVEN);
    wait();
    const std::vector<int8_t> r = load<int8_t>(D);
    for (size_t i = 0; i < r.size(); i++)
        ASSERT_EQ(r[i], src[i] > 127 ? 127 : src[i] < -128 ? -128 : src[i]) << i;
}

TEST_F(RqdqOps, FloatDequantisation) {
    const dim4 shape = {1, 3, 1, 2};
    View S{kSrc, 1, 3, 1, 2, 1}, D{kDst, 1, 3, 1, 2, 4};
    // These bytes are chosen for being read both ways: as INT8, 128, 254 and 255 become -128, -2
    // and -1. The first command gives (x - 3) x 0.5, for example (128 - 3) x 0.5 = 62.5.
    store<uint8_t>(S, {0, 1, 2, 128, 254, 255});
    tpu_bdc_fp32_dequant(kDst, kSrc, &shape, 3, 0.5f, DT_UINT8, RM_HALF_TO_EVEN);
    wait();
    EXPECT_EQ(load<float>(D), (std::vector<float>{-1.5f, -1.0f, -0.5f, 62.5f, 125.5f, 126.0f}));
    // An unsigned source takes the zero point's 16 bits unsigned: -3 is 65533.
    tpu_bdc_fp32_dequant(kDst, kSrc, &shape, -3, 0.5f, DT_UINT8, RM_HALF_TO_EVEN);
    wait();
    EXPECT_EQ(load<float>(D)[0], -32766.5f);
    // The same bytes as INT8: the zero point extends by A's sign.
    tpu_bdc_fp32_dequant(kDst, kSrc, &shape, -3, 0.5f, DT_INT8, RM_HALF_TO_EVEN);
    wait();
    // Now the result is (x + 3) x 0.5 on signed bytes: 128 is -128 and gives -125 x 0.5 = -62.5,
    // while 254 is -2 and gives 0.5.
    EXPECT_EQ(load<float>(D), (std::vector<float>{1.5f, 2.0f, 2.5f, -62.5f, 0.5f, 1.0f}));
}

TEST_F(RqdqOps, PerChannelParameters) {
    // 70 is more than the 64 lanes, so some lanes hold two channels, and both tensor and parameter
    // table must step to a second channel row correctly.
    const int C = 70;
    const dim4 shape = {1, C, 1, 4};
    // The integer parameter table is a tensor with the same channel count and three 32-bit words
    // in each channel's row; the table pushed below must keep that order.
    View S{kSrc, 1, C, 1, 4, 4}, D{kDst, 1, C, 1, 4, 2}, Q{kQuant, 1, C, 1, 3, 4};
    std::vector<int32_t> src(S.count());
    for (size_t i = 0; i < src.size(); i++) src[i] = (int32_t)(i * 101) - 10000;
    store(S, src);
    std::vector<uint32_t> q;
    for (int c = 0; c < C; c++) {
        q.push_back((uint32_t)(c + 1));         // multiplier
        // The shift is a two's complement byte: for c = 3 it is -3, stored as 0xfd, a right shift
        // by 3. The mask keeps the sign bits out of the rest of the word.
        q.push_back((uint32_t)(-(c % 5)) & 0xff);  // shift
        // Sixteen bits, two's complement: channel 0 has zero point -35, stored as 0xffdd.
        q.push_back((uint32_t)(c - 35) & 0xffff);  // zero point
    }
    store(Q, q);
    tpu_bdc_int_pc_requant(kDst, kSrc, kQuant, &shape, DT_INT16, DT_INT32, RM_TOWARDS_ZERO);
    wait();
    const std::vector<int16_t> r = load<int16_t>(D);
    for (int c = 0, i = 0; c < C; c++)
        for (int k = 0; k < 4; k++, i++) {
            // The largest product is 70 x 18179 = 1272530, well inside 32 bits, so this reference
            // needs no saturation before the zero point is added.
            const int64_t p = (int64_t)(c + 1) * src[i];
            const int s = c % 5;
            // Integer division in C++ truncates, which matches RM_TOWARDS_ZERO; a right shift
            // would round negatives down. In channel 2, -9091 x 3 = -27273, and dividing by 4
            // gives -6818, where a shift by 2 would give -6819.
            const int64_t t = p / (1ll << s);  // towards zero
            const int64_t v = t + (c - 35);
            ASSERT_EQ(r[i], v > 32767 ? 32767 : v < -32768 ? -32768 : v) << c << " " << k;
        }
    // Per-channel float requantisation: scale and offset.
    std::vector<uint32_t> qf;
    // Two words per channel here, scale before offset, both as float bit patterns. The comma keeps
    // the two pushes in one loop body, in that order.
    for (int c = 0; c < C; c++) qf.push_back(fbits(0.5f * (c + 1))), qf.push_back(fbits(-1.0f * c));
    // Reusing the table's address is possible because wait has already finished the command that
    // read the integer table.
    store(View{kQuant, 1, C, 1, 2, 4}, qf);
    tpu_bdc_fp32_pc_requant(kDst, kSrc, kQuant, &shape, DT_INT16, DT_INT32, RM_TOWARDS_ZERO,
                            RM_HALF_TO_EVEN);
    wait();
    const std::vector<int16_t> rf = load<int16_t>(D);
    for (int c = 0, i = 0; c < C; c++)
        for (int k = 0; k < 4; k++, i++) {
            // Product and sum are stored as single precision one after the other, so that the
            // reference rounds at the same two points as a float multiply followed by a float add.
            // The source values are below 2^24 and convert exactly.
            float x = (float)src[i] * (0.5f * (c + 1));
            x = x + (-1.0f * c);
            // Truncation stands for the first rounding mode, RM_TOWARDS_ZERO; the clamp follows
            // it.
            const double t = std::trunc((double)x);
            ASSERT_EQ(rf[i], t > 32767 ? 32767 : t < -32768 ? -32768 : t) << c << " " << k;
        }
    // Per-channel dequantisation: zero point, multiplier, shift; and the float form.
    View S8{kSrc, 1, C, 1, 4, 1}, D32{kDst, 1, C, 1, 4, 4};
    std::vector<int8_t> s8(S8.count());
    // The cast wraps, so the bytes cover both signs: i = 19 gives 133, which becomes -123.
    for (size_t i = 0; i < s8.size(); i++) s8[i] = (int8_t)(i * 7);
    store(S8, s8);
    std::vector<uint32_t> qd;
    for (int c = 0; c < C; c++) {
        // The zero point leads in this table, while the requantisation table ends with it;
        // swapping the orders would feed it in as a multiplier. For channel 0 it is -10, stored as
        // 0xfff6.
        qd.push_back((uint32_t)(c - 10) & 0xffff);
        qd.push_back((uint32_t)(3 * c + 1));
        // Shifts of 0 to 2 are positive and go left, so no bits are lost and the rounding mode has
        // no effect on the expected values.
        qd.push_back((uint32_t)(c % 3));
    }
    store(View{kQuant, 1, C, 1, 3, 4}, qd);
    tpu_bdc_int_pc_dequant(kDst, kSrc, kQuant, &shape, DT_INT32, DT_INT8, RM_HALF_TO_EVEN);
    wait();
    // Example from channel 2, first element: the byte is 56, the zero point -8, the multiplier 7
    // and the shift 2, giving 64 x 7 x 4 = 1792.
    const std::vector<int32_t> rd = load<int32_t>(D32);
    for (int c = 0, i = 0; c < C; c++)
        for (int k = 0; k < 4; k++, i++)
            ASSERT_EQ(rd[i], (int64_t)(3 * c + 1) * (s8[i] - (c - 10)) * (1 << (c % 3))) << i;
    std::vector<uint32_t> qdf;
    // Zero point, then scale. A small integer times 0.25 is exact in single precision, which is
    // why the results can be compared for equality.
    for (int c = 0; c < C; c++) qdf.push_back((uint32_t)c & 0xffff), qdf.push_back(fbits(0.25f));
    store(View{kQuant, 1, C, 1, 2, 4}, qdf);
    tpu_bdc_fp32_pc_dequant(kDst, kSrc, kQuant, &shape, DT_INT8, RM_HALF_TO_EVEN);
    wait();
    const std::vector<float> rdf = load<float>(D32);
    for (int c = 0, i = 0; c < C; c++)
        for (int k = 0; k < 4; k++, i++) ASSERT_EQ(rdf[i], (float)(s8[i] - c) * 0.25f) << i;
}

TEST_F(RqdqOps, Division) {
    const dim4 shape = {1, 4, 2, 8};
    // Four buffers in one lane: the operands, the result of the kernel call, and the result of the
    // reference command, kept separate so the last two can be compared.
    const local_addr_t a = 0x0, b = 0x4000, d = 0x8000, e = 0xc000;
    View A{a, 1, 4, 2, 8, 4}, B{b, 1, 4, 2, 8, 4}, D{d, 1, 4, 2, 8, 4}, E{e, 1, 4, 2, 8, 4};
    std::vector<float> x(A.count()), y(A.count());
    for (size_t i = 0; i < x.size(); i++) {
        // The dividends change sign at i = 30, where the value is exactly 0, and spread over
        // several exponents. The divisors run from 1.0 to 8.875, so there is no division by zero.
        x[i] = std::ldexp((float)i - 30.0f, (int)(i % 7) - 3);
        y[i] = 1.0f + 0.125f * (float)i;
    }
    store(A, x);
    store(B, y);
    // By 2.0: halves (to within the division's precision).
    tpu_bdc_fp32_div_C(d, a, 2.0f, &shape, nullptr, nullptr);
    wait();
    std::vector<float> r = load<float>(D);
    // The tolerance scales with the dividend. At i = 30 the dividend is 0 and so is the tolerance,
    // so that quotient has to be exactly zero.
    for (size_t i = 0; i < r.size(); i++)
        ASSERT_NEAR(r[i], x[i] / 2.0f, std::fabs(x[i]) * 1e-6f) << i;
    // 1.0 / src: the reciprocal.
    tpu_bdc_fp32_C_div(d, b, 1.0f, &shape, nullptr, nullptr);
    wait();
    r = load<float>(D);
    for (size_t i = 0; i < r.size(); i++) ASSERT_NEAR(r[i], 1.0f / y[i], 1e-6f / y[i]) << i;
    // Each form gives the bits of the division command with the same
    // operands and iteration count.
    const int ss[3] = {0, 0, 0};
    // A and B are what the reference command receives: a local address, or the bits of a float
    // where the matching flag is 1. The flag is needed because both travel as plain 32-bit words.
    // The forms without an iteration argument are expected to use 3.
    struct Form {
        const char *name;
        std::function<void()> op;
        uint32_t A, B;
        int ac, bc, iter;
    } forms[] = {
        {"div", [&] { tpu_bdc_fp32_div(d, a, b, &shape, nullptr, nullptr, nullptr); }, a, b, 0,
         0, 3},
        {"div_C", [&] { tpu_bdc_fp32_div_C(d, a, 3.0f, &shape, nullptr, nullptr); }, a,
         fbits(3.0f), 0, 1, 3},
        {"C_div", [&] { tpu_bdc_fp32_C_div(d, b, -5.0f, &shape, nullptr, nullptr); },
         fbits(-5.0f), b, 1, 0, 3},
        {"tunable 1", [&] { tpu_bdc_fp32_tunable_div(d, a, b, &shape, nullptr, nullptr, nullptr, 1); },
         a, b, 0, 0, 1},
        {"tunable_div_C 4",
         [&] { tpu_bdc_fp32_tunable_div_C(d, a, 7.0f, &shape, nullptr, nullptr, 4); }, a,
         fbits(7.0f), 0, 1, 4},
        {"tunable_C_div 2",
         [&] { tpu_bdc_fp32_tunable_C_div(d, b, 7.0f, &shape, nullptr, nullptr, 2); },
         fbits(7.0f), b, 1, 0, 2},
    };
    for (const Form &f : forms) {
        f.op();
        // The reference is encoded directly, past the kernel interface, so the command ids are
        // fetched after the kernel call and handed back afterwards. Without the hand-back, the
        // kernel's later commands and wait would not take account of the command added here.
        cmd_id_node node;
        tpu_get_id_node(&node);
        atomic_tensor_arithmetic_div_gen_cmd(f.A, f.B, e, 1, 4, 2, 8, nullptr, nullptr, nullptr,
                                             f.ac, f.bc, ss, f.iter, &node);
        tpu_set_id_node(&node);
        wait();
        // Compared as words, not floats: equality of floats would accept 0 against -0 and reject
        // identical NaNs.
        EXPECT_EQ(load<uint32_t>(D), load<uint32_t>(E)) << f.name;
    }
    // Explicit strides: src1 read as one element per channel (strides 1, 1, 0, 0)
    // stays the second operand.
    const dim4 one = {1, 1, 0, 0};
    tpu_bdc_fp32_tunable_div(d, a, b, &shape, nullptr, nullptr, &one, 3);
    wait();
    r = load<float>(D);
    // A channel has 2 x 8 = 16 elements, so y[c * 16] is its first divisor: all of channel 1 is
    // divided by y[16] = 3.0.
    for (int c = 0, i = 0; c < 4; c++)
        for (int k = 0; k < 16; k++, i++)
            ASSERT_NEAR(r[i], x[i] / y[c * 16], std::fabs(x[i] / y[c * 16]) * 1e-6f) << i;
}

TEST_F(RqdqOps, ChannelWidthExchange) {
    // cw: source (1, 5, 1, 3) in lane 0 gives (1, 3, 1, 5), dst(0, i, 0, j) = src(0, j, 0, i).
    const dim4 shape = {1, 3, 1, 5};
    // The shape passed to the command is that of the result; the source has channel and width
    // swapped. For cw the source has to start in lane 0, while the result may start elsewhere,
    // here in lane 7.
    View S{0x0, 1, 5, 1, 3, 4}, D{L(7, 0x1000), 1, 3, 1, 5, 4};
    std::vector<int32_t> src(15);
    std::iota(src.begin(), src.end(), 100);
    store(S, src);
    tpu_bdc_cw_trans(D.addr, S.addr, &shape, DT_INT32);
    wait();
    // Code 0 lays each row on a 16-element slot.
    D.stride = {16, 16, 16, 1};
    const std::vector<int32_t> r = load<int32_t>(D);
    // For example, result channel 2, column 1 is r[11] and comes from source channel 1, column 2,
    // which is src[5] = 105.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++) EXPECT_EQ(r[i * 5 + j], src[j * 3 + i]) << i << " " << j;
    // wc: source in lane 3, destination in lane 0, aligned.
    View S2{L(3, 0x2000), 1, 5, 1, 3, 2}, D2{0x3000, 1, 3, 1, 5, 2};
    std::vector<int16_t> s2(15);
    std::iota(s2.begin(), s2.end(), -7);
    store(S2, s2);
    // The roles of the lanes are reversed here: wc needs its result in lane 0. The INT16 patterns
    // are sent as FP16, and some, such as -7 = 0xfff9, are NaNs, so unchanged bits show that the
    // values are moved without arithmetic.
    tpu_bdc_wc_trans(D2.addr, S2.addr, &shape, DT_FP16);
    wait();
    const std::vector<int16_t> r2 = load<int16_t>(D2);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++) EXPECT_EQ(r2[i * 5 + j], s2[j * 3 + i]) << i << " " << j;
}

TEST_F(RqdqOps, Refusals) {
    const dim4 shape = {1, 1, 1, 1};
    // The expected text is the failing condition as it appears in the message, with macros
    // expanded, so a changed condition in the kernel function has to be repeated here. The calls
    // use a shape of all ones, leaving the data type as the reason for refusal.
    struct Gated {
        const char *func, *expr;
        std::function<void()> call;
    } gated[] = {
        {"tpu_bdc_int_requant", "((dst_dtype) >> 1) == INT8 || ((dst_dtype) >> 1) == INT16",
         [&] { tpu_bdc_int_requant(kDst, kSrc, &shape, 1, 0, 0, DT_INT32, DT_INT32, RM_DOWN); }},
        {"tpu_bdc_int_pc_requant",
         "src_dtype == DT_INT32 || src_dtype == DT_INT16 || src_dtype == DT_UINT16",
         [&] { tpu_bdc_int_pc_requant(kDst, kSrc, kQuant, &shape, DT_INT8, DT_INT8, RM_DOWN); }},
        {"tpu_bdc_fp32_requant",
         "src_dtype == DT_INT32 || src_dtype == DT_INT16 || src_dtype == DT_UINT16",
         [&] {
             tpu_bdc_fp32_requant(kDst, kSrc, &shape, 1.0f, 0.0f, DT_INT8, DT_FP32, RM_DOWN,
                                  RM_DOWN);
         }},
        {"tpu_bdc_fp32_pc_requant", "((dst_dtype) >> 1) == INT8 || ((dst_dtype) >> 1) == INT16",
         [&] {
             tpu_bdc_fp32_pc_requant(kDst, kSrc, kQuant, &shape, DT_FP16, DT_INT32, RM_DOWN,
                                     RM_DOWN);
         }},
        {"tpu_bdc_int_dequant",
         "dst_dtype == DT_INT32 || dst_dtype == DT_INT16 || dst_dtype == DT_UINT16",
         [&] { tpu_bdc_int_dequant(kDst, kSrc, &shape, 0, 1, 0, DT_UINT32, DT_INT8, RM_DOWN); }},
        {"tpu_bdc_int_pc_dequant", "((src_dtype) >> 1) == INT8 || ((src_dtype) >> 1) == INT16",
         [&] { tpu_bdc_int_pc_dequant(kDst, kSrc, kQuant, &shape, DT_INT32, DT_INT32, RM_DOWN); }},
        {"tpu_bdc_fp32_dequant", "((src_dtype) >> 1) == INT8 || ((src_dtype) >> 1) == INT16",
         [&] { tpu_bdc_fp32_dequant(kDst, kSrc, &shape, 0, 1.0f, DT_FP16, RM_DOWN); }},
        {"tpu_bdc_fp32_pc_dequant", "((src_dtype) >> 1) == INT8 || ((src_dtype) >> 1) == INT16",
         [&] { tpu_bdc_fp32_pc_dequant(kDst, kSrc, kQuant, &shape, DT_UINT32, RM_DOWN); }},
    };
    // QK_DEATH runs in a child process, so a refused call leaves this process and its node as they
    // were. Exit code 233 marks a refusal by the kernel interface's check, 255 one by an encoder.
    for (const Gated &g : gated)
        EXPECT_EXIT(QK_DEATH(g.call()), testing::ExitedWithCode(233),
                    request_re(g.func, g.expr))
            << g.func;
    // With the switch off the check is skipped and the encoder has the last word.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    tpu_bdc_int_requant(kDst, kSrc, &shape, 1, 0, 0, DT_INT32, DT_INT32, RM_DOWN);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_rqdq_gen_cmd",
                                   "atomic_rq_i32mode_gen_cmd", "[0-9]+",
                                   "R_prec == INT8 || R_prec == INT16", "none."));
    // Encoder refusals: num_iter 5, a source in another lane than the destination.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_fp32_tunable_div(0, 0x40, 0x80, &shape, nullptr, nullptr,
                                                  nullptr, 5)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd",
                                   "atomic_tensor_arithmetic_div_gen_cmd", "[0-9]+",
                                   "(iter == 1) || (iter == 2) || (iter == 3) || (iter == 4)",
                                   "none."));
    // The encoder compares the addresses shifted right by 18 bits, which is the lane number: the
    // result is in lane 4 and the source in lane 3.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_int_requant(L(4, 0), kSrc, &shape, 1, 0, 0, DT_INT8, DT_INT32,
                                             RM_DOWN)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_rqdq_gen_cmd",
                                   "atomic_rq_i32mode_gen_cmd", "[0-9]+",
                                   "A_addr >> 18 == R_addr >> 18", "none."));
    // The result is in lane 0 and the source in lane 2, a pair that satisfies the wc half of the
    // condition but not the cw half.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_cw_trans(0, L(2, 0), &shape, DT_INT8)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_cw_transpose_gen_cmd",
                                   "atomic_cw_transpose_gen_cmd", "[0-9]+",
                                   "(op == TRAN_C_W_TRANSPOSE && A_npu_idx == 0) || (op == "
                                   "TRAN_W_C_TRANSPOSE && Y_npu_idx == 0)",
                                   "none."));
}

}  // namespace

}  // namespace kernel_tpu_bdc_rqdq_test
