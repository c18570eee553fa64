// Profile time records, their extra data, and the two profile requests.
#include "firmware_profile.h"

#include <cstdlib>
#include <cstring>

#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "cmodel_memory.h"
#include "firmware_common_inline.h"
#include "firmware_timer.h"
#include "qk_api_profile.h"
#include "qk_fatal.h"

// Keeps a profile as two append-only byte streams, each a linked list of fixed-size blocks: one of
// time records, one of extra data tied to those records by id. A begin call stamps and returns a
// record, extra data may be attached to it, and the end call fills in its finish time. All of this
// goes through one process-wide context, whose absence turns the calls into no-ops. The host's two
// requests switch that context on or off and copy a window of either stream into global memory, so
// the data must be fetched before profiling is switched off.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/firmware/firmware_profile";

namespace {
// The timeline; null while profiling is off. Used by the issuing thread only.
profile_time_context *g_profile_context = nullptr;

constexpr uint32_t kRecordSize = sizeof(profile_time_record);
// Whole records fill a block exactly, so append_record only has to test for a full block; with a
// remainder, the last record would run past data.
static_assert(PROFILE_BLOCK_DATA_SIZE % kRecordSize == 0);

// The data area stays uninitialised; used marks how much of it is valid, and the readers stop
// there. The func argument makes a failed allocation report the stream that needed the block.
profile_block *new_block(const char *func) {
    profile_block *block = (profile_block *)malloc(sizeof(profile_block));
    QK_ASSERT_AT(block != nullptr, func, __LINE__, "block", "no free memory for profile");
    block->next = nullptr;
    block->used = 0;
    return block;
}

// Links a new block after last (or as the first) and returns it.
profile_block *append_block(profile_block **first, profile_block **last, const char *func) {
    profile_block *block = new_block(func);
    if (*last)
        (*last)->next = block;
    else
        *first = block;
    *last = block;
    return block;
}

void free_blocks(profile_block *block) {
    while (block) {
        // The link must be read before the block that holds it is freed.
        profile_block *next = block->next;
        free(block);
        block = next;
    }
}

// Appends one time record of the type with its info to the context.
profile_time_record *append_record(profile_time_context *ctx, uint32_t type, uint64_t info) {
    ctx->count += 1;
    profile_block *block = ctx->last_time_block;
    if (!block || block->used >= PROFILE_BLOCK_DATA_SIZE)
        block = append_block(&ctx->first_time_block, &ctx->last_time_block,
                             "new_profile_data_for_time");
    profile_time_record *rec = (profile_time_record *)(block->data + block->used);
    block->used += kRecordSize;
    // Extra data refers to its record by this id, not by position or address.
    rec->id = ctx->next_id++;
    rec->type = type;
    rec->info = info;
    rec->begin_time = firmware_timer_get_cycle();
    // All ones marks a record as still open; it stays so if profile_time_end is never called for
    // it.
    rec->end_time = ~0ull;
    // Blocks never move, so this pointer stays good while more records are appended, until the
    // context is deinitialised.
    return rec;
}

// The same for the process's timeline; null while profiling is off.
profile_time_record *begin_record(uint32_t type, uint64_t info) {
    if (!g_profile_context) return nullptr;
    return append_record(g_profile_context, type, info);
}

// Appends bytes to the extra-data stream; a block that becomes full is
// followed at once by a new one.
void append_extra_bytes(profile_time_context *ctx, const uint8_t *src, uint32_t len) {
    profile_block *block = ctx->last_data_block;
    // The first block is made even when len is 0.
    if (!block)
        block = append_block(&ctx->first_data_block, &ctx->last_data_block,
                             "new_profile_data_for_data");
    while (len > 0) {
        uint32_t room = PROFILE_BLOCK_DATA_SIZE - block->used;
        // A write may straddle blocks: with 6 bytes of room and 16 to write, the first pass copies
        // 6, a new block is linked, and the second pass copies 10.
        uint32_t n = len < room ? len : room;
        memcpy(block->data + block->used, src, n);
        block->used += n;
        src += n;
        len -= n;
        // Replacing a full block at once means room is never 0 at the top of the loop, so each
        // pass makes progress.
        if (block->used == PROFILE_BLOCK_DATA_SIZE)
            block = append_block(&ctx->first_data_block, &ctx->last_data_block,
                                 "new_profile_data_for_data");
    }
}

uint64_t stream_len(const profile_block *block) {
    uint64_t total = 0;
    for (; block; block = block->next) total += block->used;
    return total;
}

// Copies stream bytes [offset, offset + length) as far as the stream reaches.
uint64_t stream_copy(const profile_block *block, uint8_t *dst, uint64_t length, uint64_t offset) {
    uint64_t copied = 0;
    for (; block && copied < length; block = block->next) {
        // Skips whole blocks before the offset. With blocks of 100 and 40 used bytes, offset 120
        // and length 50, the first block leaves offset 20 and the second yields its last 20 bytes,
        // so 20 is returned.
        if (offset >= block->used) {
            offset -= block->used;
            continue;
        }
        uint64_t n = block->used - offset;
        if (n > length - copied) n = length - copied;
        memcpy(dst + copied, block->data + offset, n);
        copied += n;
        // Only the first block copied from starts partway in; later ones are read from their
        // beginning.
        offset = 0;
    }
    return copied;
}

}  // namespace

// Overwrites the context without freeing anything, so a context that already owns blocks must go
// through deinit_profile_time_context first.
void init_profile_time_context(profile_time_context *ctx) {
    *ctx = profile_time_context{};
    profile_time_record *start = append_record(ctx, PROFILE_TYPE_START, 0);
    // The start record is not a span: its end field carries the value of firmware_time_get_ns
    // instead of a finish time.
    start->end_time = firmware_time_get_ns();
}

// Frees the blocks but not the context itself, and leaves count and next_id alone; init resets
// those.
void deinit_profile_time_context(profile_time_context *ctx) {
    free_blocks(ctx->first_time_block);
    free_blocks(ctx->first_data_block);
    ctx->first_time_block = ctx->last_time_block = nullptr;
    ctx->first_data_block = ctx->last_data_block = nullptr;
}

void set_profile_time_enabled(uint32_t enable) {
    if (!enable) {
        if (g_profile_context) {
            deinit_profile_time_context(g_profile_context);
            free(g_profile_context);
            g_profile_context = nullptr;
        }
        return;
    }
    // Enabling while already on discards what was recorded and starts a new timeline in the same
    // context.
    if (g_profile_context) {
        deinit_profile_time_context(g_profile_context);
    } else {
        g_profile_context = (profile_time_context *)malloc(sizeof(profile_time_context));
        QK_ASSERT_AT(g_profile_context != nullptr, "set_profile_time_enabled", __LINE__,
                     "g_profile_context!=NULL", "out of memory for profile context malloc");
    }
    init_profile_time_context(g_profile_context);
}

int profile_time_enabled(void) { return g_profile_context != nullptr; }

profile_time_record *profile_time_begin_func(uint64_t info) {
    return begin_record(PROFILE_TYPE_FUNC, info);
}

profile_time_record *profile_time_begin_set_node(const cmd_id_node *node, int engine) {
    if (!g_profile_context || !node) return nullptr;
    // Packs 20 bits of each command id, 3 bits of engine and the parallel flag, with bit 60 always
    // set. For ids 5 and 3, engine 1 and flag 1 the result is 0x1010010000300005. Higher id bits
    // are dropped.
    const uint64_t info = (uint64_t)(node->bd_cmd_id & 0xfffff) |
                          (uint64_t)(node->gdma_cmd_id & 0xfffff) << 20 |
                          (uint64_t)(engine & 0x7) << 40 |
                          (uint64_t)(node->in_parallel_state & 1) << 52 | 1ull << 60;
    profile_time_record *rec = begin_record(PROFILE_TYPE_SET_NODE, info);
    // What the chip attaches here has no meaning in the model: zeros.
    static const uint8_t kZeros[PROFILE_SET_NODE_EXTRA_SIZE] = {};
    profile_time_add_extra_binary(rec, kZeros, sizeof(kZeros));
    return rec;
}

profile_time_record *profile_time_begin_wait_node(const cmd_id_node *node) {
    if (!g_profile_context || !node) return nullptr;
    const uint64_t info =
        (uint64_t)(node->bd_cmd_id & 0xfffff) | (uint64_t)(node->gdma_cmd_id & 0xfffff) << 20;
    return begin_record(PROFILE_TYPE_WAIT_NODE, info);
}

profile_time_record *profile_time_begin_cdma(uint64_t info) {
    return begin_record(PROFILE_TYPE_CDMA, info);
}

profile_time_record *profile_time_begin_gde(const void *info) {
    // Stores the address as a number; what it points to is not read.
    return begin_record(PROFILE_TYPE_GDE, (uint64_t)(uintptr_t)info);
}

profile_time_record *profile_time_begin_sort(const void *info) {
    return begin_record(PROFILE_TYPE_SORT, (uint64_t)(uintptr_t)info);
}

profile_time_record *profile_time_begin_nms(const void *info) {
    return begin_record(PROFILE_TYPE_NMS, (uint64_t)(uintptr_t)info);
}

profile_time_record *profile_time_begin_custom(uint64_t info) {
    return begin_record(PROFILE_TYPE_CUSTOM, info);
}

void profile_time_end(profile_time_record *record) {
    // Accepts the null that a begin call returns while profiling is off, so callers need no check
    // of their own.
    if (record) record->end_time = firmware_timer_get_cycle();
}

void profile_time_add_extra_data(profile_time_record *record, uint32_t kind, const void *data,
                                 uint32_t length) {
    profile_time_context *ctx = g_profile_context;
    if (!ctx || !record) return;
    // The header goes directly before its payload with no padding, so a reader finds the next
    // entry by stepping over length bytes. Either part may cross a block boundary.
    const profile_extra_record head = {record->id, kind, length};
    append_extra_bytes(ctx, (const uint8_t *)&head, sizeof(head));
    append_extra_bytes(ctx, (const uint8_t *)data, length);
}

void profile_time_add_extra_string(profile_time_record *record, const char *str) {
    if (!str) return;
    // The terminating zero is not stored; the header's length delimits the text.
    profile_time_add_extra_data(record, PROFILE_EXTRA_STRING, str, (uint32_t)strlen(str));
}

void profile_time_add_extra_binary(profile_time_record *record, const void *data,
                                   uint32_t length) {
    profile_time_add_extra_data(record, PROFILE_EXTRA_BINARY, data, length);
}

uint64_t get_profile_time_data_len(void) {
    return g_profile_context ? stream_len(g_profile_context->first_time_block) : 0;
}

uint64_t get_profile_extra_data_len(void) {
    return g_profile_context ? stream_len(g_profile_context->first_data_block) : 0;
}

// Returns the bytes copied, which is less than length near the end and 0 past it, so a reader can
// advance offset by the result until it gets 0.
uint64_t get_profile_time_data(void *dst, uint64_t length, uint64_t offset) {
    if (!g_profile_context) return 0;
    return stream_copy(g_profile_context->first_time_block, (uint8_t *)dst, length, offset);
}

uint64_t get_profile_extra_data(void *dst, uint64_t length, uint64_t offset) {
    if (!g_profile_context) return 0;
    return stream_copy(g_profile_context->first_data_block, (uint8_t *)dst, length, offset);
}

int32_t qk_api_set_profile(const void *args, uint32_t size) {
    QK_ASSERT_AT(size == sizeof(qk_api_set_profile_t), "qk_api_set_profile", __LINE__,
                 "size == sizeof(qk_api_set_profile_t)", "none.");
    qk_api_set_profile_t api;
    // Copying into a local puts no alignment demand on args.
    memcpy(&api, args, sizeof(api));
    set_profile_time_enabled(api.enable);
    return 0;
}

int32_t qk_api_get_profile_data(const void *args, uint32_t size) {
    QK_ASSERT_AT(size == sizeof(qk_api_get_profile_data_t), "qk_api_get_profile_data", __LINE__,
                 "size == sizeof(qk_api_get_profile_data_t)", "none.");
    qk_api_get_profile_data_t api;
    memcpy(&api, args, sizeof(api));
    // The output area comes from the host: it must hold the 8-byte header and
    // lie wholly inside global memory before anything is written.
    uint8_t *out = api.output_size >= 8 ? qk::device_range_ptr(get_cur_nodechip_idx(),
                                                               api.output_addr, api.output_size,
                                                               MEM_TYPE_GLOBAL)
                                        : nullptr;
    QK_ASSERT_AT(out != nullptr, "qk_api_get_profile_data", __LINE__,
                 "output_size >= 8 && output area inside global memory",
                 "output address 0x%llx, output size %u", (unsigned long long)api.output_addr,
                 api.output_size);
    // The check for at least 8 bytes keeps this subtraction from wrapping. An area of exactly 8
    // leaves no room for data, which lets the host ask for the total alone.
    const uint64_t room = api.output_size - 8;
    uint32_t total, copied;
    // Kind 0 selects the time records; any other value selects the extra data.
    if (api.data_kind == 0) {
        total = (uint32_t)get_profile_time_data_len();
        copied = (uint32_t)get_profile_time_data(out + 8, room, api.offset);
    } else {
        total = (uint32_t)get_profile_extra_data_len();
        copied = (uint32_t)get_profile_extra_data(out + 8, room, api.offset);
    }
    // The header holds the copied count at byte 0 and the whole stream's length at byte 4,
    // regardless of offset. For a 100-byte stream, output size 48 and offset 80, it reads 20 and
    // 100.
    memcpy(out + 4, &total, sizeof(total));
    memcpy(out, &copied, sizeof(copied));
    // Comes after the header and data are written, and covers the whole output area even when less
    // was filled.
    flush_cache(api.output_addr, api.output_size);
    return 0;
}

// ---- the model's overflow wait --------------------------------------------------------

namespace {

// The record travels through the model as an opaque pointer, null while profiling is off, and
// comes back to end_overflow_wait unchanged in type.
void *begin_overflow_wait(const cmd_id_node *node) { return profile_time_begin_wait_node(node); }

void end_overflow_wait(void *record) { profile_time_end((profile_time_record *)record); }

// The model records the wait that an id overflow forces on the timeline
// through these. They are handed over when the library loads: profiling can
// be switched on only in a program that holds this file.
__attribute__((constructor)) void hand_over_overflow_wait() {
    qk::set_overflow_wait_recorder(begin_overflow_wait, end_overflow_wait);
}

}  // namespace
