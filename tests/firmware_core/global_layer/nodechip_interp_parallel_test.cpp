// The resize layer by direct calls on the firmware side, recorded with the
// model off: which commands a call issues shows the path it took, how many
// slices and chunks ran, and that a size query issues nothing.
#include <gtest/gtest.h>

#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "nodechip_interp_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_nodechip_interp_parallel_test {

namespace {

// Input and output inside the node's 16 MiB of global memory (the layer
// checks both whole before its first command).
constexpr uint64_t kIn = 0x100000000ull, kOut = 0x100800000ull, kBuf = 0x10000000ull;

struct counts {
    int copies = 0, gathers = 0, other_dma = 0;  // copies: general and tensor moves
    int bd = 0;
};

counts count_commands(const qk_test::recorded_streams &s) {
    counts c;
    const std::vector<uint32_t> &w = s.gdma;
    size_t at = 0;
    for (uint32_t k = 0; k + 1 < s.gdma_id; k++) {
        const uint32_t *cmd = w.data() + at;
        const uint64_t func = get_reg_id_val(cmd, GDMA_FUNC_F);
        if (func == GDMA_GENERAL || func == GDMA_TENSOR)
            c.copies++;
        else if (func == GDMA_GATHER)
            c.gathers++;
        else
            c.other_dma++;
        at += get_cmd_bytesize(cmd, ENGINE_GDMA) / 4;
    }
    c.bd = (int)s.bd_id - 1;
    return c;
}

struct call {
    int n, c, ih, iw, oh, ow;
    int mode;
    bool ac, hp;
    data_type_t dtype;
};

counts run_recorded(const call &k) {
    return count_commands(qk_test::record_kernel_streams([&] {
        nodechip_interp_parallel_v2(kIn, kOut, kBuf, k.n, k.c, k.ih, k.iw, k.oh, k.ow, 0, 0, k.ac,
                                    k.hp, k.mode, k.dtype);
    }));
}

// The recorder needs an open node; the model stays off while it records.
class InterpParallel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(16ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

TEST_F(InterpParallel, SizeQueryIssuesNothing) {
    uint64_t size = 7;
    const counts c = count_commands(qk_test::record_kernel_streams([&] {
        nodechip_interp_parallel(kIn, kOut, kBuf, &size, 1, 3, 4, 5, 9, 9, 0, 0, false, false, 1,
                                 DT_FP32);
    }));
    EXPECT_EQ(size, 2076672u);
    EXPECT_EQ(c.copies + c.gathers + c.other_dma + c.bd, 0);
}

TEST_F(InterpParallel, EqualSizesAreOneCopy) {
    for (int mode : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
        const counts c = run_recorded({1, 2, 4, 4, 4, 4, mode, false, false, DT_FP32});
        EXPECT_EQ(c.copies, 1) << mode;
        EXPECT_EQ(c.gathers + c.other_dma + c.bd, 0) << mode;
    }
    const counts c = run_recorded({1, 2, 4, 4, 4, 4, 4, false, false, DT_INT8});
    EXPECT_EQ(c.copies, 1);
    // No planes: nothing at all.
    const counts none = run_recorded({3, 0, 4, 4, 4, 4, 1, false, false, DT_FP32});
    EXPECT_EQ(none.copies + none.gathers + none.other_dma + none.bd, 0);
    const counts none2 = run_recorded({0, 3, 4, 4, 6, 7, 1, false, false, DT_FP32});
    EXPECT_EQ(none2.copies + none2.gathers + none2.other_dma + none2.bd, 0);
}

TEST_F(InterpParallel, SlicesAndChunks) {
    struct slice_case {
        const char *name;
        call k;
        int gathers;
    };
    const slice_case cases[] = {
        // Nearest: one gather per slice, plane chunk and index chunk.
        {"nearest, one slice", {1, 3, 5, 7, 9, 11, 5, false, false, DT_FP32}, 1},
        {"nearest, output_w 32767: two column slices per row",
         {1, 1, 2, 5, 3, 32767, 5, false, false, DT_INT8}, 6},
        {"nearest, 65537 planes", {65537, 1, 1, 3, 1, 2, 5, false, false, DT_INT8}, 2},
        // 519 rows fit: two slices of 350 rows, six index chunks each.
        {"nearest, row slices", {1, 1, 3, 3, 700, 1000, 5, false, false, DT_INT8}, 12},
        {"nearest, mode 5 downscale", {1, 1, 6, 6, 3, 3, 5, false, false, DT_FP32}, 1},
        {"nearest, mode 7 aligned integral", {1, 1, 2, 3, 4, 6, 7, true, false, DT_FP32}, 1},
        // Bilinear: one gather per step of up to 64 planes and pp positions.
        {"bilinear, one step", {1, 3, 5, 7, 9, 11, 1, false, false, DT_FP32}, 1},
        {"bilinear, n * c = 65", {5, 13, 3, 4, 5, 7, 1, false, false, DT_FP32}, 2},
        // Four slices of 8192 positions, two steps of 4096 each.
        {"bilinear, output_w 16384", {1, 1, 2, 3, 2, 16384, 1, false, false, DT_FP32}, 8},
        {"bilinear, FP16 steps of 8192", {1, 1, 2, 3, 2, 16384, 1, false, false, DT_FP16}, 4},
        {"bilinear, mode 4 non-integral", {1, 1, 4, 6, 6, 9, 4, false, false, DT_FP32}, 1},
    };
    for (const slice_case &c : cases) {
        const counts got = run_recorded(c.k);
        EXPECT_EQ(got.gathers, c.gathers) << c.name;
    }
}

TEST_F(InterpParallel, NearestSlicesBuildOneTableEach) {
    // Per slice: the column and row tables on the tensor engine and one
    // table store per chunk of 128 rows.
    const counts one = run_recorded({1, 1, 3, 5, 1, 32767, 5, false, false, DT_INT8});
    EXPECT_EQ(one.copies, 2);  // two slices of one row: one table store each
    const counts rows = run_recorded({1, 1, 7, 3, 300, 40, 5, false, false, DT_INT8});
    EXPECT_EQ(rows.copies, 3);  // one slice of 300 rows: chunks of 128, 128, 44
}

TEST_F(InterpParallel, SwitchOffGoesOn) {
    forbid_atomic_cmodel_assert();
    // Mode 4 with INT8 and a size above the limit: the gated checks pass by.
    const counts c = run_recorded({1, 1, 2, 2, 3, 3, 4, false, false, DT_INT8});
    EXPECT_EQ(c.gathers, 1);
    const counts big = run_recorded({1, 1, 2, 40000, 1, 3, 2, false, false, DT_INT8});
    EXPECT_EQ(big.gathers, 1);
    allow_atomic_cmodel_assert();
}

TEST(InterpParallelDeathTest, UnconditionalStops) {
    const std::string path = "firmware_core/src/global_layer/nodechip_interp_parallel";
    struct stop {
        const char *name;
        call k;
        bool switch_off;
        std::string re;
    };
    const std::string sizes = "input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0";
    const stop cases[] = {
        {"output_h 0 without the switch", {1, 1, 2, 2, 0, 3, 1, false, false, DT_FP32}, true,
         qk_test::assert_re(path, "nodechip_interp_parallel_v2", "[0-9]+", sizes,
                            "input_h 2, input_w 2, output_h 0, output_w 3")},
        {"mode 6 without the switch", {1, 1, 2, 2, 3, 3, 6, false, false, DT_FP32}, true,
         qk_test::assert_re(path, "nodechip_interp_parallel_v2", "[0-9]+", "false",
                            "not implement yet")},
        {"integer factor that cannot be split, without the switch",
         {1, 65600, 1, 1, 2, 2, 5, false, false, DT_FP32}, true,
         qk_test::assert_re(path, "enlarge_nearest_integer_size_no_pad_nac", "[0-9]+", "false",
                            "tensor can not be split, so try to split c-dim" +
                                std::string(45, ' ') + "or implement a cpu layer")},
        {"input overlaps the tables", {1, 1, 2, 2, 3, 3, 2, false, false, DT_FP32}, false,
         qk_test::assert_re(path, "handle_nearest_general_case", "[0-9]+",
                            "scratch tables outside input and output",
                            "buffer 0x10000000, 36 table bytes; input 0x10000000, 16 bytes; "
                            "output 0x100800000, 36 bytes")},
    };
    for (const stop &c : cases) {
        EXPECT_EXIT(QK_DEATH({
                        if (c.switch_off) forbid_atomic_cmodel_assert();
                        const uint64_t in = c.k.mode == 2 ? kBuf : kIn;
                        nodechip_interp_parallel_v2(in, kOut, kBuf, c.k.n, c.k.c, c.k.ih, c.k.iw,
                                                    c.k.oh, c.k.ow, 0, 0, c.k.ac, c.k.hp,
                                                    c.k.mode, c.k.dtype);
                    }),
                    testing::ExitedWithCode(255), c.re)
            << c.name;
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_interp_parallel_test
