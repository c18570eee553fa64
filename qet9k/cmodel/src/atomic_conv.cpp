// The convolution instruction of the tensor engine (bd_func 0): command
// record, refusals, host arrays, kernel layouts, blocked unfolding and the
// convolution cores, result write-back under the lane mask and the
// instruction dump files.
//
// The model unfolds each batch item one block of kConvBlock output positions
// at a time (img2col_block) and hands the block to the cores, so its working
// memory stays small whatever the window; every output keeps the
// accumulation order of the cores.
#include "atomic_conv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <type_traits>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "cmodel_utils.h"
#include "conv_fields.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "qk_kit.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_conv";

namespace {

using namespace qk::model;

// The dump switch of each node, set when the node starts.
std::atomic<bool> g_io_dump[MAX_NODECHIP_NUM];

constexpr uint64_t kLaneBytes = 1u << 18;

// ---------------------------------------------------------------------------
// Host array slots of a command (command_arrays).

enum {
    SLOT_INPUT,
    SLOT_KERNEL_RAW,
    SLOT_KERNEL,
    SLOT_BIAS,
    SLOT_PAD_INS,
    SLOT_RESULT,
    SLOT_BLOCK,
    SLOT_ROWS,
    SLOT_COUNT
};
static_assert(SLOT_COUNT <= kHostArraySlots);

// ---------------------------------------------------------------------------
// Geometry and refusals.

using qk::ceil_div_u64;

int64_t inserted_size(uint32_t in, uint32_t ins) { return ((int64_t)in - 1) * ((int64_t)ins + 1) + 1; }

// Every tap of one axis (coordinates first .. last of an inserted image of n
// positions) maps back inside the image under the pad mode.
bool taps_inside(uint32_t pad_mode, int64_t n, int64_t first, int64_t last) {
    if (pad_mode == PAD_REFLECT) return first >= -(n - 1) && last <= 2 * (n - 1);
    if (pad_mode == PAD_CIRCULAR) return first >= -n && last <= 2 * n - 1;
    return true;
}

// Bytes per lane of the kernel tensor of the command's input width.
uint64_t kernel_lane_bytes(const CONV_PARAM &p, int in_es) {
    const uint64_t taps = (uint64_t)p.kh * p.kw, per_lane = ceil_div_u64(p.output_c, NPU_NUM);
    if (in_es == 1) return per_lane * ceil_div_u64(p.input_c, 64) * taps * 64;
    if (in_es == 2) return per_lane * ceil_div_u64(p.input_c, 32) * taps * 32 * 2;
    return per_lane * p.input_c * taps * 4;
}

#define CONV_REFUSE(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

// The window and size refusals every entry runs before it touches a buffer.
void check_command(const CONV_PARAM &p, const char *fn, int in_es, int out_es) {
    CONV_REFUSE(fn, p.stride_h > 0 && p.stride_w > 0, "param.stride_h > 0 && param.stride_w > 0");
    CONV_REFUSE(fn, p.input_h > 0 && p.input_w > 0 && p.kh > 0 && p.kw > 0,
                "param.input_h > 0 && param.input_w > 0 && param.kh > 0 && param.kw > 0");
    const int64_t oh = window_output_size(p.input_h, p.ins_h, p.pad_h_t, p.pad_h_b, p.kh,
                                          p.dilation_h, p.stride_h);
    const int64_t ow = window_output_size(p.input_w, p.ins_w, p.pad_w_l, p.pad_w_r, p.kw,
                                          p.dilation_w, p.stride_w);
    CONV_REFUSE(fn, p.output_h == oh && p.output_w == ow,
                "param.output_h == output_h && param.output_w == output_w");
    // The first and the last window of each axis bound every tap.
    const int64_t r_first = -(int64_t)p.pad_h_t, s_first = -(int64_t)p.pad_w_l;
    const int64_t r_last = (oh - 1) * p.stride_h + r_first + ((int64_t)p.kh - 1) * p.dilation_h;
    const int64_t s_last = (ow - 1) * p.stride_w + s_first + ((int64_t)p.kw - 1) * p.dilation_w;
    CONV_REFUSE(fn, oh <= 0 || taps_inside(p.pad_mode, inserted_size(p.input_h, p.ins_h), r_first, r_last),
                "taps_inside(param.pad_mode, ih_ins, r_first, r_last)");
    CONV_REFUSE(fn, ow <= 0 || taps_inside(p.pad_mode, inserted_size(p.input_w, p.ins_w), s_first, s_last),
                "taps_inside(param.pad_mode, iw_ins, s_first, s_last)");
    const uint64_t in_lane = (uint64_t)p.input_n * ceil_div_u64(p.input_c, NPU_NUM) * p.input_h *
                             p.input_w * (uint64_t)in_es;
    const uint64_t out_lane = (uint64_t)p.input_n * ceil_div_u64(p.output_c, NPU_NUM) *
                              p.output_h * p.output_w * (uint64_t)out_es;
    CONV_REFUSE(fn, in_lane <= kLaneBytes, "input_lane_bytes <= 0x40000");
    CONV_REFUSE(fn, kernel_lane_bytes(p, in_es) <= kLaneBytes, "kernel_lane_bytes <= 0x40000");
    CONV_REFUSE(fn, out_lane <= kLaneBytes, "output_lane_bytes <= 0x40000");
}

// ---------------------------------------------------------------------------
// Operand gathers.

void gather(local_mem *mem, void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
            uint32_t addr, int mode, const int32_t *stride, int prec) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, addr, mode, stride, prec, &info);
    gather_data_from_lmem(mem, &info, buf, false);
}

// The input, with the command's stride kind and strides.
void *gather_input(local_mem *mem, command_arrays &arrays, const CONV_PARAM &p, int prec) {
    const uint64_t count = (uint64_t)p.input_n * p.input_c * p.input_h * p.input_w;
    void *buf = arrays.get(SLOT_INPUT, count, view_bytesize(prec));
    int32_t stride[4];
    for (int i = 0; i < 4; i++) stride[i] = (int32_t)p.input_stride[i];
    gather(mem, buf, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
           (int)p.input_short_str, stride, prec);
    return buf;
}

uint64_t result_count(const CONV_PARAM &p) {
    return (uint64_t)p.input_n * p.output_c * p.output_h * p.output_w;
}

// The result array; with result_add it starts with the current output.
void *result_array(local_mem *mem, command_arrays &arrays, const CONV_PARAM &p, tensor_info *info) {
    void *buf = arrays.get(SLOT_RESULT, result_count(p), view_bytesize((int)p.output_prec));
    tensor_info_generate(p.input_n, p.output_c, p.output_h, p.output_w, p.output_addr,
                         STRIDE_MODE_ALIGNED, nullptr, (int)p.output_prec, info);
    if (p.result_add) gather_data_from_lmem(mem, info, buf, false);
    return buf;
}

// Raw kernel in its local layout: 8-bit and 16-bit inputs in lane rows of
// 64 / 32 channels per (channel group, kernel row, kernel column), FP32
// compact (input channel, tap). A constant kernel fills the same layout.
// Returns the elements per output channel.
uint64_t gather_kernel(local_mem *mem, command_arrays &arrays, const CONV_PARAM &p, int es,
                       void **raw) {
    const uint64_t taps = (uint64_t)p.kh * p.kw;
    const uint32_t eu = es == 1 ? 64 : 32;
    const uint64_t rows = es == 4 ? p.input_c : ceil_div_u64(p.input_c, eu) * taps;
    const uint64_t cols = es == 4 ? taps : eu;
    const uint64_t per_o = rows * cols;
    const int prec = es == 1 ? INT8 : es == 2 ? (int)p.input_prec : FP32;
    *raw = arrays.get(SLOT_KERNEL_RAW, per_o * p.output_c, es);
    if (p.kernel_is_const) {
        const uint64_t n = per_o * p.output_c;
        for (uint64_t i = 0; i < n; i++) memcpy((uint8_t *)*raw + i * es, &p.weight_addr, (size_t)es);
        return per_o;
    }
    gather(mem, *raw, 1, p.output_c, (uint32_t)rows, (uint32_t)cols, p.weight_addr,
           es == 4 ? STRIDE_MODE_COMPACT : STRIDE_MODE_ALIGNED, nullptr, prec);
    return per_o;
}

// Reverses the taps of every run of kh x kw rows (16-bit layout) or values
// (FP32 layout): tap (ky, kx) takes the value of (kh - 1 - ky, kw - 1 - kx).
void rotate_taps(uint8_t *data, uint64_t runs, uint64_t taps, uint64_t unit) {
    uint8_t tmp[128];
    for (uint64_t r = 0; r < runs; r++) {
        uint8_t *run = data + r * taps * unit;
        for (uint64_t a = 0, b = taps - 1; a < b; a++, b--) {
            memcpy(tmp, run + a * unit, unit);
            memcpy(run + a * unit, run + b * unit, unit);
            memcpy(run + b * unit, tmp, unit);
        }
    }
}

// One value per output channel, from a compact (1, oc, 1, 1) tensor or the
// constant's low bytes.
void *per_channel(local_mem *mem, command_arrays &arrays, const CONV_PARAM &p, bool is_const,
                  uint32_t addr, int prec) {
    const int es = view_bytesize(prec);
    void *buf = arrays.get(SLOT_BIAS, p.output_c, es);
    if (is_const) {
        for (uint32_t o = 0; o < p.output_c; o++) memcpy((uint8_t *)buf + (uint64_t)o * es, &addr, (size_t)es);
        return buf;
    }
    gather(mem, buf, 1, p.output_c, 1, 1, addr, STRIDE_MODE_COMPACT, nullptr, prec);
    return buf;
}

// Pad/insert pairs per input channel: a compact (1, ic, 1, 2) tensor, or the
// two constants' low bytes, or zeros.
void *pad_ins_table(local_mem *mem, command_arrays &arrays, const CONV_PARAM &p, int prec,
                    bool zeros) {
    const int es = view_bytesize(prec);
    void *buf = arrays.get(SLOT_PAD_INS, 2ull * p.input_c, es);
    if (zeros) {
        memset(buf, 0, 2ull * p.input_c * es);
    } else if (p.pad_ins_is_const) {
        for (uint32_t j = 0; j < p.input_c; j++) {
            memcpy((uint8_t *)buf + 2ull * j * es, &p.pad_ins_addr, (size_t)es);
            memcpy((uint8_t *)buf + (2ull * j + 1) * es, &p.ins_const_val, (size_t)es);
        }
    } else {
        gather(mem, buf, 1, p.input_c, 1, 2, p.pad_ins_addr, STRIDE_MODE_COMPACT, nullptr, prec);
    }
    return buf;
}

// ---------------------------------------------------------------------------
// The blocked loop: per batch item, unfold kConvBlock positions and run the
// engine on them.

// True when the command pads with the channels' constants and inserts
// nothing: the unfolding then copies the in-row taps as runs.
bool plain_unfolding(const CONV_PARAM &p) {
    return p.pad_mode == PAD_CONSTANT && p.ins_h == 0 && p.ins_w == 0;
}

// img2col_block's values for such a command: positions p0 .. p0 + count - 1,
// transposed (tap k of position p0 + q at k x kConvBlock + q).
template <typename T>
void unfold_plain(const CONV_PARAM &p, const T *src, const T *pad_ins, int64_t p0, int count,
                  T *blk) {
    const int64_t H = p.input_h, W = p.input_w, ow = p.output_w, plane = H * W;
    const int64_t sh = p.stride_h, sw = p.stride_w, dh = p.dilation_h, dw = p.dilation_w;
    const int64_t y0 = p0 / ow, x0 = p0 % ow;
    // A whole block of positions in one output row, stride 1: a tap whose
    // kConvBlock columns all lie inside its input row is one fixed-size copy.
    const bool one_row = count == kConvBlock && x0 + kConvBlock <= ow && sw == 1;
    T *out = blk;
    for (uint32_t j = 0; j < p.input_c; j++) {
        const T *chan = src + j * plane;
        const T pad = pad_ins[2 * j];
        for (uint32_t ky = 0; ky < p.kh; ky++) {
            const int64_t r0 = y0 * sh - (int64_t)p.pad_h_t + (int64_t)ky * dh;
            for (uint32_t kx = 0; kx < p.kw; kx++, out += kConvBlock) {
                if (one_row && r0 >= 0 && r0 < H) {
                    const int64_t s = x0 - (int64_t)p.pad_w_l + (int64_t)kx * dw;
                    if (s >= 0 && s + kConvBlock <= W) {
                        memcpy(out, chan + r0 * W + s, kConvBlock * sizeof(T));
                        continue;
                    }
                }
                int64_t q = 0, y = y0, x = x0;
                while (q < count) {
                    const int64_t run = ow - x < count - q ? ow - x : count - q;
                    T *o = out + q;
                    const int64_t r = y * sh - (int64_t)p.pad_h_t + (int64_t)ky * dh;
                    int64_t s = x * sw - (int64_t)p.pad_w_l + (int64_t)kx * dw;
                    if (r < 0 || r >= H) {
                        for (int64_t i = 0; i < run; i++) o[i] = pad;
                    } else if (sw == 1) {
                        // Taps i0 .. i1 - 1 of the run lie inside the row.
                        const T *row = chan + r * W;
                        const int64_t i0 = s >= 0 ? 0 : -s < run ? -s : run;
                        const int64_t i1 = W - s < i0 ? i0 : W - s < run ? W - s : run;
                        for (int64_t i = 0; i < i0; i++) o[i] = pad;
                        memcpy(o + i0, row + s + i0, (size_t)(i1 - i0) * sizeof(T));
                        for (int64_t i = i1; i < run; i++) o[i] = pad;
                    } else {
                        const T *row = chan + r * W;
                        for (int64_t i = 0; i < run; i++, s += sw) o[i] = s >= 0 && s < W ? row[s] : pad;
                    }
                    q += run;
                    y++;
                    x = 0;
                }
            }
        }
    }
}

// A block of the plain unfolding whose kConvBlock positions lie in one
// output row, with stride 1 across the row, as rows instead of a copy per
// tap: the taps kx of one input channel and kernel row read the same input
// row at columns kx x dw apart, so each (channel, kernel row) gets one
// segment of (kw - 1) x dw + kConvBlock values (pad values outside the
// image) in seg, and tap (j, ky, kx) is the kConvBlock values from kx x dw
// in its segment. The segments hold fewer values than the block when dw is
// at most kConvBlock, so they fit the block's buffer.
bool segment_block(const CONV_PARAM &p, int64_t x0, int count) {
    return count == kConvBlock && x0 + kConvBlock <= (int64_t)p.output_w && p.stride_w == 1 &&
           (p.kw == 1 || p.dilation_w <= (uint32_t)kConvBlock);
}

// n values (a segment: a few more than kConvBlock) as fixed-size runs of
// kConvBlock and single values, without a library call.
template <typename T>
void copy_values(T *dst, const T *src, int64_t n) {
    int64_t i = 0;
    for (; i + kConvBlock <= n; i += kConvBlock) memcpy(dst + i, src + i, kConvBlock * sizeof(T));
    for (; i < n; i++) memcpy(dst + i, src + i, sizeof(T));
}

template <typename T>
void unfold_segments(const CONV_PARAM &p, const T *src, const T *pad_ins, int64_t y0, int64_t x0,
                     T *seg, const T **rows) {
    const int64_t H = p.input_h, W = p.input_w, plane = H * W;
    const int64_t L = ((int64_t)p.kw - 1) * p.dilation_w + kConvBlock;
    // Segment values i0 .. i1 - 1 lie inside the input row.
    const int64_t c0 = x0 - (int64_t)p.pad_w_l;
    const int64_t i0 = c0 >= 0 ? 0 : -c0 < L ? -c0 : L;
    const int64_t i1 = W - c0 < i0 ? i0 : W - c0 < L ? W - c0 : L;
    T *o = seg;
    for (uint32_t j = 0; j < p.input_c; j++) {
        const T *chan = src + j * plane;
        const T pad = pad_ins[2 * j];
        for (uint32_t ky = 0; ky < p.kh; ky++, o += L) {
            const int64_t r = y0 * p.stride_h - (int64_t)p.pad_h_t + (int64_t)ky * p.dilation_h;
            if (r < 0 || r >= H) {
                for (int64_t i = 0; i < L; i++) o[i] = pad;
            } else {
                for (int64_t i = 0; i < i0; i++) o[i] = pad;
                copy_values(o + i0, chan + r * W + c0 + i0, i1 - i0);
                for (int64_t i = i1; i < L; i++) o[i] = pad;
            }
            for (uint32_t kx = 0; kx < p.kw; kx++) *rows++ = o + (int64_t)kx * p.dilation_w;
        }
    }
}

template <typename T, typename Engine>
void convolve(const CONV_PARAM &p, command_arrays &arrays, const T *input, const T *pad_ins,
              Engine &engine, uint8_t *result, int out_es) {
    const int64_t K = (int64_t)p.input_c * p.kh * p.kw;
    const int64_t P = (int64_t)p.output_h * p.output_w;
    const int64_t in_item = (int64_t)p.input_c * p.input_h * p.input_w;
    const int64_t out_item = (int64_t)p.output_c * P;
    T *blk = (T *)arrays.get(SLOT_BLOCK, (uint64_t)K * kConvBlock, sizeof(T));
    const bool plain = plain_unfolding(p);
    const T **rows = nullptr;
    if constexpr (std::is_same_v<T, float>) {
        if (plain && engine.reads_rows())
            rows = (const T **)arrays.get(SLOT_ROWS, (uint64_t)K, sizeof(T *));
    }
    for (uint32_t b = 0; b < p.input_n; b++) {
        for (int64_t p0 = 0; p0 < P; p0 += kConvBlock) {
            const int count = (int)(P - p0 < kConvBlock ? P - p0 : kConvBlock);
            if constexpr (std::is_same_v<T, float>) {
                if (rows != nullptr && segment_block(p, p0 % p.output_w, count)) {
                    unfold_segments<T>(p, input + b * in_item, pad_ins, p0 / p.output_w,
                                       p0 % p.output_w, blk, rows);
                    engine.run_rows(rows, p0, count, result + b * out_item * out_es, P);
                    continue;
                }
            }
            if (count < kConvBlock) memset(blk, 0, (size_t)K * kConvBlock * sizeof(T));
            if (plain) {
                unfold_plain<T>(p, input + b * in_item, pad_ins, p0, count, blk);
                engine.run(blk, p0, count, result + b * out_item * out_es, P);
                continue;
            }
            img2col_block<T>(input + b * in_item, (int)p.input_c, (int)p.input_h, (int)p.input_w,
                             (int)p.pad_h_t, (int)p.pad_h_b, (int)p.pad_w_l, (int)p.pad_w_r,
                             (int)p.ins_h, (int)p.ins_w, pad_ins, (int)p.stride_h,
                             (int)p.stride_w, (int)p.dilation_h, (int)p.dilation_w, (int)p.kh,
                             (int)p.kw, (int)p.pad_mode, p0, p0 + count, blk, 1, kConvBlock);
            engine.run(blk, p0, count, result + b * out_item * out_es, P);
        }
    }
}

void scatter_result(local_mem *mem, const CONV_PARAM &p, const tensor_info *info,
                    const void *result) {
    scatter_data_to_lmem(mem, info, result, p.lane_mask, true, false);
}

// The instruction dump: the gathered input and the stored result, one value
// per line, when the node's dump switch is on.
void dump_io(const CONV_PARAM &p, const char *tag, const void *input, int in_prec, int in_sign,
             const void *result, int out_sign) {
    if (!qk::conv_pool_io_dump_enabled()) return;
    char name[64];
    snprintf(name, sizeof(name), "BD_%u_%s_i", p.cmd_id, tag);
    save_data_to_file(name, input, (int)((uint64_t)p.input_n * p.input_c * p.input_h * p.input_w),
                      in_prec, in_sign);
    snprintf(name, sizeof(name), "BD_%u_%s_o", p.cmd_id, tag);
    save_data_to_file(name, result, (int)result_count(p), (int)p.output_prec, out_sign);
}

bool has_work(const CONV_PARAM &p) { return result_count(p) != 0; }

}  // namespace

// ---------------------------------------------------------------------------

namespace qk {

void conv_pool_io_dump_node_start(int node_idx) {
    if (node_idx < 0 || node_idx >= MAX_NODECHIP_NUM) return;
    g_io_dump[node_idx].store(getenv("QECOMPILER_SAVE_ATOMIC_IO") != nullptr,
                              std::memory_order_relaxed);
}

bool conv_pool_io_dump_enabled() {
    const int node = cur_node_idx_unchecked();
    if (node < 0 || node >= MAX_NODECHIP_NUM) return false;
    return g_io_dump[node].load(std::memory_order_relaxed);
}

}  // namespace qk

void read_conv_reg(const uint32_t *cmd, CONV_PARAM *param) {
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    CONV_PARAM &p = *param;
    memset(&p, 0, sizeof(p));
    p.pad_mode = f(WIN_PAD_MODE);
    p.eu_type = f(BD_EU_TYPE);
    p.kernel_rotate = (uint8_t)f(CONV_KERNEL_ROTATE);
    p.input_sign = (uint8_t)f(CONV_INPUT_SIGN);
    p.weight_sign = (uint8_t)f(CONV_WEIGHT_SIGN);
    p.kzp_sign = (uint8_t)f(CONV_KZP_SIGN);
    p.input_prec = f(CONV_INPUT_PREC);
    p.output_prec = f(CONV_OUTPUT_PREC);
    p.kernel_is_const = (uint8_t)f(CONV_KERNEL_IS_CONST);
    p.kzp_is_const = (uint8_t)f(CONV_KZP_IS_CONST);
    p.pad_ins_is_const = (uint8_t)f(CONV_PAD_INS_IS_CONST);
    p.ins_w = f(CONV_INS_W);
    p.ins_h = f(CONV_INS_H);
    p.dilation_w = f(CONV_DILATION_W) + 1;
    p.dilation_h = f(CONV_DILATION_H) + 1;
    p.pad_w_l = f(CONV_PAD_W_L);
    p.pad_w_r = f(CONV_PAD_W_R);
    p.pad_h_t = f(CONV_PAD_H_T);
    p.pad_h_b = f(CONV_PAD_H_B);
    p.stride_w = f(CONV_STRIDE_W);
    p.stride_h = f(CONV_STRIDE_H);
    p.input_n = f(CONV_INPUT_N);
    p.input_c = f(CONV_INPUT_C);
    p.input_h = f(CONV_INPUT_H);
    p.input_w = f(CONV_INPUT_W);
    p.output_c = f(CONV_OUTPUT_C);
    p.output_h = f(CONV_OUTPUT_H);
    p.output_w = f(CONV_OUTPUT_W);
    p.kw = f(CONV_KW);
    p.kh = f(CONV_KH);
    p.output_addr = f(CONV_OUTPUT_ADDR);
    p.input_addr = f(CONV_INPUT_ADDR);
    p.input_short_str = f(CONV_INPUT_SHORT_STR);
    p.input_stride[0] = f(CONV_INPUT_NSTR);
    p.input_stride[1] = f(CONV_INPUT_CSTR);
    p.input_stride[2] = f(CONV_INPUT_HSTR);
    p.input_stride[3] = f(CONV_INPUT_WSTR);
    p.weight_addr = f(CONV_WEIGHT_ADDR);
    p.kzp_addr = f(CONV_KZP_ADDR);
    p.pad_ins_addr = f(CONV_PAD_INS_ADDR);
    p.ins_const_val = f(CONV_INS_CONST_VAL);
    p.result_add = (uint8_t)f(CONV_RESULT_ADD);
    p.relu = p.eu_type == 2;
    p.lane_mask = get_lane_mask(cmd);
    p.cmd_id = get_cur_atomic_id(cmd, ENGINE_BD);
}

void atomic_conv(int node_idx, const uint32_t *cmd) {
    CONV_PARAM param;
    read_conv_reg(cmd, &param);
    switch (param.input_prec) {
    case INT8: atomic_conv_binary8(node_idx, param); return;
    case FP16:
    case BFP16: atomic_conv_binary16(node_idx, param); return;
    case FP32: atomic_conv_binary32(node_idx, param); return;
    default: return;  // no other input precision computes
    }
}

int atomic_conv_binary8(int node_idx, CONV_PARAM p) {
    const char *fn = "atomic_conv_binary8";
    conv_core_quant_check_prec((int)p.output_prec);
    const int out_es = view_bytesize((int)p.output_prec);
    check_command(p, fn, 1, out_es);
    if (!has_work(p)) return 0;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    const uint8_t *input = (const uint8_t *)gather_input(mem, arrays, p, INT8);
    tensor_info r_info;
    uint8_t *result = (uint8_t *)result_array(mem, arrays, p, &r_info);

    // Kernel widened to 32-bit integers in column order (o, i, ky, kx).
    void *raw_v;
    const uint64_t per_o = gather_kernel(mem, arrays, p, 1, &raw_v);
    const uint8_t *raw = (const uint8_t *)raw_v;
    const uint64_t ic = p.input_c, kh = p.kh, kw = p.kw, K = ic * kh * kw;
    int32_t *weight = (int32_t *)arrays.get(SLOT_KERNEL, (uint64_t)p.output_c * K, 4);
    for (uint64_t o = 0; o < p.output_c; o++)
        for (uint64_t i = 0; i < ic; i++)
            for (uint64_t ky = 0; ky < kh; ky++)
                for (uint64_t kx = 0; kx < kw; kx++) {
                    const uint64_t sy = p.kernel_rotate ? kh - 1 - ky : ky;
                    const uint64_t sx = p.kernel_rotate ? kw - 1 - kx : kx;
                    const uint8_t v = raw[o * per_o + (((i / 64) * kh + sy) * kw + sx) * 64 + i % 64];
                    weight[o * K + (i * kh + ky) * kw + kx] = p.weight_sign ? (int8_t)v : v;
                }

    const bool sym = p.eu_type != 0;
    const uint8_t *pad_ins;
    const uint16_t *bias = nullptr;
    int bias_en = 0, rshift = 0, result_signed;
    if (sym) {
        bias = (const uint16_t *)per_channel(mem, arrays, p, p.bias_is_const, p.bias_addr, INT16);
        bias_en = !(p.bias_is_const && p.bias_addr == 0);
        rshift = p.rshift_num > 64 ? 64 : (int)p.rshift_num;
        result_signed = p.input_sign || p.weight_sign || p.bias_sign;
        pad_ins = (const uint8_t *)pad_ins_table(mem, arrays, p, INT8, true);
    } else {
        const uint8_t *kzp =
            (const uint8_t *)per_channel(mem, arrays, p, p.kzp_is_const, p.kzp_addr, INT8);
        for (uint64_t o = 0; o < p.output_c; o++) {
            const int32_t zp = p.kzp_sign ? (int8_t)kzp[o] : kzp[o];
            for (uint64_t k = 0; k < K; k++) weight[o * K + k] -= zp;
        }
        result_signed = p.input_sign || p.weight_sign || p.kzp_sign || !p.kzp_is_const ||
                        p.kzp_addr != 0;
        pad_ins = (const uint8_t *)pad_ins_table(mem, arrays, p, INT8, false);
    }

    conv_quant_engine engine(weight, bias, (int)p.output_prec, (int)p.input_c, (int)p.output_c,
                             (int)p.kh, (int)p.kw, bias_en, p.result_add, p.relu, rshift,
                             p.input_sign, p.kzp_sign, result_signed);
    convolve<uint8_t>(p, arrays, input, pad_ins, engine, result, out_es);
    scatter_result(mem, p, &r_info, result);
    dump_io(p, "CONV8", input, INT8, p.input_sign, result, result_signed);
    return 0;
}

namespace {

// The float pairs the model computes.
void check_float_pair(const CONV_PARAM &p, const char *fn) {
    const uint32_t i = p.input_prec, o = p.output_prec;
    CONV_REFUSE(fn,
                (i == FP32 && o == FP32) || (i == FP16 && (o == FP16 || o == FP32)) ||
                    (i == BFP16 && (o == BFP16 || o == FP32)),
                "(input_prec == FP32 && output_prec == FP32) || (input_prec == FP16 && "
                "(output_prec == FP16 || output_prec == FP32)) || (input_prec == BFP16 && "
                "(output_prec == BFP16 || output_prec == FP32))");
}

// The float paths: kernel (rotated), bias, pad/insert values, engine.
template <typename T>
int float_conv(int node_idx, const CONV_PARAM &p, const char *fn, const char *tag) {
    constexpr int es = (int)sizeof(T);
    const int in_prec = es == 4 ? FP32 : (int)p.input_prec;
    const int out_es = view_bytesize((int)p.output_prec);
    check_command(p, fn, es, out_es);
    if (!has_work(p)) return 0;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    const T *input = (const T *)gather_input(mem, arrays, p, in_prec);
    tensor_info r_info;
    uint8_t *result = (uint8_t *)result_array(mem, arrays, p, &r_info);

    void *weight;
    const uint64_t per_o = gather_kernel(mem, arrays, p, es, &weight);
    if (p.kernel_rotate && !p.kernel_is_const) {
        const uint64_t taps = (uint64_t)p.kh * p.kw;
        // 16-bit: rows of 32 values per (output channel, group); FP32: values
        // per (output channel, input channel).
        const uint64_t unit = es == 2 ? 32 * 2 : 4;
        rotate_taps((uint8_t *)weight, (uint64_t)p.output_c * (per_o * es / unit) / taps, taps, unit);
    }
    const float *bias = (const float *)per_channel(mem, arrays, p, p.bias_is_const, p.bias_addr, FP32);
    const T *pad_ins = (const T *)pad_ins_table(mem, arrays, p, in_prec, false);

    conv_float_engine engine(weight, bias, (int)p.input_c, (int)p.output_c, (int)p.kh, (int)p.kw,
                             p.result_add, in_prec, (int)p.output_prec);
    convolve<T>(p, arrays, input, pad_ins, engine, result, out_es);
    scatter_result(mem, p, &r_info, result);
    dump_io(p, tag, input, in_prec, 1, result, 1);
    return 0;
}

}  // namespace

int atomic_conv_binary16(int node_idx, CONV_PARAM p) {
    const char *fn = "atomic_conv_binary16";
    check_float_pair(p, fn);
    QK_ASSERT_AT(p.input_prec != FP32, fn, __LINE__, "param.input_prec != FP32", "none.");
    return float_conv<uint16_t>(node_idx, p, fn, "CONV16");
}

int atomic_conv_binary32(int node_idx, CONV_PARAM p) {
    const char *fn = "atomic_conv_binary32";
    check_float_pair(p, fn);
    QK_ASSERT_AT(p.input_prec == FP32, fn, __LINE__, "param.input_prec == FP32", "none.");
    return float_conv<float>(node_idx, p, fn, "CONV32");
}
