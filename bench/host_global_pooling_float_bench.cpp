// Float 2-D pooling, from the host's post to the poll's return: named
// kernels run the data split and the slice loop on a (1, 64, 224, 224) FP32
// tensor with a 3 x 3 window, stride 2 and pads 1; max pooling with mask on
// the same tensor with a 2 x 2 window and stride 2; and a 16 x 16 average
// with stride 16 on (1, 64, 512, 512).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_pooling_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kC = 64, kH = 224, kW = 224, kOH = 112, kOW = 112;
constexpr int kElems = kC * kH * kW;
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + 4ull * kElems;
constexpr const char *kKernel = "bench_pooling_float_max";

void max_pool_kernel(const void *) {
    pooling_split_t s = {};
    if (!global_pooling_data_split(1, kC, kH, kW, kOH, kOW, 3, 3, 1, 1, 1, 1, 2, DT_FP32, &s))
        return;
    tpu_initialize();
    nodechip_pooling_parallel(kIn, kOut, 1, kC, kH, kW, kOH, kOW, 3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 0,
                              0, 0, 0.0f, DT_FP32, s.ratio, s.nc_slice, s.h_slice);
    tpu_poll();
}

// "max pooling elements per second": input elements.
void BM_max_pooling(benchmark::State &state) {
    tpu_register_kernel_func(kKernel, max_pool_kernel);
    qk_host_open(0, kMemSize);
    std::vector<float> in(kElems);
    for (int i = 0; i < kElems; i++) in[i] = (float)(i % 2001) * 0.01f - 10.0f;
    qk_host_s2d(0, kIn, in.data(), in.size() * 4);
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET, 0);
    memcpy(msg.data(), kKernel, strlen(kKernel));
    qk_bench::run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), kElems,
                          "max pooling elements per second");
}
BENCHMARK(BM_max_pooling)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char *kMaskKernel = "bench_pooling_float_mask";
constexpr uint64_t kMask = kOut + 4ull * kElems;

void mask_kernel(const void *) {
    tpu_initialize();
    nodechip_max_pooling_with_mask_forward(kIn, kOut, kMask, 1, kC, kH, kW, kOH, kOW, 2, 2, 0, 0,
                                           0, 0, 2, 2, 1, 1, 0, 0, 0, 0.0f, DT_FP32);
    tpu_poll();
}

// "max pooling with mask elements per second": input elements.
void BM_max_pooling_with_mask(benchmark::State &state) {
    tpu_register_kernel_func(kMaskKernel, mask_kernel);
    qk_host_open(0, kMemSize);
    qk_bench::fill(kIn, kElems, QK_DTYPE_FP32);
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET, 0);
    memcpy(msg.data(), kMaskKernel, strlen(kMaskKernel));
    qk_bench::run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), kElems,
                          "max pooling with mask elements per second");
}
BENCHMARK(BM_max_pooling_with_mask)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char *kStrideKernel = "bench_pooling_float_large_stride";
constexpr int kBigH = 512, kBigW = 512, kBigElems = kC * kBigH * kBigW;

void large_stride_kernel(const void *) {
    tpu_initialize();
    nodechip_pooling_parallel_special_case(kGlobal, kGlobal + 4ull * kBigElems, 1, kC, kBigH,
                                           kBigW, kBigH / 16, kBigW / 16, 16, 16, 0, 0, 0, 0, 16,
                                           16, 1, 1, 1, 0, 0, 0.0f, DT_FP32);
    tpu_poll();
}

// "large-stride pooling elements per second": input elements, with the
// commands of both engines per second beside them.
void BM_large_stride_pooling(benchmark::State &state) {
    tpu_register_kernel_func(kStrideKernel, large_stride_kernel);
    qk_host_open(0, 2 * 4ull * kBigElems);
    qk_bench::fill(kGlobal, kBigElems, QK_DTYPE_FP32);
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET, 0);
    memcpy(msg.data(), kStrideKernel, strlen(kStrideKernel));
    double commands = 0;
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
        cmd_id_node ids = {};
        tpu_get_id_node(&ids);
        commands = (double)ids.bd_cmd_id + (double)ids.gdma_cmd_id;
    }
    qk_bench::run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), kBigElems,
                          "large-stride pooling elements per second");
    state.counters["commands_per_second"] =
        benchmark::Counter(commands * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_large_stride_pooling)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
