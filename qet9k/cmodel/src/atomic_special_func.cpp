// The special-function model (bd_func 9): power series with per-lane
// coefficient tables, the exponent part and the Newton reciprocal square
// root. The element work is the special-function unit's (sfu_core), run a
// channel row at a time.
#include "atomic_special_func.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdint.h>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "sfu_core.h"
#include "sfu_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_special_func";

namespace qk::model {

namespace {

struct sfu_param {
    int func, op;
    uint32_t N, C, H, W;
    uint32_t A_addr, R_addr, table_addr;
    int A_prec, R_prec;
    int iter, coeff_len;
    uint64_t lane_mask;
};

// Host array slots of a command (command_arrays, kept with the engine
// thread between commands).
enum { SLOT_TABLE, SLOT_A, SLOT_R };

// The element work of one h x w channel row: a series with the table row of
// lane c mod 64, the exponent part, or the reciprocal square root. Every
// routine reads element i before it writes element i and no other, so the
// row may be computed in place.
void sfu_row(const sfu_param &p, const void *a, void *r, uint64_t count, uint32_t c,
             const char *table) {
    if (p.op == SFU_TAYLOR || p.op == SFU_TAYLOR_4X) {
        const uint64_t row_bytes = (uint64_t)p.coeff_len * (uint64_t)view_bytesize(p.A_prec);
        sfu_series_row(p.A_prec, a, r, count, table + (uint64_t)(c % 64) * row_bytes,
                       p.coeff_len);
    } else if (p.op == SFU_NORM) {
        sfu_normal_row(p.A_prec, p.R_prec, a, r, count);
    } else {
        sfu_rsqrt_row((const uint32_t *)a, (uint32_t *)r, count, p.iter);
    }
}

// The command straight on local memory, channel row by channel row, when
// that writes exactly the bytes of the gather, compute and scatter road: both
// tensors contiguous and inside their lanes, the result the source itself or
// apart from it, the element sizes the road accepts. False, with nothing
// touched, for any other command.
bool sfu_direct(local_mem *mem, const sfu_param &p, const void *table) {
    const int a_size = view_bytesize(p.A_prec);
    if (a_size == 1 || view_bytesize(p.R_prec) != a_size || bdc_data_dump_enabled()) return false;
    if (p.op == SFU_RSQ && (a_size != 4 || p.A_prec == INT4 || p.A_prec == 7)) return false;
    if ((uint64_t)p.N * p.C * p.H * p.W == 0) return false;
    direct_view a, r;
    if (!direct_view_of(p.N, p.C, p.H, p.W, p.A_addr, STRIDE_MODE_ALIGNED, nullptr, p.A_prec, &a) ||
        !direct_view_of(p.N, p.C, p.H, p.W, p.R_addr, STRIDE_MODE_ALIGNED, nullptr, p.R_prec, &r) ||
        !direct_blocks_apart(r) || !(direct_same_view(a, r) || direct_apart(a, r)))
        return false;
    if (p.op == SFU_NORM)
        sfu_check_normal(p.A_prec, p.R_prec);
    else if (p.op != SFU_RSQ)
        sfu_check_tailor(p.A_prec, p.coeff_len, table);
    const uint64_t hw = (uint64_t)p.H * p.W;
    for (uint32_t n = 0; n < p.N; n++)
        for (uint32_t c = 0; c < p.C; c++) {
            const uint32_t lane = (r.start_lane + c) & (NPU_NUM - 1);
            if (!((p.lane_mask >> lane) & 1)) continue;
            sfu_row(p, direct_block(mem, a, n, c), direct_block(mem, r, n, c), hw, c,
                    (const char *)table);
        }
    return true;
}

}  // namespace

}  // namespace qk::model

void atomic_special_func(int node_idx, const uint32_t *cmd) {
    using namespace qk::model;
    const char *fn = "atomic_special_func";
    sfu_param p{};
    auto f = [&](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    p.func = (int)f(BD_FUNC_F);
    p.op = (int)f(BD_EU_TYPE);
    p.N = f(SFU_N);
    p.C = f(SFU_C);
    p.H = f(SFU_H);
    p.W = f(SFU_W);
    p.A_addr = f(SFU_A_ADDR);
    p.R_addr = f(SFU_R_ADDR);
    p.A_prec = (int)f(SFU_A_PREC);
    p.R_prec = (int)f(SFU_R_PREC);
    p.lane_mask = get_lane_mask(cmd);
    QK_ASSERT_AT(p.func == BD_SFU, fn, 40, "tesk_type == SFU", "none.");

    const bool series = p.op == SFU_TAYLOR || p.op == SFU_TAYLOR_4X;
    if (p.op == SFU_RSQ) {
        p.iter = (int)f(SFU_ITER) + 1;
        QK_ASSERT_AT(p.iter <= 4, fn, 49, "1 <= iter_num && iter_num <= 4", "none.");
    } else if (p.op == SFU_NORM) {
    } else if (series) {
        p.coeff_len = (int)f(SFU_TABLE_LEN);
        p.table_addr = f(SFU_TABLE_ADDR);
        QK_ASSERT_AT((p.table_addr & 0x3f) == 0, fn, 56, "(taylor_table_addr & 0x3f) == 0",
                     " Taylor coeff table addr must be aligned in 64 bytes \n");
        QK_ASSERT_AT(p.coeff_len >= 2, fn, 57, "taylor_coeff_len >= 2",
                     " Taylor coeff length must be equal or greater 2 \n");
    } else {
        QK_ASSERT_AT(false, fn, 43,
                     "(sfu_op == SFU_RSQ) || (sfu_op == SFU_NORM) || (sfu_op == SFU_TAYLOR)|| "
                     "(sfu_op == SFU_TAYLOR_4X)",
                     "none.");
    }

    local_mem *mem = get_local_mem(node_idx);
    tensor_info info;
    const uint32_t rows = series ? std::min<uint32_t>(p.C, 64) : 0;
    command_arrays arrays(QK_SRC_PATH, "atomic_special_func");
    void *table =
        arrays.get(SLOT_TABLE, (uint64_t)rows * (uint64_t)p.coeff_len, view_bytesize(p.A_prec));
    if (series) {
        const int32_t tstride[4] = {0, 0, p.coeff_len, 1};
        tensor_info_generate(1, rows, 1, (uint32_t)p.coeff_len, p.table_addr,
                             STRIDE_MODE_EXPLICIT, tstride, p.A_prec, &info);
        gather_data_from_lmem(mem, &info, table, false);
    }

    const uint64_t total = (uint64_t)p.N * p.C * p.H * p.W;
    const int a_size = view_bytesize(p.A_prec);
    if (sfu_direct(mem, p, table)) return;
    void *A = arrays.get(SLOT_A, total, a_size), *R = arrays.get(SLOT_R, total, a_size);
    tensor_info_generate(p.N, p.C, p.H, p.W, p.A_addr, STRIDE_MODE_ALIGNED, nullptr, p.A_prec,
                         &info);
    gather_data_from_lmem(mem, &info, A, false);
    QK_ASSERT_AT(a_size != 1, fn, 91, "0", "none.");

    if (series) {
        if (total != 0) {
            sfu_check_tailor(p.A_prec, p.coeff_len, table);
            // Channel c reads the table row of lane c mod 64.
            const uint64_t hw = (uint64_t)p.H * p.W;
            const char *a = (const char *)A;
            char *r = (char *)R;
            for (uint64_t n = 0; n < p.N; n++)
                for (uint32_t c = 0; c < p.C; c++) {
                    const uint64_t off = ((uint64_t)n * p.C + c) * hw * (uint64_t)a_size;
                    sfu_row(p, a + off, r + off, hw, c, (const char *)table);
                }
        }
    } else if (p.op == SFU_NORM) {
        if (total != 0) {
            sfu_check_normal(p.A_prec, p.R_prec);
            sfu_normal_row(p.A_prec, p.R_prec, A, R, total);
        }
    } else if (a_size == 4) {
        sfu_rsqrt_row((const uint32_t *)A, (uint32_t *)R, total, p.iter);
    }

    // Commands from prebuilt streams are not checked by the encoder: the
    // reciprocal square root is defined for 4-byte data only, and R must
    // have A's element size.
    QK_ASSERT_AT(p.op != SFU_RSQ || (a_size == 4 && p.A_prec != INT4 && p.A_prec != 7), fn,
                 __LINE__, "0", "none.");
    QK_ASSERT_AT(view_bytesize(p.R_prec) == a_size, fn, __LINE__,
                 "get_bytesize(res_prec) == get_bytesize(in_prec)", "none.");

    tensor_info_generate(p.N, p.C, p.H, p.W, p.R_addr, STRIDE_MODE_ALIGNED, nullptr, p.R_prec,
                         &info);
    scatter_data_to_lmem(mem, &info, R, p.lane_mask, true, false);
}
