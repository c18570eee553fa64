// The tensor engine's vector correlation (bd_func 14). Result row k (of N =
// A's length) holds A[k] op B[c, w] for every position of B, computed by the
// float core (A of FP32, FP16 or BFP16) or the fixed-point core (without a C
// array) of the arithmetic model, with every rule of those cores.
//
// Instead of expanding A and B into N x C x W arrays at once, the rows are
// computed in blocks: each block's A array repeats A[k] over row k and its B
// array repeats B once per row, so every core call sees exactly the operands
// of the whole expansion restricted to its rows. Operations whose element
// takes only its own A and B (multiply, add, subtract, max, min, divide)
// skip the expansion: row k is one core call with A[k] as the constant
// operand. Operation 28 (one batch of A copied into R) runs in one call over
// all rows. The R array starts as R's current contents where the operation
// reads them or leaves elements unwritten, so what the cores do not write
// keeps its value.
#include "atomic_vector_correlation.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "vc_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_vector_correlation";

namespace qk::model {

void read_vector_correlation_reg(const uint32_t *cmd, tensor_arithmetic_param *p,
                                 vc_geometry *geo) {
    memset(p, 0, sizeof(*p));
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    geo->A_c = f(VC_A_C);
    geo->A_w = f(VC_A_W);
    geo->A_last_w = f(VC_A_LAST_W);
    geo->A_len = ((int64_t)geo->A_c - 1) * geo->A_w + geo->A_last_w;
    p->op = (int32_t)f(BD_EU_TYPE);
    p->N = (int32_t)std::clamp<int64_t>(geo->A_len, 0, INT32_MAX);
    p->C = (int32_t)f(VC_B_C);
    p->H = 1;
    p->W = (int32_t)f(VC_B_W);
    p->A_addr = f(VC_A_ADDR);
    p->B_addr = f(VC_B_ADDR);
    p->C_addr = f(VC_C_VALUE);
    p->R_addr = f(VC_R_ADDR);
    p->A_sign = (int32_t)f(VC_A_SIGN);
    p->B_sign = (int32_t)f(VC_B_SIGN);
    p->A_prec = (int32_t)f(VC_A_PREC);
    p->B_prec = (int32_t)f(VC_B_PREC);
    p->R_prec = (int32_t)f(VC_R_PREC);
    p->C_prec = p->R_prec;
    p->round_mode = (int32_t)f(VC_ROUND_MODE);
    p->C_is_const = 1;
    p->opd_num = 2;
    p->iter_num = 3;  // a division always runs 3 iterations
    p->lane_mask = get_lane_mask(cmd);
}

}  // namespace qk::model

namespace {

using namespace qk::model;

enum : int { SLOT_A, SLOT_B, SLOT_R, SLOT_AX, SLOT_BX, SLOT_RUNS };

// Elements of one block's expanded A (and B) arrays.
constexpr uint64_t kBlockElems = 1u << 16;

bool float_core(int prec) { return prec == FP16 || prec == FP32 || prec == BFP16; }

void compute(const void *A, const void *B, void *R, const tensor_arithmetic_param *p) {
    if (float_core(p->A_prec))
        tensor_calculate_core(A, B, R, p);
    else
        tensor_calculate_core_fixed_point(A, B, nullptr, R, p);
}

// Copies the element src (width bytes) count times into dst.
void repeat(uint8_t *dst, const uint8_t *src, uint64_t count, int width) {
    switch (width) {
    case 4: {
        uint32_t v;
        memcpy(&v, src, 4);
        for (uint64_t i = 0; i < count; i++) memcpy(dst + 4 * i, &v, 4);
        return;
    }
    case 2: {
        uint16_t v;
        memcpy(&v, src, 2);
        for (uint64_t i = 0; i < count; i++) memcpy(dst + 2 * i, &v, 2);
        return;
    }
    case 1: memset(dst, *src, (size_t)count); return;
    default:
        for (uint64_t i = 0; i < count; i++) memcpy(dst + i * width, src, (size_t)width);
    }
}

// Operations whose result element depends on its own A and B elements only,
// and that both cores take with A as their constant operand: each row is
// then one core call with A[k] as the constant, the same operands the
// expansion would give the row.
bool row_by_constant(int op) {
    switch (op) {
    case AR_MUL:
    case AR_ADD:
    case AR_SUB:
    case AR_MAX:
    case AR_MIN:
    case AR_DIV:
        return true;
    default:
        return false;
    }
}

// A[k]'s bits as the core's constant field: the element zero-extended (the
// cores take the low bits they need, with the sign of A).
uint32_t constant_of(const uint8_t *a, int width) {
    uint32_t v = 0;
    memcpy(&v, a, (size_t)width);
    return v;
}

std::atomic<bool> g_plain_road{false};

// True when the 64 lanes lie in one array, lane after lane, so that every
// block of R is an element offset from lane 0.
bool lanes_in_one_array(const local_mem *mem) {
    if (mem->raw_ptr == nullptr || mem->count < NPU_NUM) return false;
    for (int lane = 0; lane < NPU_NUM; lane++)
        if (mem->mem_arr[lane] != mem->raw_ptr + (size_t)lane * (size_t)mem->size_per_mem)
            return false;
    return true;
}

// ---- FP32 maximum and minimum of a constant and a run -------------------------------
//
// As the float core computes them: an operand with a zero exponent counts
// (and is written) as the zero of its sign; a NaN on either side gives B for
// the maximum and A for the minimum; otherwise the greater (smaller) of the
// two, B where they are equal. The plain form is the reference of the vector
// form, element for element.

uint32_t zero_if_denormal(uint32_t v) { return (v & 0x7f800000u) == 0 ? v & 0x80000000u : v; }

float as_float(uint32_t v) {
    float f;
    memcpy(&f, &v, 4);
    return f;
}

template <bool kMax>
void f32_max_min_plain(uint32_t a, const uint32_t *b, uint32_t *r, uint64_t k, uint64_t n) {
    const uint32_t av = zero_if_denormal(a);
    const float fa = as_float(av);
    for (; k < n; k++) {
        const uint32_t bv = zero_if_denormal(b[k]);
        const float fb = as_float(bv);
        if (fa != fa || fb != fb)
            r[k] = kMax ? bv : av;
        else if (kMax)
            r[k] = fa > fb ? av : bv;
        else
            r[k] = fa < fb ? av : bv;
    }
}

// One row: the constant a against the runs (B run at b + runs[i].b, R run
// at r + runs[i].r, n elements each).
template <bool kMax>
__attribute__((target("avx2"))) void f32_max_min_row_avx2(uint32_t a, const uint32_t *b,
                                                           uint32_t *r, const tensor_run *runs,
                                                           uint64_t count, uint64_t n) {
    const __m256i va = _mm256_set1_epi32((int)zero_if_denormal(a));
    const __m256 fa = _mm256_castsi256_ps(va);
    const __m256i exp_mask = _mm256_set1_epi32(0x7f800000), sign = _mm256_set1_epi32(INT_MIN);
    const __m256i zero = _mm256_setzero_si256();
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t *bi = b + runs[i].b;
        uint32_t *ri = r + runs[i].r;
        uint64_t k = 0;
        for (; k + 8 <= n; k += 8) {
            __m256i vb = _mm256_loadu_si256((const __m256i *)(bi + k));
            const __m256i denormal = _mm256_cmpeq_epi32(_mm256_and_si256(vb, exp_mask), zero);
            vb = _mm256_blendv_epi8(vb, _mm256_and_si256(vb, sign), denormal);
            const __m256 fb = _mm256_castsi256_ps(vb);
            // Maximum: A only where A > B (false for a NaN); minimum: A where
            // A < B or either is a NaN.
            const __m256 take_a =
                kMax ? _mm256_cmp_ps(fa, fb, _CMP_GT_OQ) : _mm256_cmp_ps(fa, fb, _CMP_NGE_UQ);
            _mm256_storeu_si256((__m256i *)(ri + k),
                                _mm256_blendv_epi8(vb, va, _mm256_castps_si256(take_a)));
        }
        f32_max_min_plain<kMax>(a, bi, ri, k, n);
    }
}

// True when the command is an FP32 maximum or minimum and the processor has
// the vector form (the plain road of the tests takes the core instead).
bool f32_max_min_road(const tensor_arithmetic_param *p) {
    return (p->op == AR_MAX || p->op == AR_MIN) && p->A_prec == FP32 && p->B_prec == FP32 &&
           p->R_prec == FP32 && cpu_has_avx2();
}

// Row by row straight into the lanes: row k is one core call with A[k] as
// the constant, over the runs of R's blocks (k, c) in the lanes the mask
// enables, B read from its host array. R (inside its lanes, as
// view_lane_extent found) takes exactly the bytes the scatter would write;
// A and B were gathered before, so R may overlap them.
void rows_into_lanes(local_mem *mem, const tensor_info &r, const uint8_t *A, int aw,
                     const uint8_t *B, const tensor_arithmetic_param *p, uint64_t N,
                     command_arrays &arrays) {
    const uint64_t C = (uint64_t)p->C, W = (uint64_t)p->W;
    const int rw = view_bytesize(p->R_prec);
    tensor_run *runs = (tensor_run *)arrays.get(SLOT_RUNS, C, (int)sizeof(tensor_run));
    const uint32_t start = (r.address >> NPU_SHIFT) & (NPU_NUM - 1);
    const int64_t lane_elems = mem->size_per_mem / rw;
    const int64_t base = (int64_t)(r.address & ((1u << NPU_SHIFT) - 1)) / rw;
    uint64_t count = 0;
    for (uint64_t c = 0; c < C; c++) {
        const uint64_t lane_total = start + c;
        const uint32_t lane = (uint32_t)(lane_total & (NPU_NUM - 1));
        if (!((p->lane_mask >> lane) & 1)) continue;
        runs[count++] = {0, c * W,
                         (uint64_t)((int64_t)lane * lane_elems + base +
                                    (int64_t)(lane_total / NPU_NUM) * r.c_stride)};
    }
    if (count == 0) return;
    tensor_arithmetic_param q = *p;
    q.N = 1;
    q.H = 1;
    q.A_is_const = 1;
    q.runs = runs;
    q.run_count = count;
    uint8_t *lane0 = mem->mem_arr[0];
    const bool max_min = f32_max_min_road(p);
    for (uint64_t k = 0; k < N; k++) {
        q.A_addr = constant_of(A + k * aw, aw);
        if (max_min) {
            const uint32_t *b32 = (const uint32_t *)B;
            uint32_t *r32 = (uint32_t *)lane0;
            if (p->op == AR_MAX)
                f32_max_min_row_avx2<true>(q.A_addr, b32, r32, runs, count, W);
            else
                f32_max_min_row_avx2<false>(q.A_addr, b32, r32, runs, count, W);
        } else {
            compute(nullptr, B, lane0, &q);
        }
        for (uint64_t i = 0; i < count; i++) runs[i].r += (uint64_t)r.n_stride;
    }
}

}  // namespace

namespace qk::model {

void vector_correlation_plain_road(bool on) { g_plain_road.store(on, std::memory_order_relaxed); }

}  // namespace qk::model

void atomic_vector_correlation(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_vector_correlation";
    tensor_arithmetic_param param;
    vc_geometry geo;
    read_vector_correlation_reg(cmd, &param, &geo);
    tensor_arithmetic_param *p = &param;
    // Operation 17 needs a C tensor of bounds, which this instruction has not.
    QK_ASSERT_AT(p->op != AR_CLAMP, fn, __LINE__, "op != AR_CLAMP", "none.");
    const uint64_t C = (uint64_t)p->C, W = (uint64_t)p->W;
    if (geo.A_len <= 0 || C == 0 || W == 0) return;
    const uint64_t N = (uint64_t)geo.A_len;
    // Every row of R takes its element from the rows A holds.
    QK_ASSERT_AT(N <= (uint64_t)geo.A_c * geo.A_w, fn, __LINE__, "A_len <= A_c * A_w", "none.");

    tensor_info a_info, b_info, r_info;
    tensor_info_generate((uint32_t)N, (uint32_t)C, 1, (uint32_t)W, p->R_addr, STRIDE_MODE_ALIGNED,
                         nullptr, p->R_prec, &r_info);
    // The result must lie in local memory before any array is allocated.
    QK_ASSERT_AT(view_inside_lanes(&r_info), fn, __LINE__, "R fits local memory", "none.");
    tensor_info_generate(1, geo.A_c, 1, geo.A_w, p->A_addr, STRIDE_MODE_ALIGNED, nullptr,
                         p->A_prec, &a_info);
    tensor_info_generate(1, (uint32_t)C, 1, (uint32_t)W, p->B_addr, STRIDE_MODE_ALIGNED, nullptr,
                         p->B_prec, &b_info);
    const uint64_t a_elems = (uint64_t)geo.A_c * geo.A_w, row = C * W;
    const int aw = view_bytesize(p->A_prec), bw = view_bytesize(p->B_prec),
              rw = view_bytesize(p->R_prec);
    QK_ASSERT_AT(fits_local_memory(a_elems, aw), fn, __LINE__, "A fits local memory", "none.");
    QK_ASSERT_AT(fits_local_memory(row, bw), fn, __LINE__, "B fits local memory", "none.");

    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    const uint8_t *A = (const uint8_t *)arrays.get(SLOT_A, a_elems, aw);
    gather_data_from_lmem(mem, &a_info, (void *)A, false);
    const uint8_t *B = (const uint8_t *)arrays.get(SLOT_B, row, bw);
    gather_data_from_lmem(mem, &b_info, (void *)B, false);
    const bool row_road = row_by_constant(p->op) && !g_plain_road.load(std::memory_order_relaxed);
    const bool reads_r = tensor_arithmetic_reads_result(p) || qk::bdc_data_dump_enabled();
    qk::lane_extent r_extent;
    if (row_road && !reads_r && r_info.w_stride == 1 && r_info.h == 1 &&
        qk::view_lane_extent(&r_info, rw, &r_extent) && lanes_in_one_array(mem)) {
        rows_into_lanes(mem, r_info, A, aw, B, p, N, arrays);
        return;
    }
    uint8_t *R = (uint8_t *)arrays.get(SLOT_R, N * row, rw);
    // R's current contents matter only to an operation that reads them or
    // does not write every element (and to the data dump).
    if (reads_r) gather_data_from_lmem(mem, &r_info, R, false);

    if (row_road) {
        tensor_arithmetic_param q = *p;
        q.N = 1;
        q.A_is_const = 1;
        for (uint64_t k = 0; k < N; k++) {
            q.A_addr = constant_of(A + k * aw, aw);
            compute(nullptr, B, R + k * row * rw, &q);
        }
    } else if (p->op == AR_COPY_MB) {
        // One batch of the expanded A (A[0] everywhere), copied by the core.
        uint8_t *ax = (uint8_t *)arrays.get(SLOT_AX, row, aw);
        repeat(ax, A, row, aw);
        p->N = (int32_t)N;
        compute(ax, B, R, p);
    } else {
        const uint64_t rows = std::max<uint64_t>(1, kBlockElems / row);
        const uint64_t block = std::min(rows, N);
        uint8_t *ax = (uint8_t *)arrays.get(SLOT_AX, block * row, aw);
        uint8_t *bx = (uint8_t *)arrays.get(SLOT_BX, block * row, bw);
        for (uint64_t j = 0; j < block; j++) memcpy(bx + j * row * bw, B, (size_t)(row * bw));
        for (uint64_t k0 = 0; k0 < N; k0 += block) {
            const uint64_t kn = std::min(block, N - k0);
            for (uint64_t j = 0; j < kn; j++) repeat(ax + j * row * aw, A + (k0 + j) * aw, row, aw);
            p->N = (int32_t)kn;
            compute(ax, bx, R + k0 * row * rw, p);
        }
    }
    scatter_data_to_lmem(mem, &r_info, R, p->lane_mask, true, false);
}
