// Index select and gather along one axis with the DMA row gather, from
// global memory to global memory. The tensor is viewed as (outer, len,
// inner) around the axis; outer and inner are cut into chunks of at most
// 65535 and each chunk pair is one row-gather command carrying all K rows.
#include "nodechip_index_select.h"

#include <string.h>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_index_select";

namespace {

constexpr int64_t kChunk = 0xffff;

struct axis_view {
    int64_t outer, len, inner;
};

axis_view view_of(const int *shape, int dims, int axis) {
    return {qk::gl::extent_product(shape, 0, axis), shape[axis],
            qk::gl::extent_product(shape, axis + 1, dims)};
}

// One row gather per (outer chunk, inner chunk). index_of gives the index
// list's address for an outer chunk starting at o0; index_stride its strides.
template <typename IndexOf>
void gather_chunks(global_addr_t input, global_addr_t output, const axis_view &v, int64_t K,
                   IndexOf index_of, const dim4 &index_stride, uint32_t const_val,
                   data_type_t dtype) {
    if (v.outer <= 0 || K <= 0 || v.inner <= 0) return;
    // The row strides of both tensors and the outer count are DMA fields of
    // 32 bits: kept whatever the switch.
    using qk::gl::checked_extent;
    using qk::gl::mul_sat;
    checked_extent(v.outer, QK_SRC_PATH, __func__, __LINE__, "outer_num <= (2147483647)");
    const int out_row = checked_extent(mul_sat(K, v.inner), QK_SRC_PATH, __func__, __LINE__,
                                       "index_num * inner_num <= (2147483647)");
    const int in_row = checked_extent(mul_sat(v.len, v.inner), QK_SRC_PATH, __func__, __LINE__,
                                      "len * inner_num <= (2147483647)");
    const uint64_t s = (uint64_t)tpu_data_type_size(dtype);
    // The batch strides (one batch per command) keep their low 32 bits.
    const dim4 out_stride = {(int)(uint32_t)((uint64_t)v.outer * (uint64_t)out_row), out_row,
                             (int)v.inner, 1};
    const dim4 in_stride = {(int)(uint32_t)((uint64_t)v.outer * (uint64_t)in_row), in_row,
                            (int)v.inner, 1};
    scalar_t fill;
    fill.u32 = const_val;
    for (int64_t o0 = 0; o0 < v.outer; o0 += kChunk) {
        const int64_t on = v.outer - o0 < kChunk ? v.outer - o0 : kChunk;
        for (int64_t i0 = 0; i0 < v.inner; i0 += kChunk) {
            const int64_t in = v.inner - i0 < kChunk ? v.inner - i0 : kChunk;
            const dim4 shape = {1, (int)on, (int)K, (int)in};
            tpu_gdma_h_gather_S2S(output + s * (uint64_t)(K * v.inner * o0 + i0),
                                  input + s * (uint64_t)(v.len * v.inner * o0 + i0),
                                  index_of(o0), false, fill, &shape, (int)v.len, &out_stride,
                                  &in_stride, &index_stride, dtype);
        }
    }
}

}  // namespace

void nodechip_index_select(global_addr_t input, global_addr_t index, global_addr_t output,
                           const int *shape, int dims, int index_num, int axis,
                           uint32_t const_val, data_type_t dtype) {
    QK_ASSERT(dims >= 0 && dims <= 8);
    QK_ASSERT(axis >= 0 && axis < dims);
    const axis_view v = view_of(shape, dims, axis);
    gather_chunks(
        input, output, v, index_num, [index](int64_t) { return index; }, dim4{0, 0, 1, 1},
        const_val, dtype);
}

void nodechip_gather(global_addr_t input, global_addr_t index, global_addr_t output,
                     const int *input_shape, const int *index_shape, int dims, int axis,
                     data_type_t dtype) {
    QK_ASSERT(dims >= 0 && dims <= 8);
    QK_ASSERT(axis >= 0 && axis < dims);
    const axis_view v = view_of(input_shape, dims, axis);
    // One index per row and outer position: the row gather cannot take a
    // different index for each inner position.
    QK_ASSERT(v.inner == 1);
    const int64_t K = index_shape[axis];
    gather_chunks(
        input, output, v, K, [index, K](int64_t o0) { return index + 4 * (uint64_t)(o0 * K); },
        dim4{0, (int)K, 1, 1}, 0, dtype);
}

void api_index_select_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const index_select_common_spec_t *param) {
    const qk::gl::tensor_view data =
        qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, __func__, __LINE__);
    const int index_dims = input_spec[1].dims;
    QK_ASSERT(index_dims <= 8);
    // The index count is an int of the layer.
    const int K = qk::gl::checked_extent(
        qk::gl::extent_product(input_spec[1].shape, 0, index_dims), QK_SRC_PATH, __func__,
        __LINE__, "index_num <= (2147483647)");
    nodechip_index_select(data.addr, input_spec[1].addr, output_spec[0].addr, data.shape,
                          data.dims, K, param->axis, 0, data.dtype);
}

void api_gather_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                       const void *param) {
    int32_t axis;
    memcpy(&axis, param, sizeof(axis));
    const qk::gl::tensor_view data =
        qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, __func__, __LINE__);
    const qk::gl::tensor_view index =
        qk::gl::read_tensor_spec(&input_spec[1], QK_SRC_PATH, __func__, __LINE__);
    nodechip_gather(data.addr, index.addr, output_spec[0].addr, data.shape, index.shape,
                    data.dims, axis, data.dtype);
}

namespace qk {

void api_index_select_request(const void *record) {
    qk_api_index_select_t api;
    memcpy(&api, record, sizeof(api));
    int shape[8];
    api_read_dims(shape, api.shape, api.dims, 1);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_index_select(api.input_global_addr, api.index_global_addr, api.output_global_addr,
                          shape, api.dims, api.index_num, api.axis, api.const_val, dtype);
}

}  // namespace qk
