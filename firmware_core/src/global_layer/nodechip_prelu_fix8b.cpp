// 8-bit PReLU: the per-channel and the shared-slope tilers over the 8-bit
// local kernel, and the body of the router's row of id 14.
#include "nodechip_prelu_fix8b.h"

#include <string.h>

#include "nodechip_elementwise.h"
#include "prelu_tiling.h"

// Runs 8-bit PReLU on a tensor in global memory, with integer slopes, a right shift and a rounding
// mode. The request body unpacks a record and calls nodechip_prelu_fix8b, which checks the shape
// and then enters one of two tilers, each handing its tiles to the 8-bit local kernel through a
// lambda. A single rshift and upper_limit serve the whole tensor on both paths, even when slopes
// differ by channel.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_prelu_fix8b";

void nodechip_prelu_fix8b_channel_no_shared(global_addr_t input_global_addr,
                                            global_addr_t output_global_addr,
                                            global_addr_t slope_global_addr, int n, int c, int h,
                                            int w, int rshift, int upper_limit, data_type_t dtype,
                                            round_mode_t round_mode) {
    const qk::prelu::check_site site = {QK_SRC_PATH, "nodechip_prelu_fix8b_channel_no_shared",
                                        66, 73};
    // The tiler receives the global slope address but the callback does not, so the slopes for the
    // tile's channels must be at kSlopeAddr by the time the kernel runs.
    qk::prelu::channel_tiles(
        input_global_addr, output_global_addr, slope_global_addr, n, c, h, w, dtype, site,
        [&](local_addr_t src, local_addr_t dst, int tn, int tc, int th) {
            // After th come width 1, shared flag 0 and an unused scalar slope of 0. This order
            // differs from the float kernel's, where the scalar slope and limit precede the width.
            nodechip_prelu_fix8b_local(src, dst, qk::prelu::kSlopeAddr, tn, tc, th, 1, 0, 0,
                                       rshift, upper_limit, round_mode, dtype);
        });
}

void nodechip_prelu_fix8b_channel_shared(global_addr_t input_global_addr,
                                         global_addr_t output_global_addr, int n, int c, int h,
                                         int w, int slope, int rshift, int upper_limit,
                                         data_type_t dtype, round_mode_t round_mode) {
    // Neither the empty-shape test nor the memory check is made in this body; nodechip_prelu_fix8b
    // makes both beforehand, and a direct caller has to meet them itself.
    qk::prelu::flat_tiles(input_global_addr, output_global_addr, n, c, h, w, dtype,
                          [&](local_addr_t src, local_addr_t dst, const dim4 &s) {
                              nodechip_prelu_fix8b_local(src, dst, 0, s.n, s.c, s.h, s.w, 1,
                                                         slope, rshift, upper_limit, round_mode,
                                                         dtype);
                          });
}

void nodechip_prelu_fix8b(global_addr_t input_global_addr, global_addr_t output_global_addr,
                          global_addr_t slope_global_addr, int n, int c, int h, int w,
                          int channel_shared, int slope, int rshift, int upper_limit,
                          data_type_t dtype, round_mode_t round_mode) {
    // Covers both branches, so an empty or refused shape ends here with no tile started.
    if (qk::prelu::empty_or_refused(n, c, h, w, QK_SRC_PATH, "nodechip_prelu_fix8b", __LINE__))
        return;
    if (channel_shared) {
        // The per-channel tiler makes this check before its first command.
        qk::prelu::refuse_past_memory(n, c, h, w, dtype, QK_SRC_PATH, "nodechip_prelu_fix8b",
                                      __LINE__);
        nodechip_prelu_fix8b_channel_shared(input_global_addr, output_global_addr, n, c, h, w,
                                            slope, rshift, upper_limit, dtype, round_mode);
    } else {
        nodechip_prelu_fix8b_channel_no_shared(input_global_addr, output_global_addr,
                                               slope_global_addr, n, c, h, w, rshift, upper_limit,
                                               dtype, round_mode);
    }
}

namespace qk {

void api_prelu_fix8b_request(const void *record) {
    qk_api_prelu_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    // The record holds the request's own type code, which has to be converted before the tilers
    // can use it.
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    // Rounding is fixed here rather than read from the record: half up takes 2.5 to 3. Direct
    // callers of nodechip_prelu_fix8b choose their own mode.
    nodechip_prelu_fix8b(api.input_global_addr, api.output_global_addr, api.slope_global_addr,
                         api.n, api.c, api.h, api.w, api.channel_shared, api.slope, api.rshift,
                         api.upper_limit, dtype, RM_HALF_UP);
}

}  // namespace qk
