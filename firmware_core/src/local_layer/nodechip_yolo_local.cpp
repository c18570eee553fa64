#include "local_binary_util.h"
#include "nodechip_active.h"
#include "nodechip_elementwise.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_yolo_local";

void nodechip_yolo_local(local_addr_t input_addr, local_addr_t output_addr,
                         local_addr_t work_addr, int n, int c, int h, int w, int num, int classes,
                         int coords, int background, int use_softmax, data_type_t dtype) {
    const int input_c = c;
    // The record's counts are summed and multiplied in 64 bits: past the
    // checks every result is at most c, except the raw-channel count, which
    // must fit an extent.
    const int64_t num_feat = (int64_t)classes + coords + 1;
    QK_ASSERT(dtype == DT_FP32);
    QK_ASSERT(use_softmax == 0);
    QK_ASSERT(num_feat > 0);
    QK_ASSERT(input_c % num_feat == 0);
    QK_ASSERT(num >= 0);
    QK_ASSERT(input_c >= num * num_feat);
    const int64_t raw = (int64_t)coords + background - 2;
    QK_ASSERT_AT(raw <= INT32_MAX, __func__, __LINE__, "coords + background - 2 <= (2147483647)",
                 "none.");

    const dim4 shape = {n, c, h * w, 1};
    nodechip_active_local(input_addr, output_addr, work_addr, &shape, DT_FP32, ACTIVE_SIGMOID, 1,
                          nullptr);
    if (qk_local::has_empty_extent(shape)) return;

    // Channels [first, first + count) back from the input, through the
    // whole tile's strides; channel k sits in lane k mod 64, row k div 64.
    dim4 stride;
    tpu_aligned_stride(&stride, 0, &shape, DT_FP32);
    const int npu = tpu_npu_num();
    const auto copy_back = [&](int first, int count) {
        if (count <= 0) return;
        const local_addr_t off =
            (local_addr_t)(first % npu) << 18 | (local_addr_t)((first / npu) * stride.c * 4);
        const dim4 part = {n, count, h * w, 1};
        tpu_bdc_cpy(output_addr + off, input_addr + off, &part, &stride, &stride, DT_FP32);
    };
    const int anchors = (int)(num * num_feat);
    for (int i = 0; i < num; i++) copy_back(2 + i * (int)num_feat, (int)raw);
    copy_back(anchors, c - anchors);
}
