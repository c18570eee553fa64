// Registration of the device kernels by name, at load, in one fixed order so
// that the registry and its dump are the same in every run. The list follows
// the order of the kernel table; a kernel takes its row at its position.
#include "qk_device_cv_color.h"
#include "qk_device_cv_copy.h"
#include "qk_device_cv_geometry.h"
#include "qk_device_cv_filter.h"
#include "qk_device_cv_hist_sort.h"
#include "qk_device_cv_matmul.h"
#include "qk_device_cv_pixel.h"
#include "qk_device_cv_point.h"
#include "qk_device_cv_vector_search.h"
#include "qk_device_cv_warp.h"
#include "qk_device_faiss_flat.h"
#include "qk_device_faiss_pq.h"
#include "tpu_kernel.h"

namespace {

// One row: registers the kernel under the name of its entry.
#define ZELK_REGISTER(kernel) \
    void zelk_register_##kernel() { tpu_register_kernel_func(#kernel, kernel); }

// Each line only defines a small function; cv_sort, for example, gets zelk_register_cv_sort, which
// passes the string "cv_sort" and the entry's address to the registry. The string is the
// identifier exactly as spelled, so renaming an entry also changes the name it is registered
// under. A new kernel needs both a line here and a row in kRegisterRows: without the row its
// function is never called and the kernel stays unregistered.
ZELK_REGISTER(cv_feature_match_t9k)
ZELK_REGISTER(cv_feature_match_fix8b_t9k)
ZELK_REGISTER(cv_absdiff)
ZELK_REGISTER(cv_add_weighted)
ZELK_REGISTER(cv_axpy)
ZELK_REGISTER(cv_bayer2rgb)
ZELK_REGISTER(cv_bitwise)
ZELK_REGISTER(cv_calc_hist)
ZELK_REGISTER(cv_cmulp)
ZELK_REGISTER(cv_convert_to)
ZELK_REGISTER(qk_cv_copy_to)
ZELK_REGISTER(cv_crop_)
ZELK_REGISTER(cv_distance)
ZELK_REGISTER(cv_gaussinan_blur_)
ZELK_REGISTER(cv_gemm)
ZELK_REGISTER(cv_laplacian)
ZELK_REGISTER(cv_matmul)
ZELK_REGISTER(cv_min_max)
ZELK_REGISTER(cv_multi_crop_resize)
ZELK_REGISTER(cv_pyramid)
ZELK_REGISTER(cv_rgb2yuv_)
ZELK_REGISTER(cv_sort)
ZELK_REGISTER(cv_threshold)
ZELK_REGISTER(cv_transpose)
ZELK_REGISTER(cv_api_warp_affine_bilinear_t9k)
ZELK_REGISTER(qk_cv_warp_perspective_t9k)
ZELK_REGISTER(cv_api_warp_perspective_bilinear_t9k)
ZELK_REGISTER(cv_width_align)
ZELK_REGISTER(cv_yuv2rgb)
ZELK_REGISTER(qecv_yuv2rgb_formula_t9k)
ZELK_REGISTER(faiss_api_indexPQ_ADCsearch)
ZELK_REGISTER(faiss_api_indexPQ_encode)
ZELK_REGISTER(faiss_api_indexPQ_SDCsearch)
ZELK_REGISTER(faiss_api_indexflatIP)
ZELK_REGISTER(faiss_api_indexflatL2)
ZELK_REGISTER(cv_hanming_distance_t9k)
ZELK_REGISTER(qk_cv_warp_affine_t9k)
#undef ZELK_REGISTER

// The kernels in table order.
constexpr void (*const kRegisterRows[])() = {
    zelk_register_cv_feature_match_t9k,
    zelk_register_cv_feature_match_fix8b_t9k,
    zelk_register_cv_absdiff,
    zelk_register_cv_add_weighted,
    zelk_register_cv_axpy,
    zelk_register_cv_bayer2rgb,
    zelk_register_cv_bitwise,
    zelk_register_cv_calc_hist,
    zelk_register_cv_cmulp,
    zelk_register_cv_convert_to,
    zelk_register_qk_cv_copy_to,
    zelk_register_cv_crop_,
    zelk_register_cv_distance,
    zelk_register_cv_gaussinan_blur_,
    zelk_register_cv_gemm,
    zelk_register_cv_laplacian,
    zelk_register_cv_matmul,
    zelk_register_cv_min_max,
    zelk_register_cv_multi_crop_resize,
    zelk_register_cv_pyramid,
    zelk_register_cv_rgb2yuv_,
    zelk_register_cv_sort,
    zelk_register_cv_threshold,
    zelk_register_cv_transpose,
    zelk_register_cv_api_warp_affine_bilinear_t9k,
    zelk_register_qk_cv_warp_perspective_t9k,
    zelk_register_cv_api_warp_perspective_bilinear_t9k,
    zelk_register_cv_width_align,
    zelk_register_cv_yuv2rgb,
    zelk_register_qecv_yuv2rgb_formula_t9k,
    zelk_register_faiss_api_indexPQ_ADCsearch,
    zelk_register_faiss_api_indexPQ_encode,
    zelk_register_faiss_api_indexPQ_SDCsearch,
    zelk_register_faiss_api_indexflatIP,
    zelk_register_faiss_api_indexflatL2,
    zelk_register_cv_hanming_distance_t9k,
    zelk_register_qk_cv_warp_affine_t9k,
};

// The constructor attribute runs this when the library or program is loaded, before main or before
// dlopen returns, so no caller has to start it. The table is constexpr and therefore filled in at
// compile time, which means the function does not depend on other static objects of this code
// having been constructed first.
__attribute__((constructor)) void zelk_register_cv_kernels() {
    // The order of the table alone decides the order of registration, from cv_feature_match_t9k to
    // qk_cv_warp_affine_t9k; moving the macro lines above changes nothing. A row entered twice
    // would register its kernel twice.
    for (auto row : kRegisterRows) row();
}

}  // namespace
