#ifndef NODECHIP_ELTWISE_FIX8B_H
#define NODECHIP_ELTWISE_FIX8B_H

// Int8 eltwise: R = saturate8(saturate16(A x scale_A >> |shift_A|) +
// saturate16(B x scale_B >> |shift_B|)), 8-bit operands signed or unsigned,
// the output INT8 or UINT8 by relu and signedness. Request id 12 reaches it
// from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 12.
typedef struct __attribute__((packed)) qk_api_eltwise_fix8b_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t op;           // not read: the layer always adds
    int32_t scale_A;      // 0 to 127
    int32_t scale_B;
    int32_t A_signed;     // 1: INT8, 0: UINT8
    int32_t B_signed;
    int32_t rshift_A;
    int32_t rshift_B;
    int32_t if_relu;
    int32_t round_mode;   // round_mode_t
} qk_api_eltwise_fix8b_t;
static_assert(sizeof(qk_api_eltwise_fix8b_t) == 76); constexpr int QK_API_ELTWISE_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_eltwise_fix8b_t, n) == 24);
static_assert(offsetof(qk_api_eltwise_fix8b_t, scale_A) == 44);
static_assert(offsetof(qk_api_eltwise_fix8b_t, A_signed) == 52);
static_assert(offsetof(qk_api_eltwise_fix8b_t, rshift_A) == 60);
static_assert(offsetof(qk_api_eltwise_fix8b_t, if_relu) == 68);
static_assert(offsetof(qk_api_eltwise_fix8b_t, round_mode) == 72);

QK_EXTERN_C_BEGIN

// Slices n and h against two banks and overlaps loads, compute and stores in
// two parallel sections per step. With relu 1 the output is UINT8; with relu
// 0 and a signed operand INT8; otherwise UINT8. A shape with an extent of 0
// or less issues nothing. Issues the commands only.
QK_EXPORT void nodechip_eltwise_fix8b(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                      global_addr_t R_global_addr, int n, int c, int h, int w,
                                      int op, int scale_A, int scale_B, int A_signed,
                                      int B_signed, int rshift_A, int rshift_B, int if_relu,
                                      round_mode_t round_mode);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 12.
void api_eltwise_fix8b_request(const void *record);
}  // namespace qk

#endif
