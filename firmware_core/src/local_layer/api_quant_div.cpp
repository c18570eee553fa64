// Entries of the integer division by a constant: the divisor is the
// processor-side value of input 1, a scalar INT32 shape tensor.
#include <string.h>

#include "api_local_common.h"
#include "api_local_quant.h"
#include "nodechip_quant_div.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_quant_div";

namespace {

// The printed lines of the three checks of one entry.
struct divisor_lines {
    const char *func;
    int dtype, dims, host_data;
};

// Input 1 is checked whatever the assertion switch, in this order, before
// its value is read.
int32_t read_divisor(const tensor_spec_t *divisor, const divisor_lines &at) {
    QK_ASSERT_AT(divisor->dtype == QK_DTYPE_INT32, at.func, at.dtype,
                 "ins[1].dtype == QK_DTYPE_INT32", "none.");
    QK_ASSERT_AT(divisor->dims == 0, at.func, at.dims, "ins[1].dims == 0", "none.");
    QK_ASSERT_AT(divisor->host_data != nullptr, at.func, at.host_data, "ins[1].host_data",
                 "none.");
    int32_t value;
    memcpy(&value, divisor->host_data, sizeof(value));
    return value;
}

}  // namespace

void api_quant_div_global(const tensor_spec_t *in_specs, const tensor_spec_t *out_specs,
                          const quant_div_global_spec_t *param) {
    quant_div_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const uint64_t count = (uint64_t)qk::local::spec_volume(&in_specs[0]);
    const int32_t divisor = read_divisor(&in_specs[1], {"api_quant_div_global", 21, 22, 23});
    nodechip_quant_div(in_specs[0].addr, out_specs[0].addr, divisor, count, p.quant_mode,
                       tpu_type_convert((qk_data_type_t)in_specs[0].dtype),
                       tpu_type_convert((qk_data_type_t)p.output_dtype));
}

void api_quant_div_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                         const tensor_spec_t *out_specs, const quant_div_local_spec_t *param) {
    quant_div_local_spec_t p;
    memcpy(&p, param, sizeof(p));
    const dim4 s = qk::local::sec_slice_dim4(&in_specs[0], sec, true);
    const int32_t divisor = read_divisor(&in_specs[1], {"api_quant_div_local", 43, 44, 45});
    nodechip_quant_div_local(qk::local::local_addr_of(&in_specs[0]),
                             qk::local::local_addr_of(&out_specs[0]), p.buffer_addr, divisor, &s,
                             p.quant_mode, tpu_type_convert((qk_data_type_t)in_specs[0].dtype),
                             tpu_type_convert((qk_data_type_t)p.output_dtype));
}
