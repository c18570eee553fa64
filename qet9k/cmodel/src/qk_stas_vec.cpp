// Run statistics: registered command nodes of the BD and GDMA engines, the
// reports over them, the two-engine timeline and the statistics path.
#include "qk_stas_vec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cmodel_memory.h"
#include "qk_api_id.h"
#include "qk_fatal.h"

// Collects the commands issued to two engines, BD and GDMA, in one matrix per node and turns them
// into text reports. Records enter through qk_stas_add_node and stay in issue order until
// qk_stas_reset. The matrix methods replay the two lists side by side, using the id pair in each
// record to decide which command had to wait for the other engine. The report entry points write
// to the current node's stream, and only while profile_dump is set and that stream exists;
// recording depends on neither. A separate part works out where the profile file lives.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/qk_stas_vec";

namespace {

constexpr const char *kDashes = "--------------------------------------\n";
constexpr const char *kHashes = "#######################################\n";
constexpr const char *kLegend =
    "s: start time, b: bd_id, g: gdma_id, e: end time, t: cmd cost time, dr: direction, "
    "sz: memsize, bw: bandwidth\n";
// Indexed by a record's direction value, so the order is fixed: stas_report relies on the same
// positions when it adds up the DDR traffic.
constexpr const char *kDirNames[STAS_DMA_DIR_NUM] = {"S2L", "L2S", "S2S", "L2L"};
constexpr const char *kConfigName = "compiler_profile_path.config";
constexpr const char *kProfileName = "compiler_profile";
// Must equal the array size of func and kind in the record, because text_of accepts only arrays of
// exactly this length.
constexpr size_t kTextLen = 16;

// One statistics matrix and stream per node, the dump switch and the path.
sta_matrix g_matrix[MAX_NODECHIP_NUM];
// Null means the node has no open stream, and the report entry points then write nothing.
FILE *g_stream[MAX_NODECHIP_NUM];
// One switch for all nodes, not one per node.
uint8_t profile_dump = 0;
char g_profile_path[STAS_PATH_LEN];

// ---- record fields ---------------------------------------------------------------

std::string_view text_of(const char (&t)[kTextLen]) { return {t, strnlen(t, kTextLen)}; }

// The arithmetic runs unsigned because signed overflow is undefined: a nonsense cycle count wraps
// instead.
int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
int64_t wrap_sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }

// e + 1 - s: the cycles the command took.
int64_t cost_of(const sta_node &n) { return wrap_add(wrap_sub(n.end_cycle, n.rec.start_cycle), 1); }

// Both conditions are needed before the DMA fields are used. The search is bounded by text_of, so
// a kind that fills its array without a terminator is not read past its end.
bool is_dma_entry(const stas_cmd_record_t &r) {
    return r.dma_info != 0 && text_of(r.kind).find("GDMA") != std::string_view::npos;
}

bool direction_ok(int32_t direction) { return direction >= 0 && direction < STAS_DMA_DIR_NUM; }

// With no buffer snprintf only returns the length it would have written; a minus sign counts too,
// so -12 gives 3.
int digits(long long v) { return snprintf(nullptr, 0, "%lld", v); }

// Bytes of a DMA entry: the wider element of its two PRECs times the sizes.
int32_t dma_bytes(const stas_cmd_record_t &r) {
    // Multiplied unsigned so that an oversized product wraps. Element widths of 2 and 4 with sizes
    // whose product is 64 give 4 * 64 = 256 bytes.
    uint32_t b = (uint32_t)std::max(get_bytesize(r.prec[0]), get_bytesize(r.prec[1]));
    for (int32_t s : r.size) b *= (uint32_t)s;
    return (int32_t)b;
}

// ---- side-by-side rows -------------------------------------------------------------

// Puts text at column col of a row; a text that would overlap the one before
// it moves one blank past it.
void put_at(std::string &line, size_t col, std::string_view text) {
    // A row of 10 characters and col 8 or 10 puts the text at 11, so two texts are never glued
    // together. An empty row takes col as it is, which lets the right engine print alone in its
    // own column.
    if (!line.empty() && line.size() >= col) col = line.size() + 1;
    line.resize(col, ' ');
    line.append(text);
}

void print_line(FILE *fp, const std::string &line) {
    fwrite(line.data(), 1, line.size(), fp);
    fputc('\n', fp);
}

void print_header(FILE *fp, size_t gdma_col) {
    std::string line;
    put_at(line, 0, "ENGINE_BD");
    put_at(line, gdma_col, "ENGINE_GDMA");
    print_line(fp, line);
}

std::string node_brief(const sta_node &n) {
    // Four numbers of at most 20 characters and 11 characters of labels make 91, so the text is
    // not cut.
    char buf[128];
    snprintf(buf, sizeof(buf), "s:%lld|b:%lld|g:%lld|e:%lld", (long long)n.rec.start_cycle,
             (long long)n.rec.bd_id, (long long)n.rec.gdma_id, (long long)n.end_cycle);
    return buf;
}

// The detailed row text of one node; a DMA entry adds its direction, bytes
// and bandwidth and counts its bytes in the direction's total.
std::string node_detail(const sta_node &n, int64_t dir_bytes[STAS_DMA_DIR_NUM]) {
    std::string_view func = text_of(n.rec.func), kind = text_of(n.rec.kind);
    char buf[512];
    // The names are printed with an explicit length because they may lack a terminator. Two names
    // of up to 16 characters and five numbers stay well below 512, so len is a valid offset for
    // the DMA part appended below.
    int len = snprintf(buf, sizeof(buf), "%.*s|%.*s|s:%lld|b:%lld|g:%lld|e:%lld|t:%lld",
                       (int)func.size(), func.data(), (int)kind.size(), kind.data(),
                       (long long)n.rec.start_cycle, (long long)n.rec.bd_id,
                       (long long)n.rec.gdma_id, (long long)n.end_cycle, (long long)cost_of(n));
    if (is_dma_entry(n.rec)) {
        int32_t dir = n.rec.direction;
        // dir indexes dir_bytes. qk_stas_add_node checks it as well, but a node added directly
        // through sta_matrix has not passed that check.
        QK_ASSERT_AT(direction_ok(dir), "show_column_detail", __LINE__,
                     "direction >= 0 && direction < 4", "none.");
        int32_t bytes = dma_bytes(n.rec);
        // Bytes per cycle scaled to GiB per second, with one cycle taken as one nanosecond: 1024
        // bytes in 10 cycles print as 95.37. The division is in floating point, so a cost of 0
        // does not trap.
        float bw = (float)((double)(float)bytes * (1e9 / 1073741824.0) / (double)(float)cost_of(n));
        snprintf(buf + len, sizeof(buf) - len, "|dr:%d|sz:%d|bw:%.2f", dir, bytes, (double)bw);
        dir_bytes[dir] = wrap_add(dir_bytes[dir], bytes);
    }
    return buf;
}

// ---- statistics path ------------------------------------------------------------------

// A directory longer than the buffers allow is refused.
void check_dir_len(size_t len) {
    // The limit leaves room for the file name: 2031 characters plus the 16 of compiler_profile
    // make 2047, and the terminator comes on top.
    QK_ASSERT_AT(len <= STAS_DIR_MAX_LEN, "qk_set_profile_path", __LINE__,
                 "strlen(dir_path) <= 2031", "none.");
}

void check_chip(int chip_idx, const char *func) {
    QK_ASSERT_AT(chip_idx >= 0 && chip_idx < MAX_NODECHIP_NUM, func, __LINE__,
                 "chip_idx >= 0 && chip_idx < MAX_NODECHIP_NUM", "none.");
}

}  // namespace

// ---- sta_node, sta_vec ---------------------------------------------------------------

sta_node::sta_node(const stas_cmd_record_t *record) {
    memcpy(&rec, record, sizeof(rec));
    // The end cycle is inclusive: start 100 with a count of 20 ends at 119, and cost_of gives 20
    // back. A count of 0 ends one cycle before the start.
    end_cycle = wrap_sub(wrap_add(rec.start_cycle, rec.cycle_count), 1);
}

// The index is an engine number, so n[i] on a node from list i is its own id and n[1 - i] is the
// id it recorded for the other engine. The replay loops below depend on this.
uint32_t sta_node::operator[](int idx) const {
    if (idx == 0) return rec.bd_id;
    if (idx == 1) return rec.gdma_id;
    QK_ASSERT_AT(false, "operator[]", 575, "0", "none.");
}

void sta_vec::set_engine_id(int id) { engine_id = id; }

void sta_vec::add_sta_node(const stas_cmd_record_t *record) { nodes.emplace_back(record); }

void sta_vec::reset() { nodes.clear(); }

void sta_vec::get_value(int idx, int64_t *val) const {
    // val needs room for five entries; entry 3 is left untouched.
    QK_ASSERT_AT(idx >= 0 && idx < size(), "get_value", __LINE__, "idx >= 0 && idx < size()",
                 "none.");
    const sta_node &n = nodes[idx];
    val[0] = n.rec.start_cycle;
    val[1] = n.rec.bd_id;
    val[2] = n.rec.gdma_id;
    val[4] = n.end_cycle;
}

void sta_vec::show(FILE *fp) const {
    fputs(engine_id == ENGINE_BD ? "ENGINE_BD    " : "ENGINE_GDMA  ", fp);
    for (size_t i = 0; i < nodes.size(); i++) {
        if (i) fputs("->", fp);
        fputs(node_brief(nodes[i]).c_str(), fp);
    }
    fputc('\n', fp);
}

// ---- sta_matrix ------------------------------------------------------------------------

sta_matrix::sta_matrix() {
    // Position 0 is BD and position 1 is GDMA throughout: add_sta_node indexes vec by the engine
    // value, and node ids are picked by the same index.
    vec[0].set_engine_id(ENGINE_BD);
    vec[1].set_engine_id(ENGINE_GDMA);
}

void sta_matrix::add_sta_node(const stas_cmd_record_t *record, int engine) {
    QK_ASSERT_AT(engine == ENGINE_BD || engine == ENGINE_GDMA, "add_sta_node", __LINE__,
                 "engine == ENGINE_BD || engine == ENGINE_GDMA", "none.");
    vec[engine].add_sta_node(record);
}

void sta_matrix::reset() {
    vec[0].reset();
    vec[1].reset();
}

void sta_matrix::show(FILE *fp) const {
    vec[0].show(fp);
    vec[1].show(fp);
}

void sta_matrix::show_column(FILE *fp) const {
    // The width counts digits only, over both lists; the labels are covered by the constant in the
    // column formula.
    size_t width = 0;
    for (const sta_vec &v : vec)
        for (const sta_node &n : v.nodes)
            width = std::max<size_t>(width, digits(n.rec.start_cycle) + digits(n.rec.bd_id) +
                                                digits(n.rec.gdma_id) + digits(n.end_cycle));
    // This equals width + 48: a widest node of 20 digits puts the GDMA column at 68, clear of the
    // 11 label characters in the left text.
    size_t col = (2 * width + 96) / 2;
    print_header(fp, col);
    size_t rows = std::max(vec[0].nodes.size(), vec[1].nodes.size());
    for (size_t i = 0; i < rows; i++) {
        std::string line;
        if (i < vec[0].nodes.size()) put_at(line, 0, node_brief(vec[0].nodes[i]));
        if (i < vec[1].nodes.size()) put_at(line, col, node_brief(vec[1].nodes[i]));
        print_line(fp, line);
    }
}

// Replays both lists into rows, where commands that need not wait for each other share a row. A
// node waits while the id it recorded for the other engine is at or beyond that engine's next
// unprinted id. With BD node (b 1, g 0) and GDMA node (b 1, g 1), BD prints first and GDMA on the
// next row; with GDMA node (b 0, g 1) both share one row. dir_bytes is cleared here and filled
// along the way, and summary is built from it at the end.
void sta_matrix::show_column_detail(FILE *fp, int64_t dir_bytes[STAS_DMA_DIR_NUM],
                                    std::string &summary) const {
    size_t width = 0;
    for (const sta_vec &v : vec)
        for (const sta_node &n : v.nodes)
            width = std::max<size_t>(
                width, digits(n.rec.start_cycle) + digits(n.rec.bd_id) + digits(n.rec.gdma_id) +
                           digits(cost_of(n)) + digits(n.end_cycle) + text_of(n.rec.kind).size() +
                           text_of(n.rec.func).size());
    size_t col = (2 * width + 96) / 2;
    fputs(kDashes, fp);
    fputs(kLegend, fp);
    fputs(kDashes, fp);
    print_header(fp, col);
    for (int d = 0; d < STAS_DMA_DIR_NUM; d++) dir_bytes[d] = 0;

    size_t cur[STAS_ENGINE_NUM] = {0, 0};
    size_t num[STAS_ENGINE_NUM] = {vec[0].nodes.size(), vec[1].nodes.size()};
    // The last own id printed per engine. Ids must rise above it; one that does not marks the
    // start of a new id sequence.
    int64_t last[STAS_ENGINE_NUM] = {0, 0};
    // A blocked engine has reached a new id sequence and holds there until the other engine has
    // also reached one or run out of nodes.
    bool blocked[STAS_ENGINE_NUM] = {false, false};
    auto has_next = [&](int i) { return cur[i] < num[i]; };
    // The own id of the engine's next node: BD id in the BD list, GDMA id in the GDMA list.
    auto next_own = [&](int i) { return (int64_t)vec[i].nodes[cur[i]][i]; };

    while (has_next(0) || has_next(1)) {
        // Kept for the progress test at the end of the pass. An id falling from 5 to 1 changes
        // last from 5 to 0 and counts as progress, while an own id of 0 can be blocked and
        // released within one pass with nothing changed.
        const int64_t last_before[2] = {last[0], last[1]};
        const bool blocked_before[2] = {blocked[0], blocked[1]};
        bool ready[STAS_ENGINE_NUM] = {false, false};
        for (int i = 0; i < STAS_ENGINE_NUM; i++) {
            if (blocked[i] || !has_next(i)) continue;
            const sta_node &n = vec[i].nodes[cur[i]];
            if ((int64_t)n[i] > last[i]) {
                int o = 1 - i;
                // A blocked or finished engine is not waited for: the ids of its next sequence
                // cannot be compared with those of the current one.
                bool waits = !blocked[o] && has_next(o) && (int64_t)n[o] >= next_own(o);
                ready[i] = !waits;
            } else {
                blocked[i] = true;
                // Lets the same node pass the test above once the block is lifted, as long as its
                // id is at least 1.
                last[i] = 0;
            }
        }
        bool all_blocked = (blocked[0] || !has_next(0)) && (blocked[1] || !has_next(1));
        if (all_blocked) {
            // Both engines enter the new sequence together; nothing is printed in this pass.
            blocked[0] = blocked[1] = false;
        } else {
            std::string line;
            // Runs after both engines were judged, so that advancing cur for BD cannot change the
            // decision for GDMA in the same row.
            for (int i = 0; i < STAS_ENGINE_NUM; i++) {
                if (!ready[i]) continue;
                const sta_node &n = vec[i].nodes[cur[i]];
                put_at(line, i == 0 ? 0 : col, node_detail(n, dir_bytes));
                last[i] = n[i];
                cur[i]++;
            }
            print_line(fp, line);
        }
        // Records whose ids can never be ordered would repeat the same pass
        // forever; such a registration is refused.
        bool progressed = ready[0] || ready[1] || blocked[0] != blocked_before[0] ||
                          blocked[1] != blocked_before[1] || last[0] != last_before[0] ||
                          last[1] != last_before[1];
        QK_ASSERT_AT(progressed, "show_column_detail", __LINE__, "progressed", "none.");
    }

    summary.clear();
    for (int d = 0; d < STAS_DMA_DIR_NUM; d++) {
        char buf[64];
        snprintf(buf, sizeof(buf), "|dr[%d] %s:%lld", d, kDirNames[d], (long long)dir_bytes[d]);
        summary += buf;
    }
}

void sta_matrix::visual_timeline(FILE *fp, int64_t total_cycles) const {
    fputs("ENGINE_BD      ", fp);
    fputs("ENGINE_GDMA    ", fp);
    fputs("               ", fp);
    size_t n = std::max(vec[0].nodes.size(), vec[1].nodes.size());
    if (n == 0) return;
    // One row stands for step cycles, and there are as many rows as the longer list has nodes. The
    // minimum of 1 keeps the divisions below valid when total_cycles is smaller than n.
    int64_t step = total_cycles / (int64_t)n;
    if (step < 1) step = 1;

    std::vector<char> cells[STAS_ENGINE_NUM];
    for (int i = 0; i < STAS_ENGINE_NUM; i++) {
        cells[i].assign(n, ' ');
        for (const sta_node &nd : vec[i].nodes) {
            // t = s, s + step, ... while t + step / 2 < e marks cell t / step
            // onward (capped at the last cell; cells before 0 do not exist).
            __int128 s = nd.rec.start_cycle, e = nd.end_cycle;
            // With step 10, a node from 12 to 31 has first = 17 and count = (31 - 17 + 9) / 10 =
            // 2, so cells 1 and 2 are marked. A node that lasts no longer than half a step gets no
            // mark. The 128-bit type keeps extreme cycle values from overflowing.
            __int128 first = s + step / 2;
            if (first >= e) continue;
            __int128 count = (e - first + step - 1) / step;
            __int128 j0 = s / step, j1 = j0 + count - 1;
            if (j1 < 0) continue;
            __int128 last_cell = (__int128)n - 1;
            __int128 lo = std::max<__int128>(j0, 0), hi = std::min(j1, last_cell);
            // Reached only when the node starts beyond the last row; it is then shown in the last
            // one.
            if (lo > hi) lo = hi = last_cell;
            for (__int128 j = lo; j <= hi; j++) cells[i][(size_t)j] = '*';
        }
    }
    for (size_t j = 0; j < n; j++) {
        fprintf(fp, "      %c       ", cells[0][j]);
        fprintf(fp, "      %c       ", cells[1][j]);
        fputc('\n', fp);
    }
}

// Simulates both engines from event to event. Each pass starts what can start, advances time by
// the shortest remaining cost and retires the commands that reach zero. With costs 30 and 50 the
// first pass advances 30, and the second command goes on with 20 left. Every pass prints three
// lines: ids of started commands, running bars, and end marks.
void sta_matrix::hw_runtime_output(FILE *fp) const {
    fputs("   ENGINE_BD       ", fp);
    fputs("   ENGINE_GDMA     ", fp);
    fputs("                   \n", fp);
    constexpr const char *kIdle = "                   ";
    constexpr const char *kBusy = "         |         ";
    constexpr const char *kDone = "        ---        ";

    // The index of the next node is also the number of commands the engine has finished, which is
    // what the ids are compared with.
    int64_t cur_idx[STAS_ENGINE_NUM] = {0, 0};
    const int64_t num[STAS_ENGINE_NUM] = {vec[0].size(), vec[1].size()};
    // Unsigned, as the engines count: a nonsense cost cannot overflow.
    uint64_t cur_rem_cyc[STAS_ENGINE_NUM] = {0, 0};
    bool busy[STAS_ENGINE_NUM] = {false, false};
    bool started[STAS_ENGINE_NUM] = {false, false};

    while (cur_idx[0] < num[0] || cur_idx[1] < num[1]) {
        bool some_eng_busy = false;
        for (int id = 0; id < STAS_ENGINE_NUM; id++) {
            started[id] = false;
            if (cur_idx[id] >= num[id]) {
                busy[id] = false;
                continue;
            }
            const sta_node &n = vec[id].nodes[cur_idx[id]];
            int o = 1 - id;
            // Own ids must run 1, 2, 3 without a restart. A BD node with b 2 and g 1 starts once
            // BD has finished one command and GDMA at least one.
            bool ready = (int64_t)n[id] == cur_idx[id] + 1 && cur_idx[o] >= (int64_t)n[o];
            if (ready && !busy[id]) {
                // Holds because a command is retired only when its remaining cycles have been
                // reduced to exactly zero.
                QK_ASSERT_AT(cur_rem_cyc[id] == 0, "hw_runtime_output", 160,
                             "cur_rem_cyc[id] == 0", "none.");
                cur_rem_cyc[id] = (uint64_t)cost_of(n);
                busy[id] = started[id] = true;
            }
            if (busy[id]) {
                // Refuses a cost of zero, and one whose low 32 bits read as negative.
                QK_ASSERT_AT((int32_t)cur_rem_cyc[id] > 0, "hw_runtime_output", 173,
                             "(int)cur_rem_cyc[id] > 0", "none.");
                some_eng_busy = true;
            }
        }
        // Nodes remain but none can start, for example when each engine waits for the other. The
        // finished counts go to stdout before the assert stops the run.
        if (!some_eng_busy) {
            printf("engine_process %d %d\n", (int)cur_idx[0], (int)cur_idx[1]);
            QK_ASSERT_AT(some_eng_busy, "hw_runtime_output", 184, "some_eng_busy", "none.");
        }
        // At least one engine is busy here, so the minimum is a real cost and each pass retires at
        // least one command; this is what ends the loop.
        uint64_t min_cyc = UINT64_MAX;
        for (int id = 0; id < STAS_ENGINE_NUM; id++)
            if (busy[id]) min_cyc = std::min(min_cyc, cur_rem_cyc[id]);
        QK_ASSERT_AT(min_cyc < (1 << 30), "hw_runtime_output", 191, "min_cyc < (1 << 30)",
                     "none.");

        for (int id = 0; id < STAS_ENGINE_NUM; id++) {
            if (started[id]) {
                const sta_node &n = vec[id].nodes[cur_idx[id]];
                fprintf(fp, "   %3d %3d   ", (int)n[0], (int)n[1]);
            } else {
                fputs(busy[id] ? kBusy : kIdle, fp);
            }
        }
        fputc('\n', fp);
        for (int id = 0; id < STAS_ENGINE_NUM; id++) fputs(busy[id] ? kBusy : kIdle, fp);
        fputc('\n', fp);
        for (int id = 0; id < STAS_ENGINE_NUM; id++) {
            if (!busy[id]) {
                fputs(kIdle, fp);
                continue;
            }
            bool done = cur_rem_cyc[id] == min_cyc;
            fputs(done ? kDone : kBusy, fp);
            cur_rem_cyc[id] -= min_cyc;
            if (done) {
                busy[id] = false;
                cur_idx[id]++;
            }
        }
        fputc('\n', fp);
    }
}

// ---- report texts ------------------------------------------------------------------------

namespace qk {

void stas_report(FILE *fp, const sta_matrix &m, int bd_value, int gdma_value,
                 int64_t total_cycles) {
    int64_t totals[STAS_DMA_DIR_NUM];
    std::string summary;
    // Must come first: it fills both totals and summary, which the lines below print.
    m.show_column_detail(fp, totals, summary);
    fputs(kDashes, fp);
    fputs("API_END ", fp);
    fputs("total_cycle:", fp);
    fprintf(fp, "%lld", (long long)total_cycles);
    fputs("|b:", fp);
    fprintf(fp, "%d", bd_value);
    fputs("|g:", fp);
    fprintf(fp, "%d", gdma_value);
    fputc('\n', fp);
    fprintf(fp, "TCYC : %lld\n", (long long)total_cycles);
    fprintf(fp, "GDMA SUMMARY : %s\n", summary.c_str());
    // S2L and L2S count once, S2S twice, and L2L not at all.
    double ddr_bytes = (double)totals[0] + (double)totals[1] + 2.0 * (double)totals[2];
    // Percentage of 64 GiB per second, with a cycle taken as one nanosecond: 32 GiB in 1e9 cycles
    // gives 50.
    double usage = (ddr_bytes / 1073741824.0) / ((double)total_cycles / 1e9) / 64 * 100;
    fprintf(fp, "DDR BW USAGE : %.8f%%\n", usage);
    fputs(kHashes, fp);
    fputs("\n\n", fp);
}

void stas_info_line(FILE *fp, int api_id) {
    fputs(kHashes, fp);
    fprintf(fp, "API %s ", api_info(api_id));
    fputs(" START\n", fp);
}

void stas_flops_line(FILE *fp, long long flops, long long runtime_ns) {
    float ms = (float)runtime_ns / 1000000.0f;
    // Operations per millisecond times 1e-9 is tera-operations per second: 2e9 operations in
    // 1000000 ns, which is 1 ms, give 2T.
    float ability = (float)((float)flops / ms * 1e-9);
    fprintf(fp, "flops: %lld, runtime: %fms, ComputationAbility: %fT\n", flops, (double)ms,
            (double)ability);
}

void stas_mem_line(FILE *fp, uint64_t data_global_bytes, uint64_t data_alloc_bytes,
                   uint64_t end_addr) {
    const double mib = 1048576.0;
    // end_addr is an address, not a size, so the start of global memory is taken off before
    // scaling to MiB.
    fprintf(fp,
            "data global mem: %6.5f M, data allocated mem(global mem optimization): %6.5f M,"
            "       total(coeff + data) allocated mem: %6.5f M\n",
            (double)data_global_bytes / mib, (double)data_alloc_bytes / mib,
            (double)(end_addr - GLOBAL_MEM_START_ADDR) / mib);
}

const char *stas_profile_path() { return g_profile_path; }

// The node is looked up on each call, so the result follows whichever node is current at that
// moment.
sta_matrix &stas_cur_matrix() { return g_matrix[get_cur_nodechip_idx()]; }

}  // namespace qk

// ---- entry points ------------------------------------------------------------------------

int qk_stas_gen_init(int chip_idx) {
    check_chip(chip_idx, "qk_stas_gen_init");
    // With a null directory the path comes from the config file, the environment or the default.
    // Nodes registered earlier are kept; only qk_stas_reset drops them.
    qk_set_profile_path(nullptr);
    g_stream[chip_idx] = nullptr;
    sta_matrix &m = qk::stas_cur_matrix();
    m.vec[0].set_engine_id(ENGINE_BD);
    m.vec[1].set_engine_id(ENGINE_GDMA);
    return 1;
}

void qk_stas_gen_deinit(int chip_idx) {
    check_chip(chip_idx, "qk_stas_gen_deinit");
    if (!profile_dump) return;
    if (g_stream[chip_idx]) fclose(g_stream[chip_idx]);
    g_stream[chip_idx] = nullptr;
    profile_dump = 0;
}

void qk_stas_add_node(const stas_cmd_record_t *record, ENGINE_TYPE engine_type) {
    // The null test has to precede the direction test, which reads the record. Checking the
    // direction here refuses a bad record when it is registered instead of later, in the middle of
    // a report.
    QK_ASSERT_AT(record != nullptr, "qk_stas_add_node", __LINE__, "record != NULL", "none.");
    QK_ASSERT_AT(engine_type == ENGINE_BD || engine_type == ENGINE_GDMA, "qk_stas_add_node",
                 __LINE__, "engine_type == ENGINE_BD || engine_type == ENGINE_GDMA", "none.");
    QK_ASSERT_AT(!is_dma_entry(*record) || direction_ok(record->direction), "qk_stas_add_node",
                 __LINE__, "direction >= 0 && direction < 4", "none.");
    qk::stas_cur_matrix().add_sta_node(record, engine_type);
}

void qk_stas_reset(void) { qk::stas_cur_matrix().reset(); }

void qk_stas_info_insert(int api_id) {
    if (!profile_dump || api_id == 1) return;
    FILE *fp = g_stream[get_cur_nodechip_idx()];
    if (fp) qk::stas_info_line(fp, api_id);
}

void qk_stas_show(int bd_value, int gdma_value, long long total_cycles) {
    if (!profile_dump || (bd_value == 0 && gdma_value == 0)) return;
    int idx = get_cur_nodechip_idx();
    if (g_stream[idx]) qk::stas_report(g_stream[idx], g_matrix[idx], bd_value, gdma_value,
                                       total_cycles);
}

void qk_flops_show(long long flops, long long runtime_ns) {
    if (!profile_dump) return;
    FILE *fp = g_stream[get_cur_nodechip_idx()];
    if (!fp) return;
    qk::stas_flops_line(fp, flops, runtime_ns);
    // Pushes out everything buffered on the stream so far, not just this line.
    fflush(fp);
}

void qk_mem_show(uint64_t data_global_bytes, uint64_t data_alloc_bytes, uint64_t end_addr) {
    if (!profile_dump) return;
    FILE *fp = g_stream[get_cur_nodechip_idx()];
    if (fp) qk::stas_mem_line(fp, data_global_bytes, data_alloc_bytes, end_addr);
}

void qk_flops_dump(void) {}

void qk_stas_dump(void) {}

void qk_set_profile_dump(void) { profile_dump = 0; }

// The first source found wins: the config file in the working directory, then the environment
// variable, then dir, then "./". A config file that exists but holds no word still wins, and the
// path is then the bare file name.
void qk_set_profile_path(const char *dir) {
    // Zero filled, so the copies below need no terminator of their own.
    char dir_path[STAS_PATH_LEN] = {0};
    if (FILE *cfg = fopen(kConfigName, "r")) {
        char word[STAS_PATH_LEN];
        if (fscanf(cfg, "%2047s\n", word) == 1) {
            size_t len = strlen(word);
            // The extra one is the slash appended below.
            check_dir_len(len + 1);
            printf("The pre-defined stas profile log path is \"%s\" in %s\n", word, kConfigName);
            memcpy(dir_path, word, len);
            dir_path[len] = '/';
        }
        fclose(cfg);
    } else if (const char *env = getenv("STAS_GEN_LOG_PATH")) {
        // Measuring stops one past the limit, enough to detect an overlong value. The value is
        // used as it stands, with no slash added, so "out/" gives "out/compiler_profile".
        size_t len = strnlen(env, STAS_DIR_MAX_LEN + 1);
        check_dir_len(len);
        printf("The env variable(STAS_GEN_LOG_PATH) value is \"%s\"\n", env);
        memcpy(dir_path, env, len);
    } else {
        if (dir) {
            size_t len = strnlen(dir, STAS_DIR_MAX_LEN + 1);
            check_dir_len(len + 1);
            memcpy(dir_path, dir, len);
            dir_path[len] = '/';
        } else {
            strcpy(dir_path, "./");
        }
        printf("The dir path of %s is \"%s\"\n", kProfileName, dir_path);
    }
    // The directory was bounded above, so the name always fits.
    int n = snprintf(g_profile_path, sizeof(g_profile_path), "%s%s", dir_path, kProfileName);
    QK_ASSERT_AT(n > 0 && (size_t)n < sizeof(g_profile_path), "qk_set_profile_path", __LINE__,
                 "n < sizeof(g_profile_path)", "none.");
}

// An id outside the list gives an empty string rather than null, so stas_info_line can print the
// result directly.
const char *api_info(int api_id) {
    // The ids the report names; id 19 keeps the report's own spelling.
    static constexpr int kNamed[] = {3,  4,  5,  6,  7,  8,  10, 11, 12, 16, 20, 21, 22,
                                     23, 24, 25, 27, 28, 29, 30, 31, 33, 35, 36, 60};
    if (api_id == 19) return "QK_API_ID_DEPTHWISE_NORMAL_FIX8B";
    for (int id : kNamed)
        if (id == api_id) return qk_api_id_name((uint32_t)id);
    return "";
}

// Both arrays need STAS_ENGINE_NUM entries. An engine without nodes counts as done.
bool is_all_engine_done(const int *cur_idx, const int *node_num) {
    for (int i = 0; i < STAS_ENGINE_NUM; i++)
        if (cur_idx[i] < node_num[i]) return false;
    return true;
}
