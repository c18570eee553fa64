// The detection layers' bump allocators, called directly as a layer would:
// rounding, the bounds of local memory and L2 SRAM with and without the
// assertion switch, the start-of-call reset and per-thread state.
// labels: threads
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../../../firmware_core/src/global_layer/detect_scratch_alloc.h"
#include "common/death_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_detect_scratch_alloc_test {

namespace {

namespace ds = qk::detect_scratch;

// The path carries no file extension; request_re puts a colon and the source line number straight
// after it.
constexpr const char *kSsd = "firmware_core/src/global_layer/nodechip_ssd_detect_out";
// The L2 range is half open: kL2End is the first address past it, so an allocation may end there
// but not beyond.
constexpr uint64_t kL2Start = 0x10000000ull;
constexpr uint64_t kL2End = kL2Start + 0x1FB000ull;

// Builds the pattern for a refusal with the assertion switch on. The source line number and the
// stack depth, 1 to 10 frames, stay open, so edits to the allocators do not break the match.
std::string request_re(const std::string &path, const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + path + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

class DetectScratchTest : public ::testing::Test {
protected:
    // Two of the tests turn the switch off; without this, later tests in the same process would
    // inherit that.
    void TearDown() override { allow_atomic_cmodel_assert(); }
};

TEST_F(DetectScratchTest, LocalRounding) {
    // 100 rounds up to 128 and 256 bytes end at 384. That is already a multiple of 64, so the next
    // request starts there and ends at 388. A request of size 0 with alignment 1 returns 388 and
    // moves nothing.
    struct Case {
        uint32_t size, align, result, after;
    };
    // From offset 100, in order.
    const Case cases[] = {{256, 64, 128, 384}, {4, 64, 384, 388}, {0, 1, 388, 388}};
    for (ds::family_id f : {ds::FAMILY_PROPOSAL, ds::FAMILY_SSD, ds::FAMILY_YOLOV3,
                            ds::FAMILY_YOLOV5}) {
        ds::local_mem_reset(f, 100);
        for (const Case &c : cases) {
            EXPECT_EQ(ds::local_mem_alloc(f, c.size, c.align), c.result);
            EXPECT_EQ(ds::state_of(f).local_mem_offset, c.after);
        }
    }
}

TEST_F(DetectScratchTest, LocalBounds) {
    ds::local_mem_reset(ds::FAMILY_SSD, 0x100);
    // 0x100 is a multiple of 64, so no padding is added and the block ends at exactly 0x40000: the
    // bound is inclusive.
    EXPECT_EQ(ds::local_mem_alloc(ds::FAMILY_SSD, 0x40000 - 0x100, 64), 0x100u);
    ds::local_mem_reset(ds::FAMILY_SSD, 0x40000);
    EXPECT_EQ(ds::state_of(ds::FAMILY_SSD).local_mem_offset, 0x40000u);
    ds::local_mem_reset(ds::FAMILY_SSD, 0x100);
    const std::string alloc_expr = "res + size <= tpu_local_mem_size_per_npu()";
    // One byte more than the request that just fitted. The statement runs in a child process, so
    // its effects do not reach this one.
    EXPECT_EXIT(QK_DEATH(ds::local_mem_alloc(ds::FAMILY_SSD, 0x40000 - 0x100 + 1, 64)),
                testing::ExitedWithCode(233), request_re(kSsd, "local_mem_alloc", alloc_expr));
    EXPECT_EXIT(QK_DEATH(ds::local_mem_reset(ds::FAMILY_SSD, 0x40001)),
                testing::ExitedWithCode(233),
                request_re(kSsd, "local_mem_reset", "offset <= tpu_local_mem_size_per_npu()"));
    // Without the switch the reset is made and the next allocation refuses it.
    forbid_atomic_cmodel_assert();
    ds::local_mem_reset(ds::FAMILY_SSD, 0x40001);
    EXPECT_EQ(ds::state_of(ds::FAMILY_SSD).local_mem_offset, 0x40001u);
    // Even a size of 0 fails, because the offset 0x40001 already lies past the end. With the
    // switch off the exit code is 255 instead of 233.
    EXPECT_EXIT(QK_DEATH(ds::local_mem_alloc(ds::FAMILY_SSD, 0, 1)), testing::ExitedWithCode(255),
                qk_test::assert_re(kSsd, "local_mem_alloc", "[0-9]+", alloc_expr, "none."));
    // A size that would wrap 32 bits is refused too.
    ds::local_mem_reset(ds::FAMILY_SSD, 64);
    // 64 + 0xffffffc0 is 2^32, which would become 0 in 32-bit arithmetic and pass the bound.
    EXPECT_EXIT(QK_DEATH(ds::local_mem_alloc(ds::FAMILY_SSD, 0xffffffc0u, 1)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kSsd, "local_mem_alloc", "[0-9]+", alloc_expr, "none."));
}

TEST_F(DetectScratchTest, L2StartAndBounds) {
    ds::start_call(ds::FAMILY_YOLOV3);
    EXPECT_EQ(ds::state_of(ds::FAMILY_YOLOV3).local_mem_offset, 0u);
    EXPECT_EQ(ds::l2sram_alloc(ds::FAMILY_YOLOV3, 100, 64), kL2Start);
    // A request of size 0 with alignment 1 reads the current offset without moving it.
    EXPECT_EQ(ds::l2sram_alloc(ds::FAMILY_YOLOV3, 0, 1), kL2Start + 100);
    // The offset 100 rounds up to 128, and the rest of L2 fills the range exactly to kL2End, which
    // the refusals below rely on.
    EXPECT_EQ(ds::l2sram_alloc(ds::FAMILY_YOLOV3, kL2End - kL2Start - 128, 64), kL2Start + 128);
    const std::string path = "firmware_core/src/global_layer/nodechip_yolov3_detect_out";
    const std::string expr = "res + size <= tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()";
    EXPECT_EXIT(QK_DEATH(ds::l2sram_alloc(ds::FAMILY_YOLOV3, 1, 1)), testing::ExitedWithCode(233),
                request_re(path, "l2sram_alloc", expr));
    EXPECT_EXIT(QK_DEATH(ds::l2sram_reset(ds::FAMILY_YOLOV3, kL2End + 1)),
                testing::ExitedWithCode(233),
                request_re(path, "l2sram_reset",
                           "offset <= tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()"));
    forbid_atomic_cmodel_assert();
    EXPECT_EXIT(QK_DEATH(ds::l2sram_alloc(ds::FAMILY_YOLOV3, 1, 1)), testing::ExitedWithCode(255),
                qk_test::assert_re(path, "l2sram_alloc", "[0-9]+", expr, "none."));
}

TEST_F(DetectScratchTest, ThreadsKeepTheirOwnOffsets) {
    ds::local_mem_reset(ds::FAMILY_PROPOSAL, 1000);
    // The starting values differ from the expected 0 and 96, so a thread that wrote nothing would
    // fail the checks.
    uint32_t other_before = 1, other_after = 0;
    std::thread t([&] {
        other_before = ds::state_of(ds::FAMILY_PROPOSAL).local_mem_offset;
        ds::local_mem_reset(ds::FAMILY_PROPOSAL, 64);
        ds::local_mem_alloc(ds::FAMILY_PROPOSAL, 32, 64);
        other_after = ds::state_of(ds::FAMILY_PROPOSAL).local_mem_offset;
    });
    t.join();
    // The new thread starts from 0, not from the 1000 set here; its own allocation then ends at 64
    // + 32 = 96.
    EXPECT_EQ(other_before, 0u);
    EXPECT_EQ(other_after, 96u);
    EXPECT_EQ(ds::state_of(ds::FAMILY_PROPOSAL).local_mem_offset, 1000u);
    EXPECT_EQ(ds::state_of(ds::FAMILY_PROPOSAL).l2sram_offset == ~0ull ||
                  ds::state_of(ds::FAMILY_PROPOSAL).l2sram_offset >= kL2Start,
              true);
}

}  // namespace

}  // namespace firmware_core_global_layer_detect_scratch_alloc_test
