// A copy network of the dynamic runtime on the request road: one local group
// of depth 2 (load of the network input at stage 0, store to the network
// output at stage 1) over a 1 x 64 x 256 x 256 FP32 tensor (16 MiB), h-split
// into slices of 32 rows. Standard output goes to /dev/null while timing.
//
//   "copy bytes per second": output bytes per second of the request, from the
//   post to the return of the poll; counter copy_bytes_per_s, and
//   memcpy_ratio, the same bytes moved by memcpy in this program divided by
//   the request's time (how many times slower than a host copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "dynamic_request_bench.h"
#include "dynamic_tensor_gdma_control.h"

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kIn = G + 0x100000;
constexpr uint64_t kOut = G + 0x1200000;
constexpr int32_t C = 64, H = 256, W = 256;
constexpr size_t kBytes = (size_t)C * H * W * 4;

template <typename T>
std::vector<uint8_t> step(uint32_t type, const T &rec) {
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &rec, sizeof(T));
    return DynamicStreamWriter::gdma_step(type, b);
}

std::vector<uint8_t> copy_stream() {
    fw_gdma_ld_in_neuron_t ld{};
    ld.local_id = 9;
    ld.src_id_pos = 7;
    ld.use_count = 1;
    fw_gdma_st_out_neuron_t st{};
    st.local_id = 9;
    DynamicStreamWriter w;
    w.ids({7}).ids({9}).group_count(1);
    GroupHeader h{};
    h.timesteps = 2;
    h.n_slice = 1;
    h.in_num = 1;
    h.wide_inputs = true;
    h.pipe_depth = 2;
    w.group_header(h).wide_inputs({{.h_slice = 32, .tensor_id = 7, .h_window = 1,
                                    .h_stride = 1, .h_pad_down = 0, .h_pad_up = 0, .h_tail = 0}});
    // The store drains the local buffer before the load of the next slice.
    w.timestep({}, {{step(1, st), 1}, {step(0, ld), 0}}, 2).timestep({}, {}, 2);
    return w.bytes;
}

void BM_Copy(benchmark::State &state) {
    qk_bench::dyn_open_node(64ull << 20);
    const std::vector<uint8_t> stream = copy_stream();
    host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; i++) data[i] = (uint8_t)(i * 131 + 7);
    host_dma_copy_s2d_cmodel(kIn, data.data(), data.size(), 0);
    const std::vector<uint8_t> payload =
        qk_test::stream_payload(kStream, stream.size(), {kIn, 4u, {1, C, H, W}, 0}, kOut,
                                G + 0x3000000, 0x1000)
            .bytes();
    const double seconds = qk_bench::time_dynamic_requests(state, payload);
    std::vector<uint8_t> got(kBytes);
    host_dma_copy_d2s_cmodel(got.data(), kOut, got.size(), 0);
    if (got != data) state.SkipWithError("the output differs from the input");
    qk_bench::dyn_close_node();

    // The reference: the same bytes by memcpy, warmed up once.
    std::vector<uint8_t> dst(kBytes);
    memcpy(dst.data(), data.data(), kBytes);
    const int reps = 8;
    const auto r0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        memcpy(dst.data(), data.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    const double ref =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count() / reps;
    const double per_request = seconds / (double)state.iterations();
    const double bytes = (double)kBytes * (double)state.iterations();
    state.counters["copy_bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
    state.counters["memcpy_ratio"] = per_request / ref;
}
BENCHMARK(BM_Copy)->Name("copy bytes per second")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
