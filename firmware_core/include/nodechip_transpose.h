#ifndef NODECHIP_TRANSPOSE_H
#define NODECHIP_TRANSPOSE_H

// N-d transpose of a dense tensor of up to 8 dimensions in global memory: the
// request record of id 31, the parameter record of the dynamic layer, the
// layer with its planner and its four step methods, and the entry adaptor.
//
// Output axis i takes input axis order[i]. The layer splits the permutation
// into steps (x, y, z) -> (x, z, y); steps ping-pong between the output and
// a scratch buffer that the caller passes, so that the last one writes the
// output. A call with a size pointer only reports the buffer size it needs.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 31: the request record. Shape and order are copied whole; the first
// dims entries are used.
typedef struct __attribute__((packed)) qk_api_transpose_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[8];
    int32_t order[8];
    int32_t dims;
    uint64_t buffer_global_addr;  // scratch, at an unaligned offset
    int32_t dtype;                // qk_data_type_t
} qk_api_transpose_t;
static_assert(sizeof(qk_api_transpose_t) == 96); constexpr int QK_API_TRANSPOSE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_transpose_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_transpose_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_transpose_t, input_shape) == 16);
static_assert(offsetof(qk_api_transpose_t, order) == 48);
static_assert(offsetof(qk_api_transpose_t, dims) == 80);
static_assert(offsetof(qk_api_transpose_t, buffer_global_addr) == 84);
static_assert(offsetof(qk_api_transpose_t, dtype) == 92);

// Parameter record of the dynamic transpose layers.
//
// size_addr is a raw pointer into the calling process: the adaptor writes the
// buffer size through it when it is not 0. A record copied out of a compiled
// stream is outside input, so whoever copies it must set this field itself
// (to its own variable, or 0 to run the transpose) and never pass the
// stream's bytes through.
typedef struct __attribute__((packed)) transpose_param_t {
    uint64_t buffer_global_addr;  // scratch, needed for two or more steps
    int32_t order[8];             // the first dims entries are used
    int32_t order_from_host;      // read by the dynamic runtime, not by the adaptor
    uint8_t reserved[12];         // not read
    uint64_t size_addr;           // uint64_t * receiving the buffer size, or 0
} transpose_param_t;
static_assert(sizeof(transpose_param_t) == 64);
static_assert(offsetof(transpose_param_t, buffer_global_addr) == 0);
static_assert(offsetof(transpose_param_t, order) == 8);
static_assert(offsetof(transpose_param_t, order_from_host) == 40);
static_assert(offsetof(transpose_param_t, reserved) == 44);
static_assert(offsetof(transpose_param_t, size_addr) == 56);

// Method codes of one step, as get_transpose_info writes them.
#define TRANSPOSE_METHOD_XYZ2XZY 0  // (x, y, z) -> (x, z, y) tiled through local memory
#define TRANSPOSE_METHOD_TPU_NW 1   // (N, C, H, W) -> (W, C, H, N), N or W 1
#define TRANSPOSE_METHOD_GDMA 2     // one strided DMA copy
#define TRANSPOSE_METHOD_TPU_HW 3   // (N, C, H, W) -> (N, C, W, H)

QK_EXTERN_C_BEGIN

// With size non-null: writes the scratch size in bytes and issues nothing.
// With size null: transposes input into output, through buffer when the
// permutation takes two or more steps. Neither initialises nor polls.
QK_EXPORT void nodechip_transpose(global_addr_t input, global_addr_t output, const int *shape,
                                  const int *order, int dims, global_addr_t buffer,
                                  uint64_t *size, data_type_t dtype);

// Method of one step (x, y, z) with elements of elem_size bytes: info gets
// the method, N, C, H, W and the outer count; all zero selects method 0.
QK_EXPORT void get_transpose_info(int *info, int x, int y, int z, int elem_size);

// The step methods.
QK_EXPORT void nodechip_permute_gdma(global_addr_t src, global_addr_t dst, const int *shape,
                                     const int *order, int dims, data_type_t dtype);
QK_EXPORT void nodechip_permute_tpu_hw(global_addr_t src, global_addr_t dst, int N, int C, int H,
                                       int W, int outer, data_type_t dtype);
QK_EXPORT void nodechip_permute_tpu_nw(global_addr_t src, global_addr_t dst, int N, int C, int H,
                                       int W, int outer, data_type_t dtype);
QK_EXPORT void nodechip_permute_xyz2xzy(global_addr_t src, global_addr_t dst, int x, int y,
                                        int z, data_type_t dtype);

// Entry adaptor of the dynamic runtime: input address, type, dims and shape
// from input_spec[0], output address from output_spec[0], the rest from param.
QK_EXPORT void api_transpose_global(const tensor_spec_t *input_spec,
                                    const tensor_spec_t *output_spec,
                                    const transpose_param_t *param);

QK_EXTERN_C_END

namespace qk {

// One step of the plan: the method record of get_transpose_info (all zero
// for method 0) and the block sizes (x, y, z).
struct transpose_step {
    int info[6];
    int x, y, z;
};

// The planner of nodechip_transpose over a checked shape and permutation:
// fills steps (up to dims - 1 of them) and returns their count.
int transpose_plan(const int *shape, const int *order, int dims, int elem_size,
                   transpose_step *steps);

// Body of the router's row of id 31: unpacks the record and runs the layer.
void api_transpose_request(const void *record);

}  // namespace qk

#endif
