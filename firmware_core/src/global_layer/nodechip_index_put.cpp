// Index put: a dense copy of the input, then one DMA row scatter of the
// values (replace), or a row gather of the indexed input rows into the
// buffer, a flat chunked addition of the values on the tensor engine and a
// row scatter of the sums (accumulate).
#include "nodechip_index_put.h"

#include <string.h>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_dma.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_index_put";

namespace {

// Local buffers of the addition: two sets of (buffer chunk, values chunk).
constexpr local_addr_t kA[2] = {0, 0x10000};
constexpr local_addr_t kB[2] = {0x20000, 0x30000};
constexpr int64_t kFlatChunk = 0xffff;

// W = product of shape[1 ..], each partial product checked whatever the
// switch (a product past the int64 range holds at its end).
int row_elements(const int *shape, int dims, const char *func, int line) {
    int64_t W_ = 1;
    for (int i = 1; i < dims; i++) {
        W_ = qk::gl::mul_sat(W_, shape[i]);
        qk::gl::check_always(W_ <= 0x7fffffff, QK_SRC_PATH, func, line,
                             "W_ * shape[i] <= 0x7fffffff");
    }
    return (int)W_;
}

void nodechip_index_put__inplace_nac(global_addr_t output, global_addr_t values,
                                     global_addr_t index, const int *shape, int dims,
                                     int indice_len, data_type_t dtype) {
    const int W = row_elements(shape, dims, __func__, __LINE__);
    const dim4 dshape = {1, 1, shape[0], W};
    tpu_gdma_h_scatter_S2S(output, values, index, false, &dshape, indice_len, nullptr, nullptr,
                           nullptr, dtype);
}

void nodechip_h_gather(global_addr_t buffer, global_addr_t input, global_addr_t index,
                       const int *shape, int dims, int indice_len, data_type_t dtype) {
    const int W = row_elements(shape, dims, __func__, __LINE__);
    const dim4 dshape = {1, 1, indice_len, W};
    scalar_t zero;
    zero.u32 = 0;
    tpu_gdma_h_gather_S2S(buffer, input, index, false, zero, &dshape, shape[0], nullptr, nullptr,
                          nullptr, dtype);
}

// buffer[0 .. T) += values[0 .. T), in flat chunks spread over the lanes;
// step j stores chunk j - 2, adds chunk j - 1 and loads chunk j.
void inplace_add(global_addr_t buffer, global_addr_t values, int64_t T, data_type_t dtype) {
    QK_REQ_ASSERT(tpu_is_data_type_fp(dtype));
    const int npu = tpu_npu_num();
    const uint64_t s = (uint64_t)tpu_data_type_size(dtype);
    const int64_t E = T < kFlatChunk ? T : kFlatChunk;
    const int64_t chunks = (T + E - 1) / E;
    auto chunk_len = [&](int64_t j) { return T - j * E < E ? T - j * E : E; };
    auto per_lane = [&](int64_t P) { return (P + npu - 1) / npu; };
    for (int64_t j = 0; j < chunks + 2; j++) {
        tpu_parallel_start();
        if (j >= 2) {
            const int64_t P = chunk_len(j - 2);
            tpu_gdma_matrix_L2S(buffer + s * (uint64_t)((j - 2) * E), kA[j % 2], 1, (uint32_t)P,
                                (uint32_t)per_lane(P), (uint32_t)P, dtype);
        }
        if (j >= 1 && j - 1 < chunks) {
            const int64_t P = chunk_len(j - 1), Q = per_lane(P);
            const dim4 shape = {1, (int)((P + Q - 1) / Q), 1, (int)Q};
            tpu_bdc_fp_add(kA[(j - 1) % 2], kA[(j - 1) % 2], kB[(j - 1) % 2], &shape, nullptr,
                           nullptr, nullptr, dtype);
        }
        if (j < chunks) {
            const int64_t P = chunk_len(j), Q = per_lane(P);
            const uint64_t off = s * (uint64_t)(j * E);
            tpu_gdma_matrix_S2L(kA[j % 2], buffer + off, 1, (uint32_t)P, (uint32_t)Q,
                                (uint32_t)P, dtype);
            tpu_gdma_matrix_S2L(kB[j % 2], values + off, 1, (uint32_t)P, (uint32_t)Q,
                                (uint32_t)P, dtype);
        }
        tpu_parallel_end();
    }
}

}  // namespace

void nodechip_index_put(global_addr_t input, global_addr_t index, global_addr_t values,
                        global_addr_t output, global_addr_t buffer, const int *shape, int dims,
                        int indice_len, int mode, int accumulate, data_type_t dtype) {
    QK_REQ_ASSERT(mode == 1);
    QK_REQ_ASSERT(0 <= dims && dims < 8);
    // The shape holds at most 8 extents: kept whatever the switch.
    QK_ASSERT_AT(0 <= dims && dims <= 8, __func__, __LINE__, "0 <= dims && dims <= 8", "none.");
    for (int i = 0; i < dims; i++) QK_REQ_ASSERT(shape[i] > 0);
    const int H = shape[0];
    QK_REQ_ASSERT(H >= indice_len);
    nodechip_memcpy(input, output, shape, dims, dtype);
    // Rows of no elements (an extent of 0 let through with the checks off)
    // leave nothing to put.
    const int64_t W = qk::gl::extent_product(shape, 1, dims);
    if (indice_len <= 0 || W <= 0) return;
    if (accumulate == 0) {
        nodechip_index_put__inplace_nac(output, values, index, shape, dims, indice_len, dtype);
        return;
    }
    QK_REQ_ASSERT(tpu_is_data_type_fp(dtype));
    nodechip_h_gather(buffer, input, index, shape, dims, indice_len, dtype);
    inplace_add(buffer, values, (int64_t)indice_len * W, dtype);
    const dim4 dshape = {1, 1, H, (int)W};
    tpu_gdma_h_scatter_S2S(output, buffer, index, false, &dshape, indice_len, nullptr, nullptr,
                           nullptr, dtype);
}

int32_t qk_api_index_put(const void *payload, uint32_t size) {
    qk_api_index_put_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    int shape[8];
    qk::api_read_dims(shape, api.shape, api.dims, 1);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_index_put(api.input_global_addr, api.index_global_addr, api.values_global_addr,
                       api.output_global_addr, api.buffer_global_addr, shape, api.dims,
                       api.indice_len, api.mode, api.accumulate, dtype);
    tpu_poll();
    return 0;
}

void api_index_put_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                          const index_put_spec_t *param) {
    const qk::gl::tensor_view data =
        qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, __func__, __LINE__);
    nodechip_index_put(data.addr, input_spec[1].addr, input_spec[2].addr, output_spec[0].addr,
                       param->buffer_global_addr, data.shape, data.dims, input_spec[1].shape[0],
                       param->mode, param->accumulate, data.dtype);
}
