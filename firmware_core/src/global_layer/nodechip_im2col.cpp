// Image to column: every channel's image planes are spread into kh x kw rows
// of oh x ow window positions by one coordinate-pair gather per channel. The
// coordinate table is built once, on the tensor engine, and the channels run
// through a three-stage pipeline (load, gather, store).
#include <string.h>

#include <algorithm>

#include "col_image_util.h"
#include "conv_tiling.h"
#include "loop_3stage.h"
#include "nodechip_col2im.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_im2col";

namespace {

using qk::colimg::abank;
using qk::colimg::kLanes;
using qk::colimg::lanes_of;
// Every refusal of the layer's plan prints this line.
constexpr int kFitLine = 38;

struct im2col_plan {
    global_addr_t in, out;
    int n, h, w, K, L;
    int64_t in_nstride, out_nstride;  // global batch steps, elements
    int64_t esize;
    local_addr_t index_addr;
    data_type_t dtype;
};

// The coordinate table at index_addr: entry p (p = k x L + l) in lane
// p mod 64 at word p / 64, the column coordinate in its low half and the
// row coordinate in its high half.
void build_table(const dim2 *kernel, const dim2 *stride, const dim2 *dilation, int oh, int ow,
                 local_addr_t index_addr) {
    const int kh = kernel->h, kw = kernel->w;
    const int64_t L = (int64_t)oh * ow, KL = kh * kw * L;
    // Scratch at the start of the lane (the output buffers, unused yet):
    // oy x sh at 0, ox x sw behind it.
    const local_addr_t rows_seq = 0;
    const local_addr_t cols_seq = (local_addr_t)((4 * oh + 63) / 64 * 64);
    tpu_bdc_arithmetic_sequence_bcast(rows_seq, 1, 0, stride->h, oh);
    tpu_bdc_arithmetic_sequence_bcast(cols_seq, 1, 0, stride->w, ow);
    // Raw pairs: word 2 e the row, word 2 e + 1 the column of entry e.
    const dim4 rows_of_ki = {kw, 1, oh, ow};
    const dim4 rows_dst = {(int)(2 * L), 1, 2 * ow, 2};
    const dim4 rows_src = {0, 1, 1, 0};
    for (int ki = 0; ki < kh; ki++) {
        scalar_t c;
        c.u32 = (uint32_t)(ki * dilation->h);
        tpu_bdc_int_add_C(index_addr + (local_addr_t)(8 * ki * kw * L), rows_seq, c, &rows_of_ki,
                          &rows_dst, &rows_src, DT_UINT32, DT_UINT32, DT_UINT32, 0,
                          RM_HALF_TO_EVEN, false);
    }
    const dim4 cols_of_kj = {kh, 1, oh, ow};
    const dim4 cols_dst = {(int)(2 * kw * L), 1, 2 * ow, 2};
    const dim4 cols_src = {0, 1, 0, 1};
    for (int kj = 0; kj < kw; kj++) {
        scalar_t c;
        c.u32 = (uint32_t)(kj * dilation->w);
        tpu_bdc_int_add_C(index_addr + (local_addr_t)(8 * kj * L + 4), cols_seq, c, &cols_of_kj,
                          &cols_dst, &cols_src, DT_UINT32, DT_UINT32, DT_UINT32, 0,
                          RM_HALF_TO_EVEN, false);
    }
    // The 2 K L words as 16-bit values, at 0.
    const dim4 words = {1, 1, 2 * kh * kw, (int)L};
    const dim4 words_stride = {0, 1, (int)L, 1};
    tpu_bdc_cast(0, index_addr, &words, &words_stride, &words_stride, DT_UINT16, DT_UINT32,
                 RM_HALF_TO_EVEN);
    // Rows to lane 1, columns to lane 0, both compact at index_addr.
    const dim4 halves = {1, 1, kh * kw, (int)L};
    const dim4 compact = {0, 1, (int)L, 1};
    const dim4 every_second = {0, 1, (int)(2 * L), 2};
    tpu_bdc_cpy(index_addr, 0, &halves, &compact, &every_second, DT_UINT16);
    const local_addr_t lane1 = (local_addr_t)(index_addr + tpu_local_mem_size_per_npu());
    const dim4 row_line = {1, 1, 1, (int)KL};
    tpu_bdc_cpy_cross_npu(lane1, index_addr, &row_line, DT_UINT16);
    tpu_bdc_cpy(index_addr, 2, &halves, &compact, &every_second, DT_UINT16);
    // Entry p to channel p: (column, row), 64 bytes apart in every lane.
    const dim4 trans = {1, (int)KL, 1, 2};
    tpu_bdc_wc_trans(index_addr, index_addr, &trans, DT_UINT16);
    // Compact through the start of the lane: group j from byte 64 j to 4 j.
    qk::colimg::compact_entries(0, index_addr, KL);
    const int groups = (int)lanes_of(KL);
    const dim4 lanes = {1, kLanes, 1, groups};
    const dim4 packed = {groups, groups, groups, 1};
    tpu_bdc_cpy(index_addr, 0, &lanes, &packed, &packed, DT_UINT32);
}

void load_channel(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                  void *) {
    const im2col_plan &p = *static_cast<const im2col_plan *>(ctx);
    const dim4 shape = {p.n, 1, p.h, p.w};
    const dim4 src_stride = {(int)p.in_nstride, p.h * p.w, p.w, 1};
    tpu_gdma_cpy_S2L(addrs[1], p.in + (global_addr_t)((int64_t)index[0] * p.h * p.w * p.esize),
                     &shape, nullptr, &src_stride, p.dtype);
}

void gather_channel(const local_addr_t *addrs, const int32_t *, const swpl_loop_t *, void *param,
                    int64_t) {
    const im2col_plan &p = *static_cast<const im2col_plan *>(param);
    const dim4 shape = {p.n, 1, p.K, p.L};
    tpu_bdc_hw_gather(addrs[0], addrs[1], p.index_addr, &shape, p.h, p.w, p.dtype);
}

void store_channel(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                   void *) {
    const im2col_plan &p = *static_cast<const im2col_plan *>(ctx);
    const dim4 shape = {p.n, 1, p.K, p.L};
    const dim4 dst_stride = {(int)p.out_nstride, p.K * p.L, p.L, 1};
    tpu_gdma_cpy_L2S(p.out + (global_addr_t)((int64_t)index[0] * p.K * p.L * p.esize), addrs[0],
                     &shape, &dst_stride, nullptr, p.dtype);
}

}  // namespace

int nodechip_im2col(global_addr_t input_global_addr, global_addr_t output_global_addr,
                    const dim4 *input_shape, const dim2 *kernel, const dim2 *stride,
                    const dim2 *dilation, const padding_t *pad, data_type_t dtype) {
    const char *fn = "nodechip_im2col";
    if (input_shape->n == 0 || input_shape->c == 0) return 0;
    qk::conv::check_geometry(QK_SRC_PATH, fn, input_shape, 1, input_shape->c, kernel, stride,
                             dilation, pad);
    // The coordinates leave the pads out, so a padded output would ask for
    // positions beyond the image.
    QK_ASSERT_AT(pad->top == 0 && pad->bottom == 0 && pad->left == 0 && pad->right == 0, fn,
                 kFitLine, "pad->top == 0 && pad->bottom == 0 && pad->left == 0 && pad->right == 0",
                 "none.");
    const int n = input_shape->n, c = input_shape->c, h = input_shape->h, w = input_shape->w;
    const int oh = (h - (kernel->h - 1) * dilation->h - 1) / stride->h + 1;
    const int ow = (w - (kernel->w - 1) * dilation->w - 1) / stride->w + 1;
    const int64_t K = (int64_t)kernel->h * kernel->w, L = (int64_t)oh * ow, KL = K * L;
    const int64_t lane = tpu_local_mem_size_per_npu();

    // Regions sized for 4-byte elements; two copies of the input and output
    // buffers when they fit, so that the load of the next channel and the
    // store of the previous one never touch what the gather uses.
    dim4 stride_o, stride_i;
    const dim4 out_full = {n, c, (int)std::min<int64_t>(K, INT32_MAX), (int)std::min<int64_t>(L, INT32_MAX)};
    tpu_aligned_stride(&stride_o, 0, &out_full, DT_FP32);
    tpu_aligned_stride(&stride_i, 0, input_shape, DT_FP32);
    const int64_t out_size = abank((int64_t)n * stride_o.n * 4);
    const int64_t in_size = abank((int64_t)n * stride_i.n * 4);
    const int64_t groups = lanes_of(KL);
    const int64_t build_need = std::max<int64_t>(8 * KL, 64 * groups);
    bool doubled = 2 * out_size + 2 * in_size + build_need <= lane;
    const int copies = doubled ? 2 : 1;
    const int64_t in_addr = copies * out_size;
    const int64_t index_addr = in_addr + copies * in_size;
    QK_ASSERT_AT(index_addr + groups * 4 <= lane, fn, kFitLine,
                 "index_addr + index_shape.n * stride_i.n * 2 <= tpu_local_mem_size_per_npu()",
                 "none.");
    QK_ASSERT_AT(index_addr + 8 * KL <= lane, fn, kFitLine,
                 "index_addr + 8 * kernel_area * col_w <= tpu_local_mem_size_per_npu()", "none.");
    QK_ASSERT_AT(index_addr + 64 * groups <= lane, fn, kFitLine,
                 "index_addr + 64 * ceil(kernel_area * col_w / 64) <= tpu_local_mem_size_per_npu()",
                 "none.");

    build_table(kernel, stride, dilation, oh, ow, (local_addr_t)index_addr);

    dim4 in_global, out_global;
    tpu_aligned_stride(&in_global, 0, input_shape, dtype);
    tpu_aligned_stride(&out_global, 0, &out_full, dtype);
    im2col_plan p;
    p.in = input_global_addr;
    p.out = output_global_addr;
    p.n = n;
    p.h = h;
    p.w = w;
    p.K = (int)K;
    p.L = (int)L;
    p.in_nstride = in_global.n;
    p.out_nstride = out_global.n;
    p.esize = tpu_data_type_size(dtype);
    p.index_addr = (local_addr_t)index_addr;
    p.dtype = dtype;

    local_addr_t addrs[2] = {0, (local_addr_t)in_addr};
    int32_t offsets[2] = {doubled ? (int32_t)out_size : 0, doubled ? (int32_t)in_size : 0};
    const swpl_buffers_t buffers = {addrs, offsets, 2};
    swpl_loop_t loop;
    memset(&loop, 0, sizeof(loop));
    loop.rank = 1;
    loop.slice[0] = 1;
    loop.shape[0] = c;
    if (doubled)
        software_pipeline_3stage(load_channel, gather_channel, store_channel, &p, &buffers, &loop,
                                 &p, 0);
    else
        plain_loop_3stage(load_channel, gather_channel, store_channel, &p, &buffers, &loop, &p,
                          0);
    return 0;
}
