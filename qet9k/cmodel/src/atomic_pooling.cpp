// Max and average pooling of the tensor engine (bd_func 1, eu_type 1 and 4):
// command record, refusals, the per-image unfolding in blocks of output
// positions (or, for float whole-row reductions, all rows of all images at
// once, read in place), the pooling cores, write-back under the lane mask and
// the instruction dump files.
//
// Average pooling does not divide by the window size: the scale carries the
// caller's factor, and padded and inserted positions take part with their pad
// and insert values. The INT8 average always rounds half up.
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "atomic_conv.h"
#include "atomic_models.h"
#include "atomic_pooling_depthwise_core.h"
#include "atomic_tensor_arithmetic.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "cmodel_utils.h"
#include "model_host_arrays.h"
#include "pool_fields.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_pooling";

namespace {

using namespace qk::model;
using qk::direct_block;
using qk::direct_view;
using qk::direct_view_of;

enum { SLOT_INPUT, SLOT_PAD_INS, SLOT_RESULT, SLOT_BLOCK, SLOT_LANE_RESULT, SLOT_COUNT };
static_assert(SLOT_COUNT <= kHostArraySlots);

pd_window window_of(const POOL_PARAM &p) {
    return {p.input_n,    p.input_c,    p.input_h,  p.input_w,  p.output_h, p.output_w,
            p.kh,         p.kw,         p.ins_h,    p.ins_w,    p.dilation_h, p.dilation_w,
            p.pad_h_t,    p.pad_h_b,    p.pad_w_l,  p.pad_w_r,  p.stride_h, p.stride_w,
            p.pad_mode};
}

// The instruction dump: the gathered input and the stored result, one value
// per line, when the node's dump switch is on.
void dump_io(const POOL_PARAM &p, const char *tag, const void *input, int in_prec,
             const void *result, int out_prec, int sign) {
    if (!qk::conv_pool_io_dump_enabled()) return;
    char name[64];
    snprintf(name, sizeof(name), "BD_%u_%s_i", p.cmd_id, tag);
    save_data_to_file(name, input, (int)pd_input_count(window_of(p)), in_prec, sign);
    snprintf(name, sizeof(name), "BD_%u_%s_o", p.cmd_id, tag);
    save_data_to_file(name, result, (int)pd_result_count(window_of(p)), out_prec, sign);
}

// f(k, n, c) for every image (n, c) of n x C channels, k counting them lane
// by lane: batch by batch, the channels of lane 0 (0, 64, 128, ...), then
// those of lane 1, and so on.
template <typename F>
void for_images_by_lane(uint32_t N, uint32_t C, F f) {
    const uint32_t lanes = C < NPU_NUM ? C : NPU_NUM;
    uint64_t k = 0;
    for (uint32_t n = 0; n < N; n++)
        for (uint32_t l = 0; l < lanes; l++)
            for (uint32_t c = l; c < C; c += NPU_NUM) f(k++, n, c);
}

// f(k, n, c, block) for every image (n, c) in the order of
// for_images_by_lane, block its first byte in the view: the first block of
// each lane and batch looked up, the others of the lane a channel group
// further each.
template <typename F>
void for_blocks_by_lane(local_mem *mem, const direct_view &v, uint32_t N, uint32_t C, F f) {
    const uint32_t lanes = C < NPU_NUM ? C : NPU_NUM;
    const int64_t group = (int64_t)v.info.c_stride * v.width;
    uint64_t k = 0;
    for (uint32_t n = 0; n < N; n++)
        for (uint32_t l = 0; l < lanes; l++) {
            uint8_t *block = direct_block(mem, v, n, l);
            for (uint32_t c = l; c < C; c += NPU_NUM, block += group) f(k++, n, c, block);
        }
}

// The results of the images taken lane by lane (per_image each, in the
// order of for_images_by_lane) into their blocks of the output, lanes
// outside the mask left as they are, when every block of the output lies in
// its lane and no two share a byte: the order of the writes then leaves
// every byte as the scatter of the results in image order leaves it, and
// each lane's blocks are written one after another. False, nothing written,
// for any other output.
template <typename T>
bool put_by_lane(local_mem *mem, const POOL_PARAM &p, const T *by_lane_result, int64_t per_image) {
    direct_view out;
    if (!direct_view_of(p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr,
                        STRIDE_MODE_ALIGNED, nullptr, (int)p.input_prec, &out) ||
        !qk::direct_blocks_apart(out))
        return false;
    const size_t bytes = (size_t)per_image * sizeof(T);
    // Images of one result each (whole-row reductions of one row) copy a
    // fixed width.
    auto put = [&](auto one) {
        for_blocks_by_lane(mem, out, p.input_n, p.input_c,
                           [&](uint64_t k, uint32_t, uint32_t c, uint8_t *block) {
                               const uint32_t lane = (out.start_lane + c) & (NPU_NUM - 1);
                               if (!((p.lane_mask >> lane) & 1)) return;
                               if constexpr (decltype(one)::value)
                                   memcpy(block, by_lane_result + k, sizeof(T));
                               else
                                   memcpy(block, by_lane_result + k * per_image, bytes);
                           });
    };
    if (per_image == 1)
        put(std::true_type{});
    else
        put(std::false_type{});
    return true;
}

// Whole-row float reductions read in place into an output that lies apart
// from the input in every lane, lane by lane, a few hundred windows at a
// time: their results go straight to their blocks, lanes outside the mask
// left as they are. Each window is reduced on its own and no result lands on
// an input, so the bytes are those of the reduction of all windows followed
// by the scatter. False, nothing written, for any other output.
template <typename T>
bool pool_columns_through_lanes(local_mem *mem, const POOL_PARAM &p, const direct_view &in,
                                const pd_column_shape &cs) {
    direct_view out;
    if (!direct_view_of(p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr,
                        STRIDE_MODE_ALIGNED, nullptr, (int)p.input_prec, &out) ||
        !qk::direct_blocks_apart(out) || !qk::direct_apart(in, out))
        return false;
    constexpr int64_t kWindows = 256;
    const T *windows[kWindows];
    T *dst[kWindows];
    T results[kWindows];
    int64_t m = 0;
    auto flush = [&] {
        const pd_column col{(const void *const *)windows, m, cs.taps};
        pooling_column_float(col, results, p.kernel_const_val, (int)p.input_prec, p.average);
        for (int64_t i = 0; i < m; i++) memcpy(dst[i], &results[i], sizeof(T));
        m = 0;
    };
    const uint32_t C = p.input_c, lanes = C < NPU_NUM ? C : NPU_NUM;
    const int64_t in_group = (int64_t)in.info.c_stride * in.width,
                  out_group = (int64_t)out.info.c_stride * out.width;
    for (uint32_t n = 0; n < p.input_n; n++)
        for (uint32_t l = 0; l < lanes; l++) {
            if (!((p.lane_mask >> ((out.start_lane + l) & (NPU_NUM - 1))) & 1)) continue;
            const uint8_t *image = direct_block(mem, in, n, l);
            uint8_t *block = direct_block(mem, out, n, l);
            if (cs.per_image == 1) {
                // One window per image: the lane's windows a channel group
                // apart, and so are their results.
                pooling_column_float_strided(image, in.info.c_stride, block, out.info.c_stride,
                                             (C - l + NPU_NUM - 1) / NPU_NUM, cs.taps,
                                             p.kernel_const_val, (int)p.input_prec, p.average);
                continue;
            }
            for (uint32_t c = l; c < C; c += NPU_NUM, image += in_group, block += out_group)
                for (int64_t y = 0; y < cs.per_image; y++) {
                    windows[m] = (const T *)image + y * cs.row_step;
                    dst[m] = (T *)block + y;
                    if (++m == kWindows) flush();
                }
        }
    if (m > 0) flush();
    return true;
}

// Whole-row float reductions: every row of every image at once, the images
// read in place in the lanes where the view allows it (else gathered, as the
// dump also needs), then scatter and dump. False, with nothing done, for a
// window without the column form.
template <typename T>
bool pool_columns(local_mem *mem, command_arrays &arrays, const POOL_PARAM &p, const pd_window &w,
                  const char *tag) {
    pd_column_shape cs;
    if (!pd_column_of(w, &cs)) return false;
    const int prec = (int)p.input_prec;
    const uint64_t images = (uint64_t)p.input_n * p.input_c;
    const int64_t plane = (int64_t)p.input_h * p.input_w;
    direct_view view;
    const bool in_place = !qk::conv_pool_io_dump_enabled() &&
                          direct_view_of(p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
                                         STRIDE_MODE_ALIGNED, nullptr, prec, &view);
    T *input = nullptr;
    if (!in_place) {
        input = (T *)arrays.get(SLOT_INPUT, pd_input_count(w), (int)sizeof(T));
        pd_gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
                  STRIDE_MODE_ALIGNED, prec);
    }
    // The pad and insert values take no part; a tensor operand is still
    // read (with its checks), constants need no table.
    if (!p.pad_ins_is_const)
        pd_pad_ins_table(mem, arrays, SLOT_PAD_INS, p.input_c, false, p.pad_ins_addr,
                         p.ins_const_val, prec);
    if (in_place && pool_columns_through_lanes<T>(mem, p, view, cs)) return true;
    T *result = (T *)arrays.get(SLOT_RESULT, pd_result_count(w), (int)sizeof(T));
    const int64_t count = (int64_t)images * cs.per_image;
    const T **windows = (const T **)arrays.get(SLOT_BLOCK, (uint64_t)count, (int)sizeof(T *));
    // Images read in place are taken lane by lane (each window reduced on its
    // own, so in any order), so that the reads run along one lane instead of
    // jumping a whole lane at every image; their results come in that order
    // and are put back in image order.
    const uint32_t C = p.input_c;
    const bool by_lane = in_place && C > 1;
    if (!by_lane) {
        for (uint64_t i = 0; i < images; i++) {
            const T *image = in_place ? (const T *)direct_block(mem, view, (uint32_t)(i / C),
                                                                (uint32_t)(i % C))
                                      : input + i * plane;
            for (int64_t y = 0; y < cs.per_image; y++)
                windows[i * cs.per_image + y] = image + y * cs.row_step;
        }
    } else {
        for_blocks_by_lane(mem, view, p.input_n, C,
                           [&](uint64_t k, uint32_t, uint32_t, uint8_t *block) {
                               const T *image = (const T *)block;
                               for (int64_t y = 0; y < cs.per_image; y++)
                                   windows[k * cs.per_image + y] = image + y * cs.row_step;
                           });
    }
    const pd_column col{(const void *const *)windows, count, cs.taps};
    if (!by_lane) {
        pooling_column_float(col, result, p.kernel_const_val, prec, p.average);
    } else {
        T *by_lane_result = (T *)arrays.get(SLOT_LANE_RESULT, (uint64_t)count, (int)sizeof(T));
        pooling_column_float(col, by_lane_result, p.kernel_const_val, prec, p.average);
        if (put_by_lane(mem, p, by_lane_result, cs.per_image)) return true;
        const size_t bytes = (size_t)cs.per_image * sizeof(T);
        for_images_by_lane(p.input_n, C, [&](uint64_t k, uint32_t n, uint32_t c) {
            memcpy(result + ((uint64_t)n * C + c) * cs.per_image,
                   by_lane_result + k * cs.per_image, bytes);
        });
    }
    pd_scatter(mem, result, p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr, prec,
               p.lane_mask);
    if (input) dump_io(p, tag, input, prec, result, prec, 1);
    return true;
}

// Float pooling of unpadded windows with every image read in place in the
// lanes (the view allowing it, no dump), then the scatter: the same images
// the gather would copy, reduced in the same order. False, with nothing
// done, where that road is not open.
template <typename T>
bool pool_planes_in_place(local_mem *mem, command_arrays &arrays, const POOL_PARAM &p,
                          const pd_window &w) {
    if (!pd_window_unpadded(w) || qk::conv_pool_io_dump_enabled()) return false;
    const int prec = (int)p.input_prec;
    direct_view view;
    if (!direct_view_of(p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
                        STRIDE_MODE_ALIGNED, nullptr, prec, &view))
        return false;
    // The pad and insert values take no part; a tensor operand is still
    // read (with its checks).
    if (!p.pad_ins_is_const)
        pd_pad_ins_table(mem, arrays, SLOT_PAD_INS, p.input_c, false, p.pad_ins_addr,
                         p.ins_const_val, prec);
    uint8_t *result = (uint8_t *)arrays.get(SLOT_RESULT, pd_result_count(w), (int)sizeof(T));
    const int64_t P = (int64_t)w.output_h * w.output_w;
    // Each image is reduced on its own into its own results, so they may be
    // taken in any order: lane by lane, every batch of a channel after the
    // other, so that the reads run along one lane instead of jumping a whole
    // lane at every image.
    const uint32_t C = p.input_c, lanes = C < NPU_NUM ? C : NPU_NUM;
    for (uint32_t l = 0; l < lanes; l++)
        for (uint32_t c = l; c < C; c += NPU_NUM)
            for (uint32_t n = 0; n < p.input_n; n++) {
                const uint64_t i = (uint64_t)n * C + c;
                const void *image = direct_block(mem, view, n, c);
                pooling_plane_float(pd_plane_unpadded(w, image),
                                    result + (int64_t)i * P * sizeof(T), p.kernel_const_val, prec,
                                    p.average);
            }
    pd_scatter(mem, result, p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr, prec,
               p.lane_mask);
    return true;
}

// Gather, reduce with the core, scatter, dump: the three widths.
template <typename T, bool kQuant>
int pool(int node_idx, const POOL_PARAM &p, const char *fn, const char *tag) {
    const int in_prec = (int)p.input_prec;
    const int out_prec = kQuant ? (int)p.output_prec : in_prec;
    if (kQuant) {
        // The core's refusal of a result precision, before any buffer.
        pooling_core_quant(nullptr, nullptr, DataUnion{}, out_prec, 0, 0, 0, 0, 0, 0, 0,
                           ROUND_HALF_UP, 0, 0);
    } else {
        QK_ASSERT_AT(p.output_prec == p.input_prec, fn, __LINE__,
                     "param.output_prec == param.input_prec", "none.");
    }
    const pd_window w = window_of(p);
    check_pd_window(QK_SRC_PATH, fn, w, (int)sizeof(T), view_bytesize(out_prec));
    if (pd_result_count(w) == 0) return 0;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    if constexpr (!kQuant) {
        if (pool_columns<T>(mem, arrays, p, w, tag)) return 0;
        if (pool_planes_in_place<T>(mem, arrays, p, w)) return 0;
    }

    T *input = (T *)arrays.get(SLOT_INPUT, pd_input_count(w), (int)sizeof(T));
    pd_gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
              STRIDE_MODE_ALIGNED, in_prec);
    const T *pad_ins = (const T *)pd_pad_ins_table(mem, arrays, SLOT_PAD_INS, p.input_c,
                                                   p.pad_ins_is_const, p.pad_ins_addr,
                                                   p.ins_const_val, in_prec);
    const int out_es = view_bytesize(out_prec);
    uint8_t *result = (uint8_t *)arrays.get(SLOT_RESULT, pd_result_count(w), out_es);

    if constexpr (kQuant) {
        const int rshift = p.rshift_num > 64 ? 64 : (int)p.rshift_num;
        pd_for_each_image<T>(w, arrays, SLOT_BLOCK, input, pad_ins,
                             [&](const pd_plane &pl, uint32_t, int64_t at) {
                                 pooling_plane_quant(pl, result + at * out_es, p.kernel_const_val,
                                                     out_prec, rshift, p.input_sign, 0,
                                                     ROUND_HALF_UP, p.average, 0);
                             });
    } else {
        pd_for_each_image<T>(w, arrays, SLOT_BLOCK, input, pad_ins,
                             [&](const pd_plane &pl, uint32_t, int64_t at) {
                                 pooling_plane_float(pl, result + at * out_es, p.kernel_const_val,
                                                     in_prec, p.average);
                             });
    }

    pd_scatter(mem, result, p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr, out_prec,
               p.lane_mask);
    dump_io(p, tag, input, in_prec, result, out_prec, kQuant ? p.input_sign : 1);
    return 0;
}

}  // namespace

namespace {

// A block of windows of one tap: the column reduction of n windows, the
// scale's bits in the walk's argument.
void average_one_tap(const uint32_t *a, const uint32_t *, uint32_t *r, uint32_t n,
                     const qk::model::lane_block &k) {
    DataUnion scale;
    scale.u32 = k.arg;
    pooling_column_float_strided(a, 1, r, 1, n, 1, scale, FP32, 1);
}

}  // namespace

uint32_t qk::model::pooling_lane_commands(const uint32_t *cmd, lane_command *c, lane_block *walks,
                                          uint32_t room) {
    if (get_reg_id_val(cmd, BD_EU_TYPE) != PD_AVG || qk::conv_pool_io_dump_enabled()) return 0;
    POOL_PARAM p;
    read_pool_reg(cmd, &p);
    if (p.input_prec != FP32 || p.output_prec != FP32 || !p.pad_ins_is_const) return 0;
    // One tap a window, every window inside the image, one result a row:
    // the window checks hold, and each result is that of its own element.
    if (p.kh != 1 || p.kw != 1 || p.stride_h != 1 || p.stride_w != 1 || p.dilation_h != 1 ||
        p.dilation_w != 1 || p.ins_h != 0 || p.ins_w != 0 || p.pad_h_t != 0 || p.pad_h_b != 0 ||
        p.pad_w_l != 0 || p.pad_w_r != 0 || p.input_w != 1 || p.output_w != 1 ||
        p.output_h != p.input_h)
        return 0;
    pd_column_shape cs;
    if (!pd_column_of(window_of(p), &cs) || cs.taps != 1) return 0;
    return element_lane_commands(p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
                                 p.output_addr, p.lane_mask, average_one_tap,
                                 p.kernel_const_val.u32, c, walks, room);
}

void read_pool_reg(const uint32_t *cmd, POOL_PARAM *param) {
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    POOL_PARAM &p = *param;
    memset(&p, 0, sizeof(p));
    p.eu_type = f(BD_EU_TYPE);
    QK_ASSERT_AT(p.eu_type == PD_AVG || p.eu_type == PD_MAX, "read_pool_reg", __LINE__,
                 "eu_type == PD_AVG || eu_type == PD_MAX", "none.");
    p.input_addr = f(POOL_INPUT_ADDR);
    p.output_addr = f(POOL_OUTPUT_ADDR);
    p.input_n = f(POOL_INPUT_N);
    p.input_c = f(POOL_INPUT_C);
    p.input_h = f(POOL_INPUT_H);
    p.input_w = f(POOL_INPUT_W);
    p.output_h = f(POOL_OUTPUT_H);
    p.output_w = f(POOL_OUTPUT_W);
    p.kh = f(POOL_KH);
    p.kw = f(POOL_KW);
    p.ins_w = f(POOL_INS_W);
    p.ins_h = f(POOL_INS_H);
    p.dilation_w = f(POOL_DILATION_W) + 1;
    p.dilation_h = f(POOL_DILATION_H) + 1;
    p.pad_h_t = f(POOL_PAD_H_T);
    p.pad_h_b = f(POOL_PAD_H_B);
    p.pad_w_l = f(POOL_PAD_W_L);
    p.pad_w_r = f(POOL_PAD_W_R);
    p.stride_w = f(POOL_STRIDE_W);
    p.stride_h = f(POOL_STRIDE_H);
    p.pad_mode = f(POOL_PAD_MODE);
    p.pad_ins_is_const = (uint8_t)f(POOL_PAD_INS_IS_CONST);
    p.pad_ins_addr = f(POOL_PAD_INS_ADDR);
    p.ins_const_val = f(POOL_INS_CONST_VAL);
    p.input_sign = (uint8_t)f(POOL_INPUT_SIGN);
    p.input_prec = f(POOL_INPUT_PREC);
    p.output_prec = f(POOL_OUTPUT_PREC);
    p.kernel_const_val.u32 = f(POOL_KERNEL_CONST_VAL);
    p.rshift_num = f(POOL_RSHIFT_NUM);
    p.average = p.eu_type == PD_AVG;
    p.lane_mask = get_lane_mask(cmd);
    p.cmd_id = get_cur_atomic_id(cmd, ENGINE_BD);
}

void atomic_pooling(int node_idx, const uint32_t *cmd) {
    POOL_PARAM param;
    read_pool_reg(cmd, &param);
    switch (param.input_prec) {
    case INT8: atomic_pooling_binary8(node_idx, param); return;
    case FP16:
    case BFP16: atomic_pooling_binary16(node_idx, param); return;
    case FP32: atomic_pooling_binary32(node_idx, param); return;
    default: QK_ASSERT_AT(false, "atomic_pooling", __LINE__, "0", "none.");
    }
}

int atomic_pooling_binary8(int node_idx, POOL_PARAM p) {
    QK_ASSERT_AT(p.input_prec == INT8, "atomic_pooling_binary8", __LINE__,
                 "param.input_prec == INT8", "none.");
    return pool<uint8_t, true>(node_idx, p, "atomic_pooling_binary8", "POOL8");
}

int atomic_pooling_binary16(int node_idx, POOL_PARAM p) {
    QK_ASSERT_AT(p.input_prec == FP16 || p.input_prec == BFP16, "atomic_pooling_binary16",
                 __LINE__, "param.input_prec == FP16 || param.input_prec == BFP16", "none.");
    return pool<uint16_t, false>(node_idx, p, "atomic_pooling_binary16", "POOL16");
}

int atomic_pooling_binary32(int node_idx, POOL_PARAM p) {
    QK_ASSERT_AT(p.input_prec == FP32, "atomic_pooling_binary32", __LINE__,
                 "param.input_prec == FP32", "none.");
    return pool<float, false>(node_idx, p, "atomic_pooling_binary32", "POOL32");
}
