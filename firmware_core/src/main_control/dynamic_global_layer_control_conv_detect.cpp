// Global controllers of the convolution, detection, region and sort layers
// of a dynamic run. Each takes its parameter block, runs the layer unless an
// input it looks at is empty, computes the output shapes itself and
// registers its outputs. Three layers hand a count back through the word
// after their record, which the controller keeps in its own copy.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "global_layer_util.h"
#include "api_conv_global.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "nodechip_conv3d.h"
#include "nodechip_deconv_quant.h"
#include "nodechip_deform_gather.h"
#include "nodechip_prior_box.h"
#include "nodechip_proposal_layer.h"
#include "nodechip_roi_align.h"
#include "nodechip_roi_pooling.h"
#include "nodechip_sparse_conv3d.h"
#include "nodechip_ssd_detect_out.h"
#include "nodechip_topk.h"
#include "nodechip_triangularize.h"
#include "nodechip_yolov3_detect_out.h"
#include "qk_fatal.h"
#include "tpu_node.h"
#include "tpu_utils.h"

// The controllers below share one path: fill a local record from the context, check the first
// input, call the layer entry unless an extent it looks at is zero, then write dims and shape into
// out_specs and register. Shapes are written after the call because some layers put results in the
// record that the shapes depend on. A skipped layer still gets its output described and
// registered. The helpers in the unnamed namespace hold the size arithmetic and the checks; the
// file keeps no mutable state, so what passes between steps lives in the record, the context and
// the tensor list.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

using dgl::any_empty;
using dgl::describe_like;
using dgl::has_zero_extent;
using dgl::input0;
using dgl::register_output;
using dgl::register_outputs;
using dgl::take_param;
using dgl::take_param_bytes;

namespace {

// Records whose layer writes a count into the word after them.
template <typename Rec>
struct counted_record {
    // Must stay the first member: the layer gets the address of the whole struct and finds the
    // count at a fixed byte offset from it.
    Rec rec;
    // Callers zero this before the layer runs, so a skipped layer reports zero rows instead of an
    // indeterminate value.
    int32_t count;
};
// The offset constant is what ties the layer to this struct. If a record grows or gains padding
// without its constant following, the build stops here instead of the count landing in the wrong
// bytes.
static_assert(sizeof(counted_record<yolov3_detect_out_spec_t>) ==
              YOLOV3_DETECT_OUT_COUNT_OFFSET + 4);
static_assert(sizeof(counted_record<ssd_detect_out_spec_t>) == SSD_DETECT_OUT_COUNT_OFFSET + 4);
static_assert(sizeof(counted_record<proposal_layer_spec_t>) == PROPOSAL_LAYER_COUNT_OFFSET + 4);

// Reads the record by position, in units of 32-bit words: index 2 reads bytes 8 to 11. memcpy
// keeps the read valid whatever the alignment or member type. The index is not checked, so it has
// to lie inside the record.
int32_t word(const void *rec, int index) {
    int32_t v;
    memcpy(&v, (const uint8_t *)rec + 4 * index, 4);
    return v;
}

// Rewrites shape, dims and elem_num but not dtype, so a caller that needs another type sets it
// separately. The list must not be longer than out->shape, since nothing here bounds the index.
void set_shape(tensor_spec_t *out, std::initializer_list<int32_t> shape) {
    // Clears entries beyond the new rank, which would otherwise keep extents from an earlier,
    // longer shape.
    memset(out->shape, 0, sizeof(out->shape));
    int i = 0;
    for (int32_t s : shape) out->shape[i++] = s;
    out->dims = i;
    out->elem_num = 0;
}

// Takes the function name, line and expression text from the caller, so that the report can name
// the controller and not this helper.
void check_dims(const tensor_spec_t &s, int dims, const char *func, int line, const char *expr) {
    QK_ASSERT_AT(s.dims == dims, func, line, expr, "none.");
}

// A record word the output shape divides by.
void check_divisor(int32_t value, const char *func, const char *name) {
    if (value != 0) return;
    qk::fatal_assert(QK_SRC_PATH, func, __LINE__, "stride != 0",
                     "%s is 0: the output size divides by it", name);
}

// "(lhs) == (rhs)" whose info line gives both sides with their values.
void check_eq(int32_t lhs, int32_t rhs, int line, const char *lhs_text, const char *rhs_text) {
    // The function name in the report is fixed to the deform gather shape rule, so this helper
    // fits only the checks of that rule.
    if (lhs == rhs) return;
    char expr[160];
    snprintf(expr, sizeof(expr), "(%s) == (%s)", lhs_text, rhs_text);
    qk::fatal_assert(QK_SRC_PATH, "deform_gather_shape_infer", line, expr, "%s=%d vs %s=%d",
                     lhs_text, lhs, rhs_text, rhs);
}

// One output extent of a strided window: (pad_a + size + pad_b - (k - 1)
// * dilation - 1) / stride + 1, divided unsigned.
int32_t window_out(int32_t size, int32_t pad_a, int32_t pad_b, int32_t k, int32_t dilation,
                   int32_t stride) {
    // Size 224, pads 3 and 3, kernel 7, dilation 1, stride 2: the span is 3 + 224 + 3 - 6 - 1 =
    // 223, and 223 / 2 + 1 = 112. The result is meaningful only while the dilated kernel fits the
    // padded extent, because a negative span wraps to a huge unsigned value. The stride must be
    // nonzero; callers check it first.
    const uint32_t span = (uint32_t)pad_a + (uint32_t)size + (uint32_t)pad_b -
                          ((uint32_t)k - 1u) * (uint32_t)dilation - 1u;
    return (int32_t)(span / (uint32_t)stride + 1u);
}

// One output extent of a transposed convolution: (k - 1) * dilation +
// (size - 1) * stride - pad_a - pad_b + 1, in 32-bit wrapping arithmetic.
int32_t deconv_out(int32_t size, int32_t k, int32_t stride, int32_t dilation, int32_t pad_a,
                   int32_t pad_b) {
    // Size 112, kernel 4, stride 2, dilation 1, pads 1 and 1: 3 + 222 - 1 - 1 + 1 = 224, the
    // inverse of a stride-2 window that halves 224. Unsigned operands keep an overflow defined.
    return (int32_t)(((uint32_t)k - 1u) * (uint32_t)dilation +
                     ((uint32_t)size - 1u) * (uint32_t)stride - (uint32_t)pad_a - (uint32_t)pad_b +
                     1u);
}

// A product of record words in 32-bit wrapping arithmetic.
int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// The layer writes as many outputs as the shape rule describes.
void check_outputs(const global_tensor_info_t *list, int count, const char *func,
                   const char *expr) {
    // A lower bound only: surplus outputs pass. Callers run it before touching out_specs[1] and
    // above.
    QK_ASSERT_AT(list->output_num >= count, func, __LINE__, expr, "tensor_info->output_num=%d",
                 list->output_num);
}

}  // namespace

// ---- convolutions -----------------------------------------------------------------------------

void dynamic_glb_conv_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_conv_layer_ctrl";
    conv_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 504, "ctx->layer_param_size <= sizeof(conv_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    check_dims(in, 4, kFunc, 510, "input_spec->dims == 4");
    // Checked even when the input is empty, because the output size below divides by the strides
    // whether or not the layer runs.
    check_divisor(rec.stride_h, kFunc, "stride_h");
    check_divisor(rec.stride_w, kFunc, "stride_w");
    if (!has_zero_extent(in)) api_conv_global(list->in_specs, list->out_specs, &rec);
    // Batch comes from the input and channels from the record; the two spatial extents pair top
    // with bottom padding and left with right. The output type is left as it was.
    set_shape(&list->out_specs[0], {in.shape[0], rec.oc,
                                    window_out(in.shape[2], rec.pad_top, rec.pad_bottom, rec.kh,
                                               rec.dilation_h, rec.stride_h),
                                    window_out(in.shape[3], rec.pad_left, rec.pad_right, rec.kw,
                                               rec.dilation_w, rec.stride_w)});
    register_output(ctx, list, 0);
}

void dynamic_glb_deconv_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_deconv_ctrl";
    dyn_deconv_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 3353, "ctx->layer_param_size <= sizeof(dyn_deconv_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    check_dims(in, 4, kFunc, 3359, "input_spec->dims == 4");
    // No divisor check is needed in this controller: a transposed convolution multiplies by the
    // stride, so a zero stride cannot trap.
    if (!has_zero_extent(in)) api_deconv_global(list->in_specs, list->out_specs, &rec);
    // The record is read by word: 1 is the output channels, 2 and 3 the kernel, 4 and 5 the
    // stride, 6 and 7 the dilation, each height before width. Padding is grouped by axis instead:
    // 8 and 9 belong to height, 10 and 11 to width. A change to the record layout must be carried
    // over to these indices.
    set_shape(&list->out_specs[0], {in.shape[0], word(&rec, 1),
                                    deconv_out(in.shape[2], word(&rec, 2), word(&rec, 4),
                                               word(&rec, 6), word(&rec, 8), word(&rec, 9)),
                                    deconv_out(in.shape[3], word(&rec, 3), word(&rec, 5),
                                               word(&rec, 7), word(&rec, 10), word(&rec, 11))});
    register_output(ctx, list, 0);
}

void dynamic_glb_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_conv3d_ctrl";
    dyn_conv3d_global_param_t rec;
    take_param(ctx, &rec, kFunc, 3320,
               "ctx->layer_param_size <= sizeof(dyn_conv3d_global_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    check_dims(in, 5, kFunc, 3326, "input_spec->dims == 5");
    // Same order as rec.stride, so the report names the axis whose stride is zero.
    static constexpr const char *kStride[3] = {"stride_d", "stride_h", "stride_w"};
    for (int i = 0; i < 3; i++) check_divisor(rec.stride[i], kFunc, kStride[i]);
    if (!has_zero_extent(in)) api_conv3d_global(list->in_specs, list->out_specs, &rec);
    int32_t o[3];
    // Spatial axis i sits at shape[2 + i], and its two pads are neighbours at 2i and 2i + 1. For
    // height, i is 1: shape[3] with pad[2] and pad[3].
    for (int i = 0; i < 3; i++)
        o[i] = window_out(in.shape[2 + i], rec.pad[2 * i], rec.pad[2 * i + 1], rec.kernel[i],
                          rec.dilation[i], rec.stride[i]);
    set_shape(&list->out_specs[0], {in.shape[0], (int32_t)rec.output_c, o[0], o[1], o[2]});
    register_output(ctx, list, 0);
}

// Runs the layer first and then applies the shape rule, which compares the offset input, and the
// mask input if modulated, with the window grid computed from the record. Only the strides are
// checked ahead of the call.
void dynamic_glb_deform_gather_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_deform_gather_ctrl";
    deform_gather_spec_t rec;
    take_param(ctx, &rec, kFunc, 2818, "ctx->layer_param_size <= sizeof(deform_gather_spec_t)");
    input0(list, kFunc);
    check_divisor(rec.stride_h, kFunc, "stride_h");
    check_divisor(rec.stride_w, kFunc, "stride_w");
    // Unlike the controllers that test one input, this one skips the layer when any of its inputs
    // is empty.
    if (!any_empty(list, list->input_num))
        api_deform_gather_global(list->in_specs, list->out_specs, &rec);
    // The shape rule, checked after the layer has written.
    const bool modulated = word(&rec, 0) != 0;
    // The bool adds 0 or 1: two inputs without a mask, three with one. This check comes before
    // in_specs[1] and in_specs[2] are read.
    check_eq(list->input_num, 2 + modulated, 2764, "tensor_info->input_num",
             "2 + !!spec->modulated");
    check_eq(list->output_num, 1, 2765, "tensor_info->output_num", "1");
    const tensor_spec_t &in = list->in_specs[0], &ofs = list->in_specs[1];
    check_eq(in.dims, 4, 2773, "in_spec->dims", "4");
    check_eq(ofs.dims, 4, 2774, "ofs_spec->dims", "4");
    if (modulated) check_eq(list->in_specs[2].dims, 4, 2776, "msk_spec->dims", "4");
    const int32_t kh = rec.kernel_h, kw = rec.kernel_w, groups = rec.deform_groups;
    // The wrapped sum is cast back to int32_t before the division, whereas window_out divides
    // unsigned. Height 56, pads 1 and 1, kernel 3, dilation 1, stride 1: 56 + 1 + 1 - 2 - 1 = 55,
    // then 55 / 1 + 1 = 56.
    const int32_t conved_h =
        (int32_t)((uint32_t)in.shape[2] + (uint32_t)rec.pad_h + (uint32_t)rec.pad_h_after -
                  (uint32_t)wrap_mul(kh - 1, rec.dilation_h) - 1u) /
            rec.stride_h +
        1;
    const int32_t conved_w =
        (int32_t)((uint32_t)in.shape[3] + (uint32_t)rec.pad_w + (uint32_t)rec.pad_w_after -
                  (uint32_t)wrap_mul(kw - 1, rec.dilation_w) - 1u) /
            rec.stride_w +
        1;
    check_eq(ofs.shape[0], in.shape[0], 2788, "ofs_spec->shape[0]", "input_n");
    // Two offset values for each kernel cell and group: a 3 by 3 kernel with one group needs 18
    // channels.
    check_eq(ofs.shape[1], wrap_mul(2 * kw, wrap_mul(kh, groups)), 2789, "ofs_spec->shape[1]",
             "2 * spec->kw * spec->kh * spec->deform_groups");
    // The offsets hold one entry per window position, so their spatial extents must equal the
    // computed output grid.
    check_eq(ofs.shape[2], conved_h, 2790, "ofs_spec->shape[2]", "conved_H");
    check_eq(ofs.shape[3], conved_w, 2791, "ofs_spec->shape[3]", "conved_W");
    if (modulated) {
        const tensor_spec_t &msk = list->in_specs[2];
        check_eq(msk.shape[0], in.shape[0], 2793, "msk_spec->shape[0]", "input_n");
        // One mask value per kernel cell and group, half the offset channels: 9 for a 3 by 3
        // kernel with one group.
        check_eq(msk.shape[1], wrap_mul(kw, wrap_mul(kh, groups)), 2794, "msk_spec->shape[1]",
                 "spec->kw * spec->kh * spec->deform_groups");
        check_eq(msk.shape[2], conved_h, 2795, "msk_spec->shape[2]", "conved_H");
        check_eq(msk.shape[3], conved_w, 2796, "msk_spec->shape[3]", "conved_W");
    }
    check_eq(ofs.dtype, QK_DTYPE_FP32, 2800, "ofs_spec->dtype", "FW_DTYPE_FP32");
    if (modulated)
        check_eq(in.dtype, list->in_specs[2].dtype, 2802, "in_spec->dtype", "msk_spec->dtype");
    tensor_spec_t *out = &list->out_specs[0];
    // Every kernel cell gets its own set of channels in the output: 64 input channels with a 3 by
    // 3 kernel give 576, on the window grid.
    set_shape(out, {in.shape[0], wrap_mul(kw, wrap_mul(kh, in.shape[1])), conved_h, conved_w});
    out->dtype = in.dtype;
    register_outputs(ctx, list);
}

void dynamic_glb_normal_sparse_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_normal_sparse_conv3d_ctrl";
    normal_sparse_conv3d_global_param_t rec;
    take_param(ctx, &rec, kFunc, 358,
               "ctx->layer_param_size <= sizeof(normal_sparse_conv3d_global_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    check_dims(in, 2, kFunc, 363, "input_spec->dims == 2");
    // Must precede the writes to out_specs[1] below.
    check_outputs(list, 2, kFunc, "tensor_info->output_num >= 2");
    // The layer writes the number of output sites into the record; a
    // skipped layer leaves the stream's value.
    if (!has_zero_extent(in))
        api_normal_sparse_conv3d_global(list->in_specs, list->out_specs, &rec);
    // Read only after the layer call, which may have replaced output_num. Both outputs have that
    // many rows, so they have to use the same value.
    set_shape(&list->out_specs[0], {rec.output_num, rec.output_c});
    // One column more than the coordinate dimensions: coor_dim 3 gives 4 columns.
    set_shape(&list->out_specs[1], {rec.output_num, rec.coor_dim + 1});
    register_output(ctx, list, 0);
    register_output(ctx, list, 1);
}

void dynamic_glb_subm_sparse_conv3d_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_subm_sparse_conv3d_ctrl";
    subm_sparse_conv3d_global_param_t rec;
    take_param(ctx, &rec, kFunc, 386,
               "ctx->layer_param_size <= sizeof(subm_sparse_conv3d_global_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    check_dims(in, 2, kFunc, 391, "input_spec->dims == 2");
    check_outputs(list, 4, kFunc, "tensor_info->output_num >= 4");
    if (!has_zero_extent(in)) api_subm_sparse_conv3d_global(list->in_specs, list->out_specs, &rec);
    const tensor_spec_t &coor = list->in_specs[1];
    tensor_spec_t *out = list->out_specs;
    // The number of sites does not change in this layer, so the row counts of the first two
    // outputs come from the input and no count is needed from the record.
    set_shape(&out[0], {in.shape[0], rec.output_c});
    set_shape(&out[1], {in.shape[0], coor.shape[1]});
    // Integer division: kernel_num 27 gives 27 / 2 + 1 = 14 rows, each pair_row_len long.
    set_shape(&out[2], {1, 2, rec.kernel_num / 2 + 1, rec.pair_row_len});
    // The last two outputs take the type of the coordinate input, while the first two keep the
    // type already in their descriptors.
    out[2].dtype = coor.dtype;
    set_shape(&out[3], {rec.kernel_num});
    out[3].dtype = coor.dtype;
    for (int i = 0; i < 4; i++) register_output(ctx, list, i);
}

// ---- detection, region and sort ---------------------------------------------------------------

void dynamic_glb_prior_box_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_prior_box_layer_ctrl";
    prior_box_spec_t rec;
    take_param(ctx, &rec, kFunc, 894, "ctx->layer_param_size <= sizeof(prior_box_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const bool precomputed = rec.precomputed != 0;
    // Zero priors are accepted only in the precomputed case, whose output shape does not depend on
    // them.
    QK_ASSERT_AT(rec.num_priors > 0 || precomputed, kFunc, 950, "num_priors > 0 || has_dim",
                 "internal error: prior box layer is not initialized");
    int32_t img_w = rec.img_w, img_h = rec.img_h;
    // The pair is replaced as a whole: if either extent is zero, both come from the input image
    // size, so width and height never mix two sources.
    if (img_w == 0 || img_h == 0) img_w = rec.input_img_w, img_h = rec.input_img_h;
    float step_w = rec.step_w, step_h = rec.step_h;
    // The same rule for steps: one zero step makes both derive from image size over layer size. A
    // 300 wide image on a 38 wide layer gives about 7.89.
    if (step_w == 0.0f || step_h == 0.0f) {
        step_w = (float)img_w / (float)rec.layer_w;
        step_h = (float)img_h / (float)rec.layer_h;
    }
    // The output keeps the stream's type.
    tensor_spec_t *out = &list->out_specs[0];
    // The first address handed to the layer: the input data when the boxes are precomputed, the
    // output itself when it is FP32, and the context's scratch area for other output types.
    const uint64_t work = precomputed                   ? in.addr
                          : out->dtype == QK_DTYPE_FP32 ? out->addr
                                                        : ctx->scratch_addr;
    // The size arrays of the packed record, aligned for the layer.
    float sizes[4][8];
    // Each copy moves 8 floats, 32 bytes, so each of these record arrays must be at least that
    // long.
    memcpy(sizes[0], rec.min_sizes, sizeof(sizes[0]));
    memcpy(sizes[1], rec.max_sizes, sizeof(sizes[1]));
    memcpy(sizes[2], rec.aspect_ratios, sizeof(sizes[2]));
    memcpy(sizes[3], rec.variances, sizeof(sizes[3]));
    // Heights come before widths in this call, for the steps as well as the image and layer
    // extents; swapping a pair would still compile.
    if (!has_zero_extent(in))
        nodechip_prior_box(work, out->addr, sizes[0], sizes[1], sizes[2], sizes[3], step_h, step_w,
                           rec.offset, rec.int8_scale, rec.min_size, rec.max_size,
                           rec.num_aspect_ratios, rec.var_size, img_h, img_w, rec.layer_h,
                           rec.layer_w, rec.num_priors, rec.clip, rec.precomputed,
                           tpu_type_convert((qk_data_type_t)out->dtype));
    if (precomputed) {
        set_shape(out, {1, 2, rec.precomputed_len});
    } else {
        // Here the rank is known only at run time, so set_shape with its fixed list does not fit.
        // The clear comes first because the record's array may be shorter than out->shape.
        memset(out->shape, 0, sizeof(out->shape));
        memcpy(out->shape, rec.out_shape, sizeof(rec.out_shape));
        out->dims = rec.out_dims;
        out->elem_num = 0;
    }
    register_output(ctx, list, 0);
}

namespace {

// The detection outputs: [1, 1, count, 7] from the count the layer wrote.
template <typename Rec>
void detect_out_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list, const char *func, int line,
                     const char *expr,
                     void (*entry)(const tensor_spec_t *, const tensor_spec_t *, void *)) {
    counted_record<Rec> rec;
    // The size passed is that of the bare record, not of the struct, so the parameter block is not
    // expected to cover the count.
    take_param_bytes(ctx, &rec, sizeof(Rec), func, line, expr);
    rec.count = 0;
    const tensor_spec_t &in = input0(list, func);
    // The entry takes an untyped pointer to the record with its count behind it. If the layer is
    // skipped, count stays 0 and the shape becomes {1, 1, 0, 7}.
    if (!has_zero_extent(in)) entry(list->in_specs, list->out_specs, &rec);
    set_shape(&list->out_specs[0], {1, 1, rec.count, 7});
    register_output(ctx, list, 0);
}

}  // namespace

void dynamic_glb_yolov3_detect_out_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    // The template argument has to match the entry by hand: the entry takes void *, so the
    // compiler accepts a wrong pairing.
    detect_out_ctrl<yolov3_detect_out_spec_t>(
        ctx, list, "dynamic_glb_yolov3_detect_out_layer_ctrl", 1063,
        "ctx->layer_param_size <= sizeof(yolov3_detect_out_spec_t)", api_yolov3_detect_out);
}

void dynamic_glb_ssd_detect_out_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    detect_out_ctrl<ssd_detect_out_spec_t>(ctx, list, "dynamic_glb_ssd_detect_out_layer_ctrl", 1126,
                                           "ctx->layer_param_size <= sizeof(ssd_detect_out_spec_t)",
                                           api_ssd_detect_out);
}

// Treats the input as rows along the chosen axis, all of the same length, and passes one length
// per row to the layer. Both outputs get the same shape: values in the input's type and indices as
// INT32.
void dynamic_glb_topk_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_topk_layer_ctrl";
    topk_spec_t rec;
    take_param(ctx, &rec, kFunc, 1321, "ctx->layer_param_size <= sizeof(topk_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // Caps the rank so that neither the axis nor the product over the extents goes past
    // DYNAMIC_MAX_DIMS entries.
    const int dims = in.dims < DYNAMIC_MAX_DIMS ? in.dims : DYNAMIC_MAX_DIMS;
    QK_ASSERT_AT(rec.axis >= 0 && rec.axis < dims, kFunc, __LINE__, "axis >= 0 && axis < dims",
                 "axis=%d, dims=%d", rec.axis, in.dims);
    check_outputs(list, 2, kFunc, "tensor_info->output_num >= 2");
    const bool has_index = list->input_num > 1;
    const int32_t len = in.shape[rec.axis];
    // The optional second input counts too: if it is present and empty, the layer is skipped.
    const bool empty = has_zero_extent(in) || (has_index && has_zero_extent(list->in_specs[1]));
    if (!empty) {
        // One row length per batch: the rows are the input's elements (4 bytes
        // each) in global memory, which bounds the count before the host array
        // is sized by it (and the layer counts rows in an int); a product past
        // the int64 range holds at its end.
        const int64_t count = qk::gl::extent_product(in.shape, 0, dims);
        const uint64_t mem = qk::global_mem_size();
        // len is tested first, so the division by it is reached only when it is positive.
        QK_ASSERT_AT(len > 0 && count > 0 && (uint64_t)count <= mem / 4 &&
                         count / len <= INT32_MAX,
                     kFunc, __LINE__,
                     "0 < shape[axis] && 0 < elements && elements * 4 <= global_mem_size && "
                     "elements / shape[axis] <= INT32_MAX",
                     "%lld elements along %d for %llu bytes of global memory", (long long)count,
                     len, (unsigned long long)mem);
        // Shape {8, 1000} with axis 1 has 8000 elements, so batch is 8 and lengths holds eight
        // entries of 1000.
        const int batch = (int)(count / len);
        std::vector<uint32_t> lengths((size_t)batch, (uint32_t)len);
        // Without a second input its address is passed as all ones, and has_index tells the layer
        // which case applies.
        nodechip_batch_topk(in.addr, has_index ? list->in_specs[1].addr : ~0ull,
                            list->out_specs[0].addr, list->out_specs[1].addr, has_index, rec.k,
                            rec.descending, batch, 1, lengths.data(), len,
                            tpu_type_convert((qk_data_type_t)in.dtype));
    }
    tensor_spec_t *out = list->out_specs;
    describe_like(&out[0], in, in.dtype);
    // A k that is zero, negative or not below the axis length leaves the axis whole: with length
    // 1000, k 5 gives 5 and k 2000 gives 1000.
    if (rec.k > 0 && rec.k < len) out[0].shape[rec.axis] = rec.k;
    out[0].elem_num = 0;
    // Described from the first output after its axis was cut, so the indices get the shortened
    // shape as well.
    describe_like(&out[1], out[0], QK_DTYPE_INT32);
    register_output(ctx, list, 0);
    register_output(ctx, list, 1);
}

void dynamic_glb_roi_pooling_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_roi_pooling_layer_ctrl";
    roipooling_global_param_t rec;
    take_param(ctx, &rec, kFunc, 1555,
               "ctx->layer_param_size <= sizeof(roipooling_global_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    if (!has_zero_extent(in)) api_roi_pooling_global(list->in_specs, list->out_specs, &rec);
    tensor_spec_t *out = &list->out_specs[0];
    // One output entry per row of the second input, with the channels of the first and the pooled
    // size from the record.
    set_shape(out, {list->in_specs[1].shape[0], in.shape[1], rec.pooled_h, rec.pooled_w});
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

void dynamic_glb_roi_align_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_roi_align_ctrl";
    roi_align_spec_t rec;
    take_param(ctx, &rec, kFunc, 1914, "ctx->layer_param_size <= sizeof(roi_align_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    QK_ASSERT_AT(in.dims == 4, kFunc, 1919, "tensor_info->in_specs[0].dims == 4", "none.");
    QK_ASSERT_AT(list->in_specs[1].dims == 2, kFunc, 1920, "tensor_info->in_specs[1].dims == 2",
                 "none.");
    if (!has_zero_extent(in)) api_roi_align_global(list->in_specs, list->out_specs, &rec);
    // Checked after the layer has written.
    const int64_t pooled_size = (int64_t)rec.pooled_height * rec.pooled_width;
    // The product is taken in 64 bits so that two large extents cannot overflow into a misleading
    // sign. It also guards the remainder and division below against zero.
    QK_ASSERT_AT(pooled_size > 0, kFunc, 1934, "pooled_size > 0", "none.");
    int32_t c = in.shape[1];
    // In this mode the channels are split over the pooled cells: 490 channels with 7 by 7 pooling
    // give 490 / 49 = 10. The remainder must be zero or channels would be lost.
    if (rec.position_sensitive) {
        QK_ASSERT_AT(c % pooled_size == 0, kFunc, 1936, "input_c % pooled_size == 0", "none.");
        c /= pooled_size;
    }
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, {list->in_specs[1].shape[0], c, rec.pooled_height, rec.pooled_width});
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

void dynamic_glb_rpn_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_rpn_layer_ctrl";
    counted_record<proposal_layer_spec_t> rec;
    take_param_bytes(ctx, &rec, sizeof(rec.rec), kFunc, 2500,
                     "ctx->layer_param_size <= sizeof(proposal_layer_spec_t)");
    rec.count = 0;
    const tensor_spec_t &in = input0(list, kFunc);
    // Overrides whatever the parameter block carried, so it must stay after the record is filled
    // and before the layer reads it.
    rec.rec.pre_nms_topN = 1000;
    if (!has_zero_extent(in)) api_proposal_layer(list->in_specs, list->out_specs, &rec);
    // Five values per proposal, with the row count the layer left behind the record, or zero rows
    // if it was skipped.
    set_shape(&list->out_specs[0], {rec.count, 5, 1, 1});
    register_output(ctx, list, 0);
    // The scores output, described so that later layers find its shape.
    if (rec.rec.output_score && list->output_num > 1) {
        // Uses the same count as the first output, so scores and proposals match row for row.
        set_shape(&list->out_specs[1], {rec.count, 1, 1, 1});
        register_output(ctx, list, 1);
    }
}

void dynamic_glb_triangularize_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_triangularize_ctrl";
    triangularize_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2965,
               "ctx->layer_param_size <= sizeof(triangularize_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    if (!has_zero_extent(in)) api_triangularize_global(&in, &list->out_specs[0], &rec);
    // The layer keeps shape and type, so the output is described from the input and nothing is
    // read back from the record.
    describe_like(&list->out_specs[0], in, in.dtype);
    register_output(ctx, list, 0);
}
