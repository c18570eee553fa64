// The plug-in layer of a dynamic run's global groups, end to end: a test
// plug-in installed with set_tpu_entry records what the firmware hands it
// (parameters, pass-through words, tensor descriptors) and hands back output
// descriptors, including host data of a shape output that the table takes
// over and releases.
// labels: memory
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/dynamic_transfer_test_util.h"
#include "tpu_plugin.h"

namespace host_dynamic_plugin_layer_end_to_end_test {

namespace {

using namespace qk_test::transfer;

struct Seen {
    int calls = 0;
    uint32_t id = 0, size = 0;
    std::vector<uint8_t> param;
    bool param_valid = false;
    std::vector<tpu_plugin_tensor_t> ins, outs_on_entry;
    std::vector<std::vector<int32_t>> in_host;  // each input's host data, by its shape
    uint64_t word = 0;
    int32_t word2 = 0;
};
Seen g_seen;
int g_result = 0;

int test_shape(uint32_t id, const void *param, uint32_t size, tpu_plugin_tensor_t *ins,
               int32_t in_num, tpu_plugin_tensor_t *outs, int32_t out_num) {
    g_seen.calls++;
    g_seen.id = id;
    g_seen.size = size;
    g_seen.param_valid = param != nullptr;
    g_seen.param.assign((const uint8_t *)param, (const uint8_t *)param + size);
    g_seen.ins.assign(ins, ins + in_num);
    g_seen.outs_on_entry.assign(outs, outs + out_num);
    g_seen.in_host.clear();
    for (int i = 0; i < in_num; i++) {
        std::vector<int32_t> v;
        if (ins[i].host_data) v.assign((const int32_t *)ins[i].host_data,
                                       (const int32_t *)ins[i].host_data + ins[i].shape[0]);
        g_seen.in_host.push_back(v);
    }
    // Output 0: a shape tensor [3] holding 9, 8, 7; output 1: a [2,2] tensor.
    if (out_num > 0) {
        int32_t *data = (int32_t *)malloc(12);
        data[0] = 9, data[1] = 8, data[2] = 7;
        outs[0].dims = 1;
        outs[0].shape[0] = 3;
        outs[0].dtype = QK_DTYPE_INT32;
        outs[0].host_data = data;
        outs[0].elem_num = 3;
    }
    if (out_num > 1) {
        outs[1].dims = 2;
        outs[1].shape[0] = 2;
        outs[1].shape[1] = 2;
        outs[1].dtype = QK_DTYPE_FP32;
    }
    return 0;
}

int test_global(uint32_t, const void *, uint32_t, tpu_plugin_tensor_t *, int32_t,
                uint64_t word, int32_t word2, tpu_plugin_tensor_t *, int32_t) {
    g_seen.word = word;
    g_seen.word2 = word2;
    return g_result;
}

// The 24-byte head and the parameters.
std::vector<uint8_t> plugin_block(uint32_t id, std::vector<uint8_t> param, uint64_t word,
                                  int32_t word2) {
    qk_test::DynamicStreamWriter w;
    w.u32(id).u32((uint32_t)param.size()).u64(word).i32(word2).u32(0xDEADBEEFu);
    w.raw(param.data(), param.size());
    return w.bytes;
}

class DynamicPlugin : public TransferRun {
protected:
    void SetUp() override {
        TransferRun::SetUp();
        g_seen = Seen{};
        g_result = 0;
        set_tpu_entry(test_shape, test_global, nullptr);
    }
    void TearDown() override {
        set_tpu_entry(nullptr, nullptr, nullptr);
        TransferRun::TearDown();
    }

    // Network input X (FP32 [2,3]) and shape tensor 11 ([2] holding 5, 6)
    // into the plug-in; its shape output 30 goes to network output 20 through
    // a host-to-device layer, its second output is network output 21.
    Net two_outputs(std::vector<uint8_t> params) {
        Net n;
        n.inputs = {{QK_DTYPE_FP32, {2, 3}}};
        n.outputs = {20, 21};
        n.layers = {constant(11, QK_DTYPE_INT32, {2}, {5, 6}),
                    {118, {neuron(1), shape_in(11, {2})}, {shape_out(30), net_out(21)}, params},
                    {77, {shape_in(30, {3})}, {net_out(20)}, words({0})}};
        return n;
    }
};

TEST_F(DynamicPlugin, DescriptorsInAndOut) {
    qk_test::put(kOut[0], std::vector<int32_t>(4, -1));
    post(two_outputs(plugin_block(77, {1, 2, 3}, 0x1122334455667788ull, -5)));
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.id, 77u);
    EXPECT_EQ(g_seen.param, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(g_seen.word, 0x1122334455667788ull);
    EXPECT_EQ(g_seen.word2, -5);

    ASSERT_EQ(g_seen.ins.size(), 2u);
    tpu_plugin_tensor_t want[2];
    memset(want, 0, sizeof(want));
    want[0].addr = kIn[0];
    want[0].dims = 2;
    want[0].shape[0] = want[0].slice_shape[0] = 2;
    want[0].shape[1] = want[0].slice_shape[1] = 3;
    want[0].type = 0;
    want[0].dtype = QK_DTYPE_FP32;
    want[1].dims = 1;
    want[1].shape[0] = want[1].slice_shape[0] = 2;
    want[1].host_data = g_seen.ins[1].host_data;
    want[1].type = 2;
    want[1].dtype = QK_DTYPE_INT32;
    EXPECT_NE(want[1].host_data, nullptr);
    EXPECT_EQ(memcmp(&g_seen.ins[0], &want[0], sizeof(want[0])), 0);
    EXPECT_EQ(memcmp(&g_seen.ins[1], &want[1], sizeof(want[1])), 0);
    EXPECT_EQ(g_seen.in_host[1], (std::vector<int32_t>{5, 6}));

    // Outputs carry only their address on entry.
    ASSERT_EQ(g_seen.outs_on_entry.size(), 2u);
    tpu_plugin_tensor_t out_want[2];
    memset(out_want, 0, sizeof(out_want));
    out_want[1].addr = kOut[1];
    EXPECT_EQ(memcmp(&g_seen.outs_on_entry[0], &out_want[0], sizeof(out_want[0])), 0);
    EXPECT_EQ(memcmp(&g_seen.outs_on_entry[1], &out_want[1], sizeof(out_want[1])), 0);

    // Both outputs reach the table; the shape output's host data is read on.
    EXPECT_EQ(qk_test::read_back<int32_t>(kOut[0], 4), (std::vector<int32_t>{9, 8, 7, -1}));
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{1, 3, 0}));
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 2, 2, 0}));
}

TEST_F(DynamicPlugin, ReturnedHostDataIsReleasedWithItsTensor) {
    qk_test::expect_no_leaks_in("DynamicPlugin.DescriptorsInAndOut");
}

// No parameters: the entries see an empty block, and the stream moves on by
// the head alone (the next group reads its marker).
TEST_F(DynamicPlugin, EmptyParameters) {
    post(two_outputs(plugin_block(5, {}, 0, 0)));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.size, 0u);
    EXPECT_TRUE(g_seen.param_valid);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{1, 3, 0}));
}

TEST_F(DynamicPlugin, MissingEntriesAndFailureStop) {
    const Net n = two_outputs(plugin_block(5, {}, 0, 0));
    set_tpu_entry(nullptr, nullptr, nullptr);
    expect_death(n, 255,
                 assert_re("dynamic_glb_tpu_layer_ctrl", "444", "g_tpu_shape_entry", "none."));
    set_tpu_entry(test_shape, nullptr, nullptr);
    expect_death(n, 255,
                 assert_re("dynamic_glb_tpu_layer_ctrl", "445", "g_tpu_global_entry", "none."));
    set_tpu_entry(test_shape, test_global, nullptr);
    g_result = -1;
    expect_death(n, 255, assert_re("dynamic_glb_tpu_layer_ctrl", "490", "0", "none."));
}

TEST(DynamicPluginEntries, SetTpuEntryInstallsAllThree) {
    set_tpu_entry(nullptr, nullptr, nullptr);
    EXPECT_EQ(g_tpu_shape_entry, nullptr);
    set_tpu_entry(test_shape, test_global, nullptr);
    EXPECT_EQ(g_tpu_shape_entry, test_shape);
    EXPECT_EQ(g_tpu_global_entry, test_global);
    EXPECT_EQ(g_tpu_local_entry, nullptr);
    set_tpu_entry(nullptr, nullptr, nullptr);
}

}  // namespace

}  // namespace host_dynamic_plugin_layer_end_to_end_test
