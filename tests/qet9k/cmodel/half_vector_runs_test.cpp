// The half-precision runs of the fused linear and the arithmetic maximum and
// minimum: the vector form gives the element loop's bits on every FP16 value
// of A against edge values of the other operands (zeros of both signs,
// subnormals, the largest finite values, infinities, quiet and signalling
// NaNs), on random mixes, and on runs whose length is no multiple of the
// vector width; both equal a reference written from the formula, with the
// processor's denormal flags cleared and set (as on the engine threads).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "atomic_fused_linear.h"
#include "atomic_tensor_arithmetic.h"
#include "base_def.h"
#include "model_test_util.h"

namespace qet9k_cmodel_half_vector_runs_test {

namespace {

using model_test::FpModeScope;
using qk::model::fp16_max_min_run;
using qk::model::fused_linear_fp16_run;

// The value of FP16 bits (NaN for every NaN).
float half_value(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (e == 0x1f) return m ? NAN : sign * INFINITY;
    if (e == 0) return sign * std::ldexp((float)m, -24);
    return sign * std::ldexp((float)(m + 1024), e - 25);
}

bool half_is_nan(uint16_t h) {
    return (h & 0x7fff) > 0x7c00;
}

// x rounded to FP16 bits, to nearest even; overflow to infinity, every NaN
// 0x7fff.
uint16_t half_of(float x) {
    if (std::isnan(x)) return 0x7fff;
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs((double)x);
    if (std::isinf(x)) return sign | 0x7c00;
    if (a < std::ldexp(1.0, -14)) return sign | (uint16_t)std::nearbyint(a * std::ldexp(1.0, 24));
    int E = 0;
    const double f = std::frexp(a, &E);  // a = f x 2^E, f in [0.5, 1)
    int e = E - 1;
    double q = std::nearbyint(f * 2048.0);  // 1024 ... 2048
    if (q == 2048.0) {
        q = 1024.0;
        e++;
    }
    if (e > 15) return sign | 0x7c00;
    return sign | (uint16_t)((e + 15) << 10) | (uint16_t)(q - 1024.0);
}

uint16_t ref_linear(int op, uint16_t a, uint16_t b, uint16_t c) {
    const float fa = half_value(a), fb = half_value(b);
    if (op == LIN_MAC) return half_of(half_value(half_of(fa * fb)) + half_value(c));
    const float d = half_value(half_of(op == LIN_ADD_SQR ? fa + fb : fa - fb));
    return half_of(d * d);
}

uint16_t ref_max_min(bool max, uint16_t a, uint16_t b) {
    if (half_is_nan(a) || half_is_nan(b)) return max ? b : a;
    const float fa = half_value(a), fb = half_value(b);
    if (max) return fa > fb ? a : b;
    return fa < fb ? a : b;
}

const uint16_t kEdges[] = {0x0000, 0x8000, 0x3c00, 0xbc00, 0x3555, 0x7bff, 0xfbff,
                           0x0001, 0x8001, 0x03ff, 0x0400, 0x7c00, 0xfc00, 0x7e00,
                           0x7d01, 0xfe00, 0x1000, 0x5800, 0x0200, 0xc7ff};

// Every FP16 value, then seven more so that the run ends in a tail.
std::vector<uint16_t> every_half() {
    std::vector<uint16_t> v;
    for (uint32_t h = 0; h < 0x10000; h++) v.push_back((uint16_t)h);
    for (uint16_t h : {0x3c01, 0x7c00, 0x7e00, 0x0001, 0x8000, 0x7bff, 0xfbff}) v.push_back(h);
    return v;
}

// Random bits, one in four an edge value.
std::vector<uint16_t> mixed_halves(std::mt19937 &g, size_t n) {
    std::vector<uint16_t> v(n);
    for (uint16_t &x : v) x = g() % 4 == 0 ? kEdges[g() % std::size(kEdges)] : (uint16_t)g();
    return v;
}

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%04x", v);
    return buf;
}

TEST(HalfVectorRuns, FusedLinearFormsGiveTheElementBitsOnEveryValue) {
    const std::vector<uint16_t> a = every_half();
    std::vector<uint16_t> fast(a.size()), plain(a.size());
    const uint16_t cs[] = {0x0000, 0x8000, 0xbc00, 0x7bff, 0x0001, 0xfc00, 0x7e00};
    for (bool engine : {false, true})
        for (int op : {LIN_MAC, LIN_ADD_SQR, LIN_SUB_SQR}) {
            const FpModeScope flags(engine);
            for (size_t i = 0; i < std::size(kEdges); i++) {
                const uint16_t b = kEdges[i];
                const uint16_t c = op == LIN_MAC ? cs[i % std::size(cs)] : 0;
                fused_linear_fp16_run(op, a.data(), b, c, fast.data(), a.size(), true);
                fused_linear_fp16_run(op, a.data(), b, c, plain.data(), a.size(), false);
                for (size_t j = 0; j < a.size(); j++) {
                    ASSERT_EQ(fast[j], plain[j])
                        << "op " << op << " a " << hex(a[j]) << " b " << hex(b) << " c " << hex(c);
                    ASSERT_EQ(plain[j], ref_linear(op, a[j], b, c))
                        << "op " << op << " a " << hex(a[j]) << " b " << hex(b) << " c " << hex(c);
                }
            }
        }
}

TEST(HalfVectorRuns, FusedLinearRandomRunsOfEveryLength) {
    std::mt19937 g(32);
    for (int op : {LIN_MAC, LIN_ADD_SQR, LIN_SUB_SQR}) {
        for (size_t n = 0; n <= 40; n++) {
            const std::vector<uint16_t> a = mixed_halves(g, n);
            const uint16_t b = (uint16_t)g(), c = kEdges[g() % std::size(kEdges)];
            std::vector<uint16_t> fast(n + 1, 0x1234), plain(n + 1, 0x1234);
            fused_linear_fp16_run(op, a.data(), b, c, fast.data(), n, true);
            fused_linear_fp16_run(op, a.data(), b, c, plain.data(), n, false);
            EXPECT_EQ(fast, plain) << "op " << op << " n " << n;
            EXPECT_EQ(fast[n], 0x1234) << "written past the run";
            for (size_t j = 0; j < n; j++)
                ASSERT_EQ(fast[j], ref_linear(op, a[j], b, c)) << "op " << op << " n " << n;
        }
    }
    // In place.
    std::vector<uint16_t> x = mixed_halves(g, 1000), want(x.size());
    for (size_t j = 0; j < x.size(); j++) want[j] = ref_linear(LIN_MAC, x[j], 0x3e00, 0xc100);
    fused_linear_fp16_run(LIN_MAC, x.data(), 0x3e00, 0xc100, x.data(), x.size(), true);
    EXPECT_EQ(x, want);
}

TEST(HalfVectorRuns, MaxMinFormsGiveTheElementBitsAgainstEdgeScalars) {
    const std::vector<uint16_t> a = every_half();
    std::vector<uint16_t> fast(a.size()), plain(a.size());
    for (bool engine : {false, true})
        for (bool max : {true, false}) {
            const FpModeScope flags(engine);
            for (uint16_t b : kEdges) {
                // The tensor against the scalar, and the scalar against the tensor.
                for (bool scalar_first : {false, true}) {
                    const uint16_t *x = scalar_first ? &b : a.data();
                    const uint16_t *y = scalar_first ? a.data() : &b;
                    fp16_max_min_run(max, x, scalar_first, y, !scalar_first, fast.data(), a.size(),
                                     true);
                    fp16_max_min_run(max, x, scalar_first, y, !scalar_first, plain.data(), a.size(),
                                     false);
                    for (size_t j = 0; j < a.size(); j++) {
                        const uint16_t av = scalar_first ? b : a[j], bv = scalar_first ? a[j] : b;
                        ASSERT_EQ(fast[j], plain[j]) << max << " " << hex(av) << " " << hex(bv);
                        ASSERT_EQ(plain[j], ref_max_min(max, av, bv))
                            << max << " " << hex(av) << " " << hex(bv);
                    }
                }
            }
        }
}

TEST(HalfVectorRuns, MaxMinOfTwoRandomTensorsAndInPlace) {
    std::mt19937 g(5);
    for (bool max : {true, false}) {
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1003}) {
            const std::vector<uint16_t> a = mixed_halves(g, n), b = mixed_halves(g, n);
            std::vector<uint16_t> fast(n + 1, 0x4321), plain(n + 1, 0x4321);
            fp16_max_min_run(max, a.data(), false, b.data(), false, fast.data(), n, true);
            fp16_max_min_run(max, a.data(), false, b.data(), false, plain.data(), n, false);
            EXPECT_EQ(fast, plain) << max << " n " << n;
            EXPECT_EQ(fast[n], 0x4321) << "written past the run";
            for (size_t j = 0; j < n; j++) ASSERT_EQ(fast[j], ref_max_min(max, a[j], b[j]));
            // Both scalars.
            const uint16_t s = b.empty() ? 0 : b[0], t = (uint16_t)g();
            fp16_max_min_run(max, &s, true, &t, true, fast.data(), n, true);
            for (size_t j = 0; j < n; j++) ASSERT_EQ(fast[j], ref_max_min(max, s, t));
        }
    }
    std::vector<uint16_t> x = mixed_halves(g, 500), want(x.size());
    for (size_t j = 0; j < x.size(); j++) want[j] = ref_max_min(true, x[j], 0x0000);
    const uint16_t zero = 0;
    fp16_max_min_run(true, x.data(), false, &zero, true, x.data(), x.size(), true);
    EXPECT_EQ(x, want);
}

}  // namespace

}  // namespace qet9k_cmodel_half_vector_runs_test
