// Float scale: the input cut into tiles of batch rows, channel rows or h
// rows of two banks per lane, driven by a three-stage pipeline over eight
// two-bank buffers (input, scale, bias and output, two of each). A small or
// fully covered scale is loaded once; otherwise each tile loads its part,
// and a part broadcast along h serves every h tile of its channel block.
#include "nodechip_scale.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "global_layer_util.h"
#include "nodechip_norm.h"
#include "qk_kit.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_scale";

namespace {

constexpr int64_t kTileBytes = 0x8000;

using qk::gl::align_up;
using qk::ceil_div;

struct scale_tile {
    int n0, ns, c0, cs, h0, hs;
    int sbuf;            // scale / bias buffer it reads
    uint64_t soff;       // byte offset into the resident scale
    bool lanes_filled;   // the scale's one channel already lies in every lane
};

// The scale shape: positions a .. a + k - 1 of the input's four extents,
// 1 elsewhere. Refuses a run outside the four axes and negative extents.
void scale_shape_of(const int (&in_shape)[4], int axis, int axis_num, const char *func,
                    int (&s)[4]) {
    const int a = axis < 0 ? axis + 4 : axis;
    QK_ASSERT_AT(a >= 0 && a < 4, func, __LINE__, "axis >= 0 && axis < 4", "none.");
    const int k = axis_num < 0 ? 4 - a : axis_num;
    QK_ASSERT_AT((int64_t)a + k <= 4, func, __LINE__, "axis + axis_num <= 4", "none.");
    QK_ASSERT_AT(in_shape[0] >= 0 && in_shape[1] >= 0 && in_shape[2] >= 0 && in_shape[3] >= 0,
                 func, __LINE__, "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    for (int i = 0; i < 4; i++) s[i] = i >= a && i < a + k ? in_shape[i] : 1;
}

// The input must fit in global memory, whatever the switch, and its batch
// stride c x h x w is then formed in 64 bits and checked for the DMA field.
// (h x w then fits too: w and h are at least 1.)
int checked_batch_stride(int n, int c, int h, int w, int64_t size, const char *func) {
    const int shape[4] = {n, c, h, w};
    qk::gl::check_fits_global(qk::gl::extent_product(shape, 0, 4), size, QK_SRC_PATH, func,
                              __LINE__, "n * c * h * w * type_size <= global_mem_size");
    return qk::gl::checked_extent(qk::gl::extent_product(shape, 1, 4), QK_SRC_PATH, func,
                                  __LINE__, "c * h * w <= (2147483647)");
}

}  // namespace

void nodechip_scale_forward(global_addr_t input_global_addr, global_addr_t scale_global_addr,
                            global_addr_t bias_global_addr, global_addr_t output_global_addr,
                            int n, int c, int h, int w, int axis, int axis_num, int has_bias,
                            int if_relu, int is_packed, data_type_t dtype,
                            float relu_upper_limit) {
    if (is_packed) {
        nodechip_scale_forward_ori(input_global_addr, scale_global_addr, bias_global_addr,
                                   output_global_addr, n, c, h, w, axis, axis_num, has_bias,
                                   if_relu, is_packed, dtype, relu_upper_limit);
        return;
    }
    printf("[DBG] %s: \n", "nodechip_scale_forward");
    const int in_shape[4] = {n, c, h, w};
    int s[4];
    scale_shape_of(in_shape, axis, axis_num, "nodechip_scale_forward", s);
    bool bc[4];
    for (int i = 0; i < 4; i++) bc[i] = s[i] == 1 && in_shape[i] != 1;

    const int64_t size = tpu_data_type_size(dtype);
    const int eu = tpu_eu_num(dtype);
    const int npu = tpu_npu_num();
    if (h == 0) {
        QK_REQ_ASSERT_AT(false, "nodechip_scale_forward", 340,
                         "hslice > 0 && cslice > 0 && nslice > 0");
        return;
    }
    if (n == 0 || c == 0 || w == 0) return;
    qk::gl::checked_type_size(dtype, QK_SRC_PATH, "nodechip_scale_forward", __LINE__);

    // Slices: batch rows with everything, else channel rows, else h rows.
    // Saturating: a plane past the int64 range in bytes leaves no row per tile.
    const int64_t m = ceil_div(c, npu);
    const int64_t plane = qk::gl::mul_sat(align_up((int64_t)h * w, eu), size);
    int64_t nslice = kTileBytes / qk::gl::mul_sat(m, plane), cslice = m, hslice = h;
    if (nslice < 1) {
        nslice = 1;
        cslice = kTileBytes / plane;
        if (cslice >= 1) {
            cslice = ceil_div(m, ceil_div(m, cslice));
        } else {
            cslice = 1;
            hslice = kTileBytes / ((int64_t)w * size);
            QK_REQ_ASSERT_AT(hslice > 0, "nodechip_scale_forward", 326, "hslice > 0");
            if (hslice <= 0) {
                // With the switch off: a row past a tile is past memory too.
                checked_batch_stride(n, c, h, w, size, "nodechip_scale_forward");
                return;
            }
            hslice = ceil_div(h, ceil_div(h, hslice));
        }
    }
    if (nslice > n) nslice = n;
    // Before the tile list, whose length grows with the extents.
    const int batch_stride = checked_batch_stride(n, c, h, w, size, "nodechip_scale_forward");
    const int64_t cspan = cslice * npu;

    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const local_addr_t in_buf[2] = {0, (local_addr_t)(2 * bank)};
    const local_addr_t sc_buf[2] = {(local_addr_t)(4 * bank), (local_addr_t)(6 * bank)};
    const local_addr_t bi_buf[2] = {(local_addr_t)(8 * bank), (local_addr_t)(10 * bank)};
    const local_addr_t out_buf[2] = {(local_addr_t)(12 * bank), (local_addr_t)(14 * bank)};

    // Residency: one tile covers the input, or the compact scale is small.
    const bool one_tile = nslice >= n && cspan >= c && hslice >= h;
    const int64_t compact_bytes = ceil_div(s[1], npu) * (int64_t)s[0] * s[2] * s[3] * size;
    const bool resident = one_tile || compact_bytes < 4 * bank;
    const dim4 sshape = {s[0], s[1], s[2], s[3]};
    dim4 sgstride;
    tpu_continuous_stride(&sgstride, &sshape);
    const int64_t scstride = (int64_t)s[2] * s[3];  // compact elements per channel row
    const int64_t snstride = ceil_div(s[1], npu) * scstride;

    // Tiles in the order h, channels, batch; each with its scale buffer.
    std::vector<scale_tile> tiles;
    int loads = 0;
    for (int64_t n0 = 0; n0 < n; n0 += nslice)
        for (int64_t c0 = 0; c0 < c; c0 += cspan)
            for (int64_t h0 = 0; h0 < h; h0 += hslice) {
                scale_tile t = {};
                t.n0 = (int)n0;
                t.ns = (int)(n0 + nslice <= n ? nslice : n - n0);
                t.c0 = (int)c0;
                t.cs = (int)(c0 + cspan <= c ? cspan : c - c0);
                t.h0 = (int)h0;
                t.hs = (int)(h0 + hslice <= h ? hslice : h - h0);
                const int sn0 = bc[0] ? 0 : t.n0, sc0 = bc[1] ? 0 : t.c0, sh0 = bc[2] ? 0 : t.h0;
                if (resident) {
                    t.sbuf = 0;
                    t.soff = (uint64_t)size * ((uint64_t)sn0 * snstride +
                                               (uint64_t)(sc0 / npu) * scstride +
                                               (uint64_t)sh0 * s[3]);
                    // A broadcast channel is copied to every lane once,
                    // whole, right after the load.
                    t.lanes_filled = bc[1];
                } else {
                    const bool reuse = bc[2] && t.h0 != 0;
                    if (!reuse) loads++;
                    t.sbuf = (loads - 1) % 2;
                    t.soff = 0;
                    t.lanes_filled = bc[1] && reuse;
                }
                tiles.push_back(t);
            }

    const dim4 gstride = {batch_stride, h * w, w, 1};
    auto tile_shape = [&](const scale_tile &t) { return dim4{t.ns, t.cs, t.hs, w}; };
    auto part_shape = [&](const scale_tile &t) {
        return dim4{bc[0] ? 1 : t.ns, bc[1] ? 1 : t.cs, bc[2] ? 1 : t.hs, s[3]};
    };
    auto in_offset = [&](const scale_tile &t) {
        return (uint64_t)size *
               ((((uint64_t)t.n0 * c + t.c0) * h + t.h0) * (uint64_t)w);
    };

    if (resident) {
        tpu_gdma_compact_S2L(sc_buf[0], scale_global_addr, &sshape, dtype);
        if (has_bias) tpu_gdma_compact_S2L(bi_buf[0], bias_global_addr, &sshape, dtype);
        if (bc[1]) {
            // Every tile reads its rows from its own lane; tiles may start
            // anywhere in the scale, so the copy covers all of it.
            const dim4 lanes = {1, c < npu ? c : npu, 1, (int)(compact_bytes / size)};
            tpu_bdc_npu_bcast(sc_buf[0], sc_buf[0], &lanes, dtype);
            if (has_bias) tpu_bdc_npu_bcast(bi_buf[0], bi_buf[0], &lanes, dtype);
        }
    }
    const size_t T = tiles.size();
    for (size_t i = 0; i < T + 2; i++) {
        tpu_parallel_start();
        if (i >= 2) {
            const scale_tile &t = tiles[i - 2];
            const dim4 ts = tile_shape(t);
            tpu_gdma_cpy_L2S(output_global_addr + in_offset(t), out_buf[i % 2], &ts, &gstride,
                             nullptr, dtype);
        }
        if (i >= 1 && i <= T) {
            const scale_tile &t = tiles[i - 1];
            const dim4 ts = tile_shape(t);
            dim4 op = part_shape(t);
            if (t.lanes_filled) op.c = -1;
            nodechip_scale_local_forward(in_buf[(i - 1) % 2],
                                         (uint32_t)(sc_buf[t.sbuf] + t.soff),
                                         (uint32_t)(bi_buf[t.sbuf] + t.soff), out_buf[(i - 1) % 2],
                                         &ts, &op, relu_upper_limit, has_bias, if_relu,
                                         resident ? 1 : 0, resident ? 1 : 0, dtype);
        }
        if (i < T) {
            const scale_tile &t = tiles[i];
            const dim4 ts = tile_shape(t);
            tpu_gdma_cpy_S2L(in_buf[i % 2], input_global_addr + in_offset(t), &ts, nullptr,
                             &gstride, dtype);
            if (!resident && !(bc[2] && t.h0 != 0)) {
                const dim4 ps = part_shape(t);
                const int sn0 = bc[0] ? 0 : t.n0, sc0 = bc[1] ? 0 : t.c0,
                          sh0 = bc[2] ? 0 : t.h0;
                const uint64_t soff =
                    (uint64_t)size * ((((uint64_t)sn0 * s[1] + sc0) * s[2] + sh0) * s[3]);
                tpu_gdma_cpy_S2L(sc_buf[t.sbuf], scale_global_addr + soff, &ps, nullptr,
                                 &sgstride, dtype);
                if (has_bias)
                    tpu_gdma_cpy_S2L(bi_buf[t.sbuf], bias_global_addr + soff, &ps, nullptr,
                                     &sgstride, dtype);
            }
        }
        tpu_parallel_end();
    }
}

void nodechip_scale_forward_ori(global_addr_t input_global_addr, global_addr_t scale_global_addr,
                                global_addr_t bias_global_addr, global_addr_t output_global_addr,
                                int n, int c, int h, int w, int axis, int axis_num, int has_bias,
                                int if_relu, int is_packed, data_type_t dtype,
                                float relu_upper_limit) {
    (void)bias_global_addr;
    (void)is_packed;
    constexpr const char *kFunc = "nodechip_scale_forward_ori";
    printf("[DBG] %s: \n", kFunc);
    const int in_shape[4] = {n, c, h, w};
    int s[4];
    scale_shape_of(in_shape, axis, axis_num, kFunc, s);
    // One packed row per lane holds a channel's scale and bias, so the
    // table varies over channels only.
    QK_ASSERT_AT(s[0] == 1 && s[2] == 1 && s[3] == 1, kFunc, __LINE__,
                 "scale_shape[0] == 1 && scale_shape[2] == 1 && scale_shape[3] == 1",
                 "none.");
    if (h == 0) {
        QK_REQ_ASSERT_AT(false, kFunc, 69, "hslice > 0 && nslice > 0");
        return;
    }
    if (n == 0 || c == 0 || w == 0) return;

    const int64_t size = tpu_data_type_size(dtype);
    const int64_t eu = tpu_eu_num(dtype);
    const int npu = tpu_npu_num();
    // Tiles of batch rows, else of h rows; the channels always whole.
    const int64_t m = ceil_div(c, npu);
    int64_t nslice = kTileBytes / (m * align_up((int64_t)h * w, eu) * size), hslice = h;
    if (nslice < 1) {
        nslice = 1;
        hslice = kTileBytes / (m * size) / w;
        // Every channel row of a tile starts aligned: keep the aligned rows
        // inside the tile buffer.
        while (hslice > 0 && m * align_up(hslice * w, eu) * size > kTileBytes) hslice--;
        QK_REQ_ASSERT_AT(hslice > 0, kFunc, 65, "hslice > 0");
        if (hslice <= 0) {
            return;
        }
        hslice = ceil_div(h, ceil_div(h, hslice));
    }
    if (nslice > n) nslice = n;
    // The packed form is reached by no request record: only its batch
    // stride is checked for the DMA field.
    const int batch_stride =
        qk::gl::checked_extent(qk::gl::mul_sat(qk::gl::mul_sat(c, h), w), QK_SRC_PATH, kFunc,
                               __LINE__, "c * h * w <= (2147483647)");

    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const local_addr_t in_buf[2] = {0, (local_addr_t)(2 * bank)};
    const local_addr_t sc_buf = (local_addr_t)(4 * bank);
    const local_addr_t out_buf[2] = {(local_addr_t)(12 * bank), (local_addr_t)(14 * bank)};

    // The table is the same for every tile and at most 4 banks per lane
    // (a channel row count that fits a tile bounds it): loaded once.
    const int64_t kt = ceil_div(s[1], npu);
    const dim4 tshape = {1, s[1] < npu ? s[1] : npu, 1, (int)(2 * kt)};
    tpu_gdma_compact_S2L(sc_buf, scale_global_addr, &tshape, dtype);
    const local_addr_t bi_addr = (local_addr_t)(sc_buf + kt * size);
    // A table of one channel: its row (scale and bias together) copied to
    // every lane at once, as the bias alone does not start a lane line.
    const bool lanes_filled = s[1] == 1 && c != 1;
    if (lanes_filled) {
        const dim4 lanes = {1, c < npu ? c : npu, 1, 2};
        tpu_bdc_npu_bcast(sc_buf, sc_buf, &lanes, dtype);
    }

    const dim4 gstride = {batch_stride, h * w, w, 1};
    const int64_t tn = ceil_div(n, nslice), th = ceil_div(h, hslice);
    const int64_t T = tn * th;
    auto tile_of = [&](int64_t i, int64_t *n0, int64_t *h0) {
        *n0 = i / th * nslice;
        *h0 = i % th * hslice;
        const int64_t ns = *n0 + nslice <= n ? nslice : n - *n0;
        const int64_t hs = *h0 + hslice <= h ? hslice : h - *h0;
        return dim4{(int)ns, c, (int)hs, w};
    };
    auto offset = [&](int64_t n0, int64_t h0) {
        return (uint64_t)size * (((uint64_t)n0 * c * h + (uint64_t)h0) * (uint64_t)w);
    };
    for (int64_t i = 0; i < T + 2; i++) {
        int64_t n0, h0;
        tpu_parallel_start();
        if (i >= 2) {
            const dim4 ts = tile_of(i - 2, &n0, &h0);
            tpu_gdma_cpy_L2S(output_global_addr + offset(n0, h0), out_buf[i % 2], &ts, &gstride,
                             nullptr, dtype);
        }
        if (i >= 1 && i <= T) {
            const dim4 ts = tile_of(i - 1, &n0, &h0);
            const dim4 op = {1, lanes_filled ? -1 : s[1], 1, 1};
            nodechip_scale_local_forward(in_buf[(i - 1) % 2], sc_buf, bi_addr,
                                         out_buf[(i - 1) % 2], &ts, &op, relu_upper_limit,
                                         has_bias, if_relu, 1, 1, dtype);
        }
        if (i < T) {
            const dim4 ts = tile_of(i, &n0, &h0);
            tpu_gdma_cpy_S2L(in_buf[i % 2], input_global_addr + offset(n0, h0), &ts, nullptr,
                             &gstride, dtype);
        }
        tpu_parallel_end();
    }
}

namespace qk {

void api_scale_request(const void *record) {
    qk_api_scale_forward_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_scale_forward(api.input_global_addr, api.scale_global_addr, api.bias_global_addr,
                           api.output_global_addr, api.n, api.c, api.h, api.w, api.axis,
                           api.axis_num, api.has_bias, api.if_relu, 0, dtype,
                           api.relu_upper_limit);
}

}  // namespace qk
