#ifndef NODECHIP_SOFTMAX_H
#define NODECHIP_SOFTMAX_H

// Local softmax kernel: softmax or log-softmax of a tile in local memory
// along h (axis 2), along w (axis 3) or over both, batch by batch, FP32
// results. The exponential takes no exponential instruction: the argument,
// clamped at -103, is split into an integer part looked up in a table of
// e^(i - 103) and a fraction summed by a 16-term series.
//
// Buffer layout per lane, in order: for DT_INT8 / DT_UINT8 input the batch
// converted to FP32 (one aligned (1, c, h, w) FP32 tensor); the reduced
// values; 32 series coefficients; the 192-entry table; work0 and work1 (one
// aligned FP32 (1, c, h, w) tensor each); for log-softmax of other input
// types work2, one more such tensor, which receives the exponentials.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Input DT_FP32, or 8-bit data dequantised with scale; other types are read
// as FP32. log: 1 for log-softmax.
QK_EXPORT void nodechip_softmax_local(uint32_t input_addr, uint32_t output_addr,
                                      uint32_t buffer_addr, int n, int c, int h, float scale,
                                      int w, unsigned char log, int begin_axis, int end_axis,
                                      data_type_t dtype);

QK_EXTERN_C_END

#ifdef __cplusplus
// The maximum (method 2) or sum (method 1) of FP32 src along the softmax
// axes into dst; buffer holds the first pass of a long w reduction.
void softmax_axis_reduce(local_addr_t src, local_addr_t dst, local_addr_t buffer,
                         const dim4 *shape, int begin_axis, int end_axis, int method);
#endif

#endif
