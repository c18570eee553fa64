// The ROI depthwise convolution of the tensor engine (bd_func 1, eu_type 5):
// each channel's kh x kw kernel applied once per region of the ROI table,
// one result row of output_w values per (batch item, channel), reduced by the
// depthwise cores without bias, shift or rounding.
//
// Before it allocates, the model refuses float input whose result precision
// differs from the input's (the result array holds input-format elements)
// and any operand that cannot fit one lane of local memory. Regions reaching
// past the plane read the constant (atomic_roi_window.h).
#include <algorithm>
#include <stdint.h>
#include <string.h>

#include "atomic_models.h"
#include "atomic_pooling_depthwise_core.h"
#include "atomic_roi_window.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "pool_fields.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_roi_depthwise";

namespace {

using namespace qk::model;

enum {
    SLOT_INPUT,
    SLOT_TABLE,
    SLOT_EXTENTS,
    SLOT_KERNEL_RAW,
    SLOT_KERNEL,
    SLOT_WINDOWS,
    SLOT_RESULT
};
static_assert(SLOT_RESULT < kHostArraySlots);

void read_roi_depthwise_reg(const uint32_t *cmd, ROI_DEPTHWISE_PARAM *param) {
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    ROI_DEPTHWISE_PARAM &p = *param;
    memset(&p, 0, sizeof(p));
    p.input_addr = f(POOL_INPUT_ADDR);
    p.weight_addr = f(POOL_WEIGHT_ADDR);
    p.roi_addr = f(POOL_ROI_ADDR);
    p.output_addr = f(POOL_OUTPUT_ADDR);
    p.input_n = f(POOL_INPUT_N);
    p.input_c = f(POOL_INPUT_C);
    p.input_h = f(POOL_INPUT_H);
    p.input_w = f(POOL_INPUT_W);
    p.output_h = 1;
    p.output_w = f(POOL_OUTPUT_W);
    p.kh = f(POOL_KH);
    p.kw = f(POOL_KW);
    p.roi_const_val = f(POOL_ROI_CONST_VAL);
    p.input_sign = (uint8_t)f(POOL_INPUT_SIGN);
    p.weight_sign = (uint8_t)f(POOL_WEIGHT_SIGN);
    p.kernel_is_const = (uint8_t)f(POOL_KERNEL_IS_CONST);
    p.kernel_rotate = (uint8_t)f(POOL_KERNEL_ROTATE);
    p.input_prec = f(POOL_INPUT_PREC);
    p.output_prec = f(POOL_OUTPUT_PREC);
    p.rshift_num = 0;
    p.round_mode = 0;
    p.lane_mask = get_lane_mask(cmd);
}

#define ROI_REFUSE(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

// The size refusals every width runs before it allocates: the input, the
// kernels (a constant kernel counted as if gathered, which also bounds the
// window) and the result must each fit one lane.
void check_sizes(const ROI_DEPTHWISE_PARAM &p, const char *fn, int in_es, int out_es) {
    const uint64_t in_lane =
        roi_lane_bytes(p.input_n, p.input_c, (uint64_t)p.input_h * p.input_w, in_es);
    const uint64_t k_lane = roi_lane_bytes(1, p.input_c, (uint64_t)p.kh * p.kw, in_es);
    const uint64_t out_lane = roi_lane_bytes(p.input_n, p.input_c, p.output_w, out_es);
    ROI_REFUSE(fn, in_lane <= kRoiLaneBytes, "input_lane_bytes <= 0x40000");
    ROI_REFUSE(fn, k_lane <= kRoiLaneBytes, "kernel_lane_bytes <= 0x40000");
    ROI_REFUSE(fn, out_lane <= kRoiLaneBytes, "output_lane_bytes <= 0x40000");
}

// Float input: the result keeps the input's format.
void check_float_prec(const ROI_DEPTHWISE_PARAM &p, const char *fn) {
    ROI_REFUSE(fn, p.output_prec == p.input_prec, "param.output_prec == param.input_prec");
}

// The ROI table reduced to what each region's window reads.
const roi_extent *gather_extents(local_mem *mem, command_arrays &arrays,
                                 const ROI_DEPTHWISE_PARAM &p) {
    return roi_gather_extents(mem, arrays, SLOT_TABLE, SLOT_EXTENTS, p.roi_addr, p.output_w,
                              p.input_h, p.input_w, p.kh, p.kw);
}

// Reverses the taps of every channel's kernel: tap (ky, kx) takes the value
// of (kh - 1 - ky, kw - 1 - kx).
template <typename T>
void rotate_kernels(T *k, uint64_t channels, uint64_t taps) {
    for (uint64_t j = 0; j < channels; j++) std::reverse(k + j * taps, k + (j + 1) * taps);
}

bool has_work(const ROI_DEPTHWISE_PARAM &p) {
    return (uint64_t)p.input_n * p.input_c * p.output_w != 0;
}

// For every plane i = b x input_c + j: cut the windows block by block and
// reduce them with channel j's kernel into result elements i x output_w on.
template <typename T, typename Reduce>
void run_planes(const ROI_DEPTHWISE_PARAM &p, command_arrays &arrays, const T *input,
                const roi_extent *ext, T fill, uint8_t *result, int out_es, Reduce reduce) {
    const uint64_t ow = p.output_w;
    roi_for_each_block<T>(arrays, SLOT_WINDOWS, input, (uint64_t)p.input_n * p.input_c,
                          p.input_h, p.input_w, ext, ow, p.kh, p.kw, fill,
                          [&](const T *win, uint64_t i, int count, uint64_t r0) {
                              reduce(win, i % p.input_c, count, result + (i * ow + r0) * out_es);
                          });
}

void scatter_result(local_mem *mem, const ROI_DEPTHWISE_PARAM &p, const void *result) {
    pd_scatter(mem, result, p.input_n, p.input_c, 1, p.output_w, p.output_addr,
               (int)p.output_prec, p.lane_mask);
}

int atomic_roi_depthwise_binary8(int node_idx, ROI_DEPTHWISE_PARAM p) {
    const char *fn = "atomic_roi_depthwise_binary8";
    const int out_es = view_bytesize((int)p.output_prec);
    check_sizes(p, fn, 1, out_es);
    if (!has_work(p)) return 0;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    const uint64_t n_in = (uint64_t)p.input_n * p.input_c * p.input_h * p.input_w;
    uint8_t *input = (uint8_t *)arrays.get(SLOT_INPUT, n_in, 1);
    pd_gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
           STRIDE_MODE_ALIGNED, INT8);
    const roi_extent *ext = gather_extents(mem, arrays, p);

    // Kernels widened to 32-bit integers by the weight sign.
    const uint64_t taps = (uint64_t)p.kh * p.kw, n_k = (uint64_t)p.input_c * taps;
    int32_t *kernel = (int32_t *)arrays.get(SLOT_KERNEL, n_k, 4);
    if (p.kernel_is_const) {
        const uint8_t v = (uint8_t)p.weight_addr;
        const int32_t k = p.weight_sign ? (int32_t)(int8_t)v : (int32_t)v;
        for (uint64_t e = 0; e < n_k; e++) kernel[e] = k;
    } else {
        uint8_t *raw = (uint8_t *)arrays.get(SLOT_KERNEL_RAW, n_k, 1);
        pd_gather(mem, raw, 1, p.input_c, p.kh, p.kw, p.weight_addr, STRIDE_MODE_COMPACT, INT8);
        if (p.weight_sign) {
            for (uint64_t e = 0; e < n_k; e++) kernel[e] = (int8_t)raw[e];
        } else {
            for (uint64_t e = 0; e < n_k; e++) kernel[e] = raw[e];
        }
        if (p.kernel_rotate) rotate_kernels(kernel, p.input_c, taps);
    }

    uint8_t *result =
        (uint8_t *)arrays.get(SLOT_RESULT, (uint64_t)p.input_n * p.input_c * p.output_w, out_es);
    run_planes<uint8_t>(p, arrays, input, ext, (uint8_t)p.roi_const_val, result, out_es,
                        [&](const uint8_t *win, uint64_t j, int count, uint8_t *out) {
                            depthwise_core_quant((const int8_t *)win, kernel + j * taps, out, 0, 0,
                                                 1, count, (int)p.kh, (int)p.kw, 0, 0,
                                                 (int)p.output_prec, p.input_sign, p.weight_sign,
                                                 0, 0, 1);
                        });
    scatter_result(mem, p, result);
    return 0;
}

// FP16 / BFP16 (T uint16_t) and FP32 (T uint32_t): elements move as raw bits.
template <typename T>
int roi_depthwise_float(int node_idx, const ROI_DEPTHWISE_PARAM &p, const char *fn) {
    constexpr int es = (int)sizeof(T);
    check_float_prec(p, fn);
    check_sizes(p, fn, es, es);
    if (!has_work(p)) return 0;
    const int prec = (int)p.input_prec;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    const uint64_t n_in = (uint64_t)p.input_n * p.input_c * p.input_h * p.input_w;
    T *input = (T *)arrays.get(SLOT_INPUT, n_in, es);
    pd_gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
           STRIDE_MODE_ALIGNED, prec);
    const roi_extent *ext = gather_extents(mem, arrays, p);

    const uint64_t taps = (uint64_t)p.kh * p.kw, n_k = (uint64_t)p.input_c * taps;
    T *kernel = (T *)arrays.get(SLOT_KERNEL, n_k, es);
    if (p.kernel_is_const) {
        const T k = (T)p.weight_addr;
        for (uint64_t e = 0; e < n_k; e++) kernel[e] = k;
    } else {
        pd_gather(mem, kernel, 1, p.input_c, p.kh, p.kw, p.weight_addr, STRIDE_MODE_COMPACT, prec);
        if (p.kernel_rotate) rotate_kernels(kernel, p.input_c, taps);
    }

    uint8_t *result =
        (uint8_t *)arrays.get(SLOT_RESULT, (uint64_t)p.input_n * p.input_c * p.output_w, es);
    const uint32_t zero_bias = 0;
    run_planes<T>(p, arrays, input, ext, (T)p.roi_const_val, result, es,
                  [&](const T *win, uint64_t j, int count, uint8_t *out) {
                      depthwise_core_float(win, kernel + j * taps, out, 0, &zero_bias, 1, count,
                                           (int)p.kh, (int)p.kw, (int)p.output_prec);
                  });
    scatter_result(mem, p, result);
    return 0;
}

int atomic_roi_depthwise_binary16(int node_idx, ROI_DEPTHWISE_PARAM p) {
    return roi_depthwise_float<uint16_t>(node_idx, p, "atomic_roi_depthwise_binary16");
}

int atomic_roi_depthwise_binary32(int node_idx, ROI_DEPTHWISE_PARAM p) {
    return roi_depthwise_float<uint32_t>(node_idx, p, "atomic_roi_depthwise_binary32");
}

}  // namespace

void atomic_roi_depthwise(int node_idx, const uint32_t *cmd) {
    ROI_DEPTHWISE_PARAM param;
    read_roi_depthwise_reg(cmd, &param);
    switch (param.input_prec) {
    case INT8: atomic_roi_depthwise_binary8(node_idx, param); return;
    case FP16:
    case BFP16: atomic_roi_depthwise_binary16(node_idx, param); return;
    case FP32: atomic_roi_depthwise_binary32(node_idx, param); return;
    default: break;
    }
    QK_ASSERT_AT(false, "atomic_roi_depthwise", 439, "0", "none.");
}
