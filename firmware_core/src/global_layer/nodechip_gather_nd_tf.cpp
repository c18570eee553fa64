// Gather ND: the index tuples are staged in local memory one per channel,
// turned into row numbers on the tensor engine, moved into one lane and
// used as the index list of DMA row gathers from global to global memory.
#include "nodechip_gather_nd_tf.h"

#include <string.h>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_gather_nd_tf";

namespace {

constexpr int64_t kChunk = 0xffff;

scalar_t u32_scalar(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

}  // namespace

void nodechip_gather_nd_tf(global_addr_t input, global_addr_t index, global_addr_t output,
                           const int *shape, int dims, const int *index_shape, int index_dims,
                           uint32_t const_val, data_type_t dtype) {
    // The shapes hold at most 8 extents.
    QK_ASSERT(dims >= 0 && dims <= 8);
    QK_ASSERT(index_dims >= 1 && index_dims <= 8);
    const int slice_dim = index_shape[index_dims - 1], shape_dims = dims;
    QK_ASSERT(slice_dim >= 1);
    qk::gl::check_always(slice_dim <= shape_dims, QK_SRC_PATH, __func__, __LINE__,
                         "slice_dim <= shape_dims");
    const int l = slice_dim;
    const int64_t N = qk::gl::extent_product(index_shape, 0, index_dims - 1);
    uint32_t stride[8];
    stride[l - 1] = 1;
    for (int k = l - 2; k >= 0; k--) stride[k] = stride[k + 1] * (uint32_t)shape[k + 1];
    const int64_t R = qk::gl::extent_product(shape, 0, l);
    const int64_t Y = qk::gl::extent_product(shape, l, dims);
    const int banks = tpu_bank_num();
    const int index_mem_banks = banks / (l + 1);
    // A region of no bank would make chunks of no tuple.
    qk::gl::check_always(index_mem_banks >= 1, QK_SRC_PATH, __func__, __LINE__,
                         "index_mem_banks >= 1");
    if (N <= 0 || Y <= 0) return;
    const int lane = tpu_local_mem_size_per_npu();
    const local_addr_t G = (local_addr_t)(index_mem_banks * (lane / banks));
    const int64_t s = qk::gl::checked_type_size(dtype, QK_SRC_PATH, __func__, __LINE__);
    // Tuples per chunk: the region in elements of the data, at most 65535,
    // and the row numbers (4 bytes each) in one lane from their destination.
    int64_t M_max = G / s;
    if (M_max > kChunk) M_max = kChunk;
    const int64_t room = (l == 1 ? (int64_t)G : (int64_t)lane - G) / 4;
    if (M_max > room) M_max = room;
    const int eu = tpu_eu_num(DT_UINT32);
    dim4 out_stride, in_stride;
    const dim4 in_view = {1, 1, (int)R, (int)Y};
    tpu_continuous_stride(&in_stride, &in_view);
    local_addr_t load_at = G, list_at = 0;
    for (int64_t u0 = 0; u0 < N; u0 += M_max) {
        const int64_t M = N - u0 < M_max ? N - u0 : M_max;
        const dim4 tuples = {1, (int)M, 1, l};
        const int cstride = eu * ((l + eu - 1) / eu);
        const dim4 tstride = {cstride * (int)((M + 63) / 64), cstride, 1, 1};
        tpu_gdma_cpy_S2L(load_at, index + 4 * (uint64_t)(l * u0), &tuples, &tstride, nullptr,
                         DT_UINT32);
        const dim4 one = {1, (int)M, 1, 1};
        local_addr_t rows = load_at;
        if (l >= 2) {
            rows = 0;
            tpu_bdc_set_C(0, u32_scalar(0), &one, nullptr, DT_UINT32);
            for (int k = 0; k < l; k++) {
                const local_addr_t col = load_at + 4 * (local_addr_t)k;
                tpu_bdc_int_mul_C(col, col, u32_scalar(stride[k]), &one, &tstride, &tstride,
                                  DT_UINT32, DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN, false);
                tpu_bdc_int_add(0, 0, col, &one, nullptr, nullptr, &tstride, DT_UINT32,
                                DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN, false);
            }
            list_at = G;
        }
        const dim4 list = {1, 1, 1, (int)M};
        tpu_bdc_cw_trans(list_at, rows, &list, DT_UINT32);
        const dim4 out_view = {1, 1, (int)M, (int)Y};
        tpu_continuous_stride(&out_stride, &out_view);
        for (int64_t j0 = 0; j0 < Y; j0 += kChunk) {
            const int64_t jn = Y - j0 < kChunk ? Y - j0 : kChunk;
            const dim4 gshape = {1, 1, (int)M, (int)jn};
            tpu_gdma_h_gather_S2S(output + (uint64_t)(s * (u0 * Y + j0)),
                                  input + (uint64_t)(s * j0), list_at, true,
                                  u32_scalar(const_val), &gshape, (int)R, &out_stride,
                                  &in_stride, nullptr, dtype);
        }
        // For single components the two regions trade roles.
        if (l == 1) {
            const local_addr_t t = load_at;
            load_at = list_at;
            list_at = t;
        }
    }
}

namespace qk {

void api_gather_nd_tf_request(const void *record) {
    qk_api_gather_nd_tf_t api;
    memcpy(&api, record, sizeof(api));
    // Both shapes as the record holds them, all 8 entries.
    int shape[8], index_shape[8];
    memcpy(shape, api.input_shape, sizeof(shape));
    memcpy(index_shape, api.indices_shape, sizeof(index_shape));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_gather_nd_tf(api.input_global_addr, api.indices_global_addr,
                          api.output_global_addr, shape, api.input_dims, index_shape,
                          api.indices_dims, api.const_val, dtype);
}

}  // namespace qk
