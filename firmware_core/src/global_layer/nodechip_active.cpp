// Activation over a tensor in global memory: flat row steps of at most 16384
// elements, one bank per buffer, three-stage pipeline issued store, load,
// compute, and the handler of id 30.
#include "nodechip_active_global.h"

#include <string.h>

#include "api_route.h"
#include "flat_row_tiling.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_active.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_active";

namespace {

struct active_param {
    local_addr_t work;
    data_type_t dtype;
    int active_type;
    const float *coef;
};

void active_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const active_param *a = (const active_param *)param;
    nodechip_active_local(in, out, a->work, tile, a->dtype, a->active_type, 0, a->coef);
}

// With the switch off the kernel refuses these silently, so the steps would
// store local memory that nothing computed: such a call issues nothing.
bool kernel_would_refuse(int active_type, const float *coef) {
    if (active_type < 0 || active_type >= ACTIVE_TYPE_COUNT || active_type == 2) return true;
    const bool needs_coef = active_type == ACTIVE_ELU || active_type == ACTIVE_SWISH ||
                            active_type == ACTIVE_HSIGMOID;
    return needs_coef && coef == nullptr;
}

}  // namespace

void nodechip_active(global_addr_t input_global_addr, global_addr_t output_global_addr,
                     const int *shape, int dims, data_type_t dtype, int active_type,
                     const float *coef) {
    if (!get_atomic_cmodel_assert_enable() && kernel_would_refuse(active_type, coef)) return;
    const int bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    flat_tiling_t t;
    const int64_t count = flat_element_count(shape, dims);
    flat_tiling_init(&t, count, 16384, dtype, bank, tpu_data_type_size(dtype));
    // The steps read the input and write the output whole: both are checked
    // before the first command with the DMA model's range check, so that one
    // past the end of global memory is refused at once, with the model
    // running the commands or only recording them (nothing else would end
    // the steps then).
    if (t.steps > 0) {
        qk::gl::check_operand_of(input_global_addr, count, dtype, false);
        qk::gl::check_operand_of(output_global_addr, count, dtype, true);
    }
    active_param a{(local_addr_t)(4 * bank), dtype, active_type, coef};
    const flat_pipeline_t p{input_global_addr, output_global_addr, dtype, dtype,
                            0, (uint32_t)bank, (local_addr_t)(2 * bank), (uint32_t)bank,
                            active_compute, &a};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}

int32_t qk_api_active(const void *payload, uint32_t size) {
    QK_REQ_ASSERT(size == sizeof(qk_api_active_t));
    qk_api_active_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    if (api.dims > 8) qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "dims <= 8", "none.");
    tpu_initialize();
    int shape[8] = {};
    if (api.dims > 0) memcpy(shape, api.shape, (size_t)api.dims * sizeof(int32_t));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    float coef[8];
    memcpy(coef, api.coef, sizeof(coef));
    nodechip_active(api.input_global_addr, api.output_global_addr, shape, api.dims, dtype,
                    api.active_type, coef);
    tpu_poll();
    return 0;
}
