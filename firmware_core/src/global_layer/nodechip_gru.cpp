// The FP32 GRU layer. The merged form lays the weights of the reset and
// update gates lane by lane next to the hidden units they act on, so one
// product gives both gates already aligned with the hidden state; r is used
// in place through a stride and z makes one round trip through the scratch
// buffer. The normal form keeps every gate separate and serves hidden sizes
// that cannot merge and layouts that do not fit.
#include <stdint.h>
#include <stdio.h>

#include "nodechip_gru.h"
#include "qk_fatal.h"
#include "recurrent_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_gru";

namespace {

using namespace qk::rnn;

constexpr data_type_t DT = DT_FP32;
constexpr int ES = 4;
// One more than the highest region index below. The fit check in nodechip_gru_normal walks this
// many sizes, so a new region must raise it.
constexpr int kRegions = 24;

// Regions of both forms. Merged: 6, 9, 12, 15 hold r and z together (7,
// 10, 13, 16 empty), 18 the r and z pre-activations, 22 and 23 the sigmoid
// work. Normal: 6 to 17 every gate apart (r, z, n), 18 and 23 empty.
enum region {
    R_EXP_COEFF = 0,
    R_EXP_TABLE = 1,
    R_X0 = 2,
    R_X1 = 3,
    R_H0 = 4,
    R_H1 = 5,
    R_W_IN = 6,   // r (merged: r and z), z, n
    R_W_REC = 9,  // r (merged: r and z), z, n
    R_B_IN = 12,
    R_B_REC = 15,
    R_RZ = 18,
    R_T0 = 19,
    R_T1 = 20,
    R_T2 = 21,
    R_T3 = 22,
    R_T4 = 23,
};

using layout = region_layout<kRegions>;

// The gate numbers do three jobs: they give the order of the matrices in the weight memory, the
// offset from a region such as R_W_IN, and, for r and z, the half of a merged region. Renumbering
// them would break all three.
constexpr int kGateR = 0, kGateZ = 1, kGateN = 2;

// Layers after the first read the outputs of every direction side by side, so their input is D * H
// wide. With I = 10, H = 32 and D = 2 the weight regions need 64 rows.
int max_in(const recurrent_call &c) { return c.L == 1 ? c.I : std::max(c.I, c.D * c.H); }

// Bytes one row of k elements takes in a lane once it is padded to whole execution units. With 16
// units, k = 10 takes 64 bytes, and k = 20 takes 128.
uint64_t row_bytes(int k) { return (uint64_t)align_up(k, tpu_eu_num(DT)) * ES; }

// Regions 0 to 5, the same in both forms.
void size_common(const recurrent_call &c, layout &l) {
    uint64_t xs = c.B * row_bytes(per_lane(c.I));
    // One pair of input regions serves all layers, so it takes the larger of the two padded
    // widths.
    if (c.L > 1) xs = std::max(xs, c.B * row_bytes(per_lane(c.D * c.H)));
    l.size[R_EXP_COEFF] = 128;
    l.size[R_EXP_TABLE] = 768;
    // Both the inputs and the hidden states come in pairs, so one can be filled while the other is
    // still being read.
    l.size[R_X0] = l.size[R_X1] = xs;
    l.size[R_H0] = l.size[R_H1] = c.B * row_bytes(per_lane(c.H));
}

layout merged_layout(const recurrent_call &c) {
    layout l;
    size_common(c, l);
    const int cH = per_lane(c.H), c2H = 2 * cH;
    const uint64_t hs = c.B * row_bytes(cH), gs2 = c.B * row_bytes(c2H);
    // The r and z weights share one row of 2 * cH elements, so the padding is applied once to the
    // pair and not to each half. The n weights keep a region of their own at the usual width.
    l.size[R_W_IN] = row_bytes(c2H) * max_in(c);
    l.size[R_W_IN + kGateN] = row_bytes(cH) * max_in(c);
    l.size[R_W_REC] = row_bytes(c2H) * c.H;
    l.size[R_W_REC + kGateN] = row_bytes(cH) * c.H;
    if (c.has_bias) {
        l.size[R_B_IN] = l.size[R_B_REC] = row_bytes(c2H);
        l.size[R_B_IN + kGateN] = l.size[R_B_REC + kGateN] = row_bytes(cH);
    }
    l.size[R_RZ] = gs2;
    l.size[R_T0] = l.size[R_T1] = l.size[R_T2] = hs;
    // Double width, because the sigmoid works on r and z in one call. The tanh later uses the same
    // two regions with the narrower single-gate shape.
    l.size[R_T3] = l.size[R_T4] = gs2;
    l.place();
    return l;
}

layout normal_layout(const recurrent_call &c) {
    layout l;
    size_common(c, l);
    const int cH = per_lane(c.H);
    for (int g = 0; g < 3; g++) {
        l.size[R_W_IN + g] = row_bytes(cH) * max_in(c);
        l.size[R_W_REC + g] = row_bytes(cH) * c.H;
        // Without bias the regions get no space. Their addresses are still passed to mm, which
        // hands has_bias on with them.
        l.size[R_B_IN + g] = l.size[R_B_REC + g] = c.has_bias ? row_bytes(cH) : 0;
    }
    // Four work regions are enough because normal_direction reuses them in a fixed order and
    // borrows the next hidden state's region once.
    l.size[R_T0] = l.size[R_T1] = l.size[R_T2] = l.size[R_T3] = c.B * row_bytes(cH);
    l.place();
    return l;
}

dim4 state_shape(const recurrent_call &c) { return {c.B, lanes_used(c.H), 1, per_lane(c.H)}; }

// Computes Y = L * R + bias, or adds that to Y when acc is set. L is [B, rows_in] and R is
// [rows_in, cols]; L_w and R_w are their widths per lane. Callers pair a first call without acc
// for the hidden state with a second one with acc for the input, so both biases end up in the sum.
void mm(const recurrent_call &c, uint32_t Y, uint32_t L, uint32_t R, uint32_t bias, int rows_in,
        int cols, int L_w, int R_w, bool acc) {
    tpu_bdc_fp32_mm(Y, L, R, bias, c.B, rows_in, cols, L_w, R_w, c.has_bias, acc);
}

// After the time loop: the last hidden state to Y, the final one to YH.
void final_stores(const recurrent_call &c, const sequence_plan &pl, int l, int d, uint32_t hidden) {
    // The time loop stores each state one step late, so the state of step T - 1 is still only in
    // local memory here.
    if (c.output_y && c.T > 0) {
        const int p = position(c.T - 1, c.T, d);
        // Layers alternate between the two sequence areas by parity. This must pick the same area
        // as store_previous does.
        store_state_matrix(pl.a.area[l % 2] + (global_addr_t)(y_offset(pl.s, p, d) * ES), hidden,
                           c.B, c.H, pl.s.y_row, DT);
    }
    if (c.output_yh)
        store_state_matrix(state_at(c.YH, l, d, c.D, c.B, c.H, ES), hidden, c.B, c.H, c.H, DT);
}

// The previous hidden state to the output area at the previous position.
void store_previous(const recurrent_call &c, const sequence_plan &pl, int l, int d, int t,
                    uint32_t h_prev) {
    // At step 0 the region holds the initial state, which is not an output. Later steps run this
    // store beside their own products, which is sound because h_prev is only read until the next
    // step overwrites it.
    if (!c.output_y || t == 0) return;
    const int pp = position(t - 1, c.T, d);
    store_state_matrix(pl.a.area[l % 2] + (global_addr_t)(y_offset(pl.s, pp, d) * ES), h_prev, c.B,
                       c.H, pl.s.y_row, DT);
}

// ---- merged form -------------------------------------------------------------------------

// The aligned strides of a merged {rows, n2H, 1, c2H} tensor.
dim4 merged_stride(const recurrent_call &c, int rows) {
    // The strides come from the full 2 * cH width, so a copy or product of only cH elements steps
    // over the other gate. With cH = 10 and 16 execution units the row stride is 32 elements,
    // where a lone 10-wide tensor would use 16.
    const int cH = per_lane(c.H);
    const dim4 shape = {rows, lanes_used(c.H), 1, 2 * cH};
    dim4 st;
    tpu_aligned_stride(&st, 0, &shape, DT);
    return st;
}

// A gate's [rows, H] matrix into its half of a merged region (r at lane
// offset 0, z at cH elements).
void load_merged_half(const recurrent_call &c, uint32_t region, global_addr_t src, int rows,
                      int gate) {
    const int cH = per_lane(c.H);
    const dim4 shape = {rows, lanes_used(c.H), 1, cH};
    const dim4 ds = merged_stride(c, rows);
    // The global matrix is dense: H elements from row to row and cH from lane to lane. The copy
    // takes exactly H elements per row only when the lanes in use are all full, which the merge
    // condition in nodechip_gru ensures.
    const dim4 ss = {c.H, cH, cH, 1};
    // With cH = 2, r fills elements 0 and 1 of each lane's row, and z starts at byte 8 with
    // elements 2 and 3.
    tpu_gdma_cpy_S2L(region + (uint32_t)(gate * cH * ES), src, &shape, &ds, &ss, DT);
}

void merged_direction(const recurrent_call &c, const layout &l, sequence_plan &pl, int layer,
                      int d) {
    const int in_w = pl.ww.in_w(layer), H = c.H;
    const int cin = per_lane(in_w), cH = per_lane(H), c2H = 2 * cH;
    // The walk takes no direction argument and moves on with each call, so this must run once per
    // direction, in the order in which the weights are stored.
    const weight_walk::step w = pl.ww.next(layer);
    // Byte size of one gate's matrix, computed in 64 bits before it is scaled by the gate number.
    // With in_w = 10 and H = 4 it is 160 bytes, so z starts at 160 and n at 320.
    const int64_t in_mat = (int64_t)in_w * H * ES, rec_mat = (int64_t)H * H * ES;
    for (int g : {kGateR, kGateZ}) {
        load_merged_half(c, l.at[R_W_IN], w.w_in + (global_addr_t)(g * in_mat), in_w, g);
        load_merged_half(c, l.at[R_W_REC], w.w_rec + (global_addr_t)(g * rec_mat), H, g);
    }
    load_state_matrix(l.at[R_W_IN + kGateN], w.w_in + (global_addr_t)(2 * in_mat), in_w, H, H, DT);
    load_state_matrix(l.at[R_W_REC + kGateN], w.w_rec + (global_addr_t)(2 * rec_mat), H, H, H, DT);
    if (c.has_bias) {
        for (int g : {kGateR, kGateZ}) {
            load_merged_half(c, l.at[R_B_IN], w.b_in + (global_addr_t)(g * H * ES), 1, g);
            load_merged_half(c, l.at[R_B_REC], w.b_rec + (global_addr_t)(g * H * ES), 1, g);
        }
        load_state_matrix(l.at[R_B_IN + kGateN], w.b_in + (global_addr_t)(2 * H * ES), 1, H, H, DT);
        load_state_matrix(l.at[R_B_REC + kGateN], w.b_rec + (global_addr_t)(2 * H * ES), 1, H, H,
                          DT);
    }
    load_state_matrix(l.at[R_H0], state_at(c.H0, layer, d, c.D, c.B, H, ES), c.B, H, H, DT);

    const dim4 rz_shape = {c.B, lanes_used(H), 1, c2H};
    const dim4 hs = state_shape(c);
    const dim4 rz_stride = merged_stride(c, c.B);
    const dim4 z_global = {H, cH, cH, 1};
    // z occupies elements B * H up to 2 * B * H of the buffer, ending where the second sequence
    // area begins. With B = 2 and H = 8 that is 16 to 31, and the area starts at 32.
    const global_addr_t z_stage = c.buffer + (global_addr_t)((int64_t)c.B * H * ES);
    // Step t reads hid[t % 2] and writes the other one, so the old state stays intact for the
    // store and for h - n.
    const uint32_t hid[2] = {l.at[R_H0], l.at[R_H1]}, xb[2] = {l.at[R_X0], l.at[R_X1]};
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        const uint32_t h = hid[t % 2], h_next = hid[(t + 1) % 2], x = xb[t % 2];
        // Issued while the previous step's last section is still open, so the load overlaps the
        // final multiply and add. Closing that section next guarantees that x has arrived before
        // the products read it. At t = 0 there is no section to close.
        load_step_input(c, pl.s, pl.a, layer, p, x, DT);
        if (tpu_is_parallel_state()) tpu_parallel_end();
        tpu_parallel_start();
        store_previous(c, pl, layer, d, t, h);
        // One product over 2 * H columns yields both gates. Each lane's row of R_RZ then holds cH
        // values of r followed by cH of z, the same split as in the weights.
        mm(c, l.at[R_RZ], h, l.at[R_W_REC], l.at[R_B_REC], H, 2 * H, cH, c2H, false);
        mm(c, l.at[R_RZ], x, l.at[R_W_IN], l.at[R_B_IN], in_w, 2 * H, cin, c2H, true);
        tpu_bdc_fp32_sigmoid(l.at[R_RZ], l.at[R_RZ], l.at[R_T3], l.at[R_T4], l.at[R_EXP_COEFF],
                             l.at[R_EXP_TABLE], &rz_shape);
        tpu_parallel_end();
        // z out to the buffer; n = tanh(x Win + bin + r (h Whn + bhn)).
        tpu_parallel_start();
        // Only reads R_RZ, so it can run beside the multiply by r below. The global strides write
        // z as a dense [B, H] matrix, which lets the plain state load bring it back with ordinary
        // alignment.
        tpu_gdma_cpy_L2S(z_stage, l.at[R_RZ] + (uint32_t)(cH * ES), &hs, &z_global, &rz_stride, DT);
        mm(c, l.at[R_T1], h, l.at[R_W_REC + kGateN], l.at[R_B_REC + kGateN], H, H, cH, cH, false);
        // The reset gate scales the finished product h Whn + bhn, not h itself. The input part
        // must therefore be added afterwards, or r would scale it too. The stride makes the
        // multiply read the r half and skip z.
        tpu_bdc_fp_mul(l.at[R_T1], l.at[R_T1], l.at[R_RZ], &hs, nullptr, nullptr, &rz_stride, DT);
        mm(c, l.at[R_T1], x, l.at[R_W_IN + kGateN], l.at[R_B_IN + kGateN], in_w, H, cin, cH, true);
        tpu_bdc_fp32_tanh(l.at[R_T2], l.at[R_T1], l.at[R_T3], l.at[R_T4], l.at[R_EXP_COEFF],
                          l.at[R_EXP_TABLE], &hs);
        tpu_parallel_end();
        // z back as a [B, H] matrix; h - n.
        tpu_parallel_start();
        // Needs the section break above: the z store must have finished, and the tanh must be done
        // with R_T1, which this load overwrites. The subtraction touches neither, so it runs
        // alongside.
        load_state_matrix(l.at[R_T1], z_stage, c.B, H, H, DT);
        tpu_bdc_fp_sub(l.at[R_T0], h, l.at[R_T2], &hs, nullptr, nullptr, nullptr, DT);
        tpu_parallel_end();
        // Left open: h' = (h - n) z + n overlaps the next input load.
        tpu_parallel_start();
        // Equal to z h + (1 - z) n with one multiply fewer. For h = 2, n = 1 and z = 0.25 it gives
        // 1 * 0.25 + 1 = 1.25, as does 0.5 + 0.75.
        tpu_bdc_fp_mul(l.at[R_T0], l.at[R_T0], l.at[R_T1], &hs, nullptr, nullptr, nullptr, DT);
        tpu_bdc_fp_add(h_next, l.at[R_T0], l.at[R_T2], &hs, nullptr, nullptr, nullptr, DT);
    }
    QK_REQ_ASSERT_AT(tpu_is_parallel_state(), "nodechip_gru", 586, "tpu_is_parallel_state()");
    // Ends the section the last step left open, so that the final state is complete before it is
    // stored.
    if (tpu_is_parallel_state()) tpu_parallel_end();
    // Each step flips the pair, so the newest state sits at T % 2. With T = 3, step 2 reads hid[0]
    // and writes hid[1].
    final_stores(c, pl, layer, d, hid[c.T > 0 ? c.T % 2 : 0]);
}

// ---- normal form -------------------------------------------------------------------------

void normal_direction(const recurrent_call &c, const layout &l, sequence_plan &pl, int layer,
                      int d) {
    const int in_w = pl.ww.in_w(layer), H = c.H;
    const int cin = per_lane(in_w), cH = per_lane(H);
    const weight_walk::step w = pl.ww.next(layer);
    for (int g = 0; g < 3; g++) {
        // Each gate's matrix goes to its own region, with the gate number scaling the global
        // offset and also selecting the region.
        load_state_matrix(l.at[R_W_IN + g], w.w_in + (global_addr_t)((int64_t)g * in_w * H * ES),
                          in_w, H, H, DT);
        load_state_matrix(l.at[R_W_REC + g], w.w_rec + (global_addr_t)((int64_t)g * H * H * ES), H,
                          H, H, DT);
        if (c.has_bias) {
            load_state_matrix(l.at[R_B_IN + g], w.b_in + (global_addr_t)(g * H * ES), 1, H, H, DT);
            load_state_matrix(l.at[R_B_REC + g], w.b_rec + (global_addr_t)(g * H * ES), 1, H, H,
                              DT);
        }
    }
    load_state_matrix(l.at[R_H0], state_at(c.H0, layer, d, c.D, c.B, H, ES), c.B, H, H, DT);

    const dim4 hs = state_shape(c);
    // Here the alternating inputs are essential: the next x is loaded while the open section may
    // still be multiplying by the current one.
    const uint32_t hid[2] = {l.at[R_H0], l.at[R_H1]}, xb[2] = {l.at[R_X0], l.at[R_X1]};
    for (int t = 0; t < c.T; t++) {
        const int p = position(t, c.T, d);
        const uint32_t h = hid[t % 2], h_next = hid[(t + 1) % 2], x = xb[t % 2];
        // The gate pre-activation h Whg + bhg + x Wig + big into out.
        auto pre = [&](uint32_t out, int g) {
            // Overwrites out, and the second call accumulates onto it, so the order of the two
            // must stay.
            mm(c, out, h, l.at[R_W_REC + g], l.at[R_B_REC + g], H, H, cH, cH, false);
            mm(c, out, x, l.at[R_W_IN + g], l.at[R_B_IN + g], in_w, H, cin, cH, true);
        };
        load_step_input(c, pl.s, pl.a, layer, p, x, DT);
        if (tpu_is_parallel_state()) tpu_parallel_end();
        // One section per step, left open into the next.
        tpu_parallel_start();
        store_previous(c, pl, layer, d, t, h);
        pre(l.at[R_T1], kGateR);
        // Leaves r in R_T0. R_T2 is free as work space because n has not been computed yet.
        tpu_bdc_fp32_sigmoid(l.at[R_T0], l.at[R_T1], l.at[R_T3], l.at[R_T2], l.at[R_EXP_COEFF],
                             l.at[R_EXP_TABLE], &hs);
        mm(c, l.at[R_T1], h, l.at[R_W_REC + kGateN], l.at[R_B_REC + kGateN], H, H, cH, cH, false);
        tpu_bdc_fp_mul(l.at[R_T1], l.at[R_T1], l.at[R_T0], &hs, nullptr, nullptr, nullptr, DT);
        mm(c, l.at[R_T1], x, l.at[R_W_IN + kGateN], l.at[R_B_IN + kGateN], in_w, H, cin, cH, true);
        // Leaves n in R_T2. The reset gate has been applied by now, so its region R_T0 can serve
        // as work space.
        tpu_bdc_fp32_tanh(l.at[R_T2], l.at[R_T1], l.at[R_T3], l.at[R_T0], l.at[R_EXP_COEFF],
                          l.at[R_EXP_TABLE], &hs);
        pre(l.at[R_T0], kGateZ);
        // Leaves z in R_T1. With R_T0 as the source, n held in R_T2 and R_T3 already in use,
        // h_next lends the second work region. Its old state was stored in the previous step's
        // section, and the add below fills it with the new one.
        tpu_bdc_fp32_sigmoid(l.at[R_T1], l.at[R_T0], l.at[R_T3], h_next, l.at[R_EXP_COEFF],
                             l.at[R_EXP_TABLE], &hs);
        // h must still be the old state here, which is why the new one goes to the other region of
        // the pair.
        tpu_bdc_fp_sub(l.at[R_T0], h, l.at[R_T2], &hs, nullptr, nullptr, nullptr, DT);
        tpu_bdc_fp_mul(l.at[R_T0], l.at[R_T0], l.at[R_T1], &hs, nullptr, nullptr, nullptr, DT);
        tpu_bdc_fp_add(h_next, l.at[R_T0], l.at[R_T2], &hs, nullptr, nullptr, nullptr, DT);
    }
    QK_REQ_ASSERT_AT(tpu_is_parallel_state(), "nodechip_gru_normal", 287,
                     "tpu_is_parallel_state()");
    if (tpu_is_parallel_state()) tpu_parallel_end();
    final_stores(c, pl, layer, d, hid[c.T > 0 ? c.T % 2 : 0]);
}

recurrent_call call_of(global_addr_t X, global_addr_t H0, global_addr_t Y, global_addr_t YH,
                       global_addr_t weights, global_addr_t bias, global_addr_t buffer,
                       bool has_bias, bool outputY, bool outputYh, int T, int B, int I, int H,
                       int batch_mode, bool bidirectional, int L) {
    // The two zero addresses and the false flag fill arguments of make_call for which the GRU
    // entry points have no counterpart.
    return make_call(X, H0, 0, Y, YH, 0, weights, bias, buffer, has_bias, outputY, outputYh, false,
                     T, B, I, H, batch_mode, bidirectional, L);
}

// The sigmoid and tanh calls read these two regions in every step. One load before the first layer
// is enough, since nothing in either form writes to them afterwards.
void load_tables(const layout &l) {
    tpu_bdc_load_fp32_exp_coeff(l.at[R_EXP_COEFF]);
    tpu_bdc_load_fp32_exp_table(l.at[R_EXP_TABLE]);
}

}  // namespace

void nodechip_gru_normal(global_addr_t X, global_addr_t H0, global_addr_t Y, global_addr_t YH,
                         global_addr_t weights, global_addr_t bias, global_addr_t buffer,
                         bool has_bias, bool outputY, bool outputYh, int T, int B, int I, int H,
                         int batch_mode, bool bidirectional, int numLayers) {
    // This is both an entry point and the fallback of nodechip_gru, so it checks sizes and builds
    // its own layout instead of relying on the caller's.
    check_sizes(B, I, H, QK_SRC_PATH, "nodechip_gru_normal", __LINE__);
    const recurrent_call c = call_of(X, H0, Y, YH, weights, bias, buffer, has_bias, outputY,
                                     outputYh, T, B, I, H, batch_mode, bidirectional, numLayers);
    const layout l = normal_layout(c);
    // Every running total within local memory.
    uint64_t end = 0;
    for (int r = 0; r < kRegions; r++) {
        end += l.size[r];
        QK_REQ_ASSERT_AT(end <= (uint64_t)tpu_local_mem_size_per_npu(), "nodechip_gru_normal", 122,
                         "localAddr[i] <= (unsigned int)tpu_local_mem_size_per_npu()");
    }
    // The second sequence area starts at the buffer's start.
    sequence_plan pl = plan_sequences(c, 3 * H, ES, 0, QK_SRC_PATH, "nodechip_gru_normal", 157,
                                      "GRU unknown batch mode");
    load_tables(l);
    // Layers must run in order, since each reads the sequence the one before it wrote. Directions
    // run inside a layer to match the weight walk.
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) normal_direction(c, l, pl, layer, d);
}

void nodechip_gru(global_addr_t X, global_addr_t H0, global_addr_t Y, global_addr_t YH,
                  global_addr_t weights, global_addr_t bias, global_addr_t buffer, bool has_bias,
                  bool outputY, bool outputYh, int T, int B, int I, int H, int batch_mode,
                  bool bidirectional, int numLayers) {
    QK_ASSERT_AT(outputY || outputYh, "nodechip_gru", 326, "outputY || outputYh",
                 "GRU must have at least one output");
    // Without outputY neither store_previous nor final_stores writes a sequence, so a second layer
    // would have no input to read.
    QK_ASSERT_AT(numLayers == 1 || outputY, "nodechip_gru", 327, "numLayers == 1 || outputY",
                 "GRU not support numLayers>1 and no outputY");
    check_sizes(B, I, H, QK_SRC_PATH, "nodechip_gru", __LINE__);
    const int npu = tpu_npu_num();
    // Merging needs every lane in use to hold the same number of hidden units, so that r and z
    // split evenly. With 64 lanes, H = 32 gives one of each on 32 lanes and H = 128 gives two of
    // each on all 64, while H = 100 passes neither test.
    const bool can_merge = H <= npu || H % npu == 0;
    const recurrent_call c = call_of(X, H0, Y, YH, weights, bias, buffer, has_bias, outputY,
                                     outputYh, T, B, I, H, batch_mode, bidirectional, numLayers);
    const layout l = can_merge ? merged_layout(c) : layout{};
    // The empty layout of an unmergeable size is never asked whether it fits, because the first
    // test already decides.
    if (!can_merge || !l.fits()) {
        printf(can_merge ? "large tensor, use normal gru instead"
                         : "can not merge weights, use normal gru instead");
        // Nothing has been loaded or stored yet, so the normal form can start over with the same
        // arguments and use the buffer from its start.
        nodechip_gru_normal(X, H0, Y, YH, weights, bias, buffer, has_bias, outputY, outputYh, T, B,
                            I, H, batch_mode, bidirectional, numLayers);
        return;
    }
    // The second sequence area starts at element 2 * B * H of the buffer,
    // after the z staging area.
    sequence_plan pl = plan_sequences(c, 3 * H, ES, (int64_t)2 * B * H, QK_SRC_PATH, "nodechip_gru",
                                      415, "GRU unknown batch mode");
    load_tables(l);
    // The activations take both regions as separate work space in the same call, so they must not
    // share an address.
    QK_REQ_ASSERT_AT(l.at[R_T3] != l.at[R_T4], "nodechip_gru", 426,
                     "(localAddr[22]) != (localAddr[23])");
    for (int layer = 0; layer < c.L; layer++)
        for (int d = 0; d < c.D; d++) merged_direction(c, l, pl, layer, d);
}
