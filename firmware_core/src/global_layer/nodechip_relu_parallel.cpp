// Relu with an optional upper limit: the element run cut by the length split
// into slices of four-bank buffers, driven by a three-slot stage ring (load,
// compute, store), issued store, load, compute in each section.
#include "nodechip_relu_parallel.h"

#include <string.h>

#include "flat_row_tiling.h"
#include "global_layer_util.h"
#include "nodechip_elementwise.h"
#include "split_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// A slice in flight: its byte offset in global memory and its shape.
struct relu_slot {
    uint64_t offset;
    dim4 shape;
};

}  // namespace

void nodechip_relu_parallel(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            int n, int c, int h, int w, float upper_limit, data_type_t dtype) {
    // An extent of 0 or less describes no element.
    const int extents[4] = {n, c, h, w};
    const int64_t total = flat_element_count(extents, 4);
    const int lane = tpu_local_mem_size_per_npu();
    const int F = lane / tpu_bank_num() * (tpu_bank_num() / 4);
    const local_addr_t in_buf[2] = {0, (local_addr_t)F};
    const local_addr_t out_buf[2] = {(local_addr_t)(2 * F), (local_addr_t)(3 * F)};
    const uint64_t esize = (uint64_t)tpu_data_type_size(dtype);

    // The slices read the input and write the output whole: both are
    // checked before the first command with the DMA model's range check, so
    // that one past the end of global memory is refused at once, with the
    // model running the commands or only recording them (nothing else would
    // end the slices then).
    if (total > 0) {
        qk::gl::check_operand_of(input_global_addr, total, dtype, false);
        qk::gl::check_operand_of(output_global_addr, total, dtype, true);
    }
    dim4 limits;
    split_info_hint_by_localmem(&limits, F, dtype);
    length_split_t split;
    init_length_split(&split, (uint64_t)total, &limits);
    pipeline_info_t ring;
    pipeline_info_init(&ring, 3);
    relu_slot slots[3] = {};
    int t = 0;
    for (;;) {
        const bool more = update_length_split(&split) != 0;
        if (!pipeline_info_update(&ring, more)) return;
        tpu_parallel_start();
        int slot = 0;
        if (pipeline_should_work(&ring, 2, &slot))
            tpu_gdma_cpy_L2S(output_global_addr + slots[slot].offset, out_buf[t],
                             &slots[slot].shape, nullptr, nullptr, dtype);
        if (pipeline_should_work(&ring, 0, &slot)) {
            slots[slot].offset = split.processed * esize;
            slots[slot].shape = dim4{split.n, split.c, split.h, split.w};
            tpu_gdma_cpy_S2L(in_buf[t], input_global_addr + slots[slot].offset,
                             &slots[slot].shape, nullptr, nullptr, dtype);
        }
        if (pipeline_should_work(&ring, 1, &slot)) {
            const dim4 &s = slots[slot].shape;
            nodechip_relu_local(in_buf[1 - t], out_buf[1 - t], s.n, s.c, s.h, s.w, upper_limit,
                                dtype);
        }
        t = 1 - t;
        tpu_parallel_end();
    }
}

namespace qk {

void api_relu_request(const void *record) {
    qk_api_relu_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_relu_parallel(api.input_global_addr, api.output_global_addr, api.n, api.c, api.h,
                           api.w, api.upper_limit, dtype);
}

}  // namespace qk
