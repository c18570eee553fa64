#ifndef QK_TESTS_DYNAMIC_LOCAL_GROUP_UTIL_H
#define QK_TESTS_DYNAMIC_LOCAL_GROUP_UTIL_H

// Local groups for the suites of the dynamic runtime: DMA-step records, a
// network of one local group built from its loads, layers and stores, and
// the two ways of running it (on the test thread through the compile entry,
// or as a request through the ring). Global memory is the node's own.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "dynamic_context.h"
#include "dynamic_tensor_gdma_control.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "nodechip_dynamic_fullnet.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "tpu_kernel.h"

namespace qk_test {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kGroupStream = kGlobal + 0x1000;
constexpr uint64_t kGroupShapeArea = kGlobal + 0x40000;
constexpr uint64_t kGroupNeuronBase = kGlobal + 0x400000;

// A DMA-step record of the given type holding the first bytes of rec.
template <typename T>
std::vector<uint8_t> gdma_step_of(uint32_t type, const T &rec, size_t bytes = sizeof(T)) {
    std::vector<uint8_t> b(bytes);
    memcpy(b.data(), &rec, bytes < sizeof(T) ? bytes : sizeof(T));
    return DynamicStreamWriter::gdma_step(type, b);
}

inline fw_gdma_ld_in_neuron_t load_in(uint32_t local_addr, uint16_t local_id, uint32_t src_id,
                                      uint32_t dtype, uint32_t pos = 0, uint32_t use = 1) {
    fw_gdma_ld_in_neuron_t r{};
    r.local_addr = local_addr;
    r.local_id = local_id;
    r.src_id_pos = pos << 16 | src_id;
    r.dtype = dtype;
    r.use_count = use;
    return r;
}

inline fw_gdma_st_out_neuron_t store_out(uint32_t local_addr, uint16_t local_id, uint32_t dtype,
                                         uint32_t chd = 0, uint32_t offset = 0,
                                         uint32_t dst_id = 0) {
    fw_gdma_st_out_neuron_t r{};
    r.local_addr = local_addr;
    r.local_id = local_id;
    r.ch_info = chd << 16 | offset;
    r.dst_id = dst_id;
    r.dtype = dtype;
    return r;
}

// A network tensor: id, address, data type, shape and element count.
struct NetTensor {
    uint32_t id;
    uint64_t addr;
    uint32_t dtype;
    std::vector<int32_t> shape;
    int32_t elem_num = 0;
};

// One timestep of a local group: layer records, then DMA-step records.
struct LocalTimestep {
    std::vector<DynamicStreamWriter::Staged> layers, steps;
};

// One local group: header (timesteps and counts are filled in), u32 or
// 16-byte inputs, and its timesteps.
struct LocalGroup {
    GroupHeader h{};
    std::vector<uint32_t> inputs;
    std::vector<WideInput> wide;
    std::vector<LocalTimestep> timesteps;
};

// Loads, layers and stores of one slice. Depth 1: three timesteps in that
// order, every record at stage 0. Depth 3: loads at stage 0, layers at 1,
// stores at 2, in timesteps of reverse stage order, so each buffer is read by
// the later stage before the earlier one refills it.
inline LocalGroup local_chain(const std::vector<std::vector<uint8_t>> &loads,
                              const std::vector<std::vector<uint8_t>> &layers,
                              const std::vector<std::vector<uint8_t>> &stores,
                              uint8_t depth = 1) {
    LocalGroup g;
    g.h.pipe_depth = depth;
    LocalTimestep ld, ly, st;
    const bool staged = depth == 3;
    for (const auto &r : loads) ld.steps.push_back({r, 0});
    for (const auto &r : layers) ly.layers.push_back({r, staged ? 1u : 0u});
    for (const auto &r : stores) st.steps.push_back({r, staged ? 2u : 0u});
    g.timesteps = staged ? std::vector<LocalTimestep>{st, ly, ld}
                         : std::vector<LocalTimestep>{ld, ly, st};
    return g;
}

inline std::vector<uint8_t> local_group_stream(const std::vector<NetTensor> &ins,
                                               const std::vector<NetTensor> &outs,
                                               LocalGroup g) {
    DynamicStreamWriter w;
    std::vector<uint32_t> in_ids, out_ids;
    for (const NetTensor &t : ins) in_ids.push_back(t.id);
    for (const NetTensor &t : outs) out_ids.push_back(t.id);
    w.ids(in_ids).ids(out_ids).group_count(1);
    g.h.timesteps = (uint16_t)g.timesteps.size();
    g.h.wide_inputs = !g.wide.empty();
    g.h.in_num = (uint8_t)(g.h.wide_inputs ? g.wide.size() : g.inputs.size());
    w.group_header(g.h);
    if (g.h.wide_inputs) w.wide_inputs(g.wide);
    else w.ids(g.inputs);
    for (const LocalTimestep &t : g.timesteps) w.timestep(t.layers, t.steps, g.h.pipe_depth);
    return w.bytes;
}

inline dynamic_io_tensor_t io_record_of(const NetTensor &t) {
    dynamic_io_tensor_t r{};
    r.addr = t.addr;
    r.dims = (int32_t)t.shape.size();
    for (int i = 0; i < 8; i++) r.shape[i] = i < r.dims ? t.shape[i] : 1;
    r.dtype = (int32_t)t.dtype;
    r.elem_num = t.elem_num;
    return r;
}

// Runs the group on the test thread and waits for the engines; the outputs
// come back with their final dims, shape and element count. Standard output
// goes to log unless log is null (death tests).
inline std::vector<dynamic_io_tensor_t> run_local_group(const std::vector<NetTensor> &ins,
                                                        const std::vector<NetTensor> &outs,
                                                        const LocalGroup &g,
                                                        std::string *log = nullptr) {
    const std::vector<uint8_t> bytes = local_group_stream(ins, outs, g);
    host_dma_copy_s2d_cmodel(kGroupStream, bytes.data(), bytes.size(), 0);
    std::vector<dynamic_io_tensor_t> in_rec, out_rec;
    for (const NetTensor &t : ins) in_rec.push_back(io_record_of(t));
    for (const NetTensor &t : outs) {
        dynamic_io_tensor_t r{};
        r.addr = t.addr;
        out_rec.push_back(r);
    }
    const uint64_t bounds[1] = {kGroupNeuronBase + 0x1000}, offsets[1] = {0};
    cmd_id_node ids{};
    tpu_initialize();
    if (log) testing::internal::CaptureStdout();
    nodechip_dynamic_fullnet_compile(get_global_memaddr(0) + (kGroupStream - kGlobal),
                                     kGroupNeuronBase, 1, bounds, offsets, 0,
                                     (int)in_rec.size(), in_rec.data(), (int)out_rec.size(),
                                     out_rec.data(), &ids, 0, 0);
    tpu_poll();
    if (log) *log = testing::internal::GetCapturedStdout();
    return out_rec;
}

// The same group as a dynamic-network request through the ring of an open
// node; returns the 40-byte shape records of the outputs.
inline std::vector<fw_dynamic_output_info_t> request_local_group(
    const std::vector<NetTensor> &ins, const std::vector<NetTensor> &outs, const LocalGroup &g) {
    const std::vector<uint8_t> stream = local_group_stream(ins, outs, g);
    host_dma_copy_s2d_cmodel(kGroupStream, stream.data(), stream.size(), 0);
    DynamicPayload p;
    p.stream_addr = kGroupStream;
    p.stream_words = (uint32_t)((stream.size() + 3) / 4);
    for (const NetTensor &t : ins)
        p.inputs.push_back({t.addr, (uint32_t)t.shape.size() | t.dtype << 16, t.shape, t.elem_num});
    for (const NetTensor &t : outs) p.outputs.push_back(t.addr);
    p.write_back = 1;
    p.shape_area = kGroupShapeArea;
    p.neuron_base = kGroupNeuronBase;
    p.apd_ctx_num = 1;
    p.bounds = {0x1000};
    p.offsets = {0};
    const std::vector<uint8_t> payload = p.bytes();
    testing::internal::CaptureStdout();
    const int32_t rc = request(QK_API_ID_DYNAMIC_FULLNET, payload.data(), (uint32_t)payload.size());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    std::vector<fw_dynamic_output_info_t> rec(outs.size());
    if (!rec.empty())
        host_dma_copy_d2s_cmodel(rec.data(), kGroupShapeArea, rec.size() * sizeof(rec[0]), 0);
    return rec;
}

inline std::vector<int32_t> shape_of(const dynamic_io_tensor_t &t) {
    return std::vector<int32_t>(t.shape, t.shape + (t.dims > 0 ? t.dims : 0));
}

}  // namespace qk_test

#endif
