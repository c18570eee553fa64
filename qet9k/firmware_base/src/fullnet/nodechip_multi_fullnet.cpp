// The prebuilt-stream runner: input copies, stages fed from global memory
// into the engine queues, output copies. The payload and the streams are
// checked before anything of the message or of a stage is issued.
#include "nodechip_multi_fullnet.h"

#include <cstring>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_id.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "firmware_profile.h"
#include "qk_fatal.h"
#include "qk_wait.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/fullnet/nodechip_multi_fullnet";

namespace {

constexpr const char *kHandler = "qk_api_multi_fullnet";
constexpr const char *kStage = "nodechip_multi_fullnet";

// Bytes of the header every command starts with; it holds each field the
// checks read (ids, family, sub-type, dependency) in the long and short forms.
constexpr uint64_t kHeadBytes = 16;

// Byte count of a stream bounded only by the end of global memory.
constexpr uint64_t kToMemoryEnd = ~0ull;

// ---- payload ---------------------------------------------------------------------------

// Where the parts of a checked payload are.
struct payload_layout {
    int32_t input_num;
    int32_t output_num;
    int32_t stage_num;  // 0 when the payload's count is 0 or less
    uint64_t inputs_at;
    uint64_t outputs_at;
    uint64_t stages_at;
    qk_api_multi_fullnet_streams_t streams;
};

int32_t read_i32(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Checks the counts against the payload length before each is used, so that
// nothing past the payload is read.
payload_layout check_payload(const uint8_t *p, uint32_t size) {
    payload_layout l{};
    QK_ASSERT_AT(size >= MULTI_FULLNET_FIXED_BYTES, kHandler, __LINE__, "size >= 28",
                 "payload of %u bytes is shorter than its counts and stream bases", size);
    l.input_num = read_i32(p);
    QK_ASSERT_AT(l.input_num >= 0, kHandler, __LINE__, "input_num >= 0",
                 "input count %d is negative", l.input_num);
    const uint64_t inputs_end = 4 + 20 * (uint64_t)l.input_num;
    QK_ASSERT_AT(MULTI_FULLNET_FIXED_BYTES + 20 * (uint64_t)l.input_num <= size, kHandler,
                 __LINE__, "28 + 20 * input_num <= size",
                 "%d input records do not fit a payload of %u bytes", l.input_num, size);
    l.inputs_at = 4;
    l.output_num = read_i32(p + inputs_end);
    QK_ASSERT_AT(l.output_num >= 0, kHandler, __LINE__, "output_num >= 0",
                 "output count %d is negative", l.output_num);
    const uint64_t records = (uint64_t)l.input_num + (uint64_t)l.output_num;
    QK_ASSERT_AT(MULTI_FULLNET_FIXED_BYTES + 20 * records <= size, kHandler, __LINE__,
                 "28 + 20 * (input_num + output_num) <= size",
                 "%d input and %d output records do not fit a payload of %u bytes", l.input_num,
                 l.output_num, size);
    l.outputs_at = inputs_end + 4;
    const uint64_t streams_at = l.outputs_at + 20 * (uint64_t)l.output_num;
    memcpy(&l.streams, p + streams_at, sizeof(l.streams));
    l.stage_num = l.streams.stage_num > 0 ? l.streams.stage_num : 0;
    QK_ASSERT_AT(MULTI_FULLNET_FIXED_BYTES + 20 * records + 16 * (uint64_t)l.stage_num <= size,
                 kHandler, __LINE__, "28 + 20 * (input_num + output_num) + 16 * stage_num <= size",
                 "%d input, %d output and %d stage records do not fit a payload of %u bytes",
                 l.input_num, l.output_num, l.stage_num, size);
    l.stages_at = streams_at + sizeof(l.streams);
    return l;
}

// Waits until the engines have finished the record's ids, under a wait-node
// profile record.
void wait_for_record(cmd_id_node *ids) {
    profile_time_record *rec = profile_time_begin_wait_node(ids);
    poll_all_engine_done_internal(ids);
    profile_time_end(rec);
}

// ---- streams ------------------------------------------------------------------------

// The first 16 bytes of a command, copied out of global memory.
struct cmd_head {
    uint32_t w[4];
};

cmd_head read_head(const uint8_t *p) {
    cmd_head h;
    memcpy(h.w, p, sizeof(h.w));
    return h;
}

uint32_t field(const cmd_head &h, uint32_t id) { return (uint32_t)get_reg_id_val(h.w, id); }

uint32_t head_id(const cmd_head &h, int eng) {
    return field(h, eng == ENGINE_BD ? BD_CMD_ID : GDMA_CMD_ID);
}

bool head_is_end(const cmd_head &h, int eng) { return qk::is_end_command(h.w, eng); }

// The other engine's id this command waits for, by the engine threads' rule.
uint32_t head_waits_for(const cmd_head &h, int eng) { return qk::cmd_dependency_id(h.w, eng); }

// One stage stream as the checks see it.
struct stage_stream {
    int eng;
    const char *name;      // "bdc" or "gdma"
    bool fed;
    global_addr_t base;
    uint64_t bytes;        // checked range [base, base + bytes)
    uint32_t wait_id;
    const uint8_t *host;   // host pointer of base once the range is checked
    uint32_t end_id;       // id of the end command
};

// The range in global memory; kToMemoryEnd bounds it by the memory's end.
void check_stream_range(stage_stream &s, int node) {
    if (s.bytes == kToMemoryEnd) {
        const uint8_t *first = qk::device_range_ptr(node, s.base, 1, MEM_TYPE_GLOBAL);
        QK_ASSERT_AT(first != nullptr, kStage, __LINE__, "cmd_offset in global memory",
                     "%s stream at 0x%llx is outside global memory", s.name,
                     (unsigned long long)s.base);
        s.bytes = GLOBAL_MEM_START_ADDR + cmodel_get_global_mem_size(node) - s.base;
    }
    s.host = qk::device_range_ptr(node, s.base, s.bytes, MEM_TYPE_GLOBAL);
    QK_ASSERT_AT(s.host != nullptr, kStage, __LINE__,
                 "[cmd_offset, cmd_offset + cmd_bytes) in global memory",
                 "%s stream at 0x%llx of %llu bytes is not inside global memory", s.name,
                 (unsigned long long)s.base, (unsigned long long)s.bytes);
}

// Walks the commands one by one: each wholly inside the range, numbered 1, 2,
// 3 ..., up to the engine's end command; the wait id not above the end's id.
void check_stream_commands(stage_stream &s) {
    uint64_t off = 0;
    uint32_t expected = 1;
    for (;;) {
        QK_ASSERT_AT(off + kHeadBytes <= s.bytes, kStage, __LINE__,
                     "end command inside cmd_bytes", "%s stream of %llu bytes has no end command",
                     s.name, (unsigned long long)s.bytes);
        const cmd_head h = read_head(s.host + off);
        const uint64_t len = get_cmd_bytesize(h.w, s.eng);
        QK_ASSERT_AT(off + len <= s.bytes, kStage, __LINE__, "cmd_pos + cmd_len <= cmd_bytes",
                     "%s command %u at byte %llu of %llu bytes runs past the stream's end",
                     s.name, expected, (unsigned long long)off, (unsigned long long)s.bytes);
        const uint32_t id = head_id(h, s.eng);
        QK_ASSERT_AT(id == expected, kStage, __LINE__, "cmd_id == expected_id",
                     "%s command at byte %llu has id %u, expected %u", s.name,
                     (unsigned long long)off, id, expected);
        if (head_is_end(h, s.eng)) {
            s.end_id = id;
            break;
        }
        off += len;
        expected++;
    }
    QK_ASSERT_AT(s.wait_id <= s.end_id, kStage, __LINE__, "wait_id <= end_cmd_id",
                 "%s wait id %u is above the end command's id %u", s.name, s.wait_id, s.end_id);
}

// Runs the two checked streams as the engine threads would, from finished
// ids 0: a command goes once the other engine's finished id has reached the
// id it waits for. Both streams must reach their end commands; a command
// that waits for an id the other stream never reaches first would hang.
void check_stream_dependencies(const stage_stream *s) {
    uint64_t off[2] = {0, 0};
    uint32_t finished[2] = {0, 0};
    bool done[2] = {!s[0].fed, !s[1].fed};
    bool moved = true;
    while (moved) {
        moved = false;
        for (int k = 0; k < 2; k++) {
            while (!done[k]) {
                const cmd_head h = read_head(s[k].host + off[k]);
                if (head_waits_for(h, s[k].eng) > finished[1 - k]) break;
                finished[k] = head_id(h, s[k].eng);
                done[k] = head_is_end(h, s[k].eng);
                off[k] += get_cmd_bytesize(h.w, s[k].eng);
                moved = true;
            }
        }
    }
    for (int k = 0; k < 2; k++) {
        if (done[k]) continue;
        const cmd_head h = read_head(s[k].host + off[k]);
        qk::fatal_assert(QK_SRC_PATH, kStage, __LINE__, "stream dependencies reached",
                         "%s command %u waits for %s id %u, but the %s stream stops at id %u",
                         s[k].name, head_id(h, s[k].eng), s[1 - k].name,
                         head_waits_for(h, s[k].eng), s[1 - k].name, finished[1 - k]);
    }
}

// Signed comparison of an engine's finished id with a wait id.
bool reached(int node, int eng, uint32_t id) { return (int32_t)get_sync_id(node, eng) >= (int32_t)id; }

}  // namespace

void qk::multi_fullnet_stage(global_addr_t bdc_cmd_offset, global_addr_t gdma_cmd_offset,
                             uint32_t bd_wait_id, uint32_t gdma_wait_id, uint64_t bd_cmd_bytes,
                             uint64_t gdma_cmd_bytes) {
    const int node = get_cur_nodechip_idx();
    cmd_id_node local{};
    reset_all_engine_cmd_id(node);
    if (bd_wait_id != 0)
        QK_ASSERT_AT((bdc_cmd_offset & 0x7f) == 0x0, kStage, __LINE__,
                     "(bdc_cmd_offset & 0x7f) == 0x0", "none.");
    if (gdma_wait_id != 0)
        QK_ASSERT_AT((gdma_cmd_offset & 0x7f) == 0x0, kStage, __LINE__,
                     "(gdma_cmd_offset & 0x7f) == 0x0", "none.");

    stage_stream s[2] = {
        {ENGINE_BD, "bdc", bd_wait_id != 0, bdc_cmd_offset, bd_cmd_bytes, bd_wait_id, nullptr, 0},
        {ENGINE_GDMA, "gdma", gdma_wait_id != 0, gdma_cmd_offset, gdma_cmd_bytes, gdma_wait_id,
         nullptr, 0},
    };
    for (stage_stream &one : s) {
        if (!one.fed) continue;
        check_stream_range(one, node);
        check_stream_commands(one);
    }
    check_stream_dependencies(s);

    cmodel_multi_engine(bdc_cmd_offset, gdma_cmd_offset, s[0].fed, s[1].fed, node);
    qk::wait_until([&] { return reached(node, ENGINE_BD, bd_wait_id); });
    qk::wait_until([&] { return reached(node, ENGINE_GDMA, gdma_wait_id); });
    // Commands behind a wait id below the end command may still be running:
    // the next reset of the finished ids must find both engines idle.
    qk::wait_until([&] {
        return reached(node, ENGINE_BD, s[0].end_id) && reached(node, ENGINE_GDMA, s[1].end_id);
    });
    local.bd_cmd_id = bd_wait_id;
    local.gdma_cmd_id = gdma_wait_id;
    wait_for_record(&local);
}

void nodechip_multi_fullnet(global_addr_t bdc_cmd_offset, global_addr_t gdma_cmd_offset,
                            uint32_t bd_wait_id, uint32_t gdma_wait_id) {
    qk::multi_fullnet_stage(bdc_cmd_offset, gdma_cmd_offset, bd_wait_id, gdma_wait_id,
                            kToMemoryEnd, kToMemoryEnd);
}

int32_t qk_api_multi_fullnet(const void *payload, uint32_t size) {
    const uint8_t *p = (const uint8_t *)payload;
    const payload_layout l = check_payload(p, size);
    const int node = get_cur_nodechip_idx();

    cmd_id_node local{};
    reset_all_engine_cmd_id(node);
    for (int32_t i = 0; i < l.input_num; i++) {
        qk_api_multi_fullnet_input_t in;
        memcpy(&in, p + l.inputs_at + (uint64_t)i * sizeof(in), sizeof(in));
        general_gdma_gen_cmd(in.src, in.dst, INT8, in.bytes, &local);
    }
    std::vector<qk_api_multi_fullnet_output_t> outputs((size_t)l.output_num);
    if (!outputs.empty())
        memcpy(outputs.data(), p + l.outputs_at, outputs.size() * sizeof(outputs[0]));
    std::vector<qk_api_multi_fullnet_stage_t> stages((size_t)l.stage_num);
    if (!stages.empty())
        memcpy(stages.data(), p + l.stages_at, stages.size() * sizeof(stages[0]));
    wait_for_record(&local);

    global_addr_t bd = l.streams.bdc_cmd_offset;
    global_addr_t gdma = l.streams.gdma_cmd_offset;
    for (const qk_api_multi_fullnet_stage_t &st : stages) {
        qk::multi_fullnet_stage(bd, gdma, st.bd_wait_id, st.gdma_wait_id, st.bd_cmd_bytes,
                                st.gdma_cmd_bytes);
        bd += st.bd_cmd_bytes;
        gdma += st.gdma_cmd_bytes;
    }

    local = cmd_id_node{};
    reset_all_engine_cmd_id(node);
    for (const qk_api_multi_fullnet_output_t &out : outputs)
        general_gdma_gen_cmd(out.src, out.dst, INT8, out.bytes, &local);
    wait_for_record(&local);
    return 0;
}
