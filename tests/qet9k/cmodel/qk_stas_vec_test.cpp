// Run statistics: node lists, reports, the two-engine timeline, the entry
// points and the statistics path.
#include "qk_stas_vec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"

namespace qet9k_cmodel_qk_stas_vec_test {

namespace {

// Checks the run-statistics model from single records up to the public entry points, by comparing
// printed text byte for byte with hand-written expectations. Test data flows one way: small
// builders make zeroed command records, a matrix takes them into its two engine lists, and a print
// operation writes to an in-memory stream that comes back as a string. Refused input is checked in
// death tests, where a child process must exit with 255 and name the failed assertion. The later
// tests touch process-wide state (working directory, one environment variable, the stored profile
// path and the current matrix), so they run in fixtures that set it up and restore what they
// changed.
constexpr const char *kPath = "qet9k/cmodel/src/qk_stas_vec";

// ---- helpers ---------------------------------------------------------------------

stas_cmd_record_t node(uint32_t bd, uint32_t gdma, int64_t start, int64_t count,
                       const char *kind = "BD", const char *func = "op") {
    stas_cmd_record_t r;
    // Zeroing the whole record matters beyond the named fields: kind and func get their terminator
    // only from these zeros, dma_info stays 0 so the node counts as plain, and a later memcmp
    // covers the reserved bytes too.
    memset(&r, 0, sizeof(r));
    r.bd_id = bd;
    r.gdma_id = gdma;
    r.start_cycle = start;
    r.cycle_count = count;
    // A text of 16 characters fills its field without a NUL.
    memcpy(r.kind, kind, std::min(strlen(kind), sizeof(r.kind)));
    // func is bounded like kind, but its field is 64 bytes wide, and a text that fills it would
    // again have no terminator.
    memcpy(r.func, func, std::min(strlen(func), sizeof(r.func)));
    return r;
}

// A node that the detailed report treats as a transfer: kind "GDMA" together with dma_info 1.
// Direction, sizes and precisions are stored unchecked so that tests can build bad records. The
// list must hold at most four sizes, because the copy into the record's four-entry array has no
// bound.
stas_cmd_record_t dma(uint32_t bd, uint32_t gdma, int64_t start, int64_t count, const char *func,
                      int dir, std::initializer_list<int32_t> sizes, int prec0, int prec1) {
    stas_cmd_record_t r = node(bd, gdma, start, count, "GDMA", func);
    std::copy(sizes.begin(), sizes.end(), r.size);
    r.direction = dir;
    r.prec[0] = prec0;
    r.prec[1] = prec1;
    r.dma_info = 1;
    return r;
}

// Nodes keep the order of the two lists. Callers pass temporary vectors, which works because a
// node holds its own copy of the record and not the pointer it was given.
sta_matrix matrix(const std::vector<stas_cmd_record_t> &bd,
                  const std::vector<stas_cmd_record_t> &gdma) {
    sta_matrix m;
    for (const stas_cmd_record_t &r : bd) m.add_sta_node(&r, ENGINE_BD);
    for (const stas_cmd_record_t &r : gdma) m.add_sta_node(&r, ENGINE_GDMA);
    return m;
}

// What a print operation writes to its stream.
std::string capture(const std::function<void(FILE *)> &print) {
    char *buf = nullptr;
    size_t len = 0;
    // The stream allocates and grows the buffer itself. buf and len are dependable only after a
    // flush or close, so the close has to come before the string is built, and the buffer is then
    // ours to free. The print operation must leave the stream open.
    FILE *fp = open_memstream(&buf, &len);
    print(fp);
    fclose(fp);
    std::string s(buf, len);
    free(buf);
    return s;
}

// a at column 0, b from column col.
std::string two_columns(const std::string &a, size_t col, const std::string &b) {
    // a must be no longer than col. The subtraction is unsigned, so a longer text would wrap to a
    // huge count and the string constructor would throw.
    return a + std::string(col - a.size(), ' ') + b;
}

// line is a pattern, not a number: "[0-9]+" accepts any source line, while a literal such as "575"
// pins the line that the message has to report.
std::string fatal_re(const char *func, const std::string &line, const char *expr) {
    return qk_test::assert_re(kPath, func, line, expr, "none.");
}

// ---- records and nodes ----------------------------------------------------------------

TEST(StasRecord, LayoutIsTheHostRecord) {
    EXPECT_EQ(sizeof(stas_cmd_record_t), 208u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, bd_id), 0u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, gdma_id), 4u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, start_cycle), 16u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, cycle_count), 24u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, kind), 32u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, func), 48u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, size), 112u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, direction), 128u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, prec), 132u);
    EXPECT_EQ(offsetof(stas_cmd_record_t, dma_info), 140u);
}

TEST(StasNode, CopiesTheRecordAndIndexesItsIds) {
    stas_cmd_record_t r = dma(7, 9, 100, 25, "load", 2, {1, 2, 3, 4}, 1, 2);
    // A nonzero mark in the reserved bytes makes the memcmp below fail for a node that copies only
    // the named fields.
    r.reserved2[66] = 0x5a;
    sta_node n(&r);
    // The end cycle is inclusive: start 100 plus 25 cycles minus 1 gives 124.
    EXPECT_EQ(n.end_cycle, 124);
    EXPECT_EQ(memcmp(&n.rec, &r, sizeof(r)), 0);
    EXPECT_EQ(n[0], 7u);
    EXPECT_EQ(n[1], 9u);
    // Index 0 gives the tensor-engine id and 1 the DMA id. The values just outside on both sides
    // must end the process, not read a neighbouring field.
    for (int idx : {2, -1}) {
        EXPECT_EXIT(QK_DEATH(n[idx]), testing::ExitedWithCode(255),
                    fatal_re("operator[]", "575", "0"));
    }
}

TEST(StasVec, ShowsGetsAndResets) {
    sta_vec v;
    v.set_engine_id(ENGINE_GDMA);
    stas_cmd_record_t a = node(0, 1, 5, 10), b = node(2, 3, 20, 1);
    v.add_sta_node(&a);
    v.add_sta_node(&b);
    // Engine names are padded to 13 characters so that the rows of both engines line up. The ends
    // are inclusive: 5 + 10 - 1 = 14, and a one-cycle node at 20 also ends at 20.
    EXPECT_EQ(capture([&](FILE *fp) { v.show(fp); }),
              "ENGINE_GDMA  s:5|b:0|g:1|e:14->s:20|b:2|g:3|e:20\n");
    // The -1 presets show which slots get_value writes: start, the two ids and, in slot 4, the
    // end. Slot 3 is left as the caller had it.
    int64_t val[5] = {-1, -1, -1, -1, -1};
    v.get_value(1, val);
    EXPECT_EQ(val[0], 20);
    EXPECT_EQ(val[1], 2);
    EXPECT_EQ(val[2], 3);
    EXPECT_EQ(val[3], -1);
    EXPECT_EQ(val[4], 20);
    EXPECT_EXIT(QK_DEATH(v.get_value(2, val)), testing::ExitedWithCode(255),
                fatal_re("get_value", "[0-9]+", "idx >= 0 && idx < size()"));
    // A reset empties the list but keeps its storage, so a following run of similar length need
    // not allocate again. The engine id is not part of this check and is set anew below.
    size_t cap = v.nodes.capacity();
    v.reset();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.nodes.capacity(), cap);
    v.set_engine_id(ENGINE_BD);
    EXPECT_EQ(capture([&](FILE *fp) { v.show(fp); }), "ENGINE_BD    \n");
}

// ---- side-by-side views -------------------------------------------------------------------

TEST(StasMatrix, ShowAndShowColumn) {
    sta_matrix m = matrix({node(1, 0, 0, 10), node(2, 0, 10, 5)}, {node(0, 1, 3, 18)});
    EXPECT_EQ(capture([&](FILE *fp) { m.show(fp); }),
              "ENGINE_BD    s:0|b:1|g:0|e:9->s:10|b:2|g:0|e:14\n"
              "ENGINE_GDMA  s:3|b:0|g:1|e:20\n");
    // Widest node: "10", "2", "0", "14" = 6 digits; GDMA column at 6 + 48.
    const size_t col = 54;
    // The rows here pair nodes by position in their lists, not by time or dependency: the first
    // nodes of both engines share a row, and the second tensor-engine node stands alone without
    // trailing padding.
    EXPECT_EQ(capture([&](FILE *fp) { m.show_column(fp); }),
              two_columns("ENGINE_BD", col, "ENGINE_GDMA") + "\n" +
                  two_columns("s:0|b:1|g:0|e:9", col, "s:3|b:0|g:1|e:20") + "\n" +
                  "s:10|b:2|g:0|e:14\n");
    m.reset();
    EXPECT_EQ(m.vec[0].size() + m.vec[1].size(), 0);
}

const std::string kDetailHead =
    "--------------------------------------\n"
    "s: start time, b: bd_id, g: gdma_id, e: end time, t: cmd cost time, dr: direction, sz: "
    "memsize, bw: bandwidth\n"
    "--------------------------------------\n";

// Neither node waits for the other engine, since each names id 0 there, so both are printed on one
// row. The transfer has 256 elements and 1024 bytes. Over 20 cycles that is 51.2 bytes a cycle,
// which at 1e9 cycles a second and 2^30 bytes a unit prints as 47.68.
TEST(StasMatrix, DetailedReportWithOneDmaNode) {
    sta_matrix m =
        matrix({node(1, 0, 0, 10, "BD", "conv")},
               {dma(0, 1, 0, 20, "load", 0, {1, 1, 1, 256}, 2, 2)});
    // The -1 presets prove that the report clears the totals itself before it adds to them.
    // Otherwise the three unused directions would sum to -3 at the end.
    int64_t totals[4] = {-1, -1, -1, -1};
    std::string summary;
    std::string out = capture([&](FILE *fp) { m.show_column_detail(fp, totals, summary); });
    // Widest node: "0" "0" "1" "20" "19" + "GDMA" + "load" = 15; column 63.
    const size_t col = 63;
    EXPECT_EQ(out, kDetailHead + two_columns("ENGINE_BD", col, "ENGINE_GDMA") + "\n" +
                       two_columns("conv|BD|s:0|b:1|g:0|e:9|t:10", col,
                                   "load|GDMA|s:0|b:0|g:1|e:19|t:20|dr:0|sz:1024|bw:47.68") +
                       "\n");
    EXPECT_EQ(summary, "|dr[0] S2L:1024|dr[1] L2S:0|dr[2] S2S:0|dr[3] L2L:0");
    EXPECT_EQ(totals[0], 1024);
    EXPECT_EQ(totals[1] + totals[2] + totals[3], 0);
}

// A node's own-engine id is its sequence number, and the id of the other engine is the last
// command there that it waits for. The cycles agree with that order: 0 to 4, 5 to 7, then 8 to 11.
sta_matrix dependent_matrix() {
    // load (GDMA 1) -> conv (BD 1, waits for GDMA 1) -> store (GDMA 2, waits for BD 1).
    return matrix({node(1, 1, 5, 3, "BD", "conv")},
                  {dma(0, 1, 0, 5, "load", 0, {1, 1, 1, 256}, 2, 2),
                   dma(1, 2, 8, 4, "store", 1, {2, 1, 1, 64}, 0, 1)});
}

// Each node becomes ready only after the one before it is printed, so each gets a row of its own,
// with the tensor-engine column left blank for a transfer. The bandwidths follow from bytes per
// cycle: 1024 / 5 gives 190.73, and 256 / 4 gives 59.60.
TEST(StasMatrix, DetailedReportFollowsDependencies) {
    sta_matrix m = dependent_matrix();
    int64_t totals[4];
    std::string summary;
    std::string out = capture([&](FILE *fp) { m.show_column_detail(fp, totals, summary); });
    const size_t col = 63;  // widest: "8" "1" "2" "4" "11" + "GDMA" + "store" = 15
    EXPECT_EQ(out, kDetailHead + two_columns("ENGINE_BD", col, "ENGINE_GDMA") + "\n" +
                       std::string(col, ' ') +
                       "load|GDMA|s:0|b:0|g:1|e:4|t:5|dr:0|sz:1024|bw:190.73\n" +
                       "conv|BD|s:5|b:1|g:1|e:7|t:3\n" + std::string(col, ' ') +
                       "store|GDMA|s:8|b:1|g:2|e:11|t:4|dr:1|sz:256|bw:59.60\n");
    EXPECT_EQ(summary, "|dr[0] S2L:1024|dr[1] L2S:256|dr[2] S2S:0|dr[3] L2L:0");
}

TEST(StasMatrix, DetailedReportReadsTextsBoundedAndSkipsPlainNodes) {
    // A 16-byte kind without its NUL; a DMA kind without the information
    // flag; a flagged node whose kind does not name GDMA.
    stas_cmd_record_t full = node(1, 0, 0, 1, "BD_0123456789abc", "f");
    // Direction 9 would be refused if it were used. It passes here and in the next record because
    // a node counts as a transfer only when the flag is set and the kind names GDMA, and each of
    // the two lacks one of these.
    stas_cmd_record_t unflagged = dma(0, 1, 0, 1, "ld", 9, {1, 1, 1, 1}, 0, 0);
    unflagged.dma_info = 0;
    stas_cmd_record_t other = dma(0, 2, 1, 1, "ld", 9, {1, 1, 1, 1}, 0, 0);
    strcpy(other.kind, "SDMA");
    sta_matrix m = matrix({full}, {unflagged, other});
    int64_t totals[4];
    std::string summary;
    std::string out = capture([&](FILE *fp) { m.show_column_detail(fp, totals, summary); });
    // func follows kind directly in the record, so an unbounded read of this 16-character kind
    // would run on into the "f" of func. The two checks after it end in a newline to show that no
    // direction, size or bandwidth is appended to a plain node.
    EXPECT_NE(out.find("f|BD_0123456789abc|s:0|b:1|g:0|e:0|t:1"), std::string::npos);
    EXPECT_NE(out.find("ld|GDMA|s:0|b:0|g:1|e:0|t:1\n"), std::string::npos);
    EXPECT_NE(out.find("ld|SDMA|s:1|b:0|g:2|e:1|t:1\n"), std::string::npos);
    EXPECT_EQ(summary, "|dr[0] S2L:0|dr[1] L2S:0|dr[2] S2S:0|dr[3] L2L:0");
}

TEST(StasMatrix, RunSummaryAfterTheDetailedReport) {
    sta_matrix m = dependent_matrix();
    int64_t totals[4];
    std::string summary;
    std::string detail = capture([&](FILE *fp) { m.show_column_detail(fp, totals, summary); });
    std::string out = capture([&](FILE *fp) { qk::stas_report(fp, m, 2, 3, 1000); });
    // Worked through: 1280 bytes are 1.1920929e-6 units of 2^30, moved in 1000 cycles of 1 ns, so
    // 1.1920929 units a second. Divided by 64 and taken as a percentage, that is 1.86264515, which
    // the literal below checks independently of this formula.
    double usage = ((1024.0 + 256.0 + 2 * 0.0) / 1073741824.0) / (1000 / 1e9) / 64 * 100;
    char line[64];
    snprintf(line, sizeof(line), "DDR BW USAGE : %.8f%%\n", usage);
    EXPECT_EQ(std::string(line), "DDR BW USAGE : 1.86264515%\n");
    // The run summary must begin with exactly what show_column_detail prints alone, so the detail
    // text is captured first and reused as the prefix. The arguments 2 and 3 are printed as the
    // final command ids, and 1000 as the total cycles.
    EXPECT_EQ(out, detail +
                       "--------------------------------------\n"
                       "API_END total_cycle:1000|b:2|g:3\n"
                       "TCYC : 1000\n"
                       "GDMA SUMMARY : |dr[0] S2L:1024|dr[1] L2S:256|dr[2] S2S:0|dr[3] L2L:0\n" +
                       line + "#######################################\n\n\n");
}

// The matrix itself takes any direction and any ids, so these records get in and are refused only
// when the report uses them. The report must stop in a pass that prints nothing, because otherwise
// it would loop for ever on nodes that can never become ready.
TEST(StasMatrix, BadRecordsInTheDetailedReportAreRefused) {
    struct Case {
        std::vector<stas_cmd_record_t> bd, gdma;
        std::string re;
    };
    const Case cases[] = {
        // A direction that would index past the four totals.
        {{}, {dma(0, 1, 0, 1, "ld", 7, {1, 1, 1, 1}, 0, 0)},
         fatal_re("show_column_detail", "[0-9]+", "direction >= 0 && direction < 4")},
        {{}, {dma(0, 1, 0, 1, "ld", -1, {1, 1, 1, 1}, 0, 0)},
         fatal_re("show_column_detail", "[0-9]+", "direction >= 0 && direction < 4")},
        // Each engine waits for the other: no order exists.
        {{node(1, 1, 0, 1)}, {node(1, 1, 0, 1)},
         fatal_re("show_column_detail", "[0-9]+", "progressed")},
        // An own id of 0 never exceeds the last printed one.
        {{node(0, 0, 0, 1)}, {}, fatal_re("show_column_detail", "[0-9]+", "progressed")},
    };
    for (const Case &c : cases) {
        sta_matrix m = matrix(c.bd, c.gdma);
        int64_t totals[4];
        std::string summary;
        FILE *null_fp = fopen("/dev/null", "w");
        EXPECT_EXIT(QK_DEATH(m.show_column_detail(null_fp, totals, summary)),
                    testing::ExitedWithCode(255), c.re);
        fclose(null_fp);
    }
    // The engine, unlike the direction, is checked when a node is added, since it selects which of
    // the two lists receives it.
    sta_matrix m;
    stas_cmd_record_t r = node(1, 0, 0, 1);
    EXPECT_EXIT(QK_DEATH(m.add_sta_node(&r, 2)), testing::ExitedWithCode(255),
                fatal_re("add_sta_node", "[0-9]+", "engine == ENGINE_BD || engine == ENGINE_GDMA"));
}

// ---- two-engine timeline ------------------------------------------------------------------

const std::string kIdle(19, ' ');
// Idle, busy and done cells are all 19 characters wide, so they can be joined in any combination.
// The cell that starts a node, such as "     1   0   ", holds the two ids and is only 13 wide.
const std::string kBusy = "         |         ";
const std::string kDone = "        ---        ";
const std::string kRunHead =
    std::string("   ENGINE_BD       ") + "   ENGINE_GDMA     " + "                   \n";

// Each step prints three rows (state at the start, running, state at the end) and lasts as long as
// the shortest remaining command. With 10 and 4 cycles side by side, the first step takes 4 and
// ends the transfer. The second takes the other 6, and its first row shows the tensor engine as
// busy, because that command began in the step before.
TEST(StasTimeline, HardwareRuntimeSteps) {
    struct Case {
        const char *what;
        std::vector<stas_cmd_record_t> bd, gdma;
        std::string want;
    };
    const Case cases[] = {
        {"one BD node", {node(1, 0, 0, 10)}, {},
         "     1   0   " + kIdle + "\n" + kBusy + kIdle + "\n" + kDone + kIdle + "\n"},
        {"load, compute, store",
         {node(1, 1, 5, 3)},
         {node(0, 1, 0, 5), node(1, 2, 8, 4)},
         kIdle + "     0   1   \n" + kIdle + kBusy + "\n" + kIdle + kDone + "\n" +   //
             "     1   1   " + kIdle + "\n" + kBusy + kIdle + "\n" + kDone + kIdle + "\n" +
             kIdle + "     1   2   \n" + kIdle + kBusy + "\n" + kIdle + kDone + "\n"},
        {"both at once, the shorter ends first",
         {node(1, 0, 0, 10)},
         {node(0, 1, 0, 4)},
         "     1   0        0   1   \n" + kBusy + kBusy + "\n" + kBusy + kDone + "\n" +  //
             kBusy + kIdle + "\n" + kBusy + kIdle + "\n" + kDone + kIdle + "\n"},
        {"nothing registered", {}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sta_matrix m = matrix(c.bd, c.gdma);
        EXPECT_EQ(capture([&](FILE *fp) { m.hw_runtime_output(fp); }), kRunHead + c.want);
    }
}

// The last three cases probe the width of the cycle count. 2^32 + 5 becomes 5 when cut to int, so
// it passes the positive check and has to be caught by the limit on the step length. Exactly 2^30
// is already refused there. In the first case, substr(1) drops the leading character of the
// assertion pattern so that it can follow the progress line.
TEST(StasTimeline, HardwareRuntimeFailures) {
    struct Case {
        stas_cmd_record_t bd;
        std::string re;
    };
    const Case cases[] = {
        // Never ready: nothing is busy.
        {node(2, 0, 0, 10), "^engine_process 0 0\n" +
                                fatal_re("hw_runtime_output", "184", "some_eng_busy").substr(1)},
        {node(1, 0, 0, 0), fatal_re("hw_runtime_output", "173", "(int)cur_rem_cyc[id] > 0")},
        {node(1, 0, 0, -5), fatal_re("hw_runtime_output", "173", "(int)cur_rem_cyc[id] > 0")},
        {node(1, 0, 0, 1 << 30), fatal_re("hw_runtime_output", "191", "min_cyc < (1 << 30)")},
        {node(1, 0, 0, (1ll << 32) + 5),
         fatal_re("hw_runtime_output", "191", "min_cyc < (1 << 30)")},
    };
    for (const Case &c : cases) {
        sta_matrix m = matrix({c.bd}, {});
        FILE *null_fp = fopen("/dev/null", "w");
        EXPECT_EXIT(QK_DEATH(m.hw_runtime_output(null_fp)), testing::ExitedWithCode(255), c.re);
        fclose(null_fp);
    }
}

const std::string kTimelineHead = std::string("ENGINE_BD      ") + "ENGINE_GDMA    " +
                                  "               ";

// Reference: t = s, s + step, ... while t + step / 2 < e marks cell t / step,
// capped at the last cell.
std::string timeline_ref(const std::vector<std::pair<int64_t, int64_t>> (&lists)[2], int64_t t) {
    std::string out = kTimelineHead;
    size_t n = std::max(lists[0].size(), lists[1].size());
    // Without nodes there are no cells, and the division for the step below would be by zero.
    if (n == 0) return out;
    // There are as many cells as nodes in the longer list, and the total is spread over them. The
    // lower bound of 1 covers totals that are negative or smaller than the node count, where the
    // loop would otherwise never advance.
    int64_t step = std::max<int64_t>(t / (int64_t)n, 1);
    std::string cells[2] = {std::string(n, ' '), std::string(n, ' ')};
    // The half-step test rounds. With total 20 and two cells the step is 10: a node from 10 to 19
    // marks cell 1 because 15 < 19, while one from 5 to 7 marks nothing because 10 is not below 7.
    for (int i = 0; i < 2; i++)
        for (auto [s, e] : lists[i])
            for (int64_t c = s; c + step / 2 < e; c += step)
                cells[i][std::min<int64_t>(c / step, n - 1)] = '*';
    for (size_t j = 0; j < n; j++)
        out += std::string("      ") + cells[0][j] + "       " + "      " + cells[1][j] +
               "       \n";
    return out;
}

TEST(StasTimeline, VisualTimeline) {
    struct Case {
        const char *what;
        std::vector<std::pair<int64_t, int64_t>> lists[2];  // (start, end)
        int64_t total;
    };
    const Case cases[] = {
        {"two steps", {{{0, 9}, {10, 19}}, {{5, 7}}}, 20},
        {"long nodes run into the last cell", {{{0, 99}}, {{3, 50}, {60, 200}}}, 40},
        {"a total below the count steps by one", {{{0, 2}, {1, 3}, {2, 6}}, {{0, 1}}}, 1},
        {"a negative total steps by one", {{{0, 3}}, {}}, -8},
        {"empty lists print the header only", {{}, {}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<stas_cmd_record_t> recs[2];
        for (int i = 0; i < 2; i++)
            for (auto [s, e] : c.lists[i]) recs[i].push_back(node(1, 1, s, e - s + 1));
        // The case lists hold inclusive ends, so the count handed to the record is e - s + 1 and
        // the node's end cycle comes back as e. The ids are all 1 because this view places nodes
        // by their cycles.
        sta_matrix m = matrix(recs[0], recs[1]);
        EXPECT_EQ(capture([&](FILE *fp) { m.visual_timeline(fp, c.total); }),
                  timeline_ref(c.lists, c.total));
    }
    // Extreme cycles stay inside the cells and finish at once.
    sta_matrix m = matrix({node(1, 1, 0, INT64_MAX), node(1, 1, INT64_MIN, 10)},
                          {node(1, 1, INT64_MAX - 5, 3)});
    std::string out = capture([&](FILE *fp) { m.visual_timeline(fp, 4); });
    // The expected text is written out because timeline_ref cannot serve here: it would step by 2
    // up to nearly the largest 64-bit value, and a start at the smallest one would give it a
    // negative cell. The long node fills both tensor-engine cells, and the late transfer lands in
    // the last cell.
    EXPECT_EQ(out, kTimelineHead + "      *                     \n" +
                       "      *             *       \n");
}

// ---- names and small helpers ------------------------------------------------------------------

TEST(StasNames, ApiInfo) {
    struct Case {
        int id;
        const char *name;
    };
    const Case cases[] = {
        {3, "QK_API_ID_POOLING_PARALLEL"},
        {4, "QK_API_ID_ARITHMETIC"},
        {5, "QK_API_ID_SORT"},
        {6, "QK_API_ID_SCALE"},
        {7, "QK_API_ID_FC"},
        {8, "QK_API_ID_BATCH_MATMUL"},
        {10, "QK_API_ID_BNSCALE_FIX8B"},
        {11, "QK_API_ID_ELTWISE"},
        {12, "QK_API_ID_ELTWISE_FIX8B"},
        {16, "QK_API_ID_DEPTHWISE_NORMAL"},
        {19, "QK_API_ID_DEPTHWISE_NORMAL_FIX8B"},
        {20, "QK_API_ID_SOFTMAX"},
        {21, "QK_API_ID_FC_FIX8B"},
        {22, "QK_API_ID_SOFTMAX_TFLITE_FIX8B"},
        {23, "QK_API_ID_BATCH_MATMUL_FIX8B"},
        {24, "QK_API_ID_REDUCE"},
        {25, "QK_API_ID_BCBINARY_FIX8B"},
        {27, "QK_API_ID_CONST_BINARY_FIX8B"},
        {28, "QK_API_ID_REDUCE_FIX8B"},
        {29, "QK_API_ID_INDEX_SELECT"},
        {30, "QK_API_ID_ACTIVE"},
        {31, "QK_API_ID_TRANSPOSE"},
        {33, "QK_API_ID_UPSAMPLE"},
        {35, "QK_API_ID_REQUANT_INT"},
        {36, "QK_API_ID_REQUANT_FLOAT"},
        {60, "QK_API_ID_MASKED_SELECT"},
        {1, ""},
        {2, ""},
        {9, ""},
        {13, ""},
        {0, ""},
        {-1, ""},
        {87, ""},
        {986, ""},
    };
    for (const Case &c : cases) EXPECT_STREQ(api_info(c.id), c.name) << c.id;
}

// An engine is done when its position has reached or passed its node count, and both must be. The
// last case, 4 of 3, shows that overshooting still counts as done.
TEST(StasNames, AllEnginesDone) {
    struct Case {
        int cur[2], num[2];
        bool done;
    };
    const Case cases[] = {{{0, 0}, {0, 0}, true},  {{3, 2}, {3, 2}, true}, {{2, 2}, {3, 2}, false},
                          {{3, 1}, {3, 2}, false}, {{4, 2}, {3, 2}, true}};
    for (const Case &c : cases) EXPECT_EQ(is_all_engine_done(c.cur, c.num), c.done);
}

// The runtime is in nanoseconds: 2e9 operations in 4,000,000 ns, or 4 ms, are 5e11 a second,
// printed as 0.5T. The last argument of the memory line is an address, not a size: 0x100000000 is
// taken off it, which leaves 5 * 2^19 bytes, or 2.5 M. An id without a name leaves a gap in the
// START line.
TEST(StasLines, InfoFlopsAndMemory) {
    EXPECT_EQ(capture([](FILE *fp) { qk::stas_info_line(fp, 3); }),
              "#######################################\nAPI QK_API_ID_POOLING_PARALLEL  START\n");
    EXPECT_EQ(capture([](FILE *fp) { qk::stas_info_line(fp, 2); }),
              "#######################################\nAPI   START\n");
    EXPECT_EQ(capture([](FILE *fp) { qk::stas_flops_line(fp, 2000000000, 4000000); }),
              "flops: 2000000000, runtime: 4.000000ms, ComputationAbility: 0.500000T\n");
    EXPECT_EQ(capture([](FILE *fp) {
                  qk::stas_mem_line(fp, 1 << 20, 3 << 20, 0x100000000ull + (5 << 19));
              }),
              "data global mem: 1.00000 M, data allocated mem(global mem optimization): 3.00000 "
              "M,       total(coeff + data) allocated mem: 2.50000 M\n");
}

// ---- statistics path and entry points ----------------------------------------------------------

constexpr const char *kConfig = "compiler_profile_path.config";
// kConfig is a bare file name that is looked up in the current directory, which is why the fixture
// below changes directory before a path is resolved.
constexpr const char *kEnv = "STAS_GEN_LOG_PATH";

// Temporary working directories of this process, removed at exit too: a
// death-test child ends inside the test and never reaches TearDown.
std::vector<std::string> g_tmp_dirs;

// The file has to go first, since rmdir removes only an empty directory. Failures are ignored
// because many tests never write the file.
void remove_tmp_dir(const std::string &dir) {
    unlink((dir + "/" + kConfig).c_str());
    rmdir(dir.c_str());
}

void remove_all_tmp_dirs() {
    for (const std::string &d : g_tmp_dirs) remove_tmp_dir(d);
}

// Runs in a fresh temporary working directory without STAS_GEN_LOG_PATH; both
// are restored afterwards.
class StasPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static makes the registration happen once per process, however many tests run. It
        // comes after g_tmp_dirs was constructed, and exit work runs in reverse order, so the
        // handler still finds the list alive.
        static bool registered = atexit(remove_all_tmp_dirs) == 0;
        (void)registered;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd_ = cwd;
        char tmpl[] = "/tmp/qk_stas_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_dir_ = tmpl;
        // Recorded as soon as the directory exists, so it is removed at exit even if a later step
        // of the setup fails.
        g_tmp_dirs.push_back(tmp_dir_);
        ASSERT_EQ(chdir(tmp_dir_.c_str()), 0);
        // The value is copied into a string because the pointer from getenv need not survive the
        // unsetenv below. had_env_ keeps a variable that was set but empty apart from one that was
        // not set.
        if (const char *v = getenv(kEnv)) {
            had_env_ = true;
            old_env_ = v;
        }
        unsetenv(kEnv);
    }
    void TearDown() override {
        // Leave the directory before removing it, so that the process is not left standing in one
        // that no longer exists.
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        remove_tmp_dir(tmp_dir_);
        g_tmp_dirs.erase(std::find(g_tmp_dirs.begin(), g_tmp_dirs.end(), tmp_dir_));
        if (had_env_)
            setenv(kEnv, old_env_.c_str(), 1);
        else
            unsetenv(kEnv);
    }
    static void write_config(const std::string &text) {
        FILE *fp = fopen(kConfig, "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
    }

    std::string old_cwd_, tmp_dir_, old_env_;
    bool had_env_ = false;
};

// The first source present wins: the configuration file, then the variable, then the argument,
// with "./" for a null argument. The file's word and the argument get a "/" appended, but the
// variable is used as it stands, so "logs" gives "logscompiler_profile". The presence of the file
// decides, not its content: an empty one prints nothing, yields a bare file name, and still keeps
// the variable from being read.
TEST_F(StasPathTest, ResolvesConfigurationThenEnvironmentThenArgument) {
    struct Case {
        const char *config;  // file contents, or none
        const char *env;
        const char *arg;
        std::string printed, path;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "The dir path of compiler_profile is \"./\"\n",
         "./compiler_profile"},
        {nullptr, nullptr, "out/run", "The dir path of compiler_profile is \"out/run/\"\n",
         "out/run/compiler_profile"},
        {nullptr, nullptr, "", "The dir path of compiler_profile is \"/\"\n", "/compiler_profile"},
        {nullptr, "logs", "ignored", "The env variable(STAS_GEN_LOG_PATH) value is \"logs\"\n",
         "logscompiler_profile"},
        {nullptr, "logs/", nullptr, "The env variable(STAS_GEN_LOG_PATH) value is \"logs/\"\n",
         "logs/compiler_profile"},
        {"out", "logs", "ignored",
         "The pre-defined stas profile log path is \"out\" in compiler_profile_path.config\n",
         "out/compiler_profile"},
        {"  first second\n", nullptr, nullptr,
         "The pre-defined stas profile log path is \"first\" in compiler_profile_path.config\n",
         "first/compiler_profile"},
        {"", "logs", "ignored", "", "compiler_profile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The working directory is shared by all cases, so a file left by the previous one would
        // override the source under test.
        unlink(kConfig);
        if (c.config) write_config(c.config);
        if (c.env)
            setenv(kEnv, c.env, 1);
        else
            unsetenv(kEnv);
        testing::internal::CaptureStdout();
        qk_set_profile_path(c.arg);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(std::string(qk::stas_profile_path()), c.path);
    }
}

TEST_F(StasPathTest, LongDirectoriesAreRefused) {
    enum Source { kConfigWord, kEnvValue, kArgument };
    struct Case {
        Source source;
        size_t len;
        bool accepted;
    };
    // The limit is 2031 characters after the "/" that the configuration word
    // and the argument get.
    const Case cases[] = {
        {kConfigWord, 2030, true}, {kConfigWord, 2031, false}, {kConfigWord, 5000, false},
        {kEnvValue, 2031, true},   {kEnvValue, 2032, false},   {kArgument, 2030, true},
        {kArgument, 2031, false},  {kArgument, 100000, false},
    };
    // The accepted lengths meet the limit exactly: 2030 characters plus the "/", or 2031 from the
    // variable. With the 16 characters of "compiler_profile" each gives a path of 2047, or 2048
    // bytes with its terminator. The far longer inputs check that a directory is refused and not
    // silently cut to fit.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.len));
        std::string dir(c.len, 'd');
        unlink(kConfig);
        unsetenv(kEnv);
        if (c.source == kConfigWord) write_config(dir + "\n");
        if (c.source == kEnvValue) setenv(kEnv, dir.c_str(), 1);
        const char *arg = c.source == kArgument ? dir.c_str() : nullptr;
        if (c.accepted) {
            testing::internal::CaptureStdout();
            qk_set_profile_path(arg);
            testing::internal::GetCapturedStdout();
            std::string want = dir + (c.source == kEnvValue ? "" : "/") + "compiler_profile";
            EXPECT_EQ(std::string(qk::stas_profile_path()), want);
            EXPECT_EQ(want.size(), 2047u);
        } else {
            EXPECT_EXIT(QK_DEATH(qk_set_profile_path(arg)), testing::ExitedWithCode(255),
                        fatal_re("qk_set_profile_path", "[0-9]+", "strlen(dir_path) <= 2031"));
        }
    }
}

// Entry points on an initialised node.
class StasEntryTest : public StasPathTest {
protected:
    void SetUp() override {
        // The path fixture goes first so that anything resolved later sees the empty directory and
        // no variable. The reset after the node is up gives each test empty lists, and the
        // teardown undoes these steps in reverse.
        StasPathTest::SetUp();
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        qk_stas_reset();
    }
    void TearDown() override {
        qk_stas_reset();
        cmodel_deinit(0);
        StasPathTest::TearDown();
    }
};

TEST_F(StasEntryTest, InitResolvesThePathAndNodesAccumulate) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_stas_gen_init(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The dir path of compiler_profile is \"./\"\n");
    EXPECT_EQ(std::string(qk::stas_profile_path()), "./compiler_profile");

    stas_cmd_record_t a = node(1, 0, 0, 4), b = dma(0, 1, 0, 2, "ld", 3, {1, 1, 1, 8}, 0, 0);
    qk_stas_add_node(&a, ENGINE_BD);
    qk_stas_add_node(&b, ENGINE_GDMA);
    // The same record is added a second time on purpose: both copies are kept, as nodes are
    // appended without a check for repeated ids.
    qk_stas_add_node(&a, ENGINE_BD);
    // This is a reference to the live matrix, so the reset further down shows through it without
    // fetching it again.
    sta_matrix &m = qk::stas_cur_matrix();
    EXPECT_EQ(m.vec[0].engine_id, ENGINE_BD);
    EXPECT_EQ(m.vec[1].engine_id, ENGINE_GDMA);
    ASSERT_EQ(m.vec[0].size(), 2);
    ASSERT_EQ(m.vec[1].size(), 1);
    EXPECT_EQ(m.vec[1].nodes[0].end_cycle, 1);
    qk_stas_reset();
    EXPECT_EQ(m.vec[0].size() + m.vec[1].size(), 0);
}

TEST_F(StasEntryTest, ReportsStaySilentWithTheSwitchClear) {
    stas_cmd_record_t a = dma(1, 1, 0, 4, "ld", 0, {1, 1, 1, 8}, 0, 0);
    // A node is registered first, so the silence below comes from the switch and not from having
    // nothing to report.
    qk_stas_add_node(&a, ENGINE_GDMA);
    testing::internal::CaptureStdout();
    qk_stas_show(1, 2, 100);
    qk_stas_info_insert(3);
    qk_flops_show(1000, 10);
    qk_mem_show(1, 2, 0x100000010ull);
    qk_flops_dump();
    qk_stas_dump();
    qk_set_profile_dump();
    qk_stas_gen_deinit(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The refusals come before the node is consulted, so no node is needed.
TEST(StasEntry, BadRecordsAndIndicesAreRefused) {
    // The entry point refuses this record at once, whereas a matrix filled directly would accept
    // it and fail only in the detailed report. The cases hold references to these two records, so
    // both must outlive the loop.
    stas_cmd_record_t bad_dir = dma(0, 1, 0, 1, "ld", 7, {1, 1, 1, 1}, 0, 0);
    stas_cmd_record_t ok = node(1, 0, 0, 1);
    const char *engine_expr = "engine_type == ENGINE_BD || engine_type == ENGINE_GDMA";
    const char *chip_expr = "chip_idx >= 0 && chip_idx < MAX_NODECHIP_NUM";
    struct Case {
        std::function<void()> call;
        std::string re;
    };
    const Case cases[] = {
        {[&] { qk_stas_add_node(&bad_dir, ENGINE_GDMA); },
         fatal_re("qk_stas_add_node", "[0-9]+", "direction >= 0 && direction < 4")},
        {[&] { qk_stas_add_node(&ok, (ENGINE_TYPE)2); },
         fatal_re("qk_stas_add_node", "[0-9]+", engine_expr)},
        {[&] { qk_stas_add_node(&ok, (ENGINE_TYPE)-1); },
         fatal_re("qk_stas_add_node", "[0-9]+", engine_expr)},
        {[&] { qk_stas_add_node(nullptr, ENGINE_BD); },
         fatal_re("qk_stas_add_node", "[0-9]+", "record != NULL")},
        {[] { qk_stas_gen_init(1); }, fatal_re("qk_stas_gen_init", "[0-9]+", chip_expr)},
        {[] { qk_stas_gen_deinit(-1); }, fatal_re("qk_stas_gen_deinit", "[0-9]+", chip_expr)},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255), c.re);
}

TEST_F(StasEntryTest, DirectionOutOfRangeIsKeptWhereItIndexesNothing) {
    stas_cmd_record_t plain = dma(0, 1, 0, 1, "ld", 7, {1, 1, 1, 1}, 0, 0);
    // Clearing the flag is the only difference from the record refused in the test above. Without
    // it the direction never selects one of the four totals, so a value of 7 is kept as it is.
    plain.dma_info = 0;
    qk_stas_add_node(&plain, ENGINE_GDMA);
    EXPECT_EQ(qk::stas_cur_matrix().vec[1].size(), 1);
}

}  // namespace

}  // namespace qet9k_cmodel_qk_stas_vec_test
