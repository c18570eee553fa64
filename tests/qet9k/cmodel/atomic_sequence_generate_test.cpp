// The sequence model on the engine thread: commands built by the encoder (or
// by hand, for fields no encoder writes) and results read back from local
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ar_fields.h"
#include "atomic_models.h"
#include "atomic_sequence_generate_gen_cmd.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"

namespace qet9k_cmodel_atomic_sequence_generate_test {

namespace {

using namespace qk_move_test;

class SequenceModel : public BdNode {};

TEST_F(SequenceModel, PositionsAndLaneIndices) {
    struct Case {
        const char *name;
        uint32_t addr;
        // c and w are the shape of the result. op chooses between numbering along w and numbering
        // along c.
        int c, w, prec, op;
    } cases[] = {
        {"positions 3 x 4 INT16", L(9, 0x40), 3, 4, INT16, AR_EU_IDX_GEN},
        {"positions 2 x 64 INT8", L(62, 0x100), 2, 64, INT8, AR_EU_IDX_GEN},
        {"positions 64 x 16 INT32", 0x200, 64, 16, INT32, AR_EU_IDX_GEN},
        {"lane indices 64 INT8", 0x300, 64, 1, INT8, AR_NPU_IDX_GEN},
        {"lane indices 40 INT32", 0x340, 40, 1, INT32, AR_NPU_IDX_GEN},
    };
    for (const Case &k : cases) {
        atomic_sequence_generate_gen_cmd(k.addr, k.c, k.w, k.prec, k.op, &node);
        finish();
        const int es = k.prec == INT8 ? 1 : k.prec == INT16 ? 2 : 4;
        View V{k.addr, 1, k.c, 1, k.w, es};
        std::vector<int64_t> got;
        for (int c = 0; c < k.c; c++)
            for (int w = 0; w < k.w; w++) {
                // Only es bytes are copied, so x must start at zero for the narrower elements to
                // read back as unsigned values.
                uint32_t x = 0;
                memcpy(&x, V.at(0, c, 0, w), es);
                got.push_back(x);
            }
        // Positions restart at 0 in each channel, even when the first channel sits in lane 9 or
        // 62. Lane indices count the channels, so a row of the 40-channel case holds its c.
        std::vector<int64_t> want;
        for (int c = 0; c < k.c; c++)
            for (int w = 0; w < k.w; w++) want.push_back(k.op == AR_EU_IDX_GEN ? w : c);
        EXPECT_EQ(got, want) << k.name;
    }
}

TEST_F(SequenceModel, MaskedLaneAndUnwrittenPositionsKeepTheirContents) {
    // The 0xee background shows which bytes the commands leave alone.
    fill_lanes(0x400, 64, 0xee);
    // The lane mask has to be set before the command it applies to.
    atomic_sys_swr_gen_cmd(0, 1, ~(1ull << 5), 1, 0, SWR, &node);
    atomic_sequence_generate_gen_cmd(0x400, 8, 1, INT8, AR_NPU_IDX_GEN, &node);
    finish();
    for (int lane = 0; lane < 8; lane++)
        EXPECT_EQ(*(get_local_memaddr_by_node(0, lane) + 0x400), lane == 5 ? 0xee : lane);
    // Lane indices with a width above 1 (no encoder writes it): the first C
    // positions of the flat array get 0..C-1, the rest keep their contents.
    fill_lanes(0x800, 64, 0xee);
    uint32_t w[32] = {};
    set_reg_id_val(w, BD_FUNC_F, BD_AR);
    set_reg_id_val(w, BD_EU_TYPE, AR_NPU_IDX_GEN);
    // The command starts as all zeros, so the lane mask must be switched on by hand.
    set_reg_id_val(w, BD_LANE_MASK, ~0ull);
    set_reg_id_val(w, AR_R_PREC, INT8);
    set_reg_id_val(w, AR_C, 3);
    set_reg_id_val(w, AR_W, 2);
    set_reg_id_val(w, AR_R_ADDR, 0x800);
    run_raw(w);
    // With C = 3 and W = 2 the first three flat positions are (0,0), (0,1) and (1,0). Lane 0
    // therefore gets 0 and 1, lane 1 gets 2 in its first byte, and lane 2 is untouched.
    EXPECT_EQ(lane_bytes(0, 0x800, 3), (std::vector<uint8_t>{0, 1, 0xee}));
    EXPECT_EQ(lane_bytes(1, 0x800, 3), (std::vector<uint8_t>{2, 0xee, 0xee}));
    EXPECT_EQ(lane_bytes(2, 0x800, 3), (std::vector<uint8_t>{0xee, 0xee, 0xee}));
}

TEST_F(SequenceModel, UnknownCodeIsRefused) {
    uint32_t w[32] = {};
    set_reg_id_val(w, BD_FUNC_F, BD_AR);
    set_reg_id_val(w, BD_EU_TYPE, 23);
    // The model function is called directly with node 0 and the command words, not through the
    // engine as in the tests above.
    EXPECT_EXIT(QK_DEATH(atomic_sequence_generate(0, w)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_sequence_generate",
                                   "atomic_sequence_generate", "[0-9]+",
                                   "(op == AR_NPU_IDX_GEN) || (op == AR_EU_IDX_GEN)", "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_sequence_generate_test
