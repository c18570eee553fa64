// Global layers of a dynamic run: the tensor records of a layer become the
// tensor list its controller works on.
#include <string.h>

#include <stdio.h>

#include "dynamic_global_control.h"
#include "dynamic_context.h"
#include "nodechip_active_global.h"
#include "nodechip_bcbinary.h"
#include "nodechip_cast.h"
#include "nodechip_clip.h"
#include "nodechip_const_binary.h"
#include "nodechip_constant_fill.h"
#include "nodechip_dequant.h"
#include "nodechip_eltwise.h"
#include "nodechip_fc.h"
#include "nodechip_lut.h"
#include "nodechip_masked_fill.h"
#include "nodechip_mulshift_fix8b.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_requant_float.h"
#include "nodechip_requant_int.h"
#include "nodechip_select_fp.h"
#include "nodechip_where.h"
#include "host_func.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Runs layers that work on whole tensors in global memory, mainly element-wise, quantisation and
// fill layers. unpack_global_tensors has to go first: it turns the stream's records into specs
// held by the context and takes their bytes off layer_param_size, which leaves the size of the
// layer's own parameter record. A controller then reads that record, runs the layer, derives the
// output's shape and dtype, and registers the output in the global tensor table for later layers.
// Most controllers written out here skip the layer for an empty input but still register the
// output. The reshape, squeeze, unsqueeze and depth-to-space helpers are plain arithmetic on
// extents.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_global_layer_control";

namespace {

// The type decides how a record ends. A neuron input adds a flag byte and gets its address from
// the table, a shape input adds nothing, and any other type adds an address that is moved by
// coeff_offset.
enum : uint32_t { kRefNeuron = 0, kRefShape = 2 };

// The count is refused before any record is read, because the records go into arrays of
// GLOBAL_LAYER_MAX_TENSORS entries.
uint32_t read_count(dynamic_context_t *ctx, const char *expr) {
    const uint32_t num = dynamic_stream_take<uint32_t>(ctx);
    QK_ASSERT_AT(num <= GLOBAL_LAYER_MAX_TENSORS, "unpack_global_tensors", __LINE__, expr,
                 "none.");
    return num;
}

}  // namespace

namespace dgl {

// Elements a shape claims (negative entries count as 1), saturated above
// what any host-data block can hold.
uint64_t claimed_elements(const int32_t *shape, int dims) {
    uint64_t count = 1;
    for (int i = 0; i < dims; i++) {
        if (shape[i] < 0) continue;
        count *= (uint64_t)shape[i];
        // Leaving here keeps the 64-bit product from wrapping: before each step the count is below
        // 2^32 and an extent is below 2^31. A 0 after this point no longer matters, so {65536,
        // 65536, 0} gives the saturated value and not 0.
        if (count > 0xffffffffull) return 0x100000000ull;
    }
    return count;
}

}  // namespace dgl

namespace {

// Reads one input record in stream order: type, id, dtype, dims, the extents and then a tail that
// depends on the type.
void unpack_input(dynamic_context_t *ctx, global_tensor_ref_t *ref, tensor_spec_t *spec) {
    const uint32_t type = dynamic_stream_take<uint8_t>(ctx);
    const uint32_t tensor_id = dynamic_stream_take<uint32_t>(ctx);
    const int32_t dtype = (int32_t)dynamic_stream_take<uint32_t>(ctx);
    const uint8_t dims = dynamic_stream_take<uint8_t>(ctx);
    QK_ASSERT_AT(dims <= DYNAMIC_MAX_DIMS, "unpack_global_tensors", __LINE__, "dims <= 8",
                 "none.");
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    // The extents are taken even for a neuron input, which ignores them, since the flag byte comes
    // after them.
    dynamic_stream_read(ctx, shape, (size_t)dims * sizeof(int32_t));
    ref->type = type;
    ref->tensor_id = tensor_id;
    ref->spec = spec;

    if (type == kRefNeuron) {
        // The table's description replaces the stream's dtype, dims and shape.
        ref->flag = dynamic_stream_take<uint8_t>(ctx);
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)tensor_id;
        // info carries no address of its own, so the input ends up with the one its table entry
        // holds, or 0 if the entry has none. An id missing from the table stops the run.
        dynamic_context_new_neuron_tensor(ctx, &info, 0, (int)ref->flag);
        spec->addr = info.addr;
        spec->dtype = info.dtype;
        spec->dims = info.dims;
        // Copied because info.shape points into the table's node, which can change while the spec
        // is still in use.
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
        // A known tensor overwrites info with the table's description, but the spec keeps the
        // dtype, dims and shape of the record. Only the host data comes from the table.
        dynamic_context_new_shape_tensor(ctx, &info);
        // The spec's shape describes the host data the layer will read.
        if (info.host_data) {
            // Entries are 4 bytes wide, so a 32-byte block backs at most 8 elements: {2, 4} passes
            // and {3, 3} is refused. Later reads of the host data rely on this test.
            const uint64_t claimed = dgl::claimed_elements(shape, dims);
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

// An output record has no dims or extents; the controller works those out. Only a neuron output
// carries the flag byte and gets its address relocated, while other types keep the address as
// read.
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
    // Passing 1 for is_output lets a set flag choose the address bound to the network output over
    // the one in the record, and it skips the table lookup that inputs need.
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
    // The whole arrays are cleared, not just num entries, because each layer reuses them. Fields
    // that a record does not fill, such as host_data, must not show the values of the layer
    // before.
    memset(refs, 0, GLOBAL_LAYER_MAX_TENSORS * sizeof(*refs));
    memset(specs, 0, GLOBAL_LAYER_MAX_TENSORS * sizeof(*specs));
    for (uint32_t i = 0; i < num; i++) unpack(ctx, &refs[i], &specs[i]);
    ctx->layer_param_size -= (uint32_t)(ctx->stream - start);
    return num;
}

}  // namespace

// Inputs lie before outputs in the stream, so the order of the two calls is fixed. The list only
// points at arrays belonging to ctx and holds until the next layer is unpacked.
void unpack_global_tensors(dynamic_context_t *ctx, global_tensor_info_t *list) {
    list->input_num = (int32_t)unpack_records(ctx, "input_num <= 30", ctx->in_refs,
                                              ctx->in_spec_store, unpack_input);
    list->in_refs = ctx->in_refs;
    // A layer without inputs gets a null pointer here, which input0 tests along with the count.
    list->in_specs = list->input_num > 0 ? ctx->in_spec_store : nullptr;
    list->output_num = (int32_t)unpack_records(ctx, "output_num <= 30", ctx->out_refs,
                                               ctx->out_spec_store, unpack_output);
    list->out_refs = ctx->out_refs;
    list->out_specs = ctx->out_spec_store;
}

// ---- the controller frame ---------------------------------------------------------------

namespace dgl {

// A record shorter than the struct is accepted and its missing tail reads as 0; a longer one is
// refused before a byte reaches rec. layer_param_size must already be reduced to the parameters
// alone.
void take_param_bytes(dynamic_context_t *ctx, void *rec, size_t size, const char *func, int line,
                      const char *expr) {
    QK_ASSERT_AT(ctx->layer_param_size <= size, func, line, expr, "none.");
    memset(rec, 0, size);
    dynamic_stream_read(ctx, rec, ctx->layer_param_size);
}

// "(tensor_info->input_num) == (2)" with the actual and expected counts.
void check_num(int actual, int expected, const char *func, int line, const char *what) {
    if (actual == expected) return;
    char expr[64];
    snprintf(expr, sizeof(expr), "(tensor_info->%s) == (%d)", what, expected);
    qk::fatal_assert(QK_SRC_PATH, func, line, expr, "tensor_info->%s=%d vs %d=%d", what, actual,
                     expected, expected);
}

// Input 0, which every controller here reads.
const tensor_spec_t &input0(const global_tensor_info_t *list, const char *func) {
    QK_ASSERT_AT(list->input_num >= 1 && list->in_specs, func, __LINE__,
                 "tensor_info->input_num >= 1", "Input 0 must exist");
    return list->in_specs[0];
}

// An extent 0 among the first dims entries.
bool has_zero_extent(const tensor_spec_t &s) {
    // The clamp keeps the loop inside the shape array. A tensor with no dims has no extent to be 0
    // and so does not count as empty.
    const int dims = s.dims < DYNAMIC_MAX_DIMS ? s.dims : DYNAMIC_MAX_DIMS;
    for (int i = 0; i < dims; i++)
        if (s.shape[i] == 0) return true;
    return false;
}

// count may be larger than the number of inputs; only those that exist are looked at.
bool any_empty(const global_tensor_info_t *list, int count) {
    for (int i = 0; i < count && i < list->input_num; i++)
        if (has_zero_extent(list->in_specs[i])) return true;
    return false;
}

// Output i into the global tensor table: the description of its spec, the
// spec's address (a non-zero one replaces the entry's) and its host data,
// which the table takes over.
void register_output(dynamic_context_t *ctx, const global_tensor_info_t *list, int i,
                     uint32_t host_data_bytes) {
    tensor_spec_t *s = &list->out_specs[i];
    dynamic_tensor_info_t info{};
    info.tensor_id = (int32_t)list->out_refs[i].tensor_id;
    info.addr = s->addr;
    info.dtype = s->dtype;
    info.dims = s->dims;
    info.shape = s->shape;
    info.host_data = s->host_data;
    info.host_data_bytes = s->host_data ? host_data_bytes : 0;
    info.elem_num = s->elem_num;
    // The output's entry must already be in the table, or the run stops here.
    dynamic_context_global_set_output_info(ctx, &info);
}

void register_outputs(dynamic_context_t *ctx, const global_tensor_info_t *list) {
    for (int i = 0; i < list->output_num; i++) register_output(ctx, list, i);
}

// Output 0 described as input 0 with the given dtype.
void describe_like(tensor_spec_t *out, const tensor_spec_t &in, int32_t dtype) {
    // Only the description is copied. The output keeps the address that its own record gave it.
    out->dims = in.dims;
    memcpy(out->shape, in.shape, sizeof(out->shape));
    out->elem_num = in.elem_num;
    out->dtype = dtype;
}

// The host data of a shape input holding count entries: refused when the
// input has none, or when count passes the volume of its shape (the reader
// has checked that volume against the block's size).
uint64_t spec_volume(const tensor_spec_t &spec) {
    return claimed_elements(spec.shape, spec.dims < DYNAMIC_MAX_DIMS ? spec.dims : DYNAMIC_MAX_DIMS);
}

const int32_t *shape_input_data(const tensor_spec_t &spec, int64_t count, const char *func) {
    QK_ASSERT_AT(spec.host_data != nullptr, func, __LINE__, "host_data != NULL",
                 "the shape input has no host data");
    const uint64_t volume = spec_volume(spec);
    // Fewer entries than the shape holds are accepted: a shape of {4} backs any count from 0 to 4.
    QK_ASSERT_AT(count >= 0 && (uint64_t)count <= volume, func, __LINE__,
                 "count <= shape volume", "count=%lld, volume=%llu", (long long)count,
                 (unsigned long long)volume);
    return (const int32_t *)spec.host_data;
}

// Copies the bytes instead of casting the pointer, which keeps within the aliasing and alignment
// rules for any record type. Callers pass fixed byte offsets, so a change to a record's layout has
// to be carried over to them.
int32_t word_at(const void *rec, size_t offset) {
    int32_t v;
    memcpy(&v, (const uint8_t *)rec + offset, 4);
    return v;
}

}  // namespace dgl

using namespace dgl;

// ---- shape rules ---------------------------------------------------------------------------

void constant_shape_infer(global_tensor_info_t *list) {
    const tensor_spec_t &in = input0(list, "constant_shape_infer");
    tensor_spec_t *out = &list->out_specs[0];
    out->dtype = in.dtype;
    out->dims = in.dims;
    memcpy(out->shape, in.shape, sizeof(out->shape));
    out->elem_num = 0;
    // An elem_num of 0 means that an input gives no count. Counts of 0, 12, 12 yield 12, while 12
    // and 8 stop the run, because inputs that do give a count have to agree.
    for (int i = 0; i < list->input_num; i++) {
        const int32_t e = list->in_specs[i].elem_num;
        if (e == 0) continue;
        if (out->elem_num == 0) {
            out->elem_num = e;
            continue;
        }
        QK_ASSERT_AT(out->elem_num == e, "constant_shape_infer", 712,
                     "output_spec->elem_num == input_spec[i].elem_num", "none.");
    }
}

// Folds the input's trailing dimensions into one and replaces them by the number of output
// features, which is the weight's volume divided by the folded size. Input {2, 1, 3, 4} folds from
// index 2 to 12, so a weight of 120 elements gives {2, 1, 10}.
void fc_shape_infer(global_tensor_info_t *list) {
    const tensor_spec_t &in = input0(list, "fc_shape_infer");
    QK_ASSERT_AT(list->input_num >= 2, "fc_shape_infer", __LINE__,
                 "tensor_info->input_num >= 2", "the weight is input 1");
    const tensor_spec_t &weight = list->in_specs[1];
    const int d = in.dims < DYNAMIC_MAX_DIMS ? in.dims : DYNAMIC_MAX_DIMS;
    int k = 1;
    // With more than two dimensions, folding starts at the first extent above 1 after dimension 0.
    // If there is none, or the input has two dimensions or fewer, it starts at index 1.
    if (d > 2) {
        for (int j = 1; j < d; j++) {
            if (in.shape[j] > 1) {
                k = j;
                break;
            }
        }
    }
    uint32_t reduced = 1;
    for (int j = k; j < d; j++) reduced *= (uint32_t)in.shape[j];
    // An extent of 0, or a product that wraps to 0, would otherwise divide by zero when the output
    // extent is formed.
    QK_ASSERT_AT(reduced != 0, "fc_shape_infer", __LINE__, "reduced size != 0",
                 "the product of the reduced dimensions is 0");
    const int wd = weight.dims < DYNAMIC_MAX_DIMS ? weight.dims : DYNAMIC_MAX_DIMS;
    const uint32_t volume = (uint32_t)shape_volume(weight.shape, wd);
    tensor_spec_t *out = &list->out_specs[0];
    memset(out->shape, 0, sizeof(out->shape));
    for (int j = 0; j < k; j++) out->shape[j] = in.shape[j];
    // k is at most 7 here, so this entry stays inside the 8-entry shape. A remainder of the
    // division is dropped.
    out->shape[k] = (int32_t)(volume / reduced);
    out->dims = k + 1;
    out->dtype = in.dtype;
}

namespace {

// One more output entry of the reshape walk: the output shape holds 8.
void put_entry(int32_t *out, int *q, int32_t v) {
    QK_ASSERT_AT(*q < DYNAMIC_MAX_DIMS, "reshape_helper", __LINE__, "out_pos < 8",
                 "the output shape holds 8 entries");
    out[(*q)++] = v;
}

}  // namespace

// Walks the requested values, with p following the input's dimensions and q the output's, and
// returns the output rank. A positive value is used as it stands, 0 copies the input extent, -1 is
// inferred at the end, -2 copies all remaining extents, -3 merges two, and -4 splits one by the
// two values after it. Input {2, 3, 4, 5} with values {0, -3, -1} gives {2, 12, 5}.
int reshape_helper(const int32_t *in, int in_dims, const int32_t *values, int count,
                   int32_t *out, int32_t fill) {
    static constexpr const char *kFunc = "reshape_helper";
    int p = 0, q = 0, inferred = -1;
    for (int i = 0; i < count; i++) {
        const int32_t v = values[i];
        if (v > 0) {
            put_entry(out, &q, v);
            // A literal uses up an input dimension too, which keeps p in step: with {6, 0} the 0
            // copies in[1]. p may pass in_dims this way, so the rules that read the input test it
            // themselves.
            p++;
        } else if (v == 0) {
            QK_ASSERT_AT(p < in_dims, kFunc, 779, "in_pos < input_dim",
                         "shape_val = 0 means using corresponding bottom shape. in_pos: %d "
                         "should less than input_dim: %d\n",
                         p, in_dims);
            put_entry(out, &q, in[p]);
            p++;
        } else if (v == -1) {
            // The placeholder of 1 leaves the output product unchanged until the real extent is
            // known. If -1 occurs more than once, only the last is inferred and the others stay 1.
            inferred = q;
            put_entry(out, &q, 1);
            p++;
        } else if (v == -2) {
            for (; p < in_dims; p++) put_entry(out, &q, in[p]);
        } else if (v == -3) {
            QK_ASSERT_AT(p + 1 < in_dims, kFunc, 792, "in_pos+1 < input_dim",
                         "use the product of two consecutive dimensions of the input shape as "
                         "the output dimension. in_pos+1: %d should less than input_dim: %d\n",
                         p + 1, in_dims);
            // Both input dimensions end up in one entry, so p moves by two while q moves by one.
            put_entry(out, &q, (int32_t)((int64_t)in[p] * in[p + 1]));
            p += 2;
        } else if (v == -4) {
            QK_ASSERT_AT(i + 2 < count, kFunc, 798, "shape_pos + 1 < shape_dim",
                         "shape_pos + 1:%d should less than shape_dim:%d\n", i + 2, count);
            QK_ASSERT_AT(p < in_dims, kFunc, __LINE__, "in_pos < input_dim",
                         "the split dimension in_pos: %d should less than input_dim: %d", p,
                         in_dims);
            const int32_t in_val = in[p];
            // One of the pair may be -1 and is then found by exact division: extent 12 with 3 and
            // -1 becomes 3 and 4. When neither is -1, the pair is written as given.
            int32_t a = values[i + 1], b = values[i + 2];
            // Divided in 64 bits (the most negative extent over -1 has no 32-bit
            // quotient); the quotient wraps into the entry as the products here do.
            if (a == -1) {
                // A partner of 0 fails the same exact-division check.
                QK_ASSERT_AT(b != 0 && (int64_t)in_val % b == 0, kFunc, 803,
                             "in_val % shape_val1 == 0",
                             "The remainder of in_val: %d divided by shape_val1: %d should be "
                             "0\n",
                             in_val, b);
                a = (int32_t)((int64_t)in_val / b);
            } else if (b == -1) {
                QK_ASSERT_AT(a != 0 && (int64_t)in_val % a == 0, kFunc, 807,
                             "in_val % shape_val0 == 0",
                             "The remainder of in_val: %d divided by shape_val0: %d should be "
                             "0\n",
                             in_val, a);
                b = (int32_t)((int64_t)in_val / a);
            }
            put_entry(out, &q, a);
            put_entry(out, &q, b);
            p++;
            // Steps over the pair just used, so that the loop does not read the two values as
            // rules of their own.
            i += 2;
        } else {
            // A value below -4 gives an extent of 1 and still uses up one input dimension.
            put_entry(out, &q, 1);
            p++;
        }
    }
    if (inferred >= 0) {
        // Products wrap as 32-bit values do.
        uint32_t V = 1, P = 1;
        for (int j = 0; j < in_dims; j++) V *= (uint32_t)in[j];
        for (int j = 0; j < q; j++) P *= (uint32_t)out[j];
        const int32_t v = (int32_t)V, pp = (int32_t)P;
        // A product of 1 means that the other extents contribute nothing, and a non-zero fill is
        // then preferred to the input's volume. A product of 0 gives 0, which avoids the division.
        // Otherwise the quotient is rounded up, so volume 10 over 4 gives 3.
        if (pp == 1)
            out[inferred] = fill != 0 ? fill : v;
        else
            out[inferred] = pp == 0 ? 0 : (int32_t)(((int64_t)v + pp - 1) / pp);
    }
    return q;
}

// Without axes, the extents above 1 are kept. With axes, a named dimension goes only if its extent
// is 1: {1, 4, 1} with axes {0, 1} becomes {4, 1}. Returns the new rank.
int squeeze_shape(const int32_t *shape, int dims, const int32_t *axes, int n, int32_t *out) {
    QK_ASSERT_AT(n <= DYNAMIC_MAX_DIMS && dims <= DYNAMIC_MAX_DIMS, "squeeze_shape", __LINE__,
                 "axis_num <= 8", "axes: %d, dims: %d", n, dims);
    int q = 0;
    if (n <= 0) {
        for (int i = 0; i < dims; i++)
            if (shape[i] > 1) out[q++] = shape[i];
        return q;
    }
    // Dimensions are marked first and copied afterwards, so the axes may come in any order or
    // repeat, and their indices always refer to the source shape.
    bool drop[DYNAMIC_MAX_DIMS] = {};
    for (int k = 0; k < n; k++) {
        // A negative axis counts from the end: -1 with 4 dimensions is axis 3.
        const int axis = axes[k] < 0 ? axes[k] + dims : axes[k];
        QK_ASSERT_AT(axis >= 0 && axis < dims, "squeeze_shape", 1665,
                     "axis >= 0 && axis < src_dims", "none.");
        if (shape[axis] == 1) drop[axis] = true;
    }
    for (int i = 0; i < dims; i++)
        if (!drop[i]) out[q++] = shape[i];
    return q;
}

// With axes, the named output positions become 1 and the source extents fill the others in order:
// {3, 4} with axes {0, 2} becomes {1, 3, 1, 4}. Returns the new rank, which may not exceed 8.
int unsqueeze_shape(const int32_t *shape, int dims, const int32_t *axes, int n, int32_t *out) {
    QK_ASSERT_AT(n <= DYNAMIC_MAX_DIMS && dims >= 0 && dims + (n > 0 ? n : 0) <= DYNAMIC_MAX_DIMS,
                 "unsqueeze_shape", __LINE__, "dims + axis_num <= 8", "axes: %d, dims: %d", n,
                 dims);
    // dims + n output positions: a negative count leaves fewer than the source
    // has dimensions.
    const int dst = dims + n;
    int walk = 0;
    if (n > 0) {
        bool one[DYNAMIC_MAX_DIMS] = {};
        for (int k = 0; k < n; k++) {
            const int axis = axes[k] < 0 ? axes[k] + dims : axes[k];
            QK_ASSERT_AT(axis >= 0 && axis < dst, "unsqueeze_shape", 1685,
                         "axis >= 0 && axis < dst_dims", "none.");
            one[axis] = true;
        }
        // Positions left after the source is used up become 1. A repeated axis marks only one
        // position, so {3, 4} with axes {0, 0} gives {1, 3, 4, 1}.
        for (int i = 0; i < dst; i++) out[i] = one[i] ? 1 : (walk < dims ? shape[walk++] : 1);
    } else {
        for (int i = 0; i < dst; i++) {
            if (walk < dims && shape[walk] > 1)
                out[i] = shape[walk++];
            else
                out[i] = 1;
        }
    }
    // Each source extent must have found a place, or the output would describe fewer elements than
    // the input holds.
    QK_ASSERT_AT(walk == dims, "unsqueeze_shape", 1697, "src_dim_walk == src_dims", "none.");
    // Only a 0-d source gets here with a negative count: no tensor has
    // negative dims.
    QK_ASSERT_AT(dst >= 0, "unsqueeze_shape", __LINE__, "dims + axis_num >= 0",
                 "axes: %d, dims: %d", n, dims);
    return dst;
}

// Picks C, H and W by the input's layout, scales them and stores them by the output's, so the two
// layouts may differ. With block {2, 2}, NCHW {1, 16, 8, 8} becomes {1, 4, 16, 16}, or {1, 64, 4,
// 4} when is_inversed is set. All extents are read before out is written, so in and out may be the
// same array.
void get_depth2space_output_shape(const int32_t *in, int32_t *out, const int32_t *block,
                                  bool in_is_nchw, bool out_is_nchw, bool is_inversed) {
    const int32_t bh = block[0], bw = block[1];
    QK_ASSERT_AT(bh != 0 && bw != 0, "get_depth2space_output_shape", __LINE__,
                 "block[0] != 0 && block[1] != 0", "none.");
    const int32_t C = in_is_nchw ? in[1] : in[3];
    const int32_t H = in_is_nchw ? in[2] : in[1];
    const int32_t W = in_is_nchw ? in[3] : in[2];
    // Formed without overflow and wrapped into the 32-bit entries: extents and
    // block sizes are record values (an empty input runs no layer that checks
    // them).
    const int64_t area = (int64_t)bh * bw;
    int32_t c, h, w;
    if (is_inversed) {
        c = (int32_t)((uint32_t)C * (uint32_t)bh * (uint32_t)bw);
        h = (int32_t)((int64_t)H / bh);
        w = (int32_t)((int64_t)W / bw);
    } else {
        c = (int32_t)(C / area);
        h = (int32_t)((int64_t)H * bh);
        w = (int32_t)((int64_t)W * bw);
    }
    out[0] = in[0];
    if (out_is_nchw) {
        out[1] = c, out[2] = h, out[3] = w;
    } else {
        out[1] = h, out[2] = w, out[3] = c;
    }
}

// The output takes the shape and dtype of input 0, and the mask has no influence on them. The
// counts are checked first because both inputs are read right after.
void masked_fill_shape_infer(global_tensor_info_t *list) {
    static constexpr const char *kFunc = "masked_fill_shape_infer";
    check_num(list->input_num, 2, kFunc, 2678, "input_num");
    check_num(list->output_num, 1, kFunc, 2679, "output_num");
    const tensor_spec_t &in = list->in_specs[0], &mask = list->in_specs[1];
    // The mask may have fewer dimensions than the input but not more, as its extra ones would have
    // no place in the output.
    QK_ASSERT_AT(in.dims >= mask.dims, kFunc, 2685, "input_spec->dims >= mask_spec->dims",
                 "none.");
    tensor_spec_t *out = &list->out_specs[0];
    out->dims = in.dims;
    memcpy(out->shape, in.shape, sizeof(out->shape));
    out->dtype = in.dtype;
}

// ---- element-wise and quantisation controllers ------------------------------------------------

namespace {

bool is_logical(int32_t op) { return is_logical_binary_op(op) != 0; }

}  // namespace

// The parameters have to be taken before anything else, since they are the next bytes in the
// stream. The output's shape is derived after the run and then registered.
void dynamic_glb_eltbinary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    eltbinary_common_spec_t rec;
    take_param(ctx, &rec, "dynamic_glb_eltbinary_layer_ctrl", 725,
               "ctx->layer_param_size <= sizeof(eltbinary_common_spec_t)");
    // Called for its check alone, so that the specs exist before they are handed to the layer.
    input0(list, "dynamic_glb_eltbinary_layer_ctrl");
    // The layer runs even on an empty input.
    api_eltbinary_global(list->in_specs, list->out_specs, &rec);
    constant_shape_infer(list);
    // The op code is the first word of the record. This has to follow constant_shape_infer, which
    // has just set the dtype of input 0; a logical op is recorded as FP32 instead.
    if (is_logical(word_at(&rec, 0))) list->out_specs[0].dtype = QK_DTYPE_FP32;
    register_output(ctx, list, 0);
}

// Handles two inputs whose shapes may differ, so the output's shape comes from broadcasting and
// not from input 0 alone.
void dynamic_glb_bcbinary_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_bcbinary_ctrl";
    bcbinary_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2224, "ctx->layer_param_size <= sizeof(bcbinary_common_spec_t)");
    const tensor_spec_t &a = input0(list, kFunc);
    QK_ASSERT_AT(list->input_num >= 2, kFunc, __LINE__, "tensor_info->input_num >= 2",
                 "tensor_info->input_num=%d", list->input_num);
    const tensor_spec_t &b = list->in_specs[1];
    // If either input is empty there is nothing to compute, but the shape below is still worked
    // out and registered, so later layers find the output.
    if (!any_empty(list, 2)) api_bcbinary_global(list->in_specs, list->out_specs, &rec);
    tensor_spec_t *out = &list->out_specs[0];
    out->dtype = is_logical(word_at(&rec, 0)) ? (int32_t)QK_DTYPE_FP32 : a.dtype;
    int top[DYNAMIC_MAX_DIMS] = {1, 1, 1, 1, 1, 1, 1, 1};
    const int a_dims = a.dims < DYNAMIC_MAX_DIMS ? a.dims : DYNAMIC_MAX_DIMS;
    const int b_dims = b.dims < DYNAMIC_MAX_DIMS ? b.dims : DYNAMIC_MAX_DIMS;
    out->dims = get_broadcast_binary_top_shape(a.shape, a_dims, b.shape, b_dims, top);
    memset(out->shape, 0, sizeof(out->shape));
    // Only the entries that belong to the result's rank are copied; the rest stay 0 from the
    // clearing above.
    for (int i = 0; i < out->dims && i < DYNAMIC_MAX_DIMS; i++) out->shape[i] = top[i];
    // The larger count wins, so a count given by just one input still reaches the output.
    out->elem_num = a.elem_num > b.elem_num ? a.elem_num : b.elem_num;
    register_output(ctx, list, 0);
}

void dynamic_glb_constbinary_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_constbinary_layer_ctrl";
    constbinary_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 1768,
               "ctx->layer_param_size <= sizeof(constbinary_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    if (!has_zero_extent(in)) api_constbinary_global(&in, &list->out_specs[0], &rec);
    // In this record the op code lies at byte 12, not at byte 0 as in the two controllers before.
    // The shape is that of the single tensor input, since the other operand is a constant.
    describe_like(&list->out_specs[0], in,
                  is_logical(word_at(&rec, 12)) ? (int32_t)QK_DTYPE_FP32 : in.dtype);
    register_output(ctx, list, 0);
}

// States only what sets this layer apart: its record type, the function that runs it and the texts
// for the size check. The shared steps are in the template.
void dynamic_glb_eltwise_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    same_shape_ctrl<eltwise_global_spec_t>(ctx, list, "dynamic_glb_eltwise_ctrl", 2493,
                                           "ctx->layer_param_size <= sizeof(eltwise_global_spec_t)",
                                           api_eltwise_global);
}

void dynamic_glb_relu_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    same_shape_ctrl<relu_spec_t>(ctx, list, "dynamic_glb_relu_layer_ctrl", 739,
                                 "ctx->layer_param_size <= sizeof(relu_spec_t)", api_relu_global);
}

void dynamic_glb_active_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    same_shape_ctrl<active_common_spec_t>(ctx, list, "dynamic_glb_active_ctrl", 1387,
                                          "ctx->layer_param_size <= sizeof(active_common_spec_t)",
                                          api_active_global);
}

void dynamic_glb_masked_fill_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    masked_fill_global_spec_t rec;
    take_param(ctx, &rec, "dynamic_glb_masked_fill_ctrl", 2692,
               "ctx->layer_param_size <= sizeof(masked_fill_global_spec_t)");
    // An empty mask skips the layer just as an empty input does. The exact counts are checked only
    // in masked_fill_shape_infer below, so the presence of an input is tested here.
    if (list->input_num >= 1 && !any_empty(list, list->input_num))
        api_masked_fill_global(list->in_specs, list->out_specs, &rec);
    masked_fill_shape_infer(list);
    register_outputs(ctx, list);
}

// The record names both dtypes, the source at byte 0 and the target at byte 4. The source only has
// to match the input; the target becomes the dtype of the output.
void dynamic_glb_cast_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_cast_ctrl";
    cast_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 1842, "ctx->layer_param_size <= sizeof(cast_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    if (!has_zero_extent(in)) api_cast_global(&in, &list->out_specs[0], &rec);
    // Checked after the layer has written its output.
    QK_ASSERT_AT(word_at(&rec, 0) == in.dtype, kFunc, 1854,
                 "glb_spec.common.src_dtype == input_spec->dtype", "none.");
    // The shape stays that of the input, as a cast changes only the element type.
    describe_like(&list->out_specs[0], in, word_at(&rec, 4));
    register_output(ctx, list, 0);
}

void dynamic_glb_clip_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<clip_spec_t>(ctx, list, "dynamic_glb_clip_ctrl", 3300,
                             "ctx->layer_param_size <= sizeof(clip_spec_t)", api_clip_global, -1);
}

void dynamic_glb_mulshift_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_mulshift_global_param_t>(
        ctx, list, "dynamic_glb_mulshift_ctrl", 3603,
        "ctx->layer_param_size <= sizeof(dyn_mulshift_global_param_t)", api_mulshift_global, -1);
}

void dynamic_glb_lut_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_lut_global_param_t>(ctx, list, "dynamic_glb_lut_ctrl", 3507,
                                        "ctx->layer_param_size <= sizeof(dyn_lut_global_param_t)",
                                        api_lut_global, 0);
}

void dynamic_glb_requant_float_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_requant_fp_global_param_t>(
        ctx, list, "dynamic_glb_requant_float_ctrl", 3138,
        "ctx->layer_param_size <= sizeof(dyn_requant_fp_global_param_t)",
        api_requant_float_global, 12);
}

void dynamic_glb_requant_int_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_requant_int_global_param_t>(
        ctx, list, "dynamic_glb_requant_int_ctrl", 3159,
        "ctx->layer_param_size <= sizeof(dyn_requant_int_global_param_t)", api_requant_int_global,
        16);
}

void dynamic_glb_dequant_float_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_dequant_fp_param_t>(ctx, list, "dynamic_glb_dequant_float_ctrl", 3180,
                                        "ctx->layer_param_size <= sizeof(dyn_dequant_fp_param_t)",
                                        api_dequant_float_global, 12);
}

void dynamic_glb_dequant_int_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    single_ctrl<dyn_dequant_int_global_spec_t>(
        ctx, list, "dynamic_glb_dequant_int_ctrl", 3380,
        "ctx->layer_param_size <= sizeof(dyn_dequant_int_global_spec_t)", api_dequant_int_global,
        28);
}

void dynamic_glb_select_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_select_ctrl";
    select_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2625, "ctx->layer_param_size <= sizeof(select_common_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    tensor_spec_t *out = &list->out_specs[0];
    // Set before the call, so the layer receives an output spec that already has its rank. The
    // extents and dtype are filled in only afterwards.
    out->dims = in.dims;
    if (!has_zero_extent(in)) api_select_global(list->in_specs, list->out_specs, &rec);
    memcpy(out->shape, in.shape, sizeof(out->shape));
    out->dtype = in.dtype;
    // Only FP32 passes, after the layer has run; the info line ends with a
    // line of its own.
    QK_ASSERT_AT(out->dtype == QK_DTYPE_FP32, kFunc, 2633, "output_spec->dtype == QK_DTYPE_FP32",
                 "fixed need to do\n\n");
    register_output(ctx, list, 0);
}

// The size of this output depends on the data: the layer hands back a count, which becomes one of
// two extents. The shape can therefore be set only after the layer has run.
void dynamic_glb_where_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_where_ctrl";
    where_spec_t rec;
    take_param(ctx, &rec, kFunc, 2662, "ctx->layer_param_size <= sizeof(where_spec_t)");
    const tensor_spec_t &in = input0(list, kFunc);
    // The range rule, without a test for 0: unmapped addresses become all ones.
    rec.buffer = dynamic_context_range_relocate(ctx, rec.buffer);
    // Stays 0 when the layer is skipped, so an empty input registers an output with an extent of
    // 0.
    int count = 0;
    if (!has_zero_extent(in)) api_where_global(&in, &list->out_specs[0], &rec, &count);
    check_num(list->input_num, 1, "where_shape_infer", 2641, "input_num");
    check_num(list->output_num, 1, "where_shape_infer", 2642, "output_num");
    tensor_spec_t *out = &list->out_specs[0];
    out->dims = 2;
    memset(out->shape, 0, sizeof(out->shape));
    // For a 3-dimensional input and a count of 7, order set gives {3, 7} and order clear gives {7,
    // 3}.
    out->shape[0] = rec.order ? in.dims : count;
    out->shape[1] = rec.order ? count : in.dims;
    out->dtype = QK_DTYPE_INT32;
    register_output(ctx, list, 0);
}

// Input 0 is not data to work on but the output's shape, held as 32-bit words in host memory. An
// input of shape {3} holding 2, 4, 5 yields a filled output of {2, 4, 5}.
void dynamic_glb_constant_fill_layer_ctrl(dynamic_context_t *ctx, global_tensor_info_t *list) {
    static constexpr const char *kFunc = "dynamic_glb_constant_fill_layer_ctrl";
    constantfill_common_spec_t rec;
    take_param(ctx, &rec, kFunc, 2428,
               "ctx->layer_param_size <= sizeof(constantfill_common_spec_t)");
    // The record starts with the fill value at byte 0, followed by the dtype at byte 4.
    const int32_t dtype = word_at(&rec, 4);
    const bool type_len_4 =
        dtype == QK_DTYPE_FP32 || dtype == QK_DTYPE_INT32 || dtype == QK_DTYPE_UINT32;
    // The fill value is a single 32-bit word, so only the three 4-byte dtypes are let through.
    QK_REQ_ASSERT_AT(type_len_4, kFunc, 2432, "type_len == 4");
    const tensor_spec_t &in = input0(list, kFunc);
    // The output shape is input 0's host data: shape[0] entries, at most 8.
    const int count = in.dims > 0 ? in.shape[0] : 0;
    // The count becomes the output's rank and sizes the copy into entries, so it is tested before
    // both.
    QK_ASSERT_AT(count >= 0 && count <= DYNAMIC_MAX_DIMS, kFunc, __LINE__, "count <= 8",
                 "count=%d: the output shape holds 8 entries", count);
    int32_t entries[DYNAMIC_MAX_DIMS] = {};
    // With a count of 0 the host data is not touched, so an input without any is accepted in that
    // case.
    if (count > 0) memcpy(entries, shape_input_data(in, count, kFunc), (size_t)count * 4);
    // An output with an extent 0 has no element to fill.
    bool empty = false;
    for (int i = 0; i < count; i++) empty = empty || entries[i] == 0;
    if (!empty)
        nodechip_constant_fill(list->out_specs[0].addr, entries, count, (uint32_t)word_at(&rec, 0),
                               tpu_type_convert((qk_data_type_t)dtype));
    tensor_spec_t *out = &list->out_specs[0];
    out->dims = count;
    memset(out->shape, 0, sizeof(out->shape));
    // All 8 entries are copied; those past count are 0 from their initialisation.
    memcpy(out->shape, entries, sizeof(entries));
    out->dtype = dtype;
    register_output(ctx, list, 0);
}
