// One slice of an element-wise activation split across cores.
#include "nodechip_active_multi_core.h"

#include "flat_row_tiling.h"
#include "nodechip_active_global.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Gives core slice_idx a contiguous run of the flattened tensor and hands it to nodechip_active,
// shifting input and output by the same byte offset. Cores share no state here: each derives its
// run from the same arguments, then sends and waits on message 0 through the BDC and GDMA calls.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/nodechip_active_multi_core";

void nodechip_active_multi_core(global_addr_t input_global_addr, global_addr_t output_global_addr,
                                const int *shape, int dims, int active_type, const float *coef,
                                data_type_t dtype, int slice_num, int slice_idx) {
    static constexpr const char *kHeader = "firmware_core/include/nodechip_active_multi_core";
    if (get_atomic_cmodel_assert_enable()) {
        if (!(slice_num > 0))
            qk::fatal_request(kHeader, QK_ACTIVE_MULTI_CORE_NUM_LINE, __func__, "slice_num > 0");
        if (!(0 <= slice_idx && slice_idx < slice_num))
            qk::fatal_request(kHeader, QK_ACTIVE_MULTI_CORE_IDX_LINE, __func__,
                              "0 <= slice_idx && slice_idx < slice_num");
    }
    // Repeats the range test outside the assertion switch, since a slice_num of 0 would reach the
    // division below.
    if (slice_num < 1 || slice_idx < 0 || slice_idx >= slice_num) return;
    const int64_t total = flat_element_count(shape, dims);
    // Rounded-up share: 10 elements over 4 slices give per = 3 and counts 3, 3, 3, 1. With 5
    // elements per is 2, so slice 3 starts at 6, rest is -1 and it returns.
    const int64_t per = total >= slice_num ? (total + slice_num - 1) / slice_num : 1;
    const int64_t start = slice_idx * per;
    const int64_t rest = total - start;
    const int64_t count = per < rest ? per : rest;
    if (count < 1) return;
    // The slice is handed on as a one-entry shape.
    if (count > 2147483647)
        qk::fatal_assert(QK_SRC_PATH, __func__, __LINE__, "count <= (2147483647)", "none.");
    const int one = (int)count;
    const uint64_t offset = (uint64_t)start * (uint64_t)tpu_data_type_size(dtype);
    nodechip_active(input_global_addr + offset, output_global_addr + offset, &one, 1, dtype,
                    active_type, coef);
    tpu_bdc_send_msg(0, 2 * slice_num);
    tpu_gdma_send_msg(0, 2 * slice_num);
    tpu_bdc_wait_msg(0, 2 * slice_num);
    tpu_gdma_wait_msg(0, 2 * slice_num);
}
