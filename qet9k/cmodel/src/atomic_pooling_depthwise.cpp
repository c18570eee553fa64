// Entry of the tensor engine's pooling/depthwise family (bd_func 1): chooses
// the model by eu_type (PD_OP). 0 and 2 are the depthwise convolution, 1 and
// 4 average and max pooling, 5 the ROI depthwise, 6 and 7 ROI average and
// max pooling; every other code is refused.
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_pooling_depthwise";

void atomic_pooling_depthwise(int node_idx, const uint32_t *cmd) {
    switch (get_reg_id_val(cmd, BD_EU_TYPE)) {
    case PD_DEPTHWISE:
    case PD_DEPTHWISE_RELU: atomic_depthwise(node_idx, cmd); return;
    case PD_AVG:
    case PD_MAX: atomic_pooling(node_idx, cmd); return;
    case PD_ROI_DEPTHWISE: atomic_roi_depthwise(node_idx, cmd); return;
    case PD_ROI_AVG:
    case PD_ROI_MAX: atomic_roi_pooling(node_idx, cmd); return;
    default: QK_ASSERT_AT(false, "atomic_pooling_depthwise", __LINE__, "0", "none.");
    }
}
