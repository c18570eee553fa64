// Select by condition over tensors in global memory: single-row flat steps
// whose lane width is a multiple of the larger EU count of the condition and
// output types, eight two-bank buffers (a pair per stream), sections issued
// store, load, compute.
#include "nodechip_select_fp.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_elementwise.h"
#include "qk_fatal.h"
#include "quant_layer_util.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Each output element comes from one of two sources, picked by the condition element at the same
// position, and either source may be a tensor or a constant. api_select_global unpacks the specs,
// and nodechip_select_fp counts the elements, tiles them into steps and runs the pipeline. The
// load, compute and store callbacks share one select_run and each derive their step from index[0],
// so they agree on position and size without passing state.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_select_fp";

namespace {

using namespace qk::gl;

// These values index both addrs and offsets, so their order must match the initialisers in
// nodechip_select_fp.
enum { BUF_COND, BUF_OUT, BUF_A, BUF_B, BUF_COUNT };

struct select_run {
    flat_tiling_t t;
    global_addr_t cond, out, a, b;
    // A set flag means the matching address is not read and a_val or b_val is used instead.
    bool a_const, b_const;
    float a_val, b_val;
    // dtype covers the output and both sources; only the condition has its own type.
    data_type_t cond_dtype, dtype;
};

// Positions count elements, so one position gives different byte offsets per type: 1000 is 1000
// bytes in an 8-bit condition but 4000 in an FP32 output. The product is formed in 64 bits.
global_addr_t at(global_addr_t base, int64_t pos, data_type_t dtype) {
    return base + (uint64_t)pos * (uint64_t)tpu_data_type_size(dtype);
}

void select_load(void *ctx, const local_addr_t *addrs, const int32_t *index,
                 const swpl_loop_t *, void *) {
    const select_run *r = (const select_run *)ctx;
    flat_step_t s;
    flat_tiling_step(&r->t, index[0], &s);
    const uint32_t w = (uint32_t)r->t.w;
    tpu_gdma_matrix_S2L(addrs[BUF_COND], at(r->cond, s.pos, r->cond_dtype), 1, s.cols, w, s.cols,
                        r->cond_dtype);
    // A constant source is not loaded, so its buffer holds nothing meaningful; select_compute
    // passes the flag along with the address.
    if (!r->a_const)
        tpu_gdma_matrix_S2L(addrs[BUF_A], at(r->a, s.pos, r->dtype), 1, s.cols, w, s.cols,
                            r->dtype);
    if (!r->b_const)
        tpu_gdma_matrix_S2L(addrs[BUF_B], at(r->b, s.pos, r->dtype), 1, s.cols, w, s.cols,
                            r->dtype);
}

void select_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
                  const swpl_loop_t *, void *) {
    const select_run *r = (const select_run *)ctx;
    flat_step_t s;
    flat_tiling_step(&r->t, index[0], &s);
    tpu_gdma_matrix_L2S(at(r->out, s.pos, r->dtype), addrs[BUF_OUT], 1, s.cols, (uint32_t)r->t.w,
                        s.cols, r->dtype);
}

void select_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *,
                    void *param, int64_t) {
    const select_run *r = (const select_run *)param;
    flat_step_t s;
    flat_tiling_step(&r->t, index[0], &s);
    nodechip_select_local_fp(addrs[BUF_COND], addrs[BUF_OUT], addrs[BUF_A], r->a_const,
                             addrs[BUF_B], r->b_const, r->a_val, r->b_val, &s.tile,
                             r->cond_dtype, r->dtype);
}

}  // namespace

void nodechip_select_fp(global_addr_t cond_global_addr, global_addr_t output_global_addr,
                        global_addr_t sel0_global_addr, bool sel0_is_const,
                        global_addr_t sel1_global_addr, bool sel1_is_const, float sel0_val,
                        float sel1_val, const int *shape, int dims, data_type_t cond_dtype,
                        data_type_t output_dtype) {
    const int64_t count = quant_checked_count(flat_element_count(shape, dims), QK_SRC_PATH,
                                              "nodechip_select_fp", __LINE__);
    select_run r{};
    // The lane width follows the type with the larger EU count.
    const data_type_t width =
        tpu_eu_num(cond_dtype) > tpu_eu_num(output_dtype) ? cond_dtype : output_dtype;
    // On a tie the output type is taken, which has the same EU count.
    flat_tiling_init_round(&r.t, count, width);
    // With no steps, nothing is issued.
    if (r.t.steps <= 0) return;
    r.cond = cond_global_addr;
    r.out = output_global_addr;
    r.a = sel0_global_addr;
    r.b = sel1_global_addr;
    r.a_const = sel0_is_const;
    r.b_const = sel1_is_const;
    r.a_val = sel0_val;
    r.b_val = sel1_val;
    r.cond_dtype = cond_dtype;
    r.dtype = output_dtype;
    const int B = bank_bytes();
    // Streams start four banks apart and the second buffer of each lies two banks in: the
    // condition uses banks 0-1 and 2-3, and sel1 uses 12-13 and 14-15.
    local_addr_t addrs[BUF_COUNT] = {0, (local_addr_t)(4 * B), (local_addr_t)(8 * B),
                                     (local_addr_t)(12 * B)};
    int32_t offsets[BUF_COUNT] = {2 * B, 2 * B, 2 * B, 2 * B};
    const swpl_buffers_t buffers{addrs, offsets, BUF_COUNT};
    swpl_loop_t loop{};
    loop.rank = 1;
    loop.slice[0] = 1;
    loop.shape[0] = r.t.steps;
    // This is the issue order of the sections; a single step still goes through load, compute,
    // then store.
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    // r is passed twice: as the context of load and store, and as the parameter of compute.
    software_pipeline_3stage_ordered(kOrder, select_load, select_compute, select_store, &r,
                                     &buffers, &loop, &r, 0);
}

void api_select_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                       const select_common_spec_t *param) {
    select_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    const tensor_spec_t &cond = input_spec[0];
    check_spec_dims(&cond, QK_SRC_PATH, "api_select_global", __LINE__);
    // The tensor operands follow the condition in order.
    int next = 1;
    // A constant takes no input slot: if sel0 is constant, sel1 is input_spec[1]; if both are
    // tensors, they are slots 1 and 2.
    const global_addr_t a = p.sel0_is_const ? 0 : input_spec[next++].addr;
    const global_addr_t b = p.sel1_is_const ? 0 : input_spec[next].addr;
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)output_spec[0].dtype);
    const data_type_t cond_dtype = tpu_type_convert((qk_data_type_t)cond.dtype);
    int shape[8];
    for (int i = 0; i < 8; i++) shape[i] = cond.shape[i];
    // The condition's shape alone sets the element count, so the output and any tensor source must
    // hold that many elements; nothing is broadcast here.
    nodechip_select_fp(cond.addr, output_spec[0].addr, a, p.sel0_is_const != 0, b,
                       p.sel1_is_const != 0, p.sel0_val, p.sel1_val, shape, cond.dims,
                       cond_dtype, out_dtype);
}
