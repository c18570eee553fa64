// Strided slice of a local tensor along n, h and w with the c stride 1. A c
// begin off a 64-channel boundary is copied per batch into the buffer at
// the begin's lane, then moved to the output by a cross-lane copy.
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "strideslice_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_strideslice_local";

namespace {

// The slice over four axes: the dims given, then extents of 1 taken whole.
struct slice4 {
    int shape[4], begin[4], end[4], strides[4], out[4];
    int64_t offset;
};

// Dims fill the axes from n onwards, so three dims mean n, c and h, with w left at 1. Dims past
// the fourth are ignored.
slice4 slice_of(const int *input_shape, int dims, int begin_mask, int end_mask,
                const int *begin_index, const int *end_index, const int *strides) {
    int b[4] = {0, 0, 0, 0}, e[4] = {0, 0, 0, 0}, s[4] = {1, 1, 1, 1};
    slice4 r = {{1, 1, 1, 1}, {}, {}, {}, {}, 0};
    for (int i = 0; i < dims && i < 4; i++) {
        r.shape[i] = input_shape[i];
        b[i] = begin_index[i];
        e[i] = end_index[i];
        s[i] = strides[i];
    }
    r.offset = get_strideslice_output_shape(r.shape, 4, begin_mask, end_mask, b, e, s, r.begin,
                                            r.end, r.strides, r.out);
    return r;
}

}  // namespace

// Bytes the slice needs at buffer_addr, to be asked with the same arguments. The result is 0 when
// the c begin falls on a multiple of the lane count, as the slice then copies directly. Otherwise
// it covers one batch of the output, placed from the begin's lane: c begin 70 on 64 lanes is lane
// 6.
int nodechip_stride_slice_local_buffer_size(const int *input_shape, int dims, int begin_mask,
                                            int end_mask, const int *begin_index,
                                            const int *end_index, const int *strides,
                                            data_type_t dtype) {
    const slice4 r = slice_of(input_shape, dims, begin_mask, end_mask, begin_index, end_index,
                              strides);
    QK_REQ_ASSERT_AT(r.strides[1] == 1, __func__, __LINE__, "strides[1] == 1");
    const int lane = r.begin[1] % tpu_npu_num();
    if (lane == 0) return 0;
    const dim4 one = {1, r.out[1], r.out[2], r.out[3]};
    return tpu_get_local_size(&one, dtype, lane, true);
}

void nodechip_stride_slice_local(local_addr_t input_addr, local_addr_t output_addr,
                                 local_addr_t buffer_addr, const int *input_shape, int dims,
                                 int begin_mask, int end_mask, const int *begin_index,
                                 const int *end_index, const int *strides, data_type_t dtype) {
    QK_REQ_ASSERT(0 < dims && dims <= 4);
    const slice4 r = slice_of(input_shape, dims, begin_mask, end_mask, begin_index, end_index,
                              strides);
    QK_REQ_ASSERT_AT(r.strides[1] == 1, __func__, __LINE__, "strides[1] == 1");
    const dim4 out = qk_local::dim4_of(r.out);
    // An empty slice issues no command and leaves the output untouched.
    if (out.n <= 0 || out.c <= 0 || out.h <= 0 || out.w <= 0) return;

    const dim4 in = qk_local::dim4_of(r.shape);
    const int esize = tpu_data_type_size(dtype);
    dim4 istr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &in, dtype);
    // Multiplying a stride by the slice step makes the copy skip elements: with begin 1 and step 3
    // along w it reads columns 1, 4 and 7. The c stride stays as it is because its step is 1.
    const dim4 mstr = {istr.n * r.strides[0], istr.c, istr.h * r.strides[2],
                       istr.w * r.strides[3]};
    // n, h and w of the begin corner, in bytes.
    const int64_t nhw = ((int64_t)r.begin[0] * istr.n + (int64_t)r.begin[2] * istr.h +
                         (int64_t)r.begin[3] * istr.w) *
                        esize;
    const int lane = r.begin[1] % tpu_npu_num();
    if (lane == 0) {
        // Whole rows of lanes are skipped: c begin 128 on 64 lanes moves two c strides on, with no
        // change of lane.
        const local_addr_t src =
            input_addr + (local_addr_t)(nhw + (int64_t)(r.begin[1] / tpu_npu_num()) * istr.c *
                                                  esize);
        tpu_bdc_cpy(output_addr, src, &out, nullptr, &mstr, dtype);
        return;
    }
    // Here the c offset must also move to another lane, which the row count alone cannot express.
    const local_addr_t src = input_addr +
                             (local_addr_t)tpu_unified_c_offset(r.begin[1], istr.c, dtype) +
                             (local_addr_t)nhw;
    // Shifted by the same number of lanes as the source, so the strided copy stays within each
    // lane.
    const local_addr_t buf = buffer_addr + qk_local::lanes_off(lane);
    dim4 ostr;
    tpu_aligned_stride(&ostr, tpu_npu_index(output_addr), &out, dtype);
    const dim4 one = {1, out.c, out.h, out.w};
    // Two steps per batch: the first squeezes out the skipped elements, because the cross-lane
    // copy takes a shape but no strides; the second moves the packed batch to the output's lanes.
    // The order matters, as the next batch reuses the buffer. The source advances by the stepped n
    // stride, the output by its own.
    for (int b = 0; b < out.n; b++) {
        tpu_bdc_cpy(buf, src + (local_addr_t)((int64_t)b * mstr.n * esize), &one, nullptr, &mstr,
                    dtype);
        tpu_bdc_cpy_cross_npu(output_addr + (local_addr_t)((int64_t)b * ostr.n * esize), buf,
                              &one, dtype);
    }
}
