// The per-element scatter-gather model (codes 0 to 10 and 13 to 16) on the
// tensor engine: hand-built commands run on the engine thread and the results
// are read back from local memory and compared with plain loops.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "qet9k/cmodel/sg_test_util.h"

namespace qet9k_cmodel_atomic_sg_test {

namespace {

using namespace qk_sg_test;

constexpr const char *kPath = "qet9k/cmodel/src/atomic_sg";
// Addresses within a lane, 0x8000 bytes apart, with the lane bits zero so that operands start in
// lane 0. kCnt is for the per-row counts of the select and non-zero commands.
constexpr uint32_t kA = 0x0000, kB = 0x8000, kR = 0x10000, kCnt = 0x18000;

// The line number is left open, so edits to the model that move an assertion do not break the
// tests; the function name and the expression must match.
std::string model_re(const std::string &func, const std::string &expr,
                     const std::string &info = "none.") {
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, info);
}

// Rounds w up to a whole number of 64-byte units, counted in elements: 37 elements of 4 bytes
// become 48, and 37 of 1 byte become 64.
int64_t eu_round(int64_t w, int es) {
    const int64_t eu = 64 / es;
    return (w + eu - 1) / eu * eu;
}

// Channel stride zero: every channel reads the row in its own lane.
View cstride0(uint32_t addr, int c, int w, int es) {
    // The second stride is the channel's, so channels c and c + 64 share the same bytes. A store
    // through this view leaves the later channel's row there.
    return View{addr, 1, c, 1, w, es, {0, 0, eu_round(w, es), 1}};
}

using SgTest = SgModel;

// ---------------------------------------------------------------------------
// Gathers and scatters along w.

TEST_F(SgTest, PerLaneGatherAndScatterMatchPlainLoops) {
    struct Case {
        int op, bprec, rprec;
    };
    const Case cases[] = {
        {PL_gather_d1coor, INT8, INT8},   {PL_gather_d1coor, INT16, FP32},
        {PL_gather_d1coor, INT16, FP16},  {PL_scatter_d1coor, INT8, INT16},
        {PL_scatter_d1coor, INT16, FP32}, {PL_scatter_d1coor, INT16, INT8},
    };
    std::mt19937 rng(5);
    const int N = 2, C = 70, Aw = 37, Rw = 29;
    for (const Case &cs : cases) {
        const bool gather = cs.op == PL_gather_d1coor;
        // k is the length of the index list: a gather needs one index for each element of an R
        // row, a scatter one for each element of an A row.
        const int es = es_of(cs.rprec), bes = es_of(cs.bprec), k = gather ? Rw : Aw;
        View A{kA, N, C, 1, Aw, es}, R{kR, N, C, 1, Rw, es};
        // A single list of k indices, laid along the channel dimension, serves all N * C rows.
        View B{kB, 1, k, 1, 1, bes, {}, true};
        // R starts with random contents, so the comparison also covers the elements that a scatter
        // does not reach.
        const std::vector<uint32_t> a = random_e(rng, A.count(), es), r0 = random_e(rng, R.count(), es);
        std::vector<uint32_t> b(k);
        // Indices stay inside the row they address, A's for a gather and R's for a scatter. The
        // scatter has 37 indices for 29 positions, so duplicates are certain, and the ascending
        // loop below makes the last one win.
        for (auto &x : b) x = rng() % (uint32_t)(gather ? Aw : Rw);
        store_e(A, a);
        store_e(R, r0);
        store_e(B, b);
        RawSg cmd(cs.op);
        cmd.r_shape(N, C, 1, Rw).set(SG_A_H, 1).set(SG_A_W, Aw).set(SG_B_C, k).set(SG_B_W, 1);
        // Note the two orders: precs takes R, A, B, while addrs takes A, B, R.
        cmd.precs(cs.rprec, cs.rprec, cs.bprec).addrs(kA, kB, kR);
        run(cmd);
        std::vector<uint32_t> want = r0;
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int i = 0; i < k; i++) {
                    const size_t row_r = ((size_t)n * C + c) * Rw, row_a = ((size_t)n * C + c) * Aw;
                    if (gather)
                        want[row_r + i] = a[row_a + b[i]];
                    else
                        want[row_r + b[i]] = a[row_a + i];
                }
        EXPECT_EQ(load_e(R), want) << "op " << cs.op << " prec " << cs.rprec;
    }
}

TEST_F(SgTest, BatchBroadcastGatherAndScatterMatchPlainLoops) {
    struct Case {
        int op, bprec, rprec, short_str;
    };
    const Case cases[] = {
        {PE_S_gather_d1coor, INT16, FP32, 0}, {PE_S_gather_hzd, INT8, INT8, 4},
        {PE_S_gather_d1coor, INT16, BFP16, 4}, {PE_S_scatter_d1coor, INT16, FP32, 0},
        {PE_S_scatter_hzd, INT8, INT16, 4},   {PE_S_scatter_hzd, INT16, INT32, 0},
    };
    std::mt19937 rng(9);
    // 130 channels go round the 64 lanes more than twice, so with channel stride zero up to three
    // channels share one row of A.
    const int N = 2, C = 130, Aw = 37, Rw = 29;
    for (const Case &cs : cases) {
        const bool gather = cs.op == PE_S_gather_d1coor || cs.op == PE_S_gather_hzd;
        const int es = es_of(cs.rprec), bes = es_of(cs.bprec), Bw = gather ? Rw : Aw;
        // A has a single batch that is reused for each n. A short_str of 4 goes with the
        // stride-zero view, 0 with the default layout.
        const View A = cs.short_str ? cstride0(kA, C, Aw, es) : View{kA, 1, C, 1, Aw, es};
        View R{kR, N, C, 1, Rw, es}, B{kB, N, C, 1, Bw, bes};
        // Channel stride zero: channels c and c + 64 read one row, so the
        // reference reads A back through its own view.
        store_e(A, random_e(rng, A.count(), es));
        const std::vector<uint32_t> a = load_e(A), r0 = random_e(rng, R.count(), es);
        // Unlike the per-lane commands, each (n, c) row has its own indices.
        std::vector<uint32_t> b(B.count());
        for (auto &x : b) x = rng() % (uint32_t)(gather ? Aw : Rw);
        store_e(R, r0);
        store_e(B, b);
        RawSg cmd(cs.op);
        cmd.r_shape(N, C, 1, Rw).set(SG_A_H, 1).set(SG_A_W, Aw).set(SG_B_C, C).set(SG_B_W, Bw);
        cmd.precs(cs.rprec, cs.rprec, cs.bprec).addrs(kA, kB, kR).set(SG_A_SHORT_STR, cs.short_str);
        run(cmd);
        std::vector<uint32_t> want = r0;
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int i = 0; i < Bw; i++) {
                    const size_t row = (size_t)n * C + c;
                    // The index is taken from row (n, c), but the A row below depends on c alone.
                    const uint32_t idx = b[row * Bw + i];
                    if (gather)
                        want[row * Rw + i] = a[(size_t)c * Aw + idx];
                    else
                        want[row * Rw + idx] = a[(size_t)c * Aw + i];
                }
        EXPECT_EQ(load_e(R), want) << "op " << cs.op << " short_str " << cs.short_str;
    }
}

// The batch-broadcast gathers against a plain loop over the shapes that the
// model runs straight in the lanes (the table lookups of the vector searches
// among them) and those that keep it on its arrays: lanes cleared in the
// mask, channels from a later start lane and past lane 63, invalid indices
// under the limit, 8-bit indices into rows shorter and longer than 256, and
// R laid over A or B, where every element must read the operands as they
// were before the command.
TEST_F(SgTest, BatchBroadcastGatherAtEveryLayoutMatchesPlainLoops) {
    struct Case {
        const char *name;
        int op, bprec, rprec, short_str;
        int n, c, aw, rw;
        uint32_t a, b, r;  // addresses, lane in bits 18 and up
        int limit, fill;
        uint64_t mask;
    };
    constexpr uint32_t l5 = 5u << 18;
    const Case cases[] = {
        {"table lookup", PE_S_gather_d1coor, INT8, FP32, 4, 1, 64, 256, 480, kA, kB, kR, 0, 0, ~0ull},
        {"table lookup, 16-bit codes", PE_S_gather_hzd, INT16, FP32, 4, 1, 64, 300, 100, kA, kB, kR, 0, 0, ~0ull},
        {"per-channel rows", PE_S_gather_d1coor, INT8, FP32, 0, 2, 70, 40, 33, kA, kB, kR, 0, 0, ~0ull},
        {"from lane 5, masked", PE_S_gather_hzd, INT16, FP16, 4, 2, 130, 37, 29, l5 | kA, l5 | kB, kR,
         0, 0, 0xfff0ffff0ff0fff7ull},
        {"limit fills", PE_S_gather_d1coor, INT8, INT8, 0, 2, 67, 300, 45, kA, kB, l5 | kR, 1, 1, ~0ull},
        {"limit keeps", PE_S_gather_d1coor, INT32, FP32, 4, 1, 64, 70, 50, kA, kB, kR, 1, 0,
         0x7fffffffffffffffull},
        {"R over A", PE_S_gather_d1coor, INT8, FP32, 0, 1, 64, 64, 64, kA, kB, kA + 128, 0, 0, ~0ull},
        {"R over B", PE_S_gather_hzd, INT16, INT16, 4, 1, 64, 16, 40, kA, kB, kB + 32, 1, 1, ~0ull},
    };
    std::mt19937 rng(31);
    for (const Case &cs : cases) {
        const int es = es_of(cs.rprec), bes = es_of(cs.bprec);
        // The invalid index is all ones in 8 or 16 bits. The case with INT32 indices uses 0xffff
        // as well.
        const uint32_t inv = bes == 1 ? 0xffu : 0xffffu;
        const View A = cs.short_str ? cstride0(cs.a, cs.c, cs.aw, es) : View{cs.a, 1, cs.c, 1, cs.aw, es};
        const View B{cs.b, cs.n, cs.c, 1, cs.rw, bes}, R{cs.r, cs.n, cs.c, 1, cs.rw, es};
        // R is stored first so that, where it overlaps, the operands written after it are intact
        // when the command starts.
        store_e(R, random_e(rng, R.count(), es));
        store_e(A, random_e(rng, A.count(), es));
        std::vector<uint32_t> b(B.count());
        // With the limit on, about one index in eight is invalid. An 8-bit index keeps only its
        // low byte, so in the 300-wide case 299 reads back as 43; the loop below therefore uses
        // b0, not b.
        for (auto &x : b) x = rng() % 8 == 0 && cs.limit ? inv : rng() % (uint32_t)cs.aw;
        store_e(B, b);
        // The operands as the command finds them, R laid over A or B included.
        const std::vector<uint32_t> a = load_e(A), b0 = load_e(B), r0 = load_e(R);
        RawSg cmd(cs.op);
        cmd.r_shape(cs.n, cs.c, 1, cs.rw).set(SG_A_H, 1).set(SG_A_W, cs.aw).set(SG_B_C, cs.c);
        cmd.set(SG_B_W, cs.rw).precs(cs.rprec, cs.rprec, cs.bprec).addrs(cs.a, cs.b, cs.r);
        cmd.set(SG_A_SHORT_STR, cs.short_str).set(SG_LIMIT_EN, cs.limit);
        cmd.set(SG_FILL_CONST, cs.fill).set(SG_FILL_VALUE, 0x89abcdefu).set(BD_LANE_MASK, cs.mask);
        run(cmd);
        // A narrower element takes the low bytes of the fill value.
        const uint32_t fv = es == 4 ? 0x89abcdefu : es == 2 ? 0xcdefu : 0xefu;
        std::vector<uint32_t> want = r0;
        // The first lane comes from R's address. Channel c is then in lane (start + c) % 64, which
        // is the mask bit tested below.
        const int start = (int)(cs.r >> 18);
        for (int n = 0; n < cs.n; n++)
            for (int c = 0; c < cs.c; c++) {
                if (!((cs.mask >> ((start + c) % 64)) & 1)) continue;
                const size_t row = (size_t)n * cs.c + c;
                for (int k = 0; k < cs.rw; k++) {
                    const uint32_t idx = b0[row * cs.rw + k];
                    if (cs.limit && idx == inv) {
                        // Without the fill flag the element keeps what R held before the command,
                        // which want already contains.
                        if (cs.fill) want[row * cs.rw + k] = fv;
                        continue;
                    }
                    want[row * cs.rw + k] = a[(size_t)c * cs.aw + idx];
                }
            }
        // Where R lies over A or B, R's elements are read back through R.
        EXPECT_EQ(load_e(R), want) << cs.name;
    }
}

// An index past the row stops the command before it writes, whatever the
// layout of its operands.
TEST_F(SgTest, BatchBroadcastIndexPastTheRowStops) {
    for (const int short_str : {0, 4}) {
        const int C = 64, Aw = 40, Rw = 20;
        const View B{kB, 1, C, 1, Rw, 1};
        std::vector<uint32_t> b(B.count(), 3);
        // One index, at channel 5 and position 7, is 40, one past the last column 39. The others
        // are 3 and valid, so the check has to find a single bad entry.
        b[5 * Rw + 7] = Aw;
        store_e(B, b);
        RawSg g(PE_S_gather_d1coor);
        g.r_shape(1, C, 1, Rw).set(SG_A_H, 1).set(SG_A_W, Aw).set(SG_B_C, C).set(SG_B_W, Rw);
        g.precs(FP32, FP32, INT8).addrs(kA, kB, kR).set(SG_A_SHORT_STR, short_str);
        EXPECT_EXIT(QK_DEATH(run(g)), ::testing::ExitedWithCode(255),
                    model_re("gather_d1_core", "wa < param->A_w"))
            << short_str;
    }
}

// An all-ones index with the limit on keeps R or writes the low bytes of the
// fill value; with the limit off it is an ordinary index.
TEST_F(SgTest, InvalidIndexKeepsOrFills) {
    struct Case {
        const char *name;
        int op, bprec, rprec, limit, fill;
        std::vector<uint32_t> want;  // R row 0 of channel 0
    };
    // A row: 10 + w. R before: 0x5555... Index list: invalid, 1, 0.
    const Case cases[] = {
        {"limit keeps", PL_gather_d1coor, INT8, INT8, 1, 0, {0x55, 11, 10}},
        {"limit fills low byte", PL_gather_d1coor, INT8, INT8, 1, 1, {0x78, 11, 10}},
        {"16-bit index fills low half", PE_S_gather_d1coor, INT16, FP16, 1, 1, {0x5678, 11, 10}},
        {"16-bit index keeps", PE_S_gather_hzd, INT16, INT32, 1, 0, {0x55555555u, 11, 10}},
        {"4-byte fill", PE_S_gather_d1coor, INT8, FP32, 1, 1, {0x12345678u, 11, 10}},
    };
    for (const Case &cs : cases) {
        const int es = es_of(cs.rprec), bes = es_of(cs.bprec);
        const uint32_t inv = bes == 1 ? 0xff : 0xffff;
        const bool per_lane = cs.op == PL_gather_d1coor;
        // The A rows are 300 wide, so 255 would be a valid column. Were it read as an ordinary
        // index, the result would be 265 (9 in a byte), which differs from both the kept and the
        // filled value.
        View A{kA, 1, 2, 1, 300, es}, R{kR, 1, 2, 1, 3, es};
        // The per-lane gather reads one list along c; the batch-broadcast gathers read one row
        // along w for each channel.
        View B = per_lane ? View{kB, 1, 3, 1, 1, bes, {}, true} : View{kB, 1, 2, 1, 3, bes};
        std::vector<uint32_t> a(A.count());
        for (size_t i = 0; i < a.size(); i++) a[i] = 10 + (uint32_t)(i % 300);
        store_e(A, a);
        store_e(R, std::vector<uint32_t>(R.count(), 0x55555555u));
        std::vector<uint32_t> b;
        // One triple for the shared list, or one for each of the two channels.
        for (size_t i = 0; i < B.count() / 3; i++) b.insert(b.end(), {inv, 1, 0});
        store_e(B, b);
        RawSg cmd(cs.op);
        cmd.r_shape(1, 2, 1, 3).set(SG_A_H, 1).set(SG_A_W, 300).set(SG_B_C, per_lane ? 3 : 2);
        cmd.set(SG_B_W, per_lane ? 1 : 3).precs(cs.rprec, cs.rprec, cs.bprec).addrs(kA, kB, kR);
        cmd.set(SG_LIMIT_EN, cs.limit).set(SG_FILL_CONST, cs.fill).set(SG_FILL_VALUE, 0x12345678u);
        run(cmd);
        std::vector<uint32_t> got = load_e(R);
        // Only row 0 of channel 0 is compared with the expected values.
        got.resize(3);
        EXPECT_EQ(got, cs.want) << cs.name;
    }
}

TEST_F(SgTest, IndexPastTheSourceStops) {
    // 16-bit 65535 with the limit off is an ordinary index.
    View B{kB, 1, 2, 1, 1, 2, {}, true};
    // The gather below has 8 columns in A and the scatter 4 in R, so 65535 is out of range for
    // both.
    store_e(B, {65535, 0});
    RawSg g(PL_gather_d1coor);
    g.r_shape(1, 1, 1, 2).set(SG_A_H, 1).set(SG_A_W, 8).set(SG_B_C, 2).set(SG_B_W, 1);
    g.precs(INT8, INT8, INT16).addrs(kA, kB, kR);
    EXPECT_EXIT(QK_DEATH(run(g)), ::testing::ExitedWithCode(255),
                model_re("gather_d1_core", "wa < param->A_w"));
    RawSg s(PL_scatter_d1coor);
    s.r_shape(1, 1, 1, 4).set(SG_A_H, 1).set(SG_A_W, 2).set(SG_B_C, 2).set(SG_B_W, 1);
    s.precs(INT8, INT8, INT16).addrs(kA, kB, kR).set(SG_LIMIT_EN, 0);
    EXPECT_EXIT(QK_DEATH(run(s)), ::testing::ExitedWithCode(255),
                model_re("scatter_d1_core", "wr < param->R_w"));
}

TEST_F(SgTest, ScatterSkipsInvalidEntriesAndTheLaterDuplicateWins) {
    struct Case {
        int op, fill;
    };
    for (const Case &cs : {Case{PL_scatter_d1coor, 0}, Case{PE_S_scatter_d1coor, 0},
                           Case{PE_S_scatter_hzd, 1}}) {
        const bool per_lane = cs.op == PL_scatter_d1coor;
        View A{kA, 1, 1, 1, 4, 4}, R{kR, 1, 1, 1, 4, 4};
        View B = per_lane ? View{kB, 1, 4, 1, 1, 1, {}, true} : View{kB, 1, 1, 1, 4, 1};
        store_e(A, {100, 200, 300, 400});
        store_e(R, {7, 7, 7, 7});
        // Traced: 100 goes to R[2], 200 replaces it there, 300 is skipped because 255 is the
        // invalid 8-bit index, and 400 goes to R[0]. R[1] and R[3] keep their 7.
        store_e(B, {2, 2, 255, 0});
        RawSg cmd(cs.op);
        cmd.r_shape(1, 1, 1, 4).set(SG_A_H, 1).set(SG_A_W, 4).set(SG_B_C, per_lane ? 4 : 1);
        cmd.set(SG_B_W, per_lane ? 1 : 4).precs(FP32, FP32, INT8).addrs(kA, kB, kR);
        // The fill flag of a stream scatter changes nothing.
        cmd.set(SG_LIMIT_EN, 1).set(SG_FILL_CONST, cs.fill).set(SG_FILL_VALUE, 0xeeeeeeee);
        run(cmd);
        EXPECT_EQ(load_e(R), (std::vector<uint32_t>{400, 7, 200, 7})) << cs.op;
    }
}

TEST_F(SgTest, LaneClearedInTheMaskKeepsItsBytes) {
    const int C = 6, W = 4;
    View A{kA, 1, C, 1, W, 4}, B{kB, 1, C, 1, W, 1}, R{kR, 1, C, 1, W, 4};
    std::vector<uint32_t> a(A.count());
    for (size_t i = 0; i < a.size(); i++) a[i] = 1000 + (uint32_t)i;
    store_e(A, a);
    // Every index selects column 3, so channel c is filled with 1000 + 4c + 3.
    store_e(B, std::vector<uint32_t>(B.count(), 3));
    store_e(R, std::vector<uint32_t>(R.count(), 0xabababab));
    RawSg cmd(PE_S_gather_hzd);
    cmd.r_shape(1, C, 1, W).set(SG_A_H, 1).set(SG_A_W, W).set(SG_B_C, C).set(SG_B_W, W);
    // R starts at lane 0, so clearing lane 3 affects channel 3.
    cmd.precs(FP32, FP32, INT8).addrs(kA, kB, kR).set(BD_LANE_MASK, ~(1ull << 3));
    run(cmd);
    const std::vector<uint32_t> r = load_e(R);
    for (int c = 0; c < C; c++)
        for (int w = 0; w < W; w++)
            EXPECT_EQ(r[c * W + w], c == 3 ? 0xababababu : 1000u + c * W + 3) << c << "," << w;
}

// ---------------------------------------------------------------------------
// Coordinate gathers and scatters, rectangles.

TEST_F(SgTest, CoordinateGatherAndScatter) {
    std::mt19937 rng(3);
    const int N = 2, C = 66, Ah = 5, Aw = 7, Rw = 9;
    for (int rprec : {INT8, FP16, FP32}) {
        const int es = es_of(rprec);
        // Gather: R (N, C, 1, Rw) from A (N, C, Ah, Aw).
        View A{kA, N, C, Ah, Aw, es}, R{kR, N, C, 1, Rw, es}, B{kB, 1, Rw, 1, 1, 4, {}, true};
        const std::vector<uint32_t> a = random_e(rng, A.count(), es), r0 = random_e(rng, R.count(), es);
        std::vector<uint32_t> b(Rw);
        for (int k = 0; k < Rw; k++) b[k] = (rng() % Ah) << 16 | (rng() % Aw);
        // h is 0xffff here, which marks the whole coordinate as invalid although w is 3.
        b[4] = 0xffff0003u;  // invalid with the limit on: filled
        store_e(A, a);
        store_e(R, r0);
        store_e(B, b);
        RawSg g(PL_gather_d2coor);
        g.r_shape(N, C, 1, Rw).set(SG_A_H, Ah).set(SG_A_W, Aw).set(SG_B_C, Rw).set(SG_B_W, 1);
        g.precs(rprec, rprec, INT16).addrs(kA, kB, kR).set(SG_LIMIT_EN, 1).set(SG_FILL_CONST, 1);
        g.set(SG_FILL_VALUE, 0xfedcba98u);
        run(g);
        std::vector<uint32_t> want = r0;
        const uint32_t fill = es == 4 ? 0xfedcba98u : es == 2 ? 0xba98u : 0x98u;
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int k = 0; k < Rw; k++) {
                    const size_t row = (size_t)n * C + c;
                    want[row * Rw + k] = k == 4 ? fill
                                                : a[row * Ah * Aw + (b[k] >> 16) * Aw + (b[k] & 0xffff)];
                }
        EXPECT_EQ(load_e(R), want) << "gather prec " << rprec;

        // Scatter: R (N, C, Ah, Aw) from A (N, C, 1, Rw); the later entry wins.
        View A2{kA, N, C, 1, Rw, es}, R2{kR, N, C, Ah, Aw, es};
        const std::vector<uint32_t> a2 = random_e(rng, A2.count(), es), r2 = random_e(rng, R2.count(), es);
        // Makes entries 2 and 6 address the same element, so the scatter's result depends on the
        // order of the writes.
        b[6] = b[2];
        store_e(A2, a2);
        store_e(R2, r2);
        // Entry 4 is still the invalid coordinate, and the scatter must skip it.
        store_e(B, b);
        RawSg s(PL_scatter_d2coor);
        s.r_shape(N, C, Ah, Aw).set(SG_A_H, 1).set(SG_A_W, Rw).set(SG_B_C, Rw).set(SG_B_W, 1);
        s.precs(rprec, rprec, INT16).addrs(kA, kB, kR).set(SG_LIMIT_EN, 1);
        run(s);
        std::vector<uint32_t> want2 = r2;
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int k = 0; k < Rw; k++) {
                    if (k == 4) continue;
                    const size_t row = (size_t)n * C + c;
                    want2[row * Ah * Aw + (b[k] >> 16) * Aw + (b[k] & 0xffff)] = a2[row * Rw + k];
                }
        EXPECT_EQ(load_e(R2), want2) << "scatter prec " << rprec;
    }
}

// Without the fill an invalid coordinate keeps R's contents; a lane cleared
// in the mask keeps all of its bytes; and an R that overlaps A reads A as it
// was before the command.
TEST_F(SgTest, CoordinateGatherKeepsUnfilledEntriesMaskedLanesAndReadsAFirst) {
    std::mt19937 rng(5);
    const int C = 5, Ah = 3, Aw = 6, Rw = 4;
    // The second address puts R two 4-byte elements into A's first row.
    for (uint32_t r_addr : {kR, kA + 4u * 2}) {
        View A{kA, 1, C, Ah, Aw, 4}, R{r_addr, 1, C, 1, Rw, 4}, B{kB, 1, Rw, 1, 1, 4, {}, true};
        const std::vector<uint32_t> a = random_e(rng, A.count(), 4);
        store_e(A, a);
        // R's contents are read after A is stored, because in the overlapping case they are A's
        // own elements.
        const std::vector<uint32_t> r0 = load_e(R);
        // In order: (2, 5), the last element of A; an invalid entry; (0, 0); and (1, 3).
        const std::vector<uint32_t> b = {0x00020005u, 0xffff0001u, 0x00000000u, 0x00010003u};
        store_e(B, b);
        RawSg g(PL_gather_d2coor);
        g.r_shape(1, C, 1, Rw).set(SG_A_H, Ah).set(SG_A_W, Aw).set(SG_B_C, Rw).set(SG_B_W, 1);
        // The limit is on and the fill flag is left at 0, so entry 1 must keep R's contents.
        g.precs(FP32, FP32, INT16).addrs(kA, kB, r_addr).set(SG_LIMIT_EN, 1);
        g.set(BD_LANE_MASK, ~(1ull << 2));
        run(g);
        std::vector<uint32_t> want = r0;
        for (int c = 0; c < C; c++)
            for (int k = 0; k < Rw; k++) {
                // Channel 2 sits in the masked lane and entry 1 is the invalid coordinate.
                if (c == 2 || k == 1) continue;
                want[c * Rw + k] = a[c * Ah * Aw + (b[k] >> 16) * Aw + (b[k] & 0xffff)];
            }
        EXPECT_EQ(load_e(R), want) << "R at " << r_addr;
    }
}

// Long rows at every element width, with the fill and without it: most
// coordinates invalid, in runs and scattered (the rows the sampling layers
// gather), lanes cleared in the mask and channels past lane 63; against a
// plain loop.
TEST_F(SgTest, CoordinateGatherLongRowsAtEveryWidth) {
    std::mt19937 rng(17);
    const int N = 2, C = 67, Ah = 6, Aw = 11, Rw = 45;
    const uint64_t mask = 0xfff0ffff0ff0fff7ull;
    for (int rprec : {INT8, FP16, FP32}) {
        for (const bool fill : {true, false}) {
            const int es = es_of(rprec);
            View A{(3u << 18 | kA), N, C, Ah, Aw, es}, R{(3u << 18 | kR), N, C, 1, Rw, es};
            View B{kB, 1, Rw, 1, 1, 4, {}, true};
            const std::vector<uint32_t> a = random_e(rng, A.count(), es),
                                        r0 = random_e(rng, R.count(), es);
            std::vector<uint32_t> b(Rw);
            for (int k = 0; k < Rw; k++) {
                const uint32_t h = rng() % Ah, w = rng() % Aw;
                // Entries 8 to 15 form a run of invalid rows. Elsewhere kind 1 has an invalid h,
                // kind 2 an invalid w, and kinds 0 and 3 are valid.
                const int kind = k >= 8 && k < 16 ? 1 : (int)(rng() % 4);
                b[k] = kind == 1 ? 0xffff0000u | w : kind == 2 ? h << 16 | 0xffffu : h << 16 | w;
            }
            store_e(A, a);
            store_e(R, r0);
            store_e(B, b);
            RawSg g(PL_gather_d2coor);
            g.r_shape(N, C, 1, Rw).set(SG_A_H, Ah).set(SG_A_W, Aw).set(SG_B_C, Rw).set(SG_B_W, 1);
            g.precs(rprec, rprec, INT16).addrs((3u << 18 | kA), kB, (3u << 18 | kR)).set(SG_LIMIT_EN, 1);
            g.set(SG_FILL_CONST, fill ? 1 : 0).set(SG_FILL_VALUE, 0x89abcdefu);
            g.set(BD_LANE_MASK, mask);
            run(g);
            std::vector<uint32_t> want = r0;
            const uint32_t fv = es == 4 ? 0x89abcdefu : es == 2 ? 0xcdefu : 0xefu;
            for (int n = 0; n < N; n++)
                for (int c = 0; c < C; c++) {
                    // Both operands start at lane 3, so channel 61 wraps to lane 0.
                    if (!((mask >> ((3 + c) % 64)) & 1)) continue;
                    const size_t row = (size_t)n * C + c;
                    for (int k = 0; k < Rw; k++) {
                        const uint32_t h = b[k] >> 16, w = b[k] & 0xffff;
                        // Either half being 0xffff makes the coordinate invalid, even if the other
                        // half is in range.
                        if (h == 0xffff || w == 0xffff) {
                            if (fill) want[row * Rw + k] = fv;
                            continue;
                        }
                        want[row * Rw + k] = a[row * Ah * Aw + h * Aw + w];
                    }
                }
            EXPECT_EQ(load_e(R), want) << "prec " << rprec << " fill " << fill;
        }
    }
}

TEST_F(SgTest, CoordinatePastTheSourceStops) {
    View B{kB, 1, 1, 1, 1, 4, {}, true};
    store_e(B, {0x00020000u});  // h 2 of a 2-row source
    RawSg g(PL_gather_d2coor);
    g.r_shape(1, 1, 1, 1).set(SG_A_H, 2).set(SG_A_W, 4).set(SG_B_C, 1).set(SG_B_W, 1);
    g.precs(FP32, FP32, INT16).addrs(kA, kB, kR);
    // w is 0 and in range, so it is the ha half of the condition that fails, with ha = 2 against
    // A_h = 2.
    EXPECT_EXIT(QK_DEATH(run(g)), ::testing::ExitedWithCode(255),
                model_re("atomic_pl_sgd2", "wa < param->A_w && ha < param->A_h"));
}

// kh x kw larger than the rectangle: the positions past its last row and
// column take the fill value, or keep their contents.
TEST_F(SgTest, RectangleGatherFillsOrKeepsBeyondTheRectangle) {
    const int Ah = 4, Aw = 5, kh = 3, kw = 3, Rw = 2;
    View A{kA, 1, 2, Ah, Aw, 2};
    std::vector<uint32_t> a(A.count());
    // Each element holds its own flat index, so a wrong result shows where it was read from.
    for (size_t i = 0; i < a.size(); i++) a[i] = (uint32_t)i;
    store_e(A, a);
    // Column 0: rows 1..2, columns 2..3 (2 x 2); column 1: start (3, 4), last
    // (3, 4) (1 x 1).
    View B{kB, 1, Rw, 1, 2, 4, {}, true};
    store_e(B, {1u << 16 | 2, 2u << 16 | 3, 3u << 16 | 4, 3u << 16 | 4});
    // Each of the kh * kw = 9 positions in the window is a row of R, and each rectangle is a
    // column.
    const View R = row_aligned(kR, 1, 2, kh * kw, Rw, 2);
    for (int fill : {0, 1}) {
        store_e(R, std::vector<uint32_t>(R.count(), 0x7777));
        RawSg cmd(PL_gather_rec);
        cmd.r_shape(1, 2, 1, Rw).set(SG_A_H, Ah).set(SG_A_W, Aw).set(SG_B_C, Rw).set(SG_B_W, 1);
        cmd.precs(INT16, INT16, INT16).addrs(kA, kB, kR).set(SG_KH, kh).set(SG_KW, kw);
        // Only the low 16 bits of the fill value fit an INT16 element, so the filled positions
        // read 1.
        cmd.set(SG_FILL_CONST, fill).set(SG_FILL_VALUE, 0x10001);
        run(cmd);
        std::vector<uint32_t> want;
        const uint32_t other = fill ? 1 : 0x7777;
        for (int c = 0; c < 2; c++)
            for (int dh = 0; dh < kh; dh++)
                for (int dw = 0; dw < kw; dw++)
                    for (int k = 0; k < Rw; k++) {
                        const int h0 = k == 0 ? 1 : 3, w0 = k == 0 ? 2 : 4;
                        const int he = k == 0 ? 2 : 3, we = k == 0 ? 3 : 4;
                        const int h = h0 + dh, w = w0 + dw;
                        // The bounds are tested before a is indexed. This matters for column 1,
                        // whose window runs to row 5 and column 6, outside the 4 x 5 source.
                        want.push_back(h <= he && w <= we ? a[(c * Ah + h) * Aw + w] : other);
                    }
        EXPECT_EQ(load_e(R), want) << "fill " << fill;
    }
}

// ---------------------------------------------------------------------------
// 4-bank gather.

TEST_F(SgTest, FourBankGatherReadsCopyZero) {
    const uint32_t a4 = 0x20000, b4 = 0x0, r4 = 0x10000;
    const int C = 3, Aw = 20, Rw = 6;
    // 20 elements of 4 bytes round up to 32, the distance between channels in each copy.
    const int64_t cs = eu_round(Aw, 4);
    std::vector<uint32_t> a((size_t)C * Aw);
    for (size_t i = 0; i < a.size(); i++) a[i] = 5000 + (uint32_t)i;
    // The same data is stored four times, 0x8000 bytes apart.
    for (int copy = 0; copy < 4; copy++)
        store_e(View{a4 + 0x8000u * copy, 1, C, 1, Aw, 4, {0, cs, Aw, 1}}, a);
    View B{b4, 1, C, 1, Rw, 2}, R{r4, 1, C, 1, Rw, 4};
    std::vector<uint32_t> b(B.count());
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint32_t)(i * 7 % Aw);
    // An invalid index with the limit on and no fill: that element must keep its 9.
    b[1] = 0xffff;
    store_e(B, b);
    store_e(R, std::vector<uint32_t>(R.count(), 9));
    RawSg cmd(PE_M_gather_d1coor);
    cmd.r_shape(1, C, 1, Rw).set(SG_A_H, 1).set(SG_A_W, Aw).set(SG_B_C, C).set(SG_B_W, Rw);
    cmd.precs(FP32, FP32, INT16).addrs(a4, b4, r4).set(SG_A_SHORT_STR, 3).set(SG_LIMIT_EN, 1);
    run(cmd);
    std::vector<uint32_t> want(R.count());
    for (int c = 0; c < C; c++)
        for (int k = 0; k < Rw; k++)
            want[c * Rw + k] = c == 0 && k == 1 ? 9 : a[c * Aw + b[c * Rw + k]];
    EXPECT_EQ(load_e(R), want);

    // One byte of copy 2 differs: stop before anything is written.
    *(View{a4 + 0x10000u, 1, C, 1, Aw, 4, {0, cs, Aw, 1}}.at(0, 2, 0, 19) + 3) ^= 1;
    // The changed byte is the last one of the last channel's row, so the copies have to be
    // compared right to the end.
    EXPECT_EXIT(QK_DEATH(run(cmd)), ::testing::ExitedWithCode(255),
                model_re("atomic_pem_gather_d1", "((u8*)cur_A)[j] == ((u8*)A_ptr)[j]"));
}

// ---------------------------------------------------------------------------
// Masked select, non-zero, counting scatter.

TEST_F(SgTest, MaskSelectPacksRowsAndCounts) {
    struct Case {
        int op, mprec, rprec, short_str;
    };
    const Case cases[] = {{PE_S_mask_select, INT8, FP32, 0},
                          {PE_S_mask_selhzd, INT16, INT8, 4},
                          {PE_S_mask_select, INT32, FP16, 4}};
    std::mt19937 rng(21);
    const int N = 2, C = 67, W = 23;
    for (const Case &cs : cases) {
        const int es = es_of(cs.rprec), mes = es_of(cs.mprec);
        const View A = cs.short_str ? cstride0(kA, C, W, es) : View{kA, 1, C, 1, W, es};
        // K holds one 16-bit count for each (n, c) row.
        View B{kB, N, C, 1, W, mes}, R{kR, N, C, 1, W, es}, K{kCnt, N, C, 1, 1, 2, {}, true};
        store_e(A, random_e(rng, A.count(), es));
        const std::vector<uint32_t> a = load_e(A), r0 = random_e(rng, R.count(), es);
        std::vector<uint32_t> m(B.count());
        // About one mask element in three is non-zero, with a single bit set anywhere in its
        // width. A test of the low byte alone would miss some of them.
        for (auto &x : m) x = rng() % 3 == 0 ? (uint32_t)(1u << (rng() % (8 * mes))) : 0;
        for (int w = 0; w < W; w++) m[(size_t)(1 * C + 5) * W + w] = 0;  // row (1, 5) selects nothing
        store_e(B, m);
        store_e(R, r0);
        // The counts start as 0xbeef, so the zero for the empty row must really be written.
        store_e(K, std::vector<uint32_t>(K.count(), 0xbeef));
        RawSg cmd(cs.op);
        cmd.r_shape(N, C, 1, W).set(SG_A_H, 1).set(SG_A_W, W).set(SG_B_C, C).set(SG_B_W, W);
        cmd.precs(cs.rprec, cs.rprec, cs.mprec).addrs(kA, kB, kR).set(SG_MASK_NUM_ADDR, kCnt);
        cmd.set(SG_A_SHORT_STR, cs.short_str);
        run(cmd);
        std::vector<uint32_t> want = r0, counts;
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++) {
                // Selected elements are packed to the front of the row in w order. Those from cnt
                // onwards keep what R held before.
                uint32_t cnt = 0;
                const size_t row = (size_t)n * C + c;
                for (int w = 0; w < W; w++)
                    if (m[row * W + w]) want[row * W + cnt++] = a[(size_t)c * W + w];
                counts.push_back(cnt);
            }
        EXPECT_EQ(load_e(R), want) << cs.op;
        EXPECT_EQ(load_e(K), counts) << cs.op;
        // Confirms that the reference itself has the empty row: its index is 1 * 67 + 5 = 72.
        EXPECT_EQ(counts[1 * C + 5], 0u);
    }
}

// A row that would select more elements than R holds is refused: from a
// stream it would write past R.
TEST_F(SgTest, MaskSelectPastTheRowIsRefused) {
    View B{kB, 1, 1, 1, 8, 1};
    store_e(B, std::vector<uint32_t>(8, 1));
    RawSg cmd(PE_S_mask_select);
    cmd.r_shape(1, 1, 1, 4).set(SG_A_H, 1).set(SG_A_W, 8).set(SG_B_C, 1).set(SG_B_W, 8);
    cmd.precs(FP32, FP32, INT8).addrs(kA, kB, kR).set(SG_MASK_NUM_ADDR, kCnt);
    // All 8 mask elements select while R has 4 columns, so the fifth selection arrives with cnt =
    // 4 and fails the check.
    EXPECT_EXIT(QK_DEATH(run(cmd)), ::testing::ExitedWithCode(255),
                model_re("atomic_pes_mask_sel", "cnt < param->R_w",
                         "row n 0, c 0 selects more than 4 elements"));
}

TEST_F(SgTest, NonzeroListsPositions) {
    struct Case {
        int op, aprec, rprec;
    };
    std::mt19937 rng(4);
    const int N = 2, C = 65, W = 40;
    for (const Case &cs : {Case{PE_S_nonzero, INT8, INT16}, Case{PE_S_nonzero_hzd, INT16, INT32},
                           Case{PE_S_nonzero, INT32, INT32}}) {
        const int aes = es_of(cs.aprec), res = es_of(cs.rprec);
        View A{kA, N, C, 1, W, aes}, R{kR, N, C, 1, W, res}, K{kCnt, N, C, 1, 1, 2, {}, true};
        std::vector<uint32_t> a(A.count());
        // Non-zero elements have a single random bit set, so the whole element width has to be
        // tested.
        for (auto &x : a) x = rng() % 2 ? 1u << (rng() % (8 * aes)) : 0;
        const std::vector<uint32_t> r0 = random_e(rng, R.count(), res);
        store_e(A, a);
        store_e(R, r0);
        RawSg cmd(cs.op);
        // There is no B operand here, so its precision and address are passed as 0.
        cmd.r_shape(N, C, 1, W).set(SG_A_H, 1).set(SG_A_W, W).precs(cs.rprec, cs.aprec, 0);
        cmd.addrs(kA, 0, kR).set(SG_MASK_NUM_ADDR, kCnt);
        run(cmd);
        std::vector<uint32_t> want = r0, counts;
        for (size_t row = 0; row < (size_t)N * C; row++) {
            // A row 0, 4, 0, 1 would list positions 1 and 3 and count 2; the rest of the R row
            // stays as it was.
            uint32_t cnt = 0;
            for (int w = 0; w < W; w++)
                if (a[row * W + w]) want[row * W + cnt++] = (uint32_t)w;
            counts.push_back(cnt);
        }
        EXPECT_EQ(load_e(R), want) << cs.op;
        EXPECT_EQ(load_e(K), counts) << cs.op;
    }
}

TEST_F(SgTest, CountingScatterCountsInPlace) {
    View B{kB, 1, 2, 1, 6, 1}, R{kR, 1, 2, 1, 4, 2};
    // Channel 0 has one 0, three 3s and one 1, and channel 1 has four 2s and one 0. The 255 in
    // each row is the invalid index and is not counted.
    store_e(B, {0, 3, 3, 255, 3, 1, 2, 2, 2, 2, 0, 255});
    store_e(R, {1, 0, 0xffff, 5, 0, 0, 0, 0});
    RawSg cmd(PE_S_scatter_pp_d1coor);
    cmd.r_shape(1, 2, 1, 4).set(SG_A_H, 1).set(SG_A_W, 4).set(SG_B_C, 2).set(SG_B_W, 6);
    // A and R are the same address, so the counts add to what is there: in channel 0 element 3
    // goes from 5 to 8, while 0xffff at element 2 is not hit and stays.
    cmd.precs(INT16, INT16, INT8).addrs(kR, kB, kR).set(SG_LIMIT_EN, 1);
    run(cmd);
    EXPECT_EQ(load_e(R), (std::vector<uint32_t>{2, 1, 0xffff, 8, 1, 0, 4, 0}));
}

// ---------------------------------------------------------------------------
// Refusals of the model.

TEST_F(SgTest, ImpossibleCodesAndPrecisionsStop) {
    struct Case {
        const char *name;
        int op;
        // Fills in the fields that lead to the refusal; the code cases need none, as the code
        // alone is refused.
        std::function<void(RawSg &)> build;
        const char *func, *expr;
    };
    const Case cases[] = {
        {"code 11", 11, [](RawSg &) {}, "atomic_sg", "0"},
        {"code 12", 12, [](RawSg &) {}, "atomic_sg", "0"},
        {"code 20", 20, [](RawSg &) {}, "atomic_sg", "0"},
        {"nonzero of fp32", PE_S_nonzero,
         [](RawSg &c) {
             // The shape and addresses are filled in as for a normal command, which leaves the
             // FP32 source as the reason for the refusal.
             c.r_shape(1, 1, 1, 4).set(SG_A_H, 1).set(SG_A_W, 4).precs(INT16, FP32, 0);
             c.addrs(kA, 0, kR).set(SG_MASK_NUM_ADDR, kCnt);
         },
         "atomic_pes_nonzero", "0"},
        {"mask of fp16", PE_S_mask_select,
         [](RawSg &c) {
             c.r_shape(1, 1, 1, 4).set(SG_A_H, 1).set(SG_A_W, 4).set(SG_B_C, 1).set(SG_B_W, 4);
             c.precs(FP32, FP32, FP16).addrs(kA, kB, kR).set(SG_MASK_NUM_ADDR, kCnt);
         },
         "atomic_pes_mask_sel", "0"},
        {"per-lane precisions differ", PL_gather_d1coor,
         [](RawSg &c) { c.r_shape(1, 1, 1, 1).precs(FP32, FP16, INT8); },
         "atomic_pl_sgd1", "param->R_prec == param->A_prec"},
        {"batch-broadcast shapes", PE_S_gather_d1coor,
         [](RawSg &c) {
             // B has 3 channels and R has 2, which breaks the rule that each channel of R has its
             // own row of indices.
             c.r_shape(1, 2, 1, 4).set(SG_A_H, 1).set(SG_A_W, 4).set(SG_B_C, 3).set(SG_B_W, 4);
         },
         "atomic_pes_sg_d1hzd", "param->B_c == param->R_c"},
    };
    for (const Case &cs : cases) {
        RawSg cmd(cs.op);
        cs.build(cmd);
        EXPECT_EXIT(QK_DEATH(run(cmd)), ::testing::ExitedWithCode(255),
                    model_re(cs.func, cs.expr))
            << cs.name;
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_sg_test
