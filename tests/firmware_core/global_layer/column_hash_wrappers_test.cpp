// The column-hash entry wrappers called directly on a kernel node: the
// addresses reach the kernel in the order given, and an empty call places
// the constants and returns after the kernel's wait.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common/kernel_node.h"
#include "common/sanitized_build.h"
#include "fr_ref.h"
#include "nodechip_column_hash.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_column_hash_wrappers_test {

using namespace fr_ref;

namespace {

constexpr uint64_t kMem = 4ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kPitch = 0x1000, kOut = G + 0x100000;

using column = std::array<u256, 11>;

class ColumnHashWrappers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(kMem), 0); }
    void TearDown() override { cmodel_deinit(0); }

    static void put(const std::vector<column> &cols, const uint64_t *addr) {
        for (int k = 0; k < 11; k++)
            for (size_t i = 0; i < cols.size(); i++)
                host_dma_copy_s2d_cmodel(addr[k] + 32 * i, cols[i][k].w, 32, 0);
    }
    static u256 digest_at(size_t i) {
        u256 d;
        host_dma_copy_d2s_cmodel(d.w, kOut + 32 * i, 32, 0);
        return d;
    }
};

// Arrays 0 and 1 swapped: the counting column hashes as (1, 0, 2, .., 10);
// the columns whose elements are all equal keep their digests.
TEST_F(ColumnHashWrappers, InputsReachTheKernelInOrder) {
    if (qk_test::sanitized_build()) GTEST_SKIP() << "immediate-constant variant, too slow here";
    column zeros{}, counting{}, top{};
    for (int k = 0; k < 11; k++) {
        counting[k] = of((uint64_t)k);
        top[k] = r_minus(1);
    }
    uint64_t addr[11];
    for (int k = 0; k < 11; k++) addr[k] = G + k * kPitch;
    put({zeros, counting, top}, addr);
    std::swap(addr[0], addr[1]);
    nodechip_column_hash_global_v2(addr, kOut, 3);

    const std::vector<u256> K = grain_constants();
    const mat M = cauchy();
    column swapped = counting;
    std::swap(swapped[0], swapped[1]);
    EXPECT_EQ(digest_at(0), from_hex("0x441f2dea348692cf18215eb61da1681b69d57e70108853c985c8b7d1c14ffe94"));
    EXPECT_EQ(digest_at(1), plain_digest(K, M, swapped));
    EXPECT_NE(digest_at(1), from_hex("0x0c0fc1b2e5227f286ca537e232ebe87a09f3dcd8ccb08fc1cee3bbc32b693163"));
    EXPECT_EQ(digest_at(2), from_hex("0x065eb2c4bb4eda73561d5a975ef89cc6a9fde347272ca91729a63084fbd5fd9d"));
}

// len 0 with init: the constants are placed in every lane and the wrapper
// returns with every engine idle.
TEST_F(ColumnHashWrappers, EmptyCallsPlaceTheConstants) {
    const uint64_t addr[11] = {};
    const std::vector<uint8_t> guard(64, 0x5a);
    host_dma_copy_s2d_cmodel(kOut, guard.data(), guard.size(), 0);
    nodechip_column_hash_global_v4(addr, kOut, 0, 1);
    nodechip_column_hash_global_v7(addr, kOut, 0, 1);
    // Variant 4 (96 hashes per lane): the constant area at 780 a2 + 36 a4
    // with a2 = 192, a4 = 384; variant 7 (128): its capacity slot at
    // 780 a2 + 36 a4 + 384 with a2 = 256, a4 = 512.
    const uint32_t B4 = 780 * 192 + 36 * 384, PHDL7 = 780 * 256 + 36 * 512 + 384;
    for (int lane : {0, 1, 63}) {
        const uint8_t *lm = get_local_memaddr_by_node(0, lane);
        EXPECT_EQ(memcmp(lm + B4, PH11_C[0], 32), 0) << lane;
        EXPECT_EQ(memcmp(lm + B4 + 3072 + 384 * 11 + 32 * 11, PH11_M[143], 32), 0) << lane;
        EXPECT_EQ(memcmp(lm + B4 + 12288 + 384 * 56, PH11_S0[0], 32), 0) << lane;
        EXPECT_EQ(memcmp(lm + B4 + 12288 + 384 * 56 + 32 * 11, PH11_SR[626], 32), 0) << lane;
        EXPECT_EQ(memcmp(lm + B4 + 34176 + 384 * 56 + 32 * 10, PH11_SC[626], 32), 0) << lane;
        EXPECT_EQ(memcmp(lm + PHDL7, PH11_DT_HACK[0], 32), 0) << lane;
    }
    std::vector<uint8_t> out(64);
    host_dma_copy_d2s_cmodel(out.data(), kOut, out.size(), 0);
    EXPECT_EQ(out, guard);
}

}  // namespace

}  // namespace firmware_core_global_layer_column_hash_wrappers_test
