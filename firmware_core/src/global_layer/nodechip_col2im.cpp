// Column to image: every channel's kh x kw by L column rows are summed back
// into its image. Windows that do not overlap form one pass; each pass is one
// coordinate gather from the column tile (the coordinate table of the pass is
// built once per call on the tensor engine), and the passes are added up.
#include "nodechip_col2im.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "col_image_util.h"
#include "conv_tiling.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_col2im";

namespace {

using qk::colimg::abank;
using qk::colimg::kBank;
using qk::colimg::kLanes;
using qk::colimg::lanes_of;

constexpr int64_t kLane = 0x40000;

using qk::ceil_div;

int64_t fmap(int64_t h, int64_t w, data_type_t dtype) {
    return (int64_t)tpu_aligned_feature_size((uint32_t)h, (uint32_t)w, dtype);
}

// Bytes of one pass's table in every lane: one 32-bit entry per 64 pixels.
int64_t table_bytes(int64_t hw) { return fmap(1, lanes_of(hw), DT_INT32); }

// A check that prints its own message in place of the "[ERR] " prefix.
void fail_with_message(int line, const char *func, const char *expr) {
    ::qk::fatal_request_unprefixed(QK_SRC_PATH, line, func, expr);
}

bool has_add(data_type_t t) {
    switch (t) {
    case DT_FP32: case DT_FP16: case DT_BFP16:
    case DT_UINT8: case DT_INT8: case DT_UINT16: case DT_INT16: case DT_UINT32: case DT_INT32:
        return true;
    default:
        return false;
    }
}

// The geometry of one call.
struct col2im_geo {
    int64_t H, W, kh, kw, sh, sw, oh, ow, L, K;
    int64_t Ph, Pw, rows, cols;  // pass spacing and pass grid
};

// Scratch of the table build, behind the index region, in lane 0 (the
// transpose also uses the same bytes of every lane).
struct table_scratch {
    int64_t seq32, seq16, kseq32, kseq16, map, trans, end;
};

table_scratch plan_scratch(const col2im_geo &g, int64_t index_size) {
    const int64_t hw = g.H * g.W;
    const int64_t nt_max = ceil_div(g.ow, g.Pw);
    table_scratch s;
    s.seq32 = index_size;
    s.seq16 = s.seq32 + qk::align_up(4 * nt_max, 64);
    s.kseq32 = s.seq16 + qk::align_up(2 * nt_max, 64);
    s.kseq16 = s.kseq32 + qk::align_up(4 * g.K, 64);
    s.map = s.kseq16 + qk::align_up(2 * g.K, 64);
    s.trans = s.map + qk::align_up(4 * hw, 64);
    s.end = s.trans + 64 * lanes_of(hw);
    return s;
}

// The table of pass (i, j) at table_addr: for every pixel (y, x) the 32-bit
// entry (l low, k high) of the pass's window covering it, or all ones. The
// entries are laid out as a row of H x W words in lane 0 (two 16-bit maps
// interleaved), moved one entry per channel by the w/c transpose and
// compacted so that entry p lies in lane p mod 64 at word p / 64.
void build_pass_table(const col2im_geo &g, const table_scratch &s, int64_t i, int64_t j,
                      int64_t table_addr) {
    const int64_t hw = g.H * g.W;
    // The map as H rows of 2 W 16-bit values, all 0xffff.
    const dim4 map_shape = {1, 1, (int)g.H, (int)(2 * g.W)};
    const dim4 map_stride = {0, 0, (int)(2 * g.W), 1};
    scalar_t ones;
    ones.u32 = 0xffff;
    tpu_bdc_set_C((local_addr_t)s.map, ones, &map_shape, &map_stride, DT_UINT16);

    // Windows of the pass that lie inside the image.
    int64_t nt = 0, ns = 0;
    for (int64_t ox = j; ox < g.ow && ox * g.sw + g.kw <= g.W; ox += g.Pw) nt++;
    for (int64_t oy = i; oy < g.oh && oy * g.sh + g.kh <= g.H; oy += g.Ph) ns++;
    if (nt > 0 && ns > 0) {
        // Window positions of the first window row of the pass.
        tpu_bdc_arithmetic_sequence_bcast((local_addr_t)s.seq32, 1, (int)(i * g.ow + j),
                                          (int)g.Pw, (int)nt);
        const dim4 seq_shape = {1, 1, 1, (int)nt};
        tpu_bdc_cast((local_addr_t)s.seq16, (local_addr_t)s.seq32, &seq_shape, nullptr, nullptr,
                     DT_UINT16, DT_INT32, RM_HALF_TO_EVEN);
        // Every window row: kh rows, kw columns of each of the nt windows.
        const dim4 win = {(int)g.kh, 1, (int)g.kw, (int)nt};
        const dim4 dst_stride = {(int)(2 * g.W), 1, 2, (int)(2 * g.Pw * g.sw)};
        const dim4 l_stride = {0, 1, 0, 1};
        const dim4 k_stride = {(int)g.kw, 1, 1, 0};
        for (int64_t t = 0; t < ns; t++) {
            const int64_t oy = i + t * g.Ph;
            const int64_t at = s.map + 4 * (oy * g.sh * g.W + j * g.sw);
            scalar_t row_step;
            row_step.u32 = (uint32_t)(t * g.Ph * g.ow);
            tpu_bdc_int_add_C((local_addr_t)at, (local_addr_t)s.seq16, row_step, &win,
                              &dst_stride, &l_stride, DT_UINT16, DT_UINT16, DT_UINT16, 0,
                              RM_HALF_TO_EVEN, false);
            tpu_bdc_cpy((local_addr_t)(at + 2), (local_addr_t)s.kseq16, &win, &dst_stride,
                        &k_stride, DT_UINT16);
        }
    }
    // One entry per channel, 64 bytes apart in every lane, then compacted.
    const dim4 trans_shape = {1, (int)hw, 1, 1};
    tpu_bdc_wc_trans((local_addr_t)s.trans, (local_addr_t)s.map, &trans_shape, DT_INT32);
    qk::colimg::compact_entries((local_addr_t)table_addr, (local_addr_t)s.trans, hw);
}

}  // namespace

void split_col2im(int kernel_area, int col_w, const dim4 *img_shape, const dim2 *kernel,
                  const dim2 *stride, col2im_slice_t *slice, data_type_t dtype) {
    slice->need_buffer = kernel->h > stride->h || kernel->w > stride->w;
    const int64_t hw = (int64_t)img_shape->h * img_shape->w;
    const int64_t passes = ceil_div(kernel->h, stride->h) * ceil_div(kernel->w, stride->w);
    const int64_t index_size = abank(passes * table_bytes(hw));
    const int64_t col_fmap = fmap(kernel_area, col_w, dtype);
    const int64_t img_fmap = fmap(img_shape->h, img_shape->w, dtype);
    int64_t num = (int64_t)img_shape->n * img_shape->c;
    int64_t col_size = 0, img_size = 0, buffer = 0;
    // The sizes of a slice of k channels, saturating: k and the per-channel
    // sizes come from the record and can multiply past the int64 range.
    using qk::gl::add_sat;
    using qk::gl::mul_sat;
    auto fits = [&](int64_t k) {
        col_size = qk::gl::align_up(mul_sat(lanes_of(k), col_fmap), kBank);
        img_size = qk::gl::align_up(mul_sat(lanes_of(k), img_fmap), kBank);
        buffer = slice->need_buffer ? img_size : 0;
        return add_sat(add_sat(index_size, mul_sat(2, col_size)),
                       add_sat(mul_sat(2, img_size), buffer)) <= kLane;
    };
    if (num > 0 && !fits(num)) {
        // The slice drops to a whole number of lanes, then a lane at a time:
        // the largest such count that fits, found by halving (the sizes grow
        // with the count), or none, the sizes left at the last count tried.
        const int64_t rem = num % kLanes;
        const int64_t top = (num - (rem != 0 ? rem : kLanes)) / kLanes;
        int64_t lo = 0, hi = top;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo + 1) / 2;
            if (fits(mid * kLanes))
                lo = mid;
            else
                hi = mid - 1;
        }
        num = lo * kLanes;
        if (lo > 0 || top > 0) fits(lo > 0 ? num : kLanes);
    }
    if (num <= 0) {
        num = 0;
        if (get_atomic_cmodel_assert_enable()) {
            printf("[ERR] have no enough local memmory contain minmal data.\n");
            fail_with_message(60, "split_col2im", "num_slice > 0");
        }
    }
    slice->num_slice = (int32_t)num;
    slice->index_size = (int32_t)std::min<int64_t>(index_size, INT32_MAX);
    slice->col_size = (int32_t)col_size;
    slice->img_size = (int32_t)img_size;
    slice->buffer_content = num > 0 ? (int32_t)buffer : 0;
}

void nodechip_col2im(global_addr_t col_global_addr, global_addr_t img_global_addr,
                     const dim4 *img_shape, const dim2 *kernel, const dim2 *dilation,
                     const dim2 *stride, const padding_t *pad, data_type_t dtype) {
    const char *fn = "nodechip_col2im";
    if (get_atomic_cmodel_assert_enable()) {
        if (dilation->h != 1) {
            printf("[ERR] dilation only support == 1 now, but received dilation.h = %d\n",
                   dilation->h);
            fail_with_message(84, fn, "dilation->h == 1");
        }
        if (dilation->w != 1) {
            printf("[ERR] dilation only support == 1 now, but received dilation.w = %d\n",
                   dilation->w);
            fail_with_message(87, fn, "dilation->w == 1");
        }
        if (pad->top != 0 || pad->bottom != 0) {
            printf("[ERR] padding->h only support 0 now");
            fail_with_message(89, fn, "pad->top == 0 && pad->bottom == 0");
        }
        if (pad->left != 0 || pad->right != 0) {
            printf("[ERR] padding->w only support 0 now");
            fail_with_message(91, fn, "pad->left == 0 && pad->right == 0");
        }
    }
    if (img_shape->n == 0 || img_shape->c == 0) return;
    qk::conv::check_geometry(QK_SRC_PATH, fn, img_shape, 1, img_shape->c, kernel, stride,
                             dilation, pad);

    col2im_geo g;
    g.H = img_shape->h;
    g.W = img_shape->w;
    g.kh = kernel->h;
    g.kw = kernel->w;
    g.sh = stride->h;
    g.sw = stride->w;
    g.oh = (pad->top + g.H + pad->bottom - (g.kh - 1) * dilation->h - 1) / g.sh + 1;
    g.ow = (pad->left + g.W + pad->right - (g.kw - 1) * dilation->w - 1) / g.sw + 1;
    g.L = g.oh * g.ow;
    g.K = g.kh * g.kw;
    g.Ph = ceil_div(g.kh, g.sh);
    g.Pw = ceil_div(g.kw, g.sw);
    g.rows = std::min(g.Ph, g.oh);
    g.cols = std::min(g.Pw, g.ow);
    // Table entries are 16-bit and all ones marks an empty entry.
    if (!qk::conv::check_request(g.K < 65535 && g.L < 65535, QK_SRC_PATH, fn, __LINE__,
                                 "kernel_area < 65535 && col_w < 65535"))
        return;

    // Passes are summed by the tensor engine's addition; a type it cannot add
    // is refused before the plan, whose sizes are not defined for it either.
    const int64_t passes = g.rows * g.cols;
    if (passes > 1 && !has_add(dtype)) {
        printf("[ERR] unsupport dtype for bdc add...\n");
        if (!qk::conv::check_request(false, QK_SRC_PATH, fn, 506, "0")) return;
    }

    col2im_slice_t slice;
    memset(&slice, 0, sizeof(slice));
    split_col2im((int)g.K, (int)g.L, img_shape, kernel, stride, &slice, dtype);
    if (slice.num_slice <= 0) return;

    const int64_t index_addr = 0;
    const int64_t col_addr[2] = {slice.index_size, (int64_t)slice.index_size + slice.col_size};
    const int64_t img_addr[2] = {col_addr[1] + slice.col_size,
                                 col_addr[1] + slice.col_size + slice.img_size};
    const int64_t buf_addr = img_addr[1] + slice.img_size;
    if (!(buf_addr + slice.buffer_content <= (int64_t)tpu_local_mem_size_per_npu())) {
        if (!qk::conv::check_request(
                false, QK_SRC_PATH, fn, 110,
                "buf_addr + info_slice.buffer_content <= (unsigned int)tpu_local_mem_size_per_npu()"))
            return;
    }
    printf("[DBG] index local addr = 0x%5x, bank id = %d\n", (unsigned)index_addr,
           (int)(index_addr / kBank));
    printf("[DBG] ping-col local addr = 0x%5x, bank id = %d\n", (unsigned)col_addr[0],
           (int)(col_addr[0] / kBank));
    printf("[DBG] pong-col local addr = 0x%5x, bank id = %d\n", (unsigned)col_addr[1],
           (int)(col_addr[1] / kBank));
    printf("[DBG] ping-img local addr = 0x%5x, bank id = %d\n", (unsigned)img_addr[0],
           (int)(img_addr[0] / kBank));
    printf("[DBG] pong-img local addr = 0x%5x, bank id = %d\n", (unsigned)img_addr[1],
           (int)(img_addr[1] / kBank));
    printf("[DBG] buf      local addr = 0x%5x, bank id = %d\n", (unsigned)buf_addr,
           (int)(buf_addr / kBank));

    // The build's scratch must fit the lane like the plan itself.
    const table_scratch scratch = plan_scratch(g, slice.index_size);
    if (!qk::conv::check_request(scratch.end <= kLane, QK_SRC_PATH, fn, __LINE__,
                                 "table_scratch_end <= (unsigned int)tpu_local_mem_size_per_npu()"))
        return;

    // Kernel positions 0 .. K - 1, shared by every pass.
    tpu_bdc_arithmetic_sequence_bcast((local_addr_t)scratch.kseq32, 1, 0, 1, (int)g.K);
    const dim4 kseq_shape = {1, 1, 1, (int)g.K};
    tpu_bdc_cast((local_addr_t)scratch.kseq16, (local_addr_t)scratch.kseq32, &kseq_shape,
                 nullptr, nullptr, DT_UINT16, DT_INT32, RM_HALF_TO_EVEN);
    const int64_t hw = g.H * g.W;
    const int64_t tbytes = table_bytes(hw);
    for (int64_t i = 0; i < g.rows; i++)
        for (int64_t j = 0; j < g.cols; j++)
            build_pass_table(g, scratch, i, j, index_addr + (i * g.cols + j) * tbytes);

    const int64_t total = (int64_t)img_shape->n * img_shape->c;
    const int64_t blocks = ceil_div(total, slice.num_slice);
    const int64_t esize = tpu_data_type_size(dtype);
    const int64_t col_block = (int64_t)slice.num_slice * g.K * g.L * esize;
    const int64_t img_block = (int64_t)slice.num_slice * hw * esize;
    scalar_t zero;
    zero.u32 = 0;
    auto block_len = [&](int64_t b) { return std::min<int64_t>(slice.num_slice, total - b * slice.num_slice); };
    auto store = [&](int64_t b) {
        const dim4 shape = {1, (int)block_len(b), (int)g.H, (int)g.W};
        tpu_gdma_cpy_L2S(img_global_addr + b * img_block, (local_addr_t)img_addr[b % 2], &shape,
                         nullptr, nullptr, dtype);
    };
    for (int64_t b = 0; b < blocks; b++) {
        const int cs = (int)block_len(b);
        const dim4 col_shape = {1, cs, (int)g.K, (int)g.L};
        tpu_gdma_cpy_S2L((local_addr_t)col_addr[b % 2], col_global_addr + b * col_block,
                         &col_shape, nullptr, nullptr, dtype);
        if (b > 0) tpu_parallel_end();
        tpu_parallel_start();
        const dim4 img_shape4 = {1, cs, (int)g.H, (int)g.W};
        const local_addr_t img = (local_addr_t)img_addr[b % 2];
        for (int64_t p = 0; p < passes; p++) {
            const local_addr_t dst = p == 0 ? img : (local_addr_t)buf_addr;
            tpu_bdc_hw_gather_exception(dst, (local_addr_t)col_addr[b % 2],
                                        (local_addr_t)(index_addr + p * tbytes), zero,
                                        &img_shape4, (int)g.K, (int)g.L, dtype, 1);
            if (p == 0) continue;
            if (tpu_is_data_type_fp(dtype))
                tpu_bdc_fp_add(img, img, (local_addr_t)buf_addr, &img_shape4, nullptr, nullptr,
                               nullptr, dtype);
            else
                tpu_bdc_int_add(img, img, (local_addr_t)buf_addr, &img_shape4, nullptr, nullptr,
                                nullptr, dtype, dtype, dtype, 0, RM_HALF_TO_EVEN, true);
        }
        if (b > 0) store(b - 1);
    }
    tpu_parallel_end();
    store(blocks - 1);
}

int32_t qk_api_col2im(const void *payload, uint32_t size) {
    qk_api_col2im_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, "firmware_core/include/nodechip_col2im",
                              QK_API_COL2IM_SIZE_CHECK_LINE, "qk_api_col2im",
                              "size == sizeof(qk_api_col2im_t)");
    tpu_initialize();
    const dim4 shape = {api.img_shape[0], api.img_shape[1], api.img_shape[2], api.img_shape[3]};
    const dim2 kernel = {api.kernel[0], api.kernel[1]};
    const dim2 dilation = {api.dilation[0], api.dilation[1]};
    const dim2 stride = {api.stride[0], api.stride[1]};
    padding_t pad;
    pad.top = api.pad_top;
    pad.bottom = api.pad_bottom;
    pad.left = api.pad_left;
    pad.right = api.pad_right;
    nodechip_col2im(api.col_global_addr, api.img_global_addr, &shape, &kernel, &dilation, &stride,
                    &pad, tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
