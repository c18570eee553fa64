// Hamming distance of binary descriptors: per query and database chunk, the
// query copied to every lane, XOR with the chunk's entries, 32 rounds of
// extracting and counting the low bit, the word counts summed by average
// pooling in floats and stored as unsigned 32-bit distances.
#include <algorithm>

#include "qk_device_cv_util.h"
#include "qk_device_cv_vector_search.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_hm_distance";

using namespace qk::cv;

namespace {

// The queries, the database and the distances, each moved whole over the
// loops below, are checked before the first command with the DMA model's
// range check, in the order the first query's moves reach them. One that
// starts in global memory and runs past its end is refused at once, with
// the model running the commands or only recording them (nothing else would
// end the query loop then).
void check_operands(global_addr_t query_addr, global_addr_t db_addr, global_addr_t distance_addr,
                    int d, int query_vecs_num, int ny) {
    const uint64_t row = (uint64_t)d * 4;
    qk::gdma_check_operand(qk::gdma_command_addr(query_addr), (uint64_t)query_vecs_num * row,
                           false);
    qk::gdma_check_operand(qk::gdma_command_addr(db_addr), (uint64_t)ny * row, false);
    qk::gdma_check_operand(qk::gdma_command_addr(distance_addr),
                           (uint64_t)query_vecs_num * (uint64_t)ny * 4, true);
}

}  // namespace

void cv_calc_squared_hanming_distance(global_addr_t query_addr, global_addr_t db_addr,
                                      global_addr_t distance_addr, int d, int query_vecs_num,
                                      int ny) {
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    // A chunk of no entries would never advance.
    refuse_unless(d > 0 && d <= 5 * bank / 4, QK_SRC_PATH, __LINE__,
                  "cv_calc_squared_hanming_distance", "d > 0 && d <= 5 * bank_size / 4");
    if (query_vecs_num <= 0 || ny <= 0) return;
    check_operands(query_addr, db_addr, distance_addr, d, query_vecs_num, ny);
    const int64_t chunk = std::min<int64_t>(5 * bank / (4 * d), ny);
    const local_addr_t q_buf = 0, db_buf = (local_addr_t)(5 * bank),
                       x_buf = (local_addr_t)(10 * bank);
    const local_addr_t bit_buf = q_buf, cnt_buf = db_buf, sum_buf = x_buf;
    const dim4 bshape = {1, kLanes, 1, d};
    const dim4 bsrc_stride = {1, 1, d, 1};
    const dim4 q_stride = {0, 0, 0, 1};
    scalar_t zero = {}, one = {};
    one.u32 = 1;
    scalar_t fone = {};
    fone.f32 = 1.0f;
    const scalar_t scale = tpu_cast(fone, DT_FP32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    const dim2 window = {1, d}, unit = {1, 1};
    const padding_t pad = {};
    for (int q = 0; q < query_vecs_num; q++) {
        for (int64_t e = 0; e < ny; e += chunk) {
            const int s = (int)std::min<int64_t>(chunk, ny - e);
            const dim4 shape = {1, s, 1, d};
            tpu_gdma_channel_bcast_S2L(q_buf, query_addr + (uint64_t)q * d * 4, &bshape, nullptr,
                                       &bsrc_stride, DT_UINT32);
            tpu_gdma_cpy_S2L(db_buf, db_addr + (uint64_t)(e * d * 4), &shape, nullptr, nullptr,
                             DT_UINT32);
            tpu_bdc_xor(x_buf, q_buf, db_buf, &shape, nullptr, &q_stride, nullptr, DT_UINT32);
            tpu_bdc_set_C(cnt_buf, zero, &shape, nullptr, DT_UINT32);
            for (int r = 0; r < 32; r++) {
                tpu_bdc_and_C(bit_buf, x_buf, one, &shape, nullptr, nullptr, DT_UINT32);
                tpu_bdc_int_add(cnt_buf, cnt_buf, bit_buf, &shape, nullptr, nullptr, nullptr,
                                DT_UINT32, DT_UINT32, DT_UINT32, 0, RM_HALF_AWAY_FROM_ZERO,
                                false);
                tpu_bdc_arithmetic_shift_C(x_buf, x_buf, -1, &shape, nullptr, nullptr, DT_UINT32,
                                           DT_UINT32, RM_TOWARDS_ZERO);
            }
            tpu_bdc_cast(cnt_buf, cnt_buf, &shape, nullptr, nullptr, DT_FP32, DT_UINT32,
                         RM_HALF_AWAY_FROM_ZERO);
            tpu_bdc_fp_avg_pool2d(sum_buf, cnt_buf, &shape, &window, &pad, &unit, &unit, DT_FP32,
                                  scale);
            const dim4 one_each = {1, s, 1, 1};
            tpu_bdc_cast(sum_buf, sum_buf, &one_each, nullptr, nullptr, DT_UINT32, DT_FP32,
                         RM_HALF_AWAY_FROM_ZERO);
            tpu_gdma_cpy_L2S(distance_addr + (uint64_t)(((int64_t)q * ny + e) * 4), sum_buf,
                             &one_each, nullptr, nullptr, DT_UINT32);
        }
        tpu_poll();
    }
}

void cv_hanming_distance_t9k(const void *param) {
    using T = cv_hanming_distance_param_t;
    tpu_initialize();
    cv_calc_squared_hanming_distance(CV_FIELD(param, T, query_addr), CV_FIELD(param, T, db_addr),
                                     CV_FIELD(param, T, distance_addr), CV_FIELD(param, T, d),
                                     CV_FIELD(param, T, query_vecs_num), CV_FIELD(param, T, ny));
    tpu_poll();
}
