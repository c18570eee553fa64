#ifndef ATOMIC_SPECIAL_FUNC_H
#define ATOMIC_SPECIAL_FUNC_H

// The special-function model (bd_func 9) and the element micro-operations of
// the special-function unit. The entry atomic_special_func is declared in
// atomic_models.h.
//
// The micro-operations compute in the calling thread's floating-point mode;
// the engine threads run with flush-to-zero and denormals-are-zero.

#include <stdint.h>

#include "base_def.h"

namespace qk::model {

// Horner evaluation of coef[0] + coef[1] x + ... + coef[n - 1] x^(n - 1),
// every product and every sum rounded to the input format (FP32, FP16 or
// BFP16). 16-bit values and coefficients sit in the low 16 bits; coeff
// points at n elements of the input format.
DataUnion microop_tailor(DataUnion x, int in_prec, int n, const void *coeff);

// Exponent part of a float: 2^(e + d) with x's sign (float output) or the
// biased exponent + d (integer output); d is 1 when x is not negative and its
// fraction exceeds about one third.
DataUnion microop_normal(DataUnion x, int in_prec, int out_prec);

// FP32 reciprocal square root: the 0x5f3759df seed refined by iter Newton
// steps; the element's 32 bits are replaced.
DataUnion microp_rsqrt(DataUnion x, int iter);

}  // namespace qk::model

#endif
