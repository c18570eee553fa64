// Adaptive pooling: planning of the tile area from the largest bin, then the
// three-step pipeline over row groups of 64 planes and rectangular output
// tiles. Loading a tile also builds its region records (and, for averages,
// the reciprocal bin areas) on the tensor engine; computing it is one region
// pooling.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "local_binary_util.h"
#include "local_pool_util.h"
#include "loop_3stage.h"
#include "nodechip_adaptive_pool.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_pool.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_adaptive_pool";

namespace {

constexpr int kLanes = 64;

int64_t round64(int64_t v) { return (v + 63) / 64 * 64; }
using qk::ceil_div;
local_addr_t at_lane(int lane, local_addr_t offset) { return ((local_addr_t)lane << 18) | offset; }

scalar_t f32(float v) { return qk_local::fp32_const(v, DT_FP32); }
scalar_t s32(int32_t v) { return qk_local::int32_const(v, DT_INT32); }

// Regions of one half, from its start, each rounded up to 64 bytes.
struct half_plan {
    local_addr_t out, in, records, recip, scratch, end;
};
half_plan plan_half(int64_t A, int64_t KH, int64_t KW, int s, bool average) {
    half_plan h = {};
    int64_t at = 0;
    h.out = 0;
    at += round64(A * s);
    h.in = (local_addr_t)at;
    at += round64(A * KH * KW * s);
    h.records = (local_addr_t)at;
    const int64_t records = 16 * ceil_div(A, kLanes);
    at += round64(average ? records : records * 3 / 2);
    h.recip = (local_addr_t)at;
    if (average) at += round64(4 * A);
    h.scratch = (local_addr_t)at;
    if (average) at += round64(64 * ceil_div(A, kLanes));
    h.end = (local_addr_t)at;
    return h;
}

struct pool_plan {
    global_addr_t input, output;
    data_type_t dtype;
    int64_t NC, H, W, OH, OW, KH, KW;
    float rH, rW;
    bool average;
    half_plan half;
};

struct tile_t {
    int64_t nc0, cnt, oh0, oh1, ow0, ow1, ih0, ih1, iw0, iw1;
    int64_t th() const { return oh1 - oh0; }
    int64_t tw() const { return ow1 - ow0; }
    int64_t A() const { return th() * tw(); }
};

tile_t tile_of(const pool_plan &p, const int32_t *index, const swpl_loop_t *loop) {
    tile_t t;
    t.nc0 = index[0];
    t.cnt = std::min<int64_t>(loop->slice[0], p.NC - t.nc0);
    t.oh0 = index[1];
    t.oh1 = std::min<int64_t>(t.oh0 + loop->slice[1], p.OH);
    t.ow0 = index[2];
    t.ow1 = std::min<int64_t>(t.ow0 + loop->slice[2], p.OW);
    t.ih0 = t.oh0 * p.H / p.OH;
    t.ih1 = ceil_div(t.oh1 * p.H, p.OH);
    t.iw0 = t.ow0 * p.W / p.OW;
    t.iw1 = ceil_div(t.ow1 * p.W, p.OW);
    return t;
}

// Region records of the tile at rec: x0, y0, x1, y1 (16 bits) of each output
// position's bin, relative to the loaded block.
void build_records(const pool_plan &p, const tile_t &t, local_addr_t rec) {
    const int64_t A = t.A(), tw = t.tw(), groups = ceil_div(A, kLanes);
    // Position k in word 0 of its 16-byte slot (lane k mod 64, slot k / 64).
    for (int64_t g = 0; g < groups; g++)
        tpu_bdc_arithmetic_sequence_distribute(rec + (local_addr_t)(16 * g), (int)(kLanes * g), 1,
                                               (int)std::min<int64_t>(kLanes, A - kLanes * g));
    // Per tile row r: word 1 = r, word 0 = the column, words 2 and 3 one more.
    const dim4 slots = {0, 4, 1, 1};
    for (int64_t r = 0; r < t.th(); r++) {
        const int64_t k0 = r * tw;
        const local_addr_t base =
            at_lane((int)(k0 % kLanes), rec + (local_addr_t)(16 * (k0 / kLanes)));
        const dim4 run = {1, (int)tw, 1, 1};
        tpu_bdc_set_C(base + 4, s32((int32_t)r), &run, &slots, DT_INT32);
        tpu_bdc_int_sub_C(base, base, s32((int32_t)k0), &run, &slots, &slots, DT_INT32, DT_INT32,
                          DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, false);
        const dim4 two = {1, (int)tw, 1, 2};
        tpu_bdc_int_add_C(base + 8, base, s32(1), &two, &slots, &slots, DT_INT32, DT_INT32,
                          DT_INT32, 0, RM_HALF_AWAY_FROM_ZERO, false);
    }
    // Bin bounds in FP32: (j + ow0) * rW, (i + oh0) * rH; the ends less 1.0.
    const dim4 all = {1, (int)A, 1, 4}, pair = {1, (int)A, 1, 2};
    const dim4 words = {0, 4, 4, 1}, every_other = {0, 4, 4, 2};
    tpu_bdc_cast(rec, rec, &all, &words, &words, DT_FP32, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp_add_C(rec, rec, f32((float)t.ow0), &pair, &every_other, &every_other, DT_FP32);
    tpu_bdc_fp_add_C(rec + 4, rec + 4, f32((float)t.oh0), &pair, &every_other, &every_other,
                     DT_FP32);
    tpu_bdc_fp_mul_C(rec, rec, f32(p.rW), &pair, &every_other, &every_other, DT_FP32);
    tpu_bdc_fp_mul_C(rec + 4, rec + 4, f32(p.rH), &pair, &every_other, &every_other, DT_FP32);
    tpu_bdc_fp_sub_C(rec + 8, rec + 8, f32(1.0f), &pair, &words, &words, DT_FP32);
    // Starts floored, ends raised, to 16 bits in a copy behind the slots;
    // then relative to the block, in 8-byte records at the start.
    const local_addr_t copy = rec + (local_addr_t)(16 * groups);
    const dim4 half_words = {0, 4, 4, 1}, half_pairs = {0, 4, 4, 2};
    tpu_bdc_cast(copy, rec, &pair, &half_words, &words, DT_INT16, DT_FP32, RM_DOWN);
    tpu_bdc_cast(copy + 4, rec + 8, &pair, &half_words, &words, DT_INT16, DT_FP32, RM_UP);
    tpu_bdc_int_sub_C(rec, copy, s32((int32_t)t.iw0), &pair, &half_pairs, &half_pairs, DT_INT16,
                      DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_int_sub_C(rec + 2, copy + 2, s32((int32_t)t.ih0), &pair, &half_pairs, &half_pairs,
                      DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
}

// 1 / area of every bin as one row of A values in each of the first cnt lanes.
void build_reciprocals(const pool_plan &p, const tile_t &t, local_addr_t rec, local_addr_t recip,
                       local_addr_t scratch) {
    const int64_t A = t.A();
    const dim4 pair = {1, (int)A, 1, 2};
    const dim4 rec_pairs = {0, 4, 4, 1}, one_word = {1, (int)A, 1, 1};
    const dim4 scratch_words = {0, 2, 2, 1};
    // Width and height: x1 - x0 + 1, y1 - y0 + 1 (16 bits), into the scratch.
    tpu_bdc_int_sub(scratch, rec + 4, rec, &pair, &scratch_words, &rec_pairs, &rec_pairs,
                    DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_int_add_C(scratch, scratch, s32(1), &pair, &scratch_words, &scratch_words, DT_INT16,
                      DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    // Their product as INT32 in the reciprocal region, then FP32 aligned in
    // the scratch.
    const dim4 word2 = {0, 2, 2, 1}, dense = {0, 1, 1, 1};
    tpu_bdc_int_mul(recip, scratch, scratch + 2, &one_word, &dense, &word2, &word2, DT_INT32,
                    DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO, false);
    tpu_bdc_cast(scratch, recip, &one_word, nullptr, &dense, DT_FP32, DT_INT32,
                 RM_HALF_AWAY_FROM_ZERO);
    // One row in lane 0, copied into the lanes of the group.
    const dim4 row = {1, 1, 1, (int)A};
    tpu_bdc_wc_trans(recip, scratch, &row, DT_FP32);
    if (t.cnt > 1) {
        const dim4 lanes = {1, (int)t.cnt, 1, (int)A};
        tpu_bdc_npu_bcast(recip, recip, &lanes, DT_FP32);
    }
    const dim4 rows = {1, (int)t.cnt, 1, (int)A};
    tpu_bdc_fp32_C_div(recip, recip, 1.0f, &rows, nullptr, nullptr);
    if (p.dtype != DT_FP32)
        tpu_bdc_cast(recip, recip, &rows, nullptr, nullptr, p.dtype, DT_FP32,
                     RM_HALF_AWAY_FROM_ZERO);
}

void pool_load(void *ctx, const local_addr_t *addrs, const int32_t *index,
               const swpl_loop_t *loop, void *) {
    const pool_plan &p = *(const pool_plan *)ctx;
    const tile_t t = tile_of(p, index, loop);
    const local_addr_t base = addrs[0];
    const dim4 block = {1, (int)t.cnt, (int)(t.ih1 - t.ih0), (int)(t.iw1 - t.iw0)};
    const dim4 gstride = {0, (int)(p.H * p.W), (int)p.W, 1};
    const uint64_t at = (uint64_t)((t.nc0 * p.H + t.ih0) * p.W + t.iw0);
    tpu_gdma_cpy_S2L(base + p.half.in, p.input + at * (uint64_t)tpu_data_type_size(p.dtype),
                     &block, nullptr, &gstride, p.dtype);
    build_records(p, t, base + p.half.records);
    if (p.average)
        build_reciprocals(p, t, base + p.half.records, base + p.half.recip,
                          base + p.half.scratch);
    // Once the first tile's load is issued (with its own refusals), input and
    // output are checked whole: one past the end of its memory is then
    // refused before the other tiles run, recorded too (there nothing else
    // refuses it, and a vast output records tiles without end).
    if (index[0] == 0 && index[1] == 0 && index[2] == 0) {
        using qk::gl::mul_sat;
        const int s = tpu_data_type_size(p.dtype);
        qk::gl::check_whole(p.input, mul_sat(mul_sat(p.NC, p.H), p.W), s, false);
        qk::gl::check_whole(p.output, mul_sat(mul_sat(p.NC, p.OH), p.OW), s, true);
    }
}

void roi_pooling(local_addr_t out, local_addr_t in, local_addr_t records, local_addr_t recip,
                 int64_t A, const dim4 &out_shape, const dim4 &in_shape, int KH, int KW,
                 bool average, data_type_t dtype) {
    const dim2 kernel = {KH, KW};
    if (average) {
        scalar_t one;
        one.s32 = 1;
        // The window sums: pad 0, scale 1 in the data type.
        tpu_bdc_fp_roi_avg_pool2d(out, in, records, &in_shape, (int)A, &kernel, dtype, s32(0),
                                  tpu_cast(one, dtype, DT_INT32, RM_DOWN));
        dim4 rs;
        tpu_aligned_stride(&rs, 0, &out_shape, dtype);
        rs.c = 0;
        rs.n = 0;
        tpu_bdc_fp_mul(out, out, recip, &out_shape, nullptr, nullptr, &rs, dtype);
        return;
    }
    if (tpu_is_data_type_fp(dtype)) {
        tpu_bdc_fp_roi_max_pool2d(out, in, records, &in_shape, (int)A, &kernel, dtype,
                                  qk_local::fp_lowest(dtype));
        return;
    }
    QK_REQ_ASSERT_AT(dtype == DT_INT8 || dtype == DT_UINT8, "roi_pooling", __LINE__,
                     "dtype == DT_INT8 || dtype == DT_UINT8");
    tpu_bdc_int8_roi_max_pool2d(out, in, records, &in_shape, (int)A, &kernel, dtype,
                                qk_local::int8_lowest(dtype));
}

void pool_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                  void *param, int64_t) {
    const pool_plan &p = *(const pool_plan *)param;
    const tile_t t = tile_of(p, index, loop);
    const local_addr_t base = addrs[0];
    const dim4 out_shape = {1, (int)t.cnt, (int)t.th(), (int)t.tw()};
    const dim4 in_shape = {1, (int)t.cnt, (int)(t.ih1 - t.ih0), (int)(t.iw1 - t.iw0)};
    roi_pooling(base + p.half.out, base + p.half.in, base + p.half.records, base + p.half.recip,
                t.A(), out_shape, in_shape, (int)p.KH, (int)p.KW, p.average, p.dtype);
}

void pool_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
                const swpl_loop_t *loop, void *) {
    const pool_plan &p = *(const pool_plan *)ctx;
    const tile_t t = tile_of(p, index, loop);
    const dim4 shape = {1, (int)t.cnt, (int)t.th(), (int)t.tw()};
    const dim4 gstride = {0, (int)(p.OH * p.OW), (int)p.OW, 1};
    const uint64_t at = (uint64_t)((t.nc0 * p.OH + t.oh0) * p.OW + t.ow0);
    tpu_gdma_cpy_L2S(p.output + at * (uint64_t)tpu_data_type_size(p.dtype), addrs[0] + p.half.out,
                     &shape, &gstride, nullptr, p.dtype);
}

}  // namespace

void nodechip_adaptive_pool(global_addr_t input_global_addr, global_addr_t output_global_addr,
                            data_type_t dtype, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                            uint32_t output_h, uint32_t output_w, uint32_t kind) {
    static constexpr const char *F = "nodechip_adaptive_pool";
    const bool average = kind == 0;
    const bool fp = tpu_is_data_type_fp(dtype);
    QK_REQ_ASSERT_AT(!average || fp, F, __LINE__, "average_adaptive_pool_only_support_fp");
    // With the switch off an integer average would pool integer bits as
    // floats: nothing is issued.
    if (average && !fp) return;
    // An empty output plane has no bins.
    if (output_h == 0 || output_w == 0) return;
    pool_plan p = {};
    p.input = input_global_addr;
    p.output = output_global_addr;
    p.dtype = dtype;
    p.average = average;
    using qk::gl::mul_sat;
    p.NC = mul_sat(n, c), p.H = h, p.W = w, p.OH = output_h, p.OW = output_w;
    qk::gl::checked_extent(mul_sat(mul_sat(p.NC, p.H), p.W), QK_SRC_PATH, F, __LINE__,
                           "n * c * h * w <= (2147483647)");
    qk::gl::checked_extent(mul_sat(mul_sat(p.NC, p.OH), p.OW), QK_SRC_PATH, F, __LINE__,
                           "n * c * oh * ow <= (2147483647)");
    p.KH = h ? (h - 1) / output_h + 2 : 1;
    p.KW = w ? (w - 1) / output_w + 2 : 1;
    p.rH = (float)h / (float)output_h;
    p.rW = (float)w / (float)output_w;
    const int s = tpu_data_type_size(dtype);
    const int64_t L = tpu_local_mem_size_per_npu();
    const int64_t E = average ? 65 : 0;
    // Saturating: windows of a vast input leave no area instead of wrapping.
    const int64_t per_area = qk::gl::add_sat(
        mul_sat(mul_sat(qk::gl::add_sat(mul_sat(p.KH, p.KW), 1), s), kLanes), E + 24);
    int64_t A = (kLanes * L / 2) / per_area;
    while (A > 0 && 2 * (int64_t)plan_half(A, p.KH, p.KW, s, average).end >= L) A--;
    QK_REQ_ASSERT_AT(A > 0, F, __LINE__, "out_area > 0");
    // With the switch off an area of 0 would never advance: nothing is issued.
    if (A <= 0) return;
    A = std::min<int64_t>(A, p.OH * p.OW);
    const float x = sqrtf((float)A / (float)p.KH / (float)p.KW) * (float)p.KH;
    uint32_t oh_step;
    if (x > 1.0f)
        oh_step = (float)output_h <= x ? output_h : (uint32_t)x;
    else
        oh_step = output_h <= 1 ? output_h : 1;
    const uint32_t ow_step = std::min<uint32_t>(output_w, (uint32_t)A / oh_step);
    printf("%s c_step = %u, oh_step = %u, ow_step = %u\n", F, 64u, oh_step, ow_step);
    if (p.NC == 0 || ow_step == 0) return;
    p.half = plan_half(A, p.KH, p.KW, s, average);

    local_addr_t addrs[1] = {0};
    int32_t offsets[1] = {(int32_t)(L / 2)};
    const swpl_buffers_t buffers = {addrs, offsets, 1};
    swpl_loop_t loop = {};
    loop.rank = 3;
    loop.slice[0] = kLanes;
    loop.slice[1] = (int32_t)oh_step;
    loop.slice[2] = (int32_t)ow_step;
    loop.shape[0] = (int32_t)p.NC;
    loop.shape[1] = (int32_t)p.OH;
    loop.shape[2] = (int32_t)p.OW;
    software_pipeline_3stage(pool_load, pool_compute, pool_store, &p, &buffers, &loop, &p, 0);
}

void api_adaptive_pool_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const adaptive_global_spec_t *param) {
    static constexpr const char *F = "api_adaptive_pool_global";
    const qk::gl::tensor_view in = qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, F, __LINE__);
    adaptive_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    nodechip_adaptive_pool(in.addr, output_spec->addr, in.dtype, (uint32_t)in.shape[0],
                           (uint32_t)in.shape[1], (uint32_t)in.shape[2], (uint32_t)in.shape[3],
                           (uint32_t)output_spec->shape[2], (uint32_t)output_spec->shape[3],
                           (uint32_t)p.kind);
}

int32_t qk_api_adaptive_pool(const void *payload, uint32_t size) {
    static constexpr const char *kHeader = "firmware_core/include/nodechip_adaptive_pool";
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_adaptive_pool_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, kHeader,
                              QK_API_ADAPTIVE_POOL_SIZE_LINE, "qk_api_adaptive_pool",
                              "size == sizeof(qk_api_adaptive_pool_t)");
    // With the switch off the first four shape entries are used whatever dims says.
    if (get_atomic_cmodel_assert_enable() && api.dims != 4)
        qk::fatal_request(kHeader, QK_API_ADAPTIVE_POOL_DIMS_LINE, "qk_api_adaptive_pool",
                          "api->dims == 4");
    tpu_initialize();
    nodechip_adaptive_pool(api.input_global_addr, api.output_global_addr,
                           tpu_type_convert((qk_data_type_t)api.dtype), (uint32_t)api.shape[0],
                           (uint32_t)api.shape[1], (uint32_t)api.shape[2], (uint32_t)api.shape[3],
                           (uint32_t)api.output_h, (uint32_t)api.output_w, (uint32_t)api.kind);
    tpu_poll();
    return 0;
}
