// The NMS engine's model: raw commands queued as host tools send them, the
// kept-box mask read back from global memory.
// labels: threads
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "qet9k/cmodel/aux_test_util.h"

namespace qet9k_cmodel_atomic_nms_test {

namespace {

using namespace qk_aux_test;

// Runs the NMS engine in hard mode, which takes boxes by index, and in soft mode, which takes them
// by best score. The tests put a matrix, and for soft mode the scores, at fixed places in global
// memory, build a command from Nms, run it and compare the mask bytes. Inputs must be in memory
// before run, and the result area is filled with 0xee first so that stray writes show. The last
// test expects regions that cross the end of global memory to end the process.
constexpr uint64_t kCoeff = kGlobal + 0x1000, kScore = kGlobal + 0x20000, kRes = kGlobal + 0x30000;

// The defaults give a hard command with no boxes. A keep of 0 sets no limit on the boxes kept.
struct Nms {
    uint32_t soft = 0, n = 0, keep = 0;
    float threshold = 0;
    uint64_t coeff = kCoeff, score = kScore, res = kRes;
    AuxCmd build() const {
        AuxCmd c(ENGINE_NMS);
        c.set(NMS_SOFT_FLAG, soft);
        c.addr(NMS_COEFF_ADDR_L32, NMS_COEFF_ADDR_H8, coeff);
        c.addr(NMS_SCORE_ADDR_L32, NMS_SCORE_ADDR_H8, score);
        c.addr(NMS_RES_ADDR_L32, NMS_RES_ADDR_H8, res);
        // The count is split over two fields: 0xffffff goes as 0xffff and 0xff.
        c.set(NMS_BOX_NUM_L16, n & 0xffff).set(NMS_BOX_NUM_H8, n >> 16);
        c.set(NMS_KEEP_NUM_L16, keep & 0xffff).set(NMS_KEEP_NUM_H8, keep >> 16);
        c.set(NMS_SCORE_THRESHOLD, fbits(threshold));
        return c;
    }
};

using NmsTest = AuxModel;

// Entry i * n + j tells whether kept box i spares box j: 1 and 3 spare it, 0 and 2 drop it. A
// dropped box's own row has no effect.
TEST_F(NmsTest, HardNmsWalksTheBoxesInOrder) {
    struct Case {
        const char *name;
        uint32_t n, keep;
        std::vector<uint8_t> matrix;
        std::vector<uint8_t> want;
    };
    const std::vector<uint8_t> m3 = {1, 0, 1, 1, 1, 1, 1, 1, 1};
    const Case cases[] = {
        {"row 0 = 1 0 1", 3, 0, m3, {0x05}},
        {"keep 1", 3, 1, m3, {0x01}},
        {"entry 2 suppresses", 3, 0, {1, 2, 3, 1, 1, 1, 1, 1, 1}, {0x05}},
        // Box 1 kept; its row suppresses box 3; box 2 already suppressed by box 0.
        {"chain", 4, 0, {1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1}, {0x03}},
        {"keep 2 stops early", 4, 2, std::vector<uint8_t>(16, 1), {0x03}},
        {"nine boxes", 9, 0, std::vector<uint8_t>(81, 1), {0xff, 0x01}},
    };
    for (const Case &cs : cases) {
        put(kCoeff, cs.matrix);
        put(kRes, std::vector<uint8_t>(4, 0xee));
        Nms h;
        h.n = cs.n, h.keep = cs.keep;
        run(h.build(), ENGINE_NMS);
        std::vector<uint8_t> want = cs.want;
        // Bytes past the mask must still hold 0xee: three boxes may change one byte, nine boxes
        // two.
        want.resize(4, 0xee);
        EXPECT_EQ(get<uint8_t>(kRes, 4), want) << cs.name;
        EXPECT_EQ(g_nms_engine_done, 1);
    }
}

// With no box, zero addresses must not be refused, and the command must still count as finished.
TEST_F(NmsTest, HardNmsOfNoBoxWritesNothing) {
    put(kRes, std::vector<uint8_t>(4, 0xee));
    Nms h;
    h.n = 0, h.coeff = 0, h.res = 0;
    const uint64_t before = qk::aux_finished_count(0, ENGINE_NMS);
    run(h.build(), ENGINE_NMS);
    EXPECT_EQ(qk::aux_finished_count(0, ENGINE_NMS), before + 1);
    EXPECT_EQ(get<uint8_t>(kRes, 4), std::vector<uint8_t>(4, 0xee));
}

TEST_F(NmsTest, SoftNmsKeepsTheBestScoresAboveTheThreshold) {
    struct Case {
        const char *name;
        uint32_t keep;
        float threshold;
        std::vector<float> scores, matrix;
        std::vector<uint8_t> want;
    };
    // A matrix of ones decays nothing, so the threshold and keep alone decide.
    const std::vector<float> ones9(9, 1.0f);
    const Case cases[] = {
        {"0.9 0.8 0.3 at 0.5", 0, 0.5f, {0.9f, 0.8f, 0.3f}, ones9, {0x03}},
        {"keep 1", 1, 0.1f, {0.9f, 0.8f, 0.3f}, ones9, {0x01}},
        // Equal best scores: the lower index first; box 1 then decays box 2.
        {"ties", 0, 0.2f, {0.5f, 0.7f, 0.7f}, {1, 1, 1, 1, 1, 0.25f, 1, 1, 1}, {0x03}},
        // Negative threshold: a kept box is never chosen again, so box 2
        // (-3, then -1.5 after box 1's row) stays below it.
        {"negative threshold", 5, -1.0f, {0.9f, 0.5f, -3.0f}, {1, 1, 1, 1, 1, 0.5f, 1, 1, 1},
         {0x03}},
    };
    for (const Case &cs : cases) {
        put(kScore, cs.scores);
        put(kCoeff, cs.matrix);
        put(kRes, std::vector<uint8_t>(4, 0xee));
        Nms s;
        s.soft = 1, s.n = 3, s.keep = cs.keep, s.threshold = cs.threshold;
        run(s.build(), ENGINE_NMS);
        std::vector<uint8_t> want = cs.want;
        want.resize(4, 0xee);
        EXPECT_EQ(get<uint8_t>(kRes, 4), want) << cs.name;
    }
    // Nine boxes: two result bytes, box 8 alone in the second.
    std::vector<float> scores(9);
    // Scores run from 0.9 down to about 0.5, all above the threshold of 0.
    for (int i = 0; i < 9; i++) scores[i] = 0.9f - 0.05f * (float)i;
    put(kScore, scores);
    put(kCoeff, std::vector<float>(81, 1.0f));
    Nms s;
    s.soft = 1, s.n = 9, s.threshold = 0.0f;
    run(s.build(), ENGINE_NMS);
    // The 0xee in the third byte is left from the fill in the loop's last case; this part does no
    // fill of its own.
    EXPECT_EQ(get<uint8_t>(kRes, 3), (std::vector<uint8_t>{0xff, 0x01, 0xee}));
}

TEST_F(NmsTest, RegionsOutsideTheMemoriesAreRefused) {
    const uint64_t end = kGlobal + kGlobalSize;
    struct Case {
        const char *name;
        Nms nms;
        std::string func, info;
    };
    Nms matrix, result, score, big;
    // 16 x 16 one-byte entries take 256 bytes, one more than is left.
    matrix.n = 16, matrix.coeff = end - 255;
    // 17 boxes need three mask bytes where two are left; the matrix itself fits.
    result.n = 17, result.res = end - 2;
    // Four floats take 16 bytes where 12 are left.
    score.soft = 1, score.n = 4, score.score = end - 12;
    // The scores would not fit either, so the expected coeff_addr message also fixes that the
    // matrix is checked first.
    big.soft = 1, big.n = 0xffffff, big.coeff = kCoeff;  // n x n x 4 in 64 bits
    const Case cases[] = {
        {"hard matrix", matrix, "cmodel_hard_nms",
         "coeff_addr 0x100ffff01, 0x100 bytes: outside the node's memories"},
        {"hard result", result, "cmodel_hard_nms",
         "res_addr 0x100fffffe, 0x3 bytes: outside the node's memories"},
        {"soft scores", score, "cmodel_soft_nms",
         "score_addr 0x100fffff4, 0x10 bytes: outside the node's memories"},
        {"soft matrix", big, "cmodel_soft_nms",
         "coeff_addr 0x100001000, 0x3fffff8000004 bytes: outside the node's memories"},
    };
    for (const Case &cs : cases) {
        // The command runs in a child process, so its exit does not end the remaining cases.
        EXPECT_EXIT(QK_DEATH(run(cs.nms.build(), ENGINE_NMS)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/cmodel/src/atomic_nms", cs.func, "[0-9]+",
                                       "region inside the node's memories", cs.info))
            << cs.name;
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_nms_test
