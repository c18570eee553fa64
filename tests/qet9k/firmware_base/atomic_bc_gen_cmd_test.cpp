// Lane-move and C/W transpose encoders: their command words as the recorder
// receives them with the model switched off, and their refusals in order.
#include <gtest/gtest.h>

#include <vector>

#include "atomic_bc_gen_cmd.h"
#include "atomic_cw_transpose_gen_cmd.h"
#include "base_def.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"

namespace qet9k_firmware_base_atomic_bc_gen_cmd_test {

namespace {

using qk_test::bd_words_of;
using qk_test::bits_of;
using qk_test::Words;

// Checks the lane-move and C/W transpose encoders against command words assembled separately,
// field by field. A CommandWords case pairs an encoder call with an Expect; bd_words_of yields the
// words of the call, Expect::words() builds the same command through Words, and the two must agree
// in full. The refusal tests hand expect_refusals calls that break one or more rules, together
// with the assertion that has to stop them, which also fixes the order of the checks.
constexpr const char *kBcPath = "qet9k/firmware_base/src/atomic/atomic_bc_gen_cmd";
constexpr const char *kCwPath = "qet9k/firmware_base/src/atomic/atomic_cw_transpose_gen_cmd";

// A lane spans 1 << 18 bytes, so lane(2, 0x40) is 0x80040. The parts are joined with OR, so offset
// has to stay below 0x40000 or it would run into the lane number.
constexpr uint32_t lane(uint32_t l, uint32_t offset) { return l << 18 | offset; }

// An uneven pattern, so a mask with its halves or bytes swapped would not compare equal.
constexpr uint64_t kMask = 0x0123456789abcdefull;
// 1472 is 23 x 64, so the address meets the 64-byte source alignment, and kTable + 4 in the
// refusals breaks it.
constexpr uint32_t kTable = 0x9000000u | 1472;  // static-memory device address

// Expected words of family 5: shape, source C and W, addresses.
struct Expect {
    // eu picks the operation within the family: 0 and 1 for the two transposes, 2 lane copy, 3
    // lane broadcast, 4 static broadcast, 5 static distribute.
    int eu, prec;
    uint64_t mask;
    // N, C, H and W describe the result. The source C and W have their own fields because a
    // transpose or a lane broadcast changes them.
    int N, C, H, W, src_C, src_W;
    uint32_t dst, src;
    std::vector<uint32_t> words() const {
        Words x = Words::bd(BD_TRANS_BC, eu, mask);
        // The arguments of set are first bit, width and value. The 16-bit shape fields match the
        // encoders' limit of 65535 per dimension, and the 3-bit precision field their limit of 7.
        x.set(72, 3, prec).set(256, 16, N).set(272, 16, C).set(288, 16, H).set(304, 16, W);
        x.set(336, 16, src_C).set(368, 16, src_W).set(576, 32, dst).set(608, 32, src);
        return x.w;
    }
};

// The broadcasts end exactly at the last of the 64 lanes: 60 + 4 and 10 + 54. Static distribute
// needs its destination aligned to the element size only, so offset 2 passes for INT16 and offset
// 1 for INT8, where the other moves want 64 bytes. Lane copy takes precision 7 because it checks
// nothing beyond the 3-bit range.
TEST(BcEncoder, CommandWords) {
    struct Case {
        const char *name;
        qk_test::Encode encode;
        Expect want;
    } cases[] = {
        {"lane copy",
         [](cmd_id_node *n) {
             atomic_lane_copy_gen_cmd(lane(2, 0x40), lane(5, 0x1000), 2, 70, 3, 5, INT16, n);
         },
         {2, INT16, ~0ull, 2, 70, 3, 5, 70, 5, lane(5, 0x1000), lane(2, 0x40)}},
        {"lane copy admits prec 7",
         [](cmd_id_node *n) { atomic_lane_copy_gen_cmd(0, 0x40, 1, 1, 1, 1, 7, n); },
         {2, 7, ~0ull, 1, 1, 1, 1, 1, 1, 0x40, 0}},
        {"lane broadcast to lanes 60..63",
         [](cmd_id_node *n) {
             // N, H and W come before the lane count here, so 2, 1, 9, 4 gives a result of C 4, H
             // 1, W 9 read from a source with C 1.
             atomic_lane_broad_gen_cmd(lane(7, 0x80), lane(60, 0x200), 2, 1, 9, 4, kMask, FP32, n);
         },
         {3, FP32, kMask, 2, 4, 1, 9, 1, 9, lane(60, 0x200), lane(7, 0x80)}},
        {"static broadcast",
         [](cmd_id_node *n) {
             atomic_static_broad_gen_cmd(kTable, lane(10, 0x40), 54, 64, 0xff00, INT32, n);
         },
         {4, INT32, 0xff00, 1, 54, 1, 64, 54, 64, lane(10, 0x40), kTable}},
        {"static distribute, 2-byte elements at offset 2",
         [](cmd_id_node *n) {
             atomic_static_distribute_gen_cmd(kTable, 2, 64, ~0ull, INT16, n);
         },
         {5, INT16, ~0ull, 1, 64, 1, 1, 64, 1, 2, kTable}},
        {"static distribute, 1-byte elements at offset 1",
         [](cmd_id_node *n) { atomic_static_distribute_gen_cmd(kTable, 1, 3, 5, INT8, n); },
         {5, INT8, 5, 1, 3, 1, 1, 3, 1, 1, kTable}},
        {"C to W transpose of 2 x 100 x 3 x 5",
         [](cmd_id_node *n) {
             // The shape passed in is that of the input: 2 x 100 x 3 x 5 becomes 2 x 5 x 3 x 100,
             // with 100 and 5 kept as source C and W. The input must start in lane 0, while the
             // result may start in lane 3.
             atomic_cw_transpose_gen_cmd(0x100, lane(3, 0x200), 2, 100, 3, 5, FP32,
                                         TRAN_C_W_TRANSPOSE, n);
         },
         {0, FP32, ~0ull, 2, 5, 3, 100, 100, 5, lane(3, 0x200), 0x100}},
        {"W to C transpose from lane 3 into lane 0",
         [](cmd_id_node *n) {
             // The lane rule turns round for this direction: the input may start in lane 3, but
             // the result must start in lane 0. C 7 and W 64 become C 64 and W 7.
             atomic_cw_transpose_gen_cmd(lane(3, 0), 0x40, 1, 7, 1, 64, INT8, TRAN_W_C_TRANSPOSE,
                                         n);
         },
         {1, INT8, ~0ull, 1, 64, 1, 7, 7, 64, 0x40, lane(3, 0)}},
    };
    // Whole commands are compared, so a bit set outside the listed fields fails too.
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want.words()) << c.name;
}

// The parent opens no node: the death tests fork in place.
class BcEncoderDeathTest : public qk_test::InPlaceDeathTest {};
// The DeathTest suffix makes googletest run these suites ahead of the ordinary ones.
class CwTransposeEncoderDeathTest : public qk_test::InPlaceDeathTest {};

TEST_F(BcEncoderDeathTest, Refusals) {
    // Static storage lets the lambdas below use the node without capturing it.
    static cmd_id_node node{};
    const char *copy = "atomic_lane_copy_gen_cmd", *broad = "atomic_lane_broad_gen_cmd",
               *sbroad = "atomic_static_broad_gen_cmd", *dist = "atomic_static_distribute_gen_cmd";
    // Several calls break two rules to pin which check comes first: 0x20 onto 0x20 is unaligned
    // but stops at the equality check, precision 8 is reported before N 0, and the lane
    // broadcast's W 0 before its source address 1. The lane limits fail by one, 60 + 5 and 1 + 64
    // both giving 65. INT32 at offset 2 leaves remainder 2 against 4-byte elements.
    qk_test::expect_refusals(kBcPath, {
        {"copy onto its source, unaligned",
         [] { atomic_lane_copy_gen_cmd(0x20, 0x20, 1, 1, 1, 1, INT8, &node); }, copy,
         "dst_addr != src_addr"},
        {"copy prec 8", [] { atomic_lane_copy_gen_cmd(0, 0x40, 0, 1, 1, 1, 8, &node); }, copy,
         "prec < (1 << 3) && prec >= 0"},
        {"copy N 0", [] { atomic_lane_copy_gen_cmd(0, 0x40, 0, 1, 1, 1, INT8, &node); }, copy,
         "N < (1 << 16) && N > 0"},
        {"copy C 65536", [] { atomic_lane_copy_gen_cmd(0, 0x40, 1, 65536, 1, 1, INT8, &node); },
         copy, "C < (1 << 16) && C > 0"},
        {"copy H 0", [] { atomic_lane_copy_gen_cmd(0, 0x40, 1, 1, 0, 1, INT8, &node); }, copy,
         "H < (1 << 16) && H > 0"},
        {"copy src unaligned", [] { atomic_lane_copy_gen_cmd(0x10, 0x40, 1, 1, 1, 1, INT8, &node); },
         copy, "src_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"copy dst unaligned", [] { atomic_lane_copy_gen_cmd(0, 0x44, 1, 1, 1, 1, INT8, &node); },
         copy, "dst_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"broadcast from lane 60 into 5 lanes",
         [] { atomic_lane_broad_gen_cmd(0, lane(60, 0), 1, 1, 1, 5, ~0ull, INT8, &node); }, broad,
         "start_npu + dst_C <= (1<<(6))"},
        {"broadcast dst_C 0",
         [] { atomic_lane_broad_gen_cmd(0, 0x40, 1, 1, 1, 0, ~0ull, INT8, &node); }, broad,
         "dst_C < (1 << 16) && dst_C > 0"},
        {"broadcast W before alignment",
         [] { atomic_lane_broad_gen_cmd(1, 0x40, 1, 1, 0, 1, ~0ull, INT8, &node); }, broad,
         "W < (1 << 16) && W > 0"},
        {"static broadcast from lane 1 into 64 lanes",
         [] { atomic_static_broad_gen_cmd(kTable, lane(1, 0), 64, 32, ~0ull, FP32, &node); },
         sbroad, "start_npu + C <= (1<<(6))"},
        {"static broadcast W 0",
         [] { atomic_static_broad_gen_cmd(kTable, 0, 1, 0, ~0ull, FP32, &node); }, sbroad,
         "W < (1 << 16) && W > 0"},
        {"static broadcast source unaligned",
         [] { atomic_static_broad_gen_cmd(kTable + 4, 0, 1, 1, ~0ull, FP32, &node); }, sbroad,
         "src_addr % ((1<<(4)) * sizeof(float)) == 0"},
        {"distribute to lane 1",
         [] { atomic_static_distribute_gen_cmd(kTable, lane(1, 0), 1, ~0ull, INT8, &node); },
         dist, "start_npu == 0"},
        {"distribute C 0",
         [] { atomic_static_distribute_gen_cmd(kTable, 0, 0, ~0ull, INT8, &node); }, dist,
         "C < (1 << 16) && C > 0"},
        {"distribute prec -1",
         [] { atomic_static_distribute_gen_cmd(kTable, 0, 1, ~0ull, -1, &node); }, dist,
         "prec < (1 << 3) && prec >= 0"},
        {"distribute INT32 at offset 2",
         [] { atomic_static_distribute_gen_cmd(kTable, 2, 1, ~0ull, INT32, &node); }, dist,
         "dst_addr % get_bytesize(prec) == 0"},
    });
}

TEST_F(CwTransposeEncoderDeathTest, Refusals) {
    static cmd_id_node node{};
    const char *fn = "atomic_cw_transpose_gen_cmd";
    // One condition holds both lane rules and the range of op, so op 2 fits neither half and stops
    // with the same text as a wrong start lane.
    const char *lanes =
        "(op == TRAN_C_W_TRANSPOSE && A_npu_idx == 0) || (op == TRAN_W_C_TRANSPOSE && Y_npu_idx "
        "== 0)";
    // Ops 0 and 1 are C to W and W to C. The alignment depends on the data type, through lane
    // elements times element size, and 0x20 breaks it for both INT8 and FP16. Width 65536 is the
    // first value that no longer fits 16 bits.
    qk_test::expect_refusals(kCwPath, {
        {"C to W from lane 3",
         [] { atomic_cw_transpose_gen_cmd(lane(3, 0), 0, 1, 1, 1, 1, INT8, 0, &node); }, fn,
         lanes},
        {"W to C into lane 3",
         [] { atomic_cw_transpose_gen_cmd(0, lane(3, 0), 1, 1, 1, 1, INT8, 1, &node); }, fn,
         lanes},
        {"op 2", [] { atomic_cw_transpose_gen_cmd(0, 0, 1, 1, 1, 1, INT8, 2, &node); }, fn, lanes},
        {"A unaligned", [] { atomic_cw_transpose_gen_cmd(0x20, 0, 1, 1, 1, 1, INT8, 0, &node); },
         fn, "A_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0"},
        {"Y unaligned", [] { atomic_cw_transpose_gen_cmd(0, 0x20, 1, 1, 1, 1, FP16, 0, &node); },
         fn, "Y_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0"},
        {"n 0", [] { atomic_cw_transpose_gen_cmd(0, 0, 0, 1, 1, 1, INT8, 0, &node); }, fn,
         "(input_n) < (((int)1) << 16) && ((input_n) > 0)"},
        {"w 65536", [] { atomic_cw_transpose_gen_cmd(0, 0, 1, 1, 1, 65536, INT8, 0, &node); }, fn,
         "(input_w) < (((int)1) << 16) && ((input_w) > 0)"},
    });
    // A precision above 5 stops in get_eu_num before any other check.
    EXPECT_EXIT(QK_DEATH(atomic_cw_transpose_gen_cmd(0x20, 0, 0, 1, 1, 1, 6, 5, &node)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/../spec/include/base_def", "get_eu_num",
                                   "70", "0", "ERROR PREC=6!"));
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_bc_gen_cmd_test
