// Global layers of a dynamic run, from the host's post of the dynamic-network
// request to the poll's return, standard output discarded:
//
//   "global layers per second": 1000 global groups, each a relu on an FP32
//   [1, 64, 1, 16] tensor feeding the next, the last writing the network
//   output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "host_request_bench.h"
#include "nodechip_relu_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMem = 64ull << 20;
// The stream has the room up to kShapeArea, 0x1F0000 bytes or about 2 KB for each of the 1000
// layers; a longer chain must still fit.
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x200000;
constexpr uint64_t kInput = G + 0x300000, kOutput = G + 0x310000;
constexpr uint64_t kNeuronBase = G + 0x400000;
constexpr uint32_t kLayers = 1000;

// Builds the command stream. Layer i reads tensor i and writes tensor i + 1, so the network input
// is id 1 and the network output id 1001.
std::vector<uint8_t> relu_chain() {
    DynamicStreamWriter w;
    w.ids({1}).ids({kLayers + 1}).group_count(kLayers);
    relu_spec_t spec = {0.0f};
    std::vector<uint8_t> params(sizeof(spec));
    memcpy(params.data(), &spec, sizeof(spec));
    for (uint32_t i = 1; i <= kLayers; i++) {
        const bool last = i == kLayers;
        GroupHeader h{};
        h.in_num = 1;
        // Must agree with the keys written below: a group declares one new tensor, except the
        // last, which writes none.
        h.new_num = last ? 0 : 1;
        w.group_header(h).ids({i});
        if (!last) w.keys({DynamicStreamWriter::key(i + 1, 1)});
        // Intermediate results alternate between two slots 0x10000 apart: layer 1 writes the
        // upper, layer 2 the lower. A layer therefore reads the slot its predecessor filled while
        // writing the other, and a 4096-byte tensor fits either. The last layer passes address 0
        // and flag 1 instead, its destination being the payload's output address.
        w.global_layer(6, {{.type = 0, .id = i, .dtype = QK_DTYPE_FP32, .shape = {1, 64, 1, 16}}},
                       {{.type = 0, .id = i + 1, .dtype = QK_DTYPE_FP32,
                         .addr = last ? 0 : kNeuronBase + (i % 2) * 0x10000,
                         .flag = (uint8_t)(last ? 1 : 0)}},
                       params);
    }
    return w.bytes;
}

void BM_dynamic_global_relu_chain(benchmark::State &state) {
    qk_host_open(0, kMem);
    const std::vector<uint8_t> stream = relu_chain();
    qk_host_s2d(0, kStream, stream.data(), stream.size());
    qk_bench::fill(kInput, 64 * 16, QK_DTYPE_FP32);
    DynamicPayload p = qk_test::one_region_payload(kShapeArea, kNeuronBase, G + kMem);
    p.stream_addr = kStream;
    // Rounds bytes up to whole 32-bit words: 10 bytes become 3 words.
    p.stream_words = (uint32_t)((stream.size() + 3) / 4);
    p.inputs = {qk_test::payload_input(kInput, QK_DTYPE_FP32, {1, 64, 1, 16})};
    p.outputs = {kOutput};
    const std::vector<uint8_t> b = p.bytes();
    // Counts kLayers items per request, so the rate is in layers and not in requests.
    qk_bench::run_request(state, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size(), kLayers,
                          "global layers per second");
}
BENCHMARK(BM_dynamic_global_relu_chain)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
