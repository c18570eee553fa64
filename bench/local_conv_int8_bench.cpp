// Int8 convolution tiles: a 3 x 3, stride 1, pad 1 convolution of a resident
// (1, 64, 32, 32) tile to 64 channels, timed from the kernel call to
// tpu_poll. Reports GMAC/s for the symmetric kernel (bias, shift, ReLU) and
// the asymmetric kernel (per-channel zero points and pads, bias, per-channel
// requantisation to DT_INT8), beside a plain loop of the same convolution.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "local_kernel_bench.h"
#include "nodechip_conv_quant_local.h"

namespace {

// Writes one quantised convolution tile straight into the 64 lanes and times a symmetric and an
// asymmetric kernel on it through run_resident. Both share the input, weights and output address
// but read different bias words. A plain host loop over its own arrays gives a reference rate. All
// three divide the same nominal MAC count by time.
constexpr int kC = 64, kH = 32, kW = 32, kOC = 64;
// 64 x 64 x 9 x 32 x 32 = 37,748,736 MACs, with border taps counted in full.
constexpr double kMacs = (double)kOC * kC * 9 * kH * kW;
// Offsets within each lane: the input fills 1024 bytes and the weights 576, so neither reaches the
// next region.
constexpr local_addr_t kIn = 0x0, kWeight = 0x1000, kBias = 0x2000, kKzp = 0x2100;
constexpr local_addr_t kPad = 0x2200, kRq = 0x2300, kOut = 0x3000, kBuf = 0x8000;

const dim4 kShape = {1, kC, kH, kW};
const dim2 kKernel = {3, 3}, kStride = {1, 1}, kDilation = {1, 1};
const padding_t kPadding = {1, 1, 1, 1};

void fill_tile() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < kH * kW; i++) p[kIn + i] = (uint8_t)(i * 7 + lane * 13);
        for (int i = 0; i < 9 * 64; i++) p[kWeight + i] = (uint8_t)(i * 5 + lane);
        // Two biases sit side by side: 16 bits at kBias for the symmetric kernel, 32 bits at kBias
        // + 4 for the asymmetric one. The 16-bit values run from -1000 to 1331 and so fit.
        const int16_t b16 = (int16_t)(lane * 37 - 1000);
        memcpy(p + kBias, &b16, 2);
        const int32_t b32 = lane * 377 - 10000;
        memcpy(p + kBias + 4, &b32, 4);
        p[kKzp] = (uint8_t)(lane % 5);
        p[kPad] = (uint8_t)(lane % 3);
        p[kPad + 1] = 0;
        // Varies by lane so that channels requantise differently; lane 5 gets {4, -8, -2}.
        const int32_t rec[3] = {3 + lane % 4, -8, lane % 5 - 2};
        memcpy(p + kRq, rec, sizeof(rec));
    }
}

void BM_conv_quant_sym_bias_rshift_relu(benchmark::State &state) {
    qk_bench::run_resident(
        state, "GMAC/s", kMacs / 1e9,
        [] {
            nodechip_conv_quant_sym_local(kIn, kWeight, kBias, kOut, kBuf, &kShape, 1, kOC, &kKernel,
                                          &kStride, &kDilation, &kPadding, 1, 1, 0, nullptr, 6,
                                          DT_INT8, DT_INT8, DT_INT16, DT_UINT8, 0, 0);
        },
        fill_tile);
}
BENCHMARK(BM_conv_quant_sym_bias_rshift_relu)->UseRealTime();

void BM_conv_quant_asym_per_channel_requant(benchmark::State &state) {
    qk_bench::run_resident(
        state, "GMAC/s", kMacs / 1e9,
        [] {
            // Takes the 32-bit bias, hence kBias + 4 and DT_INT32, and the per-lane bytes and
            // words at kKzp, kPad and kRq.
            nodechip_conv_quant_asym_local(kIn, kWeight, kBias + 4, kKzp, kPad, kRq, kOut, kBuf,
                                           &kShape, 1, kOC, &kKernel, &kStride, &kDilation,
                                           &kPadding, 1, 0, nullptr, 0, 0, 0, 0, DT_INT8, DT_INT8,
                                           DT_INT8, DT_INT32, 0, 0, 1, DT_INT8,
                                           RM_HALF_AWAY_FROM_ZERO);
        },
        fill_tile);
}
BENCHMARK(BM_conv_quant_asym_per_channel_requant)->UseRealTime();

// The reference: the same convolution as a plain loop over host arrays.
void BM_plain_loop_conv_int8(benchmark::State &state) {
    std::vector<int8_t> x((size_t)kC * kH * kW), w((size_t)kOC * kC * 9);
    // The narrowing wraps, so the ramp covers negative values too: i = 19 gives 133, stored as
    // -123.
    for (size_t i = 0; i < x.size(); i++) x[i] = (int8_t)(i * 7);
    for (size_t i = 0; i < w.size(); i++) w[i] = (int8_t)(i * 5);
    std::vector<int32_t> y((size_t)kOC * kH * kW);
    for (auto _ : state) {
        for (int o = 0; o < kOC; o++)
            for (int r = 0; r < kH; r++)
                for (int s = 0; s < kW; s++) {
                    // At most 576 products of magnitude 16384 are summed, about 9.4 million, so 32
                    // bits cannot overflow.
                    int32_t acc = 0;
                    for (int i = 0; i < kC; i++)
                        for (int ky = 0; ky < 3; ky++) {
                            const int yy = r + ky - 1;
                            // Skipping a tap outside the image equals padding with zeros; the
                            // corner output uses only 4 of its 9 taps per input channel.
                            if (yy < 0 || yy >= kH) continue;
                            for (int kx = 0; kx < 3; kx++) {
                                const int xx = s + kx - 1;
                                if (xx < 0 || xx >= kW) continue;
                                acc += x[((size_t)i * kH + yy) * kW + xx] *
                                       w[(((size_t)o * kC + i) * 3 + ky) * 3 + kx];
                            }
                        }
                    y[((size_t)o * kH + r) * kW + s] = acc;
                }
        // Together with ClobberMemory this keeps the compiler from dropping the stores to y, which
        // nothing else reads.
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // The nominal count is used although skipped border taps leave about 4% fewer multiplications,
    // which keeps the rate comparable with the kernels' figures.
    state.counters["GMAC/s"] =
        benchmark::Counter(kMacs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
// Without UseRealTime the rate is taken over CPU time, whereas the two kernels are rated over wall
// time.
BENCHMARK(BM_plain_loop_conv_int8);

}  // namespace
