// The shared steps of the binary local kernels, on a node driven from the
// test thread: output shape and empty extents, operand layouts, the channel
// broadcast in place and into the following lanes (aligned and compact),
// zero strides with their checks, eltwise input strides, constant
// conversion and the closing ReLU steps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/death_helpers.h"
#include "local_binary_util.h"
#include "qet9k/cmodel/move_test_util.h"

namespace firmware_core_local_layer_local_binary_util_test {

namespace {

using qk_local::bc_operand;
using qk_move_test::L;
using qk_move_test::View;

bool same(const dim4 &a, const dim4 &b) {
    return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w;
}

// The output takes the larger extent on each axis, so a 1 in either operand gives way to the
// other's extent. An extent counts as empty when it is negative as well as when it is 0.
TEST(LocalBinaryShapes, OutputShapeAndEmptyExtents) {
    EXPECT_TRUE(same(qk_local::max_shape({2, 1, 4, 1}, {2, 3, 1, 5}), {2, 3, 4, 5}));
    EXPECT_TRUE(same(qk_local::max_shape({1, 7, 1, 9}, {4, 1, 6, 1}), {4, 7, 6, 9}));
    const dim4 cases[] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, -1, 1}, {1, 1, 1, 0}};
    for (const dim4 &s : cases) EXPECT_TRUE(qk_local::has_empty_extent(s));
    EXPECT_FALSE(qk_local::has_empty_extent({1, 1, 1, 1}));
}

// Without the flag the result is a null pointer; with it, the strides are written to the caller's
// dim4 and its address is returned, so that dim4 must outlive the use of the pointer. For 130
// channels the batch stride is 28 x 3 = 84.
TEST(LocalBinaryShapes, EltwiseInputStrides) {
    dim4 s;
    EXPECT_EQ(qk_local::eltwise_input_stride(false, 28, 7, 130, s), nullptr);
    const dim4 *p = qk_local::eltwise_input_stride(true, 28, 7, 130, s);
    ASSERT_EQ(p, &s);
    EXPECT_TRUE(same(s, {28 * 3, 28, 7, 1}));  // 130 channels: 3 rows per lane
}

// Floating-point constants are compared by their bit patterns. Integer constants saturate to the
// target type instead of wrapping: 300 becomes 127 in INT8 and 70000 becomes 65535 in UINT16,
// while -3 fits and is kept.
TEST(LocalBinaryShapes, ConstantConversion) {
    EXPECT_EQ(qk_local::fp32_const(1.0f, DT_FP16).u16, 0x3c00);
    EXPECT_EQ(qk_local::fp32_const(1.0f, DT_BFP16).u16, 0x3f80);
    EXPECT_EQ(qk_local::fp32_const(6.0f, DT_FP32).u32, 0x40c00000u);
    EXPECT_EQ(qk_local::int32_const(300, DT_INT8).s8, 127);
    EXPECT_EQ(qk_local::int32_const(-3, DT_INT8).s8, -3);
    EXPECT_EQ(qk_local::int32_const(70000, DT_UINT16).u16, 65535);
}

using LocalBinaryUtil = qk_move_test::KernelNode;

// A plane of 5 x 7 = 35 elements is padded to 48 in the aligned FP32 layout, a multiple of the 16
// elements in 64 bytes, and stays 35 when compact. The 3 channels take one row per lane, so the n
// stride equals the c stride. The aligned layout passes no strides, the compact one must.
TEST_F(LocalBinaryUtil, OperandLayouts) {
    const dim4 s = {2, 3, 5, 7};
    const bc_operand aligned(L(0, 0x100), s, DT_FP32, false);
    EXPECT_EQ(aligned.stride_arg(), nullptr);
    EXPECT_TRUE(same(aligned.stride, {48, 48, 7, 1}));
    const bc_operand compact(L(0, 0x100), s, DT_INT8, true);
    ASSERT_NE(compact.stride_arg(), nullptr);
    EXPECT_TRUE(same(compact.stride, {35, 35, 7, 1}));
    EXPECT_EQ(compact.elem_size(), 1);
}

// A channel broadcast of an operand with c 1 to 4 channels, each way.
TEST_F(LocalBinaryUtil, ChannelBroadcastIntoTheFollowingLanes) {
    struct bcast_case {
        const char *name;
        bool compact, in_place;
    };
    const bcast_case cases[] = {{"aligned, next lanes", false, false},
                                {"compact, next lanes", true, false},
                                {"aligned, in place", false, true},
                                {"compact, in place", true, true}};
    for (const bcast_case &k : cases) {
        // Fills the lanes with a known byte first, so that a write past the last target lane shows
        // up in the final check.
        qk_move_test::fill_lanes(0, 0x2000, 0xee);
        const dim4 s = {2, 1, 3, 5};
        std::vector<float> v(30);
        for (int i = 0; i < 30; i++) v[i] = (float)i - 7.5f;
        View a{L(0, 0x400), 2, 1, 3, 5, 4, {}, k.compact};
        qk_move_test::store(a, v);
        bc_operand op(a.addr, s, DT_FP32, k.compact);
        // Taken before the broadcast, because the counter keeps running over the cases and just
        // the difference tells what this call issued.
        const uint32_t before = bd_commands();
        // In place or not, the same outcome is expected: one command leaves copies at the same
        // offset on lanes 1 to 3.
        qk_local::bcast_channel(op, 4, k.in_place);
        wait();
        EXPECT_EQ(bd_commands() - before, 1u) << k.name;
        // With a c stride of 0 a lane reads its single copy for whichever channel it handles. This
        // differs from the default layout, so even an aligned operand must now pass its strides
        // explicitly.
        EXPECT_EQ(op.stride.c, 0) << k.name;
        EXPECT_NE(op.stride_arg(), nullptr) << k.name;
        for (int lane = 1; lane < 4; lane++) {
            View copy = a;
            copy.addr = L(lane, 0x400);
            EXPECT_EQ(qk_move_test::load<float>(copy), v) << k.name << " lane " << lane;
        }
        // Lane 4 is the first beyond the 4 channels and must still hold the fill. The 0x200 bytes
        // more than cover the operand, whose two batches take 64 bytes each when aligned.
        EXPECT_EQ(qk_move_test::lane_bytes(4, 0x400, 0x200),
                  std::vector<uint8_t>(0x200, 0xee))
            << k.name;
    }
}

TEST_F(LocalBinaryUtil, ZeroStridesOnSizeOneDimensions) {
    const qk_local::bc_checks checks = {"a/b", "f", 1, 2, 3, 4, "ac", "bc", "ad", "bd"};
    bc_operand A(L(0, 0), {1, 3, 1, 5}, DT_FP32, false);
    bc_operand B(L(0, 0x1000), {2, 3, 4, 1}, DT_FP32, false);
    // Both operands already have the output's 3 channels, so no data is copied and no command is
    // issued; the size-1 dimensions are repeated by setting their strides to 0.
    qk_local::broadcast_operands(A, B, {2, 3, 4, 5}, false, 0, checks);
    EXPECT_EQ(bd_commands(), 0u);
    EXPECT_EQ(A.stride.n, 0);
    EXPECT_EQ(A.stride.h, 0);
    EXPECT_EQ(A.stride.w, 1);
    EXPECT_EQ(B.stride.w, 0);
    EXPECT_EQ(B.stride.h, 1);
    EXPECT_NE(A.stride_arg(), nullptr);
    // From h on, n is left to the caller.
    bc_operand C(L(0, 0), {1, 3, 4, 5}, DT_FP32, false);
    bc_operand D(L(0, 0x1000), {2, 3, 4, 5}, DT_FP32, false);
    // Starting at axis 2 leaves C's n stride alone although its n is 1 against 2. Its other
    // extents match the output, so nothing changes and it keeps the default layout.
    qk_local::broadcast_operands(C, D, {2, 3, 4, 5}, false, 2, checks);
    EXPECT_NE(C.stride.n, 0);
    EXPECT_EQ(C.stride_arg(), nullptr);
}

// Checks how many commands are issued, not the data. Signed types need one command for the lower
// bound of 0 and unsigned types none; a positive limit adds one more, so INT8 with limit 5 takes 2
// and UINT8 takes 1.
TEST_F(LocalBinaryUtil, ReluStepsIssueWhatTheTypeNeeds) {
    const dim4 s = {1, 2, 3, 4};
    struct relu_case {
        data_type_t dt;
        int limit;
        uint32_t commands;
    };
    const relu_case cases[] = {{DT_INT8, 0, 1}, {DT_INT8, 5, 2}, {DT_UINT8, 0, 0},
                               {DT_UINT8, 5, 1}, {DT_INT16, -1, 1}};
    for (const relu_case &k : cases) {
        const uint32_t before = bd_commands();
        qk_local::int_relu_limit(L(0, 0), s, k.dt, k.limit);
        EXPECT_EQ(bd_commands() - before, k.commands) << k.dt << " " << k.limit;
    }
    // Limits of 0 and -1 both mean no upper bound, leaving just the command for the lower bound.
    for (float limit : {6.0f, 0.0f, -1.0f}) {
        const uint32_t before = bd_commands();
        qk_local::fp_relu_limit(L(0, 0), s, DT_FP32, limit);
        EXPECT_EQ(bd_commands() - before, limit > 0 ? 2u : 1u) << limit;
    }
}

using LocalBinaryUtilDeathTest = qk_move_test::KernelNode;

// The place and condition text in the record are made up, so a match proves that they are printed
// as passed in and not taken from the helper itself.
TEST_F(LocalBinaryUtilDeathTest, ChecksPrintTheGivenPlace) {
    const qk_local::bc_checks checks = {"x/y", "f", 11, 22, 33, 44, "ac", "bc", "ad", "bd"};
    struct refusal {
        dim4 a, b;
        const char *line, *expr;
    };
    // Each pair differs on one axis with neither extent 1, which no broadcast can resolve. The
    // operand with the smaller extent is refused: A by the first check on channels and the third
    // on h, B by the second on channels and the fourth on w.
    const refusal cases[] = {{{1, 2, 1, 1}, {1, 3, 1, 1}, "11", "ac"},
                             {{1, 3, 1, 1}, {1, 2, 1, 1}, "22", "bc"},
                             {{1, 1, 2, 1}, {1, 1, 3, 1}, "33", "ad"},
                             {{1, 1, 1, 3}, {1, 1, 1, 2}, "44", "bd"}};
    for (const refusal &r : cases) {
        bc_operand A(L(0, 0), r.a, DT_FP32, false), B(L(0, 0x1000), r.b, DT_FP32, false);
        // The output shape is the larger of the two, so the larger operand passes its own check
        // and the other one's is reached.
        EXPECT_EXIT(QK_DEATH(qk_local::broadcast_operands(A, B, qk_local::max_shape(r.a, r.b),
                                                          false, 0, checks)),
                    testing::ExitedWithCode(233), qk_test::request_re("x/y", "f", r.line, r.expr))
            << r.line;
    }
}

}  // namespace

}  // namespace firmware_core_local_layer_local_binary_util_test
