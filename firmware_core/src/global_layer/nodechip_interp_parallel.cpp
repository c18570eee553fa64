// Resize: the layer body with its path selection, the size-query wrapper,
// the handler of the request, and the two general paths that serve any pair
// of sizes. Both general paths compute, per output slice, flat source
// indices (row * input_w + column) on the tensor engine in FP32 and keep
// them in the scratch buffer; nearest then gathers the elements straight from
// global memory into the output, bilinear gathers the four neighbours of
// every position into local memory and blends them there.
//
// Integral factors take integer paths instead: exact integer index tables
// built on the tensor engine, rows fetched by DMA (or by the local
// enlargement kernel for plain nearest), columns by tensor-engine gathers.
#include "nodechip_interp_parallel.h"

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_move_local.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_interp_parallel";

namespace {

constexpr const char *kV2 = "nodechip_interp_parallel_v2";
constexpr int kMaxSize = 32767;
constexpr const char *kChannelsExpr = "(u64)input_n * input_c <= (2147483647)";

// ---- geometry ------------------------------------------------------------------------------

// One axis of the backward map: source = f(x) for output coordinate x, in
// FP32 on the tensor engine.
struct axis_map {
    float scale;
    bool half_pixel;  // (x + 0.5) * scale - 0.5 instead of x * scale
    bool round;       // rounded half away from zero instead of floored (nearest only)
    int in;           // input extent: the upper clamp is (float)(in - 1)
};

// (in - 1) / (out - 1), or 0 for a single output position, as single
// precision divisions of the sizes converted to float.
float corner_scale(int in, int out) {
    return out > 1 ? (float)(in - 1) / (float)(out - 1) : 0.0f;
}
float ratio_scale(int in, int out) { return (float)in / (float)out; }

axis_map nearest_axis(int mode, bool align_corners, bool half_pixel, int in, int out) {
    axis_map m = {0.0f, false, false, in};
    switch (mode) {
    case 2: m.scale = corner_scale(in, out); break;
    case 5: m.scale = ratio_scale(in, out); break;
    default:  // 7
        m.scale = align_corners ? corner_scale(in, out) : ratio_scale(in, out);
        m.half_pixel = half_pixel;
        m.round = !half_pixel && align_corners;
        break;
    }
    return m;
}

axis_map bilinear_axis(int mode, bool align_corners, int in, int out) {
    axis_map m = {0.0f, false, false, in};
    if (mode == 0 || align_corners) {
        m.scale = corner_scale(in, out);
    } else {
        m.scale = ratio_scale(in, out);
        m.half_pixel = mode == 4;
    }
    return m;
}

// Slices of the output plane: whole rows (hslice rows, all columns) or, for
// wide outputs, parts of single rows; balanced so that all but the last
// slice of an axis have the same size.
struct slicing {
    int hslice, wslice;
};

using qk::ceil_div;

void balance(slicing *s, int output_h, int output_w) {
    s->hslice = (int)ceil_div(output_h, ceil_div(output_h, s->hslice));
    s->wslice = (int)ceil_div(output_w, ceil_div(output_w, s->wslice));
}

// The slices of an axis of extent len, size at most step: (start, extent).
template <typename F>
void for_each_slice(int len, int step, F f) {
    for (int64_t at = 0; at < len; at += step) f((int)at, (int)std::min<int64_t>(step, len - at));
}

// The three-stage pipeline of count steps: the store of step s - 2, the
// compute of step s - 1 and the load of step s share one parallel section.
// after_first runs once the first step's load is issued.
struct no_check {
    void operator()() const {}
};

template <typename Load, typename Compute, typename Store, typename AfterFirst = no_check>
void pipeline(int64_t count, Load load, Compute compute, Store store,
              AfterFirst after_first = {}) {
    for (int64_t s = 0; s < count + 2; s++) {
        tpu_parallel_start();
        if (s >= 2) store(s - 2);
        if (s >= 1 && s - 1 < count) compute(s - 1);
        if (s < count) load(s);
        tpu_parallel_end();
        if (s == 0 && count > 0) after_first();
    }
}

int elem_size_of(data_type_t dtype) {
    const int s = tpu_data_type_size(dtype);
    // A type without a byte size (the 4-bit ones with the switch off) has no
    // addressable element to gather.
    QK_ASSERT_AT(s > 0, kV2, __LINE__, "tpu_data_type_size(dtype) > 0", "dtype %d", (int)dtype);
    return s;
}

// The tables of one call go from buffer over table_bytes bytes: they must fit
// in L2 SRAM's size and must not cover a byte of the input or the output,
// which the table writes would corrupt.
void check_scratch(const char *func, global_addr_t buffer, uint64_t table_bytes,
                   global_addr_t input, uint64_t input_bytes, global_addr_t output,
                   uint64_t output_bytes) {
    QK_ASSERT_AT(table_bytes <= (uint64_t)tpu_l2_sram_size(), func, __LINE__,
                 "table_bytes <= tpu_l2_sram_size()", "table bytes %llu",
                 (unsigned long long)table_bytes);
    auto overlaps = [&](global_addr_t a, uint64_t len) {
        return len != 0 && a < buffer + table_bytes && buffer < a + len;
    };
    QK_ASSERT_AT(!overlaps(input, input_bytes) && !overlaps(output, output_bytes), func, __LINE__,
                 "scratch tables outside input and output",
                 "buffer 0x%llx, %llu table bytes; input 0x%llx, %llu bytes; output 0x%llx, "
                 "%llu bytes",
                 (unsigned long long)buffer, (unsigned long long)table_bytes,
                 (unsigned long long)input, (unsigned long long)input_bytes,
                 (unsigned long long)output, (unsigned long long)output_bytes);
}

// Everything a general path needs of its call.
struct resize_call {
    global_addr_t input, output, buffer;
    int input_h, input_w, output_h, output_w;
    int64_t planes;  // n * c
    data_type_t dtype;
    int elem;                  // bytes per element
    int64_t in_plane, out_plane;  // elements per plane
};

resize_call make_call(const char *func, global_addr_t input, global_addr_t output,
                      global_addr_t buffer, int input_n, int input_c, int input_h, int input_w,
                      int output_h, int output_w, data_type_t dtype) {
    resize_call r;
    r.input = input;
    r.output = output;
    r.buffer = buffer;
    r.input_h = input_h;
    r.input_w = input_w;
    r.output_h = output_h;
    r.output_w = output_w;
    r.planes = (int64_t)input_n * input_c;
    r.dtype = dtype;
    r.elem = elem_size_of(dtype);
    // A plane is one DMA row extent; sizes beyond the limits (possible with
    // the switch off) must still give one.
    r.in_plane = qk::gl::checked_extent((int64_t)input_h * input_w, QK_SRC_PATH, func, __LINE__,
                                        "input_h * input_w <= (2147483647)");
    r.out_plane = qk::gl::checked_extent((int64_t)output_h * output_w, QK_SRC_PATH, func,
                                         __LINE__, "output_h * output_w <= (2147483647)");
    return r;
}

// The general paths' checks before their first command: the scratch tables
// apart from input and output; then input and output whole, since the
// paths gather from every input plane and store every output plane, slice
// by slice, so that an operand past the end of its memory is refused at
// once, recorded too, instead of after (or, recorded, without) a command
// per slice.
void check_call(const char *func, const resize_call &r, uint64_t table_bytes) {
    check_scratch(func, r.buffer, table_bytes, r.input,
                  (uint64_t)r.planes * (uint64_t)r.in_plane * (uint64_t)r.elem, r.output,
                  (uint64_t)r.planes * (uint64_t)r.out_plane * (uint64_t)r.elem);
    qk::gl::check_whole(r.input, qk::gl::mul_sat(r.planes, r.in_plane), r.elem, false);
    qk::gl::check_whole(r.output, qk::gl::mul_sat(r.planes, r.out_plane), r.elem, true);
}

// The gated limit of the planes a gather views as channels; true when there
// is anything to sample (n * c of 0, or negative sizes with the switch off,
// issue nothing).
bool planes_to_sample(const char *func, int line, int input_n, int input_c) {
    QK_REQ_ASSERT_AT((uint64_t)(int64_t)input_n * (uint64_t)(int64_t)input_c <= 2147483647ull,
                     func, line, kChannelsExpr);
    return (int64_t)input_n * input_c > 0;
}

scalar_t f32_scalar(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}
scalar_t u32_scalar(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// The backward map in place on FP32 coordinates at addr: half-pixel shift,
// scale, clamp to [0, in - 1].
void map_coordinates(local_addr_t addr, const dim4 *shape, const axis_map &m) {
    const scalar_t half = f32_scalar(0.5f);
    if (m.half_pixel) tpu_bdc_fp_add_C(addr, addr, half, shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul_C(addr, addr, f32_scalar(m.scale), shape, nullptr, nullptr, DT_FP32);
    if (m.half_pixel) tpu_bdc_fp_sub_C(addr, addr, half, shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(addr, addr, f32_scalar(0.0f), shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_min_C(addr, addr, f32_scalar((float)(m.in - 1)), shape, nullptr, nullptr, DT_FP32);
}

// The column coordinates w0 .. w0 + cols - 1 as FP32 at addr, in each of the
// 64 lanes; the row coordinates h0 .. h0 + rows - 1 one per channel.
void column_coordinates(local_addr_t addr, int w0, int cols) {
    const dim4 shape = {1, tpu_npu_num(), 1, cols};
    tpu_bdc_arithmetic_sequence_bcast(addr, tpu_npu_num(), w0, 1, cols);
    tpu_bdc_cast(addr, addr, &shape, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}
void row_coordinates(local_addr_t addr, int h0, int rows) {
    const dim4 shape = {1, rows, 1, 1};
    tpu_bdc_arithmetic_sequence_distribute_aligned(addr, h0, 1, rows);
    tpu_bdc_cast(addr, addr, &shape, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
}

void to_index(local_addr_t dst, local_addr_t src, const dim4 *shape) {
    tpu_bdc_cast(dst, src, shape, nullptr, nullptr, DT_UINT32, DT_FP32, RM_DOWN);
}

// dst = row table + column table over (1, rows, cols, 1): the row operand
// repeats each channel's value along the columns, the column operand is the
// same cols values in every lane.
void add_row_and_column(local_addr_t dst, local_addr_t row, local_addr_t col, int rows, int cols) {
    const dim4 shape = {1, rows, cols, 1};
    const dim4 row_stride = {0, tpu_eu_num(DT_UINT32), 0, 1};
    const dim4 col_stride = {0, 0, 1, 1};
    tpu_bdc_int_add(dst, row, col, &shape, nullptr, &row_stride, &col_stride, DT_UINT32,
                    DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN, false);
}

// Byte offset of channel c's slot in a one-value-per-channel aligned table.
local_addr_t channel_slot(int c) { return (local_addr_t)((c / tpu_npu_num()) * 64); }

// ---- general nearest -----------------------------------------------------------------------

// The nearest source coordinate in place: mapped, then floored or rounded.
void nearest_source(local_addr_t addr, const dim4 *shape, const axis_map &m) {
    map_coordinates(addr, shape, m);
    if (m.round)
        tpu_bdc_fp_round(addr, addr, shape, nullptr, nullptr, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    else
        tpu_bdc_fp_floor(addr, addr, shape, nullptr, nullptr, DT_FP32);
}

// The index table of one slice (rows x cols entries at buffer): column table
// in banks 0 to 3, row table in banks 4 to 7, entries in banks 8 to 15.
void backward_map(const resize_call &r, const axis_map &mh, const axis_map &mw, int h0, int w0,
                  int rows, int cols) {
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const local_addr_t col = 0, row = 4 * B, sum = 8 * B;
    QK_ASSERT_AT((uint64_t)rows * cols * 4 <= (uint64_t)tpu_l2_sram_size(), "backward_map",
                 __LINE__, "rows * cols * 4 <= tpu_l2_sram_size()", "rows %d, cols %d", rows,
                 cols);
    const dim4 cshape = {1, tpu_npu_num(), 1, cols};
    column_coordinates(col, w0, cols);
    nearest_source(col, &cshape, mw);
    const dim4 rshape = {1, rows, 1, 1};
    row_coordinates(row, h0, rows);
    nearest_source(row, &rshape, mh);

    const dim4 cused = {1, rows < tpu_npu_num() ? rows : tpu_npu_num(), cols, 1};
    to_index(col, col, &cused);
    to_index(row, row, &rshape);
    tpu_bdc_int_mul_C(row, row, u32_scalar((uint32_t)r.input_w), &rshape, nullptr, nullptr,
                      DT_UINT32, DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN, false);

    const int chunk = 2 * tpu_npu_num();
    for (int r0 = 0; r0 < rows; r0 += chunk) {
        const int rk = rows - r0 < chunk ? rows - r0 : chunk;
        add_row_and_column(sum, row + channel_slot(r0), col, rk, cols);
        const dim4 shape = {1, rk, cols, 1};
        tpu_gdma_cpy_L2S(r.buffer + (uint64_t)r0 * cols * 4, sum, &shape, nullptr, nullptr,
                         DT_UINT32);
    }
}

// Gathers the count positions of the slice starting at output element
// first (in the plane) for every plane, through the table at buffer.
void sample_from_index_nearest(const resize_call &r, int64_t first, int64_t count) {
    const int64_t climit = tpu_gdma_shape_limit(1), ilimit = tpu_gdma_shape_limit(2);
    const dim4 out_stride = {(int)r.out_plane, (int)r.out_plane, 1, 1};
    const dim4 in_stride = {(int)r.in_plane, (int)r.in_plane, 1, 1};
    const dim4 index_stride = {0, 0, 1, 1};
    const scalar_t fill = u32_scalar(0);
    for (int64_t c0 = 0; c0 < r.planes; c0 += climit) {
        const int64_t cn = r.planes - c0 < climit ? r.planes - c0 : climit;
        for (int64_t i0 = 0; i0 < count; i0 += ilimit) {
            const int64_t in_ = count - i0 < ilimit ? count - i0 : ilimit;
            const dim4 shape = {1, (int)cn, (int)in_, 1};
            const global_addr_t dst =
                r.output + (uint64_t)(c0 * r.out_plane + first + i0) * r.elem;
            const global_addr_t src = r.input + (uint64_t)(c0 * r.in_plane) * r.elem;
            tpu_gdma_h_gather_S2S(dst, src, r.buffer + (uint64_t)i0 * 4, false, fill, &shape,
                                  (int)r.in_plane, &out_stride, &in_stride, &index_stride,
                                  r.dtype);
        }
    }
}

void handle_nearest_general_case(const resize_call &r, int mode, bool align_corners,
                                 bool half_pixel_centers, int input_n, int input_c) {
    const int Q = tpu_local_mem_size_per_npu() / 4;
    const int E = tpu_eu_num(DT_UINT32);
    const int L2 = tpu_l2_sram_size();
    const int W = (Q / 4) / E * E;
    slicing s;
    if (r.output_w > W) {
        s = {1, W};
    } else {
        const int rows = L2 / (r.output_w * 4);
        const int cap = (Q / (E * 4)) * tpu_npu_num();
        s = {rows < cap ? rows : cap, r.output_w};
        QK_REQ_ASSERT_AT(s.hslice != 0, "handle_nearest_general_case", __LINE__, "hslice != 0");
        if (s.hslice == 0) s.hslice = 1;
    }
    balance(&s, r.output_h, r.output_w);
    if (!planes_to_sample("sample_from_index_nearest", __LINE__, input_n, input_c)) return;
    check_call("handle_nearest_general_case", r, (uint64_t)s.hslice * s.wslice * 4);

    const bool ac = align_corners, hp = half_pixel_centers;
    const axis_map mh = nearest_axis(mode, ac, hp, r.input_h, r.output_h);
    const axis_map mw = nearest_axis(mode, ac, hp, r.input_w, r.output_w);
    for_each_slice(r.output_h, s.hslice, [&](int h0, int rows) {
        for_each_slice(r.output_w, s.wslice, [&](int w0, int cols) {
            backward_map(r, mh, mw, h0, w0, rows, cols);
            sample_from_index_nearest(r, (int64_t)h0 * r.output_w + w0, (int64_t)rows * cols);
        });
    });
}

// ---- general bilinear ----------------------------------------------------------------------

// Where the tables and the sampling buffers of the bilinear path lie in a lane.
struct bilinear_layout {
    local_addr_t x0, x1, y0, y1, col_coord, row_coord, quad;
    local_addr_t gather[2], weights[2];
};

bilinear_layout bilinear_layout_of(int rows, int cols) {
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int lanes = tpu_npu_num();
    bilinear_layout l;
    l.x0 = 0;
    l.x1 = (local_addr_t)(((cols * 4) + 63) / 64 * 64);
    l.y0 = 4 * B;
    // The row tables hold one 64-byte slot per channel of a lane.
    l.y1 = 4 * B + (local_addr_t)(((rows + lanes - 1) / lanes) * 64);
    l.col_coord = 8 * B;
    l.row_coord = 12 * B;
    l.quad = 8 * B;
    l.gather[0] = 0;
    l.gather[1] = 4 * B;
    l.weights[0] = 8 * B;
    l.weights[1] = 10 * B;
    return l;
}

// Table layout of one slice in the scratch buffer: quadruples of flat
// indices, then fx and fy of every position in the element type.
struct bilinear_tables {
    global_addr_t quad, fx, fy;
};

bilinear_tables bilinear_tables_of(const resize_call &r, int rows, int cols) {
    const uint64_t pos = (uint64_t)rows * cols;
    return {r.buffer, r.buffer + 16 * pos, r.buffer + 16 * pos + (uint64_t)r.elem * pos};
}

// Fraction of the FP32 coordinates at coord minus their floor at dst, in
// the element type, stored to the table with the given shape and strides.
void store_weights(const resize_call &r, local_addr_t dst, local_addr_t coord, const dim4 *shape,
                   global_addr_t table, const dim4 *table_shape, const dim4 *src_stride) {
    tpu_bdc_fp_floor(dst, coord, shape, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(dst, coord, dst, shape, nullptr, nullptr, nullptr, DT_FP32);
    if (r.dtype != DT_FP32)
        tpu_bdc_cast(dst, dst, shape, nullptr, nullptr, r.dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    tpu_gdma_cpy_L2S(table, dst, table_shape, nullptr, src_stride, r.dtype);
}

// Lower and upper neighbours of FP32 coordinates: lo = floor (as UINT32),
// hi = min(lo + 1, in - 1), both multiplied by scale.
void neighbours(local_addr_t lo, local_addr_t hi, local_addr_t coord, const dim4 *shape, int in,
                uint32_t scale) {
    to_index(lo, coord, shape);
    tpu_bdc_int_add_C(hi, lo, u32_scalar(1), shape, nullptr, nullptr, DT_UINT32, DT_UINT32,
                      DT_UINT32, 0, RM_HALF_TO_EVEN, false);
    tpu_bdc_min_C(hi, hi, u32_scalar((uint32_t)(in - 1)), shape, nullptr, nullptr, DT_UINT32);
    if (scale == 1) return;
    tpu_bdc_int_mul_C(lo, lo, u32_scalar(scale), shape, nullptr, nullptr, DT_UINT32, DT_UINT32,
                      DT_UINT32, 0, RM_HALF_TO_EVEN, false);
    tpu_bdc_int_mul_C(hi, hi, u32_scalar(scale), shape, nullptr, nullptr, DT_UINT32, DT_UINT32,
                      DT_UINT32, 0, RM_HALF_TO_EVEN, false);
}

void build_bilinear_tables(const resize_call &r, const axis_map &mh, const axis_map &mw,
                           const bilinear_layout &l, int h0, int w0, int rows, int cols) {
    const int lanes = tpu_npu_num();
    const uint64_t table_bytes = 2ull * (r.elem + 8) * rows * cols;
    QK_ASSERT_AT(table_bytes <= (uint64_t)tpu_l2_sram_size(), "handle_bilinear_general_case",
                 __LINE__, "2 * (d + 8) * rows * cols <= tpu_l2_sram_size()", "rows %d, cols %d",
                 rows, cols);
    const bilinear_tables t = bilinear_tables_of(r, rows, cols);
    const dim4 table_shape = {1, rows, cols, 1};

    // Columns: coordinates, fx (the same cols weights for every row).
    const dim4 cshape = {1, lanes, 1, cols};
    const dim4 cused = {1, rows < lanes ? rows : lanes, cols, 1};
    column_coordinates(l.col_coord, w0, cols);
    map_coordinates(l.col_coord, &cshape, mw);
    const dim4 fx_stride = {0, 0, 1, 1};
    store_weights(r, l.x0, l.col_coord, &cused, t.fx, &table_shape, &fx_stride);

    // Rows: coordinates, fy (each row's weight over its cols positions).
    const dim4 rshape = {1, rows, 1, 1};
    row_coordinates(l.row_coord, h0, rows);
    map_coordinates(l.row_coord, &rshape, mh);
    const dim4 fy_stride = {0, tpu_eu_num(r.dtype), 0, 1};
    store_weights(r, l.y0, l.row_coord, &rshape, t.fy, &table_shape, &fy_stride);

    neighbours(l.x0, l.x1, l.col_coord, &cused, r.input_w, 1);
    neighbours(l.y0, l.y1, l.row_coord, &rshape, r.input_h, (uint32_t)r.input_w);

    // Word k of every quadruple: (y0, x0), (y0, x1), (y1, x0), (y1, x1).
    const int chunk = 4 * lanes;
    for (int k = 0; k < 4; k++) {
        const local_addr_t row = k < 2 ? l.y0 : l.y1;
        const local_addr_t col = k % 2 == 0 ? l.x0 : l.x1;
        for (int r0 = 0; r0 < rows; r0 += chunk) {
            const int rk = rows - r0 < chunk ? rows - r0 : chunk;
            add_row_and_column(l.quad, row + channel_slot(r0), col, rk, cols);
            const dim4 shape = {1, rk, cols, 1};
            const dim4 dst_stride = {4 * cols * rk, 4 * cols, 4, 1};
            tpu_gdma_cpy_L2S(t.quad + 4ull * k + (uint64_t)r0 * cols * 16, l.quad, &shape,
                             &dst_stride, nullptr, DT_UINT32);
        }
    }
}

// One step of the sampling loop: up to 64 planes from plane c0, up to pp
// positions from position p0 of the slice.
struct bilinear_step {
    int64_t c0;
    int cn;
    int64_t p0;
    int pn;
};

void sample_from_index_bilinear(const resize_call &r, const bilinear_layout &l, int h0, int w0,
                                int rows, int cols) {
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int d = r.elem;
    const int64_t positions = (int64_t)rows * cols;
    const int64_t cc = r.planes < tpu_npu_num() ? r.planes : tpu_npu_num();
    const int per_buffer = 4 * B / d;
    const int64_t P = per_buffer < tpu_gdma_shape_limit(2) ? per_buffer / 4
                                                           : tpu_gdma_shape_limit(2) / 4;
    const int64_t pp = positions < P ? positions : P;
    const int64_t csteps = (r.planes + cc - 1) / cc, psteps = (positions + pp - 1) / pp;
    const int64_t steps = csteps * psteps;
    const bilinear_tables t = bilinear_tables_of(r, rows, cols);
    const uint64_t slice_first = (uint64_t)h0 * r.output_w + w0;

    auto step_of = [&](int64_t s) {
        bilinear_step st;
        st.c0 = (s / psteps) * cc;
        st.cn = (int)(r.planes - st.c0 < cc ? r.planes - st.c0 : cc);
        st.p0 = (s % psteps) * pp;
        st.pn = (int)(positions - st.p0 < pp ? positions - st.p0 : pp);
        return st;
    };
    const dim4 in_stride = {(int)r.in_plane, (int)r.in_plane, 1, 1};
    const dim4 index_stride = {0, 0, 1, 1};
    const dim4 table_stride = {0, 0, 0, 1};
    const int eu = tpu_eu_num(r.dtype);
    const int g_cstride = (int)((4 * pp + eu - 1) / eu * eu);
    const int w_cstride = (int)((2 * pp + eu - 1) / eu * eu);

    auto load = [&](int64_t s) {
        const bilinear_step st = step_of(s);
        const local_addr_t G = l.gather[s & 1], Wt = l.weights[s & 1];
        const dim4 gshape = {1, st.cn, 4 * st.pn, 1};
        tpu_gdma_h_gather_S2L(G, r.input + (uint64_t)(st.c0 * r.in_plane) * d,
                              t.quad + (uint64_t)st.p0 * 16, false, u32_scalar(0), &gshape,
                              (int)r.in_plane, nullptr, &in_stride, &index_stride, r.dtype);
        // Positions along w: each lane's pairs are one strided run.
        const dim4 wshape = {1, st.cn, 1, st.pn};
        const dim4 wstride = {w_cstride, w_cstride, 2 * st.pn, 2};
        tpu_gdma_cpy_S2L(Wt, t.fx + (uint64_t)st.p0 * d, &wshape, &wstride, &table_stride,
                         r.dtype);
        tpu_gdma_cpy_S2L(Wt + d, t.fy + (uint64_t)st.p0 * d, &wshape, &wstride, &table_stride,
                         r.dtype);
    };
    // Quadruples (TL, TR, BL, BR) per position; pairs (fx, fy).
    auto compute = [&](int64_t s) {
        const bilinear_step st = step_of(s);
        const local_addr_t G = l.gather[s & 1], Wt = l.weights[s & 1];
        // Positions along w, so that every lane's operands are one strided run.
        const dim4 pairs = {1, st.cn, 1, 2 * st.pn};
        const dim4 single = {1, st.cn, 1, st.pn};
        const dim4 by2 = {g_cstride, g_cstride, 4 * st.pn, 2};
        const dim4 by4 = {g_cstride, g_cstride, 4 * st.pn, 4};
        const dim4 wby2 = {w_cstride, w_cstride, 2 * st.pn, 2};
        const dim4 dense = {g_cstride, g_cstride, st.pn, 1};
        const data_type_t dt = r.dtype;
        tpu_bdc_fp_sub(G + d, G + d, G, &pairs, &by2, &by2, &by2, dt);             // TR-TL, BR-BL
        tpu_bdc_fp_mul(G + d, G + d, Wt, &single, &by4, &by4, &wby2, dt);          // * fx
        tpu_bdc_fp_mul(G + 3 * d, G + 3 * d, Wt, &single, &by4, &by4, &wby2, dt);  // * fx
        tpu_bdc_fp_add(G, G, G + d, &pairs, &by2, &by2, &by2, dt);                 // top, bottom
        tpu_bdc_fp_sub(G + 2 * d, G + 2 * d, G, &single, &by4, &by4, &by4, dt);    // bottom - top
        tpu_bdc_fp_mul(G + 2 * d, G + 2 * d, Wt + d, &single, &by4, &by4, &wby2, dt);  // * fy
        tpu_bdc_fp_add(G, G + 2 * d, G, &single, &dense, &by4, &by4, dt);          // + top
    };
    const dim4 out_stride = {(int)r.out_plane, (int)r.out_plane, (int)pp, 1};
    auto store = [&](int64_t s) {
        const bilinear_step st = step_of(s);
        const dim4 shape = {1, st.cn, 1, st.pn};
        const global_addr_t dst =
            r.output + ((uint64_t)(st.c0 * r.out_plane) + slice_first + (uint64_t)st.p0) * d;
        tpu_gdma_cpy_L2S(dst, l.gather[s & 1], &shape, &out_stride, nullptr, r.dtype);
    };
    pipeline(steps, load, compute, store);
}

void handle_bilinear_general_case(global_addr_t input, global_addr_t output, global_addr_t buffer,
                                  int input_n, int input_c, int input_h, int input_w,
                                  int output_h, int output_w, int /*pad_bag*/, int /*pad_end*/,
                                  bool align_corners, bool /*half_pixel_centers*/,
                                  int resize_mode, data_type_t dtype) {
    const char *fn = "handle_bilinear_general_case";
    const resize_call r = make_call(fn, input, output, buffer, input_n, input_c, input_h, input_w,
                                    output_h, output_w, dtype);
    const int E = tpu_eu_num(DT_UINT32);
    const int W = (tpu_local_mem_size_per_npu() / 8 / 4) / E * E;
    slicing s;
    if (output_w > W) {
        s = {1, W};
    } else {
        const int rows = tpu_l2_sram_size() / (2 * (r.elem + 8) * output_w);
        const int cap = (32768 / (4 * E)) * tpu_npu_num();
        s = {rows < cap ? rows : cap, output_w};
        QK_REQ_ASSERT_AT(s.hslice != 0, fn, __LINE__, "hslice != 0");
        if (s.hslice == 0) s.hslice = 1;
    }
    balance(&s, output_h, output_w);
    if (!planes_to_sample("sample_from_index_bilinear", __LINE__, input_n, input_c)) return;
    check_call(fn, r, 2ull * (r.elem + 8) * (uint64_t)s.hslice * s.wslice);

    const axis_map mh = bilinear_axis(resize_mode, align_corners, input_h, output_h);
    const axis_map mw = bilinear_axis(resize_mode, align_corners, input_w, output_w);
    for_each_slice(output_h, s.hslice, [&](int h0, int rows) {
        for_each_slice(output_w, s.wslice, [&](int w0, int cols) {
            const bilinear_layout l = bilinear_layout_of(rows, cols);
            build_bilinear_tables(r, mh, mw, l, h0, w0, rows, cols);
            sample_from_index_bilinear(r, l, h0, w0, rows, cols);
        });
    });
}

// ---- integer factors: index tables -------------------------------------------------------

using qk::gl::align_up;

// Compact strides of a (1, 1, h, w) tensor in one lane.
dim4 compact_row(int h, int w) { return {h * w, h * w, w, 1}; }

scalar_t index_scalar(uint32_t v) { return u32_scalar(v); }

void set_entries(local_addr_t dst, int first, int count, uint32_t v, data_type_t dtype) {
    if (count <= 0) return;
    const dim4 shape = {1, 1, count, 1};
    const dim4 stride = compact_row(count, 1);
    tpu_bdc_set_C(dst + (local_addr_t)((int64_t)first * tpu_data_type_size(dtype)),
                  index_scalar(v), &shape, &stride, dtype);
}

// Row r of a w table is row r - 1 plus in_w.
void repeat_rows(local_addr_t dst, int in_w, int out_w, int out_h) {
    const dim4 shape = {1, 1, 1, out_w};
    const dim4 stride = compact_row(1, out_w);
    for (int r = 1; r < out_h; r++) {
        const local_addr_t row = dst + (local_addr_t)((int64_t)r * out_w * 2);
        tpu_bdc_int_add_C(row, row - (local_addr_t)(out_w * 2), index_scalar((uint32_t)in_w),
                          &shape, &stride, &stride, DT_UINT16, DT_UINT16, DT_UINT16, 0,
                          RM_HALF_TO_EVEN, false);
    }
}

int gcd(int a, int b) {
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// floor(o * (in - 1) / (out - 1)) for o < out, as one value per block of
// the period plus one offset per phase.
void ac_index(const char *func, local_addr_t dst, int in, int out, data_type_t dtype) {
    // Extents of at least 1, not both 1 (which has no period: gcd 0).
    QK_ASSERT_AT(in >= 1 && out >= 1 && (in > 1 || out > 1), func, __LINE__,
                 "in >= 1 && out >= 1 && (in > 1 || out > 1)", "in %d, out %d", in, out);
    const int D = in - 1, E = out - 1;
    const int G = gcd(D, E);
    const int step = D / G, n = E / G;
    const int d = tpu_data_type_size(dtype);
    set_entries(dst, E, 1, (uint32_t)D, dtype);
    for (int k = 0; k < G; k++) set_entries(dst, k * n, n, (uint32_t)(k * step), dtype);
    const dim4 shape = {1, 1, G, 1};
    const dim4 stride = {G * n, G * n, n, 1};
    for (int i = 0; i < n; i++) {
        const local_addr_t at = dst + (local_addr_t)((int64_t)i * d);
        tpu_bdc_int_add_C(at, at, index_scalar((uint32_t)((int64_t)i * step / n)), &shape,
                          &stride, &stride, dtype, dtype, dtype, 0, RM_HALF_TO_EVEN, false);
    }
}

// ---- integer nearest -----------------------------------------------------------------------

// What the integer paths need of their call: element geometry and the
// continuous strides of input and output.
struct integer_call {
    global_addr_t input, output;
    int n, c, input_h, input_w, output_h, output_w;
    int fh, fw;
    data_type_t dtype;
    int d, E, cpn;
    dim4 in_stride, out_stride;  // continuous (n, c, h, w) strides
};

integer_call make_integer_call(const char *func, global_addr_t input, global_addr_t output, int n,
                               int c, int input_h, int input_w, int output_h, int output_w,
                               data_type_t dtype) {
    integer_call k;
    k.input = input;
    k.output = output;
    k.n = n;
    k.c = c;
    k.input_h = input_h;
    k.input_w = input_w;
    k.output_h = output_h;
    k.output_w = output_w;
    k.fh = output_h / input_h;
    k.fw = output_w / input_w;
    k.dtype = dtype;
    k.d = elem_size_of(dtype);
    k.E = tpu_eu_num(dtype);
    k.cpn = (int)ceil_div(c, tpu_npu_num());
    const int in_plane = qk::gl::checked_extent((int64_t)input_h * input_w, QK_SRC_PATH, func,
                                                __LINE__, "input_h * input_w <= (2147483647)");
    const int out_plane = qk::gl::checked_extent((int64_t)output_h * output_w, QK_SRC_PATH, func,
                                                 __LINE__, "output_h * output_w <= (2147483647)");
    const int in_sample = qk::gl::checked_extent((int64_t)c * in_plane, QK_SRC_PATH, func,
                                                 __LINE__, "c * input_h * input_w <= (2147483647)");
    const int out_sample =
        qk::gl::checked_extent((int64_t)c * out_plane, QK_SRC_PATH, func, __LINE__,
                               "c * output_h * output_w <= (2147483647)");
    k.in_stride = {in_sample, in_plane, input_w, 1};
    k.out_stride = {out_sample, out_plane, output_w, 1};
    return k;
}

// The integer paths read every input plane and write every output plane:
// once their first step is issued (its own checks first), both are checked
// whole, so an operand past the end of its memory is refused at once,
// recorded too, instead of after (or, recorded, without) a command per step.
void check_integer_whole(const integer_call &k) {
    if (k.n <= 0 || k.c <= 0) return;
    const int64_t planes = (int64_t)k.n * k.c;
    qk::gl::whole_io{k.input, qk::gl::mul_sat(planes, (int64_t)k.input_h * k.input_w), k.d,
                     k.output, qk::gl::mul_sat(planes, (int64_t)k.output_h * k.output_w), k.d}
        .check();
}

global_addr_t elem_addr(global_addr_t base, int64_t elems, int d) {
    return base + (uint64_t)elems * (uint64_t)d;
}

// One extent split into secs slices of at most slice (the last may be
// shorter).
struct split_axis {
    int len, slice, secs;
};

split_axis balanced(int len, int slice) {
    const int secs = (int)ceil_div(len, slice);
    const int bal = (int)ceil_div(len, secs);
    return {len, bal, (int)ceil_div(len, bal)};
}

void enlarge_nearest_integer_size_no_pad_nac(global_addr_t input, global_addr_t output, int n,
                                             int c, int input_h, int input_w, int output_h,
                                             int output_w, data_type_t dtype) {
    const char *fn = "enlarge_nearest_integer_size_no_pad_nac";
    const integer_call k =
        make_integer_call(fn, input, output, n, c, input_h, input_w, output_h, output_w, dtype);
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int64_t cap = 4 * B / k.d;
    const int64_t need = k.cpn * align_up((int64_t)output_h * output_w, k.E);
    int64_t nslice = n, hslice = input_h, wslice = input_w, fhs = k.fh, fws = k.fw;
    if (cap / need >= 1) {
        nslice = cap / need;
    } else {
        nslice = 1;
        const int64_t avail = (cap / k.cpn) / k.E * k.E;
        hslice = avail / ((int64_t)output_w * k.fh);
        if (hslice < 1) {
            hslice = 1;
            wslice = avail / ((int64_t)k.fh * k.fw);
            if (wslice < 1) {
                wslice = 1;
                fhs = avail / k.fw;
                if (fhs < 1) {
                    fhs = 1;
                    fws = avail;
                    if (avail == 0)
                        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__, "false",
                                         "tensor can not be split, so try to split c-dim        "
                                         "                                     or implement a "
                                         "cpu layer");
                }
            }
        }
    }
    const split_axis an = balanced(n, (int)std::min<int64_t>(nslice, n));
    const split_axis ah = balanced(input_h, (int)std::min<int64_t>(hslice, input_h));
    const split_axis aw = balanced(input_w, (int)std::min<int64_t>(wslice, input_w));
    const split_axis afh = balanced(k.fh, (int)std::min<int64_t>(fhs, k.fh));
    const split_axis afw = balanced(k.fw, (int)std::min<int64_t>(fws, k.fw));
    const int64_t steps = (int64_t)an.secs * ah.secs * aw.secs * afh.secs * afw.secs;

    struct step {
        int b0, nn, h0, hh, w0, ww, k0, fh, kw0, fw;
    };
    auto part = [](const split_axis &a, int64_t i, int *at, int *len) {
        *at = (int)(i * a.slice);
        *len = std::min(a.slice, a.len - *at);
    };
    auto step_of = [&](int64_t s) {
        step st;
        part(afw, s % afw.secs, &st.kw0, &st.fw);
        s /= afw.secs;
        part(afh, s % afh.secs, &st.k0, &st.fh);
        s /= afh.secs;
        part(aw, s % aw.secs, &st.w0, &st.ww);
        s /= aw.secs;
        part(ah, s % ah.secs, &st.h0, &st.hh);
        s /= ah.secs;
        part(an, s, &st.b0, &st.nn);
        return st;
    };
    const local_addr_t in_tile[2] = {0, (local_addr_t)(4 * B)};
    const local_addr_t out_tile[2] = {(local_addr_t)(8 * B), (local_addr_t)(12 * B)};
    pipeline(
        steps,
        [&](int64_t s) {
            const step st = step_of(s);
            const dim4 shape = {st.nn, c, st.hh, st.ww};
            const int64_t at = (int64_t)st.b0 * k.in_stride.n + (int64_t)st.h0 * input_w + st.w0;
            tpu_gdma_cpy_S2L(in_tile[s % 2], elem_addr(input, at, k.d), &shape, nullptr,
                             &k.in_stride, dtype);
        },
        [&](int64_t s) {
            const step st = step_of(s);
            nodechip_interp_local__enlarge_nearest_integer_size_no_pad_nac(
                in_tile[s % 2], out_tile[s % 2], st.nn, c, st.hh, st.ww, st.hh * st.fh,
                st.ww * st.fw, dtype);
        },
        [&](int64_t s) {
            const step st = step_of(s);
            const dim4 shape = {st.nn, c, st.hh * st.fh, st.ww * st.fw};
            const int64_t at = (int64_t)st.b0 * k.out_stride.n +
                               ((int64_t)st.h0 * k.fh + st.k0) * output_w +
                               (int64_t)st.w0 * k.fw + st.kw0;
            tpu_gdma_cpy_L2S(elem_addr(output, at, k.d), out_tile[s % 2], &shape, &k.out_stride,
                             nullptr, dtype);
        },
        [&] { check_integer_whole(k); });
}

// Per-lane words of a (1, c, rows, 1) DT_UINT32 table with aligned strides.
int64_t capacity_per_chn(int c, int rows) {
    const int lanes = tpu_npu_num();
    return (int64_t)(c / lanes) * align_up(rows, tpu_eu_num(DT_UINT32)) +
           (c % lanes != 0 ? rows : 0);
}

// The half-pixel h table (1, c, output_h, 1) DT_UINT32: built in lane 0 at
// local 0, copied to every channel and stored continuously at table.
// The (1, 1, rows, 1) DT_UINT32 table in lane 0 at addr copied to the c
// channels of an aligned (1, c, rows, 1) tensor at addr.
void distribute_rows(local_addr_t addr, int c, int rows) {
    const int lanes = tpu_npu_num();
    const dim4 bcast = {1, std::min(c, lanes), rows, 1};
    tpu_bdc_npu_bcast(addr, addr, &bcast, DT_UINT32);
    if (c > lanes) {
        const dim4 first = {1, 1, rows, 1};
        dim4 aligned;
        tpu_aligned_stride(&aligned, 0, &first, DT_UINT32);
        const dim4 rest = {1, c - lanes, rows, 1};
        const dim4 src_stride = {1, 0, 1, 1};
        tpu_bdc_cpy(addr + (local_addr_t)(aligned.c * 4), addr, &rest, nullptr, &src_stride,
                    DT_UINT32);
    }
}

// The half-pixel h table (1, c, output_h, 1) DT_UINT32: built in lane 0 at
// local 0, copied to every channel and stored continuously at table.
void store_h_table(const integer_call &k, global_addr_t table) {
    gen_NAC_h_gather_index(0, k.input_h, k.output_h, DT_UINT32);
    distribute_rows(0, k.c, k.output_h);
    const dim4 shape = {1, k.c, k.output_h, 1};
    tpu_gdma_cpy_L2S(table, 0, &shape, nullptr, nullptr, DT_UINT32);
}

// K DT_UINT16 entries in lane 0 at addr redistributed so that entry j lies
// in lane j mod 64 at slot j div 64, packed.
void redistribute(local_addr_t addr, int64_t entries) {
    const int K = qk::gl::checked_extent(entries, QK_SRC_PATH, "redistribute", __LINE__,
                                         "rows * output_w <= (2147483647)");
    const dim4 shape = {1, K, 1, 1};
    tpu_bdc_wc_trans(addr, addr, &shape, DT_UINT16);
    const dim4 compact = {K, 1, 1, 1};
    tpu_bdc_cpy(addr, addr, &shape, &compact, nullptr, DT_UINT16);
}

// The half-pixel w table of rows output rows at addr, redistributed.
void build_w_table(const integer_call &k, local_addr_t addr, int rows) {
    gen_NAC_w_gather_index(addr, k.input_w, k.output_w, rows);
    redistribute(addr, (int64_t)rows * k.output_w);
}

void check_local_tables(const char *func, int h_line, int w_line, const char *w_expr,
                        const integer_call &k, int rows) {
    const int npu_size = tpu_local_mem_size_per_npu();
    if (k.output_h != k.input_h && capacity_per_chn(k.c, k.output_h) > npu_size / 4)
        qk::fatal_assert(QK_SRC_PATH, func, h_line,
                         "get_capacity_per_chn(input_c, index_str.c, output_h) <= npu_size / "
                         "tpu_data_type_size(DT_UINT32)",
                         "there is no enough local mem to store h-gather index");
    if (k.output_w != k.input_w && (int64_t)k.output_w * rows > npu_size / 2)
        qk::fatal_assert(QK_SRC_PATH, func, w_line, w_expr,
                         "there is no enough local mem to store h-gather index");
}

// Rows t .. t + rows - 1 of sample b gathered by the table at index (the
// rows of the whole table from its first), or loaded as they are.
void gather_rows(const integer_call &k, local_addr_t dst, global_addr_t index, int b, int t,
                 int rows) {
    const dim4 shape = {1, k.c, rows, k.input_w};
    const int64_t sample = (int64_t)b * k.in_stride.n;
    if (k.fh == 1) {
        tpu_gdma_cpy_S2L(dst, elem_addr(k.input, sample + (int64_t)t * k.input_w, k.d), &shape,
                         nullptr, &k.in_stride, k.dtype);
        return;
    }
    const dim4 index_stride = {k.c * k.output_h, k.output_h, 1, 1};
    tpu_gdma_h_gather_S2L(dst, elem_addr(k.input, sample, k.d), index + (uint64_t)t * 4, false,
                          u32_scalar(0xffffffffu), &shape, k.input_h, nullptr, &k.in_stride,
                          &index_stride, k.dtype);
}

void store_rows(const integer_call &k, local_addr_t src, int b, int t, int rows) {
    const dim4 shape = {1, k.c, rows, k.output_w};
    const int64_t at = (int64_t)b * k.out_stride.n + (int64_t)t * k.output_w;
    tpu_gdma_cpy_L2S(elem_addr(k.output, at, k.d), src, &shape, &k.out_stride, nullptr, k.dtype);
}

// The half-pixel upscale over sample b's rows t .. t + rows - 1 as steps of
// a pipeline; the tables are in place.
struct type2_tiles {
    local_addr_t in[2], out[2], widx;
};

void type2_loop(const integer_call &k, const type2_tiles &tl, global_addr_t h_table, int hslice) {
    const int hsecs = (int)ceil_div(k.output_h, hslice);
    auto rows_of = [&](int64_t s, int *b, int *t) {
        *b = (int)(s / hsecs);
        *t = (int)(s % hsecs) * hslice;
        return std::min(hslice, k.output_h - *t);
    };
    pipeline(
        (int64_t)k.n * hsecs,
        [&](int64_t s) {
            int b, t;
            const int rows = rows_of(s, &b, &t);
            gather_rows(k, tl.in[s % 2], h_table, b, t, rows);
        },
        [&](int64_t s) {
            if (k.fw == 1) return;
            int b, t;
            const int rows = rows_of(s, &b, &t);
            const dim4 shape = {1, k.c, 1, rows * k.output_w};
            tpu_bdc_w_gather(tl.out[s % 2], tl.in[s % 2], tl.widx, &shape, rows * k.input_w,
                             k.dtype, DT_UINT16);
        },
        [&](int64_t s) {
            int b, t;
            const int rows = rows_of(s, &b, &t);
            store_rows(k, k.fw == 1 ? tl.in[s % 2] : tl.out[s % 2], b, t, rows);
        },
        [&] { check_integer_whole(k); });
}

// Tables of the integer paths in global scratch: within L2 SRAM's size and
// clear of the operands.
void check_integer_scratch(const char *func, const integer_call &k, global_addr_t table,
                           uint64_t table_bytes) {
    const uint64_t samples = (uint64_t)k.n;
    check_scratch(func, table, table_bytes, k.input,
                  samples * (uint64_t)k.in_stride.n * (uint64_t)k.d, k.output,
                  samples * (uint64_t)k.out_stride.n * (uint64_t)k.d);
}

void enlarge_nearest_integer_size_no_pad_type2__n_split_loop(const integer_call &k,
                                                             global_addr_t buffer) {
    const char *fn = "enlarge_nearest_integer_size_no_pad_type2__n_split_loop";
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    if (k.output_h != k.input_h) check_integer_scratch(fn, k, buffer, 4ull * k.c * k.output_h);
    check_local_tables(fn, __LINE__, __LINE__,
                       "output_w * output_h <= npu_size / tpu_data_type_size(DT_UINT16)", k,
                       k.output_h);
    const type2_tiles tl = {{0, (local_addr_t)(5 * B / 2)},
                            {(local_addr_t)(5 * B), (local_addr_t)(15 * B / 2)},
                            (local_addr_t)(10 * B)};
    if (k.output_h != k.input_h) store_h_table(k, buffer);
    if (k.output_w != k.input_w) build_w_table(k, tl.widx, k.output_h);
    type2_loop(k, tl, buffer, k.output_h);
}

void enlarge_nearest_integer_size_no_pad_type2__n_h_split_loop(
    global_addr_t input, global_addr_t output, local_addr_t out0, local_addr_t widx,
    local_addr_t in1, int hslice, int n, int c, int input_h, int input_w, int output_h,
    int output_w, data_type_t dtype) {
    const char *fn = "enlarge_nearest_integer_size_no_pad_type2__n_h_split_loop";
    const integer_call k =
        make_integer_call(fn, input, output, n, c, input_h, input_w, output_h, output_w, dtype);
    const global_addr_t table = tpu_l2_sram_get_start_addr();
    if (output_h != input_h) check_integer_scratch(fn, k, table, 4ull * c * output_h);
    check_local_tables(fn, __LINE__, __LINE__,
                       "output_w * hslice <= npu_size / tpu_data_type_size(DT_UINT16)", k,
                       hslice);
    const local_addr_t half = out0 - in1;  // the tiles are spaced as the two input tiles
    const type2_tiles tl = {{0, in1}, {out0, out0 + half}, widx};
    if (output_h != input_h) store_h_table(k, table);
    if (output_w != input_w) build_w_table(k, widx, hslice);
    type2_loop(k, tl, table, hslice);
}

// Rows per slice when one sample's output does not fit a tile of tile
// bytes per lane; 0 when not even one row does.
int64_t rows_per_slice(const integer_call &k, int64_t tile) {
    return ((tile / k.cpn) / k.E * k.E) / ((int64_t)k.output_w * k.d);
}

int64_t sample_need(const integer_call &k) {
    return k.c == 0 ? 0
                    : (int64_t)k.cpn * align_up((int64_t)k.output_h * k.output_w, k.E) * k.d;
}

// Mode 7 with half-pixel centres: whole samples when one sample's output
// fits a tile, else row slices.
void enlarge_nearest_integer_size_no_pad_type2(global_addr_t input, global_addr_t output,
                                               global_addr_t buffer, int n, int c, int input_h,
                                               int input_w, int output_h, int output_w,
                                               data_type_t dtype) {
    const char *fn = "enlarge_nearest_integer_size_no_pad_type2";
    const integer_call k =
        make_integer_call(fn, input, output, n, c, input_h, input_w, output_h, output_w, dtype);
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int64_t tile = 5 * B / 2;
    if (sample_need(k) <= tile) {
        enlarge_nearest_integer_size_no_pad_type2__n_split_loop(k, buffer);
        return;
    }
    const int64_t hslice = rows_per_slice(k, tile);
    if (hslice == 0)
        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__, "false", "tensor can not be split");
    enlarge_nearest_integer_size_no_pad_type2__n_h_split_loop(
        input, output, (local_addr_t)(5 * B), (local_addr_t)(10 * B), (local_addr_t)tile,
        (int)std::min<int64_t>(hslice, output_h), n, c, input_h, input_w, output_h, output_w,
        dtype);
}

// ---- integer bilinear ----------------------------------------------------------------------

// A weight as the constant of a multiply in dtype: single precision, then
// to nearest with ties to even.
scalar_t weight_scalar(float w, data_type_t dtype) {
    const scalar_t v = f32_scalar(w);
    return dtype == DT_FP32 ? v : tpu_cast(v, dtype, DT_FP32, RM_HALF_TO_EVEN);
}

// A (1, c, rows, cols) tile with aligned strides, viewed along one axis:
// positions are rows (along_h) or columns.
struct axis_view {
    int c, rows, cols, cstride, d;
    bool along_h;

    int positions() const { return along_h ? rows : cols; }
    // Positions p0, p0 + step, ... (count of them) of the tile at base.
    local_addr_t at(local_addr_t base, int p0) const {
        return base + (local_addr_t)((int64_t)p0 * (along_h ? cols : 1) * d);
    }
    dim4 shape(int count) const {
        return along_h ? dim4{1, c, count, cols} : dim4{1, c, rows, count};
    }
    dim4 stride(int step) const {
        return along_h ? dim4{cstride, cstride, cols * step, 1}
                       : dim4{cstride, cstride, cols, step};
    }
};

axis_view tile_view(int c, int rows, int cols, data_type_t dtype, bool along_h) {
    const dim4 shape = {1, c, rows, cols};
    dim4 st;
    tpu_aligned_stride(&st, 0, &shape, dtype);
    return {c, rows, cols, st.c, tpu_data_type_size(dtype), along_h};
}

void fp_binary(void (*op)(local_addr_t, local_addr_t, local_addr_t, const dim4 *, const dim4 *,
                          const dim4 *, const dim4 *, data_type_t),
               const axis_view &v, local_addr_t dst, int pd, local_addr_t a, int pa,
               local_addr_t b, int pb, int count, data_type_t dtype) {
    if (count <= 0) return;
    const dim4 shape = v.shape(count), st = v.stride(1);
    op(v.at(dst, pd), v.at(a, pa), v.at(b, pb), &shape, &st, &st, &st, dtype);
}

void scale_positions(const axis_view &v, local_addr_t base, int p0, int step, int count, float w,
                     data_type_t dtype) {
    if (count <= 0) return;
    const dim4 shape = v.shape(count), st = v.stride(step);
    tpu_bdc_fp_mul_C(v.at(base, p0), v.at(base, p0), weight_scalar(w, dtype), &shape, &st, &st,
                     dtype);
}

// The half-pixel blend of one axis of X (in input positions enlarged f
// times by a nearest gather) with S as scratch: the first g and the last
// f - g positions keep their border values, position g + i * f + j gets
// X0 + (X1 - X0) * w_j with the phase weights accumulated by adding 1 / f.
void nac_blend(const axis_view &v, local_addr_t X, local_addr_t S, int f, int in,
               data_type_t dtype) {
    const int g = f / 2;
    const int T = (in - 1) * f - g;
    fp_binary(tpu_bdc_fp_sub, v, S, 0, X, g + f, X, g, T, dtype);
    if (g > 0) {
        // The last block has one difference for all its positions.
        const dim4 shape = v.shape(g), st = v.stride(1);
        tpu_bdc_cpy(v.at(S, T), v.at(S, (in - 2) * f), &shape, &st, &st, dtype);
    }
    if (f % 2 == 1) {
        const dim4 shape = v.shape(in - 1), st = v.stride(f);
        tpu_bdc_set_C(S, u32_scalar(0), &shape, &st, dtype);
    }
    const float inv = 1.0f / (float)f;
    float w = f % 2 == 1 ? inv : 0.5f * inv;
    const int first = f % 2 == 1 ? 1 : 0;
    for (int p = 0; p < 2 * g; p++) {
        scale_positions(v, S, first + p, f, in - 1, w, dtype);
        w = w + inv;
    }
    fp_binary(tpu_bdc_fp_add, v, X, g, X, g, S, 0, (in - 1) * f, dtype);
}

// The h table T0 (and T1 = T0 + 1 over the blended rows) of every channel
// from local 0 into table (and table + 4 * c * output_h).
void store_h_tables(const integer_call &k, global_addr_t table, bool with_next) {
    store_h_table(k, table);
    if (!with_next) return;
    const int count = k.output_h - k.fh;
    if (count > 0) {
        const dim4 full = {1, k.c, k.output_h, 1};
        dim4 st;
        tpu_aligned_stride(&st, 0, &full, DT_UINT32);
        const dim4 shape = {1, k.c, count, 1};
        const local_addr_t at = (local_addr_t)(k.fh / 2 * 4);
        tpu_bdc_int_add_C(at, at, u32_scalar(1), &shape, &st, &st, DT_UINT32, DT_UINT32,
                          DT_UINT32, 0, RM_HALF_TO_EVEN, false);
    }
    const dim4 shape = {1, k.c, k.output_h, 1};
    tpu_gdma_cpy_L2S(table + 4ull * k.c * k.output_h, 0, &shape, nullptr, nullptr, DT_UINT32);
}

struct nac_tiles {
    local_addr_t x[2], y[2], scratch[2], widx;
};

// The w gather and the w blend of a slice of rows output rows in X into Y;
// returns the tile that holds the result.
local_addr_t nac_columns(const integer_call &k, const nac_tiles &tl, int64_t s, int rows) {
    if (k.fw == 1) return tl.x[s % 2];
    const dim4 shape = {1, k.c, 1, rows * k.output_w};
    tpu_bdc_w_gather(tl.y[s % 2], tl.x[s % 2], tl.widx, &shape, rows * k.input_w, k.dtype,
                     DT_UINT16);
    if (k.input_w != 1)
        nac_blend(tile_view(k.c, rows, k.output_w, k.dtype, false), tl.y[s % 2],
                  tl.scratch[s % 2], k.fw, k.input_w, k.dtype);
    return tl.y[s % 2];
}

void enlarge_bilinear_integer_size_no_pad_nac__n_split_loop(const integer_call &k,
                                                           global_addr_t buffer,
                                                           const nac_tiles &tl) {
    const char *fn = "enlarge_bilinear_integer_size_no_pad_nac__n_split_loop";
    if (k.output_h != k.input_h) check_integer_scratch(fn, k, buffer, 4ull * k.c * k.output_h);
    check_local_tables(fn, __LINE__, __LINE__,
                       "output_w * output_h <= npu_size / tpu_data_type_size(DT_UINT16)", k,
                       k.output_h);
    if (k.output_h != k.input_h) store_h_tables(k, buffer, false);
    if (k.output_w != k.input_w) build_w_table(k, tl.widx, k.output_h);
    pipeline(
        k.n, [&](int64_t s) { gather_rows(k, tl.x[s % 2], buffer, (int)s, 0, k.output_h); },
        [&](int64_t s) {
            if (k.fh != 1 && k.input_h != 1)
                nac_blend(tile_view(k.c, k.output_h, k.input_w, k.dtype, true), tl.x[s % 2],
                          tl.scratch[s % 2], k.fh, k.input_h, k.dtype);
            nac_columns(k, tl, s, k.output_h);
        },
        [&](int64_t s) {
            store_rows(k, k.fw == 1 ? tl.x[s % 2] : tl.y[s % 2], (int)s, 0, k.output_h);
        },
        [&] { check_integer_whole(k); });
}

void enlarge_bilinear_integer_size_no_pad_nac__n_h_split_loop(const integer_call &k,
                                                             global_addr_t buffer, int hslice,
                                                             const nac_tiles &tl) {
    const char *fn = "enlarge_bilinear_integer_size_no_pad_nac__n_h_split_loop";
    if (k.output_h != k.input_h) check_integer_scratch(fn, k, buffer, 8ull * k.c * k.output_h);
    check_local_tables(fn, __LINE__, __LINE__,
                       "output_w * hslice <= npu_size / tpu_data_type_size(DT_UINT16)", k,
                       hslice);
    if (k.output_h != k.input_h) store_h_tables(k, buffer, true);
    if (k.output_w != k.input_w) build_w_table(k, tl.widx, hslice);
    const int hsecs = (int)ceil_div(k.output_h, hslice);
    auto rows_of = [&](int64_t s, int *b, int *t) {
        *b = (int)(s / hsecs);
        *t = (int)(s % hsecs) * hslice;
        return std::min(hslice, k.output_h - *t);
    };
    const int g = k.fh / 2;
    const float inv = 1.0f / (float)k.fh;
    const global_addr_t next = buffer + 4ull * k.c * k.output_h;
    pipeline(
        (int64_t)k.n * hsecs,
        [&](int64_t s) {
            int b, t;
            const int rows = rows_of(s, &b, &t);
            gather_rows(k, tl.x[s % 2], buffer, b, t, rows);
            if (k.fh != 1) gather_rows(k, tl.scratch[s % 2], next, b, t, rows);
        },
        [&](int64_t s) {
            int b, t;
            const int rows = rows_of(s, &b, &t);
            if (k.fh != 1) {
                const axis_view v = tile_view(k.c, rows, k.input_w, k.dtype, true);
                const local_addr_t X = tl.x[s % 2], D = tl.scratch[s % 2];
                fp_binary(tpu_bdc_fp_sub, v, D, 0, D, 0, X, 0, rows, k.dtype);
                for (int i = 0; i < std::min(rows, k.fh); i++) {
                    const int q = (int)((((int64_t)t + i - g) % k.fh + k.fh) % k.fh);
                    float w = (float)q * inv;
                    if (k.fh % 2 == 0) w = w + 0.5f * inv;
                    const int count = rows / k.fh + (i < rows % k.fh ? 1 : 0);
                    scale_positions(v, D, i, k.fh, count, w, k.dtype);
                }
                fp_binary(tpu_bdc_fp_add, v, X, 0, X, 0, D, 0, rows, k.dtype);
            }
            nac_columns(k, tl, s, rows);
        },
        [&](int64_t s) {
            int b, t;
            const int rows = rows_of(s, &b, &t);
            store_rows(k, k.fw == 1 ? tl.x[s % 2] : tl.y[s % 2], b, t, rows);
        },
        [&] { check_integer_whole(k); });
}

void enlarge_bilinear_integer_size_no_pad_nac(global_addr_t input, global_addr_t output,
                                              global_addr_t buffer, int n, int c, int input_h,
                                              int input_w, int output_h, int output_w,
                                              data_type_t dtype) {
    const char *fn = "enlarge_bilinear_integer_size_no_pad_nac";
    const integer_call k =
        make_integer_call(fn, input, output, n, c, input_h, input_w, output_h, output_w, dtype);
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const nac_tiles tl = {{0, (local_addr_t)(2 * B)},
                          {(local_addr_t)(4 * B), (local_addr_t)(6 * B)},
                          {(local_addr_t)(8 * B), (local_addr_t)(10 * B)},
                          (local_addr_t)(12 * B)};
    if (sample_need(k) <= 2 * B) {
        enlarge_bilinear_integer_size_no_pad_nac__n_split_loop(k, buffer, tl);
        return;
    }
    int64_t hslice = rows_per_slice(k, 2 * B);
    if (hslice == 0)
        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__, "false", "tensor can not be split");
    hslice = ceil_div(output_h, ceil_div(output_h, hslice));
    enlarge_bilinear_integer_size_no_pad_nac__n_h_split_loop(k, buffer, (int)hslice, tl);
}

// ---- integer bilinear with aligned corners --------------------------------------------------

// The period of floor(o * (in - 1) / (out - 1)): phase i of n has weight
// ((step * i) mod n) / n.
struct ac_period {
    int step, n;
};

ac_period ac_period_of(int in, int out) {
    const int G = gcd(in - 1, out - 1);
    return {(in - 1) / G, (out - 1) / G};
}

// Positions p0 .. p0 + count - 1 of the view, from axis position first:
// each phase multiplied by its weight.
void ac_phases(const axis_view &v, local_addr_t D, int first, int count, const ac_period &pr,
               data_type_t dtype) {
    for (int r0 = 0; r0 < std::min(pr.n, count); r0++) {
        const int i = (int)(((int64_t)first + r0) % pr.n);
        const float w = (float)(((int64_t)pr.step * i) % pr.n) / (float)pr.n;
        scale_positions(v, D, r0, pr.n, (count - r0 + pr.n - 1) / pr.n, w, dtype);
    }
}

struct ac_tiles {
    local_addr_t x, y, idx, scratch;
};

// Where the tables of the row-sliced form are (0 for the per-sample form,
// which builds them in local memory).
struct ac_tables {
    global_addr_t h, w;
};

// Output rows t .. t + rows - 1 of sample b.
void ac_slice(const integer_call &k, const ac_tiles &tl, const ac_tables &tb, int b, int t,
              int rows) {
    const int64_t sample = (int64_t)b * k.in_stride.n;
    const dim4 xshape = {1, k.c, rows, k.input_w};
    const axis_view hv = tile_view(k.c, rows, k.input_w, k.dtype, true);
    if (k.fh == 1) {
        tpu_gdma_cpy_S2L(tl.x, elem_addr(k.input, sample + (int64_t)t * k.input_w, k.d), &xshape,
                         nullptr, &k.in_stride, k.dtype);
    } else if (k.input_h == 1) {
        const dim4 one_row = {k.in_stride.n, k.in_stride.c, 0, 1};
        tpu_gdma_cpy_S2L(tl.x, elem_addr(k.input, sample, k.d), &xshape, nullptr, &one_row,
                         k.dtype);
    } else {
        if (tb.h == 0) {
            gen_AC_h_gather_index(tl.idx, k.input_h, k.output_h);
        } else {
            const dim4 shape = {1, 1, rows, 1};
            tpu_gdma_cpy_S2L(tl.idx, tb.h + (uint64_t)t * 4, &shape, nullptr, nullptr, DT_UINT32);
        }
        distribute_rows(tl.idx, k.c, rows);
        const global_addr_t src = elem_addr(k.input, sample, k.d);
        tpu_gdma_h_gather_S2L(tl.x, src, tl.idx, true, u32_scalar(0), &xshape, k.input_h, nullptr,
                              &k.in_stride, nullptr, k.dtype);
        // Second rows: the index plus one, except on the last output row.
        const int next = t + rows == k.output_h ? rows - 1 : rows;
        if (next > 0) {
            const dim4 full = {1, k.c, rows, 1};
            dim4 st;
            tpu_aligned_stride(&st, 0, &full, DT_UINT32);
            const dim4 shape = {1, k.c, next, 1};
            tpu_bdc_int_add_C(tl.idx, tl.idx, u32_scalar(1), &shape, &st, &st, DT_INT32,
                              DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
        }
        tpu_gdma_h_gather_S2L(tl.scratch, src, tl.idx, true, u32_scalar(0), &xshape, k.input_h,
                              nullptr, &k.in_stride, nullptr, k.dtype);
        fp_binary(tpu_bdc_fp_sub, hv, tl.scratch, 0, tl.scratch, 0, tl.x, 0, rows, k.dtype);
        ac_phases(hv, tl.scratch, t, rows, ac_period_of(k.input_h, k.output_h), k.dtype);
        fp_binary(tpu_bdc_fp_add, hv, tl.x, 0, tl.x, 0, tl.scratch, 0, rows, k.dtype);
    }

    local_addr_t result = tl.x;
    if (k.fw != 1 && k.input_w == 1) {
        const dim4 shape = {1, k.c, rows, k.output_w};
        const dim4 one_col = {hv.cstride, hv.cstride, 1, 0};
        tpu_bdc_cpy(tl.y, tl.x, &shape, nullptr, &one_col, k.dtype);
        result = tl.y;
    } else if (k.fw != 1) {
        const int64_t K = (int64_t)rows * k.output_w;
        if (tb.w == 0) {
            gen_AC_w_gather_index(tl.idx, k.input_w, k.output_w, rows);
            redistribute(tl.idx, K);
        } else {
            const dim4 shape = {1, (int)K, 1, 1};
            const dim4 compact = {(int)K, 1, 1, 1};
            tpu_gdma_cpy_S2L(tl.idx, tb.w, &shape, &compact, nullptr, DT_UINT16);
        }
        const dim4 gshape = {1, k.c, 1, (int)K};
        const int param_w = rows * k.input_w;
        tpu_bdc_w_gather(tl.y, tl.x, tl.idx, &gshape, param_w, k.dtype, DT_UINT16);
        const axis_view wv = tile_view(k.c, rows, k.output_w, k.dtype, false);
        if (K > 1) {
            const dim4 shape = {1, (int)K - 1, 1, 1};
            const dim4 compact = {(int)K - 1, 1, 1, 1};
            tpu_bdc_int_add_C(tl.idx, tl.idx, u32_scalar(1), &shape, &compact, &compact,
                              DT_UINT16, DT_UINT16, DT_UINT16, 0, RM_HALF_TO_EVEN, false);
            tpu_bdc_w_gather(tl.scratch, tl.x, tl.idx, &gshape, param_w, k.dtype, DT_UINT16);
            // The last column has no right neighbour: it blends with itself.
            const dim4 col = {1, k.c, rows, 1};
            const dim4 dst_stride = wv.stride(1), src_stride = hv.stride(1);
            const local_addr_t last = tl.x + (local_addr_t)((k.input_w - 1) * k.d);
            tpu_bdc_cpy(wv.at(tl.scratch, k.output_w - 1), last, &col, &dst_stride, &src_stride,
                        k.dtype);
            fp_binary(tpu_bdc_fp_sub, wv, tl.scratch, 0, tl.scratch, 0, tl.y, 0, k.output_w,
                      k.dtype);
            ac_phases(wv, tl.scratch, 0, k.output_w, ac_period_of(k.input_w, k.output_w),
                      k.dtype);
            fp_binary(tpu_bdc_fp_add, wv, tl.y, 0, tl.y, 0, tl.scratch, 0, k.output_w, k.dtype);
        }
        result = tl.y;
    }
    store_rows(k, result, b, t, rows);
}

void enlarge_bilinear_integer_size_no_pad_ac__n_h_split(const integer_call &k,
                                                        const ac_tables &tb, int b, int t,
                                                        int rows) {
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const ac_tiles tl = {(local_addr_t)(4 * B), (local_addr_t)(6 * B), (local_addr_t)(8 * B),
                         (local_addr_t)(10 * B)};
    ac_slice(k, tl, tb, b, t, rows);
}

void enlarge_bilinear_integer_size_no_pad_ac(global_addr_t input, global_addr_t output, int n,
                                             int c, int input_h, int input_w, int output_h,
                                             int output_w, data_type_t dtype) {
    const char *fn = "enlarge_bilinear_integer_size_no_pad_ac";
    const integer_call k =
        make_integer_call(fn, input, output, n, c, input_h, input_w, output_h, output_w, dtype);
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    if (sample_need(k) <= 2 * B) {
        const ac_tiles tl = {0, (local_addr_t)(4 * B), (local_addr_t)(8 * B),
                             (local_addr_t)(12 * B)};
        for (int b = 0; b < n; b++) {
            ac_slice(k, tl, {0, 0}, b, 0, output_h);
            if (b == 0) check_integer_whole(k);
        }
        return;
    }
    int64_t hslice = rows_per_slice(k, 2 * B);
    if (hslice == 0)
        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__, "false",
                         "tensor can not be split, please try to split c-dim or implement a cpu "
                         "layer");
    hslice = ceil_div(output_h, ceil_div(output_h, hslice));
    const int npu_size = tpu_local_mem_size_per_npu();
    if (output_h > npu_size / 4)
        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__,
                         "output_h <= npu_size / tpu_data_type_size(DT_UINT32)",
                         "there is no enough local mem to store h-gather index");
    if ((int64_t)output_w * hslice > npu_size / 2)
        qk::fatal_assert(QK_SRC_PATH, fn, __LINE__,
                         "output_w * hslice <= npu_size / tpu_data_type_size(DT_UINT16)",
                         "there is no enough local mem to store h-gather index");
    const global_addr_t l2 = tpu_l2_sram_get_start_addr();
    check_integer_scratch(fn, k, l2, 4ull * output_h + 2ull * (uint64_t)hslice * output_w);
    const ac_tables tb = {l2, l2 + 4ull * output_h};
    const local_addr_t work = (local_addr_t)(8 * B);
    if (k.fh != 1 && input_h != 1) {
        gen_AC_h_gather_index(work, input_h, output_h);
        const dim4 shape = {1, 1, 1, output_h};
        tpu_gdma_cpy_L2S(tb.h, work, &shape, nullptr, nullptr, DT_UINT32);
    }
    if (k.fw != 1 && input_w != 1) {
        gen_AC_w_gather_index(work, input_w, output_w, (int)hslice);
        const dim4 shape = {1, 1, 1, (int)hslice * output_w};
        tpu_gdma_cpy_L2S(tb.w, work, &shape, nullptr, nullptr, DT_UINT16);
    }
    for (int b = 0; b < n; b++)
        for (int t = 0; t < output_h; t += (int)hslice) {
            enlarge_bilinear_integer_size_no_pad_ac__n_h_split(
                k, tb, b, t, std::min((int)hslice, output_h - t));
            if (b == 0 && t == 0) check_integer_whole(k);
        }
}

[[noreturn]] void not_implemented(int line) {
    qk::fatal_assert(QK_SRC_PATH, kV2, line, "false", "not implement yet");
}


}  // namespace

void nodechip_interp_parallel_v2(global_addr_t input, global_addr_t output, global_addr_t buffer,
                                 int input_n, int input_c, int input_h, int input_w, int output_h,
                                 int output_w, int pad_bag, int pad_end, bool align_corners,
                                 bool half_pixel_centers, int resize_mode, data_type_t dtype) {
    QK_REQ_ASSERT_AT(input_h <= kMaxSize && input_w <= kMaxSize, kV2, __LINE__,
                     "input_h <= (32767) && input_w <= (32767)");
    QK_REQ_ASSERT_AT(output_h <= kMaxSize && output_w <= kMaxSize, kV2, __LINE__,
                     "output_h <= (32767) && output_w <= (32767)");
    QK_REQ_ASSERT_AT(pad_bag == 0 && pad_end == 0, kV2, __LINE__, "pad_bag == 0 && pad_end == 0");
    // Every path divides by the sizes or issues them as extents.
    QK_ASSERT_AT(input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0, kV2, __LINE__,
                 "input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0",
                 "input_h %d, input_w %d, output_h %d, output_w %d", input_h, input_w, output_h,
                 output_w);

    if (input_h == output_h && input_w == output_w) {
        if (input_n == 0 || input_c == 0) return;
        const dim4 shape = {input_n, input_c, input_h, input_w};
        tpu_gdma_cpy_S2S(output, input, &shape, nullptr, nullptr, dtype);
        return;
    }
    if (resize_mode == 4)
        QK_REQ_ASSERT_AT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16, kV2, __LINE__,
                         "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16");

    const bool integral = output_h % input_h == 0 && output_w % input_w == 0;
    // The integer paths divide by the channel slots and issue n and c as
    // extents: nothing to do without a plane.
    const bool planes = (int64_t)input_n * input_c > 0;
    auto plain_nearest = [&] {
        if (planes)
            enlarge_nearest_integer_size_no_pad_nac(input, output, input_n, input_c, input_h,
                                                    input_w, output_h, output_w, dtype);
    };
    bool nearest = false;
    switch (resize_mode) {
    case 0:
    case 1: break;
    case 2: nearest = true; break;
    case 3:
        if (!integral || align_corners) not_implemented(__LINE__);
        plain_nearest();
        return;
    case 4:
        if (integral && !align_corners) {
            if (planes)
                enlarge_bilinear_integer_size_no_pad_nac(input, output, buffer, input_n, input_c,
                                                         input_h, input_w, output_h, output_w,
                                                         dtype);
            return;
        }
        if (integral) {
            if (planes)
                enlarge_bilinear_integer_size_no_pad_ac(input, output, input_n, input_c, input_h,
                                                        input_w, output_h, output_w, dtype);
            return;
        }
        break;
    case 5:
        if (integral) {
            plain_nearest();
            return;
        }
        nearest = true;
        break;
    case 7:
        if (integral && half_pixel_centers) {
            if (planes)
                enlarge_nearest_integer_size_no_pad_type2(input, output, buffer, input_n, input_c,
                                                          input_h, input_w, output_h, output_w,
                                                          dtype);
            return;
        }
        if (integral && !align_corners) {
            plain_nearest();
            return;
        }
        nearest = true;
        break;
    default: not_implemented(__LINE__);
    }
    if (!nearest) {
        handle_bilinear_general_case(input, output, buffer, input_n, input_c, input_h, input_w,
                                     output_h, output_w, pad_bag, pad_end, align_corners,
                                     half_pixel_centers, resize_mode, dtype);
        return;
    }
    const resize_call r = make_call("handle_nearest_general_case", input, output, buffer, input_n,
                                    input_c, input_h, input_w, output_h, output_w, dtype);
    handle_nearest_general_case(r, resize_mode, align_corners, half_pixel_centers, input_n,
                                input_c);
}

void nodechip_interp_parallel(global_addr_t input, global_addr_t output, global_addr_t buffer,
                              uint64_t *size_out, int input_n, int input_c, int input_h,
                              int input_w, int output_h, int output_w, int pad_bag, int pad_end,
                              bool align_corners, bool half_pixel_centers, int resize_mode,
                              data_type_t dtype) {
    if (size_out) {
        *size_out = (uint64_t)tpu_l2_sram_size();
        return;
    }
    nodechip_interp_parallel_v2(input, output, buffer, input_n, input_c, input_h, input_w,
                                output_h, output_w, pad_bag, pad_end, align_corners,
                                half_pixel_centers, resize_mode, dtype);
}

void gen_NAC_h_gather_index(local_addr_t dst, int in, int out, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_UINT32 || dtype == DT_UINT16, "gen_NAC_h_gather_index", __LINE__,
                     "dtype == DT_UINT32 || dtype == DT_UINT16");
    if (in <= 1) {
        set_entries(dst, 0, out, 0, dtype);
        return;
    }
    const int f = out / in, g = f / 2;
    const int d = tpu_data_type_size(dtype);
    // 0 .. in - 2 on a 64-byte boundary inside the last block (or just past
    // the table), spread f times each from entry g.
    const local_addr_t seq =
        (local_addr_t)align_up((int64_t)dst + ((int64_t)f * (in - 2) + g) * d, 64);
    tpu_bdc_generate_arithmetic_sequence(seq, in - 1, dtype);
    const dim4 shape = {1, 1, in - 1, f};
    const dim4 dst_stride = {out, out, f, 1};
    const dim4 src_stride = {1, 1, 1, 0};
    tpu_bdc_cpy(dst + (local_addr_t)(g * d), seq, &shape, &dst_stride, &src_stride, dtype);
    set_entries(dst, 0, g, 0, dtype);
    set_entries(dst, out - f + g, f - g, (uint32_t)(in - 1), dtype);
}

void gen_NAC_w_gather_index(local_addr_t dst, int in_w, int out_w, int out_h) {
    QK_REQ_ASSERT_AT((int64_t)out_w * out_h <= 65535, "gen_NAC_w_gather_index", __LINE__,
                     "output_w * output_h <= 65535");
    gen_NAC_h_gather_index(dst, in_w, out_w, DT_UINT16);
    repeat_rows(dst, in_w, out_w, out_h);
}

void gen_AC_h_gather_index(local_addr_t dst, int in, int out) {
    ac_index("gen_AC_h_gather_index", dst, in, out, DT_UINT32);
}

void gen_AC_w_gather_index(local_addr_t dst, int in_w, int out_w, int out_h) {
    QK_REQ_ASSERT_AT((int64_t)out_w * out_h <= 65535, "gen_AC_w_gather_index", __LINE__,
                     "output_w * output_h <= 65535");
    ac_index("gen_AC_w_gather_index", dst, in_w, out_w, DT_UINT16);
    repeat_rows(dst, in_w, out_w, out_h);
}

int32_t qk_api_interp(const void *payload, uint32_t size) {
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_interp_parallel_t))
        qk::fatal_request("firmware_core/include/nodechip_interp_parallel",
                          QK_API_INTERP_SIZE_LINE, "qk_api_interp",
                          "size == sizeof(qk_api_interp_parallel_t)");
    qk_api_interp_parallel_t a;
    qk::api_read_record(&a, sizeof(a), payload, size);
    if (a.input_n == 0) return 0;
    tpu_initialize();
    nodechip_interp_parallel_v2(a.input_global_addr, a.output_global_addr,
                                tpu_l2_sram_get_start_addr(), a.input_n, a.input_c, a.input_h,
                                a.input_w, a.output_h, a.output_w, a.pad_bag, a.pad_end,
                                a.align_corners != 0, a.half_pixel_centers != 0, a.platform_sp,
                                tpu_type_convert((qk_data_type_t)a.dtype));
    tpu_poll();
    return 0;
}
