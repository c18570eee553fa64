// The host-side slot ring move: the second-to-last slot copied over the
// last one, nothing else touched; one slot or none copies nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nodechip_quant_div.h"

namespace firmware_core_local_layer_yrb_pipeline_move_test {

namespace {

std::vector<uint8_t> slots(int count, int size) {
    std::vector<uint8_t> v((size_t)count * size + 16);  // 16 guard bytes after
    for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 7 + 1);
    return v;
}

TEST(YrbPipelineMove, CopiesTheSecondToLastSlotOverTheLast) {
    const int size = 100;
    std::vector<uint8_t> v = slots(3, size);
    const std::vector<uint8_t> before = v;
    yrb_pipeline_move(v.data(), size, 3);
    for (int i = 0; i < 2 * size; i++) ASSERT_EQ(v[i], before[i]) << i;  // slots 0 and 1
    for (int i = 0; i < size; i++) ASSERT_EQ(v[2 * size + i], before[size + i]) << i;
    for (size_t i = 3 * size; i < v.size(); i++) ASSERT_EQ(v[i], before[i]) << i;
}

TEST(YrbPipelineMove, OneSlotOrNoneCopiesNothing) {
    for (int count : {1, 0, -3}) {
        std::vector<uint8_t> v = slots(2, 64);
        const std::vector<uint8_t> before = v;
        yrb_pipeline_move(v.data(), 64, count);
        EXPECT_EQ(v, before) << count;
    }
}

}  // namespace

}  // namespace firmware_core_local_layer_yrb_pipeline_move_test
