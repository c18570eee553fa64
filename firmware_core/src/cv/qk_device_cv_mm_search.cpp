// The tile-size search of the float matrix products.
#include "qk_device_cv_mm_search.h"

#include <algorithm>

#include "qk_device_cv_util.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk::cv {

// Channels are dealt over the lanes, so a lane holds ceil(c / kLanes) of them, and each h x w
// plane is padded to a whole number of engine units before the element size is applied.
int64_t aligned_footprint(int64_t n, int64_t c, int64_t h, int64_t w, data_type_t dtype) {
    if (n == 0 || c == 0) return 0;
    const int64_t eu = tpu_eu_num(dtype);
    return n * align_up(h * w, eu) * ceil_div(c, kLanes) * tpu_data_type_size(dtype);
}

// A greedy search: it starts from the slice counts the whole matrices need at least, then cuts
// finer one step at a time, testing the output, L and R tiles in that order. Each change restarts
// the tests, since u, v and kg are shared between tiles.
mm_slices search_mm_slices(int M, int K, int N, const mm_search &s) {
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int64_t T = 2 * bank;
    const int64_t kw = s.k_width, nw = s.n_width;
    const data_type_t sd = s.split_dtype;
    const int64_t Ng = ceil_div(N, nw), Kg = ceil_div(K, kw);
    int64_t ns = ceil_div(aligned_footprint(K, Ng, 1, nw, sd), T);
    int64_t v = std::min<int64_t>(ceil_div(Ng, ns), 65535);
    v = align_up(v, kLanes);
    int64_t ms = ceil_div(aligned_footprint(M, Kg, 1, kw, sd), T);
    int64_t u = std::min<int64_t>(ceil_div(M, ms), 65535);
    // The bias row shares the two banks of the L tile, so its bytes are taken off the room for L
    // below.
    const int64_t b = s.has_bias ? align_up(aligned_footprint(1, v, 1, nw, sd), 64) : 0;
    int64_t ks = K > 65535 ? (K - 1) / 65535 : 1;
    int64_t kg = ceil_div(Kg, ks);

    // A tile of r rows of c groups of width g.
    auto tile = [&](int64_t r, int64_t c, int64_t g, data_type_t t) {
        // With one row per lane, 65 rows on 64 lanes cost two full rows in a lane; otherwise each
        // lane holds all 65 rows of its own groups.
        return s.row_per_lane ? aligned_footprint(1, r, 1, g * c, t)
                              : aligned_footprint(r, c, 1, g, t);
    };
    auto out_fits = [&] {
        if (tile(u, v, nw, s.result_dtype) > T) return false;
        return !s.narrow || tile(u, v, nw, s.final_dtype) <= bank;
    };
    auto fail = [&](int which) {
        refuse_unless(false, s.path, s.lines[which], s.func, "0");
    };
    for (;;) {
        while (!out_fits()) {
            if (ms < M) {
                ms++;
                u = ceil_div(M, ms);
            } else if (ns < Ng) {
                ns++;
                v = ceil_div(Ng, ns);
            } else {
                fail(0);
            }
        }
        // Only cutting M can cure this: for M = 200 and 64 lanes, ms = 3 leaves 67 rows and ms = 4
        // leaves 50. At ms = M, u is 1, so the branch on ks is reached only for lack of bytes.
        const bool l_rows = s.l_trans_rows && u > kLanes;
        if (l_rows || tile(u, kg, kw, sd) > T - b) {
            if (ms < M) {
                ms++;
                u = ceil_div(M, ms);
            } else if (ks < Kg) {
                ks++;
                kg = ceil_div(Kg, ks);
            } else {
                fail(1);
            }
            continue;
        }
        // The last group may be partly empty, so J is held to K: K = 10 in groups of 4 gives kg =
        // 3 and J = 10, not 12.
        const int64_t J = std::min<int64_t>(K, kw * kg);
        if (tile(J, v, nw, sd) <= T) {
            return mm_slices{(int)std::min<int64_t>(u, M), (int)J,
                             (int)std::min<int64_t>(N, nw * v)};
        }
        if (v > kLanes) {
            v -= kLanes;
            ns = ceil_div(Ng, v);
        } else if (ks < Kg) {
            ks++;
            kg = ceil_div(Kg, ks);
        } else {
            fail(2);
        }
    }
}

}  // namespace qk::cv
