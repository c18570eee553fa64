// Handlers of the pixel normalisation requests (ids 86 and 89): the record,
// the shape array it names in global memory, the types, then the layer
// between tpu_initialize and tpu_poll.
#include "api_route.h"
#include "nodechip_pixel_norm.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {
constexpr const char *kHeader = "firmware_core/include/nodechip_pixel_norm";
}  // namespace

int32_t qk_api_pixel_norm(const void *payload, uint32_t size) {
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

int32_t qk_api_pixel_norm_fix8b(const void *payload, uint32_t size) {
    qk_api_pixel_norm_fix8b_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeader,
                              QK_API_PIXEL_NORM_FIX8B_SIZE_LINE, "qk_api_pixel_norm_fix8b",
                              "size == sizeof(qk_api_pixel_norm_fix8b_t)");
    int32_t shape[8];
    qk::api_read_shape_array(shape, api.shape_global_addr, api.dims, kHeader,
                             QK_API_PIXEL_NORM_SHAPE_LINE, "qk_api_pixel_norm_fix8b");
    tpu_initialize();
    const data_type_t idtype = tpu_type_convert((qk_data_type_t)api.input_dtype);
    const data_type_t odtype = tpu_type_convert((qk_data_type_t)api.output_dtype);
    // The layer takes the scale first; the record holds eps at 44, the scale at 48.
    nodechip_pixel_norm_fix8b(api.input_global_addr, api.weight_global_addr,
                              api.bias_global_addr, api.output_global_addr, shape, api.dims,
                              api.scale, api.eps, api.affine, idtype, odtype);
    tpu_poll();
    return 0;
}
