// The fused linear instruction of the tensor engine (bd_func 10). Each
// formula rounds after each of its two operations, as the engine does; the
// element loops are instantiated per precision and sub-type.
#include "atomic_fused_linear.h"

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "f16c_util.h"
#include "lin_fields.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_fused_linear";

namespace qk::model {

namespace {

inline uint32_t bf16_widen(uint16_t h) { return (uint32_t)h << 16; }

// BF16 rounding of x with its double-precision companion.
inline uint16_t bf16_round(float x, double exact) {
    return bf16_narrow_rule(f32_bits(x), [exact] { return exact; });
}

// The NaN that an FP32 operation of x and y passes on: x's quieted where x
// is a NaN, else y's, else r (the NaN the operation made of two numbers), as
// the processor's instruction with x first does, whatever operand order the
// compiler picks in a loop or its vector form.
inline uint32_t f32_nan_first(uint32_t x, uint32_t y, uint32_t r) {
    const auto nan = [](uint32_t v) { return (v & 0x7fffffffu) > 0x7f800000u; };
    return nan(x) ? x | 0x00400000u : nan(y) ? y | 0x00400000u : r;
}

// A NaN result passes on A's NaN before B's in the product and the sum or
// difference, and the product's before C's in the sum.
template <int kOp>
inline uint32_t fp32_op(uint32_t a_, uint32_t b_, uint32_t c_) {
    const float a = bits_f32(a_), b = bits_f32(b_);
    if constexpr (kOp == LIN_MAC) {
        const float p = b * a;
        const float r = bits_f32(c_) + p;
        if (r == r) [[likely]] return f32_bits(r);
        const uint32_t pb = p == p ? f32_bits(p) : f32_nan_first(a_, b_, f32_bits(p));
        return f32_nan_first(pb, c_, f32_bits(r));
    } else {
        const float d = kOp == LIN_ADD_SQR ? a + b : a - b;
        const float q = d * d;
        if (q == q) [[likely]] return f32_bits(q);
        return d == d ? f32_bits(q) : f32_nan_first(a_, b_, f32_bits(d));
    }
}

template <int kOp>
inline uint16_t fp16_op(uint16_t a_, uint16_t b_, uint16_t c_) {
    const float a = bits_f32(f16_widen(a_)), b = bits_f32(f16_widen(b_));
    if constexpr (kOp == LIN_MAC) {
        const uint16_t p = f16_narrow_rne(f32_bits(a * b));
        return f16_narrow_rne(f32_bits(bits_f32(f16_widen(p)) + bits_f32(f16_widen(c_))));
    } else {
        const uint16_t d = f16_narrow_rne(f32_bits(kOp == LIN_ADD_SQR ? a + b : a - b));
        const float w = bits_f32(f16_widen(d));
        return f16_narrow_rne(f32_bits(w * w));
    }
}

template <int kOp>
inline uint16_t bf16_op(uint16_t a_, uint16_t b_, uint16_t c_) {
    const float a = bits_f32(bf16_widen(a_)), b = bits_f32(bf16_widen(b_));
    if constexpr (kOp == LIN_MAC) {
        const uint16_t p = bf16_round(a * b, (double)a * (double)b);
        const float wp = bits_f32(bf16_widen(p)), c = bits_f32(bf16_widen(c_));
        return bf16_round(wp + c, (double)wp + (double)c);
    } else {
        const uint16_t d = kOp == LIN_ADD_SQR ? bf16_round(a + b, (double)a + (double)b)
                                              : bf16_round(a - b, (double)a - (double)b);
        const float w = bits_f32(bf16_widen(d));
        return bf16_round(w * w, (double)w * (double)w);
    }
}

template <typename E, int kPrec, int kOp>
inline E apply(E a, E b, E c) {
    if constexpr (kPrec == FP32) return fp32_op<kOp>(a, b, c);
    else if constexpr (kPrec == FP16) return fp16_op<kOp>(a, b, c);
    else return bf16_op<kOp>(a, b, c);
}

// fp16_op over whole groups of eight elements of a run, on the processor's
// half-precision conversions: the same two roundings per element (the FP16
// operands are exact in FP32, each step is rounded to nearest even, a NaN
// becomes 0x7fff). Returns how many leading elements it did.
template <int kOp>
__attribute__((target("avx,f16c"))) uint64_t fp16_run_f16c(const uint16_t *A, uint16_t b_,
                                                           uint16_t c_, uint16_t *R, uint64_t n) {
    const __m256 b = f16c_splat(b_), c = f16c_splat(c_);
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 a = f16c_load(A + j);
        __m128i r;
        if constexpr (kOp == LIN_MAC) {
            const __m128i p = f16c_round_or_nan(_mm256_mul_ps(a, b));
            r = f16c_round_or_nan(_mm256_add_ps(_mm256_cvtph_ps(p), c));
        } else {
            const __m128i d = f16c_round_or_nan(kOp == LIN_ADD_SQR ? _mm256_add_ps(a, b)
                                                                   : _mm256_sub_ps(a, b));
            const __m256 w = _mm256_cvtph_ps(d);
            r = f16c_round_or_nan(_mm256_mul_ps(w, w));
        }
        _mm_storeu_si128((__m128i *)(R + j), r);
    }
    return j;
}

// fp32_op over whole groups of eight elements of a run, on AVX2: the same
// two separately rounded operations per element (a product and a sum, or a
// sum or difference and a square; no fused multiply-add, so the function is
// built without that extension). A group with a NaN result is redone by the
// element form, which picks the NaN that passes on. Every input of a group is
// read before the group is written, so R may be A. Returns how many leading
// elements it did.
template <int kOp>
__attribute__((target("avx2"))) uint64_t fp32_run_v8(const uint32_t *A, uint32_t b_, uint32_t c_,
                                                     uint32_t *R, uint64_t n) {
    const __m256 b = _mm256_castsi256_ps(_mm256_set1_epi32((int)b_));
    const __m256 c = _mm256_castsi256_ps(_mm256_set1_epi32((int)c_));
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 a = _mm256_loadu_ps((const float *)(A + j));
        __m256 r;
        if constexpr (kOp == LIN_MAC) {
            r = _mm256_add_ps(c, _mm256_mul_ps(b, a));
        } else {
            const __m256 d = kOp == LIN_ADD_SQR ? _mm256_add_ps(a, b) : _mm256_sub_ps(a, b);
            r = _mm256_mul_ps(d, d);
        }
        if (_mm256_movemask_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q))) [[unlikely]] {
            for (uint64_t k = j; k < j + 8; k++) R[k] = fp32_op<kOp>(A[k], b_, c_);
            continue;
        }
        _mm256_storeu_ps((float *)(R + j), r);
    }
    return j;
}

// The element walk: batch, channel, then the h x w elements of the channel,
// with channel k's B and C (or the constants) for all of them. FP16 and FP32
// runs take the vector form first when vector_form is set and the processor
// has it.
template <typename E, int kPrec, int kOp>
void linear_loop(const E *A, const E *B, const E *C, E *R, uint64_t n, uint64_t c, uint64_t hw,
                 bool b_const, bool c_const, E b_val, E c_val, bool vector_form) {
    const bool f16c = kPrec == FP16 && vector_form && cpu_has_f16c();
    const bool avx2 = kPrec == FP32 && vector_form && cpu_has_avx2();
    for (uint64_t i = 0; i < n; i++) {
        for (uint64_t k = 0; k < c; k++) {
            const E b = b_const ? b_val : B[k];
            const E cc = c_const ? c_val : (C ? C[k] : (E)0);
            const uint64_t base = (i * c + k) * hw;
            uint64_t j = 0;
            if constexpr (kPrec == FP16) {
                if (f16c) j = fp16_run_f16c<kOp>(A + base, b, cc, R + base, hw);
            }
            if constexpr (kPrec == FP32) {
                if (avx2) j = fp32_run_v8<kOp>(A + base, b, cc, R + base, hw);
            }
            for (; j < hw; j++) R[base + j] = apply<E, kPrec, kOp>(A[base + j], b, cc);
        }
    }
}

template <typename E, int kPrec>
void linear_op(int op, const E *A, const E *B, const E *C, E *R, uint64_t n, uint64_t c,
               uint64_t hw, bool b_const, bool c_const, E b_val, E c_val,
               bool vector_form = true) {
    if (op == LIN_MAC)
        linear_loop<E, kPrec, LIN_MAC>(A, B, C, R, n, c, hw, b_const, c_const, b_val, c_val,
                                       vector_form);
    else if (op == LIN_ADD_SQR)
        linear_loop<E, kPrec, LIN_ADD_SQR>(A, B, C, R, n, c, hw, b_const, c_const, b_val, c_val,
                                           vector_form);
    else
        linear_loop<E, kPrec, LIN_SUB_SQR>(A, B, C, R, n, c, hw, b_const, c_const, b_val, c_val,
                                           vector_form);
}

// The road straight on local memory: each (n, c) block of A computed into
// R's block in the lanes, without the gather into host arrays and the
// scatter back. Taken only where it writes exactly the bytes that they
// write: A and R one contiguous run per block (R A's very view, which the
// element loop reads before it writes, or apart from it), B and C (when
// tensors) apart from R, no data dump. Any other command keeps the gather
// road with its checks and messages; false then, nothing done.
template <typename E, int kPrec>
bool linear_direct(local_mem *mem, int op, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                   uint32_t A_addr, uint32_t B_addr, uint32_t C_addr, uint32_t R_addr,
                   bool b_const, bool c_fixed, E b_val, E c_val, uint64_t lane_mask) {
    if (bdc_data_dump_enabled()) return false;
    const int32_t zeros[4] = {0, 0, 0, 0};
    direct_view a, r, b, cv;
    if (!direct_view_of(n, c, h, w, A_addr, STRIDE_MODE_ALIGNED, zeros, kPrec, &a) ||
        !direct_view_of(n, c, h, w, R_addr, STRIDE_MODE_ALIGNED, zeros, kPrec, &r) ||
        a.width != (int)sizeof(E) || !direct_blocks_apart(r))
        return false;
    if (!direct_same_view(a, r) && !direct_apart(a, r)) return false;
    if (!b_const && (!direct_view_of(1, c, 1, 1, B_addr, STRIDE_MODE_COMPACT, zeros, kPrec, &b) ||
                     !direct_apart(b, r)))
        return false;
    if (!c_fixed &&
        (!direct_view_of(1, c, 1, 1, C_addr, STRIDE_MODE_COMPACT, zeros, kPrec, &cv) ||
         !direct_apart(cv, r)))
        return false;
    const uint64_t hw = (uint64_t)h * w;
    for (uint32_t k = 0; k < c; k++) {
        const uint32_t lane = (r.start_lane + k) & (NPU_NUM - 1);
        if (!((lane_mask >> lane) & 1)) continue;
        E bk = b_val, ck = c_val;
        if (!b_const) memcpy(&bk, direct_block(mem, b, 0, k), sizeof(E));
        if (!c_fixed) memcpy(&ck, direct_block(mem, cv, 0, k), sizeof(E));
        for (uint32_t i = 0; i < n; i++)
            linear_op<E, kPrec>(op, (const E *)direct_block(mem, a, i, k), nullptr, nullptr,
                                (E *)direct_block(mem, r, i, k), 1, 1, hw, true, true, bk, ck);
    }
    return true;
}

}  // namespace

uint32_t fused_linear_fp32(int op, uint32_t a, uint32_t b, uint32_t c) {
    if (op == LIN_MAC) return fp32_op<LIN_MAC>(a, b, c);
    if (op == LIN_ADD_SQR) return fp32_op<LIN_ADD_SQR>(a, b, c);
    return fp32_op<LIN_SUB_SQR>(a, b, c);
}

uint16_t fused_linear_fp16(int op, uint16_t a, uint16_t b, uint16_t c) {
    if (op == LIN_MAC) return fp16_op<LIN_MAC>(a, b, c);
    if (op == LIN_ADD_SQR) return fp16_op<LIN_ADD_SQR>(a, b, c);
    return fp16_op<LIN_SUB_SQR>(a, b, c);
}

void fused_linear_fp16_run(int op, const uint16_t *a, uint16_t b, uint16_t c, uint16_t *r,
                           uint64_t n, bool vector_form) {
    linear_op<uint16_t, FP16>(op, a, nullptr, nullptr, r, 1, 1, n, true, true, b, c, vector_form);
}

void fused_linear_fp32_run(int op, const uint32_t *a, uint32_t b, uint32_t c, uint32_t *r,
                           uint64_t n, bool vector_form) {
    linear_op<uint32_t, FP32>(op, a, nullptr, nullptr, r, 1, 1, n, true, true, b, c, vector_form);
}

uint16_t fused_linear_bf16(int op, uint16_t a, uint16_t b, uint16_t c) {
    if (op == LIN_MAC) return bf16_op<LIN_MAC>(a, b, c);
    if (op == LIN_ADD_SQR) return bf16_op<LIN_ADD_SQR>(a, b, c);
    return bf16_op<LIN_SUB_SQR>(a, b, c);
}

}  // namespace qk::model

void atomic_fused_linear(int node_idx, const uint32_t *cmd) {
    using namespace qk::model;
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    const int tesk_type = (int)f(BD_FUNC_F);
    QK_ASSERT_AT(tesk_type == BD_LIN, "atomic_fused_linear", 26, "tesk_type == LIN", "none.");
    const int op = (int)f(BD_EU_TYPE);
    QK_ASSERT_AT((op == LIN_MAC) || (op == LIN_ADD_SQR) || (op == LIN_SUB_SQR),
                 "atomic_fused_linear", 28,
                 "(op == LIN_MAC) || (op == LIN_ADD_SQR) || (op == LIN_SUB_SQR)", "none.");
    const uint32_t n = f(LIN_N), c = f(LIN_C), h = f(LIN_H), w = f(LIN_W);
    const uint32_t A_addr = f(LIN_A_ADDR), B_addr = f(LIN_B_ADDR), C_addr = f(LIN_C_ADDR);
    const uint32_t R_addr = f(LIN_R_ADDR);
    const bool b_const = f(LIN_B_CONST) != 0, c_const = f(LIN_C_CONST) != 0;
    const int prec = (int)f(LIN_PREC);
    QK_ASSERT_AT((prec == FP16) || (prec == BFP16) || (prec == FP32), "atomic_fused_linear", 43,
                 "(prec == FP16)|| (prec == BFP16) || (prec == FP32)", "none.");

    // Without a C operand the squares read a zero; LIN_MAC reads C.
    const bool has_c = op == LIN_MAC;
    const bool c_fixed = !has_c || c_const;
    local_mem *mem = get_local_mem(node_idx);
    const uint64_t lane_mask = get_lane_mask(cmd);
    const uint32_t c_val = has_c ? C_addr : 0u;
    if (prec == FP32 ? linear_direct<uint32_t, FP32>(mem, op, n, c, h, w, A_addr, B_addr, C_addr,
                                                     R_addr, b_const, c_fixed, B_addr, c_val,
                                                     lane_mask)
        : prec == FP16
            ? linear_direct<uint16_t, FP16>(mem, op, n, c, h, w, A_addr, B_addr, C_addr, R_addr,
                                            b_const, c_fixed, (uint16_t)B_addr,
                                            (uint16_t)c_val, lane_mask)
            : linear_direct<uint16_t, BFP16>(mem, op, n, c, h, w, A_addr, B_addr, C_addr,
                                             R_addr, b_const, c_fixed, (uint16_t)B_addr,
                                             (uint16_t)c_val, lane_mask))
        return;

    const int width = view_bytesize(prec);
    const uint64_t hw = (uint64_t)h * w;
    const uint64_t count = (uint64_t)n * c * hw;
    command_arrays arrays(QK_SRC_PATH, "atomic_fused_linear");
    void *A = arrays.get(0, count, width);
    void *R = arrays.get(1, count, width);
    void *B = b_const ? nullptr : arrays.get(2, c, width);
    void *C = (has_c && !c_const) ? arrays.get(3, c, width) : nullptr;

    const int32_t zeros[4] = {0, 0, 0, 0};
    tensor_info info;
    tensor_info_generate(n, c, h, w, A_addr, STRIDE_MODE_ALIGNED, zeros, prec, &info);
    gather_data_from_lmem(mem, &info, A, false);
    if (B) {
        tensor_info_generate(1, c, 1, 1, B_addr, STRIDE_MODE_COMPACT, zeros, prec, &info);
        gather_data_from_lmem(mem, &info, B, false);
    }
    if (C) {
        tensor_info_generate(1, c, 1, 1, C_addr, STRIDE_MODE_COMPACT, zeros, prec, &info);
        gather_data_from_lmem(mem, &info, C, false);
    }
    if (prec == FP32) {
        linear_op<uint32_t, FP32>(op, (const uint32_t *)A, (const uint32_t *)B, (const uint32_t *)C,
                                  (uint32_t *)R, n, c, hw, b_const, c_fixed, B_addr,
                                  has_c ? C_addr : 0u);
    } else if (prec == FP16) {
        linear_op<uint16_t, FP16>(op, (const uint16_t *)A, (const uint16_t *)B, (const uint16_t *)C,
                                  (uint16_t *)R, n, c, hw, b_const, c_fixed, (uint16_t)B_addr,
                                  (uint16_t)(has_c ? C_addr : 0u));
    } else if (prec == BFP16) {
        linear_op<uint16_t, BFP16>(op, (const uint16_t *)A, (const uint16_t *)B,
                                   (const uint16_t *)C, (uint16_t *)R, n, c, hw, b_const, c_fixed,
                                   (uint16_t)B_addr, (uint16_t)(has_c ? C_addr : 0u));
    } else {
        QK_ASSERT_AT(false, "atomic_fused_linear", 126, "0", "none.");
    }
    tensor_info_generate(n, c, h, w, R_addr, STRIDE_MODE_ALIGNED, zeros, prec, &info);
    scatter_data_to_lmem(mem, &info, R, lane_mask, true, false);
}
