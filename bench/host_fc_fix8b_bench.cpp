// The int8 fully connected request (21) posted through the host runtime,
// timed from the post to the poll's return: L (256 x 1024) by R (1024 x
// 1024), an INT16 bias and an INT8 Y, K split. Reports "int8 fc GMAC/s".
#include <benchmark/benchmark.h>

#include <vector>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_fc.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr int M = 256, K = 1024, N = 1024;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kL = G, kR = G + 0x100000, kB = G + 0x300000, kY = G + 0x400000;

void BM_FcFix8b(benchmark::State &state) {
    qk_host_open(0, 16ull << 20);
    std::vector<int8_t> v((size_t)K * N);
    for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)((int)(i % 13) - 6);
    std::vector<int16_t> bias(N, 7);
    qk_host_s2d(0, kL, v.data(), (size_t)M * K);
    qk_host_s2d(0, kR, v.data(), v.size());
    qk_host_s2d(0, kB, bias.data(), bias.size() * 2);
    qk_api_fc_t r = {};
    r.L_global_addr = kL;
    r.R_global_addr = kR;
    r.bias_global_addr = kB;
    r.Y_global_addr = kY;
    r.L_row_num = M;
    r.L_col_num = K;
    r.R_col_num = N;
    r.have_bias = 1;
    r.L_dtype = r.R_dtype = r.Y_dtype = QK_DTYPE_INT8;
    r.bias_dtype = QK_DTYPE_INT16;
    r.rshift_num = 6;
    qk_bench::run_request(state, QK_API_ID_FC_FIX8B, &r, sizeof(r), (int64_t)M * K * N, "MAC");
    state.counters["int8 fc GMAC/s"] = benchmark::Counter(
        (double)state.iterations() * M * K * N / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FcFix8b)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
