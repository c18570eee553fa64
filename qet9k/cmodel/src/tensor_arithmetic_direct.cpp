// The element-wise arithmetic instruction straight on local memory: float
// operations and conversions whose tensors are contiguous runs per channel
// are computed block by block from the lanes into the lanes, without the
// gather into host arrays and the scatter back. The road is taken only where
// it writes exactly the bytes that gather, compute and scatter write; any
// other command (broadcasts, strided rows, a result that partly overlaps an
// input, a view that may leave its lane, the data dump) keeps that road, with
// its checks and messages.
#include <string.h>

#include "atomic_tensor_arithmetic.h"
#include "atomic_utils.h"
#include "ar_fields.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/tensor_arithmetic_direct";

namespace qk::model {

namespace {

using param_t = tensor_arithmetic_param;

// Slots of the staged input blocks and of the run list.
enum { SLOT_STAGE_A, SLOT_STAGE_B, SLOT_RUNS };

// One tensor of the command: its view and where its blocks lie.
struct direct_view {
    tensor_info info;
    int width = 0;       // element bytes
    lane_extent extent;  // bytes of every lane it touches
    uint32_t start_lane = 0;
};

// Builds the view; true when each (n, c) block is one contiguous run and
// every element lies inside its lane.
bool contiguous_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int mode,
                     const int32_t *stride, int prec, direct_view *v) {
    if (mode == STRIDE_MODE_EXPLICIT && stride == nullptr) return false;
    if (mode < STRIDE_MODE_ALIGNED || mode > STRIDE_MODE_EXPLICIT || mode == STRIDE_MODE_CHANNEL)
        return false;
    tensor_info_generate(n, c, h, w, addr, mode, stride, prec, &v->info);
    const tensor_info &i = v->info;
    v->width = view_bytesize(prec);
    v->start_lane = (i.address >> NPU_SHIFT) & (NPU_NUM - 1);
    if (i.w_stride != 1 || (i.h > 1 && i.h_stride != (int32_t)i.w)) return false;
    return view_lane_extent(&i, v->width, &v->extent);
}

// True when no two blocks of the view share a byte, so that the blocks may be
// written in any order.
bool blocks_apart(const direct_view &v) {
    const tensor_info &i = v.info;
    const int64_t hw = (int64_t)i.h * i.w;
    const int64_t groups = ((int64_t)v.start_lane + i.c - 1) / NPU_NUM + 1;
    if (groups > 1 && i.c_stride < hw) return false;
    const int64_t n_step = groups > 1 ? groups * (int64_t)i.c_stride : hw;
    return i.n == 1 || (int64_t)i.n_stride >= n_step;
}

bool same_view(const direct_view &a, const direct_view &b) {
    return a.info.address == b.info.address && a.width == b.width &&
           a.info.n_stride == b.info.n_stride && a.info.c_stride == b.info.c_stride &&
           a.info.h_stride == b.info.h_stride;
}

bool apart(const direct_view &a, const direct_view &b) {
    return a.extent.end <= b.extent.lo || b.extent.end <= a.extent.lo;
}

// How an input is read beside the result: from the lanes, or (the result
// being the very same view) from a copy of its block taken before the block
// is written.
enum class input_road { lanes, staged, refused };

input_road road_of(const direct_view &in, const direct_view &r) {
    if (same_view(in, r)) return input_road::staged;
    return apart(in, r) ? input_road::lanes : input_road::refused;
}

bool float_prec(int prec) { return prec == FP32 || prec == FP16 || prec == BFP16; }

// Byte offset of block (ni, ci) of a view from the start of lane 0.
int64_t block_offset(const local_mem *mem, const direct_view &v, uint32_t ni, uint32_t ci) {
    const uint64_t lane_total = (uint64_t)v.start_lane + ci;
    const uint32_t lane = (uint32_t)(lane_total & (NPU_NUM - 1));
    return (int64_t)lane * mem->size_per_mem +
           view_block_offset(&v.info, v.width, lane_total / NPU_NUM, ni);
}

uint8_t *block_at(local_mem *mem, const direct_view &v, uint32_t ni, uint32_t ci) {
    const uint64_t lane_total = (uint64_t)v.start_lane + ci;
    const uint32_t lane = (uint32_t)(lane_total & (NPU_NUM - 1));
    return mem->mem_arr[lane] + view_block_offset(&v.info, v.width, lane_total / NPU_NUM, ni);
}

// True when the lanes are one array, lane after lane, so that every block
// is an offset from lane 0.
bool lanes_in_one_array(const local_mem *mem) {
    if (mem->raw_ptr == nullptr || mem->count < NPU_NUM || mem->mem_arr[0] != mem->raw_ptr)
        return false;
    for (int lane = 1; lane < NPU_NUM; lane++)
        if (mem->mem_arr[lane] != mem->raw_ptr + (size_t)lane * (size_t)mem->size_per_mem)
            return false;
    return true;
}

}  // namespace

bool tensor_arithmetic_direct(local_mem *mem, const param_t *p) {
    const bool convert = p->op == AR_DATA_CONVERT;
    if (!convert && !(float_prec(p->A_prec) && tensor_arithmetic_float_computes(p->op)))
        return false;
    if (p->op == AR_COPY_MB || bdc_data_dump_enabled()) return false;
    const bool a_tensor = !p->A_is_const;
    const bool b_tensor = !convert && p->opd_num > 1 && !p->B_is_const;
    if (b_tensor && (p->B_n_bcast || p->B_h_bcast || p->B_w_bcast)) return false;
    const uint32_t N = (uint32_t)p->N, C = (uint32_t)p->C, H = (uint32_t)p->H,
                   W = (uint32_t)p->W;

    direct_view r, a, b;
    if (!contiguous_view(N, C, H, W, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &r) ||
        !blocks_apart(r))
        return false;
    input_road a_road = input_road::lanes, b_road = input_road::lanes;
    if (a_tensor) {
        if (!contiguous_view(N, C, H, W, p->A_addr, p->A_short_str, p->A_stride, p->A_prec, &a))
            return false;
        a_road = road_of(a, r);
    }
    if (b_tensor) {
        if (!contiguous_view(N, C, H, W, p->B_addr, p->B_short_str, p->B_stride, p->B_prec, &b))
            return false;
        b_road = road_of(b, r);
    }
    if (a_road == input_road::refused || b_road == input_road::refused) return false;
    // The float routines take B and R in A's width (the selects write R's).
    if (!convert) {
        const int aw = view_bytesize(p->A_prec);
        if (b_tensor && b.width != aw) return false;
        if (p->op != AR_SG && p->op != AR_SE && p->op != AR_SL && r.width != aw) return false;
    }

    // Every block is one h x w run of the routine.
    param_t bp = *p;
    bp.N = bp.C = 1;
    const uint64_t run = (uint64_t)H * W;
    command_arrays stage(QK_SRC_PATH, "tensor_arithmetic_direct");
    const bool staged = a_road == input_road::staged || b_road == input_road::staged;
    if (!convert && !staged && lanes_in_one_array(mem)) {
        // One call walks the list of runs, offsets counted from lane 0.
        tensor_run *runs = (tensor_run *)stage.get(SLOT_RUNS, (uint64_t)N * C, sizeof(tensor_run));
        uint64_t count = 0;
        for (uint32_t ni = 0; ni < N; ni++)
            for (uint32_t ci = 0; ci < C; ci++) {
                const uint32_t lane = (r.start_lane + ci) & (NPU_NUM - 1);
                if (!((p->lane_mask >> lane) & 1)) continue;
                tensor_run &t = runs[count++];
                t.a = a_tensor ? (uint64_t)block_offset(mem, a, ni, ci) / a.width : 0;
                t.b = b_tensor ? (uint64_t)block_offset(mem, b, ni, ci) / b.width : 0;
                t.r = (uint64_t)block_offset(mem, r, ni, ci) / r.width;
            }
        if (count == 0) return true;
        bp.runs = runs;
        bp.run_count = count;
        uint8_t *lane0 = mem->mem_arr[0];
        tensor_calculate_core(a_tensor ? lane0 : nullptr, b_tensor ? lane0 : nullptr, lane0, &bp);
        return true;
    }
    void *a_stage = a_tensor && a_road == input_road::staged
                        ? stage.get(SLOT_STAGE_A, run, a.width) : nullptr;
    void *b_stage = b_tensor && b_road == input_road::staged
                        ? stage.get(SLOT_STAGE_B, run, b.width) : nullptr;
    for (uint32_t ni = 0; ni < N; ni++)
        for (uint32_t ci = 0; ci < C; ci++) {
            const uint32_t lane = (r.start_lane + ci) & (NPU_NUM - 1);
            if (!((p->lane_mask >> lane) & 1)) continue;
            const void *A = nullptr, *B = nullptr;
            if (a_tensor) {
                A = block_at(mem, a, ni, ci);
                if (a_stage) A = memcpy(a_stage, A, run * a.width);
            }
            if (b_tensor) {
                B = block_at(mem, b, ni, ci);
                if (b_stage) B = memcpy(b_stage, B, run * b.width);
            }
            void *R = block_at(mem, r, ni, ci);
            if (convert)
                data_convert(A, R, &bp);
            else
                tensor_calculate_core(A, B, R, &bp);
        }
    return true;
}

}  // namespace qk::model
