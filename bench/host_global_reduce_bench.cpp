// The reductions from the host's post to the poll's return: the float
// request (id 24) summing over W, and over C through the transpose, of a
// (1, 256, 128, 128) FP32 tensor, and the int8 request (id 28) averaging
// over H and W of a (1, 256, 128, 128) INT8 tensor. Reports input elements
// per second; the float requests are read against a plain loop of the same
// sums over the same array.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "host_request_bench.h"
#include "host_request_ratio.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 160ull << 20;
constexpr int kElems = 256 * 128 * 128;  // 4 Mi
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + (32ull << 20), kBuf = kGlobal + (48ull << 20);

std::vector<float> input_values() {
    std::vector<float> v(kElems);
    for (int i = 0; i < kElems; i++) v[i] = (float)(i % 2001) * 0.01f - 10.0f;
    return v;
}

void open_with_input() {
    qk_host_open(0, kMemSize);
    const std::vector<float> v = input_values();
    qk_host_s2d(0, kIn, v.data(), v.size() * 4);
}

qk_api_reduce_t float_record(int axis) {
    qk_api_reduce_t rec = {};
    rec.input_global_addr = kIn;
    rec.buffer_global_addr = kBuf;
    rec.output_global_addr = kOut;
    const int shape[4] = {1, 256, 128, 128};
    memcpy(rec.shape, shape, sizeof(shape));
    rec.axis_list[0] = axis;
    rec.dims = 4;
    rec.axis_num = 1;
    rec.method = REDUCE_SUM;
    rec.dtype = QK_DTYPE_FP32;
    return rec;
}

// "reduce elements per second", over W.
void BM_reduce_w_request(benchmark::State &state) {
    open_with_input();
    const qk_api_reduce_t rec = float_record(3);
    const std::vector<float> x = input_values();
    std::vector<float> y(256 * 128);
    qk_bench::run_request_against(state, QK_API_ID_REDUCE, &rec, sizeof(rec), kElems,
                                  "reduce elements per second", [&] {
                                      for (size_t r = 0; r < y.size(); r++) {
                                          float s = 0.0f;
                                          for (size_t i = 0; i < 128; i++) s += x[r * 128 + i];
                                          y[r] = s;
                                      }
                                      benchmark::ClobberMemory();
                                  });
}
BENCHMARK(BM_reduce_w_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "reduce elements per second", over C (transpose road).
void BM_reduce_c_request(benchmark::State &state) {
    open_with_input();
    const qk_api_reduce_t rec = float_record(1);
    const std::vector<float> x = input_values();
    std::vector<float> y(128 * 128);
    qk_bench::run_request_against(state, QK_API_ID_REDUCE, &rec, sizeof(rec), kElems,
                                  "reduce elements per second", [&] {
                                      for (size_t i = 0; i < y.size(); i++) y[i] = 0.0f;
                                      for (size_t c = 0; c < 256; c++)
                                          for (size_t i = 0; i < y.size(); i++)
                                              y[i] += x[c * y.size() + i];
                                      benchmark::ClobberMemory();
                                  });
}
BENCHMARK(BM_reduce_c_request)->UseManualTime()->Unit(benchmark::kMillisecond);

// "int8 reduce elements per second", mean over H and W.
void BM_reduce_int8_hw_request(benchmark::State &state) {
    open_with_input();
    qk_api_reduce_fix8b_t rec = {};
    rec.input_global_addr = kIn;
    rec.buffer_global_addr = kBuf;
    rec.output_global_addr = kOut;
    const int shape[4] = {1, 256, 128, 128};
    memcpy(rec.shape, shape, sizeof(shape));
    rec.axis_list[0] = 2;
    rec.axis_list[1] = 3;
    rec.dims = 4;
    rec.axis_num = 2;
    rec.method = REDUCE_MEAN;
    rec.input_scale = 0.5f;
    rec.output_scale = 1.0f;
    rec.input_dtype = QK_DTYPE_INT8;
    rec.output_dtype = QK_DTYPE_INT8;
    qk_bench::run_request(state, QK_API_ID_REDUCE_FIX8B, &rec, sizeof(rec), kElems,
                          "int8 reduce elements per second");
}
BENCHMARK(BM_reduce_int8_hw_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
