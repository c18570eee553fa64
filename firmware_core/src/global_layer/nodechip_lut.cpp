// Table lookup over an index tensor in global memory: the table broadcast
// once to every lane, then flat row steps (load, store, compute), with a work
// area when the output type's size differs from the table type's.
#include "nodechip_lut.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_elementwise.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "quant_layer_util.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_lut";

namespace {

using namespace qk::gl;

struct lut_param {
    local_addr_t table, work;
    int table_length;
    data_type_t index, table_dtype, out;
};

void lut_compute(local_addr_t in, local_addr_t out, const dim4 *t, void *param) {
    const lut_param *p = (const lut_param *)param;
    nodechip_lut_local(in, p->table, out, p->work, t, p->table_length, p->index, p->table_dtype,
                       p->out, true);
}

}  // namespace

void nodechip_lut(global_addr_t index_global_addr, global_addr_t table_global_addr,
                  global_addr_t output_global_addr, const int *shape, int dims, int table_length,
                  data_type_t index_dtype, data_type_t table_dtype, data_type_t output_dtype) {
    static constexpr const char *kFunc = "nodechip_lut";
    const int64_t count =
        quant_checked_count(flat_element_count(shape, dims), QK_SRC_PATH, kFunc, __LINE__);
    const int64_t B = bank_bytes();
    const int64_t isz = tpu_data_type_size(index_dtype), osz = tpu_data_type_size(output_dtype);
    const int64_t tsz = tpu_data_type_size(table_dtype);
    const bool same = osz == tsz;
    const int64_t V = same ? 3 * B : 2 * B;
    const int64_t S = isz > osz ? isz : osz;
    const data_type_t width = osz < isz ? output_dtype : index_dtype;
    flat_tiling_t t;
    flat_tiling_init(&t, count, 32768, width, (int)V, (int)S);
    if (!same && t.steps > 0) {
        // The work area bounds the rows of a step too.
        int64_t K = V / (S * t.w);
        const int64_t Kw = 6 * B / (tsz * t.w);
        if (Kw < K) K = Kw;
        if (K < 1) K = 1;
        const int64_t chunks = qk::ceil_div(count, t.M);
        int64_t groups = qk::ceil_div(chunks, K);
        if (groups < 2) groups = 2;
        flat_tiling_init_grouped(&t, count, t.M, t.w, (int)qk::ceil_div(chunks, groups));
    }
    QK_REQ_ASSERT_AT((int64_t)table_length * tsz <= V, kFunc, __LINE__,
                     "table_length * t_size <= local_mem_capacity");
    // The table goes to every lane once, before any section.
    const dim4 tshape = {1, tpu_npu_num(), 1, table_length};
    tpu_gdma_channel_bcast_S2L((local_addr_t)(4 * V), table_global_addr, &tshape, nullptr,
                               nullptr, table_dtype);
    // The last lane of a short row holds elements past the row that the
    // lookup also reads: zeros (or indices of earlier steps) there keep
    // every index the gather sees inside the table.
    if (t.steps > 0 && (t.M % t.w != 0 || count % t.M % t.w != 0)) {
        const dim4 zshape = {1, tpu_npu_num(), 1, (int)(2 * V / 4)};
        tpu_gdma_set_C_local(0, scalar_t{}, &zshape, nullptr, DT_INT32);
    }
    lut_param lp{(local_addr_t)(4 * V), (local_addr_t)(same ? 0 : 10 * B), table_length,
                 index_dtype, table_dtype, output_dtype};
    const flat_pipeline_t pl{index_global_addr, output_global_addr, index_dtype, output_dtype,
                             0, (uint32_t)V, (local_addr_t)(2 * V), (uint32_t)V, lut_compute,
                             &lp};
    static constexpr int kOrder[3] = {SWPL_STAGE_LOAD, SWPL_STAGE_STORE, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &pl);
}

void api_lut_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                    const dyn_lut_global_param_t *param) {
    dyn_lut_global_param_t p;
    memcpy(&p, param, sizeof(p));
    const folded in = quant_fold_spec(&input_spec[0], QK_SRC_PATH, "api_lut_global", __LINE__);
    const tensor_spec_t &ts = input_spec[1];
    check_spec_dims(&ts, QK_SRC_PATH, "api_lut_global", __LINE__);
    // The table length: the product of its extents in 32 bits (1 for no
    // extents), held at 2^31 - 1.
    const int64_t len = flat_element_count(ts.shape, ts.dims);
    const int table_length = len > 2147483647 ? 2147483647 : (int)len;
    const data_type_t index_dtype = tpu_type_convert((qk_data_type_t)in.dtype);
    const data_type_t table_dtype = tpu_type_convert((qk_data_type_t)ts.dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)p.dst_dtype);
    const int shape[4] = {in.shape.n, in.shape.c, in.shape.h, in.shape.w};
    nodechip_lut(in.addr, ts.addr, output_spec[0].addr, shape, 4, table_length, index_dtype,
                 table_dtype, out_dtype);
}
