#ifndef ATOMIC_POOLING_DEPTHWISE_CORE_H
#define ATOMIC_POOLING_DEPTHWISE_CORE_H

// The window reducers of the pooling/depthwise family (bd_func 1) and the
// command records of its pooling and depthwise models.
//
// Every core takes one unfolded channel image: oh x ow windows of kh x kw
// values stored one window after the other (window j at element j x kh x kw,
// the layout img2col produces for one channel), and writes one result per
// window in raster order, oh x ow contiguous elements of the result
// precision. The pooling, depthwise, ROI depthwise and ROI pooling models
// call them. The float cores compute in the calling thread's floating-point
// mode, which for the models is flush-to-zero with denormals-are-zero; tests
// that call them directly set that mode first.

#include <stdint.h>

#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "model_host_arrays.h"
#include "qk_export.h"

// ---------------------------------------------------------------------------
// Command records.

// The pooling command (eu_type 1 average, 4 max) as atomic_pooling reads it.
typedef struct POOL_PARAM {
    uint32_t input_addr;   // lane << 18 | offset
    uint32_t output_addr;
    uint32_t input_n;
    uint32_t input_c;
    uint32_t input_h;
    uint32_t input_w;
    uint32_t output_h;
    uint32_t output_w;
    uint32_t kh;
    uint32_t kw;
    uint32_t ins_w;
    uint32_t ins_h;
    uint32_t dilation_w;   // full dilation: the field plus one
    uint32_t dilation_h;
    uint32_t pad_h_t;
    uint32_t pad_h_b;
    uint32_t pad_w_l;
    uint32_t pad_w_r;
    uint32_t stride_w;
    uint32_t stride_h;
    uint32_t pad_mode;          // PAD_MODE
    uint8_t pad_ins_is_const;
    uint32_t pad_ins_addr;      // pad/insert pairs, or the constant pad value
    uint32_t ins_const_val;
    uint8_t input_sign;
    uint32_t input_prec;        // PREC of input and pad values
    uint32_t output_prec;       // PREC of the result
    DataUnion kernel_const_val; // the average's scale
    uint32_t rshift_num;        // right shift of the INT8 average
    uint8_t average;            // eu_type 1
    uint32_t eu_type;
    uint64_t lane_mask;         // lanes that receive the result
    uint32_t cmd_id;            // the BD id of the command
} POOL_PARAM;

// The depthwise command (eu_type 0, or 2 with relu) as atomic_depthwise
// reads it.
typedef struct DEPTHWISE_PARAM {
    uint32_t input_addr;
    uint32_t weight_addr;       // or the constant kernel value
    uint32_t bias_addr;         // or the constant bias
    uint32_t pad_ins_addr;      // pad/insert pairs, or the constant pad value
    uint32_t output_addr;
    uint32_t input_n;
    uint32_t input_c;
    uint32_t input_h;
    uint32_t input_w;
    uint32_t output_h;
    uint32_t output_w;
    uint32_t kh;
    uint32_t kw;
    uint32_t stride_h;
    uint32_t stride_w;
    uint32_t ins_h;
    uint32_t ins_w;
    uint32_t dh;                // full dilation: the field plus one
    uint32_t dw;
    uint32_t pad_h_t;
    uint32_t pad_h_b;
    uint32_t pad_w_l;
    uint32_t pad_w_r;
    uint8_t kernel_is_const;
    uint8_t bias_is_const;
    uint8_t pad_ins_is_const;
    uint32_t ins_const_val;
    uint8_t kernel_rotate;
    uint32_t rshift_num;
    uint8_t input_sign;
    uint8_t weight_sign;
    uint8_t bias_sign;
    uint32_t input_prec;
    uint32_t output_prec;
    uint32_t pad_mode;          // PAD_MODE
    uint32_t round_mode;        // ROUND_MODE of the right shift
    uint8_t relu;               // eu_type 2
    uint8_t bias_en;            // always set
    uint32_t eu_type;
    uint64_t lane_mask;
    uint32_t cmd_id;
} DEPTHWISE_PARAM;

QK_EXTERN_C_BEGIN

// Fill the record from the long command (lane mask and id of the calling
// thread's node); an eu_type of another model is fatal.
QK_EXPORT void read_pool_reg(const uint32_t *cmd, POOL_PARAM *param);
QK_EXPORT void read_depthwise_reg(const uint32_t *cmd, DEPTHWISE_PARAM *param);

// Compute, store the result under the lane mask, return 0. Before any buffer
// each refuses the window (check_pd_window), a result precision its core
// cannot store and, with float input, an output_prec other than input_prec.
QK_EXPORT int atomic_pooling_binary8(int node_idx, POOL_PARAM param);
QK_EXPORT int atomic_pooling_binary16(int node_idx, POOL_PARAM param);
QK_EXPORT int atomic_pooling_binary32(int node_idx, POOL_PARAM param);
QK_EXPORT int atomic_depthwise_binary8(int node_idx, DEPTHWISE_PARAM param);
QK_EXPORT int atomic_depthwise_binary16(int node_idx, DEPTHWISE_PARAM param);
QK_EXPORT int atomic_depthwise_binary32(int node_idx, DEPTHWISE_PARAM param);

QK_EXTERN_C_END

namespace qk::model {

struct lane_command;
struct lane_block;

// The lane commands of the long pooling command cmd, when it is an FP32
// average of windows of one tap each (no padding, stride 1, rows of one
// element, the pad value a constant, no dump): each result from the element
// at its own place, computed by the pooling's own column reduction, so that
// the engine holds it beside the arithmetic commands walked by block (see
// element_lane_commands; like a conversion with FP32, only behind other held
// commands). Returns how many it filled at c and walks (at most room); none
// otherwise.
uint32_t pooling_lane_commands(const uint32_t *cmd, lane_command *c, lane_block *walks,
                               uint32_t room);

// ---------------------------------------------------------------------------
// Pooling cores.

// 8-bit windows (each byte read signed when input_signed, else unsigned).
// Average: the 32-bit sum of input x factor (the scale's low byte, signed
// when factor_signed), then RightShiftRound by rshift (when positive) with
// round_mode. Max: the largest input, never shifted. The result is signed
// when the input or the factor is. Stores INT8 / INT16 (saturated; with
// keep_int16 the low 16 bits) / INT32; any other result_prec is fatal
// ("pooling_core_quant", "0").
void pooling_core_quant(const int8_t *windows, void *result, DataUnion scale, int result_prec,
                        int oh, int ow, int kh, int kw, int rshift, int input_signed,
                        int factor_signed, int round_mode, int average, int keep_int16);

// FP32, FP16 or BFP16 windows (raw elements of input_prec); the result in the
// same format. Average: odd-position sum + even-position sum of input x
// scale, both from -0, every product and sum rounded to the element format.
// Max: from the most negative finite value; an input not below the running
// value (a NaN included) replaces it. Any other input_prec is fatal
// ("pooling_core_float", "0").
void pooling_core_float(const void *windows, void *result, DataUnion scale, int oh, int ow,
                        int kh, int kw, int input_prec, int average);

// ---------------------------------------------------------------------------
// Depthwise cores.

// 8-bit windows (signed by input_sign), one channel's kh x kw kernel as
// 32-bit integers, the channel's bias (added when bias_en). Wrapping 32-bit
// sum, relu, RightShiftRound by rshift with round_mode, then INT8 / INT16
// (saturated; keep_int16 stores the low 16 bits) / INT32. Any other
// result_prec is fatal (line 376).
void depthwise_core_quant(const int8_t *windows, const int32_t *kernel, void *result, int bias_en,
                          int32_t bias, int oh, int ow, int kh, int kw, int rshift,
                          int round_mode, int result_prec, int input_sign, int weight_sign,
                          int bias_sign, int relu, int keep_int16);

// FP32, FP16 or BFP16 windows, kernel (kh x kw) and bias (one element at
// bias, read when bias_en), all in prec; result in prec. Two partial sums, A
// from the bias (or 0) and B from 0; the products go alternately to B and A,
// the first to B with a bias and to A without; the result is B + A. Any other
// prec is fatal (line 413).
void depthwise_core_float(const void *windows, const void *kernel, void *result, int bias_en,
                          const void *bias, int oh, int ow, int kh, int kw, int prec);

// ---------------------------------------------------------------------------
// The window of a pooling or depthwise command and the refusals both models
// run before they touch a buffer.

struct pd_window {
    uint32_t input_n, input_c, input_h, input_w;
    uint32_t output_h, output_w, kh, kw;
    uint32_t ins_h, ins_w;
    uint32_t dilation_h, dilation_w;  // full dilations
    uint32_t pad_h_t, pad_h_b, pad_w_l, pad_w_r;
    uint32_t stride_h, stride_w;
    uint32_t pad_mode;
};

// Refuses (unconditional form, the model's path and function) a zero stride,
// output sizes other than the window formula, reflect or circular taps
// outside the inserted image, and an input or result that would need more
// than one lane (0x40000 bytes) at in_es / out_es bytes per element. Sizes
// are formed in 64 bits.
void check_pd_window(const char *path, const char *fn, const pd_window &w, int in_es, int out_es);

// ---------------------------------------------------------------------------
// Plane forms for the models. Instead of one unfolded row per window, the
// models build the padded, inserted channel image once (img2col with a 1 x 1
// window and the command's pads, insertions and pad mode, which yields that
// image), a block of rows at a time, and the reducers read every window
// straight from it: tap (ky, kx) of output (y, x) of the block lies at
// data[y x row_step + ky x tap_row + kx x tap_col + x x stride_w]. Same
// arguments and results as the cores above; every window keeps its order.

struct pd_plane {
    const void *data;
    int64_t rows;      // output rows of the block
    int64_t ow;        // outputs per row
    int64_t row_step;  // elements between output rows: stride_h x width
    int64_t stride_w;
    int64_t kh, kw;
    int64_t tap_row;   // dilation_h x width
    int64_t tap_col;   // dilation_w
};

void pooling_plane_quant(const pd_plane &plane, void *result, DataUnion scale, int result_prec,
                         int rshift, int input_signed, int factor_signed, int round_mode,
                         int average, int keep_int16);
// vector_ok: FP32 planes whose taps step by one element along the row, with
// a multiple of four outputs per row, take the processor's AVX form where it
// has it, in the plain loops' order.
void pooling_plane_float(const pd_plane &plane, void *result, DataUnion scale, int input_prec,
                         int average, bool vector_ok = true);
void depthwise_plane_quant(const pd_plane &plane, const int32_t *kernel, void *result,
                           int bias_en, int32_t bias, int rshift, int round_mode,
                           int result_prec, int input_sign, int weight_sign, int bias_sign,
                           int relu, int keep_int16);
void depthwise_plane_float(const pd_plane &plane, const void *kernel, void *result, int bias_en,
                           const void *bias, int prec);

// True when the window has no pads and no insertions: its padded image is
// the channel image itself.
inline bool pd_window_unpadded(const pd_window &w) {
    return w.pad_h_t == 0 && w.pad_h_b == 0 && w.pad_w_l == 0 && w.pad_w_r == 0 && w.ins_h == 0 &&
           w.ins_w == 0;
}

// The plane of every output row of an unpadded window over one channel image
// (input_h x input_w elements at image).
inline pd_plane pd_plane_unpadded(const pd_window &w, const void *image) {
    const int64_t iw = w.input_w;
    return pd_plane{image,
                    (int64_t)w.output_h,
                    (int64_t)w.output_w,
                    (int64_t)w.stride_h * iw,
                    (int64_t)w.stride_w,
                    (int64_t)w.kh,
                    (int64_t)w.kw,
                    (int64_t)w.dilation_h * iw,
                    (int64_t)w.dilation_w};
}

// Whole-row reductions: count outputs, output o reducing the taps contiguous
// values at windows[o] (window order = memory order). The pooling model takes
// this form for an unpadded window with one output per row whose windows are
// contiguous runs, over all rows of all images at once, reading the images in
// place where it can. Same results as the cores above, output by output; with
// vector_ok the FP32 reducers run eight outputs per AVX operation where the
// machine has it (the plain path, vector_ok false, gives the same bits).
struct pd_column {
    const void *const *windows;
    int64_t count;
    int64_t taps;
};

// Where the windows of an image lie: output y of the image at y x row_step
// elements from the image's first element, taps each.
struct pd_column_shape {
    int64_t per_image;  // outputs of one image (output_h)
    int64_t row_step;
    int64_t taps;
};

// The column form of a window, when it has one (unpadded, one output per
// row, every window a contiguous run): true and shape filled.
bool pd_column_of(const pd_window &w, pd_column_shape *shape);

// FP32, FP16 or BFP16 windows; any other input_prec is fatal
// ("pooling_core_float", "0").
void pooling_column_float(const pd_column &col, void *result, DataUnion scale, int input_prec,
                          int average, bool vector_ok = true);

// pooling_column_float of count windows lying a fixed step apart: window o
// at in + o x in_step elements, its result to out + o x out_step elements;
// the same bits, output by output. No result may land on a window.
void pooling_column_float_strided(const void *in, int64_t in_step, void *out, int64_t out_step,
                                  int64_t count, int64_t taps, DataUnion scale, int input_prec,
                                  int average, bool vector_ok = true);

// The padded image of a command, cut in blocks of output rows.
struct pd_plane_geometry {
    int64_t width;       // padded columns the windows reach
    int64_t block_rows;  // output rows per block
    int64_t buf_rows;    // padded rows of a full block
};

// Block sizes for a window that check_pd_window accepted with at least one
// output: blocks of about 64K elements, at least one output row.
pd_plane_geometry pd_plane_geometry_of(const pd_window &w);

// Builds each block of one channel image's padded rows in buf (g.buf_rows x
// g.width elements) and calls fn(plane, first output row of the block).
// pad_ins: the channel's pad value, then its insert value.
template <typename T, typename Fn>
void for_each_plane_block(const pd_window &w, const pd_plane_geometry &g, const T *image,
                          const T *pad_ins, T *buf, Fn fn) {
    const int64_t full_w = window_output_size(w.input_w, w.ins_w, w.pad_w_l, w.pad_w_r, 1, 1, 1);
    for (int64_t y0 = 0; y0 < (int64_t)w.output_h; y0 += g.block_rows) {
        const int64_t rows = (int64_t)w.output_h - y0 < g.block_rows ? (int64_t)w.output_h - y0
                                                                     : g.block_rows;
        const int64_t r0 = y0 * w.stride_h;
        const int64_t nr = (rows - 1) * w.stride_h + ((int64_t)w.kh - 1) * w.dilation_h + 1;
        for (int64_t r = 0; r < nr; r++)
            img2col_block<T>(image, 1, (int)w.input_h, (int)w.input_w, (int)w.pad_h_t,
                             (int)w.pad_h_b, (int)w.pad_w_l, (int)w.pad_w_r, (int)w.ins_h,
                             (int)w.ins_w, pad_ins, 1, 1, 1, 1, 1, 1, (int)w.pad_mode,
                             (r0 + r) * full_w, (r0 + r) * full_w + g.width, buf + r * g.width, 1,
                             1);
        const pd_plane plane{buf,
                             rows,
                             (int64_t)w.output_w,
                             (int64_t)w.stride_h * g.width,
                             (int64_t)w.stride_w,
                             (int64_t)w.kh,
                             (int64_t)w.kw,
                             (int64_t)w.dilation_h * g.width,
                             (int64_t)w.dilation_w};
        fn(plane, y0);
    }
}

// ---------------------------------------------------------------------------
// Operands the pooling, depthwise and ROI models read and write alike.

// Gathers the (n, c, h, w) view at addr, in stride mode and prec, into buf.
void pd_gather(const local_mem *mem, void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
               uint32_t addr, int mode, int prec);

// Scatters the aligned (n, c, h, w) result in prec to addr under the lane
// mask.
void pd_scatter(local_mem *mem, const void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                uint32_t addr, int prec, uint64_t lane_mask);

// The pad/insert pair of every channel in prec, in an array of slot: the
// compact (1, channels, 1, 2) tensor at pad_ins_addr, or with is_const the
// low bytes of the constant pad word (the same bits) and of ins_word.
void *pd_pad_ins_table(const local_mem *mem, command_arrays &arrays, int slot, uint32_t channels,
                       bool is_const, uint32_t pad_ins_addr, uint32_t ins_word, int prec);

// Elements of the input and of the result of a windowed command.
inline uint64_t pd_input_count(const pd_window &w) {
    return (uint64_t)w.input_n * w.input_c * w.input_h * w.input_w;
}
inline uint64_t pd_result_count(const pd_window &w) {
    return (uint64_t)w.input_n * w.input_c * w.output_h * w.output_w;
}

// For every image i = b x input_c + j (b outer): builds its padded rows a
// block at a time in an array of slot and calls reduce(plane, j, first result
// element of the block). pad_ins holds the pairs of pd_pad_ins_table.
// A window without pads and insertions reads the image in place, as one
// block.
template <typename T, typename Reduce>
void pd_for_each_image(const pd_window &w, command_arrays &arrays, int slot, const T *input,
                       const T *pad_ins, Reduce reduce) {
    const int64_t P = (int64_t)w.output_h * w.output_w, plane = (int64_t)w.input_h * w.input_w;
    if (pd_window_unpadded(w)) {
        for (uint64_t i = 0; i < (uint64_t)w.input_n * w.input_c; i++)
            reduce(pd_plane_unpadded(w, input + i * plane), (uint32_t)(i % w.input_c),
                   (int64_t)i * P);
        return;
    }
    const pd_plane_geometry g = pd_plane_geometry_of(w);
    T *buf = (T *)arrays.get(slot, (uint64_t)(g.buf_rows * g.width), (int)sizeof(T));
    for (uint64_t i = 0; i < (uint64_t)w.input_n * w.input_c; i++) {
        const uint32_t j = (uint32_t)(i % w.input_c);
        for_each_plane_block<T>(w, g, input + i * plane, pad_ins + 2 * j, buf,
                                [&](const pd_plane &pl, int64_t y0) {
                                    reduce(pl, j, (int64_t)i * P + y0 * (int64_t)w.output_w);
                                });
    }
}

}  // namespace qk::model

#endif
