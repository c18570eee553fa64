// Known risk cases of outside input that reach the engines: raw command words
// queued with cmodel_call_atomic, prebuilt command streams and their payloads,
// and the profile read-out. Each case must end in the system's fatal form,
// never in a signal, a sanitizer report or a hang, and the memory checks hold
// whatever the assertion switch says: every case runs with the switch on and
// with it off.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "atomic_sg_gen_cmd.h"
#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_profile.h"
#include "nodechip_multi_fullnet.h"
#include "qet9k/cmodel/aux_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_profile.h"
#include "qk_fatal.h"
#include "qk_wait.h"
#include "sg_fields.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_known_risk_streams_test {

namespace {

using qk_aux_test::AuxCmd;

constexpr const char *kRunnerPath = "qet9k/firmware_base/src/fullnet/nodechip_multi_fullnet";
constexpr const char *kDmaPath = "qet9k/cmodel/src/atomic_dma";
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kGlobalSize = 16ull << 20;
constexpr uint64_t kEnd = G + kGlobalSize;
constexpr uint64_t kX = G + 0x20000, kY = G + 0x30000;
constexpr uint64_t kBdBase = G + 0x100000, kGdmaBase = G + 0x110000;
constexpr uint32_t kBytes = 256;

// ---- streams and payloads ---------------------------------------------------------------

using streams = qk_test::recorded_streams;
const auto record = qk_test::record_streams;

// A flat byte copy of kBytes from kX to kY: DMA id 1, end command id 2.
streams copy_stream() {
    return record([](cmd_id_node *n) { general_gdma_gen_cmd(kX, kY, INT8, kBytes, n); });
}

// The same copy with its destination moved to 64 bytes before the end of
// global memory: its last 192 bytes would land past it.
streams copy_past_the_end() {
    streams s = copy_stream();
    set_reg_id_val(s.gdma.data(), GDMA_DST_ADDR_L32, (kEnd - 64) & 0xffffffffu);
    set_reg_id_val(s.gdma.data(), GDMA_DST_ADDR_H8, (kEnd - 64) >> 32);
    return s;
}

void put_words(uint64_t addr, const std::vector<uint32_t> &words) {
    host_dma_copy_s2d_cmodel(addr, words.data(), words.size() * 4, 0);
}

// A payload of no input and no output records, the two stream bases and the
// given stages.
std::vector<uint8_t> stages_payload(uint64_t bd_base, uint64_t gdma_base,
                                    const std::vector<qk_api_multi_fullnet_stage_t> &stages) {
    std::vector<uint8_t> b;
    auto put = [&](const void *p, size_t n) {
        b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    };
    const int32_t none = 0;
    put(&none, 4);
    put(&none, 4);
    const qk_api_multi_fullnet_streams_t s = {bd_base, gdma_base, (int32_t)stages.size()};
    put(&s, sizeof(s));
    for (const qk_api_multi_fullnet_stage_t &st : stages) put(&st, sizeof(st));
    return b;
}

// Places the streams at their bases and runs one stage through the handler,
// from an exact heap copy of the payload.
void run_stage(const streams &s, uint64_t gdma_base, qk_api_multi_fullnet_stage_t st) {
    if (!s.bd.empty()) put_words(kBdBase, s.bd);
    if (!s.gdma.empty() && gdma_base == kGdmaBase) put_words(kGdmaBase, s.gdma);
    const std::vector<uint8_t> p = stages_payload(kBdBase, gdma_base, {st});
    qk_api_multi_fullnet(p.data(), (uint32_t)p.size());
}

// Queues one raw command and waits until its engine has taken and finished
// it; a refused command ends the process before the wait does.
void run_raw(const uint32_t *cmd, int engine) {
    cmodel_call_atomic(0, cmd, engine);
    if (engine == ENGINE_GDMA) {
        const uint32_t id = get_cur_atomic_id(cmd, engine);
        qk::wait_until([&] { return get_sync_id(0, engine) >= id; });
        return;
    }
    qk::wait_until([&] {
        return qk::aux_finished_count(0, engine) == qk::aux_issued_count(0, engine);
    });
}

// ---- the cases ------------------------------------------------------------------------------

struct risk {
    const char *name;
    std::function<void()> trigger;  // runs in the child, after the switch is set
    std::string re;                 // the full fatal message
};

std::string fatal(const std::string &path, const std::string &func, const std::string &expr,
                  const std::string &info) {
    return qk_test::assert_re(path, func, "[0-9]+", expr, info);
}

// Runs every case with the assertion switch on and off: each must end with
// its fatal message and status -1.
void expect_refused(const std::vector<risk> &cases) {
    for (const risk &c : cases) {
        for (const bool on : {true, false}) {
            EXPECT_EXIT(QK_DEATH({
                            if (on)
                                allow_atomic_cmodel_assert();
                            else
                                forbid_atomic_cmodel_assert();
                            c.trigger();
                        }),
                        testing::ExitedWithCode(255), c.re)
                << c.name << (on ? ", switch on" : ", switch off");
        }
    }
}

class KnownRiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        set_cur_nodechip_idx(0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        set_profile_time_enabled(0);
        cmodel_deinit(0);
    }
};

using KnownRiskDeathTest = KnownRiskTest;

const std::string kDstPastTheEnd = fatal(
    kDmaPath, "general_move",
    "(0 == 0) && (u64)(dst_start_offset) < (u64)dst_mem->size && ((u64)(dst_start_offset) + "
    "(u64)(type_size * data_count)) <= (u64)dst_mem->size",
    "start=16777152, len=256 is out of mem range (min_addr=0, max_addr=16777216)");

TEST_F(KnownRiskDeathTest, DmaDestinationPastGlobalMemoryRawAndInAStream) {
    const streams s = copy_past_the_end();
    expect_refused({
        {"raw command", [&] { run_raw(s.gdma.data(), ENGINE_GDMA); }, kDstPastTheEnd},
        {"in a stream", [&] { run_stage(s, kGdmaBase, {0, 2, 0, s.gdma_bytes()}); },
         kDstPastTheEnd},
    });
}

TEST_F(KnownRiskDeathTest, PrebuiltStreamPayloadsAndStages) {
    const streams copy = copy_stream();
    // A DMA copy waiting for BD id 5 while the BD stream ends at id 1.
    streams waits_bd = copy;
    set_reg_id_val(waits_bd.gdma.data(), GDMA_DEP_BD_ID, 5);
    std::vector<uint32_t> claims(25, 0);
    claims[0] = 200;  // 200 input records in a payload of 100 bytes
    std::vector<uint32_t> wraps(25, 0);
    wraps[0] = 0x7fffffff;  // 20 x the count passes 32 bits
    expect_refused({
        {"more copy records than the payload holds",
         [&] {
             std::vector<uint32_t> exact(claims);
             qk_api_multi_fullnet(exact.data(), (uint32_t)exact.size() * 4);
         },
         fatal(kRunnerPath, "qk_api_multi_fullnet", "28 + 20 * input_num <= size",
               "200 input records do not fit a payload of 100 bytes")},
        {"a copy-record count whose byte size passes 32 bits",
         [&] {
             std::vector<uint32_t> exact(wraps);
             qk_api_multi_fullnet(exact.data(), (uint32_t)exact.size() * 4);
         },
         fatal(kRunnerPath, "qk_api_multi_fullnet", "28 + 20 * input_num <= size",
               "2147483647 input records do not fit a payload of 100 bytes")},
        {"no end command inside the stage's bytes",
         [&] { run_stage(copy, kGdmaBase, {0, 1, 0, 96}); },
         fatal(kRunnerPath, "nodechip_multi_fullnet", "end command inside cmd_bytes",
               "gdma stream of 96 bytes has no end command")},
        {"stream base past global memory", [&] { run_stage(copy, kEnd - 128, {0, 1, 0, 256}); },
         fatal(kRunnerPath, "nodechip_multi_fullnet",
               "[cmd_offset, cmd_offset + cmd_bytes) in global memory",
               "gdma stream at 0x100ffff80 of 256 bytes is not inside global memory")},
        {"stream base in no memory", [&] { run_stage(copy, 0x80, {0, 1, 0, 128}); },
         fatal(kRunnerPath, "nodechip_multi_fullnet",
               "[cmd_offset, cmd_offset + cmd_bytes) in global memory",
               "gdma stream at 0x80 of 128 bytes is not inside global memory")},
        {"wait id above the end command", [&] { run_stage(copy, kGdmaBase, {0, 3, 0, 128}); },
         fatal(kRunnerPath, "nodechip_multi_fullnet", "wait_id <= end_cmd_id",
               "gdma wait id 3 is above the end command's id 2")},
        {"a wait for an id the other stream never reaches",
         [&] { run_stage(waits_bd, kGdmaBase, {1, 2, 128, 128}); },
         fatal(kRunnerPath, "nodechip_multi_fullnet", "stream dependencies reached",
               "gdma command 1 waits for bdc id 5, but the bdc stream stops at id 1")},
    });
}

TEST_F(KnownRiskDeathTest, TensorEngineCommandsInAStream) {
    // Masked select of 16 INT8 elements with a 16-element result (operands in
    // banks 0 to 3), then the result cut to 4 elements: local memory starts as 0xdeadbeef, so every
    // mask element selects and the fifth has no room.
    streams mask_sel = record([](cmd_id_node *n) {
        atomic_pes_mask_sel_gen_cmd(0, 0x4000, 0x8000, 0xc000, 16, 1, 1, 0, INT8, INT8,
                                    PE_S_mask_select, n);
    });
    set_reg_id_val(mask_sel.bd.data(), SG_R_W, 4);
    // An FP32 power series whose input is then marked FP16: the result would
    // be four bytes an element from a two-byte input.
    streams series = record([](cmd_id_node *n) {
        atomic_sfu_gen_cmd(0, 0x4000, 1, 1, 1, 16, 4, SFU_TAYLOR_4X, 0x8000, FP32, FP32, n);
    });
    set_reg_id_val(series.bd.data(), BD_OPD0_PREC, FP16);
    expect_refused({
        {"masked select with R_w < A_w",
         [&] { run_stage(mask_sel, kGdmaBase, {2, 0, mask_sel.bd_bytes(), 0}); },
         fatal("qet9k/cmodel/src/atomic_sg", "atomic_pes_mask_sel", "cnt < param->R_w",
               "row n 0, c 0 selects more than 4 elements")},
        {"FP16-to-FP32 power series",
         [&] { run_stage(series, kGdmaBase, {2, 0, series.bd_bytes(), 0}); },
         fatal("qet9k/cmodel/src/atomic_special_func", "atomic_special_func",
               "get_bytesize(res_prec) == get_bytesize(in_prec)", "none.")},
    });
}

// ---- auxiliary engines --------------------------------------------------------------------

AuxCmd gde_rows_past_the_end() {
    AuxCmd c(ENGINE_GDE);
    auto a = [&](uint32_t low, uint32_t high, uint64_t v) {
        c.set(low, (v >> 6) & 0x3ffffff).set(high, v >> 32);
    };
    a(GDE_SRC_ADDR_L26, GDE_SRC_ADDR_H32, G + 0x1000);
    a(GDE_IDX_ADDR_L26, GDE_IDX_ADDR_H32, G + 0x8000);
    a(GDE_DST_ADDR_L26, GDE_DST_ADDR_H32, kEnd - 192);  // one row of 64 FP32: 256 bytes
    c.set(GDE_SRC_H, 16).set(GDE_SRC_W, 64).set(GDE_DTYPE, 2).set(GDE_INDEX_NUM, 1);
    return c;
}

AuxCmd sort_cmd(uint32_t len, uint32_t topk, uint64_t dst) {
    AuxCmd c(ENGINE_SORT);
    c.addr(SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, G + 0x10000);
    c.addr(SORT_SRC_IDX_ADDR_L32, SORT_SRC_IDX_ADDR_H8, G + 0x80000);
    c.addr(SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, dst);
    c.addr(SORT_DST_IDX_ADDR_L32, SORT_DST_IDX_ADDR_H8, G + 0x180000);
    c.addr(SORT_CNT_ADDR_L32, SORT_CNT_ADDR_H8, G + 0x200000);
    c.set(SORT_LEN, len).set(SORT_TOPK, topk);
    return c;
}

// Hard NMS of 17 boxes: a 3-byte kept-box mask written 2 bytes before the end.
AuxCmd nms_result_past_the_end() {
    AuxCmd c(ENGINE_NMS);
    c.addr(NMS_COEFF_ADDR_L32, NMS_COEFF_ADDR_H8, G + 0x1000);
    c.addr(NMS_SCORE_ADDR_L32, NMS_SCORE_ADDR_H8, G + 0x20000);
    c.addr(NMS_RES_ADDR_L32, NMS_RES_ADDR_H8, kEnd - 2);
    c.set(NMS_BOX_NUM_L16, 17);
    return c;
}

TEST_F(KnownRiskDeathTest, AuxiliaryEngineRegionsAndCounts) {
    const AuxCmd gde = gde_rows_past_the_end();
    const AuxCmd sort_out = sort_cmd(32, 32, kEnd - 64), topk = sort_cmd(5, 6, G + 0x100000);
    const AuxCmd nms = nms_result_past_the_end();
    const std::string region = "region inside the node's memories";
    expect_refused({
        {"GDE rows past the end", [&] { run_raw(gde.w.data(), ENGINE_GDE); },
         fatal("qet9k/cmodel/src/atomic_gde", "atomic_gde", region,
               "dst_data_addr 0x100ffff40, 0x100 bytes: outside the node's memories")},
        {"SORT output past the end", [&] { run_raw(sort_out.w.data(), ENGINE_SORT); },
         fatal("qet9k/cmodel/src/atomic_sort", "cmodel_sort", region,
               "dst_data_addr 0x100ffffc0, 0x80 bytes: outside the node's memories")},
        {"SORT topk above len", [&] { run_raw(topk.w.data(), ENGINE_SORT); },
         fatal("qet9k/cmodel/src/atomic_sort", "cmodel_sort", "topk <= len && topk > 0",
               "topk = 6, len = 5")},
        {"NMS result past the end", [&] { run_raw(nms.w.data(), ENGINE_NMS); },
         fatal("qet9k/cmodel/src/atomic_nms", "cmodel_hard_nms", region,
               "res_addr 0x100fffffe, 0x3 bytes: outside the node's memories")},
    });
}

// ---- profile read-out ------------------------------------------------------------------------

void read_out(uint64_t addr, uint32_t size) {
    set_profile_time_enabled(1);
    const qk_api_get_profile_data_t req = {0, addr, size, 0, 0};
    std::vector<uint8_t> payload(sizeof(req));
    memcpy(payload.data(), &req, sizeof(req));
    qk_api_get_profile_data(payload.data(), (uint32_t)payload.size());
}

TEST_F(KnownRiskDeathTest, ProfileReadOutOutsideGlobalMemoryOrBelowItsHeader) {
    const std::string path = "qet9k/firmware_base/src/firmware/firmware_profile";
    const std::string expr = "output_size >= 8 && output area inside global memory";
    expect_refused({
        {"size 4", [] { read_out(G + 0x1000, 4); },
         fatal(path, "qk_api_get_profile_data", expr,
               "output address 0x100001000, output size 4")},
        {"past the end", [] { read_out(kEnd - 64, 128); },
         fatal(path, "qk_api_get_profile_data", expr,
               "output address 0x100ffffc0, output size 128")},
        {"size 0xffffffff", [] { read_out(G + 0x1000, 0xffffffffu); },
         fatal(path, "qk_api_get_profile_data", expr,
               "output address 0x100001000, output size 4294967295")},
        {"address wrapping 64 bits", [] { read_out(0xffffffffffffffc0ull, 128); },
         fatal(path, "qk_api_get_profile_data", expr,
               "output address 0xffffffffffffffc0, output size 128")},
        {"in static memory", [] { read_out(0x9000000, 64); },
         fatal(path, "qk_api_get_profile_data", expr,
               "output address 0x9000000, output size 64")},
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_known_risk_streams_test
