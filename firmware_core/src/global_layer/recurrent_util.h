#ifndef RECURRENT_UTIL_H
#define RECURRENT_UTIL_H

// The recurrent framework shared by the LSTM and GRU layers: the lane
// arithmetic of a width spread over the lanes, the batch-mode strides of the
// sequence tensors, the two sequence areas that carry one layer's output to
// the next, the position walk of a direction, the weight and bias walk in
// layer-direction order, and the moves of a column range of a matrix laid
// over the lanes.

#include <stdint.h>

#include <algorithm>

#include "common_def.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

namespace qk::rnn {

// In 64 bits: a width near the int range must not overflow the sum.
using ::qk::ceil_div;
using ::qk::align_up;

// cX: columns per lane of a width X spread over all lanes.
inline int per_lane(int X) { return ceil_div(X, tpu_npu_num()); }
// nX: lanes that width uses.
inline int lanes_used(int X) { return ceil_div(X, per_lane(X)); }

// The local layout of a layer: a fixed number of regions placed one after
// another from lane offset 0 (each offset the sum of the sizes before it).
template <int N>
struct region_layout {
    uint64_t size[N] = {};
    uint32_t at[N] = {};
    uint64_t total = 0;

    void place() {
        total = 0;
        for (int r = 0; r < N; r++) {
            at[r] = (uint32_t)std::min<uint64_t>(total, UINT32_MAX);
            total += size[r];
        }
    }
    bool fits() const { return total <= (uint64_t)tpu_local_mem_size_per_npu(); }
};

// Sizes below 1 would divide by zero in the lane arithmetic: refused before
// anything is issued, whatever the switch.
// The gate columns (up to four blocks of H) are ints: a wider hidden size is
// refused the same way.
inline void check_sizes(int B, int I, int H, const char *path, const char *func, int line) {
    if (!(B > 0 && I > 0 && H > 0))
        ::qk::fatal_assert(path, func, line,
                           "batch_size > 0 && input_size > 0 && hidden_size > 0", "none.");
    if ((int64_t)4 * H > INT32_MAX)
        ::qk::fatal_assert(path, func, line, "4 * hidden_size <= (2147483647)", "none.");
}

// Element strides of X and Y by batch mode. Mode 0: X [T, B, I], Y [T, B,
// D*H]; 1: X [B, T, I], Y [B, T, D*H]; 2: X [T, B, I], Y [T, D, B, H].
struct seq_strides {
    int64_t x_step, x_row;
    int64_t y_step, y_row, y_dir;
};

// False for a mode other than 0, 1 or 2 (the caller refuses it).
inline bool seq_strides_of(int mode, int T, int B, int I, int H, int D, seq_strides *s) {
    const int64_t DH = (int64_t)D * H;
    switch (mode) {
        case 0: *s = {(int64_t)B * I, I, B * DH, DH, H}; return true;
        case 1: *s = {I, (int64_t)T * I, DH, T * DH, H}; return true;
        case 2: *s = {(int64_t)B * I, I, B * DH, H, (int64_t)B * H}; return true;
        default: return false;
    }
}

// Layer l writes area[l % 2] and layer l >= 1 reads area[(l - 1) % 2]. A
// unidirectional layer reads step t of its input before it writes step t,
// so with one direction (or one layer) both areas are Y; with several
// bidirectional layers the second is the scratch buffer from element
// offset (the layer's own), and the two swap for an even layer count so
// that the last layer writes Y.
struct seq_areas {
    global_addr_t area[2];
};

inline seq_areas seq_areas_of(global_addr_t Y, global_addr_t buffer, int64_t offset, int L, int D,
                              int es) {
    if (L <= 1 || D != 2) return {{Y, Y}};
    const global_addr_t scratch = buffer + (global_addr_t)(offset * es);
    if (L % 2 == 0) return {{scratch, Y}};
    return {{Y, scratch}};
}

// Sequence position of step t: forward walks 0 .. T - 1, backward from the end.
inline int position(int t, int T, int d) { return d == 0 ? t : T - 1 - t; }

// Element offset of (position, batch row 0, direction) in Y's layout.
inline int64_t y_offset(const seq_strides &s, int p, int d) {
    return (int64_t)p * s.y_step + (int64_t)d * s.y_dir;
}

// The initial and final states: [L * D, B, H], slice (l, d) at (l * D + d) * B * H.
inline global_addr_t state_at(global_addr_t base, int l, int d, int D, int B, int H, int es) {
    return base + (global_addr_t)((int64_t)(l * D + d) * B * H * es);
}

// Weights and biases of one layer and direction, taken in layer-direction
// order: the input weights [in_w, G], the recurrent weights [H, G], and with
// biases the input bias [G] and the recurrent bias [G] (G gate columns).
struct weight_walk {
    global_addr_t w, b;
    int I, H, D, G, es;
    bool has_bias;

    int in_w(int l) const { return l == 0 ? I : D * H; }

    struct step {
        global_addr_t w_in, w_rec, b_in, b_rec;
    };

    // The addresses of the next layer and direction; advances past them.
    step next(int l) {
        const int64_t row = (int64_t)G * es;
        step s{w, w + (global_addr_t)(in_w(l) * row), 0, 0};
        w += (global_addr_t)((int64_t)(in_w(l) + H) * row);
        if (has_bias) {
            s.b_in = b;
            s.b_rec = b + (global_addr_t)row;
            b += (global_addr_t)(2 * row);
        }
        return s;
    }
};

// The arguments of one recurrent layer call (D = 2 when bidirectional).
// A layer without a cell state leaves C0 and YC at 0.
struct recurrent_call {
    global_addr_t X, H0, C0, Y, YH, YC, weights, bias, buffer;
    bool has_bias, output_y, output_yh, output_yc;
    int T, B, I, H, mode, D, L;
};

inline recurrent_call make_call(global_addr_t X, global_addr_t H0, global_addr_t C0,
                                global_addr_t Y, global_addr_t YH, global_addr_t YC,
                                global_addr_t weights, global_addr_t bias, global_addr_t buffer,
                                bool has_bias, bool output_y, bool output_yh, bool output_yc,
                                int T, int B, int I, int H, int mode, bool bidirectional, int L) {
    recurrent_call c;
    c.X = X;
    c.H0 = H0;
    c.C0 = C0;
    c.Y = Y;
    c.YH = YH;
    c.YC = YC;
    c.weights = weights;
    c.bias = bias;
    c.buffer = buffer;
    c.has_bias = has_bias;
    c.output_y = output_y;
    c.output_yh = output_yh;
    c.output_yc = output_yc;
    c.T = T;
    c.B = B;
    c.I = I;
    c.H = H;
    c.mode = mode;
    c.D = bidirectional ? 2 : 1;
    c.L = L;
    return c;
}

// What every layer and direction of a call shares: the batch-mode strides,
// the sequence areas (the second from element area_offset of the buffer)
// and the weight walk (G gate columns, es bytes per element). An unknown batch mode is refused at
// the caller's function and line, with its info text.
struct sequence_plan {
    seq_strides s;
    seq_areas a;
    weight_walk ww;
};

inline sequence_plan plan_sequences(const recurrent_call &c, int G, int es, int64_t area_offset,
                                    const char *path, const char *func, int line,
                                    const char *info) {
    sequence_plan p;
    if (!seq_strides_of(c.mode, c.T, c.B, c.I, c.H, c.D, &p.s))
        ::qk::fatal_assert(path, func, line, "false", "%s", info);
    p.a = seq_areas_of(c.Y, c.buffer, area_offset, c.L, c.D, es);
    p.ww = {c.weights, c.bias, c.I, c.H, c.D, G, es, c.has_bias};
    return p;
}

// A matrix laid over the lanes: a row of width columns is cut into channels
// of k columns on consecutive lanes from the base's lane; channel c lies in
// lane (lane0 + c) % 64 at (lane0 + c) / 64 channel strides; rows n_stride
// elements apart.
struct lane_matrix {
    local_addr_t base;
    int k;
    int c_stride, n_stride;  // elements
};

// Columns col0 .. col0 + count - 1 of rows matrix rows, between that lane
// matrix and a row-major global array (row stride in elements), in at most
// three commands: the tail of a partly used first channel, the full
// channels, the head of the last one.
inline void move_cols(const lane_matrix &m, global_addr_t g, int rows, int col0, int count,
                      int64_t g_row_stride, data_type_t dtype, bool to_local) {
    const int es = tpu_data_type_size(dtype);
    const int npu = tpu_npu_num();
    const int lane0 = (int)(m.base >> 18);
    const uint32_t off0 = m.base & 0x3ffffu;
    auto piece = [&](int col, int chans, int w) {
        const int lc = lane0 + col / m.k;
        const local_addr_t l = (local_addr_t)(lc % npu) << 18 |
                               (off0 + (uint32_t)((lc / npu) * m.c_stride + col % m.k) * es);
        const dim4 shape = {rows, chans, 1, w};
        const dim4 ls = {m.n_stride, m.c_stride, w, 1};
        const dim4 gs = {(int)g_row_stride, w, w, 1};
        const global_addr_t ga = g + (global_addr_t)((col - col0) * es);
        if (to_local)
            tpu_gdma_cpy_S2L(l, ga, &shape, &ls, &gs, dtype);
        else
            tpu_gdma_cpy_L2S(ga, l, &shape, &gs, &ls, dtype);
    };
    int col = col0, left = count;
    if (left > 0 && col % m.k != 0) {
        const int w = std::min(m.k - col % m.k, left);
        piece(col, 1, w);
        col += w;
        left -= w;
    }
    if (left >= m.k) {
        const int full = left / m.k;
        piece(col, full, m.k);
        col += full * m.k;
        left -= full * m.k;
    }
    if (left > 0) piece(col, 1, left);
}

// A [B, H] state matrix (cH columns per lane) to and from a row-major
// global array with the given row stride.
inline void store_state_matrix(global_addr_t dst, local_addr_t at, int B, int H, int64_t row_stride,
                               data_type_t dtype) {
    tpu_gdma_matrix_L2S(dst, at, B, H, per_lane(H), (uint32_t)row_stride, dtype);
}

inline void load_state_matrix(local_addr_t at, global_addr_t src, int B, int H, int64_t row_stride,
                              data_type_t dtype) {
    tpu_gdma_matrix_S2L(at, src, B, H, per_lane(H), (uint32_t)row_stride, dtype);
}

// The gate bounce of one step: with q = 3H div cG and u = 3H mod cG (cG the
// gate matrix's columns per lane), the candidate block, columns q * cG ..
// 4H - 1, lies in rows of H + u at the buffer's start; the activated blocks
// i, f, o follow at element B * (H + u) in rows of 3H. The per-row copies
// put block k of row b into row b of gate region k (regions region_bytes
// apart from first).
inline global_addr_t gate_rows_at(global_addr_t buffer, int B, int H, int u, int es) {
    return buffer + (global_addr_t)((int64_t)B * (H + u) * es);
}

inline void copy_gate_blocks(global_addr_t buffer, local_addr_t first, uint64_t region_bytes, int B,
                             int H, int u, data_type_t dtype) {
    const int es = tpu_data_type_size(dtype);
    const int k = per_lane(H), cs = align_up(k, tpu_eu_num(dtype));
    lane_matrix m = {first, k, cs, (int)(region_bytes / (uint64_t)es)};
    const global_addr_t rows = gate_rows_at(buffer, B, H, u, es);
    for (int b = 0; b < B; b++) {
        m.base = first + (uint32_t)(b * cs * es);
        move_cols(m, rows + (global_addr_t)((int64_t)b * 3 * H * es), 3, 0, H, H, dtype, true);
    }
}

// The two stores of the gate bounce from the gate matrix g (k columns per
// lane): the candidate block, columns 3H - u .. 4H - 1, into buffer rows of
// H + u, and the activated blocks i, f, o into rows of 3H after it. A gate
// matrix that lies in one lane group (resident and one-slice layouts) moves
// as one matrix from the candidate's lane; the sliced layout by column ranges.
inline void store_candidate_block(const lane_matrix &g, global_addr_t buffer, int B, int H,
                                  data_type_t dtype, bool one_matrix) {
    const int u = 3 * H % g.k;
    if (one_matrix)
        tpu_gdma_matrix_L2S(buffer, (local_addr_t)(3 * H / g.k) << 18 | g.base, B, H + u, g.k,
                            H + u, dtype);
    else
        move_cols(g, buffer, B, 3 * H - u, H + u, H + u, dtype, false);
}

inline void store_activated_gates(const lane_matrix &g, global_addr_t buffer, int B, int H,
                                  data_type_t dtype, bool one_matrix) {
    const global_addr_t dst = gate_rows_at(buffer, B, H, 3 * H % g.k, tpu_data_type_size(dtype));
    if (one_matrix)
        tpu_gdma_matrix_L2S(dst, g.base, B, 3 * H, g.k, 3 * H, dtype);
    else
        move_cols(g, dst, B, 0, 3 * H, 3 * H, dtype, false);
}

// The step input of layer l at position p as a [B, in_w] matrix at at
// (cI or cDH columns per lane): layer 0 reads X, later layers the previous
// layer's output area, whose row is direction 0 then direction 1 (two
// blocks in mode 2).
inline void load_step_input(const recurrent_call &c, const seq_strides &s, const seq_areas &a,
                            int l, int p, local_addr_t at, data_type_t dtype) {
    const int es = tpu_data_type_size(dtype);
    if (l == 0) {
        tpu_gdma_matrix_S2L(at, c.X + (global_addr_t)(p * s.x_step * es), c.B, c.I, per_lane(c.I),
                            (uint32_t)s.x_row, dtype);
        return;
    }
    const int DH = c.D * c.H;
    const global_addr_t src = a.area[(l - 1) % 2] + (global_addr_t)(y_offset(s, p, 0) * es);
    if (c.mode != 2 || c.D == 1) {
        tpu_gdma_matrix_S2L(at, src, c.B, DH, per_lane(DH), (uint32_t)s.y_row, dtype);
        return;
    }
    const int k = per_lane(DH), cs = align_up(k, tpu_eu_num(dtype));
    const lane_matrix m = {at, k, cs, cs};
    for (int d = 0; d < c.D; d++)
        move_cols(m, src + (global_addr_t)(d * s.y_dir * es), c.B, d * c.H, c.H, s.y_row, dtype,
                  true);
}

}  // namespace qk::rnn

#endif
