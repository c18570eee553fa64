// Concatenation of local tensors along n, c, h or w, in chunks of channels
// that one copy can take; along c an input that lands off a 64-channel
// boundary moves to its lanes by cross-lane copies, one per batch.
#include <stdio.h>

#include <vector>

#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

// Copies the inputs in order to a running offset along the axis, which becomes a byte address
// through the output's step for that axis. For n, h and w each chunk is a plain strided copy; for
// c the offset is first split into a row and a lane. The entry point without skip flags delegates
// to the other one with all flags clear.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_concat_local";

namespace {

// 65536 - 64: a multiple of 64, so every chunk starts in the input's lane.
constexpr int kChunk = 65472;

}  // namespace

// Apart from the concat axis, the output takes its extents from the first input, so the inputs
// must agree in the other three. The output strides are computed for a start in lane 0.
void nodechip_concat_local_v2(const local_addr_t *input_addrs, local_addr_t output_addr,
                              const int *const *input_shapes, int input_num,
                              const int *skip_flags, int concat_axis, data_type_t dtype) {
    QK_REQ_ASSERT(0 <= concat_axis && concat_axis < 4);
    if (input_num <= 0) return;
    const int esize = tpu_data_type_size(dtype);
    const int npu = tpu_npu_num();

    dim4 oshape = qk_local::dim4_of(input_shapes[0]);
    int64_t total = 0;
    for (int i = 0; i < input_num && concat_axis >= 0 && concat_axis < 4; i++)
        total += input_shapes[i][concat_axis];
    int64_t step;
    switch (concat_axis) {
    case 0: oshape.n = qk_local::clamp_int(total); break;
    case 1: oshape.c = qk_local::clamp_int(total); break;
    case 2: oshape.h = qk_local::clamp_int(total); break;
    case 3: oshape.w = qk_local::clamp_int(total); break;
    default: printf("Unsupported Concat Axis.\n"); return;
    }
    dim4 ostr;
    tpu_aligned_stride(&ostr, 0, &oshape, dtype);
    switch (concat_axis) {
    case 0: step = (int64_t)ostr.n * esize; break;
    case 1: step = (int64_t)ostr.c * esize; break;
    // Rows lie w elements apart: with an output w of 10 and 2-byte elements, offset 3 along h is
    // 60 bytes in.
    case 2: step = (int64_t)oshape.w * esize; break;
    default: step = esize; break;
    }

    int64_t offset = 0;
    for (int i = 0; i < input_num; i++) {
        const dim4 s = qk_local::dim4_of(input_shapes[i]);
        const int extent = input_shapes[i][concat_axis];
        if (skip_flags[i] || s.n <= 0 || s.c <= 0 || s.h <= 0 || s.w <= 0) {
            // A skipped or empty input still moves the offset, so the inputs after it keep their
            // places.
            offset += extent;
            continue;
        }
        dim4 istr;
        tpu_aligned_stride(&istr, tpu_npu_index(input_addrs[i]), &s, dtype);
        for (int cs = 0; cs < s.c; cs += kChunk) {
            const dim4 chunk = {s.n, std::min(kChunk, s.c - cs), s.h, s.w};
            // With 64 lanes the second chunk starts 65472 / 64 = 1023 channel rows further on.
            const local_addr_t src =
                input_addrs[i] + (local_addr_t)((int64_t)(cs / npu) * istr.c * esize);
            if (concat_axis != 1) {
                const local_addr_t dst =
                    output_addr +
                    (local_addr_t)(offset * step + (int64_t)(cs / npu) * ostr.c * esize);
                tpu_bdc_cpy(dst, src, &chunk, &ostr, &istr, dtype);
                continue;
            }
            // With 64 lanes, output channel 70 lies in row 70 / 64 = 1 and lane 70 % 64 = 6 and
            // needs the cross-lane path; channel 128 takes the plain copy.
            const int64_t ch = offset + cs;
            const local_addr_t dst = output_addr + (local_addr_t)((ch / npu) * ostr.c * esize);
            if (ch % npu == 0) {
                tpu_bdc_cpy(dst, src, &chunk, &ostr, &istr, dtype);
                continue;
            }
            // The cross-lane copy is given no strides, and the n strides of input and output can
            // differ, so each batch item gets its own pair of addresses.
            const dim4 one = {1, chunk.c, s.h, s.w};
            for (int b = 0; b < s.n; b++)
                tpu_bdc_cpy_cross_npu(
                    dst + qk_local::lanes_off((int)(ch % npu)) +
                        (local_addr_t)((int64_t)b * ostr.n * esize),
                    src + (local_addr_t)((int64_t)b * istr.n * esize), &one, dtype);
        }
        offset += extent;
    }
}

void nodechip_concat_local(const local_addr_t *input_addrs, local_addr_t output_addr,
                           const int *const *input_shapes, int input_num, int concat_axis,
                           data_type_t dtype) {
    QK_REQ_ASSERT(concat_axis != 1);
    const std::vector<int> skip(input_num > 0 ? (size_t)input_num : 0, 0);
    nodechip_concat_local_v2(input_addrs, output_addr, input_shapes, input_num, skip.data(),
                             concat_axis, dtype);
}
