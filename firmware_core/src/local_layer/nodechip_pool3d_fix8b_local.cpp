// Int8 3-D pooling of one tile: window sums (or maxima) of the depth
// window's planes, accumulated in a wider type, then scaled in FP32 or
// requantised, converted, and ReLU with the limit. Windows of depth 1
// without depth padding are pooled as one batch of 2-D planes.
#include <algorithm>

#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_pooling.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_rqdq.h"

namespace {

constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_pool3d_fix8b_local";

// One pooling request, filled in once by the entry point and read by all the helpers below. The
// buffer starts with one plane of window results; what lies behind it depends on the path taken.
struct pool3d {
    local_addr_t input, output, buffer;
    int n, channels;
    qk_local::pool_axis depth, rows, cols;
    bool is_avg;
    int avg_mode;
    round_mode_t rm;
    // acc_dt is the type of the window sums before scaling. It equals out_dt when the sums are
    // themselves the result.
    data_type_t in_dt, out_dt, acc_dt;
    int quant_mode;
    bool requant;
    float scale, offset;

    dim2 kernel() const { return {rows.k, cols.k}; }
    dim2 stride() const { return {rows.stride, cols.stride}; }
    dim2 dilation() const { return {rows.dilation, cols.dilation}; }
    padding_t pad() const {
        // The last pads come from fitted_last_pad() and not straight from the request, so all 2-D
        // pooling commands use the same fitted values.
        return {rows.pad_first, rows.fitted_last_pad(), cols.pad_first, cols.fitted_last_pad()};
    }
    // Planes in this set have the output's height and width, which suits both the results and the
    // accumulators.
    qk_local::plane_set planes_of(local_addr_t a, int count, data_type_t dt) const {
        return {a, count, channels, rows.out, cols.out, dt};
    }
};

// Window sums (scale 1, shift 0) of the planes at src into dst in dt.
void window_sum(const pool3d &p, local_addr_t dst, local_addr_t src, const dim4 &shape,
                data_type_t dt) {
    const dim2 k = p.kernel(), s = p.stride(), d = p.dilation();
    const padding_t pad = p.pad();
    scalar_t one;
    one.u32 = 1;
    // The sum is delivered unscaled, so dt has to be wide enough for a full window of extreme
    // inputs, unless it is the output type itself.
    tpu_bdc_int8_avg_pool2d(dst, src, &shape, &k, &pad, &s, &d, dt, p.in_dt, one, 0);
}

void window_max(const pool3d &p, local_addr_t dst, local_addr_t src, const dim4 &shape) {
    const dim2 k = p.kernel(), s = p.stride(), d = p.dilation();
    const padding_t pad = p.pad();
    // The lowest value of the input type is passed along so that padding cannot win the maximum: a
    // border window holding only -5 gives -5 and not 0.
    tpu_bdc_int8_max_pool2d(dst, src, &shape, &k, &pad, &s, &d, p.in_dt,
                            qk_local::int8_lowest(p.in_dt));
}

// FP32 values at src (shape, strides src_st) brought to the output type at
// dst: half up as +0.5 then down, half down as -0.5 then up.
void to_output(const pool3d &p, local_addr_t dst, local_addr_t src, const dim4 &shape,
               const dim4 *dst_st, const dim4 *src_st) {
    round_mode_t rm = p.rm;
    if (rm == RM_HALF_UP || rm == RM_HALF_DOWN) {
        // This shifts the source in place, so src is spent afterwards. Half up takes 2.5 to 3.0
        // and then 3, and -2.5 to -2.0 and then -2; half down takes 2.5 to 2.0 and then 2.
        tpu_bdc_fp_add_C(src, src, qk_local::fp32_const(rm == RM_HALF_UP ? 0.5f : -0.5f, DT_FP32),
                         &shape, src_st, src_st, DT_FP32);
        rm = rm == RM_HALF_UP ? RM_DOWN : RM_UP;
    }
    tpu_bdc_cast(dst, src, &shape, dst_st, src_st, p.out_dt, DT_FP32, rm);
}

// The two FP32 tables of reciprocal real-input counts of the 2-D mode-1
// average, one value per output column and one per output row, in every
// lane: the column table at `at`, the row table 64-byte aligned after it.
// Returns the row table's address.
local_addr_t reciprocal_tables(const pool3d &p, local_addr_t at) {
    const int lanes = std::min(p.channels, tpu_npu_num());
    // The column table is rounded up to whole 64-byte units: 20 columns take 80 bytes, so the row
    // table starts 128 bytes further on.
    const local_addr_t row_at = at + (local_addr_t)(((int64_t)p.cols.out * 4 + 63) & ~63);
    auto fill = [&](local_addr_t base, const qk_local::pool_axis &a) {
        // The whole table first gets 1/k, the value for windows lying fully inside the input.
        // Border entries are then overwritten one by one.
        const dim4 all = {1, lanes, 1, a.out};
        tpu_bdc_set_C(base, qk_local::fp32_const(1.0f / (float)a.k, DT_FP32), &all, nullptr,
                      DT_FP32);
        // One element per lane, off the aligned start: explicit strides.
        const dim4 one = {1, lanes, 1, 1}, one_st = {1, 1, 1, 1};
        for (int i = 0; i < a.out; i++) {
            const int cnt = a.count(i);
            // A full window keeps 1/k. A count of 0 keeps it too, which avoids dividing by zero.
            if (cnt == a.k || cnt <= 0) continue;
            // With k = 3 and one leading pad, output 0 covers 2 real inputs, so its entry becomes
            // 1/2.
            tpu_bdc_set_C(base + (local_addr_t)(i * 4),
                          qk_local::fp32_const(1.0f / (float)cnt, DT_FP32), &one, &one_st,
                          DT_FP32);
        }
    };
    fill(at, p.cols);
    fill(row_at, p.rows);
    return row_at;
}

// Depth windows of 1 without depth padding: all planes as one 2-D batch.
void nodechip_pool2d_local_fix8b(const pool3d &p, int planes) {
    const dim4 in_shape = {planes, p.channels, p.rows.in, p.cols.in};
    // Maxima stay in the input type and need no accumulator, so one command pools all planes
    // straight into the output.
    if (!p.is_avg) {
        qk_local::check_request(p.in_dt == p.out_dt, kPath, __func__, __LINE__,
                            "in_dtype == out_dtype && \"max pool output_dtype must be same with "
                            "input_dtype\"");
        window_max(p, p.output, p.input, in_shape);
        return;
    }
    // Here the plain sums are the result, so the buffer is not used either.
    if (p.quant_mode != 1 && !p.requant) {
        window_sum(p, p.output, p.input, in_shape, p.out_dt);
        return;
    }
    const qk_local::plane_set in = {p.input, planes, p.channels, p.rows.in, p.cols.in, p.in_dt};
    const qk_local::plane_set out = p.planes_of(p.output, planes, p.out_dt);
    // One accumulator plane is reused for all planes, which keeps the buffer small but forces the
    // loop to finish a plane before starting the next.
    const qk_local::plane_set acc = p.planes_of(p.buffer, 1, p.acc_dt);
    const dim4 plane_in = in.plane_shape(), plane_out = out.plane_shape();
    const padding_t pad = p.pad();
    // Mode 1 divides by the number of real inputs. Without padding that number is the full kernel
    // area everywhere, so the constant multiply below does the job.
    const bool use_tables = p.quant_mode == 1 && p.avg_mode == 1 &&
                            (pad.top || pad.bottom || pad.left || pad.right);
    local_addr_t col_table = 0, row_table = 0;
    if (use_tables) {
        // The tables sit behind the accumulator plane, where the per-plane work does not overwrite
        // them.
        col_table = p.buffer + acc.plane_bytes();
        row_table = reciprocal_tables(p, col_table);
    }
    // The column table varies along w and the row table along h; the zero strides repeat them over
    // the other axes.
    const dim4 col_st = {0, 0, 0, 1}, row_st = {0, 0, 1, 0};
    for (int i = 0; i < planes; i++) {
        window_sum(p, p.buffer, in.plane(i), plane_in, p.acc_dt);
        if (p.quant_mode != 1) {
            tpu_bdc_fp32_requant(out.plane(i), p.buffer, &plane_out, p.scale, p.offset,
                                 p.out_dt, p.acc_dt, p.rm, RM_HALF_TO_EVEN);
            continue;
        }
        // This cast can run in place because quant mode 1 selects a 32-bit accumulator, the same
        // width as FP32.
        tpu_bdc_cast(p.buffer, p.buffer, &plane_out, nullptr, nullptr, DT_FP32, p.acc_dt,
                     RM_HALF_TO_EVEN);
        if (use_tables) {
            // The real-input count is the product of a row count and a column count, so two
            // multiplies replace a full table. A 3 x 3 corner window with 2 x 2 real inputs gets
            // 1/2 * 1/2 = 1/4.
            tpu_bdc_fp_mul(p.buffer, p.buffer, col_table, &plane_out, nullptr, nullptr, &col_st,
                           DT_FP32);
            tpu_bdc_fp_mul(p.buffer, p.buffer, row_table, &plane_out, nullptr, nullptr, &row_st,
                           DT_FP32);
        } else {
            tpu_bdc_fp_mul_C(p.buffer, p.buffer,
                             qk_local::fp32_const(1.0f / (float)(p.rows.k * p.cols.k), DT_FP32),
                             &plane_out, nullptr, nullptr, DT_FP32);
            // The depth axis is left empty because these planes have no depth window to correct
            // for.
            if (p.avg_mode == 0)
                qk_local::scale_border(p.planes_of(p.buffer, 1, DT_FP32), 1, {}, p.rows, p.cols,
                                       0);
        }
        to_output(p, out.plane(i), p.buffer, plane_out, nullptr, nullptr);
    }
}

// The depth windows of batch ni: the pooled planes of each window combined
// into its output plane (max, and sums kept in the output type) or into its
// accumulator plane.
void pool_depth_windows(const pool3d &p, int ni, const qk_local::plane_set *acc) {
    // Planes are ordered by depth first and batch second, so depth d of batch ni is plane d * n +
    // ni. With n = 2, depth 3 of batch 1 is plane 7.
    const qk_local::plane_set in = {p.input, p.n * p.depth.in, p.channels, p.rows.in,
                                    p.cols.in, p.in_dt};
    const qk_local::plane_set out = p.planes_of(p.output, p.n * p.depth.out, p.out_dt);
    const dim4 plane_in = in.plane_shape(), plane = out.plane_shape();
    // Maxima are combined in the input type, sums in the accumulator type.
    const data_type_t dt = p.is_avg ? p.acc_dt : p.in_dt;
    const scalar_t zero = {0.0f};
    for (int od = 0; od < p.depth.out; od++) {
        // Without accumulators the result is built directly in its output plane.
        const local_addr_t dst = acc ? acc->plane(od) : out.plane(od * p.n + ni);
        const int64_t start = (int64_t)od * p.depth.stride - p.depth.pad_first;
        bool first = true;
        for (int k = 0; k < p.depth.k; k++) {
            const int64_t d = start + (int64_t)k * p.depth.dilation;
            // Taps in the depth padding are skipped and add nothing. With pad_first = 1 and k = 3,
            // window 0 has taps -1, 0 and 1, and just 0 and 1 are pooled.
            if (d < 0 || d >= p.depth.in) continue;
            const local_addr_t src = in.plane((int)d * p.n + ni);
            // The first real tap is written straight to the destination, which saves clearing it.
            // Later taps go through the scratch plane and are merged, so dst must not be that
            // plane.
            const local_addr_t to = first ? dst : p.buffer;
            if (p.is_avg)
                window_sum(p, to, src, plane_in, dt);
            else
                window_max(p, to, src, plane_in);
            if (first) {
                first = false;
                continue;
            }
            if (p.is_avg)
                tpu_bdc_int_add(dst, dst, p.buffer, &plane, nullptr, nullptr, nullptr, dt, dt, dt,
                                0, RM_HALF_AWAY_FROM_ZERO, true);
            else
                tpu_bdc_max(dst, dst, p.buffer, &plane, nullptr, nullptr, nullptr, dt);
        }
        // A window lying wholly in the depth padding has written nothing, so its plane is set to
        // 0, for maxima as well as for sums.
        if (first) tpu_bdc_set_C(dst, zero, &plane, nullptr, dt);
    }
}

// The buffer holds one scratch plane followed by depth.out accumulator planes for a single batch.
// The scratch plane comes first because pool_depth_windows() takes it from the start of the
// buffer.
void pool3d_path(const pool3d &p) {
    const qk_local::plane_set first_plane = p.planes_of(p.buffer, 1, p.is_avg ? p.acc_dt : p.in_dt);
    // Maxima, and averages with neither quant mode 1 nor requantisation, need no later scaling and
    // skip the accumulators.
    const bool direct = !p.is_avg || (p.quant_mode != 1 && !p.requant);
    const qk_local::plane_set acc =
        p.planes_of(p.buffer + first_plane.plane_bytes(), p.depth.out, p.acc_dt);
    const qk_local::plane_set out = p.planes_of(p.output, p.n * p.depth.out, p.out_dt);
    // The accumulators are reused, so a batch is scaled and written out before the next one is
    // pooled.
    for (int ni = 0; ni < p.n; ni++) {
        pool_depth_windows(p, ni, direct ? nullptr : &acc);
        if (direct) continue;
        const dim4 all = acc.shape();
        if (p.quant_mode != 1) {
            const dim4 plane = acc.plane_shape();
            // Accumulator planes of one batch are adjacent while its output planes lie n apart, so
            // this goes plane by plane.
            for (int od = 0; od < p.depth.out; od++)
                tpu_bdc_fp32_requant(out.plane(od * p.n + ni), acc.plane(od), &plane, p.scale,
                                     p.offset, p.out_dt, p.acc_dt, p.rm, RM_HALF_TO_EVEN);
            continue;
        }
        // In place again: quant mode 1 has 32-bit sums. All depths of the batch are converted by
        // one command.
        tpu_bdc_cast(acc.addr, acc.addr, &all, nullptr, nullptr, DT_FP32, p.acc_dt,
                     RM_HALF_TO_EVEN);
        // The factors are multiplied as floats, so a large window cannot overflow an int.
        const float area = (float)p.depth.k * (float)p.rows.k * (float)p.cols.k;
        tpu_bdc_fp_mul_C(acc.addr, acc.addr, qk_local::fp32_const(1.0f / area, DT_FP32), &all,
                         nullptr, nullptr, DT_FP32);
        // The border correction belongs before the conversion, while the values are still
        // unrounded FP32.
        qk_local::scale_border(p.planes_of(acc.addr, p.depth.out, DT_FP32), 1, p.depth, p.rows,
                               p.cols, p.avg_mode);
        dim4 out_st = out.stride();
        // Stretching the batch stride by n lets one cast scatter the depths to their places: with
        // n = 2, batch 1 goes to planes 1, 3, 5 and so on.
        out_st.n *= p.n;
        to_output(p, out.plane(ni), acc.addr, all, &out_st, nullptr);
    }
}

}  // namespace

// Fills the request, picks the accumulator type, runs one of the two paths and limits the result
// last. input_shape is ordered n, c, d, h, w; kernel, stride and dilation are ordered d, h, w;
// pads holds a first and last value for each of these axes.
void nodechip_pool3d_local_fix8b(local_addr_t input_addr, local_addr_t output_addr,
                                 local_addr_t buffer_addr, const int *input_shape, int output_d,
                                 int output_h, float scale, float offset, int output_w,
                                 const int *kernel, const int *stride, const int *dilation,
                                 const int *pads, int is_avg_pooling, int avg_pooling_mode,
                                 round_mode_t round_mode, int do_relu, int upper_limit,
                                 data_type_t input_dtype, data_type_t output_dtype,
                                 int avg_pool_quant_mode, int do_requant) {
    // Both tiles fit a lane: plane indices stay in int. Depth-window starts
    // and taps of a record's stride and dilation are walked in 64 bits.
    qk_local::check_pool3d_tiles(input_shape, output_d, output_h, output_w, input_dtype,
                                 output_dtype, kPath, __func__, __LINE__);
    pool3d p{};
    p.input = input_addr;
    p.output = output_addr;
    p.buffer = buffer_addr;
    p.n = input_shape[0];
    p.channels = input_shape[1];
    p.depth = {input_shape[2], output_d, kernel[0], stride[0], dilation[0], pads[0], pads[1]};
    p.rows = {input_shape[3], output_h, kernel[1], stride[1], dilation[1], pads[2], pads[3]};
    p.cols = {input_shape[4], output_w, kernel[2], stride[2], dilation[2], pads[4], pads[5]};
    p.is_avg = is_avg_pooling != 0;
    p.avg_mode = avg_pooling_mode;
    p.rm = round_mode;
    p.in_dt = input_dtype;
    p.out_dt = output_dtype;
    p.quant_mode = avg_pool_quant_mode;
    p.requant = do_requant != 0;
    p.scale = scale;
    p.offset = offset;
    // Max pooling ignores the quant mode, so it is checked for averages alone.
    if (p.is_avg)
        qk_local::check_request(avg_pool_quant_mode == 1 || avg_pool_quant_mode == 2, kPath,
                            __func__, __LINE__,
                            "avg_pool_quant_mode == 1 || avg_pool_quant_mode == 2");
    const bool is_signed = tpu_is_data_type_signed(input_dtype);
    // The window's area in double: three extents of a record pass the int64
    // range, and near 256 the value is exact.
    const bool wide =
        p.quant_mode == 1 || (double)p.depth.k * (double)p.rows.k * (double)p.cols.k > 256;
    // Up to 256 inputs fit 16 bits: 256 * 255 = 65280 unsigned and 256 * -128 = -32768 signed,
    // while 257 * -128 = -32896 would not. Quant mode 1 takes 32 bits regardless, which its
    // in-place casts to FP32 rely on.
    p.acc_dt = wide ? (is_signed ? DT_INT32 : DT_UINT32) : (is_signed ? DT_INT16 : DT_UINT16);
    // This override must come after the width choice: with no scaling step to follow, the sums
    // have to be formed in the output type.
    if (p.is_avg && p.quant_mode != 1 && !p.requant) p.acc_dt = output_dtype;

    // With these values output depth i reads input depth i alone, so depth can be folded into the
    // batch: n = 2 and 4 depths become 8 planes.
    if (p.depth.k <= 1 && p.depth.stride <= 1 && p.depth.dilation <= 1 && p.depth.pad_first == 0 &&
        p.depth.pad_last == 0)
        nodechip_pool2d_local_fix8b(p, p.n * std::min(p.depth.in, output_d));
    else
        pool3d_path(p);
    // Both paths leave the output as n * output_d planes, so a single pass applies the ReLU and
    // its limit to all of them.
    if (do_relu) {
        const dim4 all = {p.n * output_d, p.channels, output_h, output_w};
        qk_local::int_relu_limit(output_addr, all, output_dtype, upper_limit);
    }
}
