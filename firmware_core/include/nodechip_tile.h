#ifndef NODECHIP_TILE_H
#define NODECHIP_TILE_H

// Tile of a dense tensor of up to 8 dimensions in global memory, done with
// strided DMA copies from global memory to global memory that read the source
// with a stride of 0 along the repeated axis. type 0 repeats the whole block
// from the axis inward (a b c -> a b c a b c); any other type repeats each
// slice of the axis in place (a b c -> a a b b c c).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 57: the request record.
typedef struct __attribute__((packed)) qk_api_tile_t {
    uint64_t input_global_addr;
    uint64_t buffer_global_addr;
    uint64_t output_global_addr;
    int32_t input_shape[8];
    int32_t tile_coeff[8];
    int32_t dims;
    int32_t type;         // 0: whole blocks, else each element
    int32_t dtype;        // qk_data_type_t
    int32_t global_tile;  // non-zero: global memory to global memory; 0: through local memory
} qk_api_tile_t;
static_assert(sizeof(qk_api_tile_t) == 104); constexpr int QK_API_TILE_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_tile_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_tile_t, buffer_global_addr) == 8);
static_assert(offsetof(qk_api_tile_t, output_global_addr) == 16);
static_assert(offsetof(qk_api_tile_t, input_shape) == 24);
static_assert(offsetof(qk_api_tile_t, tile_coeff) == 56);
static_assert(offsetof(qk_api_tile_t, dims) == 88); constexpr int QK_API_TILE_DIMS_LINE = __LINE__;
static_assert(offsetof(qk_api_tile_t, type) == 92);
static_assert(offsetof(qk_api_tile_t, dtype) == 96);
static_assert(offsetof(qk_api_tile_t, global_tile) == 100); constexpr int QK_API_TILE_LOCAL_LINE = __LINE__;

// Parameter record of the dynamic tile layers.
typedef struct __attribute__((packed)) tile_global_param_t {
    int32_t tile_coeff[8];  // repeat count of each axis; the first dims entries are used
    int32_t type;           // 0: whole blocks, else each element
    uint8_t reserved0[4];   // not read
    uint64_t buffer_global_addr;  // scratch for two or more repeated axes
    uint8_t reserved1[48];        // not read by the adaptor
} tile_global_param_t;
static_assert(sizeof(tile_global_param_t) == 96);
static_assert(offsetof(tile_global_param_t, tile_coeff) == 0);
static_assert(offsetof(tile_global_param_t, type) == 32);
static_assert(offsetof(tile_global_param_t, reserved0) == 36);
static_assert(offsetof(tile_global_param_t, buffer_global_addr) == 40);
static_assert(offsetof(tile_global_param_t, reserved1) == 48);

// Parameter record of api_tile_1d_global.
typedef struct __attribute__((packed)) tile_1d_global_param_t {
    int32_t tile_axis;
    int32_t tile_num;
    int32_t type;
} tile_1d_global_param_t;
static_assert(sizeof(tile_1d_global_param_t) == 12);
static_assert(offsetof(tile_1d_global_param_t, tile_axis) == 0);
static_assert(offsetof(tile_1d_global_param_t, tile_num) == 4);
static_assert(offsetof(tile_1d_global_param_t, type) == 8);

QK_EXTERN_C_BEGIN

// Output extent of axis i: input_shape[i] * tile_coeff[i]. The smallest
// repeats run first; with two or more coefficients above 1 the steps
// alternate between output and buffer so that the last one writes the
// output, and the buffer must hold the largest intermediate result.
QK_EXPORT void nodechip_tile(global_addr_t input, global_addr_t buffer, global_addr_t output,
                             const int *input_shape, const int *tile_coeff, int input_dims,
                             int type, data_type_t dtype);
// Repeats along one axis with one DMA copy.
QK_EXPORT void nodechip_tile_1d(global_addr_t src, global_addr_t dst, const int *input_shape,
                                int input_dims, int tile_axis, int tile_num, int type,
                                data_type_t dtype);

// Handler of id 57: tpu_initialize, the tile, tpu_poll; result 0.
QK_EXPORT int32_t qk_api_tile(const void *payload, uint32_t size);

// Entry adaptors of the dynamic runtime.
QK_EXPORT void api_tile_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                               const tile_global_param_t *param);
QK_EXPORT void api_tile_1d_global(const tensor_spec_t *input_spec,
                                  const tensor_spec_t *output_spec,
                                  const tile_1d_global_param_t *param);

QK_EXTERN_C_END

#endif
