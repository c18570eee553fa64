// The two-operand element-wise layers from the host's post to the poll's
// return: broadcast binary (id 71, FP32 add of a (16, 64, 64, 64) tensor and
// a per-channel (1, 64, 1, 1) one), tensor-scalar (id 84, FP32 multiply of
// 4 Mi elements) and binary shift (id 62, INT8 add with a shift of two
// (16, 64, 64, 64) tensors). Reports output elements per second; the two
// float ones also the ratio to a plain loop of the same mathematics over host
// copies of the same arrays ("x plain loop").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_bcbinary.h"
#include "nodechip_binary_shift.h"
#include "nodechip_const_binary.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr int kElems = 16 * 64 * 64 * 64;  // 4 Mi
constexpr uint64_t kA = kGlobal, kB = kGlobal + (32ull << 20), kR = kGlobal + (64ull << 20);

void open_with_inputs() {
    qk_host_open(0, kMemSize);
    std::vector<float> v(kElems);
    for (int i = 0; i < kElems; i++) v[i] = (float)(i % 2001) * 0.01f - 10.0f;
    qk_host_s2d(0, kA, v.data(), v.size() * 4);
    qk_host_s2d(0, kB, v.data(), v.size() * 4);
}

void run_request(benchmark::State &state, uint32_t id, const void *rec, uint32_t size,
                 const char *label) {
    qk_bench::run_request(state, id, rec, size, kElems, label);
}

const int kShape[4] = {16, 64, 64, 64};

// "broadcast binary elements per second".
void BM_broadcast_binary_request(benchmark::State &state) {
    open_with_inputs();
    qk_api_bcbinary_float_t rec = {};
    rec.A_global_addr = kA;
    rec.B_global_addr = kB;
    rec.R_global_addr = kR;
    for (int i = 0; i < 4; i++) rec.A_shape[i] = kShape[i];
    rec.B_shape[0] = 1;
    rec.B_shape[1] = 64;
    rec.B_shape[2] = 1;
    rec.B_shape[3] = 1;
    rec.dims = 4;
    rec.dtype = QK_DTYPE_FP32;
    rec.binary_type = 0;
    const std::vector<float> a = qk_bench::read_back<float>(kA, kElems),
                             b = qk_bench::read_back<float>(kB, 64);
    std::vector<float> r(kElems);
    const auto plain = [&] {
        const int plane = 64 * 64;
        for (int nc = 0; nc < kElems / plane; nc++)
            for (int i = nc * plane; i < (nc + 1) * plane; i++) r[i] = a[i] + b[nc % 64];
    };
    qk_bench::run_request_against(state, QK_API_ID_BCBINARY_FLOAT, &rec, sizeof(rec), kElems,
                                  "broadcast binary elements per second", plain);
}
BENCHMARK(BM_broadcast_binary_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "tensor-scalar elements per second".
void BM_tensor_scalar_request(benchmark::State &state) {
    open_with_inputs();
    qk_api_const_binary_float_t rec = {};
    rec.input_global_addr = kA;
    rec.output_global_addr = kR;
    rec.shape[0] = kElems;
    rec.dims = 1;
    rec.binary_type = 2;
    rec.dtype = QK_DTYPE_FP32;
    rec.C = 0.5f;
    const std::vector<float> a = qk_bench::read_back<float>(kA, kElems);
    std::vector<float> r(kElems);
    const auto plain = [&] {
        for (int i = 0; i < kElems; i++) r[i] = a[i] * 0.5f;
    };
    qk_bench::run_request_against(state, QK_API_ID_CONST_BINARY_FLOAT, &rec, sizeof(rec),
                                  kElems, "tensor-scalar elements per second", plain);
}
BENCHMARK(BM_tensor_scalar_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "binary shift elements per second".
void BM_binary_shift_request(benchmark::State &state) {
    open_with_inputs();
    qk_api_binary_shift_t rec = {};
    rec.A_global_addr = kA;
    rec.B_global_addr = kB;
    rec.R_global_addr = kR;
    for (int i = 0; i < 4; i++) rec.A_shape[i] = rec.B_shape[i] = kShape[i];
    rec.dims = 4;
    rec.binary_type = 0;
    rec.rshift = 1;
    rec.A_dtype = rec.B_dtype = rec.R_dtype = QK_DTYPE_INT8;
    run_request(state, QK_API_ID_BINARY_SHIFT, &rec, sizeof(rec),
                "binary shift elements per second");
}
BENCHMARK(BM_binary_shift_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
