// L2 normalisation and scale of an FP32 tensor, tile by tile in sequence:
// load, normalise into the third buffer (the second is the work area), the
// per-channel scale loaded over the consumed input, scale, store.
#include "nodechip_normalize.h"

#include "global_layer_util.h"
#include "nodechip_norm.h"
#include "qk_fatal.h"
#include "split_util.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_normalize";

namespace {

constexpr const char *kFunc = "nodechip_normalize_forward";

int64_t align16(int64_t v) { return (v + 15) / 16 * 16; }

// Piece p of count pieces over len: len / count, plus one for the first
// len % count pieces; *start receives its first index.
int piece(int len, int count, int p, int *start) {
    const int base = len / count, extra = len % count;
    *start = p * base + (p < extra ? p : extra);
    return base + (p < extra ? 1 : 0);
}

}  // namespace

void nodechip_normalize_forward(global_addr_t input_global_addr, global_addr_t output_global_addr,
                                global_addr_t scale_global_addr, bool across_spatial,
                                bool channel_shared, int n, int c, int h, int w, int relu,
                                float eps, float scale_val) {
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0, kFunc, __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    if (n == 0 || c == 0 || h == 0 || w == 0) return;
    // The tensor must fit in global memory, whatever the switch; its batch
    // stride c x h x w is then checked for the DMA field.
    const int shape[4] = {n, c, h, w};
    qk::gl::check_fits_global(qk::gl::extent_product(shape, 0, 4), 4, QK_SRC_PATH, kFunc,
                              __LINE__, "n * c * h * w * type_size <= global_mem_size");
    const int batch_stride = qk::gl::checked_extent(qk::gl::extent_product(shape, 1, 4),
                                                    QK_SRC_PATH, kFunc, __LINE__,
                                                    "c * h * w <= (2147483647)");
    const int lmem = tpu_local_mem_size_per_npu();
    const int64_t cpl = (c + tpu_npu_num() - 1) / tpu_npu_num();
    int nsecs = 1, hsecs = 1;
    if (3 * align16((int64_t)h * w) * 4 * n * cpl > lmem) {
        const nh_secs_t s = same_tensor_split_nh(3, lmem, n, (int)cpl, h, w);
        QK_REQ_ASSERT_AT((uint32_t)s.nsecs <= (uint32_t)n && s.hsecs == 1, kFunc, 39,
                         "nh_secs.nsecs <= (u32)n && nh_secs.hsecs == 1");
        nsecs = s.nsecs > 0 ? s.nsecs : 1;
        hsecs = s.hsecs > 0 ? s.hsecs : 1;
    }
    const dim4 gstride = {batch_stride, h * w, w, 1};
    const dim4 coeffs = {1, c, 1, 1};
    for (int p = 0; p < nsecs; p++) {
        int n0;
        const int ns = piece(n, nsecs, p, &n0);
        for (int q = 0; q < hsecs; q++) {
            int h0;
            const int hs = piece(h, hsecs, q, &h0);
            if (ns == 0 || hs == 0) continue;
            const int64_t plane = align16((int64_t)w * hs);
            const int64_t T = plane * 4 * ns * cpl;
            QK_REQ_ASSERT_AT(T < ((1 << 18) * (1 << 6)), kFunc, 64,
                             "square_offset < ((1<<18) * (1<<(6)))");
            const dim4 tile = {ns, c, hs, w};
            const dim4 lstride = {(int)(cpl * plane), (int)plane, w, 1};
            const uint64_t at = (((uint64_t)n0 * c * h) + (uint64_t)h0) * w * 4;
            const local_addr_t work = (local_addr_t)T, out = (local_addr_t)(2 * T);
            tpu_gdma_cpy_S2L(0, input_global_addr + at, &tile, &lstride, &gstride, DT_FP32);
            tensor_normalize(0, out, work, ns, c, hs, eps, w, across_spatial ? 1 : 0);
            if (!channel_shared) tpu_gdma_compact_S2L(0, scale_global_addr, &coeffs, DT_FP32);
            tensor_scale(out, out, 0, ns, c, hs, scale_val, w, channel_shared ? 1 : 0, relu);
            tpu_gdma_cpy_L2S(output_global_addr + at, out, &tile, &gstride, &lstride, DT_FP32);
        }
    }
}
