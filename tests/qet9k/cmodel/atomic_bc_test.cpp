// The lane-move and C/W transpose models on the engine thread: commands
// built by the encoders (or by hand, for fields no encoder writes) and
// results read back from local memory against plain references.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "atomic_bc.h"
#include "atomic_bc_gen_cmd.h"
#include "atomic_cw_transpose_gen_cmd.h"
#include "atomic_models.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "trans_bc_fields.h"

namespace qet9k_cmodel_atomic_bc_test {

namespace {

using namespace qk_move_test;

constexpr const char *kBc = "qet9k/cmodel/src/atomic_bc";
constexpr const char *kCw = "qet9k/cmodel/src/atomic_cw_transpose";
constexpr uint32_t kStatic = 0x9000000;

// A hand-built command of family 5.
struct RawCmd {
    uint32_t w[32] = {};
    RawCmd(int eu, int prec) {
        set(BD_FUNC_F, BD_TRANS_BC);
        set(BD_EU_TYPE, (uint32_t)eu);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
        set(TBC_PREC, (uint32_t)prec);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    void shape(int n, int c, int h, int wd) {
        set(TBC_N, n), set(TBC_C, c), set(TBC_H, h), set(TBC_W, wd);
    }
};

class BcModel : public BdNode {
protected:
    // Lane mask for the next command only.
    void mask_next(uint64_t mask) { atomic_sys_swr_gen_cmd(0, 1, mask, 1, 0, SWR, &node); }
};

TEST_F(BcModel, LaneBroadcastCopiesEachBatchItemIntoEveryChannel) {
    View S{L(4, 0x100), 2, 1, 2, 2, 2}, D{L(61, 0x2000), 2, 3, 2, 2, 2};
    store<int16_t>(S, {1, 2, 3, 4, 5, 6, 7, 8});
    atomic_lane_broad_gen_cmd(S.addr, D.addr, 2, 2, 2, 3, ~0ull, INT16, &node);
    finish();
    std::vector<int16_t> want;
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 4; k++) want.push_back((int16_t)(n * 4 + k + 1));
    EXPECT_EQ(load<int16_t>(D), want);
}

TEST_F(BcModel, OverlappingLaneCopyWritesTheSourceAsItWas) {
    // Channel c of the destination lands where channel c + 1 of the source is.
    View S{L(0, 0x40), 2, 70, 1, 16, 4}, D{L(1, 0x40), 2, 70, 1, 16, 4};
    std::vector<int32_t> src(S.count());
    std::iota(src.begin(), src.end(), 1000);
    store(S, src);
    atomic_lane_copy_gen_cmd(S.addr, D.addr, 2, 70, 1, 16, INT32, &node);
    finish();
    EXPECT_EQ(load<int32_t>(D), src);
}

TEST_F(BcModel, StaticBroadcastAndDistribute) {
    // Four INT16 values into all 64 lanes: the same 8 bytes in each.
    const uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(static_mem(0x2000), row, 8);
    atomic_static_broad_gen_cmd(kStatic | 0x2000, 0x400, 64, 4, ~0ull, INT16, &node);
    finish();
    for (int lane = 0; lane < 64; lane++)
        EXPECT_EQ(lane_bytes(lane, 0x400, 8), std::vector<uint8_t>(row, row + 8)) << lane;
    // 64 INT8 values, value k into lane k.
    for (int k = 0; k < 64; k++) *static_mem(0x3000 + k) = (uint8_t)(200 + k);
    atomic_static_distribute_gen_cmd(kStatic | 0x3000, 0x801, 64, ~0ull, INT8, &node);
    finish();
    for (int lane = 0; lane < 64; lane++)
        EXPECT_EQ(*(get_local_memaddr_by_node(0, lane) + 0x801), (uint8_t)(200 + lane)) << lane;
    // 70 INT32 values: channels 64..69 one element further in lanes 0..5.
    for (int k = 0; k < 70; k++) memcpy(static_mem(0x3100 + 4 * k), &k, 4);
    atomic_static_distribute_gen_cmd(kStatic | 0x3100, 0x900, 70, ~0ull, INT32, &node);
    finish();
    View D{0x900, 1, 70, 1, 1, 4, {}, true};
    std::vector<int32_t> want(70);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(load<int32_t>(D), want);
}

TEST_F(BcModel, StaticSourceReachingTheEndIsRefused) {
    // A read ending one byte before the end of static memory is accepted.
    memset(static_mem(0xffc0), 0x5a, 64);
    atomic_static_broad_gen_cmd(kStatic | 0xffc0, 0x400, 2, 63, ~0ull, INT8, &node);
    finish();
    EXPECT_EQ(lane_bytes(1, 0x400, 63), std::vector<uint8_t>(63, 0x5a));
    // Ending exactly at the end of static memory is refused.
    auto re = [](const char *func, int line, const char *expr) {
        return qk_test::assert_re(kBc, func, std::to_string(line), expr, "none.");
    };
    EXPECT_EXIT(QK_DEATH({
                    atomic_static_broad_gen_cmd(kStatic | 0xffc0, 0x400, 2, 32, ~0ull, INT16,
                                                &node);
                    finish();
                }),
                testing::ExitedWithCode(255),
                re("atomic_static_broad", 83,
                   "src_addr + W * get_bytesize(prec) < ((0x10000) + 0x09000000UL)"));
    EXPECT_EXIT(QK_DEATH({
                    atomic_static_distribute_gen_cmd(kStatic | 0xffc0, 0, 16, ~0ull, INT32,
                                                     &node);
                    finish();
                }),
                testing::ExitedWithCode(255),
                re("atomic_static_distribute", 113,
                   "src_addr + C * get_bytesize(prec) < ((0x10000) + 0x09000000UL)"));
    // Below static memory.
    RawCmd below(BC_STATIC_BROAD, INT8);
    below.shape(1, 1, 1, 1);
    below.set(TBC_SRC_ADDR, kStatic - 64);
    EXPECT_EXIT(QK_DEATH(run_raw(below.w)), testing::ExitedWithCode(255),
                re("atomic_static_broad", 82, "src_addr >= 0x09000000UL"));
    RawCmd below_d(BC_STATIC_DIST, INT8);
    below_d.shape(1, 1, 1, 1);
    below_d.set(TBC_SRC_ADDR, 0x8ffffc0);
    EXPECT_EXIT(QK_DEATH(run_raw(below_d.w)), testing::ExitedWithCode(255),
                re("atomic_static_distribute", 112, "src_addr >= 0x09000000UL"));
}

TEST_F(BcModel, RefusedCodesAndPrecisions) {
    auto none = [](const char *path, const char *func, const char *expr) {
        return qk_test::assert_re(path, func, "[0-9]+", expr, "none.");
    };
    // An eu_type atomic_bc does not know.
    RawCmd cw(0, INT8);
    EXPECT_EXIT(QK_DEATH(atomic_bc(0, cw.w)), testing::ExitedWithCode(255),
                qk_test::assert_re(kBc, "atomic_bc", "139", "0", "none."));
    // Static distribute of the 4-bit codes.
    for (int prec : {6, 7}) {
        RawCmd d(BC_STATIC_DIST, prec);
        d.shape(1, 4, 1, 1);
        d.set(TBC_SRC_ADDR, kStatic | 0x1000);
        EXPECT_EXIT(QK_DEATH(run_raw(d.w)), testing::ExitedWithCode(255),
                    none(kBc, "atomic_static_distribute", "prec != 6 && prec != 7"));
    }
    // Lane copy of code 6 stops in the aligned view.
    EXPECT_EXIT(QK_DEATH({
                    atomic_lane_copy_gen_cmd(0, 0x40, 1, 1, 1, 1, 6, &node);
                    finish();
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/../spec/include/base_def", "get_eu_num", "70",
                                   "0", "ERROR PREC=6!"));
    // C/W transpose: a code above 1 routed to it, and precisions above 5.
    RawCmd op3(3, INT8);
    op3.shape(1, 1, 1, 1);
    EXPECT_EXIT(QK_DEATH(atomic_cw_transpose(0, op3.w)), testing::ExitedWithCode(255),
                none(kCw, "atomic_cw_transpose", "(op == 0) || (op == 1)"));
    for (int op : {0, 1}) {
        RawCmd p7(op, 7);
        p7.shape(1, 1, 1, 1);
        EXPECT_EXIT(QK_DEATH(run_raw(p7.w)), testing::ExitedWithCode(255),
                    none(kCw, "atomic_cw_transpose", "prec <= BFP16"));
    }
}

TEST_F(BcModel, MaskedLaneKeepsItsContentsInEveryMove) {
    const uint64_t no5 = ~(1ull << 5);
    fill_lanes(0x40, 0x40, 0x33);
    fill_lanes(0x1000, 0x400, 0xee);
    memset(static_mem(0x2000), 0x11, 256);
    // Lane copy writes an all-ones mask; the register masks it.
    mask_next(no5);
    atomic_lane_copy_gen_cmd(0x40, 0x1000, 1, 64, 1, 16, INT8, &node);
    atomic_lane_broad_gen_cmd(0x40, 0x1100, 1, 1, 16, 64, no5, INT8, &node);
    atomic_static_broad_gen_cmd(kStatic | 0x2000, 0x1200, 64, 16, no5, INT8, &node);
    atomic_static_distribute_gen_cmd(kStatic | 0x2000, 0x1300, 64, no5, INT8, &node);
    mask_next(no5);
    atomic_cw_transpose_gen_cmd(0x40, 0x1380, 1, 16, 1, 64, INT8, 0, &node);
    finish();
    EXPECT_EQ(lane_bytes(5, 0x1000, 0x400), std::vector<uint8_t>(0x400, 0xee));
    const struct {
        uint32_t offset, len;
        uint8_t value;
    } written[] = {{0x1000, 16, 0x33}, {0x1100, 16, 0x33}, {0x1200, 16, 0x11},
                   {0x1300, 1, 0x11},  {0x1380, 16, 0x33}};
    for (const auto &r : written)
        EXPECT_EQ(lane_bytes(4, r.offset, r.len), std::vector<uint8_t>(r.len, r.value)) << r.offset;
}

TEST_F(BcModel, TransposeExchangesChannelsAndWidth) {
    // Op 1, N 1, C 2, H 1, W 3: input channel w holds (w, 10 + w).
    View In{L(3, 0x100), 1, 3, 1, 2, 2}, Out{0x400, 1, 2, 1, 3, 2};
    store<int16_t>(In, {0, 10, 1, 11, 2, 12});
    atomic_cw_transpose_gen_cmd(In.addr, Out.addr, 1, 3, 1, 2, INT16, TRAN_W_C_TRANSPOSE, &node);
    finish();
    EXPECT_EQ(load<int16_t>(Out), (std::vector<int16_t>{0, 1, 2, 10, 11, 12}));

    // Op 0 with INT8: rows start on 64-element slots; the bytes between stay.
    fill_lanes(0x800, 0x200, 0xee);
    View In8{0x100, 1, 3, 2, 2, 1};
    store<int8_t>(In8, {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32});
    atomic_cw_transpose_gen_cmd(In8.addr, L(7, 0x800), 1, 3, 2, 2, INT8, TRAN_C_W_TRANSPOSE,
                                &node);
    finish();
    for (int c = 0; c < 2; c++) {
        const std::vector<uint8_t> lane = lane_bytes(7 + c, 0x800, 0x200);
        for (int h = 0; h < 2; h++)
            for (int i = 0; i < 64; i++) {
                const uint8_t want = i < 3 ? (uint8_t)(i + 10 * (2 * h + c)) : 0xee;
                ASSERT_EQ(lane[h * 64 + i], want) << c << " " << h << " " << i;
            }
        EXPECT_EQ(lane[128], 0xee);
    }
}

TEST_F(BcModel, TransposeOfManyChannelsMatchesReference) {
    // (2, 70, 3, 40) FP32 input into (2, 40, 3, 70), both codes.
    const int n = 2, c = 40, h = 3, w = 70;
    View In{0x0, n, w, h, c, 4};
    std::vector<uint32_t> in(In.count());
    std::iota(in.begin(), in.end(), 7u);
    store(In, in);
    for (int op : {0, 1}) {
        const uint32_t out = op == 0 ? L(5, 0x20000) : 0x20000;
        atomic_cw_transpose_gen_cmd(In.addr, out, n, w, h, c, FP32, op, &node);
        finish();
        View Out{out, n, c, h, w, 4};
        if (op == 0) {
            const int64_t hs = (w + 15) / 16 * 16, cs = h * hs;
            Out.stride = {cs * ((5 + c + 63) / 64), cs, hs, 1};
        }
        const std::vector<uint32_t> r = load<uint32_t>(Out);
        for (int ni = 0, i = 0; ni < n; ni++)
            for (int ci = 0; ci < c; ci++)
                for (int hi = 0; hi < h; hi++)
                    for (int wi = 0; wi < w; wi++, i++)
                        ASSERT_EQ(r[i], in[((ni * w + wi) * h + hi) * c + ci]) << op << " " << i;
    }
}


// Every element width, both codes, start lanes (the encoder puts the input
// of code 0 and the result of code 1 in lane 0), partial tiles, a masked
// lane and an input that shares bytes with the result: each element of the
// result read against the input it came from, masked lanes against their
// old contents.
TEST_F(BcModel, TransposeMatchesReferenceOverWidthsLanesAndMasks) {
    const struct {
        int n, c, h, w;  // the result's shape
        int prec, es, op;
        uint32_t in, out;
        uint64_t mask;
    } cases[] = {
        {1, 200, 1, 130, FP32, 4, 1, 0x0, 0x20000, ~0ull},
        {1, 200, 1, 130, FP32, 4, 1, L(9, 0x0), 0x20000, ~(1ull << 12)},
        {2, 19, 3, 72, FP32, 4, 0, 0x100, L(62, 0x8000), ~0ull},
        {1, 24, 1, 64, FP32, 4, 0, 0x0, L(3, 0x8000), ~(1ull << 10)},
        {1, 64, 1, 64, FP32, 4, 1, 0x0, 0x10000, ~(1ull << 63)},
        // Groups of eight result rows from lane 20, one of them with a masked
        // row, a last group of five and a last column past the groups of eight.
        {2, 45, 2, 33, FP32, 4, 0, 0x0, L(20, 0x10000), ~(1ull << 25)},
        {1, 64, 1, 8, FP32, 4, 0, 0x0, L(1, 0x20000), ~0ull},
        {1, 8, 3, 200, FP32, 4, 1, L(60, 0x0), 0x8000, ~0ull},
        {1, 90, 2, 75, FP16, 2, 1, L(7, 0x40), 0x20000, ~(1ull << 40)},
        {1, 33, 1, 100, BFP16, 2, 0, 0x0, L(5, 0x10000), ~0ull},
        {2, 70, 1, 129, INT8, 1, 1, L(2, 0x0), 0x10000, ~(1ull << 2)},
        // The result over the input's own bytes: the input as it was.
        {1, 16, 1, 16, FP32, 4, 1, 0x1000, 0x1000, ~0ull},
        {1, 40, 1, 24, INT16, 2, 1, 0x1000, 0x1040, ~0ull},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &t - cases);
        View In{t.in, t.n, t.w, t.h, t.c, t.es};
        std::vector<uint8_t> in(In.count() * t.es);
        for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 7 + i / 251);
        fill_lanes(0x0, 0x30000, 0xee);
        for (int ni = 0, i = 0; ni < t.n; ni++)
            for (int wi = 0; wi < t.w; wi++)
                for (int hi = 0; hi < t.h; hi++)
                    for (int ci = 0; ci < t.c; ci++, i++)
                        memcpy(In.at(ni, wi, hi, ci), &in[(size_t)i * t.es], t.es);
        View Out{t.out, t.n, t.c, t.h, t.w, t.es};
        if (t.op == 0) {
            const int64_t eu = 64 / t.es, hs = (t.w + eu - 1) / eu * eu, cs = t.h * hs;
            Out.stride = {cs * (((int)(t.out >> 18) + t.c + 63) / 64), cs, hs, 1};
        }
        // The old contents of the result's elements in the masked lanes.
        std::vector<uint8_t> before(Out.count() * t.es);
        for (int ni = 0, i = 0; ni < t.n; ni++)
            for (int ci = 0; ci < t.c; ci++)
                for (int hi = 0; hi < t.h; hi++)
                    for (int wi = 0; wi < t.w; wi++, i++)
                        memcpy(&before[(size_t)i * t.es], Out.at(ni, ci, hi, wi), t.es);
        mask_next(t.mask);
        atomic_cw_transpose_gen_cmd(t.in, t.out, t.n, t.w, t.h, t.c, t.prec, t.op, &node);
        finish();
        for (int ni = 0, i = 0; ni < t.n; ni++)
            for (int ci = 0; ci < t.c; ci++) {
                const int lane = ((int)(t.out >> 18) + ci) % 64;
                const bool on = (t.mask >> lane) & 1;
                for (int hi = 0; hi < t.h; hi++)
                    for (int wi = 0; wi < t.w; wi++, i++) {
                        const size_t from = ((size_t)((ni * t.w + wi) * t.h + hi) * t.c + ci);
                        const uint8_t *want = on ? &in[from * t.es] : &before[(size_t)i * t.es];
                        ASSERT_EQ(memcmp(Out.at(ni, ci, hi, wi), want, t.es), 0)
                            << ni << " " << ci << " " << hi << " " << wi;
                    }
            }
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_bc_test
