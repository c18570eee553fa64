// Reverse along one axis through local memory. The tensor is seen as
// (outer, R, inner); tiles of 64 outer entries, one per lane, run through
// the three-stage pipeline: store tile k - 2, gather tile k - 1 by the
// descending index sequence, load tile k.
#include "global_layer_util.h"
#include "nodechip_reverse.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sg.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_reverse";

namespace {

constexpr const char *kFn = "nodechip_reverse";

struct reverse_view {
    int64_t outer, R, inner;
};

// (outer, R, inner) around the axis: up to 4 dimensions right-aligned in
// four slots, 5 to 8 as they are. outer 0 when the axis falls outside.
reverse_view view_of(const int *shape, int dims, int axis) {
    const int slots = dims > 4 ? dims : 4;
    const int lead = slots - (dims > 0 ? dims : 0);
    int ext[8];
    for (int i = 0; i < slots; i++) ext[i] = i < lead ? 1 : shape[i - lead];
    // In 64 bits: an axis from a request record may lie anywhere in int.
    int64_t ax = axis;
    if (ax < 0) ax += dims;
    const int64_t a64 = ax + lead;
    if (a64 < 0 || a64 >= slots) return {0, 0, 0};
    const int a = (int)a64;
    return {qk::gl::extent_product(ext, 0, a), ext[a], qk::gl::extent_product(ext, a + 1, slots)};
}

}  // namespace

void nodechip_reverse(global_addr_t input, global_addr_t output, const int *shape, int dims,
                      int axis, data_type_t dtype) {
    // The shape holds at most 8 extents.
    QK_ASSERT_AT(dims <= 8, kFn, __LINE__, "dims <= 8", "none.");
    const reverse_view v = view_of(shape, dims, axis);
    // Nothing to do for an axis outside the slots or an empty tensor.
    if (v.outer <= 0 || v.R <= 0 || v.inner <= 0) return;
    const int outer = qk::gl::checked_extent(v.outer, QK_SRC_PATH, kFn, __LINE__,
                                             "outer_num_ <= (2147483647)");
    const int inner = qk::gl::checked_extent(v.inner, QK_SRC_PATH, kFn, __LINE__,
                                             "inner_num_ <= (2147483647)");
    const int R = (int)v.R;
    const int npu = tpu_npu_num();
    const int es = tpu_data_type_size(dtype);

    // Local layout per lane: input tiles at 0 and T, output tiles at 2T and
    // 3T, the index sequence at 4T.
    const dim4 full = {1, npu, R, inner};
    dim4 tile_stride;
    tpu_line_aligned_stride(&tile_stride, 0, &full, dtype);
    const int64_t eu = tpu_eu_num(dtype);
    // Saturating: a tile of R rows of inner elements may pass the int64 range.
    using qk::gl::mul_sat;
    const int64_t T =
        mul_sat(mul_sat(eu > 0 ? (inner + eu - 1) / eu * eu : inner, R), es);
    const int64_t index_local_addr = mul_sat(4, T);
    const int64_t index_size = tpu_aligned_feature_size((uint32_t)R, 1, DT_UINT16);
    QK_REQ_ASSERT_AT(
        qk::gl::add_sat(index_local_addr, index_size) <= tpu_local_mem_size_per_npu(), kFn,
        __LINE__, "index_local_addr + index_size <= tpu_local_mem_size_per_npu()");
    const local_addr_t in_buf[2] = {0, (local_addr_t)T};
    const local_addr_t out_buf[2] = {(local_addr_t)mul_sat(2, T), (local_addr_t)mul_sat(3, T)};
    const local_addr_t index_addr = (local_addr_t)index_local_addr;

    // R - 1, R - 2, ..., 0 in every lane, cast in place to 16 bits.
    tpu_bdc_arithmetic_sequence_bcast(index_addr, npu, R - 1, -1, R);
    const dim4 index_shape = {1, npu, R, 1};
    tpu_bdc_cast(index_addr, index_addr, &index_shape, nullptr, nullptr, DT_UINT16, DT_INT32,
                 RM_HALF_TO_EVEN);

    const int tiles = (int)(((int64_t)outer + npu - 1) / npu);
    const uint64_t tile_bytes = (uint64_t)npu * (uint64_t)R * (uint64_t)inner * (uint64_t)es;
    auto tile_shape = [&](int k) {
        const int left = outer - k * npu;
        return dim4{1, left < npu ? left : npu, R, inner};
    };
    for (int k = 0; k < tiles + 2; k++) {
        tpu_parallel_start();
        if (k >= 2) {
            const dim4 s = tile_shape(k - 2);
            tpu_gdma_cpy_L2S(output + (uint64_t)(k - 2) * tile_bytes, out_buf[k % 2], &s,
                             nullptr, &tile_stride, dtype);
        }
        if (k >= 1 && k - 1 < tiles) {
            const dim4 s = tile_shape(k - 1);
            tpu_bdc_batch_bcast_h_gather(out_buf[(k - 1) % 2], in_buf[(k - 1) % 2], index_addr,
                                         &s, R, dtype, DT_UINT16, false);
        }
        if (k < tiles) {
            const dim4 s = tile_shape(k);
            tpu_gdma_cpy_S2L(in_buf[k % 2], input + (uint64_t)k * tile_bytes, &s, &tile_stride,
                             nullptr, dtype);
        }
        tpu_parallel_end();
        // Once the first tile's load is issued (with its own refusals),
        // input and output are checked whole: one past the end of its
        // memory, or in none, is then refused before the tiles ahead of it
        // run, recorded too.
        if (k == 0) {
            const int64_t count = mul_sat(mul_sat(outer, R), inner);
            qk::gl::check_whole(input, count, es, false);
            qk::gl::check_whole(output, count, es, true);
        }
    }
}
