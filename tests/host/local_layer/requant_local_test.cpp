// The integer requantisation kernels on the local-kernel road: the three
// modes, scalar and per channel, against plain references of their steps;
// the commands mode 0 issues; the input zero-point form; the output-type
// refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_requant.h"

namespace host_local_layer_requant_local_test {

namespace {

using namespace qk_local_test;

// Input, output, parameters and work area start 0x4000 bytes apart in lane 0. The largest tensors
// here, (2, 100, 3, 5) in DT_INT32, need two channel rows of 64 bytes per batch in a lane, 256
// bytes in all, so no tensor reaches the next range.
constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x4000), kP = L(0, 0x8000);
constexpr local_addr_t kWork = L(0, 0xc000);
// End of the work range that the cases declare in c.work. The changed_outside checks are about
// bytes that change beyond that range and the listed output tensors.
constexpr uint32_t kWorkEnd = 0x10000;

// x / 2^s with the rounding mode (x << -s for s <= 0).
int64_t round_shift(int64_t x, int s, round_mode_t rm) {
    // Multiplying is well defined for a negative x, which a left shift need not be. A shift of 0
    // also ends here and returns x, so below this line d is at least 2 and half at least 1.
    if (s <= 0) return x * ((int64_t)1 << -s);
    const int64_t d = (int64_t)1 << s;
    // C++ division truncates towards zero, so the negative branch forms the floor by hand, which
    // keeps rem in 0 to d - 1. For x = -7 and s = 1, fl is -4 and rem is 1, a tie: RM_HALF_UP
    // gives -3, while RM_HALF_TO_EVEN and RM_DOWN give -4.
    const int64_t fl = x >= 0 ? x / d : -((-x + d - 1) / d);  // floor
    const int64_t rem = x - fl * d, half = d / 2;
    switch (rm) {
    case RM_HALF_UP: return rem >= half ? fl + 1 : fl;
    case RM_HALF_AWAY_FROM_ZERO: return half_away(x, s);
    case RM_HALF_TO_EVEN: return rem > half || (rem == half && (fl & 1)) ? fl + 1 : fl;
    case RM_DOWN: return fl;
    // A mode without a case marks the test as failed but still returns the floor, so the caller
    // gets a value and carries on.
    default: ADD_FAILURE() << "no reference for mode " << rm; return fl;
    }
}
int64_t sat32(int64_t v) { return sat(v, INT32_MIN, INT32_MAX); }
// (x x m) >> 31 rounded half up, saturated to 32 bits: the multiply step.
int64_t mul31(int64_t x, int64_t m) { return sat32(round_shift(x * m, 31, RM_HALF_UP)); }

// Per-channel records (multiplier, shift, offset) 16 words apart, in a
// (1, 128, 1, 16) DT_INT32 tensor: channel k in lane k % 64, row k / 64.
struct Records {
    std::vector<int32_t> m, sh, off;
    // Holds all 128 records even when fewer channels are filled; the rest stay 0. The constructor
    // indexes it by channel, so c must not exceed 128.
    std::vector<int32_t> words = std::vector<int32_t>(128 * 16, 0);
    // Shifts from bias - 8 to bias + 3.
    Records(int c, int seed, int bias = 0) : m(c), sh(c), off(c) {
        // With bias 0 and seed 5, channel 1 gets multiplier 0x40000000 + 39595, shift 5 - 8 = -3
        // and offset 18 - 30 = -12. The multipliers lie from 0x40000000 up to below 0x7fffffff, a
        // factor from one half to just under 1 after the right shift by 31, and the offsets lie
        // within -30 to 30.
        for (int k = 0; k < c; k++) {
            m[k] = (int32_t)(0x40000000 + (k * seed * 7919) % 0x3fffffff);
            sh[k] = (k * seed) % 12 - 8 + bias;
            off[k] = (k * 13 + seed) % 61 - 30;
            words[k * 16 + 0] = m[k];
            words[k * 16 + 1] = sh[k];
            words[k * 16 + 2] = off[k];
        }
    }
    // The kernel's copy comes from words alone, while the references read m, sh and off. A test
    // that changes a parameter must therefore write it in both places before calling this.
    Tensor tensor() const { return input(kP, {1, 128, 1, 16}, DT_INT32, words); }
};

std::vector<int32_t> values(size_t count, int seed, int span) {
    std::vector<int32_t> v(count);
    // The 64-bit product matters: element 2999 with seed 7 reaches about 2.2 billion, past
    // INT32_MAX. The results are repeatable and lie in -span to span; values(16, 3, 100) starts
    // with 17 - 100 = -83 and 314204 % 201 - 100 = -59.
    for (size_t i = 0; i < count; i++)
        v[i] = (int32_t)(((int64_t)i * seed * 104729 + 17) % (2 * span + 1) - span);
    return v;
}

int64_t out_of(const Tensor &t, size_t i) {
    // Each element is widened with the signedness of its own type, so a DT_UINT32 result above
    // INT32_MAX compares as a positive number. A type without a case is read as signed 32-bit.
    switch (t.dtype) {
    case DT_INT8: return t.as<int8_t>()[i];
    case DT_UINT8: return t.as<uint8_t>()[i];
    case DT_INT16: return t.as<int16_t>()[i];
    case DT_UINT16: return t.as<uint16_t>()[i];
    case DT_UINT32: return t.as<uint32_t>()[i];
    default: return t.as<int32_t>()[i];
    }
}

// The offset the requantise instruction gets in mode 0 / 1: read as the
// output type, widened to 16 bits.
int64_t offset16(int32_t off, data_type_t out) {
    // An offset of 300 becomes 44 for DT_INT8, and -7 becomes 249 for DT_UINT8. DT_INT32 would
    // take the 16-bit default, but ref_requant returns before calling this for that type.
    switch (out) {
    case DT_INT8: return (int8_t)off;
    case DT_UINT8: return (uint8_t)off;
    case DT_UINT16: return (uint16_t)off;
    default: return (int16_t)off;
    }
}

// The Part's steps, per element, for one channel's parameters.
int64_t ref_requant(int mode, bool pc, int64_t x, int64_t m, int sh, int32_t off,
                    data_type_t out, round_mode_t rm) {
    // Mode 2 has no separate right shift by 31: the full 64-bit product is shifted and rounded
    // once. With m = 0x6b000000, shift -36 and offset 11, x = 1000 gives 26.12, rounded to 26, and
    // then 37.
    if (mode == 2) {
        // The instruction reads its 16-bit offset with the output's sign.
        const int64_t o = (out == DT_UINT8 || out == DT_UINT16) ? (uint16_t)off : (int16_t)off;
        // For an unsigned output an offset of -12 reads as 65524. In the per-channel DT_UINT8 case
        // the shifted products stay within about 12000 of zero, so a channel with such an offset
        // comes out as 255 throughout.
        return sat(sat32(round_shift(x * m, -sh, rm)) + o, out);
    }
    if (mode == 0) {
        // A positive shift acts before the multiply and a negative one after it, so a shift never
        // acts twice. The shifted input is not clamped here; that is enough while the inputs stay
        // within 2^20 and left shifts within 3, far below 32 bits.
        int64_t y = mul31(sh > 0 ? x * ((int64_t)1 << sh) : x, m);
        // The three returns differ in how the offset enters. Per channel, the full 32-bit offset
        // is added and one clamp to the output type follows. Scalar DT_INT32 clamps the sum to 32
        // bits. The narrower scalar outputs clamp to 32 bits first and then add the offset as
        // offset16 reads it.
        if (pc) return sat(round_shift(y, -std::min(sh, 0), rm) + off, out);
        if (out == DT_INT32) return sat32((sh < 0 ? round_shift(y, -sh, rm) : y) + off);
        return sat(sat32(round_shift(y, -std::min(sh, 0), rm)) + offset16(off, out), out);
    }
    // Mode 1 multiplies first whatever the sign of the shift. Per channel and for DT_INT32 a
    // positive shift then scales up, so shift 2 multiplies by 4. In the narrower scalar forms
    // std::min turns a positive shift into 0, as in the DT_UINT16 case with shift 3.
    const int64_t y = mul31(x, m);
    if (pc) return sat(round_shift(y, -sh, rm) + off, out);
    if (out == DT_INT32) return sat32(round_shift(y, -sh, rm) + off);
    return sat(sat32(round_shift(y, -std::min(sh, 0), rm)) + offset16(off, out), out);
}

using RequantInt = LocalRoad;

TEST_F(RequantInt, Mode0ScalarToInt8SaturatesAfterTheOffset) {
    const dim4 s = {1, 1, 1, 1};
    Case c{{input(kIn, s, DT_INT32, std::vector<int32_t>{1000})}, {output(kOut, s, DT_INT8)}};
    c.work = {{0xc000, kWorkEnd}};
    c.kernel = [&] {
        // The parameter address is 0 because the scalar form takes multiplier, shift and offset as
        // arguments. A multiplier of 1 << 30 is one half after the right shift by 31, which is how
        // 1000 becomes 500 before the shift of -1 halves it again.
        nodechip_requant_int_local(kIn, kOut, 0, kWork, 1, 1, 1, 1, false, 1 << 30, -1, 3,
                                   DT_INT32, DT_INT8, 0, RM_HALF_AWAY_FROM_ZERO);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    EXPECT_EQ(c.out().as<int8_t>()[0], 127);  // 500, 250, 253 saturated
}

// Which commands mode 0 issues, by output type and sign of the shift.
TEST_F(RequantInt, Mode0Commands) {
    struct cmd_case {
        signed char shift;
        data_type_t out;
        std::vector<std::pair<int, int>> cmds;  // (bd_func, eu_type) in order
    };
    // An eu_type of -1 means the type is not compared; for that command the loop below checks the
    // function field only.
    const std::pair<int, int> shift{BD_AR, AR_ARITH_SHIFT}, mul{BD_AR, AR_MUL_SATU},
        add{BD_AR, AR_ADD_SATU}, rq{BD_RQDQ, -1};
    // For DT_INT8 the requantise command also covers the right shift, so a separate shift appears
    // only when the shift is positive. DT_INT32 uses separate commands: the shift comes before the
    // multiply when positive, after it when negative, and is absent at 0.
    const cmd_case cases[] = {
        {2, DT_INT8, {shift, mul, rq}},
        {-3, DT_INT8, {mul, rq}},
        {2, DT_INT32, {shift, mul, add}},
        {-3, DT_INT32, {mul, shift, add}},
        {0, DT_INT32, {mul, add}},
    };
    const dim4 s = {2, 3, 2, 5};
    // Inputs reach 2^20 in size, so DT_INT8 results run into the clamp, while DT_INT32 results
    // stay below about 3 million and are compared in full.
    const std::vector<int32_t> x = values(60, 3, 1 << 20);
    for (const cmd_case &k : cases) {
        Case c{{input(kIn, s, DT_INT32, x)}, {output(kOut, s, k.out)}};
        c.work = {{0xc000, kWorkEnd}};
        c.record = true;
        c.kernel = [&] {
            nodechip_requant_int_local(kIn, kOut, 0, kWork, 2, 3, 2, 5, false, 0x5a000000,
                                       k.shift, -7, DT_INT32, k.out, 0, RM_HALF_AWAY_FROM_ZERO);
        };
        ASSERT_TRUE(run(c));
        // Asserting the count first keeps the loop below from indexing past the end of c.cmds when
        // a command is missing.
        ASSERT_EQ(c.cmds.size(), k.cmds.size()) << (int)k.shift << " " << k.out;
        for (size_t i = 0; i < k.cmds.size(); i++) {
            EXPECT_EQ(c.cmds[i].f(BD_FUNC_F), (uint64_t)k.cmds[i].first) << i;
            if (k.cmds[i].second >= 0) {
                EXPECT_EQ(c.cmds[i].f(BD_EU_TYPE), (uint64_t)k.cmds[i].second) << i;
            }
        }
        for (size_t i = 0; i < x.size(); i++)
            ASSERT_EQ(out_of(c.out(), i), ref_requant(0, false, x[i], 0x5a000000, k.shift, -7,
                                                      k.out, RM_HALF_AWAY_FROM_ZERO))
                << (int)k.shift << " at " << i;
    }
}

// Every mode, scalar and per channel over 100 channels, against the steps.
TEST_F(RequantInt, ModesAgainstTheReference) {
    struct mode_case {
        int mode;
        bool pc;
        data_type_t out;
        signed char shift;
        round_mode_t rm;
    };
    const mode_case cases[] = {
        {0, false, DT_INT16, -5, RM_HALF_UP},       {0, false, DT_UINT8, 0, RM_HALF_TO_EVEN},
        {0, true, DT_INT8, 0, RM_HALF_AWAY_FROM_ZERO}, {0, true, DT_UINT32, 0, RM_HALF_UP},
        {0, true, DT_INT32, 0, RM_DOWN},            {1, false, DT_INT8, -4, RM_HALF_UP},
        {1, false, DT_INT32, -6, RM_HALF_AWAY_FROM_ZERO}, {1, false, DT_INT32, 2, RM_HALF_UP},
        {1, false, DT_UINT16, 3, RM_HALF_TO_EVEN},  {1, true, DT_INT8, 0, RM_HALF_UP},
        {1, true, DT_UINT16, 0, RM_HALF_AWAY_FROM_ZERO}, {2, false, DT_INT8, -36, RM_HALF_UP},
        {2, false, DT_INT16, -31, RM_HALF_TO_EVEN}, {2, true, DT_INT8, 0, RM_HALF_AWAY_FROM_ZERO},
        {2, true, DT_UINT8, 0, RM_HALF_UP},
    };
    // With 100 channels on 64 lanes, channels 64 to 99 sit in a second row, both in the data and
    // in the parameter records.
    const int n = 2, C = 100, h = 3, w = 5;
    const dim4 s = {n, C, h, w};
    const std::vector<int32_t> x = values((size_t)n * C * h * w, 7, 3000);
    // Mode 2 multiplies without the right shift by 31: its shifts take it.
    const Records rec_shift31(C, 5), rec_raw(C, 5, -32);
    const int32_t m = 0x6b000000, off = 11;
    for (const mode_case &k : cases) {
        // The shifts in rec_raw run from -40 to -29, those in rec_shift31 from -8 to 3.
        const Records &rec = k.mode == 2 ? rec_raw : rec_shift31;
        Case c{{input(kIn, s, DT_INT32, x), rec.tensor()}, {output(kOut, s, k.out)}};
        c.work = {{0xc000, kWorkEnd}};
        c.kernel = [&] {
            // The scalar multiplier, shift and offset are passed in the per-channel cases too.
            // There the expected values come from the records, so a kernel that took the scalars
            // instead would fail.
            nodechip_requant_int_local(kIn, kOut, kP, kWork, n, C, h, w, k.pc, m, k.shift, off,
                                       DT_INT32, k.out, k.mode, k.rm);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        std::set<int64_t> seen;
        for (size_t i = 0; i < x.size(); i++) {
            // The modulo removes the batch: element 1515 is at channel position 101, which is
            // channel 1 of the second batch.
            const int ch = (int)(i / (h * w)) % C;
            seen.insert(out_of(c.out(), i));
            const int64_t want =
                k.pc ? ref_requant(k.mode, true, x[i], rec.m[ch], rec.sh[ch], rec.off[ch], k.out,
                                   k.rm)
                     : ref_requant(k.mode, false, x[i], m, k.shift, off, k.out, k.rm);
            ASSERT_EQ(out_of(c.out(), i), want)
                << "mode " << k.mode << " pc " << k.pc << " out " << k.out << " at " << i;
        }
        // Requires more than 40 distinct outputs, so a case cannot pass merely because kernel and
        // reference both saturate nearly everywhere.
        EXPECT_GT(seen.size(), 40u) << "mode " << k.mode << " pc " << k.pc << " out " << k.out;
    }
}

TEST_F(RequantInt, OtherModeIssuesNothing) {
    const dim4 s = {1, 4, 1, 4};
    // No output tensor and no work range are listed, so a write to kOut or kWork would count as a
    // change outside.
    Case c{{input(kIn, s, DT_INT32, values(16, 3, 100))}, {}};
    c.kernel = [&] {
        nodechip_requant_int_local(kIn, kOut, 0, kWork, 1, 4, 1, 4, false, 1, 0, 0, DT_INT32,
                                   DT_INT8, 3, RM_HALF_UP);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
}

// DT_UINT32 output is refused by the scalar forms of modes 0 and 1; the
// per-channel forms accept it and refuse a float output.
TEST_F(RequantInt, OutputTypeRefusals) {
    // line and expr must match what the failed check prints, so moving or rewording one of these
    // checks in the kernel means changing its row here.
    struct refusal {
        int mode;
        bool pc;
        data_type_t out;
        int line;
        const char *expr;
    };
    const refusal cases[] = {
        {0, false, DT_UINT32, 57,
         "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_UINT16 || top_dtype "
         "== DT_INT8 || top_dtype == DT_UINT8 || top_dtype == DT_INT4 || top_dtype == DT_UINT4"},
        {0, true, DT_FP32, 134,
         "top_dtype == DT_INT32 || top_dtype == DT_UINT32 || top_dtype == DT_INT16 || top_dtype "
         "== DT_UINT16 || top_dtype == DT_INT8 || top_dtype == DT_UINT8 || top_dtype == DT_INT4 "
         "|| top_dtype == DT_UINT4"},
        {1, false, DT_UINT32, 218,
         "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_UINT16 || top_dtype "
         "== DT_INT4 || top_dtype == DT_UINT4 || top_dtype == DT_INT8 || top_dtype == DT_UINT8"},
        {1, true, DT_FP32, 263,
         "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_INT8 || top_dtype == "
         "DT_INT4 || top_dtype == DT_UINT4 || top_dtype == DT_UINT32 || top_dtype == DT_UINT16 || "
         "top_dtype == DT_UINT8"},
    };
    for (const refusal &k : cases) {
        const dim4 s = {1, 2, 1, 4};
        Case c{{input(kIn, s, DT_INT32, values(8, 3, 100))}, {}};
        c.kernel = [&] {
            nodechip_requant_int_local(kIn, kOut, kP, kWork, 1, 2, 1, 4, k.pc, 1 << 30, -1, 0,
                                       DT_INT32, k.out, k.mode, RM_HALF_UP);
        };
        const std::string re = qk_test::request_re("firmware_core/src/local_layer/"
                                                   "nodechip_requant_int_local",
                                                   "nodechip_requant_int_local",
                                                   std::to_string(k.line), k.expr);
        // A refusal ends the process with status 233. The death test runs the case in a child
        // process, so the loop goes on to the next row.
        EXPECT_EXIT(QK_DEATH(run(c)), ::testing::ExitedWithCode(233), re.substr(1))
            << "mode " << k.mode << " pc " << k.pc;
    }
}

// The input zero point first (in DT_INT16), then the requantise instruction.
TEST_F(RequantInt, WithInputZeroPoint) {
    const int n = 1, C = 100, h = 2, w = 3;
    const dim4 s = {n, C, h, w};
    std::vector<int8_t> x(C * h * w);
    // The arithmetic is in size_t, so subtracting 128 from a smaller number wraps around; the cast
    // to int8_t still yields the intended value, -123 for i = 0. The 600 elements cover every
    // int8_t value.
    for (size_t i = 0; i < x.size(); i++) x[i] = (int8_t)((i * 37 + 5) % 256 - 128);
    Records rec(C, 3);
    // Zero points of channel k: lane k % 64, 2 bytes per row from the last
    // row of records + 12: word 3 of record 64 + lane, half k / 64.
    std::vector<int16_t> zp(C);
    // Channel 70 is lane 6, row 1, so its zero point -80 goes into the second half of word 3 of
    // record 70; channel 6 puts 74 into the first half of the same word. The fixed 64 + lane is
    // right only for 65 to 128 channels, where row 1 is the last. Records 100 to 127 belong to no
    // channel here but hold the zero points of channels 36 to 63.
    for (int k = 0; k < C; k++) {
        zp[k] = (int16_t)((k * 29) % 201 - 100);
        const int lane = k % 64, row = k / 64;
        uint16_t *half = (uint16_t *)&rec.words[(64 + lane) * 16 + 3];
        half[row] = (uint16_t)zp[k];
    }
    // Replaces the seeded shifts with right shifts of 1 to 9, in sh for the reference and in words
    // for the kernel.
    for (int k = 0; k < C; k++) rec.sh[k] = -(k % 9) - 1, rec.words[k * 16 + 1] = rec.sh[k];
    for (bool pc : {false, true}) {
        Case c{{input(kIn, s, DT_INT8, x), rec.tensor()}, {output(kOut, s, DT_INT8)}};
        c.work = {{0xc000, kWorkEnd}};
        c.kernel = [&] {
            // After the multiplier come the shift, the input zero point and the output offset.
            // 0x50000000 shifted right by 25 is exactly 40, so x = -58 gives 2 x 40 + 9 = 89, and
            // x = 57 gives 4689, clamped to 127.
            nodechip_requant_int_with_zx_local(kIn, kOut, kP, kWork, n, C, h, w, pc, 0x50000000,
                                               -25, -60, 9, DT_INT8, DT_INT8, RM_HALF_UP);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (size_t i = 0; i < x.size(); i++) {
            const int ch = (int)(i / (h * w));
            // As in mode 2, the product is shifted once with no separate step by 31, then clamped
            // to 32 bits before the offset is added.
            const int64_t want =
                pc ? sat(sat32(round_shift((x[i] - zp[ch]) * (int64_t)rec.m[ch], -rec.sh[ch],
                                           RM_HALF_UP)) +
                             rec.off[ch],
                         DT_INT8)
                   : sat(sat32(round_shift((x[i] + 60) * (int64_t)0x50000000, 25, RM_HALF_UP)) +
                             9,
                         DT_INT8);
            ASSERT_EQ(c.out().as<int8_t>()[i], want) << "pc " << pc << " at " << i;
        }
    }
}

}  // namespace

}  // namespace host_local_layer_requant_local_test
