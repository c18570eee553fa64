// The FP32 LSTM layer. Per layer and direction the weights stay resident
// while the time loop runs; each step forms the gate pre-activations with two
// matrix products, re-lays the gate blocks through the scratch buffer so that
// they line up with the [B, H] state, and updates the cell and hidden states
// in local memory. When the resident layout does not fit, the sliced mode
// cuts the gate columns into slices whose weights are reloaded every step.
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

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_pytorch_lstm";

namespace {

using namespace qk::rnn;

constexpr data_type_t DT = DT_FP32;
constexpr int ES = 4;

// This layer's own regions: the gate pre-activations, the four gate
// buffers, the extension of the sigmoid work area.
enum : int { R_GATES = 11, R_GI, R_GF, R_GO, R_GG, R_EXT };

using layout = region_layout<R_COUNT>;

using lstm_call = recurrent_call;

// Bytes per lane of a [rows, width] FP32 matrix with k columns per lane.
uint64_t matrix_bytes(int rows, int k) {
    return (uint64_t)rows * (uint64_t)align_up(k, tpu_eu_num(DT)) * ES;
}

int max_in(const lstm_call &c) { return c.L == 1 ? c.I : std::max(c.I, c.D * c.H); }

layout resident_layout(const lstm_call &c) {
    const int EU = tpu_eu_num(DT);
    layout l;
    const uint64_t hs = matrix_bytes(c.B, per_lane(c.H));
    const uint64_t gs = matrix_bytes(c.B, per_lane(4 * c.H));
    const uint64_t c4 = (uint64_t)align_up(per_lane(4 * c.H), EU) * ES;
    uint64_t xs = matrix_bytes(c.B, per_lane(c.I));
    if (c.L > 1) xs = std::max(xs, matrix_bytes(c.B, per_lane(c.D * c.H)));
    l.size[R_EXP_COEFF] = (uint64_t)align_up(32, EU) * ES;
    l.size[R_EXP_TABLE] = (uint64_t)align_up(192, EU) * ES;
    l.size[R_X0] = l.size[R_X1] = xs;
    l.size[R_H0] = l.size[R_H1] = l.size[R_CELL] = hs;
    l.size[R_W_IN] = c4 * (uint64_t)max_in(c);
    l.size[R_W_REC] = c4 * (uint64_t)c.H;
    l.size[R_B_IN] = l.size[R_B_REC] = c.has_bias ? c4 : 0;
    l.size[R_GATES] = gs;
    l.size[R_GI] = l.size[R_GF] = l.size[R_GO] = l.size[R_GG] = hs;
    l.size[R_EXT] = 4 * hs < 2 * gs ? 2 * gs - 4 * hs : 0;
    l.place();
    return l;
}

// The gate matrix of one step: resident and one-slice modes keep it as a
// [B, 4H] matrix with c4H columns per lane; several slices keep it as the
// aligned {B, ceil(4H / EU), 1, EU} tensor.
struct gate_view {
    lane_matrix m;
    int channels;
};

gate_view gates_of(const lstm_call &c, const layout &l, int k) {
    const int EU = tpu_eu_num(DT);
    const int chans = ceil_div(4 * c.H, k);
    const int cs = align_up(k, EU);
    return {{l.at[R_GATES], k, cs, cs * (int)ceil_div(chans, tpu_npu_num())}, chans};
}

dim4 state_shape(const lstm_call &c) { return {c.B, lanes_used(c.H), 1, per_lane(c.H)}; }

// cell = cell * f + i * tanh(g).
void update_cell(const lstm_call &c, const layout &l) {
    const dim4 hs = state_shape(c);
    tpu_bdc_fp_mul(l.at[R_CELL], l.at[R_CELL], l.at[R_GF], &hs, nullptr, nullptr, nullptr, DT);
    tpu_bdc_fp32_mac(l.at[R_CELL], l.at[R_GI], l.at[R_GG], &hs, nullptr, nullptr, nullptr);
}

// h = tanh(cell) * o into the hidden buffer at.
void new_hidden(const lstm_call &c, const layout &l, uint32_t at) {
    const dim4 hs = state_shape(c);
    tpu_bdc_fp32_tanh(l.at[R_GI], l.at[R_CELL], l.at[R_GF], l.at[R_GG], l.at[R_EXP_COEFF],
                      l.at[R_EXP_TABLE], &hs);
    tpu_bdc_fp_mul(at, l.at[R_GI], l.at[R_GO], &hs, nullptr, nullptr, nullptr, DT);
}

void store_state(const lstm_call &c, global_addr_t dst, uint32_t at, int64_t row_stride) {
    store_state_matrix(dst, at, c.B, c.H, row_stride, DT);
}

void load_state(const lstm_call &c, uint32_t at, global_addr_t src) {
    load_state_matrix(at, src, c.B, c.H, c.H, DT);
}

// After the time loop: the last hidden state to Y (resident mode), the
// final states to YH and YC.
void final_stores(const lstm_call &c, const seq_strides &s, const seq_areas &a, int l, int d,
                  uint32_t hidden, uint32_t cell, bool with_y) {
    if (with_y && c.output_y && c.T > 0) {
        const int p = position(c.T - 1, c.T, d);
        store_state(c, a.area[l % 2] + (global_addr_t)(y_offset(s, p, d) * ES), hidden, s.y_row);
    }
    if (c.output_yh) store_state(c, state_at(c.YH, l, d, c.D, c.B, c.H, ES), hidden, c.H);
    if (c.output_yc) store_state(c, state_at(c.YC, l, d, c.D, c.B, c.H, ES), cell, c.H);
}

// From the pre-activations in the gate matrix to the new cell state: the
// candidate block to the buffer, sigmoid over all gates while the raw
// candidate comes back into h_next, tanh of the candidate while the
// activated gates go out, the per-row copies and the cell update.
void activate_and_update(const lstm_call &c, const layout &l, const gate_view &gv, uint32_t h_next,
                         bool one_matrix) {
    const int u = 3 * c.H % gv.m.k;
    const dim4 gate_shape = {c.B, gv.channels, 1, gv.m.k};
    const dim4 hs = state_shape(c);
    store_candidate_block(gv.m, c.buffer, c.B, c.H, DT, one_matrix);
    tpu_parallel_start();
    tpu_bdc_fp32_sigmoid(l.at[R_GATES], l.at[R_GATES], l.at[R_GI],
                         l.at[R_GI] + (uint32_t)l.size[R_GATES], l.at[R_EXP_COEFF],
                         l.at[R_EXP_TABLE], &gate_shape);
    load_state_matrix(h_next, c.buffer + (global_addr_t)(u * ES), c.B, c.H, c.H + u, DT);
    tpu_parallel_end();
    tpu_parallel_start();
    tpu_bdc_fp32_tanh(l.at[R_GG], h_next, l.at[R_GI], l.at[R_GF], l.at[R_EXP_COEFF],
                      l.at[R_EXP_TABLE], &hs);
    store_activated_gates(gv.m, c.buffer, c.B, c.H, DT, one_matrix);
    tpu_parallel_end();
    copy_gate_blocks(c.buffer, l.at[R_GI], l.size[R_GI], c.B, c.H, u, DT);
    update_cell(c, l);
}

// One layer and direction in resident mode.
void resident_direction(const lstm_call &c, const layout &l, const seq_strides &s,
                        const seq_areas &a, weight_walk &ww, int layer, int d) {
    const int in_w = ww.in_w(layer);
    const int cin = per_lane(in_w), cH = per_lane(c.H), c4H = per_lane(4 * c.H);
    const int G = 4 * c.H;
    const weight_walk::step w = ww.next(layer);
    tpu_gdma_matrix_S2L(l.at[R_W_IN], w.w_in, in_w, G, c4H, G, DT);
    tpu_gdma_matrix_S2L(l.at[R_W_REC], w.w_rec, c.H, G, c4H, G, DT);
    if (c.has_bias) {
        tpu_gdma_matrix_S2L(l.at[R_B_IN], w.b_in, 1, G, c4H, G, DT);
        tpu_gdma_matrix_S2L(l.at[R_B_REC], w.b_rec, 1, G, c4H, G, DT);
    }
    load_state(c, l.at[R_H0], state_at(c.H0, layer, d, c.D, c.B, c.H, ES));
    load_state(c, l.at[R_CELL], state_at(c.C0, layer, d, c.D, c.B, c.H, ES));

    const gate_view gv = gates_of(c, l, c4H);
    const uint32_t hid[2] = {l.at[R_H0], l.at[R_H1]}, xb[2] = {l.at[R_X0], l.at[R_X1]};
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        const uint32_t h_prev = hid[t % 2], h_next = hid[(t + 1) % 2], x = xb[t % 2];
        load_step_input(c, s, a, layer, p, x, DT);
        if (tpu_is_parallel_state()) tpu_parallel_end();
        tpu_parallel_start();
        if (c.output_y && t > 0) {
            const int pp = position(t - 1, c.T, d);
            store_state(c, a.area[layer % 2] + (global_addr_t)(y_offset(s, pp, d) * ES), h_prev,
                        s.y_row);
        }
        tpu_bdc_fp32_mm(l.at[R_GATES], h_prev, l.at[R_W_REC], l.at[R_B_REC], c.B, c.H, G, cH, c4H,
                        c.has_bias, false);
        tpu_bdc_fp32_mm(l.at[R_GATES], x, l.at[R_W_IN], l.at[R_B_IN], c.B, in_w, G, cin, c4H,
                        c.has_bias, true);
        tpu_parallel_end();
        activate_and_update(c, l, gv, h_next, true);
        // Left open: the next step's input load overlaps it.
        tpu_parallel_start();
        new_hidden(c, l, h_next);
    }
    QK_REQ_ASSERT_AT(tpu_is_parallel_state(), "nodechip_pytorch_lstm", 741,
                     "tpu_is_parallel_state()");
    if (tpu_is_parallel_state()) tpu_parallel_end();
    final_stores(c, s, a, layer, d, hid[c.T > 0 ? c.T % 2 : 0], l.at[R_CELL], true);
}

// ---- sliced mode ----------------------------------------------------------------------

constexpr int kSliceLanes = 64;  // a slice is one EU-wide channel per lane

struct slicing {
    int S;      // slices
    int width;  // columns per slice
};

// One layer and direction in sliced mode.
void sliced_direction(const lstm_call &c, const layout &l, const slicing &sl, const seq_strides &s,
                      const seq_areas &a, weight_walk &ww, int layer, int d) {
    const int EU = tpu_eu_num(DT);
    const int in_w = ww.in_w(layer);
    const int cin = per_lane(in_w), cH = per_lane(c.H);
    const int G = 4 * c.H;
    const weight_walk::step w = ww.next(layer);
    load_state(c, l.at[R_H0], state_at(c.H0, layer, d, c.D, c.B, c.H, ES));
    load_state(c, l.at[R_CELL], state_at(c.C0, layer, d, c.D, c.B, c.H, ES));

    const int k = sl.S == 1 ? per_lane(G) : EU;
    const gate_view gv = gates_of(c, l, k);
    const uint32_t hid = l.at[R_H0], x = l.at[R_X0];
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        load_step_input(c, s, a, layer, p, x, DT);
        for (int j = 0; j < sl.S; j++) {
            const int col = j * sl.width, wk = std::min(sl.width, G - col);
            const int kw = sl.S == 1 ? k : std::min(EU, wk);
            if (sl.S > 1 || t == 0) {
                const global_addr_t off = (global_addr_t)(col * ES);
                tpu_gdma_matrix_S2L(l.at[R_W_IN], w.w_in + off, in_w, wk, kw, G, DT);
                tpu_gdma_matrix_S2L(l.at[R_W_REC], w.w_rec + off, c.H, wk, kw, G, DT);
                if (c.has_bias) {
                    tpu_gdma_matrix_S2L(l.at[R_B_IN], w.b_in + off, 1, wk, kw, G, DT);
                    tpu_gdma_matrix_S2L(l.at[R_B_REC], w.b_rec + off, 1, wk, kw, G, DT);
                }
            }
            // One slice fills the gate region itself; several go through
            // gate buffer i and are copied into their channels j * 64 on.
            const uint32_t out = sl.S == 1 ? l.at[R_GATES] : l.at[R_GI];
            tpu_bdc_fp32_mm(out, hid, l.at[R_W_REC], l.at[R_B_REC], c.B, c.H, wk, cH, kw,
                            c.has_bias, false);
            tpu_bdc_fp32_mm(out, x, l.at[R_W_IN], l.at[R_B_IN], c.B, in_w, wk, cin, kw, c.has_bias,
                            true);
            if (sl.S > 1) {
                const dim4 shape = {c.B, (int)ceil_div(wk, kw), 1, kw};
                const dim4 dst_stride = {gv.m.n_stride, gv.m.c_stride, kw, 1};
                tpu_bdc_cpy(l.at[R_GATES] + (uint32_t)(j * EU * ES), out, &shape, &dst_stride,
                            nullptr, DT);
            }
        }
        activate_and_update(c, l, gv, hid, sl.S == 1);
        new_hidden(c, l, hid);
        if (c.output_y)
            store_state(c, a.area[layer % 2] + (global_addr_t)(y_offset(s, p, d) * ES), hid,
                        s.y_row);
    }
    final_stores(c, s, a, layer, d, hid, l.at[R_CELL], false);
}

void nodechip_pytorch_lstm_serial(const lstm_call &c) {
    layout l = resident_layout(c);
    l.size[R_X1] = l.size[R_H1] = 0;
    l.place();
    slicing sl = {1, 4 * c.H};
    if (!l.fits()) {
        const int EU = tpu_eu_num(DT);
        const int G = 4 * c.H;
        QK_ASSERT_AT(G > kSliceLanes * EU, "nodechip_pytorch_lstm_serial", 122, "false",
                     "LSTM scale is too great to split satisfying Local Memory size!");
        sl = {(int)ceil_div(G, kSliceLanes * EU), kSliceLanes * EU};
        const uint64_t hs = l.size[R_H0];
        const uint64_t gs = (uint64_t)c.B * ceil_div(ceil_div(G, EU), tpu_npu_num()) * EU * ES;
        l.size[R_W_IN] = (uint64_t)max_in(c) * EU * ES;
        l.size[R_W_REC] = (uint64_t)c.H * EU * ES;
        l.size[R_B_IN] = l.size[R_B_REC] = c.has_bias ? (uint64_t)EU * ES : 0;
        l.size[R_GATES] = gs;
        l.size[R_EXT] = 4 * hs < 2 * gs ? 2 * gs - 4 * hs : 0;
        l.place();
        QK_ASSERT_AT(l.fits(), "nodechip_pytorch_lstm_serial", 122, "false",
                     "LSTM scale is too great to split satisfying Local Memory size!");
    }
    // The second sequence area starts at element 5 * B * H of the buffer.
    sequence_plan plan =
        plan_sequences(c, 4 * c.H, ES, (int64_t)5 * c.B * c.H, QK_SRC_PATH,
                       "nodechip_pytorch_lstm_serial", 149, "LSTM unknown batch mode");
    tpu_bdc_load_fp32_exp_coeff(l.at[R_EXP_COEFF]);
    tpu_bdc_load_fp32_exp_table(l.at[R_EXP_TABLE]);
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) sliced_direction(c, l, sl, plan.s, plan.a, plan.ww, layer, d);
}

}  // namespace

void nodechip_pytorch_lstm(global_addr_t X, global_addr_t H0, global_addr_t C0, global_addr_t Y,
                           global_addr_t YH, global_addr_t YC, global_addr_t weights,
                           global_addr_t bias, global_addr_t buffer, bool has_bias, bool output_y,
                           bool output_yh, bool output_yc, int T, int B, int I, int H,
                           int batch_mode, bool bidirectional, int L) {
    check_sizes(B, I, H, QK_SRC_PATH, "nodechip_pytorch_lstm", __LINE__);
    const lstm_call c = make_call(X, H0, C0, Y, YH, YC, weights, bias, buffer, has_bias, output_y,
                                  output_yh, output_yc, T, B, I, H, batch_mode, bidirectional, L);
    const layout l = resident_layout(c);
    if (!l.fits()) {
        nodechip_pytorch_lstm_serial(c);
        return;
    }
    // The second sequence area starts at element 5 * B * H of the buffer.
    sequence_plan plan = plan_sequences(c, 4 * c.H, ES, (int64_t)5 * c.B * c.H, QK_SRC_PATH,
                                        "nodechip_pytorch_lstm", 508, "LSTM unknown batch mode");
    tpu_bdc_load_fp32_exp_coeff(l.at[R_EXP_COEFF]);
    tpu_bdc_load_fp32_exp_table(l.at[R_EXP_TABLE]);
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) resident_direction(c, l, plan.s, plan.a, plan.ww, layer, d);
}
