// Batch matrix products posted through the host runtime, timed from the post
// to the poll's return: batch 8 of (64 x 512) x (512 x 512), id 8 with FP16
// operands into FP32 and id 23 with INT8 operands into INT32 sums. Reports
// "batch matmul GMAC/s".
#include <benchmark/benchmark.h>

#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_batch_matmul.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Times two batch matrix products of the same size, one on FP16 and one on INT8 operands. Each
// benchmark opens the device, writes L and R, posts its record through qk_bench::run_request and
// then calls report, which needs the final iteration count and so must come after the timed loop.
constexpr int B = 8, M = 64, K = 512, N = 512;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The largest operand, R in FP16, takes 8 x 512 x 512 x 2 bytes = 4 MiB and ends at offset
// 0x600000, below kZ. The 4-byte results take 1 MiB from kY.
constexpr uint64_t kL = G, kR = G + 0x200000, kZ = G + 0xa00000, kY = G + 0xc00000;

void report(benchmark::State &state) {
    // One request is 8 x 64 x 512 x 512 = 134,217,728 products, about 0.134 GMAC; kIsRate divides
    // the total by the elapsed time.
    state.counters["batch matmul GMAC/s"] = benchmark::Counter(
        (double)state.iterations() * B * M * K * N / 1e9, benchmark::Counter::kIsRate);
}

void BM_BatchMatmulFp16(benchmark::State &state) {
    qk_host_open(0, 64ull << 20);
    qk_bench::fill(kL, (size_t)B * M * K, QK_DTYPE_FP16);
    qk_bench::fill(kR, (size_t)B * K * N, QK_DTYPE_FP16);
    qk_api_batch_matmul_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.Y_global_addr = kY;
    r.batch = B;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.in_dtype = QK_DTYPE_FP16;
    r.Y_dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_BATCH_MATMUL, &r, sizeof(r), (int64_t)B * M * K * N,
                          "MAC");
    report(state);
}
BENCHMARK(BM_BatchMatmulFp16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchMatmulInt8(benchmark::State &state) {
    qk_host_open(0, 64ull << 20);
    std::vector<int8_t> v((size_t)B * K * N);
    for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)((int)(i % 11) - 5);
    // L takes the first 262,144 bytes of the pattern made for R, values -5 to 5.
    qk_host_s2d(0, kL, v.data(), (size_t)B * M * K);
    qk_host_s2d(0, kR, v.data(), v.size());
    qk_api_batch_matmul_fix8b_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.zp_global_addr = kZ;
    r.Y_global_addr = kY;
    r.batch = B;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.L_dtype = QK_DTYPE_INT8;
    r.R_dtype = QK_DTYPE_INT8;
    r.zp_is_const = 1;
    r.zp_value = 2;
    qk_bench::run_request(state, QK_API_ID_BATCH_MATMUL_FIX8B, &r, sizeof(r),
                          (int64_t)B * M * K * N, "MAC");
    report(state);
}
BENCHMARK(BM_BatchMatmulInt8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
