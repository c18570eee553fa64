// Convolution model throughput: a 3 x 3, stride 1, pad 1 convolution of a
// 1 x 64 x 32 x 32 input to 64 output channels, issued through the kernel
// interface's operation and timed to tpu_poll, so that gather, unfolding,
// arithmetic and scatter on the one tensor-engine thread are all counted.
// Reports multiply-accumulates per second (GMAC/s), with the ratios to
// single-thread unfolding plus sgemm on the same shape and to the FP32
// convolution.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "sgemm_reference.h"
#include "tpu_bdc_conv.h"
#include "tpu_kernel.h"

namespace {

constexpr int N = 1, IC = 64, H = 32, W = 32, OC = 64, K = 3;
constexpr double kMacs = (double)N * OC * H * W * IC * K * K;
constexpr uint32_t kIn = 0x0, kW = 0x10000, kBias = 0x20000, kOut = 0x28000;

// Fills every lane with a pattern that gives normal numbers of moderate size
// in every element format (and varied bytes for the 8-bit operands).
void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x28000; i += 4) {
            const uint32_t v = 0x3c00u + (uint32_t)((i * 7 + lane * 13) & 0x1ff);
            const uint32_t word = v | (v << 16);
            memcpy(p + i, &word, 4);
        }
    }
}

// The reference: the input unfolded (IC x 3 x 3 rows by H x W columns, pad
// 1) and multiplied by the OC x (IC x 3 x 3) weights, both timed.
qk_bench::sgemm_rates sgemm_rate() {
    static const qk_bench::sgemm_rates rate = [] {
        std::vector<float> in((size_t)IC * H * W);
        for (size_t i = 0; i < in.size(); i++) in[i] = 0.5f + (float)(i % 29) / 32.0f;
        return qk_bench::sgemm_gmacs(OC, IC * K * K, H * W, [&](float *c) {
            for (int ic = 0; ic < IC; ic++)
                for (int ky = 0; ky < K; ky++)
                    for (int kx = 0; kx < K; kx++)
                        for (int y = 0; y < H; y++, c += W) {
                            const int sy = y + ky - 1, dx = kx - 1;
                            if (sy < 0 || sy >= H) {
                                std::fill(c, c + W, 0.0f);
                                continue;
                            }
                            // Columns x with 0 <= x + dx < W come from the row.
                            const int x0 = std::max(0, -dx), x1 = std::min(W, W - dx);
                            std::fill(c, c + x0, 0.0f);
                            memcpy(c + x0, &in[((size_t)ic * H + sy) * W + x0 + dx],
                                   (size_t)(x1 - x0) * sizeof(float));
                            std::fill(c + x1, c + W, 0.0f);
                        }
        });
    }();
    return rate;
}

void run(benchmark::State &state, const char *name, const std::function<void()> &conv) {
    const qk_bench::sgemm_rates reference = sgemm_rate();
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    fill_lanes();
    conv();  // first touch of the model's buffers
    tpu_poll();
    qk_bench::run_compared(state, name, kMacs, reference,
                           [&] {
                               conv();
                               tpu_poll();
                           },
                           "conv_fp32");
    cmodel_deinit(0);
}

const dim4 kShape = {N, IC, H, W};
const dim2 kKernel = {K, K}, kOne = {1, 1};
const padding_t kPad = {1, 1, 1, 1};

void float_conv(benchmark::State &state, const char *name, data_type_t in, data_type_t out) {
    run(state, name, [=] {
        tpu_bdc_fp_conv2d(kOut, kIn, kW, kBias, &kShape, nullptr, OC, &kKernel, &kPad, &kOne,
                          &kOne, out, in, true, false);
    });
}

void BM_conv_fp32(benchmark::State &state) { float_conv(state, "conv_fp32", DT_FP32, DT_FP32); }
void BM_conv_fp16_to_fp32(benchmark::State &state) {
    float_conv(state, "conv_fp16_to_fp32", DT_FP16, DT_FP32);
}
void BM_conv_bf16(benchmark::State &state) { float_conv(state, "conv_bf16", DT_BFP16, DT_BFP16); }

void BM_conv_int8_sym(benchmark::State &state) {
    run(state, "conv_int8_sym", [] {
        tpu_bdc_int8_sym_quant_conv2d(kOut, kIn, kW, kBias, &kShape, nullptr, OC, &kKernel, &kPad,
                                      &kOne, &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 6, true,
                                      false);
    });
}

void BM_conv_int8_asym(benchmark::State &state) {
    scalar_t zp, pad;
    zp.u32 = 3;
    pad.u32 = 0;
    run(state, "conv_int8_asym", [=] {
        tpu_bdc_int8_asym_quant_conv2d(kOut, kIn, kW, zp, pad, &kShape, nullptr, OC, &kKernel,
                                       &kPad, &kOne, &kOne, DT_INT32, DT_INT8, DT_INT8, DT_INT8,
                                       false);
    });
}

}  // namespace

BENCHMARK(BM_conv_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_sym)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_fp16_to_fp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_bf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_int8_asym)->Unit(benchmark::kMillisecond)->UseRealTime();
