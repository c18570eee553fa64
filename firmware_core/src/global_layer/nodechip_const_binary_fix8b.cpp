// Integer tensor op constant over a tensor in global memory: rows of at
// most 32768 elements spread over the lanes, several rows per slice in a
// region of 5, 6 or 7 banks per side with a 16-bit work buffer behind both
// sides; and the handler body of id 27.
#include <string.h>

#include <algorithm>

#include "flat_row_tiling.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_binary.h"
#include "nodechip_const_binary.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// Combines each element of a global-memory tensor with one integer constant by cutting the
// flattened tensor into slices of rows and streaming them through local memory. The entry function
// derives the row width, the rows per slice and the local layout, then hands the tiling and
// addresses to flat_pipeline_run, which calls back const_fix8b_compute with the parameter block.
// Two equal sides hold the input and result of the slices, and both share one work buffer. An
// empty tensor, or a layout that does not fit, issues no transfer. The request handler unpacks its
// record and calls the same function with relu off.
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_const_binary_fix8b";

// Reaches the compute callback as an untyped pointer to the caller's stack, so it has to outlive
// the flat_pipeline_run call.
struct const_fix8b_param {
    local_addr_t work;
    int rshift, scale, C, inversed, binary_type;
    data_type_t A_dtype, C_dtype, R_dtype;
    int if_relu, limit;
};

void const_fix8b_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const const_fix8b_param *c = (const const_fix8b_param *)param;
    nodechip_const_binary_fix8b_local(in, out, c->work, tile, c->rshift, c->scale, c->C,
                                      c->inversed, c->binary_type, c->A_dtype, c->C_dtype,
                                      c->R_dtype, c->if_relu, c->limit);
}

using qk::ceil_div;

}  // namespace

void nodechip_const_binary_fix8b(global_addr_t A_global_addr, global_addr_t R_global_addr,
                                 const int *shape, int dims, int rshift, int scale, int C,
                                 int inversed, int binary_type, data_type_t A_dtype,
                                 data_type_t C_dtype, data_type_t R_dtype, int if_relu,
                                 int relu_upper_limit) {
    const int64_t T = flat_element_count(shape, dims);
    const int64_t sA = tpu_data_type_size(A_dtype), sR = tpu_data_type_size(R_dtype);
    const int64_t eA = tpu_eu_num(A_dtype), eR = tpu_eu_num(R_dtype);
    // The input and the result must fit in global memory, whatever the
    // switch (the count above is 0 past the int64 range, too); an extent of
    // 0 or below leaves nothing to do.
    if (std::all_of(shape, shape + (dims > 0 ? dims : 0), [](int e) { return e > 0; })) {
        const int64_t count = qk::gl::extent_product(shape, 0, dims);
        const char *expr = "count * type_size <= global_mem_size";
        qk::gl::check_fits_global(count, sA, kPath, "nodechip_const_binary_fix8b", __LINE__, expr);
        qk::gl::check_fits_global(count, sR, kPath, "nodechip_const_binary_fix8b", __LINE__, expr);
    }
    // Nothing to do, or a type the lanes do not hold (with the switch off).
    if (T <= 0 || sA <= 0 || sR <= 0 || eA <= 0 || eR <= 0) return;
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    // Banks per side follow the element sizes: 5 when both types take one byte, 7 when both take
    // four, 6 otherwise. The rest becomes the work buffer G, so 16 banks leave it 6, 2 or 4.
    const int64_t Y = sA == 1 && sR == 1 ? 5 : sA == 4 && sR == 4 ? 7 : 6;
    const int64_t F = Y * bank, G = tpu_bank_num() * bank - 2 * F;

    const int64_t L = T < 32768 ? T : 32768;
    int64_t W = ceil_div(L, tpu_npu_num());
    // Keeps W * eA * sA at 128 or more: for eA * sA = 64 the minimum is 127 / 64 + 1 = 2.
    const int64_t wmin = 127 / (eA * sA) + 1;
    if (W < wmin) W = wmin;
    // Padding to the larger EU count gives input and result one common row width; W = 500 with K =
    // 64 becomes 512.
    const int64_t K = eA > eR ? eA : eR;
    const int64_t Wa = ceil_div(W, K) * K;

    const int64_t rows = ceil_div(T, L);
    // Fr bounds the rows by the input and result bytes of one side, s by two work bytes an
    // element.
    const int64_t Fr = F / (Wa * (sA + sR)), s = G / (Wa * 2);
    int64_t fit = s < Fr ? s : Fr;
    if (fit < 1) fit = 1;
    const int64_t n = (rows - 1) / fit + 1;
    // Spreads the rows over at least two slices without exceeding fit: 4 rows with fit 80 give n =
    // 1 and g = 3 / 2 + 1 = 2.
    const int64_t g = (rows - 1) / (n > 2 ? n : 2) + 1;

    const int64_t h = Wa * g * sA;
    // A short input keeps the first bank to itself, since the result starts one bank in or later.
    const int64_t out_off = bank > h ? bank : h;
    if (out_off + g * Wa * sR > F) {
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "nodechip_const_binary_fix8b",
                              "A_offset + rows_slice * aligned_tensor_w * res_size <= "
                              "local_mem_capacity");
        return;
    }
    if (h > G) {
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(kPath, __LINE__, "nodechip_const_binary_fix8b",
                              "rows_slice * aligned_tensor_w * A_size <= buffer_mem_capacity");
        return;
    }

    flat_tiling_t t;
    flat_tiling_init_grouped(&t, T, L, (int)W, (int)g);
    const_fix8b_param c{(local_addr_t)(2 * F), rshift,  scale,   C,       inversed,
                        binary_type,           A_dtype, C_dtype, R_dtype, if_relu,
                        relu_upper_limit};
    // Inputs lie at 0 and F, results out_off further into each side.
    const flat_pipeline_t p{A_global_addr,       R_global_addr,  A_dtype,
                            R_dtype,             0,              (uint32_t)F,
                            (local_addr_t)out_off, (uint32_t)F, const_fix8b_compute,
                            &c};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}

namespace qk {

// The record carries exactly four extents, passed on unchanged.
void api_const_binary_fix8b_request(const void *record) {
    qk_api_const_binary_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    int shape[4];
    memcpy(shape, api.shape, sizeof(shape));
    const data_type_t A_dtype = tpu_type_convert((qk_data_type_t)api.A_dtype);
    const data_type_t C_dtype = tpu_type_convert((qk_data_type_t)api.C_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    nodechip_const_binary_fix8b(api.input_global_addr, api.output_global_addr, shape, 4,
                                api.rshift, api.scale, api.C, api.inversed, api.binary_type,
                                A_dtype, C_dtype, R_dtype, 0, 0);
}

}  // namespace qk
