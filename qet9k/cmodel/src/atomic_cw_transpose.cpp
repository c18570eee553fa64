// The tensor engine's C/W transpose (bd_func 5, eu_type 0 and 1): result
// element (n, c, h, w) is input element (n, w, h, c). Both codes compute the
// same values; code 0 lays every result row out on an EU boundary, code 1 in
// the aligned layout.
#include <immintrin.h>
#include <string.h>

#include <algorithm>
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
#include "trans_bc_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_cw_transpose";

namespace {

using namespace qk::model;
using qk::direct_view;
using qk::direct_view_of;

enum : int { SLOT_IN, SLOT_OUT, SLOT_ROWS };

constexpr uint64_t kBlock = 32;

// out (C x W, row stride out_row) = transpose of in (W x C, row stride
// in_row), in tiles so that both sides stay in cache.
template <typename T>
void transpose_plane(const T *__restrict in, uint64_t in_row, T *__restrict out, uint64_t out_row,
                     uint64_t C, uint64_t W) {
    for (uint64_t c0 = 0; c0 < C; c0 += kBlock) {
        const uint64_t c1 = std::min(C, c0 + kBlock);
        for (uint64_t w0 = 0; w0 < W; w0 += kBlock) {
            const uint64_t w1 = std::min(W, w0 + kBlock);
            for (uint64_t c = c0; c < c1; c++)
                for (uint64_t w = w0; w < w1; w++) out[c * out_row + w] = in[w * in_row + c];
        }
    }
}

// Flat arrays: in is (N, W, H, C), out is (N, C, H, W).
template <typename T>
void transpose(const void *in_v, void *out_v, uint64_t N, uint64_t C, uint64_t H, uint64_t W) {
    const T *in = (const T *)in_v;
    T *out = (T *)out_v;
    for (uint64_t n = 0; n < N; n++)
        for (uint64_t h = 0; h < H; h++)
            transpose_plane<T>(in + (n * W * H + h) * C, H * C, out + (n * C * H + h) * W, H * W,
                               C, W);
}

using qk::model::cpu_has_avx2;

// Eight rows of eight 4-byte elements (row k at row(k)) into eight result
// rows (out[j] + at) as their transpose. The rows' halves are paired as they
// are loaded (the first halves of rows k and k + 4 in one register, their
// second halves in another), so that two 4 x 4 transposes inside the 128-bit
// halves finish the job: fewer shuffles than transposing whole rows and
// exchanging the halves after.
template <typename Row>
__attribute__((target("avx2"), always_inline)) inline void transpose8x8_halves(
    Row row, uint32_t *const *out, uint64_t at) {
    __m256 r[8];
    for (int k = 0; k < 4; k++) {
        const float *lo = (const float *)row(k), *hi = (const float *)row(k + 4);
        r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
        r[k + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + 4)),
                                        _mm_loadu_ps(hi + 4), 1);
    }
    // r[b .. b + 3] hold columns b .. b + 3 of rows 0 .. 3 (low half) and
    // 4 .. 7 (high half).
    for (int b = 0; b < 8; b += 4) {
        const __m256 t0 = _mm256_unpacklo_ps(r[b], r[b + 1]), t1 = _mm256_unpackhi_ps(r[b], r[b + 1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[b + 2], r[b + 3]),
                     t3 = _mm256_unpackhi_ps(r[b + 2], r[b + 3]);
        _mm256_storeu_ps((float *)(out[b] + at), _mm256_shuffle_ps(t0, t2, 0x44));
        _mm256_storeu_ps((float *)(out[b + 1] + at), _mm256_shuffle_ps(t0, t2, 0xee));
        _mm256_storeu_ps((float *)(out[b + 2] + at), _mm256_shuffle_ps(t1, t3, 0x44));
        _mm256_storeu_ps((float *)(out[b + 3] + at), _mm256_shuffle_ps(t1, t3, 0xee));
    }
}

// Eight rows of eight 4-byte elements (rows of tile, kCols apart) into eight
// result rows (out_rows[j] + at) as their transpose.
template <uint64_t kCols>
__attribute__((target("avx2"), always_inline)) inline void transpose8x8(const uint32_t *tile,
                                                                        uint32_t *const *out,
                                                                        uint64_t at) {
    transpose8x8_halves([tile](int k) { return tile + k * kCols; }, out, at);
}

// Whole groups of eight result rows from *c on, eight tile rows at a time
// (rows a multiple of 8), up to the first group with a masked row.
template <typename T, uint64_t kCols>
__attribute__((target("avx2"))) void tile_out_avx2(const T *tile, T *const *out_rows, uint64_t c0,
                                                   uint64_t *c, uint64_t cols, uint64_t rows,
                                                   uint64_t at) {
    for (; *c + 8 <= cols; *c += 8) {
        T *const *out = out_rows + c0 + *c;
        bool all = true;
        for (int j = 0; j < 8; j++) all &= out[j] != nullptr;
        if (!all) return;
        for (uint64_t k = 0; k < rows; k += 8)
            transpose8x8<kCols>(tile + k * kCols + *c, out, at + k);
    }
}

// Result rows c0 ... c0 + cols - 1 of a tile of rows x cols elements: element
// k of result row c is tile[k * kCols + c], written at out_rows[c0 + c] + at
// (nothing for a null row). The same bytes with or without the processor's
// 8-lane form.
template <typename T, uint64_t kCols>
void tile_out(const T *tile, T *const *out_rows, uint64_t c0, uint64_t cols, uint64_t rows,
              uint64_t at) {
    uint64_t c = 0;
    if constexpr (sizeof(T) == 4) {
        if (rows % 8 == 0 && cpu_has_avx2())
            tile_out_avx2<T, kCols>(tile, out_rows, c0, &c, cols, rows, at);
    }
    for (; c < cols; c++) {
        T *out = out_rows[c0 + c];
        if (out == nullptr) continue;
        out += at;
        for (uint64_t k = 0; k < rows; k++) out[k] = tile[k * kCols + c];
    }
}

// Eight 4-byte elements at each of rows[0 .. 7] + at into eight result
// rows (out[j] + to) as their transpose.
__attribute__((target("avx2"), always_inline)) inline void transpose8x8_rows(
    const uint32_t *const *rows, uint64_t at, uint32_t *const *out, uint64_t to) {
    transpose8x8_halves([rows, at](int k) { return rows[k] + at; }, out, to);
}

// The 4-byte transpose straight from lane to lane, without the tile buffer:
// result rows eight at a time, each group walking every input row in steps
// of eight, so that the result rows fill from start to end while the eight
// columns read stay in the cache for the next group. A group with a masked
// row, the last group of fewer than eight and the last W % 8 columns go
// element by element. The same bytes as transpose_rows.
__attribute__((target("avx2"))) void transpose_rows_avx2(uint32_t *const *in_rows,
                                                         uint32_t *const *out_rows, uint64_t C,
                                                         uint64_t H, uint64_t W, uint64_t in_h,
                                                         uint64_t out_h) {
    const uint64_t W8 = W / 8 * 8;
    for (uint64_t h = 0; h < H; h++)
        for (uint64_t c0 = 0; c0 < C; c0 += 8) {
            const uint64_t cols = std::min(C - c0, (uint64_t)8);
            uint32_t *const *out = out_rows + c0;
            bool whole = cols == 8;
            for (uint64_t j = 0; j < cols && whole; j++) whole = out[j] != nullptr;
            const uint64_t w_done = whole ? W8 : 0;
            // Every input row is read 32 bytes at a time, one row after
            // another: far too many streams for the processor to see, so the
            // next 64 bytes of each row are asked for while a group reads
            // the first half of its 64.
            const bool ahead = (c0 & 15) == 0;
            if (whole)
                for (uint64_t w0 = 0; w0 < W8; w0 += 8) {
                    if (ahead)
                        for (int k = 0; k < 8; k++)
                            _mm_prefetch((const char *)(in_rows[w0 + k] + h * in_h + c0 + 16),
                                         _MM_HINT_T0);
                    transpose8x8_rows(in_rows + w0, h * in_h + c0, out, h * out_h + w0);
                }
            for (uint64_t j = 0; j < cols; j++) {
                if (out[j] == nullptr) continue;
                uint32_t *o = out[j] + h * out_h;
                for (uint64_t w = w_done; w < W; w++) o[w] = in_rows[w][h * in_h + c0 + j];
            }
        }
}

// The transpose straight in the lanes: in_rows[w] and out_rows[c] are the
// first elements of input channel w and result channel c of one batch (null
// for a result channel whose lane is masked); h steps by in_h and out_h
// elements.
template <typename T>
void transpose_rows(T *const *in_rows, T *const *out_rows, uint64_t C, uint64_t H, uint64_t W,
                    uint64_t in_h, uint64_t out_h) {
    // Tiles of kRows input channels by kCols elements, copied out of the
    // lanes into a small buffer first: the rows of a tile lie a lane apart,
    // on the same cache sets, and are read once each, in order; each result
    // row then takes kRows elements in one stretch.
    constexpr uint64_t kRows = 64, kCols = 64;
    T tile[kRows * kCols];
    for (uint64_t h = 0; h < H; h++)
        for (uint64_t w0 = 0; w0 < W; w0 += kRows) {
            const uint64_t rows = std::min(W - w0, kRows);
            for (uint64_t c0 = 0; c0 < C; c0 += kCols) {
                const uint64_t cols = std::min(C - c0, kCols);
                const uint64_t at = h * in_h + c0;
                if (cols == kCols) {
                    for (uint64_t k = 0; k < rows; k++)
                        memcpy(tile + k * kCols, in_rows[w0 + k] + at, kCols * sizeof(T));
                } else {
                    for (uint64_t k = 0; k < rows; k++)
                        memcpy(tile + k * kCols, in_rows[w0 + k] + at, cols * sizeof(T));
                }
                tile_out<T, kCols>(tile, out_rows, c0, cols, rows, h * out_h + w0);
            }
        }
}

// The command straight in the lanes, when that writes exactly the bytes of
// the gather, transpose and scatter road: both views contiguous blocks inside
// their lanes, the result's blocks apart from one another and from the input.
// False, with nothing touched, for any other command.
bool transpose_direct(local_mem *mem, uint32_t in_addr, uint32_t out_addr, int out_mode,
                      const int32_t *out_stride, int prec, uint64_t lane_mask, uint32_t N,
                      uint32_t C, uint32_t H, uint32_t W, qk::model::command_arrays &arrays) {
    if (qk::bdc_data_dump_enabled()) return false;
    direct_view in, out;
    if (!direct_view_of(N, W, H, C, in_addr, STRIDE_MODE_ALIGNED, nullptr, prec, &in) ||
        !direct_view_of(N, C, H, W, out_addr, out_mode, out_stride, prec, &out) ||
        !qk::direct_blocks_apart(out) || !qk::direct_apart(in, out))
        return false;
    uint8_t **in_rows = (uint8_t **)arrays.get(SLOT_ROWS, (uint64_t)W + C, sizeof(uint8_t *));
    uint8_t **out_rows = in_rows + W;
    const uint64_t in_h = H > 1 ? (uint64_t)in.info.h_stride : 0,
                   out_h = H > 1 ? (uint64_t)out.info.h_stride : 0;
    for (uint32_t n = 0; n < N; n++) {
        for (uint32_t w = 0; w < W; w++) in_rows[w] = qk::direct_block(mem, in, n, w);
        for (uint32_t c = 0; c < C; c++) {
            const uint32_t lane = (out.start_lane + c) & (NPU_NUM - 1);
            out_rows[c] = ((lane_mask >> lane) & 1) ? qk::direct_block(mem, out, n, c) : nullptr;
        }
        switch (in.width) {
        case 1: transpose_rows<uint8_t>(in_rows, out_rows, C, H, W, in_h, out_h); break;
        case 2:
            transpose_rows<uint16_t>((uint16_t *const *)in_rows, (uint16_t *const *)out_rows, C,
                                     H, W, in_h, out_h);
            break;
        default:
            if (C >= 8 && W >= 8 && cpu_has_avx2())
                transpose_rows_avx2((uint32_t *const *)in_rows, (uint32_t *const *)out_rows, C,
                                    H, W, in_h, out_h);
            else
                transpose_rows<uint32_t>((uint32_t *const *)in_rows, (uint32_t *const *)out_rows,
                                         C, H, W, in_h, out_h);
            break;
        }
    }
    return true;
}

// A stride too large for the view's 32-bit field takes the field's largest
// value: any element placed with it lies outside its lane, which the scatter
// refuses, exactly as with the true stride.
int32_t stride_field(uint64_t s) { return s > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)s; }

}  // namespace

void atomic_cw_transpose(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_cw_transpose";
    const int op = (int)get_reg_id_val(cmd, BD_EU_TYPE);
    QK_ASSERT_AT((op == 0) || (op == 1), fn, __LINE__, "(op == 0) || (op == 1)", "none.");
    const int prec = (int)get_reg_id_val(cmd, TBC_PREC);
    // Precisions 6 and 7 are no element type of the transpose, for both codes.
    QK_ASSERT_AT(prec <= BFP16, fn, __LINE__, "prec <= BFP16", "none.");
    const uint32_t N = (uint32_t)get_reg_id_val(cmd, TBC_N);
    const uint32_t C = (uint32_t)get_reg_id_val(cmd, TBC_C);
    const uint32_t H = (uint32_t)get_reg_id_val(cmd, TBC_H);
    const uint32_t W = (uint32_t)get_reg_id_val(cmd, TBC_W);
    const uint32_t out_addr = (uint32_t)get_reg_id_val(cmd, TBC_DST_ADDR);
    const uint32_t in_addr = (uint32_t)get_reg_id_val(cmd, TBC_SRC_ADDR);
    const uint64_t lane_mask = get_lane_mask(cmd);

    tensor_info in_info, out_info;
    tensor_info_generate(N, W, H, C, in_addr, STRIDE_MODE_ALIGNED, nullptr, prec, &in_info);
    int out_mode = STRIDE_MODE_ALIGNED;
    int32_t stride[4] = {0, 0, 0, 0};
    if (op == 1) {
        tensor_info_generate(N, C, H, W, out_addr, STRIDE_MODE_ALIGNED, nullptr, prec, &out_info);
    } else {
        // Every result row starts on an EU boundary.
        const uint64_t eu = (uint64_t)get_eu_num(prec);
        const uint64_t start_lane = ((out_addr & ~(uint32_t)LOCAL_MEM_START_ADDR) >> NPU_SHIFT) & 0x3fff;
        const uint64_t hs = ((uint64_t)W + eu - 1) / eu * eu;
        const uint64_t cs = (uint64_t)H * hs;
        const uint64_t ns = cs * ((start_lane + C + NPU_NUM - 1) / NPU_NUM);
        out_mode = STRIDE_MODE_EXPLICIT;
        stride[0] = stride_field(ns), stride[1] = stride_field(cs), stride[2] = stride_field(hs);
        stride[3] = 1;
        tensor_info_generate(N, C, H, W, out_addr, STRIDE_MODE_EXPLICIT, stride, prec, &out_info);
    }
    const uint64_t total = (uint64_t)N * C * H * W;
    if (total == 0) return;
    const int width = view_bytesize(prec);
    QK_ASSERT_AT(fits_local_memory(total, width), fn, __LINE__, "tensor fits local memory",
                 "none.");

    local_mem *mem = get_local_mem(node_idx);
    qk::model::command_arrays arrays(QK_SRC_PATH, fn);
    if (transpose_direct(mem, in_addr, out_addr, out_mode, stride, prec, lane_mask, N, C, H, W,
                         arrays))
        return;
    void *in = arrays.get(SLOT_IN, total, width);
    gather_data_from_lmem(mem, &in_info, in, false);
    void *out = arrays.get(SLOT_OUT, total, width);
    switch (width) {
    case 1: transpose<uint8_t>(in, out, N, C, H, W); break;
    case 2: transpose<uint16_t>(in, out, N, C, H, W); break;
    default: transpose<uint32_t>(in, out, N, C, H, W); break;
    }
    scatter_data_to_lmem(mem, &out_info, out, lane_mask, true, false);
}
