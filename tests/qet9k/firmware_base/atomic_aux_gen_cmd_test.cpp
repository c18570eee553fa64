// Auxiliary-engine encoders (GDE, SORT, NMS): the images they queue, taken
// from the engine queues while the engine threads are stopped, and their
// refusals.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_gde_gen_cmd.h"
#include "atomic_nms_gen_cmd.h"
#include "atomic_sort_gen_cmd.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_aux_gen_cmd_test {

namespace {

// Checks the GDE, SORT and NMS encoders by calling them with hand-picked arguments and reading
// back the words they leave in the engine queues. The fixture brings a node up and stops its
// threads; queued() then makes one call, takes its command and confirms that nothing else was
// queued. The image tests compare those words with values worked out by hand, while the refusal
// tests run a call in a death-test child and match its message through enc_re. The last two tests
// change the recording and model switches. The done flags are globals shared with the encoders.
constexpr const char *kGdePath = "qet9k/firmware_base/src/atomic/atomic_gde_gen_cmd";
constexpr const char *kSortPath = "qet9k/firmware_base/src/atomic/atomic_sort_gen_cmd";
constexpr const char *kNmsPath = "qet9k/firmware_base/src/atomic/atomic_nms_gen_cmd";
// The accepted cases pass with addresses from here up although they exceed the L2 bound 0x10000000
// + 0x1FB000 = 0x101fb000, so the L2 range checks do not apply to them. A case can put one address
// near the bound and leave the others here.
constexpr uint64_t kG = 0x100000000ull;

// A node whose engine threads are stopped: what an encoder queues stays in
// the queue for the test to take.
class AuxEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        // The threads are stopped only once the node is up. A running engine could consume a
        // command before the test takes it, and the queue checks would depend on timing.
        cmodel_multi_thread_cxt_deinit(0);
    }
    void TearDown() override {
        cmodel_multi_thread_cxt_init(0);  // fresh, empty queues
        cmodel_deinit(0);
    }
    // The words of the one command the call queues to engine.
    std::vector<uint32_t> queued(int engine, const std::function<void()> &call) {
        call();
        // The length follows the engine's own command size; for GDE it has to come to the 40 words
        // that GdeImage compares against.
        std::vector<uint32_t> w(get_long_cmd_bytesize(engine) / 4, 0);
        uint8_t buf[MAX_CMD_BYTES];
        EXPECT_TRUE(qk::fifo_take(0, engine, buf));
        memcpy(w.data(), buf, w.size() * 4);
        // A second take must fail: the call queued one command, and the queue is empty again for
        // the next case of a loop.
        EXPECT_FALSE(qk::fifo_take(0, engine, buf));
        return w;
    }
};

// Control words of every auxiliary image: word 0 bit 0, word 16 bits 0, 16, 24.
void expect_control(const std::vector<uint32_t> &w) {
    EXPECT_EQ(w[0], 1u);
    // The whole word is compared (0x01010001), so a stray bit elsewhere in word 16 fails as well.
    EXPECT_EQ(w[16], 1u | 1u << 16 | 1u << 24);
}

TEST_F(AuxEncoder, GdeImage) {
    // Starts at 1, so the 0 checked at the end has to come from the encoder.
    g_gde_engine_done = 1;
    const std::vector<uint32_t> w = queued(ENGINE_GDE, [] {
        // Source, index and destination address, then data type, source height and width, index
        // count, start and end index, fill flag and constant. The sizes and indexes all differ, so
        // two of them swapped in the image would show.
        EXPECT_EQ(atomic_gde_gen_cmd(kG + 0x12345640, kG + 0x40, 0x10000080, 1, 100, 7, 5, 3, 90,
                                     1, -2),
                  nullptr);
    });
    expect_control(w);
    // Addresses shifted right by 6 across (bits 6..31, bits 32..63) pairs:
    // source from bit 838, destination 902, index 966.
    std::vector<uint32_t> want(40, 0);
    // Words 0 and 16 are copied because expect_control has already checked them. The other words
    // start at zero, so the final comparison also catches bits set where no field lies.
    want[0] = w[0];
    want[16] = w[16];
    auto put_addr = [&](int bit, uint64_t a) {
        // Bit 838 is bit 6 of word 26 (26 x 32 = 832), so the 58 bits fill the rest of that word
        // and all of word 27. The source 0x112345640 has its low six bits clear: word 26 becomes
        // 0x12345640 and word 27 becomes 1.
        const uint64_t v = a >> 6;  // 26 + 32 bits
        for (int i = 0; i < 58; i++)
            if (v >> i & 1) want[(bit + i) / 32] |= 1u << ((bit + i) % 32);
    };
    put_addr(838, kG + 0x12345640);
    put_addr(902, 0x10000080);
    put_addr(966, kG + 0x40);
    want[32] = 100, want[33] = 7, want[34] = 1, want[35] = 5, want[36] = 3, want[37] = 90;
    want[38] = 1, want[39] = 0xfffffffeu;
    EXPECT_EQ(w, want);
    EXPECT_EQ(g_gde_engine_done, 0);  // cleared at the start, nobody ran it
}

TEST_F(AuxEncoder, GdeAcceptedEdges) {
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const uint64_t l2 = 0x10000000;
    // A fill constant must be the zero- or sign-extended form of its type: -1 has ones in the 24
    // bits above a byte, 0xffff8000 in the 16 above a half word. Start may equal end, and end 3 is
    // the last row of height 4. The L2 case reaches 0x101fa000 + 0xfff = 0x101fafff, one below the
    // bound.
    const Case cases[] = {
        {"type 0, constant -1", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 0, 0, 1, -1); }},
        {"type 2, any constant",
         [] { atomic_gde_gen_cmd(kG, kG, kG, 2, 4, 1, 1, 0, 0, 1, 0x12345678); }},
        {"type 1, upper half ones",
         [] { atomic_gde_gen_cmd(kG, kG, kG, 1, 4, 1, 1, 0, 0, 1, (int)0xffff8000u); }},
        {"start 3, end 3, height 4", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 3, 3, 0, 0); }},
        // (end - start) x width x size = 0xfff from 0x101fa000.
        {"source inside L2", [=] {
             atomic_gde_gen_cmd(l2 + 0x1fa000, kG, kG, 0, 0x2000, 1, 1, 0, 0xfff, 0, 0);
         }},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> w = queued(ENGINE_GDE, c.call);
        EXPECT_EQ(w[0], 1u) << c.name;
    }
}

// Pattern for the message of an assertion that fails in func. The digits are left open, so moving
// the assertion within the encoder source does not break these tests.
std::string enc_re(const char *path, const std::string &func, const std::string &expr) {
    return qk_test::assert_re(path, func, "[0-9]+", expr, "none.");
}

TEST_F(AuxEncoder, GdeRefusals) {
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *expr;
    };
    const uint64_t l2 = 0x10000000;
    // Has to follow the text of the encoder's condition exactly, spaces included. Constant 0x100
    // leaves 1 in the upper 24 bits and 0x18000 leaves 1 in the upper 16, neither all zeros nor
    // all ones.
    const char *kConst =
        "(data_type == 0 && ((const_value & 0xffffff00) == 0 || (const_value & 0xffffff00) == "
        "0xffffff00)) || (data_type == 1 && ((const_value & 0xffff0000) == 0 || (const_value & "
        "0xffff0000) == 0xffff0000)) || (data_type == 2)";
    // The L2 bound 0x101fb000 is itself excluded, and three cases land right on it: 0x101fa000 +
    // 0x1000 for the source, 4 indexes x 0x100 x 4 bytes = 0x1000 for the destination, and
    // 0x101fafc0 + 16 x 4 for the index list. In the wrapping case 0x40000000 x 0x40000000 x 4 is
    // 2^62, whose low 32 bits are zero, so a 32-bit product would let the call through.
    const Case cases[] = {
        {"index alignment", [] { atomic_gde_gen_cmd(kG, kG + 32, kG, 0, 4, 1, 1, 0, 0, 0, 0); },
         "index_addr % 64 == 0"},
        {"data type 3", [] { atomic_gde_gen_cmd(kG, kG, kG, 3, 4, 1, 1, 0, 0, 0, 0); },
         "data_type == 0 || data_type == 1 || data_type == 2"},
        {"fill flag 2", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 0, 0, 2, 0); },
         "is_fill_const == 0 || is_fill_const == 1"},
        {"type 0, constant 0x100", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 0, 0, 1, 0x100); },
         kConst},
        {"type 1, upper half 1", [] { atomic_gde_gen_cmd(kG, kG, kG, 1, 4, 1, 1, 0, 0, 1, 0x18000); },
         kConst},
        {"end 4 of height 4", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 3, 4, 0, 0); },
         "start_index >= 0 && start_index <= end_index && end_index < src_h"},
        {"negative start", [] { atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, -1, 2, 0, 0); },
         "start_index >= 0 && start_index <= end_index && end_index < src_h"},
        {"source 0x1000 bytes from 0x101fa000",
         [=] { atomic_gde_gen_cmd(l2 + 0x1fa000, kG, kG, 0, 0x2000, 1, 1, 0, 0x1000, 0, 0); },
         "src_data_addr + (end_index - start_index) * src_w * type_size < (0x1FB000) + "
         "0x10000000UL"},
        // A product that wraps in 32 bits is still refused.
        {"wrapping product",
         [=] { atomic_gde_gen_cmd(l2, kG, kG, 2, 0x7fffffff, 0x40000000, 1, 0, 0x40000000, 0, 0); },
         "src_data_addr + (end_index - start_index) * src_w * type_size < (0x1FB000) + "
         "0x10000000UL"},
        {"destination rows past L2",
         [=] { atomic_gde_gen_cmd(kG, kG, l2 + 0x1fa000, 2, 4, 0x100, 4, 0, 0, 0, 0); },
         "dst_data_addr + index_size * src_w * type_size < (0x1FB000) + 0x10000000UL"},
        {"index list past L2",
         [=] { atomic_gde_gen_cmd(kG, l2 + 0x1fafc0, kG, 2, 4, 1, 16, 0, 0, 0, 0); },
         "index_addr + index_size * sizeof(int) < (0x1FB000) + 0x10000000UL"},
    };
    // EXPECT_EXIT runs the call in a child process, so a refusal ends only that child and the loop
    // goes on.
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    enc_re(kGdePath, "atomic_gde_gen_cmd", c.expr))
            << c.name;
}

TEST_F(AuxEncoder, SortImageWordByWord) {
    g_sort_engine_done = 1;
    const std::vector<uint32_t> w = queued(ENGINE_SORT, [] {
        atomic_sort_gen_cmd(0x1200000010ull, 0x3400000020ull, 0x5600000030ull, 0x7800000040ull, 1,
                            9, 1, 0, 0, 4);
    });
    expect_control(w);
    EXPECT_EQ(w[27], 0u);
    EXPECT_EQ(w[28], 0x8000a1u);  // data type 1, descending, no index
    EXPECT_EQ(w[29], 0x10u);
    // Bits 32..39 of the four addresses share this word, one byte each, with the second and third
    // arguments swapped: 0x78345612. Their low words go to 29, 34, 31 and 35 in argument order.
    EXPECT_EQ(w[30], 0x12u | 0x56u << 8 | 0x34u << 16 | 0x78u << 24);
    EXPECT_EQ(w[31], 0x30u);
    EXPECT_EQ(w[32], 4u);
    EXPECT_EQ(w[33], 9u);
    EXPECT_EQ(w[34], 0x20u);
    EXPECT_EQ(w[35], 0x40u);
    EXPECT_EQ(g_sort_engine_done, 0);
    const std::vector<uint32_t> w2 =
        queued(ENGINE_SORT, [] { atomic_sort_gen_cmd(0, 0, 0, 0, 2, 5, 0, 1, 1, 5); });
    // Compared with the first image, bit 7 is gone because the order is ascending, and the eighth
    // and ninth arguments appear as bits 8 and 9. Bits 5 and 23 are set in both. Top-k 5 of length
    // 5 is the largest allowed.
    EXPECT_EQ(w2[28], 2u | 0x20u | 1u << 8 | 1u << 9 | 0x800000u);
}

// Unique, k-th value and mode: their flag bits 900..919 (word 28) and fields.
TEST_F(AuxEncoder, UniqueKthModeImages) {
    // Bit n of word 28 is image bit 896 + n, so 1u << 4 is bit 900 and 1u << 21 is bit 917.
    const std::vector<uint32_t> u = queued(ENGINE_SORT, [] {
        atomic_unique_gen_cmd(0x1100000010ull, 0x2200000020ull, 0x3300000030ull, 2, 7, 1, 0);
    });
    expect_control(u);
    // unique: bit 900, sorted 901, 917; counts low word 27, high byte in bits 920..927.
    EXPECT_EQ(u[27], 0x30u);
    // The counts address is encoded even though the return flag is 0.
    EXPECT_EQ(u[28], 2u | 1u << 4 | 1u << 5 | 1u << 21 | 0x33u << 24);
    EXPECT_EQ(u[29], 0x10u);
    // The second address of unique takes byte 1 here and word 31, the places sort gives to its
    // third.
    EXPECT_EQ(u[30], 0x11u | 0x22u << 8);
    EXPECT_EQ(u[31], 0x20u);
    EXPECT_EQ(u[33], 7u);
    const std::vector<uint32_t> k = queued(ENGINE_SORT, [] {
        atomic_kthvalue_gen_cmd(0x10, 0x20, 0x30, 0x40, 0, 9, 1, 1, 3);
    });
    // k-th: 901, 904, 905, 913, 917, 919.
    EXPECT_EQ(k[28], 1u << 5 | 1u << 8 | 1u << 9 | 1u << 17 | 1u << 21 | 1u << 23);
    // k travels in word 32, where sort keeps its top-k.
    EXPECT_EQ(k[32], 3u);
    EXPECT_EQ(k[33], 9u);
    EXPECT_EQ(k[34], 0x20u);
    EXPECT_EQ(k[35], 0x40u);
    const std::vector<uint32_t> m =
        queued(ENGINE_SORT, [] { atomic_mode_gen_cmd(0x10, 0x20, 0x30, 0x40, 6, 0, 1); });
    // mode: 900, 901, 905, 912, 916, 919; no data type.
    EXPECT_EQ(m[28], 1u << 4 | 1u << 5 | 1u << 9 | 1u << 16 | 1u << 20 | 1u << 23);
    EXPECT_EQ(m[32], 0u);
    EXPECT_EQ(m[33], 6u);
}

TEST_F(AuxEncoder, SortRefusals) {
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *func, *expr;
    };
    // Length 0 with top-k 1 also breaks topk <= len, so expecting "len > 0" pins that the length
    // is checked first. The flags are tried on both sides of 0..1, with -1 and 2. Addresses 2 and
    // 6 both leave remainder 2 against the 4-byte alignment.
    const Case cases[] = {
        {"top-k 6 of 5", [] { atomic_sort_gen_cmd(0, 0, 0, 0, 0, 5, 0, 0, 0, 6); },
         "atomic_sort_gen_cmd", "topk <= len && topk > 0"},
        {"top-k 0", [] { atomic_sort_gen_cmd(0, 0, 0, 0, 0, 5, 0, 0, 0, 0); },
         "atomic_sort_gen_cmd", "topk <= len && topk > 0"},
        {"length 0", [] { atomic_sort_gen_cmd(0, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
         "atomic_sort_gen_cmd", "len > 0"},
        {"data type 3", [] { atomic_sort_gen_cmd(0, 0, 0, 0, 3, 5, 0, 0, 0, 1); },
         "atomic_sort_gen_cmd", "data_type < 3 && data_type >= 0"},
        {"negative flag", [] { atomic_sort_gen_cmd(0, 0, 0, 0, 0, 5, -1, 0, 0, 1); },
         "atomic_sort_gen_cmd", "is_descend < 2 && is_descend >= 0"},
        {"index alignment", [] { atomic_sort_gen_cmd(0, 2, 0, 0, 0, 5, 0, 0, 0, 1); },
         "atomic_sort_gen_cmd", "src_idx_addr % sizeof(float) == 0"},
        {"unique count alignment", [] { atomic_unique_gen_cmd(0, 0, 6, 0, 5, 0, 0); },
         "atomic_unique_gen_cmd", "cnt_addr % sizeof(int) == 0"},
        {"unique return flag", [] { atomic_unique_gen_cmd(0, 0, 0, 0, 5, 0, 2); },
         "atomic_unique_gen_cmd", "return_cnt < 2 && return_cnt >= 0"},
        {"k 0", [] { atomic_kthvalue_gen_cmd(0, 0, 0, 0, 0, 5, 0, 0, 0); },
         "atomic_kthvalue_gen_cmd", "len > 0 && kth <= len && kth > 0"},
        {"mode length 0", [] { atomic_mode_gen_cmd(0, 0, 0, 0, 0, 0, 0); }, "atomic_mode_gen_cmd",
         "len > 0"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255), enc_re(kSortPath, c.func, c.expr))
            << c.name;
}

TEST_F(AuxEncoder, NmsImages) {
    g_nms_engine_done = 1;
    const std::vector<uint32_t> h = queued(ENGINE_NMS, [] {
        // 0xffffff is the largest box count accepted, so it fills all 24 bits of its split field.
        EXPECT_EQ(atomic_hard_nms_gen_cmd(0x1200000040ull, 0x3400000080ull, 0xffffff, 0x123456),
                  nullptr);
    });
    expect_control(h);
    // Both counts are split 16 + 8. Keep 0x123456 puts 0x3456 here and 0x12 in word 32; the 0x12
    // in this word is the high byte of the first address.
    EXPECT_EQ(h[26], 0x3456u | 0x12u << 16);       // keep 0..15, coefficient bits 32..39
    EXPECT_EQ(h[27], 0x40u);                        // coefficient low word
    EXPECT_EQ(h[29], 0x34u | 0xffffu << 16);        // result bits 32..39, box 0..15
    EXPECT_EQ(h[31], 0x80u);
    EXPECT_EQ(h[32], 0xffu | 0x12u << 16);          // box 16..23, keep 16..23
    EXPECT_EQ(g_nms_engine_done, 0);
    const std::vector<uint32_t> s = queued(ENGINE_NMS, [] {
        atomic_soft_nms_gen_cmd(0x40, 0x5600000100ull, 0x80, 3, 0, 0.5f);
    });
    EXPECT_EQ(s[26], 1u << 31);  // soft flag, bit 863
    // 0.5f as its IEEE 754 single-precision bits: the float is stored raw, not converted to an
    // integer.
    EXPECT_EQ(s[28], 0x3f000000u);
    EXPECT_EQ(s[29], 0x56u << 8 | 3u << 16);
    EXPECT_EQ(s[30], 0x100u);
}

TEST_F(AuxEncoder, NmsRefusals) {
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *func, *expr;
    };
    // 0x1000000 is 1 << 24, the first count that no longer fits. A keep count of 0 is accepted, as
    // the soft image shows, but a box count of 0 is not. In the hard alignment case both addresses
    // are unaligned (1 and 2), and the refusal names the result address.
    const Case cases[] = {
        {"box count 0x1000000", [] { atomic_hard_nms_gen_cmd(0, 0, 0x1000000, 0); },
         "atomic_hard_nms_gen_cmd", "box_num > 0 && box_num < (1 << 24)"},
        {"box count 0", [] { atomic_hard_nms_gen_cmd(0, 0, 0, 0); }, "atomic_hard_nms_gen_cmd",
         "box_num > 0 && box_num < (1 << 24)"},
        {"negative keep", [] { atomic_hard_nms_gen_cmd(0, 0, 3, -1); }, "atomic_hard_nms_gen_cmd",
         "keep_num >= 0 && keep_num < (1 << 24)"},
        {"hard result alignment", [] { atomic_hard_nms_gen_cmd(1, 2, 3, 0); },
         "atomic_hard_nms_gen_cmd", "dst_addr % sizeof(float) == 0"},
        {"soft scores alignment", [] { atomic_soft_nms_gen_cmd(0, 2, 0, 3, 0, 0.5f); },
         "atomic_soft_nms_gen_cmd", "score_addr % sizeof(float) == 0"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255), enc_re(kNmsPath, c.func, c.expr))
            << c.name;
}

// With recording and the model both off, the gen-built commands are not built
// and their done flags keep their value; the sort command is built (and its
// flag cleared) whatever the switches say.
TEST_F(AuxEncoder, BothSwitchesOff) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    forbid_store_cmd();
    g_gde_engine_done = g_nms_engine_done = g_sort_engine_done = 1;
    // GdeImage gets nullptr for a queued command too, so the return value does not tell the two
    // outcomes apart; the flags and the empty queues below do.
    EXPECT_EQ(atomic_gde_gen_cmd(0, 0, 0, 0, 4, 1, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(atomic_hard_nms_gen_cmd(0, 0, 3, 0), nullptr);
    EXPECT_EQ(atomic_soft_nms_gen_cmd(0, 0, 0, 3, 0, 0.5f), nullptr);
    EXPECT_EQ(atomic_unique_gen_cmd(0, 0, 0, 0, 3, 0, 0), nullptr);
    EXPECT_EQ(atomic_kthvalue_gen_cmd(0, 0, 0, 0, 0, 3, 0, 0, 1), nullptr);
    EXPECT_EQ(atomic_mode_gen_cmd(0, 0, 0, 0, 3, 0, 0), nullptr);
    EXPECT_EQ(g_gde_engine_done, 1);
    EXPECT_EQ(g_nms_engine_done, 1);
    EXPECT_EQ(g_sort_engine_done, 1);
    uint8_t buf[MAX_CMD_BYTES];
    for (int e : {ENGINE_GDE, ENGINE_SORT, ENGINE_NMS}) EXPECT_FALSE(qk::fifo_take(0, e, buf));
    atomic_sort_gen_cmd(0, 0, 0, 0, 0, 3, 0, 0, 0, 1);
    EXPECT_EQ(g_sort_engine_done, 0);
    EXPECT_FALSE(qk::fifo_take(0, ENGINE_SORT, buf));
    // The command never reached a queue, so no engine will finish it; the flag is put back by
    // hand.
    g_sort_engine_done = 1;
}

// The recorder takes tensor-engine and DMA commands only: recording an
// auxiliary command stops the process.
TEST_F(AuxEncoder, RecordingAnAuxiliaryCommandStops) {
    // Runs in the death-test child, so turning recording on here leaves the parent's switches
    // alone.
    auto record_gde = [] {
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        atomic_gde_gen_cmd(kG, kG, kG, 0, 4, 1, 1, 0, 0, 0, 0);
    };
    // The engine id line must come first and the assertion right after it. substr(1) drops the
    // first character of the assertion pattern, because the joined pattern already opens with its
    // own ^.
    EXPECT_EXIT(QK_DEATH(record_gde()), testing::ExitedWithCode(255),
                "^unknown engine id\n" +
                    qk_test::assert_re("qet9k/cmodel/src/store_cmd", "store_cmd_inst", "[0-9]+",
                                       "0", "none.")
                        .substr(1));
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_aux_gen_cmd_test
