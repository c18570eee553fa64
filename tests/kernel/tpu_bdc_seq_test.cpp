// Lane moves, table loaders and arithmetic sequences of the kernel interface:
// results read back from local memory after tpu_poll, the commands the
// composites issue (recorded with the model switched off), and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "ar_fields.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "kernel/bd_record_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "smem_lookup_tables.h"
#include "store_cmd.h"
#include "tpu_bdc_seq.h"
#include "trans_bc_fields.h"

namespace kernel_tpu_bdc_seq_test {

namespace {

using namespace qk_move_test;

class SeqOps : public KernelNode {
protected:
    // Returns one word vector per command issued by fn. Recording does not run the commands, so a
    // test that also wants results has to issue them again.
    std::vector<std::vector<uint32_t>> recorded(const std::function<void()> &fn) {
        return qk_test::recorded_bd_cmds(fn);
    }
};

// Reads one field, chosen by its id, out of a recorded command's words.
uint64_t f(const std::vector<uint32_t> &c, uint32_t id) { return get_reg_id_val(c.data(), id); }

// bd_func, eu_type, C and W of a recorded command.
struct Shape {
    uint64_t func, eu, C, W;
    bool operator==(const Shape &) const = default;
};
// The AR ids for C and W are also applied to the broadcast commands, so the comparison relies on
// both command formats keeping these fields in the same place.
std::vector<Shape> shapes(const std::vector<std::vector<uint32_t>> &cmds) {
    std::vector<Shape> out;
    for (const auto &c : cmds)
        out.push_back({f(c, BD_FUNC_F), f(c, BD_EU_TYPE), f(c, AR_C), f(c, AR_W)});
    return out;
}

TEST_F(SeqOps, SequenceBroadcastCommands) {
    struct Case {
        // One broadcast supplies up to 64 indices and additions extend them in chunks. A step
        // other than 1 then adds a multiply over the full width, and a nonzero start a final
        // addition. For 130, 2, 3 the chunks are 64, 64 and 2 wide, and the last element is 129 x
        // 3 + 2 = 389. Multiplying must come before adding the start, or the start would be scaled
        // too.
        int num, start, step;
        std::vector<Shape> want;
    } cases[] = {
        {64, 0, 1, {{BD_TRANS_BC, 4, 3, 64}}},
        {65, 0, 1, {{BD_TRANS_BC, 4, 3, 64}, {BD_AR, AR_ADD, 3, 1}}},
        {64, 0, 5, {{BD_TRANS_BC, 4, 3, 64}, {BD_AR, AR_MUL, 3, 64}}},
        {10, -4, 1, {{BD_TRANS_BC, 4, 3, 10}, {BD_AR, AR_ADD, 3, 10}}},
        {130, 2, 3,
         {{BD_TRANS_BC, 4, 3, 64}, {BD_AR, AR_ADD, 3, 64}, {BD_AR, AR_ADD, 3, 2},
          {BD_AR, AR_MUL, 3, 130}, {BD_AR, AR_ADD, 3, 130}}},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(shapes(recorded([&] {
                      tpu_bdc_arithmetic_sequence_bcast(L(7, 0x100), 3, k.start, k.step, k.num);
                  })),
                  k.want)
            << k.num << " " << k.start << " " << k.step;
        // The same call again, this time executed, so that both the command list and the values in
        // memory are checked.
        tpu_bdc_arithmetic_sequence_bcast(L(7, 0x100), 3, k.start, k.step, k.num);
        wait();
        View D{L(7, 0x100), 1, 3, 1, k.num, 4};
        std::vector<int32_t> want;
        // The three channels hold the same sequence; it does not continue from one channel to the
        // next.
        for (int c = 0; c < 3; c++)
            for (int w = 0; w < k.num; w++) want.push_back(k.start + w * k.step);
        EXPECT_EQ(load<int32_t>(D), want) << k.num;
    }
}

TEST_F(SeqOps, SequenceDistribution) {
    for (bool aligned : {false, true}) {
        // Refilled for both packings, so that data from the first round cannot pass for a result,
        // or for an overrun, of the second.
        fill_lanes(0x400, 0x100, 0xee);
        if (aligned)
            tpu_bdc_arithmetic_sequence_distribute_aligned(0x400, -7, 3, 130);
        else
            tpu_bdc_arithmetic_sequence_distribute(0x400, -7, 3, 130);
        wait();
        // Channel k: lane k % 64, row k / 64 one element (or one 64-byte row) further.
        const int row = aligned ? 64 : 4;
        // The last index, k = 129, lies in lane 1, third row, and holds -7 + 387 = 380.
        for (int k = 0; k < 130; k++) {
            int32_t v;
            memcpy(&v, get_local_memaddr_by_node(0, k % 64) + 0x400 + row * (k / 64), 4);
            ASSERT_EQ(v, -7 + 3 * k) << aligned << " " << k;
        }
        // Lane 2 holds rows 0 and 1 only.
        int32_t after;
        // The third row of lane 2 would be channel 130, one past the end, so its fill bytes must
        // survive.
        memcpy(&after, get_local_memaddr_by_node(0, 2) + 0x400 + row * 2, 4);
        EXPECT_EQ((uint32_t)after, 0xeeeeeeeeu);
    }
    // Chunks: a distribution of 64 and two additions, no multiply or add for
    // step 1 and start 0.
    EXPECT_EQ(shapes(recorded([] { tpu_bdc_arithmetic_sequence_distribute(0, 0, 1, 130); })),
              (std::vector<Shape>{{BD_TRANS_BC, 5, 64, 1}, {BD_AR, AR_ADD, 64, 1},
                                  {BD_AR, AR_ADD, 2, 1}}));
}

TEST_F(SeqOps, GeneratedSequences) {
    fill_lanes(0x400, 0x200, 0xee);
    tpu_bdc_generate_arithmetic_sequence(L(9, 0x400), 10, DT_UINT16);
    wait();
    View D16{L(9, 0x400), 1, 1, 1, 10, 2};
    std::vector<uint16_t> want16(10);
    std::iota(want16.begin(), want16.end(), 0);
    EXPECT_EQ(load<uint16_t>(D16), want16);
    // The rest of the first 256 bytes is overwritten; beyond them nothing.
    EXPECT_NE(lane_bytes(9, 0x400 + 20, 236), std::vector<uint8_t>(236, 0xee));
    // The region starts at 0x400, so 0x500 is the first byte past its 256; the whole filled
    // remainder has to stay 0xee.
    EXPECT_EQ(lane_bytes(9, 0x500, 0x100), std::vector<uint8_t>(0x100, 0xee));
    // 400 and 600 bytes, both beyond the first 256, so the sequence has to be extended. The two
    // results lie in different lanes, so a single wait can serve both commands.
    tpu_bdc_generate_arithmetic_sequence(L(9, 0x400), 200, DT_UINT16);
    tpu_bdc_generate_arithmetic_sequence(L(10, 0x400), 150, DT_UINT32);
    wait();
    std::vector<uint16_t> w16(200);
    std::iota(w16.begin(), w16.end(), 0);
    EXPECT_EQ(load<uint16_t>(View{L(9, 0x400), 1, 1, 1, 200, 2}), w16);
    std::vector<uint32_t> w32(150);
    std::iota(w32.begin(), w32.end(), 0);
    EXPECT_EQ(load<uint32_t>(View{L(10, 0x400), 1, 1, 1, 150, 4}), w32);
    // Nothing is issued for num 0.
    EXPECT_TRUE(recorded([] { tpu_bdc_generate_arithmetic_sequence(0, 0, DT_UINT32); }).empty());
}

TEST_F(SeqOps, SequenceGrid) {
    struct Case {
        // The grids cover more channels than the 64 lanes (70 and 130), a width above 64, a
        // negative start, a negative step, and the plain start 0 with step 1.
        int c, w, start, step;
    } cases[] = {{2, 3, 5, 2}, {70, 20, -3, 7}, {130, 5, 0, 1}, {64, 70, 1, -1}};
    for (const Case &k : cases) {
        tpu_bdc_arithmetic_sequence_general(0x1000, 0x20000, k.c, k.start, k.step, k.w);
        wait();
        View D{0x1000, 1, k.c, 1, k.w, 4};
        std::vector<int32_t> want;
        // The sequence runs along the width and carries on in the next channel. In the 70 x 20
        // grid the last index is 1399, so the last value is -3 + 1399 x 7 = 9790.
        for (int ch = 0; ch < k.c; ch++)
            for (int p = 0; p < k.w; p++) want.push_back(k.start + (ch * k.w + p) * k.step);
        EXPECT_EQ(load<int32_t>(D), want) << k.c << " x " << k.w;
    }
    View D{0x1000, 1, 2, 1, 3, 4};
    // The smallest grid again, against values written out by hand, so that a mistake in the
    // formula above cannot hide: channel 1 starts at 5 + 3 x 2 = 11.
    tpu_bdc_arithmetic_sequence_general(0x1000, 0x20000, 2, 5, 2, 3);
    wait();
    EXPECT_EQ(load<int32_t>(D), (std::vector<int32_t>{5, 7, 9, 11, 13, 15}));
}

TEST_F(SeqOps, TableLoaders) {
    struct Case {
        const char *name;
        void (*load)(local_addr_t);
        // Position of the table in static memory in bytes, whereas the entries are counted in
        // 4-byte words.
        uint32_t offset;
        int entries;
    } cases[] = {
        {"exp table", tpu_bdc_load_fp32_exp_table, 0, 192},
        {"exp", tpu_bdc_load_fp32_exp_coeff, 1024, 32},
        {"log", tpu_bdc_load_fp32_log_coeff, 1152, 32},
        {"erf", tpu_bdc_load_fp32_erf_coeff, 1408, 10},
        {"sin", tpu_bdc_load_fp32_sin_coeff, 1728, 32},
        {"cos", tpu_bdc_load_fp32_cos_coeff, 1856, 32},
        {"arcsin", tpu_bdc_load_fp32_arcsin_coeff, 1984, 32},
        {"tan", tpu_bdc_load_fp32_tan_coeff, 2240, 32},
    };
    for (const Case &k : cases) {
        // 0x400 bytes cover the largest table, 768 bytes, plus the four checked behind it.
        fill_lanes(0x2000, 0x400, 0xee);
        k.load(0x2000);
        wait();
        const size_t bytes = 4 * (size_t)k.entries;
        const std::vector<uint8_t> table(static_mem(k.offset), static_mem(k.offset) + bytes);
        // The loaders broadcast, so all 64 lanes must hold the table. The fill bytes right behind
        // it catch a loader that copies more entries than listed.
        for (int lane = 0; lane < 64; lane++) {
            ASSERT_EQ(lane_bytes(lane, 0x2000, bytes), table) << k.name << " lane " << lane;
            ASSERT_EQ(lane_bytes(lane, 0x2000 + (uint32_t)bytes, 4), std::vector<uint8_t>(4, 0xee))
                << k.name;
        }
    }
    // The exponential table is static bytes 0..767.
    tpu_bdc_load_fp32_exp_table(0x2000);
    wait();
    EXPECT_EQ(lane_bytes(63, 0x2000, 768),
              std::vector<uint8_t>(static_mem(0), static_mem(0) + 768));
}

TEST_F(SeqOps, LaneMoves) {
    // A (2, 1, 3, 4) FP16 tensor of lane 10 into lanes 59..63.
    const dim4 shape = {2, 5, 3, 4};
    // Five channels from lane 59 end exactly at lane 63, the last one.
    View S{L(10, 0x100), 2, 1, 3, 4, 2}, D{L(59, 0x800), 2, 5, 3, 4, 2};
    std::vector<uint16_t> s(S.count());
    std::iota(s.begin(), s.end(), 0x3c00);
    store(S, s);
    tpu_bdc_npu_bcast(D.addr, S.addr, &shape, DT_FP16);
    wait();
    std::vector<uint16_t> want;
    // The source has one channel of 3 x 4 = 12 elements per batch, repeated for all five channels;
    // the two batches must stay distinct.
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 5; c++)
            for (int i = 0; i < 12; i++) want.push_back(s[n * 12 + i]);
    EXPECT_EQ(load<uint16_t>(D), want);
    // Static vector into 3 lanes, and one element per lane.
    int32_t vals[70];
    std::iota(vals, vals + 70, -20);
    // Both commands below read this vector, so it has to be in static memory before they are
    // issued.
    memcpy(static_mem(0x3000), vals, sizeof(vals));
    tpu_bdc_npu_bcast_from_static(L(20, 0xc0), 0x3000, 3, 70, DT_INT32);
    // The distribution starts in lane 0, as its encoder requires. Elements 64 to 69 wrap round to
    // lanes 0 to 5, one row further.
    tpu_bdc_npu_distribute_from_static(0x400, 0x3000, 70, DT_INT32);
    wait();
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(load<int32_t>(View{L(20 + c, 0xc0), 1, 1, 1, 70, 4}),
                  std::vector<int32_t>(vals, vals + 70));
    EXPECT_EQ(load<int32_t>(View{0x400, 1, 70, 1, 1, 4, {}, true}),
              std::vector<int32_t>(vals, vals + 70));
    // A tensor copied across lanes: (2, 70, 2, 8) INT8 from lane 0 to lane 9.
    const dim4 cs = {2, 70, 2, 8};
    // The two tensors wrap at different channels: the source after channel 63, the destination
    // after channel 54, since 9 + 55 = 64. The copy therefore cannot be one uniform shift of lanes
    // within a row.
    View A{0x4000, 2, 70, 2, 8, 1}, B{L(9, 0x8000), 2, 70, 2, 8, 1};
    std::vector<uint8_t> a(A.count());
    for (size_t i = 0; i < a.size(); i++) a[i] = (uint8_t)(i * 13);
    store(A, a);
    tpu_bdc_cpy_cross_npu(B.addr, A.addr, &cs, DT_UINT8);
    wait();
    EXPECT_EQ(load<uint8_t>(B), a);
}

TEST_F(SeqOps, Refusals) {
    // The function named is the one whose check fails, which need not be the one called: the
    // aligned distribution is refused inside the general form it goes through.
    struct Gated {
        const char *func, *expr;
        std::function<void()> call;
    } gated[] = {
        {"tpu_bdc_arithmetic_sequence_bcast", "num > 0",
         [] { tpu_bdc_arithmetic_sequence_bcast(0, 1, 0, 1, 0); }},
        {"tpu_bdc_arithmetic_sequence_distribute_general", "num > 0",
         [] { tpu_bdc_arithmetic_sequence_distribute_aligned(0, 0, 1, -1); }},
        {"tpu_bdc_generate_arithmetic_sequence", "dtype == DT_UINT32 || dtype == DT_UINT16",
         [] { tpu_bdc_generate_arithmetic_sequence(0, 4, DT_INT32); }},
        {"tpu_bdc_arithmetic_sequence_general", "tpu_npu_index(dst_addr) == 0",
         [] { tpu_bdc_arithmetic_sequence_general(L(1, 0), 0x1000, 2, 0, 1, 2); }},
    };
    for (const Gated &g : gated)
        EXPECT_EXIT(QK_DEATH(g.call()), testing::ExitedWithCode(233), request_re(g.func, g.expr))
            << g.func;
    // The line number is matched as any run of digits, so edits to the encoder sources do not
    // break these tests as long as path, function and condition stay the same.
    auto enc = [](const char *path, const char *func, const char *expr) {
        return qk_test::assert_re(path, func, "[0-9]+", expr, "none.");
    };
    const char *bc = "qet9k/firmware_base/src/atomic/atomic_bc_gen_cmd";
    // With the switch off, num 0 reaches the multiply over a width of 0.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    tpu_bdc_arithmetic_sequence_bcast(0, 1, 0, 2, 0);
                }),
                testing::ExitedWithCode(255),
                enc("qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd",
                    "atomic_tensor_arithmetic_gen_cmd", "W < (((int)1) << 16) && (W > 0)"));
    // The loader writes 64 channels, so it has to start in lane 0: from lane 1 the sum is 1 + 64 =
    // 65, above the limit of 64.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_load_fp32_sin_coeff(L(1, 0))), testing::ExitedWithCode(255),
                enc(bc, "atomic_static_broad_gen_cmd", "start_npu + C <= (1<<(6))"));
    const dim4 shape = {1, 1, 1, 1};
    // Source and destination are the same address, which the lane copy refuses even for a single
    // element.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_cpy_cross_npu(0x40, 0x40, &shape, DT_INT8)),
                testing::ExitedWithCode(255),
                enc(bc, "atomic_lane_copy_gen_cmd", "dst_addr != src_addr"));
    // Even one element is refused when the distribution starts in lane 1.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_npu_distribute_from_static(L(1, 0), 0, 1, DT_INT8)),
                testing::ExitedWithCode(255),
                enc(bc, "atomic_static_distribute_gen_cmd", "start_npu == 0"));
}

}  // namespace

}  // namespace kernel_tpu_bdc_seq_test
