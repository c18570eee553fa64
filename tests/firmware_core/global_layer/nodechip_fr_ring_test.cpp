// End to end: a named kernel loads 11 columns of field elements in byte form
// from global memory, converts them to limb planes, into Montgomery form and
// squares them in place, brings each square out of Montgomery form and back
// to byte form and stores it. The request goes through the message ring to
// the firmware thread; the squares are read back from global memory and
// checked against the plain big-integer product.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../../../firmware_core/src/global_layer/nodechip_fr.h"
#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "fr_ref.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_nodechip_fr_ring_test {

using namespace fr_ref;

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kIn = G + 0x1000, kOut = G + 0x100000;
constexpr int kW = 4;
constexpr uint32_t kCol = (32 * kW + 63) & ~63;  // bytes of one column per lane
constexpr uint32_t kA2 = (2 * kW + 63) & ~63, kNS = 16 * kA2;
constexpr local_addr_t kX = 0x4000, kR = 0x8000, kR2 = 0xe000;
constexpr local_addr_t kT0 = 0xc000, kq = 0xc400, kQ = 0xc800, kT2 = 0xcc00;

struct square_args {
    uint64_t in, out;
};

void square_kernel(const void *record) {
    square_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    const dim4 staging = {1, NPU_NUM, 1, (int)(11 * kCol / 2)};
    tpu_gdma_cpy_S2L(0, a.in, &staging, nullptr, nullptr, DT_UINT16);
    nodechip_u256_trans(kX, kW, false);
    nodechip_fr_mul_C_v2(kR, kX, kT0, kq, kQ, kT2, BLS12_381_RR, 11, kW);
    nodechip_fr_mul_v2(kR, kR, kR, kT0, kq, kQ, kT2, 11, kW);
    const dim4 digest = {1, NPU_NUM, 1, 16 * kW};
    for (int k = 0; k < 11; k++) {
        nodechip_fr_into_repr_v2(kR2, kR + k * kNS, kq, kT0, kQ, kW);
        nodechip_u256_trans(kR2, kW, true);
        tpu_gdma_cpy_L2S(a.out + (uint64_t)k * NPU_NUM * 32 * kW, 0, &digest, nullptr, nullptr,
                         DT_UINT16);
    }
    tpu_poll();
}

class FrRing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("fr_square", square_kernel); }
    void SetUp() override { qk_test::open_node(); }
    void TearDown() override { qk_test::close_node(); }
};

TEST_F(FrRing, SquaresOfElevenColumnsInAllLanes) {
    std::mt19937_64 rng(3);
    // x[lane][k][w]; the staging bytes of a lane: column k at k * kCol.
    std::vector<u256> x((size_t)NPU_NUM * 11 * kW);
    std::vector<uint8_t> in((size_t)NPU_NUM * 11 * kCol, 0);
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (int k = 0; k < 11; k++)
            for (int w = 0; w < kW; w++) {
                u256 v;
                for (uint64_t &word : v.w) word = rng();
                v = (lane + k + w) % 7 == 0 ? r_minus(1) : reduce(v);
                x[((size_t)lane * 11 + k) * kW + w] = v;
                memcpy(&in[(size_t)lane * 11 * kCol + k * kCol + 32 * w], v.w, 32);
            }
    host_dma_copy_s2d_cmodel(kIn, in.data(), in.size(), 0);

    square_args args{kIn, kOut};
    std::vector<uint8_t> payload(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    memcpy(payload.data(), "fr_square", 9);
    memcpy(payload.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));
    ASSERT_EQ(qk_test::request(QK_API_ZELK, payload.data(), (uint32_t)payload.size()), 0);

    std::vector<uint8_t> out((size_t)11 * NPU_NUM * 32 * kW);
    host_dma_copy_d2s_cmodel(out.data(), kOut, out.size(), 0);
    for (int k = 0; k < 11; k++)
        for (int lane = 0; lane < NPU_NUM; lane++)
            for (int w = 0; w < kW; w++) {
                const u256 v = x[((size_t)lane * 11 + k) * kW + w];
                u256 got;
                memcpy(got.w, &out[(((size_t)k * NPU_NUM + lane) * kW + w) * 32], 32);
                ASSERT_EQ(got, mul_mod_plain(v, v))
                    << "column " << k << " lane " << lane << " slot " << w << " x " << to_hex(v);
            }
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_fr_ring_test
