#ifndef ATOMIC_SG_H
#define ATOMIC_SG_H

// The scatter-gather models of the tensor engine (bd_func 6): atomic_sg runs
// the per-element codes 0 to 10 and 13 to 16, atomic_sgl (atomic_sgl.cpp) the
// line codes 17 to 19. Every routine reads its operands and R itself out of
// local memory into host arrays, computes there and writes R back under the
// command's lane mask, so elements it does not write keep their contents.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The command fields atomic_sg reads, filled from zero for every command.
typedef struct SG_PARAM {
    int32_t R_n;
    int32_t R_c;
    int32_t R_h;
    int32_t R_w;
    int32_t A_h;
    int32_t A_w;
    int32_t B_c;
    int32_t B_w;
    uint32_t if_fill_const;
    uint32_t limit_enable;
    uint32_t fill_value;
    uint32_t A_short_str;
    uint32_t R_prec;
    uint32_t A_prec;
    uint32_t B_prec;
    uint32_t op;
    uint32_t A_addr;
    uint32_t B_addr;
    uint32_t R_addr;
    uint64_t lane_mask;
} SG_PARAM;

QK_EXTERN_C_BEGIN

// Fills the record from a long command (lane mask from get_lane_mask).
QK_EXPORT void read_sg_reg(const uint32_t *cmd, SG_PARAM *param);

// The one-dimensional loops on packed host arrays, shared by codes 0, 5 and
// 13 (gather: R[n, c, k] from A at index B) and 3, 6 and 14 (scatter: R at
// index B from A[n, c, k]). Element width of A and R by R_prec, of B by
// B_prec, as the views gather them.
QK_EXPORT void gather_d1_core(const SG_PARAM *param, const void *A, const void *B, void *R);
QK_EXPORT void scatter_d1_core(const SG_PARAM *param, const void *A, const void *B, void *R);

QK_EXTERN_C_END

#endif
