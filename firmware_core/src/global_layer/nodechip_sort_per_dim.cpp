// Sort along one dimension: the sorted dimension is moved innermost by a
// transpose, narrow types are widened to a 32-bit type the SORT engine
// sorts, every row is sorted in full, then the cast and the transpose are
// undone for the values and the indices.
#include "nodechip_sort_per_dim.h"

#include <algorithm>

#include "global_layer_util.h"
#include "nodechip_cast.h"
#include "nodechip_transpose.h"
#include "qk_fatal.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_sort_per_dim";

namespace {

// The 32-bit type a row of dtype is sorted as.
data_type_t sort_type(data_type_t dtype) {
    if (dtype == DT_FP32 || dtype == DT_INT32 || dtype == DT_UINT32) return dtype;
    if (tpu_is_data_type_fp(dtype)) return DT_FP32;
    if (tpu_is_data_type_signed_int(dtype)) return DT_INT32;
    return DT_UINT32;
}

}  // namespace

void nodechip_sort_per_dim(global_addr_t input, global_addr_t output, global_addr_t output_index,
                           global_addr_t buffer, const int *shape, int dims, int dim,
                           int /*unused0*/, int /*unused1*/, int descending, data_type_t dtype) {
    QK_ASSERT_INFO(dims >= 1 && dims <= 8, "dims %d", dims);
    QK_ASSERT_INFO(dim >= 0 && dim < dims, "dim %d, dims %d", dim, dims);
    int64_t count = 1;
    for (int i = 0; i < dims; i++) {
        QK_ASSERT_INFO(shape[i] >= 0, "shape[%d] %d", i, shape[i]);
        // Held at 2^62: the product of 8 factors below 2^31 passes int64.
        count = std::min(qk::gl::mul_sat(count, shape[i]), (int64_t)1 << 62);
    }
    if (count == 0) return;
    const int len = shape[dim];
    const int64_t rows = count / len;
    const uint64_t ucount = (uint64_t)count;
    const global_addr_t region_t = buffer + 4 * (ucount + (uint64_t)len);
    const global_addr_t region_w = buffer + 8 * (ucount + (uint64_t)len);

    // The dimension order that puts dim last, its inverse, the moved shape.
    const bool last = dim == dims - 1;
    int order[8], inverse[8], moved[8];
    for (int i = 0, j = 0; i < dims; i++)
        if (i != dim) order[j++] = i;
    order[dims - 1] = dim;
    for (int i = 0; i < dims; i++) {
        inverse[order[i]] = i;
        moved[i] = shape[order[i]];
    }

    global_addr_t src = input;
    if (!last) {
        nodechip_transpose(input, region_t, shape, order, dims, buffer, nullptr, dtype);
        tpu_poll();
        src = region_t;
    }
    const data_type_t sdt = sort_type(dtype);
    const bool widen = sdt != dtype;
    if (widen) {
        nodechip_cast(src, region_w, moved, dims, dtype, sdt, RM_HALF_AWAY_FROM_ZERO);
        tpu_poll();
    }

    // Sources and destinations of the rows.
    global_addr_t from, to, idx;
    if (last && !widen) {
        from = input, to = output, idx = output_index;
    } else if (last) {
        from = region_w, to = region_t, idx = output_index;
    } else if (!widen) {
        from = region_t, to = region_w, idx = buffer;
    } else {
        from = region_w, to = region_t, idx = buffer;
    }
    for (int64_t r = 0; r < rows; r++) {
        const uint64_t off = (uint64_t)r * (uint64_t)len * 4;
        tpu_hau_sort_natural_index(to + off, idx + off, from + off, len, len, descending, sdt);
        tpu_hau_poll();
    }

    if (widen) {
        nodechip_cast(region_t, last ? output : region_w, moved, dims, sdt, dtype,
                      RM_HALF_AWAY_FROM_ZERO);
        tpu_poll();
    }
    if (!last) {
        // Values back first, through the output indices area (written only
        // afterwards); then the indices, through region T, dead by now.
        nodechip_transpose(region_w, output, moved, inverse, dims, output_index, nullptr, dtype);
        tpu_poll();
        nodechip_transpose(buffer, output_index, moved, inverse, dims, region_t, nullptr,
                           DT_INT32);
        tpu_poll();
    }
}
