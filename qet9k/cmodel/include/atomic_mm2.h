#ifndef ATOMIC_MM2_H
#define ATOMIC_MM2_H

// The second matrix multiply of the tensor engine (bd_func 2, sub-types 4 NN,
// 5 NT, 6 TT): its per-command record and compute functions. The entry point
// atomic_mm2 is declared with the other models in atomic_models.h.
//
// Every matrix keeps one row per lane (the aligned view (1, rows, 1, cols)).
// INT8 operands: Y (INT32) = L x (R - zero point), wrapping. FP16 or BF16
// operands: products in single precision, summed per block of 32 by the
// engine's adder (float_addtree) and added to the running value; the result
// in FP32 or narrowed to FP16 or BF16.

#include <stdint.h>

#include "atomic_mm.h"
#include "base_def.h"

// The record the model fills per command (zeroed first).
typedef struct MM2_PARAM {
    int32_t M;  // rows of the product
    int32_t K;  // inner length
    int32_t N;  // columns of the product
    uint32_t L_trans;
    uint32_t R_trans;
    uint32_t is_L_const;
    uint32_t is_R_const;
    uint32_t is_zp_const;
    int32_t LR_prec;
    int32_t Y_prec;
    uint32_t L_sign;
    uint32_t R_sign;
    uint32_t add_result;
    int32_t sub_type;
    uint32_t L_addr;  // or the L constant
    uint32_t R_addr;  // or the R constant
    uint32_t Y_addr;
    uint32_t zp_addr;  // or the zero-point constant
} MM2_PARAM;
static_assert(sizeof(MM2_PARAM) == 18 * 4);

namespace qk::model {

// INT8 path. L is the stored L (M x K, or K x M for TT) as bytes, or null
// for the constant; R the stored R likewise. zp holds zp_channels rows of
// zp_width zero points (64 x N for NN and NT, N x 1 for TT), or is null for
// the constant. Y (M x N, or N x M for TT) holds the starting INT32 values.
void atomic_mm2_int8(const MM2_PARAM *param, const uint8_t *L, const uint8_t *R, int32_t *Y,
                     const uint8_t *zp, int zp_channels, int zp_width);

// The multiply-add loop of the INT8 path over R widened to int32 with the
// zero point subtracted: Rw is K x N (NN, NT) or N x K (TT).
void atomic_mm2_core(const MM2_PARAM *param, const uint8_t *L, const int32_t *Rw, int32_t *Y);

// FP16/BF16 path: widens L and R (stored 16-bit elements, null for a
// constant), runs the FP32 core and narrows into Y (Y_prec elements, the
// stored layout). prev: the previous Y as FP32 bits with add_result, else
// null.
void atomic_mm2_half_prec(const MM2_PARAM *param, const uint16_t *L, const uint16_t *R, void *Y,
                          const uint32_t *prev);

// The single-precision multiply and block sum over widened operands, in the
// orientation of the stored result: out[a][b] (A x B, row-major) starts at
// prev[a][b] (FP32 bits) or +0 and takes, per block of 32 consecutive k, the
// block sum s of the products X[a][k] x Z[k][b]: y = s + y. X is A x K with
// row step x_step, Z is K x B with row step z_step (0 for a constant).
// NN and NT: a = m, b = n, X = L, Z = R; TT: a = n, b = m, X = R as stored,
// Z = L as stored. Z may instead come as BF16 values (z_bf16, same layout
// and step, Z null; not for a constant), which the forms widen as they go.
struct mm2_fp32_job {
    const float *X;
    int64_t x_step;
    const float *Z;
    int64_t z_step;
    int64_t A, B, K;
    float *out;
    const uint32_t *prev;
    const uint16_t *z_bf16 = nullptr;
};
// isa: the form (each gives the plain form's bits).
void atomic_mm2_core_fp32(const mm2_fp32_job &job, mm_isa isa = MM_ISA_AUTO);
// allow_wide: the widest form the processor has, else the 4-lane form.
void atomic_mm2_core_fp32(const mm2_fp32_job &job, bool allow_wide);

// Whether the 16-lane form (on processors with the fused 16-bit dot
// products) and the 8-lane form may take exact blocks through 16-bit integer
// multiply-adds; both ways give the same bits. Returns the previous setting
// (for tests of the other way).
bool mm2_allow_integer_form(bool allow);

// MM2's narrowing of an FP32 result to BF16: NaN 0x7fff, infinities kept,
// zero exponent a zero of its sign, otherwise rounded to nearest even (a
// carry may reach infinity).
uint16_t mm2_bf16_narrow(uint32_t x);

// n BF16 values widened to FP32 (the bits moved up by 16), 16 at a time on
// processors with the 512-bit extensions.
void mm2_bf16_widen_array(const uint16_t *src, float *out, int64_t n);

}  // namespace qk::model

#endif
