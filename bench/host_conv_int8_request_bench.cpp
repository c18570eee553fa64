// The symmetric int8 convolution request (id 17) from the host's post to the
// poll's return: an INT8 (1, 64, 56, 56) input to 64 channels, 3 x 3, stride
// 1, pads 1, INT16 bias, a right shift of 4 and relu into UINT8. Reports
// multiply-accumulates per second (GMAC/s).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "nodechip_conv_quant_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int C = 64, H = 56, W = 56, OC = 64, K = 3;
constexpr double kMacs = (double)OC * H * W * C * K * K;

// Varied small bytes.
void fill(uint64_t addr, size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, addr, b.data(), b.size());
}

void BM_conv_int8_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const uint64_t x = kGlobal, w = kGlobal + (8ull << 20), b = kGlobal + (16ull << 20),
                   y = kGlobal + (24ull << 20);
    fill(x, (size_t)C * H * W);
    fill(w, (size_t)OC * K * K * 64);
    fill(b, (size_t)OC * 2);
    qk_api_conv_quant_sym_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.input_global_addr = x;
    rec.weight_global_addr = w;
    rec.bias_global_addr = b;
    rec.output_global_addr = y;
    rec.input_shape[0] = 1;
    rec.input_shape[1] = C;
    rec.input_shape[2] = H;
    rec.input_shape[3] = W;
    rec.groups = 1;
    rec.output_c = OC;
    rec.kernel[0] = rec.kernel[1] = K;
    rec.stride[0] = rec.stride[1] = 1;
    rec.dilation[0] = rec.dilation[1] = 1;
    rec.pad[0] = rec.pad[1] = rec.pad[2] = rec.pad[3] = 1;
    rec.has_bias = 1;
    rec.if_relu = 1;
    rec.rshift = 4;
    rec.input_dtype = QK_DTYPE_INT8;
    rec.weight_dtype = QK_DTYPE_INT8;
    rec.bias_dtype = QK_DTYPE_INT16;
    rec.output_dtype = QK_DTYPE_UINT8;
    // Warm up once: first-touch page faults are the machine's.
    qk_host_request(0, QK_API_ID_CONV_QUANT_SYM, &rec, sizeof(rec));
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_CONV_QUANT_SYM, &rec, sizeof(rec)));
    state.counters["GMAC/s"] =
        benchmark::Counter(kMacs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

}  // namespace

BENCHMARK(BM_conv_int8_request)->Unit(benchmark::kMillisecond)->UseRealTime();
