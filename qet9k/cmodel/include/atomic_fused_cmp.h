#ifndef ATOMIC_FUSED_CMP_H
#define ATOMIC_FUSED_CMP_H

// The fused compare-select model (bd_func 13): per element A is compared
// with B and C or D selected; sub-types 22 and 25 also write max / min of A
// and B. The entry atomic_fused_cmp is declared in atomic_models.h.

#include <stdint.h>

#include "base_def.h"

namespace qk::model {

// One command's parameters. Sizes of the A/B and C/D elements are the
// widths the local-memory views move for the two precision codes.
struct fused_cmp_param {
    uint64_t count;  // N x C x H x W
    uint32_t A_is_const, B_is_const, C_is_const, D_is_const;
    uint32_t A_const, B_const, C_const, D_const;
    uint32_t A_short_str, B_short_str;
    uint32_t AB_prec, CD_prec;
    uint32_t sign;
    uint32_t op;
    // The element loop alone, without the vector form (which gives the same
    // bits), for tests that compare the two.
    bool element_loop = false;
};

// A > B and A < B on the element bits in the low 8, 16 or 32 bits of a and
// b, by compare type t (CM_DTYPE); t = CM_UNKNOWN is always false.
bool ab_gt(DataUnion a, DataUnion b, int t);
bool ab_lt(DataUnion a, DataUnion b, int t);
bool ab_eq(DataUnion a, DataUnion b, int t);

// Fills the constant operands' buffers and computes every element in order.
// A and B hold count elements of the A/B width, C and D of the C/D width; R0
// has the A/B width for 22 and 25, else the C/D width; R1 (C/D width) is
// used by 22 and 25 only. Sub-types outside 22..26 write nothing.
void fused_cmp_core(void *A, void *B, void *C, void *D, void *R0, void *R1,
                    const fused_cmp_param *p);

}  // namespace qk::model

#endif
