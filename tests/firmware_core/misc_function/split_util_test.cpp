// Split iterators, the stage ring, sizing and strides, load and save, and the
// buffer list: slices and printed lines against hand-worked tables and plain
// loops, the DMA commands load/save build (recorded with the model off), the
// bytes they move (model on), and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "split_util.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace firmware_core_misc_function_split_util_test {

namespace {

// The refusal messages carry this path, followed by a colon and digits. Both regex builders below
// start from it, so moving or renaming the source under test means changing this one string.
constexpr const char *kPath = "firmware_core/src/misc_function/split_util";
// Base of the global memory addresses used here; the tests add small offsets to it.
constexpr uint64_t G = 0x100000000ull;
// What a DMA command carries for offset 0 of local memory. Callers pass plain offsets, so a load
// to 0x40 must show a destination of kLocalBase + 0x40.
constexpr uint64_t kLocalBase = 0x8000000;

bool same(const dim4 &a, const dim4 &b) {
    return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w;
}

std::string str(const dim4 &d) {
    return "(" + std::to_string(d.n) + ", " + std::to_string(d.c) + ", " + std::to_string(d.h) +
           ", " + std::to_string(d.w) + ")";
}

// Compares all four fields and prints both shapes on a mismatch. A braced dim4 argument needs its
// own parentheses, because the preprocessor would split it at its commas. An argument with side
// effects would run a second time on failure.
#define EXPECT_DIM4(a, b) EXPECT_TRUE(same(a, b)) << str(a) << " != " << str(b)

// Regex for the message of a check that exits with 233. It is anchored at the start, so before
// must hold everything printed ahead of the [ERR] line. The source line is matched as any digits,
// and the stack trace may have 1 to 10 frames, so neither ties the test to one build.
std::string request_re(const std::string &func, const std::string &expr,
                       const std::string &before = "") {
    return "^" + qk_test::re_escape(before + "[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// Regex for a check that exits with 255, which also prints an info text. The shared helper's
// pattern loses its first character, the anchor, so that the escaped before text can stand between
// a new ^ and the message.
std::string assert_re(const std::string &func, const std::string &expr, const std::string &info,
                      const std::string &before = "") {
    return "^" + qk_test::re_escape(before) +
           qk_test::assert_re(kPath, func, "[0-9]+", expr, info).substr(1);
}

// Standard output of call.
std::string output_of(const std::function<void()> &call) {
    // googletest allows one stdout capture at a time, so call must not capture output itself, and
    // a loop that is already capturing must not use this helper.
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

// Opens a kernel node for the tests that need type sizes, memory or commands. The tests written
// with plain TEST run without it.
class SplitUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        // The assert and model switches go back on before node 0 is closed, so a test that turned
        // one off does not leave it off for the next.
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_initialize();
        cmodel_deinit(0);
    }
};

// ---- length split ------------------------------------------------------------------------

std::string len_line(uint64_t total, uint64_t processed, uint64_t slice) {
    // The line printed at the start of every length split update, before the state moves on. It
    // therefore shows the previous slice together with the start of that slice, for example
    // processed=0, slice=96 on the second update of a total of 100.
    return "[DBG] len=" + std::to_string(total) + ", processed=" + std::to_string(processed) +
           ", slice=" + std::to_string(slice) + "\n";
}

// The lines printed only when an update yields a slice. Here processed already counts the slice
// before it, so the same second update shows processed=96 with slice=4.
std::string slice_lines(uint64_t total, uint64_t processed, const dim4 &s, uint64_t slice) {
    return "[DBG] length split: total=" + std::to_string(total) +
           ", processed=" + std::to_string(processed) + ",\n              N=" +
           std::to_string(s.n) + ", C=" + std::to_string(s.c) + ", H=" + std::to_string(s.h) +
           ", W=" + std::to_string(s.w) + ", slice=" + std::to_string(slice) + "\n";
}

// The default limits give blocks of 16 (w), 1024 (c*w) and 131072 (c*h*w) elements. 100 is below
// 1024, so the first slice takes 100 / 16 = 6 whole rows of w as c=6, which is 96 elements. The
// last 4 are less than one row and become (1, 1, 1, 4).
TEST(LengthSplit, HundredElementsWithTheDefaultLimits) {
    length_split_t split;
    EXPECT_EQ(output_of([&] { init_length_split(&split, 100, nullptr); }),
              "[DBG] max_n=4096 max_c=64 max_h=128 max_w=16\n");
    int r = -1;
    EXPECT_EQ(output_of([&] { r = update_length_split(&split); }),
              len_line(100, 0, 0) + slice_lines(100, 0, {1, 6, 1, 16}, 96));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(split.slice, 96u);
    EXPECT_EQ(split.processed, 0u);
    EXPECT_DIM4((dim4{split.n, split.c, split.h, split.w}), (dim4{1, 6, 1, 16}));
    EXPECT_EQ(output_of([&] { r = update_length_split(&split); }),
              len_line(100, 0, 96) + slice_lines(100, 96, {1, 1, 1, 4}, 4));
    EXPECT_EQ(r, 1);
    EXPECT_DIM4((dim4{split.n, split.c, split.h, split.w}), (dim4{1, 1, 1, 4}));
    // The final update prints the length line but no slice lines, returns 0 and clears slice,
    // while the line still shows the last slice's own values.
    EXPECT_EQ(output_of([&] { r = update_length_split(&split); }), len_line(100, 96, 4));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(split.slice, 0u);
}

// An empty total is no error: init prints its limits, and the first update prints its length line
// and returns 0 without a slice.
TEST(LengthSplit, TotalZeroEndsAtTheFirstUpdate) {
    length_split_t split;
    int r = -1;
    EXPECT_EQ(output_of([&] {
                  init_length_split(&split, 0, nullptr);
                  r = update_length_split(&split);
              }),
              "[DBG] max_n=4096 max_c=64 max_h=128 max_w=16\n" + len_line(0, 0, 0));
    EXPECT_EQ(r, 0);
}

// Each slice takes as many of the largest whole block as fit, up to the limit, and leaves the rest
// to later slices. For a total of 200 with limits (2, 3, 4, 5) that is two blocks of 60 = 120,
// then 60, then one block of 15, then 5. In the last case, 1000000 gives 7 * 131072, then 80 *
// 1024, then 36 * 16.
TEST(LengthSplit, SlicesAreWholeBlocksThatAddUpToTheTotal) {
    struct Case {
        uint64_t total;
        dim4 limits;
        std::vector<dim4> slices;  // (n, c, h, w) of every slice
    };
    const Case cases[] = {
        // blocks: chw 60, cw 15, w 5
        {200, {2, 3, 4, 5}, {{2, 3, 4, 5}, {1, 3, 4, 5}, {1, 3, 1, 5}, {1, 1, 1, 5}}},
        {7, {2, 3, 4, 5}, {{1, 1, 1, 5}, {1, 1, 1, 2}}},
        {3, {1, 1, 1, 1}, {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
        {1000000, {4096, 64, 128, 16}, {{7, 64, 128, 16}, {1, 64, 80, 16}, {1, 36, 1, 16}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        length_split_t split;
        testing::internal::CaptureStdout();
        init_length_split(&split, c.total, &c.limits);
        std::vector<dim4> got;
        std::vector<uint64_t> processed;
        uint64_t sum = 0;
        while (update_length_split(&split) == 1) {
            got.push_back({split.n, split.c, split.h, split.w});
            processed.push_back(split.processed);
            // The cast makes the whole product 64-bit, to match the type of slice.
            EXPECT_EQ(split.slice, (uint64_t)split.n * split.c * split.h * split.w);
            sum += split.slice;
            // Ends the loop if the iterator fails to stop, so that the size check below reports it
            // instead of the test hanging.
            if (got.size() > 100) break;
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(got.size(), c.slices.size());
        uint64_t before = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_DIM4(got[i], c.slices[i]);
            // While a slice is current, processed is its start, that is the sum of all slices
            // before it.
            EXPECT_EQ(processed[i], before);
            before += (uint64_t)c.slices[i].n * c.slices[i].c * c.slices[i].h * c.slices[i].w;
        }
        EXPECT_EQ(sum, c.total);
    }
}

// The limits spread a per-lane byte budget over 64 lanes, with w set to one row of 16 FP32, 32
// FP16 or 64 INT8 elements. The rows that fit become h, and past 256 rows they go on into n:
// 0x10000 bytes of FP16 are 32768 elements or 1024 rows, hence n=4 and h=256.
TEST_F(SplitUtilTest, HintFillsTheLimitsFromTheBudget) {
    struct Case {
        int budget;
        data_type_t dtype;
        dim4 limits;
    };
    const Case cases[] = {
        {0x4000, DT_FP32, {1, 64, 256, 16}},   // one bank exactly
        {0x10000, DT_FP32, {4, 64, 256, 16}},  // four banks
        {1000, DT_FP32, {1, 64, 15, 16}},      // 250 elements, 15 rows
        {10, DT_FP32, {1, 64, 1, 16}},         // h kept at 1
        {0x10000, DT_FP16, {4, 64, 256, 32}},
        {0x8000, DT_INT8, {2, 64, 256, 64}},
        {1000, DT_UINT8, {1, 64, 15, 64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budget);
        // Starts at -1 in every field, so a field the hint leaves unset shows up as a mismatch.
        dim4 limits{-1, -1, -1, -1};
        split_info_hint_by_localmem(&limits, c.budget, c.dtype);
        EXPECT_DIM4(limits, c.limits);
    }
    length_split_t split;
    EXPECT_EQ(output_of([&] { init_length_split_with_hint(&split, 5000, 1000, DT_FP32); }),
              "[DBG] max_n=1 max_c=64 max_h=15 max_w=16\n");
    // The block sizes come from the hinted limits, where 1000 bytes of FP32 are 250 elements and
    // so 15 full rows of 16.
    EXPECT_EQ(split.chw_block, 64u * 15 * 16);
    EXPECT_EQ(split.cw_block, 64u * 16);
    EXPECT_EQ(split.w_block, 16u);
    // A second hinted split on the thread shares the limits: the first one
    // now reads the second one's.
    length_split_t other;
    output_of([&] { init_length_split_with_hint(&other, 5000, 0x4000, DT_FP32); });
    // This compares pointers, not contents: both splits point at the same limits. Walking two
    // hinted splits in turn on one thread would apply the later budget to both.
    EXPECT_EQ(split.limits, other.limits);
    EXPECT_EQ(split.limits->h, 256);
}

// ---- block split ---------------------------------------------------------------------------

TEST(BlockSplit, WalksWThenHThenNThenC) {
    block_split_t split;
    // Limits of 2 in c, 1 in h and 4 in w cut 3 into 2+1, 2 into 1+1 and 5 into 4+1, which makes
    // the 2 * 2 * 2 = 8 slices listed. w moves fastest and c slowest.
    const dim4 shape{1, 3, 2, 5}, limits{1, 2, 1, 4};
    init_block_split(&split, &shape, &limits);
    const struct {
        dim4 processed, slice;
    } want[] = {
        {{0, 0, 0, 0}, {1, 2, 1, 4}}, {{0, 0, 0, 4}, {1, 2, 1, 1}}, {{0, 0, 1, 0}, {1, 2, 1, 4}},
        {{0, 0, 1, 4}, {1, 2, 1, 1}}, {{0, 2, 0, 0}, {1, 1, 1, 4}}, {{0, 2, 0, 4}, {1, 1, 1, 1}},
        {{0, 2, 1, 0}, {1, 1, 1, 4}}, {{0, 2, 1, 4}, {1, 1, 1, 1}},
    };
    for (const auto &w : want) {
        int r = -1;
        const std::string out = output_of([&] { r = update_block_split(&split); });
        ASSERT_EQ(r, 1);
        EXPECT_DIM4(split.processed, w.processed);
        EXPECT_DIM4(split.slice, w.slice);
        char line[160];
        snprintf(line, sizeof(line),
                 "[DBG] shape=[1,3,2,5], processed=[%d,%d,%d,%d], slice=[%d,%d,%d,%d]\n",
                 w.processed.n, w.processed.c, w.processed.h, w.processed.w, w.slice.n,
                 w.slice.c, w.slice.h, w.slice.w);
        EXPECT_EQ(out, line);
    }
    // Once finished, the iterator stays finished: further updates return 0 and print nothing,
    // unlike the length split, which prints its length line at the end as well.
    for (int k = 0; k < 3; k++) {
        int r = -1;
        EXPECT_EQ(output_of([&] { r = update_block_split(&split); }), "");
        EXPECT_EQ(r, 0);
    }
}

// Counts how often each element is visited. The first case leaves a remainder in every dimension
// (3 = 2+1, 130 = 64+64+2, 7 = 3+3+1, 9 = 4+4+1), the second has limits beyond the shape, and the
// third walks single elements.
TEST(BlockSplit, CoversEveryElementOnceAgainstPlainLoops) {
    const struct {
        dim4 shape, limits;
    } cases[] = {
        {{3, 130, 7, 9}, {2, 64, 3, 4}},
        {{1, 1, 1, 1}, {5, 5, 5, 5}},
        {{2, 5, 4, 3}, {1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str(c.shape));
        const dim4 &s = c.shape;
        std::vector<int> hits((size_t)s.n * s.c * s.h * s.w, 0);
        block_split_t split;
        init_block_split(&split, &c.shape, &c.limits);
        testing::internal::CaptureStdout();
        while (update_block_split(&split)) {
            const dim4 &p = split.processed, &e = split.slice;
            EXPECT_TRUE(e.n <= c.limits.n && e.c <= c.limits.c && e.h <= c.limits.h &&
                        e.w <= c.limits.w);
            for (int n = p.n; n < p.n + e.n; n++)
                for (int ch = p.c; ch < p.c + e.c; ch++)
                    for (int h = p.h; h < p.h + e.h; h++)
                        for (int w = p.w; w < p.w + e.w; w++)
                            hits[(((size_t)n * s.c + ch) * s.h + h) * s.w + w]++;
        }
        testing::internal::GetCapturedStdout();
        // A count of 0 would be a gap between slices and 2 an overlap. The assert stops at the
        // first bad element so that one error does not print thousands of lines.
        for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i], 1) << i;
    }
}

// The hint tries the largest unit first and falls back to a smaller one: everything, whole
// batches, whole planes, whole rows, part of a row. With 30000 bytes no batch of 42048 fits, but
// two planes of 14016 do, which is 2 * 64 = 128 channels. With 8000 bytes no plane fits, but 8000
// / 320 = 25 rows do.
TEST_F(SplitUtilTest, BlockHintDerivesLimitsFromTheBudget) {
    struct Case {
        int budget;
        dim4 shape;
        data_type_t dtype;
        bool align;
        dim4 limits;
    };
    // FP32 (3, 130, 50, 70) aligned: plane 3504 elements = 14016 bytes, one
    // batch 3 planes = 42048 bytes, all 126144 bytes, one row 80 elements =
    // 320 bytes.
    const dim4 big{3, 130, 50, 70};
    // 100 bytes hold 25 FP32 elements, cut to 16 when aligned. In the last two cases the budget is
    // 262144 bytes: w is held to 65535 although all 100000 bytes fit, and 4096 batches fit because
    // each takes a full aligned 64 bytes.
    const Case cases[] = {
        {200000, big, DT_FP32, true, big},                     // all of it
        {126144, big, DT_FP32, true, big},
        {100000, big, DT_FP32, true, {2, 130, 50, 70}},        // whole batches
        {30000, big, DT_FP32, true, {1, 128, 50, 70}},         // whole planes
        {8000, big, DT_FP32, true, {1, 64, 25, 70}},           // whole rows
        {100, big, DT_FP32, true, {1, 64, 1, 16}},             // part of a row, eu multiple
        {100, big, DT_FP32, false, {1, 64, 1, 25}},            // part of a row
        {0x40000, {1, 1, 1, 100000}, DT_INT8, false, {1, 1, 1, 65535}},  // clipped
        {0x40000, {70000, 1, 1, 1}, DT_FP32, true, {4096, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.budget) + " " + str(c.shape));
        block_split_t split;
        init_block_split_with_hint(&split, c.budget, &c.shape, c.dtype, c.align);
        EXPECT_DIM4(split.slice_limit, c.limits);
        EXPECT_DIM4(split.shape, c.shape);
    }
}

// ---- matrix split --------------------------------------------------------------------------

struct MmBlock {
    // m, k and n are the block's start, and ms, ks and ns its sizes. The test loop fills the
    // fields by position, so their order must match the push_back there.
    uint64_t m, k, n, ms, ks, ns;
    // 1 when the left or right block differs from the one used by the previous step, so that side
    // has to be loaded again.
    int L, R;
    bool operator==(const MmBlock &o) const {
        return m == o.m && k == o.k && n == o.n && ms == o.ms && ks == o.ks && ns == o.ns &&
               L == o.L && R == o.R;
    }
};

// Lets googletest print readable blocks when the two lists differ.
std::ostream &operator<<(std::ostream &os, const MmBlock &b) {
    return os << "(" << b.m << "," << b.k << "," << b.n << " / " << b.ms << "," << b.ks << ","
              << b.ns << " L" << b.L << " R" << b.R << ")";
}

// Every block of a plain M, N, K loop (K innermost) with the flags set where
// the L block (m, k) or the R block (k, n) differs from the previous block's.
std::vector<MmBlock> reference_blocks(uint64_t M, uint64_t K, uint64_t N, uint64_t bm,
                                      uint64_t bk, uint64_t bn) {
    std::vector<MmBlock> out;
    for (uint64_t m = 0; m < M; m += bm)
        for (uint64_t n = 0; n < N; n += bn)
            for (uint64_t k = 0; k < K; k += bk) {
                // The last block in each direction is cut to what is left. Both flags start at 1
                // because the first block has no predecessor and both sides are new.
                MmBlock b{m, k, n, std::min(bm, M - m), std::min(bk, K - k), std::min(bn, N - n),
                          1, 1};
                if (!out.empty()) {
                    const MmBlock &p = out.back();
                    // k belongs to both sides, so a step in k changes both. A side is kept only
                    // when k has a single block: with M, K, N = 5, 1, 5 and steps 2, 1, 2, moving
                    // n alone keeps L and changes R.
                    b.L = p.m != m || p.k != k;
                    b.R = p.k != k || p.n != n;
                }
                out.push_back(b);
            }
    return out;
}

TEST(MmSplit, VisitsEveryBlockOnceKInnermostAgainstAPlainLoop) {
    const struct {
        uint64_t M, K, N, bm, bk, bn;
    } cases[] = {
        {3, 5, 4, 2, 2, 3}, {1, 1, 1, 1, 1, 1}, {4, 3, 7, 4, 3, 7},
        {5, 1, 5, 2, 1, 2}, {2, 9, 1, 1, 4, 8}, {130, 70, 33, 64, 16, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N));
        mm_split_t split;
        init_mm_split(&split, c.M, c.K, c.N, c.bm, c.bk, c.bn);
        EXPECT_EQ(split.M, c.M);
        EXPECT_EQ(split.K, c.K);
        EXPECT_EQ(split.N, c.N);
        EXPECT_EQ(split.L_maxM, c.bm);
        EXPECT_EQ(split.maxK, c.bk);
        EXPECT_EQ(split.R_maxN, c.bn);
        std::vector<MmBlock> got;
        testing::internal::CaptureStdout();
        // The size limit stops the loop if the iterator does not end. The largest case, 130x70x33
        // in steps of 64, 16 and 32, needs only 3 * 5 * 2 = 30 blocks.
        while (update_mm_split(&split) == 1 && got.size() < 10000)
            got.push_back({split.M_index, split.K_index, split.N_index, split.M_slice,
                           split.K_slice, split.N_slice, split.L_changed, split.R_changed});
        // Calls once more after the end, which must still give 0.
        EXPECT_EQ(update_mm_split(&split), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, reference_blocks(c.M, c.K, c.N, c.bm, c.bk, c.bn));
    }
}

TEST(MmSplit, PrintsOneLinePerBlockAndNothingAtTheEnd) {
    mm_split_t split;
    init_mm_split(&split, 3, 5, 4, 2, 2, 3);
    EXPECT_EQ(output_of([&] { EXPECT_EQ(update_mm_split(&split), 1); }),
              "[DBG] L=[3,5], R=[5,4], L_index=[0,0], R_index=[0,0], L_slice=[2,2], "
              "R_slice=[2,3]\n");
    // K moves first, and it is the column index of L but the row index of R, so the step of 2
    // shows as L_index=[0,2] and R_index=[2,0].
    EXPECT_EQ(output_of([&] { EXPECT_EQ(update_mm_split(&split), 1); }),
              "[DBG] L=[3,5], R=[5,4], L_index=[0,2], R_index=[2,0], L_slice=[2,2], "
              "R_slice=[2,3]\n");
    // 3, 5 and 4 in steps of 2, 2 and 3 make 2 * 3 * 2 = 12 blocks. Two were taken above, so these
    // ten use up the rest and the next update must return 0.
    for (int i = 0; i < 10; i++) output_of([&] { EXPECT_EQ(update_mm_split(&split), 1); });
    EXPECT_EQ(output_of([&] { EXPECT_EQ(update_mm_split(&split), 0); }), "");
    mm_split_t empty;
    // One zero dimension leaves no blocks, so the first update already returns 0.
    init_mm_split(&empty, 0, 5, 4, 2, 2, 3);
    EXPECT_EQ(output_of([&] { EXPECT_EQ(update_mm_split(&empty), 0); }), "");
}

// Both operands limit K, and the smaller limit wins. In the third case 1000 bytes hold 250
// elements of an L row, cut to 240, while 600 bytes hold two R rows per lane, or 2 * 64 = 128, so
// maxK is 128. In the last case R fits only 25 elements of a row, cut to 16, with one row per
// lane, which gives R_maxN 16 and maxK 64.
TEST_F(SplitUtilTest, MmHintDerivesTheBlockLimits) {
    // M 100, K 300, N 50 in FP32: an L row is 304 elements = 1216 bytes and
    // all of L (two rows per lane) 2432; an R row 64 elements = 256 bytes and
    // all of R (five rows per lane) 1280.
    const struct {
        int L_budget, R_budget;
        uint64_t L_maxM, maxK, R_maxN;
    } cases[] = {
        {5000, 2000, 100, 300, 50},  // both fit
        {2000, 2000, 64, 300, 50},   // one L row per lane
        {1000, 600, 64, 128, 50},    // part of an L row (240), two R rows per lane (128)
        {2000, 100, 64, 64, 16},     // part of an R row
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.L_budget) + " " + std::to_string(c.R_budget));
        mm_split_t split;
        init_mm_split_with_hint(&split, 100, 300, 50, DT_FP32, c.L_budget, DT_FP32, c.R_budget);
        EXPECT_EQ(split.L_maxM, c.L_maxM);
        EXPECT_EQ(split.maxK, c.maxK);
        EXPECT_EQ(split.R_maxN, c.R_maxN);
        // After init, and before any update, the slice sizes already hold those of the first
        // block, clipped to the matrix: min(100, 64) = 64.
        EXPECT_EQ(split.M_slice, std::min<uint64_t>(100, c.L_maxM));
        EXPECT_EQ(split.N_slice, std::min<uint64_t>(50, c.R_maxN));
    }
}

// ---- stage ring ----------------------------------------------------------------------------

TEST(StageRing, RingOfThreeFedTwiceThenDrained) {
    pipeline_info_t info;
    pipeline_info_init(&info, 3);
    // Two inputs pass through three stages, so the ring has work for 2 + 3 - 1 = 4 updates: two
    // that feed and two that drain. The fifth returns false.
    const bool more[] = {true, true, false, false, false};
    const bool want[] = {true, true, true, true, false};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(pipeline_info_update(&info, more[i]), want[i]) << i;
        if (i == 2) {
            // Stage 1 works on the second update's slot, stage 2 on the first's;
            // stage 0's slot got no input.
            int slot = -1;
            EXPECT_TRUE(pipeline_should_work(&info, 1, &slot));
            EXPECT_EQ(slot, 1);
            EXPECT_TRUE(pipeline_should_work(&info, 2, &slot));
            EXPECT_EQ(slot, 0);
            // A null slot pointer is accepted here, where the stage has nothing to do.
            EXPECT_FALSE(pipeline_should_work(&info, 0, nullptr));
        }
    }
    // Feeding does not restart once it stopped.
    EXPECT_FALSE(pipeline_info_update(&info, true));
}

// With two slots, five feeds reuse the slots and busy_num stays at 2. When feeding stops, the
// newest input still has its second stage to go, so one more update returns true before the ring
// is empty.
TEST(StageRing, BusySlotsNeverExceedTheRing) {
    pipeline_info_t info;
    pipeline_info_init(&info, 2);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(pipeline_info_update(&info, true));
    EXPECT_EQ(info.busy_num, 2);
    EXPECT_TRUE(pipeline_info_update(&info, false));
    EXPECT_FALSE(pipeline_info_update(&info, false));
}

// ---- sizing and strides --------------------------------------------------------------------

TEST(Sizing, SameTensorSplitNh) {
    // In the first case 12000000 / 262144 rounds up to 46, but 46 or 47 sections still leave one
    // with 22 rows, or 264000 bytes. 48 sections need at most 21 rows, or 252000 bytes, so the
    // answer is 48. The last case shows that zero batches still give one section each way.
    const struct {
        int tensor_num, budget, n, cpn, h, w;
        nh_secs_t want;
    } cases[] = {
        // 12000000 bytes per batch: the search starts at 46; 21 rows fit, 22 do not.
        {3, 0x40000, 1, 1, 1000, 1000, {1, 48}},
        // 3200 bytes per batch: all ten batches fit at once.
        {2, 0x40000, 10, 1, 20, 20, {1, 1}},
        // 32768 bytes per batch, two batches per section.
        {4, 0x10000, 100, 8, 16, 16, {50, 1}},
        // 320000 bytes per batch: one batch per section, H in 5 parts (20 rows).
        {2, 0x10000, 4, 4, 100, 100, {4, 5}},
        {1, 0x40000, 0, 1, 10, 10, {1, 1}},
    };
    for (const auto &c : cases) {
        const nh_secs_t got = same_tensor_split_nh(c.tensor_num, c.budget, c.n, c.cpn, c.h, c.w);
        EXPECT_EQ(got.nsecs, c.want.nsecs) << c.n << " " << c.h;
        EXPECT_EQ(got.hsecs, c.want.hsecs) << c.n << " " << c.h;
    }
}

TEST_F(SplitUtilTest, LocalSizesOffsetsAndStrides) {
    const struct {
        dim4 shape;
        data_type_t dtype;
        bool align;
        int bytes;
    } sizes[] = {
        {{2, 65, 3, 5}, DT_FP32, true, 256},   // 2 rows of lanes, 2 batches, 16 elements
        {{2, 65, 3, 5}, DT_FP32, false, 240},
        {{1, 1, 3, 5}, DT_INT4, false, 9},     // w counts as 6: 72 bits
        {{1, 64, 2, 40}, DT_INT8, true, 128},
        {{1, 0, 2, 40}, DT_INT8, true, 0},
    };
    // 4-bit rows are rounded up to an even w so that each starts on a whole byte: (1, 1, 3, 5)
    // counts 3 * 6 = 18 elements, which is 9 bytes. Alignment pads each batch's part of a lane: 15
    // FP32 elements become 16, and 80 INT8 bytes become 128. Zero channels take no memory.
    for (const auto &c : sizes)
        EXPECT_EQ(get_tensor_local_mem_size(&c.shape, c.dtype, c.align), c.bytes)
            << str(c.shape);

    const dim4 idx{1, 2, 3, 4}, stride{1000, 100, 10, 1};
    // The element offset is 1000 + 200 + 30 + 4 = 1234. That is 4936 bytes in FP32 but 617 in
    // INT4, where two elements share a byte.
    EXPECT_EQ(calculate_offset(&idx, &stride, DT_FP32), 4936);
    EXPECT_EQ(calculate_offset(&idx, &stride, DT_INT4), 617);
    // The element sum is 32-bit: 2 * 0x40000000 wraps to -2^31.
    const dim4 two{2, 0, 0, 0}, huge{0x40000000, 0, 0, 0};
    EXPECT_EQ(calculate_offset(&two, &huge, DT_INT8), -2147483648ll);

    // Strides count elements, not bytes. Channels are spread over 64 lanes, so 65 channels need
    // two rows in a lane and the n stride is twice the c stride: 15 FP16 elements padded to 32,
    // then 64. With zero channels the n stride is 0 while the others keep their values.
    const struct {
        dim4 shape;
        data_type_t dtype;
        bool align;
        dim4 stride;
    } locals[] = {
        {{1, 65, 3, 5}, DT_FP16, true, {64, 32, 5, 1}},
        {{1, 65, 3, 5}, DT_INT4, false, {36, 18, 6, 1}},
        {{2, 64, 3, 5}, DT_FP32, true, {16, 16, 5, 1}},
        {{2, 0, 3, 5}, DT_FP32, true, {0, 16, 5, 1}},
        {{1, 1, 2, 7}, DT_UINT4, false, {16, 16, 8, 1}},
    };
    for (const auto &c : locals)
        EXPECT_DIM4(get_local_stride(&c.shape, c.dtype, c.align), c.stride);
    const dim4 g{2, 3, 4, 5};
    // Global memory is packed and not spread over lanes, so the n stride is c times the c stride:
    // 3 * 20 = 60. For INT4 w counts as 6, which gives 3 * 24 = 72.
    EXPECT_DIM4(get_global_stride(&g, DT_FP32), (dim4{60, 20, 5, 1}));
    EXPECT_DIM4(get_global_stride(&g, DT_INT4), (dim4{72, 24, 6, 1}));
}

// ---- load and save -------------------------------------------------------------------------

struct Cmd {
    // The raw words of one command; the readers below pick fields out of them by id.
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    // An address is split into its low 32 bits and its high 8 bits. The shift binds tighter than
    // the or, and f returns 64 bits, so the high part is not lost.
    uint64_t src() const { return f(GDMA_SRC_ADDR_L32) | f(GDMA_SRC_ADDR_H8) << 32; }
    uint64_t dst() const { return f(GDMA_DST_ADDR_L32) | f(GDMA_DST_ADDR_H8) << 32; }
    dim4 src_shape() const {
        return {(int)f(GDMA_SRC_N), (int)f(GDMA_SRC_C), (int)f(GDMA_SRC_H), (int)f(GDMA_SRC_W)};
    }
    dim4 src_stride() const {
        return {(int)f(GDMA_SRC_NSTRIDE), (int)f(GDMA_SRC_CSTRIDE), (int)f(GDMA_SRC_HSTRIDE),
                (int)f(GDMA_SRC_WSTRIDE)};
    }
    dim4 dst_stride() const {
        return {(int)f(GDMA_DST_NSTRIDE), (int)f(GDMA_DST_CSTRIDE), (int)f(GDMA_DST_HSTRIDE),
                (int)f(GDMA_DST_WSTRIDE)};
    }
};

// The DMA commands call builds, recorded with the model off.
std::vector<Cmd> capture(const std::function<void()> &call) {
    // Declared before the switches are changed, so it is destroyed last, after the recording has
    // ended.
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    tpu_initialize();
    call();
    std::vector<Cmd> cmds;
    // One DMA command takes 24 words, so 48 recorded words give two commands. The words are copied
    // because the recording ends with this function.
    for (size_t i = 0; i + 24 <= rec.gdma_words.size(); i += 24)
        cmds.push_back({std::vector<uint32_t>(rec.gdma_words.begin() + i,
                                              rec.gdma_words.begin() + i + 24)});
    tpu_initialize();
    return cmds;
}

TEST_F(SplitUtilTest, Int4TensorsMoveAsPackedBytes) {
    const dim4 shape{1, 2, 3, 5};
    // Strides in 4-bit elements, with w rounded up from 5 to 6: 6, then 3 * 6 = 18, then 2 * 18 =
    // 36.
    const dim4 gstride = {36, 18, 6, 1};  // w counted as 6
    for (bool align : {true, false}) {
        SCOPED_TRACE(align);
        const auto load = capture([&] { load_tensor(0x40, G + 0x200, &shape, &gstride, DT_INT4, align); });
        const auto save = capture([&] { save_tensor(G + 0x400, 0x40, &shape, &gstride, DT_INT4, align); });
        ASSERT_EQ(load.size(), 1u);
        ASSERT_EQ(save.size(), 1u);
        // (1, 2, 1, 8) bytes; global strides halved but w; local laid out for UINT8.
        const dim4 packed{1, 2, 1, 8}, gpacked{18, 9, 3, 1};
        // Aligned, the 8 bytes of each channel are padded to 64. Both channels sit in separate
        // lanes, so the n stride equals the c stride in either case.
        const dim4 local = align ? dim4{64, 64, 8, 1} : dim4{8, 8, 8, 1};
        EXPECT_DIM4(load[0].src_shape(), packed);
        EXPECT_DIM4(load[0].src_stride(), gpacked);
        EXPECT_DIM4(load[0].dst_stride(), local);
        // The format field holds the type code without its lowest bit, hence the shift on the
        // expected value.
        EXPECT_EQ(load[0].f(GDMA_SRC_FORMAT), (uint64_t)(DT_UINT8 >> 1));
        EXPECT_EQ(load[0].src(), G + 0x200);
        EXPECT_EQ(load[0].dst(), kLocalBase + 0x40);
        EXPECT_DIM4(save[0].src_shape(), packed);
        // A save mirrors a load: the local layout is now on the source side and the halved global
        // strides on the destination side.
        EXPECT_DIM4(save[0].src_stride(), local);
        EXPECT_DIM4(save[0].dst_stride(), gpacked);
        EXPECT_EQ(save[0].f(GDMA_SRC_FORMAT), (uint64_t)(DT_UINT8 >> 1));
        EXPECT_EQ(save[0].dst(), G + 0x400);
    }
    const dim4 fp{2, 3, 4, 5};
    const dim4 fps = get_global_stride(&fp, DT_FP16);
    // A type of whole bytes passes through with its shape unchanged. Locally, 4 * 5 = 20 FP16
    // elements are padded to 32, and three channels fill one row of lanes, so n and c strides are
    // both 32.
    const auto load = capture([&] { load_tensor(0x80, G, &fp, &fps, DT_FP16, true); });
    ASSERT_EQ(load.size(), 1u);
    EXPECT_DIM4(load[0].src_shape(), fp);
    EXPECT_DIM4(load[0].src_stride(), (dim4{60, 20, 5, 1}));
    EXPECT_DIM4(load[0].dst_stride(), (dim4{32, 32, 5, 1}));
    EXPECT_EQ(load[0].f(GDMA_SRC_FORMAT), (uint64_t)(DT_FP16 >> 1));
}

TEST_F(SplitUtilTest, LoadAndSaveMoveTheBytes) {
    // FP32 (2, 70, 3, 5) from global memory into lanes 0.. at 0x100, aligned,
    // and back to another place of global memory.
    const dim4 shape{2, 70, 3, 5};
    const dim4 gs = get_global_stride(&shape, DT_FP32);
    const size_t count = 2 * 70 * 3 * 5;
    std::vector<uint32_t> in(count);
    // The low bits hold the index, so all 2100 values differ and a misplaced element cannot pass
    // for the right one. The remainder by 7 also varies the top byte.
    for (size_t i = 0; i < count; i++) in[i] = 0x1000000u * (uint32_t)(i % 7) + (uint32_t)i;
    host_dma_copy_s2d_cmodel(G + 0x1000, in.data(), count * 4, 0);
    load_tensor(0x100, G + 0x1000, &shape, &gs, DT_FP32, true);
    save_tensor(G + 0x8000, 0x100, &shape, &gs, DT_FP32, true);
    // Wait for the queued commands before looking at memory. The save reads what the load wrote,
    // so the two must also stay in this order.
    tpu_poll();
    // Aligned: c stride 16 elements, n stride 32 (two rows of lanes).
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 70; c++)
            for (int e = 0; e < 15; e++) {
                uint32_t v;
                // Channel c lies in lane c % 64, row c / 64. For n=1, c=65, e=2 that is lane 1 at
                // 0x100 + 4 * (32 + 16 + 2) = 0x1c8, which must equal in[135 * 15 + 2] = in[2027].
                memcpy(&v, get_local_memaddr_by_node(0, c % 64) + 0x100 + 4 * (n * 32 + (c / 64) * 16 + e), 4);
                ASSERT_EQ(v, in[(size_t)(n * 70 + c) * 15 + e]) << n << " " << c << " " << e;
            }
    std::vector<uint32_t> out(count);
    host_dma_copy_d2s_cmodel(out.data(), G + 0x8000, count * 4, 0);
    // Comparing the whole round trip as flat arrays works because the save uses the same packed
    // global strides as the source data.
    EXPECT_EQ(out, in);
}

// ---- buffer list ---------------------------------------------------------------------------

TEST_F(SplitUtilTest, BufferListSharesTheLane) {
    // A negative size is a fixed number of bytes, rounded up to units of 64; positive sizes share
    // the rest of the 0x40000 byte lane in proportion. Ordinary shares round up and those marked
    // small round down. In the second case 4095 units split 3:1 into 3072 and 1023, which fills
    // the lane, and the entry of 0 takes nothing, so two offsets are equal.
    const struct {
        std::vector<int> sizes, small;
        std::vector<int> offsets;
    } cases[] = {
        {{-100, 1, 1}, {0, 0, 0}, {0, 128, 131136}},
        // small buffer rounded down: the lane fills exactly
        {{-64, 3, 0, 1}, {0, 0, 0, 1}, {0, 64, 196672, 196672}},
        // one small buffer gives up the whole excess (1 unit)
        {{-100, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0, 128, 32896, 65664, 98432, 131200, 163968, 196736, 229504}},
        // two small buffers, an excess of 1 unit: each gives up the whole of it
        {{-64, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1, 1},
         {0, 64, 43776, 87488, 131200, 174912, 218496}},
        // two small buffers, an excess of 2 units: one each
        {{-1, 7, 7, 7, 1, 1}, {0, 0, 0, 0, 1, 1}, {0, 64, 79872, 159680, 239488, 250816}},
        {{}, {}, {}},
    };
    for (const auto &c : cases) {
        // Filled with -1 so that an offset left unwritten shows up. The result of the empty list
        // is an empty list.
        std::vector<int> addrs(c.sizes.size(), -1);
        alloc_local_mem_list(c.sizes.data(), c.small.data(), (int)c.sizes.size(), addrs.data());
        EXPECT_EQ(addrs, c.offsets);
    }
}

// ---- refusals ------------------------------------------------------------------------------

struct Death {
    const char *what;
    std::function<void()> call;
    int status;
    std::string re;
};

// Each call runs in a child process that must exit with the given status and print text matching
// the regex. Switches and statics changed by one call therefore do not reach the next.
void run_deaths(const std::vector<Death> &deaths) {
    for (const Death &d : deaths) {
        SCOPED_TRACE(d.what);
        EXPECT_EXIT(QK_DEATH(d.call()), testing::ExitedWithCode(d.status), d.re);
    }
}

// Three functions check this same condition, some exiting with 233 and some with 255, so the text
// is kept in one place.
const char *const kLimitExpr =
    "slice_limit.n>0 && slice_limit.c>0 && slice_limit.h>0 && slice_limit.w>0";

// With the assert switch on, as here, these checks exit with 233. The next test turns the switch
// off for several of the same inputs and expects a later check to exit with 255.
TEST_F(SplitUtilTest, GatedChecksExit233) {
    // Static so that the lambdas can use them without capturing anything.
    static pipeline_info_t ring;
    static mm_split_t mm;
    static block_split_t block;
    const dim4 shape{3, 130, 50, 70};
    run_deaths({
        {"nine slots", [] { pipeline_info_init(&ring, 9); }, 233,
         request_re("pipeline_info_init", "pipe_num <= 8")},
        {"step past the ring",
         [] {
             // Valid steps in a ring of three are 0 to 2, so 3 is the first one refused.
             pipeline_info_init(&ring, 3);
             pipeline_should_work(&ring, 3, nullptr);
         },
         233, request_re("pipeline_should_work", "step>=0 && step<info->pipe_num_")},
        {"block budget 0", [&] { init_block_split_with_hint(&block, 0, &shape, DT_FP32, true); },
         233, request_re("init_block_split_with_hint", kLimitExpr)},
        {"mm budget 0",
         [] { init_mm_split_with_hint(&mm, 100, 300, 50, DT_FP32, 0, DT_FP32, 2000); }, 233,
         request_re("init_mm_split_with_hint", "L_maxM>0 && maxK>0 && R_maxN>0")},
        {"one row does not fit", [] { same_tensor_split_nh(1, 100, 1, 1, 10, 1000); }, 233,
         request_re("same_tensor_split_nh", "(int)nh_secs.hsecs < input_h")},
        {"shares overrun the lane",
         [] {
             // The fixed 100 bytes take 2 of 4096 units. Three equal shares of the remaining 4094
             // round up to 1365 each, 4095 in all, and no buffer is marked small to give up the
             // extra unit.
             const int sizes[] = {-100, 1, 1, 1}, small[] = {0, 0, 0, 0};
             int addrs[4];
             alloc_local_mem_list(sizes, small, 4, addrs);
         },
         233,
         request_re("alloc_local_mem_list", "small_count>0",
                    "[ERR] No smaller mem can be adjusted.\n")},
        {"small share of 0",
         [] {
             // 0x3ffc0 bytes are 4095 units, which leaves one unit for two equal shares. The
             // ordinary share rounds half a unit up to 1 and the small one rounds it down to 0,
             // which is refused.
             const int sizes[] = {0, -0x3ffc0, 1, 1}, small[] = {0, 0, 0, 1};
             int addrs[4];
             alloc_local_mem_list(sizes, small, 4, addrs);
         },
         233, request_re("alloc_local_mem_list", "local_addrs[i]>0")},
    });
}

TEST_F(SplitUtilTest, BadArgumentsAreRefusedWithoutTheSwitch) {
    static length_split_t len;
    static block_split_t block;
    static mm_split_t mm;
    static pipeline_info_t ring;
    run_deaths({
        {"hinted length split of an unknown type",
         [] {
             // Turns the gated check off so that a refusal can only come from the check that does
             // not depend on the switch. Entries without this call are refused with 255 even while
             // the switch is on.
             forbid_atomic_cmodel_assert();
             init_length_split_with_hint(&len, 100, 1000, (data_type_t)2);
         },
         255,
         assert_re("split_info_hint_by_localmem", "eu_num > 0 && dtype_size > 0", "dtype = 2")},
        {"hinted block split of INT4",
         [] {
             forbid_atomic_cmodel_assert();
             // The hint refuses INT4, although the size, stride, load and save functions accept
             // it.
             const dim4 s{1, 1, 1, 8};
             init_block_split_with_hint(&block, 1000, &s, DT_INT4, false);
         },
         255,
         assert_re("init_block_split_with_hint", "eu_num > 0 && dtype_bits > 0", "dtype = 13")},
        {"hinted mm split of an unknown type",
         [] {
             forbid_atomic_cmodel_assert();
             init_mm_split_with_hint(&mm, 4, 4, 4, DT_FP32, 100, (data_type_t)4, 100);
         },
         255,
         assert_re("init_mm_split_with_hint", "eu_num > 0 && dtype_bits > 0",
                   "L dtype = 5, R dtype = 4")},
        {"zero length limit",
         [] {
             // Init accepts a zero limit and prints it; the first update refuses it after its
             // length line. Those two lines therefore have to be part of the expected output.
             static const dim4 lim{1, 0, 1, 1};
             init_length_split(&len, 10, &lim);
             update_length_split(&len);
         },
         255,
         assert_re("update_length_split", kLimitExpr, "slice_limit = (1, 0, 1, 1)",
                   "[DBG] max_n=1 max_c=0 max_h=1 max_w=1\n[DBG] len=10, processed=0, "
                   "slice=0\n")},
        {"zero block limit",
         [] {
             // Unlike the length split, nothing is printed before the refusal, because the block
             // split prints only once it has a slice.
             const dim4 s{1, 3, 2, 5}, lim{1, 2, 0, 4};
             init_block_split(&block, &s, &lim);
             update_block_split(&block);
         },
         255, assert_re("update_block_split", kLimitExpr, "slice_limit = (1, 2, 0, 4)")},
        {"block budget 0 with the switch off",
         [] {
             // With the gated check off, init goes on and a budget of 0 ends as part of a row with
             // w=0. The update then catches it, showing limits of (1, 64, 1, 0).
             forbid_atomic_cmodel_assert();
             const dim4 s{3, 130, 50, 70};
             init_block_split_with_hint(&block, 0, &s, DT_FP32, true);
             update_block_split(&block);
         },
         255, assert_re("update_block_split", kLimitExpr, "slice_limit = (1, 64, 1, 0)")},
        {"negative block shape",
         [] {
             const dim4 s{1, -3, 2, 5};
             init_block_split_with_hint(&block, 1000, &s, DT_FP32, true);
         },
         255,
         assert_re("init_block_split_with_hint",
                   "shape.n>=0 && shape.c>=0 && shape.h>=0 && shape.w>=0",
                   "shape = (1, -3, 2, 5)")},
        {"zero mm limit",
         [] {
             init_mm_split(&mm, 4, 4, 4, 2, 0, 2);
             update_mm_split(&mm);
         },
         255,
         assert_re("update_mm_split", "L_maxM>0 && maxK>0 && R_maxN>0",
                   "L_maxM = 2, maxK = 0, R_maxN = 2")},
        {"null global stride on load",
         [] {
             const dim4 s{1, 1, 1, 1};
             load_tensor(0, G, &s, nullptr, DT_FP32, true);
         },
         255, assert_re("load_tensor", "global_stride != NULL", "none.")},
        {"null global stride on save",
         [] {
             const dim4 s{1, 1, 1, 1};
             save_tensor(G, 0, &s, nullptr, DT_FP32, true);
         },
         255, assert_re("save_tensor", "global_stride != NULL", "none.")},
        {"one row does not fit, switch off",
         [] {
             forbid_atomic_cmodel_assert();
             same_tensor_split_nh(1, 100, 1, 1, 10, 1000);
         },
         255,
         assert_re("same_tensor_split_nh", "(int)nh_secs.hsecs < input_h",
                   "one row per section does not fit 100 bytes")},
        {"one batch row does not fit, switch off",
         [] {
             // With several batches the search begins from one batch per section, but a row of two
             // tensors is 2 * 1000 * 4 = 8000 bytes, so it ends in the same refusal as a single
             // batch.
             forbid_atomic_cmodel_assert();
             same_tensor_split_nh(2, 100, 4, 1, 10, 1000);
         },
         255,
         assert_re("same_tensor_split_nh", "(int)nh_secs.hsecs < input_h",
                   "one row per section does not fit 100 bytes")},
        {"nine slots, switch off",
         [] {
             // The gated check looks only at the upper bound and this one at both. That is why
             // zero slots, in the next entry, exits with 255 without turning the switch off.
             forbid_atomic_cmodel_assert();
             pipeline_info_init(&ring, 9);
         },
         255,
         assert_re("pipeline_info_init", "pipe_num >= 1 && pipe_num <= 8", "pipe_num = 9")},
        {"zero slots", [] { pipeline_info_init(&ring, 0); }, 255,
         assert_re("pipeline_info_init", "pipe_num >= 1 && pipe_num <= 8", "pipe_num = 0")},
        {"step past the ring, switch off",
         [] {
             // With the gated check on the step turned off, the check on the computed slot refuses
             // instead: step 5 in a ring of three gives slot -3.
             forbid_atomic_cmodel_assert();
             pipeline_info_init(&ring, 3);
             pipeline_should_work(&ring, 5, nullptr);
         },
         255,
         assert_re("pipeline_should_work", "pos >= 0 && pos < info->pipe_num_",
                   "step = 5, slot = -3, pipe_num_ = 3")},
    });
}

}  // namespace

}  // namespace firmware_core_misc_function_split_util_test
