// Softmax and log-softmax of a dense tensor in global memory over a run of
// axes, viewed as (outer, chns, inner). Roads by size: a fill when the run
// has one element, whole rows in a three-stage pipeline when the axis is the
// last one and a row fits a bank, the axis across each lane when it is not
// the last and fits, and otherwise a chunked road that keeps partial results
// in the output tensor.
#include <string.h>

#include <algorithm>

#include "global_layer_util.h"
#include "local_pool_util.h"
#include "nodechip_dma.h"
#include "nodechip_reduce.h"
#include "nodechip_softmax.h"
#include "qk_kit.h"
#include "tpu_node.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_softmax";

namespace {

using namespace qk_local;

constexpr uint32_t kOneBits = 0x3f800000u;
// Constant tables of the chunked road: series, exponential table, logarithm.
constexpr local_addr_t kCoeff = 0, kTable = 128, kLogCoeff = 896;

int eu() { return tpu_eu_num(DT_FP32); }

// Pieces of step b in a, formed in 64 bits: record extents may stand near
// the int range, where a + b - 1 would not fit.
int pieces(int a, int b) { return (int)(((int64_t)a + b - 1) / b); }
uint32_t lane_bytes() { return (uint32_t)tpu_local_mem_size_per_npu(); }
uint32_t bank_bytes() { return lane_bytes() / (uint32_t)tpu_bank_num(); }
uint32_t lut_size(bool is_log) { return is_log ? 1664u : 896u; }
uint32_t fp32_row_bytes(int n) { return (uint32_t)align_up(n, eu()) * 4u; }
bool eight_bit(data_type_t t) { return t == DT_INT8 || t == DT_UINT8; }

// e^x of the shifted values (never positive) into dst through work0 and
// work1.
void softmax_fp32_exp(local_addr_t dst_addr, local_addr_t x, local_addr_t work0_addr,
                      local_addr_t work1_addr, local_addr_t coeff, local_addr_t table,
                      const dim4 &s) {
    QK_REQ_ASSERT_AT(dst_addr != work0_addr && dst_addr != work1_addr && work0_addr != work1_addr,
                     "softmax_fp32_exp", 31,
                     "dst_addr != work0_addr && dst_addr != work1_addr && "
                     "work0_addr != work1_addr");
    softmax_exp_by_table(dst_addr, x, work0_addr, work1_addr, coeff, table, &s);
}

// ---- last-dimension road ----------------------------------------------------------

struct last_dim_ctx {
    global_addr_t input, output;
    int rows, chns;
    float scale;
    bool is_log;
    data_type_t dtype;
    uint32_t b;  // bank bytes
};

void last_dim_compute(const last_dim_ctx &k, int buf, int rows) {
    const uint32_t b = k.b;
    const local_addr_t in = (local_addr_t)(buf * b), out = (local_addr_t)((2 + buf) * b);
    const local_addr_t R = 4 * b, work = 5 * b, shifted = 6 * b, E = 7 * b, w0 = 8 * b,
                       w1 = 9 * b;
    const dim4 s = {1, rows, 1, k.chns};
    const dim4 rs = {1, rows, 1, 1};
    const dim4 bcast = {0, eu(), 0, 0};
    local_addr_t src = in;
    if (eight_bit(k.dtype)) {
        tpu_bdc_cast(shifted, in, &s, nullptr, nullptr, DT_FP32, k.dtype, RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_fp_mul_C(out, shifted, fp32_const(k.scale, DT_FP32), &s, nullptr, nullptr,
                         DT_FP32);
        src = out;
    }
    softmax_axis_reduce(src, R, work, &s, 3, 3, REDUCE_MAX);
    tpu_bdc_fp_sub(shifted, src, R, &s, nullptr, nullptr, &bcast, DT_FP32);
    softmax_fp32_exp(E, shifted, w0, w1, 10 * b, 11 * b, s);
    softmax_axis_reduce(E, R, work, &s, 3, 3, REDUCE_SUM);
    if (!k.is_log) {
        tpu_bdc_fp32_tunable_C_div(R, R, 1.0f, &rs, nullptr, nullptr, 3);
        tpu_bdc_fp_mul(out, E, R, &s, nullptr, nullptr, &bcast, DT_FP32);
    } else {
        tpu_bdc_fp32_log(E, R, w0, 12 * b, &rs);
        tpu_bdc_fp_sub(out, shifted, E, &s, nullptr, nullptr, &bcast, DT_FP32);
    }
}

// One side of a road's moves: its base, element size and direction.
struct side {
    global_addr_t base;
    uint32_t size;
    bool is_dst;
};

// The first of a side's moves (0 ... moves - 1) that refused(t) refuses,
// moves when none is or when the side is left to the commands: one that
// starts outside global memory, or whose elements (elems of them) reach
// past the commands' 40-bit addresses. A move's offsets only grow with t,
// so once one move is refused every later one is: found by halving.
template <typename Refused>
int64_t first_refused_move(const side &d, uint64_t elems, int64_t moves, Refused refused) {
    if (qk::global_mem_range(d.base, 1) == nullptr) return moves;
    if ((d.base + elems * d.size) >> 40) return moves;
    return qk::gl::smallest_fitting(0, moves - 1, refused);
}

// Once a road's first step is issued (with its own refusals), input and
// output are checked whole: an operand past the end of its memory is then
// refused before the other steps, recorded too (there nothing else refuses
// it, and a vast extent records steps without end).
void check_whole_operands(global_addr_t input, global_addr_t output, int64_t outer, int64_t chns,
                          int64_t inner, data_type_t dtype) {
    const int64_t count = qk::gl::mul_sat(qk::gl::mul_sat(outer, chns), inner);
    qk::gl::check_whole(input, count, tpu_data_type_size(dtype), false);
    qk::gl::check_whole(output, count, 4, true);
}

// The last-dimension road's moves, checked before its first command as the
// DMA model checks them when they run: slice i of rows_per_step rows is
// loaded at step i and stored at step i + 2, ahead of that step's load, each
// move one dense run of rows * chns elements. A record whose rows run past
// the end of global memory is refused at once with the message of the first
// move past the end, instead of after every slice before it has been
// computed. Only where commands run against the memories (recorded with the
// model off, they move nothing and nothing is refused), and only for a side
// that starts in global memory and stays below the commands' 40-bit
// addresses: there the offsets only grow with the slice, so once one move is
// refused every later one is, and the first is found by halving.
void check_last_dim_moves(global_addr_t input, global_addr_t output, int outer, int chns,
                          int rows_per_step, data_type_t dtype) {
    if (!qk::commands_execute() || tpu_data_type_bits(dtype) < 8) return;
    const int64_t slices = pieces(outer, rows_per_step);
    auto at = [&](const side &d, int64_t i) {
        return d.base + (uint64_t)i * (uint64_t)rows_per_step * (uint64_t)chns * d.size;
    };
    auto len = [&](const side &d, int64_t i) {
        const int64_t rows = std::min<int64_t>(rows_per_step, outer - i * rows_per_step);
        return (uint64_t)rows * (uint64_t)chns * d.size;
    };
    auto refused = [&](const side &d, int64_t i) {
        return qk::gdma_move_refused(at(d, i), len(d, i), d.size, d.is_dst);
    };
    // The first refused slice of a side, slices when none is or when the
    // side is left to the commands.
    auto first_refused = [&](const side &d) {
        return first_refused_move(d, (uint64_t)outer * (uint64_t)chns, slices,
                                  [&](int64_t i) { return refused(d, i); });
    };
    const side load = {input, (uint32_t)tpu_data_type_size(dtype), false};
    const side store = {output, 4u, true};
    const int64_t l = first_refused(load), s = first_refused(store);
    if (s < slices && s + 2 <= l)
        qk::gdma_check_move(at(store, s), len(store, s), store.size, true);
    else if (l < slices)
        qk::gdma_check_move(at(load, l), len(load, l), load.size, false);
}

void nodechip_softmax_last_dim(global_addr_t input, global_addr_t output, const dim4 *shape,
                               float scale, bool is_log, data_type_t dtype) {
    QK_REQ_ASSERT_AT(shape->n == 1 && shape->h == 1, "nodechip_softmax_last_dim", 1143,
                     "shape->n == 1 && shape->h == 1");
    const int outer = shape->c, chns = shape->w;
    const uint32_t b = bank_bytes();
    const int rows_per_step =
        (int)(b / tpu_aligned_feature_size(1, (uint32_t)chns, DT_FP32)) * tpu_npu_num();
    check_last_dim_moves(input, output, outer, chns, rows_per_step, dtype);
    const last_dim_ctx k = {input, output, rows_per_step, chns, scale, is_log, dtype, b};
    tpu_bdc_load_fp32_exp_coeff(10 * b);
    tpu_bdc_load_fp32_exp_table(11 * b);
    if (is_log) tpu_bdc_load_fp32_log_coeff(12 * b);
    const int in_size = tpu_data_type_size(dtype);
    const int slices = pieces(outer, rows_per_step);
    auto rows_of = [&](int i) { return std::min(rows_per_step, outer - i * rows_per_step); };
    const dim4 gstride = {0, chns, chns, 1};
    for (int i = 0; i < slices + 2; i++) {
        tpu_parallel_start();
        if (i >= 2) {
            const int j = i - 2;
            const dim4 s = {1, rows_of(j), 1, chns};
            tpu_gdma_cpy_L2S(output + (uint64_t)j * rows_per_step * chns * 4,
                             (local_addr_t)((2 + (j & 1)) * b), &s, &gstride, nullptr, DT_FP32);
        }
        if (i < slices) {
            const dim4 s = {1, rows_of(i), 1, chns};
            tpu_gdma_cpy_S2L((local_addr_t)((i & 1) * b),
                             input + (uint64_t)i * rows_per_step * chns * in_size, &s, nullptr,
                             &gstride, dtype);
        }
        if (i >= 1 && i - 1 < slices) last_dim_compute(k, (i - 1) & 1, rows_of(i - 1));
        tpu_parallel_end();
        if (i == 0) check_whole_operands(input, output, outer, chns, 1, dtype);
    }
}

// ---- chunked road -----------------------------------------------------------------

// Bytes per lane row of the chunked road for a chunk length.
uint64_t chunk_row_bytes(int chns, int slice, bool is_log) {
    const int nsl = pieces(chns, slice);
    return (uint64_t)fp32_row_bytes(nsl) + (uint64_t)eu() * 4 +
           (uint64_t)fp32_row_bytes(slice) * (is_log ? 4u : 3u);
}

// The longest chunk whose row fits a lane with the tables, and the rows per
// call. A chunk longer than the room / (4 * buffers) never fits, so the
// search starts there. rows stays 0 when even one element does not fit.
void get_slice_local_1x1(int chns, int *slice, int *rows, bool is_log) {
    const uint64_t room = lane_bytes() - lut_size(is_log);
    const int bufs = is_log ? 4 : 3;
    int sl = (int)std::min<uint64_t>((uint64_t)chns, room / (4u * bufs));
    *rows = 0;
    for (; sl >= 1; sl--) {
        const uint64_t per_row = chunk_row_bytes(chns, sl, is_log);
        if (per_row <= room) {
            *rows = (int)(room / per_row) * tpu_npu_num();
            break;
        }
    }
    *slice = sl;
    QK_REQ_ASSERT_AT(*rows > 0, "get_slice_local_1x1", 233, "0");
}

// The chunked road's moves through global memory in the order the road
// issues them, each checked as the DMA model checks it when it runs: per
// call, the loads of the input chunks (pass 1), then the stores of the
// output chunks (the later loads only read back what was stored). A record
// whose operands leave global memory is refused at once with the message of
// its first move past the end, instead of after every move before that one
// has run. Only where commands run against the memories: recorded with the
// model off, they move nothing and nothing is refused.
void check_chunked_moves(global_addr_t input, global_addr_t output, int outer_num, int chns,
                         int inner_num, int slice, int rows, data_type_t dtype) {
    if (!qk::commands_execute()) return;
    constexpr int64_t kCut = 65535;  // the kernel interface's longest extent per command
    const int nsl = pieces(chns, slice);
    const int in_size = tpu_data_type_size(dtype);
    const uint64_t cs = (uint64_t)inner_num * (uint64_t)chns, hs = (uint64_t)inner_num;
    // A move of shape (1, m, len, 1), strides (0, cs, hs, 1), cut into commands.
    auto check = [&](global_addr_t base, int m, int len, int size, bool is_dst) {
        for (int64_t c0 = 0; c0 < m; c0 += kCut) {
            const uint64_t cc = (uint64_t)std::min<int64_t>(kCut, m - c0);
            for (int64_t h0 = 0; h0 < len; h0 += kCut) {
                const uint64_t hh = (uint64_t)std::min<int64_t>(kCut, len - h0);
                const uint64_t at = base + ((uint64_t)c0 * cs + (uint64_t)h0 * hs) * (uint64_t)size;
                const uint64_t bytes = ((cc - 1) * cs + (hh - 1) * hs + 1) * (uint64_t)size;
                qk::gdma_check_move(at, bytes, (uint32_t)size, is_dst);
            }
        }
    };
    auto call = [&](int64_t o, int m, int i) {
        auto elem = [&](int j) {
            return ((uint64_t)o * chns + (uint64_t)j * slice) * inner_num + i;
        };
        auto len_of = [&](int j) { return std::min(slice, chns - j * slice); };
        for (int j = 0; j < nsl; j++) check(input + elem(j) * in_size, m, len_of(j), in_size, false);
        for (int j = 0; j < nsl; j++) check(output + elem(j) * 4, m, len_of(j), 4, true);
    };
    if (inner_num == 1) {
        const int group = std::min(rows, tpu_npu_num());
        for (int64_t o = 0; o < outer_num; o += group)
            call(o, (int)std::min<int64_t>(group, outer_num - o), 0);
        return;
    }
    for (int i = 0; i < inner_num; i++)
        for (int64_t o = 0; o < outer_num; o += rows)
            call(o, (int)std::min<int64_t>(rows, outer_num - o), i);
}

void load_tables(bool is_log) {
    tpu_bdc_load_fp32_exp_coeff(kCoeff);
    tpu_bdc_load_fp32_exp_table(kTable);
    if (is_log) tpu_bdc_load_fp32_log_coeff(kLogCoeff);
}

// ---- lane-folded road -------------------------------------------------------------

// The lane-folded road's moves through global memory in the order it issues
// them: per pass of lanes rows and per section of the inner extent, f loads
// (one per lane group) and then f stores, each move a (rows, chns, hs) block
// of the (outer, chns, inner) tensor. A record whose rows run past the end of
// global memory is refused before the first command with the message of the
// first move past the end, instead of after every pass before it has run;
// with the model off, where no move is checked and the passes were recorded
// without end, the same move is refused by its range. Only for a side that
// starts in global memory and stays below the commands' 40-bit addresses:
// there each move ends no lower than the one before, so once one move is
// refused every later one is, and the first is found by halving.
void check_folded_moves(global_addr_t input, global_addr_t output, int outer_num, int chns,
                        int inner_num, int f, int h, int hsecs, data_type_t dtype) {
    const int lanes = tpu_npu_num();
    const int64_t rows = (int64_t)f * outer_num;
    const int64_t passes = (rows + lanes - 1) / lanes;
    const int64_t moves = passes * hsecs * f;
    const uint64_t ci = (uint64_t)chns * (uint64_t)inner_num;
    const bool model = qk::commands_execute();
    // Move t of a side: pass t / (hsecs * f), section t / f % hsecs, lane
    // group t % f.
    auto at = [&](const side &d, int64_t t, uint64_t *len) {
        const int64_t p = t / ((int64_t)hsecs * f), sec = t / f % hsecs, k = t % f;
        const int64_t r0 = p * lanes, cnt = std::min<int64_t>(rows - r0, lanes);
        const uint64_t per_part = (uint64_t)(cnt / f);
        const int64_t hs = h / hsecs + (sec < h % hsecs ? 1 : 0);
        const int64_t hoff = sec * (h / hsecs) + std::min<int64_t>(sec, h % hsecs);
        const uint64_t e = (uint64_t)hoff * f + (uint64_t)(r0 / f) * ci + (uint64_t)(k * hs);
        *len = ((per_part - 1) * ci + (uint64_t)(chns - 1) * inner_num + (uint64_t)hs) * d.size;
        return d.base + e * d.size;
    };
    auto refused = [&](const side &d, int64_t t) {
        uint64_t len = 0;
        const global_addr_t a = at(d, t, &len);
        return model ? qk::gdma_move_refused(a, len, d.size, d.is_dst)
                     : qk::global_mem_range(a, len) == nullptr;
    };
    // The first refused move of a side, moves when none is or when the side
    // is left to the commands.
    auto first_refused = [&](const side &d) {
        return first_refused_move(d, (uint64_t)outer_num * ci, moves,
                                  [&](int64_t t) { return refused(d, t); });
    };
    auto refuse = [&](const side &d, int64_t t) {
        uint64_t len = 0;
        const global_addr_t a = at(d, t, &len);
        if (model)
            qk::gdma_check_move(a, len, d.size, d.is_dst);
        else
            qk::gdma_check_operand(a, len, d.is_dst);
    };
    const side load = {input, (uint32_t)tpu_data_type_size(dtype), false};
    const side store = {output, 4u, true};
    const int64_t l = first_refused(load), s = first_refused(store);
    // A section's loads come before its stores.
    if (l < moves && (s >= moves || l / f <= s / f))
        refuse(load, l);
    else if (s < moves)
        refuse(store, s);
}

// The softmax axis in the n dimension of each lane, rows across the lanes:
// maximum and sum are single poolings. Part of the inner extent goes to idle
// lanes when there are few rows.
void nodechip_softmax_from_global(global_addr_t input, global_addr_t output, int outer_num,
                                  int chns, int inner_num, float scale, bool is_log,
                                  data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_FP32 || dtype == DT_INT8 || dtype == DT_UINT8,
                     "nodechip_softmax_from_global", 744,
                     "dtype == DT_FP32 || dtype == DT_INT8 || dtype == DT_UINT8");
    const int lanes = tpu_npu_num();
    int f = 1, h = inner_num;
    if (outer_num < lanes)
        for (int n = lanes / outer_num; n >= 2; n--)
            if (inner_num % n == 0 && inner_num / n > 15) {
                f = n;
                h = inner_num / n;
                break;
            }
    const int rows = f * outer_num;
    const uint32_t lut = lut_size(is_log), cap = lane_bytes();
    const uint64_t per_col = 4ull * (uint64_t)chns + 1;
    QK_REQ_ASSERT_AT((uint64_t)eu() * 4 * per_col + lut <= cap, "nodechip_softmax_from_global",
                     808, "num_csize_in_lmem * space_size_min + lut_size <= local_capacity");
    auto need = [&](int hs) { return (uint64_t)fp32_row_bytes(hs) * per_col; };
    int hsecs = 1, hslice = h;
    if (need(h) + lut > cap) {
        hsecs = (int)(need(h) / (cap - lut));
        hslice = hsecs > 0 ? pieces(h, hsecs) : h;
        while (hsecs > 0 && need(hslice) + lut > cap) {
            hsecs++;
            hslice = pieces(h, hsecs);
        }
    }
    QK_REQ_ASSERT_AT(hsecs > 0 && hsecs <= h, "nodechip_softmax_from_global", 821,
                     "hsecs > 0 && hsecs <= h");
    const uint32_t hsize = fp32_row_bytes(hslice);
    const uint32_t block = (uint32_t)chns * hsize;
    const local_addr_t A = qk::align_up_u32(lut, 64), M = qk::align_up_u32(A + block, 64),
                       B = qk::align_up_u32(M + hsize, 64), C = qk::align_up_u32(B + block, 64),
                       D = qk::align_up_u32(C + block, 64);
    QK_REQ_ASSERT_AT((uint64_t)D + block <= cap, "nodechip_softmax_from_global", 854,
                     "(imm1_lo + input_size_max) <= tpu_local_mem_size_per_npu()");

    check_folded_moves(input, output, outer_num, chns, inner_num, f, h, hsecs, dtype);
    const int in_size = tpu_data_type_size(dtype);
    const dim4 gstride = {chns * inner_num, inner_num, 1, 1};
    // The pass start in 64 bits: past the last pass of 2^31 - 1 rows it
    // would leave the int range.
    for (int64_t r0 = 0; r0 < rows; r0 += lanes) {
        const int cnt = (int)std::min<int64_t>(rows - r0, lanes), per_part = cnt / f;
        int hoff = 0;
        for (int sidx = 0; sidx < hsecs; sidx++) {
            const int hs = h / hsecs + (sidx < h % hsecs ? 1 : 0);
            const int cs = align_up(hs, eu());
            const dim4 lstride = {cs, cs, 1, 1};
            const dim4 s = {chns, cnt, hs, 1};
            const dim4 part = {chns, per_part, hs, 1};
            const dim4 gpart = {per_part, chns, hs, 1};
            const uint64_t base = (uint64_t)hoff * f + (uint64_t)(r0 / f) * chns * inner_num;
            auto lane_at = [&](local_addr_t a, int k) {
                return (local_addr_t)((uint32_t)(k * outer_num) * cap + a);
            };
            // Load.
            const int c8 = align_up(hs, 64);
            const dim4 stride8 = {c8, c8, 1, 1};
            for (int k = 0; k < f; k++) {
                const uint64_t e = base + (uint64_t)k * hs;
                if (!eight_bit(dtype))
                    tpu_gdma_cpy_nc_trans_S2L(lane_at(A, k), input + e * 4, &part, &lstride,
                                              &gstride, DT_FP32);
                else
                    tpu_gdma_cpy_nc_trans_S2L(lane_at(C, k), input + e * in_size, &part,
                                              &stride8, &gstride, dtype);
            }
            if (eight_bit(dtype)) {
                tpu_bdc_cast(A, C, &s, &lstride, &stride8, DT_FP32, dtype, RM_TOWARDS_ZERO);
                tpu_bdc_fp_mul_C(A, A, fp32_const(scale, DT_FP32), &s, &lstride, &lstride,
                                 DT_FP32);
            }
            // Compute.
            const dim4 pool_view = {1, cnt, chns, cs};
            const dim4 bcast = {0, cs, 1, 1};
            const dim4 ms = {1, cnt, hs, 1};
            pool_max(M, A, pool_view, chns, 1, DT_FP32);
            tpu_bdc_fp_sub(B, A, M, &s, &lstride, &lstride, &bcast, DT_FP32);
            if (!is_log) {
                tpu_bdc_fp32_exp(B, B, C, D, kCoeff, kTable, &s);
                pool_avg(M, B, pool_view, chns, 1, 1.0f, DT_FP32);
                tpu_bdc_fp32_C_div(M, M, 1.0f, &ms, nullptr, nullptr);
                tpu_bdc_fp_mul(A, B, M, &s, &lstride, &lstride, &bcast, DT_FP32);
            } else {
                tpu_bdc_cpy(A, B, &s, &lstride, &lstride, DT_FP32);
                tpu_bdc_fp32_exp(B, B, C, D, kCoeff, kTable, &s);
                pool_avg(M, B, pool_view, chns, 1, 1.0f, DT_FP32);
                tpu_bdc_fp32_log(C, M, D, kLogCoeff, &ms);
                tpu_bdc_fp_sub(A, A, C, &s, &lstride, &lstride, &bcast, DT_FP32);
            }
            // Store.
            for (int k = 0; k < f; k++) {
                const uint64_t e = base + (uint64_t)k * hs;
                tpu_gdma_cpy_nc_trans_L2S(output + e * 4, lane_at(A, k), &gpart, &gstride,
                                          &lstride, DT_FP32);
            }
            if (r0 == 0 && sidx == 0)
                check_whole_operands(input, output, outer_num, chns, inner_num, dtype);
            hoff += hs;
        }
    }
}

}  // namespace

void nodechip_softmax_local_1x1(global_addr_t input, global_addr_t output, int outer_start,
                                int outer_count, int slice, int chns, float scale, int inner_num,
                                int inner_index, bool is_log, data_type_t dtype) {
    const int m = outer_count;
    const int nsl = pieces(chns, slice);
    const int c_per_npu = lane_rows(m);
    const uint32_t xb = fp32_row_bytes(slice) * (uint32_t)c_per_npu;
    const local_addr_t X = qk::align_up_u32(lut_size(is_log), 64);
    const local_addr_t R = qk::align_up_u32(X + xb, 64);
    const local_addr_t P = qk::align_up_u32(R + (uint32_t)eu() * 4 * (uint32_t)c_per_npu, 64);
    const local_addr_t W0 = qk::align_up_u32(P + fp32_row_bytes(nsl) * (uint32_t)c_per_npu, 64);
    const local_addr_t W1 = qk::align_up_u32(W0 + xb, 64);
    const local_addr_t S = qk::align_up_u32(W1 + xb, 64);
    const uint64_t end_lo = is_log ? (uint64_t)S + xb : (uint64_t)S;
    QK_REQ_ASSERT_AT(end_lo <= lane_bytes(), "nodechip_softmax_local_1x1", 204,
                     "end_lo <= tpu_local_mem_size_per_npu()");

    const int in_size = tpu_data_type_size(dtype);
    const dim4 gstride = {0, inner_num * chns, inner_num, 1};
    const dim4 bcast = {0, eu(), 0, 0};
    const dim4 rs = {1, m, 1, 1};
    auto elem = [&](int j) {
        return ((uint64_t)outer_start * chns + (uint64_t)j * slice) * inner_num + inner_index;
    };
    auto len_of = [&](int j) { return std::min(slice, chns - j * slice); };
    auto load_chunk = [&](int j) {
        const dim4 s = {1, m, len_of(j), 1};
        if (!eight_bit(dtype)) {
            tpu_gdma_cpy_S2L(X, input + elem(j) * 4, &s, nullptr, &gstride, DT_FP32);
            return;
        }
        tpu_gdma_cpy_S2L(W0, input + elem(j) * in_size, &s, nullptr, &gstride, dtype);
        tpu_bdc_cast(X, W0, &s, nullptr, nullptr, DT_FP32, dtype, RM_TOWARDS_ZERO);
        tpu_bdc_fp_mul_C(X, X, fp32_const(scale, DT_FP32), &s, nullptr, nullptr, DT_FP32);
    };
    auto store_fp32 = [&](int j, local_addr_t src) {
        const dim4 s = {1, m, len_of(j), 1};
        tpu_gdma_cpy_L2S(output + elem(j) * 4, src, &s, &gstride, nullptr, DT_FP32);
    };
    // One float per row, to or from any 4-byte place of a lane.
    auto copy_float = [&](local_addr_t dst, local_addr_t src) {
        const dim4 st = {1, eu(), 1, 1};
        tpu_gdma_cpy_L2L(dst, src, &rs, &st, &st, DT_FP32);
    };

    // Pass 1: the row maximum.
    for (int j = 0; j < nsl; j++) {
        const int len = len_of(j);
        const dim4 fill = {1, m, (int)align_up(len, eu()), 1};
        tpu_bdc_set_C(X, fp32_const(0.0f, DT_FP32), &fill, nullptr, DT_FP32);
        load_chunk(j);
        pool_max(R, X, {1, m, 1, len}, 1, len, DT_FP32);
        if (nsl > 1) copy_float(P + 4u * (uint32_t)j, R);
    }
    local_addr_t negmax = R;
    if (nsl > 1) {
        QK_REQ_ASSERT_AT(c_per_npu == 1, "nodechip_softmax_local_1x1", 302, "c_per_npu == 1");
        QK_REQ_ASSERT_AT((uint64_t)P + (uint64_t)nsl * sizeof(float) <= lane_bytes(),
                         "nodechip_softmax_local_1x1", 303,
                         "max_buf + hstep * sizeof(float) <= tpu_local_mem_size_per_npu()");
        pool_max(R, P, {1, m, 1, nsl}, 1, nsl, DT_FP32);
    }
    tpu_bdc_fp_mul_C(R, R, fp32_const(-1.0f, DT_FP32), &rs, nullptr, nullptr, DT_FP32);
    if (nsl > 1) {
        // Past 16 chunks the sums of pass 2 run from R into P up to
        // P[nsl - 17]; the last 16-float line of P stays clear of them and
        // keeps the operand aligned.
        negmax = P + 4u * (uint32_t)(align_up(nsl, eu()) - eu());
        tpu_bdc_cpy(negmax, R, &rs, nullptr, nullptr, DT_FP32);
    }

    // Pass 2: the exponentials and their sum, one float per chunk.
    for (int j = 0; j < nsl; j++) {
        const int len = len_of(j);
        const dim4 s = {1, m, len, 1};
        if (nsl > 1) load_chunk(j);
        tpu_bdc_fp_add(X, X, negmax, &s, nullptr, nullptr, &bcast, DT_FP32);
        if (is_log) tpu_bdc_cpy(S, X, &s, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp32_exp(X, X, W0, W1, kCoeff, kTable, &s);
        if (nsl > 1) store_fp32(j, is_log ? S : X);
        pool_avg(R, X, {1, m, 1, len}, 1, len, 1.0f, DT_FP32);
        if (j + 1 < nsl) copy_float(R + 4u * (uint32_t)(j + 1), R);
    }
    if (nsl > 1) {
        QK_REQ_ASSERT_AT(c_per_npu == 1, "nodechip_softmax_local_1x1", 466, "c_per_npu == 1");
        QK_REQ_ASSERT_AT((uint64_t)R + (uint64_t)nsl * sizeof(float) <= lane_bytes(),
                         "nodechip_softmax_local_1x1", 467,
                         "max_lo + h_total * sizeof(float) <= tpu_local_mem_size_per_npu()");
        pool_avg(W0, R, {1, m, 1, nsl}, 1, nsl, 1.0f, DT_FP32);
        tpu_bdc_cpy(R, W0, &rs, nullptr, nullptr, DT_FP32);
    }
    if (!is_log) {
        tpu_bdc_fp32_C_div(R, R, 1.0f, &rs, nullptr, nullptr);
    } else {
        tpu_bdc_fp32_log(W0, R, W1, kLogCoeff, &rs);
        copy_float(R, W0);
    }

    // Pass 3: scale (or shift) each chunk and store it.
    for (int j = 0; j < nsl; j++) {
        const dim4 s = {1, m, len_of(j), 1};
        const local_addr_t v = is_log ? S : X;
        if (nsl > 1) tpu_gdma_cpy_S2L(v, output + elem(j) * 4, &s, nullptr, &gstride, DT_FP32);
        if (!is_log)
            tpu_bdc_fp_mul(X, X, R, &s, nullptr, nullptr, &bcast, DT_FP32);
        else
            tpu_bdc_fp_sub(X, S, R, &s, nullptr, nullptr, &bcast, DT_FP32);
        store_fp32(j, X);
    }
}

void nodechip_softmax(global_addr_t input, global_addr_t output, const int *shape, int dims,
                      int begin_axis, int end_axis, float scale, int is_log, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_FP32 || dtype == DT_INT8 || dtype == DT_UINT8, "nodechip_softmax",
                     1249, "dtype == DT_FP32 || dtype == DT_INT8 || dtype == DT_UINT8");
    // Every shape entry a product reads must exist.
    const bool outer_ok = begin_axis <= dims;
    const bool chns_ok = end_axis < begin_axis || (begin_axis >= 0 && end_axis < dims);
    const bool inner_ok = end_axis + 1 >= dims || end_axis + 1 >= 0;
    QK_ASSERT_AT(dims >= 0 && dims <= 8 && outer_ok && chns_ok && inner_ok, "nodechip_softmax",
                 __LINE__, "begin_axis and end_axis within the shape", "none.");
    // Each product in 64 bits, checked after every factor.
    auto product = [&](int from, int to, int line, const char *expr) {
        uint64_t p = 1;
        for (int i = from; i < to; i++) {
            p *= (uint64_t)(int64_t)shape[i];
            QK_ASSERT_AT(p <= 2147483647u, "nodechip_softmax", line, expr, "none.");
        }
        return (int)p;
    };
    const int outer_num = product(0, begin_axis, 1254, "outer_num_ <= (2147483647)");
    const int chns = product(begin_axis, end_axis + 1, 1258, "chns_ <= (2147483647)");
    const int inner_num = product(end_axis + 1, dims, 1262, "inner_num_ <= (2147483647)");
    if (outer_num == 0 || chns == 0 || inner_num == 0) return;
    const bool log = is_log != 0;

    if (chns == 1) {
        const int fill_shape[3] = {outer_num, 1, inner_num};
        nodechip_memset(output, log ? 0u : kOneBits, fill_shape, 3, DT_FP32);
        return;
    }
    if (inner_num == 1 && (uint32_t)chns <= bank_bytes() / 4) {
        const dim4 s = {1, outer_num, 1, chns};
        nodechip_softmax_last_dim(input, output, &s, scale, log, dtype);
        return;
    }
    // The chunked and across-lane roads step through global memory by
    // chns * inner_num elements, which the DMA stride field must hold.
    qk::gl::check_always((int64_t)chns * inner_num <= 2147483647, QK_SRC_PATH, "nodechip_softmax",
                         __LINE__, "chns_ * inner_num_ <= (2147483647)");
    load_tables(log);
    if (inner_num > 1 &&
        (uint64_t)lut_size(log) + (uint64_t)eu() * 4 * (4ull * (uint64_t)chns + 1) <= lane_bytes()) {
        nodechip_softmax_from_global(input, output, outer_num, chns, inner_num, scale, log, dtype);
        return;
    }
    int slice = 0, rows = 0;
    get_slice_local_1x1(chns, &slice, &rows, log);
    if (rows <= 0) return;
    check_chunked_moves(input, output, outer_num, chns, inner_num, slice, rows, dtype);
    bool first = true;
    auto step = [&](int o, int m, int i) {
        nodechip_softmax_local_1x1(input, output, o, m, slice, chns, scale, inner_num, i, log,
                                   dtype);
        if (first) check_whole_operands(input, output, outer_num, chns, inner_num, dtype);
        first = false;
    };
    if (inner_num == 1) {
        const int group = std::min(rows, tpu_npu_num());
        for (int o = 0; o < outer_num; o += group) step(o, std::min(group, outer_num - o), 0);
        return;
    }
    for (int i = 0; i < inner_num; i++)
        for (int o = 0; o < outer_num; o += rows) step(o, std::min(rows, outer_num - o), i);
}

void api_softmax_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                        const softmax_global_param_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_softmax_global", __LINE__);
    softmax_global_param_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_softmax(in.addr, output_spec->addr, in.shape, in.dims, p.begin_axis, p.end_axis,
                     p.scale, p.is_log, in.dtype);
}

void qk::api_softmax_request(const void *record) {
    qk_api_softmax_t api;
    memcpy(&api, record, sizeof(api));
    const int shape[3] = {api.outer_num, api.chns, api.inner_num};
    nodechip_softmax(api.input_global_addr, api.output_global_addr, shape, 3, 1, 1, api.scale, 0,
                     tpu_type_convert((qk_data_type_t)api.dtype));
}
