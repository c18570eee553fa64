#ifndef NODECHIP_ARITHMETIC_H
#define NODECHIP_ARITHMETIC_H

// FP32 arithmetic on a sorted operand: R = sort_descending(A) op B, element
// by element in row-major order, for two tensors that fit in local memory at
// once. Request id 4 reaches it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 4.
typedef struct __attribute__((packed)) qk_api_arithmetic_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    int32_t operation;  // 0 add, 1 subtract, any other value multiply
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
} qk_api_arithmetic_t;
static_assert(sizeof(qk_api_arithmetic_t) == 44); constexpr int QK_API_ARITHMETIC_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_arithmetic_t, operation) == 24);
static_assert(offsetof(qk_api_arithmetic_t, n) == 28);
static_assert(offsetof(qk_api_arithmetic_t, w) == 40);

QK_EXTERN_C_BEGIN

// Sorts the n x c x h x w FP32 values of A in descending order into R with
// the sort engine, waits for it, then R = R op B through local memory.
// Issues the commands only: the caller owns the command ids and the final
// wait.
QK_EXPORT void nodechip_arithmetic(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                   global_addr_t R_global_addr, int operation, int n, int c,
                                   int h, int w);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 4.
void api_arithmetic_request(const void *record);
}  // namespace qk

#endif
