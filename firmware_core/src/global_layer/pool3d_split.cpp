// The split planner of 3-D pooling: channels first (in multiples of 64),
// then output depth, height and width, each dimension only once the one
// before is down to a single output; every slice buffer within three banks.
#include <stdint.h>

#include <algorithm>

#include "global_layer_util.h"
#include "nodechip_pool3d.h"
#include "pool3d_slices.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace {

// Bytes per lane of an (n, cs, h, w) buffer: each channel's h x w plane
// rounded up to the EU count of the type.
int64_t buffer_bytes(int64_t n, int cs, int64_t h, int64_t w, data_type_t dtype) {
    using qk::gl::mul_sat;
    const int64_t eu = tpu_eu_num(dtype), npu = tpu_npu_num();
    const int64_t plane = (mul_sat(h, w) + eu - 1) / eu * eu;
    return mul_sat(mul_sat(mul_sat(n, (cs + npu - 1) / npu), plane), tpu_data_type_size(dtype));
}

int64_t three_banks() {
    return 3 * (int64_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
}

}  // namespace

bool pool_split_output(int *extent, int *secs, int stride, int kernel_extent, int cs, int in_n,
                       int out_n, int in_rest, int out_rest, bool depth_form,
                       data_type_t in_dtype, data_type_t out_dtype, data_type_t mid_dtype,
                       int64_t in_limit, int64_t out_limit, int64_t mid_limit) {
    const int E = *extent;
    const int first = *secs < 1 ? 1 : *secs;
    auto len_of = [&](int64_t s) { return E <= 0 ? 0 : (int)(((int64_t)E + s - 1) / s); };
    auto fits = [&](int64_t s) {
        const int len = len_of(s);
        const int64_t in_ext = (int64_t)(len - 1) * stride + kernel_extent;
        int64_t in_b, out_b, mid_b;
        if (depth_form) {
            in_b = buffer_bytes(in_ext, cs, in_rest, 1, in_dtype);
            out_b = buffer_bytes(len, cs, out_rest, 1, out_dtype);
            mid_b = buffer_bytes(in_ext, cs, out_rest, 1, mid_dtype);
        } else {
            in_b = buffer_bytes(in_n, cs, in_ext, in_rest, in_dtype);
            out_b = buffer_bytes(out_n, cs, len, out_rest, out_dtype);
            mid_b = buffer_bytes(in_n, cs, len, out_rest, mid_dtype);
        }
        return in_b <= in_limit && out_b <= out_limit && mid_b <= mid_limit;
    };
    // Counts from first on, up to the first whose slice is one output long;
    // a slice only shrinks as the count grows, so the fewest that fits is
    // found by halving (an output extent of a record runs to billions).
    const int last = E > first ? E : first;
    const int64_t s = qk::gl::smallest_fitting(first, last, fits);
    if (s <= last) {
        *extent = len_of(s);
        *secs = (int)s;
        return true;
    }
    *extent = 1;
    *secs = last;
    return false;
}

bool split_pool3d(const int *input_shape, const int *output_shape, const int *kernel,
                  const int *dilation, const int *stride, data_type_t in_dtype,
                  data_type_t out_dtype, data_type_t mid_dtype, int *secs) {
    const int d = input_shape[0], c = input_shape[1], h = input_shape[2], w = input_shape[3];
    const int od = output_shape[0], oh = output_shape[2], ow = output_shape[3];
    int k_ext[3];
    // In 64 bits, held at the int range: the bodies refuse longer windows.
    for (int a = 0; a < 3; a++)
        k_ext[a] = (int)std::min<int64_t>(((int64_t)kernel[a] - 1) * dilation[a] + 1, INT32_MAX);
    const int64_t B3 = three_banks();
    secs[0] = secs[1] = secs[2] = secs[3] = 1;
    if (c > 65535) secs[0] = (c + 65534) / 65535;
    int cs = qk::pool3d::channel_slice(c, secs[0]);
    auto fits = [&]() {
        return buffer_bytes(d, cs, h, w, in_dtype) <= B3 &&
               buffer_bytes(od, cs, oh, ow, out_dtype) <= B3 &&
               buffer_bytes(d, cs, oh, ow, mid_dtype) <= B3;
    };
    while (cs > tpu_npu_num() && !fits()) {
        secs[0]++;
        cs = qk::pool3d::channel_slice(c, secs[0]);
    }
    if (fits()) return true;
    // Products held at 2^31 - 1: such a plane never fits anyway.
    auto prod = [](int64_t a, int64_t b) {
        return (int)std::min<int64_t>(qk::gl::mul_sat(a, b), INT32_MAX);
    };
    int ext = od;
    if (pool_split_output(&ext, &secs[1], stride[0], k_ext[0], cs, 0, 0, prod(h, w), prod(oh, ow), true,
                          in_dtype, out_dtype, mid_dtype, B3, B3, B3))
        return true;
    const int in_n = k_ext[0];
    // Input columns of a whole output row, held at the int range as well.
    const int row_w = (int)std::min<int64_t>((int64_t)prod((int64_t)ow - 1, stride[2]) + k_ext[2],
                                             INT32_MAX);
    ext = oh;
    if (pool_split_output(&ext, &secs[2], stride[1], k_ext[1], cs, in_n, 1, row_w, ow, false,
                          in_dtype, out_dtype, mid_dtype, B3, B3, B3))
        return true;
    ext = ow;
    return pool_split_output(&ext, &secs[3], stride[2], k_ext[2], cs, in_n, 1, k_ext[1], 1, false,
                             in_dtype, out_dtype, mid_dtype, B3, B3, B3);
}
