// Local layers of a dynamic run: the tensor records every local layer starts
// with, the slice record its adaptor takes, and the controllers that glue a
// layer record to its local entry adaptor.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "api_local_binary.h"
#include "api_local_elementwise.h"
#include "api_local_move.h"
#include "api_local_norm.h"
#include "api_local_pool.h"
#include "api_local_quant.h"
#include "dynamic_context.h"
#include "host_func.h"
#include "nodechip_dynamic_fullnet.h"
#include "qk_fatal.h"
#include "tpu_plugin.h"

// Turns the layer records of a dynamic run's stream into calls of local adaptors.
// unpack_local_tensors runs first: it reads the tensor records into arrays of the context,
// resolves type 0 inputs through the slot's node table, and cuts ctx->layer_param_size down to the
// layer's own block. A controller then reads that block, derives the slice with get_sec_info,
// calls its adaptor and registers output nodes that later layers look up as inputs. The stream
// position, layer_param_size and the node table are shared state, so layers must be handled in
// stream order. The unpacked lists point into the context and hold until the next unpack.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_local_layer_control";

namespace {

// Type 0 means the description comes from the slot's node table; other types carry theirs in the
// stream.
constexpr int32_t kRefNeuron = 0;
constexpr int32_t kRefShape = 2;

// A tensor count of the layer, refused above what the lists hold.
uint32_t read_count(dynamic_context_t *ctx, const char *expr) {
    const uint32_t num = dynamic_stream_take<uint32_t>(ctx);
    // The count drives loops over fixed arrays in the context, so it is bounded before the first
    // record is read.
    QK_ASSERT_AT(num <= LOCAL_LAYER_MAX_TENSORS, "unpack_local_tensors", __LINE__, expr,
                 "%u tensors in one local layer", num);
    return num;
}

void check_dims(int32_t dims, const char *func, uint32_t tensor_id) {
    // The upper bound keeps copies inside the shape arrays. The lower one matters for dims held as
    // a signed int, as in nodes and plug-in results, where a negative value would become a huge
    // copy size.
    QK_ASSERT_AT(dims >= 0 && dims <= DYNAMIC_MAX_DIMS, func, __LINE__, "dims <= 8",
                 "tensor_id=%u: dims=%d", tensor_id, dims);
}

// One input: inline description (types 1 and 2) or the slot's node (type 0),
// whose find spends one use.
void unpack_input_tensors(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_ref_t *ref,
                          tensor_spec_t *spec) {
    // get_sec_info and plugin_input reach the shape through this pointer, so the ref must stay
    // paired with its own spec.
    ref->spec = spec;
    // The order and widths of these reads are the stream layout. Type, id and address are present
    // for both kinds of input; a type 0 record ends after them.
    ref->type = dynamic_stream_take<uint8_t>(ctx);
    ref->tensor_id = dynamic_stream_take<uint32_t>(ctx);
    spec->addr = dynamic_stream_take<uint32_t>(ctx);
    if (ref->type != kRefNeuron) {
        if (ref->type == kRefShape) {
            printf("[ERR] dynamic local shape not supported");
            QK_REQ_ASSERT_AT(false, "unpack_input_tensors", __LINE__, "0");
        }
        spec->dtype = (int32_t)dynamic_stream_take<uint32_t>(ctx);
        const int32_t dims = dynamic_stream_take<uint8_t>(ctx);
        check_dims(dims, "unpack_input_tensors", ref->tensor_id);
        spec->dims = dims;
        // Reads just dims extents; the rest stay 0 from the clearing in unpack_local_tensors. The
        // window fields and elem_num also stay 0 for an inline input, which the binary controllers
        // rely on when they take maxima.
        dynamic_stream_read(ctx, spec->shape, (size_t)dims * sizeof(int32_t));
        return;
    }
    local_tensor_payload_t node{};
    // A layer that lists the same tensor twice runs this twice and so spends two uses.
    local_tensor_node_find(slot->local_tensors, ref->tensor_id, &node);
    check_dims(node.dims, "unpack_input_tensors", ref->tensor_id);
    // The copy starts at h_pad and runs on into the fields behind it, so h_pad, h_idx and h_rows
    // must stay adjacent and in the order output_of writes slice[0] to slice[2].
    memcpy(&ref->h_pad, node.slice, sizeof(node.slice));
    ref->remain_use = node.remain_use;
    ref->extra = node.extra;
    // Type, dims, shape and element count come from the node; the address is the one read from the
    // stream.
    spec->dtype = node.dtype;
    spec->dims = node.dims;
    memcpy(spec->shape, node.shape, (size_t)node.dims * sizeof(int32_t));
    spec->elem_num = node.elem_num;
}

void unpack_output_tensor(dynamic_context_t *ctx, local_tensor_ref_t *ref, tensor_spec_t *spec) {
    ref->spec = spec;
    ref->type = dynamic_stream_take<uint8_t>(ctx);
    ref->tensor_id = dynamic_stream_take<uint32_t>(ctx);
    spec->addr = dynamic_stream_take<uint32_t>(ctx);
    spec->dtype = (int32_t)dynamic_stream_take<uint32_t>(ctx);
    // This count becomes remain_use of the output's node. The record carries no shape, so the
    // controller has to derive one when it registers the output.
    spec->use_count = dynamic_stream_take<uint8_t>(ctx);
}

// Product of shape[from .. dims-1], wrapping as 32-bit.
int32_t shape_product(const int32_t *shape, int from, int dims) {
    // Unsigned arithmetic gives the wrap a defined result. An empty range yields 1, so a 3-dim
    // tensor asked from index 3 has width 1.
    uint32_t p = 1;
    for (int i = from; i < dims; i++) p *= (uint32_t)shape[i];
    return (int32_t)p;
}

// A controller with no local implementation: steps over its parameter block.
void skip_layer_params(dynamic_context_t *ctx) { dynamic_stream_skip(ctx, ctx->layer_param_size); }

}  // namespace

void unpack_local_tensors(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const uint8_t *start = ctx->stream;
    const uint32_t in_num = read_count(ctx, "input_num <= 20");
    // The arrays are reused from layer to layer; clearing them whole keeps the previous layer's
    // shapes and windows from showing through in fields the records do not set.
    memset(ctx->local_in_refs, 0, sizeof(ctx->local_in_refs));
    memset(ctx->local_in_specs, 0, sizeof(ctx->local_in_specs));
    for (uint32_t i = 0; i < in_num; i++)
        unpack_input_tensors(ctx, slot, &ctx->local_in_refs[i], &ctx->local_in_specs[i]);
    // layer_param_size counts the tensor records as well as the layer's block. If the input
    // records move the stream by 30 bytes, 100 becomes 70. The output records are taken off the
    // same way below, and what is left is the exact size take_layer_params reads.
    ctx->layer_param_size -= (uint32_t)(ctx->stream - start);
    list->input_num = (int32_t)in_num;
    // The list borrows the context's arrays and owns nothing.
    list->in_refs = ctx->local_in_refs;
    list->in_specs = ctx->local_in_specs;

    start = ctx->stream;
    const uint32_t out_num = read_count(ctx, "output_num <= 20");
    memset(ctx->local_out_refs, 0, sizeof(ctx->local_out_refs));
    memset(ctx->local_out_specs, 0, sizeof(ctx->local_out_specs));
    for (uint32_t i = 0; i < out_num; i++)
        unpack_output_tensor(ctx, &ctx->local_out_refs[i], &ctx->local_out_specs[i]);
    ctx->layer_param_size -= (uint32_t)(ctx->stream - start);
    list->output_num = (int32_t)out_num;
    list->out_refs = ctx->local_out_refs;
    list->out_specs = ctx->local_out_specs;
}

// Clips the slot's batch window and the ref's row window to the tensor's real extents and folds
// higher dims into d, h and w. The channel extent is not part of the result; callers that need it
// read shape[1].
void get_sec_info(int is_h_split, int group_type, int n_idx, int n_slice,
                  const local_tensor_ref_t *ref, sec_info_t *sec) {
    const tensor_spec_t *s = ref->spec;
    const int dims = s->dims;
    int32_t n = n_slice;
    if (dims > 0) {
        const int64_t batches = s->shape[0];
        // The sum is 64-bit so that a large index cannot overflow. With n_idx 4 and n_slice 4, a
        // tensor of 5 batches gives 1 and one of 3 gives 0. A single batch stays 1 at every index,
        // which lets it broadcast.
        if (batches < (int64_t)n_idx + n_slice) {
            if (batches == 1) n = 1;
            else if (batches > n_idx) n = (int32_t)(batches - n_idx);
            else n = 0;
        }
    }
    int32_t d = 1, h = 1, w = 1;
    // Shape {2, 3, 4, 5, 6} gives d 4, h 5, w 6 when group_type is 1, and d 1, h 4, w 30
    // otherwise. Below three dims h and w stay 1.
    if (dims == 3) {
        h = s->shape[2];
    } else if (dims >= 4) {
        if (group_type == 1 && dims > 4) {
            d = s->shape[2];
            h = s->shape[3];
            w = shape_product(s->shape, 4, dims);
        } else {
            h = s->shape[2];
            w = shape_product(s->shape, 3, dims);
        }
    }
    // A height of 1 is left alone so that a broadcast row survives the split. Otherwise h_rows
    // counts the padding rows, which are taken off: h_idx 0, h_rows 5, h_pad 1 gives 4 rows. The
    // tensor's end also limits it: height 10, h_idx 6, h_rows 6, no padding gives 10 - 6 = 4.
    if (is_h_split && h != 1) {
        const uint32_t end = (uint32_t)ref->h_idx + (uint32_t)ref->h_rows - (uint32_t)ref->h_pad;
        const uint32_t rows = (uint32_t)h < end ? (uint32_t)h : end;
        h = (int32_t)(rows - (uint32_t)ref->h_idx);
    }
    // Fields not assigned below stay 0. That includes is_w_split, so the width check in
    // bcbinary_coeff_slice does not apply to records built here.
    memset(sec, 0, sizeof(*sec));
    sec->group_type = group_type;
    // The output extents start out equal to the input extents for n, h and w.
    sec->n_slice = sec->out_n_slice = n;
    sec->d_slice = d;
    sec->is_h_split = is_h_split;
    sec->h_idx = ref->h_idx;
    sec->h_slice = sec->out_h_slice = h;
    sec->w_slice = sec->out_w_slice = w;
}

void dynamic_deconv_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *, local_tensor_info_t *) {
    skip_layer_params(ctx);
}

void dynamic_strideslice_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *,
                                    local_tensor_info_t *) {
    printf("[FATAL] ");
    printf("not implement!");
    skip_layer_params(ctx);
}

void dynamic_conv3d_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *, local_tensor_info_t *) {
    skip_layer_params(ctx);
}

void dynamic_pooing3d_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *, local_tensor_info_t *) {
    skip_layer_params(ctx);
}

void dynamic_dequant_int_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *,
                                    local_tensor_info_t *) {
    skip_layer_params(ctx);
}

void dynamic_pixel_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *, local_tensor_info_t *) {
    skip_layer_params(ctx);
}

// ---- controllers of the local layers ------------------------------------------------------
//
// Every controller copies its parameter block into a zeroed record (the size
// is checked first, whatever the assertion switch says), builds the slice
// record from input 0, runs the adaptor unless input 0 has a zero extent and
// registers each output in the slot's table, also when the adaptor did not
// run, so later layers and store steps find it.

namespace {

// Codes the arg and logical binary controllers put into output nodes in place of the dtype they
// would otherwise use.
constexpr int32_t kDtypeFp32 = 0;
constexpr int32_t kDtypeInt32 = 6;

// Tying the adaptor's last parameter to Rec makes the compiler reject a controller that pairs a
// parameter record with the wrong adaptor.
template <typename Rec>
using local_adaptor_t = void (*)(const sec_info_t *, const tensor_spec_t *, const tensor_spec_t *,
                                 const Rec *);

// The parameter block into a zeroed Rec; at most bound bytes.
template <typename Rec>
Rec take_layer_params(dynamic_context_t *ctx, const char *func, int line, const char *expr,
                      size_t bound = sizeof(Rec)) {
    // The size comes from the stream, so it must be checked before the raw copy below, which would
    // otherwise write past rec.
    QK_ASSERT_AT(ctx->layer_param_size <= bound, func, line, expr, "none.");
    // A shorter block leaves the trailing fields at 0: with 32 bytes in the stream and a 40-byte
    // record, the last 8 bytes are zero. The bytes are copied as they are, so the layout of Rec is
    // the stream layout.
    Rec rec{};
    dynamic_stream_read(ctx, &rec, ctx->layer_param_size);
    return rec;
}

// Expects a variable named ctx in the calling function. As a macro it also passes on the
// controller's own name and line for the assertion message.
#define TAKE_LAYER_PARAMS(Rec)                                                               \
    take_layer_params<Rec>(ctx, __func__, __LINE__, "ctx->layer_param_size <= sizeof(" #Rec ")")

bool is_neuron(int32_t type) { return type == kRefNeuron; }

// A zero among the first dims extents; a spec of no dims is not empty.
bool is_null_tensor(const tensor_spec_t *spec) {
    for (int i = 0; i < spec->dims; i++)
        if (spec->shape[i] == 0) return true;
    return false;
}

// The slice record of input 0. A layer without inputs has no slice to take
// it from and is refused.
sec_info_t slice_of(const dynamic_context_t *ctx, const pipe_slot_t *slot,
                    const local_tensor_info_t *list, const char *func) {
    QK_ASSERT_AT(list->input_num > 0, func, __LINE__, "tensor_info->input_num > 0", "none.");
    sec_info_t sec;
    // The context's wide_inputs value serves as the row-split flag of the slice record.
    get_sec_info((int)ctx->wide_inputs, (int)ctx->group_type, slot->n_idx, slot->n_slice,
                 &list->in_refs[0], &sec);
    return sec;
}

void check_neuron_input(const local_tensor_info_t *list, const char *func) {
    QK_ASSERT_AT(is_neuron(list->in_refs[0].type), func, __LINE__,
                 "dynamic_is_neuron(input_ref->type)", "none.");
}

// Slice record, empty-slice test and adaptor.
template <typename Rec>
sec_info_t run_adaptor(const dynamic_context_t *ctx, const pipe_slot_t *slot,
                       const local_tensor_info_t *list, const Rec *rec, local_adaptor_t<Rec> api,
                       const char *func, bool neuron_input = false) {
    // The slice is taken before the empty test, so a layer without inputs is refused even if
    // nothing would run, and callers get a valid record back in both cases.
    const sec_info_t sec = slice_of(ctx, slot, list, func);
    if (neuron_input) check_neuron_input(list, func);
    // The test looks at the tensor's full extents, not at the slice. A batch window past the end
    // gives n_slice 0 and still reaches the adaptor.
    if (!is_null_tensor(&list->in_specs[0])) api(&sec, list->in_specs, list->out_specs, rec);
    return sec;
}

// Output i's node with input 0's window, dims and shape. The head words are
// informational: id, local address, rows and channels.
local_output_info_t output_of(const local_tensor_info_t *list, int i) {
    const local_tensor_ref_t &in = list->in_refs[0];
    const tensor_spec_t &s = list->in_specs[0];
    const tensor_spec_t &os = list->out_specs[i];
    // elem_num and extra of the node stay 0 here; a controller that wants an element count sets it
    // afterwards.
    local_output_info_t out{};
    out.head[0] = (int32_t)list->out_refs[i].tensor_id;
    out.head[1] = (int32_t)os.addr;
    out.head[2] = in.h_rows;
    out.head[3] = s.dims > 1 ? s.shape[1] : 1;
    out.node.tensor_id = list->out_refs[i].tensor_id;
    // Same order as unpack_input_tensors copies back, so the window passes unchanged from producer
    // to consumer.
    out.node.slice[0] = in.h_pad;
    out.node.slice[1] = in.h_idx;
    out.node.slice[2] = in.h_rows;
    out.node.dims = s.dims;
    if (s.dims > 0) memcpy(out.node.shape, s.shape, (size_t)s.dims * sizeof(int32_t));
    // The number of lookups the node is good for, as each find spends one.
    out.node.remain_use = os.use_count;
    out.node.dtype = os.dtype;
    return out;
}

void register_output(dynamic_context_t *ctx, pipe_slot_t *slot, const local_output_info_t &out) {
    dynamic_context_local_set_output_info(ctx, slot, &out);
}

// The whole pattern: block, adaptor, output 0's node.
template <typename Rec>
void run_pattern(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list,
                 const Rec &rec, local_adaptor_t<Rec> api, const char *func) {
    // The returned slice is not needed here: the node carries the window of input 0 as it was, not
    // the clipped rows.
    run_adaptor(ctx, slot, list, &rec, api, func);
    register_output(ctx, slot, output_of(list, 0));
}

// Factors come from the stream, and signed overflow would be undefined, so the arithmetic goes
// through unsigned.
int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

// An axis taken from the stream must name one of input 0's dims.
void check_axis(int32_t axis, int32_t dims, const char *func, int line) {
    // The axis is used as an array index afterwards. Negative values are refused too, so a
    // controller that accepts them must add dims first: with 4 dims, 3 passes while 4 and -1 do
    // not.
    QK_ASSERT_AT(axis >= 0 && axis < dims, func, line, "axis >= 0 && axis < input_spec->dims",
                 "axis=%d, dims=%d", axis, dims);
}

}  // namespace

void dynamic_relu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const relu_spec_t rec = TAKE_LAYER_PARAMS(relu_spec_t);
    // The plain pattern: the node repeats input 0's dims, shape and window, while its dtype and
    // use count come from the output record of the stream.
    run_pattern(ctx, slot, list, rec, api_relu_local, __func__);
}

void dynamic_batchnorm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                  local_tensor_info_t *list) {
    const batchnorm_spec_t rec = TAKE_LAYER_PARAMS(batchnorm_spec_t);
    run_adaptor(ctx, slot, list, &rec, api_batchnorm_local, __func__);
    local_output_info_t out = output_of(list, 0);
    // output_of leaves the count at 0, so it is carried over explicitly to let the next layer see
    // it.
    out.node.elem_num = list->in_specs[0].elem_num;
    register_output(ctx, slot, out);
}

void dynamic_scale_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const scale_local_spec_t rec = TAKE_LAYER_PARAMS(scale_local_spec_t);
    // The last argument demands that input 0 be type 0, a tensor from the node table. The check
    // comes before the adaptor.
    run_adaptor(ctx, slot, list, &rec, api_scale_local, __func__, true);
    register_output(ctx, slot, output_of(list, 0));
}

void dynamic_prelu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const prelu_spec_t rec = TAKE_LAYER_PARAMS(prelu_spec_t);
    run_pattern(ctx, slot, list, rec, api_prelu_local, __func__);
}

void dynamic_reshape_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                local_tensor_info_t *list) {
    const reshape_spec_t rec = TAKE_LAYER_PARAMS(reshape_spec_t);
    run_pattern(ctx, slot, list, rec, api_reshape_local, __func__);
}

void dynamic_softmax_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                local_tensor_info_t *list) {
    const softmax_local_param_t rec = TAKE_LAYER_PARAMS(softmax_local_param_t);
    run_pattern(ctx, slot, list, rec, api_softmax_local, __func__);
}

void dynamic_mulshift_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                 local_tensor_info_t *list) {
    const dyn_mulshift_local_param_t rec = TAKE_LAYER_PARAMS(dyn_mulshift_local_param_t);
    run_pattern(ctx, slot, list, rec, api_mulshift_local, __func__);
}

void dynamic_select_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                               local_tensor_info_t *list) {
    const select_common_spec_t rec = TAKE_LAYER_PARAMS(select_common_spec_t);
    run_adaptor(ctx, slot, list, &rec, api_select_local, __func__, true);
    register_output(ctx, slot, output_of(list, 0));
}

void dynamic_constbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list) {
    const constbinary_local_param_t rec = TAKE_LAYER_PARAMS(constbinary_local_param_t);
    run_pattern(ctx, slot, list, rec, api_constbinary_local, __func__);
}

void dynamic_active_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                               local_tensor_info_t *list) {
    const active_local_param_t rec = TAKE_LAYER_PARAMS(active_local_param_t);
    run_pattern(ctx, slot, list, rec, api_active_local, __func__);
}

// The node grows by the factor in h and w, window rows included; the padding
// rows above the slice stay as they are.
void dynamic_upsample_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                 local_tensor_info_t *list) {
    const upsample_spec_t rec = TAKE_LAYER_PARAMS(upsample_spec_t);
    run_adaptor(ctx, slot, list, &rec, api_upsample_local, __func__);
    local_output_info_t out = output_of(list, 0);
    // With size 2, a 10 by 8 tensor whose window starts at row 3 with 5 rows becomes 20 by 16,
    // starting at row 6 with 10 rows. Shape and window must grow together, or the next layer would
    // clip its slice against the wrong height.
    out.node.shape[2] = wrap_mul(out.node.shape[2], rec.size);
    out.node.shape[3] = wrap_mul(out.node.shape[3], rec.size);
    out.node.slice[1] = wrap_mul(out.node.slice[1], rec.size);
    out.node.slice[2] = wrap_mul(out.node.slice[2], rec.size);
    register_output(ctx, slot, out);
}

void dynamic_cast_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const cast_local_param_t rec = TAKE_LAYER_PARAMS(cast_local_param_t);
    run_adaptor(ctx, slot, list, &rec, api_cast_local, __func__);
    local_output_info_t out = output_of(list, 0);
    // The count passes through unchanged because a cast alters the element type and not the number
    // of elements.
    out.node.elem_num = list->in_specs[0].elem_num;
    register_output(ctx, slot, out);
}

void dynamic_lut_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const dyn_lut_local_param_t rec = TAKE_LAYER_PARAMS(dyn_lut_local_param_t);
    run_pattern(ctx, slot, list, rec, api_lut_local, __func__);
}

// The stream holds the 32 bytes before the two coefficient flags, which
// come from the input refs.
void dynamic_binaryshift_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list) {
    // The bound is the offset of a_is_coeff and not the record size, so stream bytes cannot reach
    // the two flags set next.
    binaryshift_local_spec_t rec = take_layer_params<binaryshift_local_spec_t>(
        ctx, __func__, __LINE__, "ctx->layer_param_size <= sizeof(binaryshift_local_spec_t)",
        offsetof(binaryshift_local_spec_t, a_is_coeff));
    rec.a_is_coeff = is_neuron(list->in_refs[0].type) ? 0 : 1;
    rec.b_is_coeff = is_neuron(list->in_refs[1].type) ? 0 : 1;
    run_pattern(ctx, slot, list, rec, api_binary_shift_local, __func__);
}

void dynamic_quant_div_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                  local_tensor_info_t *list) {
    const quant_div_local_spec_t rec = TAKE_LAYER_PARAMS(quant_div_local_spec_t);
    run_adaptor(ctx, slot, list, &rec, api_quant_div_local, __func__);
    local_output_info_t out = output_of(list, 0);
    // The type comes from the parameter record and replaces the dtype that output_of took from the
    // stream.
    out.node.dtype = rec.output_dtype;
    register_output(ctx, slot, out);
}

// The output takes input 0's type and shape, also when the slice was empty.
void dynamic_group_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                   local_tensor_info_t *list) {
    const group_norm_local_param_t rec = TAKE_LAYER_PARAMS(group_norm_local_param_t);
    run_adaptor(ctx, slot, list, &rec, api_group_norm_local, __func__);
    const tensor_spec_t &in = list->in_specs[0];
    tensor_spec_t &out = list->out_specs[0];
    // These writes must stay ahead of output_of, which reads the dtype from the output spec; after
    // it, the node would keep the stream's dtype.
    out.dtype = in.dtype;
    out.dims = in.dims;
    // Copies the full array, so extents past dims are carried over as well.
    memcpy(out.shape, in.shape, sizeof(out.shape));
    register_output(ctx, slot, output_of(list, 0));
}

void dynamic_triangularize_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                      local_tensor_info_t *list) {
    const triangularize_local_spec_t rec = TAKE_LAYER_PARAMS(triangularize_local_spec_t);
    run_pattern(ctx, slot, list, rec, api_triangularize_local, __func__);
}

void dynamic_requant_float_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                      local_tensor_info_t *list) {
    const dyn_requant_fp_local_param_t rec = TAKE_LAYER_PARAMS(dyn_requant_fp_local_param_t);
    run_pattern(ctx, slot, list, rec, api_requant_float_local, __func__);
}

void dynamic_requant_int_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list) {
    const dyn_requant_int_local_param_t rec = TAKE_LAYER_PARAMS(dyn_requant_int_local_param_t);
    run_pattern(ctx, slot, list, rec, api_requant_int_local, __func__);
}

void dynamic_dequant_float_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                      local_tensor_info_t *list) {
    const dyn_dequant_fp_param_t rec = TAKE_LAYER_PARAMS(dyn_dequant_fp_param_t);
    run_pattern(ctx, slot, list, rec, api_dequant_float_local, __func__);
}

void dynamic_clip_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const clip_spec_t rec = TAKE_LAYER_PARAMS(clip_spec_t);
    run_pattern(ctx, slot, list, rec, api_clip_local, __func__);
}

// ---- several inputs or outputs, and reduction ---------------------------------------------

// Each input's first row, rows and width go in front of the layer's record.
void dynamic_eltwise_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                local_tensor_info_t *list) {
    const eltwise_local_spec_t spec = TAKE_LAYER_PARAMS(eltwise_local_spec_t);
    eltwise_local_param_t rec{};
    // The layer's own record is nested in the larger one; the per-input arrays around it are
    // filled in the loop below.
    rec.spec = spec;
    const int input_num = list->input_num;
    // The per-input arrays of the record have a fixed length, smaller than what an unpacked list
    // may hold, so this bound is needed on top of the one in read_count.
    QK_ASSERT_AT(input_num <= ELTWISE_LOCAL_MAX_INPUTS, __func__, __LINE__,
                 "tensor_info->input_num <= 8", "input_num=%d", input_num);
    for (int i = 0; i < input_num; i++) {
        const local_tensor_ref_t *ref_i = &list->in_refs[i];
        const tensor_spec_t *tensor_spec_i = &list->in_specs[i];
        QK_ASSERT_AT(is_neuron(ref_i->type), __func__, __LINE__, "dynamic_is_neuron(ref_i->type)",
                     "none.");
        // An empty input is refused here, while most other controllers just leave the adaptor out.
        QK_ASSERT_AT(!is_null_tensor(tensor_spec_i), __func__, __LINE__,
                     "!is_null_tensor(tensor_spec_i)", "none.");
        sec_info_t in_sec;
        // The slice is derived for each input from its own ref, since heights and row windows may
        // differ between inputs.
        get_sec_info((int)ctx->wide_inputs, (int)ctx->group_type, slot->n_idx, slot->n_slice,
                     ref_i, &in_sec);
        rec.h_idx[i] = ref_i->h_idx;
        rec.h_slice[i] = in_sec.h_slice;
        // Inputs are not split by width, so each starts at column 0 and spans its full width.
        rec.w_idx[i] = 0;
        rec.w_slice[i] = in_sec.w_slice;
    }
    run_adaptor(ctx, slot, list, &rec, api_eltwise_local, __func__);
    register_output(ctx, slot, output_of(list, 0));
}

// The block is input_num, axis and one word per input, read into a buffer
// of this call: the context's group-input buffer still serves the DMA steps
// of the timestep.
void dynamic_concat_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                               local_tensor_info_t *list) {
    int32_t unpack_buffer[DYNAMIC_UNPACK_BUFFER_BYTES / sizeof(int32_t)];
    // This block is read field by field and layer_param_size is not consulted. The reads cover two
    // words plus input_num words.
    const int32_t input_num = dynamic_stream_take<int32_t>(ctx);
    int32_t axis = dynamic_stream_take<int32_t>(ctx);
    // Must come before the size test: a negative count cast to size_t would turn into a huge
    // number.
    QK_ASSERT_AT(input_num > 0, __func__, __LINE__, "input_num > 0", "none.");
    QK_ASSERT_AT((size_t)input_num * sizeof(int) < sizeof(unpack_buffer), __func__, __LINE__,
                 "input_num * sizeof(int) < sizeof(unpack_buffer)", "none.");
    // The sum over axis extents below indexes in_specs by the block's own count, which may not
    // exceed the number of unpacked inputs.
    QK_ASSERT_AT(input_num <= list->input_num, __func__, __LINE__,
                 "input_num <= tensor_info->input_num", "input_num=%d, tensor_info->input_num=%d",
                 input_num, list->input_num);
    dynamic_stream_read(ctx, unpack_buffer, (size_t)input_num * sizeof(int32_t));
    const tensor_spec_t &in = list->in_specs[0];
    // A negative axis counts from the end: -1 with 4 dims becomes 3. The range check has to
    // follow, as -5 would still be negative.
    if (axis < 0) axis += in.dims;
    check_axis(axis, in.dims, __func__, __LINE__);

    const sec_info_t sec = slice_of(ctx, slot, list, __func__);
    // The record points into the local buffer, so it is good for the duration of the adaptor call
    // and must not be kept.
    const concat_local_param_t rec{input_num, axis, unpack_buffer};
    // There is no empty test here, because a zero extent in input 0 says nothing about the other
    // inputs.
    api_concat_local(&sec, list->in_specs, list->out_specs, &rec);

    local_output_info_t out = output_of(list, 0);
    out.node.slice[1] = sec.h_idx;
    // Joining along h scales the window by the number of inputs: 3 inputs with h_idx 4 and 4
    // clipped rows give start 12 and 12 rows. The clipped h_slice is used here, not the ref's
    // h_rows.
    if (axis == 2) {
        out.node.slice[1] = wrap_mul(input_num, sec.h_idx);
        out.node.slice[2] = wrap_mul(input_num, sec.h_slice);
    }
    int32_t sum = 0;
    // Extents 3, 5 and 2 along the axis give 10; the other extents stay those of input 0.
    for (int i = 0; i < input_num; i++) sum = wrap_add(sum, list->in_specs[i].shape[axis]);
    out.node.shape[axis] = sum;
    register_output(ctx, slot, out);
}

// Indices in output 0, values in output 1 when asked for; both have extent
// 1 along the axis.
void dynamic_arg_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    const arg_local_spec_t rec = TAKE_LAYER_PARAMS(arg_local_spec_t);
    const int32_t need_val = (int32_t)rec.need_val;
    QK_ASSERT_AT(list->input_num == 1, __func__, __LINE__, "(tensor_info->input_num) == (1)",
                 "tensor_info->input_num=%d vs 1=%d\n", list->input_num, 1);
    // need_val comes from the stream and is counted as a number: 0 asks for one output and 1 for
    // two. The wrapping add keeps an extreme value from overflowing.
    QK_ASSERT_AT(list->output_num == wrap_add(1, need_val), __func__, __LINE__,
                 "(tensor_info->output_num) == (1 + need_val)",
                 "tensor_info->output_num=%d vs 1 + need_val=%d\n", list->output_num,
                 wrap_add(1, need_val));
    const tensor_spec_t &in = list->in_specs[0];
    // The axis is used below to index the node's shape. Unlike concat, a negative axis is not
    // folded here but refused.
    check_axis(rec.axis, in.dims, __func__, __LINE__);

    const sec_info_t sec = slice_of(ctx, slot, list, __func__);
    if (!is_null_tensor(&in)) api_arg_local(&sec, &list->in_specs[0], &list->out_specs[0], &rec);
    for (int i = 0; i < list->output_num; i++) {
        local_output_info_t out = output_of(list, i);
        out.node.slice[2] = rec.axis == 3 ? sec.h_slice : 1;
        // Shape {2, 16, 10, 8} with axis 1 is registered as {2, 1, 10, 8}; the number of dims does
        // not change.
        out.node.shape[rec.axis] = 1;
        // The index type follows the record's flag and the values keep the input's type, so the
        // dtype in the output records is not used for these nodes.
        if (i == 0) out.node.dtype = rec.is_index_int32 ? kDtypeInt32 : kDtypeFp32;
        else out.node.dtype = in.dtype;
        register_output(ctx, slot, out);
    }
}

// The normalised output, then the mean and the reciprocal standard
// deviation when the record asks for them, each reduced over c, h and w.
void dynamic_layer_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                   local_tensor_info_t *list) {
    const layer_norm_local_spec_t rec = TAKE_LAYER_PARAMS(layer_norm_local_spec_t);
    run_adaptor(ctx, slot, list, &rec, api_layer_norm_local, __func__);
    register_output(ctx, slot, output_of(list, 0));
    const bool present[2] = {rec.need_mean != 0, rec.need_rstd != 0};
    // Advances just for statistics that are present, so the reciprocal deviation is output 2 when
    // the mean is also asked for and output 1 when it stands alone.
    int next = 1;
    for (const bool p : present) {
        if (!p) continue;
        local_output_info_t out = output_of(list, next++);
        // Batch extent and dims stay as they are: {4, 3, 10, 8} is registered as {4, 1, 1, 1}.
        out.node.shape[1] = out.node.shape[2] = out.node.shape[3] = 1;
        register_output(ctx, slot, out);
    }
}

// Each named axis becomes 1 with keep_dims, else leaves the shape; the other
// extents stay, 0 included.
void dynamic_reduce_full_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list) {
    // The code below reads the record by position, so a change of its layout must fail at compile
    // time.
    static_assert(offsetof(reduce_full_local_spec_t, reserved1) == 48);
    const reduce_full_local_spec_t rec = TAKE_LAYER_PARAMS(reduce_full_local_spec_t);
    int32_t axes[DYNAMIC_MAX_DIMS];
    // The axis list sits at the very start of the record, which is why the copy begins at its
    // address.
    memcpy(axes, &rec, sizeof(axes));
    // Despite its name, reserved1 holds the keep_dims switch.
    const int32_t keep_dims = rec.reserved1;
    const tensor_spec_t &in = list->in_specs[0];
    // Checked before the loop because axes holds DYNAMIC_MAX_DIMS entries. A count of 0 marks
    // nothing, and the shape then passes through unchanged.
    QK_ASSERT_AT(rec.axis_num <= DYNAMIC_MAX_DIMS, __func__, __LINE__, "axis_num <= 8",
                 "axis_num=%d", rec.axis_num);
    bool reduced[DYNAMIC_MAX_DIMS] = {};
    for (int i = 0; i < rec.axis_num; i++) {
        check_axis(axes[i], in.dims, __func__, __LINE__);
        // One flag per dim makes a repeated axis harmless: it is still dropped once.
        reduced[axes[i]] = true;
    }
    run_adaptor(ctx, slot, list, &rec, api_reduce_full_local, __func__);

    local_output_info_t out = output_of(list, 0);
    // output_of has filled in the input's shape. The rebuilt one can be shorter, and old extents
    // would otherwise remain behind its end.
    memset(out.node.shape, 0, sizeof(out.node.shape));
    int out_dims = 0;
    for (int i = 0; i < in.dims; i++) {
        // Shape {2, 3, 4, 5} reduced over axes 1 and 3 gives {2, 1, 4, 1} with keep_dims and {2,
        // 4} without.
        if (!reduced[i]) out.node.shape[out_dims++] = in.shape[i];
        else if (keep_dims) out.node.shape[out_dims++] = 1;
    }
    // Reducing every axis without keep_dims would leave a node with no dims, which is refused; an
    // input without dims ends here too.
    QK_REQ_ASSERT_AT(out_dims != 0, __func__, __LINE__, "out_dims = output_spec_dim");
    out.node.dims = out_dims;
    register_output(ctx, slot, out);
}

// ---- two-operand binary layers -------------------------------------------------------------

namespace {

// Both coefficient flags from the refs, whatever the stream held.
void set_coeff_flags(const local_tensor_info_t *list, bcbinary_local_param_t *rec) {
    // Non-zero ref types count as coefficients. If the layer has one input, the second ref is
    // still cleared memory of type 0 and so reads as a neuron.
    rec->a_is_coeff = is_neuron(list->in_refs[0].type) ? 0 : 1;
    rec->b_is_coeff = is_neuron(list->in_refs[1].type) ? 0 : 1;
}

// A neuron operand with a zero extent leaves nothing to compute.
bool binary_operands_empty(const local_tensor_info_t *list, const bcbinary_local_param_t &rec) {
    // Relies on the flags, so set_coeff_flags has to run first. An empty coefficient does not stop
    // the adaptor by itself.
    return (!rec.a_is_coeff && is_null_tensor(&list->in_specs[0])) ||
           (!rec.b_is_coeff && is_null_tensor(&list->in_specs[1]));
}

int32_t binary_node_dtype(const bcbinary_local_param_t &rec, int32_t dtype) {
    // Logical operators yield an fp32 node whatever type was passed in; other operators keep the
    // passed type.
    return is_logical_binary_op(rec.common.binary_type) ? kDtypeFp32 : dtype;
}

}  // namespace

// Where the source slice is split, the coefficient y must have the tensor
// x's full extent.
void bcbinary_coeff_slice(sec_info_t *dst, const tensor_spec_t *x, const tensor_spec_t *y,
                          sec_info_t src) {
    // Under a row split the coefficient may not broadcast: if x has 10 rows, a y with 1 row is
    // refused. Without the split the extents are not compared.
    if (src.is_h_split)
        QK_ASSERT_AT(x->shape[2] == y->shape[2], __func__, __LINE__,
                     "coeff_spec->shape[2] == tensor_spec->shape[2]", "none.");
    if (src.is_w_split)
        QK_ASSERT_AT(x->shape[3] == y->shape[3], __func__, __LINE__,
                     "coeff_spec->shape[3] == tensor_spec->shape[3]", "none.");
    *dst = src;
}

void dynamic_eltbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                  local_tensor_info_t *list) {
    // The block is limited to the size of eltbinary_local_spec_t but lands in the bcbinary record,
    // so the two must agree in layout over that length. Fields behind it stay 0.
    bcbinary_local_param_t rec = take_layer_params<bcbinary_local_param_t>(
        ctx, __func__, __LINE__, "ctx->layer_param_size <= sizeof(eltbinary_local_spec_t)",
        sizeof(eltbinary_local_spec_t));
    set_coeff_flags(list, &rec);
    const sec_info_t sec = slice_of(ctx, slot, list, __func__);
    if (!binary_operands_empty(list, rec))
        api_bcbinary_local(&sec, list->in_specs, list->out_specs, &rec);
    const tensor_spec_t &a = list->in_specs[0], &b = list->in_specs[1];
    local_output_info_t out = output_of(list, 0);
    // An inline coefficient has elem_num 0 after unpacking, so the maximum picks the other
    // operand's count.
    out.node.elem_num = std::max(a.elem_num, b.elem_num);
    // The type starts from the output record here, while the broadcasting controller below starts
    // from an operand.
    out.node.dtype = binary_node_dtype(rec, list->out_specs[0].dtype);
    register_output(ctx, slot, out);
}

// Operands may differ where one of them has extent 1; the output takes the
// other's extent. A coefficient operand must cover the split dims whole.
void dynamic_bcbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                 local_tensor_info_t *list) {
    bcbinary_local_param_t rec = TAKE_LAYER_PARAMS(bcbinary_local_param_t);
    set_coeff_flags(list, &rec);
    // The second ref and spec are used from here on as a real operand, so a single input is
    // refused first.
    QK_ASSERT_AT(list->input_num > 1, __func__, __LINE__, "tensor_info->input_num > 1", "none.");
    sec_info_t sec_a = slice_of(ctx, slot, list, __func__), sec_b;
    get_sec_info((int)ctx->wide_inputs, (int)ctx->group_type, slot->n_idx, slot->n_slice,
                 &list->in_refs[1], &sec_b);
    // The adaptor gets one slice record for both operands. The larger extent wins in each
    // direction, so n 1 against n 4 gives 4; split flag, row index and group type remain those of
    // input 0.
    sec_info_t merged = sec_a;
    merged.n_slice = std::max(sec_a.n_slice, sec_b.n_slice);
    merged.d_slice = std::max(sec_a.d_slice, sec_b.d_slice);
    merged.h_slice = std::max(sec_a.h_slice, sec_b.h_slice);
    merged.w_slice = std::max(sec_a.w_slice, sec_b.w_slice);
    if (!binary_operands_empty(list, rec))
        api_bcbinary_local(&merged, list->in_specs, list->out_specs, &rec);

    const tensor_spec_t *a_spec = &list->in_specs[0], *b_spec = &list->in_specs[1];
    int32_t slice_shape_A[DYNAMIC_MAX_DIMS], slice_shape_B[DYNAMIC_MAX_DIMS];
    // Ones in the unused places act as neutral extents. These arrays serve just the slice
    // comparison further down.
    std::fill(slice_shape_A, slice_shape_A + DYNAMIC_MAX_DIMS, 1);
    std::fill(slice_shape_B, slice_shape_B + DYNAMIC_MAX_DIMS, 1);
    slice_shape_A[0] = sec_a.n_slice;
    slice_shape_A[1] = a_spec->dims > 1 ? a_spec->shape[1] : 1;
    slice_shape_A[2] = sec_a.h_slice;
    slice_shape_A[3] = sec_a.w_slice;
    slice_shape_B[0] = sec_b.n_slice;
    slice_shape_B[1] = b_spec->dims > 1 ? b_spec->shape[1] : 1;
    // A zero row count of operand B is replaced by A's, so it does not trip the comparison below.
    slice_shape_B[2] = sec_b.h_slice ? sec_b.h_slice : sec_a.h_slice;
    slice_shape_B[3] = sec_b.w_slice;

    // Type and rank follow the operand that is not a coefficient. Input 0 is the default, and if
    // both are coefficients it wins again, because its block runs last.
    int32_t dtype = a_spec->dtype;
    int32_t dims_top = a_spec->dims;
    if (rec.a_is_coeff) {
        dtype = b_spec->dtype;
        dims_top = b_spec->dims;
        // The tensor goes in as x and the coefficient as y. The slice shapes were copied before
        // this, so overwriting sec_a does not change them.
        bcbinary_coeff_slice(&sec_a, b_spec, a_spec, sec_b);
    }
    if (rec.b_is_coeff) {
        dtype = a_spec->dtype;
        dims_top = a_spec->dims;
        bcbinary_coeff_slice(&sec_b, a_spec, b_spec, sec_a);
    }
    // The slice arrays describe n, c, h and w, so ranks above four have no counterpart to compare
    // with.
    QK_ASSERT_AT(dims_top <= 4, __func__, __LINE__, "dims_top <= 4", "none.");

    local_output_info_t out = output_of(list, 0);
    for (int i = 0; i < DYNAMIC_MAX_DIMS; i++) {
        // Places past the output's rank get 1, replacing what output_of copied from input 0.
        if (i >= dims_top) {
            out.node.shape[i] = 1;
            continue;
        }
        const int32_t a = a_spec->shape[i], b = b_spec->shape[i];
        if (a != b && a != 1 && b != 1)
            QK_REQ_ASSERT_AT(false, __func__, __LINE__,
                             "(a_spec->shape[i] == 1) || (b_spec->shape[i] == 1)");
        // Shapes {1, 3, 1, 8} and {4, 3, 5, 1} give {4, 3, 5, 8}. A zero extent against 1 stays 0,
        // so emptiness carries on to the next layer.
        out.node.shape[i] = a == 1 ? b : a;
    }
    // The same rule is applied to the slices, since tensors with matching full extents can still
    // have row windows of different size.
    for (int i = 0; i < dims_top; i++)
        if (slice_shape_A[i] != slice_shape_B[i] && slice_shape_A[i] != 1 &&
            slice_shape_B[i] != 1)
            QK_REQ_ASSERT_AT(false, __func__, __LINE__,
                             "(slice_shape_A[i] == 1) || (slice_shape_B[i] == 1)");

    const local_tensor_ref_t &ra = list->in_refs[0], &rb = list->in_refs[1];
    // An inline coefficient has an all-zero window after unpacking, so the maximum selects the
    // window of the neuron operand.
    out.node.slice[0] = std::max(ra.h_pad, rb.h_pad);
    out.node.slice[1] = std::max(ra.h_idx, rb.h_idx);
    out.node.slice[2] = std::max(ra.h_rows, rb.h_rows);
    out.node.dims = dims_top;
    out.node.elem_num = std::max(a_spec->elem_num, b_spec->elem_num);
    out.node.dtype = binary_node_dtype(rec, dtype);
    register_output(ctx, slot, out);
}

// ---- plug-in layer -----------------------------------------------------------------------

namespace {

// An input as the plug-in sees it: the tensor record, the ref's window and the slice
// (n, c, h, w) by the slice record's rules.
tpu_plugin_tensor_t plugin_input(const dynamic_context_t *ctx, const pipe_slot_t *slot,
                                 const local_tensor_ref_t &ref) {
    const tensor_spec_t &spec = *ref.spec;
    tpu_plugin_tensor_t d{};
    d.addr = spec.addr;
    d.dims = spec.dims;
    d.elem_num = spec.elem_num;
    // The copy is skipped for a tensor without dims, whose shape then stays zero. The slice below
    // still gets 1 as its channel extent.
    if (spec.dims > 0) memcpy(d.shape, spec.shape, (size_t)spec.dims * sizeof(int32_t));
    d.h_pad = ref.h_pad;
    sec_info_t sec;
    // Using the shared slice rules keeps what the plug-in sees equal to what the built-in adaptors
    // get, clipping included.
    get_sec_info((int)ctx->wide_inputs, (int)ctx->group_type, slot->n_idx, slot->n_slice, &ref,
                 &sec);
    d.slice_shape[0] = sec.n_slice;
    // Channels are passed whole, as the slice record holds no channel extent.
    d.slice_shape[1] = spec.dims > 1 ? spec.shape[1] : 1;
    d.slice_shape[2] = sec.h_slice;
    d.slice_shape[3] = sec.w_slice;
    d.n_idx = slot->n_idx;
    d.h_idx = ref.h_idx;
    // Type and dtype are narrowed to a byte in the plug-in's record.
    d.type = (uint8_t)ref.type;
    d.dtype = (uint8_t)spec.dtype;
    return d;
}

}  // namespace

// The block is the plug-in head and its parameters. The plug-in sets the
// outputs' shapes and issues the layer's commands; its outputs then enter
// the slot's table with the window of input 0.
void dynamic_tpu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    // Both entry points are looked up before anything is read from the stream, so a missing one
    // shows up before the layer is touched.
    const tpu_shape_entry_t shape_entry = tpu_plugin_shape_entry();
    QK_ASSERT_AT(shape_entry != nullptr, __func__, __LINE__, "g_tpu_shape_entry", "none.");
    const tpu_local_entry_t local_entry = tpu_plugin_local_entry();
    QK_ASSERT_AT(local_entry != nullptr, __func__, __LINE__, "g_tpu_local_entry", "none.");

    tpu_plugin_header_t head;
    dynamic_stream_read(ctx, &head, sizeof(head));
    // Checked first because the size is cast to size_t for the skip, where a negative value would
    // become enormous.
    QK_ASSERT_AT(head.param_size >= 0, __func__, __LINE__, "header.param_size >= 0",
                 "param_size=%d", head.param_size);
    // The bounded skip refuses a size past the stream before anything is
    // allocated.
    const uint8_t *param_start = ctx->stream;
    dynamic_stream_skip(ctx, (size_t)head.param_size);
    // The plug-in works on a copy, so writes to its parameters cannot change the stream. The
    // pointer range is valid because the skip above has already covered these bytes.
    std::vector<uint8_t> param(param_start, param_start + head.param_size);
    const uint32_t param_size = (uint32_t)head.param_size;

    std::vector<tpu_plugin_tensor_t> inputs((size_t)list->input_num);
    for (int i = 0; i < list->input_num; i++)
        inputs[i] = plugin_input(ctx, slot, list->in_refs[i]);
    std::vector<tpu_plugin_tensor_t> outputs((size_t)list->output_num);
    // The address is set from the output record; the remaining fields are zero until the shape
    // entry fills them.
    for (int i = 0; i < list->output_num; i++) outputs[i].addr = list->out_specs[i].addr;

    // Must run before the local entry, which receives the same output array and expects the shapes
    // to be there.
    shape_entry(head.plugin_id, param.data(), param_size, inputs.data(), list->input_num,
                outputs.data(), list->output_num);
    const int result = local_entry(head.plugin_id, param.data(), param_size, inputs.data(),
                                   list->input_num, head.first_word, (int64_t)head.second_word,
                                   outputs.data(), list->output_num);
    // A negative result is refused before any output enters the table; zero and positive values
    // pass.
    QK_ASSERT_AT(result >= 0, __func__, __LINE__, "0", "none.");

    // A plug-in layer may have no inputs, unlike the layers that use slice_of. Its output windows
    // then stay zero.
    const local_tensor_ref_t *in0 = list->input_num > 0 ? &list->in_refs[0] : nullptr;
    for (int i = 0; i < list->output_num; i++) {
        const tpu_plugin_tensor_t &d = outputs[i];
        // dims was set by the plug-in, so it is bounded before it sizes the shape copy below.
        check_dims(d.dims, __func__, list->out_refs[i].tensor_id);
        local_output_info_t out{};
        out.head[0] = (int32_t)list->out_refs[i].tensor_id;
        // Address, dims, shape and dtype are taken from the plug-in's record, so changes it made
        // to them reach the node. The id and use count come from the stream.
        out.head[1] = (int32_t)d.addr;
        out.node.tensor_id = list->out_refs[i].tensor_id;
        if (in0) {
            out.node.slice[0] = in0->h_pad;
            out.node.slice[1] = in0->h_idx;
            out.node.slice[2] = in0->h_rows;
        }
        out.node.dims = d.dims;
        memcpy(out.node.shape, d.shape, (size_t)d.dims * sizeof(int32_t));
        out.node.remain_use = list->out_specs[i].use_count;
        out.node.dtype = d.dtype;
        register_output(ctx, slot, out);
    }
}
