#ifndef ATOMIC_RQDQ_H
#define ATOMIC_RQDQ_H

// The requantisation family of the tensor engine (bd_func 4): its parameter
// record and the two dequantisation routines. The entry atomic_rqdq is
// declared in atomic_models.h.

#include <stdint.h>

#include "qk_export.h"

// The command's fields, in the order atomic_rqdq fills them.
typedef struct RQDQ_PARAM {
    int32_t N, C, H, W;        // shape of A and R
    int32_t B_is_const;        // parameters in the command instead of a tensor B
    int32_t A_sign, R_sign;
    int32_t A_prec, R_prec;    // PREC codes
    uint32_t A_addr;
    uint32_t B_addr;           // B's address, or the first constant word
    uint32_t R_addr;
    uint32_t param1;           // the second constant word
    int32_t round_mode;        // low 3 bits i2f_mode / shift_rd, bits 3 and up f2i_mode
    uint64_t lane_mask;
} RQDQ_PARAM;

QK_EXTERN_C_BEGIN

// Float dequantisation (eu_type 3): (A - zero point) to FP32 by i2f_mode,
// times the scale, stored as FP32. A must be INT8 or INT16.
QK_EXPORT void atomic_dq0(int node_idx, const RQDQ_PARAM *param);

// Integer dequantisation (eu_type 4): multiplier x (A - zero point), shifted
// with shift_rd, saturated to 32 bits. A must be INT8 or INT16.
QK_EXPORT void atomic_dq1(int node_idx, const RQDQ_PARAM *param);

QK_EXTERN_C_END

#endif
