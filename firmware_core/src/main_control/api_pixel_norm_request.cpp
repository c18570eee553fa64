// Handler of the pixel normalisation request (id 86): the record, the shape
// array it names in global memory, the type, then the layer between
// tpu_initialize and tpu_poll.
#include "api_route.h"
#include "nodechip_pixel_norm.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

int32_t qk_api_pixel_norm(const void *payload, uint32_t size) {
    constexpr const char *kHeader = "firmware_core/include/nodechip_pixel_norm";
    qk_api_pixel_norm_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeader,
                              QK_API_PIXEL_NORM_SIZE_LINE, "qk_api_pixel_norm",
                              "size == sizeof(qk_api_pixel_norm_t)");
    int32_t shape[8];
    qk::api_read_shape_array(shape, api.shape_global_addr, api.dims, kHeader,
                             QK_API_PIXEL_NORM_SHAPE_LINE, "qk_api_pixel_norm");
    // This request converts its type before the command ids are reset.
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_pixel_norm(api.input_global_addr, api.weight_global_addr, api.bias_global_addr,
                        api.output_global_addr, shape, api.dims, api.eps, api.affine, dtype);
    tpu_poll();
    return 0;
}
