// Feature matching: every query against the whole database, chunk by chunk,
// with the query copied to every lane and one database entry per lane slot.
// Float descriptors score by inner product times the entry's factor times
// the query's reciprocal length and keep the best entry; 8-bit descriptors
// score by the shifted sum of 8-bit products and keep the k best, whose
// scores end as 16-bit integers.
#include <algorithm>

#include "base_def.h"
#include "qk_device_cv_util.h"
#include "qk_device_cv_vector_search.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_sfu.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_cv_feature_match";

using namespace qk::cv;

namespace {

constexpr int64_t kMaxMoveEntries = 65535;

int64_t bank_size() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Entries per chunk; a descriptor longer than three quarters of a bank
// would leave none, and the walk would never advance.
int64_t chunk_of(int d, int ny, const char *func) {
    const int64_t bank = bank_size();
    refuse_unless(d > 0 && d <= 3 * bank / 4, QK_SRC_PATH, __LINE__, func,
                  "d > 0 && d <= 3 * bank_size / 4");
    return std::min<int64_t>(3 * bank / (4 * d), std::max(ny, 1));
}

// The d elements of query q copied into all 64 lanes at offset 0.
void broadcast_query(global_addr_t query, int q, int d, data_type_t dtype) {
    const dim4 shape = {1, kLanes, 1, d};
    const dim4 src_stride = {1, 1, d, 1};
    tpu_gdma_channel_bcast_S2L(0, query + (uint64_t)q * d * tpu_data_type_size(dtype), &shape,
                               nullptr, &src_stride, dtype);
}

// The sum of each row of a (1, c, 1, d) tensor into one value.
void row_sums(local_addr_t dst, local_addr_t src, int c, int d) {
    scalar_t one = {};
    one.f32 = 1.0f;
    const scalar_t scale = tpu_cast(one, DT_FP32, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    const dim4 shape = {1, c, 1, d};
    const dim2 window = {1, d}, unit = {1, 1};
    const padding_t pad = {};
    tpu_bdc_fp_avg_pool2d(dst, src, &shape, &window, &pad, &unit, &unit, DT_FP32, scale);
}

// Whether [addr, addr + bytes) lies inside the node's global memory.
bool inside_global(global_addr_t addr, uint64_t bytes) {
    const uint64_t size = qk::global_mem_size();
    if (addr < GLOBAL_MEM_START_ADDR) return false;
    const uint64_t off = addr - GLOBAL_MEM_START_ADDR;
    return off <= size && bytes <= size - off;
}

// The 8-bit matcher's query and score moves in the order it issues them,
// each checked as the DMA model checks it when it runs, so that a score row
// past the end of global memory is refused at once with the message of its
// first store past the end, instead of after every chunk and row before it
// has run. The walk stops (leaving the rest to the commands) wherever a
// command it does not check could be refused first: a database read that
// would leave global memory, or a sort of a finished query row that would
// not pass. Only where commands run against the memories: recorded with the
// model off, they move nothing and nothing is refused.
void check_fix8b_moves(global_addr_t query_addr, global_addr_t db_addr, global_addr_t best_addr,
                       global_addr_t label_addr, global_addr_t score_addr, int query_vecs_num,
                       int d, int ny, int k, int64_t chunk) {
    if (!qk::commands_execute() || query_vecs_num <= 0 || ny <= 0) return;
    // Every database read lies inside [db, db + d * ny).
    if (!inside_global(db_addr, (uint64_t)d * (uint64_t)ny)) return;
    // The sort of row q reads the row just stored and writes k values and
    // k positions of 4 bytes each.
    const bool sorts_can_pass = k > 0 && k <= ny && best_addr % 4 == 0 && label_addr % 4 == 0;
    auto sort_passes = [&](int q) {
        const uint64_t out = (uint64_t)q * (uint64_t)k * 4, bytes = (uint64_t)k * 4;
        return sorts_can_pass && inside_global(best_addr + out, bytes) &&
               inside_global(label_addr + out, bytes);
    };
    for (int q = 0; q < query_vecs_num; q++) {
        if (q > 0 && !sort_passes(q - 1)) return;
        const uint64_t row = (uint64_t)q * (uint64_t)ny;
        for (int64_t e = 0; e < ny; e += chunk) {
            const int64_t s = std::min<int64_t>(chunk, ny - e);
            qk::gdma_check_move(query_addr + (uint64_t)q * (uint64_t)d, (uint64_t)d, 1, false);
            qk::gdma_check_move(score_addr + (row + (uint64_t)e) * 4, (uint64_t)s * 4, 4, true);
        }
    }
}

// With the model off nothing refuses a move, so the walk above is left out
// and nothing would end the row loops of a vast record: there the queries,
// the database and the scores are checked whole with the DMA model's range
// check before the first command, then the arguments of the first row's
// sort, which the record alone decides and every later row's sort shares.
void check_fix8b_recorded(global_addr_t query_addr, global_addr_t db_addr, global_addr_t best_addr,
                          global_addr_t label_addr, global_addr_t score_addr, int query_vecs_num,
                          int d, int ny, int k) {
    if (qk::commands_execute() || query_vecs_num <= 0 || ny <= 0) return;
    qk::gdma_check_operand(qk::gdma_command_addr(query_addr),
                           (uint64_t)query_vecs_num * (uint64_t)d, false);
    qk::gdma_check_operand(qk::gdma_command_addr(db_addr), (uint64_t)d * (uint64_t)ny, false);
    qk::gdma_check_operand(qk::gdma_command_addr(score_addr),
                           (uint64_t)query_vecs_num * (uint64_t)ny * 4, true);
    qk::hau_check_sort_natural_index(best_addr, label_addr, score_addr, ny, k, 1, DT_FP32);
}

// The float matcher's operands, each moved whole over the loops below
// (the database transposed entry by entry, then per query row every chunk
// of it, its factors and its scores), are checked before the first command
// with the DMA model's range check, in the order the first query's moves
// reach them; then the arguments of the first row's sort, which the record
// alone decides and which every later row's sort shares. A record that
// would be refused only after every chunk of the first row (with the model
// off, nothing else ends the loops) is refused at once, with the model
// running the commands or only recording them, and with the same message.
void check_float_operands(global_addr_t query_addr, global_addr_t db_addr,
                          global_addr_t db_scale_addr, global_addr_t db_trans_addr,
                          global_addr_t score_addr, global_addr_t best_score_addr,
                          global_addr_t label_addr, int query_vecs_num, int d, int ny) {
    if (query_vecs_num <= 0 || ny <= 0) return;
    const uint64_t table = (uint64_t)ny * (uint64_t)d * 4;
    qk::gdma_check_operand(qk::gdma_command_addr(db_addr), table, false);
    qk::gdma_check_operand(qk::gdma_command_addr(db_trans_addr), table, true);
    qk::gdma_check_operand(qk::gdma_command_addr(query_addr),
                           (uint64_t)query_vecs_num * (uint64_t)d * 4, false);
    qk::gdma_check_operand(qk::gdma_command_addr(db_scale_addr), (uint64_t)ny * 4, false);
    qk::gdma_check_operand(qk::gdma_command_addr(score_addr),
                           (uint64_t)query_vecs_num * (uint64_t)ny * 4, true);
    qk::hau_check_sort_natural_index(best_score_addr, label_addr, score_addr, ny, 1, 1, DT_FP32);
}

}  // namespace

void cv_feature_match(global_addr_t query_addr, global_addr_t db_addr, global_addr_t db_scale_addr,
                      global_addr_t db_trans_addr, global_addr_t score_addr,
                      global_addr_t best_score_addr, global_addr_t label_addr, int query_vecs_num,
                      int d, int ny) {
    const int64_t chunk = chunk_of(d, ny, "cv_feature_match");
    check_float_operands(query_addr, db_addr, db_scale_addr, db_trans_addr, score_addr,
                         best_score_addr, label_addr, query_vecs_num, d, ny);
    const int64_t bank = bank_size();
    const local_addr_t q_buf = 0, db_buf = (local_addr_t)(3 * bank),
                       f_buf = (local_addr_t)(6 * bank), p_buf = (local_addr_t)(9 * bank),
                       s_buf = (local_addr_t)(12 * bank);
    const local_addr_t len_buf = db_buf;
    // A transposing move carries at most 65535 entries.
    for (int64_t e = 0; e < ny; e += kMaxMoveEntries) {
        const int n = (int)std::min<int64_t>(kMaxMoveEntries, ny - e);
        const dim4 part = {1, n, 1, d};
        const dim4 dst_stride = {0, d, d, 1}, src_stride = {0, ny, ny, 1};
        tpu_gdma_cpy_cw_trans_S2S(db_trans_addr + (uint64_t)(e * d * 4), db_addr + (uint64_t)e * 4,
                                  &part, &dst_stride, &src_stride, DT_FP32);
    }
    const dim4 lane_copy = {0, 0, 0, 1};
    const dim4 lanes = {1, kLanes, 1, d}, lane_one = {1, kLanes, 1, 1};
    for (int q = 0; q < query_vecs_num; q++) {
        const uint64_t row = (uint64_t)q * (uint64_t)ny;
        for (int64_t e = 0; e < ny; e += chunk) {
            const int s = (int)std::min<int64_t>(chunk, ny - e);
            const dim4 shape = {1, s, 1, d}, one_each = {1, s, 1, 1};
            broadcast_query(query_addr, q, d, DT_FP32);
            tpu_gdma_cpy_S2L(db_buf, db_trans_addr + (uint64_t)(e * d * 4), &shape, nullptr,
                             nullptr, DT_FP32);
            tpu_gdma_cpy_S2L(f_buf, db_scale_addr + (uint64_t)e * 4, &one_each, nullptr, nullptr,
                             DT_FP32);
            tpu_poll();
            tpu_bdc_fp_mul(p_buf, db_buf, q_buf, &shape, nullptr, nullptr, &lane_copy, DT_FP32);
            row_sums(p_buf, p_buf, s, d);
            tpu_bdc_fp_mul(len_buf, q_buf, q_buf, &lanes, nullptr, nullptr, nullptr, DT_FP32);
            row_sums(len_buf, len_buf, kLanes, d);
            tpu_bdc_fp32_rsqrt(len_buf, len_buf, &lane_one);
            tpu_bdc_fp_mul(s_buf, f_buf, p_buf, &one_each, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_mul(s_buf, s_buf, len_buf, &one_each, nullptr, nullptr, &lane_copy,
                           DT_FP32);
            tpu_poll();
            tpu_gdma_cpy_L2S(score_addr + (row + (uint64_t)e) * 4, s_buf, &one_each, nullptr,
                             nullptr, DT_FP32);
            tpu_poll();
        }
        tpu_hau_sort_natural_index(best_score_addr + (uint64_t)q * 4, label_addr + (uint64_t)q * 4,
                                   score_addr + row * 4, ny, 1, 1, DT_FP32);
        tpu_hau_poll();
    }
}

void cv_feature_match_fix8b(global_addr_t query_addr, global_addr_t db_addr,
                            global_addr_t best_score_addr, global_addr_t label_addr,
                            global_addr_t score_addr, int query_vecs_num, int d, int ny, int k,
                            int rshift_num) {
    const int64_t chunk = chunk_of(d, ny, "cv_feature_match_fix8b");
    const int64_t bank = bank_size();
    const local_addr_t db_buf = (local_addr_t)(3 * bank), p_buf = (local_addr_t)(9 * bank),
                       s_buf = (local_addr_t)(12 * bank);
    const dim4 lane_copy = {0, 0, 0, 1};
    const dim2 window = {1, d}, unit = {1, 1};
    const padding_t pad = {};
    scalar_t one = {};
    one.u32 = 1;
    // The final pass needs one query row of results to fit three banks.
    refuse_unless(query_vecs_num <= 0 || k <= 3 * bank / 4, QK_SRC_PATH, __LINE__,
                  "cv_feature_match_fix8b", "k <= 3 * bank_size / 4");
    check_fix8b_moves(query_addr, db_addr, best_score_addr, label_addr, score_addr, query_vecs_num,
                      d, ny, k, chunk);
    check_fix8b_recorded(query_addr, db_addr, best_score_addr, label_addr, score_addr,
                         query_vecs_num, d, ny, k);
    for (int q = 0; q < query_vecs_num; q++) {
        const uint64_t row = (uint64_t)q * (uint64_t)ny;
        for (int64_t e = 0; e < ny; e += chunk) {
            const int s = (int)std::min<int64_t>(chunk, ny - e);
            const dim4 shape = {1, s, 1, d}, one_each = {1, s, 1, 1};
            broadcast_query(query_addr, q, d, DT_INT8);
            const dim4 src_stride = {0, ny, 0, 1};
            tpu_gdma_cpy_cw_trans_S2L(db_buf, db_addr + (uint64_t)e, &shape, nullptr, &src_stride,
                                      DT_INT8);
            tpu_poll();
            // Each product keeps its low 8 bits.
            tpu_bdc_int_mul(p_buf, db_buf, 0, &shape, nullptr, nullptr, &lane_copy, DT_INT8,
                            DT_INT8, DT_INT8, 0, RM_HALF_AWAY_FROM_ZERO, false);
            tpu_bdc_int8_avg_pool2d(s_buf, p_buf, &shape, &window, &pad, &unit, &unit, DT_INT16,
                                    DT_INT8, one, 0);
            // The negated count's low byte, for any record count (the least
            // int has no int negation).
            tpu_bdc_arithmetic_shift_C(p_buf, s_buf, (signed char)(0u - (uint32_t)rshift_num),
                                       &one_each, nullptr, nullptr, DT_INT16, DT_INT16,
                                       RM_HALF_AWAY_FROM_ZERO);
            tpu_bdc_cast(s_buf, p_buf, &one_each, nullptr, nullptr, DT_FP32, DT_INT16,
                         RM_HALF_AWAY_FROM_ZERO);
            tpu_poll();
            tpu_gdma_cpy_L2S(score_addr + (row + (uint64_t)e) * 4, s_buf, &one_each, nullptr,
                             nullptr, DT_FP32);
        }
        tpu_poll();
        const uint64_t out = (uint64_t)q * (uint64_t)k * 4;
        tpu_hau_sort_natural_index(best_score_addr + out, label_addr + out, score_addr + row * 4,
                                   ny, k, 1, DT_FP32);
        tpu_hau_poll();
    }
    if (query_vecs_num <= 0 || k <= 0) return;

    // The scores to 16-bit integers, in groups of query rows that fit three
    // banks; a group's results land below the floats still to be read.
    const int64_t row_bytes = align_up(k, 16) * 4;
    const int64_t group = std::min<int64_t>(3 * bank / row_bytes * kLanes, query_vecs_num);
    const local_addr_t hi_buf = (local_addr_t)(3 * bank);
    scalar_t hi = {}, lo = {};
    hi.f32 = 32767.0f;
    lo.f32 = -32768.0f;
    tpu_poll();
    for (int64_t r0 = 0; r0 < query_vecs_num; r0 += group) {
        const int rows = (int)std::min<int64_t>(group, query_vecs_num - r0);
        const dim4 shape = {1, rows, 1, k};
        tpu_gdma_cpy_S2L(0, best_score_addr + (uint64_t)(r0 * k * 4), &shape, nullptr, nullptr,
                         DT_FP32);
        tpu_bdc_min_C(hi_buf, 0, hi, &shape, nullptr, nullptr, DT_FP32);
        tpu_bdc_max_C(0, hi_buf, lo, &shape, nullptr, nullptr, DT_FP32);
        tpu_bdc_cast(hi_buf, 0, &shape, nullptr, nullptr, DT_INT16, DT_FP32,
                     RM_HALF_AWAY_FROM_ZERO);
        tpu_gdma_cpy_L2S(best_score_addr + (uint64_t)(r0 * k * 2), hi_buf, &shape, nullptr,
                         nullptr, DT_INT16);
        tpu_poll();
    }
}

void cv_feature_match_t9k(const void *param) {
    using T = cv_feature_match_param_t;
    tpu_initialize();
    cv_feature_match(CV_FIELD(param, T, query_addr), CV_FIELD(param, T, db_addr),
                     CV_FIELD(param, T, db_scale_addr), CV_FIELD(param, T, db_trans_addr),
                     CV_FIELD(param, T, score_addr), CV_FIELD(param, T, best_score_addr),
                     CV_FIELD(param, T, label_addr), (int)CV_FIELD(param, T, query_vecs_num),
                     (int)CV_FIELD(param, T, d), (int)CV_FIELD(param, T, ny));
    tpu_poll();
}

void cv_feature_match_fix8b_t9k(const void *param) {
    using T = cv_feature_match_fix8b_param_t;
    tpu_initialize();
    cv_feature_match_fix8b(CV_FIELD(param, T, query_addr), CV_FIELD(param, T, db_addr),
                           CV_FIELD(param, T, best_score_addr), CV_FIELD(param, T, label_addr),
                           CV_FIELD(param, T, score_addr), (int)CV_FIELD(param, T, query_vecs_num),
                           (int)CV_FIELD(param, T, d), (int)CV_FIELD(param, T, ny),
                           (int)CV_FIELD(param, T, k), (int)CV_FIELD(param, T, rshift_num));
    tpu_poll();
}
