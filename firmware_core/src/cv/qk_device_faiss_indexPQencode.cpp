// Product-quantisation encoding: every vector's sub-vector distances to the
// centroids of their sub-quantisers go to the scratch rows, one K = 1 sort
// per row picks the winning centroid's index over vectors_addr, and the
// 32-bit indices become one-byte codes in lane 0, in pieces of whole rows.
#include <algorithm>

#include "global_layer_util.h"
#include "qk_device_cv_util.h"
#include "qk_device_faiss_pq.h"
#include "qk_device_faiss_pq_search.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_faiss_indexPQencode";

using namespace qk::cv;

namespace {

constexpr int64_t kMaxDmaRows = 65535;

// Lane 0 bytes of a conversion piece of n indices: the codes, then the
// 32-bit indices.
int64_t piece_bytes(int64_t n) { return align_up(n, 64) + 4 * align_up(n, 16); }

void convert_indices(global_addr_t indices, global_addr_t codes, int vecs_num, int m) {
    const int64_t L = tpu_local_mem_size_per_npu();
    int64_t rows = std::min<int64_t>(vecs_num, kMaxDmaRows);
    while (rows > 1 && piece_bytes(rows * m) > L) rows--;
    for (int64_t r0 = 0; r0 < vecs_num; r0 += rows) {
        const int n = (int)std::min<int64_t>(rows, vecs_num - r0);
        const dim4 shape = {1, 1, n, m};
        const local_addr_t wide = (local_addr_t)align_up((int64_t)n * m, 64);
        tpu_gdma_cpy_S2L(wide, indices + (uint64_t)(r0 * m * 4), &shape, nullptr, nullptr,
                         DT_INT32);
        tpu_bdc_cast(0, wide, &shape, nullptr, nullptr, DT_UINT8, DT_INT32, RM_HALF_TO_EVEN);
        tpu_gdma_cpy_L2S(codes + (uint64_t)(r0 * m), 0, &shape, nullptr, nullptr, DT_UINT8);
    }
}

}  // namespace

void faiss_api_indexPQ_encode(const void *param) {
    using T = faiss_api_indexPQ_encode_param_t;
    const char *F = "faiss_api_indexPQ_encode";
    tpu_initialize();
    const int n = CV_FIELD(param, T, vecs_num), d = CV_FIELD(param, T, d),
              m = CV_FIELD(param, T, m), ksub = CV_FIELD(param, T, ksub),
              ip = CV_FIELD(param, T, is_inner_product);
    const global_addr_t vectors = CV_FIELD(param, T, vectors_addr),
                        centroids = CV_FIELD(param, T, centroids_addr),
                        distance = CV_FIELD(param, T, distance_addr),
                        codes = CV_FIELD(param, T, codes_addr);
    // One sub-quantiser per lane, one-byte codes; m of 0 divides by zero.
    refuse_unless(m >= 1 && m <= 64, QK_SRC_PATH, __LINE__, F, "m >= 1 && m <= 64");
    refuse_unless(ksub >= 1 && ksub <= 256, QK_SRC_PATH, __LINE__, F,
                  "ksub >= 1 && ksub <= 256");
    check(d % m == 0, QK_SRC_PATH, 148, F, "d % m==0");
    const int dsub = d / m;
    const int64_t cb_size = tpu_aligned_feature_size(ksub, dsub, DT_FP32);
    const int64_t x_size = tpu_aligned_feature_size(1, dsub, DT_FP32);
    refuse_unless(dsub >= 1 && 2 * cb_size + x_size <= tpu_local_mem_size_per_npu(), QK_SRC_PATH,
                  __LINE__, F, "dsub >= 1 && local_mem_need <= tpu_local_mem_size_per_npu()");
    if (n <= 0) {
        tpu_poll();
        return;
    }
    // The loop over the vectors of a vast record would run (or, with the
    // model off, be recorded) for every vector before a move past the memory
    // ended it: the centroids, the vectors and the distance rows are checked
    // whole before the first command, in the order the first vector's moves
    // reach them, as the DMA engine checks a move (alignment, the memory it
    // lies in, its range); the codes before the first command that writes
    // them. Every count is positive here.
    using qk::gl::check_whole;
    const int64_t sub_vectors = qk::mul_sat(n, m);
    check_whole(centroids, qk::mul_sat(qk::mul_sat(m, ksub), dsub), 4, false);
    check_whole(vectors, qk::mul_sat(sub_vectors, dsub), 4, false);
    check_whole(distance, qk::mul_sat(sub_vectors, ksub), 4, true);
    const local_addr_t CB = 0, X = (local_addr_t)cb_size, W = (local_addr_t)(cb_size + x_size);
    const dim4 cb_shape = {1, m, ksub, dsub};
    tpu_gdma_cpy_S2L(CB, centroids, &cb_shape, nullptr, nullptr, DT_FP32);
    const dim4 x_shape = {1, m, 1, dsub};
    const dim4 rows = {1, m, ksub, 1};
    for (int i = 0; i < n; i++) {
        tpu_gdma_cpy_S2L(X, vectors + (uint64_t)i * m * dsub * 4, &x_shape, nullptr, nullptr,
                         DT_FP32);
        pq_subvector_distances(W, CB, X, m, ksub, dsub, ip);
        tpu_gdma_cpy_L2S(distance + (uint64_t)i * m * ksub * 4, W, &rows, nullptr, nullptr,
                         DT_FP32);
    }
    // The sort engine does not wait for the other engines.
    tpu_poll();
    const int64_t total = (int64_t)n * m;
    for (int64_t r = 0; r < total; r++) {
        const uint64_t row = distance + (uint64_t)(r * ksub * 4);
        tpu_hau_sort_natural_index(row, vectors + (uint64_t)(r * 4), row, ksub, 1, ip != 0,
                                   DT_FP32);
    }
    tpu_hau_poll();
    check_whole(codes, sub_vectors, 1, true);
    convert_indices(vectors, codes, n, m);
    tpu_poll();
}
