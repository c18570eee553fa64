// Channel shuffle: the channels split into group rows of C / group columns
// are written column by column, one strided DMA copy per column.
#include "global_layer_util.h"
#include "nodechip_shuffle_channel.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_shuffle_channel";

void nodechip_shuffle_channel(global_addr_t input, global_addr_t output, const int *shape,
                              int dims, int group, data_type_t dtype) {
    const char *fn = "nodechip_shuffle_channel";
    // The shape holds at most 8 extents; the group divides C.
    QK_ASSERT_AT(dims <= 8, fn, __LINE__, "dims <= 8", "none.");
    QK_ASSERT_AT(group > 0, fn, __LINE__, "group > 0", "none.");
    dim4 p_shape = {dims > 0 ? shape[0] : 1, dims > 1 ? shape[1] : 1, dims > 2 ? shape[2] : 1,
                    1};
    p_shape.w = qk::gl::checked_extent(dims > 3 ? qk::gl::extent_product(shape, 3, dims) : 1,
                                       QK_SRC_PATH, fn, __LINE__, "W_ <= (2147483647)");
    const int group_row = group;
    const int group_col = p_shape.c / group;
    QK_REQ_ASSERT_AT(p_shape.c == (group_row * group_col), fn, __LINE__,
                     "p_shape.c == (group_row * group_col) && \"Wrong group size.\"");
    const int64_t plane = (int64_t)p_shape.h * p_shape.w;
    // Products past the int64 range hold at its ends, so that the checks see them.
    const int chw[3] = {p_shape.c, p_shape.h, p_shape.w};
    const int ghw[3] = {group_col, p_shape.h, p_shape.w};
    const int batch = qk::gl::checked_extent(qk::gl::extent_product(chw, 0, 3), QK_SRC_PATH, fn,
                                             __LINE__, "C_ * H_ * W_ <= (2147483647)");
    const int src_c = qk::gl::checked_extent(qk::gl::extent_product(ghw, 0, 3), QK_SRC_PATH, fn,
                                             __LINE__, "group_col * H_ * W_ <= (2147483647)");
    const uint64_t plane_bytes = (uint64_t)plane * (uint64_t)tpu_data_type_size(dtype);
    const dim4 copy = {p_shape.n, group_row, p_shape.h, p_shape.w};
    const dim4 src_stride = {batch, src_c, p_shape.w, 1};
    const dim4 dst_stride = {batch, (int)plane, p_shape.w, 1};
    for (int j = 0; j < group_col; j++)
        tpu_gdma_cpy_S2S(output + (uint64_t)j * group_row * plane_bytes,
                         input + (uint64_t)j * plane_bytes, &copy, &dst_stride, &src_stride,
                         dtype);
}
