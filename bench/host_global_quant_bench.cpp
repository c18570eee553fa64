// The quantisation global layers from the host's post to the poll's return:
// integer requantisation (id 35, mode 2, INT32 to INT8, single form, 4 Mi
// elements) and per-channel float dequantisation (id 41, INT8 to FP32,
// (1, 256, 128, 128)).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "host_request_bench.h"
#include "nodechip_dequant.h"
#include "nodechip_requant_int.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kElems = 4 << 20;
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + 4ull * kElems,
                   kTable = kGlobal + 8ull * kElems;

// "requantisation elements per second": id 35, mode 2, INT32 to INT8.
void BM_requant_int_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<int32_t> in(kElems);
    for (int i = 0; i < kElems; i++) in[i] = (i % 4001) - 2000;
    qk_host_s2d(0, kIn, in.data(), in.size() * 4);
    qk_api_requant_int_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.n = rec.c = rec.h = 1;
    rec.w = kElems;
    rec.multiplier = 3;
    rec.shift = -4;
    rec.offset = 2;
    rec.input_dtype = QK_DTYPE_INT32;
    rec.output_dtype = QK_DTYPE_INT8;
    rec.mode = 2;
    qk_bench::run_request(state, QK_API_ID_REQUANT_INT, &rec, sizeof(rec), kElems,
                          "requantisation elements per second");
}
BENCHMARK(BM_requant_int_request)->UseRealTime()->Unit(benchmark::kMillisecond);

// "per-channel dequantisation elements per second": id 41, INT8 to FP32.
void BM_dequant_float_perchannel_request(benchmark::State &state) {
    const int c = 256, hw = 128 * 128;
    qk_host_open(0, kMemSize);
    std::vector<int8_t> in((size_t)c * hw);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int8_t)(i % 251);
    qk_host_s2d(0, kIn, in.data(), in.size());
    std::vector<uint32_t> table(2 * c);
    for (int k = 0; k < c; k++) {
        const float scale = 0.01f * (float)(k + 1);
        table[2 * k] = (uint32_t)(k % 5);
        memcpy(&table[2 * k + 1], &scale, 4);
    }
    qk_host_s2d(0, kTable, table.data(), table.size() * 4);
    qk_api_dequant_float_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.dequant_global_addr = kTable;
    rec.n = 1;
    rec.c = c;
    rec.h = 128;
    rec.w = 128;
    rec.is_perchannel = 1;
    rec.input_dtype = QK_DTYPE_INT8;
    rec.output_dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_DEQUANT_FLOAT, &rec, sizeof(rec), (int64_t)c * hw,
                          "per-channel dequantisation elements per second");
}
BENCHMARK(BM_dequant_float_perchannel_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
