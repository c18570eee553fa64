// Deformable gather: the sampling coordinates of every kernel position and
// output position are built in the work buffer (the regular grid once, then
// each image's learned offsets added), each image is sampled by the bilinear
// layer, and with a modulation mask the columns are multiplied by it.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "api_route.h"
#include "nodechip_bcbinary.h"
#include "nodechip_bilinear_interpolate.h"
#include "nodechip_deform_gather.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "roi_value_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_deform_gather";

namespace {

constexpr const char *kFunc = "nodechip_deform_gather";

// Rows of one step of the row sequence: a compact channel tensor whose
// channel count the tensor-engine field holds (16 bits).
constexpr int kRowStep = 65472;
// Columns of one step of the column sequence: one lane's 0x40000 bytes of
// INT32, kept within the 16-bit width field.
constexpr int kColStep = 0x40000 / 4 - 16;

// Offset-addition tiles: at most 16384 FP32 values per lane and buffer.
constexpr int kTileValues = 16384;
constexpr local_addr_t kOffs[2] = {0, 0x10000};
constexpr local_addr_t kBase[2] = {0x20000, 0x30000};

// A bound check with the info line "name=value vs bound=bound".
void check_bound(bool ok, int line, const char *expr, const char *name, int value,
                 const char *bound_text, int bound) {
    if (!ok)
        ::qk::fatal_assert(QK_SRC_PATH, kFunc, line, expr, "%s=%d vs %s=%d", name, value,
                           bound_text, bound);
}
void check_positive(int v, int line, const char *expr, const char *name) {
    check_bound(v > 0, line, expr, name, v, "0", 0);
}
void check_not_negative(int v, int line, const char *expr, const char *name) {
    check_bound(v >= 0, line, expr, name, v, "0", 0);
}

struct geometry {
    int n, c, h, w;
    int kh, kw, pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
    int conved_h, conved_w;
    int64_t K, V;
};

// The regular grid of kernel position k into map k of Y (rows) and X
// (columns) of the last image's block, in steps of at most kRowStep rows and
// kColStep columns.
void base_grid(const geometry &g, global_addr_t Y, global_addr_t X, int64_t k) {
    const int ki = (int)(k / g.kw), kj = (int)(k % g.kw);
    const int cw = g.conved_w;
    for (int r0 = 0; r0 < g.conved_h; r0 += kRowStep) {
        const int rows = std::min(kRowStep, g.conved_h - r0);
        // In 64 bits: the terms pass the int range before the pad comes off;
        // the checked last value of the grid bounds the sum.
        const int start = (int)((int64_t)ki * g.dil_h - g.pad_h + (int64_t)r0 * g.stride_h);
        tpu_bdc_arithmetic_sequence_distribute(0, start, g.stride_h, rows);
        const dim4 lanes = {1, rows, 1, 1}, compact = {0, 1, 1, 1};
        tpu_bdc_cast(0, 0, &lanes, &compact, &compact, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
        // Each row's value across its columns: the columns run along h, so
        // the source repeats with an h stride of 0.
        const dim4 shape = {1, rows, cw, 1};
        const dim4 src = {0, 1, 0, 1}, dst = {0, cw, 1, 1};
        tpu_gdma_cpy_L2S(Y + 4ull * (uint64_t)(k * g.V + (int64_t)r0 * cw), 0, &shape, &dst, &src,
                         DT_FP32);
    }
    const int lanes = std::min(g.conved_h, 64);
    for (int c0 = 0; c0 < cw; c0 += kColStep) {
        const int cols = std::min(kColStep, cw - c0);
        const int start = (int)((int64_t)kj * g.dil_w - g.pad_w + (int64_t)c0 * g.stride_w);
        tpu_bdc_arithmetic_sequence_bcast(0, lanes, start, g.stride_w, cols);
        const dim4 row = {1, lanes, 1, cols};
        tpu_bdc_cast(0, 0, &row, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
        // The same row for every output row: every lane holds it, so the
        // source channel stride is 0.
        const dim4 shape = {1, g.conved_h, 1, cols};
        const dim4 src = {0, 0, cols, 1}, dst = {0, cw, cols, 1};
        tpu_gdma_cpy_L2S(X + 4ull * (uint64_t)(k * g.V + c0), 0, &shape, &dst, &src, DT_FP32);
    }
}

// coords[b] = base + offsets of image b (map 2k + which of each kernel
// position k), tile by tile: tile i loaded, tile i - 1 added and tile i - 2
// stored in one parallel section.
void add_offsets(const geometry &g, global_addr_t coords, global_addr_t base,
                 global_addr_t offsets, int which) {
    const int64_t V = g.V, K = g.K;
    const int64_t vsecs = (V + kTileValues - 1) / kTileValues;
    const int64_t cols = (V + vsecs - 1) / vsecs;
    const int64_t padded = (cols + 15) / 16 * 16;
    const int64_t rows = std::min<int64_t>(64 * (kTileValues / padded), K);
    const int64_t ksecs = (K + rows - 1) / rows;
    const int64_t tiles = ksecs * vsecs;
    struct tile_t {
        int64_t k0, kr, v0, vc;
    };
    auto tile = [&](int64_t i) {
        const int64_t k0 = (i / vsecs) * rows, v0 = (i % vsecs) * cols;
        return tile_t{k0, std::min(rows, K - k0), v0, std::min(cols, V - v0)};
    };
    auto shape_of = [](const tile_t &t) { return dim4{1, (int)t.kr, 1, (int)t.vc}; };
    auto at = [&](global_addr_t region, const tile_t &t) {
        return region + 4ull * (uint64_t)(t.k0 * V + t.v0);
    };
    const dim4 map_stride = {0, (int)V, 0, 1};
    const dim4 offset_stride = {0, (int)(2 * V), 0, 1};
    const global_addr_t first = offsets + 4ull * (uint64_t)(which * V);
    for (int64_t i = 0; i < tiles + 2; i++) {
        tpu_parallel_start();
        if (i >= 2) {
            const tile_t t = tile(i - 2);
            const dim4 s = shape_of(t);
            tpu_gdma_cpy_L2S(at(coords, t), kBase[i % 2], &s, &map_stride, nullptr, DT_FP32);
        }
        if (i < tiles) {
            const tile_t t = tile(i);
            const dim4 s = shape_of(t);
            tpu_gdma_cpy_S2L(kOffs[i % 2], first + 4ull * (uint64_t)(t.k0 * 2 * V + t.v0), &s,
                             nullptr, &offset_stride, DT_FP32);
            tpu_gdma_cpy_S2L(kBase[i % 2], at(base, t), &s, nullptr, &map_stride, DT_FP32);
        }
        if (i >= 1 && i <= tiles) {
            const int p = (int)((i - 1) % 2);
            const dim4 s = shape_of(tile(i - 1));
            tpu_bdc_fp_add(kBase[p], kBase[p], kOffs[p], &s, nullptr, nullptr, nullptr, DT_FP32);
        }
        tpu_parallel_end();
    }
}

}  // namespace

int nodechip_deform_gather(global_addr_t input_global_addr, global_addr_t offset_global_addr,
                           global_addr_t mask_global_addr, global_addr_t output_global_addr,
                           global_addr_t buffer_global_addr, int input_n, int input_c,
                           int input_h, int input_w, int modulated, int deform_groups,
                           int kernel_h, int kernel_w, int pad_h, int pad_w, int pad_h_after,
                           int pad_w_after, int stride_h, int stride_w, int dilation_h,
                           int dilation_w, int mode, int offset_interleave, data_type_t dtype) {
    QK_ASSERT_AT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16, kFunc, 433,
                 "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16", "none.");
    check_positive(input_n, 434, "(input_n) > (0)", "input_n");
    check_positive(input_c, 435, "(input_c) > (0)", "input_c");
    check_positive(input_h, 436, "(input_h) > (0)", "input_h");
    check_positive(input_w, 437, "(input_w) > (0)", "input_w");
    check_bound(input_h <= 32767, 438, "(input_h) <= ((32767))", "input_h", input_h, "(32767)",
                32767);
    check_bound(input_w <= 32767, 439, "(input_w) <= ((32767))", "input_w", input_w, "(32767)",
                32767);
    check_positive(deform_groups, 440, "(deform_groups) > (0)", "deform_groups");
    QK_ASSERT_AT(input_c % deform_groups == 0, kFunc, 441, "input_c % deform_groups == 0",
                 "none.");
    check_not_negative(pad_h, 442, "(pad_h) >= (0)", "pad_h");
    check_not_negative(pad_w, 443, "(pad_w) >= (0)", "pad_w");
    check_not_negative(pad_h_after, 444, "(pad_h_after) >= (0)", "pad_h_after");
    check_not_negative(pad_w_after, 445, "(pad_w_after) >= (0)", "pad_w_after");
    check_positive(stride_h, 446, "(stride_h) > (0)", "stride_h");
    check_positive(stride_w, 447, "(stride_w) > (0)", "stride_w");
    check_positive(dilation_h, 448, "(dilation_h) > (0)", "dilation_h");
    check_positive(dilation_w, 449, "(dilation_w) > (0)", "dilation_w");
    QK_ASSERT_AT(mode == DEFORM_MXNET_MODE || mode == DEFORM_TORCH_CAFFE2_MODE ||
                     mode == DEFORM_TORCHVISION_MODE,
                 kFunc, 452,
                 "mode == DEFORM_MXNET_MODE || mode == DEFORM_TORCH_CAFFE2_MODE || mode == "
                 "DEFORM_TORCHVISION_MODE",
                 "none.");
    QK_ASSERT_AT(deform_groups == 1, kFunc, 454, "deform_groups == 1", "none.");
    QK_ASSERT_AT(offset_interleave == 1, kFunc, 456, "offset_interleave == 1", "none.");
    // In 64 bits: the pads are bounded only from below.
    const int64_t span_h = (int64_t)input_h + pad_h + pad_h_after -
                           (int64_t)dilation_h * ((int64_t)kernel_h - 1) - 1;
    const int64_t span_w = (int64_t)input_w + pad_w + pad_w_after -
                           (int64_t)dilation_w * ((int64_t)kernel_w - 1) - 1;
    const int64_t ch = span_h / stride_h + 1, cw = span_w / stride_w + 1;
    const int conved_h = (int)std::clamp<int64_t>(ch, INT32_MIN, INT32_MAX);
    const int conved_w = (int)std::clamp<int64_t>(cw, INT32_MIN, INT32_MAX);
    printf("conved_h:%d conved_w:%d\n", conved_h, conved_w);
    QK_ASSERT_AT(conved_h > 0, kFunc, 463, "conved_h > 0", "none.");
    QK_ASSERT_AT(conved_w > 0, kFunc, 464, "conved_w > 0", "none.");
    const int64_t K = (int64_t)kernel_h * kernel_w, V = (int64_t)conved_h * conved_w;
    QK_ASSERT_AT(kernel_h > 0 && kernel_w > 0 && (uint64_t)K * (uint64_t)V <= 2147483647ull,
                 kFunc, 469, "(u64)ksize * conved_size <= (2147483647)", "none.");
    // The grid's last row and column (the last kernel position at the last
    // output position) are sequence values of the tensor engine: int32. A
    // pad after the image can push them past it.
    const int64_t last_y = ((int64_t)kernel_h - 1) * dilation_h +
                           ((int64_t)conved_h - 1) * stride_h - pad_h;
    const int64_t last_x = ((int64_t)kernel_w - 1) * dilation_w +
                           ((int64_t)conved_w - 1) * stride_w - pad_w;
    QK_ASSERT_AT(last_y <= INT32_MAX, kFunc, __LINE__,
                 "(kernel_h - 1) * dilation_h + (conved_h - 1) * stride_h - pad_h <= (2147483647)",
                 "none.");
    QK_ASSERT_AT(last_x <= INT32_MAX, kFunc, __LINE__,
                 "(kernel_w - 1) * dilation_w + (conved_w - 1) * stride_w - pad_w <= (2147483647)",
                 "none.");

    // The work buffer comes from the request: all of it inside global memory
    // before anything is issued.
    const int es = tpu_data_type_size(dtype);
    const uint64_t KV = (uint64_t)(K * V), n = (uint64_t)input_n;
    // Saturating: the images of a record times their maps pass 2^64, and a
    // wrapped size would pass the check below.
    const auto mul = qk::mul_sat_u64;
    uint64_t needed = mul(mul(2 * 4, n), KV);
    if (modulated) needed = std::max(needed, mul(mul(mul(n, (uint64_t)input_c), KV), es));
    if (!::qk::roi::inside_global(buffer_global_addr, needed))
        ::qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "buffer + needed <= global memory end",
                           "buffer=0x%llx, needed=%llu bytes", (unsigned long long)buffer_global_addr,
                           (unsigned long long)needed);

    const geometry g = {input_n, input_c, input_h, input_w, kernel_h, kernel_w, pad_h, pad_w,
                        stride_h, stride_w, dilation_h, dilation_w, conved_h, conved_w, K, V};
    const global_addr_t Y = buffer_global_addr, X = buffer_global_addr + n * KV * 4;
    const uint64_t block = KV * 4;
    const global_addr_t Ybase = Y + (n - 1) * block, Xbase = X + (n - 1) * block;
    for (int64_t k = 0; k < K; k++) base_grid(g, Ybase, Xbase, k);
    for (int b = 0; b < input_n; b++) {
        const global_addr_t offs = offset_global_addr + (uint64_t)b * 2 * block;
        add_offsets(g, Y + (uint64_t)b * block, Ybase, offs, 0);
        add_offsets(g, X + (uint64_t)b * block, Xbase, offs, 1);
    }

    const uint64_t image = (uint64_t)input_c * input_h * input_w * es;
    const uint64_t columns = (uint64_t)input_c * KV * es;
    const int border = mode == DEFORM_TORCHVISION_MODE ? 0 : 1;
    for (int b = 0; b < input_n; b++)
        nodechip_bilinear_interpolate(input_global_addr + b * image, Y + b * block, X + b * block,
                                      output_global_addr + b * columns, input_c, input_h,
                                      input_w, (int)KV, 1, border, dtype);
    if (!modulated) return 0;
    // Each image's mask repeated for every channel, then the columns
    // multiplied by it in place.
    const dim4 shape = {input_n, input_c, 1, (int)KV};
    const dim4 src = {(int)KV, 0, (int)KV, 1};
    tpu_gdma_cpy_S2S(buffer_global_addr, mask_global_addr, &shape, nullptr, &src, dtype);
    const int dims[3] = {input_n, input_c, (int)KV};
    nodechip_bcbinary_fp(output_global_addr, buffer_global_addr, output_global_addr, dims, dims, 3,
                         3, 2, dtype, 0, 0.0f);
    return 0;
}

int32_t qk_api_deform_gather(const void *payload, uint32_t size) {
    qk_api_deform_gather_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_deform_gather",
                              QK_API_DEFORM_GATHER_SIZE_LINE, "qk_api_deform_gather",
                              "size == sizeof(qk_api_deform_gather_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_deform_gather(api.input_global_addr, api.offset_global_addr, api.mask_global_addr,
                           api.output_global_addr, api.buffer_global_addr, api.input_n,
                           api.input_c, api.input_h, api.input_w, api.modulated,
                           api.deform_groups, api.kernel_h, api.kernel_w, api.pad_h, api.pad_w,
                           api.pad_h_after, api.pad_w_after, api.stride_h, api.stride_w,
                           api.dilation_h, api.dilation_w, api.mode, api.offset_interleave,
                           dtype);
    tpu_poll();
    return 0;
}

int api_deform_gather_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const deform_gather_spec_t *param) {
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec[0].dtype);
    const tensor_spec_t &in = input_spec[0];
    // The controller passes the mask's spec only for a modulated layer.
    const global_addr_t mask = param->modulated ? input_spec[2].addr : 0;
    return nodechip_deform_gather(
        in.addr, input_spec[1].addr, mask, output_spec[0].addr, param->buffer_global_addr,
        in.shape[0], in.shape[1], in.shape[2], in.shape[3], param->modulated,
        param->deform_groups, param->kernel_h, param->kernel_w, param->pad_h, param->pad_w,
        param->pad_h_after, param->pad_w_after, param->stride_h, param->stride_w,
        param->dilation_h, param->dilation_w, param->mode, param->offset_interleave, dtype);
}
