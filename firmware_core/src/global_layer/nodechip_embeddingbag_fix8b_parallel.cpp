// 8-bit embedding bag (INT8, UINT8 tables): the rows always go through the
// scratch; sum and mean are column sums in 32 bits requantised with the bag's
// scale and offset, maximum is stored as it is.
#include <math.h>

#include <algorithm>

#include "api_route.h"
#include "embeddingbag_util.h"
#include "nodechip_embeddingbag.h"
#include "qk_fatal.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Reduces bags of 8-bit table rows to one output row per bag. The bag starts, scales and offsets
// are read into vectors first, the indexed rows are gathered into the scratch, and reduce_bags
// then works through the bags with two callbacks, one that pools a bag and one that fills the row
// of an empty bag. Both take the scale and offset of the same bag, so an empty bag gets the value
// a zero sum would give.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_embeddingbag_fix8b_parallel";

namespace {

constexpr const char *kFunc = "nodechip_embeddingbag_parallel_fix8b";

// The requantised zero sum of an empty bag: 0 x scale + offset, rounded half
// away from zero and saturated to the table's type, as the requantisation
// computes it.
scalar_t zero_sum(float scale, float offset, data_type_t dtype) {
    // An infinite or NaN scale makes the product NaN, which ends as 0 below instead of reaching
    // the integer conversion.
    const float x = 0.0f * scale + offset;
    const int32_t lo = dtype == DT_UINT8 ? 0 : -128, hi = dtype == DT_UINT8 ? 255 : 127;
    int32_t v = 0;
    // Clamping while still in float keeps the cast in range: an offset of 300 gives 255 for UINT8,
    // and -2.5 gives -3 for INT8, stored as the byte 0xfd.
    if (!isnan(x)) v = (int32_t)std::clamp(roundf(x), (float)lo, (float)hi);
    scalar_t s{};
    s.u32 = (uint32_t)v & 0xff;
    return s;
}

}  // namespace

void nodechip_embeddingbag_parallel_fix8b(global_addr_t table, global_addr_t index,
                                          global_addr_t offset, global_addr_t scratch,
                                          global_addr_t output, int R, int D, int I, int NB,
                                          int mode, global_addr_t scale_addr,
                                          global_addr_t zero_offset_addr, data_type_t dtype) {
    if (NB <= 0 || D <= 0) return;
    if (!qk::ebag::check_mode(mode, QK_SRC_PATH, kFunc, __LINE__)) return;
    const std::vector<int32_t> starts =
        qk::ebag::read_offsets(offset, NB, I, QK_SRC_PATH, kFunc, __LINE__);
    // Mode 2, the maximum, needs no scale or offset. Its vectors stay empty, so both callbacks
    // must test requant before they index them.
    const bool requant = mode != 2;
    std::vector<float> scales, offsets;
    if (requant) {
        scales = qk::ebag::read_words<float>(scale_addr, NB, QK_SRC_PATH, kFunc, __LINE__,
                                             "scales");
        offsets = qk::ebag::read_words<float>(zero_offset_addr, NB, QK_SRC_PATH, kFunc,
                                              __LINE__, "offsets of the requantisation");
    }
    qk::ebag::gather_rows(scratch, table, index, R, D, I, dtype);

    // The 32-bit sums keep the table's signedness, so UINT8 values above 127 are not taken as
    // negative.
    const data_type_t acc = dtype == DT_UINT8 ? DT_UINT32 : DT_INT32;
    const qk::ebag::bag_args a = {scratch, output, D, I, NB, dtype, QK_SRC_PATH, kFunc, __LINE__};
    auto reduce = [&](local_addr_t out, local_addr_t in, const dim4 &shape, int b, int64_t n) {
        const qk::ebag::bag_window win(n);
        scalar_t pad{};
        if (!requant) {
            tpu_bdc_int8_max_pool2d(out, in, &shape, &win.kernel, &win.pad, &win.stride,
                                    &win.dilation, dtype, pad);
            return;
        }
        scalar_t mul{};
        // A multiplier of 1 turns the average pool into a plain column sum. Nothing here divides
        // by n, so for a mean the bag's scale has to carry the 1 / n.
        mul.u32 = 1;
        tpu_bdc_int8_avg_pool2d(out, in, &shape, &win.kernel, &win.pad, &win.stride,
                                &win.dilation, acc, dtype, mul, 0);
        const dim4 sums = {1, shape.c, 1, 1};
        // Requantises in place: the 8-bit results replace the 32-bit sums, one value per column.
        tpu_bdc_fp32_requant(out, out, &sums, scales[(size_t)b], offsets[(size_t)b], dtype, acc,
                             RM_HALF_AWAY_FROM_ZERO, RM_HALF_AWAY_FROM_ZERO);
    };
    auto empty_row = [&](int b) {
        const scalar_t v =
            requant ? zero_sum(scales[(size_t)b], offsets[(size_t)b], dtype) : scalar_t{};
        qk::ebag::fill_row(output, b, D, v, dtype);
    };
    qk::ebag::reduce_bags(a, starts, reduce, empty_row);
}

int32_t qk_api_embedding_bag_fix8b(const void *payload, uint32_t size) {
    qk_api_embedding_bag_fix8b_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_embeddingbag",
                              QK_API_EMBEDDING_BAG_FIX8B_SIZE_LINE, "qk_api_embedding_bag_fix8b",
                              "size == sizeof(qk_api_embedding_bag_fix8b_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    // Initialization comes before the first command and the poll after the last one.
    tpu_initialize();
    nodechip_embeddingbag_parallel_fix8b(
        api.table_global_addr, api.index_global_addr, api.offset_global_addr,
        api.scratch_global_addr, api.output_global_addr, api.R, api.D, api.I, api.NB, api.mode,
        api.scale_global_addr, api.zero_offset_global_addr, dtype);
    tpu_poll();
    return 0;
}
