// The roads of the softmax layers, read from their recorded commands with
// the model off: the source shape of every load from the input (rows per step
// of the last-dimension road, chunk lengths of the chunked roads, the folded
// lane groups of the lane-folded roads), the parallel sections, and the fill
// roads that issue nothing but the fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_softmax_commands_test {

namespace {

constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull, kTable = 0x102000000ull;

struct recorded {
    std::vector<dim4> loads;  // source shapes of the loads from the input
    uint32_t gdma_count = 0, bd_count = 0;
    int sections = 0;
};

uint64_t addr_of(const uint32_t *cmd, uint32_t lo, uint32_t hi) {
    return get_reg_id_val(cmd, lo) | get_reg_id_val(cmd, hi) << 32;
}

recorded record(const std::function<void()> &issue) {
    qk_test::MemStream profile;
    enable_profile(true, profile.fp);
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    enable_profile(false, nullptr);
    recorded r;
    r.gdma_count = s.gdma_id - 1;
    r.bd_count = s.bd_id - 1;
    size_t at = 0;
    for (uint32_t i = 0; i < r.gdma_count; i++) {
        const uint32_t *cmd = s.gdma.data() + at;
        at += get_cmd_bytesize(cmd, ENGINE_GDMA) / 4;
        const uint64_t src = addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8);
        const uint64_t dst = addr_of(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8);
        if (src >= kIn && src < kOut && dst < GLOBAL_MEM_START_ADDR)
            r.loads.push_back({(int)get_reg_id_val(cmd, GDMA_SRC_N),
                               (int)get_reg_id_val(cmd, GDMA_SRC_C),
                               (int)get_reg_id_val(cmd, GDMA_SRC_H),
                               (int)get_reg_id_val(cmd, GDMA_SRC_W)});
    }
    const std::string text = profile.text();
    for (size_t p = text.find("start parallel"); p != std::string::npos;
         p = text.find("start parallel", p + 1))
        r.sections++;
    return r;
}

std::string str(const std::vector<dim4> &v) {
    std::string s;
    for (const dim4 &d : v)
        s += "(" + std::to_string(d.n) + "," + std::to_string(d.c) + "," + std::to_string(d.h) +
             "," + std::to_string(d.w) + ")";
    return s;
}

std::string repeat(const std::string &one, int times) {
    std::string s;
    for (int i = 0; i < times; i++) s += one;
    return s;
}

class SoftmaxCommands : public ::testing::Test {
protected:
    // A node that holds the operands: the layers check them whole once
    // their first step is recorded.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 64ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

recorded softmax(std::vector<int> shape, int begin, int end, bool log = false) {
    return record([&] {
        nodechip_softmax(kIn, kOut, shape.data(), (int)shape.size(), begin, end, 1.0f, log,
                         DT_FP32);
    });
}

TEST_F(SoftmaxCommands, FloatRoads) {
    struct road_case {
        const char *name;
        std::vector<int> shape;
        bool log;
        std::string loads;
        bool sections;
    };
    const road_case cases[] = {
        // Last dimension: 64 rows of 4096 per step, a section per step.
        {"4096", {130, 4096}, false, "(1,64,1,4096)(1,64,1,4096)(1,2,1,4096)", true},
        // Chunked: one row per lane position, the row in one chunk.
        {"4097", {65, 4097}, false, "(1,64,4097,1)(1,1,4097,1)", false},
        // Lane-folded (rows, axis, h slice): 1020 fits in two h slices, 1021
        // does not fit.
        {"1020", {3, 1020, 20}, false, "(3,1020,10,1)(3,1020,10,1)", false},
        {"1021", {1, 1021, 2}, false, "(1,1,1021,1)(1,1,1021,1)", false},
        {"1017 log", {3, 1017, 20}, true, "(3,1017,10,1)(3,1017,10,1)", false},
        {"1018 log", {1, 1018, 2}, true, "(1,1,1018,1)(1,1,1018,1)", false},
        // Folding of the inner extent over idle lanes.
        {"fold by 4", {2, 10, 64}, false, repeat("(2,10,16,1)", 4), false},
        {"fold by 3", {2, 10, 60}, false, repeat("(2,10,20,1)", 3), false},
        {"no fold", {33, 10, 64}, false, "(33,10,64,1)", false},
    };
    for (const road_case &c : cases) {
        const recorded r = softmax(c.shape, 1, 1, c.log);
        EXPECT_EQ(str(r.loads), c.loads) << c.name;
        EXPECT_EQ(r.sections > 0, c.sections) << c.name;
    }
}

TEST_F(SoftmaxCommands, FourHundredThousandInNineteenChunks) {
    const recorded r = softmax({1, 400000}, 1, 1);
    // Pass 1 and pass 2 each load the 19 chunks from the input.
    ASSERT_EQ(r.loads.size(), 38u);
    int total = 0;
    for (size_t i = 0; i < 19; i++) {
        EXPECT_LE(r.loads[i].h, 21744);
        total += r.loads[i].h;
    }
    EXPECT_EQ(r.loads[0].h, 21744);
    EXPECT_EQ(total, 400000);
}

TEST_F(SoftmaxCommands, FillAndEmptyRoads) {
    for (bool log : {false, true}) {
        for (const recorded &r : {softmax({6, 1, 7}, 1, 1, log), softmax({6, 7}, 1, 0, log)}) {
            EXPECT_EQ(r.bd_count, 0u);
            EXPECT_TRUE(r.loads.empty());
            EXPECT_GE(r.gdma_count, 1u);
        }
    }
    for (const std::vector<int> &shape :
         std::vector<std::vector<int>>{{0, 5, 3}, {4, 0, 3}, {4, 5, 0}}) {
        const recorded r = softmax(shape, 1, 1);
        EXPECT_EQ(r.bd_count + r.gdma_count, 0u);
    }
}

// An axis so long that not even chunks of one element fit a lane.
TEST_F(SoftmaxCommands, AxisTooLongForAnyChunk) {
    EXPECT_EXIT(QK_DEATH(softmax({1, 2000000000}, 1, 1)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_softmax",
                                    "get_slice_local_1x1", "233", "0")
                    .substr(1));
    forbid_atomic_cmodel_assert();
    const recorded r = softmax({1, 2000000000}, 1, 1);
    EXPECT_EQ(r.gdma_count, 0u);
    EXPECT_TRUE(r.loads.empty());
}

TEST_F(SoftmaxCommands, Int8TableRoads) {
    auto fix8b = [](int n, int c, int h, int w) {
        return record([&] {
            nodechip_softmax_tflite_fix8b(kIn, kOut, kTable, n, c, h, 1.0f / 256, w, 0, DT_INT8,
                                          DT_INT8);
        });
    };
    // h = w = 1: calls of 64, 64 and 2 rows.
    EXPECT_EQ(str(fix8b(130, 100, 1, 1).loads), "(1,64,100,1)(1,64,100,1)(1,2,100,1)");
    // h * w above 1: 2039 lane-folded, 2040 chunked per inner position.
    EXPECT_EQ(str(fix8b(2, 2039, 1, 2).loads), "(2,2039,2,1)");
    EXPECT_EQ(str(fix8b(2, 2040, 1, 2).loads), "(1,2,2040,1)(1,2,2040,1)");
    // c 1: the fill alone.
    const recorded one = fix8b(3, 1, 4, 5);
    EXPECT_EQ(one.bd_count, 0u);
    EXPECT_TRUE(one.loads.empty());
}

}  // namespace

}  // namespace firmware_core_global_layer_softmax_commands_test
