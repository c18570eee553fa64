// Lane moves, table loaders and arithmetic sequences of the tensor engine.
// The moves issue one command each in the frame of every tensor-engine
// operation (checks under the assertion switch, precision code >> 1, the
// current section's ids, the overflow guard); the loaders and sequences are
// composites of other operations and issue nothing themselves.
#include "tpu_bdc_seq.h"

#include <algorithm>

#include "atomic_bc_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "smem_lookup_tables.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_frame.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"

// Moves data between lanes, loads constant tables into each lane and builds INT32 or unsigned
// integer sequences in local memory. A sequence starts from a block of the values 0..63 kept in
// static memory; later blocks are that first block plus a multiple of 64, and step and start are
// applied at the end where the function has them. This order matters, because each later block
// reads the first one while it still holds plain indices. The general form combines a broadcast
// sequence along w with a distributed one along c.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

using qk::bdc::issue;

// Lane mask with one bit for each of the 64 lanes, all set.
constexpr uint64_t kAllLanes = ~0ull;
constexpr int kChunk = 64;  // values of the static INT32 sequence 0..63

int prec_of(data_type_t dtype) { return (int)(dtype >> 1); }

// Static memory is addressed by offset in this file's interface, while the generators want a
// 32-bit device address.
uint32_t static_device_addr(uint32_t static_offset) {
    return (uint32_t)STATIC_MEM_START_ADDR + static_offset;
}

scalar_t s32(int32_t v) {
    scalar_t s;
    s.u32 = 0;
    s.s32 = v;
    return s;
}

// 32-bit products as the firmware computes them: wrapping.
using qk::bdc::mul32;

// A table of entries FP32 values at static_offset into all 64 lanes.
void load_table(local_addr_t dst_addr, uint32_t static_offset, int entries) {
    // Here entries counts values, not bytes: 32 entries take 128 bytes in each lane.
    tpu_bdc_npu_bcast_from_static(dst_addr, static_offset, NPU_NUM, entries, DT_FP32);
}

// In place: dst = dst * step unless step is 1, then dst = dst + start unless
// start is 0, over shape with the given strides (INT32, no saturation).
void scale_and_shift(local_addr_t dst_addr, const dim4 &shape, const dim4 *stride, int start,
                     int step) {
    // Multiplying first gives start + k * step. With start 5 and step 3, the indices 0, 1, 2
    // become 0, 3, 6 and then 5, 8, 11; adding first would give 15, 18, 21. A step of 0 still
    // issues the multiplication and leaves start everywhere.
    if (step != 1)
        tpu_bdc_int_mul_C(dst_addr, dst_addr, s32(step), &shape, stride, stride, DT_INT32,
                          DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
    if (start != 0)
        tpu_bdc_int_add_C(dst_addr, dst_addr, s32(start), &shape, stride, stride, DT_INT32,
                          DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
}

}  // namespace

// ---- lane moves -------------------------------------------------------------------

void tpu_bdc_cpy_cross_npu(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                           data_type_t dtype) {
    issue([&](cmd_id_node *node) {
        // No strides are passed, so a caller with a custom layout cannot use this move.
        atomic_lane_copy_gen_cmd(src_addr, dst_addr, shape->n, shape->c, shape->h, shape->w,
                                 prec_of(dtype), node);
    });
}

void tpu_bdc_npu_bcast(local_addr_t dst_addr, local_addr_t src_addr, const dim4 *shape,
                       data_type_t dtype) {
    issue([&](cmd_id_node *node) {
        // The generator takes c after h and w, next to the lane mask, unlike the n, c, h, w order
        // of the lane copy.
        atomic_lane_broad_gen_cmd(src_addr, dst_addr, shape->n, shape->h, shape->w, shape->c,
                                  kAllLanes, prec_of(dtype), node);
    });
}

void tpu_bdc_npu_bcast_from_static(local_addr_t dst_addr, uint32_t static_offset, int npu_num,
                                   int len, data_type_t dtype) {
    issue([&](cmd_id_node *node) {
        // Each of npu_num lanes receives the same len values, so the result has the shape (1,
        // npu_num, 1, len).
        atomic_static_broad_gen_cmd(static_device_addr(static_offset), dst_addr, npu_num, len,
                                    kAllLanes, prec_of(dtype), node);
    });
}

void tpu_bdc_npu_distribute_from_static(local_addr_t dst_addr, uint32_t static_offset, int len,
                                        data_type_t dtype) {
    issue([&](cmd_id_node *node) {
        // Spreads the len values over the lanes, one per channel, so the result has the shape (1,
        // len, 1, 1).
        atomic_static_distribute_gen_cmd(static_device_addr(static_offset), dst_addr, len,
                                         kAllLanes, prec_of(dtype), node);
    });
}

// ---- table loaders --------------------------------------------------------------------

void tpu_bdc_load_fp32_exp_table(local_addr_t dst_addr) {
    // This table serves as exp_table_addr of the FP32 exponential, which looks up e^n in it. It
    // must be in place before that composite runs, and in each lane, since a lookup reads the
    // table in its result's lane.
    load_table(dst_addr, SMEM_EXP_TABLE_OFFSET, SMEM_EXP_TABLE_LEN);
}
void tpu_bdc_load_fp32_exp_coeff(local_addr_t dst_addr) {
    // Coefficients for the exponential's series, passed to it as exp_coeff_addr.
    load_table(dst_addr, SMEM_EXP_COEFF_OFFSET, 32);
}
void tpu_bdc_load_fp32_log_coeff(local_addr_t dst_addr) {
    // Coefficients for the logarithm's series, passed to it as log_coeff_addr.
    load_table(dst_addr, SMEM_LOG_COEFF_OFFSET, 32);
}
void tpu_bdc_load_fp32_erf_coeff(local_addr_t dst_addr) {
    load_table(dst_addr, SMEM_ERF_COEFF_OFFSET, SMEM_ERF_COEFF_LEN);
}
void tpu_bdc_load_fp32_sin_coeff(local_addr_t dst_addr) {
    load_table(dst_addr, SMEM_SIN_COEFF_OFFSET, 32);
}
void tpu_bdc_load_fp32_cos_coeff(local_addr_t dst_addr) {
    load_table(dst_addr, SMEM_COS_COEFF_OFFSET, 32);
}
void tpu_bdc_load_fp32_arcsin_coeff(local_addr_t dst_addr) {
    load_table(dst_addr, SMEM_ARCSIN_COEFF_OFFSET, 32);
}
void tpu_bdc_load_fp32_tan_coeff(local_addr_t dst_addr) {
    load_table(dst_addr, SMEM_TAN_COEFF_OFFSET, 32);
}

// ---- arithmetic sequences ----------------------------------------------------------------

void tpu_bdc_arithmetic_sequence_bcast(local_addr_t dst_addr, int npu_num, int start, int step,
                                       int num) {
    const char *fn = "tpu_bdc_arithmetic_sequence_bcast";
    // With num at 0 the loop would write nothing and the scaling would run on an empty shape.
    QK_REQ_ASSERT_AT(num > 0, fn, __LINE__, "num > 0");
    int num_remained = num;
    // Chunk 0 from static memory; chunk i is chunk 0 plus 64 i, 256 i bytes on.
    for (int64_t i = 0; kChunk * i < (int64_t)num; i++) {
        // The last block may be short: num = 150 gives lengths 64, 64 and 22.
        const int len = (int)std::min<int64_t>((int64_t)num - kChunk * i, kChunk);
        if (i == 0) {
            tpu_bdc_npu_bcast_from_static(dst_addr, SMEM_SEQ_TABLE_OFFSET, npu_num, len,
                                          DT_INT32);
        } else {
            // Block i reads just the first len values of block 0. For num = 150 and i = 2, adding
            // 128 to 0..21 writes 128..149 at byte offset 512.
            const dim4 shape = {1, npu_num, 1, len};
            tpu_bdc_int_add_C(dst_addr + (local_addr_t)(kChunk * 4 * i), dst_addr,
                              s32((int32_t)(kChunk * i)), &shape, nullptr, nullptr, DT_INT32,
                              DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);
        }
        num_remained -= len;
    }
    // Confirms that the blocks covered num exactly.
    QK_REQ_ASSERT_AT(num_remained == 0, fn, __LINE__, "num_remained == 0");
    const dim4 shape = {1, npu_num, 1, num};
    // Runs once over the whole sequence after the last block. Scaling block 0 earlier would spoil
    // the blocks derived from it.
    scale_and_shift(dst_addr, shape, nullptr, start, step);
}

void tpu_bdc_arithmetic_sequence_distribute_general(local_addr_t dst_addr, int start, int step,
                                                    int num, bool aligned) {
    const char *fn = "tpu_bdc_arithmetic_sequence_distribute_general";
    QK_REQ_ASSERT_AT(num > 0, fn, __LINE__, "num > 0");
    // One layout for every command: that of 64 INT32 channels from lane 0.
    const dim4 lanes = {1, NPU_NUM, 1, 1};
    // Fixed for a full row of 64 channels, so that the short last block and the final scaling
    // address the same places as the full blocks.
    dim4 stride;
    if (aligned)
        tpu_aligned_stride(&stride, 0, &lanes, DT_INT32);
    else
        tpu_compact_stride(&stride, 0, &lanes);
    int num_remained = num;
    for (int64_t i = 0; kChunk * i < (int64_t)num; i++) {
        const int len = (int)std::min<int64_t>((int64_t)num - kChunk * i, kChunk);
        if (i == 0) {
            tpu_bdc_npu_distribute_from_static(dst_addr, SMEM_SEQ_TABLE_OFFSET, len, DT_INT32);
        } else {
            const dim4 shape = {1, len, 1, 1};
            // Channel 64 i is back in lane 0, i rows further on. With a c stride of 16, row 2
            // would start at 4 * 16 * 2 = 128 bytes.
            const local_addr_t row = (local_addr_t)(4 * (int64_t)stride.c * i);
            tpu_bdc_int_add_C(dst_addr + row, dst_addr, s32((int32_t)(kChunk * i)), &shape,
                              &stride, &stride, DT_INT32, DT_INT32, DT_INT32, 0,
                              RM_HALF_TO_EVEN, false);
        }
        num_remained -= len;
    }
    QK_REQ_ASSERT_AT(num_remained == 0, fn, __LINE__, "num_remained == 0");
    const dim4 shape = {1, num, 1, 1};
    // Covers all num channels at once, stepping through the rows with the same stride that placed
    // them.
    scale_and_shift(dst_addr, shape, &stride, start, step);
}

void tpu_bdc_arithmetic_sequence_distribute(local_addr_t dst_addr, int start, int step,
                                            int num) {
    // Compact layout; the aligned variant below differs in this flag alone.
    tpu_bdc_arithmetic_sequence_distribute_general(dst_addr, start, step, num, false);
}

void tpu_bdc_arithmetic_sequence_distribute_aligned(local_addr_t dst_addr, int start, int step,
                                                    int num) {
    tpu_bdc_arithmetic_sequence_distribute_general(dst_addr, start, step, num, true);
}

void tpu_bdc_generate_arithmetic_sequence(local_addr_t dst_addr, int num, data_type_t dtype) {
    const char *fn = "tpu_bdc_generate_arithmetic_sequence";
    // Just the two unsigned types are handled, because the packing and the constant below tell
    // apart 4-byte and 2-byte values and nothing else.
    QK_REQ_ASSERT_AT(dtype == DT_UINT32 || dtype == DT_UINT16, fn, __LINE__,
                     "dtype == DT_UINT32 || dtype == DT_UINT16");
    const int size = dtype == DT_UINT32 ? 4 : 2;
    // One lane, values 0..num-1, with no step or start. Since the first block is loaded whole as
    // INT32, dst_addr needs 256 bytes even for a single UINT16 value. A num of 0 issues nothing.
    for (int64_t i = 0; kChunk * i < (int64_t)num; i++) {
        const int len = (int)std::min<int64_t>((int64_t)num - kChunk * i, kChunk);
        const dim4 shape = {1, 1, 1, len};
        if (i == 0) {
            // All 64 INT32 values, whatever num is.
            tpu_bdc_npu_bcast_from_static(dst_addr, SMEM_SEQ_TABLE_OFFSET, 1, kChunk, DT_INT32);
            // Value j moves from byte 4 j to byte 2 j, never upwards. This has to precede block 1,
            // which for UINT16 is written at byte 128, inside the area that the unpacked values
            // occupied.
            if (dtype == DT_UINT16) {
                // The low half of each INT32, packed in place.
                const dim4 src_stride = {128, 128, 2, 2}, dst_stride = {64, 64, 1, 1};
                tpu_bdc_cpy(dst_addr, dst_addr, &shape, &dst_stride, &src_stride, DT_UINT16);
            }
        } else {
            // The constant goes into the member that matches dtype; for UINT16 it wraps modulo
            // 65536.
            scalar_t C;
            C.u32 = 0;
            if (dtype == DT_UINT32)
                C.u32 = (uint32_t)(kChunk * i);
            else
                C.u16 = (uint16_t)(kChunk * i);
            tpu_bdc_int_add_C(dst_addr + (local_addr_t)(kChunk * size * i), dst_addr, C,
                              &shape, nullptr, nullptr, dtype, dtype, dtype, 0, RM_HALF_TO_EVEN,
                              false);
        }
    }
}

// Fills c channels of w values so that channel k, position j holds start + (k * w + j) * step, one
// sequence running on from channel to channel. work_addr needs room for one INT32 per lane.
void tpu_bdc_arithmetic_sequence_general(local_addr_t dst_addr, local_addr_t work_addr, int c,
                                         int start, int step, int w) {
    const char *fn = "tpu_bdc_arithmetic_sequence_general";
    // Channel numbers are taken as lane numbers below, which holds when the tensor starts in lane
    // 0.
    QK_REQ_ASSERT_AT(tpu_npu_index(dst_addr) == 0, fn, __LINE__, "tpu_npu_index(dst_addr) == 0");
    const int g = std::min(c, NPU_NUM);
    // Row 0 of every channel: start + position * step.
    tpu_bdc_arithmetic_sequence_bcast(dst_addr, g, start, step, w);
    // Channel k of the work tensor: k * step * w.
    tpu_bdc_arithmetic_sequence_distribute(work_addr, 0, mul32(step, w), g);
    const dim4 shape = {1, g, 1, w};
    // Zero strides in h and w repeat each channel's single work value along the row. With start
    // 10, step 2 and w 4, channel 1 holds 10, 12, 14, 16 and adds 8, giving 18, 20, 22, 24.
    const dim4 one_per_channel = {1, 1, 0, 0};
    tpu_bdc_int_add(dst_addr, dst_addr, work_addr, &shape, nullptr, nullptr, &one_per_channel,
                    DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, true);
    // Each further row of 64 channels: the first row plus i * 64 * w * step.
    const int64_t rows = ((int64_t)c + NPU_NUM - 1) / NPU_NUM;
    // Each channel takes w rounded up to a multiple of 16 INT32 values: w = 20 occupies 32 values,
    // 128 bytes. This must agree with the layout used when the strides are null.
    const int64_t row_bytes = ((int64_t)w + 15) / 16 * 16 * 4;
    for (int64_t i = 1; i < rows; i++) {
        // c = 150 gives three rows of 64, 64 and 22 channels; the first is already done.
        const int len = (int)std::min<int64_t>((int64_t)c - NPU_NUM * i, NPU_NUM);
        const dim4 row = {1, len, 1, w};
        // For i = 2, w = 4 and step = 2 this is 2 * 64 * 4 * 2 = 1024. The products wrap like the
        // INT32 additions, so a sequence that overflows stays consistent between rows.
        const int32_t add = mul32(mul32(mul32((int32_t)i, NPU_NUM), w), step);
        tpu_bdc_int_add_C(dst_addr + (local_addr_t)(i * row_bytes), dst_addr, s32(add), &row,
                          nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN,
                          true);
    }
}
