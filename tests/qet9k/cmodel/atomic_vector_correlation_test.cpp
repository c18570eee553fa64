// The vector-correlation model on the engine thread: commands built by the
// encoder (or by hand, for fields no encoder writes) and results read back
// from local memory, against plain references and against the arithmetic
// model run over the expanded operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "atomic_vector_correlation.h"
#include "atomic_vector_correlation_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "vc_fields.h"

namespace qet9k_cmodel_atomic_vector_correlation_test {

namespace {

using namespace qk_move_test;

constexpr const char *kModel = "qet9k/cmodel/src/atomic_vector_correlation";
const uint32_t kA = L(5, 0x0), kB = L(2, 0x8000), kR = L(2, 0x10000);

class VcModel : public BdNode {
protected:
    void vc(int A_len, int B_len, int A_w, int B_w, int op, int pa, int pb, int pr, int sa, int sb,
            uint32_t true_val = 0) {
        atomic_vector_correlation_gen_cmd(kA, kB, kR, A_len, B_len, A_w, B_w, op, pa, pb, pr, 0,
                                          true_val, sa, sb, &node);
        finish();
    }
};

// A as a vector laid over rows of A_w elements.
template <typename T>
void store_vector(uint32_t addr, const std::vector<T> &v, int w) {
    const int rows = ((int)v.size() + w - 1) / w;
    View V{addr, 1, rows, 1, w, (int)sizeof(T)};
    for (size_t k = 0; k < v.size(); k++) memcpy(V.at(0, (int)k / w, 0, (int)k % w), &v[k], sizeof(T));
}

TEST_F(VcModel, EveryElementOfAWithEveryElementOfB) {
    // A of length 5 over rows of 2; B of 2 channels of 4: R is (5, 2, 1, 4).
    const std::vector<int16_t> a = {1, -2, 300, 4, -5};
    store_vector(kA, a, 2);
    View B{kB, 1, 2, 1, 4, 2}, R{kR, 5, 2, 1, 4, 2};
    const std::vector<int16_t> b = {10, 20, 30, 40, -10, -20, -30, 32767};
    store(B, b);
    vc(5, 8, 2, 4, AR_ADD_SATU, INT16, INT16, INT16, 1, 1);
    const std::vector<int16_t> r = load<int16_t>(R);
    ASSERT_EQ(r.size(), 40u);
    for (int k = 0, i = 0; k < 5; k++)
        for (int j = 0; j < 8; j++, i++) {
            const int32_t s = a[k] + b[j];
            EXPECT_EQ(r[i], s > 32767 ? 32767 : s) << k << " " << j;
        }
}

TEST_F(VcModel, SelectWritesTheTrueValue) {
    const std::vector<float> a = {1.0f, 2.5f, -1.0f};
    store_vector(kA, a, 3);
    View B{kB, 1, 1, 1, 3, 4}, R{kR, 3, 1, 1, 3, 1};
    const std::vector<float> b = {2.5f, 0.0f, -3.0f};
    store(B, b);
    vc(3, 3, 3, 3, AR_SG, FP32, FP32, INT8, 1, 1, 0x1234565a);
    const std::vector<uint8_t> r = load<uint8_t>(R);
    for (int k = 0, i = 0; k < 3; k++)
        for (int j = 0; j < 3; j++, i++) EXPECT_EQ(r[i], a[k] > b[j] ? 0x5a : 0) << k << " " << j;
}

TEST_F(VcModel, DivisionEqualsTheArithmeticModelsThreeIterations) {
    std::mt19937 rng(17);
    const int A_len = 37, C = 3, W = 16;
    std::vector<float> a(A_len), b(C * W);
    for (float &x : a) x = std::ldexp((float)(int)(rng() % 2000) - 1000.0f, -(int)(rng() % 8));
    for (float &x : b) x = std::ldexp((float)(int)(rng() % 2000) + 1.0f, -(int)(rng() % 8));
    store_vector(kA, a, 16);
    View B{kB, 1, C, 1, W, 4}, R{kR, A_len, C, 1, W, 4};
    store(B, b);
    vc(A_len, C * W, 16, W, AR_DIV, FP32, FP32, FP32, 1, 1);
    const std::vector<uint32_t> got = load<uint32_t>(R);
    // The same quotients from the arithmetic model over the expanded operands.
    const uint32_t xa = L(2, 0x20000), xb = L(2, 0x28000), xr = L(2, 0x30000);
    View XA{xa, A_len, C, 1, W, 4}, XB{xb, A_len, C, 1, W, 4}, XR{xr, A_len, C, 1, W, 4};
    std::vector<float> ea, eb;
    for (int k = 0; k < A_len; k++)
        for (int j = 0; j < C * W; j++) ea.push_back(a[k]), eb.push_back(b[j]);
    store(XA, ea);
    store(XB, eb);
    const int ss[3] = {0, 0, 0};
    atomic_tensor_arithmetic_div_gen_cmd(xa, xb, xr, A_len, C, 1, W, nullptr, nullptr, nullptr, 0,
                                         0, ss, 3, &node);
    finish();
    EXPECT_EQ(got, load<uint32_t>(XR));
    // Close to the true quotients.
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(bitsf(got[i]), ea[i] / eb[i], std::fabs(ea[i] / eb[i]) * 1e-6) << i;
}

TEST_F(VcModel, TailOfBsLastChannelIsReadFromMemory) {
    // B of length 6 in rows of 4: positions 2 and 3 of channel 1 hold 7 and 9.
    store_vector<int8_t>(kA, {1, 2}, 2);
    View B{kB, 1, 2, 1, 4, 1}, R{kR, 2, 2, 1, 4, 1};
    store<int8_t>(B, {1, 2, 3, 4, 5, 6, 7, 9});
    vc(2, 6, 2, 4, AR_MUL, INT8, INT8, INT8, 1, 1);
    EXPECT_EQ(load<int8_t>(R), (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 9,
                                                    2, 4, 6, 8, 10, 12, 14, 18}));
}

TEST_F(VcModel, ResultStartsAsItsCurrentContents) {
    View R{kR, 6, 1, 1, 4, 4}, B{kB, 1, 1, 1, 4, 4};
    std::vector<float> r0(24);
    for (int i = 0; i < 24; i++) r0[i] = 0.5f * i;
    // Multiply-accumulate adds onto R.
    store_vector<float>(kA, {1, 2, 3, 4, 5, 6}, 4);
    store<float>(B, {1.0f, -1.0f, 2.0f, 0.25f});
    store(R, r0);
    vc(6, 4, 4, 4, AR_MAC, FP32, FP32, FP32, 1, 1);
    std::vector<float> r = load<float>(R);
    for (int k = 0, i = 0; k < 6; k++)
        for (int j = 0; j < 4; j++, i++) {
            const float bj[4] = {1.0f, -1.0f, 2.0f, 0.25f};
            EXPECT_EQ(r[i], r0[i] + (float)(k + 1) * bj[j]) << i;
        }
    // A code the float core does not compute leaves R as it was.
    store(R, r0);
    vc(6, 4, 4, 4, AR_LOGIC_SHIFT, FP32, FP32, FP32, 1, 1);
    EXPECT_EQ(load<float>(R), r0);
    // Operation 28 on INT8 copies A's first row into rows 0..3 only.
    View R8{kR, 6, 1, 1, 4, 1};
    store_vector<int8_t>(kA, {7, 8, 9, 10, 11, 12}, 4);
    store<int8_t>(R8, std::vector<int8_t>(24, -1));
    vc(6, 4, 4, 4, AR_COPY_MB, INT8, INT8, INT8, 1, 1);
    std::vector<int8_t> want(24, -1);
    for (int i = 0; i < 16; i++) want[i] = 7;
    EXPECT_EQ(load<int8_t>(R8), want);
}

TEST_F(VcModel, MaskedLaneKeepsItsContents) {
    store_vector<int32_t>(kA, {1, 2}, 2);
    View B{kB, 1, 8, 1, 1, 4}, R{kR, 2, 8, 1, 1, 4};
    store<int32_t>(B, {1, 2, 3, 4, 5, 6, 7, 8});
    store<int32_t>(R, std::vector<int32_t>(16, -9));
    atomic_sys_swr_gen_cmd(0, 1, ~(1ull << 5), 1, 0, SWR, &node);
    vc(2, 8, 2, 1, AR_ADD, INT32, INT32, INT32, 1, 1);
    const std::vector<int32_t> r = load<int32_t>(R);
    for (int k = 0, i = 0; k < 2; k++)
        for (int c = 0; c < 8; c++, i++) EXPECT_EQ(r[i], 2 + c == 5 ? -9 : (k + 1) + (c + 1)) << i;
}

// Bits of edge and random values of a type: zeros of both signs, denormals,
// the largest finite values, infinities, NaNs, then random bit patterns.
std::vector<uint32_t> edge_and_random_bits(int prec, size_t n, uint32_t seed) {
    std::vector<uint32_t> v;
    switch (prec) {
    case FP32:
        v = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x7f7fffffu, 0xff7fffffu,
             0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x3f800000u,
             0x00800000u, 0x3fffffffu};
        break;
    case FP16:
        v = {0x0000, 0x8000, 0x0001, 0x83ff, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x7e00, 0xfe01,
             0x7c01, 0x3c00, 0x0400};
        break;
    case BFP16:
        v = {0x0000, 0x8000, 0x0001, 0x807f, 0x7f7f, 0xff7f, 0x7f80, 0xff80, 0x7fc0, 0xffc1,
             0x7f81, 0x3f80, 0x0080};
        break;
    default:  // integers: extremes of every width
        v = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffffu, 0x80000000u,
             0xffffffffu};
        break;
    }
    std::mt19937 rng(seed);
    while (v.size() < n) v.push_back(rng());
    v.resize(n);
    return v;
}

// The constant-operand road of the element-wise operations against the
// expanded road, bit for bit, on edge and random values of every precision.
class VcRoads : public VcModel {
protected:
    // B of C channels of W (the last 5 short); C above 62 wraps R, which
    // starts in lane 2, into the next channel group.
    template <typename T>
    void compare(int prec, int sign, int C = 3, int W = 16) {
        const int A_len = 45, B_len = C * W - 5;
        View A{kA, 1, 3, 1, 16, (int)sizeof(T)}, B{kB, 1, C, 1, W, (int)sizeof(T)},
            R{kR, A_len, C, 1, W, (int)sizeof(T)};
        const std::vector<uint32_t> a = edge_and_random_bits(prec, 48, 3),
                                    b = edge_and_random_bits(prec, C * W, 4);
        std::vector<T> at(a.size()), bt(b.size());
        for (size_t i = 0; i < a.size(); i++) at[i] = (T)a[i];
        for (size_t i = 0; i < b.size(); i++) bt[i] = (T)b[i];
        for (int op : {AR_MUL, AR_ADD, AR_SUB, AR_MAX, AR_MIN, AR_DIV}) {
            if (op == AR_DIV && prec != FP32) continue;
            SCOPED_TRACE("prec " + std::to_string(prec) + " sign " + std::to_string(sign) +
                         " op " + std::to_string(op));
            std::vector<std::vector<T>> got;
            for (bool plain : {false, true}) {
                qk::model::vector_correlation_plain_road(plain);
                store(A, at);
                store(B, bt);
                store(R, std::vector<T>(R.count(), (T)0x5a5a5a5au));
                vc(A_len, B_len, 16, W, op, prec, prec, prec, sign, sign);
                got.push_back(load<T>(R));
            }
            qk::model::vector_correlation_plain_road(false);
            EXPECT_EQ(got[0], got[1]);
        }
    }
};

TEST_F(VcRoads, RowByRowEqualsTheExpandedRoad) {
    compare<uint32_t>(FP32, 1);
    compare<uint16_t>(FP16, 1);
    compare<uint16_t>(BFP16, 1);
    for (int sign : {0, 1}) {
        compare<uint8_t>(INT8, sign);
        compare<uint16_t>(INT16, sign);
        compare<uint32_t>(INT32, sign);
    }
    compare<uint32_t>(FP32, 1, 70, 4);
    compare<uint16_t>(INT16, 1, 70, 4);
}

// A hand-built command.
struct RawCmd {
    uint32_t w[32] = {};
    RawCmd(int op, int A_c, int A_w, int last, int B_c, int B_w) {
        set(BD_FUNC_F, BD_VC);
        set(BD_EU_TYPE, (uint32_t)op);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
        set(VC_A_C, A_c), set(VC_A_W, A_w), set(VC_A_LAST_W, last);
        set(VC_B_C, B_c), set(VC_B_W, B_w);
        set(VC_A_PREC, INT8), set(VC_B_PREC, INT8), set(VC_R_PREC, INT8);
        set(VC_A_ADDR, kA), set(VC_B_ADDR, kB), set(VC_R_ADDR, kR);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
};

TEST_F(VcModel, Refusals) {
    auto re = [](const char *expr) {
        return qk_test::assert_re(kModel, "atomic_vector_correlation", "[0-9]+", expr, "none.");
    };
    RawCmd clamp(AR_CLAMP, 1, 4, 4, 1, 4);
    EXPECT_EXIT(QK_DEATH(run_raw(clamp.w)), testing::ExitedWithCode(255), re("op != AR_CLAMP"));
    // 65535 x 65535 rows: refused before any array is allocated.
    RawCmd huge(AR_ADD, 65535, 65535, 65535, 1, 1);
    EXPECT_EXIT(QK_DEATH(run_raw(huge.w)), testing::ExitedWithCode(255), re("R fits local memory"));
    // A last row longer than the rows holds more elements than A has.
    RawCmd longer(AR_ADD, 2, 4, 9, 1, 1);
    EXPECT_EXIT(QK_DEATH(run_raw(longer.w)), testing::ExitedWithCode(255),
                re("A_len <= A_c * A_w"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_vector_correlation_test
