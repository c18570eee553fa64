// The batchnorm, int8 batchnorm-scale, scale and L2-normalise local kernels
// on the local-kernel road: the steps each issues and where they write,
// values against plain references, broadcasts, the printed lines and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ar_fields.h"
#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_norm.h"
#include "trans_bc_fields.h"

namespace host_local_layer_norm_local_test {

namespace {

using namespace qk_local_test;

// The refusal tests pass these paths to request_re together with a function name, a source line
// and an expression, so the expected text has to follow a kernel's assertion when it moves to
// another line.
const char *const kBnPath = "firmware_core/src/local_layer/nodechip_bnscale_fix8b_local";
const char *const kScalePath = "firmware_core/src/local_layer/nodechip_scale_local";
const char *const kL2Path = "firmware_core/src/local_layer/nodechip_normalize_local";

// Takes the result address field of a recorded command and cuts it to 32 bits, so that it compares
// directly with the addresses in the tables.
uint32_t dst_of(const Cmd &c) { return (uint32_t)c.f(AR_R_ADDR); }

// ---- float batchnorm --------------------------------------------------------------

constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x4000), kBuf = L(0, 0x8000);
constexpr local_addr_t kBias = L(0, 0xc000), kScale = L(0, 0xc100);
// 0x40000 is 1 << 18, the size of one lane's memory, so it lies just past the last offset in a
// lane. Passed as the buffer address, it makes the kernel run its steps in place in the output.
constexpr uint32_t kNoBuffer = 0x40000;

// 7 and 23 share no factor, so 23 consecutive entries take 23 different values from start to start
// + 22 x step, in mixed order. Step 0.75 from -8 gives -8 to 8.5: both signs occur, and neighbours
// differ, so a misplaced element shows up.
std::vector<float> ramp(size_t count, float step, float start) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = start + step * (float)((i * 7) % 23);
    return v;
}

// One row of kernel settings; the length of dsts is also the expected number of commands.
struct BnRow {
    int relu;
    // Counts only together with relu: 0 means no upper bound, and with relu 0 even a limit of 6
    // adds no step.
    float limit;
    uint32_t buffer;
    std::vector<uint32_t> dsts;  // where each step writes
};

// The steps are add bias, multiply by scale, then optionally ReLU and minimum. The last one must
// land in the output, so the parity of the count picks the first destination: four steps start in
// the buffer, three start in the output.
TEST_F(LocalRoad, BatchnormStepsAlternateBetweenBufferAndOutput) {
    const std::vector<BnRow> rows = {
        {1, 6.0f, kBuf, {kBuf, kOut, kBuf, kOut}},
        {1, 6.0f, kNoBuffer, {kOut, kOut, kOut, kOut}},
        {1, 0.0f, kBuf, {kOut, kBuf, kOut}},
        {0, 6.0f, kBuf, {kBuf, kOut}},
    };
    // 70 channels exceed the 64 lanes, so channels 64 to 69 wrap round to a second row in lanes 0
    // to 5.
    const dim4 shape = {2, 70, 3, 5}, pc = {1, 70, 1, 1};
    const std::vector<float> x = ramp(2 * 70 * 15, 0.75f, -8.0f);
    const std::vector<float> bias = ramp(70, 0.5f, -3.0f), scale = ramp(70, 0.25f, -1.5f);
    for (data_type_t dt : {DT_FP32, DT_FP16}) {
        for (const BnRow &r : rows) {
            Case c{{fp_input(kIn, shape, dt, x), fp_input(kBias, pc, dt, bias, true),
                    fp_input(kScale, pc, dt, scale, true)},
                   {output(kOut, shape, dt)}};
            // Declares the buffer range, up to the bias table, as memory the kernel may change; a
            // change elsewhere outside the output shows up in changed_outside.
            c.work = {{0x8000, 0xc000}};
            c.record = true;
            c.kernel = [=] {
                nodechip_batchnorm_layer_local_v2(kIn, kOut, kBias, kScale, 2, 70, r.limit, 3, 5,
                                                  r.relu, dt, r.buffer);
            };
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
            // Has to be an ASSERT: the loop below indexes cmds by the length of dsts.
            ASSERT_EQ(c.cmds.size(), r.dsts.size());
            for (size_t i = 0; i < r.dsts.size(); i++) EXPECT_EQ(dst_of(c.cmds[i]), r.dsts[i]) << i;
            for (int n = 0; n < 2; n++)
                for (int ch = 0; ch < 70; ch++)
                    for (int i = 0; i < 15; i++) {
                        const size_t at = (size_t)(n * 70 + ch) * 15 + i;
                        // Inputs and each intermediate result are rounded to dt, as the kernel
                        // works in that type step by step. Rounding only once at the end could
                        // give a different last bit in FP16.
                        float want = round_to(round_to(x[at], dt) + round_to(bias[ch], dt), dt);
                        // The scale step is a multiply-add with 0: -0 becomes +0.
                        want = round_to(want * round_to(scale[ch], dt), dt) + 0.0f;
                        if (r.relu) want = want > 0.0f ? want : 0.0f;  // ReLU gives +0
                        if (r.relu && r.limit > 0) want = std::min(want, r.limit);
                        // Compares bit patterns, because an ordinary float comparison treats -0
                        // and +0 as equal.
                        ASSERT_EQ(to_bits(fp_at(c.out(), at), dt), to_bits(want, dt))
                            << "at " << at << " relu " << r.relu << " limit " << r.limit;
                    }
        }
    }
}

// Uses the entry point that takes no buffer argument. No work range is declared, so an
// intermediate result written anywhere but the output would be counted in changed_outside.
TEST_F(LocalRoad, BatchnormWithoutBufferWritesOnlyTheOutput) {
    const dim4 shape = {1, 3, 2, 2}, pc = {1, 3, 1, 1};
    const std::vector<float> x = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12};
    Case c{{fp_input(kIn, shape, DT_FP32, x), fp_input(kBias, pc, DT_FP32, {1, 2, 3}, true),
            fp_input(kScale, pc, DT_FP32, {2, -1, 0.5f}, true)},
           {output(kOut, shape, DT_FP32)}};
    c.kernel = [=] {
        nodechip_batchnorm_layer_local(kIn, kOut, kBias, kScale, 1, 3, 10.0f, 2, 2, 1, DT_FP32);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // Channel 0 has bias 1 and scale 2: 1 gives (1 + 1) x 2 = 4, and -2 gives -2, which ReLU turns
    // into 0. Channel 1 has a negative scale, so its negative inputs survive: (-6 + 2) x -1 = 4.
    // The largest result is 8, so the limit of 10 clips nothing.
    const std::vector<float> want = {4, 0, 8, 0, 0, 4, 0, 6, 6, 0, 7, 0};
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(fp_at(c.out(), i), want[i]) << i;
}

// ---- int8 batchnorm-scale ---------------------------------------------------------------

constexpr local_addr_t kQIn = L(0, 0x0000), kQBuf = L(0, 0x1000), kQOut = L(0, 0x2000);
constexpr local_addr_t kQScale = L(0, 0x3000), kQBias = L(0, 0x3100), kQShift = L(0, 0x3200);
// Must equal the length of the three coefficient tables below, which hold one entry per channel.
constexpr int kQc = 5;
constexpr dim4 kQShape = {2, kQc, 2, 3}, kQPc = {1, kQc, 1, 1};

// 37 is odd, so the 60 entries are distinct bytes, starting -128, -91, -54. The unsigned rows
// reuse the same bytes, where -128 reads as 128.
std::vector<int8_t> q_input() {
    std::vector<int8_t> v(2 * kQc * 6);
    for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)((int)(i * 37 % 256) - 128);
    return v;
}
// Includes both ends of the int8 range. The widest products, 255 x -128 = -32640 and -128 x -128 =
// 16384, still fit in 16 bits.
const std::vector<int8_t> kQScales = {3, -5, 7, 127, -128};
// 32000 lies close to the int16 maximum, so the sum can saturate: unsigned byte 245 in channel 2
// gives 245 x 7 + 32000 = 33715, which is clipped to 32767.
const std::vector<int16_t> kQBiases = {100, -2000, 32000, -300, 5};
// Stored as negative numbers that stand for right shifts: -2 divides by 4, and 0 leaves the sum
// unshifted.
const std::vector<int8_t> kQShifts = {-2, -4, 0, -7, -1};

struct BnQRow {
    int version, relu, limit;
    data_type_t out;
    // Defaults to signed input, so that only the rows with unsigned input have to name it.
    int input_sign = 1;
};

// Builds one run for a row. shift_coeff goes both to the shift table's input and to the kernel,
// since the layout in memory and the flag must agree. The kernel captures the row by copy because
// it is run after this function has returned.
Case bnscale_case(const BnQRow &r, bool shift_coeff) {
    Case c{{input(kQIn, kQShape, r.input_sign ? DT_INT8 : DT_UINT8, q_input()), input(kQScale, kQPc, DT_INT8, kQScales),
            input(kQBias, kQPc, DT_INT16, kQBiases),
            input(kQShift, kQPc, DT_INT8, kQShifts, shift_coeff)},
           {output(kQOut, kQShape, r.out)}};
    c.work = {{0x1000, 0x2000}};
    c.record = true;
    c.kernel = [=] {
        nodechip_bnscale_fix8b_local_forward(kQIn, kQBuf, kQScale, kQBias, kQShift, kQOut,
                                             &kQShape, r.input_sign, 1, 1, r.relu, r.limit, 0, 0,
                                             shift_coeff, RM_HALF_UP, r.version);
    };
    return c;
}

TEST_F(LocalRoad, BnscaleMatchesSixteenBitSteps) {
    const std::vector<BnQRow> rows = {
        {0, 0, 0, DT_INT8}, {0, 1, 0, DT_UINT8}, {0, 1, 100, DT_UINT8},
        {10, 0, 0, DT_INT8}, {10, 1, 0, DT_UINT8}, {10, 1, 60, DT_UINT8},
        {0, 1, 0, DT_UINT8, 0},  // unsigned input: still DT_UINT8 after ReLU
        {0, 0, 0, DT_INT8, 0},   // signed scale and bias: a signed sum
    };
    const std::vector<int8_t> x = q_input();
    for (const BnQRow &r : rows) {
        // Version 10 accepts only shift_coeff = 1, as the first row of BnscaleRefusals shows, so
        // the flag is derived from the version.
        Case c = bnscale_case(r, r.version == 10);
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        if (r.version == 10 && !r.relu) {
            // One multiply into the buffer, one per-channel-shift add into the output.
            ASSERT_EQ(c.cmds.size(), 2u);
            EXPECT_EQ(dst_of(c.cmds[0]), kQBuf);
            EXPECT_EQ(dst_of(c.cmds[1]), kQOut);
        }
        for (int n = 0; n < 2; n++)
            for (int ch = 0; ch < kQc; ch++)
                for (int i = 0; i < 6; i++) {
                    const size_t at = (size_t)(n * kQc + ch) * 6 + i;
                    // The input bytes are the same in both cases; only the reading differs, so -11
                    // becomes 245 for unsigned input.
                    const int64_t xv = r.input_sign ? (int64_t)x[at] : (int64_t)(uint8_t)x[at];
                    const int64_t prod = sat(xv * kQScales[ch], DT_INT16);
                    // The order matters from here on: saturate the sum to 16 bits, apply ReLU,
                    // shift with rounding, saturate to the output type, then apply the limit. For
                    // x = -128 in channel 0: -384 + 100 = -284, shifted by 2 gives -71, or 0 with
                    // ReLU.
                    int64_t v = sat(prod + kQBiases[ch], DT_INT16);
                    if (r.relu) v = std::max<int64_t>(v, 0);
                    v = half_up(v, -kQShifts[ch]);
                    v = sat(v, r.out);
                    // The limit is in output units, after the shift, and 0 means no limit.
                    if (r.limit > 0) v = std::min<int64_t>(v, r.limit);
                    // The output is held as raw bytes, so a signed result needs reinterpreting
                    // before it is widened: byte 185 is -71.
                    const int64_t got = r.out == DT_INT8 ? (int64_t)(int8_t)c.out().bytes[at]
                                                         : (int64_t)c.out().bytes[at];
                    ASSERT_EQ(got, v) << "version " << r.version << " relu " << r.relu
                                      << " at " << at;
                }
    }
}

struct BnQDeath {
    int version, shift_coeff;
    local_addr_t input;
    const char *line, *expr;
};

// Three separate checks: version 10 without shift coefficients, a version the kernel does not
// support, and an input address that starts in lane 3 instead of lane 0.
TEST_F(LocalRoad, BnscaleRefusals) {
    const std::vector<BnQDeath> rows = {
        {10, 0, kQIn, "144", "is_shift_coeff == 1"},
        {5, 1, kQIn, "224", "0 && \"NOT support this version scale!\""},
        {0, 0, L(3, 0), "30", "start_idx == 0"},
    };
    for (const BnQDeath &r : rows) {
        // Needs no tensors, because the kernel is expected to stop at its assertion.
        Case c;
        c.kernel = [=] {
            nodechip_bnscale_fix8b_local_forward(r.input, kQBuf, kQScale, kQBias, kQShift, kQOut,
                                                 &kQShape, 1, 1, 1, 0, 0, 0, 0, r.shift_coeff,
                                                 RM_HALF_UP, r.version);
        };
        // EXPECT_EXIT evaluates run(c) in a child process, so the exit with code 233 ends the
        // child and the loop goes on to the next row.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kBnPath, "nodechip_bnscale_fix8b_local_forward", r.line,
                                        r.expr)
                        .substr(1))
            << r.line;
    }
}

// ---- scale ----------------------------------------------------------------------------------

constexpr local_addr_t kSIn = L(0, 0x0000), kSOut = L(0, 0x1000), kSScale = L(0, 0x2000);
constexpr local_addr_t kSBias = L(0, 0x2100);

// The single values lie in lane 0 only, while the 100 channels occupy all 64 lanes. The kernel
// therefore first copies scale and bias to the other lanes, and then reads each copy repeatedly.
TEST_F(LocalRoad, ScaleOfOneValueIsBroadcastToAllLanesAndReadWithZeroStrides) {
    const dim4 shape = {2, 100, 4, 4}, one = {1, 1, 1, 1};
    const std::vector<float> x = ramp(2 * 100 * 16, 0.5f, -5.0f);
    Case c{{fp_input(kSIn, shape, DT_FP32, x), fp_input(kSScale, one, DT_FP32, {-1.5f}),
            fp_input(kSBias, one, DT_FP32, {0.25f})},
           {output(kSOut, shape, DT_FP32)}};
    c.work = {{0x2000, 0x2200}};  // the lane copies of scale and bias
    c.record = true;
    c.kernel = [=] {
        nodechip_scale_local_forward(kSIn, kSScale, kSBias, kSOut, &shape, &one, 4.0f, 1, 1, 0,
                                     0, DT_FP32);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // Broadcast, multiply, broadcast, add, ReLU, minimum.
    ASSERT_EQ(c.cmds.size(), 6u);
    EXPECT_EQ(c.cmds[0].f(BD_FUNC_F), (uint64_t)BD_TRANS_BC);
    // The copy count follows the lanes, not the 100 channels: one value per lane serves each
    // channel stored there.
    EXPECT_EQ(c.cmds[0].f(TBC_C), 64u);
    // Zero strides keep the operand address fixed, so one element is read for the whole tile.
    const dim4 bs = c.cmds[1].strides(AR_B_STRIDES);
    EXPECT_EQ(bs.n, 0);
    EXPECT_EQ(bs.c, 0);
    EXPECT_EQ(bs.h, 0);
    EXPECT_EQ(bs.w, 0);
    for (size_t i = 0; i < x.size(); i++) {
        // Exact comparison works because these values are small multiples of 0.25. For x = -5: 7.5
        // + 0.25 = 7.75, cut to 4; for x = 1: -1.25, raised to 0.
        const float want = std::min(std::max(x[i] * -1.5f + 0.25f, 0.0f), 4.0f);
        ASSERT_EQ(fp_at(c.out(), i), want) << i;
    }
}

// A channel count of -1 in the scale shape tells the kernel that the lanes are already filled. The
// lanes hold differing values, so an unwanted broadcast would overwrite them and spoil the
// products, besides adding a second command.
TEST_F(LocalRoad, ScaleAlreadyInEveryLaneIsNotBroadcast) {
    const dim4 shape = {1, 100, 2, 2}, filled = {1, 64, 1, 1}, arg = {1, -1, 1, 1};
    const std::vector<float> x = ramp(100 * 4, 0.5f, -5.0f);
    std::vector<float> per_lane(64);
    for (int i = 0; i < 64; i++) per_lane[i] = 0.5f * (float)(i % 9) - 2.0f;
    Case c{{fp_input(kSIn, shape, DT_FP32, x), fp_input(kSScale, filled, DT_FP32, per_lane)},
           {output(kSOut, shape, DT_FP32)}};
    c.record = true;
    c.kernel = [=] {
        nodechip_scale_local_forward(kSIn, kSScale, 0, kSOut, &shape, &arg, 0.0f, 0, 0, 0, 0,
                                     DT_FP32);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 1u);
    // Channel ch lives in lane ch % 64, so channel 64 uses lane 0's value again.
    for (int ch = 0; ch < 100; ch++)
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(fp_at(c.out(), ch * 4 + i), x[ch * 4 + i] * per_lane[ch % 64]) << ch;
}

TEST_F(LocalRoad, CompactScaleFoldsItsBatchesIntoW) {
    // h x n = 65536 exceeds the 16-bit field, w x n = 2 fits: the copy is
    // (1, c, 32768, 2). In place, so that the tile and the scale fill one lane.
    const dim4 shape = {2, 3, 32768, 1}, sshape = {2, 1, 32768, 1};
    // Per lane the tile takes 2 x 32768 x 2 bytes = 0x20000, so the scale starts right behind it
    // and its copy ends at 0x40000, the end of the lane.
    const local_addr_t x_at = L(0, 0), s_at = L(0, 0x20000);
    std::vector<float> x(2 * 3 * 32768), s(2 * 32768);
    // The remainder is cast to int before the subtraction, as an unsigned one would wrap instead
    // of going negative.
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i % 13) - 6);
    for (size_t i = 0; i < s.size(); i++) s[i] = 0.5f * (float)((int)(i % 7) - 3);
    Case c{{fp_input(x_at, shape, DT_FP16, x), fp_input(s_at, sshape, DT_FP16, s, true)},
           {output(x_at, shape, DT_FP16)}};
    c.record = true;
    c.kernel = [=] {
        nodechip_scale_local_forward(x_at, s_at, 0, x_at, &shape, &sshape, 0.0f, 0, 0, 1, 0,
                                     DT_FP16);
    };
    ASSERT_TRUE(run(c));
    // One broadcast and one multiply. changed_outside is not checked here, because the broadcast
    // writes scale copies into further lanes and no work range is declared.
    ASSERT_EQ(c.cmds.size(), 2u);
    EXPECT_EQ(c.cmds[0].f(BD_FUNC_F), (uint64_t)BD_TRANS_BC);
    EXPECT_EQ(c.cmds[0].f(TBC_N), 1u);
    EXPECT_EQ(c.cmds[0].f(TBC_C), 3u);
    EXPECT_EQ(c.cmds[0].f(TBC_H), 32768u);
    EXPECT_EQ(c.cmds[0].f(TBC_W), 2u);
    for (int n = 0; n < 2; n++)
        for (int ch = 0; ch < 3; ch++)
            for (int h = 0; h < 32768; h += 97) {
                const size_t at = ((size_t)n * 3 + ch) * 32768 + h;
                // The scale has a single channel, so its index uses only n and h, and the three
                // channels of a batch share the value.
                ASSERT_EQ(fp_at(c.out(), at), round_to(x[at] * s[n * 32768 + h], DT_FP16)) << at;
            }
}

// Both ways of folding overflow the 16-bit size field: h x n and w x n are each 2 x 40000 = 80000.
TEST_F(LocalRoad, CompactScaleThatFoldsNowhereIsRefused) {
    const dim4 shape = {40000, 3, 2, 2}, sshape = {40000, 1, 2, 2};
    Case c;
    c.kernel = [=] {
        nodechip_scale_local_forward(kSIn, kSScale, 0, kSOut, &shape, &sshape, 0.0f, 0, 0, 1, 0,
                                     DT_FP32);
    };
    // The error line is printed ahead of the assertion text, so the expected pattern joins the
    // two; substr(1) drops the first character of the second part.
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] May broadcast data that are out of tensor bounds.") +
                    qk_test::request_re(kScalePath, "tpu_local_c_broadcast", "22", "0").substr(1));
}

// ---- L2 normalise ------------------------------------------------------------------------

constexpr local_addr_t kLIn = L(0, 0x0000), kLOut = L(0, 0x2000), kLScale = L(0, 0x4000);
constexpr local_addr_t kLBuf = L(0, 0x6000);

// The "[DBG] " lines of captured output (the road prints lines of its own).
std::string dbg_lines(const std::string &out) {
    // Walks the text line by line. A kept line retains its newline, and a last line without one
    // ends at out.size(). Since end is always beyond at, the loop terminates, and empty input
    // gives an empty string.
    std::string keep;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 6, "[DBG] ") == 0) keep += out.substr(at, end - at);
        at = end;
    }
    return keep;
}

// Builds one normalise run. With shared set, the kernel multiplies by sc; otherwise it uses the
// per-channel table at kLScale. The arguments are captured by copy, because the kernel runs after
// this function has returned.
Case l2_case(const dim4 &s, const std::vector<float> &x, const std::vector<float> &scale,
             int across, int shared, float eps, float sc, int relu) {
    const dim4 pc = {1, s.c, 1, 1};
    Case c{{fp_input(kLIn, s, DT_FP32, x), fp_input(kLScale, pc, DT_FP32, scale, true)},
           {output(kLOut, s, DT_FP32)}};
    c.work = {{0x6000, 0x8000}};
    c.kernel = [=] {
        nodechip_normalize_forward_local(kLIn, kLOut, kLScale, kLBuf, across, shared, eps, sc,
                                         s.n, s.c, s.h, s.w, relu);
    };
    return c;
}

// With one channel and across = 0 the sum is just x squared, so results are near +1 or -1. The
// larger eps keeps small inputs visibly away from that: 0.07 gives about 0.91.
TEST_F(LocalRoad, L2NormaliseOfOneChannel) {
    const dim4 s = {2, 1, 3, 5};
    const std::vector<float> x = ramp(30, 0.37f, -4.0f);
    Case c = l2_case(s, x, {1.0f}, 0, 0, 1e-3f, 1.0f, 0);
    // The kernel prints debug lines; they are captured here and discarded after the run.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(c));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    for (size_t i = 0; i < x.size(); i++) {
        const double want = x[i] / std::sqrt((double)x[i] * x[i] + 1e-3);
        // The relative part allows a few FP32 rounding steps; 1e-30 keeps the tolerance above zero
        // when the expected value is 0.
        EXPECT_NEAR(fp_at(c.out(), i), want, std::fabs(want) * 4e-7 + 1e-30) << i;
    }
}

TEST_F(LocalRoad, L2NormaliseAcrossPositionsPerBatchWithSharedScale) {
    const dim4 s = {2, 70, 1, 5};
    const std::vector<float> x = ramp(2 * 70 * 5, 0.25f, -2.5f);
    // channel_shared ignores the per-channel scale (zeros here).
    Case c = l2_case(s, x, std::vector<float>(70, 0.0f), 1, 1, 1e-6f, 2.0f, 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(c));
    const std::string out = dbg_lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // Each length is half the one before, rounded up. The group is expected twice because the two
    // batches are reduced separately.
    const std::string lens = "[DBG] reduce_len=5\n[DBG] reduce_len=3\n[DBG] reduce_len=2\n";
    // Also fixes the order: normalise, reduce per batch, then scale. tensor_scale has the same
    // address for input and output, so scaling runs in place on the normalised result.
    EXPECT_EQ(out,
              "[DBG] tensor_normalize: bottom_lo = 0x00000000, top_lo = 0x00002000, n=2, c=70, "
              "h=1, w=5, across_spatial=1, eps=1e-06\n" +
                  lens + lens +
                  "[DBG] tensor_scale: bottom_lo = 0x00002000, top_lo = 0x00002000, scale_lo = "
                  "0x00004000, n=2, c=70, h=1, w=5, channel_shared=1, scale=2, relu=1\n");
    for (int n = 0; n < 2; n++) {
        double sum = 0;
        // With across = 1 the sum covers a whole batch: 70 channels x 5 positions = 350 values.
        for (int i = 0; i < 350; i++) sum += (double)x[n * 350 + i] * x[n * 350 + i];
        const double inv = 1.0 / std::sqrt(sum + 1e-6);
        for (int i = 0; i < 350; i++) {
            const double want = std::max(0.0, x[n * 350 + i] * inv * 2.0);
            EXPECT_NEAR(fp_at(c.out(), n * 350 + i), want, std::fabs(want) * 2e-6 + 1e-30)
                << n << " " << i;
        }
    }
}

TEST_F(LocalRoad, L2NormaliseWithPerChannelScale) {
    const dim4 s = {1, 3, 2, 2};
    const std::vector<float> x = ramp(12, 0.5f, -3.0f), scale = {2.0f, -1.0f, 0.5f};
    // The common factor 7 must have no effect here, since shared is 0 and the table supplies the
    // factors.
    Case c = l2_case(s, x, scale, 0, 0, 1e-6f, 7.0f, 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(c));
    testing::internal::GetCapturedStdout();
    for (int ch = 0; ch < 3; ch++)
        for (int i = 0; i < 4; i++) {
            // With across = 0 the sum runs over the three channels at one position; starting at
            // eps adds it exactly once.
            double sum = 1e-6;
            for (int k = 0; k < 3; k++) sum += (double)x[k * 4 + i] * x[k * 4 + i];
            const double want = x[ch * 4 + i] / std::sqrt(sum) * scale[ch];
            EXPECT_NEAR(fp_at(c.out(), ch * 4 + i), want, std::fabs(want) * 2e-6 + 1e-30);
        }
}

TEST_F(LocalRoad, L2NormaliseRefusesABufferPastLocalMemory) {
    const dim4 s = {1, 3, 2, 2};
    Case c;
    c.kernel = [=] {
        // 64u << 18 is 64 lanes x 0x40000 bytes, the first address past local memory, and so the
        // smallest value the strict comparison refuses.
        nodechip_normalize_forward_local(kLIn, kLOut, kLScale, 64u << 18, 0, 1, 1e-6f, 1.0f, s.n,
                                         s.c, s.h, s.w, 0);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kL2Path, "tensor_normalize", "122",
                                    "imm_buffer_lo < ((1<<18) * (1<<(6)))")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_norm_local_test
