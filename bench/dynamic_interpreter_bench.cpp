// The dynamic-network interpreter on the request road (the message posted
// into the ring, api_poll until the firmware has answered), standard output
// to /dev/null.
//
//   "layer records per second": one local group of depth 3 over 1000 slices
//   with eight type-22 records in its timestep; counter records_per_s.
//   "empty dynamic request": the stream [input 7][outputs 7, 9][0 groups],
//   from the post to the return of the poll; counters median_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "dynamic_request_bench.h"

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_bench::DynQuiet;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr int kSlices = 1000;
constexpr int kRecords = 8;
constexpr uint32_t kDepth = 3;

// Places the stream and returns the request payload for it: one input 7,
// outputs 7 and 9, write-back on.
std::vector<uint8_t> place(const std::vector<uint8_t> &stream, std::vector<int32_t> shape) {
    host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
    DynamicPayload p;
    p.stream_addr = kStream;
    p.stream_words = (uint32_t)((stream.size() + 3) / 4);
    p.inputs = {{G + 0x80000, (uint32_t)shape.size(), shape, 0}};
    p.outputs = {G + 0x90000, G + 0xA0000};
    p.write_back = 1;
    p.shape_area = G + 0x40000;
    p.neuron_base = G + 0x100000;
    p.apd_ctx_num = 1;
    p.bounds = {0x100000};
    p.offsets = {0};
    return p.bytes();
}

void BM_LayerRecords(benchmark::State &state) {
    qk_bench::dyn_open_node();
    DynamicStreamWriter w;
    w.ids({7}).ids({7, 9}).group_count(1);
    GroupHeader h{};
    h.timesteps = 2;
    h.n_slice = 1;
    h.in_num = 1;
    h.pipe_depth = kDepth;
    w.group_header(h).ids({7});
    std::vector<DynamicStreamWriter::Staged> layers;
    for (int j = 0; j < kRecords; j++)
        layers.push_back({DynamicStreamWriter::local_layer(22), (uint32_t)(j % kDepth)});
    w.timestep(layers, {}, kDepth).timestep({}, {}, kDepth);
    const std::vector<uint8_t> payload = place(w.bytes, {kSlices, 4});
    {
        DynQuiet quiet;
        for (auto _ : state) {
            qk_bench::dyn_post(QK_API_ID_DYNAMIC_FULLNET, payload);
            api_poll(0);
        }
    }
    qk_bench::dyn_close_node();
    // Every record runs once per slice.
    const double runs = (double)state.iterations() * kSlices * kRecords;
    state.counters["records_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerRecords)->Name("layer records per second")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EmptyRequest(benchmark::State &state) {
    qk_bench::dyn_open_node();
    DynamicStreamWriter w;
    w.ids({7}).ids({7, 9}).group_count(0);
    const std::vector<uint8_t> payload = place(w.bytes, {3, 5});
    std::vector<double> us;
    us.reserve(1 << 16);
    {
        DynQuiet quiet;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            qk_bench::dyn_post(QK_API_ID_DYNAMIC_FULLNET, payload);
            api_poll(0);
            const auto t1 = std::chrono::steady_clock::now();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    qk_bench::dyn_close_node();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_EmptyRequest)->Name("empty dynamic request")->Unit(benchmark::kMicrosecond);

}  // namespace
