// Constant fill: one DMA constant-set command over the shape folded to four
// axes, and the body of the router's row of id 47.
#include "nodechip_constant_fill.h"

#include <string.h>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_constant_fill";

int nodechip_constant_fill(global_addr_t output_global_addr, const int *shape, int dims,
                           uint32_t value, data_type_t dtype) {
    const data_type_t filled_dtype = dtype;
    QK_REQ_ASSERT(tpu_data_type_size(filled_dtype) == 4);
    // A shape that describes no element fills nothing (the DMA shape takes
    // no empty extent).
    for (int i = 0; i < dims; i++)
        if (shape[i] <= 0) return 0;
    int d4[4] = {1, 1, 1, 1};
    for (int i = 0; i < dims && i < 4; i++) d4[i] = shape[i];
    // Dimensions past the fourth fold into w; the folded w must fit the DMA
    // shape whatever the switch.
    int64_t prod = d4[3];
    for (int i = 4; i < dims; i++) {
        prod *= shape[i];
        qk::gl::check_always(prod <= 0x7fffffff, QK_SRC_PATH, __func__, __LINE__,
                             "prod <= 0x7fffffff");
    }
    const dim4 s{d4[0], d4[1], d4[2], (int)prod};
    scalar_t v;
    v.u32 = value;
    tpu_gdma_set_C_system(output_global_addr, v, &s, nullptr, filled_dtype);
    return 0;
}

namespace qk {

void api_constant_fill_request(const void *record) {
    qk_api_constant_fill_t api;
    memcpy(&api, record, sizeof(api));
    if (api.dims > 8)
        fatal_assert("firmware_core/include/nodechip_constant_fill", "qk_api_constant_fill",
                     QK_API_CONSTANT_FILL_DIMS_LINE, "dims <= 8", "none.");
    int shape[8] = {};
    if (api.dims > 0) memcpy(shape, api.shape, (size_t)api.dims * sizeof(int32_t));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_constant_fill(api.output_global_addr, shape, api.dims, api.value, dtype);
}

}  // namespace qk
