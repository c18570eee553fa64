// Channel shuffle as a space-to-depth in DCR order: the input (n, c, h, w)
// is read as (n, group, c/group, h*w) with the block (c/group, 1).
#include "global_layer_util.h"
#include "nodechip_depth2space.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/api_channel_shuffle_global";

void api_channel_shuffle_global(const tensor_spec_t *input_spec,
                                const tensor_spec_t *output_spec,
                                const channel_shuffle_global_spec_t *spec) {
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)input_spec->dtype);
    const int n = input_spec->shape[0], c = input_spec->shape[1];
    const int h = input_spec->shape[2], w = input_spec->shape[3];
    // The group divides the channel count whatever the switch.
    qk::gl::check_always(spec->group > 0, QK_SRC_PATH, "api_channel_shuffle_global", __LINE__,
                         "spec->group > 0");
    QK_REQ_ASSERT_AT(c % spec->group == 0, "api_channel_shuffle_global", __LINE__,
                     "c%spec->group==0");
    const int per_group = c / spec->group;
    const int hw = qk::gl::checked_extent((int64_t)h * w, QK_SRC_PATH,
                                          "api_channel_shuffle_global", __LINE__,
                                          "h * w <= (2147483647)");
    const int shape[4] = {n, spec->group, per_group, hw};
    const int block[2] = {per_group, 1};
    // An empty group leaves no channel to move.
    if (per_group == 0) return;
    nodechip_depth2space(input_spec->addr, output_spec->addr, shape, block, 1, 1, 1, 0, 0, dtype);
}
