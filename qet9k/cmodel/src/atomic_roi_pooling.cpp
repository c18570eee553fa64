// The ROI average and max pooling of the tensor engine (bd_func 1, eu_type 6
// and 7): one kh x kw window per region of the ROI table, cut at the region's
// top-left corner out of every (batch item, channel) plane and reduced by the
// pooling cores into one result row of output_w elements per plane.
//
// Before it allocates, the model refuses float input whose result precision
// differs from the input's (the result array holds input-format elements),
// an input or result that cannot fit one lane of local memory and a window
// larger than a lane. Regions reaching past the plane read the pad value
// (atomic_roi_window.h).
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

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_roi_pooling";

namespace {

using namespace qk::model;

enum { SLOT_INPUT, SLOT_TABLE, SLOT_EXTENTS, SLOT_WINDOWS, SLOT_RESULT };
static_assert(SLOT_RESULT < kHostArraySlots);

void read_roi_pool_reg(const uint32_t *cmd, ROI_POOL_PARAM *param) {
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    const uint32_t eu_type = f(BD_EU_TYPE);
    QK_ASSERT_AT(eu_type == PD_ROI_AVG || eu_type == PD_ROI_MAX, "read_roi_pool_reg", __LINE__,
                 "eu_type == PD_ROI_AVG || eu_type == PD_ROI_MAX", "none.");
    ROI_POOL_PARAM &p = *param;
    memset(&p, 0, sizeof(p));
    p.input_addr = f(POOL_INPUT_ADDR);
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
    p.scale.u32 = f(POOL_KERNEL_CONST_VAL);
    p.pad_value = f(POOL_ROI_CONST_VAL);
    p.input_sign = (uint8_t)f(POOL_INPUT_SIGN);
    p.input_prec = f(POOL_INPUT_PREC);
    p.output_prec = f(POOL_OUTPUT_PREC);
    p.average = eu_type == PD_ROI_AVG;
    p.rshift_num = 0;
    p.round_mode = ROUND_UP;
    p.lane_mask = get_lane_mask(cmd);
}

#define ROI_REFUSE(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

// The size refusals every width runs before it allocates.
void check_sizes(const ROI_POOL_PARAM &p, const char *fn, int in_es, int out_es) {
    const uint64_t in_lane =
        roi_lane_bytes(p.input_n, p.input_c, (uint64_t)p.input_h * p.input_w, in_es);
    const uint64_t out_lane = roi_lane_bytes(p.input_n, p.input_c, p.output_w, out_es);
    const uint64_t window = (uint64_t)p.kh * p.kw * in_es;
    ROI_REFUSE(fn, in_lane <= kRoiLaneBytes, "input_lane_bytes <= 0x40000");
    ROI_REFUSE(fn, out_lane <= kRoiLaneBytes, "output_lane_bytes <= 0x40000");
    ROI_REFUSE(fn, window <= kRoiLaneBytes, "window_bytes <= 0x40000");
}

bool has_work(const ROI_POOL_PARAM &p) { return (uint64_t)p.input_n * p.input_c * p.output_w != 0; }

// Gathers the input and the ROI table, cuts every plane's windows block by
// block, reduces them, and scatters the result under the lane mask. T is the
// raw element (uint8_t, uint16_t, uint32_t); reduce(windows, count, out)
// writes count results.
template <typename T, typename Reduce>
void roi_pool(int node_idx, const ROI_POOL_PARAM &p, const char *fn, int out_es, Reduce reduce) {
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);

    const uint64_t items = (uint64_t)p.input_n * p.input_c, ow = p.output_w;
    T *input = (T *)arrays.get(SLOT_INPUT, items * p.input_h * p.input_w, sizeof(T));
    pd_gather(mem, input, p.input_n, p.input_c, p.input_h, p.input_w, p.input_addr,
              STRIDE_MODE_ALIGNED, (int)p.input_prec);
    const roi_extent *ext = roi_gather_extents(mem, arrays, SLOT_TABLE, SLOT_EXTENTS, p.roi_addr,
                                               p.output_w, p.input_h, p.input_w, p.kh, p.kw);

    uint8_t *result = (uint8_t *)arrays.get(SLOT_RESULT, items * ow, out_es);
    roi_for_each_block<T>(arrays, SLOT_WINDOWS, input, items, p.input_h, p.input_w, ext, ow, p.kh,
                          p.kw, (T)p.pad_value,
                          [&](const T *win, uint64_t i, int count, uint64_t r0) {
                              reduce(win, count, result + (i * ow + r0) * out_es);
                          });
    pd_scatter(mem, result, p.input_n, p.input_c, 1, p.output_w, p.output_addr,
               (int)p.output_prec, p.lane_mask);
}

void atomic_roi_pooling_binary8(int node_idx, ROI_POOL_PARAM p) {
    const char *fn = "atomic_roi_pooling_binary8";
    const int out_es = view_bytesize((int)p.output_prec);
    check_sizes(p, fn, 1, out_es);
    if (!has_work(p)) return;
    // Shift 0, the factor unsigned, rounding up, INT16 results kept unsaturated.
    roi_pool<uint8_t>(node_idx, p, fn, out_es, [&](const uint8_t *win, int count, uint8_t *out) {
        pooling_core_quant((const int8_t *)win, out, p.scale, (int)p.output_prec, 1, count,
                           (int)p.kh, (int)p.kw, (int)p.rshift_num, p.input_sign, 0,
                           (int)p.round_mode, p.average, 1);
    });
}

// FP16 / BFP16 (T uint16_t) and FP32 (T uint32_t).
template <typename T>
void roi_pooling_float(int node_idx, const ROI_POOL_PARAM &p, const char *fn) {
    constexpr int es = (int)sizeof(T);
    ROI_REFUSE(fn, p.output_prec == p.input_prec, "param.output_prec == param.input_prec");
    check_sizes(p, fn, es, es);
    if (!has_work(p)) return;
    roi_pool<T>(node_idx, p, fn, es, [&](const T *win, int count, uint8_t *out) {
        pooling_core_float(win, out, p.scale, 1, count, (int)p.kh, (int)p.kw, (int)p.input_prec,
                           p.average);
    });
}

void atomic_roi_pooling_binary16(int node_idx, ROI_POOL_PARAM p) {
    roi_pooling_float<uint16_t>(node_idx, p, "atomic_roi_pooling_binary16");
}

void atomic_roi_pooling_binary32(int node_idx, ROI_POOL_PARAM p) {
    roi_pooling_float<uint32_t>(node_idx, p, "atomic_roi_pooling_binary32");
}

}  // namespace

void atomic_roi_pooling(int node_idx, const uint32_t *cmd) {
    ROI_POOL_PARAM param;
    read_roi_pool_reg(cmd, &param);
    switch (param.input_prec) {
    case INT8: atomic_roi_pooling_binary8(node_idx, param); return;
    case FP16:
    case BFP16: atomic_roi_pooling_binary16(node_idx, param); return;
    case FP32: atomic_roi_pooling_binary32(node_idx, param); return;
    default: break;
    }
    QK_ASSERT_AT(false, "atomic_roi_pooling", __LINE__, "0", "none.");
}
