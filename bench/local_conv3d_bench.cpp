// 3-D and transposed float convolution tiles, resident, timed from the
// kernel call to tpu_poll; GMAC/s.
// - 3-D: 3 x 3 x 3 kernel, pads 1, stride 1, on (depth 8, n 1, c 64, h 16,
//   w 16) to 64 channels, FP32.
// - Transposed: stride 2, 3 x 3 kernel, equivalent pads 1 and 2, on
//   (1, 64, 16, 16) to 64 channels, FP32; the MACs are those of the
//   stride-1 convolution over the zero-inserted input (32 x 32 outputs).
#include <benchmark/benchmark.h>

#include "local_kernel_bench.h"
#include "nodechip_conv3d_local.h"
#include "nodechip_deconv_local.h"

namespace {

constexpr int kC = 64, kOC = 64;
// Input 8 x 1 KB per lane, weights 3 x 2304 bytes, bias, output 8 KB.
constexpr local_addr_t kIn = 0x0, kWeight = 0x4000, kBias = 0x6000, kOut = 0x8000;
constexpr local_addr_t kBuf = 0x10000;

void BM_conv3d_float_fp32_3x3x3(benchmark::State &state) {
    const int shape[5] = {8, 1, kC, 16, 16};
    const int kernel[3] = {3, 3, 3}, stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1};
    const int pad[6] = {1, 1, 1, 1, 1, 1};
    const double macs = 8.0 * kOC * kC * 27 * 16 * 16;
    qk_bench::run_resident(state, "GMAC/s", macs / 1e9, [&] {
        nodechip_conv3d_float_local(kIn, kWeight, kBias, kBuf, kOut, &shape, 0.0f, 1, kOC, &kernel,
                                    &stride, &dilation, &pad, 1, 0, DT_FP32, DT_FP32);
    });
}
BENCHMARK(BM_conv3d_float_fp32_3x3x3)->UseRealTime();

void BM_deconv_float_fp32_stride2_3x3(benchmark::State &state) {
    const dim4 shape = {1, kC, 16, 16};
    const dim2 kernel = {3, 3}, stride = {2, 2}, dilation = {1, 1};
    const padding_t pad = {1, 2, 1, 2};
    const double macs = (double)kOC * kC * 9 * 32 * 32;
    qk_bench::run_resident(state, "GMAC/s", macs / 1e9, [&] {
        nodechip_deconv_float_local(kIn, kWeight, kBias, kBuf, kOut, &shape, 0.0f, 1, kOC, &kernel,
                                    &stride, &dilation, &pad, 1, 0, DT_FP32, DT_FP32, DT_FP32,
                                    DT_FP32);
    });
}
BENCHMARK(BM_deconv_float_fp32_stride2_3x3)->UseRealTime();

}  // namespace
