// Nearest enlargement of a local tile by integer factors, built from copies
// whose strides replicate elements: the w-enlarged rows are written to the
// end of each plane, moved to every sh-th row, and each block of sh rows is
// filled from its first row by doubling.
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"

// Enlarges each plane by repeating elements along w and then rows along h, using the output itself
// as the only working space. The entry point checks the sizes, padding and coordinate flags, then
// hands over to the enlargement routine, which relies on exact integer factors. That routine does
// its row moves through a helper that copies evenly spaced runs and splits long ones.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_interp_local";

namespace qk_local {

// Copies `rows` runs of len elements per channel, with run starts src_row elements apart in the
// source and dst_row apart in the destination. Both sides share the n and c strides of str.
void copy_rows_with_stride(local_addr_t dst, local_addr_t src, int n, int c, int rows, int len,
                           int src_row, int dst_row, const dim4 *str, data_type_t dtype) {
    // The row runs are contiguous: the tensor's w stride must be 1.
    QK_ASSERT_AT(str->w == 1, "copy_rows_with_stride", 19, "str->w == 1", "none.");
    constexpr int kMaxW = 65535;  // one command's w extent
    const int esize = tpu_data_type_size(dtype);
    const dim4 sstr = {str->n, str->c, src_row, 1}, dstr = {str->n, str->c, dst_row, 1};
    // A run of 70000 elements goes out as pieces of 65535 and 4465, each covering all rows.
    for (int p = 0; p < len; p += kMaxW) {
        const dim4 shape = {n, c, rows, std::min(kMaxW, len - p)};
        tpu_bdc_cpy(dst + (local_addr_t)((int64_t)p * esize),
                    src + (local_addr_t)((int64_t)p * esize), &shape, &dstr, &sstr, dtype);
    }
}

}  // namespace qk_local

// As a running example, a 2 x 3 input and a 10 x 6 output give sh = 5 and sw = 2. Output sizes
// must be exact multiples of the input's, since the divisions here would silently drop a
// remainder.
void nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac(
    local_addr_t input_addr, local_addr_t output_addr, int n, int c, int input_h, int input_w,
    int output_h, int output_w, data_type_t dtype) {
    QK_ASSERT(input_h > 0 && input_w > 0);
    const int sh = output_h / input_h, sw = output_w / input_w;
    // An output extent smaller than the input's gives a factor of 0 and leaves the output
    // unwritten.
    if (n <= 0 || c <= 0 || sh <= 0 || sw <= 0) return;
    const int esize = tpu_data_type_size(dtype);
    const dim4 ishape = {n, c, input_h, input_w}, oshape = {n, c, output_h, output_w};
    dim4 istr, ostr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &ishape, dtype);
    tpu_aligned_stride(&ostr, tpu_npu_index(output_addr), &oshape, dtype);

    // Zero h and w strides make the single element of each channel the source for its whole output
    // plane.
    if (input_h == 1 && input_w == 1) {
        const dim4 one = {istr.n, istr.c, 0, 0};
        tpu_bdc_cpy(output_addr, input_addr, &oshape, nullptr, &one, dtype);
        return;
    }
    // Every input element repeated sw times along w.
    const dim4 widen_src = {istr.n, istr.c, 1, 0}, widen_dst = {ostr.n, ostr.c, sw, 1};
    if (input_h == 1) {
        // Each input element becomes a row of sw copies: a b c with sw = 2 turns into aabbcc.
        const dim4 row = {n, c, input_w, sw};
        tpu_bdc_cpy(output_addr, input_addr, &row, &widen_dst, &widen_src, dtype);
        const dim4 repeat = {ostr.n, ostr.c, 0, 1};
        // The first row is the source for all rows, itself included, so copying in place leaves it
        // unchanged.
        tpu_bdc_cpy(output_addr, output_addr, &oshape, &ostr, &repeat, dtype);
        return;
    }
    // In the example the block starts at element (10 - 2) x 6 = 48 and fills the plane's last 12
    // elements.
    const local_addr_t block =
        output_addr + (local_addr_t)((int64_t)(output_h - input_h) * output_w * esize);
    // Packed rows let the whole plane be widened as one list of input_h x input_w elements.
    const dim4 rows = {n, c, qk_local::clamp_int((int64_t)input_h * input_w), sw};
    tpu_bdc_cpy(block, input_addr, &rows, &widen_dst, &widen_src, dtype);
    // With sh = 1 the block offset is 0, so the widened rows are already in place.
    if (sh == 1) return;

    // Row i of the block to row i x sh: never after its source row.
    const int step = qk_local::clamp_int((int64_t)output_w * sh);
    // In the example, elements 48 to 53 go to 0 and 54 to 59 go to 30. Moving rows in ascending
    // order, a write can only land on source rows already read.
    qk_local::copy_rows_with_stride(output_addr, block, n, c, input_h, output_w, output_w, step,
                                    &ostr, dtype);
    int filled = 1;
    // Doubles the filled rows at the head of every block at once; for sh = 5 the count goes 1, 2,
    // 4.
    while (2 * filled <= sh) {
        qk_local::copy_rows_with_stride(
            output_addr + (local_addr_t)((int64_t)filled * output_w * esize), output_addr, n, c,
            input_h, qk_local::clamp_int((int64_t)filled * output_w), step, step, &ostr, dtype);
        filled *= 2;
    }
    // The lower set bits of sh give the rows still to fill. Each part is smaller than filled, so
    // its source rows are complete; for sh = 5, part 2 is skipped and part 1 adds the fifth row.
    for (int part = filled / 2; part >= 1; part /= 2) {
        if (!(sh & part)) continue;
        qk_local::copy_rows_with_stride(
            output_addr + (local_addr_t)((int64_t)filled * output_w * esize), output_addr, n, c,
            input_h, qk_local::clamp_int((int64_t)part * output_w), step, step, &ostr, dtype);
        filled += part;
    }
}

void nodechip_interp_local(local_addr_t input_addr, local_addr_t output_addr, int n, int c,
                           int input_h, int input_w, int output_h, int output_w, int pad_bag,
                           int pad_end, int align_corners, int half_pixel_centers,
                           int platform_sp, data_type_t dtype) {
    // Must come before the remainders below, which divide by these extents.
    QK_ASSERT(input_h > 0 && input_w > 0);
    QK_ASSERT(input_h <= (32767) && input_w <= (32767));
    QK_ASSERT(output_h <= (32767) && output_w <= (32767));
    QK_ASSERT(pad_bag == 0 && pad_end == 0);
    // Integer factors only.
    if (output_h % input_h != 0 || output_w % input_w != 0)
        qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "false", "not implement yet");
    // The flags only decide whether a request is accepted: 5 takes any combination, 3 refuses
    // align_corners and 7 refuses both. They never reach the enlargement, which replicates the
    // same way in each case.
    switch (platform_sp) {
    case 5: break;
    case 3:
        if (align_corners)
            qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "false", "not implement yet");
        break;
    case 7:
        if (half_pixel_centers || align_corners)
            qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "false", "not implement yet");
        break;
    default: qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "false", "not implement yet");
    }
    nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac(
        input_addr, output_addr, n, c, input_h, input_w, output_h, output_w, dtype);
}
