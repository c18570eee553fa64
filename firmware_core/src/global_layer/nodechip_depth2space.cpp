// Depth-to-space and space-to-depth on global memory. In general the copy is
// described over six logical axes (batch, base channel, block row, block
// column and the two depth-side spatial axes); axes that stay adjacent on
// both sides are merged, and strided DMA copies move the rest, looping over
// the axes with the smallest extents. Two common NCHW cases go through local
// memory instead: CRD depth-to-space and DCR space-to-depth, both with the
// block row index first.
#include "nodechip_depth2space.h"

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "rotating_buffers.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_depth2space";

namespace {

using qk::gl::check_always;

// Logical axes.
enum { AX_N, AX_K, AX_I, AX_J, AX_Y, AX_X, AX_COUNT };

// One axis of the copy in input order: extent and the strides (in elements)
// of both sides.
struct copy_axis {
    int64_t extent;
    int64_t in_stride;
    int64_t out_stride;
};

// Memory order (outermost first) of the depth side.
void depth_order(bool nchw, bool crd, bool swap_cr, int *order) {
    int chan[3];
    const int first = swap_cr ? AX_J : AX_I, second = swap_cr ? AX_I : AX_J;
    if (crd) {
        chan[0] = AX_K, chan[1] = first, chan[2] = second;
    } else {
        chan[0] = first, chan[1] = second, chan[2] = AX_K;
    }
    int p = 0;
    order[p++] = AX_N;
    if (!nchw) order[p++] = AX_Y, order[p++] = AX_X;
    for (int a : chan) order[p++] = a;
    if (nchw) order[p++] = AX_Y, order[p++] = AX_X;
}

// Memory order of the space side.
void space_order(bool nchw, int *order) {
    static const int kNchw[AX_COUNT] = {AX_N, AX_K, AX_Y, AX_I, AX_X, AX_J};
    static const int kNhwc[AX_COUNT] = {AX_N, AX_Y, AX_I, AX_X, AX_J, AX_K};
    for (int i = 0; i < AX_COUNT; i++) order[i] = nchw ? kNchw[i] : kNhwc[i];
}

// Merged axes need at least four entries to fill one DMA shape.
void find_combination(int dims) {
    QK_ASSERT_AT(dims >= 4, "find_combination", __LINE__, "dims >= 4", "none.");
}

int as_int(int64_t v) {
    return qk::gl::checked_extent(v, QK_SRC_PATH, "nodechip_depth2space", __LINE__,
                                  "extent <= (2147483647)");
}

void general_path(global_addr_t input, global_addr_t output, const int64_t *extent,
                  const int *in_order, const int *out_order, data_type_t dtype) {
    // Position of each logical axis on the output side.
    int out_pos[AX_COUNT];
    for (int p = 0; p < AX_COUNT; p++) out_pos[out_order[p]] = p;
    // Merge, walking the input order: join an axis with the next one while
    // that one also follows it on the output side.
    int64_t merged_extent[AX_COUNT];
    int first_of[AX_COUNT];  // output position of the merged axis's first part
    int m = 0;
    for (int p = 0; p < AX_COUNT; p++) {
        const int a = in_order[p];
        if (p > 0 && out_pos[a] == out_pos[in_order[p - 1]] + 1) {
            merged_extent[m - 1] = qk::gl::mul_sat(merged_extent[m - 1], extent[a]);
        } else {
            merged_extent[m] = extent[a];
            first_of[m] = out_pos[a];
            m++;
        }
    }
    find_combination(m);
    // Continuous strides of the merged axes on both sides: the input side in
    // merged order, the output side in the order of the first parts.
    copy_axis ax[AX_COUNT];
    int64_t s = 1;
    for (int i = m; i-- > 0;) {
        ax[i].extent = merged_extent[i];
        ax[i].in_stride = s;
        s = qk::gl::mul_sat(s, merged_extent[i]);
    }
    s = 1;
    for (int pos = AX_COUNT; pos-- > 0;)
        for (int i = 0; i < m; i++)
            if (first_of[i] == pos) {
                ax[i].out_stride = s;
                s = qk::gl::mul_sat(s, merged_extent[i]);
            }
    const int es = tpu_data_type_size(dtype);
    const int64_t q = tpu_gdma_move_max_wstride_byte_len() / es;
    const bool keep_inner = ax[m - 1].out_stride <= q;
    const int loops = keep_inner ? m - 4 : m - 3;
    // Loop axes: the smallest extents, the earlier one first on a tie; the
    // kept innermost axis is passed over.
    bool is_loop[AX_COUNT] = {};
    int loop_axis[3];
    for (int l = 0; l < loops; l++) {
        int best = -1;
        for (int i = 0; i < m; i++) {
            if (is_loop[i] || (keep_inner && i == m - 1)) continue;
            if (best < 0 || ax[i].extent < ax[best].extent) best = i;
        }
        is_loop[best] = true;
        loop_axis[l] = best;
    }
    int copy[4], nc = 0;
    for (int i = 0; i < m; i++)
        if (!is_loop[i]) copy[nc++] = i;
    int64_t sh[4] = {1, 1, 1, 1}, ss[4] = {0, 0, 0, 1}, ds[4] = {0, 0, 0, 1};
    for (int k = 0; k < nc; k++) {
        sh[k] = ax[copy[k]].extent;
        ss[k] = ax[copy[k]].in_stride;
        ds[k] = ax[copy[k]].out_stride;
    }
    const dim4 shape = {as_int(sh[0]), as_int(sh[1]), as_int(sh[2]), as_int(sh[3])};
    const dim4 src_stride = {as_int(ss[0]), as_int(ss[1]), as_int(ss[2]), as_int(ss[3])};
    const dim4 dst_stride = {as_int(ds[0]), as_int(ds[1]), as_int(ds[2]), as_int(ds[3])};
    // One copy per combination of loop indices, the first loop axis outermost.
    int64_t idx[3] = {0, 0, 0}, total = 1;
    for (int l = 0; l < loops; l++) total *= ax[loop_axis[l]].extent;
    for (int64_t t = 0; t < total; t++) {
        int64_t src_off = 0, dst_off = 0;
        for (int l = 0; l < loops; l++) {
            src_off += idx[l] * ax[loop_axis[l]].in_stride;
            dst_off += idx[l] * ax[loop_axis[l]].out_stride;
        }
        tpu_gdma_cpy_S2S(output + (global_addr_t)(dst_off * es),
                         input + (global_addr_t)(src_off * es), &shape, &dst_stride, &src_stride,
                         dtype);
        for (int l = loops; l-- > 0;) {
            if (++idx[l] < ax[loop_axis[l]].extent) break;
            idx[l] = 0;
        }
    }
}


using qk::gl::align_up;
using qk::gl::mul_sat;

// Depth-to-space, NCHW to NCHW, CRD order, block rows first: input channels
// k*bh*bw + i*bw + j (j < bw) of a plane are rows of bw*w elements; the
// tensor engine interleaves them so that element x of block column j lands
// at x*bw + j, and the result is output row y*bh + i.
void depth2space_nchw_crd_impl(global_addr_t input, global_addr_t output, int64_t n,
                               int64_t cs, int64_t h, int64_t w, int bh, int bw,
                               data_type_t dtype) {
    const int64_t es = tpu_data_type_size(dtype), eu = tpu_eu_num(dtype);
    const int64_t lanes = tpu_npu_num();
    const int64_t buf = es * (tpu_local_mem_size_per_npu() / 3 / es);
    const int64_t row = align_up((int64_t)bw * w, eu);
    const int64_t cap_per_npu = buf / row / es;
    // No row fitting a buffer would make tiles of no rows: kept whatever the
    // switch.
    check_always(cap_per_npu > 0, QK_SRC_PATH, "depth2space_nchw_crd_impl", __LINE__,
                 "cap_per_npu");
    const int64_t planes = n * cs;
    int64_t U = lanes * cap_per_npu, V = 1;
    if (h < U) {
        U = h;
        const int64_t fit = lanes * cap_per_npu / align_up(h, lanes);
        V = planes < fit ? planes : fit;
    }
    const int64_t groups = (planes + V - 1) / V, chunks = (h + U - 1) / U;
    // Saturating: a plane past the int64 range is refused by the extent check.
    const int64_t plane_in = mul_sat(mul_sat(mul_sat(bh, bw), h), w), plane_out = plane_in;
    const dim4 in_global = {as_int(plane_in), (int)w, as_int(h * w), 1};
    const dim4 out_global = {as_int(plane_out), as_int((int64_t)bh * bw * w), bw, 1};
    struct tile {
        int64_t p0, y0;
        int i;
        int planes, rows;
    };
    auto tile_of = [&](int64_t t) {
        tile d;
        d.i = (int)(t % bh);
        const int64_t u = t / bh % chunks, g = t / bh / chunks;
        d.p0 = g * V;
        d.y0 = u * U;
        d.planes = (int)(planes - d.p0 < V ? planes - d.p0 : V);
        d.rows = (int)(h - d.y0 < U ? h - d.y0 : U);
        return d;
    };
    const local_addr_t bufs[3] = {0, (local_addr_t)buf, (local_addr_t)(2 * buf)};
    qk::gl::rotating_pipeline(
        mul_sat(mul_sat(groups, chunks), bh), bufs,
        [&](int64_t t, local_addr_t dst) {
            const tile d = tile_of(t);
            const dim4 shape = {d.planes, d.rows, bw, (int)w};
            const int64_t off = d.p0 * plane_in + ((int64_t)d.i * bw * h + d.y0) * w;
            tpu_gdma_cpy_S2L(dst, input + (global_addr_t)(off * es), &shape, nullptr, &in_global,
                             dtype);
        },
        [&](int64_t t, local_addr_t src, local_addr_t dst) {
            const tile d = tile_of(t);
            const dim4 shape = {d.planes, d.rows, bw, (int)w};
            dim4 from, to;
            tpu_aligned_stride(&from, 0, &shape, dtype);
            to = from;
            to.h = 1;
            to.w = bw;
            tpu_bdc_cpy(dst, src, &shape, &to, &from, dtype);
        },
        [&](int64_t t, local_addr_t src) {
            const tile d = tile_of(t);
            const dim4 shape = {d.planes, d.rows, (int)w, bw};
            const int64_t off = d.p0 * plane_out + (d.y0 * bh + d.i) * w * bw;
            tpu_gdma_cpy_L2S(output + (global_addr_t)(off * es), src, &shape, &out_global,
                             nullptr, dtype);
        });
}

// Space-to-depth, NCHW to NCHW, DCR order, block rows first: for input
// channel k and block position (i, j), the rows i, i + bh, ... of each batch
// are loaded as contiguous column ranges, every bw-th element is compacted
// in place on the tensor engine, and the result is output channel
// (i*bw + j)*c + k. Two half-lane buffers.
void depth2space_use_npu(global_addr_t input, global_addr_t output, int64_t n, int64_t c,
                         int64_t h, int64_t w, int bh, int bw, data_type_t dtype) {
    const int64_t es = tpu_data_type_size(dtype), eu = tpu_eu_num(dtype);
    const int64_t lanes = tpu_npu_num();
    const int64_t half = tpu_local_mem_size_per_npu() / 2;
    const int64_t hl = (h + lanes - 1) / lanes;
    // Saturating: a batch past the int64 range leaves no column per slice.
    const int64_t bytes = mul_sat(mul_sat(mul_sat(hl, align_up(w, eu)), n), es);
    const int64_t pieces = qk::gl::add_sat(bytes, half - 1) / half;
    int64_t nslice = n / pieces, in_wslice = w;
    if (nslice < 1) {
        nslice = 1;
        const int64_t X = half / (hl * es) / eu * eu;
        const int64_t pw = X > 0 ? (w + X - 1) / X : 0;
        in_wslice = pw > 0 ? (w + pw - 1) / pw : 0;
    }
    // A slice of no batch or no column would never advance: kept whatever
    // the switch.
    check_always(nslice >= 1 && in_wslice >= 1, QK_SRC_PATH, "depth2space_use_npu", __LINE__,
                 "nslice >= 1 && in_hslice >= 1");
    const int64_t H = h / bh, W = w / bw;
    const int64_t cw_max = (in_wslice + bw - 1) / bw;
    const int64_t bslices = (n + nslice - 1) / nslice, wslices = (W + cw_max - 1) / cw_max;
    // Saturating: batches past the int64 range are refused by the extent check.
    const int64_t out_batch = mul_sat(mul_sat(mul_sat(mul_sat(c, bh), bw), H), W);
    const dim4 in_global = {as_int(mul_sat(mul_sat(c, h), w)), as_int((int64_t)bh * w), 1, 1};
    const dim4 out_global = {as_int(out_batch), as_int(W), 1, 1};
    struct tile {
        int64_t b0, x0;
        int batches, cols;
    };
    auto tile_of = [&](int64_t t) {
        tile d;
        d.b0 = t / wslices * nslice;
        d.x0 = t % wslices * cw_max;
        d.batches = (int)(n - d.b0 < nslice ? n - d.b0 : nslice);
        d.cols = (int)(W - d.x0 < cw_max ? W - d.x0 : cw_max);
        return d;
    };
    // The loaded range's strides; the compacted columns keep its n and c
    // strides, so the store reads them in place.
    auto loaded = [&](const tile &d, dim4 *stride) {
        const dim4 shape = {d.batches, (int)H, bw * (d.cols - 1) + 1, 1};
        tpu_aligned_stride(stride, 0, &shape, dtype);
    };
    const local_addr_t bufs[2] = {0, (local_addr_t)half};
    const int64_t tiles = bslices * wslices;
    for (int64_t k = 0; k < c; k++)
        for (int i = 0; i < bh; i++)
            for (int j = 0; j < bw; j++) {
                const int64_t out_ch = ((int64_t)i * bw + j) * c + k;
                for (int64_t t = 0; t < tiles + 2; t++) {
                    tpu_parallel_start();
                    if (t >= 2) {
                        const tile d = tile_of(t - 2);
                        const dim4 shape = {d.batches, (int)H, d.cols, 1};
                        dim4 local;
                        loaded(d, &local);
                        local.h = 1;
                        const int64_t off = (d.b0 * out_batch + out_ch * H * W) + d.x0;
                        tpu_gdma_cpy_L2S(output + (global_addr_t)(off * es), bufs[t % 2], &shape,
                                         &out_global, &local, dtype);
                    }
                    if (t >= 1 && t - 1 < tiles) {
                        const tile d = tile_of(t - 1);
                        const dim4 shape = {d.batches, (int)H, d.cols, 1};
                        dim4 from;
                        loaded(d, &from);
                        dim4 to = from;
                        from.h = bw;
                        to.h = 1;
                        const local_addr_t b = bufs[(t - 1) % 2];
                        tpu_bdc_cpy(b, b, &shape, &to, &from, dtype);
                    }
                    if (t < tiles) {
                        const tile d = tile_of(t);
                        const dim4 shape = {d.batches, (int)H, bw * (d.cols - 1) + 1, 1};
                        const int64_t off = (d.b0 * c + k) * h * w + i * w + d.x0 * bw + j;
                        tpu_gdma_cpy_S2L(bufs[t % 2], input + (global_addr_t)(off * es), &shape,
                                         nullptr, &in_global, dtype);
                    }
                    tpu_parallel_end();
                }
            }
}

}  // namespace

void nodechip_depth2space(global_addr_t input, global_addr_t output, const int *shape,
                          const int *block, uint8_t in_is_nchw, uint8_t out_is_nchw,
                          uint8_t is_inversed, uint8_t is_crd, uint8_t swap_cr,
                          data_type_t dtype) {
    const int bh = block[0], bw = block[1];
    // A block of 0 would divide by zero: kept whatever the switch.
    check_always(bh > 0 && bw > 0, QK_SRC_PATH, "nodechip_depth2space", __LINE__,
                 "bh > 0 && bw > 0");
    // A type without a byte size (the 4-bit ones with the switch off) has no
    // element to move.
    QK_ASSERT_AT(tpu_data_type_size(dtype) > 0, "nodechip_depth2space", __LINE__,
                 "tpu_data_type_size(dtype) > 0", "dtype %d", (int)dtype);
    const int n = shape[0];
    const int c = in_is_nchw ? shape[1] : shape[3];
    const int h = in_is_nchw ? shape[2] : shape[1];
    const int w = in_is_nchw ? shape[3] : shape[2];
    check_always(n >= 0 && c >= 0 && h >= 0 && w >= 0, QK_SRC_PATH, "nodechip_depth2space",
                 __LINE__, "n >= 0 && c >= 0 && h >= 0 && w >= 0");
    int64_t extent[AX_COUNT];
    extent[AX_N] = n;
    extent[AX_I] = bh;
    extent[AX_J] = bw;
    if (!is_inversed) {
        QK_REQ_ASSERT_AT(c % ((int64_t)bh * bw) == 0, "nodechip_depth2space", __LINE__,
                         "c % (bh * bw) == 0");
        extent[AX_K] = c / ((int64_t)bh * bw);
        extent[AX_Y] = h;
        extent[AX_X] = w;
    } else {
        QK_REQ_ASSERT_AT(h % bh == 0, "nodechip_depth2space", __LINE__, "h % bh == 0");
        QK_REQ_ASSERT_AT(w % bw == 0, "nodechip_depth2space", __LINE__, "w % bw == 0");
        extent[AX_K] = c;
        extent[AX_Y] = h / bh;
        extent[AX_X] = w / bw;
    }
    for (int64_t e : extent)
        if (e == 0) return;  // nothing to move
    if (!is_inversed && in_is_nchw && out_is_nchw && is_crd && !swap_cr) {
        depth2space_nchw_crd_impl(input, output, n, extent[AX_K], h, w, bh, bw, dtype);
        return;
    }
    if (is_inversed && in_is_nchw && out_is_nchw && !is_crd && !swap_cr) {
        depth2space_use_npu(input, output, n, c, h, w, bh, bw, dtype);
        return;
    }
    // The depth side is the input for depth-to-space, the output otherwise.
    const bool depth_nchw = is_inversed ? out_is_nchw : in_is_nchw;
    const bool space_nchw = is_inversed ? in_is_nchw : out_is_nchw;
    int dorder[AX_COUNT], sorder[AX_COUNT];
    depth_order(depth_nchw, is_crd, swap_cr, dorder);
    space_order(space_nchw, sorder);
    if (is_inversed)
        general_path(input, output, extent, sorder, dorder, dtype);
    else
        general_path(input, output, extent, dorder, sorder, dtype);
}

void api_depth2space_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const depth2space_global_spec_t *param) {
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec->dtype);
    int shape[4];
    for (int i = 0; i < 4; i++) shape[i] = input_spec->shape[i];
    const int block[2] = {param->block_sizes[0], param->block_sizes[1]};
    nodechip_depth2space(input_spec->addr, output_spec->addr, shape, block,
                         param->in_is_nchw != 0, param->out_is_nchw != 0,
                         param->is_inversed != 0, param->is_crd != 0, param->swap_cr != 0, dtype);
}

void nodechip_reorg(global_addr_t input, global_addr_t output, const int *shape, int stride_h,
                    int stride_w, int reverse, data_type_t dtype) {
    check_always(stride_h > 0 && stride_w > 0, QK_SRC_PATH, "nodechip_reorg", __LINE__,
                 "stride_h > 0 && stride_w > 0");
    const int block[2] = {stride_h, stride_w};
    if (reverse) {
        nodechip_depth2space(input, output, shape, block, 1, 1, 0, 0, 0, dtype);
        return;
    }
    // The given shape is the output's: the input has the spatial extents.
    const int64_t ih = (int64_t)shape[2] * stride_h, iw = (int64_t)shape[3] * stride_w;
    const int in_shape[4] = {shape[0], shape[1] / (stride_h * stride_w),
                             qk::gl::checked_extent(ih, QK_SRC_PATH, "nodechip_reorg", __LINE__,
                                                    "h * stride_h <= (2147483647)"),
                             qk::gl::checked_extent(iw, QK_SRC_PATH, "nodechip_reorg", __LINE__,
                                                    "w * stride_w <= (2147483647)")};
    nodechip_depth2space(input, output, in_shape, block, 1, 1, 1, 0, 0, dtype);
}

void qk::api_depth2space_request(const void *record) {
    const auto *api = static_cast<const qk_api_depth2space_t *>(record);
    int shape[4];
    for (int i = 0; i < 4; i++) shape[i] = api->shape[i];
    const int block[2] = {api->block[0], api->block[1]};
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api->dtype);
    nodechip_depth2space(api->input_global_addr, api->output_global_addr, shape, block,
                         api->in_is_nchw != 0, api->out_is_nchw != 0, api->is_inversed != 0,
                         api->is_crd != 0, api->swap_cr != 0, dtype);
}
