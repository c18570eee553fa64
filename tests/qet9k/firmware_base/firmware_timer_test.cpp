// Firmware timers of the model.
#include <gtest/gtest.h>

#include <unistd.h>

#include "firmware_timer.h"

namespace qet9k_firmware_base_firmware_timer_test {

TEST(FirmwareTimer, CountsWallClockNanoseconds) {
    uint64_t a = firmware_timer_get_cycle();
    usleep(1000);
    uint64_t b = firmware_timer_get_cycle();
    EXPECT_GE(b - a, 1000000u);
    EXPECT_LT(b - a, 1000000000u);  // generous: a loaded machine may pause us
    EXPECT_EQ(a % 1000, 0u);        // microsecond grain
    uint64_t us = firmware_timer_get_time_us();
    uint64_t cyc = firmware_timer_get_cycle();
    EXPECT_LE(us, cyc / 1000);
    EXPECT_GE(us + 1000000, cyc / 1000);
    EXPECT_LE(firmware_timer_get_time_ms(), firmware_timer_get_cycle() / 1000000);
    EXPECT_EQ(firmware_time_get_ns(), 1u);
    firmware_timer_print();
}

}  // namespace qet9k_firmware_base_firmware_timer_test
