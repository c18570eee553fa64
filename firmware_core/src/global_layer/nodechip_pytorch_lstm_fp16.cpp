// The FP16 and BF16 LSTM layer. It follows the FP32 layer's loops, gate
// bounce and sections; the two products are formed in one of two operand
// layouts (batch rows on lanes, or features on lanes with transposing moves)
// and brought into the [B, 4H] gate matrix through the scratch buffer, the
// activations run in FP32 through casts, and the rest stays in the 16-bit
// type. When the resident layout does not fit, the sliced mode cuts the gate
// columns into slices of 2048 whose weights are reloaded every step.
#include <stdint.h>

#include <algorithm>

#include "lstm_regions.h"
#include "nodechip_lstm.h"
#include "qk_fatal.h"
#include "recurrent_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pytorch_lstm_fp16";

namespace {

using namespace qk::rnn;

constexpr round_mode_t kRound = RM_HALF_AWAY_FROM_ZERO;

// This layer's own regions: four gate buffers, the work area, the product.
enum : int { R_G0 = 11, R_G1, R_G2, R_G3, R_WORK, R_P };

using layout = region_layout<R_COUNT>;

struct lstm_call : recurrent_call {
    data_type_t dt;
    int es, EU;
    bool feature;  // features on lanes (else batch rows on lanes)
};

int max_in(const lstm_call &c) { return c.L == 1 ? c.I : std::max(c.I, c.D * c.H); }

// Feature-on-lanes when its estimate is below the batch-on-lanes one; ties,
// and no layer or no step, keep batch rows on lanes.
bool feature_on_lanes(int T, int B, int I, int H, int D, int L, int EU) {
    if (L < 1 || T < 1) return false;
    const int npu = tpu_npu_num();
    int64_t e_batch = 0, e_feature = 0;
    for (int l = 0; l < L; l++) {
        const int64_t groups = ceil_div(l == 0 ? I : D * H, EU);
        e_batch += groups * ceil_div(B, npu) * H;
        e_feature += groups * ceil_div(4 * H, npu) * ((B + 3) >> 2);
    }
    return e_feature * D * T < e_batch * D * T;
}

// Bytes per lane of an operand: a {1, rows, 1, cols} tensor with one row per lane.
uint64_t rows_on_lanes(const lstm_call &c, int rows, int cols) {
    return (uint64_t)ceil_div(rows, tpu_npu_num()) * (uint64_t)align_up(cols, c.EU) * c.es;
}

// [rows, width] matrix with k columns per lane, in the element type or FP32.
uint64_t matrix_bytes(const lstm_call &c, int rows, int k) {
    return (uint64_t)rows * (uint64_t)align_up(k, c.EU) * c.es;
}

uint64_t matrix_bytes_f32(int rows, int k) {
    return (uint64_t)rows * (uint64_t)align_up(k, tpu_eu_num(DT_FP32)) * 4;
}

// The operand of a [rows, cols] matrix: batch-on-lanes keeps it as is,
// feature-on-lanes transposed.
uint64_t operand_bytes(const lstm_call &c, int rows, int cols) {
    return c.feature ? rows_on_lanes(c, cols, rows) : rows_on_lanes(c, rows, cols);
}

// The shared tail of both layouts: the gate buffers, the work region and
// the product region, sized also for what the FP32 activations and the
// reloaded gate matrix need (gs: the gate matrix, p: one product).
void size_gates(const lstm_call &c, layout &l, uint64_t gs, uint64_t gs32, uint64_t p,
                uint64_t work_min) {
    const uint64_t hsm = matrix_bytes(c, c.B, per_lane(c.H));
    const uint64_t hs32 = matrix_bytes_f32(c.B, per_lane(c.H));
    l.size[R_G0] = l.size[R_G1] = l.size[R_G2] = l.size[R_G3] = hsm;
    uint64_t work = std::max<uint64_t>(2 * hsm, 3 * hs32);
    if (3 * gs32 > 4 * hsm) work = std::max(work, 3 * gs32 - 4 * hsm);
    work = std::max(work, work_min);
    l.size[R_WORK] = work;
    l.size[R_P] = std::max(p, gs);
}

layout resident_layout(const lstm_call &c) {
    layout l;
    const int G = 4 * c.H, DH = c.D * c.H;
    const uint64_t hsm = matrix_bytes(c, c.B, per_lane(c.H));
    uint64_t xs = operand_bytes(c, c.B, c.I);
    if (c.L > 1) xs = std::max(xs, operand_bytes(c, c.B, DH));
    uint64_t hid = std::max(operand_bytes(c, c.B, c.H), hsm);
    if (c.feature) hid = std::max(hid, rows_on_lanes(c, c.B, c.H));
    const uint64_t p = c.feature ? std::max(rows_on_lanes(c, G, c.B), rows_on_lanes(c, c.B, G))
                                 : rows_on_lanes(c, c.B, G);
    l.size[R_EXP_COEFF] = 128;
    l.size[R_EXP_TABLE] = 768;
    l.size[R_X0] = l.size[R_X1] = xs;
    l.size[R_H0] = l.size[R_H1] = hid;
    l.size[R_CELL] = hsm;
    l.size[R_W_IN] = c.feature ? rows_on_lanes(c, G, max_in(c)) : rows_on_lanes(c, max_in(c), G);
    l.size[R_W_REC] = c.feature ? rows_on_lanes(c, G, c.H) : rows_on_lanes(c, c.H, G);
    l.size[R_B_IN] = l.size[R_B_REC] =
        c.has_bias ? (uint64_t)align_up(per_lane(G), c.EU) * c.es : 0;
    // The recurrent product spans the gate buffers and the work region.
    const uint64_t work_min = 5 * p > 4 * hsm ? 5 * p - 4 * hsm : 0;
    size_gates(c, l, matrix_bytes(c, c.B, per_lane(G)), matrix_bytes_f32(c.B, per_lane(G)), p,
               work_min);
    l.place();
    return l;
}

local_addr_t lane_addr(int lane, uint32_t off) { return (local_addr_t)lane << 18 | off; }

dim4 state_shape(const lstm_call &c) { return {c.B, lanes_used(c.H), 1, per_lane(c.H)}; }

// ---- the operand layout ----------------------------------------------------------------

// A [rows, cols] row-major block of global memory (row stride in elements)
// into the operand layout at at; cols_total is the width of the local
// operand and col0 the first of its columns that the block fills.
void load_operand(const lstm_call &c, local_addr_t at, global_addr_t src, int rows, int col0,
                  int cols, int cols_total, int64_t row_stride) {
    const int npu = tpu_npu_num();
    const dim4 gs = {0, (int)row_stride, 0, 1};
    if (!c.feature) {
        const dim4 full = {1, rows, 1, cols_total};
        dim4 ls;
        tpu_aligned_stride(&ls, 0, &full, c.dt);
        const dim4 shape = {1, rows, 1, cols};
        tpu_gdma_cpy_S2L(at + (uint32_t)(col0 * c.es), src, &shape, &ls, &gs, c.dt);
        return;
    }
    const dim4 full = {1, cols_total, 1, rows};
    dim4 ls;
    tpu_aligned_stride(&ls, 0, &full, c.dt);
    const dim4 shape = {1, cols, 1, rows};
    const local_addr_t dst = lane_addr(col0 % npu, at + (uint32_t)((col0 / npu) * ls.c * c.es));
    tpu_gdma_cpy_cw_trans_S2L(dst, src, &shape, &ls, &gs, c.dt);
}

// The [B, cols] product P (operand layout) to the buffer as a row-major
// array of rows of cols.
void store_product(const lstm_call &c, global_addr_t dst, local_addr_t P, int cols) {
    const dim4 shape = {1, c.B, 1, cols};
    if (c.feature)
        tpu_gdma_cpy_cw_trans_L2S(dst, P, &shape, nullptr, nullptr, c.dt);
    else
        tpu_gdma_cpy_L2S(dst, P, &shape, nullptr, nullptr, c.dt);
}

// P = L x R for a [B, inner] left operand and an [inner, cols] right one.
void product(const lstm_call &c, local_addr_t P, local_addr_t L, local_addr_t R, int inner,
             int cols) {
    if (c.feature)
        tpu_bdc_fp_mm_all_trans(P, L, R, inner, c.B, cols, c.dt, c.dt, false);
    else
        tpu_bdc_fp_mm(P, L, R, c.B, inner, cols, c.dt, c.dt, false);
}

// Columns col .. col + cols - 1 of a transposed weight matrix ([rows, 4H])
// in the operand layout.
void load_weights(const lstm_call &c, local_addr_t at, global_addr_t w, int rows, int col,
                  int cols) {
    const dim4 gs = {0, 4 * c.H, 0, 1};
    const global_addr_t src = w + (global_addr_t)(col * c.es);
    if (c.feature) {
        const dim4 shape = {1, cols, 1, rows};
        tpu_gdma_cpy_cw_trans_S2L(at, src, &shape, nullptr, &gs, c.dt);
    } else {
        const dim4 shape = {1, rows, 1, cols};
        tpu_gdma_cpy_S2L(at, src, &shape, nullptr, &gs, c.dt);
    }
}

// The step input of layer l at position p in the operand layout.
void load_step_operand(const lstm_call &c, const seq_strides &s, const seq_areas &a, int l, int p,
                     local_addr_t at) {
    if (l == 0) {
        load_operand(c, at, c.X + (global_addr_t)(p * s.x_step * c.es), c.B, 0, c.I, c.I, s.x_row);
        return;
    }
    const int DH = c.D * c.H;
    const global_addr_t src = a.area[(l - 1) % 2] + (global_addr_t)(y_offset(s, p, 0) * c.es);
    if (c.mode != 2 || c.D == 1) {
        load_operand(c, at, src, c.B, 0, DH, DH, s.y_row);
        return;
    }
    for (int d = 0; d < c.D; d++)
        load_operand(c, at, src + (global_addr_t)(d * s.y_dir * c.es), c.B, d * c.H, c.H, DH,
                     s.y_row);
}

// ---- activations ------------------------------------------------------------------------

// dst = act(src) in FP32: the cast into f32, the function in place with the
// two work buffers after it, the cast back into dst.
void fp32_activation(const lstm_call &c, const layout &l, local_addr_t dst, local_addr_t src,
                     local_addr_t f32, uint64_t f32_bytes, const dim4 &shape, bool sigmoid) {
    tpu_bdc_cast(f32, src, &shape, nullptr, nullptr, DT_FP32, c.dt, kRound);
    const local_addr_t w0 = f32 + (uint32_t)f32_bytes, w1 = w0 + (uint32_t)f32_bytes;
    if (sigmoid)
        tpu_bdc_fp32_sigmoid(f32, f32, w0, w1, l.at[R_EXP_COEFF], l.at[R_EXP_TABLE], &shape);
    else
        tpu_bdc_fp32_tanh(f32, f32, w0, w1, l.at[R_EXP_COEFF], l.at[R_EXP_TABLE], &shape);
    tpu_bdc_cast(dst, f32, &shape, nullptr, nullptr, c.dt, DT_FP32, kRound);
}

// Steps after the gate matrix holds the pre-activations: the candidate
// store, sigmoid with the raw candidate reload, tanh of the candidate with
// the store of the activated gates, the per-row copies and the cell update.
// gates is the gate matrix, h_next the buffer that receives the raw candidate.
void activate_and_update(const lstm_call &c, const layout &l, const lane_matrix &gates,
                         int channels, local_addr_t h_next, bool matrix_store) {
    const int k = gates.k;
    const int u = 3 * c.H % k;
    store_candidate_block(gates, c.buffer, c.B, c.H, c.dt, matrix_store);
    const dim4 gate_shape = {c.B, channels, 1, k};
    const dim4 hs = state_shape(c);
    const uint64_t gs32 = matrix_bytes_f32(c.B * (int)ceil_div(channels, tpu_npu_num()), k);
    tpu_parallel_start();
    fp32_activation(c, l, gates.base, gates.base, l.at[R_G0], gs32, gate_shape, true);
    load_state_matrix(h_next, c.buffer + (global_addr_t)(u * c.es), c.B, c.H, c.H + u, c.dt);
    tpu_parallel_end();
    tpu_parallel_start();
    fp32_activation(c, l, l.at[R_G3], h_next, l.at[R_WORK], matrix_bytes_f32(c.B, per_lane(c.H)),
                    hs, false);
    store_activated_gates(gates, c.buffer, c.B, c.H, c.dt, matrix_store);
    tpu_parallel_end();
    copy_gate_blocks(c.buffer, l.at[R_G0], l.size[R_G0], c.B, c.H, u, c.dt);
    // cell = cell * f + i * tanh(g), in the element type.
    tpu_bdc_fp_mul(l.at[R_CELL], l.at[R_CELL], l.at[R_G1], &hs, nullptr, nullptr, nullptr, c.dt);
    tpu_bdc_fp_mul(l.at[R_G0], l.at[R_G0], l.at[R_G3], &hs, nullptr, nullptr, nullptr, c.dt);
    tpu_bdc_fp_add(l.at[R_CELL], l.at[R_CELL], l.at[R_G0], &hs, nullptr, nullptr, nullptr, c.dt);
}

// h = tanh(cell) * o into h_next.
void new_hidden(const lstm_call &c, const layout &l, local_addr_t h_next) {
    const dim4 hs = state_shape(c);
    fp32_activation(c, l, l.at[R_G3], l.at[R_CELL], l.at[R_WORK],
                    matrix_bytes_f32(c.B, per_lane(c.H)), hs, false);
    tpu_bdc_fp_mul(h_next, l.at[R_G3], l.at[R_G2], &hs, nullptr, nullptr, nullptr, c.dt);
}

// The initial states: H0 in the operand layout, C0 as a [B, H] matrix.
void load_initial(const lstm_call &c, const layout &l, int layer, int d) {
    load_operand(c, l.at[R_H0], state_at(c.H0, layer, d, c.D, c.B, c.H, c.es), c.B, 0, c.H, c.H,
                 c.H);
    load_state_matrix(l.at[R_CELL], state_at(c.C0, layer, d, c.D, c.B, c.H, c.es), c.B, c.H, c.H,
                      c.dt);
}

// The operand-layout state back to global memory (no step ran).
void store_operand_state(const lstm_call &c, global_addr_t dst, local_addr_t at) {
    const dim4 shape = {1, c.B, 1, c.H};
    if (c.feature)
        tpu_gdma_cpy_cw_trans_L2S(dst, at, &shape, nullptr, nullptr, c.dt);
    else
        tpu_gdma_cpy_L2S(dst, at, &shape, nullptr, nullptr, c.dt);
}

// After the time loop: the last hidden state to Y (resident mode), the
// final states to YH and YC.
void final_stores(const lstm_call &c, const seq_strides &s, const seq_areas &a, int l, int d,
                  local_addr_t hidden, local_addr_t cell, bool with_y) {
    if (with_y && c.output_y && c.T > 0) {
        const int p = position(c.T - 1, c.T, d);
        store_state_matrix(a.area[l % 2] + (global_addr_t)(y_offset(s, p, d) * c.es), hidden, c.B,
                           c.H, s.y_row, c.dt);
    }
    if (c.output_yh) {
        const global_addr_t dst = state_at(c.YH, l, d, c.D, c.B, c.H, c.es);
        if (c.T > 0)
            store_state_matrix(dst, hidden, c.B, c.H, c.H, c.dt);
        else
            store_operand_state(c, dst, hidden);
    }
    if (c.output_yc)
        store_state_matrix(state_at(c.YC, l, d, c.D, c.B, c.H, c.es), cell, c.B, c.H, c.H, c.dt);
}

// The previous hidden state ([B, H] matrix in h) to the output area at the
// previous position, or to the start of the scratch buffer when Y is not
// written, and back into h in the operand layout.
// With stored set the sliced mode has written Y already.
void restage_hidden(const lstm_call &c, const seq_strides &s, const seq_areas &a, int layer, int d,
                    int t, local_addr_t h, bool stored) {
    global_addr_t at = c.buffer;
    int64_t row = c.H;
    if (c.output_y) {
        at = a.area[layer % 2] + (global_addr_t)(y_offset(s, position(t - 1, c.T, d), d) * c.es);
        row = s.y_row;
    }
    if (!stored || !c.output_y) store_state_matrix(at, h, c.B, c.H, row, c.dt);
    load_operand(c, h, at, c.B, 0, c.H, c.H, row);
}

// ---- resident mode -----------------------------------------------------------------------

void resident_direction(const lstm_call &c, const layout &l, const seq_strides &s,
                        const seq_areas &a, weight_walk &ww, int layer, int d) {
    const int in_w = ww.in_w(layer), G = 4 * c.H, c4H = per_lane(G);
    const weight_walk::step w = ww.next(layer);
    load_weights(c, l.at[R_W_IN], w.w_in, in_w, 0, G);
    load_weights(c, l.at[R_W_REC], w.w_rec, c.H, 0, G);
    if (c.has_bias) {
        tpu_gdma_matrix_S2L(l.at[R_B_IN], w.b_in, 1, G, c4H, G, c.dt);
        tpu_gdma_matrix_S2L(l.at[R_B_REC], w.b_rec, 1, G, c4H, G, c.dt);
    }
    load_initial(c, l, layer, d);

    const int cs = align_up(c4H, c.EU);
    const lane_matrix gates = {l.at[R_P], c4H, cs, cs};
    const dim4 gate_shape = {c.B, lanes_used(G), 1, c4H};
    dim4 bias_stride;
    tpu_aligned_stride(&bias_stride, 0, &gate_shape, c.dt);
    bias_stride.n = 0;
    const local_addr_t hid[2] = {l.at[R_H0], l.at[R_H1]}, xb[2] = {l.at[R_X0], l.at[R_X1]};
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        const local_addr_t h_prev = hid[t % 2], h_next = hid[(t + 1) % 2], x = xb[t % 2];
        load_step_operand(c, s, a, layer, p, x);
        if (tpu_is_parallel_state()) tpu_parallel_end();
        // Outside any section, so that the recurrent product waits for the
        // reload of the state it reads.
        if (t > 0) restage_hidden(c, s, a, layer, d, t, h_prev, false);
        tpu_parallel_start();
        product(c, l.at[R_P], x, l.at[R_W_IN], in_w, G);
        product(c, l.at[R_G0], h_prev, l.at[R_W_REC], c.H, G);
        tpu_parallel_end();
        // Both products into the [B, 4H] matrix layout through the buffer.
        store_product(c, c.buffer, l.at[R_P], G);
        tpu_gdma_matrix_S2L(l.at[R_P], c.buffer, c.B, G, c4H, G, c.dt);
        tpu_parallel_start();
        store_product(c, c.buffer, l.at[R_G0], G);
        tpu_gdma_matrix_S2L(l.at[R_G0], c.buffer, c.B, G, c4H, G, c.dt);
        if (c.has_bias) {
            tpu_bdc_fp_add(l.at[R_P], l.at[R_P], l.at[R_B_IN], &gate_shape, nullptr, nullptr,
                           &bias_stride, c.dt);
            tpu_bdc_fp_add(l.at[R_P], l.at[R_P], l.at[R_B_REC], &gate_shape, nullptr, nullptr,
                           &bias_stride, c.dt);
        }
        tpu_parallel_end();
        tpu_bdc_fp_add(l.at[R_P], l.at[R_P], l.at[R_G0], &gate_shape, nullptr, nullptr, nullptr,
                       c.dt);
        activate_and_update(c, l, gates, lanes_used(G), h_next, true);
        // Left open: the next step's input load overlaps it.
        tpu_parallel_start();
        new_hidden(c, l, h_next);
    }
    QK_REQ_ASSERT_AT(tpu_is_parallel_state(), "nodechip_pytorch_lstm_fp16", 1345,
                     "tpu_is_parallel_state()");
    if (tpu_is_parallel_state()) tpu_parallel_end();
    final_stores(c, s, a, layer, d, hid[c.T > 0 ? c.T % 2 : 0], l.at[R_CELL], true);
}

// ---- sliced mode -------------------------------------------------------------------------

struct slicing {
    int S, width;
};

void sliced_direction(const lstm_call &c, const layout &l, const slicing &sl, const seq_strides &s,
                      const seq_areas &a, weight_walk &ww, int layer, int d) {
    const int in_w = ww.in_w(layer), G = 4 * c.H;
    const weight_walk::step w = ww.next(layer);
    load_initial(c, l, layer, d);

    const int k = sl.S == 1 ? per_lane(G) : c.EU;
    const int channels = ceil_div(G, k), cs = align_up(k, c.EU);
    const lane_matrix gates = {l.at[R_P], k, cs, cs * (int)ceil_div(channels, tpu_npu_num())};
    const local_addr_t hid = l.at[R_H0], x = l.at[R_X0];
    const local_addr_t p_in = l.at[R_WORK];
    const local_addr_t p_rec = p_in + (uint32_t)(l.size[R_WORK] / 2 / 64 * 64);
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        load_step_operand(c, s, a, layer, p, x);
        if (t > 0) restage_hidden(c, s, a, layer, d, t, hid, true);
        for (int j = 0; j < sl.S; j++) {
            const int col = j * sl.width, wk = std::min(sl.width, G - col);
            const int kw = sl.S == 1 ? k : std::min(c.EU, wk);
            if (sl.S > 1 || t == 0) {
                load_weights(c, l.at[R_W_IN], w.w_in, in_w, col, wk);
                load_weights(c, l.at[R_W_REC], w.w_rec, c.H, col, wk);
                if (c.has_bias) {
                    const global_addr_t off = (global_addr_t)(col * c.es);
                    tpu_gdma_matrix_S2L(l.at[R_B_IN], w.b_in + off, 1, wk, kw, G, c.dt);
                    tpu_gdma_matrix_S2L(l.at[R_B_REC], w.b_rec + off, 1, wk, kw, G, c.dt);
                }
            }
            product(c, p_in, x, l.at[R_W_IN], in_w, wk);
            product(c, p_rec, hid, l.at[R_W_REC], c.H, wk);
            // The slice's columns of the gate matrix, and the recurrent
            // product as a [B, wk] matrix in gate buffer 0.
            lane_matrix slice = gates;
            slice.base = gates.base + (uint32_t)((col / k) / tpu_npu_num() * cs * c.es);
            store_product(c, c.buffer, p_in, wk);
            move_cols(slice, c.buffer, c.B, 0, wk, wk, c.dt, true);
            store_product(c, c.buffer, p_rec, wk);
            tpu_gdma_matrix_S2L(l.at[R_G0], c.buffer, c.B, wk, kw, wk, c.dt);
            const dim4 shape = {c.B, (int)ceil_div(wk, kw), 1, kw};
            const dim4 gstride = {slice.n_stride, slice.c_stride, kw, 1};
            dim4 bstride;
            tpu_aligned_stride(&bstride, 0, &shape, c.dt);
            bstride.n = 0;
            if (c.has_bias) {
                tpu_bdc_fp_add(slice.base, slice.base, l.at[R_B_IN], &shape, &gstride, &gstride,
                               &bstride, c.dt);
                tpu_bdc_fp_add(slice.base, slice.base, l.at[R_B_REC], &shape, &gstride, &gstride,
                               &bstride, c.dt);
            }
            tpu_bdc_fp_add(slice.base, slice.base, l.at[R_G0], &shape, &gstride, &gstride, nullptr,
                           c.dt);
        }
        activate_and_update(c, l, gates, channels, hid, sl.S == 1);
        new_hidden(c, l, hid);
        if (c.output_y)
            store_state_matrix(a.area[layer % 2] + (global_addr_t)(y_offset(s, p, d) * c.es), hid,
                               c.B, c.H, s.y_row, c.dt);
    }
    final_stores(c, s, a, layer, d, hid, l.at[R_CELL], false);
}

void nodechip_pytorch_lstm_serial_fp16(lstm_call c) {
    c.feature = feature_on_lanes(c.T, c.B, c.I, c.H, c.D, c.L, c.EU);
    const int G = 4 * c.H, npu = tpu_npu_num();
    layout l = resident_layout(c);
    l.size[R_X1] = l.size[R_H1] = 0;
    // The two products of a slice share the work region.
    auto size_work = [&](int width) {
        const uint64_t p = c.feature ? rows_on_lanes(c, width, c.B) : rows_on_lanes(c, c.B, width);
        l.size[R_WORK] = std::max<uint64_t>(l.size[R_WORK], 2 * (uint64_t)align_up((int)p, 64));
    };
    size_work(G);
    l.place();
    slicing sl = {1, G};
    if (!l.fits()) {
        QK_ASSERT_AT(G > npu * c.EU, "nodechip_pytorch_lstm_serial_fp16", 183, "false",
                     "LSTM scale is too great to split satisfying Local Memory size!");
        sl = {(int)ceil_div(G, npu * c.EU), npu * c.EU};
        const int mi = max_in(c);
        l.size[R_W_IN] =
            c.feature ? rows_on_lanes(c, sl.width, mi) : rows_on_lanes(c, mi, sl.width);
        l.size[R_W_REC] =
            c.feature ? rows_on_lanes(c, sl.width, c.H) : rows_on_lanes(c, c.H, sl.width);
        l.size[R_B_IN] = l.size[R_B_REC] = c.has_bias ? (uint64_t)c.EU * c.es : 0;
        const uint64_t rows = (uint64_t)c.B * ceil_div(ceil_div(G, c.EU), npu);
        l.size[R_WORK] = 0;
        size_gates(c, l, rows * c.EU * c.es, rows * c.EU * 4, 0, 0);
        size_work(sl.width);
        l.place();
        QK_ASSERT_AT(l.fits(), "nodechip_pytorch_lstm_serial_fp16", 183, "false",
                     "LSTM scale is too great to split satisfying Local Memory size!");
    }
    // The second sequence area starts at element 5 * B * H of the buffer.
    sequence_plan plan =
        plan_sequences(c, 4 * c.H, c.es, (int64_t)5 * c.B * c.H, QK_SRC_PATH,
                       "nodechip_pytorch_lstm_serial_fp16", 210, "LSTM unknown batch mode");
    tpu_bdc_load_fp32_exp_coeff(l.at[R_EXP_COEFF]);
    tpu_bdc_load_fp32_exp_table(l.at[R_EXP_TABLE]);
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) sliced_direction(c, l, sl, plan.s, plan.a, plan.ww, layer, d);
}

}  // namespace

void nodechip_pytorch_lstm_fp16(global_addr_t X, global_addr_t H0, global_addr_t C0,
                                global_addr_t Y, global_addr_t YH, global_addr_t YC,
                                global_addr_t weights, global_addr_t bias, global_addr_t buffer,
                                bool has_bias, bool output_y, bool output_yh, bool output_yc, int T,
                                int B, int I, int H, int batch_mode, bool bidirectional, int L,
                                data_type_t dtype) {
    check_sizes(B, I, H, QK_SRC_PATH, "nodechip_pytorch_lstm_fp16", __LINE__);
    lstm_call c;
    static_cast<recurrent_call &>(c) =
        make_call(X, H0, C0, Y, YH, YC, weights, bias, buffer, has_bias, output_y, output_yh,
                  output_yc, T, B, I, H, batch_mode, bidirectional, L);
    c.dt = dtype;
    c.es = tpu_data_type_size(dtype);
    c.EU = tpu_eu_num(dtype);
    c.feature = feature_on_lanes(T, B, I, H, c.D, L, c.EU);
    const layout l = resident_layout(c);
    if (!l.fits()) {
        nodechip_pytorch_lstm_serial_fp16(c);
        return;
    }
    // The second sequence area starts at element 5 * B * H of the buffer.
    sequence_plan plan =
        plan_sequences(c, 4 * c.H, c.es, (int64_t)5 * c.B * c.H, QK_SRC_PATH,
                       "nodechip_pytorch_lstm_fp16", 857, "LSTM unknown batch mode");
    tpu_bdc_load_fp32_exp_coeff(l.at[R_EXP_COEFF]);
    tpu_bdc_load_fp32_exp_table(l.at[R_EXP_TABLE]);
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) resident_direction(c, l, plan.s, plan.a, plan.ww, layer, d);
}
