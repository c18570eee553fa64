// Global layers of a dynamic run: the tensor records of a layer become the
// tensor list its controller works on.
#include <string.h>

#include "dynamic_context.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

namespace {

enum : uint32_t { kRefNeuron = 0, kRefShape = 2 };

uint32_t read_count(dynamic_context_t *ctx, const char *expr) {
    const uint32_t num = dynamic_stream_take<uint32_t>(ctx);
    QK_ASSERT_AT(num <= GLOBAL_LAYER_MAX_TENSORS, "unpack_global_tensors", __LINE__, expr,
                 "none.");
    return num;
}

// Elements a shape claims (negative entries count as 1), saturated above
// what any host-data block can hold.
uint64_t claimed_elements(const int32_t *shape, int dims) {
    uint64_t count = 1;
    for (int i = 0; i < dims; i++) {
        if (shape[i] < 0) continue;
        count *= (uint64_t)shape[i];
        if (count > 0xffffffffull) return 0x100000000ull;
    }
    return count;
}

void unpack_input(dynamic_context_t *ctx, global_tensor_ref_t *ref, tensor_spec_t *spec) {
    const uint32_t type = dynamic_stream_take<uint8_t>(ctx);
    const uint32_t tensor_id = dynamic_stream_take<uint32_t>(ctx);
    const int32_t dtype = (int32_t)dynamic_stream_take<uint32_t>(ctx);
    const uint8_t dims = dynamic_stream_take<uint8_t>(ctx);
    QK_ASSERT_AT(dims <= DYNAMIC_MAX_DIMS, "unpack_global_tensors", __LINE__, "dims <= 8",
                 "none.");
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    dynamic_stream_read(ctx, shape, (size_t)dims * sizeof(int32_t));
    ref->type = type;
    ref->tensor_id = tensor_id;
    ref->spec = spec;

    if (type == kRefNeuron) {
        // The table's description replaces the stream's dtype, dims and shape.
        ref->flag = dynamic_stream_take<uint8_t>(ctx);
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)tensor_id;
        dynamic_context_new_neuron_tensor(ctx, &info, 0, (int)ref->flag);
        spec->addr = info.addr;
        spec->dtype = info.dtype;
        spec->dims = info.dims;
        if (info.dims > 0) memcpy(spec->shape, info.shape, (size_t)info.dims * sizeof(int32_t));
        spec->elem_num = info.elem_num;
        return;
    }
    spec->dtype = dtype;
    spec->dims = dims;
    memcpy(spec->shape, shape, sizeof(shape));
    if (type == kRefShape) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)tensor_id;
        info.dtype = dtype;
        info.dims = dims;
        info.shape = shape;
        dynamic_context_new_shape_tensor(ctx, &info);
        // The spec's shape describes the host data the layer will read.
        if (info.host_data) {
            const uint64_t claimed = claimed_elements(shape, dims);
            QK_ASSERT_AT(claimed <= info.host_data_bytes / 4, "unpack_global_tensors", __LINE__,
                         "elem_num <= host_data_bytes / 4",
                         "tensor_id=%u: shape claims %llu elements of a %u-byte block",
                         tensor_id, (unsigned long long)claimed, info.host_data_bytes);
        }
        spec->host_data = info.host_data;
        return;
    }
    spec->addr = dynamic_stream_take<uint64_t>(ctx) + ctx->coeff_offset;
}

void unpack_output(dynamic_context_t *ctx, global_tensor_ref_t *ref, tensor_spec_t *spec) {
    ref->type = dynamic_stream_take<uint8_t>(ctx);
    ref->tensor_id = dynamic_stream_take<uint32_t>(ctx);
    spec->dtype = (int32_t)dynamic_stream_take<uint32_t>(ctx);
    spec->addr = dynamic_stream_take<uint64_t>(ctx);
    ref->spec = spec;
    if (ref->type != kRefNeuron) return;
    ref->flag = dynamic_stream_take<uint8_t>(ctx);
    dynamic_tensor_info_t info{};
    info.tensor_id = (int32_t)ref->tensor_id;
    info.addr = spec->addr;
    spec->addr = dynamic_context_new_neuron_tensor(ctx, &info, 1, (int)ref->flag);
}

// One list: the count, then its records into cleared references and specs;
// the bytes read come off layer_param_size (wrapping when the records claim
// more than the layer's size, which the controller's size check then stops).
uint32_t unpack_records(dynamic_context_t *ctx, const char *count_expr, global_tensor_ref_t *refs,
                        tensor_spec_t *specs,
                        void (*unpack)(dynamic_context_t *, global_tensor_ref_t *, tensor_spec_t *)) {
    const uint8_t *start = ctx->stream;
    const uint32_t num = read_count(ctx, count_expr);
    memset(refs, 0, GLOBAL_LAYER_MAX_TENSORS * sizeof(*refs));
    memset(specs, 0, GLOBAL_LAYER_MAX_TENSORS * sizeof(*specs));
    for (uint32_t i = 0; i < num; i++) unpack(ctx, &refs[i], &specs[i]);
    ctx->layer_param_size -= (uint32_t)(ctx->stream - start);
    return num;
}

}  // namespace

void unpack_global_tensors(dynamic_context_t *ctx, global_tensor_info_t *list) {
    list->input_num = (int32_t)unpack_records(ctx, "input_num <= 30", ctx->in_refs,
                                              ctx->in_spec_store, unpack_input);
    list->in_refs = ctx->in_refs;
    list->in_specs = list->input_num > 0 ? ctx->in_spec_store : nullptr;
    list->output_num = (int32_t)unpack_records(ctx, "output_num <= 30", ctx->out_refs,
                                               ctx->out_spec_store, unpack_output);
    list->out_refs = ctx->out_refs;
    list->out_specs = ctx->out_spec_store;
}
