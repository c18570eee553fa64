/*
 * Computes the expected output of a resize on the host, one tightly packed row-major plane at a
 * time. general_ref takes the taps of each axis from taps_ref and applies them with tap_value in
 * two passes through an intermediate plane. fast_ref is a separate path for exact doubling that
 * uses no taps. Float rounding depends on the order of operations, so that order is part of the
 * result and must be kept when editing.
 */
#ifndef QK_TESTS_HOST_CV_RESIZE_REF_H
#define QK_TESTS_HOST_CV_RESIZE_REF_H

// Plain references of the float planar bilinear resize: the tap rule (with
// its copies and skips for weights 1 and 0) in either pass order, and the
// fixed weights of the two-fold enlargement in their order.

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "host/cv_test_util.h"

namespace qk_test {

// The two input positions that one output position blends, and their weights.
struct taps {
    int i0, i1;
    float w0, w1;
};

inline std::vector<taps> taps_ref(int src, int dst) {
    // A single output gets scale 0, so f is -0.5 and input 0 is copied.
    const float s = dst >= 2 ? (float)src / (float)dst : 0.0f;
    std::vector<taps> t;
    for (int x = 0; x < dst; x++) {
        // Pixel centres are aligned. For 4 inputs and 8 outputs, x = 0 gives -0.25, which is
        // clamped to input 0 with weight 1, and x = 1 gives 0.25, so weights 0.75 and 0.25 on
        // inputs 0 and 1.
        const float f = ((float)x + 0.5f) * s - 0.5f;
        const int x0 = f > 0 ? (int)std::floor(f) : 0;
        const float a = f > 0 ? f - (float)x0 : 0.0f;
        // At the last input both taps name the same position, which keeps the read inside the
        // plane: in that example x = 7 gives 3.25, and both weights fall on input 3.
        t.push_back({x0, x0 >= src - 1 ? x0 : x0 + 1, 1.0f - a, a});
    }
    return t;
}

// One output value from two inputs by the tap rule.
inline float tap_value(float v0, float v1, const taps &t) {
    // A weight of 0 drops its input instead of multiplying, so an infinity or NaN there cannot
    // reach the result.
    float r = t.w0 == 1.0f ? v0 : t.w0 == 0.0f ? 0.0f : v0 * t.w0;
    if (t.w1 != 0.0f) {
        const float p = v1 * t.w1;
        r = r + p;
    }
    return r;
}

// One plane by the general rule; horizontal pass first or vertical first.
inline std::vector<float> general_ref(const float *s, int sh, int sw, int dh, int dw, bool h_first) {
    const auto tx = taps_ref(sw, dw), ty = taps_ref(sh, dh);
    std::vector<float> out((size_t)dh * dw);
    if (h_first) {
        std::vector<float> mid((size_t)sh * dw);
        for (int r = 0; r < sh; r++)
            for (int x = 0; x < dw; x++)
                mid[(size_t)r * dw + x] =
                    tap_value(s[(size_t)r * sw + tx[x].i0], s[(size_t)r * sw + tx[x].i1], tx[x]);
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                out[(size_t)y * dw + x] = tap_value(mid[(size_t)ty[y].i0 * dw + x],
                                                    mid[(size_t)ty[y].i1 * dw + x], ty[y]);
    } else {
        std::vector<float> mid((size_t)dh * sw);
        for (int y = 0; y < dh; y++)
            for (int c = 0; c < sw; c++)
                mid[(size_t)y * sw + c] =
                    tap_value(s[(size_t)ty[y].i0 * sw + c], s[(size_t)ty[y].i1 * sw + c], ty[y]);
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                out[(size_t)y * dw + x] = tap_value(mid[(size_t)y * sw + tx[x].i0],
                                                    mid[(size_t)y * sw + tx[x].i1], tx[x]);
    }
    return out;
}

// a * p + b * q with the product rounded before the sum.
inline float two_tap(float a, float p, float b, float q) {
    const float x = a * p;
    const float y = b * q;
    return x + y;
}

// One plane of the exact two-fold enlargement in the fixed-weight order.
inline std::vector<float> fast_ref(const float *s, int sh, int sw) {
    const int dh = 2 * sh, dw = 2 * sw;
    std::vector<float> o((size_t)dh * dw);
    auto S = [&](int r, int c) { return s[(size_t)r * sw + c]; };
    auto O = [&](int r, int c) -> float & { return o[(size_t)r * dw + c]; };
    const float third = qk_test::from_bits(0x3EAAAAABu);
    // Input rows k and k + 1 produce output rows 2k + 1 and 2k + 2. With 3 input rows that fills
    // rows 1 to 4 and leaves rows 0 and 5 to the last loop.
    for (int k = 0; k + 1 < sh; k++) {
        for (int e : {0, sw - 1}) {
            const int oe = e == 0 ? 0 : dw - 1;
            O(2 * k + 1, oe) = two_tap(S(k, e), 0.75f, S(k + 1, e), 0.25f);
            O(2 * k + 2, oe) = two_tap(S(k, e), 0.25f, S(k + 1, e), 0.75f);
        }
        for (int j = 0; j + 1 < sw; j++) {
            float a[2][2], b[2][2], c[2][2];
            for (int u = 0; u < 2; u++)
                for (int v = 0; v < 2; v++) {
                    // a, b and c are the input times 3/16, 1/16 and 9/16, the products of the
                    // weights 0.75 and 0.25. Each is derived from the one before, so its rounding
                    // carries over.
                    a[u][v] = S(k + u, j + v) * 0.1875f;
                    b[u][v] = a[u][v] * third;
                    c[u][v] = b[u][v] * 9.0f;
                }
            // The two 3/16 terms come first and are shared by diagonally opposite outputs; the far
            // corner's 1/16 and then the nearest input's 9/16 follow.
            float o11 = a[0][1] + a[1][0], o22 = o11;
            float o12 = a[0][0] + a[1][1], o21 = o12;
            o11 = o11 + b[1][1];
            o12 = o12 + b[1][0];
            o21 = o21 + b[0][1];
            o22 = o22 + b[0][0];
            o11 = o11 + c[0][0];
            o12 = o12 + c[0][1];
            o21 = o21 + c[1][0];
            o22 = o22 + c[1][1];
            O(2 * k + 1, 2 * j + 1) = o11;
            O(2 * k + 1, 2 * j + 2) = o12;
            O(2 * k + 2, 2 * j + 1) = o21;
            O(2 * k + 2, 2 * j + 2) = o22;
        }
    }
    // The outer rows blend horizontally only, and their corners are plain copies. With one input
    // row both output rows come from it.
    for (auto [orow, srow] : {std::pair{0, 0}, std::pair{dh - 1, sh - 1}}) {
        O(orow, 0) = S(srow, 0);
        O(orow, dw - 1) = S(srow, sw - 1);
        for (int j = 0; j + 1 < sw; j++) {
            O(orow, 2 * j + 1) = two_tap(S(srow, j), 0.75f, S(srow, j + 1), 0.25f);
            O(orow, 2 * j + 2) = two_tap(S(srow, j), 0.25f, S(srow, j + 1), 0.75f);
        }
    }
    return o;
}

}  // namespace qk_test

#endif
