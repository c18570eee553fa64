// Firmware timers of the model, backed by the host's time of day.
#include "firmware_timer.h"

#include <sys/time.h>

uint64_t firmware_timer_get_cycle(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double us = (double)tv.tv_sec * 1e6 + (double)tv.tv_usec;
    return (uint64_t)us * 1000;
}

uint64_t firmware_timer_get_time_us(void) {
    return (uint64_t)((double)firmware_timer_get_cycle() / 1000.0);
}

uint64_t firmware_timer_get_time_ms(void) {
    return (uint64_t)((double)firmware_timer_get_cycle() / 1e6);
}

uint64_t firmware_time_get_ns(void) { return 1; }

void firmware_timer_print(void) {}

// The model's clock counts nanoseconds: report 1 GHz.
uint64_t firmware_time_get_frequency(void) { return 1000000000ull; }
