// DMA steps of local groups: copy networks run end to end (through the ring
// and on the test thread), the commands the steps build (recorded with the
// model off), the slot and global tables they leave, and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "dynamic_context.h"
#include "dynamic_tensor_gdma_control.h"
#include "firmware_core/main_control/dynamic_local_group_util.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "nodechip_dynamic_fullnet.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_tensor_gdma_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::WideInput;
using qk_test::gdma_step_of;
using qk_test::load_in;
using qk_test::shape_of;
using qk_test::store_out;
using Staged = DynamicStreamWriter::Staged;

// Both assert_re and request_re build their expected texts from this path, so the refusal tests
// depend on it matching what the failure messages print.
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_tensor_gdma_control";
// Start of global memory in device addresses. Cmd::from_local treats a source below it as local
// memory, and run subtracts it to turn the stream's device address into an offset.
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kLocalBase = 0x8000000;  // local memory in command words
constexpr uint32_t kLane = 0x40000;         // bytes of one lane
// The areas are spaced so that tests can't overwrite each other's data: stream at G + 0x1000,
// shape area at G + 0x40000, tensors from G + 0x100000 in steps of 0x100000, neurons at G +
// 0x400000, coefficients at G + 0x600000. The largest tensor here, 10 x 8 x 10 x 12 in FP32, takes
// 38400 bytes.
constexpr uint64_t kStream = G + 0x1000;
constexpr uint64_t kNeuronBase = G + 0x400000;
constexpr uint64_t kShapeArea = G + 0x40000;

constexpr uint32_t FP32 = 0, FP16 = 1, INT8 = 2;
// Codes other than FP32 and FP16 count as one byte, so the result is meaningful for the three
// types above and not for codes such as 11 or 200.
uint32_t size_of(uint32_t dtype) { return dtype == FP32 ? 4 : dtype == FP16 ? 2 : 1; }

// Fills a type-13 step record. The data address is given here while the tests expect the shape of
// tensor src_id, so src_id has to name something the group knows. Fields not set stay zero.
fw_gdma_ld_itm_extend_neuron_t load_itm(uint64_t src_addr, uint32_t local_addr, uint32_t local_id,
                                        uint32_t src_id, uint32_t use = 1) {
    fw_gdma_ld_itm_extend_neuron_t r{};
    r.src_addr = src_addr;
    r.local_addr = local_addr;
    r.local_id = local_id;
    r.src_id = src_id;
    r.dtype = FP32;
    r.use_count = use;
    return r;
}

// One recorded DMA command.
struct Cmd {
    // The 24 command words that record cuts out for one command; the accessors below decode fields
    // from them on demand.
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    // Addresses are split into a low 32-bit and a high 8-bit field. G + 0x100000 is stored as low
    // 0x00100000 and high 1; f returns 64 bits, so the shift by 32 keeps the high part.
    uint64_t src() const { return f(GDMA_SRC_ADDR_L32) | f(GDMA_SRC_ADDR_H8) << 32; }
    uint64_t dst() const { return f(GDMA_DST_ADDR_L32) | f(GDMA_DST_ADDR_H8) << 32; }
    // Read from the source fields in the order n, c, h, w. A broadcast has a different channel
    // count on its destination side, which must be read from GDMA_DST_C separately.
    std::vector<int64_t> shape() const {
        return {(int64_t)f(GDMA_SRC_N), (int64_t)f(GDMA_SRC_C), (int64_t)f(GDMA_SRC_H),
                (int64_t)f(GDMA_SRC_W)};
    }
    // Strides are compared in elements, not bytes, while addresses are in bytes; that is why the
    // expected addresses below carry a factor for the element size and the strides don't.
    std::vector<int64_t> src_stride() const {
        return {(int64_t)f(GDMA_SRC_NSTRIDE), (int64_t)f(GDMA_SRC_CSTRIDE),
                (int64_t)f(GDMA_SRC_HSTRIDE), (int64_t)f(GDMA_SRC_WSTRIDE)};
    }
    std::vector<int64_t> dst_stride() const {
        return {(int64_t)f(GDMA_DST_NSTRIDE), (int64_t)f(GDMA_DST_CSTRIDE),
                (int64_t)f(GDMA_DST_HSTRIDE), (int64_t)f(GDMA_DST_WSTRIDE)};
    }
    // Works because local addresses start at 0x8000000 and the lanes the tests use stay well below
    // G = 0x100000000.
    bool from_local() const { return src() < G; }
};
using V = std::vector<int64_t>;

using Tensor = qk_test::NetTensor;

// One local group of the network: its header, its u32 or 16-byte inputs, the
// new-tensor keys and the steps of each timestep (at least two timesteps).
struct Group {
    // A test sets n_slice and pipe_depth here as needed. The timestep count, the input form and
    // both counts are overwritten by stream_of, so values given for them have no effect.
    GroupHeader h{};
    std::vector<uint32_t> inputs;
    // When this is not empty it replaces inputs: stream_of then writes the 16-byte records and
    // ignores the u32 ids.
    std::vector<WideInput> wide;
    std::vector<uint32_t> keys;
    std::vector<std::vector<Staged>> timesteps;
};

// Writes the network as input ids, output ids, a group count of 1, the group header, the group
// inputs, the new-tensor keys and the timesteps. The group is taken by value because its header
// and timestep list are completed here, which lets a test pass the same group to record and then
// to run.
std::vector<uint8_t> stream_of(const std::vector<Tensor> &ins, const std::vector<Tensor> &outs,
                               Group g) {
    DynamicStreamWriter w;
    std::vector<uint32_t> in_ids, out_ids;
    for (const Tensor &t : ins) in_ids.push_back(t.id);
    for (const Tensor &t : outs) out_ids.push_back(t.id);
    w.ids(in_ids).ids(out_ids).group_count(1);
    // A test may give fewer than two timesteps; the added ones are empty and are written as two
    // zero counts each.
    if (g.timesteps.size() < 2) g.timesteps.resize(2);
    g.h.timesteps = (uint16_t)g.timesteps.size();
    g.h.wide_inputs = !g.wide.empty();
    // The header holds the counts in single bytes, so more than 255 inputs or keys would wrap and
    // no longer match the records that follow.
    g.h.in_num = (uint8_t)(g.h.wide_inputs ? g.wide.size() : g.inputs.size());
    g.h.new_num = (uint8_t)g.keys.size();
    w.group_header(g.h);
    if (g.h.wide_inputs) w.wide_inputs(g.wide);
    else w.ids(g.inputs);
    w.keys(g.keys);
    // The layer list is empty since these groups hold DMA steps alone. The depth must be the one
    // in the header: a stage word precedes each step when it is above 1 and is absent otherwise,
    // so a mismatch would shift the rest of the stream.
    for (const std::vector<Staged> &t : g.timesteps) w.timestep({}, t, g.h.pipe_depth);
    return w.bytes;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated. Different seeds keep source data and the old contents of a
// destination apart.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t &x : b) x = (uint8_t)rng();
    return b;
}

// The element size times the shape entries: {10, 8, 10, 12} in FP16 gives 2 * 9600 = 19200 bytes.
// An empty shape gives the size of one element, so call it on tensors whose shape is filled in,
// not on the outputs declared with {}.
size_t bytes_of(const Tensor &t) {
    size_t n = size_of(t.dtype);
    for (int32_t s : t.shape) n *= (size_t)s;
    return n;
}

class DynamicGdma : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs without an
    // open node.
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(qk_test::kNodeMem), 0); }
    void TearDown() override {
        // A test may have switched the model off through record, so it is allowed and selected
        // again before the node is initialised once more and released.
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_initialize();
        cmodel_deinit(0);
    }

    // Relocation of the runs: one neuron region [B, B + 0x1000) with offset
    // kOffset, coefficients relocated by kCoeff.
    static constexpr uint64_t kOffset = 0x20000;
    // Coefficient records carry addresses relative to this base: an address of 0x500 in a record
    // is expected as 0x500 + kCoeff in the command.
    static constexpr uint64_t kCoeff = G + 0x600000;

    // Runs the stream on the test thread and waits for the engines; the
    // outputs come back with their final shapes.
    // Standard output is kept in log, except in death tests (quiet false).
    std::vector<dynamic_io_tensor_t> run(const std::vector<Tensor> &ins,
                                         const std::vector<Tensor> &outs, const Group &g,
                                         bool quiet = true) {
        // The stream goes into global memory through its device address, while the compile call
        // further down receives a host pointer to the same bytes. Input data must already be in
        // place when run is called.
        const std::vector<uint8_t> bytes = stream_of(ins, outs, g);
        host_dma_copy_s2d_cmodel(kStream, bytes.data(), bytes.size(), 0);
        std::vector<dynamic_io_tensor_t> in_rec, out_rec;
        for (const Tensor &t : ins) in_rec.push_back(qk_test::io_record_of(t));
        // An output starts with its address alone and everything else zero. Whatever dims, shape
        // and dtype a test later reads from the returned records was therefore written by the run.
        for (const Tensor &t : outs) {
            dynamic_io_tensor_t r{};
            r.addr = t.addr;
            out_rec.push_back(r);
        }
        // One region whose end is exclusive: kNeuronBase + 0x800 maps to kNeuronBase + 0x20800,
        // while kNeuronBase + 0x1000 is already outside and is refused.
        const uint64_t bounds[1] = {kNeuronBase + 0x1000}, offsets[1] = {kOffset};
        cmd_id_node ids{};
        tpu_initialize();
        // The capture spans the polling too, so text printed while the engines finish lands in
        // log. A death test must not capture here, because a process that exits inside the run
        // would never collect the text.
        if (quiet) testing::internal::CaptureStdout();
        // The stream pointer is the host address of global offset 0x1000, that is kStream - G
        // added to the host address of offset 0.
        nodechip_dynamic_fullnet_compile(get_global_memaddr(0) + (kStream - G), kNeuronBase, 1,
                                         bounds, offsets, kCoeff, (int)in_rec.size(),
                                         in_rec.data(), (int)out_rec.size(), out_rec.data(), &ids,
                                         0, 0);
        tpu_poll();
        if (quiet) log = testing::internal::GetCapturedStdout();
        return out_rec;
    }

    // The same run with the model off: the DMA commands it issues.
    std::vector<Cmd> record(const std::vector<Tensor> &ins, const std::vector<Tensor> &outs,
                            const Group &g) {
        // Locals are destroyed in reverse order, so the recorder goes before the guard declared
        // ahead of it. The returned commands hold copies of the words and stay valid after both
        // are gone.
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        run(ins, outs, g);
        std::vector<Cmd> cmds;
        // A command takes 24 words. A leftover tail fails this expectation, and the loop condition
        // drops it instead of reading past the end: 50 words yield two commands and a failure.
        EXPECT_EQ(rec.gdma_words.size() % 24, 0u);
        for (size_t i = 0; i + 24 <= rec.gdma_words.size(); i += 24)
            cmds.push_back({std::vector<uint32_t>(rec.gdma_words.begin() + i,
                                                  rec.gdma_words.begin() + i + 24)});
        return cmds;
    }

    static void put(uint64_t addr, const std::vector<uint8_t> &b) {
        host_dma_copy_s2d_cmodel(addr, b.data(), b.size(), 0);
    }
    static std::vector<uint8_t> get(uint64_t addr, size_t n) {
        std::vector<uint8_t> b(n);
        host_dma_copy_d2s_cmodel(b.data(), addr, n, 0);
        return b;
    }

    // Output of the latest quiet run, replaced by each further one, including those made through
    // record.
    std::string log;
};

// A load-then-store group of depth 2: the store (stage 1) comes first in
// the timestep so it drains the local buffer before the load refills it.
Group copy_group(const Tensor &in, uint32_t out_id, uint32_t n_slice) {
    // The output id doubles as the local id: the load registers its buffer under out_id and the
    // store looks it up by that id. With ten batches in slices of four, the stages run as load 0;
    // store 0, load 1; store 1, load 2; store 2. Both steps use local address 0, so with the order
    // swapped a load would overwrite a slice that had not been stored yet.
    Group g;
    g.h.n_slice = n_slice;
    g.h.pipe_depth = 2;
    g.inputs = {in.id};
    g.timesteps = {{{gdma_step_of(1, store_out(0, (uint16_t)out_id, in.dtype)), 1},
                    {gdma_step_of(0, load_in(0, (uint16_t)out_id, in.id, in.dtype)), 0}},
                   {}};
    return g;
}

// The nine step types and their steps; the other five slots stay empty.
TEST_F(DynamicGdma, StepTable) {
    const Tensor in{7, G + 0x100000, FP32, {1, 1}};
    Group g;
    g.inputs = {7};
    run({in}, {}, g);
    // Types 0, 2 and 13 share the load function, 1 and 3 the store, 7 and 8 the move. Type 2 has
    // an entry even though the load function refuses it. LoadRegistersLocalAndSourceIds borrows
    // the empty slot 6 for a probe and has to clear it again for this table to hold.
    const dynamic_gdma_func_t want[DYNAMIC_GDMA_TYPE_NUM] = {
        dynamic_load_neuron_ctrl,  dynamic_store_neuron_ctrl,      dynamic_load_neuron_ctrl,
        dynamic_store_neuron_ctrl, dynamic_load_coeff_ctrl,        dynamic_load_coeff_neuron_ctrl,
        nullptr,                   dynamic_move_neuron_ctrl,       dynamic_move_neuron_ctrl,
        nullptr,                   nullptr,                        nullptr,
        nullptr,                   dynamic_load_neuron_ctrl};
    for (int t = 0; t < DYNAMIC_GDMA_TYPE_NUM; t++) EXPECT_EQ(gdma_func_map[t], want[t]) << t;
}

// ---- copy networks ------------------------------------------------------------------------

// Through the ring: the request copies a (10, 8, 10, 12) input in n slices
// of 4 byte for byte and writes its shape back, in three data types.
TEST(DynamicGdmaRoad, CopyNetworkThroughTheRing) {
    for (uint32_t dtype : {FP32, FP16, INT8}) {
        SCOPED_TRACE(dtype);
        qk_test::open_node();
        const Tensor in{7, G + 0x100000, dtype, {10, 8, 10, 12}};
        const Tensor out{9, G + 0x200000, dtype, {}};
        const std::vector<uint8_t> stream = stream_of({in}, {out}, copy_group(in, 9, 4));
        host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
        const std::vector<uint8_t> data = random_bytes(bytes_of(in), dtype + 1);
        host_dma_copy_s2d_cmodel(in.addr, data.data(), data.size(), 0);
        DynamicPayload p;
        p.stream_addr = kStream;
        // The request counts the stream in 4-byte words, rounded up so that a last partial word is
        // still covered: 10 bytes become 3 words.
        p.stream_words = (uint32_t)((stream.size() + 3) / 4);
        // Four dims in the low half and the type from bit 16 up: FP16 gives 0x00010004.
        p.inputs = {{in.addr, 4u | dtype << 16, in.shape, 0}};
        p.outputs = {out.addr};
        p.write_back = 1;
        p.shape_area = kShapeArea;
        p.neuron_base = kNeuronBase;
        p.apd_ctx_num = 1;
        p.bounds = {0x1000};
        p.offsets = {0};
        const std::vector<uint8_t> payload = p.bytes();
        testing::internal::CaptureStdout();
        ASSERT_EQ(qk_test::request(QK_API_ID_DYNAMIC_FULLNET, payload.data(),
                                   (uint32_t)payload.size()),
                  0);
        testing::internal::GetCapturedStdout();
        std::vector<uint8_t> got(data.size());
        host_dma_copy_d2s_cmodel(got.data(), out.addr, got.size(), 0);
        EXPECT_TRUE(got == data);
        int32_t rec[10];
        host_dma_copy_d2s_cmodel(rec, kShapeArea, sizeof(rec), 0);
        // The written-back record starts with the number of dims, followed by the shape. Ten
        // entries are read and the first five compared.
        EXPECT_EQ(std::vector<int32_t>(rec, rec + 5), (std::vector<int32_t>{4, 10, 8, 10, 12}));
        qk_test::close_node();
    }
}

// The loads of that network: n 4, 4, 2 from batches 0, 4, 8 in aligned
// local layout; the stores write the same batches back.
TEST_F(DynamicGdma, CopyNetworkCommands) {
    const Tensor in{7, G + 0x100000, FP32, {10, 8, 10, 12}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    const std::vector<Cmd> cmds = record({in}, {out}, copy_group(in, 9, 4));
    std::vector<Cmd> loads, stores;
    // With depth 2 the loads and stores interleave, so they are sorted by where they read from;
    // the order within each kind is kept and gives the slice order.
    for (const Cmd &c : cmds) (c.from_local() ? stores : loads).push_back(c);
    // These must stop the test on failure, since the loop below indexes three entries of each
    // list.
    ASSERT_EQ(loads.size(), 3u);
    ASSERT_EQ(stores.size(), 3u);
    const int64_t batch = 8 * 10 * 12;
    const int64_t cs = 128;  // 120 rounded up to 16 FP32 elements
    const int64_t n[3] = {4, 4, 2};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Slice i starts 4 * i batches in, each 960 elements of 4 bytes: 0, 15360 and 30720 bytes.
        // The last slice has two batches but still starts at batch 8.
        EXPECT_EQ(loads[i].src(), in.addr + (uint64_t)(4 * i * batch * 4));
        EXPECT_EQ(loads[i].dst(), kLocalBase);
        EXPECT_EQ(loads[i].shape(), (V{n[i], 8, 10, 12}));
        EXPECT_EQ(loads[i].src_stride(), (V{batch, 120, 12, 1}));
        // Eight channels fit in one row of lanes, so the next batch lies a single channel stride
        // further and both strides are 128. In global memory a batch is 8 * 120 = 960 elements
        // apart.
        EXPECT_EQ(loads[i].dst_stride(), (V{cs, cs, 12, 1}));
        EXPECT_EQ(stores[i].dst(), out.addr + (uint64_t)(4 * i * batch * 4));
        EXPECT_EQ(stores[i].shape(), (V{n[i], 8, 10, 12}));
        EXPECT_EQ(stores[i].dst_stride(), (V{batch, 120, 12, 1}));
    }
}

// The same group on the test thread, with the slot table checked on the way:
// the output's record has dims 4 and the input's shape.
TEST_F(DynamicGdma, CopyNetworkOnTheTestThread) {
    for (uint32_t dtype : {FP32, FP16, INT8}) {
        SCOPED_TRACE(dtype);
        const Tensor in{7, G + 0x100000, dtype, {10, 8, 10, 12}};
        const Tensor out{9, G + 0x200000, dtype, {}};
        const std::vector<uint8_t> data = random_bytes(bytes_of(in), 11 + dtype);
        put(in.addr, data);
        // Cleared so that the comparison below can't pass on bytes left by the previous data type.
        put(out.addr, std::vector<uint8_t>(data.size(), 0));
        const auto res = run({in}, {out}, copy_group(in, 9, 4));
        EXPECT_TRUE(get(out.addr, data.size()) == data);
        EXPECT_EQ(res[0].dims, 4);
        EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{10, 8, 10, 12}));
        EXPECT_EQ(res[0].dtype, (int32_t)dtype);
    }
}

// h split: window 10, stride 1, pads 1 and 1 over 20 rows gives rows 0-8,
// 7-16 and 15-19; loads and stores take the same rows and the output equals
// the input.
TEST_F(DynamicGdma, HSplitRows) {
    const Tensor in{7, G + 0x100000, FP32, {1, 4, 20, 16}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    Group g;
    g.h.n_slice = 1;
    // The slice height is 10 and neighbours share window minus stride, 3 - 1 = 2 rows, so starts
    // advance by 8 from row -1 for the padding: -1, 7, 15. Clipped to the 20 real rows, the
    // ten-row windows become 0-8, 7-16 and 15-19.
    g.wide = {{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1, .h_pad_down = 1,
               .h_pad_up = 1, .h_tail = 0}};
    g.timesteps = {{{gdma_step_of(0, load_in(0, 9, 7, FP32))}, {gdma_step_of(1, store_out(0, 9, FP32))}}, {}};

    const std::vector<Cmd> cmds = record({in}, {out}, g);
    // Three slices of one load and one store each. At depth 1 a slice finishes before the next
    // begins, so load and store alternate and can be picked by 2 * i and 2 * i + 1.
    ASSERT_EQ(cmds.size(), 6u);
    const int64_t first[3] = {0, 7, 15}, rows[3] = {9, 10, 5};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Cmd &ld = cmds[2 * i], &st = cmds[2 * i + 1];
        // Rounded up to a multiple of 16 elements. Rows of 16 make that exact here: 144, 160 and
        // 80.
        const int64_t cs = (rows[i] * 16 + 15) / 16 * 16;
        EXPECT_EQ(ld.src(), in.addr + (uint64_t)(first[i] * 16 * 4));
        EXPECT_EQ(ld.shape(), (V{1, 4, rows[i], 16}));
        // The source strides describe the whole tensor, 20 * 16 = 320 elements per channel, even
        // though fewer rows are moved; the local side is packed to the rows of the slice.
        EXPECT_EQ(ld.src_stride(), (V{4 * 320, 320, 16, 1}));
        EXPECT_EQ(ld.dst_stride(), (V{cs, cs, 16, 1}));
        EXPECT_EQ(st.dst(), out.addr + (uint64_t)(first[i] * 16 * 4));
        EXPECT_EQ(st.shape(), (V{1, 4, rows[i], 16}));
        EXPECT_EQ(st.src_stride(), (V{cs, cs, 16, 1}));
    }

    // Rows 7, 8, 15 and 16 are moved twice, but both slices write the same values there, so a
    // byte-for-byte match is still the right check.
    const std::vector<uint8_t> data = random_bytes(bytes_of(in), 5);
    put(in.addr, data);
    const auto res = run({in}, {out}, g);
    EXPECT_TRUE(get(out.addr, data.size()) == data);
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{1, 4, 20, 16}));
}

// A store of 8 channels into a 16-channel destination at offset 8 leaves
// channels 0-7 alone; both outputs get their own channel counts.
TEST_F(DynamicGdma, ChannelPlacement) {
    const Tensor in{7, G + 0x100000, FP32, {1, 8, 4, 4}};
    const Tensor local_out{9, G + 0x200000, FP32, {}};
    const Tensor dst{10, G + 0x300000, FP32, {}};
    Group g;
    g.inputs = {7};
    // The store reads local id 9 and names tensor 10 as destination, with 16 channels in total and
    // a channel offset of 8. The destination is filled with known bytes beforehand so that a write
    // outside channels 8-15 shows up.
    g.timesteps = {{{gdma_step_of(0, load_in(0x100, 9, 7, FP32))},
                    {gdma_step_of(1, store_out(0x100, 9, FP32, 16, 8, 10))}},
                   {}};
    const std::vector<uint8_t> data = random_bytes(bytes_of(in), 3);
    const std::vector<uint8_t> before = random_bytes(16 * 16 * 4, 4);
    put(in.addr, data);
    put(dst.addr, before);
    const auto res = run({in}, {local_out, dst}, g);
    std::vector<uint8_t> want = before;
    // A channel is 4 * 4 = 16 elements of 4 bytes, so channel 8 begins at byte 512 and the eight
    // copied channels fill the rest of the 1024 bytes.
    memcpy(want.data() + 8 * 16 * 4, data.data(), data.size());
    EXPECT_TRUE(get(dst.addr, want.size()) == want);
    EXPECT_EQ(shape_of(res[1]), (std::vector<int32_t>{1, 16, 4, 4}));
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{1, 8, 4, 4}));
}

// ---- addresses ----------------------------------------------------------------------------

// F = 70: lane 6, one channel row in. A type-13 address inside the region
// reads from it plus the offset.
TEST_F(DynamicGdma, StartPositionAndRelocation) {
    const Tensor in{7, G + 0x100000, FP32, {1, 2, 3, 5}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    const fw_gdma_ld_itm_extend_neuron_t itm = load_itm(kNeuronBase + 0x800, 0x2000, 11, 7);
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(0, load_in(0x40, 9, 7, FP32, 70))}, {gdma_step_of(13, itm)}}, {}};
    const std::vector<Cmd> cmds = record({in}, {out}, g);
    ASSERT_EQ(cmds.size(), 2u);
    const uint64_t cs_bytes = 16 * 4;  // 15 rounded up to 16 FP32 elements
    // Start position 70 over rows of 64 lanes is row 1, lane 6. The lane adds 6 * 0x40000 and the
    // row adds one channel of 64 bytes, so the offset from the local base is 0x180080.
    EXPECT_EQ(cmds[0].dst(), kLocalBase + 0x40 + 6ull * kLane + cs_bytes);
    EXPECT_EQ(cmds[0].src(), in.addr);
    EXPECT_EQ(cmds[1].src(), kNeuronBase + 0x800 + kOffset);
    EXPECT_EQ(cmds[1].dst(), kLocalBase + 0x2000);
    EXPECT_EQ(cmds[1].shape(), (V{1, 2, 3, 5}));
}

// The slot tables a load leaves: the local id with the record's use count
// and ch', the source id with the slice's own shape.
TEST_F(DynamicGdma, LoadRegistersLocalAndSourceIds) {
    // A lambda converts to a plain function pointer only when it captures nothing, so the probe
    // passes its findings out through statics. The count is reset because statics outlive a
    // repeated run of the test.
    static local_tensor_payload_t seen[2];
    static int seen_count;
    seen_count = 0;
    // A probe in a free step slot reads both nodes out of the slot's table.
    constexpr uint32_t kProbe = 6;
    gdma_func_map[kProbe] = [](dynamic_context_t *ctx, pipe_slot_t *slot, int) {
        // A step function has to consume its own parameter block, or the next record would be read
        // from the wrong position.
        dynamic_stream_skip(ctx, ctx->layer_param_size);
        if (seen_count) return;
        // Each find spends one use and returns the count from before it, so the 3 and 1 checked
        // below are the counts the load registered.
        local_tensor_node_find(slot->local_tensors, 9, &seen[0]);
        local_tensor_node_find(slot->local_tensors, 7, &seen[1]);
        seen_count = 2;
    };
    fw_gdma_ld_in_neuron_t ld = load_in(0, 9, 7, FP16, 0, 3);
    ld.ch_override = 5;
    const Tensor in{7, G + 0x100000, FP16, {2, 3, 20, 6}};
    Group g;
    g.h.n_slice = 2;
    g.wide = {{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1, .h_pad_down = 1,
               .h_pad_up = 1, .h_tail = 0}};
    g.timesteps = {{{gdma_step_of(0, ld)}, {DynamicStreamWriter::gdma_step(kProbe)}}, {}};
    // Only the first slice is looked at.
    record({in}, {}, g);
    // The table is shared by the tests of the process, so the probe must not stay in it.
    gdma_func_map[kProbe] = nullptr;
    ASSERT_EQ(seen_count, 2);
    const local_tensor_payload_t &l = seen[0], &s = seen[1];
    EXPECT_EQ(l.tensor_id, 9u);
    EXPECT_EQ(std::vector<int32_t>(l.slice, l.slice + 6),
              (std::vector<int32_t>{1, 0, 10, 0, 0, 0}));
    EXPECT_EQ(l.dims, 4);
    // The override gives the local tensor 5 channels where the source has 3, and its shape keeps
    // the full 20 rows. The source entry below instead has 3 channels and the 9 rows of the first
    // slice, one of its ten being padding.
    EXPECT_EQ(std::vector<int32_t>(l.shape, l.shape + 4), (std::vector<int32_t>{2, 5, 20, 6}));
    EXPECT_EQ(l.remain_use, 3);
    EXPECT_EQ(l.dtype, (int32_t)FP16);
    EXPECT_EQ(s.tensor_id, 7u);
    EXPECT_EQ(std::vector<int32_t>(s.slice, s.slice + 3), (std::vector<int32_t>{1, 0, 10}));
    EXPECT_EQ(std::vector<int32_t>(s.shape, s.shape + 5), (std::vector<int32_t>{2, 3, 9, 6, 0}));
    EXPECT_EQ(s.remain_use, 1);
}

// Mode 3 broadcasts each source channel into ch' lanes.
TEST_F(DynamicGdma, ChannelBroadcastLoad) {
    const Tensor in{7, G + 0x100000, INT8, {1, 2, 2, 8}};
    fw_gdma_ld_in_neuron_t ld = load_in(0, 9, 7, INT8);
    ld.ch_override = 3;
    ld.mode = 3;
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(0, ld)}}, {}};
    const std::vector<Cmd> cmds = record({in}, {}, g);
    // One command is issued per source channel. Channel k starts at lane 3 * k, so the second goes
    // to 3 * 0x40000 = 0xC0000 and reads 16 bytes further on, 2 * 8 elements of one byte.
    ASSERT_EQ(cmds.size(), 2u);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(cmds[k].dst(), kLocalBase + (uint64_t)k * 3 * kLane);
        EXPECT_EQ(cmds[k].src(), in.addr + (uint64_t)k * 16);
        EXPECT_EQ(cmds[k].f(GDMA_DST_C), 3u);
    }
    // With the model on every one of the six lanes holds its channel.
    const std::vector<uint8_t> data = random_bytes(32, 9);
    put(in.addr, data);
    run({in}, {}, g);
    // Lanes 0-2 must hold source channel 0 and lanes 3-5 channel 1, which is what lane / 3 picks.
    for (int lane = 0; lane < 6; lane++)
        EXPECT_EQ(memcmp(get_local_memaddr_by_node(0, lane), data.data() + (lane / 3) * 16, 16), 0)
            << lane;
}

// Intermediate tensors: a type-13 load from a relocated address and type-3
// stores to a relocated address and, with address 0, into channels 2-3 of a
// network output.
TEST_F(DynamicGdma, IntermediateLoadAndStores) {
    const Tensor in{7, G + 0x100000, FP32, {1, 2, 3, 5}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    // Two stores read local id 11 in the same slice and each lookup spends a use, hence a use
    // count of 2.
    const fw_gdma_ld_itm_extend_neuron_t ld = load_itm(kNeuronBase + 0x100, 0x800, 11, 7, 2);
    fw_gdma_st_itm_neuron_t st{};
    st.dst_addr = kNeuronBase + 0x800;
    st.local_addr = 0x800;
    st.local_id = 11;
    st.dst_id = 12;
    st.dtype = FP32;
    fw_gdma_st_itm_neuron_t to_out = st;
    to_out.dst_addr = 0;
    // Four channels in total in the high half and channel offset 2 in the low half, 0x00040002.
    // With address 0 the destination is found through dst_id, here network output 9.
    to_out.ch_info = 4u << 16 | 2;
    to_out.dst_id = 9;
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(13, ld)}, {gdma_step_of(3, st)}, {gdma_step_of(3, to_out)}}, {}};
    const std::vector<uint8_t> data = random_bytes(bytes_of(in), 51);
    const std::vector<uint8_t> before = random_bytes(data.size() * 2, 52);
    // The records carry addresses before relocation, so the test places and reads data at those
    // addresses plus kOffset.
    put(kNeuronBase + 0x100 + kOffset, data);
    put(out.addr, before);
    const auto res = run({in}, {out}, g);
    EXPECT_TRUE(get(kNeuronBase + 0x800 + kOffset, data.size()) == data);
    std::vector<uint8_t> want = before;
    memcpy(want.data() + data.size(), data.data(), data.size());
    EXPECT_TRUE(get(out.addr, want.size()) == want);
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{1, 4, 3, 5}));
}

// ---- coefficients -------------------------------------------------------------------------

fw_gdma_coeff_t coeff(uint32_t layout, uint32_t A, uint32_t B, uint32_t g, uint32_t P,
                      uint32_t Q, uint32_t local_addr = 0) {
    fw_gdma_coeff_t r{};
    r.addr = 0x500;
    r.local_addr = local_addr;
    // Two 16-bit values share a word with the second on top: A = 64 and B = 3 give 0x00030040. The
    // word below packs P and Q the same way.
    r.ab = B << 16 | A;
    r.pq = Q << 16 | P;
    r.layout = (uint8_t)layout;
    r.groups = (uint8_t)g;
    r.dtype = FP32;
    return r;
}

TEST_F(DynamicGdma, CoefficientShapes) {
    const Tensor in{7, G + 0x100000, FP32, {1, 1, 1, 1}};
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(4, coeff(2, 64, 3, 2, 3, 3, 40 * kLane + 0x80))},
                    {gdma_step_of(4, coeff(0, 16, 4, 0, 3, 3))}},
                   {}};
    const std::vector<Cmd> cmds = record({in}, {}, g);
    ASSERT_EQ(cmds.size(), 2u);
    // Layout 2 with A = 64, B = 3 and two groups gives n = 3 * 2 = 6 and c = 64 / 2 = 32, with a 3
    // x 3 kernel. Layout 0 further down turns A = 16, B = 4 and the same kernel into 16 channels
    // of 9 x 4.
    EXPECT_EQ(cmds[0].shape(), (V{6, 32, 3, 3}));
    EXPECT_EQ(cmds[0].src(), 0x500 + kCoeff);
    EXPECT_EQ(cmds[0].dst(), kLocalBase + 40 * kLane + 0x80);
    // Compact from lane 40: 32 channels reach two lane rows.
    EXPECT_EQ(cmds[0].dst_stride(), (V{18, 9, 3, 1}));
    // In global memory the batches are 32 * 9 = 288 elements apart. Locally, starting at lane 40,
    // channels 0-23 fill lanes 40-63 and the other eight wrap into a second row, so the batch
    // stride is 2 * 9 = 18.
    EXPECT_EQ(cmds[0].src_stride(), (V{288, 9, 3, 1}));
    EXPECT_EQ(cmds[1].shape(), (V{1, 16, 9, 4}));
    EXPECT_EQ(cmds[1].dst_stride(), (V{36, 36, 4, 1}));
}

// A stage-1 coefficient with the reuse flag loads in iteration 1 only;
// without it in every iteration that stage runs.
TEST_F(DynamicGdma, CoefficientReuse) {
    const Tensor in{7, G + 0x100000, FP32, {3, 1}};
    for (int reuse : {1, 0}) {
        SCOPED_TRACE(reuse);
        fw_gdma_coeff_t c = coeff(0, 16, 4, 0, 3, 3);
        c.reuse = (uint8_t)reuse;
        Group g;
        g.h.n_slice = 1;
        g.h.pipe_depth = 2;
        g.inputs = {7};
        g.timesteps = {{{gdma_step_of(4, c), 1}}, {}};
        // Three batches in slices of one make three slices. Stage 1 first runs in iteration 1,
        // where the reused coefficient is loaded once; without the flag it is loaded for each
        // slice.
        EXPECT_EQ(record({in}, {}, g).size(), reuse ? 1u : 3u);
    }
}

fw_gdma_coeff_neuron_t coeff_neuron(uint32_t id, uint32_t ch, uint32_t h, uint32_t w) {
    // Describes a coefficient that is handled like a neuron, with its own channels, height and
    // width. The upper halves of h_window and step_pad stay zero here; the h-split test fills them
    // to give the record its own row windows.
    fw_gdma_coeff_neuron_t r{};
    r.addr = 0x800;
    r.local_addr = 0x1000;
    r.w_ch = ch << 16 | w;
    r.h_window = h;
    r.dtype = FP32;
    r.tensor_id = id;
    r.use_count = 1;
    return r;
}

// Batch-free: one batch at index 0 whatever the slot carries.
TEST_F(DynamicGdma, CoefficientNeuronBatchFree) {
    const Tensor in{7, G + 0x100000, FP32, {6, 1}};
    fw_gdma_coeff_neuron_t c = coeff_neuron(0, 3, 4, 5);
    Group g;
    g.h.n_slice = 2;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(5, c)}}, {}};
    std::vector<Cmd> cmds = record({in}, {}, g);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[1].shape(), (V{2, 3, 4, 5}));
    // The second slice of two starts at batch 2, and a batch is 3 * 4 * 5 = 60 elements of 4
    // bytes, so it reads 480 bytes in.
    EXPECT_EQ(cmds[1].src(), 0x800 + kCoeff + 2ull * 60 * 4);
    EXPECT_EQ(cmds[1].dst_stride(), (V{20, 20, 5, 1}));
    c.batch_free = 1;
    g.timesteps = {{{gdma_step_of(5, c)}}, {}};
    cmds = record({in}, {}, g);
    ASSERT_EQ(cmds.size(), 3u);
    // Each of the three slices loads the same single batch from the same address.
    for (const Cmd &k : cmds) {
        EXPECT_EQ(k.shape(), (V{1, 3, 4, 5}));
        EXPECT_EQ(k.src(), 0x800 + kCoeff);
    }
}

// In an h-split group a type-5 record cuts its own rows: h step 8, top
// padding 1 and windows of 10 over 20 rows give rows 0-8, 7-16 and 15-19,
// in the compact channel stride of the rows loaded.
TEST_F(DynamicGdma, CoefficientNeuronRowsOfItsOwn) {
    const Tensor in{7, G + 0x100000, FP32, {1, 4, 20, 16}};
    fw_gdma_coeff_neuron_t c = coeff_neuron(0, 2, 20, 16);
    // Top padding 1 in the high half and step 8 in the low half. The next word holds the window of
    // 10 above the full height of 20. The group's own split cuts the same rows, but the two
    // channels and the address come from this record.
    c.step_pad = 1u << 16 | 8;
    c.h_window = 10u << 16 | 20;
    Group g;
    g.h.n_slice = 1;
    g.wide = {{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1, .h_pad_down = 1,
               .h_pad_up = 1, .h_tail = 0}};
    g.timesteps = {{{gdma_step_of(5, c)}}, {}};
    const std::vector<Cmd> cmds = record({in}, {}, g);
    ASSERT_EQ(cmds.size(), 3u);
    const int64_t first[3] = {0, 7, 15}, rows[3] = {9, 10, 5};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i].src(), 0x800 + kCoeff + (uint64_t)(first[i] * 16 * 4));
        EXPECT_EQ(cmds[i].shape(), (V{1, 2, rows[i], 16}));
        EXPECT_EQ(cmds[i].dst_stride(), (V{rows[i] * 16, rows[i] * 16, 16, 1}));
        EXPECT_EQ(cmds[i].src_stride(), (V{2 * 320, 320, 16, 1}));
    }
}

// Registered with its output info, the coefficient is stored out like a
// neuron.
TEST_F(DynamicGdma, CoefficientNeuronRegisteredAndStored) {
    const Tensor in{7, G + 0x100000, FP32, {1, 1}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    fw_gdma_coeff_neuron_t c = coeff_neuron(9, 3, 4, 5);
    c.flags = 0x10;
    c.register_flag = 1;
    fw_dynamic_output_info_t info{};
    info.dims = 4;
    const int32_t shape[4] = {1, 3, 4, 5};
    memcpy((uint8_t *)&info + offsetof(fw_dynamic_output_info_t, shape), shape, sizeof(shape));
    std::vector<uint8_t> rec = gdma_step_of(5, c);
    DynamicStreamWriter tail;
    tail.u32(40).raw(&info, 40);
    // The output info follows the finished step record as a byte size and then its block. At depth
    // 1 no stage word counts the record's bytes, so appending to it is enough.
    rec.insert(rec.end(), tail.bytes.begin(), tail.bytes.end());
    Group g;
    g.inputs = {7};
    // The store has to repeat the local address 0x1000 and the id 9 that the coefficient was
    // loaded under.
    g.timesteps = {{{rec}, {gdma_step_of(1, store_out(0x1000, 9, FP32))}}, {}};
    const std::vector<uint8_t> data = random_bytes(60 * 4, 21);
    put(0x800 + kCoeff, data);
    const auto res = run({in}, {out}, g);
    EXPECT_TRUE(get(out.addr, data.size()) == data);
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{1, 3, 4, 5}));
}

// ---- moves --------------------------------------------------------------------------------

fw_gdma_mv_out_neuron_t move_out(uint32_t src_id, uint32_t chs, uint32_t dst_id, uint32_t chd,
                                 uint32_t offset) {
    fw_gdma_mv_out_neuron_t r{};
    // Channel count and source id share one word, destination channel total and offset the other:
    // four channels of tensor 7 into channels 4-7 of eight give 0x00040007 and 0x00080004.
    r.src_info = chs << 16 | src_id;
    r.dst_info = chd << 16 | offset;
    r.dst_id = dst_id;
    r.dtype = FP32;
    return r;
}

TEST_F(DynamicGdma, MoveIntoOutputChannels) {
    const Tensor in{7, G + 0x100000, FP32, {1, 4, 6, 8}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(8, move_out(7, 4, 9, 8, 4))}}, {}};
    const std::vector<uint8_t> data = random_bytes(bytes_of(in), 31);
    const std::vector<uint8_t> before = random_bytes(data.size() * 2, 32);
    put(in.addr, data);
    put(out.addr, before);
    const auto res = run({in}, {out}, g);
    std::vector<uint8_t> want = before;
    // The input fills exactly the upper half of the output: four channels of 6 * 8 elements of 4
    // bytes, 768 bytes, starting at byte 768.
    memcpy(want.data() + data.size(), data.data(), data.size());
    EXPECT_TRUE(get(out.addr, want.size()) == want);
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{1, 8, 6, 8}));
}

// A type-7 move between two intermediate tensors reads and writes the
// relocated addresses.
TEST_F(DynamicGdma, MoveBetweenIntermediates) {
    const Tensor in{7, G + 0x100000, FP32, {1, 1}};
    fw_gdma_mv_itm_neuron_t mv{};
    mv.src_addr = kNeuronBase + 0x100;
    mv.dst_addr = kNeuronBase + 0x900;
    mv.src_info = 1u << 16 | 20;
    mv.dst_info = 1u << 16;
    mv.dst_id = 21;
    mv.dtype = FP32;
    Group g;
    // Tensor 20 is not a network input, so it enters the group through a key with one consumer.
    // The move names it as its source, and a source missing from the group inputs is refused.
    g.inputs = {7, 20};
    g.keys = {DynamicStreamWriter::key(20, 1), DynamicStreamWriter::key(21, 1)};
    g.timesteps = {{{gdma_step_of(7, mv)}}, {}};
    const std::vector<Cmd> cmds = record({in}, {}, g);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].src(), kNeuronBase + 0x100 + kOffset);
    EXPECT_EQ(cmds[0].dst(), kNeuronBase + 0x900 + kOffset);
    EXPECT_EQ(cmds[0].shape(), (V{1, 1, 1, 1}));
}

// ---- an empty input -----------------------------------------------------------------------

// N = 0: nothing moves, the id is registered and found, the shape record
// keeps the 0.
TEST_F(DynamicGdma, EmptyBatch) {
    const Tensor in{7, G + 0x100000, FP32, {0, 8, 4, 4}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    Group g;
    g.h.n_slice = 4;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(0, load_in(0, 9, 7, FP32))}, {gdma_step_of(1, store_out(0, 9, FP32))}}, {}};
    // The recording shows that no command is issued; the full run after it shows that the store
    // still finds the id and passes on a shape with zero batches.
    EXPECT_TRUE(record({in}, {out}, g).empty());
    const auto res = run({in}, {out}, g);
    EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{0, 8, 4, 4}));
}

// ---- refusals -----------------------------------------------------------------------------

std::string assert_re(const std::string &func, const std::string &expr) {
    // Matches any number after the function name, so the tests don't depend on where in the source
    // the assertion stands. The pattern ends after the info prefix, and callers append the info
    // text where they check it.
    return qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") + "[0-9]+" +
           qk_test::re_escape(": " + expr + "\nASSERT info: ");
}

std::string request_re(const std::string &func) {
    return qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"0\" failed.");
}

TEST_F(DynamicGdma, RefusesALongRecord) {
    const Tensor in{7, G + 0x100000, FP32, {1, 1}};
    Group g;
    g.inputs = {7};
    // The extra argument makes the parameter block 29 bytes long, more than the load record the
    // assertion measures it against. The check runs in a child process, so the node of this test
    // stays usable for the refusals that follow.
    g.timesteps = {{{gdma_step_of(0, load_in(0, 9, 7, FP32), 29)}}, {}};
    EXPECT_EXIT(QK_DEATH(run({in}, {}, g, false)), testing::ExitedWithCode(255),
                assert_re("dynamic_load_neuron_ctrl",
                          "ctx->layer_param_size <= sizeof(fw_gdma_ld_in_neuron_t)") +
                    qk_test::re_escape("none.\n"));
    fw_gdma_coeff_neuron_t c = coeff_neuron(9, 1, 1, 1);
    c.flags = 0x10;
    c.register_flag = 1;
    std::vector<uint8_t> rec = gdma_step_of(5, c);
    DynamicStreamWriter tail;
    // The 44 bytes exceed the 40-byte output info. The temporary vector lives until the end of the
    // statement, so raw copies from it in time.
    tail.u32(44).raw(std::vector<uint8_t>(44).data(), 44);
    rec.insert(rec.end(), tail.bytes.begin(), tail.bytes.end());
    g.timesteps = {{{rec}}, {}};
    EXPECT_EXIT(QK_DEATH(run({in}, {}, g, false)), testing::ExitedWithCode(255),
                assert_re("dynamic_load_coeff_neuron_ctrl",
                          "ctx->layer_param_size <= sizeof(fw_dynamic_output_info_t)"));
    // Nine dims in the output info.
    fw_dynamic_output_info_t info{};
    // This block has the accepted size of 40 bytes, so the run gets past the length check and
    // fails on the dims instead.
    info.dims = 9;
    rec = gdma_step_of(5, c);
    // Both the tail and the step record are rebuilt; otherwise the oversized block from before
    // would still come first.
    tail.bytes.clear();
    tail.u32(40).raw(&info, 40);
    rec.insert(rec.end(), tail.bytes.begin(), tail.bytes.end());
    g.timesteps = {{{rec}}, {}};
    EXPECT_EXIT(QK_DEATH(run({in}, {}, g, false)), testing::ExitedWithCode(255),
                assert_re("dynamic_load_coeff_neuron_ctrl", "dims <= 8"));
}

// Step type 2 reports first; with the switch off it is stepped over and the
// group goes on.
TEST_F(DynamicGdma, StepTypeTwo) {
    const Tensor in{7, G + 0x100000, FP32, {1, 2, 2, 2}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    Group g;
    g.inputs = {7};
    // The 64 bytes of 0xff stand in the stream ahead of the load and store. The copy can succeed
    // only if exactly the recorded size is stepped over.
    g.timesteps = {{{DynamicStreamWriter::gdma_step(2, std::vector<uint8_t>(64, 0xff))},
                    {gdma_step_of(0, load_in(0, 9, 7, FP32))},
                    {gdma_step_of(1, store_out(0, 9, FP32))}},
                   {}};
    EXPECT_EXIT(QK_DEATH(run({in}, {out}, g, false)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] invalid GDMA type 2\n") +
                    request_re("dynamic_load_neuron_ctrl"));
    // Declared after the death check, which needs the switch on, and in force until the test ends.
    qk_test::SwitchOff off;
    const std::vector<uint8_t> data = random_bytes(32, 41);
    put(in.addr, data);
    run({in}, {out}, g);
    EXPECT_NE(log.find("[ERR] invalid GDMA type 2\n"), std::string::npos);
    EXPECT_TRUE(get(out.addr, data.size()) == data);
}

// With the switch off a code above 10 is FP32 of element size 0: the offsets
// collapse, every slice moves the first one's bytes, and the run ends with
// the shapes registered.
TEST_F(DynamicGdma, TypesOfNoElementSizeWithTheSwitchOff) {
    qk_test::SwitchOff off;
    // No data is compared in this test, because the slices don't address separate bytes; the shape
    // is what must come through.
    for (uint32_t dtype : {11u, 200u}) {
        SCOPED_TRACE(dtype);
        const Tensor in{7, G + 0x100000, dtype, {2, 3, 4, 5}};
        const Tensor out{9, G + 0x200000, dtype, {}};
        Group g;
        g.h.n_slice = 1;
        g.inputs = {7};
        g.timesteps = {{{gdma_step_of(0, load_in(0x40, 9, 7, dtype, 70))},
                        {gdma_step_of(1, store_out(0x40, 9, dtype))}},
                       {}};
        const auto res = run({in}, {out}, g);
        EXPECT_EQ(shape_of(res[0]), (std::vector<int32_t>{2, 3, 4, 5}));
    }
}

TEST_F(DynamicGdma, MoveOfAnUnknownGroupInput) {
    const Tensor in{7, G + 0x100000, FP32, {1, 4, 6, 8}};
    const Tensor out{9, G + 0x200000, FP32, {}};
    Group g;
    // Tensor 7 is an input of the network but not of this group, and the move looks its source up
    // among the group's inputs.
    g.inputs = {9};
    g.timesteps = {{{gdma_step_of(8, move_out(7, 4, 9, 8, 4))}}, {}};
    EXPECT_EXIT(QK_DEATH(run({in}, {out}, g, false)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Cannot find group input tensor id 7.\n") +
                    request_re("dynamic_move_neuron_ctrl"));
}

// An address past the neuron region stops the step before any command.
TEST_F(DynamicGdma, UnmappedAddress) {
    const Tensor in{7, G + 0x100000, FP32, {1, 2, 3, 5}};
    // The region ends just before this address, so it is the first one that no longer maps.
    const fw_gdma_ld_itm_extend_neuron_t itm = load_itm(kNeuronBase + 0x1000, 0, 11, 7);
    Group g;
    g.inputs = {7};
    g.timesteps = {{{gdma_step_of(13, itm)}}, {}};
    // The child records with the model off and, at its exit, tells how many
    // DMA command words it had issued.
    static std::vector<uint32_t> *issued;
    // The exit handler can't capture, so it reaches the word list through the static pointer.
    // Leaving through exit doesn't destroy locals, so the recorder is still alive when the handler
    // runs. It prints to stderr, which is the stream the death test matches against.
    EXPECT_EXIT(
        {
            qk_test::SwitchGuard guard;
            forbid_atomic_cmodel();
            allow_store_cmd();
            qk_test::Recording rec(false, true);
            issued = &rec.gdma_words;
            atexit([] { fprintf(stderr, "DMA words issued: %zu\n", issued->size()); });
            QK_DEATH(run({in}, {}, g, false));
        },
        testing::ExitedWithCode(255),
        assert_re("dynamic_load_neuron_ctrl", "src_addr != 0xFFFFFFFFFFFFFFFF") +
            ".*DMA words issued: 0\n");
}

TEST(DynamicGdmaLeaks, NothingLeaks) {
    // In a test filter the patterns after the minus sign are all exclusions, so the four tests
    // that end a child process on purpose are left out. The suite name of this test doesn't match
    // DynamicGdma.*, so it doesn't start itself again.
    qk_test::expect_no_leaks_in("DynamicGdma.*-DynamicGdma.RefusesALongRecord:"
                                "DynamicGdma.StepTypeTwo:DynamicGdma.MoveOfAnUnknownGroupInput:"
                                "DynamicGdma.UnmappedAddress");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_tensor_gdma_test
