// Five-axis pad (n, c, d, h, w) built from one or two four-axis pads: the
// d, h, w axes first, then n and c through a buffer when they are padded.
#include "global_layer_util.h"
#include "nodechip_pad.h"
#include "qk_fatal.h"

// Maps a five-axis pad onto nodechip_pad by merging neighbouring axes, which works because tensors
// are contiguous. The first pass folds n and c into one axis; the second folds the padded d, h and
// w into one. The second pass reads what the first left in the buffer, so their order is fixed.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_pad3d";

void nodechip_pad3d(global_addr_t input, global_addr_t output, global_addr_t buffer, int n,
                    int c, int d, int h, int w, float value, const int pad[5][2], int type,
                    data_type_t dtype) {
    const char *fn = "nodechip_pad3d";
    const int input_d = d, input_h = h, input_w = w;
    // Applied for every pad type, constant included; reflect is stricter in nodechip_pad_reflect,
    // where a pad must stay below the extent.
    QK_REQ_ASSERT_AT(pad[(2)][(0)] <= input_d, fn, __LINE__, "pad[(2)][(0)] <= input_d");
    QK_REQ_ASSERT_AT(pad[(2)][(1)] <= input_d, fn, __LINE__, "pad[(2)][(1)] <= input_d");
    QK_REQ_ASSERT_AT(pad[(3)][(0)] <= input_h, fn, __LINE__, "pad[(3)][(0)] <= input_h");
    QK_REQ_ASSERT_AT(pad[(3)][(1)] <= input_h, fn, __LINE__, "pad[(3)][(1)] <= input_h");
    QK_REQ_ASSERT_AT(pad[(4)][(0)] <= input_w, fn, __LINE__, "pad[(4)][(0)] <= input_w");
    QK_REQ_ASSERT_AT(pad[(4)][(1)] <= input_w, fn, __LINE__, "pad[(4)][(1)] <= input_w");
    const int nc = qk::gl::checked_extent((int64_t)n * c, QK_SRC_PATH, fn, __LINE__,
                                          "n * c <= (2147483647)");
    const int P[4][2] = {{0, 0}, {pad[2][0], pad[2][1]}, {pad[3][0], pad[3][1]},
                         {pad[4][0], pad[4][1]}};
    // With n and c unpadded one pass writes straight to the output, and the caller must pass a
    // zero buffer address.
    if (pad[0][0] == 0 && pad[0][1] == 0 && pad[1][0] == 0 && pad[1][1] == 0) {
        const uint64_t buffer_global_addr = buffer;
        QK_REQ_ASSERT_AT(buffer_global_addr == 0, fn, __LINE__, "buffer_global_addr==0");
        nodechip_pad(input, output, nc, d, h, w, value, P, type, dtype);
        return;
    }
    const int64_t D = (int64_t)d + pad[2][0] + pad[2][1];
    const int64_t H = (int64_t)h + pad[3][0] + pad[3][1];
    const int64_t W = (int64_t)w + pad[4][0] + pad[4][1];
    const int dhw = qk::gl::checked_extent(D * H * W, QK_SRC_PATH, fn, __LINE__,
                                           "D * H * W <= (2147483647)");
    const int Q[4][2] = {{pad[0][0], pad[0][1]}, {pad[1][0], pad[1][1]}, {0, 0}, {0, 0}};
    // The buffer must hold nc * D * H * W elements: n = 1, c = 2 and a padded 2 x 3 x 6 volume
    // need 72.
    nodechip_pad(input, buffer, nc, d, h, w, value, P, type, dtype);
    // Whole padded volumes are copied or filled here, so corners shared with d, h and w come out
    // right.
    nodechip_pad(buffer, output, n, c, dhw, 1, value, Q, type, dtype);
}
