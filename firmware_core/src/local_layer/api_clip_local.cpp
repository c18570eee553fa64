// Local entry of clip: float inputs only.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_requant.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Limits a float slice to the record's range through one kernel call, turning other input types
// away before the record is read.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_clip_local";

void api_clip_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                    const tensor_spec_t *out_specs, const clip_spec_t *param) {
    if (!qk::local::is_float_code(in_specs[0].dtype)) {
        // Without the assertion switch the slot is left as it is.
        QK_REQ_ASSERT_AT(false, "api_clip_local", 15, "0");
        // Keeps an integer input from the float kernel when the assertion does not stop the
        // program.
        return;
    }
    clip_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    // The min and max range and the separate relu switch with its limit are both handed over.
    nodechip_clip_fp_local(qk::local::local_addr_of(&in_specs[0]),
                           qk::local::local_addr_of(&out_specs[0]), &s,
                           tpu_type_convert((qk_data_type_t)in_specs[0].dtype), p.if_relu, p.min,
                           p.max, p.relu_upper_limit);
}
