// Global controllers of a dynamic run for the matrix, recurrent, softmax and
// normalisation layers, and for 2-D, 3-D and adaptive pooling, reduction and
// arg. They
// share the controller frame of the element-wise controllers and print the
// same source path.
#include <stdio.h>
#include <string.h>

#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_fc.h"
#include "nodechip_glu.h"
#include "nodechip_group_norm.h"
#include "nodechip_gru.h"
#include "nodechip_lrn.h"
#include "nodechip_lstm.h"
#include "nodechip_pixel_norm.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_prelu.h"
#include "nodechip_reduce.h"
#include "nodechip_scale.h"
#include "nodechip_scalelut.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qk_fatal.h"

// Controllers that run one layer of a dynamic run and then publish what it produced. The usual
// path copies the layer's record out of the context, takes input 0 from the tensor list, calls the
// layer's api function unless an input is empty, fills in the output specs, and registers them
// with the context. The output specs are filled even when the layer was skipped, so later layers
// still get shapes. The order of describing and running differs per layer: 2-D and adaptive
// pooling fill the output spec before the call, most others after it. Helpers at the top hold the
// checks and shape rules.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

using namespace dgl;

namespace {

// "(lhs) op (rhs)" with the info line "lhs=actual vs rhs=expected".
void check_cmp(bool ok, int actual, int expected, const char *func, int line, const char *lhs,
               const char *op, const char *rhs) {
    if (ok) return;
    // Holds the assembled expression text; snprintf cuts anything longer than 160 bytes,
    // terminator included, so long operand names cannot overrun it.
    char expr[160];
    snprintf(expr, sizeof(expr), "(%s) %s (%s)", lhs, op, rhs);
    qk::fatal_assert(QK_SRC_PATH, func, line, expr, "%s=%d vs %s=%d\n", lhs, actual, rhs,
                     expected);
}

// The comparison is done here and only its result goes to check_cmp, which needs the two values
// just for the message.
void check_eq(int actual, int expected, const char *func, int line, const char *lhs,
              const char *rhs) {
    check_cmp(actual == expected, actual, expected, func, line, lhs, "==", rhs);
}

// Bounds a dims value from the stream before it drives a loop over a shape array: -1 becomes 0, so
// the loop does nothing, and anything above DYNAMIC_MAX_DIMS stops at the array's end.
int clamp_dims(int dims) { return dims < 0 ? 0 : (dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : dims); }

// Output described by input 0's dims, shape and dtype.
void describe_shape(tensor_spec_t *out, const tensor_spec_t &in) {
    out->dims = in.dims;
    // The whole array is copied, entries past dims included, so a caller may index any axis below
    // DYNAMIC_MAX_DIMS afterwards. The address and elem_num of the output are left as they were.
    memcpy(out->shape, in.shape, sizeof(out->shape));
    out->dtype = in.dtype;
}

bool is_int8(int32_t dtype) { return dtype == QK_DTYPE_INT8 || dtype == QK_DTYPE_UINT8; }

// The output dtype of a batched product of a by b; negative_word selects the
// 32-bit result of 8-bit inputs.
int32_t batch_matmul_dtype(int32_t a, int32_t b, bool negative_word) {
    // Outside the 8-bit types the result follows a alone; b and negative_word play no part.
    if (!is_int8(a)) return a;
    if (a == QK_DTYPE_UINT8 && b == QK_DTYPE_UINT8)
        return negative_word ? (int32_t)QK_DTYPE_INT32 : (int32_t)QK_DTYPE_UINT8;
    // One signed operand is enough to make the result signed: UINT8 by INT8 gives INT8, or INT32
    // when negative_word is set.
    if (a == QK_DTYPE_INT8 || b == QK_DTYPE_INT8)
        return negative_word ? (int32_t)QK_DTYPE_INT32 : (int32_t)QK_DTYPE_INT8;
    // Reached only with a UINT8 and b not an 8-bit type, whatever negative_word says.
    return QK_DTYPE_UINT8;
}

// The consistency checks and output descriptions of layer normalisation,
// after the layer has run.
void layer_norm_shape_infer(global_tensor_info_t *list, const layer_norm_global_spec_t &rec) {
    static constexpr const char *kFunc = "layer_norm_shape_infer";
    const int affine = rec.affine;
    // affine is a two-bit mask, bit 0 for the weight and bit 1 for the bias, so 0 to 3 are the
    // only legal values.
    QK_ASSERT_AT(0 <= affine && affine < 4, kFunc, 3046,
                 "0 <= common->affine && common->affine < 4", "none.");
    const bool has_weight = (affine & 1) != 0, has_bias = (affine & 2) != 0;
    // The expected counts follow from the record: affine 3 means three inputs, and need_mean
    // without need_rstd means two outputs. The list must match exactly, because the slots read
    // below depend on it.
    const int num_inputs = 1 + has_weight + has_bias;
    const int num_outputs = 1 + (rec.need_mean != 0) + (rec.need_rstd != 0);
    check_eq(list->input_num, num_inputs, kFunc, 3057, "tensor_info->input_num", "num_inputs");
    check_eq(list->output_num, num_outputs, kFunc, 3058, "tensor_info->output_num",
             "num_outputs");
    const tensor_spec_t &in = list->in_specs[0];
    const int dims = in.dims;
    const tensor_spec_t *wg = has_weight ? &list->in_specs[1] : nullptr;
    // Inputs are packed without gaps, so the bias moves up to slot 1 when there is no weight.
    const tensor_spec_t *bs = has_bias ? &list->in_specs[has_weight ? 2 : 1] : nullptr;
    if (wg) check_eq(wg->dims, dims, kFunc, 3072, "wg_spec->dims", "dims");
    if (bs) check_eq(bs->dims, dims, kFunc, 3074, "bs_spec->dims", "dims");
    int axis = rec.axis;
    // A negative axis counts from the back: -1 on a 4-d input becomes 3. The range check has to
    // follow this step, since it tests the front-counted value.
    if (axis < 0) axis += dims;
    QK_ASSERT_AT(0 <= axis && axis < dims, kFunc, 3079, "0 <= axis && axis < dims", "none.");
    for (int i = 0; i < clamp_dims(dims); i++) {
        // Weight and bias must have 1 before the axis and the input's extent from it on. For an
        // input of [2,3,4,5] with axis 2, both have to be [1,1,4,5].
        const int len = i < axis ? 1 : in.shape[i];
        if (wg) check_eq(wg->shape[i], len, kFunc, 3083, "wg_spec->shape[i]", "len");
        if (bs) check_eq(bs->shape[i], len, kFunc, 3085, "bs_spec->shape[i]", "len");
    }
    if (wg) check_eq(wg->dtype, in.dtype, kFunc, 3091, "wg_spec->dtype", "dtype");
    if (bs) check_eq(bs->dtype, in.dtype, kFunc, 3093, "bs_spec->dtype", "dtype");
    describe_shape(&list->out_specs[0], in);
    // The mean, then the rstd output: input 0's shape with 1 from the axis on.
    for (int k = 1; k < num_outputs; k++) {
        // Outputs are packed too: with only the rstd wanted, it sits in slot 1. Both statistics
        // have the same shape, so the loop need not know which one it is describing. An input of
        // [2,3,4,5] with axis 2 gives [2,3,1,1].
        tensor_spec_t *o = &list->out_specs[k];
        describe_shape(o, in);
        for (int i = axis; i < clamp_dims(dims); i++) o->shape[i] = 1;
    }
}

}  // namespace

// ---- matrix layers ----------------------------------------------------------------------------

void dynamic_glb_fc_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    fc_global_spec_t rec;
    take_param(ctx, &rec, "dynamic_glb_fc_layer_ctrl", 765,
               "ctx->layer_param_size <= sizeof(fc_global_spec_t)");
    input0(list, "dynamic_glb_fc_layer_ctrl");
    // One empty input among those listed is enough to skip the layer; the output shapes are still
    // inferred and registered below.
    if (!any_empty(list, list->input_num)) api_fc_global(list->in_specs, list->out_specs, &rec);
    fc_shape_infer(list);
    register_outputs(ctx, list);
}

void dynamic_glb_batch_matmul_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_batch_matmul_ctrl";
    batch_matmul_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2456,
               "ctx->layer_param_size <= sizeof(batch_matmul_common_spec_t)");
    const tensor_spec_t &a = input0(list, kFunc);
    // The layer runs even on an empty input and writes output 0's dims and
    // shape itself; input 1 of a one-input list is a cleared spec.
    api_batch_matmul_global(list->in_specs, list->out_specs, &rec);
    // Set after the call from both input dtypes. The sign of the record word at 28 picks the
    // 32-bit result for 8-bit inputs.
    list->out_specs[0].dtype =
        batch_matmul_dtype(a.dtype, list->in_specs[1].dtype, word_at(&rec, 28) < 0);
    register_output(ctx, list, 0);
}

void dynamic_glb_softmax_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_softmax_layer_ctrl";
    // Two inputs (the second the 8-bit table) take the table road.
    if (list->input_num == 2) {
        // Each branch declares its own record type, so the size check in take_param is made
        // against the record that the branch really uses.
        softmax_tflite_fix8b_param_t rec;
        take_param(ctx, &rec, kFunc, 1581,
                   "ctx->layer_param_size <= sizeof(softmax_tflite_fix8b_param_t)");
        if (!any_empty(list, 2))
            api_softmax_tflite_fix8b_global(list->in_specs, list->out_specs, &rec);
    } else {
        softmax_global_param_t rec;
        take_param(ctx, &rec, kFunc, 1590, "ctx->layer_param_size <= sizeof(softmax_global_param_t)");
        if (!has_zero_extent(input0(list, kFunc)))
            api_softmax_global(list->in_specs, list->out_specs, &rec);
    }
    // Shared by both branches and by the skipped case: the output has input 0's shape and dtype,
    // whichever record was read.
    describe_shape(&list->out_specs[0], input0(list, kFunc));
    register_output(ctx, list, 0);
}

void dynamic_glb_glu_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_glu_ctrl";
    glu_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 2699, "ctx->layer_param_size <= sizeof(glu_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const int dims = clamp_dims(in.dims);
    // An empty or negative extent stops the run rather than skipping the layer.
    for (int i = 0; i < dims; i++)
        QK_ASSERT_AT(in.shape[i] > 0, kFunc, 2703, "input_spec->shape[i] > 0", "none.");
    // Counted from the front from here on: split_dim -1 of a 3-d input becomes axis 2.
    const int axis = rec.split_dim < 0 ? rec.split_dim + in.dims : rec.split_dim;
    // axis indexes both shape arrays below, so it is tested against the clamped dims and not the
    // raw count.
    QK_ASSERT_AT(axis >= 0 && axis < dims, kFunc, __LINE__, "0 <= axis && axis < dims",
                 "split axis %d of a %d-d input", rec.split_dim, in.dims);
    api_glu_global(list->in_specs, list->out_specs, &rec);
    tensor_spec_t *out = &list->out_specs[0];
    describe_shape(out, in);
    // The gate consumes half of the split axis: [4,6,8] split on axis 1 gives [4,3,8]. The
    // division rounds down, so an extent of 7 would give 3.
    out->shape[axis] = in.shape[axis] / 2;
    register_output(ctx, list, 0);
}

void dynamic_glb_prelu_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    input0(list, "dynamic_glb_prelu_ctrl");
    // The shared template does the work; only the record type, the layer function and the texts
    // for the size check are specific to this layer.
    same_shape_ctrl<prelu_spec_t>(ctx, list, "dynamic_glb_prelu_ctrl", 2823,
                                  "ctx->layer_param_size <= sizeof(prelu_spec_t)", api_prelu_global);
}

void dynamic_glb_batchnorm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    input0(list, "dynamic_glb_batchnorm_ctrl");
    same_shape_ctrl<batchnorm_spec_t>(ctx, list, "dynamic_glb_batchnorm_ctrl", 2572,
                                      "ctx->layer_param_size <= sizeof(batchnorm_spec_t)",
                                      api_batchnorm_global);
}

void dynamic_glb_scale_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_scale_ctrl";
    scale_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 2604, "ctx->layer_param_size <= sizeof(scale_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // Input 1 is the scale; a one-input list reads its cleared spec.
    const tensor_spec_t &scale = list->in_specs[1];
    tensor_spec_t *out = &list->out_specs[0];
    // Only dims is set before the layer runs; shape and dtype are filled in after it by
    // describe_shape.
    out->dims = in.dims;
    // The scale may have fewer dims than the input, and this also keeps the loop below within the
    // input's own axes.
    QK_ASSERT_AT(in.dims >= scale.dims, kFunc, 2609, "input_spec->dims >= scale_spec->dims",
                 "none.");
    // Axes are matched from the front, not the back: a scale of [2,3] is held against the first
    // two extents of an input of [2,3,4]. An extent may be smaller than the input's but not
    // larger.
    for (int i = 0; i < clamp_dims(scale.dims); i++)
        QK_ASSERT_AT(in.shape[i] >= scale.shape[i], kFunc, 2611,
                     "input_spec->shape[i] >= scale_spec->shape[i]", "none.");
    // Both slots are tested whatever input_num says, as the scale is read from slot 1 in either
    // case.
    if (!any_empty(list, 2)) api_scale_global(list->in_specs, list->out_specs, &rec);
    describe_shape(out, in);
    register_output(ctx, list, 0);
}

// ---- normalisation layers -----------------------------------------------------------------------

void dynamic_glb_scale_lut_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<scalelut_param_t>(ctx, list, "dynamic_glb_scale_lut_ctrl", 3527,
                                  "ctx->layer_param_size <= sizeof(scalelut_param_t)",
                                  api_scalelut_global, -1);
}

void dynamic_glb_pixel_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<pixel_norm_global_spec_t>(
        ctx, list, "dynamic_glb_pixel_norm_ctrl", 3463,
        "ctx->layer_param_size <= sizeof(pixel_norm_global_spec_t)", api_pixel_norm_global, -1);
}

void dynamic_glb_lrn_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_lrn_global_param_t>(ctx, list, "dynamic_glb_lrn_ctrl", 3423,
                                        "ctx->layer_param_size <= sizeof(dyn_lrn_global_param_t)",
                                        api_lrn_global, -1);
}

void dynamic_glb_group_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_group_norm_ctrl";
    group_norm_global_param_t rec;
    take_param(ctx, &rec, kFunc, 2986,
               "ctx->layer_param_size <= sizeof(group_norm_global_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // Only input 0 decides whether the layer runs; other inputs are not tested for emptiness here.
    if (!has_zero_extent(in)) api_group_norm_global(list->in_specs, list->out_specs, &rec);
    describe_shape(&list->out_specs[0], in);
    register_output(ctx, list, 0);
}

void dynamic_glb_layer_norm_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_layer_norm_ctrl";
    layer_norm_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 3117, "ctx->layer_param_size <= sizeof(layer_norm_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    if (!any_empty(list, list->input_num)) {
        // The layer takes the axis counted from the front; the checks below
        // see the record as the stream gave it.
        layer_norm_global_spec_t call = rec;
        // Done on the copy only, so rec keeps its negative axis and layer_norm_shape_infer does
        // its own conversion.
        if (call.axis < 0) call.axis += in.dims;
        api_layer_norm_global(list->in_specs, list->out_specs, &call);
    }
    // Checked after the layer has written its outputs.
    layer_norm_shape_infer(list, rec);
    // Registers the optional mean and rstd along with output 0; their specs were completed by the
    // shape inference just above, so the order matters.
    register_outputs(ctx, list);
}

// ---- recurrent layers ---------------------------------------------------------------------------

void dynamic_glb_pytorch_lstm_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_pytorch_lstm_layer_ctrl";
    pytorch_lstm_param_t rec;
    take_param(ctx, &rec, kFunc, 2381, "ctx->layer_param_size <= sizeof(pytorch_lstm_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // Inputs 1 and 2 (the initial states) and outputs 1 and 2 lie in the
    // run's cleared 30-entry arrays whatever the counts.
    const tensor_spec_t &h0 = list->in_specs[1], &c0 = list->in_specs[2];
    if (!has_zero_extent(in)) {
        // batch_mode 1 means the input is laid out batch first. An input of [8,20,32] is then 8
        // batches of 20 steps; in any other mode it is 8 steps of 20 batches.
        const bool batch_first = rec.batch_mode == 1;
        rec.batch_size = batch_first ? in.shape[0] : in.shape[1];
        rec.seq_len = batch_first ? in.shape[1] : in.shape[0];
        // Batch size, sequence length and dtype in the record are overwritten from the actual
        // input, so the values that came with the stream do not matter for these three.
        rec.dtype = in.dtype;
        api_pytorch_lstm_global(list->in_specs, list->out_specs, &rec);
    }
    tensor_spec_t *y = &list->out_specs[0];
    y->dims = in.dims;
    y->shape[0] = in.shape[0];
    y->shape[1] = in.shape[1];
    // The output keeps the input's two leading extents in their given order and takes the last one
    // from the initial state: input [20,8,32] with a first state of [2,8,64] gives [20,8,64].
    y->shape[2] = h0.shape[2];
    // The final states have the same dims and shape as the initial states they replace; this holds
    // even when the layer was skipped.
    list->out_specs[1].dims = h0.dims;
    memcpy(list->out_specs[1].shape, h0.shape, sizeof(h0.shape));
    list->out_specs[2].dims = c0.dims;
    memcpy(list->out_specs[2].shape, c0.shape, sizeof(c0.shape));
    register_output(ctx, list, 0);
}

void dynamic_glb_gru_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_gru_ctrl";
    dyn_glu_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 3400, "ctx->layer_param_size <= sizeof(dyn_glu_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // An empty input skips only the call; the outputs still get their dtype and elem_num and are
    // registered.
    if (!has_zero_extent(in)) api_gru_global(list->in_specs, list->out_specs, &rec);
    // The output records carry no shape: dims and shape stay as unpacked.
    for (int i = 0; i < list->output_num; i++) {
        list->out_specs[i].dtype = in.dtype;
        list->out_specs[i].elem_num = in.elem_num;
    }
    register_outputs(ctx, list);
}

// ---- pooling, reduction and arg -----------------------------------------------------------------

namespace {

// One pooled extent: the padded extent below the kernel gives 1; else the
// floor count, one more when a remainder is left and the ceil mode is 1, or
// 2 with the window's last start (pad_first + extent) past stride x count.
// Formed in 64 bits: record values may be anything.
int32_t pooled_extent(int64_t extent, int64_t pad_first, int64_t pad_last, int64_t kernel,
                      int64_t stride, int32_t ceil_mode) {
    const int64_t padded = pad_first + extent + pad_last;
    // Returns before the division, which would otherwise work on a negative number and round
    // toward zero: a padded extent of 2 under a kernel of 3 gives 1.
    if (padded < kernel) return 1;
    // Extent 5, padding 1 and 1, kernel 2, stride 3: padded is 7, q is 1, r is 2, so the floor
    // count is 2. Ceil mode 1 makes it 3. Mode 2 stays at 2, because a third window would start at
    // 6, and 1 + 5 is not past 6. The stride must not be zero; the caller checks that.
    const int64_t q = (padded - kernel) / stride, r = (padded - kernel) % stride;
    int64_t out = q + 1;
    if (r != 0 && (ceil_mode == 1 || (ceil_mode == 2 && pad_first + extent > stride * (q + 1))))
        out++;
    return (int32_t)out;
}

}  // namespace

void dynamic_glb_pooling_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_pooling_layer_ctrl";
    pooling_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 569, "ctx->layer_param_size <= sizeof(pooling_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // The output size divides by the strides.
    QK_ASSERT_AT(rec.stride_h != 0 && rec.stride_w != 0, kFunc, __LINE__,
                 "pooling_param.stride_h != 0 && pooling_param.stride_w != 0",
                 "stride_h=%d, stride_w=%d", rec.stride_h, rec.stride_w);
    // Height and width are worked out apart, from shape entries 2 and 3, each with its own
    // padding, kernel and stride but the same ceil mode.
    const int32_t oh = pooled_extent(in.shape[2], rec.pad_top, rec.pad_bottom, rec.kh,
                                     rec.stride_h, rec.ceil_mode);
    const int32_t ow = pooled_extent(in.shape[3], rec.pad_left, rec.pad_right, rec.kw,
                                     rec.stride_w, rec.ceil_mode);
    // The output keeps the stream's dtype.
    tensor_spec_t *out = &list->out_specs[0];
    // The output spec is complete in dims and shape before the layer is called with it, and stays
    // valid if an empty input skips the call.
    out->dims = 4;
    out->shape[0] = in.shape[0];
    out->shape[1] = in.shape[1];
    out->shape[2] = oh;
    out->shape[3] = ow;
    if (!has_zero_extent(in)) api_pooling_global(&in, out, &rec);
    register_output(ctx, list, 0);
    // Mode word 2 (the word at 44): input 1 takes the output's plane size
    // and is registered as a further output of the layer.
    if (rec.is_avg_pooling == 2) {
        QK_ASSERT_AT(list->input_num > 1, kFunc, __LINE__, "tensor_info->input_num > 1",
                     "input_num=%d", list->input_num);
        tensor_spec_t *extra = &list->in_specs[1];
        // Changes the input's spec in the list itself; its two leading extents, dims, dtype and
        // address stay as given.
        extra->shape[2] = oh;
        extra->shape[3] = ow;
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)list->in_refs[1].tensor_id;
        info.addr = extra->addr;
        info.dtype = extra->dtype;
        info.dims = extra->dims;
        // Refers to the shape inside the list entry, not to a local copy, so the extents written
        // just above are the ones registered.
        info.shape = extra->shape;
        info.elem_num = extra->elem_num;
        dynamic_context_global_set_output_info(ctx, &info);
    }
}

void dynamic_glb_pooing3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_pooing3d_ctrl";
    dyn_pooling3d_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 3483,
               "ctx->layer_param_size <= sizeof(dyn_pooling3d_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    if (!has_zero_extent(in)) api_pooling3d_global(&in, out, &rec);
    out->dims = 5;
    // The first five 32-bit words of the record are the output shape, so the record's leading
    // fields must keep their place and order.
    memcpy(out->shape, &rec, 5 * sizeof(int32_t));
    out->dtype = in.dtype;
    out->elem_num = in.elem_num;
    register_output(ctx, list, 0);
}

void dynamic_glb_adaptive_pool_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_adaptive_pool_layer_ctrl";
    adaptive_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 1971, "ctx->layer_param_size <= sizeof(adaptive_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // The layer reads the output size from the output spec; the dtype stays
    // the stream's.
    tensor_spec_t *out = &list->out_specs[0];
    // Must come before the call, since the layer learns its target size from here. Only the last
    // two extents change: [2,16,7,7] with an output size of 1 by 1 becomes [2,16,1,1].
    out->dims = in.dims;
    out->shape[0] = in.shape[0];
    out->shape[1] = in.shape[1];
    out->shape[2] = rec.output_h;
    out->shape[3] = rec.output_w;
    if (!has_zero_extent(in)) api_adaptive_pool_global(&in, out, &rec);
    register_output(ctx, list, 0);
}

void dynamic_glb_reduce_full_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_reduce_full_ctrl";
    // The stream's 64 bytes; the adaptor's 16 behind them stay zero.
    reduce_full_global_param_t param;
    memset(&param, 0, sizeof(param));
    take_param(ctx, &param.spec, kFunc, 2045,
               "ctx->layer_param_size <= sizeof(reduce_full_global_spec_t)");
    // A reference into param, so the relocated buffer address set below is what the layer
    // receives.
    reduce_full_global_spec_t &rec = param.spec;
    const tensor_spec_t &in = input0(list, kFunc);
    const int dims = clamp_dims(in.dims);
    // The axes index the shape array.
    QK_ASSERT_AT(rec.axis_num <= DYNAMIC_MAX_DIMS, kFunc, __LINE__, "axis_num <= 8",
                 "axis_num=%d", rec.axis_num);
    // Negative axes are refused here and not wrapped round; each entry is later used directly as
    // an index into the local shape array.
    for (int k = 0; k < rec.axis_num; k++)
        QK_ASSERT_AT(rec.axis_list[k] >= 0 && rec.axis_list[k] < dims, kFunc, __LINE__,
                     "0 <= axis_list[i] && axis_list[i] < dims", "axis_list[%d]=%d, dims=%d", k,
                     rec.axis_list[k], in.dims);
    rec.buffer_global_addr = dynamic_context_range_relocate(ctx, rec.buffer_global_addr);
    if (!has_zero_extent(in)) api_reduce_full_global(&in, &list->out_specs[0], &param);
    int32_t shape[DYNAMIC_MAX_DIMS];
    // Works on a copy, because the reduced axes are overwritten in it and the input's spec has to
    // stay intact.
    memcpy(shape, in.shape, sizeof(shape));
    // 0 marks an axis to be dropped, 1 an axis that is kept with a single entry. A repeated axis
    // just writes the same mark again.
    for (int k = 0; k < rec.axis_num; k++) shape[rec.axis_list[k]] = rec.keep_dims ? 1 : 0;
    tensor_spec_t *out = &list->out_specs[0];
    memset(out->shape, 0, sizeof(out->shape));
    int q = 0;
    // Closes the gaps left by dropped axes. Input [2,3,4] reduced over axis 1 is marked [2,0,4]
    // and becomes [2,4] with 2 dims; with keep_dims it stays [2,1,4]. Reducing every axis without
    // keep_dims leaves 0 dims.
    for (int i = 0; i < dims; i++)
        if (shape[i] != 0) out->shape[q++] = shape[i];
    out->dims = q;
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

void dynamic_glb_arg_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_arg_ctrl";
    arg_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2725, "ctx->layer_param_size <= sizeof(arg_common_spec_t)");
    // Without inputs the cleared first entry stands for input 0 (0 dims).
    const tensor_spec_t &in = list->in_specs ? list->in_specs[0] : ctx->in_spec_store[0];
    // These checks admit 1 to 7 dims, exactly one input, and one or two outputs, before the axis
    // is converted or anything is indexed.
    check_cmp(in.dims > 0, in.dims, 0, kFunc, 2728, "input_spec->dims", ">", "0");
    check_cmp(in.dims < 8, in.dims, 8, kFunc, 2729, "input_spec->dims", "<", "8");
    check_eq(list->input_num, 1, kFunc, 2730, "tensor_info->input_num", "1");
    check_cmp(list->output_num >= 1, list->output_num, 1, kFunc, 2731, "tensor_info->output_num",
              ">=", "1");
    check_cmp(list->output_num <= 2, list->output_num, 2, kFunc, 2732, "tensor_info->output_num",
              "<=", "2");
    // Rewritten in the record itself, so the layer and the output shapes below use the same
    // front-counted axis: -1 on 4 dims becomes 3.
    if (rec.axis < 0) rec.axis += in.dims;
    QK_ASSERT_AT(rec.axis >= 0 && rec.axis < in.dims, kFunc, 2736,
                 "(spec.axis)>=(0) && (spec.axis)<(input_spec->dims)",
                 "spec.axis=%d should in range [%d,%d)\n", rec.axis, 0, in.dims);
    if (!has_zero_extent(in)) api_arg_global(&in, list->out_specs, &rec);
    // The value spec (output 1) is written even with one output.
    for (int k = 0; k < 2; k++) {
        tensor_spec_t *o = &list->out_specs[k];
        describe_shape(o, in);
        // The searched axis stays with extent 1: [2,5,3] over axis 1 gives [2,1,3] for the indices
        // and the values alike.
        o->shape[rec.axis] = 1;
    }
    // Has to follow the loop, which gave both outputs the input's dtype. Output 0 holds the
    // indices and gets its own type; output 1 keeps the input's.
    list->out_specs[0].dtype = rec.index_is_int32 ? QK_DTYPE_INT32 : QK_DTYPE_FP32;
    register_outputs(ctx, list);
}
