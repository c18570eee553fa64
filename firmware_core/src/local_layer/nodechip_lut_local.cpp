/*
 * Replaces the elements of a local index tensor by the table entries they select and delivers them
 * in the output type. The entry point first spreads the table over the lanes when it is not there
 * yet, then gathers what stays the same between lookups into one step object and runs it on the
 * whole shape or on chunks of it. A step looks up in the table type and casts afterwards if the
 * output type differs. All steps share one work area, so a step must finish its cast before the
 * next lookup.
 */
#include <algorithm>

#include "local_binary_util.h"
#include "nodechip_elementwise.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_lut_local";

namespace {

// The longest run of one channel's h x w plane that one lookup takes when
// the plane is cut.
constexpr int kRun = 65472;
// A plane of up to 65535 elements is looked up whole. One of 65536 is cut into 65472 + 64, which
// keeps chunk starts at multiples of 64 elements.
constexpr int kMaxPlane = 65535;

// The index type a lookup reads: 8- and 16-bit indices unsigned.
data_type_t lookup_index_type(data_type_t index_dtype) {
    switch (index_dtype) {
    case DT_INT8:
    case DT_UINT8: return DT_UINT8;
    case DT_INT16:
    case DT_UINT16: return DT_UINT16;
    default:
        QK_REQ_ASSERT_AT(false, "nodechip_lut_local", 106,
                         "0 && \"not supported data type for lut\"");
        return index_dtype;
    }
}

struct lut_step {
    local_addr_t table, work;
    int len;
    data_type_t index_dtype, table_dtype, output_dtype;

    // One lookup of shape from index into output, through the work area
    // when the sizes differ, cast when the types differ.
    void run(local_addr_t index, local_addr_t output, const dim4 &shape) const {
        const bool same_size = tpu_data_type_size(table_dtype) == tpu_data_type_size(output_dtype);
        // With equal sizes the raw entries can land in the output and be cast in place. With
        // different sizes they would not match the output's layout, so they wait in the work area.
        const local_addr_t dst = same_size ? output : work;
        tpu_bdc_table_lookup(dst, index, table, &shape, len, table_dtype, index_dtype);
        if (table_dtype != output_dtype)
            tpu_bdc_cast(output, dst, &shape, nullptr, nullptr, output_dtype, table_dtype,
                         RM_HALF_AWAY_FROM_ZERO);
    }
};

}  // namespace

void nodechip_lut_local(local_addr_t index_addr, local_addr_t table_addr,
                        local_addr_t output_addr, local_addr_t work_addr, const dim4 *shape,
                        int table_len, data_type_t index_dtype, data_type_t table_dtype,
                        data_type_t output_dtype, bool table_in_every_lane) {
    if (!table_in_every_lane && shape->c != 1) {
        const dim4 table_shape = {1, tpu_npu_num(), 1, table_len};
        tpu_bdc_npu_bcast(table_addr, table_addr, &table_shape, table_dtype);
    }
    const lut_step step = {table_addr, work_addr, table_len, lookup_index_type(index_dtype),
                           table_dtype, output_dtype};
    if (qk_local::has_empty_extent(*shape)) return;
    const int64_t plane = (int64_t)shape->h * shape->w;
    if (plane <= kMaxPlane) {
        step.run(index_addr, output_addr, *shape);
        return;
    }
    // Chunks of up to 64 lanes x kRun elements, at their aligned positions.
    dim4 is, os;
    // These strides belong to the uncut tensor and count elements, hence the later factors ies and
    // oes. A chunk's own shape would give wrong distances between batches and lane rows.
    tpu_aligned_stride(&is, tpu_npu_index(index_addr), shape, step.index_dtype);
    tpu_aligned_stride(&os, tpu_npu_index(output_addr), shape, output_dtype);
    const int ies = tpu_data_type_size(step.index_dtype), oes = tpu_data_type_size(output_dtype);
    const int npu = tpu_npu_num();
    for (int n = 0; n < shape->n; n++) {
        for (int g = 0; g * npu < shape->c; g++) {
            // With 64 lanes, c = 70 gives one group of 64 channels and one of 6.
            const int lanes = std::min(npu, shape->c - g * npu);
            // The rows of a channel are contiguous, so h x w is walked as one line: 100000
            // elements give runs of 65472 and 34528.
            for (int64_t at = 0; at < plane; at += kRun) {
                const int run = (int)std::min<int64_t>(kRun, plane - at);
                const dim4 chunk = {1, lanes, 1, run};
                const local_addr_t index =
                    index_addr + (local_addr_t)(((int64_t)n * is.n + (int64_t)g * is.c + at) * ies);
                const local_addr_t output = output_addr + (local_addr_t)(
                    ((int64_t)n * os.n + (int64_t)g * os.c + at) * oes);
                step.run(index, output, chunk);
            }
        }
    }
}
