// Batch-to-space through local memory: each tile loads the bw batches of
// one block row side by side, the tensor engine interleaves them so that
// element m of block column j lands at m*bw + j, and the rows that lie
// inside the crops are stored to every bh-th output row. A three-stage
// pipeline over three rotating buffers of a third of a lane.
#include "nodechip_batch2space.h"

#include <string.h>

#include <initializer_list>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "rotating_buffers.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_batch2space";

namespace {

using qk::gl::check_always;
using qk::gl::mul_sat;

// First index t >= 0 with t*b + i >= lo (lo may be negative).
int64_t first_inside(int64_t lo, int64_t b, int64_t i) {
    const int64_t d = lo - i;
    return d <= 0 ? 0 : (d + b - 1) / b;
}

using qk::align_up;

int as_int(int64_t v) {
    return qk::gl::checked_extent(v, QK_SRC_PATH, "nodechip_batch2space", __LINE__,
                                  "extent <= (2147483647)");
}

}  // namespace

void nodechip_batch2space(global_addr_t input, global_addr_t output, data_type_t dtype,
                          const uint32_t *shape, const uint32_t *block, const uint32_t *crop) {
    const int64_t n = shape[0], c = shape[1], h = shape[2], w = shape[3];
    const int64_t bh = block[0], bw = block[1];
    const int64_t top = crop[0], bottom = crop[1], left = crop[2], right = crop[3];
    // Refused before anything is issued: a block of 0 divides by zero, and
    // crops as large as the space side would wrap the output extents.
    check_always(bh > 0 && bw > 0, QK_SRC_PATH, "nodechip_batch2space", __LINE__,
                 "bh > 0 && bw > 0");
    // Every extent, block and crop fits a DMA extent, so that the products
    // below stay exact.
    for (int64_t v : {n, c, h, w, bh, bw, top, bottom, left, right}) as_int(v);
    const int es = tpu_data_type_size(dtype);
    // A type without a byte size (the 4-bit ones with the switch off) has no
    // element to move.
    QK_ASSERT_AT(es > 0, "nodechip_batch2space", __LINE__, "tpu_data_type_size(dtype) > 0",
                 "dtype %d", (int)dtype);
    // Per-plane capacity of one staging buffer of a third of a lane; a block
    // too wide for it leaves no capacity.
    const int64_t e = (tpu_local_mem_size_per_npu() / 3 + es - 1) / es * es;
    const int64_t eu = tpu_eu_num(dtype);
    const int64_t num = eu * (e / bw / es / eu);
    check_always(num > 0, QK_SRC_PATH, "nodechip_batch2space", __LINE__, "num > 0");
    if (n == 0 || c == 0 || h == 0 || w == 0) return;
    check_always(top + bottom < bh * h, QK_SRC_PATH, "nodechip_batch2space", __LINE__,
                 "top + bottom < bh * h");
    check_always(left + right < bw * w, QK_SRC_PATH, "nodechip_batch2space", __LINE__,
                 "left + right < bw * w");
    const int64_t nb = n / bh / bw;  // trailing batches are ignored
    if (nb == 0) return;
    const int64_t out_h = bh * h - top - bottom, out_w = bw * w - left - right;
    const int64_t planes = nb * c;
    as_int(mul_sat(mul_sat(n, c), mul_sat(h, w)));
    as_int(mul_sat(planes, mul_sat(out_h, out_w)));
    // Tile: g columns of f rows, either whole rows or part of one row; P
    // planes a step, each taking its aligned footprint in a lane.
    int64_t g = w, f = h;
    if (num < h * w) {
        g = num < w ? num : w;
        f = num / g;
    }
    const int64_t fit = (int64_t)tpu_npu_num() * (e / (align_up(bw * f * g, eu) * es));
    const int64_t P = fit < planes ? fit : planes;
    const int64_t pgroups = (planes + P - 1) / P, rslices = (h + f - 1) / f;
    const int64_t cslices = (w + g - 1) / g;
    const int64_t group_in = planes * h * w;  // one block position's batches
    const dim4 in_global = {0, as_int(h * w), as_int(group_in), 1};
    const dim4 out_global = {0, as_int(out_h * out_w), as_int(bh * out_w), 1};
    struct tile {
        int64_t i, p0, y0, x0;
        int planes, rows, cols;
    };
    auto tile_of = [&](int64_t t) {
        tile d;
        d.x0 = t % cslices * g;
        d.y0 = t / cslices % rslices * f;
        d.p0 = t / cslices / rslices % pgroups * P;
        d.i = t / cslices / rslices / pgroups;
        d.planes = (int)(planes - d.p0 < P ? planes - d.p0 : P);
        d.rows = (int)(h - d.y0 < f ? h - d.y0 : f);
        d.cols = (int)(w - d.x0 < g ? w - d.x0 : g);
        return d;
    };
    const local_addr_t bufs[3] = {0, (local_addr_t)e, (local_addr_t)(2 * e)};
    qk::gl::rotating_pipeline(
        bh * pgroups * rslices * cslices, bufs,
        [&](int64_t t, local_addr_t dst) {
            const tile d = tile_of(t);
            const dim4 shape = {1, d.planes, (int)bw, d.rows * d.cols};
            const int64_t off = d.i * bw * group_in + d.p0 * h * w + d.y0 * w + d.x0;
            tpu_gdma_cpy_S2L(dst, input + (global_addr_t)(off * es), &shape, nullptr, &in_global,
                             dtype);
        },
        [&](int64_t t, local_addr_t src, local_addr_t dst) {
            const tile d = tile_of(t);
            const dim4 shape = {1, d.planes, (int)bw, d.rows * d.cols};
            dim4 from;
            tpu_aligned_stride(&from, 0, &shape, dtype);
            dim4 to = from;
            to.h = 1;
            to.w = (int)bw;
            tpu_bdc_cpy(dst, src, &shape, &to, &from, dtype);
        },
        [&](int64_t t, local_addr_t src) {
            const tile d = tile_of(t);
            // Rows y with top <= y*bh + i < top + out_h, counted from the
            // slice's start; the same for the columns of each local row.
            const int64_t first_y = first_inside(top, bh, d.i);
            const int64_t end_y = first_inside(top + out_h, bh, d.i);
            const int64_t y_lo = d.y0 > first_y ? d.y0 : first_y;
            const int64_t y_hi = d.y0 + d.rows < end_y ? d.y0 + d.rows : end_y;
            const int64_t skip = left > bw * d.x0 ? left - bw * d.x0 : 0;
            const int64_t row_end = bw * d.cols < left + out_w - bw * d.x0
                                        ? bw * d.cols
                                        : left + out_w - bw * d.x0;
            if (y_hi <= y_lo || row_end <= skip) return;  // wholly inside a crop
            const dim4 view = {1, d.planes, d.rows, (int)bw * d.cols};
            dim4 local;
            tpu_aligned_stride(&local, 0, &view, dtype);
            const dim4 shape = {1, d.planes, (int)(y_hi - y_lo), (int)(row_end - skip)};
            const int64_t from = (y_lo - d.y0) * bw * d.cols + skip;
            const int64_t first_row = y_lo * bh + d.i - top;
            const int64_t first_col = bw * d.x0 + skip - left;
            const int64_t off = (first_row + out_h * d.p0) * out_w + first_col;
            tpu_gdma_cpy_L2S(output + (global_addr_t)(off * es), src + (local_addr_t)(from * es),
                             &shape, &out_global, &local, dtype);
        });
}

int32_t qk_api_batch2space(const void *payload, uint32_t size) {
    // The record's header is the printed path of the size check.
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_batch2space_t))
        qk::fatal_request("firmware_core/include/nodechip_batch2space",
                          QK_API_BATCH2SPACE_SIZE_LINE, "qk_api_batch2space",
                          "size == sizeof(qk_api_batch2space_t)");
    qk_api_batch2space_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    // The record holds 8 shape entries.
    check_always(0 <= api.dims && api.dims <= 8, QK_SRC_PATH, "qk_api_batch2space", __LINE__,
                 "0 <= dims && dims <= 8");
    uint32_t shape[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < api.dims; i++) shape[i] = (uint32_t)api.shape[i];
    const uint32_t block[2] = {(uint32_t)api.block[0], (uint32_t)api.block[1]};
    uint32_t crop[4];
    for (int i = 0; i < 4; i++) crop[i] = (uint32_t)api.crops[i];
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_batch2space(api.input_global_addr, api.output_global_addr, dtype, shape, block, crop);
    tpu_poll();
    return 0;
}
