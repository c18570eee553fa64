// YOLO region activation over global memory: one sigmoid of the whole map,
// raw channels copied back, trailing groups copied through, and the optional
// softmax of the class scores formed in the caller's scratch. The handler of
// id 45 picks this layer or the local kernel on one tile.
#include "nodechip_yolo_parallel.h"

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_active.h"
#include "nodechip_active_global.h"
#include "nodechip_elementwise.h"
#include "nodechip_softmax.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_yolo_parallel";

namespace {

constexpr const char *kFunc = "nodechip_yolo_parallel";
constexpr int kDtypeLine = 30, kDivisibleLine = 32, kAnchorsLine = 33;
// The printed line of the handler's local-tile refusal.
constexpr int kLocalTileLine = 40;

// One FP32 block copy; each side uses its own strides in elements.
void copy_block(global_addr_t dst, global_addr_t src, const dim4 &block, const dim4 &dst_stride,
                const dim4 &src_stride) {
    tpu_gdma_cpy_S2S(dst, src, &block, &dst_stride, &src_stride, DT_FP32);
}

}  // namespace

int nodechip_yolo_parallel(global_addr_t input, global_addr_t output, global_addr_t buffer, int n,
                           int input_c, int h, int w, int num, int classes, int coords,
                           int background, int use_softmax, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_FP32, kFunc, kDtypeLine, "dtype == DT_FP32");
    // Record values may be anything: sums and products are formed in 64
    // bits, and those that become extents must fit 32.
    const int64_t feat64 = (int64_t)classes + coords + 1;
    // The group count divides by it, whatever the switch.
    QK_ASSERT_AT(feat64 > 0, kFunc, __LINE__, "num_feat > 0", "none.");
    const int num_feat = qk::gl::checked_extent(feat64, QK_SRC_PATH, kFunc, __LINE__,
                                                "num_feat <= (2147483647)");
    const int64_t anchors = (int64_t)num * num_feat;
    QK_REQ_ASSERT_AT(input_c % num_feat == 0, kFunc, kDivisibleLine, "input_c % num_feat == 0");
    QK_REQ_ASSERT_AT(input_c >= anchors, kFunc, kAnchorsLine, "input_c >= num * num_feat");
    // The softmax addresses num groups whatever c holds: fewer would read
    // and write past both tensors.
    if (use_softmax)
        QK_ASSERT_AT(input_c >= anchors, kFunc, kAnchorsLine, "input_c >= num * num_feat",
                     "none.");
    const int groups = input_c / num_feat;
    const int hw = qk::gl::checked_extent((int64_t)h * w, QK_SRC_PATH, kFunc, __LINE__,
                                          "h * w <= (2147483647)");
    const int rows = qk::gl::checked_extent((int64_t)n * groups, QK_SRC_PATH, kFunc, __LINE__,
                                            "n * groups <= (2147483647)");

    // Sigmoid of everything.
    const int act_shape[4] = {rows, num_feat, hw, 1};
    nodechip_active(input, output, act_shape, 4, DT_FP32, ACTIVE_SIGMOID, nullptr);

    // The view (n x G, F, h x w, 1) and the view (n, G, F, h x w).
    const dim4 flat = {rows, num_feat, hw, 1};
    dim4 flat_stride;
    tpu_continuous_stride(&flat_stride, &flat);
    const dim4 grouped = {n, groups, num_feat, hw};
    dim4 grouped_stride;
    tpu_continuous_stride(&grouped_stride, &grouped);

    // Raw channels back from the input: 2 .. coords - 1, and the objectness
    // too when the background flag is set and softmax is off.
    const int64_t raw = (int64_t)coords - 2 + (use_softmax ? 0 : background);
    if (raw > 0 && n > 0 && groups > 0 && hw > 0) {
        const dim4 block = {rows, (int)raw, hw, 1};
        const uint64_t off = 2ull * (uint64_t)hw * sizeof(float);
        copy_block(output + off, input + off, block, flat_stride, flat_stride);
    }

    // Trailing groups unchanged.
    if (input_c > anchors && num >= 0 && n > 0 && hw > 0) {
        const uint64_t off = (uint64_t)anchors * (uint64_t)hw * sizeof(float);
        const dim4 block = {n, groups - num, num_feat, hw};
        copy_block(output + off, input + off, block, grouped_stride, grouped_stride);
    }

    if (use_softmax && n > 0 && num > 0 && hw > 0) {
        const int64_t chans64 = (int64_t)classes + background;
        const int64_t start = background ? (int64_t)coords : (int64_t)coords + 1;
        const int chans = qk::gl::checked_extent(chans64, QK_SRC_PATH, kFunc, __LINE__,
                                                 "chans <= (2147483647)");
        if (chans > 0) {
            const dim4 block = {n, num, chans, hw};
            dim4 dense;
            tpu_continuous_stride(&dense, &block);
            const uint64_t off = (uint64_t)start * hw * sizeof(float);
            copy_block(buffer, input + off, block, dense, grouped_stride);
            const int shape[4] = {n, num, chans, hw};
            nodechip_softmax(buffer, buffer, shape, 4, 2, 2, 1.0f, 0, DT_FP32);
            copy_block(output + off, buffer, block, grouped_stride, dense);
        }
    }
    return 0;
}

int32_t qk_api_yolo(const void *payload, uint32_t size) {
    qk_api_yolo_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_yolo_parallel",
                              QK_API_YOLO_SIZE_LINE, "qk_api_yolo", "size == sizeof(qk_api_yolo_t)");
    tpu_initialize();
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    if (api.global_path != 0) {
        nodechip_yolo_parallel(api.input_global_addr, api.output_global_addr,
                               api.buffer_global_addr, api.n, api.c, api.h, api.w, api.num,
                               api.classes, api.coords, api.background, api.use_softmax, dtype);
    } else {
        // The tile sits at 0 in the local kernel's own layout, the output at
        // 3 banks and the kernel's buffer at 6: a tile wider than 3 banks per
        // lane would run into both.
        const local_addr_t bank = (local_addr_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
        const dim4 shape = {api.n, api.c, api.h, api.w};
        int64_t per_lane = -1;
        if (api.n >= 0 && api.c >= 0 && api.h >= 0 && api.w >= 0) {
            using qk::gl::mul_sat;
            const int64_t eu = std::max<int64_t>(tpu_eu_num(dtype), 1);
            const int64_t cstride = ((int64_t)api.h * api.w + eu - 1) / eu * eu;
            const int64_t rows = ((int64_t)api.c + tpu_npu_num() - 1) / tpu_npu_num();
            per_lane = mul_sat(mul_sat(mul_sat(api.n, rows), cstride), tpu_data_type_size(dtype));
        }
        if (per_lane < 0 || per_lane > 3 * (int64_t)bank)
            qk::fatal_assert("firmware_core/include/nodechip_yolo_parallel", "qk_api_yolo",
                             kLocalTileLine, "local tile fits in 3 banks per lane", "none.");
        // The tile in the local kernel's layout (aligned from lane 0).
        tpu_gdma_cpy_S2L(0, api.input_global_addr, &shape, nullptr, nullptr, dtype);
        nodechip_yolo_local(0, 3 * bank, 6 * bank, api.n, api.c, api.h, api.w, api.num,
                            api.classes, api.coords, api.background, api.use_softmax, dtype);
        tpu_gdma_cpy_L2S(api.output_global_addr, 3 * bank, &shape, nullptr, nullptr, dtype);
    }
    tpu_poll();
    return 0;
}
