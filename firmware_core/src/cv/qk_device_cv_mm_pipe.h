#ifndef QK_DEVICE_CV_MM_PIPE_H
#define QK_DEVICE_CV_MM_PIPE_H

// The bookkeeping of the pipelined matrix products: which tile a step works
// on, which of two buffers a load goes to, and the last three steps that are
// still in flight.

#include <stdint.h>

#include "common_def.h"
#include "qk_device_cv_mm_search.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"

namespace qk::cv {

inline int bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Element types the engines can lay out (the 4-bit types have no line size).
inline bool laid_out(data_type_t t) {
    switch (t) {
    case DT_UINT8: case DT_INT8: case DT_FP16: case DT_BFP16: case DT_FP32:
    case DT_UINT16: case DT_INT16: case DT_UINT32: case DT_INT32:
        return true;
    default:
        return false;
    }
}

// One tile of the pipelines: its place and size, and the buffers it uses.
struct mm_step {
    int batch, m, n, k;
    int rows, cols, depth;    // rows, output columns, inner length
    int row_off, col_off, k_off;
    bool first_k, last_k;
    bool load_l, load_r, load_bias;
    int l_buf, r_buf, bias_buf, out_buf;
    int row_term_buf;  // the row term of the distance product
};

// Which buffer of a pair a new load goes to: the one the latest load did not
// use.
struct buffer_pair {
    int latest = 1;
    int take(bool load) {
        if (load) latest = 1 - latest;
        return latest;
    }
};

// Tile indices counted like an odometer, idx[0] outermost.
struct odometer {
    int idx[4] = {0, 0, 0, 0};
    int cnt[4] = {1, 1, 1, 1};
    void advance() {
        for (int d = 3; d >= 0; d--) {
            if (++idx[d] < cnt[d]) return;
            idx[d] = 0;
        }
    }
};

// The tile at od's indices (batch, row slice, column slice, inner slice) of
// an M x N product with inner length K cut into slices Ms, Ns and Ks, and
// its loads: L is kept over the column slices when the inner length is one
// slice, R over the row slices when the inner length and the columns are.
inline mm_step batch_step(const odometer &od, int M, int Ms, int N, int Ns, int K, int Ks) {
    mm_step s = {};
    const int b = od.idx[0], m = od.idx[1], n = od.idx[2], k = od.idx[3];
    const int nc = od.cnt[2], kc = od.cnt[3];
    s.batch = b, s.m = m, s.n = n, s.k = k;
    s.rows = tile_extent(Ms, M, m), s.cols = tile_extent(Ns, N, n),
    s.depth = tile_extent(Ks, K, k);
    s.row_off = m * Ms, s.col_off = n * Ns, s.k_off = k * Ks;
    s.first_k = k == 0, s.last_k = k == kc - 1;
    s.load_l = !(kc == 1 && n > 0);
    s.load_r = !(kc == 1 && nc == 1 && m > 0);
    return s;
}

// Stores the block of step s from y (sections of g columns) into the
// batch of M x N matrices of esize-byte elements at Y.
inline void store_block(global_addr_t Y, local_addr_t y, const mm_step &s, int M, int N, int g,
                        int esize, data_type_t dtype) {
    const uint64_t dst =
        Y + (uint64_t)((((int64_t)s.batch * M + s.row_off) * N + s.col_off) * esize);
    tpu_gdma_matrix_L2S(dst, y, s.rows, s.cols, s.cols < g ? s.cols : g, N, dtype);
}

// Steps of a pipeline over these tile counts, at most 2^62 (the memory
// checks of the moves stop a run of that many long before its end).
inline int64_t step_count(int64_t a, int64_t b, int64_t c, int64_t d) {
    constexpr int64_t kMost = (int64_t)1 << 62;
    const __int128 n = (__int128)a * b * c * d;
    return n > kMost ? kMost : (int64_t)n;
}

// The steps a pipeline still needs: step t is built when it is loaded,
// computed at t + 1 and stored at t + 2, so three slots hold them whatever the
// number of tiles.
struct step_window {
    mm_step slot[3];
    mm_step &operator[](int64_t t) { return slot[t % 3]; }
};

}  // namespace qk::cv

#endif
