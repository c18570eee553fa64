// alpha * x + beta per plane with a change of element type, over planar
// images that follow each other, plane by plane in row slices.
#include "qk_device_cv_point.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Scales and shifts planar images in f32, whatever the element types at either end. cv_convert_to
// reads both formats, has plan_plane_rows cut a plane into row slices, and takes each slice
// through load, widening, multiply, add, narrowing and store. Input rows may carry padding up to
// the stride, while output rows are written without gaps.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_conver_to";

namespace {

struct format {
    data_type_t dtype;
    int bytes;
    int planes;
};

// Codes 0 to 5; any other code reads as 8-bit unsigned with three planes.
format format_of(int code) {
    static constexpr format kFormats[6] = {{DT_UINT8, 1, 1}, {DT_UINT8, 1, 3}, {DT_INT8, 1, 1},
                                           {DT_INT8, 1, 3},  {DT_FP32, 4, 1},  {DT_FP32, 4, 3}};
    if (code < 0 || code > 5) return format{DT_UINT8, 1, 3};
    return kFormats[code];
}

}  // namespace

void cv_convert_to(const void *param) {
    using T = cv_convert_to_param_t;
    using namespace qk::cv;
    tpu_initialize();
    // One fifth holds the loaded slice and the other four its f32 form: n bytes of 8-bit input
    // grow to 4n bytes at y.
    const int budget = tpu_local_mem_size_per_npu() / 5;
    const int width = CV_FIELD(param, T, width), stride = CV_FIELD(param, T, img_w_stride);
    const int height = CV_FIELD(param, T, height), images = CV_FIELD(param, T, image_num);
    const format in = format_of(CV_FIELD(param, T, src_format));
    const format out = format_of(CV_FIELD(param, T, dst_format));
    const uint64_t src = CV_FIELD(param, T, src_addr), dst = CV_FIELD(param, T, dst_addr);
    const int size_max = budget;
    check(stride <= size_max, QK_SRC_PATH, __LINE__, "cv_convert_to",
          "param->img_w_stride <= size_max");
    // Wider rows than the row pitch would overlap in local memory; fewer
    // output planes would write input planes over the next output image.
    refuse_unless(width <= stride, QK_SRC_PATH, __LINE__, "cv_convert_to",
                  "param->width <= param->img_w_stride");
    refuse_unless(out.planes >= in.planes, QK_SRC_PATH, __LINE__, "cv_convert_to",
                  "dst_planes >= src_planes");
    const plane_slices plan =
        plan_plane_rows(stride, height, in.bytes, budget, QK_SRC_PATH, __LINE__, "cv_convert_to");
    const local_addr_t x = 0, y = (local_addr_t)budget;
    const int64_t in_plane = (int64_t)height * stride * in.bytes;
    // Output planes are sized by width, not stride. With height 4, stride 10 and width 8, from
    // 8-bit to f32, an input plane is 40 bytes and an output plane 4 * 8 * 4 = 128.
    const int64_t out_plane = (int64_t)height * width * out.bytes;
    // Strides count elements, so this one layout serves both x and y. Rows lie along the channel
    // axis, which spreads them over the lanes.
    const dim4 local = {0, stride, 0, 1};
    // Planes of no rows issue nothing: the image loop is skipped.
    for (int k = 0; plan.count > 0 && k < images; k++) {
        for (int j = 0; j < in.planes; j++) {
            scalar_t alpha, beta;
            // The pairs are indexed by plane alone, so images share them: plane 2 takes entries 4
            // and 5.
            alpha.f32 = CV_ELEM(param, T, alpha_beta, 2 * j);
            beta.f32 = CV_ELEM(param, T, alpha_beta, 2 * j + 1);
            const uint64_t src_plane = src + (uint64_t)(((int64_t)k * in.planes + j) * in_plane);
            // Stepping by output planes keeps images apart: going from one plane to three, image 1
            // writes plane 3.
            const uint64_t dst_plane = dst + (uint64_t)(((int64_t)k * out.planes + j) * out_plane);
            for (int s = 0; s < plan.count; s++) {
                const int64_t row = (int64_t)s * plan.slice_rows;
                const int rows = slice_rows_of(plan, s);
                const dim4 shape = {1, rows, 1, width};
                const dim4 src_global = {0, stride, 0, 1};
                tpu_gdma_cpy_S2L(x, src_plane + (uint64_t)(row * stride * in.bytes), &shape,
                                 &local, &src_global, in.dtype);
                if (in.dtype == DT_FP32) {
                    tpu_bdc_fp_mul_C(y, x, alpha, &shape, &local, &local, DT_FP32);
                } else {
                    tpu_bdc_cast(y, x, &shape, &local, &local, DT_FP32, in.dtype,
                                 RM_HALF_AWAY_FROM_ZERO);
                    tpu_bdc_fp_mul_C(y, y, alpha, &shape, &local, &local, DT_FP32);
                }
                tpu_bdc_fp_add_C(y, y, beta, &shape, &local, &local, DT_FP32);
                // Narrowing runs in place after the add, so rounding falls once, on the finished
                // value: 2.5 becomes 3.
                if (out.dtype != DT_FP32)
                    tpu_bdc_cast(y, y, &shape, &local, &local, out.dtype, DT_FP32,
                                 RM_HALF_AWAY_FROM_ZERO);
                const dim4 dst_global = {0, width, 0, 1};
                tpu_gdma_cpy_L2S(dst_plane + (uint64_t)(row * width * out.bytes), y, &shape,
                                 &dst_global, &local, out.dtype);
            }
        }
    }
    tpu_poll();
}
