// Local-layer controllers: networks of loads, one or two layers and stores run
// through the interpreter and compared with plain references; the shapes and
// element counts the stores leave show the nodes the controllers registered;
// node fields checked on direct calls; refusals of bad blocks, tensors,
// counts and axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api_local_binary.h"
#include "api_local_elementwise.h"
#include "api_local_norm.h"
#include "api_local_pool.h"
#include "api_local_quant.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "firmware_core/main_control/dynamic_local_group_util.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_plugin.h"
#include "tpu_utils.h"

namespace firmware_core_main_control_dynamic_local_layer_test {

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::LocalGroup;
using qk_test::LocalInput;
using qk_test::LocalOutput;
using qk_test::NetTensor;
using qk_test::WideInput;
using qk_test::gdma_step_of;
using qk_test::load_in;
using qk_test::shape_of;
using qk_test::store_out;
using Bytes = std::vector<uint8_t>;
using Shape = std::vector<int32_t>;

// Source path that the expected refusal messages must contain; the message patterns are built from
// it for checks in this one source.
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_local_layer_control";
// Start of the global addresses. Each test places its tensors at offsets from here, far enough
// apart for the tensor data not to overlap.
constexpr uint64_t G = qk_test::kGlobal;
// Data type codes as the stream records carry them. They are unsigned here, so comparisons with
// the int32_t dtype fields of specs, nodes and results cast them first.
constexpr uint32_t FP32 = 0, FP16 = 1, INT8 = 2, INT32 = 6;

// Local buffers, one bank apart.
constexpr uint32_t kIn = 0, kIn2 = 0x8000, kIn3 = 0x10000, kOut = 0x18000, kOut2 = 0x20000,
                   kCoeff = 0x28000, kCoeff2 = 0x2c000, kWork = 0x30000;

// Turns a record into block bytes of a chosen length. A length below the record's size cuts it
// off, as with bytes_of(binary_rec(op), 32), which keeps the first 32 bytes of a 40-byte record. A
// longer length pads, which is how the 33-byte block for layer type 33 is made.
template <typename T>
Bytes bytes_of(const T &rec, size_t n = sizeof(T)) {
    // The vector starts out zeroed, so bytes past the end of the record are 0 and not leftover
    // memory.
    Bytes b(n);
    memcpy(b.data(), &rec, std::min(n, sizeof(T)));
    return b;
}

Bytes layer(uint32_t type, const std::vector<LocalInput> &in, const std::vector<LocalOutput> &out,
            const Bytes &params) {
    return DynamicStreamWriter::local_layer(type, in, out, params);
}

// The leading 0 marks a neuron where coeff() writes 1. The dtype and shape stay blank here because
// they belong to the tensor behind the id, while a coefficient has to spell out both.
LocalInput neuron(uint32_t id, uint32_t addr) { return {0, id, addr, 0, {}, -1}; }
LocalInput coeff(uint32_t id, uint32_t addr, uint32_t dtype, const Shape &shape) {
    return {1, id, addr, dtype, shape, -1};
}
LocalOutput out_ref(uint32_t id, uint32_t addr, uint32_t dtype, uint8_t use = 1) {
    return {0, id, addr, dtype, use};
}

// A step of kind 0 moves a tensor from global to local memory; store() uses kind 1 for the way
// back. The parameter use is the number of layers that read the loaded tensor, so it has to be 2
// when two layers share it, as in RecordsAndDescriptors.
Bytes load(uint32_t addr, uint32_t id, uint32_t dtype, uint32_t use = 1) {
    return gdma_step_of(0, load_in(addr, (uint16_t)id, id, dtype, 0, use));
}
Bytes store(uint32_t addr, uint32_t id, uint32_t dtype) {
    return gdma_step_of(1, store_out(addr, (uint16_t)id, dtype));
}

// An empty shape gives 1, the single element of a scalar, and a zero extent gives 0.
size_t count_of(const Shape &s) {
    size_t n = 1;
    for (int32_t v : s) n *= (size_t)v;
    return n;
}

// Values that are multiples of 1/4 in [-lim, lim): sums and fp16 are exact.
std::vector<float> quarters(size_t n, uint32_t seed, int lim = 8) {
    // The seed is a constant of the calling test, so a failing element can be reproduced. Tests
    // with several inputs give each its own seed, as equal data would hide swapped operands.
    std::mt19937 rng(seed);
    // With lim 8 the integers run from -32 to 31, so the values run from -8.0 to 7.75.
    std::uniform_int_distribution<int> d(-4 * lim, 4 * lim - 1);
    std::vector<float> v(n);
    for (float &x : v) x = (float)d(rng) / 4.0f;
    return v;
}

// Copies host data to global memory; the node has to be open. The size is taken from the element
// type, so the vector's type must match the tensor's dtype.
template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
}
// Counterpart of put(); n counts elements, not bytes. The same address may be read as two types,
// as ArgWithValues does with its indices.
template <typename T>
std::vector<T> get(uint64_t addr, size_t n) {
    std::vector<T> v(n);
    host_dma_copy_d2s_cmodel(v.data(), addr, n * sizeof(T), 0);
    return v;
}

// Writes one value per channel at a local address (channel c in lane c).
void put_per_channel(uint32_t addr, const std::vector<float> &v) {
    // Writes node 0's lanes directly, without a load step in the group. The vector must not be
    // longer than the number of lanes.
    for (size_t c = 0; c < v.size(); c++)
        memcpy(get_local_memaddr_by_node(0, (int)c) + addr, &v[c], sizeof(float));
}

// Rebiases the exponent from 127 to 15 and keeps the top ten mantissa bits, with no rounding. For
// 2.5f the exponent field is 128 and the mantissa 0x200000, which gives 16 << 10 | 0x100 = 0x4100.
// Values with more mantissa bits or outside the fp16 normal range would come out wrong.
uint16_t fp16_of(float f) {
    // Quarters in [-8, 8): exact; sign, exponent, ten mantissa bits.
    if (f == 0.0f) return std::signbit(f) ? 0x8000 : 0;
    // Zero had to be handled above: its exponent field of 0 would wrap around in the unsigned
    // subtraction below.
    uint32_t u;
    memcpy(&u, &f, 4);
    const uint32_t sign = u >> 31, exp = (u >> 23) & 0xff, man = u & 0x7fffff;
    return (uint16_t)(sign << 15 | (exp - 127 + 15) << 10 | man >> 13);
}

// Builds the pattern for the message of a failed check in the controllers. The source position is
// matched as any run of digits, so moving code inside a controller does not break the tests, while
// the function name, the checked expression and the info text have to agree.
std::string unconditional_re(const std::string &func, const std::string &expr,
                             const std::string &info = "none.") {
    // Not anchored: the interpreter's "[DBG] " lines come first.
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, info).substr(1);
}

// Gives each test a freshly opened kernel node and closes it afterwards, so local and global
// memory and the interpreter's state do not carry over by way of an open node.
class DynamicLocal : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs on a node that did not
    // open. TearDown still runs.
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(qk_test::kNodeMem), 0); }
    // Tests may have switched the model off. It is allowed and selected again before the node is
    // initialised and released, so the next test starts with the model on.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_initialize();
        cmodel_deinit(0);
    }

    // Runs the group and returns one tensor record per entry of outs, in the same order, holding
    // dims, shape, dtype and element count as the stores left them. The printed text goes to log;
    // tests that match that text use run_loud instead.
    std::vector<dynamic_io_tensor_t> run(const std::vector<NetTensor> &ins,
                                         const std::vector<NetTensor> &outs, const LocalGroup &g) {
        return qk_test::run_local_group(ins, outs, g, &log);
    }
    // For death statements: standard output stays where the death test sees it.
    static void run_loud(const std::vector<NetTensor> &ins, const std::vector<NetTensor> &outs,
                         const LocalGroup &g) {
        qk_test::run_local_group(ins, outs, g, nullptr);
    }

    // Tensor-engine command words the group issues, with the model off.
    size_t bdc_words(const std::vector<NetTensor> &ins, const std::vector<NetTensor> &outs,
                     const LocalGroup &g) {
        // Declared before the recording, so it is destroyed after it: the switches changed below
        // stay in force until the recording has ended.
        qk_test::SwitchGuard guard;
        // With the model off the commands are recorded but compute nothing, so the outputs in
        // global memory mean nothing after this call. Tests that also compare values call run()
        // separately.
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        run(ins, outs, g);
        return rec.bd_words.size();
    }

    std::string log;
};

// One layer between a load of input 0 and a store of output 0 (depth 1).
LocalGroup one_layer(const std::vector<NetTensor> &ins, const Bytes &layer_rec,
                     const std::vector<NetTensor> &outs, const std::vector<uint32_t> &out_addrs) {
    // Builds the stream most tests use. Input i is loaded to the i-th address below, and output i
    // is stored from out_addrs[i]; the layer record has to name the same addresses, since nothing
    // here checks that they agree. out_addrs needs at least as many entries as outs.
    std::vector<Bytes> loads, stores;
    // Three addresses, so ins may hold at most three tensors.
    const uint32_t in_addrs[3] = {kIn, kIn2, kIn3};
    for (size_t i = 0; i < ins.size(); i++) loads.push_back(load(in_addrs[i], ins[i].id, ins[i].dtype));
    for (size_t i = 0; i < outs.size(); i++)
        stores.push_back(store(out_addrs[i], outs[i].id, outs[i].dtype));
    LocalGroup g = qk_test::local_chain(loads, {layer_rec}, stores);
    // Lists the tensors as plain group inputs. Tests that split along h clear this list and
    // describe the same ids in g.wide.
    for (const NetTensor &t : ins) g.inputs.push_back(t.id);
    return g;
}

// ---- the pattern, end to end -------------------------------------------------------------

// Load, relu and store at stages 0, 1 and 2 of a three-slot pipeline, over
// slices of 2 batches and the 20-row window of a 10-row split, posted
// through the ring: the output is max(x, 0) and the shape record carries the
// input's shape and no element count.
TEST(DynamicLocalRoad, ReluThroughTheRing) {
    // Runs once per type, as FP32 and INT8 have different element sizes. This test is outside the
    // DynamicLocal fixture, so each pass opens and closes a node itself.
    for (uint32_t dtype : {FP32, INT8}) {
        SCOPED_TRACE(dtype);
        qk_test::open_node();
        const NetTensor in{7, G + 0x100000, dtype, {3, 16, 20, 12}};
        const NetTensor out{9, G + 0x200000, dtype, {}};
        const size_t n = count_of(in.shape);
        LocalGroup g = qk_test::local_chain(
            {load(kIn, 7, dtype)},
            {layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, dtype)}, bytes_of(relu_spec_t{0}))},
            {store(kOut, 9, dtype)}, 3);
        // Three batches in slices of 2 leave a last slice of one batch, so the run covers a full
        // and a partial slice.
        g.h.n_slice = 2;
        // A window of 3 rows with stride 1 and one row of padding on each side keeps the height:
        // (20 + 1 + 1 - 3) / 1 + 1 = 20.
        g.wide = {{.h_slice = 10, .tensor_id = 7, .h_window = 3, .h_stride = 1, .h_pad_down = 1,
                   .h_pad_up = 1, .h_tail = 0}};
        // The expected result is kept as raw bytes, 4 or 1 per element, so that one comparison
        // serves both types.
        std::vector<uint8_t> want(n * (dtype == FP32 ? 4 : 1));
        if (dtype == FP32) {
            const std::vector<float> x = quarters(n, 1);
            put(in.addr, x);
            for (size_t i = 0; i < n; i++) {
                const float y = std::max(x[i], 0.0f);
                memcpy(&want[4 * i], &y, 4);
            }
        } else {
            std::mt19937 rng(2);
            std::vector<int8_t> x(n);
            // The cast keeps the low 8 bits of the random word, so the values cover the whole
            // range from -128 to 127.
            for (int8_t &v : x) v = (int8_t)rng();
            put(in.addr, x);
            for (size_t i = 0; i < n; i++) want[i] = (uint8_t)std::max<int8_t>(x[i], 0);
        }
        // No relu gives this filler, which is -18 as INT8 and a negative number as FP32. An output
        // element that no slice stored therefore shows up in the comparison.
        put(out.addr, Bytes(want.size(), 0xee));
        const auto rec = qk_test::request_local_group({in}, {out}, g);
        EXPECT_TRUE(get<uint8_t>(out.addr, want.size()) == want);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].dims, 4);
        int32_t shape[4];
        memcpy(shape, rec[0].shape, sizeof(shape));
        EXPECT_EQ(Shape(shape, shape + 4), (Shape{3, 16, 20, 12}));
        EXPECT_EQ(rec[0].elem_num, 0);
        qk_test::close_node();
    }
}

// A relu with a 0-byte block runs with no upper limit, and the next layer's
// record (a relu limited to 2) is found behind it; both outputs are stored.
TEST_F(DynamicLocal, ReluBlocks) {
    const NetTensor in{7, G + 0x100000, FP32, {2, 8, 4, 6}};
    const NetTensor a{9, G + 0x200000, FP32, {}}, b{10, G + 0x300000, FP32, {}};
    const size_t n = count_of(in.shape);
    const std::vector<float> x = quarters(n, 3);
    put(in.addr, x);
    // Tensor 9 has two readers, the second relu and a store, hence its use count of 2. Tensor 10
    // is only stored and keeps the default of 1. With a count of 1 for tensor 9, its node would be
    // used up before the second reader looked for it.
    LocalGroup g = qk_test::local_chain(
        {load(kIn, 7, FP32)},
        {layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, FP32, 2)}, {}),
         layer(6, {neuron(9, kOut)}, {out_ref(10, kOut2, FP32)}, bytes_of(relu_spec_t{2.0f}))},
        {store(kOut, 9, FP32), store(kOut2, 10, FP32)});
    g.inputs = {7};
    const auto res = run({in}, {a, b}, g);
    const std::vector<float> ya = get<float>(a.addr, n), yb = get<float>(b.addr, n);
    // The data reach 7.75, so the limit matters: x = 5.25 must give 5.25 in the first output and
    // 2.0 in the second, and x = -1.0 gives 0 in both.
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(ya[i], std::max(x[i], 0.0f)) << i;
        ASSERT_EQ(yb[i], std::min(std::max(x[i], 0.0f), 2.0f)) << i;
    }
    EXPECT_EQ(shape_of(res[0]), in.shape);
    EXPECT_EQ(shape_of(res[1]), in.shape);
}

TEST_F(DynamicLocal, RefusesALongBlockAndACoefficientInput) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 8, 4, 4}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    // Five bytes is one more than the single float of the relu record. Shorter blocks are
    // accepted, as the 0-byte one in ReluBlocks shows, so the upper bound is what is tested here.
    LocalGroup g = one_layer({in}, layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)}, Bytes(5)),
                             {out}, {kOut});
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, g)), testing::ExitedWithCode(255),
                unconditional_re("dynamic_relu_layer_ctrl",
                                 "ctx->layer_param_size <= sizeof(relu_spec_t)"));
    // Scale and select take a neuron as input 0. The coefficient is put first and the neuron
    // second, so the expected refusal depends on the order of the references and not on a neuron
    // being absent.
    for (uint32_t type : {9u, 29u}) {
        const char *func = type == 9 ? "dynamic_scale_layer_ctrl" : "dynamic_select_layer_ctrl";
        g = one_layer({in},
                      layer(type, {coeff(5, kCoeff, FP32, {1, 8, 1, 1}), neuron(7, kIn)},
                            {out_ref(9, kOut, FP32)}, {}),
                      {out}, {kOut});
        EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, g)), testing::ExitedWithCode(255),
                    unconditional_re(func, "dynamic_is_neuron(input_ref->type)"));
    }
}

// Cast and batchnorm hand input 0's element count to their output; relu
// does not. Values: the fp16 cast and (x + a[c]) * b[c].
TEST_F(DynamicLocal, ElementCounts) {
    // The last field is the element count. It is 77 although the shape holds 120 elements, so a
    // controller that computed the count from the shape instead of handing it on would be caught.
    const NetTensor in{7, G + 0x100000, FP32, {2, 4, 3, 5}, 77};
    const size_t n = count_of(in.shape);
    const std::vector<float> x = quarters(n, 4);
    put(in.addr, x);

    const NetTensor half{9, G + 0x200000, FP16, {}};
    const cast_local_param_t cast{(int32_t)FP32, (int32_t)FP16, 0, 0};
    auto res = run({in}, {half},
                   one_layer({in}, layer(74, {neuron(7, kIn)}, {out_ref(9, kOut, FP16)},
                                         bytes_of(cast)),
                             {half}, {kOut}));
    EXPECT_EQ(res[0].elem_num, 77);
    EXPECT_EQ(shape_of(res[0]), in.shape);
    const std::vector<uint16_t> h = get<uint16_t>(half.addr, n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(h[i], fp16_of(x[i])) << i;

    const NetTensor plain{9, G + 0x200000, FP32, {}};
    res = run({in}, {plain},
              one_layer({in}, layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)}, {}), {plain},
                        {kOut}));
    EXPECT_EQ(res[0].elem_num, 0);

    // The addends are quarters and the factors powers of two, with a sign, so (x + a) * b is exact
    // in FP32 and can be compared with ASSERT_EQ.
    const std::vector<float> add = {0.5f, -1.0f, 2.0f, 0.25f}, mul = {2.0f, 0.5f, -1.0f, 4.0f};
    // The coefficients go straight to local memory before the run. That works because the group's
    // load and output use kIn and kOut and leave kCoeff and kCoeff2 alone.
    put_per_channel(kCoeff, add);
    put_per_channel(kCoeff2, mul);
    res = run({in}, {plain},
              one_layer({in},
                        layer(8,
                              {neuron(7, kIn), coeff(3, kCoeff, FP32, {1, 4, 1, 1}),
                               coeff(4, kCoeff2, FP32, {1, 4, 1, 1})},
                              {out_ref(9, kOut, FP32)}, bytes_of(batchnorm_spec_t{0, 0.0f})),
                        {plain}, {kOut}));
    EXPECT_EQ(res[0].elem_num, 77);
    const std::vector<float> y = get<float>(plain.addr, n);
    for (size_t i = 0; i < n; i++) {
        // A channel has 3 * 5 = 15 elements and a batch 4 channels. For i = 77, 77 / 15 = 5 and 5
        // % 4 = 1, which is channel 1 of batch 1.
        const size_t c = i / 15 % 4;
        ASSERT_EQ(y[i], (x[i] + add[c]) * mul[c]) << i;
    }
}

// A zero extent in input 0 skips the adaptor, yet the node is registered;
// an input of no dims is computed.
TEST_F(DynamicLocal, EmptySlices) {
    const NetTensor empty{7, G + 0x100000, FP32, {2, 0, 4, 4}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const LocalGroup g = one_layer(
        {empty}, layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)}, {}), {out}, {kOut});
    // Counting command words shows that the adaptor did not run at all; an unchanged output alone
    // could also come from commands over zero elements.
    EXPECT_EQ(bdc_words({empty}, {out}, g), 0u);
    auto res = run({empty}, {out}, g);
    EXPECT_EQ(res[0].dims, 4);
    EXPECT_EQ(shape_of(res[0]), (Shape{2, 0, 4, 4}));

    // No dims: the adaptor runs on one element. Relu takes its channels
    // straight from shape[1] and so has nothing to do; the cast converts the
    // scalar. Both register a node of no dims.
    const NetTensor scalar{7, G + 0x100000, FP32, {}};
    // The same group serves the scalar, as it holds only ids, addresses and types. The shape comes
    // from the tensor given to run(), and both tensors have id 7.
    res = run({scalar}, {out}, g);
    EXPECT_EQ(res[0].dims, 0);
    const NetTensor half{9, G + 0x200000, FP16, {}};
    const cast_local_param_t cast{(int32_t)FP32, (int32_t)FP16, 0, 0};
    const LocalGroup gc = one_layer(
        {scalar}, layer(74, {neuron(7, kIn)}, {out_ref(9, kOut, FP16)}, bytes_of(cast)), {half},
        {kOut});
    // Unlike relu on this input, the cast has to issue commands, which separates a scalar from an
    // empty tensor.
    EXPECT_GT(bdc_words({scalar}, {half}, gc), 0u);
    for (float v : {-3.25f, 2.5f}) {
        put(scalar.addr, std::vector<float>{v});
        // The filler differs from both expected results, 0xc280 for -3.25 and 0x4100 for 2.5, so a
        // store that did not happen cannot pass.
        put(half.addr, std::vector<uint16_t>{0xeeee});
        res = run({scalar}, {half}, gc);
        EXPECT_EQ(get<uint16_t>(half.addr, 1)[0], fp16_of(v));
        EXPECT_EQ(res[0].dims, 0);
    }
}

// ---- variants ------------------------------------------------------------------------------

TEST_F(DynamicLocal, UpsampleByTwo) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 8, 10, 12}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const std::vector<float> x = quarters(count_of(in.shape), 5);
    put(in.addr, x);
    const auto res = run({in}, {out},
                         one_layer({in},
                                   layer(66, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)},
                                         bytes_of(upsample_spec_t{2, 0})),
                                   {out}, {kOut}));
    EXPECT_EQ(shape_of(res[0]), (Shape{1, 8, 20, 24}));
    const std::vector<float> y = get<float>(out.addr, 8 * 20 * 24);
    // Nearest-neighbour upsampling: output rows 6 and 7 both come from input row 3. For c = 1, h =
    // 7, w = 5 the output index is 27 * 24 + 5 = 653 and the input index 13 * 12 + 2 = 158.
    for (int c = 0; c < 8; c++)
        for (int h = 0; h < 20; h++)
            for (int w = 0; w < 24; w++)
                ASSERT_EQ(y[(c * 20 + h) * 24 + w], x[(c * 10 + h / 2) * 12 + w / 2])
                    << c << " " << h << " " << w;
}

// Three inputs with 4, 8 and 16 channels along axis 1; the store behind the
// 20-byte block finds its record.
TEST_F(DynamicLocal, ConcatAlongChannels) {
    // Different channel counts make a wrong offset or order visible: the inputs hold 120, 240 and
    // 480 elements, 840 together, as many as (1, 28, 5, 6).
    const std::vector<NetTensor> ins = {{1, G + 0x100000, FP32, {1, 4, 5, 6}},
                                        {2, G + 0x110000, FP32, {1, 8, 5, 6}},
                                        {3, G + 0x120000, FP32, {1, 16, 5, 6}}};
    const NetTensor out{20, G + 0x200000, FP32, {}};
    std::vector<float> want;
    for (size_t i = 0; i < ins.size(); i++) {
        const std::vector<float> x = quarters(count_of(ins[i].shape), 10 + (uint32_t)i);
        put(ins[i].addr, x);
        // With a single batch, joining along the channels is the same as appending the buffers one
        // after another. With more batches the reference would have to interleave them.
        want.insert(want.end(), x.begin(), x.end());
    }
    DynamicStreamWriter block;
    // The block is the input count, the axis and then one word per input, so its length depends on
    // the count: 4 + 4 + 3 * 4 = 20 bytes.
    block.u32(3).u32(1).u32(0).u32(0).u32(0);
    ASSERT_EQ(block.bytes.size(), 20u);
    const Bytes rec = layer(7, {neuron(1, kIn), neuron(2, kIn2), neuron(3, kIn3)},
                            {out_ref(20, kOut, FP32)}, block.bytes);
    const auto res = run(ins, {out}, one_layer(ins, rec, {out}, {kOut}));
    EXPECT_EQ(shape_of(res[0]), (Shape{1, 28, 5, 6}));
    EXPECT_TRUE(get<float>(out.addr, want.size()) == want);
}

// Arg max along w with the values: indices as INT32 or FP32, values of the
// input's type, both of extent 1 along the axis.
TEST_F(DynamicLocal, ArgWithValues) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 4, 6, 8}};
    const size_t rows = 4 * 6;
    std::vector<float> x(rows * 8);
    std::mt19937 rng(7);
    for (size_t r = 0; r < rows; r++) {
        // Each row is a shuffled 0 to 7, so its values are distinct and the maximum has one
        // position. With ties the expected index would depend on which of the equal values wins.
        std::vector<int> perm = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int w = 0; w < 8; w++) x[r * 8 + w] = (float)perm[w] - 3.5f;
    }
    put(in.addr, x);
    for (uint32_t int32 : {1u, 0u}) {
        SCOPED_TRACE(int32);
        const uint32_t idx_type = int32 ? INT32 : FP32;
        const NetTensor idx{21, G + 0x200000, idx_type, {}}, val{22, G + 0x300000, FP32, {}};
        // The first field is the axis, here w. The third selects INT32 indices, and the fifth asks
        // for the values, which makes a second output necessary.
        const arg_local_spec_t spec{3, 0, int32, 0, 1, kWork};
        const Bytes rec = layer(27, {neuron(7, kIn)},
                                {out_ref(21, kOut, idx_type), out_ref(22, kOut2, FP32)},
                                bytes_of(spec));
        const auto res = run({in}, {idx, val}, one_layer({in}, rec, {idx, val}, {kOut, kOut2}));
        EXPECT_EQ(shape_of(res[0]), (Shape{1, 4, 6, 1}));
        EXPECT_EQ(shape_of(res[1]), (Shape{1, 4, 6, 1}));
        EXPECT_EQ(res[0].dtype, (int32_t)idx_type);
        // The index output is read both ways because both types are 4 bytes wide; the loop
        // compares only the reading that fits the type asked for.
        const std::vector<int32_t> gi = get<int32_t>(idx.addr, rows);
        const std::vector<float> gf = get<float>(idx.addr, rows), gv = get<float>(val.addr, rows);
        for (size_t r = 0; r < rows; r++) {
            const int best = (int)(std::max_element(&x[r * 8], &x[r * 8 + 8]) - &x[r * 8]);
            if (int32) ASSERT_EQ(gi[r], best) << r;
            else ASSERT_EQ(gf[r], (float)best) << r;
            ASSERT_EQ(gv[r], x[r * 8 + best]) << r;
        }
    }
}

// Only the reciprocal standard deviation asked for: it is output 1, of shape
// (N, 1, 1, 1).
TEST_F(DynamicLocal, LayerNormRstdOnly) {
    const NetTensor in{7, G + 0x100000, FP32, {2, 4, 3, 5}};
    const NetTensor y{31, G + 0x200000, FP32, {}}, rstd{32, G + 0x300000, FP32, {}};
    const std::vector<float> x = quarters(count_of(in.shape), 8);
    put(in.addr, x);
    // The fourth field asks for the mean and the fifth for the reciprocal standard deviation. With
    // the mean off, rstd moves up to output 1; GroupNormSpecAndLayerNormNodes turns both on and
    // finds it at output 2.
    const layer_norm_local_spec_t spec{1, 1e-5f, 0, 0, 1, kWork};
    const Bytes rec = layer(131, {neuron(7, kIn)},
                            {out_ref(31, kOut, FP32), out_ref(32, kOut2, FP32)}, bytes_of(spec));
    const auto res = run({in}, {y, rstd}, one_layer({in}, rec, {y, rstd}, {kOut, kOut2}));
    EXPECT_EQ(shape_of(res[0]), in.shape);
    EXPECT_EQ(shape_of(res[1]), (Shape{2, 1, 1, 1}));
    const std::vector<float> gy = get<float>(y.addr, x.size()), gr = get<float>(rstd.addr, 2);
    // Normalisation from axis 1 on covers 4 * 3 * 5 = 60 values per batch. The variance is divided
    // by 60, not 59, and 1e-5 is added under the root, in double precision.
    for (int b = 0; b < 2; b++) {
        double mean = 0, var = 0;
        for (int i = 0; i < 60; i++) mean += x[b * 60 + i];
        mean /= 60;
        for (int i = 0; i < 60; i++) var += (x[b * 60 + i] - mean) * (x[b * 60 + i] - mean);
        const double r = 1.0 / std::sqrt(var / 60 + 1e-5);
        // The tolerance scales with the reciprocal deviation itself, whereas the normalised
        // values, which are around 1 in size, get an absolute one.
        EXPECT_NEAR(gr[b], r, 1e-4 * r) << b;
        for (int i = 0; i < 60; i++)
            ASSERT_NEAR(gy[b * 60 + i], (x[b * 60 + i] - mean) * r, 1e-4) << b << " " << i;
    }
}

// Three (1, 8, 10, 10) inputs in a 6-row split whose first slice has the
// window (1, 0, 6): 5 real rows of width 10 per input and slice, summed.
TEST_F(DynamicLocal, EltwiseSumInAnHSplitGroup) {
    std::vector<NetTensor> ins;
    std::vector<float> want(800, 0.0f);
    for (uint32_t i = 0; i < 3; i++) {
        ins.push_back({i + 1, G + 0x100000 + 0x10000 * i, FP32, {1, 8, 10, 10}});
        const std::vector<float> x = quarters(800, 20 + i);
        put(ins.back().addr, x);
        // Sums of three quarters below 24 in magnitude are exact in FP32, so the order in which
        // the layer adds them does not matter and the comparison can be exact.
        for (size_t k = 0; k < 800; k++) want[k] += x[k];
    }
    const NetTensor out{20, G + 0x200000, FP32, {}};
    eltwise_local_spec_t spec{};
    spec.buffer_addr = kWork;
    spec.op_code = 1;
    spec.input_num = 3;
    // The factors have to be set: the record starts zeroed, and factors of 0 would not give the
    // plain sum the reference holds.
    for (int i = 0; i < 3; i++) spec.coeff[i] = 1.0f;
    const Bytes rec = layer(10, {neuron(1, kIn), neuron(2, kIn2), neuron(3, kIn3)},
                            {out_ref(20, kOut, FP32)}, bytes_of(spec));
    LocalGroup g = one_layer(ins, rec, {out}, {kOut});
    // The ids move from the plain input list to the split records below. Each input gets its own
    // record with the same window, so all three are cut at the same rows.
    g.inputs.clear();
    for (uint16_t id = 1; id <= 3; id++)
        g.wide.push_back({.h_slice = 6, .tensor_id = id, .h_window = 3, .h_stride = 1,
                          .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0});
    const auto res = run(ins, {out}, g);
    EXPECT_EQ(shape_of(res[0]), (Shape{1, 8, 10, 10}));
    EXPECT_TRUE(get<float>(out.addr, 800) == want);
}

// Sum over h and w of (2, 3, 4, 5): kept as (2, 3, 1, 1) or dropped to (2, 3).
TEST_F(DynamicLocal, ReduceFullOverHW) {
    const NetTensor in{7, G + 0x100000, FP32, {2, 3, 4, 5}};
    const std::vector<float> x = quarters(count_of(in.shape), 9);
    put(in.addr, x);
    std::vector<float> want(6, 0.0f);
    // Each (batch, channel) pair has 4 * 5 = 20 elements in a row, so i / 20 numbers the six sums
    // in output order.
    for (size_t i = 0; i < x.size(); i++) want[i / 20] += x[i];
    for (int32_t keep : {1, 0}) {
        SCOPED_TRACE(keep);
        const NetTensor out{9, G + 0x200000, FP32, {}};
        // Both passes write to the same address. Refilling it keeps the second pass from
        // succeeding on the sums the first one left.
        put(out.addr, std::vector<float>(6, -100.0f));
        reduce_full_local_spec_t spec{};
        spec.axis = 2;
        // The axis list begins in axis and goes on in reserved: here 2 and 3, with axis_num saying
        // that two entries count.
        spec.reserved[0] = 3;
        spec.axis_num = 2;
        spec.method = 1;
        // This field decides whether the reduced axes stay with extent 1 or are dropped. The six
        // values are the same either way; only the stored shape differs.
        spec.reserved1 = keep;
        spec.buffer_addr = kWork;
        const auto res = run({in}, {out},
                             one_layer({in},
                                       layer(50, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)},
                                             bytes_of(spec)),
                                       {out}, {kOut}));
        EXPECT_EQ(shape_of(res[0]), keep ? (Shape{2, 3, 1, 1}) : (Shape{2, 3}));
        EXPECT_TRUE(get<float>(out.addr, 6) == want);
    }
}

// ---- refusals of counts and axes -----------------------------------------------------------

TEST_F(DynamicLocal, RefusesBadCountsAndAxes) {
    const NetTensor in{1, G + 0x100000, FP32, {1, 4, 5, 6}};
    const NetTensor in2{2, G + 0x110000, FP32, {1, 4, 5, 6}};
    const NetTensor in3{3, G + 0x120000, FP32, {1, 4, 5, 6}};
    const NetTensor out{20, G + 0x200000, FP32, {}}, out2{21, G + 0x300000, FP32, {}};
    const std::vector<NetTensor> three = {in, in2, in3};
    const std::vector<LocalInput> refs = {neuron(1, kIn), neuron(2, kIn2), neuron(3, kIn3)};
    // Builds a concat group from a count and an axis that may both be wrong, while three tensors,
    // three references and three loads stay as they are.
    auto concat = [&](uint32_t num, int32_t axis) {
        DynamicStreamWriter b;
        b.u32(num).i32(axis);
        // At most three words follow, even for counts of 4 and 1024, because the refusals are
        // expected from the count itself before the words would matter.
        for (uint32_t i = 0; i < std::min(num, 3u); i++) b.u32(0);
        return one_layer(three, layer(7, refs, {out_ref(20, kOut, FP32)}, b.bytes), {out},
                         {kOut});
    };
    const char *kConcat = "dynamic_concat_layer_ctrl";
    // 1024 words of 4 bytes are 4096 bytes, which has to fail the strict comparison with the
    // buffer's size.
    EXPECT_EXIT(QK_DEATH(run_loud(three, {out}, concat(1024, 1))), testing::ExitedWithCode(255),
                unconditional_re(kConcat, "input_num * sizeof(int) < sizeof(unpack_buffer)"));
    // Zero inputs would leave no input 0 to take the dims and type from.
    EXPECT_EXIT(QK_DEATH(run_loud(three, {out}, concat(0, 1))), testing::ExitedWithCode(255),
                unconditional_re(kConcat, "input_num > 0"));
    EXPECT_EXIT(QK_DEATH(run_loud(three, {out}, concat(4, 1))), testing::ExitedWithCode(255),
                unconditional_re(kConcat, "input_num <= tensor_info->input_num",
                                 "input_num=4, tensor_info->input_num=3"));
    // With four dims the valid axes are 0 to 3, or -4 to -1 before the dims are added. The first
    // value past the end is tried here, the one before the start below: -5 + 4 = -1.
    EXPECT_EXIT(QK_DEATH(run_loud(three, {out}, concat(3, 4))), testing::ExitedWithCode(255),
                unconditional_re(kConcat, "axis >= 0 && axis < input_spec->dims",
                                 "axis=4, dims=4"));
    // A negative axis counts from the end once.
    EXPECT_EXIT(QK_DEATH(run_loud(three, {out}, concat(3, -5))), testing::ExitedWithCode(255),
                unconditional_re(kConcat, "axis >= 0 && axis < input_spec->dims",
                                 "axis=-1, dims=4"));

    // Eltwise: nine inputs, or a coefficient among them.
    eltwise_local_spec_t es{};
    es.input_num = 3;
    std::vector<LocalInput> nine;
    // Nine references are one more than the eight allowed. They are coefficients, so no loads are
    // needed for them; the message expected is still the one about the count, which is checked
    // before the types.
    for (uint32_t i = 0; i < 9; i++) nine.push_back(coeff(40 + i, kCoeff, FP32, {1, 4, 5, 6}));
    EXPECT_EXIT(
        QK_DEATH(run_loud({in}, {out},
                          one_layer({in}, layer(10, nine, {out_ref(20, kOut, FP32)}, bytes_of(es)),
                                    {out}, {kOut}))),
        testing::ExitedWithCode(255),
        unconditional_re("dynamic_eltwise_layer_ctrl", "tensor_info->input_num <= 8",
                         "input_num=9"));
    // The first two inputs are proper neurons, so the refusal shows that later references are
    // checked too and not just input 0.
    EXPECT_EXIT(QK_DEATH(run_loud({in, in2}, {out},
                                  one_layer({in, in2},
                                            layer(10,
                                                  {neuron(1, kIn), neuron(2, kIn2),
                                                   coeff(5, kCoeff, FP32, {1, 4, 5, 6})},
                                                  {out_ref(20, kOut, FP32)}, bytes_of(es)),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_eltwise_layer_ctrl", "dynamic_is_neuron(ref_i->type)"));
    // Input 0 has data and only the second input is empty. That is refused, unlike an empty input
    // 0, which EmptySlices shows being skipped for relu.
    const NetTensor hollow{4, G + 0x130000, FP32, {1, 0, 5, 6}};
    EXPECT_EXIT(QK_DEATH(run_loud({in, hollow}, {out},
                                  one_layer({in, hollow},
                                            layer(10, {neuron(1, kIn), neuron(4, kIn2)},
                                                  {out_ref(20, kOut, FP32)}, bytes_of(es)),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_eltwise_layer_ctrl", "!is_null_tensor(tensor_spec_i)"));

    // Arg: the output count against need_val, an axis past the dims.
    const arg_local_spec_t one_out{3, 0, 1, 0, 1, kWork};
    // The record asks for the values, so 1 + 1 = 2 outputs are needed and one is given.
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out},
                                  one_layer({in},
                                            layer(27, {neuron(1, kIn)}, {out_ref(20, kOut, INT32)},
                                                  bytes_of(one_out)),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_arg_layer_ctrl",
                                 "(tensor_info->output_num) == (1 + need_val)",
                                 "tensor_info->output_num=1 vs 1 + need_val=2"));
    // The values are not asked for here, so a single output passes the count check and the axis
    // check is reached.
    const arg_local_spec_t axis5{5, 0, 1, 0, 0, kWork};
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out},
                                  one_layer({in},
                                            layer(27, {neuron(1, kIn)}, {out_ref(20, kOut, INT32)},
                                                  bytes_of(axis5)),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_arg_layer_ctrl", "axis >= 0 && axis < input_spec->dims",
                                 "axis=5, dims=4"));
    // Two outputs agree with the request for values, so the number of inputs is the only thing
    // wrong.
    EXPECT_EXIT(QK_DEATH(run_loud({in, in2}, {out, out2},
                                  one_layer({in, in2},
                                            layer(27, {neuron(1, kIn), neuron(2, kIn2)},
                                                  {out_ref(20, kOut, INT32),
                                                   out_ref(21, kOut2, FP32)},
                                                  bytes_of(one_out)),
                                            {out, out2}, {kOut, kOut2}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_arg_layer_ctrl", "(tensor_info->input_num) == (1)",
                                 "tensor_info->input_num=2 vs 1=1"));

    // Full reduction: nine axes, or an axis past the dims.
    reduce_full_local_spec_t rs{};
    rs.axis_num = 9;
    const auto reduce = [&](const reduce_full_local_spec_t &s) {
        return one_layer({in}, layer(50, {neuron(1, kIn)}, {out_ref(20, kOut, FP32)}, bytes_of(s)),
                         {out}, {kOut});
    };
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, reduce(rs))), testing::ExitedWithCode(255),
                unconditional_re("dynamic_reduce_full_layer_ctrl", "axis_num <= 8",
                                 "axis_num=9"));
    // The first axis is valid and the second is not, so the check has to cover each entry of the
    // list. Axis 4 is the first one past the four dims.
    rs.axis_num = 2;
    rs.axis = 2;
    rs.reserved[0] = 4;
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, reduce(rs))), testing::ExitedWithCode(255),
                unconditional_re("dynamic_reduce_full_layer_ctrl",
                                 "axis >= 0 && axis < input_spec->dims", "axis=4, dims=4"));
}

// ---- node fields on direct calls ------------------------------------------------------------

// A controller called on a context of its own, with the model off: the block
// is the whole stream, the slot has its own table.
struct DirectCall {
    // Value-initialised, so references start with type 0, a neuron, and window words of 0. The
    // list below points into this object, so it has to stay at one address for the whole call.
    std::unique_ptr<dynamic_context_t> ctx = std::make_unique<dynamic_context_t>();
    // Own copy of the parameters. The stream pointers aim into it, so it must not be resized or
    // replaced after construction.
    Bytes block;
    pipe_slot_t slot{};
    local_tensor_info_t list{};
    // Exists before the constructor body turns the model off and lives as long as the call, so a
    // test may hold several calls at once.
    qk_test::SwitchGuard guard;

    explicit DirectCall(const Bytes &params, int inputs = 1, int outputs = 1) : block(params) {
        forbid_atomic_cmodel();
        tpu_initialize();
        // The block begins and ends the stream, so how far a controller reads can be measured
        // exactly through consumed().
        ctx->stream = block.data();
        ctx->stream_end = block.data() + block.size();
        ctx->layer_param_size = (uint32_t)block.size();
        slot.local_tensors = local_tensor_head_create();
        slot.n_slice = 1;
        // The counts come from the caller, while references and specs are the context's own
        // arrays. input() and output() fill entries of those arrays but do not change the counts.
        list = {inputs, ctx->local_in_refs, ctx->local_in_specs, outputs, ctx->local_out_refs,
                ctx->local_out_specs};
        // Connects the references with their specs up to the table's size, not just up to the
        // counts. The controllers reach shape and type through ref.spec.
        for (int i = 0; i < LOCAL_LAYER_MAX_TENSORS; i++) {
            ctx->local_in_refs[i].spec = &ctx->local_in_specs[i];
            ctx->local_out_refs[i].spec = &ctx->local_out_specs[i];
        }
    }
    // The table is created in the constructor and owned here, nodes included.
    ~DirectCall() { local_tensor_node_destroy(slot.local_tensors); }

    // The three h values are the window words: rows of padding, first row and number of rows. The
    // type is set to FP32; tests that need another one overwrite the spec afterwards.
    void input(int i, uint32_t id, const Shape &shape, int32_t h_pad = 0, int32_t h_idx = 0,
               int32_t h_rows = 0, uint32_t addr = kIn) {
        local_tensor_ref_t &r = ctx->local_in_refs[i];
        r.tensor_id = id;
        r.h_pad = h_pad, r.h_idx = h_idx, r.h_rows = h_rows;
        tensor_spec_t &s = ctx->local_in_specs[i];
        s.addr = addr;
        s.dtype = (int32_t)FP32;
        s.dims = (int32_t)shape.size();
        std::copy(shape.begin(), shape.end(), s.shape);
    }
    // Leaves the output's shape unset on purpose for the checks: what the node shows must have
    // been worked out by the controller.
    void output(int i, uint32_t id, int32_t dtype, uint8_t use = 1, uint32_t addr = kOut) {
        ctx->local_out_refs[i].tensor_id = id;
        ctx->local_out_specs[i].addr = addr;
        ctx->local_out_specs[i].dtype = dtype;
        ctx->local_out_specs[i].use_count = use;
    }
    // Looking a node up is itself a use. A node with one use left is gone afterwards, as
    // QuantDivTypeAndFirstNodeKept checks, so a test should fetch such a node once and keep the
    // copy.
    local_tensor_payload_t node(uint32_t id) {
        local_tensor_payload_t p{};
        EXPECT_TRUE(local_tensor_node_exists(slot.local_tensors, id)) << id;
        local_tensor_node_find(slot.local_tensors, id, &p);
        return p;
    }
    // Bytes the controller took from the stream. If it took too few or too many, the interpreter
    // would look for the next layer's record in the wrong place.
    size_t consumed() const { return (size_t)(ctx->stream - block.data()); }
};

// Only the first dims entries of the shape are meaningful.
Shape node_shape(const local_tensor_payload_t &p) { return Shape(p.shape, p.shape + p.dims); }

TEST_F(DynamicLocal, UpsampleNodeWindow) {
    DirectCall call(bytes_of(upsample_spec_t{2, 0}));
    // Marks the inputs as split along h. The window (1, 3, 5) given below then becomes (1, 6, 10)
    // on the output: first row and row count double with the factor 2, while the padding word is
    // handed on as it is.
    call.ctx->wide_inputs = 1;
    call.input(0, 7, {1, 8, 10, 12}, 1, 3, 5);
    call.output(0, 9, FP32, 3);
    dynamic_upsample_layer_ctrl(call.ctx.get(), &call.slot, &call.list);
    EXPECT_EQ(call.consumed(), 8u);
    const local_tensor_payload_t p = call.node(9);
    EXPECT_EQ(p.slice[0], 1);
    EXPECT_EQ(p.slice[1], 6);
    EXPECT_EQ(p.slice[2], 10);
    EXPECT_EQ(node_shape(p), (Shape{1, 8, 20, 24}));
    // The node takes over the output's use count, and the copy shows it as it was before this
    // lookup.
    EXPECT_EQ(p.remain_use, 3);
}

// Record word 1 gives the node's type; an id already in the table keeps its
// first node.
TEST_F(DynamicLocal, QuantDivTypeAndFirstNodeKept) {
    const quant_div_local_spec_t spec{1, (int32_t)INT32, kWork};
    // The spec keeps a pointer to this variable, so it has to outlive both controller calls.
    int32_t divisor = 3;
    // Input 1 is the divisor: a scalar INT32 with its value on the processor.
    auto divide = [&](DirectCall &c) {
        c.input(0, 7, {1, 4, 2, 3});
        c.ctx->local_in_specs[0].dtype = (int32_t)INT32;
        c.input(1, 8, {});
        c.ctx->local_in_specs[1].dtype = (int32_t)INT32;
        c.ctx->local_in_specs[1].host_data = &divisor;
    };
    DirectCall call(bytes_of(spec), 2);
    divide(call);
    // The output reference says INT8 and the record INT32. They differ so that the check below can
    // tell which one the node's type came from.
    call.output(0, 9, INT8, 2);
    // A node for the same id with fields the controller would not produce: shape (42), FP16 and
    // one use left. If it survives unchanged, the registration left the table alone.
    local_tensor_payload_t first{};
    first.tensor_id = 9;
    first.dims = 1;
    first.shape[0] = 42;
    first.remain_use = 1;
    first.dtype = (int32_t)FP16;
    DirectCall again(bytes_of(spec), 2);
    divide(again);
    again.output(0, 9, INT8);
    // Must come before the controller call, since the test is about an id that is already
    // registered.
    local_tensor_node_push_front(again.slot.local_tensors, &first);

    dynamic_quant_div_layer_ctrl(call.ctx.get(), &call.slot, &call.list);
    const local_tensor_payload_t p = call.node(9);
    EXPECT_EQ(p.dtype, (int32_t)INT32);
    EXPECT_EQ(node_shape(p), (Shape{1, 4, 2, 3}));

    dynamic_quant_div_layer_ctrl(again.ctx.get(), &again.slot, &again.list);
    const local_tensor_payload_t q = again.node(9);
    EXPECT_EQ(q.dtype, (int32_t)FP16);
    EXPECT_EQ(node_shape(q), (Shape{42}));
    // The lookup above took the only use and removed the node. If the controller had added a
    // second node for id 9 behind the first, it would be found here.
    EXPECT_FALSE(local_tensor_node_exists(again.slot.local_tensors, 9));
}

// Binary shift: coefficient flags from the refs behind the 32 stream bytes;
// 33 bytes are refused.
TEST_F(DynamicLocal, BinaryShiftBlock) {
    binaryshift_local_spec_t spec{};
    spec.binary_type = 0;
    DirectCall call(bytes_of(spec, 32), 2);
    call.input(0, 7, {1, 4, 2, 3});
    call.input(1, 8, {1, 4, 2, 3}, 0, 0, 0, kIn2);
    // Turns input 1 into a coefficient on the reference only; the block says nothing about it.
    call.ctx->local_in_refs[1].type = 1;
    call.ctx->local_in_specs[0].dtype = call.ctx->local_in_specs[1].dtype = (int32_t)INT8;
    call.output(0, 9, INT8);
    dynamic_binaryshift_layer_ctrl(call.ctx.get(), &call.slot, &call.list);
    EXPECT_EQ(call.consumed(), 32u);
    EXPECT_EQ(call.node(9).dtype, (int32_t)INT8);
    // The failing call is built inside the death statement, so it happens in the child process. No
    // interpreter output comes before the message of a direct call, so the pattern can be anchored
    // with "^" again.
    EXPECT_EXIT(
        {
            DirectCall bad(Bytes(33));
            bad.input(0, 7, {1, 4, 2, 3});
            QK_DEATH(dynamic_binaryshift_layer_ctrl(bad.ctx.get(), &bad.slot, &bad.list));
        },
        testing::ExitedWithCode(255),
        "^" + unconditional_re("dynamic_binaryshift_layer_ctrl",
                               "ctx->layer_param_size <= sizeof(binaryshift_local_spec_t)"));
}

// Group normalisation writes input 0's type and shape into output spec 0,
// also for an empty slice; layer normalisation registers mean and rstd in
// order.
TEST_F(DynamicLocal, GroupNormSpecAndLayerNormNodes) {
    DirectCall gn(bytes_of(group_norm_local_param_t{}));
    gn.input(0, 7, {2, 0, 3, 3});
    // The output starts as INT8 and without a shape, so the FP32 and (2, 0, 3, 3) found afterwards
    // must have come from input 0, although the zero extent leaves nothing to compute.
    gn.output(0, 9, INT8);
    dynamic_group_norm_layer_ctrl(gn.ctx.get(), &gn.slot, &gn.list);
    EXPECT_EQ(gn.ctx->local_out_specs[0].dims, 4);
    EXPECT_EQ(gn.ctx->local_out_specs[0].dtype, (int32_t)FP32);
    EXPECT_EQ(node_shape(gn.node(9)), (Shape{2, 0, 3, 3}));

    layer_norm_local_spec_t spec{1, 1e-5f, 0, 1, 1, kWork};
    DirectCall ln(bytes_of(spec), 1, 3);
    // The window's 3 rows must reach the rstd node as well, even though its own height is 1.
    ln.input(0, 7, {2, 4, 3, 5}, 0, 0, 3);
    ln.output(0, 9, FP32);
    ln.output(1, 10, FP32, 1, kOut2);
    ln.output(2, 11, FP32, 1, kCoeff);
    dynamic_layer_norm_layer_ctrl(ln.ctx.get(), &ln.slot, &ln.list);
    EXPECT_EQ(node_shape(ln.node(9)), (Shape{2, 4, 3, 5}));
    EXPECT_EQ(node_shape(ln.node(10)), (Shape{2, 1, 1, 1}));
    const local_tensor_payload_t r = ln.node(11);
    EXPECT_EQ(node_shape(r), (Shape{2, 1, 1, 1}));
    EXPECT_EQ(r.slice[2], 3);
}

// Every controller of the tables is registered under its type.
TEST_F(DynamicLocal, ControllerTable) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 1}};
    // A group without steps is run first, so the interpreter has started up before local_func_map
    // is read.
    LocalGroup g = qk_test::local_chain({}, {}, {});
    g.inputs = {7};
    run({in}, {}, g);
    // Pairs of layer type and controller. A newly registered controller needs a row here to be
    // covered; the type is printed when a pair does not match.
    const struct {
        int type;
        dynamic_local_layer_func_t f;
    } rows[] = {{6, dynamic_relu_layer_ctrl},          {7, dynamic_concat_layer_ctrl},
                {8, dynamic_batchnorm_layer_ctrl},     {9, dynamic_scale_layer_ctrl},
                {10, dynamic_eltwise_layer_ctrl},      {11, dynamic_prelu_layer_ctrl},
                {18, dynamic_reshape_layer_ctrl},      {19, dynamic_softmax_layer_ctrl},
                {24, dynamic_mulshift_layer_ctrl},     {27, dynamic_arg_layer_ctrl},
                {29, dynamic_select_layer_ctrl},       {32, dynamic_constbinary_layer_ctrl},
                {35, dynamic_active_layer_ctrl},       {50, dynamic_reduce_full_layer_ctrl},
                {66, dynamic_upsample_layer_ctrl},     {74, dynamic_cast_layer_ctrl},
                {106, dynamic_lut_layer_ctrl},         {114, dynamic_binaryshift_layer_ctrl},
                {121, dynamic_quant_div_layer_ctrl},   {122, dynamic_group_norm_layer_ctrl},
                {125, dynamic_triangularize_layer_ctrl}, {131, dynamic_layer_norm_layer_ctrl},
                {31, dynamic_bcbinary_layer_ctrl},     {33, dynamic_eltbinary_layer_ctrl},
                {118, dynamic_tpu_layer_ctrl},
                {132, dynamic_requant_float_layer_ctrl}, {133, dynamic_requant_int_layer_ctrl},
                {134, dynamic_dequant_float_layer_ctrl}, {135, dynamic_clip_layer_ctrl}};
    for (const auto &r : rows) EXPECT_EQ(local_func_map[r.type], r.f) << r.type;
}

// ---- two-operand binary layers -------------------------------------------------------------

bcbinary_local_param_t binary_rec(int32_t op) {
    // Parameter record shared by layer types 31 and 33; type 33 takes the first 32 bytes of it. In
    // the tests below operation 0 adds and 2 multiplies.
    bcbinary_local_param_t r{};
    r.common.binary_type = op;
    r.common.buffer_addr = kWork;
    // Flags the controllers must replace with those of the refs.
    r.a_is_coeff = r.b_is_coeff = 7;
    return r;
}

// A (1, 16, 1, 1) FP32 coefficient loaded by a type-4 step into local kCoeff.
Bytes coeff_load(uint64_t addr) {
    fw_gdma_coeff_t c{};
    c.addr = addr;
    c.local_addr = kCoeff;
    c.ab = 1u << 16 | 16u;  // A 16 channels, B 1
    c.pq = 1u << 16 | 1u;
    c.dtype = FP32;
    return gdma_step_of(4, c);
}

// A neuron plus a per-channel coefficient, and a coefficient times a
// neuron of two batches: the output takes the neuron's shape.
TEST_F(DynamicLocal, BroadcastBinaryWithCoefficients) {
    const uint64_t kCoeffData = G + 0x500000;
    const std::vector<float> k = quarters(16, 30);
    put(kCoeffData, k);
    for (int a_coeff : {0, 1}) {
        SCOPED_TRACE(a_coeff);
        // Two batches in the second pass make the coefficient repeat over the batches, not just
        // over h and w.
        const Shape shape = a_coeff ? Shape{2, 16, 8, 8} : Shape{1, 16, 8, 8};
        const NetTensor x{7, G + 0x100000, FP32, shape};
        const NetTensor out{9, G + 0x200000, FP32, {}};
        const size_t n = count_of(shape);
        const std::vector<float> v = quarters(n, 31);
        put(x.addr, v);
        const LocalInput c = coeff(5, kCoeff, FP32, {1, 16, 1, 1});
        // The coefficient is operand B of an addition in the first pass and operand A of a
        // multiplication in the second, so both positions are covered.
        const int32_t op = a_coeff ? 2 : 0;
        const Bytes rec = layer(31, a_coeff ? std::vector<LocalInput>{c, neuron(7, kIn)}
                                            : std::vector<LocalInput>{neuron(7, kIn), c},
                                {out_ref(9, kOut, FP32)}, bytes_of(binary_rec(op)));
        // The coefficient is brought in by a load step of its own and is not listed among the
        // group's inputs; only tensor 7 is.
        LocalGroup g = qk_test::local_chain({coeff_load(kCoeffData), load(kIn, 7, FP32)}, {rec},
                                            {store(kOut, 9, FP32)});
        g.inputs = {7};
        const auto res = run({x}, {out}, g);
        EXPECT_EQ(shape_of(res[0]), shape);
        const std::vector<float> y = get<float>(out.addr, n);
        for (size_t i = 0; i < n; i++) {
            // A channel has 8 * 8 = 64 elements. For i = 1088, 1088 / 64 = 17 and 17 % 16 = 1,
            // channel 1 of the second batch, so both batches use the same 16 values.
            const float kc = k[i / 64 % 16];
            // Products of two quarters are multiples of 1/16 and at most 64 in magnitude, so they
            // too are exact in FP32.
            ASSERT_EQ(y[i], a_coeff ? kc * v[i] : v[i] + kc) << i;
        }
    }
}

// Add and multiply of two neurons in a 5-row split.
TEST_F(DynamicLocal, EltwiseBinaryInAnHSplitGroup) {
    const NetTensor a{1, G + 0x100000, FP32, {1, 8, 12, 10}}, b{2, G + 0x110000, FP32, {1, 8, 12, 10}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const std::vector<float> va = quarters(960, 40), vb = quarters(960, 41);
    put(a.addr, va);
    put(b.addr, vb);
    for (int32_t op : {0, 2}) {
        SCOPED_TRACE(op);
        // Sums stay between -16 and 15.5 and products between -62 and 64, so -100 cannot be a
        // correct result and reveals rows that were not stored.
        put(out.addr, std::vector<float>(960, -100.0f));
        const Bytes rec = layer(33, {neuron(1, kIn), neuron(2, kIn2)}, {out_ref(9, kOut, FP32)},
                                bytes_of(binary_rec(op), 32));
        LocalGroup g = one_layer({a, b}, rec, {out}, {kOut});
        g.inputs.clear();
        // A window of one row without padding means the slices do not overlap: 12 rows in steps of
        // 5 give 5, 5 and 2. Both inputs have to be split alike, or the operands would not line
        // up.
        for (uint16_t id : {1, 2})
            g.wide.push_back({.h_slice = 5, .tensor_id = id, .h_window = 1, .h_stride = 1,
                              .h_pad_down = 0, .h_pad_up = 0, .h_tail = 0});
        const auto res = run({a, b}, {out}, g);
        EXPECT_EQ(shape_of(res[0]), (Shape{1, 8, 12, 10}));
        const std::vector<float> y = get<float>(out.addr, 960);
        for (size_t i = 0; i < 960; i++)
            ASSERT_EQ(y[i], op == 0 ? va[i] + vb[i] : va[i] * vb[i]) << i;
    }
}

// A neuron B with a zero extent: nothing is computed, the node is stored.
TEST_F(DynamicLocal, BinaryWithAnEmptyOperand) {
    const NetTensor a{1, G + 0x100000, FP32, {1, 4, 2, 1}}, b{2, G + 0x110000, FP32, {1, 4, 2, 0}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    for (uint32_t type : {31u, 33u}) {
        SCOPED_TRACE(type);
        const LocalGroup g =
            one_layer({a, b},
                      layer(type, {neuron(1, kIn), neuron(2, kIn2)}, {out_ref(9, kOut, FP32)},
                            bytes_of(binary_rec(0), type == 31 ? 40 : 32)),
                      {out}, {kOut});
        EXPECT_EQ(bdc_words({a, b}, {out}, g), 0u);
        const auto res = run({a, b}, {out}, g);
        // The broadcast layer stretches A's last extent of 1 to B's 0, so its output is empty as
        // well. Type 33 does not broadcast and registers A's shape.
        EXPECT_EQ(shape_of(res[0]), type == 31 ? (Shape{1, 4, 2, 0}) : (Shape{1, 4, 2, 1}));
    }
}

TEST_F(DynamicLocal, BroadcastShapeChecks) {
    // On axis 1 the extents are 3 and 4 and neither is 1, so the shapes cannot be broadcast. B's
    // height of 0 means nothing would be computed in any case.
    const NetTensor a{1, G + 0x100000, FP32, {2, 3, 4, 5}}, b{2, G + 0x110000, FP32, {2, 4, 0, 5}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const LocalGroup g = one_layer(
        {a, b},
        layer(31, {neuron(1, kIn), neuron(2, kIn2)}, {out_ref(9, kOut, FP32)}, bytes_of(binary_rec(0))),
        {out}, {kOut});
    // This check is of another kind than those around it: it ends with exit code 233 instead of
    // 255 and has its own message pattern.
    EXPECT_EXIT(QK_DEATH(run_loud({a, b}, {out}, g)), testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "dynamic_bcbinary_layer_ctrl", "[0-9]+",
                                    "(a_spec->shape[i] == 1) || (b_spec->shape[i] == 1)")
                    .substr(1));
    {
        // In this scope the mismatch no longer stops the run. The node then has A's extents 3 and
        // 4 on the axes that clash, not B's 4 and 0.
        qk_test::SwitchOff off;
        const auto res = run({a, b}, {out}, g);
        EXPECT_EQ(shape_of(res[0]), (Shape{2, 3, 4, 5}));
    }

    // Five dims are one too many for the broadcast layer, even with extents that would otherwise
    // fit.
    const NetTensor a5{1, G + 0x100000, FP32, {1, 2, 3, 4, 5}},
        b5{2, G + 0x110000, FP32, {1, 2, 0, 4, 5}};
    EXPECT_EXIT(QK_DEATH(run_loud({a5, b5}, {out},
                                  one_layer({a5, b5},
                                            layer(31, {neuron(1, kIn), neuron(2, kIn2)},
                                                  {out_ref(9, kOut, FP32)},
                                                  bytes_of(binary_rec(0))),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_bcbinary_layer_ctrl", "dims_top <= 4"));

    // h split: a coefficient of h 1 against a neuron of h 32.
    const NetTensor tall{2, G + 0x110000, FP32, {1, 16, 32, 8}};
    // Without a split a coefficient of height 1 is broadcast along h, as in
    // BroadcastBinaryWithCoefficients. In a split group its height has to equal the neuron's, so 1
    // against 32 is refused.
    LocalGroup split = one_layer(
        {tall},
        layer(31, {coeff(5, kCoeff, FP32, {1, 16, 1, 1}), neuron(2, kIn)},
              {out_ref(9, kOut, FP32)}, bytes_of(binary_rec(0))),
        {out}, {kOut});
    split.inputs.clear();
    split.wide = {{.h_slice = 8, .tensor_id = 2, .h_window = 1, .h_stride = 1, .h_pad_down = 0,
                   .h_pad_up = 0, .h_tail = 0}};
    EXPECT_EXIT(QK_DEATH(run_loud({tall}, {out}, split)), testing::ExitedWithCode(255),
                unconditional_re("bcbinary_coeff_slice",
                                 "coeff_spec->shape[2] == tensor_spec->shape[2]"));
    // One byte more than the 32-byte record. The group has a single input, yet the refusal
    // expected is the one for the block's size.
    EXPECT_EXIT(QK_DEATH(run_loud({a}, {out},
                                  one_layer({a},
                                            layer(33, {neuron(1, kIn)}, {out_ref(9, kOut, FP32)},
                                                  bytes_of(binary_rec(0), 33)),
                                            {out}, {kOut}))),
                testing::ExitedWithCode(255),
                unconditional_re("dynamic_eltbinary_layer_ctrl",
                                 "ctx->layer_param_size <= sizeof(eltbinary_local_spec_t)"));
}

// Node fields: a comparison registers dtype 0 and the larger element count;
// the broadcast node takes the larger window words and, with A a
// coefficient, B's type.
TEST_F(DynamicLocal, BinaryNodes) {
    // The output is announced as INT8 while the comparison's node must have dtype 0, so the type
    // cannot have come from the output reference.
    DirectCall elt(bytes_of(binary_rec(10003), 32), 2);
    elt.input(0, 7, {1, 4, 2, 3});
    elt.input(1, 8, {1, 4, 2, 3}, 0, 0, 0, kIn2);
    elt.ctx->local_in_specs[0].elem_num = 5;
    elt.ctx->local_in_specs[1].elem_num = 11;
    elt.output(0, 9, INT8);
    dynamic_eltbinary_layer_ctrl(elt.ctx.get(), &elt.slot, &elt.list);
    EXPECT_EQ(elt.consumed(), 32u);
    local_tensor_payload_t p = elt.node(9);
    EXPECT_EQ(p.dtype, 0);
    EXPECT_EQ(p.elem_num, 11);

    DirectCall bc(bytes_of(binary_rec(0)), 2);
    // The larger word is taken position by position, not one input's window as a whole: (2, 0, 3)
    // and (0, 4, 6) give (2, 4, 6).
    bc.input(0, 7, {1, 4, 1, 1}, 2, 0, 3, kCoeff);
    bc.ctx->local_in_refs[0].type = 1;
    bc.input(1, 8, {2, 4, 6, 5}, 0, 4, 6, kIn2);
    bc.ctx->local_in_specs[1].dtype = (int32_t)FP16;
    // Both operands are FP16 and the output is announced as INT8, so the node's FP16 must come
    // from an operand.
    bc.ctx->local_in_specs[0].dtype = (int32_t)FP16;
    bc.output(0, 9, INT8);
    dynamic_bcbinary_layer_ctrl(bc.ctx.get(), &bc.slot, &bc.list);
    EXPECT_EQ(bc.consumed(), 40u);
    p = bc.node(9);
    EXPECT_EQ(node_shape(p), (Shape{2, 4, 6, 5}));
    EXPECT_EQ(p.slice[0], 2);
    EXPECT_EQ(p.slice[1], 4);
    EXPECT_EQ(p.slice[2], 6);
    EXPECT_EQ(p.dtype, (int32_t)FP16);
}

// ---- plug-in layer ----------------------------------------------------------------------------

// What the test plug-in saw, and what it answers. Its shape entry gives each
// output input 0's dims, shape and type (or out_dims when set); its
// calculate entry copies input 0's slice to output 0 and returns result.
struct PluginLog {
    int shape_calls = 0, local_calls = 0;
    uint32_t id = 0, param_size = 0;
    Bytes param;
    // Copies, so the descriptors can still be checked after the group has finished.
    std::vector<tpu_plugin_tensor_t> inputs;
    // Starts at -1 so that a call with 0 inputs or outputs differs from no call at all.
    int32_t input_num = -1, output_num = -1;
    uint64_t first_word = 0;
    int64_t second_word = 0;
    // A negative answer is refused by the controller; a positive one, such as the 3 in
    // CopiesThroughThePlugin, lets the run go on.
    int result = 0;
    int32_t out_dims = -1;
    bool loud = false;  // death tests: each entry prints a line
};
// The plug-in entries are plain functions without a context argument, so they share this one
// object with the tests. SetUp resets it for each test.
PluginLog plugin;

int plugin_shape(uint32_t id, const void *, uint32_t param_size, tpu_plugin_tensor_t *inputs,
                 int32_t input_num, tpu_plugin_tensor_t *outputs, int32_t output_num) {
    // A death statement runs in a child process, whose counters the parent cannot see. The printed
    // line is what the parent can match, including the order of the entries.
    if (plugin.loud) printf("plug-in shape %u\n", id);
    plugin.shape_calls++;
    // Kept for plugin_local, which expects the same size; the shape entry therefore has to run
    // first.
    plugin.param_size = param_size;
    for (int i = 0; i < output_num; i++) {
        if (input_num > 0) {
            outputs[i].dims = inputs[0].dims;
            memcpy(outputs[i].shape, inputs[0].shape, sizeof(outputs[i].shape));
            outputs[i].dtype = inputs[0].dtype;
        }
        // Comes after the copy of input 0's dims so that it wins; 0 is a valid override, hence the
        // -1 for none.
        if (plugin.out_dims >= 0) outputs[i].dims = plugin.out_dims;
    }
    return 0;
}

int plugin_local(uint32_t id, const void *param, uint32_t param_size, tpu_plugin_tensor_t *inputs,
                 int32_t input_num, uint64_t first_word, int64_t second_word,
                 tpu_plugin_tensor_t *outputs, int32_t output_num) {
    if (plugin.loud) printf("plug-in local %u\n", id);
    plugin.local_calls++;
    plugin.id = id;
    EXPECT_EQ(param_size, plugin.param_size);
    // With a size of 0 the range is empty and the stored block ends up empty.
    plugin.param.assign((const uint8_t *)param, (const uint8_t *)param + param_size);
    plugin.inputs.assign(inputs, inputs + input_num);
    plugin.input_num = input_num;
    plugin.output_num = output_num;
    plugin.first_word = first_word;
    plugin.second_word = second_word;
    if (input_num > 0 && output_num > 0) {
        // The slice shape has four entries whatever the tensor's dims: a (2, 5, 9) input arrives
        // as (2, 5, 9, 1). It can therefore be used as a dim4 directly.
        const int32_t *s = inputs[0].slice_shape;
        const dim4 shape = {s[0], s[1], s[2], s[3]};
        tpu_bdc_cpy((local_addr_t)outputs[0].addr, (local_addr_t)inputs[0].addr, &shape, nullptr,
                    nullptr, tpu_type_convert((qk_data_type_t)inputs[0].dtype));
    }
    return plugin.result;
}

Bytes plugin_block(uint32_t id, const Bytes &param, uint64_t first = 0, int32_t second = 0,
                   int32_t param_size = -2) {
    tpu_plugin_header_t h{};
    h.plugin_id = id;
    // The default of -2 stands for the real length of param. Other values go into the head as they
    // are, which lets Refusals write -1.
    h.param_size = param_size == -2 ? (int32_t)param.size() : param_size;
    h.first_word = first;
    // Stored as a 32-bit value and received by the plug-in as 64 bits, so the -5 in
    // CopiesThroughThePlugin also checks that the sign is kept.
    h.second_word = second;
    Bytes b = bytes_of(h);
    b.insert(b.end(), param.begin(), param.end());
    return b;
}

class DynamicPlugin : public DynamicLocal {
protected:
    void SetUp() override {
        // The node is opened first; the entries are set on top of it. TearDown undoes the two in
        // reverse order, so the entries are gone before the node closes.
        DynamicLocal::SetUp();
        plugin = PluginLog{};
        set_tpu_entry(plugin_shape, nullptr, plugin_local);
    }
    void TearDown() override {
        set_tpu_entry(nullptr, nullptr, nullptr);
        DynamicLocal::TearDown();
    }
};

// Load, plug-in and store over (2, 5, 9) in slices of 2 batches: the output
// is the input, and the input descriptor is filled byte for byte.
TEST_F(DynamicPlugin, CopiesThroughThePlugin) {
    const NetTensor in{7, G + 0x100000, FP32, {2, 5, 9}, 13};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const std::vector<float> x = quarters(90, 50);
    put(in.addr, x);
    // Five bytes, not a multiple of 4, so a block size rounded to whole words would show up in the
    // comparison.
    const Bytes param = {1, 2, 3, 4, 5};
    LocalGroup g = one_layer({in},
                             layer(118, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)},
                                   plugin_block(77, param, 0x123456789abcdef0ull, -5)),
                             {out}, {kOut});
    // Both batches fit in one slice, which is why the local entry is expected to be called exactly
    // once.
    g.h.n_slice = 2;
    plugin.result = 3;
    const auto res = run({in}, {out}, g);
    EXPECT_TRUE(get<float>(out.addr, 90) == x);
    EXPECT_EQ(shape_of(res[0]), (Shape{2, 5, 9}));
    EXPECT_EQ(plugin.shape_calls, 1);
    EXPECT_EQ(plugin.local_calls, 1);
    EXPECT_EQ(plugin.id, 77u);
    EXPECT_EQ(plugin.param, param);
    EXPECT_EQ(plugin.first_word, 0x123456789abcdef0ull);
    EXPECT_EQ(plugin.second_word, -5);
    ASSERT_EQ(plugin.input_num, 1);
    EXPECT_EQ(plugin.output_num, 1);
    // Starts zeroed, so the comparison also requires the fields not set here to be 0; FP32 is code
    // 0 and needs no line of its own.
    tpu_plugin_tensor_t want{};
    want.addr = kIn;
    want.dims = 3;
    want.elem_num = 13;
    want.shape[0] = 2, want.shape[1] = 5, want.shape[2] = 9;
    want.slice_shape[0] = 2, want.slice_shape[1] = 5, want.slice_shape[2] = 9,
    want.slice_shape[3] = 1;
    EXPECT_EQ(memcmp(&plugin.inputs[0], &want, sizeof(want)), 0);
}

// A 0-byte parameter block consumes the head alone; a layer without outputs
// still calls both entries; the slice of an h-split input is clipped to its
// rows, without the split it is the full height.
TEST_F(DynamicPlugin, RecordsAndDescriptors) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 4, 6, 5}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const std::vector<float> x = quarters(120, 51);
    put(in.addr, x);
    // Tensor 7 is loaded for two readers, the plug-in and the relu. The relu's correct output also
    // proves that the plug-in's record was consumed to its exact end.
    const LocalGroup g = qk_test::local_chain(
        {load(kIn, 7, FP32, 2)},
        {layer(118, {neuron(7, kIn)}, {}, plugin_block(3, {})),
         layer(6, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)}, {})},
        {store(kOut, 9, FP32)});
    LocalGroup with_inputs = g;
    with_inputs.inputs = {7};
    run({in}, {out}, with_inputs);
    EXPECT_EQ(plugin.shape_calls, 1);
    EXPECT_EQ(plugin.param_size, 0u);
    EXPECT_TRUE(plugin.param.empty());
    EXPECT_EQ(plugin.output_num, 0);
    const std::vector<float> y = get<float>(out.addr, 120);
    for (size_t i = 0; i < 120; i++) ASSERT_EQ(y[i], std::max(x[i], 0.0f)) << i;

    for (uint32_t split : {0u, 1u}) {
        SCOPED_TRACE(split);
        DirectCall call(plugin_block(4, {}), 1, 0);
        call.ctx->wide_inputs = split;
        // Nine rows in all, with a window of 4 rows from row 3, one of them padding. In a split
        // that leaves 4 - 1 = 3 real rows; otherwise the window does not cut the height and it
        // stays 9.
        call.input(0, 7, {1, 4, 9, 5}, 1, 3, 4);
        call.slot.n_idx = 0;
        call.slot.n_slice = 1;
        dynamic_tpu_layer_ctrl(call.ctx.get(), &call.slot, &call.list);
        EXPECT_EQ(call.consumed(), 24u);
        ASSERT_EQ(plugin.inputs.size(), 1u);
        EXPECT_EQ(plugin.inputs[0].slice_shape[2], split ? 3 : 9);
        // The window words reach the plug-in unchanged in both cases; only the slice shape depends
        // on the split.
        EXPECT_EQ(plugin.inputs[0].h_pad, 1);
        EXPECT_EQ(plugin.inputs[0].h_idx, 3);
    }
}

TEST_F(DynamicPlugin, Refusals) {
    const NetTensor in{7, G + 0x100000, FP32, {1, 4, 6, 5}};
    const NetTensor out{9, G + 0x200000, FP32, {}};
    const auto group = [&](const Bytes &block) {
        return one_layer({in}, layer(118, {neuron(7, kIn)}, {out_ref(9, kOut, FP32)}, block),
                         {out}, {kOut});
    };
    const char *kFunc = "dynamic_tpu_layer_ctrl";
    // Removes the entries SetUp installed. The shape entry is asked for first, so the next step
    // puts back that one alone to reach the check on the local entry.
    set_tpu_entry(nullptr, nullptr, nullptr);
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, group(plugin_block(1, {})))),
                testing::ExitedWithCode(255), unconditional_re(kFunc, "g_tpu_shape_entry"));
    set_tpu_entry(plugin_shape, nullptr, nullptr);
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, group(plugin_block(1, {})))),
                testing::ExitedWithCode(255), unconditional_re(kFunc, "g_tpu_local_entry"));
    set_tpu_entry(plugin_shape, nullptr, plugin_local);
    plugin.loud = true;
    plugin.result = -1;
    // Both lines must come before the message: the shape entry runs, then the local entry, and
    // only then is the negative result refused. The failed expression is a plain 0.
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, group(plugin_block(6, {})))),
                testing::ExitedWithCode(255),
                "plug-in shape 6\nplug-in local 6\n" + unconditional_re(kFunc, "0"));
    plugin.result = 0;
    plugin.out_dims = 9;
    // The oversized dims come from the shape entry, but the refusal follows the local entry's
    // line, so the check happens when the output is registered.
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, group(plugin_block(6, {})))),
                testing::ExitedWithCode(255),
                "plug-in local 6\n" + unconditional_re(kFunc, "dims <= 8", "tensor_id=9: dims=9"));
    plugin.out_dims = -1;
    EXPECT_EXIT(QK_DEATH(run_loud({in}, {out}, group(plugin_block(6, {}, 0, 0, -1)))),
                testing::ExitedWithCode(255),
                unconditional_re(kFunc, "header.param_size >= 0", "param_size=-1"));
}

TEST(DynamicLocalLeaks, NothingLeaks) {
    // Runs the two fixtures' tests again under the leak check, leaving out the ones that contain
    // death statements. A new test with EXPECT_EXIT has to be added to the names after the minus
    // sign. This test and DynamicLocalRoad have suite names the patterns do not match.
    qk_test::expect_no_leaks_in("DynamicLocal.*:DynamicPlugin.*"
                                "-DynamicLocal.RefusesALongBlockAndACoefficientInput:"
                                "DynamicLocal.RefusesBadCountsAndAxes:"
                                "DynamicLocal.BinaryShiftBlock:DynamicLocal.BroadcastShapeChecks:"
                                "DynamicPlugin.Refusals");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_local_layer_test
