#ifndef FIRMWARE_TIMER_H
#define FIRMWARE_TIMER_H

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN
// Wall-clock backed timer of the model: nanoseconds at microsecond grain.
QK_EXPORT uint64_t firmware_timer_get_cycle(void);
QK_EXPORT uint64_t firmware_timer_get_time_us(void);
QK_EXPORT uint64_t firmware_timer_get_time_ms(void);
QK_EXPORT uint64_t firmware_time_get_ns(void);
QK_EXPORT void firmware_timer_print(void);
QK_EXPORT uint64_t firmware_time_get_frequency(void);
QK_EXTERN_C_END

#endif
