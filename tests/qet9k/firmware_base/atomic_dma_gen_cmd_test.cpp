// DMA encoders: their command words as the recorder receives them with the
// model switched off, what the switch-off placement does, the filter-count
// query without a model, and every refusal with its full message.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_dma_gen_cmd_test {

namespace {

// Source path as the refusal messages print it, without a file extension. Both message forms
// checked below are built from it, so if the encoder source moves, the death tests fail until this
// text follows.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd";

// The node every table case starts from: BD id 0x21, six DMA commands issued.
constexpr uint32_t kBdId = 0x21;
// The encoder under test has to issue the next id, 6 + 1 = 7, and that 7 is written out in kW0 and
// again in the sys command test. Changing this value means changing those two as well.
constexpr uint32_t kGdmaIdBefore = 6;

// Word 0 of a long command with GDMA id 7: id at bits 9..28, dependency 1 at
// bits 5..8, plus stride enable (bit 1) and shape copy (bit 2).
constexpr uint32_t kW0 = 7u << 9 | 1u << 5;
// Expected when the caller turns strides on, and also from the general, compact and general matrix
// moves, whose parameters hold no such switch. Some encoders write the stride words even with this
// bit clear, so the bit and the words are checked separately.
constexpr uint32_t kStrideEn = 1u << 1;
// Goes with destination shape words 14 and 15 left at 0: the tensor moves that keep one shape for
// both sides set it. Encoders that write a destination shape of their own leave it clear.
constexpr uint32_t kShapeCopy = 1u << 2;

// Word 1: type at bits 0..3, special function 4..6, fill 7, format 8..10,
// second format 11..13.
constexpr uint32_t w1(uint32_t func, uint32_t sfunc, uint32_t format, uint32_t fill = 0,
                      uint32_t format2 = 0) {
    // The fields are joined without masking, so an argument wider than its field would spill into
    // the next one. Example: w1(0, 3, 1, 1) is 3 << 4 | 1 << 8 | 1 << 7 = 0x1b0.
    return func | sfunc << 4 | fill << 7 | format << 8 | format2 << 11;
}

// Two 16-bit fields in one word, low first.
constexpr uint32_t pair16(uint32_t lo, uint32_t hi) { return lo | hi << 16; }

using Words = std::vector<std::pair<int, uint32_t>>;

// A 24-word long command: word 2 the BD id, words 22 and 23 all ones, the
// given words set, every other word 0.
std::vector<uint32_t> long_cmd(const Words &set) {
    // Starting from zero makes each case check the words it does not name as well: a stray value
    // in an unused stride or address word fails the comparison.
    std::vector<uint32_t> w(24, 0);
    w[2] = kBdId;
    w[22] = w[23] = 0xffffffffu;
    // Applied after the defaults, so a listed word wins over them. The index is not checked and
    // has to stay within 0..23.
    for (const auto &[i, v] : set) w[i] = v;
    return w;
}

// One row of a word table: encode receives the prepared node and makes a single encoder call, and
// words is the complete command expected from it. The name is only printed on failure.
struct EncCase {
    const char *name;
    std::function<void(cmd_id_node *)> encode;
    std::vector<uint32_t> words;
};

// Runs one encoder with recording on and the model off and returns the words
// recorded; the node must advance to GDMA id 7 and keep its BD id.
std::vector<uint32_t> record_one(const std::function<void(cmd_id_node *)> &encode,
                                 uint32_t *len = nullptr) {
    // Declared first and so destroyed last, after the recording object has gone out of scope.
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    // The recorder's own count is seeded with the same 6 as the node, so both agree that the next
    // command has id 7.
    rec.gdma_group[0] = kGdmaIdBefore;
    rec.node = {kBdId, kGdmaIdBefore, 0, 0};
    encode(&rec.node);
    // These checks are EXPECT and not ASSERT because the function returns a value, and the fatal
    // gtest macros compile only in functions returning void.
    EXPECT_EQ(rec.node.gdma_cmd_id, kGdmaIdBefore + 1);
    EXPECT_EQ(rec.node.bd_cmd_id, kBdId);
    // With nothing recorded the length reads as 0 instead of indexing an empty vector, so the
    // caller reports a plain mismatch.
    if (len) *len = rec.gdma_len.empty() ? 0 : rec.gdma_len[0];
    // A DMA encoder must leave the BD stream untouched, even though it copies the BD id into its
    // own command.
    EXPECT_TRUE(rec.bd_words.empty());
    return rec.gdma_words;
}

// Runs each row with a fresh recording, so rows do not depend on one another. It leaves the
// argument-check switch alone, which lets the same function serve the test that turns those checks
// off.
void check_cases(const std::vector<EncCase> &cases) {
    for (const EncCase &c : cases) {
        uint32_t len = 0;
        EXPECT_EQ(record_one(c.encode, &len), c.words) << c.name;
        // The recorder counts bytes: 24 words of 4 bytes are 96.
        EXPECT_EQ(len, 96u) << c.name;
    }
}

// In these rows words 4..7 hold the source strides and 8..11 the destination strides, each in N,
// C, H, W order. Words 12 and 13 are the source shape, 14 and 15 the destination shape, 16 and 17
// the source address, 18 and 19 the destination address. Direction 0 is system to local, 1 local
// to system, 2 system to system and 3 local to local.
TEST(DmaEncoderTest, TensorMoveWords) {
    check_cases({
        {"align L2S lane 5",
         [](cmd_id_node *n) {
             // A local address is 0x8000000 + lane * 0x40000 + offset. Lane 5 with offset 0x100
             // gives 0x8000000 + 0x140000 + 0x100 = 0x8140100. The system address 0x100002000 is
             // split into 0x2000 in word 18 and 1 in word 19.
             tensor_align_move_gen_cmd(0x100, 5, 0x100002000ull, 2, 3, 4, 5, 1, 1, 0, n);
         },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 0, 1)}, {12, pair16(2, 3)},
                   {13, pair16(4, 5)}, {16, 0x8140100}, {17, 0}, {18, 0x2000}, {19, 1}})},
        {"align S2L transposed, lane 63",
         [](cmd_id_node *n) {
             // Lane 63 with offset 0x3ffc0 lands 64 bytes below the end of the last lane,
             // 0x8ffffc0. The transpose argument is 9 to show that a nonzero value becomes special
             // function 1 and is not copied into the field.
             tensor_align_move_gen_cmd(0x3ffc0, 63, 0x10000040ull, 1, 70, 1, 16, 2, 0, 9, n);
         },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 1, 2)}, {12, pair16(1, 70)},
                   {13, pair16(1, 16)}, {16, 0x10000040}, {18, 0x8ffffc0}})},
        {"align FP32, system address in the upper half of global memory",
         [](cmd_id_node *n) {
             // The high word takes more than one bit of the address: 0xab12345678 gives 0x12345678
             // in word 16 and 0xab in word 17.
             tensor_align_move_gen_cmd(0, 0, 0xab12345678ull, 1, 1, 1, 1, 2, 0, 0, n);
         },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 0, 2)}, {12, pair16(1, 1)},
                   {13, pair16(1, 1)}, {16, 0x12345678}, {17, 0xab}, {18, 0x8000000}})},
        {"stride S2L FP32, W strides 32",
         [](cmd_id_node *n) {
             // A W stride of 32 FP32 elements is 32 * 4 = 128 bytes and is accepted on both sides.
             // The refusal tests use 33 elements, 132 bytes, so the two cases enclose the limit.
             tensor_stride_move_gen_cmd(0x40, 2, 0x100000000ull, 2, 3, 4, 5, 100, 20, 5, 32, 64,
                                        16, 4, 32, 2, 0, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn | kShapeCopy}, {1, w1(0, 0, 2)}, {4, 100}, {5, 20},
                   {6, 5}, {7, 32}, {8, 64}, {9, 16}, {10, 4}, {11, 32}, {12, pair16(2, 3)},
                   {13, pair16(4, 5)}, {16, 0}, {17, 1}, {18, 0x8080040}})},
        {"stride L2S transposed, static memory end passes",
         [](cmd_id_node *n) {
             // 0x9010000 is the first address after the refused static memory range, whose last
             // tested address is 0x900ffff. Together the two pin the upper edge of the check.
             tensor_stride_move_gen_cmd(0, 1, 0x9010000ull, 1, 2, 1, 8, 1, 2, 3, 1, 4, 5, 6, 1,
                                        0, 1, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn | kShapeCopy}, {1, w1(0, 1, 0)}, {4, 1}, {5, 2}, {6, 3},
                   {7, 1}, {8, 4}, {9, 5}, {10, 6}, {11, 1}, {12, pair16(1, 2)},
                   {13, pair16(1, 8)}, {16, 0x8040000}, {18, 0x9010000}})},
        {"general L2L transposed",
         [](cmd_id_node *n) {
             // Both shapes are given, 2x3x4x5 and 3x2x4x5, with 120 elements each, so words 14 and
             // 15 are filled and the shape copy bit stays clear. Lanes 2 and 3 give 0x8080040 and
             // 0x80c0080.
             tensor_general_move_gen_cmd(0x40, 2, 2, 3, 4, 5, 60, 20, 5, 1, 3, 0x80, 3, 3, 2, 4,
                                         5, 40, 20, 5, 1, 3, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 1, 3)}, {4, 60}, {5, 20}, {6, 5}, {7, 1},
                   {8, 40}, {9, 20}, {10, 5}, {11, 1}, {12, pair16(2, 3)}, {13, pair16(4, 5)},
                   {14, pair16(3, 2)}, {15, pair16(4, 5)}, {16, 0x8080040}, {18, 0x80c0080}})},
        {"general S2S into a flat row",
         [](cmd_id_node *n) {
             // The shapes may differ as long as the element counts agree: 2 * 3 * 4 * 5 = 120 and
             // 1 * 1 * 1 * 120 = 120. Both addresses are system addresses, so the lane numbers 9
             // leave no trace in the command.
             tensor_general_move_gen_cmd(0x123456780ull, 9, 2, 3, 4, 5, 60, 20, 5, 1, 0,
                                         0x10000000ull, 9, 1, 1, 1, 120, 120, 120, 120, 1, 2, 0,
                                         n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 0, 0)}, {4, 60}, {5, 20}, {6, 5}, {7, 1},
                   {8, 120}, {9, 120}, {10, 120}, {11, 1}, {12, pair16(2, 3)},
                   {13, pair16(4, 5)}, {14, pair16(1, 1)}, {15, pair16(1, 120)},
                   {16, 0x23456780}, {17, 1}, {18, 0x10000000}})},
        // Local to system from lane 60: ten channels take two lane rounds.
        {"compact L2S from lane 60",
         [](cmd_id_node *n) {
             // Strides are derived from the shape. The C stride is H * W = 2 * 3 = 6 on both
             // sides. Lane 60 plus 10 channels reaches 70, which needs two rounds of 64 lanes, so
             // the local N stride is 2 * 6 = 12, while the system side is dense with 10 * 6 = 60.
             tensor_compact_move_gen_cmd(0, 60, 0x100000000ull, 1, 10, 2, 3, 0, 1, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn | kShapeCopy}, {1, w1(0, 0, 0)}, {4, 12}, {5, 6}, {6, 3},
                   {7, 1}, {8, 60}, {9, 6}, {10, 3}, {11, 1}, {12, pair16(1, 10)},
                   {13, pair16(2, 3)}, {16, 0x8f00000}, {19, 1}})},
        // Transposed: the local side holds N = 70 channels, three lane rounds.
        {"compact S2L transposed from lane 60",
         [](cmd_id_node *n) {
             // The system source is dense: N stride 2 * 6 = 12. On the local side N and C change
             // places, so 60 + 70 = 130 lanes need three rounds of 64 and the N stride becomes 3 *
             // 6 = 18. Using the untransposed C of 2 would give one round and a wrong stride.
             tensor_compact_move_gen_cmd(0x40, 60, 0x100000000ull, 70, 2, 2, 3, 1, 0, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn | kShapeCopy}, {1, w1(0, 1, 1)}, {4, 12}, {5, 6}, {6, 3},
                   {7, 1}, {8, 18}, {9, 6}, {10, 3}, {11, 1}, {12, pair16(70, 2)},
                   {13, pair16(2, 3)}, {17, 1}, {18, 0x8f00040}})},
        {"cwtrans L2L",
         [](cmd_id_node *n) {
             // The destination shape is the source shape with C and W exchanged: 1x2x3x4 becomes
             // 1x4x3x2. There are N, C and H strides but no W stride, so words 7 and 11 stay 0.
             // The stride switch is 5, and any nonzero value must set just the one bit.
             tensor_cwtrans_gen_cmd(0x100, 1, 0x200, 4, 1, 2, 3, 4, 3, 10, 11, 12, 20, 21, 22, 5,
                                    3, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(4, 0, 3)}, {4, 10}, {5, 11}, {6, 12}, {8, 20},
                   {9, 21}, {10, 22}, {12, pair16(1, 2)}, {13, pair16(3, 4)},
                   {14, pair16(1, 4)}, {15, pair16(3, 2)}, {16, 0x8040100}, {18, 0x8100200}})},
        {"cwtrans S2L without strides",
         [](cmd_id_node *n) {
             // With the stride switch at 0 the enable bit is clear, yet the exchanged destination
             // shape is still written: 2x3x1x5 gives 2x5x1x3. The source is in system memory, so
             // its lane number 7 is ignored.
             tensor_cwtrans_gen_cmd(0x100000080ull, 7, 0x40, 0, 2, 3, 1, 5, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, n);
         },
         long_cmd({{0, kW0}, {1, w1(4, 0, 0)}, {12, pair16(2, 3)}, {13, pair16(1, 5)},
                   {14, pair16(2, 5)}, {15, pair16(1, 3)}, {16, 0x80}, {17, 1},
                   {18, 0x8000040}})},
        {"general cwtrans L2S",
         [](cmd_id_node *n) {
             // Unlike the plain form, the general form sets the shape copy bit and leaves words 14
             // and 15 at 0. The six strides are written even though the switch is 0 and the enable
             // bit stays clear.
             general_cwtrans_gen_cmd(0x80, 3, 0x100000000ull, 5, 1, 2, 3, 4, 4, 1, 2, 3, 4, 5, 6,
                                     0, 1, n);
         },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(4, 0, 4)}, {4, 1}, {5, 2}, {6, 3}, {8, 4},
                   {9, 5}, {10, 6}, {12, pair16(1, 2)}, {13, pair16(3, 4)}, {16, 0x80c0080},
                   {19, 1}})},
        {"general cwtrans S2S",
         [](cmd_id_node *n) {
             // Direction 2 keeps both addresses as given and ignores both lane numbers. Here the
             // stride switch is on, so the enable bit joins the shape copy bit.
             general_cwtrans_gen_cmd(0x10000000ull, 3, 0x100000000ull, 5, 1, 2, 3, 4, 4, 1, 2, 3,
                                     4, 5, 6, 1, 2, n);
         },
         long_cmd({{0, kW0 | kStrideEn | kShapeCopy}, {1, w1(4, 0, 4)}, {4, 1}, {5, 2}, {6, 3},
                   {8, 4}, {9, 5}, {10, 6}, {12, pair16(1, 2)}, {13, pair16(3, 4)},
                   {16, 0x10000000}, {19, 1}})},
        {"channel broadcast S2L into lanes 10..19",
         [](cmd_id_node *n) {
             // The source C field is 0 and the destination C field holds the number of lanes
             // written, 10. Only N and H strides exist, so the C stride words 5 and 9 stay 0. Lane
             // 10 gives 10 * 0x40000 = 0x280000, hence 0x8280040.
             tensor_broadcast_move_gen_cmd(0x100000000ull, 0, 0x40, 10, 2, 3, 4, 10, 12, 4, 24,
                                           8, 1, 1, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 3, 1)}, {4, 12}, {6, 4}, {8, 24}, {10, 8},
                   {12, pair16(2, 0)}, {13, pair16(3, 4)}, {14, pair16(2, 10)},
                   {15, pair16(3, 4)}, {17, 1}, {18, 0x8280040}})},
        {"channel broadcast L2L",
         [](cmd_id_node *n) {
             // With a local source both addresses go through the lane formula: lane 1 gives
             // 0x8040040 and lane 2 gives 0x8080080.
             tensor_broadcast_move_gen_cmd(0x40, 1, 0x80, 2, 1, 1, 8, 3, 0, 0, 0, 0, 0, 0, 3, n);
         },
         long_cmd({{0, kW0}, {1, w1(0, 3, 0)}, {12, pair16(1, 0)}, {13, pair16(1, 8)},
                   {14, pair16(1, 3)}, {15, pair16(1, 8)}, {16, 0x8040040}, {18, 0x8080080}})},
        {"four-bank broadcast",
         [](cmd_id_node *n) {
             // The encoder adds 0x20000, half of a lane, to the destination offset: 0x8000000 +
             // 0x20000 + 0x7fc0 = 0x8027fc0. The offset itself must be below 0x8000, and 0x7fc0
             // lies just under that. Unlike the channel broadcast, the source C is written as 1.
             tensor_4bank_broadcast_gen_cmd(0x100000000ull, 0, 0x7fc0, 0, 1, 2, 3, 64, 6, 3, 6,
                                            3, 2, 1, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 6, 2)}, {4, 6}, {6, 3}, {8, 6}, {10, 3},
                   {12, pair16(1, 1)}, {13, pair16(2, 3)}, {14, pair16(1, 64)},
                   {15, pair16(2, 3)}, {17, 1}, {18, 0x8027fc0}})},
        {"four-bank copy L2L",
         [](cmd_id_node *n) {
             // The same half-lane shift applies to the destination only. Lane 2 with offset 0x100
             // gives 0x8080000 + 0x20000 + 0x100 = 0x80a0100, while the source at lane 1 stays at
             // 0x8040040. The strides are written with their enable bit clear.
             tensor_4bank_copy_gen_cmd(0x40, 1, 0x100, 2, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 3, 0, 3,
                                       n);
         },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 5, 3)}, {4, 1}, {5, 2}, {6, 3}, {8, 4},
                   {9, 5}, {10, 6}, {12, pair16(1, 2)}, {13, pair16(3, 4)}, {16, 0x8040040},
                   {18, 0x80a0100}})},
    });
}

TEST(DmaEncoderTest, FillAndCopyWords) {
    // Two bytes long on purpose: an encoder that read four bytes would run past the array. Stored
    // low byte first, they form 0x3c00, which is 1.0 in FP16. The arrays are static so that the
    // lambdas can name them without a capture.
    static const uint8_t fp16_one[2] = {0x00, 0x3c};
    static const uint8_t fp32_bytes[4] = {0x78, 0x56, 0x34, 0x12};
    // Only the first byte, 0xab, may reach the constant word. The other three are there to show up
    // in the result if too much is read.
    static const uint8_t int8_bytes[4] = {0xab, 0xcd, 0xef, 0x01};
    check_cases({
        // Only the two bytes of an FP16 constant are read.
        {"local fill FP16, lane broadcast from lane 60",
         [](cmd_id_node *n) {
             // Lane 60 plus 4 channels is exactly 64, the most the lane check allows. The
             // broadcast flag selects special function 3. The strides 9, 8, 7 and 6 are still
             // written while the switch is off.
             fill_constant_gen_local_cmd_stride(0x40, 60, fp16_one, 1, 1, 4, 2, 3, 9, 8, 7, 6, 0,
                                                1, n);
         },
         long_cmd({{0, kW0}, {1, w1(0, 3, 1, 1)}, {3, 0x3c00}, {8, 9}, {9, 8}, {10, 7}, {11, 6},
                   {14, pair16(1, 4)}, {15, pair16(2, 3)}, {18, 0x8f00040}})},
        {"local fill FP32 with strides",
         [](cmd_id_node *n) {
             // All four bytes are used, low byte first, so 78 56 34 12 becomes 0x12345678. A fill
             // has no source, so source shape and address words stay 0 and the shape goes to words
             // 14 and 15.
             fill_constant_gen_local_cmd_stride(0, 0, fp32_bytes, 2, 2, 3, 1, 4, 64, 16, 4, 1, 1,
                                                0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 0, 2, 1)}, {3, 0x12345678}, {8, 64}, {9, 16},
                   {10, 4}, {11, 1}, {14, pair16(2, 3)}, {15, pair16(1, 4)}, {18, 0x8000000}})},
        {"global fill INT8",
         [](cmd_id_node *n) {
             // The global form takes a full address, so there is no lane arithmetic: 0x100001000
             // becomes 0x1000 and 1.
             fill_constant_gen_global_cmd_stride(0x100001000ull, int8_bytes, 0, 1, 2, 3, 4, 24,
                                                 12, 4, 1, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(0, 0, 0, 1)}, {3, 0xab}, {8, 24}, {9, 12},
                   {10, 4}, {11, 1}, {14, pair16(1, 2)}, {15, pair16(3, 4)}, {18, 0x1000},
                   {19, 1}})},
        // A format without an element size copies no constant byte.
        {"global fill of format 6 reads nothing",
         [](cmd_id_node *n) {
             // The null pointer proves that the constant is not touched. Format 1 with a null
             // pointer is refused in the always-made checks, so the outcome depends on whether the
             // format has an element size. The zero W stride is accepted because the stride switch
             // is 0.
             fill_constant_gen_global_cmd_stride(0x10000000ull, nullptr, 6, 1, 1, 1, 1, 0, 0, 0,
                                                 0, 0, n);
         },
         long_cmd({{0, kW0}, {1, w1(0, 0, 6, 1)}, {14, pair16(1, 1)}, {15, pair16(1, 1)},
                   {18, 0x10000000}})},
        {"general copy",
         [](cmd_id_node *n) { general_gdma_gen_cmd(0x100000000ull, 0x10000100ull, 2, 1000, n); },
         long_cmd({{0, kW0}, {1, w1(3, 0, 2)}, {5, 1000}, {17, 1}, {18, 0x10000100}})},
        {"general copy, negative count written unchanged",
         [](cmd_id_node *n) { general_gdma_gen_cmd(0x8000040ull, 0x100000000ull, 0, -1, n); },
         long_cmd({{0, kW0}, {1, w1(3, 0, 0)}, {5, 0xffffffff}, {16, 0x8000040}, {19, 1}})},
        // The constant is the low bytes of the first argument, which is also
        // written as the source address.
        {"general broadcast fill FP16",
         [](cmd_id_node *n) { general_broadcast_gen_cmd(0x1234abcdull, 0x80, 2, 1, 5, 3, 1, n); },
         long_cmd({{0, kW0}, {1, w1(3, 1, 1, 1)}, {3, 0xabcd}, {5, 5}, {14, pair16(0, 3)},
                   {16, 0x1234abcd}, {18, 0x8080080}})},
        {"general broadcast copy into lanes 61..63",
         [](cmd_id_node *n) {
             // The last accepted position for three lanes: 61 + 3 = 64. Lane 61 gives 61 * 0x40000
             // = 0xf40000, hence 0x8f40100. With the fill flag at 0 the first argument is only an
             // address and word 3 stays 0.
             general_broadcast_gen_cmd(0x100000040ull, 0x100, 61, 3, 7, 3, 0, n);
         },
         long_cmd({{0, kW0}, {1, w1(3, 1, 3)}, {5, 7}, {14, pair16(0, 3)}, {16, 0x40}, {17, 1},
                   {18, 0x8f40100}})},
    });
}

// A matrix is cut along its columns into sections of the given size, one section per lane. The
// local side is described by N as the row count, C as the number of sections and W as the section
// size, with H left at 0. The system side holds just rows and columns. When transposed, the rows
// are cut instead and N is the column count.
TEST(DmaEncoderTest, MatrixWords) {
    check_cases({
        {"matrix S2L 3x10 INT8, sections of 4",
         [](cmd_id_node *n) { matrix_move_gen_cmd(0, 0, 0x100000000ull, 4, 3, 10, 0, 0, 0, n); },
         long_cmd({{0, kW0}, {1, w1(1, 0, 0)}, {13, pair16(3, 10)}, {14, pair16(3, 3)},
                   {15, pair16(0, 4)}, {17, 1}, {18, 0x8000000}})},
        {"matrix L2S transposed",
         [](cmd_id_node *n) {
             // Transposed, so the 3 rows are cut into sections of 4, which rounds up to 1 section,
             // and local N is the 10 columns. Moving out of local memory puts the local shape in
             // words 12 and 13 and the 3x10 matrix in word 15.
             matrix_move_gen_cmd(0x40, 1, 0x100000000ull, 4, 3, 10, 2, 1, 1, n);
         },
         long_cmd({{0, kW0}, {1, w1(1, 1, 2)}, {12, pair16(10, 1)}, {13, pair16(0, 4)},
                   {15, pair16(3, 10)}, {16, 0x8040040}, {19, 1}})},
        // Four sections of 32 over 100 columns, local N the 3 rows.
        {"matrix stride S2L 3x100, sections of 32",
         [](cmd_id_node *n) {
             // The row stride 128 belongs to the system side and goes to word 6, the source H
             // stride. The local N and C strides 64 and 32 go to words 8 and 9.
             matrix_stride_move_gen_cmd(0, 0, 0x100000000ull, 32, 3, 100, 128, 64, 32, 0, 0, 0,
                                        n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 0, 0)}, {6, 128}, {8, 64}, {9, 32},
                   {13, pair16(3, 100)}, {14, pair16(3, 4)}, {15, pair16(0, 32)}, {17, 1},
                   {18, 0x8000000}})},
        // Transposed: the 3 rows fit one section, local N the 100 columns.
        {"matrix stride S2L 3x100 transposed",
         [](cmd_id_node *n) {
             matrix_stride_move_gen_cmd(0, 0, 0x100000000ull, 32, 3, 100, 128, 64, 32, 0, 0, 1,
                                        n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 1, 0)}, {6, 128}, {8, 64}, {9, 32},
                   {13, pair16(3, 100)}, {14, pair16(100, 1)}, {15, pair16(0, 32)}, {17, 1},
                   {18, 0x8000000}})},
        {"matrix stride L2S",
         [](cmd_id_node *n) {
             // In the other direction the stride words trade sides: the local strides 96 and 48
             // move to words 4 and 5 and the row stride 24 to word 10. The 20 columns in sections
             // of 8 round up to 3 sections.
             matrix_stride_move_gen_cmd(0x80, 2, 0x10000000ull, 8, 5, 20, 24, 96, 48, 4, 1, 0,
                                        n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 0, 4)}, {4, 96}, {5, 48}, {10, 24},
                   {12, pair16(5, 3)}, {13, pair16(0, 8)}, {15, pair16(5, 20)},
                   {16, 0x8080080}, {18, 0x10000000}})},
        // FP16 sections of 40 round up to 64 elements; 4 sections from lane 62
        // take two lane rounds.
        {"general matrix FP16 2x150 from lane 62",
         [](cmd_id_node *n) {
             // The local strides are worked out here. 150 columns in sections of 40 give 4
             // sections, and lanes 62 + 4 = 66 exceed 64, so there are two rounds. One section
             // occupies 64 elements, which is the C stride, and the N stride is 2 * 64 = 128. Word
             // 15 keeps the unrounded section size 40.
             general_matrix_move_gen_cmd(0, 62, 0x100000000ull, 40, 2, 150, 150, 1, 0, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 0, 1)}, {6, 150}, {8, 128}, {9, 64},
                   {13, pair16(2, 150)}, {14, pair16(2, 4)}, {15, pair16(0, 40)}, {17, 1},
                   {18, 0x8f80000}})},
        // INT8 sections of 100 round up to 128; FP32 sections of 5 to 16.
        {"general matrix INT8 L2S",
         [](cmd_id_node *n) {
             // 300 columns in sections of 100 are 3 sections in one lane round, so the N and C
             // strides are both 128. In each format the rounding is to 64 bytes: 128 INT8, 64 FP16
             // and 16 FP32 elements are whole multiples of it.
             general_matrix_move_gen_cmd(0, 0, 0x100000000ull, 100, 2, 300, 300, 0, 1, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 0, 0)}, {4, 128}, {5, 128}, {10, 300},
                   {12, pair16(2, 3)}, {13, pair16(0, 100)}, {15, pair16(2, 300)},
                   {16, 0x8000000}, {19, 1}})},
        {"general matrix FP32 transposed",
         [](cmd_id_node *n) {
             // Transposed, so the 130 rows are cut: 130 / 5 = 26 sections. Starting at lane 63
             // they reach 63 + 26 = 89, which is two lane rounds, so the N stride is 2 * 16 = 32.
             // Local N is the 7 columns.
             general_matrix_move_gen_cmd(0, 63, 0x100000000ull, 5, 130, 7, 7, 2, 0, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 1, 2)}, {6, 7}, {8, 16 * 2}, {9, 16},
                   {13, pair16(130, 7)}, {14, pair16(7, 26)}, {15, pair16(0, 5)}, {17, 1},
                   {18, 0x8fc0000}})},
    });
}

// These commands use a third address, for the mask or the index, in words 20 and 21, and some give
// the stride and shape words another meaning than the plain moves do.
TEST(DmaEncoderTest, DataDependentWords) {
    check_cases({
        {"masked select, local source and mask",
         [](cmd_id_node *n) {
             // The mask has its own place flag, separate from the direction. Here it is 1, so lane
             // 4 with offset 0x80 becomes 0x8100080 in word 20. The second format field holds the
             // mask format, 0 here.
             tensor_general_move_with_mask_gen_cmd(0x40, 3, 0x80, 4, 1, 0x100000100ull, 3, 0, 1,
                                                   1, 2, 3, 1, n);
         },
         long_cmd({{0, kW0}, {1, w1(2, 0, 3, 0, 0)}, {12, pair16(1, 1)}, {13, pair16(2, 3)},
                   {16, 0x80c0040}, {18, 0x100}, {19, 1}, {20, 0x8100080}})},
        {"masked select, system source, INT32 mask in L2",
         [](cmd_id_node *n) {
             // With the mask flag at 0 the mask address is used as given and its lane 9 is
             // ignored, as is the source's lane. The mask format 4 shows up in the second format
             // field.
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 9, 0x10000040ull, 9, 0,
                                                   0x100000400ull, 2, 4, 2, 3, 4, 5, 2, n);
         },
         long_cmd({{0, kW0}, {1, w1(2, 0, 2, 0, 4)}, {12, pair16(2, 3)}, {13, pair16(4, 5)},
                   {17, 1}, {18, 0x400}, {19, 1}, {20, 0x10000040}})},
        {"nonzero, system source, 16-bit indices from 10",
         [](cmd_id_node *n) {
             // The source format 0 goes in the first format field and the index format 3 in the
             // second. The first index value, 10, goes to word 8, which is a destination stride
             // word in the plain moves.
             tensor_move_nonzero_gen_cmd(0x100000000ull, 0, 0x100000200ull, 0, 3, 1, 1, 1, 4, 10,
                                         2, n);
         },
         long_cmd({{0, kW0}, {1, w1(5, 0, 0, 0, 3)}, {8, 10}, {12, pair16(1, 1)},
                   {13, pair16(1, 4)}, {17, 1}, {18, 0x200}, {19, 1}})},
        {"nonzero, local source at 64",
         [](cmd_id_node *n) {
             // The base index uses its whole word, so 0xfffffff0 arrives unchanged. A local source
             // has to start on a multiple of 16 * 4 = 64 bytes, and 0x40 is the smallest nonzero
             // offset that does.
             tensor_move_nonzero_gen_cmd(0x40, 2, 0x10000000ull, 4, 0, 1, 2, 1, 16, 0xfffffff0u,
                                         1, n);
         },
         long_cmd({{0, kW0}, {1, w1(5, 0, 4, 0, 0)}, {8, 0xfffffff0u}, {12, pair16(1, 2)},
                   {13, pair16(1, 16)}, {16, 0x8080040}, {18, 0x10000000}})},
        // Words 4..15 in the arrangement of the row moves.
        {"gather, local source and index",
         [](cmd_id_node *n) {
             // Words 4 and 5 are the source C and H strides, 6 and 7 those of the destination, 8
             // and 9 those of the index. C sits in the upper half of word 10 for the source and of
             // word 14 for the index. The flag saying that the index has one channel turns its C
             // of 3 into 1. With strides on, the index H stride must be 1, as it is here.
             tensor_gdma_gather_gen_cmd(0x40, 1, 0x80, 2, 1, 0x100000000ull, 9, 0xdeadbeef, 3, 4,
                                        5, 6, 7, 8, 9, 1, 11, 12, 2, 0, 1, 1, 1, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(7, 0, 2)}, {3, 0xdeadbeef}, {4, 7}, {5, 8},
                   {6, 11}, {7, 12}, {8, 9}, {9, 1}, {10, 3u << 16}, {11, 4}, {12, 5}, {13, 6},
                   {14, 1u << 16}, {16, 0x8040040}, {19, 1}, {20, 0x8080080}})},
        {"gather S2S, system index",
         [](cmd_id_node *n) {
             // The source H of 70000 is written in full because word 11 holds only that value,
             // while C and W are at their limit of 65535. This time the source has the one-channel
             // flag, so word 10 gets 1 and word 14 the full C. The index H stride of 4 passes
             // because strides are off.
             tensor_gdma_gather_gen_cmd(0x100000000ull, 1, 0x10000000ull, 2, 0, 0x100001000ull,
                                        9, 7, 65535, 70000, 65535, 3, 1, 2, 3, 4, 5, 6, 3, 1, 0,
                                        0, 2, n);
         },
         long_cmd({{0, kW0}, {1, w1(7, 0, 3)}, {3, 7}, {4, 1}, {5, 2}, {6, 5}, {7, 6}, {8, 3},
                   {9, 4}, {10, 1u << 16}, {11, 70000}, {12, 65535}, {13, 3},
                   {14, 65535u << 16}, {17, 1}, {18, 0x1000}, {19, 1}, {20, 0x10000000}})},
        // The scatter takes C 0 and carries no constant.
        {"scatter S2L, C 0",
         [](cmd_id_node *n) {
             // With C at 0, words 10 and 14 come out as 0 and nothing is refused, whereas the
             // gather refuses C 0. Word 3 stays 0. The system index address is split over words 20
             // and 21.
             tensor_gdma_scatter_gen_cmd(0x100000000ull, 1, 0x100000100ull, 2, 0, 0x40, 5, 0, 4,
                                         5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, n);
         },
         long_cmd({{0, kW0}, {1, w1(8, 0, 0)}, {4, 7}, {5, 8}, {6, 11}, {7, 12}, {8, 9},
                   {9, 10}, {11, 4}, {12, 5}, {13, 6}, {17, 1}, {18, 0x8140040}, {20, 0x100},
                   {21, 1}})},
        {"scatter L2L, one source channel",
         [](cmd_id_node *n) {
             // The source C is forced to 1 in word 10 while the index keeps C 2 in word 14. The
             // destination at lane 3 is 0x80c00c0 in word 18, and the index at lane 2 is 0x8080080
             // in word 20.
             tensor_gdma_scatter_gen_cmd(0x40, 1, 0x80, 2, 1, 0xc0, 3, 2, 4, 5, 6, 7, 8, 9, 1, 11,
                                         12, 1, 1, 0, 1, 3, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(8, 0, 1)}, {4, 7}, {5, 8}, {6, 11}, {7, 12},
                   {8, 9}, {9, 1}, {10, 1u << 16}, {11, 4}, {12, 5}, {13, 6}, {14, 2u << 16},
                   {16, 0x8040040}, {18, 0x80c00c0}, {20, 0x8080080}})},
    });
}

// The sys command is 16 bytes: the short flag, dependency and GDMA id in word
// 0, type 6 and the sys type in word 1, no BD id.
TEST(DmaEncoderTest, SysCommandWords) {
    // Both accepted sys types are run; type 2 is refused in the always-made checks.
    for (uint32_t type : {0u, 1u}) {
        uint32_t len = 0;
        const std::vector<uint32_t> words =
            record_one([type](cmd_id_node *n) { tensor_dma_sys_gen_cmd(type, n); }, &len);
        // 0x28 is the dependency bit 1 << 5 together with the short flag 1 << 3. The id 7 is at
        // bit 9, as in the long commands. Type 1 gives word 1 as 6 | 1 << 4 = 0x16.
        EXPECT_EQ(words, (std::vector<uint32_t>{0x28 | 7u << 9, 6 | type << 4, 0, 0})) << type;
        EXPECT_EQ(len, 16u) << type;
    }
}

// Successive commands on one node carry GDMA ids n + 1, n + 2 and the same
// BD id; the recorder sees both.
TEST(DmaEncoderTest, SuccessiveIds) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    // The node starts at GDMA id 0, so the recorder's count is not seeded here as it is in
    // record_one.
    rec.node = {3, 0, 0, 0};
    general_gdma_gen_cmd(0x100000000ull, 0x100000100ull, 0, 4, &rec.node);
    tensor_dma_sys_gen_cmd(0, &rec.node);
    general_gdma_gen_cmd(0x100000000ull, 0x100000100ull, 0, 4, &rec.node);
    // Fatal on purpose: the checks below index up to word 30, which would run past the vector if a
    // command were missing.
    ASSERT_EQ(rec.gdma_words.size(), 24u + 4u + 24u);
    EXPECT_EQ(rec.gdma_words[0], 1u << 9 | 1u << 5);
    EXPECT_EQ(rec.gdma_words[2], 3u);
    // The stream is packed without gaps: the first command takes words 0..23, the sys command
    // 24..27, and the third starts at 28. Its BD id is therefore at 28 + 2 = 30.
    EXPECT_EQ(rec.gdma_words[24], 2u << 9 | 0x28u);
    EXPECT_EQ(rec.gdma_words[28], 3u << 9 | 1u << 5);
    EXPECT_EQ(rec.gdma_words[30], 3u);
    EXPECT_EQ(rec.node.gdma_cmd_id, 3u);
    EXPECT_EQ(rec.node.bd_cmd_id, 3u);
    // The vector has one entry for all three commands, the byte total 96 + 16 + 96 = 208, not one
    // entry per command.
    EXPECT_EQ(rec.gdma_len, std::vector<uint32_t>{24 * 4 + 16 + 24 * 4});
}

// Neither recording nor the model: the command is built and dropped; only
// the node's GDMA id moves.
TEST(DmaEncoderTest, NoSwitchOnStillStepsTheId) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    forbid_store_cmd();
    // Starting ids 5 and 9: the long command takes 10 and the sys command 11, while the BD id
    // stays 5.
    cmd_id_node node{5, 9, 0, 0};
    // With the model off the copy encoder returns a null pointer, so callers cannot rely on the
    // result in that state.
    EXPECT_EQ(general_gdma_gen_cmd(0x100000000ull, 0x100000100ull, 0, 4, &node), nullptr);
    tensor_dma_sys_gen_cmd(1, &node);
    EXPECT_EQ(node.gdma_cmd_id, 11u);
    EXPECT_EQ(node.bd_cmd_id, 5u);
}

// Restores the assertion switch.
class AssertSwitchGuard {
public:
    // The state is read at construction, so the guard has to be created before the switch is
    // changed; otherwise it would restore the changed state.
    AssertSwitchGuard() : on_(get_atomic_cmodel_assert_enable()) {}
    ~AssertSwitchGuard() {
        // Both branches are needed, since a test may have turned the switch either way. Running in
        // the destructor, this also takes effect when a test body returns early.
        if (on_) allow_atomic_cmodel_assert(); else forbid_atomic_cmodel_assert();
    }

private:
    int on_;
};

// With the switch off the arguments go in as given, each cut to its field:
// nothing is refused and no division by a zero section size happens.
TEST(DmaEncoderTest, SwitchOffPlacesArgumentsAsGiven) {
    // Has to come before the next line so that it captures the earlier state. Without it the
    // checks would stay off for later tests in the same process.
    AssertSwitchGuard assert_guard;
    forbid_atomic_cmodel_assert();
    // Values wider than their field keep their low bits: 0x10005 becomes 5 in a 16-bit dimension,
    // and format 9 becomes 1 in three bits. The broadcast from lane 62 over 3 lanes, refused when
    // the switch is on because 62 + 3 = 65 exceeds 64, is encoded with its start address
    // 0x8f80000.
    check_cases({
        {"align with N 0, direction 2, static memory",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0x40, 1, 0x9000000ull, 0, 1, 1, 1, 0,
                                                        2, 0, n); },
         // Direction 2 counts as "not S2L": the local address is the source.
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 0, 0)}, {12, pair16(0, 1)},
                   {13, pair16(1, 1)}, {16, 0x8040040}, {18, 0x9000000}})},
        {"dimension above 65535 cut to 16 bits",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 0x10005, 1, 1, 1,
                                                        0, 0, 0, n); },
         long_cmd({{0, kW0 | kShapeCopy}, {1, w1(0, 0, 0)}, {12, pair16(5, 1)},
                   {13, pair16(1, 1)}, {17, 1}, {18, 0x8000000}})},
        {"format 9 cut to 3 bits",
         [](cmd_id_node *n) { general_gdma_gen_cmd(0x100000000ull, 0x100000000ull, 9, 0, n); },
         long_cmd({{0, kW0}, {1, w1(3, 0, 1)}, {17, 1}, {19, 1}})},
        {"matrix section size 0",
         [](cmd_id_node *n) { matrix_move_gen_cmd(0, 0, 0x100000000ull, 0, 3, 10, 0, 0, 0, n); },
         long_cmd({{0, kW0}, {1, w1(1, 0, 0)}, {13, pair16(3, 10)}, {14, pair16(3, 0)},
                   {17, 1}, {18, 0x8000000}})},
        {"general matrix section size 0",
         [](cmd_id_node *n) {
             // The section count, the rounded section size and both local strides come out as 0
             // when the section size is 0. The row stride 10 and the 3x10 shape are still placed
             // as usual.
             general_matrix_move_gen_cmd(0, 0, 0x100000000ull, 0, 3, 10, 10, 0, 0, 0, n);
         },
         long_cmd({{0, kW0 | kStrideEn}, {1, w1(1, 0, 0)}, {6, 10}, {13, pair16(3, 10)},
                   {14, pair16(3, 0)}, {17, 1}, {18, 0x8000000}})},
        {"broadcast over the last lane",
         [](cmd_id_node *n) { general_broadcast_gen_cmd(0x100000000ull, 0, 62, 0, 4, 3, 0, n); },
         long_cmd({{0, kW0}, {1, w1(3, 1, 0)}, {5, 4}, {14, pair16(0, 3)}, {17, 1},
                   {18, 0x8f80000}})},
    });
}

// ---------------------------------------------------------------------------
// Filter-count query without a model.

TEST(DmaEncoderTest, QueryWithoutModelAnswersZeroAndBuildsNothing) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    // The recorder and the node start from the same count, so the ids in the recorded stream stay
    // consistent across the query and the command after it.
    rec.gdma_group[0] = kGdmaIdBefore;
    rec.node = {kBdId, kGdmaIdBefore, 0, 0};
    // A masked select is issued first so that the query has a preceding command whose result count
    // it could ask for.
    tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                          0x100000200ull, 3, 0, 1, 1, 2, 3, 2, &rec.node);
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&rec.node), 0u);
    // Asked twice to show that the first query left no state behind that changes the second
    // answer.
    EXPECT_EQ(get_gdma_filter_res_num_gen_cmd(&rec.node), 0u);
    // One recorded command, the masked select; the ids stay where it left them.
    EXPECT_EQ(rec.gdma_words.size(), 24u);
    EXPECT_EQ(rec.gdma_len, std::vector<uint32_t>{96});
    EXPECT_EQ(rec.node.gdma_cmd_id, kGdmaIdBefore + 1);
    EXPECT_EQ(rec.node.bd_cmd_id, kBdId);
    // A further command still gets the next id the recorder expects.
    general_gdma_gen_cmd(0x100000000ull, 0x100000100ull, 0, 4, &rec.node);
    // Two commands of 24 words each, so the queries in between added nothing to the stream.
    EXPECT_EQ(rec.gdma_words.size(), 48u);
}

// ---------------------------------------------------------------------------
// Refusals.

// The DMA-encoder form: two lines, then the stack.
std::string fs_re(const std::string &func, const std::string &expr, const std::string &info) {
    // Path, function, expression and info are escaped because they contain characters such as ( )
    // * and | that a regular expression would interpret. The source line is left open as digits,
    // so editing the encoder file does not break the tests. The pattern ends after the frame
    // count, from 1 to 10, and the stack text that follows is not compared.
    return "^" + qk_test::re_escape("ASSERT_FS " + std::string(kPath) + ": " + func + ": ") +
           "[0-9]+" + qk_test::re_escape(": " + expr) + "\n" +
           qk_test::re_escape("ASSERT info: " + info) + "\nObtained ([1-9]|10) stack frames\\.\n";
}

// The func field is the name the message reports, which need not be the function that encode
// calls: a shared inner function reports its own name. The expr field is the source text of the
// failed condition and info the formatted text after it, and both have to match character by
// character.
struct DeathCase {
    const char *func;
    std::function<void(cmd_id_node *)> encode;
    const char *expr;
    const char *info;
};

// Each case with the switch on and the model off: a check that wrongly
// passes returns normally and fails the case.
void expect_fs_deaths(const std::vector<DeathCase> &cases) {
    for (const DeathCase &c : cases) {
        // The statement runs in a child process, so the switches it changes there do not reach the
        // parent and no guard is needed. The child must exit with code 255 and its error output
        // must match the pattern.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel();
                        allow_atomic_cmodel_assert();
                        cmd_id_node node{};
                        c.encode(&node);
                    }),
                    testing::ExitedWithCode(255), fs_re(c.func, c.expr, c.info))
            << c.func << ": " << c.expr << " / " << c.info;
    }
}

// This and the texts below are the conditions as the messages print them, with macro names
// unexpanded. Rewording or even respacing a condition in the encoder means changing the text here.
constexpr const char *kDirMove = "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L";
// The broadcast and four-bank encoders write to local memory only, so they accept directions 0 and
// 3 instead of the 0 and 1 of the plain moves.
constexpr const char *kDirBcast =
    "direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L";
// Two rules in one condition: the stride in bytes must not exceed the limit, and it must not be 0.
// Refusals of either kind print the same expression and differ only in the byte length in the
// info.
constexpr const char *kSrcWStride =
    "(src_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (src_W_stride != 0)";
constexpr const char *kDstWStride =
    "(dst_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (dst_W_stride != 0)";
// The fill encoders look up the element size inside the condition, so their text differs from the
// moves' although the rule is the same.
constexpr const char *kFillWStride =
    "(dst_W_stride * get_type_len(data_format) <= MAX_WSTRIDE_BYTE_LEN) && (dst_W_stride != 0)";
constexpr const char *kSmem = "!is_smem(sys_mem_start_addr)";

// The parent opens no node: the death tests fork in place.
class DmaEncoderDeathTest : public qk_test::InPlaceDeathTest {};

// Each case breaks one rule and keeps the arguments of earlier checks valid, because the first
// failing check ends the process. When a check is added or moved in an encoder, a case here may
// start to report a different condition.
TEST_F(DmaEncoderDeathTest, TensorMoveRefusals) {
    expect_fs_deaths({
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 0, 1, 1, 1, 0, 0, 0, n); },
         "src_N>0 && src_N<=GDMA_MAX_N", "src_N=0"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) {
             // 65536 is the smallest value that no longer fits a 16-bit field; 65535 is accepted
             // as an extent in the general move case below.
             tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 1, 65536, 1, 1, 0, 0, 0, n);
         },
         "src_C>0 && src_C<=GDMA_MAX_C", "src_C=65536"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 0, 1, 0, 0, 0, n); },
         "src_H>0 && src_H<=GDMA_MAX_H", "src_H=0"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) {
             tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 70000, 0, 0, 0, n);
         },
         "src_W>0 && src_W<=GDMA_MAX_W", "src_W=70000"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 1, 0, 2, 0, n); },
         kDirMove, "directin=2"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x9000000ull, 1, 1, 1, 1, 0, 0, 0, n); },
         kSmem, "can't be static memory sys_addr:0x9000000"},
        {"tensor_align_move_gen_cmd",
         [](cmd_id_node *n) { tensor_align_move_gen_cmd(0, 0, 0x900ffffull, 1, 1, 1, 1, 0, 1, 0, n); },
         kSmem, "can't be static memory sys_addr:0x900ffff"},
        // FP32: 33 elements are 132 bytes; 32 passes (see the word tables).
        {"tensor_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             tensor_stride_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 2, 0, 0, 0, 33, 0, 0, 0,
                                        1, 2, 0, 0, n);
         },
         kSrcWStride, "W stride byte len = 132"},
        {"tensor_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             // Zero bytes are within the upper limit, so it is the second half of the condition
             // that refuses this. The source W stride is 1, so the source check passes first.
             tensor_stride_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0,
                                        0, 2, 0, 0, n);
         },
         kDstWStride, "W stride byte len = 0"},
        {"tensor_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             // Direction 3 is known to other encoders but not to this one. Both W strides are
             // valid, so the direction check is the one that fails.
             tensor_stride_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0,
                                        1, 2, 3, 0, n);
         },
         kDirMove, "directin=3"},
        {"tensor_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             tensor_stride_move_gen_cmd(0, 0, 0x9000040ull, 1, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0, 1,
                                        2, 0, 0, n);
         },
         kSmem, "can't be static memory sys_addr:0x9000040"},
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // The source has 2 * 3 * 4 * 5 = 120 elements and the destination 1 * 1 * 1 * 119, so
             // a difference of one element is enough.
             tensor_general_move_gen_cmd(0x100000000ull, 0, 2, 3, 4, 5, 60, 20, 5, 1, 0,
                                         0x100001000ull, 0, 1, 1, 1, 119, 119, 119, 119, 1, 2, 0,
                                         n);
         },
         "dst_N * dst_C * dst_H * dst_W == src_N * src_C * src_H * src_W",
         "dst_count=119, src_count=120"},
        // Four extents of 65535 do not fit 32 bits: the counts are exact.
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // The source count is 65535 to the fourth power and the destination count 65535 cubed
             // times 65534. Both are just below 2 to the 64th, so unsigned 64-bit arithmetic holds
             // them exactly.
             tensor_general_move_gen_cmd(0x100000000ull, 0, 65535, 65535, 65535, 65535, 1, 1, 1,
                                         1, 0, 0x100001000ull, 0, 65535, 65535, 65535, 65534, 1,
                                         1, 1, 1, 2, 0, n);
         },
         "dst_N * dst_C * dst_H * dst_W == src_N * src_C * src_H * src_W",
         "dst_count=18445336737480245250, src_count=18445618199572250625"},
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // The element counts differ too, 0 against 1, so this case also fixes the order: the
             // range of each extent is checked before the counts are compared.
             tensor_general_move_gen_cmd(0x100000000ull, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0,
                                         0x100001000ull, 0, 1, 1, 1, 0, 1, 1, 1, 1, 2, 0, n);
         },
         "dst_W>0 && dst_W<=GDMA_MAX_W", "dst_W=0"},
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // 65 FP16 elements are 65 * 2 = 130 bytes, over the limit of 128. The limit is in
             // bytes, so the largest allowed element stride depends on the format.
             tensor_general_move_gen_cmd(0x100000000ull, 0, 1, 1, 1, 1, 1, 1, 1, 65, 1,
                                         0x100001000ull, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, n);
         },
         kSrcWStride, "W stride byte len = 130"},
        // A stride whose 32-bit byte length would wrap to 0 is still refused.
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // 0x40000000 * 4 is 2 to the 32nd, 4294967296, which the message prints in full. The
             // multiplication therefore has to be done in more than 32 bits.
             tensor_general_move_gen_cmd(0x100000000ull, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2,
                                         0x100001000ull, 0, 1, 1, 1, 1, 1, 1, 1, 0x40000000u, 2,
                                         0, n);
         },
         kDstWStride, "W stride byte len = 4294967296"},
        // Direction 0 makes the destination local; the source stays static memory.
        {"tensor_general_move_gen_cmd",
         [](cmd_id_node *n) {
             // The message shows the destination as 0x8080040, lane 2 with offset 0x40, so local
             // addresses are converted before the static memory check runs.
             tensor_general_move_gen_cmd(0x9000100ull, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x40, 2, 1,
                                         1, 1, 1, 1, 1, 1, 1, 0, 0, n);
         },
         "!is_smem(src_addr) && !is_smem(dst_addr)",
         "can't be static memory, src_addr:0x9000100, dst_addr:0x8080040"},
        {"tensor_compact_move_gen_cmd",
         [](cmd_id_node *n) { tensor_compact_move_gen_cmd(0, 0, 0x100000000ull, 1, 0, 1, 1, 0, 0, 0, n); },
         "src_C>0 && src_C<=GDMA_MAX_C", "src_C=0"},
        {"tensor_compact_move_gen_cmd",
         [](cmd_id_node *n) { tensor_compact_move_gen_cmd(0, 0, 0x100000000ull, 1, 1, 1, 1, 0, 3, 0, n); },
         "direction == 1 || direction == 0", "none."},
        {"tensor_compact_move_gen_cmd",
         [](cmd_id_node *n) { tensor_compact_move_gen_cmd(0, 0, 0x9000000ull, 1, 1, 1, 1, 0, 1, 0, n); },
         kSmem, "can't be static memory sys_addr:0x9000000"},
        {"tensor_cwtrans_gen_cmd",
         [](cmd_id_node *n) {
             tensor_cwtrans_gen_cmd(0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n);
         },
         "src_W>0 && src_W<=GDMA_MAX_W", "src_W=0"},
        {"tensor_cwtrans_gen_cmd",
         [](cmd_id_node *n) {
             // The tensor form takes only the directions that end in local memory. Directions 1
             // and 2 are encoded by the general form in the word tables.
             tensor_cwtrans_gen_cmd(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, n);
         },
         "direction == 0 || direction == 3", "none."},
        {"general_cwtrans_gen_cmd",
         [](cmd_id_node *n) {
             general_cwtrans_gen_cmd(0, 0, 0, 0, 65536, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, n);
         },
         "src_N>0 && src_N<=GDMA_MAX_N", "src_N=65536"},
        {"tensor_broadcast_move_gen_cmd",
         [](cmd_id_node *n) {
             // The C of a broadcast is the number of destination lanes, which is why the message
             // names dst_C while the other extents come from the source.
             tensor_broadcast_move_gen_cmd(0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, n);
         },
         "dst_C>0 && dst_C<=GDMA_MAX_C", "dst_C=0"},
        {"tensor_broadcast_move_gen_cmd",
         [](cmd_id_node *n) {
             tensor_broadcast_move_gen_cmd(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, n);
         },
         kDirBcast, "directin=1"},
        {"tensor_4bank_broadcast_gen_cmd",
         [](cmd_id_node *n) {
             tensor_4bank_broadcast_gen_cmd(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 2, n);
         },
         kDirBcast, "directin=2"},
        {"tensor_4bank_broadcast_gen_cmd",
         [](cmd_id_node *n) {
             // (1 << 18) >> 3 is 0x8000, so this is the first refused offset. The word tables
             // accept 0x7fc0.
             tensor_4bank_broadcast_gen_cmd(0, 0, 0x8000, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, n);
         },
         "dst_local_bank_offset < ((1<<18) >> 3)", "none."},
        {"tensor_4bank_copy_gen_cmd",
         [](cmd_id_node *n) {
             tensor_4bank_copy_gen_cmd(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, n);
         },
         kDirBcast, "directin=1"},
        {"tensor_4bank_copy_gen_cmd",
         [](cmd_id_node *n) {
             // Direction 3 is valid, so the direction check passes and the offset check is the one
             // reached.
             tensor_4bank_copy_gen_cmd(0, 0, 0x10000, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3,
                                       n);
         },
         "dst_local_bank_offset < ((1<<18) >> 3)", "none."},
    });
}

TEST_F(DmaEncoderDeathTest, FillAndCopyRefusals) {
    // Static so that the lambdas can take its address without a capture, and four bytes wide,
    // enough for the FP32 cases.
    static const uint32_t zero = 0;
    expect_fs_deaths({
        {"fill_constant_gen_local_cmd_stride",
         [](cmd_id_node *n) {
             fill_constant_gen_local_cmd_stride(0, 0, &zero, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, n);
         },
         "dst_H>0 && dst_H<=GDMA_MAX_H", "dst_H=0"},
        {"fill_constant_gen_local_cmd_stride",
         [](cmd_id_node *n) {
             // The stride switch is on here, the argument after the strides. With it off, W
             // strides are not checked, as the next case shows with strides of 0.
             fill_constant_gen_local_cmd_stride(0, 0, &zero, 2, 1, 1, 1, 1, 0, 0, 0, 33, 1, 0, n);
         },
         kFillWStride, "W stride byte len = 132"},
        {"fill_constant_gen_local_cmd_stride",
         [](cmd_id_node *n) {
             // 60 + 5 = 65 is one lane too many; 60 + 4 = 64 passes in the word tables. The
             // broadcast flag is set, which is what makes C a count of lanes from the start lane.
             fill_constant_gen_local_cmd_stride(0, 60, &zero, 0, 1, 5, 1, 1, 0, 0, 0, 0, 0, 1, n);
         },
         "local_mem_idx + dst_C <= NPU_NUM", "broadcast cannot overflow NPU_NUM"},
        {"fill_constant_gen_global_cmd_stride",
         [](cmd_id_node *n) {
             fill_constant_gen_global_cmd_stride(0x100000000ull, &zero, 1, 1, 1, 1, 1, 0, 0, 0,
                                                 0, 1, n);
         },
         kFillWStride, "W stride byte len = 0"},
        {"fill_constant_gen_global_cmd_stride",
         [](cmd_id_node *n) {
             // Strides are off, so the zero W stride does not fail first and the address check is
             // reached.
             fill_constant_gen_global_cmd_stride(0x9000000ull, &zero, 0, 1, 1, 1, 1, 0, 0, 0, 0,
                                                 0, n);
         },
         kSmem, "can't be static memory sys_addr:0x9000000"},
        {"general_gdma_gen_cmd",
         [](cmd_id_node *n) { general_gdma_gen_cmd(0x100000000ull, 0x100000000ull, 0, 0, n); },
         "src_count > 0", "src_count=0"},
        {"general_broadcast_gen_cmd",
         [](cmd_id_node *n) { general_broadcast_gen_cmd(0x100000000ull, 0, 0, 0, 0, 1, 0, n); },
         "src_count > 0", "src_count=0"},
        {"general_broadcast_gen_cmd",
         [](cmd_id_node *n) { general_broadcast_gen_cmd(0x100000000ull, 0, 62, 0, 8, 3, 0, n); },
         "local_mem_idx + dst_c <= NPU_NUM", "broadcast cannot over NPU_NUM, idx=62, dst_c=3"},
    });
}

TEST_F(DmaEncoderDeathTest, MatrixAndIndexRefusals) {
    expect_fs_deaths({
        {"matrix_move_gen_cmd",
         [](cmd_id_node *n) { matrix_move_gen_cmd(0, 0, 0x100000000ull, 4, 3, 10, 0, 2, 0, n); },
         kDirMove, "direction=2"},
        {"matrix_move_gen_cmd",
         [](cmd_id_node *n) { matrix_move_gen_cmd(0, 0, 0x100000000ull, 0, 3, 10, 0, 0, 0, n); },
         "sec_size > 0 && row_num >0 && col_num > 0", "row=3, col=10, sec=0"},
        {"matrix_move_gen_cmd",
         [](cmd_id_node *n) {
             // Rows and columns are limited to 65535 because they share word 13 or 15 as two
             // 16-bit fields.
             matrix_move_gen_cmd(0, 0, 0x100000000ull, 4, 65536, 10, 0, 0, 0, n);
         },
         "row_num <= 65535 && col_num <= 65535", "none."},
        {"matrix_move_gen_cmd",
         [](cmd_id_node *n) { matrix_move_gen_cmd(0, 0, 0x9000000ull, 4, 3, 10, 0, 1, 0, n); },
         kSmem, "can't be static memory sys_addr:0x9000000"},
        {"matrix_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             matrix_stride_move_gen_cmd(0, 0, 0x100000000ull, 4, 0, 10, 10, 64, 64, 0, 0, 0, n);
         },
         "sec_size > 0 && row_num >0 && col_num > 0", "row=0, col=10, sec=4"},
        // Reached through the general form, under the stride form's name.
        {"matrix_stride_move_gen_cmd",
         [](cmd_id_node *n) {
             // 70000 columns fail only once the general form has derived its strides and handed
             // over to the stride form, so the inner name appears in the message.
             general_matrix_move_gen_cmd(0, 0, 0x100000000ull, 4, 3, 70000, 10, 0, 1, 0, n);
         },
         "row_num <= 65535 && col_num <= 65535", "none."},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 0, 0, 1, 1, 1, 2, n);
         },
         "N>0 && N<=GDMA_MAX_N", "N=0"},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 0, 1, 1, 1, 65536, 2, n);
         },
         "W>0 && W<=GDMA_MAX_W", "W=65536"},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             // The masked select accepts only the directions that end in system memory: 1 from a
             // local source and 2 from a system source.
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 0, 1, 1, 1, 1, 0, n);
         },
         "direction == 1 || direction == 2", "none."},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             // 0x20 is 32 bytes, not a multiple of (1 << 4) * 4 = 64. Direction 1 makes the source
             // local.
             tensor_general_move_with_mask_gen_cmd(0x20, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 0, 1, 1, 1, 1, 1, n);
         },
         "src_addr % ((1<<(4)) * sizeof(float)) == 0", "none."},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             // The source at 0x40 is aligned, so its check passes. The mask is flagged as local
             // and its offset 0x10 is 16 bytes, which fails the same 64-byte rule.
             tensor_general_move_with_mask_gen_cmd(0x40, 0, 0x10, 0, 1, 0x100000200ull, 0, 0, 1,
                                                   1, 1, 1, 1, n);
         },
         "mask_addr % ((1<<(4)) * sizeof(float)) == 0", "none."},
        {"tensor_move_nonzero_gen_cmd",
         [](cmd_id_node *n) {
             tensor_move_nonzero_gen_cmd(0x100000000ull, 0, 0x100000200ull, 0, 0, 1, 0, 1, 1, 0,
                                         2, n);
         },
         "C>0 && C<=GDMA_MAX_C", "C=0"},
        {"tensor_move_nonzero_gen_cmd",
         [](cmd_id_node *n) {
             tensor_move_nonzero_gen_cmd(0x100000000ull, 0, 0x100000200ull, 0, 0, 1, 1, 1, 1, 0,
                                         3, n);
         },
         "direction == 1 || direction == 2", "none."},
        {"tensor_move_nonzero_gen_cmd",
         [](cmd_id_node *n) {
             tensor_move_nonzero_gen_cmd(0x20, 0, 0x100000200ull, 0, 0, 1, 1, 1, 1, 0, 1, n);
         },
         "src_addr % ((1<<(4)) * sizeof(float)) == 0", "none."},
        {"tensor_gdma_gather_gen_cmd",
         [](cmd_id_node *n) {
             // Zero addresses are no obstacle here: the extent check fails before anything else
             // does. The scatter accepts the same C of 0.
             tensor_gdma_gather_gen_cmd(0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 3, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 2, n);
         },
         "C>0 && C<=GDMA_MAX_C", "C=0"},
        {"tensor_gdma_gather_gen_cmd",
         [](cmd_id_node *n) {
             tensor_gdma_gather_gen_cmd(0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 65536, 3, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 2, n);
         },
         "src_W>0 && src_W<=GDMA_MAX_W", "src_W=65536"},
        {"tensor_gdma_gather_gen_cmd",
         [](cmd_id_node *n) {
             // The index H stride is 2 and the stride switch is on. With the switch off a value
             // other than 1 is accepted, as in the system to system gather of the word tables.
             tensor_gdma_gather_gen_cmd(0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 5, 3, 0, 0, 0, 2, 0, 0, 0,
                                        0, 0, 1, 2, n);
         },
         "index_H_stride == 1", "none."},
        {"tensor_gdma_scatter_gen_cmd",
         [](cmd_id_node *n) {
             // The scatter has only an upper bound on C, so its condition text differs from the
             // gather's range check and the message has no value in its info.
             tensor_gdma_scatter_gen_cmd(0, 0, 0, 0, 0, 0, 0, 65536, 4, 5, 3, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 2, n);
         },
         "C <= 65535", "none."},
        {"tensor_gdma_scatter_gen_cmd",
         [](cmd_id_node *n) {
             tensor_gdma_scatter_gen_cmd(0, 0, 0, 0, 0, 0, 0, 1, 4, 65536, 3, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 2, n);
         },
         "src_W <= 65535", "none."},
        {"tensor_gdma_scatter_gen_cmd",
         [](cmd_id_node *n) {
             // The index H stride is 0 here, so the rule demands exactly 1 and not merely at most
             // 1.
             tensor_gdma_scatter_gen_cmd(0, 0, 0, 0, 0, 0, 0, 1, 4, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 1, 2, n);
         },
         "index_H_stride == 1", "none."},
    });
}

// Format and sys-type checks stand whatever the switch says.
TEST_F(DmaEncoderDeathTest, AlwaysMadeChecks) {
    // These refusals use the other message form, built by assert_re, and not the two-line form of
    // fs_re. An encoder check moved from one kind to the other has to move between these tables
    // too.
    const DeathCase cases[] = {
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             // The accepted mask formats are 0, 3 and 4. This case and the next try 1 and 2, the
             // values in the gap between them.
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 1, 1, 1, 1, 1, 2, n);
         },
         "mask_format == 0 || mask_format == 3 || mask_format == 4", "none."},
        {"tensor_general_move_with_mask_gen_cmd",
         [](cmd_id_node *n) {
             tensor_general_move_with_mask_gen_cmd(0x100000000ull, 0, 0x100000100ull, 0, 0,
                                                   0x100000200ull, 0, 2, 1, 1, 1, 1, 2, n);
         },
         "mask_format == 0 || mask_format == 3 || mask_format == 4", "none."},
        {"tensor_move_nonzero_gen_cmd",
         [](cmd_id_node *n) {
             tensor_move_nonzero_gen_cmd(0x100000000ull, 0, 0x100000200ull, 1, 0, 1, 1, 1, 1, 0,
                                         2, n);
         },
         "src_format == 0 || src_format == 3 || src_format == 4", "none."},
        {"tensor_move_nonzero_gen_cmd",
         [](cmd_id_node *n) {
             // The source format 4 is valid, so its check passes and the destination format 2 is
             // the one refused.
             tensor_move_nonzero_gen_cmd(0x100000000ull, 0, 0x100000200ull, 4, 2, 1, 1, 1, 1, 0,
                                         2, n);
         },
         "dst_format == 0 || dst_format == 3 || dst_format == 4", "none."},
        {"tensor_dma_sys_gen_cmd", [](cmd_id_node *n) { tensor_dma_sys_gen_cmd(2, n); },
         "sys_type == 0 || sys_type == 1", "none."},
        {"general_matrix_move_gen_cmd",
         [](cmd_id_node *n) {
             // Format 6 is refused here although the global fill accepts it: the general matrix
             // move needs an element size to round its sections, while the fill simply copies no
             // constant.
             general_matrix_move_gen_cmd(0, 0, 0x100000000ull, 4, 3, 10, 10, 6, 0, 0, n);
         },
         "data_format <= 5", "none."},
        // A fill whose format has an element size needs its constant bytes.
        {"const_from_bytes",
         [](cmd_id_node *n) {
             // The counterpart of the format 6 fill: format 1 has two-byte elements, so a null
             // constant is refused. The message carries the name of the helper that reads the
             // bytes, not that of the fill encoder.
             fill_constant_gen_local_cmd_stride(0, 0, nullptr, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, n);
         },
         "const_val != NULL", "none."},
    };
    // Each case runs in both switch states and must give the same message. A check that became
    // dependent on the switch would pass the first round and fail the second.
    for (bool switch_on : {true, false}) {
        for (const DeathCase &c : cases) {
            // The switch is set inside the child in either state, so the result does not depend on
            // what the parent process had set before.
            EXPECT_EXIT(QK_DEATH({
                            forbid_atomic_cmodel();
                            if (switch_on) allow_atomic_cmodel_assert();
                            else forbid_atomic_cmodel_assert();
                            cmd_id_node node{};
                            c.encode(&node);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, c.info))
                << c.func << ": " << c.expr << " switch " << switch_on;
        }
    }
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_dma_gen_cmd_test
