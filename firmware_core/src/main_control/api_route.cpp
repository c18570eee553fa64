// The API router: the routing rules over a row table.
#include "api_route.h"

#include <cstdio>
#include <cstring>

#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/api_route";

namespace {

const api_route_row *find_row(const api_route_row *rows, size_t count, uint32_t id) {
    for (size_t i = 0; i < count; i++)
        if (rows[i].id == id) return &rows[i];
    return nullptr;
}

const char *row_name(const api_route_row &row) {
    return row.name ? row.name : qk_api_id_name(row.id);
}

const char *row_routine(const api_route_row &row) {
    return row.routine ? row.routine : qk_api_id_routine(row.id);
}

// Steps 5 and 6 of an inline row: size check, skip field, the request.
int32_t run_inline_row(const api_route_row &row, const void *payload, uint32_t size) {
    QK_ASSERT_AT(row.record_size <= API_ROUTE_MAX_RECORD && row.body != nullptr,
                 "api_route", __LINE__, "record_size <= API_ROUTE_MAX_RECORD && body",
                 "row of id %u", row.id);
    // The switch is queried for every inline row, also where its answer is unused.
    const bool checks_on = get_atomic_cmodel_assert_enable() != 0;
    if (checks_on && row.size_checked && size != row.record_size)
        qk::fatal_request(row.header, row.check_line, row_routine(row), row.check_expr);
    alignas(8) uint8_t record[API_ROUTE_MAX_RECORD];
    qk::api_read_record(record, row.record_size, payload, size);
    if (row.skip_offset != API_ROW_NO_SKIP) {
        QK_ASSERT_AT(row.skip_offset >= 0 && (uint32_t)row.skip_offset + 4 <= row.record_size,
                     "api_route", __LINE__, "skip_offset + 4 <= record_size", "row of id %u",
                     row.id);
        uint32_t skip;
        memcpy(&skip, record + row.skip_offset, sizeof(skip));
        if (skip == 0) return QK_API_RESULT_OK;
    }
    if (!(row.flags & API_ROW_KEEP_IDS)) tpu_initialize();
    row.body(record);
    if (row.flags & API_ROW_HAU_POLL)
        tpu_hau_poll();
    else
        tpu_poll();
    return QK_API_RESULT_OK;
}

int32_t run_row(const api_route_row &row, const void *payload, uint32_t size) {
    // The name line comes before any check: one write of the line composed
    // here, or the two of a line too long for the buffer.
    char line[API_NAME_LINE_MAX];
    const size_t n = qk::api_name_line(row, line);
    if (n != 0) {
        fwrite(line, 1, n, stdout);
    } else {
        printf("%s: ", row_name(row));
        puts(row_routine(row));
    }
    if (row.handler) return row.handler(payload, size);
    return run_inline_row(row, payload, size);
}

}  // namespace

namespace qk {

void api_read_record(void *record, size_t record_size, const void *payload, uint32_t size) {
    const size_t n = size < record_size ? size : record_size;
    memcpy(record, payload, n);
    memset((uint8_t *)record + n, 0, record_size - n);
}

void api_read_sized_record(void *record, size_t record_size, const void *payload, uint32_t size,
                           const char *header, int line, const char *routine, const char *expr) {
    check_request(size == record_size, header, routine, line, expr);
    api_read_record(record, record_size, payload, size);
}

void api_read_dims(int32_t out[8], const void *entries, int32_t dims, int32_t preset) {
    QK_ASSERT_AT(dims <= 8, "api_read_dims", __LINE__, "dims <= 8", "none.");
    for (int i = 0; i < 8; i++) out[i] = preset;
    if (dims > 0) memcpy(out, entries, (size_t)dims * sizeof(int32_t));
}

int32_t api_route_rows(const api_route_row *rows, size_t count, uint32_t id, const void *payload,
                       uint32_t size) {
    int32_t result = QK_API_RESULT_OK;
    if (id != QK_API_ID_QUIT) {
        const api_route_row *row = find_row(rows, count, id);
        result = row ? run_row(*row, payload, size) : QK_API_RESULT_UNKNOWN_ID;
    }
    fputs("exit api_route\n", stdout);
    return result;
}

size_t api_name_line(const api_route_row &row, char (&out)[API_NAME_LINE_MAX]) {
    const char *name = row_name(row), *routine = row_routine(row);
    if (name == nullptr || routine == nullptr) return 0;
    const size_t name_len = strlen(name), routine_len = strlen(routine);
    // ": " and the newline.
    if (name_len + routine_len + 3 > sizeof(out)) return 0;
    memcpy(out, name, name_len);
    memcpy(out + name_len, ": ", 2);
    memcpy(out + name_len + 2, routine, routine_len);
    out[name_len + 2 + routine_len] = '\n';
    return name_len + routine_len + 3;
}

}  // namespace qk

int32_t api_route(uint32_t id, const void *payload, uint32_t size) {
    size_t count = 0;
    const api_route_row *rows = qk::api_route_table(&count);
    return qk::api_route_rows(rows, count, id, payload, size);
}

namespace {

// The firmware loop serves every message through the router and starts each
// node's loop with the kernel interface's request start; both are handed
// over when the library loads. (The static archive's link pulls this file
// in by api_route, so a program that runs the loop always holds it.)
__attribute__((constructor)) void hand_over_router() {
    qk::firmware_set_router(api_route, tpu_initialize);
}

}  // namespace
