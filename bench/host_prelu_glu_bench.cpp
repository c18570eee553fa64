// PReLU and GLU timed from the host's post to the poll's return:
//  - "PReLU elements per second": the request of id 13, one slope per
//    channel, FP32 (8, 256, 56, 56), beside a plain loop of the same
//    mathematics over host copies of the same arrays ("x plain loop");
//  - "GLU elements per second": a kernel registered by name running the
//    GLU entry on FP32 (8, 512, 56, 56) split on c (input elements).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_glu.h"
#include "nodechip_prelu.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + (64ull << 20), kSlope = kGlobal + (96ull << 20);

void BM_prelu(benchmark::State &state) {
    const int64_t count = 8LL * 256 * 56 * 56;
    qk_host_open(0, 128ull << 20);
    qk_bench::fill(kIn, (size_t)count, QK_DTYPE_FP32);
    qk_bench::fill(kSlope, 256, QK_DTYPE_FP32);
    qk_api_prelu_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.slope_global_addr = kSlope;
    rec.n = 8;
    rec.c = 256;
    rec.h = 56;
    rec.w = 56;
    rec.upper_limit = 6.0f;
    rec.dtype = QK_DTYPE_FP32;
    const std::vector<float> x = qk_bench::read_back<float>(kIn, (size_t)count),
                             slope = qk_bench::read_back<float>(kSlope, 256);
    std::vector<float> y((size_t)count);
    const auto plain = [&] {
        const size_t plane = 56 * 56;
        for (size_t nc = 0; nc < (size_t)count / plane; nc++) {
            const float s = slope[nc % 256];
            for (size_t i = nc * plane; i < (nc + 1) * plane; i++)
                y[i] = std::min(x[i] > 0 ? x[i] : x[i] * s, 6.0f);
        }
    };
    qk_bench::run_request_against(state, QK_API_ID_PRELU, &rec, sizeof(rec), count,
                                  "PReLU elements per second", plain);
}
BENCHMARK(BM_prelu)->Unit(benchmark::kMillisecond)->UseManualTime();

void glu_bench_kernel(const void *) {
    tensor_spec_t in = {}, out = {};
    in.addr = kIn;
    in.dtype = QK_DTYPE_FP32;
    in.dims = 4;
    const int shape[4] = {8, 512, 56, 56};
    memcpy(in.shape, shape, sizeof(shape));
    out.addr = kOut;
    const glu_global_spec_t p = {1};
    tpu_initialize();
    api_glu_global(&in, &out, &p);
    tpu_poll();
}

void BM_glu(benchmark::State &state) {
    const int64_t count = 8LL * 512 * 56 * 56;
    qk_host_open(0, 128ull << 20);
    qk_bench::fill(kIn, (size_t)count, QK_DTYPE_FP32);
    tpu_register_kernel_func("bench_glu", glu_bench_kernel);
    const int32_t none = 0;
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(none), 0);
    memcpy(p.data(), "bench_glu", 10);
    qk_bench::run_request(state, QK_API_ZELK, p.data(), (uint32_t)p.size(), count,
                          "GLU elements per second");
}
BENCHMARK(BM_glu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
