// Triangle of every matrix of a tensor in global memory: whole-tensor cases
// are one fill or one copy, the rest is tiled through local memory in the
// three-stage pipeline and masked against an index-difference matrix.
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_triangularize.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_triangularize";

namespace {

constexpr const char *kFunc = "nodechip_triangularize";
// The printed lines of the layer's checks.
constexpr int kDimsLine = 36, kNLine = 39, kNMaxLine = 45, kHMaxLine = 46, kWMaxLine = 47,
              kWsliceLine = 122;

constexpr local_addr_t kBank = 16 * 1024;
constexpr local_addr_t kInput = 0, kOutput = 5 * kBank, kMatrix = 10 * kBank;
constexpr int32_t kPingPong = (int32_t)(5 * kBank / 2);
// Scratch of a matrix rebuilt during the pipeline, past the matrix's own
// 2.5 banks.
constexpr local_addr_t kRebuild = kMatrix + 5 * kBank / 2;
// Elements per lane of one buffer, 4 bytes each whatever the type.
constexpr int kBudget = (int)(kBank * 5 / 2 / 4);

using qk::align_up;

struct tri_view {
    global_addr_t input, output;
    int N, H, W;
    int is_upper, diagonal;
    data_type_t dtype;
    int size;
    int hslice, wslice;  // extents of the matrix built at kMatrix
    int plane;           // H x W, the n stride (held at the int range for one matrix)
};

uint64_t offset_of(const tri_view &v, const int32_t *index) {
    return (uint64_t)v.size * ((uint64_t)index[0] * (uint64_t)v.H * (uint64_t)v.W +
                               (uint64_t)index[1] * (uint64_t)v.W + (uint64_t)index[2]);
}

dim4 slice_shape(const tri_view &v, const int32_t *index, const swpl_loop_t *loop) {
    return {std::min(loop->slice[0], v.N - index[0]), std::min(loop->slice[1], v.H - index[1]),
            std::min(loop->slice[2], v.W - index[2]), 1};
}

dim4 global_stride(const tri_view &v) { return {v.plane, v.W, 1, 1}; }

void tri_load(void *ctx, const local_addr_t *addrs, const int32_t *index,
              const swpl_loop_t *loop, void *) {
    const tri_view &v = *(const tri_view *)ctx;
    const dim4 shape = slice_shape(v, index, loop), gs = global_stride(v);
    tpu_gdma_cpy_S2L(addrs[0], v.input + offset_of(v, index), &shape, nullptr, &gs, v.dtype);
}

void tri_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                 void *param, int64_t) {
    const tri_view &v = *(const tri_view *)param;
    const dim4 shape = slice_shape(v, index, loop);
    // A narrower last column block lays its rows out with another stride,
    // and a 1- or 2-byte mask overwrites the matrix: both take a fresh one.
    if (v.size < 4 || shape.h != v.wslice) {
        const local_addr_t rows = kRebuild;
        const local_addr_t cols =
            rows +
            qk::align_up_u32(4u * (uint32_t)((shape.c + tpu_npu_num() - 1) / tpu_npu_num()), 64);
        gen_arith_matrix(addrs[2], rows, cols, shape.n, shape.c, shape.h);
    }
    triangularize_core(addrs[0], addrs[2], addrs[1], &shape, index[1], index[2], v.is_upper,
                       v.diagonal, v.dtype);
}

void tri_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
               const swpl_loop_t *loop, void *) {
    const tri_view &v = *(const tri_view *)ctx;
    const dim4 shape = slice_shape(v, index, loop), gs = global_stride(v);
    tpu_gdma_cpy_L2S(v.output + offset_of(v, index), addrs[1], &shape, &gs, nullptr, v.dtype);
}

}  // namespace

void nodechip_triangularize(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            const int *shape, int dims, int is_upper, int diagonal,
                            data_type_t dtype) {
    QK_ASSERT_AT(2 <= dims && dims <= 8, kFunc, kDimsLine, "2 <= dims && dims <= 8", "none.");
    for (int i = 0; i < dims; i++)
        QK_ASSERT_AT(shape[i] >= 0, kFunc, __LINE__, "shape[i] >= 0", "none.");
    int64_t N_ = 1;
    for (int i = 0; i < dims - 2; i++) {
        N_ *= shape[i];
        QK_ASSERT_AT(N_ <= (2147483647), kFunc, kNLine, "N_ * shape[i] <= (2147483647)",
                     "none.");
    }
    const int N = (int)N_, H = shape[dims - 2], W = shape[dims - 1];
    // 16-bit command fields: kept whatever the switch.
    if (dims > 2) qk::gl::check_always(N <= (65535), QK_SRC_PATH, kFunc, kNMaxLine, "N <= (65535)");
    qk::gl::check_always(H <= (65535), QK_SRC_PATH, kFunc, kHMaxLine, "H <= (65535)");
    qk::gl::check_always(W <= (65535), QK_SRC_PATH, kFunc, kWMaxLine, "W <= (65535)");
    if (N == 0 || H == 0 || W == 0) return;
    // The n stride of the DMA shapes: an int field, stepped only with
    // several matrices (two 16-bit extents can pass the int range).
    const int64_t hw = (int64_t)H * W;
    if (N > 1)
        qk::gl::checked_extent(hw, QK_SRC_PATH, kFunc, __LINE__, "H * W <= (2147483647)");
    const int plane = (int)std::min<int64_t>(hw, qk::gl::kMaxExtent);

    const dim4 whole = {N, H, W, 1};
    const dim4 whole_stride = {plane, W, 1, 1};
    if ((is_upper && diagonal >= W) || (!is_upper && diagonal <= -H)) {
        tpu_gdma_set_C_system(output_global_addr, scalar_t{}, &whole, &whole_stride, dtype);
        return;
    }
    if ((is_upper && diagonal < -H) || (!is_upper && diagonal > W)) {
        tpu_gdma_cpy_S2S(output_global_addr, input_global_addr, &whole, &whole_stride,
                         &whole_stride, dtype);
        return;
    }

    const int npu = tpu_npu_num();
    int hslice = H <= npu * kBudget ? H : npu * kBudget;
    int wslice = std::min(W, kBudget);
    int k = kBudget / (align_up(wslice, tpu_eu_num(DT_INT32)) * ((hslice + npu - 1) / npu));
    if (k == 0) {
        const int g = kBudget / align_up(wslice, 16);
        if (npu * g < hslice) hslice = npu * g;
        if (hslice == 0) {
            hslice = std::min(H, npu);
            wslice = std::min(wslice, kBudget / 16 * 16);
            QK_ASSERT_AT(wslice > 0, kFunc, kWsliceLine, "wslice > 0", "none.");
        }
        k = 1;
    }
    const int nslice = (N - 1) / ((N - 1) / k + 1) + 1;
    wslice = (W - 1) / ((W - 1) / wslice + 1) + 1;

    tri_view v = {input_global_addr, output_global_addr, N, H, W, is_upper, diagonal,
                  dtype, tpu_data_type_size(dtype), hslice, wslice, plane};
    gen_arith_matrix(kMatrix, kInput, kOutput, nslice, hslice, wslice);

    local_addr_t addrs[3] = {kInput, kOutput, kMatrix};
    int32_t offsets[3] = {kPingPong, kPingPong, 0};
    const swpl_buffers_t buffers = {addrs, offsets, 3};
    swpl_loop_t loop = {};
    loop.rank = 3;
    loop.slice[0] = nslice;
    loop.slice[1] = hslice;
    loop.slice[2] = wslice;
    loop.shape[0] = N;
    loop.shape[1] = H;
    loop.shape[2] = W;
    software_pipeline_3stage(tri_load, tri_compute, tri_store, &v, &buffers, &loop, &v, 0);
}

void api_triangularize_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const triangularize_common_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, "api_triangularize_global", __LINE__);
    triangularize_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_triangularize(in.addr, output_spec[0].addr, in.shape, in.dims, p.is_upper,
                           p.diagonal, in.dtype);
}

int32_t qk_api_triangularize(const void *payload, uint32_t size) {
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_triangularize_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_triangularize",
                              QK_API_TRIANGULARIZE_SIZE_LINE, "qk_api_triangularize",
                              "size == sizeof(qk_api_triangularize_t)");
    // At most the record's eight entries; dims outside 2 to 8 is the layer's
    // own refusal.
    int shape[8] = {};
    memcpy(shape, api.shape, sizeof(int) * (size_t)std::clamp<int32_t>(api.dims, 0, 8));
    tpu_initialize();
    nodechip_triangularize(api.input_global_addr, api.output_global_addr, shape, api.dims,
                           api.is_upper, api.diagonal,
                           tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
