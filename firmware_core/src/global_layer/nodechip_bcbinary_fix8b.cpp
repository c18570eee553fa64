// Integer broadcast binary over two tensors in global memory: the shapes are
// aligned at their last axis, runs of axes with equal broadcast flags are
// folded, and the slices run through the shared broadcast pipeline with a
// work area for the scaled operands in front of the ping-pong buffers.
#include <string.h>

#include "bcbinary_pipeline.h"
#include "global_layer_util.h"
#include "nodechip_bcbinary.h"
#include "nodechip_binary.h"
#include "nodechip_tile.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_bcbinary_fix8b";
// Line printed by a failed split of this layer.
constexpr int kSplitLine = __LINE__;

struct fix8b_param {
    int A_rshift, B_rshift, A_scale, B_scale, binary_type;
    data_type_t A_dtype, B_dtype, R_dtype;
    int if_relu, limit;
};

void fix8b_compute(local_addr_t A, local_addr_t B, local_addr_t R, const dim4 *A_shape,
                   const dim4 *B_shape, void *param) {
    const fix8b_param *f = (const fix8b_param *)param;
    nodechip_bcbinary_fix8b_local(A, B, R, 0, A_shape, B_shape, f->A_rshift, f->B_rshift,
                                  f->A_scale, f->B_scale, f->binary_type, f->A_dtype, f->B_dtype,
                                  f->R_dtype, 0, 0, f->if_relu, f->limit);
}

// The element type the slices are sized with: the widest of A, B and R, and
// 16 bits when a scaled 8-bit operand needs them.
data_type_t work_type(const fix8b_param &f) {
    data_type_t K = tpu_data_type_size(f.A_dtype) > tpu_data_type_size(f.B_dtype) ? f.A_dtype
                                                                                  : f.B_dtype;
    if (tpu_data_type_size(f.R_dtype) > tpu_data_type_size(K)) K = f.R_dtype;
    if ((f.A_scale != 1 || f.A_rshift != 0) && tpu_data_type_size(K) == 1) K = DT_INT16;
    if ((f.B_scale != 1 || f.B_rshift != 0) && tpu_data_type_size(K) == 1) K = DT_INT16;
    return K;
}

dim4 max_shape(const dim4 &A4, const dim4 &B4) {
    return {A4.n > B4.n ? A4.n : B4.n, A4.c > B4.c ? A4.c : B4.c, A4.h > B4.h ? A4.h : B4.h,
            A4.w > B4.w ? A4.w : B4.w};
}

// Element count of a four-axis shape, saturating: four record extents can
// multiply past the int64 range.
int64_t count4(const dim4 &s) {
    const int e[4] = {s.n, s.c, s.h, s.w};
    return qk::gl::extent_product(e, 0, 4);
}

// The pipeline plan of one four-axis pair.
qk::gl::bcbinary_plan make_plan(global_addr_t A, global_addr_t B, global_addr_t R,
                                const dim4 &A4, const dim4 &B4, fix8b_param *f) {
    const uint32_t bank = (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    qk::gl::bcbinary_plan p{};
    p.A = A;
    p.B = B;
    p.R = R;
    p.A4 = A4;
    p.B4 = B4;
    p.O = max_shape(A4, B4);
    p.A_dtype = f->A_dtype;
    p.B_dtype = f->B_dtype;
    p.R_dtype = f->R_dtype;
    p.work_size = tpu_data_type_size(work_type(*f));
    p.budget = 2 * bank;
    p.B_loaded = true;
    p.A_buf[0] = 4 * bank;
    p.A_buf[1] = 10 * bank;
    p.B_buf[0] = 6 * bank;
    p.B_buf[1] = 12 * bank;
    p.R_buf[0] = 8 * bank;
    p.R_buf[1] = 14 * bank;
    p.compute = fix8b_compute;
    p.param = f;
    p.path = kPath;
    p.split_line = kSplitLine;
    return p;
}

// Runs the pipeline over one four-axis pair.
void run_4d(global_addr_t A, global_addr_t B, global_addr_t R, const dim4 &A4, const dim4 &B4,
            fix8b_param *f) {
    qk::gl::bcbinary_run(make_plan(A, B, R, A4, B4, f));
}

enum class tile_step { done, refused, not_taken };

// Five folded axes: the operand that is 1 on the highest broadcast axis is
// repeated along it into R's memory, so the pair folds to four axes. Taken
// only when the repeated pair folds to four axes, the whole output is one
// slice (the staged copy is loaded once, before any store) and the staged
// copy fits in R's bytes.
tile_step try_tile_step(global_addr_t A, global_addr_t B, global_addr_t R, const int *ma,
                        const int *mb, fix8b_param *f) {
    int fa[8] = {}, fb[8] = {};
    if (!get_broadcast(fa, fb, 5, ma, mb)) return tile_step::refused;
    int t = 4;
    bool x_is_A = false;
    for (; t >= 1; t--) {
        if (fa[t]) {
            x_is_A = true;
            break;
        }
        if (fb[t]) break;
    }
    if (t < 1) return tile_step::not_taken;
    int xs[8], ys[8];
    memcpy(xs, x_is_A ? ma : mb, sizeof(xs));
    memcpy(ys, x_is_A ? mb : ma, sizeof(ys));
    int src[5] = {xs[0]}, k = 1, pos = 0;
    for (int i = 1; i <= 4; i++) {
        if (xs[i] == 1 && i != t) continue;
        if (k < 5) src[k] = xs[i];
        if (i == t) pos = k;
        k++;
    }
    // A pair the repeat does not fold to four axes runs in the loop form.
    if (k != 4) return tile_step::not_taken;
    xs[t] = ys[t];
    int ga[8] = {}, gb[8] = {}, oa[8], ob[8];
    for (int i = 0; i < 8; i++) oa[i] = ob[i] = 1;
    const int *na = x_is_A ? xs : ma, *nb = x_is_A ? mb : xs;
    if (!get_broadcast(ga, gb, 5, na, nb)) return tile_step::refused;
    if (merge_dim(na, nb, 5, oa, ob, ga, gb) != 4) return tile_step::not_taken;
    const dim4 A4 = {oa[0], oa[1], oa[2], oa[3]}, B4 = {ob[0], ob[1], ob[2], ob[3]};
    const data_type_t x_dtype = x_is_A ? f->A_dtype : f->B_dtype;
    const qk::gl::bcbinary_plan p =
        make_plan(x_is_A ? R : A, x_is_A ? B : R, R, A4, B4, f);
    const int64_t staged =
        qk::gl::mul_sat(count4(x_is_A ? A4 : B4), tpu_data_type_size(x_dtype));
    if (staged > qk::gl::mul_sat(count4(p.O), tpu_data_type_size(f->R_dtype)))
        return tile_step::not_taken;
    int nS, hS;
    if (!qk::gl::bcbinary_split(p, false, &nS, &hS) || nS != p.O.n || hS != p.O.h)
        return tile_step::not_taken;
    int coeff[4] = {1, 1, 1, 1};
    coeff[pos] = ys[t];
    nodechip_tile(x_is_A ? A : B, 0, R, src, coeff, 4, 0, x_dtype);
    qk::gl::bcbinary_pipeline(p, nS, hS);
    return tile_step::done;
}

}  // namespace

bool get_broadcast(int *flags_A, int *flags_B, int dims, const int *A_shape, const int *B_shape) {
    // The flags hold 8 entries: a larger count is refused whatever the switch.
    qk::gl::check_always(dims <= 8, kPath, "get_broadcast", __LINE__, "tensor_dim <= 8");
    bool ok = true;
    for (int i = 0; i < dims; i++) {
        if (A_shape[i] == B_shape[i]) continue;
        const bool compatible = A_shape[i] == 1 || B_shape[i] == 1;
        if (!compatible) {
            if (get_atomic_cmodel_assert_enable())
                qk::fatal_request(kPath, __LINE__, "get_broadcast",
                                  "(b0_shape[i] == 1) || (b1_shape[i] == 1)");
            ok = false;
            continue;
        }
        flags_A[i] = A_shape[i] == 1;
        flags_B[i] = B_shape[i] == 1;
    }
    return ok;
}

int merge_dim(const int *A_shape, const int *B_shape, int dims, int *out_A, int *out_B,
              const int *flags_A, const int *flags_B) {
    if (dims <= 0) return 0;
    out_A[0] = A_shape[0];
    out_B[0] = B_shape[0];
    int budget = dims - 4;
    int j = 1;
    for (int i = 1; i < dims; i++, j++) {
        int64_t a = A_shape[i], b = B_shape[i];
        while (i < dims - 1 && budget > 0 && flags_A[i] == flags_A[i + 1] &&
               flags_B[i] == flags_B[i + 1]) {
            const int64_t na = a * A_shape[i + 1], nb = b * B_shape[i + 1];
            // The c axis holds at most 4095; no extent leaves 32 bits.
            if (j == 1 && (na > 4095 || nb > 4095)) break;
            if (na > qk::gl::kMaxExtent || nb > qk::gl::kMaxExtent) break;
            a = na;
            b = nb;
            i++;
            budget--;
        }
        out_A[j] = (int)a;
        out_B[j] = (int)b;
    }
    return j;
}

void nodechip_bcbinary_fix8b(global_addr_t A_global_addr, global_addr_t B_global_addr,
                             global_addr_t R_global_addr, const int *A_shape, const int *B_shape,
                             int A_dims, int B_dims, int A_rshift, int B_rshift, int A_scale,
                             int B_scale, int binary_type, data_type_t A_dtype,
                             data_type_t B_dtype, data_type_t R_dtype, int if_relu,
                             int relu_upper_limit) {
    if (A_dims < 0) A_dims = 0;
    if (B_dims < 0) B_dims = 0;
    const int D = A_dims > B_dims ? A_dims : B_dims;
    int fa[8] = {}, fb[8] = {};
    // The count is checked before the shapes are copied into 8 entries.
    int a[8], b[8];
    for (int i = 0; i < 8; i++) a[i] = b[i] = 1;
    if (D <= 8) {
        for (int i = 0; i < A_dims; i++) a[D - A_dims + i] = A_shape[i];
        for (int i = 0; i < B_dims; i++) b[D - B_dims + i] = B_shape[i];
    }
    if (!get_broadcast(fa, fb, D, a, b)) return;

    fix8b_param f{A_rshift, B_rshift, A_scale, B_scale, binary_type, A_dtype,
                  B_dtype,  R_dtype,  if_relu, relu_upper_limit};
    if (D <= 4) {
        run_4d(A_global_addr, B_global_addr, R_global_addr, {a[0], a[1], a[2], a[3]},
               {b[0], b[1], b[2], b[3]}, &f);
        return;
    }
    int ma[8], mb[8];
    for (int i = 0; i < 8; i++) ma[i] = mb[i] = 1;
    const int m = merge_dim(a, b, D, ma, mb, fa, fb);
    if (m > 5) {
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "nodechip_bcbinary_fix8b", "merged_dim <= 5");
        return;
    }
    if (m == 4) {
        run_4d(A_global_addr, B_global_addr, R_global_addr, {ma[0], ma[1], ma[2], ma[3]},
               {mb[0], mb[1], mb[2], mb[3]}, &f);
        return;
    }
    const tile_step ts = try_tile_step(A_global_addr, B_global_addr, R_global_addr, ma, mb, &f);
    if (ts != tile_step::not_taken) return;
    // Otherwise the four inner axes run per index of the first (which folding
    // never merges), a broadcast operand's index held at 0.
    const dim4 A4 = {ma[1], ma[2], ma[3], ma[4]}, B4 = {mb[1], mb[2], mb[3], mb[4]};
    const int O0 = ma[0] > mb[0] ? ma[0] : mb[0];
    using qk::gl::mul_sat;
    const uint64_t a_step = (uint64_t)mul_sat(count4(A4), tpu_data_type_size(A_dtype));
    const uint64_t b_step = (uint64_t)mul_sat(count4(B4), tpu_data_type_size(B_dtype));
    const uint64_t r_step =
        (uint64_t)mul_sat(count4(max_shape(A4, B4)), tpu_data_type_size(R_dtype));
    for (int i = 0; i < O0; i++)
        run_4d(A_global_addr + (ma[0] == 1 ? 0 : i * a_step),
               B_global_addr + (mb[0] == 1 ? 0 : i * b_step), R_global_addr + i * r_step, A4, B4,
               &f);
}

namespace qk {

void api_bcbinary_fix8b_request(const void *record) {
    qk_api_bcbinary_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    int A_shape[4], B_shape[4];
    memcpy(A_shape, api.A_shape, sizeof(A_shape));
    memcpy(B_shape, api.B_shape, sizeof(B_shape));
    const data_type_t A_dtype = tpu_type_convert((qk_data_type_t)api.A_dtype);
    const data_type_t B_dtype = tpu_type_convert((qk_data_type_t)api.B_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    nodechip_bcbinary_fix8b(api.A_global_addr, api.B_global_addr, api.R_global_addr, A_shape,
                            B_shape, 4, 4, api.rshift_A, api.rshift_B, api.scale_A, api.scale_B,
                            api.binary_type, A_dtype, B_dtype, R_dtype, 0, 0);
}

}  // namespace qk
