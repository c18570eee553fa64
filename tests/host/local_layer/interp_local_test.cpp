// Nearest enlargement (interpolation by integer factors) and upsample on the
// local-kernel road: results against a plain nearest-neighbour loop, the
// number of copies, the platform codes and flags, the ReLU by type and the
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/local_layer/dim4_index.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_move_local.h"

namespace host_local_layer_interp_local_test {

namespace {

using namespace qk_local_test;

const std::string kInterp = "firmware_core/src/local_layer/nodechip_interp_local";
// Both tensors start in lane 0, and the input has 0x4000 bytes per lane before the output begins.
// A larger case must keep its input below that offset or the two would overlap.
constexpr local_addr_t kIn = L(0, 0), kOut = L(0, 0x4000);

// Values run from -10.75 to 11.25 and none is zero, so both signs occur. As 7 and 23 share no
// factor, any 23 consecutive elements differ, which exposes a copy taken from the wrong position.
// Quarter steps are exact in FP32, so results can be compared with ==.
std::vector<float> signed_ramp(const dim4 &s) {
    std::vector<float> v(count_of(s));
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)((int)(i * 7 % 23) - 11) + 0.25f;
    return v;
}

// out (n, c, y, x) = in (n, c, y / sh, x / sw).
template <typename T>
std::vector<T> nearest_ref(const std::vector<T> &v, const dim4 &s, int sh, int sw) {
    // Integer division maps each block of sh x sw outputs back to one input: with sh = 3, rows 0
    // to 2 read input row 0 and rows 3 to 5 read row 1. Elements are only copied, so the same
    // reference serves float and both byte types.
    const dim4 o = {s.n, s.c, s.h * sh, s.w * sw};
    std::vector<T> r(count_of(o));
    for (int n = 0; n < o.n; n++)
        for (int c = 0; c < o.c; c++)
            for (int y = 0; y < o.h; y++)
                for (int x = 0; x < o.w; x++) r[at(o, n, c, y, x)] = v[at(s, n, c, y / sh, x / sw)];
    return r;
}

// Counts the doublings that fit in v: for 13 it passes 2, 4 and 8, stops at 16 and returns 3.
// Values of 1 or less give 0.
int floor_log2(int v) {
    int k = 0;
    while ((2 << k) <= v) k++;
    return k;
}

using Interp = LocalRoad;

TEST_F(Interp, IntegerFactorsEqualTheNearestReference) {
    struct interp_case {
        dim4 in;
        int sh, sw;
        uint32_t bd;  // 0: only the bound 2 + 2 floor(log2 sh) is checked
    };
    // A nonzero last number is the exact command count. The rows with 0 use the logarithmic bound:
    // factors 7, 8 and 13 allow 6, 8 and 8 commands, so a kernel that copied once per repeated row
    // would fail at 13.
    const interp_case cases[] = {
        {{2, 3, 1, 1}, 5, 7, 1},   // one copy fills each plane
        {{1, 3, 2, 3}, 3, 2, 4},   // move, one doubling, one remainder
        {{1, 2, 3, 2}, 1, 4, 1},   // only the enlarging copy
        {{1, 2, 1, 3}, 4, 2, 2},   // one row, then repeated over all rows
        {{2, 70, 2, 2}, 2, 3, 3},  // two lane rows of channels
        {{1, 2, 2, 3}, 7, 1, 0},
        {{1, 1, 3, 2}, 8, 2, 0},
        {{2, 3, 2, 2}, 13, 2, 0},
    };
    for (const interp_case &k : cases) {
        // The output size is built as an exact multiple of the input, since a ratio such as 3 / 2
        // is refused (see Refusals).
        const dim4 os = {k.in.n, k.in.c, k.in.h * k.sh, k.in.w * k.sw};
        const auto v = signed_ramp(k.in);
        Case c{{input(kIn, k.in, DT_FP32, v)}, {output(kOut, os, DT_FP32)}};
        c.kernel = [&] {
            // The four zeros are the two pads and the two flags; 5 is the platform code.
            nodechip_interp_local(kIn, kOut, k.in.n, k.in.c, k.in.h, k.in.w, os.h, os.w, 0, 0, 0,
                                  0, 5, DT_FP32);
        };
        const std::string name = "sh " + std::to_string(k.sh) + " sw " + std::to_string(k.sw);
        // A failed run ends the test here, before its output is read.
        ASSERT_TRUE(run(c)) << name;
        EXPECT_EQ(c.changed_outside, 0u) << name << ": " << c.first_changed;
        EXPECT_EQ(c.out().as<float>(), nearest_ref(v, k.in, k.sh, k.sw)) << name;
        if (k.bd)
            EXPECT_EQ(c.bd_commands, k.bd) << name;
        else
            EXPECT_LE(c.bd_commands, 2u + 2u * floor_log2(k.sh)) << name;
    }
}

TEST_F(Interp, PlatformCodesWithClearFlagsGiveTheSameCommands) {
    const dim4 in = {1, 4, 2, 3}, os = {1, 4, 6, 6};
    std::vector<int8_t> v(count_of(in));
    // From i = 16 the value passes 127 and wraps (136 becomes -120), so the bytes cover both
    // signs.
    for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)(i * 11 - 40);
    std::vector<std::vector<uint32_t>> words;
    // Code 5 runs first and its words become the baseline at words[0] for the other two.
    for (int code : {5, 7, 3}) {
        Case c{{input(kIn, in, DT_INT8, v)}, {output(kOut, os, DT_INT8)}};
        c.record = true;
        // Code 3 only needs the first flag clear.
        const int second = code == 3 ? 1 : 0;
        c.kernel = [&] {
            nodechip_interp_local(kIn, kOut, 1, 4, 2, 3, 6, 6, 0, 0, 0, second, code, DT_INT8);
        };
        ASSERT_TRUE(run(c)) << code;
        EXPECT_EQ(c.out().as<int8_t>(), nearest_ref(v, in, 3, 2)) << code;
        std::vector<uint32_t> all;
        // Joins the raw words of each command in order. Addresses, shapes and type are the same
        // for all three codes, so the streams can be compared word for word.
        for (const Cmd &cmd : c.cmds) all.insert(all.end(), cmd.w.begin(), cmd.w.end());
        // Factors 3 and 2 take four commands, as in the FP32 case with the same factors.
        EXPECT_EQ(c.cmds.size(), 4u) << code;
        words.push_back(all);
    }
    EXPECT_EQ(words[0], words[1]);
    EXPECT_EQ(words[0], words[2]);
}

using InterpDeathTest = LocalRoad;

TEST_F(InterpDeathTest, Refusals) {
    struct refusal {
        const char *name;
        int ih, iw, oh, ow, pad_bag, align, half, code;
        bool enlarge;  // call the enlargement directly
        std::string func, expr, info;
    };
    const std::string none = "none.", nyi = "not implement yet", f = "nodechip_interp_local";
    // Each row breaks one condition and keeps the rest valid. The 40000 rows, for example, use
    // equal input and output sizes, so the factor is 1 and only the 32767 limit can refuse them.
    const refusal cases[] = {
        {"first flag with code 3", 2, 2, 4, 4, 0, 1, 0, 3, false, f, "false", nyi},
        {"second flag with code 7", 2, 2, 4, 4, 0, 0, 1, 7, false, f, "false", nyi},
        {"unknown code", 2, 2, 4, 4, 0, 0, 0, 4, false, f, "false", nyi},
        {"factor 1.5", 2, 2, 3, 4, 0, 0, 0, 5, false, f, "false", nyi},
        {"input_w 40000", 1, 40000, 1, 40000, 0, 0, 0, 5, false, f,
         "input_h <= (32767) && input_w <= (32767)", none},
        {"output_h 40000", 1, 1, 40000, 1, 0, 0, 0, 5, false, f,
         "output_h <= (32767) && output_w <= (32767)", none},
        {"pad", 2, 2, 4, 4, 1, 0, 0, 5, false, f, "pad_bag == 0 && pad_end == 0", none},
        {"input_h 0", 0, 2, 4, 4, 0, 0, 0, 5, false, f, "input_h > 0 && input_w > 0", none},
        {"input_w 0, enlargement", 2, 0, 4, 4, 0, 0, 0, 5, true,
         "nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac",
         "input_h > 0 && input_w > 0", none},
    };
    for (const refusal &r : cases) {
        Case c;
        // The direct call reaches the enlargement's own size check without passing through the
        // checks of nodechip_interp_local. It takes no pads, flags or code, so those columns are
        // ignored for that row.
        c.kernel = [&] {
            if (r.enlarge)
                nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac(
                    kIn, kOut, 1, 2, r.ih, r.iw, r.oh, r.ow, DT_FP32);
            else
                nodechip_interp_local(kIn, kOut, 1, 2, r.ih, r.iw, r.oh, r.ow, r.pad_bag, 0,
                                      r.align, r.half, r.code, DT_FP32);
        };
        // Exit code 255 goes with the assert pattern, while the request pattern in
        // SizeZeroIsRefused goes with 233. The expression and message must match, but any source
        // line is accepted.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kInterp, r.func, "[0-9]+", r.expr, r.info).substr(1))
            << r.name;
    }
}

// ---- upsample ------------------------------------------------------------------------------

using Upsample = LocalRoad;

TEST_F(Upsample, BlocksFromTheirElementWithOptionalRelu) {
    struct up_case {
        int size, relu;
        uint32_t bd;
    };
    // ReLU costs one command on top of the copies: 1 becomes 2 at size 1, and 5 becomes 6 at size
    // 3. Size 1 still needs a copy, because input and output are separate tensors.
    const up_case cases[] = {{1, 0, 1}, {1, 1, 2}, {3, 0, 5}, {3, 1, 6}, {2, 1, 4}};
    const dim4 in = {2, 5, 3, 4};
    const auto v = signed_ramp(in);
    for (const up_case &k : cases) {
        const dim4 os = {2, 5, 3 * k.size, 4 * k.size};
        auto want = nearest_ref(v, in, k.size, k.size);
        // The reference clamps after enlarging; clamping before would give the same values, since
        // each output is a copy of one input.
        if (k.relu)
            for (float &x : want) x = x < 0 ? 0.0f : x;
        Case c{{input(kIn, in, DT_FP32, v)}, {output(kOut, os, DT_FP32)}};
        c.kernel = [&] { nodechip_upsample_local(kIn, kOut, &in, k.size, k.relu, DT_FP32); };
        const std::string name = "size " + std::to_string(k.size) + " relu " +
                                 std::to_string(k.relu);
        ASSERT_TRUE(run(c)) << name;
        EXPECT_EQ(c.changed_outside, 0u) << name << ": " << c.first_changed;
        EXPECT_EQ(c.bd_commands, k.bd) << name;
        EXPECT_EQ(c.out().as<float>(), want) << name;
    }
}

TEST_F(Upsample, ReluOnlyForSignedTypes) {
    // 66 channels exceed the 64 lanes, so the last two fall in a second lane row.
    const dim4 in = {1, 66, 2, 2}, os = {1, 66, 4, 4};
    std::vector<uint8_t> bytes(count_of(in));
    // The step 37 is odd, so 256 consecutive elements take every byte value once; the 264 elements
    // here therefore include all negative INT8 patterns.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 37 + 5);
    for (data_type_t dt : {DT_UINT8, DT_INT8}) {
        Case c{{input(kIn, in, dt, bytes)}, {output(kOut, os, dt)}};
        c.kernel = [&] { nodechip_upsample_local(kIn, kOut, &in, 2, 1, dt); };
        ASSERT_TRUE(run(c));
        auto want = nearest_ref(bytes, in, 2, 2);
        // The same bytes are read as signed: 153 at i = 4 is -103 and becomes 0 for INT8, but
        // stays 153 for UINT8, where the relu argument of 1 must add no command.
        if (dt == DT_INT8)
            for (uint8_t &x : want) x = (int8_t)x < 0 ? 0 : x;
        EXPECT_EQ(c.bd_commands, dt == DT_INT8 ? 4u : 3u) << dt;
        EXPECT_EQ(c.out().as<uint8_t>(), want) << dt;
    }
}

using UpsampleDeathTest = LocalRoad;

TEST_F(UpsampleDeathTest, SizeZeroIsRefused) {
    const dim4 in = {1, 2, 2, 2};
    Case c;
    c.kernel = [&] { nodechip_upsample_local(kIn, kOut, &in, 0, 0, DT_FP32); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_upsample_local",
                                    "nodechip_upsample_local", "11", "size > 0")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_interp_local_test
