// Integer binary op with shift over tensors in global memory: the pair is
// folded to four axes by broadcast pattern, small factors of a large c or w
// move into n or h until one row of the output fits, the slices over n and h
// run through the shared broadcast pipeline with buffers packed back to back
// across the whole lane; and the handler body of id 62.
#include "nodechip_binary_shift.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "bcbinary_pipeline.h"
#include "global_layer_util.h"
#include "nodechip_shift.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_binary_shift";
// Line printed by a failed split of this layer.
constexpr int kSplitLine = __LINE__;

struct shift_types {
    data_type_t A, B, R;
    bool B_is_const;
};

// Per-lane bytes of one slice in the aligned layout.
int64_t slice_size(const dim4 &s, data_type_t dtype) {
    dim4 st;
    tpu_aligned_stride(&st, 0, &s, dtype);
    // Held at INT64_MAX past the int64 range: n and the stride come from
    // the record.
    int64_t r;
    if (__builtin_mul_overflow((int64_t)s.n, (int64_t)st.n, &r) ||
        __builtin_mul_overflow(r, (int64_t)tpu_data_type_size(dtype), &r))
        return INT64_MAX;
    return r;
}

// x + y, held at INT64_MAX past the int64 range.
int64_t sum_sat(int64_t x, int64_t y) {
    int64_t r;
    return __builtin_add_overflow(x, y, &r) ? INT64_MAX : r;
}

// 2 x A + 2 x R + the 32-bit work slice + 2 x B (a tensor B only).
int64_t calc_tensor_size(const dim4 &A, const dim4 &B, const dim4 &R, const shift_types &t) {
    const int64_t a = slice_size(A, t.A), r = slice_size(R, t.R);
    int64_t size = sum_sat(sum_sat(sum_sat(a, a), sum_sat(r, r)), slice_size(R, DT_INT32));
    if (!t.B_is_const) {
        const int64_t b = slice_size(B, t.B);
        size = sum_sat(size, sum_sat(b, b));
    }
    return size;
}

dim4 slice_of(const dim4 &x, int n, int h) {
    return {x.n == 1 ? 1 : n, x.c, x.h == 1 ? 1 : h, x.w};
}

bool is_single_nh_tensor_size_valid(const dim4 &A, const dim4 &B, const dim4 &R,
                                    const shift_types &t, int64_t budget) {
    return calc_tensor_size(slice_of(A, 1, 1), slice_of(B, 1, 1), slice_of(R, 1, 1), t) < budget;
}

// Moves small factors of c into n and of w into h (where the operands allow
// it) until one row fits; false when no further factor is found.
bool tensor_reshape(dim4 *A, dim4 *B, dim4 *R, const shift_types &t, int64_t budget) {
    const bool c_ok = t.B_is_const || (A->n == B->n && B->n == R->n && A->c == B->c &&
                                       B->c == R->c);
    const bool w_ok = t.B_is_const || (A->h == B->h && B->h == R->h && A->w == B->w &&
                                       B->w == R->w);
    const int jmax = (int)sqrt((double)R->c), imax = (int)sqrt((double)R->w);
    int j = 2, i = 2;
    // A factor moves only while the grown extents stay ints.
    auto grows = [&](int dim4::*f, int k) {
        return (int64_t)(A->*f) * k <= INT32_MAX && (int64_t)(B->*f) * k <= INT32_MAX &&
               (int64_t)(R->*f) * k <= INT32_MAX;
    };
    for (;;) {
        if (is_single_nh_tensor_size_valid(*A, *B, *R, t, budget)) return true;
        bool found = false;
        if (R->c > 64 && c_ok) {
            while (j <= jmax && R->c % j != 0) j++;
            if (j <= jmax && grows(&dim4::n, j)) {
                for (dim4 *x : {A, B, R}) {
                    x->c /= j;
                    x->n *= j;
                }
                found = true;
            }
        }
        if (w_ok && i <= imax) {
            while (i <= imax && R->w % i != 0) i++;
            if (i <= imax && grows(&dim4::h, i)) {
                for (dim4 *x : {A, B, R}) {
                    x->w /= i;
                    x->h *= i;
                }
                found = true;
            }
        }
        if (!found) return false;
    }
}

struct shift_plan {
    dim4 A, B, R;
    shift_types t;
};

int64_t plan_slice_size(const qk::gl::bcbinary_plan &p, int n, int h) {
    const shift_plan *s = (const shift_plan *)p.size_param;
    return calc_tensor_size(slice_of(s->A, n, h), slice_of(s->B, n, h), slice_of(s->R, n, h),
                            s->t);
}

// The slice extents of the whole lane; reshapes first when the whole tensors
// do not fit.
bool tensor_split_nh(shift_plan *s, qk::gl::bcbinary_plan *p, bool assert_on_fail, int *nS,
                     int *hS) {
    const int64_t budget = tpu_local_mem_size_per_npu();
    if (calc_tensor_size(s->A, s->B, s->R, s->t) > budget)
        tensor_reshape(&s->A, &s->B, &s->R, s->t, budget);
    p->A4 = s->A;
    p->B4 = s->B;
    p->O = s->R;
    p->budget = budget;
    return qk::gl::bcbinary_split(*p, assert_on_fail, nS, hS);
}

// Buffers packed back to back: A ping and pong, R ping and pong, work, B
// ping and pong.
void calc_local_addr(local_addr_t *work, qk::gl::bcbinary_plan *p, const shift_plan &s, int nS,
                     int hS) {
    const int64_t a = slice_size(slice_of(s.A, nS, hS), s.t.A);
    const int64_t r = slice_size(slice_of(s.R, nS, hS), s.t.R);
    const int64_t w = slice_size(slice_of(s.R, nS, hS), DT_INT32);
    const int64_t b = s.t.B_is_const ? 0 : slice_size(slice_of(s.B, nS, hS), s.t.B);
    p->A_buf[0] = 0;
    p->A_buf[1] = (local_addr_t)a;
    p->R_buf[0] = (local_addr_t)(2 * a);
    p->R_buf[1] = (local_addr_t)(2 * a + r);
    *work = (local_addr_t)(2 * a + 2 * r);
    p->B_buf[0] = (local_addr_t)(2 * a + 2 * r + w);
    p->B_buf[1] = (local_addr_t)(2 * a + 2 * r + w + b);
}

enum pattern { SAME, A_ONE, B_ONE };

pattern pattern_of(int a, int b) { return a == b ? SAME : a == 1 ? A_ONE : B_ONE; }

// One flavour of the fold: output axis 0 takes input axis 0 alone (first
// flavour) or absorbs like the others (second). Returns the output count.
int fold(const int *A, const int *B, int dims, bool first_alone, int *A_out, int *B_out) {
    int budget = dims - 4, o = 0, i = 0;
    if (first_alone) {
        A_out[0] = A[0];
        B_out[0] = B[0];
        o = i = 1;
    }
    while (i < dims && o < 8) {
        int64_t a = A[i], b = B[i];
        const pattern pat = pattern_of(A[i], B[i]);
        i++;
        while (budget > 0 && i < dims && pattern_of(A[i], B[i]) == pat) {
            const int64_t na = a * A[i], nb = b * B[i];
            if ((o == 1 || o == 3) && (na > 65535 || nb > 65535)) break;
            a = na;
            b = nb;
            budget--;
            i++;
        }
        A_out[o] = (int)a;
        B_out[o] = (int)b;
        o++;
    }
    return i < dims ? dims : o;
}

// Folds a pair of more than four axes to four; false (with the switch off)
// when it cannot.
bool process_shape(int *R_shape, int *A_out, int *B_out, const int *A_shape, const int *B_shape,
                   int dims, int second) {
    qk::gl::check_always(dims <= 8, kPath, "process_shape", __LINE__, "shape_dim <= 8");
    for (int i = 0; i < dims; i++) {
        if (A_shape[i] == B_shape[i]) continue;
        if (A_shape[i] == 1 || B_shape[i] == 1) continue;
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "process_shape",
                              "A_shape[i] == 1 || B_shape[i] == 1");
        return false;
    }
    int merge_dim = second ? 0 : fold(A_shape, B_shape, dims, true, A_out, B_out);
    if (merge_dim != 4 || second) merge_dim = fold(A_shape, B_shape, dims, false, A_out, B_out);
    if (merge_dim != 4) {
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "process_shape", "merge_dim == 4");
        return false;
    }
    for (int i = 0; i < 4; i++) R_shape[i] = A_out[i] > B_out[i] ? A_out[i] : B_out[i];
    return true;
}

// The given extents followed by 1 up to four axes.
void short_shapes(shift_plan *s, const int *A_shape, const int *B_shape, int dims) {
    int a[4] = {1, 1, 1, 1}, b[4] = {1, 1, 1, 1};
    for (int i = 0; i < dims && i < 4; i++) {
        a[i] = A_shape[i];
        b[i] = B_shape[i];
    }
    s->A = {a[0], a[1], a[2], a[3]};
    s->B = {b[0], b[1], b[2], b[3]};
    s->R = {a[0] > b[0] ? a[0] : b[0], a[1] > b[1] ? a[1] : b[1], a[2] > b[2] ? a[2] : b[2],
            a[3] > b[3] ? a[3] : b[3]};
}

bool long_shapes(shift_plan *s, const int *A_shape, const int *B_shape, int dims, int second) {
    int a[8], b[8], r[4];
    if (!process_shape(r, a, b, A_shape, B_shape, dims, second)) return false;
    s->A = {a[0], a[1], a[2], a[3]};
    s->B = {b[0], b[1], b[2], b[3]};
    s->R = {r[0], r[1], r[2], r[3]};
    return true;
}

bool compatible(const dim4 &x, const dim4 &y) {
    auto ok = [](int p, int q) { return p == q || p == 1 || q == 1; };
    return ok(x.n, y.n) && ok(x.c, y.c) && ok(x.h, y.h) && ok(x.w, y.w);
}

struct shift_param {
    local_addr_t work;
    int binary_type, rshift, B_is_const, B_const_val, inversed;
    data_type_t A_dtype, B_dtype, R_dtype;
    round_mode_t round_mode;
    bool saturate;
};

void shift_compute(local_addr_t A, local_addr_t B, local_addr_t R, const dim4 *A_shape,
                   const dim4 *B_shape, void *param) {
    const shift_param *s = (const shift_param *)param;
    nodechip_binary_shift_local(A, B, R, s->work, A_shape, B_shape, s->binary_type, s->rshift,
                                s->B_is_const, s->B_const_val, 0, 0, s->inversed, s->A_dtype,
                                s->B_dtype, s->R_dtype, s->round_mode, s->saturate);
}

}  // namespace

void nodechip_binary_shift(global_addr_t A_global_addr, global_addr_t B_global_addr,
                           global_addr_t R_global_addr, const int *A_shape, const int *B_shape,
                           int dims, int binary_type, int rshift, int B_is_const,
                           int B_const_val, int, int, int inversed, data_type_t A_dtype,
                           data_type_t B_dtype, data_type_t R_dtype, round_mode_t round_mode,
                           uint8_t saturate) {
    // A constant B takes A's shape.
    if (B_is_const) B_shape = A_shape;
    shift_plan s{};
    s.t = {A_dtype, B_dtype, R_dtype, B_is_const != 0};
    shift_param sp{0,       binary_type, rshift,  B_is_const, B_const_val, inversed,
                   A_dtype, B_dtype,     R_dtype, round_mode, saturate != 0};
    qk::gl::bcbinary_plan p{};
    p.A = A_global_addr;
    p.B = B_global_addr;
    p.R = R_global_addr;
    p.A_dtype = A_dtype;
    p.B_dtype = B_dtype;
    p.R_dtype = R_dtype;
    p.work_size = tpu_data_type_size(R_dtype);
    p.slice_size = plan_slice_size;
    p.size_param = &s;
    p.B_loaded = !B_is_const;
    p.compute = shift_compute;
    p.param = &sp;
    p.path = kPath;
    p.split_line = kSplitLine;

    int nS = 0, hS = 0;
    if (dims <= 4) {
        short_shapes(&s, A_shape, B_shape, dims);
        if (!compatible(s.A, s.B)) {
            // The local kernel refuses the pair under the switch.
            if (!get_atomic_cmodel_assert_enable()) return;
        }
        if (s.R.n <= 0 || s.R.c <= 0 || s.R.h <= 0 || s.R.w <= 0) return;
        if (!tensor_split_nh(&s, &p, false, &nS, &hS)) {
            short_shapes(&s, A_shape, B_shape, dims);
            if (!tensor_split_nh(&s, &p, true, &nS, &hS)) return;
        }
    } else {
        if (!long_shapes(&s, A_shape, B_shape, dims, 0)) return;
        if (s.R.n <= 0 || s.R.c <= 0 || s.R.h <= 0 || s.R.w <= 0) return;
        if (!tensor_split_nh(&s, &p, false, &nS, &hS)) {
            if (!long_shapes(&s, A_shape, B_shape, dims, 1)) return;
            if (!tensor_split_nh(&s, &p, true, &nS, &hS)) return;
        }
    }
    calc_local_addr(&sp.work, &p, s, nS, hS);
    qk::gl::bcbinary_pipeline(p, nS, hS);
}

namespace qk {

void api_binary_shift_request(const void *record) {
    qk_api_binary_shift_t api;
    memcpy(&api, record, sizeof(api));
    int A_shape[8], B_shape[8];
    memcpy(A_shape, api.A_shape, sizeof(A_shape));
    memcpy(B_shape, api.B_shape, sizeof(B_shape));
    const data_type_t A_dtype = tpu_type_convert((qk_data_type_t)api.A_dtype);
    const data_type_t B_dtype = tpu_type_convert((qk_data_type_t)api.B_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    nodechip_binary_shift(api.A_global_addr, api.B_global_addr, api.R_global_addr, A_shape,
                          B_shape, api.dims, api.binary_type, api.rshift, api.B_is_const,
                          api.B_const_val, api.unused[0], api.unused[1], api.inversed, A_dtype,
                          B_dtype, R_dtype, RM_HALF_UP, 1);
}

}  // namespace qk
