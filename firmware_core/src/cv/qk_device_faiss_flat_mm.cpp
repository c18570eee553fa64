// The tiled product of the flat searches. Slices are chosen so that every
// operand fits its two-bank area and the estimated transfer of each operand
// does not outlast the product; then one parallel section per step stores
// the finished block, loads the next operands and multiplies the current
// ones, with two buffers of each operand in local memory.
#include "qk_device_faiss_flat_mm.h"

#include <algorithm>

#include "qk_device_cv_mm_pipe.h"
#include "qk_device_cv_mm_search.h"
#include "qk_device_cv_util.h"
#include "global_layer_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_seq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::cv {

namespace {

constexpr int64_t kMaxMoveCols = 65535;

// The slice sizes found: group widths, inner slice, row slice, column slice.
struct flat_fit {
    bool found;
    int g_L, g_R;
    int kcol, mr, ncol;
};

struct flat_types {
    data_type_t l_work, r_work, y_work, store;
    bool half, integer, narrow;
};

flat_types types_of(const flat_mm_args &a) {
    flat_types t = {};
    t.half = a.L_dtype == DT_FP16 || a.L_dtype == DT_BFP16;
    t.integer = tpu_is_data_type_int(a.L_dtype);
    if (t.integer) {
        t.l_work = a.L_dtype;
        t.r_work = a.R_dtype;
        t.y_work = tpu_is_data_type_signed(a.L_dtype) || tpu_is_data_type_signed(a.R_dtype)
                       ? DT_INT32
                       : DT_UINT32;
        t.store = t.y_work;
    } else {
        t.l_work = t.r_work = t.y_work = DT_FP32;
        t.narrow = t.half && a.Y_dtype != DT_FP32;
        t.store = t.narrow ? a.Y_dtype : DT_FP32;
    }
    return t;
}

// The search over group widths. With 16-bit float operands the 32-bit copies
// of the L slice with its column term, of the R slice and of a 16-bit result's
// block must each fit the one bank they are given.
flat_fit search_slices(const flat_mm_args &a, const flat_types &t) {
    const int64_t bank = bank_bytes(), A2 = 2 * bank;
    const int64_t M = a.M, K = a.K, N = a.N;
    const int E_L = tpu_eu_num(a.L_dtype), E_R = tpu_eu_num(a.R_dtype);
    const int s_L = tpu_data_type_size(a.L_dtype), s_R = tpu_data_type_size(a.R_dtype);
    const int64_t l_lim = t.half ? bank : A2, r_lim = t.half ? bank : A2;
    const int64_t y_lim = t.narrow ? bank : A2;
    const int64_t kc0 = K > 65535 ? (K - 1) / 65535 : 1;
    int64_t g_L = 2 * E_L, g_R = 2 * E_R;
    flat_fit remembered = {};
    for (;;) {
        const int64_t nR = ceil_div(N, g_R);
        int64_t rs = ceil_div(aligned_footprint(K, nR, 1, g_R, t.r_work), A2);
        int64_t cR = align_up(std::min<int64_t>(ceil_div(nR, rs), 65535), kLanes);
        const int64_t nL = ceil_div(K, g_L);
        int64_t ls = ceil_div(aligned_footprint(M, nL, 1, g_L, t.l_work), A2);
        int64_t mr = std::min<int64_t>(ceil_div(M, ls), 65535);
        const int64_t b =
            a.have_col ? align_up(aligned_footprint(1, cR, 1, g_R, t.l_work), 64) : 0;
        int64_t kc = kc0, kg = ceil_div(nL, kc);
        flat_fit fit = {};
        // One more slice of rows, of columns or of the inner length, while
        // there is one to cut. Rows are cut until the tile that did not fit
        // does (over holds while it does not): a tile only shrinks as the
        // count grows, so that count is found by halving, not one by one (a
        // record can have billions of rows).
        auto more_rows = [&](auto over) {
            if (ls >= M) return false;
            ls = std::min(qk::gl::smallest_fitting(
                              ls + 1, M, [&](int64_t s) { return !over(ceil_div(M, s)); }),
                          M);
            mr = ceil_div(M, ls);
            return true;
        };
        // Columns and inner slices are cut the same way, once the rows are
        // all cut: to the first count at which the tile that did not fit
        // does (over(count) holds while it does not), or to the last.
        auto more_cols = [&](auto over) {
            if (rs >= nR) return false;
            rs = std::min(qk::gl::smallest_fitting(rs + 1, nR, [&](int64_t s) { return !over(s); }),
                          nR);
            cR = ceil_div(nR, rs);
            return true;
        };
        auto more_inner = [&](auto over) {
            if (kc >= nL) return false;
            kc = std::min(qk::gl::smallest_fitting(kc + 1, nL, [&](int64_t s) { return !over(s); }),
                          nL);
            kg = ceil_div(nL, kc);
            return true;
        };
        auto y_over_cols = [&](int64_t rows, int64_t cols) {
            return aligned_footprint(rows, cols, 1, g_R, t.y_work) > y_lim ||
                   (t.narrow && aligned_footprint(rows, cols, 1, g_R, a.Y_dtype) > bank);
        };
        auto y_over = [&](int64_t rows) { return y_over_cols(rows, cR); };
        auto l_over_groups = [&](int64_t rows, int64_t groups) {
            return aligned_footprint(rows, groups, 1, g_L, t.l_work) > l_lim - b;
        };
        auto l_over = [&](int64_t rows) { return l_over_groups(rows, kg); };
        auto r_over = [&](int64_t groups, int64_t cols) {
            return aligned_footprint(std::min(g_L * groups, K), cols, 1, g_R, t.r_work) > r_lim;
        };
        for (;;) {
            if (y_over(mr)) {
                if (more_rows(y_over) ||
                    more_cols([&](int64_t s) { return y_over_cols(mr, ceil_div(nR, s)); }))
                    continue;
                break;
            }
            if (l_over(mr)) {
                if (more_rows(l_over) ||
                    more_inner([&](int64_t s) { return l_over_groups(mr, ceil_div(nL, s)); }))
                    continue;
                break;
            }
            const int64_t kcol = std::min(g_L * kg, K);
            if (r_over(kg, cR)) {
                if (cR > kLanes) {
                    cR -= kLanes;
                    continue;
                }
                if (more_inner([&](int64_t s) { return r_over(ceil_div(nL, s), cR); })) continue;
                break;
            }
            fit.found = true;
            fit.g_L = (int)g_L;
            fit.g_R = (int)g_R;
            fit.kcol = (int)kcol;
            fit.mr = (int)std::min(mr, M);
            fit.ncol = (int)std::min(cR * g_R, N);
            break;
        }
        if (!fit.found) return remembered;
        const double mr_ = fit.mr, kcol = fit.kcol, ncol = fit.ncol;
        const double compute = (double)ceil_div(g_R, E_R) *
                               (double)ceil_div(ceil_div(fit.ncol, g_R), kLanes) * mr_ * kcol;
        const double l_time =
            mr_ * kcol * s_L / ((double)std::min<int64_t>(g_L * s_L, 256) * 58 / 256);
        if (s_R * g_R <= 319) {
            const double r_time = ncol * kcol * s_R / ((double)(s_R * g_R) * 58 / 320);
            if (r_time > compute) {
                remembered = fit;
                g_R += E_R;
                continue;
            }
        }
        if (g_L * s_L <= 255 && l_time > compute) {
            remembered = fit;
            g_L += E_L;
            continue;
        }
        return fit;
    }
}

}  // namespace

namespace {

void check_operands_whole(const flat_mm_args &a, const flat_types &t, int64_t r_stride,
                          bool have_col) {
    using qk::gl::check_whole_rows;
    const int64_t rows = (int64_t)a.batch * a.M;
    check_whole_rows(a.L, rows, a.K, a.K, a.L_dtype, false);
    if (a.R_trans)
        check_whole_rows(a.R, (int64_t)a.batch * a.N, a.K, a.K, a.R_dtype, false);
    else
        check_whole_rows(a.R, (int64_t)a.batch * a.K, r_stride, a.N, a.R_dtype, false);
    if (have_col) check_whole_rows(a.col, 1, a.N, a.N, a.L_dtype, false);
    if (a.distance) check_whole_rows(a.row, 1, rows, rows, DT_FP32, false);
    check_whole_rows(a.Y, rows, a.N, a.N, t.store, true);
}

}  // namespace

void flat_matmul(const flat_mm_args &a, const flat_mm_site &site) {
    if (a.batch <= 0 || a.M <= 0 || a.N <= 0) return;
    refuse_unless(a.K > 0, site.path, __LINE__, site.func, "L_col_num > 0");
    const flat_types t = types_of(a);
    const flat_fit fit = search_slices(a, t);
    // A search that never fitted has no sizes to fall back on.
    refuse_unless(fit.found, site.path, __LINE__, site.func, "0");
    const int M = a.M, K = a.K, N = a.N;
    const int g_L = fit.g_L, g_R = fit.g_R;
    // A matrix move carries at most 65535 columns: a wider column slice is
    // cut to whole groups below that, which only shrinks its areas.
    const int Ms = fit.mr, Ks = fit.kcol,
              Ns = (int)std::min<int64_t>(fit.ncol, kMaxMoveCols / g_R * g_R);
    const bool have_col = a.have_col != 0 && !t.integer;

    check(tpu_bank_num() == 16, site.path, site.bank_line, site.func, "tpu_bank_num() == 16");
    const int bank = bank_bytes();
    const int ksec_full = std::min(g_L, Ks), nsec_full = std::min(g_R, Ns);
    const int64_t kgroups = ceil_div(Ks, ksec_full), ngroups = ceil_div(Ns, nsec_full);
    const int64_t l_size = aligned_footprint(Ms, kgroups, 1, ksec_full, a.L_dtype);
    const int64_t col_size = have_col ? aligned_footprint(1, ngroups, 1, nsec_full, a.L_dtype) : 0;
    const int64_t r_size = aligned_footprint(Ks, ngroups, 1, nsec_full, t.r_work);
    const int64_t y_size = aligned_footprint(Ms, ngroups, 1, nsec_full, t.y_work);
    const int64_t col_off = align_up(l_size, 64);
    check(col_off + col_size <= 2 * bank, site.path, site.bias_line, site.func,
          "((int)bias_l_addr[0] + bias_size) <= 2 * bank_size");
    check(r_size <= 2 * bank, site.path, site.r_line, site.func, "R_size <= 2 * bank_size");
    check(y_size <= 2 * bank, site.path, site.y_line, site.func, "Y_size <= 2 * bank_size");

    const local_addr_t l_buf[2] = {0, (local_addr_t)(2 * bank)};
    const local_addr_t r_buf[2] = {(local_addr_t)(4 * bank), (local_addr_t)(6 * bank)};
    const local_addr_t y_buf[2] = {(local_addr_t)(8 * bank),
                                   (local_addr_t)((t.narrow ? 9 : 10) * bank)};
    // The 32-bit block of a 16-bit result.
    const local_addr_t y_wide = 10 * bank;
    const local_addr_t l_wide = 12 * bank, r_wide = 13 * bank;
    const local_addr_t col_wide =
        (local_addr_t)(12 * bank + align_up(aligned_footprint(Ms, kgroups, 1, ksec_full, DT_FP32), 64));
    // The row term of the distances, one row in lane 0, spread behind it.
    const local_addr_t row_buf[2] = {(local_addr_t)(12 * bank), (local_addr_t)(13 * bank)};
    const int lsz = tpu_data_type_size(a.L_dtype), rsz = tpu_data_type_size(a.R_dtype),
              ysz = tpu_data_type_size(t.store);
    const int64_t r_stride = a.use_R_row_stride && !a.R_trans ? a.R_row_stride : N;
    const int mc = (int)ceil_div(M, Ms), nc = (int)ceil_div(N, Ns), kc = (int)ceil_div(K, Ks);

    // The steps in visiting order: batch, row slice, column slice, inner slice.
    odometer od;
    od.cnt[0] = a.batch, od.cnt[1] = mc, od.cnt[2] = nc, od.cnt[3] = kc;
    buffer_pair lp, rp, cp, yp, wp;
    auto next_step = [&] {
        mm_step s = batch_step(od, M, Ms, N, Ns, K, Ks);
        s.load_bias = have_col && s.last_k;
        s.l_buf = lp.take(s.load_l);
        s.r_buf = rp.take(s.load_r);
        s.bias_buf = cp.take(s.load_bias);
        // The row term takes turns of its own between its two areas.
        s.row_term_buf = wp.take(a.distance && s.last_k);
        s.out_buf = yp.latest;
        if (s.last_k) yp.latest = 1 - yp.latest;
        od.advance();
        return s;
    };

    scalar_t upper = {};
    upper.f32 = a.upper_limit;
    if (t.y_work != DT_FP32) upper = tpu_cast(upper, t.y_work, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    scalar_t alpha = {};
    alpha.f32 = a.alpha;

    const int64_t S = step_count(a.batch, mc, nc, kc);
    step_window steps;
    for (int64_t st = 0; st <= S + 1; st++) {
        if (st < S) steps[st] = next_step();
        tpu_parallel_start();
        if (st >= 2 && steps[st - 2].last_k) {
            const mm_step &s = steps[st - 2];
            store_block(a.Y, y_buf[s.out_buf], s, M, N, g_R, ysz, t.store);
        }
        if (st < S) {
            const mm_step &s = steps[st];
            if (s.load_l) {
                const uint64_t src =
                    a.L + (uint64_t)((((int64_t)s.batch * M + s.row_off) * K + s.k_off) * lsz);
                tpu_gdma_matrix_S2L(l_buf[s.l_buf], src, s.rows, s.depth, std::min(g_L, s.depth),
                                    K, a.L_dtype);
            }
            if (s.load_r) {
                const int sec = std::min(g_R, s.cols);
                if (a.R_trans) {
                    const int64_t base = (int64_t)s.batch * N * K;
                    const uint64_t src =
                        a.R + (uint64_t)((base + (int64_t)s.col_off * K + s.k_off) * rsz);
                    tpu_gdma_matrix_trans_S2L(r_buf[s.r_buf], src, s.cols, s.depth, sec, K,
                                              a.R_dtype);
                } else {
                    const int64_t base = (int64_t)s.batch * K * r_stride;
                    const uint64_t src =
                        a.R + (uint64_t)((base + (int64_t)s.k_off * r_stride + s.col_off) * rsz);
                    tpu_gdma_matrix_S2L(r_buf[s.r_buf], src, s.depth, s.cols, sec,
                                        (uint32_t)r_stride, a.R_dtype);
                }
            }
            // The column row sits after the L slice of either L area but
            // takes its own turns between them: with a reused L slice, the
            // row being loaded is never the one the tensor engine reads.
            if (s.load_bias) {
                tpu_gdma_matrix_S2L(l_buf[s.bias_buf] + (local_addr_t)col_off,
                                    a.col + (uint64_t)s.col_off * lsz, 1, s.cols,
                                    std::min(g_R, s.cols), N, a.L_dtype);
            }
            if (a.distance && s.last_k) {
                tpu_gdma_matrix_S2L(row_buf[s.row_term_buf],
                                    a.row + ((uint64_t)s.batch * M + s.row_off) * 4, 1, s.rows,
                                    s.rows, s.rows, DT_FP32);
            }
        }
        if (st >= 1 && st <= S) {
            const mm_step &s = steps[st - 1];
            const int ksec = std::min(g_L, s.depth), nsec = std::min(g_R, s.cols);
            local_addr_t lsrc = l_buf[s.l_buf], rsrc = r_buf[s.r_buf];
            local_addr_t bsrc = l_buf[s.bias_buf] + (local_addr_t)col_off;
            const dim4 lshape = {s.rows, (int)ceil_div(s.depth, ksec), 1, ksec};
            const dim4 out = {s.rows, (int)ceil_div(s.cols, nsec), 1, nsec};
            const local_addr_t acc = t.narrow ? y_wide : y_buf[s.out_buf];
            if (a.distance && s.load_l)
                tpu_bdc_fp_mul_C(lsrc, lsrc, alpha, &lshape, nullptr, nullptr, DT_FP32);
            if (t.half) {
                // Freshly loaded operands widened to 32-bit floats.
                if (s.load_l)
                    tpu_bdc_cast(l_wide, lsrc, &lshape, nullptr, nullptr, DT_FP32, a.L_dtype,
                                 RM_HALF_TO_EVEN);
                if (s.load_r) {
                    const dim4 rs = {s.depth, (int)ceil_div(s.cols, nsec), 1, nsec};
                    tpu_bdc_cast(r_wide, rsrc, &rs, nullptr, nullptr, DT_FP32, a.R_dtype,
                                 RM_HALF_TO_EVEN);
                }
                if (s.load_bias) {
                    const dim4 bs = {1, (int)ceil_div(s.cols, nsec), 1, nsec};
                    tpu_bdc_cast(col_wide, bsrc, &bs, nullptr, nullptr, DT_FP32, a.L_dtype,
                                 RM_HALF_TO_EVEN);
                }
                lsrc = l_wide, rsrc = r_wide, bsrc = col_wide;
            }
            if (t.integer) {
                if (s.first_k) {
                    tpu_bdc_int_mm(acc, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                   a.L_dtype, a.R_dtype, 0, RM_HALF_TO_EVEN);
                } else {
                    // The other Y buffer is free: its block was stored when
                    // this block began.
                    const local_addr_t tmp = y_buf[1 - s.out_buf];
                    tpu_bdc_int_mm(tmp, lsrc, rsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                   a.L_dtype, a.R_dtype, 0, RM_HALF_TO_EVEN);
                    tpu_bdc_int_add(acc, acc, tmp, &out, nullptr, nullptr, nullptr, t.y_work,
                                    t.y_work, t.y_work, 0, RM_HALF_TO_EVEN, true);
                }
            } else {
                tpu_bdc_fp32_mm(acc, lsrc, rsrc, bsrc, s.rows, s.depth, s.cols, ksec, nsec,
                                s.load_bias, !s.first_k);
            }
            if (s.last_k) {
                if (a.distance) {
                    // Row i of the block (its n index) gets value i of the
                    // row term, spread to every lane of the block.
                    const local_addr_t src = row_buf[s.row_term_buf];
                    const local_addr_t spread = src + (local_addr_t)align_up(s.rows * 4, 64);
                    const dim4 bshape = {1, std::min(out.c, kLanes), 1, s.rows};
                    tpu_bdc_npu_bcast(spread, src, &bshape, DT_FP32);
                    const dim4 rstride = {1, 0, 0, 0};
                    tpu_bdc_fp_add(acc, acc, spread, &out, nullptr, nullptr, &rstride, DT_FP32);
                }
                if (a.relu) {
                    tpu_bdc_relu(acc, acc, &out, nullptr, nullptr, t.y_work);
                    if (a.upper_limit > 0)
                        tpu_bdc_min_C(acc, acc, upper, &out, nullptr, nullptr, t.y_work);
                }
                if (t.narrow)
                    tpu_bdc_cast(y_buf[s.out_buf], y_wide, &out, nullptr, nullptr, a.Y_dtype,
                                 DT_FP32, RM_HALF_TO_EVEN);
            }
        }
        tpu_parallel_end();
        // Once the first step's moves are issued (their own checks first),
        // every matrix the steps read or write, whole: a vast record ends
        // here instead of running, or being recorded, step by step.
        if (st == 0) check_operands_whole(a, t, r_stride, have_col);
    }
}

}  // namespace qk::cv
