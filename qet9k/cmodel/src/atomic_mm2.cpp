// The second matrix multiply of the tensor engine (bd_func 2, sub-types 4 to
// 6): command record, refusals, row-per-lane views, the INT8 path with its
// zero point and the FP16/BF16 path with the engine's block adder.
//
// The float path keeps the engine's order per output element (products in k
// order, one float_addtree per block of 32, y = s + y); the INT8 sums wrap
// modulo 2^32, where any order gives the same bits. R is widened, and the
// zero point subtracted, once per command.
#include "atomic_mm2.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "atomic_mm.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "float_block_sum.h"
#include "int_block_dot.h"
#include "int_block_dot8.h"
#include "mm_fields.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_mm2";

namespace qk::model {

namespace {

constexpr int kBlock = kBlockSumMax;  // products per float_addtree

typedef uint32_t u32x8 __attribute__((vector_size(32)));
typedef uint16_t u16x16 __attribute__((vector_size(32)));

inline int32_t byte_value(uint8_t b, bool is_signed) {
    return is_signed ? (int32_t)(int8_t)b : (int32_t)b;
}

// A 16-bit operand widened to FP32 bits: FP16 exactly (every NaN
// 0xffc00000), anything else as BF16.
inline uint32_t widen16(uint16_t h, bool fp16) {
    return fp16 ? f16_widen(h) : (uint32_t)h << 16;
}

// The leading multiple of 16 of n BF16 values widened; returns how many.
__attribute__((target("avx512f,avx512bw"))) int64_t bf16_widen_v16(const uint16_t *src,
                                                                   float *out, int64_t n) {
    int64_t e = 0;
    for (; e + 16 <= n; e += 16) {
        u16x16 h;
        memcpy(&h, src + e, sizeof(h));
        const u32x16 w = __builtin_convertvector(h, u32x16) << 16;
        memcpy(out + e, &w, sizeof(w));
    }
    return e;
}

// The stored rows x cols 16-bit matrix widened, transposed when transpose is
// set, into out (cols x rows then).
void widen_matrix(const uint16_t *src, int64_t rows, int64_t cols, bool fp16, bool transpose,
                  float *out) {
    if (fp16 && !transpose) return f16_widen_array(src, out, rows * cols);
    if (!transpose) return mm2_bf16_widen_array(src, out, rows * cols);
    for (int64_t r = 0; r < rows; r++)
        for (int64_t c = 0; c < cols; c++) {
            const float v = bits_f32(widen16(src[r * cols + c], fp16));
            if (transpose)
                out[c * rows + r] = v;
            else
                out[r * cols + c] = v;
        }
}

}  // namespace

void mm2_bf16_widen_array(const uint16_t *src, float *out, int64_t n) {
    static const bool wide = __builtin_cpu_supports("avx512bw");
    for (int64_t e = wide ? bf16_widen_v16(src, out, n) : 0; e < n; e++)
        out[e] = bits_f32((uint32_t)src[e] << 16);
}

uint16_t mm2_bf16_narrow(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xff;
    if (e == 0xff) return (x & 0x7fffff) ? 0x7fff : (uint16_t)(x >> 16);
    if (e == 0) return (uint16_t)((x >> 16) & 0x8000);
    return (uint16_t)((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

namespace {

// The dot product of two word arrays modulo 2^32: plainly, and eight lanes
// at a time (the same sum, whatever the order).
uint32_t dot_u32(const uint32_t *a, const uint32_t *b, int64_t n) {
    uint32_t sum = 0;
    for (int64_t k = 0; k < n; k++) sum += a[k] * b[k];
    return sum;
}

__attribute__((target("avx2"))) uint32_t dot_u32_avx2(const uint32_t *a, const uint32_t *b,
                                                      int64_t n) {
    u32x8 acc = {};
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        u32x8 x, y;
        memcpy(&x, a + k, sizeof(x));
        memcpy(&y, b + k, sizeof(y));
        acc += x * y;
    }
    uint32_t sum = 0;
    for (int i = 0; i < 8; i++) sum += acc[i];
    return sum + dot_u32(a + k, b + k, n - k);
}

}  // namespace

void atomic_mm2_core(const MM2_PARAM *param, const uint8_t *L, const int32_t *Rw, int32_t *Y) {
    const int64_t M = param->M, K = param->K, N = param->N;
    const bool L_sign = param->L_sign != 0;
    const bool L_const = param->is_L_const != 0;
    const int32_t L_c = byte_value((uint8_t)param->L_addr, L_sign);
    uint32_t *y = (uint32_t *)Y;
    if (param->sub_type != MM_TT) {
        // Y[m][n] += L[m][k] x R'(k, n); Rw is K x N. Columns go in blocks
        // whose rows of R' stay in cache across all rows of L (each sum keeps
        // its order in k).
        // Sums wrap modulo 2^32, so four rows of R' are taken at once.
        const int64_t nb = std::max<int64_t>(64, (int64_t)(128 << 10) / std::max<int64_t>(K, 1));
        const uint32_t *R = (const uint32_t *)Rw;
        auto l_at = [&](int64_t m, int64_t k) {
            return (uint32_t)(L_const ? L_c : byte_value(L[m * K + k], L_sign));
        };
        for (int64_t n0 = 0; n0 < N; n0 += nb) {
            const int64_t n1 = std::min(N, n0 + nb);
            for (int64_t m = 0; m < M; m++) {
                uint32_t *row = y + m * N;
                int64_t k = 0;
                for (; k + 4 <= K; k += 4) {
                    const uint32_t l0 = l_at(m, k), l1 = l_at(m, k + 1), l2 = l_at(m, k + 2),
                                   l3 = l_at(m, k + 3);
                    const uint32_t *r0 = R + k * N, *r1 = r0 + N, *r2 = r1 + N, *r3 = r2 + N;
                    int64_t n = n0;
                    for (; n + 8 <= n1; n += 8) {
                        u32x8 a, b0, b1, b2, b3;
                        memcpy(&a, row + n, sizeof(a));
                        memcpy(&b0, r0 + n, sizeof(a));
                        memcpy(&b1, r1 + n, sizeof(a));
                        memcpy(&b2, r2 + n, sizeof(a));
                        memcpy(&b3, r3 + n, sizeof(a));
                        a += b0 * l0 + b1 * l1 + b2 * l2 + b3 * l3;
                        memcpy(row + n, &a, sizeof(a));
                    }
                    for (; n < n1; n++) row[n] += l0 * r0[n] + l1 * r1[n] + l2 * r2[n] + l3 * r3[n];
                }
                for (; k < K; k++) {
                    const uint32_t l = l_at(m, k);
                    const uint32_t *r = R + k * N;
                    for (int64_t n = n0; n < n1; n++) row[n] += l * r[n];
                }
            }
        }
        return;
    }
    // Stored result Y_s[n][m] += R'_s[n][k] x L_s[k][m]; Rw is N x K, L_s K x M.
    // The sums wrap modulo 2^32, so their order is free: each output is one
    // dot product of a row of R' and a column of L, the columns taken
    // widened into rows first (a constant L multiplies the row's sum).
    const uint32_t *R = (const uint32_t *)Rw;
    if (L_const) {
        for (int64_t n = 0; n < N; n++) {
            uint32_t sum = 0;
            for (int64_t k = 0; k < K; k++) sum += R[n * K + k];
            const uint32_t p = sum * (uint32_t)L_c;
            for (int64_t m = 0; m < M; m++) y[n * M + m] += p;
        }
        return;
    }
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    uint32_t *Lt = (uint32_t *)bufs.get((uint64_t)M * K, 4);
    for (int64_t k = 0; k < K; k++)
        for (int64_t m = 0; m < M; m++) Lt[m * K + k] = (uint32_t)byte_value(L[k * M + m], L_sign);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    for (int64_t n = 0; n < N; n++) {
        const uint32_t *r = R + n * K;
        for (int64_t m = 0; m < M; m++)
            y[n * M + m] += avx2 ? dot_u32_avx2(r, Lt + m * K, K) : dot_u32(r, Lt + m * K, K);
    }
}

void atomic_mm2_int8(const MM2_PARAM *param, const uint8_t *L, const uint8_t *R, int32_t *Y,
                     const uint8_t *zp, int zp_channels, int zp_width) {
    const int64_t K = param->K, N = param->N;
    const bool R_sign = param->R_sign != 0;
    const bool R_const = param->is_R_const != 0;
    const int32_t R_c = byte_value((uint8_t)param->R_addr, R_sign);
    const int32_t zp_c = byte_value((uint8_t)param->zp_addr, R_sign);
    auto r_at = [&](int64_t stored_row, int64_t stored_col, int64_t cols) {
        return R_const ? R_c : byte_value(R[stored_row * cols + stored_col], R_sign);
    };

    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    int32_t *Rw = (int32_t *)bufs.get((uint64_t)K * N, 4);
    switch (param->sub_type) {
    case MM_NN:  // stored K x N; row k takes the copy in lane k % 64
        for (int64_t k = 0; k < K; k++)
            for (int64_t n = 0; n < N; n++) {
                const int32_t z =
                    zp ? byte_value(zp[(k % zp_channels) * zp_width + n], R_sign) : zp_c;
                Rw[k * N + n] = r_at(k, n, N) - z;
            }
        break;
    case MM_NT:  // stored N x K; stored row n takes the copy in lane n % 64
        for (int64_t n = 0; n < N; n++) {
            const int32_t z =
                zp ? byte_value(zp[(n % zp_channels) * zp_width + n], R_sign) : zp_c;
            for (int64_t k = 0; k < K; k++) Rw[k * N + n] = r_at(n, k, K) - z;
        }
        break;
    default:  // TT: stored N x K; column n's zero point is the one in lane n
        for (int64_t n = 0; n < N; n++) {
            const int32_t z = zp ? byte_value(zp[n], R_sign) : zp_c;
            for (int64_t k = 0; k < K; k++) Rw[n * K + k] = r_at(n, k, K) - z;
        }
        break;
    }
    atomic_mm2_core(param, L, Rw, Y);
}

namespace {

// ---------------------------------------------------------------------------
// The float path, one vector of outputs at a time: each lane is one output,
// and the engine's block adder runs across the lanes (float_block_sum.h).

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));

constexpr int kRowsV8 = 4;  // rows of X that pass a panel together in the 8-lane form

// One output, in the engine's order, through float_addtree. Kept out of
// line, so that every form that falls back on it passes on the same NaN
// where two meet.
[[gnu::noinline]] void fp32_one(const mm2_fp32_job &j, int64_t a, int64_t b) {
    const float *x = j.X + a * j.x_step;
    float y = j.prev ? bits_f32(j.prev[a * j.B + b]) : 0.0f;
    fp32 p[kBlock];
    for (int64_t k0 = 0; k0 < j.K; k0 += kBlock) {
        const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
        for (int c = 0; c < cnt; c++) {
            const int64_t at = (k0 + c) * j.z_step + b;
            p[c].fval = x[k0 + c] * (j.Z ? j.Z[at] : bits_f32((uint32_t)j.z_bf16[at] << 16));
        }
        y = float_addtree(p, cnt).fval + y;
    }
    j.out[a * j.B + b] = y;
}

// Products x[r][k] x z (the vector at zp) into prod[r][c] for r < R, their
// magnitudes folded into mx[r].
template <typename V, typename VI, typename VU, int R>
[[gnu::always_inline]] inline void fp32_products(const float *const *x, const float *zp,
                                                 int64_t k, VU (*prod)[kBlock], int c, VI *mx) {
    V z;
    memcpy(&z, zp, sizeof(V));
    for (int r = 0; r < R; r++) {
        const V p = x[r][k] * z;
        memcpy(&prod[r][c], &p, sizeof(V));
        block_max_fold(&mx[r], &prod[r][c]);
    }
}

// Outputs (a + r, b0 .. b0 + lanes - 1) for r < R; zp is Z's panel of
// those columns: K rows of lanes elements, row step zp_step (0 for a
// constant Z). The R rows pass the panel together, block by block, so that
// each vector of Z serves R products and the R rows' chains overlap; every
// output keeps its own order of blocks.
template <typename V, typename VI, typename VU, int R>
[[gnu::always_inline]] inline void fp32_lanes(const mm2_fp32_job &j, const float *zp,
                                              int64_t zp_step, int64_t a, int64_t b0) {
    constexpr int kLanes = (int)(sizeof(V) / sizeof(float));
    const float *x[R];
    V y[R];
    for (int r = 0; r < R; r++) {
        x[r] = j.X + (a + r) * j.x_step;
        y[r] = V{};
        if (j.prev) memcpy(&y[r], j.prev + (a + r) * j.B + b0, sizeof(V));
    }
    VU prod[R][kBlock];
    for (int64_t k0 = 0; k0 < j.K; k0 += kBlock) {
        const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
        // The products and their largest magnitudes (block_sum's maximum,
        // gathered as they are formed): one chain per row, or two for one
        // row (even and odd c).
        VI even[R], odd[R];
        for (int r = 0; r < R; r++) even[r] = odd[r] = VI{};
        int c = 0;
        for (; c + 2 <= cnt; c += 2) {
            fp32_products<V, VI, VU, R>(x, zp + (k0 + c) * zp_step, k0 + c, prod, c, even);
            fp32_products<V, VI, VU, R>(x, zp + (k0 + c + 1) * zp_step, k0 + c + 1, prod, c + 1,
                                        R > 1 ? even : odd);
        }
        if (c < cnt) fp32_products<V, VI, VU, R>(x, zp + (k0 + c) * zp_step, k0 + c, prod, c, even);
        for (int r = 0; r < R; r++) {
            block_max_fold(&even[r], (const VU *)&odd[r]);
            V s;
            block_sum_from_max<V, VI, VU>(prod[r], cnt, &even[r], &s);
            y[r] = s + y[r];
        }
    }
    for (int r = 0; r < R; r++) {
        memcpy(j.out + (a + r) * j.B + b0, &y[r], sizeof(V));
        // Which NaN an addition passes on depends on its operand order,
        // which the vector code does not fix: NaN results take the element
        // loop's.
        bool nan = false;
        for (int l = 0; l < kLanes; l++) nan |= y[r][l] != y[r][l];
        if (nan)
            for (int l = 0; l < kLanes; l++)
                if (y[r][l] != y[r][l]) fp32_one(j, a + r, b0 + l);
    }
}

// R: the rows of X that pass each panel together (the rows left over go
// one at a time).
template <typename V, typename VI, typename VU, int R>
[[gnu::always_inline]] inline void fp32_all(const mm2_fp32_job &j) {
    constexpr int kLanes = (int)(sizeof(V) / sizeof(float));
    // Each panel of kLanes columns of Z is copied to K contiguous rows, so
    // that it stays in cache while every row of X passes it.
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    float *panel = j.z_step ? (float *)bufs.get((uint64_t)j.K * kLanes, 4) : nullptr;
    int64_t b = 0;
    for (; b + kLanes <= j.B; b += kLanes) {
        if (panel)
            for (int64_t k = 0; k < j.K; k++)
                memcpy(panel + k * kLanes, j.Z + k * j.z_step + b, sizeof(V));
        const float *zp = panel ? panel : j.Z + b;
        const int64_t zp_step = panel ? kLanes : 0;
        int64_t a = 0;
        for (; a + R <= j.A; a += R) fp32_lanes<V, VI, VU, R>(j, zp, zp_step, a, b);
        for (; a < j.A; a++) fp32_lanes<V, VI, VU, 1>(j, zp, zp_step, a, b);
    }
    for (; b < j.B; b++)
        for (int64_t a = 0; a < j.A; a++) fp32_one(j, a, b);
}

void fp32_all_plain(const mm2_fp32_job &j) {
    for (int64_t a = 0; a < j.A; a++)
        for (int64_t b = 0; b < j.B; b++) fp32_one(j, a, b);
}
void fp32_all_v4(const mm2_fp32_job &j) { fp32_all<v4f, v4i, v4u, 1>(j); }
__attribute__((target("avx2"))) void fp32_all_v8(const mm2_fp32_job &j) {
    fp32_all<v8f, v8i, v8u, kRowsV8>(j);
}
// The 16-lane form: the same panels, taken block by block for every row
// (each output keeps its order of blocks), two rows of X at a time. Exact
// blocks (float_block_sum.h) go through the double-precision form, the
// others through the adder that forms its own products (block_dot16).
struct v16_panel {
    const float *z;          // K rows of 16 (or one row, step 0)
    int64_t z_step;
    const double *zd;        // K rows of 16, in double precision
    const __mmask16 *zs;     // per block: lanes with an infinite or NaN element
    const exact_span *zspan; // per block: the lanes' bounds
    const double *xd;        // X in double precision
    const exact_span *xspan; // per row of X and block: its bounds
    int64_t blocks;
    float *y;                // the running outputs of row a at y + a x y_step
    int64_t y_step;
};

template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline bool fp32_exact_rows(
    const mm2_fp32_job &j, const v16_panel &pn, int64_t a, int64_t blk) {
    bool exact = true;
    for (int r = 0; r < R; r++)
        exact = exact && exact_block(pn.xspan[(j.x_step ? a + r : 0) * pn.blocks + blk],
                                     pn.zspan[blk]);
    return exact;
}

// Block blk of the rows rows[0 .. R - 1] through the adder that forms its
// own products, added to their outputs.
template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void fp32_aligned_rows_v16(
    const mm2_fp32_job &j, const v16_panel &pn, const int64_t *rows, int64_t blk,
    __m512 *prod) {
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
    __m512 s[R];
    const float *w[R];
    __mmask16 special[R];
    for (int r = 0; r < R; r++) {
        w[r] = j.X + rows[r] * j.x_step + k0;
        special[r] = special_any(w[r], cnt) ? (__mmask16)0xffff : pn.zs[blk];
    }
    block_dot16<R>(w, pn.z + k0 * pn.z_step, pn.z_step, cnt, prod, special, s);
    for (int r = 0; r < R; r++) {
        float *y = pn.y + rows[r] * pn.y_step;
        _mm512_storeu_ps(y, _mm512_add_ps(s[r], _mm512_loadu_ps(y)));
    }
}

template <int R>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void fp32_block_v16(
    const mm2_fp32_job &j, const v16_panel &pn, int64_t a, int64_t blk, bool exact,
    __m512 *prod) {
    if (!exact) {
        int64_t rows[R];
        for (int r = 0; r < R; r++) rows[r] = a + r;
        return fp32_aligned_rows_v16<R>(j, pn, rows, blk, prod);
    }
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
    __m512 s[R];
    const double *xd[R];
    for (int r = 0; r < R; r++) xd[r] = pn.xd + (j.x_step ? a + r : 0) * j.K + k0;
    exact_dot16<R>(xd, pn.zd + k0 * 16, cnt, s);
    for (int r = 0; r < R; r++) {
        float *y = pn.y + (a + r) * pn.y_step;
        _mm512_storeu_ps(y, _mm512_add_ps(s[r], _mm512_loadu_ps(y)));
    }
}

// The outputs of the 16 columns from b start at the previous result or +0,
// in the panel's running outputs.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void v16_panel_start(
    const mm2_fp32_job &j, const v16_panel &pn, int64_t b) {
    for (int64_t a = 0; a < j.A; a++)
        _mm512_storeu_ps(pn.y + a * pn.y_step,
                         j.prev ? _mm512_castsi512_ps(_mm512_loadu_si512(j.prev + a * j.B + b))
                                : _mm512_setzero_ps());
}

// The running outputs go to the 16 columns from b (when they are kept
// apart); NaN results take the element loop's, as in the narrower forms.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512))) inline void v16_panel_finish(
    const mm2_fp32_job &j, const v16_panel &pn, int64_t b) {
    for (int64_t a = 0; a < j.A; a++) {
        const __m512 y = _mm512_loadu_ps(pn.y + a * pn.y_step);
        if (pn.y != j.out + b) _mm512_storeu_ps(j.out + a * j.B + b, y);
        const __mmask16 nan = _mm512_cmp_ps_mask(y, y, _CMP_UNORD_Q);
        for (int l = 0; l < 16; l++)
            if ((nan >> l) & 1) fp32_one(j, a, b + l);
    }
}

__attribute__((target(QK_MM_AVX512))) void fp32_all_v16(const mm2_fp32_job &j) {
    constexpr int kLanes = 16;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    const int64_t blocks = (j.K + kBlock - 1) / kBlock;
    const int64_t x_rows = j.x_step ? j.A : 1;
    // X in double precision and its bounds per row and block.
    double *xd = (double *)bufs.get((uint64_t)(x_rows * j.K), 8);
    exact_span *xspan = (exact_span *)bufs.get((uint64_t)(x_rows * blocks), sizeof(exact_span));
    for (int64_t a = 0; a < x_rows; a++)
        for (int64_t blk = 0; blk < blocks; blk++) {
            __m512i h = _mm512_set1_epi32(kSpanNone), l = _mm512_set1_epi32(-kSpanNone);
            for (int64_t k = blk * kBlock; k < std::min(j.K, (blk + 1) * kBlock); k += 16) {
                const float *src = j.X + a * j.x_step + k;
                const int n = (int)std::min<int64_t>(16, j.K - k);
                exact_span_add16(src, n, &h, &l);
                if (n == 16)
                    widen16_pd(src, xd + a * j.K + k);
                else
                    for (int i = 0; i < n; i++) xd[a * j.K + k + i] = src[i];
            }
            xspan[a * blocks + blk] = exact_span_of16(h, l, false);
        }
    const int64_t z_rows = j.z_step ? j.K : 1;
    float *panel = j.z_step ? (float *)bufs.get((uint64_t)j.K * kLanes, 4) : nullptr;
    double *zd = (double *)bufs.get((uint64_t)j.K * kLanes, 8);
    __mmask16 *zs = (__mmask16 *)bufs.get((uint64_t)blocks, sizeof(__mmask16));
    exact_span *zspan = (exact_span *)bufs.get((uint64_t)blocks, sizeof(exact_span));
    __m512 prod[4 * kBlock];
    int64_t b = 0;
    for (; b + kLanes <= j.B; b += kLanes) {
        for (int64_t blk = 0; blk < blocks; blk++) {
            __mmask16 m = 0;
            __m512i h = _mm512_set1_epi32(kSpanNone), l = _mm512_set1_epi32(-kSpanNone);
            for (int64_t k = blk * kBlock; k < std::min(j.K, (blk + 1) * kBlock); k++) {
                const float *src = j.Z + (k < z_rows ? k : 0) * j.z_step + b;
                m |= exact_span_add16(src, 16, &h, &l);
                if (panel) _mm512_storeu_ps(panel + k * kLanes, _mm512_loadu_ps(src));
                widen16_pd(src, zd + k * kLanes);
            }
            zs[blk] = m;
            zspan[blk] = exact_span_of16(h, l, true);
        }
        const v16_panel pn = {panel ? panel : j.Z + b, panel ? kLanes : 0, zd, zs, zspan,
                              xd, xspan, blocks, j.out + b, j.B};
        v16_panel_start(j, pn, b);
        // Four rows at a time when their blocks are all exact or all not,
        // else two.
        for (int64_t blk = 0; blk < blocks; blk++) {
            int64_t a = 0;
            for (; a + 4 <= j.A; a += 4) {
                const bool lo = fp32_exact_rows<2>(j, pn, a, blk),
                           hi = fp32_exact_rows<2>(j, pn, a + 2, blk);
                if (lo == hi) {
                    fp32_block_v16<4>(j, pn, a, blk, lo, prod);
                    continue;
                }
                fp32_block_v16<2>(j, pn, a, blk, lo, prod);
                fp32_block_v16<2>(j, pn, a + 2, blk, hi, prod);
            }
            for (; a + 2 <= j.A; a += 2)
                fp32_block_v16<2>(j, pn, a, blk, fp32_exact_rows<2>(j, pn, a, blk), prod);
            for (; a < j.A; a++)
                fp32_block_v16<1>(j, pn, a, blk, fp32_exact_rows<1>(j, pn, a, blk), prod);
        }
        v16_panel_finish(j, pn, b);
    }
    for (; b < j.B; b++)
        for (int64_t a = 0; a < j.A; a++) fp32_one(j, a, b);
}

// The 16-lane form with 16-bit multiply-adds: blocks that lose nothing to
// the adder's alignment take the integer form (int_block_dot.h), the others
// the adder that forms its own products. Per column panel, every block keeps
// Z as integer pairs and exponent pairs with its lanes' bounds; X likewise
// per row and block, once per command.
struct int_panel {
    const uint32_t *xi, *xa;  // X: per block, rows x 16 pairs: values, magnitudes
    const int_bounds *xb;     // per row of X and block
    const uint32_t *zi, *za;  // Z likewise: per block, 16 pairs x 16 lanes
    const __m512i_u *zlo;     // per block: each lane's lo
    const int_bounds *zall;   // per block, over the lanes
    const float *xf;          // X per block, rows x 32 values
    int64_t x_rows;           // rows of X
    const int32_t *xc;        // X's bounds per block: hi, lo, w, fit, each rows entries
    int64_t rows;             // A rounded up to a multiple of 16
    const uint32_t *xw;       // X per block, rows x 32 words |x| + 2^16 (int_cut_sum16)
    const int8_t *xsg;        // per block and row of X: 1 all >= 0, -1 all <= 0, 0 both signs
    int32_t *zv;              // Z per block: 32 rows of 16 lanes as integers (int_zv_fill)
    __m512i_u *zneg;          // per block: each lane's count of negative values
    const int32_t *xsc;       // xsg per block as rows entries, as xc
};

// A block sum added to row a's running outputs.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_block_add(
    const v16_panel &pn, int64_t a, __m512 s) {
    float *y = pn.y + a * pn.y_step;
    _mm512_storeu_ps(y, _mm512_add_ps(s, _mm512_loadu_ps(y)));
}

// The n rows listed from rows on, as a group of R (the last one repeated
// into the spare places): the lo of each row's bounds in block blk of X
// (blocks per row) and the row's integer pairs of that block.
template <int R>
[[gnu::always_inline]] inline void int_group_rows(const mm2_fp32_job &j, const int_panel &ip,
                                                  int64_t blocks, int64_t blk,
                                                  const int64_t *rows, int n, int32_t *x_lo,
                                                  const uint32_t **xi, const uint32_t **xa) {
    for (int r = 0; r < R; r++) {
        const int64_t row = j.x_step ? rows[std::min(r, n - 1)] : 0;
        x_lo[r] = ip.xb[row * blocks + blk].lo;
        const int64_t xat = (blk * ip.x_rows + row) * (kBlock / 2);
        xi[r] = ip.xi + xat;
        xa[r] = ip.xa + xat;
    }
}

// Row a (r in its group) onto its list: fail when the integer form cannot
// take it, uncut when it shifts nothing out, cut (by r) otherwise. Without a
// branch on its data (whether a row shifts anything out follows no pattern):
// its number is written at the end of every list, where there is room as it
// is in none yet, and only its own list's count moves.
[[gnu::always_inline]] inline void int_row_to_list(int64_t a, int r, bool ok, bool shifts,
                                                   int64_t *fail, int64_t *nfail, int64_t *uncut,
                                                   int64_t *nuncut, int *cut, int &ncut) {
    fail[*nfail] = a;
    *nfail += !ok;
    uncut[*nuncut] = a;
    *nuncut += ok && !shifts;
    cut[ncut] = r;
    ncut += ok && shifts;
}

// Block blk of the n rows listed in rows against one panel through the
// integer form, eight at a time. With kHigh the rows need their largest
// products to tell whether anything is shifted out: a row where something
// is takes the truncated sums for every lane (a lane that shifts by 0 gets
// the exact sum from them too), a row where nothing is joins uncut
// (nuncut entries) for the plain sums, and a row that cannot take the
// integer form after all joins fail (nfail entries).
template <bool kHigh>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_group_v16(
    const mm2_fp32_job &j, const v16_panel &pn, const int_panel &ip, int64_t blk,
    const int64_t *rows, int64_t n_rows, int64_t *fail, int64_t *nfail, int64_t *uncut,
    int64_t *nuncut) {
    constexpr int R = 8;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    const __m512i z_lo = ip.zlo[blk];
    const int64_t zat = blk * (kBlock / 2) * 16;
    const uint32_t *zi = ip.zi + zat, *za = ip.za + zat;
    for (int64_t g = 0; g < n_rows; g += R) {
        const int n = (int)std::min<int64_t>(R, n_rows - g);
        int32_t x_lo[R];
        const uint32_t *xi[R], *xa[R];
        int_group_rows<R>(j, ip, pn.blocks, blk, rows + g, n, x_lo, xi, xa);
        __m512i acc[R], hmax[R];
        int_dot16<R, kHigh, !kHigh>(xi, xa, zi, za, pairs, acc, hmax);
        if (!kHigh) {
            for (int r = 0; r < n; r++)
                int_block_add(pn, rows[g + r],
                              int_block_finish(x_lo[r], z_lo, acc[r], _mm512_setzero_si512()));
            continue;
        }
        // The rows that shift something out are kept here and taken next.
        int cut[R];
        __m512i sh[R];
        int ncut = 0;
        for (int r = 0; r < n; r++) {
            const bool ok = int_block_shift(x_lo[r], z_lo, hmax[r], &sh[r]);
            const bool shifts = _mm512_test_epi32_mask(sh[r], sh[r]) != 0;
            int_row_to_list(rows[g + r], r, ok, shifts, fail, nfail, uncut, nuncut, cut, ncut);
        }
        for (int i = 0; i < ncut; i++) {
            const int r = cut[i];
            const int64_t a = rows[g + r];
            const __m512i t = int_trunc16(ip.xf + (blk * ip.x_rows + (j.x_step ? a : 0)) * kBlock,
                                          pn.z + k0 * pn.z_step, pn.z_step, cnt, x_lo[r], z_lo,
                                          sh[r]);
            int_block_add(pn, a, int_block_finish(x_lo[r], z_lo, t, sh[r]));
        }
    }
}

// The rows' lists for block blk against the bounds zb of Z: fail (the
// adder), plain (the integer form) and high (its largest products first);
// with mixed, the high rows whose values in the block have both signs go
// there instead (nmixed entries).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_rows_sort(
    const mm2_fp32_job &j, const int_panel &ip, int64_t blk, const int_bounds &zb,
    int64_t *fail, int64_t *plain, int64_t *high, int64_t &nfail, int64_t &nplain,
    int64_t &nhigh, int64_t *mixed = nullptr, int64_t *nmixed = nullptr) {
    const int32_t *xc = ip.xc + blk * 4 * ip.rows;
    int64_t unused = 0;
    for (int64_t a = 0; a < j.A; a += 16) {
        const __mmask16 valid =
            j.A - a >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << (j.A - a)) - 1);
        __mmask16 fit, side;
        int_block_bounds16(_mm512_loadu_si512(xc + a), _mm512_loadu_si512(xc + ip.rows + a),
                           _mm512_loadu_si512(xc + 2 * ip.rows + a),
                           _mm512_loadu_si512(xc + 3 * ip.rows + a), zb, &fit, &side);
        const __m512i sign = _mm512_loadu_si512(ip.xsc + blk * ip.rows + a);
        const __mmask16 both = mixed ? _mm512_testn_epi32_mask(sign, sign) : (__mmask16)0;
        // The rows' numbers go to their lists, eight at a time.
        const __mmask16 to[4] = {(__mmask16)(valid & ~fit), (__mmask16)(valid & fit & side),
                                 (__mmask16)(valid & fit & ~side & ~both),
                                 (__mmask16)(valid & fit & ~side & both)};
        int64_t *list[4] = {fail, plain, high, mixed ? mixed : high};
        int64_t *count[4] = {&nfail, &nplain, &nhigh, mixed ? nmixed : &unused};
        for (int h = 0; h < 2; h++) {
            const __m512i idx = _mm512_add_epi64(_mm512_set1_epi64(a + 8 * h),
                                                 _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
            for (int i = 0; i < (mixed ? 4 : 3); i++) {
                const __mmask8 m = (__mmask8)(to[i] >> (8 * h));
                _mm512_mask_compressstoreu_epi64(list[i] + *count[i], m, idx);
                *count[i] += __builtin_popcount(m);
            }
        }
    }
}

// Block blk of the n rows listed in rows against one panel through the
// adder, four at a time.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void adder_rows_v16(
    const mm2_fp32_job &j, const v16_panel &pn, const int64_t *rows, int64_t n, int64_t blk,
    __m512 *prod) {
    int64_t f = 0;
    for (; f + 4 <= n; f += 4) fp32_aligned_rows_v16<4>(j, pn, rows + f, blk, prod);
    for (; f + 2 <= n; f += 2) fp32_aligned_rows_v16<2>(j, pn, rows + f, blk, prod);
    for (; f < n; f++) fp32_aligned_rows_v16<1>(j, pn, rows + f, blk, prod);
}

// Block blk of every row against one panel: the rows whose block passes
// the test take the integer form, those that need their largest products
// first; the others (listed in fail, A entries) the adder, four at a time.
// lists holds 2 A entries.
__attribute__((target(QK_MM_AVX512_VNNI))) void int_rows_v16(const mm2_fp32_job &j,
                                                              const v16_panel &pn,
                                                              const int_panel &ip, int64_t blk,
                                                              __m512 *prod, int64_t *fail,
                                                              int64_t *lists) {
    int64_t *plain = lists, *high = lists + j.A;
    int64_t nfail = 0, nplain = 0, nhigh = 0;
    int_rows_sort(j, ip, blk, ip.zall[blk], fail, plain, high, nfail, nplain, nhigh);
    // The high rows that shift nothing out join the plain ones.
    int_group_v16<true>(j, pn, ip, blk, high, nhigh, fail, &nfail, plain, &nplain);
    int_group_v16<false>(j, pn, ip, blk, plain, nplain, fail, &nfail, nullptr, nullptr);
    adder_rows_v16(j, pn, fail, nfail, blk, prod);
}

// The largest of 16 lanes.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline int32_t lanes_max(
    __m512i v) {
    i32x16 m = (i32x16)v, o;
    o = __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    m = m > o ? m : o;
    o = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    m = m > o ? m : o;
    o = __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    m = m > o ? m : o;
    return std::max(m[0], m[1]);
}

// The rows that shift something out of a pair of panels in block blk, kept
// for their aligned sums by their places in the list of high rows (the rows
// of both signs after A places): per place the high halves of the row's
// largest products in each panel as int_dot16x2 gives them (below 2^14, as
// 16-bit lanes), the row's number and its lo; and four lists of places:
// rows of one sign by the panels that shift (both, the first only, the
// second only), and rows of both signs. The places hold 2 A + 8, each list
// A.
struct cut_lists16 {
    __m256i_u *hmax;  // two per place
    int32_t *a, *x_lo;
    int32_t *list[4];
    int64_t n[4];
};

// A listed row's shifts of panel h (lanes' lo z_lo).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline __m512i cut_shifts(
    const cut_lists16 &cut, int32_t place, int h, __m512i z_lo) {
    const __m512i hmax = _mm512_maskz_cvtepu16_epi32(
        (__mmask16)0xffff, _mm256_loadu_si256(&cut.hmax[2 * place + h]));
    __m512i sh;
    int_block_shift(cut.x_lo[place], z_lo, hmax, &sh);
    return sh;
}

// Bit i set where mask m[i] (i < 4) is not 0: the four masks side by side
// in 64 bits, a carry into the top bit of each 16 from any bit below it,
// and the four top bits gathered by one multiplication.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline uint32_t masks_any4(
    __mmask16 m0, __mmask16 m1, __mmask16 m2, __mmask16 m3) {
    const uint64_t x = _cvtmask64_u64(_mm512_kunpackd(_mm512_kunpackw(m3, m2),
                                                      _mm512_kunpackw(m1, m0)));
    const uint64_t low = 0x7fff7fff7fff7fffull;
    const uint64_t top = ((((x & low) + low) | x) >> 15) & 0x0001000100010001ull;
    return (uint32_t)((top * 0x0001000200040008ull) >> 48) & 0xf;
}

// The two panels pn[0] and pn[1] (ip likewise, the same rows of X) of
// 16 columns each at once, as int_group_v16 takes one: each row's set-up,
// broadcasts and lists serve both. With kHigh a row goes to fail when either
// panel cannot take the integer form, to uncut when neither shifts anything
// out, and otherwise to the cut list of its kind (kMixed: rows of both
// signs, whose places follow A), eight rows at a time and without a branch
// on the data (whether a row shifts anything out follows no pattern).
template <bool kHigh, bool kMixed = false>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_group_v16x2(
    const mm2_fp32_job &j, const v16_panel *pn, const int_panel *ip, int64_t blk,
    const int64_t *rows, int64_t n_rows, int64_t *fail, int64_t *nfail, int64_t *uncut,
    int64_t *nuncut, cut_lists16 *cut) {
    constexpr int R = 8;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    const __m512i z_lo[2] = {ip[0].zlo[blk], ip[1].zlo[blk]};
    const int64_t zat = blk * (kBlock / 2) * 16;
    const uint32_t *const zi[2] = {ip[0].zi + zat, ip[1].zi + zat};
    const uint32_t *const za[2] = {ip[0].za + zat, ip[1].za + zat};
    const __m512i zero = _mm512_setzero_si512();
    // No product overflows (int_block_shift) in any lane of either panel
    // when x_lo is at most ok_lo: the top bit of a product is at most 29.
    // A panel shifts something out where a lane's high halves reach 2^9.
    const int32_t ok_lo = 398 - std::max(lanes_max(z_lo[0]), lanes_max(z_lo[1]));
    const __m512i shifting = _mm512_set1_epi32(~511);
    const int64_t first = kMixed ? j.A : 0;  // the rows' first place
    for (int64_t g = 0; g < n_rows; g += R) {
        const int n = (int)std::min<int64_t>(R, n_rows - g);
        int32_t x_lo[R];
        const uint32_t *xi[R], *xa[R];
        int_group_rows<R>(j, ip[0], pn[0].blocks, blk, rows + g, n, x_lo, xi, xa);
        __m512i acc[R][2], hmax[R][2];
        int_dot16x2<R, kHigh>(xi, xa, zi, za, pairs, acc, hmax);
        if (!kHigh) {
            for (int r = 0; r < n; r++)
                for (int h = 0; h < 2; h++)
                    int_block_add(pn[h], rows[g + r],
                                  int_block_finish(x_lo[r], z_lo[h], acc[r][h], zero));
            continue;
        }
        const __mmask8 valid = (__mmask8)((1u << n) - 1);
        const __m256i lo = _mm256_loadu_si256((const __m256i *)x_lo);
        __mmask8 ok = _mm256_mask_cmple_epi32_mask(valid, lo, _mm256_set1_epi32(ok_lo));
        for (int r = 0; r < n; r++)
            if (!((ok >> r) & 1)) {
                __m512i sh;
                const bool fits = int_block_shift(x_lo[r], z_lo[0], hmax[r][0], &sh) &
                                  int_block_shift(x_lo[r], z_lo[1], hmax[r][1], &sh);
                ok |= (__mmask8)(fits << r);
            }
        __mmask16 m[2][R];
        for (int r = 0; r < R; r++)
            for (int h = 0; h < 2; h++) m[h][r] = _mm512_test_epi32_mask(hmax[r][h], shifting);
        uint32_t s[2];
        for (int h = 0; h < 2; h++)
            s[h] = masks_any4(m[h][0], m[h][1], m[h][2], m[h][3]) |
                   masks_any4(m[h][4], m[h][5], m[h][6], m[h][7]) << 4;
        const uint32_t cuts = ok & (s[0] | s[1]);
        const __mmask8 to_fail = (__mmask8)(valid & ~ok), to_uncut = (__mmask8)(ok & ~cuts);
        const __m512i row_numbers = _mm512_maskz_loadu_epi64(valid, rows + g);
        _mm512_mask_compressstoreu_epi64(fail + *nfail, to_fail, row_numbers);
        *nfail += __builtin_popcount(to_fail);
        _mm512_mask_compressstoreu_epi64(uncut + *nuncut, to_uncut, row_numbers);
        *nuncut += __builtin_popcount(to_uncut);
        // The group's places: the rows' entries, then the places onto the
        // lists of their kinds.
        const int64_t place = first + g;
        for (int r = 0; r < R; r++)
            for (int h = 0; h < 2; h++)
                _mm256_storeu_si256(&cut->hmax[2 * (place + r) + h],
                                    _mm512_maskz_cvtepi32_epi16((__mmask16)0xffff, hmax[r][h]));
        _mm256_storeu_si256((__m256i *)(cut->a + place),
                            _mm512_maskz_cvtepi64_epi32((__mmask8)0xff, row_numbers));
        _mm256_storeu_si256((__m256i *)(cut->x_lo + place), lo);
        const __m256i places = _mm256_add_epi32(_mm256_set1_epi32((int32_t)place),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const uint32_t kinds[4] = {kMixed ? 0 : cuts & s[0] & s[1], kMixed ? 0 : cuts & s[0] & ~s[1],
                                   kMixed ? 0 : cuts & ~s[0], kMixed ? cuts : 0};
        for (int i = 0; i < 4; i++) {
            if (kMixed != (i == 3)) continue;
            _mm256_mask_compressstoreu_epi32(cut->list[i] + cut->n[i], (__mmask8)kinds[i], places);
            cut->n[i] += __builtin_popcount(kinds[i]);
        }
    }
}

// The plain integer sums of panel h of the n cut rows listed (none of them
// shifts anything out of that panel), eight at a time.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_cut_plain_v16(
    const mm2_fp32_job &j, const v16_panel &pn, const int_panel &ip, int64_t blk,
    const cut_lists16 &cut, const int32_t *list, int64_t n_rows) {
    constexpr int R = 8, kPairs = kBlock / 2;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    const __m512i z_lo = ip.zlo[blk];
    const int64_t zat = blk * kPairs * 16;
    for (int64_t g = 0; g < n_rows; g += R) {
        const int n = (int)std::min<int64_t>(R, n_rows - g);
        const uint32_t *xi[R], *xa[R];
        for (int r = 0; r < R; r++) {
            const int64_t a = cut.a[list[g + std::min(r, n - 1)]];
            const int64_t xat = (blk * ip.x_rows + (j.x_step ? a : 0)) * kPairs;
            xi[r] = ip.xi + xat;
            xa[r] = ip.xa + xat;
        }
        __m512i acc[R], unused[R];
        int_dot16<R, false, true>(xi, xa, ip.zi + zat, ip.za + zat, pairs, acc, unused);
        for (int r = 0; r < n; r++) {
            const int32_t place = list[g + r];
            int_block_add(pn, cut.a[place], int_block_finish(cut.x_lo[place], z_lo, acc[r],
                                                             _mm512_setzero_si512()));
        }
    }
}

// The aligned sums of NR cut rows of one sign (places listed from list on)
// against the NP panels from pn[h0], through int_cut_sum16.
template <int NR, int NP, int h0>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_cut_group_v16(
    const mm2_fp32_job &j, const v16_panel *pn, const int_panel *ip, int64_t blk,
    const cut_lists16 &cut, const int32_t *list, const int32_t *const *zv,
    const __m512i *z_lo, const __m512i *zneg) {
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
    const int8_t *const sign_of = ip[0].xsg + blk * ip[0].x_rows;
    const uint32_t *xw[NR];
    __m512i sh[NR][NP], t[NR][NP];
    for (int r = 0; r < NR; r++) {
        const int64_t row = j.x_step ? cut.a[list[r]] : 0;
        xw[r] = ip[0].xw + (blk * ip[0].x_rows + row) * kBlock;
        for (int h = 0; h < NP; h++) sh[r][h] = cut_shifts(cut, list[r], h0 + h, z_lo[h]);
    }
    int_cut_sum16<NR, NP>(xw, zv, cnt, sh, zneg, t);
    for (int r = 0; r < NR; r++) {
        const int64_t a = cut.a[list[r]];
        const bool negative = sign_of[j.x_step ? a : 0] < 0;
        for (int h = 0; h < NP; h++) {
            const __m512i v = negative ? _mm512_sub_epi32(_mm512_setzero_si512(), t[r][h])
                                       : t[r][h];
            int_block_add(pn[h0 + h], a,
                          int_block_finish(cut.x_lo[list[r]], z_lo[h], v, sh[r][h]));
        }
    }
}

// The aligned sums of the n cut rows of one sign listed against the panels
// in kPanels (bit h: panel h shifts): as many rows at a time as share the
// loads of Z without running out of registers.
template <int kPanels>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_cut_sums_v16(
    const mm2_fp32_job &j, const v16_panel *pn, const int_panel *ip, int64_t blk,
    const cut_lists16 &cut, const int32_t *list, int64_t n_rows) {
    constexpr int NP = kPanels == 3 ? 2 : 1, h0 = kPanels == 2 ? 1 : 0;
    constexpr int R = NP == 2 ? 4 : 8;
    const int64_t k0 = blk * kBlock;
    const int32_t *zv[NP];
    __m512i z_lo[NP], zneg[NP];
    for (int h = 0; h < NP; h++) {
        zv[h] = ip[h0 + h].zv + k0 * 16;
        z_lo[h] = ip[h0 + h].zlo[blk];
        zneg[h] = ip[h0 + h].zneg[blk];
    }
    int64_t i = 0;
    for (; i + R <= n_rows; i += R)
        int_cut_group_v16<R, NP, h0>(j, pn, ip, blk, cut, list + i, zv, z_lo, zneg);
    if (i + R / 2 <= n_rows) {
        int_cut_group_v16<R / 2, NP, h0>(j, pn, ip, blk, cut, list + i, zv, z_lo, zneg);
        i += R / 2;
    }
    for (; i < n_rows; i++)
        int_cut_group_v16<1, NP, h0>(j, pn, ip, blk, cut, list + i, zv, z_lo, zneg);
}

// The cut rows with values of both signs, one at a time: where a panel
// shifts, its truncated sums from the FP32 products (both panels together
// when both do, through the exponent fields); elsewhere its plain sums.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_cut_mixed_v16x2(
    const mm2_fp32_job &j, const v16_panel *pn, const int_panel *ip, int64_t blk,
    const cut_lists16 &cut, const int32_t *list, int64_t n_rows) {
    constexpr int kPairs = kBlock / 2;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    const __m512i z_lo[2] = {ip[0].zlo[blk], ip[1].zlo[blk]};
    const int64_t zat = blk * kPairs * 16;
    const float *const zf[2] = {pn[0].z + k0 * pn[0].z_step, pn[1].z + k0 * pn[1].z_step};
    for (int64_t i = 0; i < n_rows; i++) {
        const int32_t place = list[i], x_lo = cut.x_lo[place];
        const int64_t a = cut.a[place], row = j.x_step ? a : 0;
        const float *x = ip[0].xf + (blk * ip[0].x_rows + row) * kBlock;
        const uint32_t *xi = ip[0].xi + (blk * ip[0].x_rows + row) * kPairs;
        const uint32_t *xa = ip[0].xa + (blk * ip[0].x_rows + row) * kPairs;
        bool shifts[2], by_exponent[2];
        __m512i sh[2], scale[2];
        for (int h = 0; h < 2; h++) {
            sh[h] = cut_shifts(cut, place, h, z_lo[h]);
            shifts[h] = _mm512_test_epi32_mask(sh[h], sh[h]) != 0;
            by_exponent[h] = int_trunc_scale16(x_lo, z_lo[h], sh[h], &scale[h]);
        }
        if (shifts[0] && shifts[1] && by_exponent[0] && by_exponent[1]) {
            __m512i t[2];
            int_trunc16x2(x, zf, pn[0].z_step, cnt, scale, t);
            for (int h = 0; h < 2; h++)
                int_block_add(pn[h], a, int_block_finish(x_lo, z_lo[h], t[h], sh[h]));
            continue;
        }
        for (int h = 0; h < 2; h++) {
            __m512i t, unused;
            if (shifts[h])
                t = by_exponent[h] ? int_trunc_sum16<true>(x, zf[h], pn[h].z_step, cnt, scale[h])
                                   : int_trunc_sum16<false>(x, zf[h], pn[h].z_step, cnt, scale[h]);
            else
                int_dot16<1, false, true>(&xi, &xa, ip[h].zi + zat, ip[h].za + zat, pairs, &t,
                                          &unused);
            int_block_add(pn[h], a, int_block_finish(x_lo, z_lo[h], t, sh[h]));
        }
    }
}

// Block blk of panel ip's integer pairs one to a word (zv: 32 rows of 16
// lanes, the pairs' halves sign-extended) with each lane's count of
// negative values (zneg), for int_cut_sum16; made when a block has rows
// for it.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void int_zv_fill(
    const int_panel &ip, int64_t blk) {
    constexpr int kPairs = kBlock / 2;
    const uint32_t *zi = ip.zi + blk * kPairs * 16;
    int32_t *zv = ip.zv + blk * kBlock * 16;
    i32x16 neg = i32x16{};
    for (int p = 0; p < kPairs; p++) {
        i32x16 pair;
        memcpy(&pair, zi + p * 16, sizeof(pair));
        const i32x16 even = (pair << 16) >> 16, odd = pair >> 16;
        memcpy(zv + 2 * p * 16, &even, sizeof(even));
        memcpy(zv + (2 * p + 1) * 16, &odd, sizeof(odd));
        neg -= (even >> 31) + (odd >> 31);
    }
    memcpy(&ip.zneg[blk], &neg, sizeof(neg));
}

// Block blk of every row against the two panels pn[0] and pn[1], as
// int_rows_v16 takes one: the rows are sorted once against the bounds of
// both; the rows that shift something out are taken by their lists. lists
// holds 4 A entries.
__attribute__((target(QK_MM_AVX512_VNNI))) void int_rows_v16x2(const mm2_fp32_job &j,
                                                                const v16_panel *pn,
                                                                const int_panel *ip,
                                                                int64_t blk, __m512 *prod,
                                                                int64_t *fail, int64_t *lists,
                                                                cut_lists16 *cut) {
    const int_bounds &z0 = ip[0].zall[blk], &z1 = ip[1].zall[blk];
    const int_bounds zb = {std::max(z0.hi, z1.hi), std::min(z0.lo, z1.lo),
                           std::max(z0.w, z1.w), std::max(z0.d, z1.d), z0.fit && z1.fit};
    int64_t *plain = lists, *high = lists + j.A, *mixed = lists + 2 * j.A;
    int64_t nfail = 0, nplain = 0, nhigh = 0, nmixed = 0;
    int_rows_sort(j, ip[0], blk, zb, fail, plain, high, nfail, nplain, nhigh, mixed, &nmixed);
    cut->n[0] = cut->n[1] = cut->n[2] = cut->n[3] = 0;
    int_group_v16x2<true>(j, pn, ip, blk, high, nhigh, fail, &nfail, plain, &nplain, cut);
    int_group_v16x2<true, true>(j, pn, ip, blk, mixed, nmixed, fail, &nfail, plain, &nplain,
                                cut);
    if (cut->n[0] + cut->n[1] + cut->n[2] > 0)
        for (int h = 0; h < 2; h++) int_zv_fill(ip[h], blk);
    int_cut_sums_v16<3>(j, pn, ip, blk, *cut, cut->list[0], cut->n[0]);
    int_cut_sums_v16<1>(j, pn, ip, blk, *cut, cut->list[1], cut->n[1]);
    int_cut_plain_v16(j, pn[1], ip[1], blk, *cut, cut->list[1], cut->n[1]);
    int_cut_sums_v16<2>(j, pn, ip, blk, *cut, cut->list[2], cut->n[2]);
    int_cut_plain_v16(j, pn[0], ip[0], blk, *cut, cut->list[2], cut->n[2]);
    int_cut_mixed_v16x2(j, pn, ip, blk, *cut, cut->list[3], cut->n[3]);
    int_group_v16x2<false>(j, pn, ip, blk, plain, nplain, fail, &nfail, nullptr, nullptr,
                           nullptr);
    for (int h = 0; h < 2; h++) adder_rows_v16(j, pn[h], fail, nfail, blk, prod);
}

// The bounds of 16 lanes together.
// lanes: a panel of Z (each lane a run of its own), else a row of X.
__attribute__((target(QK_MM_AVX512_VNNI))) int_bounds bounds_of(const int_span16 &s,
                                                                 bool lanes) {
    int_bounds r = {lanes_max(s.hi), -lanes_max((__m512i)-(i32x16)s.lo),
                    lanes_max(s.w), lanes_max((__m512i)((i32x16)s.hi - (i32x16)s.lo)), false};
    r.fit = lanes ? int_span_fit16(s) == 0xffff : s.unfit == 0 && r.hi - r.lo <= -9;
    return r;
}

// 16 values of a row as 8 pairs at dst: even k in the low halves.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX512_VNNI))) inline void store_pairs(
    uint32_t *dst, __m512i v) {
    const __m512i idx_even = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i idx_odd = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 15, 13, 11, 9, 7, 5, 3, 1);
    const __m512i pv = int_pair16(_mm512_maskz_permutexvar_epi32(0xffff, idx_even, v),
                                  _mm512_maskz_permutexvar_epi32(0xffff, idx_odd, v));
    _mm512_mask_storeu_epi32(dst, (__mmask16)0xff, pv);
}

// Rows k0 .. k0 + cnt - 1 of 32 columns of BF16 values from src (rows
// z_step apart, K of them) widened into two panels of 16 (rows panel_step
// apart), and each panel's bounds (s[0], s[1]) as int_span_add16 gathers
// them from the widened values, but from the 16-bit values, 32 at a time.
// With a the low 15 bits of a value (its magnitude is a << 16 widened): the
// largest a gives the largest exponent a >> 7 of a nonzero value and tells
// the infinities and NaNs (a >= 0x7f80); a - 1 in 16 bits (a zero wraps to
// the largest) tells the subnormals (a - 1 < 0x7f); the trailing zeros of
// the 24-bit significand are 16 + tz, tz those of (a & 0x7f) | 0x80, which
// the population count of the bits below its lowest set bit gives.
__attribute__((target(QK_MM_AVX512_VNNI ",avx512bitalg"), noinline)) void int_span_bf16x32(
    const uint16_t *src, int64_t z_step, int64_t K, int64_t k0, int cnt, float *panel,
    int64_t panel_step, int_span16 *s) {
    constexpr int kAhead = 8;
    const __m512i low15 = _mm512_set1_epi16(0x7fff), bit7 = _mm512_set1_epi16(0x80);
    const __m512i one = _mm512_set1_epi16(1), zero = _mm512_setzero_si512();
    // Word i of each panel to the high half of its word: 2 i + 1 takes i.
    __m512i widen[2];
    for (int h = 0; h < 2; h++) {
        alignas(64) uint16_t idx[32];
        for (int i = 0; i < 32; i++) idx[i] = (uint16_t)(16 * h + i / 2);
        widen[h] = _mm512_load_si512(idx);
    }
    __m512i amax = zero, amin1 = _mm512_set1_epi16(-1), lomin = amin1, tzmin = amin1;
    for (int c = 0; c < cnt; c++) {
        const int64_t k = k0 + c;
        _mm_prefetch((const char *)(src + std::min(K - 1, k + kAhead) * z_step), _MM_HINT_T0);
        const __m512i v = _mm512_loadu_si512(src + k * z_step);
        for (int h = 0; h < 2; h++)
            _mm512_storeu_si512(panel + k * panel_step + 16 * h,
                                _mm512_maskz_permutexvar_epi16(0xaaaaaaaau, widen[h], v));
        const __m512i a = _mm512_and_si512(v, low15);
        amax = _mm512_max_epu16(amax, a);
        amin1 = _mm512_min_epu16(amin1, _mm512_sub_epi16(a, one));
        const __m512i m = _mm512_or_si512(a, bit7);
        const __m512i low = _mm512_and_si512(m, _mm512_sub_epi16(zero, m));
        const __m512i tz = _mm512_popcnt_epi16(_mm512_sub_epi16(low, one));
        const __mmask32 nonzero = _mm512_test_epi16_mask(a, a);
        lomin = _mm512_mask_min_epu16(lomin, nonzero, lomin,
                                      _mm512_add_epi16(_mm512_srli_epi16(a, 7), tz));
        tzmin = _mm512_mask_min_epu16(tzmin, nonzero, tzmin, tz);
    }
    for (int h = 0; h < 2; h++) {
        const auto half = [&](__m512i v) __attribute__((target(QK_MM_AVX512_VNNI))) {
            return _mm512_maskz_cvtepu16_epi32((__mmask16)0xffff,
                                               h ? _mm512_maskz_extracti64x4_epi64(0xff, v, 1)
                                                 : _mm512_maskz_extracti64x4_epi64(0xff, v, 0));
        };
        const __m512i top = half(amax);
        const __mmask16 any = _mm512_test_epi32_mask(top, top);
        s[h].hi = _mm512_mask_srli_epi32(_mm512_set1_epi32(kSpanNone), any, top, 7);
        s[h].lo = _mm512_mask_add_epi32(_mm512_set1_epi32(-kSpanNone), any, half(lomin),
                                        _mm512_set1_epi32(16));
        s[h].w = _mm512_maskz_sub_epi32(any, _mm512_set1_epi32(8), half(tzmin));
        s[h].special = _mm512_cmpge_epu32_mask(top, _mm512_set1_epi32(0x7f80));
        s[h].unfit = s[h].special | _mm512_cmplt_epu32_mask(half(amin1), _mm512_set1_epi32(0x7f));
    }
}

// NP panels of 16 columns of Z from b for the integer form, in one pass
// over the rows of Z: panel h's rows into panel + 16 h (step panel_step
// apart; panel null for a constant Z, read where it lies), and per block
// the lanes with an infinity or a NaN (zsp[h]), the lanes' bounds (zlo[h],
// zall[h]), the integer pairs (zi[h], za[h]: kBlock / 2 pairs of 16
// lanes).
template <int NP>
__attribute__((target(QK_MM_AVX512_VNNI))) void int_panel_fill(
    const mm2_fp32_job &j, int64_t b, float *panel, int64_t panel_step, int64_t blocks,
    __mmask16 *const *zsp, uint32_t *const *zi, uint32_t *const *za, __m512i_u *const *zlo,
    int_bounds *const *zall) {
    constexpr int kLanes = 16, kPairs = kBlock / 2;
    static const bool bf16x32 = __builtin_cpu_supports("avx512bitalg");
    const int64_t z_rows = j.z_step ? j.K : 1;
    auto z_row = [&](int64_t k) { return j.Z + (k < z_rows ? k : 0) * j.z_step + b; };
    for (int64_t blk = 0; blk < blocks; blk++) {
        const int64_t k0 = blk * kBlock;
        const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
        // Row k0 + c of panel h into its bounds (each panel's its own
        // variable, so that they stay in registers).
        const auto add_row = [&](int c, int h, int_span16 *span)
                                 __attribute__((target(QK_MM_AVX512_VNNI))) {
            const float *src;
            if (!j.Z) {  // BF16 values, widened into the panel
                auto h_row = [&](int64_t k) { return j.z_bf16 + k * j.z_step + b; };
                if (h == 0)
                    _mm_prefetch((const char *)h_row(std::min(j.K - 1, k0 + c + 8)),
                                 _MM_HINT_T0);
                const u32x16 w = (u32x16)_mm512_maskz_cvtepu16_epi32(
                    (__mmask16)0xffff,
                    _mm256_loadu_si256((const __m256i *)(h_row(k0 + c) + h * kLanes)));
                src = panel + (k0 + c) * panel_step + h * kLanes;
                _mm512_storeu_si512((void *)src, (__m512i)(w << 16));
            } else {
                src = z_row(k0 + c) + h * kLanes;
                if (h == 0)
                    _mm_prefetch((const char *)z_row(std::min(j.K - 1, k0 + c + 8)),
                                 _MM_HINT_T0);
                if (panel)
                    _mm512_storeu_ps(panel + (k0 + c) * panel_step + h * kLanes,
                                     _mm512_loadu_ps(src));
            }
            int_span_add16(src, 16, span);
        };
        int_span16 s[2];
        if (NP == 2 && !j.Z && bf16x32) {
            int_span_bf16x32(j.z_bf16 + b, j.z_step, j.K, k0, cnt, panel, panel_step, s);
        } else {
            int_span16 s0 = int_span_none16(), s1 = s0;
            for (int c = 0; c < cnt; c++) {
                add_row(c, 0, &s0);
                if (NP == 2) add_row(c, 1, &s1);
            }
            s[0] = s0;
            s[1] = s1;
        }
        for (int h = 0; h < NP; h++) {
            zsp[h][blk] = s[h].special;
            zlo[h][blk] = s[h].lo;
            zall[h][blk] = bounds_of(s[h], true);
            for (int p = 0; p < kPairs; p++) {
                __m512i v[2], m[2];
                for (int e = 0; e < 2; e++) {
                    v[e] = m[e] = _mm512_setzero_si512();
                    const int64_t k = k0 + 2 * p + e;
                    if (2 * p + e < cnt)  // from the panel, which is in cache
                        int_values16(panel ? panel + k * panel_step + h * kLanes
                                           : z_row(k) + h * kLanes,
                                     16, s[h].lo, &v[e], &m[e]);
                }
                const int64_t at = (blk * kPairs + p) * kLanes;
                _mm512_storeu_si512(zi[h] + at, int_pair16(v[0], v[1]));
                _mm512_storeu_si512(za[h] + at, int_pair16(m[0], m[1]));
            }
        }
    }
}

// X's bounds per block as four columns of rows values each (hi, lo, w, and
// fit_value where the row fits, else 0), the last row repeated past A, so
// that a group of rows reads each bound as one vector.
int32_t *bound_columns(const mm2_fp32_job &j, const int_bounds *xb, int64_t blocks, int64_t rows,
                       int32_t fit_value, mm_buffers &bufs) {
    int32_t *xc = (int32_t *)bufs.get((uint64_t)(blocks * 4 * rows), 4);
    for (int64_t blk = 0; blk < blocks; blk++)
        for (int64_t a = 0; a < rows; a++) {
            const int_bounds &x = xb[(j.x_step ? std::min(a, j.A - 1) : 0) * blocks + blk];
            int32_t *c = xc + blk * 4 * rows + a;
            c[0] = x.hi;
            c[rows] = x.lo;
            c[2 * rows] = x.w;
            c[3 * rows] = x.fit ? fit_value : 0;
        }
    return xc;
}

__attribute__((target(QK_MM_AVX512_VNNI))) void fp32_all_v16_int(const mm2_fp32_job &j) {
    constexpr int kLanes = 16, kPairs = kBlock / 2;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    const int64_t blocks = (j.K + kBlock - 1) / kBlock;
    const int64_t x_rows = j.x_step ? j.A : 1;
    const int64_t pairs = blocks * kPairs;
    // X as integer pairs (values and magnitudes) and as it is, block after
    // block (a block's rows together: rows of X lie K apart, which crowds
    // them into a few cache sets), and its bounds per row and block.
    uint32_t *xi = (uint32_t *)bufs.get((uint64_t)(2 * x_rows * pairs), 4);
    uint32_t *xa = xi + x_rows * pairs;
    float *xf = (float *)bufs.get((uint64_t)(x_rows * blocks * kBlock), 4);
    int_bounds *xb = (int_bounds *)bufs.get((uint64_t)(x_rows * blocks), sizeof(int_bounds));
    // The magnitudes one to a word for int_cut_sum16, with the sign of each
    // row's values per block.
    uint32_t *xw = (uint32_t *)bufs.get((uint64_t)(x_rows * blocks * kBlock), 4);
    int8_t *xsg = (int8_t *)bufs.get((uint64_t)(x_rows * blocks), 1);
    for (int64_t a = 0; a < x_rows; a++)
        for (int64_t blk = 0; blk < blocks; blk++) {
            const int64_t k0 = blk * kBlock;
            const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
            const float *src = j.X + a * j.x_step + k0;
            float *f = xf + (blk * x_rows + a) * kBlock;
            std::fill(std::copy(src, src + cnt, f), f + kBlock, 0.0f);
            int_span16 s = int_span_none16();
            for (int k = 0; k < cnt; k += 16) int_span_add16(src + k, cnt - k, &s);
            xb[a * blocks + blk] = bounds_of(s, false);
            const __m512i lo = _mm512_set1_epi32(xb[a * blocks + blk].lo);
            __mmask16 neg = 0, pos = 0;
            for (int k = 0; k < kBlock; k += 16) {
                __m512i v = _mm512_setzero_si512(), m = v;
                if (k < cnt) int_values16(src + k, cnt - k, lo, &v, &m);
                const int64_t at = (blk * x_rows + a) * kPairs + k / 2;
                store_pairs(xi + at, v);
                store_pairs(xa + at, m);
                _mm512_storeu_si512(xw + (blk * x_rows + a) * kBlock + k,
                                    _mm512_or_si512(m, _mm512_set1_epi32(0x10000)));
                neg |= _mm512_cmplt_epi32_mask(v, _mm512_setzero_si512());
                pos |= _mm512_cmpgt_epi32_mask(v, _mm512_setzero_si512());
            }
            xsg[blk * x_rows + a] = (int8_t)(!neg ? 1 : !pos ? -1 : 0);
        }
    // The same bounds per block, for 16 rows at a time.
    const int64_t rows16 = (j.A + 15) / 16 * 16;
    const int32_t *xc = bound_columns(j, xb, blocks, rows16, 1, bufs);
    int32_t *xsc = (int32_t *)bufs.get((uint64_t)(blocks * rows16), 4);
    for (int64_t blk = 0; blk < blocks; blk++)
        for (int64_t a = 0; a < rows16; a++)
            xsc[blk * rows16 + a] = xsg[blk * x_rows + (j.x_step ? std::min(a, j.A - 1) : 0)];
    // Z goes in pairs of panels of 16 columns (one of 16 at the end), each
    // panel with its blocks' special lanes, bounds and integer pairs.
    float *panel = j.z_step ? (float *)bufs.get((uint64_t)j.K * 2 * kLanes, 4) : nullptr;
    __mmask16 *zsp = (__mmask16 *)bufs.get((uint64_t)(2 * blocks), sizeof(__mmask16));
    uint32_t *zi = (uint32_t *)bufs.get((uint64_t)(4 * pairs * kLanes), 4);
    uint32_t *za = zi + 2 * pairs * kLanes;
    __m512i_u *zlo = (__m512i_u *)bufs.get((uint64_t)(2 * blocks), sizeof(__m512i_u));
    int_bounds *zall = (int_bounds *)bufs.get((uint64_t)(2 * blocks), sizeof(int_bounds));
    int32_t *zv = (int32_t *)bufs.get((uint64_t)(2 * blocks * kBlock * kLanes), 4);
    __m512i_u *zneg = (__m512i_u *)bufs.get((uint64_t)(2 * blocks), sizeof(__m512i_u));
    int64_t *lists = (int64_t *)bufs.get((uint64_t)(4 * j.A), sizeof(int64_t));
    int64_t *fail = lists + 3 * j.A;
    // The places of the rows that shift something out (cut_lists16).
    const uint64_t places = (uint64_t)(2 * j.A + 8);
    __m256i_u *cut_hmax = (__m256i_u *)bufs.get(2 * places, sizeof(__m256i_u));
    int32_t *cut_words = (int32_t *)bufs.get(2 * places + (uint64_t)(4 * j.A), 4);
    int32_t *cut_list = cut_words + 2 * places;
    cut_lists16 cut = {cut_hmax,
                       cut_words,
                       cut_words + places,
                       {cut_list, cut_list + j.A, cut_list + 2 * j.A, cut_list + 3 * j.A},
                       {0, 0, 0, 0}};
    // The panels' running outputs, row after row (rows of the result lie
    // B apart, which crowds them into a few cache sets).
    float *ys = (float *)bufs.get((uint64_t)(j.A * 2 * kLanes), 4);
    __m512 prod[4 * kBlock];
    v16_panel pn[2];
    int_panel ip[2];
    // Panel h of the np from column b, its rows step apart in panel.
    const auto take = [&](int64_t b, int np) __attribute__((target(QK_MM_AVX512_VNNI))) {
        const int64_t step = np * kLanes;
        __mmask16 *const zs[2] = {zsp, zsp + blocks};
        uint32_t *const zih[2] = {zi, zi + pairs * kLanes};
        uint32_t *const zah[2] = {za, za + pairs * kLanes};
        __m512i_u *const zl[2] = {zlo, zlo + blocks};
        int_bounds *const zb[2] = {zall, zall + blocks};
        int32_t *const zvh[2] = {zv, zv + blocks * kBlock * kLanes};
        __m512i_u *const znh[2] = {zneg, zneg + blocks};
        if (np == 2)
            int_panel_fill<2>(j, b, panel, step, blocks, zs, zih, zah, zl, zb);
        else
            int_panel_fill<1>(j, b, panel, step, blocks, zs, zih, zah, zl, zb);
        for (int h = 0; h < np; h++) {
            float *ph = panel ? panel + h * kLanes : nullptr;
            pn[h] = {ph ? ph : j.Z + b + h * kLanes, ph ? step : 0, nullptr, zs[h], nullptr,
                     nullptr, nullptr, blocks, ys + h * kLanes, step};
            ip[h] = {xi,     xa,    xb,     zih[h], zah[h], zl[h],  zb[h],
                     xf,     x_rows, xc,    rows16, xw,     xsg,    zvh[h],
                     znh[h], xsc};
            v16_panel_start(j, pn[h], b + h * kLanes);
        }
    };
    int64_t b = 0;
    for (; b + 2 * kLanes <= j.B; b += 2 * kLanes) {
        take(b, 2);
        for (int64_t blk = 0; blk < blocks; blk++)
            int_rows_v16x2(j, pn, ip, blk, prod, fail, lists, &cut);
        for (int h = 0; h < 2; h++) v16_panel_finish(j, pn[h], b + h * kLanes);
    }
    for (; b + kLanes <= j.B; b += kLanes) {
        take(b, 1);
        for (int64_t blk = 0; blk < blocks; blk++)
            int_rows_v16(j, pn[0], ip[0], blk, prod, fail, lists);
        v16_panel_finish(j, pn[0], b);
    }
    for (; b < j.B; b++)
        for (int64_t a = 0; a < j.A; a++) fp32_one(j, a, b);
}

// ---------------------------------------------------------------------------
// The 8-lane form with 16-bit multiply-adds (int_block_dot8.h), for
// processors with AVX2 but not the 16-lane instructions: the 16-lane
// integer form's plan on panels of 8 columns, taken two at a time (one at
// the end). Blocks whose bounds pass the test take the integer sums, those
// that need their largest products first take them, and the others (and the
// rows that turn out to overflow) the 8-lane adder (block_sum_from_max).
// Every output keeps its order of blocks in the panels' running outputs.
struct int_panel8 {
    const uint32_t *xi, *xa;  // X: per block, x_rows x 16 pairs: values, magnitudes
    const int_bounds *xb;     // per row of X and block
    const float *xf;          // X per block, x_rows x 32 values (zeros past K)
    int64_t x_rows, blocks;
    const float *z;            // the panels' columns: K rows, z_step apart
    int64_t z_step;
    const uint32_t *zi[2], *za[2];  // per panel and block: 16 pairs x 8 lanes
    const __m256i_u *zlo[2];        // per panel and block: each lane's lo
    const int_bounds *zall;         // per block, over the lanes of every panel
    float *ys;                      // running outputs, row a at ys + a x z_step
    const int32_t *xc;  // X's bounds per block: hi, lo, w, fit (-1 or 0), each rows8 entries
    int64_t rows8;      // A rounded up to a multiple of 8
};

// A block sum added to row a's running outputs of panel h.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_block_add8(
    const int_panel8 &ip, int64_t a, int h, __m256 s) {
    float *y = ip.ys + a * ip.z_step + h * 8;
    _mm256_storeu_ps(y, _mm256_add_ps(s, _mm256_loadu_ps(y)));
}

// A row that shifts something out in block blk, kept for its truncated
// sums: its number, its lo, and each panel's shifts.
struct cut_row8 {
    __m256i sh[2];
    int32_t a, x_lo;
};

// The rows that shift something out, in three lists by the panels that
// shift: both (or the one of a single panel), the first only, the second
// only. Each list holds up to A entries.
struct cut_lists8 {
    cut_row8 *row[3];
    int64_t n[3];
};

// Block blk of the n rows listed in rows against NP panels, R at a time
// (the last row repeated into the spare places): as int_group_v16x2 takes
// them. With kHigh a row goes to fail when a panel cannot take the integer
// form, to uncut when none shifts anything out, and otherwise to the cut
// list of the panels that shift (int_cut_rows_v8 takes them).
template <int NP, bool kHigh>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_group_v8(
    const mm2_fp32_job &j, const int_panel8 &ip, int64_t blk, const int32_t *rows,
    int64_t n_rows, int32_t *fail, int64_t *nfail, int32_t *uncut, int64_t *nuncut,
    cut_lists8 *cut) {
    constexpr int R = 4, kPairs = kBlock / 2;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    __m256i z_lo[2];
    const uint32_t *zi[2], *za[2];
    for (int h = 0; h < NP; h++) {
        z_lo[h] = _mm256_loadu_si256(ip.zlo[h] + blk);
        zi[h] = ip.zi[h] + blk * kPairs * 8;
        za[h] = ip.za[h] + blk * kPairs * 8;
    }
    const __m256i zero = _mm256_setzero_si256();
    // The rows' lo in this block, row after row (a constant X's repeated).
    const int32_t *x_lo_of = ip.xc + blk * 4 * ip.rows8 + ip.rows8;
    for (int64_t g = 0; g < n_rows; g += R) {
        const int n = (int)std::min<int64_t>(R, n_rows - g);
        int32_t x_lo[R];
        const uint32_t *xi[R], *xa[R];
        for (int r = 0; r < R; r++) {
            const int64_t a = rows[g + std::min(r, n - 1)], row = j.x_step ? a : 0;
            x_lo[r] = x_lo_of[a];
            const int64_t xat = (blk * ip.x_rows + row) * kPairs;
            xi[r] = ip.xi + xat;
            xa[r] = ip.xa + xat;
        }
        __m256i acc[R][2];
        int_dot8<R, NP, kHigh>(xi, xa, zi, za, pairs, acc);
        if (!kHigh) {
            for (int r = 0; r < n; r++)
                for (int h = 0; h < NP; h++)
                    int_block_add8(ip, rows[g + r], h,
                                   int_block_finish8(x_lo[r], z_lo[h], acc[r][h], zero));
            continue;
        }
        for (int r = 0; r < n; r++) {
            bool ok = true;
            __m256i sh[2] = {zero, zero};
            for (int h = 0; h < NP; h++)
                ok &= int_block_shift8(x_lo[r], z_lo[h], acc[r][h], &sh[h]);
            const bool s0 = !_mm256_testz_si256(sh[0], sh[0]);
            const bool s1 = NP > 1 && !_mm256_testz_si256(sh[1], sh[1]);
            // Onto the lists without a branch on the data (as int_row_to_list):
            // a cut row to the list of the panels that shift.
            fail[*nfail] = rows[g + r];
            *nfail += !ok;
            uncut[*nuncut] = rows[g + r];
            *nuncut += ok && !(s0 || s1);
            const int kind = s0 ? (int)(NP > 1 && !s1) : 2;
            cut_row8 *c = cut->row[kind] + cut->n[kind];
            c->sh[0] = sh[0];
            c->sh[1] = sh[1];
            c->a = rows[g + r];
            c->x_lo = x_lo[r];
            cut->n[kind] += ok && (s0 || s1);
        }
    }
}

// Block blk of the rows of one cut list against the NP panels: where a
// panel shifts (kShift bit h for panel h), its truncated sums, through the
// exponent fields when every lane's scale allows it; elsewhere its plain
// sums.
template <int NP, int kShift>
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_cut_rows_v8(
    const mm2_fp32_job &j, const int_panel8 &ip, int64_t blk, const cut_row8 *rows,
    int64_t n_rows) {
    constexpr int kPairs = kBlock / 2;
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0), pairs = (cnt + 1) / 2;
    __m256i z_lo[2];
    const uint32_t *zi[2], *za[2];
    const float *zf[2];
    for (int h = 0; h < NP; h++) {
        z_lo[h] = _mm256_loadu_si256(ip.zlo[h] + blk);
        zi[h] = ip.zi[h] + blk * kPairs * 8;
        za[h] = ip.za[h] + blk * kPairs * 8;
        zf[h] = ip.z + k0 * ip.z_step + h * 8;
    }
    for (int64_t i = 0; i < n_rows; i++) {
        const cut_row8 &c = rows[i];
        const int64_t row = j.x_step ? c.a : 0;
        const float *x = ip.xf + (blk * ip.x_rows + row) * kBlock;
        bool by_exponent[2] = {false, false}, all = true;
        __m256i scale[2], t[2];
        for (int h = 0; h < NP; h++) {
            if (!((kShift >> h) & 1)) continue;
            by_exponent[h] = int_trunc_scale8(c.x_lo, z_lo[h], c.sh[h], &scale[h]);
            all = all && by_exponent[h];
        }
        if (kShift == (1 << NP) - 1 && all) {
            int_trunc8<NP, true>(x, zf, ip.z_step, cnt, scale, t);
        } else {
            for (int h = 0; h < NP; h++) {
                if (!((kShift >> h) & 1)) {
                    const int64_t xat = (blk * ip.x_rows + row) * kPairs;
                    const uint32_t *xi = ip.xi + xat, *xa = ip.xa + xat;
                    __m256i s[1][2];
                    int_dot8<1, 1, false>(&xi, &xa, &zi[h], &za[h], pairs, s);
                    t[h] = s[0][0];
                } else if (by_exponent[h]) {
                    int_trunc8<1, true>(x, &zf[h], ip.z_step, cnt, &scale[h], &t[h]);
                } else {
                    int_trunc8<1, false>(x, &zf[h], ip.z_step, cnt, &scale[h], &t[h]);
                }
            }
        }
        for (int h = 0; h < NP; h++)
            int_block_add8(ip, c.a, h, int_block_finish8(c.x_lo, z_lo[h], t[h], c.sh[h]));
    }
}

// Block blk of row a against panel h through the 8-lane adder, as
// fp32_lanes forms it: the products, their largest magnitude, the block sum.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void adder_row_v8(
    const mm2_fp32_job &j, const int_panel8 &ip, int64_t a, int64_t blk, int h) {
    const int64_t k0 = blk * kBlock;
    const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
    const float *x = ip.xf + (blk * ip.x_rows + (j.x_step ? a : 0)) * kBlock;
    const float *zp = ip.z + k0 * ip.z_step + h * 8;
    v8u prod[kBlock];
    v8i mx = v8i{};
    for (int c = 0; c < cnt; c++) {
        v8f z;
        memcpy(&z, zp + c * ip.z_step, sizeof(z));
        const v8f p = x[c] * z;
        memcpy(&prod[c], &p, sizeof(p));
        block_max_fold(&mx, &prod[c]);
    }
    v8f s;
    block_sum_from_max<v8f, v8i, v8u>(prod, cnt, &mx, &s);
    int_block_add8(ip, a, h, (__m256)s);
}

// For each mask of 8 lanes, the numbers of its set lanes in order (the
// rest 0): the permutation that packs the lanes it selects.
struct lane_packs {
    uint8_t at[256][8];
};

constexpr lane_packs make_lane_packs() {
    lane_packs t{};
    for (int m = 0; m < 256; m++) {
        int n = 0;
        for (int l = 0; l < 8; l++)
            if ((m >> l) & 1) t.at[m][n++] = (uint8_t)l;
    }
    return t;
}

constexpr lane_packs kLanePacks = make_lane_packs();

// The row numbers idx of the lanes set in mask appended to list (8 entries
// are written; n of them count).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void append_rows8(
    int32_t *list, int64_t *n, __m256i idx, int mask) {
    int64_t packed;
    memcpy(&packed, kLanePacks.at[mask], 8);
    const __m256i perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(packed));
    _mm256_storeu_si256((__m256i *)(list + *n), _mm256_permutevar8x32_epi32(idx, perm));
    *n += __builtin_popcount((unsigned)mask);
}

// Block blk of every row against the NP panels: the rows sorted by their
// bounds against the panels' (as int_block_bounds16, eight rows at a time),
// then the high rows, the plain ones and the adder's. lists holds 3 (A + 8)
// entries, the cut lists A each.
template <int NP>
__attribute__((target(QK_MM_AVX2_INT))) void int_rows_v8(const mm2_fp32_job &j,
                                                         const int_panel8 &ip, int64_t blk,
                                                         int32_t *lists, cut_lists8 *cut) {
    int32_t *fail = lists, *plain = lists + j.A + 8, *high = lists + 2 * (j.A + 8);
    int64_t nfail = 0, nplain = 0, nhigh = 0;
    const int_bounds &z = ip.zall[blk];
    const int32_t *xc = ip.xc + blk * 4 * ip.rows8;
    // x.w + z.w <= 24, x.lo + z.lo >= 174; x.hi + z.d + 23 <= x.lo,
    // x.hi + z.hi <= 380.
    const __m256i w_max = _mm256_set1_epi32(24 - z.w), lo_min = _mm256_set1_epi32(173 - z.lo);
    const __m256i d = _mm256_set1_epi32(z.d + 23), hi_max = _mm256_set1_epi32(380 - z.hi);
    const __m256i z_fit = _mm256_set1_epi32(z.fit ? -1 : 0);
    for (int64_t a = 0; a < j.A; a += 8) {
        const __m256i hi = _mm256_loadu_si256((const __m256i *)(xc + a));
        const __m256i lo = _mm256_loadu_si256((const __m256i *)(xc + ip.rows8 + a));
        const __m256i w = _mm256_loadu_si256((const __m256i *)(xc + 2 * ip.rows8 + a));
        const __m256i x_fit = _mm256_loadu_si256((const __m256i *)(xc + 3 * ip.rows8 + a));
        const __m256i fit = _mm256_andnot_si256(
            _mm256_cmpgt_epi32(w, w_max),
            _mm256_and_si256(_mm256_and_si256(x_fit, z_fit), _mm256_cmpgt_epi32(lo, lo_min)));
        const __m256i no_side = _mm256_or_si256(
            _mm256_cmpgt_epi32(_mm256_add_epi32(hi, d), lo), _mm256_cmpgt_epi32(hi, hi_max));
        const int valid = j.A - a >= 8 ? 0xff : (1 << (j.A - a)) - 1;
        const int f = _mm256_movemask_ps(_mm256_castsi256_ps(fit));
        const int ns = _mm256_movemask_ps(_mm256_castsi256_ps(no_side));
        const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32((int32_t)a),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        append_rows8(fail, &nfail, idx, valid & ~f);
        append_rows8(plain, &nplain, idx, valid & f & ~ns);
        append_rows8(high, &nhigh, idx, valid & f & ns);
    }
    cut->n[0] = cut->n[1] = cut->n[2] = 0;
    int_group_v8<NP, true>(j, ip, blk, high, nhigh, fail, &nfail, plain, &nplain, cut);
    int_cut_rows_v8<NP, (1 << NP) - 1>(j, ip, blk, cut->row[0], cut->n[0]);
    if (NP > 1) {
        int_cut_rows_v8<NP, 1>(j, ip, blk, cut->row[1], cut->n[1]);
        int_cut_rows_v8<NP, 2>(j, ip, blk, cut->row[2], cut->n[2]);
    }
    int_group_v8<NP, false>(j, ip, blk, plain, nplain, fail, &nfail, nullptr, nullptr, nullptr);
    for (int64_t f = 0; f < nfail; f++)
        for (int h = 0; h < NP; h++) adder_row_v8(j, ip, fail[f], blk, h);
}

// The largest and the smallest of 8 lanes.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline int32_t lanes_max8(
    __m256i v) {
    v = _mm256_max_epi32(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0x4e));
    return _mm256_cvtsi256_si32(_mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0xb1)));
}

[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline int32_t lanes_min8(
    __m256i v) {
    v = _mm256_min_epi32(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0x4e));
    return _mm256_cvtsi256_si32(_mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0xb1)));
}

// The 8 lanes' bounds together (as bounds_of for a panel: fit when every
// lane fits).
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline int_bounds bounds_of8(
    const int_span8 &s) {
    const __m256i d = _mm256_sub_epi32(s.hi, s.lo);
    const __m256i unfit = _mm256_or_si256(s.unfit, _mm256_cmpgt_epi32(d, _mm256_set1_epi32(-9)));
    return {lanes_max8(s.hi), lanes_min8(s.lo), lanes_max8(s.w), lanes_max8(d),
            (bool)_mm256_testz_si256(unfit, unfit)};
}

// The trailing zeros of an 8-bit significand, the smaller of two looked up
// per byte (each table twice over, for both halves of a 256-bit vector): lo
// by its low nibble (8 where that is 0, more than any from hi), hi by bits 4
// to 7 of the BF16 value, where bit 7, the exponent's low bit, stands in for
// the leading 1 of the significand (taken as set, whatever it is).
struct nibble_zeros {
    uint8_t lo[32], hi[32];
};

constexpr nibble_zeros make_nibble_zeros() {
    nibble_zeros t{};
    for (int i = 0; i < 32; i++) {
        t.lo[i] = (uint8_t)(i % 16 ? __builtin_ctz(i % 16) : 8);
        t.hi[i] = (uint8_t)(4 + __builtin_ctz((i % 8) | 8));
    }
    return t;
}

constexpr nibble_zeros kNibbleZeros = make_nibble_zeros();

// Rows k0 .. k0 + cnt - 1 of 16 columns of BF16 values from src (rows
// z_step apart, z_rows of them) widened into the panel (rows 16 apart), and
// the bounds of each 8 of the columns (acc[0], acc[1]) as int_span_add8
// gathers them from the widened values, but 16 values at a time in 16-bit
// lanes. A widened value's low 16 bits are zeros, so that with a the low 15
// bits of the BF16 value: the magnitude bits are a << 16; less one, they are
// ((a - 1) + 1) << 16 - 1 with a - 1 taken in 16 bits (a zero wraps to all
// ones either way); the exponent is a >> 7; the trailing zeros of the 24-bit
// significand are 16 + tz, tz those of the 8-bit one (a & 0x7f) | 0x80 (a
// zero counts 7, 23 in all), so that e + tz + 127 and tz + 127 of the wide
// form are e + tz + 143 and tz + 143.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void int_span_bf16x16(
    const uint16_t *src, int64_t z_step, int64_t z_rows, int64_t k0, int cnt, float *panel,
    int_span_acc8 *acc) {
    constexpr int kAhead = 16;
    const __m256i tz_lo = _mm256_loadu_si256((const __m256i *)kNibbleZeros.lo);
    const __m256i tz_hi = _mm256_loadu_si256((const __m256i *)kNibbleZeros.hi);
    const __m256i nibble = _mm256_set1_epi16(0x0f), low_byte = _mm256_set1_epi16(0xff);
    const __m256i ones = _mm256_set1_epi16(-1), zero = _mm256_setzero_si256();
    __m256i amax = zero, amin1 = ones, lotz = ones, tzm = ones;
    for (int c = 0; c < cnt; c++) {
        const int64_t k = k0 + c;
        _mm_prefetch((const char *)(src + std::min(z_rows - 1, k + kAhead) * z_step),
                     _MM_HINT_T0);
        const uint16_t *row = src + k * z_step;
        const __m128i h0 = _mm_loadu_si128((const __m128i *)row);
        const __m128i h1 = _mm_loadu_si128((const __m128i *)(row + 8));
        _mm256_storeu_si256((__m256i *)(panel + k * 16),
                            _mm256_slli_epi32(_mm256_cvtepu16_epi32(h0), 16));
        _mm256_storeu_si256((__m256i *)(panel + k * 16 + 8),
                            _mm256_slli_epi32(_mm256_cvtepu16_epi32(h1), 16));
        const __m256i a = _mm256_and_si256(_mm256_set_m128i(h1, h0), _mm256_set1_epi16(0x7fff));
        amax = _mm256_max_epi16(amax, a);
        amin1 = _mm256_min_epu16(amin1, _mm256_add_epi16(a, ones));
        const __m256i tz = _mm256_and_si256(
            _mm256_min_epu8(_mm256_shuffle_epi8(tz_lo, _mm256_and_si256(a, nibble)),
                            _mm256_shuffle_epi8(tz_hi, _mm256_and_si256(_mm256_srli_epi16(a, 4),
                                                                        nibble))),
            low_byte);
        const __m256i etz = _mm256_add_epi16(_mm256_srli_epi16(a, 7), tz);
        lotz = _mm256_min_epu16(lotz, _mm256_or_si256(etz, _mm256_cmpeq_epi16(a, zero)));
        tzm = _mm256_min_epu16(tzm, tz);
    }
    // Into the wide form, 8 lanes from each half. A lane of zeros only keeps
    // lotz at 0xffff, which int_span_finish8 never reads (amax is 0).
    const __m256i one = _mm256_set1_epi32(1), bias = _mm256_set1_epi32(143);
    for (int h = 0; h < 2; h++) {
        const auto half = [&](__m256i v) __attribute__((target(QK_MM_AVX2_INT))) {
            return _mm256_cvtepu16_epi32(h ? _mm256_extracti128_si256(v, 1)
                                           : _mm256_castsi256_si128(v));
        };
        acc[h].amax = _mm256_slli_epi32(half(amax), 16);
        acc[h].amin1 =
            _mm256_sub_epi32(_mm256_slli_epi32(_mm256_add_epi32(half(amin1), one), 16), one);
        acc[h].lotz = _mm256_add_epi32(half(lotz), bias);
        acc[h].tzm = _mm256_add_epi32(half(tzm), bias);
    }
}

// NP panels of 8 columns of Z from b for the 8-lane integer form, in one
// pass over the rows of Z: panel h's rows into panel + 8 h (NP x 8 apart;
// BF16 values widened), and per block the lanes' lo (zlo[h]), the bounds
// over every panel's lanes (zall) and the integer pairs (zi[h], za[h]).
template <int NP>
__attribute__((target(QK_MM_AVX2_INT))) void int_panel_fill8(
    const mm2_fp32_job &j, int64_t b, float *panel, int64_t blocks, uint32_t *const *zi,
    uint32_t *const *za, __m256i_u *const *zlo, int_bounds *zall) {
    constexpr int kPairs = kBlock / 2, step = NP * 8, kAhead = 16;
    // The job's fields in locals: the stores into the panel could alias them.
    const float *const Z = j.Z;
    const uint16_t *const Zh = j.z_bf16;
    const int64_t z_step = j.z_step, z_rows = z_step ? j.K : 1;
    for (int64_t blk = 0; blk < blocks; blk++) {
        const int64_t k0 = blk * kBlock;
        const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
        // One panel after the other (the block's rows of the second are in
        // cache then), so that the bounds stay in registers; two panels of
        // BF16 values together, in 16-bit lanes.
        int_span_acc8 acc[2] = {int_span_start8(), int_span_start8()};
        if (NP == 2 && !Z)
            int_span_bf16x16(Zh + b, z_step, z_rows, k0, cnt, panel, acc);
        else
            for (int h = 0; h < NP; h++) {
                int_span_acc8 a = int_span_start8();
                for (int c = 0; c < cnt; c++) {
                    const int64_t k = k0 + c;
                    const int64_t at = (k < z_rows ? k : 0) * z_step + b + h * 8;
                    if (h == 0) {
                        // Rows of Z lie far apart: the one kAhead rows on is
                        // fetched ahead.
                        const int64_t ahead = std::min(z_rows - 1, k + kAhead) * z_step + b;
                        _mm_prefetch(Z ? (const char *)(Z + ahead) : (const char *)(Zh + ahead),
                                     _MM_HINT_T0);
                    }
                    __m256i v;
                    if (!Z)  // BF16 values, widened into the panel
                        v = _mm256_slli_epi32(
                            _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(Zh + at))), 16);
                    else
                        v = _mm256_loadu_si256((const __m256i *)(Z + at));
                    _mm256_storeu_si256((__m256i *)(panel + k * step + h * 8), v);
                    int_span_add8(v, &a);
                }
                acc[h] = a;
            }
        const int_span8 s[2] = {int_span_finish8(acc[0]), int_span_finish8(acc[1])};
        int_bounds all = bounds_of8(s[0]);
        for (int h = 1; h < NP; h++) {
            const int_bounds o = bounds_of8(s[h]);
            all = {std::max(all.hi, o.hi), std::min(all.lo, o.lo), std::max(all.w, o.w),
                   std::max(all.d, o.d), all.fit && o.fit};
        }
        zall[blk] = all;
        for (int h = 0; h < NP; h++) {
            zlo[h][blk] = s[h].lo;
            for (int p = 0; p < kPairs; p++) {
                __m256i v[2], m[2];
                for (int e = 0; e < 2; e++) {
                    v[e] = m[e] = _mm256_setzero_si256();
                    const int64_t k = k0 + 2 * p + e;
                    if (2 * p + e < cnt) {  // from the panel, which is in cache
                        const float *row = panel + k * step + h * 8;
                        int_values8(_mm256_loadu_si256((const __m256i *)row), s[h].lo, &v[e],
                                    &m[e]);
                    }
                }
                const int64_t at = (blk * kPairs + p) * 8;
                _mm256_storeu_si256((__m256i *)(zi[h] + at), int_pair8(v[0], v[1]));
                _mm256_storeu_si256((__m256i *)(za[h] + at), int_pair8(m[0], m[1]));
            }
        }
    }
}

// The running outputs of the NP x 8 columns from b start at the previous
// result or +0; at the end they go to out, and NaN results take the element
// loop's, as in the other forms.
template <int NP>
__attribute__((target(QK_MM_AVX2_INT))) void int_panel_start8(const mm2_fp32_job &j, float *ys,
                                                               int64_t b) {
    for (int64_t a = 0; a < j.A; a++)
        for (int h = 0; h < NP; h++)
            _mm256_storeu_ps(ys + a * NP * 8 + h * 8,
                             j.prev ? _mm256_castsi256_ps(_mm256_loadu_si256(
                                          (const __m256i *)(j.prev + a * j.B + b + h * 8)))
                                    : _mm256_setzero_ps());
}

template <int NP>
__attribute__((target(QK_MM_AVX2_INT))) void int_panel_finish8(const mm2_fp32_job &j,
                                                                const float *ys, int64_t b) {
    for (int64_t a = 0; a < j.A; a++)
        for (int h = 0; h < NP; h++) {
            const __m256 y = _mm256_loadu_ps(ys + a * NP * 8 + h * 8);
            _mm256_storeu_ps(j.out + a * j.B + b + h * 8, y);
            const int nan = _mm256_movemask_ps(_mm256_cmp_ps(y, y, _CMP_UNORD_Q));
            for (int l = 0; l < 8; l++)
                if ((nan >> l) & 1) fp32_one(j, a, b + h * 8 + l);
        }
}

// 8 values (their low halves) as 4 pair words at dst: even c in the low
// halves.
[[gnu::always_inline]] __attribute__((target(QK_MM_AVX2_INT))) inline void store_pairs8(
    uint32_t *dst, __m256i v) {
    const __m256i take = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1,
                                          -1, 0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1,
                                          -1, -1);
    // The low quadword of each 128-bit half, together.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, take), 0x08);
    _mm_storeu_si128((__m128i *)dst, _mm256_castsi256_si128(packed));
}

// A buffer of elems 4-byte words from bufs starting on a 64-byte line, so
// that the 32-byte loads of panel rows and pair rows never straddle two
// lines (the buffers come from the allocator 16-byte aligned).
inline void *line_aligned(mm_buffers &bufs, uint64_t elems) {
    const uintptr_t p = (uintptr_t)bufs.get(elems + 16, 4);
    return (void *)((p + 63) & ~(uintptr_t)63);
}

__attribute__((target(QK_MM_AVX2_INT))) void fp32_all_v8_int(const mm2_fp32_job &j) {
    constexpr int kPairs = kBlock / 2;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    const int64_t blocks = (j.K + kBlock - 1) / kBlock;
    const int64_t x_rows = j.x_step ? j.A : 1;
    // X as integer pairs (values and magnitudes) and as it is, block after
    // block (a block's rows together), and its bounds per row and block.
    uint32_t *xi = (uint32_t *)line_aligned(bufs, (uint64_t)(2 * x_rows * blocks * kPairs));
    uint32_t *xa = xi + x_rows * blocks * kPairs;
    float *xf = (float *)line_aligned(bufs, (uint64_t)(x_rows * blocks * kBlock));
    int_bounds *xb = (int_bounds *)bufs.get((uint64_t)(x_rows * blocks), sizeof(int_bounds));
    for (int64_t a = 0; a < x_rows; a++)
        for (int64_t blk = 0; blk < blocks; blk++) {
            const int64_t k0 = blk * kBlock;
            const int cnt = (int)std::min<int64_t>(kBlock, j.K - k0);
            const float *src = j.X + a * j.x_step + k0;
            float *f = xf + (blk * x_rows + a) * kBlock;
            if (cnt == kBlock)
                for (int c = 0; c < kBlock; c += 8)
                    _mm256_storeu_ps(f + c, _mm256_loadu_ps(src + c));
            else
                std::fill(std::copy(src, src + cnt, f), f + kBlock, 0.0f);
            // The run's bounds: its values (zeros past K) across 8 lanes, then
            // over the lanes, as one run.
            int_span_acc8 acc = int_span_start8();
            for (int c = 0; c < kBlock; c += 8)
                int_span_add8(_mm256_loadu_si256((const __m256i *)(f + c)), &acc);
            const int_span8 sp = int_span_finish8(acc);
            const int_bounds l = bounds_of8(sp);
            const bool clean = _mm256_testz_si256(sp.unfit, sp.unfit);
            xb[a * blocks + blk] = {l.hi, l.lo, l.w, l.hi - l.lo, clean && l.hi - l.lo <= -9};
            // The values in units of 2^(lo - 150) (of no use when the row
            // does not fit), as pairs.
            const int64_t at = (blk * x_rows + a) * kPairs;
            for (int c = 0; c < kBlock; c += 8) {
                __m256i v, m;
                int_values8(_mm256_loadu_si256((const __m256i *)(f + c)), _mm256_set1_epi32(l.lo),
                            &v, &m);
                store_pairs8(xi + at + c / 2, v);
                store_pairs8(xa + at + c / 2, m);
            }
        }
    // Z in pairs of panels of 8 columns (one of 8 at the end), each with its
    // blocks' bounds and integer pairs.
    float *panel = (float *)line_aligned(bufs, (uint64_t)j.K * 16);
    uint32_t *zbuf = (uint32_t *)line_aligned(bufs, (uint64_t)(4 * blocks * kPairs * 8));
    uint32_t *const zi[2] = {zbuf, zbuf + blocks * kPairs * 8};
    uint32_t *const za[2] = {zbuf + 2 * blocks * kPairs * 8, zbuf + 3 * blocks * kPairs * 8};
    __m256i_u *lobuf = (__m256i_u *)bufs.get((uint64_t)(2 * blocks), sizeof(__m256i_u));
    __m256i_u *const zlo[2] = {lobuf, lobuf + blocks};
    int_bounds *zall = (int_bounds *)bufs.get((uint64_t)blocks, sizeof(int_bounds));
    int32_t *lists = (int32_t *)bufs.get((uint64_t)(3 * (j.A + 8)), 4);
    float *ys = (float *)line_aligned(bufs, (uint64_t)(j.A * 16));
    static_assert(sizeof(cut_row8) % 32 == 0);
    cut_row8 *cut_rows =
        (cut_row8 *)line_aligned(bufs, (uint64_t)(3 * j.A) * (sizeof(cut_row8) / 4));
    cut_lists8 cut = {{cut_rows, cut_rows + j.A, cut_rows + 2 * j.A}, {0, 0, 0}};
    // The bounds of X per block for 8 rows at a time (the last row repeated
    // to a multiple of 8).
    const int64_t rows8 = (j.A + 7) / 8 * 8;
    const int32_t *xc = bound_columns(j, xb, blocks, rows8, -1, bufs);
    const auto take = [&](int np) {
        return int_panel8{xi,      xa,   xb,   xf, x_rows, blocks, panel, np * 8L, {zi[0], zi[1]},
                          {za[0], za[1]}, {zlo[0], zlo[1]}, zall, ys, xc, rows8};
    };
    int64_t b = 0;
    for (; b + 16 <= j.B; b += 16) {
        int_panel_fill8<2>(j, b, panel, blocks, zi, za, zlo, zall);
        int_panel_start8<2>(j, ys, b);
        const int_panel8 ip = take(2);
        for (int64_t blk = 0; blk < blocks; blk++) int_rows_v8<2>(j, ip, blk, lists, &cut);
        int_panel_finish8<2>(j, ys, b);
    }
    for (; b + 8 <= j.B; b += 8) {
        int_panel_fill8<1>(j, b, panel, blocks, zi, za, zlo, zall);
        int_panel_start8<1>(j, ys, b);
        const int_panel8 ip = take(1);
        for (int64_t blk = 0; blk < blocks; blk++) int_rows_v8<1>(j, ip, blk, lists, &cut);
        int_panel_finish8<1>(j, ys, b);
    }
    for (; b < j.B; b++)
        for (int64_t a = 0; a < j.A; a++) fp32_one(j, a, b);
}

std::atomic<bool> integer_form_allowed{true};

// Whether the form isa resolves to is an integer form: the 16-lane one
// where the processor has the 16-bit multiply-adds into 32-bit sums, the
// 8-lane one for AVX2.
bool takes_integer_form(mm_isa isa) {
    if (!integer_form_allowed.load(std::memory_order_relaxed)) return false;
    switch (mm_isa_resolve(isa)) {
    case MM_ISA_AVX512: return cpu_has_vnni();
    case MM_ISA_AVX2: return true;
    default: return false;
    }
}

}  // namespace

bool mm2_allow_integer_form(bool allow) { return integer_form_allowed.exchange(allow); }

void atomic_mm2_core_fp32(const mm2_fp32_job &job, mm_isa isa) {
    if (!job.Z && !takes_integer_form(isa)) {
        // The other forms take Z widened.
        mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
        float *Z = (float *)bufs.get((uint64_t)(job.K * job.z_step), 4);
        mm2_bf16_widen_array(job.z_bf16, Z, job.K * job.z_step);
        mm2_fp32_job j = job;
        j.Z = Z;
        j.z_bf16 = nullptr;
        return atomic_mm2_core_fp32(j, isa);
    }
    switch (mm_isa_resolve(isa)) {
    case MM_ISA_PLAIN: return fp32_all_plain(job);
    case MM_ISA_AVX2:
        if (takes_integer_form(isa)) return fp32_all_v8_int(job);
        return fp32_all_v8(job);
    case MM_ISA_AVX512:
        if (takes_integer_form(isa)) return fp32_all_v16_int(job);
        return fp32_all_v16(job);
    default: return fp32_all_v4(job);
    }
}

void atomic_mm2_core_fp32(const mm2_fp32_job &job, bool allow_wide) {
    atomic_mm2_core_fp32(job, allow_wide ? MM_ISA_AUTO : MM_ISA_SSE2);
}

void atomic_mm2_half_prec(const MM2_PARAM *param, const uint16_t *L, const uint16_t *R, void *Y,
                          const uint32_t *prev) {
    const int64_t M = param->M, K = param->K, N = param->N;
    const bool fp16 = param->LR_prec == FP16;
    const bool tt = param->sub_type == MM_TT;
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    // Result orientation: out[a][b] with a = m, b = n (a = n, b = m for TT).
    const int64_t A = tt ? N : M, B = tt ? M : N;

    // X: A x K, the left operand (R as stored for TT); a constant is one row.
    const bool x_const = tt ? param->is_R_const : param->is_L_const;
    const uint16_t *x_src = tt ? R : L;
    const uint32_t x_bits = tt ? param->R_addr : param->L_addr;
    float *X;
    int64_t x_step = K;
    if (x_const) {
        X = (float *)bufs.get((uint64_t)K, 4);
        std::fill(X, X + K, bits_f32(widen16((uint16_t)x_bits, fp16)));
        x_step = 0;
    } else {
        X = (float *)bufs.get((uint64_t)A * K, 4);
        widen_matrix(x_src, A, K, fp16, false, X);
    }

    // Z: K x B, the right operand (L as stored for TT); NT stores R as N x K
    // and is transposed here; a constant is one row.
    const bool z_const = tt ? param->is_L_const : param->is_R_const;
    const uint16_t *z_src = tt ? L : R;
    const uint32_t z_bits = tt ? param->L_addr : param->R_addr;
    float *Z = nullptr;
    const uint16_t *z_bf16 = nullptr;
    int64_t z_step = B;
    if (z_const) {
        Z = (float *)bufs.get((uint64_t)B, 4);
        std::fill(Z, Z + B, bits_f32(widen16((uint16_t)z_bits, fp16)));
        z_step = 0;
    } else if (!fp16 && param->sub_type != MM_NT && takes_integer_form(MM_ISA_AUTO)) {
        z_bf16 = z_src;  // the integer form widens it panel by panel
    } else {
        Z = (float *)bufs.get((uint64_t)K * B, 4);
        if (param->sub_type == MM_NT)
            widen_matrix(z_src, B, K, fp16, true, Z);
        else
            widen_matrix(z_src, K, B, fp16, false, Z);
    }

    const uint64_t count = (uint64_t)M * N;
    float *out = param->Y_prec == FP32 ? (float *)Y : (float *)bufs.get(count, 4, true);
    atomic_mm2_core_fp32(mm2_fp32_job{X, x_step, Z, z_step, A, B, K, out, prev, z_bf16});
    if (param->Y_prec == FP32) return;
    uint16_t *y = (uint16_t *)Y;
    if (param->Y_prec == FP16) {
        for (uint64_t e = 0; e < count; e++) y[e] = f16_narrow_rne(f32_bits(out[e]));
    } else {
        for (uint64_t e = 0; e < count; e++) y[e] = mm2_bf16_narrow(f32_bits(out[e]));
    }
}

}  // namespace qk::model

// ---------------------------------------------------------------------------
// Set-up: the record, the refusals, the views, the dispatch by precision.

namespace {

using namespace qk::model;

struct mm2_command {
    MM2_PARAM p;
    uint32_t y_rows, y_cols;
    uint64_t lane_mask;
};

void read_command(const uint32_t *cmd, mm2_command *c) {
    MM2_PARAM *p = &c->p;
    memset(p, 0, sizeof(*p));
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    p->sub_type = (int32_t)f(BD_EU_TYPE);
    QK_ASSERT_AT(p->sub_type >= MM_NN && p->sub_type <= MM_TT, "atomic_mm2", 740, "0",
                 "wrong mm op");
    p->add_result = f(MM_ADD_RESULT);
    p->L_sign = f(MM_L_SIGN);
    p->R_sign = f(MM_R_SIGN);
    p->Y_prec = (int32_t)f(MM_Y_PREC);
    p->LR_prec = (int32_t)f(MM_LR_PREC);
    p->is_L_const = f(MM_L_CONST);
    p->is_R_const = f(MM2_R_CONST);
    p->is_zp_const = f(MM2_ZP_CONST);
    p->Y_addr = f(MM_Y_ADDR);
    p->L_addr = f(MM_L_ADDR);
    p->R_addr = f(MM_R_ADDR);
    p->zp_addr = f(MM2_ZP_ADDR);
    c->y_rows = f(MM2_Y_ROWS);
    c->y_cols = f(MM2_Y_COLS);
    const uint32_t r_rows = f(MM2_R_ROWS), r_cols = f(MM2_R_COLS);
    const bool tt = p->sub_type == MM_TT;
    p->M = (int32_t)(tt ? c->y_cols : c->y_rows);
    p->N = (int32_t)(tt ? c->y_rows : c->y_cols);
    p->K = (int32_t)(p->sub_type == MM_NN ? r_rows : r_cols);
    p->L_trans = tt;
    p->R_trans = p->sub_type != MM_NN;
    c->lane_mask = get_lane_mask(cmd);
}

// Precisions no encoder sends, which the views and buffers below could not
// hold, are refused before anything is gathered; so are operands that could
// never lie in local memory.
void check_command(const mm2_command *c) {
    const char *fn = "atomic_mm2";
    const MM2_PARAM *p_param = &c->p;
    QK_ASSERT_AT(p_param->LR_prec == INT8 || p_param->LR_prec == FP16 ||
                     p_param->LR_prec == BFP16,
                 fn, __LINE__,
                 "p_param->LR_prec == INT8 || p_param->LR_prec == FP16 || p_param->LR_prec == "
                 "BFP16",
                 "none.");
    if (p_param->LR_prec == INT8)
        QK_ASSERT_AT(p_param->Y_prec == INT32, fn, __LINE__, "p_param->Y_prec == INT32", "none.");
    else
        QK_ASSERT_AT(p_param->Y_prec == FP32 || p_param->Y_prec == FP16 ||
                         p_param->Y_prec == BFP16,
                     fn, __LINE__,
                     "p_param->Y_prec == FP32 || p_param->Y_prec == FP16 || p_param->Y_prec == "
                     "BFP16",
                     "none.");
    const uint64_t M = (uint64_t)p_param->M, K = (uint64_t)p_param->K,
                   N = (uint64_t)p_param->N;
    const uint64_t lr = (uint64_t)view_bytesize(p_param->LR_prec);
    if (!p_param->is_L_const)
        QK_ASSERT_AT(fits_local_mem(M * K, lr), fn, __LINE__, "L_size <= LOCAL_MEM_TOTAL_SIZE",
                     "none.");
    if (!p_param->is_R_const)
        QK_ASSERT_AT(fits_local_mem(K * N, lr), fn, __LINE__, "R_size <= LOCAL_MEM_TOTAL_SIZE",
                     "none.");
    QK_ASSERT_AT(fits_local_mem(M * N, (uint64_t)view_bytesize(p_param->Y_prec)), fn, __LINE__,
                 "Y_size <= LOCAL_MEM_TOTAL_SIZE", "none.");
}

// A row-per-lane matrix: (1, rows, 1, cols) aligned.
void gather_rows(local_mem *mem, void *buf, uint64_t rows, uint64_t cols, uint32_t addr,
                 int prec) {
    tensor_info info;
    tensor_info_generate(1, (uint32_t)rows, 1, (uint32_t)cols, addr, STRIDE_MODE_ALIGNED, nullptr,
                         prec, &info);
    gather_data_from_lmem(mem, &info, buf, false);
}

}  // namespace

void atomic_mm2(int node_idx, const uint32_t *cmd) {
    mm2_command c;
    read_command(cmd, &c);
    check_command(&c);
    MM2_PARAM *p = &c.p;
    const uint64_t M = (uint64_t)p->M, K = (uint64_t)p->K, N = (uint64_t)p->N;
    if (M == 0 || N == 0) return;  // no element of Y to write

    local_mem *mem = get_local_mem(node_idx);
    mm_buffers bufs(QK_SRC_PATH, "atomic_mm2");
    const bool tt = p->sub_type == MM_TT;
    const uint64_t lr_es = (uint64_t)view_bytesize(p->LR_prec);

    void *L = nullptr, *R = nullptr;
    if (!p->is_L_const) {
        L = bufs.get(M * K, lr_es);
        gather_rows(mem, L, tt ? K : M, tt ? M : K, p->L_addr, p->LR_prec);
    }
    if (!p->is_R_const) {
        R = bufs.get(K * N, lr_es);
        gather_rows(mem, R, p->sub_type == MM_NN ? K : N, p->sub_type == MM_NN ? N : K,
                    p->R_addr, p->LR_prec);
    }

    tensor_info y_info;
    tensor_info_generate(1, c.y_rows, 1, c.y_cols, p->Y_addr, STRIDE_MODE_ALIGNED, nullptr,
                         p->Y_prec, &y_info);
    const uint64_t y_es = (uint64_t)view_bytesize(p->Y_prec);
    void *Y = bufs.get(M * N, y_es, true);

    // The previous result in its own precision, widened to FP32 bits for the
    // float path (a 16-bit result is read as 16-bit values).
    uint32_t *prev = nullptr;
    if (p->add_result) {
        void *raw = bufs.get(M * N, y_es);
        gather_data_from_lmem(mem, &y_info, raw, false);
        if (y_es == 4) {
            prev = (uint32_t *)raw;
        } else {
            prev = (uint32_t *)bufs.get(M * N, 4);
            const uint16_t *h = (const uint16_t *)raw;
            for (uint64_t e = 0; e < M * N; e++)
                prev[e] = widen16(h[e], p->Y_prec == FP16);
        }
    }

    if (p->LR_prec == INT8) {
        if (prev) memcpy(Y, prev, (size_t)(M * N * 4));
        const uint8_t *zp = nullptr;
        int zp_channels = 0, zp_width = 0;
        if (!p->is_zp_const) {
            tensor_info zp_info;
            if (tt) {
                // Column n's zero point: the one element in the n-th lane.
                zp_channels = (int)N;
                zp_width = 1;
                tensor_info_generate(1, (uint32_t)N, 1, 1, p->zp_addr, STRIDE_MODE_COMPACT,
                                     nullptr, INT8, &zp_info);
            } else {
                // Every lane holds the N zero points at the same offset.
                zp_channels = NPU_NUM;
                zp_width = (int)N;
                const int32_t stride[4] = {0, 0, (int32_t)N, 1};
                tensor_info_generate(1, NPU_NUM, 1, (uint32_t)N, p->zp_addr,
                                     STRIDE_MODE_EXPLICIT, stride, INT8, &zp_info);
            }
            uint8_t *zbuf = (uint8_t *)bufs.get((uint64_t)zp_channels * zp_width, 1);
            gather_data_from_lmem(mem, &zp_info, zbuf, false);
            zp = zbuf;
        }
        atomic_mm2_int8(p, (const uint8_t *)L, (const uint8_t *)R, (int32_t *)Y, zp, zp_channels,
                        zp_width);
    } else {
        atomic_mm2_half_prec(p, (const uint16_t *)L, (const uint16_t *)R, Y, prev);
    }

    scatter_data_to_lmem(mem, &y_info, Y, c.lane_mask, true, false);
}
