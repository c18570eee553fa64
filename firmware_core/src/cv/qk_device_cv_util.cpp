// The checks and the plane row slicing shared by the device kernels.
#include "qk_device_cv_util.h"

#include <algorithm>
#include <cstdint>

#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"

namespace qk::cv {

void check(bool ok, const char *path, int line, const char *func, const char *expr) {
    ::qk::check_request(ok, path, func, line, expr);
}

void refuse_unless(bool ok, const char *path, int line, const char *func, const char *expr) {
    ::qk::check_always(ok, path, func, line, expr);
}

void refuse_overlapping_copy(const dim4 &shape, const dim4 &dst_stride, const char *path,
                             int line, const char *func) {
    int64_t size[4] = {shape.n, shape.c, shape.h, shape.w};
    const int64_t stride[4] = {dst_stride.n, dst_stride.c, dst_stride.h, dst_stride.w};
    // No batch issues no command. A channel, row or column count of 0 or
    // below goes out in the transfer's one command, its first chunk; with the
    // switch on the encoder refuses it, with the switch off the command
    // carries every extent as one chunk does (carried_extent, at most 65535).
    if (size[0] <= 0) return;
    if (size[1] <= 0 || size[2] <= 0 || size[3] <= 0) {
        if (get_atomic_cmodel_assert_enable()) return;
        for (int64_t &s : size) s = std::min<int64_t>(carried_extent(s), 65535);
    }
    for (const int64_t s : size)
        if (s <= 0) return;
    // Each extent is below 2^31 and each stride at most 2^31 in size, so the
    // span stays below 2^64; the count is held at the span's bound instead of
    // overflowing.
    uint64_t span = 1, count = 1;
    for (int k = 0; k < 4; k++) {
        span += (uint64_t)(size[k] - 1) * (uint64_t)(stride[k] < 0 ? -stride[k] : stride[k]);
        if (__builtin_mul_overflow(count, (uint64_t)size[k], &count)) count = UINT64_MAX;
    }
    refuse_unless(count <= span, path, line, func, "n * c * h * w <= dst elements spanned");
}

plane_slices plan_plane_rows(int width, int height, int elem_size, int budget, const char *path,
                             int line, const char *func) {
    refuse_unless(width > 0, path, line, func, "width > 0");
    const int64_t row_bytes = align_up((int64_t)width * elem_size, kLineBytes);
    int64_t r = budget / row_bytes;
    refuse_unless(r > 0, path, line, func, "rows_per_lane > 0");
    // A slice holds at most 4095 rows: 63 rows per lane.
    if (kLanes * r > 4095) r = 4095 / kLanes;
    plane_slices p{};
    p.rows_per_lane = (int)r;
    p.slice_rows = (int)(kLanes * r);
    p.height = height;
    p.count = height > 0 ? (int)ceil_div(ceil_div(height, kLanes), r) : 0;
    return p;
}

void load_slice(local_addr_t dst, global_addr_t src, int rows, int width, int stride,
                data_type_t dtype) {
    const dim4 shape = slice_shape(rows, width);
    const dim4 local = slice_local_stride(width);
    const dim4 global = {0, stride, 0, 1};
    tpu_gdma_cpy_S2L(dst, src, &shape, &local, &global, dtype);
}

void store_slice(global_addr_t dst, local_addr_t src, int rows, int width, int stride,
                 data_type_t dtype) {
    const dim4 shape = slice_shape(rows, width);
    const dim4 local = slice_local_stride(width);
    const dim4 global = {0, stride, 0, 1};
    tpu_gdma_cpy_L2S(dst, src, &shape, &global, &local, dtype);
}

}  // namespace qk::cv
