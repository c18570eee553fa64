// Tile on global memory: one strided DMA copy per repeated axis.
#include "nodechip_tile.h"

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_tile";

namespace {

using qk::gl::check_always;

void swap(int *a, int *b) {
    const int t = *a;
    *a = *b;
    *b = t;
}

// The dimension count: 1 to 8 under the switch; without it only the upper
// bound holds (the arrays have 8 entries).
void check_dims(const char *func, int input_dims) {
    QK_REQ_ASSERT_AT(0 < input_dims && input_dims <= 8, func, __LINE__,
                     "0 < input_dims && input_dims <= 8");
    check_always(input_dims <= 8, QK_SRC_PATH, func, __LINE__, "input_dims <= 8");
}

}  // namespace

void nodechip_tile_1d(global_addr_t src, global_addr_t dst, const int *input_shape,
                      int input_dims, int tile_axis, int tile_num, int type, data_type_t dtype) {
    check_dims("nodechip_tile_1d", input_dims);
    for (int i = 0; i < input_dims; i++)
        QK_REQ_ASSERT_AT(input_shape[i] > 0, "nodechip_tile_1d", __LINE__, "input_shape[i] > 0");
    QK_REQ_ASSERT_AT(0 <= tile_axis && tile_axis < input_dims, "nodechip_tile_1d", __LINE__,
                     "0 <= tile_axis && tile_axis < input_dims");
    // The axis indexes the 8 shape entries whatever the switch.
    QK_ASSERT_AT(0 <= tile_axis && tile_axis < 8, "nodechip_tile_1d", __LINE__,
                 "0 <= tile_axis && tile_axis < 8", "none.");
    QK_REQ_ASSERT_AT(tile_num > 0, "nodechip_tile_1d", __LINE__, "tile_num > 0");
    // Axes past input_dims (reached with the switch off) count as extent 1.
    const int k = type == 0 ? tile_axis : tile_axis + 1;
    const int outer_end = k < input_dims ? k : input_dims;
    const int H = qk::gl::checked_extent(qk::gl::extent_product(input_shape, 0, outer_end),
                                         QK_SRC_PATH, "nodechip_tile_1d", __LINE__,
                                         "H_ <= (2147483647)");
    const int W = qk::gl::checked_extent(qk::gl::extent_product(input_shape, k, input_dims),
                                         QK_SRC_PATH, "nodechip_tile_1d", __LINE__,
                                         "W_ <= (2147483647)");
    const dim4 shape = {1, H, tile_num, W};
    // The n stride is never stepped (n is 1); formed without overflow.
    const dim4 src_stride = {(int)((int64_t)H * W), W, 0, 1};
    tpu_gdma_cpy_S2S(dst, src, &shape, nullptr, &src_stride, dtype);
}

void nodechip_tile(global_addr_t input, global_addr_t buffer, global_addr_t output,
                   const int *input_shape, const int *tile_coeff, int input_dims, int type,
                   data_type_t dtype) {
    check_dims("nodechip_tile", input_dims);
    for (int i = 0; i < input_dims; i++) {
        QK_REQ_ASSERT_AT(input_shape[i] > 0, "nodechip_tile", __LINE__, "input_shape[i] > 0");
        QK_REQ_ASSERT_AT(tile_coeff[i] > 0, "nodechip_tile", __LINE__, "tile_coeff[i] > 0");
    }
    int repeated = 0;
    for (int i = 0; i < input_dims; i++) repeated += tile_coeff[i] > 1;
    if (repeated == 0) {
        nodechip_tile_1d(input, output, input_shape, input_dims, 0, 1, type, dtype);
        return;
    }
    // Axes by coefficient, smallest first, so that the intermediate results
    // stay as small as possible.
    int axes[8], shape[8];
    for (int i = 0; i < input_dims; i++) {
        axes[i] = i;
        shape[i] = input_shape[i];
    }
    for (int i = 0; i < input_dims - 1; i++)
        for (int j = i + 1; j < input_dims; j++)
            if (tile_coeff[axes[j]] < tile_coeff[axes[i]]) swap(&axes[i], &axes[j]);
    // The first copy writes the output when the count is odd, so that the
    // last one always does.
    global_addr_t src = input;
    bool to_output = repeated % 2 != 0;
    for (int i = 0; i < input_dims; i++) {
        const int a = axes[i];
        if (tile_coeff[a] == 1) continue;
        const global_addr_t dst = to_output ? output : buffer;
        nodechip_tile_1d(src, dst, shape, input_dims, a, tile_coeff[a], type, dtype);
        // An extent past 2^31 - 1 makes the next copy's product fail its check.
        const int64_t grown = (int64_t)shape[a] * tile_coeff[a];
        shape[a] = grown > qk::gl::kMaxExtent ? (int)qk::gl::kMaxExtent : (int)grown;
        src = dst;
        to_output = !to_output;
    }
}
