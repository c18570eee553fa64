// Reorganisation between depth and space by a stride s. Depth to space:
// channel group i (C / s^2 channels) becomes the (i / s, i mod s) phase of
// every s x s output block. Space to depth is the inverse. A group that
// does not start on a 64-channel boundary passes through the buffer, where
// cross-lane copies (one per batch) move it between lane 0 and its lanes.
#include "local_binary_util.h"
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_reorg_local";

namespace {

local_addr_t bytes(int64_t elems, int esize) { return (local_addr_t)(elems * esize); }

// Depth to space: output (n, c, y s + dy, x s + dx) = input (n, i C' + c, y, x).
void depth_to_space(local_addr_t input_addr, local_addr_t buffer_addr, local_addr_t output_addr,
                    const dim4 &in, int s, data_type_t dtype) {
    if ((int64_t)s * s > in.c) return;
    const int groups = s * s, cq = in.c / groups;
    const int esize = tpu_data_type_size(dtype), npu = tpu_npu_num();
    const dim4 oshape = {in.n, cq, qk_local::clamp_int((int64_t)in.h * s),
                         qk_local::clamp_int((int64_t)in.w * s)};
    const dim4 group = {in.n, cq, in.h, in.w};
    dim4 istr, ostr, gstr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &in, dtype);
    tpu_aligned_stride(&ostr, tpu_npu_index(output_addr), &oshape, dtype);
    tpu_aligned_stride(&gstr, 0, &group, dtype);
    const int64_t block = (int64_t)((in.c + npu - 1) / npu) * in.n *
                          tpu_aligned_feature_size(in.h, in.w, dtype);
    const dim4 dstr = {ostr.n, ostr.c, qk_local::clamp_int((int64_t)s * oshape.w), s};
    const dim4 one = {1, cq, in.h, in.w};
    for (int i = 0; i < groups; i++) {
        const int ch = i * cq;
        local_addr_t src;
        const dim4 *sstr;
        if (ch % npu == 0) {
            src = input_addr + bytes((int64_t)(ch / npu) * istr.c, esize);
            sstr = &istr;
        } else {
            src = buffer_addr + (local_addr_t)((int64_t)(i - 1) * block);
            const local_addr_t from = qk_local::channel_addr(input_addr, ch, istr.c, dtype);
            for (int b = 0; b < in.n; b++)
                tpu_bdc_cpy_cross_npu(src + bytes((int64_t)b * gstr.n, esize),
                                      from + bytes((int64_t)b * istr.n, esize), &one, dtype);
            sstr = &gstr;
        }
        const int dy = i / s, dx = i % s;
        tpu_bdc_cpy(output_addr + bytes((int64_t)dy * oshape.w + dx, esize), src, &group, &dstr,
                    sstr, dtype);
    }
}

// Space to depth: output (n, i C + c, y, x) = input (n, c, y s + dy, x s + dx).
void space_to_depth(local_addr_t input_addr, local_addr_t buffer_addr, local_addr_t output_addr,
                    const dim4 &in, int s, data_type_t dtype) {
    const dim4 part = {in.n, in.c, in.h / s, in.w / s};
    if (qk_local::has_empty_extent(part)) return;
    const int64_t groups = (int64_t)s * s;
    const int esize = tpu_data_type_size(dtype), npu = tpu_npu_num();
    const dim4 oshape = {in.n, qk_local::clamp_int((int64_t)in.c * groups), part.h, part.w};
    dim4 istr, ostr, bstr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &in, dtype);
    tpu_aligned_stride(&ostr, tpu_npu_index(output_addr), &oshape, dtype);
    tpu_aligned_stride(&bstr, 0, &part, dtype);
    const dim4 sstr = {istr.n, istr.c, qk_local::clamp_int((int64_t)s * in.w), s};
    const dim4 one = {1, in.c, part.h, part.w};
    for (int64_t i = 0; i < groups; i++) {
        const int64_t dy = i / s, dx = i % s;
        const local_addr_t src = input_addr + bytes(dy * in.w + dx, esize);
        const int64_t ch = i * in.c;
        if (ch % npu == 0) {
            tpu_bdc_cpy(output_addr + bytes((int64_t)(ch / npu) * ostr.c, esize), src, &part,
                        &ostr, &sstr, dtype);
            continue;
        }
        // The group in lane-0 order in the buffer, then to its lanes.
        tpu_bdc_cpy(buffer_addr, src, &part, &bstr, &sstr, dtype);
        const local_addr_t to = qk_local::channel_addr(output_addr, (int)ch, ostr.c, dtype);
        for (int b = 0; b < in.n; b++)
            tpu_bdc_cpy_cross_npu(to + bytes((int64_t)b * ostr.n, esize),
                                  buffer_addr + bytes((int64_t)b * bstr.n, esize), &one, dtype);
    }
}

}  // namespace

void nodechip_reorg_local(local_addr_t input_addr, local_addr_t buffer_addr,
                          local_addr_t output_addr, const dim4 *input_shape, int stride_h,
                          int stride_w, int reverse, data_type_t dtype) {
    QK_REQ_ASSERT_AT(stride_h == stride_w, __func__, __LINE__, "stride_h == stride_w");
    qk_local::check_always(stride_h > 0, QK_SRC_PATH, __func__, __LINE__, "stride_h > 0");
    if (qk_local::has_empty_extent(*input_shape)) return;
    if (reverse)
        depth_to_space(input_addr, buffer_addr, output_addr, *input_shape, stride_h, dtype);
    else
        space_to_depth(input_addr, buffer_addr, output_addr, *input_shape, stride_h, dtype);
}
