// General matrix multiply: Y = alpha * op(L) * op(R) + beta * C in 32-bit
// floats (matrix layout, fp32 products) or on 16-bit floats (one row per
// lane, fp16 products), cut into tiles with K innermost; and a debug dump of
// one lane's local memory.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "global_layer_util.h"
#include "qk_device_cv_matmul.h"
#include "qk_device_cv_mm_search.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_mm.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Runs the product tile by tile in each lane's local memory. The entry point reads the parameter
// record and picks the 32-bit or the 16-bit path by the element codes; both paths get their tile
// sizes from a search and check the whole matrices before the first transfer. For each output tile
// they load pieces of L and R, sum the partial products over K in an accumulator, then load the C
// tile, blend the two and store the result. The operands start in separate pairs of banks, so the
// accumulator survives until the tile is finished. The memory dump stands apart from this flow.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_gemm";

namespace {

using T = cv_gemm_param_t;
using namespace qk::cv;

// Record type codes.
constexpr uint32_t kCodeF32 = 0;
constexpr uint32_t kCodeF16 = 5;

int64_t bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Stride and column count elements, not bytes, and the sum is formed in 64 bits. Row 2, column 5
// of a matrix with stride 100 and 4-byte elements lies (2 * 100 + 5) * 4 = 820 bytes past the
// base. For a transposed operand the callers swap row and column and pass the stored row length.
uint64_t at(global_addr_t base, int64_t row, int64_t stride, int64_t col, int esize) {
    return base + (uint64_t)((row * stride + col) * esize);
}

// The search of one path: its element type, function name and failure lines.
mm_search search_of(data_type_t dtype, const char *func, int out_line, int l_line, int r_line) {
    mm_search s = {};
    s.split_dtype = s.result_dtype = s.final_dtype = dtype;
    s.path = QK_SRC_PATH;
    s.func = func;
    s.lines[0] = out_line;
    s.lines[1] = l_line;
    s.lines[2] = r_line;
    return s;
}

// The two widths must agree with the split of 64 columns per lane that gemm_f32 uses for its loads
// and products. has_bias reaches only the search; the tile loops load and add C whatever it says.
mm_slices get_slice_num(int M, int K, int N, int k_width, int n_width, bool has_bias) {
    mm_search s = search_of(DT_FP32, "get_slice_num", 175, 197, 219);
    s.k_width = k_width;
    s.n_width = n_width;
    s.has_bias = has_bias;
    return search_mm_slices(M, K, N, s);
}

// Tiles of one row per lane, 128-column groups.
mm_slices get_slice_num_fp16(int M, int K, int N, bool L_trans, bool has_bias) {
    mm_search s = search_of(DT_FP16, "get_slice_num_fp16", 673, 696, 718);
    s.k_width = s.n_width = 128;
    s.row_per_lane = true;
    s.l_trans_rows = L_trans;
    s.has_bias = has_bias;
    return search_mm_slices(M, K, N, s);
}

// A K of 0 leaves the search nothing to cut: refused.
void refuse_empty_k(int K, const char *func) {
    refuse_unless(K > 0, QK_SRC_PATH, __LINE__, func, "L_col_num > 0");
}

// The 32-bit path; the result goes to Y (C itself in the in-place form).
void gemm_f32(global_addr_t L, global_addr_t R, global_addr_t C, global_addr_t Y, int M, float alpha,
              float beta, int K, int N, bool L_trans, bool R_trans, bool has_bias,
              const char *func, int bank_line) {
    // An empty result is accepted silently, even with a K of 0, because this return comes before
    // the K check.
    if (M <= 0 || N <= 0) return;
    refuse_empty_k(K, func);
    const mm_slices sl = get_slice_num(M, K, N, 64, 64, has_bias);
    check(tpu_bank_num() == 16, QK_SRC_PATH, bank_line, func, "tpu_bank_num() == 16");
    // The tiles read L, R and C and write Y whole: each is checked before the
    // first command, in the order the first tiles reach them, with the move's
    // checks of their start and the matrix move's range check (a vast record
    // would otherwise run, or be recorded, tile by tile up to the first one
    // past the memory).
    qk::gl::check_whole_matrix(L, L_trans ? K : M, L_trans ? M : K, DT_FP32, false);
    qk::gl::check_whole_matrix(R, R_trans ? N : K, R_trans ? K : N, DT_FP32, false);
    qk::gl::check_whole_matrix(C, M, N, DT_FP32, false);
    qk::gl::check_whole_matrix(Y, M, N, DT_FP32, true);
    const uint32_t bank = (uint32_t)bank_bytes();
    // L, R and C get two banks each and the accumulator starts at bank 6. The C tile is loaded
    // while acc still holds the product, so the two must not overlap. This layout is the reason
    // for the bank count check above.
    const local_addr_t l_tile = 0, r_tile = 2 * bank, c_tile = 4 * bank, acc = 6 * bank;
    // Tile counts round up: M = 100 with sl.m = 64 gives two tiles, the second starting at row 64
    // with 36 rows left.
    const int mc = (int)ceil_div(M, sl.m), nc = (int)ceil_div(N, sl.n), kc = (int)ceil_div(K, sl.k);
    scalar_t b;
    b.f32 = beta;
    for (int m = 0; m < mc; m++) {
        const int rows = tile_extent(sl.m, M, m);
        for (int n = 0; n < nc; n++) {
            // s is the number of columns one lane holds. A tile narrower than 64 columns stays in
            // a single lane group of its own width, so 10 columns give s = 10.
            const int cols = tile_extent(sl.n, N, n), s = std::min(64, cols);
            for (int k = 0; k < kc; k++) {
                const int kk = tile_extent(sl.k, K, k), sk = std::min(64, kk);
                // A transposed L is stored K by M, so the tile starts at row k * sl.k, column m *
                // sl.m, and is turned during the load. It arrives as rows by kk in both branches,
                // and the multiply below needs no case of its own.
                if (L_trans) {
                    tpu_gdma_matrix_trans_S2L(l_tile, at(L, (int64_t)k * sl.k, M, (int64_t)m * sl.m, 4),
                                              kk, rows, sk, M, DT_FP32);
                } else {
                    tpu_gdma_matrix_S2L(l_tile, at(L, (int64_t)m * sl.m, K, (int64_t)k * sl.k, 4), rows,
                                        kk, sk, K, DT_FP32);
                }
                if (R_trans) {
                    tpu_gdma_matrix_trans_S2L(r_tile, at(R, (int64_t)n * sl.n, K, (int64_t)k * sl.k, 4),
                                              cols, kk, s, K, DT_FP32);
                } else {
                    tpu_gdma_matrix_S2L(r_tile, at(R, (int64_t)k * sl.k, N, (int64_t)n * sl.n, 4), kk,
                                        cols, s, N, DT_FP32);
                }
                // The last argument is false for k = 0, which overwrites what the previous output
                // tile left in acc, and true afterwards, which adds. With K = 150 and sl.k = 64
                // the first product starts the sum and two more are added.
                tpu_bdc_fp32_mm(acc, l_tile, r_tile, 0, rows, kk, cols, sk, s, false, k > 0);
            }
            const uint64_t c_at = at(C, (int64_t)m * sl.m, N, (int64_t)n * sl.n, 4);
            // C is read once per output tile, also when beta is 0, so it must be a readable M by N
            // matrix in every call.
            tpu_gdma_matrix_S2L(c_tile, c_at, rows, cols, s, N, DT_FP32);
            // The matrix tile seen as a tensor: 130 columns with s = 64 become 3 lanes of 64. The
            // element-wise commands also cover the 62 unused places in the last lane, while the
            // store below writes just cols columns.
            const dim4 shape = {rows, (int)ceil_div(cols, s), 1, s};
            tpu_bdc_fp_mul_C(c_tile, c_tile, b, &shape, nullptr, nullptr, DT_FP32);
            // Scaling by beta has to come first, since this adds alpha * acc onto c_tile. With
            // beta = 0.5, C = 4, alpha = 2 and a product of 3, the tile goes from 2 to 8.
            tpu_bdc_fp32_mac_C(c_tile, acc, alpha, &shape, nullptr, nullptr);
            tpu_gdma_matrix_L2S(at(Y, (int64_t)m * sl.m, N, (int64_t)n * sl.n, 4), c_tile, rows, cols,
                                s, N, DT_FP32);
        }
    }
}

}  // namespace

// A float as a 16-bit float: the mantissa truncated, too large (NaN
// included) to infinity, too small to zero.
static uint16_t fp32_to_fp16_trunc(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    const uint32_t s = u >> 31, e = (u >> 23) & 0xff, f = u & 0x7fffff;
    const int d = (int)e - 127;
    // NaN and infinity have an exponent field of 255, so they leave here with their sign kept.
    // 65536 has d = 16 and becomes infinity, while 65535 has d = 15 and is cut to 65504.
    if (d > 15) return (uint16_t)(0x7c00 | s << 15);
    if (d < -14 || (d == -14 && f <= 0x3ff)) return (uint16_t)(s << 15);
    // Subtracting 112 moves the exponent from bias 127 to bias 15. For 0.1 the field is 123 and
    // the top mantissa bits are 0x266, which gives 11 << 10 | 0x266 = 0x2e66.
    return (uint16_t)((e - 112) << 10 | s << 15 | f >> 13);
}

// The unnamed int is ignored. alpha and beta stand before L_col_num here but after it in
// general_mat_mul, and swapped arguments would convert silently between int and float.
void general_mat_mul_v2(global_addr_t L_addr, global_addr_t R_addr, global_addr_t C_addr,
                        global_addr_t Y_addr, int, int L_row_num, float alpha, float beta,
                        int L_col_num, int R_col_num, int L_trans, int R_trans, int has_bias) {
    gemm_f32(L_addr, R_addr, C_addr, Y_addr, L_row_num, alpha, beta, L_col_num, R_col_num,
             L_trans != 0, R_trans != 0, has_bias != 0, "general_mat_mul_v2", 439);
}

// Passing C as the output too works because each C tile is loaded before the same tile is stored,
// and the tiles do not overlap.
void general_mat_mul(global_addr_t L_addr, global_addr_t R_addr, global_addr_t C_addr, int,
                     int L_row_num, int L_col_num, float alpha, float beta, int R_col_num,
                     int L_trans, int R_trans, int has_bias) {
    gemm_f32(L_addr, R_addr, C_addr, C_addr, L_row_num, alpha, beta, L_col_num, R_col_num,
             L_trans != 0, R_trans != 0, has_bias != 0, "general_mat_mul", 260);
}

// out_fp32 is 0 for a 16-bit Y and 1 for a 32-bit Y; L, R and C are 16-bit in both cases.
void general_mat_mul_fp16(global_addr_t L, global_addr_t R, global_addr_t C, global_addr_t Y, int,
                          int M, float alpha, float beta, int K, int N, int L_trans, int R_trans,
                          int has_bias, int out_fp32) {
    const char *func = "general_mat_mul_fp16";
    if (M <= 0 || N <= 0) return;
    refuse_empty_k(K, func);
    const mm_slices sl = get_slice_num_fp16(M, K, N, L_trans != 0, has_bias != 0);
    check(tpu_bank_num() == 16, QK_SRC_PATH, 761, func, "tpu_bank_num() == 16");
    // As gemm_f32, with the tensor move's checks.
    qk::gl::check_whole(L, (int64_t)M * K, 2, false);
    qk::gl::check_whole(R, (int64_t)K * N, 2, false);
    qk::gl::check_whole(C, (int64_t)M * N, 2, false);
    qk::gl::check_whole(Y, (int64_t)M * N, out_fp32 ? 4 : 2, true);
    const uint32_t bank = (uint32_t)bank_bytes();
    // Two areas are used twice. prod and c_tile share bank 4, since the last partial product is
    // already added when C is loaded. wide lies over the L tile, and L and R are loaded afresh for
    // the next output tile.
    const local_addr_t l_tile = 0, r_tile = 2 * bank, prod = 4 * bank, c_tile = 4 * bank,
                       acc = 6 * bank, wide = 0;
    const int mc = (int)ceil_div(M, sl.m), nc = (int)ceil_div(N, sl.n), kc = (int)ceil_div(K, sl.k);
    scalar_t a16 = {}, b16 = {};
    a16.u16 = fp32_to_fp16_trunc(alpha);
    b16.u16 = fp32_to_fp16_trunc(beta);
    for (int m = 0; m < mc; m++) {
        const int rows = tile_extent(sl.m, M, m);
        for (int n = 0; n < nc; n++) {
            const int cols = tile_extent(sl.n, N, n);
            const dim4 out = {1, rows, 1, cols};
            // Matrix rows lie along the lane dimension, so the step from lane to lane in global
            // memory is one row of N elements.
            const dim4 gstride = {0, N, 0, 1};
            for (int k = 0; k < kc; k++) {
                const int kk = tile_extent(sl.k, K, k);
                const dim4 lshape = {1, rows, 1, kk};
                if (L_trans) {
                    check(M <= 64, QK_SRC_PATH, 805, func, "L_row_num <= 64");
                    // Lane r takes column r of the stored K by M matrix by stepping M elements
                    // along its row. With M = 3, row 2 and k = 4 come from element 4 * 3 + 2 = 14.
                    const dim4 ls = {1, 1, 1, M};
                    tpu_gdma_cpy_S2L(l_tile, at(L, (int64_t)k * sl.k, M, (int64_t)m * sl.m, 2), &lshape,
                                     nullptr, &ls, DT_FP16);
                } else {
                    const dim4 ls = {1, K, 1, 1};
                    tpu_gdma_cpy_S2L(l_tile, at(L, (int64_t)m * sl.m, K, (int64_t)k * sl.k, 2), &lshape,
                                     nullptr, &ls, DT_FP16);
                }
                // These multiplies do not accumulate, so the first product goes straight to acc
                // and later ones go to prod and are added after the multiply.
                const local_addr_t dst = k == 0 ? acc : prod;
                if (R_trans) {
                    // A transposed R is loaded as stored, one row of N per lane, and the multiply
                    // command does the transposing.
                    const dim4 rshape = {1, cols, 1, kk};
                    const dim4 rs = {0, K, 0, 1};
                    tpu_gdma_cpy_S2L(r_tile, at(R, (int64_t)n * sl.n, K, (int64_t)k * sl.k, 2), &rshape,
                                     nullptr, &rs, DT_FP16);
                    tpu_bdc_fp_mm_R_trans(dst, l_tile, r_tile, rows, kk, cols, DT_FP16, DT_FP16);
                } else {
                    const dim4 rshape = {1, kk, 1, cols};
                    tpu_gdma_cpy_S2L(r_tile, at(R, (int64_t)k * sl.k, N, (int64_t)n * sl.n, 2), &rshape,
                                     nullptr, &gstride, DT_FP16);
                    tpu_bdc_fp_mm(dst, l_tile, r_tile, rows, kk, cols, DT_FP16, DT_FP16, false);
                }
                if (k > 0) tpu_bdc_fp_add(acc, acc, prod, &out, nullptr, nullptr, nullptr, DT_FP16);
            }
            const int64_t off_r = (int64_t)m * sl.m, off_c = (int64_t)n * sl.n;
            tpu_gdma_cpy_S2L(c_tile, at(C, off_r, N, off_c, 2), &out, nullptr, &gstride, DT_FP16);
            tpu_bdc_fp_mul_C(c_tile, c_tile, b16, &out, nullptr, nullptr, DT_FP16);
            // alpha is applied once, after the sum over K is complete; inside the k loop it would
            // scale earlier products again.
            tpu_bdc_fp_mul_C(acc, acc, a16, &out, nullptr, nullptr, DT_FP16);
            tpu_bdc_fp_add(c_tile, c_tile, acc, &out, nullptr, nullptr, nullptr, DT_FP16);
            if (out_fp32 == 0) {
                tpu_gdma_cpy_L2S(at(Y, off_r, N, off_c, 2), c_tile, &out, &gstride, nullptr, DT_FP16);
            } else if (out_fp32 == 1) {
                // The sum was already rounded to 16 bits, so widening changes the format and adds
                // no precision.
                tpu_bdc_cast(wide, c_tile, &out, nullptr, nullptr, DT_FP32, DT_FP16, RM_HALF_TO_EVEN);
                tpu_gdma_cpy_L2S(at(Y, off_r, N, off_c, 4), wide, &out, &gstride, nullptr, DT_FP32);
            }
        }
    }
}

void cv_gemm(const void *param) {
    tpu_initialize();
    const uint32_t in = CV_FIELD(param, T, in_dtype), out = CV_FIELD(param, T, out_dtype);
    const global_addr_t L = CV_FIELD(param, T, L_addr), R = CV_FIELD(param, T, R_addr),
                        C = CV_FIELD(param, T, C_addr), Y = CV_FIELD(param, T, Y_addr);
    const int M = CV_FIELD(param, T, L_row_num), N = CV_FIELD(param, T, R_col_num),
              K = CV_FIELD(param, T, L_col_num);
    const int Lt = (int)CV_FIELD(param, T, L_trans), Rt = (int)CV_FIELD(param, T, R_trans);
    const float alpha = CV_FIELD(param, T, alpha), beta = CV_FIELD(param, T, beta);
    // Other pairs of codes issue no matrix commands and go straight to tpu_poll.
    if (in == kCodeF32 && out == kCodeF32) {
        general_mat_mul_v2(L, R, C, Y, 1, M, alpha, beta, K, N, Lt, Rt, 0);
    } else if (in == kCodeF16 && (out == kCodeF16 || out == kCodeF32)) {
        general_mat_mul_fp16(L, R, C, Y, 1, M, alpha, beta, K, N, Lt, Rt, 0, out == kCodeF32);
    }
    tpu_poll();
}

int dump_npu_memry(int npu_idx, int rows) {
    const int lanes = tpu_npu_num();
    if (npu_idx < 0 || npu_idx >= lanes) {
        printf("out of npu_num(%d) < %d\n", lanes, npu_idx);
        return -1;
    }
    const int size = tpu_local_mem_size_per_npu();
    const uint8_t *lane = (const uint8_t *)tpu_local_mem_addr(npu_idx, 0);
    auto print_run = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            const uint8_t v = lane[i];
            // Bytes with these four values are left out, so a position in the printed line does
            // not give an address. The bytes 01 ad 20 print as " 120".
            if (v == 0xad || v == 0xbe || v == 0xde || v == 0xef) continue;
            printf("%2x", v);
        }
        printf("\n");
    };
    printf("npu %d\n", npu_idx);
    if (rows <= 0) {
        print_run(0, size);
        return 0;
    }
    // Capping at size keeps each chunk at one byte or more. The last chunk takes the remainder: 10
    // bytes in 3 rows are split as 3, 3 and 4.
    const int chunks = std::min(rows, size);
    const int each = size / chunks;
    for (int r = 0; r < chunks; r++) {
        printf("[%d]", r);
        print_run(r * each, r + 1 < chunks ? (r + 1) * each : size);
    }
    return 0;
}
