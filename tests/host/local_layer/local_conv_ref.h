#ifndef QK_TESTS_HOST_LOCAL_CONV_REF_H
#define QK_TESTS_HOST_LOCAL_CONV_REF_H

// Plain references of the convolution tiles: 64-bit window sums with a
// zero point per output channel and a pad value per input channel, the
// rounding shift and the per-channel requantisation of the requantise
// instruction, the weight layout, and the float data and checks.

#include <stdint.h>

#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"

namespace qk_local_test {

struct conv_shape {
    int n, ic, H, W, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    int un[4] = {0, 0, 0, 0};  // unused rows top, bottom, columns left, right
    int hu() const { return H - un[0] - un[1]; }
    int wu() const { return W - un[2] - un[3]; }
    int oh() const { return (hu() + pt + pb - dh * (kh - 1) - 1) / sh + 1; }
    int ow() const { return (wu() + pl + pr - dw * (kw - 1) - 1) / sw + 1; }
    int ic_g() const { return ic / groups; }
    int oc_g() const { return oc / groups; }
    size_t out_count() const { return (size_t)n * oc * oh() * ow(); }
};

// Sums of (w - zp[o]) x x over each window of the used input; taps outside
// it read pad[i]. x is (n, ic, H, W) stored, w (oc, ic_g, kh, kw). Output
// (n, oc, oh, ow).
inline std::vector<int64_t> window_sums(const conv_shape &q, const std::vector<int64_t> &x,
                                        const std::vector<int64_t> &w,
                                        const std::vector<int64_t> &zp,
                                        const std::vector<int64_t> &pad) {
    std::vector<int64_t> y(q.out_count());
    const int OH = q.oh(), OW = q.ow();
    for (int b = 0; b < q.n; b++)
        for (int o = 0; o < q.oc; o++) {
            const int g = o / q.oc_g();
            for (int r = 0; r < OH; r++)
                for (int s = 0; s < OW; s++) {
                    int64_t acc = 0;
                    for (int i = 0; i < q.ic_g(); i++) {
                        const int ci = g * q.ic_g() + i;
                        for (int ky = 0; ky < q.kh; ky++)
                            for (int kx = 0; kx < q.kw; kx++) {
                                const int yy = r * q.sh + ky * q.dh - q.pt;
                                const int xx = s * q.sw + kx * q.dw - q.pl;
                                const bool in = yy >= 0 && yy < q.hu() && xx >= 0 && xx < q.wu();
                                const int64_t v =
                                    in ? x[(((size_t)b * q.ic + ci) * q.H + yy + q.un[0]) * q.W +
                                           xx + q.un[2]]
                                       : pad[ci];
                                const int64_t k =
                                    w[(((size_t)o * q.ic_g() + i) * q.kh + ky) * q.kw + kx];
                                acc += (k - zp[o]) * v;
                            }
                    }
                    y[(((size_t)b * q.oc + o) * OH + r) * OW + s] = acc;
                }
        }
    return y;
}

// The (n, ic, H, W) values x as the caller of the first-layer re-layout
// places them without the broadcast bit: channel c in the T channels from
// c x T.
template <typename V>
std::vector<V> spread_channels(const conv_shape &q, const std::vector<V> &x, int T) {
    std::vector<V> v((size_t)q.n * q.ic * T * q.H * q.W);
    const size_t plane = (size_t)q.H * q.W;
    for (int b = 0; b < q.n; b++)
        for (int c = 0; c < q.ic * T; c++)
            for (size_t i = 0; i < plane; i++)
                v[((size_t)b * q.ic * T + c) * plane + i] =
                    x[((size_t)b * q.ic + c / T) * plane + i];
    return v;
}

// x / 2^s with the rounding mode (x x 2^-s for s <= 0).
inline int64_t shift_round(int64_t x, int s, round_mode_t rm) {
    if (s <= 0) return x * ((int64_t)1 << -s);
    const int64_t d = (int64_t)1 << s;
    const int64_t fl = x >= 0 ? x / d : -((-x + d - 1) / d);
    const int64_t rem = x - fl * d, half = d / 2;
    switch (rm) {
    case RM_HALF_UP: return rem >= half ? fl + 1 : fl;
    case RM_HALF_TO_EVEN: return rem > half || (rem == half && (fl & 1)) ? fl + 1 : fl;
    case RM_DOWN: return fl;
    case RM_TOWARDS_ZERO: return x < 0 ? -((-x) / d) : x / d;
    default: return half_away(x, s);
    }
}

// Per-channel requantisation records (multiplier, shift, offset), 16 words
// apart in a (1, c, 1, 16) DT_INT32 tensor; word 3 is free for a bias.
struct requant_records {
    std::vector<int32_t> m, sh, off;
    std::vector<int32_t> words;
    explicit requant_records(int c) : m(c), sh(c), off(c), words((size_t)c * 16, 0) {
        for (int k = 0; k < c; k++) {
            m[k] = 3 + k % 5;
            sh[k] = -(3 + k % 3);
            off[k] = k % 7 - 3;
            words[k * 16 + 0] = m[k];
            words[k * 16 + 1] = sh[k];
            words[k * 16 + 2] = off[k];
        }
    }
    Tensor tensor(local_addr_t at) const {
        return input(at, {1, (int)m.size(), 1, 16}, DT_INT32, words);
    }
    // The requantise instruction: (x x m) shifted, saturated to 32 bits,
    // plus the offset read with the output's sign, saturated.
    int64_t apply(int64_t x, int k, data_type_t out, round_mode_t rm) const {
        const int64_t o = out == DT_UINT8 ? (uint16_t)off[k] : (int16_t)off[k];
        return sat(sat(shift_round(x * m[k], -sh[k], rm), DT_INT32) + o, out);
    }
};

inline std::vector<int64_t> ints(size_t count, uint32_t seed, int lo, int hi) {
    std::vector<int64_t> v(count);
    uint32_t s = seed * 2654435761u + 12345u;
    for (auto &x : v) {
        s = s * 1103515245u + 12345u;
        x = lo + (int64_t)((s >> 8) % (uint32_t)(hi - lo + 1));
    }
    return v;
}

// Elements of an integer type, little-endian.
inline std::vector<uint8_t> bytes_of(const std::vector<int64_t> &v, data_type_t dt) {
    const int es = tpu_data_type_size(dt);
    std::vector<uint8_t> b(v.size() * es);
    for (size_t i = 0; i < v.size(); i++)
        for (int k = 0; k < es; k++) b[i * es + k] = (uint8_t)((uint64_t)v[i] >> (8 * k));
    return b;
}

inline Tensor int_input(local_addr_t addr, dim4 shape, data_type_t dt,
                        const std::vector<int64_t> &v, bool compact = false) {
    return input(addr, shape, dt, bytes_of(v, dt), compact);
}

inline std::vector<int64_t> values_of(const Tensor &t) {
    const int es = tpu_data_type_size(t.dtype);
    const bool sg = tpu_is_data_type_signed(t.dtype);
    std::vector<int64_t> v(t.bytes.size() / es);
    for (size_t i = 0; i < v.size(); i++) {
        uint64_t u = 0;
        for (int k = 0; k < es; k++) u |= (uint64_t)t.bytes[i * es + k] << (8 * k);
        if (sg && es < 8 && (u >> (8 * es - 1))) u |= ~0ull << (8 * es);
        v[i] = (int64_t)u;
    }
    return v;
}

// Per-channel zero points (one per output channel) and pad/insert pairs
// (pad value, 0 per input channel) as inputs of a case.
inline void per_channel_inputs(Case &c, const std::vector<int64_t> &zp, data_type_t kzp_dt,
                               local_addr_t kzp_at, const std::vector<int64_t> &pad,
                               data_type_t pad_dt, local_addr_t pad_at) {
    std::vector<int64_t> pairs(2 * pad.size(), 0);
    for (size_t i = 0; i < pad.size(); i++) pairs[2 * i] = pad[i];
    c.inputs.push_back(int_input(kzp_at, {1, (int)zp.size(), 1, 1}, kzp_dt, zp, true));
    c.inputs.push_back(int_input(pad_at, {1, (int)pad.size(), 1, 2}, pad_dt, pairs, true));
}

// The case's first output equals want, and nothing outside the declared
// ranges changed.
inline void expect_values(const Case &c, const std::vector<int64_t> &want, const char *what) {
    const std::vector<int64_t> got = values_of(c.out());
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (got[i] != want[i] && bad++ < 4)
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want "
                          << want[i];
    EXPECT_EQ(bad, 0u) << what;
    EXPECT_EQ(c.changed_outside, 0u) << what << ": " << c.first_changed;
}

// Float data of small integers, so that every sum of a test is exact.
inline std::vector<float> small_ints(size_t count, uint32_t seed, int lo, int hi) {
    const std::vector<int64_t> v = ints(count, seed, lo, hi);
    return std::vector<float>(v.begin(), v.end());
}

// Weight input channels per output channel: ic_g rounded up to 32 for
// 16-bit types and 64 for 8-bit types, not rounded for 32-bit types.
inline int weight_channels(int ic_g, data_type_t dt) {
    const int es = tpu_data_type_size(dt);
    return es == 4 ? ic_g : (ic_g + 64 / es - 1) / (64 / es) * (64 / es);
}

// Index of weight (i, ky, kx) of a kp x kq kernel within one output
// channel's block: 32-bit (i, ky, kx) compact; narrower types in rows of
// 64 / element size channels per (channel block, ky, kx).
inline size_t weight_index(int i, int ky, int kx, int kp, int kq, data_type_t dt) {
    const int es = tpu_data_type_size(dt);
    if (es == 4) return ((size_t)i * kp + ky) * kq + kx;
    const int row = 64 / es;
    return (((size_t)(i / row) * kp + ky) * kq + kx) * row + i % row;
}

// Weights of kd depth taps in their local layout, oc <= 64: lane o holds tap
// t's kh x kw x icA elements from t x kh x kw x icA on. w is (kd, oc, ic_g,
// kh, kw). Returns (oc, kd x kh x kw x icA) values.
inline std::vector<int64_t> tap_weights(int kd, int oc, int ic_g, int kh, int kw,
                                        const std::vector<int64_t> &w, data_type_t dt) {
    const int K = weight_channels(ic_g, dt) * kh * kw;
    std::vector<int64_t> laid((size_t)oc * kd * K, 0);
    for (int t = 0; t < kd; t++)
        for (int o = 0; o < oc; o++)
            for (int i = 0; i < ic_g; i++)
                for (int ky = 0; ky < kh; ky++)
                    for (int kx = 0; kx < kw; kx++)
                        laid[((size_t)o * kd + t) * K + weight_index(i, ky, kx, kh, kw, dt)] =
                            w[((((size_t)t * oc + o) * ic_g + i) * kh + ky) * kw + kx];
    return laid;
}

// The case's first output, read as floats, equals want, and nothing
// outside the declared ranges changed.
inline void expect_floats(const Case &c, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(c.out().count(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const float got = fp_at(c.out(), i);
        if (got != want[i] && bad++ < 4)
            ADD_FAILURE() << what << ": element " << i << " is " << got << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what;
    EXPECT_EQ(c.changed_outside, 0u) << what << ": " << c.first_changed;
}

}  // namespace qk_local_test

#endif
