// Plane transpose and the general permutation of a tensor in global memory.
// The permutation is merged into steps that each exchange two adjacent
// blocks of axes (x * y * z becomes x * z * y); every step moves its data one
// of four ways, and the steps alternate between the destination and a work
// buffer so that the last one writes the destination. Local memory is used in
// two halves: the input tile at 0, the output tile at L/2.
#include <algorithm>
#include <vector>

#include "global_layer_util.h"
#include "qk_device_cv_geometry.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

using qk::cv::align_up;
using qk::cv::ceil_div;
using qk::cv::refuse_unless;

namespace {

constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_transpose";
constexpr int kMaxDims = 8;

int64_t half_lane() { return tpu_local_mem_size_per_npu() / 2; }

// The first d in 64, 63 .. 32 that divides n; 0 when none does.
int first_divisor(int n) {
    for (int d = 64; d >= 32; d--)
        if (n % d == 0) return d;
    return 0;
}

// A step reads its source and writes its destination whole (count elements
// each, over as many tiles or passes as the extents ask): both are checked
// before its first command with the DMA model's range check. One that starts
// in global memory and runs past its end is refused at once, with the model
// running the commands or only recording them (nothing else would end the
// tile loops then).
void check_step_operands(global_addr_t src, global_addr_t dst, int64_t count, int64_t esize) {
    if (count <= 0 || esize <= 0) return;
    const uint64_t len = (uint64_t)qk::gl::mul_sat(count, esize);
    qk::gdma_check_operand(qk::gdma_command_addr(src), len, false);
    qk::gdma_check_operand(qk::gdma_command_addr(dst), len, true);
}

struct step {
    int x, y, z;
    int info[QK_TRANSPOSE_INFO_LEN];
};

void run_step(const step &s, global_addr_t src, global_addr_t dst, data_type_t dtype) {
    // An extent below 1 (from the record): nothing to move, whatever the
    // method the planner chose.
    if (s.x <= 0 || s.y <= 0 || s.z <= 0) return;
    const int *p = s.info;
    switch (p[0]) {
    case 1:
        nodechip_permute_tpu_nw_(src, dst, p[1], p[2], p[3], p[4], p[5], dtype);
        break;
    case 3:
        nodechip_permute_tpu_hw_(src, dst, p[1], p[2], p[3], p[4], p[5], dtype);
        break;
    default:
        nodechip_permute_xyz2xzy_(src, dst, s.x, s.y, s.z, dtype);
        break;
    }
}

}  // namespace

void get_transpose_info_(int *info, int x, int y, int z, int elem_size) {
    for (int k = 0; k < QK_TRANSPOSE_INFO_LEN; k++) info[k] = 0;
    const double half = (double)half_lane();
    double ratio = 0;
    bool found = false;
    // Split y over lanes (x below y), or z (x of 1).
    auto try_y = [&] {
        if (found || y <= 64) return;
        const int d = first_divisor(y);
        if (d == 0 || d == y || x >= y) return;
        const int v[] = {1, 1, d, y / d, z, x};
        std::copy(v, v + 6, info);
        ratio = (double)(y / d) * z * elem_size / half;
        found = true;
    };
    auto try_z = [&](bool need_x_below) {
        if (found || z <= 64) return;
        const int d = first_divisor(z);
        if (d == 0) return;
        if (need_x_below ? (d == z || x >= z) : x != 1) return;
        const int v[] = {1, y, d, z / d, 1, x};
        std::copy(v, v + 6, info);
        ratio = (double)y * (z / d) * elem_size / half;
        found = true;
    };
    auto try_y_x1 = [&] {
        if (found || y <= 64 || x != 1) return;
        const int d = first_divisor(y);
        if (d == 0) return;
        const int v[] = {1, 1, d, y / d, z, x};
        std::copy(v, v + 6, info);
        ratio = (double)(y / d) * z * elem_size / half;
        found = true;
    };
    // The first try also needs a divisor other than the size itself.
    if (z < y) {
        try_y();
        if (!found && z > 64 && x == 1) try_z(false);
    } else {
        try_z(true);
        try_y_x1();
    }
    if (!found) {
        // Within lanes: x planes over lanes, every lane one y * z matrix.
        ratio = (double)y * z * elem_size / half;
        if (x > 64) {
            const int d = first_divisor(x);
            if (d == 0) {
                ratio = 0;
            } else {
                const int v[] = {3, 1, d, y, z, x / d};
                std::copy(v, v + 6, info);
            }
        } else {
            const int v[] = {3, 1, x, y, z, 1};
            std::copy(v, v + 6, info);
        }
    }
    if (ratio > 1 || ratio == 0)
        for (int k = 0; k < QK_TRANSPOSE_INFO_LEN; k++) info[k] = 0;
}

void nodechip_permute_xyz2xzy_(global_addr_t src, global_addr_t dst, int x, int y, int z,
                               data_type_t dtype) {
    // No planes, rows or columns: nothing to move.
    if (x <= 0 || y <= 0 || z <= 0) return;
    // A plane's element count is the DMA's plane stride.
    const int plane = qk::cv::checked_int((int64_t)y * z, QK_SRC_PATH, __LINE__, __func__,
                                          "y * z <= 2147483647");
    const int64_t esize = tpu_data_type_size(dtype);
    const int64_t L = tpu_local_mem_size_per_npu();
    // Planes per chunk: lowered by 3 while a 64 x 64 tile of each would not
    // fit (to 1 once below 4), the step found by halving.
    const int64_t last_step = ((int64_t)x - 1) / 3;
    const int64_t k = qk::gl::smallest_fitting(
        0, last_step, [&](int64_t j) { return 64 * (L / 8) / (x - 3 * j) >= 64 * 64; });
    const int X = k <= last_step ? (int)(x - 3 * k) : 1;
    const int64_t cap = 64 * (L / 8) / X;
    check_step_operands(src, dst, (int64_t)x * plane, esize);
    // Tile of i blocks of 64 rows and j blocks of 64 columns, grown
    // alternately (columns first) until the next growth would reach cap.
    const int64_t max_i = ceil_div(y, 64), max_j = ceil_div(z, 64);
    int64_t i = 1, j = 1;
    for (;;) {
        bool grew = false;
        if (j < max_j) {
            if (64 * 64 * i * (j + 1) >= cap) break;
            j++;
            grew = true;
        }
        if (i < max_i) {
            if (64 * 64 * (i + 1) * j >= cap) break;
            i++;
            grew = true;
        }
        if (!grew) break;
    }
    const int ty = (int)(64 * i), tz = (int)(64 * j);
    const local_addr_t out = (local_addr_t)(L / 2);
    for (int p0 = 0; p0 < x; p0 += X) {
        const int xn = std::min(X, x - p0);
        for (int y0 = 0; y0 < y; y0 += ty) {
            const int yn = std::min(ty, y - y0);
            for (int z0 = 0; z0 < z; z0 += tz) {
                const int zn = std::min(tz, z - z0);
                // y across lanes, z along the row.
                const int ain = (int)align_up(zn, 64);
                const int in_n = (int)ceil_div(yn, 64) * ain;
                const dim4 in_shape = {xn, yn, 1, zn};
                const dim4 in_local = {in_n, ain, ain, 1};
                const dim4 in_global = {plane, z, z, 1};
                tpu_gdma_cpy_S2L(0, src + (uint64_t)(((int64_t)p0 * y + y0) * z + z0) * esize,
                                 &in_shape, &in_local, &in_global, dtype);
                // z across lanes, y along the row.
                const int aout = (int)align_up(yn, 64);
                const int out_n = (int)ceil_div(zn, 64) * aout;
                const dim4 out_shape = {1, zn, 1, yn};
                const dim4 out_local = {out_n, aout, aout, 1};
                for (int p = 0; p < xn; p++) {
                    tpu_gdma_cpy_cw_trans_L2L(out + (local_addr_t)(p * out_n * esize),
                                              (local_addr_t)(p * in_n * esize), &out_shape,
                                              &out_local, &in_local, dtype);
                }
                const dim4 st_shape = {xn, zn, 1, yn};
                const dim4 st_global = {plane, y, y, 1};
                tpu_gdma_cpy_L2S(dst + (uint64_t)(((int64_t)p0 * z + z0) * y + y0) * esize, out,
                                 &st_shape, &st_global, &out_local, dtype);
            }
        }
    }
}

void nodechip_permute_tpu_nw_(global_addr_t src, global_addr_t dst, int p1, int p2, int p3,
                              int p4, int p5, data_type_t dtype) {
    const int64_t esize = tpu_data_type_size(dtype);
    const int64_t item_lane = (int64_t)p4 * p1 * p3;  // elements per lane of one item
    const int64_t per_pass = std::max<int64_t>(1, half_lane() / (item_lane * esize));
    const int64_t item = item_lane * p2;  // elements of one item
    const local_addr_t out = (local_addr_t)half_lane();
    check_step_operands(src, dst, qk::gl::mul_sat(item, p5), esize);
    const dim4 in_shape = {p1, p2, p3, p4};
    const dim4 in_local = {p3 * p4, (int)item_lane, p4, 1};
    const dim4 in_global = {p2 * p3 * p4, p3 * p4, p4, 1};
    // The item with p1 and p4 exchanged: (p4, p2, p3, p1).
    const dim4 out_shape = {p4, p2, p3, p1};
    const dim4 out_local = {p3 * p1, (int)item_lane, p1, 1};
    const dim4 read_stride = {1, (int)item_lane, p4, p3 * p4};
    const dim4 out_global = {p2 * p3 * p1, p3 * p1, p1, 1};
    for (int64_t k0 = 0; k0 < p5; k0 += per_pass) {
        const int64_t kn = std::min<int64_t>(per_pass, p5 - k0);
        for (int64_t k = 0; k < kn; k++)
            tpu_gdma_cpy_S2L((local_addr_t)(k * item_lane * esize),
                             src + (uint64_t)((k0 + k) * item * esize), &in_shape, &in_local,
                             &in_global, dtype);
        for (int64_t k = 0; k < kn; k++)
            tpu_bdc_cpy(out + (local_addr_t)(k * item_lane * esize),
                        (local_addr_t)(k * item_lane * esize), &out_shape, &out_local,
                        &read_stride, dtype);
        for (int64_t k = 0; k < kn; k++)
            tpu_gdma_cpy_L2S(dst + (uint64_t)((k0 + k) * item * esize),
                             out + (local_addr_t)(k * item_lane * esize), &out_shape, &out_global,
                             &out_local, dtype);
    }
}

void nodechip_permute_tpu_hw_(global_addr_t src, global_addr_t dst, int p1, int p2, int p3,
                              int p4, int p5, data_type_t dtype) {
    const int64_t esize = tpu_data_type_size(dtype);
    const int64_t group_lane = (int64_t)p3 * p4 * p1;  // elements per lane of one group
    const int64_t per_pass = std::max<int64_t>(1, half_lane() / (group_lane * esize));
    const int64_t groups = (int64_t)p5 * p1;
    const int64_t mat = (int64_t)p3 * p4;
    const local_addr_t out = (local_addr_t)half_lane();
    check_step_operands(src, dst, qk::gl::mul_sat(qk::gl::mul_sat(groups, p2), mat), esize);
    for (int64_t g0 = 0; g0 < groups; g0 += per_pass) {
        const int gn = (int)std::min<int64_t>(per_pass, groups - g0);
        const uint64_t at = (uint64_t)(g0 * p2 * mat * esize);
        const dim4 shape = {gn, p2, p3, p4};
        const dim4 local = {(int)mat, (int)mat, p4, 1};
        const dim4 global = {(int)(p2 * mat), (int)mat, p4, 1};
        tpu_gdma_cpy_S2L(0, src + at, &shape, &local, &global, dtype);
        // Every p3 x p4 matrix written as p4 x p3: row stride 1, element
        // stride p3.
        const dim4 swapped = {(int)mat, (int)mat, 1, p3};
        tpu_bdc_cpy(out, 0, &shape, &swapped, &local, dtype);
        const dim4 out_shape = {gn, p2, p4, p3};
        const dim4 out_local = {(int)mat, (int)mat, p3, 1};
        const dim4 out_global = {(int)(p2 * mat), (int)mat, p3, 1};
        tpu_gdma_cpy_L2S(dst + at, out, &out_shape, &out_global, &out_local, dtype);
    }
}

void nodechip_permute_gdma_(global_addr_t src, global_addr_t dst, const int *shape,
                            const int *order, int dims, data_type_t dtype) {
    refuse_unless(dims >= 4, QK_SRC_PATH, __LINE__, __func__,
                  "dims >= 4 && \"this require dims >= 4\"");
    refuse_unless(order[3] == 3, QK_SRC_PATH, __LINE__, __func__,
                  "order[3] == 3 && \"this require wstride == 1\"");
    int64_t s3 = 1;
    for (int k = 3; k < dims; k++) s3 *= shape[k];
    const int64_t s[4] = {shape[0], shape[1], shape[2], s3};
    int64_t ds[4] = {0, 0, 0, 1};
    ds[order[0]] = s[order[1]] * s[order[2]] * s3;
    ds[order[1]] = s[order[2]] * s3;
    ds[order[2]] = s3;
    const dim4 sh = {(int)s[0], (int)s[1], (int)s[2], (int)s[3]};
    const dim4 dst_stride = {(int)ds[0], (int)ds[1], (int)ds[2], (int)ds[3]};
    const dim4 src_stride = {(int)(s[1] * s[2] * s3), (int)(s[2] * s3), (int)s3, 1};
    tpu_gdma_cpy_S2S(dst, src, &sh, &dst_stride, &src_stride, dtype);
}

void nodechip_transpose_(global_addr_t src, global_addr_t dst, const int *shape,
                         const int *order, int dims, global_addr_t buffer, uint64_t *size_out,
                         data_type_t dtype) {
    refuse_unless(dims <= kMaxDims, QK_SRC_PATH, __LINE__, __func__, "dims <= 8");
    refuse_unless(dims >= 1, QK_SRC_PATH, __LINE__, __func__, "dims >= 1");
    bool seen[kMaxDims] = {};
    bool perm = true;
    for (int k = 0; k < dims; k++) {
        if (order[k] < 0 || order[k] >= dims || seen[order[k]]) {
            perm = false;
            break;
        }
        seen[order[k]] = true;
    }
    refuse_unless(perm, QK_SRC_PATH, __LINE__, __func__,
                  "order is a permutation of 0 .. dims - 1");
    const int esize = tpu_data_type_size(dtype);
    const int64_t total = qk::gl::extent_product(shape, 0, dims);

    // Axis bookkeeping: the current arrangement and the steps it takes.
    int axes[kMaxDims];
    for (int k = 0; k < dims; k++) axes[k] = k;
    std::vector<step> steps;
    int64_t x = 1;
    for (int i = 0; i < dims; i++) {
        if (axes[i] != order[i]) {
            int n = i + 1;
            while (axes[n] != order[i]) n++;
            int64_t y = 1, z = 1;
            // Products of up to eight record extents: held at INT64_MAX
            // instead of overflowing.
            for (int k = i; k < n; k++) y = qk::gl::mul_sat(y, shape[axes[k]]);
            for (int k = n; k < dims; k++) z = qk::gl::mul_sat(z, shape[axes[k]]);
            if (y != 1 && z != 1) steps.push_back(step{(int)x, (int)y, (int)z, {}});
            int moved[kMaxDims];
            int m = 0;
            for (int k = n; k < dims; k++) moved[m++] = axes[k];
            for (int k = i; k < n; k++) moved[m++] = axes[k];
            for (int k = 0; k < m; k++) axes[i + k] = moved[k];
        }
        x = qk::gl::mul_sat(x, shape[order[i]]);
    }
    if (size_out) {
        *size_out = steps.size() < 2 ? 0 : (uint64_t)total * (uint64_t)esize;
        return;
    }
    for (step &s : steps) get_transpose_info_(s.info, s.x, s.y, s.z, esize);

    bool one_copy = dims > 3 && order[3] == 3;
    for (int k = 4; k < dims && one_copy; k++) one_copy = order[k] == k;
    if (one_copy && !steps.empty()) {
        nodechip_permute_gdma_(src, dst, shape, order, dims, dtype);
        return;
    }
    if (steps.empty()) {
        tpu_gdma_system_cpy(dst, src, (uint32_t)total, dtype);
        return;
    }
    // Odd count: the first step writes the destination; even: the buffer.
    global_addr_t from = src;
    global_addr_t to = steps.size() % 2 ? dst : buffer;
    for (const step &s : steps) {
        run_step(s, from, to, dtype);
        from = to;
        to = to == dst ? buffer : dst;
    }
}

void cv_transpose(const void *param) {
    using T = cv_transpose_param_t;
    tpu_initialize();
    const int shape[4] = {1, CV_FIELD(param, T, c), CV_FIELD(param, T, h), CV_FIELD(param, T, w)};
    const int order[4] = {0, 1, 3, 2};
    const data_type_t dtype = CV_FIELD(param, T, dtype) == 1 ? DT_UINT8 : DT_FP32;
    nodechip_transpose_(CV_FIELD(param, T, src_addr), CV_FIELD(param, T, dst_addr), shape, order,
                        4, 0, nullptr, dtype);
    tpu_poll();
}
