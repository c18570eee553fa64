#ifndef LOCAL_MATMUL_UTIL_H
#define LOCAL_MATMUL_UTIL_H

// Shared steps of the batch matrix-multiply local kernels: the output shape,
// the batch fold of L into rows and its inverse, the row passes and the
// operand slices of h-as-batch mode. Internal to the local kernels: nothing
// here is exported.
//
// A matrix keeps its rows on channels (row r in lane r mod 64) and its
// columns along h (normal mode, w = 1) or along w (h-as-batch mode, h being a
// batch index). Strides are the aligned ones of each tensor's shape.

#include <algorithm>

#include "common_def.h"
#include "local_pool_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"

namespace qk_local {

// Operand addresses count as aligned on 64-byte boundaries.
constexpr uint32_t kMatmulAlign = 64;
// Above this cost rows run in passes of at most 64.
constexpr int kMatmulPassCost = 200;

inline bool mm_aligned(local_addr_t addr) { return (addr & (kMatmulAlign - 1)) == 0; }

inline dim4 mm_out_shape(const dim4 &L, const dim4 &R, bool L_trans, bool R_trans, bool hdim) {
    const int n = std::max(L.n, R.n);
    if (!hdim) {
        if (L_trans) return {n, R.c, L.h, R.w};
        if (R_trans) return {n, L.c, R.c, R.w};
        return {n, L.c, R.h, R.w};
    }
    if (L_trans) return {n, R.c, R.h, L.w};
    if (R_trans) return {n, L.c, R.h, R.c};
    return {n, L.c, R.h, R.w};
}

// The output column count of the bias and zero-point rows.
inline int mm_columns(const dim4 &R, bool R_trans, bool hdim) {
    if (R_trans) return R.c;
    return hdim ? R.w : R.h;
}

// The batch fold applies when L is not transposed, R has one batch and all
// of L's batches fit the lanes as rows.
inline bool mm_folds(const dim4 &L, const dim4 &R, bool L_trans) {
    return !L_trans && R.n == 1 && L.n != 1 && L.c * L.n <= tpu_npu_num();
}

inline dim4 mm_folded(const dim4 &s) { return {1, s.n * s.c, s.h, s.w}; }

// Moves batch k (k = 1 .. n - 1) of the aligned tensor at addr from its n
// slot to channel k x c: the batches become rows of one matrix.
inline void mm_fold_batches(local_addr_t addr, const dim4 &shape, data_type_t dtype) {
    if (shape.c % tpu_npu_num() == 0) return;
    const dim4 st = aligned_stride(shape, dtype);
    const int es = tpu_data_type_size(dtype);
    const dim4 one = {1, shape.c, shape.h, shape.w};
    for (int k = 1; k < shape.n; k++)
        tpu_bdc_cpy_cross_npu(addr + (uint32_t)tpu_unified_c_offset(k * shape.c, st.c, dtype),
                              addr + (uint32_t)(k * st.n * es), &one, dtype);
}

// The row passes: cost = ceil(columns / 4) x ceil(inner / unit); above the
// limit, ceil(rows / 64) passes of at most 64 rows, else one pass.
inline int mm_pass_count(int rows, int columns, int inner, int unit) {
    const int cost = ceil_div(columns, 4) * ceil_div(inner, unit);
    return cost > kMatmulPassCost ? lane_rows(rows) : 1;
}
inline int mm_pass_rows(int rows, int passes, int i) {
    return passes == 1 ? rows : std::min(rows - i * tpu_npu_num(), tpu_npu_num());
}

// One matrix of an h-as-batch tensor: the (n, h) slice at its aligned
// strides, optionally offset by pass rows.
struct mm_slice {
    local_addr_t addr;  // the slice's first row
    dim4 st;            // the whole tensor's aligned strides
    int es;
};
inline mm_slice mm_hdim_slice(local_addr_t base, const dim4 &shape, data_type_t dtype, int n,
                              int h) {
    const dim4 st = aligned_stride(shape, dtype);
    const int es = tpu_data_type_size(dtype);
    return {base + (uint32_t)((n * st.n + h * st.h) * es), st, es};
}
// Rows 64i onwards of a slice.
inline local_addr_t mm_pass_addr(const mm_slice &s, int pass) {
    return s.addr + (uint32_t)(pass * s.st.c * s.es);
}

// The matrix (1, rows, 1, w) at src, read with the tensor's c stride, copied
// into dst with the matrix's own aligned stride (or the reverse with
// to_tensor set).
inline void mm_copy_rows(local_addr_t dst, local_addr_t src, int rows, int w, int tensor_cstride,
                         data_type_t dtype, bool to_tensor) {
    const dim4 shape = {1, rows, 1, w};
    const dim4 own = aligned_stride(shape, dtype);
    const dim4 tensor = {own.n, tensor_cstride, w, 1};
    tpu_bdc_cpy(dst, src, &shape, to_tensor ? &tensor : &own, to_tensor ? &own : &tensor, dtype);
}

// Per-lane bytes of a (1, rows, 1, w) matrix with aligned strides.
inline uint32_t mm_matrix_bytes(int rows, int w, data_type_t dtype) {
    return batch_bytes({1, rows, 1, w}, dtype);
}

// The two operands of an h-as-batch product as the instruction reads them:
// first row and c stride (elements); end is the buffer past any copies.
struct mm_operands {
    local_addr_t L, R;
    int L_cs, R_cs;
    local_addr_t end;
};

// A slice is copied into the buffer when it lies off the 64-byte grid, or
// when its rows are read whole from an h slice of more than 64 channels
// (whose c stride is not the matrix's own): L's rows are whole with L
// transposed or in one pass, R's without L transposed or in one pass.
inline mm_operands mm_hdim_operands(const mm_slice &Ls, const dim4 &L, data_type_t L_dtype,
                                    const mm_slice &Rs, const dim4 &R, data_type_t R_dtype,
                                    bool L_trans, int passes, local_addr_t buffer) {
    mm_operands o = {Ls.addr, Rs.addr, Ls.st.c, Rs.st.c, buffer};
    auto realign = [&](local_addr_t &addr, int &cs, const dim4 &s, data_type_t dtype,
                       bool whole) {
        if (mm_aligned(addr) && !(s.h >= 2 && s.c > 64 && whole)) return;
        mm_copy_rows(o.end, addr, s.c, s.w, cs, dtype, false);
        addr = o.end;
        cs = aligned_stride({1, s.c, 1, s.w}, dtype).c;
        o.end += mm_matrix_bytes(s.c, s.w, dtype);
    };
    realign(o.L, o.L_cs, L, L_dtype, L_trans || passes == 1);
    realign(o.R, o.R_cs, R, R_dtype, !L_trans || passes == 1);
    return o;
}

// Whether an h-as-batch result goes straight into its slot of Y.
inline bool mm_hdim_direct(local_addr_t slot, const dim4 &Y, int passes) {
    return mm_aligned(slot) && !(Y.h >= 2 && Y.c > 64 && passes == 1);
}

}  // namespace qk_local

// Undoes a batch fold: channels k x c .. of the folded tensor back to batch
// slot k, for k from n - 1 down to 1; nothing when c is a multiple of 64.
void left_hdim_to_ndim(local_addr_t addr, dim4 shape, data_type_t dtype);

#endif
