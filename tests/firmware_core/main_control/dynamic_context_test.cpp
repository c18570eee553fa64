// The run context of a dynamic network: group framing, registration of the
// network's tensors, address relocation, lookups, the global-layer tensor
// reader and the bounds every stream read keeps. Most cases call the context
// directly on the test thread with the stream placed in node 0's global
// memory; one runs a whole stream inside a named kernel posted through the
// message ring, and a child re-runs the suite with leak detection on.
// labels: threads
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "dynamic_context.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "firmware_runtime.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_context_test {

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::InputRecord;
using qk_test::OutputRecord;
using qk_test::WideInput;

// Device address of the first byte of global memory: address G + x and host pointer
// get_global_memaddr(0) + x name the same byte.
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMem = qk_test::kNodeMem;
// Source paths the death tests look for in assertion messages. Where a pattern also names a line
// number, moving code in that source means updating the test.
constexpr const char *kCommon = "firmware_core/src/main_control/dynamic_context_common";
constexpr const char *kCtrl = "firmware_core/src/main_control/dynamic_ctrl_func";
constexpr const char *kGlobal = "firmware_core/src/main_control/dynamic_global_layer_control";

// Relocation parameters: neuron base B, range bounds b0 < b1.
constexpr uint64_t B = G + 0x100000;
// Exclusive upper ends of the two neuron ranges. Range 0 is [B, b0) and moves by kOffsets[0],
// range 1 is [b0, b1) and moves by kOffsets[1]. A non-zero address below B counts as a coefficient
// and moves by kCoeff.
constexpr uint64_t kBounds[2] = {G + 0x200000, G + 0x300000};
constexpr uint64_t kOffsets[2] = {0x10000000, 0x20000000};
constexpr uint64_t kCoeff = 0x7000;
// The all-ones address that relocation returns when an address at or above B falls in no range.
constexpr uint64_t kUnmapped = ~0ull;

// Packs a tensor id with its consumer count. The count 0xffff marks network inputs and outputs,
// which recycling leaves alone.
uint32_t key(uint32_t id, uint32_t count) { return DynamicStreamWriter::key(id, count); }

using qk_test::request_re;

// Builds one network record. Dimensions past the given ones are set to 1, but an empty shape gives
// dims 0 and an all-zero shape, which is how the tests present an output whose shape is not known
// yet.
dynamic_io_tensor_t io(uint64_t addr, std::vector<int32_t> shape = {}, int32_t dtype = 0) {
    dynamic_io_tensor_t t{};
    t.addr = addr;
    t.dims = (int32_t)shape.size();
    for (int i = 0; i < 8; i++) t.shape[i] = i < t.dims ? shape[i] : 1;
    if (shape.empty()) memset(t.shape, 0, sizeof(t.shape));
    t.dtype = dtype;
    return t;
}

// Node 0 without its firmware thread: the context runs on the test thread.
class DynamicFrame : public ::testing::Test {
protected:
    // The current node index has to be set as well as the memory created, because the context code
    // runs here without the firmware thread.
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kMem), 0);
        set_cur_nodechip_idx(0);
    }
    // A run that reached its last group has already destroyed the context and left global_tensors
    // null, so destroying is conditional. It happens before the node's memory goes away, and the
    // assertion switch is turned back on for the next test.
    void TearDown() override {
        if (ctx.global_tensors) dynamic_context_destroy(&ctx);
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }

    // Writes the stream at offset off of global memory; returns its host pointer.
    uint8_t *place(const std::vector<uint8_t> &bytes, uint64_t off = 0x1000) {
        host_dma_copy_s2d_cmodel(G + off, bytes.data(), bytes.size(), 0);
        return get_global_memaddr(0) + off;
    }
    // The stream ends exactly at the end of global memory.
    uint8_t *place_at_end(const std::vector<uint8_t> &bytes) {
        return place(bytes, kMem - bytes.size());
    }

    // Prepares the context without consuming the stream, so callers can take ctx.stream as the
    // base for consumed(). With ranges = 0 the bounds and offsets are passed but must not be used.
    void init(uint8_t *stream, uint32_t ranges = 2) {
        dynamic_context_init(&ctx, stream, B, ranges, kBounds, kOffsets, kCoeff);
    }
    // Init, then the id lists of the stream.
    void start(const std::vector<uint8_t> &bytes) {
        init(place(bytes));
        dynamic_context_set_io_tensors(&ctx, (int)inputs.size(), inputs.data(),
                                       (int)outputs.size(), outputs.data());
    }
    size_t consumed(const uint8_t *base) const { return (size_t)(ctx.stream - base); }

    const global_tensor_node_t *node(uint32_t id) {
        return global_tensor_node_find(id, ctx.global_tensors);
    }

    dynamic_context_t ctx{};
    std::vector<dynamic_io_tensor_t> inputs, outputs;
};

// ---- framing ------------------------------------------------------------------------------

// Group count 0: the first next_group destroys the context and the output
// records get the registered shapes; an id that is also an input gets the
// input's description, and its entry holds the input's address.
TEST_F(DynamicFrame, GroupCountZeroWritesRegisteredShapes) {
    inputs = {io(G + 0x1000, {1, 3, 5, 5}, 1)};
    inputs[0].elem_num = 0;
    outputs = {io(G + 0x2000, {}, 2), io(G + 0x3000, {}, 0)};
    DynamicStreamWriter w;
    // Input id 7, output ids 4 and 7. Output record 1 therefore shares its id with input record 0,
    // while output 4 has no description from anywhere.
    w.ids({7}).ids({4, 7}).group_count(0);
    start(w.bytes);
    ASSERT_NE(node(7), nullptr);
    EXPECT_EQ(node(7)->addr, G + 0x1000);
    EXPECT_EQ(node(7)->key, key(7, 0xffff));
    EXPECT_EQ(node(4)->key, key(4, 0xffff));
    EXPECT_EQ(node(4)->addr, G + 0x2000);

    // Reads the count 0, so this one call writes the output records, frees the tensor table and
    // reports the end.
    EXPECT_EQ(dynamic_context_next_group(&ctx), 0);
    EXPECT_EQ(ctx.global_tensors, nullptr);
    // Nothing registered a shape for tensor 4, so its record keeps dims 0 and its own dtype 2.
    EXPECT_EQ(outputs[0].dims, 0);
    EXPECT_EQ(outputs[0].dtype, 2);
    EXPECT_EQ(outputs[0].addr, G + 0x2000);
    EXPECT_EQ(outputs[1].dims, 4);
    EXPECT_EQ(std::vector<int32_t>(outputs[1].shape, outputs[1].shape + 4),
              (std::vector<int32_t>{1, 3, 5, 5}));
    // The dtype changes from the record's 0 to the input's 1, because both share the table entry
    // of id 7.
    EXPECT_EQ(outputs[1].dtype, 1);
    EXPECT_EQ(outputs[1].addr, G + 0x3000);  // the record's address is not changed
}

// Both header sizes must give the same fields and leave the stream right behind the header. The
// slice count 70000 does not fit in 16 bits, so a truncated read of the wide form would fail.
TEST_F(DynamicFrame, GroupHeaders) {
    struct Case {
        const char *name;
        GroupHeader h;
        size_t header_bytes;
        uint32_t want_n_slice;
    } cases[] = {
        {"12-byte", {.split_consume = 3, .timesteps = 1, .n_slice = 5, .in_num = 0, .new_num = 0,
                     .wide_inputs = false, .wide_header = false, .group_type = 2, .pipe_depth = 4},
         12, 5},
        {"16-byte", {.split_consume = 0, .timesteps = 7, .n_slice = 70000, .in_num = 0,
                     .new_num = 0, .wide_inputs = false, .wide_header = true, .group_type = 7,
                     .pipe_depth = 2, .byte4 = 99},
         16, 70000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DynamicStreamWriter w;
        // The extra word gives a reader that goes too far something to consume, so the mistake
        // shows in the byte count and not as a bounds failure.
        w.group_count(1).group_header(c.h).u32(0xdeadbeef);
        init(place(w.bytes));
        const uint8_t *base = ctx.stream;
        ASSERT_EQ(dynamic_context_next_group(&ctx), 1);
        // The first call also reads the 4-byte group count ahead of the header, so 16 or 20 bytes
        // are gone in total.
        EXPECT_EQ(consumed(base), 4 + c.header_bytes);
        EXPECT_EQ(ctx.n_slice, c.want_n_slice);
        EXPECT_EQ(ctx.split_consume_num, c.h.split_consume);
        EXPECT_EQ(ctx.timesteps, c.h.timesteps);
        // A group counts as global exactly when it has one timestep, so the second case with 7 is
        // not.
        EXPECT_EQ(dynamic_context_is_global(&ctx), c.h.timesteps == 1);
        EXPECT_EQ(ctx.group_type, c.h.group_type);
        EXPECT_EQ(ctx.pipe_depth, c.h.pipe_depth);
        EXPECT_EQ(ctx.group_idx, 0);
        EXPECT_EQ(ctx.group_num, 1);
        // Ends the single-group run, which also destroys the context before the next case
        // initialises it again.
        EXPECT_EQ(dynamic_context_next_group(&ctx), 0);
    }
}

// 16-byte inputs: a group with more inputs than any before grows id_buffer;
// a later, smaller group reuses it. u32 inputs point into the staging buffer.
TEST_F(DynamicFrame, WideInputsGrowIdBuffer) {
    DynamicStreamWriter w;
    w.group_count(4);
    // Sizes 2, 5 and 3: the first allocates, the second has to grow the buffer and the third has
    // to fit in what is there.
    const std::vector<std::vector<uint16_t>> groups = {{10, 11}, {20, 21, 22, 23, 24}, {30, 31, 32}};
    for (const auto &ids : groups) {
        GroupHeader h{};
        h.timesteps = 2;
        h.in_num = (uint8_t)ids.size();
        h.wide_inputs = true;
        w.group_header(h);
        std::vector<WideInput> records;
        // The fields are derived from the id with different offsets, id 20 giving 21 and 1020, so
        // a swapped field or a record read at the wrong step cannot match.
        for (uint16_t id : ids) records.push_back({.h_slice = (uint16_t)(id + 1), .tensor_id = id,
                                                   .h_tail = 1000u + id});
        w.wide_inputs(records);
    }
    GroupHeader narrow{};
    narrow.in_num = 2;
    w.group_header(narrow).ids({40, 41});
    init(place(w.bytes));

    std::vector<uint32_t *> buffers;
    std::vector<uint32_t> capacities;
    for (const auto &ids : groups) {
        ASSERT_EQ(dynamic_context_next_group(&ctx), 1);
        ASSERT_EQ(ctx.group_in_num, ids.size());
        ASSERT_NE(ctx.group_in_records, nullptr);
        for (size_t i = 0; i < ids.size(); i++) {
            EXPECT_EQ(ctx.group_in_ids[i], ids[i]);
            EXPECT_EQ(ctx.group_in_records[i].h_slice, ids[i] + 1);
            EXPECT_EQ(ctx.group_in_records[i].h_tail, 1000u + ids[i]);
        }
        // Wide records hold the id among other fields, so the ids are gathered into id_buffer to
        // give callers the same plain id array as narrow groups.
        EXPECT_EQ(ctx.group_in_ids, ctx.id_buffer);
        buffers.push_back(ctx.id_buffer);
        capacities.push_back(ctx.id_capacity);
    }
    // The capacity follows the largest group so far, so the group of 3 leaves it at 5 and, as the
    // next check shows, keeps the same buffer.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{2, 5, 5}));
    EXPECT_EQ(buffers[2], buffers[1]);
    ASSERT_EQ(dynamic_context_next_group(&ctx), 1);
    EXPECT_EQ(ctx.wide_inputs, 0u);
    // The record pointer must be cleared on a narrow group, or a caller would read the previous
    // group's slices.
    EXPECT_EQ(ctx.group_in_records, nullptr);
    EXPECT_EQ((const uint8_t *)ctx.group_in_ids, ctx.unpack_buffer);
    EXPECT_EQ(ctx.group_in_ids[0], 40u);
    EXPECT_EQ(ctx.group_in_ids[1], 41u);
    EXPECT_EQ(dynamic_context_next_group(&ctx), 0);
}

// New-tensor keys: a key of a network output keeps 0xffff through every
// recycle; a group-created tensor counts down at the end of each consuming
// group and is released at 0.
TEST_F(DynamicFrame, NewTensorKeysAndRecycling) {
    outputs = {io(G + 0x2000)};
    DynamicStreamWriter w;
    w.ids({}).ids({4}).group_count(3);
    GroupHeader g0{};
    g0.new_num = 2;
    // The stream gives both tensors two consumers. Tensor 4 is a network output and must not take
    // that count, while tensor 20 must.
    w.group_header(g0).keys({key(4, 2), key(20, 2)});
    for (int g = 1; g < 3; g++) {
        GroupHeader h{};
        h.in_num = 2;
        w.group_header(h).ids({4, 20});
    }
    start(w.bytes);
    ASSERT_EQ(dynamic_context_next_group(&ctx), 1);
    EXPECT_EQ(node(4)->key, key(4, 0xffff));
    EXPECT_EQ(node(4)->addr, G + 0x2000);  // kept, not cleared by the key's push
    EXPECT_EQ(node(20)->key, key(20, 2));

    testing::internal::CaptureStdout();
    ASSERT_EQ(dynamic_context_next_group(&ctx), 1);  // group 0 had no inputs
    // Entering group 2 recycles the inputs of group 1, so tensor 20 goes from 2 to 1 and its entry
    // is still there for group 2.
    ASSERT_EQ(dynamic_context_next_group(&ctx), 1);
    EXPECT_EQ(node(20)->key, key(20, 1));
    EXPECT_EQ(node(4)->key, key(4, 0xffff));
    // The closing call recycles group 2 before it ends the run, which takes tensor 20 to 0 and
    // releases it. Tensor 4 prints nothing because its count is never lowered.
    ASSERT_EQ(dynamic_context_next_group(&ctx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] ---> update node: tensor_id=20, consumer_num=1\n"
              "[DBG] ---> update node: tensor_id=20, consumer_num=0\n");
    EXPECT_EQ(outputs[0].dims, 0);
}

// ---- relocation ---------------------------------------------------------------------------

TEST_F(DynamicFrame, NeuronRelocation) {
    // Checks the addresses on both sides of each border. For example b0 - 1 still moves by
    // 0x10000000, while b0 itself belongs to the next range and moves by 0x20000000. Address 0
    // stays 0 and does not get the coefficient offset.
    const uint64_t b0 = kBounds[0], b1 = kBounds[1];
    struct Case {
        uint64_t compiled, want;
        uint32_t ranges;
    } cases[] = {
        {0, 0, 2},
        {B - 1, B - 1 + kCoeff, 2},
        {B, B + kOffsets[0], 2},
        {b0 - 1, b0 - 1 + kOffsets[0], 2},
        {b0, b0 + kOffsets[1], 2},
        {b1 - 1, b1 - 1 + kOffsets[1], 2},
        {b1, kUnmapped, 2},
        {b1 + 0x1234, kUnmapped, 2},
        {B, kUnmapped, 0},
        {B - 1, B - 1 + kCoeff, 0},
    };
    // Relocation never reads the stream, so one byte is enough to give the context a valid
    // pointer.
    uint8_t *stream = place({0});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.compiled << " ranges " << c.ranges);
        init(stream, c.ranges);
        dynamic_tensor_info_t info{};
        info.tensor_id = 3;
        info.addr = c.compiled;
        // Non-zero on purpose: registering the tensor has to clear reserved and elem_num, not
        // leave what the caller had.
        info.reserved = 0x55;
        info.elem_num = 9;
        EXPECT_EQ(dynamic_context_new_neuron_tensor(&ctx, &info, 1, 0), c.want);
        EXPECT_EQ(info.addr, c.want);
        EXPECT_EQ(info.reserved, 0u);
        EXPECT_EQ(info.elem_num, 0);
        // The plain relocation call must agree with the path through the tensor record in every
        // case, the null and unmapped addresses included.
        EXPECT_EQ(dynamic_context_full_relocate(&ctx, c.compiled), c.want);
        dynamic_context_destroy(&ctx);
    }
}

// Flags: an output takes the network output's address; an input starts from
// 0 and takes the table entry's non-zero address.
TEST_F(DynamicFrame, FlaggedTensors) {
    inputs = {io(G + 0x1000, {2, 2}, 0)};
    outputs = {io(G + 0x9000)};
    DynamicStreamWriter w;
    w.ids({5}).ids({4});
    start(w.bytes);
    // A null description still creates the entry, with address 0, which is what separates the
    // cases of id 6 from those of id 5.
    dynamic_context_tensor_push_front(&ctx, key(6, 1), nullptr);  // entry with address 0

    dynamic_tensor_info_t out{};
    out.tensor_id = 4;
    out.addr = B + 0x40;
    // The compiled address B + 0x40 is dropped for the address the caller gave for output 4.
    EXPECT_EQ(dynamic_context_new_neuron_tensor(&ctx, &out, 1, 1), G + 0x9000);

    struct Case {
        uint32_t id;
        int flag;
        uint64_t want;
    } cases[] = {
        {5, 1, G + 0x1000},           // the entry's address
        {5, 0, G + 0x1000},           // the entry's non-zero address wins
        {6, 1, 0},                    // starts from 0, the entry has none
        {6, 0, B + 5 + kOffsets[0]},  // relocated, the entry has none
    };
    // The table is consulted last: a non-zero address in the entry replaces the starting one, and
    // a zero address leaves it. So id 6 without the flag keeps B + 5 + 0x10000000, and with the
    // flag it stays 0.
    for (const Case &c : cases) {
        dynamic_tensor_info_t in{};
        in.tensor_id = (int32_t)c.id;
        in.addr = B + 5;
        EXPECT_EQ(dynamic_context_new_neuron_tensor(&ctx, &in, 0, c.flag), c.want)
            << c.id << " flag " << c.flag;
    }
    // For a known id the lookup also fills in the shape, so the caller gets dims and the shape
    // pointer without setting them.
    dynamic_tensor_info_t found{};
    found.tensor_id = 5;
    dynamic_context_new_neuron_tensor(&ctx, &found, 0, 0);
    EXPECT_EQ(found.dims, 2);
    EXPECT_EQ(found.shape[1], 2);
}

// Tensor-array tensors: ranges only, no coefficient test; a new one gets a
// zero-filled block, an old one keeps its entry's block or gets one.
TEST_F(DynamicFrame, TensorArrayTensors) {
    DynamicStreamWriter w;
    // Three records of 12 bytes each, a 4-byte id and an 8-byte address. The first address lies
    // just below B, where an ordinary neuron tensor would move by kCoeff.
    w.u32(9).u64(B - 0x10).u32(9).u64(0).u32(12).u64(kBounds[1]);
    init(place(w.bytes));
    dynamic_tensor_info_t info{};
    // Leftovers that the unpack must clear, since it fills a record the caller may have used
    // before.
    info.dims = 3;
    info.host_data = &info;
    dynamic_context_unpack_tensorarray_tensor(&ctx, &info, 1);
    EXPECT_EQ(info.tensor_id, 9);
    // B - 0x10 is below b0, so it takes range 0 although it is below B.
    EXPECT_EQ(info.addr, B - 0x10 + kOffsets[0]);
    EXPECT_EQ(info.dims, 0);
    EXPECT_EQ(info.host_data, nullptr);
    ASSERT_NE(info.tensor_array_info, nullptr);
    const std::vector<uint8_t> zeros(DYNAMIC_TENSOR_ARRAY_BYTES, 0);
    EXPECT_EQ(memcmp(info.tensor_array_info, zeros.data(), zeros.size()), 0);
    void *block = info.tensor_array_info;
    // The entry has to exist before the next unpack, because that call finds the existing block
    // through the table.
    dynamic_context_tensor_push_front(&ctx, key(9, 1), &info);

    dynamic_tensor_info_t again{};
    dynamic_context_unpack_tensorarray_tensor(&ctx, &again, 0);
    EXPECT_EQ(again.tensor_array_info, block);
    EXPECT_EQ(again.addr, B - 0x10 + kOffsets[0]);  // address 0 stays; the entry's wins

    dynamic_context_tensor_push_front(&ctx, key(12, 1), nullptr);
    dynamic_tensor_info_t fresh{};
    dynamic_context_unpack_tensorarray_tensor(&ctx, &fresh, 0);
    // b1 lies outside both ranges, so the address is unmapped, yet the tensor still gets a block
    // of its own.
    EXPECT_EQ(fresh.addr, kUnmapped);
    EXPECT_NE(fresh.tensor_array_info, nullptr);
    EXPECT_NE(fresh.tensor_array_info, block);
    // Counts the blocks created, not the unpacks: the second call reused the first block, so three
    // unpacks give 2.
    EXPECT_EQ(ctx.tensor_array_num, 2u);
}

// ---- lookups ------------------------------------------------------------------------------

TEST_F(DynamicFrame, IoLookups) {
    inputs = {io(G + 0x100, {1}), io(G + 0x200, {1}), io(G + 0x300, {1})};
    outputs = {io(G + 0x400), io(G + 0x500)};
    DynamicStreamWriter w;
    // Repeated ids with different addresses show which match a lookup takes. The get functions
    // return the first one, and the try functions go on to the last.
    w.ids({3, 5, 3}).ids({8, 8});
    start(w.bytes);
    EXPECT_EQ(dynamic_context_get_input_addr(&ctx, 3), G + 0x100);
    EXPECT_EQ(dynamic_context_get_output_addr(&ctx, 8), G + 0x400);
    uint64_t addr = 77;
    dynamic_context_try_get_input_addr(&ctx, 3, &addr);
    EXPECT_EQ(addr, G + 0x300);
    dynamic_context_try_get_output_addr(&ctx, 8, &addr);
    EXPECT_EQ(addr, G + 0x500);
    // For an unknown id the try functions must leave the caller's value as it was, so 77 survives
    // both calls.
    addr = 77;
    dynamic_context_try_get_input_addr(&ctx, 9, &addr);
    dynamic_context_try_get_output_addr(&ctx, 9, &addr);
    EXPECT_EQ(addr, 77u);

    EXPECT_EQ(dynamic_context_find_split_consume(&ctx, 3), 1);
    // The first member is the count and the second the tensor id, so id 3 finds 6. An id that is
    // not listed, or a null list, gives 1.
    split_consume_t list[2] = {{4, 8}, {6, 3}};
    ctx.split_consume = list;
    ctx.split_consume_num = 2;
    EXPECT_EQ(dynamic_context_find_split_consume(&ctx, 3), 6);
    EXPECT_EQ(dynamic_context_find_split_consume(&ctx, 9), 1);
    // The list lives on this test's stack, so the context must not still point to it when TearDown
    // destroys the context.
    ctx.split_consume = nullptr;

    // Replaces the one-dimensional shape that input 5 was registered with, so dims has to change
    // along with the values.
    dynamic_context_tensor_set_nchw(&ctx, 5, 2, 3, 4, 5);
    const global_tensor_node_t *n = node(5);
    EXPECT_EQ(n->dims, 4);
    EXPECT_EQ(std::vector<int32_t>(n->shape, n->shape + 4), (std::vector<int32_t>{2, 3, 4, 5}));
    EXPECT_EQ(n->elem_num, 0);
}

// ---- the global-layer tensor reader --------------------------------------------------------

class DynamicReader : public DynamicFrame {
protected:
    // Table: neuron 10 (3 dims), shape tensor 20 with three INT32 values,
    // network output 40.
    void SetUp() override {
        DynamicFrame::SetUp();
        outputs = {io(G + 0x8000)};
    }
    // Places the layer record straight after the id lists, with no group count or header, so the
    // reader is tested without next_group. The two tensors are pushed after start, because the
    // table exists only from then on.
    void start_layer(const DynamicStreamWriter &layer) {
        DynamicStreamWriter w;
        w.ids({}).ids({40});
        w.raw(layer.bytes.data(), layer.bytes.size());
        start(w.bytes);
        int32_t shape10[3] = {2, 3, 4};
        dynamic_tensor_info_t t{};
        t.tensor_id = 10;
        t.addr = G + 0x4000;
        t.dtype = 0;
        t.dims = 3;
        t.shape = shape10;
        t.elem_num = 0;
        dynamic_context_tensor_push_front(&ctx, key(10, 1), &t);
        int32_t shape20[1] = {3};
        // Nothing here frees this block. The table entry takes it over, and the leak run over this
        // suite requires that it is released with the context.
        int32_t *values = (int32_t *)malloc(12);
        values[0] = 7, values[1] = 8, values[2] = 9;
        dynamic_tensor_info_t s{};
        s.tensor_id = 20;
        s.dtype = 6;
        s.dims = 1;
        s.shape = shape20;
        s.host_data = values;
        // 12 bytes hold the three INT32 values. The reader compares a record's claimed element
        // count with this size.
        s.host_data_bytes = 12;
        s.elem_num = 3;
        dynamic_context_tensor_push_front(&ctx, key(20, 1), &s);
        // The stream reader's part: type, marker, record size.
        uint32_t head[3];
        dynamic_stream_read(&ctx, head, sizeof(head));
        ctx.layer_type = head[0];
        // Starts as the size of the whole record. unpack_global_tensors subtracts what it reads,
        // so what remains is the size of the parameter block.
        ctx.layer_param_size = head[2];
    }
    global_tensor_info_t list{};
};

TEST_F(DynamicReader, NoInputs) {
    DynamicStreamWriter layer;
    layer.global_layer(39, {}, {{.type = 1, .id = 30, .dtype = 3, .addr = B + 0x10}});
    start_layer(layer);
    unpack_global_tensors(&ctx, &list);
    EXPECT_EQ(list.input_num, 0);
    // An empty input list gives a null pointer and not the address of the store, so callers have
    // to look at input_num first.
    EXPECT_EQ(list.in_specs, nullptr);
    ASSERT_EQ(list.output_num, 1);
    EXPECT_EQ(list.out_specs[0].addr, B + 0x10);  // other outputs stand as compiled
    EXPECT_EQ(list.out_specs[0].dtype, 3);
    EXPECT_EQ(list.out_refs[0].tensor_id, 30u);
    EXPECT_EQ(list.out_refs[0].spec, &list.out_specs[0]);
    EXPECT_EQ(ctx.layer_param_size, 0u);  // the record counts exactly its tensor records
}

TEST_F(DynamicReader, InputAndOutputRecords) {
    DynamicStreamWriter layer;
    const std::vector<uint8_t> params = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // One record for each way an input is resolved: from the table, by the coefficient offset,
    // from a host block, and as a tensor not seen before. The outputs cover a network output, a
    // relocated address and an address outside the ranges.
    layer.global_layer(
        6,
        {{.type = 0, .id = 10, .dtype = 5, .shape = {9, 9}},                 // neuron
         {.type = 1, .id = 11, .dtype = 2, .shape = {4}, .addr = B + 0x100},  // coefficient
         {.type = 2, .id = 20, .dtype = 6, .shape = {3}},                     // shape tensor
         {.type = 2, .id = 21, .dtype = 6, .shape = {1, 2}}},                 // new shape tensor
        {{.type = 0, .id = 40, .dtype = 1, .addr = 0x55, .flag = 1},
         {.type = 0, .id = 41, .dtype = 0, .addr = B + 8, .flag = 0},
         {.type = 0, .id = 42, .dtype = 0, .addr = kBounds[1], .flag = 0}},
        params);
    start_layer(layer);
    unpack_global_tensors(&ctx, &list);

    ASSERT_EQ(list.input_num, 4);
    // The list only points into storage held by the context, so it is valid until the next unpack
    // and no longer than the context.
    ASSERT_EQ(list.in_specs, &ctx.in_spec_store[0]);
    const tensor_spec_t &neuron = list.in_specs[0];
    // The table wins over the record: dtype 5 and shape {9, 9} from the stream are replaced by
    // dtype 0 and {2, 3, 4}, and the unused dimensions are zero.
    EXPECT_EQ(neuron.addr, G + 0x4000);
    EXPECT_EQ(neuron.dtype, 0);
    EXPECT_EQ(neuron.dims, 3);
    EXPECT_EQ(std::vector<int32_t>(neuron.shape, neuron.shape + 8),
              (std::vector<int32_t>{2, 3, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(neuron.host_data, nullptr);

    const tensor_spec_t &coeff = list.in_specs[1];
    // The record's type alone decides here. B + 0x100 lies inside range 0 and would otherwise move
    // by 0x10000000, but a coefficient moves by 0x7000.
    EXPECT_EQ(coeff.addr, B + 0x100 + kCoeff);  // whatever the ranges say
    EXPECT_EQ(coeff.dims, 1);
    EXPECT_EQ(coeff.shape[0], 4);
    EXPECT_EQ(coeff.dtype, 2);

    const tensor_spec_t &shape = list.in_specs[2];
    EXPECT_EQ(shape.addr, 0u);
    EXPECT_EQ(shape.dims, 1);
    EXPECT_EQ(shape.elem_num, 0);
    // The spec shares the table's block and does not copy it, so it must not be freed through the
    // spec.
    ASSERT_EQ(shape.host_data, node(20)->host_data);
    EXPECT_EQ(((int32_t *)shape.host_data)[2], 9);

    const tensor_spec_t &fresh = list.in_specs[3];
    EXPECT_EQ(fresh.host_data, nullptr);
    EXPECT_EQ(fresh.dims, 2);
    // An unknown shape tensor is not an error: it is registered with one consumer and the record's
    // shape, and has no host data until something fills it.
    ASSERT_NE(node(21), nullptr);
    EXPECT_EQ(node(21)->key, key(21, 1));

    for (int i = 0; i < 4; i++) EXPECT_EQ(list.in_refs[i].spec, &list.in_specs[i]);
    EXPECT_EQ(list.in_refs[1].type, 1u);
    EXPECT_EQ(list.in_refs[2].tensor_id, 20u);

    ASSERT_EQ(list.output_num, 3);
    // The flag marks a network output, so the compiled address 0x55 is never used.
    EXPECT_EQ(list.out_specs[0].addr, G + 0x8000);  // the network output's address
    EXPECT_EQ(list.out_specs[0].dtype, 1);
    EXPECT_EQ(list.out_refs[0].flag, 1u);
    EXPECT_EQ(list.out_specs[1].addr, B + 8 + kOffsets[0]);
    EXPECT_EQ(list.out_specs[1].dims, 0);
    EXPECT_EQ(list.out_specs[2].addr, kUnmapped);

    // The parameter block is what is left, and the stream stands at it.
    EXPECT_EQ(ctx.layer_param_size, params.size());
    EXPECT_EQ(memcmp(ctx.stream, params.data(), params.size()), 0);
}

// A second unpack clears what the first left past its counts.
TEST_F(DynamicReader, SpecsClearedAtEveryUnpack) {
    DynamicStreamWriter layer;
    layer.global_layer(6, {{.type = 1, .id = 11, .shape = {4}, .addr = 8},
                           {.type = 1, .id = 12, .shape = {4}, .addr = 8}},
                       {{.type = 1, .id = 13, .addr = 8}});
    // A second layer record written by hand, because its size field is deliberately smaller than
    // its contents.
    layer.u32(6).u32(qk_test::kLayerMarker).u32(8).u32(1);
    layer.u8(1).u32(11).u32(0).u8(0).u64(16).u32(0);  // 1 input, 0 outputs
    start_layer(layer);
    unpack_global_tensors(&ctx, &list);
    ASSERT_EQ(list.input_num, 2);
    // start_layer consumed the head of the first record only, so the second head has to be read
    // before its tensors.
    uint32_t head[3];
    dynamic_stream_read(&ctx, head, sizeof(head));
    ctx.layer_param_size = head[2];
    unpack_global_tensors(&ctx, &list);
    EXPECT_EQ(list.input_num, 1);
    EXPECT_EQ(list.in_specs[0].addr, 16 + kCoeff);
    // Slot 1 was filled by the first unpack and lies past the new count of 1, so it has to be zero
    // again and not show an old tensor.
    EXPECT_EQ(ctx.in_spec_store[1].addr, 0u);
    EXPECT_EQ(ctx.in_refs[1].spec, nullptr);
    EXPECT_EQ(list.output_num, 0);
    EXPECT_EQ(ctx.out_spec_store[0].addr, 0u);
    // Records that consume more than the record size wrap the remaining size.
    EXPECT_EQ(ctx.layer_param_size, 8u - 26u);
}

using DynamicReaderDeath = DynamicReader;

TEST_F(DynamicReaderDeath, RefusedRecords) {
    // One record more than the limit of 30 in either list.
    std::vector<InputRecord> many(31, InputRecord{.type = 1, .id = 11, .shape = {1}, .addr = 0});
    std::vector<OutputRecord> many_out(31, OutputRecord{.type = 1, .id = 12});
    struct Case {
        const char *name;
        std::vector<InputRecord> in;
        std::vector<OutputRecord> out;
        std::string expr, info;
    } cases[] = {
        {"31 inputs", many, {}, "input_num <= 30", "none."},
        {"31 outputs", {}, many_out, "output_num <= 30", "none."},
        {"dims 9", {{.type = 1, .id = 11, .shape = {1}, .dims = 9}}, {}, "dims <= 8", "none."},
        {"shape claims 16 of 3",
         {{.type = 2, .id = 20, .dtype = 6, .shape = {4, 4}}},
         {},
         "elem_num <= host_data_bytes / 4",
         "tensor_id=20: shape claims 16 elements of a 12-byte block"},
    };
    // The refusals come from checks that exit with 255 even while the assertion switch is on,
    // unlike the request checks, which exit with 233.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DynamicStreamWriter layer;
        layer.global_layer(6, c.in, c.out);
        start_layer(layer);
        // The unpack runs in the child process, so the parent's context is still at the start of
        // the record and has to be destroyed before the next case.
        EXPECT_EXIT(QK_DEATH(unpack_global_tensors(&ctx, &list)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kGlobal, "unpack_global_tensors", "[0-9]+", c.expr, c.info));
        dynamic_context_destroy(&ctx);
    }
}

// ---- fatal lookups and registrations ------------------------------------------------------

using DynamicFrameDeath = DynamicFrame;

TEST_F(DynamicFrameDeath, MissingEntries) {
    init(place({0}));
    dynamic_tensor_info_t info{};
    info.tensor_id = 7;
    // The printed line and the assertion text are matched as one pattern. substr(1) drops the
    // first character of the assertion pattern so that it can follow the printed line.
    EXPECT_EXIT(QK_DEATH(dynamic_context_tensor_find_info(&ctx, &info)),
                testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("cannot find global info for tensor_id=7\n") +
                    qk_test::assert_re(kCommon, "dynamic_context_tensor_find_info", "95", "0",
                                       "none.").substr(1));
    EXPECT_EXIT(QK_DEATH(dynamic_context_tensor_set_nchw(&ctx, 7, 1, 2, 3, 4)),
                testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("Cannot find tensor_id=7\n") +
                    qk_test::assert_re(kCommon, "dynamic_context_tensor_set_nchw", "55",
                                       "node != ((void *)0)", "none.").substr(1));
}

TEST_F(DynamicFrameDeath, UnknownOutputIdInBothSwitchStates) {
    outputs = {io(G + 0x400)};
    DynamicStreamWriter w;
    w.ids({}).ids({8});
    start(w.bytes);
    const std::string err = "^" + qk_test::re_escape("[ERR] Cannot find the output tensor id 9\n");
    EXPECT_EXIT(QK_DEATH(dynamic_context_get_output_addr(&ctx, 9)), testing::ExitedWithCode(233),
                err + request_re(kCommon, 303, "find_addr_by_id", "0"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    dynamic_context_get_output_addr(&ctx, 9);
                }),
                testing::ExitedWithCode(255),
                err + qk_test::assert_re(kCommon, "find_addr_by_id", "304", "0", "none.").substr(1));
    EXPECT_EXIT(QK_DEATH(dynamic_context_get_input_addr(&ctx, 9)), testing::ExitedWithCode(233),
                "^" + qk_test::re_escape("[ERR] Cannot find the input tensor id 9\n") +
                    request_re(kCommon, 303, "find_addr_by_id", "0"));
}

// Here the two states stop in different functions. With the switch on, the table helper stops by
// itself. With it off, the helper returns its failure and the caller's own assertion on that
// result ends the run.
TEST_F(DynamicFrameDeath, UnknownOutputRegistrationInBothSwitchStates) {
    init(place({0}));
    dynamic_tensor_info_t info{};
    info.tensor_id = 7;
    const std::string err = "^" + qk_test::re_escape(
                                      "[ERR] Cannot find global tensor id 7 when set global "
                                      "tensor shape\n");
    EXPECT_EXIT(QK_DEATH(dynamic_context_global_set_output_info(&ctx, &info)),
                testing::ExitedWithCode(233),
                err + request_re(kCtrl, 259, "global_tensor_node_set_info", "0"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    dynamic_context_global_set_output_info(&ctx, &info);
                }),
                testing::ExitedWithCode(255),
                err + qk_test::assert_re(kCommon, "dynamic_context_global_set_output_info", "391",
                                         "dynamic_context_tensor_set_info(ctx, info)", "none.")
                          .substr(1));
}

// ---- bad streams --------------------------------------------------------------------------

// Streams that end at the end of global memory, cut short: the reader stops
// before it copies a byte past the end.
TEST_F(DynamicFrameDeath, CutStreams) {
    GroupHeader wide{};
    wide.wide_header = true;
    GroupHeader three_inputs{};
    three_inputs.in_num = 3;
    GroupHeader two_keys{};
    two_keys.new_num = 2;
    // Each stream breaks off inside a different field, and info gives the size of the read that
    // must be refused and the bytes that were left.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string info;
    } cases[] = {
        {"inside the group count", DynamicStreamWriter().ids({}).ids({}).u16(1).bytes,
         "read of 4 bytes with 2 left in global memory"},
        {"inside a group header",
         [] {
             DynamicStreamWriter w;
             w.ids({}).ids({}).group_count(1);
             GroupHeader h{};
             w.group_header(h);
             // Leaves 7 of the 12 header bytes, and the header is read in one piece, so the
             // message reports all 12.
             w.bytes.resize(w.bytes.size() - 5);
             return w.bytes;
         }(),
         "read of 12 bytes with 7 left in global memory"},
        {"inside a 16-byte header", DynamicStreamWriter().ids({}).ids({}).group_count(1)
                                        .group_header(wide).bytes,
         ""},
        {"inside the input list",
         DynamicStreamWriter().ids({}).ids({}).group_count(1).group_header(three_inputs)
             .ids({1, 2}).bytes,
         "read of 12 bytes with 8 left in global memory"},
        {"inside the key list",
         DynamicStreamWriter().ids({}).ids({}).group_count(1).group_header(two_keys).u32(key(5, 1))
             .u16(6).bytes,
         "read of 4 bytes with 2 left in global memory"},
    };
    // The wide header is read as 12 bytes and then the 4-byte slice count, so the first read
    // succeeds and the second one finds 3 bytes.
    cases[2].bytes.resize(cases[2].bytes.size() - 1);  // 3 of the 4 bytes of n_slice
    cases[2].info = "read of 4 bytes with 3 left in global memory";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(place_at_end(c.bytes));
        // The id lists are complete in every case, so they are read in the parent and the failure
        // can only come from next_group.
        dynamic_context_set_io_tensors(&ctx, 0, nullptr, 0, nullptr);
        EXPECT_EXIT(QK_DEATH(while (dynamic_context_next_group(&ctx)) {}),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kCommon, "dynamic_stream_read", "[0-9]+",
                                       "len <= ctx->stream_end - ctx->stream", c.info));
        dynamic_context_destroy(&ctx);
    }
}

TEST_F(DynamicFrameDeath, BadNetworkRecordsAndStreamPointers) {
    inputs = {io(G, {1, 1, 1, 1, 1, 1, 1, 1})};
    // io() fills at most 8 dimensions, so the bad count is set afterwards to reach one past the
    // limit.
    inputs[0].dims = 9;
    DynamicStreamWriter w;
    w.ids({1}).ids({});
    init(place(w.bytes));
    EXPECT_EXIT(QK_DEATH(dynamic_context_set_io_tensors(&ctx, 1, inputs.data(), 0, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kCommon, "dynamic_context_set_io_tensors", "[0-9]+",
                                   "dims <= 8", "input 0: dims=9"));
    dynamic_context_destroy(&ctx);

    // A stream pointer outside global memory can read nothing.
    std::vector<uint8_t> host(64, 0);
    // The 64 bytes are readable host memory, but the limit comes from global memory, so the
    // context counts 0 bytes left.
    init(host.data());
    EXPECT_EXIT(QK_DEATH(dynamic_context_next_group(&ctx)), testing::ExitedWithCode(255),
                qk_test::assert_re(kCommon, "dynamic_stream_read", "[0-9]+",
                                   "len <= ctx->stream_end - ctx->stream",
                                   "read of 4 bytes with 0 left in global memory"));
}

// ---- a whole run on the firmware thread ---------------------------------------------------

// Arguments of the kernel: where the stream is, the network's records, and
// where it writes what it saw.
struct run_args {
    uint64_t stream;
    uint64_t result;
    dynamic_io_tensor_t input, output;
};

// What the kernel saw: per layer the first input and first output address,
// and the final output record.
struct run_result {
    uint64_t in_addr[2], out_addr[2];
    uint32_t param_size[2];
    int32_t groups;
    dynamic_io_tensor_t output;
};

// A stand-in controller: takes the parameter block (a tensor-array record in
// the second layer) and registers output 0 with a shape of its own.
void stand_in_controller(dynamic_context_t *ctx, const global_tensor_info_t *list, int layer) {
    if (layer == 1) {
        dynamic_tensor_info_t array{};
        dynamic_context_unpack_tensorarray_tensor(ctx, &array, 1);
        // Hands the new block to the table, which releases it with the context.
        dynamic_context_tensor_push_front(ctx, key((uint32_t)array.tensor_id, 1), &array);
    } else {
        std::vector<uint8_t> skip(ctx->layer_param_size);
        dynamic_stream_read(ctx, skip.data(), skip.size());
    }
    int32_t shape[3] = {2, 3, 4};
    dynamic_tensor_info_t out{};
    out.tensor_id = (int32_t)list->out_refs[0].tensor_id;
    out.addr = list->out_specs[0].addr;
    out.dtype = list->in_specs[0].dtype;
    // Layer 0 registers {6, 4} and layer 1 {2, 3, 4}, so the final output record shows which
    // layer's shape reached it.
    out.dims = layer == 0 ? 2 : 3;
    int32_t flat[2] = {6, 4};
    out.shape = layer == 0 ? flat : shape;
    // The output must already have a table entry: tensor 2 gets one from the group's key list and
    // tensor 3 from the network's output ids.
    dynamic_context_global_set_output_info(ctx, &out);
}

void dynamic_run_kernel(const void *raw) {
    run_args args;
    // Works on a copy because the request's bytes are const, and the run writes the final shape
    // into the output record.
    memcpy(&args, raw, sizeof(args));
    const int node = get_cur_nodechip_idx();
    uint8_t *stream = get_global_memaddr(node) + (args.stream - G);
    dynamic_context_t *ctx = new dynamic_context_t;
    dynamic_context_init(ctx, stream, B, 2, kBounds, kOffsets, kCoeff);
    dynamic_context_set_io_tensors(ctx, 1, &args.input, 1, &args.output);
    run_result r{};
    int layer = 0;
    // next_group reads the group header and recycles the previous group. The body then has to take
    // one whole layer record, head, tensors and parameters, before the next call.
    while (dynamic_context_next_group(ctx)) {
        r.groups++;
        uint32_t head[3];
        dynamic_stream_read(ctx, head, sizeof(head));
        ctx->layer_type = head[0];
        // The top four bits of the marker word carry the version.
        ctx->version = (int32_t)(head[1] >> 28);
        ctx->layer_param_size = head[2];
        global_tensor_info_t list{};
        unpack_global_tensors(ctx, &list);
        r.in_addr[layer] = list.in_specs[0].addr;
        r.out_addr[layer] = list.out_specs[0].addr;
        // Read after the unpack, so it is the size of the parameter block alone: 8 bytes for layer
        // 0 and 12 for layer 1.
        r.param_size[layer] = ctx->layer_param_size;
        stand_in_controller(ctx, &list, layer);
        layer++;
    }
    // The call that ended the loop has already destroyed the context's contents, so only the
    // object itself is left to free.
    delete ctx;
    // Taken after the loop, because the closing next_group is what fills in the output's shape.
    r.output = args.output;
    memcpy(get_global_memaddr(node) + (args.result - G), &r, sizeof(r));
}

class DynamicRing : public ::testing::Test {
protected:
    // The kernel is registered once for the suite, under the name the payload has to carry.
    static void SetUpTestSuite() { tpu_register_kernel_func("dynamic_run_test", dynamic_run_kernel); }
    void SetUp() override { qk_test::open_node(); }
    void TearDown() override { qk_test::close_node(); }
};

TEST_F(DynamicRing, TwoGlobalGroupsThroughTheRing) {
    // Network: input 1 -> layer 0 -> tensor 2 -> layer 1 -> output 3.
    DynamicStreamWriter w;
    w.ids({1}).ids({3}).group_count(2);
    GroupHeader g0{};
    g0.in_num = 1;
    g0.new_num = 1;
    // Tensor 2 has one consumer, the second group, so it must be released when that group ends.
    w.group_header(g0).ids({1}).keys({key(2, 1)});
    w.global_layer(6, {{.type = 0, .id = 1, .dtype = 0, .shape = {1, 2, 3, 4}}},
                   {{.type = 0, .id = 2, .dtype = 0, .addr = B + 0x40}}, {0, 0, 0, 0, 0, 0, 0, 0});
    GroupHeader g1{};
    g1.in_num = 1;
    g1.wide_header = true;
    g1.n_slice = 1;
    w.group_header(g1).ids({2});
    DynamicStreamWriter array;
    // The 12 bytes, id and address, serve as layer 1's parameter block, which the controller
    // unpacks as a tensor-array record.
    array.u32(50).u64(B + 0x80);
    w.global_layer(6, {{.type = 0, .id = 2, .dtype = 0, .shape = {9}}},
                   {{.type = 0, .id = 3, .dtype = 0, .addr = 0, .flag = 1}}, array.bytes);

    const uint64_t stream = G + 0x1000, result = G + 0x8000;
    host_dma_copy_s2d_cmodel(stream, w.bytes.data(), w.bytes.size(), 0);
    run_args args{stream, result, io(G + 0x10000, {1, 2, 3, 4}), io(G + 0x20000)};
    std::vector<uint8_t> payload(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    // Copies the 16 characters of the name without a terminator, which the zero-filled payload
    // supplies.
    memcpy(payload.data(), "dynamic_run_test", 16);
    memcpy(payload.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_test::request(QK_API_ZELK, payload.data(), (uint32_t)payload.size()), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Shows that the single consumer of tensor 2 was counted down at the end of the second group.
    EXPECT_NE(printed.find("[DBG] ---> update node: tensor_id=2, consumer_num=0\n"),
              std::string::npos);

    run_result r{};
    // The request has returned by now, so the kernel has finished writing its result.
    host_dma_copy_d2s_cmodel(&r, result, sizeof(r), 0);
    EXPECT_EQ(r.groups, 2);
    EXPECT_EQ(r.in_addr[0], G + 0x10000);
    EXPECT_EQ(r.out_addr[0], B + 0x40 + kOffsets[0]);
    // Layer 1's record gives no address for tensor 2. It comes from the table entry that layer 0's
    // output registered, G + 0x10100040.
    EXPECT_EQ(r.in_addr[1], B + 0x40 + kOffsets[0]);
    EXPECT_EQ(r.out_addr[1], G + 0x20000);
    EXPECT_EQ(r.param_size[0], 8u);
    EXPECT_EQ(r.param_size[1], 12u);
    EXPECT_EQ(r.output.addr, G + 0x20000);
    EXPECT_EQ(r.output.dims, 3);
    EXPECT_EQ(std::vector<int32_t>(r.output.shape, r.output.shape + 3),
              (std::vector<int32_t>{2, 3, 4}));
}

// The suite again with leak detection on: a full run (tensor-array blocks,
// released group tensors, staging buffers) and every context case leave
// nothing behind.
TEST(DynamicContextLeaks, NothingLeaks) {
    // The patterns end in a dot and a star, so the death suites, whose names go on after
    // DynamicFrame or DynamicReader, stay out. So does this test itself, which would otherwise
    // start itself again.
    qk_test::expect_no_leaks_in("DynamicFrame.*:DynamicReader.*:DynamicRing.*");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_context_test
