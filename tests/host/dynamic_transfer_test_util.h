/*
 * Turns a short description of a dynamic network into the request that runs it, and reads back the
 * shape records the run leaves. A test lists its layers in a Net with the record helpers;
 * stream_of lays them out as a command stream, and payload_of gathers the input shapes and the
 * addresses. TransferRun::post joins the two: it writes the stream to global memory first and then
 * sends the payload that points to it. Tensor ids are the only link between layers, so a producer
 * and its consumers must name the same id.
 */
#ifndef QK_TESTS_DYNAMIC_TRANSFER_TEST_UTIL_H
#define QK_TESTS_DYNAMIC_TRANSFER_TEST_UTIL_H

// Dynamic networks of global groups, one layer each, posted through the
// ring: network inputs 1.., network outputs by id, and layers whose tensor
// records name table tensors (neurons and shape tensors) by id. The group
// inputs and the consumer counts of new tensors follow from the layers, so
// every tensor is released once its last consumer has run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace qk_test::transfer {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMemEnd = G + kMem;
// The areas are fixed offsets within the 16 MiB. The stream has 0x30000 bytes before it would run
// into the shape records, and each input or output slot is 1 MiB long. Data of a larger size needs
// other addresses.
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr uint64_t kIn[2] = {G + 0x200000, G + 0x300000};
constexpr uint64_t kOut[2] = {G + 0x600000, G + 0x700000};
constexpr uint64_t kCoeff = G + 0x800000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";

struct Layer {
    uint32_t type;
    std::vector<InputRecord> in;
    std::vector<OutputRecord> out;
    std::vector<uint8_t> params;
};

struct NetInput {
    int32_t dtype;
    std::vector<int32_t> shape;
};

// Inputs have no id of their own: inputs[i] is tensor i + 1, so layers must not reuse those ids
// for new tensors.
struct Net {
    std::vector<NetInput> inputs;
    std::vector<uint32_t> outputs;
    std::vector<uint64_t> output_addrs;  // default kOut[k]
    std::vector<Layer> layers;
};

inline InputRecord neuron(uint32_t id) { return {.type = 0, .id = id, .dtype = 0, .shape = {}}; }
inline InputRecord shape_in(uint32_t id, std::vector<int32_t> shape,
                            int32_t dtype = QK_DTYPE_INT32) {
    return {.type = 2, .id = id, .dtype = (uint32_t)dtype, .shape = std::move(shape)};
}
// Type 1 is passed over by table_inputs, so the id 900 never enters a group's inputs or a consumer
// count, and several coefficients may share it.
inline InputRecord coeff(uint64_t addr, std::vector<int32_t> shape, int32_t dtype) {
    return {.type = 1, .id = 900, .dtype = (uint32_t)dtype, .shape = std::move(shape),
            .addr = addr};
}
inline OutputRecord shape_out(uint32_t id, int32_t dtype = QK_DTYPE_INT32) {
    return {.type = 2, .id = id, .dtype = (uint32_t)dtype};
}
inline OutputRecord neuron_out(uint32_t id, uint64_t addr, int32_t dtype = QK_DTYPE_INT32) {
    return {.type = 0, .id = id, .dtype = (uint32_t)dtype, .addr = addr, .flag = 0};
}
// Flag 1 keeps the id out of the group's new tensors in stream_of. The record has no address
// because payload_of supplies it.
inline OutputRecord net_out(uint32_t id, int32_t dtype = QK_DTYPE_INT32) {
    return {.type = 0, .id = id, .dtype = (uint32_t)dtype, .flag = 1};
}

inline std::vector<uint8_t> words(const std::vector<int32_t> &w) {
    std::vector<uint8_t> b(w.size() * 4);
    if (!w.empty()) memcpy(b.data(), w.data(), b.size());
    return b;
}

// A constant shape tensor: its 40-byte head, the byte count (all the values
// unless given) and the bytes.
inline Layer constant(uint32_t id, int32_t dtype, std::vector<int32_t> shape,
                      std::vector<int32_t> values, int32_t byte_count = -1) {
    // Word 0 is the number of dims, words 1 to 8 the extents and word 9 the type, so a shape may
    // have at most eight entries. For shape {2} and values {5, 6} the parameters are 40 + 4 + 8 =
    // 52 bytes.
    std::vector<int32_t> head(10, 0);
    head[0] = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size(); i++) head[1 + i] = shape[i];
    head[9] = dtype;
    // Only a negative count means "all the values"; 0 is written as a real count of 0. A count
    // above the bytes given is written as it is, while the copy below stops at the values' end.
    const int32_t b = byte_count < 0 ? (int32_t)values.size() * 4 : byte_count;
    head.push_back(b);
    std::vector<uint8_t> p = words(head);
    const std::vector<uint8_t> v = words(values);
    p.insert(p.end(), v.begin(), v.begin() + std::min<size_t>(v.size(), (size_t)b));
    return {39, {}, {shape_out(id, dtype)}, p};
}

// The layers, then a host-to-device layer writing shape tensor id (of the
// shape) to network output 20.
inline Net shape_result(std::vector<Layer> layers, uint32_t id, std::vector<int32_t> shape,
                        int32_t dtype = QK_DTYPE_INT32) {
    Net n;
    n.outputs = {20};
    n.layers = std::move(layers);
    n.layers.push_back({77, {shape_in(id, std::move(shape), dtype)}, {net_out(20, dtype)},
                        words({0})});
    return n;
}

inline std::vector<uint8_t> stream_of(const Net &n) {
    std::vector<uint32_t> in_ids;
    for (size_t i = 0; i < n.inputs.size(); i++) in_ids.push_back((uint32_t)i + 1);
    // Each id is listed once, in order of first use, so a layer that reads the same tensor twice
    // counts as one consumer.
    auto table_inputs = [](const Layer &l) {
        std::vector<uint32_t> ids;
        for (const InputRecord &r : l.in)
            if ((r.type == 0 || r.type == 2) &&
                std::find(ids.begin(), ids.end(), r.id) == ids.end())
                ids.push_back(r.id);
        return ids;
    };
    DynamicStreamWriter w;
    w.ids(in_ids).ids(n.outputs).group_count((uint32_t)n.layers.size());
    for (size_t i = 0; i < n.layers.size(); i++) {
        const Layer &l = n.layers[i];
        const std::vector<uint32_t> gin = table_inputs(l);
        std::vector<uint32_t> keys;
        for (const OutputRecord &o : l.out) {
            if (o.type == 0 && o.flag) continue;
            // Only later layers count as consumers. With layers A, B, C where B and C read A's
            // output, the key carries 2; an output nobody reads carries 0.
            uint32_t uses = 0;
            for (size_t j = i + 1; j < n.layers.size(); j++) {
                const std::vector<uint32_t> later = table_inputs(n.layers[j]);
                uses += (uint32_t)std::count(later.begin(), later.end(), o.id);
            }
            keys.push_back(DynamicStreamWriter::key(o.id, uses));
        }
        GroupHeader h{};
        // The counts are narrowed to eight bits, so a group can have at most 255 inputs and 255
        // new tensors. They must match the ids and keys written right after the header.
        h.in_num = (uint8_t)gin.size();
        h.new_num = (uint8_t)keys.size();
        w.group_header(h).ids(gin).keys(keys);
        w.global_layer(l.type, l.in, l.out, l.params);
    }
    return w.bytes;
}

// There are two default input and two default output addresses: a Net may have at most two inputs,
// and a third output needs an entry in output_addrs. An input's type sits above bit 16 of the word
// that holds its number of dims.
inline DynamicPayload payload_of(const Net &n) {
    DynamicPayload p;
    for (size_t i = 0; i < n.inputs.size(); i++)
        p.inputs.push_back({kIn[i],
                            (uint32_t)n.inputs[i].shape.size() | (uint32_t)n.inputs[i].dtype << 16,
                            n.inputs[i].shape, 0});
    for (size_t k = 0; k < n.outputs.size(); k++)
        p.outputs.push_back(k < n.output_addrs.size() ? n.output_addrs[k] : kOut[k]);
    p.write_back = 1;
    p.shape_area = kShapeArea;
    p.neuron_base = kNeuronBase;
    p.apd_ctx_num = 1;
    p.bounds = {kMemEnd};
    p.offsets = {0};
    return p;
}

inline std::string assert_re(const std::string &func, const std::string &line,
                             const std::string &expr, const std::string &info) {
    return qk_test::assert_re(kPath, func, line, expr, info).substr(1);
}

inline std::string request_re(const std::string &func, int line, const std::string &expr) {
    return qk_test::request_re(kPath, func, std::to_string(line), expr).substr(1);
}

class TransferRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Turns the assert switch on again in case a test ended early with it off.
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    void post(const Net &n) {
        const std::vector<uint8_t> s = stream_of(n);
        put(kStream, s);
        DynamicPayload p = payload_of(n);
        p.stream_addr = kStream;
        // The length is in words, rounded up: 5 bytes make 2 words.
        p.stream_words = (uint32_t)((s.size() + 3) / 4);
        const std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    // The run, in a child that must die with the status and message.
    void expect_death(const Net &n, int status, const std::string &re) {
        EXPECT_EXIT(QK_DEATH(post(n)), testing::ExitedWithCode(status), re);
    }

    // Output k's shape record: dims, the dims entries, elem_num.
    std::vector<int32_t> shape_record(int k) {
        const std::vector<int32_t> r = read_back<int32_t>(kShapeArea + 40ull * k, 10);
        // Clamping to 0..8 keeps the copy inside the ten words whatever the run left there. A
        // record of one extent 3 and elem_num 0 comes back as {1, 3, 0}.
        const int dims = r[0] < 0 ? 0 : (r[0] > 8 ? 8 : r[0]);
        std::vector<int32_t> out(r.begin(), r.begin() + 1 + dims);
        out.push_back(r[9]);
        return out;
    }
};

}  // namespace qk_test::transfer

#endif
