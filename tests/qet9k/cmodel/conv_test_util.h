#ifndef QK_TESTS_CONV_TEST_UTIL_H
#define QK_TESTS_CONV_TEST_UTIL_H

// Plain references for the convolution tests: number formats, the exact
// alignment adder restated, the window of a convolution and the value under
// each tap, and tensors placed in node 0's local memory by hand.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmodel_memory.h"

namespace conv_test {

inline uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// fp16 encoding, nearest even (the textbook rounding of the significand).
inline uint16_t f16_of(float f) {
    const uint16_t sign = (uint16_t)((fbits(f) >> 16) & 0x8000);
    const float a = std::fabs(f);
    if (std::isnan(f)) return 0x7fff;
    if (a >= 65520.0f) return sign | 0x7c00;
    if (a < std::ldexp(1.0f, -14)) return sign | (uint16_t)std::nearbyint(std::ldexp((double)a, 24));
    int e;
    std::frexp(a, &e);
    int E = e - 1;
    double q = std::nearbyint(std::ldexp((double)a, 10 - E));
    if (q == 2048.0) {
        q = 1024.0;
        E++;
    }
    if (E > 15) return sign | 0x7c00;
    return sign | (uint16_t)((E + 15) << 10) | (uint16_t)((int)q - 1024);
}
inline float f16_to(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float v = e == 0 ? std::ldexp((float)m, -24) : std::ldexp((float)(1024 + m), e - 25);
    return (h & 0x8000) ? -v : v;
}
// bf16: the upper half, nearest even for normal values.
inline uint16_t bf_round(float f) {
    const uint32_t b = fbits(f);
    return (uint16_t)((b + 0x7fff + ((b >> 16) & 1)) >> 16);
}
inline float bf_to(uint16_t b) { return bitsf((uint32_t)b << 16); }

// The adder of the 16-bit float convolution, restated: inputs with exponent 0
// are zeros, the others are cut to multiples of 2^(E - 151) towards zero and
// added exactly; the sum is rounded once to a float and rescaled. (No
// infinities or NaNs.)
inline float ref_tree(const std::vector<float> &v) {
    int E = 0;
    for (float x : v) E = std::max(E, (int)((fbits(x) >> 23) & 0xff));
    if (E == 0) return 0.0f;
    int64_t sum = 0;
    for (float x : v) {
        if (((fbits(x) >> 23) & 0xff) == 0) continue;
        sum += (int64_t)std::trunc(std::ldexp((double)x, 151 - E));
    }
    if (sum == 0) return 0.0f;
    const float r = (float)(double)sum;
    int e;
    std::frexp(r, &e);
    const int biased = e - 1 + 127 + E - 151;
    if (biased <= 0) return std::copysign(0.0f, r);
    if (biased >= 255) return std::copysign(INFINITY, r);
    return std::ldexp(r, E - 151);
}

// ---------------------------------------------------------------------------
// A convolution window and the value under one tap.

struct Geometry {
    int n = 1, ic = 1, ih = 1, iw = 1, oc = 1, kh = 1, kw = 1;
    int sh = 1, sw = 1, ins_h = 0, ins_w = 0, dh = 1, dw = 1;
    int pt = 0, pb = 0, pl = 0, pr = 0;
    int mode = 0;  // pad mode
    int oh() const { return ((ih - 1) * (ins_h + 1) + pt + pb - dh * (kh - 1)) / sh + 1; }
    int ow() const { return ((iw - 1) * (ins_w + 1) + pl + pr - dw * (kw - 1)) / sw + 1; }
};

enum TapKind { TAP_SOURCE, TAP_PAD, TAP_INSERT };

inline int map_axis(int r, int n, int mode) {
    if (r >= 0 && r < n) return r;
    if (mode == 1) {
        const int a = std::abs(r);
        return a < n ? a : 2 * (n - 1) - a;
    }
    if (mode == 2) return r < 0 ? 0 : n - 1;
    int q = r < 0 ? r + n : r;
    return q >= n ? q - n : q;
}

// What tap (ky, kx) of output (y, x) reads: a source element (*ri, *si), the
// channel's pad value or its insert value.
inline TapKind tap(const Geometry &g, int y, int x, int ky, int kx, int *ri, int *si) {
    const int H = (g.ih - 1) * (g.ins_h + 1) + 1, W = (g.iw - 1) * (g.ins_w + 1) + 1;
    int r = y * g.sh - g.pt + ky * g.dh, s = x * g.sw - g.pl + kx * g.dw;
    if (r < 0 || r >= H || s < 0 || s >= W) {
        if (g.mode == 0) return TAP_PAD;
        r = map_axis(r, H, g.mode);
        s = map_axis(s, W, g.mode);
    }
    if (r % (g.ins_h + 1) || s % (g.ins_w + 1)) return TAP_INSERT;
    *ri = r / (g.ins_h + 1);
    *si = s / (g.ins_w + 1);
    return TAP_SOURCE;
}

// ---------------------------------------------------------------------------
// Tensors in node 0's local memory. Channel c of a tensor starting in lane L
// lies in lane (L + c) % 64, (L + c) / 64 channel strides into it.

inline uint8_t *lmem(uint32_t lane, uint32_t offset) {
    return get_local_memaddr_by_node(0, (int)lane) + offset;
}

struct Tensor {
    uint32_t addr;
    int n, c, h, w;
    int es;              // element size in bytes
    bool compact = false;
    std::vector<int> stride = {};  // explicit n, c, h, w strides in elements

    uint8_t *at(int in, int ic, int ih, int iw) const {
        const int start = (int)(addr >> 18);
        int64_t ns, cs, hs, ws;
        if (!stride.empty()) {
            ns = stride[0], cs = stride[1], hs = stride[2], ws = stride[3];
        } else {
            const int eu = 64 / es;
            cs = compact ? (int64_t)h * w : ((int64_t)h * w + eu - 1) / eu * eu;
            ns = cs * ((start + c + 63) / 64);
            hs = w, ws = 1;
        }
        const int lane = (start + ic) % 64, group = (start + ic) / 64;
        return lmem(lane, addr & 0x3ffff) + (in * ns + group * cs + ih * hs + iw * ws) * es;
    }
    template <typename T>
    void set(int in, int ic, int ih, int iw, T v) const {
        memcpy(at(in, ic, ih, iw), &v, sizeof(T));
    }
    template <typename T>
    T get(int in, int ic, int ih, int iw) const {
        T v;
        memcpy(&v, at(in, ic, ih, iw), sizeof(T));
        return v;
    }
};

}  // namespace conv_test

#endif
