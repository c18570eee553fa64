// Local entry of the activation family.
#include <string.h>

#include "api_local_common.h"
#include "api_local_elementwise.h"
#include "nodechip_active.h"
#include "tpu_utils.h"

namespace {
// The kernel's compact work-buffer layout: one block per batch.
constexpr int kCompactPerBatch = 1;
}  // namespace

// The slice shape and element type both come from input 0, and a single kernel call writes output
// 0 using the work buffer named in the record.
void api_active_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const active_local_param_t *param) {
    active_local_param_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)in_specs[0].dtype);
    float coef[8];
    // Eight floats, 32 bytes, are copied to the stack, so the kernel gets a plain float array
    // rather than a pointer into the record.
    memcpy(coef, p.coef, sizeof(coef));
    nodechip_active_local(qk::local::local_addr_of(&in_specs[0]),
                          qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, &s, dtype,
                          (int)p.active_type, kCompactPerBatch, coef);
}
