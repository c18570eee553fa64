// Int8 batchnorm-scale: channel chunks of at most 8192, each tiled over
// batch rows and h rows through local memory by the three-stage pipeline,
// with the coefficients loaded once per chunk.
#include "nodechip_bnscale_fix8b.h"

#include <stdio.h>
#include <string.h>

#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_norm.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// The request handler unpacks a record and passes it to the channel splitter, which hands each
// chunk to bnscale_chunk. That function picks the tile extents, fills one bnscale_ctx, loads the
// coefficients and then starts the pipeline with the load, compute and store callbacks. The
// callbacks share nothing but that context and the two tile buffers, and each recomputes the
// tile's shape from its index. The context and the coefficients must be in place before the
// pipeline starts, because compute reads them again for every tile.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_bnscale_fix8b";

namespace {

// Also has to be a multiple of the lane count, so that a chunk starts on lane 0 and covers whole
// columns of a packed table: with 64 lanes, 8192 channels are 128 columns.
constexpr int kMaxChunk = 8192;
// Per-lane budget of one tile, counting the aligned plane of each channel row on the lane.
constexpr int64_t kTileBytes = 0x8000;

using qk::gl::align_up;
using qk::ceil_div;

// Constants of one chunk, filled by bnscale_chunk and only read by the three callbacks.
struct bnscale_ctx {
    // Global addresses of the chunk's first channel in batch row 0, not of the whole tensor.
    global_addr_t input, output;
    // c is the channel count of the whole tensor and drives the global strides; cslice is the
    // chunk's own count and shapes the tiles.
    int c, h, w, cslice;
    data_type_t dtype;
    dim4 gstride;
    // Local addresses of the coefficients; a packed table replaces the bias and shift defaults.
    local_addr_t scale, bias, shift;
    bool input_sign;
    int scale_sign, bias_sign, if_relu, relu_upper_limit, version;
    round_mode_t round_mode;
};

// index holds element positions, not tile numbers, so the last tile of an axis shrinks to what is
// left: 10 batch rows in slices of 4 give 4, 4 and 2.
dim4 tile_shape(const bnscale_ctx &k, const int32_t *index, const swpl_loop_t *loop) {
    const int ns = loop->slice[0] < loop->shape[0] - index[0] ? loop->slice[0]
                                                              : loop->shape[0] - index[0];
    const int hs = loop->slice[1] < loop->shape[1] - index[1] ? loop->slice[1]
                                                              : loop->shape[1] - index[1];
    return dim4{ns, k.cslice, hs, k.w};
}

// The result serves as a byte offset because the data is 8-bit. It steps over batches with the
// full c, since the chunk's channel offset is already in the base address. The first factor is
// widened to 64 bits so that the products do not wrap as ints.
uint64_t tile_offset(const bnscale_ctx &k, const int32_t *index) {
    return ((uint64_t)index[0] * k.c * k.h + (uint64_t)index[1]) * (uint64_t)k.w;
}

void load_tile(void *ctx, const local_addr_t *addrs, const int32_t *index,
               const swpl_loop_t *loop, void *) {
    const bnscale_ctx &k = *static_cast<const bnscale_ctx *>(ctx);
    const dim4 s = tile_shape(k, index, loop);
    // The global stride describes the whole tensor, so the copy skips the channels of other chunks
    // between batches.
    tpu_gdma_cpy_S2L(addrs[0], k.input + tile_offset(k, index), &s, nullptr, &k.gstride,
                     k.dtype);
    // Once the first tile's load is issued (with its own refusals), the
    // chunk's input and output are checked whole: every batch row but the
    // last, then the chunk's channels of the last. One past the end of its
    // memory is then refused before the other tiles run, recorded too.
    if (index[0] == 0 && index[1] == 0) {
        const int64_t plane = qk::mul_sat(k.h, k.w);
        // With n = 2, c = 20000 and a chunk of 3616 channels, the span is 20000 + 3616 planes.
        // Counting two full batches would run past the tensor for a chunk that starts beyond
        // channel 0. The products saturate, so huge extents cannot wrap to a small span.
        const int64_t span = qk::add_sat(
            qk::mul_sat((int64_t)loop->shape[0] - 1, qk::mul_sat(k.c, plane)),
            qk::mul_sat(k.cslice, plane));
        qk::gl::check_whole(k.input, span, 1, false);
        qk::gl::check_whole(k.output, span, 1, true);
    }
}

void store_tile(void *ctx, const local_addr_t *addrs, const int32_t *index,
                const swpl_loop_t *loop, void *) {
    const bnscale_ctx &k = *static_cast<const bnscale_ctx *>(ctx);
    const dim4 s = tile_shape(k, index, loop);
    tpu_gdma_cpy_L2S(k.output + tile_offset(k, index), addrs[1], &s, &k.gstride, nullptr,
                     k.dtype);
}

// Reads the tile from addrs[0] and leaves the result in addrs[1], where store_tile picks it up.
void compute_tile(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                  void *param, int64_t) {
    const bnscale_ctx &k = *static_cast<const bnscale_ctx *>(param);
    const dim4 s = tile_shape(k, index, loop);
    nodechip_bnscale_fix8b_local_forward(addrs[0], addrs[1], k.scale, k.bias, k.shift, addrs[1],
                                         &s, k.input_sign, k.scale_sign, k.bias_sign, k.if_relu,
                                         k.relu_upper_limit, 1, 1, 1, k.round_mode, k.version);
}

// One chunk; chunk is its number, which places a packed table's columns.
void bnscale_chunk(global_addr_t input, global_addr_t scale, global_addr_t bias,
                   global_addr_t shift, global_addr_t output, int n, int c, int h, int w,
                   int cslice, bool input_sign, int scale_sign, int bias_sign, int if_relu,
                   int relu_upper_limit, int is_packed, round_mode_t round_mode, int version,
                   int chunk) {
    printf("[DBG] %s: \n", "nodechip_bnscale_fix8b_forward");
    QK_REQ_ASSERT_AT(cslice <= kMaxChunk, "nodechip_bnscale_fix8b_forward", 34,
                     "bottom_cslice <= 8192");
    // Stops the chunk even where the assertion above lets execution go on.
    if (cslice > kMaxChunk) return;
    // Negative extents describe no tensor.
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0 && cslice >= 0,
                 "nodechip_bnscale_fix8b_forward", __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0 && bottom_cslice >= 0", "none.");
    const data_type_t dtype = input_sign ? DT_INT8 : DT_UINT8;
    const int npu = tpu_npu_num();
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    // An empty height has its check; any other empty extent has nothing to do.
    if (h == 0) {
        QK_REQ_ASSERT_AT(false, "nodechip_bnscale_fix8b_forward", 66, "hslice > 0 && nslice > 0");
        return;
    }
    // Past this point K and the plane size are nonzero, which the divisions below depend on.
    if (n == 0 || cslice == 0 || w == 0) return;
    // Channel rows on the fullest lane: 100 channels over 64 lanes give 2.
    const int64_t K = ceil_div(cslice, npu);
    // Whole planes are tried first. With K = 2 and 56 x 56 planes, 32768 / (2 x 3136) gives 5
    // batch rows per tile. A product that saturates gives 0 and falls to the split over h.
    int64_t nslice = kTileBytes / qk::gl::mul_sat(K, align_up((int64_t)h * w, tpu_eu_num(dtype)));
    int64_t hslice = h;
    if (nslice == 0) {
        nslice = 1;
        // Taking 63 off the per-row budget leaves room for rounding the plane up to 64 elements.
        // With K = 2 and w = 224, (16384 - 63) / 224 gives 72 rows.
        hslice = ((kTileBytes / K) - 64 + 1) / w;
        QK_REQ_ASSERT_AT(hslice > 0, "nodechip_bnscale_fix8b_forward", 62, "hslice > 0");
        // A single row of width w can already exceed the budget: K = 128 leaves 256 - 63 = 193
        // elements, so w = 194 ends here.
        if (hslice <= 0) return;
        // Evens out the tiles without adding any: h = 224 at 72 rows needs 4 tiles, so each takes
        // 56 rather than 72, 72, 72 and 8.
        hslice = ceil_div(h, ceil_div(h, hslice));
    }
    if (nslice > n) nslice = n;

    bnscale_ctx k = {};
    k.input = input;
    k.output = output;
    k.c = c;
    k.h = h;
    k.w = w;
    k.cslice = cslice;
    k.dtype = dtype;
    const dim4 full = {n, c, h, w};
    // Built from c, not cslice, so that one batch step crosses all the channels of the tensor.
    tpu_continuous_stride(&k.gstride, &full);
    k.scale = 0;
    k.bias = (local_addr_t)bank;
    k.shift = (local_addr_t)(2 * bank);
    k.input_sign = input_sign;
    k.scale_sign = scale_sign;
    k.bias_sign = bias_sign;
    k.if_relu = if_relu;
    k.relu_upper_limit = relu_upper_limit;
    k.round_mode = round_mode;
    k.version = version;

    if (is_packed) {
        // One row per lane of the whole table: the scales, the 16-bit biases
        // and the shifts of the lane's channels; a chunk takes its columns of
        // each part into the packed layout of a K-channel row.
        const int64_t Kt = ceil_div(c, npu), L = 3 * Kt + align_up(Kt, 2);
        const dim4 gs = {0, (int)L, (int)L, 1};
        // Only when the chunk has as many rows per lane as the table do the two layouts match, so
        // that one copy brings all three parts.
        if (chunk == 0 && K == Kt) {
            const dim4 s = {1, npu, 1, (int)(align_up(K, 2) + 3 * K)};
            tpu_gdma_cpy_S2L(0, scale, &s, nullptr, &gs, DT_INT8);
        } else {
            // First column of the chunk. For c = 10000 on 64 lanes, Kt is 157 and chunk 1 has K =
            // 29 and cols = 128: its scales start at byte 128 of a row, its biases at 158 + 256 =
            // 414 and its shifts at 158 + 314 + 128 = 600.
            const int64_t cols = (int64_t)chunk * (kMaxChunk / npu);
            const global_addr_t row = scale;
            const dim4 s1 = {1, npu, 1, (int)K}, s2 = {1, npu, 1, (int)(2 * K)};
            tpu_gdma_cpy_S2L(0, row + cols, &s1, nullptr, &gs, DT_INT8);
            // Biases move as 2 x K raw bytes, hence the doubled column offset; the even start
            // keeps the 16-bit values aligned in local memory.
            tpu_gdma_cpy_S2L((local_addr_t)align_up(K, 2), row + align_up(Kt, 2) + 2 * cols, &s2,
                             nullptr, &gs, DT_INT8);
            tpu_gdma_cpy_S2L((local_addr_t)(align_up(K, 2) + 2 * K),
                             row + align_up(Kt, 2) + 2 * Kt + cols, &s1, nullptr, &gs, DT_INT8);
        }
        // Must match where the copies above put the parts, since compute finds them only through
        // these addresses.
        k.bias = (local_addr_t)align_up(K, 2);
        k.shift = (local_addr_t)(align_up(K, 2) + 2 * K);
    } else {
        // A channel stride of 1 on both sides keeps a lane's coefficients adjacent instead of
        // starting each on an aligned row.
        const dim4 s = {1, cslice, 1, 1}, st = {0, 1, 0, 1};
        tpu_gdma_cpy_S2L(k.scale, scale, &s, &st, &st, scale_sign ? DT_INT8 : DT_UINT8);
        tpu_gdma_cpy_S2L(k.bias, bias, &s, &st, &st, bias_sign ? DT_INT16 : DT_UINT16);
        tpu_gdma_cpy_S2L(k.shift, shift, &s, &st, &st, DT_INT8);
    }

    // Tile buffers start at bank 3, above the coefficients, so one coefficient load lasts for all
    // tiles of the chunk.
    local_addr_t addrs[2] = {(local_addr_t)(3 * bank), (local_addr_t)(7 * bank)};
    int32_t offsets[2] = {(int32_t)(2 * bank), (int32_t)(4 * bank)};
    const swpl_buffers_t buffers = {addrs, offsets, 2};
    swpl_loop_t loop = {};
    loop.rank = 2;
    loop.slice[0] = (int32_t)nslice;
    loop.slice[1] = (int32_t)hslice;
    loop.shape[0] = n;
    loop.shape[1] = h;
    // k is passed twice: load and store receive it as their context, compute as its parameter.
    software_pipeline_3stage(load_tile, compute_tile, store_tile, &k, &buffers, &loop, &k, 0);
}

}  // namespace

void nodechip_bnscale_fix8b_forward(global_addr_t input_global_addr,
                                    global_addr_t scale_global_addr,
                                    global_addr_t bias_global_addr,
                                    global_addr_t shift_global_addr,
                                    global_addr_t output_global_addr, int n, int c, int h, int w,
                                    int bottom_cslice, bool input_sign, int scale_sign,
                                    int bias_sign, int if_relu, int relu_upper_limit,
                                    int is_packed, round_mode_t round_mode, int version) {
    // Chunk number 0 makes a packed table be read from its first column.
    bnscale_chunk(input_global_addr, scale_global_addr, bias_global_addr, shift_global_addr,
                  output_global_addr, n, c, h, w, bottom_cslice, input_sign, scale_sign,
                  bias_sign, if_relu, relu_upper_limit, is_packed, round_mode, version, 0);
}

void nodechip_bnscale_fix8b_forward_with_split_c(
    global_addr_t input_global_addr, global_addr_t scale_global_addr,
    global_addr_t bias_global_addr, global_addr_t shift_global_addr,
    global_addr_t output_global_addr, int n, int c, int h, int w, bool input_sign,
    int scale_sign, int bias_sign, int if_relu, int relu_upper_limit, int is_packed,
    round_mode_t round_mode, int version) {
    // A zero or negative c also goes this way and meets the extent checks of bnscale_chunk.
    if (c <= kMaxChunk) {
        bnscale_chunk(input_global_addr, scale_global_addr, bias_global_addr, shift_global_addr,
                      output_global_addr, n, c, h, w, c, input_sign, scale_sign, bias_sign,
                      if_relu, relu_upper_limit, is_packed, round_mode, version, 0);
        return;
    }
    // Negative extents count as 0 here, so they do not wrap to a huge offset before bnscale_chunk
    // tests them.
    const uint64_t plane = (uint64_t)(h > 0 ? h : 0) * (uint64_t)(w > 0 ? w : 0);
    for (int cidx = 0, chunk = 0; cidx < c; cidx += kMaxChunk, chunk++) {
        // A chunk's first channel is placed on lane 0, so its number in the tensor has to fall on
        // lane 0 too.
        QK_REQ_ASSERT_AT(cidx % tpu_npu_num() == 0, "nodechip_bnscale_fix8b_forward_with_split_c",
                         264, "cidx % tpu_npu_num() == 0");
        // 20000 channels give chunks of 8192, 8192 and 3616.
        const int cs = c - cidx < kMaxChunk ? c - cidx : kMaxChunk;
        const uint64_t at = (uint64_t)cidx * plane;
        // A packed table keeps its base address and is indexed by chunk number, with biases and
        // shifts inside it. Separate tables advance by channel instead, the 16-bit biases by two
        // bytes each.
        if (is_packed)
            bnscale_chunk(input_global_addr + at, scale_global_addr, 0, 0,
                          output_global_addr + at, n, c, h, w, cs, input_sign, scale_sign,
                          bias_sign, if_relu, relu_upper_limit, is_packed, round_mode, version,
                          chunk);
        else
            bnscale_chunk(input_global_addr + at, scale_global_addr + (uint64_t)cidx,
                          bias_global_addr + 2 * (uint64_t)cidx, shift_global_addr + (uint64_t)cidx,
                          output_global_addr + at, n, c, h, w, cs, input_sign, scale_sign,
                          bias_sign, if_relu, relu_upper_limit, is_packed, round_mode, version,
                          chunk);
    }
}

namespace qk {

// Passes is_packed and version as 0, so requests arriving here take the separate coefficient
// tables.
void api_bnscale_fix8b_request(const void *record) {
    qk_api_bnscale_fix8b_forward_t api;
    memcpy(&api, record, sizeof(api));
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)api.round_mode);
    nodechip_bnscale_fix8b_forward_with_split_c(
        api.input_global_addr, api.scale_global_addr, api.bias_global_addr, api.shift_global_addr,
        api.output_global_addr, api.n, api.c, api.h, api.w, api.input_sign != 0, api.scale_sign,
        api.bias_sign, api.if_relu, api.relu_upper_limit, 0, rm, 0);
}

}  // namespace qk
