// Cast over a tensor in global memory: flat row steps of at most 32768
// elements in four-bank buffers, one tpu_bdc_cast per step, three-stage
// pipeline issued store, load, compute.
#include "nodechip_cast.h"

#include "flat_row_tiling.h"
#include "loop_3stage.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// Converts a tensor from one data type to another, treating it as a flat run of elements. The
// entry function plans the steps and hands cast_compute, with the types and rounding mode, to the
// shared pipeline runner.
struct cast_param {
    data_type_t src, dst;
    round_mode_t round_mode;
};

// The pipeline passes input before output, but tpu_bdc_cast takes the destination and its type
// first, so both pairs are swapped here.
void cast_compute(local_addr_t in, local_addr_t out, const dim4 *tile, void *param) {
    const cast_param *c = (const cast_param *)param;
    tpu_bdc_cast(out, in, tile, nullptr, nullptr, c->dst, c->src, c->round_mode);
}

}  // namespace

void nodechip_cast(global_addr_t input_global_addr, global_addr_t output_global_addr,
                   const int *shape, int dims, data_type_t src_dtype, data_type_t dst_dtype,
                   round_mode_t round_mode) {
    const int B = tpu_local_mem_size_per_npu() / tpu_bank_num();
    const int src_size = tpu_data_type_size(src_dtype), dst_size = tpu_data_type_size(dst_dtype);
    // The tiling gets the narrower type but the wider element size: FP16 to FP32 gives FP16 and S
    // = 4, and so does the reverse.
    const data_type_t width_dtype = dst_size < src_size ? dst_dtype : src_dtype;
    const int S = dst_size > src_size ? dst_size : src_size;
    flat_tiling_t t;
    flat_tiling_init(&t, flat_element_count(shape, dims), 32768, width_dtype, 4 * B, S);
    cast_param c{src_dtype, dst_dtype, round_mode};
    // Inputs alternate between offsets 0 and 4B, outputs between 8B and 12B.
    const flat_pipeline_t p{input_global_addr, output_global_addr, src_dtype, dst_dtype,
                            0, (uint32_t)(4 * B), (local_addr_t)(8 * B), (uint32_t)(4 * B),
                            cast_compute, &c};
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE};
    flat_pipeline_run(&t, kOrder, &p);
}
