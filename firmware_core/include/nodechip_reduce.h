#ifndef NODECHIP_REDUCE_H
#define NODECHIP_REDUCE_H

// Local reduction kernels: one tile already in local memory reduced along w,
// along h, over h and w, or over depth, height and width. Sums, means and
// maxima are pooling windows that cover the reduced extent; the minimum is
// the maximum of the negated values; the product multiplies rows (along h)
// or halves the row (along w); L2 and L1 pool squares and absolute values.
// Operands use the aligned layout; work areas are the caller's. The float
// kernels take DT_FP32, DT_FP16 or DT_BFP16; the integer kernels dequantise
// 8- and 16-bit data through DT_FP32 with an input and an output scale.
//
// The kernels use their input tile as scratch (squares, absolute values and
// tail fills are written into it) and expect the output not to overlap it.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Reduction methods.
enum {
    REDUCE_MEAN = 0,
    REDUCE_SUM = 1,
    REDUCE_MAX = 2,
    REDUCE_MIN = 3,
    REDUCE_PROD = 4,
    REDUCE_L2 = 5,  // square root of the sum of squares
    REDUCE_L1 = 6,  // sum of absolute values
};

QK_EXTERN_C_BEGIN

// Reduces w (axis 0: output (n, c, h, 1)) or h (axis nonzero: (n, c, 1, w)).
// work_addr: the first work area (the minimum's negated copy, the L2 sums,
// the product's halving tree: an aligned tensor of the input's shape);
// fp32_work_addr: the L2 sums widened to DT_FP32 for 16-bit types.
QK_EXPORT void nodechip_reduce_onedim_local(local_addr_t input_addr, local_addr_t work_addr,
                                            local_addr_t output_addr, const dim4 *shape,
                                            int method, unsigned char axis,
                                            local_addr_t fp32_work_addr, data_type_t dtype);

// Reduces h and w of every channel: output (n, c, 1, 1). work_addr receives
// the (1, c, 1, EU) partial results of a batch; min_addr the negated batch of
// the minimum (it may be the input itself).
QK_EXPORT void nodechip_reduce_hw_local(local_addr_t input_addr, local_addr_t work_addr,
                                        local_addr_t min_addr, local_addr_t output_addr,
                                        const dim4 *shape, int method,
                                        local_addr_t fp32_work_addr, data_type_t dtype);

// Reduces depth, h and w: the shape holds d x n batches, depth slices
// outermost; output (n, c, 1, 1). work_addr holds d x n partial results of
// ceil(c / 64) x EU elements per lane.
QK_EXPORT void nodechip_reduce_dhw_local(local_addr_t input_addr, local_addr_t work_addr,
                                         local_addr_t min_addr, local_addr_t output_addr,
                                         const dim4 *shape, int depth, int method,
                                         local_addr_t fp32_work_addr, data_type_t dtype);

// Integer one-axis reduction (methods 0 to 3): the input dequantised to
// DT_FP32 (x input_scale) into work A, pooled into work B (or the output when
// it is DT_FP32), requantised (x output_scale) and cast to the output type.
// divisor: the mean's divisor, 0 for the window size.
QK_EXPORT void nodechip_reduce_fix8b_onedim_local(
    local_addr_t input_addr, local_addr_t work_a_addr, local_addr_t work_b_addr,
    local_addr_t output_addr, const dim4 *shape, int method, float input_scale,
    float output_scale, unsigned char axis, int input_is_float, int output_is_float, int divisor,
    round_mode_t round_mode, data_type_t input_dtype, data_type_t output_dtype);

// Integer reduction over h and w: along h into work B, then along w.
QK_EXPORT void nodechip_reduce_fix8b_hw_local(local_addr_t input_addr, local_addr_t work_a_addr,
                                              local_addr_t work_b_addr, local_addr_t output_addr,
                                              const dim4 *shape, int method, float input_scale,
                                              float output_scale, round_mode_t round_mode,
                                              data_type_t input_dtype, data_type_t output_dtype);

// Mean (undivided) and sum of 8-bit data straight into 32-bit results.
QK_EXPORT void nodechip_reduce_fix8b_onedim_t9k_local(
    local_addr_t input_addr, local_addr_t output_addr, const dim4 *shape, int method,
    unsigned char axis, int input_is_float, int output_is_float, round_mode_t round_mode,
    data_type_t input_dtype, data_type_t output_dtype);
QK_EXPORT void nodechip_reduce_fix8b_hw_t9k_local(local_addr_t input_addr, local_addr_t work_addr,
                                                  local_addr_t output_addr, const dim4 *shape,
                                                  int method, round_mode_t round_mode,
                                                  data_type_t input_dtype,
                                                  data_type_t output_dtype);

QK_EXTERN_C_END

#endif
