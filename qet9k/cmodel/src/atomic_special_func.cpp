// The special-function model (bd_func 9): power series with per-lane
// coefficient tables, the exponent part and the Newton reciprocal square
// root, and the micro-operations of the special-function unit behind them.
// Products and sums are rounded separately (this file builds without
// floating-point contraction).
#include "atomic_special_func.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdint.h>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "qk_fatal.h"
#include "sfu_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_special_func";

namespace qk::model {

namespace {

// Path the micro-operations print.
constexpr const char *kCorePath = "qet9k/cmodel/src/sfu_core";

#define SFU_CORE_ASSERT(cond, func, line, expr, ...)                                   \
    do {                                                                               \
        if (__builtin_expect(!(cond), 0))                                              \
            ::qk::fatal_assert(kCorePath, func, line, expr, __VA_ARGS__);              \
    } while (0)

// One Horner step in each format: acc x + c with the product and the sum
// rounded separately.
struct step_fp32 {
    using T = uint32_t;
    static T step(T acc, T x, T c) {
        const float p = bits_f32(acc) * bits_f32(x);
        return f32_bits(p + bits_f32(c));
    }
};
struct step_fp16 {
    using T = uint16_t;
    static T step(T acc, T x, T c) {
        const uint16_t p = f16_narrow_rne(f32_bits(bits_f32(f16_widen(acc)) * bits_f32(f16_widen(x))));
        return f16_narrow_rne(f32_bits(bits_f32(f16_widen(p)) + bits_f32(f16_widen(c))));
    }
};
struct step_bf16 {
    using T = uint16_t;
    static float wide(T v) { return bits_f32((uint32_t)v << 16); }
    static T step(T acc, T x, T c) {
        const float a = wide(acc), b = wide(x);
        const uint16_t p = bf16_narrow_rule(f32_bits(a * b), [&] { return (double)a * (double)b; });
        const float pw = wide(p), cw = wide(c);
        return bf16_narrow_rule(f32_bits(pw + cw), [&] { return (double)pw + (double)cw; });
    }
};

template <typename S>
inline typename S::T horner(typename S::T x, int n, const typename S::T *coef) {
    typename S::T acc = coef[n - 1];
    for (int k = n - 2; k >= 0; k--) acc = S::step(acc, x, coef[k]);
    return acc;
}

// Exponent part of a pattern with exp_bits exponent bits and frac_bits
// fraction bits; the round-up threshold is thr (fraction strictly above).
template <int kExpBits, int kFracBits, uint32_t kThr, bool kInt>
inline uint32_t normal_bits(uint32_t x) {
    constexpr int kW = 1 + kExpBits + kFracBits;
    constexpr uint32_t kFracMask = (1u << kFracBits) - 1, kExpMask = (1u << kExpBits) - 1;
    const uint32_t sign = (x >> (kW - 1)) & 1, e = (x >> kFracBits) & kExpMask;
    const uint32_t d = (sign == 0 && (x & kFracMask) > kThr) ? 1u : 0u;
    if constexpr (kInt) return e + d;
    return sign << (kW - 1) | ((e + d) & kExpMask) << kFracBits;
}

inline uint32_t rsqrt_bits(uint32_t x, int iter) {
    const float xf = bits_f32(x);
    float y = bits_f32(0x5f3759dfu - (uint32_t)((int32_t)x >> 1));
    for (int i = 0; i < iter; i++) {
        const float hx = 0.5f * xf;
        const float t = (hx * y) * y;
        const float u = 1.5f - t;
        y = y * u;
    }
    return f32_bits(y);
}

void check_tailor(int in_prec, int n, const void *coeff) {
    SFU_CORE_ASSERT(in_prec == FP16 || in_prec == BFP16 || in_prec == FP32, "microop_tailor", 9,
                    "in_prec == FP16 || in_prec == BFP16 || in_prec == FP32",
                    "prec type(0x%d) is not supported\n\n", in_prec);
    SFU_CORE_ASSERT(n >= 1, "microop_tailor", 10, "coeff_len >=1",
                    "coeff_len(0x%d) must be equal or greater than 1 \n\n", n);
    SFU_CORE_ASSERT(coeff != NULL, "microop_tailor", 11, "p_coeff != __null", "none.");
}

void check_normal(int in_prec, int out_prec) {
    if (in_prec == FP16)
        SFU_CORE_ASSERT(out_prec == INT16 || out_prec == FP16, "microop_normal", 50,
                        "out_prec == INT16 || out_prec == FP16",
                        "output prec type(0x%d) is not supported\n\n", out_prec);
    else if (in_prec == BFP16)
        SFU_CORE_ASSERT(out_prec == INT16 || out_prec == BFP16, "microop_normal", 52,
                        "out_prec == INT16 || out_prec == BFP16",
                        "output prec type(0x%d) is not supported\n\n", out_prec);
    else if (in_prec == FP32)
        SFU_CORE_ASSERT(out_prec == INT32 || out_prec == FP32, "microop_normal", 54,
                        "out_prec == INT32 || out_prec == FP32",
                        "output prec type(0x%d) is not supported\n\n", out_prec);
    else
        SFU_CORE_ASSERT(false, "microop_normal", 55, "0",
                        "input prec type(0x%d) is not supported\n\n", in_prec);
}

using normal_fn = uint32_t (*)(uint32_t);

normal_fn pick_normal(int in_prec, int out_prec) {
    const bool to_int = out_prec == INT16 || out_prec == INT32;
    if (in_prec == FP32) return to_int ? normal_bits<8, 23, 0x2aaaab, true> : normal_bits<8, 23, 0x2aaaab, false>;
    if (in_prec == FP16) return to_int ? normal_bits<5, 10, 341, true> : normal_bits<5, 10, 341, false>;
    return to_int ? normal_bits<8, 7, 43, true> : normal_bits<8, 7, 43, false>;
}

// ---------------------------------------------------------------------------
// Command execution.

struct sfu_param {
    int func, op;
    uint32_t N, C, H, W;
    uint32_t A_addr, R_addr, table_addr;
    int A_prec, R_prec;
    int iter, coeff_len;
    uint64_t lane_mask;
};

// Elements of a channel row through a per-channel callback: rows of H x W
// elements in n, c order.
template <typename T, typename F>
void for_rows(const sfu_param &p, const T *A, T *R, F f) {
    const uint64_t hw = (uint64_t)p.H * p.W;
    for (uint64_t n = 0; n < p.N; n++)
        for (uint32_t c = 0; c < p.C; c++) {
            const uint64_t off = ((uint64_t)n * p.C + c) * hw;
            f(A + off, R + off, hw, c);
        }
}

template <typename S>
void run_series(const sfu_param &p, const void *A, void *R, const void *table) {
    using T = typename S::T;
    const T *tab = (const T *)table;
    const int n = p.coeff_len;
    for_rows<T>(p, (const T *)A, (T *)R, [&](const T *a, T *r, uint64_t cnt, uint32_t c) {
        const T *coef = tab + (uint64_t)(c % 64) * (uint64_t)n;
        for (uint64_t i = 0; i < cnt; i++) r[i] = horner<S>(a[i], n, coef);
    });
}

// A host array of count elements of width bytes; a size that overflows or
// cannot be allocated is refused.
class host_array {
public:
    host_array(uint64_t count, int width) {
        unsigned long long bytes = 0;
        if (!__builtin_mul_overflow((unsigned long long)count, (unsigned long long)width, &bytes) &&
            bytes <= (unsigned long long)(SIZE_MAX / 2))
            ptr_ = malloc(bytes ? (size_t)bytes : 1);
        else
            bytes = ~0ull;
        QK_ASSERT_AT(ptr_ != NULL, "atomic_special_func", __LINE__, "buffer != NULL",
                     "cannot allocate %llu bytes\n", bytes);
    }
    ~host_array() { free(ptr_); }
    host_array(const host_array &) = delete;
    host_array &operator=(const host_array &) = delete;
    void *data() const { return ptr_; }

private:
    void *ptr_ = nullptr;
};

}  // namespace

DataUnion microop_tailor(DataUnion x, int in_prec, int n, const void *coeff) {
    check_tailor(in_prec, n, coeff);
    DataUnion r = x;
    if (in_prec == FP32)
        r.u32 = horner<step_fp32>(x.u32, n, (const uint32_t *)coeff);
    else if (in_prec == FP16)
        r.u16 = horner<step_fp16>(x.u16, n, (const uint16_t *)coeff);
    else
        r.u16 = horner<step_bf16>(x.u16, n, (const uint16_t *)coeff);
    return r;
}

DataUnion microop_normal(DataUnion x, int in_prec, int out_prec) {
    check_normal(in_prec, out_prec);
    DataUnion r = x;
    const uint32_t v = pick_normal(in_prec, out_prec)(in_prec == FP32 ? x.u32 : x.u16);
    if (in_prec == FP32)
        r.u32 = v;
    else
        r.u16 = (uint16_t)v;
    return r;
}

DataUnion microp_rsqrt(DataUnion x, int iter) {
    DataUnion r;
    r.u32 = rsqrt_bits(x.u32, iter);
    return r;
}

}  // namespace qk::model

void atomic_special_func(int node_idx, const uint32_t *cmd) {
    using namespace qk::model;
    const char *fn = "atomic_special_func";
    sfu_param p{};
    auto f = [&](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    p.func = (int)f(BD_FUNC_F);
    p.op = (int)f(BD_EU_TYPE);
    p.N = f(SFU_N);
    p.C = f(SFU_C);
    p.H = f(SFU_H);
    p.W = f(SFU_W);
    p.A_addr = f(SFU_A_ADDR);
    p.R_addr = f(SFU_R_ADDR);
    p.A_prec = (int)f(SFU_A_PREC);
    p.R_prec = (int)f(SFU_R_PREC);
    p.lane_mask = get_lane_mask(cmd);
    QK_ASSERT_AT(p.func == BD_SFU, fn, 40, "tesk_type == SFU", "none.");

    const bool series = p.op == SFU_TAYLOR || p.op == SFU_TAYLOR_4X;
    if (p.op == SFU_RSQ) {
        p.iter = (int)f(SFU_ITER) + 1;
        QK_ASSERT_AT(p.iter <= 4, fn, 49, "1 <= iter_num && iter_num <= 4", "none.");
    } else if (p.op == SFU_NORM) {
    } else if (series) {
        p.coeff_len = (int)f(SFU_TABLE_LEN);
        p.table_addr = f(SFU_TABLE_ADDR);
        QK_ASSERT_AT((p.table_addr & 0x3f) == 0, fn, 56, "(taylor_table_addr & 0x3f) == 0",
                     " Taylor coeff table addr must be aligned in 64 bytes \n");
        QK_ASSERT_AT(p.coeff_len >= 2, fn, 57, "taylor_coeff_len >= 2",
                     " Taylor coeff length must be equal or greater 2 \n");
    } else {
        QK_ASSERT_AT(false, fn, 43,
                     "(sfu_op == SFU_RSQ) || (sfu_op == SFU_NORM) || (sfu_op == SFU_TAYLOR)|| "
                     "(sfu_op == SFU_TAYLOR_4X)",
                     "none.");
    }

    local_mem *mem = get_local_mem(node_idx);
    tensor_info info;
    const uint32_t rows = series ? std::min<uint32_t>(p.C, 64) : 0;
    host_array table((uint64_t)rows * (uint64_t)p.coeff_len, view_bytesize(p.A_prec));
    if (series) {
        const int32_t tstride[4] = {0, 0, p.coeff_len, 1};
        tensor_info_generate(1, rows, 1, (uint32_t)p.coeff_len, p.table_addr,
                             STRIDE_MODE_EXPLICIT, tstride, p.A_prec, &info);
        gather_data_from_lmem(mem, &info, table.data(), false);
    }

    const uint64_t total = (uint64_t)p.N * p.C * p.H * p.W;
    const int a_size = view_bytesize(p.A_prec);
    host_array A(total, a_size), R(total, a_size);
    tensor_info_generate(p.N, p.C, p.H, p.W, p.A_addr, STRIDE_MODE_ALIGNED, nullptr, p.A_prec,
                         &info);
    gather_data_from_lmem(mem, &info, A.data(), false);
    QK_ASSERT_AT(a_size != 1, fn, 91, "0", "none.");

    if (series) {
        if (total != 0) check_tailor(p.A_prec, p.coeff_len, table.data());
        if (p.A_prec == FP32)
            run_series<step_fp32>(p, A.data(), R.data(), table.data());
        else if (p.A_prec == FP16)
            run_series<step_fp16>(p, A.data(), R.data(), table.data());
        else
            run_series<step_bf16>(p, A.data(), R.data(), table.data());
    } else if (p.op == SFU_NORM) {
        if (total != 0) check_normal(p.A_prec, p.R_prec);
        if (total != 0) {
            const normal_fn nf = pick_normal(p.A_prec, p.R_prec);
            if (a_size == 4) {
                const uint32_t *a = (const uint32_t *)A.data();
                uint32_t *r = (uint32_t *)R.data();
                for (uint64_t i = 0; i < total; i++) r[i] = nf(a[i]);
            } else {
                const uint16_t *a = (const uint16_t *)A.data();
                uint16_t *r = (uint16_t *)R.data();
                for (uint64_t i = 0; i < total; i++) r[i] = (uint16_t)nf(a[i]);
            }
        }
    } else if (a_size == 4) {
        const uint32_t *a = (const uint32_t *)A.data();
        uint32_t *r = (uint32_t *)R.data();
        for (uint64_t i = 0; i < total; i++) r[i] = rsqrt_bits(a[i], p.iter);
    }

    // Commands from prebuilt streams are not checked by the encoder: the
    // reciprocal square root is defined for 4-byte data only, and R must
    // have A's element size.
    QK_ASSERT_AT(p.op != SFU_RSQ || (a_size == 4 && p.A_prec != INT4 && p.A_prec != 7), fn,
                 __LINE__, "0", "none.");
    QK_ASSERT_AT(view_bytesize(p.R_prec) == a_size, fn, __LINE__,
                 "get_bytesize(res_prec) == get_bytesize(in_prec)", "none.");

    tensor_info_generate(p.N, p.C, p.H, p.W, p.R_addr, STRIDE_MODE_ALIGNED, nullptr, p.R_prec,
                         &info);
    scatter_data_to_lmem(mem, &info, R.data(), p.lane_mask, true, false);
}
