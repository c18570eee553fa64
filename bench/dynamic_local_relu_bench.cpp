// A local group of the dynamic runtime on the request road: load of the
// network input at stage 0, relu at stage 1, store to the network output at
// stage 2 (pipeline depth 3) over a 1 x 64 x 128 x 128 FP32 tensor, h-split
// into slices of 16 rows. Standard output goes to /dev/null while timing.
//
//   "elements per second": output elements per second of the request, from
//   the post to the return of the poll; counter elements_per_s, and
//   loop_ratio, the request's time divided by that of a plain relu loop over
//   the same data in this program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "dynamic_request_bench.h"
#include "dynamic_tensor_gdma_control.h"
#include "nodechip_relu_parallel.h"

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::LocalInput;
using qk_test::LocalOutput;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kIn = G + 0x100000;
constexpr uint64_t kOut = G + 0x1200000;
constexpr int32_t C = 64, H = 128, W = 128;
constexpr size_t kCount = (size_t)C * H * W;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x8000;

template <typename T>
std::vector<uint8_t> bytes_of(const T &rec) {
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &rec, sizeof(T));
    return b;
}

std::vector<uint8_t> relu_stream() {
    fw_gdma_ld_in_neuron_t ld{};
    ld.local_addr = kLocalIn;
    ld.local_id = 7;
    ld.src_id_pos = 7;
    ld.use_count = 1;
    fw_gdma_st_out_neuron_t st{};
    st.local_addr = kLocalOut;
    st.local_id = 9;
    const std::vector<uint8_t> relu = DynamicStreamWriter::local_layer(
        6, {LocalInput{0, 7, kLocalIn, 0, {}, -1}}, {LocalOutput{0, 9, kLocalOut, 0, 1}},
        bytes_of(relu_spec_t{0.0f}));
    DynamicStreamWriter w;
    w.ids({7}).ids({9}).group_count(1);
    GroupHeader h{};
    h.timesteps = 3;
    h.n_slice = 1;
    h.in_num = 1;
    h.wide_inputs = true;
    h.pipe_depth = 3;
    w.group_header(h).wide_inputs({{.h_slice = 16, .tensor_id = 7, .h_window = 1,
                                    .h_stride = 1, .h_pad_down = 0, .h_pad_up = 0, .h_tail = 0}});
    // Reverse stage order: each buffer is read before it is refilled.
    w.timestep({}, {{DynamicStreamWriter::gdma_step(1, bytes_of(st)), 2}}, 3);
    w.timestep({{relu, 1}}, {}, 3);
    w.timestep({}, {{DynamicStreamWriter::gdma_step(0, bytes_of(ld)), 0}}, 3);
    return w.bytes;
}

void BM_LocalRelu(benchmark::State &state) {
    qk_bench::dyn_open_node(64ull << 20);
    const std::vector<uint8_t> stream = relu_stream();
    host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
    std::vector<float> data(kCount);
    for (size_t i = 0; i < kCount; i++) data[i] = (float)((int)(i * 37 % 101) - 50) / 4.0f;
    host_dma_copy_s2d_cmodel(kIn, data.data(), data.size() * 4, 0);
    const std::vector<uint8_t> payload =
        qk_test::stream_payload(kStream, stream.size(), {kIn, 4u, {1, C, H, W}, 0}, kOut,
                                G + 0x3000000, 0x1000)
            .bytes();
    const double seconds = qk_bench::time_dynamic_requests(state, payload);
    std::vector<float> got(kCount);
    host_dma_copy_d2s_cmodel(got.data(), kOut, got.size() * 4, 0);
    std::vector<float> want(kCount);
    for (size_t i = 0; i < kCount; i++) want[i] = std::max(data[i], 0.0f);
    if (got != want) state.SkipWithError("the output differs from max(x, 0)");
    qk_bench::dyn_close_node();

    // The reference: a plain relu loop over the same data, warmed up once.
    const int reps = 8;
    const auto r0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; r++) {
        for (size_t i = 0; i < kCount; i++) want[i] = std::max(data[i], 0.0f);
        benchmark::DoNotOptimize(want.data());
    }
    const double ref =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count() / reps;
    const double per_request = seconds / (double)state.iterations();
    const double elements = (double)kCount * (double)state.iterations();
    state.counters["elements_per_s"] =
        benchmark::Counter(elements, benchmark::Counter::kIsRate);
    state.counters["loop_ratio"] = per_request / ref;
}
BENCHMARK(BM_LocalRelu)
    ->Name("elements per second")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
