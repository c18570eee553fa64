// Body of the router's row of id 69 (channel shuffle).
#include <string.h>

#include "api_route.h"
#include "nodechip_shuffle_channel.h"
#include "tpu_utils.h"

void qk::api_shuffle_channel_request(const void *record) {
    qk_api_shuffle_channel_t api;
    memcpy(&api, record, sizeof(api));
    // The first dims entries of the shape; the layer takes missing ones as 1.
    int32_t shape[8];
    qk::api_read_dims(shape, (const uint8_t *)record + offsetof(qk_api_shuffle_channel_t, shape),
                      api.dims, 0);
    nodechip_shuffle_channel(api.input_global_addr, api.output_global_addr, shape, api.dims,
                             api.group, tpu_type_convert((qk_data_type_t)api.dtype));
}
