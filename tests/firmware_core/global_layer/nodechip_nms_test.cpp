// Helpers of the NMS layer called directly on the test thread in the
// firmware's place: the serial numbers, the byte copy's limit, the tensor
// store that nothing else calls, and the face-demo switch.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../firmware_core/src/global_layer/nms_internal.h"
#include "../../../firmware_core/src/global_layer/nms_vec_core.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "nodechip_nms.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_nodechip_nms_test {

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_nms";

// The node and its lookup tables, as the firmware has them.
class NmsHelpersTest : public qk_move_test::KernelNode {
protected:
    void TearDown() override {
        allow_atomic_cmodel_assert();
        KernelNode::TearDown();
    }
    template <typename T>
    static T local(int lane, uint32_t offset) {
        T v;
        memcpy(&v, tpu_local_mem_addr(lane, offset), sizeof(T));
        return v;
    }
};

TEST_F(NmsHelpersTest, SerialNumbers) {
    const int C = 70, V = 16;
    for (int fp32 : {0, 1}) {
        qk::nms::nodechip_serial_number_gen(0, 0, 0x8000, 0, fp32, C, V);
        tpu_poll();
        for (int c = 0; c < C; c++)
            for (int w = 0; w < V; w++) {
                const uint32_t off = (uint32_t)(c / 64) * 64 + (uint32_t)w * 4;
                const int expect = c * V + w;
                if (fp32)
                    ASSERT_EQ(local<float>(c % 64, off), (float)expect) << c << " " << w;
                else
                    ASSERT_EQ(local<int32_t>(c % 64, off), expect) << c << " " << w;
            }
    }
}

TEST_F(NmsHelpersTest, PackInfoLimit) {
    std::vector<uint8_t> src(300);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7);
    memcpy(tpu_global_mem_addr(G), src.data(), src.size());
    qk::nms::pack_info_to_l2(G, G + 0x1000, 300);
    EXPECT_EQ(memcmp(tpu_global_mem_addr(G + 0x1000), src.data(), src.size()), 0);
    EXPECT_EXIT(QK_DEATH(qk::nms::pack_info_to_l2(G, G + 0x100000, 65536)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "pack_info_to_l2", "[0-9]+", "len < (1 << 16)", "none."));
}

TEST_F(NmsHelpersTest, MaskStoreWithItsRowStride) {
    // A (2, 3, 1, 4) INT32 tensor, value n * 100 + c * 10 + w, stored with
    // rows 20 elements apart; the words between rows keep their guard.
    const dim4 shape = {2, 3, 1, 4};
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 3; c++)
            for (int w = 0; w < 4; w++) {
                // Aligned layout: c stride 16, n stride 16 (3 lanes, one slot).
                const int32_t v = n * 100 + c * 10 + w;
                memcpy(tpu_local_mem_addr(c, (uint32_t)(n * 64 + w * 4)), &v, 4);
            }
    std::vector<uint32_t> guard(40, 0xa5a5a5a5u);
    memcpy(tpu_global_mem_addr(G), guard.data(), guard.size() * 4);
    qk::nms::move_mask_merge_to_ddr_vec(0, 20, G, &shape, DT_INT32);
    std::vector<int32_t> out(40);
    memcpy(out.data(), tpu_global_mem_addr(G), out.size() * 4);
    for (int i = 0; i < 40; i++) {
        const int n = i / 20, r = i % 20;
        if (r < 12)
            EXPECT_EQ(out[i], n * 100 + (r / 4) * 10 + r % 4) << i;
        else
            EXPECT_EQ((uint32_t)out[i], 0xa5a5a5a5u) << i;
    }
}

TEST_F(NmsHelpersTest, FaceDemoModeIssuesNothing) {
    std::vector<float> boxes = {0, 0, 7, 7, 0.9f, 0, 0, 7, 3, 0.8f};
    memcpy(tpu_global_mem_addr(G), boxes.data(), boxes.size() * 4);
    const uint32_t guard = 0xa5a5a5a5u;
    memcpy(tpu_global_mem_addr(G + 0x1000), &guard, 4);
    nms_vec_face_demo_mode = 1;
    int32_t count = 5;
    nodechip_nms(G, G + 0x1000, G + 0x2000, 0, 0, 2, 0.5f, 0, 0, 0, 0, &count, 0, 0);
    nms_vec_face_demo_mode = 0;
    tpu_poll();
    EXPECT_EQ(count, 5);
    uint32_t word;
    memcpy(&word, tpu_global_mem_addr(G + 0x1000), 4);
    EXPECT_EQ(word, guard);
    // Off again: two kept boxes added to the count.
    nodechip_nms(G, G + 0x1000, G + 0x2000, 0, 0, 2, 0.5f, 0, 0, 0, 0, &count, 0, 0);
    tpu_poll();
    EXPECT_EQ(count, 7);
    EXPECT_EQ(l2_sram_sp >= tpu_l2_sram_get_start_addr(), true);
}

// The byte flag: separate box and score arrays, extents without the + 1.
// (0, 0, 8, 8) and (0, 0, 8, 4): IoU 32 / 64 = 0.5 without it (both kept at
// 0.52), 45 / 81 with it (the second suppressed).
TEST_F(NmsHelpersTest, SeparateArraysCountNoExtraEdge) {
    const std::vector<float> boxes = {0, 0, 8, 8, 0, 0, 8, 4}, scores = {0.8f, 0.9f};
    memcpy(tpu_global_mem_addr(G), boxes.data(), boxes.size() * 4);
    memcpy(tpu_global_mem_addr(G + 0x100), scores.data(), scores.size() * 4);
    int32_t count = 0;
    nodechip_hard_nms(0, G + 0x1000, 0, 0, 2, 2, 0.52f, 0, 1, 0, G, G + 0x100, &count);
    tpu_poll();
    EXPECT_EQ(count, 2);
    std::vector<float> out(11);
    memcpy(out.data(), tpu_global_mem_addr(G + 0x1000), out.size() * 4);
    int32_t k;
    memcpy(&k, out.data(), 4);
    EXPECT_EQ(k, 2);
    // Descending score: the second box first.
    EXPECT_EQ(std::vector<float>(out.begin() + 1, out.end()),
              (std::vector<float>{0, 0, 8, 4, 0.9f, 0, 0, 8, 8, 0.8f}));
}

TEST_F(NmsHelpersTest, CountWordOutsideGlobalMemory) {
    // Soft mode with a threshold above every score copies no record, so the
    // processor's count word is the only write.
    std::vector<float> boxes = {0, 0, 7, 7, 0.9f};
    memcpy(tpu_global_mem_addr(G), boxes.data(), boxes.size() * 4);
    int32_t count = 0;
    const uint64_t last = G + (16 << 20) - 2;
    EXPECT_EXIT(QK_DEATH(nodechip_nms(G, last, 0, 0, 1, 1, 0, 2.0f, 0.5f, 0, 0, &count, 0, 0)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "nodechip_soft_nms", "[0-9]+",
                                   "output_addr + sizeof(int) <= global memory end", "none."));
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_nms_test
