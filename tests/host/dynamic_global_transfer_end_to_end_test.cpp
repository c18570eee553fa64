// The transfer, shape-tensor and reshape-family controllers of a dynamic
// run, end to end: the host places a compiled stream of global groups (one
// layer each) in global memory and posts the dynamic-network request
// through the ring. Shape tensors live as host data in the firmware's table;
// a host-to-device layer at the end of a chain writes one to a network
// output, where the test reads it. References are plain values and loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_local_quant.h"
#include "common/death_helpers.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "host/dynamic_transfer_test_util.h"
#include "host/zelk_test_util.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_dynamic_global_transfer_end_to_end_test {

namespace {

using namespace qk_test::transfer;
using qk_test::InputRecord;
using qk_test::OutputRecord;

// The fixture adds nothing to TransferRun; it gives the suite its name. That name is also part of
// the string passed to expect_no_leaks_in below, so the two must change together.
class DynamicTransfer : public TransferRun {};

// ---- the chain -------------------------------------------------------------------------------

TEST_F(DynamicTransfer, ShapeChainThroughTheRing) {
    // Values run from -3.0 to 2.75 in steps of 0.25, which floats hold exactly, so whole vectors
    // can be compared for equality.
    std::vector<float> x(24);
    for (int i = 0; i < 24; i++) x[i] = (float)i * 0.25f - 3.0f;
    qk_test::put(kIn[0], x);
    qk_test::put(kOut[0], std::vector<float>(24, 0.0f));
    // One entry more than the three extents that will be written: the last -1 must survive, which
    // shows that the write stops after 12 bytes.
    qk_test::put(kOut[1], std::vector<int32_t>(4, -1));
    Net n;
    n.inputs = {{QK_DTYPE_FP32, {2, 3, 4}}};
    n.outputs = {20, 21};
    // Fixed addresses for the two intermediate neurons, so the test can read them back after the
    // run. They lie 0x1000 apart, far more than the 96 bytes of X.
    const uint64_t assigned = kNeuronBase + 0x1000, written = kNeuronBase + 0x2000;
    // Layer 38 turns the input's shape into host data {2, 3, 4}. Layer 43 reshapes X by the
    // constant {0, -1}: 0 keeps extent 2 and -1 takes the rest, 24 / 2 = 12. The extents meanwhile
    // go to device memory (77), back to host data (78) and out again (77), so both transfer
    // directions are crossed before output 21. Each layer reads ids written by earlier ones, so
    // the order matters.
    n.layers = {
        {38, {neuron(1)}, {shape_out(10)}, {}},
        constant(11, QK_DTYPE_INT32, {2}, {0, -1}),
        {43, {neuron(1), shape_in(11, {2})}, {neuron_out(12, assigned)}, {}},
        {77, {shape_in(10, {3})}, {neuron_out(13, written)}, words({0})},
        {78, {neuron(13)}, {shape_out(14)}, words({0})},
        {54, {neuron(12)}, {net_out(20)}, words({0})},
        {77, {shape_in(14, {3})}, {net_out(21)}, words({0})},
    };
    post(n);
    // The assign copied X to its own address; the output controller copied it on.
    EXPECT_EQ(qk_test::read_back<float>(assigned, 24), x);
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], 24), x);
    EXPECT_EQ(qk_test::read_back<int32_t>(written, 3), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[1], 4), (std::vector<int32_t>{2, 3, 4, -1}));
    // A shape record is the number of dims, the extents, then an element count: 2 dims, 2 by 12,
    // 24 elements. In this suite the count is filled when layer 54 copies and is 0 when it aliases
    // or when layer 77 writes the output.
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 2, 12, 24}));
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{1, 3, 0}));
}

// Every host-data block of the chain goes back to the heap.
TEST_F(DynamicTransfer, ShapeChainReleasesItsHostData) {
    // The chain test is picked by its full name, so renaming it means editing this string too.
    qk_test::expect_no_leaks_in("DynamicTransfer.ShapeChainThroughTheRing");
}

// ---- range ------------------------------------------------------------------------------------

int32_t fbits(float f) {
    // Copies the bits instead of converting the value, so a float can travel in the int32_t words
    // that constants and parameter records are made of: 1.0f becomes 0x3F800000, not 1.
    int32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// Runs layer 67 on three one-element constants (start, step, limit) and reads the generated tensor
// 50 through the closing host-to-device layer that shape_result appends.
TEST_F(DynamicTransfer, RangeTable) {
    // start, step, limit and want are raw 32-bit words; for the FP32 case they hold float bits, so
    // one comparison of integers serves both types.
    struct range_case {
        const char *name;
        int32_t dtype;
        int32_t start, step, limit;
        std::vector<int32_t> want;
    };
    // The limit is exclusive in both directions: 0, 3, 10 ends at 9 because 12 passes 10, and 5,
    // -2, 0 ends at 1 because -1 passes 0. With start equal to limit the result is empty.
    const range_case cases[] = {
        {"int up", QK_DTYPE_INT32, 0, 3, 10, {0, 3, 6, 9}},
        {"int down", QK_DTYPE_INT32, 5, -2, 0, {5, 3, 1}},
        {"int empty", QK_DTYPE_INT32, 2, 1, 2, {}},
        {"float halves", QK_DTYPE_FP32, fbits(0.0f), fbits(0.5f), fbits(2.0f),
         {fbits(0.0f), fbits(0.5f), fbits(1.0f), fbits(1.5f)}},
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The longest result has four entries, so at least one 77 must remain after each case, and
        // all five after the empty one.
        qk_test::put(kOut[0], std::vector<int32_t>(5, 77));
        post(shape_result({constant(11, c.dtype, {1}, {c.start}),
                           constant(12, c.dtype, {1}, {c.step}),
                           constant(13, c.dtype, {1}, {c.limit}),
                           {67, {shape_in(11, {1}, c.dtype), shape_in(12, {1}, c.dtype),
                                 shape_in(13, {1}, c.dtype)},
                            {shape_out(50, c.dtype)}, {}}},
                          50, {(int32_t)c.want.size()}, c.dtype));
        std::vector<int32_t> want = c.want;
        want.resize(5, 77);
        EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 5), want);
        // The length is computed by the controller, so the record checks it separately from the
        // data: the empty range must report one dim of extent 0.
        EXPECT_EQ(shape_record(0), (std::vector<int32_t>{1, (int32_t)c.want.size(), 0}));
    }
}

TEST_F(DynamicTransfer, RangesThatCannotAdvanceStop) {
    auto range = [](int32_t start, int32_t step, int32_t limit) {
        return shape_result({constant(11, QK_DTYPE_INT32, {1}, {start}),
                             constant(12, QK_DTYPE_INT32, {1}, {step}),
                             constant(13, QK_DTYPE_INT32, {1}, {limit}),
                             {67, {shape_in(11, {1}), shape_in(12, {1}), shape_in(13, {1})},
                              {shape_out(50)}, {}}},
                            50, {1});
    };
    // A zero step is refused by the controller itself, before any value is generated.
    expect_death(range(0, 0, 10), 255,
                 assert_re("dynamic_glb_shape_range_ctrl", "[0-9]+", "step != 0",
                           "a range step of 0 never ends"));
    // 33554432 is 2^25, where neighbouring floats are 4 apart, so adding 1 in float arithmetic
    // gives the same value back. The step is not zero, yet the loop would never reach the limit;
    // the generator has to notice this itself, even though the tensors are INT32.
    expect_death(range(33554432, 1, 33554442), 255,
                 "ASSERT firmware_core/src/main_control/host_func: range_gen: [0-9]+: "
                 "v \\+ delta != v\n");
}

// ---- output controller and transfers -----------------------------------------------------------

TEST_F(DynamicTransfer, OutputAliasesOrCopies) {
    const std::vector<int32_t> x = {11, 12, 13, 14, 15, 16};
    // copies tells whether the data must appear at kOut[0]; record is the expected shape record,
    // whose last entry is 0 for an alias and the element count for a copy.
    struct out_case {
        const char *name;
        std::vector<int32_t> shape;
        uint64_t out_addr;
        std::vector<int32_t> record;
        bool copies;
    };
    // An output address equal to the input's, or 0, leaves the data where it is. Any other address
    // gets a copy: a tensor without dims holds one element, so 11 arrives, the next -5 stays, and
    // the record reads 0 dims, count 1.
    const out_case cases[] = {
        {"same address", {2, 3}, kIn[0], {2, 2, 3, 0}, false},
        {"address 0", {2, 3}, 0, {2, 2, 3, 0}, false},
        {"no dims elsewhere", {}, kOut[0], {0, 1}, true},
    };
    for (const out_case &c : cases) {
        SCOPED_TRACE(c.name);
        qk_test::put(kIn[0], x);
        // Refilled for each case, so the two aliasing cases can show that kOut[0] was not touched.
        qk_test::put(kOut[0], std::vector<int32_t>(2, -5));
        Net n;
        n.inputs = {{QK_DTYPE_INT32, c.shape}};
        n.outputs = {20};
        n.output_addrs = {c.out_addr};
        n.layers = {{54, {neuron(1)}, {net_out(20, QK_DTYPE_INT32)}, words({0})}};
        post(n);
        EXPECT_EQ(shape_record(0), c.record);
        EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 2),
                  c.copies ? (std::vector<int32_t>{11, -5}) : (std::vector<int32_t>{-5, -5}));
        EXPECT_EQ(qk_test::read_back<int32_t>(kIn[0], 6), x);
    }
    // A nonzero word in the layer's record violates length == 0. This check ends the run with
    // status 233 and the request_re message form, while the assert_re failures of this suite end
    // with 255.
    Net bad;
    bad.inputs = {{QK_DTYPE_INT32, {2}}};
    bad.outputs = {20};
    bad.layers = {{54, {neuron(1)}, {net_out(20)}, words({1})}};
    expect_death(bad, 233, request_re("dynamic_glb_output_ctrl", 329, "length == 0"));
}

TEST_F(DynamicTransfer, HostToDeviceWritesItsBytes) {
    qk_test::put(kOut[0], std::vector<int32_t>(6, -9));
    post(shape_result({constant(11, QK_DTYPE_INT32, {5}, {1, -2, 3, -4, 5})}, 11, {5}));
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 6),
              (std::vector<int32_t>{1, -2, 3, -4, 5, -9}));
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{1, 5, 0}));

    // The same layer fed with a plain neuron: the input has a device address but no host data to
    // copy from, so the controller must stop.
    Net n;
    n.inputs = {{QK_DTYPE_INT32, {5}}};
    n.outputs = {20};
    n.layers = {{77, {neuron(1)}, {net_out(20)}, words({0})}};
    expect_death(n, 255,
                 assert_re("dynamic_glb_host2device_layer_ctrl", "1004", "input_spec->host_data",
                           "Host data of input tensor should exist!"));
    // The closing layer appended by shape_result is the host-to-device one, so replacing the
    // parameters of layers.back() changes its mode. Modes 1 and 2 are both refused; the other uses
    // here pass 0.
    Net mode1 = shape_result({constant(11, QK_DTYPE_INT32, {1}, {4})}, 11, {1});
    mode1.layers.back().params = words({1});
    expect_death(mode1, 255,
                 assert_re("dynamic_glb_host2device_layer_ctrl", "1023", "false",
                           "not implement"));
    mode1.layers.back().params = words({2});
    expect_death(mode1, 255,
                 assert_re("dynamic_glb_host2device_layer_ctrl", "1023", "false",
                           "not implement"));
}

// Layer 78 reads the neuron into host data and layer 77 writes that out again, so equal bytes at
// the end prove both steps. The seventh float, 9.0, must stay as it was.
TEST_F(DynamicTransfer, DeviceToHostReadsItsBytes) {
    const std::vector<float> x = {1.5f, -2.0f, 3.25f, 4.0f, -5.5f, 6.0f};
    qk_test::put(kIn[0], x);
    qk_test::put(kOut[0], std::vector<float>(7, 9.0f));
    Net n;
    n.inputs = {{QK_DTYPE_FP32, {2, 3}}};
    n.outputs = {20};
    n.layers = {{78, {neuron(1)}, {shape_out(30, QK_DTYPE_FP32)}, words({0})},
                {77, {shape_in(30, {2, 3}, QK_DTYPE_FP32)}, {net_out(20, QK_DTYPE_FP32)},
                 words({0})}};
    post(n);
    std::vector<float> want = x;
    want.push_back(9.0f);
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], 7), want);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 2, 3, 0}));

    // Copying the working net and changing just the first layer's mode word makes the refusal
    // attributable to that word.
    Net mode1 = n;
    mode1.layers[0].params = words({1});
    expect_death(mode1, 255,
                 assert_re("dynamic_glb_device2host_layer_ctrl", "1052", "false",
                           "not implement"));
}

// An FP16 output copies 2 bytes an element into a block of 4 bytes an
// element: the later reader of 4-byte elements stays inside it.
TEST_F(DynamicTransfer, HalfWidthDeviceToHostKeepsFourBytesAnElement) {
    // All half-words within an element and across the first elements differ, so a wrong width or
    // offset would show in the bytes.
    const std::vector<int32_t> x = {0x11112222, 0x33334444, 0x55556666, 0x77778888, 0x1234abcd};
    qk_test::put(kIn[0], x);
    qk_test::put(kOut[0], std::vector<int32_t>(5, -1));
    Net n;
    n.inputs = {{QK_DTYPE_INT32, {5}}};
    n.outputs = {20};
    n.layers = {{78, {neuron(1)}, {shape_out(30, QK_DTYPE_FP16)}, words({0})},
                {77, {shape_in(30, {5})}, {net_out(20)}, words({0})}};
    post(n);
    // Five elements at 2 bytes copy 10 bytes: the first two words and the low half of the third.
    // The block is 5 * 4 = 20 bytes, and its other 10 must read as zero. Since the output was
    // filled with -1, those zeros have to come from the block itself.
    std::vector<uint8_t> want(20, 0);
    memcpy(want.data(), x.data(), 10);
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut[0], 20), want);
}

// 32 values of 4 bytes need 128 bytes, but the target starts 64 bytes before the end of global
// memory. The start address alone is valid, so the check must cover the whole range.
TEST_F(DynamicTransfer, HostToDevicePastGlobalMemoryStops) {
    std::vector<int32_t> values(32, 3);
    Net n = shape_result({constant(11, QK_DTYPE_INT32, {32}, values)}, 11, {32});
    // Redirects the host-to-device layer to neuron 40 near the end of memory; the output layer
    // added next keeps network output 20 produced by the stream.
    n.layers.back().out = {neuron_out(40, kMemEnd - 64)};
    n.layers.push_back({54, {neuron(40)}, {net_out(20)}, words({0})});
    expect_death(n, 255,
                 assert_re("dynamic_glb_host2device_layer_ctrl", "[0-9]+",
                           "output in global memory",
                           "128 bytes at 0x100ffffc0 are not inside global memory"));
}

// The output neuron is declared at address 0, yet layer 54 must still find the coefficient's
// values through it, so the neuron has to take over the coefficient's address. The parameter block
// is filled with 0xEE, and the expected result does not depend on it.
TEST_F(DynamicTransfer, CoefficientBecomesNeuronInPlace) {
    const std::vector<int32_t> w = {4, 5, 6, 7};
    qk_test::put(kCoeff, w);
    qk_test::put(kOut[0], std::vector<int32_t>(4, 0));
    Net n;
    n.outputs = {20};
    n.layers = {{100, {coeff(kCoeff, {2, 2}, QK_DTYPE_INT32)}, {neuron_out(30, 0)},
                 std::vector<uint8_t>(40, 0xEE)},
                {54, {neuron(30)}, {net_out(20)}, words({0})}};
    post(n);
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 4), w);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 2, 2, 4}));
}

// ---- shape-tensor controllers -------------------------------------------------------------------

struct shape_case {
    // shape is used twice: as the input shape of the closing host-to-device layer and as the
    // expected shape record. want holds raw 32-bit words.
    const char *name;
    std::vector<Layer> layers;  // the last writes shape tensor 50
    std::vector<int32_t> shape;
    std::vector<int32_t> want;
    int32_t dtype = QK_DTYPE_INT32;
};

// Builds a nine-word record: up to eight axes, then their count in word 8. {0} gives a leading 0
// and a count of 1. An empty list gives count 0, which makes the squeeze below drop the extent 1
// of {1, 4} by itself. More than eight axes do not fit, as the ninth would land on the count.
std::vector<uint8_t> squeeze_rec(std::vector<int32_t> axes) {
    std::vector<int32_t> w(9, 0);
    for (size_t i = 0; i < axes.size(); i++) w[i] = axes[i];
    w[8] = (int32_t)axes.size();
    return words(w);
}

TEST_F(DynamicTransfer, ShapeControllers) {
    // Less obvious rows: the short constant supplies 8 bytes for four elements, and the rest reads
    // as zero. Select takes the scalar 7 where the condition is 1 and the third input elsewhere,
    // giving {1, 7, 3}. Cast truncates towards zero, so -1.7 becomes -1. Reorder has count 2 and
    // order {3, 1}: it picks 40 and 20 and leaves zeros behind. Reduce sums along axis 1: 1 + 2
    // and 3 + 4. Squeezing {0, 5} drops the extent 0 as well and yields five zeros.
    const shape_case cases[] = {
        {"reference", {{38, {neuron(1)}, {shape_out(50)}, {}}}, {2}, {4, 6}},
        {"constant of three", {constant(50, QK_DTYPE_INT32, {3}, {7, 8, 9})}, {3}, {7, 8, 9}},
        {"constant short of its volume",
         {constant(50, QK_DTYPE_INT32, {4}, {7, 8}, 8)}, {4}, {7, 8, 0, 0}},
        {"broadcast add",
         {constant(11, QK_DTYPE_INT32, {2}, {2, 3}), constant(12, QK_DTYPE_INT32, {1}, {1}),
          {40, {shape_in(11, {2}), shape_in(12, {1})}, {shape_out(50)}, words({0})}},
         {2}, {3, 4}},
        {"float comparison",
         {constant(11, QK_DTYPE_FP32, {1}, {fbits(1.5f)}),
          constant(12, QK_DTYPE_FP32, {1}, {fbits(0.5f)}),
          {40, {shape_in(11, {1}, QK_DTYPE_FP32), shape_in(12, {1}, QK_DTYPE_FP32)},
           {shape_out(50)}, words({10001})}},
         {1}, {1}},
        {"squeeze",
         {constant(11, QK_DTYPE_INT32, {1, 4}, {5, 6, 7, 8}),
          {90, {shape_in(11, {1, 4})}, {shape_out(50)}, squeeze_rec({})}},
         {4}, {5, 6, 7, 8}},
        {"unsqueeze",
         {constant(11, QK_DTYPE_INT32, {4}, {5, 6, 7, 8}),
          {143, {shape_in(11, {4})}, {shape_out(50)}, squeeze_rec({0})}},
         {1, 4}, {5, 6, 7, 8}},
        {"select",
         {constant(11, QK_DTYPE_INT32, {3}, {0, 1, 0}),
          constant(12, QK_DTYPE_INT32, {3}, {1, 2, 3}),
          {101, {shape_in(11, {3}), shape_in(11, {3}), shape_in(12, {3})}, {shape_out(50)},
           words({7, 0, 1, 0})}},
         {3}, {1, 7, 3}},
        {"cast", {constant(11, QK_DTYPE_FP32, {2}, {fbits(1.7f), fbits(-1.7f)}),
                  {71, {shape_in(11, {2}, QK_DTYPE_FP32)}, {shape_out(50)},
                   words({QK_DTYPE_INT32})}},
         {2}, {1, -1}},
        {"expand", {constant(11, QK_DTYPE_INT32, {5}, {1, 2, 3, 4, 5}),
                    {70, {shape_in(11, {5})}, {shape_out(50)}, words({1, 2})}},
         {5, 1, 1}, {1, 2, 3, 4, 5}},
        {"slice", {constant(11, QK_DTYPE_INT32, {6}, {10, 11, 12, 13, 14, 15}),
                   {41, {shape_in(11, {6})}, {shape_out(50)},
                    [] {
                        // The record keeps begin at word 0, end at word 8, stride at word 16 and
                        // the number of entries at word 24. From 1 to 6 in steps of 2 selects
                        // indices 1, 3 and 5, hence 11, 13, 15.
                        std::vector<int32_t> w(31, 0);
                        w[0] = 1, w[8] = 6, w[16] = 2, w[24] = 1;
                        return words(w);
                    }()}},
         {3}, {11, 13, 15}},
        {"pack", {constant(11, QK_DTYPE_INT32, {2}, {1, 2}), constant(12, QK_DTYPE_INT32, {1}, {3}),
                  {42, {shape_in(11, {2}), shape_in(12, {1})}, {shape_out(50)}, words({0, 0})}},
         {3}, {1, 2, 3}},
        {"reorder", {constant(11, QK_DTYPE_INT32, {4}, {10, 20, 30, 40}),
                     {44, {shape_in(11, {4})}, {shape_out(50)},
                      words({2, 3, 1, 0, 0, 0, 0, 0, 0})}},
         {4}, {40, 20, 0, 0}},
        {"reduce sum", {constant(11, QK_DTYPE_INT32, {2, 2}, {1, 2, 3, 4}),
                        {73, {shape_in(11, {2, 2})}, {shape_out(50)},
                         words({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, fbits(1.0f)})}},
         {2}, {3, 7}},
        {"squeeze of an empty extent",
         {constant(11, QK_DTYPE_INT32, {0, 5}, {1}),
          {90, {shape_in(11, {0, 5})}, {shape_out(50)}, squeeze_rec({})}},
         {5}, {0, 0, 0, 0, 0}},
        {"unary relu", {constant(11, QK_DTYPE_INT32, {3}, {-2, 0, 5}),
                        {88, {shape_in(11, {3})}, {shape_out(50)}, words({2})}},
         {3}, {0, 0, 5}},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        qk_test::put(kIn[0], std::vector<int32_t>(24, 0));
        // One word longer than the result, so a write past the last expected entry would overwrite
        // the trailing -3.
        qk_test::put(kOut[0], std::vector<int32_t>(c.want.size() + 1, -3));
        std::vector<Layer> layers = c.layers;
        Net n = shape_result(layers, 50, c.shape, c.dtype);
        // Every case gets this input, but only the reference case reads it: its expected {4, 6} is
        // this very shape.
        n.inputs = {{QK_DTYPE_INT32, {4, 6}}};
        post(n);
        std::vector<int32_t> want = c.want;
        want.push_back(-3);
        EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], want.size()), want);
        std::vector<int32_t> rec = {(int32_t)c.shape.size()};
        rec.insert(rec.end(), c.shape.begin(), c.shape.end());
        rec.push_back(0);
        EXPECT_EQ(shape_record(0), rec);
    }
}

TEST_F(DynamicTransfer, ShapeControllerRefusals) {
    // The record is that of a plain reduction over axis 0; what gets refused is the INT8 input,
    // since the controller takes INT32 and FP32 alone.
    Net reduce = shape_result({constant(11, QK_DTYPE_INT8, {2}, {1, 2}),
                               {73, {shape_in(11, {2}, QK_DTYPE_INT8)}, {shape_out(50)},
                                words({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0})}},
                              50, {1});
    expect_death(reduce, 233,
                 request_re("dynamic_glb_shape_reduce_ctrl", 3126,
                            "bottom->dtype == FW_DTYPE_INT32 || bottom->dtype == FW_DTYPE_FP32"));
    // 1024 INT32 values make 4096 bytes of constant data, which must stay strictly below the size
    // of the unpack buffer.
    Net big = shape_result({constant(50, QK_DTYPE_INT32, {1024}, std::vector<int32_t>(1024, 1))},
                           50, {1024});
    expect_death(big, 255,
                 assert_re("dynamic_glb_shape_const_ctrl", "2132",
                           "arr_size * sizeof(char) < sizeof(unpack_buffer)", "none."));
    // Each order entry is an index into the input, so 99 would read far past the four elements;
    // the message names the entry and the volume.
    Net reorder = shape_result({constant(11, QK_DTYPE_INT32, {4}, {10, 20, 30, 40}),
                                {44, {shape_in(11, {4})}, {shape_out(50)},
                                 words({2, 99, 0, 0, 0, 0, 0, 0, 0})}},
                               50, {4});
    expect_death(reorder, 255,
                 assert_re("dynamic_glb_shape_reorder_layer_ctrl", "[0-9]+", "order[k] < volume",
                           "order[0]=99, volume=4"));
}

// Records and inputs that would send a controller outside a block.
TEST_F(DynamicTransfer, OutOfRangeRecordsAreRefused) {
    // func, expr and info are the parts of the expected assertion message: which controller stops,
    // on which condition, and with which values. Checking all three makes sure a case fails for
    // its own reason and not at some earlier check.
    struct refusal {
        const char *name;
        std::vector<Layer> layers;
        const char *func, *expr, *info;
    };
    // A valid one-dim constant whose first parameter byte, the number of dims, is raised from 1 to
    // 9, one more than a shape can hold.
    Layer nine_dims = constant(50, QK_DTYPE_INT32, {1}, {1});
    nine_dims.params[0] = 9;
    // Word 24 is the number of entries, and each of the record's arrays has room for 8.
    std::vector<int32_t> slice(31, 0);
    slice[24] = 9;
    // Set on a reshape record's count word, this bit makes the values name input dimensions,
    // unless a value carries the bit too. In the last case value 5 lacks it and so means dimension
    // 5 of a two-dim input.
    const uint32_t lit = 0x8000000u;
    const refusal cases[] = {
        {"expand past the dims",
         {constant(11, QK_DTYPE_INT32, {1}, {5}),
          {70, {shape_in(11, {1})}, {shape_out(50)}, words({2, 1})}},
         "dynamic_glb_shape_expand_ndims_layer_ctrl", "0 <= axis <= dims && dims + count <= 8",
         "axis=2, count=1, dims=1"},
        {"expand past 8 dims",
         {constant(11, QK_DTYPE_INT32, {1}, {5}),
          {70, {shape_in(11, {1})}, {shape_out(50)}, words({0, 8})}},
         "dynamic_glb_shape_expand_ndims_layer_ctrl", "0 <= axis <= dims && dims + count <= 8",
         "axis=0, count=8, dims=1"},
        {"constant of 9 dims", {nine_dims}, "dynamic_glb_shape_const_ctrl", "dims <= 8",
         "dims=9"},
        {"slice of 9 entries",
         {constant(11, QK_DTYPE_INT32, {1}, {5}),
          {41, {shape_in(11, {1})}, {shape_out(50)}, words(slice)}},
         "dynamic_glb_shape_slice_ctrl", "shape_size <= 8", "shape_size=9"},
        {"short true values",
         {constant(11, QK_DTYPE_INT32, {3}, {0, 1, 0}), constant(12, QK_DTYPE_INT32, {2}, {1, 2}),
          {101, {shape_in(11, {3}), shape_in(12, {2}), shape_in(11, {3})}, {shape_out(50)},
           words({0, 0, 0, 1})}},
         "dynamic_glb_shape_select_ctrl", "count <= shape volume", "count=3, volume=2"},
        {"operation without host data",
         {constant(11, QK_DTYPE_INT32, {1}, {}),
          {40, {shape_in(11, {1}), shape_in(11, {1})}, {shape_out(50)}, words({0})}},
         "dynamic_glb_shape_op_ctrl", "host_data != NULL", "the shape input has no host data"},
        {"reshape of 9 values",
         {{18, {neuron(1)}, {shape_out(50)}, words({9, 0, 0, 0, 0, 0, 0, 0, 0})}},
         "dynamic_glb_reshape_layer_ctrl", "count <= 8", "count=9: the record holds 8 values"},
        {"reshape naming no dimension",
         {{18, {neuron(1)}, {shape_out(50)},
           words({(int32_t)(2 | lit), 5, 1, 0, 0, 0, 0, 0, 0})}},
         "dynamic_glb_reshape_layer_ctrl", "value < input dims",
         "value 5 names no dimension of 2"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Net n = shape_result(c.layers, 50, {1});
        // The two reshape cases use this neuron, and its two dims are what the last message
        // reports.
        n.inputs = {{QK_DTYPE_INT32, {4, 6}}};
        expect_death(n, 255, assert_re(c.func, "[0-9]+", c.expr, c.info));
    }
}

// ---- reshape family ------------------------------------------------------------------------------

TEST_F(DynamicTransfer, ReshapeFamily) {
    struct reshape_case {
        const char *name;
        uint32_t type;
        std::vector<int32_t> in_shape;
        std::vector<int32_t> rec;
        uint64_t out_addr;  // 0: the network output
        std::vector<int32_t> record;  // dims, shape, elem_num
    };
    const uint32_t lit = 0x8000000u;
    // In the first row 0 keeps extent 2 and -1 becomes 12. In the second the flagged count makes 1
    // mean input dimension 1, which is 3, while the flagged 5 is a literal. In the third -1 is 5 /
    // 2 rounded up to 3. Axis -1 of expand adds the 1 after the last dim, squeeze with no axes
    // drops both 1s, and unsqueeze counts axes 0 and 2 in the result: {1, 3, 1}.
    const reshape_case cases[] = {
        {"same address", 18, {2, 3, 4}, {2, 0, -1, 0, 0, 0, 0, 0, 0}, kIn[0], {2, 2, 12, 0}},
        {"literal bit", 18, {1, 3, 5}, {(int32_t)(2 | lit), 1, (int32_t)(5 | lit), 0, 0, 0, 0, 0, 0},
         kIn[0], {2, 3, 5, 0}},
        {"rounded up", 18, {5}, {2, 2, -1, 0, 0, 0, 0, 0, 0}, 0, {2, 2, 3, 5}},
        {"expand last", 45, {3, 4}, {-1, 0}, 0, {3, 3, 4, 1, 0}},
        {"squeeze copies", 46, {1, 3, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {1, 3, 0}},
        {"unsqueeze", 144, {3}, {0, 2, 0, 0, 0, 0, 0, 0, 2}, 0, {3, 1, 3, 1, 0}},
    };
    std::vector<int32_t> x(24);
    for (int i = 0; i < 24; i++) x[i] = 100 + i;
    for (const reshape_case &c : cases) {
        SCOPED_TRACE(c.name);
        qk_test::put(kIn[0], x);
        qk_test::put(kOut[0], std::vector<int32_t>(25, -1));
        Net n;
        n.inputs = {{QK_DTYPE_INT32, c.in_shape}};
        n.outputs = {20};
        // Setting the address to kIn[0] makes the output an alias of the input; the other cases
        // keep the default output address and need a copy.
        if (c.out_addr) n.output_addrs = {c.out_addr};
        n.layers = {{c.type, {neuron(1)}, {net_out(20, QK_DTYPE_INT32)}, words(c.rec)}};
        post(n);
        EXPECT_EQ(shape_record(0), c.record);
        // The expected copy length comes from the input shape, not the output's: {5} becomes 2 by
        // 3, six places, but five elements are copied and the sixth place keeps its -1.
        int64_t count = 1;
        for (int32_t s : c.in_shape) count *= s;
        std::vector<int32_t> want(25, -1);
        if (!c.out_addr) std::copy(x.begin(), x.begin() + count, want.begin());
        EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 25), want);
        EXPECT_EQ(qk_test::read_back<int32_t>(kIn[0], 24), x);
    }
    // 37 bytes is one more than the nine-word records used above, so the size check must refuse it
    // before the record is used.
    Net bad;
    bad.inputs = {{QK_DTYPE_INT32, {2}}};
    bad.outputs = {20};
    bad.layers = {{18, {neuron(1)}, {net_out(20)}, std::vector<uint8_t>(37, 0)}};
    expect_death(bad, 255,
                 assert_re("dynamic_glb_reshape_layer_ctrl", "840",
                           "ctx->layer_param_size <= sizeof(reshape_spec_t)", "none."));
}

// Shape arithmetic on extents far past any real tensor: the entries wrap as
// 32-bit values do, and nothing is sized or filled by them.
TEST_F(DynamicTransfer, ExtremeExtentsInShapeArithmetic) {
    const int32_t M = INT32_MAX;
    // A split of the most negative extent into -1 by -1.
    qk_test::put(kOut[0], std::vector<int32_t>(2, -1));
    // The record holds three values' worth of split: -4 asks for it and -1, -1 are the parts.
    // Working out the first part means INT32_MIN / -1, which is 2^31 and does not fit in 32 bits;
    // it must wrap back to INT32_MIN instead of trapping.
    Net split;
    split.inputs = {{QK_DTYPE_INT32, {INT32_MIN}}};
    split.outputs = {20};
    split.layers = {
        {18, {neuron(1)}, {net_out(20, QK_DTYPE_INT32)}, words({3, -4, -1, -1, 0, 0, 0, 0, 0})}};
    post(split);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, INT32_MIN, -1, 0}));
    // An empty shape tensor reduced over extents whose product passes int64:
    // its description {0, 1, 1, 1} is all that comes out.
    const std::vector<int32_t> wide = {0, M, M, M};
    // Axes 1, 2 and 3 are reduced and kept as extent 1. The product of the three extents is about
    // 2^93, so a volume multiplied out without care overflows although the leading 0 makes the
    // tensor empty. Layer 38 then turns the result's shape into tensor 51, whose four entries can
    // be read as data.
    Net reduce = shape_result(
        {constant(11, QK_DTYPE_INT32, wide, {1}),
         {73, {shape_in(11, wide)}, {shape_out(50)},
          words({1, 2, 3, 0, 0, 0, 0, 0, 3, 1, 0, fbits(1.0f)})},
         {38, {neuron(50)}, {shape_out(51)}, {}}},
        51, {4});
    post(reduce);
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 4), (std::vector<int32_t>{0, 1, 1, 1}));
    // A constant fill whose shape tensor holds an extent 0 after extents whose
    // product passes int64 fills nothing and describes that shape.
    qk_test::put(kOut[0], std::vector<int32_t>(2, -1));
    // The extents come from the values of shape tensor 11. Seven factors of INT32_MAX precede the
    // 0, so a running product overflows long before the zero is reached.
    Net fill;
    fill.outputs = {20};
    fill.layers = {constant(11, QK_DTYPE_INT32, {8}, {M, M, M, M, M, M, M, 0}),
                   {61, {shape_in(11, {8})}, {net_out(20, QK_DTYPE_FP32)},
                    words({fbits(1.0f), QK_DTYPE_FP32})}};
    post(fill);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{8, M, M, M, M, M, M, M, 0, 0}));
    // Both words still hold -1, so an empty shape led to no write at all, while the record above
    // keeps all eight extents.
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 2), (std::vector<int32_t>{-1, -1}));
}

TEST_F(DynamicTransfer, QuantisedDivisionByAScalarShapeTensor) {
    std::vector<int32_t> x(24);
    // Spreads the dividends over both signs within -50 to 50, so rounding is checked on either
    // side of zero.
    for (int i = 0; i < 24; i++) x[i] = (i * 37) % 101 - 50;
    qk_test::put(kIn[0], x);
    Net n;
    n.inputs = {{QK_DTYPE_INT32, {2, 3, 4}}};
    n.outputs = {20};
    const quant_div_global_spec_t rec = {2, QK_DTYPE_INT32};
    std::vector<uint8_t> block(sizeof(rec));
    memcpy(block.data(), &rec, sizeof(rec));
    // A constant with no dims is a scalar holding one value, the divisor 7, which applies to all
    // 24 elements. The network output is declared FP32, but the layer's own record says INT32, and
    // the result is read back as integers.
    n.layers = {constant(11, QK_DTYPE_INT32, {}, {7}),
                {121, {neuron(1), shape_in(11, {})}, {net_out(20, QK_DTYPE_FP32)}, block}};
    post(n);
    const std::vector<int32_t> y = qk_test::read_back<int32_t>(kOut[0], 24);
    // The quotient is rounded to nearest, not truncated: 6 / 7 gives 1. Sevenths never fall
    // exactly on a half, so the rule for ties plays no part here.
    for (int i = 0; i < 24; i++) ASSERT_EQ(y[i], (int32_t)std::lround(x[i] / 7.0)) << i;
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{3, 2, 3, 4, 0}));
}

}  // namespace

}  // namespace host_dynamic_global_transfer_end_to_end_test
