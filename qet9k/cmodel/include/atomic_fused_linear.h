#ifndef ATOMIC_FUSED_LINEAR_H
#define ATOMIC_FUSED_LINEAR_H

// The fused linear model (bd_func 10): LIN_MAC A x B + C, LIN_ADD_SQR
// (A + B)^2 and LIN_SUB_SQR (A - B)^2 in FP32, FP16 or BF16 with a
// per-channel or constant B (and C). The entry atomic_fused_linear is
// declared in atomic_models.h.

#include <stdint.h>

namespace qk::model {

// One element of each path, on raw element bits (FP16 and BF16 in the low
// 16 bits): the rounding steps of the engine, no fused multiply-add.
uint32_t fused_linear_fp32(int op, uint32_t a, uint32_t b, uint32_t c);
uint16_t fused_linear_fp16(int op, uint16_t a, uint16_t b, uint16_t c);
uint16_t fused_linear_bf16(int op, uint16_t a, uint16_t b, uint16_t c);

// fused_linear_fp16 over a run: r[j] = op(a[j], b, c) for j < n, as the
// instruction computes each channel's run (r apart from a or a itself).
// vector_form takes the
// processor's half-precision conversions where it has them; the element
// loop (vector_form false) gives the same bits.
void fused_linear_fp16_run(int op, const uint16_t *a, uint16_t b, uint16_t c, uint16_t *r,
                           uint64_t n, bool vector_form = true);

// fused_linear_fp32 over a run, as fused_linear_fp16_run: vector_form takes
// the processor's AVX2 form where it has it; the element loop gives the same
// bits.
void fused_linear_fp32_run(int op, const uint32_t *a, uint32_t b, uint32_t c, uint32_t *r,
                           uint64_t n, bool vector_form = true);

}  // namespace qk::model

#endif
