// Body of the router's row of id 31 (transpose).
#include <string.h>

#include "nodechip_transpose.h"
#include "tpu_utils.h"

// Copies the packed record and its two arrays into locals of the right alignment, since record is
// an untyped pointer, then starts the transpose with the dtype in the TPU's own coding.
void qk::api_transpose_request(const void *record) {
    qk_api_transpose_t api;
    memcpy(&api, record, sizeof(api));
    int shape[8], order[8];
    memcpy(shape, api.input_shape, sizeof(shape));
    memcpy(order, api.order, sizeof(order));
    nodechip_transpose(api.input_global_addr, api.output_global_addr, shape, order, api.dims,
                       api.buffer_global_addr, nullptr,
                       tpu_type_convert((qk_data_type_t)api.dtype));
}
