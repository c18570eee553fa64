// Float PReLU: the per-channel and the shared-slope tilers over the float
// local kernel, and the body of the router's row of id 13.
#include "nodechip_prelu.h"

#include <string.h>

#include "nodechip_elementwise.h"
#include "prelu_tiling.h"

// Runs float PReLU on a tensor in global memory, tile by tile. A request record is copied and
// unpacked, nodechip_prelu checks the shape and picks a tiler by the channel_shared flag, and the
// tiler calls the local kernel through a lambda. The two paths differ in where the slope comes
// from: local memory per channel, or one value passed by argument.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_prelu";

void nodechip_prelu_channel_no_shared(global_addr_t input_global_addr,
                                      global_addr_t output_global_addr,
                                      global_addr_t slope_global_addr, int n, int c, int h, int w,
                                      data_type_t dtype, float upper_limit) {
    const qk::prelu::check_site site = {QK_SRC_PATH, "nodechip_prelu_channel_no_shared", 63, 70};
    // The lambda captures upper_limit by reference, so it must not be kept beyond this call.
    qk::prelu::channel_tiles(input_global_addr, output_global_addr, slope_global_addr, n, c, h, w,
                             dtype, site,
                             [&](local_addr_t src, local_addr_t dst, int tn, int tc, int th) {
                                 // The callback gets no width and passes 1 for it, so th has to
                                 // cover the tile's whole spatial extent. Flag 0 selects slopes
                                 // read at kSlopeAddr; the 0.0f only fills the scalar's place.
                                 nodechip_prelu_local(src, dst, qk::prelu::kSlopeAddr, tn, tc, th,
                                                      0.0f, upper_limit, 1, 0, dtype);
                             });
}

void nodechip_prelu_channel_shared(global_addr_t input_global_addr,
                                   global_addr_t output_global_addr, int n, int c, int h, int w,
                                   data_type_t dtype, float slope, float upper_limit) {
    qk::prelu::flat_tiles(input_global_addr, output_global_addr, n, c, h, w, dtype,
                          [&](local_addr_t src, local_addr_t dst, const dim4 &s) {
                              // Take the shape from s, not from the outer n, c, h, w, which
                              // describe the whole tensor. Flag 1 selects the scalar slope, so the
                              // slope address is just 0.
                              nodechip_prelu_local(src, dst, 0, s.n, s.c, s.h, slope, upper_limit,
                                                   s.w, 1, dtype);
                          });
}

void nodechip_prelu(global_addr_t input_global_addr, global_addr_t output_global_addr,
                    global_addr_t slope_global_addr, int n, int c, int h, int w,
                    int channel_shared, data_type_t dtype, float slope, float upper_limit) {
    // Must stay first: an empty or refused shape returns here before either tiler is entered.
    if (qk::prelu::empty_or_refused(n, c, h, w, QK_SRC_PATH, "nodechip_prelu", __LINE__)) return;
    if (channel_shared) {
        // The per-channel tiler makes this check before its first command.
        qk::prelu::refuse_past_memory(n, c, h, w, dtype, QK_SRC_PATH, "nodechip_prelu", __LINE__);
        nodechip_prelu_channel_shared(input_global_addr, output_global_addr, n, c, h, w, dtype,
                                      slope, upper_limit);
    } else {
        nodechip_prelu_channel_no_shared(input_global_addr, output_global_addr, slope_global_addr,
                                         n, c, h, w, dtype, upper_limit);
    }
}

namespace qk {

void api_prelu_request(const void *record) {
    qk_api_prelu_t api;
    // The record arrives untyped, so copying it avoids any alignment demand on the pointer;
    // sizeof(api) bytes must be readable.
    memcpy(&api, record, sizeof(api));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_prelu(api.input_global_addr, api.output_global_addr, api.slope_global_addr, api.n,
                   api.c, api.h, api.w, api.channel_shared, dtype, api.slope, api.upper_limit);
}

}  // namespace qk
