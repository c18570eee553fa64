// Int8 2-D pooling of one tile: max, or average by a multiplier and shift
// applied by the pooling instruction, with the border windows rescaled.
#include <cmath>

#include "local_pool_util.h"
#include "nodechip_pooling.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"

// x / k ~ (x x dev_table_i[k]) >> dev_table_e[k].
extern "C" const uint8_t dev_table_i[256] = {
    1, 1, 1, 171, 1, 205, 171, 73, 1, 57, 205, 93, 171, 79, 73, 137,
    1, 241, 57, 27, 205, 195, 93, 89, 171, 41, 79, 19, 73, 141, 137, 33,
    1, 31, 241, 117, 57, 221, 27, 105, 205, 25, 195, 191, 93, 91, 89, 87,
    171, 167, 41, 161, 79, 155, 19, 149, 73, 9, 141, 139, 137, 67, 33, 65,
    1, 63, 31, 245, 241, 237, 117, 231, 57, 7, 221, 109, 27, 213, 105, 207,
    205, 101, 25, 197, 195, 193, 191, 47, 93, 23, 91, 45, 89, 11, 87, 43,
    171, 169, 167, 165, 41, 81, 161, 159, 79, 39, 155, 153, 19, 75, 149, 37,
    73, 145, 9, 71, 141, 35, 139, 69, 137, 135, 67, 133, 33, 131, 65, 129,
    1, 127, 63, 125, 31, 123, 245, 243, 241, 239, 237, 59, 117, 29, 231, 229,
    57, 113, 7, 223, 221, 55, 109, 217, 27, 107, 213, 211, 105, 209, 207, 103,
    205, 51, 101, 201, 25, 199, 197, 49, 195, 97, 193, 3, 191, 189, 47, 187,
    93, 185, 23, 183, 91, 181, 45, 179, 89, 177, 11, 175, 87, 173, 43, 43,
    171, 85, 169, 21, 167, 83, 165, 165, 41, 163, 81, 161, 161, 5, 159, 79,
    79, 157, 39, 155, 155, 77, 153, 19, 19, 151, 75, 75, 149, 37, 37, 147,
    73, 73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// The shift belongs to the multiplier at the same index of dev_table_i, so the two tables must be
// changed together.
extern "C" const uint8_t dev_table_e[256] = {
    0, 0, 1, 9, 2, 10, 10, 9, 3, 9, 11, 10, 11, 10, 10, 11,
    4, 12, 10, 9, 12, 12, 11, 11, 12, 10, 11, 9, 11, 12, 12, 10,
    5, 10, 13, 12, 11, 13, 10, 12, 13, 10, 13, 13, 12, 12, 12, 12,
    13, 13, 11, 13, 12, 13, 10, 13, 12, 9, 13, 13, 13, 12, 11, 12,
    6, 12, 11, 14, 14, 14, 13, 14, 12, 9, 14, 13, 11, 14, 13, 14,
    14, 13, 11, 14, 14, 14, 14, 12, 13, 11, 13, 12, 13, 10, 13, 12,
    14, 14, 14, 14, 12, 13, 14, 14, 13, 12, 14, 14, 11, 13, 14, 12,
    13, 14, 10, 13, 14, 12, 14, 13, 14, 14, 13, 14, 12, 14, 13, 14,
    7, 14, 13, 14, 12, 14, 15, 15, 15, 15, 15, 13, 14, 12, 15, 15,
    13, 14, 10, 15, 15, 13, 14, 15, 12, 14, 15, 15, 14, 15, 15, 14,
    15, 13, 14, 15, 12, 15, 15, 13, 15, 14, 15, 9, 15, 15, 13, 15,
    14, 15, 12, 15, 14, 15, 13, 15, 14, 15, 11, 15, 14, 15, 13, 13,
    15, 14, 15, 12, 15, 14, 15, 15, 13, 15, 14, 15, 15, 10, 15, 14,
    14, 15, 13, 15, 15, 14, 15, 12, 12, 15, 14, 14, 15, 13, 13, 15,
    14, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_pooling_fix8b_local";
constexpr int kLog2Line = 92;  // the line the area check reports

// Multiplier and shift of an average over `area` inputs: the tables up to
// 255, above that a power of two (1, log2 area).
void area_divisor(int64_t area, int &multiplier, int &shift) {
    // A 2 x 3 kernel has area 6 and takes multiplier 171 with shift 10; 171/1024 is about 1/6. A
    // negative area fails this test too and goes on to the logarithm, so it never becomes a table
    // index.
    if (area >= 0 && area < 256) {
        multiplier = dev_table_i[area];
        shift = dev_table_e[area];
        return;
    }
    // Dividing by ln 2 makes x the base-2 logarithm. Area 1024 gives 10, hence shift 10; area 300
    // gives about 8.23, which is too far from a whole number and fails the check. The tolerance
    // absorbs the rounding of the floating-point logarithm.
    const double x = std::log((double)area) / 0.6931471805599453;
    qk_local::check_request(std::fabs(x - std::floor(x + 0.5)) < 0.1, kPath,
                        "nodechip_pooling_fix8b_local", kLog2Line,
                        "fabs(x - floor(x + 0.5)) < 0.1");
    multiplier = 1;
    // Converting a NaN or an infinity to int is undefined, so a logarithm that is not finite falls
    // back to shift 0.
    shift = std::isfinite(x) ? (int)std::floor(x + 0.5) : 0;
}

// Rescales the rows (or columns) whose windows are cut by the border from
// sum / k_other x k to sum / (k_other x count): x k x i[count] >> e[count].
void rescale_border(local_addr_t out, const dim4 &oshape, const dim4 &ostride,
                    const qk_local::pool_axis &a, bool along_h, data_type_t dtype,
                    round_mode_t rm) {
    const int esize = tpu_data_type_size(dtype);
    for (int i = 0; i < a.out; i++) {
        const int cnt = a.count(i);
        // A full window already has the right divisor, an empty one has none, and a count above
        // 255 would index past the tables.
        if (cnt == a.k || cnt <= 0 || cnt > 255) continue;
        scalar_t C;
        // The whole correction k / count is folded into one 16-bit factor and a shift. For k = 3
        // and count = 2 the factor is 3 x 1 and the shift 1, so a stored 10 becomes 10 x 3 >> 1 =
        // 15.
        C.u32 = (uint16_t)(a.k * dev_table_i[cnt]);
        // The slice is a single row or column, taken across all batches and channels in one
        // instruction.
        const dim4 s = along_h ? dim4{oshape.n, oshape.c, 1, oshape.w}
                               : dim4{oshape.n, oshape.c, oshape.h, 1};
        // The offset is that of row i or column i inside a channel's plane. Rows are taken to
        // follow each other without gaps, so row 2 of a plane 5 wide starts 10 elements in.
        const local_addr_t at = out + (local_addr_t)((along_h ? i * oshape.w : i) * esize);
        // The slice is scaled in place with the strides of the whole output tensor. Strides
        // derived from the slice's own shape would be shorter and step to the wrong channel or
        // batch. The table's shift is negated because this instruction shifts right for negative
        // amounts.
        tpu_bdc_int_mul_C(at, at, C, &s, &ostride, &ostride, dtype, dtype, DT_UINT16,
                          (signed char)-dev_table_e[cnt], rm, true);
    }
}

}  // namespace

// The average takes up to three passes over the output: the pooling with one common divisor, then
// a correction of the cut rows and one of the cut columns. The pads arrive as top, bottom, left,
// right, unlike in the float version, so calls cannot be copied between the two.
void nodechip_pooling_fix8b_local(local_addr_t input_addr, local_addr_t output_addr,
                                  const dim4 *input_shape, const dim4 *output_shape, int kh,
                                  int kw, int pad_top, int pad_bottom, int pad_left,
                                  int pad_right, int stride_h, int stride_w, int dilation_h,
                                  int dilation_w, int is_avg_pooling, int avg_pooling_mode,
                                  int ceil_mode, int avg_multiplier, int avg_shift,
                                  data_type_t output_dtype, data_type_t input_dtype,
                                  round_mode_t round_mode) {
    (void)ceil_mode;
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w};
    const dim2 dilation = {dilation_h, dilation_w};
    const padding_t pad = {pad_top, pad_bottom, pad_left, pad_right};
    // The maximum needs no divisor and no border correction, so it ends here; input_dtype, the
    // multiplier, the shift and the rounding mode play no part in it.
    if (!is_avg_pooling) {
        tpu_bdc_int8_max_pool2d(output_addr, input_addr, input_shape, &kernel, &pad, &stride,
                                &dilation, output_dtype, qk_local::int8_lowest(output_dtype));
        return;
    }
    int multiplier = avg_multiplier, shift = avg_shift;
    // Both values being zero asks for the divisor to be derived from the kernel area. If either is
    // non-zero, both are used as given, even a zero multiplier with a non-zero shift.
    if (multiplier == 0 && shift == 0) area_divisor((int64_t)kh * kw, multiplier, shift);
    scalar_t scale;
    scale.u32 = (uint32_t)multiplier;
    tpu_bdc_int8_avg_pool2d(output_addr, input_addr, input_shape, &kernel, &pad, &stride,
                            &dilation, output_dtype, input_dtype, scale, shift);
    // In mode 0 border windows keep the divisor of the full kernel, so padding counts as zeros in
    // the average.
    if (avg_pooling_mode == 0) return;
    dim4 ostride;
    // The strides are computed from the lane where the output starts and from its full shape; both
    // corrections below share them.
    tpu_aligned_stride(&ostride, tpu_npu_index(output_addr), output_shape, output_dtype);
    const qk_local::pool_axis rows = {input_shape->h, output_shape->h, kh, stride_h,
                                      dilation_h,     pad_top,         pad_bottom};
    const qk_local::pool_axis cols = {input_shape->w, output_shape->w, kw, stride_w,
                                      dilation_w,     pad_left,        pad_right};
    // The two corrections multiply. A corner window of a 3 x 3 kernel that covers 2 x 2 inputs is
    // scaled by 3/2 for its row and again by 3/2 for its column, turning sum / 9 into sum / 4.
    // Each pass rounds on its own.
    rescale_border(output_addr, *output_shape, ostride, rows, true, output_dtype, round_mode);
    rescale_border(output_addr, *output_shape, ostride, cols, false, output_dtype, round_mode);
}
