// 8-bit batch matrix multiply of local tiles: products with a right zero
// point into 32-bit sums, the left zero-point correction, the saturating
// bias add and requantisation, per output batch and row pass, in normal and
// h-as-batch mode.
#include "local_binary_util.h"
#include "local_matmul_util.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_requant.h"
#include "tpu_bdc_conv.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"

// The v2 entry checks the request, broadcasts the zero-point and bias rows, may fold the batches
// of L, and packs the arguments into int_args. run_all then plans the work buffer and walks the
// output batches and passes, and run_step carries one pass from product to output. A negative
// requant_mode skips requantisation and leaves 32-bit sums in Y. Folding has to come before the
// products and unfolding after the last one, since the steps between see only the folded shapes.
// The other entry is a shorter way into v2.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_batch_matmul_fix8b_local";

namespace {

using namespace qk_local;

constexpr const char *kFunc = "nodechip_batch_matmul_fix8b_local_v2";
constexpr const char *kHdimFunc = "batch_matmul_fix8b_local_hdim_is_batch";

void check(bool ok, const char *func, int line, const char *expr) {
    check_request(ok, QK_SRC_PATH, func, line, expr);
}

// These values stay the same for a whole call. Ls, Rs and Ys are the shapes after folding. zp is
// read when zp_const is set and zp_row otherwise; multiplier, shift, offset and round_mode count
// only when requant_mode is 0 or more.
struct int_args {
    local_addr_t L, R, bias, zp_row, Y, buffer;
    dim4 Ls, Rs, Ys;
    data_type_t left, right, zp_dtype, bias_dtype, Y_dtype;
    bool L_trans, R_trans, hdim, has_bias, zp_const, add_result, bias_is_bcast;
    scalar_t zp;
    int L_zp, requant_mode, multiplier, offset;
    signed char shift;
    round_mode_t round_mode;
};

// The operands of one product: row count and addresses.
struct mm_step {
    int rows;
    local_addr_t L, R;
};

// The instruction depends on whether the right zero point is a constant or a row, and on the
// transposition. L_trans is tested first because it is accepted only together with R_trans; in
// that case the sizes come from L as stored, and rows counts rows of R.
void product(const int_args &a, local_addr_t dst, const mm_step &s, int K, int N) {
    const int rows = s.rows;
    if (a.zp_const) {
        if (a.L_trans)
            tpu_bdc_int8_zp_mm_all_trans(dst, s.L, s.R, a.zp, a.Ls.c, a.hdim ? a.Ls.w : a.Ls.h,
                                         rows, a.left, a.zp_dtype, a.add_result);
        else if (a.R_trans)
            tpu_bdc_int8_zp_mm_R_trans(dst, s.L, s.R, a.zp, rows, K, N, a.left, a.zp_dtype);
        else
            tpu_bdc_int8_zp_mm(dst, s.L, s.R, a.zp, rows, K, N, a.left, a.zp_dtype, a.add_result);
        return;
    }
    if (a.L_trans)
        tpu_bdc_int8_pc_zp_mm_all_trans(dst, s.L, s.R, a.zp_row, a.Ls.c,
                                        a.hdim ? a.Ls.w : a.Ls.h, rows, a.left, a.zp_dtype,
                                        a.add_result);
    else if (a.R_trans)
        tpu_bdc_int8_pc_zp_mm_R_trans(dst, s.L, s.R, a.zp_row, rows, K, N, a.left, a.zp_dtype);
    else
        tpu_bdc_int8_pc_zp_mm(dst, s.L, s.R, a.zp_row, rows, K, N, a.left, a.zp_dtype,
                              a.add_result);
}

// L_zp times the column sums of R as stored, one row per lane (a 1 x 1
// convolution with a constant kernel), subtracted from every row of the sums.
void left_zp_correction(const int_args &a, local_addr_t sums, local_addr_t zrow, local_addr_t R,
                        int R_cstride, int rows, int N) {
    // The columns of R lie along w in h-as-batch mode and along h otherwise, and the channels are
    // the rows being summed. With L_zp 3 and a column 1, 2, 4 the correction is 21 for each sum in
    // that column.
    const dim4 in = a.hdim ? dim4{1, a.Rs.c, 1, a.Rs.w} : dim4{1, a.Rs.c, a.Rs.h, 1};
    dim4 in_stride;
    tpu_aligned_stride(&in_stride, 0, &in, a.right);
    // R may be a slice of a larger tile, so its real c stride replaces the aligned one.
    in_stride.c = R_cstride;
    const dim2 kernel = {1, 1}, stride = {1, 1}, dilation = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    scalar_t C, kzp, pad_val;
    C.s32 = a.L_zp;
    kzp.u32 = 0;
    pad_val.u32 = 0;
    // One output channel per lane in use gives each of them its own copy of the row, so no
    // broadcast is needed before the subtraction.
    tpu_bdc_int8_asym_quant_conv2d_kernel_const(zrow, R, C, kzp, pad_val, &in, &in_stride,
                                                std::min(rows, tpu_npu_num()), &kernel, &pad,
                                                &stride, &dilation, DT_INT32, a.right, a.right,
                                                a.right, false);
    const dim4 shape = {1, rows, 1, N};
    const dim4 row_stride = {0, 0, 0, 1};
    tpu_bdc_int_sub(sums, sums, zrow, &shape, nullptr, nullptr, &row_stride, DT_INT32, DT_INT32,
                    DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, false);
}

// One product of rows, then the correction, the bias and the output step.
// Y_slot is where the rows belong in Y, with Y's c stride Y_cstride.
void run_step(const int_args &a, const mm_step &s, local_addr_t Y_slot, int Y_cstride,
              bool direct, local_addr_t stage, local_addr_t zrow, local_addr_t scratch,
              int R_cstride, local_addr_t bias_rows, int K, int N) {
    const local_addr_t sums = direct ? Y_slot : stage;
    // Only without requantisation does Y hold 32-bit sums that can be added to. They must be
    // fetched before the product, which accumulates onto what it finds at sums.
    if (!direct && a.add_result && a.requant_mode < 0)  // accumulate onto Y's sums
        mm_copy_rows(sums, Y_slot, s.rows, N, Y_cstride, DT_INT32, false);
    product(a, sums, s, K, N);
    if (a.L_zp != 0) left_zp_correction(a, sums, zrow, s.R, R_cstride, s.rows, N);
    if (a.has_bias) {
        // With both operands transposed the bias has one value per output row, spread over the
        // lanes along c. Otherwise it has one per column, and all rows read the same N values,
        // along w or h to match the mode.
        const bool per_row = a.L_trans;
        const dim4 shape = a.hdim || per_row ? dim4{1, s.rows, 1, N} : dim4{1, s.rows, N, 1};
        const dim4 bias_stride = per_row ? dim4{0, 1, 0, 0}
                                 : a.hdim ? dim4{0, 0, 0, 1}
                                          : dim4{0, 0, 1, 1};
        tpu_bdc_int_add(sums, sums, bias_rows, &shape, nullptr, nullptr, &bias_stride, DT_INT32,
                        DT_INT32, a.bias_dtype, 0, RM_HALF_UP, true);
    }
    if (a.requant_mode < 0) {
        if (!direct) mm_copy_rows(Y_slot, sums, s.rows, N, Y_cstride, DT_INT32, true);
        return;
    }
    // With more than one h, the rows of a batch lie apart in Y, and the requantisation call takes
    // no stride. So it works in place in the stage, and the copy below spreads the rows with Y's c
    // stride.
    const bool in_place = a.hdim && !a.bias_is_bcast && a.Ys.h != 1;
    nodechip_requant_int_local(sums, in_place ? sums : Y_slot, 0, scratch, 1, s.rows, 1, N,
                               false, a.multiplier, a.shift, a.offset, DT_INT32, a.Y_dtype,
                               a.requant_mode, a.round_mode);
    if (in_place) mm_copy_rows(Y_slot, sums, s.rows, N, Y_cstride, a.Y_dtype, true);
}

void run_all(const int_args &a, const dim4 &L, const dim4 &R, const dim4 &Y) {
    const int N = a.hdim ? Y.w : Y.h;
    const int K = a.L_trans ? L.c : (a.hdim ? L.w : L.h);
    const int passes = mm_pass_count(Y.c, N, K, 64);
    const bool requant = a.requant_mode >= 0;
    const uint32_t row32 = tpu_aligned_feature_size((uint32_t)N, 1, DT_INT32);
    local_addr_t zrow = a.buffer;
    // Room for the sums comes first, if they need a stage before requantisation, then the L_zp
    // row, then the operands of h-as-batch mode. With 64 lanes, 128 output rows and a row32 of 64
    // bytes, zrow starts at 128 and the next area at 192.
    if (requant && !a.bias_is_bcast) zrow += (uint32_t)lane_rows(Y.c) * row32;
    const local_addr_t after_zrow = zrow + (a.L_zp != 0 ? row32 : 0);
    const int les = tpu_data_type_size(a.left), res = tpu_data_type_size(a.right);
    const int yes = tpu_data_type_size(requant ? a.Y_dtype : DT_INT32);
    const int bes = tpu_data_type_size(a.bias_dtype);
    const int batches = a.hdim ? Y.n * Y.h : Y.n;
    for (int b = 0; b < batches; b++) {
        mm_slice Lsl, Rsl, Ysl;
        // b runs through n and h together: with Y.n 2 and Y.h 3, b 4 means n 1 and h 1.
        if (a.hdim) {
            Lsl = mm_hdim_slice(a.L, L, a.left, b / Y.h, b % Y.h);
            Rsl = mm_hdim_slice(a.R, R, a.right, b / Y.h, b % Y.h);
            Ysl = mm_hdim_slice(a.Y, Y, requant ? a.Y_dtype : DT_INT32, b / Y.h, b % Y.h);
        } else {
            // An operand with a single batch serves all output batches, as the minimum is then 0;
            // otherwise it is b. The checks on L.n and R.n in the v2 entry leave only these two
            // cases.
            Lsl = mm_hdim_slice(a.L, L, a.left, std::min(b, L.n - 1), 0);
            Rsl = mm_hdim_slice(a.R, R, a.right, std::min(b, R.n - 1), 0);
            Ysl = mm_hdim_slice(a.Y, Y, requant ? a.Y_dtype : DT_INT32, b, 0);
        }
        local_addr_t cursor = after_zrow;
        local_addr_t Lw = Lsl.addr, Rw = Rsl.addr;
        int Lcs = Lsl.st.c, Rcs = Rsl.st.c;
        // Sums can be built in Y when they are the result or when bias_is_bcast is set. In the
        // second case they take 32 bits per element there until requantised, so the memory at Y
        // must have room for that.
        bool direct = !requant || a.bias_is_bcast;
        if (a.hdim) {
            // From here on the returned addresses and c strides count, not those of the slices,
            // and op.end is where free buffer space begins.
            const mm_operands op = mm_hdim_operands(Lsl, L, a.left, Rsl, R, a.right, a.L_trans,
                                                    passes, after_zrow);
            Lw = op.L;
            Rw = op.R;
            Lcs = op.L_cs;
            Rcs = op.R_cs;
            cursor = op.end;
            direct = direct && mm_hdim_direct(Ysl.addr, Y, passes);
        }
        const local_addr_t stage = requant && !a.bias_is_bcast ? a.buffer : cursor;
        // Several passes use the stage in turn, so it then needs room for 64 rows and not for all
        // of Y.
        const uint32_t stage_bytes = mm_matrix_bytes(passes == 1 ? Y.c : 64, N, DT_INT32);
        // A stage at the buffer start may end before or after cursor, so scratch begins at the
        // later of the two. A stage at cursor simply pushes scratch behind it.
        const local_addr_t scratch =
            std::max(stage + stage_bytes, cursor + (stage == cursor ? stage_bytes : 0));
        for (int i = 0; i < passes; i++) {
            mm_step s;
            s.rows = mm_pass_rows(Y.c, passes, i);
            // A pass starts one c stride after the last: with a stride of 64 and 1-byte elements,
            // pass 2 starts at 128. With L_trans the output rows follow those of R, so R and the
            // bias advance while L is read whole.
            s.L = a.L_trans ? Lw : Lw + (uint32_t)(i * Lcs * les);
            s.R = a.L_trans ? Rw + (uint32_t)(i * Rcs * res) : Rw;
            const local_addr_t Yp = Ysl.addr + (uint32_t)(i * Ysl.st.c * yes);
            const local_addr_t bias_rows = a.bias + (uint32_t)(a.L_trans ? i * bes : 0);
            run_step(a, s, Yp, Ysl.st.c, direct, stage, zrow, scratch, Rcs, bias_rows, K, N);
        }
    }
}

}  // namespace

void nodechip_batch_matmul_fix8b_local_v2(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t R_zp_addr, uint32_t Y_addr,
    uint32_t buffer_addr, const dim4 *L_shape, const dim4 *R_shape, data_type_t left_dtype,
    data_type_t right_dtype, data_type_t right_zp_dtype, data_type_t bias_dtype,
    data_type_t Y_dtype, int L_trans, int R_trans, int hdim_is_batch, int has_bias,
    int R_zp_is_const, int R_zp, int L_zp, int add_result, int do_relu, int requant_mode,
    int is_perchannel, int ignored_perchannel_addr, int multiplier, signed char shift,
    int offset, round_mode_t round_mode, int do_sym_saturate, int bias_is_bcast,
    int ignored_L_flag, int ignored_R_flag, int ignored_Y_flag, int restore_L) {
    (void)ignored_perchannel_addr;
    (void)ignored_L_flag;
    (void)ignored_R_flag;
    (void)ignored_Y_flag;
    // product has no instruction for a transposed L with a plain R, so that pairing is refused.
    check((L_trans && R_trans) || !L_trans, kFunc, 902, "(L_trans && R_trans) || !L_trans");
    // One multiplier, shift and offset serve the whole output, so per-channel requantisation is
    // refused. Without requantisation the flag has no effect.
    check(!(requant_mode >= 0 && is_perchannel), kFunc, 933,
          "!(requant_mode>=0 && is_perchannel)");
    check(!do_relu, kFunc, 934, "!do_relu");
    check(!do_sym_saturate, kFunc, 935, "!do_sym_saturate");
    dim4 L = *L_shape;
    const dim4 R = *R_shape;
    const int N = mm_columns(R, R_trans, hdim_is_batch);
    // Values per column are needed in all lanes, while with L_trans they are per row and already
    // spread over the lanes. bias_is_bcast covers the zero-point row as well as the bias: neither
    // is broadcast when it is set.
    if (!L_trans && !bias_is_bcast) {
        const dim4 row = {1, tpu_npu_num(), 1, N};
        if (!R_zp_is_const) tpu_bdc_npu_bcast(R_zp_addr, R_zp_addr, &row, right_zp_dtype);
        if (has_bias) tpu_bdc_npu_bcast(bias_addr, bias_addr, &row, bias_dtype);
    }
    dim4 Y = mm_out_shape(L, R, L_trans, R_trans, hdim_is_batch);
    const dim4 Y_unfolded = Y;
    bool fold = false;
    if (hdim_is_batch) {
        check(L.h == R.h, kHdimFunc, 69,
              "L_shape.h == R_shape.h && \"hdim must be same when hdim_is_batch\"");
    } else {
        fold = mm_folds(L, R, L_trans);
        if (fold) {
            // This rearranges L where it lies, so the caller's data is changed until it is
            // restored at the end.
            mm_fold_batches(L_addr, L, left_dtype);
            L = mm_folded(L);
            Y = mm_folded(Y);
        }
        check(L.n == Y.n || L.n == 1, kFunc, 991, "L_shape.n == 1");
        check(R.n == Y.n || R.n == 1, kFunc, 992, "R_shape.n == 1");
        check(L_shape->w == 1 && R_shape->w == 1, kFunc, 1001,
              "L_input_shape[3] == 1 && R_input_shape[3] == 1");
    }
    scalar_t zp;
    zp.s32 = R_zp;
    // R_zp arrives as an int and must fit right_zp_dtype to keep its value.
    zp = tpu_cast(zp, right_zp_dtype, DT_INT32, RM_HALF_UP);
    int_args a;
    a.L = L_addr;
    a.R = R_addr;
    a.bias = bias_addr;
    a.zp_row = R_zp_addr;
    a.Y = Y_addr;
    a.buffer = buffer_addr;
    a.Ls = L;
    a.Rs = R;
    a.Ys = Y;
    a.left = left_dtype;
    a.right = right_dtype;
    a.zp_dtype = right_zp_dtype;
    a.bias_dtype = bias_dtype;
    a.Y_dtype = Y_dtype;
    a.L_trans = L_trans != 0;
    a.R_trans = R_trans != 0;
    a.hdim = hdim_is_batch != 0;
    a.has_bias = has_bias != 0;
    a.zp_const = R_zp_is_const != 0;
    a.add_result = add_result != 0;
    a.bias_is_bcast = bias_is_bcast != 0;
    a.zp = zp;
    a.L_zp = L_zp;
    a.requant_mode = requant_mode;
    a.multiplier = multiplier;
    a.offset = offset;
    a.shift = shift;
    a.round_mode = round_mode;
    run_all(a, L, R, Y);
    // Y is unfolded in the type that was really written, INT32 without requantisation. L is put
    // back only for restore_L 1; otherwise the caller finds it still folded.
    if (fold) {
        left_hdim_to_ndim(Y_addr, Y_unfolded, requant_mode >= 0 ? Y_dtype : DT_INT32);
        if (restore_L == 1) left_hdim_to_ndim(L_addr, *L_shape, left_dtype);
    }
}

// The zero point of R takes R's own type here. ReLU, per-channel requantisation and symmetric
// saturation are passed as 0, so the v2 checks on them cannot fail on this path.
void nodechip_batch_matmul_fix8b_local(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t R_zp_addr, uint32_t Y_addr,
    uint32_t buffer_addr, const dim4 *L_shape, const dim4 *R_shape, data_type_t left_dtype,
    data_type_t right_dtype, data_type_t bias_dtype, data_type_t Y_dtype, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, int R_zp_is_const, int R_zp, int L_zp,
    int requant_mode, int multiplier, signed char shift, int offset, int bias_is_bcast,
    int add_result, round_mode_t round_mode, int restore_L) {
    nodechip_batch_matmul_fix8b_local_v2(
        L_addr, R_addr, bias_addr, R_zp_addr, Y_addr, buffer_addr, L_shape, R_shape, left_dtype,
        right_dtype, right_dtype, bias_dtype, Y_dtype, L_trans, R_trans, hdim_is_batch,
        has_bias, R_zp_is_const, R_zp, L_zp, add_result, 0, requant_mode, 0, 0, multiplier,
        shift, offset, round_mode, 0, bias_is_bcast, 0, 0, 0, restore_L);
}
