// Shift or rotate along one axis, inside global memory: each moved or
// vacated part is one DMA operation on the folded shape with the axis extent
// replaced by the part's length and the whole tensor's strides.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_shift.h"
#include "api_route.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_shift";

namespace {

int &axis_extent(dim4 &d, int axis) {
    switch (axis) {
        case 0: return d.n;
        case 1: return d.c;
        case 2: return d.h;
        default: return d.w;
    }
}

struct shift_frame {
    global_addr_t in;
    global_addr_t out;
    dim4 shape;
    dim4 stride;
    int axis;
    int64_t axis_bytes;  // bytes between two indices of the axis
    data_type_t dtype;
};

// out[dst .. dst + len) = in[src .. src + len) along the axis.
void copy_part(const shift_frame &f, int src, int dst, int len) {
    if (len <= 0) return;
    dim4 part = f.shape;
    axis_extent(part, f.axis) = len;
    tpu_gdma_cpy_S2S(f.out + (uint64_t)((int64_t)dst * f.axis_bytes),
                     f.in + (uint64_t)((int64_t)src * f.axis_bytes), &part, &f.stride, &f.stride,
                     f.dtype);
}

// out[dst .. dst + len) = 0 along the axis.
void zero_part(const shift_frame &f, int dst, int len) {
    if (len <= 0) return;
    dim4 part = f.shape;
    axis_extent(part, f.axis) = len;
    scalar_t zero;
    memset(&zero, 0, sizeof(zero));
    tpu_gdma_set_C_system(f.out + (uint64_t)((int64_t)dst * f.axis_bytes), zero, &part,
                          &f.stride, f.dtype);
}

}  // namespace

void nodechip_shift(global_addr_t input_global_addr, global_addr_t output_global_addr,
                    const int *shape, int dims, int axis, int mode, int count,
                    data_type_t dtype) {
    // The axis indexes the four folded extents; a negative count would move
    // parts from before the tensor.
    QK_ASSERT_AT(axis >= 0 && axis < 4, __func__, __LINE__, "axis >= 0 && axis < 4", "none.");
    QK_ASSERT_AT(count >= 0, __func__, __LINE__, "count >= 0", "none.");
    shift_frame f;
    qk::gl::fold_shape_5(shape, dims, &f.shape, QK_SRC_PATH, __func__, __LINE__,
                         "outer_num_ <= (2147483647)");
    if (f.shape.n <= 0 || f.shape.c <= 0 || f.shape.h <= 0 || f.shape.w <= 0) return;
    tpu_continuous_stride(&f.stride, &f.shape);
    f.in = input_global_addr;
    f.out = output_global_addr;
    f.axis = axis;
    f.dtype = dtype;
    const int esize = tpu_data_type_size(dtype);
    const int64_t stride_elems[4] = {f.stride.n, f.stride.c, f.stride.h, f.stride.w};
    f.axis_bytes = stride_elems[axis] * esize;
    const int o = axis_extent(f.shape, axis);
    int k = count;
    switch (mode) {
        case 0:  // towards index 0, the end zero-filled
            if (k > o) k = o;
            copy_part(f, k, 0, o - k);
            zero_part(f, o - k, k);
            break;
        case 1:  // towards the end, the start zero-filled
            if (k > o) k = o;
            zero_part(f, 0, k);
            copy_part(f, 0, k, o - k);
            break;
        case 2:  // rotate towards index 0
            k %= o;
            copy_part(f, k, 0, o - k);
            copy_part(f, 0, o - k, k);
            break;
        default:  // rotate towards the end
            k %= o;
            copy_part(f, o - k, 0, k);
            copy_part(f, 0, k, o - k);
            break;
    }
}

void qk::api_shift_request(const void *record) {
    qk_api_shift_t api;
    memcpy(&api, record, sizeof(api));
    int32_t shape[8];
    qk::api_read_dims(shape, (const uint8_t *)record + offsetof(qk_api_shift_t, shape), api.dims,
                      0);
    nodechip_shift(api.input_global_addr, api.output_global_addr, shape, api.dims, api.axis,
                   api.mode, api.count, tpu_type_convert((qk_data_type_t)api.dtype));
}
