// LSTM steps per second through a kernel registered by name that calls the
// dynamic entry: B 16, I 256, H 256, one layer, T 32, in FP32 and FP16.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_lstm.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Times a whole LSTM sequence as one host request, once per element type. Addresses reach the
// layer by two routes: lstm_kernel builds the tensor specs from the constants below, while the
// bias and buffer addresses come in the posted parameter record. BM_lstm fills the same constants'
// regions, so both functions must keep agreeing on the layout. The kernel must be registered and
// the inputs filled before the first post.
constexpr int B = 16, I = 256, H = 256, T = 32;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kX = G, kH0 = G + 0x100000, kC0 = G + 0x200000, kW = G + 0x300000,
                   kBias = G + 0x800000, kY = G + 0x900000, kYH = G + 0xa00000,
                   kYC = G + 0xb00000, kBuf = G + 0xc00000;

// The message's argument block: written by BM_lstm and read back by lstm_kernel with the same size
// and layout.
struct args {
    pytorch_lstm_param_t param;
};

void lstm_kernel(const void *raw) {
    args a;
    memcpy(&a, raw, sizeof(a));
    tensor_spec_t in[4] = {}, out[3] = {};
    // The order is fixed by position: input, initial hidden state, initial cell state, weights.
    const uint64_t ins[4] = {kX, kH0, kC0, kW};
    for (int i = 0; i < 4; i++) {
        in[i].addr = ins[i];
        in[i].dtype = a.param.dtype;
        in[i].dims = 3;
    }
    // Only the last dimension is filled in here; sequence length and batch size travel in the
    // parameter record.
    in[0].shape[2] = I;
    in[1].shape[2] = in[2].shape[2] = H;
    out[0].addr = kY;
    out[1].addr = kYH;
    out[2].addr = kYC;
    tpu_initialize();
    api_pytorch_lstm_global(in, out, &a.param);
    tpu_poll();
}

void BM_lstm(benchmark::State &state, qk_data_type_t dtype) {
    qk_host_open(0, 64ull << 20);
    tpu_register_kernel_func("bench_lstm", lstm_kernel);
    qk_bench::fill(kX, (size_t)T * B * I, dtype);
    qk_bench::fill(kH0, (size_t)B * H, dtype);
    qk_bench::fill(kC0, (size_t)B * H, dtype);
    // 4 x 512 x 256 = 524288 elements: 2 MiB in FP32, ending at G + 0x500000, and half that in
    // FP16, so one layout serves both types.
    qk_bench::fill(kW, (size_t)(I + H) * 4 * H, dtype);
    qk_bench::fill(kBias, (size_t)8 * H, dtype);
    args a = {};
    a.param.bias_global_addr = kBias;
    a.param.buffer_global_addr = kBuf;
    a.param.has_bias = 1;
    a.param.output_y = a.param.output_yh = a.param.output_yc = 1;
    a.param.seq_len = T;
    a.param.batch_size = B;
    a.param.num_layers = 1;
    a.param.dtype = dtype;
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET + sizeof(a), 0);
    memcpy(msg.data(), "bench_lstm", 11);
    memcpy(msg.data() + QK_API_ZELK_ARGS_OFFSET, &a, sizeof(a));
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    }
    // One iteration runs all T steps, so the rate is 32 x iterations over wall time.
    state.counters["LSTM steps per second"] =
        benchmark::Counter(T, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_lstm, fp32, QK_DTYPE_FP32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_lstm, fp16, QK_DTYPE_FP16)->Unit(benchmark::kMillisecond)->UseRealTime();
