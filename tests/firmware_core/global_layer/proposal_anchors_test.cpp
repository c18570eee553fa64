// The region proposal layer's anchor steps driven on the test thread in the
// firmware's place: the default table, the tensor-engine computation of
// other parameters, and the shifts of a block of map rows.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "../../../firmware_core/src/global_layer/detect_scratch_alloc.h"
#include "../../../firmware_core/src/global_layer/proposal_anchors.h"
#include "qet9k/cmodel/move_test_util.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_proposal_anchors_test {

namespace {

namespace ds = qk::detect_scratch;
using qk::proposal::generate_anchors;
using qk::proposal::generate_bbox;

constexpr uint32_t kAnchors = 0;
constexpr uint32_t kProposals = 0x400;

// The default table, rows in ratio-major order (0.5, 1, 2 by 8, 16, 32).
const float kDefault[9][4] = {
    {-84, -40, 99, 55},     {-176, -88, 191, 103},  {-360, -184, 375, 199},
    {-56, -56, 71, 71},     {-120, -120, 135, 135}, {-248, -248, 263, 263},
    {-36, -80, 51, 95},     {-80, -168, 95, 183},   {-168, -344, 183, 359},
};

// The textbook anchor of one ratio and scale around the base anchor, with
// rounding half away from zero.
void reference_anchor(float ratio, float scale, int base, float out[4]) {
    const float size_ratio = (float)(base * base) / ratio;
    const float ws = roundf(sqrtf(size_ratio));
    const float hs = roundf(ws * ratio);
    const float wa = ws * scale, ha = hs * scale, ctr = base * 0.5f;
    out[0] = ctr - 0.5f * wa;
    out[1] = ctr - 0.5f * ha;
    out[2] = ctr + 0.5f * wa - 1.0f;
    out[3] = ctr + 0.5f * ha - 1.0f;
}

class ProposalAnchorsTest : public qk_move_test::KernelNode {
protected:
    void SetUp() override {
        KernelNode::SetUp();
        // The layer's scratch lies above the tensors of the test.
        ds::start_call(ds::FAMILY_PROPOSAL);
        ds::local_mem_reset(ds::FAMILY_PROPOSAL, 0x20000);
    }
    static float at(int lane, uint32_t offset) {
        float v;
        memcpy(&v, tpu_local_mem_addr(lane, offset), sizeof(v));
        return v;
    }
    static float anchor(int lane, int k) { return at(lane, kAnchors + 64u * (uint32_t)k); }
    void run_anchors(const std::vector<int32_t> &scales, const std::vector<float> &ratios,
                     int base, int G) {
        // A poison that the table or the computation must overwrite.
        for (int lane = 0; lane < 64; lane++)
            for (int k = 0; k < 4; k++) memset(tpu_local_mem_addr(lane, 64u * k), 0x7f, 4);
        generate_anchors(kAnchors, scales.data(), (int)scales.size(), ratios.data(),
                         (int)ratios.size(), base, 64, qk::proposal::kAnchorScratchBytes, G,
                         DT_FP32);
        tpu_poll();
    }
};

TEST_F(ProposalAnchorsTest, DefaultParametersGiveTheTable) {
    run_anchors({8, 16, 32}, {0.5f, 1.0f, 2.0f}, 16, 7);
    for (int lane = 0; lane < 63; lane++)
        for (int k = 0; k < 4; k++)
            ASSERT_EQ(anchor(lane, k), kDefault[lane % 9][k]) << lane << " " << k;
}

// The scales in another order are computed, and give the table's rows in
// that order.
TEST_F(ProposalAnchorsTest, ReorderedScalesAreComputed) {
    run_anchors({32, 16, 8}, {0.5f, 1.0f, 2.0f}, 16, 2);
    for (int b = 0; b < 2; b++)
        for (int r = 0; r < 3; r++)
            for (int s = 0; s < 3; s++)
                for (int k = 0; k < 4; k++)
                    ASSERT_EQ(anchor(b * 9 + r * 3 + s, k), kDefault[r * 3 + (2 - s)][k])
                        << b << " " << r << " " << s << " " << k;
}

TEST_F(ProposalAnchorsTest, ComputedAnchors) {
    struct Case {
        std::vector<int32_t> scales;
        std::vector<float> ratios;
        int base;
        float want[4];
    };
    const Case cases[] = {
        {{8}, {1.0f}, 16, {-56, -56, 71, 71}},
        // size ratio 512, ws 23, hs 12 (11.5 rounds away from zero)
        {{8}, {0.5f}, 16, {-84, -40, 99, 55}},
    };
    for (const Case &c : cases) {
        run_anchors(c.scales, c.ratios, c.base, 3);
        for (int b = 0; b < 3; b++)
            for (int k = 0; k < 4; k++) ASSERT_EQ(anchor(b, k), c.want[k]) << b << " " << k;
    }
    // Five scales by five ratios against the textbook formula.
    const std::vector<int32_t> scales = {2, 4, 7, 12, 20};
    const std::vector<float> ratios = {0.25f, 0.5f, 1.0f, 1.5f, 3.0f};
    run_anchors(scales, ratios, 12, 2);
    for (int b = 0; b < 2; b++)
        for (int r = 0; r < 5; r++)
            for (int s = 0; s < 5; s++) {
                float want[4];
                reference_anchor(ratios[r], (float)scales[s], 12, want);
                for (int k = 0; k < 4; k++)
                    ASSERT_EQ(anchor(b * 25 + r * 5 + s, k), want[k]) << r << " " << s;
            }
}

// Every anchor plus x x stride on x1, x2 and (r0 + y) x stride on y1, y2.
TEST_F(ProposalAnchorsTest, Shifts) {
    struct Case {
        int rows, W, block, rows_per_block, stride;
    };
    // W = 3 at stride 16: x shifts 0, 16, 32. The second block of ten rows
    // starts at the y shift 160; a short last block keeps its absolute rows.
    const Case cases[] = {{4, 3, 0, 4, 16}, {10, 7, 1, 10, 16}, {3, 5, 2, 10, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        run_anchors({8, 16, 32}, {0.5f, 1.0f, 2.0f}, 16, 2);
        generate_bbox(kAnchors, kProposals, 2, c.rows, c.W, 9, c.stride, 64, c.block,
                      c.rows_per_block, DT_FP32);
        tpu_poll();
        const int positions = c.rows * c.W, pp = (positions + 15) / 16 * 16;
        const int r0 = c.block * c.rows_per_block;
        for (int lane = 0; lane < 18; lane++)
            for (int y = 0; y < c.rows; y++)
                for (int x = 0; x < c.W; x++)
                    for (int k = 0; k < 4; k++) {
                        const float shift = (float)((k % 2 == 0 ? x : r0 + y) * c.stride);
                        const uint32_t off = kProposals + 4u * (uint32_t)(k * pp + y * c.W + x);
                        ASSERT_EQ(at(lane, off), kDefault[lane % 9][k] + shift)
                            << lane << " " << y << " " << x << " " << k;
                    }
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_proposal_anchors_test
