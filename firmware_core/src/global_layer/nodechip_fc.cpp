// The fully connected layer: the routing between the general tiled product
// and the two large-weight products, the tile search with its cycle model,
// and the three pipelines.
#include "nodechip_fc.h"

#include <initializer_list>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Multiplies L (M x K) by R (K x N), adds an optional bias row, applies an optional ReLU with a
// ceiling and writes Y, in tiles that fit the local memory banks. nodechip_fc picks one of three
// products from the shapes and types. The general one searches tile sizes, fixes a bank layout and
// lets run_pipeline overlap storing, loading and computing; the two large-weight ones keep L
// resident and pass R through run_slices. In both pipelines a tile is computed one step after its
// load and a finished output is stored one step later, so buffers come in pairs.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_fc";

namespace {

constexpr int kNpu = 64;
// Widest column slice the large-weight search may reach.
constexpr int64_t kMaxSliceWidth = 25600256;
// Columns of one N-slice of the FP32 large-weight product and of its sections.
constexpr int kFp32SliceCols = 256 * kNpu;
constexpr int kFp32SectionCols = 256;

using qk::ceil_div;
int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

int bank_size() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }
// Bank numbers are the unit of all layouts below: bank 4 starts at four times the bank size, at
// the same local address in each lane.
local_addr_t bank_addr(int bank) { return (local_addr_t)(bank * bank_size()); }

// The two 16-bit float types, which the general product widens to FP32 before multiplying.
bool is_half(data_type_t t) { return t == DT_FP16 || t == DT_BFP16; }

// Bytes per lane of a local tensor in the aligned layout from lane 0.
int64_t tensor_bytes(int64_t n, int64_t c, int64_t h, int64_t w, data_type_t dtype) {
    // The extents must fit an int. The stride of the n axis already includes the alignment
    // padding, so multiplying it by n gives what the tensor really occupies rather than its bare
    // element count.
    const dim4 shape = {(int)n, (int)c, (int)h, (int)w};
    dim4 stride;
    tpu_aligned_stride(&stride, 0, &shape, dtype);
    return (int64_t)stride.n * n * tpu_data_type_size(dtype);
}

// Bytes per lane of an r x q matrix tile in sections of w columns.
int64_t footprint(int64_t r, int64_t q, int64_t w, data_type_t dtype) {
    // The rows go on the n axis and the sections on the c axis, which is spread over the lanes.
    // With 64 lanes, q = 3200 and w = 32 make 100 sections, so the fullest lanes hold two sections
    // per row and the size is counted for those.
    return tensor_bytes(r, ceil_div(q, w), 1, w, dtype);
}

scalar_t limit_in(float limit, data_type_t dtype) {
    scalar_t v;
    v.f32 = limit;
    return tpu_cast(v, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

// ReLU in place and, for a positive limit, the minimum with it.
void relu_and_limit(local_addr_t addr, const dim4 &shape, data_type_t dtype,
                    float relu_upper_limit) {
    tpu_bdc_relu(addr, addr, &shape, nullptr, nullptr, dtype);
    // A limit of zero or below means no ceiling.
    if (relu_upper_limit > 0.0f)
        tpu_bdc_min_C(addr, addr, limit_in(relu_upper_limit, dtype), &shape, nullptr, nullptr,
                      dtype);
}

// Negative extents would be tiled as huge sizes: refused whatever the switch.
void refuse_negative(const char *func, int batch_num, int M, int K, int N) {
    QK_ASSERT_AT(batch_num >= 0, func, __LINE__, "batch_num >= 0", "none.");
    QK_ASSERT_AT(M >= 0, func, __LINE__, "L_row_num >= 0", "none.");
    QK_ASSERT_AT(K >= 0, func, __LINE__, "L_col_num >= 0", "none.");
    QK_ASSERT_AT(N >= 0, func, __LINE__, "R_col_num >= 0", "none.");
}

bool empty(int batch_num, int M, int K, int N) {
    return batch_num == 0 || M == 0 || K == 0 || N == 0;
}

// Refuses negative extents; true when the product is empty and nothing is
// to be issued.
bool nothing_to_do(const char *func, int batch_num, int M, int K, int N) {
    refuse_negative(func, batch_num, M, K, N);
    return empty(batch_num, M, K, N);
}

// Split of the seven banks between one R buffer and one Y buffer in the
// ratio of their slice footprints, in banks for R.
int r_share(int64_t Rs, int64_t Ys, int half) {
    // Adding 0.5 before truncation rounds to the nearest bank. With Rs = 300, Ys = 100 and half =
    // 7 the share is 5.25, so R gets 5 banks and Y the other 2. A very small Rs can round to 0
    // banks, which is why split_areas takes a minimum.
    const float d = (float)half * ((float)Rs / (float)(Rs + Ys));
    return (int)((double)d + 0.5);
}

// ---- general_matmul: the tile search ----------------------------------------------------

struct mm_problem {
    // Shapes and types of one product, fixed before the tile search. The tiles are measured in ct
    // and at rather than in the stored types, because the widened copies and sums need the larger
    // room.
    int M, K, N;
    bool have_bias;
    data_type_t L_dtype, R_dtype, Y_dtype;
    data_type_t ct;  // compute type of L and R tiles
    data_type_t at;  // accumulator type
    bool half_L, half_Y;
};

struct mm_fit {
    // Tile extents along M, N and K, then the section widths of L and R in columns. These are
    // full-tile sizes; tile_at cuts the last tile of each axis down to what is left.
    int64_t mf, nf, kf;
    int wL, wR;
};

// One search over the tile sizes for the widths wL and wR; false when no
// fit exists (fit then holds the sizes where the search stopped).
bool search_tiles(const mm_problem &p, int wL, int wR, mm_fit *fit) {
    // Starts from the fewest sections that each matrix alone would need, then tests Y, L and R in
    // that order. Any change goes back to the Y test, because a smaller count on one axis alters
    // the tiles of two matrices. Every round raises a section count or lowers rc, so the loop
    // ends.
    const int64_t two_banks = 2 * (int64_t)bank_size();
    const int64_t M = p.M, K = p.K, N = p.N;
    int64_t ksecs = K <= 65535 ? 1 : (K - 1) / 65535;
    const int64_t Rg = ceil_div(N, wR);
    int64_t nsecs = ceil_div(footprint(K, N, wR, p.ct), two_banks);
    int64_t rc = min64(ceil_div(Rg, nsecs), 65535);
    // Rounds up to whole lane rows, so that no lane idles. With N = 1000 and wR = 32 there are 32
    // groups, rounded to 64; the excess is harmless because nf is cut back to N at the end.
    rc = ceil_div(rc, kNpu) * kNpu;
    const int64_t Lg = ceil_div(K, wL);
    int64_t msecs = ceil_div(footprint(M, K, wL, p.ct), two_banks);
    int64_t mslice = min64(ceil_div(M, msecs), 65535);
    // The bias row shares the two banks of the L tile, so its room is taken off L's. It is sized
    // for the starting rc, which the loop only ever lowers, so the reserve stays large enough.
    const int64_t bias_room = p.have_bias ? qk::align_up(footprint(1, rc * wR, wR, p.ct), 64) : 0;
    int64_t kg = ceil_div(Lg, ksecs);
    // The search steps a count up one at a time until its condition holds
    // (or the count reaches its last value). Each condition only grows
    // easier as its count grows, so the stop is found by halving: the same
    // counts as the steps, in logarithmic time for vast extents.
    auto first_fit = [](int64_t count, int64_t last, auto fits) {
        return min64(::qk::gl::smallest_fitting(count + 1, last, fits), last);
    };
    auto y_fits = [&](int64_t ms, int64_t cols) {
        // The accumulator may take two banks. When L and Y are both half types, the output buffers
        // are single banks, so the tile in Y's own type has to fit one bank as well.
        return footprint(ms, cols * wR, wR, p.at) <= two_banks &&
               !(p.half_L && p.half_Y && footprint(ms, cols * wR, wR, p.Y_dtype) > bank_size());
    };
    auto l_fits = [&](int64_t ms, int64_t groups) {
        return footprint(ms, groups * wL, wL, p.ct) <= two_banks - bias_room;
    };
    auto r_fits = [&](int64_t groups, int64_t cols) {
        // R has as many rows as L's tile has columns, which is wL x groups but never more than K.
        return footprint(min64((int64_t)wL * groups, K), cols * wR, wR, p.ct) <= two_banks;
    };
    bool found = false;
    for (;;) {
        if (!y_fits(mslice, rc)) {
            // Y does not depend on K, so only more row or column sections can help. Rows are split
            // first, and columns only when each tile is down to a single row.
            if (msecs < M) {
                msecs = first_fit(msecs, M, [&](int64_t s) { return y_fits(ceil_div(M, s), rc); });
                mslice = ceil_div(M, msecs);
            } else if (nsecs < Rg) {
                nsecs = first_fit(nsecs, Rg,
                                  [&](int64_t s) { return y_fits(mslice, ceil_div(Rg, s)); });
                rc = ceil_div(Rg, nsecs);
            } else {
                break;
            }
            continue;
        }
        if (!l_fits(mslice, kg)) {
            // L does not depend on N, so the choice is between M and K. Splitting K comes last
            // because it makes partial sums that later tiles must add to.
            if (msecs < M) {
                msecs = first_fit(msecs, M, [&](int64_t s) { return l_fits(ceil_div(M, s), kg); });
                mslice = ceil_div(M, msecs);
            } else if (ksecs < Lg) {
                ksecs = first_fit(ksecs, Lg,
                                  [&](int64_t s) { return l_fits(mslice, ceil_div(Lg, s)); });
                kg = ceil_div(Lg, ksecs);
            } else {
                break;
            }
            continue;
        }
        if (!r_fits(kg, rc)) {
            if (rc > kNpu) {
                // Takes one section off each lane: 200 groups need 4 per lane, 136 need 3. Once no
                // more than 64 groups are left, only a split of K can make R smaller.
                rc -= kNpu;
                nsecs = ceil_div(Rg, rc);
            } else if (ksecs < Lg) {
                ksecs = first_fit(ksecs, Lg,
                                  [&](int64_t s) { return r_fits(ceil_div(Lg, s), rc); });
                kg = ceil_div(Lg, ksecs);
            } else {
                break;
            }
            continue;
        }
        found = true;
        break;
    }
    // Group counts were rounded up, so each tile extent is cut back to the matrix. This also runs
    // after a failed search, whose sizes the caller may still use.
    fit->mf = min64(mslice, M);
    fit->nf = min64(rc * wR, N);
    fit->kf = min64((int64_t)wL * kg, K);
    fit->wL = wL;
    fit->wR = wR;
    return found;
}

// The search, refined by the cycle model: a column section is widened while
// its load is estimated to take longer than the matrix unit.
mm_fit choose_tiles(const mm_problem &p) {
    const int EL = tpu_eu_num(p.L_dtype), ER = tpu_eu_num(p.R_dtype);
    const int sL = tpu_data_type_size(p.L_dtype), sR = tpu_data_type_size(p.R_dtype);
    // Both widths start at two units' worth of elements and grow by one unit at a time, with a
    // fresh tile search for each pair of widths.
    int wL = 2 * EL, wR = 2 * ER;
    mm_fit remembered{};
    bool have_remembered = false;
    for (;;) {
        mm_fit fit;
        // A wider section can make the tiles impossible to fit. The last fit that worked is then
        // returned; if none ever did, the failed sizes go back and the size checks in
        // general_matmul judge them.
        if (!search_tiles(p, wL, wR, &fit)) return have_remembered ? remembered : fit;
        // Cycles of the matrix unit: units per section times sections per lane times rows times
        // inner size. With ER = 16, wR = 32 and nf = 4096 there are 128 sections, 2 per lane, so
        // each row and inner element costs 2 x 2 = 4.
        const float compute = (float)ceil_div(wR, ER) * (float)ceil_div(ceil_div(fit.nf, wR), kNpu) *
                              (float)fit.mf * (float)fit.kf;
        // Bytes over a load rate that grows with the section width up to 256 bytes. A section of
        // 32 FP32 columns is 128 bytes wide and so counts at half the full rate, 29 instead of 58.
        const float l_cost = (float)fit.mf * (float)fit.kf * (float)sL /
                             (58.0f * (float)min64((int64_t)wL * sL, 256) / 256.0f);
        // From 256 bytes on, a wider section no longer improves the modelled rate, so widening
        // stops there. The same bound on L below guarantees that the loop ends.
        const bool r_counted = wR * sR <= 255;
        const float r_cost =
            (float)fit.nf * (float)fit.kf * (float)sR / (58.0f * (float)(wR * sR) / 256.0f);
        if (r_counted && r_cost > compute) {
            remembered = fit;
            have_remembered = true;
            wR += ER;
        } else if (l_cost > compute && wL * sL <= 255) {
            remembered = fit;
            have_remembered = true;
            wL += EL;
        } else {
            return fit;
        }
    }
}

// ---- general_matmul: the pipeline ------------------------------------------------------

struct mm_tile {
    // One step of the general pipeline: tile indices, the extents cut to the matrix edge, and the
    // local addresses that load_tile fills in. Keeping the addresses in the tile lets the next
    // step compute from them after the buffer indices have moved on.
    int64_t b, mi, ni, ki;
    int m, n, k;
    bool l_reused, r_reused, add_bias;
    local_addr_t L, R, bias;
};

struct mm_store {
    // An output tile finished in one step and waiting to be written out in the next step's
    // parallel section.
    bool pending;
    int64_t b, mi, ni;
    int m, n;
    local_addr_t Y;
};

struct mm_run {
    // Everything fixed for one run: the problem, its tile sizes, global addresses, section counts
    // and local layout. bias_off is the distance from the start of an L buffer to the bias row
    // behind it.
    mm_problem p;
    mm_fit f;
    global_addr_t L, R, bias, Y;
    bool R_transpose, if_relu;
    float relu_upper_limit;
    int64_t msecs, nsecs, ksecs;
    local_addr_t Lbuf[2], Rbuf[2], Ybuf[2], acc, Lcopy, Rcopy;
    int64_t bias_off;
};

mm_tile tile_at(const mm_run &r, int64_t t) {
    mm_tile x{};
    // K runs fastest, then N, then M, then the batch, so all partial sums of one output tile
    // follow each other. With ksecs = 2 and nsecs = 3, t = 7 gives ki = 1, ni = 0, mi = 1.
    x.ki = t % r.ksecs;
    x.ni = t / r.ksecs % r.nsecs;
    // Saturated like the tile count: sections from a record may be anything.
    int64_t kn, knm;
    if (__builtin_mul_overflow(r.ksecs, r.nsecs, &kn)) kn = INT64_MAX;
    if (__builtin_mul_overflow(kn, r.msecs, &knm)) knm = INT64_MAX;
    x.mi = t / kn % r.msecs;
    x.b = t / knm;
    x.m = (int)min64(r.f.mf, r.p.M - x.mi * r.f.mf);
    x.n = (int)min64(r.f.nf, r.p.N - x.ni * r.f.nf);
    x.k = (int)min64(r.f.kf, r.p.K - x.ki * r.f.kf);
    // With K whole, moving to the next column tile needs the same L tile again. R stays the same
    // across row tiles only if neither K nor N is cut. The first tile of a run always loads, so a
    // new batch reloads both.
    x.l_reused = r.ksecs == 1 && x.ni > 0;
    x.r_reused = r.ksecs == 1 && r.nsecs == 1 && x.mi > 0;
    // The bias must enter the sum once, so it goes with the last K tile only.
    x.add_bias = r.p.have_bias && x.ki == r.ksecs - 1;
    return x;
}

// Element offset b x plane + row x pitch + col, in wrapping unsigned
// arithmetic: with the model off nothing refuses an impossible size before
// the offsets are formed.
uint64_t elem_offset(int64_t b, int64_t plane, int64_t row, int64_t pitch, int64_t col) {
    return (uint64_t)b * (uint64_t)plane + (uint64_t)row * (uint64_t)pitch + (uint64_t)col;
}

void store_tile(const mm_run &r, const mm_store &s) {
    const int64_t M = r.p.M, N = r.p.N;
    const uint64_t at = elem_offset(s.b, M * N, s.mi * r.f.mf, N, s.ni * r.f.nf);
    tpu_gdma_matrix_L2S(r.Y + at * tpu_data_type_size(r.p.Y_dtype), s.Y, s.m, s.n,
                        (uint32_t)min64(s.n, r.f.wR), (uint32_t)N, r.p.Y_dtype);
}

void load_tile(const mm_run &r, mm_tile &x, int l_idx, int r_idx, int64_t step) {
    const int64_t M = r.p.M, K = r.p.K, N = r.p.N;
    const int sL = tpu_data_type_size(r.p.L_dtype), sR = tpu_data_type_size(r.p.R_dtype);
    const int64_t m_first = x.mi * r.f.mf, k_first = x.ki * r.f.kf, n_first = x.ni * r.f.nf;
    const uint32_t wl = (uint32_t)min64(x.k, r.f.wL), wr = (uint32_t)min64(x.n, r.f.wR);
    // The index names the buffer to be filled next, since run_pipeline flips it after each load. A
    // reused tile therefore lies in the other one.
    x.L = r.Lbuf[x.l_reused ? l_idx ^ 1 : l_idx];
    x.R = r.Rbuf[x.r_reused ? r_idx ^ 1 : r_idx];
    if (!x.l_reused) {
        const uint64_t at = elem_offset(x.b, M * K, m_first, K, k_first);
        tpu_gdma_matrix_S2L(x.L, r.L + at * sL, x.m, x.k, wl, (uint32_t)K, r.p.L_dtype);
    }
    if (!x.r_reused) {
        // A transposed R is stored as N rows of K, so the row pitch is K and the tile starts at
        // row n_first. The move transposes it, and the local tile has the same k x n form on both
        // paths.
        if (r.R_transpose) {
            const uint64_t at = elem_offset(x.b, N * K, n_first, K, k_first);
            tpu_gdma_matrix_trans_S2L(x.R, r.R + at * sR, x.n, x.k, wr, (uint32_t)K,
                                      r.p.R_dtype);
        } else {
            const uint64_t at = elem_offset(x.b, K * N, k_first, N, n_first);
            tpu_gdma_matrix_S2L(x.R, r.R + at * sR, x.k, x.n, wr, (uint32_t)N, r.p.R_dtype);
        }
    }
    if (x.add_bias) {
        // Chosen by step parity and not by x.L: when L is reused over several steps, x.L stays the
        // same, and the incoming bias would overwrite the one that the tile being computed still
        // reads.
        x.bias = r.Lbuf[step % 2] + (local_addr_t)r.bias_off;
        // One row of N values in L's type, shared by all rows and batches, so neither index enters
        // the offset.
        tpu_gdma_matrix_S2L(x.bias, r.bias + (uint64_t)n_first * sL, 1, x.n, wr, (uint32_t)N,
                            r.p.L_dtype);
    }
}

// Computes tile x; true when it finished an output tile in Ybuf[y_idx].
bool compute_tile(const mm_run &r, const mm_tile &x, int y_idx) {
    const int wl = (int)min64(x.k, r.f.wL), wr = (int)min64(x.n, r.f.wR);
    const dim4 l_shape = {x.m, (int)ceil_div(x.k, wl), 1, wl};
    const dim4 r_shape = {x.k, (int)ceil_div(x.n, wr), 1, wr};
    const dim4 y_shape = {x.m, (int)ceil_div(x.n, r.f.wR), 1, wr};
    local_addr_t L = x.L, R = x.R, bias = x.bias;
    // The products run on FP32 copies. There is a single copy of each operand, and for a reused
    // tile it still holds the earlier cast, so the cast is skipped.
    if (r.p.half_L) {
        if (!x.l_reused)
            tpu_bdc_cast(r.Lcopy, x.L, &l_shape, nullptr, nullptr, DT_FP32, r.p.L_dtype,
                         RM_HALF_TO_EVEN);
        if (!x.r_reused)
            tpu_bdc_cast(r.Rcopy, x.R, &r_shape, nullptr, nullptr, DT_FP32, r.p.R_dtype,
                         RM_HALF_TO_EVEN);
        if (x.add_bias) {
            const dim4 b_shape = {1, (int)ceil_div(x.n, wr), 1, wr};
            bias = r.Lcopy + (local_addr_t)r.bias_off;
            tpu_bdc_cast(bias, x.bias, &b_shape, nullptr, nullptr, DT_FP32, r.p.L_dtype,
                         RM_HALF_TO_EVEN);
        }
        L = r.Lcopy;
        R = r.Rcopy;
    }
    const local_addr_t Y = r.Ybuf[y_idx];
    // A half output is summed in the FP32 accumulator and narrowed once at the end; otherwise the
    // sums grow directly in the output buffer.
    const local_addr_t acc = r.p.half_Y ? r.acc : Y;
    if (tpu_is_data_type_fp(r.p.L_dtype)) {
        // The last argument adds to what acc already holds, and so is set from the second K tile
        // on.
        tpu_bdc_fp32_mm(acc, L, R, x.add_bias ? bias : 0, x.m, x.k, x.n, wl, wr, x.add_bias,
                        x.ki > 0);
    } else if (x.ki == 0) {
        tpu_bdc_int_mm(Y, L, R, x.m, x.k, x.n, wl, wr, r.p.L_dtype, r.p.R_dtype, 0,
                       RM_HALF_TO_EVEN);
    } else {
        // The integer product is not given an accumulate flag, so later K tiles go into the other
        // Y buffer and are added from there. That buffer is free: the tile before this one had the
        // same output still unfinished, so no store can be running from it.
        const local_addr_t other = r.Ybuf[y_idx ^ 1];
        tpu_bdc_int_mm(other, L, R, x.m, x.k, x.n, wl, wr, r.p.L_dtype, r.p.R_dtype, 0,
                       RM_HALF_TO_EVEN);
        const dim4 full = {(int)r.f.mf, (int)ceil_div(r.f.nf, r.f.wR), 1, r.f.wR};
        tpu_bdc_int_add(Y, Y, other, &full, nullptr, nullptr, nullptr, r.p.Y_dtype, r.p.Y_dtype,
                        r.p.Y_dtype, 0, RM_HALF_TO_EVEN, true);
    }
    // ReLU has to wait for the complete sum. Partial sums of -5 and 3 give -2 and then 0, while
    // clipping after the first would leave 3.
    if (x.ki != r.ksecs - 1) return false;
    if (r.if_relu) relu_and_limit(acc, y_shape, r.p.at, r.relu_upper_limit);
    if (r.p.half_Y)
        tpu_bdc_cast(Y, acc, &y_shape, nullptr, nullptr, r.p.Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
    return true;
}

void run_pipeline(mm_run &r, int batch_num) {
    // Saturated: extents from a record may be anything; the first command of
    // an impossible size is refused by the models long before the end.
    int64_t T = batch_num;
    for (const int64_t f : {(int64_t)r.msecs, (int64_t)r.nsecs, (int64_t)r.ksecs})
        if (__builtin_mul_overflow(T, f, &T)) T = INT64_MAX - 2;
    int l_idx = 0, r_idx = 0, y_idx = 0;
    mm_tile prev{};
    mm_store store{};
    // Step t stores the output finished in step t - 1, loads tile t and computes tile t - 1, all
    // in one parallel section. The three parts must therefore touch different buffers, and the
    // last two steps load nothing.
    for (int64_t t = 0; t < T + 2; t++) {
        tpu_parallel_start();
        if (store.pending) {
            store_tile(r, store);
            store.pending = false;
        }
        mm_tile cur{};
        if (t < T) {
            cur = tile_at(r, t);
            load_tile(r, cur, l_idx, r_idx, t);
        }
        if (t >= 1 && t - 1 < T && compute_tile(r, prev, y_idx)) {
            // The store is only noted here and issued in the next section, after the computation
            // has ended. Flipping y_idx makes the next output start in the buffer that is not
            // being written out.
            store = {true, prev.b, prev.mi, prev.ni, prev.m, prev.n, r.Ybuf[y_idx]};
            y_idx ^= 1;
        }
        tpu_parallel_end();
        if (t < T) {
            // An index moves only after a real load. A reused tile leaves it alone, so the buffer
            // in use is not handed out for the next load.
            if (!cur.l_reused) l_idx ^= 1;
            if (!cur.r_reused) r_idx ^= 1;
        }
        prev = cur;
    }
}

// ---- large-weight products: shared parts ---------------------------------------------

struct db_areas {
    // Bytes per lane of one R buffer and of one Y buffer; each exists twice.
    int64_t R_avail, Y_avail;
};

db_areas split_areas(int64_t Rs, int64_t Ys, int min_r_share) {
    // Two banks are kept for L and the rest serves two equal R and Y pairs. With 16 banks that is
    // 7 per pair; equal footprints give 3.5, rounded to 4 banks for R and 3 for Y.
    const int half = (tpu_bank_num() - 2) / 2;
    int r = r_share(Rs, Ys, half);
    if (r < min_r_share) r = min_r_share;
    return {(int64_t)r * bank_size(), (int64_t)(half - r) * bank_size()};
}

void check_db_args(const char *func, int M, int K, int N, int have_bias) {
    // Limits common to both large-weight products. Neither of them adds a bias, so a request with
    // one is refused here.
    QK_REQ_ASSERT_AT(K <= 65535, func, __LINE__, "L_col_num <= 65535");
    QK_REQ_ASSERT_AT(M <= 65535, func, __LINE__, "L_row_num <= 65535");
    QK_REQ_ASSERT_AT(N >= 256, func, __LINE__, "R_col_num >= 256");
    QK_REQ_ASSERT_AT(!have_bias, func, __LINE__, "!have_bias");
}

// Local addresses of the large-weight layout: L, two R and two Y buffers.
struct db_layout {
    local_addr_t L, R[2], Y[2];
};

// The large-weight pipeline over tiles R tiles: step t stores the Y slice
// finished in step t - 1, loads tile t into R buffer t % 2 and computes tile
// t - 1 from the other R buffer into the current Y buffer, all in one
// parallel section. compute(tile, r, y) returns true when it finished a Y
// slice; store(tile, y) writes that slice out.
template <typename Store, typename Load, typename Compute>
void run_slices(int64_t tiles, const Store &store, const Load &load, const Compute &compute) {
    int r_idx = 0, y_idx = 0, pending_y = 0;
    bool pending = false;
    int64_t pending_tile = 0;
    for (int64_t t = 0; t < tiles + 2; t++) {
        tpu_parallel_start();
        if (pending) {
            store(pending_tile, pending_y);
            pending = false;
        }
        if (t < tiles) load(t, r_idx);
        // A false result means a partial sum: y_idx stays, and the next tile adds to the same Y
        // buffer. Only a finished slice is noted for storing and moves on to the other buffer.
        if (t >= 1 && t - 1 < tiles && compute(t - 1, r_idx ^ 1, y_idx)) {
            pending = true;
            pending_tile = t - 1;
            pending_y = y_idx;
            y_idx ^= 1;
        }
        tpu_parallel_end();
        // Flips in every step, loaded or not, so the tile of the previous step is always in r_idx
        // ^ 1.
        r_idx ^= 1;
    }
}

db_layout layout_of(const db_areas &a) {
    // With 4 banks per R buffer and 3 per Y buffer, L starts at bank 0, R at banks 2 and 6, and Y
    // at banks 10 and 13, ending at bank 16.
    const local_addr_t two_banks = bank_addr(2);
    db_layout l;
    l.L = 0;
    l.R[0] = two_banks;
    l.R[1] = two_banks + (local_addr_t)a.R_avail;
    l.Y[0] = two_banks + (local_addr_t)(2 * a.R_avail);
    l.Y[1] = two_banks + (local_addr_t)(2 * a.R_avail + a.Y_avail);
    return l;
}

}  // namespace

// ---- general_matmul -------------------------------------------------------------------

void general_matmul(global_addr_t L_global_addr, global_addr_t R_global_addr,
                    global_addr_t bias_global_addr, global_addr_t Y_global_addr, int batch_num,
                    int L_row_num, int L_col_num, int R_col_num, int R_transpose, int have_bias,
                    data_type_t L_dtype, data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                    float relu_upper_limit) {
    static constexpr const char *kFunc = "general_matmul";
    // Only negative extents are refused at this point. Empty products return after the type
    // checks, so a wrong combination of types is reported for them too.
    refuse_negative(kFunc, batch_num, L_row_num, L_col_num, R_col_num);
    mm_problem p{};
    p.M = L_row_num;
    p.K = L_col_num;
    p.N = R_col_num;
    p.have_bias = have_bias != 0;
    p.L_dtype = L_dtype;
    p.R_dtype = R_dtype;
    p.Y_dtype = Y_dtype;
    p.half_L = is_half(L_dtype);
    p.half_Y = is_half(Y_dtype);
    if (p.half_L) {
        QK_REQ_ASSERT_AT(R_dtype == L_dtype, kFunc, __LINE__, "R_dtype == L_dtype");
        QK_REQ_ASSERT_AT(Y_dtype == DT_FP32 || Y_dtype == L_dtype, kFunc, __LINE__,
                         "Y_dtype == DT_FP32 || Y_dtype == L_dtype");
        // Half types multiply and accumulate in FP32, so rounding to 16 bits happens once, on the
        // finished output.
        p.ct = DT_FP32;
        p.at = DT_FP32;
    } else if (tpu_is_data_type_int(L_dtype)) {
        QK_REQ_ASSERT_AT(tpu_is_data_type_int(R_dtype) && !have_bias, kFunc, __LINE__,
                         "tpu_is_data_type_int(R_dtype) && !have_bias");
        QK_REQ_ASSERT_AT(tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype), kFunc,
                         __LINE__, "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)");
        QK_REQ_ASSERT_AT(Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, kFunc, __LINE__,
                         "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
        p.ct = L_dtype;
        // One signed operand is enough to make products negative, so the 32-bit sums are unsigned
        // only when both operands are.
        p.at = tpu_is_data_type_signed(L_dtype) || tpu_is_data_type_signed(R_dtype) ? DT_INT32
                                                                                    : DT_UINT32;
    } else {
        QK_REQ_ASSERT_AT(R_dtype == DT_FP32 && Y_dtype == DT_FP32, kFunc, __LINE__,
                         "R_dtype == DT_FP32 && Y_dtype == DT_FP32");
        p.ct = DT_FP32;
        p.at = DT_FP32;
    }
    if (empty(batch_num, p.M, p.K, p.N)) return;
    // A type without an element width (checks off) cannot be tiled.
    if (tpu_eu_num(L_dtype) == 0 || tpu_eu_num(R_dtype) == 0 ||
        tpu_data_type_size(Y_dtype) == 0)
        return;

    // Vast extents would spend minutes choosing tiles (and, with the model
    // off, recording them) before a matrix move ran past global memory: the
    // matrices are checked whole first, their starts as a move checks them
    // (an operand in no memory included, which with the commands only
    // recorded nothing else refuses), then with the matrix move's check.
    const int64_t B = batch_num;
    qk::gl::check_whole_matrix(L_global_addr, B * p.M, p.K, L_dtype, false);
    if (R_transpose)
        qk::gl::check_whole_matrix(R_global_addr, B * p.N, p.K, R_dtype, false);
    else
        qk::gl::check_whole_matrix(R_global_addr, B * p.K, p.N, R_dtype, false);
    qk::gl::check_whole_matrix(Y_global_addr, B * p.M, p.N, Y_dtype, true);
    mm_run r{};
    r.p = p;
    r.f = choose_tiles(p);
    r.L = L_global_addr;
    r.R = R_global_addr;
    r.bias = bias_global_addr;
    r.Y = Y_global_addr;
    r.R_transpose = R_transpose != 0;
    r.if_relu = if_relu != 0;
    r.relu_upper_limit = relu_upper_limit;
    r.msecs = ceil_div(p.M, r.f.mf);
    r.ksecs = ceil_div(p.K, r.f.kf);
    r.nsecs = ceil_div(p.N, r.f.nf);

    const int64_t two_banks = 2 * (int64_t)bank_size();
    const int bank_num = tpu_bank_num();
    QK_REQ_ASSERT_AT(bank_num == 16, kFunc, __LINE__, "bank_num == 16");
    // Measured in the compute type, which is at least as wide as the stored one, so the same
    // offset clears the L tile both in the raw buffer and in the FP32 copy.
    r.bias_off = qk::align_up(footprint(r.f.mf, r.f.kf, r.f.wL, p.ct), 64);
    if (p.have_bias) {
        const int64_t bias_size = footprint(1, r.f.nf, r.f.wR, p.ct);
        QK_REQ_ASSERT_AT(r.bias_off + bias_size <= two_banks, kFunc, __LINE__,
                         "((int)bias_l_addr[0] + bias_size) <= 2 * bank_size");
    }
    // These checks also catch the sizes of a tile search that found no fit.
    QK_REQ_ASSERT_AT(footprint(r.f.kf, r.f.nf, r.f.wR, p.ct) <= two_banks, kFunc, __LINE__,
                     "R_size <= 2 * bank_size");
    QK_REQ_ASSERT_AT(footprint(r.f.mf, r.f.nf, r.f.wR, p.at) <= two_banks, kFunc, __LINE__,
                     "Y_size <= 2 * bank_size");

    // L takes banks 0-3 and R banks 4-7, two per buffer. Y takes banks 8-11, or just 8 and 9 for a
    // half output, which leaves 10-11 for the accumulator. The FP32 copies use 12-15. In the
    // full-width case acc overlaps the second Y buffer, but compute_tile does not use it then.
    for (int i = 0; i < 2; i++) {
        r.Lbuf[i] = bank_addr(2 * i);
        r.Rbuf[i] = bank_addr(4 + 2 * i);
        r.Ybuf[i] = p.half_Y ? bank_addr(8 + i) : bank_addr(8 + 2 * i);
    }
    r.acc = bank_addr(10);
    r.Lcopy = bank_addr(12);
    r.Rcopy = bank_addr(14);
    run_pipeline(r, batch_num);
}

// ---- general_matmul_database ------------------------------------------------------------

void general_matmul_database(global_addr_t L_global_addr, global_addr_t R_global_addr,
                             global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                             int batch_num, int L_row_num, int L_col_num, int R_col_num,
                             int R_transpose, int have_bias, data_type_t L_dtype,
                             data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                             float relu_upper_limit) {
    // Keeps the whole of L in two banks, one row per lane, and passes R through in column slices.
    // K is never cut, so each R slice yields a finished Y slice and no partial sums have to be
    // kept.
    static constexpr const char *kFunc = "general_matmul_database";
    (void)bias_global_addr;
    if (nothing_to_do(kFunc, batch_num, L_row_num, L_col_num, R_col_num)) return;
    const int64_t M = L_row_num, K = L_col_num, N = R_col_num;
    check_db_args(kFunc, L_row_num, L_col_num, R_col_num, have_bias);
    QK_REQ_ASSERT_AT(tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype), kFunc, __LINE__,
                     "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)");
    const bool int8 = tpu_is_data_type_int8(L_dtype);
    data_type_t at = Y_dtype;
    if (int8) {
        QK_REQ_ASSERT_AT(tpu_data_type_size(R_dtype) == 1, kFunc, __LINE__,
                         "tpu_data_type_size(R_dtype) == 1");
        QK_REQ_ASSERT_AT(Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, kFunc, __LINE__,
                         "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
        at = tpu_is_data_type_signed(L_dtype) || tpu_is_data_type_signed(R_dtype) ? DT_INT32
                                                                                 : DT_UINT32;
    } else if (is_half(L_dtype)) {
        QK_REQ_ASSERT_AT(R_dtype == L_dtype, kFunc, __LINE__, "R_dtype == L_dtype");
        QK_REQ_ASSERT_AT(Y_dtype == R_dtype || Y_dtype == DT_FP32, kFunc, __LINE__,
                         "Y_dtype == R_dtype || Y_dtype == DT_FP32");
    } else {
        QK_REQ_ASSERT_AT(false, kFunc, __LINE__, "0");
    }
    // Types without an element width (checks off) cannot be laid out.
    if (tpu_eu_num(L_dtype) == 0 || tpu_eu_num(R_dtype) == 0 || tpu_eu_num(at) == 0) return;

    const int64_t two_banks = 2 * (int64_t)bank_size();
    auto r_slice = [&](int64_t s) {
        // A transposed R slice has s rows of K values, a plain one K rows of s values. Both put
        // the rows on the lanes, so the padding and therefore the size differ.
        return R_transpose ? tensor_bytes(1, s, 1, K, R_dtype) : tensor_bytes(1, K, 1, s, R_dtype);
    };
    auto y_slice = [&](int64_t s) { return tensor_bytes(1, M, 1, s, at); };
    const int64_t L_size = tensor_bytes(1, M, 1, K, L_dtype);
    QK_REQ_ASSERT_AT(L_size <= two_banks, kFunc, __LINE__, "L_size <= L_avail_size");
    // The banks are divided by the footprints at the smallest width of 256 columns. The division
    // then stays fixed while the slice is widened.
    const db_areas a = split_areas(r_slice(256), y_slice(256), 0);
    QK_REQ_ASSERT_AT(r_slice(256) <= a.R_avail, kFunc, __LINE__, "R_size <= R_avail_size");
    QK_REQ_ASSERT_AT(y_slice(256) <= a.Y_avail, kFunc, __LINE__, "Y_size <= Y_avail_size");
    const int64_t total_size = two_banks + 2 * (a.R_avail + a.Y_avail);
    QK_REQ_ASSERT_AT(total_size == tpu_local_mem_size_per_npu(), kFunc, __LINE__,
                     "total_size == tpu_local_mem_size_per_npu()");
    int64_t s = 256;
    // Widens by 256 columns for as long as both the R and the Y slice still fit their buffers.
    while (s < kMaxSliceWidth && r_slice(s + 256) <= a.R_avail && y_slice(s + 256) <= a.Y_avail)
        s += 256;
    QK_REQ_ASSERT_AT(s <= 65535, kFunc, __LINE__, "slice_num[2] <= 65535");
    QK_REQ_ASSERT_AT(L_size <= two_banks, kFunc, __LINE__, "L_size <= memory_banks[0]");
    QK_REQ_ASSERT_AT(r_slice(s) <= a.R_avail, kFunc, __LINE__, "R_size <= memory_banks[1]");
    QK_REQ_ASSERT_AT(y_slice(s) <= a.Y_avail, kFunc, __LINE__, "Y_size <= memory_banks[3]");
    const int64_t R_slice_secs = ceil_div(N, s);
    QK_REQ_ASSERT_AT(R_slice_secs != 1, kFunc, __LINE__, "R_slice_secs != 1");

    const db_layout lay = layout_of(a);
    const int sL = tpu_data_type_size(L_dtype), sR = tpu_data_type_size(R_dtype);
    const int sY = tpu_data_type_size(Y_dtype);
    const dim4 l_shape = {1, (int)M, 1, (int)K};
    // Global strides of R's rows (or of its transposed rows) and of Y's rows.
    const dim4 r_stride = R_transpose ? dim4{(int)(N * K), (int)K, (int)K, 1}
                                      : dim4{(int)(K * N), (int)N, (int)N, 1};
    const dim4 y_stride = {(int)(M * N), (int)N, (int)N, 1};
    for (int64_t b = 0; b < batch_num; b++) {
        // Issued before the pipeline of the batch starts, because every slice of the batch reads
        // this one copy of L.
        tpu_gdma_cpy_S2L(lay.L, L_global_addr + (uint64_t)(b * M * K) * sL, &l_shape, nullptr,
                         nullptr, L_dtype);
        // The last slice takes the remainder: N = 1000 with s = 256 gives widths 256, 256, 256 and
        // 232.
        auto width = [&](int64_t i) { return (int)min64(s, N - i * s); };
        auto store = [&](int64_t i, int y) {
            const dim4 shape = {1, (int)M, 1, width(i)};
            const uint64_t at_y = (uint64_t)(b * M * N + i * s);
            tpu_gdma_cpy_L2S(Y_global_addr + at_y * sY, lay.Y[y], &shape, &y_stride, nullptr,
                             Y_dtype);
        };
        auto load = [&](int64_t i, int r) {
            const int n = width(i);
            const dim4 shape = R_transpose ? dim4{1, n, 1, (int)K} : dim4{1, (int)K, 1, n};
            // Slice i starts i x s whole rows of K further on when R is transposed, otherwise just
            // i x s columns into the first row.
            const uint64_t at_r = (uint64_t)(b * K * N + (R_transpose ? i * s * K : i * s));
            tpu_gdma_cpy_S2L(lay.R[r], R_global_addr + at_r * sR, &shape, nullptr, &r_stride,
                             R_dtype);
        };
        auto compute = [&](int64_t i, int r, int y) {
            const local_addr_t Rp = lay.R[r], Y = lay.Y[y];
            const int n = width(i);
            if (int8) {
                // A zero point of 0 leaves R's values as they are.
                scalar_t zp;
                zp.u32 = 0;
                if (R_transpose)
                    tpu_bdc_int8_zp_mm_R_trans(Y, lay.L, Rp, zp, (int)M, (int)K, n, L_dtype,
                                               R_dtype);
                else
                    tpu_bdc_int8_zp_mm(Y, lay.L, Rp, zp, (int)M, (int)K, n, L_dtype, R_dtype,
                                       false);
            } else if (R_transpose) {
                tpu_bdc_fp_mm_R_trans(Y, lay.L, Rp, (int)M, (int)K, n, Y_dtype, L_dtype);
            } else {
                tpu_bdc_fp_mm(Y, lay.L, Rp, (int)M, (int)K, n, Y_dtype, L_dtype, false);
            }
            if (if_relu) relu_and_limit(Y, dim4{1, (int)M, 1, n}, at, relu_upper_limit);
            // With K uncut, no later tile adds to this slice, so it can be stored in the next
            // step.
            return true;
        };
        run_slices(R_slice_secs, store, load, compute);
    }
}

// ---- general_matmul_database_fp32 -------------------------------------------------------

void general_matmul_database_fp32(global_addr_t L_global_addr, global_addr_t R_global_addr,
                                  global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                                  int batch_num, int L_row_num, int L_col_num, int R_col_num,
                                  int R_transpose, int have_bias, data_type_t L_dtype,
                                  data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                                  float relu_upper_limit) {
    // Like the other large-weight product it keeps L resident, but transposed, and its R slices
    // have a fixed width of 16384 columns. What varies is K: when R or Y does not fit, K is cut
    // and the partial products are summed in the Y buffer.
    static constexpr const char *kFunc = "general_matmul_database_fp32";
    (void)bias_global_addr;
    if (nothing_to_do(kFunc, batch_num, L_row_num, L_col_num, R_col_num)) return;
    const int64_t M = L_row_num, K = L_col_num, N = R_col_num;
    check_db_args(kFunc, L_row_num, L_col_num, R_col_num, have_bias);
    QK_REQ_ASSERT_AT(!R_transpose, kFunc, __LINE__, "!R_transpose");
    QK_REQ_ASSERT_AT(L_dtype == DT_FP32, kFunc, __LINE__, "L_dtype == DT_FP32");
    QK_REQ_ASSERT_AT(R_dtype == DT_FP32, kFunc, __LINE__, "R_dtype == DT_FP32");
    QK_REQ_ASSERT_AT(Y_dtype == DT_FP32, kFunc, __LINE__, "Y_dtype == DT_FP32");
    if (tpu_eu_num(L_dtype) == 0 || tpu_eu_num(R_dtype) == 0 || tpu_eu_num(Y_dtype) == 0) return;

    const int64_t two_banks = 2 * (int64_t)bank_size();
    // L lies transposed: K rows, its M columns in sections of W columns.
    const int64_t W = ceil_div(K, kNpu);
    const int64_t L_size = tensor_bytes(K, ceil_div(M, W), 1, W, L_dtype);
    QK_REQ_ASSERT_AT(L_size <= two_banks, kFunc, __LINE__, "L_size <= L_avail_size");
    auto r_slice = [&](int64_t kslice) {
        return tensor_bytes(kslice, kNpu, 1, kFp32SectionCols, R_dtype);
    };
    const int64_t Ys = tensor_bytes(M, kNpu, 1, kFp32SectionCols, Y_dtype);
    int64_t ksecs = 1, kslice = K;
    // The Y slice has a fixed size, so cutting K helps in two ways: R needs less room, and the new
    // division leaves more banks to Y.
    db_areas a = split_areas(r_slice(kslice), Ys, 0);
    while (r_slice(kslice) > a.R_avail || Ys > a.Y_avail) {
        if (ksecs + 1 >= K) {
            QK_REQ_ASSERT_AT(false, kFunc, __LINE__, "0");
            break;
        }
        ksecs++;
        kslice = ceil_div(K, ksecs);
        // Once K is cut, R keeps at least one bank. Without the minimum, Rs = 1 against Ys = 20
        // would give 7 / 21 = 0.33 and round to no bank at all.
        a = split_areas(r_slice(kslice), Ys, 1);
    }
    const int64_t total_size = two_banks + 2 * (a.R_avail + a.Y_avail);
    QK_REQ_ASSERT_AT(total_size == tpu_local_mem_size_per_npu(), kFunc, __LINE__,
                     "total_size == tpu_local_mem_size_per_npu()");
    QK_REQ_ASSERT_AT(kslice <= 65535, kFunc, __LINE__, "slice_num[2] <= 65535");
    QK_REQ_ASSERT_AT(L_size <= two_banks, kFunc, __LINE__, "L_size <= memory_banks[0]");
    const int64_t R_slice_secs = ceil_div(N, kFp32SliceCols);
    QK_REQ_ASSERT_AT(R_slice_secs != 1, kFunc, __LINE__, "R_slice_secs != 1");

    const db_layout lay = layout_of(a);
    const int64_t k_slices = ceil_div(K, kslice);
    // L's K axis lies along the local rows, so the part for K slice ki starts ki x k_step bytes in
    // and needs no load of its own.
    const int64_t k_step = tensor_bytes(kslice, ceil_div(M, W), 1, W, L_dtype);
    // Tiles run over K first: with k_slices = 2, tile 5 is column slice 2 and K slice 1. This
    // order keeps the sums of one Y slice together, as run_slices needs.
    const int64_t T = R_slice_secs * k_slices;
    for (int64_t b = 0; b < batch_num; b++) {
        tpu_gdma_matrix_trans_S2L(lay.L, L_global_addr + (uint64_t)(b * M * K) * 4, (uint32_t)M,
                                  (uint32_t)K, (uint32_t)W, (uint32_t)K, L_dtype);
        auto width = [&](int64_t ni) { return (int)min64(kFp32SliceCols, N - ni * kFp32SliceCols); };
        auto store = [&](int64_t t, int y) {
            // Called with the last K tile of the slice, so the division gives its column slice.
            const int64_t ni = t / k_slices;
            const int n = width(ni);
            const uint64_t at_y = (uint64_t)(b * M * N + ni * kFp32SliceCols);
            tpu_gdma_matrix_L2S(Y_global_addr + at_y * 4, lay.Y[y], (uint32_t)M, (uint32_t)n,
                                (uint32_t)min64(n, kFp32SectionCols), (uint32_t)N, Y_dtype);
        };
        auto load = [&](int64_t t, int r) {
            const int64_t ni = t / k_slices, ki = t % k_slices;
            const int n = width(ni);
            const int64_t k = min64(kslice, K - ki * kslice);
            // Skips the batch, then ki x kslice whole rows of N, then the columns of the earlier
            // slices.
            const uint64_t at_r = (uint64_t)(b * K * N + ki * kslice * N + ni * kFp32SliceCols);
            tpu_gdma_matrix_S2L(lay.R[r], R_global_addr + at_r * 4, (uint32_t)k, (uint32_t)n,
                                (uint32_t)min64(n, kFp32SectionCols), (uint32_t)N, R_dtype);
        };
        auto compute = [&](int64_t t, int r, int y) {
            const int64_t ni = t / k_slices, ki = t % k_slices;
            const int n = width(ni);
            const int k = (int)min64(kslice, K - ki * kslice);
            const int wr = (int)min64(n, kFp32SectionCols);
            const local_addr_t Y = lay.Y[y];
            // The last argument is false for the first K tile, which starts the sum afresh, and
            // true for the later ones, which add to it.
            tpu_bdc_fp32_mm_L_trans(Y, lay.L + (local_addr_t)(ki * k_step), lay.R[r], 0, k,
                                    (int)M, n, (int)W, wr, false, ki > 0);
            // ReLU and the store wait until every K tile has been added.
            if (ki != k_slices - 1) return false;
            if (if_relu)
                relu_and_limit(Y, dim4{(int)M, (int)ceil_div(n, kFp32SectionCols), 1, wr},
                               Y_dtype, relu_upper_limit);
            return true;
        };
        run_slices(T, store, load, compute);
    }
}

// ---- nodechip_fc --------------------------------------------------------------------------

void nodechip_fc(global_addr_t L_global_addr, global_addr_t R_global_addr,
                 global_addr_t bias_global_addr, global_addr_t Y_global_addr, int L_row_num,
                 int L_col_num, int R_col_num, int R_transpose, int have_bias,
                 data_type_t L_dtype, data_type_t R_dtype, data_type_t Y_dtype, int if_relu,
                 float relu_upper_limit) {
    if (nothing_to_do("nodechip_fc", 1, L_row_num, L_col_num, R_col_num)) return;
    const int64_t M = L_row_num, K = L_col_num, N = R_col_num;
    const int64_t two_banks = 2 * (int64_t)bank_size();
    // L and R laid one row per lane.
    const bool L_fits = tensor_bytes(1, M, 1, K, L_dtype) <= two_banks;
    const int64_t R_bytes =
        R_transpose ? tensor_bytes(1, N, 1, K, R_dtype) : tensor_bytes(1, K, 1, N, R_dtype);
    // The large-weight products pay off only for wide outputs: N of at least 256 x 64 = 16384 and
    // not below K, M of at least 32, an L that fits two banks and an R that does not.
    const bool large_weight =
        N >= 256 * kNpu && N >= K && L_fits && R_bytes > two_banks && M >= kNpu / 2;
    // Vast extents would issue (or, with the model off, record) slices for
    // minutes before a move ran past global memory, so the matrices are
    // checked whole first, with the check of the moves the road takes:
    // tensor moves on the large-weight road, matrix moves on the FP32 one.
    // The general road checks its own.
    const auto check_tensors = [&] {
        qk::gl::check_operand_of(L_global_addr, M * K, L_dtype, false);
        qk::gl::check_operand_of(R_global_addr, K * N, R_dtype, false);
        qk::gl::check_operand_of(Y_global_addr, M * N, Y_dtype, true);
    };
    // FP32 is settled completely in this branch, because general_matmul_database refuses that
    // type. FP32 with a bias falls through to the general product at the end.
    if (!have_bias && L_dtype == DT_FP32) {
        // The FP32 large-weight product holds L transposed in banks 0-1.
        const int64_t W = ceil_div(K, kNpu);
        const bool Lt_fits = tensor_bytes(K, ceil_div(M, W), 1, W, L_dtype) <= two_banks;
        // The transposed layout is used for at most 64 rows. Together with the lower bound in
        // large_weight, M lies between 32 and 64 on this road.
        if (M <= kNpu && !R_transpose && large_weight && Lt_fits) {
            qk::gl::check_matrix_operand(L_global_addr, M, K, L_dtype);
            qk::gl::check_matrix_operand(R_global_addr, K, N, R_dtype);
            qk::gl::check_matrix_operand(Y_global_addr, M, N, Y_dtype);
            general_matmul_database_fp32(L_global_addr, R_global_addr, bias_global_addr,
                                         Y_global_addr, 1, L_row_num, L_col_num, R_col_num, 0, 0,
                                         DT_FP32, R_dtype, Y_dtype, if_relu, relu_upper_limit);
        } else {
            general_matmul(L_global_addr, R_global_addr, bias_global_addr, Y_global_addr, 1,
                           L_row_num, L_col_num, R_col_num, R_transpose, have_bias, L_dtype,
                           R_dtype, Y_dtype, if_relu, relu_upper_limit);
        }
        return;
    }
    // Reached only by types other than FP32 or by products with a bias, and the bias test sends
    // the latter on to the general product.
    if (!have_bias && large_weight) {
        check_tensors();
        general_matmul_database(L_global_addr, R_global_addr, bias_global_addr, Y_global_addr, 1,
                                L_row_num, L_col_num, R_col_num, R_transpose, 0, L_dtype, R_dtype,
                                Y_dtype, if_relu, relu_upper_limit);
        return;
    }
    general_matmul(L_global_addr, R_global_addr, bias_global_addr, Y_global_addr, 1, L_row_num,
                   L_col_num, R_col_num, R_transpose, have_bias, L_dtype, R_dtype, Y_dtype,
                   if_relu, relu_upper_limit);
}
