// The vector forms of the matrix multiply cores (4, 8 and 16 lanes) give the
// bits of the plain element loops, on random values mixed with NaNs,
// infinities, denormals, zeros and the largest finite values, over shapes
// with tails in every direction. The plain FP32 loop is itself checked
// against the engine's order written out here, the integer sums against a
// plain wrapping loop. The half-precision
// convolution engine, which shares the block adder, gives the same bits at
// every width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atomic_mm.h"
#include "atomic_mm2.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "mm_fields.h"
#include "qet9k/cmodel/mm_test_util.h"
#include "qet9k/cmodel/model_test_util.h"

namespace qet9k_cmodel_mm_vector_forms_test {

namespace {

using mm_test::bitsf;
using mm_test::fbits;
using qk::model::kConvBlock;
using qk::model::mm_isa;
using qk::model::MM_ISA_AVX2;
using qk::model::MM_ISA_AVX512;
using qk::model::MM_ISA_PLAIN;
using qk::model::MM_ISA_SSE2;

const mm_isa kVectorForms[] = {MM_ISA_SSE2, MM_ISA_AVX2, MM_ISA_AVX512};

template <typename... Args>
std::string case_name(const char *fmt, Args... args) {
    char buf[128];
    snprintf(buf, sizeof(buf), fmt, args...);
    return buf;
}

const char *form_name(mm_isa isa) {
    switch (isa) {
    case MM_ISA_SSE2: return "4 lanes";
    case MM_ISA_AVX2: return "8 lanes";
    case MM_ISA_AVX512: return "16 lanes";
    default: return "plain";
    }
}

// NaN, infinities, denormals, zeros and the largest finite values.
const uint32_t kEdges[] = {0x7fc00000u, 0x7f800000u, 0xff800000u, 0x00000001u, 0x807fffffu,
                           0x00400000u, 0x00000000u, 0x80000000u, 0x7f7fffffu, 0xff7fffffu,
                           0x00800000u, 0x80800000u};

// Values of many magnitudes, with an edge value at the given rate.
std::vector<float> mixed_values(std::mt19937 &g, size_t n, double edge_rate) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-10, 10);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    std::vector<float> v(n);
    for (float &x : v) x = pick(g) < edge_rate ? bitsf(kEdges[which(g)]) : std::ldexp(u(g), e(g));
    return v;
}

// ---------------------------------------------------------------------------
// FP32 (first matrix multiply).

enum LeftForm { PLAIN_L, TRANS_L, CONST_L };

struct Fp32Case {
    int M, K, N;
    LeftForm left;
    bool add_result, bias_vector;
    double edge_rate;
};

// A case's operands, drawn with its rate of edge values, and its name.
struct Fp32Operands {
    std::vector<float> L, R, bias, prev;
    std::string name;
};

Fp32Operands fp32_operands(std::mt19937 &g, const Fp32Case &c) {
    Fp32Operands op;
    const size_t lsize = c.left == CONST_L ? 1 : (size_t)c.M * c.K;
    op.L = mixed_values(g, lsize, c.edge_rate);
    op.R = mixed_values(g, (size_t)c.K * c.N, c.edge_rate);
    op.bias = mixed_values(g, (size_t)c.N, c.edge_rate);
    op.prev = mixed_values(g, (size_t)c.M * c.N, c.edge_rate);
    op.name = case_name("%dx%dx%d left %d add %d edges %.2f", c.M, c.K, c.N, (int)c.left,
                        (int)c.add_result, c.edge_rate);
    return op;
}

// The engine's order: a bias sum and a second sum (the previous Y with
// accumulation, else 0), a counter starting at 1 (2 with accumulation);
// product k goes to the second sum when counter + k is odd.
float engine_element(const Fp32Case &c, const std::vector<float> &L, const std::vector<float> &R,
                     const std::vector<float> &bias, const std::vector<float> &prev, int i,
                     int j) {
    float bias_sum = c.bias_vector ? bias[j] : bias[0];
    float second = c.add_result ? prev[(size_t)i * c.N + j] : 0.0f;
    const int counter = c.add_result ? 2 : 1;
    for (int k = 0; k < c.K; k++) {
        float l;
        if (c.left == PLAIN_L)
            l = L[(size_t)i * c.K + k];
        else if (c.left == TRANS_L)
            l = L[(size_t)k * c.M + i];
        else
            l = L[0];
        const float p = l * R[(size_t)k * c.N + j];
        if ((counter + k) % 2 == 1)
            second = second + p;
        else
            bias_sum = bias_sum + p;
    }
    return bias_sum + second;
}

std::vector<float> run_fp32(const Fp32Case &c, const std::vector<float> &L,
                            const std::vector<float> &R, const std::vector<float> &bias,
                            const std::vector<float> &prev, mm_isa isa) {
    MM_PARAM p;
    memset(&p, 0, sizeof(p));
    p.M = c.M;
    p.K = c.K;
    p.N = c.N;
    p.add_result = c.add_result;
    memcpy(&p.bias_const, &bias[0], 4);
    qk::model::mm_left left{L.data(), c.K, 1};
    if (c.left == TRANS_L) left = {L.data(), 1, c.M};
    if (c.left == CONST_L) left = {L.data(), 0, 0};
    std::vector<float> Y((size_t)c.M * c.N, -3.0f);
    qk::model::atomic_mm_core_fp32(&p, left, R.data(), c.bias_vector ? bias.data() : nullptr,
                                   Y.data(), c.add_result ? prev.data() : nullptr, nullptr, isa);
    return Y;
}

TEST(MmVectorForms, Fp32FormsGiveThePlainBits) {
    const Fp32Case cases[] = {
        {11, 37, 53, PLAIN_L, false, true, 0.0},  // row, column and k tails
        {11, 37, 53, PLAIN_L, true, false, 0.0},  //
        {17, 20, 48, TRANS_L, true, true, 0.0},   //
        {9, 33, 40, CONST_L, false, false, 0.0},  //
        {1, 1, 16, PLAIN_L, true, true, 0.0},     // one product
        {64, 64, 64, PLAIN_L, false, true, 0.03}, // edge values throughout
        {13, 31, 67, TRANS_L, true, true, 0.05},  //
        {8, 16, 32, PLAIN_L, false, false, 0.3},  // mostly edges
        {64, 64, 64, TRANS_L, true, true, 0.02},  // whole row blocks, each left form
        {40, 63, 48, PLAIN_L, true, false, 0.01}, //
        {16, 65, 33, TRANS_L, false, true, 0.0},  //
        {24, 128, 16, CONST_L, true, true, 0.02}, //
        // Several passes over k (the last one short, of one product, or
        // whole), groups of row blocks with a short last group, one block
        // and a row.
        {50, 300, 40, PLAIN_L, true, true, 0.01},   //
        {27, 257, 35, TRANS_L, false, false, 0.02}, //
        {30, 256, 24, CONST_L, true, true, 0.0},    //
        {4, 129, 17, PLAIN_L, false, true, 0.05},   //
        {5, 0, 20, PLAIN_L, true, true, 0.0},     // no product
        {5, 0, 20, TRANS_L, false, false, 0.0},   //
    };
    std::mt19937 g(2024);
    for (const Fp32Case &c : cases) {
        const Fp32Operands op = fp32_operands(g, c);
        const std::vector<float> &L = op.L, &R = op.R, &bias = op.bias, &prev = op.prev;
        const std::string &name = op.name;
        const std::vector<float> plain = run_fp32(c, L, R, bias, prev, MM_ISA_PLAIN);
        for (int i = 0; i < c.M; i++)
            for (int j = 0; j < c.N; j++) {
                const float want = engine_element(c, L, R, bias, prev, i, j);
                const float got = plain[(size_t)i * c.N + j];
                if (std::isnan(want))
                    ASSERT_TRUE(std::isnan(got)) << name << " at " << i << "," << j;
                else
                    ASSERT_EQ(fbits(got), fbits(want)) << name << " at " << i << "," << j;
            }
        for (mm_isa isa : kVectorForms) {
            if (!qk::model::mm_isa_available(isa)) continue;
            const std::vector<float> got = run_fp32(c, L, R, bias, prev, isa);
            for (size_t e = 0; e < got.size(); e++)
                ASSERT_EQ(fbits(got[e]), fbits(plain[e]))
                    << name << " " << form_name(isa) << " element " << e;
        }
    }
}

// The 8-lane form takes the even and the odd products of a block of rows in
// two passes, and copies a strip's rows once for all row blocks when K
// fits one pass: row counts around the block and its multiples, K around
// one pass (odd, even, one product) and past it, strips of one and two
// vectors with column tails, each left form, with and without the previous
// result, with and without edge values, against the plain loop.
TEST(MmVectorForms, Fp32TwoPassBlocksGiveThePlainBits) {
    const Fp32Case cases[] = {
        {6, 1, 16, PLAIN_L, false, true, 0.0},      // one block, one product
        {7, 2, 16, PLAIN_L, true, false, 0.0},      // a block and a row
        {12, 3, 24, TRANS_L, false, true, 0.0},     // two blocks, a one-vector strip
        {13, 127, 32, PLAIN_L, true, true, 0.02},   // K odd below one pass
        {47, 128, 40, TRANS_L, true, false, 0.01},  // K one whole pass
        {49, 129, 16, PLAIN_L, false, true, 0.02},  // a second pass of one product
        {101, 64, 48, PLAIN_L, false, false, 0.0},  // many row blocks, one copy
        {64, 64, 64, CONST_L, true, true, 0.03},    //
        {53, 255, 33, TRANS_L, false, true, 0.01},  // groups of blocks, last pass odd
        {96, 260, 17, PLAIN_L, true, true, 0.0},    // whole groups, a short last pass
        {11, 64, 35, PLAIN_L, false, true, 0.4},    // mostly edges: NaNs in most blocks
    };
    std::mt19937 g(4099);
    for (const Fp32Case &c : cases) {
        if (!qk::model::mm_isa_available(MM_ISA_AVX2)) GTEST_SKIP() << "no 8-lane form here";
        const Fp32Operands op = fp32_operands(g, c);
        const std::vector<float> &L = op.L, &R = op.R, &bias = op.bias, &prev = op.prev;
        const std::string &name = op.name;
        const std::vector<float> plain = run_fp32(c, L, R, bias, prev, MM_ISA_PLAIN);
        const std::vector<float> got = run_fp32(c, L, R, bias, prev, MM_ISA_AVX2);
        for (size_t e = 0; e < got.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(plain[e])) << name << " element " << e;
    }
}

// The 8-lane form takes the rows after the last whole block of a strip in
// whole blocks of four, two and one rows read as L lies (a constant L keeps
// the block of six): every count of such rows, alone and after whole
// blocks, K in one pass and over several (the sums kept between passes),
// each left form, with and without edge values, against the plain loop.
TEST(MmVectorForms, Fp32LastRowsGiveThePlainBits) {
    const Fp32Case cases[] = {
        {1, 9, 16, PLAIN_L, false, true, 0.0},     // one row alone
        {2, 10, 32, TRANS_L, true, false, 0.0},    // two rows
        {3, 31, 24, PLAIN_L, true, true, 0.02},    // two and one
        {4, 64, 16, TRANS_L, false, false, 0.0},   // four
        {5, 33, 40, PLAIN_L, false, true, 0.05},   // four and one
        {8, 64, 64, PLAIN_L, true, true, 0.0},     // a block, then two rows
        {9, 65, 48, TRANS_L, false, true, 0.01},   // a block, two and one
        {10, 64, 64, PLAIN_L, false, true, 0.02},  // a block, four
        {17, 128, 33, TRANS_L, true, false, 0.0},  // two blocks, four and one
        {64, 64, 64, PLAIN_L, false, true, 0.0},   // ten blocks, four
        {64, 64, 64, TRANS_L, true, true, 0.03},   //
        {11, 200, 32, PLAIN_L, true, true, 0.01},  // two passes over k
        {52, 301, 17, TRANS_L, false, true, 0.0},  // a group, then four rows
        {99, 257, 24, PLAIN_L, true, false, 0.02}, // two groups, three rows
        {10, 130, 16, CONST_L, true, true, 0.0},   // the block of six as it was
        {9, 40, 40, PLAIN_L, false, false, 0.4},   // mostly edges
    };
    std::mt19937 g(6151);
    for (const Fp32Case &c : cases) {
        if (!qk::model::mm_isa_available(MM_ISA_AVX2)) GTEST_SKIP() << "no 8-lane form here";
        const Fp32Operands op = fp32_operands(g, c);
        const std::vector<float> plain = run_fp32(c, op.L, op.R, op.bias, op.prev, MM_ISA_PLAIN);
        const std::vector<float> got = run_fp32(c, op.L, op.R, op.bias, op.prev, MM_ISA_AVX2);
        for (size_t e = 0; e < got.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(plain[e])) << op.name << " element " << e;
    }
}

// An R that ends on the last byte of its lanes is read whole; one that runs
// past the lane end is refused as the general gather refuses it.
class MmOperandAtTheLaneEnd : public mm_test::NodeTest {};

TEST_F(MmOperandAtTheLaneEnd, ReadWholeOrRefused) {
    // L 3 x 4 in lane 1; R 4 x 48, 16 columns per lane from lane 62, so the
    // third slice lies in lane 0's second group (row step 32 elements).
    const Fp32Case c{3, 4, 48, PLAIN_L, false, false, 0.0};
    std::mt19937 g(8);
    const std::vector<float> L = mixed_values(g, 12, 0.0), R = mixed_values(g, 4 * 48, 0.0);
    const std::vector<float> bias = {0.0f}, prev;
    const uint32_t r_end = 0x40000 - 4 * (16 + 3 * 32 + 16);  // last element on 0x3fffc
    const mm_test::Mat Lm{1u << 18, 3, 4, 16, 4}, Rm{62u << 18 | r_end, 4, 48, 16, 4},
        Ym{0x2000, 3, 48, 16, 4};
    Lm.store(L);
    Rm.store(R);
    mm_test::RawMm cmd(MM_NORMAL);
    cmd.set(MM_Y_PREC, FP32);
    cmd.set(MM_LR_PREC, FP32);
    cmd.set(MM_BIAS_CONST, 1);
    cmd.set(MM_L_ROW_NUM, 3);
    cmd.set(MM_L_TENSOR_C, 1);
    cmd.set(MM_L_TENSOR_W, 16);
    cmd.set(MM_L_LAST_W, 4);
    cmd.set(MM_R_TENSOR_C, 3);
    cmd.set(MM_R_TENSOR_W, 16);
    cmd.set(MM_L_ADDR, Lm.addr);
    cmd.set(MM_R_ADDR, Rm.addr);
    cmd.set(MM_Y_ADDR, Ym.addr);
    run_raw(cmd);
    const std::vector<float> Y = Ym.load<float>();
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 48; j++)
            ASSERT_EQ(fbits(Y[(size_t)i * 48 + j]), fbits(engine_element(c, L, R, bias, prev, i, j)))
                << i << "," << j;
    cmd.set(MM_R_ADDR, Rm.addr + 4);
    EXPECT_EXIT(QK_DEATH(run_raw(cmd)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "gather_data", "[0-9]+",
                                   "dst_offset < (1<<18)", "none."));
}

// The FP32 core over panel views (R and Y by sections a lane apart, as the
// command reads and writes them in the lanes) gives the dense plain bits in
// every form, including panels that a vector strip would cross, and writes
// nothing between the panels.
TEST(MmVectorForms, Fp32PanelViewsGiveTheDenseBits) {
    struct Case {
        int M, K, N, panel, row_step, panel_step;
        bool add_result;
        double edge_rate;
    };
    const Case cases[] = {
        {64, 64, 64, 32, 32, 4096, false, 0.02},  // the GEMM tile: two sections
        {13, 37, 80, 32, 40, 2000, true, 0.05},   // partial last section, rows apart
        {9, 20, 96, 64, 64, 7000, false, 0.0},    // wide sections
        {7, 11, 50, 20, 24, 1000, true, 0.03},    // strips across section edges
        {1, 1, 1, 32, 32, 100, false, 0.0},       // one element
        {5, 0, 40, 32, 32, 300, true, 0.0},       // no product
    };
    std::mt19937 g(77);
    for (const Case &c : cases) {
        const Fp32Case dense{c.M, c.K, c.N, PLAIN_L, c.add_result, true, c.edge_rate};
        const std::vector<float> L = mixed_values(g, (size_t)c.M * c.K + 1, c.edge_rate);
        const std::vector<float> R = mixed_values(g, (size_t)c.K * c.N, c.edge_rate);
        const std::vector<float> bias = mixed_values(g, (size_t)c.N + 1, c.edge_rate);
        const std::vector<float> prev = mixed_values(g, (size_t)c.M * c.N, c.edge_rate);
        const std::vector<float> want = run_fp32(dense, L, R, bias, prev, MM_ISA_PLAIN);
        const int panels = (c.N + c.panel - 1) / c.panel;
        const size_t span = (size_t)panels * c.panel_step;
        auto at = [&](int r, int col) {
            return (size_t)(col / c.panel) * c.panel_step + (size_t)r * c.row_step + col % c.panel;
        };
        std::vector<float> Rp(span, bitsf(0x7fc00001u));
        for (int k = 0; k < c.K; k++)
            for (int j = 0; j < c.N; j++) Rp[at(k, j)] = R[(size_t)k * c.N + j];
        MM_PARAM p;
        memset(&p, 0, sizeof(p));
        p.M = c.M, p.K = c.K, p.N = c.N, p.add_result = c.add_result;
        const std::string name = case_name("%dx%dx%d panel %d", c.M, c.K, c.N, c.panel);
        for (mm_isa isa : {MM_ISA_PLAIN, MM_ISA_SSE2, MM_ISA_AVX2, MM_ISA_AVX512}) {
            if (!qk::model::mm_isa_available(isa)) continue;
            const float fill = -5.0f;
            std::vector<float> Yp(span, fill);
            qk::model::atomic_mm_core_fp32_panels(
                &p, qk::model::mm_left{L.data(), c.K, 1},
                {Rp.data(), c.row_step, c.panel, c.panel_step}, bias.data(),
                {Yp.data(), c.row_step, c.panel, c.panel_step},
                c.add_result ? prev.data() : nullptr, isa);
            std::vector<bool> written(span, false);
            for (int i = 0; i < c.M; i++)
                for (int j = 0; j < c.N; j++) {
                    written[at(i, j)] = true;
                    ASSERT_EQ(fbits(Yp[at(i, j)]), fbits(want[(size_t)i * c.N + j]))
                        << name << " " << form_name(isa) << " at " << i << "," << j;
                }
            for (size_t e = 0; e < span; e++) {
                if (written[e]) continue;
                ASSERT_EQ(fbits(Yp[e]), fbits(fill)) << name << " " << form_name(isa) << " " << e;
            }
        }
    }
}

// The FP32 command reads R and writes Y in the lanes where they lie, and
// otherwise through host copies: the same bits either way. Y on R (the
// result over its own operand), a Y lane the mask leaves out, sections past
// the last lane and sections a strip would cross each take the copies.
class MmFp32InTheLanes : public mm_test::NodeTest {};

TEST_F(MmFp32InTheLanes, EveryLayoutGivesTheEngineBits) {
    struct Case {
        const char *name;
        int M, K, N, w;
        uint32_t r_addr, y_addr;
        uint64_t mask;
        bool add_result;
    };
    const Case cases[] = {
        {"apart", 13, 37, 80, 32, 2u << 18 | 0x8000, 2u << 18 | 0x10000, ~0ull, false},
        {"accumulating", 13, 37, 80, 32, 2u << 18 | 0x8000, 5u << 18 | 0x10000, ~0ull, true},
        {"Y on R", 13, 37, 80, 32, 2u << 18 | 0x8000, 2u << 18 | 0x8000, ~0ull, false},
        {"Y lane masked", 13, 37, 80, 32, 2u << 18 | 0x8000, 2u << 18 | 0x10000,
         ~(1ull << 3), false},
        {"past the last lane", 6, 9, 96, 32, 62u << 18 | 0x8000, 62u << 18 | 0x10000, ~0ull,
         true},
        {"sections of 48", 6, 9, 96, 48, 2u << 18 | 0x8000, 2u << 18 | 0x10000, ~0ull, false},
    };
    std::mt19937 g(91);
    for (const Case &t : cases) {
        const Fp32Case c{t.M, t.K, t.N, PLAIN_L, t.add_result, false, 0.04};
        const std::vector<float> L = mixed_values(g, (size_t)t.M * t.K, c.edge_rate);
        const std::vector<float> R = mixed_values(g, (size_t)t.K * t.N, c.edge_rate);
        const std::vector<float> old_y = mixed_values(g, (size_t)t.M * t.N, c.edge_rate);
        const std::vector<float> bias = {1.5f};
        const mm_test::Mat Lm{1u << 18, t.M, t.K, 16, 4}, Rm{t.r_addr, t.K, t.N, t.w, 4},
            Ym{t.y_addr, t.M, t.N, t.w, 4};
        Lm.store(L);
        Ym.store(old_y);
        Rm.store(R);  // last: Y on R starts from R's values
        const std::vector<float> prev = Ym.load<float>();
        mm_test::RawMm cmd(MM_NORMAL);
        cmd.set(BD_LANE_MASK, t.mask);
        cmd.set(MM_Y_PREC, FP32);
        cmd.set(MM_LR_PREC, FP32);
        cmd.set(MM_ADD_RESULT, t.add_result);
        cmd.set(MM_BIAS_CONST, 1);
        cmd.set(MM_BIAS_ADDR, fbits(bias[0]));
        cmd.set(MM_L_ROW_NUM, (uint32_t)t.M);
        cmd.set(MM_L_TENSOR_C, (uint32_t)((t.K + 15) / 16));
        cmd.set(MM_L_TENSOR_W, 16);
        cmd.set(MM_L_LAST_W, (uint32_t)(t.K % 16 ? t.K % 16 : 16));
        cmd.set(MM_R_TENSOR_C, (uint32_t)((t.N + t.w - 1) / t.w));
        cmd.set(MM_R_TENSOR_W, (uint32_t)t.w);
        cmd.set(MM_L_ADDR, Lm.addr);
        cmd.set(MM_R_ADDR, Rm.addr);
        cmd.set(MM_Y_ADDR, Ym.addr);
        run_raw(cmd);
        const std::vector<float> Y = Ym.load<float>();
        const int start = (int)(t.y_addr >> 18);
        for (int i = 0; i < t.M; i++)
            for (int j = 0; j < t.N; j++) {
                const int lane = (start + j / t.w) % 64;
                const float want = (t.mask >> lane) & 1
                                       ? engine_element(c, L, R, bias, prev, i, j)
                                       : prev[(size_t)i * t.N + j];
                const float got = Y[(size_t)i * t.N + j];
                if (std::isnan(want))
                    ASSERT_TRUE(std::isnan(got)) << t.name << " at " << i << "," << j;
                else
                    ASSERT_EQ(fbits(got), fbits(want)) << t.name << " at " << i << "," << j;
            }
    }
}

// ---------------------------------------------------------------------------
// The 8- and 16-bit sums: 16-bit pairs summed modulo 2^32.

TEST(MmVectorForms, PairSumFormsGiveThePlainSums) {
    struct Case {
        int M, K2, N;
        bool extremes;  // every value -32768 or 32767: products and sums that wrap
    };
    // Row counts around the 8-lane form's blocks of six (a block of the
    // remaining rows last; one block alone reads R where it lies), columns
    // around its strips of 16, and K2 around its strip copies of 256 pair
    // rows (later copies added to the stored sums), none included.
    const Case cases[] = {{7, 38, 45, false},    {64, 64, 64, false},  {5, 2, 33, true},
                          {9, 130, 70, true},    {1, 4, 1, false},     {6, 6, 16, true},
                          {12, 10, 32, false},   {13, 512, 17, true},  {11, 514, 31, true},
                          {17, 1030, 48, false}, {8, 0, 18, false},    {3, 516, 15, true},
                          {2, 24, 47, true}};
    std::mt19937 g(31);
    std::uniform_int_distribution<int> u(-32768, 32767), coin(0, 1);
    for (const Case &c : cases) {
        std::vector<int16_t> Lw((size_t)c.M * c.K2), Rp((size_t)c.K2 * c.N);
        auto value = [&] { return (int16_t)(c.extremes ? (coin(g) ? 32767 : -32768) : u(g)); };
        for (int16_t &x : Lw) x = value();
        for (int16_t &x : Rp) x = value();
        // The plain sums: k ascending, wrapping.
        std::vector<int32_t> want((size_t)c.M * c.N);
        for (int i = 0; i < c.M; i++)
            for (int j = 0; j < c.N; j++) {
                uint32_t s = 0;
                for (int k = 0; k < c.K2; k++)
                    s += (uint32_t)((int32_t)Lw[(size_t)i * c.K2 + k] *
                                    (int32_t)Rp[((size_t)(k / 2) * c.N + j) * 2 + (k % 2)]);
                want[(size_t)i * c.N + j] = (int32_t)s;
            }
        for (mm_isa isa : {MM_ISA_PLAIN, MM_ISA_SSE2, MM_ISA_AVX2, MM_ISA_AVX512}) {
            if (!qk::model::mm_isa_available(isa)) continue;
            std::vector<int32_t> S((size_t)c.M * c.N, 99);
            qk::model::atomic_mm_pair_sums(Lw.data(), Rp.data(), S.data(), c.M, c.K2, c.N, isa);
            ASSERT_EQ(S, want) << c.M << "x" << c.K2 << "x" << c.N << " " << form_name(isa);
        }
    }
}

// ---------------------------------------------------------------------------
// The float path of the second matrix multiply: the engine's block adder
// across lanes.

struct Mm2Case {
    int A, B, K;
    bool const_x, const_z, with_prev;
    int base_exp;  // 0: random magnitudes; else Z around this exponent, X = 1
    double edge_rate;
};

// Every vector form of the job (out unset) gives the plain form's bits.
void expect_mm2_forms_give_plain_bits(const qk::model::mm2_fp32_job &base,
                                      const std::string &name) {
    auto run = [&](mm_isa isa) {
        std::vector<float> out((size_t)(base.A * base.B), -5.0f);
        qk::model::mm2_fp32_job j = base;
        j.out = out.data();
        qk::model::atomic_mm2_core_fp32(j, isa);
        return out;
    };
    const std::vector<float> plain = run(MM_ISA_PLAIN);
    for (mm_isa isa : kVectorForms) {
        if (!qk::model::mm_isa_available(isa)) continue;
        const std::vector<float> got = run(isa);
        for (size_t e = 0; e < got.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(plain[e]))
                << name << " " << form_name(isa) << " element " << e;
    }
    // The 8- and 16-lane forms without the integer multiply-adds, as
    // processors without them run the 16-lane one.
    for (mm_isa isa : {MM_ISA_AVX2, MM_ISA_AVX512}) {
        if (!qk::model::mm_isa_available(isa)) continue;
        const bool was = qk::model::mm2_allow_integer_form(false);
        const std::vector<float> got = run(isa);
        qk::model::mm2_allow_integer_form(was);
        for (size_t e = 0; e < got.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(plain[e]))
                << name << " " << form_name(isa) << " without integer multiply-adds, element "
                << e;
    }
}

// The 8- and 16-lane forms over Z given as BF16 values (z16, the base
// job's Z left as the FP32 values they widen to) give the plain form's bits
// over the FP32 values.
void expect_bf16_z_gives_plain_bits(const qk::model::mm2_fp32_job &base, const uint16_t *z16,
                                    const std::string &name) {
    auto run = [&](const float *z, const uint16_t *h, mm_isa isa) {
        std::vector<float> out((size_t)(base.A * base.B), -5.0f);
        qk::model::mm2_fp32_job j = base;
        j.Z = z;
        j.z_bf16 = h;
        j.out = out.data();
        qk::model::atomic_mm2_core_fp32(j, isa);
        return out;
    };
    const std::vector<float> plain = run(base.Z, nullptr, MM_ISA_PLAIN);
    for (mm_isa isa : {MM_ISA_AVX2, MM_ISA_AVX512}) {
        if (!qk::model::mm_isa_available(isa)) continue;
        const std::vector<float> got = run(nullptr, z16, isa);
        for (size_t e = 0; e < got.size(); e++)
            ASSERT_EQ(fbits(got[e]), fbits(plain[e]))
                << name << ", BF16 Z, " << form_name(isa) << ", element " << e;
    }
}

// A value of about 2^(e - 127), of either sign, with a random fraction.
float near_exponent(std::mt19937 &g, int e) {
    std::uniform_int_distribution<int> spread(-30, 0), frac(0, 0x7fffff), sign(0, 1);
    const int x = std::min(254, std::max(0, e + spread(g)));
    return bitsf((uint32_t)sign(g) << 31 | (uint32_t)x << 23 | (uint32_t)frac(g));
}

TEST(MmVectorForms, Mm2BlockSumFormsGiveThePlainBits) {
    const Mm2Case cases[] = {
        {5, 37, 75, false, false, false, 0, 0.0},   // blocks 32, 32, 11; lane tails
        {3, 48, 64, false, false, true, 0, 0.02},   // edge values, a starting Y
        {4, 33, 40, true, false, true, 0, 0.05},    // constant X
        {2, 35, 33, false, true, false, 0, 0.05},   // constant Z
        {6, 32, 96, false, false, true, 0, 0.25},   // mostly edges
        {2, 40, 64, false, false, false, 1, 0.0},   // tiny: the adder itself
        {2, 40, 64, false, false, false, 25, 0.0},  // around the smallest fast exponent
        {2, 40, 64, false, false, false, 27, 0.0},  //
        {2, 40, 64, false, false, true, 60, 0.0},   //
        {2, 40, 64, false, false, true, 254, 0.0},  // the largest finite values
        // Rows that pass a panel in groups, and the rows left over.
        {11, 27, 69, false, false, true, 0, 0.1},   // edge values, NaNs in some rows
        {5, 40, 64, false, false, true, 25, 0.0},   // around the smallest fast exponent
    };
    std::mt19937 g(77);
    for (const Mm2Case &c : cases) {
        const std::string name = case_name("%dx%dx%d exp %d edges %.2f", c.A, c.B, c.K,
                                           c.base_exp, c.edge_rate);
        std::vector<float> X, Z;
        if (c.base_exp) {
            X.assign((size_t)c.A * c.K, 1.0f);
            Z.resize((size_t)c.K * c.B);
            for (float &z : Z) z = near_exponent(g, c.base_exp);
        } else {
            X = mixed_values(g, c.const_x ? (size_t)c.K : (size_t)c.A * c.K, c.edge_rate);
            Z = mixed_values(g, c.const_z ? (size_t)c.B : (size_t)c.K * c.B, c.edge_rate);
        }
        std::vector<uint32_t> prev((size_t)c.A * c.B);
        for (uint32_t &p : prev) p = fbits(mixed_values(g, 1, c.edge_rate)[0]);
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(
            {X.data(), c.const_x ? 0 : (int64_t)c.K, Z.data(), c.const_z ? 0 : (int64_t)c.B, c.A,
             c.B, c.K, nullptr, c.with_prev ? prev.data() : nullptr},
            name));
    }
}

// Operands as the half-precision path widens them: FP16 (10 fraction bits)
// or BF16 (7) values of either sign whose FP32 biased exponent lies in
// [lo, lo + span]. Narrow spans give blocks whose sums are exact in double
// precision, wider ones blocks that the adder must align; the exponents
// reach the overflow and underflow limits of the exact blocks.
using Mm2Forms = model_test::EngineFpModeTest;  // the engine threads' FTZ and DAZ

struct Mm2ExactCase {
    const char *name;
    int frac_bits;            // 10: FP16 values, 7: BF16 values
    int x_lo, x_span, z_lo, z_span;
    double zero_rate, edge_rate;
    bool zero_block, const_x, const_z, with_prev;
};

float half_like(std::mt19937 &g, int frac_bits, int lo, int span) {
    std::uniform_int_distribution<int> e(lo, lo + span), sign(0, 1);
    std::uniform_int_distribution<uint32_t> frac(0, (1u << frac_bits) - 1);
    return bitsf((uint32_t)sign(g) << 31 | (uint32_t)e(g) << 23 | frac(g) << (23 - frac_bits));
}

TEST_F(Mm2Forms, ExactBlocksGiveThePlainBits) {
    const Mm2ExactCase cases[] = {
        {"fp16 one binade", 10, 127, 0, 127, 0, 0.0, 0.0, false, false, false, false},
        {"fp16 spans at the limit", 10, 120, 1, 130, 1, 0.1, 0.0, false, false, false, true},
        {"fp16 spans past the limit", 10, 120, 2, 130, 2, 0.0, 0.0, false, false, false, false},
        {"bf16 spans at the limit", 7, 100, 4, 140, 4, 0.0, 0.0, true, false, false, true},
        {"bf16 spans past the limit", 7, 100, 5, 140, 5, 0.2, 0.0, false, false, false, false},
        {"largest products", 10, 190, 1, 190, 1, 0.0, 0.0, false, false, false, false},
        {"largest products of bf16", 7, 187, 4, 190, 4, 0.0, 0.0, false, false, false, true},
        {"smallest products", 10, 72, 2, 74, 2, 0.0, 0.0, false, false, false, false},
        {"small sums for the adder", 10, 76, 0, 76, 0, 0.0, 0.0, true, false, false, true},
        {"special values", 10, 127, 0, 127, 0, 0.0, 0.01, false, false, false, true},
        {"zeros", 7, 120, 2, 120, 2, 0.6, 0.0, true, false, false, false},
        {"constant X", 10, 127, 1, 125, 1, 0.0, 0.0, false, true, false, true},
        {"constant Z", 7, 127, 3, 125, 3, 0.0, 0.0, false, false, true, false},
    };
    const int A = 5, B = 40, K = 75;  // blocks of 32, 32 and 11; a lane tail
    std::mt19937 g(41);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    for (const Mm2ExactCase &c : cases) {
        auto value = [&](int lo, int span) {
            if (pick(g) < c.edge_rate) return bitsf(kEdges[which(g)]);
            if (pick(g) < c.zero_rate) return 0.0f;
            return half_like(g, c.frac_bits, lo, span);
        };
        std::vector<float> X(c.const_x ? (size_t)K : (size_t)A * K);
        std::vector<float> Z(c.const_z ? (size_t)B : (size_t)K * B);
        for (float &x : X) x = value(c.x_lo, c.x_span);
        for (float &z : Z) z = value(c.z_lo, c.z_span);
        if (c.zero_block)  // the second block of every row of X: zeros of both signs
            for (size_t e = 0; e < X.size(); e++)
                if (e % K >= 32 && e % K < 64) X[e] = (e % 3) ? 0.0f : -0.0f;
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = fbits(half_like(g, 23, c.z_lo + c.x_lo - 127, 2));
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(
            {X.data(), c.const_x ? 0 : (int64_t)K, Z.data(), c.const_z ? 0 : (int64_t)B, A, B, K,
             nullptr, c.with_prev ? prev.data() : nullptr},
            c.name));
    }
}

// Rows of X taken four at a time: a row's blocks are exact (narrow spans)
// or must be aligned (wide spans, as BF16 data over eight binades gives),
// and every grouping of the two kinds occurs: four exact rows, four aligned
// ones, two of each, and the two- and one-row tails; some rows change kind
// from block to block. The aligned rows also meet special values, denormals
// and cancellation to zero.
TEST_F(Mm2Forms, RowGroupsOfMixedBlocksGiveThePlainBits) {
    // Per row: 'e' narrow (exact blocks), 'w' wide, 's' wide with edge
    // values, 'c' wide with each product cancelled by the next.
    // 'm': narrow in the first block, wide in the second, with edge values
    // in the third, 'n' the other way round, so that the rows of one kind
    // differ from block to block.
    const char *kinds[] = {"eeeewwwweewwwweesscwe", "wweeccwwsseeeew", "ewewsese",
                           "mnmewmnsmmnw"};
    const int B = 48, K = 70;  // blocks 32, 32, 6; a lane tail
    std::mt19937 g(9);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    for (const char *rows : kinds) {
        const int A = (int)strlen(rows);
        std::vector<float> X((size_t)A * K), Z((size_t)K * B);
        for (float &z : Z) z = half_like(g, 7, 120, 7);  // BF16 values over eight binades
        for (int a = 0; a < A; a++)
            for (int k = 0; k < K; k++) {
                float &x = X[(size_t)a * K + k];
                char kind = rows[a];
                if (kind == 'm' || kind == 'n') kind = "ews"[kind == 'm' ? k / 32 : 2 - k / 32];
                switch (kind) {
                case 'e': x = half_like(g, 7, 127, 0); break;
                case 'w': x = half_like(g, 7, 120, 7); break;
                case 's':
                    x = pick(g) < 0.05 ? bitsf(kEdges[which(g)]) : half_like(g, 7, 60, 80);
                    break;
                default: x = k % 2 ? -X[(size_t)a * K + k - 1] : half_like(g, 7, 120, 7); break;
                }
            }
        // 'c' rows: equal columns k and k + 1 of Z, so each pair cancels.
        for (int k = 0; k + 1 < K; k += 2)
            for (int b = 0; b < B; b++)
                if (b % 3 == 0) Z[(size_t)(k + 1) * B + b] = Z[(size_t)k * B + b];
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(
            {X.data(), K, Z.data(), B, A, B, K, nullptr, nullptr}, rows));
    }
}

// Operands at the limits of the integer form of the block adder: runs (32
// values of a row of X, or of a column of Z) whose exponent spans reach the
// 16-bit bound exactly or pass it, significant widths adding up to 24 or
// 25, products at the smallest normal exponent and at the overflow limit,
// largest products that carry into the next binade, wide spans whose
// blocks the adder must align (by 1 to 5 bits in the integer units),
// cancellation to zeros of both signs, special values, and constant
// operands. Every run has a value at its lowest exponent with the lowest
// fraction bit set and one at its highest with all fraction bits set, so
// that each run's bounds are the case's bounds. Z also as BF16 values, which
// the 8-lane form bounds two panels at a time in 16-bit lanes: fractions of
// every width from 7 bits to none, so that a run's lowest set bit takes
// every place of the 8-bit significand, edge values taken to BF16, and runs
// that only a few subnormals, infinities or NaNs keep from the integer form.
struct Mm2LimitCase {
    const char *name;
    int x_bits, x_lo, x_span;  // fraction bits; FP32 biased exponents [lo, lo + span]
    int z_bits, z_lo, z_span;
    bool cancel;               // each product cancelled by the next
    double edge_rate;          // NaN, infinities, denormals, largest values
    bool const_x, const_z, with_prev;
    bool bf16_z = false;       // Z's values BF16 ones (edge values too), also given as such
    uint32_t z_odd = 0;        // Z: this value, of either sign, among the others at
    double z_odd_rate = 0.0;   // this rate
};

float limit_value(std::mt19937 &g, int bits, int e, uint32_t frac) {
    std::uniform_int_distribution<int> sign(0, 1);
    return bitsf((uint32_t)sign(g) << 31 | (uint32_t)e << 23 | frac << (23 - bits));
}

TEST_F(Mm2Forms, IntegerFormLimitsGiveThePlainBits) {
    const Mm2LimitCase cases[] = {
        {"bf16 spans at the 16-bit limit", 7, 120, 7, 7, 118, 7, false, 0.0, false, false, true},
        {"bf16 spans past the 16-bit limit", 7, 120, 8, 7, 118, 7, false, 0.0, false, false, false},
        {"fp16 spans at the 16-bit limit", 10, 125, 4, 10, 126, 4, false, 0.0, false, false, false},
        {"fp16 spans past the 16-bit limit", 10, 125, 5, 10, 126, 4, false, 0.0, false, false,
         true},
        // Narrow other sides: blocks that need no alignment.
        {"bf16 past the 16-bit limit, narrow Z", 7, 120, 8, 7, 126, 1, false, 0.0, false, false,
         false},
        {"fp16 past the 16-bit limit, narrow Z", 10, 125, 5, 3, 126, 1, false, 0.0, false, false,
         false},
        {"bf16 Z past the 16-bit limit, narrow X", 7, 126, 1, 7, 120, 8, false, 0.0, false, false,
         false},
        {"widths adding up to 24", 11, 127, 2, 11, 126, 2, false, 0.0, false, false, false},
        {"widths adding up to 25", 12, 127, 2, 11, 126, 2, false, 0.0, false, false, false},
        {"widths adding up to 24, narrow", 11, 127, 0, 11, 126, 0, false, 0.0, false, false,
         false},
        {"widths adding up to 25, narrow", 12, 127, 0, 11, 126, 0, false, 0.0, false, false,
         false},
        {"smallest normal products", 7, 71, 3, 7, 71, 3, false, 0.0, false, false, false},
        {"products below the smallest normal", 7, 70, 3, 7, 71, 3, false, 0.0, false, false,
         false},
        {"largest products", 7, 186, 4, 7, 186, 4, false, 0.0, false, false, true},
        {"products that overflow", 7, 186, 4, 7, 187, 4, false, 0.0, false, false, false},
        {"wide spans, small sums", 7, 80, 7, 7, 90, 7, false, 0.0, false, false, false},
        {"cancellation", 7, 120, 7, 7, 120, 7, true, 0.0, false, false, true},
        {"special values", 7, 120, 7, 7, 120, 7, false, 0.02, false, false, true},
        {"constant X", 7, 120, 7, 7, 120, 7, false, 0.0, true, false, false},
        {"constant Z", 10, 120, 4, 7, 120, 7, false, 0.0, false, true, true},
        // Z as BF16 values: a run's lowest set bit in each place of the 8-bit
        // significand.
        {"bf16 Z at the 16-bit limit", 7, 120, 7, 7, 118, 7, false, 0.0, false, false, true,
         true},
        {"bf16 Z past the 16-bit limit", 7, 120, 7, 7, 118, 8, false, 0.0, false, false, false,
         true},
        // Narrow runs, whose blocks take the plain integer sums, their lowest
        // exponent even or odd (its low bit lies next to the fraction).
        {"bf16 Z of 6 fraction bits, even exponents", 7, 120, 1, 6, 126, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of 6 fraction bits, odd exponents", 7, 121, 1, 6, 125, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 5 fraction bits, even exponents", 7, 120, 1, 5, 126, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 5 fraction bits, odd exponents", 7, 121, 1, 5, 125, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of 4 fraction bits, even exponents", 7, 120, 1, 4, 126, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of 4 fraction bits, odd exponents", 7, 121, 1, 4, 125, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 3 fraction bits, even exponents", 7, 120, 1, 3, 126, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 3 fraction bits, odd exponents", 7, 121, 1, 3, 125, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of 2 fraction bits, even exponents", 7, 120, 1, 2, 126, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of 2 fraction bits, odd exponents", 7, 121, 1, 2, 125, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 1 fraction bit, even exponents", 7, 120, 1, 1, 126, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 1 fraction bit, odd exponents", 7, 121, 1, 1, 125, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of powers of two, even exponents", 7, 120, 1, 0, 126, 1, false, 0.0,
         false, false, true, true},
        {"bf16 Z of powers of two, odd exponents", 7, 121, 1, 0, 125, 1, false, 0.0,
         false, false, false, true},
        {"bf16 Z of 3 fraction bits, wide", 7, 120, 7, 3, 118, 7, false, 0.0, false, false, false,
         true},
        {"bf16 Z, narrow", 7, 120, 7, 7, 126, 1, false, 0.0, false, false, false, true},
        {"bf16 Z, smallest normal products", 7, 71, 3, 7, 71, 3, false, 0.0, false, false, false,
         true},
        {"bf16 Z, products that overflow", 7, 186, 4, 7, 187, 4, false, 0.0, false, false, false,
         true},
        {"bf16 Z, cancellation", 7, 120, 7, 5, 120, 7, true, 0.0, false, false, true, true},
        {"bf16 Z, special values", 7, 120, 7, 7, 120, 7, false, 0.03, false, false, true, true},
        // Runs that would fit but for a few values the integer form cannot
        // take: the largest subnormals among the smallest normals (with
        // narrow rows of X, blocks that take the plain integer sums),
        // infinities and NaNs among the largest finite values.
        {"bf16 Z, subnormals", 7, 200, 1, 7, 1, 5, false, 0.0, false, false, false, true,
         0x007f0000u, 0.01},
        {"bf16 Z, subnormals, 3 fraction bits", 7, 200, 1, 3, 1, 5, false, 0.0, false, false,
         true, true, 0x007f0000u, 0.005},
        {"bf16 Z, infinities", 7, 100, 7, 7, 247, 7, false, 0.0, false, false, false, true,
         0x7f800000u, 0.01},
        {"bf16 Z, NaNs", 7, 100, 7, 4, 247, 7, false, 0.0, false, false, true, true, 0x7fc00000u,
         0.005},
    };
    // Blocks of 32, 32 and 11; a row tail past groups of four and a lane
    // tail.
    const int A = 7, B = 40, K = 75;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    for (const Mm2LimitCase &c : cases) {
        // The value at k of a run: k % 32 == 5 the lowest exponent with the
        // lowest fraction bit (none for powers of two), k % 32 == 9 the
        // highest with every fraction bit (with the other side's, the
        // largest product, carrying).
        auto value = [&](int k, int bits, int lo, int span) {
            const uint32_t all = (1u << bits) - 1;
            if (k % 32 == 5) return limit_value(g, bits, lo, bits ? 1 : 0);
            if (k % 32 == 9) return limit_value(g, bits, lo + span, all);
            if (pick(g) < c.edge_rate) return bitsf(kEdges[which(g)]);
            std::uniform_int_distribution<int> e(lo, lo + span);
            std::uniform_int_distribution<uint32_t> frac(0, all);
            return limit_value(g, bits, e(g), frac(g));
        };
        std::vector<float> X(c.const_x ? (size_t)K : (size_t)A * K);
        std::vector<float> Z(c.const_z ? (size_t)B : (size_t)K * B);
        for (size_t e = 0; e < X.size(); e++)
            X[e] = value(c.const_x ? 9 : (int)(e % K), c.x_bits, c.x_lo, c.x_span);
        for (size_t e = 0; e < Z.size(); e++) {
            Z[e] = value(c.const_z ? 9 : (int)(e / B), c.z_bits, c.z_lo, c.z_span);
            if (c.z_odd_rate > 0 && pick(g) < c.z_odd_rate)
                Z[e] = bitsf(c.z_odd | (pick(g) < 0.5 ? 0x80000000u : 0));
            if (c.bf16_z) Z[e] = bitsf(fbits(Z[e]) & 0xffff0000u);
        }
        if (c.cancel) {
            for (size_t e = 1; e < X.size(); e += 2) X[e] = -X[e - 1];
            for (int k = 1; k < K; k += 2)
                for (int b = 0; b < B; b++) Z[(size_t)k * B + b] = Z[(size_t)(k - 1) * B + b];
        }
        std::vector<uint16_t> Z16(Z.size());
        for (size_t e = 0; e < Z.size(); e++) Z16[e] = (uint16_t)(fbits(Z[e]) >> 16);
        std::vector<uint32_t> prev((size_t)A * B);
        for (size_t e = 0; e < prev.size(); e++)  // zeros of both signs among them
            prev[e] = e % 5 == 0 ? (uint32_t)(e % 2) << 31
                                 : fbits(half_like(g, 23, c.x_lo + c.z_lo - 127, 2));
        const qk::model::mm2_fp32_job job{X.data(), c.const_x ? 0 : (int64_t)K, Z.data(),
                                          c.const_z ? 0 : (int64_t)B, A, B, K, nullptr,
                                          c.with_prev ? prev.data() : nullptr};
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(job, c.name));
        if (c.bf16_z) {
            ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), c.name));
        }
    }
}

// Blocks the adder must align and whose products lose bits to it (X and Z
// over eight binades each, as BF16 data gives): the integer form truncates
// them through the products' exponent fields where the scaling allows it
// (every lane's power of two from 2^1 to 2^126) and by multiplication
// elsewhere. Magnitudes on both sides of that bound and across it, products
// near the smallest normal, and lanes of zeros only; Z as FP32 values and as
// BF16 values.
TEST_F(Mm2Forms, TruncatingBlocksGiveThePlainBits) {
    struct Case {
        const char *name;
        int x_lo, z_lo;
        bool zero_columns;
    };
    const Case cases[] = {
        {"scaled through the exponent fields", 120, 118, false},
        {"scaled by multiplication", 150, 150, false},
        {"across the bound of the exponent fields", 133, 133, false},
        {"products near the smallest normal", 71, 72, false},
        {"lanes of zeros", 120, 118, true},
        {"lanes of zeros, scaled by multiplication", 150, 150, true},
    };
    // Blocks of 32, 32 and 11; rows past groups of eight and a lane tail.
    const int A = 11, B = 40, K = 75;
    std::mt19937 g(17);
    for (const Case &c : cases) {
        std::vector<float> X((size_t)A * K), Z((size_t)K * B);
        std::vector<uint16_t> Z16(Z.size());
        for (float &x : X) x = half_like(g, 7, c.x_lo, 7);
        for (size_t e = 0; e < Z.size(); e++) {
            Z[e] = c.zero_columns && e % B % 5 == 2 ? 0.0f : half_like(g, 7, c.z_lo, 7);
            Z16[e] = (uint16_t)(fbits(Z[e]) >> 16);
        }
        const qk::model::mm2_fp32_job job{X.data(), K, Z.data(), B, A, B, K, nullptr, nullptr};
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(job, c.name));
        ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), c.name));
    }
}

// The integer form takes the panels of 16 columns of Z in pairs (a last
// one alone): the two panels of a pair share each row's lists, and a row
// may need its largest products, or shift bits out, in one panel of the
// pair, in the other or in both, while the other panel holds zeros, special
// values or values the integer form cannot take. Per panel: 'w' BF16 values
// over eight binades (blocks the adder aligns and truncates), 'n' over one
// binade (nothing shifted out), 'z' zeros of both signs, 'e' wide with edge
// values, 'h' near the largest finite values (products that overflow), 't'
// products near the smallest normal; then a lane tail of 'w' columns. Z as
// FP32 values and as BF16 values.
TEST_F(Mm2Forms, PanelPairsGiveThePlainBits) {
    struct Case {
        const char *panels;
        int tail;
        bool with_prev;
    };
    const Case cases[] = {
        {"wn", 0, false},   {"nw", 3, true},     {"ww", 0, false},  {"wnnwww", 5, true},
        {"wzzw", 0, false}, {"weew", 1, false}, {"whhw", 0, true}, {"wttw", 0, false},
        {"nnw", 7, false},  {"w", 2, true},
    };
    const int A = 13, K = 75;  // rows past groups of eight; blocks of 32, 32 and 11
    std::mt19937 g(31);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    for (const Case &c : cases) {
        const int B = 16 * (int)strlen(c.panels) + c.tail;
        std::vector<float> X((size_t)A * K), Z((size_t)K * B);
        for (size_t e = 0; e < X.size(); e++)  // every fourth row narrow
            X[e] = e / K % 4 == 3 ? half_like(g, 7, 127, 0) : half_like(g, 7, 120, 7);
        std::vector<uint16_t> Z16(Z.size());
        for (int k = 0; k < K; k++)
            for (int b = 0; b < B; b++) {
                const char kind = b / 16 < (int)strlen(c.panels) ? c.panels[b / 16] : 'w';
                float &z = Z[(size_t)k * B + b];
                switch (kind) {
                case 'n': z = half_like(g, 7, 126, 0); break;
                case 'z': z = (k + b) % 2 ? 0.0f : -0.0f; break;
                case 'e':  // the edge values as BF16 values
                    z = pick(g) < 0.05 ? bitsf(kEdges[which(g)] & 0xffff0000u)
                                       : half_like(g, 7, 118, 7);
                    break;
                case 'h': z = half_like(g, 7, 247, 7); break;
                case 't': z = half_like(g, 7, 20, 7); break;
                default: z = half_like(g, 7, 118, 7); break;
                }
                Z16[(size_t)k * B + b] = (uint16_t)(fbits(z) >> 16);
            }
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = fbits(half_like(g, 23, 120, 2));
        const uint32_t *y0 = c.with_prev ? prev.data() : nullptr;
        const qk::model::mm2_fp32_job job{X.data(), K, Z.data(), B, A, B, K, nullptr, y0};
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(job, c.panels));
        ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), c.panels));
    }
}

// Rows of X whose values in a block all have one sign take the aligned
// sums of the panels that shift bits out from integer products, several
// rows at a time, by lists of the panels that shift (both, the first, the
// second); rows of both signs take the FP32 truncation. Per block, row a
// takes the sign kind at (a + block) of the case's pattern: '+' values >= 0
// (some zeros of both signs), '-' values <= 0, 'm' both signs, '0' zeros
// only. Per panel: 'w' values over eight binades of both signs (blocks the
// adder aligns and truncates), 'p' the same >= 0, 'q' <= 0, 'n' over one
// binade (nothing shifted out), 'z' with a lane of zeros. Row counts give
// lists of every length past the groups of four and eight rows; K gives
// blocks of 32, 32 and 11; FP16 and BF16 values, constant X, a starting Y,
// Z as FP32 values and as BF16 values.
TEST_F(Mm2Forms, OneSignRowsThatShiftGiveThePlainBits) {
    struct Case {
        const char *name;
        const char *signs, *panels;
        int A, frac_bits, span;
        bool const_x, with_prev;
    };
    const Case cases[] = {
        {"rows >= 0, both panels shift", "+", "ww", 23, 7, 7, false, false},
        {"rows <= 0, both panels shift", "-", "ww", 17, 7, 7, false, true},
        {"one sign against one sign", "+-", "pqqp", 22, 7, 7, false, false},
        {"the first panel shifts", "+-+", "wn", 21, 7, 7, false, false},
        {"the second panel shifts", "-+", "nw", 19, 7, 7, false, true},
        {"each kind of row and panel", "+-m0+", "wnnwwwpq", 29, 7, 7, false, false},
        {"a lane of zeros", "+-", "wzzw", 13, 7, 7, false, false},
        {"fp16 values", "+-m", "wwnw", 21, 10, 4, false, true},
        {"constant X", "+", "wnww", 11, 7, 7, true, false},
        {"constant X <= 0", "-", "ww", 6, 7, 7, true, true},
    };
    const int K = 75, tail = 3;
    std::mt19937 g(53);
    for (const Case &c : cases) {
        const int A = c.A, B = 16 * (int)strlen(c.panels) + tail;
        const int x_rows = c.const_x ? 1 : A;
        std::vector<float> X((size_t)x_rows * K), Z((size_t)K * B);
        std::vector<uint16_t> Z16(Z.size());
        const auto value = [&](int lo, int span, int sign) {
            const float v = fabsf(half_like(g, c.frac_bits, lo, span));
            return sign > 0 ? v : sign < 0 ? -v : (g() % 2 ? v : -v);
        };
        for (int a = 0; a < x_rows; a++)
            for (int k = 0; k < K; k++) {
                const char kind = c.signs[(a + k / 32) % strlen(c.signs)];
                float &x = X[(size_t)a * K + k];
                if (kind == '0' || (kind != 'm' && k % 7 == 3)) {
                    x = k % 2 ? 0.0f : -0.0f;
                    continue;
                }
                x = value(120, c.span, kind == '+' ? 1 : kind == '-' ? -1 : 0);
            }
        for (int k = 0; k < K; k++)
            for (int b = 0; b < B; b++) {
                const char kind = b / 16 < (int)strlen(c.panels) ? c.panels[b / 16] : 'w';
                float &z = Z[(size_t)k * B + b];
                switch (kind) {
                case 'n': z = value(126, 0, 0); break;
                case 'p': z = value(118, c.span, 1); break;
                case 'q': z = value(118, c.span, -1); break;
                case 'z': z = b % 16 == 5 ? 0.0f : value(118, c.span, 0); break;
                default: z = value(118, c.span, 0); break;
                }
                if (c.frac_bits == 7) Z16[(size_t)k * B + b] = (uint16_t)(fbits(z) >> 16);
            }
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = fbits(half_like(g, 23, 110, 2));
        const qk::model::mm2_fp32_job job{X.data(), c.const_x ? 0 : K, Z.data(), B, A, B, K,
                                          nullptr, c.with_prev ? prev.data() : nullptr};
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(job, c.name));
        if (c.frac_bits == 7) {
            ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), c.name));
        }
    }
}

// The 16-lane integer form bounds a pair of panels of BF16 values from
// their 16-bit values. Lanes whose runs hold one kind of value beside zeros
// keep or lose the integer form by that kind alone: 'i' infinities, 'n'
// NaNs with the smallest payload, 's' the largest subnormal, 'd' the
// smallest, 'o' ones (one binade, every width of fraction), 't' values of
// the top binade; 'w' values over eight binades. X over a few binades high
// enough that products with subnormals are normal, with 16 or 17
// significant bits, so that the widths of a block add up to 24 or 25.
TEST_F(Mm2Forms, Bf16PanelBoundsGiveThePlainBits) {
    struct Case {
        const char *name;
        const char *lanes;  // per lane of the first panel; the second takes it reversed
        int x_lo, x_bits;
    };
    const Case cases[] = {
        {"infinities", "iwiowwww", 150, 16},  {"nans", "nwnowwww", 150, 16},
        {"largest subnormals", "swsswoww", 250, 16}, {"smallest subnormals", "dwddwoww", 250, 16},
        {"widths of 24", "oooowwtt", 140, 16},  {"widths of 25", "oooowwtt", 140, 17},
    };
    const int A = 9, K = 75, B = 32 + 5;
    std::mt19937 g(59);
    for (const Case &c : cases) {
        std::vector<float> X((size_t)A * K), Z((size_t)K * B);
        std::vector<uint16_t> Z16(Z.size());
        for (float &x : X) {  // x_bits significant bits, the lowest set
            std::uniform_int_distribution<uint32_t> frac(0, (1u << (c.x_bits - 2)) - 1);
            std::uniform_int_distribution<int> e(c.x_lo, c.x_lo + 2), sign(0, 1);
            x = bitsf((uint32_t)sign(g) << 31 | (uint32_t)e(g) << 23 |
                      ((frac(g) << 1 | 1) << (24 - c.x_bits)));
        }
        const int n = (int)strlen(c.lanes);
        for (int k = 0; k < K; k++)
            for (int b = 0; b < B; b++) {
                const int lane = b % 16, at = b < 16 ? lane % n : n - 1 - lane % n;
                const char kind = b < 32 ? c.lanes[at] : 'w';
                const uint16_t sign = (uint16_t)((k + b) % 2 << 15);
                uint16_t h;
                switch (kind) {
                case 'i': h = k % 3 ? 0x7f80 : 0; break;
                case 'n': h = k % 3 ? 0x7f81 : 0; break;
                case 's': h = k % 3 ? 0x007f : 0; break;
                case 'd': h = k % 3 ? 0x0001 : 0; break;
                case 'o': h = (uint16_t)(0x3f80 | (k * 37 + b) % 128); break;
                case 't': h = (uint16_t)(0x7f00 | (k * 11 + b) % 128); break;
                default: h = (uint16_t)(fbits(half_like(g, 7, 118, 7)) >> 16); break;
                }
                Z16[(size_t)k * B + b] = (uint16_t)(h | sign);
                Z[(size_t)k * B + b] = bitsf((uint32_t)Z16[(size_t)k * B + b] << 16);
            }
        const qk::model::mm2_fp32_job job{X.data(), K, Z.data(), B, A, B, K, nullptr, nullptr};
        ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), c.name));
    }
}

// The 8-lane integer form takes the panels of 8 columns of Z in pairs (a
// last one alone, then the columns left over one by one), rows of X four
// at a time: per panel 'w' values over eight binades (blocks the adder
// aligns and truncates), 'm' over six (blocks whose largest products may
// or may not shift bits out), 'n' over one binade (nothing shifted out),
// 'z' zeros of both signs, 'e' wide with edge values, 'h' near the largest
// finite values (products that overflow), 't' products near the smallest
// normal, 'b' large products (truncated sums scaled by multiplication),
// 'd' subnormals (with X large enough for normal products). Rows of X over
// eight binades, every fourth one over one and every fourth over six (the
// top one powers of two), one of zeros only, one with a NaN; BF16 values (7
// fraction bits) and FP16 values (10), constant operands, a starting Y; Z
// as FP32 values and, for BF16, as BF16 values.
TEST_F(Mm2Forms, EightLanePanelsGiveThePlainBits) {
    struct Case {
        const char *panels;
        int tail, frac_bits;
        bool with_prev, const_x, const_z;
        int x_lo = 120;  // the lowest FP32 biased exponent of X
    };
    const Case cases[] = {
        {"wn", 0, 7, false, false, false},  {"nw", 3, 7, true, false, false},
        {"ww", 0, 7, false, false, false},  {"wnnww", 5, 7, true, false, false},
        {"wz", 0, 7, false, false, false},  {"zw", 1, 7, true, false, false},
        {"we", 1, 7, false, false, false},  {"hw", 0, 7, true, false, false},
        {"wt", 0, 7, false, false, false},  {"w", 7, 7, true, false, false},
        {"", 6, 7, false, false, false},    {"wwn", 2, 10, true, false, false},
        {"nnw", 0, 10, false, false, false}, {"ww", 3, 7, true, true, false},
        {"wn", 1, 7, false, false, true},   {"www", 0, 10, true, false, true},
        {"mm", 0, 7, false, false, false},  {"mwbm", 4, 7, true, false, false},
        {"bw", 0, 10, false, false, false}, {"dw", 2, 7, false, false, false, 150},
    };
    const int A = 13, K = 75;  // rows past groups of four; blocks of 32, 32 and 11
    std::mt19937 g(53);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, (int)(sizeof(kEdges) / sizeof(kEdges[0])) - 1);
    for (const Case &c : cases) {
        const int n = (int)strlen(c.panels), B = 8 * n + c.tail;
        const std::string name = case_name("%s tail %d, %d fraction bits%s%s%s", c.panels,
                                           c.tail, c.frac_bits, c.with_prev ? ", Y" : "",
                                           c.const_x ? ", constant X" : "",
                                           c.const_z ? ", constant Z" : "");
        const int x_rows = c.const_x ? 1 : A, z_rows = c.const_z ? 1 : K;
        std::vector<float> X((size_t)x_rows * K), Z((size_t)z_rows * B);
        for (int a = 0; a < x_rows; a++)
            for (int k = 0; k < K; k++) {
                float &x = X[(size_t)a * K + k];
                if (a == 5)
                    x = (k % 2) ? 0.0f : -0.0f;
                else if (a == 6 && k == 40)
                    x = bitsf(0x7fc00000u);
                else if (a % 4 == 3)
                    x = half_like(g, c.frac_bits, c.x_lo + 7, 0);
                else
                    x = half_like(g, c.frac_bits, c.x_lo, a % 4 == 1 ? 5 : 7);
                // Six binades whose top one holds powers of two only: with
                // 'm' panels, blocks that need their largest products and
                // shift nothing out.
                if (a % 4 == 1 && (fbits(x) >> 23 & 0xff) == (uint32_t)c.x_lo + 5)
                    x = bitsf(fbits(x) & 0xff800000u);
            }
        std::vector<uint16_t> Z16(Z.size());
        for (int k = 0; k < z_rows; k++)
            for (int b = 0; b < B; b++) {
                const char kind = b / 8 < n ? c.panels[b / 8] : 'w';
                float &z = Z[(size_t)k * B + b];
                switch (kind) {
                case 'n': z = half_like(g, c.frac_bits, 126, 0); break;
                case 'm': z = half_like(g, c.frac_bits, 120, 5); break;
                case 'b': z = half_like(g, c.frac_bits, 150, 7); break;
                case 'd':  // few significant bits, so that the runs look narrow
                    z = bitsf((uint32_t)(k % 2) << 31 | (uint32_t)(1 + (k + b) % 3) << 20);
                    break;
                case 'z': z = (k + b) % 2 ? 0.0f : -0.0f; break;
                case 'e':
                    z = pick(g) < 0.05 ? bitsf(kEdges[which(g)] & 0xffff0000u)
                                       : half_like(g, c.frac_bits, 118, 7);
                    break;
                case 'h': z = half_like(g, c.frac_bits, 247, 7); break;
                case 't': z = half_like(g, c.frac_bits, 20, 7); break;
                default: z = half_like(g, c.frac_bits, 118, 7); break;
                }
                Z16[(size_t)k * B + b] = (uint16_t)(fbits(z) >> 16);
            }
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = fbits(half_like(g, 23, 120, 2));
        const qk::model::mm2_fp32_job job{X.data(),      c.const_x ? 0 : K, Z.data(),
                                          c.const_z ? 0 : B, A, B, K, nullptr,
                                          c.with_prev ? prev.data() : nullptr};
        ASSERT_NO_FATAL_FAILURE(expect_mm2_forms_give_plain_bits(job, name));
        if (c.frac_bits == 7 && !c.const_z) {
            ASSERT_NO_FATAL_FAILURE(expect_bf16_z_gives_plain_bits(job, Z16.data(), name));
        }
    }
}

// Z given as BF16 values (Z null), which the integer form widens panel by
// panel and the other forms up front: every form, with and without the
// integer multiply-adds, gives the plain form's bits over Z widened here.
// Runs over eight binades (blocks the adder must align), over one (exact
// blocks), NaNs, infinities, denormals, zeros of both signs and the largest
// finite values; a lane tail, a short last block and a starting Y.
TEST_F(Mm2Forms, Bf16ZGivesThePlainBits) {
    static const uint16_t kBf16Edges[] = {0x7fc0, 0x7f80, 0xff80, 0x0001, 0x807f,
                                          0x7f7f, 0xff7f, 0x0000, 0x8000, 0x0080};
    struct Case {
        int z_lo, z_span;
        double edge_rate;
    };
    const Case cases[] = {{120, 7, 0.0}, {127, 0, 0.0}, {120, 7, 0.03}, {60, 80, 0.1}};
    const int A = 9, B = 37, K = 75;
    std::mt19937 g(23);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, 9);
    for (const Case &c : cases) {
        std::vector<float> X((size_t)A * K), Z((size_t)K * B);
        std::vector<uint16_t> Z16(Z.size());
        for (float &x : X) x = half_like(g, 7, 120, 7);
        for (size_t e = 0; e < Z.size(); e++) {
            const uint16_t v = (uint16_t)(fbits(half_like(g, 7, c.z_lo, c.z_span)) >> 16);
            Z16[e] = pick(g) < c.edge_rate ? kBf16Edges[which(g)] : v;
            Z[e] = bitsf((uint32_t)Z16[e] << 16);
        }
        std::vector<uint32_t> prev((size_t)A * B);
        for (uint32_t &p : prev) p = fbits(half_like(g, 23, 120, 2));
        auto run = [&](const float *z, const uint16_t *z16, mm_isa isa) {
            std::vector<float> out((size_t)(A * B), -5.0f);
            qk::model::mm2_fp32_job j{X.data(), K, z, B, A, B, K, out.data(), prev.data()};
            j.z_bf16 = z16;
            qk::model::atomic_mm2_core_fp32(j, isa);
            return out;
        };
        const std::vector<float> plain = run(Z.data(), nullptr, MM_ISA_PLAIN);
        for (bool integer : {true, false}) {
            const bool was = qk::model::mm2_allow_integer_form(integer);
            for (mm_isa isa : {MM_ISA_PLAIN, MM_ISA_SSE2, MM_ISA_AVX2, MM_ISA_AVX512}) {
                if (!qk::model::mm_isa_available(isa)) continue;
                const std::vector<float> got = run(nullptr, Z16.data(), isa);
                for (size_t e = 0; e < got.size(); e++)
                    ASSERT_EQ(fbits(got[e]), fbits(plain[e]))
                        << c.z_lo << " " << c.z_span << " " << form_name(isa) << " integer "
                        << integer << " element " << e;
            }
            qk::model::mm2_allow_integer_form(was);
        }
    }
}

// ---------------------------------------------------------------------------
// Widening FP16 arrays: every value, in runs of normal values and runs that
// mix in subnormals, zeros, infinities and NaNs, and a tail.

TEST(MmVectorForms, HalfWideningOfArraysMatchesTheFormula) {
    std::vector<uint16_t> src;
    for (uint32_t h = 0; h < 0x10000; h++) src.push_back((uint16_t)h);
    for (uint32_t h = 0x3c00; h < 0x3c00 + 37; h++) src.push_back((uint16_t)h);  // normal, a tail
    std::vector<float> got(src.size());
    qk::model::f16_widen_array(src.data(), got.data(), (int64_t)src.size());
    for (size_t i = 0; i < src.size(); i++) {
        // sign, exponent and fraction of FP16 into FP32; subnormals
        // normalised; every NaN 0xffc00000.
        const uint32_t h = src[i], sign = (h & 0x8000u) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ff;
        uint32_t want;
        if (e == 0x1f)
            want = m ? 0xffc00000u : sign | 0x7f800000u;
        else if (e == 0)
            want = sign | fbits(std::ldexp((float)m, -24));
        else
            want = sign | (e + 112) << 23 | m << 13;
        ASSERT_EQ(fbits(got[i]), want) << std::hex << h;
    }
}

// Widening BF16 arrays: every value (NaNs, infinities, denormals, zeros and
// the largest finite values among them), then tails of every length short
// of a vector.
TEST(MmVectorForms, Bf16WideningOfArraysMovesTheBitsUp) {
    std::vector<uint16_t> src;
    for (uint32_t h = 0; h < 0x10000 + 16; h++) src.push_back((uint16_t)h);
    for (int n : {0, 1, 15, 16, 17, 31, 0x10000 + 7}) {
        std::vector<float> got((size_t)n + 1, -7.0f);
        qk::model::mm2_bf16_widen_array(src.data() + 3, got.data(), n);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(fbits(got[(size_t)i]), (uint32_t)src[(size_t)i + 3] << 16)
                << n << " " << i;
        ASSERT_EQ(got[(size_t)n], -7.0f) << n;  // nothing past the end
    }
}

// ---------------------------------------------------------------------------
// The half-precision convolution engine at 4, 8 and 16 lanes.

using ConvForms = model_test::EngineFpModeTest;

// Raw 16-bit values: random finite ones of every magnitude, with NaNs,
// infinities, denormals, zeros and the largest finite values at the rate.
uint16_t half_value(std::mt19937 &g, bool fp16, double edge_rate) {
    static const uint16_t kF16Edges[] = {0x7e00, 0x7c00, 0xfc00, 0x0001, 0x83ff,
                                         0x7bff, 0xfbff, 0x0000, 0x8000, 0x0400};
    static const uint16_t kBf16Edges[] = {0x7fc0, 0x7f80, 0xff80, 0x0001, 0x807f,
                                          0x7f7f, 0xff7f, 0x0000, 0x8000, 0x0080};
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, 9), bits(0, 0xffff);
    if (pick(g) < edge_rate) return fp16 ? kF16Edges[which(g)] : kBf16Edges[which(g)];
    for (;;) {
        const uint16_t v = (uint16_t)bits(g);
        const int e = fp16 ? (v >> 10) & 0x1f : (v >> 7) & 0xff;
        if (e != (fp16 ? 0x1f : 0xff)) return v;
    }
}

TEST_F(ConvForms, HalfPrecisionEngineWidthsGiveTheSameBits) {
    std::mt19937 g(5);
    const int ic = 45, oc = 5, kh = 2, kw = 3, K = ic * kh * kw, count = 11;
    const int wcount = oc * 64 * kh * kw;  // channels padded to groups of 32
    struct Form {
        int prec, out_prec;
        double edge_rate;
        bool zero_taps;
        int span;  // -1: every magnitude; else binades above 1 (exact blocks when small)
    };
    const Form forms[] = {{FP16, FP32, 0.0, false, -1},  {FP16, FP32, 0.04, true, -1},
                          {FP16, FP16, 0.04, false, -1}, {BFP16, FP32, 0.0, true, -1},
                          {BFP16, FP32, 0.04, false, -1}, {BFP16, BFP16, 0.2, true, -1},
                          {FP16, FP32, 0.0, true, 1},    {FP16, FP32, 0.01, false, 2},
                          {BFP16, FP32, 0.0, false, 4},  {BFP16, BFP16, 0.01, true, 5}};
    for (const Form &f : forms) {
        const bool fp16 = f.prec == FP16;
        std::uniform_int_distribution<int> sign(0, 1), bits(0, 0x3ff);
        auto value = [&]() -> uint16_t {
            if (f.span < 0 || std::uniform_real_distribution<double>(0.0, 1.0)(g) < f.edge_rate)
                return half_value(g, fp16, f.span < 0 ? f.edge_rate : 1.0);
            const int e = std::uniform_int_distribution<int>(0, f.span)(g);
            return fp16 ? (uint16_t)(sign(g) << 15 | (15 + e) << 10 | bits(g))
                        : (uint16_t)(sign(g) << 15 | (127 + e) << 7 | (bits(g) & 0x7f));
        };
        std::vector<uint16_t> blk((size_t)K * kConvBlock), w((size_t)wcount);
        for (int k = 0; k < K; k++)
            for (int q = 0; q < kConvBlock; q++) {
                // Whole taps of zeros, as padding gives.
                const bool zero = f.zero_taps && (k / ic) % 2 == 1 && q < 6;
                blk[(size_t)k * kConvBlock + q] = zero ? 0 : value();
            }
        for (uint16_t &x : w) x = value();
        std::vector<float> bias(oc);
        for (float &b : bias) b = std::ldexp((float)(int)(g() % 200) - 100.0f, -4);
        const int es = f.out_prec == FP32 ? 4 : 2;
        std::vector<uint8_t> start((size_t)oc * 20 * es);
        for (auto &b : start) b = (uint8_t)g();
        std::vector<uint8_t> want;
        for (qk::model::conv_isa isa :
             {qk::model::CONV_ISA_SSE2, qk::model::CONV_ISA_AVX2, qk::model::CONV_ISA_AVX512}) {
            qk::model::conv_float_engine e(w.data(), bias.data(), ic, oc, kh, kw, 1, f.prec,
                                           f.out_prec, isa);
            std::vector<uint8_t> out = start;
            e.run(blk.data(), 4, count, out.data(), 20);
            if (want.empty())
                want = out;
            else
                ASSERT_EQ(out, want) << "prec " << f.prec << " out " << f.out_prec << " isa "
                                     << isa << " edges " << f.edge_rate << " span " << f.span;
        }
    }
}

}  // namespace

}  // namespace qet9k_cmodel_mm_vector_forms_test
