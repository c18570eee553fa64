// Float tensor op constant over a tensor in global memory: single rows of
// at most 65535 elements spread over the lanes, one row per slice, pipeline
// issued store, load, compute; and the handler body of id 84.
#include <string.h>

#include "api_route.h"
#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_binary.h"
#include "nodechip_const_binary.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

struct const_fp_param {
    int inversed, binary_type;
    data_type_t dtype;
    float C, limit;
    int if_relu;
};

void const_fp_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const const_fp_param *c = (const const_fp_param *)param;
    nodechip_const_binary_fp_local(in, out, tile, c->inversed, c->binary_type, c->dtype, c->C,
                                   c->limit, c->if_relu);
}

}  // namespace

void nodechip_const_binary_fp(global_addr_t A_global_addr, global_addr_t R_global_addr,
                              const int *shape, int dims, int inversed, int binary_type, float C,
                              float relu_upper_limit, data_type_t dtype, int if_relu) {
    const uint32_t B = (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    flat_tiling_t t;
    flat_tiling_init_clip(&t, flat_element_count(shape, dims), dtype);
    const_fp_param c{inversed, binary_type, dtype, C, relu_upper_limit, if_relu};
    // Inputs at banks 0 and 8, outputs at banks 4 and 12.
    const flat_pipeline_t p{A_global_addr, R_global_addr, dtype, dtype, 0,
                            8 * B,         4 * B,         8 * B, const_fp_compute, &c};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}

namespace qk {

void api_const_binary_float_request(const void *record) {
    qk_api_const_binary_float_t api;
    memcpy(&api, record, sizeof(api));
    int32_t shape[8];
    api_read_dims(shape, api.shape, api.dims, 0);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_const_binary_fp(api.input_global_addr, api.output_global_addr, shape, api.dims,
                             api.inversed, api.binary_type, api.C, 0.0f, dtype, 0);
}

}  // namespace qk
