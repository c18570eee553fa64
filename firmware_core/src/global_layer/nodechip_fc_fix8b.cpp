// Fully connected layers on 8-bit operands: the slice search shared by both,
// the width search, and the tiled pipeline of the symmetric layer (shifted,
// rounded and saturated output) and of the asymmetric one (INT32 sums with
// bias, then requantised or stored as they are).
#include <algorithm>
#include <cmath>

#include "global_layer_util.h"
#include "nodechip_fc.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Cuts a matrix product into N, M and K tiles that fit local memory and runs them through a
// three-stage pipeline. The public entries check their arguments, fill an fc_run and settle the
// section widths and slices, after which place_buffers must lay out local memory with the same
// bank split before run_fc starts. At each step run_fc loads one tile, computes the tile loaded a
// step earlier and stores the output finished in the step before. Paired buffers in fc_run keep
// these stages apart, and fc_tile carries the buffer indices from the load to the compute.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_fc_fix8b";

namespace {

using qk::ceil_div;
// Rounds x up to a multiple of a, which must be positive: align(130, 64) is 192.
int64_t align(int64_t x, int64_t a) { return ceil_div(x, a) * a; }
int64_t bank() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Section widths: R, bias and Y tiles first, L tiles second.
struct fc_widths {
    int wR, wL;
};

// The slice record: N, K and M slices.
struct fc_slices {
    int n, k, m;
};

// The slice search: 1 with the record written when the tiles fit.
int fc_fix8b_data_split(int64_t M, int64_t K, int64_t N, int have_bias, int R_banks,
                        int Y_banks, data_type_t bias_dtype, data_type_t Y_dtype,
                        const fc_widths *w, fc_slices *out) {
    const int64_t npu = tpu_npu_num(), eu = tpu_eu_num(DT_INT8), B = bank();
    // At most one R section per NPU, so o below comes out as 1.
    const int64_t n = std::min<int64_t>(N, (int64_t)w->wR * npu);
    const int64_t o = ceil_div(ceil_div(n, w->wR), npu);
    // r_row is the local bytes one K row of the R tile takes on an NPU, with the section padded to
    // whole EU rows.
    const int64_t r_row = o * align(w->wR, eu), r_area = R_banks * B;
    int64_t k = K;
    // A cut K slice is kept to whole L sections: if 300 rows fit and wL is 128, k becomes 256. If
    // fewer than wL rows fit, k becomes 0 and the split fails on the next line.
    if (k * r_row > r_area) k = w->wL * ((r_area / r_row) / w->wL);
    if (k <= 0 || k * r_row > r_area) return 0;
    const int64_t y_row = o * align(w->wR, tpu_eu_num(Y_dtype)) * tpu_data_type_size(Y_dtype);
    const int64_t y_area = Y_banks * B;
    int64_t m = M;
    if (y_row * m > y_area) m = y_area / y_row;
    // The bias tile sits at the start of the L tile's two banks, so its size, rounded up to 64
    // bytes, is taken from the space for L. With wR 128 and a 16-bit bias that is 256 bytes.
    const int64_t room = have_bias ? align(o * w->wR * tpu_data_type_size(bias_dtype), 64) : 0;
    // L sections stacked on the fullest NPU. With 64 NPUs, k 10000 and wL 128 there are 79
    // sections, so J is 2 and every L row costs two padded sections.
    const int64_t J = ceil_div(ceil_div(k, w->wL), npu);
    const int64_t l_row = J * align(w->wL, eu);
    // m can only shrink here, so the Y limit applied above still holds.
    if (m * l_row > 2 * B - room) m = (2 * B - room) / l_row;
    // Catches the case where not even one row fits, since the divisions above then leave m at 0.
    if (m <= 0 || n <= 0 || y_row * m > y_area || m * l_row > 2 * B - room) return 0;
    *out = {(int)n, (int)k, (int)m};
    return 1;
}

// The width search: wider R sections while the DMA is the slower side, then
// wider L sections; the last widths that fit stay. False when none fit.
bool search_widths(int64_t M, int64_t K, int64_t N, int have_bias, data_type_t bias_dtype,
                   fc_widths *w, fc_slices *s) {
    const float npu = (float)tpu_npu_num(), eu = (float)tpu_eu_num(DT_INT8);
    fc_widths trial = *w;
    bool found = false;
    while (true) {
        fc_slices t;
        // Y is sized as INT32 with four banks because these tiles hold 32-bit partial sums when K
        // is cut; R gets two banks in exchange. A width that does not fit ends the search, leaving
        // the previous w and s in place.
        if (!fc_fix8b_data_split(M, K, N, have_bias, 2, 4, bias_dtype, DT_INT32, &trial, &t))
            break;
        *w = trial;
        *s = t;
        found = true;
        const float n = (float)t.n, k = (float)t.k, m = (float)t.m;
        const float wR = (float)trial.wR, wL = (float)trial.wL;
        // Estimated compute time, compared below with the load times of R and L. With 64 NPUs, 64
        // lanes, n 1024, m 100, k 256 and both widths 128 it is 100 * 1 * 2 * 256 = 51200. The R
        // load is 256 * 1024 / 29, about 9039, and the L load 25600 / 29, about 883, so neither
        // width grows and the search stops.
        const float compute =
            m * std::ceil(std::ceil(n / wR) / npu) * std::ceil(wR / eu) * k;
        // Both widths grow by whole EU rows and stop growing once past their limits, which bounds
        // the loop.
        if (trial.wR <= 255 && compute < k * n / (wR * 58.0f / 256.0f))
            trial.wR += (int)eu;
        else if (compute < k * m / (std::min(wL, 256.0f) * 58.0f / 256.0f) && trial.wL < 256)
            trial.wL += (int)eu;
        else
            break;
    }
    return found;
}

// One layer's run: operands, types, the configuration and the buffers.
struct fc_run {
    const char *func;
    global_addr_t L, R, bias, Y;
    int64_t M, K, N;
    bool R_transpose, have_bias, relu, asym;
    data_type_t Lt, Rt, bt, Yt, pst;  // pst: partial sums
    int rshift;
    // Read by the asymmetric compute; a negative requant_mode leaves the INT32 sums as the output.
    int requant_mode, multiplier, shift, offset;
    round_mode_t round_mode;
    fc_widths w;
    fc_slices s;
    // Pairs: while one L, R or bias buffer is being filled the compute reads the other, and while
    // one Y buffer is being stored the compute writes the other.
    local_addr_t bias_buf[2], L_buf[2], R_buf[2], Y_buf[2];
};

// The operands and sizes of a run; func names the pipeline's checks.
fc_run run_of(const char *func, global_addr_t L, global_addr_t R, global_addr_t bias,
              global_addr_t Y, int M, int K, int N, int R_transpose, int have_bias) {
    // Zeroed first, so what an entry does not set, such as asym on the symmetric road, stays 0 or
    // false.
    fc_run r = {};
    r.func = func;
    r.L = L;
    r.R = R;
    r.bias = bias;
    r.Y = Y;
    r.M = M;
    r.K = K;
    r.N = N;
    r.R_transpose = R_transpose != 0;
    r.have_bias = have_bias != 0;
    return r;
}

// One tile of the run: ni, mi and ki are slice indices, n, m and k the actual sizes, smaller than
// the slice at the edges. Li, Ri and Bi pick the buffer of each pair that holds the tile's
// operands.
struct fc_tile {
    int64_t ni, mi, ki;
    int n, m, k;
    int Li, Ri, Bi;
    bool last_k;
};

// Needs r.w, r.s, r.bt and r.have_bias settled, and the bank counts that the slice search was
// given; otherwise tiles overlap. Both splits in use span 16 banks: 4 + 2 * 4 + 2 * 2 and 4 + 2 *
// 2 + 2 * 4.
void place_buffers(fc_run &r, int R_banks, int Y_banks) {
    const int64_t B = bank(), npu = tpu_npu_num();
    const int64_t o = ceil_div(ceil_div(r.s.n, r.w.wR), npu);
    // Must match the room computed in fc_fix8b_data_split, which sized the L tile to what is left
    // after it.
    const int64_t room =
        r.have_bias ? align(o * r.w.wR * tpu_data_type_size(r.bt), 64) : 0;
    r.bias_buf[0] = 0;
    r.bias_buf[1] = (local_addr_t)(2 * B);
    r.L_buf[0] = (local_addr_t)room;
    r.L_buf[1] = (local_addr_t)(2 * B + room);
    r.R_buf[0] = (local_addr_t)(4 * B);
    r.R_buf[1] = (local_addr_t)((4 + R_banks) * B);
    r.Y_buf[0] = (local_addr_t)((4 + 2 * R_banks) * B);
    r.Y_buf[1] = (local_addr_t)((4 + 2 * R_banks + Y_banks) * B);
}

// Local shape of an output tile, with its columns folded into sections over the channels: n 300
// with wR 128 gives {m, 3, 1, 128}. A tile narrower than wR uses its own width.
dim4 y_shape(const fc_run &r, const fc_tile &t) {
    const int wr = std::min(t.n, r.w.wR);
    return {t.m, (int)ceil_div(t.n, wr), 1, wr};
}

void store_tile(const fc_run &r, const fc_tile &t, local_addr_t Y) {
    // Offsets use the full slice sizes, not the tile's, since an edge tile is smaller than those
    // before it. With N 1000, s.m 50 and s.n 400, tile mi 2, ni 1 starts at element 100 * 1000 +
    // 400 = 100400.
    const uint64_t at = (uint64_t)((t.mi * r.s.m) * r.N + t.ni * r.s.n);
    tpu_gdma_matrix_L2S(r.Y + at * tpu_data_type_size(r.Yt), Y, t.m, t.n,
                        (uint32_t)std::min(t.n, r.w.wR), (uint32_t)r.N, r.Yt);
}

// An operand whose flag is false is left alone: the buffer named by the tile still holds it from
// an earlier step.
void load_tile(const fc_run &r, const fc_tile &t, bool L, bool R, bool bias) {
    const int64_t m0 = t.mi * r.s.m, k0 = t.ki * r.s.k, n0 = t.ni * r.s.n;
    const uint32_t wl = (uint32_t)std::min(t.k, r.w.wL), wr = (uint32_t)std::min(t.n, r.w.wR);
    if (L)
        tpu_gdma_matrix_S2L(r.L_buf[t.Li], r.L + (uint64_t)(m0 * r.K + k0), t.m, t.k, wl,
                            (uint32_t)r.K, r.Lt);
    if (R) {
        // A transposed R lies in global memory as N rows of K, so n0 selects the row and k0 the
        // column. The transposing move yields the same k by n local tile as the plain one.
        if (r.R_transpose)
            tpu_gdma_matrix_trans_S2L(r.R_buf[t.Ri], r.R + (uint64_t)(n0 * r.K + k0), t.n, t.k,
                                      wr, (uint32_t)r.K, r.Rt);
        else
            tpu_gdma_matrix_S2L(r.R_buf[t.Ri], r.R + (uint64_t)(k0 * r.N + n0), t.k, t.n, wr,
                                (uint32_t)r.N, r.Rt);
    }
    if (bias)
        tpu_gdma_matrix_S2L(r.bias_buf[t.Bi],
                            r.bias + (uint64_t)n0 * tpu_data_type_size(r.bt), 1, t.n, wr,
                            (uint32_t)r.N, r.bt);
}

// The bias row read for every row of the tile.
dim4 bias_stride(const fc_run &r, const fc_tile &t) {
    const int wr = std::min(t.n, r.w.wR);
    const dim4 shape = {1, (int)ceil_div(t.n, wr), 1, wr};
    dim4 st;
    tpu_aligned_stride(&st, 0, &shape, r.bt);
    // A zero stride over n makes the add read the single bias row again for all m rows.
    st.n = 0;
    return st;
}

// The symmetric compute of tile t; a is the output tile's Y buffer, b the
// other one.
void compute_sym(const fc_run &r, const fc_tile &t, local_addr_t a, local_addr_t b) {
    const local_addr_t L = r.L_buf[t.Li], R = r.R_buf[t.Ri], bias = r.bias_buf[t.Bi];
    const int wl = std::min(t.k, r.w.wL), wr = std::min(t.n, r.w.wR);
    // With K whole there are no partial sums, so one instruction does product, bias, shift and
    // ReLU, and writes a alone.
    if (r.s.k == r.K) {
        QK_REQ_ASSERT_AT(t.k == r.K, "common_fc_quant_sym", __LINE__,
                         "in_neuron_slice[1] == input_neuron_num");
        tpu_bdc_int8_mm(a, L, R, bias, t.m, t.k, t.n, wl, wr, r.Yt, r.Lt, r.Rt, r.bt, 0,
                        (uint8_t)r.rshift, r.have_bias, false, r.relu);
        return;
    }
    const dim4 shape = y_shape(r, t);
    // The first K slice must go straight to a: in this same parallel section b may still be being
    // stored as the previous output tile. From the second K slice on that store is over and b is
    // free as scratch.
    if (t.ki == 0) {
        tpu_bdc_int_pcs_mm(a, L, R, 0, t.m, t.k, t.n, wl, wr, r.Lt, r.Rt, RM_HALF_UP);
    } else {
        tpu_bdc_int_pcs_mm(b, L, R, 0, t.m, t.k, t.n, wl, wr, r.Lt, r.Rt, RM_HALF_UP);
        // The last addition lands in b, so that the conversion below has a source apart from its
        // destination a.
        tpu_bdc_int_add(t.last_k ? b : a, a, b, &shape, nullptr, nullptr, nullptr, r.pst, r.pst,
                        r.pst, 0, (round_mode_t)0, true);
    }
    if (!t.last_k) return;
    // The sum is in b; the conversion writes a.
    const local_addr_t sum = b, dst = a;
    // An unsigned product sum can still go negative through a signed bias, so the bias counts
    // here, but only when there is one.
    const bool any_signed = r.pst == DT_INT32 || (r.have_bias && r.bt == DT_INT16);
    // With ReLU the value stays 32-bit until negatives are clamped; without it the add narrows
    // straight to the output type.
    const data_type_t mid = r.relu ? (any_signed ? DT_INT32 : DT_UINT32) : r.Yt;
    // The adds take a right shift as a negative count, so rshift 8 is passed as -8.
    const signed char sh = (signed char)-r.rshift;
    if (r.have_bias) {
        const dim4 bs = bias_stride(r, t);
        tpu_bdc_int_add(dst, sum, bias, &shape, nullptr, nullptr, &bs, mid, r.pst, r.bt, sh,
                        RM_HALF_UP, true);
    } else {
        scalar_t zero;
        zero.u32 = 0;
        tpu_bdc_int_add_C(dst, sum, zero, &shape, nullptr, nullptr, r.relu ? r.pst : r.Yt,
                          r.pst, r.pst, sh, RM_HALF_UP, true);
    }
    if (!r.relu) return;
    const data_type_t rt = r.have_bias ? mid : r.pst;
    // ReLU writes back into b, whose sum is no longer needed, leaving a free for the final
    // narrowing that the store will read.
    tpu_bdc_relu(sum, dst, &shape, nullptr, nullptr, rt);
    scalar_t zero;
    zero.u32 = 0;
    // After ReLU no value is negative, so reading it as DT_UINT32 is exact; 300 then saturates to
    // 255 for a DT_UINT8 output.
    tpu_bdc_int_add_C(dst, sum, zero, &shape, nullptr, nullptr, r.Yt, DT_UINT32, DT_UINT32, 0,
                      RM_HALF_UP, true);
}

// The asymmetric compute: the running sum stays in a.
void compute_asym(const fc_run &r, const fc_tile &t, local_addr_t a, local_addr_t b) {
    const local_addr_t L = r.L_buf[t.Li], R = r.R_buf[t.Ri], bias = r.bias_buf[t.Bi];
    const int wl = std::min(t.k, r.w.wL), wr = std::min(t.n, r.w.wR);
    const dim4 shape = y_shape(r, t);
    // As in compute_sym, b must not be touched on the first K slice, because the previous tile may
    // still be leaving it.
    if (t.ki == 0) {
        tpu_bdc_int_pcs_mm(a, L, R, 0, t.m, t.k, t.n, wl, wr, r.Lt, r.Rt, RM_HALF_UP);
    } else {
        tpu_bdc_int_pcs_mm(b, L, R, 0, t.m, t.k, t.n, wl, wr, r.Lt, r.Rt, RM_HALF_UP);
        tpu_bdc_int_add(a, a, b, &shape, nullptr, nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32,
                        0, (round_mode_t)0, true);
    }
    if (!t.last_k) return;
    if (r.have_bias) {
        const dim4 bs = bias_stride(r, t);
        tpu_bdc_int_add(a, a, bias, &shape, nullptr, nullptr, &bs, DT_INT32, DT_INT32, r.bt, 0,
                        RM_HALF_UP, true);
    }
    // Works in place on the finished INT32 sums, hence after the last K slice and the bias.
    if (r.requant_mode >= 0)
        nodechip_requant_int_local(a, a, 0, a, shape.n, shape.c, shape.h, shape.w, false,
                                   r.multiplier, (signed char)r.shift, r.offset, DT_INT32, r.Yt,
                                   r.requant_mode, r.round_mode);
}

// The pipeline: N slices outermost, then M, K innermost; T + 2 steps, each
// one parallel section with the store, the loads and the compute.
void run_fc(fc_run &r) {
    const int64_t nN = ceil_div(r.N, r.s.n), nM = ceil_div(r.M, r.s.m), nK = ceil_div(r.K, r.s.k);
    // Held below INT64_MAX - 2 for sections from a record, which may be anything.
    const int64_t T = std::min(qk::gl::mul_sat(qk::gl::mul_sat(nN, nM), nK), INT64_MAX - 2);
    // cur is the tile being loaded, prev the one loaded a step earlier and now computed.
    fc_tile prev = {}, cur = {};
    int y_idx = 0, pending_y = 0, out_neuron_gen = 0, in_neuron_load = 0, weight_load = 0;
    bool pending = false;
    fc_tile pending_tile = {};
    for (int64_t s = 0; s < T + 2; s++) {
        // Store, loads and compute inside a section may overlap in time, so they have to use
        // different buffers; the end of the section is what lets the next step rely on their
        // results.
        tpu_parallel_start();
        // Comes before the compute block, which overwrites pending_tile and pending_y with the
        // tile it finishes.
        if (pending) {
            QK_REQ_ASSERT_AT(out_neuron_gen > 0, r.func, __LINE__, "out_neuron_gen > 0");
            store_tile(r, pending_tile, r.Y_buf[pending_y]);
            pending = false;
        }
        if (s < T) {
            cur = {};
            // Decodes the step number with K fastest: for nN 2, nM 3 and nK 4, step 17 is ki 1, mi
            // 1, ni 1, and the 24 tiles take 26 steps.
            cur.ki = s % nK;
            cur.mi = s / nK % nM;
            cur.ni = s / nK / nM;
            cur.k = (int)std::min<int64_t>(r.s.k, r.K - cur.ki * r.s.k);
            cur.m = (int)std::min<int64_t>(r.s.m, r.M - cur.mi * r.s.m);
            cur.n = (int)std::min<int64_t>(r.s.n, r.N - cur.ni * r.s.n);
            cur.last_k = cur.ki == nK - 1;
            const bool first = s == 0;
            // If only N is cut, the L tile is the same for the whole run and is loaded once.
            const bool L = first || nM > 1 || nK > 1;
            // With K whole, R changes only with the N slice, so it is loaded at the first M slice
            // and reused for the others.
            const bool R = first || nK > 1 || (nN > 1 && cur.mi == 0);
            // One bias row serves a whole N slice.
            const bool B = r.have_bias && cur.mi == 0 && cur.ki == 0;
            // A fresh load flips to the other buffer, as the compute of prev in this section still
            // reads its own; without a load the index carries over.
            cur.Li = first ? 0 : (L ? prev.Li ^ 1 : prev.Li);
            cur.Ri = first ? 0 : (R ? prev.Ri ^ 1 : prev.Ri);
            cur.Bi = first ? 0 : (B ? prev.Bi ^ 1 : prev.Bi);
            load_tile(r, cur, L, R, B);
            in_neuron_load += L;
            weight_load += R;
        }
        if (s >= 1 && s <= T) {
            QK_REQ_ASSERT_AT(in_neuron_load > 0 && weight_load > 0, r.func, __LINE__,
                             "in_neuron_load > 0 && weight_load > 0");
            const local_addr_t a = r.Y_buf[y_idx], b = r.Y_buf[y_idx ^ 1];
            if (r.asym)
                compute_asym(r, prev, a, b);
            else
                compute_sym(r, prev, a, b);
            // The Y buffers swap only once the K slices are summed up, so the partial sums of one
            // output tile stay in the same a.
            if (prev.last_k) {
                pending = true;
                pending_tile = prev;
                pending_y = y_idx;
                out_neuron_gen++;
                y_idx ^= 1;
            }
        }
        tpu_parallel_end();
        if (s < T) prev = cur;
    }
}

}  // namespace

void nodechip_fc_quant_sym(global_addr_t L_global_addr, global_addr_t R_global_addr,
                           global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                           int L_row_num, int L_col_num, int R_col_num, int R_transpose,
                           int have_bias, int L_signed, int R_signed, int bias_signed, int rshift,
                           int Y_is_16bit, int if_relu) {
    static constexpr const char *kFunc = "nodechip_fc_quant_sym";
    QK_ASSERT_AT(L_row_num >= 0 && L_col_num >= 0 && R_col_num >= 0, kFunc, __LINE__,
                 "L_row_num >= 0 && L_col_num >= 0 && R_col_num >= 0", "none.");
    // The shift travels as a byte (a signed one on the split road): a shift
    // it cannot carry is refused here rather than wrapped on the way.
    QK_ASSERT_AT(rshift >= 0 && rshift <= 127, kFunc, __LINE__, "rshift >= 0 && rshift <= 127",
                 "none.");
    // An empty matrix leaves before the slice counts are divided.
    if (L_row_num == 0 || L_col_num == 0 || R_col_num == 0) return;
    fc_run r = run_of("common_fc_quant_sym", L_global_addr, R_global_addr, bias_global_addr,
                      Y_global_addr, L_row_num, L_col_num, R_col_num, R_transpose, have_bias);
    r.relu = if_relu != 0;
    r.Lt = L_signed ? DT_INT8 : DT_UINT8;
    r.Rt = R_signed ? DT_INT8 : DT_UINT8;
    r.bt = bias_signed ? DT_INT16 : DT_UINT16;
    // ReLU output is never negative, so it takes the unsigned type and its full range; a bias sign
    // is ignored when there is no bias.
    const bool out_signed = !r.relu && (L_signed || R_signed || (r.have_bias && bias_signed));
    r.Yt = Y_is_16bit ? (out_signed ? DT_INT16 : DT_UINT16) : (out_signed ? DT_INT8 : DT_UINT8);
    r.pst = L_signed || R_signed ? DT_INT32 : DT_UINT32;
    r.rshift = rshift;
    r.w = {128, 128};
    const data_type_t split_Y = Y_is_16bit ? DT_INT16 : DT_INT8;
    // Vast extents would run tiles for minutes before a matrix move ran past
    // global memory: once the tiles are found, the matrices are checked
    // whole, with the matrix move's check.
    const auto check_matrices = [&] {
        qk::gl::check_matrix_operand(r.L, r.M, r.K, r.Lt);
        if (R_transpose)
            qk::gl::check_matrix_operand(r.R, r.N, r.K, r.Rt);
        else
            qk::gl::check_matrix_operand(r.R, r.K, r.N, r.Rt);
        qk::gl::check_matrix_operand(r.Y, r.M, r.N, r.Yt);
    };
    // First try, with four R banks and two Y banks sized for the final output type. It is usable
    // only if K stays whole, since cut K slices need 32-bit sums in Y.
    const bool ok = fc_fix8b_data_split(r.M, r.K, r.N, have_bias, 4, 2, DT_INT16, split_Y, &r.w,
                                        &r.s) != 0;
    if (ok && r.s.k == r.K) {
        check_matrices();
        place_buffers(r, 4, 2);
        run_fc(r);
        return;
    }
    // Starts again from the 128 widths, which the first try left unchanged, and replaces its
    // slices.
    const bool found = search_widths(r.M, r.K, r.N, have_bias, DT_INT16, &r.w, &r.s);
    QK_REQ_ASSERT_AT(found, kFunc, __LINE__, "fc_fix8b_data_split(...)");
    if (!found) return;
    check_matrices();
    // Two R banks and four Y banks, as search_widths assumed.
    place_buffers(r, 2, 4);
    run_fc(r);
}

void nodechip_fc_quant_asym(global_addr_t L_global_addr, global_addr_t R_global_addr,
                            global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                            int L_row_num, int L_col_num, int R_col_num, int R_transpose,
                            int have_bias, int requant_mode, int requant_multiplier,
                            int requant_shift, int requant_offset, data_type_t L_dtype,
                            data_type_t R_dtype, data_type_t bias_dtype, data_type_t Y_dtype,
                            round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_fc_quant_asym";
    const int has_bias = have_bias;
    QK_REQ_ASSERT_AT((!has_bias || tpu_data_type_size(bias_dtype) == 4) &&
                         tpu_data_type_size(L_dtype) == 1 && tpu_data_type_size(R_dtype) == 1,
                     kFunc, __LINE__,
                     "(!has_bias || tpu_data_type_size(bias_dtype) == 4) && "
                     "tpu_data_type_size(L_dtype) == 1 && tpu_data_type_size(R_dtype) == 1");
    // Without requantisation the 32-bit sums are stored as they stand, so the output type must be
    // 32 bits wide.
    if (requant_mode < 0)
        QK_REQ_ASSERT_AT(Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, kFunc, __LINE__,
                         "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
    QK_ASSERT_AT(L_row_num >= 0 && L_col_num >= 0 && R_col_num >= 0, kFunc, __LINE__,
                 "L_row_num >= 0 && L_col_num >= 0 && R_col_num >= 0", "none.");
    if (L_row_num == 0 || L_col_num == 0 || R_col_num == 0) return;
    // Types without an element width (checks off) cannot be laid out.
    if (tpu_eu_num(L_dtype) == 0 || tpu_eu_num(R_dtype) == 0 || tpu_eu_num(Y_dtype) == 0 ||
        (have_bias && tpu_eu_num(bias_dtype) == 0))
        return;
    fc_run r = run_of(kFunc, L_global_addr, R_global_addr, bias_global_addr, Y_global_addr,
                      L_row_num, L_col_num, R_col_num, R_transpose, have_bias);
    r.asym = true;
    r.Lt = L_dtype;
    r.Rt = R_dtype;
    r.bt = bias_dtype;
    r.Yt = Y_dtype;
    r.pst = DT_INT32;
    r.requant_mode = requant_mode;
    r.multiplier = requant_multiplier;
    r.shift = requant_shift;
    r.offset = requant_offset;
    r.round_mode = round_mode;
    // The search starts from sections of two full EU rows, for example 128 with 64 lanes.
    const int w0 = 2 * tpu_eu_num(L_dtype);
    r.w = {w0, w0};
    // There is no try with the smaller Y area here: the sums are INT32 in Y even when K is whole.
    const bool found = search_widths(r.M, r.K, r.N, have_bias, bias_dtype, &r.w, &r.s);
    QK_REQ_ASSERT_AT(found, kFunc, __LINE__, "fc_fix8b_data_split(...)");
    if (!found) return;
    place_buffers(r, 2, 4);
    run_fc(r);
}
