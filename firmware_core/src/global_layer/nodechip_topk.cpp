// Batched top-k: one SORT command per row, each waited for before the next.
#include "nodechip_topk.h"

#include "global_layer_util.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace {

// Row b's sort: its regions in the node's memories, or (refuse) the
// engine's refusal of the first that is not.
struct topk_rows {
    global_addr_t input, input_index, output, output_index;
    bool indices_given;
    int len, k;
    int64_t stride;
    bool inside(int64_t b, bool refuse) const {
        const uint64_t in_off = (uint64_t)b * (uint64_t)stride * 4;
        const uint64_t out_off = (uint64_t)b * (uint64_t)k * 4;
        return qk::hau_sort_regions_inside(output + out_off, output_index + out_off,
                                           input + in_off, input_index + in_off, indices_given,
                                           len, k, refuse);
    }
};

// Once row 0 is issued: rows of one length lie at equal steps, so the rows
// of each operand leave the memory row 0 lies in at one row. That row is
// found by halving and refused with the engine's message before any other
// sort is issued (before, every row ahead of it was sorted first). Rows that
// re-enter a memory past a gap are left to the engine.
void refuse_first_row_outside(const topk_rows &rows, int batch) {
    if (batch < 2 || !rows.inside(0, false) || rows.inside(batch - 1, false)) return;
    const int64_t first =
        qk::gl::smallest_fitting(1, batch - 1, [&](int64_t b) { return !rows.inside(b, false); });
    rows.inside(first, true);
}

}  // namespace

void nodechip_batch_topk(global_addr_t input, global_addr_t input_index, global_addr_t output,
                         global_addr_t output_index, bool indices_given, int k, int descending,
                         int batch, int /*unused*/, const uint32_t *lengths, int stride,
                         data_type_t dtype) {
    tpu_poll();
    const uint64_t esize = 4;  // FP32, INT32 and UINT32 values, 32-bit indices
    bool lengths_equal = true;
    for (int b = 1; b < batch && lengths_equal; b++) lengths_equal = lengths[b] == lengths[0];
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
        if (b == 0 && lengths_equal)
            refuse_first_row_outside({input, input_index, output, output_index, indices_given,
                                      len, k, (int64_t)stride},
                                     batch);
    }
}
