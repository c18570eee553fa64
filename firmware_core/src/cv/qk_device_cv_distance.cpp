// Euclidean distance of points to one reference point: passes of l points
// a lane, the coordinates less the reference, squared, summed, square root.
#include <algorithm>

#include "qk_device_cv_point.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Computes distances in passes sized so that a lane holds its points and its results together.
// cv_distance picks the points per lane and the number of lanes, load_points brings the
// coordinates in, the arithmetic runs in f32 even for f16 data, and store_distances writes the
// roots back. Both helpers treat a partly filled last lane apart, and they must split a pass alike
// or results would land at the wrong points.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_distance";

namespace {

using T = cv_distance_param_t;
using namespace qk::cv;

// f16 points are staged here and widened to f32 at offset 0.
constexpr local_addr_t kF16Staging = 0x23900;
constexpr int kMaxPointsPerLane = 32768;

// Loads points [first, first + lanes * l) lane by lane, or only the valid
// ones of a partly filled last lane.
void load_points(uint64_t src, int64_t first, int64_t rem, int lanes, int l, int dim,
                 local_addr_t at, data_type_t dtype, int esize) {
    // The same stride describes both sides: points stay interleaved and tightly packed, and a
    // lane's share starts l points after the previous one in global memory.
    const dim4 stride = {0, l * dim, dim, 1};
    const uint64_t base = src + (uint64_t)(first * dim * esize);
    if (rem >= (int64_t)lanes * l) {
        const dim4 shape = {1, lanes, l, dim};
        tpu_gdma_cpy_S2L(at, base, &shape, &stride, &stride, dtype);
        return;
    }
    if (lanes > 1) {
        const dim4 shape = {1, lanes - 1, l, dim};
        tpu_gdma_cpy_S2L(at, base, &shape, &stride, &stride, dtype);
    }
    const int last = lanes - 1;
    // With 250 points left and l = 100, three lanes are used: two take 100 and the last takes 250
    // - 200 = 50.
    const dim4 shape = {1, 1, (int)(rem - (int64_t)last * l), dim};
    tpu_gdma_cpy_S2L((local_addr_t)(last << 18) | at, base + (uint64_t)((int64_t)last * l * dim * esize),
                     &shape, &stride, &stride, dtype);
}

// Stores the distances of a pass, only the valid ones of the last lane.
void store_distances(uint64_t dst, int64_t done, int64_t rem, int lanes, int l, int al,
                     data_type_t dtype, int esize) {
    // Local rows are padded to al values but global ones are not, so the padding is dropped here.
    const dim4 local = {0, al, 1, 1};
    const dim4 global = {0, l, 1, 1};
    const uint64_t base = dst + (uint64_t)(done * esize);
    if (rem >= (int64_t)lanes * l) {
        const dim4 shape = {1, lanes, l, 1};
        tpu_gdma_cpy_L2S(base, 0, &shape, &global, &local, dtype);
        return;
    }
    if (lanes > 1) {
        const dim4 shape = {1, lanes - 1, l, 1};
        tpu_gdma_cpy_L2S(base, 0, &shape, &global, &local, dtype);
    }
    const int last = lanes - 1;
    // The remainder cannot be 0 here: a multiple of l would have filled its lanes and returned
    // above.
    const dim4 shape = {1, 1, (int)(rem % l), 1};
    tpu_gdma_cpy_L2S(base + (uint64_t)((int64_t)last * l * esize), (local_addr_t)(last << 18),
                     &shape, &global, &local, dtype);
}

}  // namespace

void cv_distance(const void *param) {
    tpu_initialize();
    const int dim = CV_FIELD(param, T, dim);
    // dim divides the lane size below, so 0 has to be stopped before the loop.
    refuse_unless(dim >= 1 && dim <= 8, QK_SRC_PATH, __LINE__, "cv_distance",
                  "param->dim >= 1 && param->dim <= 8");
    const bool f16 = CV_FIELD(param, T, dtype) == DT_FP16;
    const data_type_t dtype = f16 ? DT_FP16 : DT_FP32;
    const int esize = f16 ? 2 : 4;
    const uint64_t src = CV_FIELD(param, T, src_addr), dst = CV_FIELD(param, T, dst_addr);
    const int lane = tpu_local_mem_size_per_npu();
    const int64_t l4 = lane / 4;
    int64_t rem = CV_FIELD(param, T, count), done = 0;
    while (rem > 0) {
        int64_t l = std::min<int64_t>({l4 / dim, ceil_div(rem, kLanes), kMaxPointsPerLane});
        while (align_up(l, 64) + align_up(l * dim, 64) > l4) l--;
        // Coordinates and results are each rounded up to 64 values. For l = 100 and dim = 3 that
        // is 128 + 320 = 448 words, with y at byte 1280.
        const int64_t per_lane = align_up(l, 64) + align_up(l * dim, 64);
        const int lanes = (int)std::min<int64_t>(ceil_div(rem, l), l4 / per_lane * kLanes);
        const int al = (int)align_up(l, 64);
        const int64_t YADDR = align_up(l * dim, 64) * 4;
        check(YADDR + al * 4 <= lane, QK_SRC_PATH, __LINE__, "cv_distance",
              "YADDR + (((W) + ((__typeof__(W))(align_byte) - 1)) & ~((__typeof__(W))(align_byte) "
              "- 1)) * 4 <= tpu_local_mem_size_per_npu()");
        const local_addr_t y = (local_addr_t)YADDR;
        const int li = (int)l;
        tpu_poll();
        if (f16) {
            load_points(src, done, rem, lanes, li, dim, kF16Staging, DT_FP16, 2);
            const dim4 shape = {1, lanes, 1, li * dim};
            const dim4 st = {0, li * dim, 0, 1};
            tpu_bdc_cast(0, kF16Staging, &shape, &st, &st, DT_FP32, DT_FP16,
                         RM_HALF_AWAY_FROM_ZERO);
        } else {
            load_points(src, done, rem, lanes, li, dim, 0, DT_FP32, 4);
        }
        const dim4 coord = {1, lanes, 1, li};
        const dim4 coord_st = {0, li * dim, 0, dim};
        const dim4 y_st = {0, al, 0, 1};
        for (int j = 0; j < dim; j++) {
            scalar_t r;
            r.f32 = CV_ELEM(param, T, ref, j);
            // Coordinate j of successive points lies dim values apart: for dim 3, j = 1 touches
            // bytes 4, 16, 28 and so on.
            tpu_bdc_fp_sub_C(4 * j, 4 * j, r, &coord, &coord_st, &coord_st, DT_FP32);
        }
        // A single coordinate has no second term to add, so its square goes straight to y.
        if (dim == 1) {
            tpu_bdc_fp_mul(y, 0, 0, &coord, &y_st, &coord_st, &coord_st, DT_FP32);
        } else {
            const dim4 all = {1, lanes, 1, li * dim};
            const dim4 all_st = {0, li * dim, 0, 1};
            tpu_bdc_fp_mul(0, 0, 0, &all, &all_st, &all_st, &all_st, DT_FP32);
            tpu_bdc_fp_add(y, 0, 4, &coord, &y_st, &coord_st, &coord_st, DT_FP32);
            for (int j = 2; j < dim; j++)
                tpu_bdc_fp_add(y, y, 4 * j, &coord, &y_st, &y_st, &coord_st, DT_FP32);
        }
        const dim4 rows = {1, lanes, 1, al};
        // The roots may overwrite the coordinates, which are no longer needed. The whole padded
        // row is processed, though its padding is not stored.
        tpu_bdc_fp32_sqrt(0, y, &rows);
        if (f16) tpu_bdc_cast(0, 0, &rows, nullptr, nullptr, DT_FP16, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
        store_distances(dst, done, rem, lanes, li, al, dtype, esize);
        // The last pass may hold fewer than lanes * l points, so the count is clipped and rem ends
        // at exactly 0.
        const int64_t n = std::min<int64_t>((int64_t)lanes * l, rem);
        done += n;
        rem -= n;
    }
    tpu_poll();
}
