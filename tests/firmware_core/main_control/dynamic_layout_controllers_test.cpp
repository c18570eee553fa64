// The data-layout, indexing and slice controllers of a dynamic run, called on
// the test thread over a one-layer stream: network inputs and outputs in the
// table, shape tensors with host data pushed the way an earlier layer would
// leave them. The layers run on the model; outputs are compared with plain
// loops written here and shapes are read back from the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common_def.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "nodechip_depth2space.h"
#include "nodechip_embeddingbag.h"
#include "nodechip_index_put.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_masked_select.h"
#include "nodechip_pad.h"
#include "nodechip_shuffle_channel.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "nodechip_transpose.h"
#include "api_local_elementwise.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_layout_controllers_test {

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::InputRecord;
using qk_test::OutputRecord;
using Ctrl = void (*)(dynamic_context_t *, global_tensor_info_t *);
using Shape = std::vector<int32_t>;

// Memory plan of the tests, as offsets from G: the stream at 0x1000, the context's base at
// 0x100000, inputs from 0x200000, outputs from 0x800000 and the layers' scratch buffer at
// 0xE00000, inside 16 MiB in total.
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kBase = G + 0x100000;
constexpr uint64_t kBounds[1] = {G + kMem};
constexpr uint64_t kOffsets[1] = {0};
constexpr uint64_t kScratch = G + 0xE00000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";
// Marker written over an output before a run that must not call the layer. Reading it back
// unchanged shows that nothing was written there.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Slots are 0x80000 bytes apart, so twelve inputs fit before the outputs begin and twelve outputs
// before the scratch buffer. The largest tensor here, the 1000 x 64 float table with 256000 bytes,
// fits in one slot.
uint64_t in_addr(int i) { return G + 0x200000 + (uint64_t)i * 0x80000; }
uint64_t out_addr(int j) { return G + 0x800000 + (uint64_t)j * 0x80000; }

// One input of the layer: a network input (neuron) in global memory, or a
// shape tensor whose values are its host data.
struct In {
    int32_t dtype = QK_DTYPE_FP32;
    Shape shape;
    bool is_shape = false;
    // Used when is_shape is set. The data of a network input is not carried here; the test puts it
    // at in_addr(i) before the run.
    std::vector<int32_t> values;
};
// The slot is chosen by the position in the input list, not by the count of network inputs, so a
// neuron at position 2 is read from in_addr(2) even if position 1 is a shape tensor.
In neuron(Shape shape, int32_t dtype = QK_DTYPE_FP32) { return {dtype, std::move(shape), false, {}}; }
// The extent is taken before values is moved from; afterwards its size could no longer be relied
// on.
In shape_tensor(std::vector<int32_t> values) {
    Shape s{(int32_t)values.size()};
    return {QK_DTYPE_INT32, s, true, std::move(values)};
}

// Copies the record's raw bytes as the layer's parameter block. This holds for plain records
// without pointers to owned data, and the block length becomes the parameter size the controllers
// check.
template <typename Rec>
std::vector<uint8_t> block(const Rec &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

std::vector<uint8_t> words(const std::vector<int32_t> &w) {
    std::vector<uint8_t> b(w.size() * 4);
    memcpy(b.data(), w.data(), b.size());
    return b;
}

// An empty shape has volume 1, and one zero extent makes it 0.
size_t volume(const Shape &s) {
    size_t n = 1;
    for (int32_t e : s) n *= (size_t)e;
    return n;
}

// Repeatable test data in steps of 1/8 from -12.5 to 12.5, which floats hold exactly, so copied
// values can be compared for equality. With seed 1 the first value is (11 - 100) / 8 = -11.125. As
// 37 and 201 share no factor, 201 values in a row are distinct; the seed shifts the sequence.
std::vector<float> floats(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 37 + seed * 11) % 201) - 100) / 8.0f;
    return v;
}

template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
}

template <typename T>
std::vector<T> get(uint64_t addr, size_t n) {
    std::vector<T> v(n);
    host_dma_copy_d2s_cmodel(v.data(), addr, n * sizeof(T), 0);
    return v;
}

// Expects one exact assertion, with its position in the source, expression and info text, so the
// numbers in the callers have to follow when the controllers' source moves. substr(1) drops the
// first character of the helper's pattern.
std::string unconditional(const std::string &func, int line, const std::string &expr,
                          const std::string &info) {
    return qk_test::assert_re(kPath, func, std::to_string(line), expr, info).substr(1);
}

// Any line of this file, with any info.
std::string refused(const std::string &func, const std::string &expr) {
    // The digits are matched by a pattern outside the escaped parts, so these checks survive when
    // the controllers' source shifts, unlike the ones made by unconditional.
    return qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") + "[0-9]+" +
           qk_test::re_escape(": " + expr) + "\nASSERT info: ";
}

// Runs one controller over a one-layer stream on the model. A test puts input data into global
// memory, calls run, and then reads data with get and descriptions with shape_of and dtype_of. The
// context stays alive after run for those lookups, so a test that runs again destroys it first;
// TearDown takes care of the last one.
class LayoutControllers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kMem), 0);
        set_cur_nodechip_idx(0);
    }
    void TearDown() override {
        // Tests made of death cases alone never build a context in this process, and ctx is then
        // still zero, so there is nothing to destroy.
        if (ctx.global_tensors) dynamic_context_destroy(&ctx);
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }

    // The layer over ins with out_num outputs (ids 200 + j at out_addr(j))
    // and the parameter block; the controller runs between tpu_initialize
    // and tpu_poll.
    void run(Ctrl ctrl, const std::vector<In> &ins, int out_num, const std::vector<uint8_t> &params,
             int32_t out_dtype = QK_DTYPE_FP32) {
        std::vector<uint32_t> in_ids, out_ids;
        std::vector<InputRecord> records;
        // Reassigned on each run, so no description from an earlier run is left over. It is sized
        // for all inputs, though shape tensors take no entry; the context is told the real count
        // through neurons.
        io_in.assign(ins.size(), {});
        int neurons = 0;
        for (size_t i = 0; i < ins.size(); i++) {
            const In &t = ins[i];
            // Ids are 1 + i for network inputs, 100 + i for shape tensors and 200 + j for outputs,
            // which keeps the three groups apart. A shape tensor gets a record but no network id
            // and no io entry; its table entry is pushed further down.
            if (t.is_shape) {
                records.push_back({.type = 2, .id = 100 + (uint32_t)i, .dtype = (uint32_t)t.dtype,
                                   .shape = t.shape});
                continue;
            }
            in_ids.push_back(1 + (uint32_t)i);
            records.push_back({.type = 0, .id = 1 + (uint32_t)i, .dtype = (uint32_t)t.dtype,
                               .shape = t.shape});
            // Entries are packed in the order of in_ids. For a network input, a shape tensor and a
            // second network input, the ids are 1 and 3 and the entries 0 and 1, while the
            // addresses stay in_addr(0) and in_addr(2).
            dynamic_io_tensor_t &io = io_in[neurons++];
            io.addr = in_addr((int)i);
            io.dims = (int32_t)t.shape.size();
            for (size_t k = 0; k < t.shape.size(); k++) io.shape[k] = t.shape[k];
            io.dtype = t.dtype;
        }
        std::vector<OutputRecord> outs;
        io_out.assign((size_t)out_num, {});
        for (int j = 0; j < out_num; j++) {
            out_ids.push_back(200 + (uint32_t)j);
            outs.push_back({.type = 0, .id = 200 + (uint32_t)j, .dtype = (uint32_t)out_dtype,
                            .flag = 1});
            // Outputs start with an address alone. Their dims and type in the table must come from
            // the controller, which is what shape_of checks.
            io_out[(size_t)j].addr = out_addr(j);
        }
        DynamicStreamWriter w;
        w.ids(in_ids).ids(out_ids);
        w.global_layer(0, records, outs, params);
        // The stream is in global memory before the context is given its address. Both calls mean
        // the same place, once through G and once through get_global_memaddr.
        host_dma_copy_s2d_cmodel(G + 0x1000, w.bytes.data(), w.bytes.size(), 0);
        dynamic_context_init(&ctx, get_global_memaddr(0) + 0x1000, kBase, 1, kBounds, kOffsets,
                             0);
        dynamic_context_set_io_tensors(&ctx, neurons, io_in.data(), out_num, io_out.data());
        // Second pass over the inputs, after the context is set up, because the push needs a live
        // table. It does the job of an earlier layer whose result is a shape.
        for (size_t i = 0; i < ins.size(); i++) {
            const In &t = ins[i];
            if (!t.is_shape) continue;
            Shape shape = t.shape;
            const size_t n = t.values.size();
            // The extra 4 bytes keep the request above zero for a shape tensor without values. run
            // does not free the buffer, as the table entry refers to it.
            int32_t *values = (int32_t *)malloc(n * 4 + 4);
            if (n) memcpy(values, t.values.data(), n * 4);
            dynamic_tensor_info_t s{};
            s.tensor_id = 100 + (int32_t)i;
            s.dtype = t.dtype;
            s.dims = (int32_t)shape.size();
            s.shape = shape.data();
            s.host_data = values;
            s.host_data_bytes = (uint32_t)n * 4;
            s.elem_num = (int32_t)n;
            dynamic_context_tensor_push_front(&ctx, (100u + (uint32_t)i) << 16 | 1u, &s);
        }
        // Does the part of the dispatcher: takes the three header words, keeps the layer type and
        // the parameter size, and leaves the stream at the tensor records. unpack_global_tensors
        // has to follow directly, and the controller comes last. The size stored here is what the
        // controllers' block checks compare.
        uint32_t head[3];
        dynamic_stream_read(&ctx, head, sizeof(head));
        ctx.layer_type = head[0];
        ctx.layer_param_size = head[2];
        global_tensor_info_t list{};
        unpack_global_tensors(&ctx, &list);
        tpu_initialize();
        ctrl(&ctx, &list);
        tpu_poll();
    }

    // Output j as the table describes it: dims, then the dims entries.
    Shape shape_of(int j) {
        dynamic_tensor_info_t d{};
        d.tensor_id = 200 + j;
        EXPECT_TRUE(dynamic_context_tensor_find_info(&ctx, &d)) << "output " << j;
        // The braces make a one-entry vector that holds the rank, not a vector of that length. A
        // {2, 3} output is thus returned as {2, 2, 3}, and a wrong rank shows up in the same
        // comparison.
        Shape s{d.dims};
        // Stops at 8 entries, so a wild rank fails the comparison instead of reading far past the
        // shape.
        for (int i = 0; i < d.dims && i < 8; i++) s.push_back(d.shape[i]);
        return s;
    }
    // A miss leaves the descriptor zero, and type 0 is FP32. The tests therefore call shape_of for
    // the same output first, which reports a failed lookup.
    int32_t dtype_of(int j) {
        dynamic_tensor_info_t d{};
        d.tensor_id = 200 + j;
        dynamic_context_tensor_find_info(&ctx, &d);
        return d.dtype;
    }

    // The run in a child that must die with the status and message.
    void expect_death(const std::function<void()> &body, int status, const std::string &re) {
        // The body runs in a child process, so the context it builds and the switches it sets do
        // not reach this one, and no destroy is needed between death cases.
        EXPECT_EXIT(QK_DEATH(body()), testing::ExitedWithCode(status), re);
    }

    dynamic_context_t ctx{};
    std::vector<dynamic_io_tensor_t> io_in, io_out;
};

// ---- transpose ---------------------------------------------------------------------------------

// Reference permute of a 3-d tensor: output axis i takes input axis order[i].
std::vector<float> permute3(const std::vector<float> &x, const Shape &s, const Shape &order) {
    const Shape os{s[order[0]], s[order[1]], s[order[2]]};
    std::vector<float> y(x.size());
    for (int a = 0; a < os[0]; a++)
        for (int b = 0; b < os[1]; b++)
            for (int c = 0; c < os[2]; c++) {
                // Turns an output position back into an input position. With order {2, 0, 1} a {2,
                // 3, 4} input becomes {4, 2, 3}, and output (a, b, c) is taken from input (b, c,
                // a).
                int idx[3];
                idx[order[0]] = a, idx[order[1]] = b, idx[order[2]] = c;
                y[((size_t)a * os[1] + b) * os[2] + c] = x[((size_t)idx[0] * s[1] + idx[1]) * s[2] + idx[2]];
            }
    return y;
}

TEST_F(LayoutControllers, TransposeFromRecordAndFromInput) {
    const std::vector<float> x = floats(24, 1);
    put(in_addr(0), x);
    transpose_param_t rec{};
    rec.buffer_global_addr = kScratch;
    const int32_t order[3] = {2, 0, 1};
    memcpy(rec.order, order, sizeof(order));
    run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3, 4})}, 1, block(rec));
    EXPECT_EQ(shape_of(0), (Shape{3, 4, 2, 3}));
    EXPECT_EQ(get<float>(out_addr(0), 24), permute3(x, {2, 3, 4}, {2, 0, 1}));
    dynamic_context_destroy(&ctx);

    // The order of input 1 wins over the record's.
    const int32_t other[3] = {1, 0, 2};
    // The record now asks for {1, 0, 2}, which would give {3, 2, 4}. Getting {4, 2, 3} shows that
    // input 1 was used.
    memcpy(rec.order, other, sizeof(other));
    rec.order_from_host = 1;
    // Both runs expect the same data, so the first result is cleared; otherwise the comparison
    // could pass on what is left of it.
    put(out_addr(0), std::vector<float>(24, 0.0f));
    run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3, 4}), shape_tensor({2, 0, 1})}, 1,
        block(rec));
    EXPECT_EQ(shape_of(0), (Shape{3, 4, 2, 3}));
    EXPECT_EQ(get<float>(out_addr(0), 24), permute3(x, {2, 3, 4}, {2, 0, 1}));
}

TEST_F(LayoutControllers, StreamSizeAddressesAreNeverWrittenThrough) {
    // A stream that names memory of this process for the size answers of
    // transpose and resize: nothing is written there, and the layers run.
    uint64_t sentinel = 0x5a5a5a5a5a5a5a5aull;
    const std::vector<float> x = floats(24, 1);
    put(in_addr(0), x);
    transpose_param_t t{};
    t.buffer_global_addr = kScratch;
    const int32_t order[3] = {2, 0, 1};
    memcpy(t.order, order, sizeof(order));
    // The size field names a variable of the test process. Its value is compared after each layer
    // has run.
    t.size_addr = (uint64_t)(uintptr_t)&sentinel;
    run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3, 4})}, 1, block(t));
    EXPECT_EQ(get<float>(out_addr(0), 24), permute3(x, {2, 3, 4}, {2, 0, 1}));
    EXPECT_EQ(sentinel, 0x5a5a5a5a5a5a5a5aull);
    dynamic_context_destroy(&ctx);

    interp_global_param_t r{};
    r.output_shape_given = 1;
    const int32_t shape[4] = {1, 2, 6, 8};
    memcpy(r.output_shape, shape, sizeof(shape));
    r.output_dims = 4;
    r.buffer_addr = kScratch;
    r.query_buffer_size = 1;
    r.buffer_size_out = (uint64_t)(uintptr_t)&sentinel;
    // The -1 fill is there to show that the resize really ran: the 1 * 2 * 6 * 8 = 96 floats must
    // no longer all be -1. The resized values themselves are not compared.
    put(out_addr(0), std::vector<float>(96, -1.0f));
    run(dynamic_glb_interp_ctrl, {neuron({1, 2, 3, 4})}, 1, block(r));
    EXPECT_EQ(sentinel, 0x5a5a5a5a5a5a5a5aull);
    EXPECT_NE(get<float>(out_addr(0), 96), std::vector<float>(96, -1.0f));
}

TEST_F(LayoutControllers, TransposeBoundsOfTheOrder) {
    transpose_param_t rec{};
    // The entry 8 lies outside the three axes of the input and is refused before it can be used as
    // an index.
    const int32_t order[3] = {2, 8, 1};
    memcpy(rec.order, order, sizeof(order));
    expect_death([&] { run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3, 4})}, 1, block(rec)); },
                 255, refused("dynamic_glb_transpose_layer_ctrl", "order[i] >= 0 && order[i] < dims"));
    // An order tensor shorter than the input's dims.
    rec.order_from_host = 1;
    // Two order entries for a 3-d input: the count is checked against the tensor's volume, so the
    // controller does not read past its host data. The record's bad order plays no part here,
    // since order_from_host is set.
    expect_death(
        [&] {
            run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3, 4}), shape_tensor({1, 0})}, 1,
                block(rec));
        },
        255, refused("dynamic_glb_transpose_layer_ctrl", "count <= shape volume"));
    // A block of 65 bytes is longer than the record, and the size check stops it whatever the
    // bytes hold.
    expect_death([&] {
        run(dynamic_glb_transpose_layer_ctrl, {neuron({2, 3})}, 1,
            std::vector<uint8_t>(65, 0));
    }, 255, unconditional("dynamic_glb_transpose_layer_ctrl", 535,
                          "ctx->layer_param_size <= sizeof(transpose_param_t)", "none."));
}

// ---- concatenation -----------------------------------------------------------------------------

TEST_F(LayoutControllers, ConcatOnANegativeAxis) {
    const std::vector<float> a = floats(6, 1), b = floats(10, 2);
    put(in_addr(0), a);
    put(in_addr(1), b);
    // The block holds the input count, the axis and then one word for each input. Axis -1 on 2-d
    // inputs means axis 1, so the output extent is 3 + 5 = 8.
    run(dynamic_glb_concat_ctrl, {neuron({2, 3}), neuron({2, 5})}, 1, words({2, -1, 0, 0}));
    EXPECT_EQ(shape_of(0), (Shape{2, 2, 8}));
    std::vector<float> want;
    // Joining on the last axis interleaves the rows: three values from a, then five from b, for
    // each of the two rows.
    for (int r = 0; r < 2; r++) {
        want.insert(want.end(), a.begin() + r * 3, a.begin() + r * 3 + 3);
        want.insert(want.end(), b.begin() + r * 5, b.begin() + r * 5 + 5);
    }
    EXPECT_EQ(get<float>(out_addr(0), 16), want);
}

TEST_F(LayoutControllers, ConcatWithAnEmptyInputSkipsTheLayer) {
    // One input without rows is enough to keep the layer from running, although the other two have
    // data. The described extent is still the sum, 2 + 0 + 4 = 6.
    put(out_addr(0), std::vector<uint32_t>(8, kUntouched));
    run(dynamic_glb_concat_ctrl, {neuron({2, 3}), neuron({0, 3}), neuron({4, 3})}, 1,
        words({3, 0, 0, 0, 0}));
    EXPECT_EQ(shape_of(0), (Shape{2, 6, 3}));
    EXPECT_EQ(get<uint32_t>(out_addr(0), 8), std::vector<uint32_t>(8, kUntouched));
}

TEST_F(LayoutControllers, ConcatBlockChecks) {
    expect_death([&] { run(dynamic_glb_concat_ctrl, {neuron({2, 3})}, 1, words({0, 0})); }, 255,
                 unconditional("dynamic_glb_concat_ctrl", 2002, "input_num > 0", "none."));
    // The count is checked before the words are unpacked: 1024 ints take 4096 bytes, and the
    // comparison with the unpack buffer is a strict one.
    expect_death([&] { run(dynamic_glb_concat_ctrl, {neuron({2, 3})}, 1, words({1024, 0})); },
                 255,
                 unconditional("dynamic_glb_concat_ctrl", 2004,
                               "input_num * sizeof(int) < sizeof(unpack_buffer)", "none."));
    // More inputs than the layer has.
    expect_death(
        [&] {
            run(dynamic_glb_concat_ctrl, {neuron({2, 3}), neuron({2, 3})}, 1,
                words({3, 0, 0, 0, 0}));
        },
        255, refused("dynamic_glb_concat_ctrl", "input_num <= tensor_info->input_num"));
    // Axis 2 does not exist in a 2-d input; the highest one accepted is 1.
    expect_death(
        [&] { run(dynamic_glb_concat_ctrl, {neuron({2, 3})}, 1, words({1, 2, 0})); }, 255,
        refused("dynamic_glb_concat_ctrl", "axis >= 0 && axis < dims"));
}

// ---- split -------------------------------------------------------------------------------------

std::vector<uint8_t> split_block(int32_t axis, const std::vector<int32_t> &sizes, int32_t count,
                                 int32_t source = 0) {
    // Lays the block out by byte offset: the axis at 0, the sizes from 4, the count at 204 and the
    // source of the sizes at 216. The room between 4 and 204 holds 50 sizes, the same limit the
    // controller sets for the parts. sizes must not be longer than that.
    std::vector<uint8_t> b(224, 0);
    memcpy(b.data(), &axis, 4);
    memcpy(b.data() + 4, sizes.data(), sizes.size() * 4);
    memcpy(b.data() + 204, &count, 4);
    memcpy(b.data() + 216, &source, 4);
    return b;
}

struct SplitCase {
    std::string name;
    // What the block carries, as opposed to parts, the extents the outputs must end up with. The
    // two differ when the controller works out a size or the number of parts.
    int32_t extent;
    std::vector<int32_t> sizes;
    int32_t count;
    std::vector<int32_t> parts;
};

TEST_F(LayoutControllers, SplitTable) {
    // A size of -1 takes what the others leave: 10 - 2 - 3 = 5. A single size with count 1 is a
    // number of parts, not an extent: 4 over extent 8 gives four parts of 8 / 4 = 2, and 6 over
    // extent 6 gives six parts of 1.
    const std::vector<SplitCase> cases = {
        {"remainder", 10, {2, -1, 3}, 3, {2, 5, 3}},
        {"equal parts", 8, {4}, 1, {2, 2, 2, 2}},
        {"extent parts", 6, {6}, 1, {1, 1, 1, 1, 1, 1}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = floats(3 * (size_t)c.extent, 3);
        put(in_addr(0), x);
        run(dynamic_glb_split_tf_ctrl, {neuron({3, c.extent})}, (int)c.parts.size(),
            split_block(-1, c.sizes, c.count));
        // Running offset of the current part along the split axis; the parts must follow each
        // other without a gap, so each one begins where the last one ended.
        int start = 0;
        for (size_t k = 0; k < c.parts.size(); k++) {
            const int p = c.parts[k];
            EXPECT_EQ(shape_of((int)k), (Shape{2, 3, p})) << k;
            std::vector<float> want;
            for (int r = 0; r < 3; r++)
                want.insert(want.end(), x.begin() + r * c.extent + start,
                            x.begin() + r * c.extent + start + p);
            EXPECT_EQ(get<float>(out_addr((int)k), want.size()), want) << k;
            start += p;
        }
        if (c.name == "equal parts") {
            // The block in the controller buffer now says count 4, sizes 2.
            int32_t staged[6];
            // Collects the axis, four sizes and the count from the same offsets split_block uses.
            // The axis still reads -1, so the buffer keeps it as it was given.
            memcpy(staged, ctx.ctrl_buffer, 4);
            memcpy(staged + 1, ctx.ctrl_buffer + 4, 16);
            memcpy(staged + 5, ctx.ctrl_buffer + 204, 4);
            EXPECT_EQ(std::vector<int32_t>(staged, staged + 6),
                      (std::vector<int32_t>{-1, 2, 2, 2, 2, 4}));
        }
        dynamic_context_destroy(&ctx);
    }
}

TEST_F(LayoutControllers, SplitSizesFromInputOne) {
    const std::vector<float> x = floats(2 * 7, 4);
    put(in_addr(0), x);
    // The last argument selects input 1 as the source. Over extent 7 its {3, -1} becomes 3 and 7 -
    // 3 = 4, which are also the sizes in the block.
    run(dynamic_glb_split_tf_ctrl, {neuron({2, 7}), shape_tensor({3, -1})}, 2,
        split_block(1, {3, 4}, 2, 2));
    EXPECT_EQ(shape_of(0), (Shape{2, 2, 3}));
    EXPECT_EQ(shape_of(1), (Shape{2, 2, 4}));
}

TEST_F(LayoutControllers, SplitOfInt8CallsNoLayer) {
    // Four marker words cover the 16 bytes of the int8 tensor. The data must stay unwritten, yet
    // both outputs are described with their 1 and 3 rows and the int8 type.
    put(out_addr(0), std::vector<uint32_t>(4, kUntouched));
    run(dynamic_glb_split_tf_ctrl, {neuron({4, 4}, QK_DTYPE_INT8)}, 2, split_block(0, {1, 3}, 2),
        QK_DTYPE_INT8);
    EXPECT_EQ(get<uint32_t>(out_addr(0), 4), std::vector<uint32_t>(4, kUntouched));
    EXPECT_EQ(shape_of(0), (Shape{2, 1, 4}));
    EXPECT_EQ(shape_of(1), (Shape{2, 3, 4}));
    EXPECT_EQ(dtype_of(1), QK_DTYPE_INT8);
}

TEST_F(LayoutControllers, SplitChecks) {
    // Nine parts exceed the limit of an assertion that can be switched off. It has its own message
    // form and exits with 233, whereas the checks below exit with 255 and hold with the switch off
    // too.
    std::vector<int32_t> nine(9, 1);
    expect_death([&] { run(dynamic_glb_split_tf_ctrl, {neuron({9, 2})}, 9, split_block(0, nine, 9)); },
                 233,
                 "^" + qk_test::re_escape("[ERR] " + std::string(kPath) +
                                          ":3214: dynamic_glb_split_tf_ctrl: Assertion "
                                          "\"split_num <= 8 && split_num>0\" failed."));
    // With the switch off: 60 parts from a count of 1, or more parts than outputs.
    expect_death(
        [&] {
            // The switch is turned off inside the body, so the change stays in the child and the
            // other cases keep the default.
            forbid_atomic_cmodel_assert();
            run(dynamic_glb_split_tf_ctrl, {neuron({60, 2})}, 30, split_block(0, {60}, 1));
        },
        255, refused("dynamic_glb_split_tf_ctrl",
                     "split parts <= tensor_info->output_num && split parts <= 50"));
    // With count 1 the single size is a number of parts, so 0 cannot divide the extent and is
    // refused.
    expect_death(
        [&] {
            forbid_atomic_cmodel_assert();
            run(dynamic_glb_split_tf_ctrl, {neuron({60, 2})}, 1, split_block(0, {0}, 1));
        },
        255, refused("dynamic_glb_split_tf_ctrl", "split_size[0] > 0"));
    expect_death(
        [&] {
            forbid_atomic_cmodel_assert();
            run(dynamic_glb_split_tf_ctrl, {neuron({6, 2})}, 2, split_block(5, {3, 3}, 2));
        },
        255, refused("dynamic_glb_split_tf_ctrl", "axis >= 0 && axis < dims"));
}

// ---- tile and pad --------------------------------------------------------------------------------

TEST_F(LayoutControllers, TileFactorsFromInputOneUseTheFirstDims) {
    const std::vector<float> x = floats(6, 5);
    put(in_addr(0), x);
    tile_global_param_t rec{};
    rec.buffer_global_addr = kScratch;
    // Three factors for a 2-d input: the first two are applied, 2 * 2 = 4 and 3 * 3 = 9, and the 7
    // is ignored.
    run(dynamic_glb_tile_ctrl, {neuron({2, 3}), shape_tensor({2, 3, 7})}, 1, block(rec));
    EXPECT_EQ(shape_of(0), (Shape{2, 4, 9}));
    std::vector<float> want(36);
    // Each output position wraps around to its source: row 3, column 7 comes from row 3 % 2 = 1
    // and column 7 % 3 = 1.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 9; c++) want[(size_t)r * 9 + c] = x[(size_t)(r % 2) * 3 + c % 3];
    EXPECT_EQ(get<float>(out_addr(0), 36), want);
}

TEST_F(LayoutControllers, TileChecks) {
    tile_global_param_t rec{};
    // Extra factors are accepted, but fewer than the input has axes are not: one factor cannot
    // cover a 2-d input.
    expect_death(
        [&] { run(dynamic_glb_tile_ctrl, {neuron({2, 3}), shape_tensor({2})}, 1, block(rec)); },
        255,
        unconditional("dynamic_glb_tile_ctrl", 2876,
                      "coeff_spec->dims == 1 && coeff_spec->shape[0] >= input_spec->dims",
                      "none."));
    // The block is patched by byte offset: two words are switched on and the one at 88 asks for
    // nine override dims, one more than the limit.
    std::vector<uint8_t> b = block(rec);
    const int32_t on = 1, nine = 9;
    memcpy(b.data() + 48, &on, 4);
    memcpy(b.data() + 52, &on, 4);
    memcpy(b.data() + 88, &nine, 4);
    expect_death([&] { run(dynamic_glb_tile_ctrl, {neuron({2, 3})}, 1, b); }, 255,
                 refused("dynamic_glb_tile_ctrl", "override dims <= 8"));
}

// Constant pad of a 4-d tensor by (before, after) pairs per axis.
std::vector<float> pad_ref(const std::vector<float> &x, const Shape &s, const int32_t (&p)[4][2],
                           float value) {
    Shape o(4);
    for (int i = 0; i < 4; i++) o[i] = p[i][0] + s[i] + p[i][1];
    // Everything starts as the pad value, and the input is then copied in, moved by the amount
    // before each axis. What the copy does not reach is the padding.
    std::vector<float> y(volume(o), value);
    for (int n = 0; n < s[0]; n++)
        for (int c = 0; c < s[1]; c++)
            for (int h = 0; h < s[2]; h++)
                for (int w = 0; w < s[3]; w++)
                    y[(((size_t)(n + p[0][0]) * o[1] + c + p[1][0]) * o[2] + h + p[2][0]) * o[3] +
                      w + p[3][0]] = x[(((size_t)n * s[1] + c) * s[2] + h) * s[3] + w];
    return y;
}

TEST_F(LayoutControllers, PadPairsFromTheLastAxes) {
    const Shape s{1, 2, 3, 4};
    const std::vector<float> x = floats(volume(s), 6);
    put(in_addr(0), x);
    pad_param_t rec{};
    rec.type = PAD_CONSTANT;
    rec.value = 0.5f;
    // Eight entries give a (before, after) pair for each axis from the first on: 1 + 1 + 0 = 2, 2
    // + 0 + 1 = 3, 3 + 2 + 1 = 6 and 4 + 1 + 3 = 8.
    run(dynamic_glb_pad_layer_ctrl, {neuron(s), shape_tensor({1, 0, 0, 1, 2, 1, 1, 3})}, 1,
        block(rec));
    const int32_t all[4][2] = {{1, 0}, {0, 1}, {2, 1}, {1, 3}};
    EXPECT_EQ(shape_of(0), (Shape{4, 2, 3, 6, 8}));
    EXPECT_EQ(get<float>(out_addr(0), 2 * 3 * 6 * 8), pad_ref(x, s, all, 0.5f));
    dynamic_context_destroy(&ctx);

    // Four entries cover the last two axes, so the height takes (2, 1), the width (1, 3), and the
    // first two axes stay unpadded.
    run(dynamic_glb_pad_layer_ctrl, {neuron(s), shape_tensor({2, 1, 1, 3})}, 1, block(rec));
    const int32_t hw[4][2] = {{0, 0}, {0, 0}, {2, 1}, {1, 3}};
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 6, 8}));
    EXPECT_EQ(get<float>(out_addr(0), 2 * 6 * 8), pad_ref(x, s, hw, 0.5f));
}

TEST_F(LayoutControllers, PadChecks) {
    pad_param_t rec{};
    std::vector<int32_t> ten(10, 1), seven(7, 1);
    expect_death(
        [&] { run(dynamic_glb_pad_layer_ctrl, {neuron({1, 2, 3, 4}), shape_tensor(ten)}, 1, block(rec)); },
        233,
        "^" + qk_test::re_escape("[ERR] " + std::string(kPath) +
                                 ":2357: dynamic_glb_pad_layer_ctrl: Assertion "
                                 "\"padding_spec->shape[0] <= 8\" failed."));
    // With the switch off a second check must still stop both lists: ten entries are more than
    // four pairs, and seven do not form whole pairs.
    for (const auto &pads : {ten, seven}) {
        expect_death(
            [&] {
                forbid_atomic_cmodel_assert();
                run(dynamic_glb_pad_layer_ctrl, {neuron({1, 2, 3, 4}), shape_tensor(pads)}, 1,
                    block(rec));
            },
            255, refused("dynamic_glb_pad_layer_ctrl", "pads within the four pairs"));
    }
}

// ---- depth-to-space, upsample, resize ----------------------------------------------------------------

TEST_F(LayoutControllers, UpsampleAndDepthToSpaceShapes) {
    const Shape s{1, 2, 2, 3};
    const std::vector<float> x = floats(volume(s), 7);
    put(in_addr(0), x);
    run(dynamic_glb_upsample_ctrl, {neuron(s)}, 1, block(upsample_spec_t{2, 0}));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 4, 6}));
    std::vector<float> want(48);
    // Scale 2 repeats each value in a 2 x 2 square, so output row h and column w come from h / 2
    // and w / 2. Output (3, 5) is input (1, 2).
    for (int c = 0; c < 2; c++)
        for (int h = 0; h < 4; h++)
            for (int w = 0; w < 6; w++)
                want[((size_t)c * 4 + h) * 6 + w] = x[((size_t)c * 2 + h / 2) * 3 + w / 2];
    EXPECT_EQ(get<float>(out_addr(0), 48), want);
    dynamic_context_destroy(&ctx);

    depth2space_global_spec_t d{};
    d.block_sizes[0] = 2;
    d.block_sizes[1] = 2;
    d.in_is_nchw = 1;
    d.out_is_nchw = 1;
    // The 2 x 2 blocks are taken from the channels: 8 / (2 * 2) = 2 channels remain, and height
    // and width grow to 4 and 6. The shape alone is compared.
    run(dynamic_glb_depth2space_ctrl, {neuron({1, 8, 2, 3})}, 1, block(d));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 4, 6}));
}

TEST_F(LayoutControllers, ShapeInferenceChecksAfterTheLayer) {
    // The expected info text spells out both sides of the comparison with their values, so the two
    // inputs appear as 2 against the required 1.
    expect_death(
        [&] {
            run(dynamic_glb_upsample_ctrl, {neuron({1, 2, 2, 3}), neuron({1, 2, 2, 3})}, 1,
                block(upsample_spec_t{2, 0}));
        },
        255,
        unconditional("upsample_shape_infer", 2578, "(tensor_info->input_num) == (1)",
                      "tensor_info->input_num=2 vs 1=1"));
    expect_death(
        [&] { run(dynamic_glb_upsample_ctrl, {neuron({2, 2, 3})}, 1, block(upsample_spec_t{2, 0})); },
        255, unconditional("upsample_shape_infer", 2583, "(input_spec->dims) == (4)",
                           "input_spec->dims=3 vs 4=4"));
    depth2space_global_spec_t d{};
    d.block_sizes[0] = d.block_sizes[1] = 2;
    d.in_is_nchw = d.out_is_nchw = 1;
    expect_death([&] { run(dynamic_glb_depth2space_ctrl, {neuron({1, 8, 2, 3})}, 2, block(d)); },
                 255,
                 unconditional("depth2space_shape_infer", 3269, "(tensor_info->output_num) == (1)",
                               "tensor_info->output_num=2 vs 1=1"));
}

TEST_F(LayoutControllers, ResizeSizeTensorOfThreeEntriesStops) {
    // The zeroed record does not give an output shape, so the size comes from input 1. Its number
    // of entries is taken as the output's rank, and 3 does not match the 4-d input.
    interp_global_param_t rec{};
    expect_death(
        [&] {
            run(dynamic_glb_interp_ctrl, {neuron({1, 2, 3, 4}), shape_tensor({1, 2, 6})}, 1,
                block(rec));
        },
        255,
        unconditional("dynamic_glb_interp_ctrl", 2844, "(output_spec->dims) == (input_spec->dims)",
                      "output_spec->dims=3 vs input_spec->dims=4"));
}

TEST_F(LayoutControllers, ResizeOutputShapeFromRecordOrInput) {
    interp_global_param_t rec{};
    rec.resize_mode = 0;
    rec.output_shape_given = 1;
    const int32_t shape[4] = {1, 2, 6, 8};
    memcpy(rec.output_shape, shape, sizeof(shape));
    rec.output_dims = 4;
    rec.buffer_addr = kScratch;
    put(in_addr(0), floats(24, 8));
    run(dynamic_glb_interp_ctrl, {neuron({1, 2, 3, 4})}, 1, block(rec));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 6, 8}));
    dynamic_context_destroy(&ctx);
    // The record still holds {1, 2, 6, 8}, but with the flag cleared it must be ignored; the 9 and
    // 12 can come from input 1 alone.
    rec.output_shape_given = 0;
    run(dynamic_glb_interp_ctrl, {neuron({1, 2, 3, 4}), shape_tensor({1, 2, 9, 12})}, 1,
        block(rec));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 9, 12}));
}

TEST_F(LayoutControllers, ChannelSwapKeepsInputZerosDescription) {
    swap_channel_param_t rec{{2, 1, 0}, 4};
    const std::vector<float> x = floats(24, 9);
    put(in_addr(0), x);
    run(dynamic_glb_swap_channel_ctrl, {neuron({1, 3, 2, 4})}, 1, block(rec));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 3, 2, 4}));
    std::vector<float> want;
    // One channel is 2 * 4 = 8 floats, and the order {2, 1, 0} puts them out from last to first.
    for (int c : {2, 1, 0}) want.insert(want.end(), x.begin() + c * 8, x.begin() + c * 8 + 8);
    EXPECT_EQ(get<float>(out_addr(0), 24), want);
}

// The controllers that describe output 0 as input 0: an empty input calls no
// layer, and a block longer than the record stops at the controller's line.
struct LikeInput {
    const char *name;
    Ctrl ctrl;
    // Size of the controller's parameter record in bytes. A block of exactly this length is
    // accepted, and one byte more must be refused.
    size_t record;
    int line;
    const char *record_name;
};

TEST_F(LayoutControllers, InputZeroDescriptionControllers) {
    const std::vector<LikeInput> cases = {
        {"dynamic_glb_swap_channel_ctrl", dynamic_glb_swap_channel_ctrl, 16, 3565,
         "swap_channel_param_t"},
        {"dynamic_glb_swap_dim_inner_ctrl", dynamic_glb_swap_dim_inner_ctrl, 68, 3584,
         "swap_dim_spec_t"},
        {"dynamic_glb_upsamplemask_ctrl", dynamic_glb_upsamplemask_ctrl, 12, 3443,
         "dyn_upsamplemask_global_spec_t"},
        {"dynamic_glb_scatternd_ctrl", dynamic_glb_scatternd_ctrl, 32, 3546,
         "scatter_nd_global_param_t"},
    };
    for (const LikeInput &c : cases) {
        SCOPED_TRACE(c.name);
        put(out_addr(0), std::vector<uint32_t>(4, kUntouched));
        // Input 0 is INT32 while the output record and input 1 say FP32, so an INT32 output shows
        // that the description was taken from input 0. The zero extent keeps the layers from
        // running, which is why zero-filled parameters will do.
        run(c.ctrl, {neuron({2, 0, 3}, QK_DTYPE_INT32), neuron({2, 0, 3})}, 1,
            std::vector<uint8_t>(c.record, 0));
        EXPECT_EQ(shape_of(0), (Shape{3, 2, 0, 3}));
        EXPECT_EQ(dtype_of(0), QK_DTYPE_INT32);
        EXPECT_EQ(get<uint32_t>(out_addr(0), 4), std::vector<uint32_t>(4, kUntouched));
        dynamic_context_destroy(&ctx);
        // The input has data here, but the block check comes before the layer, so the extra byte
        // ends the run first.
        expect_death([&] { run(c.ctrl, {neuron({2, 3})}, 1, std::vector<uint8_t>(c.record + 1, 0)); },
                     255,
                     unconditional(c.name, c.line,
                                   "ctx->layer_param_size <= sizeof(" + std::string(c.record_name) +
                                       ")",
                                   "none."));
    }
}

// ---- indexing ----------------------------------------------------------------------------------

TEST_F(LayoutControllers, IndexSelectShapesAndData) {
    const Shape s{4, 5, 6};
    const std::vector<float> x = floats(volume(s), 10);
    // The indices are out of order, and 2 occurs twice, so the output must follow the list and
    // repeat a slice; it has six slices on an axis where the input has five.
    const std::vector<int32_t> idx = {4, 0, 2, 2, 1, 3};
    put(in_addr(0), x);
    put(in_addr(1), idx);
    std::vector<float> want;
    for (int a = 0; a < 4; a++)
        for (int32_t k : idx)
            want.insert(want.end(), x.begin() + ((size_t)a * 5 + k) * 6,
                        x.begin() + ((size_t)a * 5 + k) * 6 + 6);
    // Axis -2 of the 3-d input is axis 1. It is replaced by the index shape, giving {4, 3, 2, 6},
    // or with the flag by the index count, giving {4, 6, 6}. The data is the same either way, so
    // the output is cleared before each run.
    for (int32_t flatten : {0, 1}) {
        SCOPED_TRACE(flatten);
        put(out_addr(0), std::vector<float>(want.size(), 0.0f));
        run(dynamic_glb_index_select_ctrl, {neuron(s), neuron({3, 2}, QK_DTYPE_INT32)}, 1,
            words({-2, flatten}));
        EXPECT_EQ(shape_of(0), flatten ? (Shape{3, 4, 6, 6}) : (Shape{4, 4, 3, 2, 6}));
        EXPECT_EQ(get<float>(out_addr(0), want.size()), want);
        dynamic_context_destroy(&ctx);
    }
    // An index tensor without entries puts a 0 in place of the selected axis and leaves the output
    // memory alone.
    put(out_addr(0), std::vector<uint32_t>(4, kUntouched));
    run(dynamic_glb_index_select_ctrl, {neuron(s), neuron({0}, QK_DTYPE_INT32)}, 1,
        words({1, 0}));
    EXPECT_EQ(shape_of(0), (Shape{3, 4, 0, 6}));
    EXPECT_EQ(get<uint32_t>(out_addr(0), 4), std::vector<uint32_t>(4, kUntouched));
}

TEST_F(LayoutControllers, MaskedSelects) {
    const std::vector<float> x = floats(8, 11);
    const std::vector<int32_t> mask = {1, 0, 0, 1, 1, 0, 1, 1};
    put(in_addr(0), x);
    put(in_addr(1), mask);
    masked_select_spec_t rec{};
    rec.buffer_global_addr = kScratch;
    run(dynamic_glb_masked_select_ctrl, {neuron({2, 4}), neuron({2, 4}, QK_DTYPE_INT32)}, 1,
        block(rec));
    // The output is flat, whatever the rank of the input, and its extent is the number of set mask
    // entries: positions 0, 3, 4, 6 and 7 make 5.
    EXPECT_EQ(shape_of(0), (Shape{1, 5}));
    std::vector<float> want;
    for (size_t i = 0; i < 8; i++)
        if (mask[i] != 0) want.push_back(x[i]);
    EXPECT_EQ(get<float>(out_addr(0), 5), want);
    dynamic_context_destroy(&ctx);

    // An empty mask selects nothing but still gives a 1-d output of extent 0. Its type is that of
    // input 0, not the FP32 of the output record.
    run(dynamic_glb_masked_select_ctrl, {neuron({2, 4}, QK_DTYPE_INT32), neuron({2, 0})}, 1,
        block(rec));
    EXPECT_EQ(shape_of(0), (Shape{1, 0}));
    EXPECT_EQ(dtype_of(0), QK_DTYPE_INT32);
    dynamic_context_destroy(&ctx);

    // Two tensors by one mask: both outputs take input 0's dtype.
    const std::vector<int32_t> y = {1, 2, 3, 4, 5, 6, 7, 8};
    // Slot 1 held the mask in the runs above. In this layer the mask is the last input, after the
    // data tensors, so it moves to slot 2.
    put(in_addr(1), y);
    put(in_addr(2), mask);
    multi_masked_select_spec_t multi{};
    multi.buffer_global_addr = kScratch;
    // Counts the data tensors without the mask, so the layer needs one more input than this and as
    // many outputs.
    multi.input_num = 2;
    run(dynamic_glb_multi_masked_select_ctrl,
        {neuron({2, 4}), neuron({2, 4}, QK_DTYPE_INT32), neuron({2, 4}, QK_DTYPE_INT32)}, 2,
        block(multi));
    EXPECT_EQ(shape_of(0), (Shape{1, 5}));
    EXPECT_EQ(shape_of(1), (Shape{1, 5}));
    EXPECT_EQ(dtype_of(1), QK_DTYPE_FP32);
    // The description says FP32, yet the bits are those of the INT32 input, so they are read back
    // as integers. As y holds position + 1, the values name the selected positions 0, 3, 4, 6 and
    // 7.
    EXPECT_EQ(get<int32_t>(out_addr(1), 5), (std::vector<int32_t>{1, 4, 5, 7, 8}));
}

TEST_F(LayoutControllers, MultiMaskedSelectBounds) {
    // Three data tensors would need a fourth input for the mask and three outputs; the layer has
    // three inputs and two outputs.
    multi_masked_select_spec_t multi{};
    multi.input_num = 3;
    expect_death(
        [&] {
            run(dynamic_glb_multi_masked_select_ctrl, {neuron({2}), neuron({2}), neuron({2})}, 2,
                block(multi));
        },
        255, refused("dynamic_glb_multi_masked_select_ctrl",
                     "n + 1 <= tensor_info->input_num && n <= tensor_info->output_num"));
}

TEST_F(LayoutControllers, EmbeddingBagShape) {
    embeddingbag_global_param_t rec{};
    rec.R = 1000;
    rec.D = 64;
    rec.scratch_global_addr = kScratch;
    std::vector<float> table = floats(1000 * 64, 12);
    put(in_addr(0), table);
    // Bag b sums the table rows index[offsets[b]] up to the next offset. Bag 1 covers positions 1
    // and 2, rows 999 and 0, and touches the last row of the table. Bag 3 starts and ends at 4, so
    // it is empty and must give zeros.
    const std::vector<int32_t> index = {3, 999, 0, 5, 5, 17, 42, 100, 7, 8};
    const std::vector<int32_t> offsets = {0, 1, 3, 4, 4, 6, 8, 9};
    put(in_addr(1), index);
    put(in_addr(2), offsets);
    run(dynamic_glb_embedding_bag_layer_ctrl,
        {neuron({1000, 64}), neuron({10}, QK_DTYPE_INT32), neuron({8}, QK_DTYPE_INT32)}, 1,
        block(rec));
    EXPECT_EQ(shape_of(0), (Shape{2, 8, 64}));
    const std::vector<float> out = get<float>(out_addr(0), 8 * 64);
    for (int b = 0; b < 8; b++) {
        // The last bag has no following offset and runs to the end of the ten indices.
        const int end = b + 1 < 8 ? offsets[b + 1] : 10;
        for (int d = 0; d < 64; d++) {
            float sum = 0;
            for (int i = offsets[b]; i < end; i++) sum += table[(size_t)index[i] * 64 + d];
            ASSERT_FLOAT_EQ(out[(size_t)b * 64 + d], sum) << b << "," << d;
        }
    }
}

TEST_F(LayoutControllers, IndexPutChecksAfterTheLayer) {
    index_put_spec_t rec{1, 0, kScratch};
    // Three indices for an input of two rows: with the switch off this is left to the shape step,
    // which refuses more indices than rows.
    expect_death(
        [&] {
            forbid_atomic_cmodel_assert();  // the layer's own check is the switch's
            run(dynamic_glb_index_put_ctrl,
                {neuron({2, 8}), neuron({3}, QK_DTYPE_INT32), neuron({3, 8})}, 1, block(rec));
        },
        255,
        unconditional("index_put_shape_infer", 2546, "(indice_len) <= (in_spec->shape[0])",
                      "indice_len=3 vs in_spec->shape[0]=2"));
    const std::vector<float> x = floats(16, 13), v = floats(8, 14);
    put(in_addr(0), x);
    // The single index 1 replaces the second row, floats 8 to 15, with v, and the first row must
    // keep its values.
    put(in_addr(1), std::vector<int32_t>{1});
    put(in_addr(2), v);
    run(dynamic_glb_index_put_ctrl, {neuron({2, 8}), neuron({1}, QK_DTYPE_INT32), neuron({1, 8})},
        1, block(rec));
    EXPECT_EQ(shape_of(0), (Shape{2, 2, 8}));
    std::vector<float> want = x;
    std::copy(v.begin(), v.end(), want.begin() + 8);
    EXPECT_EQ(get<float>(out_addr(0), 16), want);
}

std::vector<uint8_t> wsg_block(int32_t input_num, const std::vector<int32_t> &axes,
                               int32_t flag = 1) {
    // Lays the block out by byte offset: the input count at 0, one axis per data tensor from 4,
    // the scratch address at 40 and a flag at 48. input_num includes the mask, so with 3 there are
    // two axes and two outputs.
    std::vector<uint8_t> b(56, 0);
    memcpy(b.data(), &input_num, 4);
    if (!axes.empty()) memcpy(b.data() + 4, axes.data(), axes.size() * 4);
    const uint64_t buffer = kScratch;
    memcpy(b.data() + 40, &buffer, 8);
    memcpy(b.data() + 48, &flag, 4);
    return b;
}

TEST_F(LayoutControllers, WhereSqueezeGatherShapesFromTheCounts) {
    // A {2, 3} mask with four set entries, aligned to the front of both
    // tensors: 16 of {2, 3, 4} and 8 of {2, 3, 2} are selected.
    const std::vector<float> a = floats(24, 15), b = floats(12, 16);
    const std::vector<int32_t> mask = {1, 0, 1, 1, 0, 1};
    put(in_addr(0), a);
    put(in_addr(1), b);
    put(in_addr(2), mask);
    // The extent on the axis is the selected volume divided by the other extents: 16 / (2 * 4) = 2
    // for the first output and 8 / (2 * 2) = 2 for the second.
    run(dynamic_glb_where_squeeze_gather_ctrl, {neuron({2, 3, 4}), neuron({2, 3, 2}),
                                               neuron({2, 3}, QK_DTYPE_INT32)},
        2, wsg_block(3, {1, 1}));
    EXPECT_EQ(shape_of(0), (Shape{3, 2, 2, 4}));
    EXPECT_EQ(shape_of(1), (Shape{3, 2, 2, 2}));
    std::vector<float> want;
    // The mask is walked flat over its six entries, and each set one selects a run of four floats
    // from a, 16 in all.
    for (int r = 0; r < 6; r++)
        if (mask[r] != 0) want.insert(want.end(), a.begin() + r * 4, a.begin() + r * 4 + 4);
    EXPECT_EQ(get<float>(out_addr(0), 16), want);
    dynamic_context_destroy(&ctx);

    // An empty gathered tensor: no layer, outputs with an extent 0 on the axis.
    put(out_addr(0), std::vector<uint32_t>(4, kUntouched));
    run(dynamic_glb_where_squeeze_gather_ctrl, {neuron({2, 3, 4}), neuron({0, 3, 2}),
                                               neuron({2, 3}, QK_DTYPE_INT32)},
        2, wsg_block(3, {1, 2}));
    // Each output gets the 0 on its own axis, axis 1 for the first and axis 2 for the second. The
    // second keeps the empty leading extent of its input as well.
    EXPECT_EQ(shape_of(0), (Shape{3, 2, 0, 4}));
    EXPECT_EQ(shape_of(1), (Shape{3, 0, 3, 0}));
    EXPECT_EQ(get<uint32_t>(out_addr(0), 4), std::vector<uint32_t>(4, kUntouched));
}

TEST_F(LayoutControllers, WhereSqueezeGatherChecks) {
    std::vector<In> ten(10, neuron({2}));
    // Ten inputs with the mask make nine outputs, one above the limit. No axes are given, because
    // the count is refused first.
    expect_death([&] { run(dynamic_glb_where_squeeze_gather_ctrl, ten, 9, wsg_block(10, {})); },
                 255,
                 unconditional("dynamic_glb_where_squeeze_gather_ctrl", 1155, "output_num <= 8",
                               "none."));
    expect_death(
        [&] {
            run(dynamic_glb_where_squeeze_gather_ctrl, {neuron({1, 2, 1, 2, 2}), neuron({1})}, 1,
                wsg_block(2, {0}));
        },
        255,
        unconditional("dynamic_glb_where_squeeze_gather_ctrl", 1176, "dims <= 4", "none."));
    expect_death(
        [&] {
            run(dynamic_glb_where_squeeze_gather_ctrl, {neuron({2, 3}), neuron({2})}, 1,
                wsg_block(2, {2}));
        },
        255, refused("dynamic_glb_where_squeeze_gather_ctrl", "axis >= 0 && axis < dims"));
    // A count of 3 needs three inputs and two outputs, but the layer has one of each, so the check
    // must come before the inputs are looked up.
    expect_death(
        [&] { run(dynamic_glb_where_squeeze_gather_ctrl, {neuron({2, 3})}, 1, wsg_block(3, {0, 0})); },
        255, refused("dynamic_glb_where_squeeze_gather_ctrl",
                     "n + 1 <= tensor_info->input_num && n <= tensor_info->output_num"));
}

// ---- strided slices ------------------------------------------------------------------------------

struct SliceRec {
    uint32_t begin_mask = 0, end_mask = 0;
    // The three lists must have the same length, since strideslice_block walks all of them by the
    // length of begin. In the masks, bit i stands for entry i.
    std::vector<int32_t> begin, end, stride;
    uint32_t ellipsis = 0, new_axis = 0, shrink = 0;
    bool dynamic = false;
};

std::vector<uint8_t> strideslice_block(const SliceRec &r) {
    strideslice_global_spec_t s{};
    s.begin_mask = r.begin_mask;
    s.end_mask = r.end_mask;
    for (size_t i = 0; i < r.begin.size(); i++) {
        s.begin_index[i] = r.begin[i];
        s.end_index[i] = r.end[i];
        s.strides[i] = r.stride[i];
    }
    std::vector<uint8_t> b = block(s);
    // The fields after the index arrays are written by byte offset: the entry count and the three
    // remaining masks from 104, and the flag that takes the bounds from the inputs as a single
    // byte at 120.
    const int32_t tail[4] = {(int32_t)r.begin.size(), (int32_t)r.ellipsis, (int32_t)r.new_axis,
                             (int32_t)r.shrink};
    memcpy(b.data() + 104, tail, sizeof(tail));
    b[120] = r.dynamic ? 1 : 0;
    return b;
}

struct StrideCase {
    std::string name;
    Shape in;
    SliceRec rec;
    Shape out;
    // The selected input positions along the last axis (1-d and 2-d cases).
    std::vector<int> picks;
};

TEST_F(LayoutControllers, StridedSliceTable) {
    // Step 3 from 2 below 8 picks 2 and 5. End -1 is 6 - 1 = 5 and stays excluded, so 1 to 4
    // remain. The new-axis bit spends entry 0 on an added extent of 1, and entry 1 then cuts the
    // input's axis 0. The shrink bit takes position 3 alone and drops the axis, so its end of 3
    // does not make the range empty.
    const std::vector<StrideCase> cases = {
        {"step 3", {10}, {.begin = {2}, .end = {8}, .stride = {3}}, {1, 2}, {2, 5}},
        // Begin 4, end -1 and stride -1 give 5; the empty axis 0 keeps the
        // layer (positive strides only) out of it.
        {"reversed with masks", {0, 5}, {.begin_mask = 3, .end_mask = 3, .begin = {0, 0},
                                         .end = {0, 0}, .stride = {1, -1}}, {2, 0, 5}, {}},
        {"end -1 without mask", {6}, {.begin = {1}, .end = {-1}, .stride = {1}}, {1, 4},
         {1, 2, 3, 4}},
        {"new axis", {6}, {.begin = {0, 1}, .end = {0, 3}, .stride = {1, 1}, .new_axis = 1},
         {2, 1, 2}, {1, 2}},
        {"shrink", {2, 6}, {.begin = {0, 3}, .end = {2, 3}, .stride = {1, 1}, .shrink = 2},
         {1, 2}, {3}},
    };
    for (const StrideCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = floats(volume(c.in), 17);
        put(in_addr(0), x);
        run(dynamic_glb_strideslice_ctrl, {neuron(c.in)}, 1, strideslice_block(c.rec));
        EXPECT_EQ(shape_of(0), c.out);
        // A 1-d input counts as one row. The reversed case has no rows, so nothing is expected and
        // nothing is read back.
        const int rows = c.in.size() == 2 ? c.in[0] : 1, w = c.in.back();
        std::vector<float> want;
        for (int r = 0; r < rows; r++)
            for (int p : c.picks) want.push_back(x[(size_t)r * w + p]);
        EXPECT_EQ(get<float>(out_addr(0), want.size()), want);
        dynamic_context_destroy(&ctx);
    }
}

TEST_F(LayoutControllers, StridedSliceDynamicTakesTheLastAxisWhole) {
    const Shape s{2, 3, 4, 5};
    const std::vector<float> x = floats(volume(s), 18);
    put(in_addr(0), x);
    SliceRec r{.begin = {}, .end = {}, .stride = {}, .dynamic = true};
    // The bounds come from three shape tensors, and the lists in the block are empty. Three
    // entries for a 4-d input give 1 on axis 0, positions 0 and 2 on axis 1, positions 1 and 3 on
    // axis 2 and the whole of axis 3.
    run(dynamic_glb_strideslice_ctrl,
        {neuron(s), shape_tensor({1, 0, 1}), shape_tensor({2, 3, 4}), shape_tensor({1, 2, 2})}, 1,
        strideslice_block(r));
    EXPECT_EQ(shape_of(0), (Shape{4, 1, 2, 2, 5}));
    std::vector<float> want;
    for (int c = 0; c < 3; c += 2)
        for (int h = 1; h < 4; h += 2)
            for (int w = 0; w < 5; w++) want.push_back(x[(((size_t)1 * 3 + c) * 4 + h) * 5 + w]);
    EXPECT_EQ(get<float>(out_addr(0), want.size()), want);
}

TEST_F(LayoutControllers, StridedSliceEmptyAndRefused) {
    put(out_addr(0), std::vector<uint32_t>(4, kUntouched));
    // The empty axis 0 does not stop the shape from being worked out: the second axis is still cut
    // to 4 - 1 = 3.
    run(dynamic_glb_strideslice_ctrl, {neuron({0, 6})}, 1,
        strideslice_block({.begin = {0, 1}, .end = {0, 4}, .stride = {1, 1}}));
    EXPECT_EQ(shape_of(0), (Shape{2, 0, 3}));
    dynamic_context_destroy(&ctx);
    // A reversed range on a positive stride describes extent 0 and writes nothing.
    run(dynamic_glb_strideslice_ctrl, {neuron({6})}, 1,
        strideslice_block({.begin = {4}, .end = {2}, .stride = {1}}));
    EXPECT_EQ(shape_of(0), (Shape{1, 0}));
    EXPECT_EQ(get<uint32_t>(out_addr(0), 4), std::vector<uint32_t>(4, kUntouched));
    // A stride of 0 would never reach the end and is refused whatever the bounds are.
    expect_death(
        [&] {
            run(dynamic_glb_strideslice_ctrl, {neuron({6})}, 1,
                strideslice_block({.begin = {0}, .end = {4}, .stride = {0}}));
        },
        255, refused("dynamic_glb_strideslice_ctrl", "dense_stride[i] != 0") + "none\\.\n");
}

struct SliceCase {
    std::string name;
    int32_t extent, begin, size;
    int32_t out;
    // Input position where the expected values begin, with a negative begin already resolved.
    int32_t first;
};

TEST_F(LayoutControllers, SliceTable) {
    // Begin -2 on extent 6 is 4, and size -1 runs to the end, which leaves 2 values. Begin 4 with
    // size 5 would end at 9 and is cut at 6, again 2 values.
    const std::vector<SliceCase> cases = {
        {"negative begin, size -1", 6, -2, -1, 2, 4},
        {"end clamped", 6, 4, 5, 2, 4},
        {"plain", 6, 1, 3, 3, 1},
    };
    for (const SliceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = floats(2 * (size_t)c.extent, 19);
        put(in_addr(0), x);
        // On axis 0 begin 0 and size -1 keep both rows, so each case shows the effect on axis 1
        // alone.
        run(dynamic_glb_slice_ctrl,
            {neuron({2, c.extent}), shape_tensor({0, c.begin}), shape_tensor({-1, c.size})}, 1,
            words({0}));
        EXPECT_EQ(shape_of(0), (Shape{2, 2, c.out}));
        std::vector<float> want;
        for (int r = 0; r < 2; r++)
            for (int i = 0; i < c.out; i++) want.push_back(x[(size_t)r * c.extent + c.first + i]);
        EXPECT_EQ(get<float>(out_addr(0), want.size()), want);
        dynamic_context_destroy(&ctx);
    }
    // Whole-axis bit 1 ignores the begin and size of axis 1.
    run(dynamic_glb_slice_ctrl, {neuron({2, 6}), shape_tensor({1, 5}), shape_tensor({1, 1})}, 1,
        words({2}));
    EXPECT_EQ(shape_of(0), (Shape{2, 1, 6}));
    dynamic_context_destroy(&ctx);
    // A zero input extent: no layer, the shape still registered.
    run(dynamic_glb_slice_ctrl, {neuron({0, 6}), shape_tensor({0, 1}), shape_tensor({-1, 2})}, 1,
        words({0}));
    EXPECT_EQ(shape_of(0), (Shape{2, 0, 2}));
}

TEST_F(LayoutControllers, SliceChecks) {
    // Begin and size must each be 1-d with one entry per input axis. Here begin has three entries
    // for two axes; the next case has a correct begin and a size that is one entry short.
    expect_death(
        [&] {
            run(dynamic_glb_slice_ctrl, {neuron({2, 6}), shape_tensor({0, 1, 2}), shape_tensor({1, 1})},
                1, words({0}));
        },
        255,
        unconditional("dynamic_glb_slice_ctrl", 1509,
                      "begin_spec->dims == 1 && begin_spec->shape[0] == dims", "none."));
    expect_death(
        [&] {
            run(dynamic_glb_slice_ctrl, {neuron({2, 6}), shape_tensor({0, 1}), shape_tensor({1})},
                1, words({0}));
        },
        255,
        unconditional("dynamic_glb_slice_ctrl", 1510,
                      "size_spec->dims == 1 && size_spec->shape[0] == dims", "none."));
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_layout_controllers_test
