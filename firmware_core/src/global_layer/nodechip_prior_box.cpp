// Prior boxes: the processor writes an index pattern and the variances to the
// work area, DMA spreads them over the whole output block in local memory,
// and the tensor engine turns the indices into centres and the centres into
// boxes, one constant add per slot of each prior.
#include "nodechip_prior_box.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Builds, for each cell of a layer_h by layer_w map, num_priors boxes scaled to the image size and
// a matching block of variances, stored as FP32 or INT8. The request entry unpacks the record, the
// layer function checks the counts and sets the ratio 1 aside, and the core queues the work. Boxes
// and variances share one local tensor at address 0 with one stride: the first layer_h rows are
// boxes, the next layer_h variances. The core does not wait for the engines, so the request entry
// polls before it returns. A precomputed table skips generation and is only copied or converted.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_prior_box";

namespace {

constexpr const char *kFunc = "nodechip_prior_box";
constexpr const char *kCoreFunc = "prior_box_core";
constexpr const char *kLaneExpr =
    "2 * n * local_stride.n * itype_size < tpu_local_mem_size_per_npu()";

scalar_t f32(float v) {
    scalar_t s = {};
    s.f32 = v;
    return s;
}

// The aligned FP32 layout of the {2 layer_h, layer_w, num_priors, 4} block;
// refuses a block that does not fit one lane.
dim4 block_stride(const dim4 &half, const char *func) {
    dim4 st;
    tpu_aligned_stride(&st, 0, &half, DT_FP32);
    // st.n counts FP32 elements, hence the factor 4; the factor 2 covers the variance half behind
    // the boxes. The 64-bit cast keeps the product from wrapping before the comparison.
    qk::gl::check_always(2 * (int64_t)half.n * st.n * 4 < tpu_local_mem_size_per_npu(),
                         QK_SRC_PATH, func, __LINE__, kLaneExpr);
    return st;
}

// floor(v x 128 / scale + 0.5) clamped to [-128, 127], written as INT8 over
// the first byte of each FP32 element, then stored.
void store_int8(global_addr_t output, const dim4 &whole, const dim4 &st, float int8_scale) {
    // With int8_scale 1, q is 128: a variance of 0.1 becomes 12.8, then 13.3, and is stored as 13,
    // while 1.0 becomes 128.5 and is held at 127.
    const float q = 128.0f / int8_scale;
    tpu_bdc_fp_mul_C(0, 0, f32(q), &whole, &st, &st, DT_FP32);
    tpu_bdc_fp_add_C(0, 0, f32(0.5f), &whole, &st, &st, DT_FP32);
    tpu_bdc_max_C(0, 0, f32(-128.0f), &whole, &st, &st, DT_FP32);
    tpu_bdc_min_C(0, 0, f32(127.0f), &whole, &st, &st, DT_FP32);
    // The strides in INT8 elements are four times the FP32 ones, so each result lands on the
    // address of its own source and the cast can run in place.
    const dim4 bytes = {st.n * 4, st.c * 4, st.h * 4, st.w * 4};
    tpu_bdc_cast(0, 0, &whole, &bytes, &st, DT_INT8, DT_FP32, RM_DOWN);
    tpu_gdma_cpy_L2S(output, 0, &whole, nullptr, &bytes, DT_INT8);
}

// Expects counts already checked by the caller: num_priors is min_size times the boxes per size,
// and ratios holds the J values other than 1. Everything runs in place on the block at local
// address 0, so the order is fixed: load indices, scale to centres, add half sizes, clip, store.
void prior_box_core(global_addr_t work, global_addr_t output, const float *min_sizes,
                    const float *max_sizes, const float *ratios, int J, const float *variances,
                    float step_h, float step_w, float offset, float int8_scale, int min_size,
                    int max_size, int var_count, int img_h, int img_w, int layer_h, int layer_w,
                    int num_priors, int clip, data_type_t odtype) {
    QK_REQ_ASSERT_AT(odtype == DT_FP32 || odtype == DT_INT8, kCoreFunc, __LINE__,
                     "odtype == DT_FP32 || odtype == DT_INT8");
    const int P = num_priors;
    const dim4 half = {layer_h, layer_w, P, 4};
    const dim4 st = block_stride(half, kCoreFunc);
    // Byte offset of row layer_h, where the variance half begins; it lets the final store treat
    // both halves as one tensor.
    const local_addr_t var_block = (local_addr_t)(layer_h * st.n * 4);

    // Index pattern: M rows of 2P values, row i holding i, then the variances.
    const int M = std::max(layer_h, layer_w);
    const uint64_t count = 2ull * (uint64_t)P * (uint64_t)M + (uint64_t)var_count;
    const uint64_t bytes = 4 * count;
    tpu_global_mem_addr(work + bytes - 1);
    float *pattern = (float *)tpu_global_mem_addr(work);
    for (int i = 0; i < M; i++)
        for (int k = 0; k < 2 * P; k++) pattern[(size_t)i * 2 * P + (size_t)k] = (float)i;
    memcpy(pattern + 2ull * P * M, variances, sizeof(float) * (size_t)var_count);
    // The DMA reads memory, not the processor's cache, so this must come before the first load.
    // The length is rounded up to whole 64-byte lines: P = 4, M = 38 and four variances give 1232
    // bytes, flushed as 1280.
    tpu_flush_cache(work, (bytes + 63) / 64 * 64);

    // (x, y, x, y) in every box: slots 0 and 2 from row x, 1 and 3 from row y.
    const dim4 pair = {layer_h, layer_w, P, 2};
    // A step of 2 between values skips the other axis's slot, and a step of 4 moves to the next
    // prior.
    const dim4 pair_st = {st.n, st.c, 4, 2};
    // A zero stride repeats the source along that axis: x ignores the map row and y ignores the
    // column. Each cell reads the 2P equal values of one table row.
    const dim4 x_src = {0, 2 * P, 2, 1}, y_src = {2 * P, 0, 2, 1};
    tpu_gdma_cpy_S2L(0, work, &pair, &pair_st, &x_src, DT_FP32);
    tpu_gdma_cpy_S2L(4, work, &pair, &pair_st, &y_src, DT_FP32);
    // The variances: four repeated per prior, or the single one everywhere
    // (the slots seen as one run whose step is 0).
    const global_addr_t var_at = work + 4 * (2ull * P * M);
    if (var_count == 1) {
        const dim4 run = {layer_h, layer_w, 4 * P, 1};
        const dim4 run_st = {st.n, st.c, 1, 1}, run_src = {0, 0, 0, 1};
        tpu_gdma_cpy_S2L(var_block, var_at, &run, &run_st, &run_src, DT_FP32);
    } else {
        const dim4 var_src = {0, 0, 0, 1};
        tpu_gdma_cpy_S2L(var_block, var_at, &half, &st, &var_src, DT_FP32);
    }

    // Centres.
    tpu_bdc_fp_add_C(0, 0, f32(offset), &half, &st, &st, DT_FP32);
    const float qx = step_w / (float)img_w, qy = step_h / (float)img_h;
    tpu_bdc_fp_mul_C(0, 0, f32(qx), &pair, &pair_st, &pair_st, DT_FP32);
    tpu_bdc_fp_mul_C(4, 4, f32(qy), &pair, &pair_st, &pair_st, DT_FP32);

    // Sizes: each prior's four slots get -hw, -hh, hw, hh.
    const float sx = 1.0f / (2.0f * (float)img_w), sy = 1.0f / (2.0f * (float)img_h);
    const dim4 slot = {layer_h, layer_w, 1, 1};
    const dim4 slot_st = {st.n, st.c, 1, 1};
    // Touches one prior in all cells at once, since the strides step over the other priors. Slot 2
    // of prior 1 sits at byte 4 x (1 x 4 + 2) = 24.
    auto add_box = [&](int prior, float hw, float hh) {
        const float d[4] = {-hw, -hh, hw, hh};
        for (int s = 0; s < 4; s++) {
            const local_addr_t at = (local_addr_t)(4 * (prior * st.h + s));
            tpu_bdc_fp_add_C(at, at, f32(d[s]), &slot, &slot_st, &slot_st, DT_FP32);
        }
    };
    // Exact, because the caller has checked num_priors against the counts. One size with a maximum
    // and ratios {1, 2, 0.5} gives a group of 4: the min square, the square of side sqrt(min x
    // max), then ratios 2 and 0.5.
    const int group = P / min_size;
    for (int j = 0; j < min_size; j++) {
        const float mn = min_sizes[j];
        int prior = j * group;
        add_box(prior++, sx * mn, sy * mn);
        if (max_size != 0) {
            const float s = sqrtf(mn * max_sizes[j]);
            add_box(prior++, sx * s, sy * s);
        }
        for (int r = 0; r < J; r++) {
            // Width times sqrt(ratio) and height divided by it keep the area: size 30 at ratio 2
            // gives about 42.4 by 21.2.
            const double sr = sqrt((double)ratios[r]);
            add_box(prior++, (float)(sr * (double)mn * (double)sx),
                    (float)((double)mn / sr * (double)sy));
        }
    }
    // Limited to the box half, so variances are never clipped.
    if (clip) {
        tpu_bdc_max_C(0, 0, f32(0.0f), &half, &st, &st, DT_FP32);
        tpu_bdc_min_C(0, 0, f32(1.0f), &half, &st, &st, DT_FP32);
    }
    const dim4 whole = {2 * layer_h, layer_w, P, 4};
    if (odtype == DT_FP32)
        tpu_gdma_cpy_L2S(output, 0, &whole, nullptr, &st, DT_FP32);
    else
        store_int8(output, whole, st, int8_scale);
}

}  // namespace

// In the precomputed case the work area already holds the full FP32 table, and the size and ratio
// arguments are not looked at.
void nodechip_prior_box(global_addr_t work_global_addr, global_addr_t output_global_addr,
                        const float *min_sizes, const float *max_sizes,
                        const float *aspect_ratios, const float *variances, float step_h,
                        float step_w, float offset, float int8_scale, int min_size, int max_size,
                        int num_aspect_ratios, int var_size, int img_h, int img_w, int layer_h,
                        int layer_w, int num_priors, int clip, int precomputed,
                        data_type_t odtype) {
    if (precomputed) {
        QK_ASSERT_AT(layer_h > 0 && layer_w > 0 && num_priors > 0, kFunc, __LINE__,
                     "layer_h > 0 && layer_w > 0 && num_priors > 0", "none.");
        const dim4 whole = {2 * layer_h, layer_w, num_priors, 4};
        if (odtype == DT_FP32) {
            tpu_gdma_cpy_S2S(output_global_addr, work_global_addr, &whole, nullptr, nullptr,
                             DT_FP32);
            return;
        }
        const dim4 half = {layer_h, layer_w, num_priors, 4};
        const dim4 st = block_stride(half, kFunc);
        tpu_gdma_cpy_S2L(0, work_global_addr, &whole, &st, nullptr, DT_FP32);
        store_int8(output_global_addr, whole, st, int8_scale);
        return;
    }
    // Without a positive count the count rule divides by zero.
    qk::gl::check_always(min_size > 0, QK_SRC_PATH, kFunc, __LINE__, "min_size > 0");
    QK_REQ_ASSERT_AT(max_size == 0 || (max_size == min_size), kFunc, __LINE__,
                     "max_size == 0 || (max_size == min_size)");
    const int64_t num_priors_ = (int64_t)min_size * (num_aspect_ratios + (max_size != 0 ? 1 : 0));
    qk::gl::check_always(num_priors == num_priors_, QK_SRC_PATH, kFunc, __LINE__,
                         "num_priors == num_priors_");
    QK_REQ_ASSERT_AT(var_size == 1 || var_size == 4, kFunc, __LINE__,
                     "var_size == 1 || var_size == 4");
    // Ratios other than 1; the count rule needs the ratio 1 exactly once.
    float ratios[8];
    int J = 0, ones = 0;
    for (int i = 0; i < num_aspect_ratios; i++) {
        const float r = aspect_ratios[i];
        if (fabs((double)r - 1.0) < 1e-6) {
            ones++;
        } else if (J < 8) {
            ratios[J++] = r;
        }
    }
    // Guarantees that the min square, the optional max square and the J ratios fill each group
    // exactly, leaving no prior as a bare centre.
    QK_ASSERT_AT(ones == 1 && J == num_aspect_ratios - 1, kFunc, __LINE__,
                 "ratio_one_count == 1", "the aspect ratios must hold 1 exactly once");
    QK_ASSERT_AT(layer_h > 0 && layer_w > 0, kFunc, __LINE__, "layer_h > 0 && layer_w > 0",
                 "none.");
    prior_box_core(work_global_addr, output_global_addr, min_sizes, max_sizes, ratios, J,
                   variances, step_h, step_w, offset, int8_scale, min_size, max_size,
                   var_size == 1 ? 1 : 4, img_h, img_w, layer_h, layer_w, num_priors, clip,
                   odtype);
}

int32_t qk_api_prior_box(const void *payload, uint32_t size) {
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_prior_box_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_prior_box",
                              QK_API_PRIOR_BOX_SIZE_LINE, "qk_api_prior_box",
                              "size == sizeof(qk_api_prior_box_t)");
    // The record holds eight entries per array.
    const int32_t counts[4] = {api.min_size, api.max_size, api.num_aspect_ratios, api.var_size};
    // Only the upper bound is tested here; the copy helper skips zero and negative counts, leaving
    // those arrays at zero.
    for (int32_t c : counts)
        if (c > 8)
            ::qk::fatal_assert("firmware_core/include/nodechip_prior_box", "qk_api_prior_box",
                               __LINE__, "count <= 8", "a size array holds at most 8 entries");
    float mins[8] = {}, maxs[8] = {}, ratios[8] = {}, vars[8] = {};
    auto copy = [](float *dst, const void *src, int32_t n) {
        if (n > 0) memcpy(dst, src, sizeof(float) * (size_t)n);
    };
    copy(mins, api.min_sizes, api.min_size);
    copy(maxs, api.max_sizes, api.max_size);
    copy(ratios, api.aspect_ratios, api.num_aspect_ratios);
    copy(vars, api.variances, api.var_size);
    tpu_initialize();
    nodechip_prior_box(api.work_global_addr, api.output_global_addr, mins, maxs, ratios, vars,
                       api.step_h, api.step_w, api.offset, api.int8_scale, api.min_size,
                       api.max_size, api.num_aspect_ratios, api.var_size, api.img_h, api.img_w,
                       api.layer_h, api.layer_w, api.num_priors, api.clip != 0, 0,
                       tpu_type_convert((qk_data_type_t)api.dtype));
    // Waits for the queued transfers and arithmetic, so the output is complete when the request
    // returns.
    tpu_poll();
    return 0;
}
