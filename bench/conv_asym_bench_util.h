#ifndef QK_BENCH_CONV_ASYM_BENCH_UTIL_H
#define QK_BENCH_CONV_ASYM_BENCH_UTIL_H

// The asymmetric int8 convolution inside a kernel registered by name, timed
// from the host's post to the poll's return: one group, INT8 data, an INT32
// bias, zero point 1 and pad value 2 (constant or per channel). Reports
// multiply-accumulates per second (GMAC/s) and commands per second.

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

namespace qk_bench {

struct asym_call {
    uint64_t x, w, b, kzp, pad, y;
    dim4 shape;
    int oc;
    dim2 kernel, stride, dilation;
    padding_t pads;
    bool per_channel;
    int mode, use_3ic;
};

inline void asym_bench_kernel(const void *raw) {
    asym_call c;
    memcpy(&c, raw, sizeof(c));
    tpu_initialize();
    nodechip_conv_quant_asym_int8_parallel(
        c.x, c.w, c.b, c.kzp, c.pad, c.y, &c.shape, 1, c.oc, &c.kernel, &c.stride, &c.dilation,
        &c.pads, true, false, !c.per_channel, !c.per_channel, 1, 2, DT_INT8, DT_INT8, DT_INT32,
        DT_INT8, c.mode, DT_INT8, c.use_3ic, RM_HALF_AWAY_FROM_ZERO);
    tpu_poll();
}

// Varied small bytes.
inline void asym_bench_fill(uint64_t addr, size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, addr, b.data(), b.size());
}

// Input at 0 (up to 20 MiB), weights at 20 MiB, bias, zero points and pad
// values from 24 MiB, output at 32 MiB.
inline void run_asym_bench(benchmark::State &state, const asym_call &proto) {
    constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
    qk_host_open(0, 64ull << 20);
    asym_call c = proto;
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
    asym_bench_fill(c.x, (size_t)c.shape.c * c.shape.h * c.shape.w);
    asym_bench_fill(c.w, 4u << 20);
    asym_bench_fill(c.b, 1024);
    asym_bench_fill(c.kzp, 1024);
    asym_bench_fill(c.pad, 1024);
    tpu_register_kernel_func("bench_conv_asym", asym_bench_kernel);
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(c), 0);
    memcpy(p.data(), "bench_conv_asym", 16);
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

}  // namespace qk_bench

#endif
