// Float requantisation: x x scale + offset through FP32, cast with a rounding
// mode. One scale for the whole tensor runs on the flat row tiling with input
// and output sharing one half of local memory; per-channel scales are copied
// to local memory once and the tensor is cut in batches and rows.
#include "nodechip_requant_float.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "../quant_layer_util.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Applies a float scale and zero point to an integer or float tensor in global memory, tile by
// tile. Two entry points, one fed by tensor specs and one by a raw request record, decode their
// arguments and meet in nodechip_requant_float, which picks the whole-tensor or the per-channel
// plan. Either plan carries requant_compute and a pointer to a requant_param on the caller's
// stack, so the runner must be done with it before the function returns. Mode 0 needs a work area
// in local memory beside input and output; other modes ask for none.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_requant_float";

namespace {

using namespace qk::gl;

struct requant_param {
    // In the whole-tensor form table stays 0 and work is fixed before the run. In the per-channel
    // form both start at 0 and their addresses go into the plan, so requant_compute reads them
    // afresh for each tile.
    local_addr_t table, work;
    float scale;
    int32_t offset_bits;  // the zero point as FP32 bits, as the kernel takes it
    data_type_t in, out;
    int mode;
    round_mode_t rm;
    bool pc;
};

// The local kernel takes scale between c and h, while the global functions take it between h and
// w. Swapping them would still compile, through silent int and float conversions.
void requant_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const requant_param *p = (const requant_param *)param;
    nodechip_requant_float_local(in, out, p->table, p->work, t->n, t->c, p->scale, t->h, t->w,
                                 p->pc, p->offset_bits, p->in, p->out, p->mode, p->rm);
}

// Converts the value first and then copies its bits: offset 1 becomes 1.0f, returned as
// 0x3F800000. Integers beyond 2^24 in magnitude may be rounded by the conversion.
int32_t fp32_bits(int offset) {
    const float f = (float)offset;
    int32_t b;
    memcpy(&b, &f, sizeof(b));
    return b;
}

// The arithmetic road's work tile holds FP32 values, or the input's own for
// a 16-bit float input.
bool half_float(data_type_t t) { return t == DT_FP16 || t == DT_BFP16; }

}  // namespace

void nodechip_requant_float_not_perchannel(global_addr_t input_global_addr,
                                           global_addr_t output_global_addr, int n, int c, int h,
                                           float scale, int w, int offset,
                                           data_type_t input_dtype, data_type_t output_dtype,
                                           int mode, round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_requant_float_not_perchannel";
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__);
    if (count == 0) return;
    // F is the byte size of one half. Without a work area each half gets 8 banks; mode 0 lets
    // work_halves set both sizes from the two types. This must precede rp, whose work address is 2
    // * F, just past both halves.
    int64_t F = 8 * (int64_t)bank_bytes(), work = 0;
    if (mode == 0) work_halves(input_dtype, output_dtype, &F, &work);
    const int work_size = half_float(input_dtype) ? tpu_data_type_size(input_dtype) : 4;
    requant_param rp{0,    (local_addr_t)(2 * F), scale, fp32_bits(offset), input_dtype,
                     output_dtype, mode, round_mode, false};
    const half_single plan{count, input_global_addr, output_global_addr, input_dtype, output_dtype,
                        F, work, work_size, mode == 0, QK_SRC_PATH, kFunc, __LINE__, __LINE__,
                        "bottom_offset + rows_slice * aligned_tensor_w * t_size <= "
                        "local_mem_capacity",
                        "!(mode == 0) || rows_slice * aligned_tensor_w * b_size <= "
                        "buffer_mem_capacity",
                        requant_compute, &rp};
    half_single_run(&plan);
}

void nodechip_requant_float(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            global_addr_t requant_global_addr, int n, int c, int h, float scale,
                            int w, bool is_perchannel, int offset, data_type_t input_dtype,
                            data_type_t output_dtype, int mode, round_mode_t round_mode) {
    // The table address is not used on this path, so callers may pass 0 for it.
    if (!is_perchannel)
        return nodechip_requant_float_not_perchannel(input_global_addr, output_global_addr, n, c,
                                                     h, scale, w, offset, input_dtype,
                                                     output_dtype, mode, round_mode);
    static constexpr const char *kFunc = "nodechip_requant_float";
    if (quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__) == 0) return;
    // Largest number of channels on one lane: 100 channels over 64 lanes give 2.
    const int64_t G = qk::ceil_div(c, tpu_npu_num());
    // A nonzero mode reads the aligned records of the instruction, mode 0
    // the packed pairs of the arithmetic road.
    const bool packed = mode == 0;
    requant_param rp{0,           0,    scale,       fp32_bits(offset), input_dtype,
                     output_dtype, mode, round_mode, true};
    requant_work work = REQUANT_WORK_NONE;
    if (mode == 0) work = half_float(input_dtype) ? REQUANT_WORK_INPUT : REQUANT_WORK_I32;
    // Table bytes per lane: a packed channel takes two 32-bit words, so G = 2 needs 16 bytes.
    // Otherwise each channel fills a whole EU line, 64 bytes if a line holds 16 FP32 values, so G
    // = 2 needs 128.
    const requant_pc_plan p{input_global_addr, output_global_addr, requant_global_addr, n, c, h,
                            w, h, input_dtype, output_dtype, work,
                            packed ? G * 8 : G * tpu_eu_num(DT_FP32) * 4, {1, c, 1, 2}, DT_INT32,
                            packed, QK_SRC_PATH, kFunc, __LINE__, true, false, __LINE__,
                            requant_compute, &rp, &rp.table, &rp.work};
    requant_pc_run(&p);
}

void api_requant_float_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const dyn_requant_fp_global_param_t *param) {
    dyn_requant_fp_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_requant_float_global",
                                      __LINE__);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    // The second spec is read only for per-channel scales, so a whole-tensor call may supply just
    // one.
    const global_addr_t table = p.is_perchannel ? input_spec[1].addr : 0;
    nodechip_requant_float(in.addr, output_spec[0].addr, table, in.shape.n, in.shape.c,
                           in.shape.h, p.scale, in.shape.w, p.is_perchannel != 0, p.offset,
                           in_dtype, out_dtype, p.mode, rm);
}

namespace qk {

// The record must hold a full qk_api_requant_float_t, since that many bytes are copied.
void api_requant_float_request(const void *record) {
    qk_api_requant_float_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    // Only is_perchannel equal to 1 selects the table here, whereas the spec entry accepts any
    // nonzero value. Rounding follows from the mode: a tie such as 2.5 goes to 3 in mode 0 and to
    // 2 in the others.
    nodechip_requant_float(api.input_global_addr, api.output_global_addr,
                           api.requant_global_addr, api.n, api.c, api.h, api.scale, api.w,
                           api.is_perchannel == 1, api.offset, in_dtype, out_dtype, api.mode,
                           api.mode == 0 ? RM_HALF_AWAY_FROM_ZERO : RM_HALF_TO_EVEN);
}

}  // namespace qk
