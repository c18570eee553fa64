// Float batch matrix multiply of local tiles: normal mode (columns along h,
// size-1 batches reused, batches folded into rows when they fit the lanes)
// and h-as-batch mode (columns along w, rows in passes when the product is
// long, unaligned slices realigned through the buffer).
#include "local_binary_util.h"
#include "local_matmul_util.h"
#include "nodechip_batch_matmul.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_mm.h"

// Multiplies matrices whose rows lie along c, spread over the lanes, and finishes the product with
// bias, ReLU and limit. The v2 entry point checks the flags, copies a row bias into the lanes
// where needed and packs its arguments into one fp_args for hdim_mode or normal_mode. Both modes
// loop over batches, issue the multiplies and then call finish once on the whole output. Normal
// mode may rearrange L and Y in local memory, so left_hdim_to_ndim runs after finish to bring the
// batches back.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_batch_matmul_local";

namespace {

using namespace qk_local;

constexpr const char *kFunc = "nodechip_batch_matmul_float_local_v2";
constexpr const char *kHdimFunc = "batch_matmul_float_local_hdim_is_batch";
constexpr const char *kHdimExpr =
    "L_shape.h == R_shape.h && \"hdim must be same when hdim_is_batch\"";

void check(bool ok, const char *func, int line, const char *expr) {
    check_request(ok, QK_SRC_PATH, func, line, expr);
}

// The bias add, then ReLU and the upper limit, over the whole output.
void finish(local_addr_t Y, local_addr_t bias, const dim4 &Ys, const dim4 &bias_stride,
            data_type_t Y_dtype, bool has_bias, bool do_relu, float limit) {
    // Y is both source and destination of these steps, so their order matters: the bias has to be
    // in before ReLU clips at zero, and the limit comes last. The bias brings its own strides so
    // that one row or column of it serves the whole shape.
    if (has_bias) tpu_bdc_fp_add(Y, Y, bias, &Ys, nullptr, nullptr, &bias_stride, Y_dtype);
    if (!do_relu) return;
    tpu_bdc_relu(Y, Y, &Ys, nullptr, nullptr, Y_dtype);
    // A limit of zero or below means no upper bound; without do_relu the limit is not looked at.
    if (limit > 0.0f) {
        scalar_t C;
        C.f32 = limit;
        // The minimum is taken in the output's type, so the FP32 limit has to be converted to it
        // first.
        C = tpu_cast(C, Y_dtype, DT_FP32, RM_HALF_TO_EVEN);
        tpu_bdc_min_C(Y, Y, C, &Ys, nullptr, nullptr, Y_dtype);
    }
}

// Ls and Rs keep the caller's shapes, and normal mode folds copies of its own. L and R share the
// one element type lr.
struct fp_args {
    local_addr_t L, R, bias, Y, buffer;
    dim4 Ls, Rs;
    float limit;
    data_type_t lr, bias_dtype, Y_dtype;
    bool L_trans, R_trans, has_bias, do_relu, add_result;
};

void hdim_mode(const fp_args &a) {
    const dim4 &L = a.Ls, &R = a.Rs;
    check(L.h == R.h, kHdimFunc, 37, kHdimExpr);
    const dim4 Y = mm_out_shape(L, R, a.L_trans, a.R_trans, true);
    const int K = a.L_trans ? L.c : L.w;
    const int passes = mm_pass_count(Y.c, Y.w, K, tpu_eu_num(a.lr));
    const int les = tpu_data_type_size(a.lr);
    // The multiply with only R transposed takes no accumulate flag, so a request to add onto Y has
    // to be refused here.
    if (a.R_trans && !a.L_trans) check(!a.add_result, kHdimFunc, 116, "!add_result");
    // One counter runs over both batch dimensions: with Y.h = 3, b = 7 gives n = 2 and h = 1.
    for (int b = 0; b < Y.n * Y.h; b++) {
        const int n = b / Y.h, h = b % Y.h;
        const mm_slice Lsl = mm_hdim_slice(a.L, L, a.lr, n, h);
        const mm_slice Rsl = mm_hdim_slice(a.R, R, a.lr, n, h);
        const mm_slice Ysl = mm_hdim_slice(a.Y, Y, a.Y_dtype, n, h);
        const mm_operands op =
            mm_hdim_operands(Lsl, L, a.lr, Rsl, R, a.lr, a.L_trans, passes, a.buffer);
        const local_addr_t Lw = op.L, Rw = op.R, cursor = op.end;
        const int Lcs = op.L_cs, Rcs = op.R_cs;
        // A product that cannot be formed in place goes to the buffer space after the operands, at
        // op.end, and is copied into Y pass by pass.
        const bool direct = mm_hdim_direct(Ysl.addr, Y, passes);
        for (int i = 0; i < passes; i++) {
            const int rows = mm_pass_rows(Y.c, passes, i);
            const local_addr_t Yp = mm_pass_addr(Ysl, i);
            const local_addr_t dst = direct ? Yp : cursor;
            if (!direct && a.add_result)  // accumulate onto Y's values
                mm_copy_rows(dst, Yp, rows, Y.w, Ysl.st.c, a.Y_dtype, false);
            // With both operands transposed the output rows come from R's channels, so the passes
            // step through R and keep L whole. In the other two cases the rows come from L, and R
            // stays whole.
            if (a.L_trans) {
                tpu_bdc_fp_mm_all_trans(dst, Lw, Rw + (uint32_t)(i * Rcs * les), L.c,
                                        L.w, rows, a.Y_dtype, a.lr, a.add_result);
            } else if (a.R_trans) {
                tpu_bdc_fp_mm_R_trans(dst, Lw + (uint32_t)(i * Lcs * les), Rw, rows, L.w, R.c,
                                      a.Y_dtype, a.lr);
            } else {
                tpu_bdc_fp_mm(dst, Lw + (uint32_t)(i * Lcs * les), Rw, rows, L.w, R.w, a.Y_dtype,
                              a.lr, a.add_result);
            }
            if (!direct) mm_copy_rows(Yp, dst, rows, Y.w, Ysl.st.c, a.Y_dtype, true);
        }
    }
    // Transposed output has its columns along c, so the bias advances one element per channel row
    // within a lane. Otherwise it advances along w and the zero c stride makes all channels of a
    // lane read the same row, which is why that row must be present in the lanes.
    const dim4 bias_stride = a.L_trans ? dim4{0, 1, 0, 0} : dim4{0, 0, 0, 1};
    finish(a.Y, a.bias, Y, bias_stride, a.Y_dtype, a.has_bias, a.do_relu, a.limit);
}

void normal_mode(const fp_args &a, const dim4 &L_in, const dim4 &R_in, bool restore_L) {
    dim4 L = L_in;
    const dim4 &R = R_in;
    dim4 Y = mm_out_shape(L, R, a.L_trans, a.R_trans, false);
    const dim4 Y_unfolded = Y;
    const bool fold = mm_folds(L, R, a.L_trans);
    // Folding rearranges L in its own memory, so L and Y switch to the folded shapes before the
    // checks, strides and loop below use them.
    if (fold) {
        mm_fold_batches(a.L, L, a.lr);
        L = mm_folded(L);
        Y = mm_folded(Y);
    }
    check(L.n == Y.n || L.n == 1, kFunc, 320, "L_shape.n == 1");
    check(R.n == Y.n || R.n == 1, kFunc, 321, "R_shape.n == 1");
    check(L_in.w == 1 && R_in.w == 1, kFunc, 325,
          "L_input_shape[3] == 1 && R_input_shape[3] == 1");
    const dim4 Lst = aligned_stride(L, a.lr), Rst = aligned_stride(R, a.lr);
    const dim4 Yst = aligned_stride(Y, a.Y_dtype);
    const int les = tpu_data_type_size(a.lr), yes = tpu_data_type_size(a.Y_dtype);
    for (int b = 0; b < Y.n; b++) {
        // The clamp reuses a single batch: with L.n = 1, b = 3 gives min(3, 0) = 0, while with L.n
        // = 4 it gives 3.
        const local_addr_t Lb = a.L + (uint32_t)(std::min(b, L.n - 1) * Lst.n * les);
        const local_addr_t Rb = a.R + (uint32_t)(std::min(b, R.n - 1) * Rst.n * les);
        const local_addr_t Yb = a.Y + (uint32_t)(b * Yst.n * yes);
        if (!a.R_trans) {
            tpu_bdc_fp_mm(Yb, Lb, Rb, L.c, L.h, R.h, a.Y_dtype, a.lr, a.add_result);
        } else if (!a.L_trans) {
            check(!a.add_result, kFunc, 346, "!add_result");
            tpu_bdc_fp_mm_R_trans(Yb, Lb, Rb, L.c, L.h, R.c, a.Y_dtype, a.lr);
        } else {
            tpu_bdc_fp_mm_all_trans(Yb, Lb, Rb, L.c, L.h, R.c, a.Y_dtype, a.lr, a.add_result);
        }
    }
    const dim4 bias_stride = a.L_trans ? dim4{0, 1, 0, 0} : dim4{0, 0, 1, 1};
    // The output is still folded here, so finish gets the folded Y; the batches are separated
    // afterwards.
    finish(a.Y, a.bias, Y, bias_stride, a.Y_dtype, a.has_bias, a.do_relu, a.limit);
    if (fold) {
        left_hdim_to_ndim(a.Y, Y_unfolded, a.Y_dtype);
        // Without restore_L, a folded L stays in the folded arrangement after the call.
        if (restore_L) left_hdim_to_ndim(a.L, L_in, a.lr);
    }
}

}  // namespace

void left_hdim_to_ndim(local_addr_t addr, dim4 shape, data_type_t dtype) {
    // When c fills whole rows of lanes, batch k starts at the same place in both layouts and
    // nothing has to move.
    if (shape.c % tpu_npu_num() == 0) return;
    const dim4 st = aligned_stride(shape, dtype);
    const int es = tpu_data_type_size(dtype);
    const dim4 one = {1, shape.c, shape.h, shape.w};
    // Batch k moves from channel k x c to its own aligned start, and batch 0 is already in place.
    // Going from the last batch down protects the sources: with 8 lanes and c = 12, batch 1 lands
    // in lane rows 2 and 3, while batch 2 is still to be read from row 3 on.
    for (int k = shape.n - 1; k >= 1; k--)
        tpu_bdc_cpy_cross_npu(addr + (uint32_t)(k * st.n * es),
                              addr + (uint32_t)tpu_unified_c_offset(k * shape.c, st.c, dtype),
                              &one, dtype);
}

void nodechip_batch_matmul_float_local_v2(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t Y_addr, uint32_t buffer_addr,
    const dim4 *L_shape, float relu_upper_limit, const dim4 *R_shape,
    data_type_t left_right_dtype, data_type_t bias_dtype, data_type_t Y_dtype, int L_trans,
    int R_trans, int hdim_is_batch, int has_bias, unsigned char do_relu, int bias_is_bcast,
    int add_result, int restore_L) {
    // The one combination refused is L transposed with R not transposed, for which neither mode
    // has a multiply.
    check((L_trans && R_trans) || !L_trans, kFunc, 267, "(L_trans && R_trans) || !L_trans");
    check(!has_bias || (bias_dtype == Y_dtype), kFunc, 270,
          "!has_bias || (bias_dtype == Y_dtype)");
    const dim4 L = *L_shape, R = *R_shape;
    // The bias row is broadcast over its own address, so the bias area must be free in all lanes.
    // A transposed L needs no copy because its bias is spread along c.
    if (!L_trans && has_bias && !bias_is_bcast) {
        const dim4 row = {1, tpu_npu_num(), 1, mm_columns(R, R_trans, hdim_is_batch)};
        tpu_bdc_npu_bcast(bias_addr, bias_addr, &row, bias_dtype);
    }
    const fp_args a = {L_addr,  R_addr, bias_addr,        Y_addr,     buffer_addr,
                       L,       R,      relu_upper_limit, left_right_dtype,
                       bias_dtype, Y_dtype, L_trans != 0, R_trans != 0, has_bias != 0,
                       do_relu != 0, add_result != 0};
    if (hdim_is_batch)
        hdim_mode(a);
    else
        normal_mode(a, L, R, restore_L == 1);
}

void nodechip_batch_matmul_float_local(
    uint32_t L_addr, uint32_t R_addr, uint32_t bias_addr, uint32_t Y_addr, uint32_t buffer_addr,
    const dim4 *L_shape, float relu_upper_limit, const dim4 *R_shape,
    data_type_t left_right_dtype, data_type_t Y_dtype, int L_trans, int R_trans,
    int hdim_is_batch, int has_bias, unsigned char do_relu, int bias_is_bcast, int add_result,
    int restore_L) {
    nodechip_batch_matmul_float_local_v2(L_addr, R_addr, bias_addr, Y_addr, buffer_addr, L_shape,
                                         relu_upper_limit, R_shape, left_right_dtype, Y_dtype,
                                         Y_dtype, L_trans, R_trans, hdim_is_batch, has_bias,
                                         do_relu, bias_is_bcast, add_result, restore_L);
}
