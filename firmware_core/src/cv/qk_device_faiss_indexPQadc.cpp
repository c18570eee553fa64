// Asymmetric product-quantisation search: per batch of queries, each
// query's distance table (its sub-vectors against every centroid of their
// sub-quantiser) is built in lane 0 and copied to every lane, the database
// codes are looked up and summed, and each query's row is sorted at the end.
#include <algorithm>

#include "qk_device_cv_util.h"
#include "qk_device_faiss_pq.h"
#include "qk_device_faiss_pq_scan.h"
#include "qk_device_faiss_pq_search.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_faiss_indexPQadc";

using namespace qk::cv;

namespace {

// The tables of b queries at query: row j of query i's table holds the inner
// products or squared distances of sub-vector j with the ksub centroids of
// sub-quantiser j.
void compute_distance_table(int m, int ksub, int dsub, int b, int is_inner_product,
                            global_addr_t centroids, global_addr_t query) {
    const int64_t T = pq_table_slot(m, ksub);
    const int64_t q_size = tpu_aligned_feature_size(1, dsub, DT_FP32);
    const int64_t cb_size = tpu_aligned_feature_size(ksub, dsub, DT_FP32);
    check(q_size + 2 * cb_size + b * T <= tpu_local_mem_size_per_npu(), QK_SRC_PATH, 75,
          "compute_distance_table", "local_mem_need <= tpu_local_mem_size_per_npu()");
    const local_addr_t Q = (local_addr_t)(b * T), CB = (local_addr_t)(Q + q_size),
                       W = (local_addr_t)(CB + cb_size);
    const dim4 cb_shape = {1, m, ksub, dsub};
    tpu_gdma_cpy_S2L(CB, centroids, &cb_shape, nullptr, nullptr, DT_FP32);
    const dim4 q_shape = {1, m, 1, dsub};
    const dim4 table = {m, 1, 1, ksub};
    for (int i = 0; i < b; i++) {
        tpu_gdma_cpy_S2L(Q, query + (uint64_t)i * m * dsub * 4, &q_shape, nullptr, nullptr,
                         DT_FP32);
        pq_subvector_distances(W, CB, Q, m, ksub, dsub, is_inner_product);
        tpu_gdma_cpy_nc_trans_L2L((local_addr_t)(i * T), W, &table, nullptr, nullptr, DT_FP32);
    }
    const dim4 all = {b, kLanes, m, ksub};
    tpu_bdc_npu_bcast(0, 0, &all, DT_FP32);
}

}  // namespace

void faiss_api_indexPQ_ADCsearch(const void *param) {
    using T = faiss_api_indexPQ_ADCsearch_param_t;
    const char *F = "faiss_api_indexPQ_ADCsearch";
    tpu_initialize();
    const int d = CV_FIELD(param, T, d), m = CV_FIELD(param, T, m),
              ksub = CV_FIELD(param, T, ksub), ny = CV_FIELD(param, T, ny),
              q = CV_FIELD(param, T, query_vecs_num), k = CV_FIELD(param, T, k),
              ip = CV_FIELD(param, T, is_inner_product);
    const global_addr_t centroids = CV_FIELD(param, T, centroids_addr),
                        query = CV_FIELD(param, T, query_addr),
                        codes = CV_FIELD(param, T, db_codes_addr),
                        distance = CV_FIELD(param, T, distance_addr),
                        label = CV_FIELD(param, T, label_addr);
    pq_refuse_layout(m, ksub, QK_SRC_PATH, F);
    check(!(d % m), QK_SRC_PATH, 629, F, "!(d % m)");
    check(ny >= k, QK_SRC_PATH, 630, F, "ny >= k");
    check(ny >= ksub, QK_SRC_PATH, 631, F, "ny >= ksub");
    const int dsub = d / m;
    const int64_t L = tpu_local_mem_size_per_npu();
    const int64_t b_max =
        std::min<int64_t>((256 - 2 * (int64_t)dsub) / m, (L - 640 * m) / ((m + 5) * 1024));
    // The batch count divides by b_max.
    refuse_unless(b_max >= 1, QK_SRC_PATH, __LINE__, F, "b_max >= 1");
    const pq_scan_site site = {QK_SRC_PATH, 260, 353};
    pq_search_batches(q, pq_fit_batch(m, ksub, (int)b_max), ny, k, ip, distance, label, [&](int first, int b) {
        compute_distance_table(m, ksub, dsub, b, ip, centroids,
                               query + (uint64_t)first * m * dsub * 4);
        batch_database_search(m, ksub, ny, b, codes, distance + (uint64_t)first * ny * 4, site);
    });
}
