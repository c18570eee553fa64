// Global controllers of a dynamic run for the layers that move, gather or
// slice data without computing on it: transpose, concatenation, split, tile,
// pad, depth-to-space, channel swap, dimension roll, nearest upsampling,
// max-unpooling, resize, embedding bag, index select and put, scatter-nd,
// the masked selects and the strided slices. Every output shape is derived
// here from the input specs and the record; the layers never report one.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "global_layer_util.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "host_func.h"
#include "nodechip_concat.h"
#include "nodechip_depth2space.h"
#include "nodechip_embeddingbag.h"
#include "nodechip_index_put.h"
#include "nodechip_index_select.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_masked_select.h"
#include "nodechip_pad.h"
#include "nodechip_scatter_nd.h"
#include "nodechip_shuffle_channel.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "nodechip_transpose.h"
#include "nodechip_upsample.h"
#include "nodechip_upsamplemask.h"
#include "api_local_elementwise.h"
#include "qk_fatal.h"

// The messages name the controller file these controllers belong to.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

using namespace dgl;

namespace {

// Length of the local shape arrays below and the ceiling that clamp_dims holds a rank to.
constexpr int kMaxDims = DYNAMIC_MAX_DIMS;

// The parameter block of the fused where-squeeze-gather, read by the
// controller alone.
typedef struct __attribute__((packed)) where_squeeze_gather_spec_t {
    int32_t input_num;  // gathered tensors plus the mask
    int32_t axis[8];    // gather axis of each gathered tensor
    uint8_t reserved0[4];
    uint64_t buffer_global_addr;
    int32_t flag;
    uint8_t reserved1[4];
} where_squeeze_gather_spec_t;
// The record is filled from raw bytes, so its layout is pinned at compile time: 4 + 32 + 4 bytes
// put the address at 40, its 8 bytes put flag at 48, and 4 + 4 more close the block at 56.
static_assert(sizeof(where_squeeze_gather_spec_t) == 56);
static_assert(offsetof(where_squeeze_gather_spec_t, axis) == 4);
static_assert(offsetof(where_squeeze_gather_spec_t, buffer_global_addr) == 40);
static_assert(offsetof(where_squeeze_gather_spec_t, flag) == 48);

// The record of the slice layer type: bit i takes axis i whole.
typedef struct __attribute__((packed)) slice_param_t {
    int32_t whole_axis_bits;
} slice_param_t;
static_assert(sizeof(slice_param_t) == 4);

// "(lhs) op (rhs)" with the info line "lhs=%d vs rhs=%d", actual first.
void check_cmp(bool ok, int64_t lhs, int64_t rhs, const char *func, int line, const char *lhs_text,
               const char *op, const char *rhs_text) {
    // The text is built only after a failed comparison, so a passing check costs one branch.
    if (ok) return;
    char expr[160];
    // check_eq(in.dims, 4, ...) on a tensor of rank 3 gives the expression "(input_spec->dims) ==
    // (4)" and the info line "input_spec->dims=3 vs 4=4". Text beyond 159 characters is cut, not
    // overrun.
    snprintf(expr, sizeof(expr), "(%s) %s (%s)", lhs_text, op, rhs_text);
    qk::fatal_assert(QK_SRC_PATH, func, line, expr, "%s=%d vs %s=%d", lhs_text, (int)lhs,
                     rhs_text, (int)rhs);
}

void check_eq(int64_t lhs, int64_t rhs, const char *func, int line, const char *lhs_text,
              const char *rhs_text) {
    check_cmp(lhs == rhs, lhs, rhs, func, line, lhs_text, "==", rhs_text);
}

// Input i, refused when the layer has fewer inputs.
const tensor_spec_t &input_at(const global_tensor_info_t *list, int i, const char *func) {
    // Callers pass constant indices from 1 up, so only the upper bound is tested. The reported
    // function is the caller's, while the reported line is the one in this helper.
    QK_ASSERT_AT(i < list->input_num && list->in_specs, func, __LINE__,
                 "input index < tensor_info->input_num", "input %d of %d", i, list->input_num);
    return list->in_specs[i];
}

// A normalised axis of a dims-d tensor, refused outside 0 .. dims - 1.
int axis_in(int32_t axis, int dims, const char *func, const char *what) {
    // Widened to 64 bits before the sum. With dims=4, axis -1 becomes 3 and axis -5 becomes -1,
    // which the check refuses; with dims=0 no axis passes.
    const int64_t a = axis < 0 ? (int64_t)axis + dims : axis;
    QK_ASSERT_AT(a >= 0 && a < dims, func, __LINE__, "axis >= 0 && axis < dims",
                 "%s=%d, dims=%d", what, axis, dims);
    return (int)a;
}

// The output described with dims entries of shape and the dtype.
void describe(tensor_spec_t *out, int dims, const int32_t *shape, int32_t dtype) {
    // Only rank, extents, dtype and element count are written; the other fields, the address among
    // them, keep their values. The extents are cleared before the copy, so shape must not point
    // into out->shape itself.
    out->dims = dims;
    memset(out->shape, 0, sizeof(out->shape));
    if (dims > 0) memcpy(out->shape, shape, (size_t)dims * sizeof(int32_t));
    out->dtype = dtype;
    out->elem_num = 0;
}

// Keeps a rank usable as a loop bound and copy length for arrays of kMaxDims entries: -1 gives 0
// and 9 gives 8.
int clamp_dims(int dims) { return dims < 0 ? 0 : dims > kMaxDims ? kMaxDims : dims; }

// The controllers whose shape rule runs after the layer: the block, the
// layer over every input unless one is empty, then the rule's count checks
// ("(tensor_info->input_num) == (inputs)" at line, the output count at line
// + 1) under the rule's name.
template <typename Rec>
void run_then_count(dynamic_context_t *ctx, global_tensor_info_t *list, Rec *rec,
                    const char *ctrl, int size_line, const char *size_expr,
                    void (*entry)(const tensor_spec_t *, const tensor_spec_t *, const Rec *),
                    const char *rule, int line, int inputs) {
    // The record belongs to the caller because its shape rule reads the fields again after this
    // returns, for example the block sizes or the upsampling factor.
    take_param(ctx, rec, ctrl, size_line, size_expr);
    // The count test comes first so that an empty input list never reaches the layer. An empty
    // input skips the layer alone; the checks below still run.
    if (list->input_num >= 1 && !any_empty(list, list->input_num))
        entry(list->in_specs, list->out_specs, rec);
    // These come before the caller's own rule, which goes on to index the inputs it counts here.
    check_num(list->input_num, inputs, rule, line, "input_num");
    check_num(list->output_num, 1, rule, line + 1, "output_num");
}

}  // namespace

// ---- data layout -------------------------------------------------------------------------

void dynamic_glb_transpose_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_transpose_layer_ctrl";
    transpose_param_t rec;
    take_param(ctx, &rec, kFunc, 535, "ctx->layer_param_size <= sizeof(transpose_param_t)");
    // The size field would be written through as an address of this process:
    // a stream's bytes never are, and the layer runs.
    rec.size_addr = 0;
    const tensor_spec_t &in = input0(list, kFunc);
    const int dims = clamp_dims(in.dims);
    // With order_from_host set, the permutation in the record is replaced by the first dims values
    // of input 1, and both the shape rule and the layer then use that one.
    if (rec.order_from_host && dims > 0)
        memcpy(rec.order, shape_input_data(input_at(list, 1, kFunc), dims, kFunc),
               (size_t)dims * 4);
    int32_t shape[kMaxDims] = {};
    for (int i = 0; i < dims; i++) {
        // Each entry indexes in.shape on the next step, so it is bounded first. Negative axes are
        // refused here, not wrapped.
        QK_ASSERT_AT(rec.order[i] >= 0 && rec.order[i] < dims, kFunc, __LINE__,
                     "order[i] >= 0 && order[i] < dims", "order[%d]=%d, dims=%d", i,
                     rec.order[i], dims);
        // Output axis i takes the extent of input axis order[i]: shape [2, 3, 4] with order [2, 0,
        // 1] gives [4, 2, 3].
        shape[i] = in.shape[rec.order[i]];
    }
    // An empty input has nothing to move, so the layer is skipped, but the output is still
    // described and registered.
    if (!has_zero_extent(in)) api_transpose_global(list->in_specs, list->out_specs, &rec);
    tensor_spec_t *out = &list->out_specs[0];
    // The output keeps the dtype already in its spec instead of taking the input's.
    describe(out, dims, shape, out->dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_concat_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_concat_ctrl";
    uint8_t *buf = ctx->ctrl_buffer;
    // The record comes in two reads: a head of two words, then one word per input. Both reads use
    // the same buffer, so the count and axis are copied out before the second overwrites them.
    dynamic_stream_read(ctx, buf, 8);
    const int32_t input_num = word_at(buf, 0), axis = word_at(buf, 4);
    QK_ASSERT_AT(input_num > 0, kFunc, 2002, "input_num > 0", "none.");
    // Computed in 64 bits so that a huge count cannot wrap and pass. The bound is strict: the
    // words must leave part of the buffer unused.
    QK_ASSERT_AT((int64_t)input_num * 4 < (int64_t)sizeof(ctx->ctrl_buffer), kFunc, 2004,
                 "input_num * sizeof(int) < sizeof(unpack_buffer)", "none.");
    dynamic_stream_read(ctx, buf, (size_t)input_num * 4);
    QK_ASSERT_AT(input_num <= list->input_num, kFunc, __LINE__,
                 "input_num <= tensor_info->input_num", "input_num=%d, tensor_info->input_num=%d",
                 input_num, list->input_num);
    const tensor_spec_t &in = input0(list, kFunc);
    // The normalised axis serves the shape rule below only.
    const int a = axis_in(axis, in.dims, kFunc, "axis");
    if (!any_empty(list, input_num)) {
        // The layer receives the axis as read.
        concat_global_param_t param{input_num, axis, (const int32_t *)buf};
        api_concat_global(list->in_specs, &list->out_specs[0], &param);
    }
    tensor_spec_t *out = &list->out_specs[0];
    describe(out, in.dims, in.shape, in.dtype);
    int64_t sum = 0;
    // Only the first input_num inputs count, and the sum is kept in 64 bits until it is stored.
    // Shapes [2, 3] and [2, 5] with axis -1 give a=1 and sum 8, so the output is [2, 8].
    for (int i = 0; i < input_num; i++) sum += list->in_specs[i].shape[a];
    out->shape[a] = (int32_t)sum;
    register_output(ctx, list, 0);
}

void dynamic_glb_split_tf_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_split_tf_ctrl";
    static_assert(sizeof(split_global_param_t) == 224);
    constexpr int kSlots = 50;
    split_global_param_t *block = (split_global_param_t *)ctx->ctrl_buffer;
    // The block is read straight into the control buffer and stays there, so size entries changed
    // below are changed in the block the layer receives.
    dynamic_stream_read(ctx, block, sizeof(*block));
    const tensor_spec_t &in = input0(list, kFunc);
    // The word at offset 216 picks the source of the sizes: up to 1 they come from the block,
    // above 1 from input 1.
    const bool from_block = word_at(block, 216) <= 1;
    // The sizes, in place at offset 4 of the aligned buffer.
    int32_t *sizes = (int32_t *)(ctx->ctrl_buffer + 4);
    int32_t count = block->split_num;
    // Limits the writes of the equal split further down, because a size tensor may hold fewer
    // entries than there are parts.
    uint64_t capacity = kSlots;  // entries the sizes array holds
    if (!from_block) {
        const tensor_spec_t &size_tensor = input_at(list, 1, kFunc);
        QK_REQ_ASSERT_AT(size_tensor.dims == 1, kFunc, 3211, "size_tensor->dims == 1");
        // The length of the size tensor replaces the block's split_num as the count.
        count = size_tensor.dims > 0 ? size_tensor.shape[0] : 0;
        // Completed in place, like the block.
        sizes = (int32_t *)shape_input_data(size_tensor, count > 0 ? count : 0, kFunc);
        capacity = spec_volume(size_tensor);
    }
    QK_REQ_ASSERT_AT(count <= 8 && count > 0, kFunc, 3214, "split_num <= 8 && split_num>0");
    QK_ASSERT_AT(count <= kSlots, kFunc, __LINE__, "split_num <= 50",
                 "split_num=%d: the block holds 50 sizes", count);
    // With a count of 1, sizes[0] is a number of parts and later a divisor, so it must be
    // positive.
    QK_ASSERT_AT(count != 1 || sizes[0] > 0, kFunc, __LINE__, "split_size[0] > 0",
                 "a split count of 1 cuts split_size[0]=%d equal parts", count == 1 ? sizes[0] : 0);
    // A count of 1 with sizes[0]=3 means three equal parts, while a count of 3 means three listed
    // sizes. This is worked out before the sizes are completed, since that step can overwrite
    // sizes[0].
    const int parts = count == 1 ? sizes[0] : (count > 0 ? count : 0);
    // Bounds the loop over out_specs at the end, which describes and registers one output per
    // part.
    QK_ASSERT_AT(parts <= kSlots && parts <= list->output_num, kFunc, __LINE__,
                 "split parts <= tensor_info->output_num && split parts <= 50",
                 "parts=%d, tensor_info->output_num=%d", parts, list->output_num);
    int32_t axis = word_at(block, 0);
    if (axis < 0) axis += in.dims;
    QK_REQ_ASSERT_AT(axis >= 0 && axis < in.dims, kFunc, 3218,
                     "split_axis >= 0 && split_axis < input_spec->dims");
    axis = axis_in(axis, in.dims, kFunc, "split_axis");
    const int32_t extent = in.shape[axis];
    // With two or more sizes, a negative entry stands for what the others leave. Extent 10 with
    // sizes [3, -1, 2] leaves 5, so the list becomes [3, 5, 2].
    if (count >= 2) {
        int64_t rest = extent;
        int last_negative = -1;
        for (int k = 0; k < count; k++) {
            if (sizes[k] >= 0) rest -= sizes[k];
            else last_negative = k;
        }
        if (last_negative >= 0) sizes[last_negative] = (int32_t)rest;
    } else if (count == 1 && sizes[0] != extent) {
        // The equal split is written out as a plain list: extent 12 with sizes[0]=3 sets split_num
        // to 3 and the sizes to [4, 4, 4]. n is saved first because the loop overwrites sizes[0].
        const int32_t n = sizes[0];
        block->split_num = n;
        for (int k = 0; k < n && (uint64_t)k < capacity; k++) sizes[k] = extent / n;
    }
    // The rewrite above updates split_num in the block, so sizes from the block give the new count
    // (3 in that example), while sizes from input 1 keep their count of 1.
    const int32_t count_after = from_block ? block->split_num : count;
    if (!has_zero_extent(in) && (in.dtype == QK_DTYPE_FP32 || in.dtype == QK_DTYPE_INT32))
        api_split_tf_global(&in, list->out_specs, block);
    for (int k = 0; k < parts; k++) {
        tensor_spec_t *out = &list->out_specs[k];
        describe(out, in.dims, in.shape, in.dtype);
        // A count still at 1 means the sizes list may not hold one entry per part, so the extent
        // is computed instead. Extent 4 with sizes[0]=4 skips the rewrite, and each of the four
        // parts gets 4 / 4 = 1.
        out->shape[axis] = count_after == 1 ? extent / parts : sizes[k];
        register_output(ctx, list, k);
    }
}

void dynamic_glb_tile_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_tile_ctrl";
    tile_global_param_t rec;
    take_param(ctx, &rec, kFunc, 2862, "ctx->layer_param_size <= sizeof(tile_global_param_t)");
    // The range rule without a test for 0: unmapped addresses become all ones.
    rec.buffer_global_addr = dynamic_context_range_relocate(ctx, rec.buffer_global_addr);
    input0(list, kFunc);
    // Taken as a writable reference because the override below replaces the spec's own fields.
    tensor_spec_t &in = list->in_specs[0];
    // A nonzero word at offset 52 makes the record's rank, extents and dtype stand in for those of
    // input 0. They are written into the spec itself, so the layer and the shape rule see the same
    // tensor.
    if (word_at(&rec, 52)) {
        const int32_t dims = word_at(&rec, 88);
        QK_ASSERT_AT(dims >= 0 && dims <= kMaxDims, kFunc, __LINE__, "override dims <= 8",
                     "override dims=%d", dims);
        in.dims = dims;
        memcpy(in.shape, (const uint8_t *)&rec + 56, (size_t)dims * 4);
        in.dtype = word_at(&rec, 92);
    }
    // Read after the override, so that the coefficient count and the output rank follow the
    // replaced rank.
    const int dims = clamp_dims(in.dims);
    // A zero word at offset 48 means the coefficients come from input 1, one per input axis;
    // otherwise those in the record stand.
    if (word_at(&rec, 48) == 0) {
        const tensor_spec_t &coeff = input_at(list, 1, kFunc);
        QK_ASSERT_AT(coeff.dims == 1 && coeff.shape[0] >= in.dims, kFunc, 2876,
                     "coeff_spec->dims == 1 && coeff_spec->shape[0] >= input_spec->dims", "none.");
        QK_ASSERT_AT(coeff.host_data != nullptr, kFunc, 2877,
                     "coeff_spec->host_data != ((void *)0)", "none.");
        if (dims > 0)
            memcpy(rec.tile_coeff, shape_input_data(coeff, dims, kFunc), (size_t)dims * 4);
    }
    if (!has_zero_extent(in)) api_tile_global(&in, &list->out_specs[0], &rec);
    int32_t shape[kMaxDims] = {};
    // Each extent is multiplied by its coefficient: [2, 3] with coefficients [2, 1] gives [4, 3].
    // The product is formed in 64 bits and then narrowed.
    for (int i = 0; i < dims; i++) shape[i] = (int32_t)((int64_t)rec.tile_coeff[i] * in.shape[i]);
    describe(&list->out_specs[0], dims, shape, in.dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_pad_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_pad_layer_ctrl";
    pad_param_t rec;
    take_param(ctx, &rec, kFunc, 2353, "ctx->layer_param_size <= sizeof(pad_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const tensor_spec_t &pads = input_at(list, 1, kFunc);
    // The length of input 1 counts single pad values, two for each padded axis.
    const int32_t len = pads.dims > 0 ? pads.shape[0] : 0;
    QK_REQ_ASSERT_AT(len <= 8, kFunc, 2357, "padding_spec->shape[0] <= 8");
    // The pairs stay inside the record's four.
    const int64_t first = (int64_t)in.dims - len / 2;
    QK_ASSERT_AT(len >= 0 && len <= 8 && in.dims <= 4 && first >= 0 && 2 * first + len - 1 <= 7,
                 kFunc, __LINE__, "pads within the four pairs",
                 "pads entries=%d, input dims=%d", len, in.dims);
    // Cleared so that leading axes without a pair get zero padding, whatever the record held.
    memset(rec.pad, 0, sizeof(rec.pad));
    if (len > 0)
        memcpy(&rec.pad[0][0] + 2 * first, shape_input_data(pads, len, kFunc), (size_t)len * 4);
    if (!has_zero_extent(in)) api_pad_global(list->in_specs, list->out_specs, &rec);
    int32_t shape[kMaxDims] = {};
    // An axis grows by its two pads: extent 5 with the pair (1, 2) gives 8. The rank was held to 4
    // above, so rec.pad[i] stays within its four pairs.
    for (int i = 0; i < in.dims; i++)
        shape[i] = (int32_t)((int64_t)rec.pad[i][0] + in.shape[i] + rec.pad[i][1]);
    describe(&list->out_specs[0], in.dims, shape, in.dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_depth2space_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    // Names the shape rule, which the checks after the layer report; the record size check reports
    // the controller's name instead.
    static constexpr const char *kFunc = "depth2space_shape_infer";
    depth2space_global_spec_t rec;
    run_then_count(ctx, list, &rec, "dynamic_glb_depth2space_ctrl", 3296,
                   "ctx->layer_param_size <= sizeof(depth2space_global_spec_t)",
                   api_depth2space_global, kFunc, 3268, 1);
    const tensor_spec_t &in = list->in_specs[0];
    check_eq(in.dims, 4, kFunc, 3275, "input_spec->dims", "4");
    int32_t shape[4], block[2];
    // The block sizes are copied out of the record into a plain int array, because the shape
    // helper takes a pointer to them.
    memcpy(block, rec.block_sizes, sizeof(block));
    get_depth2space_output_shape(in.shape, shape, block, rec.in_is_nchw != 0,
                                 rec.out_is_nchw != 0, rec.is_inversed != 0);
    describe(&list->out_specs[0], 4, shape, in.dtype);
    register_outputs(ctx, list);
}

void dynamic_glb_upsample_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "upsample_shape_infer";
    upsample_spec_t rec;
    run_then_count(ctx, list, &rec, "dynamic_glb_upsample_ctrl", 2597,
                   "ctx->layer_param_size <= sizeof(upsample_spec_t)", api_upsample_global, kFunc,
                   2578, 1);
    const tensor_spec_t &in = list->in_specs[0];
    check_eq(in.dims, 4, kFunc, 2583, "input_spec->dims", "4");
    // Only the last two axes are scaled, both by the same factor: [1, 3, 10, 20] with size 2 gives
    // [1, 3, 20, 40].
    const int32_t shape[4] = {in.shape[0], in.shape[1], (int32_t)((int64_t)in.shape[2] * rec.size),
                              (int32_t)((int64_t)in.shape[3] * rec.size)};
    describe(&list->out_specs[0], 4, shape, in.dtype);
    register_outputs(ctx, list);
}

void dynamic_glb_swap_channel_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    // single_ctrl is handed the record type, the name, line and text for the size check, and the
    // layer entry. The swap-dim, upsample-mask and scatter-nd controllers differ from this one
    // only in those.
    single_ctrl<swap_channel_param_t>(ctx, list, "dynamic_glb_swap_channel_ctrl", 3565,
                                      "ctx->layer_param_size <= sizeof(swap_channel_param_t)",
                                      api_swap_channel_global, -1);
}

void dynamic_glb_swap_dim_inner_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<swap_dim_spec_t>(ctx, list, "dynamic_glb_swap_dim_inner_ctrl", 3584,
                                 "ctx->layer_param_size <= sizeof(swap_dim_spec_t)",
                                 api_swap_dim_global, -1);
}

void dynamic_glb_upsamplemask_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    // Described with input 0's shape, as the layer type defines it.
    single_ctrl<dyn_upsamplemask_global_spec_t>(
        ctx, list, "dynamic_glb_upsamplemask_ctrl", 3443,
        "ctx->layer_param_size <= sizeof(dyn_upsamplemask_global_spec_t)",
        api_upsamplemask_global, -1);
}

void dynamic_glb_interp_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_interp_ctrl";
    interp_global_param_t rec;
    take_param(ctx, &rec, kFunc, 2830, "ctx->layer_param_size <= sizeof(interp_global_param_t)");
    // Nor is the size query's address: the layer runs.
    rec.query_buffer_size = 0;
    rec.buffer_size_out = 0;
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    // This output is described before the layer runs, because its extents come from the record or
    // input 1 and the layer is handed the finished spec.
    out->dtype = in.dtype;
    memset(out->shape, 0, sizeof(out->shape));
    if (rec.output_shape_given) {
        out->dims = rec.output_dims;
        memcpy(out->shape, rec.output_shape, sizeof(rec.output_shape));
    } else {
        const tensor_spec_t &size = input_at(list, 1, kFunc);
        // The size tensor's length is the output rank and its values are the extents: a tensor of
        // four values describes an output of rank 4.
        out->dims = size.dims > 0 ? size.shape[0] : 0;
        // At most four entries, and no more than the size tensor holds.
        const uint64_t volume = spec_volume(size);
        // Bounds the copy separately from the rank, so a longer size tensor copies four values at
        // most. Entries not copied stay zero from the clearing above.
        const int n = volume < 4 ? (int)volume : 4;
        if (n > 0) memcpy(out->shape, shape_input_data(size, n, kFunc), (size_t)n * 4);
    }
    // Resizing keeps the rank, so a size list of another length is refused before the layer sees
    // the output.
    check_eq(out->dims, in.dims, kFunc, 2844, "output_spec->dims", "input_spec->dims");
    if (!has_zero_extent(in)) api_interp_global(&in, out, &rec);
    out->elem_num = 0;
    register_output(ctx, list, 0);
}

// ---- indexing and masked selects ------------------------------------------------------------

void dynamic_glb_embedding_bag_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_embedding_bag_layer_ctrl";
    embeddingbag_global_param_t rec;
    take_param(ctx, &rec, kFunc, 307, "ctx->layer_param_size <= sizeof(embeddingbag_global_param_t)");
    const tensor_spec_t &table = input0(list, kFunc);
    const tensor_spec_t &offsets = input_at(list, 2, kFunc);
    if (!has_zero_extent(table)) api_embedding_bag_global(list->in_specs, list->out_specs, &rec);
    // One row per entry of input 2, each as wide as the table: a [1000, 64] table with 32 offsets
    // gives [32, 64].
    const int32_t shape[2] = {offsets.shape[0], table.shape[1]};
    describe(&list->out_specs[0], 2, shape, table.dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_index_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_index_select_ctrl";
    index_select_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 1867, "ctx->layer_param_size <= sizeof(index_select_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const tensor_spec_t &index = input_at(list, 1, kFunc);
    // Saturated: eight extents of the record may multiply past the int64 range.
    const int64_t k = qk::gl::extent_product(index.shape, 0, clamp_dims(index.dims));
    const int axis = axis_in(rec.axis, in.dims, kFunc, "axis");
    if (!has_zero_extent(in) && k > 0) {
        // The layer takes axes from 0 only: it receives the normalised one.
        index_select_common_spec_t layer_rec = rec;
        layer_rec.axis = axis;
        api_index_select_global(list->in_specs, &list->out_specs[0], &layer_rec);
    }
    // A nonzero word at offset 4 makes the index count as one axis of k entries, whatever its own
    // rank.
    const bool flatten = word_at(&rec, 4) != 0;
    const int index_dims = flatten ? 1 : clamp_dims(index.dims);
    // The selected axis is replaced by the index axes, so the rank drops by one and grows by
    // theirs.
    const int dims = in.dims - 1 + index_dims;
    // Tested before the loops below, which append to an array of kMaxDims entries.
    QK_ASSERT_AT(dims <= kMaxDims, kFunc, __LINE__, "output dims <= 8", "output dims=%d", dims);
    int32_t shape[kMaxDims] = {};
    int q = 0;
    // The output is the input axes before the selected one, the index axes, then the rest. Input
    // [5, 6, 7] on axis 1 with an index of [2, 4] gives [5, 2, 4, 7], or [5, 8, 7] when flattened.
    for (int i = 0; i < axis; i++) shape[q++] = in.shape[i];
    if (flatten) shape[q++] = (int32_t)k;
    else
        for (int i = 0; i < index_dims; i++) shape[q++] = index.shape[i];
    for (int i = axis + 1; i < in.dims; i++) shape[q++] = in.shape[i];
    describe(&list->out_specs[0], q, shape, in.dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_index_put_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "index_put_shape_infer";
    index_put_spec_t rec;
    run_then_count(ctx, list, &rec, "dynamic_glb_index_put_ctrl", 2566,
                   "ctx->layer_param_size <= sizeof(index_put_spec_t)", api_index_put_global,
                   kFunc, 2531, 3);
    // Bound only after the count check for three inputs in run_then_count.
    const tensor_spec_t &in = list->in_specs[0], &idx = list->in_specs[1],
                        &val = list->in_specs[2];
    check_eq(idx.dims, 1, kFunc, 2540, "idx_spec->dims", "1");
    check_eq(in.dims, val.dims, kFunc, 2541, "in_spec->dims", "val_spec->dims");
    // The rule ties three shapes together: the index length must fit axis 0 of the input and equal
    // axis 0 of the values. Input [10, 4] with 3 indices needs values of [3, 4].
    const int32_t len = idx.shape[0];
    check_cmp(len >= 0, len, 0, kFunc, 2545, "indice_len", ">=", "0");
    check_cmp(len <= in.shape[0], len, in.shape[0], kFunc, 2546, "indice_len", "<=",
              "in_spec->shape[0]");
    check_eq(len, val.shape[0], kFunc, 2547, "indice_len", "val_spec->shape[0]");
    // Axis 0 is left out because it may differ; from axis 1 on, each value row must match an input
    // row.
    for (int i = 1; i < clamp_dims(in.dims); i++)
        check_eq(in.shape[i], val.shape[i], kFunc, 2549, "in_spec->shape[i]", "val_spec->shape[i]");
    check_eq(idx.dtype, QK_DTYPE_INT32, kFunc, 2553, "idx_spec->dtype", "FW_DTYPE_INT32");
    check_eq(in.dtype, val.dtype, kFunc, 2554, "in_spec->dtype", "val_spec->dtype");
    // Putting values leaves the shape alone, so the output is described exactly like input 0.
    describe(&list->out_specs[0], in.dims, in.shape, in.dtype);
    register_outputs(ctx, list);
}

void dynamic_glb_scatternd_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<scatter_nd_global_param_t>(
        ctx, list, "dynamic_glb_scatternd_ctrl", 3546,
        "ctx->layer_param_size <= sizeof(scatter_nd_global_param_t)", api_scatter_nd_global, -1);
}

void dynamic_glb_masked_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_masked_select_ctrl";
    masked_select_spec_t rec;
    take_param(ctx, &rec, kFunc, 1259, "ctx->layer_param_size <= sizeof(masked_select_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // Called for its check alone: the mask must exist before any_empty and the layer walk two
    // inputs.
    input_at(list, 1, kFunc);
    int count = 0;  // a skipped layer selects nothing
    // The output length depends on the data and is known only once the layer has stored count, so
    // the output cannot be described earlier.
    if (!any_empty(list, 2)) api_masked_select_global(list->in_specs, list->out_specs, &rec, &count);
    const int32_t shape[1] = {count};
    describe(&list->out_specs[0], 1, shape, in.dtype);
    register_output(ctx, list, 0);
}

void dynamic_glb_multi_masked_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_multi_masked_select_ctrl";
    multi_masked_select_spec_t rec;
    take_param(ctx, &rec, kFunc, 1283, "ctx->layer_param_size <= sizeof(multi_masked_select_spec_t)");
    const int32_t n = rec.input_num;
    // Strict against input_num because the n tensors are followed by one more input, the mask.
    QK_ASSERT_AT(n >= 1 && n < list->input_num && n <= list->output_num, kFunc, __LINE__,
                 "n + 1 <= tensor_info->input_num && n <= tensor_info->output_num",
                 "n=%d, tensor_info->input_num=%d, tensor_info->output_num=%d", n,
                 list->input_num, list->output_num);
    const tensor_spec_t &in = list->in_specs[0];
    // Zeroed so that, when an empty input skips the layer, each output is described with length 0.
    int counts[GLOBAL_LAYER_MAX_TENSORS] = {};
    if (!any_empty(list, n + 1))
        api_multi_masked_select_global(list->in_specs, list->out_specs, &rec, counts);
    for (int j = 0; j < n; j++) {
        // Each output is a flat list with its own count, and all of them take the dtype of input
        // 0.
        const int32_t shape[1] = {counts[j]};
        describe(&list->out_specs[j], 1, shape, in.dtype);
        register_output(ctx, list, j);
    }
}

void dynamic_glb_where_squeeze_gather_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_where_squeeze_gather_ctrl";
    where_squeeze_gather_spec_t rec;
    take_param(ctx, &rec, kFunc, 1151,
               "ctx->layer_param_size <= sizeof(where_squeeze_gather_spec_t)");
    // The record counts the mask too: input_num=3 means two gathered tensors, with the mask as
    // input 2.
    const int32_t n = rec.input_num - 1;
    // The local arrays below and the record's axis list have eight slots each.
    QK_ASSERT_AT(n <= 8, kFunc, 1155, "output_num <= 8", "none.");
    QK_ASSERT_AT(n >= 0 && n < list->input_num && n <= list->output_num, kFunc, __LINE__,
                 "n + 1 <= tensor_info->input_num && n <= tensor_info->output_num",
                 "input count=%d, tensor_info->input_num=%d, tensor_info->output_num=%d",
                 rec.input_num, list->input_num, list->output_num);
    uint64_t in_addrs[8] = {}, out_addrs[8] = {};
    int32_t padded[8][4];
    const int *shapes[8] = {};
    int dims[8] = {}, dtypes[8] = {};
    for (int j = 0; j < n; j++) {
        const tensor_spec_t &t = list->in_specs[j];
        in_addrs[j] = t.addr;
        out_addrs[j] = list->out_specs[j].addr;
        QK_ASSERT_AT(t.dims <= 4, kFunc, 1176, "dims <= 4", "none.");
        dims[j] = t.dims;
        dtypes[j] = t.dtype;
        // Shapes are filled up to four extents with 1, so [6, 5] becomes [6, 5, 1, 1]. shapes[j]
        // points into this array, which must therefore outlive the layer call.
        for (int i = 0; i < 4; i++) padded[j][i] = i < t.dims ? t.shape[i] : 1;
        shapes[j] = padded[j];
        // The axis later indexes the output shape. Negative values are refused, not wrapped, and a
        // tensor of rank 0 has no valid axis.
        QK_ASSERT_AT(rec.axis[j] >= 0 && rec.axis[j] < (t.dims > 0 ? t.dims : 0), kFunc, __LINE__,
                     "axis >= 0 && axis < dims", "gathered tensor %d: axis=%d, dims=%d", j,
                     rec.axis[j], t.dims);
    }
    const tensor_spec_t &mask = list->in_specs[n];
    int counts[8] = {};
    // With only a mask there are no outputs to describe: the layer is called with a tensor count
    // of 0 and nothing is registered.
    if (n == 0) {
        nodechip_masked_select_multi_input(counts, in_addrs, out_addrs, mask.addr,
                                           rec.buffer_global_addr, 0, shapes, mask.shape, dims,
                                           mask.dims, rec.flag != 0, dtypes, mask.dtype);
        return;
    }
    const bool empty = any_empty(list, n);
    if (!empty)
        nodechip_masked_select_multi_input(counts, in_addrs, out_addrs, mask.addr,
                                           rec.buffer_global_addr, n, shapes, mask.shape, dims,
                                           mask.dims, rec.flag != 0, dtypes, mask.dtype);
    for (int j = 0; j < n; j++) {
        int32_t shape[4];
        memcpy(shape, padded[j], sizeof(shape));
        const int axis = rec.axis[j];
        // The layer was skipped and the counts say nothing, so only the gather axis drops to 0 and
        // the other extents stay.
        if (empty) {
            shape[axis] = 0;
        } else {
            // counts[j] is a number of elements, not of rows, so it is divided by the product of
            // the other extents. Shape [6, 5] on axis 0 with 20 elements gives 20 / 5 = 4 and an
            // output of [4, 5].
            int64_t others = 1;
            for (int i = 0; i < dims[j]; i++)
                if (i != axis) others *= shape[i];
            shape[axis] = others > 0 ? (int32_t)(counts[j] / others) : 0;
        }
        describe(&list->out_specs[j], dims[j], shape, dtypes[j]);
        register_output(ctx, list, j);
    }
}

// ---- strided slices ---------------------------------------------------------------------------

namespace {

// A zero output extent leaves nothing for the layer to write.
bool any_zero(const int32_t *shape, int dims) {
    // A rank of 0 returns false: a slice that drops every axis still yields one element, so the
    // layer must run.
    for (int i = 0; i < dims; i++)
        if (shape[i] == 0) return true;
    return false;
}

}  // namespace

void dynamic_glb_strideslice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_strideslice_ctrl";
    strideslice_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 1394, "ctx->layer_param_size <= sizeof(strideslice_global_spec_t)");
    input0(list, kFunc);
    // Writable because the spec is replaced by its dense view before the layer call.
    tensor_spec_t &in = list->in_specs[0];
    int32_t begin[kMaxDims] = {}, end[kMaxDims] = {}, stride[kMaxDims] = {};
    int32_t count = word_at(&rec, 104);
    // When the byte at offset 120 is set, begin, end and stride come from inputs 1, 2 and 3, and
    // the length of input 3 replaces the count in the record.
    const bool dynamic = ((const uint8_t *)&rec)[120] != 0;
    if (dynamic) {
        const tensor_spec_t &strides = input_at(list, 3, kFunc);
        count = strides.dims > 0 ? strides.shape[0] : 0;
    }
    QK_ASSERT_AT(count >= 0 && count <= kMaxDims, kFunc, __LINE__, "count <= 8", "count=%d",
                 count);
    if (dynamic) {
        if (count > 0) {
            memcpy(begin, shape_input_data(input_at(list, 1, kFunc), count, kFunc), count * 4u);
            memcpy(end, shape_input_data(input_at(list, 2, kFunc), count, kFunc), count * 4u);
            memcpy(stride, shape_input_data(list->in_specs[3], count, kFunc), count * 4u);
        }
    } else {
        memcpy(begin, rec.begin_index, sizeof(begin));
        memcpy(end, rec.end_index, sizeof(end));
        memcpy(stride, rec.strides, sizeof(stride));
    }
    int32_t extent[kMaxDims] = {}, dbegin[kMaxDims] = {}, dend[kMaxDims] = {},
            dstride[kMaxDims] = {};
    int32_t n = 0;
    uint32_t bmask = 0, emask = 0, smask = 0;
    // From here on the code works per dense axis: extent, dbegin, dend and dstride hold n entries
    // each, and the three output masks are indexed by dense axis too.
    stride_slice_dense_spec(in.shape, in.dims, begin, end, stride, count, rec.begin_mask,
                            rec.end_mask, (uint32_t)word_at(&rec, 108), (uint32_t)word_at(&rec, 112),
                            (uint32_t)word_at(&rec, 116), extent, &n, dbegin, dend, dstride,
                            &bmask, &emask, &smask);
    QK_ASSERT_AT(n >= 0 && n <= kMaxDims, kFunc, __LINE__, "dense dims <= 8", "dense dims=%d", n);
    int32_t shape[kMaxDims] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t nbegin[kMaxDims] = {}, nend[kMaxDims] = {};
    int out_dims = 0;
    for (int i = 0; i < n; i++) {
        const int32_t S = extent[i], s = dstride[i];
        // The stride is a divisor below, so zero is refused before it is used.
        QK_ASSERT_AT(s != 0, kFunc, __LINE__, "dense_stride[i] != 0", "none.");
        int64_t b, e;
        if (s > 0) {
            // For a forward stride, a set mask bit opens that side to 0 or S. Negative bounds
            // count from the end: with S=10 a begin of -3 becomes 7, and an end of -1 becomes 9.
            b = (bmask >> i & 1) ? 0 : dbegin[i];
            e = (emask >> i & 1) ? S : dend[i] == -1 ? S - 1 : dend[i];
            if (b < 0) b += S;
            if (e < 0) e += S;
        } else {
            // For a backward stride, an open range runs from S - 1 down to -1, one before element
            // 0. Unmasked bounds are therefore taken as they are: adding S to an end of -1 would
            // turn it into the last element.
            b = (bmask >> i & 1) ? S - 1 : dbegin[i];
            e = (emask >> i & 1) ? -1 : dend[i];
        }
        // An axis in smask is reduced to one step and adds no output extent, so out_dims can end
        // below n.
        if (smask >> i & 1) {
            e = b + s;
        } else {
            // Rounded up in single precision, as the layer type defines it; a
            // count past the int32 range (record bounds far outside the
            // extent) holds at INT32_MAX.
            const float q = ceilf((float)(e - b) / (float)s);
            // Bounds 1 to 10 with stride 4 give 9 / 4 = 2.25, so 3 elements (1, 5, 9). Bounds 4 to
            // -1 with stride -2 give 2.5, also 3 (4, 2, 0). A range running against its stride
            // gives 0.
            shape[out_dims++] = q > 0 ? (q < 2147483648.0f ? (int32_t)q : INT32_MAX) : 0;
        }
        nbegin[i] = (int32_t)b;
        nend[i] = (int32_t)e;
    }
    tensor_spec_t *out = &list->out_specs[0];
    describe(out, out_dims, shape, in.dtype);
    if (!has_zero_extent(in) && !any_zero(shape, out_dims)) {
        // The open sides are already resolved into nbegin and nend. A mask bit left set would be
        // applied a second time, over the computed bounds.
        rec.begin_mask = 0;
        rec.end_mask = 0;
        memcpy(rec.begin_index, nbegin, (size_t)n * 4);
        memcpy(rec.end_index, nend, (size_t)n * 4);
        memcpy(rec.strides, dstride, (size_t)n * 4);
        // The layer sees the dense view of input 0.
        in.dims = n;
        memcpy(in.shape, extent, sizeof(in.shape));
        // The spec of input 0 keeps this dense view after the controller returns.
        api_strideslice_global(&in, out, &rec);
    }
    // Reached on the skipped path too, so an empty slice still gets its output registered.
    register_output(ctx, list, 0);
}

void dynamic_glb_slice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_slice_ctrl";
    slice_param_t rec;
    take_param(ctx, &rec, kFunc, 1501, "ctx->layer_param_size <= sizeof(slice_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const int dims = in.dims;
    QK_ASSERT_AT(dims <= 8, kFunc, 1508, "dims <= 8", "none.");
    const tensor_spec_t &begin_spec = input_at(list, 1, kFunc);
    const tensor_spec_t &size_spec = input_at(list, 2, kFunc);
    // Begin and size need one value per input axis; no axis is left to a default.
    QK_ASSERT_AT(begin_spec.dims == 1 && begin_spec.shape[0] == dims, kFunc, 1509,
                 "begin_spec->dims == 1 && begin_spec->shape[0] == dims", "none.");
    QK_ASSERT_AT(size_spec.dims == 1 && size_spec.shape[0] == dims, kFunc, 1510,
                 "size_spec->dims == 1 && size_spec->shape[0] == dims", "none.");
    // Zero-initialised, so both masks stay clear and the layer takes the bounds written below
    // literally.
    strideslice_global_spec_t slice{};
    int32_t shape[kMaxDims] = {};
    // Rank 0 has no values to fetch; the pointers stay null and the loop never reads them.
    const int32_t *begins = dims > 0 ? shape_input_data(begin_spec, dims, kFunc) : nullptr;
    const int32_t *sizes = dims > 0 ? shape_input_data(size_spec, dims, kFunc) : nullptr;
    for (int i = 0; i < dims; i++) {
        const int32_t S = in.shape[i];
        int64_t b = 0, e = S;
        if (!(rec.whole_axis_bits >> i & 1)) {
            // A negative begin counts from the end, and a size of -1 runs to the end. With S=10,
            // begin -4 and size 3 give 6 to 9; begin -4 and size -1 give 6 to 10.
            b = begins[i] < 0 ? (int64_t)begins[i] + S : begins[i];
            e = sizes[i] == -1 ? S : b + sizes[i];
        }
        // A size reaching past the extent is cut: S=10, begin 8 and size 5 give an end of 13, held
        // at 10, so the output extent is 2.
        if (e > S) e = S;
        slice.begin_index[i] = (int32_t)b;
        slice.end_index[i] = (int32_t)e;
        slice.strides[i] = 1;
        // A begin at or past the end gives an extent of 0, not a negative one, and any_zero then
        // keeps the layer from running.
        shape[i] = e > b ? (int32_t)(e - b) : 0;
    }
    tensor_spec_t *out = &list->out_specs[0];
    describe(out, dims, shape, in.dtype);
    // A slice is run as a strided slice with stride 1 on each axis, so both controllers share one
    // layer entry.
    if (!has_zero_extent(in) && !any_zero(shape, dims)) api_strideslice_global(&in, out, &slice);
    register_output(ctx, list, 0);
}
