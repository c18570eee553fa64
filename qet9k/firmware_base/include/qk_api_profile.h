#ifndef QK_API_PROFILE_H
#define QK_API_PROFILE_H

// Request records of the profile switch (id 986) and the profile read-out
// (id 987), and their handlers.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// Id 986: profiling on (non-zero, a fresh timeline) or off (zero).
typedef struct __attribute__((packed)) qk_api_set_profile_t {
    uint32_t enable;
} qk_api_set_profile_t;
static_assert(sizeof(qk_api_set_profile_t) == 4);
static_assert(offsetof(qk_api_set_profile_t, enable) == 0);

// Id 987: copies a piece of one stream to global memory. At the output
// address: u32 bytes copied, u32 total bytes of the stream, then the copied
// bytes (at most output_size - 8, from stream byte offset on).
typedef struct __attribute__((packed)) qk_api_get_profile_data_t {
    uint64_t reserved;        // not read
    uint64_t output_addr;     // device address in global memory
    uint32_t output_size;     // bytes, header included
    uint32_t offset;          // first stream byte to copy
    uint32_t data_kind;       // 0 time records, any other value extra data
} qk_api_get_profile_data_t;
static_assert(sizeof(qk_api_get_profile_data_t) == 28);
static_assert(offsetof(qk_api_get_profile_data_t, reserved) == 0);
static_assert(offsetof(qk_api_get_profile_data_t, output_addr) == 8);
static_assert(offsetof(qk_api_get_profile_data_t, output_size) == 16);
static_assert(offsetof(qk_api_get_profile_data_t, offset) == 20);
static_assert(offsetof(qk_api_get_profile_data_t, data_kind) == 24);

QK_EXTERN_C_BEGIN

// Handlers: the payload bytes and their count; 0 (a wrong size ends the process).
QK_EXPORT int32_t qk_api_set_profile(const void *args, uint32_t size);
QK_EXPORT int32_t qk_api_get_profile_data(const void *args, uint32_t size);

QK_EXTERN_C_END

#endif
