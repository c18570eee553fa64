// Int8 eltwise: slices of n (outer) and h (inner) in the compact layout,
// single A and B buffers, an R ping-pong pair and two 16-bit intermediates.
// Step k stores slice k - 2, loads A's slice k and finishes slice k - 1 in
// one parallel section, then loads B's slice k and scales A's in a second.
#include <string.h>

#include "nodechip_eltwise_fix8b.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Computes the sum of scaled A and scaled B for 8-bit tensors that need not fit in local memory.
// The entry unpacks a record, the main routine picks a slice size that takes at most two banks per
// lane, and slice_at turns a slice number into its place and shape for each load, product and
// store. A slice lives through three loop steps and shares its buffers with its neighbours, so the
// order of the two parallel sections in a step is what keeps one slice from overwriting another.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_eltwise_fix8b";

namespace {

struct fix8b_plan {
    int n, c, h, w, c_per_lane;
    int n_slice, h_slice, h_steps;
};

// Global element offset, extents and compact local strides of slice s.
void slice_at(const fix8b_plan &p, int64_t s, int64_t *offset, dim4 *e, dim4 *lstride) {
    // The h part varies fastest: with h_steps = 3, slice 4 is the second n part and the second h
    // part. Edge slices shrink to what is left, so n = 5 cut by 2 gives 2, 2 and 1. The offset
    // counts elements, which here are also bytes because A, B and R are 8-bit.
    const int n0 = (int)(s / p.h_steps * p.n_slice), h0 = (int)(s % p.h_steps * p.h_slice);
    e->n = p.n_slice < p.n - n0 ? p.n_slice : p.n - n0;
    e->c = p.c;
    e->h = p.h_slice < p.h - h0 ? p.h_slice : p.h - h0;
    e->w = p.w;
    *lstride = {p.c_per_lane * e->h * e->w, e->h * e->w, e->w, 1};
    *offset = ((int64_t)n0 * p.c * p.h + h0) * p.w;
}

scalar_t int_scalar(int v) {
    scalar_t s;
    memset(&s, 0, sizeof(s));
    s.s32 = v;
    return s;
}

}  // namespace

void nodechip_eltwise_fix8b(global_addr_t A_global_addr, global_addr_t B_global_addr,
                            global_addr_t R_global_addr, int n, int c, int h, int w, int op,
                            int scale_A, int scale_B, int A_signed, int B_signed, int rshift_A,
                            int rshift_B, int if_relu, round_mode_t round_mode) {
    (void)op;
    // The scale is passed on as an INT8 constant, hence the limit of 127. The largest product, 255
    // x 127 = 32385, then still fits INT16.
    const bool a_ok = scale_A < 128 && scale_A >= 0;
    const bool b_ok = scale_B < 128 && scale_B >= 0;
    QK_REQ_ASSERT_AT(a_ok, __func__, 23, "scale_A < 128 && scale_A >= 0");
    QK_REQ_ASSERT_AT(b_ok, __func__, 24, "scale_B < 128 && scale_B >= 0");
    // Stops here as well if the assertions let execution continue.
    if (!a_ok || !b_ok) return;
    if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return;
    fix8b_plan p;
    p.n = n, p.c = c, p.h = h, p.w = w;
    p.c_per_lane = (int)(((int64_t)c + tpu_npu_num() - 1) / tpu_npu_num());
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int64_t two_banks = 2 * bank;
    int64_t n_slice, h_slice;
    // Saturating: a plane past the int64 range leaves no row per slice.
    if (qk::gl::mul_sat((int64_t)p.c_per_lane * h, w) > two_banks) {
        // One n at a time, cut in h: with two_banks = 8192 and c_per_lane x w = 1000, h_slice is
        // 8, and h = 20 gives slices of 8, 8 and 4 rows. A single row larger than two banks gives
        // 0 and is refused below.
        n_slice = 1;
        h_slice = two_banks / ((int64_t)p.c_per_lane * w);
    } else {
        // Whole planes fit, so only n is cut: a plane of 3000 bytes in 8192 gives n_slice = 2.
        h_slice = h;
        n_slice = two_banks / ((int64_t)p.c_per_lane * h * w);
        if (n_slice > n) n_slice = n;
    }
    const bool slices_ok = n_slice > 0 && h_slice > 0;
    QK_REQ_ASSERT_AT(slices_ok, __func__, 46, "n_slice > 0 && h_slice > 0");
    if (!slices_ok) return;
    const bool fit = n_slice * p.c_per_lane * h_slice * w <= two_banks;
    QK_REQ_ASSERT_AT(fit, __func__, 55,
                     "num_n * c_num_lmem * c_lmem_size <= 2 * (tpu_local_mem_size_per_npu() / "
                     "tpu_bank_num())");
    if (!fit) return;
    p.n_slice = (int)n_slice;
    p.h_slice = (int)h_slice;
    p.h_steps = (int)((h + h_slice - 1) / h_slice);
    // Slices are counted in an int.
    const int slices = qk::gl::checked_extent(
        qk::gl::mul_sat((n + n_slice - 1) / n_slice, p.h_steps), QK_SRC_PATH, __func__, __LINE__,
        "slices <= (2147483647)");

    const data_type_t a_dtype = A_signed ? DT_INT8 : DT_UINT8;
    const data_type_t b_dtype = B_signed ? DT_INT8 : DT_UINT8;
    const bool any_signed = A_signed || B_signed;
    // The result is unsigned when ReLU removes the negatives or when neither input can be
    // negative.
    const data_type_t r_dtype = if_relu == 0 && any_signed ? DT_INT8 : DT_UINT8;
    // Magnitudes in 64 bits: INT_MIN has no 32-bit negation.
    const signed char sh_a = (signed char)-(rshift_A < 0 ? -(int64_t)rshift_A : rshift_A);
    // Both signs of the argument mean the same shift: 3 and -3 each give -3.
    const signed char sh_b = (signed char)-(rshift_B < 0 ? -(int64_t)rshift_B : rshift_B);
    // Two banks each for A, B and the two R buffers, then four each for the 16-bit intermediates,
    // whose elements are twice as wide: 16 banks in all.
    const local_addr_t a_local = 0, b_local = (local_addr_t)(2 * bank);
    const local_addr_t r_local[2] = {(local_addr_t)(4 * bank), (local_addr_t)(6 * bank)};
    const local_addr_t a16 = (local_addr_t)(8 * bank), b16 = (local_addr_t)(12 * bank);
    dim4 gstride;
    const dim4 whole = {n, c, h, w};
    tpu_continuous_stride(&gstride, &whole);
    // Two steps beyond the last slice drain the pipeline: that slice is finished at k = slices and
    // stored at k = slices + 1.
    for (int64_t k = 0; k < (int64_t)slices + 2; k++) {
        int64_t off;
        dim4 e, ls;
        tpu_parallel_start();
        if (k >= 2) {
            slice_at(p, k - 2, &off, &e, &ls);
            // Slice k - 2 was finished in step k - 1, which wrote buffer (k - 1) % 2; this step's
            // result goes to the other one.
            tpu_gdma_cpy_L2S(R_global_addr + (uint64_t)off, r_local[(k - 1) % 2], &e, &gstride,
                             &ls, DT_INT8);
        }
        if (k < slices) {
            slice_at(p, k, &off, &e, &ls);
            // A's buffer may be refilled while slice k - 1 is being finished, because that slice's
            // A was already scaled into a16 in the previous step's second section.
            tpu_gdma_cpy_S2L(a_local, A_global_addr + (uint64_t)off, &e, &ls, &gstride, DT_INT8);
        }
        if (k >= 1 && k - 1 < slices) {
            slice_at(p, k - 1, &off, &e, &ls);
            // Rows of 16-bit values follow the 8-bit slice's compact layout.
            tpu_bdc_int_mul_C(b16, b_local, int_scalar(scale_B), &e, &ls, &ls, DT_INT16, b_dtype,
                              DT_INT8, sh_b, round_mode, true);
            tpu_bdc_int_add(a16, a16, b16, &e, &ls, &ls, &ls, DT_INT16, DT_INT16, DT_INT16, 0,
                            round_mode, true);
            if (r_dtype == DT_INT8) {
                tpu_bdc_int_add_C(r_local[k % 2], a16, int_scalar(0), &e, &ls, &ls, DT_INT8,
                                  DT_INT16, DT_INT8, 0, round_mode, true);
            } else {
                // Clamped at 0, the sum reads the same as UINT16.
                if (any_signed)
                    tpu_bdc_int_max_C(a16, a16, int_scalar(0), &e, &ls, &ls, DT_INT16, 0,
                                      round_mode);
                tpu_bdc_int_add_C(r_local[k % 2], a16, int_scalar(0), &e, &ls, &ls, DT_UINT8,
                                  DT_UINT16, DT_UINT8, 0, round_mode, true);
            }
        }
        tpu_parallel_end();
        // Must wait for the first section to end, since that section still reads b_local and a16
        // for slice k - 1.
        if (k < slices) {
            slice_at(p, k, &off, &e, &ls);
            tpu_parallel_start();
            tpu_gdma_cpy_S2L(b_local, B_global_addr + (uint64_t)off, &e, &ls, &gstride, DT_INT8);
            tpu_bdc_int_mul_C(a16, a_local, int_scalar(scale_A), &e, &ls, &ls, DT_INT16, a_dtype,
                              DT_INT8, sh_a, round_mode, true);
            tpu_parallel_end();
        }
    }
}

void qk::api_eltwise_fix8b_request(const void *record) {
    qk_api_eltwise_fix8b_t api;
    // Copying the bytes out means the record needs no particular alignment, but it must hold at
    // least sizeof(api) bytes.
    memcpy(&api, record, sizeof(api));
    nodechip_eltwise_fix8b(api.A_global_addr, api.B_global_addr, api.R_global_addr, api.n, api.c,
                           api.h, api.w, api.op, api.scale_A, api.scale_B, api.A_signed,
                           api.B_signed, api.rshift_A, api.rshift_B, api.if_relu,
                           (round_mode_t)api.round_mode);
}
