// The tensor engine's index sequences (bd_func 3, eu_type 24 AR_EU_IDX_GEN and
// 25 AR_NPU_IDX_GEN). The values are built in a host array that starts as the
// output's current contents, so positions a code does not write keep theirs,
// and the array is written back under the lane mask.
#include <string.h>

#include "ar_fields.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_sequence_generate";

namespace {

using namespace qk::model;

// Stores the unsigned value v truncated to the element width.
void put_value(uint8_t *base, uint64_t idx, int width, uint64_t v) {
    switch (width) {
    case 1: base[idx] = (uint8_t)v; return;
    case 2: {
        const uint16_t x = (uint16_t)v;
        memcpy(base + idx * 2, &x, 2);
        return;
    }
    default: {
        const uint32_t x = (uint32_t)v;
        memcpy(base + idx * 4, &x, 4);
        return;
    }
    }
}

}  // namespace

void atomic_sequence_generate(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_sequence_generate";
    const int op = (int)get_reg_id_val(cmd, BD_EU_TYPE);
    QK_ASSERT_AT((op == AR_NPU_IDX_GEN) || (op == AR_EU_IDX_GEN), fn, __LINE__,
                 "(op == AR_NPU_IDX_GEN) || (op == AR_EU_IDX_GEN)", "none.");
    const uint32_t output_c = (uint32_t)get_reg_id_val(cmd, AR_C);
    const uint32_t output_w = (uint32_t)get_reg_id_val(cmd, AR_W);
    const uint32_t addr = (uint32_t)get_reg_id_val(cmd, AR_R_ADDR);
    const int prec = (int)get_reg_id_val(cmd, AR_R_PREC);
    const uint64_t lane_mask = get_lane_mask(cmd);

    tensor_info info;
    tensor_info_generate(1, output_c, 1, output_w, addr, STRIDE_MODE_ALIGNED, nullptr, prec, &info);
    const uint64_t total = (uint64_t)output_c * output_w;
    if (total == 0) return;
    // The element width of the view (2 bytes for the 16-bit float codes too).
    const int width = view_bytesize(prec);
    QK_ASSERT_AT(fits_local_memory(total, width), fn, __LINE__, "tensor fits local memory",
                 "none.");
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    uint8_t *out = (uint8_t *)arrays.get(0, total, width);
    gather_data_from_lmem(mem, &info, out, false);
    if (op == AR_EU_IDX_GEN) {
        for (uint64_t c = 0; c < output_c; c++)
            for (uint64_t k = 0; k < output_w; k++) put_value(out, c * output_w + k, width, k);
    } else {
        for (uint64_t c = 0; c < output_c; c++) put_value(out, c, width, c);
    }
    scatter_data_to_lmem(mem, &info, out, lane_mask, true, false);
}
