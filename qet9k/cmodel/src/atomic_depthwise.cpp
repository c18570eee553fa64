// Depthwise convolution of the tensor engine (bd_func 1, eu_type 0, or 2 with
// relu): command record, refusals, kernels, biases and pad/insert values, the
// per-image unfolding in blocks of output positions, the depthwise cores and
// write-back under the lane mask.
//
// Every channel j is convolved with its own kh x kw kernel and bias; image
// b x C + j of the result comes from image (b, j) of the input. The bias is
// always added (an encoder without a bias writes the constant 0).
#include <string.h>

#include "atomic_models.h"
#include "atomic_pooling_depthwise_core.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "pool_fields.h"
#include "qk_fatal.h"

// Runs one depthwise command from register fields to written-back result. atomic_depthwise decodes
// the fields into a DEPTHWISE_PARAM and picks an entry point by input precision. Each entry point
// has prepare check the command and load the input, then gathers kernels and biases, and gives
// pd_for_each_image a callback that runs the core on one plane at a time. scatter_result then
// stores the finished array. The buffers for a command come from a single command_arrays object,
// told apart by slot, and the operands struct may be read only after prepare has returned true.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_depthwise";

namespace {

using namespace qk::model;

// Each slot stands for a separate host buffer. Raw and widened kernels need two, because the 8-bit
// path reads one while it fills the other. SLOT_COUNT must stay last for the assertion below to
// cover every slot.
enum { SLOT_INPUT, SLOT_KERNEL_RAW, SLOT_KERNEL, SLOT_BIAS, SLOT_PAD_INS, SLOT_RESULT, SLOT_BLOCK, SLOT_COUNT };
static_assert(SLOT_COUNT <= kHostArraySlots);

// The initialiser is positional, so its order must follow the field order of pd_window; two
// swapped values of the same type would still compile. dh and dw are passed with the 1 already
// added by read_depthwise_reg.
pd_window window_of(const DEPTHWISE_PARAM &p) {
    return {p.input_n, p.input_c, p.input_h, p.input_w, p.output_h, p.output_w, p.kh,
            p.kw,      p.ins_h,   p.ins_w,   p.dh,      p.dw,       p.pad_h_t,  p.pad_h_b,
            p.pad_w_l, p.pad_w_r, p.stride_h, p.stride_w, p.pad_mode};
}

// The kernels (1, C, kh, kw) compact in the input's precision, or the
// constant's low bytes in every element.
void *gather_kernels(local_mem *mem, command_arrays &arrays, const DEPTHWISE_PARAM &p, int prec) {
    const int es = view_bytesize(prec);
    const uint64_t taps = (uint64_t)p.kh * p.kw, count = taps * p.input_c;
    void *buf = arrays.get(SLOT_KERNEL_RAW, count, es);
    // With the constant flag set, weight_addr holds the value itself and not an address.
    // 0x12345678 fills 1-byte elements with 0x78 and 2-byte elements with 0x5678. Rotation is
    // skipped here because equal taps look the same reversed.
    if (p.kernel_is_const) {
        for (uint64_t i = 0; i < count; i++) memcpy((uint8_t *)buf + i * es, &p.weight_addr, (size_t)es);
        return buf;
    }
    pd_gather(mem, buf, 1, p.input_c, p.kh, p.kw, p.weight_addr, STRIDE_MODE_COMPACT, prec);
    if (p.kernel_rotate) {
        // Tap (ky, kx) takes the value of (kh - 1 - ky, kw - 1 - kx): the run of
        // each channel reversed.
        uint8_t tmp[4];
        for (uint64_t j = 0; j < p.input_c; j++) {
            uint8_t *run = (uint8_t *)buf + j * taps * es;
            // Swaps from both ends towards the middle; the centre of an odd run stays put. For a 2
            // x 3 kernel the pairs are 0-5, 1-4 and 2-3, so tap (0, 1) at index 1 receives index
            // 4, which is tap (1, 1).
            for (uint64_t a = 0, b = taps - 1; a < b; a++, b--) {
                memcpy(tmp, run + a * es, (size_t)es);
                memcpy(run + a * es, run + b * es, (size_t)es);
                memcpy(run + b * es, tmp, (size_t)es);
            }
        }
    }
    return buf;
}

// One bias per channel: the compact (1, C, 1, 1) tensor of prec, or the
// constant's low bytes.
void *gather_biases(local_mem *mem, command_arrays &arrays, const DEPTHWISE_PARAM &p, int prec) {
    // prec is the precision of the bias, not always that of the input: the 8-bit path asks for
    // INT32, so a constant there keeps all 32 bits of bias_addr.
    const int es = view_bytesize(prec);
    void *buf = arrays.get(SLOT_BIAS, p.input_c, es);
    if (p.bias_is_const) {
        for (uint32_t j = 0; j < p.input_c; j++) memcpy((uint8_t *)buf + (uint64_t)j * es, &p.bias_addr, (size_t)es);
        return buf;
    }
    pd_gather(mem, buf, 1, p.input_c, 1, 1, p.bias_addr, STRIDE_MODE_COMPACT, prec);
    return buf;
}

// Filled by prepare and read by the entry points. The struct frees nothing: input and result come
// from the caller's command_arrays, so that object must stay alive as long as these pointers are
// used. result is a byte pointer because the element size depends on the output precision.
struct operands {
    local_mem *mem;
    void *input;
    const void *pad_ins;
    uint8_t *result;
};

// Refusals, then the input, the pad/insert table and the result array.
template <typename T>
bool prepare(int node_idx, const DEPTHWISE_PARAM &p, const char *fn, int out_prec,
             command_arrays &arrays, operands *op) {
    const pd_window w = window_of(p);
    check_pd_window(QK_SRC_PATH, fn, w, (int)sizeof(T), view_bytesize(out_prec));
    // Bytes of kernel data in the fullest lane: channels per lane, rounded up, times the size of
    // one kernel. With input_c = NPU_NUM + 1 and 3 x 3 kernels of 2-byte elements, that is 2 x 18
    // = 36 bytes. The casts keep the products in 64 bits. A constant kernel is exempt because it
    // is not read from the lanes.
    const uint64_t kernel_lane = ((uint64_t)p.input_c + NPU_NUM - 1) / NPU_NUM *
                                 ((uint64_t)p.kh * p.kw * sizeof(T));
    QK_ASSERT_AT(p.kernel_is_const || kernel_lane <= (uint64_t)LOCAL_MEM_SIZE, fn, __LINE__,
                 "kernel_lane_bytes <= 0x40000", "none.");
    // An empty result is still checked by the refusals above, but ends here before any buffer is
    // requested; callers then return 0 without writing.
    if (pd_result_count(w) == 0) return false;
    op->mem = get_local_mem(node_idx);
    op->input = arrays.get(SLOT_INPUT, pd_input_count(w), (int)sizeof(T));
    pd_gather(op->mem, op->input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
              STRIDE_MODE_ALIGNED, (int)p.input_prec);
    op->pad_ins = pd_pad_ins_table(op->mem, arrays, SLOT_PAD_INS, p.input_c, p.pad_ins_is_const,
                                   p.pad_ins_addr, p.ins_const_val, (int)p.input_prec);
    op->result = (uint8_t *)arrays.get(SLOT_RESULT, pd_result_count(w), view_bytesize(out_prec));
    return true;
}

// The result takes N and C from the input, since depthwise convolution keeps the channel count.
// The lane mask is applied at this point, so masked channels are computed too.
void scatter_result(const DEPTHWISE_PARAM &p, const operands &op, int out_prec) {
    pd_scatter(op.mem, op.result, p.input_n, p.input_c, p.output_h, p.output_w, p.output_addr,
               out_prec, p.lane_mask);
}

// The float widths: FP16 / BFP16 (T uint16_t) and FP32 (T float).
template <typename T>
int depthwise_float(int node_idx, const DEPTHWISE_PARAM &p, const char *fn) {
    // A single prec serves input, kernels, biases and result below, so differing precisions cannot
    // be handled.
    QK_ASSERT_AT(p.output_prec == p.input_prec, fn, __LINE__,
                 "param.output_prec == param.input_prec", "none.");
    const int prec = (int)p.input_prec;
    command_arrays arrays(QK_SRC_PATH, fn);
    operands op;
    if (!prepare<T>(node_idx, p, fn, prec, arrays, &op)) return 0;
    const T *kernels = (const T *)gather_kernels(op.mem, arrays, p, prec);
    const T *biases = (const T *)gather_biases(op.mem, arrays, p, prec);
    const int64_t taps = (int64_t)p.kh * p.kw;
    // The callback receives channel j and the result offset at, counted in elements. With 3 x 3
    // kernels, channel 2 starts at tap 18; with 2-byte elements, at = 10 is byte 20 of op.result.
    pd_for_each_image<T>(window_of(p), arrays, SLOT_BLOCK, (const T *)op.input,
                         (const T *)op.pad_ins, [&](const pd_plane &pl, uint32_t j, int64_t at) {
                             depthwise_plane_float(pl, kernels + j * taps,
                                                   op.result + at * (int64_t)sizeof(T), 1,
                                                   biases + j, prec);
                         });
    scatter_result(p, op, prec);
    return 0;
}

}  // namespace

void read_depthwise_reg(const uint32_t *cmd, DEPTHWISE_PARAM *param) {
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    DEPTHWISE_PARAM &p = *param;
    // Clearing first gives a defined value to fields that are set for some precisions only:
    // rshift_num stays 0 unless the input is INT8.
    memset(&p, 0, sizeof(p));
    p.eu_type = f(BD_EU_TYPE);
    QK_ASSERT_AT(p.eu_type == PD_DEPTHWISE || p.eu_type == PD_DEPTHWISE_RELU,
                 "read_depthwise_reg", 99, "eu_type == PD_DEPTHWISE || eu_type == PD_DEPTHWISE_RELU",
                 "none.");
    p.input_addr = f(POOL_INPUT_ADDR);
    p.weight_addr = f(POOL_WEIGHT_ADDR);
    p.bias_addr = f(POOL_BIAS_ADDR);
    p.pad_ins_addr = f(POOL_PAD_INS_ADDR);
    p.output_addr = f(POOL_OUTPUT_ADDR);
    p.input_n = f(POOL_INPUT_N);
    p.input_c = f(POOL_INPUT_C);
    p.input_h = f(POOL_INPUT_H);
    p.input_w = f(POOL_INPUT_W);
    p.output_h = f(POOL_OUTPUT_H);
    p.output_w = f(POOL_OUTPUT_W);
    p.kh = f(POOL_KH);
    p.kw = f(POOL_KW);
    p.stride_h = f(POOL_STRIDE_H);
    p.stride_w = f(POOL_STRIDE_W);
    p.ins_h = f(POOL_INS_H);
    p.ins_w = f(POOL_INS_W);
    // The register stores the dilation minus one, so 0 means adjacent taps (dh = 1) and 1 means
    // every second row (dh = 2).
    p.dh = f(POOL_DILATION_H) + 1;
    p.dw = f(POOL_DILATION_W) + 1;
    p.pad_h_t = f(POOL_PAD_H_T);
    p.pad_h_b = f(POOL_PAD_H_B);
    p.pad_w_l = f(POOL_PAD_W_L);
    p.pad_w_r = f(POOL_PAD_W_R);
    p.kernel_is_const = (uint8_t)f(POOL_KERNEL_IS_CONST);
    p.bias_is_const = (uint8_t)f(POOL_BIAS_IS_CONST);
    p.pad_ins_is_const = (uint8_t)f(POOL_PAD_INS_IS_CONST);
    p.kernel_rotate = (uint8_t)f(POOL_KERNEL_ROTATE);
    p.input_sign = (uint8_t)f(POOL_INPUT_SIGN);
    p.weight_sign = (uint8_t)f(POOL_WEIGHT_SIGN);
    p.bias_sign = (uint8_t)f(POOL_BIAS_SIGN);
    p.input_prec = f(POOL_INPUT_PREC);
    p.output_prec = f(POOL_OUTPUT_PREC);
    // For INT8 input the insert word carries the insert value in its low byte
    // and the right shift in the next one.
    if (p.input_prec == INT8) {
        p.ins_const_val = f(POOL_DW_INS_CONST_VAL8);
        p.rshift_num = f(POOL_DW_RSHIFT_NUM);
    } else {
        p.ins_const_val = f(POOL_INS_CONST_VAL);
    }
    p.pad_mode = f(POOL_PAD_MODE);
    p.round_mode = f(POOL_DW_ROUND_MODE);
    p.relu = p.eu_type == PD_DEPTHWISE_RELU;
    p.bias_en = 1;
    p.lane_mask = get_lane_mask(cmd);
    p.cmd_id = get_cur_atomic_id(cmd, ENGINE_BD);
}

void atomic_depthwise(int node_idx, const uint32_t *cmd) {
    DEPTHWISE_PARAM param;
    read_depthwise_reg(cmd, &param);
    switch (param.input_prec) {
    case INT8: atomic_depthwise_binary8(node_idx, param); return;
    // Both 16-bit formats share one path, with elements carried as raw uint16_t; the precision
    // passed on to the core tells them apart.
    case FP16:
    case BFP16: atomic_depthwise_binary16(node_idx, param); return;
    case FP32: atomic_depthwise_binary32(node_idx, param); return;
    default: QK_ASSERT_AT(false, "atomic_depthwise", 561, "0", "none.");
    }
}

int atomic_depthwise_binary8(int node_idx, DEPTHWISE_PARAM p) {
    const char *fn = "atomic_depthwise_binary8";
    QK_ASSERT_AT(p.input_prec == INT8, fn, __LINE__, "param.input_prec == INT8", "none.");
    const int out_prec = (int)p.output_prec;
    // The core's refusal of a result precision, before any buffer.
    depthwise_core_quant(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, out_prec, 0, 0, 0, 0, 0);
    command_arrays arrays(QK_SRC_PATH, fn);
    operands op;
    if (!prepare<uint8_t>(node_idx, p, fn, out_prec, arrays, &op)) return 0;

    // Kernels widened to 32-bit integers by the weight sign.
    const uint8_t *raw = (const uint8_t *)gather_kernels(op.mem, arrays, p, INT8);
    const int64_t taps = (int64_t)p.kh * p.kw, count = taps * p.input_c;
    int32_t *kernels = (int32_t *)arrays.get(SLOT_KERNEL, (uint64_t)count, 4);
    // The sign flag decides how a byte is widened: 0xFF becomes -1 when weight_sign is set and 255
    // otherwise.
    for (int64_t i = 0; i < count; i++) kernels[i] = p.weight_sign ? (int8_t)raw[i] : raw[i];
    const int32_t *biases = (const int32_t *)gather_biases(op.mem, arrays, p, INT32);

    // Shift counts above 64 are capped, so a field value of 200 reaches the core as 64.
    const int rshift = p.rshift_num > 64 ? 64 : (int)p.rshift_num;
    // The result may be wider than the 8-bit input, so offsets are scaled by the output element
    // size: at = 10 is byte 20 for a 2-byte result.
    const int out_es = view_bytesize(out_prec);
    pd_for_each_image<uint8_t>(window_of(p), arrays, SLOT_BLOCK, (const uint8_t *)op.input,
                               (const uint8_t *)op.pad_ins,
                               [&](const pd_plane &pl, uint32_t j, int64_t at) {
                                   depthwise_plane_quant(pl, kernels + j * taps,
                                                         op.result + at * out_es, p.bias_en,
                                                         biases[j], rshift, (int)p.round_mode,
                                                         out_prec, p.input_sign, p.weight_sign,
                                                         p.bias_sign, p.relu, 0);
                               });
    scatter_result(p, op, out_prec);
    return 0;
}

int atomic_depthwise_binary16(int node_idx, DEPTHWISE_PARAM p) {
    const char *fn = "atomic_depthwise_binary16";
    // Repeats the dispatcher's choice because this function can also be called directly, and
    // uint16_t storage fits only these two precisions.
    QK_ASSERT_AT(p.input_prec == FP16 || p.input_prec == BFP16, fn, __LINE__,
                 "param.input_prec == FP16 || param.input_prec == BFP16", "none.");
    return depthwise_float<uint16_t>(node_idx, p, fn);
}

int atomic_depthwise_binary32(int node_idx, DEPTHWISE_PARAM p) {
    const char *fn = "atomic_depthwise_binary32";
    QK_ASSERT_AT(p.input_prec == FP32, fn, __LINE__, "param.input_prec == FP32", "none.");
    // float matches the 4-byte FP32 element, so prepare's sizeof(T) agrees with the size gathered
    // for input_prec.
    return depthwise_float<float>(node_idx, p, fn);
}
