// The asymmetric int8 convolution with windows the convolution command
// cannot hold, inside a registered kernel, from the host's post to the
// poll's return. Reports multiply-accumulates per second (GMAC/s) with the
// commands per second beside them:
//  - stride path: INT8 (1, 64, 512, 512) to 64 channels, 16 x 16 kernel,
//    stride 16 (gathered 8 x 8 chunks);
//  - dilation path: INT8 (1, 64, 128, 128) to 64 channels, 3 x 3 kernel,
//    dilation 16, pads 16 (256 phases of dense convolutions).
// Both with a constant zero point and pad value and an INT32 bias.
#include "conv_asym_bench_util.h"

namespace {

// Kernel, stride, dilation and pad k, s, d, p in both dimensions.
qk_bench::asym_call square(int c, int h, int k, int s, int d, int p) {
    qk_bench::asym_call a{};
    a.shape = {1, c, h, h};
    a.oc = 64;
    a.kernel = {k, k};
    a.stride = {s, s};
    a.dilation = {d, d};
    a.pads = {p, p, p, p};
    return a;
}

void BM_conv_int8_decomposed_stride16(benchmark::State &state) {
    qk_bench::run_asym_bench(state, square(64, 512, 16, 16, 1, 0));
}

void BM_conv_int8_decomposed_dilation16(benchmark::State &state) {
    qk_bench::run_asym_bench(state, square(64, 128, 3, 1, 16, 16));
}

}  // namespace

BENCHMARK(BM_conv_int8_decomposed_stride16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_decomposed_dilation16)->Unit(benchmark::kMillisecond)->UseRealTime();
