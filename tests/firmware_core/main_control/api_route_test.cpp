// The API router: its rules over the router's own rows and over test rows
// shaped like the layer rows that later requests add.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_route.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_api_route_test {

namespace {

// What the test bodies saw.
struct body_view {
    int calls = 0;
    uint8_t record[40] = {};
    cmd_id_node ids_at_entry{};
    uint32_t bd_finished_at_entry = 0;
};
body_view g_seen;

// Like the relu row: reads its 40-byte record, issues one tensor-engine command.
void one_command_body(const void *record) {
    g_seen.calls += 1;
    memcpy(g_seen.record, record, sizeof(g_seen.record));
    tpu_get_id_node(&g_seen.ids_at_entry);
    g_seen.bd_finished_at_entry = get_sync_id(0, ENGINE_BD);
    atomic_sys_barrier_gen_cmd(0, qk::bdc_cmd_node());
    check_bdc_overflow();
}

int32_t answer_77(const void *, uint32_t size) { return size == 12 ? 77 : -1; }

constexpr const char *kHeader = "firmware_core/include/test_relu_record";
constexpr int32_t kCheckLine = 21;

const api_route_row kTestRows[] = {
    // Shaped like id 15: 40-byte record, skip field at bytes 16-19.
    api_inline_row(QK_API_ID_RELU, one_command_body, 40, true, kHeader, kCheckLine,
                   "size == sizeof(test_relu_t)", 16),
    // Size not checked, no skip field, ids kept, auxiliary wait (like id 5's shape).
    api_inline_row(QK_API_ID_SORT, one_command_body, 40, false, kHeader, kCheckLine,
                   "size == sizeof(test_sort_t)", API_ROW_NO_SKIP,
                   API_ROW_KEEP_IDS | API_ROW_HAU_POLL),
    api_handler_row(QK_API_ID_ARITHMETIC, answer_77),
};

int32_t route_test_row(uint32_t id, const std::vector<uint8_t> &payload) {
    return qk::api_route_rows(kTestRows, sizeof(kTestRows) / sizeof(kTestRows[0]), id,
                              payload.data(), (uint32_t)payload.size());
}

std::vector<uint8_t> relu_payload(uint32_t bytes, uint32_t skip_field) {
    std::vector<uint8_t> p(bytes, 0x11);
    memcpy(p.data() + 16, &skip_field, 4);
    return p;
}

class ApiRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
        g_seen = body_view{};
        // A previous request whose ids are still counting.
        tpu_initialize();
        for (int i = 0; i < 2; i++) {
            atomic_sys_barrier_gen_cmd(0, qk::bdc_cmd_node());
            check_bdc_overflow();
        }
        tpu_poll();
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        tpu_poll();
        cmodel_deinit(0);
    }
};

TEST_F(ApiRouteTest, UnknownIdsAndQuitPrintOnlyTheExitLine) {
    struct id_case {
        uint32_t id;
        int32_t result;
    };
    const id_case cases[] = {{87, 1008}, {90, 1008}, {135, 1008}, {0x7fffffff, 1008},
                             {QK_API_ID_QUIT, 0}};
    const uint32_t word = 1;
    for (const id_case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(api_route(c.id, &word, 4), c.result) << c.id;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit api_route\n") << c.id;
    }
}

TEST_F(ApiRouteTest, InlineRowRunsBetweenInitializeAndPoll) {
    // Checks off: a 36-byte payload runs as the 40-byte record, zero at the end.
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    EXPECT_EQ(route_test_row(QK_API_ID_RELU, relu_payload(36, 5)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QK_API_ID_RELU: qk_api_relu\nexit api_route\n");
    ASSERT_EQ(g_seen.calls, 1);
    uint8_t expected[40];
    memset(expected, 0x11, 36);
    memset(expected + 36, 0, 4);
    const uint32_t skip = 5;
    memcpy(expected + 16, &skip, 4);
    EXPECT_EQ(memcmp(g_seen.record, expected, 40), 0);
    EXPECT_EQ(g_seen.ids_at_entry.bd_cmd_id, 0u);
    EXPECT_EQ(g_seen.bd_finished_at_entry, 0u);
    // tpu_poll waited for the body's command.
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 1u);
}

TEST_F(ApiRouteTest, ZeroSkipFieldSkipsTheRequest) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(route_test_row(QK_API_ID_RELU, relu_payload(40, 0)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QK_API_ID_RELU: qk_api_relu\nexit api_route\n");
    EXPECT_EQ(g_seen.calls, 0);
    cmd_id_node ids;
    tpu_get_id_node(&ids);
    EXPECT_EQ(ids.bd_cmd_id, 2u);
    atomic_sys_barrier_gen_cmd(0, qk::bdc_cmd_node());
    EXPECT_EQ(qk::bdc_cmd_node()->bd_cmd_id, 3u);
}

TEST_F(ApiRouteTest, UncheckedRowKeepsIdsAndRunsAnySize) {
    EXPECT_EQ(route_test_row(QK_API_ID_SORT, std::vector<uint8_t>(8, 0x22)), 0);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.ids_at_entry.bd_cmd_id, 2u);
    EXPECT_EQ(g_seen.record[7], 0x22);
    EXPECT_EQ(g_seen.record[8], 0);
    cmd_id_node ids;
    tpu_get_id_node(&ids);
    EXPECT_EQ(ids.bd_cmd_id, 3u);
}

TEST_F(ApiRouteTest, HandlerRowReturnsTheHandlersResult) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(route_test_row(QK_API_ID_ARITHMETIC, std::vector<uint8_t>(12, 0)), 77);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_ARITHMETIC: qk_api_arithmetic\nexit api_route\n");
}

TEST_F(ApiRouteTest, RouterRowsOfThisBuild) {
    // Rows exist for the profile ids and the named kernels; everything else
    // (ids whose handler is not built yet included) answers 1008.
    size_t count = 0;
    const api_route_row *rows = qk::api_route_table(&count);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < count; i++) ids.push_back(rows[i].id);
    for (uint32_t id : {QK_API_ID_SET_PROFILE_ENABLE, QK_API_ID_GET_PROFILE_DATA, QK_API_ZELK})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

// The name line as printf and puts print it: "<name>: <routine>\n".
std::string printed_name_line(const api_route_row &row) {
    const char *name = row.name ? row.name : qk_api_id_name(row.id);
    const char *routine = row.routine ? row.routine : qk_api_id_routine(row.id);
    return std::string(name) + ": " + routine + "\n";
}

// Every row of the router, and rows whose own texts fill the line buffer to
// its last byte or one past it: the composed line is the printed one, byte
// for byte, or 0 where the router prints the two parts by themselves.
TEST_F(ApiRouteTest, NameLineIsThePrintedLine) {
    size_t count = 0;
    const api_route_row *table = qk::api_route_table(&count);
    std::vector<api_route_row> rows(table, table + count);
    rows.insert(rows.end(), std::begin(kTestRows), std::end(kTestRows));
    const std::string fits(API_NAME_LINE_MAX - 3 - 11, 'n'), over = fits + "x";
    for (const std::string *name : {&fits, &over}) {
        api_route_row row = api_handler_row(QK_API_ID_ARITHMETIC, answer_77);
        row.name = name->c_str();
        row.routine = "qk_api_long";
        rows.push_back(row);
    }
    for (const api_route_row &row : rows) {
        const std::string expected = printed_name_line(row);
        char line[API_NAME_LINE_MAX];
        const size_t n = qk::api_name_line(row, line);
        if (expected.size() > API_NAME_LINE_MAX) {
            EXPECT_EQ(n, 0u) << row.id;
            continue;
        }
        EXPECT_EQ(std::string(line, n), expected) << row.id;
    }
    // Both roads print the same through the router.
    for (const std::string *name : {&fits, &over}) {
        api_route_row row = api_handler_row(QK_API_ID_ARITHMETIC, answer_77);
        row.name = name->c_str();
        row.routine = "qk_api_long";
        const uint32_t word[3] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk::api_route_rows(&row, 1, QK_API_ID_ARITHMETIC, word, 12), 77);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  printed_name_line(row) + "exit api_route\n");
    }
}

using ApiRouteDeathTest = ApiRouteTest;

TEST_F(ApiRouteDeathTest, ShortRecordStopsUnderTheSwitch) {
    const std::string re = "^" + qk_test::re_escape("QK_API_ID_RELU: qk_api_relu\n[ERR] " +
                                                    std::string(kHeader) + ":" +
                                                    std::to_string(kCheckLine) +
                                                    ": qk_api_relu: Assertion \"size == "
                                                    "sizeof(test_relu_t)\" failed.") +
                           "\nObtained ([1-9]|10) stack frames\\.\n";
    EXPECT_EXIT(QK_DEATH(route_test_row(QK_API_ID_RELU, relu_payload(36, 5))),
                testing::ExitedWithCode(233), re);
}

}  // namespace

}  // namespace firmware_core_main_control_api_route_test
