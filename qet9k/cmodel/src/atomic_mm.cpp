// The first matrix multiply of the tensor engine (bd_func 2, sub-types 1 to
// 3): command record, refusals, matrix views and the FP32, integer and
// quantised cores.
//
// The cores keep the engine's accumulation orders (the FP32 parity sums run
// over k in order) and vectorise across the independent output columns. The
// integer sums wrap modulo 2^32, where any order gives the same bits; the
// 8-bit sums use pairwise 16-bit multiply-adds over column blocks.
#include "atomic_mm.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "model_host_arrays.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "mm_fields.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_mm";

namespace qk::model {

// ---------------------------------------------------------------------------
// Command buffers (mm_buffers).

mm_buffers::~mm_buffers() {
    for (uint64_t held = held_; held != 0; held &= held - 1) kept_buffer_give(__builtin_ctzll(held));
}

void *mm_buffers::get(uint64_t elems, uint64_t width, bool zero) {
    unsigned long long bytes = 0;
    void *buf = nullptr;
    if (!__builtin_mul_overflow((unsigned long long)elems, (unsigned long long)width, &bytes) &&
        bytes <= (unsigned long long)(SIZE_MAX / 2)) {
        int slot = 0;
        buf = kept_buffer_take((size_t)bytes, &slot);
        if (buf != nullptr) {
            held_ |= 1ull << slot;
            if (zero) memset(buf, 0, bytes ? (size_t)bytes : 1);
        }
    } else {
        bytes = ~0ull;
    }
    if (buf == nullptr)
        ::qk::fatal_assert(path_, func_, __LINE__, "buf != NULL", "cannot allocate %llu bytes\n",
                           bytes);
    return buf;
}

namespace {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x16 __attribute__((vector_size(64)));

// ---------------------------------------------------------------------------
// Element access.

template <typename T>
inline T load_at(const void *base, int64_t idx) {
    T v;
    memcpy(&v, (const uint8_t *)base + idx * (int64_t)sizeof(T), sizeof(T));
    return v;
}

// Vector loads, stores and broadcasts, inlined into each width's kernel.
template <typename V>
[[gnu::always_inline]] inline void vload(V *v, const float *p) {
    memcpy(v, p, sizeof(V));
}

template <typename V>
[[gnu::always_inline]] inline void vstore(float *p, const V *v) {
    memcpy(p, v, sizeof(V));
}

template <typename V>
[[gnu::always_inline]] inline void vsplat(V *v, float x) {
    V t = {};
    for (int l = 0; l < (int)(sizeof(V) / sizeof(float)); l++) t[l] = x;
    *v = t;
}

// ---------------------------------------------------------------------------
// FP32 core. Columns go in strips of CV vectors, and each strip takes every
// row block of up to IB rows in turn, so that the strip of R stays in cache;
// the k loop takes products in pairs so that each pair feeds the two sums
// the parity counter chooses. The 4-, 8- and 16-lane forms give the bits of
// the plain element loop.

struct fp32_job {
    mm_left L;
    mm_panels<const float> R;
    const float *bias;  // vector, or null for the constant
    float bias_const;
    const float *prev;  // previous Y (M x N) with add_result, else null
    mm_panels<float> Y;
    int64_t M, K, N;
    bool add_result;
};

inline float left_f32(const mm_left &L, int64_t i, int64_t k) {
    return load_at<float>(L.data, i * L.row_step + k * L.col_step);
}

// One element, in the engine's order. Kept out of line, so that every form
// that falls back on it passes on the same NaN where two meet.
[[gnu::noinline]] float fp32_element(const fp32_job &a, int64_t i, int64_t j) {
    float bias_sum = a.bias ? a.bias[j] : a.bias_const;
    float second = a.add_result ? a.prev[i * a.N + j] : 0.0f;
    const int counter = a.add_result ? 2 : 1;
    const float *rj = a.K > 0 ? a.R.col(j) : nullptr;
    for (int64_t k = 0; k < a.K; k++) {
        const float prod = left_f32(a.L, i, k) * rj[k * a.R.row_step];
        if ((counter + k) & 1)
            second += prod;
        else
            bias_sum += prod;
    }
    return bias_sum + second;
}

void fp32_all_plain(const fp32_job &a) {
    for (int64_t i = 0; i < a.M; i++)
        for (int64_t j = 0; j < a.N; j++) a.Y.col(j)[i * a.Y.row_step] = fp32_element(a, i, j);
}

// Columns j .. j + n - 1 element by element: a strip across a panel's edge.
void fp32_columns(const fp32_job &a, int64_t j, int64_t n) {
    for (int64_t c = j; c < j + n; c++)
        for (int64_t i = 0; i < a.M; i++) a.Y.col(c)[i * a.Y.row_step] = fp32_element(a, i, c);
}

// True when any lane of t is NaN: once per block, on the sum of its
// results times zero, which is NaN exactly where a result is NaN or
// infinite.
template <typename V>
[[gnu::always_inline]] inline bool any_nan(const V &t) {
    float lanes[sizeof(V) / sizeof(float)];
    memcpy(lanes, &t, sizeof(V));
    bool nan = false;
    for (const float x : lanes) nan |= x != x;
    return nan;
}

// How a block reads its rows of L: LEFT_ROWS, rows of contiguous elements
// (col_step 1) and every row of the block inside the matrix; LEFT_COLS,
// the block's rows contiguous for each k (row_step 1), every row inside;
// LEFT_ANY, any steps, each row at its own offset (a constant L, and the
// last block of rows, whose rows past the last repeat the last one).
enum left_walk { LEFT_ROWS, LEFT_COLS, LEFT_ANY };

// The elements of L that a row block of up to IB rows from row i0 reads, as
// L lies: LEFT_ROWS from the block's first row, otherwise through the
// elements of k (the rows' offsets o for LEFT_ANY).
template <int IB, int LW>
struct left_block {
    const float *lp;
    int64_t rs, cs;
    int64_t o[IB] = {};
    left_block(const fp32_job &a, const int64_t *off, int64_t i0)
        : lp((const float *)a.L.data), rs(a.L.row_step), cs(a.L.col_step) {
        if constexpr (LW == LEFT_ANY)
            for (int r = 0; r < IB; r++) o[r] = off[r];
        if (lp != nullptr) {
            if constexpr (LW == LEFT_ROWS) lp += i0 * rs;
            if constexpr (LW == LEFT_COLS) lp += i0;
        }
    }
    // The elements of k (null where L has no data).
    const float *of_k(int64_t k) const { return lp != nullptr ? lp + k * cs : lp; }
    // Row r's element of k, lk being of_k(k).
    float at(int r, int64_t k, const float *lk) const {
        if constexpr (LW == LEFT_ROWS) return lp[r * rs + k];
        if constexpr (LW == LEFT_COLS) return lk[r];
        return lk[o[r]];
    }
};

// The end of a row block's products from kb to ke: its two sums a row and
// vector kept in acc when products of k are still to come, else each output
// stored as the bias sum plus the second sum.
template <typename V, int IB, int CV>
[[gnu::always_inline]] inline void fp32_block_end(const fp32_job &a, int64_t i0, int rows,
                                                  int64_t j0, int64_t ke, const V (&even)[IB][CV],
                                                  const V (&odd)[IB][CV], V (*acc)[CV][2]) {
    constexpr int W = (int)(sizeof(V) / sizeof(float));
    if (acc != nullptr && ke < a.K) {
        for (int r = 0; r < rows; r++)
            for (int h = 0; h < CV; h++) {
                acc[r][h][0] = even[r][h];
                acc[r][h][1] = odd[r][h];
            }
        return;
    }
    V special;
    vsplat(&special, 0.0f);
    float *Y = a.Y.col(j0);
    const int64_t ys = a.Y.row_step;
    for (int r = 0; r < rows; r++)
        for (int h = 0; h < CV; h++) {
            const V bias_sum = a.add_result ? even[r][h] : odd[r][h];
            const V second = a.add_result ? odd[r][h] : even[r][h];
            const V y = bias_sum + second;
            vstore(Y + (i0 + r) * ys + W * h, &y);
            special += y * 0.0f;
        }
    // Which NaN an operation passes on depends on its operand order, which
    // the vector code does not fix: NaN results take the element loop's.
    if (!any_nan(special)) return;
    for (int r = 0; r < rows; r++) {
        float *out = Y + (i0 + r) * ys;
        for (int l = 0; l < CV * W; l++)
            if (out[l] != out[l]) out[l] = fp32_element(a, i0 + r, j0 + l);
    }
}

// Rows i0 .. i0 + rows - 1 (rows <= IB), columns j0 .. j0 + CV * W - 1,
// the products of k from kb to ke (kb even), row k of the strip of R at
// R + (k - kb) x N. Row r reads its L elements at
// off[r] + k x col_step (LEFT_ANY); rows past the last are computed and not
// stored. "even" holds the products of even k: the bias sum with
// add_result, the second sum without. A pass that does not start at k = 0
// takes each row's two sums from acc[r], and one that does not end at K
// leaves them there (acc: the block's first row of the strip's kept sums;
// null for a block that takes all of K in one pass).
template <typename V, int IB, int CV, int LW>
[[gnu::always_inline]] inline void fp32_block(const fp32_job &a, const int64_t *off, int64_t i0,
                                              int rows, int64_t j0, int64_t kb, int64_t ke,
                                              const float *R, int64_t N, V (*acc)[CV][2]) {
    constexpr int W = (int)(sizeof(V) / sizeof(float));
    V even[IB][CV], odd[IB][CV];
    if (acc != nullptr && kb > 0) {
        for (int r = 0; r < IB; r++)
            for (int h = 0; h < CV; h++) {
                if (r < rows) {
                    even[r][h] = acc[r][h][0];
                    odd[r][h] = acc[r][h][1];
                } else {
                    vsplat(&even[r][h], 0.0f);
                    vsplat(&odd[r][h], 0.0f);
                }
            }
    } else {
        V bias_v[CV];
        for (int h = 0; h < CV; h++) {
            if (a.bias)
                vload(&bias_v[h], a.bias + j0 + W * h);
            else
                vsplat(&bias_v[h], a.bias_const);
        }
        for (int r = 0; r < IB; r++)
            for (int h = 0; h < CV; h++) {
                V second;
                if (a.add_result && r < rows)
                    vload(&second, a.prev + (i0 + r) * a.N + j0 + W * h);
                else
                    vsplat(&second, 0.0f);
                even[r][h] = a.add_result ? bias_v[h] : second;
                odd[r][h] = a.add_result ? second : bias_v[h];
            }
    }
    const left_block<IB, LW> L(a, off, i0);
    const int64_t cs = L.cs;
    int64_t k = kb;
    const float *lk = L.of_k(kb);
    const float *rk = R;
    for (; k + 1 < ke; k += 2, lk += 2 * cs, rk += 2 * N) {
        V r0[CV], r1[CV];
        for (int h = 0; h < CV; h++) {
            vload(&r0[h], rk + W * h);
            vload(&r1[h], rk + N + W * h);
        }
        for (int r = 0; r < IB; r++) {
            const float x0 = L.at(r, k, lk), x1 = L.at(r, k + 1, lk + cs);
            for (int h = 0; h < CV; h++) {
                even[r][h] += x0 * r0[h];
                odd[r][h] += x1 * r1[h];
            }
        }
    }
    if (k < ke) {
        V r0[CV];
        for (int h = 0; h < CV; h++) vload(&r0[h], rk + W * h);
        for (int r = 0; r < IB; r++) {
            const float x0 = L.at(r, k, lk);
            for (int h = 0; h < CV; h++) even[r][h] += x0 * r0[h];
        }
    }
    fp32_block_end<V, IB, CV>(a, i0, rows, j0, ke, even, odd, acc);
}

// The products of one parity of k into one sum per output: s[r][h] takes
// L(r, k) x R(k) for k = k0, k0 + 2, ... below ke, in that order, with the
// vectors of row k of the strip at rk + (k - k0) x N.
template <typename V, int IB, int CV, int LW>
[[gnu::always_inline]] inline void fp32_parity_pass(V (&s)[IB][CV], const left_block<IB, LW> &L,
                                                    int64_t k0, int64_t ke, const float *rk,
                                                    int64_t N) {
    constexpr int W = (int)(sizeof(V) / sizeof(float));
    const float *lk = L.of_k(k0);
    for (int64_t k = k0; k < ke; k += 2, lk += 2 * L.cs, rk += 2 * N) {
        V rv[CV];
        for (int h = 0; h < CV; h++) vload(&rv[h], rk + W * h);
        for (int r = 0; r < IB; r++) {
            const float x = L.at(r, k, lk);
            for (int h = 0; h < CV; h++) s[r][h] += x * rv[h];
        }
    }
}

// fp32_block in two passes over the products, the even k then the odd k:
// each pass holds one sum per output, so that a block of twice the rows
// stays in registers and each vector of R that a pass loads serves every
// row of the block. The two sums of an output take their products in the
// order of k as in fp32_block, so the bits are the same.
template <typename V, int IB, int CV, int LW>
[[gnu::always_inline]] inline void fp32_block_split(const fp32_job &a, const int64_t *off,
                                                    int64_t i0, int rows, int64_t j0, int64_t kb,
                                                    int64_t ke, const float *R, int64_t N,
                                                    V (*acc)[CV][2]) {
    constexpr int W = (int)(sizeof(V) / sizeof(float));
    // The sum of one parity (0: even k) of row r, vector h, before the
    // block's first product.
    auto start = [&](int parity, int r, int h, V *v) {
        if (acc != nullptr && kb > 0) {
            if (r < rows)
                *v = acc[r][h][parity];
            else
                vsplat(v, 0.0f);
            return;
        }
        // The even products go to the bias sum with add_result, else to the
        // second sum (the previous Y with add_result, else 0).
        if ((parity == 0) == a.add_result) {
            if (a.bias)
                vload(v, a.bias + j0 + W * h);
            else
                vsplat(v, a.bias_const);
        } else if (a.add_result && r < rows) {
            vload(v, a.prev + (i0 + r) * a.N + j0 + W * h);
        } else {
            vsplat(v, 0.0f);
        }
    };
    const left_block<IB, LW> L(a, off, i0);
    V s[IB][CV], even[IB][CV];
    for (int r = 0; r < IB; r++)
        for (int h = 0; h < CV; h++) start(0, r, h, &s[r][h]);
    fp32_parity_pass<V, IB, CV, LW>(s, L, kb, ke, R, N);
    for (int r = 0; r < IB; r++)
        for (int h = 0; h < CV; h++) {
            even[r][h] = s[r][h];
            start(1, r, h, &s[r][h]);
        }
    if (kb + 1 < ke) fp32_parity_pass<V, IB, CV, LW>(s, L, kb + 1, ke, R + N, N);
    fp32_block_end<V, IB, CV>(a, i0, rows, j0, ke, even, s, acc);
}

// The 8-lane block in two passes, compiled on its own: inlined into the
// whole product, its sums would share the registers with the code around
// it and go to memory in the middle of the passes.
template <int IB, int CV, int LW>
[[gnu::noinline]] __attribute__((target("avx2"))) void fp32_block_split_v8(
    const fp32_job &a, const int64_t *off, int64_t i0, int rows, int64_t j0, int64_t kb,
    int64_t ke, const float *R, int64_t N, f32x8 (*acc)[CV][2]) {
    fp32_block_split<f32x8, IB, CV, LW>(a, off, i0, rows, j0, kb, ke, R, N, acc);
}

template <typename V, int IB, int CV, bool SPLIT, int LW>
[[gnu::always_inline]] inline void fp32_block_of(const fp32_job &a, const int64_t *off, int64_t i0,
                                                 int rows, int64_t j0, int64_t kb, int64_t ke,
                                                 const float *R, int64_t N, V (*acc)[CV][2]) {
    if constexpr (SPLIT) {
        static_assert(std::is_same_v<V, f32x8>, "the split block has an 8-lane form only");
        fp32_block_split_v8<IB, CV, LW>(a, off, i0, rows, j0, kb, ke, R, N, acc);
    } else {
        fp32_block<V, IB, CV, LW>(a, off, i0, rows, j0, kb, ke, R, N, acc);
    }
}

template <typename V, int IB, int CV, bool SPLIT>
[[gnu::always_inline]] inline void fp32_rows(const fp32_job &a, int64_t i, int64_t j, int64_t kb,
                                             int64_t ke, const float *R, int64_t N,
                                             V (*acc)[CV][2]);

// The last rows of a strip, fewer than a block, in whole blocks of 4, 2 and
// 1 rows read as L lies: a block of IB rows would compute the missing rows
// too, and read every row of L through its own offset. Each output takes
// the same products in the same order whatever the block it lies in.
template <typename V, int IB, int CV, bool SPLIT>
[[gnu::always_inline]] inline void fp32_last_rows(const fp32_job &a, int64_t i, int rows,
                                                  int64_t j, int64_t kb, int64_t ke,
                                                  const float *R, int64_t N, V (*acc)[CV][2]) {
    static_assert(IB > 4, "the last rows go in blocks of fewer rows than a block");
    for (const int b : {4, 2, 1}) {
        if (rows < b) continue;
        if (b == 4) fp32_rows<V, 4, CV, SPLIT>(a, i, j, kb, ke, R, N, acc);
        if (b == 2) fp32_rows<V, 2, CV, SPLIT>(a, i, j, kb, ke, R, N, acc);
        if (b == 1) fp32_rows<V, 1, CV, SPLIT>(a, i, j, kb, ke, R, N, acc);
        i += b;
        rows -= b;
        if (acc != nullptr) acc += b;
    }
}

// The row block of up to IB rows from row i, the products of k from kb to
// ke, with the block's rows read as L lies (SPLIT: in two passes).
template <typename V, int IB, int CV, bool SPLIT>
[[gnu::always_inline]] inline void fp32_rows(const fp32_job &a, int64_t i, int64_t j, int64_t kb,
                                             int64_t ke, const float *R, int64_t N,
                                             V (*acc)[CV][2]) {
    const int rows = (int)std::min<int64_t>(IB, a.M - i);
    if (rows == IB && a.L.col_step == 1) {
        fp32_block_of<V, IB, CV, SPLIT, LEFT_ROWS>(a, nullptr, i, rows, j, kb, ke, R, N, acc);
    } else if (rows == IB && a.L.row_step == 1) {
        fp32_block_of<V, IB, CV, SPLIT, LEFT_COLS>(a, nullptr, i, rows, j, kb, ke, R, N, acc);
    } else {
        if constexpr (SPLIT && IB > 4)
            if (a.L.col_step == 1 || a.L.row_step == 1)
                return fp32_last_rows<V, IB, CV, SPLIT>(a, i, rows, j, kb, ke, R, N, acc);
        int64_t off[IB];
        for (int r = 0; r < IB; r++) off[r] = (i + std::min(r, rows - 1)) * a.L.row_step;
        fp32_block_of<V, IB, CV, SPLIT, LEFT_ANY>(a, off, i, rows, j, kb, ke, R, N, acc);
    }
}

// Every row block of the strips of CV vectors from column j on; returns the
// first column left. With KC set and more than one row block, every block
// takes its products from a copy of the strip's rows: all K of them, copied
// once, when K is at most KC; otherwise the strip's rows go in groups of
// kGroup blocks, and each group takes the products KC values of k at a time
// from a copy of those rows of the strip, every block keeping its two sums
// between them. Rows of R a power of two of bytes
// apart (2 KiB in a dense R of 512 columns) fall into a few sets of the
// first-level cache: read in place, a strip's rows evict one another before
// the next block reads them. Each output still takes its products in the
// order of k.
template <typename V, int IB, int CV, int KC, bool SPLIT>
[[gnu::always_inline]] inline int64_t fp32_strips(const fp32_job &a, int64_t j) {
    constexpr int JB = CV * (int)(sizeof(V) / sizeof(float));
    constexpr int kGroup = 8;
    static_assert(KC % 2 == 0, "a pass starts at an even k");
    for (; j + JB <= a.N; j += JB) {
        if (!a.R.holds(j, JB) || !a.Y.holds(j, JB)) {
            fp32_columns(a, j, JB);
            continue;
        }
        // An empty product (K 0) has no operands to offset.
        const float *R = a.R.data != nullptr ? a.R.col(j) : nullptr;
        if (KC == 0 || a.M <= IB || a.K == 0) {
            for (int64_t i = 0; i < a.M; i += IB)
                fp32_rows<V, IB, CV, SPLIT>(a, i, j, 0, a.K, R, a.R.row_step, nullptr);
            continue;
        }
        float rows_of_r[KC > 0 ? KC * JB : 1];
        if (a.K <= KC) {
            // One pass over k: the copy serves every row block of the strip.
            for (int64_t k = 0; k < a.K; k++)
                memcpy(rows_of_r + k * JB, R + k * a.R.row_step, sizeof(float) * JB);
            for (int64_t i = 0; i < a.M; i += IB)
                fp32_rows<V, IB, CV, SPLIT>(a, i, j, 0, a.K, rows_of_r, JB, nullptr);
            continue;
        }
        V acc[kGroup * IB][CV][2];
        for (int64_t i0 = 0; i0 < a.M; i0 += kGroup * IB) {
            const int64_t i1 = std::min<int64_t>(a.M, i0 + kGroup * IB);
            for (int64_t kb = 0; kb < a.K; kb += KC) {
                const int64_t ke = std::min<int64_t>(a.K, kb + KC);
                for (int64_t k = kb; k < ke; k++)
                    memcpy(rows_of_r + (k - kb) * JB, R + k * a.R.row_step, sizeof(float) * JB);
                for (int64_t i = i0; i < i1; i += IB)
                    fp32_rows<V, IB, CV, SPLIT>(a, i, j, kb, ke, rows_of_r, JB, acc + (i - i0));
            }
        }
    }
    return j;
}

// Strips of CV vectors, then of one vector, then the last columns one
// element at a time. L is read where it lies, at its steps.
template <typename V, int IB, int CV, int KC = 0, bool SPLIT = false>
[[gnu::always_inline]] inline void fp32_all(const fp32_job &a) {
    int64_t j = fp32_strips<V, IB, CV, KC, SPLIT>(a, 0);
    if constexpr (CV > 1) j = fp32_strips<V, IB, 1, KC, SPLIT>(a, j);
    fp32_columns(a, j, a.N - j);
}

void fp32_all_v4(const fp32_job &a) { fp32_all<f32x4, 2, 2>(a); }
__attribute__((target("avx2"))) void fp32_all_v8(const fp32_job &a) {
    fp32_all<f32x8, 6, 2, 128, true>(a);
}
__attribute__((target(QK_MM_AVX512))) void fp32_all_v16(const fp32_job &a) {
    fp32_all<f32x16, 6, 2>(a);
}

// ---------------------------------------------------------------------------
// 8-bit and signed 16-bit sums: S[i][j] = sum over k of L[i][k] x R[k][j]
// modulo 2^32. L is widened to int16 rows of K2 (K rounded up to even, zero
// padded); R to pairs of rows, Rp[(p * N + j) * 2 + t] = R[2p + t][j]. Each
// 16-bit multiply-add forms two products and their sum exactly (or, for two
// products of -32768 squared, the sum modulo 2^32), so the wrapped sums are
// those of the plain loop.

constexpr int kIntRows = 4;
constexpr int kIntCols = 8;

struct int_sum_job {
    const int16_t *Lw;  // M rows of K2
    const int16_t *Rp;  // K2 / 2 pair rows of N pairs
    int32_t *S;         // M x N
    int64_t K2, N;
};

template <int IB>
void int_block(const int_sum_job &a, int64_t i0, int64_t j0) {
    __m128i acc[IB][2];
    for (int r = 0; r < IB; r++) acc[r][0] = acc[r][1] = _mm_setzero_si128();
    const int64_t pairs = a.K2 / 2;
    for (int64_t p = 0; p < pairs; p++) {
        const int16_t *rp = a.Rp + (p * a.N + j0) * 2;
        const __m128i r0 = _mm_loadu_si128((const __m128i *)rp);
        const __m128i r1 = _mm_loadu_si128((const __m128i *)(rp + 8));
        for (int r = 0; r < IB; r++) {
            int32_t lpair;
            memcpy(&lpair, a.Lw + (i0 + r) * a.K2 + 2 * p, 4);
            const __m128i l = _mm_set1_epi32(lpair);
            acc[r][0] = _mm_add_epi32(acc[r][0], _mm_madd_epi16(r0, l));
            acc[r][1] = _mm_add_epi32(acc[r][1], _mm_madd_epi16(r1, l));
        }
    }
    for (int r = 0; r < IB; r++) {
        int32_t *s = a.S + (i0 + r) * a.N + j0;
        _mm_storeu_si128((__m128i *)s, acc[r][0]);
        _mm_storeu_si128((__m128i *)(s + 4), acc[r][1]);
    }
}

template <int IB>
void int_rows(const int_sum_job &a, int64_t i0) {
    int64_t j = 0;
    for (; j + kIntCols <= a.N; j += kIntCols) int_block<IB>(a, i0, j);
    for (; j < a.N; j++)
        for (int r = 0; r < IB; r++) {
            uint32_t s = 0;
            const int16_t *l = a.Lw + (i0 + r) * a.K2;
            for (int64_t k = 0; k < a.K2; k++)
                s += (uint32_t)((int32_t)l[k] * (int32_t)a.Rp[((k / 2) * a.N + j) * 2 + (k & 1)]);
            a.S[(i0 + r) * a.N + j] = (int32_t)s;
        }
}

void int_sums_v4(const int_sum_job &a, int64_t M) {
    int64_t i = 0;
    for (; i + kIntRows <= M; i += kIntRows) int_rows<kIntRows>(a, i);
    for (; i < M; i++) int_rows<1>(a, i);
}

// One sum in the plain order: k ascending, wrapping.
int32_t int_element(const int_sum_job &a, int64_t i, int64_t j) {
    uint32_t s = 0;
    const int16_t *l = a.Lw + i * a.K2;
    for (int64_t k = 0; k < a.K2; k++)
        s += (uint32_t)((int32_t)l[k] * (int32_t)a.Rp[((k / 2) * a.N + j) * 2 + (k & 1)]);
    return (int32_t)s;
}

void int_sums_plain(const int_sum_job &a, int64_t M) {
    for (int64_t i = 0; i < M; i++)
        for (int64_t j = 0; j < a.N; j++) a.S[i * a.N + j] = int_element(a, i, j);
}

// The 8-lane form: column strips of two vectors; each strip takes the rows
// in blocks of kIntRowsV8 (a block of the remaining rows last), every block
// keeping its sums in registers and loading each vector of R once for all
// its rows. Where more than one block reads a strip, its pair rows (64
// bytes each, N x 4 bytes apart: a power of two for the usual N, so that
// they fall on a few sets of the first-level cache) are first copied next to
// each other, kIntStripPairs pair rows at a time; the sums of later copies
// are added to those stored (the sums wrap, so their order is free). Columns
// past the last whole strip by int_element.
constexpr int kIntRowsV8 = 6;
constexpr int64_t kIntStripPairs = 256;  // 16 KiB of strip

// One row's 16 sums at S, where add (the sums of earlier pair rows), else
// zero.
__attribute__((target("avx2"), always_inline)) inline void start_pair_row(const int32_t *S,
                                                                         bool add, __m256i &s0,
                                                                         __m256i &s1) {
    s0 = add ? _mm256_loadu_si256((const __m256i *)S) : _mm256_setzero_si256();
    s1 = add ? _mm256_loadu_si256((const __m256i *)S + 1) : _mm256_setzero_si256();
}

// One row of a block: the row's pair at l against the strip's two vectors,
// added into its two sums.
__attribute__((target("avx2"), always_inline)) inline void madd_pair_row(__m256i &s0, __m256i &s1,
                                                                        __m256i r0, __m256i r1,
                                                                        const int16_t *l) {
    int32_t lpair;
    memcpy(&lpair, l, 4);
    const __m256i v = _mm256_set1_epi32(lpair);
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(r0, v));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(r1, v));
}

__attribute__((target("avx2"), always_inline)) inline void put_pair_row(int32_t *S, __m256i s0,
                                                                       __m256i s1) {
    _mm256_storeu_si256((__m256i *)S, s0);
    _mm256_storeu_si256((__m256i *)S + 1, s1);
}

// S[r][0..15] (r < IB, rows s_step apart) = (add ? S : 0) + the sums over
// pairs pair rows of rs (rs_step int16 apart) with the IB rows of Lw (K2
// apart, from the block's first pair on). The sums are named one by one
// rather than held in an array, start from S rather than being added to it
// at the end, and the block is kept out of line: otherwise the compiler
// keeps some of the 2 x IB sums on the stack inside the loop.
template <int IB>
__attribute__((target("avx2"), noinline)) void int_block_v8(const int16_t *Lw, int64_t K2,
                                                            const int16_t *rs, int64_t rs_step,
                                                            int64_t pairs, int32_t *S,
                                                            int64_t s_step, bool add) {
    static_assert(IB >= 1 && IB <= 6);
    __m256i s00, s01, s10, s11, s20, s21, s30, s31, s40, s41, s50, s51;
    start_pair_row(S, add, s00, s01);
    if constexpr (IB > 1) start_pair_row(S + s_step, add, s10, s11);
    if constexpr (IB > 2) start_pair_row(S + 2 * s_step, add, s20, s21);
    if constexpr (IB > 3) start_pair_row(S + 3 * s_step, add, s30, s31);
    if constexpr (IB > 4) start_pair_row(S + 4 * s_step, add, s40, s41);
    if constexpr (IB > 5) start_pair_row(S + 5 * s_step, add, s50, s51);
    for (int64_t p = 0; p < pairs; p++) {
        const __m256i r0 = _mm256_loadu_si256((const __m256i *)(rs + p * rs_step));
        const __m256i r1 = _mm256_loadu_si256((const __m256i *)(rs + p * rs_step + 16));
        const int16_t *l = Lw + 2 * p;
        madd_pair_row(s00, s01, r0, r1, l);
        if constexpr (IB > 1) madd_pair_row(s10, s11, r0, r1, l + K2);
        if constexpr (IB > 2) madd_pair_row(s20, s21, r0, r1, l + 2 * K2);
        if constexpr (IB > 3) madd_pair_row(s30, s31, r0, r1, l + 3 * K2);
        if constexpr (IB > 4) madd_pair_row(s40, s41, r0, r1, l + 4 * K2);
        if constexpr (IB > 5) madd_pair_row(s50, s51, r0, r1, l + 5 * K2);
    }
    put_pair_row(S, s00, s01);
    if constexpr (IB > 1) put_pair_row(S + s_step, s10, s11);
    if constexpr (IB > 2) put_pair_row(S + 2 * s_step, s20, s21);
    if constexpr (IB > 3) put_pair_row(S + 3 * s_step, s30, s31);
    if constexpr (IB > 4) put_pair_row(S + 4 * s_step, s40, s41);
    if constexpr (IB > 5) put_pair_row(S + 5 * s_step, s50, s51);
}

using int_block_v8_fn = void (*)(const int16_t *, int64_t, const int16_t *, int64_t, int64_t,
                                 int32_t *, int64_t, bool);
constexpr int_block_v8_fn kIntBlocksV8[kIntRowsV8 + 1] = {
    nullptr,         int_block_v8<1>, int_block_v8<2>, int_block_v8<3>,
    int_block_v8<4>, int_block_v8<5>, int_block_v8<6>};

__attribute__((target("avx2"))) void int_sums_v8(const int_sum_job &a, int64_t M) {
    constexpr int JB = 16;
    const int64_t pairs = a.K2 / 2;
    const bool copy = M > kIntRowsV8;
    alignas(32) int16_t strip[kIntStripPairs * JB * 2];
    int64_t j0 = 0;
    for (; j0 + JB <= a.N; j0 += JB) {
        // One pass with no pair rows still stores the zero sums.
        for (int64_t pb = 0; pb == 0 || pb < pairs; pb += kIntStripPairs) {
            const int64_t n = std::min<int64_t>(pairs - pb, kIntStripPairs);
            const int16_t *rs = a.Rp + (pb * a.N + j0) * 2;
            int64_t rs_step = a.N * 2;
            if (copy) {
                for (int64_t p = 0; p < n; p++)
                    memcpy(strip + p * JB * 2, rs + p * rs_step, sizeof(int16_t) * JB * 2);
                rs = strip;
                rs_step = JB * 2;
            }
            for (int64_t i0 = 0; i0 < M; i0 += kIntRowsV8) {
                const int rows = (int)std::min<int64_t>(M - i0, kIntRowsV8);
                kIntBlocksV8[rows](a.Lw + i0 * a.K2 + 2 * pb, a.K2, rs, rs_step, n,
                                   a.S + i0 * a.N + j0, a.N, pb > 0);
            }
        }
    }
    for (; j0 < a.N; j0++)
        for (int64_t i = 0; i < M; i++) a.S[i * a.N + j0] = int_element(a, i, j0);
}

// The 16-lane form: the same with vectors of sixteen lanes.
__attribute__((target(QK_MM_AVX512))) void int_sums_v16(const int_sum_job &a, int64_t M) {
    constexpr int JB = 32;
    const int64_t pairs = a.K2 / 2;
    int64_t j0 = 0;
    for (; j0 + JB <= a.N; j0 += JB)
        for (int64_t i0 = 0; i0 < M;) {
            const int rows = M - i0 >= kIntRows ? kIntRows : 1;
            __m512i acc[kIntRows][2];
            for (int r = 0; r < kIntRows; r++) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
            for (int64_t p = 0; p < pairs; p++) {
                const int16_t *rp = a.Rp + (p * a.N + j0) * 2;
                const __m512i r0 = _mm512_loadu_si512((const void *)rp);
                const __m512i r1 = _mm512_loadu_si512((const void *)(rp + 32));
                for (int r = 0; r < rows; r++) {
                    int32_t lpair;
                    memcpy(&lpair, a.Lw + (i0 + r) * a.K2 + 2 * p, 4);
                    const __m512i l = _mm512_set1_epi32(lpair);
                    acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(r0, l));
                    acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(r1, l));
                }
            }
            for (int r = 0; r < rows; r++) {
                int32_t *s = a.S + (i0 + r) * a.N + j0;
                _mm512_storeu_si512((void *)s, acc[r][0]);
                _mm512_storeu_si512((void *)(s + 16), acc[r][1]);
            }
            i0 += rows;
        }
    for (; j0 < a.N; j0++)
        for (int64_t i = 0; i < M; i++) a.S[i * a.N + j0] = int_element(a, i, j0);
}

void int_sums(const int_sum_job &a, int64_t M, mm_isa isa = MM_ISA_AUTO) {
    switch (mm_isa_resolve(isa)) {
    case MM_ISA_PLAIN: return int_sums_plain(a, M);
    case MM_ISA_AVX512: return int_sums_v16(a, M);
    case MM_ISA_AVX2: return int_sums_v8(a, M);
    default: return int_sums_v4(a, M);
    }
}

// Eight elements of type T from p, widened to int16 with SSE2 alone.
template <typename T>
inline __m128i widen8(const T *p) {
    if constexpr (sizeof(T) == 2) {
        return _mm_loadu_si128((const __m128i *)p);
    } else {
        const __m128i b = _mm_loadl_epi64((const __m128i *)p);
        if constexpr (std::is_signed_v<T>) return _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
        return _mm_unpacklo_epi8(b, _mm_setzero_si128());
    }
}

// Widens the logical M x K left matrix (elements of type T at the steps of
// L) into int16 rows of K2. A constant L has one row.
template <typename T>
void widen_left(const mm_left &L, int64_t M, int64_t K, int64_t K2, int16_t *out) {
    for (int64_t i = 0; i < M; i++) {
        int16_t *row = out + i * K2;
        int64_t k = 0;
        if (L.col_step == 1) {  // a plain row: eight elements at a time
            const T *src = (const T *)L.data + i * L.row_step;
            for (; k + 8 <= K; k += 8) _mm_storeu_si128((__m128i *)(row + k), widen8(src + k));
        }
        for (; k < K; k++)
            row[k] = (int16_t)load_at<T>(L.data, i * L.row_step + k * L.col_step);
        if (K2 > K) row[K] = 0;
    }
}

// Two rows of R at a time, eight columns at a time: both rows widened and
// interleaved by elements into the pair row; a missing odd last row is zero.
template <typename T>
void widen_right_pairs(const void *R, int64_t K, int64_t N, int16_t *out) {
    const T *r = (const T *)R;
    for (int64_t k = 0; k < K; k += 2) {
        const T *r0 = r + k * N;
        const T *r1 = k + 1 < K ? r0 + N : nullptr;
        int16_t *dst = out + (k / 2) * N * 2;
        int64_t j = 0;
        for (; j + 8 <= N; j += 8) {
            const __m128i a = widen8(r0 + j);
            const __m128i b = r1 ? widen8(r1 + j) : _mm_setzero_si128();
            _mm_storeu_si128((__m128i *)(dst + 2 * j), _mm_unpacklo_epi16(a, b));
            _mm_storeu_si128((__m128i *)(dst + 2 * j + 8), _mm_unpackhi_epi16(a, b));
        }
        for (; j < N; j++) {
            dst[2 * j] = (int16_t)load_at<T>(R, k * N + j);
            dst[2 * j + 1] = r1 ? (int16_t)load_at<T>(R, (k + 1) * N + j) : 0;
        }
    }
}

// S = L x R modulo 2^32 for 8-bit elements (signed or not by the flags, T8
// picked per operand) or signed 16-bit ones. A constant L is summed once and
// its row copied to every row.
template <typename TL, typename TR>
void small_int_sums(mm_buffers &bufs, const mm_left &L, const void *R, int64_t M, int64_t K,
                    int64_t N, int32_t *S) {
    const int64_t K2 = (K + 1) & ~int64_t(1);
    const bool const_left = L.row_step == 0 && L.col_step == 0;
    const int64_t rows = const_left ? 1 : M;
    int16_t *Lw = (int16_t *)bufs.get((uint64_t)rows * K2, 2);
    int16_t *Rp = (int16_t *)bufs.get((uint64_t)K2 * N, 2);
    widen_left<TL>(L, rows, K, K2, Lw);
    widen_right_pairs<TR>(R, K, N, Rp);
    int_sum_job job{Lw, Rp, S, K2, N};
    int_sums(job, rows);
    for (int64_t i = 1; const_left && i < M; i++) memcpy(S + i * N, S, (size_t)N * 4);
}

// The 8-bit sums on processors with the byte dot product (four unsigned by
// signed byte products added into each 32-bit lane). Each operand is moved
// into the range the instruction reads, L unsigned (lu = l + offL) and R
// signed (rs = r - offR), and the sum corrected exactly modulo 2^32:
// sum l x r = sum lu x rs + offR x sum lu - offL x sum rs - K x offL x offR.
struct byte_dot_job {
    const uint8_t *Lq;    // M rows of K4 unsigned bytes
    const int8_t *Rq;     // K4 / 4 quad rows of N quads
    const uint32_t *lsum; // per row: offR x sum lu - K x offL x offR
    const uint32_t *rsum; // per column: offL x sum rs
    int32_t *S;           // M x N
    int64_t K4, N;
};

uint32_t byte_dot_element(const byte_dot_job &a, int64_t i, int64_t j) {
    uint32_t s = 0;
    for (int64_t k = 0; k < a.K4; k++)
        s += (uint32_t)((int32_t)a.Lq[i * a.K4 + k] * (int32_t)a.Rq[((k / 4) * a.N + j) * 4 + (k & 3)]);
    return s;
}

__attribute__((target(QK_MM_AVX512 ",avx512vnni"))) void byte_dot_sums(const byte_dot_job &a,
                                                                         int64_t M) {
    constexpr int JB = 32;
    const int64_t quads = a.K4 / 4;
    int64_t j0 = 0;
    for (; j0 + JB <= a.N; j0 += JB) {
        const __m512i c0 = _mm512_loadu_si512((const void *)(a.rsum + j0));
        const __m512i c1 = _mm512_loadu_si512((const void *)(a.rsum + j0 + 16));
        for (int64_t i0 = 0; i0 < M;) {
            const int rows = M - i0 >= kIntRows ? kIntRows : 1;
            __m512i acc[kIntRows][2];
            for (int r = 0; r < kIntRows; r++) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
            for (int64_t p = 0; p < quads; p++) {
                const int8_t *rq = a.Rq + (p * a.N + j0) * 4;
                const __m512i r0 = _mm512_loadu_si512((const void *)rq);
                const __m512i r1 = _mm512_loadu_si512((const void *)(rq + 64));
                for (int r = 0; r < rows; r++) {
                    int32_t lquad;
                    memcpy(&lquad, a.Lq + (i0 + r) * a.K4 + 4 * p, 4);
                    const __m512i l = _mm512_set1_epi32(lquad);
                    acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], l, r0);
                    acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], l, r1);
                }
            }
            for (int r = 0; r < rows; r++) {
                const __m512i ls = _mm512_set1_epi32((int32_t)a.lsum[i0 + r]);
                int32_t *s = a.S + (i0 + r) * a.N + j0;
                _mm512_storeu_si512((void *)s,
                                    _mm512_sub_epi32(_mm512_add_epi32(acc[r][0], ls), c0));
                _mm512_storeu_si512((void *)(s + 16),
                                    _mm512_sub_epi32(_mm512_add_epi32(acc[r][1], ls), c1));
            }
            i0 += rows;
        }
    }
    for (; j0 < a.N; j0++)
        for (int64_t i = 0; i < M; i++)
            a.S[i * a.N + j0] = (int32_t)(byte_dot_element(a, i, j0) + a.lsum[i] - a.rsum[j0]);
}

// R (K x N bytes) as quads of rows, each byte less off (modulo 256, so a
// flip of the top bit for 128): Rq[((k / 4) x N + j) x 4 + k % 4], the rows
// from K to the next multiple of 4 zero; rsum[j] += the sum of column j's
// bytes taken as signed. Sixteen columns at a time: four rows interleaved
// by bytes, then by byte pairs, and each quad summed by the multiply-add
// of bytes against ones.
__attribute__((target(QK_MM_AVX512 ",avx512vnni"))) void pack_right_quads(
    const uint8_t *R, int64_t K, int64_t N, uint8_t off, int8_t *Rq, uint32_t *rsum) {
    const __m128i flip = _mm_set1_epi8((char)off);
    const __m128i ones = _mm_set1_epi8(1);
    for (int64_t k0 = 0; k0 < K; k0 += 4) {
        const int rows = (int)std::min<int64_t>(4, K - k0);
        int8_t *dst = Rq + k0 * N;
        int64_t j = 0;
        for (; j + 16 <= N; j += 16) {
            __m128i r[4];
            for (int t = 0; t < 4; t++)
                r[t] = t < rows ? _mm_xor_si128(
                                      _mm_loadu_si128((const __m128i *)(R + (k0 + t) * N + j)),
                                      flip)
                                : _mm_setzero_si128();
            const __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpackhi_epi8(r[0], r[1]);
            const __m128i c = _mm_unpacklo_epi8(r[2], r[3]), d = _mm_unpackhi_epi8(r[2], r[3]);
            const __m128i q[4] = {_mm_unpacklo_epi16(a, c), _mm_unpackhi_epi16(a, c),
                                  _mm_unpacklo_epi16(b, d), _mm_unpackhi_epi16(b, d)};
            for (int t = 0; t < 4; t++) {
                _mm_storeu_si128((__m128i *)(dst + (j + 4 * t) * 4), q[t]);
                const __m128i s = _mm_dpbusd_epi32(_mm_setzero_si128(), ones, q[t]);
                _mm_storeu_si128((__m128i *)(rsum + j + 4 * t),
                                 _mm_add_epi32(_mm_loadu_si128((const __m128i *)(rsum + j + 4 * t)),
                                               s));
            }
        }
        for (; j < N; j++)
            for (int t = 0; t < 4; t++) {
                const int8_t v = t < rows ? (int8_t)(uint8_t)(R[(k0 + t) * N + j] - off) : 0;
                dst[j * 4 + t] = v;
                rsum[j] += (uint32_t)(int32_t)v;
            }
    }
}

template <typename TL, typename TR>
void byte_dot_int_sums(mm_buffers &bufs, const mm_left &L, const void *R, int64_t M, int64_t K,
                       int64_t N, int32_t *S) {
    constexpr uint32_t offL = std::is_signed_v<TL> ? 128 : 0;
    constexpr uint32_t offR = std::is_signed_v<TR> ? 0 : 128;
    const int64_t K4 = (K + 3) & ~int64_t(3);
    const bool const_left = L.row_step == 0 && L.col_step == 0;
    const int64_t rows = const_left ? 1 : M;
    uint8_t *Lq = (uint8_t *)bufs.get((uint64_t)rows * K4, 1);
    int8_t *Rq = (int8_t *)bufs.get((uint64_t)K4 * N, 1);
    uint32_t *lsum = (uint32_t *)bufs.get((uint64_t)rows, 4);
    uint32_t *rsum = (uint32_t *)bufs.get((uint64_t)N, 4, true);
    for (int64_t i = 0; i < rows; i++) {
        uint8_t *row = Lq + i * K4;
        if (L.col_step == 1) {  // a plain row: the offset is a flip of the top bit
            const uint8_t *src = (const uint8_t *)L.data + i * L.row_step;
            for (int64_t k = 0; k < K; k++) row[k] = (uint8_t)(src[k] ^ offL);
        } else {
            for (int64_t k = 0; k < K; k++)
                row[k] =
                    (uint8_t)((uint32_t)load_at<TL>(L.data, i * L.row_step + k * L.col_step) +
                              offL);
        }
        uint32_t sum = 0;
        for (int64_t k = 0; k < K; k++) sum += row[k];
        for (int64_t k = K; k < K4; k++) row[k] = 0;
        lsum[i] = offR * sum - (uint32_t)K * offL * offR;
    }
    pack_right_quads((const uint8_t *)R, K, N, (uint8_t)offR, Rq, rsum);
    for (int64_t j = 0; j < N; j++) rsum[j] *= offL;
    byte_dot_sums(byte_dot_job{Lq, Rq, lsum, rsum, S, K4, N}, rows);
    for (int64_t i = 1; const_left && i < M; i++) memcpy(S + i * N, S, (size_t)N * 4);
}

// Picks the element types of the 8-bit forms by the sign flags.
void int8_sums(mm_buffers &bufs, const mm_left &L, const void *R, int64_t M, int64_t K, int64_t N,
               bool L_sign, bool R_sign, int32_t *S) {
    if (mm_isa_resolve(MM_ISA_AUTO) == MM_ISA_AVX512 && cpu_has_vnni()) {
        if (L_sign && R_sign) return byte_dot_int_sums<int8_t, int8_t>(bufs, L, R, M, K, N, S);
        if (L_sign) return byte_dot_int_sums<int8_t, uint8_t>(bufs, L, R, M, K, N, S);
        if (R_sign) return byte_dot_int_sums<uint8_t, int8_t>(bufs, L, R, M, K, N, S);
        return byte_dot_int_sums<uint8_t, uint8_t>(bufs, L, R, M, K, N, S);
    }
    if (L_sign && R_sign) return small_int_sums<int8_t, int8_t>(bufs, L, R, M, K, N, S);
    if (L_sign) return small_int_sums<int8_t, uint8_t>(bufs, L, R, M, K, N, S);
    if (R_sign) return small_int_sums<uint8_t, int8_t>(bufs, L, R, M, K, N, S);
    return small_int_sums<uint8_t, uint8_t>(bufs, L, R, M, K, N, S);
}

// 16-bit operands with an unsigned side: loop k, then i, then j, wrapping.
template <typename TL, typename TR>
void int16_sums_plain(const mm_left &L, const void *R, int64_t M, int64_t K, int64_t N,
                      int32_t *S) {
    for (int64_t k = 0; k < K; k++)
        for (int64_t i = 0; i < M; i++) {
            const int64_t l = load_at<TL>(L.data, i * L.row_step + k * L.col_step);
            uint32_t *y = (uint32_t *)S + i * N;
            for (int64_t j = 0; j < N; j++)
                y[j] += (uint32_t)(l * (int64_t)load_at<TR>(R, k * N + j));
        }
}

// Y += S, wrapping.
void add_into(int32_t *Y, const int32_t *S, uint64_t count) {
    for (uint64_t e = 0; e < count; e++) Y[e] = (int32_t)((uint32_t)Y[e] + (uint32_t)S[e]);
}

// ---------------------------------------------------------------------------
// INT32 operands.

template <typename AT>
AT shift_accumulator(AT acc, int shift_byte, bool shift_signed, int mode) {
    const int s = shift_signed ? (int)(int8_t)shift_byte : (int)(uint8_t)shift_byte;
    if (shift_signed && s < 0) {
        if constexpr (std::is_signed_v<AT>)
            return (AT)RightShiftRound((int64_t)acc, -s, mode);
        else
            return (AT)UnsignedRightShiftRound((uint64_t)acc, -s, mode);
    }
    return (AT)((uint64_t)acc << (s & 63));
}

}  // namespace

template <typename LT, typename RT, typename AT>
void atomic_mm_normal_int32(const MM_PARAM *param, mm_left L, const RT *R, AT *acc, int32_t *Y,
                            const uint8_t *shift, FILE *) {
    const int64_t M = param->M, K = param->K, N = param->N;
    const bool any_sign = param->L_sign || param->R_sign;
    const bool shift_signed = param->bias_sign != 0;
    for (int64_t i = 0; i < M; i++) {
        std::fill(acc, acc + N, (AT)0);
        for (int64_t k = 0; k < K; k++) {
            const AT l = (AT)load_at<LT>(L.data, i * L.row_step + k * L.col_step);
            const RT *r = R + k * N;
            for (int64_t j = 0; j < N; j++)
                acc[j] = (AT)((uint64_t)acc[j] + (uint64_t)(l * (AT)r[j]));
        }
        for (int64_t j = 0; j < N; j++) {
            const int s = param->is_bias_const ? (int)(param->bias_const & 0xff) : shift[j];
            AT v = shift_accumulator<AT>(acc[j], s, shift_signed, param->round_mode);
            int64_t out;
            if (any_sign) {
                const int64_t x = (int64_t)v;
                out = std::clamp<int64_t>(x, INT32_MIN, INT32_MAX);
            } else {
                const uint64_t x = (uint64_t)v;
                out = (int64_t)std::min<uint64_t>(x, 0xffffffffull);
            }
            Y[i * N + j] = (int32_t)(uint32_t)out;
        }
    }
}

template void atomic_mm_normal_int32<int, int, long long>(const MM_PARAM *, mm_left, const int *,
                                                          long long *, int32_t *,
                                                          const uint8_t *, FILE *);
template void atomic_mm_normal_int32<int, unsigned int, long long>(const MM_PARAM *, mm_left,
                                                                   const unsigned int *,
                                                                   long long *, int32_t *,
                                                                   const uint8_t *, FILE *);
template void atomic_mm_normal_int32<unsigned int, int, long long>(const MM_PARAM *, mm_left,
                                                                   const int *, long long *,
                                                                   int32_t *, const uint8_t *,
                                                                   FILE *);
template void atomic_mm_normal_int32<unsigned int, unsigned int, unsigned long long>(
    const MM_PARAM *, mm_left, const unsigned int *, unsigned long long *, int32_t *,
    const uint8_t *, FILE *);

bool mm_isa_available(mm_isa isa) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vl") && avx2;
    switch (isa) {
    case MM_ISA_AVX2: return avx2;
    case MM_ISA_AVX512: return avx512;
    default: return true;
    }
}

mm_isa mm_isa_resolve(mm_isa isa) {
    if (isa != MM_ISA_AUTO) return isa;
    if (mm_isa_available(MM_ISA_AVX512)) return MM_ISA_AVX512;
    return mm_isa_available(MM_ISA_AVX2) ? MM_ISA_AVX2 : MM_ISA_SSE2;
}

void atomic_mm_core_fp32(const MM_PARAM *param, mm_left L, const float *R, const float *bias,
                         float *Y, const float *prev_Y, FILE *, mm_isa isa) {
    atomic_mm_core_fp32_panels(param, L, mm_dense(R, param->N), bias, mm_dense(Y, param->N),
                               prev_Y, isa);
}

void atomic_mm_core_fp32_panels(const MM_PARAM *param, mm_left L, mm_panels<const float> R,
                                const float *bias, mm_panels<float> Y, const float *prev_Y,
                                mm_isa isa) {
    fp32_job a;
    a.L = L;
    a.R = R;
    a.bias = bias;
    memcpy(&a.bias_const, &param->bias_const, 4);
    a.add_result = param->add_result != 0;
    a.prev = a.add_result ? prev_Y : nullptr;
    a.Y = Y;
    a.M = param->M;
    a.K = param->K;
    a.N = param->N;
    switch (mm_isa_resolve(isa)) {
    case MM_ISA_PLAIN: return fp32_all_plain(a);
    case MM_ISA_AVX2: return fp32_all_v8(a);
    case MM_ISA_AVX512: return fp32_all_v16(a);
    default: return fp32_all_v4(a);
    }
}

void atomic_mm_pair_sums(const int16_t *Lw, const int16_t *Rp, int32_t *S, int64_t M,
                         int64_t K2, int64_t N, mm_isa isa) {
    int_sums(int_sum_job{Lw, Rp, S, K2, N}, M, isa);
}

void atomic_mm_normal(const MM_PARAM *param, mm_left L, const void *R, const void *bias, void *Y,
                      const void *prev_Y, FILE *channel) {
    const int64_t M = param->M, K = param->K, N = param->N;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm");
    switch (param->LR_prec) {
    case FP32:
        atomic_mm_core_fp32(param, L, (const float *)R, (const float *)bias, (float *)Y,
                            (const float *)prev_Y, channel);
        return;
    case INT8:
    case INT16: {
        // Wrapping INT32 sums, from the previous Y with add_result.
        int32_t *Y32 = (int32_t *)Y;
        int32_t *S = (int32_t *)bufs.get((uint64_t)M * N, 4, true);
        if (param->LR_prec == INT8) {
            int8_sums(bufs, L, R, M, K, N, param->L_sign, param->R_sign, S);
        } else if (param->L_sign && param->R_sign) {
            small_int_sums<int16_t, int16_t>(bufs, L, R, M, K, N, S);
        } else if (param->L_sign) {
            int16_sums_plain<int16_t, uint16_t>(L, R, M, K, N, S);
        } else if (param->R_sign) {
            int16_sums_plain<uint16_t, int16_t>(L, R, M, K, N, S);
        } else {
            int16_sums_plain<uint16_t, uint16_t>(L, R, M, K, N, S);
        }
        if (param->add_result) memcpy(Y32, prev_Y, (size_t)(M * N) * 4);
        add_into(Y32, S, (uint64_t)(M * N));
        return;
    }
    case INT32: {
        const uint8_t *shift = (const uint8_t *)bias;
        int32_t *Y32 = (int32_t *)Y;
        if (param->L_sign && param->R_sign) {
            long long *acc = (long long *)bufs.get((uint64_t)N, 8);
            atomic_mm_normal_int32<int, int, long long>(param, L, (const int *)R, acc, Y32, shift,
                                                        channel);
        } else if (param->L_sign) {
            long long *acc = (long long *)bufs.get((uint64_t)N, 8);
            atomic_mm_normal_int32<int, unsigned int, long long>(
                param, L, (const unsigned int *)R, acc, Y32, shift, channel);
        } else if (param->R_sign) {
            long long *acc = (long long *)bufs.get((uint64_t)N, 8);
            atomic_mm_normal_int32<unsigned int, int, long long>(param, L, (const int *)R, acc,
                                                                 Y32, shift, channel);
        } else {
            unsigned long long *acc = (unsigned long long *)bufs.get((uint64_t)N, 8);
            atomic_mm_normal_int32<unsigned int, unsigned int, unsigned long long>(
                param, L, (const unsigned int *)R, acc, Y32, shift, channel);
        }
        return;
    }
    default:
        return;  // FP16, BF16: nothing is computed, Y stays zero
    }
}

namespace {

// The quantised forms' output stage for one element width ES (1, 2 or 4
// bytes), relu or not, shift or not: Y[e] = clamp(shift(relu(init + S +
// bias))), the sums wrapping. The widths and switches are fixed per
// instance, so that the loop over a row carries no branch and vectorises.
template <int ES, bool RELU, bool SHIFT>
void wrq_output(const int32_t *S, const int32_t *init, const int32_t *bias, int first_shift,
                int32_t lo, int32_t hi, int64_t M, int64_t N, uint8_t *out) {
    for (int64_t i = 0; i < M; i++) {
        const int32_t *s = S + i * N, *a0 = init + i * N;
        uint8_t *y = out + i * N * ES;
        for (int64_t j = 0; j < N; j++) {
            int32_t acc = (int32_t)((uint32_t)a0[j] + (uint32_t)s[j] + (uint32_t)bias[j]);
            if (RELU) acc = std::max(acc, 0);
            if (SHIFT) acc = (int32_t)((uint32_t)(acc >> first_shift) + 1u) >> 1;
            const int32_t v = std::clamp(acc, lo, hi);
            if constexpr (ES == 1) {
                y[j] = (uint8_t)v;
            } else if constexpr (ES == 2) {
                const uint16_t h = (uint16_t)v;
                memcpy(y + j * 2, &h, 2);
            } else {
                memcpy(y + j * 4, &v, 4);
            }
        }
    }
}

template <int ES>
void wrq_output_es(bool relu, bool shift, const int32_t *S, const int32_t *init,
                   const int32_t *bias, int first_shift, int32_t lo, int32_t hi, int64_t M,
                   int64_t N, uint8_t *out) {
    auto f = relu ? (shift ? wrq_output<ES, true, true> : wrq_output<ES, true, false>)
                  : (shift ? wrq_output<ES, false, true> : wrq_output<ES, false, false>);
    f(S, init, bias, first_shift, lo, hi, M, N, out);
}

}  // namespace

void atomic_mm_wrq(const MM_PARAM *param, mm_left L, const uint8_t *R, const uint16_t *bias,
                   void *Y, const int32_t *init_acc, bool signed_result, FILE *) {
    const int64_t M = param->M, K = param->K, N = param->N;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm");
    int32_t *S = (int32_t *)bufs.get((uint64_t)M * N, 4);
    int8_sums(bufs, L, R, M, K, N, param->L_sign, param->R_sign, S);

    const bool relu = param->sub_type == MM_WRQ_RELU;
    const uint32_t rshift = param->rshift;
    const int first_shift = (int)((rshift - 1) & 31);
    const int y_prec = param->Y_prec;
    const int es = view_bytesize(y_prec);
    int32_t lo, hi;
    if (y_prec == INT8) {
        lo = signed_result ? -128 : 0;
        hi = signed_result ? 127 : 255;
    } else {
        lo = signed_result ? -32768 : 0;
        hi = signed_result ? 32767 : 65535;
    }
    // The bias of each column, extended by its signedness.
    const uint16_t bias_const = (uint16_t)param->bias_const;
    const bool bias_signed = param->bias_sign != 0;
    int32_t *col_bias = (int32_t *)bufs.get((uint64_t)N, 4);
    for (int64_t j = 0; j < N; j++) {
        const uint16_t b16 = bias ? bias[j] : bias_const;
        col_bias[j] = bias_signed ? (int32_t)(int16_t)b16 : (int32_t)b16;
    }
    uint8_t *out = (uint8_t *)Y;
    const bool shift = rshift > 0;
    if (es == 1)
        wrq_output_es<1>(relu, shift, S, init_acc, col_bias, first_shift, lo, hi, M, N, out);
    else if (es == 2)
        wrq_output_es<2>(relu, shift, S, init_acc, col_bias, first_shift, lo, hi, M, N, out);
    else
        wrq_output_es<4>(relu, shift, S, init_acc, col_bias, first_shift, lo, hi, M, N, out);
}

}  // namespace qk::model

// ---------------------------------------------------------------------------
// Set-up: the record, the refusals, the views, the dispatch by sub-type.

namespace {

using namespace qk::model;

struct mm_command {
    MM_PARAM p;
    uint64_t stored_rows, Ks;  // L as stored
    uint64_t M, K, N;
    uint64_t lane_mask;
    bool result_signed;
};

void read_command(const uint32_t *cmd, mm_command *c) {
    MM_PARAM *p = &c->p;
    memset(p, 0, sizeof(*p));
    auto f = [cmd](uint32_t id) { return (uint32_t)qk::cmd_field(cmd, id); };
    p->sub_type = (int32_t)f(BD_EU_TYPE);
    p->add_result = f(MM_ADD_RESULT);
    p->is_L_trans = f(MM_L_TRANS);
    p->L_sign = f(MM_L_SIGN);
    p->R_sign = f(MM_R_SIGN);
    p->bias_sign = f(MM_BIAS_SIGN);
    p->Y_prec = (int32_t)f(MM_Y_PREC);
    p->LR_prec = (int32_t)f(MM_LR_PREC);
    p->is_L_const = f(MM_L_CONST);
    p->is_bias_const = f(MM_BIAS_CONST);
    p->R_tensor_C = (int32_t)f(MM_R_TENSOR_C);
    p->R_tensor_W = (int32_t)f(MM_R_TENSOR_W);
    p->L_tensor_C = (int32_t)f(MM_L_TENSOR_C);
    p->L_tensor_W = (int32_t)f(MM_L_TENSOR_W);
    p->round_mode = (int32_t)f(MM_ROUND_MODE);
    p->Y_addr = f(MM_Y_ADDR);
    p->L_addr = f(MM_L_ADDR);
    p->R_addr = f(MM_R_ADDR);
    p->bias_addr = f(MM_BIAS_ADDR);
    p->bias_const = p->bias_addr;
    p->lshift = f(MM_LSHIFT);
    p->rshift = f(MM_RSHIFT);
    const bool sub1 = p->sub_type == MM_NORMAL;
    p->bias_prec = sub1 ? (p->LR_prec == FP32 ? FP32 : INT8) : INT16;
    p->has_bias = !sub1 || p->LR_prec == FP32 || p->LR_prec == INT32;
    c->result_signed = p->L_sign || p->R_sign || (p->has_bias && p->bias_sign);
    c->lane_mask = get_lane_mask(cmd);

    // L as stored: its row field by Ks columns; an empty last-lane count
    // leaves no columns rather than a negative count.
    c->stored_rows = f(MM_L_ROW_NUM);
    const int64_t ks = ((int64_t)p->L_tensor_C - 1) * p->L_tensor_W + (int64_t)f(MM_L_LAST_W);
    c->Ks = ks > 0 ? (uint64_t)ks : 0;
    c->M = p->is_L_trans ? c->Ks : c->stored_rows;
    c->K = p->is_L_trans ? c->stored_rows : c->Ks;
    c->N = (uint64_t)p->R_tensor_C * (uint64_t)p->R_tensor_W;
}

// Commands a prebuilt stream may bring that no encoder builds: refused before
// any view is built or any buffer is written.
void check_command(const mm_command *c) {
    const char *fn = "atomic_mm";
    const MM_PARAM *p_param = &c->p;
    QK_ASSERT_AT(p_param->sub_type >= MM_NORMAL && p_param->sub_type <= MM_WRQ_RELU, fn,
                 __LINE__, "0", "wrong mm op");
    QK_ASSERT_AT(p_param->L_tensor_W != 0, fn, __LINE__, "p_param->L_tensor_W != 0", "none.");
    QK_ASSERT_AT(p_param->R_tensor_W != 0, fn, __LINE__, "p_param->R_tensor_W != 0", "none.");
    QK_ASSERT_AT(p_param->LR_prec <= BFP16, fn, __LINE__, "p_param->LR_prec <= BFP16", "none.");
    QK_ASSERT_AT(p_param->Y_prec <= BFP16, fn, __LINE__, "p_param->Y_prec <= BFP16", "none.");
    if (p_param->sub_type != MM_NORMAL) return;
    const int lr = p_param->LR_prec;
    if (lr == INT8 || lr == INT16 || lr == INT32)
        QK_ASSERT_AT(p_param->Y_prec == INT32, fn, __LINE__, "p_param->Y_prec == INT32",
                     "none.");
    if (lr == FP32)
        QK_ASSERT_AT(p_param->Y_prec == FP32, fn, __LINE__, "p_param->Y_prec == FP32", "none.");
}

// Every operand must be able to lie in local memory before anything is
// allocated for it.
void check_sizes(const mm_command *c) {
    const char *fn = "atomic_mm";
    const MM_PARAM *p = &c->p;
    const uint64_t lr = (uint64_t)view_bytesize(p->LR_prec);
    if (!p->is_L_const)
        QK_ASSERT_AT(fits_local_mem(c->stored_rows * c->Ks, lr), fn, __LINE__,
                     "L_size <= LOCAL_MEM_TOTAL_SIZE", "none.");
    QK_ASSERT_AT(fits_local_mem(c->K * c->N, lr), fn, __LINE__, "R_size <= LOCAL_MEM_TOTAL_SIZE",
                 "none.");
    if (p->has_bias && !p->is_bias_const)
        QK_ASSERT_AT(fits_local_mem(c->N, (uint64_t)view_bytesize(p->bias_prec)), fn, __LINE__,
                     "bias_size <= LOCAL_MEM_TOTAL_SIZE", "none.");
    QK_ASSERT_AT(fits_local_mem(c->M * c->N, (uint64_t)view_bytesize(p->Y_prec)), fn, __LINE__,
                 "Y_size <= LOCAL_MEM_TOTAL_SIZE", "none.");
}

// Copies the runs of a matrix view between the lanes and the host array in
// the general walk's order (row by row, slice by slice) with one bounds
// check for the whole view: RUN bytes per run, the last slice of a row
// last_bytes. A scatter leaves the lanes outside mask as they are.
template <int64_t RUN, bool kGather>
void copy_matrix_runs(local_mem *mem, uint8_t *host, const tensor_info *info, int64_t es,
                      int64_t run, int64_t last_bytes, uint64_t mask) {
    const uint32_t start = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const int64_t base = info->address & ((1 << NPU_SHIFT) - 1);
    const int64_t n_step = es * info->n_stride, c_step = es * info->c_stride;
    for (uint32_t ni = 0; ni < info->n; ni++) {
        const int64_t row = base + (int64_t)ni * n_step;
        for (uint32_t ci = 0; ci < info->c; ci++) {
            const uint32_t lane_total = start + ci;
            const uint32_t lane = lane_total & (NPU_NUM - 1);
            uint8_t *at = mem->mem_arr[lane] + row + (lane_total / NPU_NUM) * c_step;
            const int64_t bytes = ci + 1 == info->c ? last_bytes : (RUN ? RUN : run);
            if (!kGather && !((mask >> lane) & 1)) {
                host += bytes;
                continue;
            }
            uint8_t *to = kGather ? host : at;
            const uint8_t *from = kGather ? at : host;
            if (RUN && bytes == RUN)
                memcpy(to, from, (size_t)RUN);
            else
                memcpy(to, from, (size_t)bytes);
            host += bytes;
        }
    }
}

// Copies a matrix view's runs when the whole view lies inside the lanes and
// its rows are runs of whole slices; false (nothing copied) otherwise.
template <bool kGather>
bool copy_matrix_view(local_mem *mem, uint8_t *host, const tensor_info *info, int64_t es,
                      uint64_t mask) {
    const bool simple = info->n > 0 && info->c > 0 && info->h == 1 && info->w_stride == 1 &&
                        info->n_stride >= 0 && info->c_stride >= 0;
    if (!simple) return false;
    const uint32_t start = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const __int128 last_group = (start + info->c - 1) / NPU_NUM;
    const __int128 hi = (__int128)(info->address & ((1 << NPU_SHIFT) - 1)) +
                        (__int128)es * (last_group * info->c_stride +
                                        (__int128)(info->n - 1) * info->n_stride + info->w - 1);
    if (hi >= ((__int128)1 << NPU_SHIFT)) return false;
    const int64_t run = es * info->w;
    const int64_t last =
        info->is_matrix && info->last_w > 0 ? es * std::min<int64_t>(info->w, info->last_w) : run;
    switch (run) {
    case 16: copy_matrix_runs<16, kGather>(mem, host, info, es, run, last, mask); break;
    case 32: copy_matrix_runs<32, kGather>(mem, host, info, es, run, last, mask); break;
    case 64: copy_matrix_runs<64, kGather>(mem, host, info, es, run, last, mask); break;
    case 128: copy_matrix_runs<128, kGather>(mem, host, info, es, run, last, mask); break;
    default: copy_matrix_runs<0, kGather>(mem, host, info, es, run, last, mask); break;
    }
    return true;
}

// The matrix views the cores read: a fast copy where the whole view lies
// inside the lanes (and no data dump is running); otherwise the general
// gather, which refuses what it must.
void gather_matrix(local_mem *mem, void *buf, uint64_t rows, uint64_t cols, int w,
                   uint32_t addr, int prec, tensor_info *info) {
    matrix_tensor_info_generate((uint32_t)rows, (uint32_t)cols, (uint32_t)w, addr, prec, info);
    const int64_t es = view_bytesize(prec);
    if (!qk::bdc_data_dump_enabled() &&
        copy_matrix_view<true>(mem, (uint8_t *)buf, info, es, ~0ull))
        return;
    gather_data_from_lmem(mem, info, buf, false);
}

// The result's scatter: the same fast copy where the whole view lies inside
// the lanes on its element width; otherwise the general scatter, which
// refuses what it must.
void scatter_matrix(local_mem *mem, const tensor_info *info, const void *Y, uint64_t mask) {
    const int64_t es = view_bytesize(info->prec);
    if (info->address % (uint32_t)es == 0 &&
        copy_matrix_view<false>(mem, (uint8_t *)const_cast<void *>(Y), info, es, mask))
        return;
    scatter_data_to_lmem(mem, info, Y, mask, true, false);
}

// Where a float matrix view lies in the lanes, as panels: every section in
// its own lane from the start lane on (none past the last lane), rows apart,
// the whole view inside each lane on its element width (view_lane_extent)
// and the lanes one lane size apart in one buffer. The lanes the view spans
// and the bytes of each go to span. False when the view is not of this form.
struct lane_span {
    uint32_t first_lane, last_lane;
    qk::lane_extent bytes;
};

bool lane_panels(const local_mem *mem, const tensor_info *info, mm_panels<float> *view,
                 lane_span *span) {
    constexpr int es = 4;
    if (info->h != 1 || info->w_stride != 1 || info->n_stride < (int64_t)info->w ||
        mem->size_per_mem != LOCAL_MEM_SIZE || !qk::view_lane_extent(info, es, &span->bytes))
        return false;
    const uint32_t start = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    if ((uint64_t)start + info->c > (uint64_t)NPU_NUM) return false;
    const uint32_t last = start + info->c - 1;
    for (uint32_t l = start; l <= last; l++)
        if (mem->mem_arr[l] != mem->raw_ptr + (size_t)l * LOCAL_MEM_SIZE) return false;
    *view = mm_panels<float>{(float *)(mem->mem_arr[start] + qk::view_block_offset(info, es, 0, 0)),
                             info->n_stride, info->w, LOCAL_MEM_SIZE / es};
    span->first_lane = start;
    span->last_lane = last;
    return true;
}

// Columns of the widest strip of the FP32 core's vector forms: a panel of a
// multiple of it holds every strip whole.
constexpr int kStripCols = 32;

bool spans_meet(const lane_span &a, const lane_span &b) {
    return a.first_lane <= b.last_lane && b.first_lane <= a.last_lane &&
           !qk::extents_apart(a.bytes, b.bytes);
}

bool lanes_enabled(const lane_span &s, uint64_t mask) {
    for (uint32_t l = s.first_lane; l <= s.last_lane; l++)
        if (!((mask >> l) & 1)) return false;
    return true;
}

// Copies the stored rows x cols array of es-byte elements transposed.
void transpose_elements(const uint8_t *src, uint8_t *dst, uint64_t rows, uint64_t cols, int es) {
    for (uint64_t r = 0; r < rows; r++)
        for (uint64_t c = 0; c < cols; c++)
            memcpy(dst + (c * rows + r) * es, src + (r * cols + c) * es, (size_t)es);
}

}  // namespace

void atomic_mm(int node_idx, const uint32_t *cmd) {
    mm_command c;
    read_command(cmd, &c);
    check_command(&c);
    check_sizes(&c);
    if (c.M == 0 || c.N == 0) return;  // no element of Y to write

    MM_PARAM *p = &c.p;
    p->M = (int32_t)c.M;
    p->K = (int32_t)c.K;
    p->N = (int32_t)c.N;
    local_mem *mem = get_local_mem(node_idx);
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm");
    const int lr_es = view_bytesize(p->LR_prec);
    const bool wrq = p->sub_type != MM_NORMAL;
    tensor_info info;

    // L: the stored matrix, or the constant's low bytes.
    mm_left L;
    if (p->is_L_const) {
        void *l = bufs.get(1, 4, true);
        memcpy(l, &p->L_addr, (size_t)lr_es);
        L = mm_left{l, 0, 0};
    } else {
        void *l = bufs.get(c.stored_rows * c.Ks, (uint64_t)lr_es);
        gather_matrix(mem, l, c.stored_rows, c.Ks, p->L_tensor_W, p->L_addr, p->LR_prec, &info);
        if (!p->is_L_trans) {
            L = mm_left{l, (int64_t)c.K, 1};
        } else if (!wrq || lr_es == 1) {
            L = mm_left{l, 1, (int64_t)c.M};
        } else {
            // The quantised forms read bytes at the logical element index of
            // the transposed array.
            void *t = bufs.get(c.stored_rows * c.Ks, (uint64_t)lr_es);
            transpose_elements((const uint8_t *)l, (uint8_t *)t, c.stored_rows, c.Ks, lr_es);
            L = mm_left{t, (int64_t)c.K, 1};
        }
    }

    // R: K x N with R_tensor_W columns per lane, in the precision of L. The
    // FP32 products read R and write Y where they lie in the lanes when every
    // strip of columns stays in one lane (no copy to gather or scatter), Y
    // only on lanes the mask enables and apart from R; a data dump takes the
    // gather, which writes it.
    const bool fp32_products = !wrq && p->LR_prec == FP32;
    const bool panels = fp32_products && p->R_tensor_W % kStripCols == 0;
    mm_panels<float> r_lanes{}, y_lanes{};
    lane_span r_span{}, y_span{};
    bool r_direct = false;
    void *R = nullptr;
    if (panels && !qk::bdc_data_dump_enabled()) {
        matrix_tensor_info_generate((uint32_t)c.K, (uint32_t)c.N, (uint32_t)p->R_tensor_W,
                                    p->R_addr, p->LR_prec, &info);
        r_direct = lane_panels(mem, &info, &r_lanes, &r_span);
    }
    if (!r_direct) {
        R = bufs.get(c.K * c.N, (uint64_t)lr_es);
        gather_matrix(mem, R, c.K, c.N, p->R_tensor_W, p->R_addr, p->LR_prec, &info);
    }

    // Bias (or shift) vector: one row of N.
    void *bias = nullptr;
    if (p->has_bias && !p->is_bias_const) {
        bias = bufs.get(c.N, (uint64_t)view_bytesize(p->bias_prec));
        gather_matrix(mem, bias, 1, c.N, p->R_tensor_W, p->bias_addr, p->bias_prec, &info);
    }

    tensor_info y_info;
    matrix_tensor_info_generate((uint32_t)c.M, (uint32_t)c.N, (uint32_t)p->R_tensor_W,
                                p->Y_addr, p->Y_prec, &y_info);
    const bool y_direct = panels && lane_panels(mem, &y_info, &y_lanes, &y_span) &&
                          lanes_enabled(y_span, c.lane_mask) &&
                          !(r_direct && spans_meet(r_span, y_span));
    // Every path but FP32 products leaves elements of Y as the zeroing made them.
    void *Y = y_direct ? nullptr
                       : bufs.get(c.M * c.N, (uint64_t)view_bytesize(p->Y_prec), !fp32_products);

    if (fp32_products) {
        const float *prev = nullptr;
        if (p->add_result) {
            float *prev_buf = (float *)bufs.get(c.M * c.N, 4);
            gather_data_from_lmem(mem, &y_info, prev_buf, false);
            prev = prev_buf;
        }
        const mm_panels<const float> r_view =
            r_direct ? mm_panels<const float>{r_lanes.data, r_lanes.row_step, r_lanes.panel,
                                              r_lanes.panel_step}
                     : mm_dense((const float *)R, (int64_t)c.N);
        atomic_mm_core_fp32_panels(p, L, r_view, (const float *)bias,
                                   y_direct ? y_lanes : mm_dense((float *)Y, (int64_t)c.N), prev);
        if (!y_direct) scatter_matrix(mem, &y_info, Y, c.lane_mask);
        return;
    }
    if (!wrq) {
        const void *prev = nullptr;
        const bool computed = p->LR_prec == FP32 || p->LR_prec == INT8 || p->LR_prec == INT16;
        if (p->add_result && computed) {
            void *prev_buf = bufs.get(c.M * c.N, (uint64_t)view_bytesize(p->Y_prec));
            gather_data_from_lmem(mem, &y_info, prev_buf, false);
            prev = prev_buf;
        }
        atomic_mm_normal(p, L, R, bias, Y, prev, nullptr);
    } else {
        // Initial accumulators: zero, or the previous result read as 16-bit
        // values, extended by the result's signedness, shifted and saturated.
        int32_t *init = (int32_t *)bufs.get(c.M * c.N, 4, true);
        if (p->add_result) {
            tensor_info prev_info;
            matrix_tensor_info_generate((uint32_t)c.M, (uint32_t)c.N, (uint32_t)p->R_tensor_W,
                                        p->Y_addr, INT16, &prev_info);
            uint16_t *prev = (uint16_t *)bufs.get(c.M * c.N, 2);
            gather_data_from_lmem(mem, &prev_info, prev, false);
            const int ls = (int)(p->lshift & 63);
            for (uint64_t e = 0; e < c.M * c.N; e++) {
                const int64_t v = c.result_signed ? (int64_t)(int16_t)prev[e] : (int64_t)prev[e];
                const int64_t s = (int64_t)((uint64_t)v << ls);
                init[e] = (int32_t)std::clamp<int64_t>(s, INT32_MIN, INT32_MAX);
            }
        }
        const bool signed_result = p->sub_type == MM_WRQ && c.result_signed;
        atomic_mm_wrq(p, L, (const uint8_t *)R, (const uint16_t *)bias, Y, init, signed_result,
                      nullptr);
    }

    scatter_matrix(mem, &y_info, Y, c.lane_mask);
}
