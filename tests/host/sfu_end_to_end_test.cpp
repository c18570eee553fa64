// Special functions end to end: the host runtime posts a named-kernel
// request through the ring; the kernel loads FP32 tensors spanning several
// lanes from global memory, broadcasts the exp, log, erf and sin tables into
// every lane, runs exp, log, sigmoid, gelu and sin into separate outputs and
// stores them; the host reads global memory back and compares with
// double-precision references.
// labels: memory threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "firmware_runtime.h"
#include "host/zelk_test_util.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace host_sfu_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kG = GLOBAL_MEM_START_ADDR;
// 40 channels: lanes 0 to 39, 64 elements each.
constexpr int N = 1, C = 40, H = 2, W = 32, kCount = N * C * H * W;

struct sfu_e2e_args {
    uint64_t x, pos;                           // inputs: any sign, positive
    uint64_t exp, log, sigmoid, gelu, sin;     // outputs
};

// Offsets in every lane: FP32 tensors of 256 bytes per lane, tables above.
constexpr local_addr_t kX = 0x0000, kPos = 0x1000, kExp = 0x2000, kLog = 0x3000,
                       kSigmoid = 0x4000, kGelu = 0x5000, kSin = 0x6000;
constexpr local_addr_t kWork0 = 0x7000, kWork1 = 0x8000, kWork2 = 0x9000, kWork3 = 0xa000;
constexpr local_addr_t kExpCoeff = 0x20000, kExpTable = 0x20400, kLogCoeff = 0x20800,
                       kErfCoeff = 0x20c00, kSinCoeff = 0x20d00;

void sfu_e2e_kernel(const void *record) {
    sfu_e2e_args a;
    memcpy(&a, record, sizeof(a));
    const dim4 shape = {N, C, H, W};
    tpu_initialize();
    tpu_gdma_cpy_S2L(kX, a.x, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(kPos, a.pos, &shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_load_fp32_exp_coeff(kExpCoeff);
    tpu_bdc_load_fp32_exp_table(kExpTable);
    tpu_bdc_load_fp32_log_coeff(kLogCoeff);
    tpu_bdc_load_fp32_erf_coeff(kErfCoeff);
    tpu_bdc_load_fp32_sin_coeff(kSinCoeff);

    tpu_bdc_fp32_exp(kExp, kX, kWork0, kWork1, kExpCoeff, kExpTable, &shape);
    tpu_bdc_fp32_log(kLog, kPos, kWork0, kLogCoeff, &shape);
    tpu_bdc_fp32_sigmoid(kSigmoid, kX, kWork0, kWork1, kExpCoeff, kExpTable, &shape);
    tpu_bdc_fp32_gelu(kGelu, kX, kWork0, kWork1, kWork2, kWork3, kExpCoeff, kErfCoeff, kExpTable,
                      &shape);
    tpu_bdc_fp32_sin(kSin, kX, kWork0, kSinCoeff, &shape);

    tpu_gdma_cpy_L2S(a.exp, kExp, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.log, kLog, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.sigmoid, kSigmoid, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.gelu, kGelu, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(a.sin, kSin, &shape, nullptr, nullptr, DT_FP32);
    tpu_poll();
}

double sigmoid_ref(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double gelu_ref(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

TEST(SfuEndToEnd, NamedKernelComputesSpecialFunctions) {
    tpu_register_kernel_func("sfu_e2e", sfu_e2e_kernel);
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    sfu_e2e_args args = {};
    uint64_t at = kG;
    auto next = [&] {
        const uint64_t r = at;
        at += (kCount * 4 + 0xfff) & ~0xfffull;
        return r;
    };
    args.x = next();
    args.pos = next();
    args.exp = next();
    args.log = next();
    args.sigmoid = next();
    args.gelu = next();
    args.sin = next();

    // x evenly over [-4, 4] with 0 at element 0; pos geometric over [1e-3, 1e3]
    // with 1 at element 0.
    std::vector<float> x(kCount), pos(kCount);
    for (int i = 0; i < kCount; i++) {
        const double t = (double)i / (kCount - 1);
        x[i] = (float)(-4.0 + 8.0 * t);
        pos[i] = (float)(1e-3 * std::pow(1e6, t));
    }
    x[0] = 0.0f;
    pos[0] = 1.0f;
    ASSERT_EQ(qk_host_s2d(0, args.x, x.data(), kCount * 4), 0);
    ASSERT_EQ(qk_host_s2d(0, args.pos, pos.data(), kCount * 4), 0);

    const std::vector<uint8_t> p = qk_test::zelk_payload("sfu_e2e", args);
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);

    const auto read_back = [](uint64_t addr) { return qk_test::read_back<float>(addr, kCount); };
    const std::vector<float> e = read_back(args.exp), l = read_back(args.log),
                             s = read_back(args.sigmoid), g = read_back(args.gelu),
                             sn = read_back(args.sin);
    // |got - ref| <= abs + rel |ref|; tolerances measured once on this model and
    // kept as the baseline.
    struct Check {
        const char *name;
        const std::vector<float> &got, &in;
        double (*ref)(double);
        double rel, abs;
    } checks[] = {
        {"exp", e, x, [](double v) { return std::exp(v); }, 2.5e-7, 0},
        {"log", l, pos, [](double v) { return std::log(v); }, 2.5e-7, 4e-7},
        {"sigmoid", s, x, sigmoid_ref, 5e-7, 2e-7},
        {"gelu", g, x, gelu_ref, 5e-7, 6e-7},
        {"sin", sn, x, [](double v) { return std::sin(v); }, 5e-7, 1.2e-6},
    };
    for (const Check &c : checks)
        for (int i = 0; i < kCount; i++) {
            const double want = c.ref(c.in[i]);
            ASSERT_LE(std::fabs(c.got[i] - want), c.abs + c.rel * std::fabs(want))
                << c.name << " at " << c.in[i] << ": got " << c.got[i] << ", want " << want;
        }
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_NEAR(l[0], 0.0f, 1.2e-7);
    EXPECT_EQ(qk_host_close(0), 0);
}

}  // namespace

}  // namespace host_sfu_end_to_end_test
