// The asymmetric int8 convolution inside a registered kernel, from the host's
// post to the poll's return. Reports multiply-accumulates per second (GMAC/s)
// with the commands per second beside them:
//  - INT8 (1, 64, 56, 56) to 64 channels, 3 x 3, pads 1, per-channel zero
//    points and pad values, bias and per-channel requantisation to INT8
//    (packed weights, mode 2);
//  - INT8 (1, 3, 224, 224) to 64 channels, 7 x 7, stride 2, pads 3, constant
//    zero point and pad value, INT32 bias: the fold of the kernel rows
//    (use_3ic_optimize 1) and the ordinary path of the same arguments.
#include "conv_asym_bench_util.h"

namespace {

void BM_conv_int8_asym_requant(benchmark::State &state) {
    qk_bench::asym_call c{};
    c.shape = {1, 64, 56, 56};
    c.oc = 64;
    c.kernel = {3, 3};
    c.stride = {1, 1};
    c.dilation = {1, 1};
    c.pads = {1, 1, 1, 1};
    c.per_channel = true;
    c.mode = 2;
    qk_bench::run_asym_bench(state, c);
}

// state.range(0): use_3ic_optimize (1 the fold of the rows, 0 ordinary).
void BM_conv_int8_asym_3ic(benchmark::State &state) {
    qk_bench::asym_call c{};
    c.shape = {1, 3, 224, 224};
    c.oc = 64;
    c.kernel = {7, 7};
    c.stride = {2, 2};
    c.dilation = {1, 1};
    c.pads = {3, 3, 3, 3};
    c.use_3ic = (int)state.range(0);
    qk_bench::run_asym_bench(state, c);
}

}  // namespace

BENCHMARK(BM_conv_int8_asym_requant)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_asym_3ic)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
