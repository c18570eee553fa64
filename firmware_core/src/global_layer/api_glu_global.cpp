// Entry adaptor of the dynamic GLU layer.
#include <string.h>

#include "nodechip_glu.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Checks a gated linear unit request and hands it to nodechip_glu. The split axis is made
// non-negative and range-checked first, because it then indexes the extents for the evenness
// check. The extents are next spread over five slots and folded to four for the layer.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_glu_global";

void api_glu_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                    const glu_global_spec_t *param) {
    const int dims = inputs->dims;
    if (dims > 4)
        ::qk::fatal_assert(QK_SRC_PATH, "api_glu_global", 13, "inputs->dims <= 4", "none.");
    glu_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    int split_dim = p.split_dim;
    // A negative axis counts from the end: -1 with four dims becomes 3. Rank 0 leaves no valid
    // axis, so the range check below refuses it.
    if (split_dim < 0) split_dim += dims;
    if (!(split_dim >= 0 && split_dim < dims))
        ::qk::fatal_assert(QK_SRC_PATH, "api_glu_global", 16,
                           "(split_dim >= 0 && split_dim < inputs->dims)",
                           "illegal glu split dim!\n\n");  // an empty line after it
    if (!(inputs->shape[split_dim] > 0 && inputs->shape[split_dim] % 2 == 0))
        ::qk::fatal_assert(
            QK_SRC_PATH, "api_glu_global", 17,
            "(inputs->shape[split_dim] > 0 && inputs->shape[split_dim] % 2 == 0)",
            "glu tensor illegal!\n\n");
    int shape5[5] = {1, 1, 1, 1, 1};
    if (dims >= 1) shape5[0] = inputs->shape[0];
    if (dims >= 2) shape5[1] = inputs->shape[1];
    // Slot 2 stays 1, so extents (2, 6, 8) become (2, 6, 1, 8, 1).
    if (dims >= 3) shape5[3] = inputs->shape[2];
    if (dims >= 4) shape5[4] = inputs->shape[3];
    dim4 s;
    tpu_local_shape_5d_to_4d(shape5, &s);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)inputs->dtype);
    nodechip_glu(inputs->addr, outputs->addr, s.n, s.c, s.h, s.w, split_dim, dtype);
}
