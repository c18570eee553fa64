#ifndef NODECHIP_COLUMN_HASH_H
#define NODECHIP_COLUMN_HASH_H

// The column hash: a Poseidon hash (width 12, S-box x^5, 8 full and 57
// partial rounds) of columns of 11 elements of the BLS12-381 scalar field.
//
// Constant tables of the optimised permutation. Every entry is one field
// element: 16 little-endian 16-bit limbs (32 bytes), in Montgomery form
// (value * 2^256 mod r), below r.
//   PH11_C        compressed round constants: 0..11 before the first round,
//                 12 + 12f .. 23 + 12f for first-half full round f = 0..3,
//                 60 + k for partial round k = 0..56 (element 0 only),
//                 117 + 12f .. 128 + 12f for second-half full round f = 0..2
//   PH11_M        MDS matrix, row-major: M[i][j] = 1 / (i + j + 12)
//   PH11_P        pre-sparse matrix of the fourth first-half full round
//   PH11_S0       corner entry of every sparse matrix
//   PH11_SR       row parts of the 57 sparse matrices, 11 entries each
//   PH11_SC       column parts of the 57 sparse matrices, 11 entries each
//   PH11_DT       domain tag of the capacity element, 2047
//   PH11_DT_HACK  the capacity element after the first constant addition

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT extern const uint16_t PH11_C[153][16];
QK_EXPORT extern const uint16_t PH11_M[144][16];
QK_EXPORT extern const uint16_t PH11_P[144][16];
QK_EXPORT extern const uint16_t PH11_S0[1][16];
QK_EXPORT extern const uint16_t PH11_SR[627][16];
QK_EXPORT extern const uint16_t PH11_SC[627][16];
QK_EXPORT extern const uint16_t PH11_DT[1][16];
QK_EXPORT extern const uint16_t PH11_DT_HACK[1][16];

QK_EXTERN_C_END

#endif
