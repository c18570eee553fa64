// N-d transpose on global memory: the planner, the method choice of one step
// and the four step methods.
#include "nodechip_transpose.h"

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_transpose";

namespace {

using qk::gl::check_always;

constexpr int kLanes = 64;
// A quarter of a lane's local memory, in bytes: the local-memory methods keep
// two input and two output tiles, one per quarter.
constexpr int kQuarter = 65536;
constexpr local_addr_t kInTile[2] = {0, kQuarter};
constexpr local_addr_t kOutTile[2] = {2 * kQuarter, 3 * kQuarter};

// The lane check of C of the two tensor-engine methods.
constexpr const char *kOneLaneGroupExpr =
    "((C) == 0 ? 0 : ((C) - 1) / (tpu_npu_num()) + 1) == 1";

// Largest divisor of v in 32 .. 64, counting down from 64; 0 when none.
int largest_divisor(int v) {
    for (int d = 64; d >= 32; d--)
        if (v % d == 0) return d;
    return 0;
}

int elem_size_of(data_type_t dtype) {
    const int s = tpu_data_type_size(dtype);
    // A type without a byte size (the 4-bit ones with the switch off) has no
    // addressable element to move.
    QK_ASSERT_AT(s > 0, "nodechip_transpose", __LINE__, "tpu_data_type_size(dtype) > 0",
                 "dtype %d", (int)dtype);
    return s;
}

// The three-stage loop of the local-memory methods: iteration k stores tile
// k - 2, loads tile k and computes tile k - 1 inside one parallel section, in
// that order; tiles alternate between two input and two output buffers.
template <typename Load, typename Compute, typename Store>
void run_tiles(int64_t tiles, Load load, Compute compute, Store store) {
    for (int64_t k = 0; k < tiles + 2; k++) {
        tpu_parallel_start();
        if (k > 1) store(k - 2, kOutTile[k & 1]);
        if (k < tiles) load(k, kInTile[k & 1]);
        if (k > 0 && k - 1 < tiles) compute(k - 1, kInTile[(k - 1) & 1], kOutTile[(k - 1) & 1]);
        tpu_parallel_end();
    }
}

// Batches per tile of the tensor-engine methods: how many batches of
// N x H x W elements fit into a quarter of a lane.
int batches_per_tile(const char *func, int N, int H, int W, data_type_t dtype) {
    const int64_t batch_bytes = (int64_t)N * H * W * elem_size_of(dtype);
    // A batch larger than a quarter would make tiles of no batch at all.
    QK_ASSERT_AT(batch_bytes > 0 && batch_bytes <= kQuarter, func, __LINE__,
                 "N * H * W * elem_size <= 65536", "N=%d, H=%d, W=%d", N, H, W);
    return (int)(kQuarter / batch_bytes);
}

// The tiling of the two tensor-engine methods: outer batches of N x C x H x W
// elements, one channel per lane, as many batches per tile as a quarter of a
// lane holds. Each tile is loaded densely with local strides (H x W, H x W,
// W, 1); compute(t, in, out) and store(t, out, byte offset of the tile) get
// the tile's batch count t.
template <typename Compute, typename Store>
void run_batch_tiles(const char *func, global_addr_t src, int N, int C, int H, int W, int outer,
                     data_type_t dtype, Compute compute, Store store) {
    if (outer <= 0 || N <= 0 || C <= 0 || H <= 0 || W <= 0) return;
    // The lanes hold one channel each; more would overlap the batches.
    QK_ASSERT_AT(C <= kLanes, func, __LINE__, "C <= 64", "C=%d", C);
    const int b = batches_per_tile(func, N, H, W, dtype);
    const int64_t tiles = (outer + b - 1) / b;
    const uint64_t tile_bytes = (uint64_t)b * N * C * H * W * elem_size_of(dtype);
    auto count = [&](int64_t k) { return (int)(k + 1 < tiles ? b : outer - k * b); };
    const dim4 in_local = {H * W, H * W, W, 1};
    run_tiles(
        tiles,
        [&](int64_t k, local_addr_t in) {
            const dim4 shape = {N * count(k), C, H, W};
            tpu_gdma_cpy_S2L(in, src + k * tile_bytes, &shape, &in_local, nullptr, dtype);
        },
        [&](int64_t k, local_addr_t in, local_addr_t out) { compute(count(k), in, out); },
        [&](int64_t k, local_addr_t out) { store(count(k), out, k * tile_bytes); });
}

// Refuses orders that are not a permutation of 0 .. dims - 1: the planner
// looks every axis up by its position.
void check_permutation(const int *order, int dims) {
    bool seen[8] = {};
    for (int i = 0; i < dims; i++) {
        const int a = order[i];
        const bool ok = a >= 0 && a < dims && !seen[a];
        QK_ASSERT_AT(ok, "nodechip_transpose", __LINE__,
                     "order is a permutation of 0 .. dims - 1", "order[%d] = %d", i, a);
        seen[a] = true;
    }
}

}  // namespace

int qk::transpose_plan(const int *shape, const int *order, int dims, int elem_size,
                       transpose_step *steps) {
    int P[8];
    for (int i = 0; i < dims; i++) P[i] = i;
    int count = 0;
    int64_t outer = 1;
    for (int i = 0; i < dims; i++) {
        const int a = order[i];
        if (P[i] != a) {
            int k = i + 1;
            while (P[k] != a) k++;
            int64_t y = 1, z = 1;
            for (int j = i; j < k; j++) y *= shape[P[j]];
            for (int j = k; j < dims; j++) z *= shape[P[j]];
            // Rotate P[i .. dims - 1] left by k - i.
            int rotated[8];
            for (int j = i; j < dims; j++) rotated[j] = P[i + (j - i + (k - i)) % (dims - i)];
            for (int j = i; j < dims; j++) P[j] = rotated[j];
            if (y != 1 && z != 1) {
                transpose_step &s = steps[count++];
                s.x = (int)outer;
                s.y = (int)y;
                s.z = (int)z;
                get_transpose_info(s.info, s.x, s.y, s.z, elem_size);
            }
        }
        outer *= shape[a];
    }
    return count;
}

namespace {

void run_step(const qk::transpose_step &s, global_addr_t src, global_addr_t dst, data_type_t dtype) {
    const int *f = s.info;
    switch (f[0]) {
    case TRANSPOSE_METHOD_TPU_NW:
        nodechip_permute_tpu_nw(src, dst, f[1], f[2], f[3], f[4], f[5], dtype);
        break;
    case TRANSPOSE_METHOD_TPU_HW:
        nodechip_permute_tpu_hw(src, dst, f[1], f[2], f[3], f[4], f[5], dtype);
        break;
    default:
        nodechip_permute_xyz2xzy(src, dst, s.x, s.y, s.z, dtype);
        break;
    }
}

}  // namespace

void get_transpose_info(int *info, int x, int y, int z, int elem_size) {
    for (int i = 0; i < 6; i++) info[i] = 0;
    int64_t load = 0;
    auto set = [&](int method, int N, int C, int H, int W, int outer, int64_t bytes) {
        info[0] = method;
        info[1] = N;
        info[2] = C;
        info[3] = H;
        info[4] = W;
        info[5] = outer;
        load = bytes;
    };
    // 1a: y cut into d lanes of y / d rows.
    auto try_y = [&](bool x_ok) {
        if (y <= kLanes) return false;
        const int d = largest_divisor(y);
        if (d == 0 || !x_ok) return false;
        set(TRANSPOSE_METHOD_TPU_NW, 1, d, y / d, z, x, (int64_t)elem_size * (y / d) * z);
        return true;
    };
    // 1b: z cut into d lanes of z / d columns.
    auto try_z = [&](bool x_ok) {
        if (z <= kLanes) return false;
        const int d = largest_divisor(z);
        if (d == 0 || !x_ok) return false;
        set(TRANSPOSE_METHOD_TPU_NW, y, d, z / d, 1, x, (int64_t)elem_size * (z / d) * y);
        return true;
    };
    bool chosen;
    if (z < y)
        chosen = try_y(x < y) || try_z(x == 1);
    else
        chosen = try_z(x < z) || try_y(x == 1);
    if (!chosen) {
        if (x <= kLanes) {
            set(TRANSPOSE_METHOD_TPU_HW, 1, x, y, z, 1, (int64_t)elem_size * y * z);
        } else if (const int d = largest_divisor(x)) {
            set(TRANSPOSE_METHOD_TPU_HW, 1, d, y, z, x / d, (int64_t)elem_size * y * z);
        }
    }
    const float share = (float)load / (float)kQuarter;
    if (!(share > 0.0f && share <= 1.0f))
        for (int i = 0; i < 6; i++) info[i] = 0;
}

void nodechip_permute_gdma(global_addr_t src, global_addr_t dst, const int *shape,
                           const int *order, int dims, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dims >= 4, "nodechip_permute_gdma", __LINE__,
                     "dims >= 4 && \"this require dims >= 4\"");
    QK_REQ_ASSERT_AT(order[3] == 3, "nodechip_permute_gdma", __LINE__,
                     "order[3] == 3 && \"this require wstride == 1\"");
    // With the switch off the four extents and the moved axes still index
    // nothing outside the caller's arrays and the copy's shape.
    QK_ASSERT_AT(dims >= 0 && dims <= 8, "nodechip_permute_gdma", __LINE__, "dims <= 8",
                 "none.");
    int e[4];
    for (int i = 0; i < 3; i++) e[i] = i < dims ? shape[i] : 1;
    // Every stride is a product of the extents, so the whole count bounds them.
    qk::gl::checked_extent(qk::gl::extent_product(shape, 0, dims), QK_SRC_PATH,
                           "nodechip_permute_gdma", __LINE__, "total <= (2147483647)");
    e[3] = (int)(dims > 3 ? qk::gl::extent_product(shape, 3, dims) : 1);
    int o[3];
    bool seen[3] = {};
    for (int i = 0; i < 3; i++) {
        o[i] = i < dims ? order[i] : i;
        const bool ok = o[i] >= 0 && o[i] < 3 && !seen[o[i]];
        QK_ASSERT_AT(ok, "nodechip_permute_gdma", __LINE__,
                     "order[0 .. 2] is a permutation of 0, 1, 2", "order[%d] = %d", i, o[i]);
        seen[o[i]] = true;
    }
    int stride[4];
    stride[o[0]] = e[o[1]] * e[o[2]] * e[3];
    stride[o[1]] = e[o[2]] * e[3];
    stride[o[2]] = e[3];
    stride[3] = 1;
    const dim4 shape4 = {e[0], e[1], e[2], e[3]};
    const dim4 dst_stride = {stride[0], stride[1], stride[2], stride[3]};
    tpu_gdma_cpy_S2S(dst, src, &shape4, &dst_stride, nullptr, dtype);
}

void nodechip_permute_tpu_hw(global_addr_t src, global_addr_t dst, int N, int C, int H, int W,
                             int outer, data_type_t dtype) {
    QK_REQ_ASSERT_AT(C >= 1 && C <= tpu_npu_num(), "nodechip_permute_tpu_hw", __LINE__,
                     kOneLaneGroupExpr);
    const dim4 in_local = {H * W, H * W, W, 1};
    run_batch_tiles(
        "nodechip_permute_tpu_hw", src, N, C, H, W, outer, dtype,
        [&](int t, local_addr_t in, local_addr_t out) {
            const dim4 shape = {N * t, C, H, W};
            const dim4 out_local = {H * W, H * W, 1, H};
            tpu_bdc_cpy(out, in, &shape, &out_local, &in_local, dtype);
        },
        [&](int t, local_addr_t out, uint64_t offset) {
            const dim4 shape = {N * t, C, W, H};
            const dim4 local = {H * W, H * W, H, 1};
            const dim4 global = {C * H * W, H * W, H, 1};
            tpu_gdma_cpy_L2S(dst + offset, out, &shape, &global, &local, dtype);
        });
}

void nodechip_permute_tpu_nw(global_addr_t src, global_addr_t dst, int N, int C, int H, int W,
                             int outer, data_type_t dtype) {
    QK_REQ_ASSERT_AT(C >= 1 && C <= tpu_npu_num(), "nodechip_permute_tpu_nw", __LINE__,
                     kOneLaneGroupExpr);
    // Every tile exchanges N and W as one axis of 1 and one of the rest.
    QK_REQ_ASSERT_AT(N == 1 || W == 1, "nodechip_permute_tpu_nw", __LINE__, "N == 1 || W == 1");
    const dim4 in_local = {H * W, H * W, W, 1};
    const dim4 out_local = {N * H, N * H, N, 1};
    run_batch_tiles(
        "nodechip_permute_tpu_nw", src, N, C, H, W, outer, dtype,
        [&](int t, local_addr_t in, local_addr_t out) {
            const dim4 shape = {t, C, H, N * W};
            if (N == 1) {
                const dim4 to = {H * W, H, 1, H};
                tpu_bdc_cpy(out, in, &shape, &to, &in_local, dtype);
            } else {
                const dim4 from = {N * H, H, 1, H};
                tpu_bdc_cpy(out, in, &shape, &out_local, &from, dtype);
            }
        },
        [&](int t, local_addr_t out, uint64_t offset) {
            const dim4 shape = {W * t, C, H, N};
            const dim4 global = {C * H * N, H * N, N, 1};
            tpu_gdma_cpy_L2S(dst + offset, out, &shape, &global, &out_local, dtype);
        });
}

void nodechip_permute_xyz2xzy(global_addr_t src, global_addr_t dst, int x, int y, int z,
                              data_type_t dtype) {
    // An empty block moves nothing (and would leave the budget undefined).
    if (x <= 0 || y <= 0 || z <= 0) return;
    // Budget: B elements of a quarter of local memory over the 64 lanes.
    // xs drops by 3 while floor(64 x 16384 / xs) is below 4096, that is while
    // xs is above 256; in closed form, so a large x takes no long loop.
    int xs = x;
    if (xs > 256) xs -= 3 * ((xs - 256 + 2) / 3);
    const int B = 64 * 16384 / xs;
    // Tiles of 64-wide groups of y and z, grown in turn while they fit.
    const int yg = (y + 63) / 64, zg = (z + 63) / 64;
    int iz = 1, jy = 1;
    if (yg > 1 || zg > 1) {
        bool grew = true;
        while (grew) {
            grew = false;
            if (iz < zg) {
                if (!((int64_t)(iz + 1) * jy * 4096 < B)) break;
                iz++;
                grew = true;
            }
            if (jy < yg) {
                if (!((int64_t)(jy + 1) * iz * 4096 < B)) break;
                jy++;
                grew = true;
            }
        }
    }
    const int zs = 64 * iz, ys = 64 * jy;
    const int64_t es = elem_size_of(dtype);
    const int64_t xt = (x + xs - 1) / xs, yt = (y + ys - 1) / ys, zt = (z + zs - 1) / zs;
    struct tile_t {
        int x0, y0, z0, xc, yc, zc;
    };
    auto tile = [&](int64_t k) {
        tile_t t;
        t.z0 = (int)(k % zt) * zs;
        t.y0 = (int)(k / zt % yt) * ys;
        t.x0 = (int)(k / zt / yt) * xs;
        t.xc = x - t.x0 < xs ? x - t.x0 : xs;
        t.yc = y - t.y0 < ys ? y - t.y0 : ys;
        t.zc = z - t.z0 < zs ? z - t.z0 : zs;
        return t;
    };
    run_tiles(
        xt * yt * zt,
        [&](int64_t k, local_addr_t in) {
            const tile_t t = tile(k);
            const dim4 shape = {t.xc, t.yc, 1, t.zc};
            const dim4 global = {y * z, z, z, 1};
            const int64_t at = ((int64_t)t.x0 * y + t.y0) * z + t.z0;
            tpu_gdma_cpy_S2L(in, src + at * es, &shape, nullptr, &global, dtype);
        },
        [&](int64_t k, local_addr_t in, local_addr_t out) {
            const tile_t t = tile(k);
            const dim4 shape = {t.xc, t.zc, 1, t.yc};
            if (ys < zs)
                tpu_bdc_wc_trans(out, in, &shape, dtype);
            else
                tpu_bdc_cw_trans(out, in, &shape, dtype);
        },
        [&](int64_t k, local_addr_t out) {
            const tile_t t = tile(k);
            const dim4 shape = {t.xc, t.zc, 1, t.yc};
            const dim4 global = {y * z, y, y, 1};
            const int64_t at = ((int64_t)t.x0 * z + t.z0) * y + t.y0;
            tpu_gdma_cpy_L2S(dst + at * es, out, &shape, &global, nullptr, dtype);
        });
}

void nodechip_transpose(global_addr_t input, global_addr_t output, const int *shape,
                        const int *order, int dims, global_addr_t buffer, uint64_t *size,
                        data_type_t dtype) {
    check_always(dims <= 8, QK_SRC_PATH, "nodechip_transpose", __LINE__, "dims <= 8");
    QK_ASSERT_AT(dims >= 0, "nodechip_transpose", __LINE__, "dims >= 0", "dims = %d", dims);
    int ext[8];
    for (int i = 0; i < dims; i++) {
        ext[i] = shape[i];
        QK_ASSERT_AT(ext[i] >= 0, "nodechip_transpose", __LINE__, "shape[i] >= 0",
                     "shape[%d] = %d", i, ext[i]);
    }
    check_permutation(order, dims);
    const int64_t total = qk::gl::extent_product(ext, 0, dims);
    QK_ASSERT_AT(total <= qk::gl::kMaxExtent, "nodechip_transpose", __LINE__,
                 "total <= (2147483647)", "total = %lld", (long long)total);
    // An empty tensor moves nothing and needs no buffer; so does a query of
    // no dimensions.
    if (total == 0 || (dims == 0 && size)) {
        if (size) *size = 0;
        return;
    }
    const int es = elem_size_of(dtype);
    qk::transpose_step steps[8];
    const int count = qk::transpose_plan(ext, order, dims, es, steps);
    if (size) {
        *size = count < 2 ? 0 : (uint64_t)es * (uint64_t)total;
        return;
    }
    if (count == 0) {
        tpu_gdma_system_cpy(output, input, (uint32_t)total, dtype);
        return;
    }
    bool inner_kept = dims >= 4;
    for (int j = 3; j < dims && inner_kept; j++) inner_kept = order[j] == j;
    if (inner_kept) {
        nodechip_permute_gdma(input, output, ext, order, dims, dtype);
        return;
    }
    // The first step writes the output when the count is odd, so that the
    // last one always does.
    global_addr_t src = input;
    bool to_output = count % 2 != 0;
    for (int i = 0; i < count; i++) {
        const global_addr_t dst = to_output ? output : buffer;
        run_step(steps[i], src, dst, dtype);
        src = dst;
        to_output = !to_output;
    }
}
