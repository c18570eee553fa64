// Multiply-shift of an 8-bit tensor in global memory: flat row steps whose
// input and output share one half of local memory (eight banks, or five with
// a 16-bit work tile), issued store, compute, load.
#include "nodechip_mulshift_fix8b.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_shift.h"
#include "qk_fatal.h"
#include "quant_layer_util.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Requantizes 8-bit data by an integer multiplier and a shift, streaming it from global memory
// through local memory and back. api_mulshift_global unpacks the request and folds the input shape
// to four extents; nodechip_mulshift_fix8b checks the types, flattens the tensor into rows and
// plans the steps. The pipeline then calls mulshift_compute on each loaded tile, with the
// constants and the work address passed through mulshift_param. The local layout depends on
// whether the type mix needs a 16-bit work tile.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_mulshift_fix8b";

namespace {

using namespace qk::gl;

// Lives on the stack of nodechip_mulshift_fix8b and is reached through a bare pointer, so the
// pipeline must finish before that function returns.
struct mulshift_param {
    local_addr_t work;
    int multiplier, shift;
    data_type_t in, scale, out;
    round_mode_t rm;
};

void mulshift_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const mulshift_param *p = (const mulshift_param *)param;
    nodechip_mulshift_fix8b_local(in, p->work, out, t, p->multiplier, p->shift, p->in, p->scale,
                                  p->out, p->rm);
}

bool is_8bit(data_type_t t) { return t == DT_INT8 || t == DT_UINT8; }

}  // namespace

void nodechip_mulshift_fix8b(global_addr_t input_global_addr, global_addr_t output_global_addr,
                             int n, int c, int h, int w, int multiplier, int shift,
                             data_type_t input_dtype, data_type_t scale_dtype,
                             data_type_t output_dtype, round_mode_t round_mode) {
    static constexpr const char *kFunc = "nodechip_mulshift_fix8b";
    QK_REQ_ASSERT_AT(is_8bit(input_dtype), kFunc, __LINE__,
                     "input_dtype == DT_INT8 || input_dtype == DT_UINT8");
    QK_REQ_ASSERT_AT(is_8bit(scale_dtype), kFunc, __LINE__,
                     "scale_dtype == DT_INT8 || scale_dtype == DT_UINT8");
    QK_REQ_ASSERT_AT(is_8bit(output_dtype), kFunc, __LINE__,
                     "output_dtype == DT_INT8 || output_dtype == DT_UINT8");
    const int64_t count = quant_count(n, c, h, w, QK_SRC_PATH, kFunc, __LINE__);
    if (count == 0) return;
    // Only an unsigned output fed by a signed input or scale takes the work tile; UINT8 to UINT8
    // with an INT8 scale does, INT8 to INT8 does not.
    const bool need_buffer = !tpu_is_data_type_signed(output_dtype) &&
                             (tpu_is_data_type_signed(input_dtype) ||
                              tpu_is_data_type_signed(scale_dtype));
    const int64_t B = bank_bytes();
    // F is the span of one input and output pair, and two such pairs are laid out. With the work
    // tile they take 2 x 5 = 10 banks and leave 6 for it; without it they fill all 16.
    const int64_t F = need_buffer ? 5 * B : 8 * B;
    const int64_t io = tpu_data_type_size(input_dtype);
    flat_tiling_t t;
    flat_tiling_init_half(&t, count, input_dtype, input_dtype, F, 0, 0, false);
    if (t.steps == 0) return;
    const int64_t rows = t.rows_per_step;
    // Input and output each get F / 2, hence the factor 2. With F = 5B a tile is at most 2.5B, so
    // its 16-bit form needs at most 5B of the 6 banks checked next.
    QK_REQ_ASSERT_AT(2 * rows * t.w * io <= F, kFunc, __LINE__,
                     "2 * rows_slice * tensor_w * io_size <= local_mem_capacity");
    QK_REQ_ASSERT_AT(!need_buffer || rows * t.w * 2 <= 6 * B, kFunc, __LINE__,
                     "!need_buffer || rows_slice * tensor_w * tpu_data_type_size(DT_INT16) <= "
                     "bank_size * 6");
    // The work tile starts right after both pairs. Without need_buffer this address is 16B, past
    // the last bank, so it must not be used in that case.
    mulshift_param mp{(local_addr_t)(2 * F), multiplier, shift, input_dtype, scale_dtype,
                      output_dtype, round_mode};
    // Transfers are addressed with the input element size in both directions.
    const flat_pipeline_t pl{input_global_addr, output_global_addr, input_dtype, input_dtype,
                             0, (uint32_t)F, (local_addr_t)(F / 2), (uint32_t)F,
                             mulshift_compute, &mp};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_COMPUTE, SWPL_STAGE_LOAD};
    flat_pipeline_run(&t, kOrder, &pl);
}

void api_mulshift_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                         const dyn_mulshift_global_param_t *param) {
    dyn_mulshift_global_param_t p;
    // The fields are read from a local copy, so the parameter block may have any alignment.
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_mulshift_global",
                                      __LINE__);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)p.round_mode);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const data_type_t scale_dtype = tpu_type_convert((qk_data_type_t)p.scale_dtype);
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    nodechip_mulshift_fix8b(in.addr, output_spec[0].addr, in.shape.n, in.shape.c, in.shape.h,
                            in.shape.w, p.multiplier, p.shift, in_dtype, scale_dtype, out_dtype,
                            rm);
}
