// Matrix multiply of 8-bit matrices: requantised 8-bit or 16-bit results
// through the symmetric-quantised fully connected engine, float results
// through the pipelined general matrix engine. Both engines run one parallel
// section per step: the DMA engine stores the finished tile and loads the
// next operands while the tensor engine computes the current one, with
// double buffers in local memory.
#include <algorithm>

#include "global_layer_util.h"
#include "qk_device_cv_matmul.h"
#include "qk_device_cv_mm_pipe.h"
#include "qk_device_cv_mm_search.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// cv_matmul reads the parameter record and picks an engine by its mode: general_matmul_ for float
// results, fc_quant_sym for shifted integer ones. Each engine checks the whole matrices, cuts M, K
// and N into slices that fit local memory, and walks the tiles with K innermost, so an output tile
// gathers all its K slices before the next one starts. fc_quant_sym only plans the slices and the
// bank split; common_fc_quant_sym_ runs them. The tensor and DMA engines share data through fixed
// bank ranges, and the alternation of each buffer pair keeps them apart. The engines neither
// initialise the device nor wait for it: cv_matmul calls tpu_initialize before them and tpu_poll
// after.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_matmul";

using namespace qk::cv;

// ---- the general matrix engine ------------------------------------------------------

void fc_data_split_(int L_row_num, int L_col_num, int R_col_num, int k_width, int n_width,
                    int has_bias, int, int *slices, data_type_t split_dtype,
                    data_type_t result_dtype, int narrow, data_type_t final_dtype) {
    // Packs the arguments into the search record and leaves the choice of slices to
    // search_mm_slices. The unnamed int parameter is ignored. The path, function name and line
    // numbers are carried along as plain data for the search.
    mm_search s = {};
    s.k_width = k_width;
    s.n_width = n_width;
    s.split_dtype = split_dtype;
    s.result_dtype = result_dtype;
    s.narrow = narrow != 0;
    s.final_dtype = final_dtype;
    s.has_bias = has_bias != 0;
    s.path = QK_SRC_PATH;
    s.func = "fc_data_split_";
    s.lines[0] = 132;
    s.lines[1] = 149;
    s.lines[2] = 166;
    const mm_slices sl = search_mm_slices(L_row_num, L_col_num, R_col_num, s);
    // The order here is M, K, N. The integer engine's planner fills its array as N, K, M, so the
    // two arrays can't be exchanged.
    slices[0] = sl.m;
    slices[1] = sl.k;
    slices[2] = sl.n;
}

// Computes alpha * (L x R + bias) + beta for each batch, with the optional relu and upper limit
// applied to the sum before the scaling. L and R hold one matrix per batch, while the single bias
// row of N elements serves all batches. The caller must have initialised the device and must wait
// for the commands itself.
void general_matmul_(global_addr_t L, global_addr_t R, global_addr_t bias, global_addr_t Y,
                     int batch, int M, float upper_limit, float alpha, float beta, int K, int N,
                     int R_trans, int has_bias, data_type_t L_dtype, data_type_t R_dtype,
                     data_type_t Y_dtype, int relu) {
    const char *F = "general_matmul_";
    refuse_unless(laid_out(L_dtype) && laid_out(R_dtype) && laid_out(Y_dtype), QK_SRC_PATH,
                  __LINE__, F, "tpu_eu_num(L_dtype) && tpu_eu_num(R_dtype) && tpu_eu_num(Y_dtype)");
    // split is the type in which operands are sized for the slice plan, result the type of the
    // running sums. 16-bit floats are widened before the multiply, so they keep DT_FP32 for both;
    // integers are multiplied as they are and change both below.
    data_type_t split = DT_FP32, result = DT_FP32;
    bool narrow = false;
    const bool half = L_dtype == DT_FP16 || L_dtype == DT_BFP16;
    const bool integer = tpu_is_data_type_int(L_dtype);
    if (half) {
        check(R_dtype == L_dtype, QK_SRC_PATH, 218, F, "R_dtype == L_dtype");
        check(Y_dtype == DT_FP32 || Y_dtype == L_dtype, QK_SRC_PATH, 219, F,
              "Y_dtype == DT_FP32 || Y_dtype == L_dtype");
        // With a 16-bit float output the sums build up in a separate 32-bit work area and are cast
        // into the output buffer only after the last K slice.
        narrow = Y_dtype != DT_FP32;
    } else if (integer) {
        check(tpu_is_data_type_int(R_dtype) && !has_bias, QK_SRC_PATH, 227, F,
              "tpu_is_data_type_int(R_dtype) && !have_bias");
        check(tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype), QK_SRC_PATH, 228, F,
              "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)");
        // Sums are unsigned only when both operands are: uint8 by uint8 gives DT_UINT32, while one
        // signed side is enough for DT_INT32.
        result = tpu_is_data_type_signed(L_dtype) || tpu_is_data_type_signed(R_dtype) ? DT_INT32
                                                                                     : DT_UINT32;
        check(Y_dtype == DT_FP32 || Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, QK_SRC_PATH, 237,
              F, "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
        split = L_dtype;
        // Integer products carry no bias.
        has_bias = 0;
    } else {
        check(R_dtype == DT_FP32 && Y_dtype == DT_FP32, QK_SRC_PATH, 245, F,
              "R_dtype == DT_FP32 && Y_dtype == DT_FP32");
    }
    // An empty result returns before K is tested, so K = 0 is refused only when there is something
    // to compute.
    if (batch <= 0 || M <= 0 || N <= 0) return;
    refuse_unless(K > 0, QK_SRC_PATH, __LINE__, F, "L_col_num > 0");

    // Section widths are two lines of elements of the stored type, not of the widened one. The
    // loads, the multiply and the store must all use the same width for a tile, cut down to the
    // tile's own extent when that is smaller.
    const int kw = 2 * tpu_eu_num(L_dtype), nw = 2 * tpu_eu_num(R_dtype);
    int sl[3];
    fc_data_split_(M, K, N, kw, nw, has_bias, 0, sl, split, result, narrow, Y_dtype);
    const int Ms = sl[0], Ks = sl[1], Ns = sl[2];
    check(tpu_bank_num() == 16, QK_SRC_PATH, 276, F, "tpu_bank_num() == 16");
    const int bank = bank_bytes();
    const int ksec_full = std::min(kw, Ks), nsec_full = std::min(nw, Ns);
    // The footprints are those of a full tile; the tiles at the far edges are no larger. The L
    // tile and the bias row share one two-bank area, the bias starting at the next multiple of 64
    // after L. The offset comes from the 32-bit size for half floats, so it holds for both the
    // stored and the widened copy.
    const int64_t l_size = aligned_footprint(Ms, ceil_div(Ks, ksec_full), 1, ksec_full, split);
    const int64_t bias_size =
        has_bias ? aligned_footprint(1, ceil_div(Ns, nsec_full), 1, nsec_full, split) : 0;
    const int64_t r_size = aligned_footprint(Ks, ceil_div(Ns, nsec_full), 1, nsec_full, split);
    const int64_t y_size = aligned_footprint(Ms, ceil_div(Ns, nsec_full), 1, nsec_full, result);
    const int64_t bias_off = align_up(l_size, 64);
    check(bias_off + bias_size <= 2 * bank, QK_SRC_PATH, 292, F,
          "((int)bias_l_addr[0] + bias_size) <= 2 * bank_size");
    check(r_size <= 2 * bank, QK_SRC_PATH, 293, F, "R_size <= 2 * bank_size");
    check(y_size <= 2 * bank, QK_SRC_PATH, 294, F, "Y_size <= 2 * bank_size");
    // The steps read L, R and the bias and write Y whole: each is checked
    // before the first command, in the order the first step reaches them,
    // with the move's checks of their start and the matrix move's range check
    // (a vast record would otherwise run, or be recorded, step by step up to
    // the first one past the memory).
    const int64_t rows = (int64_t)batch * M;
    qk::gl::check_whole_matrix(L, rows, K, L_dtype, false);
    qk::gl::check_whole_matrix(R, batch * (int64_t)(R_trans ? N : K), R_trans ? K : N, R_dtype,
                               false);
    if (has_bias) qk::gl::check_whole_matrix(bias, 1, N, L_dtype, false);
    qk::gl::check_whole_matrix(Y, rows, N, Y_dtype, true);

    // Bank map of the 16 banks: L in 0-1 and 2-3, R in 4-5 and 6-7, output in 8-9 and 10-11. When
    // narrow, the two 16-bit output buffers shrink to banks 8 and 9 and free 10-11 for the 32-bit
    // work area. Banks 12-13 hold the widened L and bias and 14-15 the widened R, used for half
    // floats only.
    const local_addr_t l_buf[2] = {0, (local_addr_t)(2 * bank)};
    const local_addr_t r_buf[2] = {(local_addr_t)(4 * bank), (local_addr_t)(6 * bank)};
    const local_addr_t y_buf[2] = {(local_addr_t)(8 * bank),
                                   (local_addr_t)((narrow ? 9 : 10) * bank)};
    const local_addr_t work = 10 * bank;
    const local_addr_t l_wide = 12 * bank, r_wide = 14 * bank;
    const local_addr_t bias_wide = (local_addr_t)align_up(12 * bank + l_size, 64);
    const int lsz = tpu_data_type_size(L_dtype), rsz = tpu_data_type_size(R_dtype),
              ysz = tpu_data_type_size(Y_dtype);
    // Counts round up so a short last slice is kept: M = 100 with Ms = 48 gives 3 slices, of 48,
    // 48 and 4 rows.
    const int mc = (int)ceil_div(M, Ms), nc = (int)ceil_div(N, Ns), kc = (int)ceil_div(K, Ks);

    // The steps in visiting order: batch, M slice, N slice, K slice.
    odometer od;
    od.cnt[0] = batch, od.cnt[1] = mc, od.cnt[2] = nc, od.cnt[3] = kc;
    buffer_pair lp, rp, bp, yp;
    // Builds the next step and assigns its buffers. It must be called once per step and in order,
    // because the buffer pairs and the odometer carry state from one call to the next. The bias is
    // requested only with the last K slice, so it enters each output tile exactly once.
    auto next_step = [&] {
        mm_step s = batch_step(od, M, Ms, N, Ns, K, Ks);
        s.load_bias = has_bias && s.last_k;
        s.l_buf = lp.take(s.load_l);
        s.r_buf = rp.take(s.load_r);
        s.bias_buf = bp.take(s.load_bias);
        s.out_buf = yp.latest;
        // The output buffer changes only after a finished tile: all K slices of one tile add into
        // the same buffer, and the next tile fills the other while this one is stored.
        if (s.last_k) yp.latest = 1 - yp.latest;
        od.advance();
        return s;
    };

    scalar_t a = {}, c = {};
    a.f32 = alpha;
    c.f32 = beta;
    // The scale and offset are applied to tiles of Y_dtype, so the constants must have that type
    // too.
    if (Y_dtype != DT_FP32) {
        a = tpu_cast(a, Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
        c = tpu_cast(c, Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
    }
    scalar_t upper = {};
    upper.f32 = upper_limit;
    // The limit is compared with the sums before they are converted to Y_dtype, so it takes the
    // type of the sums.
    if (result != DT_FP32) upper = tpu_cast(upper, result, DT_FP32, RM_HALF_AWAY_FROM_ZERO);

    const int64_t S = step_count(batch, mc, nc, kc);
    step_window steps;
    // Section t loads step t, computes step t - 1 and stores step t - 2, so S steps need S + 2
    // sections. With S = 1, section 0 loads, section 1 computes and section 2 stores. The window
    // must therefore still hold steps t - 1 and t - 2 after step t is written.
    for (int64_t t = 0; t <= S + 1; t++) {
        if (t < S) steps[t] = next_step();
        tpu_parallel_start();
        // Steps before the last K slice hold only partial sums and have nothing to store.
        if (t >= 2 && steps[t - 2].last_k) {
            const mm_step &s = steps[t - 2];
            store_block(Y, y_buf[s.out_buf], s, M, N, nw, ysz, Y_dtype);
        }
        if (t < S) {
            const mm_step &s = steps[t];
            if (s.load_l) {
                // Byte offset of the tile in the stacked batches. With M = 4, K = 10, batch 1, row
                // 2, column 5 and 2-byte elements it is ((4 + 2) * 10 + 5) * 2 = 130.
                const uint64_t src =
                    L + (uint64_t)((((int64_t)s.batch * M + s.row_off) * K + s.k_off) * lsz);
                tpu_gdma_matrix_S2L(l_buf[s.l_buf], src, s.rows, s.depth, std::min(kw, s.depth), K,
                                    L_dtype);
            }
            if (s.load_r) {
                const int64_t base = (int64_t)s.batch * K * N;
                const int sec = std::min(nw, s.cols);
                // A transposed R is stored as N rows of K elements. Its tile is turned during the
                // load, so the compute step finds depth rows by cols columns in either case.
                if (R_trans) {
                    const uint64_t src =
                        R + (uint64_t)((base + (int64_t)s.col_off * K + s.k_off) * rsz);
                    tpu_gdma_matrix_trans_S2L(r_buf[s.r_buf], src, s.cols, s.depth, sec, K, R_dtype);
                } else {
                    const uint64_t src =
                        R + (uint64_t)((base + (int64_t)s.k_off * N + s.col_off) * rsz);
                    tpu_gdma_matrix_S2L(r_buf[s.r_buf], src, s.depth, s.cols, sec, N, R_dtype);
                }
            }
            // The bias row sits after the L tile of either L area but takes
            // its own turns between them: with a reused L tile, the row being
            // loaded is never the one the tensor engine reads.
            if (s.load_bias) {
                tpu_gdma_matrix_S2L(l_buf[s.bias_buf] + (local_addr_t)bias_off,
                                    bias + (uint64_t)s.col_off * lsz, 1, s.cols,
                                    std::min(nw, s.cols), N, L_dtype);
            }
        }
        if (t >= 1 && t <= S) {
            const mm_step &s = steps[t - 1];
            const int ksec = std::min(kw, s.depth), nsec = std::min(nw, s.cols);
            // The buffers come from the step being computed, not from the one being loaded in this
            // section. A step that reuses an operand carries the index of the buffer that already
            // holds it.
            local_addr_t lsrc = l_buf[s.l_buf], rsrc = r_buf[s.r_buf];
            local_addr_t bsrc = l_buf[s.bias_buf] + (local_addr_t)bias_off;
            const dim4 out = {s.rows, (int)ceil_div(s.cols, nsec), 1, nsec};
            const local_addr_t acc = narrow ? work : y_buf[s.out_buf];
            if (half) {
                // Newly loaded operands widened to 32-bit floats.
                if (s.load_l) {
                    const dim4 ls = {s.rows, (int)ceil_div(s.depth, ksec), 1, ksec};
                    tpu_bdc_cast(l_wide, lsrc, &ls, nullptr, nullptr, DT_FP32, L_dtype,
                                 RM_HALF_TO_EVEN);
                }
                if (s.load_r) {
                    const dim4 rs = {s.depth, (int)ceil_div(s.cols, nsec), 1, nsec};
                    tpu_bdc_cast(r_wide, rsrc, &rs, nullptr, nullptr, DT_FP32, R_dtype,
                                 RM_HALF_TO_EVEN);
                }
                if (s.load_bias) {
                    const dim4 bs = {1, (int)ceil_div(s.cols, nsec), 1, nsec};
                    tpu_bdc_cast(bias_wide, bsrc, &bs, nullptr, nullptr, DT_FP32, L_dtype,
                                 RM_HALF_TO_EVEN);
                }
                lsrc = l_wide, rsrc = r_wide, bsrc = bias_wide;
            }
            if (integer) {
                if (s.first_k) {
                    tpu_bdc_int_mm(acc, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec, L_dtype,
                                   R_dtype, 0, RM_HALF_TO_EVEN);
                } else {
                    // The other output buffer is free as scratch here. It is being stored only
                    // when the previous step finished a tile, and then the present step is a first
                    // K slice, which takes the branch above. Storing partial tiles or changing the
                    // step order would break this.
                    const local_addr_t tmp = y_buf[1 - s.out_buf];
                    tpu_bdc_int_mm(tmp, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec, L_dtype,
                                   R_dtype, 0, RM_HALF_TO_EVEN);
                    tpu_bdc_int_add(acc, acc, tmp, &out, nullptr, nullptr, nullptr, result, result,
                                    result, 0, RM_HALF_TO_EVEN, true);
                }
            } else {
                // The float multiply adds onto acc itself for every K slice but the first, so it
                // needs no scratch buffer. The load_bias flag doubles as the request to add the
                // bias, being set on the last K slice alone.
                tpu_bdc_fp32_mm(acc, lsrc, rsrc, bsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                s.load_bias, !s.first_k);
            }
            if (s.last_k) {
                const local_addr_t y = y_buf[s.out_buf];
                // Clamping comes before alpha and beta, so the limit bounds the raw sum and not
                // the final value. A limit of zero or less means no upper bound.
                if (relu) {
                    tpu_bdc_relu(acc, acc, &out, nullptr, nullptr, result);
                    if (upper_limit > 0)
                        tpu_bdc_min_C(acc, acc, upper, &out, nullptr, nullptr, result);
                }
                if (narrow) {
                    tpu_bdc_cast(y, work, &out, nullptr, nullptr, Y_dtype, DT_FP32,
                                 RM_HALF_TO_EVEN);
                } else if (integer && tpu_is_data_type_fp(Y_dtype)) {
                    // The 32-bit sums are turned into floats in place; both types take four bytes,
                    // so the tile layout is unchanged.
                    tpu_bdc_cast(y, y, &out, nullptr, nullptr, DT_FP32, result, RM_HALF_TO_EVEN);
                }
                // Scale first, then offset: with alpha 0.5 and beta 1 a sum of 10 becomes 6.
                tpu_bdc_fp_mul_C(y, y, a, &out, nullptr, nullptr, Y_dtype);
                tpu_bdc_fp_add_C(y, y, c, &out, nullptr, nullptr, Y_dtype);
            }
        }
        tpu_parallel_end();
    }
}

// ---- the symmetric-quantised fully connected engine ---------------------------------

namespace {

// Section width of the integer engine: two lines of 8-bit elements.
constexpr int kSec = 128;

// Output slice, input slice and batch slice for a weight area of w banks and
// an output area of o banks holding res_dtype results.
void fc_fix8b_data_split(int M, int K, int N, int w, int o, data_type_t res_dtype, bool has_bias,
                         const int *W, int *slices) {
    const char *F = "fc_fix8b_data_split";
    const int64_t bank = bank_bytes();
    const int64_t res_dsize = tpu_data_type_size(res_dtype);
    // One section of 128 columns per lane at most, so c_out is 1 for a full slice and the sizes
    // below are bytes per lane.
    const int64_t Ns = std::min(N, kSec * kLanes);
    const int64_t c_out = ceil_div(ceil_div(Ns, kSec), kLanes);
    int64_t Ks = K;
    // A lane stores K rows of 128 weight bytes. If they don't fit, K is cut to a multiple of the
    // section width. With banks of 16384 bytes and w = 2, 32768 / 128 gives 256 rows, already a
    // multiple of 128.
    if (kSec * c_out * K > w * bank) Ks = (w * bank) / (kSec * c_out) / kSec * kSec;
    int64_t Ms = M;
    // The batch slice is limited twice, here by the output and below by the input left after the
    // bias row. With 16384-byte banks, o = 4 and 4-byte results this limit is 65536 / (128 * 4) =
    // 128 rows.
    if (kSec * c_out * M * res_dsize > o * bank) Ms = (o * bank) / (kSec * c_out * res_dsize);
    // The 16-bit bias row lies in the same two banks as the input tile, so its space, 256 bytes
    // for a full section, is taken off first.
    const int64_t input_space = 2 * bank - (has_bias ? align_up(kSec * c_out * 2, 64) : 0);
    const int64_t c_in = ceil_div(ceil_div(Ks, kSec), kLanes);
    if (kSec * c_in * Ms > input_space) Ms = input_space / (kSec * c_in);
    check(Ks * c_out * align_up(W[0], tpu_eu_num(DT_INT8)) <= w * bank, QK_SRC_PATH, 683, F,
          "input_neuron_slice * output_c_per_npu * (((W_param[0]) + ((__typeof__(W_param[0]))"
          "(tpu_eu_num(DT_INT8)) - 1)) & ~((__typeof__(W_param[0]))(tpu_eu_num(DT_INT8)) - 1)) "
          "<= weight_lmem_space");
    check(Ms * c_out * align_up(W[0], tpu_eu_num(res_dtype)) * res_dsize <= o * bank, QK_SRC_PATH,
          707, F,
          "batch_slice * output_c_per_npu * (((W_param[0]) + ((__typeof__(W_param[0]))"
          "(tpu_eu_num(res_dtype)) - 1)) & ~((__typeof__(W_param[0]))(tpu_eu_num(res_dtype)) - "
          "1)) * res_dsize <= out_bank_num * bank_size");
    check(Ms * c_in * align_up(W[1], tpu_eu_num(DT_INT8)) <= input_space, QK_SRC_PATH, 709, F,
          "(batch_slice * input_c_per_npu * (((W_param[1]) + ((__typeof__(W_param[1]))"
          "(tpu_eu_num(DT_INT8)) - 1)) & ~((__typeof__(W_param[1]))(tpu_eu_num(DT_INT8)) - 1))) "
          "<= input_neuron_space");
    // With nothing to cut the tile loop would never advance: refused.
    refuse_unless(Ns > 0 && Ks > 0 && Ms > 0, QK_SRC_PATH, 710, F,
                  "output_neuron_slice > 0 && input_neuron_slice > 0 && batch_slice > 0");
    slices[0] = (int)Ns;
    slices[1] = (int)Ks;
    slices[2] = (int)Ms;
}

// Any width other than 8 or 16 gives a 32-bit type.
data_type_t int_type(bool is_signed, int bits) {
    if (bits == 8) return is_signed ? DT_INT8 : DT_UINT8;
    if (bits == 16) return is_signed ? DT_INT16 : DT_UINT16;
    return is_signed ? DT_INT32 : DT_UINT32;
}

}  // namespace

void fc_quant_sym(global_addr_t L, global_addr_t R, global_addr_t bias, global_addr_t Y, int M,
                  int K, int N, int R_trans, int has_bias, int L_sign, int R_sign, int bias_sign,
                  int rshift_num, int out16, int relu) {
    // Relu leaves no negative values, so the output is then unsigned whatever the operand signs
    // are.
    const bool out_signed = !relu && (L_sign || R_sign || (has_bias && bias_sign));
    const data_type_t out_dtype = int_type(out_signed, out16 ? 16 : 8);
    // The steps read L, R and the bias and write Y whole: each is checked
    // before the slices are planned (a plan for a vast M takes minutes) and
    // the first command issued, in the order the first step reaches them, as
    // in general_matmul_.
    if (M > 0 && N > 0) {
        qk::gl::check_whole_matrix(L, M, K, L_sign ? DT_INT8 : DT_UINT8, false);
        qk::gl::check_whole_matrix(R, R_trans ? N : K, R_trans ? K : N,
                                   R_sign ? DT_INT8 : DT_UINT8, false);
        if (has_bias)
            qk::gl::check_whole_matrix(bias, 1, N, bias_sign ? DT_INT16 : DT_UINT16, false);
        qk::gl::check_whole_matrix(Y, M, N, out_dtype, true);
    }
    const int W[2] = {kSec, kSec};
    int slices[3];
    // The first plan hopes to keep K whole: 4 banks per weight buffer and 2 per output buffer,
    // which holds final results. If K must be cut, the output buffers have to hold 32-bit partial
    // sums, so the plan is made again with 2 weight banks and 4 output banks. Both splits fill the
    // same space: 4 + 2 * 4 + 2 * 2 = 16 and 4 + 2 * 2 + 2 * 4 = 16.
    fc_fix8b_data_split(M, K, N, 4, 2, out_dtype, has_bias != 0, W, slices);
    int banks[3] = {2, 4, 2};
    if (slices[1] != K) {
        fc_fix8b_data_split(M, K, N, 2, 4, DT_INT32, has_bias != 0, W, slices);
        banks[1] = 2;
        banks[2] = 4;
    }
    common_fc_quant_sym_(L, R, bias, Y, M, K, N, R_trans, has_bias, L_sign, R_sign, bias_sign,
                         rshift_num, out16, relu, banks[0], banks[1], banks[2], slices, W);
}

void common_fc_quant_sym_(global_addr_t L, global_addr_t R, global_addr_t bias, global_addr_t Y,
                          int M, int K, int N, int R_trans, int has_bias, int L_sign, int R_sign,
                          int bias_sign, int rshift_num, int out16, int relu, int, int w_banks,
                          int o_banks, const int *slices, const int *W) {
    const char *F = "common_fc_quant_sym_";
    // The slices arrive as N, K, M. The unnamed parameter, the input bank count, is not read: the
    // input buffers are fixed at two banks each.
    const int Ns = slices[0], Ks = slices[1], Ms = slices[2];
    refuse_unless(Ns > 0 && Ks > 0 && Ms > 0 && W[0] > 0 && W[1] > 0, QK_SRC_PATH, __LINE__, F,
                  "output_neuron_slice > 0 && input_neuron_slice > 0 && batch_slice > 0");
    if (M <= 0 || N <= 0) return;
    const bool k_split = Ks < K, m_split = Ms < M, n_split = Ns < N;
    if (!k_split) check(Ks == K, QK_SRC_PATH, 870, F, "in_neuron_slice[1] == input_neuron_num");
    const data_type_t L_dtype = L_sign ? DT_INT8 : DT_UINT8;
    const data_type_t R_dtype = R_sign ? DT_INT8 : DT_UINT8;
    const data_type_t bias_dtype = bias_sign ? DT_INT16 : DT_UINT16;
    const bool out_signed = !relu && (L_sign || R_sign || (has_bias && bias_sign));
    const data_type_t out_dtype = int_type(out_signed, out16 ? 16 : 8);
    const data_type_t acc_dtype = L_sign || R_sign ? DT_INT32 : DT_UINT32;
    const int out_size = tpu_data_type_size(out_dtype);
    const uint8_t rshift = (uint8_t)rshift_num;

    const int bank = bank_bytes();
    // Section widths: weights, bias and output W[0], input W[1].
    const int ow = W[0], iw = W[1];
    const int c_out = (int)ceil_div(ceil_div(Ns, ow), kLanes);
    const int bias_size = has_bias ? (int)align_up(ow * c_out * 2, 64) : 0;
    // Here the bias row comes first in each two-bank area and the input tile follows it, the
    // reverse of the general engine.
    const local_addr_t bias_buf[2] = {0, (local_addr_t)(2 * bank)};
    const local_addr_t l_buf[2] = {(local_addr_t)bias_size, (local_addr_t)(2 * bank + bias_size)};
    const local_addr_t w_buf[2] = {(local_addr_t)(4 * bank), (local_addr_t)((4 + w_banks) * bank)};
    const local_addr_t o_buf[2] = {(local_addr_t)((4 + 2 * w_banks) * bank),
                                   (local_addr_t)((4 + 2 * w_banks + o_banks) * bank)};
    const int nc = (int)ceil_div(N, Ns), mc = (int)ceil_div(M, Ms), kc = (int)ceil_div(K, Ks);

    // The steps in visiting order: output slice, batch slice, input slice.
    odometer od;
    od.cnt[1] = nc, od.cnt[2] = mc, od.cnt[3] = kc;
    buffer_pair lp, wp, bp, op;
    bool first = true;
    auto next_step = [&] {
        mm_step s = {};
        const int n = od.idx[1], m = od.idx[2], k = od.idx[3];
        s.n = n, s.m = m, s.k = k;
        s.rows = tile_extent(Ms, M, m), s.cols = tile_extent(Ns, N, n), s.depth = tile_extent(Ks, K, k);
        s.row_off = m * Ms, s.col_off = n * Ns, s.k_off = k * Ks;
        s.first_k = k == 0, s.last_k = k == kc - 1;
        // An operand is loaded only when its tile changes. Weights change with every K slice, or
        // with the output slice when K is whole; with 2 output slices, 3 batch slices and K whole
        // they are loaded twice in 6 steps. The input stays in place for the entire run only if
        // neither M nor K is cut.
        s.load_l = k_split || m_split || first;
        s.load_r = first || k_split || (n_split && m == 0);
        // The bias is loaded once per output slice and stays in its buffer for all batch slices,
        // while the next slice's row goes to the other one.
        s.load_bias = has_bias && m == 0 && k == 0;
        s.l_buf = lp.take(s.load_l);
        s.r_buf = wp.take(s.load_r);
        s.bias_buf = bp.take(s.load_bias);
        s.out_buf = op.latest;
        if (s.last_k) op.latest = 1 - op.latest;
        first = false;
        od.advance();
        return s;
    };

    const int64_t S = step_count(1, nc, mc, kc);
    step_window steps;
    bool loaded_l = false, loaded_r = false;
    for (int64_t t = 0; t <= S + 1; t++) {
        if (t < S) steps[t] = next_step();
        tpu_parallel_start();
        if (t >= 2 && steps[t - 2].last_k) {
            const mm_step &s = steps[t - 2];
            check(t - 2 < S, QK_SRC_PATH, 797, F, "out_neuron_gen > 0");
            const uint64_t dst = Y + (uint64_t)(((int64_t)s.row_off * N + s.col_off) * out_size);
            tpu_gdma_matrix_L2S(dst, o_buf[s.out_buf], s.rows, s.cols, std::min(ow, s.cols), N,
                                out_dtype);
        }
        if (t < S) {
            const mm_step &s = steps[t];
            if (s.load_l) {
                // The elements are single bytes, so the element index is also the byte offset. The
                // move uses DT_INT8 for either sign, as it only copies; the sign matters in the
                // multiply.
                const uint64_t src = L + (uint64_t)((int64_t)s.row_off * K + s.k_off);
                tpu_gdma_matrix_S2L(l_buf[s.l_buf], src, s.rows, s.depth, std::min(iw, s.depth),
                                    K, DT_INT8);
                loaded_l = true;
            }
            if (s.load_r) {
                const int sec = std::min(ow, s.cols);
                if (R_trans) {
                    const uint64_t src = R + (uint64_t)((int64_t)s.col_off * K + s.k_off);
                    tpu_gdma_matrix_trans_S2L(w_buf[s.r_buf], src, s.cols, s.depth, sec, K, DT_INT8);
                } else {
                    const uint64_t src = R + (uint64_t)((int64_t)s.k_off * N + s.col_off);
                    tpu_gdma_matrix_S2L(w_buf[s.r_buf], src, s.depth, s.cols, sec, N, DT_INT8);
                }
                loaded_r = true;
            }
            if (s.load_bias) {
                // Two bytes per bias element: slice 1 with Ns = 8192 starts at byte 16384.
                tpu_gdma_matrix_S2L(bias_buf[s.bias_buf], bias + (uint64_t)s.n * 2 * Ns, 1, s.cols,
                                    std::min(ow, s.cols), N, DT_INT16);
            }
        }
        if (t >= 1 && t <= S) {
            check(loaded_l && loaded_r, QK_SRC_PATH, 864, F, "in_neuron_load > 0 && weight_load > 0");
            const mm_step &s = steps[t - 1];
            const int ksec = std::min(iw, s.depth), nsec = std::min(ow, s.cols);
            const local_addr_t lsrc = l_buf[s.l_buf], rsrc = w_buf[s.r_buf];
            const local_addr_t bsrc = bias_buf[s.bias_buf];
            const local_addr_t cur = o_buf[s.out_buf], other = o_buf[1 - s.out_buf];
            // With K whole one instruction does the product, bias, shift and relu and writes the
            // final type straight into the output buffer.
            if (!k_split) {
                tpu_bdc_int8_mm(cur, lsrc, rsrc, bsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                out_dtype, L_dtype, R_dtype, bias_dtype, 0, rshift,
                                has_bias != 0, false, relu != 0);
            } else {
                // Partial products stay unshifted 32-bit sums.
                const dim4 shape = {s.rows, (int)ceil_div(s.cols, nsec), 1, nsec};
                if (s.first_k) {
                    tpu_bdc_int_mm(cur, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec, L_dtype,
                                   R_dtype, 0, RM_HALF_UP);
                } else {
                    // As in the general engine, the other output buffer is scratch, since it is
                    // being stored only during a first K slice.
                    tpu_bdc_int_mm(other, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                   L_dtype, R_dtype, 0, RM_HALF_UP);
                    // The last sum goes to the other buffer, so that the final shift reads from
                    // there and writes its result to cur, the buffer the store step reads.
                    tpu_bdc_int_add(s.last_k ? other : cur, cur, other, &shape, nullptr, nullptr,
                                    nullptr, acc_dtype, acc_dtype, acc_dtype, 0, RM_HALF_TO_EVEN,
                                    true);
                }
                if (s.last_k) {
                    // A negative shift moves right. The cap at 127 keeps the negated value within
                    // a signed char: 8 becomes -8 and 200 becomes -127. Halves round up, so a sum
                    // of 1004 shifted by 3 is 125.5 and gives 126.
                    const signed char shift = (signed char)-(int)std::min<uint8_t>(rshift, 127);
                    const data_type_t sum_dtype = acc_dtype;
                    const local_addr_t sum = s.first_k ? cur : other;
                    const bool bias_signed = L_sign || R_sign || bias_sign;
                    // With relu the shifted value stays 32 bits wide, so negative values survive
                    // until relu clears them; without it the add saturates directly to the output
                    // type.
                    const data_type_t q_dtype =
                        relu ? (has_bias ? int_type(bias_signed, 32) : acc_dtype) : out_dtype;
                    if (has_bias) {
                        // The bias is a single row, so a row stride of 0 repeats it for each row
                        // of the tile.
                        const dim4 bstride = {0, (int)align_up(nsec, tpu_eu_num(DT_INT16)), nsec, 1};
                        tpu_bdc_int_add(cur, sum, bsrc, &shape, nullptr, nullptr, &bstride, q_dtype,
                                        sum_dtype, bias_dtype, shift, RM_HALF_UP, true);
                    } else {
                        scalar_t zero = {};
                        // Without a bias, adding zero serves only to apply the shift, the rounding
                        // and the change of type.
                        tpu_bdc_int_add_C(cur, sum, zero, &shape, nullptr, nullptr, q_dtype,
                                          sum_dtype, acc_dtype, shift, RM_HALF_UP, true);
                    }
                    if (relu) {
                        tpu_bdc_relu(cur, cur, &shape, nullptr, nullptr, q_dtype);
                        scalar_t zero = {};
                        // After relu the values are not negative, so they can be read as unsigned.
                        // Adding zero with saturation narrows them: 300 becomes 255 in an 8-bit
                        // output.
                        tpu_bdc_int_add_C(cur, cur, zero, &shape, nullptr, nullptr, out_dtype,
                                          DT_UINT32, DT_UINT32, 0, RM_HALF_UP, true);
                    }
                }
            }
        }
        tpu_parallel_end();
    }
}

// Mode 2 gives 32-bit float results scaled by alpha and beta. Any other mode gives shifted
// integers, 16-bit for mode 1 and 8-bit otherwise, using only the low 8 bits of rshift_num. This
// entry passes no bias and no relu to either engine.
void cv_matmul(const void *param) {
    using T = cv_matmul_param_t;
    tpu_initialize();
    const global_addr_t L = CV_FIELD(param, T, L_addr), R = CV_FIELD(param, T, R_addr),
                        Y = CV_FIELD(param, T, Y_addr);
    const int M = CV_FIELD(param, T, L_row_num), N = CV_FIELD(param, T, R_col_num),
              K = CV_FIELD(param, T, L_col_num);
    const int L_sign = CV_FIELD(param, T, L_sign) != 0, R_sign = CV_FIELD(param, T, R_sign) != 0;
    const int R_trans = CV_FIELD(param, T, R_trans) != 0;
    const int mode = CV_FIELD(param, T, mode);
    if (mode == 2) {
        general_matmul_(L, R, 0, Y, 1, M, 0.0f, CV_FIELD(param, T, alpha), CV_FIELD(param, T, beta),
                        K, N, R_trans, 0, L_sign ? DT_INT8 : DT_UINT8, R_sign ? DT_INT8 : DT_UINT8,
                        DT_FP32, 0);
    } else {
        fc_quant_sym(L, R, 0, Y, M, K, N, R_trans, 0, L_sign, R_sign, 0,
                     (int)(CV_FIELD(param, T, rshift_num) & 0xff), mode == 1, 0);
    }
    // The engines only issue commands, so the wait here covers whichever branch ran.
    tpu_poll();
}
