// Swap of the three channels of a 4-d tensor: one strided DMA copy per
// output channel.
#include "global_layer_util.h"
#include "nodechip_shuffle_channel.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_swap_channel";

void nodechip_swap_channel(global_addr_t input, global_addr_t output, const int *shape,
                           const int *order, int shape_dim, data_type_t dtype) {
    const char *fn = "nodechip_swap_channel";
    QK_REQ_ASSERT_AT(shape_dim == 4 && shape[1] == 3, fn, __LINE__,
                     "shape_dim == 4 && shape[1] == 3 && \"Only support 4 dim tensor with 3 "
                     "channel\"");
    const int N = shape[0], H = shape[2], W = shape[3];
    const int plane = qk::gl::checked_extent((int64_t)H * W, QK_SRC_PATH, fn, __LINE__,
                                             "H * W <= (2147483647)");
    // Batches lie three planes apart on both sides, whatever C says.
    const int batch = qk::gl::checked_extent((int64_t)3 * plane, QK_SRC_PATH, fn, __LINE__,
                                             "3 * H * W <= (2147483647)");
    const uint64_t plane_bytes = (uint64_t)plane * (uint64_t)tpu_data_type_size(dtype);
    const dim4 copy = {N, 1, H, W};
    const dim4 stride = {batch, plane, W, 1};
    for (int i = 0; i < 3; i++) {
        // A negative entry would read before the input: refused with the same text.
        qk::gl::check_always(order[i] >= 0 && order[i] < 3, QK_SRC_PATH, fn, __LINE__,
                             "order[i] < 3 && \"Invalid Order\"");
        tpu_gdma_cpy_S2S(output + (uint64_t)i * plane_bytes,
                         input + (uint64_t)order[i] * plane_bytes, &copy, &stride, &stride,
                         dtype);
    }
}
