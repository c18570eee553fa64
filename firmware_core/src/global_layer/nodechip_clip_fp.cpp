// Clip over a float tensor in global memory: single-row flat steps of at
// most 65535 elements in four-bank buffers, pipeline issued store, load,
// compute, and the handler of id 88.
#include "nodechip_clip.h"

#include <string.h>

#include "api_route.h"
#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// Limits the values of a float tensor in global memory. The request handler copies and checks the
// record, then nodechip_clip_fp plans the flat steps and runs the pipeline, which calls
// clip_compute on each tile with the limits carried in clip_param.
struct clip_param {
    data_type_t dtype;
    int if_relu;
    float min, max, relu_upper_limit;
};

// param must point to a clip_param; it refers to a local of nodechip_clip_fp, so it is valid only
// until that function returns.
void clip_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const clip_param *c = (const clip_param *)param;
    nodechip_clip_fp_local(in, out, tile, c->dtype, c->if_relu, c->min, c->max,
                           c->relu_upper_limit);
}

}  // namespace

void nodechip_clip_fp(global_addr_t input_global_addr, global_addr_t output_global_addr,
                      const int *shape, int dims, data_type_t dtype, int if_relu, float min,
                      float max, float relu_upper_limit) {
    // Unsigned, so the bank offsets can enter the braced initialiser below without the casts a
    // signed value would need.
    const uint32_t B = (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    flat_tiling_t t;
    flat_tiling_init_clip(&t, flat_element_count(shape, dims), dtype);
    clip_param c{dtype, if_relu, min, max, relu_upper_limit};
    // Inputs in banks 0-3 and 8-11, outputs in banks 4-7 and 12-15.
    const flat_pipeline_t p{input_global_addr, output_global_addr, dtype, dtype,
                            0, 8 * B, 4 * B, 8 * B, clip_compute, &c};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}

int32_t qk_api_clip_float(const void *payload, uint32_t size) {
    static constexpr const char *kHeader = "firmware_core/include/nodechip_clip";
    // The size is compared only while asserts are enabled; the read below is given both the record
    // size and the payload size.
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_clip_float_t))
        qk::fatal_request(kHeader, QK_API_CLIP_FLOAT_SIZE_LINE, "qk_api_clip_float",
                          "size == sizeof(qk_api_clip_float_t)");
    qk_api_clip_float_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    // Checked regardless of the assert setting, because shape holds eight entries and dims tells
    // the element count how many to use.
    if (api.dims > 8)
        qk::fatal_assert(kHeader, "qk_api_clip_float", QK_API_CLIP_FLOAT_DIMS_LINE, "dims <= 8",
                         "none.");
    tpu_initialize();
    int shape[8];
    // Copies all eight entries whatever dims is; the count is passed on separately.
    memcpy(shape, api.shape, sizeof(shape));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_clip_fp(api.input_global_addr, api.output_global_addr, shape, api.dims, dtype,
                     api.if_relu, api.min, api.max, api.relu_upper_limit);
    // Waits for the issued commands, so success is returned only after the output has been stored.
    tpu_poll();
    return 0;
}
