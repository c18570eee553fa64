// 4:2:0 YUV (planar, or semi-planar with interleaved chroma) to three colour
// planes in single precision, in steps of up to 64 row pairs, one pair per
// lane: chroma replicated 2 x 2 over its pair, the limited-range matrix,
// clamped to 0..255 and rounded down. Two kernels: three-decimal
// coefficients with 8-bit R, G, B planes; five-decimal coefficients with B,
// G, R planes of f32, 8-bit or f16 elements.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qk_device_cv_color.h"
#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_node.h"
#include "tpu_kernel.h"

namespace {

using namespace qk::cv;

struct yuv_coefs {
    uint32_t y, rv, gu, gv, bu;  // f32 bits
};
constexpr yuv_coefs kThreeDecimal = {0x3f94fdf4u, 0x3fcc49bau, 0x3ec83127u, 0x3f5020c5u,
                                     0x40011a4cu};
constexpr yuv_coefs kFiveDecimal = {0x3f94fdf4u, 0x3fcc4ab6u, 0x3ec894c4u, 0x3f501ecdu,
                                    0x40011a4cu};

float f32_of(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Where a step's buffers sit in every lane.
struct yuv_plan {
    local_addr_t y8, u8, v8;  // loads
    local_addr_t up, vp;      // U - 128 and V - 128 replicated over the pair, f32
    local_addr_t yf;          // luma f32, then (Y - 16) c_y
    local_addr_t uf, vf;      // chroma f32 as loaded
    local_addr_t rgb[3];      // R, G, B in f32, converted in place when out[] equals it
    local_addr_t out[3];      // R, G, B in the output type
};

struct yuv_job {
    uint64_t y, u, v, dst;
    int width, height, format;
    const yuv_coefs *c;
    yuv_plan plan;
    data_type_t out_type;
    bool blue_first;
    bool planar_copies;  // planar chroma replicated by copies, not by x 1.0
};

int elem_size(data_type_t t) { return t == DT_FP32 ? 4 : t == DT_FP16 ? 2 : 1; }

// The chroma of a step's pairs, one row per lane, replicated over both rows
// of every pair, less 128; formats other than 0, 3 and 4 take 128.
void load_chroma(const yuv_job &j, int64_t rows_done, int pairs) {
    const int w = j.width, half = w / 2;
    const dim4 pair_shape = {1, pairs, 2, w};
    const dim4 pair_st = {0, 2 * w, w, 1};
    const bool planar = j.format == 0, semi = j.format == 3 || j.format == 4;
    if (!planar && !semi) {
        scalar_t mid;
        mid.f32 = 0.0f;  // chroma 128, less 128
        tpu_bdc_set_C(j.plan.up, mid, &pair_shape, &pair_st, DT_FP32);
        tpu_bdc_set_C(j.plan.vp, mid, &pair_shape, &pair_st, DT_FP32);
        return;
    }
    const int run = planar ? half : w;
    const dim4 row_shape = {1, pairs, 1, run};
    const dim4 row_st = {0, run, 0, 1};
    if (planar) {
        const uint64_t at = (uint64_t)(rows_done * w / 4);
        tpu_gdma_cpy_S2L(j.plan.u8, j.u + at, &row_shape, &row_st, &row_st, DT_UINT8);
        tpu_gdma_cpy_S2L(j.plan.v8, j.v + at, &row_shape, &row_st, &row_st, DT_UINT8);
        tpu_bdc_cast(j.plan.uf, j.plan.u8, &row_shape, &row_st, &row_st, DT_FP32, DT_UINT8,
                     RM_HALF_AWAY_FROM_ZERO);
        tpu_bdc_cast(j.plan.vf, j.plan.v8, &row_shape, &row_st, &row_st, DT_FP32, DT_UINT8,
                     RM_HALF_AWAY_FROM_ZERO);
    } else {
        const uint64_t at = (uint64_t)(rows_done * w / 2);
        tpu_gdma_cpy_S2L(j.plan.u8, j.u + at, &row_shape, &row_st, &row_st, DT_UINT8);
        tpu_bdc_cast(j.plan.uf, j.plan.u8, &row_shape, &row_st, &row_st, DT_FP32, DT_UINT8,
                     RM_HALF_AWAY_FROM_ZERO);
    }
    // U - 128 and V - 128 before they are replicated.
    scalar_t mid;
    mid.f32 = 128.0f;
    tpu_bdc_fp_sub_C(j.plan.uf, j.plan.uf, mid, &row_shape, &row_st, &row_st, DT_FP32);
    if (planar) tpu_bdc_fp_sub_C(j.plan.vf, j.plan.vf, mid, &row_shape, &row_st, &row_st, DT_FP32);
    // U[k] (V[k]) to positions (0, 2k), (0, 2k + 1), (1, 2k), (1, 2k + 1).
    const dim4 shape = {1, pairs, 1, half};
    const dim4 dst_st = {0, 2 * w, 0, 2};
    const dim4 src_st = {0, run, 0, planar ? 1 : 2};
    const local_addr_t u_src = j.plan.uf, v_src = planar ? j.plan.vf : j.plan.uf + 4;
    const int places[4] = {0, 1, w, w + 1};
    scalar_t one;
    one.f32 = 1.0f;
    for (int pos : places) {
        const local_addr_t du = j.plan.up + 4 * pos, dv = j.plan.vp + 4 * pos;
        if (planar && j.planar_copies) {
            tpu_bdc_cpy(du, u_src, &shape, &dst_st, &src_st, DT_FP32);
            tpu_bdc_cpy(dv, v_src, &shape, &dst_st, &src_st, DT_FP32);
        } else {
            tpu_bdc_fp_mul_C(du, u_src, one, &shape, &dst_st, &src_st, DT_FP32);
            tpu_bdc_fp_mul_C(dv, v_src, one, &shape, &dst_st, &src_st, DT_FP32);
        }
    }
}

void convert_step(const yuv_job &j, int64_t rows_done, int pairs) {
    const int w = j.width;
    const dim4 shape = {1, pairs, 2, w};
    const dim4 st = {0, 2 * w, w, 1};
    tpu_gdma_cpy_S2L(j.plan.y8, j.y + (uint64_t)(rows_done * w), &shape, &st, &st, DT_UINT8);
    tpu_bdc_cast(j.plan.yf, j.plan.y8, &shape, &st, &st, DT_FP32, DT_UINT8,
                 RM_HALF_AWAY_FROM_ZERO);
    load_chroma(j, rows_done, pairs);

    scalar_t c;
    c.f32 = 16.0f;
    tpu_bdc_fp_sub_C(j.plan.yf, j.plan.yf, c, &shape, &st, &st, DT_FP32);
    c.f32 = f32_of(j.c->y);
    tpu_bdc_fp_mul_C(j.plan.yf, j.plan.yf, c, &shape, &st, &st, DT_FP32);

    const local_addr_t r = j.plan.rgb[0], g = j.plan.rgb[1], b = j.plan.rgb[2];
    // Y' plus the rounded product, as a multiply-add onto Y' would give.
    c.f32 = f32_of(j.c->rv);
    tpu_bdc_fp_mul_C(r, j.plan.vp, c, &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_add(r, j.plan.yf, r, &shape, &st, &st, &st, DT_FP32);
    c.f32 = f32_of(j.c->gu);
    tpu_bdc_fp_mul_C(g, j.plan.up, c, &shape, &st, &st, DT_FP32);
    tpu_bdc_fp32_mac_C(g, j.plan.vp, f32_of(j.c->gv), &shape, &st, &st);
    tpu_bdc_fp_sub(g, j.plan.yf, g, &shape, &st, &st, &st, DT_FP32);
    c.f32 = f32_of(j.c->bu);
    tpu_bdc_fp_mul_C(b, j.plan.up, c, &shape, &st, &st, DT_FP32);
    tpu_bdc_fp_add(b, j.plan.yf, b, &shape, &st, &st, &st, DT_FP32);

    scalar_t lo, hi;
    lo.f32 = 0.0f;
    hi.f32 = 255.0f;
    for (int k = 0; k < 3; k++) {
        const local_addr_t x = j.plan.rgb[k];
        if (j.out_type == DT_UINT8) {
            // The saturating conversion toward zero is the clamp and the
            // floor in one.
            tpu_bdc_cast(j.plan.out[k], x, &shape, &st, &st, DT_UINT8, DT_FP32, RM_TOWARDS_ZERO);
            continue;
        }
        tpu_bdc_max_C(x, x, lo, &shape, &st, &st, DT_FP32);
        tpu_bdc_min_C(x, x, hi, &shape, &st, &st, DT_FP32);
        tpu_bdc_fp_floor(x, x, &shape, &st, &st, DT_FP32);
        if (j.out_type != DT_FP32)
            tpu_bdc_cast(j.plan.out[k], x, &shape, &st, &st, j.out_type, DT_FP32,
                         RM_TOWARDS_ZERO);
    }
    tpu_poll();
    const int es = elem_size(j.out_type);
    const uint64_t plane = (uint64_t)((int64_t)w * j.height * es);
    const uint64_t at = (uint64_t)(rows_done * w * es);
    for (int p = 0; p < 3; p++) {
        const int k = j.blue_first ? 2 - p : p;
        tpu_gdma_cpy_L2S(j.dst + p * plane + at, j.plan.out[k], &shape, &st, &st, j.out_type);
    }
}

// The shared fields of either record and the width check: a pair of rows
// in f32 (8 bytes a pixel) must fit the width_bytes between two buffers.
template <typename T>
yuv_job read_job(const void *param, int width_bytes, const char *func) {
    static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_yuv2rgb";
    yuv_job j{};
    j.y = CV_FIELD(param, T, y_addr);
    j.u = CV_FIELD(param, T, u_addr);
    j.v = CV_FIELD(param, T, v_addr);
    j.dst = CV_FIELD(param, T, dst_addr);
    j.width = CV_FIELD(param, T, width);
    j.height = CV_FIELD(param, T, height);
    j.format = CV_FIELD(param, T, format);
    const int width_max = width_bytes / 8;
    refuse_unless(j.width <= width_max, QK_SRC_PATH, __LINE__, func, "param->width <= width_max");
    return j;
}

// With the model off nothing checks a move, and nothing would end the steps
// of a vast image: once the first step is recorded (its own refusals
// first), the luma plane and the three output planes are checked whole as
// the DMA engine checks a move (alignment, the memory it lies in, its
// range). Then the steps are bounded by the memory.
void check_recorded(const yuv_job &j) {
    const int es = elem_size(j.out_type);
    const uint64_t pixels = qk::mul_sat_u64((uint64_t)j.width, (uint64_t)j.height);
    qk::gdma_check_move(qk::gdma_command_addr(j.y), pixels, 1, false);
    qk::gdma_check_move(qk::gdma_command_addr(j.dst), qk::mul_sat_u64(pixels, 3u * es),
                        (uint32_t)es, true);
}

void run_yuv(const yuv_job &j) {
    if (j.height < 2 || j.width <= 0) return;
    const int step = 2 * std::min(64, j.height / 2);
    const int64_t steps = ceil_div(j.height, step);
    const bool recorded = !qk::commands_execute();
    for (int64_t s = 0; s < steps; s++) {
        const int64_t rows_done = s * step;
        const int rows = (int)std::min<int64_t>(step, j.height - rows_done);
        if (j.format != 0 && j.format != 3 && j.format != 4)
            printf("Not support this image format!\n");
        if (rows / 2 > 0) convert_step(j, rows_done, rows / 2);
        if (s == 0 && recorded) check_recorded(j);
    }
}

}  // namespace

void cv_yuv2rgb(const void *param) {
    tpu_initialize();
    const local_addr_t q = tpu_local_mem_size_per_npu() / 64;
    yuv_job j = read_job<cv_yuv2rgb_param_t>(param, 4 * (int)q, "cv_yuv2rgb");
    j.c = &kThreeDecimal;
    j.plan = {0,      q,      2 * q,  4 * q,  8 * q,
              12 * q, 16 * q, 20 * q, {24 * q, 28 * q, 32 * q}, {36 * q, 40 * q, 44 * q}};
    j.out_type = DT_UINT8;
    j.blue_first = false;
    j.planar_copies = false;
    run_yuv(j);
    tpu_poll();
}

void qecv_yuv2rgb_formula_t9k(const void *param) {
    using T = qecv_yuv2rgb_formula_param_t;
    tpu_initialize();
    const local_addr_t b = tpu_local_mem_size_per_npu() / 16;
    yuv_job j = read_job<T>(param, 2 * (int)b, "qecv_yuv2rgb_formula_t9k");
    const int out_type = CV_FIELD(param, T, out_type);
    j.out_type = out_type == 0 ? DT_FP32 : out_type == 1 ? DT_UINT8 : DT_FP16;
    j.c = &kFiveDecimal;
    // R over the consumed loads, G and B over the consumed chroma rows.
    j.plan = {0,      b,       2 * b,   3 * b,   6 * b,
              9 * b,  12 * b,  14 * b,  {0, 12 * b, 14 * b}, {0, 12 * b, 14 * b}};
    j.blue_first = true;
    j.planar_copies = true;
    run_yuv(j);
    tpu_poll();
}
