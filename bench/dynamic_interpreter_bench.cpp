// The dynamic-network interpreter on the request road (the message posted
// into the ring, api_poll until the firmware has answered), standard output
// to /dev/null.
//
//   "layer records per second": one local group of depth 3 over 1000 slices
//   with eight type-22 records in its timestep; counter records_per_s.
//   "empty dynamic request": the stream [input 7][outputs 7, 9][0 groups],
//   from the post to the return of the poll; counters median_us and p99_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_wait.h"

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr int kSlices = 1000;
constexpr int kRecords = 8;
constexpr uint32_t kDepth = 3;

uint32_t reg(uint32_t idx) { return cmodel_read_share_reg(idx, 0); }

void open_node() {
    cmodel_init(0, 16ull << 20);
    cmodel_nodechip_runtime_init(0);
    qk::wait_until([] { return reg(SHARE_REG_FW_STATUS) == FW_STATUS_READY; });
}

void post(uint32_t id, const std::vector<uint8_t> &payload) {
    std::vector<uint32_t> words((payload.size() + 3) / 4, 0);
    memcpy(words.data(), payload.data(), payload.size());
    const uint32_t wp = reg(SHARE_REG_MESSAGE_WP);
    cmodel_write_share_memory(wp, id, 0);
    cmodel_write_share_memory((wp + 1) & SHARE_MEM_MASK, (uint32_t)words.size(), 0);
    for (size_t k = 0; k < words.size(); k++)
        cmodel_write_share_memory((wp + 2 + (uint32_t)k) & SHARE_MEM_MASK, words[k], 0);
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP,
                           (wp + 2 + (uint32_t)words.size()) & SHARE_MEM_MASK, 0);
}

void close_node() {
    post(QK_API_ID_QUIT, {});
    qk::wait_until([] {
        return reg(SHARE_REG_MESSAGE_RP) == reg(SHARE_REG_MESSAGE_WP) &&
               cmodel_nodechip_runtime_ended(0);
    });
    cmodel_deinit(0);
}

// Standard output to /dev/null for the scope.
struct Quiet {
    int saved, devnull;
    Quiet() {
        fflush(stdout);
        saved = dup(1);
        devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(devnull);
    }
};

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
    open_node();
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
        Quiet quiet;
        for (auto _ : state) {
            post(QK_API_ID_DYNAMIC_FULLNET, payload);
            api_poll(0);
        }
    }
    close_node();
    // Every record runs once per slice.
    const double runs = (double)state.iterations() * kSlices * kRecords;
    state.counters["records_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerRecords)->Name("layer records per second")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EmptyRequest(benchmark::State &state) {
    open_node();
    DynamicStreamWriter w;
    w.ids({7}).ids({7, 9}).group_count(0);
    const std::vector<uint8_t> payload = place(w.bytes, {3, 5});
    std::vector<double> us;
    us.reserve(1 << 16);
    {
        Quiet quiet;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            post(QK_API_ID_DYNAMIC_FULLNET, payload);
            api_poll(0);
            const auto t1 = std::chrono::steady_clock::now();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    close_node();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_EmptyRequest)->Name("empty dynamic request")->Unit(benchmark::kMicrosecond);

}  // namespace
