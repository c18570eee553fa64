// The image kernels called directly by a host program, without the message
// ring: the entry takes its record at any alignment, and the copy worker runs
// inside the caller's own request. The test thread stands in for the
// firmware thread; the node's engine threads run the commands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/kernel_node.h"
#include "qk_device_cv_copy.h"
#include "qk_device_cv_pixel.h"
#include "tpu_kernel.h"

namespace firmware_core_cv_cv_direct_call_test {

namespace {

constexpr uint64_t G = 0x100000000ull;

std::vector<uint8_t> qk_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + i / 251);
    return v;
}

class CvDirectCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(16ull << 20), 0);
    }
    void TearDown() override { cmodel_deinit(0); }
};

TEST_F(CvDirectCall, EntryReadsItsRecordAtAnyAlignment) {
    const int W = 70, H = 3, S = 72;
    std::vector<uint8_t> a(H * S), b(H * S);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = (uint8_t)(i * 5 + 1);
        b[i] = (uint8_t)(i * 11 + 3);
    }
    host_dma_copy_s2d_cmodel(G, a.data(), a.size(), 0);
    host_dma_copy_s2d_cmodel(G + 0x1000, b.data(), b.size(), 0);
    const std::vector<uint8_t> guard(H * S, 0xee);
    host_dma_copy_s2d_cmodel(G + 0x2000, guard.data(), guard.size(), 0);
    cv_bitwise_param_t rec = {};
    rec.channels = 1;
    rec.src0_addr[0] = G;
    rec.src1_addr[0] = G + 0x1000;
    rec.dst_addr[0] = G + 0x2000;
    rec.width[0] = W;
    rec.height[0] = H;
    rec.src0_stride[0] = rec.src1_stride[0] = rec.dst_stride[0] = S;
    rec.op = 9;
    // The record three bytes into a buffer: no field is naturally aligned.
    std::vector<uint8_t> buf(sizeof(rec) + 3);
    memcpy(buf.data() + 3, &rec, sizeof(rec));
    cv_bitwise(buf.data() + 3);
    std::vector<uint8_t> got(H * S), want(H * S, 0xee);
    host_dma_copy_d2s_cmodel(got.data(), G + 0x2000, got.size(), 0);
    for (int r = 0; r < H; r++)
        for (int x = 0; x < W; x++) want[r * S + x] = a[r * S + x] ^ b[r * S + x];
    EXPECT_EQ(got, want);
}

TEST_F(CvDirectCall, CopyWorkerRunsInsideTheCallersRequest) {
    const std::vector<uint8_t> src = {1, 2, 3, 4};
    host_dma_copy_s2d_cmodel(G, src.data(), src.size(), 0);
    const std::vector<uint8_t> guard(20, 0xee);
    host_dma_copy_s2d_cmodel(G + 0x100, guard.data(), guard.size(), 0);
    tpu_initialize();
    EXPECT_EQ(qk_copy_to(G, G + 0x100 + 5, G + 0x100, 1, 2, 2, 2, 4, 4, 4, 1, 0, 0, 1, 7, 0, 0),
              0);
    tpu_poll();
    std::vector<uint8_t> got(17);
    host_dma_copy_d2s_cmodel(got.data(), G + 0x100, got.size(), 0);
    const std::vector<uint8_t> want = {7, 7, 7, 7, 7, 1, 2, 7, 7, 3, 4, 7, 7, 7, 7, 7, 0xee};
    EXPECT_EQ(got, want);
}

TEST_F(CvDirectCall, CopyWorkerWaitsForItsCommands) {
    // A gray image of W x H into a D x D destination at (1, 1), border 9:
    // read back as soon as the worker returns, with no poll of the caller's.
    const int W = 1000, H = 1000, D = 1024;
    const std::vector<uint8_t> src = qk_bytes(W * H);
    host_dma_copy_s2d_cmodel(G, src.data(), src.size(), 0);
    const uint64_t base = G + 0x200000;
    tpu_initialize();
    EXPECT_EQ(qk_copy_to(G, base + D + 1, base, 1, W, W, H, D, D, D, 1, 0, 0, 1, 9, 0, 0), 0);
    // The DMA engine has finished the last command the worker issued.
    cmd_id_node ids;
    tpu_get_id_node(&ids);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), ids.gdma_cmd_id);
    std::vector<uint8_t> got((size_t)D * D), want((size_t)D * D, 9);
    host_dma_copy_d2s_cmodel(got.data(), base, got.size(), 0);
    for (int r = 0; r < H; r++)
        for (int x = 0; x < W; x++) want[(size_t)(r + 1) * D + x + 1] = src[(size_t)r * W + x];
    EXPECT_EQ(got, want);
}

}  // namespace

}  // namespace firmware_core_cv_cv_direct_call_test
