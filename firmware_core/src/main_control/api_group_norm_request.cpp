// Handlers of the group and layer normalisation requests (ids 80 and 81):
// the record, the shape array it names in global memory, then the layer
// between tpu_initialize and tpu_poll.
#include "api_route.h"
#include "nodechip_group_norm.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {
// Passed to the size and shape checks of both handlers as the path to report.
constexpr const char *kHeader = "firmware_core/include/nodechip_group_norm";
}  // namespace

// The record has to be read first, since it supplies the address and the dims with which the shape
// array is fetched. Both reads finish before the request is started.
int32_t qk_api_group_norm(const void *payload, uint32_t size) {
    qk_api_group_norm_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeader,
                              QK_API_GROUP_NORM_SIZE_LINE, "qk_api_group_norm",
                              "size == sizeof(qk_api_group_norm_t)");
    int32_t shape[8];
    qk::api_read_shape_array(shape, api.shape_global_addr, api.dims, kHeader,
                             QK_API_NORM_SHAPE_LINE, "qk_api_group_norm");
    tpu_initialize();
    // Converted after tpu_initialize, whereas the handler of id 86 converts its type before it.
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_group_norm(api.input_global_addr, api.weight_global_addr, api.bias_global_addr,
                        api.output_global_addr, shape, api.dims, api.eps, api.axis,
                        api.group_num, api.affine, dtype);
    tpu_poll();
    return 0;
}

// Follows the same order as the group form, with two optional extra outputs, the mean and the
// rstd.
int32_t qk_api_layer_norm(const void *payload, uint32_t size) {
    qk_api_layer_norm_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeader,
                              QK_API_LAYER_NORM_SIZE_LINE, "qk_api_layer_norm",
                              "size == sizeof(qk_api_layer_norm_t)");
    int32_t shape[8];
    qk::api_read_shape_array(shape, api.shape_global_addr, api.dims, kHeader,
                             QK_API_NORM_SHAPE_LINE, "qk_api_layer_norm");
    tpu_initialize();
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    // The argument order differs from the group call: eps comes before the shape here. The mean
    // and rstd addresses are passed even when their flags are zero, so the flags alone tell the
    // layer whether they are wanted.
    nodechip_layer_norm(api.input_global_addr, api.weight_global_addr, api.bias_global_addr,
                        api.output_global_addr, api.mean_global_addr, api.rstd_global_addr,
                        api.eps, shape, api.dims, api.axis, api.affine, api.need_mean != 0,
                        api.need_rstd != 0, dtype);
    tpu_poll();
    return 0;
}
