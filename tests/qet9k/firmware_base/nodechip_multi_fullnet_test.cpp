// The prebuilt-stream runner: streams recorded with the recorder (model off,
// word vectors) and placed in global memory, run through the handler (on the
// test thread, or through the ring and the firmware thread), with the input
// and output copies around them; and the refusals of payloads and streams
// that would read past their bytes or hang a stage.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_dma_gen_cmd.h"
#include "atomic_sys_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "nodechip_multi_fullnet.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_nodechip_multi_fullnet_test {

namespace {

constexpr const char *kPath = "qet9k/firmware_base/src/fullnet/nodechip_multi_fullnet";
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kGlobalSize = 16ull << 20;

// Caller's input, network input, network output, caller's output; streams.
constexpr uint64_t kA = G + 0x10000, kX = G + 0x20000, kY = G + 0x30000, kZ = G + 0x38000,
                   kB = G + 0x40000;
constexpr uint64_t kBdBase = G + 0x100000, kGdmaBase = G + 0x110000;
constexpr uint32_t kCount = 64;  // INT32 elements of the tensors
constexpr uint32_t kBytes = kCount * 4;

// ---- streams --------------------------------------------------------------------------

using streams = qk_test::recorded_streams;
const auto record = qk_test::record_streams;

// A flat byte copy and nothing on the tensor engine.
streams copy_stream(uint64_t src, uint64_t dst, uint32_t bytes) {
    return record([&](cmd_id_node *n) { general_gdma_gen_cmd(src, dst, INT8, bytes, n); });
}

// src (1, 4, 1, 16) INT32 into lane 0, + 1 on the tensor engine, back out to
// dst: the BD command waits for the load, the store for the BD command.
streams add_one_stream(uint64_t src, uint64_t dst) {
    return record([&](cmd_id_node *n) {
        tensor_align_move_gen_cmd(0, 0, src, 1, 4, 1, 16, INT32, GDMA_VALUE_DIR_S2L, 0, n);
        const int aligned[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[3] = {INT32, INT32, INT32};
        atomic_tensor_arithmetic_gen_cmd(0, 1, 0x1000, 1, 4, 1, 16, nullptr, nullptr, nullptr, 0,
                                         1, aligned, sign, prec, AR_ADD, n);
        tensor_align_move_gen_cmd(0x1000, 0, dst, 1, 4, 1, 16, INT32, GDMA_VALUE_DIR_L2S, 0, n);
    });
}

void put_words(uint64_t addr, const std::vector<uint32_t> &words) {
    host_dma_copy_s2d_cmodel(addr, words.data(), words.size() * 4, 0);
}

std::vector<int32_t> get_ints(uint64_t addr, size_t count) {
    std::vector<int32_t> out(count);
    host_dma_copy_d2s_cmodel(out.data(), addr, count * 4, 0);
    return out;
}

void put_ints(uint64_t addr, const std::vector<int32_t> &v) {
    host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * 4, 0);
}

std::vector<int32_t> ramp(int32_t first) {
    std::vector<int32_t> v(kCount);
    for (uint32_t i = 0; i < kCount; i++) v[i] = first + (int32_t)(i * 7);
    return v;
}

// ---- payloads ----------------------------------------------------------------------------

struct io {
    uint64_t a, b;  // input: src, dst; output: dst, src
    uint32_t bytes;
};

struct payload {
    std::vector<io> inputs, outputs;
    uint64_t bd_base = kBdBase, gdma_base = kGdmaBase;
    std::vector<qk_api_multi_fullnet_stage_t> stages;
    int32_t stage_num = -1000;  // the stage count written; -1000: stages.size()

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        auto put = [&](const void *p, size_t n) {
            b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        };
        const int32_t in = (int32_t)inputs.size(), out = (int32_t)outputs.size();
        put(&in, 4);
        for (const io &r : inputs) {
            const qk_api_multi_fullnet_input_t rec = {r.a, r.b, r.bytes};
            put(&rec, sizeof(rec));
        }
        put(&out, 4);
        for (const io &r : outputs) {
            const qk_api_multi_fullnet_output_t rec = {r.a, r.b, r.bytes};
            put(&rec, sizeof(rec));
        }
        const qk_api_multi_fullnet_streams_t s = {
            bd_base, gdma_base, stage_num == -1000 ? (int32_t)stages.size() : stage_num};
        put(&s, sizeof(s));
        for (const qk_api_multi_fullnet_stage_t &st : stages) put(&st, sizeof(st));
        return b;
    }
};

qk_api_multi_fullnet_stage_t stage(uint32_t bd_wait, uint32_t gdma_wait, uint32_t bd_bytes,
                                   uint32_t gdma_bytes) {
    return {bd_wait, gdma_wait, bd_bytes, gdma_bytes};
}

// The add-one network: caller's A in, X + 1 into Y, Y out to the caller's B.
payload add_one_payload(const streams &s) {
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kY, kBytes}};
    p.stages = {stage(2, 3, s.bd_bytes(), s.gdma_bytes())};
    return p;
}

int32_t run(const payload &p) {
    const std::vector<uint8_t> b = p.bytes();
    return qk_api_multi_fullnet(b.data(), (uint32_t)b.size());
}

// ---- runs on the test thread ---------------------------------------------------------------

class MultiFullnetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        put_ints(kA, ramp(100));
        put_ints(kX, std::vector<int32_t>(kCount, -1));
        put_ints(kY, std::vector<int32_t>(kCount, -2));
        put_ints(kZ, std::vector<int32_t>(kCount, -3));
        put_ints(kB, std::vector<int32_t>(kCount, -4));
    }
    void TearDown() override {
        use_atomic_cmodel();
        allow_atomic_cmodel_assert();
        set_profile_time_enabled(0);
        cmodel_deinit(0);
    }
};

TEST_F(MultiFullnetTest, RecordedStageRunsBetweenTheInputAndOutputCopies) {
    const streams s = add_one_stream(kX, kY);
    // The recorded groups: BD add (1) and end (2); GDMA load (1), store (2),
    // end (3); each padded to 128 bytes.
    ASSERT_EQ(s.bd_bytes(), 256u);
    ASSERT_EQ(s.gdma_bytes(), 256u);
    put_words(kBdBase, s.bd);
    put_words(kGdmaBase, s.gdma);
    EXPECT_EQ(run(add_one_payload(s)), 0);
    EXPECT_EQ(get_ints(kX, kCount), ramp(100));
    EXPECT_EQ(get_ints(kY, kCount), ramp(101));
    EXPECT_EQ(get_ints(kB, kCount), ramp(101));
    // Back to zero before the output copies, which finished with id 1.
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 1u);
}

TEST_F(MultiFullnetTest, BdWaitIdZeroFeedsOnlyTheDmaStream) {
    const streams s = copy_stream(kX, kY, kBytes);
    put_words(kGdmaBase, s.gdma);
    // A BD base that is neither aligned nor in global memory is not looked at.
    for (uint64_t bd_base : {kBdBase + 64, (uint64_t)1}) {
        put_ints(kB, std::vector<int32_t>(kCount, -4));
        payload p;
        p.inputs = {{kA, kX, kBytes}};
        p.outputs = {{kB, kY, kBytes}};
        p.bd_base = bd_base;
        p.stages = {stage(0, 2, 0x7fffffff, s.gdma_bytes())};
        EXPECT_EQ(run(p), 0);
        EXPECT_EQ(get_ints(kB, kCount), ramp(100)) << bd_base;
        EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    }
}

TEST_F(MultiFullnetTest, SecondStageStartsWhereTheFirstEnded) {
    // Stage 1: X -> Y on the DMA engine, a BD stream of its end command only.
    // Stage 2: Y + 1 -> Z with both engines.
    const streams s1 = record([&](cmd_id_node *n) {
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
    });
    const streams s2 = add_one_stream(kY, kZ);
    ASSERT_EQ(s1.bd_bytes(), 128u);
    ASSERT_EQ(s1.gdma_bytes(), 128u);
    put_words(kBdBase, s1.bd);
    put_words(kBdBase + s1.bd_bytes(), s2.bd);
    put_words(kGdmaBase, s1.gdma);
    put_words(kGdmaBase + s1.gdma_bytes(), s2.gdma);
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kZ, kBytes}};
    p.stages = {stage(1, 2, s1.bd_bytes(), s1.gdma_bytes()),
                stage(2, 3, s2.bd_bytes(), s2.gdma_bytes())};
    EXPECT_EQ(run(p), 0);
    EXPECT_EQ(get_ints(kY, kCount), ramp(100));
    EXPECT_EQ(get_ints(kB, kCount), ramp(101));
}

TEST_F(MultiFullnetTest, NoStagesStillCopiesInputsAndOutputs) {
    for (int32_t stage_num : {0, -3}) {
        put_ints(kB, std::vector<int32_t>(kCount, -4));
        payload p;
        p.inputs = {{kA, kX, kBytes}, {kA, kX + kBytes, 8}};
        p.outputs = {{kB, kX, kBytes + 8}};
        p.bd_base = 3;  // never read
        p.gdma_base = 5;
        p.stage_num = stage_num;
        EXPECT_EQ(run(p), 0);
        std::vector<int32_t> expected = ramp(100);
        expected.push_back(100);
        expected.push_back(107);
        EXPECT_EQ(get_ints(kB, kCount + 2), expected) << stage_num;
    }
}

TEST_F(MultiFullnetTest, StageWaitingForAnEarlierIdStillDrainsBeforeTheOutputs) {
    // Two copies X -> Y and Y -> Z; the stage counts as complete at GDMA id 1,
    // but the output copy reads Z, which the second command writes.
    const streams s = record([&](cmd_id_node *n) {
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
        general_gdma_gen_cmd(kY, kZ, INT8, kBytes, n);
    });
    put_words(kGdmaBase, s.gdma);
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kZ, kBytes}};
    p.stages = {stage(0, 1, 0, s.gdma_bytes()), stage(0, 1, 0, s.gdma_bytes())};
    // The second stage runs the same copies from a second placement.
    put_words(kGdmaBase + s.gdma_bytes(), s.gdma);
    for (int k = 0; k < 20; k++) {
        put_ints(kB, std::vector<int32_t>(kCount, -4));
        put_ints(kZ, std::vector<int32_t>(kCount, -3));
        EXPECT_EQ(run(p), 0);
        ASSERT_EQ(get_ints(kB, kCount), ramp(100)) << k;
    }
}

TEST_F(MultiFullnetTest, SystemCommandsOtherThanTheIdWaitNeverWait) {
    // A BD barrier whose dependency names GDMA id 9 runs at once, as on the
    // engine thread; the stage is not refused.
    streams s = record([&](cmd_id_node *n) {
        atomic_sys_barrier_gen_cmd(0, n);
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
    });
    set_reg_id_val(s.bd.data(), BD_DEP_EN, 1);
    set_reg_id_val(s.bd.data(), BD_DEP_GDMA_ID, 9);
    put_words(kBdBase, s.bd);
    put_words(kGdmaBase, s.gdma);
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kY, kBytes}};
    p.stages = {stage(2, 2, s.bd_bytes(), s.gdma_bytes())};
    EXPECT_EQ(run(p), 0);
    EXPECT_EQ(get_ints(kB, kCount), ramp(100));
}

TEST_F(MultiFullnetTest, ModelOffRunsOnlyTheStageStreams) {
    const streams s = copy_stream(kX, kY, kBytes);
    put_words(kGdmaBase, s.gdma);
    put_ints(kX, ramp(500));
    forbid_atomic_cmodel();
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kY, kBytes}};
    p.stages = {stage(0, 2, 0, s.gdma_bytes())};
    EXPECT_EQ(run(p), 0);
    // The copies were only built; the prebuilt stream ran.
    EXPECT_EQ(get_ints(kX, kCount), ramp(500));
    EXPECT_EQ(get_ints(kY, kCount), ramp(500));
    EXPECT_EQ(get_ints(kB, kCount), std::vector<int32_t>(kCount, -4));
}

TEST_F(MultiFullnetTest, WaitsOpenWaitNodeProfileRecords) {
    const streams s = copy_stream(kX, kY, kBytes);
    put_words(kGdmaBase, s.gdma);
    payload p;
    p.inputs = {{kA, kX, kBytes}};
    p.outputs = {{kB, kY, kBytes}};
    p.stages = {stage(0, 2, 0, s.gdma_bytes()), stage(0, 2, 0, s.gdma_bytes())};
    put_words(kGdmaBase + s.gdma_bytes(), s.gdma);
    set_profile_time_enabled(1);
    EXPECT_EQ(run(p), 0);
    std::vector<profile_time_record> recs(get_profile_time_data_len() / sizeof(profile_time_record));
    get_profile_time_data(recs.data(), recs.size() * sizeof(recs[0]), 0);
    int waits = 0, set_nodes = 0;
    for (const profile_time_record &r : recs) {
        waits += r.type == PROFILE_TYPE_WAIT_NODE;
        set_nodes += r.type == PROFILE_TYPE_SET_NODE;
    }
    // Input copies, two stages, output copies; one set-node record per copy
    // command (the prebuilt streams are fed, not built).
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(set_nodes, 2);
}

TEST_F(MultiFullnetTest, DirectStageIsBoundedByTheEndOfGlobalMemory) {
    const streams s = copy_stream(kX, kY, kBytes);
    put_words(kGdmaBase, s.gdma);
    put_ints(kX, ramp(9));
    nodechip_multi_fullnet(kBdBase + 1, kGdmaBase, 0, 2);
    EXPECT_EQ(get_ints(kY, kCount), ramp(9));
}

// ---- through the ring -----------------------------------------------------------------------

TEST(MultiFullnetRingTest, RecordedStageThroughTheFirmwareLoop) {
    qk_test::open_node();
    put_ints(kA, ramp(-40));
    const streams s = add_one_stream(kX, kY);
    put_words(kBdBase, s.bd);
    put_words(kGdmaBase, s.gdma);
    const std::vector<uint8_t> b = add_one_payload(s).bytes();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::request(QK_API_ID_MULTI_FULLNET, b.data(), (uint32_t)b.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_MULTI_FULLNET: qk_api_multi_fullnet\nexit api_route\n");
    EXPECT_EQ(get_ints(kB, kCount), ramp(-39));
    qk_test::close_node();
}

// ---- refusals ---------------------------------------------------------------------------------

using MultiFullnetDeathTest = MultiFullnetTest;

std::string fatal(const std::string &func, const std::string &expr, const std::string &info) {
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, info);
}

TEST_F(MultiFullnetDeathTest, MisalignedFedStreamsStop) {
    const streams s = add_one_stream(kX, kY);
    payload p = add_one_payload(s);
    p.bd_base = kBdBase + 64;
    EXPECT_EXIT(QK_DEATH(run(p)), testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "(bdc_cmd_offset & 0x7f) == 0x0", "none."));
    p.bd_base = kBdBase;
    p.gdma_base = kGdmaBase + 32;
    EXPECT_EXIT(QK_DEATH(run(p)), testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "(gdma_cmd_offset & 0x7f) == 0x0", "none."));
    EXPECT_EXIT(QK_DEATH(nodechip_multi_fullnet(kBdBase + 64, kGdmaBase, 1, 0)),
                testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "(bdc_cmd_offset & 0x7f) == 0x0", "none."));
}

TEST_F(MultiFullnetDeathTest, PayloadsShorterThanTheirCountsStop) {
    struct refusal {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string expr, info;
    };
    auto words = [](std::vector<int32_t> w) {
        std::vector<uint8_t> b(w.size() * 4);
        memcpy(b.data(), w.data(), b.size());
        return b;
    };
    payload one_stage;
    one_stage.stages = {stage(0, 0, 0, 0)};
    std::vector<uint8_t> stage_cut = one_stage.bytes();
    stage_cut.resize(stage_cut.size() - 4);
    payload two_outputs;
    two_outputs.outputs = {{kB, kY, 4}, {kB, kY, 4}};
    std::vector<uint8_t> output_cut = two_outputs.bytes();
    output_cut.resize(60);
    std::vector<int32_t> claims(25, 0);
    claims[0] = 200;  // 200 input records in 100 bytes
    std::vector<int32_t> negative_out(12, 0);
    negative_out[6] = -1;  // one input record, then output count -1
    negative_out[0] = 1;
    const refusal cases[] = {
        {"too short", words({0, 0, 0, 0, 0, 0}), "size >= 28",
         "payload of 24 bytes is shorter than its counts and stream bases"},
        {"200 inputs in 100 bytes", words(claims), "28 + 20 * input_num <= size",
         "200 input records do not fit a payload of 100 bytes"},
        {"negative input count", words({-1, 0, 0, 0, 0, 0, 0}), "input_num >= 0",
         "input count -1 is negative"},
        {"negative output count", words(negative_out), "output_num >= 0",
         "output count -1 is negative"},
        {"outputs cut", output_cut, "28 + 20 * (input_num + output_num) <= size",
         "0 input and 2 output records do not fit a payload of 60 bytes"},
        {"stage cut", stage_cut, "28 + 20 * (input_num + output_num) + 16 * stage_num <= size",
         "0 input, 0 output and 1 stage records do not fit a payload of 40 bytes"},
    };
    for (const refusal &c : cases) {
        // An exact heap copy: a read past the payload is seen by the sanitizer.
        EXPECT_EXIT(QK_DEATH({
                        std::vector<uint8_t> exact(c.bytes);
                        qk_api_multi_fullnet(exact.data(), (uint32_t)exact.size());
                    }),
                    testing::ExitedWithCode(255), fatal("qk_api_multi_fullnet", c.expr, c.info))
            << c.name;
    }
}

TEST_F(MultiFullnetDeathTest, StreamsThatCouldRunAwayOrHangStop) {
    const streams copy = copy_stream(kX, kY, kBytes);  // 96 + 16 bytes, padded to 128
    const streams twice = record([&](cmd_id_node *n) {
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
    });
    // The same command twice: ids 1, 1 (as a query marker would leave them).
    streams repeated = twice;
    set_reg_id_val(repeated.gdma.data() + 24, GDMA_CMD_ID, 1);
    // A copy waiting for BD id 5 while the BD stream ends at id 1.
    streams waits_bd = copy;
    set_reg_id_val(waits_bd.gdma.data(), GDMA_DEP_BD_ID, 5);
    // A BD id wait for GDMA id 3 while the GDMA stream ends at id 2.
    streams waits_gdma = record([&](cmd_id_node *n) {
        general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
        atomic_sys_id_gen_cmd(n);
    });
    set_reg_id_val(waits_gdma.bd.data(), BD_DEP_GDMA_ID, 3);

    struct refusal {
        const char *name;
        streams s;
        uint64_t gdma_base;
        qk_api_multi_fullnet_stage_t st;
        std::string expr, info;
    };
    const uint64_t last = G + kGlobalSize - 128;
    const refusal cases[] = {
        {"no end command inside the bytes", copy, kGdmaBase, stage(0, 1, 0, 96),
         "end command inside cmd_bytes", "gdma stream of 96 bytes has no end command"},
        {"no bytes", copy, kGdmaBase, stage(0, 1, 0, 0), "end command inside cmd_bytes",
         "gdma stream of 0 bytes has no end command"},
        {"a command past the bytes", copy, kGdmaBase, stage(0, 1, 0, 50),
         "cmd_pos + cmd_len <= cmd_bytes",
         "gdma command 1 at byte 0 of 50 bytes runs past the stream's end"},
        {"wait id above the end", copy, kGdmaBase, stage(0, 3, 0, 128), "wait_id <= end_cmd_id",
         "gdma wait id 3 is above the end command's id 2"},
        {"ids out of sequence", repeated, kGdmaBase, stage(0, 1, 0, 256),
         "cmd_id == expected_id", "gdma command at byte 96 has id 1, expected 2"},
        {"past global memory", copy, last, stage(0, 1, 0, 256),
         "[cmd_offset, cmd_offset + cmd_bytes) in global memory",
         "gdma stream at 0x100ffff80 of 256 bytes is not inside global memory"},
        {"a DMA command waits for a BD id never reached", waits_bd, kGdmaBase,
         stage(1, 2, 128, 128), "stream dependencies reached",
         "gdma command 1 waits for bdc id 5, but the bdc stream stops at id 1"},
        {"a BD id wait for a DMA id never reached", waits_gdma, kGdmaBase,
         stage(2, 2, 128, 128), "stream dependencies reached",
         "bdc command 1 waits for gdma id 3, but the gdma stream stops at id 2"},
        {"BD stream not fed: its ids stay 0", waits_bd, kGdmaBase, stage(0, 2, 128, 128),
         "stream dependencies reached",
         "gdma command 1 waits for bdc id 5, but the bdc stream stops at id 0"},
    };
    for (const refusal &c : cases) {
        put_words(kBdBase, c.s.bd);
        if (c.gdma_base == kGdmaBase) put_words(kGdmaBase, c.s.gdma);
        payload p;
        p.inputs = {{kA, kX, kBytes}};
        p.outputs = {{kB, kY, kBytes}};
        p.gdma_base = c.gdma_base;
        p.stages = {c.st};
        EXPECT_EXIT(QK_DEATH(run(p)), testing::ExitedWithCode(255),
                    fatal("nodechip_multi_fullnet", c.expr, c.info))
            << c.name;
    }
}

TEST_F(MultiFullnetDeathTest, DirectStageStreamsStayInGlobalMemory) {
    const uint64_t end = G + kGlobalSize;
    const streams four = record([&](cmd_id_node *n) {
        for (int k = 0; k < 4; k++) general_gdma_gen_cmd(kX, kY, INT8, kBytes, n);
    });
    // Four commands (ids 1 to 4) up to the last byte of global memory, no end
    // command: refused there, nothing past it read.
    put_words(end - 384, std::vector<uint32_t>(four.gdma.begin(), four.gdma.begin() + 96));
    EXPECT_EXIT(QK_DEATH(nodechip_multi_fullnet(0, end - 384, 0, 1)),
                testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "end command inside cmd_bytes",
                      "gdma stream of 384 bytes has no end command"));
    // One command, then the head of a second whose bytes would pass the end.
    put_words(end - 128, std::vector<uint32_t>(four.gdma.begin(), four.gdma.begin() + 24));
    put_words(end - 32, std::vector<uint32_t>(8, 0));
    EXPECT_EXIT(QK_DEATH(nodechip_multi_fullnet(0, end - 128, 0, 1)),
                testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "cmd_pos + cmd_len <= cmd_bytes",
                      "gdma command 2 at byte 96 of 128 bytes runs past the stream's end"));
    EXPECT_EXIT(QK_DEATH(nodechip_multi_fullnet(0, end, 0, 1)), testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "cmd_offset in global memory",
                      "gdma stream at 0x101000000 is outside global memory"));
    EXPECT_EXIT(QK_DEATH(nodechip_multi_fullnet(0x80, 0, 1, 0)), testing::ExitedWithCode(255),
                fatal("nodechip_multi_fullnet", "cmd_offset in global memory",
                      "bdc stream at 0x80 is outside global memory"));
}

}  // namespace

}  // namespace qet9k_firmware_base_nodechip_multi_fullnet_test
