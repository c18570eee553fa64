// GRU steps per second through a kernel registered by name that calls the
// dynamic entry: FP32, B 16, I 256, H 256 (the merged form), one layer, T 32.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_gru.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Times a whole GRU sequence as one host request. BM_gru lays the tensors out at fixed offsets in
// global memory, then packs a kernel name and a parameter record into one message and posts it
// repeatedly. gru_kernel takes the record back out and runs the layer between tpu_initialize and
// tpu_poll. The tensor addresses travel in the record, so the kernel holds no layout of its own.
// Registration and the fills must precede the first post.
constexpr int B = 16, I = 256, H = 256, T = 32;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

void gru_kernel(const void *raw) {
    dyn_glu_global_spec_t rec;
    // Copied into a typed local because raw is only a byte pointer, with no alignment promised.
    memcpy(&rec, raw, sizeof(rec));
    tpu_initialize();
    api_gru_global(nullptr, nullptr, &rec);
    tpu_poll();
}

void BM_gru(benchmark::State &state) {
    qk_host_open(0, 64ull << 20);
    tpu_register_kernel_func("bench_gru", gru_kernel);
    dyn_glu_global_spec_t rec = {};
    rec.has_bias = 1;
    rec.output_y = rec.output_yh = 1;
    rec.seq_len = T;
    rec.batch_size = B;
    rec.input_size = I;
    rec.hidden_size = H;
    rec.num_layers = 1;
    rec.x_global_addr = G;
    rec.h0_global_addr = G + 0x100000;
    rec.weight_global_addr = G + 0x200000;
    rec.bias_global_addr = G + 0x800000;
    rec.y_global_addr = G + 0x900000;
    rec.yh_global_addr = G + 0xa00000;
    rec.buffer_global_addr = G + 0xb00000;
    qk_bench::fill(rec.x_global_addr, (size_t)T * B * I, QK_DTYPE_FP32);
    qk_bench::fill(rec.h0_global_addr, (size_t)B * H, QK_DTYPE_FP32);
    // 3 x (256 + 256) x 256 = 393216 floats, 1.5 MiB, so the weights end at G + 0x380000, below
    // the bias.
    qk_bench::fill(rec.weight_global_addr, (size_t)3 * (I + H) * H, QK_DTYPE_FP32);
    qk_bench::fill(rec.bias_global_addr, (size_t)6 * H, QK_DTYPE_FP32);
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET + sizeof(rec), 0);
    // Ten bytes are the nine letters and the terminator.
    memcpy(msg.data(), "bench_gru", 10);
    memcpy(msg.data() + QK_API_ZELK_ARGS_OFFSET, &rec, sizeof(rec));
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    }
    state.counters["GRU steps per second"] =
        benchmark::Counter(T, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

}  // namespace

BENCHMARK(BM_gru)->Unit(benchmark::kMillisecond)->UseRealTime();
