// Global layers of a dynamic run that move tensors, compute shapes on the
// processor or hand the layer to a plug-in: the output and transfer
// controllers, the shape-tensor controllers, the reshape family and the
// plug-in layer. Shape tensors hold 4-byte INT32 or FP32 elements as host
// data; every block allocated here is zero-filled and passes to the global
// tensor table at registration, while inputs' host data stays the table's.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "api_local_elementwise.h"
#include "api_local_quant.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "host_func.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_plugin.h"
#include "tpu_utils.h"

// Controllers here follow one path: take the layer's record, if it has one, from the context,
// check the input specs, work out the output's dims, shape and dtype, and finish in
// register_output, directly or through register_host or register_helper_result. Layers on device
// tensors move data with copy_on_new_address or an engine call, while shape-tensor layers compute
// on the processor into a new block or one a helper allocated. The stream position is shared
// state, so a controller must consume its whole record before the next layer reads.
// ctx->unpack_buffer is shared scratch whose contents matter only within one call.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

using namespace dgl;

namespace {

// Value of a reference's type that makes the cast controller compute host data; with another type
// it registers just the shape and dtype.
constexpr uint32_t kRefShape = 2;

// Records of the shape and reshape-family layers (i32 words).
struct shape_slice_param_t {
    // When is_dynamic is set, begin, end and stride are replaced by the host data of inputs 1 to
    // 3, while the masks still come from this record.
    int32_t begin[8], end[8], stride[8];
    int32_t shape_size, begin_mask, end_mask, shrink_axis_mask, new_axis_mask, ellipsis_mask,
        is_dynamic;
};
// The record is filled as raw bytes, so its size is fixed: 3 arrays of 8 words and 7 single words
// make 31 words, or 124 bytes. Adding or reordering a field would shift what the later ones
// receive.
static_assert(sizeof(shape_slice_param_t) == 124);
struct shape_pack_param_t {
    int32_t unused, axis;
};
struct shape_reorder_spec_t {
    // order[k] is the index of the input element that lands at output position k, for the first
    // count positions.
    int32_t count, order[8];
};
struct fw_shape_expand_ndims_layer_param_t {
    int32_t axis, count;
};
struct shape_cast_param_t {
    int32_t dtype;
};
struct shape_reduce_spec_t {
    int32_t axes[8], axis_num, option, method;
    float coeff;
};
static_assert(sizeof(shape_reduce_spec_t) == 48);
struct fw_shape_unary_layer_param_t {
    int32_t active_type;
};
struct squeeze_dims_common_spec_t {
    // Eight axis slots, of which axis_num tells the shape rule how many to use.
    int32_t axes[8], axis_num;
};
static_assert(sizeof(squeeze_dims_common_spec_t) == 36);
struct expand_dims_common_spec_t {
    int32_t axis, count;
};
struct coeff2neuron_common_spec_t {
    // Kept as plain bytes because the controller takes the record without interpreting it.
    uint8_t bytes[40];
};
// The constant's head and the select record, staged in the context's buffer.
struct shape_const_head_t {
    // Head of a constant in the stream: 1 word of dims, 8 of shape and 1 of dtype, 40 bytes in
    // all. The payload's byte count and then the payload follow it.
    uint32_t dims;
    int32_t shape[8];
    uint32_t dtype;
};
static_assert(sizeof(shape_const_head_t) == 40);
struct shape_select_rec_t {
    // A nonzero true_is_const makes true_value the result where the condition holds; otherwise the
    // values come from input 1. false_is_const does the same for false_value and input 2.
    int32_t true_value, false_value, true_is_const, false_is_const;
};

// This is bit 27, not the sign bit. Clearing it from 0x8000003 leaves the plain value 3.
constexpr uint32_t kReshapeLiteral = 0x8000000u;

// Bounds loops and copies over the fixed shape arrays, whatever dims a spec carries: -1 becomes 0
// and 9 becomes 8.
int clamp_dims(int32_t dims) {
    return dims < 0 ? 0 : (dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : dims);
}

// Elements of a tensor: the product of its shape entries, 1 without dims.
uint64_t volume_of(const tensor_spec_t &s) { return claimed_elements(s.shape, clamp_dims(s.dims)); }

// A zero-filled host-data block of elems 4-byte elements (at least one);
// bytes receives its size.
int32_t *new_host_block(uint64_t elems, uint32_t *bytes, const char *func) {
    // At least one element is requested, so the block is never a zero-size allocation and a null
    // from calloc below can only mean failure.
    const uint64_t n = elems ? elems : 1;
    // The table takes sizes as uint32_t. The limit is 1073741823 elements, whose 4294967292 bytes
    // still fit, so the cast further down cannot wrap.
    QK_ASSERT_AT(n <= 0xffffffffull / 4, func, __LINE__, "host_data_bytes <= 0xffffffff",
                 "%llu elements do not fit a host-data block", (unsigned long long)n);
    // Callers rely on the zero fill: elements they do not write, such as the tail of a short
    // constant, must read as 0.
    int32_t *p = (int32_t *)calloc(n, 4);
    QK_ASSERT_AT(p != nullptr, func, __LINE__, "host_data != NULL",
                 "no memory for %llu elements", (unsigned long long)n);
    *bytes = (uint32_t)(n * 4);
    return p;
}

// Output 0 with dims and shape entries.
void set_shape(tensor_spec_t *out, int dims, const int32_t *shape) {
    // dims is stored as given and only the copy is clamped. The shape argument must not point into
    // out->shape, since the entries are cleared before it is read.
    out->dims = dims;
    memset(out->shape, 0, sizeof(out->shape));
    if (dims > 0) memcpy(out->shape, shape, (size_t)clamp_dims(dims) * 4);
}

// Data copy on a new address: input 0's elements to the output when their
// addresses differ, in pieces of at most 0xFFFFFFFF elements. Returns the
// element count (0 when nothing moved).
uint64_t copy_on_new_address(const tensor_spec_t &in, const tensor_spec_t &out) {
    // Input and output share the memory, so the elements are already in place and only the
    // caller's spec changes.
    if (out.addr == in.addr) return 0;
    const data_type_t dt = tpu_type_convert((qk_data_type_t)in.dtype);
    const uint64_t count = volume_of(in);
    const uint64_t es = (uint64_t)tpu_data_type_size(dt);
    // The copy takes its count as 32 bits, so longer tensors go in pieces. 5000000000 elements
    // move as 4294967295 and then 705032705, the second at an offset of 4294967295 * es bytes.
    constexpr uint64_t kPiece = 0xffffffffull;
    for (uint64_t done = 0; done < count; done += kPiece) {
        const uint64_t n = count - done < kPiece ? count - done : kPiece;
        tpu_gdma_system_cpy(out.addr + done * es, in.addr + done * es, (uint32_t)n, dt);
    }
    return count;
}

// The stream's bytes at the read position, checked before anything is sized
// by them.
void need_stream(const dynamic_context_t *ctx, uint64_t bytes, const char *func) {
    // The difference is taken as unsigned, which relies on the read position never passing
    // stream_end.
    const uint64_t left = (uint64_t)(ctx->stream_end - ctx->stream);
    QK_ASSERT_AT(bytes <= left, func, __LINE__, "bytes <= stream left",
                 "%llu bytes wanted, %llu left in the stream", (unsigned long long)bytes,
                 (unsigned long long)left);
}

// The host data of input i for its whole volume.
const int32_t *whole_host_data(const global_tensor_info_t *list, int i, const char *func) {
    // The index is checked before in_specs[i] is formed, and shape_input_data then gets the full
    // volume as the number of elements the caller will read.
    QK_ASSERT_AT(list->input_num > i, func, __LINE__, "tensor_info->input_num > i",
                 "input %d of %d", i, list->input_num);
    const tensor_spec_t &s = list->in_specs[i];
    return shape_input_data(s, (int64_t)volume_of(s), func);
}

uint64_t shape_product(const int32_t *shape, int dims) {
    return claimed_elements(shape, clamp_dims(dims));
}

// Registers output 0 with a new block of host data.
void register_host(dynamic_context_t *ctx, global_tensor_info_t *list, void *data,
                   uint32_t bytes) {
    // Both fields must be in place before register_output, which is told the block's size
    // separately. After this call the caller must not free data, because ownership has moved to
    // the table.
    list->out_specs[0].host_data = data;
    list->out_specs[0].elem_num = 0;
    register_output(ctx, list, 0, bytes);
}

// Bytes of a block holding a shape's volume of 4-byte elements (one element
// without dims), at least floor.
uint32_t volume_bytes(const int32_t *shape, int dims, uint64_t floor) {
    // A shape of [2, 3] gives 24 bytes. The ceiling 0xfffffffc is the largest multiple of 4 that
    // fits in 32 bits, so a larger product saturates instead of wrapping to a small size.
    const uint64_t b = shape_product(shape, dims) * 4;
    return (uint32_t)(b < floor ? floor : (b > 0xfffffffcull ? 0xfffffffcull : b));
}

// Output 0 from a helper that allocated its own block (none for an empty
// result): dims, shape, dtype, and the block of the shape's volume.
void register_helper_result(dynamic_context_t *ctx, global_tensor_info_t *list, void *res,
                            int dims, const int32_t *shape, int32_t dtype) {
    // The size is recomputed from the shape the helper returned, so dims and shape must describe
    // res exactly. A null res is registered with 0 bytes.
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, dims, shape);
    out->dtype = dtype;
    register_host(ctx, list, res, res ? volume_bytes(shape, dims, 0) : 0);
}

// Input 0's shape with count dimensions of 1 inserted at axis; refused when
// the axis leaves the dimensions or the result passes 8 dimensions.
int expand_shape(const tensor_spec_t &in, int axis, int count, int32_t *out, const char *func) {
    const int dims = clamp_dims(in.dims);
    // The bounds are checked before anything is written to out, which has room for 8 entries. An
    // axis equal to dims is valid and appends the new dimensions at the end.
    QK_ASSERT_AT(axis >= 0 && axis <= dims && count >= 0 && dims + count <= DYNAMIC_MAX_DIMS,
                 func, __LINE__, "0 <= axis <= dims && dims + count <= 8",
                 "axis=%d, count=%d, dims=%d", axis, count, dims);
    // Copies the entries before axis, then the ones, then the rest. Shape [3, 5] with axis 1 and
    // count 2 gives [3, 1, 1, 5] and returns 4.
    int q = 0;
    for (int i = 0; i < axis; i++) out[q++] = in.shape[i];
    for (int i = 0; i < count; i++) out[q++] = 1;
    for (int i = axis; i < dims; i++) out[q++] = in.shape[i];
    return q;
}

// A float truncated toward zero into INT32 (NaN 0, saturating).
int32_t trunc_int32(float v) {
    // NaN is the one value unequal to itself. It has to be caught first because it would fail both
    // range tests and reach the cast, which is undefined for it.
    if (v != v) return 0;
    // INT32_MAX has no exact float, so the test uses 2^31, the first value out of range. Casting
    // that or more to int32_t would be undefined.
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

// Reads the bits of a host-data word as a float, through memcpy to respect the aliasing rules. The
// word 1065353216 (0x3f800000) gives 1.0.
float as_float(int32_t bits) {
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Inverse of as_float: the float's bits are kept, not its value, so FP32 results can be stored in
// an int32_t block.
int32_t float_bits(float f) {
    int32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// A shape tensor reshaped without changing its elements (squeeze and
// unsqueeze of shape tensors): a block of the new volume filled from input
// 0's host data when it has some, never past input 0's volume.
void reshaped_host_copy(dynamic_context_t *ctx, global_tensor_info_t *list, int dims,
                        const int32_t *shape, const char *func) {
    // The block is sized by the new shape and filled from the old one, so the two volumes may
    // differ.
    const tensor_spec_t &in = list->in_specs[0];
    tensor_spec_t *out = &list->out_specs[0];
    const uint64_t n = shape_product(shape, dims);
    uint32_t bytes = 0;
    int32_t *data = new_host_block(n, &bytes, func);
    // Without host data the output still gets a zero-filled block of the right size.
    if (in.host_data) {
        const uint64_t have = volume_of(in);
        // The smaller of the two volumes bounds both the read and the write. Six input elements
        // reshaped to a volume of 4 copy 4; reshaped to 8 they copy 6 and leave two zeros.
        const uint64_t take = n < have ? n : have;
        if (take) memcpy(data, shape_input_data(in, (int64_t)take, func), take * 4);
    }
    set_shape(out, dims, shape);
    out->dtype = in.dtype;
    register_host(ctx, list, data, bytes);
}

}  // namespace

// ---- output and transfers -------------------------------------------------------------------

void dynamic_glb_output_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_output_ctrl";
    const uint32_t length = dynamic_stream_take<uint32_t>(ctx);
    // This layer carries no parameters: its length word is still taken so that the stream moves
    // on, and it must be 0.
    QK_REQ_ASSERT_AT(length == 0, kFunc, 329, "length == 0");
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, in.dims, in.shape);
    out->dtype = in.dtype;
    // An output without an address adopts the input's, which makes the comparison below equal and
    // avoids a copy. Only an output with a different address of its own receives the data.
    if (out->addr == 0) out->addr = in.addr;
    if (out->addr != in.addr) {
        // The element count is recorded just for the copied case; an output sharing the input's
        // memory keeps the elem_num it came with.
        out->elem_num = (int32_t)volume_of(in);
        copy_on_new_address(in, *out);
    }
    register_output(ctx, list, 0);
}

void dynamic_glb_host2device_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_host2device_layer_ctrl";
    const uint32_t mode = dynamic_stream_take<uint32_t>(ctx);
    const tensor_spec_t &in = input0(list, kFunc);
    // The data can only come from the processor's side here, so an input without host data is
    // refused before a size is worked out.
    QK_ASSERT_AT(in.host_data != nullptr, kFunc, 1004, "input_spec->host_data",
                 "Host data of input tensor should exist!");
    QK_ASSERT_AT(mode == 0, kFunc, 1023, "false", "not implement");
    tensor_spec_t *out = &list->out_specs[0];
    const uint64_t count = volume_of(in);
    const uint64_t es = (uint64_t)tpu_data_type_size(tpu_type_convert((qk_data_type_t)in.dtype));
    // Every element lies in the block (the reader checked the volume against
    // its size), and es is at most 4.
    const int32_t *src = shape_input_data(in, (int64_t)count, kFunc);
    const uint64_t bytes = count * es;
    // The whole output (at least its first byte) lies in global memory.
    uint8_t *dst = qk::global_mem_range(out->addr, bytes ? bytes : 1);
    // The mapped range is verified before the write. An empty tensor is checked with one byte, so
    // a bad address is refused even when nothing will be copied.
    QK_ASSERT_AT(dst != nullptr, kFunc, __LINE__, "output in global memory",
                 "%llu bytes at 0x%llx are not inside global memory", (unsigned long long)bytes,
                 (unsigned long long)out->addr);
    if (bytes) memcpy(dst, src, bytes);
    const uint64_t line = (uint64_t)tpu_cache_line_size();
    // The processor wrote through its cache, so the lines must reach memory before the device
    // reads them. The length is rounded up to whole lines: with a line of 64, 100 bytes flush 128
    // and 0 bytes flush 0.
    tpu_flush_cache(out->addr, (bytes + line - 1) / line * line);
    tpu_poll();
    set_shape(out, in.dims, in.shape);
    out->dtype = in.dtype;
    // From here on the tensor lives in global memory, and a leftover host pointer would make it
    // look like a shape tensor.
    out->host_data = nullptr;
    register_output(ctx, list, 0);
}

void dynamic_glb_device2host_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_device2host_layer_ctrl";
    const uint32_t mode = dynamic_stream_take<uint32_t>(ctx);
    QK_ASSERT_AT(mode == 0, kFunc, 1052, "false", "not implement");
    // Waits for the device's queued work before the processor reads global memory; otherwise the
    // copy could pick up data an earlier layer has not finished writing.
    tpu_poll();
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    const uint64_t count = volume_of(in);
    const uint64_t es = (uint64_t)tpu_data_type_size(tpu_type_convert((qk_data_type_t)out->dtype));
    const uint64_t bytes = count * es;
    // The whole input (at least its first byte) lies in global memory.
    const uint8_t *src = qk::global_mem_range(in.addr, bytes ? bytes : 1);
    QK_ASSERT_AT(src != nullptr, kFunc, __LINE__, "input in global memory",
                 "%llu bytes at 0x%llx are not inside global memory", (unsigned long long)bytes,
                 (unsigned long long)in.addr);
    // Readers of host data take 4-byte elements: the block holds 4 bytes for
    // every element whatever the output's element size.
    uint32_t block = 0;
    int32_t *data = new_host_block(count, &block, kFunc);
    if (bytes) memcpy(data, src, bytes);
    set_shape(out, in.dims, in.shape);
    out->dtype = in.dtype;
    // The registered size is that of the whole block, not of the bytes copied, because the block
    // is 4 bytes per element.
    register_host(ctx, list, data, block);
}

void dynamic_glb_coeff2neuron_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_coeff2neuron_ctrl";
    coeff2neuron_common_spec_t rec;
    take_param(ctx, &rec, kFunc, __LINE__,
               "ctx->layer_param_size <= sizeof(coeff2neuron_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    // The output becomes another name for the input's memory: no data moves, and the record taken
    // above does not affect the result.
    out->addr = in.addr;
    set_shape(out, in.dims, in.shape);
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

void dynamic_glb_shape_range_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_range_ctrl";
    int32_t words[3];
    // The inputs are, in order, start, step and limit, with the step in the middle. One element of
    // each is read, and input 0's dtype decides how all three words are interpreted.
    for (int i = 0; i < 3; i++) {
        QK_ASSERT_AT(list->input_num > i, kFunc, __LINE__, "tensor_info->input_num >= 3",
                     "tensor_info->input_num=%d", list->input_num);
        words[i] = shape_input_data(list->in_specs[i], 1, kFunc)[0];
    }
    const int32_t dtype = list->in_specs[0].dtype;
    tensor_spec_t *out = &list->out_specs[0];
    out->dtype = dtype;
    out->dims = 1;
    memset(out->shape, 0, sizeof(out->shape));
    // For these types no values are generated: the output is registered as one-dimensional with a
    // length of 0 and no host data.
    if (dtype != QK_DTYPE_INT32 && dtype >= 1 && dtype <= 10) {
        out->host_data = nullptr;
        register_output(ctx, list, 0);
        return;
    }
    if (dtype != QK_DTYPE_INT32) tpu_type_convert((qk_data_type_t)dtype);
    const bool is_int = dtype == QK_DTYPE_INT32;
    // INT32 inputs are converted by value, other types by reading the bits. Integers thus pass
    // through single precision, which is exact up to 2^24 in magnitude.
    const float start = is_int ? (float)words[0] : as_float(words[0]);
    const float step = is_int ? (float)words[1] : as_float(words[1]);
    const float limit = is_int ? (float)words[2] : as_float(words[2]);
    QK_ASSERT_AT(step != 0.0f, kFunc, __LINE__, "step != 0", "a range step of 0 never ends");
    // Counted by the same single-precision loop that generates the values.
    const int64_t n = qk::range_gen_counted(nullptr, 0, start, step, limit);
    uint32_t bytes = 0;
    int32_t *data = new_host_block((uint64_t)n, &bytes, kFunc);
    float *values = (float *)data;
    qk::range_gen_counted(values, n, start, step, limit);
    // Converts in place: the block first holds floats, and each 4-byte slot is read before its
    // truncated integer overwrites it.
    if (is_int)
        for (int64_t i = 0; i < n; i++) data[i] = trunc_int32(values[i]);
    // The length is known only after counting, so the shape is completed here, before
    // registration.
    out->shape[0] = (int32_t)n;
    register_host(ctx, list, data, bytes);
}

// ---- shape-tensor controllers -----------------------------------------------------------------

void dynamic_glb_shape_ref_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_ref_ctrl";
    const tensor_spec_t &in = input0(list, kFunc);
    const int d = clamp_dims(in.dims);
    uint32_t bytes = 0;
    // Turns the input's shape into data: shape [1, 3, 224, 224] becomes a tensor of shape [4]
    // holding those four numbers. The input's elements are never read, so it needs no host data.
    // With no dims the output has shape [0] over a one-element zero block.
    int32_t *data = new_host_block((uint64_t)d, &bytes, kFunc);
    if (d) memcpy(data, in.shape, (size_t)d * 4);
    tensor_spec_t *out = &list->out_specs[0];
    const int32_t shape[1] = {d};
    set_shape(out, 1, shape);
    out->dtype = QK_DTYPE_INT32;
    register_host(ctx, list, data, bytes);
}

void dynamic_glb_shape_const_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_const_ctrl";
    shape_const_head_t head;
    dynamic_stream_read(ctx, &head, sizeof(head));
    const int32_t arr_size = dynamic_stream_take<int32_t>(ctx);
    // The payload is staged in the context's fixed buffer, so its length is checked against the
    // buffer before reading.
    QK_ASSERT_AT(arr_size < DYNAMIC_UNPACK_BUFFER_BYTES, kFunc, 2132,
                 "arr_size * sizeof(char) < sizeof(unpack_buffer)", "none.");
    // The dims come straight from the stream and must be checked before they are used to walk the
    // 8-entry shape.
    QK_ASSERT_AT(head.dims <= DYNAMIC_MAX_DIMS, kFunc, __LINE__, "dims <= 8", "dims=%u",
                 head.dims);
    const int dims = (int)head.dims;
    // The whole payload is consumed even if the block turns out smaller, so the stream ends up at
    // the next record.
    if (arr_size > 0) dynamic_stream_read(ctx, ctx->unpack_buffer, (size_t)arr_size);
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, dims, head.shape);
    out->dtype = (int32_t)head.dtype;
    // A constant without payload passes on its shape and dtype alone.
    if (arr_size <= 0) {
        out->host_data = nullptr;
        register_output(ctx, list, 0);
        return;
    }
    uint32_t bytes = 0;
    int32_t *data = new_host_block(dims ? shape_product(head.shape, dims) : 1, &bytes, kFunc);
    // Copies the smaller of payload and block. For shape [3] the block is 12 bytes: an 8-byte
    // payload sets two elements and leaves the third 0, and a 16-byte one is cut to 12.
    memcpy(data, ctx->unpack_buffer, (uint32_t)arr_size < bytes ? (size_t)arr_size : bytes);
    register_host(ctx, list, data, bytes);
}

void dynamic_glb_shape_op_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_op_ctrl";
    uint32_t op;
    take_param(ctx, &op, kFunc, 2097, "ctx->layer_param_size <= sizeof(uint32_t)");
    // Both operands must have host data for their own full volume, since broadcasting can reach
    // any element of either.
    const int32_t *a = whole_host_data(list, 0, kFunc);
    const int32_t *b = whole_host_data(list, 1, kFunc);
    const tensor_spec_t &sa = list->in_specs[0], &sb = list->in_specs[1];
    void *res = nullptr;
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The operand type is taken from input 0 for both sides. The helper allocates res, which is
    // passed on to the table below and so must not be freed here.
    const int dims = broadcast_data(a, sa.shape, clamp_dims(sa.dims), b, sb.shape,
                                    clamp_dims(sb.dims), sa.dtype, (int32_t)op, &res, shape);
    const bool logical = is_logical_binary_op((int32_t)op) != 0;
    // A result without dims is a scalar and still holds one element to convert.
    const uint64_t n = dims > 0 ? shape_product(shape, dims) : 1;
    if (logical && sa.dtype == QK_DTYPE_FP32 && res) {
        // Comparisons of floats give 1.0 and 0.0: the INT32 result holds 1 and 0.
        int32_t *v = (int32_t *)res;
        // Rewrites the block in place to match the dtype registered below. Left alone, the bits of
        // 1.0f would be read as the integer 1065353216.
        for (uint64_t i = 0; i < n; i++) v[i] = as_float(v[i]) != 0.0f ? 1 : 0;
    }
    register_helper_result(ctx, list, res, dims, shape, logical ? logical_dtype() : sa.dtype);
}

void dynamic_glb_shape_slice_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_slice_ctrl";
    shape_slice_param_t p;
    take_param(ctx, &p, kFunc, 2147, "ctx->layer_param_size <= sizeof(shape_slice_param_t)");
    // shape_size sets the length of the three copies below into 8-entry arrays, so it is bounded
    // first.
    QK_ASSERT_AT(p.shape_size >= 0 && p.shape_size <= DYNAMIC_MAX_DIMS, kFunc, __LINE__,
                 "shape_size <= 8", "shape_size=%d", p.shape_size);
    const int32_t *data = whole_host_data(list, 0, kFunc);
    const tensor_spec_t &in = list->in_specs[0];
    if (p.is_dynamic) {
        QK_ASSERT_AT(list->input_num >= 4, kFunc, __LINE__, "tensor_info->input_num >= 4",
                     "tensor_info->input_num=%d", list->input_num);
        const tensor_spec_t &beg = list->in_specs[1], &end = list->in_specs[2],
                            &str = list->in_specs[3];
        // Each bounds tensor must have exactly one entry per sliced dimension; a mismatch means
        // the record and the inputs describe different slices.
        QK_REQ_ASSERT_AT(beg.shape[0] == p.shape_size, kFunc, 2160,
                         "beg_spec->shape[0] == param.shape_size");
        QK_REQ_ASSERT_AT(end.shape[0] == p.shape_size, kFunc, 2162,
                         "end_spec->shape[0] == param.shape_size");
        QK_REQ_ASSERT_AT(str.shape[0] == p.shape_size, kFunc, 2164,
                         "str_spec->shape[0] == param.shape_size");
        const size_t n = (size_t)p.shape_size * 4;
        memcpy(p.begin, shape_input_data(beg, p.shape_size, kFunc), n);
        memcpy(p.end, shape_input_data(end, p.shape_size, kFunc), n);
        memcpy(p.stride, shape_input_data(str, p.shape_size, kFunc), n);
    }
    void *res = nullptr;
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The helper takes begin, stride, end in that order, unlike the record's begin, end, stride.
    // All three are int32_t pointers, so the compiler would not notice a swap.
    const int dims = slice_data(data, in.shape, clamp_dims(in.dims), p.begin, p.stride, p.end,
                                p.shape_size, (uint32_t)p.begin_mask, (uint32_t)p.end_mask,
                                (uint32_t)p.shrink_axis_mask, (uint32_t)p.new_axis_mask,
                                (uint32_t)p.ellipsis_mask, &res, shape);
    register_helper_result(ctx, list, res, dims, shape, in.dtype);
}

void dynamic_glb_shape_pack_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_pack_ctrl";
    shape_pack_param_t p;
    take_param(ctx, &p, kFunc, 2193, "ctx->layer_param_size <= sizeof(shape_pack_param_t)");
    const int num = list->input_num;
    void *datas[GLOBAL_LAYER_MAX_TENSORS] = {};
    int32_t *shapes[GLOBAL_LAYER_MAX_TENSORS] = {};
    int32_t dims[GLOBAL_LAYER_MAX_TENSORS] = {};
    for (int i = 0; i < num; i++) {
        // The cast drops const to fit the helper's parameter type; the pointers still refer to
        // host data the table owns.
        datas[i] = (void *)whole_host_data(list, i, kFunc);
        shapes[i] = list->in_specs[i].shape;
        dims[i] = clamp_dims(list->in_specs[i].dims);
    }
    void *res = nullptr;
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    const int d = concat_data(datas, shapes, dims, num, p.axis, &res, shape);
    // The last input decides the output's dtype, so the inputs are expected to agree. Without
    // inputs it falls back to INT32.
    const int32_t dtype = num > 0 ? list->in_specs[num - 1].dtype : (int32_t)QK_DTYPE_INT32;
    register_helper_result(ctx, list, res, d, shape, dtype);
}

void dynamic_glb_shape_assign_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_assign_layer_ctrl";
    const tensor_spec_t &in = input0(list, kFunc);
    QK_ASSERT_AT(list->input_num >= 2, kFunc, __LINE__, "tensor_info->input_num >= 2",
                 "tensor_info->input_num=%d", list->input_num);
    const tensor_spec_t &values = list->in_specs[1];
    // The first shape entry of input 1 is the number of new dimension values, and that many
    // elements must be present in its host data.
    const int32_t count = values.shape[0];
    const int32_t *v = shape_input_data(values, count, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    const int dims = reshape_helper(in.shape, clamp_dims(in.dims), v, count, shape, 0);
    // The copy uses the input's volume and the output's address, so it does not depend on the new
    // shape. The output's dims are written only afterwards.
    copy_on_new_address(in, *out);
    set_shape(out, dims, shape);
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

void dynamic_glb_shape_reorder_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_reorder_layer_ctrl";
    shape_reorder_spec_t p;
    take_param(ctx, &p, kFunc, 2333, "ctx->layer_param_size <= sizeof(shape_reorder_spec_t)");
    const int32_t *src = whole_host_data(list, 0, kFunc);
    const tensor_spec_t &in = list->in_specs[0];
    const uint64_t vol = volume_of(in);
    // At most 8 positions can be named by the record, and no more than the input has elements;
    // this bounds both order[k] and data[k] below.
    const uint64_t cap = vol < DYNAMIC_MAX_DIMS ? vol : DYNAMIC_MAX_DIMS;
    QK_ASSERT_AT(p.count <= (int64_t)cap, kFunc, __LINE__, "count <= min(8, volume)",
                 "count=%d, volume=%llu", p.count, (unsigned long long)vol);
    // Every index is checked before the block is allocated, so a bad record is refused without
    // leaving a block behind.
    for (int k = 0; k < p.count; k++)
        QK_ASSERT_AT(p.order[k] >= 0 && (uint64_t)p.order[k] < vol, kFunc, __LINE__,
                     "order[k] < volume", "order[%d]=%d, volume=%llu", k, p.order[k],
                     (unsigned long long)vol);
    uint32_t bytes = 0;
    int32_t *data = new_host_block(vol, &bytes, kFunc);
    // Positions from count onwards keep the zero fill, as the block has the full input volume.
    // Input [7, 8, 9] with order {2, 0} and count 2 gives [9, 7, 0].
    for (int k = 0; k < p.count; k++) data[k] = src[p.order[k]];
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, in.dims, in.shape);
    out->dtype = in.dtype;
    register_host(ctx, list, data, bytes);
}

void dynamic_glb_shape_expand_ndims_layer_ctrl(dynamic_context_t *ctx,
                                               global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_expand_ndims_layer_ctrl";
    fw_shape_expand_ndims_layer_param_t p;
    take_param(ctx, &p, kFunc, 2300,
               "ctx->layer_param_size <= sizeof(fw_shape_expand_ndims_layer_param_t)");
    const int32_t *src = whole_host_data(list, 0, kFunc);
    const tensor_spec_t &in = list->in_specs[0];
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The axis is passed as it stands, so a negative one is refused, whereas
    // dynamic_glb_expand_dims_ctrl first counts it from the end.
    const int dims = expand_shape(in, p.axis, p.count, shape, kFunc);
    const uint64_t vol = volume_of(in);
    uint32_t bytes = 0;
    int32_t *data = new_host_block(vol, &bytes, kFunc);
    // Inserting dimensions of 1 leaves the volume and the element order unchanged, so a straight
    // copy of the input is the result.
    if (vol) memcpy(data, src, vol * 4);
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, dims, shape);
    out->dtype = in.dtype;
    register_host(ctx, list, data, bytes);
}

void dynamic_glb_shape_cast_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_cast_ctrl";
    shape_cast_param_t p;
    take_param(ctx, &p, kFunc, 2929, "ctx->layer_param_size <= sizeof(shape_cast_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    // It must be saved before out->dtype is overwritten with the record's type two lines down.
    const int32_t to = out->dtype;  // the stream's type picks the conversion
    set_shape(out, in.dims, in.shape);
    out->dtype = p.dtype;
    // A tensor that is not a shape reference gets its description only; no elements are converted
    // here.
    if (list->out_refs[0].type != kRefShape) {
        out->host_data = nullptr;
        register_output(ctx, list, 0);
        return;
    }
    QK_ASSERT_AT(in.dtype == QK_DTYPE_FP32 || in.dtype == QK_DTYPE_INT32, kFunc, 2937,
                 "input_spec->dtype == FW_DTYPE_FP32 || input_spec->dtype == FW_DTYPE_INT32",
                 "none.");
    const uint64_t n = volume_of(in);
    const int32_t *src = shape_input_data(in, (int64_t)n, kFunc);
    uint32_t bytes = 0;
    int32_t *data = new_host_block(n, &bytes, kFunc);
    const bool from_int = in.dtype == QK_DTYPE_INT32;
    // Equal types copy the word, FP32 to INT32 truncates (2.7 gives 2, -2.7 gives -2), and INT32
    // to FP32 stores the bits of the converted float. With another target type the words stay 0.
    for (uint64_t i = 0; i < n; i++) {
        if (to == QK_DTYPE_INT32)
            data[i] = from_int ? src[i] : trunc_int32(as_float(src[i]));
        else if (to == QK_DTYPE_FP32)
            data[i] = from_int ? float_bits((float)src[i]) : src[i];
    }
    register_host(ctx, list, data, bytes);
}

void dynamic_glb_shape_reduce_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_reduce_ctrl";
    shape_reduce_spec_t p;
    take_param(ctx, &p, kFunc, 3121, "ctx->layer_param_size <= sizeof(shape_reduce_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    QK_REQ_ASSERT_AT(in.dtype == QK_DTYPE_INT32 || in.dtype == QK_DTYPE_FP32, kFunc, 3126,
                     "bottom->dtype == FW_DTYPE_INT32 || bottom->dtype == FW_DTYPE_FP32");
    const int32_t *src = whole_host_data(list, 0, kFunc);
    void *res = nullptr;
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The reduction works on the host data with the record's axes and allocates res, which
    // register_helper_result hands to the table with the input's dtype.
    const int dims = reduce_data(src, in.shape, clamp_dims(in.dims), in.dtype, p.axes, p.axis_num,
                                 p.coeff, p.method, p.option, &res, shape);
    register_helper_result(ctx, list, res, dims, shape, in.dtype);
}

void dynamic_glb_shape_unary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_unary_layer_ctrl";
    fw_shape_unary_layer_param_t p;
    take_param(ctx, &p, kFunc, 2264,
               "ctx->layer_param_size <= sizeof(fw_shape_unary_layer_param_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    const uint64_t n = volume_of(in);
    const int32_t *src = shape_input_data(in, (int64_t)n, kFunc);
    uint32_t bytes = 0;
    int32_t *data = new_host_block(n, &bytes, kFunc);
    const int32_t dt = in.dtype;
    // Integers are evaluated in single precision and truncated back, so a function value of 2.9 is
    // stored as 2.
    if (dt == QK_DTYPE_INT32) {
        for (uint64_t i = 0; i < n; i++)
            data[i] = trunc_int32(active_core(p.active_type, (float)src[i], 0.0f));
    } else if (dt < 1 || dt > 10) {
        if (dt != QK_DTYPE_FP32) tpu_type_convert((qk_data_type_t)dt);
        // Words are read and written as float bits. Types 1 to 10 other than INT32 match neither
        // branch, so their output keeps the zero fill.
        for (uint64_t i = 0; i < n; i++)
            data[i] = float_bits(active_core(p.active_type, as_float(src[i]), 0.0f));
    }
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, in.dims, in.shape);
    out->dtype = dt;
    register_host(ctx, list, data, bytes);
}

namespace {

using squeeze_rule_t = int (*)(const int32_t *, int, const int32_t *, int, int32_t *);

// Squeeze and unsqueeze of shape tensors: the shape rule over the record's
// axes, the elements carried over.
void shape_squeeze_family(dynamic_context_t *ctx, global_tensor_info_t *list, const char *func,
                          int line, squeeze_rule_t rule) {
    // rule is squeeze_shape or unsqueeze_shape, which share a signature and return the new number
    // of dims. func and line belong to the calling controller, so that a refused record is
    // reported under its name.
    squeeze_dims_common_spec_t p;
    take_param(ctx, &p, func, line, "ctx->layer_param_size <= sizeof(squeeze_dims_common_spec_t)");
    const tensor_spec_t &in = input0(list, func);
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    const int dims = rule(in.shape, clamp_dims(in.dims), p.axes, p.axis_num, shape);
    reshaped_host_copy(ctx, list, dims, shape, func);
}

}  // namespace

void dynamic_glb_shape_squeeze_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    shape_squeeze_family(ctx, list, "dynamic_glb_shape_squeeze_layer_ctrl", 1804, squeeze_shape);
}

void dynamic_glb_shape_unsqueeze_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    shape_squeeze_family(ctx, list, "dynamic_glb_shape_unsqueeze_layer_ctrl", 1823,
                         unsqueeze_shape);
}

void dynamic_glb_shape_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_shape_select_ctrl";
    dynamic_stream_read(ctx, ctx->unpack_buffer, sizeof(shape_select_rec_t));
    shape_select_rec_t r;
    // The record is copied out of the scratch buffer so that its fields are read from a properly
    // aligned local.
    memcpy(&r, ctx->unpack_buffer, sizeof(r));
    const tensor_spec_t &cond = input0(list, kFunc);
    // With two constants the result is INT32. Otherwise a tensor operand gives the type, and the
    // false side, tested last, wins when both are tensors.
    int32_t dtype = QK_DTYPE_INT32;
    if (!r.true_is_const && list->input_num > 1) dtype = list->in_specs[1].dtype;
    if (!r.false_is_const && list->input_num > 2) dtype = list->in_specs[2].dtype;
    QK_REQ_ASSERT_AT(dtype == QK_DTYPE_INT32 || dtype == QK_DTYPE_FP32, kFunc, 3026,
                     "dtype == FW_DTYPE_INT32 || dtype == FW_DTYPE_FP32");
    const uint64_t n = volume_of(cond);
    // The condition's volume sets the size of the result. Nothing is broadcast, so a tensor
    // operand must supply at least that many elements.
    const int64_t need = (int64_t)n;
    const int32_t *c = shape_input_data(cond, need, kFunc);
    // A pointer left null marks a constant side, which is how the selection loop chooses between
    // tensor and record value.
    const int32_t *t = nullptr, *f = nullptr;
    if (!r.true_is_const) {
        QK_ASSERT_AT(list->input_num > 1, kFunc, __LINE__, "tensor_info->input_num > 1",
                     "the true values are input 1");
        t = shape_input_data(list->in_specs[1], need, kFunc);
    }
    if (!r.false_is_const) {
        QK_ASSERT_AT(list->input_num > 2, kFunc, __LINE__, "tensor_info->input_num > 2",
                     "the false values are input 2");
        f = shape_input_data(list->in_specs[2], need, kFunc);
    }
    uint32_t bytes = 0;
    int32_t *data = new_host_block(n, &bytes, kFunc);
    // Words are passed through without conversion, constants included, so a constant must already
    // be in the output's representation. Condition [1, 0, 1], true values [5, 6, 7] and a constant
    // false value of 9 give [5, 9, 7].
    for (uint64_t i = 0; i < n; i++)
        data[i] = c[i] != 0 ? (t ? t[i] : r.true_value) : (f ? f[i] : r.false_value);
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, cond.dims, cond.shape);
    out->dtype = dtype;
    register_host(ctx, list, data, bytes);
}

// ---- reshape family ----------------------------------------------------------------------------

void dynamic_glb_reshape_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_reshape_layer_ctrl";
    reshape_spec_t rec;
    take_param(ctx, &rec, kFunc, 840, "ctx->layer_param_size <= sizeof(reshape_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    int32_t values[DYNAMIC_MAX_DIMS];
    memcpy(values, &rec.values, sizeof(values));
    uint32_t word = (uint32_t)rec.count;
    // The flag shares a word with the count, so it is tested and then stripped before the count is
    // compared with 8.
    const bool literal = (word & kReshapeLiteral) != 0;
    const int32_t count = (int32_t)(word & ~kReshapeLiteral);
    QK_ASSERT_AT(count <= DYNAMIC_MAX_DIMS, kFunc, __LINE__, "count <= 8",
                 "count=%d: the record holds 8 values", count);
    // With the bit on the count, a value with the bit is a literal and one
    // without names the input dimension it takes.
    if (literal) {
        // Turns the mixed list into plain values. For input [2, 3, 4], the values {0, 0x800000C}
        // become 2, taken from dimension 0, and 12, so the requested shape is [2, 12].
        for (int i = 0; i < count; i++) {
            const uint32_t v = (uint32_t)values[i];
            if (v & kReshapeLiteral) {
                values[i] = (int32_t)(v & ~kReshapeLiteral);
                continue;
            }
            // A value without the bit is about to index in.shape, so it must name an existing
            // dimension first.
            QK_ASSERT_AT(values[i] >= 0 && values[i] < clamp_dims(in.dims), kFunc, __LINE__,
                         "value < input dims", "value %d names no dimension of %d", values[i],
                         in.dims);
            values[i] = in.shape[values[i]];
        }
    }
    tensor_spec_t *out = &list->out_specs[0];
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    const int dims =
        reshape_helper(in.shape, clamp_dims(in.dims), values, count, shape, in.elem_num);
    uint32_t in_prod = 1, out_prod = 1;
    for (int i = 0; i < clamp_dims(in.dims); i++) in_prod *= (uint32_t)in.shape[i];
    for (int i = 0; i < clamp_dims(dims); i++) out_prod *= (uint32_t)shape[i];
    // When the shapes' products differ, the input's product is kept as the real element count,
    // provided the input had no count itself. Input [2, 3, 4] reshaped to [2, 13] compares 24 with
    // 26 and records 24. Equal products, or an input that already carried a count, give 0.
    out->elem_num = in.elem_num == 0 && in_prod != out_prod ? (int32_t)in_prod : 0;
    copy_on_new_address(in, *out);
    set_shape(out, dims, shape);
    register_output(ctx, list, 0);
}

void dynamic_glb_expand_dims_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_expand_dims_ctrl";
    expand_dims_common_spec_t p;
    take_param(ctx, &p, kFunc, 1625, "ctx->layer_param_size <= sizeof(expand_dims_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // A negative axis counts back from the position after the last dimension: with 3 dims, -1
    // becomes 3 and appends, and -4 becomes 0. Values still out of range are refused by
    // expand_shape.
    const int axis = p.axis < 0 ? p.axis + clamp_dims(in.dims) + 1 : p.axis;
    // A count of zero or less stands for one inserted dimension.
    const int count = p.count <= 0 ? 1 : p.count;
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The shape is worked out before the copy, so a refused axis moves no data.
    const int dims = expand_shape(in, axis, count, shape, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    copy_on_new_address(in, *out);
    set_shape(out, dims, shape);
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

namespace {

// Squeeze and unsqueeze of device tensors: copy on a new address, then the
// shape rule over the record's axes.
void squeeze_family(dynamic_context_t *ctx, global_tensor_info_t *list, const char *func, int line,
                    squeeze_rule_t rule) {
    squeeze_dims_common_spec_t p;
    take_param(ctx, &p, func, line, "ctx->layer_param_size <= sizeof(squeeze_dims_common_spec_t)");
    const tensor_spec_t &in = input0(list, func);
    tensor_spec_t *out = &list->out_specs[0];
    // Changing dimensions of 1 does not reorder elements, so the copy needs just the input's
    // volume and may precede the shape rule.
    copy_on_new_address(in, *out);
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    const int dims = rule(in.shape, clamp_dims(in.dims), p.axes, p.axis_num, shape);
    set_shape(out, dims, shape);
    out->dtype = in.dtype;
    register_output(ctx, list, 0);
}

}  // namespace

void dynamic_glb_squeeze_dims_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    squeeze_family(ctx, list, "dynamic_glb_squeeze_dims_ctrl", 1706, squeeze_shape);
}

void dynamic_glb_unsqueeze_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    squeeze_family(ctx, list, "dynamic_glb_unsqueeze_ctrl", 1737, unsqueeze_shape);
}

void dynamic_glb_quant_div_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_quant_div_layer_ctrl";
    quant_div_global_spec_t rec;
    take_param(ctx, &rec, kFunc, 980, "ctx->layer_param_size <= sizeof(quant_div_global_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // The engine call runs before the output's shape and dtype are written below, so it sees the
    // output spec as the caller prepared it.
    api_quant_div_global(list->in_specs, list->out_specs, &rec);
    tensor_spec_t *out = &list->out_specs[0];
    set_shape(out, in.dims, in.shape);
    // The output type comes from the record, not from the input as in the layers above.
    out->dtype = word_at(&rec, 4);
    register_output(ctx, list, 0);
}

// ---- plug-in layer -----------------------------------------------------------------------------

void dynamic_glb_tpu_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_tpu_layer_ctrl";
    // Both entries are fetched and checked before the stream is touched, so a missing plug-in is
    // reported before its record is read.
    const tpu_shape_entry_t shape_entry = tpu_plugin_shape_entry();
    const tpu_global_entry_t global_entry = tpu_plugin_global_entry();
    QK_ASSERT_AT(shape_entry != nullptr, kFunc, 444, "g_tpu_shape_entry", "none.");
    QK_ASSERT_AT(global_entry != nullptr, kFunc, 445, "g_tpu_global_entry", "none.");
    // The fixed part of the record is 24 bytes: id, parameter size, an 8-byte word, a 4-byte word
    // and 4 skipped bytes. The parameter bytes come next, so the order of these reads matters.
    const uint32_t id = dynamic_stream_take<uint32_t>(ctx);
    const uint32_t size = dynamic_stream_take<uint32_t>(ctx);
    const uint64_t word = dynamic_stream_take<uint64_t>(ctx);
    const int32_t word2 = dynamic_stream_take<int32_t>(ctx);
    dynamic_stream_skip(ctx, 4);
    // The size is compared with what the stream still holds before it is used for an allocation.
    need_stream(ctx, size, kFunc);
    // A size of 0 still allocates one byte, so the plug-in gets a real pointer. The buffer is
    // released on return, so a plug-in must not keep it.
    std::unique_ptr<uint8_t[]> param(new uint8_t[size ? size : 1]());
    dynamic_stream_read(ctx, param.get(), size);

    const int in_num = list->input_num, out_num = list->output_num;
    std::vector<tpu_plugin_tensor_t> ins((size_t)in_num), outs((size_t)out_num);
    for (int i = 0; i < in_num; i++) {
        const tensor_spec_t &s = list->in_specs[i];
        tpu_plugin_tensor_t &d = ins[(size_t)i];
        d.addr = s.addr;
        d.dims = s.dims;
        d.elem_num = s.elem_num;
        // The copies are bounded by the clamped dims, although d.dims above passes on the spec's
        // own value.
        const size_t shape_bytes = (size_t)clamp_dims(s.dims) * 4;
        memcpy(d.shape, s.shape, shape_bytes);
        // A global layer works on whole tensors, so the slice shape equals the full shape.
        memcpy(d.slice_shape, s.shape, shape_bytes);
        d.host_data = s.host_data;
        d.type = (uint8_t)list->in_refs[i].type;
        d.dtype = (uint8_t)s.dtype;
    }
    // Outputs go in with just their addresses filled from the table; the remaining fields are for
    // the plug-in to set.
    for (int i = 0; i < out_num; i++) outs[(size_t)i].addr = list->out_specs[i].addr;

    // The shape entry runs first and writes to the same outs array the global entry then receives,
    // so the latter can use the shapes already worked out.
    shape_entry(id, param.get(), size, ins.data(), in_num, outs.data(), out_num);
    const int ret = global_entry(id, param.get(), size, ins.data(), in_num, word, word2,
                                 outs.data(), out_num);
    std::vector<uint32_t> bytes((size_t)out_num);
    for (int i = 0; i < out_num; i++) {
        const tpu_plugin_tensor_t &d = outs[(size_t)i];
        tensor_spec_t *s = &list->out_specs[i];
        // The plug-in's dims set the length of the copy into the 8-entry shape, so they are
        // checked rather than clamped.
        QK_ASSERT_AT(d.dims >= 0 && d.dims <= DYNAMIC_MAX_DIMS, kFunc, __LINE__,
                     "0 <= dims <= 8", "output %d: the plug-in gave dims=%d", i, d.dims);
        s->addr = d.addr;
        s->dims = d.dims;
        s->dtype = d.dtype;
        s->elem_num = d.elem_num;
        // The plug-in may return host data of its own, so the pointer is taken over along with the
        // address.
        s->host_data = d.host_data;
        memset(s->shape, 0, sizeof(s->shape));
        memcpy(s->shape, d.shape, (size_t)d.dims * 4);
        // The size assumes 4-byte elements and is never below 4: shape [2, 3] gives 24, and an
        // empty shape such as [0, 5] gives 4.
        bytes[(size_t)i] = volume_bytes(d.shape, d.dims, 4);
    }
    // A negative return stops the layer before any output is registered, although the specs have
    // been updated by then.
    QK_ASSERT_AT(ret >= 0, kFunc, 490, "0", "none.");
    // Registration waits until every output has been checked and the return value accepted, so the
    // table never receives part of a failed layer.
    for (int i = 0; i < out_num; i++) register_output(ctx, list, i, bytes[(size_t)i]);
}
