// Symmetric product-quantisation search: per batch of coded queries, each
// query's distance table is gathered from the centroid-to-centroid table by
// its own codes into lane 0 and copied to every lane; the database scan and
// the sorts are those of the asymmetric search.
#include "qk_device_cv_util.h"
#include "qk_device_faiss_pq.h"
#include "qk_device_faiss_pq_scan.h"
#include "qk_device_faiss_pq_search.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_faiss_indexPQsdc";

using namespace qk::cv;

namespace {

// Query i's table: row j is row j x ksub + code j of the symmetric table.
// The codes become row numbers in a sub-quantiser-major copy, where each
// sub-quantiser's offset is one aligned addition, and come back query-major
// for one gather of all b x m rows: with ksub a multiple of 16, query i's
// rows land at its slot i x T.
void gather_symmetric_distance_table(int m, int ksub, int b, global_addr_t sdc_table,
                                     global_addr_t query_codes) {
    const int64_t T = pq_table_slot(m, ksub);
    const local_addr_t I = (local_addr_t)(b * T);
    const local_addr_t raw = (local_addr_t)(I + tpu_aligned_feature_size(b, m, DT_UINT32));
    const local_addr_t by_j = (local_addr_t)(raw + align_up((int64_t)b * m, 64));
    const int pitch = (int)align_up(b, 16);
    const dim4 codes = {1, 1, b * m, 1};
    tpu_gdma_cpy_S2L(raw, query_codes, &codes, nullptr, nullptr, DT_UINT8);
    const dim4 j_major = {1, 1, m, b};
    const dim4 j_stride = {0, 0, pitch, 1}, raw_stride = {0, 0, 1, m};
    tpu_bdc_cast(by_j, raw, &j_major, &j_stride, &raw_stride, DT_UINT32, DT_UINT8, RM_DOWN);
    const dim4 row = {1, 1, 1, b};
    for (int j = 1; j < m; j++) {
        scalar_t add = {};
        add.u32 = (uint32_t)(j * ksub);
        const local_addr_t at = by_j + (local_addr_t)(j * pitch * 4);
        tpu_bdc_int_add_C(at, at, add, &row, nullptr, nullptr, DT_UINT32, DT_UINT32, DT_UINT32,
                          0, RM_HALF_TO_EVEN, false);
    }
    const dim4 q_major = {1, 1, b, m};
    const dim4 back_stride = {0, 0, 1, pitch};
    tpu_bdc_cpy(I, by_j, &q_major, nullptr, &back_stride, DT_UINT32);
    const dim4 rows = {1, 1, b * m, ksub};
    tpu_gdma_h_gather_S2L(0, sdc_table, I, true, scalar_t{}, &rows, m * ksub, nullptr, nullptr,
                          nullptr, DT_FP32);
    const dim4 all = {b, kLanes, m, ksub};
    tpu_bdc_npu_bcast(0, 0, &all, DT_FP32);
}

}  // namespace

void faiss_api_indexPQ_SDCsearch(const void *param) {
    using T = faiss_api_indexPQ_SDCsearch_param_t;
    const char *F = "faiss_api_indexPQ_SDCsearch";
    tpu_initialize();
    const int m = CV_FIELD(param, T, m), ksub = CV_FIELD(param, T, ksub),
              ny = CV_FIELD(param, T, ny), q = CV_FIELD(param, T, query_vecs_num),
              k = CV_FIELD(param, T, k), ip = CV_FIELD(param, T, is_inner_product);
    const global_addr_t table = CV_FIELD(param, T, sdc_table_addr),
                        query_codes = CV_FIELD(param, T, query_codes_addr),
                        codes = CV_FIELD(param, T, db_codes_addr),
                        distance = CV_FIELD(param, T, distance_addr),
                        label = CV_FIELD(param, T, label_addr);
    pq_refuse_layout(m, ksub, QK_SRC_PATH, F);
    check(ny >= k, QK_SRC_PATH, 552, F, "ny >= k");
    check(ny >= ksub, QK_SRC_PATH, 553, F, "ny >= ksub");
    const int64_t L = tpu_local_mem_size_per_npu();
    const int64_t b_max = (L - 640 * m) / (m * 1024 + 5120);
    refuse_unless(b_max >= 1, QK_SRC_PATH, __LINE__, F, "b_max >= 1");
    const pq_scan_site site = {QK_SRC_PATH, 198, 291};
    pq_search_batches(q, pq_fit_batch(m, ksub, (int)b_max), ny, k, ip, distance, label, [&](int first, int b) {
        gather_symmetric_distance_table(m, ksub, b, table, query_codes + (uint64_t)first * m);
        batch_database_search(m, ksub, ny, b, codes, distance + (uint64_t)first * ny * 4, site);
    });
}
