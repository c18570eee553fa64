// Dequantisation layers: integer tensors in global memory brought to a float
// type by offset and scale, or to a wider integer type by offset,
// multiplier and shift. One scale for the whole tensor runs on the flat row
// tiling; per-channel parameters are copied to local memory first and the
// tensor is cut in n, h, w (and channels when the table does not fit).
#include "nodechip_dequant.h"

#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "../quant_layer_util.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/qet9k/nodechip_dequant";

namespace {

using namespace qk::gl;

constexpr const char *kTableExpr4 =
    "(int)(dequant_local_offset + dequant_pc_size) <= 4 * (tpu_local_mem_size_per_npu() / "
    "tpu_bank_num()) && \"dequant_pc_size should be less than 4*BANK_SIZE\"";
constexpr const char *kTableExpr1 =
    "(int)(dequant_local_offset + dequant_pc_size) <= (tpu_local_mem_size_per_npu() / "
    "tpu_bank_num()) && \"dequant_pc_size should be less than BANK_SIZE\"";

data_type_t smaller_type(data_type_t in, data_type_t out) {
    return tpu_data_type_size(out) < tpu_data_type_size(in) ? out : in;
}

int larger_size(data_type_t a, data_type_t b) {
    const int x = tpu_data_type_size(a), y = tpu_data_type_size(b);
    return x > y ? x : y;
}

// ---- single forms ----------------------------------------------------------------------

struct float_param {
    float scale;
    int16_t offset;
    data_type_t in, out;
};

void float_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const float_param *p = (const float_param *)param;
    nodechip_dequant_float_local(in, out, 0, t->n, t->c, t->h, p->scale, t->w, false, p->offset,
                                 p->in, p->out);
}

struct int_param {
    local_addr_t work;
    bool pc;
    int multiplier;
    signed char shift;
    int16_t offset;
    int mode, mode1_shift;
    data_type_t in, out;
    round_mode_t rm;
};

void int_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const int_param *p = (const int_param *)param;
    nodechip_dequant_int_local(in, out, 0, p->work, t->n, t->c, t->h, t->w, p->pc, p->multiplier,
                               p->shift, p->offset, p->mode, p->mode1_shift, p->in, p->out,
                               p->rm);
}

void float_pc_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const float_param *p = (const float_param *)param;
    nodechip_dequant_float_local(in, out, 0, t->n, t->c, t->h, p->scale, t->w, true, p->offset,
                                 p->in, p->out);
}

// A mode the local kernel does not compute: its own check ends the process
// under the switch; without the switch nothing is issued.
bool int_mode_known(int mode, int mode1_shift, data_type_t in, data_type_t out,
                    round_mode_t rm) {
    if (mode == 0 || mode == 1) return true;
    if (get_atomic_cmodel_assert_enable())
        nodechip_dequant_int_local(0, 0, 0, 0, 1, 1, 1, 1, false, 0, 0, 0, mode, mode1_shift, in,
                                   out, rm);
    return false;
}

// ---- per-channel forms -----------------------------------------------------------------

struct nchw_split {
    bool c_split;
    int sn, sh, sw, sc;
};

// Section counts of n, h, w (and c) so that a tile fits the budget: n is
// split first, one more section at a time, then h, then w, and channels only
// when all three are fully split.
bool split_nchw(int64_t need, int64_t budget, int n, int c, int h, int w, int elem_size,
                bool *c_split, int *sn, int *sh, int *sw, int *sc) {
    if (need <= budget) return true;
    auto fits = [&] {
        const int64_t P = *c_split ? qk::ceil_div(qk::ceil_div(c, *sc), 64) : qk::ceil_div(c, 64);
        const int64_t plane =
            align_up(mul_sat(mul_sat(qk::ceil_div(h, *sh), qk::ceil_div(w, *sw)), elem_size), 64);
        return mul_sat(mul_sat(plane, P), qk::ceil_div(n, *sn)) <= budget;
    };
    // One more section at a time, in the order above, up to the first count
    // that fits: a tile only shrinks as a count grows, so each count is found
    // by halving (a walk past a billion sections would take seconds).
    auto advance = [&](int *count, int limit) {
        if (*count >= limit) return false;
        const int from = *count;
        const int64_t s = qk::gl::smallest_fitting(from + 1, limit, [&](int64_t k) {
            *count = (int)k;
            return fits();
        });
        *count = (int)std::min<int64_t>(s, limit);
        return s <= limit;
    };
    if (advance(sn, n) || advance(sh, h) || advance(sw, w)) return true;
    if (!*c_split) {
        *c_split = true;
        if (fits()) return true;
    }
    if (advance(sc, c)) return true;
    QK_REQ_ASSERT_AT(false, "split_nchw", __LINE__, "0");
    return false;
}

// The per-channel road shared by the float and integer forms: the table
// (R words per channel) at local 0, once or per channel chunk, and the tiles.
struct pc_plan {
    global_addr_t input, output, table;
    int n, c, h, w;
    data_type_t in, out;
    int R;          // table words per channel
    int elem_size;  // S of the fit
    tile_compute_fn compute;
    void *param;
};

void copy_table(global_addr_t table, int cpos, int chunk, int R) {
    const dim4 shape = {1, chunk, 1, R};
    const dim4 gs = {chunk * R, R, R, 1};
    tpu_gdma_cpy_S2L(0, table + (uint64_t)cpos * (uint64_t)R * 4u, &shape, nullptr, &gs,
                     DT_INT32);
}

void run_per_channel(const pc_plan &p) {
    const int B = bank_bytes();
    const int L = tpu_npu_num();
    nchw_split s{p.c > 65535, 1, 1, 1, 1};
    if (s.c_split) s.sc = (int)qk::ceil_div(p.c, 65535);
    const int64_t G = s.c_split ? qk::ceil_div(65535, L) : qk::ceil_div(p.c, L);
    // Saturating: the size of a vast tensor stays comparable with the budget.
    const int64_t need = mul_sat(
        mul_sat(mul_sat(G, p.n), align_up((int64_t)p.h * p.w, tpu_eu_num(p.in))), p.elem_size);
    if (!split_nchw(need, 3 * (int64_t)B, p.n, p.c, p.h, p.w, p.elem_size, &s.c_split, &s.sn, &s.sh,
                    &s.sw, &s.sc))
        return;
    // The table, the input and the output, each moved whole over the tiles,
    // are checked before the first command with the DMA model's range check,
    // in the order the first tile reaches them: one that runs past the end
    // of global memory is refused at once, with the model running the
    // commands or only recording them (nothing else would end the tiles then).
    const int64_t count = mul_sat(mul_sat(mul_sat(p.n, p.c), p.h), p.w);
    qk::gl::check_operand_of(p.table, mul_sat(p.c, p.R), DT_INT32, false);
    qk::gl::check_operand_of(p.input, count, p.in, false);
    qk::gl::check_operand_of(p.output, count, p.out, true);
    const int cs = s.c_split ? p.c / s.sc : p.c;
    if (!s.c_split) copy_table(p.table, 0, p.c, p.R);
    for (int cpos = 0; cpos < p.c; cpos += cs) {
        const int chunk = cs < p.c - cpos ? cs : p.c - cpos;
        if (s.c_split) copy_table(p.table, cpos, chunk, p.R);
        const tile_road r{p.input,     p.output,    p.in,        p.out,  p.n,
                          p.c,         p.h,         p.w,         cpos,   chunk,
                          p.n / s.sn,  p.h / s.sh,  p.w / s.sw,  (local_addr_t)(4 * B),
                          (local_addr_t)(10 * B), (uint32_t)(3 * B), (uint32_t)(3 * B),
                          p.compute, p.param};
        tile_road_run(&r);
    }
}

// The table of G channels per lane (R words each, one EU line apart) must
// fit its banks.
void check_table(int c, int banks, const char *func, int line, const char *expr) {
    const int64_t L = tpu_npu_num();
    const int64_t G = c > 65535 ? qk::ceil_div(65535, L) : qk::ceil_div(c, L);
    const int64_t size = G * tpu_eu_num(DT_FP32) * 4;
    QK_REQ_ASSERT_AT(size <= (int64_t)banks * bank_bytes(), func, line, expr);
}

}  // namespace

void nodechip_dequant_float_not_perchannel(global_addr_t input_global_addr,
                                           global_addr_t output_global_addr, int n, int c, int h,
                                           float scale, int w, int16_t offset,
                                           data_type_t input_dtype, data_type_t output_dtype) {
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH,
                                      "nodechip_dequant_float_not_perchannel", __LINE__);
    const int B = bank_bytes();
    flat_tiling_t t;
    flat_tiling_init(&t, count, 32768, smaller_type(input_dtype, output_dtype), 4 * B,
                     larger_size(input_dtype, output_dtype));
    // The steps read the input and write the output whole: both are checked
    // before the first command, as on the per-channel road.
    if (t.steps > 0) {
        qk::gl::check_operand_of(input_global_addr, count, input_dtype, false);
        qk::gl::check_operand_of(output_global_addr, count, output_dtype, true);
    }
    float_param fp{scale, offset, input_dtype, output_dtype};
    const flat_pipeline_t pl{input_global_addr, output_global_addr, input_dtype, output_dtype,
                             0, (uint32_t)(4 * B), (local_addr_t)(8 * B), (uint32_t)(4 * B),
                             float_compute, &fp};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &pl);
}

void nodechip_dequant_float(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            global_addr_t dequant_global_addr, int n, int c, int h, float scale,
                            int w, bool is_perchannel, int16_t offset, data_type_t input_dtype,
                            data_type_t output_dtype) {
    if (!is_perchannel)
        return nodechip_dequant_float_not_perchannel(input_global_addr, output_global_addr, n, c,
                                                     h, scale, w, offset, input_dtype,
                                                     output_dtype);
    if (quant_count(n, c, h, w, QK_SRC_PATH, "nodechip_dequant_float", __LINE__) == 0) return;
    check_table(c, 4, "nodechip_dequant_float", __LINE__, kTableExpr4);
    float_param fp{scale, offset, input_dtype, output_dtype};
    const pc_plan p{input_global_addr, output_global_addr, dequant_global_addr, n, c, h, w,
                    input_dtype, output_dtype, 2, larger_size(input_dtype, output_dtype),
                    float_pc_compute, &fp};
    run_per_channel(p);
}

void nodechip_dequant_int_not_perchannel(global_addr_t input_global_addr,
                                         global_addr_t output_global_addr, int n, int c, int h,
                                         int w, int multiplier, signed char shift, int16_t offset,
                                         int mode, int mode1_shift, data_type_t input_dtype,
                                         data_type_t output_dtype, round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_dequant_int_not_perchannel";
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__);
    if (count == 0) return;
    if (!int_mode_known(mode, mode1_shift, input_dtype, output_dtype, round_mode)) return;
    const int64_t B = bank_bytes();
    const int in = tpu_data_type_size(input_dtype), out = tpu_data_type_size(output_dtype);
    // Mode 1 needs a 32-bit work tile: the halves shrink to make room.
    int64_t F = 8 * B, H = 0;
    if (mode == 1) {
        if (in == 4 || out == 4) {
            F = 6 * B;
            H = 4 * B;
        } else if (in == 1 && out == 1) {
            F = 4 * B;
            H = 8 * B;
        } else {
            F = 5 * B;
            H = 6 * B;
        }
    }
    int_param ip{(local_addr_t)(2 * F), false, multiplier, shift, offset, mode, mode1_shift,
                 input_dtype, output_dtype, round_mode};
    const half_single plan{count, input_global_addr, output_global_addr, input_dtype, output_dtype,
                        F, H, 4, mode == 1, QK_SRC_PATH, kFunc, __LINE__, __LINE__,
                        "bottom_offset + rows_slice * aligned_tensor_w * t_size <= "
                        "local_mem_capacity",
                        "!(mode == 1) || rows_slice * aligned_tensor_w * I32 <= "
                        "buffer_mem_capacity",
                        int_compute, &ip};
    half_single_run(&plan);
}

void nodechip_dequant_int(global_addr_t input_global_addr, global_addr_t output_global_addr,
                          global_addr_t dequant_global_addr, int n, int c, int h, int w,
                          bool is_perchannel, int multiplier, signed char shift, int16_t offset,
                          int mode, int mode1_shift, data_type_t input_dtype,
                          data_type_t output_dtype, round_mode_t round_mode) {
    if (!is_perchannel)
        return nodechip_dequant_int_not_perchannel(input_global_addr, output_global_addr, n, c, h,
                                                   w, multiplier, shift, offset, mode,
                                                   mode1_shift, input_dtype, output_dtype,
                                                   round_mode);
    static constexpr const char *kFunc = "nodechip_dequant_int";
    if (quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__) == 0) return;
    if (!int_mode_known(mode, mode1_shift, input_dtype, output_dtype, round_mode)) return;
    if (mode == 0)
        check_table(c, 4, kFunc, __LINE__, kTableExpr4);
    else
        check_table(c, 1, kFunc, __LINE__, kTableExpr1);
    int_param ip{(local_addr_t)(mode == 1 ? bank_bytes() : 0), true, multiplier, shift, offset,
                 mode, mode1_shift, input_dtype, output_dtype, round_mode};
    const pc_plan p{input_global_addr, output_global_addr, dequant_global_addr, n, c, h, w,
                    input_dtype, output_dtype, 3,
                    mode == 1 ? 4 : larger_size(input_dtype, output_dtype), int_compute, &ip};
    run_per_channel(p);
}

// ---- entry adaptors --------------------------------------------------------------------

void api_dequant_float_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const dyn_dequant_fp_param_t *param) {
    dyn_dequant_fp_param_t p;
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_dequant_float_global",
                                      __LINE__);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const global_addr_t table = p.is_perchannel ? input_spec[1].addr : 0;
    nodechip_dequant_float(in.addr, output_spec[0].addr, table, in.shape.n, in.shape.c,
                           in.shape.h, p.scale, in.shape.w, p.is_perchannel != 0,
                           (int16_t)p.offset, in_dtype, out_dtype);
}

void api_dequant_int_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const dyn_dequant_int_global_spec_t *param) {
    dyn_dequant_int_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_dequant_int_global",
                                      __LINE__);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)p.src_dtype);
    nodechip_dequant_int(in.addr, output_spec[0].addr, input_spec[1].addr, in.shape.n,
                         in.shape.c, in.shape.h, in.shape.w, p.is_perchannel != 0, p.multiplier,
                         p.shift, (int16_t)p.offset, p.mode, p.mode1_shift, in_dtype, out_dtype,
                         rm);
}

// ---- request handlers ------------------------------------------------------------------

int32_t qk_api_dequant_float(const void *payload, uint32_t size) {
    qk_api_dequant_float_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_dequant",
                              QK_API_DEQUANT_FLOAT_SIZE_LINE, "qk_api_dequant_float",
                              "size == sizeof(qk_api_dequant_float_t)");
    tpu_initialize();
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    nodechip_dequant_float(api.input_global_addr, api.output_global_addr,
                           api.dequant_global_addr, api.n, api.c, api.h, api.scale, api.w,
                           api.is_perchannel == 1, api.offset, in_dtype, out_dtype);
    tpu_poll();
    return 0;
}

int32_t qk_api_dequant_int(const void *payload, uint32_t size) {
    qk_api_dequant_int_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_dequant",
                              QK_API_DEQUANT_INT_SIZE_LINE, "qk_api_dequant_int",
                              "size == sizeof(qk_api_dequant_int_t)");
    tpu_initialize();
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)api.round_mode);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    nodechip_dequant_int(api.input_global_addr, api.output_global_addr, api.dequant_global_addr,
                         api.n, api.c, api.h, api.w, api.is_perchannel == 1, api.multiplier,
                         api.shift, api.offset, api.mode, api.mode1_shift, in_dtype, out_dtype,
                         rm);
    tpu_poll();
    return 0;
}
