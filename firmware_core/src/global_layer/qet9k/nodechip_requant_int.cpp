// Integer requantisation by multiplier, right shift and output zero point,
// and the form that subtracts an input zero point first. Single values run
// on the flat row tiling with input and output sharing one half of local
// memory; per-channel records are copied to local memory once and the tensor
// is cut in batches and rows.
#include "nodechip_requant_int.h"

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

// Two adaptors unpack a request and pick one of two kernels: plain integer requantisation, or the
// one that also takes an input offset. Each entry point packs its scalars into a requant_param,
// describes the local memory layout, and hands both to a shared runner. The runner moves the tiles
// and calls int_compute or zx_compute back with that parameter block. Both blocks live on the
// entry's stack, so the runner has to be done with them before the entry returns. For per-channel
// data the table and work addresses are known only after tiling, so the runner writes them into
// the block before the first tile.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_requant_int";

namespace {

using namespace qk::gl;

// Everything a tile callback needs besides its buffers and shape. The initialisers are positional,
// so the field order must stay in step with the entry points below. For single values table stays
// 0 and work is fixed up front; for per-channel data both start at 0 and are filled by
// requant_pc_run.
struct requant_param {
    local_addr_t table, work;
    bool pc;
    int multiplier;
    signed char shift;
    int input_offset, offset;
    data_type_t in, out;
    int mode;
    round_mode_t rm;
};

// Matches tile_compute_fn, so the runners can call it without knowing the kernel. input_offset is
// not passed on, since this kernel has no input offset.
void int_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const requant_param *p = (const requant_param *)param;
    nodechip_requant_int_local(in, out, p->table, p->work, t->n, t->c, t->h, t->w, p->pc,
                               p->multiplier, p->shift, p->offset, p->in, p->out, p->mode, p->rm);
}

// Counterpart of int_compute for the kernel with an input offset. It does not read mode, which is
// why its callers leave that field at 0.
void zx_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const requant_param *p = (const requant_param *)param;
    nodechip_requant_int_with_zx_local(in, out, p->table, p->work, t->n, t->c, t->h, t->w, p->pc,
                                       p->multiplier, p->shift, p->input_offset, p->offset, p->in,
                                       p->out, p->rm);
}

// The kernel computes modes 0 to 2 only; another mode would store tiles
// that were never computed, so it is refused before anything is issued
// (and issues nothing with the switch off).
bool mode_known(int mode, const char *func, int line) {
    const bool ok = mode >= 0 && mode <= 2;
    QK_REQ_ASSERT_AT(ok, func, line, "mode >= 0 && mode <= 2");
    return ok;
}

}  // namespace

void nodechip_requant_int_not_perchannel(global_addr_t input_global_addr,
                                         global_addr_t output_global_addr, int n, int c, int h,
                                         int w, int multiplier, signed char shift, int offset,
                                         data_type_t input_dtype, data_type_t output_dtype,
                                         int mode, round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_requant_int_not_perchannel";
    if (!mode_known(mode, kFunc, __LINE__)) return;
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__);
    if (count == 0) return;
    // Mode 2 needs no work tile, so its two halves take 8 banks each. The other modes let
    // work_halves shrink the halves to make room: 2 x 7 + 2 or 2 x 6 + 4 banks, again 16 in total.
    const bool need_buffer = mode == 0 || mode == 1;
    int64_t F = 8 * (int64_t)bank_bytes(), work = 0;
    if (need_buffer) work_halves(input_dtype, output_dtype, &F, &work);
    // Mode 0 works in 32 bits, mode 1 in the input type.
    const int work_size = mode == 0 ? 4 : tpu_data_type_size(input_dtype);
    // The work tile starts at 2F, right behind the two halves. In mode 2 nothing is reserved
    // there.
    requant_param rp{0, (local_addr_t)(2 * F), false, multiplier, shift, 0, offset,
                     input_dtype, output_dtype, mode, round_mode};
    // need_buffer is passed as check_work as well: in mode 2 the work size is 0 and the work check
    // would refuse any tile.
    const half_single plan{count, input_global_addr, output_global_addr, input_dtype, output_dtype,
                        F, work, work_size, need_buffer, QK_SRC_PATH, kFunc, __LINE__, __LINE__,
                        "bottom_offset + rows_slice * aligned_tensor_w * t_size <= "
                        "local_mem_capacity",
                        "!need_buffer || rows_slice * aligned_tensor_w * b_size <= "
                        "buffer_mem_capacity",
                        int_compute, &rp};
    half_single_run(&plan);
}

void nodechip_requant_int(global_addr_t input_global_addr, global_addr_t output_global_addr,
                          global_addr_t requant_global_addr, int n, int c, int h, int w,
                          bool is_perchannel, int multiplier, signed char shift, int offset,
                          data_type_t input_dtype, data_type_t output_dtype, int mode,
                          bool lane_layout, round_mode_t round_mode) {
    // A single multiplier needs no table, so requant_global_addr and lane_layout are ignored on
    // this path.
    if (!is_perchannel)
        return nodechip_requant_int_not_perchannel(input_global_addr, output_global_addr, n, c, h,
                                                   w, multiplier, shift, offset, input_dtype,
                                                   output_dtype, mode, round_mode);
    static constexpr const char *kFunc = "nodechip_requant_int";
    // Comes before the count, so an unknown mode is refused even for an empty tensor.
    if (!mode_known(mode, kFunc, __LINE__)) return;
    if (quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__) == 0) return;
    // Channels are dealt out over the lanes, so G is the number of channel rows each lane holds:
    // 100 channels on 64 lanes give G = 2.
    const int64_t G = qk::ceil_div(c, tpu_npu_num());
    // Formed in 64 bits because h * w may pass the int range. The narrowing to int in the plan
    // relies on the count check above: n and c are at least 1, so HW is no larger than the
    // accepted count.
    const int64_t HW = (int64_t)h * w;
    requant_param rp{0, 0, true, multiplier, shift, 0, offset, input_dtype, output_dtype, mode,
                     round_mode};
    // Must agree with what the kernel uses in each mode, because the table is placed directly
    // behind this area. Mode 0 takes one extra 32-bit word per channel row on top of its 32-bit
    // tile.
    const requant_work work = mode == 0   ? REQUANT_WORK_I32_WORDS
                              : mode == 1 ? REQUANT_WORK_I32
                                          : REQUANT_WORK_NONE;
    // Each channel has three 32-bit words. In the lane layout one row per lane already holds all
    // its channels at a pitch of 16 words, the last one cut to 3: G = 2 gives 16 + 3 = 19 words.
    // Otherwise there is one row of 3 words per channel, and the aligned local strides spread them
    // out.
    const dim4 table_shape = lane_layout ? dim4{1, tpu_npu_num(), 1, (int)(16 * (G - 1) + 3)}
                                         : dim4{1, c, 1, 3};
    // H x W is one axis of tiles of at most 65534 elements.
    const requant_pc_plan p{input_global_addr, output_global_addr, requant_global_addr, n, c,
                            (int)HW, 1, 65534, input_dtype, output_dtype, work,
                            G * tpu_eu_num(DT_FP32) * 4, table_shape, DT_INT32, false,
                            QK_SRC_PATH, kFunc, __LINE__, false, true, __LINE__, int_compute,
                            &rp, &rp.table, &rp.work};
    requant_pc_run(&p);
}

void nodechip_requant_int_with_zx_not_perchannel(
    global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c, int h, int w,
    int multiplier, signed char shift, int input_offset, int offset, data_type_t input_dtype,
    data_type_t output_dtype, round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_requant_int_with_zx_not_perchannel";
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__);
    if (count == 0) return;
    const int64_t B = bank_bytes();
    const int64_t in = tpu_data_type_size(input_dtype), out = tpu_data_type_size(output_dtype);
    // Two halves of 5 banks hold the input and output of alternate steps; the work tile follows at
    // 10 banks and may take 6.
    const int64_t F = 5 * B;
    flat_tiling_t t;
    flat_tiling_init_half(&t, count, input_dtype, output_dtype, F, 0, 0, false);
    if (t.steps == 0) return;
    const int64_t rows = t.rows_per_step, w_ = t.w;
    QK_REQ_ASSERT_AT(rows * w_ * (in + out) <= F, kFunc, __LINE__,
                     "rows_slice * tensor_w * (b_size + t_size) <= local_mem_capacity");
    // The work tile has 16-bit elements. With one-byte input and output the check above already
    // leaves at most 2.5 banks of elements, hence 5 banks of work; this one states the limit on
    // its own.
    QK_REQ_ASSERT_AT(rows * w_ * 2 <= 6 * B, kFunc, __LINE__,
                     "rows_slice * tensor_w * tpu_data_type_size(DT_INT16) <= bank_size * 6");
    // The output half starts at F / 2 unless a wider output needs more: the
    // rows of a step always fit input and output together.
    int64_t X = F / 2;
    // Say F = 81920 with one-byte input, two-byte output and 25600 elements per step. The output
    // needs 51200 bytes but only 40960 lie behind F / 2, so X becomes 25600 and the output ends at
    // 76800, inside the half.
    if (out * rows * w_ > F - X) X = align_up(in * rows * w_, 64);
    requant_param rp{0, (local_addr_t)(10 * B), false, multiplier, shift, input_offset, offset,
                     input_dtype, output_dtype, 0, round_mode};
    // Input j lies at j x F and output j at j x F + X, so both streams step by the same F from one
    // buffer to the other.
    const flat_pipeline_t pl{input_global_addr, output_global_addr, input_dtype, output_dtype,
                             0, (uint32_t)F, (local_addr_t)X, (uint32_t)F, zx_compute, &rp};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_COMPUTE, SWPL_STAGE_LOAD};
    flat_pipeline_run(&t, kOrder, &pl);
}

void nodechip_requant_int_with_zx(global_addr_t input_global_addr,
                                  global_addr_t output_global_addr,
                                  global_addr_t requant_global_addr, int n, int c, int h, int w,
                                  bool is_perchannel, int multiplier, signed char shift,
                                  int input_offset, int offset, data_type_t input_dtype,
                                  data_type_t output_dtype, bool lane_layout,
                                  round_mode_t round_mode) {
    if (!is_perchannel)
        return nodechip_requant_int_with_zx_not_perchannel(
            input_global_addr, output_global_addr, n, c, h, w, multiplier, shift, input_offset,
            offset, input_dtype, output_dtype, round_mode);
    static constexpr const char *kFunc = "nodechip_requant_int_with_zx";
    if (quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__) == 0) return;
    const int64_t G = qk::ceil_div(c, tpu_npu_num());
    requant_param rp{0, 0, true, multiplier, shift, input_offset, offset, input_dtype,
                     output_dtype, 0, round_mode};
    // The entries are counted in bytes here. A channel takes 14 bytes: 2 and 12. In the lane
    // layout the 12-byte parts have a pitch of 64 bytes, so G = 2 gives 4 + 64 + 12 = 80; with G =
    // 1 both layouts come to 14.
    const dim4 table_shape = lane_layout
                                 ? dim4{1, tpu_npu_num(), 1, (int)(2 * G + 64 * (G - 1) + 12)}
                                 : dim4{1, c, 1, 14};
    // Unlike the form without input offset, h and w stay separate and h itself is the row cap, so
    // tiles are cut at whole rows only.
    const requant_pc_plan p{input_global_addr, output_global_addr, requant_global_addr, n, c, h,
                            w, h, input_dtype, output_dtype, REQUANT_WORK_I16,
                            G * tpu_eu_num(DT_FP32) * 4 + 2 * G, table_shape, DT_INT8, false,
                            QK_SRC_PATH, kFunc, __LINE__, false, true, __LINE__, zx_compute, &rp,
                            &rp.table, &rp.work};
    requant_pc_run(&p);
}

namespace {

// The zero point of the dynamic record, read by the width the mode and the
// output type give; an output type that is no integer type reads 0.
int read_offset(const dyn_requant_int_global_param_t &p, data_type_t out_dtype) {
    int32_t w32;
    int16_t s16;
    uint16_t u16;
    // All three copies read the same leading bytes; only the width and sign differ. Bytes FF FF
    // give -1 as s16 and 65535 as u16.
    memcpy(&w32, p.offset, 4);
    memcpy(&s16, p.offset, 2);
    memcpy(&u16, p.offset, 2);
    // Modes 0 and 1 choose the width by the record's own output type.
    if (p.mode == 0 || p.mode == 1) {
        switch (p.dst_dtype) {
        case QK_DTYPE_INT32:
        case QK_DTYPE_UINT32: return w32;
        case QK_DTYPE_INT16: return s16;
        case QK_DTYPE_UINT16: return u16;
        case QK_DTYPE_INT8:
        case QK_DTYPE_UINT8: return p.offset[0];
        default: return 0;
        }
    }
    // Mode 2 reads 16 bits whatever the width of the output type; only the sign follows that type.
    if (!tpu_is_data_type_int(out_dtype)) return 0;
    return tpu_is_data_type_signed(out_dtype) ? (int)s16 : (int)u16;
}

}  // namespace

void api_requant_int_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                            const dyn_requant_int_global_param_t *param) {
    dyn_requant_int_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_requant_int_global",
                                      __LINE__);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    const int offset = read_offset(p, out_dtype);
    // The second input spec is touched only for per-channel data, so a caller with a single
    // multiplier may pass just one.
    const global_addr_t table = p.is_perchannel ? input_spec[1].addr : 0;
    const dim4 &s = in.shape;
    // 8-bit inputs take the form with an input offset, where p.mode plays no part beyond
    // read_offset. For other input types p.input_offset is dropped and the mode selects the kernel
    // path.
    if (in.dtype == QK_DTYPE_INT8 || in.dtype == QK_DTYPE_UINT8) {
        nodechip_requant_int_with_zx(in.addr, output_spec[0].addr, table, s.n, s.c, s.h, s.w,
                                     p.is_perchannel != 0, p.multiplier, p.shift, p.input_offset,
                                     offset, in_dtype, out_dtype, p.lane_layout != 0, rm);
        return;
    }
    nodechip_requant_int(in.addr, output_spec[0].addr, table, s.n, s.c, s.h, s.w,
                         p.is_perchannel != 0, p.multiplier, p.shift, offset, in_dtype, out_dtype,
                         p.mode, p.lane_layout != 0, rm);
}

namespace qk {

// Request form of the plain kernel: it has no input offset and no lane layout, even for 8-bit
// input. Only the value 1 selects per-channel here, whereas api_requant_int_global accepts any
// non-zero value. The rounding is derived from the mode: -2.5 becomes -2 with half up in mode 2
// and -3 with half away from zero otherwise.
void api_requant_int_request(const void *record) {
    qk_api_requant_int_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    nodechip_requant_int(api.input_global_addr, api.output_global_addr, api.requant_global_addr,
                         api.n, api.c, api.h, api.w, api.is_perchannel == 1, api.multiplier,
                         api.shift, api.offset, in_dtype, out_dtype, api.mode, false,
                         api.mode == 2 ? RM_HALF_UP : RM_HALF_AWAY_FROM_ZERO);
}

}  // namespace qk
