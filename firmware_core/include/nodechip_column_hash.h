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

#include <stddef.h>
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

// The kernel record: hash i takes element i (32 bytes, little-endian, below r)
// of each of the 11 input arrays and writes digest i to output. buffer is the
// 54240-byte constant buffer of variants 5 and 6; a nonzero init places the
// constants (variants 3 to 7) before hashing.
typedef struct __attribute__((packed)) column_hash_param_t {
    uint64_t input[11];
    uint64_t output;
    uint64_t buffer;
    uint32_t len;
    uint32_t init;
} column_hash_param_t;

// The column-hash request: the kernel record, then the mode (0 to 6 select
// variants 1 to 7).
typedef struct __attribute__((packed)) qk_api_column_hash_t {
    column_hash_param_t param;
    uint32_t mode;
} qk_api_column_hash_t;

// Bytes of the constant buffer of variants 5 and 6.
#define COLUMN_HASH_BUFFER_SIZE 54240u

// The kernels, variants 1 to 7: param points to a column_hash_param_t. Each
// ends after waiting for every engine; none resets the command ids.
QK_EXPORT void tpu_column_hash(const void *param);
QK_EXPORT void tpu_column_hash_v2(const void *param);
QK_EXPORT void tpu_column_hash_v3(const void *param);
QK_EXPORT void tpu_column_hash_v4(const void *param);
QK_EXPORT void tpu_column_hash_v5(const void *param);
QK_EXPORT void tpu_column_hash_v6(const void *param);
QK_EXPORT void tpu_column_hash_v7(const void *param);

// The entry wrappers: input points to the 11 input addresses in column order.
QK_EXPORT void nodechip_column_hash_global(const uint64_t *input, uint64_t output, uint32_t len);
QK_EXPORT void nodechip_column_hash_global_v2(const uint64_t *input, uint64_t output,
                                              uint32_t len);
QK_EXPORT void nodechip_column_hash_global_v3(const uint64_t *input, uint64_t output, uint32_t len,
                                              uint32_t init);
QK_EXPORT void nodechip_column_hash_global_v4(const uint64_t *input, uint64_t output, uint32_t len,
                                              uint32_t init);
QK_EXPORT void nodechip_column_hash_global_v5(const uint64_t *input, uint64_t output,
                                              uint64_t buffer, uint32_t len, uint32_t init);
QK_EXPORT void nodechip_column_hash_global_v6(const uint64_t *input, uint64_t output,
                                              uint64_t buffer, uint32_t len, uint32_t init);
QK_EXPORT void nodechip_column_hash_global_v7(const uint64_t *input, uint64_t output, uint32_t len,
                                              uint32_t init);

// Handler of the column-hash request: checks the record, runs the wrapper of
// its mode, prints the summary line and returns 0.
QK_EXPORT int32_t qk_api_column_hash(const void *payload, uint32_t size);

QK_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(column_hash_param_t) == 112);
static_assert(offsetof(column_hash_param_t, input) == 0);
static_assert(offsetof(column_hash_param_t, output) == 88);
static_assert(offsetof(column_hash_param_t, buffer) == 96);
static_assert(offsetof(column_hash_param_t, len) == 104);
static_assert(offsetof(column_hash_param_t, init) == 108);
static_assert(sizeof(qk_api_column_hash_t) == 116);
static_assert(offsetof(qk_api_column_hash_t, mode) == 112);
// Line of the request checks in this header's printed path.
#define QK_API_COLUMN_HASH_CHECK_LINE 113
#endif

#endif
