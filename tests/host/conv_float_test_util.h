/*
 * Prepares both sides of a convolution test from one set of float vectors: the bytes a device
 * would read and the result to expect. The logical weights are the meeting point: weights_global
 * rearranges them into the layout for the stride and type, while conv_reference reads the same
 * vector through wat. encode turns a laid-out tensor into raw bytes of the chosen type, and decode
 * turns result bytes back into floats for comparison with the reference. The functions share no
 * state and depend only on their arguments.
 */
#ifndef QK_TESTS_HOST_CONV_FLOAT_TEST_UTIL_H
#define QK_TESTS_HOST_CONV_FLOAT_TEST_UTIL_H

// Float convolution cases: geometry and options, integer-valued data, the
// weight tensor in the layer's global layouts, a plain reference, and the
// element codings of FP32, FP16 and BF16.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common_def.h"

namespace qk_test {

struct conv_geom {
    int n, ic, ih, iw, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    // The dilated kernel must fit in the padded input, since the division truncates toward zero
    // and would hide a small shortfall. With ih 50, pads 1 and 1, kh 3, dh 1 and sh 16 this is (52
    // - 3) / 16 + 1 = 4 rows.
    int oh() const { return (ih + pt + pb - (dh * (kh - 1) + 1)) / sh + 1; }
    int ow() const { return (iw + pl + pr - (dw * (kw - 1) + 1)) / sw + 1; }
    // groups must be nonzero and divide both channel counts, as a remainder would be dropped
    // silently.
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
};

struct conv_opts {
    bool bias = false, relu = false;
    // A limit of 0 means no upper bound; conv_reference applies a positive one whether or not relu
    // is set.
    float limit = 0.0f;
    bool add = false;
    qk_data_type_t idt = QK_DTYPE_FP32, odt = QK_DTYPE_FP32;
};

// Everything but FP32 counts as 2 bytes, so only the three float types may be passed.
inline int elem_size(qk_data_type_t t) { return t == QK_DTYPE_FP32 ? 4 : 2; }

// Exact codings of values that the 16-bit formats hold exactly.
inline uint16_t fp16_bits(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    // Zero has exponent field 0, which the rebias below would turn into -112 and smear over the
    // sign bit.
    if ((b & 0x7fffffffu) == 0) return (uint16_t)sign;
    // Moves the exponent from bias 127 to bias 15; the result must lie in 1 to 30. For 6.0 the
    // field 129 becomes 17 and the top mantissa bits are 0x200, giving 0x4600.
    const int e = (int)((b >> 23) & 0xff) - 127 + 15;
    return (uint16_t)(sign | (uint32_t)e << 10 | ((b >> 13) & 0x3ffu));
}

inline float fp16_value(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ffu;
    uint32_t b = sign;
    // For e below 15 the unsigned subtraction wraps and adding 127 brings it back. An exponent
    // field of 0 leaves a signed zero.
    if (e != 0) b |= (e - 15 + 127) << 23 | m << 13;
    float v;
    memcpy(&v, &b, 4);
    return v;
}

inline std::vector<uint8_t> encode(const std::vector<float> &v, qk_data_type_t t) {
    std::vector<uint8_t> out(v.size() * elem_size(t));
    for (size_t i = 0; i < v.size(); i++) {
        if (t == QK_DTYPE_FP32) {
            memcpy(&out[i * 4], &v[i], 4);
            continue;
        }
        uint16_t h;
        if (t == QK_DTYPE_FP16) {
            h = fp16_bits(v[i]);
        } else {
            uint32_t b;
            memcpy(&b, &v[i], 4);
            // BF16 is the upper half of an FP32 word, so cutting is exact only when the low 16
            // bits are zero, as for integers up to 256 in magnitude.
            h = (uint16_t)(b >> 16);
        }
        memcpy(&out[i * 2], &h, 2);
    }
    return out;
}

inline std::vector<float> decode(const std::vector<uint8_t> &bytes, qk_data_type_t t) {
    // Trailing bytes that do not fill an element are ignored.
    const size_t es = elem_size(t), n = bytes.size() / es;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++) {
        if (t == QK_DTYPE_FP32) {
            memcpy(&out[i], &bytes[i * 4], 4);
            continue;
        }
        uint16_t h;
        memcpy(&h, &bytes[i * 2], 2);
        if (t == QK_DTYPE_FP16) {
            out[i] = fp16_value(h);
        } else {
            const uint32_t b = (uint32_t)h << 16;
            memcpy(&out[i], &b, 4);
        }
    }
    return out;
}

// Integers in [lo, hi].
inline std::vector<float> ints(size_t count, uint32_t seed, int lo, int hi) {
    std::mt19937 g(seed);
    std::vector<float> v(count);
    // The mt19937 sequence is fixed by the C++ standard, so a plain modulo gives the same data for
    // a seed on every library. With lo -3 and hi 3 the modulus is 7 and the values run from -3 to
    // 3; hi must not be below lo.
    for (float &x : v) x = (float)(lo + (int)(g() % (uint32_t)(hi - lo + 1)));
    return v;
}

// Logical weights w[o][i][ky][kx] (i within the group).
inline float wat(const conv_geom &c, const std::vector<float> &w, int o, int i, int y, int x) {
    // o counts output channels over all groups, while i restarts at 0 in each group.
    return w[(((size_t)o * c.ic_g() + i) * c.kh + y) * c.kw + x];
}

// Input-channel block of the weight layout.
inline int weight_block(qk_data_type_t t) { return t == QK_DTYPE_FP32 ? 1 : 32; }

// Per output channel: ceil(ic_g / A) blocks of A channels, kernel row,
// kernel column, the A channels.
inline std::vector<float> weights_plain(const conv_geom &c, const std::vector<float> &w,
                                        qk_data_type_t t) {
    // With 40 channels in FP16, A is 32 and nb is 2: channel 35 lands in block 1, slot 3, and
    // slots 8 to 31 of that block stay zero from the fill below.
    const int A = weight_block(t), nb = (c.ic_g() + A - 1) / A;
    std::vector<float> out((size_t)c.oc * nb * c.kh * c.kw * A, 0.0f);
    for (int o = 0; o < c.oc; o++)
        for (int i = 0; i < c.ic_g(); i++)
            for (int y = 0; y < c.kh; y++)
                for (int x = 0; x < c.kw; x++)
                    out[((((size_t)o * nb + i / A) * c.kh + y) * c.kw + x) * A + i % A] =
                        wat(c, w, o, i, y, x);
    return out;
}

// Kernel pieces of one axis: at most 15 long where the stride is 16 or more.
inline int pieces_of(int k, int stride) { return stride > 15 ? (k - 1) / 15 + 1 : 1; }
// The first k % p pieces take one extra element. A kernel of 31 at stride 16 has 3 pieces of 11,
// 10 and 10, starting at 0, 11 and 21.
inline int piece_len(int k, int p, int i) { return k / p + (i < k % p ? 1 : 0); }
inline int piece_start(int k, int p, int i) {
    int s = 0;
    for (int j = 0; j < i; j++) s += piece_len(k, p, j);
    return s;
}

// With a stride of 16 or more: (lane, group, piece, channel index within the
// lane, record), a piece's own kernel at the start of its padded record.
inline std::vector<float> weights_pieces(const conv_geom &c, const std::vector<float> &w,
                                         qk_data_type_t t) {
    const int A = weight_block(t), ic_al = (c.ic_g() + A - 1) / A * A;
    const int khn = pieces_of(c.kh, c.sh), kwn = pieces_of(c.kw, c.sw);
    // The longest piece on each axis sets the record size, so that all records are equally spaced;
    // 31 in 3 pieces gives 30 / 3 + 1 = 11.
    const int khp = (c.kh - 1) / khn + 1, kwp = (c.kw - 1) / kwn + 1;
    const int pieces = khn * kwn, X = (c.oc_g() + 63) / 64;
    const size_t rec = (size_t)khp * kwp * ic_al;
    // All 64 lanes get space even when a group has fewer output channels; unused lanes and record
    // tails stay zero.
    std::vector<float> out((size_t)64 * c.groups * pieces * X * rec, 0.0f);
    for (int g = 0; g < c.groups; g++)
        for (int og = 0; og < c.oc_g(); og++)
            for (int rp = 0; rp < khn; rp++)
                for (int cq = 0; cq < kwn; cq++) {
                    const int ph = piece_len(c.kh, khn, rp), pw = piece_len(c.kw, kwn, cq);
                    const int ys = piece_start(c.kh, khn, rp), xs = piece_start(c.kw, kwn, cq);
                    const size_t base =
                        ((((size_t)(og % 64) * c.groups + g) * pieces + rp * kwn + cq) * X +
                         og / 64) *
                        rec;
                    // Offsets use the piece's own ph and pw, not khp and kwp, so a shorter piece
                    // is packed without gaps and its padding falls at the end.
                    for (int i = 0; i < c.ic_g(); i++)
                        for (int y = 0; y < ph; y++)
                            for (int x = 0; x < pw; x++)
                                out[base + (((size_t)(i / A) * ph + y) * pw + x) * A + i % A] =
                                    wat(c, w, g * c.oc_g() + og, i, ys + y, xs + x);
                }
    return out;
}

inline std::vector<float> weights_global(const conv_geom &c, const std::vector<float> &w,
                                         qk_data_type_t t) {
    // One large stride moves the whole tensor to the piece layout; the other axis then simply has
    // one piece. The bound must agree with pieces_of.
    return c.sh > 15 || c.sw > 15 ? weights_pieces(c, w, t) : weights_plain(c, w, t);
}

// The plain reference: (y0 with add) + bias + the window sum, relu, limit;
// only every step-th output is computed (the rest stay 0).
inline std::vector<float> conv_reference(const conv_geom &c, const conv_opts &o,
                                         const std::vector<float> &x, const std::vector<float> &w,
                                         const std::vector<float> &bias,
                                         const std::vector<float> &y0, size_t step = 1) {
    const int OH = c.oh(), OW = c.ow();
    std::vector<float> y((size_t)c.n * c.oc * OH * OW);
    for (int b = 0; b < c.n; b++)
        for (int oc = 0; oc < c.oc; oc++) {
            const int g = oc / c.oc_g();
            for (int r = 0; r < OH; r++)
                for (int q = 0; q < OW; q++) {
                    const size_t at = (((size_t)b * c.oc + oc) * OH + r) * OW + q;
                    // step must be at least 1; a larger one samples a big output cheaply.
                    if (at % step != 0) continue;
                    double s = o.add ? y0[at] : 0.0;
                    if (o.bias) s += bias[oc];
                    for (int i = 0; i < c.ic_g(); i++)
                        for (int ky = 0; ky < c.kh; ky++) {
                            const int yy = r * c.sh + ky * c.dh - c.pt;
                            // Taps outside the image are skipped, which equals padding with zeros;
                            // a window wholly in the padding yields just the bias and y0.
                            if (yy < 0 || yy >= c.ih) continue;
                            for (int kx = 0; kx < c.kw; kx++) {
                                const int xx = q * c.sw + kx * c.dw - c.pl;
                                if (xx < 0 || xx >= c.iw) continue;
                                s += (double)x[(((size_t)b * c.ic + g * c.ic_g() + i) * c.ih +
                                                yy) *
                                                   c.iw +
                                               xx] *
                                     wat(c, w, oc, i, ky, kx);
                            }
                        }
                    if (o.relu) s = std::max(s, 0.0);
                    if (o.limit > 0.0f) s = std::min(s, (double)o.limit);
                    y[at] = (float)s;
                }
        }
    return y;
}

}  // namespace qk_test

#endif
