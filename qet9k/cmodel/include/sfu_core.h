#ifndef SFU_CORE_H
#define SFU_CORE_H

// The special-function unit of the model: the element micro-operations
// (microop_tailor, microop_normal, microp_rsqrt, declared in
// atomic_special_func.h) and the row loops the instruction model runs them
// through. A row loop takes its format once and keeps its inner loop free of
// type and mode branches; the FP32 series evaluates a block of elements per
// coefficient, with the same two roundings per step as the single-element
// form.
//
// Everything computes in the calling thread's floating-point mode; the
// engine threads run with flush-to-zero and denormals-are-zero.

#include <stdint.h>

#include "atomic_special_func.h"

namespace qk::model {

// The micro-operations' refusals, printed with the path
// qet9k/cmodel/src/sfu_core: a series format other than FP16, BFP16 or
// FP32, fewer than one coefficient, a missing table; an exponent-part output
// that does not fit the input format, an input that is not a float.
void sfu_check_tailor(int in_prec, int n, const void *coeff);
void sfu_check_normal(int in_prec, int out_prec);

// r[i] = series of a[i] over the n coefficients at coef, for cnt elements of
// in_prec (FP32: 4-byte elements, FP16 and BFP16: 2-byte). in_prec must have
// passed sfu_check_tailor.
void sfu_series_row(int in_prec, const void *a, void *r, uint64_t cnt, const void *coef, int n);

// r[i] = exponent part of a[i] for cnt elements of in_prec's size; the pair
// must have passed sfu_check_normal.
void sfu_normal_row(int in_prec, int out_prec, const void *a, void *r, uint64_t cnt);

// r[i] = reciprocal square root of the FP32 a[i] after iter Newton steps.
void sfu_rsqrt_row(const uint32_t *a, uint32_t *r, uint64_t cnt, int iter);

}  // namespace qk::model

#endif
