#include "qk_device_faiss_pq_search.h"

#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_pool.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace qk::cv {

void pq_refuse_layout(int m, int ksub, const char *path, const char *func) {
    // One sub-quantiser per lane; m of 0 would divide by zero.
    refuse_unless(m >= 1 && m <= 64, path, __LINE__, func, "m >= 1 && m <= 64");
    // One-byte codes, and table rows that agree with the table slot.
    refuse_unless(ksub >= 16 && ksub <= 256 && ksub % 16 == 0, path, __LINE__, func,
                  "ksub >= 16 && ksub <= 256 && ksub % 16 == 0");
}

void pq_search_batches(int query_vecs_num, int b_max, int ny, int k, int is_inner_product,
                       global_addr_t distance, global_addr_t label,
                       const std::function<void(int first, int b)> &stage) {
    for (int first = 0; first < query_vecs_num; first += b_max) {
        const int b = query_vecs_num - first < b_max ? query_vecs_num - first : b_max;
        stage(first, b);
    }
    // The sort engine does not wait for the other engines.
    tpu_poll();
    for (int i = 0; i < query_vecs_num; i++) {
        const uint64_t row = distance + (uint64_t)i * (uint64_t)ny * 4;
        tpu_hau_sort_natural_index(row, label + (uint64_t)i * (uint64_t)ny * 4, row, ny, k,
                                   is_inner_product != 0, DT_FP32);
    }
    tpu_hau_poll();
}

void pq_subvector_distances(local_addr_t W, local_addr_t CB, local_addr_t X, int m, int ksub,
                            int dsub, int is_inner_product) {
    const dim4 shape = {1, m, ksub, dsub};
    // The lane's sub-vector meets every centroid row.
    const dim4 x_read = {0, 0, 0, 1};
    if (is_inner_product) {
        tpu_bdc_fp_mul(W, CB, X, &shape, nullptr, nullptr, &x_read, DT_FP32);
    } else {
        tpu_bdc_fp_sub(W, CB, X, &shape, nullptr, nullptr, &x_read, DT_FP32);
        tpu_bdc_fp_mul(W, W, W, &shape, nullptr, nullptr, nullptr, DT_FP32);
    }
    scalar_t one = {};
    one.u32 = 0x3f800000u;
    const dim2 window = {1, dsub}, unit = {1, 1};
    const padding_t pad = {};
    tpu_bdc_fp_avg_pool2d(W, W, &shape, &window, &pad, &unit, &unit, DT_FP32, one);
}

}  // namespace qk::cv
