// The nearest-neighbour affine warp called directly, twice on one record in
// the caller's memory: each call raises the record's translation terms by
// 0.5, so the second result is the source shifted by a column and a row, the
// last column and row repeating the border pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common/kernel_node.h"
#include "qk_device_cv_warp.h"
#include "tpu_kernel.h"

namespace kernel_cv_warp_record_test {

namespace {

constexpr int kH = 9, kW = 13;

class CvWarpRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(4 << 20), 0); }
    void TearDown() override { cmodel_deinit(0); }

    static uint8_t *host(uint64_t addr) {
        return get_global_memaddr(0) + (addr - GLOBAL_MEM_START_ADDR);
    }
};

TEST_F(CvWarpRecordTest, SecondCallShiftsByOneColumnAndRow) {
    const uint64_t base = GLOBAL_MEM_START_ADDR;
    qk_cv_warp_affine_param_t r = {};
    r.src = base, r.dst = base + 0x1000, r.index_buf = base + 0x2000;
    r.plane_buf = base + 0x3000, r.gather_buf = base + 0x4000;
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    memcpy(r.m, identity, sizeof(identity));
    r.src_h = kH, r.src_w = kW, r.dst_h = kH, r.dst_w = kW;
    std::vector<uint8_t> src(3 * kH * kW);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 37 + 5);
    memcpy(host(r.src), src.data(), src.size());
    const uint8_t *dst = host(r.dst);
    auto at = [&](int p, int y, int x) { return src[((size_t)p * kH + y) * kW + x]; };

    qk_cv_warp_affine_t9k(&r);
    EXPECT_EQ(r.m[2], 0.5f);
    EXPECT_EQ(r.m[5], 0.5f);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                ASSERT_EQ(dst[((size_t)p * kH + y) * kW + x], at(p, y, x)) << p << y << x;

    qk_cv_warp_affine_t9k(&r);
    EXPECT_EQ(r.m[2], 1.0f);
    EXPECT_EQ(r.m[5], 1.0f);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                ASSERT_EQ(dst[((size_t)p * kH + y) * kW + x],
                          at(p, std::min(y + 1, kH - 1), std::min(x + 1, kW - 1)))
                    << p << y << x;
}

}  // namespace

}  // namespace kernel_cv_warp_record_test
