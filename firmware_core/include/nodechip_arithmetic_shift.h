#ifndef NODECHIP_ARITHMETIC_SHIFT_H
#define NODECHIP_ARITHMETIC_SHIFT_H

// Integer arithmetic shift of every element of a tensor, by one constant or
// by one shift per channel, with a rounding mode and an output type of its
// own. The layer slices n and h through local memory; request id 51 reaches
// it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 51.
typedef struct __attribute__((packed)) qk_api_arithmetic_shift_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;  // the per-channel shifts, read only in mode 1
    uint64_t R_global_addr;
    int32_t shape[8];        // the first dims entries are read
    int32_t dims;
    int32_t mode;            // 1: the shift tensor; any other value: the constant
    int32_t shift;           // the constant: its low 8 bits, signed
    int32_t A_dtype;         // qk_data_type_t
    int32_t B_dtype;
    int32_t R_dtype;
    int32_t round_mode;      // qk_round_mode_t
} qk_api_arithmetic_shift_t;
constexpr int QK_API_ARITHMETIC_SHIFT_SIZE_LINE = __LINE__ + 1;
static_assert(sizeof(qk_api_arithmetic_shift_t) == 84);
static_assert(offsetof(qk_api_arithmetic_shift_t, shape) == 24);
static_assert(offsetof(qk_api_arithmetic_shift_t, dims) == 56);
static_assert(offsetof(qk_api_arithmetic_shift_t, mode) == 60);
static_assert(offsetof(qk_api_arithmetic_shift_t, shift) == 64);
static_assert(offsetof(qk_api_arithmetic_shift_t, A_dtype) == 68);
static_assert(offsetof(qk_api_arithmetic_shift_t, round_mode) == 80);

QK_EXTERN_C_BEGIN

// R = A shifted (left for a positive shift) by the channel's value of the
// shift tensor B (c values) in mode 1, else by the constant shift (its low 8
// bits, signed), rounded with round_code and converted to R_dtype. The shape
// is folded to (s0, s1, s2, s3 x s4 x ...). Issues the commands only: the
// caller owns the command ids and the final wait.
QK_EXPORT void nodechip_arithmetic_shift(global_addr_t A_global_addr,
                                         global_addr_t B_global_addr,
                                         global_addr_t R_global_addr, const int *shape, int dims,
                                         int mode, int shift, data_type_t A_dtype,
                                         data_type_t B_dtype, data_type_t R_dtype,
                                         qk_round_mode_t round_code);

// Handler of id 51: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_arithmetic_shift(const void *payload, uint32_t size);

QK_EXTERN_C_END

static_assert(QK_API_ARITHMETIC_SHIFT_SIZE_LINE == 30);

#endif
