// Sequence encoder: its command words as the recorder receives them with the
// model switched off, and its refusals in order.
#include <gtest/gtest.h>

#include <vector>

#include "atomic_sequence_generate_gen_cmd.h"
#include "base_def.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"

namespace qet9k_firmware_base_atomic_sequence_generate_gen_cmd_test {

namespace {

using qk_test::bd_words_of;
using qk_test::Words;

// Handed to expect_refusals as the source path of the refusing assertions.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_sequence_generate_gen_cmd";

// Builds the whole expected command from the header and four fields. The channel count lands at
// bit 272, the width at bit 304 and the output address in word 18.
std::vector<uint32_t> expect(int op, int prec, int c, int w, uint32_t y) {
    Words x = Words::bd(BD_AR, op);
    // Operand count 0, N and H 0.
    x.set(72, 3, prec).set(272, 16, c).set(304, 16, w).set(576, 32, y);
    return x.w;
}

TEST(SequenceEncoder, CommandWords) {
    struct Case {
        const char *name;
        qk_test::Encode encode;
        std::vector<uint32_t> want;
    } cases[] = {
        {"positions, 3 x 4 INT16",
         [](cmd_id_node *n) {
             // Lane 5 with offset 0x80 checks that the lane bits are kept in the address word.
             // Three channels from lane 5 end at lane 7, well within the 64 lanes.
             atomic_sequence_generate_gen_cmd(5u << 18 | 0x80, 3, 4, INT16, AR_EU_IDX_GEN, n);
         },
         expect(AR_EU_IDX_GEN, INT16, 3, 4, 5u << 18 | 0x80)},
        {"32 INT16 per row",
         [](cmd_id_node *n) { atomic_sequence_generate_gen_cmd(0, 1, 32, INT16, AR_EU_IDX_GEN, n); },
         expect(AR_EU_IDX_GEN, INT16, 1, 32, 0)},
        {"lane indices, 64 INT8",
         [](cmd_id_node *n) {
             // Lane indices need width 1 and a start in lane 0, so 64 channels is the largest
             // count that passes the lane bound: 0 + 64 <= 64.
             atomic_sequence_generate_gen_cmd(0x40, 64, 1, INT8, AR_NPU_IDX_GEN, n);
         },
         expect(AR_NPU_IDX_GEN, INT8, 64, 1, 0x40)},
        {"zero channels and width",
         [](cmd_id_node *n) { atomic_sequence_generate_gen_cmd(0, 0, 0, INT32, AR_EU_IDX_GEN, n); },
         expect(AR_EU_IDX_GEN, INT32, 0, 0, 0)},
    };
    // The table also covers limits: 32 INT16 values exactly fill a row, while 40 are refused
    // below, and zero channels with zero width still produce a command.
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want) << c.name;
}

TEST(SequenceEncoderDeathTest, Refusals) {
    static cmd_id_node node{};
    const char *fn = "atomic_sequence_generate_gen_cmd";
    // Keeps the encoder's argument order and supplies the static node, which a captureless lambda
    // can reach.
    auto gen = [](uint32_t y, int c, int w, int dtype, int op) {
        atomic_sequence_generate_gen_cmd(y, c, w, dtype, op, &node);
    };
    // Both lane-bound rows hit the same assertion from opposite ends: 60 + 5 = 65 exceeds 64, and
    // -1 fails the lower bound. FP16 gets as far as the precision check because get_eu_num accepts
    // it.
    qk_test::expect_refusals(kPath, {
        {"code 23", [&] { gen(0, 1, 1, INT8, 23); }, fn,
         "op == AR_EU_IDX_GEN || op == AR_NPU_IDX_GEN"},
        {"lane indices with width 2", [&] { gen(0, 1, 2, INT8, AR_NPU_IDX_GEN); }, fn,
         "output_w == 1"},
        {"lane indices from lane 1", [&] { gen(1u << 18, 1, 1, INT8, AR_NPU_IDX_GEN); }, fn,
         "Y_npu_idx == 0"},
        {"unaligned", [&] { gen(0x20, 1, 1, INT16, AR_EU_IDX_GEN); }, fn,
         "Y_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0"},
        {"lanes 60 + 5", [&] { gen(60u << 18, 5, 1, INT8, AR_EU_IDX_GEN); }, fn,
         "(Y_npu_idx + output_c) <= ((1<<(6))) && ((output_c) >= 0)"},
        {"negative channels", [&] { gen(0, -1, 1, INT8, AR_EU_IDX_GEN); }, fn,
         "(Y_npu_idx + output_c) <= ((1<<(6))) && ((output_c) >= 0)"},
        {"40 INT16 per row", [&] { gen(0, 1, 40, INT16, AR_EU_IDX_GEN); }, fn,
         "(output_w) <= get_eu_num(dtype) && ((output_w) >= 0)"},
        {"FP16", [&] { gen(0, 1, 1, FP16, AR_EU_IDX_GEN); }, fn,
         "dtype == INT8 || dtype == INT16 || dtype == INT32"},
    });
    EXPECT_EXIT(QK_DEATH(gen(0, 1, 1, 6, AR_EU_IDX_GEN)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/../spec/include/base_def", "get_eu_num",
                                   "70", "0", "ERROR PREC=6!"));
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_sequence_generate_gen_cmd_test
