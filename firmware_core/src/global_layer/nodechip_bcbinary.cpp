// Float broadcast binary over two tensors in global memory: the shapes are
// aligned at their last axis and folded to four axes, a pair without
// broadcast is spread over every lane in whole lines, and the slices run
// through the shared broadcast pipeline in two-bank buffers.
#include "nodechip_bcbinary.h"

#include <string.h>

#include "bcbinary_pipeline.h"
#include "global_layer_util.h"
#include "nodechip_binary.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_bcbinary";
// Line printed by a failed split of this layer.
constexpr int kSplitLine = __LINE__;

struct fp_param {
    int binary_type;
    float limit;
    data_type_t dtype;
    int if_relu;
};

void fp_compute(local_addr_t A, local_addr_t B, local_addr_t R, const dim4 *A_shape,
                const dim4 *B_shape, void *param) {
    const fp_param *f = (const fp_param *)param;
    nodechip_bcbinary_fp_local(A, B, R, A_shape, B_shape, f->binary_type, f->limit, f->dtype, 0,
                               0, f->if_relu);
}

// An extent t spread over the lanes: (1, c, 1, t / c) with c the largest
// count from the lane count down to 2 that divides t, else (1, 1, 1, t).
dim4 spread_over_lanes(int t) {
    for (int c = tpu_npu_num(); c >= 2; c--)
        if (t % c == 0) return {1, c, 1, t / c};
    return {1, 1, 1, t};
}

bool mergeable(const int *a, const int *b, int k) {
    if ((int64_t)a[k] * a[k + 1] > 65535 || (int64_t)b[k] * b[k + 1] > 65535) return false;
    if (a[k] == b[k] && a[k + 1] == b[k + 1]) return true;
    if (a[k] == 1 && b[k] == 1) return true;
    if (a[k + 1] == 1 && b[k + 1] == 1) return true;
    return a[k] != b[k] && a[k + 1] != b[k + 1] && (a[k] == a[k + 1] || b[k] == b[k + 1]);
}

// Folds the aligned 8-entry shapes a and b of D axes to four; false when
// five or more axes remain after the merges.
bool fold_to_4(int *a, int *b, int D, dim4 *A4, dim4 *B4) {
    if (D <= 4) {
        for (int i = D; i < 4; i++) a[i] = b[i] = 1;
        *A4 = {a[0], a[1], a[2], a[3]};
        *B4 = {b[0], b[1], b[2], b[3]};
        return true;
    }
    int m = 0;
    for (int i = 0; i < D; i++) {
        if (a[i] == 1 && b[i] == 1) continue;
        a[m] = a[i];
        b[m] = b[i];
        m++;
    }
    for (int i = m; i < 8; i++) a[i] = b[i] = 1;
    switch (m) {
    case 0:
        *A4 = *B4 = {1, 1, 1, 1};
        return true;
    case 1:
        *A4 = a[0] == 1 ? dim4{1, 1, 1, 1} : spread_over_lanes(a[0]);
        *B4 = b[0] == 1 ? dim4{1, 1, 1, 1} : spread_over_lanes(b[0]);
        return true;
    case 2:
        *A4 = {1, a[0], 1, a[1]};
        *B4 = {1, b[0], 1, b[1]};
        return true;
    case 3:
        *A4 = {1, a[0], a[1], a[2]};
        *B4 = {1, b[0], b[1], b[2]};
        return true;
    default: break;
    }
    int k = 0;
    while (m > 4 && k < m - 1) {
        if (!mergeable(a, b, k)) {
            k++;
            continue;
        }
        a[k] *= a[k + 1];
        b[k] *= b[k + 1];
        for (int i = k + 1; i < m - 1; i++) {
            a[i] = a[i + 1];
            b[i] = b[i + 1];
        }
        a[m - 1] = b[m - 1] = 1;
        m--;
    }
    if (m > 4) return false;
    *A4 = {a[0], a[1], a[2], a[3]};
    *B4 = {b[0], b[1], b[2], b[3]};
    return true;
}

bool same_shape(const dim4 &x, const dim4 &y) {
    return x.n == y.n && x.c == y.c && x.h == y.h && x.w == y.w;
}

bool broadcast_compatible(int x, int y) { return x == y || x == 1 || y == 1; }

}  // namespace

void nodechip_bcbinary_fp(global_addr_t A_global_addr, global_addr_t B_global_addr,
                          global_addr_t R_global_addr, const int *A_shape, const int *B_shape,
                          int A_dims, int B_dims, int binary_type, data_type_t dtype, int if_relu,
                          float relu_upper_limit) {
    // The shapes are copied into 8-entry arrays.
    if (A_dims > 8 || B_dims > 8)
        qk::fatal_assert(kPath, "nodechip_bcbinary_fp", __LINE__, "A_dims <= 8 && B_dims <= 8",
                         "none.");
    if (A_dims < 0) A_dims = 0;
    if (B_dims < 0) B_dims = 0;
    const int D = A_dims > B_dims ? A_dims : B_dims;
    int a[8], b[8];
    for (int i = 0; i < 8; i++) a[i] = b[i] = 1;
    for (int i = 0; i < A_dims; i++) a[D - A_dims + i] = A_shape[i];
    for (int i = 0; i < B_dims; i++) b[D - B_dims + i] = B_shape[i];

    dim4 A4, B4;
    if (!fold_to_4(a, b, D, &A4, &B4)) {
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "nodechip_bcbinary_fp", "merged_dims <= 4");
        return;
    }
    // A type with no lane layout (refused by the lookup under the switch)
    // has no line to flatten to and no element size to plan with.
    qk::gl::check_always(tpu_eu_num(dtype) > 0, kPath, "nodechip_bcbinary_fp", __LINE__,
                         "tpu_eu_num(dtype) > 0");
    dim4 O = {A4.n > B4.n ? A4.n : B4.n, A4.c > B4.c ? A4.c : B4.c, A4.h > B4.h ? A4.h : B4.h,
              A4.w > B4.w ? A4.w : B4.w};
    if (same_shape(A4, B4)) {
        // Saturating: four record extents can multiply past the int64 range.
        const int O4[4] = {O.n, O.c, O.h, O.w};
        const int64_t T = qk::gl::extent_product(O4, 0, 4);
        const int64_t line = (int64_t)tpu_npu_num() * tpu_eu_num(dtype);
        if (T > 0 && T % line == 0 && T / line <= 0x7fffffff)
            A4 = B4 = O = {1, tpu_npu_num(), (int)(T / line), tpu_eu_num(dtype)};
    }
    // An incompatible pair fails the local kernel's check under the switch;
    // without it nothing is issued.
    if (!get_atomic_cmodel_assert_enable() &&
        !(broadcast_compatible(A4.n, B4.n) && broadcast_compatible(A4.c, B4.c) &&
          broadcast_compatible(A4.h, B4.h) && broadcast_compatible(A4.w, B4.w)))
        return;

    const uint32_t bank = (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    fp_param f{binary_type, relu_upper_limit, dtype, if_relu};
    qk::gl::bcbinary_plan p{};
    p.A = A_global_addr;
    p.B = B_global_addr;
    p.R = R_global_addr;
    p.A4 = A4;
    p.B4 = B4;
    p.O = O;
    p.A_dtype = p.B_dtype = p.R_dtype = dtype;
    p.work_size = tpu_data_type_size(dtype);
    p.budget = 2 * bank;
    p.B_loaded = true;
    p.A_buf[0] = 0;
    p.A_buf[1] = 6 * bank;
    p.B_buf[0] = 2 * bank;
    p.B_buf[1] = 8 * bank;
    p.R_buf[0] = 4 * bank;
    p.R_buf[1] = 10 * bank;
    p.compute = fp_compute;
    p.param = &f;
    p.path = kPath;
    p.split_line = kSplitLine;
    qk::gl::bcbinary_run(p);
}

int get_broadcast_binary_top_shape(const int *A_shape, int A_dims, const int *B_shape, int B_dims,
                                   int *out_shape) {
    if (A_dims < 0) A_dims = 0;
    if (B_dims < 0) B_dims = 0;
    const int D = A_dims > B_dims ? A_dims : B_dims;
    for (int i = 0; i < D; i++) {
        const int ai = i - (D - A_dims), bi = i - (D - B_dims);
        const int av = ai >= 0 ? A_shape[ai] : 1, bv = bi >= 0 ? B_shape[bi] : 1;
        out_shape[i] = av == 1 ? bv : av;
    }
    return D;
}

namespace qk {

void api_bcbinary_float_request(const void *record) {
    qk_api_bcbinary_float_t api;
    memcpy(&api, record, sizeof(api));
    int A_shape[8], B_shape[8];
    memcpy(A_shape, api.A_shape, sizeof(A_shape));
    memcpy(B_shape, api.B_shape, sizeof(B_shape));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_bcbinary_fp(api.A_global_addr, api.B_global_addr, api.R_global_addr, A_shape,
                         B_shape, api.dims, api.dims, api.binary_type, dtype, 0, 0.0f);
}

}  // namespace qk
