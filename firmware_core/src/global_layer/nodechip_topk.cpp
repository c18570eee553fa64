// Batched top-k: one SORT command per row, each waited for before the next.
#include "nodechip_topk.h"

#include "tpu_hau.h"
#include "tpu_kernel.h"

void nodechip_batch_topk(global_addr_t input, global_addr_t input_index, global_addr_t output,
                         global_addr_t output_index, bool indices_given, int k, int descending,
                         int batch, int /*unused*/, const uint32_t *lengths, int stride,
                         data_type_t dtype) {
    tpu_poll();
    const uint64_t esize = 4;  // FP32, INT32 and UINT32 values, 32-bit indices
    for (int b = 0; b < batch; b++) {
        const uint64_t in_off = (uint64_t)b * (uint64_t)(int64_t)stride * esize;
        const uint64_t out_off = (uint64_t)b * (uint64_t)(int64_t)k * esize;
        const int len = (int)lengths[b];
        if (indices_given)
            tpu_hau_sort_specific_index(output + out_off, output_index + out_off,
                                        input + in_off, input_index + in_off, len, k,
                                        descending, dtype);
        else
            tpu_hau_sort_natural_index(output + out_off, output_index + out_off, input + in_off,
                                       len, k, descending, dtype);
        tpu_hau_poll();
    }
}
