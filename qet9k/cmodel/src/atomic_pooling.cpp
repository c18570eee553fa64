// Max and average pooling of the tensor engine (bd_func 1, eu_type 1 and 4):
// command record, refusals, the per-image unfolding in blocks of output
// positions, the pooling cores, write-back under the lane mask and the
// instruction dump files.
//
// Average pooling does not divide by the window size: the scale carries the
// caller's factor, and padded and inserted positions take part with their pad
// and insert values. The INT8 average always rounds half up.
#include <stdio.h>
#include <string.h>

#include "atomic_conv.h"
#include "atomic_models.h"
#include "atomic_pooling_depthwise_core.h"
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

enum { SLOT_INPUT, SLOT_PAD_INS, SLOT_RESULT, SLOT_BLOCK, SLOT_COUNT };
static_assert(SLOT_COUNT <= kHostArraySlots);

pd_window window_of(const POOL_PARAM &p) {
    return {p.input_n,    p.input_c,    p.input_h,  p.input_w,  p.output_h, p.output_w,
            p.kh,         p.kw,         p.ins_h,    p.ins_w,    p.dilation_h, p.dilation_w,
            p.pad_h_t,    p.pad_h_b,    p.pad_w_l,  p.pad_w_r,  p.stride_h, p.stride_w,
            p.pad_mode};
}

uint64_t input_count(const POOL_PARAM &p) {
    return (uint64_t)p.input_n * p.input_c * p.input_h * p.input_w;
}

uint64_t result_count(const POOL_PARAM &p) {
    return (uint64_t)p.input_n * p.input_c * p.output_h * p.output_w;
}

void gather(local_mem *mem, void *buf, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
            uint32_t addr, int mode, int prec) {
    tensor_info info;
    tensor_info_generate(n, c, h, w, addr, mode, nullptr, prec, &info);
    gather_data_from_lmem(mem, &info, buf, false);
}

// Pad/insert pairs per channel: the compact (1, C, 1, 2) tensor, or the low
// bytes of the two constant words.
void *pad_ins_table(local_mem *mem, command_arrays &arrays, const POOL_PARAM &p, int prec) {
    const int es = view_bytesize(prec);
    void *buf = arrays.get(SLOT_PAD_INS, 2ull * p.input_c, es);
    if (p.pad_ins_is_const) {
        for (uint32_t c = 0; c < p.input_c; c++) {
            memcpy((uint8_t *)buf + 2ull * c * es, &p.pad_ins_addr, (size_t)es);
            memcpy((uint8_t *)buf + (2ull * c + 1) * es, &p.ins_const_val, (size_t)es);
        }
    } else {
        gather(mem, buf, 1, p.input_c, 1, 2, p.pad_ins_addr, STRIDE_MODE_COMPACT, prec);
    }
    return buf;
}

// Builds every image n x C + c's padded rows, a block at a time, and hands
// each block to reduce(plane, first result element).
template <typename T, typename Reduce>
void for_each_plane(const POOL_PARAM &p, command_arrays &arrays, const T *input,
                    const T *pad_ins, Reduce reduce) {
    const pd_window w = window_of(p);
    const pd_plane_geometry g = pd_plane_geometry_of(w);
    T *buf = (T *)arrays.get(SLOT_BLOCK, (uint64_t)(g.buf_rows * g.width), sizeof(T));
    const int64_t P = (int64_t)p.output_h * p.output_w, plane = (int64_t)p.input_h * p.input_w;
    for (uint64_t i = 0; i < (uint64_t)p.input_n * p.input_c; i++) {
        const uint32_t c = (uint32_t)(i % p.input_c);
        for_each_plane_block<T>(w, g, input + i * plane, pad_ins + 2 * c, buf,
                                [&](const pd_plane &pl, int64_t y0) {
                                    reduce(pl, (int64_t)i * P + y0 * p.output_w);
                                });
    }
}

// The instruction dump: the gathered input and the stored result, one value
// per line, when the node's dump switch is on.
void dump_io(const POOL_PARAM &p, const char *tag, const void *input, int in_prec,
             const void *result, int out_prec, int sign) {
    if (!qk::conv_pool_io_dump_enabled()) return;
    char name[64];
    snprintf(name, sizeof(name), "BD_%u_%s_i", p.cmd_id, tag);
    save_data_to_file(name, input, (int)input_count(p), in_prec, sign);
    snprintf(name, sizeof(name), "BD_%u_%s_o", p.cmd_id, tag);
    save_data_to_file(name, result, (int)result_count(p), out_prec, sign);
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
    check_pd_window(QK_SRC_PATH, fn, window_of(p), (int)sizeof(T), view_bytesize(out_prec));
    if (result_count(p) == 0) return 0;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    T *input = (T *)arrays.get(SLOT_INPUT, input_count(p), (int)sizeof(T));
    gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
           STRIDE_MODE_ALIGNED, in_prec);
    const T *pad_ins = (const T *)pad_ins_table(mem, arrays, p, in_prec);
    const int out_es = view_bytesize(out_prec);
    uint8_t *result = (uint8_t *)arrays.get(SLOT_RESULT, result_count(p), out_es);

    if constexpr (kQuant) {
        const int rshift = p.rshift_num > 64 ? 64 : (int)p.rshift_num;
        for_each_plane<T>(p, arrays, input, pad_ins, [&](const pd_plane &pl, int64_t at) {
            pooling_plane_quant(pl, result + at * out_es, p.kernel_const_val, out_prec, rshift,
                                p.input_sign, 0, ROUND_HALF_UP, p.average, 0);
        });
    } else {
        for_each_plane<T>(p, arrays, input, pad_ins, [&](const pd_plane &pl, int64_t at) {
            pooling_plane_float(pl, result + at * out_es, p.kernel_const_val, in_prec, p.average);
        });
    }

    tensor_info r_info;
    tensor_info_generate(p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr,
                         STRIDE_MODE_ALIGNED, nullptr, out_prec, &r_info);
    scatter_data_to_lmem(mem, &r_info, result, p.lane_mask, true, false);
    dump_io(p, tag, input, in_prec, result, out_prec, kQuant ? p.input_sign : 1);
    return 0;
}

}  // namespace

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
