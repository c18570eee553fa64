// The dynamic-network request end to end: the host runtime places a compiled
// stream in global memory and posts the request through the ring, the
// firmware parses the payload, runs the stream's groups and pipeline, writes
// the output shapes back and waits; the host reads global memory and the
// printed lines back. Refusals of bad payloads and streams are death tests.
// labels: memory threads
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "dynamic_context.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_profile.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_dynamic_fullnet.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace host_dynamic_fullnet_end_to_end_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::LocalInput;
using qk_test::LocalOutput;
using qk_test::WideInput;
using Staged = DynamicStreamWriter::Staged;

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kInputAddr = G + 0x80000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr const char *kPath = "firmware_core/src/main_control/nodechip_dynamic_fullnet_compile";
constexpr const char *kLocalPath = "firmware_core/src/main_control/dynamic_local_layer_control";
constexpr const char *kCommonPath = "firmware_core/src/main_control/dynamic_context_common";
constexpr const char *kNameLine = "QK_API_ID_DYNAMIC_FULLNET: qk_api_dynamic_fullnet\n";
constexpr uint32_t kPattern = 0xA5A5A5A5u;

// "[ERR] path:<line>: func: Assertion "expr" failed." and the stack.
std::string request_re(const std::string &path, const std::string &func, const std::string &expr) {
    return qk_test::re_escape("[ERR] " + path + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// The unconditional form's two head lines, whatever the line and info.
std::string assert_re(const std::string &path, const std::string &func, const std::string &expr) {
    return qk_test::re_escape("ASSERT " + path + ": " + func + ": ") + "[0-9]+" +
           qk_test::re_escape(": " + expr) + "\nASSERT info: ";
}

// The request of the first end-to-end check: one input of dims 2 (bits
// 24-31 of its dims word set), two outputs, write-back on, one region.
DynamicPayload base_payload() {
    DynamicPayload p;
    p.inputs = {{kInputAddr, 0xAB000002u | 1u << 16, {3, 5}, 15}};
    p.outputs = {G + 0x90000, G + 0xA0000};
    p.write_back = 1;
    p.shape_area = kShapeArea;
    p.neuron_base = kNeuronBase;
    p.apd_ctx_num = 1;
    p.bounds = {0x100000};
    p.offsets = {0};
    p.coeff_offset = 0;
    return p;
}

// [input id 7][output ids 7, 9] and the given groups.
DynamicStreamWriter stream_head(uint32_t groups) {
    DynamicStreamWriter w;
    w.ids({7}).ids({7, 9}).group_count(groups);
    return w;
}

// A local group of T = 2 (the second timestep empty) over input 7.
DynamicStreamWriter local_group(GroupHeader h) {
    DynamicStreamWriter w = stream_head(1);
    h.timesteps = 2;
    h.in_num = 1;
    w.group_header(h);
    if (!h.wide_inputs) w.ids({7});
    return w;
}

std::vector<uint8_t> type22(const std::vector<uint8_t> &params = {}) {
    return DynamicStreamWriter::local_layer(22, {}, {}, params);
}

class DynamicFullnet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Places the stream, posts the request and returns what was printed.
    std::string run(const std::vector<uint8_t> &stream, const DynamicPayload &p,
                    uint64_t at = kStream) {
        testing::internal::CaptureStdout();
        post(stream, p, at);
        return testing::internal::GetCapturedStdout();
    }
    void post(const std::vector<uint8_t> &stream, DynamicPayload p, uint64_t at = kStream) {
        qk_test::put(at, stream);
        p.stream_addr = at;
        p.stream_words = (uint32_t)((stream.size() + 3) / 4);
        const std::vector<uint8_t> b = p.bytes();
        result = qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size());
    }
    std::string run(const std::vector<uint8_t> &stream) { return run(stream, base_payload()); }

    // Runs the stream in a child that must die with the status and message.
    void expect_death(const std::vector<uint8_t> &stream, const DynamicPayload &p, int status,
                      const std::string &re, bool switch_on = true) {
        EXPECT_EXIT(QK_DEATH({
                        if (!switch_on) forbid_atomic_cmodel_assert();
                        post(stream, p);
                    }),
                    testing::ExitedWithCode(status), re);
    }

    int32_t result = -1;
};

std::vector<std::string> dbg_lines(const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("[DBG] group", at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

std::string layer_line(int group, int t, int j) {
    return "[DBG] group " + std::to_string(group) + " timestep " + std::to_string(t) +
           " layer_idx " + std::to_string(j) + " compute";
}

// ---- request ------------------------------------------------------------------------------

// Output 0 is input 7 (dims 2, shape 3 5, 15 elements); output 9 has no
// description: dims 0 and count 0 are written, its shape is left alone. With
// write-back off nothing is written, and the lines print either way.
TEST_F(DynamicFullnet, WritesOutputShapesBackAndPrintsTheLines) {
    for (uint32_t write_back : {1u, 0u}) {
        qk_test::put(kShapeArea, std::vector<uint32_t>(20, kPattern));
        DynamicPayload p = base_payload();
        p.write_back = write_back;
        const std::string out = run(stream_head(0).bytes, p);
        EXPECT_EQ(result, 0);
        const std::string expected =
            std::string(kNameLine) + "input global_offset 0: " + std::to_string(kInputAddr) +
            ": shape=[ 3 5 ]\noutput #0: dims=2, shape=[3 5 ]\noutput #1: dims=0, shape=[]\n";
        EXPECT_NE(out.find(expected), std::string::npos) << out;

        std::vector<uint32_t> area = qk_test::read_back<uint32_t>(kShapeArea, 20);
        std::vector<uint32_t> want(20, kPattern);
        if (write_back) {
            want[0] = 2, want[1] = 3, want[2] = 5, want[9] = 15;  // output 0
            want[10] = 0, want[19] = 0;                          // output 1
        }
        EXPECT_EQ(area, want) << "write_back " << write_back;
    }
}

// A dims-0 input takes 16 payload bytes: the next record is read right after.
TEST_F(DynamicFullnet, InputOfDimsZeroTakesSixteenBytes) {
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr + 0x100, 0, {}, 4}, {kInputAddr, 2, {3, 5}, 15}};
    p.outputs = {G + 0x90000};
    DynamicStreamWriter w;
    w.ids({4, 7}).ids({4}).group_count(0);
    const std::string out = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("input global_offset 0: " + std::to_string(kInputAddr + 0x100) +
                       ": shape=[ ]\ninput global_offset 1: " + std::to_string(kInputAddr) +
                       ": shape=[ 3 5 ]\noutput #0: dims=0, shape=[]\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(qk_test::read_back<int32_t>(kShapeArea + 36, 1)[0], 4);
}

TEST_F(DynamicFullnet, RegionCountIsCheckedUnderTheSwitch) {
    struct Case {
        uint32_t apd;
        int status;
        std::string re;
    };
    const Case cases[] = {
        {1024, 233, request_re(kPath, "qk_api_dynamic_fullnet", "apd_ctx_num < max_ctx_num")},
        {0, 233, request_re(kPath, "qk_api_dynamic_fullnet", "apd_ctx_num > 0")},
        // 1023 passes; its regions cannot fit one message.
        {1023, 255, assert_re(kPath, "qk_api_dynamic_fullnet", "offset + bytes <= size")},
    };
    for (const Case &c : cases) {
        DynamicPayload p = base_payload();
        p.apd_ctx_num = c.apd;
        expect_death(stream_head(0).bytes, p, c.status, c.re);
    }
}

// With the switch off, 0 regions run.
TEST_F(DynamicFullnet, ZeroRegionsRunWithTheSwitchOff) {
    forbid_atomic_cmodel_assert();
    DynamicPayload p = base_payload();
    p.apd_ctx_num = 0;
    p.bounds.clear();
    p.offsets.clear();
    const std::string out = run(stream_head(0).bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("output #0: dims=2, shape=[3 5 ]\n"), std::string::npos) << out;
}

// ---- pipeline -------------------------------------------------------------------------------

// D = 3, S = 4, N = 8: two slices and two drain iterations; stage s runs in
// iterations s and s + 1. D = 1: every record in both iterations.
TEST_F(DynamicFullnet, PipelineRunsEachStageOnItsSlices) {
    GroupHeader h{};
    h.n_slice = 4;
    h.pipe_depth = 3;
    DynamicStreamWriter w = local_group(h);
    w.timestep({{type22(), 0}, {type22({1, 2, 3, 4}), 1}, {type22(), 2}}, {}, 3).timestep({}, {}, 3);
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 4, {8, 2, 4, 4}, 0}};
    std::string out = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    std::vector<std::string> want;
    for (int j : {0, 0, 1, 1, 2, 2}) want.push_back(layer_line(0, 0, j));
    EXPECT_EQ(dbg_lines(out), want);

    h.pipe_depth = 1;
    DynamicStreamWriter one = local_group(h);
    one.timestep({{type22()}, {type22()}, {type22()}}).timestep({});
    out = run(one.bytes, p);
    EXPECT_EQ(result, 0);
    want.clear();
    for (int j : {0, 1, 2, 0, 1, 2}) want.push_back(layer_line(0, 0, j));
    EXPECT_EQ(dbg_lines(out), want);
}

// h_slice 10, h_window 3, h_stride 1, pads 1 and 1, H = 20: h step 8 over
// 1 + 19 rows, three h slices for each of the two batches.
TEST_F(DynamicFullnet, HSplitGroupRunsThreeSlicesPerBatch) {
    GroupHeader h{};
    h.n_slice = 1;
    h.wide_inputs = true;
    DynamicStreamWriter w = local_group(h);
    w.wide_inputs({{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1, .h_pad_down = 1,
                    .h_pad_up = 1, .h_tail = 0}});
    w.timestep({{type22()}}).timestep({});
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 4, {2, 1, 20, 4}, 0}};
    const std::string out = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dbg_lines(out), std::vector<std::string>(6, layer_line(0, 0, 0)));
}

// ---- markers, tables and tensor records -----------------------------------------------------

TEST_F(DynamicFullnet, MarkerWithVersionPassesAndABadOneFails) {
    GroupHeader h{};
    h.n_slice = 8;
    DynamicStreamWriter ok = local_group(h);
    ok.timestep({{DynamicStreamWriter::local_layer(22, {}, {}, {}, -1, 0x3F00FFFFu)}}).timestep({});
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 1, {8}, 0}};
    run(ok.bytes, p);
    EXPECT_EQ(result, 0);

    DynamicStreamWriter bad = local_group(h);
    bad.timestep({{DynamicStreamWriter::local_layer(22, {}, {}, {}, -1, 0x0F00FFFEu)}}).timestep({});
    expect_death(bad.bytes, p, 233,
                 qk_test::re_escape(
                     "[ERR] Invalid param start, please check unpacking before this point.\n") +
                     qk_test::re_escape("[ERR] " + std::string(kPath) +
                                        ":210: unpack_version: Assertion \"0\" failed."));
}

// A record of the given type, marker and size 0 without tensor records, so
// that with the switch off the next record follows it directly.
std::vector<uint8_t> bare_record(uint32_t type) {
    DynamicStreamWriter r;
    r.u32(type).u32(qk_test::kLayerMarker).u32(0);
    return r.bytes;
}

TEST_F(DynamicFullnet, EmptySlotsAndInvalidTypesAreReported) {
    GroupHeader h{};
    h.n_slice = 8;
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 1, {8}, 0}};
    struct Case {
        std::vector<Staged> layers, steps;
        std::string re;
    };
    const Case cases[] = {
        {{{type22()}, {DynamicStreamWriter::local_layer(2)}},
         {},
         qk_test::re_escape("[ERR] local layer_func for layer_type=2 should not be NULL!\n") +
             request_re(kPath, "fw_local_only_layer_call", "0")},
        // An empty controller registers nothing: a later use of its output fails.
        {{{DynamicStreamWriter::local_layer(22, {}, {{.type = 0, .id = 31, .addr = 0, .dtype = 0,
                                                      .use_count = 1}})},
          {DynamicStreamWriter::local_layer(22, {{.type = 0, .id = 31, .addr = 0, .dtype = 0,
                                                  .shape = {}}})}},
         {},
         qk_test::re_escape("[ERR] cannot find local tensor node, tensor_id=31\n") +
             request_re("firmware_core/src/main_control/dynamic_ctrl_func",
                        "local_tensor_node_find", "0")},
        {{},
         {{DynamicStreamWriter::gdma_step(6)}},
         qk_test::re_escape("[ERR] Unknown gdma operation in dynamic compiler, 6.\n") +
             request_re(kPath, "fw_tensor_gdma_call", "0")},
    };
    for (const Case &c : cases) {
        DynamicStreamWriter w = local_group(h);
        w.timestep(c.layers, c.steps).timestep({});
        expect_death(w.bytes, p, 233, c.re);
    }

    DynamicStreamWriter global = stream_head(1);
    GroupHeader g{};
    global.group_header(g).u32(145).u32(qk_test::kLayerMarker).u32(0);
    expect_death(global.bytes, base_payload(), 233,
                 qk_test::re_escape("[ERR] fw_call_global_layer, invalid layer_type=145\n") +
                     request_re(kPath, "fw_call_global_layer", "0"));
}

// With the switch off, local type 145 and step type 14 are reported and the
// run goes on with the next record; no table is indexed with them.
TEST_F(DynamicFullnet, OutOfRangeTypesGoOnWithTheSwitchOff) {
    forbid_atomic_cmodel_assert();
    GroupHeader h{};
    h.n_slice = 8;
    DynamicStreamWriter w = local_group(h);
    w.timestep({{bare_record(145)}, {type22()}}, {{bare_record(14)}}).timestep({});
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 1, {8}, 0}};
    const std::string out = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find(layer_line(0, 0, 0) + "\n[ERR] fw_local_only_layer_call, invalid "
                                             "layer_type=145\n" +
                       layer_line(0, 0, 1) + "\n[DBG] group 0 timestep 0 gdma_idx 0\n"
                                             "[ERR] Unknown gdma operation in dynamic compiler, 14.\n"),
              std::string::npos)
        << out;
}

// One type-1 input of dims 2 and one output take 44 bytes; the 12 further
// bytes of the record are the block, stepped over, and the next record's
// marker is found.
TEST_F(DynamicFullnet, TensorRecordsAndBlockAreConsumedExactly) {
    GroupHeader h{};
    h.n_slice = 8;
    const std::vector<LocalInput> in = {{.type = 1, .id = 30, .addr = 0x100, .dtype = 0, .shape = {4, 6}}};
    const std::vector<LocalOutput> out = {{.type = 0, .id = 31, .addr = 0x200, .dtype = 0, .use_count = 1}};
    const std::vector<uint8_t> rec =
        DynamicStreamWriter::local_layer(22, in, out, std::vector<uint8_t>(12, 0x77));
    ASSERT_EQ(rec.size(), 12u + 44 + 12);
    DynamicStreamWriter w = local_group(h);
    w.timestep({{rec}, {type22()}}).timestep({});
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 1, {8}, 0}};
    const std::string printed = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dbg_lines(printed),
              (std::vector<std::string>{layer_line(0, 0, 0), layer_line(0, 0, 1)}));

    DynamicStreamWriter shape = local_group(h);
    shape.timestep({{DynamicStreamWriter::local_layer(22, {{.type = 2, .id = 30, .shape = {2}}})}})
        .timestep({});
    expect_death(shape.bytes, p, 233,
                 qk_test::re_escape("[ERR] dynamic local shape not supported[ERR] " +
                                    std::string(kLocalPath) + ":") +
                     "[0-9]+" + qk_test::re_escape(": unpack_input_tensors: Assertion \"0\" failed."));
}

TEST_F(DynamicFullnet, StrideSliceSaysItIsNotImplemented) {
    GroupHeader h{};
    h.n_slice = 8;
    DynamicStreamWriter w = local_group(h);
    w.timestep({{DynamicStreamWriter::local_layer(51, {}, {}, {9, 9, 9, 9})}, {type22()}}).timestep({});
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 1, {8}, 0}};
    const std::string out = run(w.bytes, p);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find(layer_line(0, 0, 0) + "\n[FATAL] not implement!" + layer_line(0, 0, 1)),
              std::string::npos)
        << out;
}

// ---- refusals -------------------------------------------------------------------------------

TEST_F(DynamicFullnet, BadStreamsAndPayloadsStopUnconditionally) {
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 4, {8, 2, 4, 4}, 0}};
    const WideInput stride0{.h_slice = 4, .tensor_id = 7, .h_window = 1, .h_stride = 0};
    const WideInput step0{.h_slice = 2, .tensor_id = 7, .h_window = 3, .h_stride = 1};
    auto group = [](GroupHeader h, const std::vector<Staged> &layers, bool with_input = true,
                    const WideInput &wide = {}) {
        DynamicStreamWriter w = stream_head(1);
        h.timesteps = 2;
        h.in_num = with_input ? 1 : 0;
        w.group_header(h);
        if (with_input && !h.wide_inputs) w.ids({7});
        if (with_input && h.wide_inputs) w.wide_inputs({wide});
        w.timestep(layers, {}, h.pipe_depth).timestep({}, {}, h.pipe_depth);
        return w.bytes;
    };
    GroupHeader base{};
    base.n_slice = 4;
    GroupHeader split = base, depth0 = base, deep = base, slice0 = base;
    split.wide_inputs = true;
    depth0.pipe_depth = 0;
    deep.pipe_depth = 3;
    slice0.n_slice = 0;
    std::vector<LocalInput> many(21, LocalInput{.type = 1, .id = 3, .shape = {1}});
    struct Case {
        const char *name;
        std::vector<uint8_t> stream;
        std::string re;
    };
    const Case cases[] = {
        {"h split without inputs", group(split, {}, false),
         qk_test::re_escape("ASSERT " + std::string(kPath) + ": fw_call_local_layer: ") +
             "[0-9]+" + qk_test::re_escape(": ctx->group_in_num > 0\nASSERT info: none.\n")},
        {"depth 0", group(depth0, {}), assert_re(kPath, "fw_call_local_layer", "ctx->pipe_depth > 0")},
        {"stage 3 of 3", group(deep, {{type22(), 3}}),
         assert_re(kPath, "fw_local_only_layer_call", "stage < ctx->pipe_depth")},
        {"n slice 0", group(slice0, {}), assert_re(kPath, "fw_call_local_layer", "ctx->n_slice > 0")},
        {"h_stride 0", group(split, {}, true, stride0),
         assert_re(kPath, "fw_call_local_layer", "h_stride != 0")},
        {"h step 0", group(split, {}, true, step0),
         assert_re(kPath, "fw_call_local_layer", "h_step > 0")},
        {"21 inputs", group(base, {{DynamicStreamWriter::local_layer(22, many)}}),
         assert_re(kLocalPath, "unpack_local_tensors", "input_num <= 20")},
        {"dims 9", group(base, {{DynamicStreamWriter::local_layer(22, {{.type = 1, .id = 3, .shape = {}, .dims = 9}})}}),
         assert_re(kLocalPath, "unpack_input_tensors", "dims <= 8")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_death(c.stream, p, 255, c.re);
    }

    // A stream whose group count promises more than global memory holds.
    DynamicStreamWriter tail = stream_head(1);
    EXPECT_EXIT(QK_DEATH({
                    DynamicPayload q = base_payload();
                    post(tail.bytes, q, G + kMem - tail.bytes.size());
                }),
                testing::ExitedWithCode(255),
                assert_re(kCommonPath, "dynamic_stream_read", "len <= ctx->stream_end - ctx->stream"));

    // Payloads: cut short, an input of dims 9, a shape area past memory.
    std::vector<uint8_t> full = base_payload().bytes();
    const uint32_t cuts[] = {8, 20, (uint32_t)full.size() - 8};
    for (uint32_t cut : cuts) {
        EXPECT_EXIT(QK_DEATH({
                        qk_test::put(kStream, stream_head(0).bytes);
                        DynamicPayload q = base_payload();
                        q.stream_addr = kStream;
                        q.stream_words = 4;
                        std::vector<uint8_t> b = q.bytes();
                        qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), cut);
                    }),
                    testing::ExitedWithCode(255),
                    assert_re(kPath, "qk_api_dynamic_fullnet", "offset + bytes <= size"))
            << cut;
    }
    DynamicPayload dims9 = base_payload();
    dims9.inputs = {{kInputAddr, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1}};
    expect_death(stream_head(0).bytes, dims9, 255,
                 assert_re(kPath, "qk_api_dynamic_fullnet", "dims <= 8"));
    // A shape area off the line is written, then its flush stops.
    DynamicPayload off_line = base_payload();
    off_line.shape_area = kShapeArea + 4;
    expect_death(stream_head(0).bytes, off_line, 255,
                 assert_re("qet9k/firmware_base/include/firmware_common_inline", "flush_cache",
                           "address % 64 == 0"));
    DynamicPayload far = base_payload();
    far.shape_area = G + kMem - 64;
    expect_death(stream_head(0).bytes, far, 255,
                 assert_re(kPath, "qk_api_dynamic_fullnet", "shape area in global memory"));
}

// ---- profiling and the compile entry --------------------------------------------------------

TEST_F(DynamicFullnet, ProfileHoldsOneRecordPerLayerRun) {
    const qk_api_set_profile_t on = {1}, off = {0};
    ASSERT_EQ(qk_host_request(0, QK_API_ID_SET_PROFILE_ENABLE, &on, sizeof(on)), 0);
    GroupHeader h{};
    h.n_slice = 4;
    h.pipe_depth = 3;
    DynamicStreamWriter w = local_group(h);
    w.timestep({{type22(), 0}, {type22(), 1}, {type22(), 2}}, {}, 3).timestep({}, {}, 3);
    DynamicPayload p = base_payload();
    p.inputs = {{kInputAddr, 4, {8, 2, 4, 4}, 0}};
    run(w.bytes, p);
    EXPECT_EQ(result, 0);

    constexpr uint32_t kBytes = 8 + 32 * 512;
    const uint64_t out_addr = G + 0x200000;
    qk_api_get_profile_data_t rec{};
    rec.output_addr = out_addr;
    rec.output_size = kBytes;
    ASSERT_EQ(qk_host_request(0, QK_API_ID_GET_PROFILE_DATA, &rec, sizeof(rec)), 0);
    const std::vector<uint8_t> data = qk_test::read_back<uint8_t>(out_addr, kBytes);
    uint32_t copied;
    memcpy(&copied, data.data(), 4);
    int found = 0;
    for (uint32_t off = 0; off + 32 <= copied; off += 32) {
        profile_time_record r;
        memcpy(&r, data.data() + 8 + off, sizeof(r));
        if (r.type == PROFILE_TYPE_FUNC && r.info == (1ull << 32 | 22)) found++;
    }
    EXPECT_EQ(found, 6);  // stages 0, 1, 2 each run in two iterations
    ASSERT_EQ(qk_host_request(0, QK_API_ID_SET_PROFILE_ENABLE, &off, sizeof(off)), 0);
}

// The compile entry from a kernel on the first check's stream: 0, the output
// records filled, nothing written to the shape area.
struct compile_args {
    uint64_t stream;
    uint64_t result;
};
struct compile_result {
    int32_t ret;
    dynamic_io_tensor_t outputs[2];
};

void compile_kernel(const void *argp) {
    compile_args a;
    memcpy(&a, argp, sizeof(a));
    dynamic_io_tensor_t input{};
    input.addr = kInputAddr;
    input.dims = 2;
    for (int i = 0; i < 8; i++) input.shape[i] = 1;
    input.shape[0] = 3, input.shape[1] = 5;
    input.elem_num = 15;
    dynamic_io_tensor_t outputs[2] = {};
    outputs[0].addr = G + 0x90000;
    outputs[1].addr = G + 0xA0000;
    const uint64_t bounds[1] = {kNeuronBase + 0x100000}, offsets[1] = {0};
    cmd_id_node ids{};
    compile_result r{};
    r.ret = nodechip_dynamic_fullnet_compile(tpu_global_mem_addr(a.stream), kNeuronBase, 1, bounds,
                                             offsets, 0, 1, &input, 2, outputs, &ids, 11, 12);
    memcpy(r.outputs, outputs, sizeof(outputs));
    memcpy(tpu_global_mem_addr(a.result), &r, sizeof(r));
}

TEST_F(DynamicFullnet, CompileEntryFillsOutputsAndWritesNoShapes) {
    tpu_register_kernel_func("dynamic_compile_test", compile_kernel);
    qk_test::put(kShapeArea, std::vector<uint32_t>(20, kPattern));
    qk_test::put(kStream, stream_head(0).bytes);
    const uint64_t result_addr = G + 0x300000;
    const compile_args args{kStream, result_addr};
    const std::vector<uint8_t> msg = qk_test::zelk_payload("dynamic_compile_test", args);
    ASSERT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
    compile_result r;
    ASSERT_EQ(qk_host_d2s(0, &r, result_addr, sizeof(r)), 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.outputs[0].dims, 2);
    EXPECT_EQ(r.outputs[0].shape[0], 3);
    EXPECT_EQ(r.outputs[0].shape[1], 5);
    EXPECT_EQ(r.outputs[0].elem_num, 15);
    EXPECT_EQ(r.outputs[0].dtype, 0);
    EXPECT_EQ(r.outputs[1].dims, 0);
    EXPECT_EQ(r.outputs[1].elem_num, 0);
    EXPECT_EQ(qk_test::read_back<uint32_t>(kShapeArea, 20), std::vector<uint32_t>(20, kPattern));
}

}  // namespace

}  // namespace host_dynamic_fullnet_end_to_end_test
