// Thresholds of an 8-bit image: two-level, two-level inverted, truncate, to
// zero and to zero inverted, plane by plane, slice by slice.
#include <cstdio>

#include "qk_device_cv_pixel.h"
#include "qk_device_cv_planes.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_threshold";

namespace {

using T = cv_threshold_param_t;
using namespace qk::cv;

constexpr int kBinary = 0, kBinaryInv = 1, kTrunc = 2, kToZero = 3, kToZeroInv = 4;

// x > t ? x : 0 (to zero) or x <= t ? x : 0 (inverted): the 16-bit
// difference x - t (or t + 1 - x), saturated to 8 bits and clamped to 0..1,
// times x. The difference is laid out with 64-byte rows so that the slice
// plan of two bytes per pixel holds it; the mask is narrowed over it.
void to_zero(local_addr_t in, local_addr_t res, uint32_t t, bool inverted, int rows, int width) {
    const dim4 shape = slice_shape(rows, width);
    const dim4 st = slice_local_stride(width);
    const dim4 st16 = {0, (int)align_up(width, 32), 0, 1};
    scalar_t c;
    if (!inverted) {
        c.u32 = t & 0xff;
        tpu_bdc_int_sub_C(res, in, c, &shape, &st16, &st, DT_INT16, DT_UINT8, DT_UINT8, 0,
                          RM_HALF_AWAY_FROM_ZERO, false);
    } else {
        c.u32 = (t & 0xff) + 1;
        tpu_bdc_int_C_sub(res, in, c, &shape, &st16, &st, DT_INT16, DT_UINT8, DT_UINT16, 0,
                          RM_HALF_AWAY_FROM_ZERO, false);
    }
    tpu_bdc_cast(res, res, &shape, &st, &st16, DT_UINT8, DT_INT16, RM_HALF_AWAY_FROM_ZERO);
    scalar_t zero, one;
    zero.u32 = 0;
    one.u32 = 1;
    tpu_bdc_max_C(res, res, zero, &shape, &st, &st, DT_UINT8);
    tpu_bdc_min_C(res, res, one, &shape, &st, &st, DT_UINT8);
    tpu_bdc_int_mul(res, res, in, &shape, &st, &st, &st, DT_UINT8, DT_UINT8, DT_UINT8, 0,
                    RM_HALF_AWAY_FROM_ZERO, false);
}

void threshold_slice(local_addr_t in, local_addr_t res, int type, uint32_t t, uint32_t m,
                     int rows, int width) {
    const dim4 shape = slice_shape(rows, width);
    const dim4 st = slice_local_stride(width);
    scalar_t tc, mc;
    tc.u32 = t & 0xff;
    mc.u32 = m & 0xff;
    switch (type) {
    case kBinary:
        tpu_bdc_greater_C(res, in, tc, mc, &shape, &st, &st, DT_UINT8, DT_UINT8);
        return;
    case kBinaryInv:
        tpu_bdc_less_equal_C(res, in, tc, mc, &shape, &st, &st, DT_UINT8, DT_UINT8);
        return;
    case kTrunc:
        tpu_bdc_min_C(res, in, tc, &shape, &st, &st, DT_UINT8);
        return;
    case kToZero:
    case kToZeroInv:
        to_zero(in, res, t, type == kToZeroInv, rows, width);
        return;
    default:
        break;
    }
    printf("threshold type is illegal!");
    scalar_t zero;
    zero.u32 = 0;
    tpu_bdc_set_C(res, zero, &shape, &st, DT_UINT8);
}

}  // namespace

void cv_threshold(const void *param) {
    tpu_initialize();
    const int q = tpu_local_mem_size_per_npu() / 2;
    const local_addr_t in = 0, res = q;
    const int type = CV_FIELD(param, T, type);
    const uint32_t t = CV_FIELD(param, T, thresh), m = CV_FIELD(param, T, max_value);
    // The 16-bit difference of the to-zero types takes two bytes a pixel.
    const int elem_size = (type == kToZero || type == kToZeroInv) ? 2 : 1;
    const int planes = plane_count(CV_FIELD(param, T, channels), QK_SRC_PATH, __LINE__,
                                   "cv_threshold");
    // Every plane is checked and planned before the first command.
    plane_slices plan[3];
    for (int i = 0; i < planes; i++) {
        const int width = CV_ELEM(param, T, width, i), height = CV_ELEM(param, T, height, i);
        const int size_max = q;
        check(width <= size_max, QK_SRC_PATH, __LINE__, "cv_threshold",
              "param->width[i] <= size_max");
        plan[i] =
            plan_plane_rows(width, height, elem_size, q, QK_SRC_PATH, __LINE__, "cv_threshold");
    }
    for (int i = 0; i < planes; i++) {
        const uint64_t src = CV_ELEM(param, T, src_addr, i), dst = CV_ELEM(param, T, dst_addr, i);
        const int width = CV_ELEM(param, T, width, i);
        const int src_stride = CV_ELEM(param, T, src_stride, i);
        const int dst_stride = CV_ELEM(param, T, dst_stride, i);
        for (int k = 0; k < plan[i].count; k++) {
            const int64_t row = (int64_t)k * plan[i].slice_rows;
            const int rows = slice_rows_of(plan[i], k);
            load_slice(in, row_addr(src, row, src_stride), rows, width, src_stride, DT_UINT8);
            threshold_slice(in, res, type, t, m, rows, width);
            store_slice(row_addr(dst, row, dst_stride), res, rows, width, dst_stride, DT_UINT8);
        }
    }
    tpu_poll();
}
