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

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 24: the float reduction request. The shape and axis arrays are copied
// whole; a first shape entry of 0 skips the request.
typedef struct __attribute__((packed)) qk_api_reduce_t {
    uint64_t input_global_addr;
    uint64_t buffer_global_addr;  // work buffer of the two-stage and transpose roads
    uint64_t output_global_addr;
    int32_t shape[8];
    int32_t axis_list[8];
    int32_t dims;
    int32_t axis_num;
    int32_t method;
    int32_t dtype;  // qk_data_type_t
} qk_api_reduce_t;
static_assert(sizeof(qk_api_reduce_t) == 104); constexpr int QK_API_REDUCE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_reduce_t, shape) == 24);
static_assert(offsetof(qk_api_reduce_t, axis_list) == 56);
static_assert(offsetof(qk_api_reduce_t, dims) == 88);
static_assert(offsetof(qk_api_reduce_t, method) == 96);
static_assert(offsetof(qk_api_reduce_t, dtype) == 100);
constexpr size_t QK_API_REDUCE_SKIP_OFFSET = offsetof(qk_api_reduce_t, shape);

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

// Parameter record of the dynamic reduction layer: the 64 bytes the dynamic
// runtime copies from the compiled stream.
typedef struct __attribute__((packed)) reduce_full_global_spec_t {
    int32_t axis_list[8];
    int32_t axis_num;
    int32_t method;
    float input_scale;   // int8 road only
    float output_scale;  // int8 road only
    uint32_t keep_dims;  // read by the runtime's shape inference only
    uint32_t reserved;
    uint64_t buffer_global_addr;
} reduce_full_global_spec_t;
static_assert(sizeof(reduce_full_global_spec_t) == 64);
static_assert(offsetof(reduce_full_global_spec_t, axis_num) == 32);
static_assert(offsetof(reduce_full_global_spec_t, input_scale) == 40);
static_assert(offsetof(reduce_full_global_spec_t, buffer_global_addr) == 56);

// What the adaptor reads: the 64 bytes above and 16 behind them. The dynamic
// runtime copies at most 64 bytes from the stream and must zero the 16 behind
// them, so a compiled stream never reaches the size pointer; only an
// in-process caller sets the flag and the pointer (a buffer-size query).
typedef struct __attribute__((packed)) reduce_full_global_param_t {
    reduce_full_global_spec_t spec;
    uint32_t size_query;  // nonzero: size_addr receives the buffer size
    uint32_t reserved;
    uint64_t size_addr;   // uint64_t * of the caller's process
} reduce_full_global_param_t;
static_assert(sizeof(reduce_full_global_param_t) == 80);
static_assert(offsetof(reduce_full_global_param_t, size_query) == 64);
static_assert(offsetof(reduce_full_global_param_t, size_addr) == 72);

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

// Reduces a dense tensor in global memory over the axes in axis_list
// (duplicates count once; extent-1 axes are dropped) with method; the output
// keeps every axis, the reduced ones with extent 1. buffer: the work buffer
// of the transpose and two-stage roads. With buffer_size non-null, writes the
// buffer bytes the reduction needs and issues nothing.
QK_EXPORT void nodechip_reduce_full(global_addr_t input, global_addr_t buffer,
                                    global_addr_t output, const int *shape,
                                    const int *axis_list, int dims, int axis_num, int method,
                                    uint64_t *buffer_size, data_type_t dtype);

// The tiled kernels over a dense (n, c, h, w) tensor: over h (output
// (n, c, 1, w)), over w ((n, c, h, 1)) or over both ((n, c)). dims is
// ignored; the four extents are always read.
QK_EXPORT void nodechip_reduce_h(global_addr_t input, global_addr_t output, const int *shape,
                                 int dims, int method, data_type_t dtype);
QK_EXPORT void nodechip_reduce_w(global_addr_t input, global_addr_t output, const int *shape,
                                 int dims, int method, data_type_t dtype);
QK_EXPORT void nodechip_reduce_hw(global_addr_t input, global_addr_t output, const int *shape,
                                  int dims, int method, data_type_t dtype);

// Entry adaptor: input address, type, dims and shape from input_spec[0],
// output address and type from output_spec[0]; 8-bit inputs take the int8
// reduction, float inputs the float one.
QK_EXPORT void api_reduce_full_global(const tensor_spec_t *input_spec,
                                      const tensor_spec_t *output_spec,
                                      const reduce_full_global_param_t *param);

QK_EXTERN_C_END

namespace qk {
// Body of the router's row of id 24.
void api_reduce_request(const void *record);
}  // namespace qk

#endif
