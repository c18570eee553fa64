// Per-channel affine layers, timed from the post of a request to the poll's
// return on an (8, 64, 56, 56) tensor: batchnorm (id 26, FP32, ReLU), scale
// (id 6, FP32, per-channel scale and bias) and the int8 batchnorm-scale
// (id 10, version 0). Each reports "elements per second"; the batchnorm also
// its ratio to a plain loop of the same mathematics over host copies of the
// same arrays ("x plain loop").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_scale.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Times three per-channel affine requests over one fixed address map. Each benchmark first calls
// open_with_input, which opens the device and writes the input and coefficients in the element
// type asked for. It then fills a request record with those addresses and hands it to a qk_bench
// helper for timing. The batchnorm also reads its arrays back, so the host loop it is compared
// with works on the same values.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kN = 8, kC = 64, kH = 56, kW = 56;
constexpr int64_t kElems = (int64_t)kN * kC * kH * kW;
// In FP32 a tensor takes 1,605,632 x 4 = 6,422,528 bytes, well within the 32 MiB before kOut and
// the 28 MiB from there to kA. The coefficient slots are 64 KiB apart, and 64 channels need at
// most 256 bytes.
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + (32ull << 20), kA = kGlobal + (60ull << 20),
                   kB = kA + 0x10000, kShift = kA + 0x20000;

void open_with_input(qk_data_type_t t) {
    qk_host_open(0, kMemSize);
    if (t == QK_DTYPE_FP32) {
        qk_bench::fill(kIn, (size_t)kElems, t);
        qk_bench::fill(kA, kC, t);
        qk_bench::fill(kB, kC, t);
    } else {
        std::vector<uint8_t> x((size_t)kElems);
        // The cast wraps modulo 256, and since 7 is odd the bytes run through all 256 values. Read
        // as signed, i = 19 gives 133, which is -123.
        for (size_t i = 0; i < x.size(); i++) x[i] = (uint8_t)(i * 7);
        qk_host_s2d(0, kIn, x.data(), x.size());
        const std::vector<int8_t> s(kC, 3), sh(kC, -2);
        const std::vector<int16_t> b(kC, -5);
        qk_host_s2d(0, kA, s.data(), s.size());
        qk_host_s2d(0, kB, b.data(), b.size() * 2);
        qk_host_s2d(0, kShift, sh.data(), sh.size());
    }
}

void BM_batchnorm_request(benchmark::State &state) {
    open_with_input(QK_DTYPE_FP32);
    qk_api_batchnorm_forward_inference_parallel_t rec = {};
    rec.input_global_addr = kIn;
    rec.a_global_addr = kA;
    rec.b_global_addr = kB;
    rec.output_global_addr = kOut;
    rec.n = kN;
    rec.c = kC;
    rec.h = kH;
    rec.w = kW;
    rec.if_relu = 1;
    rec.dtype = QK_DTYPE_FP32;
    const std::vector<float> x = qk_bench::read_back<float>(kIn, (size_t)kElems),
                             a = qk_bench::read_back<float>(kA, kC),
                             b = qk_bench::read_back<float>(kB, kC);
    // Allocated once outside the lambda, so the plain loop's time holds no allocation.
    std::vector<float> y((size_t)kElems);
    const auto plain = [&] {
        const size_t plane = (size_t)kH * kW;
        // Planes lie in n, c order, so nc % kC picks the channel: nc = 65 is batch 1, channel 1.
        for (size_t nc = 0; nc < (size_t)kN * kC; nc++) {
            const float ac = a[nc % kC], bc = b[nc % kC];
            for (size_t i = nc * plane; i < (nc + 1) * plane; i++)
                y[i] = std::max((x[i] + ac) * bc, 0.0f);
        }
    };
    qk_bench::run_request_against(state, QK_API_ID_BN_FWD_INF_PARALLEL, &rec, sizeof(rec),
                                  kElems, "elements per second", plain);
}
BENCHMARK(BM_batchnorm_request)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_scale_request(benchmark::State &state) {
    open_with_input(QK_DTYPE_FP32);
    qk_api_scale_forward_t rec = {};
    rec.input_global_addr = kIn;
    rec.scale_global_addr = kA;
    rec.bias_global_addr = kB;
    rec.output_global_addr = kOut;
    rec.n = kN;
    rec.c = kC;
    rec.h = kH;
    rec.w = kW;
    rec.axis = 1;
    rec.axis_num = 1;
    rec.has_bias = 1;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_SCALE, &rec, sizeof(rec), kElems,
                          "elements per second");
}
BENCHMARK(BM_scale_request)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_bnscale_fix8b_request(benchmark::State &state) {
    open_with_input(QK_DTYPE_INT8);
    qk_api_bnscale_fix8b_forward_t rec = {};
    rec.input_global_addr = kIn;
    rec.scale_global_addr = kA;
    rec.bias_global_addr = kB;
    rec.shift_global_addr = kShift;
    rec.output_global_addr = kOut;
    rec.n = kN;
    rec.c = kC;
    rec.h = kH;
    rec.w = kW;
    // The signs must match what open_with_input wrote: the bias of -5 would read as 65531 if taken
    // as unsigned 16-bit.
    rec.input_sign = 1;
    rec.scale_sign = 1;
    rec.bias_sign = 1;
    rec.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    qk_bench::run_request(state, QK_API_ID_BNSCALE_FIX8B, &rec, sizeof(rec), kElems,
                          "elements per second");
}
BENCHMARK(BM_bnscale_fix8b_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
