// The asymmetric int8 convolution with windows the convolution command
// cannot hold, inside a registered kernel, from the host's post to the
// poll's return. Reports multiply-accumulates per second (GMAC/s) with the
// commands per second beside them:
//  - stride path: INT8 (1, 64, 512, 512) to 64 channels, 16 x 16 kernel,
//    stride 16 (gathered 8 x 8 chunks);
//  - dilation path: INT8 (1, 64, 128, 128) to 64 channels, 3 x 3 kernel,
//    dilation 16, pads 16 (256 phases of dense convolutions).
// Both with a constant zero point and pad value and an INT32 bias.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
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
    dim2 kernel, stride, dilation;
    padding_t pads;
};

void decomposed_kernel(const void *raw) {
    call c;
    memcpy(&c, raw, sizeof(c));
    tpu_initialize();
    nodechip_conv_quant_asym_int8_parallel(
        c.x, c.w, c.b, c.kzp, c.pad, c.y, &c.shape, 1, c.oc, &c.kernel, &c.stride, &c.dilation,
        &c.pads, true, false, true, true, 1, 2, DT_INT8, DT_INT8, DT_INT32, DT_INT8, 0, DT_INT8,
        0, RM_HALF_AWAY_FROM_ZERO);
    tpu_poll();
}

// Varied small bytes.
void fill(uint64_t addr, size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, addr, b.data(), b.size());
}

void run(benchmark::State &state, const call &proto) {
    qk_host_open(0, kMemSize);
    call c = proto;
    c.x = kGlobal;
    c.w = kGlobal + (20ull << 20);
    c.b = kGlobal + (24ull << 20);
    c.kzp = kGlobal + (25ull << 20);
    c.pad = kGlobal + (26ull << 20);
    c.y = kGlobal + (32ull << 20);
    const int64_t kh_ext = (int64_t)c.dilation.h * (c.kernel.h - 1) + 1;
    const int64_t kw_ext = (int64_t)c.dilation.w * (c.kernel.w - 1) + 1;
    const int64_t oh = (c.shape.h + c.pads.top + c.pads.bottom - kh_ext) / c.stride.h + 1;
    const int64_t ow = (c.shape.w + c.pads.left + c.pads.right - kw_ext) / c.stride.w + 1;
    fill(c.x, (size_t)c.shape.c * c.shape.h * c.shape.w);
    fill(c.w, (size_t)c.oc * c.shape.c * c.kernel.h * c.kernel.w);
    fill(c.b, 1024);
    tpu_register_kernel_func("bench_conv_decomposed", decomposed_kernel);
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_conv_decomposed", 22);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &c, sizeof(c));
    // Warm up once: first-touch page faults are the machine's.
    qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
    const double commands = (double)get_sync_id(0, ENGINE_BD) + get_sync_id(0, ENGINE_GDMA);
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    const double macs = (double)c.oc * oh * ow * c.shape.c * c.kernel.h * c.kernel.w;
    state.counters["GMAC/s"] =
        benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["commands/s"] =
        benchmark::Counter(commands, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

void BM_conv_int8_decomposed_stride16(benchmark::State &state) {
    call c{};
    c.shape = {1, 64, 512, 512};
    c.oc = 64;
    c.kernel = {16, 16};
    c.stride = {16, 16};
    c.dilation = {1, 1};
    c.pads = {0, 0, 0, 0};
    run(state, c);
}

void BM_conv_int8_decomposed_dilation16(benchmark::State &state) {
    call c{};
    c.shape = {1, 64, 128, 128};
    c.oc = 64;
    c.kernel = {3, 3};
    c.stride = {1, 1};
    c.dilation = {16, 16};
    c.pads = {16, 16, 16, 16};
    run(state, c);
}

}  // namespace

BENCHMARK(BM_conv_int8_decomposed_stride16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_decomposed_dilation16)->Unit(benchmark::kMillisecond)->UseRealTime();
