// Lane commands of more elements a lane, walked by block. A run of
// element-wise commands over larger tensors (a bit count of 32 rounds of
// and, add and shift over the same three tensors; a widen, subtract,
// magnitude and narrow over a slice) streams each tensor through the caches
// once per command when every command sweeps all 64 lanes, the lanes lying a
// lane's size apart. Held and computed lane after lane, each lane's tensors
// stay in the nearest caches from one command to the next. Within a lane a
// command is computed by blocks of its rows: a block of each input widened
// into 32-bit words, the operation on the words, the block's low bytes
// stored; every input is R's very view or apart from R, so a block read
// whole before it is written gives the bytes of the element loop.
#include "tensor_arithmetic_lane_blocks.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>

#include "atomic_mm.h"
#include "atomic_utils.h"

namespace qk::model::lane_blocks {

namespace {

// Elements of a block.
constexpr uint32_t kBlock = 512;

// Element types that may alias the bytes of the lanes.
using u8a = uint8_t;
typedef uint16_t __attribute__((may_alias)) u16a;
typedef uint32_t __attribute__((may_alias)) u32a;

template <typename T>
struct alias_of;
template <>
struct alias_of<uint8_t> { using type = u8a; };
template <>
struct alias_of<uint16_t> { using type = u16a; };
template <>
struct alias_of<uint32_t> { using type = u32a; };

// x of T, widened to 32 bits by its sign or with zeros.
template <typename T, bool kSigned>
[[gnu::always_inline]] inline uint32_t widen(T x) {
    if constexpr (kSigned) return (uint32_t)(int32_t)(std::make_signed_t<T>)x;
    else return (uint32_t)x;
}

// Eight words at a time, for the rows of four-byte elements that need no
// widening: a plain copy loop would become a call to the library's copy for
// each short row.
typedef uint32_t __attribute__((vector_size(32), aligned(4), may_alias)) v8u;

[[gnu::always_inline]] inline void copy_words(const uint32_t *s, uint32_t *d, uint32_t w) {
    uint32_t i = 0;
    for (; i + 8 <= w; i += 8) *(v8u *)(d + i) = *(const v8u *)(s + i);
    // (The empty statement keeps the tail a loop, not a call.)
    for (; i < w; i++) {
        d[i] = s[i];
        __asm__ volatile("");
    }
}

template <typename T, bool kSigned, bool kContig>
[[gnu::always_inline]] inline void load_body(const uint8_t *p, int64_t row_step, int64_t elem_step,
                                             uint32_t rows, uint32_t w,
                                             uint32_t *__restrict out) {
    using A = typename alias_of<T>::type;
    // Rows of one element (a channel group's single word, each in its own
    // line): one element a row, without a row loop.
    if (w == 1) {
        for (uint32_t r = 0; r < rows; r++, p += row_step)
            out[r] = widen<T, kSigned>(*(const A *)p);
        return;
    }
    for (uint32_t r = 0; r < rows; r++, p += row_step, out += w) {
        if constexpr (kContig && sizeof(T) == 4) {
            copy_words((const u32a *)p, out, w);
        } else if constexpr (kContig) {
            const A *s = (const A *)p;
            for (uint32_t i = 0; i < w; i++) out[i] = widen<T, kSigned>(s[i]);
        } else {
            for (uint32_t i = 0; i < w; i++)
                out[i] = widen<T, kSigned>(*(const A *)(p + (int64_t)i * elem_step));
        }
    }
}

template <typename T, bool kContig>
[[gnu::always_inline]] inline void store_body(uint8_t *p, int64_t row_step, int64_t elem_step,
                                              uint32_t rows, uint32_t w,
                                              const uint32_t *__restrict in) {
    using A = typename alias_of<T>::type;
    if (w == 1) {
        for (uint32_t r = 0; r < rows; r++, p += row_step) *(A *)p = (T)in[r];
        return;
    }
    for (uint32_t r = 0; r < rows; r++, p += row_step, in += w) {
        if constexpr (kContig && sizeof(T) == 4) {
            copy_words(in, (u32a *)p, w);
        } else if constexpr (kContig) {
            A *d = (A *)p;
            for (uint32_t i = 0; i < w; i++) d[i] = (T)in[i];
        } else {
            for (uint32_t i = 0; i < w; i++) *(A *)(p + (int64_t)i * elem_step) = (T)in[i];
        }
    }
}

// x / 2^n rounded by kMode for n in 1..31, on 32-bit words: the rule of
// right_shift_round_t for values of 32 bits, signed (T int32_t) or not.
template <int kMode, typename T>
[[gnu::always_inline]] inline T shift_round32(T x, int n) {
    const T q = x >> n;
    const uint32_t r = (uint32_t)x & ((1u << n) - 1), h = 1u << (n - 1);
    constexpr bool kSigned = std::is_signed_v<T>;
    if constexpr (kMode == 0) return q + (r > h ? 1 : r == h ? (q & 1) : 0);
    else if constexpr (kMode == 1) {
        if constexpr (kSigned) return q + (x >= 0 ? r >= h : r > h);
        else return q + (r >= h);
    } else if constexpr (kMode == 2) {
        if constexpr (kSigned) return q + (x < 0 && r != 0);
        else return q;
    } else if constexpr (kMode == 4) return q + (r != 0);
    else if constexpr (kMode == 5) return q + (r >= h);
    else if constexpr (kMode == 6) return q + (r > h);
    else return q;
}

template <block_op kOp, bool kWideUnsigned, int kMode>
[[gnu::always_inline]] inline void op_body(const uint32_t *__restrict a,
                                           const uint32_t *__restrict b, uint32_t *__restrict r,
                                           uint32_t n, const lane_block &k) {
    if constexpr (kOp == block_op::add) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] + b[i];
    } else if constexpr (kOp == block_op::sub) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] - b[i];
    } else if constexpr (kOp == block_op::mul) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] * b[i];
    } else if constexpr (kOp == block_op::and_) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] & b[i];
    } else if constexpr (kOp == block_op::or_) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] | b[i];
    } else if constexpr (kOp == block_op::xor_) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i] ^ b[i];
    } else if constexpr (kOp == block_op::not_) {
        for (uint32_t i = 0; i < n; i++) r[i] = ~a[i];
    } else if constexpr (kOp == block_op::copy) {
        for (uint32_t i = 0; i < n; i++) r[i] = a[i];
    } else if constexpr (kOp == block_op::abs_signed) {
        const uint32_t mask = k.mask;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t x = a[i];
            r[i] = ((int32_t)x < 0 ? 0u - x : x) & mask;
        }
    } else if constexpr (kOp == block_op::shift) {
        // The value the fixed-point routine shifts: A widened to 64 bits by
        // its sign (four unsigned bytes with zeros); the low 32 bits kept.
        const int s = k.shift;
        const int left = s > 0 ? s % 32 : 0, right = s > 0 ? 0 : -s;
        if (left != 0) {
            for (uint32_t i = 0; i < n; i++) r[i] = a[i] << left;
        } else if (right == 0) {
            for (uint32_t i = 0; i < n; i++) r[i] = a[i];
        } else if (right < 32) {
            using T = std::conditional_t<kWideUnsigned, uint32_t, int32_t>;
            for (uint32_t i = 0; i < n; i++)
                r[i] = (uint32_t)shift_round32<kMode, T>((T)a[i], right);
        } else {
            for (uint32_t i = 0; i < n; i++) {
                const int64_t v = kWideUnsigned ? (int64_t)a[i] : (int64_t)(int32_t)a[i];
                r[i] = (uint32_t)right_shift_round_t<kMode>(v, right);
            }
        }
    } else {
        static_assert(kOp == block_op::convert);
        // A's value (64 bits where it or the range needs them) into R's range.
        if constexpr (kWideUnsigned) {
            const int64_t lo = k.lo, hi = k.hi;
            for (uint32_t i = 0; i < n; i++) {
                const int64_t v = (int64_t)a[i];
                r[i] = (uint32_t)(v < lo ? lo : v > hi ? hi : v);
            }
        } else {
            const int32_t lo = (int32_t)k.lo, hi = (int32_t)k.hi;
            for (uint32_t i = 0; i < n; i++) r[i] = (uint32_t)std::min(std::max((int32_t)a[i], lo), hi);
        }
    }
}

// Each element function twice: for every processor, and compiled for AVX2.
template <typename T, bool kSigned, bool kContig>
void load_plain(const uint8_t *p, int64_t rs, int64_t es, uint32_t rows, uint32_t w, uint32_t,
                uint32_t *out) {
    load_body<T, kSigned, kContig>(p, rs, es, rows, w, out);
}
template <typename T, bool kSigned, bool kContig>
__attribute__((target("avx2"), flatten)) void load_avx2(const uint8_t *p, int64_t rs, int64_t es,
                                                        uint32_t rows, uint32_t w, uint32_t,
                                                        uint32_t *out) {
    load_body<T, kSigned, kContig>(p, rs, es, rows, w, out);
}
template <typename T, bool kContig>
void store_plain(uint8_t *p, int64_t rs, int64_t es, uint32_t rows, uint32_t w,
                 const uint32_t *in) {
    store_body<T, kContig>(p, rs, es, rows, w, in);
}
template <typename T, bool kContig>
__attribute__((target("avx2"), flatten)) void store_avx2(uint8_t *p, int64_t rs, int64_t es,
                                                         uint32_t rows, uint32_t w,
                                                         const uint32_t *in) {
    store_body<T, kContig>(p, rs, es, rows, w, in);
}
template <block_op kOp, bool kWide, int kMode>
void op_plain(const uint32_t *a, const uint32_t *b, uint32_t *r, uint32_t n, const lane_block &k) {
    op_body<kOp, kWide, kMode>(a, b, r, n, k);
}
template <block_op kOp, bool kWide, int kMode>
__attribute__((target("avx2"), flatten)) void op_avx2(const uint32_t *a, const uint32_t *b,
                                                      uint32_t *r, uint32_t n,
                                                      const lane_block &k) {
    op_body<kOp, kWide, kMode>(a, b, r, n, k);
}

void load_constant(const uint8_t *, int64_t, int64_t, uint32_t rows, uint32_t w, uint32_t value,
                   uint32_t *out) {
    std::fill(out, out + (uint64_t)rows * w, value);
}

template <typename T, bool kSigned>
lane_block::load_fn load_for(bool contiguous) {
    if (cpu_has_avx2())
        return contiguous ? load_avx2<T, kSigned, true> : load_avx2<T, kSigned, false>;
    return contiguous ? load_plain<T, kSigned, true> : load_plain<T, kSigned, false>;
}

template <typename T>
lane_block::store_fn store_for(bool contiguous) {
    if (cpu_has_avx2()) return contiguous ? store_avx2<T, true> : store_avx2<T, false>;
    return contiguous ? store_plain<T, true> : store_plain<T, false>;
}

template <block_op kOp, bool kWide, int kMode = 7>
lane_block::op_fn op_for() {
    return cpu_has_avx2() ? op_avx2<kOp, kWide, kMode> : op_plain<kOp, kWide, kMode>;
}

template <bool kWide>
lane_block::op_fn shift_for(int mode) {
    switch (mode) {
    case 0: return op_for<block_op::shift, kWide, 0>();
    case 1: return op_for<block_op::shift, kWide, 1>();
    case 2: return op_for<block_op::shift, kWide, 2>();
    case 3: return op_for<block_op::shift, kWide, 3>();
    case 4: return op_for<block_op::shift, kWide, 4>();
    case 5: return op_for<block_op::shift, kWide, 5>();
    case 6: return op_for<block_op::shift, kWide, 6>();
    default: return op_for<block_op::shift, kWide, 7>();
    }
}

// The element functions of the direct walk, on words widened from elements
// of one width (the low bytes of a wrapping result depend on the low bytes
// of its operands alone).
// Each but the rounding shift also computes on elements narrower than a word
// in their own width (narrow): the low bytes of the result are the same.
struct f_add {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a + b; }
    template <typename T> T narrow(T a, T b) const { return (T)(a + b); }
};
struct f_sub {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a - b; }
    template <typename T> T narrow(T a, T b) const { return (T)(a - b); }
};
struct f_mul {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a * b; }
    template <typename T> T narrow(T a, T b) const { return (T)((uint32_t)a * b); }
};
struct f_and {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a & b; }
    template <typename T> T narrow(T a, T b) const { return (T)(a & b); }
};
struct f_or {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a | b; }
    template <typename T> T narrow(T a, T b) const { return (T)(a | b); }
};
struct f_xor {
    uint32_t operator()(uint32_t a, uint32_t b) const { return a ^ b; }
    template <typename T> T narrow(T a, T b) const { return (T)(a ^ b); }
};
struct f_not {
    uint32_t operator()(uint32_t a, uint32_t) const { return ~a; }
    template <typename T> T narrow(T a, T) const { return (T)~a; }
};
struct f_copy {
    uint32_t operator()(uint32_t a, uint32_t) const { return a; }
    template <typename T> T narrow(T a, T) const { return a; }
};
// The magnitude of a signed A, in A's bytes.
struct f_abs {
    uint32_t mask;
    uint32_t operator()(uint32_t a, uint32_t) const {
        return ((int32_t)a < 0 ? 0u - a : a) & mask;
    }
    template <typename T> T narrow(T a, T) const {
        return (std::make_signed_t<T>)a < 0 ? (T)(0u - a) : a;
    }
};
struct f_shl {
    int n;
    uint32_t operator()(uint32_t a, uint32_t) const { return a << n; }
    template <typename T> T narrow(T a, T) const { return (T)((uint32_t)a << n); }
};
// Right by n in 1..31: unsigned words (four unsigned bytes) or signed ones.
template <int kMode, bool kWide>
struct f_shr {
    int n;
    uint32_t operator()(uint32_t a, uint32_t) const {
        if constexpr (kWide) return shift_round32<kMode, uint32_t>(a, n);
        else return (uint32_t)shift_round32<kMode, int32_t>((int32_t)a, n);
    }
};

template <typename F>
F functor_of(const lane_block &k) {
    if constexpr (std::is_same_v<F, f_abs>) return F{k.mask};
    else if constexpr (std::is_same_v<F, f_shl>) return F{k.shift % 32};
    else if constexpr (requires { F{0}.n; }) return F{-k.shift};
    else return F{};
}

// Rows of elements of T one after another: R written from A (R itself when
// in place) and B (a tensor, a constant, or none), each row read as it is
// written, element by element; a tensor input is R's very view (in place)
// or apart from R.
template <typename T, bool kSigned, int kB, bool kInPlace, typename F>
__attribute__((target("avx2"), flatten)) void direct_avx2(const uint8_t *a, const uint8_t *b,
                                                          uint8_t *r, const int64_t *row_steps,
                                                          uint32_t rows, uint32_t w,
                                                          uint32_t value, const lane_block &k) {
    using A = typename alias_of<T>::type;
    const F f = functor_of<F>(k);
    constexpr bool kNarrow = sizeof(T) < 4 && requires { f.template narrow<T>(T{}, T{}); };
    // The steps in registers: the stores through the lanes' bytes may alias
    // anything, row_steps included.
    const int64_t sa = row_steps[0], sb = row_steps[1], sr = row_steps[2];
    for (uint32_t j = 0; j < rows; j++, a += sa, b += sb, r += sr) {
        A *__restrict pr = (A *)r;
        const A *__restrict pb = (const A *)b;
        if constexpr (kNarrow && kInPlace) {
            for (uint32_t i = 0; i < w; i++) pr[i] = f.narrow(pr[i], kB == 2 ? pb[i] : (T)value);
        } else if constexpr (kNarrow) {
            const A *__restrict pa = (const A *)a;
            for (uint32_t i = 0; i < w; i++) pr[i] = f.narrow(pa[i], kB == 2 ? pb[i] : (T)value);
        } else if constexpr (kInPlace) {
            for (uint32_t i = 0; i < w; i++) {
                const uint32_t y = kB == 2 ? widen<T, false>(pb[i]) : value;
                pr[i] = (T)f(widen<T, kSigned>(pr[i]), y);
            }
        } else {
            const A *__restrict pa = (const A *)a;
            for (uint32_t i = 0; i < w; i++) {
                const uint32_t y = kB == 2 ? widen<T, false>(pb[i]) : value;
                pr[i] = (T)f(widen<T, kSigned>(pa[i]), y);
            }
        }
    }
}

// A conversion between integers whose values and range fit 32 signed bits,
// rows of A's elements one after another into rows of R's, R apart from A.
template <typename TA, bool kSigned, typename TR>
__attribute__((target("avx2"), flatten)) void convert_avx2(const uint8_t *a, const uint8_t *,
                                                           uint8_t *r, const int64_t *row_steps,
                                                           uint32_t rows, uint32_t w, uint32_t,
                                                           const lane_block &k) {
    using A = typename alias_of<TA>::type;
    using R = typename alias_of<TR>::type;
    using SA = std::conditional_t<kSigned, std::make_signed_t<TA>, TA>;
    // A's values, and those of R's range that matter, in 16 bits where they
    // fit (a byte, a signed half).
    constexpr bool kHalf = sizeof(TA) == 1 || (sizeof(TA) == 2 && kSigned);
    constexpr int64_t a_lo = std::numeric_limits<SA>::min(), a_hi = std::numeric_limits<SA>::max();
    const bool inside = k.lo <= a_lo && a_hi <= k.hi;
    const int64_t sa = row_steps[0], sr = row_steps[2];
    for (uint32_t j = 0; j < rows; j++, a += sa, r += sr) {
        const A *__restrict pa = (const A *)a;
        R *__restrict pr = (R *)r;
        if (inside) {
            // Every value of A is in the range: A widened or cut to R's width.
            for (uint32_t i = 0; i < w; i++) pr[i] = (TR)(SA)pa[i];
        } else if constexpr (kHalf) {
            const int16_t lo = (int16_t)std::max<int64_t>(k.lo, a_lo),
                          hi = (int16_t)std::min<int64_t>(k.hi, a_hi);
            for (uint32_t i = 0; i < w; i++)
                pr[i] = (TR)std::min<int16_t>(std::max<int16_t>((int16_t)(SA)pa[i], lo), hi);
        } else {
            const int32_t lo = (int32_t)k.lo, hi = (int32_t)k.hi;
            for (uint32_t i = 0; i < w; i++) {
                const int32_t v = (int32_t)widen<TA, kSigned>(pa[i]);
                pr[i] = (TR)std::min(std::max(v, lo), hi);
            }
        }
    }
}

template <typename TA, bool kSigned>
lane_block::direct_fn convert_to(int r_width) {
    switch (r_width) {
    case 1: return convert_avx2<TA, kSigned, uint8_t>;
    case 2: return convert_avx2<TA, kSigned, uint16_t>;
    default: return convert_avx2<TA, kSigned, uint32_t>;
    }
}

template <typename T, bool kSigned, int kB, typename F>
lane_block::direct_fn direct_for(bool in_place) {
    return in_place ? direct_avx2<T, kSigned, kB, true, F> : direct_avx2<T, kSigned, kB, false, F>;
}

template <typename T, typename F, bool kSigned = false>
lane_block::direct_fn direct_b(int b_kind, bool in_place) {
    switch (b_kind) {
    case 2: return direct_for<T, kSigned, 2, F>(in_place);
    case 1: return direct_for<T, kSigned, 1, F>(in_place);
    default: return direct_for<T, kSigned, 0, F>(in_place);
    }
}

template <typename T>
lane_block::direct_fn direct_typed(block_op op, bool sign, bool wide, int mode, int shift,
                                   int b_kind, bool in_place) {
    switch (op) {
    case block_op::add: return direct_b<T, f_add>(b_kind, in_place);
    case block_op::sub: return direct_b<T, f_sub>(b_kind, in_place);
    case block_op::mul: return direct_b<T, f_mul>(b_kind, in_place);
    case block_op::and_: return direct_b<T, f_and>(b_kind, in_place);
    case block_op::or_: return direct_b<T, f_or>(b_kind, in_place);
    case block_op::xor_: return direct_b<T, f_xor>(b_kind, in_place);
    case block_op::not_: return direct_for<T, false, 0, f_not>(in_place);
    case block_op::copy: return direct_for<T, false, 0, f_copy>(in_place);
    case block_op::abs_signed: return direct_for<T, true, 0, f_abs>(in_place);
    case block_op::shift: {
        // Left by the amount modulo 32 (none at all for 0 and 32, 64, ...).
        if (shift >= 0)
            return shift % 32 == 0 ? direct_for<T, false, 1, f_copy>(in_place)
                                   : direct_for<T, false, 1, f_shl>(in_place);
        if (shift < -31) return nullptr;
        const auto shr = [&](auto m) -> lane_block::direct_fn {
            constexpr int kMode = decltype(m)::value;
            if (sizeof(T) == 4 && wide) return direct_for<T, false, 1, f_shr<kMode, true>>(in_place);
            if (sign) return direct_for<T, true, 1, f_shr<kMode, false>>(in_place);
            return direct_for<T, false, 1, f_shr<kMode, false>>(in_place);
        };
        switch (mode) {
        case 0: return shr(std::integral_constant<int, 0>{});
        case 1: return shr(std::integral_constant<int, 1>{});
        case 2: return shr(std::integral_constant<int, 2>{});
        case 3: return shr(std::integral_constant<int, 3>{});
        case 4: return shr(std::integral_constant<int, 4>{});
        case 5: return shr(std::integral_constant<int, 5>{});
        case 6: return shr(std::integral_constant<int, 6>{});
        default: return shr(std::integral_constant<int, 7>{});
        }
    }
    default: return nullptr;
    }
}

const uint8_t *operand_base(const lane_operand &o, uint8_t *lane) {
    return (const uint8_t *)(((uintptr_t)lane & o.sel) + o.off);
}

// The command in one lane: for each outer position, its rows by blocks of
// whole rows (a row longer than a block by pieces of it).
void run_lane(uint8_t *lane, const lane_command &c) {
    const lane_block &k = *c.block;
    alignas(64) uint32_t ta[kBlock], tb[kBlock], tr[kBlock];
    const uint8_t *a0 = operand_base(c.a, lane), *b0 = operand_base(c.b, lane);
    uint8_t *r0 = lane + c.r.off;
    const uint32_t rows = k.dims[2], w = k.dims[3];
    if (k.direct) {
        const int64_t row_steps[3] = {c.a.step[2], c.b.step[2], c.r.step[2]};
        for (uint32_t i = 0; i < k.dims[0]; i++)
            for (uint32_t j = 0; j < k.dims[1]; j++)
                k.direct(a0 + i * c.a.step[0] + j * c.a.step[1],
                         b0 + i * c.b.step[0] + j * c.b.step[1],
                         r0 + i * c.r.step[0] + j * c.r.step[1], row_steps, rows, w, c.b.value,
                         k);
        return;
    }
    const auto block = [&](const uint8_t *a, const uint8_t *b, uint8_t *r, uint32_t m,
                           uint32_t len) {
        k.load_a(a, c.a.step[2], c.a.step[3], m, len, c.a.value, ta);
        if (k.load_b) k.load_b(b, c.b.step[2], c.b.step[3], m, len, c.b.value, tb);
        k.op(ta, tb, tr, m * len, k);
        k.store(r, c.r.step[2], c.r.step[3], m, len, tr);
    };
    for (uint32_t i = 0; i < k.dims[0]; i++)
        for (uint32_t j = 0; j < k.dims[1]; j++) {
            const uint8_t *a = a0 + i * c.a.step[0] + j * c.a.step[1];
            const uint8_t *b = b0 + i * c.b.step[0] + j * c.b.step[1];
            uint8_t *r = r0 + i * c.r.step[0] + j * c.r.step[1];
            if (w >= kBlock) {
                for (uint32_t h = 0; h < rows; h++)
                    for (uint32_t e = 0; e < w; e += kBlock) {
                        const uint32_t len = std::min(kBlock, w - e);
                        block(a + h * c.a.step[2] + e * c.a.step[3],
                              b + h * c.b.step[2] + e * c.b.step[3],
                              r + h * c.r.step[2] + e * c.r.step[3], 1, len);
                    }
                continue;
            }
            const uint32_t per = kBlock / w;
            for (uint32_t h = 0; h < rows; h += per) {
                const uint32_t m = std::min(per, rows - h);
                block(a + h * c.a.step[2], b + h * c.b.step[2], r + h * c.r.step[2], m, w);
            }
        }
}

}  // namespace

lane_block::load_fn load_of(int width, bool sign, bool contiguous) {
    switch (width) {
    case 1: return sign ? load_for<uint8_t, true>(contiguous) : load_for<uint8_t, false>(contiguous);
    case 2:
        return sign ? load_for<uint16_t, true>(contiguous) : load_for<uint16_t, false>(contiguous);
    default: return load_for<uint32_t, false>(contiguous);
    }
}

lane_block::load_fn constant_load() { return load_constant; }

lane_block::store_fn store_of(int width, bool contiguous) {
    switch (width) {
    case 1: return store_for<uint8_t>(contiguous);
    case 2: return store_for<uint16_t>(contiguous);
    default: return store_for<uint32_t>(contiguous);
    }
}

lane_block::op_fn op_of(block_op op, bool wide_unsigned, int mode) {
    switch (op) {
    case block_op::add: return op_for<block_op::add, false>();
    case block_op::sub: return op_for<block_op::sub, false>();
    case block_op::mul: return op_for<block_op::mul, false>();
    case block_op::and_: return op_for<block_op::and_, false>();
    case block_op::or_: return op_for<block_op::or_, false>();
    case block_op::xor_: return op_for<block_op::xor_, false>();
    case block_op::not_: return op_for<block_op::not_, false>();
    case block_op::copy: return op_for<block_op::copy, false>();
    case block_op::abs_signed: return op_for<block_op::abs_signed, false>();
    case block_op::shift: return wide_unsigned ? shift_for<true>(mode) : shift_for<false>(mode);
    case block_op::convert:
        return wide_unsigned ? op_for<block_op::convert, true>()
                             : op_for<block_op::convert, false>();
    }
    return nullptr;
}

lane_block::direct_fn direct_of(int width, block_op op, bool sign, bool wide, int mode,
                               int shift, int b_kind, bool in_place) {
    if (!cpu_has_avx2()) return nullptr;
    switch (width) {
    case 2: return direct_typed<uint16_t>(op, sign, wide, mode, shift, b_kind, in_place);
    case 4: return direct_typed<uint32_t>(op, sign, wide, mode, shift, b_kind, in_place);
    default: return nullptr;
    }
}

lane_block::direct_fn convert_of(int a_width, bool sign, int r_width) {
    if (!cpu_has_avx2()) return nullptr;
    switch (a_width) {
    case 1: return sign ? convert_to<uint8_t, true>(r_width) : convert_to<uint8_t, false>(r_width);
    case 2:
        return sign ? convert_to<uint16_t, true>(r_width) : convert_to<uint16_t, false>(r_width);
    default: return sign ? convert_to<uint32_t, true>(r_width) : nullptr;
    }
}

void run_blocks(uint8_t *const *lanes, uint32_t count, const lane_command &c) {
    for (uint32_t i = 0; i < count; i++) run_lane(lanes[i], c);
}

// ---- chains of commands over one element geometry ---------------------------

namespace {

// The steps of the dimensions the command walks (those of more than one
// element) of a tensor, compared with the chain's.
bool same_walk(const lane_operand &o, const lane_operand &g, const uint32_t *dims) {
    for (int d = 0; d < 4; d++)
        if (dims[d] > 1 && o.step[d] != g.step[d]) return false;
    return true;
}

// A four-byte tensor operand (read or stored), not a constant.
bool four_byte_tensor(const lane_operand &o) { return o.sel != 0 && o.hi_at == 2; }

// A broadcast row of the chain's walk: no step along the outer dimensions
// and the rows the command walks, its elements along a row as the chain's
// (a row of one element has none to take), the row no longer than a block.
bool broadcast_row(const lane_operand &o, const lane_operand &g, const uint32_t *dims) {
    for (int d = 0; d < 3; d++)
        if (dims[d] > 1 && o.step[d] != 0) return false;
    return dims[3] <= kChainBlock && (dims[3] == 1 || o.step[3] == g.step[3]);
}

// The tensors of a chain while it is built, with their bytes in the lane.
struct chain_build {
    lane_chain ch;
    uint32_t lo[kMaxChainTensors], end[kMaxChainTensors];
    uint32_t written;
};

// The index of the broadcast row o in b, taken in when it is new; none
// (kChainConstant) where a tensor the chain has written so far shares a
// byte with it (the row would no longer be the one read before the first
// block) or the chain has no room for another row.
uint8_t row_in(chain_build &b, const lane_operand &o) {
    for (uint32_t t = 0; t < b.ch.tensors; t++)
        if (((b.written >> t) & 1) && o.lo < b.end[t] && b.lo[t] < o.end) return kChainConstant;
    for (uint32_t r = 0; r < b.ch.rows; r++)
        if (b.ch.row_off[r] == (uint32_t)o.off) return (uint8_t)(kChainRow + r);
    if (b.ch.rows == kMaxChainRows) return kChainConstant;
    b.ch.row_off[b.ch.rows] = (uint32_t)o.off;
    return (uint8_t)(kChainRow + b.ch.rows++);
}

// The index of the tensor o in b, taken in when it is new and apart from
// every other; kChainConstant where it may not join.
uint8_t tensor_in(chain_build &b, const lane_operand &o) {
    for (uint32_t t = 0; t < b.ch.tensors; t++)
        if (b.ch.off[t] == (uint32_t)o.off) return (uint8_t)t;
    if (b.ch.tensors == kMaxChainTensors) return kChainConstant;
    for (uint32_t t = 0; t < b.ch.tensors; t++)
        if (o.lo < b.end[t] && b.lo[t] < o.end) return kChainConstant;
    const uint32_t t = b.ch.tensors++;
    b.ch.off[t] = (uint32_t)o.off;
    b.lo[t] = o.lo;
    b.end[t] = o.end;
    return (uint8_t)t;
}

// Takes c into the chain b (its operands' indices into ops); false, b
// unchanged, where c does not walk the chain's elements or a tensor of it
// overlaps another.
bool join(chain_build &b, const lane_command &c, const lane_command &g, uint8_t *ops) {
    if (!c.blocks) return false;
    const uint32_t *dims = g.block->dims;
    for (int d = 0; d < 4; d++)
        if (c.block->dims[d] != dims[d]) return false;
    const lane_operand *in[2] = {&c.a, &c.b};
    bool row[2] = {false, false};
    for (int i = 0; i < 2; i++) {
        const lane_operand &o = *in[i];
        if (o.sel == 0) continue;
        if (!four_byte_tensor(o)) return false;
        if (same_walk(o, g.r, dims)) continue;
        if (!broadcast_row(o, g.r, dims)) return false;
        row[i] = true;
    }
    if (!four_byte_tensor(c.r) || !same_walk(c.r, g.r, dims)) return false;
    chain_build next = b;
    for (int i = 0; i < 2; i++) {
        ops[i] = kChainConstant;
        if (in[i]->sel == 0) continue;
        // (B of a command of one operand is a constant.)
        if (row[i]) {
            if ((ops[i] = row_in(next, *in[i])) == kChainConstant) return false;
            continue;
        }
        if ((ops[i] = tensor_in(next, *in[i])) == kChainConstant) return false;
        if (!((next.written >> ops[i]) & 1)) next.ch.gather |= 1u << ops[i];
    }
    if ((ops[2] = tensor_in(next, c.r)) == kChainConstant) return false;
    next.written |= 1u << ops[2];
    next.ch.scatter = next.written;
    b = next;
    return true;
}

// ---- chains of one- and two-byte tensors --------------------------------------

// The tensor o of width bytes an element in the narrow chain b (its index
// into idx): its steps along the walked dimensions those of the chain's
// elements times its width, apart from the chain's other tensors or one of
// them of the same width.
bool narrow_tensor_in(chain_build &b, const lane_operand &o, uint8_t width, const uint32_t *dims,
                      uint8_t *idx) {
    if (width != 1 && width != 2) return false;
    for (int d = 0; d < 4; d++)
        if (dims[d] > 1 && o.step[d] != b.ch.elem_step[d] * width) return false;
    const uint32_t before = b.ch.tensors;
    if ((*idx = tensor_in(b, o)) == kChainConstant) return false;
    if (b.ch.tensors != before) {
        b.ch.width[*idx] = width;
        b.ch.sign[*idx] = kNoSign;
        return true;
    }
    return b.ch.width[*idx] == width;
}

// join for a narrow chain: c of an operation on values of 16 bits, every
// tensor of one or two bytes walking the chain's elements, each one-byte
// tensor read with one sign by every command of the chain.
bool join_narrow(chain_build &b, const lane_command &c, const lane_command &g, uint8_t *ops) {
    if (!c.blocks) return false;
    const lane_block &k = *c.block;
    if (k.kind == lane_block::kNoNarrowKind) return false;
    const uint32_t *dims = g.block->dims;
    for (int d = 0; d < 4; d++)
        if (k.dims[d] != dims[d]) return false;
    chain_build next = b;
    const lane_operand *in[2] = {&c.a, &c.b};
    const uint8_t widths[2] = {k.a_width, k.b_width};
    const uint8_t signs[2] = {(uint8_t)k.a_signed, (uint8_t)k.b_signed};
    for (int i = 0; i < 2; i++) {
        ops[i] = kChainConstant;
        // (B of a command of one operand is a constant.)
        if (in[i]->sel == 0) continue;
        if (!narrow_tensor_in(next, *in[i], widths[i], dims, &ops[i])) return false;
        const uint8_t t = ops[i];
        if (next.ch.width[t] == 1) {
            if (next.ch.sign[t] == kNoSign) next.ch.sign[t] = signs[i];
            else if (next.ch.sign[t] != signs[i]) return false;
        }
        if (!((next.written >> t) & 1)) next.ch.gather |= 1u << t;
    }
    if (!narrow_tensor_in(next, c.r, k.r_width, dims, &ops[2])) return false;
    next.written |= 1u << ops[2];
    next.ch.scatter = next.written;
    b = next;
    return true;
}

// The block of n words of the constant v: one of a few values kept filled
// at once (the bit count's clear, its mask and its shift amount), from one
// lane and one chain to the next.
const uint32_t *constant_block(chain_space &s, uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < kChainConstants; i++)
        if (s.value[i] == v && s.filled[i] >= n) return s.constants[i];
    const uint32_t i = s.next;
    s.next = (s.next + 1) % kChainConstants;
    std::fill(s.constants[i], s.constants[i] + n, v);
    s.value[i] = v;
    s.filled[i] = n;
    return s.constants[i];
}

// ---- the bit count's rounds --------------------------------------------------

// Rounds of the bit count, each word of X, C and T (n of them) taken through
// rounds rounds: T = X and 1, C = C + T, X = floor(X / 2), X unsigned. After
// them T holds bit rounds - 1 of X as it was, C has gained the bits 0 to
// rounds - 1 of X (as the adds wrap), and X is shifted right by rounds
// (bits past the word's 32 are zeros).
using bit_count_fn = void (*)(uint32_t *x, uint32_t *c, uint32_t *t, uint32_t n,
                              uint32_t rounds);

[[gnu::always_inline]] inline uint32_t low_bits(uint32_t rounds) {
    return rounds >= 32 ? ~0u : (1u << rounds) - 1;
}

[[gnu::always_inline]] inline void bit_count_word(uint32_t *x, uint32_t *c, uint32_t *t,
                                                  uint32_t rounds) {
    const uint32_t v = *x;
    *c += (uint32_t)__builtin_popcount(v & low_bits(rounds));
    *t = rounds - 1 >= 32 ? 0 : (v >> (rounds - 1)) & 1;
    *x = rounds >= 32 ? 0 : v >> rounds;
}

void bit_count_plain(uint32_t *x, uint32_t *c, uint32_t *t, uint32_t n, uint32_t rounds) {
    for (uint32_t i = 0; i < n; i++) bit_count_word(x + i, c + i, t + i, rounds);
}

// Eight words at a time: the bits counted by nibble through a table, the
// bytes' counts summed into their words; the logical shifts by a count in a
// register give 0 for counts from 32 on, as the rounds do.
__attribute__((target("avx2"))) void bit_count_avx2(uint32_t *x, uint32_t *c, uint32_t *t,
                                                    uint32_t n, uint32_t rounds) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                           1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0f), byte_one = _mm256_set1_epi8(1),
                  half_one = _mm256_set1_epi16(1), one = _mm256_set1_epi32(1),
                  counted = _mm256_set1_epi32((int)low_bits(rounds));
    const __m128i by_rounds = _mm_cvtsi32_si128((int)rounds),
                  by_last = _mm_cvtsi32_si128((int)(rounds - 1));
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(x + i));
        const __m256i m = _mm256_and_si256(v, counted);
        const __m256i lo = _mm256_and_si256(m, nibble),
                      hi = _mm256_and_si256(_mm256_srli_epi16(m, 4), nibble);
        const __m256i bytes =
            _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
        const __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, byte_one), half_one);
        __m256i *pc = (__m256i *)(c + i);
        _mm256_storeu_si256(pc, _mm256_add_epi32(_mm256_loadu_si256(pc), bits));
        _mm256_storeu_si256((__m256i *)(t + i),
                            _mm256_and_si256(_mm256_srl_epi32(v, by_last), one));
        _mm256_storeu_si256((__m256i *)(x + i), _mm256_srl_epi32(v, by_rounds));
    }
    for (; i < n; i++) bit_count_word(x + i, c + i, t + i, rounds);
}

bit_count_fn bit_count_of() { return cpu_has_avx2() ? bit_count_avx2 : bit_count_plain; }

// Whether c (of the chain, its operands o) is of the rounds' and: T = X and
// 1, X and T tensors; sets x and t.
bool round_and(const lane_command &c, const uint8_t *o, uint8_t *x, uint8_t *t) {
    if (c.block->op != op_of(block_op::and_, false, 0)) return false;
    if (o[0] >= kMaxChainTensors || o[1] != kChainConstant || c.b.value != 1) return false;
    *x = o[0];
    *t = o[2];
    return *x != *t;
}

// Whether c is of the rounds' add: C = C + T (or T + C), C another tensor
// than X and T; sets cnt.
bool round_add(const lane_command &c, const uint8_t *o, uint8_t x, uint8_t t, uint8_t *cnt) {
    if (c.block->op != op_of(block_op::add, false, 0)) return false;
    const uint8_t other = o[0] == t ? o[1] : o[1] == t ? o[0] : kChainConstant;
    if (other >= kMaxChainTensors || other == x || other == t || o[2] != other) return false;
    *cnt = other;
    return true;
}

// Whether c is of the rounds' shift: X = X shifted right by 1, floored, X's
// words unsigned (the modes that floor a non-negative value's shift).
bool round_shift(const lane_command &c, const uint8_t *o, uint8_t x) {
    const lane_block::op_fn op = c.block->op;
    const bool floors = op == op_of(block_op::shift, true, 2) ||
                        op == op_of(block_op::shift, true, 3) ||
                        op == op_of(block_op::shift, true, 7);
    return floors && c.block->shift == -1 && o[0] == x && o[2] == x;
}

// The rounds of the bit count that start at the chain's command k (the
// chain ending before end), at most as many as a step counts; marks them in
// steps[k]; returns the commands they take (1 where none start there).
uint64_t bit_count_rounds(const lane_command *const *cmds, chain_step *steps, uint64_t k,
                          uint64_t end) {
    steps[k].rounds = 0;
    uint8_t x0 = 0, t0 = 0, c0 = 0;
    uint32_t rounds = 0;
    for (uint64_t i = k; i + 3 <= end && rounds < 255; i += 3, rounds++) {
        uint8_t x, t, cnt;
        if (!round_and(*cmds[i], steps[i].opd, &x, &t) ||
            !round_add(*cmds[i + 1], steps[i + 1].opd, x, t, &cnt) ||
            !round_shift(*cmds[i + 2], steps[i + 2].opd, x))
            break;
        if (rounds == 0) {
            x0 = x, t0 = t, c0 = cnt;
        } else if (x != x0 || t != t0 || cnt != c0) {
            break;
        }
    }
    if (rounds == 0) return 1;
    steps[k].rounds = (uint8_t)rounds;
    return 3 * (uint64_t)rounds;
}

// ---- the stores of a block's rows of one element ------------------------------

// The words in[t][0..rows) stored at out[t], rows row_step bytes apart, for
// each of the k tensors, row after row: every tensor's element of a row
// before the next row's. Where each element has a line of its own (a
// channel group's single word), the lines of all the tensors are then asked
// for side by side instead of one tensor's after the other's, and the
// stores wait less for them. The tensors of a chain share no byte, so the
// order between them leaves every byte as the stores one tensor after
// another leave it; each tensor's rows keep their order.
template <uint32_t K>
void store_rows_side_by_side(uint8_t *const *out, const uint32_t *const *in, int64_t row_step,
                             uint32_t rows) {
    uint8_t *p[K];
    const uint32_t *w[K];
    for (uint32_t t = 0; t < K; t++) p[t] = out[t], w[t] = in[t];
    for (uint32_t r = 0; r < rows; r++) {
        for (uint32_t t = 0; t < K; t++) *(u32a *)p[t] = w[t][r];
        for (uint32_t t = 0; t < K; t++) p[t] += row_step;
    }
}

void store_rows_of_one(uint8_t *const *out, const uint32_t *const *in, uint32_t k,
                       int64_t row_step, uint32_t rows) {
    switch (k) {
    case 0: return;
    case 1: return store_rows_side_by_side<1>(out, in, row_step, rows);
    case 2: return store_rows_side_by_side<2>(out, in, row_step, rows);
    case 3: return store_rows_side_by_side<3>(out, in, row_step, rows);
    case 4: return store_rows_side_by_side<4>(out, in, row_step, rows);
    default:
        // More tensors: four at a time.
        for (uint32_t t = 0; t < k; t += 4)
            store_rows_of_one(out + t, in + t, std::min(4u, k - t), row_step, rows);
    }
}

// ---- the magnitude of a difference --------------------------------------------

// The commands of a narrow chain: two conversions of one-byte tensors S0 and
// S1 into two-byte X and Y, the sum or difference D of X and Y (either as
// A), the magnitude (or copy) M of D and the conversion O of M; seven
// tensors. The chain's steps give the tensors' indices.
constexpr uint64_t kDifferenceCommands = 5;

bool is_kind(const lane_block &k, block_op op) { return k.kind == (uint8_t)op; }

// Whether k is a conversion of A of a_width bytes into R of r_width.
bool convert_of_widths(const lane_block &k, uint8_t a_width, uint8_t r_width) {
    return is_kind(k, block_op::convert) && k.a_width == a_width && k.r_width == r_width;
}

bool difference_commands(const lane_command *const *cmds, const chain_step *steps,
                         const lane_chain &ch) {
    if (ch.count != kDifferenceCommands || ch.tensors != 7) return false;
    const lane_block *k[kDifferenceCommands];
    const uint8_t *o[kDifferenceCommands];
    for (uint64_t i = 0; i < kDifferenceCommands; i++) {
        k[i] = cmds[ch.first + i]->block;
        o[i] = steps[ch.first + i].opd;
    }
    if (!convert_of_widths(*k[0], 1, 2) || !convert_of_widths(*k[1], 1, 2)) return false;
    const uint8_t x = o[0][2], y = o[1][2];
    if (!is_kind(*k[2], block_op::add) && !is_kind(*k[2], block_op::sub)) return false;
    if (!((o[2][0] == x && o[2][1] == y) || (o[2][0] == y && o[2][1] == x))) return false;
    if (k[2]->r_width != 2) return false;
    const uint8_t d = o[2][2];
    if (!is_kind(*k[3], block_op::abs_signed) && !is_kind(*k[3], block_op::copy)) return false;
    if (o[3][0] != d || k[3]->a_width != 2 || k[3]->r_width != 2) return false;
    const uint8_t m = o[3][2];
    if (!is_kind(*k[4], block_op::convert) || k[4]->a_width != 2 || o[4][0] != m) return false;
    // Every command writes a tensor of its own that none read before.
    const uint8_t s0 = o[0][0], s1 = o[1][0];
    const uint32_t seen =
        1u << s0 | 1u << s1 | 1u << x | 1u << y | 1u << d | 1u << m | 1u << o[4][2];
    return __builtin_popcount(seen) == 7;
}

// A conversion of values of 16 bits (a one-byte A's widened by its sign)
// into R's range (R of one or two bytes).
struct clamp16 {
    int32_t lo, hi;
    bool a_unsigned;
};

clamp16 clamp_of(const lane_block &k) {
    clamp16 c;
    c.a_unsigned = k.a_width == 2 && !k.a_signed;
    // A's values: two unsigned bytes, or a signed 16-bit value (a one-byte
    // A's, of either sign, fits one).
    const int64_t a_lo = c.a_unsigned ? 0 : INT16_MIN, a_hi = c.a_unsigned ? UINT16_MAX : INT16_MAX;
    c.lo = (int32_t)std::max<int64_t>(k.lo, a_lo);
    c.hi = (int32_t)std::min<int64_t>(k.hi, a_hi);
    return c;
}

// The difference's commands in one lane, by their operands' places.
struct difference_walk {
    uint8_t *at[7];           // S0, S1, X, Y, D, M, O at the walk's first element
    bool s0_signed, s1_signed;
    clamp16 cx, cy, co;
    bool y_minus_x;           // D = Y - X (else X - Y, or X + Y)
    bool add;
    bool abs;                 // M = |D| (else D)
    uint16_t mask;            // the magnitude's A bytes
    bool o_byte;              // O of one byte
};

// The values v clamped as c converts them.
__attribute__((target(QK_MM_AVX512), always_inline)) inline __m512i clamp_wide(__m512i v,
                                                                              const clamp16 &c) {
    const __m512i lo = _mm512_set1_epi16((short)c.lo), hi = _mm512_set1_epi16((short)c.hi);
    return c.a_unsigned ? _mm512_min_epu16(_mm512_max_epu16(v, lo), hi)
                        : _mm512_min_epi16(_mm512_max_epi16(v, lo), hi);
}

// 32 bytes at p (those of mask m) widened by their sign or with zeros.
template <bool kWhole>
__attribute__((target(QK_MM_AVX512), always_inline)) inline __m512i widen_bytes(const uint8_t *p,
                                                                               __mmask32 m,
                                                                               bool sign) {
    const __m256i b =
        kWhole ? _mm256_loadu_si256((const __m256i *)p) : _mm256_maskz_loadu_epi8(m, p);
    return sign ? _mm512_cvtepi8_epi16(b) : _mm512_cvtepu8_epi16(b);
}

// The 32 two-byte values v (those of mask m) to p.
template <bool kWhole>
__attribute__((target(QK_MM_AVX512), always_inline)) inline void store_halves(uint8_t *p,
                                                                             __mmask32 m,
                                                                             __m512i v) {
    if constexpr (kWhole) _mm512_storeu_si512(p, v);
    else _mm512_mask_storeu_epi16(p, m, v);
}

// The values of 32 elements (those of mask m) from each of the walk's
// inputs at element i; its results stored. Whole chunks take the plain
// loads and stores (masked stores cost several times as much).
template <bool kWhole>
__attribute__((target(QK_MM_AVX512), always_inline)) inline void difference_chunk(
    const difference_walk &k, int64_t i, __mmask32 m, __m512i mask) {
    const __m512i xv = clamp_wide(widen_bytes<kWhole>(k.at[0] + i, m, k.s0_signed), k.cx);
    const __m512i yv = clamp_wide(widen_bytes<kWhole>(k.at[1] + i, m, k.s1_signed), k.cy);
    const __m512i dv = k.add         ? _mm512_add_epi16(xv, yv)
                       : k.y_minus_x ? _mm512_sub_epi16(yv, xv)
                                     : _mm512_sub_epi16(xv, yv);
    const __m512i mv = k.abs ? _mm512_and_si512(_mm512_abs_epi16(dv), mask) : dv;
    const __m512i ov = clamp_wide(mv, k.co);
    store_halves<kWhole>(k.at[2] + 2 * i, m, xv);
    store_halves<kWhole>(k.at[3] + 2 * i, m, yv);
    store_halves<kWhole>(k.at[4] + 2 * i, m, dv);
    store_halves<kWhole>(k.at[5] + 2 * i, m, mv);
    if (!k.o_byte) return store_halves<kWhole>(k.at[6] + 2 * i, m, ov);
    // The low bytes of O's values (each within O's range).
    const __m256i ob = _mm512_maskz_cvtepi16_epi8(~(__mmask32)0, ov);
    if constexpr (kWhole) _mm256_storeu_si256((__m256i *)(k.at[6] + i), ob);
    else _mm256_mask_storeu_epi8(k.at[6] + i, m, ob);
}

// n elements one after another from element x of the walk's tensors, 32 at
// a time (the last ones under a mask): each element's commands in order,
// its values held in registers, each tensor read and written once.
__attribute__((target(QK_MM_AVX512))) void difference_row(const difference_walk &k, int64_t x,
                                                         uint32_t n) {
    const __m512i mask = _mm512_set1_epi16((short)k.mask);
    uint32_t e = 0;
    for (; e + 32 <= n; e += 32) difference_chunk<true>(k, x + e, ~(__mmask32)0, mask);
    if (e < n) difference_chunk<false>(k, x + e, ((__mmask32)1 << (n - e)) - 1, mask);
}

// The narrow chain ch (difference_commands) in the lane at lane.
void run_narrow_chain(uint8_t *lane, const lane_command *const *cmds, const chain_step *steps,
                      const lane_chain &ch) {
    const lane_command *const *c = cmds + ch.first;
    const chain_step *s = steps + ch.first;
    const uint8_t t[7] = {s[0].opd[0], s[1].opd[0], s[0].opd[2], s[1].opd[2],
                          s[2].opd[2], s[3].opd[2], s[4].opd[2]};
    difference_walk k;
    for (int i = 0; i < 7; i++) k.at[i] = lane + ch.off[t[i]];
    k.s0_signed = ch.sign[t[0]] == 1;
    k.s1_signed = ch.sign[t[1]] == 1;
    k.cx = clamp_of(*c[0]->block);
    k.cy = clamp_of(*c[1]->block);
    k.co = clamp_of(*c[4]->block);
    k.add = is_kind(*c[2]->block, block_op::add);
    k.y_minus_x = s[2].opd[0] == t[3];
    k.abs = is_kind(*c[3]->block, block_op::abs_signed);
    k.mask = (uint16_t)c[3]->block->mask;
    k.o_byte = ch.width[t[6]] == 1;
    const uint32_t *dims = c[0]->block->dims;
    const int64_t *step = ch.elem_step;
    for (uint32_t i = 0; i < dims[0]; i++)
        for (uint32_t j = 0; j < dims[1]; j++)
            for (uint32_t h = 0; h < dims[2]; h++)
                difference_row(k, i * step[0] + j * step[1] + h * step[2], dims[3]);
}

std::atomic<bool> g_narrow_chains{true};

}  // namespace

uint64_t chain_of(const lane_command *const *cmds, uint64_t count, uint64_t first,
                  chain_step *steps, lane_chain *chain) {
    const lane_command &g = *cmds[first];
    chain_build b{};
    b.ch.first = first;
    uint64_t k = first;
    // A first command of a one- or two-byte R may start a narrow chain, the
    // magnitude of a difference (on a processor with the 512-bit forms);
    // its elements one after another along a row.
    const uint8_t r_width = g.blocks ? g.block->r_width : 0;
    if (r_width == 1 || r_width == 2) {
        static const bool wide = mm_isa_available(MM_ISA_AVX512);
        if (!wide || !g_narrow_chains.load(std::memory_order_relaxed)) return 0;
        b.ch.narrow = true;
        for (int d = 0; d < 4; d++) b.ch.elem_step[d] = g.r.step[d] / r_width;
        if (g.block->dims[3] > 1 && b.ch.elem_step[3] != 1) return 0;
        while (k < count && k - first < kDifferenceCommands &&
               join_narrow(b, *cmds[k], g, steps[k].opd))
            steps[k++].rounds = 0;
        b.ch.count = k - first;
        if (!difference_commands(cmds, steps, b.ch)) return 0;
        *chain = b.ch;
        return b.ch.count;
    }
    while (k < count && join(b, *cmds[k], g, steps[k].opd)) k++;
    b.ch.count = k - first;
    if (b.ch.count < 2) return 0;
    for (uint64_t i = first; i < k;) i += bit_count_rounds(cmds, steps, i, k);
    const bool contiguous = g.block->dims[3] == 1 || g.r.step[3] == 4;
    b.ch.load = load_of(4, false, contiguous);
    b.ch.store = store_of(4, contiguous);
    *chain = b.ch;
    return b.ch.count;
}

void run_chain(uint8_t *lane, const lane_command *const *cmds, const chain_step *steps,
               const lane_chain &ch, chain_space &space) {
    if (ch.narrow) return run_narrow_chain(lane, cmds, steps, ch);
    const bit_count_fn bit_count = bit_count_of();
    uint32_t(&words)[kChainSlots][kChainBlock] = space.words;
    const lane_command &g = *cmds[ch.first];
    const uint32_t *dims = g.block->dims;
    const int64_t *step = g.r.step;
    const uint32_t rows = dims[2], w = dims[3];
    // The broadcast rows, read before the first block and repeated over as
    // many rows as a block takes (a row of a block's length at most), unless
    // the block already holds them (the same row in the lane before).
    for (uint32_t r = 0; r < ch.rows; r++) {
        ch.load(lane + ch.row_off[r], 0, step[3], 1, w, 0, space.read);
        const uint32_t n = std::min(kChainBlock / w, rows) * w;
        uint32_t *row = space.rows[r];
        if (space.row_len[r] == w && space.row_filled[r] >= n &&
            memcmp(row, space.read, (size_t)w * 4) == 0)
            continue;
        memcpy(row, space.read, (size_t)w * 4);
        for (uint32_t done = w; done < n; done *= 2)
            memcpy(row + done, row, (size_t)std::min(done, n - done) * 4);
        space.row_len[r] = w;
        space.row_filled[r] = n;
    }
    // The tensors' blocks by slot: a command computes into the spare slot,
    // which then holds its R, and R's former slot becomes the spare one (no
    // block is read and written at once).
    const auto operand = [&](uint8_t o, uint32_t value, uint32_t n,
                             const uint8_t *slot) -> const uint32_t * {
        if (o == kChainConstant) return constant_block(space, value, n);
        if (o >= kChainRow) return space.rows[o - kChainRow];
        return words[slot[o]];
    };
    const auto block = [&](int64_t at, uint32_t m, uint32_t len) {
        const uint32_t n = m * len;
        uint8_t slot[kMaxChainTensors];
        for (uint32_t t = 0; t < ch.tensors; t++) slot[t] = (uint8_t)t;
        uint8_t spare = (uint8_t)ch.tensors;
        for (uint32_t t = 0; t < ch.tensors; t++)
            if ((ch.gather >> t) & 1)
                ch.load(lane + ch.off[t] + at, step[2], step[3], m, len, 0, words[t]);
        for (uint64_t k = ch.first; k < ch.first + ch.count; k++) {
            const lane_command &c = *cmds[k];
            const uint8_t *o = steps[k].opd;
            if (const uint32_t rounds = steps[k].rounds) {
                // X, T and C (the rounds' and, add and shift) computed in
                // their own blocks: each word is read before it is written.
                const uint8_t *add = steps[k + 1].opd;
                const uint8_t t = o[2], x = o[0], cnt = add[0] == t ? add[1] : add[0];
                bit_count(words[slot[x]], words[slot[cnt]], words[slot[t]], n, rounds);
                k += 3 * rounds - 1;
                continue;
            }
            const uint32_t *a = operand(o[0], c.a.value, n, slot);
            const uint32_t *b = !c.block->load_b ? a : operand(o[1], c.b.value, n, slot);
            c.block->op(a, b, words[spare], n, *c.block);
            std::swap(spare, slot[o[2]]);
        }
        if (len == 1) {
            // Rows of one element: the tensors' rows stored side by side.
            uint8_t *out[kMaxChainTensors];
            const uint32_t *in[kMaxChainTensors];
            uint32_t k = 0;
            for (uint32_t t = 0; t < ch.tensors; t++)
                if ((ch.scatter >> t) & 1) {
                    out[k] = lane + ch.off[t] + at;
                    in[k++] = words[slot[t]];
                }
            store_rows_of_one(out, in, k, step[2], m);
            return;
        }
        for (uint32_t t = 0; t < ch.tensors; t++)
            if ((ch.scatter >> t) & 1)
                ch.store(lane + ch.off[t] + at, step[2], step[3], m, len, words[slot[t]]);
    };
    for (uint32_t i = 0; i < dims[0]; i++)
        for (uint32_t j = 0; j < dims[1]; j++) {
            const int64_t at = i * step[0] + j * step[1];
            if (w >= kChainBlock) {
                for (uint32_t h = 0; h < rows; h++)
                    for (uint32_t e = 0; e < w; e += kChainBlock)
                        block(at + h * step[2] + e * step[3], 1, std::min(kChainBlock, w - e));
                continue;
            }
            const uint32_t per = kChainBlock / w;
            for (uint32_t h = 0; h < rows; h += per)
                block(at + h * step[2], std::min(per, rows - h), w);
        }
}

}  // namespace qk::model::lane_blocks

namespace qk::model {

void tensor_arithmetic_narrow_chains(bool on) {
    lane_blocks::g_narrow_chains.store(on, std::memory_order_relaxed);
}

}  // namespace qk::model
