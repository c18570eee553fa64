// Float embedding bag (FP32, FP16, BFP16 tables): one line gather of the
// selected rows, then per bag a pooling window over the whole bag, after a
// transpose that puts each column of the bag in its own lane.
#include <stdio.h>
#include <string.h>

#include "api_route.h"
#include "embeddingbag_util.h"
#include "nodechip_embeddingbag.h"
#include "qk_fatal.h"
#include "tpu_bdc_pool.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Reduces bags of floating-point table rows to one output row each, by maximum, mean or sum. Two
// entry points lead to the same routine: one takes a sized record and brackets the work with
// initialization and polling, the other takes tensor specs and does neither itself. The routine
// gathers the indexed rows into the scratch and hands reduce_bags one callback for pooling a bag
// and one for empty bags.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_embeddingbag_float_parallel";

namespace {

constexpr const char *kFunc = "nodechip_embeddingbag_parallel_float";

scalar_t from_fp32(float f, data_type_t dtype) {
    // The value is set as FP32 and then cast, so that the pooling and fill constants are in the
    // table's own type.
    scalar_t s{};
    s.f32 = f;
    return tpu_cast(s, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

}  // namespace

void nodechip_embeddingbag_parallel_float(global_addr_t table, global_addr_t index,
                                          global_addr_t offset, global_addr_t scratch,
                                          global_addr_t output, int R, int D, int I, int NB,
                                          int mode, data_type_t dtype) {
    // Serves both as the padding value of the maximum and as the content of an empty bag's row.
    const scalar_t zero = from_fp32(0.0f, dtype);
    const scalar_t one = from_fp32(1.0f, dtype);
    if (NB <= 0 || D <= 0) return;
    // As many bags as indices: every bag is its own index, whatever the
    // offsets and the mode.
    if (NB == I) {
        // The rows go straight to the output; the scratch is not touched and the offsets are not
        // read on this path.
        qk::ebag::gather_rows(output, table, index, R, D, I, dtype);
        return;
    }
    if (!qk::ebag::check_mode(mode, QK_SRC_PATH, kFunc, __LINE__)) return;
    const std::vector<int32_t> starts =
        qk::ebag::read_offsets(offset, NB, I, QK_SRC_PATH, kFunc, __LINE__);
    qk::ebag::gather_rows(scratch, table, index, R, D, I, dtype);

    const qk::ebag::bag_args a = {scratch, output, D, I, NB, dtype, QK_SRC_PATH, kFunc, __LINE__};
    auto reduce = [&](local_addr_t out, local_addr_t in, const dim4 &shape, int, int64_t n) {
        const qk::ebag::bag_window win(n);
        if (mode == 2) {
            tpu_bdc_fp_max_pool2d(out, in, &shape, &win.kernel, &win.pad, &win.stride,
                                  &win.dilation, dtype, zero);
            return;
        }
        // The pool multiplies its window sum by this scale: 1 / n for the mean, 1 for the sum. For
        // n = 4 that is exactly 0.25; for n = 3 in FP16 it is the nearest value, about 0.33325.
        const scalar_t scale = mode == 1 ? from_fp32((float)(1.0 / (double)n), dtype) : one;
        tpu_bdc_fp_avg_pool2d(out, in, &shape, &win.kernel, &win.pad, &win.stride,
                              &win.dilation, dtype, scale);
    };
    auto empty_row = [&](int b) { qk::ebag::fill_row(output, b, D, zero, dtype); };
    qk::ebag::reduce_bags(a, starts, reduce, empty_row);
}

int32_t qk_api_embedding_bag(const void *payload, uint32_t size) {
    qk_api_embedding_bag_t api;
    // The record's size is checked against the struct here, before any field is used.
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_embeddingbag",
                              QK_API_EMBEDDING_BAG_SIZE_LINE, "qk_api_embedding_bag",
                              "size == sizeof(qk_api_embedding_bag_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_embeddingbag_parallel_float(api.table_global_addr, api.index_global_addr,
                                         api.offset_global_addr, api.scratch_global_addr,
                                         api.output_global_addr, api.R, api.D, api.I, api.NB,
                                         api.mode, dtype);
    tpu_poll();
    return 0;
}

void api_embedding_bag_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const embeddingbag_global_param_t *param) {
    const int32_t code = input_spec[0].dtype;
    // Other table types return silently and leave the output as it was.
    if (code != QK_DTYPE_FP32 && code != QK_DTYPE_FP16 && code != QK_DTYPE_BFP16) return;
    nodechip_embeddingbag_parallel_float(
        input_spec[0].addr, input_spec[1].addr, input_spec[2].addr, param->scratch_global_addr,
        output_spec[0].addr, (int)param->R, (int)param->D, input_spec[1].shape[0],
        input_spec[2].shape[0], (int)param->mode, tpu_type_convert((qk_data_type_t)code));
}
