#ifndef NODECHIP_ACTIVE_H
#define NODECHIP_ACTIVE_H

// The activation local kernel: one unary function, chosen by its code, over
// a tile resident in local memory, and the stand-alone exponential.
//
// Direct codes run one tensor-engine operation (or one float helper) over
// the whole tile. The composite codes run batch group by batch group: with
// the per-batch flag 0 one step covers all n batches and the work areas
// W0..W4 sit on bank boundaries from the work address; with the flag set one
// step per batch and the areas are 64-byte aligned. Each step loads its
// constant tables (broadcast to every lane) behind the areas it uses. The
// caller reserves the work buffer (up to five areas of one step's FP32 size
// plus the tables).

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Activation type codes.
enum {
    ACTIVE_TANH = 0,
    ACTIVE_SIGMOID = 1,
    ACTIVE_EXP = 3,
    ACTIVE_ELU = 4,
    ACTIVE_SQRT = 5,
    ACTIVE_SQUARE = 6,
    ACTIVE_RSQRT = 7,
    ACTIVE_ABSVAL = 8,
    ACTIVE_LN = 9,
    ACTIVE_ROUND = 10,
    ACTIVE_CEIL = 11,
    ACTIVE_FLOOR = 12,
    ACTIVE_SIN = 13,
    ACTIVE_COS = 14,
    ACTIVE_IS_FINITE = 15,
    ACTIVE_MISH = 16,
    ACTIVE_SWISH = 17,
    ACTIVE_HSWISH = 18,
    ACTIVE_SILU = 19,
    ACTIVE_ARCSIN = 20,
    ACTIVE_ARCCOS = 21,
    ACTIVE_ARCSINH = 22,
    ACTIVE_ARCCOSH = 23,
    ACTIVE_ARCTANH = 24,
    ACTIVE_SINH = 25,
    ACTIVE_COSH = 26,
    ACTIVE_TAN = 27,
    ACTIVE_SIGN = 28,
    ACTIVE_GELU = 29,
    ACTIVE_ERF = 30,
    ACTIVE_HSIGMOID = 31,
    ACTIVE_LOG_SIGMOID = 32,
    ACTIVE_SOFT_PLUS = 33,
    ACTIVE_SOFT_SIGN = 34,
    ACTIVE_TYPE_COUNT = 35,
};

QK_EXTERN_C_BEGIN

// output = f(input) for the activation code. coef: elu alpha = coef[0],
// swish beta = coef[0], hsigmoid min(max(coef[1] x + coef[0], 0), 1); null
// for the codes that take none. A refused code, a missing coefficient array
// with the checks off, and a shape with an extent of 0 or less issue nothing.
QK_EXPORT void nodechip_active_local(local_addr_t input_addr, local_addr_t output_addr,
                                     local_addr_t work_addr, const dim4 *shape,
                                     data_type_t dtype, int active_type, int per_batch,
                                     const float *coef);

// e^input in FP32: loads the exponent coefficients and table to the two
// given addresses, then computes with the two work areas.
QK_EXPORT void nodechip_exp(local_addr_t input_addr, local_addr_t output_addr,
                            local_addr_t work0_addr, local_addr_t work1_addr,
                            local_addr_t coeff_addr, local_addr_t table_addr, int n, int c, int h,
                            int w);

QK_EXTERN_C_END

#endif
