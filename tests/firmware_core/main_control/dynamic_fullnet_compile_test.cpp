// The interpreter's inner names: the dispatch tables as requests leave them,
// the slice record, the local tensor records, and the pipeline slots and
// first-pass flags that records see, observed through probe controllers put
// in free table slots for the duration of a case. The stream runs on the test
// thread from node 0's global memory; the table cases post real requests.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "dynamic_context.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "nodechip_dynamic_fullnet.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"

namespace firmware_core_main_control_dynamic_fullnet_compile_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::LocalInput;
using qk_test::LocalOutput;
using qk_test::WideInput;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMem = qk_test::kNodeMem;

// ---- slice record ---------------------------------------------------------------------------

struct SecCase {
    const char *name;
    std::vector<int32_t> shape;
    int is_h_split, group_type, n_idx, n_slice;
    int32_t h_pad, h_idx, h_rows;
    int32_t n, d, h, w;
};

TEST(DynamicSecInfo, SliceOfTheFirstInput) {
    const SecCase cases[] = {
        {"batches past the end", {4, 16, 10, 7}, 0, 0, 2, 4, 0, 0, 0, 2, 1, 10, 7},
        {"one batch broadcast", {1, 16, 10, 7}, 0, 0, 2, 4, 0, 0, 0, 1, 1, 10, 7},
        {"no batch left", {2, 16, 10, 7}, 0, 0, 4, 4, 0, 0, 0, 0, 1, 10, 7},
        {"whole slice", {8, 3}, 0, 0, 0, 4, 0, 0, 0, 4, 1, 1, 1},
        {"depth group", {1, 8, 3, 6, 5}, 0, 1, 0, 1, 0, 0, 0, 1, 3, 6, 5},
        {"no depth", {1, 8, 3, 6, 5}, 0, 0, 0, 1, 0, 0, 0, 1, 1, 3, 30},
        {"three dims", {2, 8, 9}, 0, 0, 0, 2, 0, 0, 0, 2, 1, 9, 1},
        {"dims 0", {}, 0, 0, 0, 3, 0, 0, 0, 3, 1, 1, 1},
        {"h split padded top", {1, 4, 20, 8}, 1, 0, 0, 1, 1, 0, 10, 1, 1, 9, 8},
        {"h split tail", {1, 4, 20, 8}, 1, 0, 0, 1, 0, 15, 10, 1, 1, 5, 8},
        {"h split of height 1", {1, 4, 1, 8}, 1, 0, 0, 1, 0, 3, 10, 1, 1, 1, 8},
    };
    for (const SecCase &c : cases) {
        SCOPED_TRACE(c.name);
        tensor_spec_t spec{};
        spec.dims = (int32_t)c.shape.size();
        for (size_t i = 0; i < c.shape.size(); i++) spec.shape[i] = c.shape[i];
        local_tensor_ref_t ref{};
        ref.h_pad = c.h_pad, ref.h_idx = c.h_idx, ref.h_rows = c.h_rows;
        ref.spec = &spec;
        sec_info_t sec;
        memset(&sec, 0x5c, sizeof(sec));
        get_sec_info(c.is_h_split, c.group_type, c.n_idx, c.n_slice, &ref, &sec);
        const int32_t want[14] = {c.group_type, c.n, c.n, c.d, c.is_h_split, c.h_idx, c.h,
                                  0, c.h, 0, 0, c.w, 0, c.w};
        int32_t got[14];
        memcpy(got, &sec, sizeof(got));
        EXPECT_EQ(std::vector<int32_t>(got, got + 14), std::vector<int32_t>(want, want + 14));
    }
}

// ---- the stream on the test thread ----------------------------------------------------------

// What the probes saw, one entry per call.
struct Seen {
    int kind;  // 0 layer, 1 step
    int32_t n_idx, h_idx, n_slice;
    int first_pass;  // layers: their input count
    uint32_t param_size;
};
std::vector<Seen> g_seen;

constexpr uint32_t kProbeLayer = 2;  // free local slot
constexpr uint32_t kProbeStep = 6;   // free step slot

void probe_layer(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    g_seen.push_back({0, slot->n_idx, slot->h_idx, slot->n_slice, list->input_num,
                      ctx->layer_param_size});
    dynamic_stream_skip(ctx, ctx->layer_param_size);
}

void probe_step(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass) {
    g_seen.push_back({1, slot->n_idx, slot->h_idx, slot->n_slice, first_pass,
                      ctx->layer_param_size});
    dynamic_stream_skip(ctx, ctx->layer_param_size);
}

class DynamicCompile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kMem), 0);
        set_cur_nodechip_idx(0);
        g_seen.clear();
        // Fill the tables first, then borrow two free slots.
        dynamic_context_t scratch{};
        dynamic_init(&scratch, get_global_memaddr(0), 0, 0, nullptr, nullptr, 0);
        dynamic_context_destroy(&scratch);
        ASSERT_EQ(local_func_map[kProbeLayer], nullptr);
        ASSERT_EQ(gdma_func_map[kProbeStep], nullptr);
        local_func_map[kProbeLayer] = probe_layer;
        gdma_func_map[kProbeStep] = probe_step;
    }
    void TearDown() override {
        local_func_map[kProbeLayer] = nullptr;
        gdma_func_map[kProbeStep] = nullptr;
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }

    // Runs the stream with one network input 7 of the shape (and output 7).
    int run(const std::vector<uint8_t> &bytes, std::vector<int32_t> shape) {
        host_dma_copy_s2d_cmodel(G + 0x1000, bytes.data(), bytes.size(), 0);
        dynamic_io_tensor_t in{};
        in.addr = G + 0x80000;
        in.dims = (int32_t)shape.size();
        for (int i = 0; i < 8; i++) in.shape[i] = i < in.dims ? shape[i] : 1;
        out = dynamic_io_tensor_t{};
        const uint64_t bounds[1] = {G + 0x200000}, offsets[1] = {0};
        cmd_id_node ids{};
        return nodechip_dynamic_fullnet_compile(get_global_memaddr(0) + 0x1000, G + 0x100000, 1,
                                                bounds, offsets, 0, 1, &in, 1, &out, &ids, 1, 2);
    }

    dynamic_io_tensor_t out{};
};

// A local group over input 7: the header's fields, T = 2 with the records
// in timestep 0.
std::vector<uint8_t> local_stream(GroupHeader h, const std::vector<DynamicStreamWriter::Staged> &layers,
                                  const std::vector<DynamicStreamWriter::Staged> &steps,
                                  const std::vector<WideInput> &wide = {}) {
    DynamicStreamWriter w;
    w.ids({7}).ids({7}).group_count(1);
    h.timesteps = 2;
    h.in_num = 1;
    w.group_header(h);
    if (h.wide_inputs) w.wide_inputs(wide);
    else w.ids({7});
    w.timestep(layers, steps, h.pipe_depth).timestep({}, {}, h.pipe_depth);
    return w.bytes;
}

std::vector<uint8_t> probe() { return DynamicStreamWriter::local_layer(kProbeLayer); }
std::vector<uint8_t> step() { return DynamicStreamWriter::gdma_step(kProbeStep, {1, 2, 3}); }

std::vector<std::vector<int32_t>> slots_of(int kind) {
    std::vector<std::vector<int32_t>> v;
    for (const Seen &s : g_seen)
        if (s.kind == kind) v.push_back({s.n_idx, s.h_idx, s.n_slice});
    return v;
}

// S = 4 over N = 10: slices at 0, 4, 8 of 4, 4 and 2 batches; h_idx 0.
TEST_F(DynamicCompile, SlotsCarryTheirSlices) {
    GroupHeader h{};
    h.n_slice = 4;
    EXPECT_EQ(run(local_stream(h, {{probe()}}, {}), {10, 3, 4, 4}), 0);
    EXPECT_EQ(slots_of(0), (std::vector<std::vector<int32_t>>{{0, 0, 4}, {4, 0, 4}, {8, 0, 2}}));
    // The run's output is input 7 with its shape.
    EXPECT_EQ(out.dims, 4);
    EXPECT_EQ(out.shape[0], 10);
}

TEST_F(DynamicCompile, ZeroBatchesGiveOneSliceOfZero) {
    GroupHeader h{};
    h.n_slice = 4;
    EXPECT_EQ(run(local_stream(h, {{probe()}}, {}), {0, 3}), 0);
    EXPECT_EQ(slots_of(0), (std::vector<std::vector<int32_t>>{{0, 0, 0}}));
}

// h-split slots count their h slices; first_pass is set once per stage, in
// iteration s.
TEST_F(DynamicCompile, HSplitSlotsAndFirstPass) {
    GroupHeader h{};
    h.n_slice = 1;
    h.wide_inputs = true;
    const WideInput in{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1,
                       .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0};
    EXPECT_EQ(run(local_stream(h, {}, {{step()}}, {in}), {2, 1, 20, 4}), 0);
    EXPECT_EQ(slots_of(1), (std::vector<std::vector<int32_t>>{
                               {0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {1, 0, 1}, {1, 1, 1}, {1, 2, 1}}));
    std::vector<int> first;
    for (const Seen &s : g_seen) first.push_back(s.first_pass);
    EXPECT_EQ(first, (std::vector<int>{1, 0, 0, 0, 0, 0}));

    // D = 3, two slices: a stage-1 step first runs in iteration 1 (first
    // pass), then in iteration 2 on the second slice.
    g_seen.clear();
    GroupHeader d3{};
    d3.n_slice = 4;
    d3.pipe_depth = 3;
    EXPECT_EQ(run(local_stream(d3, {}, {{step(), 1}}), {8, 2}), 0);
    EXPECT_EQ(slots_of(1), (std::vector<std::vector<int32_t>>{{0, 0, 4}, {4, 0, 4}}));
    EXPECT_EQ(g_seen[0].first_pass, 1);
    EXPECT_EQ(g_seen[1].first_pass, 0);
}

// The compile entry refuses a stream that does not start in global memory.
TEST_F(DynamicCompile, EntryRefusesAStreamOutsideGlobalMemory) {
    static uint8_t host_bytes[64];
    const uint64_t bounds[1] = {G}, offsets[1] = {0};
    cmd_id_node ids{};
    EXPECT_EXIT(QK_DEATH(nodechip_dynamic_fullnet_compile(host_bytes, G, 1, bounds, offsets, 0, 0,
                                                          nullptr, 0, nullptr, &ids, 0, 0)),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT firmware_core/src/main_control/"
                                   "nodechip_dynamic_fullnet_compile: "
                                   "nodechip_dynamic_fullnet_compile: ") +
                    "[0-9]+" + qk_test::re_escape(": stream in global memory\nASSERT info: "));
}

// ---- local tensor records -------------------------------------------------------------------

// A type-0 input comes from the slot's table and spends one use; a node with
// one use left is removed by it. A type-1 input and an output take 44 bytes.
TEST_F(DynamicCompile, TensorRecordsReadTheSlotTable) {
    const std::vector<uint8_t> bytes = DynamicStreamWriter::local_records(
        {{.type = 0, .id = 5, .addr = 0x40, .dtype = 0, .shape = {}}, {.type = 1, .id = 6, .addr = 0x80, .dtype = 3, .shape = {2, 9}}},
        {{.type = 0, .id = 8, .addr = 0xc0, .dtype = 1, .use_count = 2}});
    host_dma_copy_s2d_cmodel(G + 0x1000, bytes.data(), bytes.size(), 0);
    dynamic_context_t ctx{};
    dynamic_context_init(&ctx, get_global_memaddr(0) + 0x1000, 0, 0, nullptr, nullptr, 0);
    pipe_slot_t slot{};
    slot.local_tensors = local_tensor_head_create();
    local_tensor_payload_t node{};
    node.tensor_id = 5;
    for (int i = 0; i < 6; i++) node.slice[i] = i + 1;
    node.dims = 2, node.shape[0] = 4, node.shape[1] = 7;
    node.remain_use = 1, node.extra = 9, node.elem_num = 28, node.dtype = 2;
    local_tensor_node_push_front(slot.local_tensors, &node);
    ctx.layer_param_size = 100;

    local_tensor_info_t list{};
    unpack_local_tensors(&ctx, &slot, &list);
    EXPECT_EQ(ctx.layer_param_size, 100u - bytes.size());
    EXPECT_EQ(ctx.stream - (get_global_memaddr(0) + 0x1000), (ptrdiff_t)bytes.size());
    ASSERT_EQ(list.input_num, 2);
    ASSERT_EQ(list.output_num, 1);
    const local_tensor_ref_t &a = list.in_refs[0];
    EXPECT_EQ(a.spec, &list.in_specs[0]);
    EXPECT_EQ(std::vector<int32_t>({a.h_pad, a.h_idx, a.h_rows, a.slice_rest[0], a.slice_rest[1],
                                    a.slice_rest[2]}),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a.remain_use, 1);
    EXPECT_EQ(a.extra, 9);
    EXPECT_EQ(list.in_specs[0].addr, 0x40u);
    EXPECT_EQ(list.in_specs[0].dims, 2);
    EXPECT_EQ(list.in_specs[0].shape[1], 7);
    EXPECT_EQ(list.in_specs[0].elem_num, 28);
    EXPECT_EQ(list.in_specs[0].dtype, 2);
    EXPECT_FALSE(local_tensor_node_exists(slot.local_tensors, 5));
    EXPECT_EQ(list.in_refs[1].type, 1);
    EXPECT_EQ(list.in_specs[1].dtype, 3);
    EXPECT_EQ(list.in_specs[1].shape[1], 9);
    EXPECT_EQ(list.in_refs[1].remain_use, 0);
    EXPECT_EQ(list.out_refs[0].tensor_id, 8u);
    EXPECT_EQ(list.out_specs[0].addr, 0xc0u);
    EXPECT_EQ(list.out_specs[0].dtype, 1);
    EXPECT_EQ(list.out_specs[0].use_count, 2);
    EXPECT_EQ(list.out_specs[0].dims, 0);

    // The same records again: node 5 is gone; with the switch off its fields
    // stay 0 and a type-2 input reads as type 1.
    {
        qk_test::SwitchOff off;
        ctx.stream = get_global_memaddr(0) + 0x1000;
        testing::internal::CaptureStdout();
        unpack_local_tensors(&ctx, &slot, &list);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[ERR] cannot find local tensor node, tensor_id=5\n");
        EXPECT_EQ(list.in_specs[0].dims, 0);
        EXPECT_EQ(list.in_refs[0].h_idx, 0);
        EXPECT_EQ(list.in_specs[0].addr, 0x40u);
    }
    // With the switch off a shape-tensor input is read as an inline one.
    {
        qk_test::SwitchOff off;
        const std::vector<uint8_t> shape = DynamicStreamWriter::local_records(
            {{.type = 2, .id = 6, .addr = 0x80, .dtype = 4, .shape = {3}}}, {});
        host_dma_copy_s2d_cmodel(G + 0x2000, shape.data(), shape.size(), 0);
        ctx.stream = get_global_memaddr(0) + 0x2000;
        testing::internal::CaptureStdout();
        unpack_local_tensors(&ctx, &slot, &list);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERR] dynamic local shape not supported");
        EXPECT_EQ(ctx.stream - (get_global_memaddr(0) + 0x2000), (ptrdiff_t)shape.size());
        EXPECT_EQ(list.in_specs[0].dtype, 4);
        EXPECT_EQ(list.in_specs[0].dims, 1);
        EXPECT_EQ(list.in_specs[0].shape[0], 3);
    }
    local_tensor_node_destroy(slot.local_tensors);
    dynamic_context_destroy(&ctx);
}

// A layer record reaches its controller with the pointer on the block and
// layer_param_size lowered by the tensor records.
TEST_F(DynamicCompile, ControllerSeesTheBlockSize) {
    GroupHeader h{};
    h.n_slice = 8;
    const std::vector<uint8_t> rec = DynamicStreamWriter::local_layer(
        kProbeLayer, {{.type = 1, .id = 6, .addr = 0, .dtype = 0, .shape = {2, 9}}},
        {{.type = 0, .id = 8}}, std::vector<uint8_t>(12, 1));
    EXPECT_EQ(run(local_stream(h, {{rec}, {probe()}}, {}), {8}), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].first_pass, 1);  // one input
    EXPECT_EQ(g_seen[0].param_size, 12u);
    EXPECT_EQ(g_seen[1].first_pass, 0);
    EXPECT_EQ(g_seen[1].param_size, 0u);
}

// ---- tables through the ring ----------------------------------------------------------------

using Tables = std::vector<const void *>;

Tables snapshot() {
    Tables t;
    for (auto f : global_func_map) t.push_back((const void *)f);
    for (auto f : local_func_map) t.push_back((const void *)f);
    for (auto f : gdma_func_map) t.push_back((const void *)f);
    return t;
}

TEST(DynamicTables, SecondRequestFindsTheTablesAsTheFirstLeftThem) {
    qk_test::open_node();
    DynamicStreamWriter w;
    w.ids({}).ids({}).group_count(0);
    host_dma_copy_s2d_cmodel(G + 0x1000, w.bytes.data(), w.bytes.size(), 0);
    DynamicPayload p;
    p.stream_addr = G + 0x1000;
    p.stream_words = (uint32_t)(w.bytes.size() / 4);
    p.apd_ctx_num = 1;
    p.bounds = {0x1000};
    p.offsets = {0};
    const std::vector<uint8_t> b = p.bytes();
    ASSERT_EQ(qk_test::request(QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    EXPECT_EQ(func_map_inited, 1);
    const Tables first = snapshot();
    ASSERT_EQ(qk_test::request(QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    EXPECT_EQ(snapshot(), first);
    qk_test::close_node();

    EXPECT_EQ(local_func_map[22], &dynamic_deconv_layer_ctrl);
    EXPECT_EQ(local_func_map[51], &dynamic_strideslice_layer_ctrl);
    EXPECT_EQ(local_func_map[109], &dynamic_conv3d_layer_ctrl);
    EXPECT_EQ(local_func_map[110], &dynamic_pooing3d_layer_ctrl);
    EXPECT_EQ(local_func_map[136], &dynamic_dequant_int_layer_ctrl);
    EXPECT_EQ(local_func_map[140], &dynamic_pixel_norm_layer_ctrl);
    EXPECT_EQ(local_func_map[2], nullptr);
    EXPECT_EQ(gdma_func_map[6], nullptr);
    EXPECT_EQ(global_func_map[13], global_func_map[49]);
    EXPECT_EQ(global_func_map[28], global_func_map[55]);
}

TEST(DynamicFullnetLeaks, NothingLeaks) {
    qk_test::expect_no_leaks_in("DynamicCompile.*:DynamicTables.*");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_fullnet_compile_test
