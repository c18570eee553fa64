#ifndef PIXEL_NORM_COMMON_H
#define PIXEL_NORM_COMMON_H

// What the float and the 8-bit pixel normalisations share: their checks of
// the shape, the {N, C, inner} view, the failed split, and the run of the
// steps (coefficients loaded once, then the three-stage pipeline over the
// inner axis). Each layer passes its printed path, function and lines.

#include <stdio.h>

#include "bank_partition.h"
#include "loop_3stage.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"

namespace qk::pn {

constexpr int64_t kIntMax = 2147483647;
enum : int { SLOT_IN = 0, SLOT_W = 1, SLOT_B = 2, SLOT_WORK = 3, SLOT_OUT = 4, SLOT_STAT = 5 };

struct layer_text {
    const char *path, *func;
    int dims_line, inner_line, inner_end_line, split_line;
};

// Under the switch the request form at line; with the switch off the
// unconditional form with the same text where unsafe says the layer cannot
// go on.
inline void check(const layer_text &L, bool ok, int line, const char *expr, bool unsafe) {
    if (ok) return;
    if (get_atomic_cmodel_assert_enable()) fatal_request(L.path, line, L.func, expr);
    if (unsafe) fatal_assert(L.path, L.func, line, expr, "none.");
}

// "dims > 1", and at most the 8 extents a shape array holds.
inline void check_dims(const layer_text &L, int dims) {
    check(L, dims > 1, L.dims_line, "dims > 1", true);
    if (dims > 8) fatal_assert(L.path, L.func, __LINE__, "dims <= 8", "dims = %d", dims);
}

// N = shape[0], C = shape[1], inner = the product of the rest (checked as
// it grows, whatever the switch). false: the tensor is empty.
inline bool view(const layer_text &L, const int32_t *shape, int dims, int64_t *N, int64_t *C,
                 int64_t *inner) {
    *N = shape[0];
    *C = shape[1];
    if (*N < 0 || *C < 0)
        fatal_assert(L.path, L.func, __LINE__, "shape[0] >= 0 && shape[1] >= 0", "none.");
    int64_t p = 1;
    for (int i = 2; i < dims; i++) {
        p = shape[i] < 0 ? -1 : p * shape[i];
        check(L, p >= 0 && p <= kIntMax, L.inner_line, "inner_dim_ <= (2147483647)", true);
    }
    check(L, p <= kIntMax, L.inner_end_line, "inner_dim_ <= (2147483647)", true);
    *inner = p;
    return *N > 0 && *C > 0 && p > 0;
}

// Bytes of one copy of slot k after the partition.
inline int64_t slot_cap(const int32_t *size, int k) {
    return size[k] < 0 ? -(int64_t)size[k] : (int64_t)size[k];
}

// The weight and bias slots in use hold C elements of esize bytes over the
// lanes.
inline bool coeffs_fit(const int32_t *size, int affine, int64_t C, int esize, int lanes) {
    if ((affine & 1) && slot_cap(size, SLOT_W) / esize * lanes < C) return false;
    if ((affine & 2) && slot_cap(size, SLOT_B) / esize * lanes < C) return false;
    return true;
}

// No step fits: the message and the gated check; nothing with the switch off.
inline void split_failed(const layer_text &L) {
    if (!get_atomic_cmodel_assert_enable()) return;
    printf("[ERR] tensor split failed!");
    fatal_request_unprefixed(L.path, L.split_line, L.func, "ret == 0");
}

// The weight and bias (C elements of coeff_dtype, compact) loaded once, then
// the pipeline over inner in steps of slice.
inline void run_steps(int32_t *ref, int32_t *size, global_addr_t weight, global_addr_t bias,
                      int64_t C, int affine, data_type_t coeff_dtype, int64_t inner, int slice,
                      swpl_stage_fn load, swpl_compute_fn compute, swpl_stage_fn store, void *ctx,
                      void *param) {
    local_addr_t *at = reinterpret_cast<local_addr_t *>(ref);
    const dim4 coeffs = {1, (int)C, 1, 1};
    if (affine & 1) tpu_gdma_compact_S2L(at[SLOT_W], weight, &coeffs, coeff_dtype);
    if (affine & 2) tpu_gdma_compact_S2L(at[SLOT_B], bias, &coeffs, coeff_dtype);
    const swpl_buffers_t bufs = {at, size, kPartitionSlots};
    swpl_loop_t loop = {};
    loop.rank = 1;
    loop.shape[0] = (int32_t)inner;
    loop.slice[0] = slice;
    software_pipeline_3stage(load, compute, store, ctx, &bufs, &loop, param, 0);
}

}  // namespace qk::pn

#endif
