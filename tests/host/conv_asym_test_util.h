#ifndef QK_TESTS_HOST_CONV_ASYM_TEST_UTIL_H
#define QK_TESTS_HOST_CONV_ASYM_TEST_UTIL_H

// The asymmetric int8 convolution driven from a kernel registered by name:
// the call's arguments as one record, the tensors of a case in global memory
// (plain or packed weights), and the plain reference: 64-bit sums of x * (w -
// zero point) with padded positions equal to the pad value, the previous
// output, the bias with saturation and the per-channel requantisation.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "common_def.h"
#include "qk_fatal.h"
#include "host/conv_float_test_util.h"
#include "host/conv_quant_test_util.h"
#include "host/conv_request_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_conv_quant_parallel.h"
#include "qk_api_id.h"
#include "tpu_kernel.h"

namespace qk_test {

// Every argument of nodechip_conv_quant_asym_int8_parallel.
struct asym_call {
    uint64_t x, w, b, kzp, pad, y;
    dim4 shape;
    int groups, oc;
    dim2 kernel, stride, dilation;
    padding_t pads;
    uint8_t has_bias, result_add, kzp_const, pad_const;
    int kzp_val, pad_val;
    data_type_t idt, wdt, bdt, kzpdt;
    int mode;
    data_type_t rqdt;
    int use_3ic;
    round_mode_t round;
};

inline void asym_kernel(const void *raw) {
    asym_call a;
    memcpy(&a, raw, sizeof(a));
    tpu_initialize();
    nodechip_conv_quant_asym_int8_parallel(
        a.x, a.w, a.b, a.kzp, a.pad, a.y, &a.shape, a.groups, a.oc, &a.kernel, &a.stride,
        &a.dilation, &a.pads, a.has_bias, a.result_add, a.kzp_const, a.pad_const, a.kzp_val,
        a.pad_val, a.idt, a.wdt, a.bdt, a.kzpdt, a.mode, a.rqdt, a.use_3ic, a.round);
    tpu_poll();
}

inline int dt_size(data_type_t t) {
    switch (t) {
    case DT_INT8:
    case DT_UINT8: return 1;
    case DT_INT16:
    case DT_UINT16: return 2;
    default: return 4;
    }
}
inline bool dt_signed(data_type_t t) { return (t & 1u) != 0; }

inline int64_t sat_dt(int64_t v, data_type_t t) {
    const int bits = 8 * dt_size(t);
    const int64_t lo = dt_signed(t) ? -(INT64_C(1) << (bits - 1)) : 0;
    const int64_t hi = dt_signed(t) ? (INT64_C(1) << (bits - 1)) - 1 : (INT64_C(1) << bits) - 1;
    return std::min(std::max(v, lo), hi);
}

inline std::vector<uint8_t> enc(const std::vector<int64_t> &v, data_type_t t) {
    const int es = dt_size(t);
    std::vector<uint8_t> out(v.size() * es);
    for (size_t i = 0; i < v.size(); i++)
        for (int b = 0; b < es; b++) out[i * es + b] = (uint8_t)((uint64_t)v[i] >> (8 * b));
    return out;
}

inline std::vector<int64_t> dec(const std::vector<uint8_t> &bytes, data_type_t t) {
    const int es = dt_size(t);
    std::vector<int64_t> out(bytes.size() / es);
    for (size_t i = 0; i < out.size(); i++) {
        uint64_t u = 0;
        for (int b = 0; b < es; b++) u |= (uint64_t)bytes[i * es + b] << (8 * b);
        if (dt_signed(t) && es < 8 && (u >> (8 * es - 1)) != 0) u |= ~UINT64_C(0) << (8 * es);
        out[i] = (int64_t)u;
    }
    return out;
}

// One case: geometry, forms, types and data. w is (oc, ic_g, kh, kw); kzp one
// per output channel, padv one per input channel (used when the forms are
// per channel); mult, shift (a right shift, as a positive count) and ozp the
// requantisation of mode 2.
struct asym_case {
    conv_geom c;
    bool bias = false, add = false, kzp_const = true, pad_const = true;
    int kzp_val = 0, pad_val = 0;
    data_type_t idt = DT_INT8, wdt = DT_INT8, bdt = DT_INT32, kzpdt = DT_INT8;
    int mode = 0;
    data_type_t rqdt = DT_INT8;
    int use_3ic = 0;
    round_mode_t round = RM_HALF_AWAY_FROM_ZERO;
    // Weights in the folded layout of use_3ic's bits (the fold path).
    bool folded = false;
    std::vector<int64_t> x, w, b, kzp, padv, mult, shift, ozp, prev;

    bool r_unsigned() const {
        return !dt_signed(idt) && !dt_signed(wdt) && !dt_signed(kzpdt) && kzp_const &&
               kzp_val == 0;
    }
    data_type_t tdt() const { return r_unsigned() && !dt_signed(bdt) ? DT_UINT32 : DT_INT32; }
    data_type_t rdt() const { return r_unsigned() ? DT_UINT32 : DT_INT32; }
    data_type_t sdt() const { return mode == 2 ? rqdt : tdt(); }
};

// Random data for a case (zero points and pad values inside their types).
inline void fill_data(asym_case &k, uint32_t seed) {
    const conv_geom &c = k.c;
    const bool xs = dt_signed(k.idt), ws = dt_signed(k.wdt);
    k.x = int_data((size_t)c.n * c.ic * c.ih * c.iw, seed, xs ? -60 : 0, xs ? 60 : 200);
    k.w = int_data((size_t)c.oc * c.ic_g() * c.kh * c.kw, seed + 1, ws ? -50 : 0, ws ? 50 : 200);
    k.b = int_data((size_t)c.oc, seed + 2, dt_signed(k.bdt) ? -5000 : 0, 5000);
    k.kzp = int_data((size_t)c.oc, seed + 3, dt_signed(k.kzpdt) ? -9 : 0, 9);
    k.padv = int_data((size_t)c.ic, seed + 4, xs ? -20 : 0, 20);
    k.mult = int_data((size_t)c.oc, seed + 5, 1, 400);
    k.shift = int_data((size_t)c.oc, seed + 6, 8, 14);
    k.ozp = int_data((size_t)c.oc, seed + 7, dt_signed(k.rqdt) ? -5 : 0, 5);
}

// The fold of bits (1 rows, 2 columns, 3 both): every input channel c
// becomes the r x t channels c * r * t + j, j standing for the tap (j / t,
// j % t) of the folded dimensions; the kernel keeps the unfolded taps. Returns
// the folded geometry and weights (oc, ic_g * r * t, kh', kw').
inline conv_geom fold_geom(const conv_geom &c, int bits) {
    const int r = (bits & 1) ? c.kh : 1, t = (bits & 2) ? c.kw : 1;
    conv_geom f = c;
    f.ic = c.ic * r * t;
    f.kh = (bits & 1) ? 1 : c.kh;
    f.kw = (bits & 2) ? 1 : c.kw;
    return f;
}

inline std::vector<int64_t> fold_weights(const conv_geom &c, int bits,
                                         const std::vector<int64_t> &w) {
    const int r = (bits & 1) ? c.kh : 1, t = (bits & 2) ? c.kw : 1;
    const conv_geom f = fold_geom(c, bits);
    std::vector<int64_t> out((size_t)c.oc * f.ic_g() * f.kh * f.kw, 0);
    for (int o = 0; o < c.oc; o++)
        for (int i = 0; i < c.ic_g(); i++)
            for (int j = 0; j < r * t; j++)
                for (int y = 0; y < f.kh; y++)
                    for (int x = 0; x < f.kw; x++) {
                        const int ky = (bits & 1) ? j / t : y, kx = (bits & 2) ? j % t : x;
                        out[(((size_t)o * f.ic_g() + i * r * t + j) * f.kh + y) * f.kw + x] =
                            w[(((size_t)o * c.ic_g() + i) * c.kh + ky) * c.kw + kx];
                    }
    return out;
}

// The weights of a case in the plain block layout (folded when asked).
inline std::vector<int64_t> plain_weights(const asym_case &k) {
    if (!k.folded) return weights_int8(k.c, k.w);
    return weights_int8(fold_geom(k.c, k.use_3ic & 3), fold_weights(k.c, k.use_3ic & 3, k.w));
}

// Input-channel alignment of the weight blocks.
inline int ic_al(const conv_geom &c) { return (c.ic_g() + 63) / 64 * 64; }

// The packed weight tensor of modes 1 and 2: 64 rows; row l holds the words
// of channels l, l + 64, ... (requantisation words at 16-word spacing, then
// the bias words, padded to 16 words), then their weight blocks.
inline std::vector<uint8_t> packed_weights(const asym_case &k) {
    const conv_geom &c = k.c;
    const int Lw = (c.oc + 63) / 64;
    int words = k.mode == 2 ? (Lw - 1) * 16 + 3 + (k.bias ? Lw : 0) : (k.bias ? Lw : 0);
    words = (words + 15) / 16 * 16;
    const std::vector<int64_t> plain = plain_weights(k);
    const size_t blk = plain.size() / c.oc;
    const size_t Bw = (size_t)words * 4 + Lw * blk;
    std::vector<uint8_t> out(64 * Bw, 0);
    auto put_word = [&](size_t at, int64_t v) {
        for (int b = 0; b < 4; b++) out[at + b] = (uint8_t)((uint64_t)v >> (8 * b));
    };
    for (int l = 0; l < 64; l++)
        for (int j = 0; j < Lw; j++) {
            const int o = l + 64 * j;
            if (o >= c.oc) continue;
            uint8_t *row = out.data() + l * Bw;
            if (k.mode == 2) {
                put_word(l * Bw + 64 * j, k.mult[o]);
                put_word(l * Bw + 64 * j + 4, -k.shift[o]);
                put_word(l * Bw + 64 * j + 8, k.ozp[o]);
                if (k.bias) put_word(l * Bw + ((Lw - 1) * 16 + 3 + j) * 4, k.b[o]);
            } else if (k.bias) {
                put_word(l * Bw + 4 * j, k.b[o]);
            }
            for (size_t e = 0; e < blk; e++)
                row[words * 4 + j * blk + e] = (uint8_t)plain[o * blk + e];
        }
    return out;
}

// Half away from zero or half to even of v / 2^s (s >= 1).
inline int64_t rshift_round(int64_t v, int s, round_mode_t rm) {
    const int64_t d = INT64_C(1) << s;
    int64_t q = v >= 0 ? v / d : -((-v) / d);  // towards zero
    const int64_t r = v - q * d;               // same sign as v
    const int64_t twice = 2 * (r < 0 ? -r : r);
    const int sgn = v < 0 ? -1 : 1;
    if (rm == RM_HALF_AWAY_FROM_ZERO) {
        if (twice >= d) q += sgn;
    } else if (rm == RM_HALF_TO_EVEN) {
        if (twice > d || (twice == d && (q & 1))) q += sgn;
    } else {
        ADD_FAILURE() << "rounding mode not modelled by the test";
    }
    return q;
}

// The reference of a case, element by element; pad_all replaces every
// channel's pad value when set.
inline std::vector<int64_t> asym_reference(const asym_case &k, const int64_t *pad_all = nullptr) {
    const conv_geom &c = k.c;
    const int OH = c.oh(), OW = c.ow();
    std::vector<int64_t> y((size_t)c.n * c.oc * OH * OW, 0);
    for (int b = 0; b < c.n; b++)
        for (int oc = 0; oc < c.oc; oc++) {
            const int g = oc / c.oc_g();
            const int64_t zp = k.kzp_const ? k.kzp_val : k.kzp[oc];
            for (int r = 0; r < OH; r++)
                for (int q = 0; q < OW; q++) {
                    const size_t at = (((size_t)b * c.oc + oc) * OH + r) * OW + q;
                    int64_t s = 0;
                    for (int i = 0; i < c.ic_g(); i++) {
                        const int ch = g * c.ic_g() + i;
                        int64_t pv = k.pad_const ? sat_dt(k.pad_val, k.idt) : k.padv[ch];
                        if (pad_all) pv = *pad_all;
                        for (int ky = 0; ky < c.kh; ky++)
                            for (int kx = 0; kx < c.kw; kx++) {
                                const int yy = r * c.sh + ky * c.dh - c.pt;
                                const int xx = q * c.sw + kx * c.dw - c.pl;
                                const bool in = yy >= 0 && yy < c.ih && xx >= 0 && xx < c.iw;
                                const int64_t xv =
                                    in ? k.x[(((size_t)b * c.ic + ch) * c.ih + yy) * c.iw + xx]
                                       : pv;
                                s += xv * (k.w[(((size_t)oc * c.ic_g() + i) * c.kh + ky) * c.kw +
                                               kx] -
                                           zp);
                            }
                    }
                    if (k.add) s += k.prev[at];
                    if (k.bias) s = sat_dt(s + k.b[oc], k.tdt());
                    if (k.mode == 2) {
                        int64_t p = sat_dt(s * k.mult[oc], DT_INT32);
                        p = rshift_round(p, (int)k.shift[oc], k.round);
                        s = sat_dt(p + k.ozp[oc], k.rqdt);
                    }
                    y[at] = s;
                }
        }
    return y;
}

inline uint64_t round_page(uint64_t v) { return (v + 4095) / 4096 * 4096; }

// Where a case's tensors lie and what a run left.
struct asym_run {
    posted p;
    std::vector<int64_t> y;
    std::vector<uint8_t> raw;
};

inline size_t out_bytes(const asym_case &k) {
    return (size_t)k.c.n * k.c.oc * k.c.oh() * k.c.ow() * dt_size(k.sdt());
}

// Places the tensors of a case from base and returns the call; the output
// starts as the guard pattern or, with add, the previous output.
inline asym_call place_asym(const asym_case &k, uint64_t base = 0x1000) {
    const conv_geom &c = k.c;
    const uint64_t G = GLOBAL_MEM_START_ADDR;
    asym_call a;
    memset(&a, 0, sizeof(a));
    const std::vector<uint8_t> wbytes =
        k.mode == 0 ? enc(plain_weights(k), k.wdt) : packed_weights(k);
    a.x = G + base;
    a.w = round_page(a.x + (size_t)c.n * c.ic * c.ih * c.iw);
    a.b = round_page(a.w + wbytes.size());
    a.kzp = round_page(a.b + (size_t)c.oc * 4 + 256);
    a.pad = round_page(a.kzp + (size_t)c.oc * 4 + 256);
    a.y = round_page(a.pad + (size_t)c.ic * 2 + 256);
    a.shape = {c.n, c.ic, c.ih, c.iw};
    a.groups = c.groups;
    a.oc = c.oc;
    a.kernel = {c.kh, c.kw};
    a.stride = {c.sh, c.sw};
    a.dilation = {c.dh, c.dw};
    a.pads = {c.pt, c.pb, c.pl, c.pr};
    a.has_bias = k.bias;
    a.result_add = k.add;
    a.kzp_const = k.kzp_const;
    a.pad_const = k.pad_const;
    a.kzp_val = k.kzp_val;
    a.pad_val = k.pad_val;
    a.idt = k.idt;
    a.wdt = k.wdt;
    a.bdt = k.bdt;
    a.kzpdt = k.kzpdt;
    a.mode = k.mode;
    a.rqdt = k.rqdt;
    a.use_3ic = k.use_3ic;
    a.round = k.round;
    put_bytes(a.x, enc(k.x, k.idt));
    put_bytes(a.w, wbytes);
    if (!k.b.empty()) put_bytes(a.b, enc(k.b, k.bdt));
    if (!k.kzp.empty()) put_bytes(a.kzp, enc(k.kzp, k.kzpdt));
    if (!k.padv.empty()) put_bytes(a.pad, enc(k.padv, DT_INT16));
    if (k.add)
        put_bytes(a.y, enc(k.prev, k.rdt()));
    else
        put_bytes(a.y, std::vector<uint8_t>(out_bytes(k), 0xa5));
    return a;
}

// The named-kernel message of a call.
inline std::vector<uint8_t> asym_payload(const asym_call &a) {
    tpu_register_kernel_func("conv_asym", asym_kernel);
    return zelk_payload("conv_asym", a);
}

// Places a case, posts it with the recorder attached (standard output
// captured) and reads the output back.
inline asym_run run_asym(const asym_case &k, bool checks = true, uint64_t base = 0x1000) {
    const asym_call a = place_asym(k, base);
    const std::vector<uint8_t> payload = asym_payload(a);
    if (!checks) forbid_atomic_cmodel_assert();
    asym_run r;
    r.p = post_recorded(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
    allow_atomic_cmodel_assert();
    r.raw = get_bytes(a.y, out_bytes(k));
    r.y = dec(r.raw, k.sdt());
    return r;
}

inline void expect_equal(const std::vector<int64_t> &got, const std::vector<int64_t> &want) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++) {
        if (got[i] == want[i]) continue;
        if (++bad <= 5) ADD_FAILURE() << "at " << i << ": " << got[i] << " != " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

}  // namespace qk_test

#endif
