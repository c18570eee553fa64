// DMA commands end to end: the host runtime posts a named-kernel request, the
// firmware routes it to a device kernel that encodes DMA commands and waits,
// the DMA engine thread moves the data, and the host reads global memory back
// and compares it with a plain reference.
// labels: memory threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "base_def.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "zelk_test_util.h"
#include "tpu_kernel.h"

namespace host_dma_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kG = GLOBAL_MEM_START_ADDR;

// The kernel's record: where its inputs are and where its outputs go.
struct dma_e2e_args {
    uint64_t src_a;      // 1x3x2x2 INT16
    uint64_t src_t;      // 2x3x1x4 FP32
    uint64_t out_lanes;  // 128-byte rows of lanes 62, 63 and 0, raw
    uint64_t out_a;      // src_a after local memory and back
    uint64_t out_t;      // src_t with N and C exchanged, after local memory
    uint64_t out_copy;   // src_a by a flat copy
};

constexpr uint32_t kLocalT = 0x1000;  // offset of the transposed tensor in lane 0

uint64_t local_dev_addr(uint32_t lane, uint32_t offset) {
    return LOCAL_MEM_START_ADDR | (uint64_t)lane << NPU_SHIFT | offset;
}

// A device kernel as kernels are written: its own request, commands with the
// request's ids, its own wait.
void dma_e2e_kernel(const void *record) {
    dma_e2e_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    cmd_id_node node;
    tpu_get_id_node(&node);
    // 1x3x2x2 INT16 into lane 62 with the default local strides.
    tensor_align_move_gen_cmd(0, 62, a.src_a, 1, 3, 2, 2, INT16, GDMA_VALUE_DIR_S2L, 0, &node);
    // Raw 128-byte rows of lanes 62, 63 and 0 out to global memory.
    const uint32_t lanes[3] = {62, 63, 0};
    for (int i = 0; i < 3; i++)
        general_gdma_gen_cmd(local_dev_addr(lanes[i], 0), a.out_lanes + 128 * i, INT8, 128,
                             &node);
    // 2x3x1x4 FP32 into lane 0 with N and C exchanged: 3x2x1x4.
    tensor_align_move_gen_cmd(kLocalT, 0, a.src_t, 2, 3, 1, 4, FP32, GDMA_VALUE_DIR_S2L, 1,
                              &node);
    // Both back out to global memory.
    tensor_align_move_gen_cmd(0, 62, a.out_a, 1, 3, 2, 2, INT16, GDMA_VALUE_DIR_L2S, 0, &node);
    tensor_align_move_gen_cmd(kLocalT, 0, a.out_t, 3, 2, 1, 4, FP32, GDMA_VALUE_DIR_L2S, 0,
                              &node);
    general_gdma_gen_cmd(a.src_a, a.out_copy, INT16, 12, &node);
    tpu_set_id_node(&node);
    tpu_poll();
}

using qk_test::read_back;
using qk_test::zelk_payload;

TEST(DmaEndToEndTest, NamedKernelMovesRealData) {
    tpu_register_kernel_func("dma_e2e", dma_e2e_kernel);
    ASSERT_EQ(qk_host_open(0, kMem), 0);

    const dma_e2e_args args = {kG, kG + 0x100, kG + 0x1000, kG + 0x2000, kG + 0x2100,
                               kG + 0x2200};
    int16_t src_a[12];
    for (int i = 0; i < 12; i++) src_a[i] = (int16_t)(0x0101 * (i + 1));
    float src_t[24];
    for (int i = 0; i < 24; i++) src_t[i] = 0.5f * (float)i - 3.0f;
    ASSERT_EQ(qk_host_s2d(0, args.src_a, src_a, sizeof(src_a)), 0);
    ASSERT_EQ(qk_host_s2d(0, args.src_t, src_t, sizeof(src_t)), 0);
    const std::vector<uint8_t> fill(0x1400, 0xee);
    ASSERT_EQ(qk_host_s2d(0, args.out_lanes, fill.data(), fill.size()), 0);

    const std::vector<uint8_t> p = zelk_payload("dma_e2e", args);
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);

    // Lane rows: local memory starts as the word 0xdeadbeef everywhere; the
    // load wrote channel 0 at lane 62 byte 0, channel 1 at lane 63 byte 0 and
    // channel 2 at lane 0 one C stride (32 INT16 elements, 64 bytes) further.
    std::vector<uint8_t> want_lanes(3 * 128);
    for (size_t i = 0; i < want_lanes.size(); i++) want_lanes[i] = (0xdeadbeefu >> (8 * (i % 4))) & 0xff;
    const size_t at[3] = {0, 128, 256 + 64};
    for (int c = 0; c < 3; c++) memcpy(want_lanes.data() + at[c], src_a + 4 * c, 8);
    EXPECT_EQ(read_back<uint8_t>(args.out_lanes, want_lanes.size()), want_lanes);

    EXPECT_EQ(read_back<int16_t>(args.out_a, 12), std::vector<int16_t>(src_a, src_a + 12));
    EXPECT_EQ(read_back<int16_t>(args.out_copy, 12), std::vector<int16_t>(src_a, src_a + 12));

    // out_t is 3x2x1x4: element (n, c, 0, w) is source element (c, n, 0, w).
    std::vector<float> want_t(24);
    for (int n = 0; n < 3; n++)
        for (int c = 0; c < 2; c++)
            for (int w = 0; w < 4; w++) want_t[(n * 2 + c) * 4 + w] = src_t[(c * 3 + n) * 4 + w];
    EXPECT_EQ(read_back<float>(args.out_t, 24), want_t);

    // Nothing past the outputs was touched.
    EXPECT_EQ(read_back<uint8_t>(args.out_a + 24, 8), std::vector<uint8_t>(8, 0xee));
    EXPECT_EQ(read_back<uint8_t>(args.out_t + 96, 8), std::vector<uint8_t>(8, 0xee));
    EXPECT_EQ(read_back<uint8_t>(args.out_copy + 24, 8), std::vector<uint8_t>(8, 0xee));

    EXPECT_EQ(qk_host_close(0), 0);
}

}  // namespace

}  // namespace host_dma_end_to_end_test
