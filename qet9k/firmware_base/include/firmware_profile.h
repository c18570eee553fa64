#ifndef FIRMWARE_PROFILE_H
#define FIRMWARE_PROFILE_H

// The firmware's timeline: 32-byte time records, opened by every issued
// command, every wait for the engines, every named kernel and every
// interpreted layer, and closed when the action ends; some records carry
// extra data. One process-wide context, used by the issuing thread only; it
// exists only while profiling is on, and every operation returns at once
// while it is off.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Bytes of data per block; a time block holds 128 records.
#define PROFILE_BLOCK_DATA_SIZE 4096u
// Bytes of the binary extra record attached to every set-node record.
#define PROFILE_SET_NODE_EXTRA_SIZE 256u

// Record types.
#define PROFILE_TYPE_START 0xffffffffu
#define PROFILE_TYPE_FUNC 0u
#define PROFILE_TYPE_SET_NODE 1u
#define PROFILE_TYPE_WAIT_NODE 2u
#define PROFILE_TYPE_CDMA 3u
#define PROFILE_TYPE_GDE 4u
#define PROFILE_TYPE_SORT 5u
#define PROFILE_TYPE_NMS 6u
#define PROFILE_TYPE_CUSTOM 100u

// Extra-data kinds.
#define PROFILE_EXTRA_STRING 0u
#define PROFILE_EXTRA_BINARY 1u

// One time record, as read out (little-endian).
typedef struct profile_time_record {
    uint32_t id;
    uint32_t type;
    uint64_t info;
    uint64_t begin_time;
    uint64_t end_time;  // all ones until the record is closed
} profile_time_record;
static_assert(sizeof(profile_time_record) == 32);
static_assert(offsetof(profile_time_record, id) == 0);
static_assert(offsetof(profile_time_record, type) == 4);
static_assert(offsetof(profile_time_record, info) == 8);
static_assert(offsetof(profile_time_record, begin_time) == 16);
static_assert(offsetof(profile_time_record, end_time) == 24);

// Header of one extra record in the extra-data stream; its bytes follow.
typedef struct profile_extra_record {
    uint32_t id;    // id of the time record it belongs to
    uint32_t kind;  // PROFILE_EXTRA_STRING or PROFILE_EXTRA_BINARY
    uint32_t length;
} profile_extra_record;
static_assert(sizeof(profile_extra_record) == 12);

// One allocation: a link, the used byte count and the data.
typedef struct profile_block {
    struct profile_block *next;
    uint32_t used;
    alignas(8) uint8_t data[PROFILE_BLOCK_DATA_SIZE];  // records sit on 8-byte bounds
} profile_block;

typedef struct profile_time_context {
    uint32_t next_id;
    uint32_t count;
    profile_block *last_time_block;
    profile_block *first_time_block;
    profile_block *first_data_block;
    profile_block *last_data_block;
} profile_time_context;

QK_EXTERN_C_BEGIN

// Non-zero: a fresh timeline with its start record (an existing one is
// cleared first). Zero: all records released, profiling off.
QK_EXPORT void set_profile_time_enabled(uint32_t enable);
QK_EXPORT int profile_time_enabled(void);
QK_EXPORT void init_profile_time_context(profile_time_context *ctx);
QK_EXPORT void deinit_profile_time_context(profile_time_context *ctx);

// Begin operations: the new record, or null while profiling is off.
QK_EXPORT profile_time_record *profile_time_begin_func(uint64_t info);
QK_EXPORT profile_time_record *profile_time_begin_set_node(const cmd_id_node *node, int engine);
QK_EXPORT profile_time_record *profile_time_begin_wait_node(const cmd_id_node *node);
QK_EXPORT profile_time_record *profile_time_begin_cdma(uint64_t info);
QK_EXPORT profile_time_record *profile_time_begin_gde(const void *info);
QK_EXPORT profile_time_record *profile_time_begin_sort(const void *info);
QK_EXPORT profile_time_record *profile_time_begin_nms(const void *info);
QK_EXPORT profile_time_record *profile_time_begin_custom(uint64_t info);
// Closes the record; nothing for null.
QK_EXPORT void profile_time_end(profile_time_record *record);

// Extra data of a record; nothing while profiling is off.
QK_EXPORT void profile_time_add_extra_data(profile_time_record *record, uint32_t kind,
                                           const void *data, uint32_t length);
QK_EXPORT void profile_time_add_extra_string(profile_time_record *record, const char *str);
QK_EXPORT void profile_time_add_extra_binary(profile_time_record *record, const void *data,
                                             uint32_t length);

// Stream lengths in bytes, and copies of stream bytes [offset, offset + length)
// as far as the stream reaches (bytes copied). 0 while profiling is off.
QK_EXPORT uint64_t get_profile_time_data_len(void);
QK_EXPORT uint64_t get_profile_extra_data_len(void);
QK_EXPORT uint64_t get_profile_time_data(void *dst, uint64_t length, uint64_t offset);
QK_EXPORT uint64_t get_profile_extra_data(void *dst, uint64_t length, uint64_t offset);

QK_EXTERN_C_END

#endif
