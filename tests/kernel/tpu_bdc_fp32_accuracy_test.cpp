// Accuracy of the FP32 special functions and their composites on the model:
// a grid of normal inputs per function, spread over all 64 lanes (so every
// lane reads its own copy of the tables), against a double-precision
// reference written here. The error of one result is
// |got - ref| / max(1, |ref|): absolute below 1, relative above. The
// tolerances are the recorded baseline, a little above the errors measured
// when the composites were written; a larger error is a regression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "kernel/sfu_test_util.h"
#include "qet9k/cmodel/move_test_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_sfu.h"

namespace kernel_tpu_bdc_fp32_accuracy_test {

namespace {

using namespace qk_move_test;
using namespace qk_sfu_test;

constexpr uint32_t SRC = 0x0, SRC1 = 0x1000, DST = 0x2000, W0 = 0x3000, W1 = 0x4000,
                   W2 = 0x5000, W3 = 0x6000;

// 256 inputs: (1, 64, 1, 4).
constexpr int kC = 64, kW = 4, kCount = kC * kW;
const dim4 kShape = {1, kC, 1, kW};

// The second operand of pow: an exponent falling from 2 to -1.5 over the grid.
float pow_exponent(float x) { return 2.5f - x; }

double gelu_ref(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }
double gelu_fast_ref(double x) {
    return 0.5 * x * (1 + std::tanh(0.797884583 * (x + 0.044715 * x * x * x)));
}
double sigmoid_ref(double x) { return 1 / (1 + std::exp(-x)); }

struct Case {
    const char *name;
    float lo, hi;
    std::function<void()> run;  // SRC (and SRC1) to DST over kShape
    std::function<double(float)> ref;
    double tol;       // the baseline
    double measured;  // the largest error when the baseline was set
};

using Fp32Accuracy = SfuTablesNode;

TEST_F(Fp32Accuracy, NormalInputsWithinBaseline) {
    const dim4 *s = &kShape;
    const Case cases[] = {
        {"exp", -20, 20,
         [s] { tpu_bdc_fp32_exp(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return std::exp((double)x); },
         2e-7, 1.15e-7},
        {"log", 0.01f, 100,
         [s] { tpu_bdc_fp32_log(DST, SRC, W0, LOG_COEFF, s); },
         [](float x) { return std::log((double)x); },
         2.5e-7, 1.73e-7},
        {"sqrt", 0.01f, 1000,
         [s] { tpu_bdc_fp32_sqrt(DST, SRC, s); },
         [](float x) { return std::sqrt((double)x); },
         2e-7, 1.38e-7},
        {"reciprocal", 0.1f, 100,
         [s] { tpu_bdc_fp32_reciprocal(DST, SRC, s, nullptr, nullptr); },
         [](float x) { return 1 / (double)x; },
         2.5e-7, 1.57e-7},
        {"pow", 0.5f, 4,
         [s] {
             tpu_bdc_fp32_pow(DST, SRC, SRC1, W0, W1, EXP_COEFF, LOG_COEFF, EXP_TABLE, s);
         },
         [](float x) { return std::pow((double)x, (double)pow_exponent(x)); },
         3e-7, 2.25e-7},
        {"sigmoid", -10, 10,
         [s] { tpu_bdc_fp32_sigmoid(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return sigmoid_ref(x); },
         3e-7, 2.24e-7},
        {"tanh", -5, 5,
         [s] { tpu_bdc_fp32_tanh(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return std::tanh((double)x); },
         6e-7, 4.49e-7},
        {"sinh", -5, 5,
         [s] { tpu_bdc_fp32_sinh(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return std::sinh((double)x); },
         4e-7, 3.02e-7},
        {"cosh", -5, 5,
         [s] { tpu_bdc_fp32_cosh(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return std::cosh((double)x); },
         4.5e-7, 3.35e-7},
        {"erf", -3, 3,
         [s] {
             tpu_bdc_fp32_erf(DST, SRC, W0, W1, W2, EXP_COEFF, ERF_COEFF, EXP_TABLE, s);
         },
         [](float x) { return std::erf((double)x); },
         4e-7, 3.01e-7},
        {"gelu", -5, 5,
         [s] {
             tpu_bdc_fp32_gelu(DST, SRC, W0, W1, W2, W3, EXP_COEFF, ERF_COEFF, EXP_TABLE, s);
         },
         [](float x) { return gelu_ref(x); },
         1.2e-7, 7.73e-8},
        {"gelu_fast", -5, 5,
         [s] { tpu_bdc_fp32_gelu_fast(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return gelu_fast_ref(x); },
         9e-7, 7.00e-7},
        {"mish", -5, 5,
         [s] { tpu_bdc_fp32_mish(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return x * std::tanh(std::log1p(std::exp((double)x))); },
         1.5e-6, 1.18e-6},
        {"softplus", -10, 10,
         [s] {
             tpu_bdc_fp32_softplus(DST, SRC, W0, W1, EXP_COEFF, LOG_COEFF, EXP_TABLE, 1.0f, s);
         },
         [](float x) { return std::log1p(std::exp((double)x)); },
         3e-7, 2.30e-7},
        {"silu", -10, 10,
         [s] { tpu_bdc_fp32_silu(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         [](float x) { return x * sigmoid_ref(x); },
         3.5e-7, 2.43e-7},
        {"sin", -10, 10,
         [s] { tpu_bdc_fp32_sin(DST, SRC, W0, SIN_COEFF, s); },
         [](float x) { return std::sin((double)x); },
         9e-7, 6.98e-7},
        {"cos", -10, 10,
         [s] { tpu_bdc_fp32_cos(DST, SRC, W0, COS_COEFF, s); },
         [](float x) { return std::cos((double)x); },
         9e-7, 6.56e-7},
        {"tan", -1.4f, 1.4f,
         [s] { tpu_bdc_fp32_tan(DST, SRC, W0, TAN_COEFF, s); },
         [](float x) { return std::tan((double)x); },
         9e-7, 6.63e-7},
        {"arcsin", -0.99f, 0.99f,
         [s] { tpu_bdc_fp32_arcsin(DST, SRC, W0, ARCSIN_COEFF, s); },
         [](float x) { return std::asin((double)x); },
         1.1e-5, 8.61e-6},
        {"arcsinh", -10, 10,
         [s] { tpu_bdc_fp32_arcsinh(DST, SRC, W0, LOG_COEFF, s); },
         [](float x) { return std::asinh((double)x); },
         1e-5, 7.75e-6},
        {"arctanh", -0.9f, 0.9f,
         [s] { tpu_bdc_fp32_arctanh(DST, SRC, W0, LOG_COEFF, s); },
         [](float x) { return std::atanh((double)x); },
         3e-7, 2.06e-7},
    };
    const View src{SRC, 1, kC, 1, kW, 4}, src1{SRC1, 1, kC, 1, kW, 4}, dst{DST, 1, kC, 1, kW, 4};
    for (const Case &k : cases) {
        std::vector<float> x(kCount), y(kCount);
        for (int i = 0; i < kCount; i++) {
            x[i] = k.lo + (k.hi - k.lo) * (float)i / (float)(kCount - 1);
            y[i] = pow_exponent(x[i]);
        }
        store(src, x);
        store(src1, y);
        k.run();
        wait();
        const std::vector<float> got = load<float>(dst);
        double worst = 0;
        float worst_x = 0;
        for (int i = 0; i < kCount; i++) {
            const double ref = k.ref(x[i]);
            const double err = std::fabs((double)got[i] - ref) / std::max(1.0, std::fabs(ref));
            if (!(err <= worst)) {
                worst = err;
                worst_x = x[i];
            }
        }
        EXPECT_LE(worst, k.tol) << k.name << " at " << worst_x << " (measured " << k.measured
                                << " when the baseline was set)";
    }
}

}  // namespace

}  // namespace kernel_tpu_bdc_fp32_accuracy_test
