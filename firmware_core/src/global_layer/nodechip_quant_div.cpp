// Handler of the quantised-division request.
#include "api_route.h"
#include "nodechip_quant_div.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Answers a quantised-division request: checks the record size, copies the record out of the
// payload, starts the device, converts both type codes, issues the kernel, and polls before
// returning so that the handler ends after the wait.
static constexpr const char *QK_SRC_PATH = "firmware_core/include/nodechip_quant_div";

int32_t qk_api_quant_div(const void *payload, uint32_t size) {
    QK_REQ_ASSERT_AT(size == sizeof(qk_api_quant_div_t), "qk_api_quant_div",
                     QK_API_QUANT_DIV_SIZE_LINE, "size == sizeof(qk_api_quant_div_t)");
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_quant_div_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    // An empty request succeeds here, before tpu_initialize, so it starts no device work.
    if (api.count == 0) return 0;
    tpu_initialize();
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    const data_type_t out_dtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    nodechip_quant_div(api.input_global_addr, api.output_global_addr, api.divisor, api.count,
                       api.quant_mode, in_dtype, out_dtype);
    tpu_poll();
    return 0;
}
