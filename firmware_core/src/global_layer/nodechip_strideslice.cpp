// Strided slice on global memory: one strided DMA copy, one copy per batch
// with w riding in the DMA's h position, or a pipeline through local memory
// that loads whole row spans and picks the wanted elements on the tensor
// engine.
#include "nodechip_strideslice.h"

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "strideslice_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_strideslice";

namespace {

constexpr int64_t kQuarter = 0x10000;  // four banks

using qk::ceil_div;
using qk::gl::align_up;

// One axis after normalisation: begin, end, stride, count and extent.
struct axis_t {
    int b, e, s, cnt, S;
};

// The pipeline's geometry, after folding.
struct pipe_t {
    axis_t n, c, h, w;
    int64_t o;  // start offset in elements
    int nslice, rows_out;  // batches and output rows per tile
    int tiles_h;
    int cl;
    int esize;
    data_type_t dtype;
};

// A slice repeated over the leading axes of a tensor of 5 to 8 dimensions:
// the blocks after this one read up to in_more bytes past this block's input
// span; blocks counts them all (this one among them), each writing an output
// of this block's size after the one before.
struct repeat_t {
    uint64_t in_more;
    int64_t blocks;
};

// The elements from the first one a slice reads to the last, saturated:
// per axis above the rows (count - 1) x its step in elements, plus the span
// of the last row.
int64_t read_span(const int64_t (&cnt)[3], const int64_t (&step)[3], int64_t row) {
    int64_t span = row;
    for (int k = 0; k < 3; k++) span = qk::add_sat(span, qk::mul_sat(cnt[k] - 1, step[k]));
    return span;
}

// The slice's input (span elements from the first one read) and output
// (count elements), over every block, checked before its first command with
// the DMA model's range check: one that starts in global memory and runs past
// its end is refused at once, with the model running the commands or only
// recording them (nothing else would end the loops over batches, tiles or
// blocks then).
void check_operands(global_addr_t in, int64_t span, global_addr_t out, int64_t count, int esize,
                    const repeat_t &r) {
    if (esize <= 0 || span <= 0 || count <= 0) return;
    qk::gdma_check_operand(qk::gdma_command_addr(in),
                           qk::add_sat_u64((uint64_t)qk::mul_sat(span, esize), r.in_more), false);
    qk::gdma_check_operand(qk::gdma_command_addr(out),
                           (uint64_t)qk::mul_sat(qk::mul_sat(count, esize), r.blocks), true);
}

struct tile_t {
    int n_first, n_t, h_first, r;
};

tile_t tile_of(const pipe_t &p, int t) {
    tile_t q;
    const int hi = t % p.tiles_h, ni = t / p.tiles_h;
    q.h_first = hi * p.rows_out;
    q.r = p.h.cnt - q.h_first < p.rows_out ? p.h.cnt - q.h_first : p.rows_out;
    q.n_first = ni * p.nslice;
    q.n_t = p.n.cnt - q.n_first < p.nslice ? p.n.cnt - q.n_first : p.nslice;
    return q;
}

int64_t in_span(const pipe_t &p, const tile_t &q) {
    const int64_t rows = (int64_t)(q.r - 1) * p.h.s + 1;
    return align_up(rows * (p.w.e - p.w.b), tpu_eu_num(p.dtype));
}

int64_t out_span(const pipe_t &p, const tile_t &q) {
    return align_up((int64_t)q.r * p.w.cnt, tpu_eu_num(p.dtype));
}

local_addr_t in_buf(int k) { return (local_addr_t)((k & 1) * kQuarter); }
local_addr_t out_buf(int k) { return (local_addr_t)(2 * kQuarter + (k & 1) * kQuarter); }

void pipe_load(const pipe_t &p, global_addr_t input, int k) {
    const tile_t q = tile_of(p, k);
    const int wspan = p.w.e - p.w.b;
    const int64_t A = in_span(p, q);
    // Address arithmetic wraps like the addresses (the models refuse a
    // command outside the memories).
    const uint64_t HW = (uint64_t)p.h.S * p.w.S, CHW = HW * p.c.S;
    const dim4 shape = {q.n_t, p.c.cnt, (q.r - 1) * p.h.s + 1, wspan};
    const dim4 lstride = {(int)(p.cl * A), (int)A, wspan, 1};
    const dim4 gstride = {(int)(p.n.s * CHW), (int)(p.c.s * HW), p.w.S, 1};
    const uint64_t at = (uint64_t)p.o + (uint64_t)q.h_first * p.h.s * p.w.S +
                        (uint64_t)q.n_first * p.n.s * CHW;
    tpu_gdma_cpy_S2L(in_buf(k), input + at * p.esize, &shape, &lstride, &gstride,
                     p.dtype);
}

void pipe_compute(const pipe_t &p, int k) {
    const tile_t q = tile_of(p, k);
    const int wspan = p.w.e - p.w.b;
    const int64_t A = in_span(p, q), D = out_span(p, q);
    const dim4 shape = {q.n_t, p.c.cnt, q.r, p.w.cnt};
    const dim4 sstride = {(int)(p.cl * A), (int)A, (int)((uint64_t)p.h.s * wspan), p.w.s};
    const dim4 dstride = {(int)(p.cl * D), (int)D, p.w.cnt, 1};
    tpu_bdc_cpy(out_buf(k), in_buf(k), &shape, &dstride, &sstride, p.dtype);
}

void pipe_store(const pipe_t &p, global_addr_t output, int k) {
    const tile_t q = tile_of(p, k);
    const int64_t D = out_span(p, q);
    const int oc = p.c.cnt, oh = p.h.cnt, ow = p.w.cnt;
    const dim4 shape = {q.n_t, oc, q.r, ow};
    const dim4 lstride = {(int)(p.cl * D), (int)D, ow, 1};
    const dim4 gstride = {(int)((uint64_t)oc * oh * ow), (int)((uint64_t)oh * ow), ow, 1};
    const uint64_t at = ((uint64_t)q.n_first * oc * oh + q.h_first) * ow;
    tpu_gdma_cpy_L2S(output + at * p.esize, out_buf(k), &shape, &gstride,
                     &lstride, p.dtype);
}

void slice_through_local(pipe_t p, int shape_dim, global_addr_t input, global_addr_t output,
                         const repeat_t *repeat) {
    // Fold n or c into h when only that axis is strided above the rows.
    if (p.n.s >= 2 && (shape_dim == 1 || (p.c.S == 1 && p.h.S == 1 && p.w.S == 1))) {
        p.h = p.n;
        p.n = {0, 1, 1, 1, 1};
    } else if (p.c.s >= 2 && (shape_dim == 2 || (p.h.S == 1 && p.w.S == 1))) {
        p.h = p.c;
        p.c = p.n;
        p.n = {0, 1, 1, 1, 1};
    }
    const int e = tpu_eu_num(p.dtype);
    const int hspan = p.h.e - p.h.b, wspan = p.w.e - p.w.b;
    p.cl = (int)ceil_div(p.c.cnt, 64);
    const __int128 whole =
        (__int128)p.esize * p.n.cnt * align_up((int64_t)hspan * wspan, e) * p.cl;
    const __int128 q = (whole + kQuarter - 1) / kQuarter;
    p.nslice = (int)(p.n.cnt / q);
    int64_t rows_in = hspan;
    if (p.nslice < 1) {
        p.nslice = 1;
        const int64_t in_hslice = (kQuarter / ((int64_t)p.cl * p.esize)) / e * e / p.w.S;
        // A zero row slice would divide by zero: refused whatever the switch.
        qk::gl::check_always(in_hslice >= 1, QK_SRC_PATH, "stride_slice_4dim", __LINE__,
                             "in_hslice >= 1");
        const int64_t groups = ceil_div(p.h.S, in_hslice);
        rows_in = ceil_div(p.h.S, groups);
    }
    p.rows_out = (int)ceil_div(rows_in, p.h.s);
    p.tiles_h = (int)ceil_div(p.h.cnt, p.rows_out);
    // Tiles are counted in an int, whatever the switch.
    const int tiles = qk::gl::checked_extent((int64_t)p.tiles_h * ceil_div(p.n.cnt, p.nslice),
                                             QK_SRC_PATH, "stride_slice_4dim", __LINE__,
                                             "tiles <= (2147483647)");
    if (repeat) {
        // The loads reach the last tile's rows whole, the stores write the
        // output densely.
        const int64_t HW = qk::mul_sat(p.h.S, p.w.S), CHW = qk::mul_sat(HW, p.c.S);
        const int64_t span = read_span(
            {p.n.cnt, p.c.cnt, p.h.cnt},
            {qk::mul_sat(p.n.s, CHW), qk::mul_sat(p.c.s, HW), qk::mul_sat(p.h.s, p.w.S)},
            p.w.e - p.w.b);
        const int64_t count = qk::mul_sat(
            qk::mul_sat((int64_t)p.n.cnt * p.c.cnt, p.h.cnt), p.w.cnt);
        check_operands(input + (uint64_t)p.o * p.esize, span, output, count, p.esize, *repeat);
    }
    for (int64_t k = 0; k < (int64_t)tiles + 2; k++) {
        tpu_parallel_start();
        if (k >= 2) pipe_store(p, output, (int)(k - 2));
        if (k >= 1 && k <= tiles) pipe_compute(p, (int)(k - 1));
        if (k < tiles) pipe_load(p, input, (int)k);
        tpu_parallel_end();
    }
}

}  // namespace

namespace {

// The 4-d core; whole, when given, asks for the operands of every block to
// be checked before the first command of a road that issues more than one.
void slice_4dim(global_addr_t input_global_addr, global_addr_t output_global_addr, int shape_dim,
                int n, int c, int h, int w, unsigned begin_mask, unsigned end_mask,
                const int *begin_index, const int *end_index, const int *strides,
                data_type_t dtype, dim4 *out_shape, const repeat_t *whole) {
    constexpr const char *kFunc = "stride_slice_4dim";
    qk::gl::check_always(1 <= shape_dim && shape_dim <= 4, QK_SRC_PATH, kFunc, __LINE__,
                         "1 <= shape_dim && shape_dim <= 4");
    const int in_shape[4] = {n, c, h, w};
    int b[4] = {0, 0, 0, 0}, e[4] = {1, 1, 1, 1}, s[4] = {1, 1, 1, 1}, cnt[4] = {1, 1, 1, 1};
    const int64_t o = get_strideslice_output_shape(in_shape, shape_dim, (int)begin_mask,
                                                   (int)end_mask, begin_index, end_index, strides,
                                                   b, e, s, cnt);
    if (out_shape) *out_shape = {cnt[0], cnt[1], cnt[2], cnt[3]};
    QK_REQ_ASSERT_AT(cnt[0] != 0 && cnt[1] != 0 && cnt[2] != 0 && cnt[3] != 0, kFunc, __LINE__,
                     "n != 0 && c != 0 && h != 0 && w != 0");
    if (cnt[0] == 0 || cnt[1] == 0 || cnt[2] == 0 || cnt[3] == 0) return;
    const int esize = tpu_data_type_size(dtype);
    const int last = shape_dim - 1;
    const int eu = tpu_eu_num(dtype);
    const int64_t used = (int64_t)s[last] * cnt[last];
    const int64_t v = 60 * used / align_up(used, eu);
    // Address arithmetic wraps like the addresses.
    const uint64_t HW = (uint64_t)h * w, CHW = HW * c;
    const global_addr_t src = input_global_addr + (global_addr_t)o * esize;
    // The strided copies read from the first element to the last one picked.
    auto check_copies = [&] {
        const int64_t HW64 = qk::mul_sat(h, w), CHW64 = qk::mul_sat(HW64, c);
        const int64_t span =
            read_span({cnt[0], cnt[1], cnt[2]},
                      {qk::mul_sat(s[0], CHW64), qk::mul_sat(s[1], HW64), qk::mul_sat(s[2], w)},
                      (int64_t)(cnt[3] - 1) * s[3] + 1);
        const int64_t count =
            qk::mul_sat(qk::mul_sat((int64_t)cnt[0] * cnt[1], cnt[2]), cnt[3]);
        check_operands(src, span, output_global_addr, count, esize, *whole);
    };
    if (s[last] == 1) {
        // One copy: the model checks it; blocks of leading axes repeat it.
        if (whole && whole->blocks > 1) check_copies();
        const dim4 shape = {cnt[0], cnt[1], cnt[2], cnt[3]};
        const dim4 sstride = {(int)(s[0] * CHW), (int)(s[1] * HW), (int)((uint64_t)s[2] * w),
                              s[3]};
        tpu_gdma_cpy_S2S(output_global_addr, src, &shape, nullptr, &sstride, dtype);
        return;
    }
    const int64_t P = shape_dim == 4 ? (int64_t)s[3] * s[2] : s[last];
    if (v < P) {
        // w rides in the DMA's h position, so the DMA's own w stride stays 1.
        const dim4 shape = {cnt[1], cnt[2], cnt[3], 1};
        const dim4 sstride = {(int)(s[1] * HW), (int)((uint64_t)s[2] * w), s[3], 1};
        const uint64_t per_n = (uint64_t)cnt[1] * cnt[2] * cnt[3];
        if (whole) check_copies();
        for (int i = 0; i < cnt[0]; i++)
            tpu_gdma_cpy_S2S(output_global_addr + (uint64_t)i * per_n * esize,
                             src + (uint64_t)i * s[0] * CHW * esize, &shape, nullptr,
                             &sstride, dtype);
        return;
    }
    pipe_t p;
    p.n = {b[0], e[0], s[0], cnt[0], n};
    p.c = {b[1], e[1], s[1], cnt[1], c};
    p.h = {b[2], e[2], s[2], cnt[2], h};
    p.w = {b[3], e[3], s[3], cnt[3], w};
    p.o = o;
    p.esize = esize;
    p.dtype = dtype;
    slice_through_local(p, shape_dim, input_global_addr, output_global_addr, whole);
}

}  // namespace

void stride_slice_4dim(global_addr_t input_global_addr, global_addr_t output_global_addr,
                       int shape_dim, int n, int c, int h, int w, unsigned begin_mask,
                       unsigned end_mask, const int *begin_index, const int *end_index,
                       const int *strides, data_type_t dtype, dim4 *out_shape) {
    const repeat_t once = {0, 1};
    slice_4dim(input_global_addr, output_global_addr, shape_dim, n, c, h, w, begin_mask,
               end_mask, begin_index, end_index, strides, dtype, out_shape, &once);
}

void nodechip_stride_slice(global_addr_t input_global_addr, global_addr_t output_global_addr,
                           const int *input_shape, int shape_dim, unsigned begin_mask,
                           unsigned end_mask, const int *begin_index, const int *end_index,
                           const int *strides, data_type_t dtype) {
    constexpr const char *kFunc = "nodechip_stride_slice";
    // The arrays hold 8 entries whatever the switch.
    qk::gl::check_always(0 < shape_dim && shape_dim <= 8, QK_SRC_PATH, kFunc, __LINE__,
                         "0 < shape_dim && shape_dim <= 8");
    if (shape_dim <= 4) {
        int shape[4] = {1, 1, 1, 1};
        for (int i = 0; i < shape_dim; i++) shape[i] = input_shape[i];
        stride_slice_4dim(input_global_addr, output_global_addr, shape_dim, shape[0], shape[1],
                          shape[2], shape[3], begin_mask, end_mask, begin_index, end_index,
                          strides, dtype, nullptr);
        return;
    }
    // Leading axes: begins and ends taken literally.
    const int L = shape_dim - 4;
    int lb[4], lcnt[4], ls[4];
    for (int t = 0; t < L; t++) {
        lb[t] = (begin_mask >> t & 1) ? 0 : begin_index[t];
        const int e = (end_mask >> t & 1) ? input_shape[t] : end_index[t];
        ls[t] = strides[t];
        // The count divides by the stride.
        QK_ASSERT_AT(ls[t] > 0, kFunc, __LINE__, "strides[i] > 0", "none.");
        lcnt[t] = (int)(((int64_t)e + ls[t] - lb[t] - 1) / ls[t]);
        // A block past the end of the axis would be read from outside the input.
        if (lcnt[t] > 0)
            QK_ASSERT_AT(e <= input_shape[t], kFunc, __LINE__, "end <= in_shape[i]", "none.");
    }
    for (int t = 0; t < L; t++)
        if (lcnt[t] <= 0) return;
    const int esize = tpu_data_type_size(dtype);
    // Address arithmetic wraps like the addresses; a negative begin reaches
    // before the input.
    uint64_t B = (uint64_t)esize;
    for (int i = L; i < shape_dim; i++) B *= (uint64_t)input_shape[i];
    uint64_t start = 0;
    for (int t = 0; t < L; t++) start = start * (uint64_t)input_shape[t] + (uint64_t)(int64_t)lb[t];
    const global_addr_t base = input_global_addr + start * B;
    const int *tail = input_shape + L;
    // Every block slices the same tail; the first one checks the operands of
    // them all (the last block's input lies last_lin blocks of B bytes on;
    // a negative leading extent puts later blocks before the input, which
    // no memory holds).
    int64_t last_lin = 0, blocks = 1, block_bytes = esize;
    for (int t = 0; t < L; t++) {
        last_lin = qk::add_sat(qk::mul_sat(last_lin, input_shape[t]),
                               qk::mul_sat(lcnt[t] - 1, ls[t]));
        blocks = qk::mul_sat(blocks, lcnt[t]);
    }
    for (int i = L; i < shape_dim; i++) block_bytes = qk::mul_sat(block_bytes, input_shape[i]);
    const repeat_t all = {last_lin < 0 || block_bytes < 0
                              ? UINT64_MAX
                              : (uint64_t)qk::mul_sat(last_lin, block_bytes),
                          blocks};
    int idx[4] = {0, 0, 0, 0};
    uint64_t out_off = 0;
    for (bool first = true;; first = false) {
        uint64_t lin = 0;
        for (int t = 0; t < L; t++) lin = lin * (uint64_t)input_shape[t] + (uint64_t)idx[t] * ls[t];
        dim4 os;
        slice_4dim(base + lin * B, output_global_addr + out_off, 4, tail[0], tail[1], tail[2],
                   tail[3], begin_mask >> L, end_mask >> L, begin_index + L, end_index + L,
                   strides + L, dtype, &os, first ? &all : nullptr);
        // An empty tail (the switch off) slices nothing in any block.
        if (os.n == 0 || os.c == 0 || os.h == 0 || os.w == 0) break;
        out_off += (uint64_t)os.n * os.c * os.h * os.w * esize;
        int t = L - 1;
        while (t >= 0 && ++idx[t] == lcnt[t]) idx[t--] = 0;
        if (t < 0) break;
    }
}
