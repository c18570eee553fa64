#ifndef NODECHIP_NORMALIZE_H
#define NODECHIP_NORMALIZE_H

// L2 normalisation of an FP32 tensor in global memory followed by a scale.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Every position's channel vector (or, with across_spatial, every batch
// row) divided by sqrt(sum of squares + eps), then multiplied by scale_val
// (channel_shared) or by the c FP32 values at scale_global_addr, and with
// relu passed through a ReLU. Negative extents are refused whatever the
// switch; an extent of 0 issues nothing. Issues commands only.
QK_EXPORT void nodechip_normalize_forward(global_addr_t input_global_addr,
                                          global_addr_t output_global_addr,
                                          global_addr_t scale_global_addr, bool across_spatial,
                                          bool channel_shared, int n, int c, int h, int w,
                                          int relu, float eps, float scale_val);

QK_EXTERN_C_END

#endif
