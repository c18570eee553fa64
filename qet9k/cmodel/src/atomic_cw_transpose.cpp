// The tensor engine's C/W transpose (bd_func 5, eu_type 0 and 1): result
// element (n, c, h, w) is input element (n, w, h, c). Both codes compute the
// same values; code 0 lays every result row out on an EU boundary, code 1 in
// the aligned layout.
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

enum : int { SLOT_IN, SLOT_OUT };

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
    if (op == 1) {
        tensor_info_generate(N, C, H, W, out_addr, STRIDE_MODE_ALIGNED, nullptr, prec, &out_info);
    } else {
        // Every result row starts on an EU boundary.
        const uint64_t eu = (uint64_t)get_eu_num(prec);
        const uint64_t start_lane = ((out_addr & ~(uint32_t)LOCAL_MEM_START_ADDR) >> NPU_SHIFT) & 0x3fff;
        const uint64_t hs = ((uint64_t)W + eu - 1) / eu * eu;
        const uint64_t cs = (uint64_t)H * hs;
        const uint64_t ns = cs * ((start_lane + C + NPU_NUM - 1) / NPU_NUM);
        const int32_t stride[4] = {stride_field(ns), stride_field(cs), stride_field(hs), 1};
        tensor_info_generate(N, C, H, W, out_addr, STRIDE_MODE_EXPLICIT, stride, prec, &out_info);
    }
    const uint64_t total = (uint64_t)N * C * H * W;
    if (total == 0) return;
    const int width = view_bytesize(prec);
    QK_ASSERT_AT(fits_local_memory(total, width), fn, __LINE__, "tensor fits local memory",
                 "none.");

    local_mem *mem = get_local_mem(node_idx);
    qk::model::command_arrays arrays(QK_SRC_PATH, fn);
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
