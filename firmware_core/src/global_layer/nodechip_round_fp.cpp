// Rounding over a float tensor in global memory: single-row flat steps whose
// lane width is a multiple of the EU count; the lane's 16 banks are shared
// out between the four pipeline buffers and the work buffers of the code.
#include "nodechip_round_fp.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

struct round_param {
    local_addr_t work;
    data_type_t dtype;
    int code;
    int distance;
};

void round_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const round_param *r = (const round_param *)param;
    nodechip_round_fp_local(in, out, r->work, tile, r->dtype, r->code, r->distance);
}

// Work buffers the local kernel needs for a rounding code.
int work_buffers(int code) {
    switch (code) {
    case 1:
    case 2: return 1;
    case 4: return 4;
    case 5:
    case 7: return 2;
    default: return 0;
    }
}

}  // namespace

void nodechip_round_fp(global_addr_t input_global_addr, global_addr_t output_global_addr,
                       const int *shape, int dims, data_type_t dtype, int round_code) {
    const int banks = tpu_bank_num();
    const uint32_t B = (uint32_t)(tpu_local_mem_size_per_npu() / banks);
    const uint32_t D = B * (uint32_t)(banks / (4 + work_buffers(round_code)));
    flat_tiling_t t;
    flat_tiling_init_round(&t, flat_element_count(shape, dims), dtype);
    round_param r{4 * D, dtype, round_code, (int)D};
    const flat_pipeline_t p{input_global_addr, output_global_addr, dtype, dtype,
                            0, D, 2 * D, D, round_compute, &r};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}

namespace qk {

void api_round_fp_request(const void *record) {
    qk_api_round_fp_t api;
    memcpy(&api, record, sizeof(api));
    if (api.dims > 8)
        fatal_assert("firmware_core/include/nodechip_round_fp", "qk_api_round_fp",
                     QK_API_ROUND_FP_DIMS_LINE, "dims <= 8", "none.");
    int shape[8] = {};
    if (api.dims > 0) memcpy(shape, api.shape, (size_t)api.dims * sizeof(int32_t));
    nodechip_round_fp(api.input_global_addr, api.output_global_addr, shape, api.dims, DT_FP32,
                      api.round_code);
}

}  // namespace qk
