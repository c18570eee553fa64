// Batch matrix products over tensors in global memory: the slice search and
// the pipeline of the engine (matrix rows on lanes, one local kernel per
// tile), and the float and 8-bit layers above it with their shape handling
// and batch broadcasting.
#include "nodechip_batch_matmul.h"

#include <stdio.h>

#include <algorithm>

#include "global_layer_util.h"
#include "nodechip_fc.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "split_util.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_batch_matmul";

namespace {

constexpr int kMaxDims = 8;
// Bank granularity of the layout: sizes_for pads everything placed before Y to a multiple of it,
// so Y shares no bank-sized block with the inputs of its own half, and hdim_step tests operand
// sizes against it.
constexpr int64_t kBank = 0x4000;

using qk::ceil_div;
using qk::align_up;

bool is_int4(data_type_t t) { return t == DT_INT4 || t == DT_UINT4; }

// Bits of one element, the 4-bit types included.
int type_bits(data_type_t t) { return is_int4(t) ? 4 : tpu_data_type_bits(t); }

// The 8-bit container type of a 4-bit operand moved one value per byte.
data_type_t container(data_type_t t) { return t == DT_INT4 ? DT_INT8 : DT_UINT8; }

// Aligned footprint per lane of (n, c, h, w) in bits, converted to bytes and
// rounded up to 64 bytes: lane rows of 64 bytes, n x ceil(c / 64) of them
// each holding align(h x w) elements.
int64_t footprint(int64_t n, int64_t c, int64_t h, int64_t w, data_type_t t) {
    const int bits = type_bits(t);
    const int64_t eu = 512 / bits;
    // Worked example with 64 lanes: (1, 64, 1, 100) in FP32 has 32 bits and 16 elements per lane
    // row, so 100 rounds up to 112 elements, which is 3584 bits or 448 bytes per lane. Counting in
    // bits until the last line keeps the 4-bit types exact.
    const int64_t b = n * ceil_div(c, tpu_npu_num()) * align_up(h * w, eu) * bits;
    return align_up(ceil_div(b, 8), 64);
}

// cw elements rounded up to the element count of a lane row.
int64_t row_bytes(int64_t cw, data_type_t t) {
    // Ten INT32 coefficients round up to 16, one full lane row of 64 bytes.
    const int bits = type_bits(t);
    return align_up(ceil_div(align_up(cw, 512 / bits) * bits, 8), 64);
}

// ---- the slice search -----------------------------------------------------------------

struct split_problem {
    // Logical extents: L is M x K, R is K x N and Y is M x N, for B batches and H hdim indices,
    // whatever way the operands are stored. The transpose flags only decide which of the two
    // extents lies on the lanes.
    int64_t B, H, M, N, K;
    bool L_trans, R_trans, has_bias, zp_tensor, requant_row, perchannel;
    int requant_mode;
    data_type_t L_dtype, R_dtype, zp_dtype, bias_dtype, Y_dtype;
    bool L_unpacked, R_unpacked, Y_unpacked;  // 4-bit operand with its flag 1
};

struct split_sizes {
    // Bytes per lane for one tile. The reserved field is the padding in front of Y, and used is
    // the total that the search compares with its budget.
    int64_t L, R, bias, zp, pc, Y, work, reserved, used;
};

int64_t get_requant_perchannel_size(int64_t cw) {
    // Reports a per-channel request as unsupported. The size returned after the failed check is 8
    // bytes per column, matching the two INT32 values per column that load_tile moves for the
    // table.
    printf("[ERR] qet9k do not support perchannel requant");
    QK_REQ_ASSERT_AT(false, "get_requant_perchannel_size", __LINE__, "0");
    return cw * 8;
}

// Prices one candidate tile: operands, coefficient rows, scratch space and Y, as they would lie in
// one half of local memory. It knows nothing of broadcasting, so an operand with a single batch is
// priced as if it had sb of them, which is an upper bound for what load_operand places.
split_sizes sizes_for(const split_problem &p, int64_t sb, int64_t sh, int64_t sm, int64_t sn,
                      int64_t sk) {
    split_sizes s = {};
    // With the inner dimension split, Y holds partial sums between tiles and needs 32 bits per
    // element, even when the final output is narrower.
    const bool k_split = sk < p.K;
    // With L transposed the kernel leaves Y transposed: columns on lanes.
    const data_type_t Yt = p.Y_unpacked && !k_split ? DT_INT8 : DT_FP32;
    // Y is priced at 32 bits per element, except for an unpacked 4-bit output whose inner
    // dimension is whole: that one needs a byte per element, because no partial sums have to
    // survive.
    s.Y = p.L_trans ? footprint(sb, sn, sh, sm, Yt) : footprint(sb, sm, sh, sn, Yt);
    const data_type_t Lt = p.L_unpacked ? DT_INT8 : p.L_dtype;
    const data_type_t Rt = p.R_unpacked ? DT_INT8 : p.R_dtype;
    // The second argument is the extent spread over the lanes. It is the stored row dimension of
    // the operand, so a transposed L puts the inner extent there and a transposed R puts the
    // columns of Y there.
    s.L = p.L_trans ? footprint(sb, sk, sh, sm, Lt) : footprint(sb, sm, sh, sk, Lt);
    s.R = p.R_trans ? footprint(sb, sn, sh, sk, Rt) : footprint(sb, sk, sh, sn, Rt);
    // Coefficients held per lane. Normally each lane needs the whole row; with L transposed the
    // columns of Y are spread out and a lane needs only its share. For 130 columns on 64 lanes
    // that is 130 against 3. It has to agree with the layout load_coeff writes.
    const int64_t cw = p.L_trans ? ceil_div(sn, tpu_npu_num()) : sn;
    if (p.perchannel) s.pc = get_requant_perchannel_size(cw);
    if (p.has_bias) s.bias = row_bytes(cw, p.bias_dtype);
    if (p.zp_tensor) s.zp = row_bytes(cw, p.zp_dtype);
    // The integer kernel works in INT32 below a requantised output.
    const bool int_path = tpu_is_data_type_int(p.L_dtype);
    const data_type_t Wt = int_path && type_bits(p.Y_dtype) < 32 ? DT_INT32 : p.Y_dtype;
    if (p.requant_row) s.work += footprint(1, 1, 1, sn, Wt);
    // Scratch space for the 4-bit operands is counted for a single batch, in the packed type, on
    // top of the one-byte-per-value buffers counted above.
    if (p.L_unpacked) s.work += footprint(1, sm, sh, sk, p.L_dtype);
    if (p.R_unpacked) s.work += footprint(1, sk, sh, sn, p.R_dtype);
    if (p.Y_unpacked) s.work += footprint(1, sm, sh, sn, p.Y_dtype);
    if (type_bits(p.L_dtype) != 16) s.work += footprint(2, sm, 1, sn, Wt);
    // From two hdim indices per tile on, the scratch space also includes one hdim slice of L, of R
    // and of Y.
    if (sh >= 2)
        s.work += footprint(1, sm, 1, sk, p.L_dtype) + footprint(1, sk, 1, sn, p.R_dtype) +
                  footprint(1, sm, 1, sn, p.Y_dtype);
    // Y is left out of the padded sum because it comes after the padding. If the other parts take
    // 20000 bytes, they round up to 32768, reserved becomes 12768 and Y starts at 32768.
    const int64_t raw = s.L + s.R + s.bias + s.zp + s.pc + s.work;
    const int64_t banked = align_up(raw, kBank);
    s.reserved = banked - raw;
    s.used = banked + s.Y;
    return s;
}

// The hdim step: a whole number of rows per bank-sized block, at least 256
// bytes per step for each operand.
int64_t hdim_step(const split_problem &p, int64_t L_inner, int64_t R_inner) {
    // Yields 1 unless the operand's inner x H bytes are a whole number of banks; then it yields
    // the rows that fill one bank. For 64 FP32 columns and H = 64 the product is 16384 bytes, so
    // the step is 16384 / 4 / 64 = 64. The inner width is a divisor and must not be zero;
    // general_matmul_II returns on empty extents before the split is asked for.
    auto step_of = [&](int64_t inner, data_type_t t) -> int64_t {
        const int64_t es = std::max(1, type_bits(t) / 8);
        if ((inner * p.H * es) % kBank != 0) return 1;
        const int64_t q = kBank / es / inner;
        return q > 0 ? q : 1;
    };
    int64_t step = step_of(L_inner, p.L_dtype);
    const int64_t r = step_of(R_inner, p.R_dtype);
    // The larger of the two steps wins, so the result need not be a multiple of the smaller one.
    if (r >= step) step = r;
    const int64_t Les = std::max(1, type_bits(p.L_dtype) / 8);
    const int64_t Res = std::max(1, type_bits(p.R_dtype) / 8);
    // Raises the step to the smallest count that reaches 256 bytes: with 8 one-byte columns, 255 /
    // 8 + 1 = 32 rows, exactly 256 bytes. The second test sees the step already raised by the
    // first, so it can only grow further.
    if (step * L_inner * Les < 256) step = 255 / (L_inner * Les) + 1;
    if (step * R_inner * Res < 256) step = 255 / (R_inner * Res) + 1;
    return step;
}

}  // namespace

// Picks the largest tile it can find whose buffers fit total_size, shrinking one dimension at a
// time and moving on only when the current one is at its minimum and still too big. The extents
// arrive as stored and are turned into M, K and N here. When nothing fits, the slice and the sizes
// are returned as zeros, which the caller uses as its stop signal.
void mmII_data_split(int batch, int hdim, int L_row, int L_col, int R_row, int R_col,
                     int total_size, unsigned char L_trans, unsigned char R_trans,
                     unsigned char has_bias, unsigned char has_zp_tensor,
                     unsigned char has_requant_row, unsigned char is_perchannel,
                     int requant_mode, data_type_t L_dtype, int L_int4_flag, data_type_t R_dtype,
                     int R_int4_flag, data_type_t zp_dtype, data_type_t bias_dtype,
                     data_type_t Y_dtype, int Y_int4_flag, mmII_slice_t *slice,
                     mmII_buffer_size_t *sizes) {
    split_problem p;
    p.B = batch;
    p.H = hdim;
    p.M = L_trans ? L_col : L_row;
    p.K = L_trans ? L_row : L_col;
    p.N = R_trans ? R_row : R_col;
    p.L_trans = L_trans;
    p.R_trans = R_trans;
    p.has_bias = has_bias;
    p.zp_tensor = has_zp_tensor;
    p.requant_row = has_requant_row;
    p.perchannel = is_perchannel;
    p.requant_mode = requant_mode;
    p.L_dtype = L_dtype;
    p.R_dtype = R_dtype;
    p.zp_dtype = zp_dtype;
    p.bias_dtype = bias_dtype;
    p.Y_dtype = Y_dtype;
    p.L_unpacked = is_int4(L_dtype) && L_int4_flag == 1;
    p.R_unpacked = is_int4(R_dtype) && R_int4_flag == 1;
    p.Y_unpacked = is_int4(Y_dtype) && Y_int4_flag == 1;

    // In these cases a tile covers a single hdim index: the search starts from an extent of 1, so
    // hdim_slice comes out as 1 however large hdim is, and the walk visits the indices one by one.
    const bool hdim_one = p.L_unpacked || p.R_unpacked || p.Y_unpacked || L_dtype < 2;
    const int64_t H = hdim_one ? 1 : p.H;
    const int64_t npu = tpu_npu_num();
    const int64_t hstep = hdim_one ? 1 : hdim_step(p, L_col, R_col);
    // Search order batch, rows, hdim, columns, inner.
    int64_t cur[5] = {p.B, p.M, H, p.N, p.K};
    // Rows, columns and inner extent move in multiples of the lane count, since each of them can
    // be the extent spread over the lanes. Slices shorter than that arise only from an extent that
    // is itself shorter or from the remainder at its end.
    const int64_t lo0[5] = {1, npu, hstep, npu, npu};
    const int64_t steps[5] = {1, npu, hstep, npu, npu};
    auto fits = [&]() {
        return sizes_for(p, cur[0], cur[2], cur[1], cur[3], cur[4]).used <= total_size;
    };
    // A product that fits whole skips the search, and each slice then equals its full extent,
    // apart from hdim in the cases forced to 1 above.
    bool ok = fits();
    // Bisects one dimension while the later ones stay at full size and the earlier ones stay at
    // the minimum where they were exhausted. Candidates are lo plus multiples of the step, so a
    // reduced slice remains a multiple of it.
    for (int d = 0; d < 5 && !ok; d++) {
        // Suppose 1000 rows, 64 lanes and a largest fitting slice of 704. The full size fails, so
        // 512 is tried and fits, then 768 fails, 640 fits and 704 fits. Now hi - lo is 64, one
        // step, and the search ends with 704.
        int64_t lo = lo0[d], hi = cur[d];
        const int64_t step = steps[d];
        // Starts as false because the full size of this dimension has just been found too large,
        // either by the check before the loop or by the last try of the previous dimension.
        bool fit = false;  // the value just tried
        while (true) {
            if (fit) {
                lo = cur[d];
                // The gap to the smallest size known to fail is at most one step, so no candidate
                // remains in between and the current value is kept.
                if (hi - lo <= step) {
                    ok = true;
                    break;
                }
                cur[d] = lo + step * ((((hi - lo) / step) + 1) / 2);
            } else {
                hi = cur[d];
                if (cur[d] - lo > step)
                    cur[d] = lo + step * ((((cur[d] - lo) / step) + 1) / 2);
                else if (cur[d] > step)
                    cur[d] = lo;
                else
                    break;  // exhausted: the next dimension, from its full size
            }
            fit = fits();
        }
    }
    // Recomputed for the final slices so that the buffer sizes handed out belong to exactly the
    // tile that was chosen; the engine derives its offsets from them.
    const split_sizes s = sizes_for(p, cur[0], cur[2], cur[1], cur[3], cur[4]);
    printf("[DBG] used_size=%d, bank_reserved_size=%d, remain_size=%d, total=%d\n", (int)s.used,
           (int)s.reserved, (int)(total_size - s.used), total_size);
    printf("[DBG] batch_slice:%d, Y_row_slice:%d, Y_col_slice:%d, inner_slice:%d\n", (int)cur[0],
           (int)cur[1], (int)cur[3], (int)cur[4]);
    QK_REQ_ASSERT_AT(ok, "mmII_data_split", __LINE__, "used_size <= total_size");
    // The zero slice matters if the failed check above returns: general_matmul_II tests
    // batch_slice before it divides by any slice length.
    if (!ok) {
        *slice = {0, 0, 0, 0, 0};
        *sizes = {};
        return;
    }
    *slice = {(int32_t)cur[0], (int32_t)cur[2], (int32_t)cur[1], (int32_t)cur[3],
              (int32_t)cur[4]};
    *sizes = {(int32_t)s.L,  (int32_t)s.R,    (int32_t)s.bias, (int32_t)s.zp,
              (int32_t)s.pc, (int32_t)s.Y,    (int32_t)s.work, (int32_t)s.reserved};
}

// ---- the engine ---------------------------------------------------------------------------

namespace {

// One tile of the walk: slice starts and lengths, and the buffer set each
// operand of the tile lies in.
struct mm_tile {
    // Starts are counted in elements of the whole product and lengths are cut at its end. The
    // logical names are kept for transposed operands too; load_tile maps them to the stored axes.
    int64_t b0, sb, h0, sh, m0, sm, n0, sn, k0, sk;
    // Set on the final inner slice of a Y tile. Bias, activation, requantisation and the store all
    // wait for it, because until then Y holds only partial sums.
    bool last_k;
    // Each index is 0 or 1 and selects a half of local memory. They are separate because the parts
    // change at different times: L may stay in place while R alternates between the halves.
    int Li, Ri, Ci, Yi;  // L, R, coefficient rows (bias, zero point, pairs), Y
};

struct engine {
    // State of one general_matmul_II call, filled in before the walk and only read by the helpers.
    // H is 1 outside hdim mode.
    const mmII_param_t *p;
    int64_t Lb, Rb, B, H, M, N, K;
    int64_t L_rows, L_cols, R_rows, R_cols;  // as stored
    bool hdim, int_path;
    data_type_t Lm, Rm, Ym;    // types the DMA moves
    data_type_t Lk, Rk;        // types the kernel reads
    mmII_slice_t sl;
    mmII_buffer_size_t sz;
    // Two halves with the same internal layout, so that one can be loaded or stored while the
    // kernel works in the other. The offsets on the next line apply to both.
    local_addr_t half[2];
    local_addr_t oL, oR, oBias, oZp, oWork, oPc, oY;
};

// Element offset of (batch, row, h, column) in a dense {_, rows, H, cols} tensor.
int64_t dense_offset(int64_t b, int64_t r, int64_t h, int64_t c, int64_t rows, int64_t H,
                     int64_t cols) {
    // Horner form of the index, in elements rather than bytes. In a tensor with 10 rows, H = 1 and
    // 20 columns, batch 1, row 2, column 3 is (1 x 10 + 2) x 20 + 3 = 243.
    return ((b * rows + r) * H + h) * cols + c;
}

dim4 dense_stride(int64_t rows, int64_t H, int64_t cols) {
    return {(int)(rows * H * cols), (int)(H * cols), (int)cols, 1};
}

// Bytes of count elements of t (4-bit types packed two to a byte).
uint64_t elem_bytes(int64_t count, data_type_t t) {
    // The multiplication comes before the division so that 4-bit counts keep their precision: 6
    // values give 24 bits and 3 bytes.
    return (uint64_t)(count * type_bits(t) / 8);
}

// An operand tile: {n, rows, h, cols} at the tile's offset; a broadcast batch
// of 1 is read once (normal mode) or repeated n times (hdim mode).
void load_operand(const engine &e, local_addr_t dst, global_addr_t base, int64_t batch_total,
                  int64_t b0, int64_t sb, int64_t r0, int64_t rs, int64_t c0, int64_t cs,
                  int64_t rows, int64_t cols, int64_t h0, int64_t sh, data_type_t mt,
                  data_type_t stored) {
    const bool bcast = batch_total == 1;
    // The kernel accepts a batch of 1 next to a larger one only outside hdim mode as used here.
    // compute_tile derives Ln and Rn by the same rule, and the two must stay in step or the kernel
    // would read batches that were never loaded.
    const int64_t n = bcast && !e.hdim ? 1 : sb;
    const int64_t b = bcast ? 0 : b0;
    const int64_t H = e.hdim ? e.H : 1;
    const global_addr_t src =
        base + elem_bytes(dense_offset(b, r0, h0, c0, rows, H, cols), stored);
    dim4 shape = {(int)n, (int)rs, (int)sh, (int)cs};
    dim4 gs = dense_stride(rows, H, cols);
    // A zero batch stride makes the move read the same source batch n times, which is how hdim
    // mode gets its repeated copies.
    if (bcast) gs.n = 0;
    if (is_int4(mt)) {
        // Packed: two values to a byte along w.
        const dim4 full = {(int)batch_total, (int)rows, (int)H, (int)cols};
        gs = get_global_stride(&full, mt);
        if (bcast) gs.n = 0;
    }
    tpu_gdma_cpy_S2L(dst, src, &shape, nullptr, &gs, mt);
}

// The row of coefficients of the tile's columns in every lane, or with L
// transposed (Y then lies transposed, its columns on lanes) one column's
// coefficients per lane, packed.
void load_coeff(const engine &e, const mm_tile &t, local_addr_t dst, global_addr_t base,
                data_type_t dt, int per_col) {
    // Coefficients are indexed by the column of Y alone, so one vector serves all batches, rows
    // and hdim indices.
    const global_addr_t src = base + elem_bytes(t.n0 * per_col, dt);
    if (!e.p->L_trans) {
        // With per_col = 2 the pairs of a column stay adjacent along w, so each lane receives the
        // pairs of the tile's columns in order.
        const dim4 shape = {1, tpu_npu_num(), 1, (int)(t.sn * per_col)};
        tpu_gdma_channel_bcast_S2L(dst, src, &shape, nullptr, nullptr, dt);
        return;
    }
    const dim4 shape = {1, (int)t.sn, 1, per_col};
    // Explicit strides pack the columns that share a lane, in place of the default that would
    // start each on a new lane row. With 130 columns on 64 lanes, the first lane holds columns 0,
    // 64 and 128 side by side; this is the size that sizes_for reserves.
    const dim4 ds = {(int)t.sn * per_col, per_col, per_col, 1};
    tpu_gdma_cpy_S2L(dst, src, &shape, &ds, nullptr, dt);
}

// Issues only the moves the caller asks for; a part that is skipped is still valid in the half its
// index points to. The two forms per operand differ in which tile range goes to the stored rows
// and which to the stored columns.
void load_tile(const engine &e, const mm_tile &t, bool L, bool R, bool coeff) {
    const mmII_param_t *p = e.p;
    if (L) {
        const local_addr_t dst = e.half[t.Li] + e.oL;
        if (p->L_trans)
            load_operand(e, dst, p->L_global_addr, e.Lb, t.b0, t.sb, t.k0, t.sk, t.m0, t.sm,
                         e.L_rows, e.L_cols, t.h0, t.sh, e.Lm, p->L_dtype);
        else
            load_operand(e, dst, p->L_global_addr, e.Lb, t.b0, t.sb, t.m0, t.sm, t.k0, t.sk,
                         e.L_rows, e.L_cols, t.h0, t.sh, e.Lm, p->L_dtype);
    }
    if (R) {
        const local_addr_t dst = e.half[t.Ri] + e.oR;
        if (p->R_trans)
            load_operand(e, dst, p->R_global_addr, e.Rb, t.b0, t.sb, t.n0, t.sn, t.k0, t.sk,
                         e.R_rows, e.R_cols, t.h0, t.sh, e.Rm, p->R_dtype);
        else
            load_operand(e, dst, p->R_global_addr, e.Rb, t.b0, t.sb, t.k0, t.sk, t.n0, t.sn,
                         e.R_rows, e.R_cols, t.h0, t.sh, e.Rm, p->R_dtype);
    }
    if (!coeff) return;
    const local_addr_t c = e.half[t.Ci];
    // A constant zero point needs no buffer, as compute_tile passes its value straight to the
    // kernel.
    if (e.int_path && p->has_zp && !p->zp_is_const)
        load_coeff(e, t, c + e.oZp, p->zp_global_addr, p->zp_dtype, 1);
    if (p->has_bias) load_coeff(e, t, c + e.oBias, p->bias_global_addr, p->bias_dtype, 1);
    if (p->is_perchannel)
        load_coeff(e, t, c + e.oPc, p->requant_table_addr, DT_INT32, 2);
}

// The kernel's view of an operand tile.
dim4 kernel_shape(const engine &e, int64_t n, int64_t rows, int64_t h, int64_t cols) {
    if (e.hdim) return {(int)n, (int)rows, (int)h, (int)cols};
    // Outside hdim mode the loads write {n, rows, 1, cols} and the kernel is told {n, rows, cols,
    // 1}. Both describe the same consecutive elements in each lane, since only the product h x w
    // determines the layout, so no data has to move.
    return {(int)n, (int)rows, (int)cols, 1};
}

// A float Y narrower than FP32 whose inner size is split: the FP32 sums of
// the last slice rounded once to Y's type, then the bias, ReLU and limit.
void finish_narrow(const engine &e, const mm_tile &t, local_addr_t Y, local_addr_t bias) {
    const mmII_param_t *p = e.p;
    // With L transposed the tile lies with Y's columns on the lanes, so the two extents swap
    // places.
    const int64_t rows = p->L_trans ? t.sn : t.sm, cols = p->L_trans ? t.sm : t.sn;
    const dim4 shape = kernel_shape(e, t.sb, rows, t.sh, cols);
    // Runs in place, which works towards a narrower type only; compute_tile calls this function
    // just for outputs other than FP32. Rounding here once avoids a rounding error for each inner
    // slice.
    tpu_bdc_cast(Y, Y, &shape, nullptr, nullptr, p->Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
    if (p->has_bias) {
        // Follows the coefficient's position in the tile. With L transposed it advances from one
        // lane row of columns to the next; in hdim mode it advances along w, and otherwise along
        // h, where kernel_shape puts the columns. The zero strides repeat it over the remaining
        // axes.
        const dim4 bias_stride = p->L_trans ? dim4{0, 1, 0, 0}
                                 : e.hdim   ? dim4{0, 0, 0, 1}
                                            : dim4{0, 0, 1, 1};
        // The bias is read as Y's type, so bias_dtype must equal Y_dtype on this route. The float
        // layer ensures that by setting both from out_dtype.
        tpu_bdc_fp_add(Y, Y, bias, &shape, nullptr, nullptr, &bias_stride, p->Y_dtype);
    }
    if (!p->if_relu) return;
    tpu_bdc_relu(Y, Y, &shape, nullptr, nullptr, p->Y_dtype);
    // A limit of zero or below means a plain ReLU with no upper bound. The limit is converted to
    // Y's type first, because the minimum is taken in that type.
    if (p->relu_upper_limit > 0.0f) {
        scalar_t C;
        C.f32 = p->relu_upper_limit;
        C = tpu_cast(C, p->Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
        tpu_bdc_min_C(Y, Y, C, &shape, nullptr, nullptr, p->Y_dtype);
    }
}

// Runs the kernel for one tile on whichever halves its parts lie in. The arithmetic that must
// happen once per output element is passed on only for the last inner slice; earlier slices leave
// raw sums in Y.
void compute_tile(const engine &e, const mm_tile &t) {
    const mmII_param_t *p = e.p;
    const int64_t Ln = e.Lb == 1 && !e.hdim ? 1 : t.sb;
    const int64_t Rn = e.Rb == 1 && !e.hdim ? 1 : t.sb;
    const dim4 Ls = p->L_trans ? kernel_shape(e, Ln, t.sk, t.sh, t.sm)
                               : kernel_shape(e, Ln, t.sm, t.sh, t.sk);
    const dim4 Rs = p->R_trans ? kernel_shape(e, Rn, t.sn, t.sh, t.sk)
                               : kernel_shape(e, Rn, t.sk, t.sh, t.sn);
    const local_addr_t L = e.half[t.Li] + e.oL, R = e.half[t.Ri] + e.oR;
    const local_addr_t C = e.half[t.Ci], Y = e.half[t.Yi] + e.oY;
    // One scratch area is enough for both halves, because a pipeline step computes a single tile.
    const local_addr_t work = e.half[0] + e.oWork;
    // The first inner slice overwrites what a previous tile left in Y, and the later ones add to
    // it. With K = 100 and slices of 64, the slice at 0 starts the sums and the slice at 64 adds
    // the remaining 36 terms.
    const bool acc = t.k0 > 0;
    // The kernel gets FP32 as output type and no bias or ReLU on this route, even for the last
    // slice: finish_narrow supplies them after the rounding.
    if (!e.int_path && e.sl.inner_slice < e.K && p->Y_dtype != DT_FP32) {
        // Every slice accumulates in FP32, the rounding waits for the last.
        nodechip_batch_matmul_float_local_v2(L, R, C + e.oBias, Y, work, &Ls, 0.0f, &Rs, e.Lk,
                                             DT_FP32, DT_FP32, p->L_trans, p->R_trans,
                                             p->hdim_is_batch, 0, 0, 1, acc, 0);
        if (t.last_k) finish_narrow(e, t, Y, C + e.oBias);
        return;
    }
    // Reached when the inner dimension is whole or Y is FP32 anyway. Bias and ReLU are enabled for
    // the last slice only; with three inner slices the bias would otherwise be added three times.
    if (!e.int_path) {
        nodechip_batch_matmul_float_local_v2(
            L, R, C + e.oBias, Y, work, &Ls, p->relu_upper_limit, &Rs, e.Lk, p->bias_dtype,
            t.last_k ? p->Y_dtype : DT_FP32, p->L_trans, p->R_trans, p->hdim_is_batch,
            p->has_bias && t.last_k, p->if_relu && t.last_k, 1, acc, 0);
        return;
    }
    // Integer counterpart: intermediate slices accumulate in INT32 with requantisation turned off
    // by mode -1, and the last slice adds the bias, requantises and converts to Y's type.
    nodechip_batch_matmul_fix8b_local_v2(
        L, R, C + e.oBias, C + e.oZp, Y, work, &Ls, &Rs, e.Lk, e.Rk, p->zp_dtype, p->bias_dtype,
        t.last_k ? p->Y_dtype : DT_INT32, p->L_trans, p->R_trans, p->hdim_is_batch,
        p->has_bias && t.last_k, p->zp_is_const, p->zp_value, p->kernel_option, acc,
        t.last_k ? p->if_relu : 0, t.last_k ? p->requant_mode : -1, p->is_perchannel,
        (int)(C + e.oPc), p->requant_multiplier, (signed char)p->requant_shift,
        p->requant_offset, (round_mode_t)p->round_mode, p->do_sym_saturate, 1, p->L_int4_flag,
        p->R_int4_flag, p->Y_int4_flag, 0);
}

void store_tile(const engine &e, const mm_tile &t) {
    const mmII_param_t *p = e.p;
    data_type_t yt = p->Y_dtype;
    // Without requantisation the output in global memory is INT32 whatever Y_dtype says.
    // run_engine applies the same rule when it sizes and offsets Y.
    if (e.int_path && p->requant_mode < 0) yt = DT_INT32;  // the sums
    if (is_int4(yt) && p->Y_int4_flag == 1) yt = container(yt);
    const int64_t H = e.hdim ? e.H : 1;
    // The offset uses the full extents of Y, not the tile's, so that neighbouring tiles land
    // beside each other in the dense result.
    const global_addr_t dst =
        p->Y_global_addr + elem_bytes(dense_offset(t.b0, t.m0, t.h0, t.n0, e.M, H, e.N), yt);
    const dim4 shape = {(int)t.sb, (int)t.sm, (int)t.sh, (int)t.sn};
    dim4 gs = dense_stride(e.M, H, e.N);
    // Packed 4-bit rows cannot be described by the dense strides counted in whole elements, so
    // they come from the helper for the full shape.
    if (is_int4(yt)) {
        const dim4 full = {(int)e.B, (int)e.M, (int)H, (int)e.N};
        gs = get_global_stride(&full, yt);
    }
    // With L transposed the tile lies as {batch, columns, hdim, rows}: the
    // C/W exchange writes it back as rows.
    if (p->L_trans)
        tpu_gdma_cpy_cw_trans_L2S(dst, e.half[t.Yi] + e.oY, &shape, &gs, nullptr, yt);
    else
        tpu_gdma_cpy_L2S(dst, e.half[t.Yi] + e.oY, &shape, &gs, nullptr, yt);
}

// Tile number i of the walk: inner slices innermost, then rows, columns,
// hdim and batch.
mm_tile tile_at(const engine &e, int64_t i) {
    // Decodes i as a mixed-radix number. With 2 inner, 3 row and 2 column slices, tile 9 has inner
    // index 1, then 9 / 2 = 4 gives row index 1 and 4 / 3 = 1 gives column index 1. Keeping the
    // inner index fastest is essential: all slices that accumulate into one Y tile must follow
    // each other without a gap.
    const int64_t nk = ceil_div(e.K, e.sl.inner_slice), nm = ceil_div(e.M, e.sl.Y_row_slice);
    const int64_t nn = ceil_div(e.N, e.sl.Y_col_slice), nh = ceil_div(e.H, e.sl.hdim_slice);
    mm_tile t = {};
    const int64_t ki = i % nk, mi = i / nk % nm, ni = i / nk / nm % nn;
    const int64_t hi = i / nk / nm / nn % nh, bi = i / nk / nm / nn / nh;
    t.k0 = ki * e.sl.inner_slice;
    // The last slice is shorter when the extent is no multiple: 100 in slices of 64 gives 64 and
    // 36.
    t.sk = std::min<int64_t>(e.sl.inner_slice, e.K - t.k0);
    t.m0 = mi * e.sl.Y_row_slice;
    t.sm = std::min<int64_t>(e.sl.Y_row_slice, e.M - t.m0);
    t.n0 = ni * e.sl.Y_col_slice;
    t.sn = std::min<int64_t>(e.sl.Y_col_slice, e.N - t.n0);
    t.h0 = hi * e.sl.hdim_slice;
    t.sh = std::min<int64_t>(e.sl.hdim_slice, e.H - t.h0);
    t.b0 = bi * e.sl.batch_slice;
    t.sb = std::min<int64_t>(e.sl.batch_slice, e.B - t.b0);
    t.last_k = ki == nk - 1;
    return t;
}

// Held at INT64_MAX past the int64 range (five counts of up to 2^31 - 1).
int64_t tile_count(const engine &e) {
    using qk::gl::mul_sat;
    return mul_sat(mul_sat(mul_sat(mul_sat(ceil_div(e.K, e.sl.inner_slice),
                                           ceil_div(e.M, e.sl.Y_row_slice)),
                                   ceil_div(e.N, e.sl.Y_col_slice)),
                           ceil_div(e.H, e.sl.hdim_slice)),
                   ceil_div(e.B, e.sl.batch_slice));
}

// The operand tile an L or R load would read: equal keys need no load.
bool same_L(const engine &e, const mm_tile &a, const mm_tile &b) {
    // Comparing starts is enough, because tile_at derives each length from its start. A broadcast
    // operand is the same for all batches, but in hdim mode the buffer holds sb copies, so a
    // shorter final batch slice counts as different.
    const bool bsame = e.Lb == 1 ? a.sb == b.sb || !e.hdim : a.b0 == b.b0;
    return bsame && a.h0 == b.h0 && a.m0 == b.m0 && a.k0 == b.k0;
}
bool same_R(const engine &e, const mm_tile &a, const mm_tile &b) {
    const bool bsame = e.Rb == 1 ? a.sb == b.sb || !e.hdim : a.b0 == b.b0;
    // R does not depend on the rows of Y. With the inner dimension whole, a walk over the row
    // slices therefore loads R once and replaces only L.
    return bsame && a.h0 == b.h0 && a.n0 == b.n0 && a.k0 == b.k0;
}

}  // namespace

// Computes one product with at most one batch dimension per operand. It validates and normalises
// the shapes, asks for the slices, lays out both halves and then runs the tiles through an
// overlapped load, compute and store pipeline. Note that folding writes to the caller's L_shape
// array, so a caller that reuses the array must fill it again.
void general_matmul_II(const mmII_param_t *param) {
    static constexpr const char *kFunc = "general_matmul_II";
    QK_REQ_ASSERT_AT(!param->L_trans || param->R_trans, kFunc, __LINE__,
                     "param->R_trans && \"mm2 can not support L_trans and !R_trans\"");
    const bool int_path = tpu_is_data_type_int(param->L_dtype);
    if (int_path)
        QK_REQ_ASSERT_AT(tpu_is_data_type_int(param->R_dtype) &&
                             tpu_is_data_type_int(param->Y_dtype) && param->has_zp,
                         kFunc, __LINE__,
                         "tpu_is_data_type_int(param->R_dtype) && "
                         "tpu_is_data_type_int(param->Y_dtype) && param->has_zp");
    int32_t *Ls = param->L_shape;
    const int32_t *Rs = param->R_shape;
    for (int i = 0; i < 4; i++) {
        QK_ASSERT_AT(Ls[i] >= 0, kFunc, __LINE__, "L_shape[i] >= 0", "none.");
        QK_ASSERT_AT(Rs[i] >= 0, kFunc, __LINE__, "R_shape[i] >= 0", "none.");
    }
    // Batch folding: a single R serves L's batch folded into its rows.
    if (Rs[0] == 1 && Ls[0] != 1 && !param->L_trans) {
        const int64_t rows = (int64_t)Ls[0] * Ls[1];
        QK_ASSERT_AT(rows <= qk::gl::kMaxExtent, kFunc, __LINE__, "batch * rows <= 2147483647",
                     "none.");
        Ls[1] = (int32_t)rows;
        Ls[0] = 1;
    }
    engine e = {};
    e.p = param;
    e.hdim = param->hdim_is_batch != 0;
    e.int_path = int_path;
    const int hdim_batch = e.hdim ? Ls[2] : 1;
    if (e.hdim)
        QK_REQ_ASSERT_AT(param->R_shape[2] == hdim_batch, kFunc, __LINE__,
                         "param->R_shape[2] == hdim_batch");
    e.Lb = Ls[0];
    e.Rb = Rs[0];
    e.B = std::max(e.Lb, e.Rb);
    e.H = hdim_batch;
    e.L_rows = Ls[1];
    e.L_cols = e.hdim ? Ls[3] : Ls[2];
    e.R_rows = Rs[1];
    e.R_cols = e.hdim ? Rs[3] : Rs[2];
    e.M = param->L_trans ? e.L_cols : e.L_rows;
    e.K = param->L_trans ? e.L_rows : e.L_cols;
    e.N = param->R_trans ? e.R_rows : e.R_cols;
    // An empty extent ends the call with Y untouched. That includes an inner extent of 0, for
    // which no zeros are written.
    if (e.B == 0 || e.H == 0 || e.M == 0 || e.N == 0 || e.K == 0 || e.Lb == 0 || e.Rb == 0)
        return;
    // After the maximum is taken, an operand must have the full batch count or exactly 1; for
    // other combinations the function returns without computing. Dimension-wise broadcasting is
    // resolved earlier, in run_engine.
    if (e.Lb != e.B && e.Lb != 1) return;
    if (e.Rb != e.B && e.Rb != 1) return;
    auto moved = [](data_type_t t, int flag) { return is_int4(t) && flag == 1 ? container(t) : t; };
    e.Lm = moved(param->L_dtype, param->L_int4_flag);
    e.Rm = moved(param->R_dtype, param->R_int4_flag);
    e.Lk = e.Lm;
    e.Rk = e.Rm;
    // The search gets only half of each lane's memory as its budget, since two tiles' worth of
    // buffers are live at once.
    const int total = tpu_local_mem_size_per_npu() / 2;
    mmII_data_split((int)e.B, (int)e.H, (int)e.L_rows, (int)e.L_cols, (int)e.R_rows,
                    (int)e.R_cols, total, param->L_trans, param->R_trans, param->has_bias,
                    param->has_zp && !param->zp_is_const, param->kernel_option != 0,
                    param->requant_mode >= 0 && param->is_perchannel != 0, param->requant_mode,
                    param->L_dtype, param->L_int4_flag, param->R_dtype, param->R_int4_flag,
                    param->zp_dtype, param->bias_dtype, param->Y_dtype, param->Y_int4_flag,
                    &e.sl, &e.sz);
    if (e.sl.batch_slice == 0) return;
    e.half[0] = 0;
    e.half[1] = (local_addr_t)total;
    e.oL = 0;
    e.oR = e.oL + e.sz.L_size;
    e.oBias = e.oR + e.sz.R_size;
    e.oZp = e.oBias + e.sz.bias_size;
    e.oWork = e.oZp + e.sz.zp_size;
    e.oPc = e.oWork + e.sz.work_size;
    // The padding goes directly before Y, which makes oY a multiple of kBank. With L and R of 8192
    // bytes each, a bias row of 64 and nothing else, the sum is 16448, the padding 16320 and oY
    // 32768.
    e.oY = e.oPc + e.sz.perchannel_size + e.sz.bank_reserved_size;

    const int64_t T = tile_count(e);
    // The walk runs to T + 2, so a saturated count has to be rejected before the loop.
    qk::gl::check_always(T < INT64_MAX, QK_SRC_PATH, __func__, __LINE__,
                         "tile_count < INT64_MAX");
    const bool coeffs = param->has_bias || param->is_perchannel ||
                        (int_path && param->has_zp && !param->zp_is_const);
    const int64_t coeff_slices = ceil_div(e.N, e.sl.Y_col_slice);
    mm_tile ring[3] = {};  // tiles s, s - 1 and s - 2 by s mod 3
    // Each step stores tile s - 2, loads tile s and computes tile s - 1 at the same time. The two
    // additional steps drain the pipeline: a single tile is loaded in step 0, computed in step 1
    // and stored in step 2.
    for (int64_t s = 0; s < T + 2; s++) {
        tpu_parallel_start();
        // Tiles that are not the last inner slice have produced partial sums only, which stay in
        // local memory for the next tile to extend.
        if (s >= 2 && ring[(s - 2) % 3].last_k) store_tile(e, ring[(s - 2) % 3]);
        if (s < T) {
            mm_tile t = tile_at(e, s);
            bool L = true, R = true, C = coeffs;
            if (s == 0) {
                t.Li = t.Ri = t.Ci = t.Yi = 0;
            } else {
                const mm_tile &q = ring[(s - 1) % 3];
                // Tile q is being computed during this step, so new data must go to the half that
                // q does not read. An operand that is unchanged keeps q's half and costs no move.
                L = !same_L(e, t, q);
                R = !same_R(e, t, q);
                C = coeffs && coeff_slices > 1 && t.n0 != q.n0;
                t.Li = L ? 1 - q.Li : q.Li;
                t.Ri = R ? 1 - q.Ri : q.Ri;
                t.Ci = C ? 1 - q.Ci : q.Ci;
                // A finished Y tile is stored in the step in which its successor is computed,
                // hence the switch to the other half. Within a run of inner slices the half must
                // stay the same, or the accumulation would continue on foreign data.
                t.Yi = q.last_k ? 1 - q.Yi : q.Yi;
            }
            load_tile(e, t, L, R, C);
            // Overwrites the slot of tile s - 3, which has already been stored; tiles s - 1 and s
            // - 2 are still needed in this step.
            ring[s % 3] = t;
        }
        if (s >= 1 && s <= T) compute_tile(e, ring[(s - 1) % 3]);
        tpu_parallel_end();
    }
}

// ---- the layers ---------------------------------------------------------------------------

namespace {

// Shapes of one product: Y's shape and the right-aligned batch dimensions of
// L, R and Y (a missing leading dimension counts 1).
struct bmm_shapes {
    int Y_dims, nb;
    int32_t Y[kMaxDims];
    int64_t Lbd[kMaxDims], Rbd[kMaxDims], Ybd[kMaxDims];
    int64_t L_rows, L_cols, R_rows, R_cols, H, M, K, N;
    int64_t Lb, Rb, Yb;  // batch products
    bool empty;
};

bmm_shapes shapes_of(const char *func, const int *L, const int *R, int L_dims, int R_dims,
                     bool L_trans, bool R_trans, bool hdim) {
    // Trailing dimensions that belong to the matrix: rows and columns, with the hdim extent
    // between them in hdim mode. All dimensions before them are batch dimensions.
    const int mat = hdim ? 3 : 2;
    QK_ASSERT_AT(L_dims <= kMaxDims && R_dims <= kMaxDims, func, __LINE__,
                 "L_dims <= 8 && R_dims <= 8", "none.");
    QK_ASSERT_AT(L_dims >= mat && R_dims >= mat, func, __LINE__,
                 "L_dims >= matrix_dims && R_dims >= matrix_dims", "none.");
    bool empty = false;
    for (int i = 0; i < L_dims; i++) {
        QK_ASSERT_AT(L[i] >= 0, func, __LINE__, "L_shape[i] >= 0", "none.");
        empty = empty || L[i] == 0;
    }
    for (int i = 0; i < R_dims; i++) {
        QK_ASSERT_AT(R[i] >= 0, func, __LINE__, "R_shape[i] >= 0", "none.");
        empty = empty || R[i] == 0;
    }
    bmm_shapes s = {};
    s.L_rows = L[L_dims - mat];
    s.L_cols = L[L_dims - 1];
    s.R_rows = R[R_dims - mat];
    s.R_cols = R[R_dims - 1];
    s.H = hdim ? L[L_dims - 2] : 1;
    s.M = L_trans ? s.L_cols : s.L_rows;
    s.K = L_trans ? s.L_rows : s.L_cols;
    s.N = R_trans ? s.R_rows : s.R_cols;
    s.Y_dims = std::max(L_dims, R_dims);
    s.nb = s.Y_dims - mat;
    s.Lb = s.Rb = s.Yb = 1;
    for (int i = 0; i < s.nb; i++) {
        // Right-aligns the shorter shape; a negative index stands for a missing dimension. For L
        // {5, 1, 3, 4} and R {7, 4, 6}, R has no first dimension and counts 1 there, so the batch
        // of Y is {5, 7} and its shape {5, 7, 3, 6}.
        const int li = i - (s.Y_dims - L_dims), ri = i - (s.Y_dims - R_dims);
        s.Lbd[i] = li < 0 ? 1 : L[li];
        s.Rbd[i] = ri < 0 ? 1 : R[ri];
        QK_ASSERT_AT(s.Lbd[i] == s.Rbd[i] || s.Lbd[i] == 1 || s.Rbd[i] == 1, func, __LINE__,
                     "L and R batch dimensions broadcast", "none.");
        // A zero extent against 1 must give 0, where the maximum would give 1.
        s.Ybd[i] = s.Lbd[i] == 0 || s.Rbd[i] == 0 ? 0 : std::max(s.Lbd[i], s.Rbd[i]);
        // Saturating: six batch extents can multiply past the int64 range.
        s.Lb = qk::gl::mul_sat(s.Lb, s.Lbd[i]);
        s.Rb = qk::gl::mul_sat(s.Rb, s.Rbd[i]);
        s.Yb = qk::gl::mul_sat(s.Yb, s.Ybd[i]);
        s.Y[i] = (int32_t)s.Ybd[i];
    }
    s.Y[s.nb] = (int32_t)s.M;
    if (hdim) s.Y[s.nb + 1] = (int32_t)s.H;
    s.Y[s.Y_dims - 1] = (int32_t)s.N;
    s.empty = empty || s.Yb == 0;
    const int64_t limit = qk::gl::kMaxExtent;
    const int64_t L_all = qk::gl::mul_sat(s.Lb, s.L_rows);
    // The engine and the folded FP32 route hold batch counts and stacked rows in 32-bit integers,
    // so the products are bounded here. Empty products are exempt since nothing is run for them.
    QK_ASSERT_AT(s.empty || (L_all <= limit && s.Rb <= limit && s.Yb <= limit), func, __LINE__,
                 "batch * rows <= 2147483647", "none.");
    return s;
}

// Vast extents would choose slices (and, with the model off, record their
// commands) for minutes before a move ran past global memory: the three
// operands are checked whole first.
void check_operands(const bmm_shapes &s, global_addr_t L, global_addr_t R, global_addr_t Y,
                    data_type_t L_dtype, data_type_t R_dtype, data_type_t Y_dtype) {
    using qk::gl::mul_sat;
    // Element counts over all batches, saturating so that an enormous extent cannot wrap to a
    // small, plausible one. The order of the factors does not depend on the transpose flags, as
    // only the total matters.
    qk::gl::check_operand_of(L, mul_sat(mul_sat(s.Lb, s.M), mul_sat(s.H, s.K)), L_dtype, false);
    qk::gl::check_operand_of(R, mul_sat(mul_sat(s.Rb, s.K), mul_sat(s.H, s.N)), R_dtype, false);
    qk::gl::check_operand_of(Y, mul_sat(mul_sat(s.Yb, s.M), mul_sat(s.H, s.N)), Y_dtype, true);
}

void report_shape(const bmm_shapes &s, int *Y_shape, int *Y_dims) {
    // Either pointer may be null. Both layers call this before their test for an empty product, so
    // the caller learns the shape even when nothing is computed.
    if (Y_dims) *Y_dims = s.Y_dims;
    if (Y_shape)
        for (int i = 0; i < s.Y_dims; i++) Y_shape[i] = s.Y[i];
}

// True when each operand's batch is either Y's, dimension by dimension, or 1
// altogether: the folded batches then describe the product.
bool folds(const bmm_shapes &s) {
    bool L_full = true, R_full = true;
    for (int i = 0; i < s.nb; i++) {
        L_full = L_full && s.Lbd[i] == s.Ybd[i];
        R_full = R_full && s.Rbd[i] == s.Ybd[i];
    }
    // Batches {2, 3} against {1, 1} fold, with R reused for all six products. Batches {5, 1}
    // against {1, 7} do not: neither side is complete or single, and the 35 products need
    // individual operand offsets.
    return (L_full || s.Lb == 1) && (R_full || s.Rb == 1);
}

// Calls fn(L item, R item, Y item) for every index of Y's batch space, the
// last batch dimension fastest; a dimension of 1 in L or R is broadcast.
template <typename Fn>
void for_each_item(const bmm_shapes &s, Fn fn) {
    int64_t idx[kMaxDims] = {};
    for (int64_t y = 0; y < s.Yb; y++) {
        int64_t li = 0, ri = 0;
        for (int i = 0; i < s.nb; i++) {
            // Builds each operand's own linear index, skipping its broadcast dimensions. With L
            // {2, 1}, R {1, 3} and Y {2, 3}, item 4 has the index {1, 1}, which gives L item 1 and
            // R item 1.
            li = li * s.Lbd[i] + (s.Lbd[i] == 1 ? 0 : idx[i]);
            ri = ri * s.Rbd[i] + (s.Rbd[i] == 1 ? 0 : idx[i]);
        }
        fn(li, ri, y);
        // Counts like an odometer: a digit that reaches its extent returns to 0 and carries to the
        // left. Without batch dimensions Yb is 1 and fn runs once with zeros.
        for (int i = s.nb - 1; i >= 0; i--) {
            if (++idx[i] < s.Ybd[i]) break;
            idx[i] = 0;
        }
    }
}

// The engine's four-entry shapes of one operand with the given batch.
void engine_shape(int32_t out[4], int64_t batch, int64_t rows, int64_t H, int64_t cols,
                  bool hdim) {
    out[0] = (int32_t)batch;
    out[1] = (int32_t)rows;
    // Must match how general_matmul_II reads the columns: from entry 3 in hdim mode and from entry
    // 2 otherwise.
    out[2] = (int32_t)(hdim ? H : cols);
    out[3] = (int32_t)(hdim ? cols : 1);
}

// One engine call on the folded batches, or one per Y batch item when the
// batches broadcast dimension by dimension.
void run_engine(mmII_param_t p, const bmm_shapes &s, bool hdim) {
    // Takes the parameters by value because the shape pointers are redirected to local arrays and
    // the addresses are advanced per item.
    data_type_t yt = p.Y_dtype;
    if (tpu_is_data_type_int(p.L_dtype) && p.requant_mode < 0) yt = DT_INT32;
    check_operands(s, p.L_global_addr, p.R_global_addr, p.Y_global_addr, p.L_dtype, p.R_dtype,
                   yt);
    int32_t Ls[4], Rs[4];
    p.L_shape = Ls;
    p.R_shape = Rs;
    if (folds(s)) {
        engine_shape(Ls, s.Lb, s.L_rows, s.H, s.L_cols, hdim);
        engine_shape(Rs, s.Rb, s.R_rows, s.H, s.R_cols, hdim);
        general_matmul_II(&p);
        return;
    }
    const mmII_param_t base = p;
    // Elements per batch item. Transposition does not change the size of a matrix, so the logical
    // extents serve for both storage orders.
    const int64_t Lsz = s.M * s.H * s.K, Rsz = s.K * s.H * s.N, Ysz = s.M * s.H * s.N;
    for_each_item(s, [&](int64_t li, int64_t ri, int64_t y) {
        // Starts each item from the unmodified parameters; otherwise the address offsets would add
        // up from item to item. Bias, zero point and requantisation settings are shared by all
        // items.
        p = base;
        p.L_shape = Ls;
        p.R_shape = Rs;
        engine_shape(Ls, 1, s.L_rows, s.H, s.L_cols, hdim);
        engine_shape(Rs, 1, s.R_rows, s.H, s.R_cols, hdim);
        p.L_global_addr += elem_bytes(li * Lsz, base.L_dtype);
        p.R_global_addr += elem_bytes(ri * Rsz, base.R_dtype);
        p.Y_global_addr += elem_bytes(y * Ysz, yt);
        general_matmul_II(&p);
    });
}

}  // namespace

void nodechip_batch_matmul_float(global_addr_t L_global_addr, global_addr_t R_global_addr,
                                 global_addr_t bias_global_addr, global_addr_t Y_global_addr,
                                 data_type_t in_dtype, data_type_t out_dtype,
                                 float relu_upper_limit, const int *L_shape, const int *R_shape,
                                 int L_dims, int R_dims, int *Y_shape, int *Y_dims, int L_trans,
                                 int R_trans, int hdim_is_batch, int have_bias, int if_relu) {
    static constexpr const char *kFunc = "nodechip_batch_matmul_float";
    // Float layer with two routes: FP32 input goes to general_matmul, and other input types go
    // through the engine above. The shape is reported first on both routes.
    const bmm_shapes s =
        shapes_of(kFunc, L_shape, R_shape, L_dims, R_dims, L_trans, R_trans, hdim_is_batch);
    report_shape(s, Y_shape, Y_dims);
    if (s.empty) return;
    if (in_dtype == DT_FP32) {
        // The FP32 route has no parameter for a transposed L or an hdim batch, so these
        // combinations end here without a result.
        const bool plain = !L_trans && !hdim_is_batch;
        QK_REQ_ASSERT_AT(plain, kFunc, __LINE__, "!L_trans && !hdim_is_batch");
        if (!plain) return;
        // One product over the folded batches checks its matrices itself.
        if (s.Rb == 1) {
            general_matmul(L_global_addr, R_global_addr, bias_global_addr, Y_global_addr, 1,
                           (int)(s.Lb * s.M), (int)s.K, (int)s.N, R_trans, have_bias, DT_FP32,
                           DT_FP32, DT_FP32, if_relu, relu_upper_limit);
            return;
        }
        // One product per item would run every item before the one past the
        // end: every batch of each operand is checked whole first, with the
        // matrix move's check.
        qk::gl::check_matrix_operand(L_global_addr, qk::gl::mul_sat(s.Lb, s.M), s.K, DT_FP32);
        // This check takes the matrix as stored, so the batch multiplies the stored rows of R,
        // which are N when R is transposed.
        qk::gl::check_matrix_operand(R_global_addr, qk::gl::mul_sat(s.Rb, R_trans ? s.N : s.K),
                                     R_trans ? s.K : s.N, DT_FP32);
        qk::gl::check_matrix_operand(Y_global_addr, qk::gl::mul_sat(s.Yb, s.M), s.N, DT_FP32);
        // Bytes per item, at 4 bytes for each FP32 element. The bias address is not advanced, so
        // all items use the same bias.
        const int64_t Lsz = s.M * s.K * 4, Rsz = s.K * s.N * 4, Ysz = s.M * s.N * 4;
        for_each_item(s, [&](int64_t li, int64_t ri, int64_t y) {
            general_matmul(L_global_addr + (uint64_t)(li * Lsz),
                           R_global_addr + (uint64_t)(ri * Rsz), bias_global_addr,
                           Y_global_addr + (uint64_t)(y * Ysz), 1, (int)s.M, (int)s.K,
                           (int)s.N, R_trans, have_bias, DT_FP32, DT_FP32, DT_FP32, if_relu,
                           relu_upper_limit);
        });
        return;
    }
    mmII_param_t p = {};
    p.L_global_addr = L_global_addr;
    p.R_global_addr = R_global_addr;
    p.bias_global_addr = bias_global_addr;
    p.Y_global_addr = Y_global_addr;
    p.L_dtype = p.R_dtype = in_dtype;
    p.zp_dtype = (data_type_t)0;
    // Bias and output share one type, which finish_narrow relies on when it adds the bias after
    // rounding.
    p.bias_dtype = p.Y_dtype = out_dtype;
    p.L_trans = L_trans != 0;
    p.R_trans = R_trans != 0;
    p.hdim_is_batch = hdim_is_batch != 0;
    p.has_bias = have_bias != 0;
    p.if_relu = if_relu != 0;
    p.relu_upper_limit = relu_upper_limit;
    // Negative means no requantisation; zero would count as a mode in the engine's tests.
    p.requant_mode = -1;
    run_engine(p, s, hdim_is_batch != 0);
}

void nodechip_batch_matmul_fix8b_v2(
    global_addr_t L_global_addr, global_addr_t R_global_addr, global_addr_t bias_global_addr,
    global_addr_t zp_global_addr, global_addr_t Y_global_addr, data_type_t L_dtype,
    data_type_t R_dtype, data_type_t zp_dtype, data_type_t bias_dtype, data_type_t Y_dtype,
    const int *L_shape, const int *R_shape, int L_dims, int R_dims, int *Y_shape, int *Y_dims,
    int L_trans, int R_trans, int hdim_is_batch, int has_bias, int zp_is_const, int zp_value,
    int kernel_option, int if_relu, int requant_mode, int is_perchannel,
    global_addr_t requant_table_addr, int requant_multiplier, int requant_shift,
    int requant_offset, int do_sym_saturate, round_mode_t round_mode, int int4_flag) {
    // Integer layer: translates its arguments into the engine's parameter block and leaves
    // folding, broadcasting and slicing to run_engine.
    const bmm_shapes s = shapes_of("nodechip_batch_matmul_fix8b_v2", L_shape, R_shape, L_dims,
                                   R_dims, L_trans, R_trans, hdim_is_batch);
    report_shape(s, Y_shape, Y_dims);
    if (s.empty) return;
    mmII_param_t p = {};
    p.L_global_addr = L_global_addr;
    p.R_global_addr = R_global_addr;
    p.bias_global_addr = bias_global_addr;
    p.zp_global_addr = zp_global_addr;
    p.Y_global_addr = Y_global_addr;
    p.L_dtype = L_dtype;
    p.R_dtype = R_dtype;
    p.zp_dtype = zp_dtype;
    p.bias_dtype = bias_dtype;
    p.Y_dtype = Y_dtype;
    p.L_trans = L_trans != 0;
    p.R_trans = R_trans != 0;
    p.hdim_is_batch = hdim_is_batch != 0;
    p.has_bias = has_bias != 0;
    p.if_relu = if_relu != 0;
    // The engine requires a zero point on the integer path. It is either the constant zp_value or
    // a tensor at zp_global_addr, as zp_is_const decides.
    p.has_zp = 1;
    p.zp_is_const = zp_is_const != 0;
    p.zp_value = zp_value;
    p.kernel_option = kernel_option;
    p.requant_mode = requant_mode;
    p.is_perchannel = is_perchannel;
    p.requant_table_addr = requant_table_addr;
    p.requant_multiplier = requant_multiplier;
    p.requant_shift = requant_shift;
    p.requant_offset = requant_offset;
    p.round_mode = (int32_t)round_mode;
    p.do_sym_saturate = do_sym_saturate;
    // One flag serves all three operands. It has an effect in the engine only for those whose type
    // is a 4-bit one, so mixed operand types can share it.
    p.L_int4_flag = p.R_int4_flag = p.Y_int4_flag = int4_flag;
    run_engine(p, s, hdim_is_batch != 0);
}

void nodechip_batch_matmul_fix8b(
    global_addr_t L_global_addr, global_addr_t R_global_addr, global_addr_t bias_global_addr,
    global_addr_t zp_global_addr, global_addr_t Y_global_addr, data_type_t L_dtype,
    data_type_t R_dtype, data_type_t bias_dtype, data_type_t Y_dtype, const int *L_shape,
    const int *R_shape, int L_dims, int R_dims, int *Y_shape, int *Y_dims, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, int zp_is_const, int zp_value,
    int kernel_option, int requant_mode, int requant_multiplier, int requant_shift,
    int requant_offset, round_mode_t round_mode) {
    // Short form of the call above: the zero point takes R's type, and ReLU, per-channel
    // requantisation, symmetric saturation and the 4-bit flag are all off.
    nodechip_batch_matmul_fix8b_v2(
        L_global_addr, R_global_addr, bias_global_addr, zp_global_addr, Y_global_addr, L_dtype,
        R_dtype, R_dtype, bias_dtype, Y_dtype, L_shape, R_shape, L_dims, R_dims, Y_shape,
        Y_dims, L_trans, R_trans, hdim_is_batch, has_bias, zp_is_const, zp_value,
        kernel_option, 0, requant_mode, 0, 0, requant_multiplier, requant_shift, requant_offset,
        0, round_mode, 0);
}
