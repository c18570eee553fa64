#ifndef LOCAL_BINARY_UTIL_H
#define LOCAL_BINARY_UTIL_H

// Shared steps of the binary local kernels: operand strides (compact or
// aligned), the output shape of a broadcast, the channel broadcast into the
// following lanes, zero strides on size-1 dimensions, constant conversion
// and the closing ReLU / upper-limit step. Internal to the local kernels:
// nothing here is exported.

#include <algorithm>

#include "common_def.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "nodechip_binary.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk_local {

inline int dim_of(const dim4 &d, int i) {
    switch (i) {
    case 0: return d.n;
    case 1: return d.c;
    case 2: return d.h;
    default: return d.w;
    }
}
inline int &dim_of(dim4 &d, int i) {
    switch (i) {
    case 0: return d.n;
    case 1: return d.c;
    case 2: return d.h;
    default: return d.w;
    }
}

// The integer operations' shift field for a right shift of rshift places:
// its negation's low byte, wrapped (so INT32_MIN takes no int overflow).
inline signed char right_shift_field(int rshift) { return (signed char)(0u - (unsigned)rshift); }

inline bool has_empty_extent(const dim4 &s) { return s.n <= 0 || s.c <= 0 || s.h <= 0 || s.w <= 0; }

inline dim4 max_shape(const dim4 &a, const dim4 &b) {
    return {std::max(a.n, b.n), std::max(a.c, b.c), std::max(a.h, b.h), std::max(a.w, b.w)};
}

// Request-style check under the assertion switch, with the printed path,
// function, line and text given.
using ::qk::check_request;

// One operand of a broadcast operation. The stride is handed to the
// operation (rather than null, the aligned default) when the operand is
// compact or a broadcast changed it.
struct bc_operand {
    local_addr_t addr;
    dim4 shape;
    dim4 stride;
    data_type_t dtype;
    bool compact;
    bool pass_stride;

    bc_operand(local_addr_t a, const dim4 &s, data_type_t t, bool is_compact)
        : addr(a), shape(s), stride{}, dtype(t), compact(is_compact), pass_stride(is_compact) {
        set_layout(is_compact);
    }
    void set_layout(bool is_compact) {
        compact = is_compact;
        pass_stride = is_compact;
        if (is_compact)
            tpu_compact_stride(&stride, tpu_npu_index(addr), &shape);
        else
            tpu_aligned_stride(&stride, tpu_npu_index(addr), &shape, dtype);
    }
    const dim4 *stride_arg() const { return pass_stride ? &stride : nullptr; }
    int elem_size() const { return tpu_data_type_size(dtype); }
};

// Copies the operand's lane (its c is 1) to the lanes after it, at its
// offset, and reads it with c stride 0. Out of place (from the next lane,
// out_c - 1 lanes) or in place (out_c lanes from its own).
inline void bcast_channel(bc_operand &op, int out_c, bool in_place) {
    dim4 copy = op.shape;
    const int lanes = std::min(out_c, tpu_npu_num());
    copy.c = in_place ? lanes : lanes - 1;
    if (op.compact) {
        const int eu = tpu_eu_num(op.dtype);
        const int64_t count = (int64_t)op.shape.n * op.shape.h * op.shape.w;
        copy.n = 1;
        copy.h = (int)((count + eu - 1) / eu);
        copy.w = eu;
    }
    const local_addr_t dst = in_place ? op.addr : op.addr + (local_addr_t)tpu_local_mem_size_per_npu();
    tpu_bdc_npu_bcast(dst, op.addr, &copy, op.dtype);
    op.stride.c = 0;
    op.pass_stride = true;
}

// Reads dimension i of the operand with stride 0.
inline void zero_stride(bc_operand &op, int i) {
    dim_of(op.stride, i) = 0;
    op.pass_stride = true;
}

// Where a kernel's broadcast checks print: path, function, line and text of
// A's and B's channel check and of their n / h / w checks.
struct bc_checks {
    const char *path;
    const char *func;
    int a_c_line, b_c_line, a_dim_line, b_dim_line;
    const char *a_c_expr, *b_c_expr, *a_dim_expr, *b_dim_expr;
};

// Broadcasts A and B to out: a channel extent that differs must be 1 and is
// copied across the lanes (in place or into the following lanes); the other
// dimensions from first_dim (0 for n, 2 for h) that differ must be 1 and get
// stride 0.
inline void broadcast_operands(bc_operand &A, bc_operand &B, const dim4 &out, bool in_place,
                               int first_dim, const bc_checks &chk) {
    if (A.shape.c != out.c) {
        check_request(A.shape.c == 1, chk.path, chk.func, chk.a_c_line, chk.a_c_expr);
        bcast_channel(A, out.c, in_place);
    }
    if (B.shape.c != out.c) {
        check_request(B.shape.c == 1, chk.path, chk.func, chk.b_c_line, chk.b_c_expr);
        bcast_channel(B, out.c, in_place);
    }
    for (int i = first_dim; i < 4; i++) {
        if (i == 1) continue;
        if (dim_of(A.shape, i) != dim_of(out, i)) {
            check_request(dim_of(A.shape, i) == 1, chk.path, chk.func, chk.a_dim_line, chk.a_dim_expr);
            zero_stride(A, i);
        }
        if (dim_of(B.shape, i) != dim_of(out, i)) {
            check_request(dim_of(B.shape, i) == 1, chk.path, chk.func, chk.b_dim_line, chk.b_dim_expr);
            zero_stride(B, i);
        }
    }
}

inline scalar_t fp32_const(float v, data_type_t dtype) {
    scalar_t s;
    s.f32 = v;
    return tpu_cast(s, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}
inline scalar_t int32_const(int v, data_type_t dtype) {
    scalar_t s;
    s.s32 = v;
    return tpu_cast(s, dtype, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}

// The float kernels' last step: ReLU in place, then a minimum with the limit
// when it is above 0.
inline void fp_relu_limit(local_addr_t R, const dim4 &shape, data_type_t dtype, float limit) {
    tpu_bdc_relu(R, R, &shape, nullptr, nullptr, dtype);
    if (limit > 0.0f)
        tpu_bdc_min_C(R, R, fp32_const(limit, dtype), &shape, nullptr, nullptr, dtype);
}

// The integer kernels' last step: ReLU in place when the type is signed,
// then a minimum with the limit when it is above 0.
inline void int_relu_limit(local_addr_t R, const dim4 &shape, data_type_t dtype, int limit) {
    if (tpu_is_data_type_signed(dtype)) tpu_bdc_relu(R, R, &shape, nullptr, nullptr, dtype);
    if (limit > 0) tpu_bdc_min_C(R, R, int32_const(limit, dtype), &shape, nullptr, nullptr, dtype);
}

// The compare-to-mask operation of a comparison code (tensor and constant
// forms); null for any other code.
using cmp_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, scalar_t, const dim4 *,
                        const dim4 *, const dim4 *, const dim4 *, data_type_t, data_type_t);
using cmp_C_fn = void (*)(local_addr_t, local_addr_t, scalar_t, scalar_t, const dim4 *,
                          const dim4 *, const dim4 *, data_type_t, data_type_t);

inline cmp_fn compare_of(int binary_type) {
    switch (binary_type) {
    case BINARY_GT: return tpu_bdc_greater;
    case BINARY_GE: return tpu_bdc_greater_equal;
    case BINARY_LT: return tpu_bdc_less;
    case BINARY_LE: return tpu_bdc_less_equal;
    case BINARY_EQ: return tpu_bdc_equal;
    case BINARY_NE: return tpu_bdc_not_equal;
    default: return nullptr;
    }
}
inline cmp_C_fn compare_C_of(int binary_type) {
    switch (binary_type) {
    case BINARY_GT: return tpu_bdc_greater_C;
    case BINARY_GE: return tpu_bdc_greater_equal_C;
    case BINARY_LT: return tpu_bdc_less_C;
    case BINARY_LE: return tpu_bdc_less_equal_C;
    case BINARY_EQ: return tpu_bdc_equal_C;
    case BINARY_NE: return tpu_bdc_not_equal_C;
    default: return nullptr;
    }
}

// A strided eltwise input: c stride cs, h stride hs, n stride cs x the
// number of channel rows; null (the aligned default) when not strided.
inline const dim4 *eltwise_input_stride(bool strided, int cs, int hs, int c, dim4 &s) {
    if (!strided) return nullptr;
    const int rows = (c + tpu_npu_num() - 1) / tpu_npu_num();
    s = {cs * rows, cs, hs, 1};
    return &s;
}

// The true value 1 of a comparison, in the result type.
inline scalar_t fp_true(data_type_t dtype) { return fp32_const(1.0f, dtype); }
inline scalar_t int_true(data_type_t dtype) { return int32_const(1, dtype); }

}  // namespace qk_local

#endif
