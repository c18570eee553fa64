// Split iterators (length, block, matrix), the stage ring, and the sizing,
// stride, load/save and buffer-sharing helpers of the global layers.
#include "qk_kit.h"
#include "split_util.h"

#include <cmath>
#include <cstdio>

#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/misc_function/split_util";

namespace {

// Default limits of the length split.
constexpr dim4 s_split_info = {4096, 64, 128, 16};

// The limits that init_length_split_with_hint fills; one per thread, like the
// current node index. Hinted length splits alive at once on a thread share it.
thread_local dim4 split_info = {};

// The length hint takes a sixteenth of this, 16384 bytes, as one bank.
constexpr int kLaneBytes = 0x40000;
constexpr int64_t kShapeLimit = 65535;

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
uint64_t minu(uint64_t a, uint64_t b) { return a < b ? a : b; }

using qk::align_up;
using qk::ceil_div;
using qk::mul_sat;
using qk::mul_sat_u64;

// x rounded up to a multiple of the lane row eu; an eu of 0 (a type with no
// lane layout) gives 0, as the chip's own alignment does for an unknown type.
int64_t eu_align(int64_t x, int64_t eu) { return eu == 0 ? 0 : align_up(x, eu); }

// budget >= need, for a signed budget and an unsigned need.
bool fits(int64_t budget, uint64_t need) { return budget >= 0 && (uint64_t)budget >= need; }

bool is_int4(data_type_t dtype) { return dtype == DT_INT4 || dtype == DT_UINT4; }

// The w extent in strides: rounded up to even for the 4-bit types.
int64_t stride_w(const dim4 *shape, data_type_t dtype) {
    // An odd w of 5 gives a stride of 6, so each 4-bit row starts on a whole byte.
    return is_int4(dtype) ? shape->w + (shape->w & 1) : shape->w;
}

// Bytes of one FP32 plane of h x w elements, without the 32-bit wrap.
int64_t neuron_csize(int64_t h, int64_t w) { return align_up(mul_sat(h, w), 16) * 4; }

// The refusal of a split whose slice limit would never move it on.
void check_limits(const dim4 &lim, const char *func, int line) {
    // A limit of 0 would give an empty slice, and a caller looping until the update returns 0
    // would spin forever.
    QK_ASSERT_AT(lim.n > 0 && lim.c > 0 && lim.h > 0 && lim.w > 0, func, line,
                 "slice_limit.n>0 && slice_limit.c>0 && slice_limit.h>0 && slice_limit.w>0",
                 "slice_limit = (%d, %d, %d, %d)", lim.n, lim.c, lim.h, lim.w);
}

}  // namespace

// ---- length split ---------------------------------------------------------------------

void init_length_split(length_split_t *split, uint64_t total, const dim4 *limits) {
    *split = length_split_t{};
    if (!limits) limits = &s_split_info;
    split->total = total;
    // Only the pointer is kept, so the caller's limits must outlive the split. The block sizes
    // below are taken once, so changing the limits after init would leave the two out of step.
    split->limits = limits;
    // The 64-bit cast comes first so that the product is not formed in 32 bits. The default limits
    // give blocks of 131072 (c * h * w), 1024 (c * w) and 16 (w) elements.
    split->chw_block = (uint64_t)((int64_t)limits->w * limits->c * limits->h);
    split->w_block = (uint64_t)(int64_t)limits->w;
    split->cw_block = (uint64_t)((int64_t)limits->w * limits->c);
    printf("[DBG] max_n=%d max_c=%d max_h=%d max_w=%d\n", limits->n, limits->c, limits->h,
           limits->w);
}

// Turns a per-lane byte budget into limits with one channel on each of 64 lanes. For FP32 with 16
// elements per lane row, a bank is 256 rows or 4096 elements. A budget of 40000 bytes holds 10000
// elements, giving n = 2 and h = 256; 10000 bytes holds 2500, giving n = 1 and h = 156.
void split_info_hint_by_localmem(dim4 *limits, int budget, data_type_t dtype) {
    const int eu = tpu_eu_num(dtype);
    const int size = tpu_data_type_size(dtype);
    QK_ASSERT_AT(eu > 0 && size > 0, "split_info_hint_by_localmem", __LINE__,
                 "eu_num > 0 && dtype_size > 0", "dtype = %d", (int)dtype);
    // The 64-byte lines of one bank: 256 for every type.
    const int rows = kLaneBytes / 16 / eu / size;
    limits->w = eu;
    limits->c = 64;
    const int elems = budget / size;
    const int bank = rows * eu;  // elements of one bank per lane
    if (elems < bank) {
        limits->n = 1;
        // The floor of 1 keeps h positive, as check_limits demands on the next update.
        limits->h = elems / eu > 1 ? elems / eu : 1;
    } else {
        limits->h = rows;
        limits->n = elems / bank;
    }
}

void init_length_split_with_hint(length_split_t *split, uint64_t total, int budget,
                                 data_type_t dtype) {
    // The split keeps a pointer to this per-thread record, so a hinted split should be run to its
    // end before another with a different budget or type starts on the same thread.
    split_info_hint_by_localmem(&split_info, budget, dtype);
    init_length_split(split, total, &split_info);
}

// Steps past the previous slice, then takes the largest full box that fits in what is left. With
// the default limits, 200005 elements come out as 131072 (1x64x128x16), 68608 (h = 67), 320 (c =
// 20) and 5 (w = 5); the fifth call returns 0.
int update_length_split(length_split_t *split) {
    printf("[DBG] len=%lld, processed=%lld, slice=%lld\n", (long long)split->total,
           (long long)split->processed, (long long)split->slice);
    // The first call adds the zero slice left by init, so it starts at element 0.
    split->processed += split->slice;
    if (split->total == 0 || split->processed >= split->total) {
        // With the slice cleared, further calls add nothing to processed and keep returning 0. A
        // total of 0 ends here on the first call.
        split->slice = 0;
        return 0;
    }
    const dim4 &lim = *split->limits;
    check_limits(lim, "update_length_split", __LINE__);
    QK_ASSERT_AT(split->chw_block != 0 && split->w_block != 0 && split->cw_block != 0,
                 "update_length_split", __LINE__, "CHW != 0 && W != 0 && CW != 0",
                 "blocks of %llu, %llu, %llu elements", (unsigned long long)split->chw_block,
                 (unsigned long long)split->w_block, (unsigned long long)split->cw_block);
    const uint64_t rest = split->total - split->processed;
    if (rest >= split->chw_block) {
        split->c = lim.c;
        split->h = lim.h;
        split->w = lim.w;
        // Only n needs clipping: in the branches below, rest is smaller than the next larger
        // block, so h, c and w stay under their limits by themselves.
        split->n = (int32_t)minu(rest / split->chw_block, (uint64_t)lim.n);
    } else if (rest >= split->cw_block) {
        split->n = 1;
        split->c = lim.c;
        split->w = lim.w;
        split->h = (int32_t)(rest / split->cw_block);
    } else if (rest >= split->w_block) {
        split->n = 1;
        split->h = 1;
        split->w = lim.w;
        split->c = (int32_t)(rest / split->w_block);
    } else {
        split->n = split->c = split->h = 1;
        split->w = (int32_t)rest;
    }
    split->slice = (uint64_t)split->n * (uint64_t)split->c * (uint64_t)split->h *
                   (uint64_t)split->w;
    printf("[DBG] length split: total=%lld, processed=%lld,\n"
           "              N=%d, C=%d, H=%d, W=%d, slice=%lld\n",
           (long long)split->total, (long long)split->processed, split->n, split->c, split->h,
           split->w, (long long)split->slice);
    return 1;
}

// ---- block split ----------------------------------------------------------------------

void init_block_split(block_split_t *split, const dim4 *shape, const dim4 *limits) {
    split->shape = *shape;
    split->slice_limit = *limits;
    // The w slice starts at 0 so that the first update adds nothing and lands on the first block.
    // The other three need their real first size now, because an update recomputes them only when
    // a carry reaches them.
    split->processed = dim4{0, 0, 0, 0};
    split->slice = dim4{(int)min64(shape->n, limits->n), (int)min64(shape->c, limits->c),
                        (int)min64(shape->h, limits->h), 0};
}

// Finds the largest slice whose per-lane bytes fit the budget, giving up n first, then c, h and w.
// For FP32 with 16 elements per lane row, aligned, shape (4, 128, 100, 100) needs 40000 bytes per
// plane and 80000 per batch. A budget of 200000 gives n = 2; 60000 gives n = 1, c = 64; 20000
// gives c = 64, h = 44; 300 gives h = 1, w = 64.
void init_block_split_with_hint(block_split_t *split, int budget, const dim4 *shape,
                                data_type_t dtype, bool align) {
    const int eu = tpu_eu_num(dtype);
    const int bits = tpu_data_type_bits(dtype);
    QK_ASSERT_AT(eu > 0 && bits > 0, "init_block_split_with_hint", __LINE__,
                 "eu_num > 0 && dtype_bits > 0", "dtype = %d", (int)dtype);
    // A negative extent would let a divisor below be 0.
    QK_ASSERT_AT(shape->n >= 0 && shape->c >= 0 && shape->h >= 0 && shape->w >= 0,
                 "init_block_split_with_hint", __LINE__,
                 "shape.n>=0 && shape.c>=0 && shape.h>=0 && shape.w>=0",
                 "shape = (%d, %d, %d, %d)", shape->n, shape->c, shape->h, shape->w);
    // Channels are dealt over 64 lanes, so a lane holds ceil(c / 64) of them and the budget is
    // compared with that share.
    const int64_t cpn = ceil_div(shape->c, 64);
    int64_t plane = (int64_t)shape->h * shape->w;
    int64_t row_w = shape->w;
    // The whole plane is aligned once, while a row is padded by itself; in the example above, a
    // row of 100 elements is costed as 112.
    if (align) {
        plane = align_up(plane, eu);
        row_w = align_up(row_w, eu);
    }
    const int64_t row = row_w * bits;
    const int64_t plane_bits = bits * plane;
    int64_t lim[4];  // n, c, h, w
    // Sizes stay in bits until this rounding, so 4-bit types are not rounded up per element; the
    // saturating products keep a huge shape from wrapping to a small size that would seem to fit.
    const int64_t all_bytes = (mul_sat(mul_sat(cpn, shape->n), plane_bits) + 7) / 8;
    const int64_t batch_bytes = (mul_sat(plane_bits, cpn) + 7) / 8;
    const int64_t plane_bytes = (plane_bits + 7) / 8;
    const int64_t row_bytes = (row + 7) / 8;
    // A zero extent makes the byte sizes 0, so with a budget of 0 or more it stops at this branch
    // and the divisions below do not see a zero divisor.
    if (budget >= all_bytes) {
        lim[0] = shape->n;
        lim[1] = shape->c;
        lim[2] = shape->h;
        lim[3] = shape->w;
    } else if (budget >= batch_bytes) {
        lim[0] = budget / batch_bytes;
        lim[1] = shape->c;
        lim[2] = shape->h;
        lim[3] = shape->w;
    } else {
        lim[0] = 1;
        if (budget >= plane_bytes) {
            // Each plane that fits in a lane buys 64 channels, one on every lane.
            lim[1] = 64 * (budget / plane_bytes);
            lim[2] = shape->h;
            lim[3] = shape->w;
        } else {
            lim[1] = 64;
            if (budget >= row_bytes) {
                lim[3] = shape->w;
                lim[2] = budget / row_bytes;
            } else {
                lim[2] = 1;
                lim[3] = (int64_t)budget * 8 / bits;
                // Rounded down to whole lane rows, since a partial row would be padded past the
                // budget; 75 elements become 64.
                if (align) lim[3] = lim[3] / eu * eu;
            }
        }
    }
    // Clipping comes after the budget choice, because a slice that fits in local memory can still
    // exceed what one DMA transfer takes in a dimension.
    for (int d = 0; d < 4; d++) lim[d] = min64(lim[d], tpu_gdma_shape_limit(d));
    const dim4 slice_limit = {(int)lim[0], (int)lim[1], (int)lim[2], (int)lim[3]};
    QK_REQ_ASSERT_AT(slice_limit.n > 0 && slice_limit.c > 0 && slice_limit.h > 0 &&
                         slice_limit.w > 0,
                     "init_block_split_with_hint", __LINE__,
                     "slice_limit.n>0 && slice_limit.c>0 && slice_limit.h>0 && slice_limit.w>0");
    init_block_split(split, shape, &slice_limit);
}

// Walks the blocks with w innermost, then h, then n, and c outermost. A dimension that ends
// restarts at 0 with its first slice size and carries into the next. A w of 10 with a limit of 4
// gives slices of 4, 4 and 2.
int update_block_split(block_split_t *split) {
    dim4 &shape = split->shape;
    // Catches both an empty shape and a finished split, before the limits are checked, so an empty
    // shape may carry zero limits.
    if (shape.n == 0 || shape.c == 0 || shape.h == 0 || shape.w == 0) return 0;
    const dim4 &lim = split->slice_limit;
    check_limits(lim, "update_block_split", __LINE__);
    dim4 &done = split->processed;
    dim4 &slice = split->slice;
    done.w += slice.w;
    if (done.w < shape.w) {
        slice.w = (int)min64(shape.w - done.w, lim.w);
    } else {
        done.w = 0;
        slice.w = (int)min64(shape.w, lim.w);
        done.h += slice.h;
        if (done.h < shape.h) {
            slice.h = (int)min64(shape.h - done.h, lim.h);
        } else {
            done.h = 0;
            slice.h = (int)min64(shape.h, lim.h);
            done.n += slice.n;
            if (done.n < shape.n) {
                slice.n = (int)min64(shape.n - done.n, lim.n);
            } else {
                done.n = 0;
                slice.n = (int)min64(shape.n, lim.n);
                done.c += slice.c;
                // Equality is enough because the last c slice is cut to the remainder, so the sum
                // lands exactly on shape.c.
                if (done.c == shape.c) {
                    done.c = 0;
                    shape.n = 0;  // finished: later calls return 0
                    slice.c = (int)min64(shape.c, lim.c);
                    return 0;
                }
                slice.c = (int)min64(shape.c - done.c, lim.c);
            }
        }
    }
    printf("[DBG] shape=[%d,%d,%d,%d], processed=[%d,%d,%d,%d], slice=[%d,%d,%d,%d]\n", shape.n,
           shape.c, shape.h, shape.w, done.n, done.c, done.h, done.w, slice.n, slice.c, slice.h,
           slice.w);
    return 1;
}

// ---- matrix split ------------------------------------------------------------------------

void init_mm_split(mm_split_t *split, uint64_t M, uint64_t K, uint64_t N, uint64_t L_maxM,
                   uint64_t maxK, uint64_t R_maxN) {
    *split = mm_split_t{};
    split->M = M;
    split->K = K;
    split->N = N;
    split->L_maxM = L_maxM;
    split->maxK = maxK;
    split->R_maxN = R_maxN;
    // M and N get their first slice here because update_mm_split recomputes them only on a carry;
    // K_slice alone marks that no block has been given out yet.
    split->M_slice = minu(M, L_maxM);
    split->K_slice = 0;  // the first update yields the first block
    split->N_slice = minu(N, R_maxN);
    split->L_changed = 1;
    split->R_changed = 1;
}

// Sizes the blocks of an M x K left and a K x N right matrix from two per-lane budgets. In FP32
// with 16 elements per lane row, M = K = 1000 makes a left row 4032 bytes, so a budget of 32768
// allows 8 rows per lane, or 512 rows. N = 500 makes a right row 2048 bytes, so 10000 allows 4 per
// lane and K_R = 256. maxK is then min(1000, 256) = 256.
void init_mm_split_with_hint(mm_split_t *split, uint64_t M, uint64_t K, uint64_t N,
                             data_type_t L_dtype, int L_budget, data_type_t R_dtype,
                             int R_budget) {
    const int eu_L = tpu_eu_num(L_dtype);
    const int bits_L = tpu_data_type_bits(L_dtype);
    const int eu_R = tpu_eu_num(R_dtype);
    const int bits_R = tpu_data_type_bits(R_dtype);
    QK_ASSERT_AT(eu_L > 0 && bits_L > 0 && eu_R > 0 && bits_R > 0, "init_mm_split_with_hint",
                 __LINE__, "eu_num > 0 && dtype_bits > 0", "L dtype = %d, R dtype = %d",
                 (int)L_dtype, (int)R_dtype);
    // The mask form needs eu to be a power of two.
    auto align_u = [](uint64_t x, uint64_t eu) { return (x + eu - 1) & ~(eu - 1); };
    // L: M rows over the lanes, K elements per row.
    const uint64_t L_row = (mul_sat_u64((uint64_t)bits_L, align_u(K, (uint64_t)eu_L)) + 7) / 8;
    int64_t L_maxM, K_L;
    if (fits(L_budget, mul_sat_u64((M + 63) / 64, L_row))) {
        L_maxM = (int64_t)minu(M, (uint64_t)kShapeLimit);
        K_L = (int64_t)minu(K, (uint64_t)INT64_MAX);
    } else if (!fits(L_budget, L_row)) {
        L_maxM = 64;
        // When not even one row fits, each lane keeps one partial row, cut down to whole lane
        // rows: 1000 bytes of FP32 hold 250 elements, which become 240.
        K_L = (int64_t)eu_L * ((int64_t)L_budget * 8 / bits_L / eu_L);
    } else {
        L_maxM = 64 * (int64_t)((uint64_t)L_budget / L_row);
        K_L = (int64_t)minu(K, (uint64_t)INT64_MAX);
    }
    // R: K rows over the lanes, N elements per row.
    const uint64_t R_row = (mul_sat_u64(align_u(N, (uint64_t)eu_R), (uint64_t)bits_R) + 7) / 8;
    int64_t R_maxN, K_R;
    if (fits(R_budget, mul_sat_u64((K + 63) / 64, R_row))) {
        R_maxN = (int64_t)minu(N, (uint64_t)kShapeLimit);
        K_R = (int64_t)minu(K, (uint64_t)INT64_MAX);
    } else if (!fits(R_budget, R_row)) {
        R_maxN = (int64_t)eu_R * ((int64_t)R_budget * 8 / bits_R / eu_R);
        K_R = 64;
    } else {
        R_maxN = (int64_t)minu(N, (uint64_t)kShapeLimit);
        K_R = 64 * (int64_t)((uint64_t)R_budget / R_row);
    }
    // Clipped to one DMA extent; a budget below one element leaves 0.
    L_maxM = max64(min64(L_maxM, kShapeLimit), 0);
    R_maxN = max64(min64(R_maxN, kShapeLimit), 0);
    // A K slice is the columns of the left block and the rows of the right one, so it has to
    // satisfy both budgets.
    const int64_t maxK = max64(min64(min64(K_L, K_R), kShapeLimit), 0);
    QK_REQ_ASSERT_AT(L_maxM > 0 && maxK > 0 && R_maxN > 0, "init_mm_split_with_hint", __LINE__,
                     "L_maxM>0 && maxK>0 && R_maxN>0");
    init_mm_split(split, M, K, N, (uint64_t)L_maxM, (uint64_t)maxK, (uint64_t)R_maxN);
}

// Yields the next (M, N, K) block and tells through L_changed and R_changed which operand differs
// from the previous block. With one K block and two N blocks, the second call leaves L_changed at
// 0, so the left block can be reused; with K split too, each K step changes both.
int update_mm_split(mm_split_t *s) {
    if (s->K == 0 || s->M == 0 || s->N == 0) return 0;
    QK_ASSERT_AT(s->L_maxM > 0 && s->maxK > 0 && s->R_maxN > 0, "update_mm_split", __LINE__,
                 "L_maxM>0 && maxK>0 && R_maxN>0", "L_maxM = %llu, maxK = %llu, R_maxN = %llu",
                 (unsigned long long)s->L_maxM, (unsigned long long)s->maxK,
                 (unsigned long long)s->R_maxN);
    // Later slices are at least 1, since K and maxK are positive here, so 0 can only mean the
    // first call.
    const bool first = s->K_slice == 0;
    const uint64_t pm = s->M_index, pk = s->K_index, pn = s->N_index;
    // K innermost; an outer step restarts every inner index and its slice.
    s->K_index += s->K_slice;
    // Testing for inequality works because each slice is clipped to the remainder, so the index
    // reaches K exactly and cannot jump over it.
    if (s->K_index != s->K) {
        s->K_slice = minu(s->maxK, s->K - s->K_index);
    } else {
        s->K_index = 0;
        s->K_slice = minu(s->maxK, s->K);
        s->N_index += s->N_slice;
        if (s->N_index != s->N) {
            s->N_slice = minu(s->R_maxN, s->N - s->N_index);
        } else {
            s->N_index = 0;
            s->N_slice = minu(s->R_maxN, s->N);
            s->M_index += s->M_slice;
            if (s->M_index == s->M) {
                s->M_index = 0;
                s->N = 0;  // finished: later calls return 0
                s->L_changed = 0;
                s->R_changed = 0;
                return 0;
            }
            s->M_slice = minu(s->L_maxM, s->M - s->M_index);
        }
    }
    // Comparing start indexes is enough: a single K block wraps from 0 back to 0 and counts as
    // unchanged. The first block has no predecessor, so it is forced to count as changed.
    s->L_changed = first || s->M_index != pm || s->K_index != pk;
    s->R_changed = first || s->K_index != pk || s->N_index != pn;
    printf("[DBG] L=[%ld,%ld], R=[%ld,%ld], L_index=[%ld,%ld], R_index=[%ld,%ld], "
           "L_slice=[%ld,%ld], R_slice=[%ld,%ld]\n",
           (long)s->M, (long)s->K, (long)s->K, (long)s->N, (long)s->M_index, (long)s->K_index,
           (long)s->K_index, (long)s->N_index, (long)s->M_slice, (long)s->K_slice,
           (long)s->K_slice, (long)s->N_slice);
    return 1;
}

// ---- stage ring ------------------------------------------------------------------------

void pipeline_info_init(pipeline_info_t *info, int pipe_num) {
    QK_REQ_ASSERT_AT(pipe_num <= 8, "pipeline_info_init", __LINE__, "pipe_num <= 8");
    QK_ASSERT_AT(pipe_num >= 1 && pipe_num <= 8, "pipeline_info_init", __LINE__,
                 "pipe_num >= 1 && pipe_num <= 8", "pipe_num = %d", pipe_num);
    for (int i = 0; i < pipe_num; i++) info->flags[i] = 0;
    info->pipe_num_ = pipe_num;
    // One before the first slot, so the first update lands on slot 0.
    info->cur_slot = -1;
    info->busy_num = 0;
    info->feeding = 1;
}

// Moves the ring one slot on and marks whether new input enters there; returns true while some
// slot still holds work. With 3 stages and 2 inputs, the calls return true four times (two
// feeding, two draining) and the fifth returns false.
bool pipeline_info_update(pipeline_info_t *info, bool more_input) {
    const int num = info->pipe_num_;
    QK_ASSERT_AT(num >= 1 && num <= 8, "pipeline_info_update", __LINE__,
                 "pipe_num_ >= 1 && pipe_num_ <= 8", "pipe_num_ = %d", num);
    const int next = info->cur_slot + 1;
    info->cur_slot = (next >= num || next < 0) ? 0 : next;
    uint8_t &flag = info->flags[info->cur_slot];
    if (more_input && info->feeding) {
        // Once the ring is full, new input replaces the oldest item in the same slot, so the count
        // stays at num.
        if (info->busy_num < num) info->busy_num += 1;
        flag = 1;
    } else {
        // Ending the input is final: a later call with more_input true is still treated as
        // draining until the next init.
        if (!more_input) info->feeding = 0;
        if (flag == 1) info->busy_num -= 1;
        flag = 0;
    }
    return info->busy_num != 0;
}

// Looks up the item that entered step updates ago, which sits step slots behind the current one.
// With 3 stages and cur_slot 0, step 1 gives -1, which wraps to slot 2.
bool pipeline_should_work(const pipeline_info_t *info, int step, int *slot) {
    QK_REQ_ASSERT_AT(step >= 0 && step < info->pipe_num_, "pipeline_should_work", __LINE__,
                     "step>=0 && step<info->pipe_num_");
    int pos = info->cur_slot - step;
    if (pos < 0) pos += info->pipe_num_;
    QK_ASSERT_AT(pos >= 0 && pos < info->pipe_num_ && pos < 8, "pipeline_should_work", __LINE__,
                 "pos >= 0 && pos < info->pipe_num_", "step = %d, slot = %d, pipe_num_ = %d",
                 step, pos, info->pipe_num_);
    // The slot is reported even when it is idle; the return value says whether there is work.
    if (slot) *slot = pos;
    return info->flags[pos] != 0;
}

// ---- sizing and strides ----------------------------------------------------------------

nh_secs_t same_tensor_split_nh(int tensor_num, int budget, int input_n, int c_per_npu,
                               int input_h, int input_w) {
    // Finds the fewest sections of N, or else of H, that fit the per-lane budget. Three tensors of
    // 2 channels per lane at 32 x 32 need 24576 bytes per batch. With n = 8, a budget of 100000
    // gives {2, 1}, four batches each; 10000 gives {8, 3}, sections of at most 11 rows.
    const int64_t per_plane = mul_sat(tensor_num, c_per_npu);
    const int64_t per_batch = mul_sat(per_plane, neuron_csize(input_h, input_w));
    // A safe starting point for the H search: rounding rows and planes up can only raise the need,
    // so fewer sections than this cannot fit.
    int64_t i = budget > 0 ? ceil_div(per_batch, budget) : 1;
    if (i < 1) i = 1;
    // Bytes per lane with H cut into parts sections.
    auto h_need = [&](int64_t parts) {
        return mul_sat(per_plane, neuron_csize(ceil_div(input_h, parts), input_w));
    };
    if (input_n >= 2 && per_batch < budget) {
        // Whole batches per section: from input_n sections on every count
        // needs one batch, so the search ends there.
        for (;; i++) {
            if (budget >= mul_sat(per_batch, ceil_div(input_n, i))) return {(int32_t)i, 1};
            QK_REQ_ASSERT_AT(i < input_n, "same_tensor_split_nh", __LINE__,
                             "(int)nh_secs.nsecs < input_n");
            QK_ASSERT_AT(i < input_n, "same_tensor_split_nh", __LINE__,
                         "(int)nh_secs.nsecs < input_n",
                         "one batch per section does not fit %d bytes", budget);
        }
    }
    // One row per section is the last count that can fit: from input_h
    // sections on every count needs the same bytes, so the search ends there.
    for (;; i++) {
        // Cutting H implies one batch at a time, so every batch becomes its own N section.
        if (budget >= h_need(i)) return {input_n < 2 ? 1 : input_n, (int32_t)i};
        QK_REQ_ASSERT_AT(i < input_h, "same_tensor_split_nh", __LINE__,
                         "(int)nh_secs.hsecs < input_h");
        QK_ASSERT_AT(i < input_h, "same_tensor_split_nh", __LINE__,
                     "(int)nh_secs.hsecs < input_h",
                     "one row per section does not fit %d bytes", budget);
    }
}

// Per-lane bytes of a tensor. FP32 (2, 65, 3, 5) puts 2 channels on a lane; aligned to 16
// elements, each plane of 15 takes 16, giving 256 bytes, and without alignment 240.
int get_tensor_local_mem_size(const dim4 *shape, data_type_t dtype, bool align) {
    const int64_t bits = tpu_data_type_bits(dtype);
    const int64_t cpn = ceil_div(shape->c, 64);
    const int64_t w = stride_w(shape, dtype);
    const int64_t per_cn = mul_sat(mul_sat(bits, cpn), shape->n);
    int64_t bytes;
    if (!align)
        bytes = (mul_sat(mul_sat(per_cn, shape->h), w) + 7) / 8;
    else
        bytes = (mul_sat(per_cn, eu_align(mul_sat(w, shape->h), tpu_eu_num(dtype))) + 7) / 8;
    return (int)bytes;
}

int64_t calculate_offset(const dim4 *index, const dim4 *stride, data_type_t dtype) {
    // The element sum wraps in 32 bits, as the firmware computes it.
    const uint32_t sum = (uint32_t)index->n * (uint32_t)stride->n +
                         (uint32_t)index->c * (uint32_t)stride->c +
                         (uint32_t)index->h * (uint32_t)stride->h +
                         (uint32_t)index->w * (uint32_t)stride->w;
    // Going through int32 keeps a negative offset negative; the scale by bits then makes 6
    // elements of a 4-bit type 3 bytes.
    return ((int64_t)(int32_t)sum * tpu_data_type_bits(dtype)) >> 3;
}

dim4 get_local_stride(const dim4 *shape, data_type_t dtype, bool align) {
    const int64_t w = stride_w(shape, dtype);
    int64_t c = mul_sat(shape->h, w);
    if (align) c = eu_align(c, tpu_eu_num(dtype));
    // The guard for c = 0 is needed because (0 - 1) / 64 + 1 truncates to 1, not 0. With 65
    // channels the n stride is two channel strides.
    const int64_t n = shape->c == 0 ? 0 : mul_sat(c, (shape->c - 1) / 64 + 1);
    return dim4{(int)n, (int)c, (int)w, 1};
}

// Strides of a dense tensor: unlike the local ones, there is no lane split and no row alignment.
dim4 get_global_stride(const dim4 *shape, data_type_t dtype) {
    const int64_t w = stride_w(shape, dtype);
    const int64_t h = mul_sat(shape->h, w);
    return dim4{(int)mul_sat(shape->c, h), (int)h, (int)w, 1};
}

// ---- load and save -----------------------------------------------------------------------

namespace {

// The transfer's shape, global strides and type: a 4-bit tensor moves as
// packed bytes, (n, c, 1, ceil(h * w / 2)) with the n, c and h strides halved.
struct packed_move {
    dim4 shape;
    dim4 global_stride;
    data_type_t dtype;
    dim4 local_stride;
};

// For INT4 with shape (1, 3, 3, 4) and dense strides (36, 12, 4, 1), the move becomes (1, 3, 1, 6)
// bytes with strides (18, 6, 2, 1).
packed_move pack_move(const dim4 *shape, const dim4 *global_stride, data_type_t dtype,
                      bool align) {
    packed_move m{*shape, *global_stride, dtype, {}};
    if (is_int4(dtype)) {
        m.shape.h = 1;
        m.shape.w = (int)(((int64_t)shape->h * shape->w + 1) / 2);
        m.global_stride.n >>= 1;
        m.global_stride.c >>= 1;
        m.global_stride.h >>= 1;
        m.dtype = DT_UINT8;
    }
    // Computed last, because the local layout must follow the packed shape and the byte type, not
    // the 4-bit originals.
    m.local_stride = get_local_stride(&m.shape, m.dtype, align);
    return m;
}

}  // namespace

void load_tensor(local_addr_t dst, global_addr_t src, const dim4 *shape,
                 const dim4 *global_stride, data_type_t dtype, bool align) {
    QK_ASSERT_AT(global_stride != nullptr, "load_tensor", __LINE__, "global_stride != NULL",
                 "none.");
    const packed_move m = pack_move(shape, global_stride, dtype, align);
    // The destination's stride comes first, so the two strides trade places between this call and
    // the one in save_tensor.
    tpu_gdma_cpy_S2L(dst, src, &m.shape, &m.local_stride, &m.global_stride, m.dtype);
}

void save_tensor(global_addr_t dst, local_addr_t src, const dim4 *shape,
                 const dim4 *global_stride, data_type_t dtype, bool align) {
    QK_ASSERT_AT(global_stride != nullptr, "save_tensor", __LINE__, "global_stride != NULL",
                 "none.");
    const packed_move m = pack_move(shape, global_stride, dtype, align);
    tpu_gdma_cpy_L2S(dst, src, &m.shape, &m.global_stride, &m.local_stride, m.dtype);
}

// ---- local buffer list ------------------------------------------------------------------

namespace {

// A float share converted to an integer without leaving the int64 range.
int64_t share_to_int(float v) {
    // The negated test also catches NaN, which becomes 0. The halved bounds leave headroom for the
    // rounding up to a unit that follows.
    if (!(v > -9.0e18f)) return v != v ? 0 : INT64_MIN / 2;
    if (v > 9.0e18f) return INT64_MAX / 2;
    return (int64_t)v;
}

}  // namespace

// Lays buffers out back to back in a lane. A negative size is a fixed byte count, a positive one a
// weight on the space left over, and 0 takes no room. With a 1024-byte lane, sizes {-100, 1, 2}
// and the second marked small, the buffers take 128, 256 and 640 bytes, at addresses 0, 128 and
// 384.
void alloc_local_mem_list(const int *sizes, const int *small, int count, int *local_addrs) {
    const int unit = tpu_eu_num(DT_FP32) * 4;  // 64 bytes
    const int lane = tpu_local_mem_size_per_npu();
    int64_t fixed = 0, weights = 0;
    for (int i = 0; i < count; i++) {
        if (sizes[i] < 0) fixed += align_up(-(int64_t)sizes[i], unit);
        if (sizes[i] > 0) weights += sizes[i];
    }
    const int64_t avail = lane - fixed;
    int64_t total = 0;
    int small_count = 0;
    for (int i = 0; i < count; i++) {
        int64_t bytes = 0;
        if (sizes[i] < 0) {
            bytes = align_up(-(int64_t)sizes[i], unit);
        } else if (sizes[i] > 0) {
            // The share in single precision, as the firmware computes it.
            const float share = (float)sizes[i] * (float)avail / (float)weights;
            // Ordinary shares round up and small ones round down, so the small buffers are those
            // that absorb the rounding.
            if (!small[i]) {
                bytes = align_up(share_to_int(std::ceil(share)), unit);
            } else {
                bytes = share_to_int(std::floor(share)) / unit * unit;
                local_addrs[i] = (int)bytes;
                QK_REQ_ASSERT_AT(local_addrs[i] > 0, "alloc_local_mem_list", __LINE__,
                                 "local_addrs[i]>0");
                small_count++;
            }
        }
        // Until the last loop, local_addrs holds sizes, not addresses.
        local_addrs[i] = (int)bytes;
        total += bytes;
    }
    if (total > lane) {
        if (small_count == 0) {
            puts("[ERR] No smaller mem can be adjusted.");
            QK_REQ_ASSERT_AT(small_count > 0, "alloc_local_mem_list", __LINE__, "small_count>0");
        } else {
            // Whole units over the lane; each small buffer gives up an even
            // share when the count divides the excess, else the whole excess.
            const int64_t excess = (total - lane) / unit;
            // Three equal weights in 1024 bytes, the first small, come to 320 + 384 + 384 = 1088,
            // one unit over, so the small one drops to 256.
            const int64_t give =
                (small_count > 1 && excess % small_count == 0) ? excess / small_count : excess;
            for (int i = 0; i < count; i++) {
                if (sizes[i] <= 0 || !small[i]) continue;
                local_addrs[i] = (int)(local_addrs[i] - give * unit);
                QK_REQ_ASSERT_AT(local_addrs[i] > 0, "alloc_local_mem_list", __LINE__,
                                 "local_addrs[i]>0");
            }
        }
    }
    int64_t current_addr = 0;
    for (int i = 0; i < count; i++) {
        // The size has to be read before its entry is overwritten with the address.
        const int64_t size = local_addrs[i];
        local_addrs[i] = (int)current_addr;
        current_addr += size;
    }
    QK_REQ_ASSERT_AT(current_addr <= tpu_local_mem_size_per_npu(), "alloc_local_mem_list",
                     __LINE__, "current_addr<=tpu_local_mem_size_per_npu()");
}
