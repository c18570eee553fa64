#ifndef NODECHIP_MULTI_FULLNET_H
#define NODECHIP_MULTI_FULLNET_H

// The prebuilt-stream runner (id 0xffffffb): copies the inputs into place,
// feeds each stage's tensor-engine (BD) and DMA streams from global memory
// straight into the engine queues, waits for them, and copies the outputs
// back. No layer code runs; the handler resets the ids and waits itself.
//
// Payload, little-endian and packed, in this order:
//   i32 input count, input count x qk_api_multi_fullnet_input_t,
//   i32 output count, output count x qk_api_multi_fullnet_output_t,
//   qk_api_multi_fullnet_streams_t (the two stream bases and the stage count),
//   stage count x qk_api_multi_fullnet_stage_t.
// So a payload holds 28 + 20 x (inputs + outputs) + 16 x stages bytes; a
// stage count of 0 or less runs no stage.
//
// Stage streams: commands in the engines' long or short layout, numbered from
// 1 in order, ending with the engine's end command; each stage's streams
// start where the previous stage's ended. A fed stream starts at a multiple
// of 128 bytes. A wait id of 0 means the stage has no stream for that
// engine; otherwise the stage is complete once that engine's finished id
// reaches it.
//
// A payload and the streams it points to are outside input. Before anything
// of the message is issued the payload's counts must fit its length; before a
// stage is fed, each of its fed streams must lie in global memory, number its
// commands 1, 2, 3 ... up to an end command inside its bytes, and have a wait
// id not above the end command's id, and the two streams together must run
// to their end commands under the engines' dependency rule (a command that
// waits for an id the other stream never reaches first would hang the
// stage). Every refusal is fatal and unconditional.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Fixed bytes of a payload: the three counts and the two stream bases.
#define MULTI_FULLNET_FIXED_BYTES 28u

// One input copy: from the caller's data into the network's input.
typedef struct __attribute__((packed)) qk_api_multi_fullnet_input_t {
    uint64_t src;    // global_addr_t, caller's data
    uint64_t dst;    // global_addr_t, network input
    uint32_t bytes;
} qk_api_multi_fullnet_input_t;
static_assert(sizeof(qk_api_multi_fullnet_input_t) == 20);
static_assert(offsetof(qk_api_multi_fullnet_input_t, src) == 0);
static_assert(offsetof(qk_api_multi_fullnet_input_t, dst) == 8);
static_assert(offsetof(qk_api_multi_fullnet_input_t, bytes) == 16);

// One output copy: from the network's output into the caller's buffer.
typedef struct __attribute__((packed)) qk_api_multi_fullnet_output_t {
    uint64_t dst;    // global_addr_t, caller's buffer
    uint64_t src;    // global_addr_t, network output
    uint32_t bytes;
} qk_api_multi_fullnet_output_t;
static_assert(sizeof(qk_api_multi_fullnet_output_t) == 20);
static_assert(offsetof(qk_api_multi_fullnet_output_t, dst) == 0);
static_assert(offsetof(qk_api_multi_fullnet_output_t, src) == 8);
static_assert(offsetof(qk_api_multi_fullnet_output_t, bytes) == 16);

// Where the first stage's streams start, and the number of stages.
typedef struct __attribute__((packed)) qk_api_multi_fullnet_streams_t {
    uint64_t bdc_cmd_offset;   // global_addr_t
    uint64_t gdma_cmd_offset;  // global_addr_t
    int32_t stage_num;
} qk_api_multi_fullnet_streams_t;
static_assert(sizeof(qk_api_multi_fullnet_streams_t) == 20);
static_assert(offsetof(qk_api_multi_fullnet_streams_t, bdc_cmd_offset) == 0);
static_assert(offsetof(qk_api_multi_fullnet_streams_t, gdma_cmd_offset) == 8);
static_assert(offsetof(qk_api_multi_fullnet_streams_t, stage_num) == 16);

// One stage.
typedef struct __attribute__((packed)) qk_api_multi_fullnet_stage_t {
    uint32_t bd_wait_id;
    uint32_t gdma_wait_id;
    uint32_t bd_cmd_bytes;
    uint32_t gdma_cmd_bytes;
} qk_api_multi_fullnet_stage_t;
static_assert(sizeof(qk_api_multi_fullnet_stage_t) == 16);
static_assert(offsetof(qk_api_multi_fullnet_stage_t, bd_wait_id) == 0);
static_assert(offsetof(qk_api_multi_fullnet_stage_t, gdma_wait_id) == 4);
static_assert(offsetof(qk_api_multi_fullnet_stage_t, bd_cmd_bytes) == 8);
static_assert(offsetof(qk_api_multi_fullnet_stage_t, gdma_cmd_bytes) == 12);

QK_EXTERN_C_BEGIN

// The handler: the payload and its length in bytes; 0.
QK_EXPORT int32_t qk_api_multi_fullnet(const void *payload, uint32_t size);

// Runs one stage whose streams start at the two device addresses. Without a
// byte count of its own, each fed stream is bounded by the end of global
// memory.
QK_EXPORT void nodechip_multi_fullnet(global_addr_t bdc_cmd_offset,
                                      global_addr_t gdma_cmd_offset, uint32_t bd_wait_id,
                                      uint32_t gdma_wait_id);

QK_EXTERN_C_END

namespace qk {

// One stage with each fed stream bounded by its byte count, as the handler
// runs it.
void multi_fullnet_stage(global_addr_t bdc_cmd_offset, global_addr_t gdma_cmd_offset,
                         uint32_t bd_wait_id, uint32_t gdma_wait_id, uint64_t bd_cmd_bytes,
                         uint64_t gdma_cmd_bytes);

}  // namespace qk

#endif
