// The bank partition of the normalisation layers, called directly: banks in
// proportion to the sizes asked for, regions in slot order from offset 0,
// shared and unused slots, and one copy's size of a two-copy slot.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bank_partition.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_bank_partition_test {

namespace {

constexpr int32_t kBank = 0x4000;
using slots7 = std::array<int32_t, 7>;

struct partition_case {
    const char *name;
    slots7 ref, size;            // asked for
    slots7 want_ref, want_size;  // returned
};

const partition_case kCases[] = {
    // 2T each against 64 bytes: shares 5.33 and almost 0, rests 4.33 and 0,
    // 1 + floor(12 x 4.33 / 13) = 5 banks each, the small slot 1.
    {"three large two-copy slots and a small single one",
     {0, 1, 2, 3, -1, -1, -1},
     {40960, 40960, 40960, -64, 0, 0, 0},
     {0, 5 * kBank, 10 * kBank, 15 * kBank, -1, -1, -1},
     {0xa000, 0xa000, 0xa000, -kBank, 0, 0, 0}},
    // Shares 16 / 7, rests 9 / 7: 1 + floor(9 x 1.2857 / 9) = 2 banks each,
    // two banks left over.
    {"seven equal slots",
     {0, 1, 2, 3, 4, 5, 6},
     {1000, 1000, 1000, 1000, 1000, 1000, 1000},
     {0, 2 * kBank, 4 * kBank, 6 * kBank, 8 * kBank, 10 * kBank, 12 * kBank},
     {kBank, kBank, kBank, kBank, kBank, kBank, kBank}},
    // Slot 6 shares slot 5: a single request keeps the negative sign, a
    // two-copy one (slot 4 sharing slot 0) is halved like its target.
    {"sharing slots",
     {0, -1, -1, 3, 0, 5, 5},
     {40960, 0, 0, 40960, 100, 64, -64},
     {0, -1, -1, 7 * kBank, 0, 14 * kBank, 14 * kBank},
     {7 * kBank / 2, 0, 0, 7 * kBank / 2, 7 * kBank / 2, kBank / 2, -kBank}},
    // -1 and anything above 6 leave the slot unused; so does sharing a slot
    // without a buffer of its own.
    {"unused slots",
     {0, -1, 7, 100, -5, 1, 0},
     {4096, 4096, 4096, 4096, 4096, 4096, -4096},
     {0, -1, -1, -1, -1, -1, 0},
     {8 * kBank, 0, 0, 0, 0, 0, -16 * kBank}},
    // Nothing asked for: both arrays stay as they are.
    {"all sizes 0",
     {0, 1, 9, -1, 4, 5, 5},
     {0, 0, 0, 0, 0, 0, 0},
     {0, 1, 9, -1, 4, 5, 5},
     {0, 0, 0, 0, 0, 0, 0}},
};

TEST(BankPartition, TableOfCases) {
    for (const partition_case &c : kCases) {
        slots7 ref = c.ref, size = c.size;
        qk::auto_partition(ref.data(), size.data(), "firmware_core/src/global_layer/x", 1);
        EXPECT_EQ(ref, c.want_ref) << c.name;
        EXPECT_EQ(size, c.want_size) << c.name;
    }
}

// The placed regions never pass the lane, whatever the proportions.
TEST(BankPartition, RegionsStayInsideTheLane) {
    for (int32_t small = 1; small < 300000; small = small * 3 + 7) {
        slots7 ref = {0, 1, 2, 3, 4, 5, 6};
        slots7 size = {300000, small, -small, 5000, 300000, -64, 64};
        qk::auto_partition(ref.data(), size.data(), "x", 1);
        for (int k = 0; k < 7; k++) {
            const int64_t copies = size[k] > 0 ? 2 : 1;
            const int64_t bytes = size[k] > 0 ? size[k] : -(int64_t)size[k];
            EXPECT_EQ(ref[k] % kBank, 0) << small;
            EXPECT_LE(ref[k] + copies * bytes, 16 * kBank) << small << " slot " << k;
            EXPECT_GE(bytes * copies, kBank) << small << " slot " << k;
        }
    }
}

}  // namespace

}  // namespace firmware_core_global_layer_bank_partition_test
