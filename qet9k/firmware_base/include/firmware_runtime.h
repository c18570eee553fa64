#ifndef FIRMWARE_RUNTIME_H
#define FIRMWARE_RUNTIME_H

// Share registers, the message ring and the firmware loop of a node.
//
// The host talks to a node's firmware through 14 share registers and a ring
// of 2048 words in static memory (from byte 0xC000). A message at word p is
// the API id (word p), the payload length n in words (word p + 1) and the n
// payload words (words p + 2 ...), all indices modulo 2048; n + 2 is at most
// 1023. The host writes the words, then advances register 0; the firmware
// thread copies the message out, routes it, advances register 1 past it,
// writes the router's result into register 2 and counts one completion, on
// which api_poll wakes. The quit message (id 0xffffffff) ends the loop and is
// not counted.
//
// Host order for one node: cmodel_init, cmodel_nodechip_runtime_init, wait
// for the ready word in register 9, post / api_poll, post the quit message,
// wait until register 1 equals register 0 and cmodel_nodechip_runtime_ended,
// cmodel_deinit. A cmodel_deinit while the firmware thread still runs ends
// that thread first, as the quit message would: the message being served
// finishes, messages still unread in the ring are dropped (neither served nor
// counted), and the node can be initialised and started again.
//
// Register 0 is outside input: a value past the ring (2048 or more) stops the
// process in the loop before anything is served.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

#define SHARE_REG_NUM 14
#define SHARE_REG_MESSAGE_WP 0
#define SHARE_REG_MESSAGE_RP 1
// The router's result of the last served message (0, or an error code).
#define SHARE_REG_MESSAGE_RESULT 2
// The kept count of the last served request that reports one (detection
// requests); other requests leave it alone.
#define SHARE_REG_MESSAGE_COUNT 3
#define SHARE_REG_FW_STATUS 9
// Register 9 once the firmware thread has loaded its tables.
#define FW_STATUS_READY 0x52454459u

#define SHARE_MEM_WORDS 2048
#define SHARE_MEM_MASK 0x7ff
// Largest message, id and length words included.
#define MSG_MAX_WORDS 1023
// Largest payload in bytes.
#define MSG_MAX_PAYLOAD_BYTES ((MSG_MAX_WORDS - 2) * 4)
// The firmware's message buffer.
#define MSG_BUFFER_SIZE 4096

// The quit message's id.
#define QK_API_ID_QUIT 0xffffffffu

// Results of the router and its handlers.
#define QK_API_RESULT_OK 0
#define QK_API_RESULT_KERNEL_NOT_FOUND 1004
#define QK_API_RESULT_UNKNOWN_ID 1008

// The firmware thread's record, one per node.
typedef struct cmodel_nodechip {
    int32_t nodechip_idx;
    int32_t quit;      // set when the quit message is seen
    pthread_t thread;
    int32_t started;   // a firmware thread was started for the node
    int32_t ended;     // its last act: set (release) once the loop has returned
} cmodel_nodechip;

// Named-kernel request (id 0xffffffe): the NUL-terminated kernel name from
// byte 0, four bytes the handler does not read, then the kernel's own
// parameter record from byte 68 to the end of the payload. The name is read
// up to 72 bytes (the registry's name size) and never past the payload.
typedef struct __attribute__((packed)) qk_api_zelk_t {
    char name[64];
    uint32_t reserved;
} qk_api_zelk_t;
static_assert(sizeof(qk_api_zelk_t) == 68);
static_assert(offsetof(qk_api_zelk_t, name) == 0);
static_assert(offsetof(qk_api_zelk_t, reserved) == 64);
#define QK_API_ZELK_ARGS_OFFSET 68
#define QK_API_ZELK_NAME_BOUND 72

// Message record of zelk_main: API id at byte 0, payload bytes at byte 8,
// payload from byte 16.
typedef struct __attribute__((packed)) zelk_message_t {
    uint32_t api_id;
    uint32_t reserved;
    uint32_t size;
    uint32_t reserved2;
} zelk_message_t;
static_assert(sizeof(zelk_message_t) == 16);
static_assert(offsetof(zelk_message_t, api_id) == 0);
static_assert(offsetof(zelk_message_t, size) == 8);

QK_EXTERN_C_BEGIN

// Node runtime. runtime_init: registers cleared, completion count 0, then the
// detached firmware thread starts. Returns 0.
QK_EXPORT int cmodel_nodechip_runtime_init(int node_idx);
QK_EXPORT void cmodel_nodechip_runtime_exit(void);
// 1 when no firmware thread runs on the node (none started, or it ended).
QK_EXPORT int cmodel_nodechip_runtime_ended(int node_idx);

// Share registers (index 0..13) and ring words (index 0..2047).
QK_EXPORT void cmodel_write_share_reg(uint32_t idx, uint32_t val, int node_idx);
QK_EXPORT void nodechip_write_share_reg(uint32_t idx, uint32_t val, int node_idx);
QK_EXPORT uint32_t cmodel_read_share_reg(uint32_t idx, int node_idx);
QK_EXPORT uint32_t *cmodel_get_share_memory_addr(uint32_t idx, int node_idx);
QK_EXPORT void cmodel_write_share_memory(uint32_t idx, uint32_t val, int node_idx);
QK_EXPORT int cmodel_share_reg_message_wp(void);
QK_EXPORT int cmodel_share_reg_message_rp(void);
QK_EXPORT int cmodel_share_reg_fw_status(void);
QK_EXPORT void cmodel_wait_share_reg_equal(void);
QK_EXPORT void fw_enable_tpu_auto_clk(void);

// Waits for one completed message of the node and consumes it.
QK_EXPORT void api_poll(int node_idx);

// The firmware loop on the record's node; 0 once the quit message is served.
QK_EXPORT int firmware_main(cmodel_nodechip *record);
// Loads the lookup tables into the calling thread's node.
QK_EXPORT void zelk_init(void);
// Runs one message record (zelk_message_t and its payload) through the
// router without the ring; the router's result.
QK_EXPORT int32_t zelk_main(const void *message);
// The named-kernel handler: 0, or 1004 when the name is not registered.
QK_EXPORT int32_t qk_api_zelk(const void *payload, uint32_t size);

QK_EXTERN_C_END

namespace qk {

// Completed messages of the node not yet consumed by api_poll.
int32_t pending_completions(int node_idx);

// Ends the node's firmware thread, if one runs, and waits until it has ended:
// the loop finishes the message it serves and returns as on the quit message.
// Messages still unread in the ring are dropped (not served, not counted).
void firmware_stop(int node_idx);

// What the firmware loop runs that lives above it: the router, which serves
// one message (its API id, payload and payload bytes; the quit message too)
// and returns its result, and the kernel interface's request start, run once
// when a node's loop starts. The firmware core hands both over when the
// library loads, before any node can start.
using firmware_route_t = int32_t (*)(uint32_t id, const void *payload, uint32_t size);
using firmware_start_t = void (*)(void);
void firmware_set_router(firmware_route_t route, firmware_start_t start);

}  // namespace qk

#endif
