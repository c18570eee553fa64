// Handler of id 83 (reverse): it starts and finishes its request itself.
#include <string.h>

#include "api_route.h"
#include "nodechip_reverse.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

int32_t qk_api_reverse(const void *payload, uint32_t size) {
    // The record's header is the printed path of the size check.
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_reverse_t))
        qk::fatal_request("firmware_core/include/nodechip_reverse", QK_API_REVERSE_SIZE_LINE,
                          "qk_api_reverse", "size == sizeof(qk_api_reverse_t)");
    qk_api_reverse_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    int32_t shape[8];
    memcpy(shape, api.shape, sizeof(shape));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_reverse(api.input_global_addr, api.output_global_addr, shape, api.dims, api.axis,
                     dtype);
    tpu_poll();
    return 0;
}
