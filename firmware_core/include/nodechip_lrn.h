#ifndef NODECHIP_LRN_H
#define NODECHIP_LRN_H

// Local response normalisation across the channels of an FP32 tensor in
// global memory: y = x (k + alpha / size x sum of the squares of the size
// channels around) ^ -beta. The parameter record of the dynamic entry, the
// layer, its entry and the power routine.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct __attribute__((packed)) dyn_lrn_global_param_t {
    int32_t size;  // window length across channels
    float alpha;   // scale of the window sum, divided by size
    float beta;
    float k;
    int32_t skip_code;  // non-zero: the entry does nothing
} dyn_lrn_global_param_t;
static_assert(sizeof(dyn_lrn_global_param_t) == 20);
static_assert(offsetof(dyn_lrn_global_param_t, k) == 12);
static_assert(offsetof(dyn_lrn_global_param_t, skip_code) == 16);

QK_EXTERN_C_BEGIN

// Negative extents are refused whatever the switch; an extent of 0 issues
// nothing. Issues commands only.
QK_EXPORT void nodechip_lrn(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            int n, int c, int h, int w, int size, float alpha, float beta,
                            float k);

QK_EXPORT void api_lrn_global(const tensor_spec_t *in, const tensor_spec_t *out,
                              const dyn_lrn_global_param_t *param);

// data = data ^ exponent in place over the FP32 tile {n, c, h, w}, as
// exp(exponent x ln(data)). With T the tile's bytes per lane, it uses work
// and work + T as work tiles and places its tables from work + 2T (rounded
// up to 64 bytes) to 1664 bytes further.
QK_EXPORT void tensor_xa(uint32_t data, uint32_t work, int n, int c, int h, int w,
                         float exponent);

QK_EXTERN_C_END

#endif
