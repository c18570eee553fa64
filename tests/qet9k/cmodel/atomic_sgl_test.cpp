// The line forms of the scatter-gather model (codes 17 to 19) on the tensor
// engine: hand-built commands, results read back from local memory and
// compared with plain loops.
// labels: threads
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "qet9k/cmodel/sg_test_util.h"

namespace qet9k_cmodel_atomic_sgl_test {

namespace {

using namespace qk_sg_test;

constexpr const char *kPath = "qet9k/cmodel/src/atomic_sgl";
// The operands sit 0x10000 apart. The largest source here, 300 rows of 64 bytes for each of two
// channels, needs 0x4b00 bytes in a lane and so stays clear of kB.
constexpr uint32_t kA = 0x0000, kB = 0x10000, kR = 0x20000, kCnt = 0x30000;

// Pins the function and the asserted expression of the expected message, while the number is
// matched by a pattern and may vary.
std::string model_re(const std::string &func, const std::string &expr) {
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, "none.");
}

// A (1, C, Ah, W): rows rounded up; channels Ah rows apart (mode 3) or
// channel stride zero (any other mode).
View line_source(int C, int Ah, int W, int es, int short_str) {
    // hs is the row stride in elements, rounded up to 64 bytes: W = 19 with 4-byte elements gives
    // eu = 16 and hs = 32.
    const int64_t eu = 64 / es, hs = (W + eu - 1) / eu * eu;
    // Channels c and c + 64 share a lane, so C = 70 puts two blocks of Ah rows in a lane and the
    // batch stride must span both.
    if (short_str == 3) return View{kA, 1, C, Ah, W, es, {hs * Ah * ((C + 63) / 64), hs * Ah, hs, 1}};
    return View{kA, 1, C, Ah, W, es, {0, 0, hs, 1}};
}

// For a gather, Ah bounds the indices and Rh counts them; for a scatter the roles swap. A_h is set
// on its own because r_shape carries only the result's shape.
RawSg line_cmd(int op, int N, int C, int Rh, int W, int Ah, int rprec, int bprec, int short_str) {
    RawSg cmd(op);
    cmd.r_shape(N, C, Rh, W).set(SG_A_H, Ah).precs(rprec, 0, bprec).addrs(kA, kB, kR);
    cmd.set(SG_A_SHORT_STR, short_str);
    return cmd;
}

using SglTest = SgModel;

TEST_F(SglTest, LineGatherAndScatterMatchPlainLoops) {
    struct Case {
        int op, rprec, bprec, short_str;
    };
    const Case cases[] = {
        {PE_S_gather_line, FP32, INT16, 3}, {PE_S_gather_line, INT8, INT8, 4},
        {PE_S_scatter_line, FP16, INT16, 3}, {PE_S_scatter_line, INT32, INT8, 4},
    };
    std::mt19937 rng(17);
    const int N = 2, C = 70, Ah = 6, Rh = 5, W = 19;
    for (const Case &cs : cases) {
        const bool gather = cs.op == PE_S_gather_line;
        // There is one index per line written in a gather, and one per line read in a scatter.
        const int es = es_of(cs.rprec), bes = es_of(cs.bprec), blines = gather ? Rh : Ah;
        const View A = line_source(C, Ah, W, es, cs.short_str);
        const View R = row_aligned(kR, N, C, Rh, W, es);
        View B{kB, N, C, blines, 1, bes};
        store_e(A, random_e(rng, A.count(), es));
        // A is read back rather than kept from the random data: with channel stride zero, channels
        // 64 to 69 overlap channels 0 to 5, so only memory tells which values the command will
        // see.
        const std::vector<uint32_t> a = load_e(A), r0 = random_e(rng, R.count(), es);
        std::vector<uint32_t> b(B.count());
        // Indices stay below the height of the side they address. In the scatter, six source lines
        // go to five result lines, so at least one target repeats in every channel.
        for (auto &x : b) x = rng() % (uint32_t)(gather ? Ah : Rh);
        store_e(R, r0);
        store_e(B, b);
        RawSg cmd = line_cmd(cs.op, N, C, Rh, W, Ah, cs.rprec, cs.bprec, cs.short_str);
        run(cmd);
        // Starting from the old contents of R makes the comparison also check that lines no index
        // names are left alone.
        std::vector<uint32_t> want = r0;
        // The loops visit h in ascending order, so when a scatter repeats a target the highest
        // source line wins, and the model must agree.
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int h = 0; h < blines; h++) {
                    const uint32_t i = b[((size_t)n * C + c) * blines + h];
                    const size_t rline = (((size_t)n * C + c) * Rh + (gather ? h : i)) * W;
                    // No n appears here: A has a single batch, which both result batches read.
                    const size_t aline = ((size_t)c * Ah + (gather ? i : h)) * W;
                    for (int w = 0; w < W; w++) want[rline + w] = a[aline + w];
                }
        EXPECT_EQ(load_e(R), want) << "op " << cs.op << " short_str " << cs.short_str;
    }
}

// An 8-bit index 255 with the limit on fills the whole line, or keeps it,
// whatever A_h is.
TEST_F(SglTest, InvalidLineIndexFillsOrKeepsTheLine) {
    const int C = 2, Ah = 300, Rh = 3, W = 5;
    const View A = line_source(C, Ah, W, 2, 3);
    const View R = row_aligned(kR, 1, C, Rh, W, 2);
    View B{kB, 1, C, Rh, 1, 1};
    std::vector<uint32_t> a(A.count());
    for (size_t i = 0; i < a.size(); i++) a[i] = (uint32_t)i;
    store_e(A, a);
    store_e(B, {255, 1, 0, 2, 255, 255});
    for (int fill : {0, 1}) {
        // R is reset on each pass, otherwise the keep case could not be told from leftovers of an
        // earlier run.
        store_e(R, std::vector<uint32_t>(R.count(), 0x4444));
        RawSg cmd = line_cmd(PE_S_gather_line, 1, C, Rh, W, Ah, INT16, INT8, 3);
        cmd.set(SG_LIMIT_EN, 1).set(SG_FILL_CONST, fill).set(SG_FILL_VALUE, 0xabcd1234u);
        run(cmd);
        // Elements are 2 bytes wide, so only the low half of the fill value 0xabcd1234 is
        // expected.
        const uint32_t other = fill ? 0x1234 : 0x4444;
        std::vector<uint32_t> want;
        const int idx[2][3] = {{-1, 1, 0}, {2, -1, -1}};
        for (int c = 0; c < C; c++)
            for (int h = 0; h < Rh; h++)
                for (int w = 0; w < W; w++)
                    want.push_back(idx[c][h] < 0 ? other : a[((size_t)c * Ah + idx[c][h]) * W + w]);
        EXPECT_EQ(load_e(R), want) << "fill " << fill;
    }
}

TEST_F(SglTest, LineIndexPastTheSourceStops) {
    // A single index serves both commands, since the gather has one result line and the scatter
    // one source line.
    View B{kB, 1, 1, 1, 1, 2};
    store_e(B, {65535});  // the limit is off: an ordinary index
    RawSg g = line_cmd(PE_S_gather_line, 1, 1, 1, 4, 8, FP32, INT16, 3);
    // The death check runs the command in a child process, so the exit does not stop the test and
    // the scatter below still runs.
    EXPECT_EXIT(QK_DEATH(run(g)), ::testing::ExitedWithCode(255),
                model_re("atomic_scatter_gather_line", "ha < A_h"));
    RawSg s = line_cmd(PE_S_scatter_line, 1, 1, 2, 4, 1, FP32, INT16, 3);
    EXPECT_EXIT(QK_DEATH(run(s)), ::testing::ExitedWithCode(255),
                model_re("atomic_scatter_gather_line", "hr < R_h"));
}

// With a channel stride of zero, channels c and c + 64 gather from the same
// lines (those of their shared lane).
TEST_F(SglTest, ChannelStrideZeroSharesTheLanesLines) {
    const int C = 128, Ah = 3, Rh = 2, W = 4;
    const View A = line_source(C, Ah, W, 4, 4);
    const View R = row_aligned(kR, 1, C, Rh, W, 4);
    View B{kB, 1, C, Rh, 1, 1};
    std::vector<uint32_t> a(64 * Ah * W);
    for (size_t i = 0; i < a.size(); i++) a[i] = 0x1000 + (uint32_t)i;
    // Stored through a 64-channel view, so each shared line is written once; 16 is the row stride
    // of four 4-byte elements rounded up to 64 bytes.
    store_e(View{kA, 1, 64, Ah, W, 4, {0, 0, 16, 1}}, a);
    std::vector<uint32_t> b(B.count());
    for (int c = 0; c < C; c++) b[c * Rh] = 2, b[c * Rh + 1] = 0;
    store_e(B, b);
    RawSg cmd = line_cmd(PE_S_gather_line, 1, C, Rh, W, Ah, FP32, INT8, 4);
    run(cmd);
    const std::vector<uint32_t> r = load_e(R);
    for (int c = 0; c < 64; c++)
        for (int k = 0; k < Rh * W; k++) {
            ASSERT_EQ(r[c * Rh * W + k], r[(c + 64) * Rh * W + k]) << c;
            const int h = k / W == 0 ? 2 : 0;
            EXPECT_EQ(r[c * Rh * W + k], a[((size_t)c * Ah + h) * W + k % W]) << c;
        }
}

TEST_F(SglTest, MaskSelectByLinesPacksLinesAndCounts) {
    std::mt19937 rng(2);
    const int N = 2, C = 66, Ah = 7, W = 9;
    for (int mprec : {INT8, INT16, INT32}) {
        const int mes = es_of(mprec);
        const View A = line_source(C, Ah, W, 2, 3);
        const View R = row_aligned(kR, N, C, Ah, W, 2);
        View B{kB, N, C, Ah, 1, mes}, K{kCnt, N, C, 1, 1, 2, {}, true};
        const std::vector<uint32_t> a = random_e(rng, A.count(), 2), r0 = random_e(rng, R.count(), 2);
        std::vector<uint32_t> m(B.count());
        // A selected line gets one random bit within the mask's width, so a model that tests only
        // the lowest bit would fail: any nonzero mask selects.
        for (auto &x : m) x = rng() % 2 ? 1u << (rng() % (8 * mes)) : 0;
        for (int h = 0; h < Ah; h++) m[(size_t)(0 * C + 3) * Ah + h] = 0;  // row (0, 3) selects nothing
        store_e(A, a);
        store_e(R, r0);
        store_e(B, m);
        RawSg cmd(PE_S_mask_seline);
        // The result height is passed as 0, as the mask decides how many lines come out; R is
        // sized for Ah lines, the most a channel can keep.
        cmd.r_shape(N, C, 0, W).set(SG_A_H, Ah).precs(BFP16, 0, mprec).addrs(kA, kB, kR);
        cmd.set(SG_A_SHORT_STR, 3).set(SG_MASK_NUM_ADDR, kCnt);
        run(cmd);
        // Lines past a channel's count must keep their old contents, hence the start from r0.
        std::vector<uint32_t> want = r0, counts;
        for (size_t row = 0; row < (size_t)N * C; row++) {
            uint32_t cnt = 0;
            // Dropping the batch makes both batches read the same source: row 69 is batch 1,
            // channel 3, and reads channel 3 of A.
            const size_t c = row % C;
            for (int h = 0; h < Ah; h++) {
                if (!m[row * Ah + h]) continue;
                for (int w = 0; w < W; w++) want[(row * Ah + cnt) * W + w] = a[(c * Ah + h) * W + w];
                cnt++;
            }
            counts.push_back(cnt);
        }
        EXPECT_EQ(load_e(R), want) << mprec;
        EXPECT_EQ(load_e(K), counts) << mprec;
        // Guards the test's own data: entry 3 is batch 0, channel 3, whose masks were cleared
        // above, so a zero count is really exercised.
        EXPECT_EQ(counts[3], 0u);
    }
}

TEST_F(SglTest, ImpossibleCodesAndMaskPrecisionsStop) {
    // The mask precision is a floating-point one, unlike the three integer widths run above, and
    // the command must stop rather than select lines.
    RawSg mask = line_cmd(PE_S_mask_seline, 1, 1, 0, 4, 2, FP32, FP16, 3);
    mask.set(SG_MASK_NUM_ADDR, kCnt);
    EXPECT_EXIT(QK_DEATH(run(mask)), ::testing::ExitedWithCode(255),
                model_re("atomic_mask_seline", "0"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_sgl_test
