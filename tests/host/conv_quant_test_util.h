#ifndef QK_TESTS_HOST_CONV_QUANT_TEST_UTIL_H
#define QK_TESTS_HOST_CONV_QUANT_TEST_UTIL_H

// Int8 convolution cases: integer data, the weight tensor in the layer's
// global layout (blocks of 64 input channels), element codings of the 8-,
// 16- and 32-bit integer types, and the plain reference of the symmetric
// convolution: 64-bit sums, bias, relu, the right shift rounding half up,
// saturation to the output type, then the upper limit.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common_def.h"
#include "host/conv_float_test_util.h"

namespace qk_test {

struct quant_opts {
    bool bias = false, relu = false;
    int32_t limit = 0;
    uint8_t rshift = 0;
    qk_data_type_t idt = QK_DTYPE_INT8, wdt = QK_DTYPE_INT8, bdt = QK_DTYPE_INT16,
                   odt = QK_DTYPE_INT8;
};

inline int int_size(qk_data_type_t t) {
    switch (t) {
    case QK_DTYPE_INT8:
    case QK_DTYPE_UINT8: return 1;
    case QK_DTYPE_INT16:
    case QK_DTYPE_UINT16: return 2;
    default: return 4;
    }
}

inline bool int_signed(qk_data_type_t t) {
    return t == QK_DTYPE_INT8 || t == QK_DTYPE_INT16 || t == QK_DTYPE_INT32;
}

inline int64_t saturate(int64_t v, qk_data_type_t t) {
    const int bits = 8 * int_size(t);
    const int64_t lo = int_signed(t) ? -(INT64_C(1) << (bits - 1)) : 0;
    const int64_t hi = int_signed(t) ? (INT64_C(1) << (bits - 1)) - 1 : (INT64_C(1) << bits) - 1;
    return std::min(std::max(v, lo), hi);
}

// Little-endian elements of the type (values taken modulo its width).
inline std::vector<uint8_t> encode_int(const std::vector<int64_t> &v, qk_data_type_t t) {
    const int es = int_size(t);
    std::vector<uint8_t> out(v.size() * es);
    for (size_t i = 0; i < v.size(); i++)
        for (int b = 0; b < es; b++) out[i * es + b] = (uint8_t)((uint64_t)v[i] >> (8 * b));
    return out;
}

inline std::vector<int64_t> decode_int(const std::vector<uint8_t> &bytes, qk_data_type_t t) {
    const int es = int_size(t);
    std::vector<int64_t> out(bytes.size() / es);
    for (size_t i = 0; i < out.size(); i++) {
        uint64_t u = 0;
        for (int b = 0; b < es; b++) u |= (uint64_t)bytes[i * es + b] << (8 * b);
        if (int_signed(t) && (u >> (8 * es - 1)) != 0) u |= ~UINT64_C(0) << (8 * es);
        out[i] = (int64_t)u;
    }
    return out;
}

// Integers in [lo, hi].
inline std::vector<int64_t> int_data(size_t count, uint32_t seed, int lo, int hi) {
    std::mt19937 g(seed);
    std::vector<int64_t> v(count);
    for (int64_t &x : v) x = lo + (int64_t)(g() % (uint32_t)(hi - lo + 1));
    return v;
}

// Per output channel: ceil(ic_g / 64) blocks of 64 channels, kernel row,
// kernel column, the 64 channels (padding 0). w is (oc, ic_g, kh, kw).
inline std::vector<int64_t> weights_int8(const conv_geom &c, const std::vector<int64_t> &w) {
    const int A = 64, nb = (c.ic_g() + A - 1) / A;
    std::vector<int64_t> out((size_t)c.oc * nb * c.kh * c.kw * A, 0);
    for (int o = 0; o < c.oc; o++)
        for (int i = 0; i < c.ic_g(); i++)
            for (int y = 0; y < c.kh; y++)
                for (int x = 0; x < c.kw; x++)
                    out[((((size_t)o * nb + i / A) * c.kh + y) * c.kw + x) * A + i % A] =
                        w[(((size_t)o * c.ic_g() + i) * c.kh + y) * c.kw + x];
    return out;
}

// The symmetric convolution, element by element (every step-th output; the
// rest stay 0).
inline std::vector<int64_t> quant_reference(const conv_geom &c, const quant_opts &o,
                                            const std::vector<int64_t> &x,
                                            const std::vector<int64_t> &w,
                                            const std::vector<int64_t> &bias, size_t step = 1) {
    const int OH = c.oh(), OW = c.ow();
    std::vector<int64_t> y((size_t)c.n * c.oc * OH * OW, 0);
    for (int b = 0; b < c.n; b++)
        for (int oc = 0; oc < c.oc; oc++) {
            const int g = oc / c.oc_g();
            for (int r = 0; r < OH; r++)
                for (int q = 0; q < OW; q++) {
                    const size_t at = (((size_t)b * c.oc + oc) * OH + r) * OW + q;
                    if (at % step != 0) continue;
                    int64_t s = 0;
                    for (int i = 0; i < c.ic_g(); i++)
                        for (int ky = 0; ky < c.kh; ky++) {
                            const int yy = r * c.sh + ky * c.dh - c.pt;
                            if (yy < 0 || yy >= c.ih) continue;
                            for (int kx = 0; kx < c.kw; kx++) {
                                const int xx = q * c.sw + kx * c.dw - c.pl;
                                if (xx < 0 || xx >= c.iw) continue;
                                s += x[(((size_t)b * c.ic + g * c.ic_g() + i) * c.ih + yy) *
                                           c.iw +
                                       xx] *
                                     w[(((size_t)oc * c.ic_g() + i) * c.kh + ky) * c.kw + kx];
                            }
                        }
                    if (o.bias) s += bias[oc];
                    if (o.relu && s < 0) s = 0;
                    // Half up: shift by rshift - 1, add one, shift once more.
                    if (o.rshift > 0) s = ((s >> (o.rshift - 1)) + 1) >> 1;
                    s = saturate(s, o.odt);
                    if (o.limit > 0) s = std::min(s, saturate(o.limit, o.odt));
                    y[at] = s;
                }
        }
    return y;
}

}  // namespace qk_test

#endif
