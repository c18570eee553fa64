// Batch matrix-multiply local kernels in normal mode on one core, the tile
// resident in local memory, timed from the kernel call to tpu_poll:
// M = 64 rows, K = 512, N = 512. Reports multiply-accumulates per second.
//   float: FP16 operands, FP32 result, a bias row;
//   8-bit: constant right zero point, bias, requantisation to DT_INT8.
#include <benchmark/benchmark.h>

#include "local_kernel_bench.h"
#include "nodechip_batch_matmul.h"

namespace {

constexpr int kM = 64, kK = 512, kN = 512;
constexpr double kMacs = (double)kM * kK * kN;
constexpr local_addr_t kL = 0x0, kR = 0x1000, kY = 0x4000, kBias = 0x5000, kZp = 0x5800,
                       kBuf = 0x6000;

void BM_batch_matmul_float_fp16_fp32_bias(benchmark::State &state) {
    const dim4 Ls = {1, kM, kK, 1}, Rs = {1, kK, kN, 1};
    qk_bench::run_resident(state, "MAC/s", kMacs, [&] {
        nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 0.0f, &Rs, DT_FP16,
                                             DT_FP32, DT_FP32, 0, 0, 0, 1, 0, 0, 0, 0);
    });
}
BENCHMARK(BM_batch_matmul_float_fp16_fp32_bias)->UseRealTime();

void BM_batch_matmul_fix8b_zp_bias_requant_int8(benchmark::State &state) {
    const dim4 Ls = {1, kM, kK, 1}, Rs = {1, kK, kN, 1};
    qk_bench::run_resident(state, "MAC/s", kMacs, [&] {
        nodechip_batch_matmul_fix8b_local_v2(kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8,
                                             DT_INT8, DT_INT8, DT_INT32, DT_INT8, 0, 0, 0, 1, 1,
                                             3, 0, 0, 0, 2, 0, 0, 3, -12, 1, RM_HALF_UP, 0, 0, 0,
                                             0, 0, 0);
    });
}
BENCHMARK(BM_batch_matmul_fix8b_zp_bias_requant_int8)->UseRealTime();

}  // namespace
