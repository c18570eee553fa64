// Float attention block of local tiles, batch by batch: the query, key and
// value projections with their biases, scaled (and masked) scores, the
// softmax, the weighted sum of the values and the output projection.
#include <algorithm>

#include "local_binary_util.h"
#include "local_pool_util.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_softmax.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_seq.h"

namespace {

using namespace qk_local;

// Padding is included, so work areas, weights and bias slots below can be placed by counting rows.
uint32_t row_bytes(int len, data_type_t dtype) {
    return tpu_aligned_feature_size((uint32_t)len, 1, dtype);
}

// The bias row broadcast from lane 0 to every lane has been done; add it to
// every row of the (rows x len) matrix at dst.
void add_row(local_addr_t dst, local_addr_t row, int rows, int len, data_type_t dtype) {
    // The c stride of 0 makes all rows within a lane read the same len elements; only w advances.
    const dim4 shape = {1, rows, 1, len};
    const dim4 row_stride = {0, 0, 0, 1};
    tpu_bdc_fp_add(dst, dst, row, &shape, nullptr, nullptr, &row_stride, dtype);
}

void bcast_row(local_addr_t row, int len, data_type_t dtype) {
    const dim4 shape = {1, tpu_npu_num(), 1, len};
    tpu_bdc_npu_bcast(row, row, &shape, dtype);
}

}  // namespace

// Runs one batch in a buffer whose start is reused in turn by Q, the converted mask, the softmax
// scratch and the probabilities, so a step may move only if what it overwrites has been read. The
// bias and mask broadcasts are repeated on each call, which does no harm because lane 0 stays the
// source.
void nodechip_attention_fp_local_perbatch(
    uint32_t input_addr, uint32_t keys_addr, uint32_t values_addr, uint32_t output_addr,
    uint32_t weight_addr, uint32_t bias_addr, float scale, uint32_t out_weight_addr,
    uint32_t mask_addr, uint32_t buffer_addr, const dim4 *input_shape, const dim4 *keys_shape,
    const dim4 *values_shape, data_type_t dtype, int inner, int flags, unsigned char has_mask,
    int result_add) {
    const int M = input_shape->c, B = input_shape->h;
    const int N = keys_shape->c, Bk = keys_shape->h;
    const int Nv = values_shape->c, Bv = values_shape->h;
    const int C = inner;
    const uint32_t G = row_bytes(C, dtype);
    const uint32_t cM = (uint32_t)lane_rows(M), cN = (uint32_t)lane_rows(N);
    const uint32_t cNv = (uint32_t)lane_rows(Nv);
    auto F = [](int x) { return row_bytes(x, DT_FP32); };

    // Work areas, per lane from the buffer start.
    const uint32_t softmax_work = cM * (F(1) + 2 * F(N)) + F(32) + F(192);
    const local_addr_t Q = buffer_addr;
    const local_addr_t K = buffer_addr + (uint32_t)input_shape->n * cM * G;
    // The scores start above the softmax scratch, so the softmax does not write over its own input
    // while it works at the buffer start.
    const local_addr_t S =
        buffer_addr + std::max({softmax_work, G * (cM + cN), G * (cNv + cM)});
    const local_addr_t P = S + cM * F(N);
    // V follows the probabilities, which are cast down to the buffer start before V is computed. V
    // and the context may run over S and P, which are no longer needed by then.
    const local_addr_t V = buffer_addr + cM * row_bytes(N, dtype);
    const local_addr_t context = V + G * (uint32_t)input_shape->n * cNv;

    const local_addr_t W_q = weight_addr;
    const local_addr_t W_k = W_q + (uint32_t)lane_rows(B) * G;
    const local_addr_t W_v = W_k + (uint32_t)lane_rows(Bk) * G;

    // Bias slots: query at 0, key one slot later when present, value after
    // the present ones; one broadcast reaches the last present slot.
    const bool q_bias = flags & ATTENTION_Q_BIAS, k_bias = flags & ATTENTION_K_BIAS;
    const bool v_bias = flags & ATTENTION_V_BIAS;
    // The query slot is kept even without a query bias, so the key row is at G regardless. With a
    // key bias the value row is at 2 * G; without one it moves to G.
    const local_addr_t k_row = bias_addr + G;
    const local_addr_t v_row = bias_addr + (k_bias ? G : 0) + G;
    const int slots = v_bias ? (k_bias ? 3 : 2) : k_bias ? 2 : q_bias ? 1 : 0;
    // The slots are sent as one long row, so C is rounded up to take in the padding between them:
    // with C 10 and 16 elements per unit, three slots make 48 elements.
    if (slots > 0) bcast_row(bias_addr, slots * align_up(C, tpu_eu_num(dtype)), dtype);

    tpu_bdc_fp_mm(Q, input_addr, W_q, M, B, C, dtype, dtype, false);
    if (q_bias) add_row(Q, bias_addr, M, C, dtype);
    tpu_bdc_fp_mm(K, keys_addr, W_k, N, Bk, C, dtype, dtype, false);
    if (k_bias) add_row(K, k_row, N, C, dtype);

    // The scores are formed in FP32 whatever dtype is, and stay so through scaling, mask and
    // softmax.
    tpu_bdc_fp_mm_R_trans(S, Q, K, M, C, N, DT_FP32, dtype);
    const dim4 scores = {1, M, 1, N};
    tpu_bdc_fp_mul_C(S, S, fp32_const(scale, DT_FP32), &scores, nullptr, nullptr, DT_FP32);
    if (has_mask) {
        // The mask is one row of N numbers added to the scores of all M rows, so it acts as an
        // offset and not as a 0 or 1 factor. Its FP32 copy overwrites the start of Q, so this has
        // to follow the score product.
        bcast_row(mask_addr, N, dtype);
        const dim4 lanes = {1, tpu_npu_num(), 1, N};
        tpu_bdc_cast(buffer_addr, mask_addr, &lanes, nullptr, nullptr, DT_FP32, dtype,
                     RM_HALF_AWAY_FROM_ZERO);
        add_row(S, buffer_addr, M, N, DT_FP32);
    }
    nodechip_softmax_local(S, P, buffer_addr, 1, M, 1, 0.0f, N, 0, 3, 3, DT_FP32);
    tpu_bdc_cast(buffer_addr, P, &scores, nullptr, nullptr, dtype, DT_FP32,
                 RM_HALF_AWAY_FROM_ZERO);

    tpu_bdc_fp_mm(V, values_addr, W_v, Nv, Bv, C, dtype, dtype, false);
    if (v_bias) add_row(V, v_row, Nv, C, dtype);
    // N rows of V are read here although V was computed with Nv, so keys and values must have the
    // same length.
    tpu_bdc_fp_mm(context, buffer_addr, V, M, N, C, dtype, dtype, false);
    tpu_bdc_fp_mm(output_addr, context, out_weight_addr, M, C, B, dtype, dtype, result_add != 0);
    if (flags & ATTENTION_OUT_BIAS) {
        // The output bias lies right behind the C rows of the output weight.
        const local_addr_t out_bias =
            out_weight_addr + (uint32_t)lane_rows(C) * row_bytes(B, dtype);
        bcast_row(out_bias, B, dtype);
        add_row(output_addr, out_bias, M, B, dtype);
    }
}

// Weights, biases, mask and work buffer are shared by the batches. The output advances by the
// input's step because the last projection returns to B columns, the shape of the query input.
void nodechip_attention_fp_local(
    uint32_t input_addr, uint32_t keys_addr, uint32_t values_addr, uint32_t weight_addr,
    uint32_t bias_addr, uint32_t out_weight_addr, float scale, uint32_t mask_addr,
    uint32_t output_addr, uint32_t buffer_addr, const dim4 *input_shape, const dim4 *keys_shape,
    const dim4 *values_shape, data_type_t dtype, int inner, int flags, unsigned char has_mask,
    int result_add) {
    auto batch_bytes_of = [&](const dim4 *s) {
        return (uint32_t)(batch_bytes({1, s->c, s->h, 1}, dtype));
    };
    const uint32_t in_step = batch_bytes_of(input_shape), k_step = batch_bytes_of(keys_shape);
    const uint32_t v_step = batch_bytes_of(values_shape);
    for (int i = 0; i < input_shape->n; i++)
        nodechip_attention_fp_local_perbatch(
            input_addr + i * in_step, keys_addr + i * k_step, values_addr + i * v_step,
            output_addr + i * in_step, weight_addr, bias_addr, scale, out_weight_addr, mask_addr,
            buffer_addr, input_shape, keys_shape, values_shape, dtype, inner, flags, has_mask,
            result_add);
}
