#ifndef API_ROUTE_H
#define API_ROUTE_H

// The API router: every message of the ring (and every zelk_main record)
// reaches its work through api_route, which finds the id's row, prints the
// name line, runs the row and prints the exit line.
//
// A row is either
//   - a handler row: the handler takes (payload, size), applies its own
//     checks and returns the result; or
//   - an inline row: the router checks the size against the record (under the
//     assertion switch, where the row checks it), copies the payload into a
//     zero-filled record of the row's size, skips the request when the row's
//     skip field is 0, else runs tpu_initialize, the row's body and tpu_poll
//     (tpu_hau_poll for rows flagged so); the result is 0.
// Rows are declared in api_route_table.cpp with api_handler_row and
// api_inline_row.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Routes one message: 0, the handler's result, or 1008 for an id without a
// row. The payload is at least size bytes and is never written.
QK_EXPORT int32_t api_route(uint32_t id, const void *payload, uint32_t size);

QK_EXTERN_C_END

// Handler of a handler row.
typedef int32_t (*api_handler_t)(const void *payload, uint32_t size);
// Body of an inline row: unpacks the record (of the row's size, zero beyond
// the payload) and calls the layer.
typedef void (*api_inline_body_t)(const void *record);

// Flags of an inline row.
#define API_ROW_KEEP_IDS 0x1u  // no tpu_initialize before the body
#define API_ROW_HAU_POLL 0x2u  // wait with tpu_hau_poll instead of tpu_poll

// Largest record of an inline row.
#define API_ROUTE_MAX_RECORD 1024u
// Skip offset of a row without a skip field.
#define API_ROW_NO_SKIP (-1)

typedef struct api_route_row {
    uint32_t id;
    // Printed name line "<name>: <routine>"; null takes the id table's text
    // (qk_api_id_name, qk_api_id_routine). The routine is also the function
    // that the size check names.
    const char *name;
    const char *routine;
    api_handler_t handler;  // handler rows
    // Inline rows.
    api_inline_body_t body;
    uint32_t record_size;    // bytes of the record
    bool size_checked;       // false: the size is never compared
    const char *header;      // printed path of the record's header
    int32_t check_line;      // line of the size check in that header
    const char *check_expr;  // "size == sizeof(qk_api_relu_t)"
    int32_t skip_offset;     // byte offset of the 32-bit skip field, or API_ROW_NO_SKIP
    uint32_t flags;          // API_ROW_*
} api_route_row;

constexpr api_route_row api_handler_row(uint32_t id, api_handler_t handler) {
    return {id, nullptr, nullptr, handler, nullptr, 0, false, nullptr, 0, nullptr,
            API_ROW_NO_SKIP, 0};
}

// record_size with size_checked false is a record whose size is not compared.
constexpr api_route_row api_inline_row(uint32_t id, api_inline_body_t body, uint32_t record_size,
                                       bool size_checked, const char *header, int32_t check_line,
                                       const char *check_expr, int32_t skip_offset,
                                       uint32_t flags = 0) {
    return {id,           nullptr,    nullptr,    nullptr,     body,        record_size,
            size_checked, header,     check_line, check_expr,  skip_offset, flags};
}

namespace qk {

// The router's rows.
const api_route_row *api_route_table(size_t *count);

// The routing rules over a given row table (api_route uses the router's own).
int32_t api_route_rows(const api_route_row *rows, size_t count, uint32_t id, const void *payload,
                       uint32_t size);

// Room for the name line of a row, "<name>: <routine>" and its newline.
#define API_NAME_LINE_MAX 256u

// Writes the row's name line, with its newline, into out and returns its
// length; 0 when the line does not fit (or the row has no text), in which
// case the router prints the name and the routine by themselves.
size_t api_name_line(const api_route_row &row, char (&out)[API_NAME_LINE_MAX]);

// Copies min(size, record_size) payload bytes into the record and zeroes the
// rest: a short payload reads as zeros, never past its end.
void api_read_record(void *record, size_t record_size, const void *payload, uint32_t size);

// The handler's size check, then api_read_record: with the assertion switch
// on a size other than record_size ends the process in the request form,
// naming the record's header, the line of the check there, the handler and
// the expression ("size == sizeof(<record>)").
void api_read_sized_record(void *record, size_t record_size, const void *payload, uint32_t size,
                           const char *header, int line, const char *routine, const char *expr);

// Copies the first dims 32-bit entries of a record's array (at any alignment)
// into an 8-entry array whose other entries are set to preset. dims above 8
// is refused whatever the switch; dims below 1 copies nothing.
void api_read_dims(int32_t out[8], const void *entries, int32_t dims, int32_t preset);

// A shape array that a request record names by its device address: dims
// 32-bit entries in global memory, copied into an 8-entry array (the other
// entries 0). Whatever the switch, dims outside 0 to 8, or an array not
// wholly inside global memory, ends the process in the unconditional form
// with the record's header, the line given, the handler and the address and
// byte count; nothing is read then.
void api_read_shape_array(int32_t out[8], uint64_t addr, int32_t dims, const char *header,
                          int line, const char *routine);

}  // namespace qk

#endif
