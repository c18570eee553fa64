#ifndef NODECHIP_GEMM_H
#define NODECHIP_GEMM_H

// The GEMM request: Y = L x R without bias, through the int8 fully connected
// layer when L is 8-bit and Y 8- or 16-bit, else through the fully connected
// layer; the handler times the request and prints the time.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The request record of id 39. Types are API codes.
typedef struct __attribute__((packed)) qk_api_gemm_t {
    uint64_t L_global_addr;
    uint64_t R_global_addr;
    uint64_t Y_global_addr;
    int32_t L_row_num;
    int32_t L_col_num;
    int32_t R_col_num;
    int32_t R_transpose;
    int32_t L_dtype;
    int32_t R_dtype;
    int32_t Y_dtype;
} qk_api_gemm_t;
static_assert(sizeof(qk_api_gemm_t) == 52);
constexpr int QK_API_GEMM_SIZE_LINE = __LINE__ - 1;
static_assert(offsetof(qk_api_gemm_t, Y_global_addr) == 16);
static_assert(offsetof(qk_api_gemm_t, L_row_num) == 24);
static_assert(offsetof(qk_api_gemm_t, R_transpose) == 36);
static_assert(offsetof(qk_api_gemm_t, L_dtype) == 40);
static_assert(offsetof(qk_api_gemm_t, R_dtype) == 44);
static_assert(offsetof(qk_api_gemm_t, Y_dtype) == 48);

QK_EXTERN_C_BEGIN

// Handler of id 39.
QK_EXPORT int32_t qk_api_gemm(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
