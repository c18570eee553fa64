#ifndef NODECHIP_ELTWISE_H
#define NODECHIP_ELTWISE_H

// N-input eltwise in floating point (FP32, FP16 or BF16): the product, the
// coefficient-weighted sum or the maximum (optionally with a mask of mask
// values) of up to eight tensors of one shape, folded pairwise into R. The
// tensor engine is programmed directly, one chunk of rows at a time, with no
// parallel sections. Request id 11 reaches it from the host.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 11 (a shorter payload reads zeros for the missing fields).
typedef struct __attribute__((packed)) qk_api_eltwise_t {
    uint64_t A_global_addr;
    uint64_t B_global_addr;
    uint64_t R_global_addr;
    uint64_t mask_global_addr;
    uint32_t reserved;
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
    int32_t op;            // 0 product, 1 weighted sum, 2 maximum
    uint32_t coeff[2];     // bit patterns of the element type
    int32_t need_mask;
    uint32_t mask_value[2];
    int32_t if_relu;
    int32_t dtype;         // qk_data_type_t
} qk_api_eltwise_t;
static_assert(sizeof(qk_api_eltwise_t) == 84); constexpr int QK_API_ELTWISE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_eltwise_t, n) == 36);
static_assert(offsetof(qk_api_eltwise_t, op) == 52);
static_assert(offsetof(qk_api_eltwise_t, coeff) == 56);
static_assert(offsetof(qk_api_eltwise_t, need_mask) == 64);
static_assert(offsetof(qk_api_eltwise_t, mask_value) == 68);
static_assert(offsetof(qk_api_eltwise_t, if_relu) == 76);
static_assert(offsetof(qk_api_eltwise_t, dtype) == 80);

// Parameters of the dynamic eltwise layer.
typedef struct __attribute__((packed)) eltwise_global_spec_t {
    int32_t op;              // 0 product, 1 weighted sum, 2 maximum
    int32_t if_relu;
    float coeff[8];          // integer form: the words of entries 0 and 1 are the scales
    uint64_t mask_global_addr;
    int32_t input_num;       // 1 to 8
    int32_t need_mask;
    uint32_t mask_value[8];
    int32_t rshift_A;        // integer form
    int32_t rshift_B;
    uint8_t reserved0[24];
    int32_t round_mode;      // qk_round_mode_t, integer form
    uint8_t reserved1[4];
} eltwise_global_spec_t;
static_assert(sizeof(eltwise_global_spec_t) == 128);
static_assert(offsetof(eltwise_global_spec_t, mask_global_addr) == 40);
static_assert(offsetof(eltwise_global_spec_t, input_num) == 48);
static_assert(offsetof(eltwise_global_spec_t, mask_value) == 56);
static_assert(offsetof(eltwise_global_spec_t, rshift_A) == 88);
static_assert(offsetof(eltwise_global_spec_t, round_mode) == 120);

QK_EXTERN_C_BEGIN

// Entry adaptor of the dynamic eltwise layer: float inputs (FP32, FP16,
// BF16) run the N-input layer with the coefficients converted to the input
// type; INT8 and UINT8 inputs run the two-input integer layer.
QK_EXPORT void api_eltwise_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                                  const eltwise_global_spec_t *param);

// One pairwise step over the n x c x h x w elements: R = A op B (op 0
// product; op 1 coefA x A + coefB x B, a coefficient of 1 not multiplied and
// a coefB of 0 dropping B; op 2 maximum, with need_mask the mask becomes
// mask_value where B > A and keeps its value elsewhere), then relu with
// if_relu. A first step (maximum only) copies A to R and sets the mask to
// mask_value.
QK_EXPORT void nodechip_eltwise_twoinput_cal(global_addr_t A_global_addr,
                                             global_addr_t B_global_addr,
                                             global_addr_t R_global_addr,
                                             global_addr_t mask_global_addr, int n, int c, int h,
                                             int w, int op, uint32_t coeff_A, uint32_t coeff_B,
                                             int need_mask, uint32_t mask_value, int first,
                                             int if_relu, data_type_t dtype);

// Folds count inputs pairwise into R: ops 0 and 1 with a single input write
// nothing; op 2 starts from input 0. Issues the commands only.
QK_EXPORT void nodechip_eltwise(const global_addr_t *input_global_addrs,
                                global_addr_t R_global_addr, global_addr_t mask_global_addr,
                                int count, int n, int c, int h, int w, int op,
                                const uint32_t *coeffs, int need_mask, const uint32_t *mask_values,
                                int if_relu, data_type_t dtype);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 11.
void api_eltwise_request(const void *record);
}  // namespace qk

#endif
