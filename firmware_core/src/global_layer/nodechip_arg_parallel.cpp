// Arg max and arg min over one axis of a tensor in global memory: the
// trivial extent-1 answer, the fold of N dimensions to four, and the tiled
// body that streams (outer, K, inner) tiles through local memory in FP32 and
// runs the local arg core on each, directly or with W and C exchanged so
// that a narrow outer extent still spreads over the lanes.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_arg.h"
#include "nodechip_arg_parallel.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Turns arg requests into tiled runs of the local arg core. Requests enter through qk_api_arg,
// which passes four extents on unchanged, or through api_arg_global, whose shape nodechip_arg_Nd
// folds first. nodechip_arg_4d settles empty and extent-1 cases itself and hands the rest to
// nontrivial_arg_parallel_v2, which fills the plan, picks the tile size and starts the pipeline.
// The three stages share that plan and the buffer addresses, and each derives its tile from the
// loop index. The reduced axis is never split, so each tile's result is final and nothing is
// merged between tiles.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_arg_parallel";

namespace {

constexpr int kLanes = 64;
constexpr int kEu = 16;  // FP32 elements of one row unit
// Caps both the rows of a tile (kslice * kLanes) and its inner extent.
constexpr int64_t kMaxCmd = 65535;
// Per-lane bytes of one tile, held in FP32: four banks, or two and a half
// when the values are written too.
constexpr int64_t kTileBytes = 0x10000, kTileBytesValues = 0xa000;
// Bytes of each output area of a buffer set.
constexpr int64_t kOutBytes = 0x8000;

using qk::align_up;
using qk::ceil_div;

// Handed to the pipeline both as the load and store context and as the compute parameter. The
// extents, along_w and tile_bytes must be set before search runs, because fit_wslice reads them.
struct arg_plan {
    global_addr_t input, index, value;
    int64_t outer, K, Q;
    bool along_w;     // axis 3: the reduced axis is the inner one
    bool transposed;  // W and C exchanged around the core
    int kslice;       // outer rows per lane of a tile
    int64_t wslice;   // inner extent of a tile
    int method, index_is_int32, select_last, need_values;
    data_type_t dtype;
    local_addr_t tile_bytes;
};

// The other fields mean something only once is_valid is set; search leaves it false when no slice
// fits.
struct tiling {
    bool is_valid = false;
    int kslice = 0;
    int64_t wslice = 0, tiles = 0;
};

// The largest inner slice of kslice rows per lane that fits, 0 if none.
int64_t fit_wslice(const arg_plan &p, int kslice, bool transposed) {
    // Counted in FP32 elements whatever the input type, since the cast tile is at least as large
    // as the loaded one: 0x10000 bytes give 16384 elements, 0xa000 give 10240.
    const int64_t budget = p.tile_bytes / 4;
    // Each row's result is padded to whole units of 16, so the cap is rounded down to one: kslice
    // 3 gives 8192 / 3 = 2730, then 2720.
    const int64_t out_cap = kOutBytes / 4 / kslice / kEu * kEu;
    if (p.along_w) {
        // A reduced inner axis must fit whole. Each row yields a single result, but that result
        // still occupies a full 16-element unit of the output area, hence the second test.
        const bool fits = (int64_t)kslice * align_up(p.Q, kEu) <= budget &&
                          (int64_t)kslice * kEu <= kOutBytes / 4 && p.Q <= kMaxCmd;
        return fits ? p.Q : 0;
    }
    // Rounding a row's share down to 16 before dividing by K keeps the padded K * w block inside
    // it. With 16384 elements, kslice 3 and K 10 this goes 5461, 5456, 545. A K larger than the
    // share gives 0, which rejects this kslice.
    int64_t w = budget / kslice / kEu * kEu / p.K;
    w = std::min({w, p.Q, kMaxCmd, out_cap});
    if (w <= 0 || !transposed) return w;
    // The exchanged tile, and the sequence and the exchanged outputs beside it.
    const int64_t rows = std::min<int64_t>(p.outer, (int64_t)kslice * kLanes);
    // After the exchange the inner positions spread over the lanes, so every 64 of them cost each
    // lane one padded K * rows block. K 10 with 4 rows is 40, padded to 48, and 16384 / 48 allows
    // 341 rounds.
    const int64_t lane_rounds = budget / align_up(p.K * rows, kEu);
    const int64_t seq = align_up(p.K * 4, 64) / 4;
    // Room for two outputs is reserved even when no values are wanted. The difference cannot go
    // negative: w > 0 above implies K <= budget, and budget is a multiple of 16.
    const int64_t out_rounds = (budget - seq) / (2 * align_up(rows, kEu));
    return std::min({w, kLanes * lane_rounds, kLanes * out_rounds});
}

// The fewest tiles over kslice = 1, 2, ...; the first on equal counts.
tiling search(const arg_plan &p, bool transposed) {
    tiling best;
    const int64_t kmax = std::min<int64_t>(ceil_div(p.outer, kLanes), kMaxCmd / kLanes);
    for (int kslice = 1; kslice <= kmax; kslice++) {
        const int64_t w = fit_wslice(p, kslice, transposed);
        if (w <= 0) continue;
        const int64_t tiles = ceil_div(p.outer, (int64_t)kslice * kLanes) * ceil_div(p.Q, w);
        // More rows per lane narrow the inner slice, so the count does not fall steadily and every
        // kslice is tried. A direct search with outer 200, K 4, Q 5000 and 16384 elements gives 8,
        // 6, 8 and 5 tiles for kslice 1 to 4, so 4 wins.
        if (!best.is_valid || tiles < best.tiles) best = {true, kslice, w, tiles};
    }
    return best;
}

// Buffer sets: the tile, then the index and value areas; the partner tile
// is shared.
enum { BUF_TILE, BUF_INDEX, BUF_VALUE, BUF_COUNT };
// One partner serves both buffer sets because only arg_compute touches it, and nothing in it is
// needed after that call returns.
local_addr_t partner_of(const arg_plan &p) { return 2 * p.tile_bytes; }

struct tile_extent {
    int64_t o0, q0, rows, ws;
};
// Load, compute and store must agree on a tile's size, so all three get it here. The last tile of
// a dimension is clipped: outer 200 with a slice of 64 leaves 8 rows at index 192.
tile_extent extent_of(const arg_plan &p, const int32_t *index, const swpl_loop_t *loop) {
    const int64_t o0 = index[0], q0 = index[1];
    return {o0, q0, std::min<int64_t>(loop->slice[0], p.outer - o0),
            std::min<int64_t>(loop->slice[1], p.Q - q0)};
}

void arg_load(void *ctx, const local_addr_t *addrs, const int32_t *index,
              const swpl_loop_t *loop, void *) {
    const arg_plan &p = *(const arg_plan *)ctx;
    const tile_extent t = extent_of(p, index, loop);
    const int s = tpu_data_type_size(p.dtype);
    const dim4 shape = {1, (int)t.rows, (int)(p.along_w ? 1 : p.K), (int)t.ws};
    const dim4 gstride = {0, (int)(p.K * p.Q), (int)p.Q, 1};
    // The input is read as outer x K x Q, contiguous. With K 3 and Q 100, the tile at o0 64, q0 50
    // starts at element 64 * 300 + 50 = 19250.
    const uint64_t at = (uint64_t)(t.o0 * p.K * p.Q + t.q0) * (uint64_t)s;
    tpu_gdma_cpy_S2L(addrs[BUF_TILE], p.input + at, &shape, nullptr, &gstride, p.dtype);
}

void arg_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                 void *param, int64_t) {
    const arg_plan &p = *(const arg_plan *)param;
    const tile_extent t = extent_of(p, index, loop);
    const int K = p.along_w ? 1 : (int)p.K;
    const dim4 shape = {1, (int)t.rows, K, (int)t.ws};
    local_addr_t work = addrs[BUF_TILE], other = partner_of(p);
    // From here on, work names the tile holding the current data and other the free one; each
    // out-of-place step writes to other and then swaps them.
    if (p.dtype != DT_FP32) {
        tpu_bdc_cast(other, work, &shape, nullptr, nullptr, DT_FP32, p.dtype,
                     RM_HALF_AWAY_FROM_ZERO);
        std::swap(work, other);
    }
    const data_type_t index_dtype = p.index_is_int32 ? DT_INT32 : DT_FP32;
    const int axis = p.along_w ? 3 : 2;
    if (!p.transposed) {
        nodechip_arg_loc_glb_switch(work, addrs[BUF_INDEX], addrs[BUF_VALUE], other, work, 0, 1,
                                    (int)t.rows, K, (int)t.ws, axis, p.method, p.index_is_int32,
                                    p.select_last, p.need_values, DT_FP32, 1, 1);
    } else {
        const dim4 tshape = {1, (int)t.ws, K, (int)t.rows};
        // The shape given is that of the result: inner positions become channels and outer rows
        // become the width, while K stays in place, so the core still reduces axis 2.
        tpu_bdc_wc_trans(other, work, &tshape, DT_FP32);
        std::swap(work, other);
        // The sequence at the start of the free tile, the exchanged outputs
        // after it.
        const local_addr_t out_t = other + (local_addr_t)align_up(p.K * 4, 64);
        // Size of one exchanged output per lane, matching the reservation in fit_wslice: 1000
        // inner positions and 4 rows take 16 rounds of 16 elements, 1024 bytes. The values start
        // this far after the indices.
        const local_addr_t out_bytes =
            (local_addr_t)(ceil_div(t.ws, kLanes) * align_up(t.rows, kEu) * 4);
        nodechip_arg_loc_glb_switch(work, out_t, out_t + out_bytes, other, work, 0, 1, (int)t.ws,
                                    K, (int)t.rows, 2, p.method, p.index_is_int32,
                                    p.select_last, p.need_values, DT_FP32, 1, 1);
        // Brings the results back to rows by inner positions, the layout arg_store expects
        // whichever way the core ran.
        const dim4 back = {1, (int)t.rows, 1, (int)t.ws};
        tpu_bdc_wc_trans(addrs[BUF_INDEX], out_t, &back, index_dtype);
        if (p.need_values) tpu_bdc_wc_trans(addrs[BUF_VALUE], out_t + out_bytes, &back, DT_FP32);
    }
    if (p.need_values && p.dtype != DT_FP32) {
        // The tile is spent: the values in the input type go there.
        const dim4 out = {1, (int)t.rows, 1, p.along_w ? 1 : (int)t.ws};
        // arg_store picks its source by the same dtype test, so the two conditions must change
        // together.
        tpu_bdc_cast(addrs[BUF_TILE], addrs[BUF_VALUE], &out, nullptr, nullptr, p.dtype, DT_FP32,
                     RM_HALF_AWAY_FROM_ZERO);
    }
}

void arg_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
               const swpl_loop_t *loop, void *) {
    const arg_plan &p = *(const arg_plan *)ctx;
    const tile_extent t = extent_of(p, index, loop);
    const int64_t ws = p.along_w ? 1 : t.ws, Q = p.along_w ? 1 : p.Q;
    const dim4 shape = {1, (int)t.rows, 1, (int)ws};
    const dim4 gstride = {0, (int)Q, (int)ws, 1};
    // Outputs have no K dimension, so the offset is o0 * Q + q0: with Q 100, o0 64 and q0 50 it is
    // 6450. When the inner axis was reduced, each row holds one result and the offset is just o0.
    const uint64_t at = (uint64_t)(t.o0 * Q + (p.along_w ? 0 : t.q0));
    tpu_gdma_cpy_L2S(p.index + 4 * at, addrs[BUF_INDEX], &shape, &gstride, nullptr,
                     p.index_is_int32 ? DT_INT32 : DT_FP32);
    if (!p.need_values) return;
    const bool fp32 = p.dtype == DT_FP32;
    tpu_gdma_cpy_L2S(p.value + at * (uint64_t)tpu_data_type_size(p.dtype),
                     fp32 ? addrs[BUF_VALUE] : addrs[BUF_TILE], &shape, &gstride, nullptr,
                     p.dtype);
}

void nontrivial_arg_parallel_v2(global_addr_t input, global_addr_t index, global_addr_t value,
                                int n, int c, int h, int w, int axis, int method,
                                int index_is_int32, int select_last, int need_values,
                                data_type_t dtype) {
    static constexpr const char *F = "nontrivial_arg_parallel_v2";
    arg_plan p = {};
    p.input = input;
    p.index = index;
    p.value = value;
    // Products of the record's extents, held at the int64 range's ends.
    const int shape[4] = {n, c, h, w};
    // The range excludes its end: prod(1, 4) is c * h * w.
    auto prod = [&](int from, int to) { return qk::gl::extent_product(shape, from, to); };
    // The extents before the axis become outer and those after it Q. A 2x3x4x5 tensor gives outer
    // 2, K 3, Q 20 for axis 1, and outer 24, K 1, Q 5 for axis 3, where Q is itself the reduced
    // extent.
    switch (axis) {
    case 0: p.outer = 1, p.K = n, p.Q = prod(1, 4); break;
    case 1: p.outer = n, p.K = c, p.Q = prod(2, 4); break;
    case 2: p.outer = prod(0, 2), p.K = h, p.Q = w; break;
    default: p.outer = prod(0, 3), p.K = 1, p.Q = w; break;
    }
    p.along_w = axis == 3;
    // These limits come before the narrowing to 32 bits in the loop shape and in the stages'
    // strides.
    p.outer =
        qk::gl::checked_extent(p.outer, QK_SRC_PATH, F, __LINE__, "outer_num <= (2147483647)");
    p.Q = qk::gl::checked_extent(p.Q, QK_SRC_PATH, F, __LINE__, "inner_num <= (2147483647)");
    qk::gl::checked_extent(prod(0, 4), QK_SRC_PATH, F, __LINE__, "count <= (2147483647)");
    p.method = method;
    p.index_is_int32 = index_is_int32;
    p.select_last = select_last;
    p.need_values = need_values;
    p.dtype = dtype;
    p.tile_bytes = (local_addr_t)(need_values ? kTileBytesValues : kTileBytes);

    tiling best;
    // Exchanging is not tried for axis 3, where the inner extent is the one being reduced.
    if (!p.along_w) best = search(p, true);
    p.transposed = best.is_valid;
    const tiling direct = search(p, false);
    // The exchanged form can only tighten the limit on the inner slice, so direct never needs more
    // tiles. On equal counts the exchanged form is kept.
    if (direct.is_valid && (!best.is_valid || direct.tiles < best.tiles)) {
        best = direct;
        p.transposed = false;
    }
    QK_ASSERT_AT(best.is_valid, F, __LINE__, "info.is_valid", "none.");
    printf("[DBG] kslice: %d, hslice: %d, wslice: %d\n", best.kslice, (int)p.K,
           (int)best.wslice);
    p.kslice = best.kslice;
    p.wslice = best.wslice;

    // Per lane: two tiles, the shared partner, two index areas, then two value areas. With values
    // this ends at 3 * 0xa000 + 4 * 0x8000 = 0x3e000; without them the index areas end at 0x40000
    // and the value addresses go unused, which is why need_values selects the smaller tile.
    const local_addr_t out0 = 3 * p.tile_bytes;
    local_addr_t addrs[BUF_COUNT] = {0, out0, out0 + 2 * (local_addr_t)kOutBytes};
    int32_t offsets[BUF_COUNT] = {(int32_t)p.tile_bytes, (int32_t)kOutBytes, (int32_t)kOutBytes};
    const swpl_buffers_t buffers = {addrs, offsets, BUF_COUNT};
    swpl_loop_t loop = {};
    loop.rank = 2;
    loop.slice[0] = p.kslice * kLanes;
    loop.slice[1] = (int32_t)p.wslice;
    loop.shape[0] = (int32_t)p.outer;
    loop.shape[1] = (int32_t)p.Q;
    software_pipeline_3stage(arg_load, arg_compute, arg_store, &p, &buffers, &loop, &p, 0);
}

}  // namespace

int nodechip_arg_4d(global_addr_t input_global_addr, global_addr_t index_global_addr,
                    global_addr_t value_global_addr, int n, int c, int h, int w, int axis,
                    int method, int index_is_int32, int select_last, int need_values,
                    data_type_t dtype) {
    static constexpr const char *F = "nodechip_arg_4d";
    QK_ASSERT_AT(0 <= axis && axis < 4, F, __LINE__, "0 <= axis && axis < 4", "none.");
    QK_ASSERT_AT(method == 0 || method == 1, F, __LINE__, "method == 0 || method == 1", "none.");
    QK_ASSERT_AT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 || dtype == DT_INT8 ||
                     dtype == DT_UINT8,
                 F, __LINE__,
                 "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 || dtype == DT_INT8 || "
                 "dtype == DT_UINT8",
                 "none.");
    // Extents come from records: a negative one is refused, an empty tensor
    // has nothing to reduce.
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0, F, __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    if (n == 0 || c == 0 || h == 0 || w == 0) return 0;
    const int extent[4] = {n, c, h, w};
    // Only the extent along the axis matters here; the other three may be 1 and still take the
    // tiled route.
    if (extent[axis] != 1) {
        nontrivial_arg_parallel_v2(input_global_addr, index_global_addr, value_global_addr, n, c,
                                   h, w, axis, method, index_is_int32, select_last, need_values,
                                   dtype);
        return 0;
    }
    // One element along the axis: every index is 0 and the values are the input.
    const dim4 shape = {n, c, h, w};
    // All bits zero reads as 0 in INT32 and FP32 alike, so one constant serves both index types.
    scalar_t zero;
    zero.u32 = 0;
    tpu_gdma_set_C_system(index_global_addr, zero, &shape, nullptr,
                          index_is_int32 ? DT_INT32 : DT_FP32);
    if (need_values)
        tpu_gdma_cpy_S2S(value_global_addr, input_global_addr, &shape, nullptr, nullptr, dtype);
    return 0;
}

int nodechip_arg_Nd(global_addr_t input_global_addr, global_addr_t index_global_addr,
                    global_addr_t value_global_addr, const int *shape, int dims, int axis,
                    int method, int index_is_int32, int select_last, int need_values,
                    data_type_t dtype) {
    static constexpr const char *F = "nodechip_arg_Nd";
    QK_ASSERT_AT(0 < dims && dims < 8, F, __LINE__, "0 < dims && dims < 8", "none.");
    // The axis names one of the shape's entries.
    QK_ASSERT_AT(0 <= axis && axis < dims, F, __LINE__, "0 <= axis && axis < dims", "none.");
    for (int i = 0; i < dims; i++)
        QK_ASSERT_AT(shape[i] > 0, F, __LINE__, "shape[i] > 0", "none.");
    // Both factors stay within 2147483647 at every step, so the 64-bit product cannot overflow
    // before it is checked.
    int64_t before = 1, after = 1;
    for (int i = 0; i < axis; i++) {
        QK_ASSERT_AT(before * shape[i] <= 2147483647, F, __LINE__,
                     "(u64)input_c * shape[i] <= (2147483647)", "none.");
        before *= shape[i];
    }
    for (int i = axis + 1; i < dims; i++) {
        QK_ASSERT_AT(after * shape[i] <= 2147483647, F, __LINE__,
                     "(u64)input_w * shape[i] <= (2147483647)", "none.");
        after *= shape[i];
    }
    // The last axis maps to axis 3, any other to axis 2 with the trailing extents merged. Shape
    // {2, 3, 4, 5} becomes (1, 24, 1, 5) for axis 3 and (1, 2, 3, 20) for axis 1.
    if (axis == dims - 1) {
        return nodechip_arg_4d(input_global_addr, index_global_addr, value_global_addr, 1,
                               (int)before, 1, shape[axis], 3, method, index_is_int32,
                               select_last, need_values, dtype);
    }
    return nodechip_arg_4d(input_global_addr, index_global_addr, value_global_addr, 1, (int)before,
                           shape[axis], (int)after, 2, method, index_is_int32, select_last,
                           need_values, dtype);
}

int api_arg_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                   const arg_common_spec_t *param) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_arg_global", __LINE__);
    arg_common_spec_t p;
    memcpy(&p, param, sizeof(p));
    // The second output spec is read only when values are wanted. Otherwise the all-ones address
    // is a filler that no transfer uses, since both the store stage and the extent-1 path test
    // need_values first.
    const global_addr_t value = p.need_values ? output_spec[1].addr : ~(global_addr_t)0;
    return nodechip_arg_Nd(in.addr, output_spec[0].addr, value, in.shape, in.dims, p.axis,
                           p.method, p.index_is_int32, p.select_last, p.need_values, in.dtype);
}

int32_t qk_api_arg(const void *payload, uint32_t size) {
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_arg_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_arg_parallel", QK_API_ARG_SIZE_LINE,
                              "qk_api_arg", "size == sizeof(qk_api_arg_t)");
    tpu_initialize();
    // The record already holds four extents, so the fold and its checks for positive extents are
    // bypassed; a zero extent here simply issues no work.
    nodechip_arg_4d(api.input_global_addr, api.index_global_addr, api.value_global_addr, api.n,
                    api.c, api.h, api.w, api.axis, api.method, api.index_is_int32,
                    api.select_last, api.need_values, tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
