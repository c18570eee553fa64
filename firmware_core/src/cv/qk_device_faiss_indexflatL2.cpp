// Flat L2 search: the k smallest squared distances of every query over the
// whole database, ||x||^2 - 2 x.y + ||y||^2 from one product in 32-bit floats
// with the squared norms given, then one ascending sort per query.
#include "qk_device_cv_util.h"
#include "qk_device_faiss_flat.h"
#include "qk_device_faiss_flat_mm.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_faiss_indexflatL2";

using namespace qk::cv;

void calc_squared_L2distance(global_addr_t L_addr, global_addr_t R_addr, global_addr_t col_addr,
                             global_addr_t row_addr, global_addr_t Y_addr, int batch_num,
                             float alpha, int L_row_num, int L_col_num, int R_col_num,
                             int R_trans, int have_col, data_type_t L_dtype, data_type_t R_dtype,
                             data_type_t Y_dtype) {
    const char *F = "calc_squared_L2distance";
    // The distances are computed in 32-bit floats only.
    refuse_unless(L_dtype == DT_FP32, QK_SRC_PATH, __LINE__, F, "L_dtype == DT_FP32");
    check(R_dtype == DT_FP32 && Y_dtype == DT_FP32, QK_SRC_PATH, 212, F,
          "R_dtype == DT_FP32 && Y_dtype == DT_FP32");
    flat_mm_args a = {};
    a.L = L_addr, a.R = R_addr, a.col = col_addr, a.row = row_addr, a.Y = Y_addr;
    a.batch = batch_num, a.M = L_row_num, a.K = L_col_num, a.N = R_col_num;
    a.R_trans = R_trans;
    a.have_col = have_col;
    // With the check off the product still runs and stores 32-bit floats.
    a.L_dtype = a.R_dtype = a.Y_dtype = DT_FP32;
    a.distance = true;
    a.alpha = alpha;
    const flat_mm_site site = {QK_SRC_PATH, F, 271, 287, 288, 289};
    flat_matmul(a, site);
}

void faiss_api_indexflatL2(const void *param) {
    using T = faiss_api_indexflatL2_param_t;
    const global_addr_t dist = CV_FIELD(param, T, distance_addr),
                        label = CV_FIELD(param, T, label_addr),
                        all = CV_FIELD(param, T, all_distance_addr);
    const int q = CV_FIELD(param, T, query_vecs_num), ny = CV_FIELD(param, T, ny),
              k = CV_FIELD(param, T, k);
    const data_type_t in = (data_type_t)CV_FIELD(param, T, in_dtype),
                      out = (data_type_t)CV_FIELD(param, T, out_dtype);
    tpu_initialize();
    refuse_unless(in == DT_FP32, QK_SRC_PATH, __LINE__, "faiss_api_indexflatL2",
                  "in_dtype == DT_FP32");
    calc_squared_L2distance(CV_FIELD(param, T, query_addr), CV_FIELD(param, T, db_addr),
                            CV_FIELD(param, T, db_norm_addr), CV_FIELD(param, T, query_norm_addr),
                            all, 1, -2.0f, q, CV_FIELD(param, T, d), ny,
                            CV_FIELD(param, T, R_trans), 1, in, in, out);
    tpu_poll();
    for (int i = 0; i < q; i++) {
        const uint64_t row = (uint64_t)i * (uint64_t)k * 4;
        tpu_hau_sort_natural_index(dist + row, label + row, all + (uint64_t)i * ny * 4, ny, k, 0,
                                   out);
        tpu_hau_poll();
    }
    tpu_poll();
}
