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

// ---- transfers, shape tensors, the reshape family and the plug-in layer -------------

namespace dgl {
// Elements a shape claims (negative entries count as 1), saturated at 2^32.
uint64_t claimed_elements(const int32_t *shape, int dims);
}  // namespace dgl

void dynamic_glb_output_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_host2device_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_device2host_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_coeff2neuron_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_range_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_ref_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_const_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_op_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_slice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_pack_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_assign_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_reorder_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_expand_ndims_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_cast_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_reduce_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_unary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_squeeze_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_unsqueeze_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_shape_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_reshape_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_expand_dims_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_squeeze_dims_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_unsqueeze_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_quant_div_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_tpu_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);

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

// ---- the controller frame, shared by the controller files ----------------------------

namespace dgl {

// The parameter block into a zero-filled record of size bytes: a block
// longer than the record stops the run, a shorter one leaves the tail zero.
// The stream moves past the block.
void take_param_bytes(dynamic_context_t *ctx, void *rec, size_t size, const char *func, int line,
                      const char *expr);
template <typename Rec>
void take_param(dynamic_context_t *ctx, Rec *rec, const char *func, int line, const char *expr) {
    take_param_bytes(ctx, (void *)rec, sizeof(Rec), func, line, expr);
}
// "(tensor_info->input_num) == (2)" with the actual and expected counts.
void check_num(int actual, int expected, const char *func, int line, const char *what);
// Input 0, which every controller reads.
const tensor_spec_t &input0(const global_tensor_info_t *list, const char *func);
// An extent 0 among the first dims entries.
bool has_zero_extent(const tensor_spec_t &s);
// An extent 0 in one of the first count inputs.
bool any_empty(const global_tensor_info_t *list, int count);
// Output i into the global tensor table (its host data, if any, handed over).
void register_output(dynamic_context_t *ctx, const global_tensor_info_t *list, int i,
                     uint32_t host_data_bytes = 0);
void register_outputs(dynamic_context_t *ctx, const global_tensor_info_t *list);
// Output described as input 0 (dims, shape, elem_num) with the given dtype.
void describe_like(tensor_spec_t *out, const tensor_spec_t &in, int32_t dtype);
// Elements the tensor record's shape claims (negative entries count as 1).
uint64_t spec_volume(const tensor_spec_t &spec);
// The host data of a shape input holding count entries.
const int32_t *shape_input_data(const tensor_spec_t &spec, int64_t count, const char *func);
// The i32 word at a byte offset of a record.
int32_t word_at(const void *rec, size_t offset);

// The controllers whose layer reads input 0 and writes output 0, which keeps
// input 0's dims, shape and elem_num; its dtype is the record's word at
// dtype_offset, or input 0's (dtype_offset < 0).
template <typename Rec>
void single_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list, const char *func, int line,
                 const char *size_expr, void (*entry)(const tensor_spec_t *,
                                                      const tensor_spec_t *, const Rec *),
                 int dtype_offset) {
    Rec rec;
    take_param(ctx, &rec, func, line, size_expr);
    const tensor_spec_t &in = input0(list, func);
    if (!has_zero_extent(in)) entry(&in, &list->out_specs[0], &rec);
    describe_like(&list->out_specs[0], in, dtype_offset < 0 ? in.dtype : word_at(&rec, dtype_offset));
    register_output(ctx, list, 0);
}

// The controllers over every input whose outputs follow constant_shape_infer.
template <typename Rec>
void same_shape_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list, const char *func,
                     int line, const char *size_expr,
                     void (*entry)(const tensor_spec_t *, const tensor_spec_t *, const Rec *)) {
    Rec rec;
    take_param(ctx, &rec, func, line, size_expr);
    if (!any_empty(list, list->input_num)) entry(list->in_specs, list->out_specs, &rec);
    constant_shape_infer(list);
    register_outputs(ctx, list);
}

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

// Matrix, recurrent, softmax and normalisation layers; adaptive pooling,
// reduction and arg.
void dynamic_glb_fc_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_batch_matmul_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_softmax_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_glu_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_prelu_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_scale_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_scale_lut_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_batchnorm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_group_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_layer_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_pixel_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_lrn_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_pytorch_lstm_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_gru_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_pooling_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_pooing3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_adaptive_pool_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_reduce_full_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_arg_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);

// Data-layout, indexing and slice controllers.
void dynamic_glb_transpose_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_concat_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_split_tf_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_tile_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_pad_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_depth2space_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_upsample_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_swap_channel_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_swap_dim_inner_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_upsamplemask_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_interp_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_embedding_bag_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_index_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_index_put_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_scatternd_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_masked_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_multi_masked_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_where_squeeze_gather_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_strideslice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);
void dynamic_glb_slice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list);

#endif
