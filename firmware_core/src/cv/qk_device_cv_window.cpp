// Row windows of the float filter kernels.
#include "qk_device_cv_window.h"

#include <algorithm>

#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_gdma.h"

namespace qk::cv {
namespace {

// Unified address of offset `at` in lane `lane`.
local_addr_t in_lane(int lane, local_addr_t at) { return ((local_addr_t)lane << 18) | at; }

// The mirror of index x in [0, n), edge not repeated; clamped for n < 2.
int64_t mirror(int64_t x, int64_t n) {
    // One reflection at either end: with n = 5, x = -2 gives 2 and x = 6 gives 2 * 4 - 6 = 2. An x
    // too far out for one reflection ends at the clamp.
    if (x < 0) x = -x;
    if (x >= n) x = 2 * (n - 1) - x;
    return std::clamp<int64_t>(x, 0, n - 1);
}

}  // namespace

void load_windows(const row_window &g, const window_slice &s) {
    const int win = s.window_rows(g), pitch = g.pitch(), W = g.width;
    const int64_t H = g.height;
    // Window of lane j: image rows [first + j r - top, ... + rows + bottom).
    auto x0_of = [&](int j) { return s.first + (int64_t)j * s.per_lane - g.top; };
    auto end_of = [&](int j) { return x0_of(j) + g.top + s.rows_of(j) + g.bottom; };
    // A regular lane has a full run and a window wholly inside the image. Window starts rise with
    // j, so these lanes form one unbroken range, [ja, jb), which a single move can load.
    auto regular = [&](int j) {
        return x0_of(j) >= 0 && end_of(j) <= H && s.rows_of(j) == s.per_lane;
    };
    const dim4 local_row = {0, win * pitch, pitch, 1};
    // Lane windows start per_lane rows apart but are win rows long, so neighbours read shared halo
    // rows: with per_lane 4 and one halo row each side, 6-row windows start 4 rows apart.
    const dim4 global_row = {0, (int)(s.per_lane * g.src_stride), (int)g.src_stride, g.step};
    int ja = 0;
    while (ja < s.lanes && !regular(ja)) ja++;
    int jb = ja;
    while (jb < s.lanes && regular(jb)) jb++;
    if (jb > ja) {
        const dim4 shape = {1, jb - ja, win, W};
        tpu_gdma_cpy_S2L(in_lane(ja, g.stage + g.left), g.src + (uint64_t)(x0_of(ja) * g.src_stride),
                         &shape, &local_row, &global_row, DT_UINT8);
    }
    for (int j = 0; j < s.lanes; j++) {
        if (j >= ja && j < jb) continue;
        // Clipped to the image, the rows keep their place in the window: with x0 = -1, image row 0
        // lands in window row 1 and row 0 is left for the mirror pass.
        const int64_t lo = std::max<int64_t>(x0_of(j), 0), hi = std::min(end_of(j), H);
        if (hi <= lo) continue;
        const dim4 shape = {1, 1, (int)(hi - lo), W};
        tpu_gdma_cpy_S2L(in_lane(j, g.stage + (local_addr_t)((lo - x0_of(j)) * pitch + g.left)),
                         g.src + (uint64_t)(lo * g.src_stride), &shape, &local_row, &global_row,
                         DT_UINT8);
    }
    const dim4 all = {1, s.lanes, win, W};
    const dim4 f32_rows = {0, win * pitch, pitch, 1};
    // Strides count elements, so both types share the pitch, while the f32 offset of column `left`
    // needs the factor 4.
    tpu_bdc_cast(g.in + 4 * g.left, g.stage + g.left, &all, &f32_rows, &local_row, DT_FP32,
                 DT_UINT8, RM_HALF_AWAY_FROM_ZERO);
    // Rows outside the image take their mirror from the same window.
    const dim4 one_row = {1, 1, 1, W};
    const dim4 row_st = {0, W, W, 1};
    for (int j = 0; j < s.lanes; j++) {
        if (j >= ja && j < jb) continue;
        const int64_t x0 = x0_of(j);
        // Bounded by the lane's own rows, so a short last lane gets its lower halo right after its
        // run, not at the end of the full window.
        for (int t = 0; t < g.top + s.rows_of(j) + g.bottom; t++) {
            const int64_t x = x0 + t;
            if (x >= 0 && x < H) continue;
            const int64_t from = mirror(x, H) - x0;
            if (from < 0 || from >= win) continue;
            tpu_bdc_cpy(in_lane(j, g.in + 4 * (local_addr_t)(t * pitch + g.left)),
                        in_lane(j, g.in + 4 * (local_addr_t)(from * pitch + g.left)), &one_row,
                        &row_st, &row_st, DT_FP32);
        }
    }
    // Padding columns of every row, one strided copy per column.
    const dim4 column = {1, s.lanes, win, 1};
    // Runs after the row mirroring, which copies only the W image columns, so mirrored rows get
    // their padding here too. Column left - 1 takes image column 1.
    for (int i = 0; i < g.left; i++) {
        const int64_t from = mirror(-1 - i, W);
        tpu_bdc_cpy(g.in + 4 * (local_addr_t)(g.left - 1 - i),
                    g.in + 4 * (local_addr_t)(g.left + from), &column, &f32_rows, &f32_rows,
                    DT_FP32);
    }
    // With W = 8, the first column past the edge takes image column 6.
    for (int i = 0; i < g.right; i++) {
        const int64_t from = mirror(W + i, W);
        tpu_bdc_cpy(g.in + 4 * (local_addr_t)(g.left + W + i),
                    g.in + 4 * (local_addr_t)(g.left + from), &column, &f32_rows, &f32_rows,
                    DT_FP32);
    }
}

}  // namespace qk::cv
