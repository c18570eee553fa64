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

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 20: the request record. Softmax over the middle of the three extents.
typedef struct __attribute__((packed)) qk_api_softmax_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t outer_num;
    int32_t chns;
    int32_t inner_num;
    float scale;    // dequantisation scale of 8-bit input
    int32_t dtype;  // qk_data_type_t
} qk_api_softmax_t;
static_assert(sizeof(qk_api_softmax_t) == 36); constexpr int QK_API_SOFTMAX_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_softmax_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_softmax_t, outer_num) == 16);
static_assert(offsetof(qk_api_softmax_t, chns) == 20);
static_assert(offsetof(qk_api_softmax_t, inner_num) == 24);
static_assert(offsetof(qk_api_softmax_t, scale) == 28);
static_assert(offsetof(qk_api_softmax_t, dtype) == 32);

// Parameter record of the dynamic softmax layer.
typedef struct __attribute__((packed)) softmax_global_param_t {
    float scale;         // dequantisation scale of 8-bit input
    int32_t begin_axis;  // first axis of the softmax run
    int32_t end_axis;    // last axis of the run, inclusive
    int32_t is_log;      // non-zero: log-softmax
    int32_t reserved;
} softmax_global_param_t;
static_assert(sizeof(softmax_global_param_t) == 20);
static_assert(offsetof(softmax_global_param_t, begin_axis) == 4);
static_assert(offsetof(softmax_global_param_t, end_axis) == 8);
static_assert(offsetof(softmax_global_param_t, is_log) == 12);

QK_EXTERN_C_BEGIN

// Softmax (or log-softmax) over the axes begin_axis .. end_axis of a dense
// tensor in global memory: FP32 input, or 8-bit input times scale; FP32
// output of the same shape. input may equal output.
QK_EXPORT void nodechip_softmax(global_addr_t input, global_addr_t output, const int *shape,
                                int dims, int begin_axis, int end_axis, float scale, int is_log,
                                data_type_t dtype);

// The chunked road: rows outer_start .. outer_start + outer_count - 1 at
// inner position inner_index, the axis cut into chunks of slice elements.
QK_EXPORT void nodechip_softmax_local_1x1(global_addr_t input, global_addr_t output,
                                          int outer_start, int outer_count, int slice, int chns,
                                          float scale, int inner_num, int inner_index,
                                          bool is_log, data_type_t dtype);

// Entry adaptor of the dynamic runtime.
QK_EXPORT void api_softmax_global(const tensor_spec_t *input_spec,
                                  const tensor_spec_t *output_spec,
                                  const softmax_global_param_t *param);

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

// e^x of FP32 x (never positive) into dst through work0 and work1, all of
// shape: clamped at -103, the rounded integer part looked up in the 192-entry
// table of e^(i - 103) at table and the fraction summed by the 16-term
// series at coeff.
void softmax_exp_by_table(local_addr_t dst_addr, local_addr_t x, local_addr_t work0_addr,
                          local_addr_t work1_addr, local_addr_t coeff, local_addr_t table,
                          const dim4 *shape);

namespace qk {
// Body of the router's row of id 20.
void api_softmax_request(const void *record);
}  // namespace qk
#endif

#endif
