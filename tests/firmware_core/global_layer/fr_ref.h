#ifndef QK_TESTS_FR_REF_H
#define QK_TESTS_FR_REF_H

// Plain arithmetic in the scalar field of BLS12-381 for the column-hash tests
// and the table generator: a 256-bit unsigned integer of four 64-bit words
// (schoolbook add, subtract, multiply, long division by r), Montgomery
// forms, the Grain LFSR of the Poseidon parameters, the Cauchy matrix and the
// plain permutation with width 12, 8 full and 57 partial rounds.

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace fr_ref {

struct u256 {
    uint64_t w[4] = {0, 0, 0, 0};  // least significant word first
    bool operator==(const u256 &o) const {
        return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
    bool operator!=(const u256 &o) const { return !(*this == o); }
};

inline u256 of(uint64_t v) {
    u256 a;
    a.w[0] = v;
    return a;
}

inline u256 from_hex(const char *s) {
    u256 a;
    std::string h(s);
    if (h.rfind("0x", 0) == 0) h = h.substr(2);
    int bit = 0;
    for (size_t i = h.size(); i-- > 0; bit += 4) {
        const char c = h[i];
        const uint64_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        a.w[bit / 64] |= d << (bit % 64);
    }
    return a;
}

inline std::string to_hex(const u256 &a) {
    static const char *digits = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 63; i >= 0; i--) s += digits[(a.w[i / 16] >> (4 * (i % 16))) & 0xf];
    return s;
}

inline int cmp(const u256 &a, const u256 &b) {
    for (int i = 3; i >= 0; i--)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// a + b mod 2^256; returns the carry out.
inline uint64_t add(u256 &out, const u256 &a, const u256 &b) {
    unsigned __int128 c = 0;
    for (int i = 0; i < 4; i++) {
        c += (unsigned __int128)a.w[i] + b.w[i];
        out.w[i] = (uint64_t)c;
        c >>= 64;
    }
    return (uint64_t)c;
}

// a - b mod 2^256; returns the borrow out.
inline uint64_t sub(u256 &out, const u256 &a, const u256 &b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        const uint64_t d = a.w[i] - b.w[i];
        const uint64_t nb = (a.w[i] < b.w[i]) | (d < borrow);
        out.w[i] = d - borrow;
        borrow = nb;
    }
    return borrow;
}

inline const u256 &r() {
    static const u256 v =
        from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
    return v;
}

inline u256 r_minus(uint64_t k) {
    u256 out;
    sub(out, r(), of(k));
    return out;
}

// Schoolbook product: eight words.
inline std::array<uint64_t, 8> mul_wide(const u256 &a, const u256 &b) {
    std::array<uint64_t, 8> p{};
    for (int i = 0; i < 4; i++) {
        unsigned __int128 c = 0;
        for (int j = 0; j < 4; j++) {
            c += (unsigned __int128)a.w[i] * b.w[j] + p[i + j];
            p[i + j] = (uint64_t)c;
            c >>= 64;
        }
        p[i + 4] = (uint64_t)c;
    }
    return p;
}

// Long division, one bit at a time: the remainder of a 512-bit value by r.
inline u256 mod_r(const std::array<uint64_t, 8> &p) {
    u256 rem;
    for (int bit = 511; bit >= 0; bit--) {
        const uint64_t top = rem.w[3] >> 63;
        for (int i = 3; i > 0; i--) rem.w[i] = rem.w[i] << 1 | rem.w[i - 1] >> 63;
        rem.w[0] = rem.w[0] << 1 | ((p[bit / 64] >> (bit % 64)) & 1);
        if (top || cmp(rem, r()) >= 0) sub(rem, rem, r());
    }
    return rem;
}

inline u256 reduce(const u256 &a) { return mod_r({a.w[0], a.w[1], a.w[2], a.w[3], 0, 0, 0, 0}); }

inline u256 add_mod(const u256 &a, const u256 &b) {
    u256 s;
    const uint64_t c = add(s, a, b);
    if (c || cmp(s, r()) >= 0) sub(s, s, r());
    return s;
}

inline u256 sub_mod(const u256 &a, const u256 &b) {
    u256 d;
    if (sub(d, a, b)) add(d, d, r());
    return d;
}

// The textbook product modulo r (slow; for single values).
inline u256 mul_mod_plain(const u256 &a, const u256 &b) { return mod_r(mul_wide(a, b)); }

// Montgomery product a * b * 2^-256 mod r for a, b below r, word by word.
inline u256 mont(const u256 &a, const u256 &b) {
    // -r^-1 mod 2^64 by Newton's iteration.
    static const uint64_t rinv = [] {
        uint64_t x = 1;
        for (int i = 0; i < 7; i++) x *= 2 - r().w[0] * x;
        return (uint64_t)0 - x;
    }();
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
        unsigned __int128 c = 0;
        for (int j = 0; j < 4; j++) {
            c += (unsigned __int128)a.w[j] * b.w[i] + t[j];
            t[j] = (uint64_t)c;
            c >>= 64;
        }
        c += t[4];
        t[4] = (uint64_t)c;
        t[5] = (uint64_t)(c >> 64);
        const uint64_t m = t[0] * rinv;
        c = (unsigned __int128)m * r().w[0] + t[0];
        c >>= 64;
        for (int j = 1; j < 4; j++) {
            c += (unsigned __int128)m * r().w[j] + t[j];
            t[j - 1] = (uint64_t)c;
            c >>= 64;
        }
        c += t[4];
        t[3] = (uint64_t)c;
        t[4] = t[5] + (uint64_t)(c >> 64);
    }
    u256 out;
    for (int i = 0; i < 4; i++) out.w[i] = t[i];
    if (t[4] || cmp(out, r()) >= 0) sub(out, out, r());
    return out;
}

// 2^256 mod r and 2^512 mod r.
inline const u256 &r256() {
    static const u256 v = mod_r({0, 0, 0, 0, 1, 0, 0, 0});
    return v;
}
inline const u256 &r512() {
    static const u256 v = mul_mod_plain(r256(), r256());
    return v;
}

// Fast product modulo r (two Montgomery products); for the heavy loops.
inline u256 mul_mod(const u256 &a, const u256 &b) { return mont(mont(a, b), r512()); }

inline u256 to_mont(const u256 &a) { return mul_mod(a, r256()); }
inline u256 from_mont(const u256 &a) { return mont(a, of(1)); }

inline u256 pow_mod(const u256 &a, const u256 &e) {
    u256 acc = of(1);
    for (int bit = 255; bit >= 0; bit--) {
        acc = mul_mod(acc, acc);
        if ((e.w[bit / 64] >> (bit % 64)) & 1) acc = mul_mod(acc, a);
    }
    return acc;
}

inline u256 inv_mod(const u256 &a) { return pow_mod(a, r_minus(2)); }

inline u256 pow5(const u256 &x) {
    const u256 x2 = mul_mod(x, x);
    return mul_mod(mul_mod(x2, x2), x);
}

// The sixteen 16-bit limbs of a value, limb 0 least significant.
inline std::array<uint16_t, 16> limbs(const u256 &a) {
    std::array<uint16_t, 16> l{};
    for (int i = 0; i < 16; i++) l[i] = (uint16_t)(a.w[i / 4] >> (16 * (i % 4)));
    return l;
}
inline u256 of_limbs(const uint16_t *l) {
    u256 a;
    for (int i = 0; i < 16; i++) a.w[i / 4] |= (uint64_t)l[i] << (16 * (i % 4));
    return a;
}

// ---- Poseidon, width 12 ---------------------------------------------------

constexpr int kT = 12, kRoundsF = 8, kRoundsP = 57, kRounds = kRoundsF + kRoundsP;
using vec = std::array<u256, kT>;
using mat = std::array<vec, kT>;

// The round constants from the Grain LFSR: kRounds x 12 values below r.
inline std::vector<u256> grain_constants() {
    std::vector<int> s;
    auto put = [&](uint32_t v, int bits) {
        for (int b = bits - 1; b >= 0; b--) s.push_back((v >> b) & 1);
    };
    put(1, 2);     // prime field
    put(1, 4);     // S-box code
    put(255, 12);  // field size
    put(kT, 12);
    put(kRoundsF, 10);
    put(kRoundsP, 10);
    put(0x3fffffff, 30);
    size_t head = 0;  // s[head] is the oldest bit
    auto next = [&]() {
        const int b =
            s[head + 62] ^ s[head + 51] ^ s[head + 38] ^ s[head + 23] ^ s[head + 13] ^ s[head];
        s.push_back(b);
        head++;
        return b;
    };
    for (int i = 0; i < 160; i++) next();
    auto out_bit = [&]() {
        for (;;) {
            const int a = next(), b = next();
            if (a) return b;
        }
    };
    std::vector<u256> out;
    while (out.size() < (size_t)kRounds * kT) {
        u256 v;
        for (int bit = 254; bit >= 0; bit--) v.w[bit / 64] |= (uint64_t)out_bit() << (bit % 64);
        if (cmp(v, r()) < 0) out.push_back(v);
    }
    return out;
}

// M[i][j] = 1 / (i + j + 12).
inline mat cauchy() {
    mat m;
    for (int i = 0; i < kT; i++)
        for (int j = 0; j < kT; j++) m[i][j] = inv_mod(of(i + j + kT));
    return m;
}

inline mat mat_mul(const mat &a, const mat &b) {
    mat c;
    for (int i = 0; i < kT; i++)
        for (int j = 0; j < kT; j++) {
            u256 acc;
            for (int k = 0; k < kT; k++) acc = add_mod(acc, mul_mod(a[i][k], b[k][j]));
            c[i][j] = acc;
        }
    return c;
}

inline vec mat_vec(const mat &a, const vec &v) {
    vec out;
    for (int i = 0; i < kT; i++) {
        u256 acc;
        for (int k = 0; k < kT; k++) acc = add_mod(acc, mul_mod(a[i][k], v[k]));
        out[i] = acc;
    }
    return out;
}

// Inverse of the leading n x n block of a (Gauss-Jordan).
inline mat mat_inv(mat a, int n = kT) {
    mat inv;
    for (int i = 0; i < n; i++) inv[i][i] = of(1);
    for (int col = 0; col < n; col++) {
        int piv = col;
        while (a[piv][col] == u256{}) piv++;
        std::swap(a[piv], a[col]);
        std::swap(inv[piv], inv[col]);
        const u256 f = inv_mod(a[col][col]);
        for (int j = 0; j < n; j++) {
            a[col][j] = mul_mod(a[col][j], f);
            inv[col][j] = mul_mod(inv[col][j], f);
        }
        for (int i = 0; i < n; i++) {
            if (i == col || a[i][col] == u256{}) continue;
            const u256 g = a[i][col];
            for (int j = 0; j < n; j++) {
                a[i][j] = sub_mod(a[i][j], mul_mod(g, a[col][j]));
                inv[i][j] = sub_mod(inv[i][j], mul_mod(g, inv[col][j]));
            }
        }
    }
    return inv;
}

// The plain permutation of (2047, x_1 .. x_11); the digest is element 1.
inline u256 plain_digest(const std::vector<u256> &K, const mat &M, const std::array<u256, 11> &x) {
    vec s;
    s[0] = of(2047);
    for (int i = 0; i < 11; i++) s[i + 1] = x[i];
    for (int rnd = 0; rnd < kRounds; rnd++) {
        const bool full = rnd < kRoundsF / 2 || rnd >= kRoundsF / 2 + kRoundsP;
        for (int i = 0; i < kT; i++) s[i] = add_mod(s[i], K[rnd * kT + i]);
        for (int i = 0; i < (full ? kT : 1); i++) s[i] = pow5(s[i]);
        s = mat_vec(M, s);
    }
    return s[1];
}

// The tables of the optimised schedule, ordinary form.
struct tables {
    std::vector<u256> C;   // 153 compressed round constants
    mat M, P;              // MDS and pre-sparse matrices
    u256 S0;               // corner of every sparse matrix
    std::vector<u256> SR;  // 57 x 11
    std::vector<u256> SC;  // 57 x 11
};

// The optimised schedule: compressed constants, P in the fourth full round,
// one sparse matrix per partial round, row 1 of M in the final round. The
// column part of a sparse matrix multiplies s_0 as it stands after its S-box
// and constant.
inline u256 optimised_digest(const tables &tb, const std::array<u256, 11> &x) {
    vec s;
    s[0] = of(2047);
    for (int i = 0; i < 11; i++) s[i + 1] = x[i];
    for (int i = 0; i < kT; i++) s[i] = add_mod(s[i], tb.C[i]);
    for (int f = 0; f < 4; f++) {
        for (int i = 0; i < kT; i++) s[i] = add_mod(pow5(s[i]), tb.C[12 + 12 * f + i]);
        s = mat_vec(f < 3 ? tb.M : tb.P, s);
    }
    for (int k = 0; k < kRoundsP; k++) {
        const u256 s0 = add_mod(pow5(s[0]), tb.C[60 + k]);
        u256 n0 = mul_mod(tb.S0, s0);
        for (int j = 0; j < 11; j++) n0 = add_mod(n0, mul_mod(tb.SR[11 * k + j], s[j + 1]));
        for (int j = 0; j < 11; j++) s[j + 1] = add_mod(s[j + 1], mul_mod(tb.SC[11 * k + j], s0));
        s[0] = n0;
    }
    for (int f = 0; f < 3; f++) {
        for (int i = 0; i < kT; i++) s[i] = add_mod(pow5(s[i]), tb.C[117 + 12 * f + i]);
        s = mat_vec(tb.M, s);
    }
    u256 d;
    for (int j = 0; j < kT; j++) d = add_mod(d, mul_mod(tb.M[1][j], pow5(s[j])));
    return d;
}

}  // namespace fr_ref

#endif
