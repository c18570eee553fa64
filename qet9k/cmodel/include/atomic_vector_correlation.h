#ifndef ATOMIC_VECTOR_CORRELATION_H
#define ATOMIC_VECTOR_CORRELATION_H

// The vector-correlation instruction of the tensor engine (bd_func 14): R row
// k is A[k] op B for every element k of vector A, computed by the arithmetic
// cores. The exported entry atomic_vector_correlation is declared in
// atomic_models.h.

#include <stdint.h>

#include "atomic_tensor_arithmetic.h"

namespace qk::model {

// A's layout: A_c rows of A_w elements, the last holding A_last_w; A_len is
// (A_c - 1) x A_w + A_last_w (at most 65535 x 65535; 0 or less: no row).
struct vc_geometry {
    uint32_t A_c, A_w, A_last_w;
    int64_t A_len;
};

// Fills the arithmetic record from the command: op, B's shape as C and W,
// N = A's length (capped at INT32_MAX, a length no result could hold),
// H 1, the addresses, signs and precisions (C_prec = R_prec), the true value
// in C_addr, the 16-bit rounding mode, C_is_const 1, opd_num 2, iter_num 3,
// the lane mask; every other field 0. A's layout goes to *geo.
void read_vector_correlation_reg(const uint32_t *cmd, tensor_arithmetic_param *p,
                                 vc_geometry *geo);

// Test hook: on, every operation takes the expanded road (A repeated over
// each row, B over every row) instead of one constant-operand call per row.
void vector_correlation_plain_road(bool on);

}  // namespace qk::model

#endif
