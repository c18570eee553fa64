#ifndef DYNAMIC_GLOBAL_CONTROL_H
#define DYNAMIC_GLOBAL_CONTROL_H

// The global half of a dynamic run's layer dispatch: the controllers that
// global_func_map holds, and the shape rules they share. A controller takes
// its parameter block from the stream, skips the layer when an input it
// looks at is empty, calls the layer's entry, describes its outputs and
// registers them in the global tensor table. Every check prints the path
// of the controller file.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "dynamic_context.h"

// ---- shape rules ---------------------------------------------------------------------

// Output 0 takes input 0's dtype, dims and shape; its elem_num is the
// inputs' common non-zero elem_num.
void constant_shape_infer(global_tensor_info_t *list);
// Output 0 of a fully connected layer: input 0 the data, input 1 the weight.
void fc_shape_infer(global_tensor_info_t *list);
// The reshape rule over count values (positive, 0, -1, -2, -3, -4, below
// -4); returns the output entries written (at most 8).
int reshape_helper(const int32_t *in, int in_dims, const int32_t *values, int count,
                   int32_t *out, int32_t fill);
// Dimensions without the listed axes of size 1 (every dimension above 1
// when no axis is listed); returns the dimensions written.
int squeeze_shape(const int32_t *shape, int dims, const int32_t *axes, int n, int32_t *out);
// Dimensions with 1 at the listed output positions; returns dims + n.
int unsqueeze_shape(const int32_t *shape, int dims, const int32_t *axes, int n, int32_t *out);
// Depth to space (or back, is_inversed) of a 4-d shape by block[0] x block[1].
void get_depth2space_output_shape(const int32_t *in, int32_t *out, const int32_t *block,
                                  bool in_is_nchw, bool out_is_nchw, bool is_inversed);
// Output 0 of masked fill: input 0's dims, shape and dtype.
void masked_fill_shape_infer(global_tensor_info_t *list);

// ---- frame helpers shared by the controller files ----------------------------------

namespace dgl {
// The parameter block into size zeroed bytes at rec: a longer block stops
// the run at func:line with expr.
void take_param_bytes(dynamic_context_t *ctx, void *rec, size_t size, const char *func, int line,
                      const char *expr);
const tensor_spec_t &input0(const global_tensor_info_t *list, const char *func);
bool has_zero_extent(const tensor_spec_t &s);
bool any_empty(const global_tensor_info_t *list, int count);
void register_output(dynamic_context_t *ctx, const global_tensor_info_t *list, int i);
void register_outputs(dynamic_context_t *ctx, const global_tensor_info_t *list);
void describe_like(tensor_spec_t *out, const tensor_spec_t &in, int32_t dtype);
}  // namespace dgl

// ---- controllers ---------------------------------------------------------------------

void dynamic_glb_eltbinary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_bcbinary_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_constbinary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_eltwise_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_relu_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_active_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_masked_fill_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_cast_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_clip_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_where_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_constant_fill_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_lut_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_mulshift_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_requant_float_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_requant_int_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_dequant_float_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_dequant_int_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
// Convolution, detection, region and sort layers.
void dynamic_glb_conv_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_deconv_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_deform_gather_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_normal_sparse_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_subm_sparse_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_prior_box_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_yolov3_detect_out_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_ssd_detect_out_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_topk_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_roi_pooling_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_roi_align_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_rpn_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_triangularize_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);

#endif
