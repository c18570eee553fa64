// The int8 transposed convolutions inside a kernel registered by name, timed
// from the host's post to the poll's return. Reports multiply-accumulates per
// second (GMAC/s), counting those of the stride-1 convolution over the
// inserted input (output positions x input channels x kernel taps), for an
// INT8 (1, 64, 32, 32) input to 64 channels, kernel 4, stride 2, pads 1 (a
// 64 x 64 output):
//  - symmetric, INT16 bias, relu, UINT8 output;
//  - asymmetric, per-channel zero points and (pad, insert) pairs, INT32 bias.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_deconv_quant.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = kGlobal, kW = kGlobal + (4ull << 20), kBias = kGlobal + (8ull << 20);
constexpr uint64_t kKzp = kGlobal + (9ull << 20), kPairs = kGlobal + (10ull << 20);
constexpr uint64_t kOut = kGlobal + (16ull << 20);
constexpr int kC = 64, kH = 32, kK = 4, kS = 2, kP = 1;

struct call {
    int32_t asym;
};

void deconv_int8_bench_kernel(const void *raw) {
    call c;
    memcpy(&c, raw, sizeof(c));
    const int shape[4] = {1, kC, kH, kH}, k[2] = {kK, kK}, s[2] = {kS, kS}, d[2] = {1, 1};
    const int pad[4] = {kP, kP, kP, kP}, op[2] = {0, 0};
    tpu_initialize();
    if (c.asym)
        nodechip_deconv_quant_asym_parallel(kIn, kW, kBias, kKzp, kPairs, kOut, shape, 1, kC, k,
                                            s, d, pad, op, true, false, false, 0, 0, 0, DT_INT8,
                                            DT_INT8, DT_INT32, DT_INT8, false, 0);
    else
        nodechip_deconv_quant_sym_parallel(kIn, kW, kBias, kOut, shape, 1, kC, k, s, d, pad, op,
                                           true, true, 0, 4, DT_INT8, DT_INT8, DT_INT16, DT_UINT8);
    tpu_poll();
}

void put_bytes(uint64_t addr, size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)((i * 2654435761u + seed) >> 24) & 0x0f;
    qk_host_s2d(0, addr, v.data(), v.size());
}

void run_bench(benchmark::State &state, int asym) {
    qk_host_open(0, 64ull << 20);
    put_bytes(kIn, (size_t)kC * kH * kH, 1);
    put_bytes(kW, (size_t)kC * kC * kK * kK, 2);
    put_bytes(kBias, (size_t)kC * 4, 3);
    put_bytes(kKzp, kC, 4);
    put_bytes(kPairs, 2 * kC, 5);
    tpu_register_kernel_func("bench_deconv_int8", deconv_int8_bench_kernel);
    const call c = {asym};
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_deconv_int8", 18);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &c, sizeof(c));
    const double o = (double)(kH - 1) * kS + kK - 2 * kP;
    const double macs = o * o * kC * kC * kK * kK;
    qk_bench::run_request(state, QK_API_ZELK, p.data(), (uint32_t)p.size(), (int64_t)macs,
                          "MACs");
    state.counters["GMAC/s"] =
        benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_deconv_int8_sym(benchmark::State &state) { run_bench(state, 0); }
void BM_deconv_int8_asym_per_channel(benchmark::State &state) { run_bench(state, 1); }

}  // namespace

BENCHMARK(BM_deconv_int8_sym)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_deconv_int8_asym_per_channel)->Unit(benchmark::kMillisecond)->UseRealTime();
