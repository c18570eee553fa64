// Scatter ND with the DMA row scatter. The tuple components the scatter
// needs are loaded into local memory and the scatter takes its index list
// from there, so the caller's indices are never written. The optional
// transposition of the result runs through local memory, one parallel
// section per step: store of step t - 2, tensor-engine transposition of
// step t - 1, load of step t.
#include "nodechip_scatter_nd.h"

#include <string.h>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_scatter_nd";

namespace {

constexpr int64_t kChunk = 0xffff;

using qk::align_up;

// Row-wise case: output[c][second component of tuple (c, h)] = updates[c][h],
// in channel groups whose index lists fit a lane and row chunks of 65535.
void scatter_rows(global_addr_t indices, global_addr_t updates, global_addr_t output,
                  int D0, int D1, int U1, data_type_t dtype) {
    const dim4 zshape = {1, D0, D1, 1};
    scalar_t zero;
    zero.u32 = 0;
    tpu_gdma_set_C_system(output, zero, &zshape, nullptr, DT_FP32);
    // Rows of no columns (the checks off) scatter nothing.
    if (U1 <= 0) return;
    using qk::gl::mul_sat;
    qk::gl::checked_extent(mul_sat(mul_sat(2, D0), U1), QK_SRC_PATH, "nodechip_scatter_nd_fp32",
                           __LINE__, "2 * D0 * U1 <= (2147483647)");
    const int npu = tpu_npu_num();
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int64_t hn_max = U1 < kChunk ? U1 : kChunk;
    const int64_t per_channel = align_up(hn_max * 4, 64);
    int64_t cg = lane / per_channel * npu;
    if (cg > kChunk) cg = kChunk;
    const dim4 out_stride = {D0 * D1, D1, 1, 1};
    const dim4 upd_stride = {D0 * U1, U1, 1, 1};
    for (int64_t c0 = 0; c0 < D0; c0 += cg) {
        const int cn = (int)(D0 - c0 < cg ? D0 - c0 : cg);
        for (int64_t h0 = 0; h0 < U1; h0 += kChunk) {
            const int hn = (int)(U1 - h0 < kChunk ? U1 - h0 : kChunk);
            const dim4 ishape = {1, cn, hn, 1};
            const dim4 istride = {2 * D0 * U1, 2 * U1, 2, 1};
            tpu_gdma_cpy_S2L(0, indices + 4 * (uint64_t)((c0 * U1 + h0) * 2 + 1), &ishape,
                             nullptr, &istride, DT_UINT32);
            const dim4 shape = {1, cn, D1, 1};
            tpu_gdma_h_scatter_S2S(output + 4 * (uint64_t)(c0 * D1),
                                   updates + 4 * (uint64_t)(c0 * U1 + h0), 0, true, &shape, hn,
                                   &out_stride, &upd_stride, nullptr, dtype);
        }
    }
}

// General case: buffer row (first component of tuple h) = updates row h.
void scatter_first(global_addr_t indices, global_addr_t updates, global_addr_t buffer, int D0,
                   int D1, int64_t N, int64_t tuple_stride, data_type_t dtype) {
    const dim4 zshape = {1, 1, D0, D1};
    scalar_t zero;
    zero.u32 = 0;
    tpu_gdma_set_C_system(buffer, zero, &zshape, nullptr, DT_FP32);
    int64_t chunk = tpu_local_mem_size_per_npu() / 4;
    if (chunk > kChunk) chunk = kChunk;
    for (int64_t h0 = 0; h0 < N; h0 += chunk) {
        const int hn = (int)(N - h0 < chunk ? N - h0 : chunk);
        // Index and update strides are int DMA fields.
        using qk::gl::mul_sat;
        qk::gl::checked_extent(mul_sat(hn, tuple_stride), QK_SRC_PATH,
                               "nodechip_scatter_nd_fp32", __LINE__,
                               "hn * tuple_stride <= (2147483647)");
        qk::gl::checked_extent(mul_sat(hn, D1), QK_SRC_PATH, "nodechip_scatter_nd_fp32",
                               __LINE__, "hn * D1 <= (2147483647)");
        const dim4 ishape = {1, 1, hn, 1};
        const dim4 istride = {(int)(hn * tuple_stride), (int)(hn * tuple_stride),
                              (int)tuple_stride, 1};
        tpu_gdma_cpy_S2L(0, indices + 4 * (uint64_t)(h0 * tuple_stride), &ishape, nullptr,
                         &istride, DT_UINT32);
        const dim4 shape = {1, 1, D0, D1};
        const dim4 out_stride = {D0 * D1, D0 * D1, D1, 1};
        const dim4 upd_stride = {hn * D1, hn * D1, D1, 1};
        tpu_gdma_h_scatter_S2S(buffer, updates + 4 * (uint64_t)(h0 * D1), 0, true, &shape, hn,
                               &out_stride, &upd_stride, nullptr, dtype);
    }
}

// One step of the transposition: rows first .. first + lanes * cnt - 1 of
// the buffer, cnt consecutive rows in each of lanes lanes.
struct trans_step {
    int64_t first;
    int lanes, cnt;
};

// output[j][r] = buffer[r][j]: D0 rows of D1 elements of size s.
void transpose_out(global_addr_t buffer, global_addr_t output, int D0, int D1, int64_t s,
                   data_type_t dtype) {
    const int npu = tpu_npu_num();
    const int64_t lane = tpu_local_mem_size_per_npu();
    // Rows per lane per step: four buffers of R rows of D1 elements, the
    // transposed ones laid out compactly (D1 runs of cnt elements).
    const int64_t R = lane / (4 * D1 * s);
    QK_ASSERT_AT(R >= 1, "nodechip_scatter_nd_fp32", __LINE__, "D1 fits a transposition step",
                 "D1 %d", D1);
    const int64_t B = align_up(R * D1 * s, 64);
    const local_addr_t L[2] = {0, (local_addr_t)B};
    const local_addr_t T[2] = {(local_addr_t)(2 * B), (local_addr_t)(3 * B)};
    trans_step steps[2] = {};
    // Full steps over all lanes, then the rows left over, one per lane.
    const int64_t full = D0 / npu;
    const int64_t nsteps_full = (full + R - 1) / R;
    const int64_t nsteps = nsteps_full + (D0 % npu ? 1 : 0);
    auto step_of = [&](int64_t t) {
        if (t < nsteps_full) {
            const int64_t c = full - t * R < R ? full - t * R : R;
            return trans_step{t * R * npu, npu, (int)c};
        }
        return trans_step{full * npu, (int)(D0 % npu), 1};
    };
    for (int64_t t = 0; t < nsteps + 2; t++) {
        tpu_parallel_start();
        if (t >= 2) {
            const trans_step &st = steps[t % 2];
            const dim4 shape = {D1, st.lanes, 1, st.cnt};
            const dim4 gstride = {D0, st.cnt, st.cnt, 1};
            const dim4 tstride = {st.cnt, st.cnt * D1, st.cnt, 1};
            tpu_gdma_cpy_L2S(output + (uint64_t)(st.first * s), T[t % 2], &shape, &gstride,
                             &tstride, dtype);
        }
        if (t >= 1 && t - 1 < nsteps) {
            const trans_step &st = steps[(t - 1) % 2];
            const dim4 shape = {D1, st.lanes, 1, st.cnt};
            const dim4 sstride = {1, st.cnt * D1, 1, D1};
            const dim4 tstride = {st.cnt, st.cnt * D1, st.cnt, 1};
            tpu_bdc_cpy(T[(t - 1) % 2], L[(t - 1) % 2], &shape, &tstride, &sstride, dtype);
        }
        if (t < nsteps) {
            steps[t % 2] = step_of(t);
            const trans_step &st = steps[t % 2];
            const dim4 shape = {1, st.lanes, st.cnt, D1};
            tpu_gdma_cpy_S2L(L[t % 2], buffer + (uint64_t)(st.first * D1 * s), &shape, nullptr,
                             nullptr, dtype);
        }
        tpu_parallel_end();
    }
}

}  // namespace

void nodechip_scatter_nd_fp32(global_addr_t data, global_addr_t indices, global_addr_t updates,
                              global_addr_t buffer, global_addr_t output, const int *data_shape,
                              const int *indices_shape, const int *updates_shape, int data_dims,
                              int indices_dims, int updates_dims, uint8_t transpose,
                              data_type_t dtype) {
    (void)data;
    // The shapes hold at most 8 extents.
    QK_ASSERT(data_dims >= 1 && data_dims <= 8);
    QK_ASSERT(indices_dims >= 1 && indices_dims <= 8);
    QK_ASSERT(updates_dims >= 1 && updates_dims <= 8);
    const int k = indices_shape[indices_dims - 1];
    QK_REQ_ASSERT(k <= data_dims);
    for (int i = 0; i < indices_dims - 1; i++)
        QK_REQ_ASSERT(updates_shape[i] == indices_shape[i]);
    // Only the axes the shapes hold are compared: a negative tuple length
    // names none before them.
    for (int i = k < 0 ? 0 : k; i < data_dims; i++)
        QK_REQ_ASSERT(updates_shape[i] == data_shape[i]);
    QK_REQ_ASSERT(updates_dims == data_dims + indices_dims - k - 1);
    if (k != data_dims) return;
    const int D0 = data_shape[0], D1 = data_shape[1];
    if (D0 <= 0 || D1 <= 0) return;
    // The plane is one DMA stride.
    qk::gl::checked_extent(qk::gl::mul_sat(D0, D1), QK_SRC_PATH, __func__, __LINE__,
                           "D0 * D1 <= (2147483647)");
    if (k == 2 && updates_shape[0] < updates_shape[1]) {
        scatter_rows(indices, updates, output, D0, D1, updates_shape[1], dtype);
        return;
    }
    const int64_t N = updates_shape[0];
    const int64_t tuple_stride = indices_dims >= 2
                                     ? qk::gl::extent_product(indices_shape, 1, indices_dims)
                                     : 1;
    scatter_first(indices, updates, buffer, D0, D1, N, tuple_stride, dtype);
    if (!transpose) return;
    // The transposition steps are sized in bytes.
    transpose_out(buffer, output, D0, D1,
                  qk::gl::checked_type_size(dtype, QK_SRC_PATH, __func__, __LINE__), dtype);
}

void api_scatter_nd_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                           const scatter_nd_global_param_t *param) {
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec[2].dtype);
    nodechip_scatter_nd_fp32(input_spec[0].addr, input_spec[1].addr, input_spec[2].addr,
                             param->buffer_global_addr, output_spec[0].addr, input_spec[0].shape,
                             input_spec[1].shape, input_spec[2].shape, param->data_dims,
                             param->indices_dims, param->updates_dims, param->transpose,
                             dtype);
}
