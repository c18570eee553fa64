// Split on global memory: one strided DMA copy per piece.
#include "nodechip_split.h"

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"

// Cuts a global-memory tensor along one axis into separate output tensors. The shape is folded to
// three extents, outer x S x inner, around the split axis, so one 4-D copy per piece serves up to
// eight dims. Arguments are checked first, then a running offset walks the axis while the copies
// are issued. Nothing here waits for them, so the caller must poll before reading the outputs.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_split";

void nodechip_split(global_addr_t input_global_addr, const global_addr_t *output_global_addrs,
                    const int *input_shape, int shape_dim, int split_axis, const int *split_size,
                    int split_num, data_type_t dtype) {
    constexpr const char *kFunc = "nodechip_split";
    // dims and the axis index the shape whatever the switch.
    qk::gl::check_always(0 < shape_dim && shape_dim <= 8, QK_SRC_PATH, kFunc, __LINE__,
                         "0 < shape_dim && shape_dim <= 8");
    // A negative axis counts from the end: -1 with 4 dims becomes 3.
    if (split_axis < 0) split_axis += shape_dim;
    qk::gl::check_always(0 <= split_axis && split_axis < shape_dim, QK_SRC_PATH, kFunc, __LINE__,
                         "0 <= split_axis && split_axis < shape_dim");
    QK_REQ_ASSERT(split_num >= 0);
    for (int k = 0; k < shape_dim; k++) QK_REQ_ASSERT(input_shape[k] > 0);
    const int S = input_shape[split_axis];
    if (split_num != 1) {
        // Summed in 64 bits so that large int sizes cannot wrap before the comparison.
        int64_t full_size = 0;
        for (int k = 0; k < split_num; k++) {
            QK_REQ_ASSERT(split_size[k] > 0);
            full_size += split_size[k];
        }
        QK_REQ_ASSERT(full_size <= input_shape[split_axis]);
    } else {
        QK_REQ_ASSERT(split_size[0] <= input_shape[split_axis]);
        // The equal extent divides by the part count.
        QK_ASSERT_AT(split_size[0] > 0, kFunc, __LINE__, "split_size[0] > 0", "none.");
    }
    if (split_num <= 0) return;
    const int outer = qk::gl::checked_extent(qk::gl::extent_product(input_shape, 0, split_axis),
                                             QK_SRC_PATH, kFunc, __LINE__,
                                             "out_num <= (2147483647)");
    const int inner = qk::gl::checked_extent(
        qk::gl::extent_product(input_shape, split_axis + 1, shape_dim), QK_SRC_PATH, kFunc,
        __LINE__, "inner_num <= (2147483647)");
    const int esize = tpu_data_type_size(dtype);
    // The n stride is never stepped (n is 1); formed without overflow.
    const dim4 src_stride = {(int)((uint64_t)outer * S * inner), (int)((int64_t)S * inner), inner,
                             1};
    // With split_num 1, split_size[0] is a part count, not an extent: S = 12 and split_size[0] = 4
    // give four pieces of 3, so output_global_addrs needs four entries.
    const int pieces = split_num == 1 ? split_size[0] : split_num;
    const int equal = split_num == 1 ? S / split_size[0] : 0;
    int64_t offset = 0;
    for (int k = 0; k < pieces; k++) {
        const int extent = split_num == 1 ? equal : split_size[k];
        const int64_t at = offset;
        // Advanced before the skip below, so a skipped piece leaves the running offset consistent.
        offset += extent;
        if (outer <= 0 || extent <= 0 || inner <= 0) continue;
        const dim4 shape = {1, outer, extent, inner};
        // For shape {2, 6, 4}, axis 1 and sizes {2, 4}, piece 1 starts 2 x 4 = 8 elements in and
        // steps 24 elements between outer rows.
        tpu_gdma_cpy_S2S(output_global_addrs[k],
                         input_global_addr + (global_addr_t)at * inner * esize, &shape,
                         nullptr, &src_stride, dtype);
    }
}
