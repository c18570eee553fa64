// Cumulative sum: all slices along the axis loaded side by side in local
// memory, then each added to the one before it and stored, in issue order.
#include "nodechip_cumsum.h"

#include <stdint.h>
#include <stdio.h>

#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_cumsum";

namespace {

constexpr const char *kFunc = "nodechip_cumsum";
constexpr int kAxisLine = 140, kSizeLine = 145, kLaneLine = 147;

// Products past this are too large for a lane anyway.
constexpr int64_t kCap = int64_t(1) << 40;
int64_t mul_capped(int64_t a, int64_t b) { return a > kCap / b ? kCap : a * b; }

}  // namespace

void nodechip_cumsum(global_addr_t input_global_addr, global_addr_t output_global_addr, int axis,
                     int n, int c, int h, int w, data_type_t dtype) {
    printf("nodechip_cumsum axis = %d:\n", axis);
    QK_ASSERT_AT(0 <= axis && axis <= 3, kFunc, kAxisLine, "false",
                 "cumsum calculate dim must >= 0 and <= 3\n\n");
    // A zero or negative extent leaves K, S or step at or below 0.
    QK_ASSERT_AT(n > 0 && c > 0 && h > 0 && w > 0, kFunc, kSizeLine, "false",
                 "cumsum error size\n\n");
    const int64_t N = n, C = c, H = h, W = w;
    // Slice shape, global stride and step per axis.
    dim4 shape, gstride;
    int64_t K, step;
    switch (axis) {
    case 0:
        K = N, step = C * H * W;
        shape = {1, c, h, w};
        gstride = {(int)(C * H * W), (int)(H * W), w, 1};
        break;
    case 1:
        K = C, step = H * W;
        shape = {1, n, h, w};
        gstride = {0, (int)(C * H * W), w, 1};
        break;
    case 2:
        K = H, step = W;
        shape = {n, c, 1, w};
        gstride = {(int)(C * H * W), (int)(H * W), w, 1};
        break;
    default:
        K = W, step = 1;
        shape = {n, c, h, 1};
        gstride = {(int)(C * H * W), (int)(H * W), w, 1};
        break;
    }
    // Compact (h, w) plane rounded up to the EU count, n stride over the
    // lanes used.
    const int npu = tpu_npu_num();
    const int64_t eu = tpu_eu_num(dtype), size = tpu_data_type_size(dtype);
    const int64_t plane = (int64_t)shape.h * shape.w;
    const int64_t cstride = (plane + eu - 1) / eu * eu;
    const int64_t nstride = mul_capped(((int64_t)shape.c + npu - 1) / npu, cstride);
    const int64_t S = mul_capped(mul_capped(shape.n, nstride), size);
    QK_ASSERT_AT(K > 0 && S > 0 && step > 0, kFunc, kSizeLine, "false", "cumsum error size\n\n");
    QK_ASSERT_AT(mul_capped(K, S) <= tpu_local_mem_size_per_npu(), kFunc, kLaneLine, "false",
                 "cumsum input tensor is too large, need to slice\n\n");

    const dim4 lstride = {(int)nstride, (int)cstride, shape.w, 1};
    const uint64_t step_bytes = (uint64_t)step * (uint64_t)size;
    for (int64_t i = 0; i < K; i++)
        tpu_gdma_cpy_S2L((local_addr_t)(i * S), input_global_addr + (uint64_t)i * step_bytes,
                         &shape, &lstride, &gstride, dtype);
    tpu_gdma_cpy_L2S(output_global_addr, 0, &shape, &gstride, &lstride, dtype);
    for (int64_t i = 1; i < K; i++) {
        const local_addr_t cur = (local_addr_t)(i * S), prev = (local_addr_t)((i - 1) * S);
        tpu_bdc_fp_add(cur, cur, prev, &shape, &lstride, &lstride, &lstride, dtype);
        tpu_gdma_cpy_L2S(output_global_addr + (uint64_t)i * step_bytes, cur, &shape, &gstride,
                         &lstride, dtype);
    }
}
