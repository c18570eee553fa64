// Local layers of a dynamic run: the tensor records every local layer starts
// with, the slice record its adaptor takes, and the controllers of layers
// without a local implementation.
#include <stdio.h>
#include <string.h>

#include "dynamic_context.h"
#include "nodechip_dynamic_fullnet.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_local_layer_control";

namespace {

constexpr int32_t kRefNeuron = 0;
constexpr int32_t kRefShape = 2;

// A tensor count of the layer, refused above what the lists hold.
uint32_t read_count(dynamic_context_t *ctx, const char *expr) {
    const uint32_t num = dynamic_stream_take<uint32_t>(ctx);
    QK_ASSERT_AT(num <= LOCAL_LAYER_MAX_TENSORS, "unpack_local_tensors", __LINE__, expr,
                 "%u tensors in one local layer", num);
    return num;
}

void check_dims(int32_t dims, const char *func, uint32_t tensor_id) {
    QK_ASSERT_AT(dims >= 0 && dims <= DYNAMIC_MAX_DIMS, func, __LINE__, "dims <= 8",
                 "tensor_id=%u: dims=%d", tensor_id, dims);
}

// One input: inline description (types 1 and 2) or the slot's node (type 0),
// whose find spends one use.
void unpack_input_tensors(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_ref_t *ref,
                          tensor_spec_t *spec) {
    ref->spec = spec;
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
        dynamic_stream_read(ctx, spec->shape, (size_t)dims * sizeof(int32_t));
        return;
    }
    local_tensor_payload_t node{};
    local_tensor_node_find(slot->local_tensors, ref->tensor_id, &node);
    check_dims(node.dims, "unpack_input_tensors", ref->tensor_id);
    memcpy(&ref->h_pad, node.slice, sizeof(node.slice));
    ref->remain_use = node.remain_use;
    ref->extra = node.extra;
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
    spec->use_count = dynamic_stream_take<uint8_t>(ctx);
}

// Product of shape[from .. dims-1], wrapping as 32-bit.
int32_t shape_product(const int32_t *shape, int from, int dims) {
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
    memset(ctx->local_in_refs, 0, sizeof(ctx->local_in_refs));
    memset(ctx->local_in_specs, 0, sizeof(ctx->local_in_specs));
    for (uint32_t i = 0; i < in_num; i++)
        unpack_input_tensors(ctx, slot, &ctx->local_in_refs[i], &ctx->local_in_specs[i]);
    ctx->layer_param_size -= (uint32_t)(ctx->stream - start);
    list->input_num = (int32_t)in_num;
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

void get_sec_info(int is_h_split, int group_type, int n_idx, int n_slice,
                  const local_tensor_ref_t *ref, sec_info_t *sec) {
    const tensor_spec_t *s = ref->spec;
    const int dims = s->dims;
    int32_t n = n_slice;
    if (dims > 0) {
        const int64_t batches = s->shape[0];
        if (batches < (int64_t)n_idx + n_slice) {
            if (batches == 1) n = 1;
            else if (batches > n_idx) n = (int32_t)(batches - n_idx);
            else n = 0;
        }
    }
    int32_t d = 1, h = 1, w = 1;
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
    if (is_h_split && h != 1) {
        const uint32_t end = (uint32_t)ref->h_idx + (uint32_t)ref->h_rows - (uint32_t)ref->h_pad;
        const uint32_t rows = (uint32_t)h < end ? (uint32_t)h : end;
        h = (int32_t)(rows - (uint32_t)ref->h_idx);
    }
    memset(sec, 0, sizeof(*sec));
    sec->group_type = group_type;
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
