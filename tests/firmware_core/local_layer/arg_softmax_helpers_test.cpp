// The internal helpers of the arg and softmax kernels, on a node driven
// from the test thread: where an index sequence goes beside a tensor, the
// float sequence across lanes, and the softmax axis reductions (one axis,
// the two-level form of long rows, the h-and-w form) with the batch check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "nodechip_arg.h"
#include "nodechip_softmax.h"
#include "qet9k/cmodel/move_test_util.h"
#include "tpu_kernel.h"

namespace firmware_core_local_layer_arg_softmax_helpers_test {

namespace {

using qk_move_test::L;
using qk_move_test::View;

// Rounds a non-negative size up to a multiple of 64 by integer division, so 64 stays 64 and 65
// becomes 128.
int align64(int x) { return (x + 63) / 64 * 64; }

// Works out the expected offset from the sizes alone, as a signed distance from the tensor:
// negative puts the sequence in front of it, positive behind it.
TEST(ArgBufferOffset, SequenceBeforeOrAfterTheTensor) {
    struct offset_case {
        dim4 shape;
        int along_w;
        data_type_t dt;
    };
    const offset_case cases[] = {
        {{1, 3, 4, 5}, 1, DT_FP32},  {{1, 3, 4, 16}, 1, DT_FP32}, {{1, 3, 4, 16}, 0, DT_FP32},
        {{2, 70, 3, 5}, 0, DT_FP16}, {{2, 70, 32, 5}, 0, DT_INT8}, {{3, 1, 1, 100}, 1, DT_UINT8},
    };
    for (const offset_case &k : cases) {
        const int len = k.along_w ? k.shape.w : k.shape.h;
        const int size = k.dt == DT_FP32 ? 4 : k.dt == DT_FP16 ? 2 : 1;
        const int eu = 64 / size, hw = k.shape.h * k.shape.w;
        // Bytes the tensor takes on a lane: channels are dealt over 64 lanes, and each h x w plane
        // is padded to whole 64-byte units. For {2, 70, 3, 5} in FP16 that is 2 channel rows x 2
        // batches x 32 elements (15 padded) x 2 bytes = 256.
        const int tensor = (k.shape.c + 63) / 64 * k.shape.n * ((hw + eu - 1) / eu * eu) * size;
        const int a = align64(4 * len), b = align64(tensor);
        // Whichever order ends sooner wins, since just the first of the two blocks needs padding
        // to 64; a tie puts the sequence in front.
        const int want = tensor + a <= 4 * len + b ? -a : b;
        EXPECT_EQ(get_buffer_offset(k.shape, k.along_w, k.dt), want)
            << k.shape.n << " " << k.shape.c << " " << k.shape.h << " " << k.shape.w;
    }
    // Fixed numbers for both outcomes, independent of the formula above. Here the tensor takes 256
    // bytes and the sequence 64, so both orders end at 320 and the tie gives -64. With w 5 the
    // tensor takes 128 and the sequence 20: 192 in front against 148 behind, hence 128.
    EXPECT_EQ(get_buffer_offset({1, 3, 4, 16}, 1, DT_FP32), -64);
    EXPECT_EQ(get_buffer_offset({1, 3, 4, 5}, 1, DT_FP32), 128);
}

using ArgSoftmaxHelpers = qk_move_test::KernelNode;

TEST_F(ArgSoftmaxHelpers, FloatSequenceInTheFirstLanes) {
    // The pattern marks memory the kernel has not written, which the check of the fifth lane
    // relies on.
    qk_move_test::fill_lanes(0x1000, 256, 0x5a);
    simple_arithmetic_sequence_bcast(L(0, 0x1000), 4, 10);
    wait();
    // Runs one lane past the four requested, to show that the sequence stops there; that lane is
    // compared as raw bits because it holds the fill pattern and not a number of the sequence.
    for (int lane = 0; lane < 5; lane++) {
        const View v{L(lane, 0x1000), 1, 1, 1, 10, 4};
        const std::vector<float> got = qk_move_test::load<float>(v);
        for (int i = 0; i < 10; i++) {
            if (lane < 4)
                EXPECT_EQ(got[i], (float)i) << lane;
            else
                EXPECT_EQ(qk_move_test::fbits(got[i]), 0x5a5a5a5au) << lane;
        }
    }
}

// The maximum or sum of FP32 values along one axis or both.
std::vector<float> reduce_ref(const std::vector<float> &x, const dim4 &s, int begin, int end,
                              int method) {
    // Results are appended channel by channel, then by the axis that is kept, which is the order
    // in which the kernel's output is loaded for comparison.
    std::vector<float> out;
    // The index has no batch term, so x must hold a single batch in dense c, h, w order.
    auto at = [&](int c, int h, int w) { return x[((size_t)c * s.h + h) * s.w + w]; };
    auto fold = [&](float acc, float v) { return method == 2 ? std::max(acc, v) : acc + v; };
    for (int c = 0; c < s.c; c++) {
        // Different begin and end axes mean h and w together, giving one value per channel.
        if (begin != end) {
            // The maximum starts from a real element; starting from 0 would give 0 for a channel
            // whose values are all negative.
            float acc = method == 2 ? at(c, 0, 0) : 0;
            for (int h = 0; h < s.h; h++)
                for (int w = 0; w < s.w; w++) acc = fold(acc, at(c, h, w));
            out.push_back(acc);
            continue;
        }
        // Axis 2 folds h and keeps a result for each column; otherwise w is folded and each row
        // keeps one.
        const int rows = begin == 2 ? s.w : s.h, len = begin == 2 ? s.h : s.w;
        for (int r = 0; r < rows; r++) {
            float acc = method == 2 ? (begin == 2 ? at(c, 0, r) : at(c, r, 0)) : 0;
            for (int k = 0; k < len; k++) acc = fold(acc, begin == 2 ? at(c, k, r) : at(c, r, k));
            out.push_back(acc);
        }
    }
    return out;
}

// Runs each reduction on the node and compares it with the plain loops of reduce_ref. The case {1,
// 3, 1, 40} can pass through the h-and-w form and still match a reference along w, because with h
// 1 both give one value per channel.
TEST_F(ArgSoftmaxHelpers, AxisReductions) {
    struct axis_case {
        dim4 shape;
        int begin, end, method;
        dim4 out;
    };
    const axis_case cases[] = {
        {{1, 3, 2, 32}, 3, 3, 2, {1, 3, 2, 1}},   // two levels
        {{1, 70, 2, 48}, 3, 3, 1, {1, 70, 2, 1}}, // two levels, two channel groups
        {{1, 3, 4, 16}, 3, 3, 1, {1, 3, 4, 1}},   // one window
        {{1, 3, 5, 6}, 2, 2, 2, {1, 3, 1, 6}},    // along h
        {{1, 3, 5, 6}, 2, 3, 1, {1, 3, 1, 1}},    // h and w
        {{1, 3, 1, 40}, 3, 3, 1, {1, 3, 1, 1}},   // along w with h 1: h and w
        {{1, 2, 3, 1}, 3, 3, 1, {1, 2, 3, 1}},    // along w of width 1: each element
    };
    for (const axis_case &k : cases) {
        const dim4 &s = k.shape;
        std::vector<float> x((size_t)s.c * s.h * s.w);
        // Whole numbers from -15 to 15 (i = 0 gives -12, i = 1 gives 7) keep the sums exact in
        // FP32, so the order of additions in the two-level form cannot change the result and exact
        // equality is a fair test.
        for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)((i * 19 + 3) % 31) - 15);
        const View src{L(0, 0x0000), s.n, s.c, s.h, s.w, 4};
        qk_move_test::store(src, x);
        const View dst{L(0, 0x8000), k.out.n, k.out.c, k.out.h, k.out.w, 4};
        softmax_axis_reduce(L(0, 0x0000), L(0, 0x8000), L(0, 0x10000), &s, k.begin, k.end,
                            k.method);
        wait();
        const std::vector<float> want = reduce_ref(x, s, k.begin, k.end, k.method);
        EXPECT_EQ(qk_move_test::load<float>(dst), want)
            << s.c << " " << s.h << " " << s.w << " axes " << k.begin << k.end;
    }
}

using ArgSoftmaxHelpersDeathTest = ArgSoftmaxHelpers;

TEST_F(ArgSoftmaxHelpersDeathTest, TwoLevelReductionTakesOneBatch) {
    // Width 32 is one that the table above reduces in two levels, so the batch count of 2 is what
    // triggers the refusal.
    const dim4 s = {2, 3, 2, 32};
    // The statement runs in a child process, so its exit leaves the parent's node usable; both the
    // exit code and the printed place and condition must match.
    EXPECT_EXIT(QK_DEATH(softmax_axis_reduce(L(0, 0), L(0, 0x8000), L(0, 0x10000), &s, 3, 3, 2)),
                testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_softmax_local",
                                    "softmax_axis_reduce", "123", "shape->n == 1"));
}

}  // namespace

}  // namespace firmware_core_local_layer_arg_softmax_helpers_test
