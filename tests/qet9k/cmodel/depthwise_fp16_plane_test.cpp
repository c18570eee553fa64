// The FP16 depthwise plane at stride 1 (the form the model runs, eight
// outputs at a time where the machine has the half-precision conversions)
// against a plain loop of the rounding rule: every product and every sum
// rounded to FP16, nearest even, a NaN as 0x7fff, taps alternating between
// two running sums. Random bit patterns reach subnormals, infinities and
// NaNs; the plane is wider than one chunk with a tail that is not a multiple
// of eight. Runs with flush-to-zero and denormals-are-zero, as the engine
// threads do.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "atomic_pooling_depthwise_core.h"
#include "base_def.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/model_test_util.h"

namespace qet9k_cmodel_depthwise_fp16_plane_test {

namespace {

using namespace qk::model;
using conv_test::f16_of;

using Fp16Plane = model_test::EngineFpModeTest;

float half_value(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    if (e == 31) return m ? NAN : ((h & 0x8000) ? -INFINITY : INFINITY);
    return conv_test::f16_to(h);
}

uint16_t rounded(float v) { return f16_of(v); }

TEST_F(Fp16Plane, StrideOneEqualsTheRoundingRule) {
    constexpr int kRows = 2, kOw = 300, kKh = 2, kKw = 3;
    constexpr int kWidth = kOw + kKw - 1, kDataRows = kRows - 1 + kKh;
    std::mt19937 g(7);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        // Even rounds: any bits; odd rounds: values of modest size, so that
        // the sums stay finite and round in the middle of the range.
        auto pick = [&] {
            const uint16_t bits = (uint16_t)g();
            return round % 2 == 0 ? bits : (uint16_t)(bits & 0xbbff);
        };
        std::vector<uint16_t> data((size_t)kWidth * kDataRows), kernel(kKh * kKw);
        for (uint16_t &v : data) v = pick();
        for (uint16_t &v : kernel) v = pick();
        const uint16_t bias = pick();
        const int bias_en = round % 3 != 2;
        const pd_plane plane = {data.data(), kRows, kOw, kWidth, 1, kKh, kKw, kWidth, 1};
        std::vector<uint16_t> got((size_t)kRows * kOw, 0x1234);
        depthwise_plane_float(plane, kernel.data(), got.data(), bias_en, &bias, FP16);
        size_t bad = 0;
        for (int y = 0; y < kRows; y++)
            for (int x = 0; x < kOw; x++) {
                uint16_t a = bias_en ? bias : 0, b = 0;
                int k = 0;
                for (int ky = 0; ky < kKh; ky++)
                    for (int kx = 0; kx < kKw; kx++, k++) {
                        uint16_t &acc = ((k & 1) == 0) == (bias_en != 0) ? b : a;
                        const uint16_t in = data[(size_t)(y + ky) * kWidth + x + kx];
                        const uint16_t prod = rounded(half_value(in) * half_value(kernel[k]));
                        acc = rounded(half_value(acc) + half_value(prod));
                    }
                const uint16_t want = rounded(half_value(b) + half_value(a));
                if (got[(size_t)y * kOw + x] != want && ++bad <= 5)
                    ADD_FAILURE() << "y " << y << " x " << x << ": " << std::hex
                                  << got[(size_t)y * kOw + x] << " != " << want;
            }
        EXPECT_EQ(bad, 0u);
    }
}

}  // namespace

}  // namespace qet9k_cmodel_depthwise_fp16_plane_test
