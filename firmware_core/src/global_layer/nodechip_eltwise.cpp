// Float N-input eltwise: whole-tensor pairwise steps, each cut into chunks of
// rows of 64 x EU elements (a last short row moves exactly the elements
// left), loaded, computed and stored in turn without parallel sections.
#include <string.h>

#include "flat_row_tiling.h"
#include "nodechip_eltwise.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

namespace {

// Combines float tensors by product (op 0), weighted sum (op 1) or maximum (op 2), keeping the
// running result in the output tensor itself. nodechip_eltwise breaks N inputs into calls of
// nodechip_eltwise_twoinput_cal, each of which reads back what the one before stored, as does the
// optional mask of the maximum. The calls must therefore run in order, and the output must not
// overlap an input that a later call still reads. Coefficients travel as raw bit patterns and are
// compared with the type's pattern of 1.0 to skip needless scaling.
uint32_t one_bits(data_type_t dtype) {
    if (dtype == DT_FP16) return 0x3c00u;
    if (dtype == DT_BFP16) return 0x3f80u;
    return 0x3f800000u;
}

// Clears the whole scalar first, so bytes beyond the 32-bit member are defined.
scalar_t bits(uint32_t v) {
    scalar_t s;
    memset(&s, 0, sizeof(s));
    s.u32 = v;
    return s;
}

}  // namespace

// Runs one pairwise step over the whole tensor. With first set, B is not loaded and A alone seeds
// the result.
void nodechip_eltwise_twoinput_cal(global_addr_t A_global_addr, global_addr_t B_global_addr,
                                   global_addr_t R_global_addr, global_addr_t mask_global_addr,
                                   int n, int c, int h, int w, int op, uint32_t coeff_A,
                                   uint32_t coeff_B, int need_mask, uint32_t mask_value,
                                   int first, int if_relu, data_type_t dtype) {
    const int dims4[4] = {n, c, h, w};
    // The operation is elementwise, so the shape matters only through its element count and the
    // tensors are treated as flat.
    const int64_t count = flat_element_count(dims4, 4);
    if (count <= 0) return;
    // Only the maximum keeps a mask; need_mask is ignored for the other operations.
    const bool masked = op == 2 && need_mask != 0;
    const int bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    // Banks per buffer, by how many buffers the case needs: one of 16, two of 8, or five of 3 for
    // A, B, old mask, new mask and result. Each case stays within 16 banks.
    const int banks = first ? (masked ? 8 : 16) : (masked ? 3 : 8);
    const uint32_t u = (uint32_t)(banks * bank);
    const int es = tpu_data_type_size(dtype);
    const int eu = tpu_eu_num(dtype);
    // A type with no layout (the switch off) issues nothing.
    if (es <= 0 || eu <= 0) return;
    flat_tiling_t t;
    // The last argument is the buffer's capacity in EU rows per lane. With 8 banks of 16384 bytes,
    // 4-byte elements and 16 EUs it is 131072 / 64 = 2048.
    flat_tiling_init_grouped(&t, count, (int64_t)tpu_npu_num() * eu, eu,
                             (int)(u / (uint32_t)(es * eu)));
    const local_addr_t a_local = 0, b_local = u;
    // In the first step there is neither B nor an old mask, so the new mask moves down into the
    // second buffer.
    const local_addr_t prev_mask = 2 * u, new_mask = first ? u : 3 * u;
    // Usually the result overwrites A in place. The masked later step gets its own buffer, because
    // its select command reads A and B while writing two outputs.
    const local_addr_t result = masked && !first ? 4 * u : 0;
    const uint32_t one = one_bits(dtype);
    for (int s = 0; s < t.steps; s++) {
        flat_step_t st;
        flat_tiling_step(&t, s, &st);
        // Widened before multiplying, so the byte offset of a large tensor does not wrap.
        const uint64_t off = (uint64_t)st.pos * (uint64_t)es;
        const uint32_t lane_w = (uint32_t)st.tile.w;
        tpu_gdma_matrix_S2L(a_local, A_global_addr + off, st.rows, st.cols, lane_w, st.cols,
                            dtype);
        if (first) {
            if (op == 1 && coeff_A != one)
                tpu_bdc_fp_mul_C(a_local, a_local, bits(coeff_A), &st.tile, nullptr, nullptr,
                                 dtype);
            // The running maximum starts as this input, so the whole mask starts with its value.
            if (masked)
                tpu_gdma_set_C_local(new_mask, bits(mask_value), &st.tile, nullptr, dtype);
        } else {
            tpu_gdma_matrix_S2L(b_local, B_global_addr + off, st.rows, st.cols, lane_w, st.cols,
                                dtype);
            // The mask is stored with the element type of the data, so the same offset applies to
            // both.
            if (masked)
                tpu_gdma_matrix_S2L(prev_mask, mask_global_addr + off, st.rows, st.cols, lane_w,
                                    st.cols, dtype);
            if (op == 0) {
                tpu_bdc_fp_mul(result, a_local, b_local, &st.tile, nullptr, nullptr, nullptr,
                               dtype);
            } else if (op == 1) {
                if (coeff_A != one)
                    tpu_bdc_fp_mul_C(a_local, a_local, bits(coeff_A), &st.tile, nullptr, nullptr,
                                     dtype);
                // A zero coefficient skips the addition. This relies on result and a_local being
                // the same buffer here, so the scaled A already is the result.
                if (coeff_B != 0) {
                    if (coeff_B != one)
                        tpu_bdc_fp_mul_C(b_local, b_local, bits(coeff_B), &st.tile, nullptr,
                                         nullptr, dtype);
                    tpu_bdc_fp_add(result, a_local, b_local, &st.tile, nullptr, nullptr, nullptr,
                                   dtype);
                }
            } else if (masked) {
                // The running result is B: the mask takes this step's value
                // where it stays strictly above input A.
                const select_operand_t src0 = {0, b_local}, src1 = {0, a_local},
                                       src2 = {1, mask_value}, src3 = {0, prev_mask};
                tpu_bdc_maximum_greater_select(result, new_mask, &src0, &src1, &src2, &src3,
                                               &st.tile, dtype, dtype);
            } else {
                tpu_bdc_max(result, a_local, b_local, &st.tile, nullptr, nullptr, nullptr, dtype);
            }
            // An all-zero pattern is 0.0 in the float types used here; the clamp comes before the
            // store, so the next step reads clamped values.
            if (if_relu)
                tpu_bdc_max_C(result, result, bits(0), &st.tile, nullptr, nullptr, dtype);
        }
        tpu_gdma_matrix_L2S(R_global_addr + off, result, st.rows, st.cols, lane_w, st.cols,
                            dtype);
        if (masked)
            tpu_gdma_matrix_L2S(mask_global_addr + off, new_mask, st.rows, st.cols, lane_w,
                                st.cols, dtype);
    }
}

void nodechip_eltwise(const global_addr_t *input_global_addrs, global_addr_t R_global_addr,
                      global_addr_t mask_global_addr, int count, int n, int c, int h, int w,
                      int op, const uint32_t *coeffs, int need_mask, const uint32_t *mask_values,
                      int if_relu, data_type_t dtype) {
    const uint32_t one = one_bits(dtype);
    if (op == 0 || op == 1) {
        // Three inputs take two steps: R = c0 * x0 + c1 * x1, then R = R + c2 * x2. R enters with
        // coefficient one so that earlier terms are not scaled twice.
        for (int i = 0; i + 1 < count; i++)
            nodechip_eltwise_twoinput_cal(i == 0 ? input_global_addrs[0] : R_global_addr,
                                          input_global_addrs[i + 1], R_global_addr,
                                          mask_global_addr, n, c, h, w, op,
                                          i == 0 ? coeffs[0] : one, coeffs[i + 1], need_mask,
                                          mask_values[i + 1], 0, if_relu, dtype);
    } else if (op == 2) {
        // One step per input: step 0 copies input 0 to R and fills the mask, and later steps take
        // input i as A and R as B.
        for (int i = 0; i < count; i++)
            nodechip_eltwise_twoinput_cal(input_global_addrs[i],
                                          i == 0 ? input_global_addrs[0] : R_global_addr,
                                          R_global_addr, mask_global_addr, n, c, h, w, op,
                                          coeffs[i], i == 0 ? coeffs[0] : one, need_mask,
                                          mask_values[i], i == 0 ? 1 : 0, if_relu, dtype);
    }
}

// A request carries exactly two inputs, hence the fixed count of 2. The record must hold a full
// qk_api_eltwise_t and is copied before its fields are read.
void qk::api_eltwise_request(const void *record) {
    qk_api_eltwise_t api;
    memcpy(&api, record, sizeof(api));
    const global_addr_t inputs[2] = {api.A_global_addr, api.B_global_addr};
    const uint32_t coeffs[2] = {api.coeff[0], api.coeff[1]};
    const uint32_t mask_values[2] = {api.mask_value[0], api.mask_value[1]};
    nodechip_eltwise(inputs, api.R_global_addr, api.mask_global_addr, 2, api.n, api.c, api.h,
                     api.w, api.op, coeffs, api.need_mask, mask_values, api.if_relu,
                     tpu_type_convert((qk_data_type_t)api.dtype));
}
