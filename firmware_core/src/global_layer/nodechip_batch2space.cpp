// Batch-to-space on global memory: for each block position (i, j) one
// strided DMA copy moves the batches (i*bw + j)*N' .. +N'-1 to every bw-th
// column of every bh-th row of the output, limited to the rows and columns
// that lie inside the crops.
#include "nodechip_batch2space.h"

#include <string.h>

#include <initializer_list>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_batch2space";

namespace {

using qk::gl::check_always;

// First index t >= 0 with t*b + i >= lo (lo may be negative).
int64_t first_inside(int64_t lo, int64_t b, int64_t i) {
    const int64_t d = lo - i;
    return d <= 0 ? 0 : (d + b - 1) / b;
}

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
    const int64_t out_plane = as_int(out_h * out_w), in_plane = as_int(h * w);
    const int64_t in_batch = as_int(c * in_plane), out_batch = as_int(c * out_plane);
    as_int(nb * out_batch);
    as_int(n * in_batch);
    const dim4 src_stride = {(int)in_batch, (int)in_plane, (int)w, 1};
    const dim4 dst_stride = {(int)out_batch, (int)out_plane, as_int(bh * out_w), (int)bw};
    for (int64_t i = 0; i < bh; i++) {
        // Rows y with top <= y*bh + i < top + out_h.
        const int64_t y0 = first_inside(top, bh, i);
        const int64_t y1 = first_inside(top + out_h, bh, i);
        const int64_t rows = (y1 < h ? y1 : h) - y0;
        if (rows <= 0) continue;
        for (int64_t j = 0; j < bw; j++) {
            const int64_t x0 = first_inside(left, bw, j);
            const int64_t x1 = first_inside(left + out_w, bw, j);
            const int64_t cols = (x1 < w ? x1 : w) - x0;
            if (cols <= 0) continue;
            const int64_t src = (i * bw + j) * nb * in_batch + y0 * w + x0;
            const int64_t dst = (y0 * bh + i - top) * out_w + x0 * bw + j - left;
            const dim4 sh = {(int)nb, (int)c, (int)rows, (int)cols};
            tpu_gdma_cpy_S2S(output + (global_addr_t)(dst * es), input + (global_addr_t)(src * es),
                             &sh, &dst_stride, &src_stride, dtype);
        }
    }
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
