#ifndef HOST_FUNC_H
#define HOST_FUNC_H

// Processor-side operations on the small host-resident tensors of dynamic
// networks (shapes, index lists, ranges): arithmetic, reductions and
// activations, then layout and slicing. They issue no hardware command.
//
// Host data: every element is 4 bytes; QK_DTYPE_FP32 (0) means IEEE floats,
// every other type code means 32-bit signed integers with wrap-around. A shape
// has at most 8 extents, outermost first, dense row-major. Output buffers come
// from malloc and belong to the caller. An output with at least one dimension
// and no elements allocates nothing and leaves the output pointer untouched,
// but its shape and dimension count are still written. A tensor with 0 (or
// fewer) dimensions holds one element.
//
// Shapes reach these functions from the compiled stream, so oversized or
// inconsistent shapes, integer division by zero, empty reductions and ranges
// that cannot advance are refused in the unconditional fatal form.

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Advances a row-major multi-index by one. Returns 1 while the index stays
// inside the shape, 0 when it wraps back to all zeros or when dims <= 0.
QK_EXPORT int32_t increase_indice(int32_t index[], const int32_t shape[], int32_t dims);

// 1 for the comparison codes 10001..10006.
QK_EXPORT int32_t is_logical_binary_op(int32_t binary_op);

// Data type of a comparison result: QK_DTYPE_INT32.
QK_EXPORT int32_t logical_dtype(void);

// Element-wise a (op) b with right-aligned broadcasting; dtype (of a) picks
// float or integer arithmetic. Returns the output dimension count.
QK_EXPORT int32_t broadcast_data(const void *a_data, const int32_t a_shape[], int32_t a_dims,
                                 const void *b_data, const int32_t b_shape[], int32_t b_dims,
                                 int32_t dtype, int32_t binary_op, void **out_data,
                                 int32_t out_shape[]);

// Reduction over axes[0 .. axis_num-1] (every axis when axis_num <= 0) with
// methods 0 mean, 1 sum, 2 max, 3 min, 4 product, 5 and, 6 or, 7 sum of
// squares; scale applies after the mean. Returns the output dimension count.
QK_EXPORT int32_t reduce_data(const void *data, const int32_t shape[], int32_t dims, int32_t dtype,
                              const int32_t axes[], int32_t axis_num, float scale, int32_t method,
                              int32_t keep_dims, void **out_data, int32_t out_shape[]);

// One activated value; coeff is used by type 4 only.
QK_EXPORT float active_core(int32_t active_type, float x, float coeff);

// Writes begin, begin + delta, ... (running single-precision sums) while the
// value stays short of end. The caller sizes out.
QK_EXPORT void range_gen(float *out, float begin, float delta, float end);

// Same padding of one spatial dimension; the odd unit goes after.
QK_EXPORT void same_pad_calc(int32_t in_size, int32_t stride, int32_t kernel, int32_t dilation,
                             int32_t *pad_before, int32_t *pad_after);

// Joins input_num tensors along axis (a negative axis counts from the end of
// input 0's dims); inputs with an extent 0 are skipped. Always allocates.
// Returns dims[0].
QK_EXPORT int32_t concat_data(void *datas[], int32_t *shapes[], int32_t dims[], int32_t input_num,
                              int32_t axis, void **out_data, int32_t out_shape[]);

// Reverses the element order along axis; the output has the input's shape.
QK_EXPORT void reverse_data(const void *data, const int32_t shape[], int32_t dims, int32_t axis,
                            void **out_data);

// Repeats the tensor tile_coeff[i] times along each dimension i.
QK_EXPORT int32_t tile_data(const void *data, const int32_t shape[], int32_t dims,
                            const int32_t tile_coeff[], void **out_data, int32_t out_shape[]);

// Positions begin .. begin + length - 1 along axis.
QK_EXPORT int32_t slice_data_by_axis(const void *data, const int32_t shape[], int32_t dims,
                                     int32_t axis, int32_t begin, int32_t length,
                                     void **out_data, int32_t out_shape[]);

// Expands a sparse slice description (count entries with begin, end and
// stride, and begin, end, ellipsis, new-axis and shrink masks) into one dense
// entry per dimension (at most 8) with begin, end and shrink masks.
QK_EXPORT void stride_slice_dense_spec(const int32_t shape[], int32_t dims, const int32_t begin[],
                                       const int32_t end[], const int32_t strides[], int32_t count,
                                       uint32_t begin_mask, uint32_t end_mask,
                                       uint32_t ellipsis_mask, uint32_t new_axis_mask,
                                       uint32_t shrink_axis_mask, int32_t dense_shape[],
                                       int32_t *dense_dims, int32_t dense_begin[],
                                       int32_t dense_end[], int32_t dense_strides[],
                                       uint32_t *dense_begin_mask, uint32_t *dense_end_mask,
                                       uint32_t *dense_shrink_mask);

// Strided slice of a sparse slice description (note: strides before end; the
// shrink, new-axis and ellipsis masks in that order). Shrunk dimensions of
// extent 1 leave the output shape; returns its dimension count.
QK_EXPORT int32_t slice_data(const void *data, const int32_t shape[], int32_t dims,
                             const int32_t begin[], const int32_t strides[], const int32_t end[],
                             int32_t count, uint32_t begin_mask, uint32_t end_mask,
                             uint32_t shrink_axis_mask, uint32_t new_axis_mask,
                             uint32_t ellipsis_mask, void **out_data, int32_t out_shape[]);

QK_EXTERN_C_END

namespace qk {

// The range of range_gen, bounded: writes at most capacity values into out and
// returns how many it wrote; with a null out it writes nothing and returns how
// many values the range has. Lets a caller size the output first and then fill
// exactly that many.
int64_t range_gen_counted(float *out, int64_t capacity, float begin, float delta, float end);

}  // namespace qk

#endif
