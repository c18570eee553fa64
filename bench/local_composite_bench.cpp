// The FP32 special functions and activation composites on one resident
// (1, 64, 56, 56) tile, each timed from its call to tpu_poll, so that every
// command it issues runs on the tensor-engine thread inside the iteration.
// tpu_bdc_fp32_exp runs first; every later composite prints its time as
// "x exp", the ratio against exp's time on the same tile in the same run, so
// an outlier shows whatever the machine's load ("x exp (cpu)": the same ratio
// of the process's CPU time, engine thread included, which a crowded machine
// does not inflate).
#include <benchmark/benchmark.h>

#include <string.h>

#include <functional>
#include <string_view>

#include "cmodel_memory.h"
#include "local_kernel_bench.h"
#include "ratio_bench.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_kernel.h"

namespace {

constexpr int kH = 56, kW = 56;
const dim4 kShape = {1, 64, kH, kW};

// Tensors 16 KiB apart in every lane: a signed source in [-4, 4), a positive
// one in (0, 4], the result, four work tensors and a source of scattered bit
// patterns (every sign and exponent: zeros, denormals, infinities and NaNs
// among them); the tables above them.
constexpr local_addr_t kSigned = 0x0, kPositive = 0x4000, kDst = 0x8000, kW0 = 0xc000,
                       kW1 = 0x10000, kW2 = 0x14000, kW3 = 0x18000, kWide = 0x1c000;
constexpr local_addr_t kExpCoeff = 0x20000, kExpTable = 0x20400, kLogCoeff = 0x20800,
                       kErfCoeff = 0x20c00, kSinCoeff = 0x21000, kCosCoeff = 0x21400,
                       kTanCoeff = 0x21800, kArcsinCoeff = 0x21c00;

void fill_tile() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < kH * kW; i++) {
            const float step = (float)((i * 37 + lane) % 1024);
            const float s = step / 128.0f - 4.0f, q = (step + 1.0f) / 256.0f;
            memcpy(p + kSigned + 4 * i, &s, 4);
            memcpy(p + kPositive + 4 * i, &q, 4);
            uint32_t bits = (uint32_t)(i * 2654435761u + lane * 40503u);
            bits ^= bits >> 13;
            memcpy(p + kWide + 4 * i, &bits, 4);
        }
    }
    tpu_bdc_load_fp32_exp_coeff(kExpCoeff);
    tpu_bdc_load_fp32_exp_table(kExpTable);
    tpu_bdc_load_fp32_log_coeff(kLogCoeff);
    tpu_bdc_load_fp32_erf_coeff(kErfCoeff);
    tpu_bdc_load_fp32_sin_coeff(kSinCoeff);
    tpu_bdc_load_fp32_cos_coeff(kCosCoeff);
    tpu_bdc_load_fp32_tan_coeff(kTanCoeff);
    tpu_bdc_load_fp32_arcsin_coeff(kArcsinCoeff);
    tpu_poll();
}

// Wall and process CPU seconds per call of exp, measured by the first
// benchmark of the run.
qk_bench::times g_exp;

void run_composite(benchmark::State &state, const std::function<void()> &op, bool is_exp) {
    qk_bench::times sum;
    qk_bench::run_resident(
        state, "results/s", 64.0 * kH * kW,
        [&] {
            sum += qk_bench::times_of([&] {
                op();
                tpu_poll();
            });
        },
        fill_tile);
    // run_resident's warm-up call is in the sum too.
    const double calls = (double)(state.iterations() + 1);
    state.counters["cpu us"] = 1e6 * sum.cpu / calls;
    if (is_exp) g_exp = {sum.wall / calls, sum.cpu / calls};
    if (g_exp.wall <= 0) return;
    state.counters["x exp"] = sum.wall / calls / g_exp.wall;
    state.counters["x exp (cpu)"] = sum.cpu / calls / g_exp.cpu;
}

#define QK_COMPOSITE(name, ...)                                                   \
    void BM_##name(benchmark::State &state) {                                     \
        run_composite(state, [] { __VA_ARGS__; }, std::string_view(#name) == "exp"); \
    }                                                                             \
    BENCHMARK(BM_##name)->Unit(benchmark::kMicrosecond)->UseRealTime()

const dim4 *S = &kShape;

QK_COMPOSITE(exp, tpu_bdc_fp32_exp(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(expm1, tpu_bdc_fp32_expm1(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(log, tpu_bdc_fp32_log(kDst, kPositive, kW0, kLogCoeff, S));
QK_COMPOSITE(log1p, tpu_bdc_fp32_log1p(kDst, kPositive, kW0, kLogCoeff, S));
QK_COMPOSITE(rsqrt, tpu_bdc_fp32_rsqrt(kDst, kPositive, S));
QK_COMPOSITE(sqrt, tpu_bdc_fp32_sqrt(kDst, kPositive, S));
QK_COMPOSITE(exp_wide, tpu_bdc_fp32_exp(kDst, kWide, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(sqrt_wide, tpu_bdc_fp32_sqrt(kDst, kWide, S));
QK_COMPOSITE(gelu_wide, tpu_bdc_fp32_gelu(kDst, kWide, kW0, kW1, kW2, kW3, kExpCoeff, kErfCoeff,
                                     kExpTable, S));
QK_COMPOSITE(sqrt_signed, tpu_bdc_fp32_sqrt(kDst, kSigned, S));
QK_COMPOSITE(reciprocal, tpu_bdc_fp32_reciprocal(kDst, kSigned, S, nullptr, nullptr));
QK_COMPOSITE(compensate_reciprocal,
             tpu_bdc_fp32_compensate_reciprocal(kDst, kSigned, kW0, kW1, kW2, S, nullptr, 1));
QK_COMPOSITE(pow, tpu_bdc_fp32_pow(kDst, kPositive, kSigned, kW0, kW1, kExpCoeff, kLogCoeff,
                                   kExpTable, S));
QK_COMPOSITE(pow_C, tpu_bdc_fp32_pow_C(kDst, kPositive, kW0, kW1, kExpCoeff, kLogCoeff,
                                       kExpTable, 1.5f, S));
QK_COMPOSITE(C_pow, tpu_bdc_fp32_C_pow(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, 3.0f, S));
QK_COMPOSITE(elu, tpu_bdc_fp32_elu(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, 0.5f, S));
QK_COMPOSITE(sigmoid, tpu_bdc_fp32_sigmoid(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(silu, tpu_bdc_fp32_silu(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(log_sigmoid, tpu_bdc_fp32_log_sigmoid(kDst, kSigned, kW0, kW1, kExpCoeff,
                                                   kExpTable, kLogCoeff, S));
QK_COMPOSITE(softplus, tpu_bdc_fp32_softplus(kDst, kSigned, kW0, kW1, kExpCoeff, kLogCoeff,
                                             kExpTable, 2.0f, S));
QK_COMPOSITE(softsign, tpu_bdc_fp32_softsign(kDst, kSigned, S));
QK_COMPOSITE(mish, tpu_bdc_fp32_mish(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(hswish, tpu_bdc_fp_hswish(kDst, kSigned, kW0, S, DT_FP32));
QK_COMPOSITE(erf, tpu_bdc_fp32_erf(kDst, kSigned, kW0, kW1, kW2, kExpCoeff, kErfCoeff,
                                   kExpTable, S));
QK_COMPOSITE(gelu, tpu_bdc_fp32_gelu(kDst, kSigned, kW0, kW1, kW2, kW3, kExpCoeff, kErfCoeff,
                                     kExpTable, S));
QK_COMPOSITE(gelu_fast,
             tpu_bdc_fp32_gelu_fast(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(sign, tpu_bdc_sign(kDst, kSigned, S, DT_FP32));
QK_COMPOSITE(isfinite, tpu_bdc_fp_isfinite(kDst, kSigned, kW0, S, DT_FP32));
QK_COMPOSITE(sin, tpu_bdc_fp32_sin(kDst, kSigned, kW0, kSinCoeff, S));
QK_COMPOSITE(cos, tpu_bdc_fp32_cos(kDst, kSigned, kW0, kCosCoeff, S));
// tan overwrites its source, so it reads a copy.
QK_COMPOSITE(tan, tpu_bdc_cpy(kW1, kSigned, S, nullptr, nullptr, DT_FP32);
             tpu_bdc_fp32_tan(kDst, kW1, kW0, kTanCoeff, S));
QK_COMPOSITE(arcsin, tpu_bdc_fp32_arcsin(kDst, kSigned, kW0, kArcsinCoeff, S));
QK_COMPOSITE(sinh, tpu_bdc_fp32_sinh(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(cosh, tpu_bdc_fp32_cosh(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(tanh, tpu_bdc_fp32_tanh(kDst, kSigned, kW0, kW1, kExpCoeff, kExpTable, S));
QK_COMPOSITE(arcsinh, tpu_bdc_fp32_arcsinh(kDst, kSigned, kW0, kLogCoeff, S));
QK_COMPOSITE(arccosh, tpu_bdc_fp32_arccosh(kDst, kPositive, kW0, kLogCoeff, S));
QK_COMPOSITE(arctanh, tpu_bdc_fp32_arctanh(kDst, kSigned, kW0, kLogCoeff, S));

}  // namespace
