// Float convolution tile: a 3 x 3, stride 1, pad 1 convolution of a resident
// (1, 64, 32, 32) tile to 64 channels with bias and ReLU, timed from the
// kernel call to tpu_poll. Reports GMAC/s for FP32 and for FP16 input with
// FP32 output.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include "cmodel_memory.h"
#include "local_kernel_bench.h"
#include "nodechip_conv_float_local.h"

namespace {

constexpr int kC = 64, kH = 32, kW = 32, kOC = 64;
constexpr double kMacs = (double)kOC * kC * 9 * kH * kW;
// Input 4 KB per lane (FP32), weights 64 x 9 FP32 per lane, bias, output.
constexpr local_addr_t kIn = 0x0, kWeight = 0x1000, kBias = 0x2000, kOut = 0x4000;
constexpr local_addr_t kBuf = 0x10000;

const dim4 kShape = {1, kC, kH, kW};
const dim2 kKernel = {3, 3}, kStride = {1, 1}, kDilation = {1, 1};
const padding_t kPadding = {1, 1, 1, 1};

void conv(data_type_t input_dtype) {
    nodechip_conv_float_local(kIn, kWeight, kBias, kOut, kBuf, &kShape, 0.0f, 1, kOC, &kKernel,
                              &kStride, &kDilation, &kPadding, 1, 1, 0, nullptr, input_dtype,
                              DT_FP32, 0, 0);
}

void BM_conv_float_fp32_bias_relu(benchmark::State &state) {
    qk_bench::run_resident(state, "GMAC/s", kMacs / 1e9, [] { conv(DT_FP32); });
}
BENCHMARK(BM_conv_float_fp32_bias_relu)->UseRealTime();

// Normal FP16 values of moderate size for the input and weights, FP32 for
// the rest of the first half of every lane.
void fill_fp16() {
    qk_bench::fill_lanes();
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (uint32_t i = 0; i < kBias; i += 2) {
            const uint16_t h = (uint16_t)(0x3800u | ((i * 7 + (uint32_t)lane * 13) & 0x3ff));
            memcpy(p + i, &h, 2);
        }
    }
}

void BM_conv_float_fp16_in_fp32_out_bias_relu(benchmark::State &state) {
    qk_bench::run_resident(state, "GMAC/s", kMacs / 1e9, [] { conv(DT_FP16); }, fill_fp16);
}
BENCHMARK(BM_conv_float_fp16_in_fp32_out_bias_relu)->UseRealTime();

}  // namespace
