// Element-wise global requests from the host's post to the poll's return:
// the weighted sum (id 11) of two FP32 inputs of 4 Mi elements ("eltwise
// elements per second", with the ratio to a plain loop of the same
// mathematics over host copies of the same arrays, "x plain loop"), and the rotate (id 56) of a 16 MiB INT8 tensor
// (64, 256, 1024) by 100 along axis 1 ("shift bytes per second"), and the
// int8 broadcast add with scales (id 25) of (16, 64, 64, 64) and
// (1, 64, 1, 64) ("int8 broadcast binary elements per second").
#include <benchmark/benchmark.h>

#include <vector>

#include "base_def.h"
#include "nodechip_bcbinary.h"
#include "host_request_bench.h"
#include "nodechip_eltwise.h"
#include "nodechip_shift.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 80ull << 20;
constexpr uint64_t kIn = G, kOut = G + (24ull << 20), kR = G + (48ull << 20);

void BM_eltwise_sum_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int64_t count = 4ll << 20;
    qk_bench::fill(kIn, (size_t)count, QK_DTYPE_FP32);
    qk_bench::fill(kOut, (size_t)count, QK_DTYPE_FP32);
    qk_api_eltwise_t rec = {};
    rec.A_global_addr = kIn;
    rec.B_global_addr = kOut;
    rec.R_global_addr = kR;
    rec.n = 1;
    rec.c = 64;
    rec.h = 256;
    rec.w = 256;
    rec.op = 1;
    rec.coeff[0] = 0x40000000u;  // 2.0
    rec.coeff[1] = 0x40400000u;  // 3.0
    rec.dtype = QK_DTYPE_FP32;
    const std::vector<float> a = qk_bench::read_back<float>(kIn, (size_t)count),
                             b = qk_bench::read_back<float>(kOut, (size_t)count);
    std::vector<float> r((size_t)count);
    const auto plain = [&] {
        for (size_t i = 0; i < (size_t)count; i++) r[i] = 2.0f * a[i] + 3.0f * b[i];
    };
    qk_bench::run_request_against(state, QK_API_ID_ELTWISE, &rec, sizeof(rec), count,
                                  "eltwise elements per second", plain);
}

void BM_shift_rotate_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int n = 64, c = 256, w = 1024;
    const int64_t bytes = (int64_t)n * c * w;
    qk_bench::fill(kIn, (size_t)bytes / 4, QK_DTYPE_FP32);
    qk_api_shift_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    rec.shape[0] = n;
    rec.shape[1] = c;
    rec.shape[2] = w;
    rec.dims = 3;
    rec.axis = 1;
    rec.mode = 2;
    rec.count = 100;
    rec.dtype = QK_DTYPE_INT8;
    qk_bench::run_request(state, QK_API_ID_SHIFT, &rec, sizeof(rec), bytes,
                          "shift bytes per second");
    state.counters["bytes/s"] =
        benchmark::Counter((double)bytes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_bcbinary_fix8b_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int64_t count = 16ll * 64 * 64 * 64;
    qk_bench::fill(kIn, (size_t)count / 4, QK_DTYPE_FP32);
    qk_bench::fill(kOut, 64 * 64 / 4, QK_DTYPE_FP32);
    qk_api_bcbinary_fix8b_t rec = {};
    rec.A_global_addr = kIn;
    rec.B_global_addr = kOut;
    rec.R_global_addr = kR;
    const int32_t as[4] = {16, 64, 64, 64}, bs[4] = {1, 64, 1, 64};
    for (int i = 0; i < 4; i++) {
        rec.A_shape[i] = as[i];
        rec.B_shape[i] = bs[i];
    }
    rec.scale_A = 3;
    rec.scale_B = 5;
    rec.rshift_A = 1;
    rec.rshift_B = 2;
    rec.A_dtype = rec.B_dtype = rec.R_dtype = QK_DTYPE_INT8;
    rec.binary_type = 0;
    qk_bench::run_request(state, QK_API_ID_BCBINARY_FIX8B, &rec, sizeof(rec), count,
                          "int8 broadcast binary elements per second");
}

}  // namespace

BENCHMARK(BM_eltwise_sum_request)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_shift_rotate_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bcbinary_fix8b_request)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
