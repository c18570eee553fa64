// Chip constants, address arithmetic, default strides, bank ranges, host
// pointers, cache checks, the data-type and rounding codes, the data-type
// queries, the 5-d fold and the byte copy and fill of the kernel interface.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace kernel_tpu_chip_test {

namespace {

// Paths are spelled as the messages print them, without a file extension, since request_re puts
// the colon directly after them.
constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";
constexpr const char *kInline = "qet9k/firmware_base/include/firmware_common_inline";
constexpr const char *kUtils = "kernel/include/tpu_utils";
constexpr const char *kCommon = "kernel/src/zelk_common";

// The gated form: an optional pre-text on the same line, then the assertion
// line and the stack.
std::string request_re(const std::string &path, const std::string &line, const std::string &func,
                       const std::string &expr, const std::string &pre = "") {
    // Everything but the position argument is escaped, so brackets and parentheses in an
    // expression match literally while "[0-9]+" still works as a pattern. The pre-text joins
    // "[ERR]" with no newline between, and 1 to 10 stack frames are accepted.
    return "^" + qk_test::re_escape(pre + "[ERR] " + path + ":") + line +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// Restores the assertion switch a test turns off.
struct AssertSwitchGuard {
    // The switch outlives a test body, so it is put back on scope exit, even after an early
    // return. Inside a loop this happens at the end of each pass, so the next death check again
    // finds assertions on and sees exit code 233.
    ~AssertSwitchGuard() { allow_atomic_cmodel_assert(); }
};

// Allows codes that have no named type, such as 2 or 14, to reach the functions under test.
data_type_t dt(int code) { return (data_type_t)code; }

// ---- constants -----------------------------------------------------------------------

TEST(TpuChipTest, Constants) {
    struct Case {
        const char *name;
        // Both columns are 64 bits wide so that small counts and addresses above 32 bits fit one
        // table.
        uint64_t got, want;
    } cases[] = {
        {"tpu_npu_num", (uint64_t)tpu_npu_num(), 64},
        {"tpu_local_mem_size_per_npu", (uint64_t)tpu_local_mem_size_per_npu(), 0x40000},
        {"tpu_bank_num", (uint64_t)tpu_bank_num(), 16},
        {"tpu_l2_sram_size", (uint64_t)tpu_l2_sram_size(), 0x1FB000},
        {"tpu_l2_sram_get_start_addr", tpu_l2_sram_get_start_addr(), 0x10000000},
        {"tpu_global_mem_get_start_addr", tpu_global_mem_get_start_addr(), 0x100000000ull},
        {"tpu_local_mem_get_start_addr", tpu_local_mem_get_start_addr(), 0x8000000},
        {"tpu_gdma_move_max_wstride_byte_len", (uint64_t)tpu_gdma_move_max_wstride_byte_len(),
         128},
        {"tpu_cache_line_size", (uint64_t)tpu_cache_line_size(), 64},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TpuChipTest, GdmaShapeLimit) {
    // Only indices 0 to 3 name a dimension; anything outside, down to INT32_MIN, gives 0 without
    // an assertion.
    const std::vector<std::pair<int, int>> cases = {
        {-1, 0}, {0, 65535}, {1, 65535}, {2, 65535}, {3, 65535}, {4, 0}, {INT32_MIN, 0}};
    for (const auto &[index, want] : cases) EXPECT_EQ(tpu_gdma_shape_limit(index), want) << index;
}

TEST(TpuChipTest, EuNum) {
    // The count is 64 bytes divided by the element size: 64 for the one-byte codes 0 and 1, 32 for
    // two-byte codes such as 3, and 16 for four-byte codes such as 5.
    const std::vector<std::pair<int, int>> cases = {{0, 64}, {1, 64}, {3, 32}, {5, 16},
                                                    {6, 32}, {7, 32}, {8, 16}, {9, 16},
                                                    {11, 32}};
    for (const auto &[code, want] : cases) EXPECT_EQ(tpu_eu_num(dt(code)), want) << code;
}

TEST(TpuChipTest, EuNumOfAnUnknownType) {
    // Codes 12 and 13 are the 4-bit integer types, which are refused here like the unassigned
    // codes.
    for (int code : {2, 4, 10, 12, 13, 14}) {
        // The refused call runs in a child process, so the test goes on and can try the same code
        // with the switch off, where the function returns 0.
        EXPECT_EXIT(QK_DEATH(tpu_eu_num(dt(code))), testing::ExitedWithCode(233),
                    request_re(kZelk, "[0-9]+", "tpu_eu_num", "0"))
            << code;
        AssertSwitchGuard g;
        forbid_atomic_cmodel_assert();
        EXPECT_EQ(tpu_eu_num(dt(code)), 0) << code;
    }
}

// ---- address arithmetic -----------------------------------------------------------------

TEST(TpuChipTest, UnifiedAddressParts) {
    // An address is the lane shifted left by 18 plus the offset within the lane, and a bank covers
    // 0x4000 bytes of that offset. For (63 << 18) | 0x28010 the lane is 63 and the bank 0x28010 /
    // 0x4000 = 10.
    struct Case {
        local_addr_t addr;
        int lane;
        uint32_t offset;
        int bank;
    } cases[] = {
        {0, 0, 0, 0},
        {0x3FFF, 0, 0x3FFF, 0},
        {0x4000, 0, 0x4000, 1},
        {(5u << 18) | 0x3FFFF, 5, 0x3FFFF, 15},
        {(63u << 18) | 0x28010, 63, 0x28010, 10},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tpu_npu_index(c.addr), c.lane) << c.addr;
        EXPECT_EQ(tpu_npu_addr(c.addr), c.offset) << c.addr;
        EXPECT_EQ(tpu_bank_index(c.addr), c.bank) << c.addr;
    }
}

TEST(TpuChipTest, ChannelOffsets) {
    // Channels go round the 64 lanes, and each full round moves down by one channel stride in
    // bytes. Channel 65 with stride 48 in FP32 is in round 1 of lane 1: the offset is 1 * 48 * 4 =
    // 192 and the unified one adds 1 << 18.
    struct Case {
        int c, c_stride;
        data_type_t dtype;
        int npu_offset, unified;
    } cases[] = {
        {0, 48, DT_FP32, 0, 0},
        {63, 48, DT_FP32, 0, 63 << 18},
        {64, 48, DT_FP32, 192, 192},
        {65, 48, DT_FP32, 192, (1 << 18) + 192},
        {65535, 64, DT_INT8, 1023 * 64, (63 << 18) + 1023 * 64},
        {130, 10, DT_INT16, 2 * 10 * 2, (2 << 18) + 40},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tpu_npu_c_offset(c.c, c.c_stride, c.dtype), c.npu_offset) << c.c;
        EXPECT_EQ(tpu_unified_c_offset(c.c, c.c_stride, c.dtype), c.unified) << c.c;
    }
}

TEST(TpuChipTest, ChannelsPerLane) {
    struct Case {
        // The count is (start + c) / 64 rounded up, since a later start wraps sooner: 2 channels
        // from lane 63 reach lane 0 again, so 65 / 64 gives 2. Zero channels from lane 0 give 0.
        int start, c, want;
    } cases[] = {{0, 0, 0}, {0, 64, 1}, {1, 64, 2}, {0, 1, 1}, {63, 1, 1},
                 {63, 2, 2}, {0, 65, 2}, {62, 3, 2}, {0, 128, 2}, {0, 129, 3}};
    for (const Case &c : cases)
        EXPECT_EQ(tpu_channle_num_per_npu(c.start, c.c), c.want) << c.start << "," << c.c;
}

// ---- layout sizes and default strides -----------------------------------------------------

TEST(TpuChipTest, LayoutSizes) {
    // align(x, eu) written out: (x + eu - 1) / eu * eu.
    EXPECT_EQ(tpu_aligned_feature_size(5, 7, DT_FP32), 48u * 4);
    // The size is in bytes and h * w is rounded up to whole groups, so a single int8 element
    // already takes 64.
    EXPECT_EQ(tpu_aligned_feature_size(1, 1, DT_INT8), 64u);
    EXPECT_EQ(tpu_aligned_feature_size(4, 8, DT_FP16), 32u * 2);
    // 3 * 11 = 33 is one more than the 32 two-byte elements of a group, so it takes two groups.
    EXPECT_EQ(tpu_aligned_feature_size(3, 11, DT_BFP16), 64u * 2);

    // Strides count elements, not bytes. The flag selects rounding: 35 elements become 48 with it
    // and stay 35 without.
    EXPECT_EQ(tpu_get_local_cstride(5, 7, true, DT_FP32), 48);
    EXPECT_EQ(tpu_get_local_cstride(5, 7, false, DT_FP32), 35);
    EXPECT_EQ(tpu_get_local_cstride(1, 65, true, DT_INT8), 128);

    EXPECT_EQ(tpu_get_local_nstride(48, 3, 0), 48);
    // The n stride is the channel stride times the channels per lane. Starting at lane 62, three
    // channels wrap once, hence 2 * 48 = 96.
    EXPECT_EQ(tpu_get_local_nstride(48, 3, 62), 96);
    EXPECT_EQ(tpu_get_local_nstride(48, 0, 0), 0);
    // 64 channels fill each lane once only from lane 0; from lane 5, 69 / 64 rounds up to 2 and
    // doubles the stride.
    EXPECT_EQ(tpu_get_local_nstride(16, 64, 5), 32);

    const dim4 shape{2, 3, 5, 7};
    // The size in bytes is n stride times n times element size, 48 * 2 * 4 = 384 here. The start
    // lane raises it through the n stride.
    EXPECT_EQ(tpu_get_local_size(&shape, DT_FP32, 0, true), 48 * 2 * 4);
    EXPECT_EQ(tpu_get_local_size(&shape, DT_FP32, 62, true), 96 * 2 * 4);
    EXPECT_EQ(tpu_get_local_size(&shape, DT_FP32, 0, false), 35 * 2 * 4);
}

TEST(TpuChipTest, DefaultStrides) {
    enum Kind { kAligned, kCompact, kLineAligned, kContinuous };
    // Compact differs from aligned in leaving h * w unrounded. Line-aligned widens each row first:
    // for {1, 70, 2, 40} in FP16 a row of 40 becomes 64, c is 2 * 64 = 128, and 70 channels need
    // two per lane, so n is 256. Continuous ignores lanes, so n is 3 * 35 = 105. Compact and
    // line-aligned return the c stride, continuous the n stride.
    struct Case {
        Kind kind;
        int start;
        dim4 shape;
        data_type_t dtype;
        dim4 want;  // n, c, h, w
        int ret;    // what the function returns (-1: nothing)
    } cases[] = {
        {kAligned, 0, {2, 3, 5, 7}, DT_FP32, {48, 48, 7, 1}, -1},
        {kAligned, 62, {2, 3, 5, 7}, DT_FP32, {96, 48, 7, 1}, -1},
        {kAligned, 5, {1, 64, 1, 16}, DT_FP32, {32, 16, 16, 1}, -1},
        {kAligned, 0, {1, 0, 3, 3}, DT_INT8, {0, 64, 3, 1}, -1},
        {kCompact, 0, {2, 3, 5, 7}, DT_FP32, {35, 35, 7, 1}, 35},
        {kCompact, 62, {2, 3, 5, 7}, DT_FP32, {70, 35, 7, 1}, 35},
        {kLineAligned, 0, {2, 3, 5, 7}, DT_INT8, {320, 320, 64, 1}, 320},
        {kLineAligned, 0, {1, 70, 2, 40}, DT_FP16, {256, 128, 64, 1}, 128},
        {kContinuous, 0, {2, 3, 5, 7}, DT_FP32, {105, 35, 7, 1}, 105},
    };
    for (const Case &c : cases) {
        // No expected stride is -9, so a field the function leaves unset shows up as a mismatch.
        dim4 s{-9, -9, -9, -9};
        int ret = -1;
        switch (c.kind) {
        // This function gives no value back, so ret keeps the -1 that its table rows expect.
        case kAligned: tpu_aligned_stride(&s, c.start, &c.shape, c.dtype); break;
        case kCompact: ret = tpu_compact_stride(&s, c.start, &c.shape); break;
        case kLineAligned: ret = tpu_line_aligned_stride(&s, c.start, &c.shape, c.dtype); break;
        case kContinuous: ret = tpu_continuous_stride(&s, &c.shape); break;
        }
        EXPECT_EQ(s.n, c.want.n) << c.kind << "/" << c.start;
        EXPECT_EQ(s.c, c.want.c) << c.kind << "/" << c.start;
        EXPECT_EQ(s.h, c.want.h) << c.kind << "/" << c.start;
        EXPECT_EQ(s.w, c.want.w) << c.kind << "/" << c.start;
        EXPECT_EQ(ret, c.ret) << c.kind << "/" << c.start;
    }
}

TEST(TpuChipTest, AlignmentDegeneratesWithTheSwitchOff) {
    AssertSwitchGuard g;
    forbid_atomic_cmodel_assert();
    dim4 s;
    const dim4 shape{1, 2, 3, 5};
    // With assertions off, the 4-bit type does not stop the call. The c stride collapses to 0, as
    // the unit count of 0 for such types leaves nothing to round to, and n follows as a multiple
    // of c. The h stride is just the width, so it stays 5.
    tpu_aligned_stride(&s, 0, &shape, DT_INT4);
    EXPECT_EQ(s.c, 0);
    EXPECT_EQ(s.n, 0);
    EXPECT_EQ(s.h, 5);
}

// ---- bank ranges -------------------------------------------------------------------------

TEST(TpuChipTest, BankRanges) {
    // Both ends are inclusive and come from the first and last byte touched. Address 0x4000 with
    // size 0x8001 ends at 0xC000, the first byte of bank 3, while 0x4000 bytes from 0 stay within
    // bank 0. Lane bits do not count: lane 7 at 0x3C000 is bank 15.
    struct Case {
        local_addr_t addr;
        int size, start, end;
    } cases[] = {{0x3FFF, 2, 0, 1}, {0, 0x4000, 0, 0}, {0x4000, 0x8001, 1, 3},
                 {(7u << 18) | 0x3C000, 0x4000, 15, 15}};
    for (const Case &c : cases) {
        const range_t r = tpu_bank_range(c.addr, c.size);
        EXPECT_EQ(r.start, c.start) << c.addr;
        EXPECT_EQ(r.end, c.end) << c.addr;
    }
    // Returned in one 64-bit register: start low, end high.
    const range_t r = tpu_bank_range(0x3FFF, 2);
    uint64_t bits;
    // Copying the bytes shows the struct layout itself. With start 0 and end 1, the end must sit
    // in the upper 32 bits, which gives 1 << 32.
    memcpy(&bits, &r, sizeof(bits));
    EXPECT_EQ(bits, 1ull << 32);

    // Because ends are inclusive, {0, 1} and {1, 3} share bank 1 and overlap, while {0, 1} and {2,
    // 3} merely touch. Several pairs put the higher range first, so the answer may not depend on
    // argument order.
    struct Pair {
        range_t a, b;
        bool want;
    } pairs[] = {{{0, 1}, {1, 3}, true},  {{0, 1}, {2, 3}, false}, {{2, 3}, {0, 1}, false},
                 {{0, 15}, {7, 7}, true}, {{4, 4}, {4, 4}, true},  {{5, 6}, {0, 4}, false}};
    for (const Pair &p : pairs)
        EXPECT_EQ(tpu_range_overlapped(&p.a, &p.b), p.want) << p.a.start << "-" << p.b.start;
}

TEST(TpuChipTest, AnyRangeOverlapped) {
    const range_t disjoint[] = {{0, 1}, {2, 3}, {4, 4}, {8, 15}};
    // Only the last two ranges meet, at 6, so the same array with a count of 3 has no overlap.
    const range_t last_pair[] = {{0, 1}, {2, 3}, {5, 6}, {6, 9}};
    // The overlap is between entries 0 and 3, {0, 2} and {1, 1}, which a check of neighbours alone
    // would miss.
    const range_t first_and_last[] = {{0, 2}, {3, 3}, {4, 5}, {1, 1}};
    EXPECT_FALSE(tpu_any_range_overlapped(disjoint, 4));
    EXPECT_TRUE(tpu_any_range_overlapped(last_pair, 4));
    EXPECT_TRUE(tpu_any_range_overlapped(first_and_last, 4));
    EXPECT_FALSE(tpu_any_range_overlapped(last_pair, 3));
    // Fewer than two ranges form no pair. That is refused while assertions are on and answered
    // with false once they are off, even for a negative count.
    EXPECT_EXIT(QK_DEATH(tpu_any_range_overlapped(disjoint, 1)), testing::ExitedWithCode(233),
                request_re(kZelk, "[0-9]+", "tpu_any_range_overlapped", "num >= 2"));
    AssertSwitchGuard g;
    forbid_atomic_cmodel_assert();
    EXPECT_FALSE(tpu_any_range_overlapped(disjoint, 0));
    EXPECT_FALSE(tpu_any_range_overlapped(disjoint, -3));
    EXPECT_FALSE(tpu_any_range_overlapped(disjoint, 1));
}

// ---- host pointers -------------------------------------------------------------------------

constexpr uint64_t kGlobalSize = 1 << 20;

class TpuHostPtrTest : public ::testing::Test {
protected:
    // The pointer functions need a live node, so node 0 is created with 1 MiB of global memory. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, kGlobalSize), 0); }
    void TearDown() override {
        // Turns the assertions back on before the node goes, so that the next test starts with
        // them enabled.
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

TEST_F(TpuHostPtrTest, PointersIntoTheNodesMemories) {
    // Each base address must map to the start of the node's own buffer, and the last valid byte to
    // its end.
    uint8_t *global = get_global_memaddr(0);
    EXPECT_EQ(tpu_global_mem_addr(0x100000000ull), global);
    EXPECT_EQ(tpu_global_mem_addr(0x100000000ull + 0x1234), global + 0x1234);
    EXPECT_EQ(tpu_global_mem_addr(0x100000000ull + kGlobalSize - 1), global + kGlobalSize - 1);
    uint8_t *l2 = get_l2_sram(0);
    EXPECT_EQ(tpu_l2_sram_addr(0x10000000), l2);
    // 0x101FAFFF is the last byte of L2: 0x10000000 + 0x1FB000 - 1.
    EXPECT_EQ(tpu_l2_sram_addr(0x101FAFFF), l2 + 0x1FAFFF);
    EXPECT_EQ(tpu_local_mem_addr(0, 0), get_local_memaddr_by_node(0, 0));
    EXPECT_EQ(tpu_local_mem_addr(63, 0x3FFFF), get_local_memaddr_by_node(0, 63) + 0x3FFFF);
    // The unified form carries the lane in the address: 9 << 18 selects lane 9, and 0x40 is the
    // offset in it.
    EXPECT_EQ(tpu_local_mem_addr_unified((9u << 18) | 0x40), get_local_memaddr_by_node(0, 9) + 0x40);
    EXPECT_EQ(tpu_local_mem_addr_unified((63u << 18) | 0x3FFFF),
              get_local_memaddr_by_node(0, 63) + 0x3FFFF);
    // A byte written through the pointer is the device byte.
    *(uint8_t *)tpu_global_mem_addr(0x100000000ull + 77) = 0xA5;
    uint8_t back = 0;
    // Reads through the device address instead of the host pointer, so a pointer into a private
    // copy would fail.
    host_dma_copy_d2s_cmodel(&back, 0x100000000ull + 77, 1, 0);
    EXPECT_EQ(back, 0xA5);
}

TEST_F(TpuHostPtrTest, GlobalAddressOutsideGlobalMemory) {
    const std::string expr = "(addr >= 0x100000000UL) && (addr < 0x100000000UL + global_mem_size)";
    // The cases are the first byte past the 1 MiB, the last byte below the base, an L2 address and
    // the highest 64-bit value.
    struct Case {
        uint64_t addr;
        const char *hex;
    } cases[] = {{0x100000000ull + kGlobalSize, "100100000"},
                 {0xFFFFFFFFull, "ffffffff"},
                 {0x10000000ull, "10000000"},
                 {~0ull, "ffffffffffffffff"}};
    for (const Case &c : cases) {
        // This check does not depend on the switch: both settings must exit with 255 and print the
        // same message.
        for (bool on : {true, false}) {
            // The switch is turned off inside the child process, so the parent's setting is
            // untouched and no guard is needed.
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            tpu_global_mem_addr(c.addr);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kZelk, "tpu_global_mem_addr", "[0-9]+", expr,
                                           std::string("addr = 0x") + c.hex +
                                               " is outside global memory"))
                << c.hex << " switch " << on;
        }
    }
}

TEST_F(TpuHostPtrTest, LocalAndL2AddressRefusals) {
    // The texts repeat the condition as the message prints it after macro expansion; 1<<(6) is the
    // lane count, 64.
    const std::string lane_expr = "start_idx >= 0 && start_idx < (1<<(6))";
    const std::string l2_expr = "(addr >= 0x10000000UL) && (addr < 0x10000000UL + (0x1FB000))";
    struct Case {
        std::function<void()> call;
        const char *func;
        // info is checked in the run with the switch off; with it on, the message carries the
        // expression and stack only.
        std::string expr, info;
    } cases[] = {
        {[] { tpu_local_mem_addr(64, 0); }, "tpu_local_mem_addr", lane_expr, "start_idx = 64"},
        {[] { tpu_local_mem_addr(-1, 0); }, "tpu_local_mem_addr", lane_expr, "start_idx = -1"},
        {[] { tpu_local_mem_addr(3, 0x40000); }, "tpu_local_mem_addr", "addr < (1<<18)",
         "addr = 0x40000"},
        {[] { tpu_local_mem_addr_unified(64u << 18); }, "tpu_local_mem_addr_unified",
         "addr < (1<<(6)) * (1<<18)", "addr = 0x1000000"},
        {[] { tpu_l2_sram_addr(0x101FB000); }, "tpu_l2_sram_addr", l2_expr,
         "addr = 0x101fb000"},
        {[] { tpu_l2_sram_addr(0x0FFFFFFF); }, "tpu_l2_sram_addr", l2_expr, "addr = 0xfffffff"},
    };
    for (const Case &c : cases) {
        // With assertions on, the gated check fires first and exits with 233.
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233),
                    request_re(kZelk, "[0-9]+", c.func, c.expr))
            << c.func << " " << c.info;
        // With the gated check off, a second one still refuses the same address and exits with
        // 255, so a bad address never yields a pointer. For example, 64 << 18 is 0x1000000, one
        // past the last lane.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        c.call();
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kZelk, c.func, "[0-9]+", c.expr, c.info))
            << c.func << " " << c.info;
    }
}

// ---- cache maintenance -----------------------------------------------------------------------

TEST(TpuChipTest, CacheChecks) {
    // Size 0 is accepted as long as the address is a multiple of 64, and no node has to exist for
    // these calls.
    tpu_flush_cache(0x100000000ull, 0);
    tpu_flush_cache(0x100000040ull, 128);
    tpu_invalidate_cache(0x100000080ull, 64);
    // The size is tested before the address: address 100 with size 100 breaks both rules and the
    // message names the size. A size of 0 does not excuse the address, as the last case shows.
    // Messages carry the names without the tpu_ prefix.
    struct Case {
        void (*fn)(global_addr_t, uint64_t);
        const char *func;
        uint64_t addr, size;
        const char *expr;
    } cases[] = {
        {tpu_flush_cache, "flush_cache", 64, 100, "size % 64 == 0"},
        {tpu_flush_cache, "flush_cache", 100, 100, "size % 64 == 0"},
        {tpu_flush_cache, "flush_cache", 100, 64, "address % 64 == 0"},
        {tpu_invalidate_cache, "invalidate_cache", 64, 1, "size % 64 == 0"},
        {tpu_invalidate_cache, "invalidate_cache", 0x100000001ull, 0, "address % 64 == 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(QK_DEATH(c.fn(c.addr, c.size)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kInline, c.func, "[0-9]+", c.expr, "none."))
            << c.func << " " << c.addr << " " << c.size;
        // The switch does not turn them off.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        c.fn(c.addr, c.size);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kInline, c.func, "[0-9]+", c.expr, "none."));
    }
}

// ---- codes ---------------------------------------------------------------------------------

TEST(TpuCodesTest, TypeConvert) {
    // The index is the qk_data_type_t code and the value the data_type_t code, so qk code 0
    // becomes 5. The two numberings differ and a plain cast between them would pick a wrong type.
    const int want[11] = {5, 3, 1, 0, 7, 6, 9, 8, 11, 13, 12};
    for (int code = 0; code <= 10; code++)
        EXPECT_EQ(tpu_type_convert((qk_data_type_t)code), want[code]) << code;
    for (int code : {11, 12, 1000}) {
        // The position "22" is matched exactly, unlike the "[0-9]+" used for kZelk, so moving this
        // assertion within tpu_utils means changing the test too.
        EXPECT_EXIT(QK_DEATH(tpu_type_convert((qk_data_type_t)code)),
                    testing::ExitedWithCode(233),
                    request_re(kUtils, "22", "tpu_type_convert", "0"))
            << code;
        AssertSwitchGuard g;
        forbid_atomic_cmodel_assert();
        // With assertions off, an unknown code becomes DT_FP32, a usable type and not an error
        // value.
        EXPECT_EQ(tpu_type_convert((qk_data_type_t)code), DT_FP32) << code;
    }
}

TEST(TpuCodesTest, RoundModeConvert) {
    // The valid source codes have gaps: 4, 5 and 7 have no counterpart and are refused below like
    // codes past 9.
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {1, 5}, {2, 6}, {3, 0},
                                                    {6, 2}, {8, 4}, {9, 3}};
    for (const auto &[code, want] : cases)
        EXPECT_EQ(tpu_round_mode_convert((qk_round_mode_t)code), want) << code;
    for (int code : {4, 5, 7, 10, 255}) {
        EXPECT_EXIT(QK_DEATH(tpu_round_mode_convert((qk_round_mode_t)code)),
                    testing::ExitedWithCode(233),
                    request_re(kUtils, "56", "tpu_round_mode_convert", "0"))
            << code;
        AssertSwitchGuard g;
        forbid_atomic_cmodel_assert();
        // As with types, the fallback is a real mode, so a caller cannot tell it from a converted
        // one.
        EXPECT_EQ(tpu_round_mode_convert((qk_round_mode_t)code), RM_HALF_TO_EVEN) << code;
    }
}

TEST(TpuCodesTest, Predicates) {
    // Columns: int4 int8 int16 int32 int signed_int unsigned_int fp signed.
    struct Case {
        int code;
        // The last column follows the low bit of the code alone, so code 15 counts as signed
        // though it is neither an integer nor a float type here.
        bool v[9];
    } cases[] = {
        {0, {0, 1, 0, 0, 1, 0, 1, 0, 0}},  {1, {0, 1, 0, 0, 1, 1, 0, 0, 1}},
        {2, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  {3, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {4, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  {5, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {6, {0, 0, 1, 0, 1, 0, 1, 0, 0}},  {7, {0, 0, 1, 0, 1, 1, 0, 0, 1}},
        {8, {0, 0, 0, 1, 1, 0, 1, 0, 0}},  {9, {0, 0, 0, 1, 1, 1, 0, 0, 1}},
        {10, {0, 0, 0, 0, 0, 0, 0, 0, 0}}, {11, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {12, {1, 0, 0, 0, 1, 0, 1, 0, 0}}, {13, {1, 0, 0, 0, 1, 1, 0, 0, 1}},
        {15, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    // The order must stay that of the columns above, since entry i is checked against v[i].
    bool (*const fns[9])(data_type_t) = {
        tpu_is_data_type_int4,       tpu_is_data_type_int8,        tpu_is_data_type_int16,
        tpu_is_data_type_int32,      tpu_is_data_type_int,         tpu_is_data_type_signed_int,
        tpu_is_data_type_unsigned_int, tpu_is_data_type_fp,        tpu_is_data_type_signed};
    for (const Case &c : cases)
        for (int i = 0; i < 9; i++) EXPECT_EQ(fns[i](dt(c.code)), c.v[i]) << c.code << "/" << i;
}

TEST(TpuCodesTest, SizesAndBits) {
    // Only types of whole bytes are listed, where bits are 8 times the size. The 4-bit types have
    // a bit count but no byte size.
    struct Case {
        int code, size, bits;
    } cases[] = {{0, 1, 8},  {1, 1, 8},  {3, 2, 16}, {5, 4, 32}, {6, 2, 16},
                 {7, 2, 16}, {8, 4, 32}, {9, 4, 32}, {11, 2, 16}};
    for (const Case &c : cases) {
        EXPECT_EQ(tpu_data_type_size(dt(c.code)), c.size) << c.code;
        EXPECT_EQ(tpu_data_type_bits(dt(c.code)), c.bits) << c.code;
    }
    EXPECT_EQ(tpu_data_type_bits(DT_INT4), 4);
    EXPECT_EQ(tpu_data_type_bits(DT_UINT4), 4);
}

TEST(TpuCodesTest, SizeQueryRefusals) {
    const std::string int4_hint =
        "[ERR] should not use tpu_data_type_size for INT4/UINT4, try to use 'tpu_data_type_bits'";
    struct Case {
        int (*fn)(data_type_t);
        const char *func;
        int code;
        // This text is printed without a newline, so it stands directly before the "[ERR]" of the
        // assertion, which request_re matches as one line.
        std::string pre;
    } cases[] = {
        {tpu_data_type_size, "tpu_data_type_size", 13, int4_hint},
        {tpu_data_type_size, "tpu_data_type_size", 12, int4_hint},
        {tpu_data_type_size, "tpu_data_type_size", 2, "[ERR] not supported dtype=2"},
        {tpu_data_type_size, "tpu_data_type_size", 14, "[ERR] not supported dtype=14"},
        {tpu_data_type_bits, "tpu_data_type_bits", 2, "[ERR] not supported dtype=2"},
        {tpu_data_type_bits, "tpu_data_type_bits", 10, "[ERR] not supported dtype=10"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(QK_DEATH(c.fn(dt(c.code))), testing::ExitedWithCode(233),
                    request_re(kCommon, "[0-9]+", c.func, "0", c.pre))
            << c.func << " " << c.code;
        AssertSwitchGuard g;
        forbid_atomic_cmodel_assert();
        // With the switch off the call must be silent too: it returns 0 and prints nothing. The
        // capture is ended in the same pass, as a second one cannot start while it is active.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.fn(dt(c.code)), 0) << c.func << " " << c.code;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.func << " " << c.code;
    }
}

TEST(TpuCodesTest, ShapeFold) {
    // The third of the five dimensions is multiplied into the first: {2, 3, 4, 5, 6} gives 2 * 4 =
    // 8 and keeps 3, 5 and 6. A zero there makes n zero. The return value is the width.
    struct Case {
        int in[5];
        dim4 want;
    } cases[] = {{{2, 3, 4, 5, 6}, {8, 3, 5, 6}},
                 {{1, 64, 1, 7, 9}, {1, 64, 7, 9}},
                 {{5, 1, 0, 1, 1}, {0, 1, 1, 1}}};
    for (const Case &c : cases) {
        dim4 out{-1, -1, -1, -1};
        EXPECT_EQ(tpu_local_shape_5d_to_4d(c.in, &out), c.want.w);
        EXPECT_EQ(out.n, c.want.n);
        EXPECT_EQ(out.c, c.want.c);
        EXPECT_EQ(out.h, c.want.h);
        EXPECT_EQ(out.w, c.want.w);
    }
}

TEST(TpuCodesTest, ByteCopyAndFill) {
    // The 0xEE filling marks bytes the copy must not touch, before and after the target range.
    std::vector<uint8_t> src(300), dst(300, 0xEE);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7 + 1);
    // Unequal odd and even offsets and a length of 257 rule out relying on alignment. Byte i of
    // dst takes src[i + 1] for i from 1 to 257, and the destination pointer is returned.
    EXPECT_EQ(zelk_memcpy(dst.data() + 1, src.data() + 2, 257), dst.data() + 1);
    for (size_t i = 0; i < 300; i++)
        EXPECT_EQ(dst[i], (i >= 1 && i < 258) ? src[i + 1] : 0xEE) << i;
    EXPECT_EQ(zelk_memcpy(dst.data(), src.data(), 0), dst.data());
    EXPECT_EQ(dst[0], 0xEE);

    // Forward order within one buffer: a destination past the source start
    // repeats the leading bytes, one towards lower addresses shifts them.
    std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6, 7, 8};
    // Byte 4 is copied from byte 2, which has already been replaced by 1, so the pair 1, 2 repeats
    // to the end. The standard memcpy leaves such overlap undefined; here the result is fixed.
    zelk_memcpy(buf.data() + 2, buf.data(), 6);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 1, 2, 1, 2, 1, 2}));
    buf = {1, 2, 3, 4, 5, 6, 7, 8};
    // Moving down by 3, each source byte is read before it is overwritten, so 4 to 8 arrive intact
    // and the last three bytes keep their old values.
    zelk_memcpy(buf.data(), buf.data() + 3, 5);
    EXPECT_EQ(buf, (std::vector<uint8_t>{4, 5, 6, 7, 8, 6, 7, 8}));

    std::vector<uint8_t> fill(20, 0x11);
    // Only the low byte of the fill value counts: 0x1234AB writes 0xAB into bytes 3 to 12.
    EXPECT_EQ(zelk_memset(fill.data() + 3, 0x1234AB, 10), fill.data() + 3);
    for (size_t i = 0; i < fill.size(); i++)
        EXPECT_EQ(fill[i], (i >= 3 && i < 13) ? 0xAB : 0x11) << i;
    // A length of 0 writes nothing; otherwise the first byte would become 0xFF.
    zelk_memset(fill.data(), -1, 0);
    EXPECT_EQ(fill[0], 0x11);
}

}  // namespace

}  // namespace kernel_tpu_chip_test
