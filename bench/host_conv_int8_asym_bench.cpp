// The asymmetric int8 convolution inside a registered kernel, from the host's
// post to the poll's return. Reports multiply-accumulates per second (GMAC/s):
//  - INT8 (1, 64, 56, 56) to 64 channels, 3 x 3, pads 1, per-channel zero
//    points and pad values, bias and per-channel requantisation to INT8
//    (packed weights, mode 2);
//  - INT8 (1, 3, 224, 224) to 64 channels, 7 x 7, stride 2, pads 3, constant
//    zero point and pad value, INT32 bias: the fold of the kernel rows
//    (use_3ic_optimize 1) and the ordinary path of the same arguments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "nodechip_conv_quant_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 64ull << 20;

struct call {
    uint64_t x, w, b, kzp, pad, y;
    dim4 shape;
    int oc;
    dim2 kernel, stride;
    padding_t pads;
    bool per_channel;
    int mode, use_3ic;
};

void asym_kernel(const void *raw) {
    call c;
    memcpy(&c, raw, sizeof(c));
    const dim2 dil = {1, 1};
    tpu_initialize();
    nodechip_conv_quant_asym_int8_parallel(
        c.x, c.w, c.b, c.kzp, c.pad, c.y, &c.shape, 1, c.oc, &c.kernel, &c.stride, &dil, &c.pads,
        true, false, !c.per_channel, !c.per_channel, 1, 2, DT_INT8, DT_INT8, DT_INT32, DT_INT8,
        c.mode, DT_INT8, c.use_3ic, RM_HALF_AWAY_FROM_ZERO);
    tpu_poll();
}

// Varied small bytes.
void fill(uint64_t addr, size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, addr, b.data(), b.size());
}

void run(benchmark::State &state, const call &proto, double macs) {
    qk_host_open(0, kMemSize);
    call c = proto;
    c.x = kGlobal;
    c.w = kGlobal + (8ull << 20);
    c.b = kGlobal + (16ull << 20);
    c.kzp = kGlobal + (17ull << 20);
    c.pad = kGlobal + (18ull << 20);
    c.y = kGlobal + (24ull << 20);
    fill(c.x, (size_t)c.shape.c * c.shape.h * c.shape.w);
    fill(c.w, 4u << 20);
    fill(c.b, 1024);
    fill(c.kzp, 1024);
    fill(c.pad, 1024);
    tpu_register_kernel_func("bench_conv_asym", asym_kernel);
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_conv_asym", 16);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &c, sizeof(c));
    qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    state.counters["GMAC/s"] =
        benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_conv_int8_asym_requant(benchmark::State &state) {
    call c{};
    c.shape = {1, 64, 56, 56};
    c.oc = 64;
    c.kernel = {3, 3};
    c.stride = {1, 1};
    c.pads = {1, 1, 1, 1};
    c.per_channel = true;
    c.mode = 2;
    run(state, c, 64.0 * 56 * 56 * 64 * 9);
}

// state.range(0): use_3ic_optimize (1 the fold of the rows, 0 ordinary).
void BM_conv_int8_asym_3ic(benchmark::State &state) {
    call c{};
    c.shape = {1, 3, 224, 224};
    c.oc = 64;
    c.kernel = {7, 7};
    c.stride = {2, 2};
    c.pads = {3, 3, 3, 3};
    c.use_3ic = (int)state.range(0);
    run(state, c, 64.0 * 112 * 112 * 3 * 49);
}

}  // namespace

BENCHMARK(BM_conv_int8_asym_requant)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_asym_3ic)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
