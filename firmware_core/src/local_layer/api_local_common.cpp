// The frame of the local entry adaptors: the slice-shape rule, the shape
// taken straight from the slice record, and the clipping of a slice window
// against the tensor's edges.
#include "api_local_common.h"

#include <algorithm>

#include "tpu_utils.h"

namespace {

// A spec holds 8 extents; a larger dimension count reads no further.
int spec_dims(const tensor_spec_t *spec) { return std::min(spec->dims, 8); }

// Product of shape[from .. dims - 1], wrapping as 32-bit as the runtime's
// own slice record does (1 for an empty range).
int32_t extent_product(const tensor_spec_t *spec, int from, int dims) {
    uint32_t p = 1;
    for (int i = from; i < dims; i++) p *= (uint32_t)spec->shape[i];
    return (int32_t)p;
}

}  // namespace

namespace qk::local {

slice5 local_slice_shape(const tensor_spec_t *spec, const sec_info_t *sec) {
    const int dims = spec_dims(spec);
    const int32_t N = dims >= 1 ? spec->shape[0] : 1;
    const int32_t C = dims >= 2 ? spec->shape[1] : 1;
    int32_t D = 1, H, W;
    if (sec->group_type == 1 && dims > 4) {
        D = spec->shape[2];
        H = spec->shape[3];
        W = extent_product(spec, 4, dims);
    } else {
        H = dims >= 3 ? spec->shape[2] : 1;
        W = dims >= 4 ? extent_product(spec, 3, dims) : 1;
    }
    slice5 s;
    s.n = N == 1 ? 1 : sec->n_slice;
    s.c = C;
    s.d = D == 1 ? 1 : sec->d_slice;
    s.h = H == 1 ? 1 : sec->h_slice;
    s.w = W == 1 ? 1 : sec->w_slice;
    return s;
}

dim4 local_slice_dim4(const tensor_spec_t *spec, const sec_info_t *sec) {
    const slice5 s = local_slice_shape(spec, sec);
    const int shape5[5] = {s.n, s.c, s.d, s.h, s.w};
    dim4 out;
    tpu_local_shape_5d_to_4d(shape5, &out);
    return out;
}

dim4 sec_slice_dim4(const tensor_spec_t *spec, const sec_info_t *sec, bool with_depth) {
    const int n = with_depth ? (int)((uint32_t)sec->n_slice * (uint32_t)sec->d_slice)
                             : sec->n_slice;
    return {n, spec->shape[1], sec->h_slice, sec->w_slice};
}

affine_operands affine_operands_of(const tensor_spec_t *in_specs, uint32_t affine_bits) {
    affine_operands a = {LOCAL_ADDR_ABSENT, LOCAL_ADDR_ABSENT};
    int next = 1;
    if (affine_bits & 1) a.weight = local_addr_of(&in_specs[next++]);
    if (affine_bits & 2) a.bias = local_addr_of(&in_specs[next]);
    return a;
}

int64_t spec_volume(const tensor_spec_t *spec) {
    const int dims = spec_dims(spec);
    uint64_t v = 1;  // wraps rather than overflows on absurd extents
    for (int i = 0; i < dims; i++) v *= (uint64_t)(int64_t)spec->shape[i];
    return (int64_t)v;
}

}  // namespace qk::local

void clip_slice_and_unused(int start, int len, int size, int unused_before, int unused_after,
                           int *real_len, int *pad_before, int *pad_after,
                           int *unused_before_out, int *unused_after_out) {
    // 64-bit intermediates: the results are those of 32-bit arithmetic for
    // every window that fits, and no input overflows.
    const int64_t g = (int64_t)start + unused_before;
    const int64_t end = (int64_t)start + len;
    const int64_t used_end = end - unused_after;
    if (pad_before) *pad_before = g <= 0 ? (int)-g : 0;
    if (unused_before_out) *unused_before_out = start > 0 ? unused_before : g > 0 ? (int)g : 0;
    if (pad_after) *pad_after = used_end > size ? (int)(used_end - size) : 0;
    if (unused_after_out) {
        if (end > size)
            *unused_after_out = used_end <= size ? (int)(size - used_end) : 0;
        else
            *unused_after_out = unused_after > 0 ? unused_after : 0;
    }
    *real_len = (int)(std::min<int64_t>(size, end) - std::max(start, 0));
}
