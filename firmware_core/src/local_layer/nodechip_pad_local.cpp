// Pad of a local tensor: the input is copied into the output at the h and w
// before-pads, then the border columns next to the copied rows and the
// border rows across the whole width are written by the pad type.
#include <stdio.h>

#include "local_binary_util.h"
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_pad_local";

namespace {

// Addresses and shapes for writing parts of the padded output. N, C, H and W are the input's
// extents, while ostr and out_w describe the whole output, so a part keeps the layout of the full
// tensor.
struct pad_ctx {
    local_addr_t out;
    dim4 ostr;
    int esize;
    data_type_t dtype;
    int N, C, H, W, top, left, out_w;

    local_addr_t row(int64_t y) const { return out + (local_addr_t)(y * ostr.h * esize); }
    // Columns start at row top, beside the copied input, and not at output row 0.
    local_addr_t col(int64_t x) const {
        return out + (local_addr_t)(((int64_t)top * ostr.h + x) * esize);
    }
    dim4 cols(int count) const { return {N, C, H, count}; }
    // Border rows span the full output width, so they also cover the corners. The columns must
    // therefore be written before them.
    dim4 rows(int count) const { return {N, C, count, out_w}; }
    void copy(local_addr_t dst, local_addr_t src, const dim4 &shape,
              const dim4 *src_stride = nullptr) const {
        // A pad of 0 gives an empty shape, and no command is issued for it.
        if (qk_local::has_empty_extent(shape)) return;
        tpu_bdc_cpy(dst, src, &shape, &ostr, src_stride ? src_stride : &ostr, dtype);
    }
    void fill(local_addr_t dst, scalar_t v, const dim4 &shape) const {
        if (qk_local::has_empty_extent(shape)) return;
        tpu_bdc_set_C(dst, v, &shape, &ostr, dtype);
    }
};

}  // namespace

void nodechip_pad_local(local_addr_t input_addr, local_addr_t output_addr, int n, int c, int h,
                        int w, float pad_value, const int *pads, int pad_type,
                        data_type_t dtype) {
    const dim4 in = {n, c, h, w};
    const dim4 oshape = {qk_local::clamp_int((int64_t)n + pads[0] + pads[1]),
                         qk_local::clamp_int((int64_t)c + pads[2] + pads[3]),
                         qk_local::clamp_int((int64_t)h + pads[4] + pads[5]),
                         qk_local::clamp_int((int64_t)w + pads[6] + pads[7])};
    const scalar_t value = qk_local::fp32_const(pad_value, dtype);
    if (qk_local::has_empty_extent(oshape)) return;
    // With no input there is nothing to reflect, repeat or wrap, so the whole output takes the pad
    // value whatever the pad type.
    if (qk_local::has_empty_extent(in)) {
        tpu_bdc_set_C(output_addr, value, &oshape, nullptr, dtype);
        return;
    }
    const int top = pads[4], bottom = pads[5], left = pads[6], right = pads[7];
    pad_ctx o = {output_addr, {}, tpu_data_type_size(dtype), dtype, n, c, h, w, top, left,
                 oshape.w};
    tpu_aligned_stride(&o.ostr, tpu_npu_index(output_addr), &oshape, dtype);
    dim4 istr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &in, dtype);
    // The input goes in first because types 1 to 4 build their borders from the copy in the
    // output. It is the one copy that reads with the input's own strides.
    o.copy(o.col(left), input_addr, in, &istr);

    switch (pad_type) {
    case 0:
        o.fill(o.col(0), value, o.cols(left));
        o.fill(o.col(left + w), value, o.cols(right));
        o.fill(o.row(0), value, o.rows(top));
        o.fill(o.row(top + h), value, o.rows(bottom));
        return;
    case 1:
    case 2: {
        // Reflection without the edge (1) reads one unit further in than
        // with it (2).
        const int skip = pad_type == 1 ? 1 : 0;
        // Columns are mirrored one at a time since their order reverses. For a b c d with left =
        // 2, type 1 gives c b before a and type 2 gives b a. The sources stay within the copied
        // columns while left is at most w - 1 for type 1 or w for type 2.
        for (int j = 0; j < left; j++) o.copy(o.col(left - 1 - j), o.col(left + skip + j), o.cols(1));
        for (int j = 0; j < right; j++)
            o.copy(o.col(left + w + j), o.col(left + w - 1 - skip - j), o.cols(1));
        // The source rows already have their side borders, so the corners come out mirrored in
        // both directions.
        for (int j = 0; j < top; j++) o.copy(o.row(top - 1 - j), o.row(top + skip + j), o.rows(1));
        for (int j = 0; j < bottom; j++)
            o.copy(o.row(top + h + j), o.row(top + h - 1 - skip - j), o.rows(1));
        return;
    }
    case 3: {
        dim4 w0 = o.ostr, h0 = o.ostr;
        // A zero source stride reads the same column for the whole width of the border, so one
        // copy repeats the edge. h0 does the same with a row.
        w0.w = 0;
        h0.h = 0;
        o.copy(o.col(0), o.col(left), o.cols(left), &w0);
        o.copy(o.col(left + w), o.col(left + w - 1), o.cols(right), &w0);
        o.copy(o.row(0), o.row(top), o.rows(top), &h0);
        o.copy(o.row(top + h), o.row(top + h - 1), o.rows(bottom), &h0);
        return;
    }
    case 4:
        // The last left columns of the input start at output column left + w - left, which is w.
        // For a b c d with left = 1 that is column 4, holding d. The rows below follow the same
        // rule with h.
        o.copy(o.col(0), o.col(w), o.cols(left));
        o.copy(o.col(left + w), o.col(left), o.cols(right));
        o.copy(o.row(0), o.row(h), o.rows(top));
        o.copy(o.row(top + h), o.row(top), o.rows(bottom));
        return;
    default:
        printf("[ERR] Unknown pad type");
        QK_REQ_ASSERT(0);
        return;
    }
}
